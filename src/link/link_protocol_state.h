// SPDX-License-Identifier: MIT
#pragma once

// Shared between the units of the link protocol only; nothing outside the
// link protocol includes this.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "link/link_protocol.h"
#include "transport/response_buffer.h"

namespace kestrel::link::detail {

struct LinkState {
    LinkKind kind = LinkKind::none;
    PortClass port_class = PortClass::none;
    std::uint8_t subkind = k_subkind_kestrel;
    bool port_open = false;
    bool response_expected = true;

    // Wayfinder link: the frame is built in place, header first.
    std::array<std::uint8_t, k_wayfinder_header_bytes + k_max_request_bytes> frame{};
    std::size_t payload_count = 0;

    // Kestrel link: request bytes waiting to go, and our copy of the last
    // acknowledged reply, so that an interface request in between (which
    // reuses the shared response buffer) cannot change what the reads serve.
    std::array<std::uint8_t, k_max_request_bytes> request{};
    std::size_t request_count = 0;
    std::array<std::uint8_t, transport::k_response_capacity> reply{};
    std::size_t reply_length = 0;
    std::size_t read_offset = 0;

    std::uint32_t word_register = 0;
    std::uint8_t channel = k_link_channel;
    std::uint8_t second_byte_increment = 0;
    std::uint32_t raw_send_time_out_ms = k_raw_send_default_time_out_ms;
    std::uint16_t shift_speed = 0;
    std::uint32_t link_test_runs = 0;

};

LinkState& state();

// "(HS_ERROR=0!!!)" in front of `text` while the link has failed.
void trace_with_prefix(std::string_view text);

// Drops the link to failed and then traces `text` (so it carries the prefix).
void fail_link(std::string_view text);

// `time_out_ms` + `extra_ms` without wrapping around.
std::uint32_t add_time_out(std::uint32_t time_out_ms, std::uint32_t extra_ms);

// Appends a byte to the request of the current link kind; false (and the
// link failed) when the request would outgrow its buffer.
bool append_request_byte(std::uint8_t value);

void kestrel_send(std::uint8_t value, std::uint32_t time_out_ms);
std::uint32_t kestrel_read(std::size_t count);

void wayfinder_send(std::uint8_t value, std::uint32_t time_out_ms);
// `ok` is false when the bytes did not come (the link has then failed).
std::uint32_t wayfinder_read(std::size_t count, bool& ok);

bool link_test(void* reference1, void* reference2);

}  // namespace kestrel::link::detail
