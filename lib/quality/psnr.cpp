// Objective quality of a reconstructed picture against its source.
#include "quality/psnr.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/array.h"
#include "common/log.h"
#include "dsp/dsp.h"

void lumo_quality_fns_plain(lumo_quality_fns_t *f)
{
    // Builds a whole distortion kernel table with lumo_dist_init and copies out only the three
    // kernels that quality measurement uses.
    lumo_dist_fns_t plain;
    lumo_dist_init(&plain, 0);
    f->sse = plain.sse;
    f->ssim_stats = plain.ssim_stats;
    f->ssim_end = plain.ssim_end;
}

lumo_quality_fns_t lumo_quality_fns_of(const lumo_dsp_t *dsp)
{
    return lumo_quality_fns_t{dsp->dist.sse, dsp->dist.ssim_stats, dsp->dist.ssim_end};
}

double lumo_psnr(uint64_t sse, int64_t n)
{
    // An exact match, or no samples at all, gives LUMO_PSNR_MAX instead of a division by zero or
    // an infinite value.
    if (sse == 0 || n <= 0)
        return LUMO_PSNR_MAX;
    // This is 10·log10(255²·n/sse), the PSNR of the mean squared error against an 8-bit peak. For
    // example, sse equal to n (MSE 1) gives about 48.13 dB.
    return 10.0 * std::log10(65025.0 * (double)n / (double)sse);
}

lumo_rect_t lumo_caption_window(int w, int h, int g)
{
    // Truncating quotients: the window snaps to whole superblocks.
    lumo_rect_t r;
    // For 1920x1080 with g = 64: x0 = 64·1 = 64, x1 = 64·29 = 1856, y0 = 64·14 = 896, and y1 =
    // min(64·17, 1080) = 1080, so the bottom edge is clamped to the picture.
    r.x0 = g * (int)(0.05 * w / g);
    r.x1 = std::min(g * (1 + (int)(0.95 * w / g)), w);
    r.y0 = g * (int)(0.85 * h / g);
    r.y1 = std::min(g * (1 + (int)(0.95 * h / g)), h);
    return r;
}

void lumo_measure_psnr(lumo_pic_quality_t *q, const lumo_quality_pair_t *p, int sb_size,
                       const lumo_quality_fns_t *f)
{
    const lumo_rect_t cap = lumo_caption_window(p->i_width, p->i_height, sb_size);
    for (int i = 0; i < 3; i++) {
        if (i > 0 && !p->b_chroma) {
            q->d_mse[i] = q->d_mse_cap[i] = 0.0;
            q->d_psnr[i] = q->d_psnr_cap[i] = LUMO_PSNR_MAX;
            continue;
        }
        const int sx = i ? p->i_shift_x : 0, sy = i ? p->i_shift_y : 0;
        // Plane sizes round up for odd luma sizes. For example, a width of 1919 with shift 1 gives
        // 960 chroma columns.
        const int w = (p->i_width + sx) >> sx, h = (p->i_height + sy) >> sy;
        const uint64_t sse = f->sse(p->p_src[i], p->i_src_stride[i], p->p_rec[i], p->i_rec_stride[i], w, h);
        const int64_t n = (int64_t)w * h;
        q->d_mse[i] = (double)sse / (double)n;
        q->d_psnr[i] = lumo_psnr(sse, n);

        // The caption window is mapped into this plane's coordinates, and its size rounds up the
        // same way the plane size does.
        const int cx = cap.x0 >> sx, cy = cap.y0 >> sy;
        const int cw = (cap.x1 - cap.x0 + sx) >> sx, ch = (cap.y1 - cap.y0 + sy) >> sy;
        // When the window is empty the kernel is not called. Both csse and cn are then 0, which
        // makes the window MSE 0 and its PSNR LUMO_PSNR_MAX.
        const uint64_t csse =
            cw > 0 && ch > 0 ? f->sse(p->p_src[i] + cy * p->i_src_stride[i] + cx, p->i_src_stride[i],
                                      p->p_rec[i] + cy * p->i_rec_stride[i] + cx, p->i_rec_stride[i], cw, ch)
                             : 0;
        const int64_t cn = (int64_t)std::max(cw, 0) * std::max(ch, 0);
        q->d_mse_cap[i] = cn ? (double)csse / (double)cn : 0.0;
        q->d_psnr_cap[i] = lumo_psnr(csse, cn);
    }
}

double lumo_ssim_plane(const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs, int w, int h,
                       const lumo_quality_fns_t *f, int64_t *windows)
{
    // Samples are grouped into 4x4 blocks, and each SSIM window spans 2x2 blocks (8x8 samples)
    // with neighbouring windows overlapping by one block. A plane therefore needs at least two
    // blocks each way to produce any window.
    const int bw = w / 4, bh = h / 4;
    *windows = 0;
    if (bw < 2 || bh < 2)
        return 0.0;
    // Two rows of block sums, padded so a four-window step never reads past the end.
    lumo_array_t<int32_t> store;
    if (!store.resize((size_t)2 * (bw + 4) * 4)) {
        *windows = -1;
        return 0.0;
    }
    int32_t(*rows[2])[4] = {reinterpret_cast<int32_t(*)[4]>(store.data()),
                            reinterpret_cast<int32_t(*)[4]>(store.data() + (bw + 4) * 4)};
    auto fill_row = [&](int32_t(*dst)[4], int by) {
        const uint8_t *pa = a + (ptrdiff_t)4 * by * as, *pb = b + (ptrdiff_t)4 * by * bs;
        int x = 0;
        // Each ssim_stats call measures two side-by-side blocks and writes dst[x] and dst[x+1].
        for (; x + 1 < bw; x += 2)
            f->ssim_stats(pa + 4 * x, as, pb + 4 * x, bs, dst + x);
        if (x < bw) {
            // an odd last block: its right neighbour would lie outside the plane, so the pair is
            // measured on a copy with an empty right half
            uint8_t ca[4][8] = {}, cb[4][8] = {};
            for (int y = 0; y < 4; y++)
                for (int k = 0; k < 4; k++)
                    ca[y][k] = pa[y * as + 4 * x + k], cb[y][k] = pb[y * bs + 4 * x + k];
            int32_t pair[2][4];
            f->ssim_stats(ca[0], 8, cb[0], 8, pair);
            std::copy(pair[0], pair[0] + 4, dst[x]);
        }
    };
    double sum = 0.0;
    fill_row(rows[1], 0);
    for (int by = 1; by < bh; by++) {
        // This is a rolling pair of rows: after the swap, rows[0] holds block row by-1 and rows[1]
        // is refilled with row by.
        std::swap(rows[0], rows[1]);
        fill_row(rows[1], by);
        // ssim_end takes at most four windows per call. For example, bw = 10 gives 9 windows per
        // row, handled in calls of 4, 4 and 1.
        for (int x = 0; x < bw - 1; x += 4)
            sum += f->ssim_end(rows[0] + x, rows[1] + x, std::min(4, bw - 1 - x));
    }
    *windows = (int64_t)(bw - 1) * (bh - 1);
    return sum;
}

int lumo_measure_ssim(lumo_pic_quality_t *q, const lumo_quality_pair_t *p, const lumo_quality_fns_t *f)
{
    for (int i = 0; i < 3; i++) {
        if (i > 0 && !p->b_chroma) {
            q->d_ssim[i] = 99.99;
            continue;
        }
        const int sx = i ? p->i_shift_x : 0, sy = i ? p->i_shift_y : 0;
        const int w = (p->i_width + sx) >> sx, h = (p->i_height + sy) >> sy;
        int64_t n;
        const double s =
            lumo_ssim_plane(p->p_src[i], p->i_src_stride[i], p->p_rec[i], p->i_rec_stride[i], w, h, f, &n);
        if (n < 0) {
            lumo_log(stderr, "Out of memory for the SSIM measurement\n");
            return -1;
        }
        // n is 0 only for planes too small to hold a window, and these report 100 on the 0..100
        // scale.
        q->d_ssim[i] = n ? 100.0 * s / (double)n : 100.0;
    }
    return 0;
}
