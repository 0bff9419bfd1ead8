// SPDX-License-Identifier: MIT
#include "firmware/srecord.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/temp_dir.h"

using namespace kestrel::firmware;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A record line from its type and the hex digits of address and data; the
// count and the checksum are worked out, so a fixture shows only what matters.
std::string line(char type, const std::string& address_and_data) {
    // The count byte covers the address and data bytes plus one for the checksum. For example,
    // "0000AA" gives 3 + 1 = 4.
    const std::size_t count = address_and_data.size() / 2 + 1;
    // The checksum sum starts from the count byte and then adds each address and data byte.
    unsigned sum = static_cast<unsigned>(count);
    for (std::size_t i = 0; i + 1 < address_and_data.size(); i += 2) {
        sum += static_cast<unsigned>(std::stoul(address_and_data.substr(i, 2), nullptr, 16));
    }
    char tail[8];
    // The checksum is the ones' complement of the sum's low byte. For k_good, 4 + 0x00 + 0x00 +
    // 0xAA = 0xAE, which gives 0x51, the value the bad_checksum case expects.
    std::snprintf(tail, sizeof tail, "%02X", static_cast<unsigned>(static_cast<std::uint8_t>(~sum)));
    char head[8];
    std::snprintf(head, sizeof head, "%02X", static_cast<unsigned>(count));
    return std::string("S") + type + head + address_and_data + tail + "\n";
}

// An S9 end record with a 16-bit start address of zero.
const std::string k_end = line('9', "0000");

std::vector<DataRecord> records_of(const std::string& text) {
    const SrecordFile file = read_srecords(text);
    // A parse failure is reported with the reader's own text, and an empty list is returned, so
    // the caller's comparison also fails and shows what was expected.
    if (!file) ADD_FAILURE() << file.error().text();
    return file ? file.records() : std::vector<DataRecord>{};
}

TEST(SrecordRead, TheThreeAddressWidthsGiveTheirAddresses) {
    // S1, S2 and S3 carry 2-, 3- and 4-byte addresses. S7 ends a file of 32-bit addresses.
    const std::string text = line('1', "1234AABB") + line('2', "123456CC") + line('3', "89ABCDEFDDEE") +
                             line('7', "00000000");
    const std::vector<DataRecord> expected = {
        {0x1234, {0xAA, 0xBB}}, {0x123456, {0xCC}}, {0x89ABCDEF, {0xDD, 0xEE}}};
    EXPECT_EQ(records_of(text), expected);
}

TEST(SrecordRead, ToleratesHeaderCountsCaseLineEndingsAndBlankLines) {
    std::string lower = line('1', "0010abcdef");
    std::string crlf = line('1', "0020");
    crlf.insert(crlf.size() - 1, "\r");
    // The S0 header, the blank and whitespace-only lines and the S5 count of 2 all yield no data.
    // The final S9 line is written out by hand without a newline: count 3 gives checksum ~3 =
    // 0xFC. The data record at 0x20 has no bytes, so it produces no DataRecord.
    const std::string text = line('0', "0000484452") + "\n  \t\n" + lower + crlf + line('5', "0002") + "S9030000FC";
    EXPECT_EQ(records_of(text), (std::vector<DataRecord>{{0x10, {0xAB, 0xCD, 0xEF}}}));
}

TEST(SrecordRead, SortsByAddressWithoutMergingNeighbours) {
    // The input order is 0x20000, 0x10, 0x1FFFF. The output is sorted, and 0x1FFFF and 0x20000
    // stay two records even though they touch.
    const std::string text = line('2', "0200000304") + line('1', "00100102") + line('2', "01FFFF05") + k_end;
    const std::vector<DataRecord> expected = {
        {0x10, {0x01, 0x02}}, {0x1FFFF, {0x05}}, {0x20000, {0x03, 0x04}}};
    EXPECT_EQ(records_of(text), expected);
}

TEST(SrecordRead, ARecordMayEndExactlyAtTheTopOfTheAddressSpace) {
    // 0xFFFFFFFE plus two bytes ends exactly on 0xFFFFFFFF. The past_4_GiB case starts one byte
    // higher and is refused.
    EXPECT_EQ(records_of(line('3', "FFFFFFFE0102") + k_end), (std::vector<DataRecord>{{0xFFFFFFFE, {1, 2}}}));
}

struct Malformed {
    const char* name;
    std::string text;
    // The 1-based line the reader blames, or 0 when the fault belongs to no single line, as for an
    // empty file.
    std::size_t line;
    const char* reason;  // a part of the error text
};

// This lets gtest print a failing parameter by its case name instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const Malformed& c) { return out << c.name; }

class SrecordMalformed : public testing::TestWithParam<Malformed> {};

TEST_P(SrecordMalformed, IsRefusedWithItsLineAndReason) {
    const Malformed& c = GetParam();
    const SrecordFile file = read_srecords(c.text);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().line, c.line) << file.error().text();
    // The reason is matched as a substring of the error's what, so the cases need to quote only
    // the telling part.
    EXPECT_NE(file.error().what.find(c.reason), std::string::npos) << file.error().text();
}

const std::string k_good = line('1', "0000AA");

INSTANTIATE_TEST_SUITE_P(
    Cases, SrecordMalformed,
    testing::Values(
        Malformed{"bad_digit", k_good + "S1040000AG55\n" + k_end, 2, "bad character 'G' at column 10"},
        Malformed{"nul_byte", std::string("S1040000A\0" "55\n", 14) + k_end, 1, "bad character 0x00"},
        Malformed{"leading_space", " " + k_good + k_end, 1, "starts with 'S'"},
        Malformed{"odd_length", "S1040000AA5\n" + k_end, 1, "odd number"},
        Malformed{"type_only", "S1\n" + k_end, 1, "no byte count"},
        Malformed{"unknown_type", "S4030000FC\n" + k_end, 1, "unknown record type '4'"},
        Malformed{"count_too_large", "S1050000AA50\n" + k_end, 1, "byte count 5 does not match the 4"},
        Malformed{"count_too_small", "S3030000FC\n" + k_end, 1, "too small for an S3"},
        Malformed{"bad_checksum", "S1040000AA52\n" + k_end, 1, "bad checksum 0x52, expected 0x51"},
        Malformed{"line_too_long", "S1" + std::string(514, '0') + "\n" + k_end, 1, "line too long (516"},
        Malformed{"count_record", k_good + line('1', "0001BB") + line('5', "0001") + k_end, 3,
                  "record count 1 does not match the 2"},
        Malformed{"past_4_GiB", line('3', "FFFFFFFF0102") + k_end, 1, "past the end of the 32-bit"},
        Malformed{"overlap", line('1', "0010010203") + k_good + line('1', "001204") + k_end, 3,
                  "overlaps the data of line 1"},
        Malformed{"after_end", k_good + k_end + line('1', "0010BB"), 3, "after the end record"},
        Malformed{"data_after_count", k_good + line('5', "0001") + line('1', "0010BB") + k_end, 3,
                  "data record after the count record"},
        Malformed{"no_end", k_good + line('1', "0010BB") + "\n", 3, "neither an end record"},
        Malformed{"empty", "", 0, "neither an end record"}),
    [](const testing::TestParamInfo<Malformed>& info) { return std::string(info.param.name); });

TEST(SrecordFileRead, ReadsAFileAndNamesAMissingOne) {
    kestrel::testing::TempDir directory;
    const std::string path = directory.file("update.s19");
    std::ofstream(path) << line('1', "4000C0DE") << k_end;
    EXPECT_EQ(read_srecord_file(path).records(), (std::vector<DataRecord>{{0x4000, {0xC0, 0xDE}}}));

    const SrecordFile missing = read_srecord_file(directory.file("absent.s19"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().line, 0u);
    EXPECT_NE(missing.error().text().find("absent.s19"), std::string::npos);
}

TEST(SrecordWrite, ReadsBackAsTheSameRecordsInEveryWidth) {
    Bytes longest(252);
    for (std::size_t i = 0; i < longest.size(); ++i) longest[i] = static_cast<std::uint8_t>(i);
    // A count byte of at most 0xFF leaves 255 - 1 = 254 bytes for address and data. That is 252
    // data bytes for S1, 251 for S2 and 250 for S3, so each record here fills the longest line of
    // its address width.
    const std::vector<DataRecord> records = {
        {0x0000, longest}, {0x1000, {1}}, {0x10000, Bytes(251, 0x22)}, {0x1000000, Bytes(250, 0x33)}};
    EXPECT_EQ(records_of(write_srecords(records)), records);
}

TEST(SrecordWrite, SplitsARecordTooLongForOneLineAcrossAddressWidths) {
    Bytes bytes(600);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    const std::vector<DataRecord> written = {{0xFFF0, bytes}};
    const std::vector<DataRecord> read = records_of(write_srecords(written));

    // 600 bytes cannot fit on one line of any width, so the writer must split them. The reader
    // keeps the pieces as separate records, since it never merges neighbours.
    ASSERT_EQ(read.size(), 3u);
    Bytes joined;
    for (const DataRecord& record : read) {
        // Each piece must start exactly where the bytes read so far end, so a gap or an overlap
        // between split lines fails here.
        EXPECT_EQ(record.address, 0xFFF0 + joined.size());
        joined.insert(joined.end(), record.bytes.begin(), record.bytes.end());
    }
    EXPECT_EQ(joined, bytes);
}

TEST(SrecordPlace, CopiesOnlyRecordsWhollyInsideTheRange) {
    const std::vector<DataRecord> records = {
        {0x0FFF, {0x01, 0x02}},      // starts below the base
        {0x1000, {0xA0, 0xA1}},      // at the base
        {0x1010, {0xB0}},            // the last one placed
        {0x101F, {0xC0, 0xC1}},      // runs past the range's last address
        {0x2000, {0xD0}}};           // far outside
    // The buffer is pre-filled with 0xFF so any byte that placement wrongly touches stands out.
    Bytes buffer(0x40, 0xFF);
    // A record is placed only when every byte lies between base and last, inclusive. image_length
    // is one past the highest placed offset: 0x1010 + 1 - 0x1000 = 0x11.
    const Placement placement = place_records(records, 0x1000, 0x101F, buffer);

    EXPECT_EQ(placement.placed, 2u);
    EXPECT_EQ(placement.outside, 3u);
    EXPECT_EQ(placement.image_length, 0x11u);
    Bytes expected(0x40, 0xFF);
    expected[0] = 0xA0;
    expected[1] = 0xA1;
    expected[0x10] = 0xB0;
    EXPECT_EQ(buffer, expected);
}

TEST(SrecordPlace, ARangeLargerThanTheBufferStopsAtItsEnd) {
    const std::vector<DataRecord> records = {{0x60000, {1, 2, 3, 4}}, {0x60004, {5, 6, 7, 8}}};
    Bytes buffer(6, 0xFF);
    // The buffer caps the range at 0x60000 + 6 - 1 = 0x60005. The second record runs to 0x60007,
    // so it counts as outside and none of its bytes are copied.
    const Placement placement = place_records(records, 0x60000, 0xF7FFF, buffer);
    EXPECT_EQ(placement.placed, 1u);
    EXPECT_EQ(placement.outside, 1u);
    EXPECT_EQ(placement.image_length, 4u);
    EXPECT_EQ(buffer, (Bytes{1, 2, 3, 4, 0xFF, 0xFF}));

    // A last address below the base makes an empty range, so even the first record is not placed.
    EXPECT_EQ(place_records(records, 0x60000, 0x5FFFF, buffer).placed, 0u);  // an empty range
}

// Files written by the srecord package's srec_cat, read back and compared
// with the binary they were made from.
std::string find_srec_cat() {
    // Each PATH folder is tried in turn for an executable srec_cat. With no PATH set, only
    // /usr/bin is searched. An empty result makes the test skip.
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = folder + "/srec_cat";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

struct SrecCatCase {
    const char* name;
    std::uint32_t offset;
    std::size_t size;
    std::vector<std::string> options;
};

class SrecordSrecCat : public testing::TestWithParam<SrecCatCase> {};

TEST_P(SrecordSrecCat, ReadsWhatSrecCatWroteAsTheBinary) {
    const std::string srec_cat = find_srec_cat();
    if (srec_cat.empty()) GTEST_SKIP() << "srec_cat is not installed (Debian package srecord)";
    const SrecCatCase& c = GetParam();

    Bytes binary(c.size);
    // The seed comes from the case's size and offset, so each case always gets the same bytes.
    std::mt19937 random(static_cast<std::uint32_t>(c.size + c.offset));
    for (std::uint8_t& byte : binary) byte = static_cast<std::uint8_t>(random());
    kestrel::testing::TempDir directory;
    std::ofstream(directory.file("in.bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(binary.data()), static_cast<std::streamsize>(binary.size()));
    // srec_cat reads the raw binary, shifts it to the case's offset and writes Motorola records to
    // out.srec. It runs inside the temp directory so these relative names resolve there.
    std::vector<std::string> arguments = {"in.bin", "-binary", "-offset", std::to_string(c.offset),
                                          "-o", "out.srec", "-Motorola"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    ASSERT_EQ(kestrel::testing::run_program(srec_cat, arguments, directory.path()), 0);

    const SrecordFile file = read_srecord_file(directory.file("out.srec"));
    ASSERT_TRUE(file.ok()) << file.error().text();
    ASSERT_FALSE(file.records().empty());
    Bytes image(c.size, 0xFF);
    // The range is exactly the binary's span, so every written record must land inside it and
    // cover all c.size bytes.
    const Placement placement = place_records(file.records(), c.offset, c.offset + c.size - 1, image);
    EXPECT_EQ(placement.outside, 0u);
    EXPECT_EQ(placement.image_length, c.size);
    EXPECT_EQ(image, binary);
}

// 0x1F8000 bytes at 250 per line gives thousands of maximum-length lines. The last case uses an
// odd offset and 7-byte blocks, so lines start unaligned.
INSTANTIATE_TEST_SUITE_P(
    Files, SrecordSrecCat,
    testing::Values(SrecCatCase{"s1", 0x1000, 0x8000, {"-Address_Length=2"}},
                    SrecCatCase{"s2", 0x88000, 0x30000, {"-Address_Length=3"}},
                    SrecCatCase{"s3_crlf", 0x88000, 0x30000, {"-Address_Length=4", "-CRLF"}},
                    SrecCatCase{"s3_end_record", 0x88000, 0x3000,
                                {"-Address_Length=4", "-Execution_Start_Address=0x88000"}},
                    SrecCatCase{"longest_lines_2MB", 0x8000000, 0x1F8000, {"-Output_Block_Size=250"}},
                    SrecCatCase{"short_unaligned", 0x60001, 0x1235, {"-Output_Block_Size=7"}}),
    [](const testing::TestParamInfo<SrecCatCase>& info) { return std::string(info.param.name); });

}  // namespace
