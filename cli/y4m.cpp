// Y4M stream header and frame header parsing.
#include "y4m.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lumo/lumo.h"

namespace {

constexpr char kSignature[] = "YUV4MPEG2";
// sizeof counts the terminating NUL, so the compared lengths are 9 bytes for the signature and 5
// for the frame word.
constexpr size_t kSignatureSize = sizeof(kSignature) - 1;
constexpr char kFrame[] = "FRAME";
constexpr size_t kFrameSize = sizeof(kFrame) - 1;
// Cap on a frame header line, line feed included; with no line feed within it, the frame header is
// rejected rather than waited on.
constexpr size_t kMaxFrameHeader = 1024;

void set_err(char *err, size_t err_size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void set_err(char *err, size_t err_size, const char *fmt, ...)
{
    // A null or zero-sized buffer means the caller wants no message, so nothing is written.
    if (!err || !err_size)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(err, err_size, fmt, ap);
    va_end(ap);
}

// Unsigned decimal covering the whole token; false on anything else or overflow past max.
bool parse_uint(const char *s, size_t n, unsigned max, unsigned *out)
{
    // An empty token fails, so a bare "W" tag with no digits is rejected.
    if (n == 0)
        return false;
    unsigned long long v = 0;
    for (size_t i = 0; i < n; i++) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
        // Checking after every digit keeps v at most ten times max plus 9, so the unsigned long
        // long never overflows; with max 65536, "70000" fails at its fifth digit.
        if (v > max)
            return false;
    }
    *out = static_cast<unsigned>(v);
    return true;
}

// "num:den" covering the whole token.
bool parse_ratio(const char *s, size_t n, unsigned *num, unsigned *den)
{
    // Only the first colon splits: for "30:1:2" the denominator "1:2" fails on its colon, and
    // "30:" fails on an empty denominator.
    const char *colon = static_cast<const char *>(std::memchr(s, ':', n));
    if (!colon)
        return false;
    size_t a = static_cast<size_t>(colon - s);
    return parse_uint(s, a, 0xFFFFFFFFu, num) && parse_uint(colon + 1, n - a - 1, 0xFFFFFFFFu, den);
}

bool token_is(const char *s, size_t n, const char *word)
{
    return std::strlen(word) == n && std::memcmp(s, word, n) == 0;
}

int parse_colour(const char *s, size_t n)
{
    if (token_is(s, n, "420") || token_is(s, n, "420jpeg") || token_is(s, n, "420paldv") ||
        token_is(s, n, "420mpeg2"))
        return LUMO_CSP_I420;
    if (token_is(s, n, "422"))
        return LUMO_CSP_I422;
    if (token_is(s, n, "444"))
        return LUMO_CSP_I444;
    if (token_is(s, n, "mono"))
        return LUMO_CSP_I400;
    return -1;
}

// One tag (its letter and value); false with the reason in err.
bool parse_tag(char tag, const char *v, size_t n, lumo_y4m_info_t *info, char *err, size_t err_size)
{
    unsigned u;
    switch (tag) {
    case 'W':
    case 'H':
        // Zero is rejected as well as values past LUMO_MAX_PICTURE_SIDE, so "W0" is an error.
        if (!parse_uint(v, n, LUMO_MAX_PICTURE_SIDE, &u) || u == 0) {
            set_err(err, err_size, "Y4M header has a bad %s '%c%.*s' (expected 1 to %d)",
                    tag == 'W' ? "width" : "height", tag, static_cast<int>(n), v, LUMO_MAX_PICTURE_SIDE);
            return false;
        }
        (tag == 'W' ? info->i_width : info->i_height) = static_cast<int>(u);
        return true;
    case 'F':
        // A ratio with either part zero, such as "F30:0", is refused.
        if (!parse_ratio(v, n, &info->i_fps_num, &info->i_fps_den) || info->i_fps_num == 0 ||
            info->i_fps_den == 0) {
            set_err(err, err_size, "Y4M header has a bad frame rate 'F%.*s' (expected num:den)",
                    static_cast<int>(n), v);
            return false;
        }
        return true;
    case 'C':
        // On an unknown name i_csp is left at -1 when the error is returned.
        info->i_csp = parse_colour(v, n);
        if (info->i_csp < 0) {
            set_err(err, err_size,
                    "Y4M colour space 'C%.*s' is not supported: only 8-bit 420, 420jpeg, 420paldv, 420mpeg2, "
                    "422, 444 and mono are read",
                    static_cast<int>(n), v);
            return false;
        }
        return true;
    case 'I':
        info->c_interlace = n ? v[0] : '?';
        return true;
    case 'A':
        // A malformed aspect ratio is not an error: it is stored as 0:0, the same as unknown.
        if (!parse_ratio(v, n, &info->i_sar_num, &info->i_sar_den))
            info->i_sar_num = info->i_sar_den = 0;
        return true;
    default:
        return true; // X comments and tags of later revisions carry nothing we need
    }
}

} // namespace

int lumo_y4m_parse_header(const uint8_t *buf, size_t size, lumo_y4m_info_t *info, char *err, size_t err_size)
{
    // Fields read as absent are zero, except the colour space, which defaults to 4:2:0.
    std::memset(info, 0, sizeof(*info));
    info->i_csp = LUMO_CSP_I420;
    const char *s = reinterpret_cast<const char *>(buf);
    // Only the bytes present are compared, so a short prefix such as "YUV" returns 0 (more bytes
    // needed) instead of failing.
    size_t cmp = size < kSignatureSize ? size : kSignatureSize;
    if (std::memcmp(s, kSignature, cmp) != 0) {
        set_err(err, err_size, "not a Y4M stream: the YUV4MPEG2 signature is missing");
        return -1;
    }
    if (size <= kSignatureSize)
        return 0;
    // The signature must end at a space or line feed: "YUV4MPEG2X" is refused.
    if (s[kSignatureSize] != ' ' && s[kSignatureSize] != '\n') {
        set_err(err, err_size, "not a Y4M stream: the YUV4MPEG2 signature is missing");
        return -1;
    }
    size_t scan = size < LUMO_Y4M_MAX_HEADER ? size : LUMO_Y4M_MAX_HEADER;
    const char *lf = static_cast<const char *>(std::memchr(s, '\n', scan));
    if (!lf) {
        // No line feed in the first 4096 bytes means the header is too long; fewer bytes means it
        // may still arrive.
        if (size >= LUMO_Y4M_MAX_HEADER) {
            set_err(err, err_size, "Y4M header is longer than %zu bytes", LUMO_Y4M_MAX_HEADER);
            return -1;
        }
        return 0;
    }
    const char *p = s + kSignatureSize;
    while (p < lf) {
        while (p < lf && *p == ' ')
            p++;
        if (p == lf)
            break;
        const char *end = p;
        while (end < lf && *end != ' ')
            end++;
        // The token's first byte is the tag letter and the rest its value, hence the length end -
        // p - 1.
        if (!parse_tag(*p, p + 1, static_cast<size_t>(end - p - 1), info, err, err_size))
            return -1;
        p = end;
    }
    // For "YUV4MPEG2 W2 H2\n" the line feed sits at offset 15, so the size is 16.
    info->i_header_size = static_cast<int>(lf - s + 1);
    return info->i_header_size;
}

int lumo_y4m_frame_header(const uint8_t *buf, size_t size)
{
    const char *s = reinterpret_cast<const char *>(buf);
    size_t cmp = size < kFrameSize ? size : kFrameSize;
    if (std::memcmp(s, kFrame, cmp) != 0)
        return -1;
    if (size <= kFrameSize)
        return 0;
    // The frame word must end at a line feed or space, so "FRAMES" is not a frame header.
    if (s[kFrameSize] != '\n' && s[kFrameSize] != ' ')
        return -1;
    size_t scan = size < kMaxFrameHeader ? size : kMaxFrameHeader;
    const char *lf = static_cast<const char *>(std::memchr(s, '\n', scan));
    if (!lf)
        return size >= kMaxFrameHeader ? -1 : 0;
    // "FRAME\n" gives 6, the marker size without parameters.
    return static_cast<int>(lf - s + 1);
}

int lumo_y4m_read_file_header(const char *path, lumo_y4m_info_t *info, char *err, size_t err_size)
{
    // info is cleared before the open, so it reads as empty on every failure.
    std::memset(info, 0, sizeof(*info));
    std::FILE *f = std::fopen(path, "rb");
    if (!f) {
        set_err(err, err_size, "cannot open '%s': %s", path, std::strerror(errno));
        return -1;
    }
    uint8_t buf[LUMO_Y4M_MAX_HEADER];
    // One read of at most the header cap; a longer header is then caught by the parse as too long.
    size_t n = std::fread(buf, 1, sizeof(buf), f);
    const bool read_error = std::ferror(f) != 0;
    // errno is kept before fclose, which may change it.
    const int saved = errno;
    std::fclose(f);
    if (read_error) {
        set_err(err, err_size, "cannot read '%s': %s", path, std::strerror(saved));
        return -1;
    }
    if (n == 0) {
        set_err(err, err_size, "'%s' is empty", path);
        return -1;
    }
    int r = lumo_y4m_parse_header(buf, n, info, err, err_size);
    // A 0 here means the file ended before the header's line feed, since no more bytes can come.
    if (r == 0) {
        set_err(err, err_size, "Y4M header of '%s' is cut short", path);
        return -1;
    }
    return r > 0 ? 0 : -1;
}
