// Bounded reading of the rate-control text files: lines of limited length from a stream, and a
// scanner that takes numbers and fixed words from one line with range checks (no scanf: its
// integer conversions are undefined on overflow).
#pragma once

#include <cstdint>
#include <cstdio>

// Longest line the readers accept, line feed excluded.
constexpr int LUMO_RC_LINE_MAX = 1023;

enum lumo_rc_line_e {
    LUMO_RC_LINE_OK = 0,
    LUMO_RC_LINE_EOF = 1,  // nothing left
    LUMO_RC_LINE_LONG = 2, // longer than LUMO_RC_LINE_MAX (the rest of it is skipped)
    LUMO_RC_LINE_NUL = 3,  // holds a zero byte
    LUMO_RC_LINE_ERROR = 4 // the stream failed
};

// Reads one line into buf (LUMO_RC_LINE_MAX + 1 bytes), without its line feed (or CR LF).
int lumo_rc_read_line(FILE *f, char *buf);

// Whether a line holds only blanks.
bool lumo_rc_line_blank(const char *s);

// Scanner over one zero-terminated line. Every take_* skips blanks first, leaves the cursor
// unchanged and returns false when the text there is not what is asked for.
struct lumo_rc_scan_t {
    const char *p;
};

bool lumo_rc_take_int(lumo_rc_scan_t *s, int64_t lo, int64_t hi, int64_t *v);
bool lumo_rc_take_hex(lumo_rc_scan_t *s, uint32_t *v); // "0x" then 1..8 hex digits
bool lumo_rc_take_real(lumo_rc_scan_t *s, double *v);  // finite only
bool lumo_rc_take_word(lumo_rc_scan_t *s, const char *w);
bool lumo_rc_take_char(lumo_rc_scan_t *s, char *c); // any character but a blank
bool lumo_rc_at_end(lumo_rc_scan_t *s);             // only blanks remain
