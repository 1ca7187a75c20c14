// The one message helper: the call site holds the whole text, line feed included.
#pragma once

#include <cstdio>

// Where a message would have gone: the sink learns it as one of these codes (the public
// header's LUMO_LOG_* values; the API checks they agree).
enum lumo_log_stream_e { LUMO_LOG_TO_STDOUT = 1, LUMO_LOG_TO_STDERR = 2 };

// Receives formatted text from any of the library's threads, possibly at the same time.
typedef void (*lumo_log_sink_t)(void *opaque, int i_stream, const char *text);

// Installs the sink for standard output and error text (nullptr: print again). Process-wide.
void lumo_log_set_sink(lumo_log_sink_t sink, void *opaque);

// Prints to f, or, when f is standard output or error and a sink is installed, hands the
// formatted text to that sink instead. Other files (the report into a caller's stream, tests'
// memory streams) are always written directly.
void lumo_log(FILE *f, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
