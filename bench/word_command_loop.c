/* SPDX-License-Identifier: MIT */
/* Times one export that costs exactly one word command on the link, so that
 * two builds of the library can be compared call for call:
 *
 *   word-command-loop LIBRARY ADDRESS [CALLS [OPERATION]]
 *
 * LIBRARY is the path of a libKestrelControlSDK.so; it is loaded with
 * dlopen() rather than linked, so one binary measures a base build and the
 * current tree alike through the same public C functions. ADDRESS names a
 * simulated programmer (kestrel-sim inside tools/netns-run) that holds at
 * least one image in internal memory. CALLS defaults to 10000.
 *
 * The export is count_kestrelarcion_images(): with the media selection left at
 * its default (internal memory) it sends the single word command "count
 * internal images" and reads one 16-bit answer; nothing else goes over the
 * link. Over UDP that is one exchange per call: the host's DATA datagram, the
 * programmer's ACK and its DATA reply (three datagrams). The other candidates
 * fit less well: countKestrelImages() sends two word commands, and
 * checkKestrelExecutionStatus() and get_last_error_code() answer without the
 * link until an image has been started, after which a finished status adds a
 * settling sleep to every poll.
 *
 * Every result is checked against the image count the first call reported,
 * which must be non-zero because 0 is also the failure value: a failing call
 * stops the run, so the figure can only come from answered commands.
 *
 * OPERATION "prop-set" or "prop-get" times setPropertyValue() or
 * getPropertyValue() of a 100 KB value instead (the bulk path: long upload,
 * reply fetched in pieces); "word" (the default) is the loop above. A get
 * first sets the value once and checks every answer against it. */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "KestrelControlSDK.h"

/* Taking the types from the header keeps these pointers in step with it. */
static __typeof__(&connectToKestrel) connect_fn;
static __typeof__(&count_kestrelarcion_images) count_fn;
static __typeof__(&getErrorCode) error_code_fn;
static __typeof__(&getDescriptionOfErrorCode) error_text_fn;
static __typeof__(&disconnectFromAllKestrels) disconnect_all_fn;
static __typeof__(&version) version_fn;
static __typeof__(&setPropertyValue) set_property_fn;
static __typeof__(&getPropertyValue) get_property_fn;

/* Calls before the clock starts: the first exchanges after a connect pay for
 * cold caches and the simulator's first look at this host. */
enum { k_warm_up_calls = 100 };
/* Fewer for the bulk operations: each call moves 100 KB. */
enum { k_bulk_warm_up_calls = 5, k_property_bytes = 100 * 1024 };

static void* symbol(void* library, const char* name) {
    dlerror();
    void* address = dlsym(library, name);
    const char* problem = dlerror();
    if (problem != NULL || address == NULL) {
        fprintf(stderr, "word-command-loop: %s: %s\n", name, problem ? problem : "null symbol");
        exit(1);
    }
    return address;
}

static void fail(int32_t handle, const char* what) {
    const int32_t code = error_code_fn(handle, 1);
    const char* text = error_text_fn(handle, code);
    fprintf(stderr, "word-command-loop: %s failed: error %d%s%s\n", what, code, text && *text ? ": " : "",
            text ? text : "");
    disconnect_all_fn();
    exit(1);
}

static double seconds_now(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static long parse_calls(const char* text) {
    char* end = NULL;
    errno = 0;
    const long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value <= 0) {
        fprintf(stderr, "word-command-loop: CALLS must be a positive number, not '%s'\n", text);
        exit(2);
    }
    return value;
}

enum operation { op_word, op_prop_set, op_prop_get };

static enum operation parse_operation(const char* text) {
    if (strcmp(text, "word") == 0) return op_word;
    if (strcmp(text, "prop-set") == 0) return op_prop_set;
    if (strcmp(text, "prop-get") == 0) return op_prop_get;
    fprintf(stderr, "word-command-loop: OPERATION must be word, prop-set or prop-get, not '%s'\n", text);
    exit(2);
}

static const char* operation_name(enum operation op) {
    return op == op_word ? "count_kestrelarcion_images" : op == op_prop_set ? "setPropertyValue" : "getPropertyValue";
}

static char property_value[k_property_bytes + 1];

static void make_property_value(void) {
    for (int i = 0; i < k_property_bytes; ++i) property_value[i] = (char)('a' + i % 26);
    property_value[k_property_bytes] = '\0';
}

static void set_property(int32_t handle) {
    if (!set_property_fn(handle, 0, "bench", "blob", property_value)) fail(handle, "setPropertyValue");
}

static void get_property(int32_t handle) {
    const char* value = get_property_fn(handle, 0, "bench", "blob");
    if (value == NULL || strcmp(value, property_value) != 0) fail(handle, "getPropertyValue (a different value or a failure)");
}

/* One call of the operation, its answer checked; `images` is the word loop's expected count. */
static void call_once(enum operation op, int32_t handle, uint8_t images) {
    if (op == op_prop_set) set_property(handle);
    else if (op == op_prop_get) get_property(handle);
    else if (count_fn(handle) != images) fail(handle, "count_kestrelarcion_images");
}

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        fprintf(stderr, "usage: %s LIBRARY ADDRESS [CALLS [word|prop-set|prop-get]]\n", argv[0]);
        return 2;
    }
    const char* library_path = argv[1];
    const char* address = argv[2];
    const long calls = argc >= 4 ? parse_calls(argv[3]) : 10000;
    const enum operation op = argc == 5 ? parse_operation(argv[4]) : op_word;

    /* RTLD_LOCAL keeps the library's symbols to this handle, as a host that
     * loads it by path would. */
    void* library = dlopen(library_path, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "word-command-loop: %s\n", dlerror());
        return 1;
    }
    connect_fn = (__typeof__(connect_fn))symbol(library, "connectToKestrel");
    count_fn = (__typeof__(count_fn))symbol(library, "count_kestrelarcion_images");
    error_code_fn = (__typeof__(error_code_fn))symbol(library, "getErrorCode");
    error_text_fn = (__typeof__(error_text_fn))symbol(library, "getDescriptionOfErrorCode");
    disconnect_all_fn = (__typeof__(disconnect_all_fn))symbol(library, "disconnectFromAllKestrels");
    version_fn = (__typeof__(version_fn))symbol(library, "version");
    set_property_fn = (__typeof__(set_property_fn))symbol(library, "setPropertyValue");
    get_property_fn = (__typeof__(get_property_fn))symbol(library, "getPropertyValue");

    const int32_t handle = connect_fn(address);
    if (handle == 0) fail(0, "connectToKestrel");

    uint8_t images = 0;
    if (op == op_word) {
        images = count_fn(handle);
        if (images == 0) fail(handle, "count_kestrelarcion_images (the programmer needs an internal image)");
    } else {
        make_property_value();
        set_property(handle);
    }
    const int warm_up_calls = op == op_word ? k_warm_up_calls : k_bulk_warm_up_calls;
    for (int i = 0; i < warm_up_calls; ++i) call_once(op, handle, images);

    const double start = seconds_now();
    for (long i = 0; i < calls; ++i) call_once(op, handle, images);
    const double elapsed = seconds_now() - start;

    printf("library %s (version %s)\n", library_path, version_fn());
    printf("%s: %ld calls, %.6f s, %.3f us/call\n", operation_name(op), calls, elapsed, elapsed * 1e6 / (double)calls);

    disconnect_all_fn();
    /* No dlclose(): the library's unload path runs at exit all the same, and
     * unloading it earlier would leave the objects it keeps alive on purpose
     * without a root, which leak checkers then report. */
    return 0;
}
