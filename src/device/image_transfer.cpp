// SPDX-License-Identifier: MIT
#include "device/image_transfer.h"

#include <algorithm>
#include <array>

#include "device/command_set.h"
#include "device/image_store.h"

namespace kestrel::device::transfer {

namespace {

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

// Whether a chunk that starts `chunk_offset` bytes into its block equals the
// image, leaving out the block's byte 24.
bool equal_but_mutable_byte(std::span<const std::uint8_t> stored, std::span<const std::uint8_t> expected,
                            std::uint64_t chunk_offset) {
    const std::uint64_t skip = image::k_block_mutable_byte;
    if (skip < chunk_offset || skip >= chunk_offset + stored.size()) return std::ranges::equal(stored, expected);
    const auto at = static_cast<std::size_t>(skip - chunk_offset);
    return std::ranges::equal(stored.first(at), expected.first(at)) &&
           std::ranges::equal(stored.subspan(at + 1), expected.subspan(at + 1));
}

// One block: n bytes from `device_address` against image bytes from the
// block's offset, except the byte the programmer may change.
// Bytes beyond the file were never sent, so there is nothing stored to
// compare them with; a hostile length cannot make the compare run on.
std::uint64_t compared_length(const image::PlainImage& plain, const image::Block& block) {
    const std::uint64_t held = plain.size() - std::min<std::uint64_t>(block.offset, plain.size());
    return std::min<std::uint64_t>(block.length, held);
}

// How far a compare has come across all blocks, for the progress observer.
struct CompareProgress {
    const TransferProgress& observer;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

bool block_matches(DeviceReader& reader, const image::PlainImage& plain, const image::Block& block,
                   std::uint32_t device_address, CompareProgress& progress) {
    const std::uint64_t length = compared_length(plain, block);
    for (std::uint64_t done = 0; done < length; done += store::k_read_chunk) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(store::k_read_chunk, length - done));
        const auto stored = reader.read(static_cast<std::uint32_t>(device_address + done), count);
        if (stored.size() != count) return false;
        const auto expected = plain.bytes().subspan(static_cast<std::size_t>(block.offset + done), count);
        if (!equal_but_mutable_byte(stored, expected, done)) return false;
        progress.done += count;
        progress.observer.report(progress.done, progress.total);
    }
    return true;
}

}  // namespace

bool send_image_data(link::Link& link, std::span<const std::uint8_t> bytes, const TransferProgress& progress) {
    for (std::size_t at = 0; at < bytes.size(); at += store::k_max_data_block) {
        const std::size_t count = std::min(store::k_max_data_block, bytes.size() - at);
        if (!store::send_data_block(link, bytes.subspan(at, count))) return false;
        progress.report(at + count, bytes.size());
    }
    return true;
}

bool update_from_file(link::Link& link, image::ImageFiles& files, const std::string& path, std::uint8_t media,
                      const TransferProgress& progress) {
    if (files.is_encrypted_image(path)) return false;
    const image::TextResult summary = files.summary(path);
    const auto size = summary.ok() ? image::summary_integer(summary.text, "image_size") : std::nullopt;
    if (!size) return false;
    // A file that cannot be sent whole must not empty the media first.
    const auto data = files.transfer_data(path);
    if (!data) return false;
    if (!store::open_for_update(link, media, size_in_kb(*size)) || !store::no_error_reported(link)) return false;
    if (!send_image_data(link, *data, progress) || !store::no_error_reported(link)) return false;
    return store::close_store(link) && store::no_error_reported(link);
}

bool compare_with_file(link::Link& link, image::ImageFiles& files, const std::string& path, std::uint8_t media,
                       bool current_generation, const TransferProgress& observer) {
    const image::PlainImage* plain = files.plain_image(path);
    if (plain == nullptr || plain->empty()) return false;
    const std::vector<image::Block> blocks = image::block_chain(*plain);
    if (blocks.empty()) return false;
    DeviceReader reader(link, current_generation || media == commands::k_media_internal);
    CompareProgress progress{observer};
    for (const image::Block& block : blocks) progress.total += compared_length(*plain, block);
    for (const image::Block& block : blocks) {
        const auto start = store::image_start_address(link);
        if (!start) return false;
        const std::uint32_t offset = current_generation
                                         ? static_cast<std::uint32_t>(block.offset)
                                         : block.start_address - blocks.front().start_address;
        if (!block_matches(reader, *plain, block, *start + offset, progress)) return false;
    }
    return !link.failed();
}

}  // namespace kestrel::device::transfer
