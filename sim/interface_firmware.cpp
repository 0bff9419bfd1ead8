// SPDX-License-Identifier: MIT
#include "interface_firmware.h"

#include <algorithm>
#include <cstdio>

#include "support/byte_order.h"
#include "support/checksums.h"

namespace kestrel::sim {

namespace {

// Erased flash reads as this value, and the erase paths below fill with it, so a stored page
// holding only this value reads the same as a page that was never stored.
constexpr std::uint8_t k_erased = 0xFF;

// Calls `piece(page_number, offset_in_page, length)` for each page a range
// touches. 64-bit ends, so a range that runs past 2^32 stops there instead
// of wrapping round to address 0.
template <typename Piece>
void for_each_piece(std::uint32_t address, std::size_t count, Piece piece) {
    // A range is cut into pieces that stay within one page. For example, address 4090 with count
    // 10 gives page 0, offset 4090, length 6, and then page 1, offset 0, length 4.
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{address} + count, std::uint64_t{1} << 32);
    for (std::uint64_t at = address; at < end;) {
        const auto page = static_cast<std::uint32_t>(at / SparseFlash::k_page_bytes);
        const auto offset = static_cast<std::size_t>(at % SparseFlash::k_page_bytes);
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(SparseFlash::k_page_bytes - offset, end - at));
        // A false return from the callback ends the walk early; every caller in this file returns
        // true.
        if (!piece(page, offset, length)) return;
        at += length;
    }
}

// The all-erased page is built once and shared. It stands in for pages that are not stored, and it
// is copied in as the starting content of new pages.
const std::array<std::uint8_t, SparseFlash::k_page_bytes>& erased_page() {
    static const auto page = [] {
        std::array<std::uint8_t, SparseFlash::k_page_bytes> bytes;
        bytes.fill(k_erased);
        return bytes;
    }();
    return page;
}

}  // namespace

std::vector<std::uint8_t> SparseFlash::read(std::uint32_t address, std::size_t count) const {
    std::vector<std::uint8_t> bytes;
    for_each_piece(address, count, [&](std::uint32_t page, std::size_t offset, std::size_t length) {
        const auto found = pages_.find(page);
        // A page that is not stored is read from the shared erased page and is not added to the
        // map. The result is shorter than count only when the range is cut at 2^32.
        const Page& source = found == pages_.end() ? erased_page() : found->second;
        bytes.insert(bytes.end(), source.begin() + static_cast<std::ptrdiff_t>(offset),
                     source.begin() + static_cast<std::ptrdiff_t>(offset + length));
        return true;
    });
    return bytes;
}

void SparseFlash::write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    std::size_t taken = 0;
    for_each_piece(address, bytes.size(), [&](std::uint32_t page, std::size_t offset, std::size_t length) {
        // A page that did not exist starts fully erased, so the bytes of that page outside the
        // written range read 0xFF. Bytes already stored in the range are overwritten as given.
        auto [slot, added] = pages_.try_emplace(page);
        if (added) slot->second = erased_page();
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(taken), length,
                    slot->second.begin() + static_cast<std::ptrdiff_t>(offset));
        // This keeps the source position across pieces, so each piece copies the next stretch of
        // the span.
        taken += length;
        return true;
    });
}

void SparseFlash::erase(std::uint32_t address, std::size_t count) {
    for_each_piece(address, count, [&](std::uint32_t page, std::size_t offset, std::size_t length) {
        const auto found = pages_.find(page);
        // A page that is not stored already reads erased, so there is nothing to do.
        if (found == pages_.end()) return true;
        // A whole-page erase drops the page, so pages_in_use falls. A partial erase keeps the page
        // and fills only its stretch.
        if (length == k_page_bytes) {
            pages_.erase(found);
        } else {
            std::fill_n(found->second.begin() + static_cast<std::ptrdiff_t>(offset), length, k_erased);
        }
        return true;
    });
}

bool SparseFlash::blank(std::uint32_t address, std::size_t count) const {
    bool blank = true;
    // Only the pages in use can hold anything but erased bytes.
    const std::uint64_t end = std::uint64_t{address} + count;
    // Only stored pages from the address's page onward are visited. Pages that are not stored
    // count as blank, and the loop stops at the first non-erased stretch.
    for (auto it = pages_.lower_bound(address / k_page_bytes); blank && it != pages_.end(); ++it) {
        const std::uint64_t page_start = std::uint64_t{it->first} * k_page_bytes;
        // Pages are ordered by number, so the first page that starts at or beyond the range's end
        // ends the search.
        if (page_start >= end) break;
        const std::uint64_t from = std::max<std::uint64_t>(page_start, address);
        const std::uint64_t to = std::min<std::uint64_t>(page_start + k_page_bytes, end);
        blank = std::all_of(it->second.begin() + static_cast<std::ptrdiff_t>(from - page_start),
                            it->second.begin() + static_cast<std::ptrdiff_t>(to - page_start),
                            [](std::uint8_t byte) { return byte == k_erased; });
    }
    return blank;
}

std::uint32_t SparseFlash::crc32(std::uint32_t address, std::size_t count) const {
    std::uint32_t crc = 0;
    for_each_piece(address, count, [&](std::uint32_t page, std::size_t offset, std::size_t length) {
        const auto found = pages_.find(page);
        const Page& source = found == pages_.end() ? erased_page() : found->second;
        // The running value is passed into each piece, so the pieces chain across page boundaries.
        // Pages that are not stored contribute erased bytes.
        crc = support::crc32(std::span(source).subspan(offset, length), crc);
        return true;
    });
    return crc;
}

std::optional<std::uint32_t> version_marker(const SparseFlash& flash, std::uint32_t section_base) {
    // The eight bytes are the four-byte tag followed by the four-byte version.
    const std::vector<std::uint8_t> marker = flash.read(section_base + k_version_marker_offset, 8);
    // Fewer than eight bytes come back only when the range reaches the top of the 32-bit space,
    // and that case counts as no marker.
    if (marker.size() != 8 || !std::equal(k_version_marker_tag.begin(), k_version_marker_tag.end(), marker.begin()))
        return std::nullopt;
    return support::read_be32(marker, 4);
}

std::string version_text(std::uint32_t version) {
    char text[24];
    // For example, 123 gives "1.23" and 5 gives "0.05". The buffer holds the longest split of a
    // 32-bit value.
    std::snprintf(text, sizeof text, "%u.%02u", version / 100, version % 100);
    return text;
}

}  // namespace kestrel::sim
