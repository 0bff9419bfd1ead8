// SPDX-License-Identifier: MIT
// The word commands that arrive on the link channel: images, execution,
// dynamic data, the small device switches and the link test (the commands
// that store, read and erase images live beside it). Every answer
// ends with the acknowledgement byte; a request of the wrong shape gets the
// unknown answer (no acknowledgement), which fails the host's link just as
// real hardware that misread a command would.
#include <algorithm>
#include <string>

#include "image_store.h"
#include "link_reply.h"
#include "run_timing.h"
#include "simulator.h"
#include "wire.h"

namespace kestrel::sim {

namespace {

using wire::put16;
using wire::put32;
using link_reply::acknowledged;
using link_reply::exact;
using link_reply::misshapen;
using link_reply::refused;
using link_reply::word_reply;

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t k_two_byte_code = 7;
constexpr std::uint8_t k_link_test = 148;
constexpr std::uint8_t k_link_test_pattern = 0xAA;
constexpr std::size_t k_address_bytes = 4;

std::uint32_t address_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
           bytes[at + 3];
}

Reply count_internal(ProgrammerState& state, const Request&) {
    return word_reply(static_cast<std::uint16_t>(std::min<std::size_t>(state.device.internal_images.size(), 255)));
}

Reply count_external(ProgrammerState& state, const Request&) {
    return word_reply(static_cast<std::uint16_t>(std::min<std::size_t>(state.device.external_images.size(), 255)));
}

// Any number is taken; a start then finds out whether the image exists.
Reply select_image(ProgrammerState& state, const Request& request) {
    state.device.selected_image = request.bytes[1];
    return acknowledged();
}

Reply describe_image(ProgrammerState& state, const Request& request) {
    const StoredImage* image = state.device.image(request.bytes[1]);
    if (image == nullptr) return acknowledged();
    return acknowledged(std::vector<std::uint8_t>(image->description.begin(), image->description.end()));
}

Reply start_selected(ProgrammerState& state, const Request&) {
    DeviceModel& device = state.device;
    const StoredImage* image = device.image(device.selected_image);
    device.result_shown = true;
    if (image == nullptr) {
        device.running = false;
        device.current_run = RunRecord{"No image " + std::to_string(device.selected_image)};
        device.last_error_code = device.missing_image_error;
        device.last_error_address = 0;
        return refused();
    }
    device.running = true;
    device.current_run = start_run(*image, device.tick_clock);
    device.busy_polls_seen = 0;
    device.started = Clock::now();
    device.last_error_code = 0;
    device.last_error_address = 0;
    if (device.boards.size() == DeviceModel::k_boards_kept) device.boards.pop_front();
    device.boards.push_back(device.target_memory);
    ++state.counters.executions_started;
    return acknowledged();
}

Reply execution_status(ProgrammerState& state, const Request&) {
    DeviceModel& device = state.device;
    ++state.counters.status_polls;
    if (device.running) {
        const bool polls_left = device.busy_polls_seen < device.plan.busy_polls;
        const bool time_left = Clock::now() - device.started < device.plan.busy_time;
        if (polls_left || time_left) {
            ++device.busy_polls_seen;
            return word_reply(device.plan.busy_code);
        }
        device.running = false;
        finish_run(device);
        device.last_error_code = device.plan.error_code;
        device.last_error_address = device.plan.error_address;
    }
    return word_reply(0x0000);
}

// A host whose store request was refused because another host held the
// store hears that once; everyone else hears the programmer's last error.
Reply last_error_code(ProgrammerState& state, const Request&) {
    auto& refusals = state.device.store_refusals;
    if (const auto refused = refusals.find(state.requester); refused != refusals.end()) {
        const std::uint16_t code = refused->second;
        refusals.erase(refused);
        return word_reply(code);
    }
    return word_reply(state.device.last_error_code);
}

Reply last_error_address(ProgrammerState& state, const Request&) {
    std::vector<std::uint8_t> payload;
    put32(payload, state.device.last_error_address);
    return acknowledged(std::move(payload));
}

// Code, address, then the count in one byte (below 256) or two.
Reply dynamic_read(ProgrammerState& state, const Request& request) {
    const auto& bytes = request.bytes;
    const std::size_t count_at = 1 + k_address_bytes;
    if (bytes.size() != count_at + 1 && bytes.size() != count_at + 2) return misshapen(state);
    const std::uint32_t address = address_at(bytes, 1);
    const std::size_t count =
        bytes.size() == count_at + 1 ? bytes[count_at] : (std::size_t{bytes[count_at]} << 8 | bytes[count_at + 1]);
    const DeviceModel& device = state.device;
    std::vector<std::uint8_t> payload;
    payload.reserve(count + 9);
    for (std::size_t i = 0; i < count; ++i) {
        const auto found = device.target_memory.find(static_cast<std::uint32_t>(address + i));
        payload.push_back(found == device.target_memory.end() ? k_erased_byte : found->second);
    }
    // Two bytes to a word: an odd count leaves the low half of the last one empty.
    if (count % 2 != 0) payload.push_back(0x00);
    put16(payload, device.dynamic_status);
    if (dynamic_status_carries_address(device.dynamic_status)) put32(payload, device.dynamic_error_address);
    return acknowledged(std::move(payload));
}

Reply dynamic_program(ProgrammerState& state, const Request& request) {
    const auto& bytes = request.bytes;
    if (bytes.size() < 1 + k_address_bytes + 1) return misshapen(state);
    if (state.device.refuse_dynamic_program) return refused();
    const std::uint32_t address = address_at(bytes, 1);
    for (std::size_t i = 1 + k_address_bytes; i < bytes.size(); ++i)
        state.device.target_memory[static_cast<std::uint32_t>(address + (i - 1 - k_address_bytes))] = bytes[i];
    return acknowledged();
}

Reply memory_variant(ProgrammerState& state, const Request&) { return word_reply(state.device.memory_variant); }

Reply toggle_power(ProgrammerState& state, const Request&) {
    state.device.target_power = !state.device.target_power;
    return acknowledged();
}

Reply security_code(ProgrammerState& state, const Request& request) {
    std::copy_n(request.bytes.begin() + 1, state.device.security_code.size(), state.device.security_code.begin());
    return acknowledged();
}

Reply feature_set(ProgrammerState& state, const Request& request) {
    state.device.feature_a = static_cast<std::uint16_t>(request.bytes[1] << 8 | request.bytes[2]);
    state.device.feature_b = static_cast<std::uint16_t>(request.bytes[3] << 8 | request.bytes[4]);
    return acknowledged();
}

Reply feature_query(ProgrammerState& state, const Request&) {
    return word_reply(state.device.feature_query_answer ? 1 : 0);
}

// 7, 148, the block, and a final byte: one leading byte, every block byte
// XOR 0xAA, one trailing byte.
Reply link_test(ProgrammerState& state, const Request& request) {
    const auto& bytes = request.bytes;
    std::vector<std::uint8_t> payload;
    payload.reserve(bytes.size());
    payload.push_back(0x00);
    for (std::size_t i = 2; i + 1 < bytes.size(); ++i)
        payload.push_back(static_cast<std::uint8_t>(bytes[i] ^ k_link_test_pattern));
    payload.push_back(0x00);
    ++state.device.link_tests;
    ++state.counters.link_tests;
    return acknowledged(std::move(payload));
}

// Code 7 carries both image data (a count that matches the bytes that
// follow) and the link test; what is neither is a data block gone wrong.
Reply code_seven(ProgrammerState& state, const Request& request) {
    const auto& bytes = request.bytes;
    if (bytes.size() < 3) return misshapen(state);
    if (!is_image_data_block(bytes) && bytes[1] == k_link_test) return link_test(state, request);
    return image_data_block(state, request);
}

}  // namespace

void add_link_commands(CommandTable& table) {
    constexpr std::uint8_t ch = k_channel_link;
    table.set(ch, k_two_byte_code, code_seven);
    table.set(ch, 11, exact(0, memory_variant));
    table.set(ch, 20, exact(0, toggle_power));
    table.set(ch, 21, exact(8, security_code));
    table.set(ch, 27, exact(0, count_internal));
    table.set(ch, 28, exact(1, select_image));
    table.set(ch, 46, dynamic_read);
    table.set(ch, 50, exact(1, describe_image));
    table.set(ch, 51, exact(0, last_error_code));
    table.set(ch, 56, exact(0, last_error_address));
    table.set(ch, 65, exact(0, start_selected));
    table.set(ch, 93, dynamic_program);
    table.set(ch, 95, exact(0, execution_status));
    table.set(ch, 102, exact(0, count_external));
    table.set(ch, 152, exact(4, feature_set));
    table.set(ch, 153, exact(0, feature_query));
}

}  // namespace kestrel::sim
