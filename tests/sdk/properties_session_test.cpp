// SPDX-License-Identifier: MIT
// Properties, error descriptions and objects through the exported functions
// against a simulated programmer, and the programmer's debug log in the
// trace. Runs inside the test network namespace.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KestrelControlSDK.h"
#include "common/temp_dir.h"
#include "common/trace_file.h"
#include "simulator.h"

namespace {

using kestrel::sim::JsonChannelModel;
using kestrel::sim::ProgrammerConfig;
using kestrel::sim::ProgrammerState;
using kestrel::sim::Simulator;
using kestrel::sim::property_key;
using ::testing::HasSubstr;

constexpr const char* k_address = "127.0.0.2";
constexpr std::uint32_t k_open_trace = 0x58006006;
constexpr std::uint32_t k_delete_object = 0xA5001012;
constexpr std::uint32_t k_list_objects = 0xA5001013;

class PropertiesSession : public ::testing::Test {
protected:
    // Each test gets its own registry file under a fresh temporary directory; the final 1
    // overwrites any value an earlier test left in the environment.
    void SetUp() override { setenv("KESTREL_REGISTRY", dir_.file("registry.json").c_str(), 1); }
    // Several tests assert that the first connection gets handle 1, so every connection is dropped
    // after each test rather than carried into the next.
    void TearDown() override { disconnectFromAllKestrels(); }

    // The programmer is added to the simulator only after `prepare` has filled its JSON channel,
    // so that state is already in place when connectToKestrel runs. Model 13 is the default; the
    // legacy test passes 1. The return value is the library's handle, and the tests treat 0 as a
    // failed connection.
    int connect(int model = 13, const std::function<void(JsonChannelModel&)>& prepare = {}) {
        ProgrammerConfig config;
        config.ip = k_address;
        config.identity.model_code = model;
        if (prepare) prepare(config.device.json);
        id_ = sim_.add_programmer(config);
        return connectToKestrel(k_address);
    }
    // Copies the simulated programmer's JSON state inside with_state and returns that copy, so
    // assertions read a snapshot rather than live state.
    JsonChannelModel json_state() {
        JsonChannelModel model;
        sim_.with_state(id_, [&](ProgrammerState& state) { model = state.device.json; });
        return model;
    }
    // Changes the live state of the same programmer in the middle of a session, for example to
    // switch faults on or off between calls.
    void script(const std::function<void(JsonChannelModel&)>& change) {
        sim_.with_state(id_, [&](ProgrammerState& state) { change(state.device.json); });
    }
    // Counts the commands with this code that ran on the link channel since the programmer was
    // added or since its counters were last reset.
    std::size_t executed(std::uint8_t code) { return sim_.count_executed(id_, kestrel::sim::k_channel_link, code); }

    kestrel::testing::TempDir dir_;
    Simulator sim_;
    // Set by connect(); json_state, script and executed all address the programmer through it.
    int id_ = 0;
};

TEST_F(PropertiesSession, SetThenGetRoundTrip) {
    const int h = connect();
    ASSERT_EQ(h, 1);
    EXPECT_TRUE(setPropertyValue(h, 0, " general ", "Owner", "  line 4  "));
    EXPECT_STREQ(getPropertyValue(h, 0, "GENERAL", "owner"), "line 4");
    EXPECT_EQ(json_state().properties.at(property_key(0, "general", "owner")), "line 4");
    // A name made only of spaces trims to empty. The call returns "" and, as the next check shows,
    // sends nothing.
    EXPECT_STREQ(getPropertyValue(h, 0, "general", "  "), "") << "an empty name is not asked for";
    // One command of code 150 ran in this test, so the lookup with the blank name added no request
    // to the earlier calls.
    EXPECT_EQ(executed(150), 1u);
}

TEST_F(PropertiesSession, ARefusedSetIsFalse) {
    // The serial of item 1 is made read-only before connecting. The refusal must come back as
    // false, while another property of the same group stays writable.
    const int h = connect(13, [](JsonChannelModel& j) { j.read_only.insert(property_key(1, "identity", "serial")); });
    EXPECT_FALSE(setPropertyValue(h, 1, "identity", "serial", "X"));
    EXPECT_TRUE(setPropertyValue(h, 1, "identity", "label", "X"));
}

// A text that is not valid UTF-8 would reach the programmer as U+FFFD, a
// value nobody gave: it is refused with its code, and nothing is sent.
TEST_F(PropertiesSession, ATextThatIsNotUtf8IsRefusedNotReplaced) {
    const int h = connect();
    ASSERT_TRUE(setPropertyValue(h, 0, "general", "owner", "line 4"));
    // Five texts, each invalid UTF-8 in its own way, of different lengths.
    const std::string invalid[] = {std::string(63, '\xFF'), "1\xB5S", "\xC0\xAF", "\xED\xA0\x80", "a\xE2\x82"};
    for (const std::string& text : invalid) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(setPropertyValue(h, 0, "general", "owner", text.c_str()));
        EXPECT_EQ(getErrorCode(h, 1), KESTREL_ERR_INVALID_TEXT);
        // Invalid text is refused in the group argument too, not only in the value.
        EXPECT_FALSE(setPropertyValue(h, 0, text.c_str(), "owner", "x"));
        EXPECT_EQ(getErrorCode(h, 1), KESTREL_ERR_INVALID_TEXT);
        // As a name in a get, invalid text gives an empty result and the same error code instead
        // of a lookup.
        EXPECT_STREQ(getPropertyValue(h, 0, "general", text.c_str()), "");
        EXPECT_EQ(getErrorCode(h, 1), KESTREL_ERR_INVALID_TEXT);
    }
    // The one command of code 148 is the valid set made before the loop; none of the fifteen
    // refused calls reached the programmer.
    EXPECT_EQ(executed(148), 1u) << "only the valid set was sent";
    // The value stored before the loop survives every refused set.
    EXPECT_EQ(json_state().properties.at(property_key(0, "general", "owner")), "line 4");
    EXPECT_STREQ(getDescriptionOfErrorCode(h, KESTREL_ERR_INVALID_TEXT), "The text given is not valid UTF-8");
    EXPECT_TRUE(setPropertyValue(h, 0, "general", "owner", "\xC2\xB5 valid")) << "valid UTF-8 is carried";
    EXPECT_EQ(json_state().properties.at(property_key(0, "general", "owner")), "\xC2\xB5 valid");
}

TEST_F(PropertiesSession, PropertyListIsTheProgrammersList) {
    const int h = connect(13, [](JsonChannelModel& j) {
        // Item 2 gets three names in the "limits" group and one in "other". The list must name
        // only the first three.
        for (const char* name : {"vdd", "clock", "retries"}) j.properties[property_key(2, "limits", name)] = "1";
        j.properties[property_key(2, "other", "x")] = "1";
    });
    // The group is matched without regard to case. The answer lists clock, retries, vdd in that
    // order, not in the order the names were inserted.
    EXPECT_STREQ(getPropertyList(h, 2, "Limits"), "clock,retries,vdd");
    // Handle 7 was never connected, so the list is null rather than an empty text.
    EXPECT_EQ(getPropertyList(7, 2, "limits"), nullptr) << "a handle that cannot be selected";
    // The failed selection leaves -3 as the error code, read here through handle 0.
    EXPECT_EQ(getErrorCode(0, 1), -3);
}

TEST_F(PropertiesSession, AHundredKilobyteValueComesBackInPieces) {
    std::string value(100 * 1024, ' ');
    // The repeating alphabet makes a misplaced or repeated piece change the result, which a value
    // of one repeated character would not.
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + i % 26);
    const int h = connect(13, [&](JsonChannelModel& j) { j.properties[property_key(0, "blobs", "big")] = value; });
    // The counters are reset so that the commands of the connection itself are not counted below.
    sim_.reset_counters(id_);
    EXPECT_EQ(std::string(getPropertyValue(h, 0, "blobs", "big")), value);
    // 102400 / 1200 = 85.33, so 85 full pieces of 1200 bytes (102000) are followed by one of 400:
    // 86 commands in all.
    EXPECT_EQ(executed(164), 86u) << "102400 bytes in pieces of 1200";
    EXPECT_EQ(json_state().stats.largest_piece, 1200u);
}

TEST_F(PropertiesSession, ATenKilobyteSetTravelsAsCheckedChunks) {
    const int h = connect();
    const std::string value(10 * 1024, 'v');
    ASSERT_TRUE(setPropertyValue(h, 0, "blobs", "upload", value.c_str()));
    const JsonChannelModel state = json_state();
    EXPECT_EQ(state.properties.at(property_key(0, "blobs", "upload")), value);
    EXPECT_EQ(state.stats.uploads_completed, 1u);
    // 10240 bytes in chunks of at most 1188 make 8 full chunks (9504 bytes) plus one of 736, so 9
    // chunks.
    EXPECT_EQ(state.stats.chunks_received, 9u);
    EXPECT_EQ(state.stats.largest_chunk, 1188u);
    EXPECT_EQ(state.stats.chunk_crc_failures, 0u);

    // A chunk damaged on the way fails its CRC, and the set with it.
    script([](JsonChannelModel& j) { j.faults.damage_chunks = 1; });
    // A different value of the same size is used, so the check below can tell that the failed
    // upload did not replace the stored 'v' text.
    EXPECT_FALSE(setPropertyValue(h, 0, "blobs", "upload", std::string(10 * 1024, 'w').c_str()));
    EXPECT_EQ(json_state().stats.chunk_crc_failures, 1u);
    EXPECT_EQ(json_state().properties.at(property_key(0, "blobs", "upload")), value);
    // The set goes to a different name with a short value and must succeed after the failure.
    EXPECT_TRUE(setPropertyValue(h, 0, "blobs", "small", "ok")) << "the connection is still usable";
}

TEST_F(PropertiesSession, ErrorDescriptionsComeFromTheProgrammer) {
    // Code 5 gets a description only on the programmer's side.
    const int h = connect(13, [](JsonChannelModel& j) { j.error_descriptions[5] = "Target voltage out of range"; });
    EXPECT_STREQ(getDescriptionOfErrorCode(h, 5), "Target voltage out of range");
    // Code -21 is described by the library's own text even with a valid handle.
    EXPECT_STREQ(getDescriptionOfErrorCode(h, -21), "Illegal handle number");
    // Handle 0 cannot select a programmer, so even code 5 gets the illegal-handle text. The next
    // line checks that -21 is left as the error code.
    EXPECT_STREQ(getDescriptionOfErrorCode(0, 5), "Illegal handle number");
    EXPECT_EQ(getErrorCode(0, 1), -21);
}

// Pairs a label for SCOPED_TRACE with a fault to switch on in the simulator and one call that must
// return an empty or false result under that fault.
struct HostileCase {
    const char* name;
    std::function<void(JsonChannelModel&)> fault;
    std::function<bool(int handle)> failed_cleanly;
};

TEST_F(PropertiesSession, AHostileProgrammerCannotHurtTheHost) {
    const int h = connect(13, [](JsonChannelModel& j) {
        j.properties[property_key(0, "general", "owner")] = "line 4";
        j.error_descriptions[9] = "nine";
    });
    // The upload case sets a 5000-byte value, more than one 1188-byte chunk, so it goes as an
    // upload and can meet the bad slot.
    const std::vector<HostileCase> cases = {
        {"a reply that does not parse", [](JsonChannelModel& j) { j.faults.unparseable_replies = 2; },
         [](int handle) {
             return std::string(getPropertyList(handle, 0, "general")).empty() &&
                    std::string(getDescriptionOfErrorCode(handle, 9)).empty();
         }},
        {"a piece of length 0", [](JsonChannelModel& j) { j.faults.zero_length_pieces = 1; },
         [](int handle) { return std::string(getPropertyValue(handle, 0, "general", "owner")).empty(); }},
        {"a bad trailer", [](JsonChannelModel& j) { j.faults.bad_trailers = 1; },
         [](int handle) { return std::string(getPropertyValue(handle, 0, "general", "owner")).empty(); }},
        {"an upload slot above 16", [](JsonChannelModel& j) { j.faults.upload_slot = 17; },
         [](int handle) { return !setPropertyValue(handle, 0, "general", "big", std::string(5000, 'b').c_str()); }},
        {"a claimed reply total of 4 GB", [](JsonChannelModel& j) { j.faults.claimed_total = 0xFFFFFFFF; },
         [](int handle) { return std::string(getPropertyValue(handle, 0, "general", "owner")).empty(); }},
    };
    // Every case runs against the same connection. A fault therefore must not leave damage behind
    // for the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.fault);
        EXPECT_TRUE(c.failed_cleanly(h));
        script([](JsonChannelModel& j) { j.faults = {}; });
        EXPECT_STREQ(getPropertyValue(h, 0, "general", "owner"), "line 4");
    }
}

TEST_F(PropertiesSession, ObjectsAreListedAndDeletedOnCurrentProgrammersOnly) {
    const int h = connect(13, [](JsonChannelModel& j) {
        j.objects.push_back({"kxi-1", "kximagekey", "first", "{}"});
        j.objects.push_back({"kxi-2", "kximagekey", "second", "{}"});
    });
    const char* reply = nullptr;
    // The handle goes in the third argument as an unsigned number. The reply is a JSON text whose
    // pointer is written to `reply`.
    ASSERT_TRUE(kestrelSpecialFeatures(k_list_objects, 0, static_cast<std::uint32_t>(h), 0, 0, nullptr, &reply));
    ASSERT_NE(reply, nullptr);
    EXPECT_THAT(reply, HasSubstr(R"("number_of_items":2)"));
    EXPECT_THAT(reply, HasSubstr(R"("2_uniqueid":"kxi-2")"));
    // The object to delete is named by its unique id, passed as the fifth pointer argument.
    EXPECT_TRUE(kestrelSpecialFeatures(k_delete_object, 0, static_cast<std::uint32_t>(h), 0, 0,
                                       const_cast<char*>("kxi-1"), &reply));
    EXPECT_FALSE(kestrelSpecialFeatures(k_delete_object, 0, static_cast<std::uint32_t>(h), 0, 0,
                                        const_cast<char*>("kxi-1"), &reply))
        << "the programmer no longer has it";
    // Handle 42 was never connected, so this delete fails. The next line shows that kxi-2 is still
    // there: one object of the two remains.
    EXPECT_FALSE(kestrelSpecialFeatures(k_delete_object, 0, 42, 0, 0, const_cast<char*>("kxi-2"), &reply));
    EXPECT_EQ(json_state().objects.size(), 1u);
}

TEST_F(PropertiesSession, ALegacyProgrammerIsNotAskedForObjects) {
    // Model code 1 connects, but the list request below must fail without reaching the programmer.
    const int h = connect(1);
    ASSERT_NE(h, 0);
    sim_.reset_counters(id_);
    const char* reply = nullptr;
    EXPECT_FALSE(kestrelSpecialFeatures(k_list_objects, 0, static_cast<std::uint32_t>(h), 0, 0, nullptr, &reply));
    // Counters were reset after connecting, so zero means the failed list sent no command of code
    // 170.
    EXPECT_EQ(executed(170), 0u);
}

TEST_F(PropertiesSession, TracingCopiesTheProgrammersDebugLogIntoTheTrace) {
    const std::string first = dir_.file("session.out");
    // The trace is opened before connecting, so the connection runs with tracing on.
    ASSERT_TRUE(kestrelSpecialFeatures(k_open_trace, 0, 0, 0, 0, const_cast<char*>(first.c_str()), nullptr));
    const int h = connect(13, [](JsonChannelModel& j) {
        // These two values must reappear in the trace, after "readopenmallocs=" and
        // "checkmalloccounters=".
        j.open_mallocs = "17";
        j.malloc_counters = "all freed";
    });
    ASSERT_EQ(h, 1);
    const JsonChannelModel during = json_state();
    // With tracing on, the library writes its command line and version into the programmer's
    // printf buffer and turns the kernel log on.
    EXPECT_THAT(during.printf_buffer, HasSubstr("SDK CMDLINE = "));
    EXPECT_THAT(during.printf_buffer, HasSubstr("KestrelControlSDK DLL Version 8.20.00.00\n"));
    EXPECT_TRUE(during.kernel_log);
    // The buffer is kept as a snapshot taken before the disconnect, because the dump expected
    // below must contain exactly this text.
    const std::string log = during.printf_buffer;

    disconnectFromAllKestrels();
    EXPECT_TRUE(json_state().printf_buffer.empty()) << "the dump clears the programmer's log";
    EXPECT_FALSE(json_state().kernel_log);
    // Opening another trace file closes the first.
    const std::string second = dir_.file("second.out");
    // The first file must be closed before it is decoded below.
    kestrelSpecialFeatures(k_open_trace, 0, 0, 0, 0, const_cast<char*>(second.c_str()), nullptr);

    std::vector<std::string> lines;
    for (const std::string& line : kestrel::testing::decode_trace_file(first))
        lines.push_back(kestrel::testing::without_stamp(line));
    // Returns an iterator to the first stamp-free line that ends with `text`, or lines.end() if no
    // line does.
    const auto contains = [&](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(text); });
    };
    EXPECT_NE(contains("Kestrel 0001(127.0.0.2) readopenmallocs=17"), lines.end());

    const std::string name = "Kestrel 0001(127.0.0.2)";
    // The dump is found by its first START banner, and everything from there on is compared in
    // order.
    const auto start = contains("###################### " + name + " printfbuffer - START ######################");
    ASSERT_NE(start, lines.end());
    std::vector<std::string> dump(start, lines.end());
    std::vector<std::string> expected;
    expected.push_back("###################### " + name + " printfbuffer - START ######################");
    // The five further START banners have two spaces before the hashes, while the first has one.
    // Only the first search matches the single-space form.
    for (int i = 0; i < 5; ++i) expected.push_back("###################### " + name + " printfbuffer - START  ######################");
    // The whole buffer captured before the disconnect must come back on one line.
    expected.push_back(name + " printfbuffer=" + log);
    expected.push_back(name + " readopenmallocs=17");
    expected.push_back(name + " checkmalloccounters=all freed");
    expected.push_back("###################### " + name + " printfbuffer - END ######################");
    for (int i = 0; i < 5; ++i) expected.push_back("###################### " + name + " printfbuffer - END  ######################");
    // More lines may follow the dump, so only its beginning is compared.
    ASSERT_GE(dump.size(), expected.size());
    // Lines are written with the caller's indentation; compare their text.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(dump[i].ends_with(expected[i])) << dump[i];
    }
}

}  // namespace
