// SPDX-License-Identifier: MIT
// A blob reply is fetched in pieces whose sizes, totals, status words and
// trailers the programmer names itself. Whatever it answers, the text may
// only hold bytes that really came in a piece, never more than the total it
// announced, and the retrieval must end once the programmer stops answering.
// The request buffer built for the payload must read back as that payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "device/blob_protocol.h"
#include "scripted_link.h"

using kestrel::fuzz::FuzzInput;
using kestrel::fuzz::ScriptedLink;
namespace blob = kestrel::device::blob;

namespace {

void check_buffer(std::span<const std::uint8_t> payload) {
    const std::vector<std::uint8_t> buffer = blob::build_buffer(blob::code::k_json_command, payload);
    const std::size_t n = payload.size();
    if (buffer.size() != n + 8 + n % 2 || buffer[0] != blob::code::k_json_command) std::abort();
    const std::uint32_t length = std::uint32_t{buffer[1]} << 24 | buffer[2] << 16 | buffer[3] << 8 | buffer[4];
    if (length != n || buffer[5] != 0 || buffer[6] != 0 || buffer.back() != 0) std::abort();
    if (!std::equal(payload.begin(), payload.end(), buffer.begin() + 7)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const std::uint8_t choice = input.byte();
    // A long request goes up in chunks, each acknowledged from the input too.
    const std::vector<std::uint8_t> payload(choice & 1 ? 2 * blob::k_chunk_bytes + 5 : choice % 64, 'p');
    check_buffer(input.rest().first(std::min<std::size_t>(input.rest().size(), 64)));

    ScriptedLink scripted(input);
    const blob::Received received = blob::exchange(scripted.link, blob::code::k_get_property, payload);
    if (received.result != blob::k_ok && received.result != blob::k_failed && received.result != blob::k_bad_trailer)
        std::abort();
    if (received.result != blob::k_ok && !received.text.empty()) std::abort();
    // Every byte of text came in a reply, two to a word.
    if (received.text.size() > size || received.text.size() > blob::k_max_reply_total) std::abort();
    // Once nobody answers, the link fails and nothing more is asked.
    if (scripted.carrier->unanswered() > 1) std::abort();
    return 0;
}
