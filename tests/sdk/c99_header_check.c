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
    /* The named constants are plain C: enums and int32_t feature numbers. */
    const char* bad_handle = getDescriptionOfErrorCode(0, KESTREL_ERR_ILLEGAL_HANDLE);
    uint8_t no_feature = kestrelSpecialFeatures(KESTREL_FEATURE_WRITE_METRICS, 0, KESTREL_MEDIA_INTERNAL, 0, 0, NULL, NULL);
    printf("version %s\n", text);
    return (strcmp(text, "8.20.00.00") == 0 && ok == 0 && strcmp(bad_handle, "Illegal handle number") == 0 &&
            no_feature == 0)
               ? 0
               : 1;
}
