// Writing and checked reading of the multi-pass statistics log.
#include "ratecontrol/rc_log.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "common/log.h"
#include "common/mem.h"
#include "ratecontrol/rc_text.h"

namespace {

// Header fields as read from one file.
struct stat_hdr_t {
    // The fields are 64-bit because lumo_rc_take_int writes an int64_t; the ranges passed when
    // reading keep every field within int32, and preset within 0..9.
    int64_t w, h, fps_num, fps_den, keyint, bframes, preset;
};

// Reads the five header lines in the writer's fixed order. Each line must hold exactly its words
// and numbers. The message names the line by its position in the file and shows the text that was
// expected.
bool read_header(FILE *f, const char *name, stat_hdr_t *hd)
{
    char line[LUMO_RC_LINE_MAX + 1];
    static const char *const kWhat[5] = {"Resolution WxH", "Fps NUM/DEN", "keyint N", "Bframes N",
                                         "rdo_level N"};
    // Line i is matched against case i. A failed read still enters the switch, but ok is already
    // false, so the parsing short-circuits and the error message is printed.
    for (int i = 0; i < 5; i++) {
        const int r = lumo_rc_read_line(f, line);
        bool ok = r == LUMO_RC_LINE_OK;
        lumo_rc_scan_t s{line};
        // Dimensions and frame rates must be non-negative, while keyint and bframes accept any
        // int32 value, including negative ones.
        constexpr int64_t kMax = INT32_MAX;
        switch (i) {
        case 0:
            ok = ok && lumo_rc_take_word(&s, "Resolution") && lumo_rc_take_int(&s, 0, kMax, &hd->w) &&
                 lumo_rc_take_word(&s, "x") && lumo_rc_take_int(&s, 0, kMax, &hd->h);
            break;
        case 1:
            ok = ok && lumo_rc_take_word(&s, "Fps") && lumo_rc_take_int(&s, 0, kMax, &hd->fps_num) &&
                 lumo_rc_take_word(&s, "/") && lumo_rc_take_int(&s, 0, kMax, &hd->fps_den);
            break;
        case 2:
            ok = ok && lumo_rc_take_word(&s, "keyint") && lumo_rc_take_int(&s, INT32_MIN, kMax, &hd->keyint);
            break;
        case 3:
            ok =
                ok && lumo_rc_take_word(&s, "Bframes") && lumo_rc_take_int(&s, INT32_MIN, kMax, &hd->bframes);
            break;
        default:
            ok = ok && lumo_rc_take_word(&s, "rdo_level") && lumo_rc_take_int(&s, 0, 9, &hd->preset);
            break;
        }
        // Trailing text after the expected fields rejects the line, just as a missing field does.
        if (!ok || !lumo_rc_at_end(&s)) {
            lumo_log(stderr, "stat-in %s, line %d: expected \"%s\"\n", name, i + 1, kWhat[i]);
            return false;
        }
    }
    return true;
}

bool header_matches(const stat_hdr_t &hd, const lumo_rc_stat_cfg_t *c, const char *name)
{
    // Frame rates are compared as cross products, so equal fractions match: 30/1 against 60/2
    // gives 30*2 == 1*60. Each operand is at most INT32_MAX, so the unsigned 64-bit product cannot
    // overflow. The preset is not compared here; it only feeds lumo_rc_log_adjust_entry.
    const bool fps_ok = (uint64_t)hd.fps_num * c->i_fps_den == (uint64_t)hd.fps_den * c->i_fps_num;
    if (hd.w == c->i_width && hd.h == c->i_height && fps_ok && hd.keyint == c->i_keyint &&
        hd.bframes == c->i_bframes)
        return true;
    lumo_log(stderr,
             "stat-in %s was written for %" PRId64 "x%" PRId64 " at %" PRId64 "/%" PRId64
             " fps, keyint %" PRId64 ", bframes %" PRId64
             "; this stream is %dx%d at %u/%u fps, keyint %d, bframes %d\n",
             name, hd.w, hd.h, hd.fps_num, hd.fps_den, hd.keyint, hd.bframes, c->i_width, c->i_height,
             c->i_fps_num, c->i_fps_den, c->i_keyint, c->i_bframes);
    return false;
}

// Parses one frame line; on failure *why names the first field that did not read.
bool parse_entry(const char *line, lumo_rce_t *e, const char **why)
{
    // Fields are read in the order lumo_rc_stat_write_entry prints them. num with an empty word
    // reads a bare number, which is how the display number and coded order are read. *why is set
    // before each field, so a failure names the field that stopped the parse.
    lumo_rc_scan_t s{line};
    int64_t v;
    double d;
    char c;
    auto num = [&](const char *word, int64_t lo, int64_t hi) {
        *why = word;
        return (!*word || lumo_rc_take_word(&s, word)) && lumo_rc_take_int(&s, lo, hi, &v);
    };
    auto real = [&](const char *word) {
        *why = word;
        return lumo_rc_take_word(&s, word) && lumo_rc_take_real(&s, &d);
    };
    *e = {};
    // The comma expression replaces the empty word in *why with a readable field name before
    // returning false.
    if (!num("", 0, INT32_MAX))
        return *why = "display number", false;
    e->i_poc = (int32_t)v;
    if (!num("", 0, INT32_MAX))
        return *why = "coded order", false;
    e->i_coded_order = (int32_t)v;
    if (!lumo_rc_take_char(&s, &c))
        return *why = "type letter", false;
    // An unknown letter is not an error; it becomes LUMO_RC_TYPE_UNKNOWN.
    e->i_type = (uint8_t)lumo_rc_type_code(c);
    if (!num("level", 0, 6))
        return false;
    e->i_level = (int8_t)v;
    if (!num("qp", 0, 255))
        return false;
    e->i_qp = (int32_t)v;
    // The step must be positive, and !(d > 0) also rejects NaN. The value goes to d_qval_pass1,
    // leaving d_qval at zero for the current pass to fill in.
    if (!real("q_val") || !(d > 0))
        return false;
    e->d_qval_pass1 = d;
    if (!real("poise"))
        return false;
    e->d_poise = d;
    if (!num("boost", INT32_MIN, INT32_MAX))
        return false;
    e->i_boost = (int32_t)v;
    if (!num("last_gop", 0, 1))
        return false;
    e->b_last_gop = (int8_t)v;
    // Complexity takes the full non-negative int64 range, since the entry keeps it as int64_t.
    if (!num("comp", 0, INT64_MAX))
        return false;
    e->i_comp = v;
    if (!num("fg", 0, 1))
        return false;
    e->b_fg = (int8_t)v;
    static const char *const kModel[6] = {"a", "b", "c", "d", "e", "f"};
    for (int i = 0; i < 6; i++) {
        if (!real(kModel[i]))
            return false;
        e->d_model[i] = d;
    }
    if (!real("score"))
        return false;
    e->d_score = d;
    if (!real("vmaf"))
        return false;
    e->d_vmaf = d;
    if (!num("bits", 0, INT32_MAX))
        return false;
    e->i_bits = (int32_t)v;
    if (!num("qp_base", 0, 255))
        return false;
    e->i_qp_base = (int32_t)v;
    if (!num("pre-difficult", 0, 1))
        return false;
    e->b_pre_difficult = (int8_t)v;
    if (!real("vigil_delta"))
        return false;
    e->d_vigil_delta = d;
    // Bounding the count by LUMO_RC_GMV_MAX keeps the loop below inside i_gmv_ref and i_gmv_xy.
    if (!num("gmv", 0, LUMO_RC_GMV_MAX) || !lumo_rc_take_word(&s, ":"))
        return *why = "gmv", false;
    e->i_gmv_count = (int32_t)v;
    // Each entry has the form "ref(x,y)," including a comma after the last entry, matching the ",
    // " the writer prints after every entry. Coordinates must fit int16.
    for (int i = 0; i < e->i_gmv_count; i++) {
        *why = "gmv entry";
        int64_t ref, x, y;
        if (!lumo_rc_take_int(&s, 0, INT32_MAX, &ref) || !lumo_rc_take_word(&s, "(") ||
            !lumo_rc_take_int(&s, INT16_MIN, INT16_MAX, &x) || !lumo_rc_take_word(&s, ",") ||
            !lumo_rc_take_int(&s, INT16_MIN, INT16_MAX, &y) || !lumo_rc_take_word(&s, ")") ||
            !lumo_rc_take_word(&s, ","))
            return false;
        e->i_gmv_ref[i] = (int32_t)ref;
        e->i_gmv_xy[i][0] = (int16_t)x;
        e->i_gmv_xy[i][1] = (int16_t)y;
    }
    *why = "end of line";
    // Anything left after the last motion entry rejects the line.
    return lumo_rc_at_end(&s);
}

// Any code other than a long line or a zero byte is reported as a read error.
const char *line_problem(int r)
{
    switch (r) {
    case LUMO_RC_LINE_LONG:
        return "line too long";
    case LUMO_RC_LINE_NUL:
        return "zero byte in line";
    default:
        return "read error";
    }
}

// Reads the frame lines that follow the header (blank lines are skipped).
bool read_entries(lumo_rc_log_t *log, FILE *f, const char *name)
{
    // Numbering starts at 6 because five header lines come first. Blank lines are still counted,
    // so the numbers match the file.
    char line[LUMO_RC_LINE_MAX + 1];
    int cap = 0;
    for (int ln = 6;; ln++) {
        const int r = lumo_rc_read_line(f, line);
        if (r == LUMO_RC_LINE_EOF)
            return true;
        if (r != LUMO_RC_LINE_OK) {
            lumo_log(stderr, "stat-in %s, line %d: %s\n", name, ln, line_problem(r));
            return false;
        }
        if (lumo_rc_line_blank(line))
            continue;
        // The limit is checked before growing. With entries of at most 256 bytes, the largest
        // buffer stays below 2^31 bytes.
        if (log->i_count == LUMO_RC_LOG_MAX_ENTRIES) {
            lumo_log(stderr, "stat-in %s, line %d: more than %d frames\n", name, ln, LUMO_RC_LOG_MAX_ENTRIES);
            return false;
        }
        // Capacity doubles from 256 (256, 512, 1024, ...) and lives only in this function. On
        // allocation failure the old buffer stays in the log, and the caller frees it.
        if (log->i_count == cap) {
            const int grown = cap ? 2 * cap : 256;
            lumo_rce_t *p = static_cast<lumo_rce_t *>(lumo_malloc(sizeof(lumo_rce_t) * (size_t)grown));
            if (!p) {
                lumo_log(stderr, "stat-in %s: out of memory at line %d\n", name, ln);
                return false;
            }
            if (log->i_count)
                std::memcpy(p, log->p_rce, sizeof(lumo_rce_t) * (size_t)log->i_count);
            lumo_free(log->p_rce);
            log->p_rce = p;
            cap = grown;
        }
        const char *why = "";
        // The line is parsed straight into the next slot. i_count advances only on success, so a
        // failed entry is never counted.
        if (!parse_entry(line, &log->p_rce[log->i_count], &why)) {
            lumo_log(stderr, "stat-in %s, line %d: cannot read \"%s\"\n", name, ln, why);
            return false;
        }
        log->i_count++;
    }
}

} // namespace

// A zero character is excluded because strchr would match the string's terminator. For example,
// 'o' gives 8, 'B' gives 9, and '?' gives 5, its first position.
int lumo_rc_type_code(char c)
{
    const char *p = c ? std::strchr(LUMO_RC_TYPE_LETTERS, c) : nullptr;
    return p ? (int)(p - LUMO_RC_TYPE_LETTERS) : LUMO_RC_TYPE_UNKNOWN;
}

// Codes outside 0..9, including LUMO_RC_TYPE_UNKNOWN, print as '?', which reads back as code 5.
char lumo_rc_type_letter(int code)
{
    return code >= 0 && code < 10 ? LUMO_RC_TYPE_LETTERS[code] : '?';
}

int lumo_rc_stat_write_header(FILE *f, const lumo_rc_stat_cfg_t *c)
{
    const int r = std::fprintf(f, "Resolution %dx%d\nFps %d/%d\nkeyint %d\nBframes %d\nrdo_level %d\n",
                               c->i_width, c->i_height, (int)c->i_fps_num, (int)c->i_fps_den, c->i_keyint,
                               c->i_bframes, c->i_preset);
    // ferror also catches a stream error that fprintf's return value did not report.
    return r < 0 || std::ferror(f) ? -1 : 0;
}

int lumo_rc_stat_write_entry(FILE *f, const lumo_rce_t *e)
{
    // The q_val column is written from d_qval (this pass), but parse_entry reads it into
    // d_qval_pass1, so the next pass keeps both values apart.
    int r = std::fprintf(
        f,
        "%d %d %c level %hhd qp %d q_val %lf poise %lf boost %d last_gop %hhd comp %lld fg %hhd a %lf "
        "b %lf c %lf d %lf e %lf f %lf score %lf vmaf %lf bits %d qp_base %d pre-difficult %hhd "
        "vigil_delta %lf ",
        e->i_poc, e->i_coded_order, lumo_rc_type_letter(e->i_type), e->i_level, e->i_qp, e->d_qval,
        e->d_poise, e->i_boost, e->b_last_gop, (long long)e->i_comp, e->b_fg, e->d_model[0], e->d_model[1],
        e->d_model[2], e->d_model[3], e->d_model[4], e->d_model[5], e->d_score, e->d_vmaf, e->i_bits,
        e->i_qp_base, e->b_pre_difficult, e->d_vigil_delta);
    // Once a write fails, r stays negative and every later fprintf is skipped.
    r = r < 0 ? r : std::fprintf(f, "gmv %d: ", e->i_gmv_count);
    for (int i = 0; r >= 0 && i < e->i_gmv_count && i < LUMO_RC_GMV_MAX; i++)
        r = std::fprintf(f, "%d(%hd,%hd), ", e->i_gmv_ref[i], e->i_gmv_xy[i][0], e->i_gmv_xy[i][1]);
    r = r < 0 ? r : std::fprintf(f, "\n");
    return r < 0 || std::ferror(f) ? -1 : 0;
}

// The adjustment applies only when the first pass was at preset 3 or lower and the current preset
// is more than 2 above it. Pass-one preset 3 with current preset 6 is adjusted; with current
// preset 5 it is not. Scaling the error power by 0.9 lifts PSNR by about 0.46 dB: 40 dB gives a
// power of 6.5025, times 0.9 is 5.852, which is 40.46 dB.
void lumo_rc_log_adjust_entry(lumo_rce_t *e, int i_preset_now, int i_preset_pass1)
{
    if (!(i_preset_now - i_preset_pass1 > 2 && i_preset_pass1 <= 3))
        return;
    const double power = 0.9 * 65025.0 / std::pow(10.0, e->d_score / 10.0);
    e->d_score = power > 0 ? 10.0 * std::log10(65025.0 / power) : 100.0;
    e->d_vmaf = std::fmin(1.05 * e->d_vmaf, 100.0);
    // The product is truncated toward zero: 1000 bits become 900, and 1 bit becomes 0.
    e->i_bits = (int32_t)(0.9 * e->i_bits);
}

int lumo_rc_stat_read(lumo_rc_log_t *log, FILE *const *files, const char *const *names, int n,
                      const lumo_rc_stat_cfg_t *cur)
{
    *log = {};
    // With no files, nothing is read and the call fails with "stat-in init fail!".
    bool ok = n > 0;
    for (int i = 0; ok && i < n; i++) {
        stat_hdr_t hd{};
        ok = read_header(files[i], names[i], &hd) && header_matches(hd, cur, names[i]);
        if (ok)
            log->i_preset_pass1 = (int)hd.preset;
    }
    // Every header is read first, so files[0] is already positioned just after its five header
    // lines when its frame lines are read. The other files contribute only their headers and
    // presets.
    ok = ok && read_entries(log, files[0], names[0]);
    if (ok && log->i_count == 0) {
        lumo_log(stderr, "No rce is read from %s\n", names[0]);
        lumo_rc_log_free(log);
        return -1;
    }
    if (!ok) {
        lumo_log(stderr, "stat-in init fail!\n");
        lumo_rc_log_free(log);
        return -1;
    }
    // Adjustment runs only on a fully read log, using the preset recorded from the last file's
    // header.
    for (int i = 0; i < log->i_count; i++)
        lumo_rc_log_adjust_entry(&log->p_rce[i], cur->i_preset, log->i_preset_pass1);
    return 0;
}

int lumo_rc_stat_load(lumo_rc_log_t *log, const char *const *names, int n, const lumo_rc_stat_cfg_t *cur)
{
    *log = {};
    // Between 1 and 1024 names are accepted; anything else fails before any file is opened.
    if (n <= 0 || n > 1024) {
        lumo_log(stderr, "stat-in init fail!\n");
        return -1;
    }
    FILE **files = static_cast<FILE **>(lumo_malloc(sizeof(FILE *) * (size_t)n));
    if (!files) {
        lumo_log(stderr, "stat-in init fail!\n");
        return -1;
    }
    int r = 0;
    for (int i = 0; i < n && r == 0; i++) {
        files[i] = std::fopen(names[i], "rb");
        if (!files[i]) {
            lumo_log(stderr, "Can't open stat_in : %s\n", names[i]);
            lumo_log(stderr, "stat-in init fail!\n");
            r = -1;
        }
    }
    if (r == 0)
        r = lumo_rc_stat_read(log, files, names, n, cur);
    for (int i = 0; i < n; i++)
        if (files[i])
            std::fclose(files[i]);
    lumo_free(files);
    return r;
}

// Example in coded order: display numbers 0 (level 0), 16 (level 1), 8, 4, 2, ..., then 32 (level
// 1). Anchor 0 gives a size of 16, every entry below 16 is skipped, and 32 gives another 16.
int lumo_rc_log_gop_sizes(const lumo_rc_log_t *log, int *sizes, int max)
{
    const int overlay = lumo_rc_type_code('O');
    int n = 0, anchor = -1;
    for (int i = 0; i < log->i_count && n < max;) {
        const lumo_rce_t &e = log->p_rce[i];
        if (e.i_type == overlay) {
            i++;
            continue;
        }
        if (e.i_level == 0) {
            anchor = e.i_poc;
            i++;
            continue;
        }
        // Reaching this point with level 2..6 means the entry was not inside the previous
        // mini-GOP's skipped range, or a level-1 entry came before any level-0 entry.
        if (e.i_level != 1 || anchor < 0) {
            lumo_log(stderr, "Wrong frame structure at rce %d poc %d\n", i, e.i_poc);
            return n;
        }
        // The subtraction is done in 64 bits, so a display number far below the anchor cannot
        // overflow.
        const int64_t size = (int64_t)e.i_poc - anchor;
        if (size < 1) {
            lumo_log(stderr, "GOP size must be positive at rce %d poc %d\n", i, e.i_poc);
            return n;
        }
        sizes[n++] = (int)std::min<int64_t>(size, INT32_MAX);
        // This skips the mini-GOP's lower-level frames: every following entry displayed before the
        // level-1 frame just counted.
        for (i++; i < log->i_count && log->p_rce[i].i_poc < e.i_poc; i++) {
        }
        anchor = e.i_poc;
    }
    return n;
}

// The scan is linear from the cursor, and a negative cursor starts at 0. If coded orders repeat,
// the earliest match at or after the cursor wins.
lumo_rce_t *lumo_rc_log_find(lumo_rc_log_t *log, int cursor, int coded_order)
{
    for (int i = std::max(cursor, 0); i < log->i_count; i++)
        if (log->p_rce[i].i_coded_order == coded_order)
            return &log->p_rce[i];
    return nullptr;
}

// The log is reset to empty after freeing, so freeing it again only frees a null pointer.
void lumo_rc_log_free(lumo_rc_log_t *log)
{
    lumo_free(log->p_rce);
    *log = {};
}
