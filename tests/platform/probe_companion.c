/* SPDX-License-Identifier: MIT */
/* A stand-in companion library for the loader tests. */
__attribute__((visibility("default"))) int probe_companion_answer(void) { return 42; }
