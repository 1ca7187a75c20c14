// Parameter record: defaults per preset, release of owned texts, and the by-name parser.
#include "api/param.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/cpu.h"
#include "common/log.h"
#include "common/mem.h"

const char *const lumo_preset_names[LUMO_PRESET_COUNT] = {"ultrafast", "superfast", "veryfast", "faster",
                                                          "fast",      "medium",    "slow",     "slower",
                                                          "veryslow",  "placebo"};
const char *const lumo_tune_names[LUMO_TUNE_COUNT] = {"PSNR", "subject", "SSIM", "VMAF"};
const char *const lumo_rc_mode_names[LUMO_RC_MODE_COUNT] = {"CQP",  "ABR",   "OABR",  "CABR",
                                                            "MABR", "CVMAF", "CPSNR", "CPSNR2"};
const char *const lumo_color_range_names[2] = {"tv", "full"};

namespace {

// Tools whose strength follows the preset; everything else is decided later from i_preset.
struct preset_tools_t {
    int b_ref_frame_mvs;
    int i_me_range;
    int b_rdoq;
    int i_lr;
};

constexpr preset_tools_t kPresetTools[LUMO_PRESET_COUNT] = {
    {0, 32, 0, 0},   {0, 64, 0, 0},   {0, 64, 1, -1},  {0, 64, 1, -1},  {0, 64, 1, -1},
    {0, 128, 1, -1}, {0, 128, 1, -1}, {1, 128, 1, -1}, {1, 128, 1, -1}, {1, 128, 1, -1},
};

int clamp_int(int v, int lo, int hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

// atoi semantics (leading blanks and sign, stop at the first non-digit, 0 without
// digits), but saturating instead of undefined on overflow.
int to_int(const char *s)
{
    long v = std::strtol(s, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

bool is_blank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Nothing but blanks from s on.
bool only_blanks(const char *s)
{
    while (is_blank(*s))
        s++;
    return *s == '\0';
}

// The whole text is one decimal number in int range (blanks around it allowed).
bool whole_int(const char *s)
{
    char *end;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    return end != s && errno != ERANGE && v >= INT_MIN && v <= INT_MAX && only_blanks(end);
}

// The whole text is one finite real number.
bool whole_real(const char *s)
{
    char *end;
    const double v = std::strtod(s, &end);
    return end != s && std::isfinite(v) && only_blanks(end);
}

char *copy_text(const char *s)
{
    size_t n = std::strlen(s);
    char *c = static_cast<char *>(lumo_malloc(n + 1));
    if (c)
        std::memcpy(c, s, n);
    return c;
}

// Replaces an owned text; -3 when the copy cannot be made (the field is then empty).
int set_text(char **field, const char *s)
{
    lumo_free(*field);
    *field = copy_text(s);
    if (!*field) {
        lumo_log(stderr, "Out of memory while copying parameter text\n");
        return -3;
    }
    return 0;
}

void free_stat_in(lumo_param_t *p)
{
    if (p->rc.p_stat_in) {
        for (int i = 0; i < p->rc.i_stat_in; i++)
            lumo_free(p->rc.p_stat_in[i]);
        lumo_free(p->rc.p_stat_in);
    }
    p->rc.p_stat_in = nullptr;
    p->rc.i_stat_in = 0;
}

// Every piece between commas becomes a name, empty pieces included.
int parse_stat_in(lumo_param_t *p, const char *s)
{
    free_stat_in(p);
    int count = 1;
    for (const char *c = s; *c; c++)
        count += *c == ',';
    char **names = static_cast<char **>(lumo_malloc(sizeof(char *) * count));
    if (!names) {
        lumo_log(stderr, "Out of memory while copying parameter text\n");
        return -3;
    }
    const char *start = s;
    for (int i = 0; i < count; i++) {
        const char *end = std::strchr(start, ',');
        size_t n = end ? static_cast<size_t>(end - start) : std::strlen(start);
        names[i] = static_cast<char *>(lumo_malloc(n + 1));
        if (!names[i]) {
            for (int j = 0; j < i; j++)
                lumo_free(names[j]);
            lumo_free(names);
            lumo_log(stderr, "Out of memory while copying parameter text\n");
            return -3;
        }
        std::memcpy(names[i], start, n);
        start = end ? end + 1 : start + n;
    }
    p->rc.p_stat_in = names;
    p->rc.i_stat_in = count;
    return 0;
}

// "%dx%d"-style pair scan that saturates out-of-range numbers instead of wrapping them, so a
// mistyped huge size reaches validation as huge (and is refused) rather than as a small valid
// size. Returns how many numbers were read; like sscanf, only those are stored. Text after the
// second number makes the pair incomplete (1), though both numbers are stored.
int scan_int_pair(const char *s, char sep, int *a, int *b)
{
    int *out[2] = {a, b};
    for (int i = 0; i < 2; i++) {
        if (i == 1) {
            if (*s != sep)
                return 1;
            s++;
        }
        char *end;
        errno = 0;
        long long v = std::strtoll(s, &end, 10);
        if (end == s)
            return i;
        if (errno == ERANGE || v > INT_MAX || v < INT_MIN)
            v = v < 0 ? INT_MIN : INT_MAX;
        *out[i] = (int)v;
        s = end;
    }
    return only_blanks(s) ? 2 : 1;
}

// Reads the numbers of a fixed pattern ('#' stands for one decimal number, with optional leading
// blanks and sign; every other character must match itself) the way sscanf would, but saturating
// out-of-range numbers instead of leaving them undefined, so a huge value reaches validation as
// huge. Only the numbers read before a mismatch are stored. True when the whole pattern matched
// and nothing but blanks follows.
bool scan_pattern(const char *s, const char *pattern, int *const *out, int n)
{
    int k = 0;
    for (const char *c = pattern; *c; c++) {
        if (*c != '#') {
            if (*s != *c)
                return false;
            s++;
            continue;
        }
        char *end;
        errno = 0;
        long long v = std::strtoll(s, &end, 10);
        if (end == s || k == n)
            return false;
        if (errno == ERANGE || v > INT_MAX || v < INT_MIN)
            v = v < 0 ? INT_MIN : INT_MAX;
        *out[k++] = static_cast<int>(v);
        s = end;
    }
    return k == n && only_blanks(s);
}

// One unsigned number as sscanf's %u reads it, saturating at UINT_MAX instead of being undefined
// past it; nullptr when no number starts at s.
const char *scan_unsigned(const char *s, unsigned *v)
{
    char *end;
    errno = 0;
    const unsigned long long x = std::strtoull(s, &end, 10);
    if (end == s)
        return nullptr;
    *v = errno == ERANGE || x > UINT_MAX ? UINT_MAX : static_cast<unsigned>(x);
    return end;
}

// "num/den" in unsigned numbers; *rest is the text after den.
bool scan_unsigned_ratio(const char *s, unsigned *num, unsigned *den, const char **rest)
{
    unsigned a, b;
    s = scan_unsigned(s, &a);
    if (!s || *s != '/')
        return false;
    s = scan_unsigned(s + 1, &b);
    if (!s)
        return false;
    *num = a, *den = b, *rest = s;
    return true;
}

// "num/den", or a real rate kept to a thousandth, or a plain integer rate.
// A negative rate would wrap to a huge unsigned one and slip past validation,
// so it is stored as 0, which validation refuses. -2 for text that is neither form (what it
// stores then is what the lenient reading gives).
int parse_fps(lumo_param_t *p, const char *s)
{
    const char *t = s;
    while (is_blank(*t))
        t++;
    if (*t == '-') {
        p->i_fps_num = 0;
        p->i_fps_den = 1;
        int a, b;
        int *const ab[2] = {&a, &b};
        return scan_pattern(s, "#/#", ab, 2) || whole_real(s) ? 0 : -2;
    }
    unsigned num, den;
    const char *rest;
    if (scan_unsigned_ratio(s, &num, &den, &rest)) {
        p->i_fps_num = num;
        p->i_fps_den = den;
        return only_blanks(rest) ? 0 : -2;
    }
    float x = static_cast<float>(std::strtod(s, nullptr));
    if (x > 0 && x <= 2147483) {
        float scaled = x * 1000.0f;
        p->i_fps_num = static_cast<unsigned>(scaled + 0.5);
        p->i_fps_den = 1000;
    } else {
        p->i_fps_num = static_cast<unsigned>(to_int(s));
        p->i_fps_den = 1;
    }
    return whole_real(s) ? 0 : -2;
}

enum kind_e {
    K_FRONT, // front-end option: accepted, nothing stored
    K_INT,   // decimal
    K_REAL,  // atof
    K_TEXT,  // owned copy
    K_INPUT_RES,
    K_FPS,
    K_TILE,
    K_MAX_CLL,
    K_MASTER_DISPLAY,
    K_STAT_IN,
};

struct name_entry_t {
    const char *p_name;
    kind_e kind;
    size_t offset; // of the int, double or char * field
};

#define F(field) offsetof(lumo_param_t, field)

constexpr name_entry_t kNames[] = {
    {"help", K_FRONT, 0},
    {"version", K_FRONT, 0},
    {"csv", K_FRONT, 0},
    {"output", K_FRONT, 0},
    {"recon", K_FRONT, 0},
    {"recursive", K_FRONT, 0},
    {"input", K_FRONT, 0},
    {"stream", K_INT, F(i_stream)},
    {"input-res", K_INPUT_RES, 0},
    {"fps", K_FPS, 0},
    {"input-csp", K_INT, F(i_csp)},
    {"frame-skip", K_FRONT, 0},
    {"frames", K_FRONT, 0},
    {"colorprim", K_INT, F(i_colorprim)},
    {"transfer", K_INT, F(i_transfer)},
    {"colormatrix", K_INT, F(i_colormatrix)},
    {"max-cll", K_MAX_CLL, 0},
    {"master-display", K_MASTER_DISPLAY, 0},
    {"sdr-type", K_INT, F(i_sdr_type)},
    {"hdr-type", K_INT, F(i_hdr_type)},
    {"signal", K_INT, F(i_signal)},
    {"lumocuva-file", K_TEXT, F(p_cuva_file)},
    {"preset", K_INT, F(i_preset)},
    {"tune", K_INT, F(i_tune)},
    {"keyint", K_INT, F(i_keyframe_max)},
    {"bframes", K_INT, F(i_bframes)},
    {"tile", K_TILE, 0},
    {"print-ssim", K_INT, F(b_print_ssim)},
    {"print-vmaf", K_INT, F(b_print_vmaf)},
    {"cal-vigil", K_INT, F(b_cal_vigil)},
    {"rc-mode", K_INT, F(rc.i_rc_mode)},
    {"mbtree", K_INT, F(rc.b_mbtree)},
    {"qpfile", K_TEXT, F(rc.p_qpfile)},
    {"deltaqfile", K_TEXT, F(rc.p_deltaqfile)},
    {"pass", K_INT, F(rc.i_pass)},
    {"stat-in", K_STAT_IN, 0},
    {"stat-out", K_TEXT, F(rc.p_stat_out)},
    {"qp", K_INT, F(rc.i_qp)},
    {"bitrate", K_INT, F(rc.i_bitrate)},
    {"bitrate-max", K_INT, F(rc.i_bitrate_max)},
    {"bitrate-dec", K_INT, F(rc.i_br_dec_level)},
    {"score-avg", K_REAL, F(rc.d_score_avg)},
    {"score-min", K_REAL, F(rc.d_score_min)},
    {"score-max", K_REAL, F(rc.d_score_max)},
    {"qp-min", K_INT, F(rc.i_qp_min)},
    {"qp-max", K_INT, F(rc.i_qp_max)},
    {"threads", K_INT, F(i_threads)},
    {"parallel-gop", K_INT, F(i_parallel_gop)},
    {"parallel-frames", K_INT, F(i_parallel_frames)},
    {"speed-min", K_INT, F(i_speed_min)},
    {"speed-max", K_INT, F(i_speed_max)},
    {"sb-size", K_INT, F(i_sb_size)},
    {"sb-ref", K_INT, F(i_sb_ref)},
    {"scc-tool", K_INT, F(b_scc_tool)},
    {"allintra", K_INT, F(b_allintra)},
    {"mode-in", K_TEXT, F(p_mode_in)},
    {"mode-out", K_TEXT, F(p_mode_out)},
    {"idr_movback", K_INT, F(i_idr_movback)},
    {"deblock", K_INT, F(b_deblock)},
    {"cdef", K_INT, F(b_cdef)},
    {"film-grain", K_INT, F(i_film_grain)},
    {"tf", K_INT, F(b_tf)},
    {"arf-yuv", K_TEXT, F(p_arf_yuv)},
    {"caption-improve", K_INT, F(rc.b_caption_improve)},
};

#undef F

template <typename T> T *field_at(lumo_param_t *p, size_t offset)
{
    return reinterpret_cast<T *>(reinterpret_cast<char *>(p) + offset);
}

} // namespace

void lumo_param_default(lumo_param_t *p, int i_preset, int i_tune)
{
    if (!p)
        return;
    std::memset(p, 0, sizeof(*p));
    i_preset = clamp_int(i_preset, 0, LUMO_PRESET_COUNT - 1);
    i_tune = clamp_int(i_tune, 0, LUMO_TUNE_COUNT - 1);

    p->i_cpu = lumo_cpu_detect();
    p->i_reserved0 = 1;
    p->i_parallel_gop = 1;
    p->i_parallel_frames = 0;
    p->i_threads = 1;
    p->i_preset = i_preset;
    p->i_tune = i_tune;
    p->i_stream = 1;
    p->i_fps_num = 25;
    p->i_fps_den = 1;
    p->i_width = 1920;
    p->i_height = 1080;
    p->i_bitdepth = 8;
    p->i_csp = LUMO_CSP_I420;
    p->i_colorprim = 2;
    p->i_transfer = 2;
    p->i_colormatrix = 2;
    p->i_max_cll = -1;
    p->i_max_fall = -1;
    for (int i = 0; i < 3; i++) {
        p->i_display_primaries_x[i] = -1;
        p->i_display_primaries_y[i] = -1;
    }
    p->i_white_point_x = -1;
    p->i_white_point_y = -1;
    p->i_max_luminance = -1;
    p->i_min_luminance = -1;
    p->i_keyframe_min = 1;
    p->i_keyframe_max = 128;
    p->i_bframes = 15;
    const preset_tools_t &t = kPresetTools[i_preset];
    p->b_ref_frame_mvs = t.b_ref_frame_mvs;
    p->i_me_range = t.i_me_range;
    p->b_rdoq = t.b_rdoq;
    p->i_lr = t.i_lr;
    p->b_scc_tool = 1;
    p->b_deblock = 1;
    p->b_cdef = 1;
    p->b_tf = 1;

    p->rc.i_rc_mode = LUMO_RC_ABR;
    p->rc.b_mbtree = 1;
    p->rc.i_qp_min = 5;
    p->rc.i_qp_max = 255;
    p->rc.i_br_dec_level = -1;
    p->rc.i_qp = 108;
    p->rc.d_score_avg = 40.5;
    p->rc.d_score_min = 38.5;
    p->rc.d_score_max = 58.0;
}

void lumo_param_cleanup(lumo_param_t *p)
{
    if (!p)
        return;
    char **texts[] = {&p->p_input_res,   &p->p_cuva_file, &p->rc.p_qpfile, &p->rc.p_deltaqfile,
                      &p->rc.p_stat_out, &p->p_mode_in,   &p->p_mode_out,  &p->p_arf_yuv};
    for (char **t : texts) {
        lumo_free(*t);
        *t = nullptr;
    }
    free_stat_in(p);
}

int lumo_param_parse(lumo_param_t *p, const char *name, const char *value)
{
    if (!p || !name)
        return -1;
    const name_entry_t *e = nullptr;
    for (const name_entry_t &n : kNames) {
        if (std::strcmp(n.p_name, name) == 0) {
            e = &n;
            break;
        }
    }
    if (!e)
        return -1;
    if (e->kind == K_FRONT)
        return 0;
    if (!value)
        return -2;

    switch (e->kind) {
    // Text that is not a number is still read the lenient way (callers that ignore the result
    // keep what they had), but reported.
    case K_INT:
        *field_at<int>(p, e->offset) = to_int(value);
        return whole_int(value) ? 0 : -2;
    case K_REAL:
        *field_at<double>(p, e->offset) = std::strtod(value, nullptr);
        return whole_real(value) ? 0 : -2;
    case K_TEXT:
        return set_text(field_at<char *>(p, e->offset), value);
    case K_INPUT_RES: {
        int r = set_text(&p->p_input_res, value);
        if (r < 0)
            return r;
        return scan_int_pair(value, 'x', &p->i_width, &p->i_height) == 2 ? 0 : -2;
    }
    case K_FPS:
        return parse_fps(p, value);
    case K_TILE:
        return scan_int_pair(value, 'x', &p->i_tile_columns, &p->i_tile_rows) == 2 ? 0 : -2;
    case K_MAX_CLL:
        return scan_int_pair(value, ',', &p->i_max_cll, &p->i_max_fall) == 2 ? 0 : -2;
    case K_MASTER_DISPLAY: {
        // Primaries are kept in the order G, B, R, as the option lists them.
        int *const out[10] = {&p->i_display_primaries_x[0], &p->i_display_primaries_y[0],
                              &p->i_display_primaries_x[1], &p->i_display_primaries_y[1],
                              &p->i_display_primaries_x[2], &p->i_display_primaries_y[2],
                              &p->i_white_point_x,          &p->i_white_point_y,
                              &p->i_max_luminance,          &p->i_min_luminance};
        return scan_pattern(value, "G(#,#)B(#,#)R(#,#)WP(#,#)L(#,#)", out, 10) ? 0 : -2;
    }
    case K_STAT_IN:
        return parse_stat_in(p, value);
    case K_FRONT:
        break;
    }
    return 0;
}
