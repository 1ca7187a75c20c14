// The reconstruction driver against libdav1d: random-decision streams (every intra tool, all
// block, transform and palette choices, segmentation, block delta q, lossless segments, tiles,
// every chroma format, odd sizes) are rebuilt from their decision records and must equal dav1d's
// pictures sample for sample, before the in-loop filters and after the frame filter drivers.
// Inter streams (every inter tool the generator draws) are rebuilt predicting from the previous
// frames' pictures after the same filter stages as the decoding they are compared with.
// LUMO_SOAK=1 runs many more seeds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bitstream/frame_header.h"
#include "common/cpu.h"
#include "dav1d_decode.h"
#include "dsp/cdef.h"
#include "dsp/deblock.h"
#include "dsp/ipred.h"
#include "dsp/itx.h"
#include "dsp/lr.h"
#include "dsp/mc.h"
#include "encoder/mvpred.h"
#include "encoder/random_stream.h"
#include "encoder/recon.h"
#include "filters/cdef_frame.h"
#include "filters/deblock_frame.h"
#include "filters/lr_frame.h"
#include "oracle.h"
#include "tmp_path.h"

namespace {

struct pic_t {
    int planes = 0, pw[3] = {}, ph[3] = {};
    std::vector<uint8_t> p[3];
};

// Decodes the stream with the given in-loop filters; every output picture in order.
bool decode_all(const std::vector<std::vector<uint8_t>> &tus, int filters, std::vector<pic_t> *out,
                std::string *err)
{
    lumo_test::dav1d_opts_t opts;
    opts.inloop_filters = filters, opts.strict = false;
    return lumo_test::dav1d_decode_each(
        tus,
        [out](const Dav1dPicture &p, std::string *) {
            lumo_test::dav1d_pic_t q = lumo_test::dav1d_pack(p);
            pic_t o;
            o.planes = q.planes;
            for (int i = 0; i < 3; i++)
                o.pw[i] = q.pw[i], o.ph[i] = q.ph[i], o.p[i] = std::move(q.p[i]);
            out->push_back(std::move(o));
            return true;
        },
        err, opts);
}

std::string first_diff(const pic_t &a, const pic_t &b)
{
    if (a.planes != b.planes)
        return "plane count " + std::to_string(a.planes) + " vs " + std::to_string(b.planes);
    for (int i = 0; i < a.planes; i++) {
        if (a.pw[i] != b.pw[i] || a.ph[i] != b.ph[i])
            return "plane " + std::to_string(i) + " size " + std::to_string(a.pw[i]) + "x" +
                   std::to_string(a.ph[i]) + " vs " + std::to_string(b.pw[i]) + "x" + std::to_string(b.ph[i]);
        for (size_t k = 0; k < a.p[i].size(); k++)
            if (a.p[i][k] != b.p[i][k])
                return "plane " + std::to_string(i) + " (" + std::to_string(k % a.pw[i]) + ", " +
                       std::to_string(k / a.pw[i]) + "): " + std::to_string(a.p[i][k]) + " vs dav1d " +
                       std::to_string(b.p[i][k]);
    }
    return "";
}

// Decodes the stream with aomdec (all in-loop filters) into pictures of the sizes of like (one
// per output); false when aomdec is absent, fails, or writes another amount of samples.
bool aomdec_all(const std::vector<std::vector<uint8_t>> &tus, int w, int h, const std::vector<pic_t> &like,
                std::vector<pic_t> *out)
{
    if (system("command -v aomdec >/dev/null 2>&1") != 0 || like.empty())
        return false;
    std::string dir_tmpl = lumo_tmp_template("lumo_recon_aom");
    char *dir = dir_tmpl.data();
    if (!mkdtemp(dir))
        return false;
    const std::string ivf = std::string(dir) + "/s.ivf", yuv = std::string(dir) + "/s.yuv";
    const std::vector<uint8_t> bytes = lumo_rs::ivf_file(w, h, tus);
    FILE *f = fopen(ivf.c_str(), "wb");
    bool ok = f && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f)
        fclose(f);
    ok = ok && system(("aomdec --rawvideo -o '" + yuv + "' '" + ivf + "' >/dev/null 2>&1").c_str()) == 0;
    std::vector<uint8_t> data;
    if (ok && (f = fopen(yuv.c_str(), "rb"))) {
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            data.insert(data.end(), buf, buf + n);
        fclose(f);
    }
    remove(ivf.c_str()), remove(yuv.c_str()), rmdir(dir);
    if (!ok)
        return false;
    // 4:0:0 may come out with neutral chroma planes of 4:2:0
    for (int gray_chroma = 0; gray_chroma < 2; gray_chroma++) {
        size_t total = 0;
        for (const pic_t &l : like) {
            total += (size_t)l.pw[0] * l.ph[0];
            for (int i = 1; i < l.planes; i++)
                total += (size_t)l.pw[i] * l.ph[i];
            if (l.planes == 1 && gray_chroma)
                total += 2 * (size_t)((l.pw[0] + 1) >> 1) * ((l.ph[0] + 1) >> 1);
        }
        if (total != data.size())
            continue;
        size_t at = 0;
        for (const pic_t &l : like) {
            pic_t o;
            o.planes = l.planes;
            for (int i = 0; i < l.planes; i++) {
                const size_t n = (size_t)l.pw[i] * l.ph[i];
                o.pw[i] = l.pw[i], o.ph[i] = l.ph[i];
                o.p[i].assign(data.begin() + (ptrdiff_t)at, data.begin() + (ptrdiff_t)(at + n));
                at += n;
            }
            if (l.planes == 1 && gray_chroma)
                at += 2 * (size_t)((l.pw[0] + 1) >> 1) * ((l.ph[0] + 1) >> 1);
            out->push_back(std::move(o));
        }
        return true;
    }
    return false;
}

// A frame buffer with the margin the driver writes into.
struct frame_buf_t {
    int stride = 0, rows = 0;
    std::vector<uint8_t> p[3];
    uint8_t *planes[3] = {};
    ptrdiff_t strides[3] = {};

    void alloc(int mi_cols, int mi_rows, int n)
    {
        stride = mi_cols * 4 + LUMO_RECON_MARGIN + 64, rows = mi_rows * 4 + LUMO_RECON_MARGIN + 64;
        for (int i = 0; i < n; i++) {
            p[i].assign((size_t)stride * rows, 0x5a);
            planes[i] = p[i].data(), strides[i] = stride;
        }
    }
    pic_t crop(int w, int h, int n, int ss_x, int ss_y) const
    {
        pic_t o;
        o.planes = n;
        for (int i = 0; i < n; i++) {
            const int sx = i ? ss_x : 0, sy = i ? ss_y : 0;
            o.pw[i] = (w + sx) >> sx, o.ph[i] = (h + sy) >> sy;
            for (int y = 0; y < o.ph[i]; y++)
                o.p[i].insert(o.p[i].end(), p[i].begin() + (ptrdiff_t)y * stride,
                              p[i].begin() + (ptrdiff_t)y * stride + o.pw[i]);
        }
        return o;
    }
};

struct kernels_t {
    lumo_ipred_fns_t ipred;
    lumo_itx_fns_t itx;
    lumo_deblock_fns_t dbk;
    lumo_cdef_fns_t cdef;
    lumo_lr_fns_t lr;
    lumo_mc_fns_t mc;
    explicit kernels_t(uint32_t cpu)
    {
        lumo_ipred_init(&ipred, cpu), lumo_itx_init(&itx, cpu), lumo_mc_init(&mc, cpu);
        lumo_deblock_init(&dbk, cpu), lumo_cdef_init(&cdef, cpu), lumo_lr_init(&lr, cpu);
    }
};

struct Case {
    const char *name;
    int w, h, csp, sb128, tile_cols, tile_rows, filters, frames;
    int mv = 0;     // the encoder's MV predictor is supplied (intra block copy)
    int inter = 0;  // frames after the first may be inter frames (needs mv)
    int scaled = 0; // inter frames may be smaller than the sequence (scaled references)
};
const Case kCases[] = {
    {"420", 96, 64, lumo_rs::CSP_I420, 0, 1, 1, 0, 6},
    {"420-odd", 75, 41, lumo_rs::CSP_I420, 0, 1, 1, 0, 5},
    {"444-odd-sb128", 131, 67, lumo_rs::CSP_I444, 1, 1, 1, 0, 4},
    {"422-tiles", 264, 140, lumo_rs::CSP_I422, 0, 4, 2, 0, 3},
    {"400-odd", 33, 97, lumo_rs::CSP_I400, 0, 1, 1, 0, 5},
    {"tiny", 1, 1, lumo_rs::CSP_I420, 0, 1, 1, 0, 3},
    {"420-filters", 136, 96, lumo_rs::CSP_I420, 0, 2, 1, 1, 5},
    {"422-filters-odd", 70, 54, lumo_rs::CSP_I422, 0, 1, 1, 1, 5},
    {"400-filters", 96, 80, lumo_rs::CSP_I400, 0, 1, 1, 1, 5},
    {"420-mixed-tiles", 320, 180, lumo_rs::CSP_I420, 0, 2, 2, -1, 3},
    // intra block copy needs a source area several 64-sample columns behind the block
    {"420-ibc", 384, 192, lumo_rs::CSP_I420, 0, 1, 1, -1, 4, 1},
    {"444-ibc-odd", 333, 141, lumo_rs::CSP_I444, 0, 1, 1, -1, 3, 1},
    {"422-ibc-sb128", 520, 264, lumo_rs::CSP_I422, 1, 1, 1, -1, 3, 1},
    {"400-ibc-tiles", 600, 136, lumo_rs::CSP_I400, 0, 2, 1, -1, 3, 1},
};

// Inter streams: several frames, each predicting from the previous frames' filtered pictures.
const Case kInterCases[] = {
    {"420-inter", 96, 64, lumo_rs::CSP_I420, 0, 1, 1, 0, 7, 1, 1},
    {"420-inter-filters", 128, 80, lumo_rs::CSP_I420, 0, 1, 1, 1, 6, 1, 1},
    {"444-inter-odd", 75, 41, lumo_rs::CSP_I444, 0, 1, 1, -1, 6, 1, 1},
    {"422-inter-sb128-tiles", 200, 136, lumo_rs::CSP_I422, 1, 2, 1, -1, 4, 1, 1},
    {"400-inter-odd", 66, 50, lumo_rs::CSP_I400, 0, 1, 1, -1, 6, 1, 1},
    {"420-inter-tiles", 264, 140, lumo_rs::CSP_I420, 0, 2, 2, -1, 4, 1, 1},
    // frame sizes change (aomdec through av1-check wants one size per stream: not in its test)
    {"420-inter-scaled", 120, 72, lumo_rs::CSP_I420, 0, 1, 1, -1, 7, 1, 1, 1},
    {"444-inter-scaled-odd", 77, 45, lumo_rs::CSP_I444, 0, 1, 1, -1, 6, 1, 1, 1},
    {"422-inter-scaled-sb128", 150, 100, lumo_rs::CSP_I422, 1, 1, 1, -1, 5, 1, 1, 1},
};

// The encoder's MV predictor as the generator takes it.
struct provider_t {
    lumo_mvpred_state_t state{};
    lumo_rs::mv_provider_t mv;
    provider_t()
    {
        mv.pred = lumo_mvpred_bind(&state);
        mv.opaque = &state;
        mv.begin_frame = [](void *o, const lumo_seq_hdr_t *seq, const lumo_frame_hdr_t *hdr,
                            lumo_frame_state_t *) {
            (void)lumo_mvpred_begin_frame(static_cast<lumo_mvpred_state_t *>(o), seq, hdr);
        };
        mv.end_frame = [](void *o, const lumo_seq_hdr_t *seq, const lumo_frame_hdr_t *hdr,
                          const lumo_frame_state_t *fs) {
            (void)lumo_mvpred_end_frame(static_cast<lumo_mvpred_state_t *>(o), seq, hdr, fs);
        };
    }
    ~provider_t() { lumo_mvpred_state_close(&state); }
};

// With 128x128 SBs a block 128 samples wide or high codes one cdef_idx for all the 64x64 filter
// units it covers, but the generator draws cdef_idx per unit and the writer codes only the first
// unit's: the records then tell the CDEF driver another strength than the stream tells decoders
// (seed 35184: output 1, the 128x64 block at 4x4 (32, 0) has units holding 3 and 2; dav1d and
// aomdec agree with each other). Such frames are compared up to deblocking (cdef_records_agree);
// the disabled test fails while the generator draws such records.
const Case kCdefMismatch = {"444-sb128-filters", 200, 136, lumo_rs::CSP_I444, 1, 1, 1, 1, 4};

struct stats_t {
    int compared = 0, filtered = 0, qm = 0, intrabc = 0, cdef_records = 0, palette = 0, lossless = 0,
        coded = 0;
    int inter = 0, compound = 0, skip_mode = 0, masked = 0, distance = 0, interintra = 0, wedge_ii = 0,
        obmc = 0;
    int dual = 0, bilinear = 0;
    int dav1d_aomdec = 0;  // pictures dav1d decodes otherwise than aomdec and the driver
    int dav1d_partial = 0; // pictures only dav1d's partly filtered decoding differs on
    int dav1d_refused = 0; // streams dav1d refuses and aomdec decodes to the reconstruction
    lumo_recon_stats_t recon{};
};

// Output of each stage: before the filters, deblocked, CDEF-filtered, restored.
constexpr int kStages = 4;
const int kDav1dStages[kStages] = {DAV1D_INLOOPFILTER_NONE, DAV1D_INLOOPFILTER_DEBLOCK,
                                   DAV1D_INLOOPFILTER_DEBLOCK | DAV1D_INLOOPFILTER_CDEF,
                                   DAV1D_INLOOPFILTER_ALL};
const char *const kStageNames[kStages] = {"before the in-loop filters", "after deblocking", "after CDEF",
                                          "after loop restoration"};

struct slot_t {
    pic_t st[kStages];
    bool valid = false;
    int stages = kStages; // stages the records describe as the stream does
};

// Whether every non-skipped block 128 samples wide or high holds one cdef_idx over the 64x64
// units it covers, as the stream codes it (see kCdefMismatch).
bool cdef_records_agree(const lumo_frame_state_t *fs, int mi_rows, int mi_cols)
{
    for (int i = 0; i < fs->i_block_count; i++) {
        const lumo_block_rec_t *b = &fs->p_blocks[i];
        if (b->b_skip || (lumo_block_w(b->i_bsize) < 128 && lumo_block_h(b->i_bsize) < 128))
            continue;
        const int8_t *u = fs->p_cdef_idx + (b->i_mi_row >> 4) * fs->i_cdef_stride + (b->i_mi_col >> 4);
        for (int y = 0; y < lumo_block_h(b->i_bsize) / 64 && b->i_mi_row + 16 * y < mi_rows; y++)
            for (int x = 0; x < lumo_block_w(b->i_bsize) / 64 && b->i_mi_col + 16 * x < mi_cols; x++)
                if (u[y * fs->i_cdef_stride + x] != u[0])
                    return false;
    }
    return true;
}

struct frame_ctx_t {
    const lumo_seq_hdr_t *seq;
    const lumo_rs::frame_t *fr;
    lumo_frame_state_t *fs;
    const kernels_t *kt;
    int planes, ss_x, ss_y;
};

// Rebuilds a frame predicting from the references' pictures of stage ref_stage, then runs the
// frame filter drivers up to stage last; out[s] receives the picture after stage s (s <= last).
void rebuild(const frame_ctx_t &c, const slot_t *slots, int ref_stage, int last, pic_t *out,
             lumo_recon_stats_t *rs)
{
    const lumo_frame_hdr_t &h = c.fr->hdr;
    const kernels_t &kt = *c.kt;
    frame_buf_t fb;
    fb.alloc(h.d.i_mi_cols, h.d.i_mi_rows, c.planes);
    lumo_recon_t r;
    const int rc = lumo_recon_open(&r, c.seq, &h, c.fs, &kt.ipred, &kt.itx, &kt.mc, fb.planes, fb.strides);
    ASSERT_EQ(rc, 0) << r.p_error;
    for (int i = 0; i < 8; i++) {
        if (!slots[i].valid)
            continue;
        const pic_t &p = slots[i].st[ref_stage];
        for (int k = 0; k < p.planes; k++)
            r.refs[i].p_plane[k] = p.p[k].data(), r.refs[i].i_stride[k] = p.pw[k];
        r.refs[i].i_width = p.pw[0], r.refs[i].i_height = p.ph[0];
    }
    const int rr = lumo_recon_frame(&r, c.fr->sbs.data());
    lumo_recon_close(&r);
    ASSERT_EQ(rr, 0) << r.p_error;
    if (rs) {
        rs->i_inter_blocks += r.stats.i_inter_blocks, rs->i_local_warp += r.stats.i_local_warp;
        rs->i_local_invalid += r.stats.i_local_invalid, rs->i_global_warp += r.stats.i_global_warp;
        rs->i_scaled_preds += r.stats.i_scaled_preds, rs->i_obmc_overlaps += r.stats.i_obmc_overlaps;
        rs->i_sub8x8_chroma += r.stats.i_sub8x8_chroma;
    }
    const int fw = h.d.i_frame_width, fh = h.d.i_frame_height;
    out[0] = fb.crop(fw, fh, c.planes, c.ss_x, c.ss_y);
    if (last < 1)
        return;
    // in-loop filters at frame level, on the 4x4 grid of the whole frame
    lumo_lf_frame_t f{&h, c.seq, c.fr->fs, {}, {}};
    for (int i = 0; i < c.planes; i++)
        f.p_plane[i] = fb.planes[i], f.i_stride[i] = fb.strides[i];
    lumo_deblock_frame(&kt.dbk, &f);
    out[1] = fb.crop(fw, fh, c.planes, c.ss_x, c.ss_y);
    if (last < 2)
        return;
    const frame_buf_t deblocked = fb;
    ASSERT_EQ(lumo_cdef_frame(&kt.cdef, &f), 0);
    out[2] = fb.crop(fw, fh, c.planes, c.ss_x, c.ss_y);
    if (last < 3)
        return;
    lumo_cdef_src_t dsrc{};
    for (int i = 0; i < c.planes; i++)
        dsrc.p_plane[i] = deblocked.p[i].data(), dsrc.i_stride[i] = fb.stride;
    lumo_lr_units_t units[3] = {};
    for (int i = 0; i < 3; i++)
        units[i] = {c.fr->lr_units[i], c.fr->lr_cols[i], c.fr->lr_rows[i]};
    ASSERT_EQ(lumo_lr_frame(&kt.lr, &f, &dsrc, units), 0);
    out[3] = fb.crop(fw, fh, c.planes, c.ss_x, c.ss_y);
}

// Inter tools the records of a frame use.
void count_inter(const lumo_rs::frame_t &fr, stats_t *st)
{
    st->inter += fr.inter_blocks, st->compound += fr.compound_blocks, st->skip_mode += fr.skip_mode_blocks;
    for (int i = 0; i < fr.fs->i_block_count; i++) {
        const lumo_block_rec_t *b = &fr.fs->p_blocks[i];
        if (!lumo_rec_is_inter(b) || lumo_rec_is_intrabc(b))
            continue;
        const bool comp = b->i_ref[1] > LUMO_INTRA_FRAME;
        st->masked += comp && (b->i_compound_type == LUMO_COMPOUND_WEDGE ||
                               b->i_compound_type == LUMO_COMPOUND_DIFFWTD);
        st->distance += comp && b->i_compound_type == LUMO_COMPOUND_DISTANCE;
        st->interintra += (b->i_flags & LUMO_BF_INTERINTRA) != 0;
        st->wedge_ii += (b->i_flags & LUMO_BF_WEDGE_II) != 0;
        st->obmc += b->i_motion_mode == LUMO_OBMC;
        st->dual += lumo_rec_interp(b, 0) != lumo_rec_interp(b, 1);
        st->bilinear += lumo_rec_interp(b, 0) == LUMO_MC_BILINEAR;
    }
}

// Generates, rebuilds and decodes one stream; failures are test failures.
// With dump set, the stream and the final reconstruction of every output are written to
// <dump>/<case>-<seed>.ivf and .yuv (planes packed, 4:0:0 luma only).
void run_case(const Case &k, uint32_t seed, const kernels_t &kt, int stages, stats_t *st,
              const char *dump = nullptr)
{
    SCOPED_TRACE(std::string(k.name) + " seed " + std::to_string(seed));
    lumo_rs::config_t cfg;
    cfg.seed = seed;
    cfg.width = k.w, cfg.height = k.h, cfg.csp = k.csp, cfg.sb128 = k.sb128;
    cfg.tile_cols = k.tile_cols, cfg.tile_rows = k.tile_rows, cfg.filters = k.filters;
    cfg.inter = k.inter, cfg.scaled = k.scaled;
    provider_t mv;
    if (k.mv)
        cfg.mv = mv.mv;
    lumo_rs::generator_t g(cfg);
    std::vector<std::vector<uint8_t>> tus; // temporal units: a hidden frame travels with the next shown one
    std::vector<uint8_t> pending;
    std::vector<slot_t> want; // per output picture
    std::vector<bool> check;  // whether the output is compared
    slot_t slots[8];
    const int planes = k.csp == lumo_rs::CSP_I400 ? 1 : 3;
    const int ss_x = k.csp == lumo_rs::CSP_I420 || k.csp == lumo_rs::CSP_I422;
    const int ss_y = k.csp == lumo_rs::CSP_I420;
    for (int fno = 0; fno < k.frames; fno++) {
        SCOPED_TRACE("frame " + std::to_string(fno));
        lumo_rs::frame_t fr;
        std::string err;
        ASSERT_TRUE(g.next(&fr, &err)) << err;
        pending.insert(pending.end(), fr.tu.begin(), fr.tu.end());
        if (fr.shown)
            tus.push_back(std::move(pending)), pending.clear();
        const lumo_frame_hdr_t &h = fr.hdr;
        if (h.b_show_existing_frame) {
            const slot_t &s = slots[h.i_frame_to_show_map_idx & 7];
            want.push_back(s), check.push_back(s.valid);
            continue;
        }
        slot_t cur;
        const frame_ctx_t fc{&g.seq(), &fr, g.state(), &kt, planes, ss_x, ss_y};
        if (h.d.b_frame_is_intra) {
            rebuild(fc, slots, 0, kStages - 1, cur.st, &st->recon);
            if (::testing::Test::HasFatalFailure())
                return;
        } else {
            // a decoder that skips some filters predicts from references it did not filter either
            for (int s = 0; s < kStages; s++) {
                pic_t tmp[kStages];
                rebuild(fc, slots, s, s, tmp, s == 0 ? &st->recon : nullptr);
                if (::testing::Test::HasFatalFailure())
                    return;
                cur.st[s] = std::move(tmp[s]);
            }
            count_inter(fr, st);
        }
        cur.valid = true;
        if (stages > 2 && !cdef_records_agree(fr.fs, h.d.i_mi_rows, h.d.i_mi_cols))
            cur.stages = 2, st->cdef_records++;
        // what a later frame predicts from is only as exact as its references
        if (!h.d.b_frame_is_intra)
            for (int i = 0; i < LUMO_REFS_PER_FRAME; i++)
                cur.stages = std::min(cur.stages, slots[h.i_ref_frame_idx[i] & 7].stages);
        st->palette += fr.palette_blocks, st->intrabc += fr.intrabc_blocks,
            st->lossless += fr.lossless_blocks, st->coded += fr.blocks;
        st->qm += h.b_using_qmatrix && !h.d.b_coded_lossless;
        const int refresh =
            h.i_frame_type == LUMO_KEY_FRAME && h.b_show_frame ? 0xFF : h.i_refresh_frame_flags;
        for (int i = 0; i < 8; i++)
            if (refresh >> i & 1)
                slots[i] = cur;
        if (fr.shown)
            want.push_back(cur), check.push_back(cur.valid);
    }
    if (dump) {
        const std::string base = std::string(dump) + "/" + k.name + "-" + std::to_string(seed);
        const std::vector<uint8_t> ivf = lumo_rs::ivf_file(k.w, k.h, tus);
        FILE *fi = fopen((base + ".ivf").c_str(), "wb");
        FILE *fy = fopen((base + ".yuv").c_str(), "wb");
        if (fi && fy) {
            fwrite(ivf.data(), 1, ivf.size(), fi);
            for (const slot_t &w : want)
                for (int i = 0; i < w.st[3].planes; i++)
                    fwrite(w.st[3].p[i].data(), 1, w.st[3].p[i].size(), fy);
        }
        if (fi)
            fclose(fi);
        if (fy)
            fclose(fy);
    }
    // a trailing hidden frame is left out: nothing would show it
    std::vector<pic_t> got[kStages];
    for (int s = 0; s < kStages; s++) {
        std::string err;
        if (!decode_all(tus, kDav1dStages[s], &got[s], &err)) {
            // a stream dav1d refuses passes when aomdec decodes every picture as the driver rebuilt it
            std::vector<pic_t> like, aom;
            for (const slot_t &w : want)
                like.push_back(w.st[3]);
            bool same =
                stages == kStages && aomdec_all(tus, k.w, k.h, like, &aom) && aom.size() == want.size();
            for (size_t i = 0; same && i < want.size(); i++)
                same = !check[i] || (want[i].stages == kStages && first_diff(want[i].st[3], aom[i]).empty());
            ASSERT_TRUE(same) << err
                              << (aom.empty() ? " (aomdec could not decide)" : " (aomdec differs too)");
            printf("%s seed %u: dav1d refuses the stream (%s); aomdec decodes it to the reconstruction\n",
                   k.name, seed, err.c_str());
            st->dav1d_refused++;
            return;
        }
        ASSERT_EQ(got[s].size(), want.size());
    }
    // Where dav1d differs, aomdec decides on the fully filtered picture (what the stream means): a
    // picture aomdec decodes as the driver rebuilt it passes, counted either as one dav1d decodes
    // otherwise, or as one only dav1d's partly filtered decoding differs on (aomdec cannot switch
    // filters off, so those stages stay undecided).
    std::vector<pic_t> aom;
    bool aom_tried = false;
    for (size_t i = 0; i < want.size(); i++) {
        if (!check[i])
            continue;
        std::string d;
        int ds = 0;
        for (int s = 0; s < std::min(stages, want[i].stages) && d.empty(); s++)
            d = first_diff(want[i].st[s], got[s][i]), ds = s;
        if (!d.empty()) {
            if (!aom_tried) {
                aom_tried = true;
                std::vector<pic_t> like;
                for (const slot_t &w : want)
                    like.push_back(w.st[3]);
                if (!aomdec_all(tus, k.w, k.h, like, &aom))
                    aom.clear();
            }
            const bool decided = aom.size() == want.size() && stages == kStages &&
                                 want[i].stages == kStages && first_diff(want[i].st[3], aom[i]).empty();
            ASSERT_TRUE(decided) << "output " << i << " " << kStageNames[ds] << ": " << d
                                 << (aom.empty() ? " (aomdec could not decide)" : " (aomdec differs too)");
            const bool full = !first_diff(got[3][i], aom[i]).empty();
            printf("%s seed %u output %zu: dav1d differs %s (%s: %s); aomdec equals the reconstruction\n",
                   k.name, seed, i, full ? "from aomdec" : "only with filters switched off", kStageNames[ds],
                   d.c_str());
            (full ? st->dav1d_aomdec : st->dav1d_partial)++;
        }
        st->compared++;
        st->filtered += first_diff(want[i].st[0], want[i].st[3]) != "";
    }
}

struct Level {
    const char *name;
    uint32_t cpu;
};
class ReconDav1d : public ::testing::TestWithParam<Level> {};

TEST_P(ReconDav1d, RandomIntraStreamsMatch)
{
    if ((lumo_cpu_detect() & GetParam().cpu) != GetParam().cpu)
        GTEST_SKIP() << "host lacks the level";
    const kernels_t kt(GetParam().cpu);
    const char *soak = getenv("LUMO_SOAK");
    const int seeds = soak && atoi(soak) > 0 ? 40 : 2;
    stats_t st;
    for (const Case &k : kCases)
        for (int s = 0; s < seeds; s++) {
            run_case(k, 0x7ec0u + (uint32_t)(s * 977 + k.w * 13 + k.h), kt, kStages, &st,
                     getenv("RECON_DUMP"));
            if (HasFatalFailure())
                return;
        }
    for (int s = 0; s < seeds; s++) {
        const Case &k = kCdefMismatch;
        run_case(k, 0x7ec0u + (uint32_t)(s * 977 + k.w * 13 + k.h), kt, kStages, &st);
        if (HasFatalFailure())
            return;
    }
    printf("compared %d pictures (%d changed by the filters, %d with quantiser matrices), %d blocks, %d "
           "palette, "
           "%d lossless, %d intra block copy; %d frames compared up to deblocking only (cdef_idx records)\n",
           st.compared, st.filtered, st.qm, st.coded, st.palette, st.lossless, st.intrabc, st.cdef_records);
    EXPECT_GT(st.compared, 40);
    EXPECT_GT(st.filtered, 5);
    EXPECT_GT(st.palette, 10);
    EXPECT_GT(st.lossless, 10);
    EXPECT_GT(st.qm, 3);
    EXPECT_GT(st.intrabc, 20);
}

TEST_P(ReconDav1d, RandomInterStreamsMatch)
{
    if ((lumo_cpu_detect() & GetParam().cpu) != GetParam().cpu)
        GTEST_SKIP() << "host lacks the level";
    const kernels_t kt(GetParam().cpu);
    const char *soak = getenv("LUMO_SOAK");
    const int seeds = soak && atoi(soak) > 0 ? 60 : 3;
    stats_t st;
    for (const Case &k : kInterCases)
        for (int s = 0; s < seeds; s++) {
            run_case(k, 0x1e7e0u + (uint32_t)(s * 7919 + k.w * 31 + k.h), kt, kStages, &st,
                     getenv("RECON_DUMP"));
            if (HasFatalFailure())
                return;
        }
    const lumo_recon_stats_t &r = st.recon;
    printf("compared %d pictures (%d changed by the filters); %d inter blocks: %d compound (%d masked, %d "
           "distance), "
           "%d skip mode, %d inter-intra (%d wedge), %d OBMC (%d neighbour predictions), %d local warp (%d "
           "valid "
           "models), %d global warp, %d dual filter, %d bilinear, %d chroma blocks from several blocks' "
           "motion, %d "
           "scaled predictions; dav1d differs from aomdec and the driver on %d pictures, with filters "
           "switched off "
           "on %d more; %d streams dav1d refuses\n",
           st.compared, st.filtered, r.i_inter_blocks, st.compound, st.masked, st.distance, st.skip_mode,
           st.interintra, st.wedge_ii, st.obmc, r.i_obmc_overlaps, r.i_local_warp + r.i_local_invalid,
           r.i_local_warp, r.i_global_warp, st.dual, st.bilinear, r.i_sub8x8_chroma, r.i_scaled_preds,
           st.dav1d_aomdec, st.dav1d_partial, st.dav1d_refused);
    EXPECT_EQ(st.inter, r.i_inter_blocks)
        << "the driver rebuilt another number of inter blocks than were drawn";
    EXPECT_LE((st.dav1d_aomdec + st.dav1d_partial + st.dav1d_refused) * 10, st.compared)
        << "dav1d differs often";
    EXPECT_GT(st.compared, 40);
    EXPECT_GT(st.compound, 50);
    EXPECT_GT(st.masked, 10);
    EXPECT_GT(st.distance, 10);
    EXPECT_GT(st.skip_mode, 10);
    EXPECT_GT(st.interintra, 10);
    EXPECT_GT(st.wedge_ii, 5);
    EXPECT_GT(st.obmc, 10);
    EXPECT_GT(r.i_local_warp, 5);
    EXPECT_GT(r.i_global_warp, 5);
    EXPECT_GT(st.dual, 10);
    EXPECT_GT(r.i_sub8x8_chroma, 10);
    EXPECT_GT(r.i_scaled_preds, 50);
}

TEST(ReconDav1dCdef, Sb128At444MatchesAfterEveryStage)
{
    const kernels_t kt(0);
    stats_t st;
    for (int s = 0; s < 2; s++) {
        const Case &k = kCdefMismatch;
        run_case(k, 0x7ec0u + (uint32_t)(s * 977 + k.w * 13 + k.h), kt, kStages, &st);
        if (HasFatalFailure())
            return;
    }
    EXPECT_EQ(st.cdef_records, 0) << "frames whose cdef_idx records differ from the stream";
}

// The first block record of the frame that want accepts, or nullptr.
lumo_block_rec_t *pick(lumo_frame_state_t *fs, bool (*want)(const lumo_block_rec_t *))
{
    for (int i = 0; i < fs->i_block_count; i++)
        if (want(&fs->p_blocks[i]))
            return &fs->p_blocks[i];
    return nullptr;
}

// Records no decoder could rebuild are refused with a message, never read out of bounds.
TEST(ReconRecords, RefusesRecordsItCannotRebuild)
{
    struct Mutation {
        const char *name, *message;
        bool (*apply)(lumo_frame_state_t *fs); // false when the frame has no block to change
    };
    const Mutation kMutations[] = {
        {"tu beyond", "transform units beyond",
         [](lumo_frame_state_t *fs) {
             lumo_block_rec_t *b =
                 pick(fs, [](const lumo_block_rec_t *x) { return !x->b_skip && x->i_tu_count > 0; });
             return b && (b->i_tu_first = (uint32_t)fs->i_tu_count, true);
         }},
        {"palette beyond", "palette map beyond",
         [](lumo_frame_state_t *fs) {
             lumo_block_rec_t *b = pick(fs, [](const lumo_block_rec_t *x) { return x->i_pal_size_y > 0; });
             return b && (b->i_palette_map = fs->i_map_count, true);
         }},
        {"coefficients beyond", "coefficients beyond",
         [](lumo_frame_state_t *fs) {
             for (int i = 0; i < fs->i_tu_count; i++)
                 if (fs->p_tus[i].i_eob)
                     return fs->p_tus[i].i_coeff = fs->i_coeff_count, true;
             return false;
         }},
        {"inter in an intra frame", "inter block in an intra frame",
         [](lumo_frame_state_t *fs) {
             lumo_block_rec_t *b = pick(fs, [](const lumo_block_rec_t *) { return true; });
             return b && (b->i_flags |= LUMO_BF_INTER, true);
         }},
    };
    const kernels_t kt(0);
    for (const Mutation &m : kMutations) {
        SCOPED_TRACE(m.name);
        bool changed = false;
        for (uint32_t seed = 1; seed < 40 && !changed; seed++) {
            lumo_rs::config_t cfg;
            cfg.seed = seed, cfg.width = 96, cfg.height = 64, cfg.filters = 0;
            lumo_rs::generator_t g(cfg);
            lumo_rs::frame_t fr;
            std::string err;
            ASSERT_TRUE(g.next(&fr, &err)) << err;
            if (fr.hdr.b_show_existing_frame || !m.apply(g.state()))
                continue;
            changed = true;
            frame_buf_t fb;
            fb.alloc(fr.hdr.d.i_mi_cols, fr.hdr.d.i_mi_rows, 3);
            lumo_recon_t r;
            ASSERT_EQ(lumo_recon_open(&r, &g.seq(), &fr.hdr, g.state(), &kt.ipred, &kt.itx, &kt.mc, fb.planes,
                                      fb.strides),
                      0);
            EXPECT_EQ(lumo_recon_frame(&r, fr.sbs.data()), -1);
            EXPECT_NE(std::string(r.p_error).find(m.message), std::string::npos) << r.p_error;
            lumo_recon_close(&r);
        }
        EXPECT_TRUE(changed) << "no frame had a block to change";
    }
}

// Inter frames whose references the driver cannot read are refused with a message: a slot
// without a picture, and a reference more than twice the frame's size.
TEST(ReconRecords, RefusesReferencesItCannotRead)
{
    const kernels_t kt(0);
    provider_t mv;
    lumo_rs::config_t cfg;
    cfg.seed = 77, cfg.width = 96, cfg.height = 64, cfg.filters = 0, cfg.inter = 1, cfg.mv = mv.mv;
    lumo_rs::generator_t g(cfg);
    int tried = 0;
    for (int fno = 0; fno < 12 && tried < 2; fno++) {
        lumo_rs::frame_t fr;
        std::string err;
        ASSERT_TRUE(g.next(&fr, &err)) << err;
        if (fr.hdr.d.b_frame_is_intra || fr.inter_blocks == 0)
            continue;
        frame_buf_t fb;
        fb.alloc(fr.hdr.d.i_mi_cols, fr.hdr.d.i_mi_rows, 3);
        // a picture three times the frame's size in each direction, grey
        const int bw = 3 * cfg.width, bh = 3 * cfg.height;
        std::vector<uint8_t> big((size_t)bw * bh, 128);
        for (int big_refs = 0; big_refs < 2; big_refs++) {
            SCOPED_TRACE(big_refs ? "oversized references" : "no references");
            lumo_recon_t r;
            ASSERT_EQ(lumo_recon_open(&r, &g.seq(), &fr.hdr, g.state(), &kt.ipred, &kt.itx, &kt.mc, fb.planes,
                                      fb.strides),
                      0);
            if (big_refs)
                for (lumo_recon_ref_t &ref : r.refs) {
                    for (int p = 0; p < 3; p++)
                        ref.p_plane[p] = big.data(), ref.i_stride[p] = bw;
                    ref.i_width = bw, ref.i_height = bh;
                }
            EXPECT_EQ(lumo_recon_frame(&r, fr.sbs.data()), -1);
            const std::string msg = r.p_error;
            EXPECT_NE(msg.find(big_refs ? "reference scale" : "reference picture missing"), std::string::npos)
                << msg;
            lumo_recon_close(&r);
        }
        tried++;
    }
    EXPECT_EQ(tried, 2) << "too few inter frames drawn";
}

// aomdec decodes a few of the streams to the same pictures as dav1d and the driver.
TEST(ReconAomdec, StreamsDecodeToTheReconstruction)
{
    LUMO_NEED_ORACLE(lumo_test::have_aomdec(), "aomdec");
    const std::string tool_path = lumo_test::av1_check_tool();
    LUMO_NEED_ORACLE(!tool_path.empty(), "av1-check (in the shared folder)");
    const char *tool = tool_path.c_str();
    std::string dir_tmpl = lumo_tmp_template("lumo_recon");
    char *dir = dir_tmpl.data();
    ASSERT_NE(mkdtemp(dir), nullptr);
    const kernels_t kt(lumo_cpu_detect());
    stats_t st;
    std::vector<const Case *> cases;
    for (const Case &k : kCases)
        cases.push_back(&k);
    for (const Case &k : kInterCases)
        cases.push_back(&k);
    for (const Case *kp : cases) {
        const Case &k = *kp;
        if (k.w * k.h > 50000 || k.scaled)
            continue;
        const uint32_t seed = 0xa0d0u + (uint32_t)k.w;
        run_case(k, seed, kt, kStages, &st, dir);
        if (HasFatalFailure())
            break;
        const std::string base = std::string(dir) + "/" + k.name + "-" + std::to_string(seed);
        const std::string cmd = std::string(tool) + " '" + base + ".ivf' '" + base + ".yuv' " +
                                std::to_string(k.w) + " " + std::to_string(k.h) + " " +
                                std::to_string(k.csp) /* av1-check numbers formats as csp_e does */ + " >" +
                                base + ".log 2>&1";
        EXPECT_EQ(system(cmd.c_str()), 0) << k.name << ": " << cmd;
        if (!HasFailure())
            remove((base + ".ivf").c_str()), remove((base + ".yuv").c_str()), remove((base + ".log").c_str());
    }
    if (!HasFailure())
        rmdir(dir);
}

const Level kLevels[] = {{"C", 0u}, {"AVX2", 15u}};
INSTANTIATE_TEST_SUITE_P(Levels, ReconDav1d, ::testing::ValuesIn(kLevels),
                         [](const ::testing::TestParamInfo<Level> &i) { return std::string(i.param.name); });

} // namespace
