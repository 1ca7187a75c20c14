// Bounded line reading and a checked scanner for the rate-control text files.
#include "ratecontrol/rc_text.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

const char *skip_blanks(const char *p)
{
    while (blank(*p))
        p++;
    return p;
}

bool digit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

int lumo_rc_read_line(FILE *f, char *buf)
{
    int n = 0, c;
    bool nul = false, any = false;
    // Reading goes on past a zero byte so that the whole line is consumed before it is refused.
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        if (c == 0)
            nul = true;
        // This check comes before the store, so buf (LUMO_RC_LINE_MAX + 1 bytes) always has room
        // for the terminator. A 1023-byte line followed by its line feed still reads as OK.
        if (n == LUMO_RC_LINE_MAX) {
            // too long: drop the rest of the line so the caller may report it and go on
            while ((c = std::fgetc(f)) != EOF && c != '\n') {
            }
            buf[n] = 0;
            return std::ferror(f) ? LUMO_RC_LINE_ERROR : LUMO_RC_LINE_LONG;
        }
        buf[n++] = (char)c;
    }
    buf[n] = 0;
    if (std::ferror(f))
        return LUMO_RC_LINE_ERROR;
    // any tells an empty line ("\n", OK with an empty buf) from the end of the stream; a last line
    // without a line feed reads as OK.
    if (!any)
        return LUMO_RC_LINE_EOF;
    // One trailing CR is removed, so CR LF files read like LF files.
    if (n > 0 && buf[n - 1] == '\r')
        buf[--n] = 0;
    return nul ? LUMO_RC_LINE_NUL : LUMO_RC_LINE_OK;
}

bool lumo_rc_line_blank(const char *s)
{
    return *skip_blanks(s) == 0;
}

bool lumo_rc_take_int(lumo_rc_scan_t *s, int64_t lo, int64_t hi, int64_t *v)
{
    const char *p = skip_blanks(s->p);
    const char *q = p;
    const bool neg = *q == '-';
    if (*q == '-' || *q == '+')
        q++;
    if (!digit(*q))
        return false;
    // accumulate towards the negative side, which holds one more value than the positive one
    int64_t acc = 0;
    for (; digit(*q); q++) {
        const int d = *q - '0';
        // This refuses the digit before acc * 10 - d would pass below INT64_MIN.
        if (acc < (INT64_MIN + d) / 10)
            return false;
        acc = acc * 10 - d;
    }
    if (!neg) {
        // INT64_MIN has no positive counterpart, so "9223372036854775808" is refused while its
        // negative is taken.
        if (acc == INT64_MIN)
            return false;
        acc = -acc;
    }
    // Any failure returns before s->p moves, so the cursor stays where it was.
    if (acc < lo || acc > hi)
        return false;
    *v = acc;
    s->p = q;
    return true;
}

bool lumo_rc_take_hex(lumo_rc_scan_t *s, uint32_t *v)
{
    const char *p = skip_blanks(s->p);
    if (p[0] != '0' || (p[1] != 'x' && p[1] != 'X'))
        return false;
    p += 2;
    uint32_t acc = 0;
    int n = 0;
    for (;; p++, n++) {
        int d;
        if (digit(*p))
            d = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            break;
        // A ninth digit is refused, so the value always fits in 32 bits.
        if (n == 8)
            return false;
        acc = acc << 4 | (uint32_t)d;
    }
    if (!n)
        return false;
    *v = acc;
    s->p = p;
    return true;
}

bool lumo_rc_take_real(lumo_rc_scan_t *s, double *v)
{
    const char *p = skip_blanks(s->p);
    // strtod would also take "inf", "nan" and hexadecimal forms; none of them is written here
    const char *q = p;
    if (*q == '-' || *q == '+')
        q++;
    // After an optional sign a digit, or a point followed by a digit, must come first, which keeps
    // out forms that begin with letters.
    if (!digit(*q) && !(*q == '.' && digit(q[1])))
        return false;
    char *end = nullptr;
    errno = 0;
    const double d = std::strtod(p, &end);
    // isfinite also refuses results that overflow, such as "1e999".
    if (end == p || !std::isfinite(d))
        return false;
    *v = d;
    s->p = end;
    return true;
}

bool lumo_rc_take_word(lumo_rc_scan_t *s, const char *w)
{
    const char *p = skip_blanks(s->p);
    const size_t n = std::strlen(w);
    // Only a prefix is compared, so the word may be followed directly by the next item.
    if (std::strncmp(p, w, n) != 0)
        return false;
    s->p = p + n;
    return true;
}

bool lumo_rc_take_char(lumo_rc_scan_t *s, char *c)
{
    const char *p = skip_blanks(s->p);
    if (!*p)
        return false;
    *c = *p;
    s->p = p + 1;
    return true;
}

bool lumo_rc_at_end(lumo_rc_scan_t *s)
{
    return *skip_blanks(s->p) == 0;
}
