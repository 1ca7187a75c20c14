// The front end's message helper: the call site holds the whole text, line feed included.
#pragma once

#include <cstdio>

void cli_log(FILE *f, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
