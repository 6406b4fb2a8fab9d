// SPDX-License-Identifier: MIT
// The LeakSanitizer defaults of every program that runs the emulated core:
// the suppressions of lsan.supp, built in (lsan_suppressions.inc is written
// from that file at configure time), so that a sanitizer build passes a
// good run without LSAN_OPTIONS.

extern "C" __attribute__((used)) const char *__lsan_default_suppressions();
extern "C" const char *__lsan_default_suppressions()
{
    return
#include "lsan_suppressions.inc"
        ;
}
extern "C" __attribute__((used)) const char *__lsan_default_options();
extern "C" const char *__lsan_default_options() { return "print_suppressions=0"; }
