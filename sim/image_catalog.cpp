// SPDX-License-Identifier: MIT
// The images on the programmer's two media: numbering, identifiers, where
// they live in device memory, how much room they take and leave.
#include <algorithm>
#include <cstdio>
#include <numeric>

#include "image_store.h"
#include "json_channel.h"

namespace kestrel::sim {

namespace {

// Spreads the identifiers over the whole range; odd, so no two agree.
constexpr std::uint32_t k_identifier_spread = 0x9E3779B1u;
// One past the largest 32-bit address, so an image placed beyond the 32-bit range is clamped to
// the last representable address instead of wrapping.
constexpr std::uint64_t k_no_address_end = 0x100000000ull;

// Sums in 32 bits, so a total past the 32-bit range wraps. An empty list gives 0.
std::uint32_t total_size(const std::vector<StoredImage>& images) {
    return std::accumulate(images.begin(), images.end(), std::uint32_t{0},
                           [](std::uint32_t sum, const StoredImage& image) { return sum + image.size_bytes; });
}

bool identifier_taken(const DeviceModel& device, const std::string& id) {
    auto same = [&](const StoredImage& image) { return image.unique_id == id; };
    return std::any_of(device.internal_images.begin(), device.internal_images.end(), same) ||
           std::any_of(device.external_images.begin(), device.external_images.end(), same);
}

// The image being named still has an empty identifier, so it cannot collide with itself. Every try
// advances images_named, including the ones rejected because the text is already used on either
// media.
std::string new_identifier(DeviceModel& device) {
    // Room for "img-", eight hex digits and the terminator.
    char text[16];
    do {
        // The multiply wraps modulo 2^32.
        const std::uint32_t value = ++device.images_named * k_identifier_spread;
        std::snprintf(text, sizeof text, "img-%08X", value);
    } while (identifier_taken(device, text));
    return text;
}

// New images go after the last one placed, so those already placed keep their addresses.
void place_images(std::vector<StoredImage>& images, std::uint32_t base) {
    // Address 0 marks an unplaced image. With nothing placed yet, the first unplaced image lands
    // at base.
    std::uint64_t end = base;
    for (const StoredImage& image : images)
        if (image.address != 0) end = std::max<std::uint64_t>(end, std::uint64_t{image.address} + image.size_bytes);
    // Example: base 0x1000 and one placed image at 0x1000 of 0x200 bytes gives end 0x1200.
    // Unplaced images of 0x100 bytes then go to 0x1200 and 0x1300, in vector order.
    for (StoredImage& image : images) {
        if (image.address != 0) continue;
        image.address = static_cast<std::uint32_t>(std::min(end, k_no_address_end - 1));
        end += image.size_bytes;
    }
}

// How the copy of one image into a read window lines up.
void copy_overlap(const StoredImage& image, std::uint64_t from, std::vector<std::uint8_t>& window) {
    // The extent uses the bytes actually held, not size_bytes, so an image configured by size
    // alone fills nothing in.
    const std::uint64_t start = image.address;
    const std::uint64_t end = start + image.bytes.size();
    const std::uint64_t first = std::max(start, from);
    const std::uint64_t last = std::min(end, from + window.size());
    // Example: an image of 10 bytes at 100 and a window of 10 from 105 give first 105 and last
    // 110, so image bytes 5 to 9 land in window slots 0 to 4.
    if (first >= last) return;
    std::copy(image.bytes.begin() + static_cast<std::ptrdiff_t>(first - start),
              image.bytes.begin() + static_cast<std::ptrdiff_t>(last - start),
              window.begin() + static_cast<std::ptrdiff_t>(first - from));
}

}  // namespace

// Numbers are 1-based and run through internal images, then external. With 2 internal and 3
// external images, number 4 is external_images[1]; 0 and 6 give nullptr.
const StoredImage* DeviceModel::image(std::size_t number) const {
    if (number == 0) return nullptr;
    if (number <= internal_images.size()) return &internal_images[number - 1];
    number -= internal_images.size();
    if (number <= external_images.size()) return &external_images[number - 1];
    return nullptr;
}

std::vector<StoredImage>& DeviceModel::images_on(Media media) {
    return media == Media::internal ? internal_images : external_images;
}

const std::vector<StoredImage>& DeviceModel::images_on(Media media) const {
    return media == Media::internal ? internal_images : external_images;
}

std::uint32_t DeviceModel::used_internal_bytes() const { return total_size(internal_images); }
std::uint32_t DeviceModel::used_external_bytes() const { return total_size(external_images); }
std::uint32_t DeviceModel::used_bytes(Media media) const { return total_size(images_on(media)); }

// Without a card the external capacity is 0, even when a capacity fault is set.
std::uint32_t DeviceModel::capacity_bytes(Media media) const {
    if (media == Media::internal) {
        if (store_faults.internal_capacity) return *store_faults.internal_capacity;
        return memory_variant == 0 ? k_small_internal_bytes : k_large_internal_bytes;
    }
    if (!card_present) return 0;
    return store_faults.external_capacity.value_or(card_size_bytes);
}

// Identifiers are assigned before placement, and the selection is left as it is.
void DeviceModel::settle_images() {
    for (auto* images : {&internal_images, &external_images})
        for (StoredImage& image : *images)
            if (image.unique_id.empty()) image.unique_id = new_identifier(*this);
    place_images(internal_images, k_internal_image_base);
    place_images(external_images, k_external_image_base);
}

// Erasing shifts every later image down one number. Only a selection now past the end is cleared,
// so a selection above the erased image ends up naming the image that followed it.
bool DeviceModel::erase_image(std::size_t number) {
    if (image(number) == nullptr) return false;
    if (number <= internal_images.size()) {
        internal_images.erase(internal_images.begin() + static_cast<std::ptrdiff_t>(number - 1));
    } else {
        external_images.erase(external_images.begin() +
                              static_cast<std::ptrdiff_t>(number - 1 - internal_images.size()));
    }
    drop_stale_selection();
    return true;
}

// Matching ignores case and the first match wins. An empty identifier returns 0, which image()
// treats as no image.
std::size_t DeviceModel::find_image(Media media, std::string_view unique_id) const {
    const std::string wanted = lower_case(unique_id);
    if (wanted.empty()) return 0;
    const auto& images = images_on(media);
    for (std::size_t i = 0; i < images.size(); ++i) {
        if (lower_case(images[i].unique_id) != wanted) continue;
        // Converts the media index into the shared number, so external indices are offset by the
        // internal count.
        return (media == Media::internal ? 0 : internal_images.size()) + i + 1;
    }
    return 0;
}

void DeviceModel::drop_stale_selection() {
    if (selected_image > image_count()) selected_image = 0;
}

std::vector<std::uint8_t> read_image_memory(const DeviceModel& device, std::uint32_t address, std::size_t count) {
    // Bytes no image covers keep k_erased_byte. Where images overlap, the later copy wins, and
    // external images are copied after internal ones.
    std::vector<std::uint8_t> window(count, k_erased_byte);
    for (const auto* images : {&device.internal_images, &device.external_images})
        for (const StoredImage& image : *images)
            if (image.address != 0) copy_overlap(image, address, window);
    return window;
}

}  // namespace kestrel::sim
