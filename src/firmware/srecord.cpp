// SPDX-License-Identifier: MIT
#include "firmware/srecord.h"

#include <algorithm>
#include <array>
#include <optional>

#include "platform/file_access.h"

namespace kestrel::firmware {

namespace {

// Marks S4 in k_address_bytes, so that decode refuses it as an unknown record type; no writer path
// ever picks it.
constexpr std::size_t k_no_width = 0;

// Bytes of the address field per record type S0..S9; S4 is not a record type.
constexpr std::array<std::size_t, 10> k_address_bytes = {2, 2, 3, 4, k_no_width, 2, 3, 4, 3, 2};

// Maps each byte value to its hexadecimal digit value, upper or lower case, and every other byte
// to -1, so that one lookup both converts and rejects a character.
constexpr std::array<std::int8_t, 256> make_hex_table() {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (int digit = 0; digit < 10; ++digit) table['0' + digit] = static_cast<std::int8_t>(digit);
    for (int digit = 0; digit < 6; ++digit) {
        table['A' + digit] = static_cast<std::int8_t>(10 + digit);
        table['a' + digit] = static_cast<std::int8_t>(10 + digit);
    }
    return table;
}
constexpr std::array<std::int8_t, 256> k_hex_value = make_hex_table();

// Writes the low `digits` nibbles of value, most significant first and in upper case; higher bits
// are dropped, so hex_text(0x1AB, 2) gives "AB".
std::string hex_text(std::uint64_t value, int digits) {
    static constexpr char k_digits[] = "0123456789ABCDEF";
    std::string text(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4) text[static_cast<std::size_t>(i)] = k_digits[value & 0xF];
    return text;
}

// Printable characters other than space are shown in quotes; anything else, space included, is
// shown as 0x and two hex digits, so a tab reads 0x09.
std::string character_text(char c) {
    const auto code = static_cast<unsigned char>(c);
    if (code > 0x20 && code < 0x7F) return std::string("'") + c + "'";
    return "0x" + hex_text(code, 2);
}

// One line taken apart: its type, its address field and its data field.
struct Record {
    int type = 0;
    std::uint32_t address = 0;
    // Points into the decoder's buffer, so it stays valid only until the next decode call;
    // FileReader::take copies the bytes out before that.
    std::span<const std::uint8_t> data;
};

// A record line with its count byte and checksum verified. Works in a
// buffer of the largest record, so no count in the file sizes anything.
class LineDecoder {
public:
    std::variant<Record, std::string> decode(std::string_view line);

private:
    std::optional<std::string> decode_bytes(std::string_view digits);

    // 256 bytes hold the most that a line within k_longest_line can carry, which is 512 digits
    // after the type.
    std::array<std::uint8_t, 256> bytes_{};
    std::size_t size_ = 0;
};

// Fills bytes_ and size_ from the digit pairs after the type. A refusal leaves them partly
// written, but decode then returns without reading them.
std::optional<std::string> LineDecoder::decode_bytes(std::string_view digits) {
    // An odd count, or fewer than two digits, is refused before any byte is decoded.
    if (digits.size() % 2 != 0) return "odd number of hexadecimal digits";
    if (digits.size() < 2) return "no byte count";
    size_ = digits.size() / 2;
    for (std::size_t i = 0; i < size_; ++i) {
        const int high = k_hex_value[static_cast<unsigned char>(digits[2 * i])];
        const int low = k_hex_value[static_cast<unsigned char>(digits[2 * i + 1])];
        if (high < 0 || low < 0) {
            // Names the first bad digit of the pair. Columns count from 1 and the digits start
            // after 'S' and the type, hence the +3, so a bad first digit reads column 3.
            const std::size_t at = 2 * i + (high < 0 ? 0 : 1);
            return "bad character " + character_text(digits[at]) + " at column " + std::to_string(at + 3);
        }
        bytes_[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return std::nullopt;
}

std::variant<Record, std::string> LineDecoder::decode(std::string_view line) {
    // Checked first so that bytes_ cannot overflow: 514 characters leave 512 digits, which is 256
    // bytes.
    if (line.size() > k_longest_line) {
        return "line too long (" + std::to_string(line.size()) + " characters, at most " +
               std::to_string(k_longest_line) + ")";
    }
    // The caller skips blank lines, so the line holds at least one character here.
    if (line[0] != 'S') return "a record starts with 'S', not " + character_text(line[0]);
    // The type digit indexes k_address_bytes. S4's zero width is refused here, together with
    // non-digit types and a missing type.
    if (line.size() < 2 || line[1] < '0' || line[1] > '9' || k_address_bytes[line[1] - '0'] == k_no_width) {
        return "unknown record type" + (line.size() < 2 ? std::string() : " " + character_text(line[1]));
    }
    Record record;
    record.type = line[1] - '0';
    if (auto fault = decode_bytes(line.substr(2))) return *fault;

    // The count byte covers the address, data and checksum bytes after it, so a count of 0x13
    // needs 19 more bytes, 20 decoded in all.
    const std::size_t count = bytes_[0];
    if (count != size_ - 1) {
        return "byte count " + std::to_string(count) + " does not match the " + std::to_string(size_ - 1) +
               " bytes that follow it";
    }
    const std::size_t address_bytes = k_address_bytes[static_cast<std::size_t>(record.type)];
    // The count must cover at least the address and the checksum, so an S1 record needs 3 or more;
    // exactly 3 gives empty data.
    if (count < address_bytes + 1) {
        return "byte count " + std::to_string(count) + " too small for an S" + std::to_string(record.type) +
               " record";
    }
    // The sum runs over the count, address and data bytes, and the checksum is the one's
    // complement of its low byte: a sum of 0x1FE expects 0x01.
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < size_; ++i) sum += bytes_[i];
    const auto expected = static_cast<std::uint8_t>(~sum);
    if (bytes_[size_ - 1] != expected) {
        return "bad checksum 0x" + hex_text(bytes_[size_ - 1], 2) + ", expected 0x" + hex_text(expected, 2);
    }
    // Address bytes are big-endian, so 01 02 03 in an S2 record give 0x010203.
    for (std::size_t i = 0; i < address_bytes; ++i) record.address = record.address << 8 | bytes_[1 + i];
    // The data is whatever lies between the address field and the checksum byte.
    record.data = std::span<const std::uint8_t>(bytes_).subspan(1 + address_bytes, count - address_bytes - 1);
    return record;
}

// An empty line also counts as blank.
bool is_blank(std::string_view line) {
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

// The line number goes with each record until the overlap check has named it.
struct NumberedRecord {
    DataRecord record;
    std::size_t line = 0;
};

// What the records of a file add up to as its lines are read.
class FileReader {
public:
    std::optional<std::string> take(const Record& record, std::size_t line);
    SrecordFile finish(std::size_t last_line);

private:
    std::vector<NumberedRecord> records_;
    std::uint64_t data_records_ = 0;  // empty ones too, as count records count them
    // Set by an S5 or S6 record; any data record after it is refused.
    bool counted_ = false;
    // Set by an S7, S8 or S9 record; any record after it is refused.
    bool ended_ = false;
};

std::optional<std::string> FileReader::take(const Record& record, std::size_t line) {
    if (ended_) return "record after the end record";
    switch (record.type) {
        // The checksum of an S0 header has already been verified; its content is ignored.
        case 0: return std::nullopt;
        case 1:
        case 2:
        case 3: {
            if (counted_) return "data record after the count record";
            ++data_records_;
            // An empty data record is counted but not kept, so it can never take part in an
            // overlap.
            if (record.data.empty()) return std::nullopt;
            DataRecord data{record.address, {record.data.begin(), record.data.end()}};
            // Checked in 64 bits. A record of 16 bytes from 0xFFFFFFF0 ends exactly at 2^32 and is
            // accepted; one more byte would be refused.
            if (data.end() > (std::uint64_t{1} << 32)) return "data runs past the end of the 32-bit address space";
            records_.push_back({std::move(data), line});
            return std::nullopt;
        }
        case 5:
        case 6:
            // The address field of a count record carries the number of data records read so far.
            if (record.address != data_records_) {
                return "record count " + std::to_string(record.address) + " does not match the " +
                       std::to_string(data_records_) + " data records before it";
            }
            // A second count record is checked against the same total, since no data record may
            // come between the two.
            counted_ = true;
            return std::nullopt;
        // Only S7, S8 and S9 get here, because decode has already refused S4 and non-digit types.
        default: ended_ = true; return std::nullopt;
    }
}

SrecordFile FileReader::finish(std::size_t last_line) {
    // Either kind of closing record is enough. The error names the last line that was read.
    if (!ended_ && !counted_) {
        return ReadError{last_line, "neither an end record (S7, S8, S9) nor a count record (S5, S6) at the end; "
                                    "the file may be cut short"};
    }
    const auto by_address = [](const NumberedRecord& a, const NumberedRecord& b) {
        return a.record.address < b.record.address;
    };
    // Sorting only when needed keeps files that are already in order linear. The stable sort keeps
    // file order among records that start at the same address.
    if (!std::is_sorted(records_.begin(), records_.end(), by_address)) {
        std::stable_sort(records_.begin(), records_.end(), by_address);
    }
    // After sorting, any overlap shows up between neighbours: if A overlaps a later C, it also
    // overlaps every record that starts between them.
    for (std::size_t i = 1; i < records_.size(); ++i) {
        const NumberedRecord& before = records_[i - 1];
        const NumberedRecord& after = records_[i];
        if (before.record.end() > after.record.address) {
            // The error is reported at whichever of the two lines comes later in the file, and
            // names the earlier one.
            const NumberedRecord& later = before.line > after.line ? before : after;
            const NumberedRecord& earlier = before.line > after.line ? after : before;
            return ReadError{later.line, "data at 0x" + hex_text(later.record.address, 8) +
                                             " overlaps the data of line " + std::to_string(earlier.line)};
        }
    }
    // The line numbers are dropped here, since no error can name them any more.
    std::vector<DataRecord> records;
    records.reserve(records_.size());
    for (NumberedRecord& numbered : records_) records.push_back(std::move(numbered.record));
    return records;
}

}  // namespace

std::string ReadError::text() const {
    return line == 0 ? what : "line " + std::to_string(line) + ": " + what;
}

// Reading stops at the first refused line, and nothing read before it is returned.
SrecordFile read_srecords(std::string_view text) {
    LineDecoder decoder;
    FileReader reader;
    std::size_t number = 0;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        // A last line with no newline takes the rest of the text.
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        // Every line is counted, blank ones included, so the reported numbers match the line
        // numbers of the text.
        ++number;
        // Only one trailing CR is removed, so lines may end in either LF or CR LF.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (is_blank(line)) continue;

        auto decoded = decoder.decode(line);
        if (auto* fault = std::get_if<std::string>(&decoded)) return ReadError{number, std::move(*fault)};
        if (auto fault = reader.take(std::get<Record>(decoded), number)) return ReadError{number, std::move(*fault)};
    }
    // number is now the last line read, which the error for a missing closing record names.
    return reader.finish(number);
}

SrecordFile read_srecord_file(const std::string& path) {
    // The size is taken from the file's stamp before any reading, so a file that is too large is
    // never loaded.
    const auto stamp = platform::file_stamp(path);
    if (!stamp) return ReadError{0, "no file at " + path};
    if (stamp->size > k_largest_file) {
        return ReadError{0, path + " is larger than " + std::to_string(k_largest_file) + " bytes"};
    }
    const auto text = platform::read_whole_file(path);
    if (!text) return ReadError{0, "cannot read " + path};
    return read_srecords(*text);
}

namespace {

// The narrowest address field that holds the record's address.
int data_type_for(std::uint32_t address) {
    // Addresses up to 0xFFFF take S1, those up to 0xFFFFFF take S2, and all the rest take S3.
    if (address <= 0xFFFF) return 1;
    return address <= 0xFFFFFF ? 2 : 3;
}

// Appends one line, with its count and checksum computed the way decode checks them.
void append_line(std::string& text, int type, std::uint32_t address, std::span<const std::uint8_t> data) {
    const std::size_t address_bytes = k_address_bytes[static_cast<std::size_t>(type)];
    const std::size_t count = address_bytes + data.size() + 1;
    unsigned sum = static_cast<unsigned>(count);
    text += 'S';
    text += static_cast<char>('0' + type);
    text += hex_text(count, 2);
    // Adds each address byte to the sum, just as decode sums them.
    for (std::size_t i = address_bytes; i-- > 0;) sum += (address >> (8 * i)) & 0xFF;
    text += hex_text(address, static_cast<int>(2 * address_bytes));
    for (const std::uint8_t byte : data) {
        sum += byte;
        text += hex_text(byte, 2);
    }
    text += hex_text(static_cast<std::uint8_t>(~sum), 2);
    text += '\n';
}

}  // namespace

std::string write_srecords(std::span<const DataRecord> records) {
    std::string text;
    // widest starts at 1, so a file with no data ends in S9.
    int widest = 1;
    std::size_t lines = 0;
    for (const DataRecord& record : records) {
        std::span<const std::uint8_t> rest(record.bytes);
        // A long record is split, and a piece past 0xFFFF needs a wider address than the first.
        for (std::uint32_t address = record.address; !rest.empty(); ++lines) {
            const int type = data_type_for(address);
            widest = std::max(widest, type);
            // The count byte allows at most 255 bytes, less the address and the checksum: 252 for
            // S1, 251 for S2 and 250 for S3.
            const std::size_t room = 255 - k_address_bytes[static_cast<std::size_t>(type)] - 1;
            const std::size_t size = std::min(room, rest.size());
            append_line(text, type, address, rest.first(size));
            address += static_cast<std::uint32_t>(size);
            rest = rest.subspan(size);
        }
    }
    // The count record is S5 for up to 0xFFFF records and S6 for up to 0xFFFFFF; with more
    // records, none is written.
    if (lines <= 0xFFFFFF) append_line(text, lines <= 0xFFFF ? 5 : 6, static_cast<std::uint32_t>(lines), {});
    append_line(text, 10 - widest, 0, {});  // S9, S8 or S7 to match the data records
    return text;
}

Placement place_records(std::span<const DataRecord> records, std::uint32_t base, std::uint32_t last,
                        std::span<std::uint8_t> buffer) {
    Placement placement;
    // An empty buffer or a reversed range places nothing, and counts nothing as outside either.
    if (buffer.empty() || last < base) return placement;
    // Computed in 64 bits so that last = 0xFFFFFFFF does not wrap. For example, base 0x1000 and
    // last 0x1FFF with a 0x800-byte buffer give an end of 0x1800.
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{last} + 1, std::uint64_t{base} + buffer.size());
    std::uint64_t placed_end = base;
    for (const DataRecord& record : records) {
        // Empty records are neither placed nor counted.
        if (record.bytes.empty()) continue;
        if (record.address < base || record.end() > end) {
            ++placement.outside;
            continue;
        }
        // The checks above keep address - base, plus the record's size, within the buffer.
        std::copy(record.bytes.begin(), record.bytes.end(), buffer.begin() + (record.address - base));
        placed_end = std::max(placed_end, record.end());
        ++placement.placed;
    }
    // Measured to the highest end placed, gaps included; 0 when nothing was placed.
    placement.image_length = static_cast<std::size_t>(placed_end - base);
    return placement;
}

}  // namespace kestrel::firmware
