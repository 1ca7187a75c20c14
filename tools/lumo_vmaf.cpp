// Scores a distorted Y4M clip against its reference with the encoder's VMAF library.
//   lumo_vmaf REF.y4m DIST.y4m [--model 0|1] [--model-file FILE.json]
// Prints one line per frame, "<frame> <adm2> <motion2> <vif0> <vif1> <vif2> <vif3> <vmaf>", then
// "mean <vmaf>". The model follows the library's size rule (model 1 above 1920x1080 samples)
// unless --model names one; --model-file reads a model file in place of the built-in one.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quality/vmaf.h"
#include "y4m.h"

namespace {

// One input clip. buf holds a single frame and is overwritten by each read.
struct Clip {
    const char *path;
    FILE *f;
    lumo_y4m_info_t info;
    size_t frame_bytes;
    std::vector<uint8_t> buf;
};

int usage()
{
    fprintf(stderr, "usage: lumo_vmaf REF.y4m DIST.y4m [--model 0|1] [--model-file FILE.json]\n");
    return 2;
}

// Gives the packed frame size for i_csp 0 (mono), 1 (4:2:0), 2 (4:2:2) and any other value
// (4:4:4), with chroma sides rounded up. For example, 1920x1080 at 4:2:0 is 2073600 + 2*960*540 =
// 3110400 bytes.
size_t frame_bytes(const lumo_y4m_info_t &in)
{
    const size_t w = (size_t)in.i_width, h = (size_t)in.i_height;
    const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    switch (in.i_csp) {
    case 0:
        return w * h; // mono
    case 1:
        return w * h + 2 * cw * ch; // 4:2:0
    case 2:
        return w * h + 2 * cw * h; // 4:2:2
    default:
        return 3 * w * h; // 4:4:4
    }
}

bool open_clip(Clip *c)
{
    char err[256];
    if (lumo_y4m_read_file_header(c->path, &c->info, err, sizeof err) < 0) {
        fprintf(stderr, "lumo_vmaf: %s: %s\n", c->path, err);
        return false;
    }
    if (c->info.i_width <= 0 || c->info.i_height <= 0) {
        fprintf(stderr, "lumo_vmaf: %s: the header gives no picture size\n", c->path);
        return false;
    }
    // The header is parsed from the path alone. The file is then opened again and positioned at
    // i_header_size, where the first frame marker starts.
    c->f = fopen(c->path, "rb");
    if (!c->f || fseek(c->f, c->info.i_header_size, SEEK_SET)) {
        fprintf(stderr, "lumo_vmaf: %s: cannot read the file\n", c->path);
        return false;
    }
    c->frame_bytes = frame_bytes(c->info);
    c->buf.resize(c->frame_bytes);
    return true;
}

// Reads the next frame: 1, 0 at the end of the file, -1 on a malformed frame.
int read_frame(Clip *c)
{
    // Collects the marker line up to its newline or 256 bytes. Reading nothing at all is the
    // normal end of the clip.
    uint8_t head[256];
    size_t n = 0;
    int ch;
    while (n < sizeof head && (ch = fgetc(c->f)) != EOF) {
        head[n++] = (uint8_t)ch;
        if (ch == '\n')
            break;
    }
    if (n == 0)
        return 0;
    if (lumo_y4m_frame_header(head, n) <= 0 ||
        fread(c->buf.data(), 1, c->frame_bytes, c->f) != c->frame_bytes) {
        fprintf(stderr, "lumo_vmaf: %s: frame truncated or malformed\n", c->path);
        return -1;
    }
    return 1;
}

// Only the luma plane is passed. The stride equals the width because rows are packed in buf, and
// the frame index is the key that pairs the reference with the distorted frame.
lumo_vmaf_pic_t luma_of(const Clip &c, int64_t key)
{
    lumo_vmaf_pic_t p{};
    p.i_key = key;
    p.i_width = c.info.i_width;
    p.i_height = c.info.i_height;
    p.i_bitdepth = 8;
    p.i_stride[0] = c.info.i_width;
    p.p_plane[0] = c.buf.data();
    return p;
}

bool print_score(lumo_ivqa_t *h, int64_t key, double *sum)
{
    lumo_vmaf_result_t r;
    if (lumo_ivqa_get_score(h, &r, key) < 0) {
        fprintf(stderr, "lumo_vmaf: no score for frame %lld\n", (long long)key);
        return false;
    }
    printf("%lld %.6f %.6f %.6f %.6f %.6f %.6f %.6f\n", (long long)key, r.d_adm, r.d_motion, r.d_vif[0],
           r.d_vif[1], r.d_vif[2], r.d_vif[3], r.d_score);
    *sum += r.d_score;
    // Releasing the scored frame lets the library drop what it kept for that key.
    lumo_ivqa_release_frame(h, key);
    return true;
}

int run(Clip *ref, Clip *dis, int model, const char *model_file)
{
    const lumo_y4m_info_t &a = ref->info, &b = dis->info;
    if (a.i_width != b.i_width || a.i_height != b.i_height) {
        fprintf(stderr, "lumo_vmaf: picture sizes differ: %dx%d and %dx%d\n", a.i_width, a.i_height,
                b.i_width, b.i_height);
        return 1;
    }
    if (a.i_csp != b.i_csp) {
        fprintf(stderr, "lumo_vmaf: chroma formats differ\n");
        return 1;
    }
    // With no --model, clips with more samples than 1920x1080 use model 1. So 2560x1440 (3686400)
    // gives 1, while 1920x1080 itself gives 0.
    if (model < 0)
        model = (long)a.i_width * a.i_height > 1920L * 1080 ? 1 : 0;
    const lumo_vmaf_config_t cfg{a.i_width, a.i_height, 8, 1, 1, model, 1, 1, model_file};
    lumo_ivqa_t *h = lumo_ivqa_open(&cfg, nullptr);
    if (!h)
        return 1;
    int status = 0;
    double sum = 0;
    int64_t n = 0;
    for (;; n++) {
        const int rr = read_frame(ref), rd = read_frame(dis);
        if (rr < 0 || rd < 0) {
            status = 1;
            break;
        }
        // One clip ended and the other did not. A nonzero rr means the reference still had a
        // frame, so the distorted clip is the shorter one, with n frames.
        if (rr != rd) {
            fprintf(stderr, "lumo_vmaf: frame counts differ: %s has %lld frames, %s more\n",
                    rr ? dis->path : ref->path, (long long)n, rr ? ref->path : dis->path);
            status = 1;
            break;
        }
        if (!rr)
            break;
        const lumo_vmaf_pic_t rp = luma_of(*ref, n), dp = luma_of(*dis, n);
        if (lumo_ivqa_add_reference_frame(h, &rp) < 0 || lumo_ivqa_measure_distortion_frame(h, &dp) < 0) {
            fprintf(stderr, "lumo_vmaf: frame %lld could not be measured\n", (long long)n);
            status = 1;
            break;
        }
        // The previous frame's motion is settled once this reference is in.
        if (n > 0 && !print_score(h, n - 1, &sum)) {
            status = 1;
            break;
        }
    }
    // An empty pair would ask for frame -1 and divide the mean by zero.
    if (!status && n == 0) {
        fprintf(stderr, "lumo_vmaf: the clips hold no frames\n");
        status = 1;
    }
    // A null reference ends the stream, which settles the last frame so its score (key n-1) can be
    // fetched.
    if (!status && (lumo_ivqa_add_reference_frame(h, nullptr) < 0 || !print_score(h, n - 1, &sum)))
        status = 1;
    if (!status)
        printf("mean %.6f\n", sum / (double)n);
    lumo_ivqa_close(h);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    const char *paths[2] = {nullptr, nullptr};
    const char *model_file = nullptr;
    int model = -1, np = 0;
    for (int i = 1; i < argc; i++) {
        // An option given as the last argument, with no value, falls to the "--" branch below and
        // prints usage.
        if (!strcmp(argv[i], "--model") && i + 1 < argc) {
            const char *v = argv[++i];
            if (strcmp(v, "0") && strcmp(v, "1")) {
                fprintf(stderr, "lumo_vmaf: --model takes 0 or 1\n");
                return 2;
            }
            // v is "0" or "1" here, so this yields 0 or 1.
            model = v[0] - '0';
        } else if (!strcmp(argv[i], "--model-file") && i + 1 < argc) {
            model_file = argv[++i];
        } else if (argv[i][0] == '-' && argv[i][1] == '-') {
            return usage();
        } else if (np < 2) {
            paths[np++] = argv[i];
        } else {
            return usage();
        }
    }
    if (np != 2)
        return usage();
    // f starts as nullptr, so the cleanup closes only the files that were opened. Because of &&,
    // the distorted clip is not opened when the reference fails.
    Clip ref{paths[0], nullptr, {}, 0, {}}, dis{paths[1], nullptr, {}, 0, {}};
    int status = 1;
    if (open_clip(&ref) && open_clip(&dis))
        status = run(&ref, &dis, model, model_file);
    if (ref.f)
        fclose(ref.f);
    if (dis.f)
        fclose(dis.f);
    return status;
}
