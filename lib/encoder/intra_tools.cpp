// Screen-content and extra intra tools of the block mode decision.
#include "encoder/intra_tools.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bitstream/ctx_tables.h"
#include "common/array.h"
#include "common/log.h"
#include "common/mem.h"
#include "encoder/syntax.h"

using namespace lumo_tab;

// Per-frame state of the screen-content tools, created by lumo_intra_tools_open only when the
// configuration and sequence allow them. It holds its own motion-vector predictor, used when the
// frame encoder has no p_mvpred, and the block-copy hash that lumo_intra_tools_frame_begin
// rebuilds each frame.
struct lumo_intra_tools_t {
    // Bound to every row context's syntax walk in lumo_intra_tools_frame_begin and
    // lumo_intra_tools_bind, but only while fe->p_mvpred is null; otherwise it stays unused.
    lumo_mvpred_state_t mvp;
    // Source 8x8 luma blocks at every position, sorted: hash << 32 | y << 16 | x.
    lumo_array_t<uint64_t> hash;
};

namespace {

constexpr int64_t COST_MAX = 0x1FFFFFFFFFFFFFFFLL;

// Block sizes that may use palette (both sides 8..64) and their region index in an SB's pool.
int palette_class(int bs)
{
    // Both sides must lie in 8..64 and their log2 sizes may differ by at most two. For example,
    // 16x32 gives a = 1 and b = 2, so slot 6; 8x64 gives a difference of 3 and is refused.
    const int w = lumo_block_w(bs), h = lumo_block_h(bs);
    if (w < 8 || h < 8 || w > 64 || h > 64)
        return -1;
    static const int idx[7] = {-1, -1, -1, 0, 1, 2, 3}; // log2 8..64 -> 0..3
    const int a = idx[lumo_block_w_log2[bs]], b = idx[lumo_block_h_log2[bs]];
    if (std::abs(a - b) > 2)
        return -1;
    return a * 4 + b; // 16 slots, a few unused
}

uint32_t palette_block_bytes(const lumo_frame_enc_t *fe, int w, int h)
{
    // Bytes of one block's maps: luma w*h, plus one subsampled chroma map shared by U and V. For a
    // 64x64 block in 4:2:0 that is 4096 + 1024 = 5120.
    const uint32_t luma = (uint32_t)(w * h);
    return fe->i_planes > 1 ? luma + (uint32_t)((w >> fe->i_ss_x) * (h >> fe->i_ss_y)) : luma;
}

uint32_t palette_sb_bytes(const lumo_frame_enc_t *fe)
{
    // Each of the 16 class slots reserves room for a whole SB's worth of its size, so every tile
    // of that class fits. A 64 SB in 4:2:0 takes 16 * 5120 = 81920 bytes.
    return 16 * palette_block_bytes(fe, fe->i_sb_size, fe->i_sb_size);
}

// Offset of the block's maps: every (size, position) of an SB owns its own bytes, so the maps
// of the blocks a partition search keeps never overlap (each square node is searched once).
uint32_t palette_slot(const lumo_frame_enc_t *fe, const lumo_block_rec_t *b)
{
    // The class must be valid here; the palette searches call palette_class before they reach this
    // function.
    const int cls = palette_class(b->i_bsize);
    const int S = fe->i_sb_size, w = lumo_block_w(b->i_bsize), h = lumo_block_h(b->i_bsize);
    const int sb_col = b->i_mi_col / fe->i_sb_mi, sb_row = b->i_mi_row / fe->i_sb_mi;
    const int lx = (b->i_mi_col % fe->i_sb_mi) * 4, ly = (b->i_mi_row % fe->i_sb_mi) * 4;
    const uint32_t sb = (uint32_t)(sb_row * fe->i_sb_cols + sb_col);
    // Index of the block among the equal-size tiles of its class region, in raster order. For a 64
    // SB, a 32x32 block at local (x 32, y 0) is tile 0 * 2 + 1 = 1.
    const uint32_t tile_idx = (uint32_t)((ly / h) * (S / w) + lx / w);
    return sb * palette_sb_bytes(fe) + (uint32_t)cls * palette_block_bytes(fe, S, S) +
           tile_idx * palette_block_bytes(fe, w, h);
}

int64_t lam(const lumo_mode_eval_t *ev, int64_t rate)
{
    // Scales a rate by the node's lambda with a rounded shift of 9. For example, lambda 1024 and
    // rate 100 give (102400 + 256) >> 9 = 200.
    return (ev->i_lambda * rate + 256) >> 9;
}

bool inside(const lumo_syntax_tile_t *t, int r, int c)
{
    // Row and column bounds of the tile in 4x4 units; neighbours outside the tile give no colours
    // to the cache.
    return c >= t->i_mi_col_start && c < t->i_mi_col_end && r >= t->i_mi_row_start && r < t->i_mi_row_end;
}

// The AV1 palette cache of a block: the above (not across a 64-row boundary) and left
// neighbours' colours, merged ascending without repeats.
int palette_cache(const lumo_syntax_tile_t *t, const lumo_block_rec_t *b, int plane, uint8_t *cache)
{
    const lumo_frame_state_t *fs = t->p_fs;
    const int r = b->i_mi_row, c = b->i_mi_col;
    // The above neighbour is dropped when the block's top is on a 64-sample row boundary. For
    // example, r = 16 gives 64 % 64 = 0.
    const lumo_block_rec_t *a =
        (r * 4) % 64 && inside(t, r - 1, c) ? fs->pp_mi[(r - 1) * fs->i_mi_stride + c] : nullptr;
    const lumo_block_rec_t *l = inside(t, r, c - 1) ? fs->pp_mi[r * fs->i_mi_stride + c - 1] : nullptr;
    // An inter neighbour, including an intra block copy, adds no colours; chroma uses the U
    // palette size for the cache.
    const int an = a && !lumo_rec_is_inter(a) ? (plane ? a->i_pal_size_uv : a->i_pal_size_y) : 0;
    const int ln = l && !lumo_rec_is_inter(l) ? (plane ? l->i_pal_size_uv : l->i_pal_size_y) : 0;
    uint8_t all[2 * LUMO_PALETTE_MAX_SIZE];
    int n = 0;
    for (int i = 0; i < an; i++)
        all[n++] = a->i_pal_colors[plane][i];
    for (int i = 0; i < ln; i++)
        all[n++] = l->i_pal_colors[plane][i];
    // Duplicates are dropped after sorting. For example, above {10, 20} and left {20, 30} merge to
    // {10, 20, 30}.
    std::sort(all, all + n);
    int m = 0;
    for (int i = 0; i < n; i++)
        if (m == 0 || all[i] != cache[m - 1])
            cache[m++] = all[i];
    return m;
}

// Values within 1 of a cache colour become that colour (it then costs one flag to signal).
int snap(int v, const uint8_t *cache, int n)
{
    // Returns the first, that is the smallest, cache colour within 1. For example, 101 with cache
    // {100, 102} becomes 100.
    for (int i = 0; i < n; i++)
        if (std::abs(v - cache[i]) <= 1)
            return cache[i];
    return v;
}

// Sorted, without repeats; returns the count.
int sort_unique(int *v, int n)
{
    // The clamp keeps the sort inside the callers' fixed palette-size arrays.
    n = std::clamp(n, 0, LUMO_PALETTE_MAX_SIZE);
    std::sort(v, v + n);
    return (int)(std::unique(v, v + n) - v);
}

struct block_geo_t {
    // x and y are in the plane's samples, so chroma positions and sizes are shifted by the
    // subsampling.
    int x, y, w, h; // plane position and block size
    int vw, vh;     // visible part
};

block_geo_t geo(const lumo_frame_enc_t *fe, const lumo_block_rec_t *b, int plane)
{
    const int sx = plane ? fe->i_ss_x : 0, sy = plane ? fe->i_ss_y : 0;
    block_geo_t g;
    g.x = (b->i_mi_col * 4) >> sx, g.y = (b->i_mi_row * 4) >> sy;
    g.w = lumo_block_w(b->i_bsize) >> sx, g.h = lumo_block_h(b->i_bsize) >> sy;
    // The plane size is rounded up under subsampling. For example, luma width 101 with ss_x = 1
    // gives 51 chroma columns.
    const int pw = (fe->src[0].i_w + sx) >> sx, ph = (fe->src[0].i_h + sy) >> sy;
    // The visible part is clamped to at least 1, so extend_map always has a visible row and column
    // to copy from.
    g.vw = std::max(1, std::min(g.w, pw - g.x)), g.vh = std::max(1, std::min(g.h, ph - g.y));
    return g;
}

// Fills the whole w x h map from its visible part as the decoder extends it.
void extend_map(uint8_t *map, int stride, int w, int h, int vw, int vh)
{
    // First repeat the last visible column across the rest of each visible row, then copy the last
    // full row down. The hidden samples thus take the values the decoder gives them.
    for (int y = 0; y < vh; y++)
        for (int x = vw; x < w; x++)
            map[y * stride + x] = map[y * stride + vw - 1];
    for (int y = vh; y < h; y++)
        memcpy(map + y * stride, map + (vh - 1) * stride, (size_t)w);
}

int distinct_limit(int speed, int area)
{
    // With the speed's half-area rule, an 8x8 block (64 visible samples) may hold at most 32
    // distinct values; otherwise the limit is 64.
    return lumo_block_rules(speed).b_palette_half_area ? std::min(64, area / 2) : 64;
}

// Luma map of b from its colours into the pool.
void build_luma_map(const lumo_frame_enc_t *fe, lumo_block_rec_t *b)
{
    // The map goes to the pool at b->i_palette_map with stride g.w, so palette_slot must be stored
    // in the record first. Each visible sample takes the index of its nearest colour.
    const block_geo_t g = geo(fe, b, 0);
    uint8_t *map = fe->fs.p_palette_maps + b->i_palette_map;
    const lumo_fe_plane_t &sp = fe->src[0];
    for (int y = 0; y < g.vh; y++) {
        const uint8_t *row = sp.p + (ptrdiff_t)(g.y + y) * sp.i_stride + g.x;
        for (int x = 0; x < g.vw; x++)
            map[y * g.w + x] = (uint8_t)lumo_palette_nearest(b->i_pal_colors[0], b->i_pal_size_y, row[x]);
    }
    extend_map(map, g.w, g.w, g.h, g.vw, g.vh);
}

// Chroma map of b (nearest (U, V) colour pair of every sample) into map.
void build_chroma_map(const lumo_frame_enc_t *fe, const lumo_block_rec_t *b, uint8_t *map)
{
    // Uses the chroma geometry; the map pointer is given by the caller because the chroma map
    // follows the luma map when the block has a luma palette.
    const block_geo_t g = geo(fe, b, 1);
    const int n = b->i_pal_size_uv;
    for (int y = 0; y < g.vh; y++) {
        const uint8_t *u = fe->src[1].p + (ptrdiff_t)(g.y + y) * fe->src[1].i_stride + g.x;
        const uint8_t *v = fe->src[2].p + (ptrdiff_t)(g.y + y) * fe->src[2].i_stride + g.x;
        for (int x = 0; x < g.vw; x++) {
            // The nearest pair is found by squared distance over U and V; on a tie the lower index
            // is kept.
            int bi = 0, bd = 1 << 30;
            for (int i = 0; i < n; i++) {
                const int du = u[x] - b->i_pal_colors[1][i], dv = v[x] - b->i_pal_colors[2][i];
                if (du * du + dv * dv < bd)
                    bd = du * du + dv * dv, bi = i;
            }
            map[y * g.w + x] = (uint8_t)bi;
        }
    }
    extend_map(map, g.w, g.w, g.h, g.vw, g.vh);
}

int64_t sad_block(const uint8_t *a, ptrdiff_t as, const uint8_t *c, ptrdiff_t cs, int w, int h)
{
    int64_t s = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            s += std::abs(a[y * as + x] - c[y * cs + x]);
    return s;
}

uint32_t hash8(const uint8_t *p, ptrdiff_t stride)
{
    // Mixes each 8-sample row as two 32-bit halves, each XORed in and then multiplied. Equal 8x8
    // blocks always give equal hashes, but equal hashes do not prove equal blocks.
    uint32_t h = 2166136261u;
    for (int y = 0; y < 8; y++) {
        uint64_t v;
        // memcpy loads the row as one 64-bit word with no alignment requirement; the value depends
        // on the host byte order, but it is the same for every block in a run.
        memcpy(&v, p + y * stride, 8);
        h = (h ^ (uint32_t)v) * 16777619u;
        h = (h ^ (uint32_t)(v >> 32)) * 16777619u;
    }
    return h;
}

} // namespace

// ---- frame level ----

int lumo_intra_tools_open(lumo_frame_enc_t *fe, lumo_intra_tools_t **out)
{
    *out = nullptr;
    // No tools when they are off in the configuration or the sequence forbids screen content
    // tools; *out stays null and this is not a failure.
    if (fe->cfg.i_scc_tools <= 0 || fe->seq.i_seq_force_screen_content_tools == 0)
        return 0;
    // -1 is returned only when the allocation fails.
    lumo_intra_tools_t *t = lumo_new<lumo_intra_tools_t>();
    if (!t)
        return -1;
    memset(&t->mvp, 0, sizeof(t->mvp));
    // blocks are searched before the whole SB row is coded: coding order comes from positions
    t->mvp.b_coded_only = 0;
    fe->hdr.b_allow_screen_content_tools = 1;
    // Intra block copy needs level 2 or higher of the tool setting; level 1 gives palette and the
    // other screen-content syntax only.
    fe->hdr.b_allow_intrabc = fe->cfg.i_scc_tools >= 2;
    *out = t;
    return 0;
}

void lumo_intra_tools_close(lumo_intra_tools_t *t)
{
    if (!t)
        return;
    // Releases the predictor's buffers before the struct itself.
    lumo_mvpred_state_close(&t->mvp);
    lumo_delete(t);
}

size_t lumo_palette_map_bytes(const lumo_frame_enc_t *fe)
{
    // Without tools no palette maps are pooled, so the frame state keeps no map buffer.
    if (!fe->p_tools)
        return 0;
    // One palette_sb_bytes region per SB of the frame, matching the offsets palette_slot gives.
    return (size_t)palette_sb_bytes(fe) * (size_t)fe->i_sb_cols * (size_t)fe->i_sb_rows;
}

int lumo_intra_tools_frame_begin(lumo_frame_enc_t *fe)
{
    lumo_intra_tools_t *tl = fe->p_tools;
    if (!tl)
        return 0;
    // Marks the whole map pool as in use for this frame.
    fe->fs.i_map_count = fe->fs.i_map_cap;
    // a coded sequence predicts with the motion its slots keep; an all-key stream with its own
    if (!fe->p_mvpred) {
        // lumo_mvpred_begin_frame must run before any block asks for a stack, because the
        // predictor state is re-armed per frame from the sequence and frame header.
        if (lumo_mvpred_begin_frame(&tl->mvp, &fe->seq, &fe->hdr)) {
            lumo_log(stderr, "frame encoder: out of memory for the motion-vector predictor\n");
            return -1;
        }
        // Each row context gets a binding to the tools' predictor; lumo_intra_tools_bind does the
        // same for walks set up later.
        for (int i = 0; i < fe->i_rows_ctx; i++)
            fe->p_rows[i].syn.mvpred = lumo_mvpred_bind(&tl->mvp);
    }
    // The hash is cleared even when intra block copy is off, so lumo_intrabc_search sees an empty
    // table and returns early.
    tl->hash.clear();
    if (!fe->hdr.b_allow_intrabc)
        return 0;
    const lumo_fe_plane_t &sp = fe->src[0];
    // A plane smaller than 8x8 has no 8x8 positions, so the table stays empty.
    if (sp.i_w < 8 || sp.i_h < 8)
        return 0;
    // Exactly (w-7)*(h-7) keys are pushed below, which push_reserved needs as reserved room.
    if (!tl->hash.reserve((size_t)(sp.i_w - 7) * (size_t)(sp.i_h - 7))) {
        lumo_log(stderr, "frame encoder: out of memory for the block-copy hash\n");
        return -1;
    }
    // Key: hash in the top 32 bits, then y and x in 16 bits each. Once sorted, equal hashes are
    // contiguous and ordered by raster position.
    for (int y = 0; y + 8 <= sp.i_h; y++)
        for (int x = 0; x + 8 <= sp.i_w; x++)
            tl->hash.push_reserved((uint64_t)hash8(sp.p + (ptrdiff_t)y * sp.i_stride + x, sp.i_stride) << 32 |
                                   (uint64_t)y << 16 | (uint64_t)x);
    std::sort(tl->hash.begin(), tl->hash.end());
    return 0;
}

void lumo_intra_tools_bind(const lumo_frame_enc_t *fe, lumo_syntax_tile_t *t)
{
    if (fe->p_tools && !fe->p_mvpred)
        t->mvpred = lumo_mvpred_bind(&fe->p_tools->mvp);
}

// ---- prediction ----

int lumo_intra_tools_predict(const lumo_frame_enc_t *fe, const lumo_block_rec_t *b, int plane, int x, int y,
                             int w, int h, lumo_ipred_block_t *ib, uint8_t *pred)
{
    // Intra block copy copies whole samples of the current frame's reconstruction at the vector's
    // offset; the vector is in 1/8 samples, hence the shift by 3.
    if (lumo_rec_is_intrabc(b)) {
        const int sx = plane ? fe->i_ss_x : 0, sy = plane ? fe->i_ss_y : 0;
        const int dy = lumo_mv_y(b->i_mv[0]) >> 3, dx = lumo_mv_x(b->i_mv[0]) >> 3;
        // Under subsampling the offset must split evenly. For example, dy = -6 with sy = 1 gives
        // -3 << 1 = -6, which is kept, while dy = -5 gives -6 and is refused.
        if (((dy >> sy) << sy) != dy || ((dx >> sx) << sx) != dx)
            return -1; // chroma must stay whole-sample
        const lumo_fe_plane_t &rp = fe->rec[plane];
        const uint8_t *src = rp.p + (ptrdiff_t)(y + (dy >> sy)) * rp.i_stride + x + (dx >> sx);
        for (int i = 0; i < h; i++)
            memcpy(pred + i * LUMO_IPRED_STRIDE, src + (ptrdiff_t)i * rp.i_stride, (size_t)w);
        // 1 means pred is complete; 0, below, means only ib was filled for the caller's own
        // prediction.
        return 1;
    }
    if (plane == 0 && (b->i_flags & LUMO_BF_FILTER_INTRA))
        ib->i_filter_mode = b->i_filter_intra_mode;
    const int n = plane ? b->i_pal_size_uv : b->i_pal_size_y;
    if (n) {
        // A palette block without a map pool cannot be predicted.
        if (!fe->fs.p_palette_maps)
            return -1;
        const block_geo_t g = geo(fe, b, plane);
        const uint8_t *map = fe->fs.p_palette_maps + b->i_palette_map;
        // the chroma map follows the luma map when there is one
        if (plane && b->i_pal_size_y)
            map += lumo_block_w(b->i_bsize) * lumo_block_h(b->i_bsize);
        ib->p_palette = b->i_pal_colors[plane];
        // Points at the transform block's corner inside the block-wide map; the stride stays the
        // block width.
        ib->p_pal_map = map + (y - g.y) * g.w + (x - g.x);
        ib->i_pal_stride = g.w;
    }
    return 0;
}

int64_t lumo_intra_tools_map_rate(lumo_syntax_tile_t *t, const lumo_block_rec_t *b)
{
    if (!b->i_pal_size_y && !b->i_pal_size_uv)
        return 0;
    const int64_t r = lumo_syntax_palette_rate(t, b);
    // A failed rate becomes 2^32, so lam of it exceeds any real cost without overflowing the
    // 64-bit product.
    return r < 0 ? (int64_t)1 << 32 : r; // never chosen, and no overflow in the cost
}

// ---- kernels ----

int lumo_palette_nearest(const uint8_t *colors, int n, int v)
{
    // Nearest colour by absolute difference, with ties to the lower index; with n = 0 it returns
    // index 0.
    int best = 0, bd = 1 << 30;
    for (int i = 0; i < n; i++) {
        const int d = std::abs(v - colors[i]);
        if (d < bd)
            bd = d, best = i;
    }
    return best;
}

int64_t lumo_kmeans_1d(const uint32_t hist[256], int k, int *colors)
{
    // Assigns every present value to its nearest centre, with ties to the lower index, and sums
    // the squared error weighted by the histogram count.
    auto assign = [&](const int *c, int64_t *sum, int64_t *cnt) {
        int64_t err = 0;
        for (int i = 0; i < k; i++)
            sum[i] = cnt[i] = 0;
        for (int v = 0; v < 256; v++) {
            if (!hist[v])
                continue;
            int bi = 0, bd = 1 << 30;
            for (int i = 0; i < k; i++) {
                const int d = std::abs(v - c[i]);
                if (d < bd)
                    bd = d, bi = i;
            }
            err += (int64_t)bd * bd * hist[v];
            sum[bi] += (int64_t)v * hist[v], cnt[bi] += hist[v];
        }
        return err;
    };
    // k must not exceed LUMO_PALETTE_MAX_SIZE, the size of these arrays.
    int64_t sum[LUMO_PALETTE_MAX_SIZE], cnt[LUMO_PALETTE_MAX_SIZE];
    int64_t err = assign(colors, sum, cnt);
    // At most 50 Lloyd steps. colors changes only when a step strictly lowers the error, so the
    // returned error always belongs to the colours left in colors.
    for (int it = 0; it < 50; it++) {
        int next[LUMO_PALETTE_MAX_SIZE];
        for (int i = 0; i < k; i++)
            next[i] = cnt[i] ? (int)((sum[i] + cnt[i] / 2) / cnt[i]) : colors[i];
        int64_t s2[LUMO_PALETTE_MAX_SIZE], c2[LUMO_PALETTE_MAX_SIZE];
        const int64_t e2 = assign(next, s2, c2);
        if (e2 >= err)
            break;
        err = e2;
        memcpy(colors, next, sizeof(int) * (size_t)k);
        memcpy(sum, s2, sizeof(sum)), memcpy(cnt, c2, sizeof(cnt));
    }
    return err;
}

bool lumo_intrabc_dv_ok(const lumo_frame_enc_t *fe, const lumo_syntax_tile_t *t, const lumo_block_rec_t *b,
                        int dy, int dx)
{
    // dy and dx are in whole luma samples. Under subsampling an odd offset would split a chroma
    // sample, so it is refused.
    if ((fe->i_ss_x && (dx & 1)) || (fe->i_ss_y && (dy & 1)))
        return false;
    // Each component must satisfy |d| * 8 < 16384 in 1/8 units, that is |d| < 2048 samples.
    if (std::abs(dy) * 8 >= (1 << 14) || std::abs(dx) * 8 >= (1 << 14))
        return false;
    const int bw = lumo_block_w(b->i_bsize), bh = lumo_block_h(b->i_bsize);
    const int top = b->i_mi_row * 4 + dy, left = b->i_mi_col * 4 + dx;
    const int bottom = top + bh, right = left + bw;
    if (bw < 8 || bh < 8)
        return false; // the chroma corrections of small blocks are not needed here
    // The whole referenced block must lie inside the tile.
    if (top < t->i_mi_row_start * 4 || left < t->i_mi_col_start * 4 || bottom > t->i_mi_row_end * 4 ||
        right > t->i_mi_col_end * 4)
        return false;
    // the visible picture only (samples past it are rebuilt too, but nothing needs them)
    if (bottom > fe->src[0].i_h || right > fe->src[0].i_w)
        return false;
    const int S = fe->i_sb_size;
    // Positions as (SB row, 64-sample column): active for the block being coded, src for the
    // bottom-right sample of the referenced area.
    const int active_row = b->i_mi_row * 4 / S, active64 = (b->i_mi_col * 4) >> 6;
    const int src_row = (bottom - 1) / S, src64 = (right - 1) >> 6;
    // Number of 64-sample columns in the tile. For example, a tile 64 units of 4x4 wide gives ((64
    // - 1) >> 4) + 1 = 4.
    const int per_row = ((t->i_mi_col_end - t->i_mi_col_start - 1) >> 4) + 1;
    // Over the tile's raster order of 64-sample columns, the source must lie at least 4 columns
    // behind the active one.
    if (src_row * per_row + src64 >= active_row * per_row + active64 - 4)
        return false;
    // How many more 64-sample columns to the right the source may reach for each SB row it lies
    // above the active row; 6 for 128 SBs, 5 otherwise.
    const int gradient = 1 + 4 + (S == 128);
    if (src_row > active_row || src64 >= active64 - 4 + gradient * (active_row - src_row))
        return false;
    // the SB wavefront: SB row r-k is finished up to SB column c+k when SB (c, r) starts
    const int k = active_row - src_row, cur_col = b->i_mi_col * 4 / S, src_col = (right - 1) / S;
    // k SB rows above, the source may reach up to k SB columns right of the current one; in the
    // same row it must lie in an earlier SB column.
    if (k > 0 && src_col > cur_col + k)
        return false;
    if (k == 0 && src_col >= cur_col)
        return false;
    return true;
}

// ---- family searches ----

bool lumo_filter_intra_allowed(const lumo_frame_enc_t *fe, const lumo_block_rec_t *b)
{
    // Filter intra needs the sequence flag, both sides 32 or less, and no luma palette.
    return fe->seq.b_enable_filter_intra && lumo_block_w(b->i_bsize) <= 32 &&
           lumo_block_h(b->i_bsize) <= 32 && !b->i_pal_size_y;
}

bool lumo_filter_intra_search(const lumo_mode_eval_t *ev, lumo_block_rec_t *b, int64_t *best)
{
    if (!lumo_filter_intra_allowed(ev->fe, b))
        return false;
    const lumo_block_rec_t save = *b;
    int best_mode = -1;
    // Each mode is tried as DC prediction plus the filter flag. cost(…, 0, 0) gives the cost of
    // plane 0 only, as its plane range suggests.
    for (int m = 0; m < LUMO_FILTER_INTRA_MODES; m++) {
        b->i_y_mode = LUMO_DC_PRED, b->i_angle_y = 0;
        b->i_flags |= LUMO_BF_FILTER_INTRA;
        b->i_filter_intra_mode = (uint8_t)m;
        const int64_t c = ev->cost(ev->p_opaque, b, 0, 0);
        if (c < *best)
            *best = c, best_mode = m;
    }
    // No mode beat *best: the record is restored whole, so the caller's choice stands.
    if (best_mode < 0) {
        *b = save;
        return false;
    }
    // The loop left the last mode in the record; this puts back the winner. The other fields are
    // the same for every mode.
    b->i_filter_intra_mode = (uint8_t)best_mode;
    return true;
}

bool lumo_palette_search_luma(const lumo_mode_eval_t *ev, lumo_block_rec_t *b, int64_t *best)
{
    lumo_frame_enc_t *fe = ev->fe;
    if (!fe->p_tools || !fe->hdr.b_allow_screen_content_tools || !fe->fs.p_palette_maps)
        return false;
    if (palette_class(b->i_bsize) < 0)
        return false;
    const block_geo_t g = geo(fe, b, 0);
    uint32_t hist[256] = {};
    const lumo_fe_plane_t &sp = fe->src[0];
    // Histogram of the visible luma samples only; the hidden part is filled later by extend_map.
    for (int y = 0; y < g.vh; y++) {
        const uint8_t *row = sp.p + (ptrdiff_t)(g.y + y) * sp.i_stride + g.x;
        for (int x = 0; x < g.vw; x++)
            hist[row[x]]++;
    }
    int ranked[256], n = 0;
    for (int v = 0; v < 256; v++)
        if (hist[v])
            ranked[n++] = v;
    // A single value or too many values make palette pointless, so the search gives up before any
    // cost is computed.
    if (n <= 1 || n > distinct_limit(ev->i_speed, g.vw * g.vh))
        return false;
    // Values sorted by falling count; the stable sort keeps equal counts in ascending value.
    std::stable_sort(ranked, ranked + n, [&](int a, int c) { return hist[a] > hist[c]; });
    uint8_t cache[2 * LUMO_PALETTE_MAX_SIZE];
    const int nc = palette_cache(ev->t, b, 0, cache);
    // After snapping, two ranked values can become equal; sort_unique in eval removes such
    // repeats.
    for (int i = 0; i < n; i++)
        ranked[i] = snap(ranked[i], cache, nc);
    const int m = std::min(n, 8);

    const lumo_block_rec_t save = *b;
    lumo_block_rec_t best_rec = *b;
    uint8_t best_map[64 * 64];
    int best_size = 0;
    b->i_y_mode = LUMO_DC_PRED, b->i_angle_y = 0;
    b->i_flags &= (uint8_t)~LUMO_BF_FILTER_INTRA;
    // The block's own region of the map pool: no other node's maps share these bytes, so the best
    // map can be written back at the end.
    b->i_palette_map = palette_slot(fe, b);
    uint8_t *map = fe->fs.p_palette_maps + b->i_palette_map;

    // 1: stop (signalling alone too dear), 0 otherwise
    auto eval = [&](const int *cols, int k) -> int {
        int c[LUMO_PALETTE_MAX_SIZE];
        k = std::clamp(k, 0, LUMO_PALETTE_MAX_SIZE);
        memcpy(c, cols, sizeof(int) * (size_t)k);
        k = sort_unique(c, k);
        if (k < 2)
            return 0;
        // eval writes the colours and the map into the record and the pool, and keeps copies of
        // the best so far, because later candidates overwrite both.
        b->i_pal_size_y = (uint8_t)k;
        for (int i = 0; i < k && i < LUMO_PALETTE_MAX_SIZE; i++)
            b->i_pal_colors[0][i] = (uint8_t)c[i];
        build_luma_map(fe, b);
        const int64_t map_rate = lumo_intra_tools_map_rate(ev->t, b);
        // Signalling alone (mode syntax plus map) is priced first. If it already exceeds *best, no
        // larger palette can win either, so the caller stops.
        const int64_t sig = lam(ev, lumo_syntax_mode_rate(ev->t, b) + map_rate);
        if (sig > *best)
            return 1;
        const int64_t cost = ev->cost(ev->p_opaque, b, 0, 0);
        if (cost < *best) {
            *best = cost, best_rec = *b, best_size = k;
            memcpy(best_map, map, (size_t)(g.w * g.h));
        }
        return 0;
    };

    // Sizes to try first for m distinct values, up to three of them. For example, m = 5 tries 2
    // then 5, and m = 8 tries 2, 5 and 8. Rows 0 and 1 cannot be reached because n > 1.
    static const int first_pass[9][3] = {{0}, {0}, {2}, {3}, {3}, {2, 5}, {3, 6}, {3, 6}, {2, 5, 8}};
    // The loop ends early once eval reports that signalling already costs more than the best.
    for (int i = 0; i < 3 && first_pass[m][i]; i++) {
        const int k = first_pass[m][i];
        int c[LUMO_PALETTE_MAX_SIZE];
        for (int j = 0; j < k; j++)
            c[j] = ranked[j];
        if (eval(c, k))
            break;
    }
    if (best_size) {
        const int o = best_size;
        const int step = lumo_block_rules(ev->i_speed).i_palette_step;
        int prev[LUMO_PALETTE_MAX_SIZE], prev_n = 0;
        // Refinement around the winning size o. For example, o = 5, m = 8 and step 1 try 4, 5 and
        // 6. Each k-means starts from the previous size's centres, then from the next ranked
        // values.
        for (int k = std::max(o - 1, 2); k <= std::min(m, o + 1); k += step) {
            int c[LUMO_PALETTE_MAX_SIZE];
            for (int j = 0; j < k; j++)
                c[j] = j < prev_n ? prev[j] : ranked[j];
            lumo_kmeans_1d(hist, k, c);
            memcpy(prev, c, sizeof(int) * (size_t)k), prev_n = k;
            for (int j = 0; j < k; j++)
                c[j] = snap(c[j], cache, nc);
            int tmp[LUMO_PALETTE_MAX_SIZE];
            memcpy(tmp, c, sizeof(int) * (size_t)k);
            // If snapping has merged the centres below two distinct colours, the top k ranked
            // values are used instead.
            if (sort_unique(tmp, k) < 2)
                for (int j = 0; j < k; j++)
                    c[j] = ranked[j];
            eval(c, k);
        }
    }
    if (!best_size) {
        *b = save;
        return false;
    }
    *b = best_rec;
    memcpy(map, best_map, (size_t)(g.w * g.h));
    return true;
}

bool lumo_palette_search_chroma(const lumo_mode_eval_t *ev, lumo_block_rec_t *b, int64_t *best)
{
    lumo_frame_enc_t *fe = ev->fe;
    if (!fe->p_tools || !fe->hdr.b_allow_screen_content_tools || !fe->fs.p_palette_maps)
        return false;
    if (fe->i_planes < 3 || !b->b_has_chroma || palette_class(b->i_bsize) < 0)
        return false;
    const block_geo_t g = geo(fe, b, 1);
    // Smaller chroma blocks are not searched.
    if (g.w < 4 || g.h < 4)
        return false;
    // a palette block is at most 64x64, in chroma too
    uint32_t pairs[64 * 64];
    size_t npairs = 0;
    uint32_t hu[256] = {}, hv[256] = {};
    for (int y = 0; y < g.vh; y++) {
        const uint8_t *u = fe->src[1].p + (ptrdiff_t)(g.y + y) * fe->src[1].i_stride + g.x;
        const uint8_t *v = fe->src[2].p + (ptrdiff_t)(g.y + y) * fe->src[2].i_stride + g.x;
        for (int x = 0; x < g.vw; x++)
            pairs[npairs++] = (uint32_t)u[x] << 8 | v[x], hu[u[x]]++, hv[v[x]]++;
    }
    int nu = 0, nv = 0;
    for (int i = 0; i < 256; i++)
        nu += hu[i] != 0, nv += hv[i] != 0;
    // The distinct-value limit uses the larger of the U and V value counts.
    const int n = std::max(nu, nv);
    if (n <= 1 || n > distinct_limit(ev->i_speed, g.vw * g.vh))
        return false;
    // distinct (U, V) pairs with their counts, most frequent first
    std::sort(pairs, pairs + npairs);
    std::pair<uint32_t, uint32_t> uniq[64 * 64]; // count, pair
    size_t nuniq = 0;
    for (size_t i = 0; i < npairs;) {
        size_t j = i;
        while (j < npairs && pairs[j] == pairs[i])
            j++;
        uniq[nuniq++] = {(uint32_t)(j - i), pairs[i]};
        i = j;
    }
    // Pairs sorted by falling count; among equal counts, the order of the packed values is kept.
    std::stable_sort(uniq, uniq + nuniq, [](const auto &a, const auto &c) { return a.first > c.first; });
    uint8_t cache[2 * LUMO_PALETTE_MAX_SIZE];
    const int ncache = palette_cache(ev->t, b, 1, cache);

    const lumo_block_rec_t save = *b;
    lumo_block_rec_t best_rec = *b;
    // When the block has a luma palette, the chroma map goes after its w*h luma bytes, where
    // lumo_intra_tools_predict looks for it.
    const int luma_bytes = b->i_pal_size_y ? lumo_block_w(b->i_bsize) * lumo_block_h(b->i_bsize) : 0;
    b->i_palette_map = palette_slot(fe, b);
    uint8_t *map = fe->fs.p_palette_maps + b->i_palette_map + luma_bytes;
    uint8_t best_map[64 * 64];
    bool won = false;
    // A palette chroma block is coded as DC with no CfL; the palette size stays 0 until a
    // candidate is set.
    b->i_uv_mode = LUMO_DC_PRED, b->i_angle_uv = 0, b->i_cfl_alpha_u = b->i_cfl_alpha_v = 0;
    b->i_pal_size_uv = 0;
    // Sizes 2, 4, 6 and 8, but never more than the number of distinct pairs.
    for (int k = 2; k <= 8 && k <= (int)nuniq; k += 2) {
        // k-means over the pairs from the most frequent ones
        int cu[8], cv[8];
        for (int i = 0; i < k; i++)
            cu[i] = (int)(uniq[i].second >> 8), cv[i] = (int)(uniq[i].second & 255);
        // Nearest centre by squared (U, V) distance, weighted by each pair's count; ties go to the
        // lower index.
        auto assign = [&](const int *au, const int *av, int64_t *su, int64_t *sv, int64_t *cnt) {
            int64_t err = 0;
            for (int i = 0; i < k; i++)
                su[i] = sv[i] = cnt[i] = 0;
            for (size_t qi = 0; qi < nuniq; qi++) {
                const std::pair<uint32_t, uint32_t> &q = uniq[qi];
                const int u = (int)(q.second >> 8), v = (int)(q.second & 255);
                int bi = 0, bd = 1 << 30;
                for (int i = 0; i < k; i++) {
                    const int d = (u - au[i]) * (u - au[i]) + (v - av[i]) * (v - av[i]);
                    if (d < bd)
                        bd = d, bi = i;
                }
                err += (int64_t)bd * q.first;
                su[bi] += (int64_t)u * q.first, sv[bi] += (int64_t)v * q.first, cnt[bi] += q.first;
            }
            return err;
        };
        int64_t su[8], sv[8], cnt[8];
        int64_t err = assign(cu, cv, su, sv, cnt);
        // The same rule as lumo_kmeans_1d: at most 50 steps, each kept only if it strictly lowers
        // the error, and empty clusters keep their centres.
        for (int it = 0; it < 50; it++) {
            int nu2[8], nv2[8];
            for (int i = 0; i < k; i++) {
                nu2[i] = cnt[i] ? (int)((su[i] + cnt[i] / 2) / cnt[i]) : cu[i];
                nv2[i] = cnt[i] ? (int)((sv[i] + cnt[i] / 2) / cnt[i]) : cv[i];
            }
            int64_t su2[8], sv2[8], c2[8];
            const int64_t e2 = assign(nu2, nv2, su2, sv2, c2);
            if (e2 >= err)
                break;
            err = e2;
            memcpy(cu, nu2, sizeof(int) * (size_t)k), memcpy(cv, nv2, sizeof(int) * (size_t)k);
            memcpy(su, su2, sizeof(su)), memcpy(sv, sv2, sizeof(sv)), memcpy(cnt, c2, sizeof(cnt));
        }
        // U ascending (V follows its U), repeats dropped
        int ord[8];
        // Only U is snapped to the cache, which palette_cache built from the U colours.
        for (int i = 0; i < k; i++)
            ord[i] = i, cu[i] = snap(cu[i], cache, ncache);
        std::sort(ord, ord + k, [&](int a, int c) { return cu[a] != cu[c] ? cu[a] < cu[c] : cv[a] < cv[c]; });
        int kk = 0;
        for (int i = 0; i < k; i++) {
            const int u = cu[ord[i]], v = cv[ord[i]];
            // Adjacent equal pairs are dropped after sorting, so kk may end up below k.
            if (kk && b->i_pal_colors[1][kk - 1] == u && b->i_pal_colors[2][kk - 1] == v)
                continue;
            b->i_pal_colors[1][kk] = (uint8_t)u, b->i_pal_colors[2][kk] = (uint8_t)v, kk++;
        }
        if (kk < 2)
            continue;
        b->i_pal_size_uv = (uint8_t)kk;
        build_chroma_map(fe, b, map);
        // the colours' own rate (the mode syntax with them against without them) ends the sizes
        const int64_t with = lumo_syntax_mode_rate(ev->t, b);
        b->i_pal_size_uv = 0;
        const int64_t without = lumo_syntax_mode_rate(ev->t, b);
        b->i_pal_size_uv = (uint8_t)kk;
        // lambda times the rate the colours add. Once it exceeds *best, larger sizes cannot win,
        // so the size loop stops.
        if (lam(ev, with - without) > *best)
            break;
        // cost(…, 1, 2) prices planes 1 to 2, that is both chroma planes.
        const int64_t cost = ev->cost(ev->p_opaque, b, 1, 2);
        if (cost < *best) {
            *best = cost, best_rec = *b, won = true;
            memcpy(best_map, map, (size_t)(g.w * g.h));
        }
    }
    if (!won) {
        *b = save;
        return false;
    }
    *b = best_rec;
    memcpy(map, best_map, (size_t)(g.w * g.h));
    return true;
}

bool lumo_intrabc_search(const lumo_mode_eval_t *ev, lumo_block_rec_t *b, int64_t *best)
{
    lumo_frame_enc_t *fe = ev->fe;
    lumo_intra_tools_t *tl = fe->p_tools;
    // Intra block copy is not searched in a lossless segment 0, nor without a hash of source
    // positions.
    if (!tl || !fe->hdr.b_allow_intrabc || fe->hdr.d.b_lossless[0] || tl->hash.empty())
        return false;
    const int bs = b->i_bsize, bw = lumo_block_w(bs), bh = lumo_block_h(bs);
    // Only square blocks of 8 to 64 fully inside the visible picture are searched, so the SAD
    // reads no samples beyond it.
    if (bw != bh || bw < 8 || bw > 64)
        return false;
    const int x0 = b->i_mi_col * 4, y0 = b->i_mi_row * 4;
    const lumo_fe_plane_t &sp = fe->src[0], &rp = fe->rec[0];
    if (x0 + bw > sp.i_w || y0 + bh > sp.i_h)
        return false;
    if (!ev->t->mvpred.find_stack)
        return false;

    const lumo_block_rec_t save = *b;
    lumo_block_rec_t &r = *b;
    // The record is made a copy block: inter and intra-block-copy flags, intra reference, bilinear
    // filters, no palette, and the largest transform of the size unsplit.
    r.i_flags = LUMO_BF_INTER | LUMO_BF_INTRABC;
    r.i_y_mode = LUMO_MODE_INTRABC, r.i_uv_mode = LUMO_DC_PRED;
    r.i_angle_y = r.i_angle_uv = 0, r.i_cfl_alpha_u = r.i_cfl_alpha_v = 0;
    r.i_pal_size_y = r.i_pal_size_uv = 0, r.i_filter_intra_mode = 0;
    r.i_interp_filter = LUMO_BILINEAR | LUMO_BILINEAR << 4;
    r.i_compound_type = LUMO_COMPOUND_AVERAGE;
    r.i_ref[0] = LUMO_INTRA_FRAME, r.i_ref[1] = LUMO_NONE_FRAME;
    r.i_tx_size = max_tx_size_rect[bs], r.i_txfm_split = 0;
    lumo_mv_stack_t st{};
    if (ev->t->mvpred.find_stack(ev->t->mvpred.p_opaque, ev->t, b, 0, &st) < 0) {
        *b = save;
        return false;
    }
    // The reference vector is the first nonzero one of the top two stack entries.
    int32_t pred = st.i_ref_stack_mv[0][0];
    if (pred == 0)
        pred = st.i_ref_stack_mv[1][0];
    if (pred == 0) {
        // Without one, a default applies. If the SB row above lies outside the tile, the vector
        // points left by the SB width plus 256 samples, for a 64 SB (0, -320 * 8). Otherwise it
        // points up one SB height, (-64 * 8, 0).
        if (b->i_mi_row - fe->i_sb_mi < ev->t->i_mi_row_start)
            pred = lumo_mv_pack(0, -(fe->i_sb_mi * 4 + 256) * 8);
        else
            pred = lumo_mv_pack(-(fe->i_sb_mi * 4 * 8), 0);
    }
    const uint8_t *cur = sp.p + (ptrdiff_t)y0 * sp.i_stride + x0;
    struct cand_t {
        int64_t sad;
        int dy, dx;
    };
    // three predicted vectors and at most 48 hash matches
    cand_t cands[3 + 48];
    int ncands = 0;
    auto consider = [&](int dy, int dx) {
        // Candidates are kept near the reference vector in 1/8 units, then checked for validity
        // and repeats. Only then is SAD taken, against the reconstruction, which is what the copy
        // reads.
        if (std::abs(dy * 8 - lumo_mv_y(pred)) > 12276 || std::abs(dx * 8 - lumo_mv_x(pred)) > 12276)
            return;
        if (!lumo_intrabc_dv_ok(fe, ev->t, b, dy, dx))
            return;
        for (int i = 0; i < ncands; i++)
            if (cands[i].dy == dy && cands[i].dx == dx)
                return;
        const int64_t s = sad_block(cur, sp.i_stride, rp.p + (ptrdiff_t)(y0 + dy) * rp.i_stride + x0 + dx,
                                    rp.i_stride, bw, bh);
        cands[ncands++] = {s, dy, dx};
    };
    for (int i = 0; i < 2; i++)
        consider(lumo_mv_y(st.i_ref_stack_mv[i][0]) >> 3, lumo_mv_x(st.i_ref_stack_mv[i][0]) >> 3);
    consider(lumo_mv_y(pred) >> 3, lumo_mv_x(pred) >> 3);
    // exact 8x8 matches of the block's corner in the source, nearest in raster order first
    const uint64_t h = (uint64_t)hash8(cur, sp.i_stride) << 32;
    const uint64_t here = h | (uint64_t)y0 << 16 | (uint64_t)x0;
    auto it = std::lower_bound(tl->hash.begin(), tl->hash.end(), here);
    int tried = 0;
    while (it != tl->hash.begin() && tried < 48) {
        --it;
        if ((*it & 0xFFFFFFFF00000000ULL) != h)
            break;
        const int y = (int)((*it >> 16) & 0xFFFF), x = (int)(*it & 0xFFFF);
        // tried counts hash matches whether or not consider keeps them, so at most 48 entries are
        // read.
        tried++;
        consider(y - y0, x - x0);
    }
    if (!ncands) {
        *b = save;
        return false;
    }
    // Cheapest SAD first; the speed's trial count limits how many get a full cost.
    std::stable_sort(cands, cands + ncands, [](const cand_t &a, const cand_t &c) { return a.sad < c.sad; });
    const int keep = std::min<int>(ncands, lumo_block_rules(ev->i_speed).i_intrabc_trials);
    // found starts at *best, so a vector is taken only if it beats the caller's current best.
    int64_t found = *best;
    int32_t best_mv = 0;
    for (int i = 0; i < keep; i++) {
        r.i_mv[0] = lumo_mv_pack(cands[i].dy * 8, cands[i].dx * 8);
        // Full cost over every coded plane, from 0 to i_planes - 1.
        const int64_t c = ev->cost(ev->p_opaque, b, 0, fe->i_planes - 1);
        if (c < found)
            found = c, best_mv = r.i_mv[0];
    }
    if (found >= *best) {
        *b = save;
        return false;
    }
    *best = found;
    r.i_mv[0] = best_mv;
    return true;
}

// ---- gradient pre-filters ----

namespace {

// Sobel gradients (image axes: x right, y down) at the interior samples of the block.
template <class F> void sobel(const uint8_t *s, ptrdiff_t st, int w, int h, F &&f)
{
    // Only interior samples get a gradient, so blocks narrower or shorter than 3 give no
    // gradients.
    for (int y = 1; y + 1 < h; y++)
        for (int x = 1; x + 1 < w; x++) {
            const uint8_t *p = s + y * st + x;
            // gx is the right column minus the left column and gy the bottom row minus the top
            // row, each with weights 1, 2, 1.
            const int gx = (p[-st + 1] + 2 * p[1] + p[st + 1]) - (p[-st - 1] + 2 * p[-1] + p[st - 1]);
            const int gy = (p[st - 1] + 2 * p[st] + p[st + 1]) - (p[-st - 1] + 2 * p[-st] + p[-st + 1]);
            f(gx, gy);
        }
}

// Edge direction of a gradient in AV1 prediction angles (y up), folded into [22.5, 202.5).
double edge_angle(double gx, double gy)
{
    // the edge runs across the gradient; flipping y turns image axes into AV1's
    double a = std::atan2(-gy, gx) * 180.0 / M_PI + 90.0;
    // Folded into [0, 180), then values below 22.5 moved up by 180. For example, gx = 1, gy = 0
    // gives 90 (a vertical edge, V_PRED's angle), and gx = 0, gy = 1 gives 0, then 180 (a
    // horizontal edge).
    a = std::fmod(a, 180.0);
    if (a < 0)
        a += 180.0;
    if (a < 22.5)
        a += 180.0;
    return a;
}

} // namespace

double lumo_gradient_angle(const uint8_t *src, ptrdiff_t stride, int w, int h)
{
    // Structure tensor of the block: the sums of gx², gy² and gx*gy.
    double jxx = 0, jyy = 0, jxy = 0;
    sobel(src, stride, w, h,
          [&](int gx, int gy) { jxx += (double)gx * gx, jyy += (double)gy * gy, jxy += (double)gx * gy; });
    const double tr = jxx + jyy;
    if (tr <= 0)
        return -1.0;
    // diff is the difference of the tensor's two eigenvalues; compared with their sum it measures
    // how strongly one orientation leads.
    const double diff = std::sqrt((jxx - jyy) * (jxx - jyy) + 4 * jxy * jxy);
    if (diff < 0.25 * tr)
        return -1.0; // no direction dominates
    // main gradient orientation of the tensor, then the edge across it
    const double phi = 0.5 * std::atan2(2 * jxy, jxx - jyy);
    return edge_angle(std::cos(phi), std::sin(phi));
}

bool lumo_gradient_mode_scores(const uint8_t *src, ptrdiff_t stride, int w, int h, double score[8])
{
    // Prediction angles of the eight directional modes, in the order the gate adds them to
    // LUMO_V_PRED.
    static const double mode_angle[8] = {90, 180, 45, 135, 113, 157, 203, 67};
    double hist[8] = {};
    double total = 0;
    sobel(src, stride, w, h, [&](int gx, int gy) {
        if (!gx && !gy)
            return;
        // Each gradient votes for the mode angle nearest its edge angle, weighted by its L1
        // magnitude.
        const double a = edge_angle(gx, gy), m = std::abs(gx) + std::abs(gy);
        int bi = 0;
        double bd = 1e9;
        for (int i = 0; i < 8; i++) {
            double d = std::fabs(a - mode_angle[i]);
            // The distance is taken between lines, modulo 180. For example, an edge at 200 lies 25
            // from mode angle 45.
            d = std::min(d, 180.0 - std::fmod(d, 180.0));
            if (d < bd)
                bd = d, bi = i;
        }
        hist[bi] += m, total += m;
    });
    if (total <= 0)
        return false;
    // relative to the mean bin: -1 for a direction without gradients, 0 for an average one
    const double mean = total / 8;
    for (int i = 0; i < 8; i++)
        score[i] = hist[i] / mean - 1.0;
    return true;
}

uint32_t lumo_intra_mode_gate(const lumo_frame_enc_t *fe, const lumo_block_rec_t *b, int speed)
{
    const block_geo_t g = geo(fe, b, 0);
    const lumo_fe_plane_t &sp = fe->src[0];
    const uint8_t *src = sp.p + (ptrdiff_t)g.y * sp.i_stride + g.x;
    uint32_t skip = 0;
    const double a = lumo_gradient_angle(src, sp.i_stride, g.vw, g.vh);
    // When a direction leads, SMOOTH_V is kept only near 90 degrees and SMOOTH_H only near 180.
    // With no leading direction (-1), both stay open.
    if (a >= 0 && !(a > 80 && a < 100))
        skip |= 1u << LUMO_SMOOTH_V_PRED;
    if (a >= 0 && !(a > 170 && a < 190))
        skip |= 1u << LUMO_SMOOTH_H_PRED;
    double score[8];
    // With the speed's gradient gate on, a directional mode whose bin holds less than a fifth of
    // the mean weight (score < -0.8) is skipped.
    if (lumo_block_rules(speed).b_gradient_gate &&
        lumo_gradient_mode_scores(src, sp.i_stride, g.vw, g.vh, score))
        for (int i = 0; i < 8; i++)
            if (score[i] < -0.8)
                skip |= 1u << (LUMO_V_PRED + i);
    return skip;
}
