/* SPDX-License-Identifier: MIT */
/* The public header used from a strict C99 program: it must compile without
 * warnings, link and call into the library. */
#include <stdio.h>
#include <string.h>

#include "KestrelControlSDK.h"

int main(void) {
    const char* text = version();
    int32_t* handles = NULL;
    int32_t opens = 0;
    uint8_t ok = connectToMultipleKestrels("", &handles, &opens);
    printf("version %s\n", text);
    return (strcmp(text, "8.20.00.00") == 0 && ok == 0) ? 0 : 1;
}
