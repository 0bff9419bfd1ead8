// SPDX-License-Identifier: MIT
#include "support/trace_log.h"

#include <cctype>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/process_info.h"
#include "support/microsecond_clock.h"
#include "support/text_format.h"
#include "support/thread_objects.h"
#include "support/trace_writer.h"

namespace kestrel::support::trace {

namespace detail {
// Set only by open_file, and cleared by switch_off.
std::atomic<bool> g_tracing_on{false};
}

namespace {

constexpr std::string_view k_override_parameter = "-overridedebugoutfilename=";
constexpr std::size_t k_max_override_length = 4096;
constexpr std::size_t k_spaces_per_level = 5;
// Lines wait in memory until this much has gathered, then go to the writer.
constexpr std::size_t k_batch_bytes = 256 * 1024;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Every field except the two atomics is read and written under the thread object `lock`.
struct TraceState {
    int lock = thread_objects::create();
    std::unique_ptr<std::FILE, FileCloser> file;
    std::string name;
    std::unique_ptr<std::vector<std::string>> lines;
    std::size_t buffered_bytes = 0;
    BatchWriter writer;
    std::uint32_t previous_stamp = 0;
    Scrambler scrambler;
    std::atomic<bool> suppressed{false};
    std::atomic<std::uint16_t> depth{0};
};

// The one trace file of the process: every library and tool in it writes to
// the same file, and the last lines ("Done.") are written during unload, so it
// is process-wide and leaked on purpose.
TraceState& the_trace() {
    static TraceState* instance = new TraceState;
    return *instance;
}

// A line written while this thread is already writing one (a lock warning
// raised by the trace's own lock) is dropped instead of recursing.
thread_local bool t_writing = false;

void switch_off() { detail::g_tracing_on.store(false, std::memory_order_relaxed); }

void append_padded(std::string& out, std::uint32_t value) {
    char digits[16];
    int length = std::snprintf(digits, sizeof digits, "%08u", value);
    out.append(digits, static_cast<std::size_t>(length));
}

std::string stamped_line(TraceState& s, std::string_view text) {
    const std::uint32_t now = microsecond_clock_low_word();
    // The span since the previous line is the distance between the two low words in either
    // direction: a previous stamp of 1000 and a now of 1500 give the prefix
    // "[00000500r:00001500a]".
    const std::uint32_t elapsed = now > s.previous_stamp ? now - s.previous_stamp : s.previous_stamp - now;
    s.previous_stamp = now;
    // Each level adds five spaces after the stamp, so depth 2 adds ten.
    const std::size_t indent = k_spaces_per_level * s.depth.load(std::memory_order_relaxed);
    std::string line;
    line.reserve(24 + indent + text.size());
    line.push_back('[');
    append_padded(line, elapsed);
    line.append("r:");
    append_padded(line, now);
    line.append("a]");
    line.append(indent, ' ');
    line.append(text);
    return line;
}

// The parameter name is matched without regard to case, anywhere in the argument, and the last
// match wins. Its value is everything after the first '=', cut to 4096 characters: for example,
// "-OverrideDebugOutFileName=t.log" gives "t.log".
std::string overridden_name(const std::string& requested) {
    std::string name = requested;
    for (const std::string& parameter : platform::command_line_arguments()) {
        std::string lower = parameter;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find(k_override_parameter) == std::string::npos) continue;
        name = parameter.substr(parameter.find('=') + 1, k_max_override_length);
    }
    return name;
}

void flush_to_file(TraceState& s) {
    // The writer first, so the scrambler runs on through the lines it still holds.
    s.writer.finish();
    // Lines gathered before a file exists are written only if a file is present at this point;
    // otherwise they are thrown away with the vector.
    if (s.lines && s.file) write_scrambled(s.file.get(), s.scrambler, *s.lines);
    s.lines.reset();
    s.buffered_bytes = 0;
    s.file.reset();
}

void keep_line(TraceState& s, std::string line) {
    if (!s.lines) s.lines = std::make_unique<std::vector<std::string>>();
    s.buffered_bytes += line.size();
    s.lines->push_back(std::move(line));
    // A batch leaves for the writer only once 256 KiB have gathered and a file is open. The vector
    // is swapped out so that gathering starts again empty.
    if (s.buffered_bytes < k_batch_bytes || !s.file) return;
    std::vector<std::string> batch;
    batch.swap(*s.lines);
    s.buffered_bytes = 0;
    s.writer.hand_over(std::move(batch), s.file.get(), s.scrambler);
}

}  // namespace

void write_line(std::string_view text) {
    TraceState& s = the_trace();
    if (!on() || t_writing || s.suppressed.load(std::memory_order_relaxed)) return;
    // This is set before the lock is taken, so warning lines that the lock's own acquire writes
    // for this thread are dropped.
    t_writing = true;
    try {
        thread_objects::Hold hold(s.lock);
        if (on()) keep_line(s, stamped_line(s, text));  // a close may have run while this thread waited for the lock
    } catch (...) {
        // Any exception, such as a failed allocation, turns tracing off instead of escaping to the
        // caller.
        switch_off();
    }
    t_writing = false;
}

void enter_routine(std::string_view text) {
    write_line(text);
    the_trace().depth.fetch_add(1, std::memory_order_relaxed);
}

void leave_routine() {
    if (!on()) return;
    TraceState& s = the_trace();
    std::uint16_t depth = s.depth.load(std::memory_order_relaxed);
    // Depth is a uint16, so it is never stepped below zero; the imbalance is written to the trace
    // instead.
    if (depth == 0) {
        write_line("DEBUGICD : error in keeping routine depth");
        return;
    }
    s.depth.store(static_cast<std::uint16_t>(depth - 1), std::memory_order_relaxed);
}

bool open_file(const std::string& name) {
    TraceState& s = the_trace();
    // A file that is already open is flushed and closed before the new one takes its place.
    if (on()) {
        write_line(concat("Opening new debug file = ", name));
        close();
    }
    try {
        std::string chosen = overridden_name(name);
        thread_objects::Hold hold(s.lock);
        std::unique_ptr<std::FILE, FileCloser> file(std::fopen(chosen.c_str(), "wb"));
        if (!file) return false;
        s.file = std::move(file);
        s.name = chosen;
        // The scrambler and the depth start fresh, because a decoder reads each file from the
        // initial state.
        s.scrambler = Scrambler{};
        s.depth.store(0, std::memory_order_relaxed);
        detail::g_tracing_on.store(true, std::memory_order_relaxed);
    } catch (...) {
        switch_off();
        return false;
    }
    try {
        // The header lines are written after the Hold has been released, since write_line takes
        // the lock itself.
        write_line(concat("CMDLINE = ", platform::command_line_text()));
        write_line(concat("Paramstr(0) = ", platform::executable_path()));
    } catch (...) {
        switch_off();
    }
    microsecond_clock();
    return on();
}

void close() {
    TraceState& s = the_trace();
    try {
        thread_objects::Hold hold(s.lock);
        // Returns early when tracing is off and no file is open, which makes a second close a
        // no-op.
        if (!on() && !s.file) return;
        // Tracing goes off before the flush, so a writer that was waiting for this lock finds on()
        // false and keeps nothing.
        switch_off();
        flush_to_file(s);
    } catch (...) {
        switch_off();
    }
}

void final_shutdown() {
    write_line("Done.");
    close();
}

void set_suppressed(bool suppressed) { the_trace().suppressed.store(suppressed, std::memory_order_relaxed); }

std::uint16_t routine_depth() { return the_trace().depth.load(std::memory_order_relaxed); }

std::size_t buffered_bytes() {
    TraceState& s = the_trace();
    thread_objects::Hold hold(s.lock);
    return s.buffered_bytes;
}

std::string byte_dump(const std::uint8_t* data, std::size_t length, bool whole) {
    std::string dump = "$";
    if (!data) return dump;
    // When `whole` is false, the dump is cut to 16 bytes: 20 bytes give 16 pairs followed by
    // "...", while {0x0A, 0xFF} gives "$0A,FF".
    const std::size_t shown = (!whole && length > 16) ? 16 : length;
    // Each byte takes at most three characters (two hex digits and a comma); the extra room covers
    // "$" and "...".
    dump.reserve(1 + shown * 3 + 3);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) dump.push_back(',');
        dump.append(hex_digits(data[i], 2));
    }
    if (shown < length) dump.append("...");
    return dump;
}

std::string thread_tag() {
    char tag[32];
    std::snprintf(tag, sizeof tag, "[ThreadID=%6u]", platform::current_thread_id());
    return tag;
}

std::string file_name() {
    TraceState& s = the_trace();
    thread_objects::Hold hold(s.lock);
    return s.name;
}

}  // namespace kestrel::support::trace
