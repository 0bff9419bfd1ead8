// SPDX-License-Identifier: MIT
#include "device/image_store.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "device/blob_protocol.h"
#include "device/command_set.h"
#include "device/command_wire.h"
#include "device/interface_requests.h"
#include "support/byte_order.h"

namespace kestrel::device::store {

namespace {

namespace code {
// The first byte of each word command.
inline constexpr std::uint8_t k_read_memory = 2;
inline constexpr std::uint8_t k_open_for_update = 6;
inline constexpr std::uint8_t k_data_block = 7;
inline constexpr std::uint8_t k_close = 8;
inline constexpr std::uint8_t k_open_for_add = 9;
inline constexpr std::uint8_t k_finish = 14;
inline constexpr std::uint8_t k_start_address = 30;
inline constexpr std::uint8_t k_erase_by_identifier = 134;
inline constexpr std::uint8_t k_erase_by_number = 135;
}  // namespace code

using commands::k_default_time_out_ms;

// The command and the media byte are queued, and the size word goes last as the final send, so all
// three leave together and wait under the long store time-out.
bool open_store(link::Link& link, std::uint8_t command, std::uint8_t media, std::uint16_t size_kb) {
    link.queue_byte(command);
    link.queue_byte(media);
    commands::wire::send_word_final(link, size_kb, k_store_time_out_ms);
    return commands::wire::empty_reply(link);
}

}  // namespace

bool open_for_add(link::Link& link, std::uint8_t media, std::uint16_t size_kb) {
    return open_store(link, code::k_open_for_add, media, size_kb);
}

bool open_for_update(link::Link& link, std::uint8_t media, std::uint16_t size_kb) {
    return open_store(link, code::k_open_for_update, media, size_kb);
}

bool send_data_block(link::Link& link, std::span<const std::uint8_t> bytes) {
    // Every check runs before anything is queued, so a refused block puts no bytes on the link.
    if (bytes.empty() || bytes.size() > k_max_data_block || link.failed()) return false;
    link.queue_byte(code::k_data_block);
    // The length word counts bytes; 1024 fits in 16 bits.
    commands::wire::queue_word(link, static_cast<std::uint16_t>(bytes.size()));
    // All but the last byte are queued; the last one is sent as the final byte, which starts the
    // wait for the programmer's answer word.
    link.queue_bytes(bytes.first(bytes.size() - 1));
    link.send_final_byte(bytes.back(), k_default_time_out_ms);
    return commands::wire::word_reply(link) == k_accepted;
}

bool close_store(link::Link& link) {
    link.send_final_byte(code::k_close, k_store_time_out_ms);
    return commands::wire::empty_reply(link);
}

// Any non-zero code from command 51 counts as an error.
bool no_error_reported(link::Link& link) { return commands::last_error_code(link) == 0; }

std::optional<std::uint16_t> finish_store(link::Link& link) {
    return commands::wire::word_command(link, code::k_finish, k_store_time_out_ms);
}

// A link that had already failed and a missing long reply give the same fault.
support::Outcome<std::uint32_t> image_start_address(link::Link& link) {
    if (link.failed()) return support::Fault::link_failed;
    link.send_final_byte(code::k_start_address, k_default_time_out_ms);
    const auto address = commands::wire::long_reply(link);
    if (!address) return support::Fault::link_failed;
    return *address;
}

bool read_image_memory(link::Link& link, std::uint32_t address, std::span<std::uint8_t> out) {
    // The count goes out as one word, hence the 65535 limit. read_packed_bytes unpacks the reply
    // words, and reply_ends_here rejects a reply that carries more than was asked for.
    if (out.empty() || out.size() > std::numeric_limits<std::uint16_t>::max() || link.failed()) return false;
    link.queue_byte(code::k_read_memory);
    commands::wire::queue_long(link, address);
    commands::wire::send_word_final(link, static_cast<std::uint16_t>(out.size()), k_default_time_out_ms);
    return link.read_packed_bytes(out) && link.reply_ends_here();
}

bool read_card_memory(link::Link& link, std::uint32_t address, std::span<std::uint8_t> out) {
    // Eight argument bytes: the address, then the length, each as a big-endian 32-bit value.
    std::uint8_t arguments[8];
    support::write_be32(arguments, 0, address);
    support::write_be32(arguments, 4, static_cast<std::uint32_t>(out.size()));
    transport::ReplyBuffer reply;
    if (!interface_request(link, request_code::k_read_memory, arguments, transport::channel::k_interface, reply))
        return false;
    // A short reply is a failed read, not a shorter image; a longer one is
    // not the answer to this read.
    if (reply.length != out.size()) return false;
    std::copy_n(reply.bytes.begin(), out.size(), out.begin());
    return true;
}

bool erase_image_by_number(link::Link& link, std::uint8_t image_number) {
    if (link.failed()) return false;
    link.queue_byte(code::k_erase_by_number);
    link.send_final_byte(image_number, k_store_time_out_ms);
    // Both words must be 0: together, the 32-bit value 0.
    return commands::wire::long_reply(link) == 0u;
}

// The payload is the media byte followed by the identifier's bytes, with no length and no
// terminator: media 1 and "AB" give {1, 'A', 'B'}.
bool erase_image_by_identifier(link::Link& link, std::uint8_t media, std::string_view unique_id) {
    std::vector<std::uint8_t> payload;
    payload.reserve(1 + unique_id.size());
    payload.push_back(media);
    payload.insert(payload.end(), unique_id.begin(), unique_id.end());
    if (blob::send(link, code::k_erase_by_identifier, payload) != blob::k_ok) return false;
    // Answered at once with two words instead of a reply to fetch.
    return commands::wire::long_reply(link) == 0u;
}

}  // namespace kestrel::device::store
