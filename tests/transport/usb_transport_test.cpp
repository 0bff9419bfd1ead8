// SPDX-License-Identifier: MIT
// The USB transport against an in-process driver: which devices attach and
// what they are called, claiming, the frames that go out for each kind of
// device, the replies it accepts and refuses, the retry rule, a detach in the
// middle of a session, and the driver start's guard values.
#include <algorithm>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "common/trace_file.h"
#include "support/shared_memory.h"
#include "support/text_format.h"
#include "transport/usb_transport.h"
#include "usb_fake_driver.h"

namespace {

using namespace kestrel::transport::usb;
namespace fake = kestrel::testing::usb_fake;

// Turns off the machine-wide slot lock and cuts the settle times to 20 and 5 ms, so each test runs
// alone without long pauses.
Settings quick_settings() {
    Settings settings;
    settings.cross_process_lock = false;
    settings.first_settle_ms = 20;
    settings.settle_step_ms = 5;
    return settings;
}

// A reference into the fake's shared state: changes made through it are what the fake sees on its
// next start or transfer.
fake::Device& device(int i) { return fake::state().devices[static_cast<std::size_t>(i)]; }

// Marks the device present and sets what it answers with; the default vendor is kept, so the
// device matches unless a test changes it.
fake::Device& programmer(int i, const std::string& identity, std::uint16_t product = 1,
                         std::uint16_t firmware = 0x0100) {
    fake::Device& d = device(i);
    d.present = true;
    d.identity = identity;
    d.product = product;
    d.firmware = firmware;
    return d;
}

class UsbTransportTest : public ::testing::Test {
protected:
    UsbTransportTest() {
        fake::reset();
        driver.use_functions(fake::functions());
    }
    ~UsbTransportTest() override {
        transport.close_usb();
        fake::reset();
    }

    // Opens the one programmer named `name` and forgets the traffic of its attach.
    void open(const std::string& name, int i) {
        // An ASSERT in a void helper only leaves the helper, so the calling test goes on even
        // after a failed open.
        ASSERT_TRUE(transport.open_usb_device(false, name));
        device(i).transfers.clear();
    }

    std::vector<std::string> names(DeviceKind kind) const {
        std::vector<std::string> out;
        // Names are returned in the order kind_table keeps them, which the sorting checks compare.
        for (const KindEntry& e : transport.kind_table(kind)) out.push_back(e.name);
        return out;
    }

    UsbDriver driver;
    UsbTransport transport{driver, quick_settings()};
};

TEST_F(UsbTransportTest, EnumerationNamesSortsAndSortsOutTheDevicesThatAttach) {
    // Devices 2, 4 and 5 must stay unlisted: 2 never answers, 4 sits on interface 1, which the
    // fake refuses for any other interface asked for, and 5 has a vendor the match table does not
    // take, so it never attaches.
    programmer(0, "K&X,13,LINE2,x").address = {10, 77, 0, 9};
    programmer(1, "K&X,2,TRACE1,");
    programmer(2, "");  // never answers
    // Product 0x85 lies in 0x80..0x8F, so this programmer is found on interface 2.
    programmer(3, "K&X,13,LINE1,", 0x85).interface_number = 2;
    programmer(4, "K&X,13,WRONGIF,").interface_number = 1;
    programmer(5, "K&X,13,OTHERVENDOR,").vendor = 0x1234;
    programmer(6, "sda ,3x,SDA1,");
    transport.enumerate_usb_devices();

    // LINE1 from device 3 comes before LINE2 from device 0, even though it attached later.
    EXPECT_EQ(names(DeviceKind::kestrel), (std::vector<std::string>{"LINE1", "LINE2"})) << "sorted by key";
    EXPECT_EQ(names(DeviceKind::loopwatch), (std::vector<std::string>{"TRACE1"}));
    EXPECT_EQ(names(DeviceKind::opensda), (std::vector<std::string>{"SDA"})) << "a first word other than K&X names it";
    // The key keeps the identity's third field, while the name is the first word upper-cased,
    // without its trailing space.
    EXPECT_EQ(transport.kind_table(DeviceKind::opensda)[0].key, "SDA1");
    EXPECT_TRUE(names(DeviceKind::wayfinder).empty());
    // The address bytes {10, 77, 0, 9} are matched against dotted text.
    EXPECT_EQ(transport.find_usb_name_by_ip("10.77.0.9"), "LINE2");
    EXPECT_EQ(transport.find_usb_name_by_ip("10.77.0.8"), "");
    EXPECT_EQ(transport.find_usb_name_by_ip(""), "") << "devices without an address do not match an empty text";
    EXPECT_TRUE(transport.open_names().empty()) << "enumerating claims nothing";
}

TEST_F(UsbTransportTest, ADeviceThatNeverAnswersIsListedByItsHandle) {
    programmer(2, "");
    transport.enumerate_usb_devices();
    for (DeviceKind kind : {DeviceKind::kestrel, DeviceKind::loopwatch, DeviceKind::opensda, DeviceKind::wayfinder})
        EXPECT_TRUE(transport.kind_table(kind).empty());
    EXPECT_FALSE(transport.open_usb_device(false, "00000000"));
    // The handle the fake gives out is &device(2); its low 32 bits as eight hex digits name a
    // device that never gave an identity.
    const std::string hex = kestrel::support::hex_digits(
        static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&device(2))), 8);
    EXPECT_TRUE(transport.open_usb_device(false, hex)) << "it can still be opened by its handle's name";
    EXPECT_EQ(transport.current_name(), hex);
}

TEST_F(UsbTransportTest, OpeningClaimsTheWantedNamesAndKeepsThemOpen) {
    programmer(0, "K&X,13,LINE1,");
    programmer(1, "K&X,13,LINE2,");
    EXPECT_TRUE(transport.open_usb_device(false, "line1")) << "names match in any case";
    EXPECT_EQ(transport.current_name(), "LINE1");
    // With keep set to true, LINE1 stays open beside LINE2.
    EXPECT_TRUE(transport.open_usb_device(true, "LINE2"));
    EXPECT_EQ(transport.open_names(), (std::vector<std::string>{"LINE1", "LINE2"}));
    EXPECT_TRUE(transport.select_device("LINE1"));
    EXPECT_EQ(transport.current_name(), "LINE1");
    // With keep, the failure on GHOST does not undo LINE2.
    EXPECT_FALSE(transport.open_usb_devices(true, {"LINE2", "GHOST"})) << "one name not claimed";
    EXPECT_TRUE(transport.select_device("LINE2")) << "the others of the call stay open";
    EXPECT_FALSE(transport.select_device("GHOST"));
    EXPECT_EQ(transport.open_names(), (std::vector<std::string>{"LINE1", "LINE2"}));
    transport.enumerate_usb_devices();
    EXPECT_EQ(transport.current_name(), "LINE2") << "an enumeration keeps the current device";
    // Opening without keep lets go of every other device, even when the wanted name is missing.
    EXPECT_FALSE(transport.open_usb_device(false, "LINE9"));
    EXPECT_FALSE(transport.select_device("LINE1")) << "without keep the others are let go";
}

// Per case: the expected sizes of the OUT transfers, the first two bytes and the length field, for
// one payload sent to one product and firmware.
struct FrameCase {
    const char* what;
    std::uint16_t product;
    std::uint16_t firmware;
    std::size_t payload;
    std::vector<DWORD> transfer_sizes;
    std::uint8_t marker0, marker1;
    std::size_t length_field;
};

TEST_F(UsbTransportTest, WritesFrameEachPayloadForItsDevice) {
    // On firmware 0x0100, product 9 sends a long frame as five 256-byte transfers, which the fake
    // joins before answering; at 2320 it sends one 1280-byte transfer. Product 137 is 0x89, so it
    // sits on interface 2. Firmware 2323 and 2361 send meridian frames sized 32 plus the payload,
    // with 64 padded to 65.
    const FrameCase cases[] = {
        {"short payload", 1, 0x0100, 252, {256}, 0xAA, 0x55, 252},
        {"long payload", 1, 0x0100, 253, {1280}, 0xBB, 0x66, 253},
        {"long payload in pieces", 9, 0x0100, 253, {256, 256, 256, 256, 256}, 0xBB, 0x66, 253},
        {"long payload, product 137", 137, 0x0100, 600, {1280}, 0xBB, 0x66, 600},
        {"payload cut", 1, 0x0100, 1300, {1280}, 0xBB, 0x66, 1276},
        {"alternate short marker", 9, 2320, 10, {256}, 0xAB, 0x56, 10},
        {"alternate long marker, one transfer", 9, 2320, 253, {1280}, 0xBC, 0x67, 253},
        {"meridian, padded", 1, 2323, 32, {65}, 0xA1, 0x00, 32},
        {"meridian", 1, 2361, 31, {63}, 0xA1, 0x00, 31},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a freshly attached device with its own product and firmware, which is
        // then reopened by name.
        fake::reset();
        // Products 0x80..0x8F present their programmer on interface 2.
        programmer(0, "K&X,13,LINE1,", c.product, c.firmware).interface_number = c.product >= 0x80 ? 2 : 0;
        open("LINE1", 0);
        const std::vector<std::uint8_t> payload(c.payload, 0x5C);
        ASSERT_TRUE(transport.usb_write(payload));
        std::vector<DWORD> sizes;
        std::vector<std::uint8_t> sent;
        // The bytes of every transfer are joined, so a frame sent in pieces is checked as one.
        for (const fake::Transfer& t : device(0).transfers) {
            sizes.push_back(t.size);
            sent.insert(sent.end(), t.bytes.begin(), t.bytes.end());
        }
        EXPECT_EQ(sizes, c.transfer_sizes);
        ASSERT_GE(sent.size(), 32u);
        EXPECT_EQ(sent[0], c.marker0);
        EXPECT_EQ(sent[1], c.marker1);
        // A meridian frame keeps the length's low 16 bits in bytes 14-15, a standard one in bytes
        // 2-3.
        const std::size_t length = c.marker0 == 0xA1 ? (std::size_t{sent[14]} << 8 | sent[15])
                                                     : (std::size_t{sent[2]} << 8 | sent[3]);
        EXPECT_EQ(length, c.length_field);
    }
}

TEST_F(UsbTransportTest, MeridianFramesCountUpAcrossTheProcess) {
    // Firmware 2330 lies in the meridian range, so each write sends a sequence number.
    programmer(0, "K&X,13,LINE1,", 1, 2330);
    open("LINE1", 0);
    const std::uint8_t payload[] = {24, 1, 2};
    ASSERT_TRUE(transport.usb_write(payload));
    ASSERT_TRUE(transport.usb_write(payload));
    const auto& t = device(0).transfers;
    ASSERT_EQ(t.size(), 2u);
    const auto sequence = [](const std::vector<std::uint8_t>& f) {
        // The sequence is big-endian at bytes 8-11, and the second frame must carry the next
        // number.
        return std::uint32_t{f[8]} << 24 | std::uint32_t{f[9]} << 16 | std::uint32_t{f[10]} << 8 | f[11];
    };
    EXPECT_EQ(sequence(t[1].bytes), sequence(t[0].bytes) + 1);
}

// accepted and length are what usb_read should return; read_sizes are the sizes of the IN
// transfers it makes.
struct ReadCase {
    const char* what;
    std::uint16_t product;
    std::uint16_t firmware;
    std::vector<std::uint8_t> reply;
    bool accepted;
    std::size_t length;
    std::vector<DWORD> read_sizes;
};

// Only the length bytes are overwritten, so a frame can claim more than it carries.
std::vector<std::uint8_t> with_length(std::vector<std::uint8_t> frame, std::size_t length) {
    frame[2] = static_cast<std::uint8_t>(length >> 8);
    frame[3] = static_cast<std::uint8_t>(length);
    return frame;
}

// Builds a 32-byte header plus payload_bytes of filler, with the first byte and length chosen by
// the case.
std::vector<std::uint8_t> meridian_reply(std::uint8_t first, std::size_t length, std::size_t payload_bytes) {
    std::vector<std::uint8_t> frame(32 + payload_bytes, 0x33);
    frame[0] = first;
    frame[12] = frame[13] = 0;
    frame[14] = static_cast<std::uint8_t>(length >> 8);
    frame[15] = static_cast<std::uint8_t>(length);
    return frame;
}

TEST_F(UsbTransportTest, ReadsTakeWholeRepliesAndRefuseTheRest) {
    const std::vector<std::uint8_t> short_reply = fake::standard_reply({1, 2, 3, 4, 5});
    const std::vector<std::uint8_t> long_reply = fake::standard_reply(std::vector<std::uint8_t>(1000, 7));
    std::vector<std::uint8_t> bad_marker = short_reply;
    bad_marker[0] = 0x77;
    // A standard read first asks for 256 bytes; a long marker then costs one more 1024-byte read,
    // or four 256-byte reads on product 9, and meridian firmware reads once with 16384. A length
    // one past the room (300 in 256, 1277 in 1280, 41 in 40) is refused, and so is a reply of
    // which the fake holds fewer bytes than were asked for.
    const ReadCase cases[] = {
        {"short reply", 1, 0x0100, short_reply, true, 5, {256}},
        {"long reply in one more transfer", 1, 0x0100, long_reply, true, 1000, {256, 1024}},
        {"long reply in four more", 9, 0x0100, long_reply, true, 1000, {256, 256, 256, 256, 256}},
        {"unknown marker", 1, 0x0100, bad_marker, false, 0, {256}},
        {"length beyond the frame", 1, 0x0100, with_length(short_reply, 300), false, 0, {256}},
        {"long length beyond the frame", 1, 0x0100, with_length(long_reply, 1277), false, 0, {256, 1024}},
        {"reply cut short", 1, 0x0100, std::vector<std::uint8_t>(short_reply.begin(), short_reply.begin() + 100),
         false, 0, {256}},
        {"long reply cut short", 1, 0x0100, std::vector<std::uint8_t>(long_reply.begin(), long_reply.begin() + 1000),
         false, 0, {256, 1024}},
        {"meridian", 1, 2323, meridian_reply(0xB1, 40, 40), true, 40, {16384}},
        {"meridian, wrong first byte", 1, 2323, meridian_reply(0xB2, 40, 40), false, 0, {16384}},
        {"meridian, length beyond", 1, 2323, meridian_reply(0xB1, 41, 40), false, 0, {16384}},
        {"meridian, too short", 1, 2323, std::vector<std::uint8_t>(31, 0xB1), false, 0, {16384}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        fake::reset();
        programmer(0, "K&X,13,LINE1,", c.product, c.firmware);
        open("LINE1", 0);
        // Replaces anything still queued, so only the case's reply is read.
        device(0).in.assign(c.reply.begin(), c.reply.end());
        std::vector<std::uint8_t> into(8192);
        // Starting at 99 shows that a refused read sets length to 0.
        std::size_t length = 99;
        EXPECT_EQ(transport.usb_read(into, length, 100), c.accepted);
        EXPECT_EQ(length, c.length);
        std::vector<DWORD> sizes;
        for (const fake::Transfer& t : device(0).transfers) sizes.push_back(t.size);
        EXPECT_EQ(sizes, c.read_sizes);
    }
}

TEST_F(UsbTransportTest, AReplyLargerThanTheCallersBufferIsCutToIt) {
    programmer(0, "K&X,13,LINE1,");
    open("LINE1", 0);
    const auto reply = fake::standard_reply(std::vector<std::uint8_t>(1000, 7));
    device(0).in.assign(reply.begin(), reply.end());
    // A 1000-byte payload read into an 8-byte buffer still succeeds, with length set to the
    // buffer's size.
    std::vector<std::uint8_t> into(8, 0);
    std::size_t length = 0;
    EXPECT_TRUE(transport.usb_read(into, length, 100));
    EXPECT_EQ(length, 8u);
}

TEST_F(UsbTransportTest, TransfersRideOutHiccupsButNotTimeOuts) {
    programmer(0, "K&X,13,LINE1,");
    open("LINE1", 0);
    const std::uint8_t payload[] = {24, 1};
    // Three TRANSFER_FAILED failures are retried, the fourth transfer carries the frame, and
    // last_status ends at 0.
    device(0).failures_to_come = 3;
    EXPECT_TRUE(transport.usb_write(payload));
    EXPECT_EQ(device(0).transfers.size(), 4u) << "three failures, then the frame";
    EXPECT_EQ(transport.last_status(), 0u);

    device(0).transfers.clear();
    device(0).failures_to_come = 1;
    // A TIMEOUT_EXPIRED failure is not retried.
    device(0).failure_status = WDU_STATUS_TIMEOUT_EXPIRED;
    EXPECT_FALSE(transport.usb_write(payload));
    EXPECT_EQ(device(0).transfers.size(), 1u) << "a time-out is final";
    EXPECT_EQ(transport.last_status(), WDU_STATUS_TIMEOUT_EXPIRED);
}

// This test builds its own transport because it needs a 30 ms write time-out; the close and reset
// at its end do what the fixture's destructor would.
TEST(UsbTransportRetry, AFailureThatLastsGivesUpAfterTheTimeOut) {
    fake::reset();
    UsbDriver driver;
    driver.use_functions(fake::functions());
    Settings settings = quick_settings();
    settings.write_time_out_ms = 30;
    UsbTransport transport(driver, settings);
    programmer(0, "K&X,13,LINE1,");
    ASSERT_TRUE(transport.open_usb_device(false, "LINE1"));
    // 1 << 30 failures never run out within the test, so only the time-out ends the retries.
    device(0).failures_to_come = 1 << 30;
    const std::uint8_t payload[] = {24, 1};
    EXPECT_FALSE(transport.usb_write(payload));
    EXPECT_GT(device(0).transfers.size(), 1u);
    EXPECT_EQ(transport.last_status(), WDU_STATUS_TRANSFER_FAILED);
    transport.close_usb();
    fake::reset();
}

TEST_F(UsbTransportTest, ADetachedDeviceFailsAtOnceUntilItIsClaimedAgain) {
    programmer(0, "K&X,13,LINE1,");
    open("LINE1", 0);
    // detach() returns after the callback has run, so the transport has been told before the write
    // below.
    fake::detach(0);
    const std::uint8_t payload[] = {24, 1};
    EXPECT_FALSE(transport.usb_write(payload));
    std::size_t length = 0;
    std::uint8_t into[16];
    EXPECT_FALSE(transport.usb_read(into, length, 1000));
    EXPECT_TRUE(device(0).transfers.empty()) << "nothing is sent to a device that is gone";
    EXPECT_FALSE(transport.select_device("LINE1"));

    EXPECT_FALSE(transport.open_usb_device(true, "LINE1")) << "still gone";
    // The device comes back without any attach callback; the fake's announcer skips absent
    // devices, so the reopen can find it only after this.
    fake::set_present(0, true);
    EXPECT_TRUE(transport.open_usb_device(true, "LINE1")) << "back again";
    EXPECT_TRUE(transport.usb_write(payload));
}

TEST_F(UsbTransportTest, OlderProgrammerFirmwareIsDrainedBeforeItIsAsked) {
    // Two stale 256-byte replies are queued before a programmer on firmware 0x0200 is opened.
    programmer(0, "K&X,13,LINE1,", 1, 0x0200);
    const auto stale = fake::standard_reply({'o', 'l', 'd'});
    for (int i = 0; i < 2; ++i) device(0).in.insert(device(0).in.end(), stale.begin(), stale.end());
    ASSERT_TRUE(transport.open_usb_device(false, "LINE1")) << "the identity came after the stale answers";
    const auto& t = device(0).transfers;
    // Each stale reply is taken by one 256-byte read; the third read finds the pipe empty and gets
    // WDU_STATUS_TIMEOUT_EXPIRED, and only then does the identity request go out.
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t[0].pipe, k_pipe_in);
    EXPECT_EQ(t[1].pipe, k_pipe_in);
    EXPECT_EQ(t[2].pipe, k_pipe_in) << "the third read found nothing and ended the drain";
    EXPECT_EQ(t[3].pipe, k_pipe_out);
}

TEST(UsbTransportGuard, WithoutADriverNothingAttachesAndTheStartIsTraced) {
    kestrel::testing::TempDir dir;
    namespace trace = kestrel::support::trace;
    // Trace lines go to a file in the temp dir and are read back after trace::close.
    ASSERT_TRUE(trace::open_file(dir.file("usb.trc")));
    UsbDriver driver;
    // The driver is loaded from a library path in the temp dir instead of being given the fake's
    // functions, so every USB step below has no devices.
    driver.load({dir.file("libKXUSBMGR2.so")});
    UsbTransport transport(driver, quick_settings());
    EXPECT_FALSE(transport.open_usb_device(false, "LINE1"));
    transport.enumerate_usb_devices();
    EXPECT_TRUE(transport.kind_table(DeviceKind::kestrel).empty());
    EXPECT_FALSE(transport.usb_write(std::vector<std::uint8_t>{24, 1}));
    trace::close();
    std::vector<std::string> lines;
    // Stamps are removed so the checks compare only the text.
    for (const std::string& line : kestrel::testing::decode_trace_file(dir.file("usb.trc")))
        lines.push_back(kestrel::testing::without_stamp(line));
    const auto has = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    };
    EXPECT_TRUE(has("Notice - USB driver did not initialize. (1234BEEF)"));
    EXPECT_TRUE(has("       - Library=" + dir.file("libKXUSBMGR2.so")));
    EXPECT_TRUE(has("INTERNAL_WDUSB_NUMDEVICES = 0 : "));
    EXPECT_TRUE(has("TOTAL UNKNOWN = 0"));
}

// One driver start with the machine-wide lock; when the driver began and
// when it had announced its device, both inside the time the slot was held.
std::pair<std::int64_t, std::int64_t> one_locked_start() {
    // A 60 ms delay before the announcement makes two unlocked starts overlap, so only the lock
    // can keep them apart.
    fake::reset();
    fake::state().announce_delay_ms = 60;
    programmer(0, "K&X,13,LINE1,");
    UsbDriver driver;
    driver.use_functions(fake::functions());
    Settings settings = quick_settings();
    settings.cross_process_lock = true;
    UsbTransport transport(driver, settings);
    const bool opened = transport.open_usb_device(false, "LINE1");
    transport.close_usb();
    // A failed open returns {0, 0}, which fails the caller's ordering checks.
    if (!opened) return {};
    // The fake's state belongs to this process, so these are this process's own start and
    // announcement times.
    return {fake::state().init_at_us, fake::state().announced_at_us};
}

TEST(UsbTransportSlot, TwoProcessesTakeTurnsStartingTheDriver) {
    // Slot-table names built from this process id keep this run apart from other runs of the test.
    const std::string tag = std::to_string(::getpid());
    kestrel::support::use_shared_slot_table_names_for_testing("usb_slot_block_" + tag, "usb_slot_mutex_" + tag);
    // go releases the child, and result carries the child's interval back.
    int go[2];
    int result[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(result), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char byte = 0;
        // The child waits for the parent's byte so that both starts begin at about the same
        // moment; each way of failing exits with its own code.
        if (::read(go[0], &byte, 1) != 1) ::_exit(2);
        const auto interval = one_locked_start();
        // _exit ends the forked copy without running atexit handlers or static destructors.
        const bool written = ::write(result[1], &interval, sizeof interval) == sizeof interval;
        ::_exit(written ? 0 : 3);
    }
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    const auto mine = one_locked_start();
    std::pair<std::int64_t, std::int64_t> theirs{};
    // Blocks until the child has sent its pair.
    ASSERT_EQ(::read(result[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {go[0], go[1], result[0], result[1]}) ::close(fd);
    kestrel::support::use_shared_slot_table_names_for_testing("", "");
    ASSERT_GT(mine.second, mine.first);
    ASSERT_GT(theirs.second, theirs.first);
    // On the shared steady clock, one process must have announced its device before the other's
    // driver began.
    EXPECT_TRUE(mine.second < theirs.first || theirs.second < mine.first)
        << "the two driver starts overlapped: " << mine.first << ".." << mine.second << " and " << theirs.first
        << ".." << theirs.second;
}

}  // namespace
