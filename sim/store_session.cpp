// SPDX-License-Identifier: MIT
// Storing an image: open (9 adds an image, 6 replaces what the media holds),
// the scrambled data blocks on code 7, then finish (14) or close (8). A
// session that cannot be stored is refused at its open and at every block,
// and the reason is the last error code; nothing of it is ever stored. The
// store belongs to the host that opened it: another host's open, blocks and
// finish are refused (command 51 tells that host k_store_in_use) until the
// session ends or its host has been silent for store_abandoned_after. Each
// block's CRC is checked before an image is stored.
#include "image_store.h"
#include "link_reply.h"
#include "wire.h"

namespace kestrel::sim {

namespace {

using link_reply::acknowledged;
using link_reply::exact;
using link_reply::misshapen;
using link_reply::word_reply;
using wire::get16;

constexpr std::uint16_t k_accepted = 0xFFFF;
constexpr std::uint16_t k_not_accepted = 0x0000;
constexpr std::size_t k_block_header_bytes = 3;  // code, count
// No session grows beyond the largest size an open can declare, whatever
// the media's configured capacity.
constexpr std::uint64_t k_largest_session = 0xFFFFull * 1024;

// Why `bytes` more on the media cannot be stored; 0 when they can.
std::uint16_t store_obstacle(const DeviceModel& device, Media media, std::uint64_t used, std::uint64_t bytes) {
    if (media == Media::external && !device.card_present) return k_store_no_card;
    if (bytes > k_largest_session || used + bytes > device.capacity_bytes(media)) return k_store_memory_full;
    return 0;
}

using Clock = std::chrono::steady_clock;

// The open session when the requesting host may use it; otherwise the
// refusal is kept for that host's command 51.
StoreSession* own_session(ProgrammerState& state) {
    auto& session = state.device.store_session;
    if (!session) return nullptr;
    if (session->host != state.requester) {
        state.device.store_refusals[state.requester] = k_store_in_use;
        return nullptr;
    }
    session->last_heard = Clock::now();
    return &*session;
}

bool held_by_another_host(const ProgrammerState& state) {
    const auto& session = state.device.store_session;
    return session && session->host != state.requester &&
           Clock::now() - session->last_heard < state.device.store_abandoned_after;
}

// A session whose blocks do not check out is not stored, and says why.
bool passes_check(DeviceModel& device, const StoreSession& session) {
    if (blocks_check_out(session.bytes)) return true;
    device.last_error_code = k_store_bad_crc;
    return false;
}

void commit(DeviceModel& device, StoreSession& session) {
    mark_stored_blocks(session.bytes);
    StoredImage image;
    image.description = image_description(session.bytes);
    image.size_bytes = static_cast<std::uint32_t>(session.bytes.size());
    image.bytes = std::move(session.bytes);
    device.images_on(session.media).push_back(std::move(image));
    device.settle_images();
}

// Media byte, then the image's size in KB.
Reply open_store(ProgrammerState& state, const Request& request, bool replaces_media) {
    const std::uint8_t media_byte = request.bytes[1];
    if (media_byte != 1 && media_byte != 2) return misshapen(state);
    DeviceModel& device = state.device;
    if (held_by_another_host(state)) {
        device.store_refusals[state.requester] = k_store_in_use;
        return acknowledged();
    }
    device.store_refusals.erase(state.requester);
    StoreSession session;
    session.host = state.requester;
    session.last_heard = Clock::now();
    session.replaces_media = replaces_media;
    session.media = static_cast<Media>(media_byte);
    session.declared_bytes = std::uint32_t{get16(request.bytes, 2)} * 1024;
    const std::uint64_t used = replaces_media ? 0 : device.used_bytes(session.media);
    session.error = device.store_faults.open_error;
    if (session.error == 0) session.error = store_obstacle(device, session.media, used, session.declared_bytes);
    session.refused = session.error != 0;
    device.last_error_code = session.error;
    device.last_error_address = 0;
    // Older programmers empty the media as the store opens and keep what is written since.
    if (replaces_media && !session.refused) {
        device.images_on(session.media).clear();
        device.drop_stale_selection();
    }
    device.store_session = std::move(session);
    return acknowledged();
}

Reply open_for_add(ProgrammerState& state, const Request& request) { return open_store(state, request, false); }
Reply open_for_update(ProgrammerState& state, const Request& request) { return open_store(state, request, true); }

// Finishes whichever session is open; the image is stored only when the answer says so.
Reply finish_store(ProgrammerState& state, const Request&) {
    DeviceModel& device = state.device;
    if (!own_session(state)) return word_reply(k_not_accepted);
    StoreSession session = std::move(*device.store_session);
    device.store_session.reset();
    if (session.refused || session.bytes.empty()) return word_reply(k_not_accepted);
    if (!passes_check(device, session)) return word_reply(k_not_accepted);
    const std::uint16_t answer = device.store_faults.finish_reply.value_or(k_accepted);
    if (answer == k_accepted) commit(device, session);
    return word_reply(answer);
}

// A replacing session is stored as it closes; an adding one that was never
// finished is dropped.
Reply close_store(ProgrammerState& state, const Request&) {
    StoreSession* session = own_session(state);
    if (!session) return acknowledged();
    if (session->replaces_media && !session->refused && !session->bytes.empty() && passes_check(state.device, *session))
        commit(state.device, *session);
    state.device.store_session.reset();
    return acknowledged();
}

}  // namespace

bool is_image_data_block(std::span<const std::uint8_t> request) {
    return request.size() >= k_block_header_bytes && get16(request, 1) == request.size() - k_block_header_bytes;
}

Reply image_data_block(ProgrammerState& state, const Request& request) {
    if (request.bytes.size() < k_block_header_bytes) return misshapen(state);
    const bool taken = store_image_data(state, request.bytes.subspan(k_block_header_bytes),
                                        is_image_data_block(request.bytes));
    return word_reply(taken ? k_accepted : k_not_accepted);
}

bool store_image_data(ProgrammerState& state, std::span<const std::uint8_t> scrambled, bool well_formed) {
    DeviceModel& device = state.device;
    StoreSession* own = own_session(state);
    if (!own) return false;
    StoreSession& session = *own;
    if (!session.refused) {
        session.error = !well_formed ? k_store_bad_block
                                     : store_obstacle(device, session.media, device.used_bytes(session.media),
                                                      std::uint64_t{session.bytes.size()} + scrambled.size());
        session.refused = session.error != 0;
    }
    if (session.refused) {
        device.last_error_code = session.error;
        return false;
    }
    for (std::uint8_t byte : scrambled) session.bytes.push_back(session.unscrambler.next(byte));
    return true;
}

void refuse_store(ProgrammerState& state, std::uint16_t error) {
    DeviceModel& device = state.device;
    StoreSession* own = own_session(state);
    if (!own) return;  // another host's session is not this host's to refuse
    StoreSession& session = *own;
    if (!session.refused) session.error = error;
    session.refused = true;
    device.last_error_code = session.error;
}

void add_store_commands(CommandTable& table) {
    constexpr std::uint8_t ch = k_channel_link;
    table.set(ch, 6, exact(3, open_for_update));
    table.set(ch, 8, exact(0, close_store));
    table.set(ch, 9, exact(3, open_for_add));
    table.set(ch, 14, exact(0, finish_store));
}

}  // namespace kestrel::sim
