// SPDX-License-Identifier: MIT
#include "kestrel_runlog.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "run_json.h"
#include "run_log.h"

using namespace kestrel::runlog;

// The opaque handle the C header declares. It owns the RunLog, so deleting the handle in
// kestrel_runlog_close also destroys the log.
struct kestrel_runlog {
    std::unique_ptr<RunLog> log;
};

namespace {

// Copies at most error_size - 1 characters and always terminates the result; for example
// error_size 4 and "out of memory" leave "out". A null buffer or a size of 0 makes the call do
// nothing.
void put_error(char* error, std::size_t error_size, const char* message) {
    if (!error || error_size == 0) return;
    std::strncpy(error, message, error_size - 1);
    error[error_size - 1] = '\0';
}

// Runs one call's work and turns whatever it throws into the call's code and message.
template <typename Work>
int guarded(char* error, std::size_t error_size, Work&& work) {
    // The buffer is cleared first, so a call that succeeds leaves an empty message and not one
    // left over from an earlier call.
    put_error(error, error_size, "");
    try {
        work();
        return KESTREL_RUNLOG_OK;
    } catch (const PoolExhausted& failure) {
        put_error(error, error_size, failure.what());
        return KESTREL_RUNLOG_POOL_EXHAUSTED;
    } catch (const NotFound& failure) {
        put_error(error, error_size, failure.what());
        return KESTREL_RUNLOG_NOT_FOUND;
    } catch (const std::bad_alloc&) {
        put_error(error, error_size, "out of memory");
    } catch (const std::exception& failure) {
        put_error(error, error_size, failure.what());
    } catch (...) {
        put_error(error, error_size, "unexpected failure");
    }
    // Every other failure reaches this line, including throws not derived from std::exception, and
    // is reported as KESTREL_RUNLOG_ERROR.
    return KESTREL_RUNLOG_ERROR;
}

// A null handle, or one whose log is empty, becomes a RunLogError that guarded reports as code 1.
RunLog& opened(kestrel_runlog* log) {
    if (!log || !log->log) throw RunLogError("no run log: open one first");
    return *log->log;
}

// Rejects a null string with a message built from what, for example "no pool name given".
const char* given(const char* text, const char* what) {
    if (!text) throw RunLogError(std::string("no ") + what + " given");
    return text;
}

template <typename Out>
Out& out_parameter(Out* out, const char* what) {
    // Throws before any work is done, so a call with nowhere to put its result changes nothing.
    if (!out) throw RunLogError(std::string("nowhere to put the ") + what);
    return *out;
}

// Allocates with malloc so that the std::free in kestrel_runlog_free releases it. The copy
// includes the terminating NUL, and a failed malloc is reported as "out of memory".
char* copied(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

std::string dumped(const nlohmann::ordered_json& document) {
    // Writes compact JSON (indent -1) with non-ASCII characters kept as they are. Invalid UTF-8 is
    // replaced, so dumping does not throw on it.
    return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

extern "C" {

kestrel_runlog* kestrel_runlog_open(const char* location, const char* station, char* error, size_t error_size) {
    // Stays null on any failure. Open returns a pointer, not a code, so the error buffer is the
    // only place the reason is reported.
    kestrel_runlog* handle = nullptr;
    guarded(error, error_size, [&] {
        // A null station becomes an empty string, while a null location is an error.
        auto log = open_run_log(given(location, "log location"), this_process(station ? station : ""));
        handle = new kestrel_runlog{std::move(log)};
    });
    return handle;
}

void kestrel_runlog_close(kestrel_runlog* log) {
    try {
        delete log;
    } catch (...) {
    }
}

int kestrel_runlog_begin_run(kestrel_runlog* log, const char* start_json, int64_t* run_id, char* error,
                             size_t error_size) {
    return guarded(error, error_size, [&] {
        // The id is stored only if begin_run returns. On any failure *run_id keeps its old value.
        int64_t& id = out_parameter(run_id, "run's id");
        id = opened(log).begin_run(run_start_from_json(parse_json_text(given(start_json, "run start"))));
    });
}

int kestrel_runlog_allocate_serial(kestrel_runlog* log, int64_t run_id, const char* pool, char** serial_json,
                                   char* error, size_t error_size) {
    return guarded(error, error_size, [&] {
        char*& out = out_parameter(serial_json, "serial number");
        // On success *serial_json holds a string from malloc that the caller releases with
        // kestrel_runlog_free. A pool with no numbers left gives code 2.
        out = copied(dumped(to_json(opened(log).allocate_serial(run_id, given(pool, "pool name")))));
    });
}

int kestrel_runlog_mark_serial_written(kestrel_runlog* log, int64_t run_id, char* error, size_t error_size) {
    return guarded(error, error_size, [&] { opened(log).mark_serial_written(run_id); });
}

int kestrel_runlog_finish_run(kestrel_runlog* log, int64_t run_id, const char* end_json, char* error,
                              size_t error_size) {
    return guarded(error, error_size, [&] {
        opened(log).finish_run(run_id, run_end_from_json(parse_json_text(given(end_json, "run end"))));
    });
}

int kestrel_runlog_runs(kestrel_runlog* log, const char* filter_json, char** runs_json, char* error,
                        size_t error_size) {
    return guarded(error, error_size, [&] {
        char*& out = out_parameter(runs_json, "runs");
        // A null or empty filter selects the default RunFilter. Any other text must parse, or the
        // call fails.
        const RunFilter filter =
            filter_json && *filter_json ? run_filter_from_json(parse_json_text(filter_json)) : RunFilter{};
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        // Each matching record becomes one array element, so a log with no matching runs gives
        // "[]".
        for (const RunRecord& run : opened(log).runs(filter)) list.push_back(to_json(run));
        out = copied(dumped(list));
    });
}

int kestrel_runlog_create_pool(kestrel_runlog* log, const char* pool_json, char* error, size_t error_size) {
    return guarded(error, error_size, [&] {
        opened(log).create_pool(pool_definition_from_json(parse_json_text(given(pool_json, "pool"))));
    });
}

int kestrel_runlog_pools(kestrel_runlog* log, char** pools_json, char* error, size_t error_size) {
    return guarded(error, error_size, [&] {
        char*& out = out_parameter(pools_json, "pools");
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const PoolState& pool : opened(log).pools()) list.push_back(to_json(pool));
        out = copied(dumped(list));
    });
}

// Accepts any string the calls above returned. A null pointer is fine because std::free does
// nothing with it.
void kestrel_runlog_free(char* text) { std::free(text); }

const char* kestrel_runlog_default_location(void) {
    // The storage is thread_local, so the returned pointer stays valid until the same thread calls
    // again. Each call recomputes the value.
    thread_local std::string location;
    try {
        location = default_log_location();
    } catch (...) {
        // A failure yields an empty string, not an error code.
        location.clear();
    }
    return location.c_str();
}

}  // extern "C"
