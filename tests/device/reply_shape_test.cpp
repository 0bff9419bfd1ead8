// SPDX-License-Identifier: MIT
// Every request whose answer has a fixed shape, answered with the right
// shape and then with replies one byte short, one byte long and a couple of
// kilobytes long: only the right shape gives a value; every other reply is a
// failed exchange (the link fails, which the exports report as lost
// contact, or the request reports its fault), never a value.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device/command_set.h"
#include "device/interface_requests.h"
#include "device/image_store.h"
#include "device/json_channel.h"
#include "link/link_fakes.h"

namespace {

namespace commands = kestrel::device::commands;
namespace device = kestrel::device;
namespace store = kestrel::device::store;
using kestrel::testing::Bytes;

// What a request gave: its value as text, or nothing.
using Taken = std::optional<std::string>;

// Turns a success flag and a value into what a case reports. A false flag gives nothing whatever
// the value. A string passes through unchanged, and any other type goes through std::to_string, so
// the cases widen a bool to int (int{busy}) or promote a byte with unary plus (+n) to get "0" or
// "1" rather than a character.
template <typename T>
Taken taken_if(bool ok, const T& value) {
    if (!ok) return std::nullopt;
    if constexpr (std::is_same_v<T, std::string>) return value;
    else return std::to_string(value);
}
// Does the same as taken_if for an Outcome. An empty outcome gives nothing, and a filled one gives
// its value as text, so a case that returns an Outcome needs no separate success flag.
template <typename T>
Taken taken(const kestrel::support::Outcome<T>& outcome) {
    if (!outcome) return std::nullopt;
    if constexpr (std::is_same_v<T, std::string>) return *outcome;
    else return std::to_string(*outcome);
}

// Chooses how run_with frames a payload. Only link commands get the extra trailing byte; interface
// requests are answered with the payload exactly as given.
enum class Wire { link_command, interface_request };

// Describes one request under test. The good payload is the right shape before run_with adds any
// trailing byte, and run issues the request on the link and reports what it gave.
struct ShapeCase {
    const char* name;
    Wire wire;
    Bytes good;          // the payload of the right shape
    std::string value;   // what the right shape gives
    // Each run decides success its own way: by l.failed() for most link commands, by a sentinel
    // value or a bool result for others. This is because a failed exchange can still hand back a
    // number.
    std::function<Taken(kestrel::link::Link&)> run;
};

// Appends extra filler bytes cycling through 'A' to 'Z' (0x41 + i % 26). For example, one extra
// byte adds 'A', and 1991 extra bytes add 76 whole alphabets and end with index 1990 % 26 = 14,
// which is 'O'.
Bytes with_bytes(Bytes bytes, std::size_t extra) {
    for (std::size_t i = 0; i < extra; ++i) bytes.push_back(static_cast<std::uint8_t>(0x41 + i % 26));
    return bytes;
}

// Runs every case against the link fixture, with the fake connection answering every request with
// one fixed payload.
class ReplyShape : public kestrel::testing::LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        // This must come after LinkFixture::SetUp so the base fixture's setup is in place before
        // the link is switched.
        use_kestrel_link();
    }

    // Runs the case with `payload` as the programmer's answer to every request.
    Taken run_with(const ShapeCase& c, Bytes payload) {
        // The trailing 0xEE is added after the length change, so a "one byte short" reply still
        // ends with it. The shortening therefore always falls inside the payload itself.
        if (c.wire == Wire::link_command) payload.push_back(0xEE);
        // The lambda captures its own copy of the payload and ignores the request bytes, so every
        // exchange in the case, including any follow-up request, gets the same answer.
        connection_.responder = [payload](const Bytes&) { return std::optional<Bytes>(payload); };
        // Resets the link's error state before each run. Without this, a failure left by the
        // previous wrong payload would make the next run, including the right-shape run of the
        // next case, look failed.
        link_.set_HS_ERROR(kestrel::link::k_link_good);
        return c.run(link_);
    }
};

// Builds a fresh table on each call. The expected texts are derived from the good payloads; for
// example, last error code {0x12, 0x34} reads big-endian as 0x1234 = 4660, and last error address
// {0, 1, 0x20, 0} reads as high word 0x0001 then low word 0x2000, giving 0x12000 = 73728.
std::vector<ShapeCase> shape_cases() {
    using L = kestrel::link::Link;
    const auto link_command = Wire::link_command;
    const auto interface_request = Wire::interface_request;
    // Zero bytes after the 'S' end the label, so the right shape gives the text "S 16384" together
    // with the size byte set below.
    Bytes card(1 + device::k_card_label_bytes + 8, 0);
    card[0] = 1;
    card[1] = 'S';
    card[258] = 0x40;  // 16 KB
    return {
        // ---- word commands: one word ----
        {"count internal (27)", link_command, {0, 3}, "3",
         [](L& l) { const auto n = commands::count_internal_images(l); return taken_if(!l.failed(), +n); }},
        {"count external (102)", link_command, {0, 2}, "2",
         [](L& l) { const auto n = commands::count_external_images(l); return taken_if(!l.failed(), +n); }},
        {"execution status (95)", link_command, {0, 0}, "0",
         [](L& l) { const bool busy = commands::execution_busy(l); return taken_if(!l.failed(), int{busy}); }},
        {"last error code (51)", link_command, {0x12, 0x34}, "4660",
         [](L& l) {
             // This request is judged by its sentinel rather than by l.failed(). A reply that
             // cannot be read must come back as k_unreadable_word.
             const auto code = commands::last_error_code(l);
             return taken_if(code != commands::k_unreadable_word, code);
         }},
        {"special feature query (153)", link_command, {0, 1}, "1",
         [](L& l) { const bool on = commands::special_feature_query(l); return taken_if(!l.failed(), int{on}); }},
        {"internal memory variant (11)", link_command, {0, 1}, "7103",
         [](L& l) { const auto kb = commands::internal_memory_total_kb(l); return taken_if(!l.failed(), kb); }},
        {"finish store (14)", link_command, {0xFF, 0xFF}, "65535",
         [](L& l) { const auto word = store::finish_store(l); return taken_if(word.has_value(), word.value_or(0)); }},
        {"image data block (7)", link_command, {0xFF, 0xFF}, "1",
         [](L& l) {
             const std::uint8_t block[] = {1, 2, 3};
             const bool accepted = store::send_data_block(l, block);
             return taken_if(!l.failed(), int{accepted});
         }},
        // ---- two words ----
        {"last error address (56)", link_command, {0, 1, 0x20, 0}, "73728",
         [](L& l) {
             // Like the error code, a bad reply is recognised by the sentinel k_unreadable_long,
             // not by the link state.
             const auto address = commands::last_error_address(l);
             return taken_if(address != commands::k_unreadable_long, address);
         }},
        {"image start address (30)", link_command, {0, 0, 0x10, 0}, "4096",
         [](L& l) { return taken(store::image_start_address(l)); }},
        {"erase image (135)", link_command, {0, 0, 0, 0}, "1",
         [](L& l) { const bool erased = store::erase_image_by_number(l, 2); return taken_if(!l.failed(), int{erased}); }},
        {"set property (148)", link_command, {0xFF, 0xFF, 0xFF, 0xFF}, "1",
         [](L& l) {
             const bool set = device::json::set_property_value(l, 0, "general", "owner", "line 4");
             return taken_if(!l.failed(), int{set});
         }},
        // ---- a bare acknowledgement ----
        {"select image (28)", link_command, {}, "1",
         [](L& l) { return taken_if(commands::select_image(l, 1), 1); }},
        {"start (65)", link_command, {}, "1", [](L& l) { return taken_if(commands::start_selected_image(l), 1); }},
        {"toggle power (20)", link_command, {}, "1", [](L& l) { return taken_if(commands::toggle_target_power(l), 1); }},
        {"open store (9)", link_command, {}, "1", [](L& l) { return taken_if(store::open_for_add(l, 1, 4), 1); }},
        {"close store (8)", link_command, {}, "1", [](L& l) { return taken_if(store::close_store(l), 1); }},
        {"dynamic program (93)", link_command, {}, "1",
         [](L& l) {
             const std::uint8_t data[] = {9, 8};
             return taken_if(commands::dynamic_program(l, 0x100, data), 1);
         }},
        // ---- packed bytes and what follows them ----
        {"dynamic read of 3 (46)", link_command, {'x', 'y', 'z', 0, 0, 0}, "xyz",
         [](L& l) {
             // The good payload {'x','y','z',0,0,0} is three data bytes followed by three more
             // bytes, and only the data bytes are compared.
             std::uint8_t data[3] = {};
             commands::DynamicStatus last;
             const bool read = commands::dynamic_read(l, 0x100, data, last);
             const auto status = last.status;
             // A status is reported only from a complete reply. After any failed read, last.status
             // must still hold k_unreadable_word.
             EXPECT_TRUE(read || status == commands::k_unreadable_word) << "a status only from a whole reply";
             return taken_if(read, std::string{static_cast<char>(data[0]), static_cast<char>(data[1]),
                                               static_cast<char>(data[2])});
         }},
        {"read image memory (2)", link_command, {'a', 'b', 'c', 0}, "abc",
         [](L& l) {
             std::uint8_t data[3] = {};
             const bool read = store::read_image_memory(l, 0, data);
             return taken_if(read, std::string(data, data + 3));
         }},
        // ---- interface requests ----
        {"status byte (0x23)", interface_request, {1}, "1",
         [](L& l) {
             // Success is judged only by the returned status differing from k_transport_failure,
             // so the right shape {1} gives "1".
             const int status = device::busy_bracket_begin(l);
             return taken_if(status != device::k_transport_failure, status);
         }},
        {"format card (0x2A)", interface_request, {1}, "1",
         [](L& l) { return taken_if(device::format_card(l), 1); }},
        {"32-bit value (0x2C)", interface_request, {0, 0, 0x08, 0}, "2", [](L& l) { return taken(device::used_internal_kb(l)); }},
        {"32-bit pair (0x29)", interface_request, {0, 0, 0, 7, 0, 0, 0, 9}, "7+9",
         [](L& l) {
             // Reads request 0x29 with no arguments and expects two values. {0,0,0,7, 0,0,0,9}
             // reads as two big-endian 32-bit numbers, 7 and 9.
             const auto pair = device::request_u32_pair(l, 0x29, {}, 2);
             return taken_if(pair.has_value(), pair ? std::to_string(pair->first) + "+" + std::to_string(pair->second)
                                                    : std::string());
         }},
        {"MAC address (0x0A)", interface_request, {0, 0x11, 0x22, 0x33, 0x44, 0xAB}, "00:11:22:33:44:AB",
         [](L& l) {
             // An empty string is the only failure signal here. Six bytes print as upper-case hex
             // pairs joined by colons, so 0xAB shows as "AB".
             const std::string mac = device::request_mac_address(l);
             return taken_if(!mac.empty(), mac);
         }},
        {"card information (0x2B)", interface_request, card, "S 16384",
         [](L& l) {
             // An empty optional means failure, so the ternary never reads the fields of a missing
             // result.
             const auto info = device::card_information(l);
             return taken_if(info.has_value(), info ? info->label + " " + std::to_string(info->size_bytes) : "");
         }},
    };
}

// Each case is first answered with its right shape, then with each wrong length. Because the link
// error is reset in run_with, a case's right-shape run is not affected by the previous case's
// failures.
TEST_F(ReplyShape, OnlyTheRightShapeGivesAValue) {
    for (const ShapeCase& c : shape_cases()) {
        SCOPED_TRACE(c.name);
        // The right shape must both give the expected text and leave the link in a good state.
        EXPECT_EQ(run_with(c, c.good), c.value) << "the right shape";
        EXPECT_FALSE(link_.failed());

        // A reply one byte long and a reply a couple of kilobytes long are tried for every case. A
        // reply one byte short is added only below, because the bare-acknowledgement cases have an
        // empty good payload that cannot be shortened.
        std::vector<std::pair<const char*, Bytes>> wrong = {{"one byte long", with_bytes(c.good, 1)},
                                                            {"1991 bytes long", with_bytes(c.good, 1991)}};
        if (!c.good.empty()) wrong.push_back({"one byte short", Bytes(c.good.begin(), c.good.end() - 1)});
        for (const auto& [how, payload] : wrong) {
            EXPECT_EQ(run_with(c, payload), std::nullopt) << how << ": no value taken";
            // Only link commands must mark the link failed. An interface request may instead
            // report the fault through its own result, which the no-value check above already
            // covers.
            if (c.wire == Wire::link_command) {
                EXPECT_TRUE(link_.failed()) << how << ": the exchange failed";
            }
        }
    }
}

// Texts have no fixed length, but nothing may follow their end; a version or
// a name is one line, while a description is whatever the image file held,
// control bytes included (a host must still list such an image to erase it).
TEST_F(ReplyShape, ATextWithDataAfterItsEndIsNoTextAndOnlyADescriptionKeepsControlBytes) {
    // Pairs a text request with whether it passes control bytes through. The good and value fields
    // of its ShapeCase are unused here, because each reply below supplies its own payload.
    struct TextCase {
        ShapeCase shape;
        bool keeps_control_bytes;
    };
    const std::vector<TextCase> texts = {
        {{"description", Wire::link_command, {}, "",
          [](kestrel::link::Link& l) {
              const std::string text = commands::image_description(l, 1);
              return taken_if(!l.failed(), text);
          }},
         true},
        {{"firmware version", Wire::interface_request, {}, "",
          [](kestrel::link::Link& l) { return taken(device::firmware_version(l)); }},
         false},
        {{"name", Wire::interface_request, {}, "", [](kestrel::link::Link& l) { return taken(device::device_name(l)); }},
         false},
    };
    struct TextReply {
        Bytes payload;
        Taken expected;
        bool control_bytes;
    };
    // Zero bytes end the text, and anything other than zeros after the first zero makes the whole
    // reply invalid. Bytes 0x80 and above, such as the two-byte sequence C2 B5, count as text for
    // every case.
    const std::vector<TextReply> replies = {
        {{'v', '2', 0, 0}, "v2", false},                 // padded with zeros: the same text
        {{'v', '2', 0, 'x'}, std::nullopt, false},       // something after the end
        {{'v', 0x01, '2'}, "v\x01" "2", true},        // a control byte
        {{'v', '2', '\n'}, "v2\n", true},
        {{0xC2, 0xB5, 'm'}, "\xC2\xB5m", false},       // any other byte is text
    };
    for (const TextCase& c : texts) {
        for (const TextReply& reply : replies) {
            // The trace holds the raw payload bytes, so zero and control bytes appear in the
            // failure message as they are.
            SCOPED_TRACE(std::string(c.shape.name) + " " + std::string(reply.payload.begin(), reply.payload.end()));
            // A reply holding control bytes gives nothing unless the case keeps them. For example,
            // {'v', 0x01, '2'} gives "v\x012" for the description but nothing for the firmware
            // version or the name.
            const Taken expected = reply.control_bytes && !c.keeps_control_bytes ? std::nullopt : reply.expected;
            EXPECT_EQ(run_with(c.shape, reply.payload), expected);
        }
    }
}

}  // namespace
