// Reading and checking of the QP file and the delta-q file.
#include "ratecontrol/rc_sidefile.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "common/mem.h"
#include "ratecontrol/rc_text.h"

namespace {

// Growth of the line arrays.
bool grow(lumo_rc_qpfile_t *q, int *cap)
{
    // The capacity doubles from 1024. Both new arrays are allocated before either old one is
    // freed, so on failure q is left as it was and the caller's close frees what has been read.
    const int grown = *cap ? 2 * *cap : 1024;
    auto *lines = static_cast<lumo_rc_qp_line_t *>(lumo_malloc(sizeof(lumo_rc_qp_line_t) * (size_t)grown));
    auto *nos = static_cast<int *>(lumo_malloc(sizeof(int) * (size_t)grown));
    if (!lines || !nos) {
        lumo_free(lines);
        lumo_free(nos);
        return false;
    }
    // This is skipped on the first growth, when both old pointers are still null; memcpy with a
    // null pointer is undefined even for zero bytes.
    if (q->i_count) {
        std::memcpy(lines, q->p_lines, sizeof(lumo_rc_qp_line_t) * (size_t)q->i_count);
        std::memcpy(nos, q->p_line_no, sizeof(int) * (size_t)q->i_count);
    }
    lumo_free(q->p_lines);
    lumo_free(q->p_line_no);
    q->p_lines = lines, q->p_line_no = nos;
    *cap = grown;
    return true;
}

// Items of one line: the QP file holds POC, QP, flag word; the delta-q file POC, two unused
// numbers, offset. Returns the count read (a line cut short reads fewer), or -1 with *why set
// when the line holds something else or a value out of range.
int parse_line(const char *line, int b_deltaq, lumo_rc_qp_line_t *out, const char **why)
{
    lumo_rc_scan_t s{line};
    const int full = b_deltaq ? 4 : 3;
    const int value_at = b_deltaq ? 3 : 1; // the item that holds the QP or the offset
    int64_t v[4] = {};
    int n = 0;
    // Items are separated by commas, and a missing comma ends the loop. "5, 30" gives two items,
    // while "5 30" stops after one and then fails the end check below.
    while (n < full) {
        if (n > 0 && !lumo_rc_take_word(&s, ","))
            break;
        bool ok;
        // The QP file's third item must be hex, but its value is not kept in the entry.
        if (!b_deltaq && n == 2) {
            uint32_t flags;
            ok = lumo_rc_take_hex(&s, &flags);
        } else {
            ok = lumo_rc_take_int(&s, INT32_MIN, INT32_MAX, &v[n]);
        }
        if (!ok) {
            *why = "unreadable line";
            return -1;
        }
        n++;
    }
    if (!lumo_rc_at_end(&s) || n == 0) {
        *why = "unreadable line";
        return -1;
    }
    // The range is checked only when the line reached the value item: QP 0..255, offset -255..255.
    if (n > value_at && (v[value_at] < (b_deltaq ? -255 : 0) || v[value_at] > 255)) {
        *why = b_deltaq ? "offset out of range" : "QP out of range";
        return -1;
    }
    out->i_poc = (int32_t)v[0];
    // When the value item is missing, the entry holds 0; i_items tells the readers not to use it.
    out->i_qp = (int16_t)(n > value_at ? v[value_at] : 0);
    out->i_items = (uint8_t)n;
    return n;
}

const char *format_of(int b_deltaq)
{
    return b_deltaq ? "POC, N, N, OFFSET (offset -255..255)" : "POC, QP, 0xFLAGS (QP 0..255)";
}

const char *kind_of(int b_deltaq)
{
    return b_deltaq ? "delta q file" : "qp file";
}

} // namespace

int lumo_rc_qpfile_read(lumo_rc_qpfile_t *q, FILE *f, const char *name, int b_deltaq)
{
    *q = {};
    q->p_name = name;
    const int full = b_deltaq ? 4 : 3;
    const int max_lines = b_deltaq ? LUMO_RC_DELTAQ_MAX_LINES : LUMO_RC_QPFILE_MAX_LINES;
    char line[LUMO_RC_LINE_MAX + 1];
    int cap = 0;
    const char *why = nullptr;
    int ln = 0;
    for (;;) {
        const int r = lumo_rc_read_line(f, line);
        ln++;
        if (r == LUMO_RC_LINE_EOF)
            break;
        if (r != LUMO_RC_LINE_OK) {
            why = r == LUMO_RC_LINE_LONG  ? "line too long"
                  : r == LUMO_RC_LINE_NUL ? "zero byte in line"
                                          : "read error";
            break;
        }
        // Blank lines are skipped but still counted in ln, so messages give the line number in the
        // file.
        if (lumo_rc_line_blank(line))
            continue;
        // a short line is accepted only as the last one (a file cut short); anything else is refused
        if (q->i_count && q->p_lines[q->i_count - 1].i_items < full) {
            // The message then names the earlier short line, not the one just read.
            ln = q->p_line_no[q->i_count - 1];
            why = "incomplete line";
            break;
        }
        if (q->i_count == max_lines) {
            why = "too many lines";
            break;
        }
        if (q->i_count == cap && !grow(q, &cap)) {
            why = "out of memory";
            break;
        }
        // The entry is written in the slot past i_count and counted only when parsing succeeds; on
        // failure why is already set.
        if (parse_line(line, b_deltaq, &q->p_lines[q->i_count], &why) < 0)
            break;
        q->p_line_no[q->i_count++] = ln;
    }
    // The first entry must carry the value. A QP file whose first line is only "3" is refused with
    // "no QP in the file".
    if (!why && (q->i_count == 0 || q->p_lines[0].i_items <= (b_deltaq ? 3 : 1)))
        why = b_deltaq ? "no offset in the file" : "no QP in the file";
    if (why) {
        lumo_log(stderr, "%s %s, line %d: %s; expected \"%s\" per line\n", kind_of(b_deltaq), name, ln, why,
                 format_of(b_deltaq));
        lumo_rc_qpfile_close(q);
        return -1;
    }
    if (!b_deltaq) {
        // One extra slot holds the sentinel 1 for a cursor at the end, and entries without a QP
        // count as 1. QPs 30, 20, 40 give 40, 40, 40, 1.
        q->p_suffix_max = static_cast<int16_t *>(lumo_malloc(sizeof(int16_t) * ((size_t)q->i_count + 1)));
        if (!q->p_suffix_max) {
            lumo_log(stderr, "%s %s: out of memory\n", kind_of(b_deltaq), name);
            lumo_rc_qpfile_close(q);
            return -1;
        }
        q->p_suffix_max[q->i_count] = 1;
        for (int i = q->i_count - 1; i >= 0; i--) {
            const int qp = q->p_lines[i].i_items >= 2 ? q->p_lines[i].i_qp : 1;
            q->p_suffix_max[i] = (int16_t)std::max<int>(qp, q->p_suffix_max[i + 1]);
        }
    }
    return 0;
}

int lumo_rc_qpfile_open(lumo_rc_qpfile_t *q, const char *name)
{
    *q = {};
    FILE *f = std::fopen(name, "r");
    if (!f) {
        lumo_log(stderr, "Can't open qpfile %s\n", name);
        return -1;
    }
    const int r = lumo_rc_qpfile_read(q, f, name, 0);
    std::fclose(f);
    return r;
}

int lumo_rc_deltaq_open(lumo_rc_qpfile_t *q, const char *name)
{
    *q = {};
    FILE *f = std::fopen(name, "r");
    if (!f) {
        lumo_log(stderr, "Can't open delta q file %s\n", name);
        return -1;
    }
    const int r = lumo_rc_qpfile_read(q, f, name, 1);
    std::fclose(f);
    return r;
}

void lumo_rc_qpfile_close(lumo_rc_qpfile_t *q)
{
    lumo_free(q->p_lines);
    lumo_free(q->p_line_no);
    lumo_free(q->p_suffix_max);
    *q = {};
}

int lumo_rc_qpfile_max_left(const lumo_rc_qpfile_t *q)
{
    // The delta-q file has no suffix array, so it always answers 1.
    if (!q->p_suffix_max)
        return 1;
    return q->p_suffix_max[std::min(q->i_cursor, q->i_count)];
}

namespace {

// Hands out the next entry; *end: past the end or a short line, *mismatch: its POC differs.
// b_quiet: the POC mismatch was already explained for this frame.
int take_next(lumo_rc_qpfile_t *q, int poc_idr, int full, bool b_quiet, bool *end, bool *mismatch)
{
    *end = *mismatch = false;
    // Past the end the last value handed out is repeated. It starts at 0 from the reset in read.
    // The explanation is logged once per file.
    if (q->i_cursor >= q->i_count) {
        *end = *mismatch = true;
        if (!q->b_end_reported)
            lumo_log(stderr, "%s ends after line %d: the remaining frames keep %d\n", q->p_name,
                     q->i_count ? q->p_line_no[q->i_count - 1] : 0, q->i_last);
        q->b_end_reported = 1;
        return q->i_last;
    }
    const int i = q->i_cursor++;
    const lumo_rc_qp_line_t &e = q->p_lines[i];
    const int value_at = full == 4 ? 3 : 1;
    // A short line, which can only be the last one, counts both as the end and as a mismatch.
    if (e.i_items < full)
        *end = *mismatch = true;
    // The POC is compared modulo 128: poc_idr 130 matches an entry written as 2.
    if (e.i_poc != (poc_idr & 0x7F)) {
        *mismatch = true;
        if (!b_quiet)
            lumo_log(stderr, "%s, line %d: POC %d, expected %d\n", q->p_name, q->p_line_no[i], e.i_poc,
                     poc_idr & 0x7F);
    }
    // i_last changes only when the entry holds its value item; otherwise the previous value is
    // returned again.
    if (e.i_items > value_at) {
        q->i_last = e.i_qp;
        q->b_have_last = 1;
    }
    return q->i_last;
}

} // namespace

int lumo_rc_qpfile_next(lumo_rc_qpfile_t *q, int poc, int poc_idr)
{
    bool end, mismatch;
    const int qp = take_next(q, poc_idr, 3, false, &end, &mismatch);
    if (end)
        lumo_log(stderr, "End of qp file!\n");
    if (mismatch)
        lumo_log(stderr, "Frame structure is different from qp_file at poc %d!\n", poc);
    return qp;
}

void lumo_rc_deltaq_next(lumo_rc_qpfile_t *q, int poc, int poc_idr, int n_sb, int *offsets)
{
    bool any_end = false, any_mismatch = false;
    for (int i = 0; i < n_sb; i++) {
        bool end, mismatch;
        // Once one superblock's entry has mismatched, later POC messages for this frame are
        // suppressed.
        offsets[i] = take_next(q, poc_idr, 4, any_mismatch, &end, &mismatch);
        any_end |= end, any_mismatch |= mismatch;
    }
    if (any_end)
        lumo_log(stderr, "End of delta_q file!\n");
    if (any_mismatch)
        lumo_log(stderr, "Frame structure is different from delta_q_file at poc %d!\n", poc);
}
