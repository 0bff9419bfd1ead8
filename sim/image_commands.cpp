// SPDX-License-Identifier: MIT
// The word commands about images already stored: where the selected one
// lives, reading the image memory, and erasing an image by its number.
#include "image_store.h"
#include "link_reply.h"
#include "wire.h"

namespace kestrel::sim {

namespace {

using link_reply::acknowledged;
using link_reply::exact;
using link_reply::words;
using wire::get16;
using wire::get32;

constexpr std::uint32_t k_no_address = 0xFFFFFFFF;

Reply start_address(ProgrammerState& state, const Request&) {
    DeviceModel& device = state.device;
    device.settle_images();
    const StoredImage* image = device.image(device.selected_image);
    const std::uint32_t address = image ? image->address : k_no_address;
    return words({static_cast<std::uint16_t>(address >> 16), static_cast<std::uint16_t>(address)});
}

// Address (4), count (2): the bytes packed two to a word, an odd count
// leaving the low half of the last word empty.
Reply read_memory(ProgrammerState& state, const Request& request) {
    state.device.settle_images();
    std::vector<std::uint8_t> payload =
        read_image_memory(state.device, get32(request.bytes, 1), get16(request.bytes, 5));
    if (payload.size() % 2 != 0) payload.push_back(0x00);
    return acknowledged(std::move(payload));
}

Reply erase_by_number(ProgrammerState& state, const Request& request) {
    if (state.device.erase_image(request.bytes[1])) return words({0x0000, 0x0000});
    return words({k_not_erased_word, k_not_erased_word});
}

}  // namespace

void add_image_commands(CommandTable& table) {
    constexpr std::uint8_t ch = k_channel_link;
    table.set(ch, 2, exact(6, read_memory));
    table.set(ch, 30, exact(0, start_address));
    table.set(ch, 135, exact(1, erase_by_number));
}

}  // namespace kestrel::sim
