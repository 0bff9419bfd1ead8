/* SPDX-License-Identifier: MIT */
/* The C interface's header as a C99 host compiles it. */
#include "kestrel_runlog.h"

int kestrel_runlog_c99_open_and_close(const char* location) {
    char error[256];
    int64_t run_id = 0;
    kestrel_runlog* log = kestrel_runlog_open(location, NULL, error, sizeof error);
    if (!log) return -1;
    int code = kestrel_runlog_begin_run(log, "{\"job\": \"c99\"}", &run_id, error, sizeof error);
    if (code == KESTREL_RUNLOG_OK) code = kestrel_runlog_finish_run(log, run_id, "{\"result\": \"LOST\"}", error, sizeof error);
    kestrel_runlog_close(log);
    return code;
}
