// CUVA picture statistics: histograms through the kernel table, then the picture values.
#include "hdr/cuva.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Turns a picture's lightness, luma and colour histograms into four 12-bit values.
// lumo_cuva_analyse feeds the top three quarters of the rows through the row kernel into one
// lumo_cuva_hist_t, and lumo_cuva_values works from it. Lightness and luma percentiles seed a
// pivot, and ten rounds settle a low mean a, a high value c and the pivot. The mean linear light m
// follows. tone_value then builds a gain table from these and measures how much remapping the
// coarse colour histograms by it changes their entropy.
constexpr int kFine = LUMO_CUVA_FINE_BINS;
constexpr double kStep = 0.00024660912; // step of the tone-curve walk

// The transfer pair: f from signal to linear light, F back.
double to_linear(double x)
{
    return x > 0.081 ? std::pow((x + 0.099) / 1.099, 1 / 0.45) : x / 4.5;
}
double to_signal(double y)
{
    return y > 0.018 ? 1.099 * std::pow(y, 0.45) - 0.099 : 4.5 * y;
}

// Entropy in bits over bins 1 upward, with probabilities taken against counted; bin 0 never
// contributes.
double entropy(const uint32_t *hist, uint64_t counted)
{
    double e = 0;
    for (int i = 1; i < LUMO_CUVA_BINS; i++)
        if (hist[i]) {
            const double p = (double)hist[i] / (double)counted;
            e -= p * std::log2(p);
        }
    return e;
}

// First bin from below and from above at which the running count reaches b.
void percentiles(const uint32_t *hist, uint64_t b, int *lo, int *hi)
{
    // If the running count never reaches b, lo stays 0 and hi stays kFine - 1.
    uint64_t run = 0;
    *lo = 0;
    for (int i = 0; i < kFine; i++)
        if ((run += hist[i]) >= b) {
            *lo = i;
            break;
        }
    run = 0;
    *hi = kFine - 1;
    for (int i = kFine - 1; i >= 0; i--)
        if ((run += hist[i]) >= b) {
            *hi = i;
            break;
        }
}

// The tone curve's gain at y (0 < y <= 1) for exponent k.
double curve(double y, double k)
{
    return std::pow(y * k / (y * (k - 1) + 1), 2.4) / y;
}

// q3: how much the tone curve that the other values imply changes the colour entropies, bounded by
// the gain it leaves.
uint16_t tone_value(const lumo_cuva_hist_t *h, int a, int n, double c, double m)
{
    // The exponent falls as c rises and is continuous: c = 0.5 gives 2.4 + 3 * 0.4 = 3.6, equal to
    // the constant used below it. m under 0.13 adds up to 0.75, continuous at m = 0.03.
    double k = c > 0.9 ? 2.4 : (c > 0.5 ? 2.4 + 3 * (0.9 - c) : 4.2 - 1.2 * std::sqrt(500.0 / 2000.0));
    if (m < 0.03)
        k += 0.75;
    else if (m < 0.13)
        k += 7.5 * (0.13 - m);
    const int mid_int = (a + n) / 2;
    const double mid = mid_int / 1024.0;
    double t;
    // t is the target gain, set from the midpoint of a and n; mid_int = 0 leaves every table entry
    // at 1 and gain at 0.
    if (mid > 0.99)
        t = mid;
    else if (m < 0.005)
        t = 1;
    else if (m >= 0.05)
        t = mid;
    else
        t = 1 - std::pow(std::log10(m / 0.005), 1.15) * std::max(1 - mid, 0.0);
    double gain = 0, x = 0;
    double table[1024];
    for (double &g : table)
        g = 1;
    if (mid_int) {
        // g(1) = 1 >= t, so the walk ends by x = 1; the bound guards against rounding.
        for (int i = 1; i <= 2 * 4056; i++) {
            x = i * kStep;
            gain = curve(x, k);
            if (gain >= t - 1e-6)
                break;
        }
        // Below o the table holds the flat gain found by the walk, from o upward the curve itself;
        // entry 0 stays 1.
        const int o = (int)(1024 * (x + kStep));
        for (int j = 1; j < 1024; j++)
            table[j] = j < o ? gain : curve(j / 1024.0, k);
    }
    double before = 0, after = 0;
    for (int ch = 0; ch < 4; ch++) {
        uint32_t moved[LUMO_CUVA_BINS] = {};
        uint64_t counted = 0;
        for (int i = 1; i < LUMO_CUVA_BINS; i++) {
            // Coarse bin i is looked up at table index 4 * i, moved to round(i * gain) and clipped
            // to the top bin; counts mapped to 0 are dropped.
            int to = (int)(i * table[4 * i] + 0.5);
            to = to > LUMO_CUVA_BINS - 1 ? LUMO_CUVA_BINS - 1 : to;
            if (to > 0 && h->coarse[ch][i]) {
                moved[to] += h->coarse[ch][i];
                counted += h->coarse[ch][i];
            }
        }
        before += h->i_counted[ch] ? entropy(h->coarse[ch], h->i_counted[ch]) : 0;
        after += counted ? entropy(moved, counted) : 0;
    }
    // The entropy change over 10, capped by 1 - gain, is quantised like the other values.
    const double d = std::fabs(before - after) / 10;
    const double v = std::min(d, 1 - gain);
    return (uint16_t)std::clamp((int)(v * 4095), 0, 4095);
}

uint16_t to_q(double v)
{
    // Maps [0, 1] to 0..4095 by truncation (0.5 gives 2047); values outside clamp.
    return (uint16_t)std::clamp((int)(v * 4095), 0, 4095);
}

} // namespace

void lumo_cuva_values(const lumo_cuva_hist_t *h, uint64_t n, uint16_t q[4])
{
    memset(q, 0, 4 * sizeof q[0]);
    uint64_t inner = 0;
    for (int i = 1; i < kFine - 1; i++)
        inner += h->light[i];
    // All four values stay 0 when the inner bins are empty, which also keeps the mean m below from
    // dividing by zero.
    if (!inner)
        return;
    // Percentiles from copies with a little weight added at bin 1000.
    uint32_t light[kFine], luma[kFine];
    memcpy(light, h->light, sizeof light);
    memcpy(luma, h->luma, sizeof luma);
    // For n = 2000000 pixels, 1000 counts are added at bin 1000 and the threshold is 2000, i.e.
    // 0.1% tails.
    light[1000] += (uint32_t)(n / 2000);
    luma[1000] += (uint32_t)(n / 2000);
    int llo, lhi, ylo, yhi;
    percentiles(light, n / 1000, &llo, &lhi);
    percentiles(luma, n / 1000, &ylo, &yhi);
    const double geo = std::pow(to_linear(lhi / 1024.0) * to_linear(llo / 1024.0) * to_linear(yhi / 1024.0) *
                                    to_linear(ylo / 1024.0),
                                0.25);
    // The pivot starts at the signal value, in fine bins, of the geometric mean of the four
    // percentiles in linear light.
    int pivot = (int)(1024 * to_signal(geo) + 0.5);
    int a = 0;
    double c = 0;
    // Each round, a is the rounded mean bin below the pivot and c the signal of the mean linear
    // light above it plus any excess of lhi + yhi over 1900, capped at 1000 bins; the pivot bin is
    // in neither. The pivot then moves halfway toward the signal of the linear geometric mean of a
    // and c.
    for (int it = 0; it < 10; it++) {
        uint64_t cnt = 0, sum = 0;
        for (int i = 1; i < pivot && i < kFine; i++) {
            cnt += h->light[i];
            sum += (uint64_t)i * h->light[i];
        }
        a = cnt ? (int)((double)sum / (double)cnt + 0.5) : 0;
        double lin = 0;
        uint64_t hc = 0;
        for (int i = pivot + 1; i < kFine; i++) {
            lin += h->light[i] * to_linear(i / 1024.0);
            hc += h->light[i];
        }
        double high = 0;
        if (hc) {
            high = 1024 * to_signal(lin / (double)hc) + std::max(0, lhi + yhi - 1900);
            high = std::min(high, 1000.0);
        }
        c = high / 1024;
        pivot = ((int)(1024 * to_signal(std::sqrt(to_linear(a / 1024.0) * to_linear(c))) + 0.5) + pivot) / 2;
    }
    double lin = 0;
    uint64_t all = 0;
    for (int i = 0; i < kFine; i++) {
        lin += h->light[i] * to_linear(i / 1024.0);
        all += h->light[i];
    }
    const double m = lin / (double)all;
    // q[0] is the midpoint of a and the pivot on a 0..1 scale.
    q[0] = to_q((a + pivot) / 2048.0);
    q[1] = to_q(c);
    q[2] = to_q(m);
    q[3] = tone_value(h, a, pivot, c, m);
}

void lumo_cuva_analyse(const lumo_cuva_fns_t *f, const uint8_t *const plane[3], const ptrdiff_t stride[3],
                       int w, int h, lumo_cuva_meta_t *out)
{
    lumo_cuva_hist_t hist;
    memset(&hist, 0, sizeof hist);
    // Only the top three quarters of the rows are measured and n counts just those pixels; chroma
    // rows are read at y >> 1.
    const int rows = (int)(h * 0.75);
    for (int y = 0; y < rows; y++)
        f->row(&hist, plane[0] + y * stride[0], plane[1] + (y >> 1) * stride[1],
               plane[2] + (y >> 1) * stride[2], w);
    lumo_cuva_values(&hist, (uint64_t)w * rows, out->i_q);
    out->i_flag = LUMO_CUVA_FLAG;
    out->i_version = LUMO_CUVA_VERSION;
}
