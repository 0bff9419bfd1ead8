// SPDX-License-Identifier: MIT
#include "transport/ethernet_discovery.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "support/microsecond_clock.h"
#include "support/text_format.h"
#include "support/trace_log.h"
#include "transport/ethernet_replies.h"
#include "transport/ethernet_datagram.h"

namespace kestrel::transport::ethernet {

namespace trace = support::trace;

namespace {

constexpr const char* k_broadcast_address = "255.255.255.255";

bool match_in_table(const EthernetTransport::State& s, int count, std::string_view name, bool ignore_case,
                    std::string& address, std::size_t capacity) {
    const auto& table = s.discovery_table;
    const std::string wanted = ignore_case ? support::upper_case(support::trimmed(name)) : std::string(support::trimmed(name));
    for (int i = 1; i <= count && i <= k_max_discovered; ++i) {
        const auto& record = table[static_cast<std::size_t>(i)];
        const std::string candidate =
            ignore_case ? support::upper_case(support::trimmed(record.device_name)) : std::string(support::trimmed(record.device_name));
        if (candidate == wanted) {
            address = std::string(support::trimmed(record.ip_address).substr(0, capacity));
            return true;
        }
    }
    return false;
}

}  // namespace

void EthernetTransport::broadcast_find_kestrels() {
    auto& s = state_;
    // The cached count is zeroed first, so find_kestrel_by_name stops using the old table even
    // when this broadcast fails.
    s.cached_discovery_count = 0;
    if (s.unavailable) return;
    if (!socket_active()) {
        s.unavailable = true;
        return;
    }
    try {
        // The table is emptied before sending, so only this round's replies fill it.
        s.discovery_table.fill(DeviceInformation{});
        s.discovery_count = 0;
        // Bytes 2 and 3 carry the block number, high byte first: block 0x0102 gives {0x00, 0x03,
        // 0x01, 0x02, 0x01, 0x20}.
        const std::uint16_t block = block_number();
        const std::uint8_t request[] = {0x00, 0x03, static_cast<std::uint8_t>(block >> 8),
                                        static_cast<std::uint8_t>(block), 0x01, 0x20};
        // Broadcast is enabled only for this one send and is switched off again even when enabling
        // it failed.
        const bool permitted = s.socket->set_broadcast(true);
        const bool sent = permitted && s.socket->send_to(k_broadcast_address, k_programmer_udp_port, request);
        s.socket->set_broadcast(false);
        // The block number advances whether or not the send succeeded.
        advance_block_number();
        // Once unavailable is set, later broadcasts and discover() return at once.
        if (!permitted || !sent) s.unavailable = true;
    } catch (const std::exception&) {
        s.unavailable = true;
    }
}

bool EthernetTransport::receive_responses_To_Find_Kestrels(std::uint32_t time_out_ms) {
    auto& s = state_;
    if (!s.socket) return false;
    KESTREL_TRACE(support::concat("receive_responses_To_Find_Kestrels(timeout=", time_out_ms, "mS)"));

    DiscoveryReplies replies;
    // Two limits apply: the whole collection ends at k_discovery_collection_limit_ms, and any
    // single wait of time_out_ms that brings nothing ends it early.
    const std::uint64_t give_up_at =
        support::microsecond_clock() + std::uint64_t{k_discovery_collection_limit_ms} * 1000;
    while (support::microsecond_clock() < give_up_at) {
        auto datagram = detail::receive_datagram(s, time_out_ms);
        if (datagram.nothing()) break;
        // Only discovery formats a sender's address: it lists them by text.
        const std::string sender = platform::ipv4_text(datagram.sender.address);
        std::string entry;
        // The datagram's classification only decides what is traced; the replies themselves build
        // up in `replies`.
        switch (add_discovery_datagram(replies, sender, detail::received_bytes(s, datagram), entry)) {
            case DiscoveryDatagram::ack:
                KESTREL_TRACE(support::concat("Ack #", replies.ack_senders.size(), " : ", sender));
                break;
            case DiscoveryDatagram::reply:
                KESTREL_TRACE(support::concat("Data #", replies.entries.size(), " : ", entry));
                break;
            case DiscoveryDatagram::duplicate_reply:
                KESTREL_TRACE(support::concat("Ignoring Data Packet (Duplicate but different string) : ", entry));
                break;
            case DiscoveryDatagram::ignored: break;
        }
    }
    // The table is filled once, after collection ends.
    s.discovery_count = fill_discovery_table(replies, s.discovery_table);
    KESTREL_TRACE(support::concat("receive_responses_To_Find_Kestrels(timeout=", time_out_ms, "mS) ... Done"));
    return true;
}

int EthernetTransport::discover() {
    auto& s = state_;
    if (s.unavailable) return 0;
    if (!socket_active()) {
        s.unavailable = true;
        return 0;
    }
    try {
        receive_responses_To_Find_Kestrels(k_discovery_silence_ms);
        // Slot 0 stays out of the sort; records occupy slots 1..count.
        auto first = s.discovery_table.begin() + 1;
        // Plain text order, so "10.77.0.10" comes before "10.77.0.9"; callers rely on that order.
        std::stable_sort(first, first + s.discovery_count, [](const auto& a, const auto& b) {
            return support::trimmed(a.ip_address) < support::trimmed(b.ip_address);
        });
    } catch (const std::exception&) {
        s.unavailable = true;
    }
    // The cached count is set even when an exception ended discovery, to whatever discovery_count
    // held by then.
    s.cached_discovery_count = s.discovery_count;
    return s.discovery_count;
}

const DeviceInformation& EthernetTransport::discovery_record(int index) const {
    // Out-of-range indices are clamped: -3 reads slot 0, and anything past the end reads the last
    // slot.
    const int clamped = std::clamp(index, 0, k_discovery_slots - 1);
    return state_.discovery_table[static_cast<std::size_t>(clamped)];
}

bool EthernetTransport::find_kestrel_by_name(std::string_view name, std::string& address, std::size_t capacity) {
    try {
        // First tries the table from the last discover, ignoring case. Only on a miss does it
        // broadcast afresh, and then it matches case-sensitively.
        if (match_in_table(state_, state_.cached_discovery_count, name, true, address, capacity)) return true;
        broadcast_find_kestrels();
        const int found = discover();
        // When discovery found nobody, found is 0 and the search fails.
        return match_in_table(state_, found, name, false, address, capacity);
    } catch (const std::exception&) {
        return false;
    }
}


}  // namespace kestrel::transport::ethernet
