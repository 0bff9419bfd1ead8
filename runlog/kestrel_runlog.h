/* SPDX-License-Identifier: MIT */
#ifndef KESTREL_RUNLOG_H
#define KESTREL_RUNLOG_H

/* The run log for hosts that speak C (the Python package among them): the
   same log as the C++ interface, with JSON documents for its records. */

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define KESTREL_RUNLOG_EXPORT __attribute__((visibility("default")))
#else
#define KESTREL_RUNLOG_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kestrel_runlog kestrel_runlog;

#define KESTREL_RUNLOG_OK 0
#define KESTREL_RUNLOG_ERROR 1
#define KESTREL_RUNLOG_POOL_EXHAUSTED 2
#define KESTREL_RUNLOG_NOT_FOUND 3

/* Each call returns 0 on success; else 1 (error), 2 (pool exhausted) or 3 (not found),
   and a NUL-terminated message in error[error_size] (truncated to fit). */
KESTREL_RUNLOG_EXPORT kestrel_runlog* kestrel_runlog_open(const char* location, const char* station, char* error,
                                                          size_t error_size);
KESTREL_RUNLOG_EXPORT void kestrel_runlog_close(kestrel_runlog* log);
KESTREL_RUNLOG_EXPORT int kestrel_runlog_begin_run(kestrel_runlog* log, const char* start_json, int64_t* run_id,
                                                   char* error, size_t error_size);
KESTREL_RUNLOG_EXPORT int kestrel_runlog_allocate_serial(kestrel_runlog* log, int64_t run_id, const char* pool,
                                                         char** serial_json, char* error, size_t error_size);
KESTREL_RUNLOG_EXPORT int kestrel_runlog_mark_serial_written(kestrel_runlog* log, int64_t run_id, char* error,
                                                             size_t error_size);
KESTREL_RUNLOG_EXPORT int kestrel_runlog_finish_run(kestrel_runlog* log, int64_t run_id, const char* end_json,
                                                    char* error, size_t error_size);
KESTREL_RUNLOG_EXPORT int kestrel_runlog_runs(kestrel_runlog* log, const char* filter_json, char** runs_json,
                                              char* error, size_t error_size);
KESTREL_RUNLOG_EXPORT int kestrel_runlog_create_pool(kestrel_runlog* log, const char* pool_json, char* error,
                                                     size_t error_size);
KESTREL_RUNLOG_EXPORT int kestrel_runlog_pools(kestrel_runlog* log, char** pools_json, char* error,
                                               size_t error_size);
/* Frees any char* the calls above returned. */
KESTREL_RUNLOG_EXPORT void kestrel_runlog_free(char* text);
/* Static storage per thread. */
KESTREL_RUNLOG_EXPORT const char* kestrel_runlog_default_location(void);

#ifdef __cplusplus
}
#endif

#endif
