// SPDX-License-Identifier: MIT
#include <filesystem>

#include "support/message_sink.h"
#include "port_test_support.h"

namespace {

using namespace kestrel;
using namespace kestrel::link::identification;
using kestrel::testing::Bytes;
using kestrel::testing::PortManagerFixture;
using kestrel::testing::text_bytes;

// The fixture routes every message the link's carrier emits into messages_, so tests can compare
// the exact announcement or failure text.
class Identification : public PortManagerFixture {
protected:
    void SetUp() override {
        PortManagerFixture::SetUp();
        // The observer copies each text into a std::string, since the string_view it receives need
        // not outlive the call.
        sink_.set_observer([this](std::string_view text) { messages_.emplace_back(text); });
        link_.carrier().set_message_sink(&sink_);
    }

    // An identification as the connect path runs it, with `update` in the
    // place of the firmware layer: every update reported due is run.
    void identify_and_search(const std::function<bool(link::Link&, const UpdateRequest&)>& update) {
        // A failed identify skips the folder search and the bootloader check alike.
        if (!identification_.identify(link_)) return;
        // Folders are tried in the order firmware_folders gives. Once finish_update has marked an
        // update done, the remaining folders are skipped.
        for (const std::string& folder : identification_.firmware_folders()) {
            if (identification_.update_done()) break;
            // check_folder yields a request only when an update is due from that folder. The
            // updater's result goes back through finish_update.
            if (const auto request = identification_.check_folder(link_, folder))
                identification_.finish_update(update(link_, *request));
        }
        // The bootloader check runs after the search whether or not an update happened.
        identification_.check_bootloader(link_);
    }

    // A Kestrel programmer on the link: interface requests on channel 1 answer
    // from `texts`, link requests from `link_replies` (0xEE appended).
    void kestrel_link(std::map<std::uint8_t, std::string> texts, std::function<Bytes(const Bytes&)> link_replies = {}) {
        // Kind and subkind are set on the link first; the scripted responder then answers each
        // exchange by its channel.
        link_.set_kind(link::LinkKind::kestrel);
        link_.set_subkind(link::k_subkind_kestrel);
        connection_.responder = [texts = std::move(texts), link_replies](const Bytes& request,
                                                                        std::uint8_t channel) -> std::optional<Bytes> {
            // Channel 1 requests are looked up by their first byte. An unknown code gets no reply
            // at all.
            if (channel == 1) {
                const auto found = texts.find(request.at(0));
                if (found == texts.end()) return std::nullopt;
                return text_bytes(found->second);
            }
            // Without link_replies, every request on other channels goes unanswered, as in tests
            // that only read interface texts.
            if (!link_replies) return std::nullopt;
            Bytes reply = link_replies(request);
            // The appended 0xEE is the trailing acknowledgement a link reply must end with, so
            // link_replies supplies only the payload.
            reply.push_back(0xEE);
            return reply;
        };
    }

    // The scripted port answers each payload through responder. The port is attached before the
    // link is switched to the wayfinder kind on an FTDI port class.
    void wayfinder_link(std::function<Bytes(const Bytes&)> responder) {
        port_.responder = std::move(responder);
        link_.attach_wayfinder_port(&port_);
        link_.set_kind(link::LinkKind::wayfinder);
        link_.set_port_class(link::PortClass::ftdi);
    }

    support::MessageSink sink_;  // the link's, as the library hands its own down
    // Every text handed to the sink's observer, in order of arrival.
    std::vector<std::string> messages_;
    kestrel::testing::ScriptedWayfinderPort port_;
};

// Packs each 16-bit value high byte first. For example, {0x1234} gives 0x12 then 0x34, matching
// the big-endian words the link reads.
Bytes words(std::initializer_list<std::uint16_t> values) {
    Bytes out;
    for (std::uint16_t value : values) {
        out.push_back(static_cast<std::uint8_t>(value >> 8));
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

// The probe version takes two requests. The one ending in 4 is answered with the major and minor
// words; the next, ending in 2, is answered with the checksum word. A checksum of 0xFFFF makes
// both parts read as 255.
TEST_F(Identification, DecodesProbeFirmwareVersionWords) {
    struct Case {
        std::uint16_t major_word;
        std::uint16_t minor_word;
        std::uint16_t checksum_word;
        int major;
        int minor;
    };
    // Major word 0x3133 with minor word 0x3237 gives 1 and 27. Major word 0x3530 with minor word
    // 0x3039 gives 5 and 9.
    const Case cases[] = {
        {0x3133, 0x3237, 0x1234, 1, 27},
        {0x3133, 0xB237, 0x1234, 1, 27},  // bit 7 of the first minor digit is not part of it
        {0x3530, 0x3039, 0x0000, 5, 9},
        {0x3133, 0x3237, 0xFFFF, 255, 255},  // a block without checksum
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.major_word);
        std::vector<Bytes> seen;
        wayfinder_link([&](const Bytes& payload) {
            seen.push_back(payload);
            // A four-byte request ending in 4 gets the two version words; any other request gets
            // the checksum word. Each reply starts with 0xEE.
            if (payload.size() == 4 && payload[3] == 4) {
                Bytes reply{0xEE};
                for (std::uint8_t byte : words({c.major_word, c.minor_word})) reply.push_back(byte);
                return reply;
            }
            Bytes reply{0xEE};
            for (std::uint8_t byte : words({c.checksum_word})) reply.push_back(byte);
            return reply;
        });
        // Each case starts from a good link status.
        link_.set_HS_ERROR(link::k_link_good);
        identification_.Check_firmware_version(link_, 0x4058);
        EXPECT_EQ(identification_.interface_major(), c.major);
        EXPECT_EQ(identification_.interface_minor(), c.minor);
        // Exactly two requests go out per case: the version words, then the checksum word.
        ASSERT_EQ(seen.size(), 2u);
        // The first request carries the address 0x4058, high byte first, between two bytes of
        // value 4.
        EXPECT_EQ(seen[0], (Bytes{4, 0x40, 0x58, 4}));
        EXPECT_EQ(seen[1], (Bytes{4, 0x7F, 0xFE, 2})) << "the checksum word of the block at 0x4000";
    }
}

// The version text is split at the dot into major and minor. version_number is major * 100 +
// minor, so "8.20" gives 820.
TEST_F(Identification, DecodesProgrammerFirmwareVersionText) {
    struct Case {
        std::optional<std::string> text;  // nullopt: the request fails
        int major;
        int minor;
    };
    // A failed request gives 19 and 99 (1999), and so does "127", which has no dot. A non-digit
    // major ("x.5") or a missing minor ("9.") gives 0 and 0.
    const Case cases[] = {
        {"8.20", 8, 20}, {"1.27", 1, 27}, {std::nullopt, 19, 99}, {"127", 19, 99}, {"x.5", 0, 0}, {"9.", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        std::map<std::uint8_t, std::string> texts;
        if (c.text) texts[0x1D] = *c.text;
        kestrel_link(texts);
        link_.set_HS_ERROR(link::k_link_good);
        identification_.check_kestrel_version(link_);
        EXPECT_EQ(identification_.interface_major(), c.major);
        EXPECT_EQ(identification_.interface_minor(), c.minor);
        EXPECT_EQ(identification_.version_number(), c.major * 100 + c.minor);
    }
}

// With the link already failed, the version check sends nothing and leaves both parts at 0.
TEST_F(Identification, FailedLinkReadsNoProgrammerVersion) {
    kestrel_link({{0x1D, "8.20"}});
    link_.set_HS_ERROR(link::k_link_failed);
    identification_.check_kestrel_version(link_);
    EXPECT_EQ(identification_.interface_major(), 0);
    EXPECT_EQ(identification_.interface_minor(), 0);
    // No request is recorded, so the scripted "8.20" is never read.
    EXPECT_TRUE(connection_.requests.empty());
}

// The framework version is the two reply words joined high then low. 0x0383 gives 899 and 0x270F
// gives 9999, while 0x2710 (10000) and 0x00010000 both give 0.
TEST_F(Identification, DecodesMeridianFrameworkVersionWords) {
    struct Case {
        std::uint16_t high;
        std::uint16_t low;
        std::uint32_t version;
    };
    const Case cases[] = {{0x0000, 0x0383, 899}, {0x0001, 0x0000, 0}, {0x0000, 0x270F, 9999}, {0x0000, 0x2710, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        kestrel_link({}, [&](const Bytes&) { return words({c.high, c.low}); });
        link_.set_HS_ERROR(link::k_link_good);
        EXPECT_EQ(identification_.meridian_framework_version(link_, 4), c.version);
        ASSERT_FALSE(connection_.requests.empty());
        // The request is 7, 162 and the section code, which is 2 for section 4, sent on the
        // framework channel.
        EXPECT_EQ(connection_.requests.back().first, (Bytes{7, 162, 2}));
        EXPECT_EQ(connection_.requests.back().second, link::k_framework_channel);
    }
}

// Sections map to request codes through two tables that differ. Section 2 asks for code 2 as a
// version but code 1 as information, and information of section 9 asks for code 2.
TEST_F(Identification, MapsSectionsToRequestCodes) {
    kestrel_link({}, [](const Bytes&) { return words({0, 1}); });
    // For example, section 3 asks for code 5 and section 4 for code 2, so codes are not simply the
    // section number.
    const std::pair<int, std::uint8_t> version_codes[] = {{0, 0}, {1, 1}, {2, 2}, {3, 5}, {4, 2}, {5, 3}, {6, 4}, {7, 2}};
    for (const auto& [section, code] : version_codes) {
        link_.set_HS_ERROR(link::k_link_good);
        identification_.meridian_framework_version(link_, section);
        EXPECT_EQ(connection_.requests.back().first.at(2), code) << "version of section " << section;
    }
    const std::pair<int, std::uint8_t> information_codes[] = {{0, 0}, {1, 1}, {2, 1}, {3, 5},
                                                             {4, 2}, {5, 3}, {6, 4}, {9, 2}};
    for (const auto& [section, code] : information_codes) {
        link_.set_HS_ERROR(link::k_link_good);
        identification_.meridian_framework_section_information(link_, section);
        // Only the first request of each information call is checked. The list is then cleared so
        // the next call's first request is at the front.
        EXPECT_EQ(connection_.requests.front().first.at(2), code) << "information of section " << section;
        connection_.requests.clear();
    }
}

// With force_update set, the version is 0 without any exchange, so the 899 in the reply script is
// never requested.
TEST_F(Identification, ForcedUpdateCountsTheFrameworkVersionAsZeroWithoutAsking) {
    kestrel_link({}, [](const Bytes&) { return words({0, 899}); });
    identification_.set_force_update(true);
    EXPECT_EQ(identification_.meridian_framework_version(link_, 4), 0u);
    EXPECT_TRUE(connection_.requests.empty());
}

// The reply holds a 32-bit version, 0x00000384 = 900, followed by text. The leading number of the
// text becomes number, and the trimmed remainder becomes text.
TEST_F(Identification, ReadsSectionInformation) {
    Bytes reply{0x00, 0x00, 0x03, 0x84};
    for (std::uint8_t byte : text_bytes("  12 Bootloader QX  ")) reply.push_back(byte);
    kestrel_link({}, [&](const Bytes&) { return reply; });
    link_.set_HS_ERROR(link::k_link_good);
    const SectionInformation information = identification_.meridian_framework_section_information(link_, 2);
    EXPECT_EQ(information.version, 900u);
    EXPECT_EQ(information.number, 12);
    EXPECT_EQ(information.text, "Bootloader QX");
    EXPECT_FALSE(link_.failed());

    // When the text has no leading number, number is 255, text is empty, and the link is failed
    // even though the exchange itself succeeded.
    reply = {0x00, 0x00, 0x03, 0x84, 'x', 'y', 'z'};
    link_.set_HS_ERROR(link::k_link_good);
    const SectionInformation unreadable = identification_.meridian_framework_section_information(link_, 2);
    EXPECT_EQ(unreadable.number, 255);
    EXPECT_EQ(unreadable.text, "");
    EXPECT_TRUE(link_.failed()) << "a number that does not convert fails the link";
}

// Over Ethernet the second field of the reply to request 0x20 is the model code. Models 13, 14 and
// 16 mark Meridian framework hardware; 12, 17 and an unparsable reply do not.
TEST_F(Identification, ModelCodeDecidesMeridianFrameworkHardware) {
    link_.set_medium(link::ports::Medium::ethernet);
    struct Case {
        const char* information;
        bool meridian;
    };
    const Case cases[] = {
        {"K&X,14,Line 3,t4,1,2,t7,t8,", true}, {"K&X,13,a,b,1,2,c,d,", true}, {"K&X,16,a,b,1,2,c,d,", true},
        {"K&X,12,Line 3,t4,1,2,t7,t8,", false}, {"K&X,17,a,b,1,2,c,d,", false}, {"NOPE", false},
    };
    for (const Case& c : cases) {
        kestrel_link({{0x20, c.information}});
        EXPECT_EQ(identification_.hardware_type_supports_Meridian_framework(link_), c.meridian) << c.information;
    }
}

// With model code 5 in the reply, the USB revision decides on Kestrel USB. 0x0910 and 0x0939
// qualify, while 0x090F and 0x093A, just outside them, do not.
TEST_F(Identification, UsbRevisionCodeMarksMeridianFrameworkHardware) {
    kestrel_link({{0x20, "K&X,5,a,b,1,2,c,d,"}});
    link_.set_medium(link::ports::Medium::kestrel_usb);
    for (const auto& [revision, meridian] :
         {std::pair{0x0910, true}, std::pair{0x0939, true}, std::pair{0x090F, false}, std::pair{0x093A, false}}) {
        usb_.revision = static_cast<std::uint16_t>(revision);
        EXPECT_EQ(identification_.hardware_type_supports_Meridian_framework(link_), meridian) << revision;
    }
}

// Each model code maps to four file name slots. Models 2 and 3 keep the names passed in, and model
// 255 fills all four slots with the same marker name.
TEST_F(Identification, KestrelFileNamesFollowTheModelCode) {
    const FileSlots held = kestrel_file_names_for_model(1, {});
    struct Case {
        std::int32_t model;
        FileSlots names;
    };
    const Case cases[] = {
        {0, {"kestrelarcens.???", "kestrelarcens.???", "kestrelarcen2.???", "arckernelen2"}},
        {1, {"kestrelionens.???", "kestrelionens.???", "kestrelionen2.???", "ionkernelen2"}},
        {2, held},
        {3, held},
        {4, {"kestrelsap4ens.???", "kestrelsap4ens.???", "kestrelsap4en2.???", "sapkernelen2"}},
        {13, {"kestrelsap13ens.???", "kestrelsap13ens.???", "kestrelsap13en2.???", "sapkernelen2"}},
        {255, {"xxxbadxxx", "xxxbadxxx", "xxxbadxxx", "xxxbadxxx"}},
    };
    for (const Case& c : cases) EXPECT_EQ(kestrel_file_names_for_model(c.model, held), c.names) << c.model;
    EXPECT_EQ(identification_.kestrel_file_names(), held) << "the names held at load are those of model 1";
}

// Kestrel links take their name from the subkind, probe links from the high byte of the major
// version word. So 0x33 and 0x34 share one name.
TEST_F(Identification, InterfaceNamesFollowLinkAndVersion) {
    link_.set_kind(link::LinkKind::kestrel);
    const std::pair<std::uint8_t, const char*> kestrel_names[] = {{0, "KESTREL "}, {1, "LOOPWATCH "}, {2, "OpenSDA "}};
    for (const auto& [subkind, name] : kestrel_names) {
        link_.set_subkind(subkind);
        EXPECT_EQ(identification_.interface_name(link_), name);
    }
    const std::pair<std::uint16_t, const char*> probe_names[] = {
        {0x3230, "CABLE12 "}, {0x3330, "BDM WAYFINDER "}, {0x3430, "BDM WAYFINDER "},
        {0x3530, "USB-WF-ARM "}, {0x3930, "K&X Interface "}};
    for (const auto& [major_word, name] : probe_names) {
        wayfinder_link([major_word](const Bytes& payload) {
            // The version reply gives the major word's high byte with 0x30 padding. The checksum
            // reply 0x1234 is not 0xFFFF, so the decoded major stands.
            if (payload.size() == 4 && payload[3] == 4) return Bytes{0xEE, static_cast<std::uint8_t>(major_word >> 8), 0x30, 0x30, 0x30};
            return Bytes{0xEE, 0x12, 0x34};
        });
        link_.set_HS_ERROR(link::k_link_good);
        identification_.Check_firmware_version(link_, 0x4058);
        EXPECT_EQ(identification_.interface_name(link_), name);
    }
}

// A Kestrel link with no scripted responder gets no answer to identification. The link fails and
// the only message is k_could_not_contact.
TEST_F(Identification, SilentHardwareIsReportedAsNotContacted) {
    link_.set_kind(link::LinkKind::kestrel);
    identification_.identify(link_);
    EXPECT_TRUE(link_.failed());
    EXPECT_EQ(messages_, std::vector<std::string>{k_could_not_contact});
    EXPECT_TRUE(identification_.announce()) << "the announcement waits for hardware that answers";
}

// Four files sit in the firmware folder, but only kestrelsap5en2.821 carries model 5's slot C name
// with a newer all-digit version. 821 is above the current 820, so exactly one update is
// requested.
TEST_F(Identification, ProgrammerIdentifiesAndOffersANewerFileToTheUpdater) {
    kestrel::testing::TempDir firmware;
    identification_.set_firmware_folder_override(firmware.path());
    // The .819 file is older than 820, the ens.900 file has another slot name, and .abc has no
    // digit version.
    for (const char* name : {"kestrelsap5en2.821", "kestrelsap5en2.819", "kestrelsap5ens.900", "kestrelsap5en2.abc"}) {
        std::ofstream(firmware.file(name)) << "S0\n";
    }
    std::vector<UpdateRequest> requests;
    const auto update = [&](link::Link&, const UpdateRequest& request) {
        requests.push_back(request);
        return true;
    };
    link_.set_port_open(true);
    kestrel_link({{0x0B, "K&X Kestrel"}, {0x1D, "8.20"}, {0x20, "K&X,5,Line 3,t4,1,2,t7,t8,"}},
                 [](const Bytes&) { return Bytes{}; });

    identify_and_search(update);
    EXPECT_FALSE(link_.failed());
    EXPECT_FALSE(identification_.meridian_framework());
    // The single message is the announcement built from the interface name and the version text.
    // announce is false afterwards.
    EXPECT_EQ(messages_, std::vector<std::string>{"KESTREL detected - Flash Version 8.20"});
    EXPECT_FALSE(identification_.announce());
    EXPECT_EQ(identification_.kestrel_file_names()[2], "kestrelsap5en2.???");
    ASSERT_EQ(requests.size(), 1u);
    // The request names the chosen file with its version 821, next to the current 820 and its text
    // "8.20".
    EXPECT_EQ(requests[0].file.path, firmware.file("kestrelsap5en2.821"));
    EXPECT_EQ(requests[0].file.version, 821);
    EXPECT_EQ(requests[0].version_number, 820);
    EXPECT_EQ(requests[0].current_version_text, "8.20");
    EXPECT_EQ(requests[0].update_family, 2);
    EXPECT_TRUE(identification_.update_done()) << "a successful update ends the search of further folders";

    // A later reset only identifies: the announcement and the search were for the connect.
    messages_.clear();
    // RESET_CABLE identifies again without announcing or searching, and it leaves the shift speed
    // at 3.
    identification_.RESET_CABLE(link_);
    EXPECT_TRUE(messages_.empty());
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_EQ(link_.shift_speed(), 3);
}

// A file at exactly the current version 820 is not newer, so the updater never runs and
// update_done stays false.
TEST_F(Identification, NoUpdateWithoutANewerFile) {
    kestrel::testing::TempDir firmware;
    identification_.set_firmware_folder_override(firmware.path());
    std::ofstream(firmware.file("kestrelsap5en2.820")) << "S0\n";
    int updates = 0;
    // The updater always reports success, so any call to it counts.
    const auto update = [&](link::Link&, const UpdateRequest&) { return ++updates > 0; };
    kestrel_link({{0x0B, "K&X Kestrel"}, {0x1D, "8.20"}, {0x20, "K&X,5,Line 3,t4,1,2,t7,t8,"}});
    identify_and_search(update);
    EXPECT_EQ(updates, 0) << "only a strictly newer file updates";
    EXPECT_FALSE(identification_.update_done());

    // With announce and force_update set, a second pass updates from the same 820 file.
    // force_update is cleared afterwards.
    identification_.set_announce(true);
    identification_.set_force_update(true);
    identify_and_search(update);
    EXPECT_EQ(updates, 1) << "a forced update takes any file";
    EXPECT_FALSE(identification_.force_update());
}

// While the updater runs, update_busy is true and check_folder refuses a second update. Once the
// updater returns, busy is false and done is true.
TEST_F(Identification, UpdateRequestedWhileOneRunsDoesNothing) {
    kestrel::testing::TempDir firmware;
    identification_.set_firmware_folder_override(firmware.path());
    std::ofstream(firmware.file("kestrelsap5en2.821")) << "S0\n";
    int updates = 0;
    const auto update = [&](link::Link& link, const UpdateRequest&) {
        ++updates;
        EXPECT_TRUE(identification_.update_busy());
        // A reset or reconnect from inside the update (a host's progress
        // callback may do either) must not start a second one on top.
        EXPECT_FALSE(identification_.check_folder(link, firmware.path()).has_value());
        return true;
    };
    kestrel_link({{0x0B, "K&X Kestrel"}, {0x1D, "8.20"}, {0x20, "K&X,5,Line 3,t4,1,2,t7,t8,"}});
    identify_and_search(update);
    EXPECT_EQ(updates, 1);
    EXPECT_FALSE(identification_.update_busy());
    EXPECT_TRUE(identification_.update_done());
}

// On a Kestrel link slot C wins when it matches a file, otherwise slot B; other links use slot A.
// An empty or "0.00" slot C yields no file, even with slot B matching.
TEST_F(Identification, FindUpdateFilePrefersSlotCOnTheKestrelLink) {
    kestrel::testing::TempDir folder;
    for (const char* name : {"main.899", "main.900", "boot.350", "probe.077", "kestrelqxmeridappens.0901",
                             "kestrelqxmeridappens.0899", "main.1", "other.999"}) {
        std::ofstream(folder.file(name)) << "S0\n";
    }
    const auto in = [&](const char* name) { return folder.file(name); };
    struct Case {
        FileSlots slots;
        bool kestrel_link;
        std::string path;
        std::uint16_t version;
    };
    const Case cases[] = {
        {{"", in("main.???"), in("boot.???"), ""}, true, in("boot.350"), 350},
        {{"", in("main.???"), in("none.???"), ""}, true, in("main.900"), 900},
        {{in("probe.???"), in("main.???"), in("boot.???"), ""}, false, in("probe.077"), 77},
        {{"", in("main.???"), "", ""}, true, "", 0},
        {{"0.00", in("main.???"), "0.00", ""}, true, "", 0},
        {{in("kestrelqxmeridappens.????"), "", "", ""}, false, in("kestrelqxmeridappens.0901"), 901},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const UpdateFile file = find_update_file(c.slots, c.kestrel_link);
        EXPECT_EQ(file.path, c.path);
        EXPECT_EQ(file.version, c.version);
    }
}

// The template depends on link kind, port class, reference flag, wayfinder subtype, Kestrel
// subkind and model code. Each of these gives an empty name: wayfinder subtype 5, a reference
// probe, an FTDI port class, Kestrel model 12, model 13 with section 1, and a LOOPWATCH subkind.
TEST(MeridianSectionFiles, TemplatePerHardwareAndSection) {
    using link::LinkKind;
    using link::PortClass;
    const auto wayfinder = [](int subtype, bool reference = false) {
        return MeridianHardware{LinkKind::wayfinder, PortClass::windriver, reference, subtype};
    };
    const auto kestrel_model = [](std::int32_t model, std::uint8_t subkind = link::k_subkind_kestrel) {
        return MeridianHardware{LinkKind::kestrel, PortClass::none, false, 0, subkind, model};
    };
    struct Case {
        MeridianHardware hardware;
        int section;
        std::string name;
    };
    const Case cases[] = {
        {wayfinder(1), 1, "usbwflrufbootens.????"},
        {wayfinder(1), 4, "usbwflrufarmens.????"},
        {wayfinder(2), 4, "usbwfqxufarmens.????"},
        {wayfinder(3), 1, "usbwfrqtbootens.????"},
        {wayfinder(4), 4, "usbwfrqtembeddedens.????"},
        {wayfinder(4), 2, ""},
        {wayfinder(5), 1, ""},
        {wayfinder(1, true), 1, ""},
        {MeridianHardware{LinkKind::wayfinder, PortClass::ftdi, false, 1}, 1, ""},
        {kestrel_model(13), 2, "kestrelqxmeridbootpens.????"},
        {kestrel_model(15), 3, "kestrelqxmeridbootsens.????"},
        {kestrel_model(14), 2, "kestrelvbmeridbootpens.????"},
        {kestrel_model(16), 3, "kestrelvbmeridbootsens.????"},
        {kestrel_model(13), 5, "kestrelqxmeridappens.????"},
        {kestrel_model(14), 4, "kestrelvbmeridappens.????"},
        {kestrel_model(15), 6, "kestrelqxrqtappens.????"},
        {kestrel_model(16), 5, "kestrelvbrqtappens.????"},
        {kestrel_model(13), 1, ""},
        {kestrel_model(12), 5, ""},
        {kestrel_model(13, link::k_subkind_loopwatch), 5, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(meridian_section_template(c.hardware, c.section), c.name)
            << "link " << int(c.hardware.kind) << " subtype " << c.hardware.wayfinder_subtype << " model "
            << c.hardware.model_code << " section " << c.section;
    }
}

// Section files are searched only in the folder of slot A. Versions that are not four digits, such
// as .9a99 and .901, are skipped, and 0901 beats 0899 as 901.
TEST(MeridianSectionFiles, NewestDigitVersionInTheFolderOfSlotA) {
    kestrel::testing::TempDir folder;
    // The .0950 file belongs to another template and is not a candidate for model 13, section 5.
    for (const char* name : {"kestrelqxmeridappens.0899", "kestrelqxmeridappens.0901", "kestrelqxmeridappens.9a99",
                             "kestrelqxmeridappens.901", "kestrelqxrqtappens.0950"}) {
        std::ofstream(folder.file(name)) << "S0\n";
    }
    const MeridianHardware model_13{link::LinkKind::kestrel, link::PortClass::none, false, 0, link::k_subkind_kestrel,
                                    13};
    const std::string slot_a = folder.file("kestrelarcens.???");
    const UpdateFile application = find_meridian_section_file(slot_a, model_13, 5);
    EXPECT_EQ(application.version, 901);
    EXPECT_EQ(application.path, folder.file("kestrelqxmeridappens.0901"));
    EXPECT_FALSE(find_meridian_section_file(slot_a, model_13, 2).found()) << "no boot file in the folder";
}

}  // namespace
