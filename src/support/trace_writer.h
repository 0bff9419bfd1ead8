// SPDX-License-Identifier: MIT
#pragma once

// Where trace lines go once enough of them wait in memory: a thread of its
// own scrambles them and appends them to the file, in the order they were
// handed over, so a station that traces for days neither grows without bound
// nor spends the time of its device calls on file I/O.

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrel::support::trace {

struct Scrambler;

// Appends `lines` to `file`, each ended by CR LF, through `scrambler`, whose
// state runs on from one call to the next.
void write_scrambled(std::FILE* file, Scrambler& scrambler, const std::vector<std::string>& lines);

class BatchWriter {
public:
    BatchWriter() = default;
    BatchWriter(const BatchWriter&) = delete;
    BatchWriter& operator=(const BatchWriter&) = delete;
    ~BatchWriter() { finish(); }

    // Queues a batch for `file` and `scrambler`, which the writer alone uses
    // until finish() returns. Waits while too many batches are queued, so a
    // disk that cannot keep up slows the tracer instead of filling memory.
    void hand_over(std::vector<std::string> lines, std::FILE* file, Scrambler& scrambler);

    // Returns once every batch handed over is in the file; the thread ends.
    void finish();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<std::string>> batches_;
    std::FILE* file_ = nullptr;
    Scrambler* scrambler_ = nullptr;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kestrel::support::trace
