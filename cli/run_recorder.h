// SPDX-License-Identifier: MIT
#pragma once

// A run's row in the run log: written before the programmer is told to
// start, completed with what the run came to. With a serial pool, the
// number is allocated onto the row, written to the target and read back
// before the image starts.

#include <cstdint>
#include <memory>
#include <string>

#include "output.h"
#include "run_request.h"
#include "runlog/run_log.h"
#include "session.h"

namespace kestrelctl {

namespace runlog = kestrel::runlog;

// --log's value, else KESTREL_LOG's; empty when neither is given.
std::string log_location_from_environment(const std::string& given);

// Opens the log; CliError k_exit_log naming the log and why when it cannot.
std::unique_ptr<runlog::RunLog> open_log(const std::string& location, const std::string& station);

// The row's result for a run that ended with `error`: TIMEOUT, LOST or ERROR.
runlog::Result result_of_failure(const CliError& error);

class RunRecorder {
public:
    // Opens the log and checks the serial pool, before anything reaches a
    // programmer: k_exit_log when the log cannot be opened or the pool is
    // exhausted, k_exit_not_found when there is no such pool.
    explicit RunRecorder(const LogRequest& request);

    // Who runs what, read once per connection through the library's exports.
    void identify(const Connection& connection, std::int32_t image);

    // The committed STARTED row's id; k_exit_log when it cannot be written.
    std::int64_t begin();

    // Allocates the pool's next number onto the row, writes it to the target
    // and reads it back. k_exit_log for an exhausted pool (nothing reached the
    // board), k_exit_device when the write fails or reads back different.
    runlog::AllocatedSerial write_serial(const Connection& connection, std::int64_t run_id);

    // The run's metrics document as the programmer keeps it, or "" when it
    // keeps none; only when the request asked for it.
    std::string read_metrics(const Connection& connection) const;

    // Completes the row; k_exit_log when it cannot.
    void finish(std::int64_t run_id, const runlog::RunEnd& end);

    bool has_serial_pool() const { return !request_.serial_pool.empty(); }
    const std::string& where() const { return where_; }

private:
    void check_pool();

    LogRequest request_;
    std::unique_ptr<runlog::RunLog> log_;
    std::string where_;
    runlog::RunStart start_;
};

}  // namespace kestrelctl
