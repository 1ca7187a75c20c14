// Writes a small synthetic 8-bit 4:2:0 clip with motion: a drifting diagonal gradient, a bright
// square moving across it and slowly turning chroma. A name ending in ".y4m" gets a Y4M stream
// header and frame markers; any other name gets raw planar i420.
//   lumo_gen_pattern OUT WIDTH HEIGHT FRAMES
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr long kMaxSide = 8192;
constexpr long kMaxFrames = 100000;

// A whole decimal number in [lo, hi]; anything else is refused.
bool parse_arg(const char *s, long lo, long hi, long *out)
{
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (errno || end == s || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

bool ends_with(const char *s, const char *suffix)
{
    size_t n = std::strlen(s), m = std::strlen(suffix);
    return n >= m && std::strcmp(s + n - m, suffix) == 0;
}

void draw(std::vector<unsigned char> &buf, int w, int h, int t)
{
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    unsigned char *y = buf.data();
    unsigned char *u = y + static_cast<size_t>(w) * h;
    unsigned char *v = u + static_cast<size_t>(cw) * ch;
    const int side = (w < h ? w : h) / 4 + 1;
    const int sx = (t * 3) % (w > side ? w - side + 1 : 1);
    const int sy = (t * 2) % (h > side ? h - side + 1 : 1);
    for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++) {
            const bool in_square = c >= sx && c < sx + side && r >= sy && r < sy + side;
            y[static_cast<size_t>(r) * w + c] =
                static_cast<unsigned char>(in_square ? 235 : 16 + ((c + 2 * r + 4 * t) % 200));
        }
    for (int r = 0; r < ch; r++)
        for (int c = 0; c < cw; c++) {
            u[static_cast<size_t>(r) * cw + c] = static_cast<unsigned char>(128 + ((c + t) % 64) - 32);
            v[static_cast<size_t>(r) * cw + c] = static_cast<unsigned char>(128 + ((r + 2 * t) % 64) - 32);
        }
}

} // namespace

int main(int argc, char **argv)
{
    long w, h, n;
    if (argc != 5 || !parse_arg(argv[2], 1, kMaxSide, &w) || !parse_arg(argv[3], 1, kMaxSide, &h) ||
        !parse_arg(argv[4], 1, kMaxFrames, &n)) {
        std::fprintf(stderr, "usage: %s OUT WIDTH HEIGHT FRAMES  (sides 1..%ld, frames 1..%ld)\n", argv[0],
                     kMaxSide, kMaxFrames);
        return 2;
    }
    FILE *f = std::fopen(argv[1], "wb");
    if (!f) {
        std::fprintf(stderr, "cannot create %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    const bool y4m = ends_with(argv[1], ".y4m");
    bool ok = !y4m || std::fprintf(f, "YUV4MPEG2 W%ld H%ld F30:1 Ip A1:1 C420jpeg\n", w, h) > 0;
    const size_t size = static_cast<size_t>(w) * h + 2 * static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
    std::vector<unsigned char> buf(size);
    for (long t = 0; ok && t < n; t++) {
        draw(buf, static_cast<int>(w), static_cast<int>(h), static_cast<int>(t));
        ok = (!y4m || std::fputs("FRAME\n", f) >= 0) && std::fwrite(buf.data(), 1, size, f) == size;
    }
    ok = std::fflush(f) == 0 && ok;
    const int err = errno;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "cannot write %s: %s\n", argv[1], std::strerror(err ? err : EIO));
        return 1;
    }
    return 0;
}
