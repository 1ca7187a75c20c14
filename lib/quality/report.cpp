// Run statistics by frame class, the per-frame quality log line and the end-of-run report.
#include "quality/report.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/log.h"

namespace {

// Adds a shown frame's PSNR and VMAF to a class total and counts the frame in that class, so the
// report can divide by the class count.
void count_into(lumo_run_stats_t *s, int cls, const lumo_frame_account_t *f)
{
    for (int i = 0; i < 3; i++)
        s->d_psnr_class[cls][i] += f->p_quality->d_psnr[i];
    s->d_vmaf_class[cls] += f->p_quality->d_vmaf;
    s->i_count_class[cls]++;
}

void add_part(lumo_run_stats_t *s, int cls, const double part[5])
{
    for (int i = 0; i < 5; i++)
        s->d_part_class[cls][i] += part[i];
}

// Keeps sums and the sum of squares so the report can compute mean and variance without storing
// every QP.
void record_qp(lumo_run_stats_t *s, int qp)
{
    s->i_qp_sum += qp;
    s->i_qp_sq_sum += (int64_t)qp * qp;
    s->i_qp_min = std::min(s->i_qp_min, qp);
    s->i_qp_max = std::max(s->i_qp_max, qp);
    s->i_qp_count++;
}

// Bits over the duration of count frames at fps. For example, 100000 bytes over 30 frames at 30
// fps is one second, which gives 800 kbps.
double rate_kbps(int64_t bytes, int count, double fps)
{
    return count > 0 ? (double)bytes * 8.0 / ((double)count / fps) / 1000.0 : 0.0;
}

double psnr_avg(const double psnr[3], int b_chroma)
{
    // Luma counts six times as much as each chroma plane; without chroma, only luma is used.
    return b_chroma ? (6.0 * psnr[0] + psnr[1] + psnr[2]) / 8.0 : psnr[0];
}

// PSNR of a mean MSE over n samples, with the error brought back to a whole number first.
double psnr_of_mean_mse(double mse, int64_t n)
{
    // The product is truncated, so a tiny total error becomes 0 and maps to LUMO_PSNR_MAX. For
    // example, MSE 0.0004 over 1000 samples gives 0.4, which truncates to 0.
    const int64_t e = (int64_t)(mse * (double)n);
    return e == 0 ? LUMO_PSNR_MAX : 10.0 * std::log10(65025.0 * (double)n / (double)e);
}

} // namespace

void lumo_run_stats_clear(lumo_run_stats_t *s)
{
    std::memset(s, 0, sizeof(*s));
    // Starting min at 255 and max at 1 lets the first recorded QP in 1..255 replace both. These
    // starting values also leave a target unchanged when an empty set is merged into it.
    s->i_qp_min = 255;
    s->i_qp_max = 1;
}

void lumo_run_stats_accumulate(lumo_run_stats_t *s, const lumo_frame_account_t *f, int64_t bytes)
{
    static const double kNoPart[5] = {0, 0, 0, 0, 0};
    // Frames flagged b_same_context contribute zero partition figures to every partition total.
    const double *part = f->b_same_context ? kNoPart : f->d_part;
    const lumo_pic_quality_t *q = f->p_quality;

    s->i_bytes_all += bytes;
    // Type 4 frames are left out of the level totals and the all-frame partition totals. The level
    // index is clamped so an out-of-range level is counted in the first or last bucket.
    if (f->i_type != 4) {
        if (!f->b_same_context) {
            const int lv = std::clamp(f->i_level, 0, LUMO_LEVELS - 1);
            s->i_level_blocks[lv] += f->i_weighted_blocks;
            s->d_level_qindex[lv] += f->d_avg_sb_qindex;
            s->i_level_frames[lv]++;
        }
        for (int i = 0; i < 5; i++)
            s->d_part_all[i] += part[i];
    }
    // Only shown frames feed the quality sums and the frame count. The report divides these sums
    // by that count.
    if (f->b_shown) {
        for (int i = 0; i < 3; i++) {
            s->d_psnr_all[i] += q->d_psnr[i];
            s->d_mse[i] += q->d_mse[i];
            s->d_mse2[i] += q->d_mse[i];
            s->d_ssim[i] += q->d_ssim[i];
            s->d_psnr_cap[i] += q->d_psnr_cap[i];
        }
        s->d_vmaf_all += q->d_vmaf;
        s->i_count_all++;
    }

    int type = f->i_type;
    switch (type) {
    case 0:
        s->i_bytes_class[LUMO_CLASS_I] += bytes;
        add_part(s, LUMO_CLASS_I, part);
        if (f->b_shown)
            count_into(s, LUMO_CLASS_I, f);
        break;
    // Types 2 and 3 also record their base QP; case 3 then falls through into case 4's class
    // choice.
    case 2:
        record_qp(s, f->i_qp_base);
        [[fallthrough]];
    case 1:
        s->i_bytes_class[LUMO_CLASS_B] += bytes;
        add_part(s, LUMO_CLASS_B, part);
        if (f->b_shown)
            count_into(s, LUMO_CLASS_B, f);
        break;
    case 3:
        add_part(s, LUMO_CLASS_P, part);
        record_qp(s, f->i_qp_base);
        [[fallthrough]];
    case 4: {
        // A frame with key distance 0 is counted as I. Otherwise it is P when it or the frame it
        // overlays has type 3, and Bref in every other case. On this path only type 3 frames add
        // partition figures, and only to the P class.
        int cls = LUMO_CLASS_BREF;
        if (f->i_key_dist == 0)
            cls = LUMO_CLASS_I;
        else if (type == 3 || f->i_overlaid_type == 3)
            cls = LUMO_CLASS_P;
        s->i_bytes_class[cls] += bytes;
        if (f->b_shown)
            count_into(s, cls, f);
        break;
    }
    case 8:
    case 9:
        s->i_bytes_class[LUMO_CLASS_BREF] += bytes;
        add_part(s, LUMO_CLASS_BREF, part);
        if (f->b_shown)
            count_into(s, LUMO_CLASS_BREF, f);
        break;
    // Other types reach only the all-frame totals above.
    default:
        break;
    }
}

void lumo_run_stats_merge(lumo_run_stats_t *d, const lumo_run_stats_t *s)
{
    for (int i = 0; i < 3; i++) {
        d->d_psnr_all[i] += s->d_psnr_all[i];
        d->d_psnr_cap[i] += s->d_psnr_cap[i];
        d->d_mse[i] += s->d_mse[i];
        d->d_mse2[i] += s->d_mse2[i];
        d->d_ssim[i] += s->d_ssim[i];
        for (int c = 0; c < LUMO_CLASSES; c++)
            d->d_psnr_class[c][i] += s->d_psnr_class[c][i];
    }
    d->d_vmaf_all += s->d_vmaf_all;
    d->i_bytes_all += s->i_bytes_all;
    d->i_count_all += s->i_count_all;
    for (int c = 0; c < LUMO_CLASSES; c++) {
        d->d_vmaf_class[c] += s->d_vmaf_class[c];
        d->i_bytes_class[c] += s->i_bytes_class[c];
        d->i_count_class[c] += s->i_count_class[c];
        for (int i = 0; i < 5; i++)
            d->d_part_class[c][i] += s->d_part_class[c][i];
    }
    for (int i = 0; i < 5; i++)
        d->d_part_all[i] += s->d_part_all[i];
    for (int l = 0; l < LUMO_LEVELS; l++) {
        d->i_level_blocks[l] += s->i_level_blocks[l];
        d->d_level_qindex[l] += s->d_level_qindex[l];
        d->i_level_frames[l] += s->i_level_frames[l];
    }
    // Peaks and extremes merge by max/min; every other field merges by summing.
    d->d_max_buf_ratio = std::max(d->d_max_buf_ratio, s->d_max_buf_ratio);
    d->i_qp_count += s->i_qp_count;
    d->i_qp_sum += s->i_qp_sum;
    d->i_qp_sq_sum += s->i_qp_sq_sum;
    d->i_qp_min = std::min(d->i_qp_min, s->i_qp_min);
    d->i_qp_max = std::max(d->i_qp_max, s->i_qp_max);
}

double lumo_run_stats_report(FILE *out, const lumo_run_stats_t *s, const lumo_report_cfg_t *cfg,
                             int64_t *complexity)
{
    static const char *kLayer[5] = {"I Frame layer   ", "P Frame layer   ", "Bref Frame layer",
                                    "B Frame layer   ", "Summary layer   "};
    static const char *kRow[LUMO_CLASSES] = {"I Frame   ", "P Frame   ", "Bref Frame", "B Frame   "};
    const int n = s->i_count_all;
    // The frame-rate denominator is held to at least 1 so that a zero value cannot divide by zero.
    const double fps = (double)cfg->i_fps_num / (double)std::max(cfg->i_fps_den, 1);

    lumo_log(out, "\n");
    lumo_log(out, "Layers          :  all  full    hv  hvab   hv4\n");
    for (int r = 0; r < 5; r++) {
        // Rows 0..3 are averaged over their class's shown frames. The summary row uses the
        // all-frame partition sums over the count of shown frames.
        const int cnt = r < 4 ? s->i_count_class[r] : n;
        const double *part = r < 4 ? s->d_part_class[r] : s->d_part_all;
        if (cnt > 0)
            lumo_log(out, "%s: %.2lf, %.2lf, %.2lf, %.2lf, %.2lf\n", kLayer[r], part[0] / cnt, part[1] / cnt,
                     part[2] / cnt, part[3] / cnt, part[4] / cnt);
    }
    if (cfg->i_rc_mode == 4) {
        if (s->i_qp_count) {
            const double mean = (double)s->i_qp_sum / s->i_qp_count;
            lumo_log(out, "qpbase_min: %d qpbase_max: %d qpbase_avg %.4lf qpbase_var: %.4lf\n", s->i_qp_min,
                     s->i_qp_max, mean, (double)s->i_qp_sq_sum / s->i_qp_count - mean * mean);
        }
        lumo_log(out, "\n");
    }

    lumo_log(out, "\n");
    lumo_log(out, "            Frames   PSNR_Y   PSNR_U   PSNR_V  PSNR_AVG");
    // The VMAF column header appears only when the summed VMAF is positive, which matches the
    // per-row test.
    if (s->d_vmaf_all > 0)
        lumo_log(out, "    VMAF_Y");
    lumo_log(out, "  rate(kbps)\n");
    const bool measured = cfg->b_psnr_measured;
    auto row = [&](const char *label, int cnt, const double psnr[3], double vmaf, int64_t bytes, bool cap) {
        // Rows with no frames are skipped, and the caption row is dropped completely when PSNR was
        // not measured.
        if (cnt <= 0 || (cap && !measured))
            return;
        if (!measured) {
            lumo_log(out, "%s: %6d  PSNR not measured", label, cnt);
            if (vmaf > 0)
                lumo_log(out, "   %.4lf", vmaf / cnt);
            lumo_log(out, "     %.2lf\n", rate_kbps(bytes, cnt, fps));
            return;
        }
        const double m[3] = {psnr[0] / cnt, psnr[1] / cnt, psnr[2] / cnt};
        lumo_log(out, "%s: %6d  %.4lf  %.4lf  %.4lf   %.4lf", label, cnt, m[0], m[1], m[2],
                 psnr_avg(m, cfg->b_chroma));
        if (!cap && vmaf > 0)
            lumo_log(out, "   %.4lf", vmaf / cnt);
        // The caption row carries no bytes, so it prints a rate of 0.0 and no VMAF.
        lumo_log(out, "     %.2lf\n", cap ? 0.0 : rate_kbps(bytes, cnt, fps));
    };
    for (int c = 0; c < LUMO_CLASSES; c++)
        row(kRow[c], s->i_count_class[c], s->d_psnr_class[c], s->d_vmaf_class[c], s->i_bytes_class[c], false);
    row("Cap    rec", n, s->d_psnr_cap, 0.0, 0, true);
    row("Summary   ", n, s->d_psnr_all, s->d_vmaf_all, s->i_bytes_all, false);
    lumo_log(out, "\n");

    if (n > 0 && !measured)
        lumo_log(out, "%s: %6d  not measured\n", "PSNR avg MSE ", n);
    if (n > 0 && measured) {
        // Mean MSEs are turned back into PSNR using each plane's sample count; chroma dimensions
        // round up as they do in the measurement.
        const int64_t luma = (int64_t)cfg->i_width * cfg->i_height;
        double mse[3] = {s->d_mse[0] / n, s->d_mse[1] / n, s->d_mse[2] / n};
        const int64_t nc = cfg->b_chroma ? (int64_t)((cfg->i_width + cfg->i_shift_x) >> cfg->i_shift_x) *
                                               ((cfg->i_height + cfg->i_shift_y) >> cfg->i_shift_y)
                                         : 0;
        const double pu = cfg->b_chroma ? psnr_of_mean_mse(mse[1], nc) : LUMO_PSNR_MAX;
        const double pv = cfg->b_chroma ? psnr_of_mean_mse(mse[2], nc) : LUMO_PSNR_MAX;
        // The global MSE uses the same 6:1:1 weighting as the PSNR average and is converted with
        // the luma sample count.
        const double gm = cfg->b_chroma ? (6.0 * mse[0] + mse[1] + mse[2]) / 8.0 : mse[0];
        lumo_log(out, "%s: %6d  %.4lf   %.4lf   %.4lf    Global %.4lf\n", "PSNR avg MSE ", n,
                 psnr_of_mean_mse(mse[0], luma), pu, pv, psnr_of_mean_mse(gm, luma));
        if (cfg->b_print_ssim) {
            const double y = s->d_ssim[0] / n, u = s->d_ssim[1] / n, v = s->d_ssim[2] / n;
            // SSIM weights luma 4:1:1 against chroma and is shown on a 0..1 scale by dividing the
            // 0..100 values by 100.
            const double g = cfg->b_chroma ? (4.0 * y + u + v) / 6.0 : y;
            lumo_log(out, "%s: %6d  %.6lf  %.6lf  %.6lf   Global %.6lf\n", "SSIM         ", n, y / 100.0,
                     u / 100.0, v / 100.0, g / 100.0);
        }
    }
    // -1 marks an average with no VMAF samples behind it.
    const double vmaf_avg = cfg->i_vmaf_count > 0 ? cfg->d_vmaf_sum / cfg->i_vmaf_count : -1.0;
    if (cfg->b_vmaf)
        lumo_log(out, "min VMAF Y:%.2f max VMAF Y:%.2f AVG_VMAF:%.2f\n", cfg->d_vmaf_min, cfg->d_vmaf_max,
                 vmaf_avg);
    lumo_log(out, "\n");
    // All bytes, including those of frames that are not shown, are spread over the count of shown
    // frames only.
    const double rate = rate_kbps(s->i_bytes_all, n, fps);
    if (n > 0)
        lumo_log(out, "%s Frame total %6d    Average bitrate: %.2lf kbps\n", "razav1", n, rate);
    if (cfg->i_pass == 2 || cfg->i_rc_mode == 2)
        lumo_log(out, "max buf ratio: %.2f\n", s->d_max_buf_ratio);
    lumo_log(out, "\n");
    if (cfg->i_sdr_type != 0)
        lumo_log(out, "cuva version: %d flag: %d \n", cfg->i_cuva_version, cfg->i_cuva_flag);
    char rule[105];
    memset(rule, '-', 104);
    rule[104] = 0;
    lumo_log(out, "%s\n", rule);
    double mean_psnr[3] = {0, 0, 0};
    if (n > 0)
        for (int i = 0; i < 3; i++)
            mean_psnr[i] = s->d_psnr_all[i] / n;
    // Figures that were never computed are not shown as numbers.
    lumo_log(out, "final Encode feature:");
    if (measured)
        lumo_log(out, "PSNR(db)=%.2f,", n ? psnr_avg(mean_psnr, cfg->b_chroma) : 0.0);
    else
        lumo_log(out, "PSNR(db)=not measured,");
    if (cfg->b_print_ssim)
        lumo_log(out, "SSIM=%.2f,", n ? s->d_ssim[0] / n : 0.0);
    else
        lumo_log(out, "SSIM=not measured,");
    if (cfg->b_vmaf)
        lumo_log(out, "VMAF=%.2f,", vmaf_avg);
    else
        lumo_log(out, "VMAF=not measured,");

    // Complexity is the sum of the weighted block counts of the first six levels. It stays 0 when
    // no frame was shown and is stored only when a destination is given.
    int64_t cx = 0;
    if (n > 0)
        for (int l = 0; l < 6; l++)
            cx += s->i_level_blocks[l];
    if (complexity)
        *complexity = cx;
    return rate;
}

char lumo_frame_type_letter(int type)
{
    static const char kLetters[] = "IbGPO???oB";
    // Types outside 0..9 map to '?'.
    return type >= 0 && type < 10 ? kLetters[type] : '?';
}

void lumo_frame_log_print(FILE *out, const lumo_frame_log_t *l)
{
    const lumo_pic_quality_t *q = l->p_quality;
    // Per-frame figures use the same weightings as the run report: PSNR and MSE 6:1:1, SSIM 4:1:1.
    const double psnr = l->b_chroma ? (6.0 * q->d_psnr[0] + q->d_psnr[1] + q->d_psnr[2]) / 8.0 : q->d_psnr[0];
    lumo_log(out, "RC %2d%c %s qp %d qpa %.1lf level %d enh %d fg %d bits %6d", l->i_poc,
             lumo_frame_type_letter(l->i_type), l->b_static ? "(static scene)" : "", l->i_qp, l->d_qpa,
             l->i_level, l->b_enh, l->b_fg, l->i_bits);
    if (l->b_psnr_measured)
        lumo_log(out, " psnr %.4lf mse %.4lf", psnr, (6.0 * q->d_mse[0] + q->d_mse[1] + q->d_mse[2]) / 8.0);
    else
        lumo_log(out, " psnr not measured");
    if (l->b_print_ssim)
        lumo_log(out, " ssim %.3lf", (4.0 * q->d_ssim[0] + q->d_ssim[1] + q->d_ssim[2]) / 6.0);
    if (l->b_print_vmaf)
        lumo_log(out, " vmaf %.3lf", q->d_vmaf);
    lumo_log(out, "\n");
}
