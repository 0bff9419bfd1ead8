// SPDX-License-Identifier: MIT
#include "support/trace_decoder.h"

#include <array>

namespace kestrel::support::trace {

// The scrambler and the unfinished line live in the object between calls, so a file may be cut
// into pieces at any byte and still decodes the same. Every byte goes through unscramble, the line
// end included, because each byte's code depends on the byte before it. A CR is dropped only when
// it sits right before the LF, and two LFs in a row hand the sink an empty line.
void TraceDecoder::feed(std::span<const std::uint8_t> coded, const LineSink& sink) {
    for (std::uint8_t byte : coded) {
        const auto plain = static_cast<char>(scrambler_.unscramble(byte));
        if (plain != '\n') {
            line_.push_back(plain);
            continue;
        }
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        sink(line_);
        line_.clear();
    }
}

// Only a non-empty tail is handed over, so a file that ends on its line end yields no extra empty
// line.
void TraceDecoder::finish(const LineSink& sink) {
    if (!line_.empty()) sink(line_);
    line_.clear();
}

bool looks_like_trace(std::istream& coded) {
    std::array<char, 4096> start;
    coded.read(start.data(), start.size());
    const auto count = static_cast<std::size_t>(coded.gcount());
    // A file shorter than 4 KiB leaves eof and fail set, and seekg would do nothing until the
    // flags are cleared.
    coded.clear();
    coded.seekg(0);
    if (count == 0) return false;
    Scrambler scrambler;
    std::size_t controls = 0;
    for (std::size_t at = 0; at < count; ++at) {
        const std::uint8_t plain = scrambler.unscramble(static_cast<std::uint8_t>(start[at]));
        // Any NUL rejects the file at once.
        if (plain == 0) return false;
        if (plain < 0x20 && plain != '\t' && plain != '\r' && plain != '\n') ++controls;
    }
    // Noise holds one control byte in about nine.
    return controls * 32 <= count;
}

bool decode_stream(std::istream& coded, const TraceDecoder::LineSink& sink) {
    TraceDecoder decoder;
    std::array<char, 65536> chunk;
    // The last read sets eof with a partial count, and that count is still fed before the loop
    // stops.
    while (coded) {
        coded.read(chunk.data(), chunk.size());
        const auto count = static_cast<std::size_t>(coded.gcount());
        decoder.feed({reinterpret_cast<const std::uint8_t*>(chunk.data()), count}, sink);
    }
    decoder.finish(sink);
    // True when reading stopped at the end of the stream, and false when it stopped for any other
    // reason.
    return coded.eof();
}

}  // namespace kestrel::support::trace
