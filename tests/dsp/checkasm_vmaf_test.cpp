// VMAF kernels in the checkasm harness: every vector slot against its plain twin, bit for bit,
// for every width 1..72 and random widths up to 300, on sample-like and extreme inputs.
#include <cmath>

#include "checkasm.h"

namespace {

using checkasm::Rng;

// Widest row any iteration can draw; every Row is sized for this width plus both margins.
constexpr int kMaxW = 300;
constexpr int kPad = 16; // margin before and after every row
// Value every untouched Row element keeps; same_floats compares whole vectors, margins included,
// so a vector kernel that writes outside 0..w-1 where the plain one does not shows up as a
// mismatch.
constexpr float kGuard = -77.25f;

// One float row of kMaxW + 2 * kPad elements, all kGuard. p() points kPad elements in, so p()[-16]
// through p()[kMaxW + 15] are in bounds, and kernels may be handed negative or past-w neighbours.
struct Row {
    std::vector<float> v = std::vector<float>(kMaxW + 2 * kPad, kGuard);
    float *p() { return v.data() + kPad; }
};

// Sample-like values (centred 8-bit samples), or extremes, or near-identical pairs by fill.
float sample(Rng &rng, int fill)
{
    // kExtreme gives only the two ends, 127 or -128. kAlternate mixes a tiny positive value with
    // -255, below the centred range. Every other fill, kIdentical included, gives an integer in
    // -128..127 plus a fraction in thousandths, for example -5 + 0.437.
    switch (fill) {
    case checkasm::kExtreme:
        return (rng.next() & 1) ? 127.0f : -128.0f;
    case checkasm::kAlternate:
        return (rng.next() & 1) ? 1e-3f : -255.0f;
    default:
        return (float)rng.range(-128, 127) + (float)(rng.next() % 1000) / 1000.0f;
    }
}

// Compares bit patterns with memcmp rather than ==, so 0.0 against -0.0 is a mismatch and NaNs
// with equal bits match. It walks a.size() elements, so b must be at least as long. The reported
// index is shifted by kPad to match p() indexing: vector element 16 is reported as index 0.
bool same_floats(const std::vector<float> &a, const std::vector<float> &b, std::string *where)
{
    for (size_t i = 0; i < a.size(); i++)
        if (memcmp(&a[i], &b[i], sizeof(float))) {
            *where = "index " + std::to_string((int)i - kPad) + ": plain " + std::to_string(a[i]) +
                     ", vector " + std::to_string(b[i]);
            return false;
        }
    return true;
}

// The first 72 iterations take every width in order (iter 0 gives 1, iter 71 gives 72), so every
// tail length after a vector step is hit before random widths up to kMaxW.
int width_of(int iter, Rng &rng)
{
    return iter < 72 ? iter + 1 : rng.range(1, kMaxW);
}

// Runs 120 iterations, each building one input set shared by all filter slots. A slot runs only
// when differs reports that its vector version is not the plain one; that call also marks the slot
// as compared for the harness's coverage check.
void check_filters(const lumo_vmaf_fns_t &r, const lumo_vmaf_fns_t &o, Rng &rng)
{
    // Taps cycle 17, 9, 5, 3 with iter, while the fill cycles with iter % kFills.
    static const int kTaps[] = {17, 9, 5, 3};
    for (int iter = 0; iter < 120; iter++) {
        const int w = width_of(iter, rng), fill = iter % checkasm::kFills, taps = kTaps[iter % 4];
        // The first LUMO_VMAF_MAX_TAPS rows feed rows[] and the rest feed drows[]. The margins are
        // filled too, so kernels that read beyond 0..w-1 see sample-like data rather than guard
        // values.
        std::vector<Row> in(2 * LUMO_VMAF_MAX_TAPS);
        for (Row &row : in)
            for (int j = -kPad; j < w + kPad; j++)
                row.p()[j] = sample(rng, fill);
        // For identical pairs, the first taps distorted rows become copies of the reference rows,
        // which are the only rows the taps reach. Rows past taps stay unrelated.
        if (fill == checkasm::kIdentical)
            for (int k = 0; k < taps; k++)
                in[LUMO_VMAF_MAX_TAPS + k] = in[k];
        float f[LUMO_VMAF_MAX_TAPS];
        // Coefficients fall in 0..0.399996, as rng % 100000 divided by 250000. Only the first taps
        // entries are set.
        for (int k = 0; k < taps; k++)
            f[k] = (float)(rng.next() % 100000) / 250000.0f;
        const float *rows[LUMO_VMAF_MAX_TAPS], *drows[LUMO_VMAF_MAX_TAPS];
        // Every slot points into a live row: the wavelet reads four rows whatever the taps.
        for (int k = 0; k < LUMO_VMAF_MAX_TAPS; k++) {
            rows[k] = in[k].p();
            drows[k] = in[LUMO_VMAF_MAX_TAPS + k].p();
        }
        const std::string size = std::to_string(w) + " taps " + std::to_string(taps);
        std::string at;
        // Both kernels read the same rows and write into fresh guard-filled Rows, so any
        // difference anywhere in the output, margins included, comes from the kernel.
        if (checkasm::differs(r.conv_v, o.conv_v)) {
            SCOPED_TRACE(checkasm::where("vmaf/conv_v", size.c_str(), checkasm::fill_name(fill)));
            Row a, b;
            r.conv_v(a.p(), rows, f, taps, w);
            o.conv_v(b.p(), rows, f, taps, w);
            EXPECT_TRUE(same_floats(a.v, b.v, &at)) << at;
        }
        if (checkasm::differs(r.conv_h, o.conv_h)) {
            SCOPED_TRACE(checkasm::where("vmaf/conv_h", size.c_str(), checkasm::fill_name(fill)));
            Row a, b;
            // Reads in[0] around each position; its margins hold samples, so taps left of 0 and
            // past w read defined values.
            r.conv_h(a.p(), in[0].p(), f, taps, w);
            o.conv_h(b.p(), in[0].p(), f, taps, w);
            EXPECT_TRUE(same_floats(a.v, b.v, &at)) << at;
        }
        if (checkasm::differs(r.vif_v, o.vif_v)) {
            SCOPED_TRACE(checkasm::where("vmaf/vif_v", size.c_str(), checkasm::fill_name(fill)));
            // vif_v writes five output rows from the reference and distorted rows; each row is
            // compared on its own, and the failing output is named.
            std::vector<Row> a(5), b(5);
            float *pa[5], *pb[5];
            for (int k = 0; k < 5; k++) {
                pa[k] = a[k].p();
                pb[k] = b[k].p();
            }
            r.vif_v(pa, rows, drows, f, taps, w);
            o.vif_v(pb, rows, drows, f, taps, w);
            for (int k = 0; k < 5; k++)
                EXPECT_TRUE(same_floats(a[k].v, b[k].v, &at)) << "output " << k << " " << at;
        }
        // Half of the iterations feed vif_stat the plain vif_v outputs; the rest feed it raw
        // samples, chosen by bit 2 of iter.
        if (checkasm::differs(r.vif_stat, o.vif_stat)) {
            // Statistics as the filters make them (consistent means and moments), plus raw
            // values that reach the low-variance, negative-gain and gain-limit branches.
            std::vector<Row> st(5), tmp(5);
            float *ps[5], *pt[5];
            for (int k = 0; k < 5; k++) {
                ps[k] = st[k].p();
                pt[k] = tmp[k].p();
            }
            r.vif_v(pt, rows, drows, f, taps, w);
            for (int k = 0; k < 5; k++)
                for (int j = 0; j < w; j++)
                    ps[k][j] = (iter & 4) ? pt[k][j] : sample(rng, fill) * (k >= 2 ? 60.0f : 1.0f);
            SCOPED_TRACE(checkasm::where("vmaf/vif_stat", size.c_str(), checkasm::fill_name(fill)));
            // Both sides start from the same nonzero accumulators, and the doubles are then
            // compared bit by bit.
            double rn = 0.5, rd = 0.25, on = 0.5, od = 0.25;
            r.vif_stat(ps, w, &rn, &rd);
            o.vif_stat(ps, w, &on, &od);
            EXPECT_EQ(0, memcmp(&rn, &on, sizeof rn)) << rn << " " << on;
            EXPECT_EQ(0, memcmp(&rd, &od, sizeof rd)) << rd << " " << od;
        }
        // Either slot differing runs both, because dwt_h is checked on the Rows that dwt_v just
        // wrote. It overwrites them with half-width output, rounded up: w = 7 gives wo = 4.
        if (checkasm::differs(r.dwt_v, o.dwt_v) || checkasm::differs(r.dwt_h, o.dwt_h)) {
            SCOPED_TRACE(checkasm::where("vmaf/dwt", size.c_str(), checkasm::fill_name(fill)));
            Row la, ha, lb, hb;
            r.dwt_v(la.p(), ha.p(), rows, w);
            o.dwt_v(lb.p(), hb.p(), rows, w);
            EXPECT_TRUE(same_floats(la.v, lb.v, &at)) << at;
            EXPECT_TRUE(same_floats(ha.v, hb.v, &at)) << at;
            const int wo = (w + 1) / 2;
            r.dwt_h(la.p(), ha.p(), in[1].p(), wo);
            o.dwt_h(lb.p(), hb.p(), in[1].p(), wo);
            EXPECT_TRUE(same_floats(la.v, lb.v, &at)) << at;
            EXPECT_TRUE(same_floats(ha.v, hb.v, &at)) << at;
        }
        // The single float result is compared by bits, so the vector sum must round exactly as the
        // plain one does.
        if (checkasm::differs(r.sad, o.sad)) {
            SCOPED_TRACE(checkasm::where("vmaf/sad", size.c_str(), checkasm::fill_name(fill)));
            const float a = r.sad(in[0].p(), in[1].p(), w), b = o.sad(in[0].p(), in[1].p(), w);
            EXPECT_EQ(0, memcmp(&a, &b, sizeof a)) << a << " " << b;
        }
    }
}

// Runs 120 iterations over three bands of width w, with the same width schedule as the filters.
void check_adm(const lumo_vmaf_fns_t &r, const lumo_vmaf_fns_t &o, Rng &rng)
{
    for (int iter = 0; iter < 120; iter++) {
        const int w = width_of(iter, rng), fill = iter % checkasm::kFills;
        const std::string size = std::to_string(w);
        std::string at;
        // Reference bands, and distorted bands that are scaled copies (orientation kept, gains
        // below and above the limit), sign flips, zeros or unrelated values.
        std::vector<Row> ob(3), tb(3);
        for (int k = 0; k < 3; k++)
            for (int j = 0; j < w; j++) {
                // About one value in five is exactly zero. A distorted value uses pick in 0..7:
                // picks 0..5 scale the reference value by kScale (pick 3 gives v * 250), and picks
                // 6 and 7 draw an unrelated sample.
                const float v = (rng.next() % 5 == 0) ? 0.0f : sample(rng, fill);
                ob[k].p()[j] = v;
                static const float kScale[] = {1.0f, 0.5f, 3.0f, 250.0f, -1.0f, 0.0f};
                const unsigned pick = rng.next() % 8;
                tb[k].p()[j] = pick < 6 ? v * kScale[pick] : sample(rng, fill);
            }
        const float *o3[3] = {ob[0].p(), ob[1].p(), ob[2].p()}, *t3[3] = {tb[0].p(), tb[1].p(), tb[2].p()};
        if (checkasm::differs(r.adm_decouple, o.adm_decouple)) {
            SCOPED_TRACE(checkasm::where("vmaf/adm_decouple", size.c_str(), checkasm::fill_name(fill)));
            std::vector<Row> ra(3), aa(3), rb(3), ab(3);
            float *pra[3] = {ra[0].p(), ra[1].p(), ra[2].p()}, *paa[3] = {aa[0].p(), aa[1].p(), aa[2].p()};
            float *prb[3] = {rb[0].p(), rb[1].p(), rb[2].p()}, *pab[3] = {ab[0].p(), ab[1].p(), ab[2].p()};
            // Each call writes three restored and three impairment rows, one of each per band. All
            // are compared with their margins.
            r.adm_decouple(pra, paa, o3, t3, w);
            o.adm_decouple(prb, pab, o3, t3, w);
            for (int k = 0; k < 3; k++) {
                EXPECT_TRUE(same_floats(ra[k].v, rb[k].v, &at)) << "restored " << k << " " << at;
                EXPECT_TRUE(same_floats(aa[k].v, ab[k].v, &at)) << "impairment " << k << " " << at;
            }
        }
        // For w > 2, left is drawn from 0..w/3 and right is w minus another such draw: w = 30
        // gives left 0..10 and right 20..30. Narrower rows use the full span 0..w.
        const int left = w > 2 ? rng.range(0, w / 3) : 0, right = w - (w > 2 ? rng.range(0, w / 3) : 0);
        // Per-band factors passed unchanged to both adm kernels.
        const float rf[3] = {0.0173f, 0.0173f, 0.00589f};
        if (checkasm::differs(r.adm_cm, o.adm_cm)) {
            std::vector<Row> m(12);
            const float *pm[12];
            for (int k = 0; k < 12; k++) {
                // Rows 0..8 hold non-negative values (|sample| * 0.01) and rows 9..11 hold signed
                // values (sample * 0.3). Columns -1 through w are filled, so one neighbour on each
                // side is defined.
                for (int j = -1; j <= w; j++)
                    m[k].p()[j] = k < 9 ? std::fabs(sample(rng, fill)) * 0.01f : sample(rng, fill) * 0.3f;
                pm[k] = m[k].p();
            }
            SCOPED_TRACE(checkasm::where("vmaf/adm_cm", size.c_str(), checkasm::fill_name(fill)));
            float a[3], b[3];
            r.adm_cm(a, o3, pm, rf, left, right);
            o.adm_cm(b, o3, pm, rf, left, right);
            // All three band results are compared by bits; only the first is printed on failure.
            EXPECT_EQ(0, memcmp(a, b, sizeof a)) << a[0] << " " << b[0];
        }
        if (checkasm::differs(r.adm_den, o.adm_den)) {
            SCOPED_TRACE(checkasm::where("vmaf/adm_den", size.c_str(), checkasm::fill_name(fill)));
            float a[3], b[3];
            r.adm_den(a, o3, rf, left, right);
            o.adm_den(b, o3, rf, left, right);
            EXPECT_EQ(0, memcmp(a, b, sizeof a)) << a[0] << " " << b[0];
        }
    }
}

void check_vmaf(const lumo_dsp_t *ref, const lumo_dsp_t *opt)
{
    // One generator serves both halves. The adm inputs therefore depend on how many draws
    // check_filters consumed, and changing the filter checks shifts the adm data.
    Rng rng(checkasm::slot_seed("vmaf"));
    check_filters(ref->vmaf, opt->vmaf, rng);
    check_adm(ref->vmaf, opt->vmaf, rng);
}

// Constructed during static initialisation; it adds the "vmaf" family that the harness test runs
// at every level.
const checkasm::Register reg("vmaf", check_vmaf);

} // namespace

namespace {

// The CUVA histogram row: vector and plain count every pixel into the same bins.
void check_cuva(const lumo_dsp_t *ref, const lumo_dsp_t *opt)
{
    // Nothing to compare when the row kernel is the plain one at this level.
    if (!checkasm::differs(ref->cuva.row, opt->cuva.row))
        return;
    Rng rng(checkasm::slot_seed("cuva"));
    std::vector<uint8_t> y(256), c(256);
    for (int iter = 0; iter < 200; iter++) {
        // The first 100 iterations take widths 1..100 in order; later ones draw from 1..256.
        const int w = iter < 100 ? iter + 1 : rng.range(1, 256), fill = iter % checkasm::kFills;
        // Fills y and c as a pair with a 16-byte stride. The second chroma pointer below starts
        // 128 bytes into c.
        checkasm::fill_pair(y.data(), c.data(), y.size(), 16, fill, rng);
        SCOPED_TRACE(checkasm::where("cuva/row", std::to_string(w).c_str(), checkasm::fill_name(fill)));
        // Both histograms are zeroed whole before each call, padding included, so the memcmp over
        // the full struct sees only the counts the kernels wrote.
        static lumo_cuva_hist_t a, b;
        memset(&a, 0, sizeof a);
        memset(&b, 0, sizeof b);
        ref->cuva.row(&a, y.data(), c.data(), c.data() + 128, w);
        opt->cuva.row(&b, y.data(), c.data(), c.data() + 128, w);
        EXPECT_EQ(0, memcmp(&a, &b, sizeof a));
    }
}

const checkasm::Register reg_cuva("cuva", check_cuva);

} // namespace
