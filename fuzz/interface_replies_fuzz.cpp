// SPDX-License-Identifier: MIT
// Interface requests read status bytes, texts, 32-bit values, the card
// information and the MAC address from whatever the programmer replies.
// Texts must stay within their limits, values may only come from replies
// long enough to hold them, and a short or missing reply must give the
// request's own fallback instead of stale bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "device/interface_requests.h"
#include "scripted_link.h"

using kestrel::fuzz::FuzzInput;
using kestrel::fuzz::ScriptedCarrier;
using kestrel::fuzz::ScriptedLink;
namespace device = kestrel::device;
namespace transport = kestrel::transport;

namespace {

// The reply as the link can see it: the carrier's last answer cut to the reply buffer's capacity,
// so a longer answer counts as exactly that capacity.
std::size_t last_reply_size(const ScriptedCarrier& carrier) {
    return std::min(carrier.last_reply().size(), transport::k_reply_capacity);
}

// Aborts when the text is longer than the limit or holds a NUL byte; with limit 255, a
// 256-character text aborts.
void check_text(const std::string& text, std::size_t limit) {
    if (text.size() > limit || text.find('\0') != std::string::npos) std::abort();
}

// A reply too short to carry the size field must give the fallback card (size 0, label "unknown"),
// and one too short for the next four bytes must leave the further field at 0.
void check_card(const device::CardInformation& card, std::size_t reply_size) {
    check_text(card.label, device::k_card_label_bytes);
    if (reply_size < 1 + device::k_card_label_bytes + 4 && (card.size_bytes != 0 || card.label != "unknown"))
        std::abort();
    if (reply_size < 1 + device::k_card_label_bytes + 8 && card.further != 0) std::abort();
}

// An empty text means no MAC was read and passes. Any other text needs a reply of at least 6
// bytes, 17 characters and a colon at indices 2, 5, 8, 11 and 14.
void check_mac(const std::string& mac, std::size_t reply_size) {
    if (mac.empty()) return;
    if (reply_size < 6 || mac.size() != 17) std::abort();
    for (std::size_t i = 2; i < mac.size(); i += 3)
        if (mac[i] != ':') std::abort();
}

// The choice picks one request modulo 12, so byte 25 runs case 1. Each check compares the result
// with the size of the reply the carrier just served.
void run(std::uint8_t choice, ScriptedLink& scripted) {
    kestrel::link::Link& link = scripted.link;
    const ScriptedCarrier& carrier = *scripted.carrier;
    switch (choice % 12) {
        case 0: {
            const int status = device::request_status(link, device::request_code::k_status_0x30, {}, 2);
            if (status < 0 || status > 255) std::abort();
            // With no reply bytes the status must be the transport failure value, not a byte left
            // over from an earlier reply.
            if (last_reply_size(carrier) == 0 && status != device::k_transport_failure) std::abort();
            break;
        }
        case 1: check_text(device::request_text(link, device::request_code::k_text_0x1e, {}, 1), 255); break;
        case 2:
            // A value may only be read from a reply of at least 4 bytes; the pair below needs 8.
            if (device::request_u32(link, device::request_code::k_used_internal, {}, 1) && last_reply_size(carrier) < 4)
                std::abort();
            break;
        case 3:
            if (device::request_u32_pair(link, device::request_code::k_memory_pair, {}, 1) &&
                last_reply_size(carrier) < 8)
                std::abort();
            break;
        case 4: check_text(device::request_duration(link, device::request_code::k_first_duration), 16); break;
        case 5: check_mac(device::request_mac_address(link), last_reply_size(carrier)); break;
        case 6:
            if (const auto card = device::card_information(link)) check_card(*card, last_reply_size(carrier));
            break;
        // Cases 7 and 8 only have to finish without a crash; their results are not checked.
        case 7: static_cast<void>(device::used_external_kb(link)); break;
        case 8: static_cast<void>(device::format_card(link)); break;
        case 9:
            if (const auto text = device::device_information_text(link)) check_text(*text, transport::k_reply_capacity);
            break;
        case 10:
            if (const auto text = device::firmware_version(link)) check_text(*text, 255);
            break;
        case 11: {
            // A short device information reply is completed by asking the programmer.
            transport::DeviceInformation record;
            const auto query = device::connected_programmer_query(link);
            transport::parse_device_information_reply("K&X,0,name", record, &query);
            // Fields filled in from the programmer's reply must stay within 255 characters and
            // hold no NUL.
            check_text(record.mac_address, 255);
            check_text(record.text_14, 255);
            break;
        }
    }
}

}  // namespace

// The card parser first reads the remaining input as one reply. The same input then scripts the
// link, and each loop pass takes one more byte to choose a request until the input is empty.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    check_card(device::parse_card_information(input.rest()), input.rest().size());
    ScriptedLink scripted(input);
    while (!input.empty()) run(input.byte(), scripted);
    return 0;
}
