// SPDX-License-Identifier: MIT
#include "device/image_transfer.h"

#include <algorithm>
#include <array>

#include "device/command_set.h"
#include "device/image_store.h"
#include "platform/file_access.h"
#include "support/trace_log.h"

namespace kestrel::device::transfer {

namespace {

using support::Fault;

constexpr std::size_t k_data_line_characters = 32;
constexpr std::size_t k_longest_line = 255;
constexpr std::uint16_t k_no_error = 0;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool is_comment(std::string_view line) {
    const auto first = line.find_first_not_of(" \t");
    return first != std::string_view::npos && line[first] == ';';
}

// Appends the 16 bytes of one data line; false for a pair that is not hexadecimal.
bool append_line_bytes(std::string_view line, std::vector<std::uint8_t>& out) {
    for (std::size_t at = 0; at < line.size(); at += 2) {
        const int high = hex_value(line[at]);
        const int low = hex_value(line[at + 1]);
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return true;
}

bool store_reports_no_error(link::Link& link) { return commands::last_error_code(link) == k_no_error; }

std::uint16_t size_in_kb(std::int64_t bytes) {
    if (bytes <= 0) return 0;
    return static_cast<std::uint16_t>(std::min<std::int64_t>(bytes >> 10, 0xFFFF));
}

// Reads `count` bytes of the programmer's memory at `address` in chunks.
class DeviceReader {
public:
    DeviceReader(link::Link& link, bool word_command) : link_(link), word_command_(word_command) {}
    std::span<const std::uint8_t> read(std::uint32_t address, std::size_t count) {
        const std::span<std::uint8_t> out(chunk_.data(), count);
        const bool read = word_command_ ? store::read_image_memory(link_, address, out)
                                        : store::read_card_memory(link_, address, out);
        return read ? std::span<const std::uint8_t>(out) : std::span<const std::uint8_t>();
    }

private:
    link::Link& link_;
    bool word_command_;
    std::array<std::uint8_t, store::k_read_chunk> chunk_;
};

// One block: n bytes from `device_address` against image bytes from the
// block's offset, except the byte the programmer may change.
bool block_matches(DeviceReader& reader, const image::PlainImage& plain, const image::Block& block,
                   std::uint32_t device_address) {
    // Bytes beyond the file were never sent, so there is nothing stored to
    // compare them with; a hostile length cannot make the compare run on.
    const std::uint64_t held = plain.size() - std::min<std::uint64_t>(block.offset, plain.size());
    const std::uint64_t length = std::min<std::uint64_t>(block.length, held);
    for (std::uint64_t done = 0; done < length; done += store::k_read_chunk) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(store::k_read_chunk, length - done));
        const auto stored = reader.read(static_cast<std::uint32_t>(device_address + done), count);
        if (stored.size() != count) return false;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t in_block = done + i;
            if (in_block == image::k_block_mutable_byte) continue;
            if (stored[i] != plain.at(block.offset + in_block)) return false;
        }
    }
    return true;
}

}  // namespace

support::Outcome<std::vector<std::uint8_t>> file_data_bytes(const std::string& path) {
    const auto text = platform::read_whole_file(path);
    if (!text) return Fault::not_available;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text->size() / 2);
    std::string_view rest(*text);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = line.substr(0, k_longest_line);
        if (line.size() != k_data_line_characters || is_comment(line)) continue;
        if (!append_line_bytes(line, bytes)) return Fault::malformed;
    }
    return bytes;
}

bool send_image_data(link::Link& link, std::span<const std::uint8_t> bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += store::k_max_data_block) {
        const std::size_t count = std::min(store::k_max_data_block, bytes.size() - at);
        if (!store::send_data_block(link, bytes.subspan(at, count))) return false;
    }
    return true;
}

bool update_from_file(link::Link& link, image::ImageFiles& files, const std::string& path, std::uint8_t media) {
    if (files.is_encrypted_image(path)) return false;
    const image::TextResult summary = files.summary(path);
    const auto size = summary.ok() ? image::summary_integer(summary.text, "image_size") : std::nullopt;
    if (!size) return false;
    // A file that cannot be sent whole must not empty the media first.
    const auto data = file_data_bytes(path);
    if (!data) return false;
    if (!store::open_for_update(link, media, size_in_kb(*size)) || !store_reports_no_error(link)) return false;
    if (!send_image_data(link, *data) || !store_reports_no_error(link)) return false;
    return store::close_store(link) && store_reports_no_error(link);
}

bool compare_with_file(link::Link& link, image::ImageFiles& files, const std::string& path, std::uint8_t media,
                       bool current_generation) {
    const image::PlainImage* plain = files.plain_image(path);
    if (plain == nullptr || plain->empty()) return false;
    const std::vector<image::Block> blocks = image::block_chain(*plain);
    if (blocks.empty()) return false;
    DeviceReader reader(link, current_generation || media == commands::k_media_internal);
    for (const image::Block& block : blocks) {
        const auto start = store::image_start_address(link);
        if (!start) return false;
        const std::uint32_t offset = current_generation
                                         ? static_cast<std::uint32_t>(block.offset)
                                         : block.start_address - blocks.front().start_address;
        if (!block_matches(reader, *plain, block, *start + offset)) return false;
    }
    return !link.failed();
}

}  // namespace kestrel::device::transfer
