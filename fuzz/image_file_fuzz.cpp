// SPDX-License-Identifier: MIT
// Image files come from whoever built them; no text may crash the reader,
// make it read outside the image, allocate beyond what the file brought, or
// walk the block chain without end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "device/image_file.h"

using namespace kestrel::device::image;

namespace {
void check_chain(const PlainImage& image) {
    std::uint64_t previous = 0;
    bool first = true;
    for (const Block& block : block_chain(image)) {
        if (block.offset >= image.size() || (!first && block.offset <= previous)) std::abort();
        previous = block.offset;
        first = false;
    }
}

void check_metadata(const PlainImage& image) {
    const auto strings = metadata_strings(image);
    if (!strings) return;
    std::size_t total = 0;
    for (const std::string& text : *strings) total += text.size();
    if (total > image.size()) std::abort();
    if (metadata_document_text(*strings).empty()) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const PlainImage image = PlainImage::from_file_text(text);
    if (image.size() > size / 2) std::abort();  // 32 digits make 16 bytes
    // What would be sent is never more than what was read, and a file that
    // sends whole reads as an image of exactly its length.
    if (const auto sent = data_line_bytes(text); sent && sent->size() != image.size()) std::abort();
    check_chain(image);
    check_metadata(image);
    // Judging a file walks its chain, records and metadata: it must end, and
    // never pass a file whose data lines are damaged.
    if (soundness(image) == k_ok && image.has_damaged_line()) std::abort();
    if (const auto summary = summarize(image)) {
        if (summary->description.size() > 2 * (k_description_end - k_description_offset)) std::abort();
        if (summary_document_text(*summary).empty()) std::abort();
    }
    return 0;
}
