// SPDX-License-Identifier: MIT
// A dynamic read fills the caller's buffer from the programmer's reply and
// then reads the status (and, for some statuses, an address) after the
// data. Whatever the reply, the data must be the reply's own bytes, success
// must mean status 0 read from a reply that held all of it, and a failed
// link must leave the unreadable status rather than zeros.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "device/command_set.h"
#include "scripted_link.h"

using kestrel::fuzz::FuzzInput;
using kestrel::fuzz::ScriptedLink;
namespace commands = kestrel::device::commands;

namespace {

void check_read(ScriptedLink& scripted, std::size_t count, commands::DynamicStatus& last) {
    std::vector<std::uint8_t> data(count, 0xA5);
    const bool ok = commands::dynamic_read(scripted.link, 0x1000, data, last);
    const commands::DynamicStatus status = last;
    const std::vector<std::uint8_t>& answer = scripted.carrier->last_reply();
    const bool acknowledged = !answer.empty() && answer.size() <= kestrel::transport::k_reply_capacity &&
                              answer.back() == kestrel::link::k_acknowledge_byte;
    const std::size_t held = acknowledged ? answer.size() - 1 : 0;
    const std::size_t words = 2 * ((count + 1) / 2);
    if (!acknowledged || held < words + 2) {
        if (ok || status.status != commands::k_unreadable_word) std::abort();
        return;
    }
    if (!std::equal(data.begin(), data.end(), answer.begin())) std::abort();
    const auto read_status = static_cast<std::uint16_t>(answer[words] << 8 | answer[words + 1]);
    if (status.status != read_status || ok != (read_status == 0)) std::abort();
    if (!commands::dynamic_status_has_address(read_status)) return;
    std::uint32_t address = commands::k_unreadable_long;
    if (held >= words + 6) {
        address = 0;
        for (std::size_t i = words + 2; i < words + 6; ++i) address = address << 8 | answer[i];
    }
    if (status.error_address != address) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    ScriptedLink scripted(input);
    commands::DynamicStatus last;
    while (!input.empty()) {
        scripted.link.set_HS_ERROR(kestrel::link::k_link_good);
        const std::uint8_t choice = input.byte();
        if (choice & 0x80) {
            const std::vector<std::uint8_t> block(1 + choice % 16, 0x5A);
            if (commands::dynamic_program(scripted.link, 0x2000, block) == scripted.link.failed()) std::abort();
        } else {
            // Counts past 255 go in a word of their own.
            check_read(scripted, choice < 0x40 ? 1 + choice : 200 + 4 * choice, last);
        }
    }
    return 0;
}
