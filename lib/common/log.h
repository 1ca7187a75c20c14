// The one message helper: the call site holds the whole text, line feed included.
#pragma once

#include <cstdio>

#include "lumo/lumo.h"

// Prints to f, or, when f is standard output or error and the caller installed a callback
// (lumo_log_set_callback), hands the formatted text to that callback instead. Other files (the
// report into a caller's stream, tests' memory streams) are always written directly.
void lumo_log(FILE *f, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
