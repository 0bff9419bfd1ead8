/* SPDX-License-Identifier: MIT */
/* A host application's first steps with the library: version, a trace of
 * the calls, a connection attempt and the error it reports. */
#include <stdio.h>

#include "KestrelControlSDK.h"

static void report_errors(int32_t handle) {
    int32_t count = getNumberOfErrors(handle);
    for (int32_t n = 1; n <= count; ++n) {
        int32_t code = getErrorCode(handle, n);
        printf("    error %d: %d \"%s\"\n", n, code, getDescriptionOfErrorCode(handle, code));
    }
}

int main(int argc, char** argv) {
    const char* port = argc > 1 ? argv[1] : "127.0.0.2";
    char trace_file[] = "kestrel-demo-trace.out";

    printf("KestrelControlSDK version %s\n", version());
    printf("tracing into %s: %s\n", trace_file,
           kestrelSpecialFeatures(0x58006006, 1, 0, 0, 0, trace_file, NULL) ? "on" : "off");

    printf("programmers found: %d\n", queryNumberOfAutodetectedKestrels());

    int32_t handle = connectToKestrel(port);
    printf("connectToKestrel(\"%s\") -> handle %d\n", port, handle);
    if (handle == 0) report_errors(0);

    printf("getFirmwareVersion(0) -> \"%s\"\n", getFirmwareVersion(0));
    report_errors(0);

    disconnectFromAllKestrels();
    return 0;
}
