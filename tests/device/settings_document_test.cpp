// SPDX-License-Identifier: MIT
#include "device/settings_document.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "support/microsecond_clock.h"

namespace {

using kestrel::device::SaveResult;
using kestrel::device::SettingsDocument;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Stands for "no document" in the expected strings, so failed parses and loads compare as text
// alongside real document texts.
constexpr const char* k_nothing = "<nothing>";

std::string repeated(std::string_view piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out.append(piece);
    return out;
}

// Each test gets its own new directory, and TearDown removes it whatever it holds. The tests that
// count directory entries rely on it starting empty.
class SettingsDocumentFiles : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        // Uses TMPDIR when it is set and not empty, and /tmp otherwise.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/settings_document_XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, so after it succeeds the pattern holds the real
        // directory name that is stored in folder.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    std::string path(std::string_view name) const { return (folder / name).string(); }
    // Truncates and writes in binary mode, so the bytes on disk, including invalid UTF-8 and exact
    // lengths, are exactly those given.
    static void write_file(const std::string& file, std::string_view bytes) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // Reads the whole file as raw bytes. A missing file gives an empty string.
    static std::string read_file(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }
    fs::path folder;
};

// ---------------------------------------------------------------------------
// The document rules, one case per rule: start from a new document, a parsed
// text or a file, apply writes, observe one result.

enum class Observe { get_text, get_integer, text, typed_text, load_file, load_typed_file };

// The variant's alternative decides the call: int32 goes to set_integer and string goes to
// set_text.
struct Write {
    std::string section;
    std::string name;
    std::variant<std::int32_t, std::string> value;
};

// A start of none means a new document for the in-memory observations, or no file at all for the
// load observations. Section, name and fallback are read only by get_text and get_integer; for
// get_integer the fallback text goes through std::stoi.
struct RuleCase {
    std::string rule;
    std::optional<std::string> start;  // text to parse or file content; none: new document / no file
    std::vector<Write> writes;
    Observe observe;
    std::string section = {}, name = {}, fallback = {};
    std::string expected;
};

TEST_F(SettingsDocumentFiles, DocumentRules) {
    const std::string typed_overview =
        R"({"kxsettings":{"overview":{"overviewformatversion":1,"uniqueid":"kxi-00000001-00000002-00000003",)"
        R"("objectname":"NAME","filetype":"kximagekey","lastsavedfilename":"","lastsaveddateandtime":0}}})";
    // Replaces the first occurrence of from. The from text must occur in the overview, since a
    // find that returns npos makes replace throw std::out_of_range.
    const auto typed_with = [&](std::string_view from, std::string_view to) {
        std::string text = typed_overview;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Builds 200 nested objects under "s", each holding "a", with 7 in the innermost. The 202
    // closing braces are those 200 plus the kxsettings object and the outer braces.
    const std::string deep_reply = R"({"kxsettings":{"s":)" + repeated(R"({"a":)", 200) + "7" + repeated("}", 202);
    // The section path "s" followed by 199 ".a" steps reaches the 200th object, whose "a" is the
    // 7.
    const std::string deep_path = "s" + repeated(".a", 199);

    // Case notes. The 16-byte file {"kxsettings":1} is refused while the 17-byte {"kxsettings":{}}
    // loads. With two leading spaces the closing quote of the envelope name sits at index 16 and
    // the file loads, but with three it sits at 17 and the file is refused. Invalid UTF-8 parsed
    // from device text becomes U+FFFD (EF BF BD), whereas a caller's invalid write or file is
    // refused outright and leaves no empty section behind.
    const std::vector<RuleCase> cases = {
        // Envelope.
        {"no kxsettings member", R"({"settings":{"a":{"b":1}}})", {}, Observe::text, {}, {}, {}, k_nothing},
        {"json_response at top level", R"({"json_response":{"command":"add_object","errorcode":0}})", {},
         Observe::text, {}, {}, {}, k_nothing},
        {"blank text", " \r\n\t ", {}, Observe::text, {}, {}, {}, k_nothing},
        {"truncated JSON", R"({"kxsettings":{"a":{)", {}, Observe::text, {}, {}, {}, k_nothing},
        {"trailing garbage", R"({"kxsettings":{}} x)", {}, Observe::text, {}, {}, {}, k_nothing},
        {"top level is an array", R"([{"kxsettings":{}}])", {}, Observe::text, {}, {}, {}, k_nothing},
        {"kxsettings that holds no sections", R"({"kxsettings":[1,2]})", {}, Observe::text, {}, {}, {}, k_nothing},
        {"envelope put first, other members kept", R"({"other":1,"KXSETTINGS":{"z":{"b":1,"a":2}}})", {},
         Observe::text, {}, {}, {}, R"({"kxsettings":{"z":{"b":1,"a":2}},"other":1})"},
        {"new document", std::nullopt, {}, Observe::text, {}, {}, {}, R"({"kxsettings":{}})"},

        // Names.
        {"names stored lower case", std::nullopt, {{"Sap_Timing", "Programming Time (mS)", 1234}}, Observe::text, {},
         {}, {}, R"j({"kxsettings":{"sap_timing":{"programming time (ms)":1234}}})j"},
        {"name found in capitals", std::nullopt, {{"sap_timing", "Programming Time (mS)", 1234}},
         Observe::get_integer, "SAP_TIMING", "PROGRAMMING TIME (MS)", "-1", "1234"},
        {"device's upper-case names found", R"({"kxsettings":{"INTERNAL":{"NUM_IMAGES":"3"}}})", {},
         Observe::get_integer, "internal", "num_images", "0", "3"},
        {"exact lower-case spelling wins", R"({"kxsettings":{"s":{"Name":"mixed","name":"lower"}}})", {},
         Observe::get_text, "S", "NAME", "", "lower"},

        // Order and replacement.
        {"members keep write order",
         std::nullopt,
         {{"sap_get_property_value", "resource_or_image_id", 0},
          {"sap_get_property_value", "category_name", std::string("cat")},
          {"sap_get_property_value", "property_name", std::string("prop")}},
         Observe::text, {}, {}, {},
         R"({"kxsettings":{"sap_get_property_value":{"resource_or_image_id":0,"category_name":"cat","property_name":"prop"}}})"},
        {"writing an existing name replaces it in place",
         std::nullopt,
         {{"s", "a", 1}, {"s", "b", 2}, {"s", "c", 3}, {"S", "B", std::string("two")}},
         Observe::text, {}, {}, {}, R"({"kxsettings":{"s":{"a":1,"b":"two","c":3}}})"},
        {"replacing keeps the sender's spelling", R"({"kxsettings":{"S":{"X":1,"Y":2}}})", {{"s", "x", 5}},
         Observe::text, {}, {}, {}, R"({"kxsettings":{"S":{"X":5,"Y":2}}})"},
        {"a parsed document keeps the sender's order", R"({"kxsettings":{"b":{"z":1,"y":2},"a":{}}})",
         {{"a", "new", 1}}, Observe::text, {}, {}, {}, R"({"kxsettings":{"b":{"z":1,"y":2},"a":{"new":1}}})"},

        // Dotted paths.
        {"dotted section", R"({"kxsettings":{"a":{"b":{"c":"deep"}}}})", {}, Observe::get_text, "a.b", "c", "", "deep"},
        {"dotted name", R"({"kxsettings":{"a":{"b":{"c":"deep"}}}})", {}, Observe::get_text, "a", "B.C", "", "deep"},
        {"delimiter already at the joint", R"({"kxsettings":{"a":{"b":{"c":"deep"}}}})", {}, Observe::get_text, "a.",
         ".b.c", "", "deep"},
        {"array element by number", R"({"kxsettings":{"l":{"items":[{"n":"x"},{"n":"y"}]}}})", {},
         Observe::get_text, "l", "items.1.n", "none", "y"},
        {"array element by bracket", R"({"kxsettings":{"l":{"items":[{"n":"x"},{"n":"y"}]}}})", {},
         Observe::get_text, "l", "items[1].n", "none", "y"},
        {"array element out of range", R"({"kxsettings":{"l":{"items":[{"n":"x"},{"n":"y"}]}}})", {},
         Observe::get_text, "l", "items.2.n", "none", "none"},
        {"writing into an array element", R"({"kxsettings":{"l":{"items":[{"n":"x"},{"n":"y"}]}}})",
         {{"l", "items[0].N", std::string("w")}}, Observe::text, {}, {}, {},
         R"({"kxsettings":{"l":{"items":[{"n":"w"},{"n":"y"}]}}})"},
        {"dotted write creates nested sections", std::nullopt, {{"Json_Cmd.Args", "File", std::string("abc")}},
         Observe::text, {}, {}, {}, R"({"kxsettings":{"json_cmd":{"args":{"file":"abc"}}}})"},
        {"a write through a plain value is refused", std::nullopt,
         {{"s", "v", std::string("1")}, {"s", "v.w", std::string("2")}}, Observe::text, {}, {}, {},
         R"({"kxsettings":{"s":{"v":"1"}}})"},
        {"a nested object read as text", R"({"kxsettings":{"a":{"b":{"c":"deep"}}}})", {}, Observe::get_text, "a", "b",
         "", R"({"c":"deep"})"},

        // Conversions and defaults.
        {"integer shown as text", std::nullopt, {{"s", "n", -42}}, Observe::get_text, "s", "n", "x", "-42"},
        {"text converted to integer", std::nullopt, {{"s", "n", std::string(" 17 ")}}, Observe::get_integer, "s", "n",
         "99", "17"},
        {"negative text converted", R"({"kxsettings":{"s":{"n":"-2147483648"}}})", {}, Observe::get_integer, "s", "n",
         "99", "-2147483648"},
        {"text that is not a number", std::nullopt, {{"s", "n", std::string("12abc")}}, Observe::get_integer, "s", "n",
         "99", "99"},
        {"text beyond 32 bits", R"({"kxsettings":{"s":{"n":"2147483648"}}})", {}, Observe::get_integer, "s", "n", "99",
         "99"},
        {"number beyond 32 bits", R"({"kxsettings":{"s":{"n":2147483648}}})", {}, Observe::get_integer, "s", "n", "99",
         "99"},
        {"fractional number", R"({"kxsettings":{"s":{"n":1.5}}})", {}, Observe::get_integer, "s", "n", "99", "99"},
        {"absent section gives the default text", R"({"kxsettings":{"s":{"n":1}}})", {}, Observe::get_text, "t", "n",
         "dflt", "dflt"},
        {"absent name gives the default integer", R"({"kxsettings":{"s":{"n":1}}})", {}, Observe::get_integer, "s", "m",
         "5", "5"},
        {"null gives the default", R"({"kxsettings":{"s":{"n":null}}})", {}, Observe::get_text, "s", "n", "dflt",
         "dflt"},

        // Files.
        {"missing file", std::nullopt, {}, Observe::load_file, {}, {}, {}, k_nothing},
        {"file of exactly 16 bytes", R"({"kxsettings":1})", {}, Observe::load_file, {}, {}, {}, k_nothing},
        {"file of 17 bytes", R"({"kxsettings":{}})", {}, Observe::load_file, {}, {}, {}, R"({"kxsettings":{}})"},
        {"envelope name ending at byte 16", R"(  {  "kxsettings":{}})", {}, Observe::load_file, {}, {}, {},
         R"({"kxsettings":{}})"},
        {"envelope name past byte 16", R"(   {  "kxsettings":{}})", {}, Observe::load_file, {}, {}, {}, k_nothing},
        {"file that is not JSON", R"({"kxsettings": oops, "x": 1})", {}, Observe::load_file, {}, {}, {}, k_nothing},
        {"valid typed file", typed_overview, {}, Observe::load_typed_file, {}, {}, {}, typed_overview},
        {"typed file with an empty object name", typed_with(R"("NAME")", R"("")"), {}, Observe::load_typed_file, {}, {},
         {}, k_nothing},
        {"typed file with format version 0", typed_with(R"(:1,)", R"(:0,)"), {}, Observe::load_typed_file, {}, {}, {},
         k_nothing},
        {"typed file without a unique id", typed_with(R"("uniqueid":"kxi-00000001-00000002-00000003",)", ""), {},
         Observe::load_typed_file, {}, {}, {}, k_nothing},
        {"empty object name still loads as a plain file", typed_with(R"("NAME")", R"("")"), {}, Observe::load_file, {},
         {}, {}, typed_with(R"("NAME")", R"("")")},
        {"typed document with an empty object name has no text", typed_with(R"("NAME")", R"("")"), {},
         Observe::typed_text, {}, {}, {}, k_nothing},

        // Hostile input.
        {"invalid UTF-8 from a device", "{\"kxsettings\":{\"s\":{\"t\":\"1\xB5S\"}}}", {}, Observe::get_text, "s", "t",
         "", "1\xEF\xBF\xBDS"},
        // A caller's text is taken exactly or not at all.
        {"invalid UTF-8 value written by a caller", std::nullopt,
         {{"s", "n", std::string("a\xC3")}, {"s", "m", std::string(63, '\xFF')}}, Observe::text, {}, {}, {},
         R"({"kxsettings":{}})"},
        {"invalid UTF-8 name written by a caller", std::nullopt, {{"s", "n\xFF", 1}, {"s\xED\xA0\x80", "n", 2}},
         Observe::text, {}, {}, {}, R"({"kxsettings":{}})"},
        {"invalid UTF-8 replaces nothing already there", R"({"kxsettings":{"s":{"n":"old"}}})",
         {{"s", "n", std::string("\xC0\xAF")}}, Observe::get_text, "s", "n", "", "old"},
        {"a caller's file holding invalid UTF-8", "{\"kxsettings\":{\"s\":{\"t\":\"1\xB5S\"}}}", {}, Observe::load_file,
         {}, {}, {}, k_nothing},
        {"a caller's file holding valid UTF-8", "{\"kxsettings\":{\"s\":{\"t\":\"1\xC2\xB5S\"}}}", {},
         Observe::load_file, {}, {}, {}, "{\"kxsettings\":{\"s\":{\"t\":\"1\xC2\xB5S\"}}}"},
        {"a repeated name keeps its first place and its last value",
         R"({"kxsettings":{"s":{"a":1,"b":2,"a":{"c":3,"c":4}},"t":[{"x":1,"x":2}]}})", {}, Observe::text, {}, {}, {},
         R"({"kxsettings":{"s":{"a":{"c":4},"b":2},"t":[{"x":2}]}})"},
        {"absurdly deep nesting", "{\"kxsettings\":{\"s\":" + repeated("[", 100000) + repeated("]", 100000) + "}}", {},
         Observe::text, {}, {}, {}, k_nothing},
        {"deep but sane nesting", deep_reply, {}, Observe::get_integer, deep_path, "a", "0", "7"},
        {"absurdly long dotted write", std::nullopt, {{"s", repeated("a.", 100000), 1}}, Observe::text, {}, {}, {},
         R"({"kxsettings":{}})"},
        {"unbalanced bracket in a path", R"({"kxsettings":{"l":{"items":[1]}}})", {}, Observe::get_text, "l",
         "items[0", "none", "none"},
    };

    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.rule);
        std::optional<SettingsDocument> document;
        // File cases bypass the writes and compare the loaded text directly. A failed load
        // compares as k_nothing.
        if (c.observe == Observe::load_file || c.observe == Observe::load_typed_file) {
            const std::string file = path("case.json");
            std::error_code ignored;
            // Removes the file left by the previous case, so the missing-file case really finds no
            // file.
            fs::remove(file, ignored);
            if (c.start) write_file(file, *c.start);
            document = c.observe == Observe::load_file ? SettingsDocument::load_file(file)
                                                       : SettingsDocument::load_typed_file(file);
            EXPECT_EQ(document ? document->text() : k_nothing, c.expected);
            continue;
        }
        // Without a start text the case begins from a new, empty document; otherwise the start
        // text is parsed.
        document = c.start ? SettingsDocument::parse(*c.start) : SettingsDocument();
        // A parse failure must be expected as k_nothing, and document_text of an empty optional
        // must give an empty string rather than any text.
        if (!document) {
            EXPECT_EQ(k_nothing, c.expected);
            EXPECT_EQ(kestrel::device::document_text(document), "");
            continue;
        }
        // The write results are ignored here. A refused write shows up only through the observed
        // text or value, which is how the refusal cases are checked.
        for (const Write& w : c.writes) {
            if (const auto* number = std::get_if<std::int32_t>(&w.value))
                document->set_integer(w.section, w.name, *number);
            else
                document->set_text(w.section, w.name, std::get<std::string>(w.value));
        }
        std::string actual;
        switch (c.observe) {
        case Observe::get_text: actual = document->get_text(c.section, c.name, c.fallback); break;
        case Observe::get_integer:
            // The fallback is parsed from text, so these cases must give fallbacks that std::stoi
            // accepts, such as "-1" or "99".
            actual = std::to_string(document->get_integer(c.section, c.name, std::stoi(c.fallback)));
            break;
        case Observe::text: actual = document->text(); break;
        case Observe::typed_text: actual = document->typed_text().value_or(k_nothing); break;
        // Load observations always continue before this switch, so reaching the default means the
        // table and the branch above disagree.
        default: FAIL() << "file cases are handled above";
        }
        EXPECT_EQ(actual, c.expected);
    }
}

// ---------------------------------------------------------------------------

TEST(SettingsDocument, NewTypedDocumentCarriesTheOverviewBlock) {
    // The clock and the seconds are read on both sides of new_typed, so each field of the
    // generated id can be checked to lie between the two readings.
    const std::uint32_t timer_before = kestrel::support::microsecond_clock_low_word();
    const std::int64_t seconds_before = kestrel::device::local_seconds_since_1970();
    SettingsDocument document = SettingsDocument::new_typed("KXImageKey", "Line 3 keys");
    const std::uint32_t timer_after = kestrel::support::microsecond_clock_low_word();
    const std::int64_t seconds_after = kestrel::device::local_seconds_since_1970();

    const std::string id = document.get_text("overview", "uniqueid", "");
    std::smatch groups;
    // The id must be "kxi-" followed by three groups of exactly eight upper-case hex digits. The
    // first group must lie within the microsecond clock's low word readings, the second must be at
    // most 2147483646, and the third must lie within the local seconds cut to 32 bits.
    ASSERT_TRUE(std::regex_match(id, groups, std::regex("kxi-([0-9A-F]{8})-([0-9A-F]{8})-([0-9A-F]{8})"))) << id;
    const auto timer = std::stoul(groups[1].str(), nullptr, 16);
    EXPECT_GE(timer, timer_before);
    EXPECT_LE(timer, timer_after);
    EXPECT_LE(std::stoul(groups[2].str(), nullptr, 16), 2147483646u);
    const auto seconds = static_cast<std::int64_t>(std::stoul(groups[3].str(), nullptr, 16));
    EXPECT_GE(seconds, seconds_before & 0xFFFFFFFF);
    EXPECT_LE(seconds, seconds_after & 0xFFFFFFFF);

    // The overview members come in a fixed order. The file type keeps the caller's spelling
    // "KXImageKey" even though section and member names are lower-cased.
    EXPECT_EQ(document.text(), R"({"kxsettings":{"overview":{"overviewformatversion":1,"uniqueid":")" + id +
                                   R"(","objectname":"Line 3 keys","filetype":"KXImageKey","lastsavedfilename":"",)"
                                   R"("lastsaveddateandtime":0}}})");
    EXPECT_TRUE(document.is_valid_typed());

    // Two documents created back to back with the same arguments must still get different unique
    // ids.
    EXPECT_NE(SettingsDocument::new_typed("kximagekey", "a").get_text("overview", "uniqueid", ""),
              SettingsDocument::new_typed("kximagekey", "a").get_text("overview", "uniqueid", ""));
}

// Documents are written by our own compact writer; whatever they hold, the
// text must be exactly what the JSON library itself would write.
TEST(SettingsDocument, TextIsTheJsonLibrarysCompactForm) {
    struct Case {
        const char* what;
        std::string value;
    };
    // The cases cover escaping, an embedded NUL, multi-byte UTF-8 kept as raw bytes, a 100 KiB
    // value and an empty string.
    const Case cases[] = {
        {"plain", "a plain value 0123456789 ~!@#$%^&*()_+{}[]|:;'<>?,./"},
        {"quote and backslash", "say \"hi\" C:\\temp"},
        {"control characters", std::string("tab\tnew\nline\x01\x1f end") + '\0' + "after zero"},
        {"valid UTF-8", "\xc2\xb5s \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"long plain", std::string(100 * 1024, 'v')},
        {"empty", ""},
    };
    // The list mixes an integer, fractions, an exponent, literals, a string and nested containers,
    // so number formatting and nesting are compared against the library as well.
    const char* list = R"([1, 2.5, -3e-7, true, null, "x", {"k": [[]]}, {}])";
    for (const Case& c : cases) {
        auto document = SettingsDocument::parse(std::string(R"({"kxsettings": {"other": {"list": )") + list + "}}}");
        ASSERT_TRUE(document.has_value()) << c.what;
        // The section name contains quotes and the member name ends in 0x7f, so names go through
        // the same escaping as values.
        ASSERT_TRUE(document->set_text("section \"quoted\"", "name\x7f", c.value)) << c.what;
        ASSERT_TRUE(document->set_integer("section \"quoted\"", "number", -17)) << c.what;

        nlohmann::ordered_json tree;
        tree["kxsettings"]["other"]["list"] = nlohmann::ordered_json::parse(list);
        tree["kxsettings"]["section \"quoted\""]["name\x7f"] = c.value;
        tree["kxsettings"]["section \"quoted\""]["number"] = -17;
        // Dumps compactly with ensure_ascii false and the replace error handler, so non-ASCII
        // stays as raw UTF-8 in the library's text too.
        const std::string library_text = tree.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        // Uses EXPECT_TRUE rather than EXPECT_EQ, so a mismatch on the 100 KiB value prints only
        // the first 200 characters instead of the whole text.
        EXPECT_TRUE(document->text() == library_text) << c.what << ": " << document->text().substr(0, 200);
    }
}

// Plain texts are checked a block of sixteen (or eight) characters at a
// time: a character that needs escaping must be seen in every position of
// such a block and of the tail.
TEST(SettingsDocument, EveryCharacterNeedingEscapeIsSeenWhereverItStands) {
    // Space and 0x7f need no escape and are checked here as the nearest neighbours of the escaped
    // range. A lone 0x80 or 0xFF is invalid UTF-8, while C2 B5 is a valid two-byte sequence.
    const std::string specials[] = {"\"", "\\", "\x01", "\x1f", " ", "\x7f", "\x80", "\xc2\xb5", "\xff"};
    for (const std::string& special : specials) {
        // Thirty-five characters are two blocks of sixteen plus a tail of three (or four blocks of
        // eight plus three), so positions 0 to 34 put the special character at every offset of a
        // block and of the tail.
        for (std::size_t at = 0; at < 35; ++at) {
            std::string value(35, 'p');
            value.replace(at, 1, special);
            SettingsDocument document;
            // An invalid value must be refused, with the document left exactly as new. It must not
            // be written with a replacement character.
            if (!kestrel::device::is_valid_utf8(value)) {
                EXPECT_FALSE(document.set_text("s", "v", value)) << "refused, not replaced";
                EXPECT_EQ(document.text(), R"({"kxsettings":{}})");
                continue;
            }
            ASSERT_TRUE(document.set_text("s", "v", value));
            nlohmann::ordered_json tree;
            tree["kxsettings"]["s"]["v"] = value;
            EXPECT_EQ(document.text(), tree.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
                << "character " << static_cast<int>(static_cast<unsigned char>(special[0])) << " at " << at;
        }
    }
}

// UTF-8 is checked past whole blocks of ASCII at once: a sequence must be
// judged the same wherever it stands in a block or in the tail.
TEST(SettingsDocument, Utf8IsJudgedWhereverASequenceStands) {
    struct Case {
        std::string sequence;
        bool valid;
    };
    // The invalid sequences are a lone continuation byte, 0xFF, a lead byte with nothing after it,
    // an overlong form (C0 AF), an encoded surrogate (ED A0 80) and a code point above U+10FFFF
    // (F4 90 80 80).
    const Case cases[] = {
        {"\xc2\xb5", true},  {"\xe2\x82\xac", true}, {"\xf0\x9f\x98\x80", true}, {"\x7f", true},
        {"\x80", false},      {"\xff", false},         {"\xc2", false},             {"\xc0\xaf", false},
        {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false},
    };
    for (const Case& c : cases) {
        // The position goes up to and including 35, so the sequence is also appended after all 35
        // characters. There it ends the tail, and a truncated C2 has no following byte at all.
        for (std::size_t at = 0; at <= 35; ++at) {
            std::string text(35, 'a');
            text.insert(at, c.sequence);
            EXPECT_EQ(kestrel::device::is_valid_utf8(text), c.valid)
                << "byte " << static_cast<int>(static_cast<unsigned char>(c.sequence[0])) << " at " << at;
        }
    }
}

TEST(SettingsDocument, TypedTextStampsTheSaveTime) {
    SettingsDocument document = SettingsDocument::new_typed("encryptedfile", "container");
    const std::int64_t before = kestrel::device::local_seconds_since_1970();
    // typed_text must fill lastsaveddateandtime with the local seconds at the time of the call.
    // The stamp is read back through parse and must lie between the readings taken before and
    // after.
    const std::optional<std::string> text = document.typed_text();
    const std::int64_t after = kestrel::device::local_seconds_since_1970();
    ASSERT_TRUE(text.has_value());

    const auto reread = SettingsDocument::parse(*text);
    ASSERT_TRUE(reread.has_value());
    const std::string stamp = reread->get_text("overview", "lastsaveddateandtime", "");
    EXPECT_GE(std::stoll(stamp), before);
    EXPECT_LE(std::stoll(stamp), after);
    EXPECT_EQ(text->substr(0, 14), R"({"kxsettings":)");

    // A typed document with an empty object name gives no typed text at all.
    EXPECT_FALSE(SettingsDocument::new_typed("kxkestrelkey", "").typed_text().has_value());
}

// The size limit holds to the byte, for files and texts alike: a document of
// exactly the limit is read, one byte more is refused before any parsing.
TEST_F(SettingsDocumentFiles, ADocumentOverTheSizeLimitIsRefused) {
    std::string text = R"({"kxsettings":{"s":{"v":"x"}}})";
    // The text is padded with trailing spaces to exactly the limit; the parser accepts trailing
    // whitespace, so only the length decides the result.
    text.resize(kestrel::device::k_max_document_bytes, ' ');
    const std::string file = path("large.json");
    write_file(file, text);
    EXPECT_EQ(kestrel::device::document_text(SettingsDocument::load_file(file)), R"({"kxsettings":{"s":{"v":"x"}}})");
    EXPECT_TRUE(SettingsDocument::parse(text).has_value());

    text.push_back(' ');
    // Appends the same single space to the file, so the file and the text are each one byte over
    // the limit.
    std::ofstream(file, std::ios::binary | std::ios::app) << ' ';
    EXPECT_FALSE(SettingsDocument::load_file(file).has_value());
    EXPECT_FALSE(SettingsDocument::parse(text).has_value());
    EXPECT_FALSE(SettingsDocument::parse_exact(text).has_value());
}

TEST_F(SettingsDocumentFiles, WrittenDocumentsReadBackInPythonWithNamesAndOrder) {
    if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not available";

    // The object name holds quotes and the two-byte µ, and the names are written in mixed case.
    // The expected output shows them lower-cased, the UniqueID write replacing the generated id in
    // place, and the refused write leaving no member behind.
    SettingsDocument document = SettingsDocument::new_typed("kximagekey", "Line \"3\" \xC2\xB5");
    document.set_text("Overview", "UniqueID", "kxi-00000000-00000001-1234");
    document.set_integer("Keys", "KXImageKey_Version", 1);
    document.set_text("keys", "keyfile_asym_public_key", "-----BEGIN PUBLIC KEY-----\nAB/+\n-----END PUBLIC KEY-----");
    EXPECT_FALSE(document.set_text("keyalt", "broken", "a\xFF")) << "refused, not written as U+FFFD";
    document.set_integer("keyalt", "Programming Time (mS)", -7);
    const std::string file = path("document.json");
    ASSERT_EQ(document.save(file), SaveResult::ok);

    const std::string script = path("walk.py");
    write_file(script,
               "import json, sys\n"
               "class Members(list): pass\n"
               "def walk(value, prefix):\n"
               "    if isinstance(value, Members):\n"
               "        for name, member in value:\n"
               "            walk(member, prefix + '/' + name)\n"
               "    else:\n"
               "        print(prefix + '=' + json.dumps(value))\n"
               "with open(sys.argv[1], encoding='utf-8') as f:\n"
               "    walk(json.load(f, object_pairs_hook=Members), '')\n");
    // Redirecting stderr into the pipe makes a Python error appear in the output shown when pclose
    // reports failure.
    FILE* child = ::popen(("python3 " + script + " " + file + " 2>&1").c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, child)) output.append(buffer, got);
    EXPECT_EQ(::pclose(child), 0) << output;

    EXPECT_EQ(output,
              "/kxsettings/overview/overviewformatversion=1\n"
              "/kxsettings/overview/uniqueid=\"kxi-00000000-00000001-1234\"\n"
              "/kxsettings/overview/objectname=\"Line \\\"3\\\" \\u00b5\"\n"
              "/kxsettings/overview/filetype=\"kximagekey\"\n"
              "/kxsettings/overview/lastsavedfilename=\"\"\n"
              "/kxsettings/overview/lastsaveddateandtime=0\n"
              "/kxsettings/keys/kximagekey_version=1\n"
              "/kxsettings/keys/keyfile_asym_public_key="
              "\"-----BEGIN PUBLIC KEY-----\\nAB/+\\n-----END PUBLIC KEY-----\"\n"
              "/kxsettings/keyalt/programming time (ms)=-7\n");
}

TEST_F(SettingsDocumentFiles, SaveAndLoadRoundTripWithoutLeftovers) {
    SettingsDocument document;
    document.set_text("s", "v", "first");
    const std::string file = path("round.json");
    ASSERT_EQ(document.save(file), SaveResult::ok);
    ::chmod(file.c_str(), 0640);
    document.set_text("s", "v", "second");
    ASSERT_EQ(document.save(file), SaveResult::ok);

    const auto loaded = SettingsDocument::load_file(file);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->text(), document.text());
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u) << "replacing the file keeps its permissions";
    // Exactly one entry must remain in the folder, so a save leaves no temporary file next to its
    // target.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    // Saving an absent document must report no_document and create nothing at the path.
    EXPECT_EQ(kestrel::device::save_document(std::nullopt, path("none.json")), SaveResult::no_document);
    EXPECT_FALSE(fs::exists(path("none.json")));
}

TEST_F(SettingsDocumentFiles, DocumentsHoldingKeysAreWrittenForTheirOwnerOnly) {
    auto mode_of = [](const std::string& file) {
        struct stat info {};
        return ::stat(file.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
    };
    SettingsDocument image_key = SettingsDocument::new_typed("kximagekey", "Line 4 key");
    SettingsDocument settings_key;
    settings_key.set_text("keys", "keyfile_sym_settings_key", "secret");
    SettingsDocument plain;
    plain.set_text("s", "v", "nothing secret");
    const struct {
        const char* name;
        const SettingsDocument& document;
        unsigned mode_after_replacing_0644;
    } cases[] = {{"image_key", image_key, 0600u}, {"settings_key", settings_key, 0600u}, {"plain", plain, 0644u}};
    for (const auto& c : cases) {
        // Ties holds_keys to the table: a typed image key document and a document with a keyfile_
        // member count as holding keys, while the plain one does not.
        EXPECT_EQ(c.document.holds_keys(), c.mode_after_replacing_0644 == 0600u) << c.name;
        const std::string created = path(std::string(c.name) + "_new.json");
        ASSERT_EQ(c.document.save(created), SaveResult::ok) << c.name;
        if (c.document.holds_keys()) {
            EXPECT_EQ(mode_of(created), 0600u) << c.name;
        }
        const std::string replaced = path(std::string(c.name) + "_old.json");
        write_file(replaced, "old");
        ::chmod(replaced.c_str(), 0644);
        ASSERT_EQ(c.document.save(replaced), SaveResult::ok) << c.name;
        EXPECT_EQ(mode_of(replaced), c.mode_after_replacing_0644) << c.name;
    }
}

TEST_F(SettingsDocumentFiles, SaveThroughASymbolicLinkKeepsTheLink) {
    const std::string target = path("target.json");
    const std::string link = path("link.json");
    write_file(target, "old");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    SettingsDocument document;
    document.set_integer("s", "n", 1);
    // The save must write through the link. The link stays a symbolic link and the target file
    // receives the new text.
    ASSERT_EQ(document.save(link), SaveResult::ok);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(target), document.text());
}

// ---------------------------------------------------------------------------
// Another process holding the file. Root ignores permission bits, so the
// holders use what stops root too: an exclusive flock, or a directory standing
// where the file should be.

class ChildProcess {
public:
    // Owns one child process. The destructor kills and reaps the child unless wait_for_clean_exit
    // already reaped it, so a failing assertion does not leave a child running.
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // True when the child ended by itself with status 0 within the time.
    bool wait_for_clean_exit(std::chrono::milliseconds limit) {
        // Polls every 5 ms with WNOHANG rather than blocking, so a child that never exits costs at
        // most the limit.
        const auto deadline = Clock::now() + limit;
        int status = 0;
        while (Clock::now() < deadline) {
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                // Clears the pid once the child is reaped, so the destructor never signals an id
                // that may since have been reused.
                pid_ = -1;
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            ::poll(nullptr, 0, 5);
        }
        return false;
    }

private:
    pid_t pid_;
};

void sleep_in_child(long milliseconds) {
    // Splits the milliseconds into seconds and nanoseconds; for example, 100 becomes {0,
    // 100000000}.
    timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    // After an interrupting signal, nanosleep has written the remaining time back into pause, so
    // the loop sleeps only what is left.
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// The child takes an exclusive flock, reports through a pipe, holds the lock
// for hold_ms (forever when negative) and exits, which releases it.
std::optional<pid_t> start_lock_holder(const std::string& file, long hold_ms) {
    int ready[2];
    if (::pipe(ready) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        // flock takes an exclusive lock even on a descriptor opened read-only, so the child needs
        // no write access to the file.
        const int fd = ::open(file.c_str(), O_RDONLY);
        // A child that cannot lock the file exits without writing. The parent then reads
        // end-of-file instead of the ready byte and reports failure.
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        // A negative hold never returns from pause. That child ends only when the ChildProcess
        // destructor kills it.
        if (hold_ms < 0) ::pause();
        sleep_in_child(hold_ms);
        ::_exit(0);
    }
    ::close(ready[1]);
    if (pid < 0) {
        ::close(ready[0]);
        return std::nullopt;
    }
    pollfd wait{ready[0], POLLIN, 0};
    char byte = 0;
    // Waits up to 5000 ms for the child's byte. Only after it arrives is the file known to be
    // locked, so the timings measured afterwards start with the lock already held.
    const bool holding = ::poll(&wait, 1, 5000) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    // If the child never reported, it is killed and reaped here, because no ChildProcess exists
    // yet to do it.
    if (!holding) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return std::nullopt;
    }
    return pid;
}

std::chrono::milliseconds elapsed_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// 26 attempts leave 25 pauses of 10 ms between them.
constexpr std::chrono::milliseconds k_retry_window{250};
// An upper bound on how long a save or load may take, loose enough for slow machines yet far below
// a hang.
constexpr std::chrono::milliseconds k_generous_bound{3000};

TEST_F(SettingsDocumentFiles, SaveWaitsForADirectoryInTheWayToGo) {
    const std::string file = path("busy.json");
    ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);
    // The child removes the directory standing at the file's path after 100 ms. Until then every
    // attempt to write the file fails.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sleep_in_child(100);
        ::_exit(::rmdir(file.c_str()) == 0 ? 0 : 1);
    }
    ChildProcess remover(pid);

    SettingsDocument document;
    document.set_text("s", "v", "saved");
    const auto start = Clock::now();
    EXPECT_EQ(document.save(file), SaveResult::ok);
    const auto took = elapsed_since(start);
    EXPECT_TRUE(remover.wait_for_clean_exit(k_generous_bound));
    // Fifty milliseconds, half the child's delay, shows the save retried rather than succeeding at
    // once, while still allowing for timing jitter.
    EXPECT_GE(took, std::chrono::milliseconds(50)) << "the first attempts must have failed";
    EXPECT_EQ(read_file(file), document.text());
}

TEST_F(SettingsDocumentFiles, SaveGivesUpAfterTheRetryWindow) {
    const std::string file = path("blocked.json");
    ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);
    SettingsDocument document;
    const auto start = Clock::now();
    // The directory is never removed, so every attempt fails and the save must report
    // write_failed.
    EXPECT_EQ(document.save(file), SaveResult::write_failed);
    const auto took = elapsed_since(start);
    EXPECT_GE(took, k_retry_window);
    EXPECT_LT(took, k_generous_bound);
    EXPECT_TRUE(fs::is_directory(file));
    // The only entry must be the directory itself, so failed attempts leave no temporary files
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "no temporary files left";
}

TEST_F(SettingsDocumentFiles, SaveWaitsForAnotherProcessToReleaseItsLock) {
    const std::string file = path("locked.json");
    write_file(file, R"({"kxsettings":{"old":{}}})");
    // The lock is held for 100 ms, which is within the retry window, so the save is expected to
    // succeed after waiting.
    const auto holder_pid = start_lock_holder(file, 100);
    ASSERT_TRUE(holder_pid.has_value());
    ChildProcess holder(*holder_pid);

    SettingsDocument document;
    document.set_text("new", "v", "1");
    const auto start = Clock::now();
    EXPECT_EQ(document.save(file), SaveResult::ok);
    EXPECT_GE(elapsed_since(start), std::chrono::milliseconds(50));
    EXPECT_TRUE(holder.wait_for_clean_exit(k_generous_bound));
    EXPECT_EQ(read_file(file), document.text());
}

TEST_F(SettingsDocumentFiles, LockHeldThroughTheRetryWindowFailsBothWays) {
    const std::string file = path("held.json");
    const std::string original = R"({"kxsettings":{"old":{}}})";
    write_file(file, original);
    const auto holder_pid = start_lock_holder(file, -1);
    ASSERT_TRUE(holder_pid.has_value());
    ChildProcess holder(*holder_pid);

    auto start = Clock::now();
    // The lock is never released, so the save fails after the whole window and the original bytes
    // must still be in the file.
    EXPECT_EQ(SettingsDocument().save(file), SaveResult::write_failed);
    auto took = elapsed_since(start);
    EXPECT_GE(took, k_retry_window);
    EXPECT_LT(took, k_generous_bound);
    EXPECT_EQ(read_file(file), original);

    start = Clock::now();
    // Loading is blocked the same way by the exclusive lock and gives no document after the same
    // window.
    EXPECT_FALSE(SettingsDocument::load_file(file).has_value());
    took = elapsed_since(start);
    EXPECT_GE(took, k_retry_window);
    EXPECT_LT(took, k_generous_bound);
}

TEST_F(SettingsDocumentFiles, LoadWaitsForAnotherProcessToReleaseItsLock) {
    const std::string file = path("shared.json");
    write_file(file, R"({"kxsettings":{"s":{"v":"kept"}}})");
    // A load is expected to wait through the 100 ms hold and then read the file's unchanged
    // content.
    const auto holder_pid = start_lock_holder(file, 100);
    ASSERT_TRUE(holder_pid.has_value());
    ChildProcess holder(*holder_pid);

    const auto start = Clock::now();
    const auto loaded = SettingsDocument::load_file(file);
    EXPECT_GE(elapsed_since(start), std::chrono::milliseconds(50));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->get_text("s", "v", ""), "kept");
    EXPECT_TRUE(holder.wait_for_clean_exit(k_generous_bound));
}

}  // namespace
