// SPDX-License-Identifier: MIT
// The blob protocol and the JSON requests against a scripted programmer:
// how buffers are framed and cut into chunks, how replies are fetched, and
// what a misbehaving programmer's answers come to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/blob_protocol.h"
#include "device/json_channel.h"
#include "link/link_fakes.h"
#include "support/checksums.h"

namespace {

namespace blob = kestrel::device::blob;
namespace json = kestrel::device::json;
namespace link = kestrel::link;
using kestrel::testing::Bytes;
using ::testing::ElementsAreArray;

// Tests the blob protocol and the JSON requests byte by byte against ScriptedProgrammer. It is a
// fake whose answer() is installed as the link fixture's responder, so every request the host
// sends is parsed, checked and answered in the same process. The programmer records one transcript
// line per request, keeps the uploaded bytes, and counts CRC and extra-byte mismatches; its option
// fields make it misbehave. The FramingCase and HostileCase tables reset the programmer and the
// link status before each case, run one request, and compare its result, returned text and
// transcript. Multi-byte fields on the wire are big-endian, and answers built by words end in a
// 0xEE byte.
constexpr std::uint32_t k_reply_id = 0x00070009;

// Big-endian 32-bit read at a byte offset, matching what put32 writes.
std::uint32_t get32(const Bytes& bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
           bytes[at + 3];
}
std::uint16_t get16(const Bytes& bytes, std::size_t at) { return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]); }

// High byte first, as every wire field here is laid out.
void put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}
void put32(Bytes& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value >> 16));
    put16(out, static_cast<std::uint16_t>(value));
}
// Each value is cut to 16 bits, and the list is closed with 0xEE, so words({0xFFFF}) is three
// bytes.
Bytes words(std::initializer_list<std::uint32_t> values) {
    Bytes out;
    for (std::uint32_t v : values) put16(out, static_cast<std::uint16_t>(v));
    out.push_back(0xEE);
    return out;
}

// A programmer that speaks the blob protocol just well enough, writes a
// transcript of what it was asked, checks every CRC, and can be told to
// misbehave in each of the ways the host must survive.
struct ScriptedProgrammer {
    // The text the programmer hands back through its total and piece answers.
    std::string reply_text;
    bool short_acknowledgement = false;
    // Slot number offered in answer to a 171 start; each chunk must name it again.
    std::uint16_t upload_slot = 3;
    // These override the total or piece length the programmer claims, independent of reply_text.
    std::optional<std::uint32_t> claimed_total;
    std::optional<std::uint32_t> claimed_piece;
    bool bad_trailer = false;
    std::optional<std::size_t> bad_piece_status;  // which of a piece's two status words is not 0
    std::optional<std::size_t> piece_cut_to;      // bytes a piece's answer is cut to
    // Answers chunk 1 with a 0x0000 word instead of 0xFFFF.
    bool unanswered_chunk = false;
    bool refuse_set = false;

    // Recorded for the tests: one line per request, the chunk data joined in order, the CRC
    // announced at start, and mismatch counts.
    std::vector<std::string> transcript;
    Bytes uploaded;
    std::uint32_t whole_crc = 0;
    std::size_t bad_crcs = 0;
    // Reply bytes sent so far, so consecutive pieces continue the text where the last one stopped.
    std::size_t delivered = 0;

    Bytes acknowledgement() const {
        // The short form has only the two 0xFFFF words. The full form adds the reply identifier as
        // high and low 16-bit halves, which the host then names in its total and piece requests.
        return short_acknowledgement ? words({0xFFFF, 0xFFFF}) : words({0xFFFF, 0xFFFF, k_reply_id >> 16, k_reply_id & 0xFFFF});
    }

    std::optional<Bytes> answer(const Bytes& request) {
        // The first byte of a request is its code.
        const std::uint8_t code = request.at(0);
        switch (code) {
            case 171:
                // Start of a chunked upload. Bytes 1 to 3 hold the chunk count, 4 to 7 the total
                // length, and 8 to 11 the CRC of the whole buffer. The transcript prints only the
                // low byte of the count.
                whole_crc = get32(request, 8);
                chunks = std::size_t{request[1]} << 16 | std::size_t{request[2]} << 8 | request[3];
                transcript.push_back("start " + std::to_string(request[3]) + "/" + std::to_string(get32(request, 4)));
                // The fourth word offers the upload slot.
                return words({0xFFFF, 0xFFFF, 0, upload_slot});
            case 172: {
                // Chunk layout: number at byte 1, size at 3, CRC at 5, slot at 9, data from 11.
                const std::uint16_t number = get16(request, 1);
                const std::uint16_t size = get16(request, 3);
                const Bytes chunk(request.begin() + 11, request.begin() + 11 + size);
                if (kestrel::support::crc32(chunk) != get32(request, 5) || get16(request, 9) != upload_slot) ++bad_crcs;
                // 11 header bytes, the data, one extra byte, a pad byte for odd sizes and the
                // 0xEE. For size 1188 that is 11 + 1188 + 1 + 0 + 1 = 1201; for size 13 it is 27.
                EXPECT_EQ(request.size(), 11u + size + 1 + size % 2 + 1);
                uploaded.insert(uploaded.end(), chunk.begin(), chunk.end());
                transcript.push_back("chunk " + std::to_string(number) + ":" + std::to_string(size));
                // The byte after each chunk is the next chunk's first, 0 after the last.
                if (next_chunk_first && *next_chunk_first != chunk.at(0)) ++bad_extra_bytes;
                // Remembered to compare with the next chunk's first byte, or with 0 after the last
                // chunk.
                next_chunk_first = request[11 + size];
                // Chunks count from 1, so the last one's number equals the count from the start
                // request.
                const bool last = number == chunks;
                if (unanswered_chunk && number == 1) return words({0x0000});
                // Intermediate chunks get a single 0xFFFF word. Only the last gets the
                // acknowledgement with the reply identifier, and only after the CRC of the whole
                // upload is checked.
                if (!last) return words({0xFFFF});
                if (*next_chunk_first != 0) ++bad_extra_bytes;
                if (kestrel::support::crc32(uploaded) != whole_crc) ++bad_crcs;
                return acknowledgement();
            }
            case 163: {
                // Total request: the reply identifier sits at byte 7. The answer is a 0 word, then
                // the total's high and low halves.
                transcript.push_back("total? " + std::to_string(get32(request, 7)));
                const std::uint32_t total = claimed_total.value_or(static_cast<std::uint32_t>(reply_text.size()));
                return words({0, total >> 16, total & 0xFFFF});
            }
            case 164: {
                // Piece request: the requested length at byte 7, the reply identifier at byte 11.
                transcript.push_back("piece? " + std::to_string(get32(request, 7)) + "/" + std::to_string(get32(request, 11)));
                // Sends no more than was asked for and no more than is left. A 2500-byte reply
                // asked for in 1200s comes as 1200, 1200 and 100.
                std::size_t size = std::min<std::size_t>(get32(request, 7), reply_text.size() - delivered);
                // An optional compared with 0u is true only when it holds 0.
                if (claimed_piece == 0u) size = 0;
                Bytes out;
                // Piece layout: status word, 32-bit length, status word, data, a pad byte for odd
                // lengths, four trailer words and 0xEE. The third trailer word becomes 0xFFFE for
                // a bad trailer.
                put16(out, bad_piece_status == 0u ? 1 : 0);
                put32(out, claimed_piece.value_or(static_cast<std::uint32_t>(size)));
                put16(out, bad_piece_status == 1u ? 1 : 0);
                out.insert(out.end(), reply_text.begin() + static_cast<std::ptrdiff_t>(delivered),
                           reply_text.begin() + static_cast<std::ptrdiff_t>(delivered + size));
                if (size % 2 != 0) out.push_back(0);
                for (int i = 0; i < 4; ++i) put16(out, bad_trailer && i == 2 ? 0xFFFE : 0xFFFF);
                out.push_back(0xEE);
                // The answer is cut after it is built, and delivered still advances by the full
                // size.
                if (piece_cut_to) out.resize(*piece_cut_to);
                delivered += size;
                return out;
            }
            case 148:
                // A set is answered at once with its two words, and nothing else.
                transcript.push_back(refuse_set ? "set refused" : "set");
                // The second word is 0xFFFF to accept and 0x0000 to refuse.
                return words({0xFFFF, refuse_set ? 0x0000u : 0xFFFFu});
            default:
                // Any other code is a short blob. It is logged with its code and whole request
                // size, and answered with the acknowledgement.
                transcript.push_back("blob " + std::to_string(code) + "/" + std::to_string(request.size()));
                return acknowledgement();
        }
    }
    // Chunk bookkeeping: the first byte expected of the next chunk, the count from the start
    // request, and mismatches of the byte after each chunk.
    std::optional<std::uint8_t> next_chunk_first;
    std::size_t chunks = 0;
    std::size_t bad_extra_bytes = 0;
};

class JsonChannel : public kestrel::testing::LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        use_kestrel_link();
        // Every request goes to programmer_, which the tables replace by value between cases.
        connection_.responder = [this](const Bytes& request) { return programmer_.answer(request); };
    }
    ScriptedProgrammer programmer_;
};

Bytes counting(std::size_t length) {
    Bytes bytes(length);
    // Each byte is i*7+1 modulo 256, so a chunk placed or cut at a wrong offset changes the
    // uploaded data.
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return bytes;
}

std::string text_of(std::string_view command, int error_code) {
    // A json_response naming a command and an error code, the form the JSON requests check their
    // replies against.
    return std::string(R"({"kxsettings":{"json_response":{"command":")") + std::string(command) +
           R"(","errorcode":)" + std::to_string(error_code) + "}}}";
}

struct FramingCase {
    const char* name;
    std::function<void(ScriptedProgrammer&)> script;
    // Runs the request; returns the result code and the text that came back.
    std::function<std::pair<int, std::string>()> run;
    std::vector<std::string> transcript;
    int result;
    std::string text;
    // When not empty, this must equal the exact bytes of the first exchange.
    Bytes first_request = {};
};

// The transcript entry of a short blob carrying `payload`.
std::string short_blob(std::uint8_t code, std::string_view payload) {
    // The payload, an 8-byte header, a pad byte for odd payloads and one final byte; "hello" gives
    // 5 + 8 + 1 + 1 = 15.
    const std::size_t wire = payload.size() + 8 + payload.size() % 2 + 1;
    return "blob " + std::to_string(code) + "/" + std::to_string(wire);
}

// Reduces a blob reply to the result and text pair that the cases compare.
std::pair<int, std::string> received(const blob::Received& r) { return {r.result, r.text}; }

std::pair<int, std::string> send_buffer_and_receive(kestrel::link::Link& link_, std::size_t length) {
    const Bytes buffer = counting(length);
    const int sent = blob::send_buffer(link_, buffer);
    // The receive step runs only after a successful upload; otherwise the send code comes back
    // with no text.
    if (sent != blob::k_ok) return {sent, {}};
    return received(blob::receive(link_));
}

// The reply identifier in decimal, as the transcript prints it.
const std::string k_id = std::to_string(k_reply_id);

TEST_F(JsonChannel, FramingChunkingAndRetrieval) {
    // 2500 bytes need three pieces. The host asks for 1200 each time, even for the final 100.
    const std::string long_reply(2500, 'r');
    // exchange adds an 8-byte header, so 2368 payload bytes become a 2376-byte buffer. A 1200-byte
    // buffer still goes in one request, while 1201 bytes start a chunked upload.
    const std::vector<FramingCase> cases = {
        {"5-byte payload: 14-byte buffer and the final zero; a reply total of 0 asks for no piece",
         [](ScriptedProgrammer& p) { p.reply_text = ""; },
         [this] { return received(blob::exchange(link_, 170, std::string_view("hello"))); },
         {"blob 170/15", "total? " + k_id},
         0, "", Bytes{170, 0, 0, 0, 5, 0, 0, 'h', 'e', 'l', 'l', 'o', 0, 0, 0}},
        {"1200-byte buffer in one request", [](ScriptedProgrammer& p) { p.reply_text = "ok"; },
         [this] { return send_buffer_and_receive(link_, 1200); },
         {"blob 1/1201", "total? " + k_id, "piece? 1200/" + k_id},
         0, "ok"},
        {"1201-byte buffer: 2 chunks of 1188 and 13", [](ScriptedProgrammer& p) { p.reply_text = "ok"; },
         [this] { return send_buffer_and_receive(link_, 1201); },
         {"start 2/1201", "chunk 1:1188", "chunk 2:13", "total? " + k_id, "piece? 1200/" + k_id},
         0, "ok"},
        {"2376-byte buffer: 2 chunks of 1188", [](ScriptedProgrammer& p) { p.reply_text = ""; },
         [this] { return received(blob::exchange(link_, 170, Bytes(2368, 0x5A))); },
         {"start 2/2376", "chunk 1:1188", "chunk 2:1188", "total? " + k_id},
         0, ""},
        {"a reply of 2500 bytes comes in pieces of at most 1200", [&](ScriptedProgrammer& p) { p.reply_text = long_reply; },
         [this] { return received(blob::exchange(link_, 166, std::string_view())); },
         {"blob 166/9", "total? " + k_id, "piece? 1200/" + k_id, "piece? 1200/" + k_id, "piece? 1200/" + k_id},
         0, long_reply},
        {"a short first acknowledgement asks for the reply with identifier 0",
         [](ScriptedProgrammer& p) {
             p.reply_text = "odd";
             p.short_acknowledgement = true;
         },
         [this] { return received(blob::exchange(link_, 161, std::string_view())); },
         {"blob 161/9", "total? 0", "piece? 1200/0"},
         0, "odd"},
        {"a reply naming the command in another case only fails the check",
         [](ScriptedProgrammer& p) { p.reply_text = text_of("Delete_Object", 0); },
         [this] {
             // The command differs only in case, so the check gives 1, but the reply text is still
             // handed back.
             const auto r = json::delete_object(link_, "abc");
             return std::pair<int, std::string>{r.result, r.reply};
         },
         {short_blob(170, json::command_request_text("delete_object", {{"uniqueid", std::string("abc")}})),
          "total? " + k_id, "piece? 1200/" + k_id},
         1, text_of("Delete_Object", 0)},
        {"the exact command gives the reply's error code",
         [](ScriptedProgrammer& p) { p.reply_text = text_of("get_list_of_objects", 7); },
         [this] {
             const auto r = json::list_objects(link_, "");
             return std::pair<int, std::string>{r.result, r.reply};
         },
         {short_blob(170, json::command_request_text("get_list_of_objects", {{"filetype", std::string()}})),
          "total? " + k_id, "piece? 1200/" + k_id},
         7, text_of("get_list_of_objects", 7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh programmer, an empty exchange log and a good link status for each case, so no
        // state carries over.
        programmer_ = ScriptedProgrammer{};
        connection_.exchanges.clear();
        link_.set_HS_ERROR(link::k_link_good);
        c.script(programmer_);
        const auto [result, text] = c.run();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(text, c.text);
        EXPECT_THAT(programmer_.transcript, ElementsAreArray(c.transcript));
        // Besides its own result, every case must upload correctly, with no CRC or extra-byte
        // mismatch and a link that has not failed.
        EXPECT_EQ(programmer_.bad_crcs, 0u);
        EXPECT_EQ(programmer_.bad_extra_bytes, 0u);
        if (!c.first_request.empty()) {
            ASSERT_FALSE(connection_.exchanges.empty());
            EXPECT_THAT(connection_.exchanges[0].request, ElementsAreArray(c.first_request));
        }
        EXPECT_FALSE(link_.failed());
    }
}

struct HostileCase {
    const char* name;
    std::function<void(ScriptedProgrammer&)> script;
    std::function<int()> run;
    int result;
    bool pieces_asked;  // whether any 164 went out
};

// A short blob with code 150 and payload "{}", for cases where only the reply handling matters.
int exchange_result(kestrel::link::Link& link_) { return blob::exchange(link_, 150, std::string_view("{}")).result; }

TEST_F(JsonChannel, AMisbehavingProgrammerGivesItsErrorCodeAndNothingElse) {
    const std::vector<HostileCase> cases = {
        {"a piece of length 0 before the total", [](ScriptedProgrammer& p) {
             p.reply_text = "abc";
             p.claimed_piece = 0;
         }, [this] { return exchange_result(link_); }, blob::k_failed, true},
        {"a bad piece trailer", [](ScriptedProgrammer& p) {
             p.reply_text = "abc";
             p.bad_trailer = true;
         }, [this] { return exchange_result(link_); }, blob::k_bad_trailer, true},
        {"a piece whose first status word is not 0", [](ScriptedProgrammer& p) {
             p.reply_text = "abc";
             p.bad_piece_status = 0;
         }, [this] { return exchange_result(link_); }, blob::k_failed, true},
        {"a piece whose second status word is not 0", [](ScriptedProgrammer& p) {
             p.reply_text = "abc";
             p.bad_piece_status = 1;
         }, [this] { return exchange_result(link_); }, blob::k_failed, true},
        {"a piece answer cut short inside its length", [](ScriptedProgrammer& p) {
             p.reply_text = "abc";
             // Four bytes end inside the 32-bit length that follows the first status word.
             p.piece_cut_to = 4;
         }, [this] { return exchange_result(link_); }, blob::k_failed, true},
        {"a piece answer cut short before its trailer ends", [](ScriptedProgrammer& p) {
             p.reply_text = "abcd";
             // The 8 header bytes, the 4 data bytes and 6 of the 8 trailer bytes.
             p.piece_cut_to = 8 + 4 + 6;
         }, [this] { return exchange_result(link_); }, blob::k_failed, true},
        {"a reply total of 4 GB is refused before anything is fetched", [](ScriptedProgrammer& p) {
             p.reply_text = "abc";
             p.claimed_total = 0xFFFFFFFF;
         }, [this] { return exchange_result(link_); }, blob::k_failed, false},
        {"a reply total just above the cap", [](ScriptedProgrammer& p) {
             p.reply_text = "abc";
             // One byte over k_max_reply_total is refused right after the total, before any piece.
             p.claimed_total = blob::k_max_reply_total + 1;
         }, [this] { return exchange_result(link_); }, blob::k_failed, false},
        {"a piece longer than asked for", [](ScriptedProgrammer& p) {
             p.reply_text = std::string(1300, 'x');
             // 1300 bytes claimed and sent while the host asked for at most 1200.
             p.claimed_piece = 1300;
         }, [this] { return exchange_result(link_); }, blob::k_failed, true},
        {"a piece longer than the rest of the total", [](ScriptedProgrammer& p) {
             p.reply_text = "abc";
             // A piece of 1000 claimed against a total of 3.
             p.claimed_piece = 1000;
         }, [this] { return exchange_result(link_); }, blob::k_failed, true},
        {"a piece claiming more bytes than its reply carries", [](ScriptedProgrammer& p) {
             p.reply_text = std::string(100, 'x');
             p.claimed_total = 2000;
             // The total and the piece claim 2000 and 1200 bytes, but only 100 follow.
             p.claimed_piece = 1200;
         }, [this] { return exchange_result(link_); }, blob::k_failed, true},
        {"an upload slot above 16", [](ScriptedProgrammer& p) { p.upload_slot = 17; },
         [this] { return blob::send_buffer(link_, counting(2000)); }, blob::k_failed, false},
        {"an upload slot of 16 is still taken", [](ScriptedProgrammer& p) { p.upload_slot = 16; },
         [this] { return blob::send_buffer(link_, counting(2000)); }, blob::k_ok, false},
        {"a chunk without its acknowledgement", [](ScriptedProgrammer& p) { p.unanswered_chunk = true; },
         [this] { return blob::send_buffer(link_, counting(3000)); }, blob::k_failed, false},
        {"a JSON reply that does not parse", [](ScriptedProgrammer& p) { p.reply_text = "{\"kxsettings\": {"; },
         [this] {
             const auto r = json::list_objects(link_, "");
             EXPECT_EQ(r.reply, "");
             return r.result;
         }, json::k_command_failed, true},
        {"a JSON reply without the envelope", [](ScriptedProgrammer& p) {
             p.reply_text = R"({"json_response":{"command":"get_list_of_objects","errorcode":0}})";
         }, [this] { return json::list_objects(link_, "").result; }, json::k_command_failed, true},
        {"a property list that does not parse", [](ScriptedProgrammer& p) { p.reply_text = "[1,2"; },
         [this] { return json::property_list(link_, 0, "x").empty() ? 0 : 1; }, 0, true},
        {"a property set the programmer refuses", [](ScriptedProgrammer& p) { p.refuse_set = true; },
         [this] { return json::set_property_value(link_, 0, "c", "n", "v") ? 1 : 0; }, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Unlike the framing test, the exchange log is not cleared here; each case is judged by
        // the fresh programmer's transcript.
        programmer_ = ScriptedProgrammer{};
        link_.set_HS_ERROR(link::k_link_good);
        c.script(programmer_);
        EXPECT_EQ(c.run(), c.result);
        // Whether the host got as far as fetching reply data at all.
        const bool asked = std::any_of(programmer_.transcript.begin(), programmer_.transcript.end(),
                                       [](const std::string& line) { return line.starts_with("piece?"); });
        EXPECT_EQ(asked, c.pieces_asked);
    }
}

TEST_F(JsonChannel, ALongUploadWaitsLongerForItsLastChunk) {
    // 201 chunks: the last one's acknowledgement may take 8 s per started block of 200.
    const std::size_t length = blob::k_chunk_bytes * 200 + 1;
    ASSERT_EQ(blob::send_buffer(link_, counting(length)), blob::k_ok);
    ASSERT_EQ(connection_.exchanges.size(), 202u);
    // The start and the 200th chunk keep the 5000 ms base. Only the last chunk waits longer, and
    // each adds the link's allowance.
    EXPECT_EQ(connection_.exchanges.front().time_out_ms, 5000 + link::k_exchange_allowance_ms);
    EXPECT_EQ(connection_.exchanges[200].time_out_ms, 5000 + link::k_exchange_allowance_ms);
    EXPECT_EQ(connection_.exchanges.back().time_out_ms, 16000 + link::k_exchange_allowance_ms);
    EXPECT_EQ(programmer_.uploaded, counting(length));
    EXPECT_EQ(programmer_.bad_crcs, 0u);
    EXPECT_EQ(programmer_.bad_extra_bytes, 0u);
    // The boundary: 200 gives 16000 ms, while 199 gives 8000 ms.
    EXPECT_EQ(blob::last_chunk_time_out_ms(200), 16000u);
    EXPECT_EQ(blob::last_chunk_time_out_ms(199), 8000u);
}

TEST_F(JsonChannel, PropertyRequestsCarryTrimmedTextsInTheirOrder) {
    programmer_.reply_text = "  value with blanks ";
    // Category and property names are trimmed before sending, while the returned value keeps its
    // blanks.
    EXPECT_EQ(json::property_value(link_, 3, "  Debug\t", " readOpenMallocs  "), "  value with blanks ");
    const Bytes& get = connection_.exchanges.at(0).request;
    // The JSON payload starts at byte 7, and its length is the 32-bit field at byte 1.
    EXPECT_EQ(std::string(get.begin() + 7, get.begin() + 7 + get32(get, 1)),
              R"({"kxsettings":{"sap_get_property_value":{"resource_or_image_id":3,"category_name":"Debug",)"
              R"("property_name":"readOpenMallocs"}}})");

    connection_.exchanges.clear();
    // A property name that is blank after trimming sends nothing and gives an empty value.
    EXPECT_EQ(json::property_value(link_, 3, "debug", " \t "), "");
    EXPECT_TRUE(connection_.exchanges.empty()) << "no request for an empty name";

    // Resource -1 goes out as a negative number, and all three texts are trimmed.
    EXPECT_TRUE(json::set_property_value(link_, -1, " c ", " n ", " v "));
    const Bytes& set = connection_.exchanges.at(0).request;
    EXPECT_EQ(std::string(set.begin() + 7, set.begin() + 7 + get32(set, 1)),
              R"({"kxsettings":{"sap_set_property_value":{"resource_or_image_id":-1,"category_name":"c",)"
              R"("property_name":"n","property_value":"v"}}})");
    EXPECT_EQ(connection_.exchanges.size(), 1u) << "a set reads its answer at once";
}

TEST_F(JsonChannel, AFailedLinkSendsNothing) {
    // A link already marked failed is refused before any exchange.
    link_.set_HS_ERROR(link::k_link_failed);
    EXPECT_EQ(blob::exchange(link_, 150, std::string_view("x")).result, blob::k_failed);
    EXPECT_EQ(json::error_description(link_, 5), "");
    EXPECT_TRUE(connection_.exchanges.empty());
}

// The channel's files are base64 without padding: the length of the text
// says where they end. One document for each remainder of its length by 3.
TEST_F(JsonChannel, AddObjectSendsItsFileInBase64WithoutPadding) {
    programmer_.reply_text = text_of("add_object", 0);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc", "YWJj"}, {"abcd", "YWJjZA"}, {"abcde", "YWJjZGU"}, {"\xff\xfe", "//4"}};
    for (const auto& [document, encoded] : cases) {
        connection_.exchanges.clear();
        // One reply serves every case, so delivered is rewound to let each request read it from
        // its start.
        programmer_.delivered = 0;
        EXPECT_EQ(json::add_object(link_, document).result, json::k_command_ok) << document;
        const Bytes& sent = connection_.exchanges.at(0).request;
        ASSERT_EQ(sent.at(0), blob::code::k_json_command);
        // The payload is cut from byte 7 using the length at byte 1, then parsed as JSON.
        const auto request = nlohmann::json::parse(std::string(sent.begin() + 7, sent.begin() + 7 + get32(sent, 1)));
        const auto& command = request.at("kxsettings").at("json_cmd");
        EXPECT_EQ(command.at("file"), encoded) << document;
        // filesize counts the encoded characters, not the document's bytes.
        EXPECT_EQ(command.at("filesize"), encoded.size()) << document;
    }
}

}  // namespace
