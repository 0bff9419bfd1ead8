// SPDX-License-Identifier: MIT
// The requests a host sends on the interface channels to identify a
// programmer and bring a connection up, and the framework queries that
// current-generation programmers answer during identification.

#include <arpa/inet.h>

#include "firmware_update.h"
#include "simulator.h"
#include "wire.h"

namespace kestrel::sim {

namespace {

using wire::put32;

Reply seconds_reply(std::uint32_t seconds) {
    Reply reply = Reply::of({});
    put32(reply.payload, seconds);
    return reply;
}

// Interface status requests answer one byte; nonzero means done.
Reply status_done(ProgrammerState&, const Request&) { return Reply::of({0x01}); }

constexpr std::uint8_t k_link_ack = 0xEE;
constexpr std::uint8_t k_framework_prefix = 7;
constexpr std::uint8_t k_framework_section = 162;
constexpr std::uint8_t k_framework_bootloader = 163;

// Framework requests are link traffic: code 7, a second code byte, then
// arguments; every reply ends with the link acknowledgement byte.
Reply framework_request(ProgrammerState& state, const Request& request) {
    if (request.bytes.size() >= 2 && request.bytes[1] == k_framework_section) {
        // One reply serves both readers: the version reader takes the first
        // two words, the section reader the whole text after them.
        const std::uint8_t section = request.bytes.size() >= 3 ? request.bytes[2] : 0;
        Reply reply = Reply::of({});
        put32(reply.payload, framework_section_version(state, section));
        const std::string text = std::to_string(section) + " " + state.identity.name;
        reply.payload.insert(reply.payload.end(), text.begin(), text.end());
        reply.payload.push_back(k_link_ack);
        return reply;
    }
    if (request.bytes.size() >= 2 && request.bytes[1] == k_framework_bootloader) {
        return Reply::of({state.device.firmware.in_bootloader ? std::uint8_t{1} : std::uint8_t{0}, k_link_ack});
    }
    if (auto reply = framework_update_request(state, request)) return *reply;
    return Reply::of({0x00});
}

}  // namespace

CommandTable default_command_table() {
    CommandTable table;
    constexpr std::uint8_t ch1 = k_channel_interface;
    constexpr std::uint8_t ch2 = k_channel_interface_control;

    table.set(ch1, 0x0A, [](ProgrammerState& state, const Request&) {
        return Reply::of(std::vector<std::uint8_t>(state.identity.mac.begin(), state.identity.mac.end()));
    });
    // Over USB the host reads the device's kind and name from this text.
    table.set(ch1, 0x0B, [](ProgrammerState& state, const Request& request) {
        if (request.face != Face::usb) return Reply::text(state.identity.identification);
        const std::string& text = state.identity.usb_identification;
        return Reply::text(text.empty() ? device_information_line(state.identity) : text);
    });
    // A programmer on USB tells its network address, so that a host can
    // match it with the one it sees on the network.
    table.set(ch1, 0x06, [](ProgrammerState& state, const Request& request) {
        if (request.face != Face::usb) return Reply::of({0x00});
        in_addr address{};
        if (state.address.empty() || inet_pton(AF_INET, state.address.c_str(), &address) != 1) address.s_addr = 0;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address.s_addr);
        return Reply::of({bytes[0], bytes[1], bytes[2], bytes[3]});
    });
    table.set(ch1, 0x10, [](ProgrammerState& state, const Request&) {
        return seconds_reply(state.identity.first_duration_s);
    });
    table.set(ch1, 0x11, [](ProgrammerState& state, const Request&) {
        return seconds_reply(state.identity.second_duration_s);
    });
    table.set(ch1, 0x16, [](ProgrammerState& state, const Request&) { return Reply::text(state.identity.name); });
    // First contact after a serial open: the host only needs an answer.
    table.set(ch1, 0x18, status_done);
    table.set(ch1, 0x1D, [](ProgrammerState& state, const Request&) {
        return Reply::text(state.identity.firmware_version);
    });
    // Hosts of model-0 programmers ask for word 14 separately.
    table.set(ch1, 0x1E, [](ProgrammerState& state, const Request&) { return Reply::text(state.identity.text14); });
    // Also the discovery request and the presence query ("Server\0" argument).
    table.set(ch1, 0x20, [](ProgrammerState& state, const Request&) {
        return Reply::text(device_information_line(state.identity));
    });

    // Reset: the host does not wait for a reply, and the programmer is gone
    // until it has restarted.
    table.set(ch2, 0x03, [](ProgrammerState& state, const Request&) {
        state.offline_until = std::chrono::steady_clock::now() + state.identity.reset_duration;
        state.device.restart();
        ++state.counters.resets;
        return Reply::none();
    });
    table.set(ch2, 0x1D, status_done);  // shift speed
    table.set(ch2, 0x23, status_done);  // bracket around store operations
    table.set(ch2, 0x24, status_done);

    table.set_channel(k_channel_framework, framework_request);
    add_image_store_requests(table);
    add_link_commands(table);
    add_store_commands(table);
    add_image_commands(table);
    add_json_channel(table);
    add_staged_firmware_update(table);
    return table;
}

}  // namespace kestrel::sim
