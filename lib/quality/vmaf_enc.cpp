// VMAF in the encoder: per-picture scores and the block weights of the perceptual tunes.
#include "quality/vmaf_enc.h"

#include <algorithm>
#include <cstdio>

#include "common/log.h"
#include "common/mem.h"
#include "quality/vmaf.h"

namespace {

// Builds an 8-bit picture whose only plane is the luma; its width and height must equal the
// instance's configured size, or the library rejects it.
lumo_vmaf_pic_t luma_pic(int64_t key, const uint8_t *luma, ptrdiff_t stride, int w, int h)
{
    lumo_vmaf_pic_t p{};
    p.i_key = key;
    p.i_width = w;
    p.i_height = h;
    p.i_bitdepth = 8;
    p.i_stride[0] = stride;
    p.p_plane[0] = luma;
    return p;
}

} // namespace

int lumo_vmaf_ctx_open(lumo_vmaf_ctx_t **out, int w, int h, int b_i420, int workers,
                       const lumo_vmaf_fns_t *fns)
{
    *out = nullptr;
    // Only non-4:2:0 input returns -1; every other failure below returns 0 with *out still
    // nullptr, so the encoder runs without VMAF.
    if (!b_i420) {
        lumo_log(stderr, "Can't calc vmaf, because csp is not CSP_I420\n");
        return -1;
    }
    lumo_vmaf_ctx_t *c = (lumo_vmaf_ctx_t *)lumo_malloc(sizeof *c);
    if (!c) {
        lumo_log(stderr, "failed to init ivqa\n");
        return 0;
    }
    // The 64-bit product avoids int overflow. For example, 3840x2160 = 8294400 samples is above
    // 2073600 and picks model 1, while exactly 1920x1080 stays on model 0.
    const int model = (int64_t)w * h > 1920 * 1080 ? 1 : 0;
    // Sequence mode is on and references are not copied, so each caller's luma plane must stay
    // valid until its key is released in lumo_vmaf_ctx_fetch.
    const lumo_vmaf_config_t cfg{w, h, 8, 1, 0, model, 1, workers, nullptr};
    c->p_lib = lumo_ivqa_open(&cfg, fns);
    if (!c->p_lib) {
        lumo_log(stderr, "failed to init lumovmaf\n");
        lumo_free(c);
        return 0;
    }
    c->i_sequence = 1;
    c->i_planes = 3;
    c->i_width = w;
    c->i_height = h;
    // The minimum starts at 100 so that any fetched score, which is capped at 100, can lower it.
    c->d_min = 100;
    c->d_max = 0;
    *out = c;
    return 0;
}

void lumo_vmaf_ctx_close(lumo_vmaf_ctx_t *c)
{
    if (!c)
        return;
    lumo_ivqa_close(c->p_lib);
    lumo_free(c);
}

int lumo_vmaf_ctx_add(lumo_vmaf_ctx_t *c, int64_t poc, const uint8_t *luma, ptrdiff_t stride)
{
    // The library answers a second end of sequence with an error, so the flag turns repeated end
    // calls into successful no-ops.
    if (!luma) {
        if (c->b_ended)
            return 0;
        c->b_ended = 1;
        if (lumo_ivqa_add_reference_frame(c->p_lib, nullptr) < 0) {
            lumo_log(stderr, "failed to add reference picture to VMAF");
            return -1;
        }
        return 0;
    }
    const lumo_vmaf_pic_t p = luma_pic(poc, luma, stride, c->i_width, c->i_height);
    if (lumo_ivqa_add_reference_frame(c->p_lib, &p) < 0) {
        lumo_log(stderr, "failed to add reference picture to VMAF, poc = %d", (int)poc);
        return -1;
    }
    return 0;
}

void lumo_vmaf_ctx_submit(lumo_vmaf_ctx_t *c, int64_t poc, const uint8_t *luma, ptrdiff_t stride)
{
    const lumo_vmaf_pic_t p = luma_pic(poc, luma, stride, c->i_width, c->i_height);
    if (lumo_ivqa_measure_distortion_frame(c->p_lib, &p) < 0)
        lumo_log(stderr, "failed to call lumo_ivqa_measure_distortion_frame\n");
}

double lumo_vmaf_ctx_fetch(lumo_vmaf_ctx_t *c, int64_t poc)
{
    lumo_vmaf_result_t r;
    double score = -1;
    if (lumo_ivqa_get_score(c->p_lib, &r, poc) < 0) {
        lumo_log(stderr, "failed to call lumo_ivqa_get_score\n");
    } else {
        score = r.d_score > 100 ? 100 : r.d_score;
        c->d_sum += score;
        c->i_count++;
        c->d_min = std::min(c->d_min, score);
        c->d_max = std::max(c->d_max, score);
    }
    // Releasing even after a failed fetch frees the ring entry, so failed pictures do not pile up
    // until adds return LUMO_VMAF_RING_FULL.
    lumo_ivqa_release_frame(c->p_lib, poc);
    return score;
}

lumo_ivqa_t *lumo_block_weights_open(int b, const lumo_vmaf_fns_t *fns)
{
    const lumo_vmaf_config_t cfg{b, b, 8, 0, 0, 0, 1, 1, nullptr};
    return lumo_ivqa_open(&cfg, fns);
}

void lumo_block_weights(lumo_ivqa_t *inst, const lumo_analysis_fns_t *af, int b, const uint8_t *luma,
                        ptrdiff_t stride, int w, int h, int64_t poc, int b_overlay, int level,
                        uint8_t *lowpass, double *weights)
{
    // Ceiling divisions: w=1920, h=1080 and b=64 give 30 columns, 17 rows and n=510.
    const int cols = (w + b - 1) / b, rows = (h + b - 1) / b, n = cols * rows;
    // Every early return below leaves uniform weights of 1.
    std::fill(weights, weights + n, 1.0);
    if (!inst || b_overlay || level > 2 || cols < 2 || rows < 2 || w < b || h < b)
        return;
    // A block whose detail the low-pass filter removes scores low against its filtered copy.
    lumo_lowpass5_plane(af, lowpass, w, luma, stride, w, h);
    // One allocation holds the scores followed by their sorted copy.
    double *s = (double *)lumo_malloc(sizeof(double) * 2 * (size_t)n);
    if (!s)
        return;
    double *sorted = s + n;
    for (int j = 0; j < n; j++) {
        // Edge blocks are clamped inside the picture. With h=1080, the last row starts at 1016
        // rather than 1024 and overlaps the row above.
        const int x = std::min((j % cols) * b, w - b), y = std::min((j / cols) * b, h - b);
        // Keys stay distinct across pictures while n stays the same. Each key is released right
        // after its block, so the ring never fills.
        const int64_t key = poc * n + j;
        const lumo_vmaf_pic_t ref = luma_pic(key, luma + y * stride + x, stride, b, b);
        const lumo_vmaf_pic_t dis = luma_pic(key, lowpass + (ptrdiff_t)y * w + x, w, b, b);
        lumo_vmaf_result_t r;
        const bool ok = lumo_ivqa_add_reference_frame(inst, &ref) == 0 &&
                        lumo_ivqa_measure_distortion_frame(inst, &dis) == 0 &&
                        lumo_ivqa_get_score(inst, &r, key) == 0;
        // The release is done whichever call failed, so no entry outlives its block.
        lumo_ivqa_release_frame(inst, key);
        if (!ok) {
            lumo_log(stdout, "IVQA ERROR at %d %d!\n", (int)poc, j);
            lumo_free(s);
            return;
        }
        s[j] = r.d_score;
    }
    double mean = 0;
    for (int j = 0; j < n; j++)
        mean += s[j];
    mean /= n;
    std::copy(s, s + n, sorted);
    std::sort(sorted, sorted + n);
    // For n=510 the 5th percentile is sorted[25]. Only blocks strictly below it gain weight.
    const double lo = sorted[0], p5 = sorted[(int)(0.05 * n)];
    for (int j = 0; j < n; j++)
        if (s[j] < p5)
            weights[j] = 1 + 0.35 * (mean - s[j]) / (mean - lo + 1);
    lumo_free(s);
}
