// SPDX-License-Identifier: MIT
#include "run_recorder.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "KestrelControlSDK.h"
#include "hex_bytes.h"

namespace kestrelctl {

namespace {

// A null text from the library becomes an empty string, so comparisons and concatenations need no
// null check.
std::string text_of(const char* text) { return text ? text : ""; }

// Each log failure exits with k_exit_log and puts the exception's own text after the caller's
// description.
CliError log_failure(const std::string& what, const std::exception& error) {
    return CliError(k_exit_log, what + ": " + error.what());
}

// The connect enumerated the ports, so the autodetected list names the
// programmer just reached: its unique id or name, and its IP address (the
// USB serial text for a USB one). A port that the list does not hold (a COM
// port) keeps what the connection itself knows.
runlog::ProgrammerIdentity programmer_identity(const Connection& connection) {
    // The port comes from the connection; name and address stay empty until an autodetected entry
    // matches or the device-information fallback fills the name.
    runlog::ProgrammerIdentity identity{connection.port(), {}, {}};
    const std::int32_t found = queryNumberOfAutodetectedKestrels();
    for (std::int32_t index = 1; index <= found; ++index) {
        const std::string name = text_of(queryInformationOfAutodetectedKestrel(index, KESTREL_INFO_UNIQUE_ID));
        const std::string address = text_of(queryInformationOfAutodetectedKestrel(index, KESTREL_INFO_IP_ADDRESS));
        const std::string port = text_of(queryInformationOfAutodetectedKestrel(index, KESTREL_INFO_PORT_NAME));
        // Any of the three texts matching takes that entry's id and address; connecting by "USB1",
        // listed as entry 2's port name, records entry 2's unique id and address.
        if (connection.port() == name || connection.port() == address || connection.port() == port) {
            identity.name = name;
            identity.address = address;
            return identity;
        }
    }
    const char* information = nullptr;
    // Reached only when no entry matched; the name is set only if the call reports success, and
    // the address stays empty.
    if (kestrelSpecialFeatures(KESTREL_FEATURE_DEVICE_INFORMATION, 0, static_cast<std::uint32_t>(connection.handle()),
                               0, 0, &information, nullptr))
        identity.name = text_of(information);
    return identity;
}

runlog::ImageIdentity image_identity(const Connection& connection, std::int32_t image, std::string file) {
    runlog::ImageIdentity identity;
    identity.description = text_of(getImageDescription(connection.handle(), image));
    // Without an image file the row carries only the description; pseudo_crc and file_name keep
    // their defaults.
    if (file.empty()) return identity;
    std::uint32_t crc = 0;
    // The pseudo CRC comes from the file's metadata; a file without any records 0.
    kestrelSpecialFeatures(KESTREL_FEATURE_IMAGE_CRC, 0, 0, 0, 0, &crc, file.data());
    identity.pseudo_crc = crc;
    identity.file_name = std::move(file);
    return identity;
}

// Reads the whole file in binary mode, so the metrics text keeps the bytes as the programmer wrote
// them.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

// An explicit --log wins over KESTREL_LOG; neither gives "", which LogRequest::enabled() treats as
// recording nothing.
std::string log_location_from_environment(const std::string& given) {
    if (!given.empty()) return given;
    const char* variable = std::getenv("KESTREL_LOG");
    return variable ? variable : "";
}

std::unique_ptr<runlog::RunLog> open_log(const std::string& location, const std::string& station) {
    try {
        return runlog::open_run_log(location, runlog::this_process(station));
    } catch (const std::exception& error) {
        // The log's own messages mostly name it already.
        const std::string text = error.what();
        // A message that already contains the location passes on unchanged; any other message gets
        // the location put in front.
        if (text.find(location) != std::string::npos) throw CliError(k_exit_log, text);
        throw log_failure("cannot open the run log " + location, error);
    }
}

// Timeout is tested first, so a run that timed out is TIMEOUT even when its library code is
// contact-lost.
runlog::Result result_of_failure(const CliError& error) {
    if (error.exit_code() == k_exit_timeout) return runlog::Result::timeout;
    if (error.library_code() == KESTREL_ERR_CONTACT_LOST) return runlog::Result::lost;
    return runlog::Result::error;
}

namespace {

// A run is refused when its log cannot be opened; the message says so, since
// "cannot write the run log" alone leaves the board's state to be guessed.
std::unique_ptr<runlog::RunLog> open_log_for_runs(const LogRequest& request) {
    try {
        return open_log(request.location, request.station);
    } catch (const CliError& error) {
        // Only the text grows; the exit code and library code of open_log's error pass through
        // unchanged.
        throw CliError(error.exit_code(), std::string(error.what()) + "; no run was started", error.library_code());
    }
}

}  // namespace

// where_ is initialised from log_, which is declared before it, so the log is open by then; a
// failed open throws and leaves no recorder.
RunRecorder::RunRecorder(const LogRequest& request)
    : request_(request), log_(open_log_for_runs(request)), where_(log_->where()) {
    start_.writer = runlog::this_process(request.station);
    start_.job = request.job;
    // The pool is checked only when one is named, and before any connection exists.
    if (has_serial_pool()) check_pool();
}

// An exhausted or unknown pool is refused before connecting; the allocation
// itself still decides, since other writers draw from the same pool.
void RunRecorder::check_pool() {
    std::optional<runlog::PoolState> pool;
    try {
        pool = log_->pool(request_.serial_pool);
    } catch (const std::exception& error) {
        throw log_failure("cannot read serial pool " + request_.serial_pool + " from " + where_, error);
    }
    // An empty optional means the log holds no pool of that name.
    if (!pool) throw CliError(k_exit_not_found, "no serial pool " + request_.serial_pool + " in " + where_);
    // No next value means every number is handed out; allocated gives the count for the message.
    if (!pool->next_value)
        throw CliError(k_exit_log, "serial pool " + request_.serial_pool + " is exhausted (all " +
                                       std::to_string(pool->allocated) + " numbers handed out); no run was started");
}

// begin writes start_ as filled here, so without a call to identify first the row's programmer and
// image stay default.
void RunRecorder::identify(const Connection& connection, std::int32_t image) {
    start_.programmer = programmer_identity(connection);
    start_.image = image_identity(connection, image, request_.image_file);
    start_.image_number = image;
}

// The returned id is what write_serial and finish take to address the same row.
std::int64_t RunRecorder::begin() {
    try {
        return log_->begin_run(start_);
    } catch (const std::exception& error) {
        throw log_failure("cannot record the run in " + where_ + ", so it was not started", error);
    }
}

// Order: allocate onto the row, write to the target, mark the row written, then read back and
// compare.
runlog::AllocatedSerial RunRecorder::write_serial(const Connection& connection, std::int64_t run_id) {
    runlog::AllocatedSerial serial;
    try {
        serial = log_->allocate_serial(run_id, request_.serial_pool);
    } catch (const runlog::PoolExhausted&) {
        throw CliError(k_exit_log, "serial pool " + request_.serial_pool + " is exhausted; nothing was written to " +
                                       connection.port() + " and no run was started");
    } catch (const std::exception& error) {
        throw log_failure("cannot allocate a number of serial pool " + request_.serial_pool, error);
    }
    // The byte count as the 16-bit size the write and read calls take.
    const auto size = static_cast<std::uint16_t>(serial.bytes.size());
    const std::string named = "serial " + serial.text + " at " + hex_text(serial.target_address, 8);
    if (!startDynamicDataProgram(connection.handle(), serial.target_address, size, serial.bytes.data()))
        throw device_failure(connection.handle(), "cannot write " + named + " to " + connection.port());
    try {
        // Marking comes before the read back, so the row records that the number reached the
        // target even if the comparison fails afterwards.
        log_->mark_serial_written(run_id);
    } catch (const std::exception& error) {
        throw log_failure("wrote " + named + " but cannot record that in " + where_, error);
    }
    // Sized like the written bytes, so the comparison below checks length and content.
    std::vector<std::uint8_t> back(serial.bytes.size());
    if (!dynamicReadBytes(connection.handle(), serial.target_address, size, back.data()))
        throw device_failure(connection.handle(), "cannot read back " + named + " from " + connection.port());
    // The allocated number stays on the row and is reported with both hex texts.
    if (back != serial.bytes)
        throw CliError(k_exit_device, named + " reads back from " + connection.port() + " as " + hex_string(back) +
                                          " instead of " + hex_string(serial.bytes) + "; the number is not reused");
    return serial;
}

std::string RunRecorder::read_metrics(const Connection& connection) const {
    // Every way out gives "" on failure; nothing here changes the run's result.
    if (!request_.metrics) return {};
    // A document that cannot be had leaves the row without one; the run's result stands.
    try {
        std::error_code ignored;
        // The process id in the name keeps parallel workers from reading each other's document.
        const std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("kestrelctl-metrics-" + std::to_string(::getpid()) + ".json");
        // A leftover from an earlier process with the same id is removed first, so what is read
        // later is this run's; the error_code overload keeps a missing file from throwing.
        std::filesystem::remove(path, ignored);
        // file and section are mutable copies because the feature takes their data() pointers.
        std::string file = path.string();
        std::string section = "Results";
        // The feature writes the connection used last, which is this one.
        if (!getFirmwareVersion(connection.handle()) ||
            !kestrelSpecialFeatures(KESTREL_FEATURE_WRITE_METRICS, 0, 0, 0, 0, file.data(), section.data()))
            return {};
        std::string text = read_file(path);
        // Removing the temporary file afterwards ignores errors; the text is already read.
        std::filesystem::remove(path, ignored);
        return text;
    } catch (const std::exception& error) {
        // The reason shows only in verbose output.
        emit_verbose(std::string("no metrics document for the run's row: ") + error.what());
        return {};
    }
}

// The failure message still names the run's result, so the outcome is reported even when the row
// stays incomplete.
void RunRecorder::finish(std::int64_t run_id, const runlog::RunEnd& end) {
    try {
        log_->finish_run(run_id, end);
    } catch (const std::exception& error) {
        throw log_failure("the run ended " + runlog::result_text(end.result) + " but its result cannot be recorded in " +
                              where_,
                          error);
    }
}

}  // namespace kestrelctl
