// SPDX-License-Identifier: MIT
// The programmer's image store as the interface requests see it: the
// external card, memory in use, formatting the card, and reading the image
// memory the way older programmers read their card.
#include "image_store.h"
#include "simulator.h"
#include "wire.h"

namespace kestrel::sim {

namespace {

using wire::get32;
using wire::put32;

constexpr std::size_t k_card_label_bytes = 255;
constexpr std::size_t k_memory_read_bytes = 9;  // code, address, count

// Present flag, the label in its fixed 255-byte field, the size, one more value.
Reply card_information(ProgrammerState& state, const Request&) {
    const DeviceModel& device = state.device;
    Reply reply = Reply::of({static_cast<std::uint8_t>(device.card_present ? 1 : 0)});
    std::vector<std::uint8_t> label(k_card_label_bytes, 0);
    std::copy_n(device.card_label.begin(), std::min(device.card_label.size(), k_card_label_bytes), label.begin());
    reply.payload.insert(reply.payload.end(), label.begin(), label.end());
    put32(reply.payload, device.card_present ? device.card_size_bytes : 0);
    put32(reply.payload, device.card_further);
    return reply;
}

Reply used_internal(ProgrammerState& state, const Request&) {
    Reply reply = Reply::of({});
    put32(reply.payload, state.device.used_internal_bytes());
    return reply;
}

// The card reports the last byte in use rather than a count.
Reply used_external(ProgrammerState& state, const Request&) {
    const std::uint32_t used = state.device.used_external_bytes();
    Reply reply = Reply::of({});
    put32(reply.payload, used == 0 ? 0 : used - 1);
    return reply;
}

Reply format_card(ProgrammerState& state, const Request&) {
    if (!state.device.card_present) return Reply::of({0x00});
    state.device.external_images.clear();
    state.device.drop_stale_selection();
    return Reply::of({0x01});
}

// Address and count, both 4 bytes; exactly `count` bytes come back. A count
// beyond what one reply should carry gets the failed status instead.
Reply read_memory(ProgrammerState& state, const Request& request) {
    if (request.bytes.size() != k_memory_read_bytes) return Reply::of({0x00});
    const std::uint32_t count = get32(request.bytes, 5);
    if (count > k_largest_interface_read) return Reply::of({0x00});
    state.device.settle_images();
    return Reply::of(read_image_memory(state.device, get32(request.bytes, 1), count));
}

}  // namespace

void DeviceModel::restart() {
    selected_image = 0;
    running = false;
    busy_polls_seen = 0;
    result_shown = false;
}

bool dynamic_status_carries_address(std::uint16_t status) {
    if (status == 0) return false;
    if ((status & 0xFFF0) == 0x7000) return status == 0x7007 || status == 0x7008;
    return (status >> 8) != 0 && (status & 0xFF) > 2;
}

void add_image_store_requests(CommandTable& table) {
    table.set(k_channel_interface, 0x28, read_memory);
    table.set(k_channel_interface, 0x2A, format_card);
    table.set(k_channel_interface, 0x2B, card_information);
    table.set(k_channel_interface, 0x2C, used_internal);
    table.set(k_channel_interface, 0x2D, used_external);
}

}  // namespace kestrel::sim
