// Parameter validation and completion, and the parameter print.
#include "api/validate.h"

#include <cmath>
#include <cstdint>

#include "api/convert.h"
#include "api/param.h"
#include "bitstream/level.h"
#include "common/log.h"

namespace {

// Upper bound on both tile columns and tile rows in check_tiles; with the power-of-two rule, the
// counts that pass are 1, 2, 4 and 8.
constexpr int kMaxTiles = 8;        // per direction
// Together with kTileMaxHeight this bounds the grid: the width must fit in cols * 4096 and the
// area in cols * rows * 4096 * 2304.
constexpr int kTileMaxWidth = 4096; // largest tile in luma samples
constexpr int kTileMaxHeight = 2304;

// Bounds are inclusive; for example, clamp_int(12, 0, 10) gives 10 and clamp_int(-3, 0, 10) gives
// 0.
int clamp_int(int v, int lo, int hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

// Clamps an option's value; a value that changes is reported, so that nobody codes with a
// setting other than the one they asked for without a word.
int clamp_option(const char *name, int v, int lo, int hi)
{
    const int c = clamp_int(v, lo, hi);
    // Only a value that actually moved is reported; an in-range value passes silently.
    if (c != v)
        lumo_log(stderr, "Warning: --%s %d is out of range %d..%d, %d is used\n", name, v, lo, hi, c);
    return c;
}

// The v > 0 test rules out 0 and negatives before the bit test. For example, 4 & 3 = 0 is a power
// of two, while 6 & 5 = 4 is not.
bool is_pow2(int v)
{
    return v > 0 && (v & (v - 1)) == 0;
}

// The message goes in as a %s argument, so a percent sign inside it is printed rather than read as
// a format.
void say(const char *msg)
{
    lumo_log(stderr, "%s", msg);
}

// Piecewise-linear interpolation over points sorted by x; flat outside them.
double interpolate(const double (*pts)[2], int n, double x)
{
    // Needs n >= 1. Any x at or below the first point returns the first y.
    if (x <= pts[0][0])
        return pts[0][1];
    for (int i = 1; i < n; i++) {
        if (x <= pts[i][0]) {
            // Reaching index i means x is above pts[i - 1][0], so t lies in (0, 1]. For example,
            // with kQpPoints, x = 74 gives t = 0.5 and 100 + 0.5 * 80 = 140.
            double t = (x - pts[i - 1][0]) / (pts[i][0] - pts[i - 1][0]);
            return pts[i - 1][1] + t * (pts[i][1] - pts[i - 1][1]);
        }
    }
    // Past the last point the last y is kept.
    return pts[n - 1][1];
}

// Each side is checked on its own; the total sample limit is checked in lumo_validate.
bool resolution_ok(const lumo_param_t *p)
{
    return p->i_width >= 1 && p->i_height >= 1 && p->i_width <= LUMO_MAX_PICTURE_SIDE &&
           p->i_height <= LUMO_MAX_PICTURE_SIDE;
}

// Superblock size when the caller left it automatic.
int auto_sb_size(const lumo_param_t *p)
{
    const int w = p->i_width, h = p->i_height;
    int sb;
    // Preset 0, and presets 1 and 2 with tune 1 in one pass, keep 64. Otherwise 128 is used only
    // when the shorter side exceeds 512: 1920x1080 gives 128, 854x480 gives 64.
    if (p->i_preset == 0 || ((p->i_preset == 1 || p->i_preset == 2) && p->i_tune == 1 && p->rc.i_pass == 0))
        sb = 64;
    else
        sb = (w < h ? w : h) > 512 ? 128 : 64;
    // All-intra replaces the choice above: 128 for presets above 3 or when either side is 7680 or
    // more, otherwise 64.
    if (p->b_allintra)
        sb = (p->i_preset > 3 || w >= 7680 || h >= 7680) ? 128 : 64;
    return sb;
}

void adjust_tools(lumo_param_t *p)
{
    // Reads the final superblock size, so lumo_validate calls this only after the automatic size
    // is settled.
    const int sb = p->i_sb_size;
    if (p->i_csp == LUMO_CSP_I400)
        p->i_lr = 0;
    // A picture no larger than one superblock in either direction is coded with one thread, one
    // frame in flight and no mbtree. adjust_parallelism later keeps these 1s unchanged.
    if (p->i_width <= sb || p->i_height <= sb) {
        p->i_parallel_frames = 1;
        p->i_threads = 1;
        p->rc.b_mbtree = 0;
    }
    // At 192 samples or fewer on either side, CDEF and loop restoration are both switched off.
    if (p->i_width <= 192 || p->i_height <= 192) {
        p->b_cdef = 0;
        p->i_lr = 0;
    }
    if (p->b_allintra && p->i_preset <= 4)
        p->b_cdef = 0;
}

// Automatic tile grid, then the tile checks. The last check (no empty last tile
// column or row) only runs while nothing else has failed.
bool check_tiles(lumo_param_t *p, bool failed_so_far)
{
    // Kept in 64 bits so the area and the tile-limit products below are computed without int
    // overflow.
    const int64_t w = p->i_width, h = p->i_height, area = w * h;
    // A non-positive size falls back to 64, so the divisions below never divide by zero.
    const int sb = p->i_sb_size > 0 ? p->i_sb_size : 64;
    // Superblock counts round up: with sb 128, 1920x1080 gives 15 columns and 9 rows.
    const int sb_cols = static_cast<int>((w + sb - 1) / sb), sb_rows = static_cast<int>((h + sb - 1) / sb);
    // The grid is chosen here only when both counts are 0. A partial setting such as 2 columns and
    // 0 rows is left as it is and fails the checks below.
    if (p->i_tile_columns == 0 && p->i_tile_rows == 0) {
        struct grid_t {
            int64_t i_max_width, i_max_area;
            int i_cols, i_rows;
            int64_t i_height_limit;
        };
        // Rows are tried in order and the first whose width and area bounds hold wins. The last
        // row is unbounded, so every size matches one.
        static constexpr grid_t kGrids[] = {
            {4096, 4096LL * 2304, 1, 1, 4096},   {4096, 4096LL * 4608, 1, 2, 8192},
            {8192, 8192LL * 9216, 2, 4, 16384},  {16384, 16384LL * 18432, 4, 8, 32768},
            {INT64_MAX, INT64_MAX, 8, 8, 32768},
        };
        for (const grid_t &g : kGrids) {
            // For example, 3840x2160 (area 8294400) fits the first row, giving 1x1. 7680x4320 is
            // too wide for the first two rows and lands in the third, giving 2x4.
            if (w <= g.i_max_width && area <= g.i_max_area) {
                p->i_tile_columns = g.i_cols;
                p->i_tile_rows = g.i_rows;
                // Pictures taller than the row's limit get an even row count. For example,
                // 1000x20000 lands in the third row (limit 16384), and 20000 / 4096 + 1 = 5 rounds
                // down to 4.
                if (h > g.i_height_limit)
                    p->i_tile_rows = static_cast<int>((h / 4096 + 1) & ~1LL);
                break;
            }
        }
    }
    const int cols = p->i_tile_columns, rows = p->i_tile_rows;
    bool ok = true;
    // For example, 7680x4320 passes with 2x4 tiles (7680 <= 8192, and the area is within 8 tiles'
    // worth) but fails with 1x1.
    if (w > static_cast<int64_t>(cols) * kTileMaxWidth ||
        area > static_cast<int64_t>(cols) * rows * kTileMaxWidth * kTileMaxHeight) {
        say("The resolution of each tile is constrained to 4096x2304\n");
        ok = false;
    }
    // Each check sets ok and carries on, so every problem in the grid is printed in one run.
    if (cols < 1 || rows < 1) {
        say("Tile columns and rows must be positive!\n");
        ok = false;
    }
    if (!is_pow2(cols)) {
        say("Tile columns must be power of 2\n");
        ok = false;
    }
    // There can be no more tile columns than superblock columns: a 200-wide picture with sb 64 has
    // 4 superblock columns, so 8 tile columns fail.
    if (cols > sb_cols) {
        say("Tile columns must larger than sb columns\n");
        ok = false;
    }
    if (!is_pow2(rows)) {
        say("Tile rows must be power of 2\n");
        ok = false;
    }
    if (rows > sb_rows) {
        say("Tile rows must larger than sb rows\n");
        ok = false;
    }
    if (cols > kMaxTiles || rows > kMaxTiles) {
        say("Maximum 8x8 tiles are supported!\n");
        ok = false;
    }
    // Runs only when every check above passed and nothing earlier failed; the divisions here need
    // cols and rows of at least 1.
    if (ok && !failed_so_far) {
        // Uniform tile size in superblocks; the last tile must not come out empty.
        const int tw = (sb_cols + cols - 1) / cols, th = (sb_rows + rows - 1) / rows;
        if (tw * (cols - 1) >= sb_cols) {
            say("Too large tile cols\n");
            ok = false;
        }
        if (th * (rows - 1) >= sb_rows) {
            say("Too large tile rows\n");
            ok = false;
        }
    }
    return ok;
}

void adjust_film_grain(lumo_param_t *p)
{
    // A value of -1 stays as the automatic setting; it is resolved last, after the format and size
    // rules.
    p->i_film_grain = clamp_option("film-grain", p->i_film_grain, -1, 3);
    // Only 4:2:0 input from 1280x720 to 2048x1120 keeps film grain. Everywhere else it becomes 0,
    // including an automatic -1.
    if (p->i_csp != LUMO_CSP_I420)
        p->i_film_grain = 0;
    if (p->i_width < 1280 || p->i_width > 2048 || p->i_height < 720 || p->i_height > 1120)
        p->i_film_grain = 0;
    // Automatic becomes 1 for the subject tune, else 0.
    if (p->i_film_grain == -1)
        p->i_film_grain = p->i_tune == LUMO_TUNE_SUBJECT ? 1 : 0;
}

bool check_speed(lumo_param_t *p)
{
    bool ok = true;
    // A value of -1 asks for the automatic speed; any other value below it, or above 1000
    // (minimum) or 10000 (maximum), fails.
    if (p->i_speed_min < -1 || p->i_speed_min > 1000) {
        say("Wrong minimum encoding fps!\n");
        ok = false;
    }
    if (p->i_speed_max < -1 || p->i_speed_max > 10000) {
        say("Wrong maximum encoding fps!\n");
        ok = false;
    }
    // Computed even when both bounds are given. It reads i_sb_size, which lumo_validate settles
    // before calling this.
    const int auto_min = lumo_speed_auto_min(p);
    if (p->i_speed_min == -1)
        p->i_speed_min = auto_min;
    // The automatic maximum is four times the automatic minimum, capped at 10000: an auto_min of
    // 250 gives 1000, and an auto_min of 0 gives 0.
    if (p->i_speed_max == -1)
        p->i_speed_max = auto_min * 4 < 10000 ? auto_min * 4 : 10000;
    // A maximum of 0 means no upper limit, which never conflicts with a minimum.
    if (p->i_speed_min > 0 && p->i_speed_max != 0 && p->i_speed_max < 2 * p->i_speed_min) {
        // Reached, for example, with a minimum of 300 and a maximum of 500, since 500 < 600.
        say("Maximum encoding speed should be at least 2 times of minimum speed!\n");
        ok = false;
    }
    return ok;
}

void adjust_sb_ref(lumo_param_t *p, bool *ok)
{
    // A value of 0 means automatic: 64 superblocks get twice the count of 128 ones, doubled again
    // above 720 lines from preset 3 up. For example, 1080 lines at preset 4 with sb 128 gives 2.
    if (p->i_sb_ref == 0) {
        const bool big = p->i_sb_size == 128;
        if (p->i_height > 720 && p->i_preset >= 3)
            p->i_sb_ref = big ? 2 : 4;
        else
            p->i_sb_ref = big ? 1 : 2;
    }
    // Only values of 8 or more go through clamp_option, so anything above 8 becomes 8 with a
    // warning.
    if (p->i_sb_ref >= 8)
        p->i_sb_ref = clamp_option("sb-ref", p->i_sb_ref, 1, 8);
    // Values below 1 are not clamped and fail here; the result goes back through *ok.
    if (p->i_sb_ref < 1) {
        say("Maximum referenced sb must be positive\n");
        *ok = false;
    }
}

void adjust_parallelism(lumo_param_t *p)
{
    // Runs after adjust_tools, so its forced 1s for tiny pictures pass through these clamps
    // unchanged.
    p->i_parallel_gop = clamp_option("parallel-gop", p->i_parallel_gop, 1, 8);
    // 0 or less asks for the automatic count. It does not follow the thread count: frames in
    // flight change what each frame may read of its references and when rate control learns of
    // them, so a count derived from the threads would give other bytes for other thread counts.
    p->i_parallel_frames = p->i_parallel_frames < 1
                               ? LUMO_DEFAULT_PARALLEL_FRAMES
                               : clamp_option("parallel-frames", p->i_parallel_frames, 1, 40);
    p->i_threads = clamp_option("threads", p->i_threads, 1, 32);
}

bool check_keyframes(lumo_param_t *p)
{
    bool ok = true;
    // Validation continues after this failure, so the margin and minimum below are still adjusted
    // against the non-positive maximum.
    if (p->i_keyframe_max < 1) {
        say("Intra period must be positive!");
        ok = false;
    }
    // The margin is clamped silently to 0..10, then to at most i_keyframe_max - 1: a maximum of 5
    // with a margin of 8 gives 4.
    p->i_keyframe_margin = clamp_int(p->i_keyframe_margin, 0, 10);
    if (p->i_keyframe_margin > p->i_keyframe_max - 1)
        p->i_keyframe_margin = p->i_keyframe_max - 1;
    // The minimum is forced into 1..i_keyframe_max, each side silently.
    if (p->i_keyframe_min < 1)
        p->i_keyframe_min = 1;
    if (p->i_keyframe_min > p->i_keyframe_max)
        p->i_keyframe_min = p->i_keyframe_max;
    // Fails when the minimum exceeds the margin by more than one, for example a minimum of 4 with
    // a margin of 2.
    if (p->i_keyframe_margin < p->i_keyframe_min - 1) {
        say("i_keyframe_margin should be greater or equal to i_keyframe_min!\n");
        ok = false;
    }
    if (p->b_allintra && p->i_keyframe_max != 1) {
        say("i_keyframe_max should be 1, when allintra is on!\n");
        ok = false;
    }
    return ok;
}

bool check_parallel_gop(const lumo_param_t *p)
{
    // These limits apply only when more than one GOP is coded in parallel.
    if (p->i_parallel_gop <= 1)
        return true;
    bool ok = true;
    if (p->i_keyframe_max > 150) {
        say("Too large keyint when GOP coder is enabled!\n");
        ok = false;
    }
    if (p->i_keyframe_margin != 0) {
        say("Key frame margin is not supported when GOP coder is enabled!\n");
        ok = false;
    }
    // Runs after film grain is resolved and after b_print_vmaf may have been set by the CVMAF mode
    // or the tunes, so those derived settings count here too.
    if (p->p_mode_in || p->p_mode_out || p->b_print_vmaf || p->i_film_grain) {
        say("Enable not currently supported function!\n");
        ok = false;
    }
    if (p->rc.i_stat_in > 0 || p->rc.p_stat_out || p->rc.p_qpfile || p->rc.p_deltaqfile) {
        say("Enable not currently supported RC function!\n");
        ok = false;
    }
    return ok;
}

const char *name_of(const char *const *names, int count, int code)
{
    // Out-of-range codes, negatives included, print as Unknown instead of indexing past the table.
    return code >= 0 && code < count ? names[code] : "Unknown";
}

// Each table is indexed by the code itself, so entry k names code k; name_of turns any code past
// the end into Unknown.
const char *const kPrimariesNames[] = {
    "Reserved_0", "BT.709",       "Unspecified", "Reserved_3", "BT.470 M",       "BT.470 BG",     "BT.601",
    "SMPTE 240",  "Generic film", "BT.2020",     "CIE XYZ",    "SMPTE RP 431-2", "SMPTE EG 432-1"};
const char *const kTransferNames[] = {
    "Reserved_0", "BT.709",     "Unspecified", "Reserved_3",   "BT.470 M",    "BT.470 BG",  "BT.601",
    "SMPTE 240",  "Linear",     "Log100",      "Log100sqrt10", "IEC 61996",   "BT.1361",    "SRGB",
    "BT.2020_10", "BT.2020_12", "SMPTE 2084",  "SMPTE 428",    "BT.2100 HLG", "Reserved_19"};
const char *const kMatrixNames[] = {
    "Identity",         "BT.709",       "Unspecified", "Reserved_3",    "FCC",           "BT.470 BG",
    "BT.601",           "SMPTE 240",    "YCgCo",       "BT.2020 YCbCr", "BT.2020 Const", "SMPTE 2085",
    "Chroma Non-const", "Chroma Const", "ICtCp",       "Reserved_15"};
const char *const kChromaPosNames[] = {"Unknown", "Vertical", "Colocated", "Reserved_0"};

// The element count comes from the array type, so the bound given to name_of always matches its
// table.
template <int N> constexpr int count_of(const char *const (&)[N])
{
    return N;
}

} // namespace

int lumo_speed_auto_min(const lumo_param_t *p)
{
    // Only preset 2 has an automatic minimum; every other preset gives 0, which means off.
    if (p->i_preset != 2)
        return 0;
    double speed;
    // Constant QP interpolates over the QP value: QP 144 lies halfway between 124 and 164, giving
    // 250 + 35 = 285.
    if (p->rc.i_rc_mode == LUMO_RC_CQP) {
        static const double kQpPoints[][2] = {{64, 100},  {84, 180},  {124, 250},
                                              {164, 320}, {204, 380}, {244, 450}};
        speed = interpolate(kQpPoints, 6, p->rc.i_qp);
    } else {
        // Bits per superblock per frame at the target rate.
        const double sb = p->i_sb_size > 0 ? p->i_sb_size : 64;
        const double area = static_cast<double>(p->i_width) * p->i_height;
        // A zero frame rate or no area gives 0 (off) instead of dividing by zero.
        if (p->i_fps_num == 0 || p->i_fps_den == 0 || area <= 0)
            return 0;
        // Converts kbps to bits per frame, then scales to one superblock's area. For example, 2000
        // kbps at 30/1 fps with sb 64 on 1920x1080 gives 2000000 / 30 * 4096 / 2073600, about
        // 131.7.
        const double b = p->rc.i_bitrate * 1000.0 * p->i_fps_den / p->i_fps_num * sb * sb / area;
        static const double kRatePoints[][2] = {{-1, 450},  {150, 400}, {200, 360},  {250, 300},
                                                {300, 200}, {600, 100}, {1200, 100}, {2400, -1}};
        // For example, 131.7 lies between the points at -1 and 150: t = 132.7 / 151, about 0.88,
        // so the speed is 450 - 0.88 * 50, about 406.
        speed = interpolate(kRatePoints, 8, b);
    }
    // Rounded to the nearest integer, then held to 0..1000.
    long s = std::lround(speed);
    // Above the last point the line drops below zero; a negative speed would read as
    // "automatic" again, so the control is off there instead.
    return static_cast<int>(s < 0 ? 0 : s > 1000 ? 1000 : s);
}

int lumo_validate_color(lumo_param_t *p)
{
    // Every check runs and prints its own message; failed only records that at least one failed.
    int failed = 0;
    auto fail = [&](const char *msg) {
        say(msg);
        failed = 1;
    };
    // Only 8-bit input with no HDR signalling and chroma position 0 passes these three checks.
    if (p->i_signal != 0 || p->i_hdr_type != 0)
        fail("HDR parameters are not available for 8bit encoder!\n");
    if (p->i_bitdepth != 8)
        fail("Bit depth is not set correctly!\n");
    if (p->i_chroma_sample_pos != 0)
        fail("Chroma sample position is not supported!\n");
    // The codes are 8-bit fields of the sequence header.
    if (p->i_colorprim < 0 || p->i_colorprim > 255 || p->i_transfer < 0 || p->i_transfer > 255 ||
        p->i_colormatrix < 0 || p->i_colormatrix > 255)
        fail("Color primaries, transfer and matrix codes must be 0 to 255!\n");
    if (p->i_color_range != 0 && p->i_color_range != 1)
        fail("Color range must be 0 or 1!\n");
    // sRGB signalling implies 4:4:4 full range; an identity matrix cannot code subsampled chroma.
    const bool srgb = p->i_colorprim == 1 && p->i_transfer == 13 && p->i_colormatrix == 0;
    const bool full444 = p->i_csp == LUMO_CSP_I444 && p->i_color_range == 1;
    // The second clause fails on its own: matrix 0 with anything but 4:4:4 fails whatever the
    // other codes are.
    if ((srgb && !full444) || (p->i_colormatrix == 0 && p->i_csp != LUMO_CSP_I444))
        fail("Color configuration is not valid!\n");
    // Checked, like the print, only when both values are non-negative.
    if (p->i_max_cll >= 0 && p->i_max_fall >= 0) {
        if (p->i_max_cll > 65535)
            fail("Content light level out of range!\n");
        if (p->i_max_fall > 65535)
            fail("Frame average light level out of range!\n");
        if (p->i_max_fall > p->i_max_cll)
            fail("Max frame average light level should not be greater than max light level!\n");
    }
    // The primaries, white point and luminance are checked only when both luminance values are
    // non-negative, the same rule the print uses.
    if (p->i_max_luminance >= 0 && p->i_min_luminance >= 0) {
        static const char *const kMsgs[8] = {
            "Primary x[0] out of range!\n",  "Primary y[0] out of range!\n", "Primary x[1] out of range!\n",
            "Primary y[1] out of range!\n",  "Primary x[2] out of range!\n", "Primary y[2] out of range!\n",
            "White point x out of range!\n", "White point y out of range!\n"};
        const int v[8] = {p->i_display_primaries_x[0], p->i_display_primaries_y[0],
                          p->i_display_primaries_x[1], p->i_display_primaries_y[1],
                          p->i_display_primaries_x[2], p->i_display_primaries_y[2],
                          p->i_white_point_x,          p->i_white_point_y};
        // The metadata carries each as an unsigned 16-bit number: a negative one would be written
        // as some other colour.
        for (int i = 0; i < 8; i++)
            if (v[i] < 0 || v[i] > 65535)
                fail(kMsgs[i]);
        // 18.14 against 24.8 fixed point: scale the maximum by 64.
        if (static_cast<int64_t>(p->i_min_luminance) > static_cast<int64_t>(p->i_max_luminance) * 64)
            fail("Min luminance should not be less than max luminance!\n");
    }
    // Returns 1 when any check failed, else 0, as lumo_validate expects.
    return failed;
}

int lumo_validate_rc(lumo_param_t *p)
{
    const int pass = p->rc.i_pass;
    const char *msg = nullptr;
    // met says the pass count fits the mode, range says the mode also has bitrate and score
    // bounds, and hard says a pass mismatch fails validation.
    bool met = true, range = false, hard = true;
    // Modes not listed here, CQP among them, have no rule and return 0.
    switch (p->rc.i_rc_mode) {
    case LUMO_RC_ABR:
        met = pass >= 1, range = true, msg = "Adaptive BitRate mode only support multi-pass!\n";
        break;
    case LUMO_RC_OABR:
        met = pass == 0, range = true, msg = "Online Adaptive BitRate mode only support 1pass!\n";
        break;
    case LUMO_RC_CABR:
        met = pass >= 1, range = true, msg = "Constrained Adaptive BitRate mode only support multi-pass!\n";
        break;
    case LUMO_RC_MABR:
        met = pass == 0, msg = "MSU Average BitRate mode only support 1pass!\n";
        break;
    case LUMO_RC_CVMAF:
        // For constrained VMAF, a wrong pass count is only printed and does not fail.
        met = pass >= 1, hard = false, msg = "Constrained Vmaf mode only support multi-pass!\n";
        break;
    case LUMO_RC_CPSNR:
        met = pass == 0, msg = "Constrained PSNR mode only support 1pass!\n";
        break;
    case LUMO_RC_CPSNR2:
        met = pass >= 1, msg = "Constrained PSNR mode needs multi-pass!\n";
        break;
    default:
        return 0;
    }
    if (!met) {
        say(msg);
        return hard ? 1 : 0;
    }
    // Modes without bounds stop after the pass rule.
    if (!range)
        return 0;
    const lumo_rc_param_t &rc = p->rc;
    // For example, 5000 kbps allows a maximum up to 50000. The average and minimum scores must be
    // 30..50 and the maximum score 30..60.
    const bool in_range = rc.i_bitrate >= 10 && rc.i_bitrate <= 40000 &&
                          static_cast<int64_t>(rc.i_bitrate_max) <= 10LL * rc.i_bitrate &&
                          rc.d_score_avg >= 30 && rc.d_score_avg <= 50 && rc.d_score_max >= 30 &&
                          rc.d_score_max <= 60 && rc.d_score_min >= 30 && rc.d_score_min <= 50;
    // A range failure prints nothing here; lumo_validate prints its own line for it.
    return in_range ? 0 : 1;
}

int lumo_validate(lumo_param_t *p)
{
    // A null record returns -1 without printing anything.
    if (!p)
        return -1;
    // ok collects every failure so that all problems print in one run; res_ok separately guards
    // the steps that compute with the picture size.
    bool ok = true;

    // Sizes and formats every later step computes with: refused before anything uses them.
    bool res_ok = resolution_ok(p);
    if (!res_ok) {
        lumo_log(stderr, "Picture size %dx%d is out of range: width and height must be 1 to %d!\n",
                 p->i_width, p->i_height, LUMO_MAX_PICTURE_SIDE);
        ok = false;
    } else if (static_cast<int64_t>(p->i_width) * p->i_height > LUMO_MAX_PICTURE_PIXELS) {
        lumo_log(stderr, "Picture size %dx%d is out of range: at most %d luma samples!\n", p->i_width,
                 p->i_height, LUMO_MAX_PICTURE_PIXELS);
        ok = res_ok = false;
    }
    if (p->i_csp < LUMO_CSP_I400 || p->i_csp > LUMO_CSP_I444) {
        lumo_log(stderr, "Color space %d is not supported (0: i400, 1: i420, 2: i422, 3: i444)!\n", p->i_csp);
        ok = false;
    }
    // Set by name, the preset and tune are stored unchecked; default them as param_default would.
    p->i_preset = clamp_option("preset", p->i_preset, 0, LUMO_PRESET_COUNT - 1);
    p->i_tune = clamp_option("tune", p->i_tune, 0, LUMO_TUNE_COUNT - 1);

    // The stream count must be 1 to 4.
    if (p->i_stream < 1 || p->i_stream > 4) {
        say("Input stream count error!\n");
        ok = false;
    }
    // A zero denominator would divide by zero wherever the rate is used.
    if (p->i_fps_den == 0 || static_cast<double>(p->i_fps_num) / p->i_fps_den <= 1.0) {
        // A rate of exactly 1 also fails: 30000/1001 passes, 1/1 does not.
        say("Frame rate shall be more than 1\n");
        ok = false;
    }

    // A value of 0 picks the size automatically. auto_sb_size reads the preset and tune, which are
    // clamped just above.
    if (p->i_sb_size == 0)
        p->i_sb_size = auto_sb_size(p);
    else if (p->i_sb_size != 64 && p->i_sb_size != 128) {
        say("Only 128/64 SB size is supported\n");
        ok = false;
    }

    if (lumo_validate_color(p))
        ok = false;

    // Needs the final superblock size and runs before the tile check, which reads that size too.
    adjust_tools(p);

    // Tiles are checked only with a usable picture size; !ok tells check_tiles to skip its last
    // test when something has already failed.
    if (res_ok && !check_tiles(p, !ok))
        ok = false;

    // Modes other than CQP and the two PSNR modes need a bitrate. A nonzero maximum must be at
    // least 1.5 times it: 4000 needs 6000 or more.
    const int mode = p->rc.i_rc_mode;
    if (mode != LUMO_RC_CQP && mode != LUMO_RC_CPSNR && mode != LUMO_RC_CPSNR2) {
        if (p->rc.i_bitrate < 1) {
            say("Bitrate must be set!\n");
            ok = false;
        }
        if (p->rc.i_bitrate_max != 0 && p->rc.i_bitrate_max < static_cast<int>(1.5f * p->rc.i_bitrate)) {
            say("IDR max bitrate must >= 1.5x sequence max bitrate!\n");
            ok = false;
        }
    }

    // Film grain is settled here, before check_parallel_gop reads it.
    adjust_film_grain(p);

    if (!check_speed(p))
        ok = false;

    // Reads the settled superblock size.
    adjust_sb_ref(p, &ok);
    adjust_parallelism(p);

    if (mode == LUMO_RC_CVMAF)
        p->b_print_vmaf = 1;
    if (mode < 0 || mode >= LUMO_RC_MODE_COUNT) {
        say("Invalid me method!\n");
        ok = false;
    }
    if ((p->i_tune == LUMO_TUNE_SUBJECT || p->i_tune == LUMO_TUNE_VMAF) && p->rc.p_stat_out)
        p->b_print_vmaf = 1;
    if (p->i_tune == LUMO_TUNE_SSIM && p->i_preset >= 2)
        p->b_print_ssim = 1;

    // Order matters: qp-max is clamped against the already clamped qp-min, and qp against both.
    // For example, a minimum of 0, a maximum of 300 and qp 10 give 1, 255 and 10.
    p->rc.i_qp_min = clamp_option("qp-min", p->rc.i_qp_min, 1, 255);
    p->rc.i_qp_max = clamp_option("qp-max", p->rc.i_qp_max, p->rc.i_qp_min, 255);
    p->rc.i_qp = clamp_option("qp", p->rc.i_qp, p->rc.i_qp_min, p->rc.i_qp_max);
    // Any level outside 0..2 becomes 3, without a warning.
    if (p->rc.i_br_dec_level < 0 || p->rc.i_br_dec_level > 2)
        p->rc.i_br_dec_level = 3;

    // CQP skips the mode rules entirely.
    if (mode != LUMO_RC_CQP && lumo_validate_rc(p)) {
        lumo_log(stderr, "Bitrate range check fail!\n");
        ok = false;
    }

    if (!check_keyframes(p))
        ok = false;
    p->i_bframes = clamp_option("bframes", p->i_bframes, 0, 31);
    // With an intra period of 1, mbtree is switched off.
    if (p->i_keyframe_max == 1)
        p->rc.b_mbtree = 0;

    // Runs after every setting it reads (keyframes, film grain, VMAF print) is final.
    if (!check_parallel_gop(p))
        ok = false;

    if (p->i_preset == 0 && p->rc.i_pass == 0 && p->i_lr != 0) {
        say("For ultrafast 1pass, lr should be disabled!\n");
        ok = false;
    }

    // SDR type 2 sets matrix, primaries and transfer to 1, limited range and no HDR. This happens
    // after lumo_validate_color has run on the caller's values.
    if (p->i_sdr_type == 2) {
        p->i_colormatrix = 1;
        p->i_color_range = 0;
        p->i_hdr_type = 0;
        p->i_signal = 0;
        p->i_colorprim = 1;
        p->i_transfer = 1;
    }

    // For example, 640x360 (230400 samples) qualifies in two-pass ABR, while 640x368 does not.
    p->rc.b_caption_improve =
        mode == LUMO_RC_ABR && p->rc.i_pass == 2 && static_cast<int64_t>(p->i_width) * p->i_height <= 230400;
    // Returns 0 only when no check failed; the record has been adjusted in place either way.
    return ok ? 0 : -1;
}

void lumo_param_print(const lumo_param_t *p)
{
    lumo_param_fprint(stderr, p);
}

void lumo_param_fprint(FILE *f, const lumo_param_t *p)
{
    // A null stream or record prints nothing.
    if (!f || !p)
        return;
    lumo_log(f, "-------------------------- LUMO Encoding Parameters --------------------------\n");

    if (p->i_parallel_gop > 1)
        lumo_log(f, "Parallel GOP %d, ", p->i_parallel_gop);
    lumo_log(f, "Threads %d, Parallel frames %d, ", p->i_threads, p->i_parallel_frames);
    // The speed bounds are shown only while a minimum is in force.
    if (p->i_speed_min > 0)
        lumo_log(f, "Min/Max speed %d/%d, ", p->i_speed_min, p->i_speed_max);
    // Each flag prints with a trailing comma, and no flags leaves the field empty.
    lumo_log(f, "CPU flag: %s%s%s%s\n", p->i_cpu & LUMO_CPU_SSSE3 ? "SSSE3," : "",
             p->i_cpu & LUMO_CPU_SSE42 ? "SSE42," : "", p->i_cpu & LUMO_CPU_AVX ? "AVX," : "",
             p->i_cpu & LUMO_CPU_AVX2 ? "AVX2," : "");

    // 12-bit or 4:2:2 input is Professional, otherwise 4:4:4 is High, and everything else is Main.
    const char *profile = (p->i_bitdepth == 12 || p->i_csp == LUMO_CSP_I422) ? "Professional"
                          : p->i_csp == LUMO_CSP_I444                        ? "High"
                                                                             : "Main";
    int level = LUMO_LEVEL_MAX_PARAMETERS, tier = 0;
    // Level and tier come from lumo_level_choose_param on settings built from the record, starting
    // from LUMO_LEVEL_MAX_PARAMETERS and tier 0.
    const lumo_settings_t settings = lumo_settings_of(*p);
    lumo_level_choose_param(&settings, &level, &tier);
    // A tier is printed only for levels above 7.
    const char *tier_text = level > 7 ? (tier ? " Tier High," : " Tier Main,") : "";
    lumo_log(f, "Profile %s, Level %s,%s Resolution %dx%d, fps %u/%u, allintra %d\n", profile,
             lumo_level_name(level), tier_text, p->i_width, p->i_height, p->i_fps_num, p->i_fps_den,
             p->b_allintra);

    lumo_log(f, "CP %d, ", p->i_csp);
    lumo_log(f, "CP %s, TC %s, MC %s, UV_pos %s, Range %s,",
             name_of(kPrimariesNames, count_of(kPrimariesNames), p->i_colorprim),
             name_of(kTransferNames, count_of(kTransferNames), p->i_transfer),
             name_of(kMatrixNames, count_of(kMatrixNames), p->i_colormatrix),
             name_of(kChromaPosNames, count_of(kChromaPosNames), p->i_chroma_sample_pos),
             name_of(lumo_color_range_names, 2, p->i_color_range));
    if (p->i_max_cll >= 0 && p->i_max_fall >= 0)
        lumo_log(f, " cll/fall %d/%d,", p->i_max_cll, p->i_max_fall);
    lumo_log(f, "\n");

    if (p->i_max_luminance >= 0 && p->i_min_luminance >= 0)
        lumo_log(f, "master-display G(%d,%d)B(%d,%d)R(%d,%d)WP(%d,%d)L(%d,%d),\n",
                 p->i_display_primaries_x[0], p->i_display_primaries_y[0], p->i_display_primaries_x[1],
                 p->i_display_primaries_y[1], p->i_display_primaries_x[2], p->i_display_primaries_y[2],
                 p->i_white_point_x, p->i_white_point_y, p->i_max_luminance, p->i_min_luminance);

    const int mode = p->rc.i_rc_mode;
    // Unknown mode numbers print as Unknown rather than indexing past the names.
    lumo_log(f, "rc-mode %s, mbtree %d, pass %d, ", name_of(lumo_rc_mode_names, LUMO_RC_MODE_COUNT, mode),
             p->rc.b_mbtree, p->rc.i_pass);
    if (mode == LUMO_RC_CQP)
        lumo_log(f, "QP %d, ", p->rc.i_qp);
    if (mode == LUMO_RC_CPSNR || mode == LUMO_RC_CPSNR2)
        lumo_log(f, "score-avg %.2lf, ", p->rc.d_score_avg);
    if (mode == LUMO_RC_ABR || mode == LUMO_RC_CVMAF) {
        lumo_log(f, "rate-max %d(kbps), score-avg/min %.2lf/%.2lf, ", p->rc.i_bitrate, p->rc.d_score_avg,
                 p->rc.d_score_min);
        // br-dec is shown only beyond one pass.
        if (p->rc.i_pass > 1)
            lumo_log(f, "br-dec %d, ", p->rc.i_br_dec_level);
    }
    // GOP is printed as bframes + 1.
    lumo_log(f, "Intra-period %d, GOP %d, tile %dx%d,\n", p->i_keyframe_max, p->i_bframes + 1,
             p->i_tile_columns, p->i_tile_rows);

    lumo_log(f, "preset %s, tune %s, enabled quality metric : PSNR,%s%s\n",
             name_of(lumo_preset_names, LUMO_PRESET_COUNT, p->i_preset),
             name_of(lumo_tune_names, LUMO_TUNE_COUNT, p->i_tune), p->b_print_ssim ? "SSIM," : "",
             p->b_print_vmaf ? "VMAF," : "");

    // LR prints as 0 or 1 whatever mode is stored.
    lumo_log(f, "Deblock %d, EDO %d, CDEF %d, LR %d, FG %d, sb_size %d, sb_ref_max %d, RDOQ %d, range %d,\n",
             p->b_deblock, p->b_edo, p->b_cdef, p->i_lr != 0, p->i_film_grain, p->i_sb_size, p->i_sb_ref,
             p->b_rdoq, p->i_me_range);
    lumo_log(f, "------------------------------------------------------------------------------\n");
}
