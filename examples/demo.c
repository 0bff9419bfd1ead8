/* SPDX-License-Identifier: MIT */
/* A production-line host's session with a programmer: find the programmers
 * on the network, connect, look at the stored images, store a new image from
 * a file and check it byte for byte, program a target from it, wait for the
 * result, read the errors with their texts and the run's metrics, write and
 * read back dynamic data, and disconnect. Every step prints its result.
 *
 *   kestrel-demo [--image FILE] [PORT...] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "KestrelControlSDK.h"

/* The first error of a handle, kept for the result line. */
struct first_error {
    int32_t code;
    char text[256];
};

/* Prints the handle's errors with their texts; the number of errors. */
static int32_t report_errors(int32_t handle, struct first_error* first) {
    int32_t count = getNumberOfErrors(handle);
    printf("  getNumberOfErrors -> %d\n", count);
    for (int32_t n = 1; n <= count; ++n) {
        int32_t code = getErrorCode(handle, n);
        const char* text = getDescriptionOfErrorCode(handle, code);
        printf("    error %d: %d (0x%X) %s%s%s\n", n, code, (unsigned)code, *text ? "\"" : "",
               *text ? text : "(the programmer gives no text for it)", *text ? "\"" : "");
        if (n == 1 && first != NULL) {
            first->code = code;
            snprintf(first->text, sizeof first->text, "%s", text);
        }
    }
    return count;
}

static void list_programmers(void) {
    int32_t found = queryNumberOfAutodetectedKestrels();
    printf("queryNumberOfAutodetectedKestrels -> %d (the programmers discovery found)\n", found);
    for (int32_t i = 1; i <= found; ++i) {
        printf("  %d: ip %-12s name %-8s port %s\n", i, queryInformationOfAutodetectedKestrel(i, KESTREL_INFO_IP_ADDRESS),
               queryInformationOfAutodetectedKestrel(i, KESTREL_INFO_UNIQUE_ID),
               queryInformationOfAutodetectedKestrel(i, KESTREL_INFO_PORT_NAME));
    }
}

static void show_images(int32_t handle) {
    int32_t count = countKestrelImages(handle);
    printf("  countKestrelImages -> %d\n", count);
    for (int32_t id = 1; id <= count; ++id) printf("    image %d: \"%s\"\n", id, getImageDescription(handle, id));
}

/* One figure of the metrics file: the number after its label (the file
 * lists every figure in its results section first, labels in lower case). */
static long metric(const char* text, const char* label) {
    char key[96];
    snprintf(key, sizeof key, "\"%s\":", label);
    const char* found = strstr(text, key);
    return found ? strtol(found + strlen(key), NULL, 10) : -1;
}

/* The run's main figures from the programming metrics file, for the
 * current connection (programmers that keep a timing record only). */
static void report_metrics(void) {
    char path[] = "kestrel-demo-metrics.json";
    char section[] = "Results";
    if (!kestrelSpecialFeatures(KESTREL_FEATURE_WRITE_METRICS, 0, 0, 0, 0, path, section)) return;
    FILE* file = fopen(path, "r");
    if (file == NULL) return;
    char text[16384];
    size_t length = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    text[length] = '\0';
    printf("  metrics (%s): programming time %ld ms, %ld bytes programmed, RAM write rate %ld KB/s\n", path,
           metric(text, "programming time (ms)"), metric(text, "number of bytes programmed"),
           metric(text, "ram write rate (kb/s)"));
}

/* Starts the image and polls until it has finished. Finished is not passed:
 * the run passed only when the programmer reports no error afterwards, so
 * the result line is printed together with the errors it rests on. */
static void run_image(int32_t handle, int32_t image) {
    uint8_t started = startImageExecution(handle, image);
    printf("  startImageExecution(%d) -> %s\n", image, started ? "true (programming has begun)" : "false");
    if (!started) {
        report_errors(handle, NULL);
        return;
    }
    int polls = 1;
    while (checkKestrelExecutionStatus(handle) != KESTREL_EXECUTION_FINISHED && polls < 1000) ++polls;
    printf("  checkKestrelExecutionStatus -> 1 after %d polls: the run has finished (1 means finished, not passed)\n",
           polls);
    struct first_error first = {0, ""};
    if (report_errors(handle, &first) == 0) {
        printf("  result: PASS (finished, and the programmer reports no error)\n");
    } else {
        printf("  result: FAIL with error 0x%X%s%s%s\n", (unsigned)first.code, *first.text ? " \"" : "", first.text,
               *first.text ? "\"" : "");
    }
    report_metrics();
}

/* Stores the file as a new image (replacing one of the same description)
 * and compares the stored copy with it; the image's number, or 0. */
static int32_t store_image(int32_t handle, const char* file) {
    int32_t number = addKestrelImage(handle, KESTREL_MEDIA_INTERNAL, 1, file);
    printf("  addKestrelImage(internal memory, replace, \"%s\") -> %d\n", file, number);
    if (number <= 0) {
        report_errors(handle, NULL);
        return 0;
    }
    printf("    image %d: \"%s\"\n", number, getImageDescription(handle, number));
    printf("  compareImageInKestrelWithFile(%d) -> %s\n", number,
           compareImageInKestrelWithFile(handle, file, number) ? "true (the stored copy equals the file)" : "false");
    return number;
}

static void dynamic_data(int32_t handle) {
    uint8_t serial_number[8] = {'S', 'N', '0', '0', '4', '2', 0x13, 0x37};
    uint8_t read_back[8] = {0};
    printf("  startDynamicDataProgram(0x1000, 8 bytes) -> %s\n",
           startDynamicDataProgram(handle, 0x1000, sizeof serial_number, serial_number) ? "true" : "false");
    uint8_t ok = dynamicReadBytes(handle, 0x1000, sizeof read_back, read_back);
    printf("  dynamicReadBytes(0x1000, 8 bytes) -> %s, %s\n", ok ? "true" : "false",
           memcmp(serial_number, read_back, sizeof read_back) == 0 ? "same bytes" : "different bytes");
}

static void session(const char* port, int32_t image, const char* image_file) {
    int32_t handle = connectToKestrel(port);
    printf("\nconnectToKestrel(\"%s\") -> handle %d\n", port, handle);
    if (handle == 0) {
        printf("  (0 means no connection; the reason is on handle 0)\n");
        report_errors(0, NULL);
        return;
    }
    printf("  getFirmwareVersion -> \"%s\"\n", getFirmwareVersion(handle));
    show_images(handle);
    if (image_file != NULL) {
        int32_t stored = store_image(handle, image_file);
        if (stored > 0) image = stored;
    }
    run_image(handle, image);
    dynamic_data(handle);
}

int main(int argc, char** argv) {
    char trace_file[] = "kestrel-demo-trace.out";
    printf("KestrelControlSDK version %s\n", version());
    printf("tracing into %s: %s\n", trace_file,
           kestrelSpecialFeatures(KESTREL_FEATURE_OPEN_TRACE, 1, 0, 0, 0, trace_file, NULL) ? "on" : "off");

    const char* image_file = NULL;
    int first_port = 1;
    if (argc > 2 && strcmp(argv[1], "--image") == 0) {
        image_file = argv[2];
        first_port = 3;
    }

    list_programmers();
    if (argc > first_port) {
        for (int i = first_port; i < argc; ++i) session(argv[i], 1, image_file);
    } else {
        session("Line1", 2, image_file);
        session("Line2", 1, NULL);
        session("10.77.0.9", 1, NULL);
    }
    disconnectFromAllKestrels();
    printf("\ndisconnectFromAllKestrels\n");
    return 0;
}
