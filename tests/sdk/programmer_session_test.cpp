// SPDX-License-Identifier: MIT
// A host driving simulated programmers through the exported functions:
// connecting by every kind of name, identification, images, execution,
// errors, dynamic data, reset and lost contact. Runs inside the test network
// namespace (the simulated programmers listen on 127.0.0.x).
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "KestrelControlSDK.h"
#include "common/autodetected.h"
#include "common/temp_dir.h"
#include "simulator.h"

namespace {

using namespace std::chrono_literals;
using kestrel::sim::ProgrammerConfig;
using kestrel::sim::Simulator;
using kestrel::sim::StoredImage;
using Clock = std::chrono::steady_clock;

// Every simulated programmer reports firmware "4.10", so a later getFirmwareVersion returning that
// text shows that a command on the handle really reached a programmer.
ProgrammerConfig programmer(const std::string& ip, const std::string& name, int model) {
    ProgrammerConfig config;
    config.ip = ip;
    config.identity.name = name;
    config.identity.model_code = model;
    config.identity.firmware_version = "4.10";
    return config;
}

// Descriptions are numbered from 1 on each medium. With 2 internal and 3 external images, the card
// holds "card image 1" to "card image 3".
void add_images(ProgrammerConfig& config, int internal, int external) {
    for (int i = 1; i <= internal; ++i) config.device.internal_images.push_back(StoredImage{"internal image " + std::to_string(i)});
    for (int i = 1; i <= external; ++i) config.device.external_images.push_back(StoredImage{"card image " + std::to_string(i)});
}

// The simulator is the network peer; the registry store is private to the test.
class ProgrammerSession : public ::testing::Test {
protected:
    // The last argument 1 overwrites any earlier value, so each test reads its own registry file
    // in its own temporary directory. Tests that write that file must do so before connecting.
    void SetUp() override {
        setenv("KESTREL_REGISTRY", dir_.file("registry.json").c_str(), 1);
    }
    // Disconnecting everything after each test frees all handles, so the next test can again
    // expect its first connection to get handle 1.
    void TearDown() override { disconnectFromAllKestrels(); }

    kestrel::testing::TempDir dir_;
    Simulator sim_;
};

TEST_F(ProgrammerSession, ConnectsByAddressNameAndPortNameToOneHandle) {
    ProgrammerConfig config = programmer("127.0.0.2", "Line1", 13);
    sim_.add_programmer(config);

    EXPECT_EQ(connectToKestrel("127.0.0.2"), 1);
    // A second connect to an address that is already connected returns the existing handle instead
    // of opening another one.
    EXPECT_EQ(connectToKestrel("127.0.0.2"), 1) << "the same programmer keeps its handle";
    EXPECT_EQ(connectToKestrel("Line1"), 1);
    // With only one programmer discovered, it is the first Ethernet port name.
    EXPECT_EQ(connectToKestrel("ETHERNET1"), 1);
    EXPECT_EQ(connectToKestrel("line1"), 1) << "names match without regard to case";
    EXPECT_STREQ(getFirmwareVersion(1), "4.10");
    // Handle 0 reads the library-wide error slot, which stays 0 after successful connects.
    EXPECT_EQ(getErrorCode(0, 1), 0);

    const char* information = nullptr;
    // The call fills the pointer it is given, so the test checks for null before comparing the
    // text.
    EXPECT_TRUE(kestrelSpecialFeatures(0x58006007, 0, 1, 0, 0, &information, nullptr));
    ASSERT_NE(information, nullptr);
    EXPECT_STREQ(information, "Line1") << "the third word of the identity line";
    const char* replies = nullptr;
    EXPECT_TRUE(kestrelSpecialFeatures(0x58006008, 0, 0, 0, 0, &replies, nullptr));
    ASSERT_NE(replies, nullptr);
    EXPECT_NE(std::string(replies).find(" ip 127.0.0.2"), std::string::npos) << replies;
}

TEST_F(ProgrammerSession, AutodetectedProgrammersInPortOrder) {
    sim_.add_programmer(programmer("127.0.0.2", "Alpha", 13));
    sim_.add_programmer(programmer("127.0.0.3", "Bravo", 1));
    sim_.add_programmer(programmer("127.0.0.10", "Charlie", 13));
    // Discovery sorts by the address text, so ".10" comes before ".2".
    kestrel::testing::expect_autodetected({
        {"127.0.0.10", "Charlie", "ETHERNET1"},
        {"127.0.0.2", "Alpha", "ETHERNET2"},
        {"127.0.0.3", "Bravo", "ETHERNET3"},
    });
    // A second argument of 4 returns empty text and leaves -18 in the library-wide error slot.
    EXPECT_STREQ(queryInformationOfAutodetectedKestrel(1, 4), "");
    EXPECT_EQ(getErrorCode(0, 1), -18);
    // A first argument of 4, when only three programmers were discovered, returns empty text and
    // leaves -17.
    EXPECT_STREQ(queryInformationOfAutodetectedKestrel(4, 1), "");
    EXPECT_EQ(getErrorCode(0, 1), -17);
}

TEST_F(ProgrammerSession, ConnectsOverASerialLine) {
    ProgrammerConfig config = programmer("", "Bench", 13);
    config.serial = true;
    const int id = sim_.add_programmer(config);
    // The registry file maps COM3 to the simulator's serial device. It is written after SetUp, at
    // the path that SetUp put into KESTREL_REGISTRY, so the connect below reads it.
    std::ofstream(dir_.file("registry.json"))
        << R"({"HKEY_CURRENT_USER": {"Software\\Kexxon Instruments\\Serial Ports": {"COM3": ")"
        << sim_.serial_path(id) << "\"}}}";
    EXPECT_EQ(connectToKestrel("COM3"), 1);
    EXPECT_STREQ(getFirmwareVersion(1), "4.10");
    // Serial port names also match without regard to case and give the same handle.
    EXPECT_EQ(connectToKestrel("com3"), 1);
    EXPECT_TRUE(disconnect_from_kestrelarcion(1));
    // A handle that has been disconnected gives empty text and records -3 on that handle.
    EXPECT_STREQ(getFirmwareVersion(1), "");
    EXPECT_EQ(getErrorCode(1, 1), -3);
}

// setComPort stores any int; a serial connect with a number no COM port has
// fails with the connect code, even where the settings store names a device
// for it, and numbers at both ends of int are no arithmetic hazard.
TEST_F(ProgrammerSession, SerialConnectRefusesNumbersNoComPortHas) {
    ProgrammerConfig config = programmer("", "Bench", 13);
    config.serial = true;
    const int id = sim_.add_programmer(config);
    // The refused numbers cover both ends of int32, as well as -1, 0 and 257. The accepted numbers
    // 1 and 256 are the bounds that this test shows connect.
    const std::vector<int32_t> refused = {INT32_MIN, -1, 0, 257, INT32_MAX};
    const std::vector<int32_t> accepted = {1, 256};
    std::string entries;
    // Refused and accepted numbers alike get a registry entry pointing at the same device. A
    // refusal therefore cannot come from a missing entry.
    for (const auto& numbers : {refused, accepted}) {
        for (int32_t number : numbers)
            entries += (entries.empty() ? "\"COM" : ", \"COM") + std::to_string(number) + "\": \"" +
                       sim_.serial_path(id) + "\"";
    }
    std::ofstream(dir_.file("registry.json"))
        << R"({"HKEY_CURRENT_USER": {"Software\\Kexxon Instruments\\Serial Ports": {)" << entries << "}}}";
    // The older connect takes a port type; 7 is the value this test passes for a serial connect.
    constexpr int32_t k_serial_port_type = 7;
    for (int32_t number : refused) {
        SCOPED_TRACE("COM port number " + std::to_string(number));
        EXPECT_TRUE(setComPort(number)) << "the number is stored as it is";
        // Every call passes the same text "COM1", so the only thing that differs between refusal
        // and success is the number stored by setComPort.
        EXPECT_EQ(connect_to_kestrelarcion(k_serial_port_type, 1, "COM1"), 0);
        EXPECT_EQ(getErrorCode(0, 1), -3);
    }
    for (int32_t number : accepted) {
        SCOPED_TRACE("COM port number " + std::to_string(number));
        EXPECT_TRUE(setComPort(number));
        const int32_t h = connect_to_kestrelarcion(k_serial_port_type, 1, "COM1");
        EXPECT_NE(h, 0);
        EXPECT_STREQ(getFirmwareVersion(h), "4.10");
        // Each accepted number is disconnected again, so the next number must open a fresh
        // connection rather than reuse one.
        EXPECT_TRUE(disconnect_from_kestrelarcion(h));
    }
}

TEST_F(ProgrammerSession, HandlesAreReusedAfterDisconnect) {
    sim_.add_programmer(programmer("127.0.0.2", "A", 13));
    sim_.add_programmer(programmer("127.0.0.3", "B", 13));
    sim_.add_programmer(programmer("127.0.0.4", "C", 13));
    ASSERT_EQ(connectToKestrel("127.0.0.2"), 1);
    ASSERT_EQ(connectToKestrel("127.0.0.3"), 2);
    EXPECT_TRUE(disconnect_from_kestrelarcion(1));
    // A second disconnect of the same handle fails, since the handle is already free.
    EXPECT_FALSE(disconnect_from_kestrelarcion(1));
    // Handle 2 is still in use, so the new connection takes the freed handle 1.
    EXPECT_EQ(connectToKestrel("127.0.0.4"), 1) << "the lowest free handle";
    EXPECT_STREQ(getFirmwareVersion(2), "4.10");
    EXPECT_STREQ(getFirmwareVersion(1), "4.10");
}

TEST_F(ProgrammerSession, MultipleConnectsReportEachHandle) {
    sim_.add_programmer(programmer("127.0.0.2", "A", 13));
    int32_t* handles = nullptr;
    int32_t opens = 0;
    EXPECT_EQ(connectToMultipleKestrels("127.0.0.2,127.0.0.9", &handles, &opens), 0);
    EXPECT_EQ(opens, 2);
    ASSERT_NE(handles, nullptr);
    EXPECT_EQ(handles[0], 1);
    EXPECT_EQ(handles[1], 0);
}

TEST_F(ProgrammerSession, OlderConnectByAddress) {
    sim_.add_programmer(programmer("127.0.0.2", "A", 13));
    EXPECT_EQ(connect_to_kestrelarcion_by_ip("127.0.0.2"), 1);
    // With port type 6, a second argument of 2 looks the programmer up by discovered name and 1 by
    // address; both reach the same programmer and so return handle 1.
    EXPECT_EQ(connect_to_kestrelarcion(6, 2, "A"), 1) << "by the discovered name";
    EXPECT_EQ(connect_to_kestrelarcion(6, 1, "127.0.0.9"), 0);
    EXPECT_EQ(getErrorCode(0, 1), -3);
}

TEST_F(ProgrammerSession, ImagesAcrossBothMedia) {
    ProgrammerConfig config = programmer("127.0.0.2", "A", 13);
    add_images(config, 2, 3);
    sim_.add_programmer(config);
    ASSERT_EQ(connectToKestrel("127.0.0.2"), 1);
    // countKestrelImages counts both media together: 2 internal plus 3 card images make 5.
    EXPECT_EQ(countKestrelImages(1), 5);
    // Combined numbering puts the internal images first, so number 4 is card image 4 - 2 = 2.
    EXPECT_STREQ(getImageDescription(1, 4), "card image 2");
    // Describing image 4 selected the card, where it is the second image.
    EXPECT_STREQ(get_image_description(1, 2), "card image 2");
    // The lower-case count covers only the selected medium, which is now the card, holding 3
    // images.
    EXPECT_EQ(count_kestrelarcion_images(1), 3);
    set_kestrelarcion_media_type(1);
    EXPECT_STREQ(get_image_description(1, 2), "internal image 2");
    // The internal medium has only 2 images, so number 3 gives empty text.
    EXPECT_STREQ(get_image_description(1, 3), "");
    // Combined numbers run from 1 to 5, so both 6 and 0 give empty text with -20.
    EXPECT_STREQ(getImageDescription(1, 6), "");
    EXPECT_EQ(getErrorCode(1, 1), -20);
    EXPECT_STREQ(getImageDescription(1, 0), "");
    EXPECT_EQ(getErrorCode(1, 1), -20);
}

TEST_F(ProgrammerSession, StartPollAndReadErrorsOnALegacyProgrammer) {
    ProgrammerConfig config = programmer("127.0.0.2", "Legacy", 1);
    add_images(config, 3, 0);
    // The status check reports busy three times before it returns 1.
    config.device.plan.busy_polls = 3;
    config.device.plan.error_code = 0x1234;
    config.device.plan.error_address = 0x00C0FFEE;
    const int id = sim_.add_programmer(config);
    const int32_t h = connectToKestrel("127.0.0.2");
    ASSERT_EQ(h, 1);

    ASSERT_TRUE(startImageExecution(h, 2));
    int polls = 0;
    while (checkKestrelExecutionStatus(h) != 1 && polls < 50) ++polls;
    EXPECT_EQ(polls, 3);
    EXPECT_EQ(sim_.counters(id).executions_started, 1u);
    EXPECT_EQ(getNumberOfErrors(h), 1);
    EXPECT_EQ(getErrorCode(h, 1), 0x1234);
    EXPECT_EQ(get_last_error_code(h), 0x1234);
    EXPECT_EQ(getLastErrorAddr(h), 0x00C0FFEEu);

    // A start of an image that does not exist: the library's -20 comes first, then the programmer's code.
    EXPECT_FALSE(startImageExecution(h, 99));
    EXPECT_EQ(getNumberOfErrors(h), 2);
    EXPECT_EQ(getErrorCode(h, 1), -20);
    EXPECT_EQ(getErrorCode(h, 2), 0x1234);
    // Error entries are numbered from 1, so index 0 gives 0.
    EXPECT_EQ(getErrorCode(h, 0), 0);
}

TEST_F(ProgrammerSession, CurrentGenerationErrorsComeFromItsErrorQueue) {
    ProgrammerConfig config = programmer("127.0.0.2", "Current", 13);
    add_images(config, 2, 0);
    config.device.plan.busy_polls = 1;
    config.device.plan.error_code = 0x0042;
    config.device.json.error_descriptions[0x42] = "Target did not answer";
    sim_.add_programmer(config);
    const int32_t h = connectToKestrel("127.0.0.2");
    ASSERT_EQ(h, 1);

    ASSERT_TRUE(startImageExecution(h, 1));
    // This loop has no cap and relies on busy_polls being 1 so that it ends.
    while (checkKestrelExecutionStatus(h) != 1) {
    }
    EXPECT_EQ(getNumberOfErrors(h), 1);
    EXPECT_EQ(getErrorCode(h, 1), 0x42);
    EXPECT_STREQ(getDescriptionOfErrorCode(h, 0x42), "Target did not answer");
    // A current-generation programmer answers -22 for an index past its one queued error.
    EXPECT_EQ(getErrorCode(h, 2), -22) << "beyond the queue";

    EXPECT_FALSE(startImageExecution(h, 9));
    EXPECT_EQ(getNumberOfErrors(h), 2) << "the library's -20 in front of the queued error";
    EXPECT_EQ(getErrorCode(h, 1), -20);
    EXPECT_EQ(getErrorCode(h, 2), 0x42);
}

TEST_F(ProgrammerSession, OlderConnectByAddressIgnoresSurroundingBlanks) {
    sim_.add_programmer(programmer("127.0.0.2", "A", 13));
    struct Case {
        const char* text;
        bool by_ip;
    };
    // The flag chooses which older export receives each text with blanks around the address.
    for (const Case& c : {Case{"127.0.0.2 ", false}, Case{"\t127.0.0.2", true}, Case{" 127.0.0.2\t", false}}) {
        SCOPED_TRACE(std::string("[") + c.text + "]");
        const int32_t h = c.by_ip ? connect_to_kestrelarcion_by_ip(c.text) : connect_to_kestrelarcion(6, 1, c.text);
        ASSERT_NE(h, 0);
        EXPECT_STREQ(getFirmwareVersion(h), "4.10") << "a command on the handle reaches the programmer";
        EXPECT_EQ(connect_to_kestrelarcion_by_ip("127.0.0.2"), h) << "the plain address names the same connection";
        EXPECT_EQ(connectToKestrel("127.0.0.2"), h);
        // Disconnecting between cases forces the next case to make a new connection. Otherwise it
        // would get back the handle made by the plain-address connect.
        disconnectFromAllKestrels();
    }
}

TEST_F(ProgrammerSession, OlderConnectCountsAsStarted) {
    sim_.add_programmer(programmer("127.0.0.2", "A", 1));
    const int32_t h = connect_to_kestrelarcion_by_ip("127.0.0.2");
    ASSERT_EQ(h, 1);
    // The older connect counts as started; status then reads the programmer.
    EXPECT_EQ(checkKestrelExecutionStatus(h), 1);
}

TEST_F(ProgrammerSession, DynamicDataRoundTrip) {
    sim_.add_programmer(programmer("127.0.0.2", "A", 13));
    const int32_t h = connectToKestrel("127.0.0.2");
    ASSERT_EQ(h, 1);
    std::vector<uint8_t> written(300);
    // i * 7 + 1 wraps modulo 256 in the cast, so 300 bytes do not repeat on a 256-byte boundary.
    for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_TRUE(startDynamicDataProgram(h, 0x2000, static_cast<uint16_t>(written.size()), written.data()));
    std::vector<uint8_t> read(written.size());
    ASSERT_TRUE(dynamicReadBytes(h, 0x2000, static_cast<uint16_t>(read.size()), read.data()));
    EXPECT_EQ(read, written);
    std::vector<uint8_t> odd(5);
    // Reading from the odd address 0x2001 must return written[1] to written[5].
    ASSERT_TRUE(dynamic_read_bytes(h, 0x2001, 5, odd.data()));
    EXPECT_EQ(odd, std::vector<uint8_t>(written.begin() + 1, written.begin() + 6));
    // A count of zero is refused by both the read and the program call.
    EXPECT_FALSE(dynamicReadBytes(h, 0x2000, 0, read.data()));
    EXPECT_FALSE(startDynamicDataProgram(h, 0x2000, 0, written.data()));
}

// A block longer than one request holds is refused before anything is sent:
// the export fails with the operation's own code, the target keeps its bytes
// and the connection goes on working.
// Long reads come back in one reply over the network; the host must take the
// whole of it, up to the largest reply the protocol allows (its status word
// included), or the read fails although the programmer answered.
TEST_F(ProgrammerSession, LongDynamicReadsOverEthernetReturnTheTargetBytes) {
    sim_.add_programmer(programmer("127.0.0.2", "A", 13));
    const int32_t h = connectToKestrel("127.0.0.2");
    ASSERT_EQ(h, 1);
    // 8188 bytes are more than one program request can carry, which is at most 8187 bytes. They
    // are therefore written as 8000 bytes at 0x8000 and then the remaining 188 bytes at 0x8000 +
    // 8000.
    std::vector<uint8_t> written(8188);
    // The i / 251 term shifts the pattern every 251 bytes, so it does not repeat every 256 bytes
    // and a misplaced block would show.
    for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<uint8_t>(i * 13 + i / 251);
    const std::size_t first_block = 8000;
    ASSERT_TRUE(startDynamicDataProgram(h, 0x8000, static_cast<uint16_t>(first_block), written.data()));
    ASSERT_TRUE(startDynamicDataProgram(h, 0x8000 + first_block, static_cast<uint16_t>(written.size() - first_block),
                                        written.data() + first_block));
    // 8188 bytes fill the largest reply: the acknowledgement byte, the data and the status word.
    for (std::size_t length : {std::size_t{1991}, std::size_t{4000}, std::size_t{8000}, std::size_t{8188}}) {
        SCOPED_TRACE(std::to_string(length) + " bytes");
        std::vector<uint8_t> read(length);
        // Every read starts at 0x8000. It must match the first length bytes written, with no error
        // left on the handle.
        ASSERT_TRUE(dynamicReadBytes(h, 0x8000, static_cast<uint16_t>(length), read.data()));
        EXPECT_EQ(read, std::vector<uint8_t>(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(length)));
        EXPECT_EQ(getNumberOfErrors(h), 0);
    }
}

// A longer read could never be answered: sent, it would wait out both passes
// of its time-out and leave the link failed for every later command.
TEST_F(ProgrammerSession, DynamicReadRefusesACountNoReplyHolds) {
    const int id = sim_.add_programmer(programmer("127.0.0.2", "A", 13));
    const int32_t h = connectToKestrel("127.0.0.2");
    ASSERT_EQ(h, 1);
    using ReadExport = uint8_t (*)(int32_t, uint32_t, uint16_t, uint8_t*);
    // Both read exports are held to the same limit through one function pointer type.
    const std::pair<const char*, ReadExport> exports[] = {
        {"dynamicReadBytes", &dynamicReadBytes},
        {"dynamic_read_bytes", &dynamic_read_bytes},
    };
    for (const auto& [name, read] : exports) {
        // 8189 is one byte past the largest reply, and 65535 is the largest count a uint16_t can
        // hold.
        for (std::size_t length : {std::size_t{8189}, std::size_t{65535}}) {
            SCOPED_TRACE(std::string(name) + " of " + std::to_string(length) + " bytes");
            std::vector<uint8_t> buffer(length);
            // Counters are reset so that the executed count below reflects only this one call.
            sim_.reset_counters(id);
            EXPECT_FALSE(read(h, 0x4000, static_cast<uint16_t>(length), buffer.data()));
            EXPECT_EQ(getErrorCode(h, 1), -19);
            EXPECT_EQ(sim_.count_executed(id, 24, 46), 0u) << "nothing was sent";
        }
    }
    // After the refusals, a read of exactly the largest size still succeeds on the same handle.
    std::vector<uint8_t> largest(8188);
    EXPECT_TRUE(dynamicReadBytes(h, 0x4000, static_cast<uint16_t>(largest.size()), largest.data()));
    EXPECT_EQ(getNumberOfErrors(h), 0) << "the link is as good as before";
}

TEST_F(ProgrammerSession, DynamicProgramRefusesABlockNoRequestHolds) {
    const int id = sim_.add_programmer(programmer("127.0.0.2", "A", 13));
    const int32_t h = connectToKestrel("127.0.0.2");
    ASSERT_EQ(h, 1);
    constexpr std::size_t k_largest_block = 8192 - 5;  // a request less its code and address
    const std::vector<uint8_t> largest(k_largest_block, 0x5A);
    ASSERT_TRUE(startDynamicDataProgram(h, 0x4000, static_cast<uint16_t>(largest.size()), largest.data()));
    EXPECT_EQ(getNumberOfErrors(h), 0);

    using ProgramExport = uint8_t (*)(int32_t, uint32_t, uint16_t, const uint8_t*);
    const std::pair<const char*, ProgramExport> exports[] = {
        {"startDynamicDataProgram", &startDynamicDataProgram},
        {"START_dynamic_program_bytes", &START_dynamic_program_bytes},
    };
    for (const auto& [name, program] : exports) {
        // One byte past the largest block, and the largest count a uint16_t can hold.
        for (std::size_t length : {k_largest_block + 1, std::size_t{65535}}) {
            SCOPED_TRACE(std::string(name) + " with " + std::to_string(length) + " bytes");
            const std::vector<uint8_t> block(length, 0xA5);
            sim_.reset_counters(id);
            EXPECT_FALSE(program(h, 0x4000, static_cast<uint16_t>(length), block.data()));
            EXPECT_EQ(getErrorCode(h, 1), -19);
            EXPECT_EQ(sim_.count_executed(id, 24, 93), 0u) << "nothing was sent";
        }
    }
    // The target still holds 0x5A from the accepted block, so none of the 0xA5 bytes from the
    // refused blocks reached it.
    std::vector<uint8_t> kept(16);
    ASSERT_TRUE(dynamicReadBytes(h, 0x4000, static_cast<uint16_t>(kept.size()), kept.data()));
    EXPECT_EQ(kept, std::vector<uint8_t>(kept.size(), 0x5A));
    EXPECT_EQ(getNumberOfErrors(h), 0);
}

TEST_F(ProgrammerSession, ResetWaitsAtLeastTheMinimumAndComesBack) {
    ProgrammerConfig config = programmer("127.0.0.2", "A", 13);
    // The simulated reset takes 1000 ms, far less than the lower bound that the test expects the
    // call to take.
    config.identity.reset_duration = 1000ms;
    sim_.add_programmer(config);
    const int32_t h = connectToKestrel("127.0.0.2");
    ASSERT_EQ(h, 1);
    const auto start = Clock::now();
    // Even though 100 is requested, the call takes at least 5500 ms and less than 9000 ms before
    // it returns.
    EXPECT_TRUE(resetKestrel(h, 100));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 5500ms);
    EXPECT_LT(took, 9000ms);
    EXPECT_STREQ(getFirmwareVersion(h), "4.10");
}

TEST_F(ProgrammerSession, LostContactFailsWithinItsBudgetAndOthersGoOn) {
    const int first = sim_.add_programmer(programmer("127.0.0.2", "A", 1));
    sim_.add_programmer(programmer("127.0.0.3", "B", 1));
    ASSERT_EQ(connectToKestrel("127.0.0.2"), 1);
    ASSERT_EQ(connectToKestrel("127.0.0.3"), 2);

    kestrel::sim::Faults silent;
    silent.silent = true;
    sim_.set_faults(first, silent);
    const auto start = Clock::now();
    // A silent programmer makes the image count return 0 and records -9 on handle 1 only.
    EXPECT_EQ(countKestrelImages(1), 0);
    const auto took = Clock::now() - start;
    EXPECT_EQ(getErrorCode(1, 1), -9);
    // One exchange of 5000 + 225 ms, tried twice with its acknowledgement waits, bounds the cost.
    EXPECT_LT(took, 13000ms);
    EXPECT_STREQ(getFirmwareVersion(2), "4.10") << "the other programmer is unaffected";
    // A second command does not retry the link; it fails at once with the same -9.
    EXPECT_EQ(countKestrelImages(1), 0);
    EXPECT_EQ(getErrorCode(1, 1), -9) << "the lost link stays with its handle";

    sim_.clear_faults(first);
    // Once the faults are cleared, connecting again restores the link under the same handle 1.
    EXPECT_EQ(connectToKestrel("127.0.0.2"), 1);
    EXPECT_STREQ(getFirmwareVersion(1), "4.10");
}

TEST_F(ProgrammerSession, DeviceActionsReachTheProgrammer) {
    const int id = sim_.add_programmer(programmer("127.0.0.2", "A", 13));
    const int32_t h = connectToKestrel("127.0.0.2");
    ASSERT_EQ(h, 1);
    // The security code that the simulator ends up holding is 1 to 8, so this text's effect is
    // replaced by the later special-feature call.
    EXPECT_TRUE(arc_set_active_security_code(h, "ABCDEFGH-ignored"));
    EXPECT_TRUE(toggle_power_no_background_entrance(h));
    EXPECT_TRUE(kestrelSpecialFeatures(static_cast<int32_t>(0xA5001102u), 0, 0x1234, 0x5678, 0, nullptr, nullptr));
    uint8_t answer = 7;
    EXPECT_TRUE(kestrelSpecialFeatures(static_cast<int32_t>(0xA5001103u), 0, 0, 0, 0, &answer, nullptr));
    EXPECT_EQ(answer, 1);
    EXPECT_TRUE(kestrelSpecialFeatures(static_cast<int32_t>(0xA5002001u), 0, 0, 0, 0, nullptr, nullptr));
    char mon08[] = "MON08";
    uint8_t code[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(kestrelSpecialFeatures(static_cast<int32_t>(0xA5002002u), 0, 0, 0, 0, code, mon08));
    char other[] = "RENESAS";
    // The same call with a different name in the last argument is refused.
    EXPECT_FALSE(kestrelSpecialFeatures(static_cast<int32_t>(0xA5002002u), 0, 0, 0, 0, code, other));

    sim_.with_state(id, [](kestrel::sim::ProgrammerState& state) {
        const std::array<std::uint8_t, 8> expected{1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(state.device.security_code, expected);
        // The target power ends up off, and the executed count below for that command is 2.
        EXPECT_FALSE(state.device.target_power) << "toggled twice";
        EXPECT_EQ(state.device.feature_a, 0x1234);
        EXPECT_EQ(state.device.feature_b, 0x5678);
    });
    EXPECT_EQ(sim_.count_executed(id, 24, 21), 2u);
}

TEST_F(ProgrammerSession, LinkTestReportsBothRates) {
    sim_.add_programmer(programmer("127.0.0.2", "A", 13));
    ASSERT_EQ(connectToKestrel("127.0.0.2"), 1);
    int32_t bytes_per_second = 0;
    int32_t kilobytes_per_second = 0;
    // Both rates are returned through the two output pointers as int32 values.
    ASSERT_TRUE(kestrelSpecialFeatures(0x58005555, 0, 0, 0, 0, &bytes_per_second, &kilobytes_per_second));
    EXPECT_GT(bytes_per_second, 0);
    // Integer division links the two rates, for example 123456 bytes/s gives 123 kB/s.
    EXPECT_EQ(kilobytes_per_second, bytes_per_second / 1000);
    std::printf("[ measured ] link test: %d bytes/s one way, %d kB/s\n", bytes_per_second, kilobytes_per_second);
}

}  // namespace
