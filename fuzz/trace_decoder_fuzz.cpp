// SPDX-License-Identifier: MIT
// Trace files are read back by a tool that takes any file it is given. No
// file may crash the decoder; where a file is cut into pieces must not change
// its lines; and lines the library scrambles must come back as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/trace_decoder.h"

using kestrel::support::trace::Scrambler;
using kestrel::support::trace::TraceDecoder;

namespace {

std::vector<std::string> decoded(std::span<const std::uint8_t> coded, std::size_t cut) {
    std::vector<std::string> lines;
    const auto keep = [&](std::string_view line) { lines.emplace_back(line); };
    TraceDecoder decoder;
    decoder.feed(coded.first(cut), keep);
    decoder.feed(coded.subspan(cut), keep);
    decoder.finish(keep);
    return lines;
}

// Lines as the library writes them: each followed by CR LF.
void check_round_trip(std::span<const std::uint8_t> data) {
    std::vector<std::string> written;
    std::string line;
    for (std::uint8_t byte : data) {
        if (byte == '\n' || byte == '\r') {
            written.push_back(line);
            line.clear();
        } else {
            line.push_back(static_cast<char>(byte));
        }
    }
    Scrambler scrambler;
    std::vector<std::uint8_t> coded;
    for (const std::string& text : written) {
        for (char c : text) coded.push_back(scrambler.scramble(static_cast<std::uint8_t>(c)));
        coded.push_back(scrambler.scramble('\r'));
        coded.push_back(scrambler.scramble('\n'));
    }
    if (decoded(coded, coded.size() / 2) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> coded(data, size);
    const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    const std::vector<std::string> whole = decoded(coded, size);
    if (decoded(coded, cut) != whole) std::abort();
    std::size_t text_bytes = 0;
    for (const std::string& line : whole) text_bytes += line.size() + 1;
    if (text_bytes > size + 1) std::abort();
    check_round_trip(coded);
    return 0;
}
