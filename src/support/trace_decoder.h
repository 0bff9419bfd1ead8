// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <span>
#include <string>
#include <string_view>

#include "support/trace_log.h"

namespace kestrel::support::trace {

// Reads a trace file back: undoes its byte code and splits the text into
// lines. It takes the file a piece at a time, so a trace of any size streams
// through in little memory.
class TraceDecoder {
public:
    using LineSink = std::function<void(std::string_view line)>;

    // Hands `sink` every line that `coded` completes, without its line end
    // (LF, or CR LF as the library writes them).
    void feed(std::span<const std::uint8_t> coded, const LineSink& sink);
    // The last line, when the file stopped before its line end.
    void finish(const LineSink& sink);

private:
    Scrambler scrambler_;
    std::string line_;
};

// Whether `coded` starts as a trace file does: its first bytes (up to 4 KiB)
// decode to text, without NUL bytes and with few other control bytes (the
// library writes plain lines; a few may quote a programmer's bytes). Any
// other file decodes to noise. Leaves `coded` at its start again.
bool looks_like_trace(std::istream& coded);

// Decodes a whole trace file from `coded`, a piece at a time; false when
// the stream failed before its end.
bool decode_stream(std::istream& coded, const TraceDecoder::LineSink& sink);

}  // namespace kestrel::support::trace
