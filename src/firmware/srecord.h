// SPDX-License-Identifier: MIT
#pragma once

// Firmware update files in the Motorola S-record text format, read into the
// address-sorted data records the update places into its image buffer.
//
// The reader is strict on purpose: what it returns is written into the
// flash of the interface hardware, so a file that is damaged in any way is
// refused as a whole, with the line and the reason, instead of yielding the
// part that happened to read well. In particular:
//  - every record's checksum is verified, S0 headers included;
//  - an S5/S6 count record must match the number of data records before it,
//    and no data record may follow it;
//  - the file must end with an end record (S7, S8, S9) or a count record,
//    so that a file cut short at a line boundary is not taken for a smaller
//    image (a count alone is enough: writers that know no start address,
//    srec_cat among them, write no end record);
//  - two data records that cover the same address are an error, whatever
//    their bytes, rather than one silently winning;
//  - hexadecimal digits may be of either case, lines may end in LF or CR LF,
//    and blank lines (spaces and tabs only) are skipped.
// The work is linear in the size of the text, apart from sorting records
// that the file lists out of address order.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrel::firmware {

struct DataRecord {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;

    // One past the last byte; 64-bit because a record may end at 2^32.
    std::uint64_t end() const noexcept { return std::uint64_t{address} + bytes.size(); }
    bool operator==(const DataRecord&) const = default;
};

struct ReadError {
    std::size_t line = 0;  // 1 = the first line; 0 = the file as a whole
    std::string what;

    // "line 12: bad checksum ..." or, for the whole file, just the reason.
    std::string text() const;
};

// The records of a file in ascending address order, or why there are none.
class SrecordFile {
public:
    SrecordFile(std::vector<DataRecord> records) : state_(std::move(records)) {}
    SrecordFile(ReadError error) : state_(std::move(error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    // Only when ok().
    const std::vector<DataRecord>& records() const { return std::get<0>(state_); }
    // Only when not ok().
    const ReadError& error() const { return std::get<1>(state_); }

private:
    std::variant<std::vector<DataRecord>, ReadError> state_;
};

// A record line holds at most 255 bytes after its type: 2 + 2 × 256 characters.
inline constexpr std::size_t k_longest_line = 514;
// Files beyond this are refused before they are read. Firmware for the
// largest region is a few MB of text; this leaves ample room for files that
// carry more than the update places.
inline constexpr std::uint64_t k_largest_file = 64u * 1024 * 1024;

// In place of a file path: nothing is read, because the image is already
// where the update needs it (on the device, or the records read last).
inline constexpr const char* k_data_is_preloaded = "DATAISPRELOADED";

SrecordFile read_srecords(std::string_view text);
SrecordFile read_srecord_file(const std::string& path);

// The text of the records as S3 data records and an S7 end record, which
// reads back into the same records (used to check the reader against itself).
std::string write_srecords(std::span<const DataRecord> records);

struct Placement {
    std::size_t image_length = 0;  // end of the last placed record minus the range base; 0 when none
    std::size_t placed = 0;        // records copied into the buffer
    std::size_t outside = 0;       // records not wholly inside the range, left out
};

// Copies every record that lies wholly inside [base, last] to the buffer
// offset (address - base), leaving the rest of the buffer as it is (the
// caller fills it with 0xFF first). A range that reaches past the buffer's
// end is cut at the buffer's end, so no file can write past it; a record
// that is only partly inside counts as outside, since half a record is
// never what a firmware file means.
Placement place_records(std::span<const DataRecord> records, std::uint32_t base, std::uint32_t last,
                        std::span<std::uint8_t> buffer);

}  // namespace kestrel::firmware
