// SPDX-License-Identifier: MIT
#include "device/firmware_requests.h"

#include <algorithm>
#include <array>

#include "device/interface_requests.h"
#include "support/byte_order.h"

namespace kestrel::device::firmware_requests {

using support::Fault;
using support::Outcome;

namespace {

// Sends the requests that stage, check and commit a firmware update over the link's interface
// channels. Erasing reads a one-byte status, which accepted turns into an outcome: the transport
// failure value means no answer, zero means refused, anything else means done. write_staging cuts
// data into pieces, and write_piece sends each with its wire address and length.
// commit_staged_image sends the commit, waits the copy time through the caller's sleep, then reads
// the programmer's result text.
constexpr std::uint8_t k_erase_staging = transport::request_code::k_status_0x05;
constexpr std::uint8_t k_write_staging = transport::request_code::k_write_memory;
constexpr std::uint8_t k_staged_crc = transport::request_code::k_read_memory;
constexpr std::uint8_t k_commit = transport::request_code::k_text_0x1f;
constexpr std::uint8_t k_commit_result = transport::request_code::k_device_information;
constexpr std::uint8_t k_commit_argument = 1;

Outcome<> accepted(int status) {
    if (status == k_transport_failure) return Fault::no_answer;
    return status != 0 ? Outcome<>{} : Outcome<>{Fault::refused};
}

Outcome<> write_piece(link::Link& link, std::uint32_t address, std::span<const std::uint8_t> piece) {
    // Sized for the largest piece: request code, 32-bit address, 16-bit length, then data. Only 7
    // + piece size bytes are sent.
    std::array<std::uint8_t, 1 + 4 + 2 + k_memory_write_piece> request;
    request[0] = k_write_staging;
    // Unsigned subtraction wraps modulo 2^32, so staging address 0 goes on the wire as 0xF0090000.
    support::write_be32(request, 1, address - k_staging_wire_offset);
    support::write_be16(request, 5, static_cast<std::uint16_t>(piece.size()));
    std::copy(piece.begin(), piece.end(), request.begin() + 7);
    transport::ReplyBuffer reply;
    if (Outcome<> sent = link.interface_exchange({request.data(), 7 + piece.size()},
                                                 transport::channel::k_interface_status, reply);
        !sent)
        return sent;
    const auto payload = reply.payload();
    // An empty reply counts as refused, the same as a zero first byte.
    return !payload.empty() && payload[0] != 0 ? Outcome<>{} : Outcome<>{Fault::refused};
}

}  // namespace

Outcome<> enter_update_mode(link::Link& link, std::uint8_t model_code) {
    const std::uint8_t arguments[] = {model_code, 1};
    transport::ReplyBuffer reply;
    return interface_request(link, transport::request_code::k_update_begin, arguments,
                             transport::channel::k_interface, reply);
}

Outcome<> leave_update_mode(link::Link& link) {
    transport::ReplyBuffer reply;
    return interface_request(link, transport::request_code::k_update_end, {}, transport::channel::k_interface, reply);
}

Outcome<> erase_staging_sector(link::Link& link, std::uint8_t sector) {
    const std::uint8_t arguments[] = {sector};
    return accepted(request_status(link, k_erase_staging, arguments, transport::channel::k_interface_status));
}

Outcome<> write_staging(link::Link& link, std::uint32_t address, std::span<const std::uint8_t> data) {
    // 500 bytes go as pieces of 228, 228 and 44 bytes at address, address + 228 and address + 456.
    // The first failed piece ends the loop and its outcome is returned.
    for (std::size_t done = 0; done < data.size(); done += k_memory_write_piece) {
        const std::size_t count = std::min(k_memory_write_piece, data.size() - done);
        if (Outcome<> written = write_piece(link, address + static_cast<std::uint32_t>(done), data.subspan(done, count));
            !written)
            return written;
    }
    return {};
}

Outcome<std::uint32_t> staged_crc(link::Link& link, std::uint32_t byte_count, std::uint32_t crc) {
    std::array<std::uint8_t, 8> arguments;
    support::write_be32(arguments, 0, byte_count);
    support::write_be32(arguments, 4, crc);
    return request_u32(link, k_staged_crc, arguments, transport::channel::k_interface_status);
}

Outcome<> commit_staged_image(link::Link& link, Sleep sleep) {
    const std::uint8_t arguments[] = {k_commit_argument};
    transport::ReplyBuffer reply;
    if (Outcome<> sent = interface_request(link, k_commit, arguments, transport::channel::k_interface_status, reply);
        !sent)
        return sent;
    // The result text is asked for only after the copy time has passed.
    sleep(k_commit_wait_ms);
    const std::string text = request_text(link, k_commit_result, {}, transport::channel::k_interface_status);
    // Success only when the reply contains this word. Any other text, an empty one included, is
    // refused.
    return text.find("SUCCESSFULLY") != std::string::npos ? Outcome<>{} : Outcome<>{Fault::refused};
}

}  // namespace kestrel::device::firmware_requests
