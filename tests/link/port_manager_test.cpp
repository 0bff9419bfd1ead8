// SPDX-License-Identifier: MIT
#include "port_test_support.h"

namespace {

using namespace kestrel;
using namespace kestrel::link::ports;
using kestrel::testing::PortManagerFixture;

// Traced when the number is outside the port table; the cases put 0, -5 and 230 outside it.
constexpr const char* k_out_of_range =
    "LOAD_PORT_DRIVER : ACK - Portnum out of RANGE!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!";
// Traced when the number is inside the table but its record has no base address.
constexpr const char* k_no_base = "LOAD_PORT_DRIVER : ACK - BASE_ADDRESS is 0!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!";

// Read through KESTREL_REGISTRY. Both values hold the same address, the first with spaces around
// it, so after trimming they give one Ethernet entry.
constexpr const char* k_one_address = R"({"HKEY_CURRENT_USER": {
    "Software\\Kexxon Instruments\\Ethernet IP": {"virtualip1": " 10.0.0.5 ", "virtualip2": "10.0.0.5"}}})";

using PortManager = PortManagerFixture;

TEST_F(PortManager, LoadPortDriverRefusesNumbersWithoutAPort) {
    struct Case {
        int port;
        const char* trace_line;
    };
    // 20, 40 and 101 are inside the range but have no base in this fixture. Nothing here lists an
    // address, a USB device or a probe for them.
    const Case cases[] = {{0, k_out_of_range}, {230, k_out_of_range}, {-5, k_out_of_range},
                          {40, k_no_base},     {20, k_no_base},      {101, k_no_base}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        // Each case opens its own trace and traced_lines closes it, so each check sees only that
        // case's lines.
        start_trace();
        EXPECT_FALSE(ports_.LOAD_PORT_DRIVER(link_, c.port));
        const auto lines = traced_lines();
        EXPECT_TRUE(has_line(lines, c.trace_line));
        EXPECT_FALSE(link_.port_open());
    }
    // No refused number ever reaches the connection's serial open.
    EXPECT_TRUE(connection_.serial_opens.empty());
}

// Loading traces the whole table from port(1) to port(229), each base as four hex digits after $;
// $0100 is 256.
TEST_F(PortManager, LoadPortDriverTracesEveryBaseAddress) {
    start_trace();
    EXPECT_FALSE(ports_.LOAD_PORT_DRIVER(link_, 40));
    const auto lines = traced_lines();
    EXPECT_TRUE(has_line(lines, "LOAD_PORT_DRIVER(40)"));
    EXPECT_TRUE(has_line(lines, "port(1)=$0000"));
    EXPECT_TRUE(has_line(lines, "port(191)=$0100"));
    EXPECT_TRUE(has_line(lines, "port(229)=$0100"));
}

TEST_F(PortManager, OpeningTheOpenPortAgainSucceedsWithoutClosingIt) {
    // Port 193 is COM3, so the serial open gets 3. Bases for the open port count up from 256, so
    // index 2 reads 258.
    ASSERT_TRUE(ports_.LOAD_PORT_DRIVER(link_, 193));
    EXPECT_EQ(connection_.serial_opens, std::vector<int>{3});
    EXPECT_TRUE(link_.port_open());
    EXPECT_EQ(ports_.open_port_number(), 193);
    EXPECT_EQ(ports_.current_port_number(), 193);
    EXPECT_EQ(link_.medium(), Medium::serial);
    EXPECT_EQ(link_.kind(), link::LinkKind::kestrel);
    EXPECT_EQ(ports_.base_address(0), 256);
    EXPECT_EQ(ports_.base_address(2), 258);

    // A second load of the open port only traces a line and returns true; it neither closes nor
    // reopens.
    const int closes = connection_.closes;
    start_trace();
    EXPECT_TRUE(ports_.LOAD_PORT_DRIVER(link_, 193));
    EXPECT_TRUE(has_line(traced_lines(), "LOAD_PORT_DRIVER : Port is already open! Exit!"));
    EXPECT_EQ(connection_.closes, closes);
    EXPECT_EQ(connection_.serial_opens.size(), 1u);
}

TEST_F(PortManager, AFailedOpenLeavesNoCurrentPort) {
    // Any non-zero result makes the fake's open fail; port 195 asks for COM5.
    connection_.serial_result = 16;
    EXPECT_FALSE(ports_.LOAD_PORT_DRIVER(link_, 195));
    EXPECT_EQ(connection_.serial_opens, std::vector<int>{5});
    EXPECT_FALSE(link_.port_open());
    EXPECT_EQ(ports_.current_port_number(), 0);
    EXPECT_EQ(ports_.base_address(0), 0);
}

TEST_F(PortManager, UserSpecifiedAddressIsOfferedAsKestrelAndLoopwatchPort) {
    // Port 41 is the first Kestrel Ethernet entry and 121 the first Loopwatch one. Both carry the
    // trimmed address as secondary id, base 256 and range id ETHERNET1. With one address, 42 and
    // 122 stay absent.
    write_registry(k_one_address);
    ports_.ensure_port_table();
    ASSERT_EQ(ports_.kestrel_ethernet_list().size(), 1u) << "the second value repeats the first";
    ASSERT_EQ(ports_.loopwatch_ethernet_list().size(), 1u);
    struct Case {
        int port;
        std::uint8_t subkind;
    };
    for (const Case c : {Case{41, 0}, Case{121, 1}}) {
        SCOPED_TRACE(c.port);
        const PortRecord& record = ports_.port_record(c.port);
        EXPECT_EQ(record.base_address, 256);
        EXPECT_EQ(record.port_class, k_class_kestrel);
        EXPECT_EQ(record.subkind, c.subkind);
        EXPECT_EQ(record.range_id, "ETHERNET1");
        EXPECT_EQ(record.secondary_id, "10.0.0.5");
        EXPECT_EQ(record.unique_id, "");
    }
    EXPECT_FALSE(ports_.port_present(42));
    EXPECT_FALSE(ports_.port_present(122));

    // Opening 121 hands the trimmed address to open_ethernet and sets the Loopwatch subkind on the
    // link.
    ASSERT_TRUE(ports_.LOAD_PORT_DRIVER(link_, 121));
    EXPECT_EQ(connection_.ethernet_opens, std::vector<std::string>{"10.0.0.5"});
    EXPECT_EQ(link_.subkind(), link::k_subkind_loopwatch);
    EXPECT_EQ(link_.medium(), Medium::ethernet);
}

// Accepted texts have exactly four dot-separated decimal parts, each 0 to 255. Too few or too many
// parts, an empty part, letters, a sign or 256 are refused.
TEST_F(PortManager, RecognisesIpv4Texts) {
    struct Case {
        const char* text;
        bool ipv4;
    };
    const Case cases[] = {{"10.0.0.5", true},   {"255.255.255.255", true}, {"0.0.0.0", true},
                          {"10.0.0.256", false}, {"10.0.0", false},         {"1.2.3.4.5", false},
                          {"1..2.3", false},     {"a.b.c.d", false},        {"", false},
                          {"10.0.0.-1", false}};
    for (const Case& c : cases) EXPECT_EQ(is_ipv4_text(c.text), c.ipv4) << c.text;
}

// Matching ignores case and outer spaces. It tries the port name (com3), device name (ttys1),
// range id (usb1, ETHERNET1), unique id (kx-0001) and address. Subkind 1 looks among Loopwatch
// entries, so com3 with subkind 1 finds nothing.
TEST_F(PortManager, FindsPortsByTheirTexts) {
    write_registry(k_one_address);
    usb_.serials[link::UsbFamily::kestrel] = {"KX-0001"};
    struct Case {
        const char* identifier;
        std::uint8_t wanted_class;
        std::uint8_t subkind;
        bool add_if_ip;
        std::optional<int> port;
    };
    const Case cases[] = {
        {"com3", k_class_kestrel, 0, true, 193},
        {"  COM3 ", k_class_kestrel, 0, false, 193},
        {"ttys1", k_class_kestrel, 0, false, 191},
        {"usb1", k_class_kestrel, 0, false, 101},
        {"kx-0001", k_class_kestrel, 0, false, 101},
        {"ETHERNET1", k_class_kestrel, 1, false, 121},
        {"10.0.0.5", k_class_kestrel, 0, false, 41},
        {"COM5", k_class_never_present, 0, false, 195},
        {"com3", k_class_kestrel, 1, false, std::nullopt},
        {"10.0.0.256", k_class_kestrel, 0, true, std::nullopt},
        {"10.0.0", k_class_kestrel, 0, true, std::nullopt},
        {"10.0.0.8", k_class_kestrel, 0, false, std::nullopt},
        {"", k_class_kestrel, 0, true, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ports_.find_port(c.identifier, c.wanted_class, c.subkind, c.add_if_ip), c.port) << c.identifier;
    }
    EXPECT_EQ(ports_.kestrel_ethernet_list().size(), 1u) << "texts that are not IPv4 are never added";
}

// With add_if_ip true the new address takes the next Kestrel Ethernet slot, 42. It is also listed
// at Loopwatch slot 122, so the second lookup finds it without adding.
TEST_F(PortManager, FindPortAddsAnUnlistedAddressAndCanReachIt) {
    write_registry(k_one_address);
    EXPECT_EQ(ports_.find_port("10.0.0.7", k_class_kestrel, 0, true), 42);
    EXPECT_EQ(ports_.find_port("10.0.0.7", k_class_kestrel, 1, false), 122);
    EXPECT_EQ(ports_.port_record(42).secondary_id, "10.0.0.7");
    ASSERT_TRUE(ports_.LOAD_PORT_DRIVER(link_, 42));
    EXPECT_EQ(connection_.ethernet_opens.back(), "10.0.0.7");
}

// Two Kestrel USB devices and one address give 3 entries: USB ports 101 and 102, then Ethernet
// port 41. The Loopwatch USB port 161 is present but not counted.
TEST_F(PortManager, AutodetectedProgrammersListUsbFirstThenEthernet) {
    write_registry(k_one_address);
    usb_.serials[link::UsbFamily::kestrel] = {"KX-A", "KX-B"};
    usb_.serials[link::UsbFamily::loopwatch] = {"LW-A"};
    ASSERT_EQ(ports_.autodetected_count(), 3);
    EXPECT_TRUE(ports_.port_present(101));
    EXPECT_TRUE(ports_.port_present(102));
    EXPECT_FALSE(ports_.port_present(103));
    EXPECT_TRUE(ports_.port_present(161));

    struct Case {
        int index;
        int port;
        const char* secondary;
        const char* unique;
        const char* range;
    };
    // Info type 1 is the secondary id, 2 the unique id and 3 the range id. Indexes 0 and 4 lie
    // outside 1 to 3, so they give port 0 and empty texts; info type 4 is empty too.
    const Case cases[] = {
        {1, 101, "", "KX-A", "USB1"},
        {2, 102, "", "KX-B", "USB2"},
        {3, 41, "10.0.0.5", "", "ETHERNET1"},
        {0, 0, "", "", ""},
        {4, 0, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(ports_.autodetected_port(c.index), c.port);
        EXPECT_EQ(ports_.autodetected_information(c.index, 1), c.secondary);
        EXPECT_EQ(ports_.autodetected_information(c.index, 2), c.unique);
        EXPECT_EQ(ports_.autodetected_information(c.index, 3), c.range);
    }
    EXPECT_EQ(ports_.autodetected_information(1, 4), "");
}

// After a five-character port number, each column is padded to 25 characters. traced_lines strips
// leading spaces, and the absent port 102 gets no line.
TEST_F(PortManager, TableIsTracedWithPaddedColumns) {
    usb_.serials[link::UsbFamily::kestrel] = {"KX-A"};
    start_trace();
    ports_.ensure_port_table();
    const auto lines = traced_lines();
    const std::string blank25(25, ' ');
    EXPECT_TRUE(has_line(lines, "Port#Unique ID                Port Range Identifier    Unique Secondary ID      "));
    EXPECT_TRUE(has_line(lines, "101  KX-A                     USB1                     " + blank25));
    EXPECT_TRUE(has_line(lines, "193  COM3                     ttyS3                    " + blank25));
    EXPECT_TRUE(has_line(lines, "wdusb_number_of_devices_usbwayfinder=0"));
    EXPECT_TRUE(has_line(lines, "kxusb2_number_of_devices_enumerated=0"));
    EXPECT_FALSE(has_line(lines, "102  " + std::string(25, ' ') + "USB2                     " + blank25));
}

// The table is built once. USB devices added after the first build stay unlisted until table_built
// is cleared.
TEST_F(PortManager, TableIsBuiltOnceUntilTheFlagIsCleared) {
    ports_.ensure_port_table();
    EXPECT_TRUE(ports_.table_built());
    usb_.serials[link::UsbFamily::kestrel] = {"KX-A"};
    ports_.ensure_port_table();
    EXPECT_FALSE(ports_.port_present(101));
    ports_.set_table_built(false);
    ports_.ensure_port_table();
    EXPECT_TRUE(ports_.port_present(101));
}

// The driver gives LPT1 base 0, so LPT1 takes virtuallpt1 (888) from the registry and counts as
// virtual. LPT2 keeps the driver's 0x278. An open parallel port sets no link kind, and base index
// 1 reads 889.
TEST_F(PortManager, ParallelPortWithoutBaseTakesTheRegistryValue) {
    write_registry(R"({"HKEY_CURRENT_USER": {
        "Software\\Kexxon Instruments\\Parallel Port": {"virtuallpt1": 888}}})");
    parallel_.bases = {0, 0x278};
    ports_.ensure_port_table();
    EXPECT_EQ(ports_.port_record(1).base_address, 888);
    EXPECT_TRUE(ports_.virtual_parallel_port(1));
    EXPECT_EQ(ports_.port_record(2).base_address, 0x278);
    EXPECT_FALSE(ports_.virtual_parallel_port(2));
    EXPECT_EQ(ports_.port_record(1).unique_id, "LPT1");

    ASSERT_TRUE(ports_.LOAD_PORT_DRIVER(link_, 1));
    EXPECT_EQ(link_.medium(), Medium::parallel);
    EXPECT_EQ(link_.kind(), link::LinkKind::none);
    EXPECT_EQ(ports_.base_address(0), 888);
    EXPECT_EQ(ports_.base_address(1), 889);
}

// The first method finds only zeros, so the second method's single base fills LPT1 and LPT2 stays
// absent.
TEST_F(PortManager, SecondDetectionMethodIsUsedWhenTheFirstFindsNothing) {
    parallel_.bases = {0, 0, 0};
    parallel_.second = std::vector<std::uint16_t>{0x3BC};
    ports_.ensure_port_table();
    EXPECT_EQ(ports_.port_record(1).base_address, 0x3BC);
    EXPECT_FALSE(ports_.port_present(2));
}

// Port 182 opens the second OpenSDA device, so open_usb gets index 2 and family 3; its base is 256
// as for serial ports.
TEST_F(PortManager, UsbProgrammerOpensThroughTheConnection) {
    usb_.serials[link::UsbFamily::opensda] = {"SDA-1", "SDA-2"};
    ASSERT_TRUE(ports_.LOAD_PORT_DRIVER(link_, 182));
    EXPECT_EQ(connection_.usb_opens, (std::vector<std::pair<int, int>>{{2, 3}})) << "family 3: OpenSDA devices";
    EXPECT_EQ(link_.subkind(), link::k_subkind_opensda);
    EXPECT_EQ(link_.medium(), Medium::kestrel_usb);
    EXPECT_EQ(ports_.base_address(0), 256);
}

// Passed as the wait between reopen attempts, so retries take no time.
void no_sleep(std::uint32_t) {}

// After a good load, the failed link reopens with one more open of COM2 and is no longer failed.
// With opens failing, the second call makes five attempts and leaves the link failed.
TEST_F(PortManager, ReopenAfterResetOpensTheRememberedPortAgain) {
    ASSERT_TRUE(ports_.LOAD_PORT_DRIVER(link_, 192));
    link_.set_HS_ERROR(link::k_link_failed);
    EXPECT_TRUE(reopen_after_reset(link_, 100, no_sleep));
    EXPECT_EQ(connection_.serial_opens, (std::vector<int>{2, 2}));
    EXPECT_FALSE(link_.failed());

    connection_.serial_result = 16;
    EXPECT_FALSE(reopen_after_reset(link_, 100, no_sleep));
    EXPECT_EQ(connection_.serial_opens.size(), 2u + 5u);
    EXPECT_TRUE(link_.failed()) << "a device that did not come back is not reachable";
}

}  // namespace

namespace {

// Port 21+N opens WinDriver device N by its serial text WF<N>, and the descriptor's middle comma
// field becomes the port name. The test expects subtypes 1 to 4 for the first four descriptors, 0
// for the last, and mini only for the second.
TEST_F(PortManager, WayfinderProbeSubtypeComesFromItsDescriptor) {
    kestrel::testing::FakeWayfinderProbes probes;
    probes.descriptors = {"K&X,USB-WF (LR) qx,a", "K&X,usb-wf-12 QX mini,b", "K&X,Probe RQT,c",
                          "K&X,Probe ZLNOV RQT,d", "K&X,Probe,e"};
    ports_.use_wayfinder_probes(&probes);
    ports_.ensure_port_table();
    ASSERT_EQ(ports_.wayfinder_usb_count(), 5);
    EXPECT_EQ(ports_.port_record(22).range_id, "USB2");
    EXPECT_EQ(ports_.port_record(22).unique_id, "WF2");
    EXPECT_EQ(ports_.port_record(22).port_class, k_class_wayfinder_usb);
    struct Case {
        int port;
        std::uint8_t subtype;
        bool mini;
        const char* name;
    };
    const Case cases[] = {{21, 1, false, "USB-WF (LR) qx"}, {22, 2, true, "usb-wf-12 QX mini"},
                          {23, 3, false, "Probe RQT"},      {24, 4, false, "Probe ZLNOV RQT"},
                          {25, 0, false, "Probe"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        ASSERT_TRUE(ports_.LOAD_PORT_DRIVER(link_, c.port));
        EXPECT_EQ(probes.opened, "WF" + std::to_string(c.port - 20));
        EXPECT_EQ(link_.kind(), link::LinkKind::wayfinder);
        EXPECT_EQ(link_.port_class(), link::PortClass::windriver);
        EXPECT_EQ(link_.medium(), Medium::wayfinder_usb);
        EXPECT_EQ(ports_.wayfinder_subtype(), c.subtype);
        EXPECT_EQ(ports_.wayfinder_mini(), c.mini);
        EXPECT_EQ(ports_.current_port_name(), c.name);
    }
    // Info type 3 gives the descriptor's third field and type 99 the whole descriptor. A number
    // past the five devices gives an empty string.
    EXPECT_EQ(ports_.wayfinder_usb_info(2, 3), "b");
    EXPECT_EQ(ports_.wayfinder_usb_info(2, 99), "K&X,usb-wf-12 QX mini,b");
    EXPECT_EQ(ports_.wayfinder_usb_info(6, 1), "");

    // Closing resets port class, subtype and name. Device 6 does not exist, so opening it fails.
    ports_.close_port(link_);
    EXPECT_EQ(link_.port_class(), link::PortClass::none);
    EXPECT_EQ(ports_.wayfinder_subtype(), 0);
    EXPECT_FALSE(ports_.open_wayfinder_usb_device(link_, 6));
    EXPECT_EQ(ports_.current_port_name(), "");
}

// The queued 7 and 162 and the final 1 reach windriver_write unframed. The reply's first byte 0xEE
// is taken before the word, so read_word gives 0x1234 and nothing stays unread.
TEST_F(PortManager, WinDriverProbeRepliesAreServedFromOneTransfer) {
    kestrel::testing::FakeWayfinderProbes probes;
    probes.descriptors = {"K&X,Probe,e"};
    probes.reply = {0xEE, 0x12, 0x34};
    ports_.use_wayfinder_probes(&probes);
    ASSERT_TRUE(ports_.LOAD_PORT_DRIVER(link_, 21));
    link_.set_HS_ERROR(link::k_link_good);
    link_.queue_byte(7);
    link_.queue_byte(162);
    link_.send_final_byte(1);
    EXPECT_EQ(probes.written, (kestrel::testing::Bytes{7, 162, 1})) << "the carrier frames the payload itself";
    EXPECT_FALSE(link_.failed());
    EXPECT_EQ(link_.read_word(), 0x1234);
    EXPECT_EQ(link_.wayfinder_port().unread_count(), 0u);
}

}  // namespace
