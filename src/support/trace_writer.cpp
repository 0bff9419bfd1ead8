// SPDX-License-Identifier: MIT
#include "support/trace_writer.h"

#include "support/trace_log.h"

namespace kestrel::support::trace {

namespace {

// Enough for the writer to fall behind by a few batches without the tracer waiting.
constexpr std::size_t k_max_queued_batches = 8;

}  // namespace

// Each line is scrambled byte by byte into one reused buffer, then a scrambled CR and LF are
// added, and the whole line goes out in a single fwrite. The scrambler sees the bytes in file
// order, so the line "ab" yields four coded bytes and moves its state on four steps.
void write_scrambled(std::FILE* file, Scrambler& scrambler, const std::vector<std::string>& lines) {
    std::string coded;
    for (const std::string& line : lines) {
        coded.resize(line.size() + 2);
        for (std::size_t i = 0; i < line.size(); ++i)
            coded[i] = static_cast<char>(scrambler.scramble(static_cast<std::uint8_t>(line[i])));
        coded[line.size()] = static_cast<char>(scrambler.scramble('\r'));
        coded[line.size() + 1] = static_cast<char>(scrambler.scramble('\n'));
        std::fwrite(coded.data(), 1, coded.size(), file);
    }
}

void BatchWriter::hand_over(std::vector<std::string> lines, std::FILE* file, Scrambler& scrambler) {
    std::unique_lock lock(mutex_);
    // Blocks while 8 batches are already queued; run() notifies after each pop, which lets this
    // wait continue.
    changed_.wait(lock, [&] { return batches_.size() < k_max_queued_batches; });
    file_ = file;
    scrambler_ = &scrambler;
    batches_.push_back(std::move(lines));
    // The writer thread starts on the first hand-over, and starts again on the next hand-over
    // after finish() has joined it.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    changed_.notify_all();
}

void BatchWriter::finish() {
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) return;
        // Setting stopping_ under the lock lets run() drain every queued batch before it returns.
        // Clearing it after the join lets a later hand_over start a fresh thread.
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
    std::lock_guard lock(mutex_);
    stopping_ = false;
}

void BatchWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return !batches_.empty() || stopping_; });
        if (batches_.empty()) return;  // stopping, and everything is written
        std::vector<std::string> batch = std::move(batches_.front());
        batches_.pop_front();
        std::FILE* file = file_;
        Scrambler& scrambler = *scrambler_;
        changed_.notify_all();
        // The lock is released for the file write, so hand_over can queue more batches during slow
        // I/O.
        lock.unlock();
        write_scrambled(file, scrambler, batch);
        lock.lock();
    }
}

}  // namespace kestrel::support::trace
