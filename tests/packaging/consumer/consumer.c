/* SPDX-License-Identifier: MIT */
/* A host program built only from an installed tree: it prints the library's version text. */
#include <stdio.h>

#include "KestrelControlSDK.h"

int main(void)
{
    const char* text = version();
    if (text == NULL || text[0] == '\0') {
        fputs("no version text\n", stderr);
        return 1;
    }
    puts(text);
    return 0;
}
