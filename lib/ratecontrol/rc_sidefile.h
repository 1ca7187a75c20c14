// The QP file (a QP per frame) and the delta-q file (a QP offset per superblock): both are read
// and checked whole when opened, then handed out frame by frame in coded order.
#pragma once

#include <cstdint>
#include <cstdio>

// Most lines either file may hold.
constexpr int LUMO_RC_QPFILE_MAX_LINES = 1 << 24;
constexpr int LUMO_RC_DELTAQ_MAX_LINES = 1 << 26;

// One line as read: how many of its items were read (a file cut inside its last line keeps a
// short last line) and the items.
struct lumo_rc_qp_line_t {
    int32_t i_poc; // POC within the intra period, modulo 128 as written
    int16_t i_qp;  // QP, or for the delta-q file the superblock's offset
    uint8_t i_items;
    uint8_t b_pad;
};

struct lumo_rc_qpfile_t {
    const char *p_name;
    lumo_rc_qp_line_t *p_lines; // lumo_malloc'd
    int *p_line_no;             // line number in the file of each entry (blank lines are skipped)
    int i_count;
    int i_cursor; // next entry to hand out
    int i_last;   // value of the last entry handed out (the QP, or the offset)
    int b_have_last;
    int b_end_reported;    // the end of the file was already explained once
    int16_t *p_suffix_max; // largest QP from each entry to the end (QP file only)
};

// Reads and checks a QP file ("%d, %d, 0x%x" per line, QP 0..255). -1 after a message naming
// the file and the line (or "Can't open qpfile %s\n").
int lumo_rc_qpfile_open(lumo_rc_qpfile_t *q, const char *name);
// Reads and checks a delta-q file ("%d, %d, %d, %d" per line, offset -255..255); -1 after a
// message (or "Can't open delta q file %s\n").
int lumo_rc_deltaq_open(lumo_rc_qpfile_t *q, const char *name);
// The same from an open stream (tests, fuzzing); the stream is not closed.
int lumo_rc_qpfile_read(lumo_rc_qpfile_t *q, FILE *f, const char *name, int b_deltaq);
void lumo_rc_qpfile_close(lumo_rc_qpfile_t *q);

// Largest QP from the next entry to the end of the file, at least 1.
int lumo_rc_qpfile_max_left(const lumo_rc_qpfile_t *q);

// The QP of the next frame (display number poc, poc_idr its distance from the IDR). Past the
// end, or on a short line, prints "End of qp file!\n"; on a short line or a POC other than
// poc_idr & 0x7F prints "Frame structure is different from qp_file at poc %d!\n". The QP read
// (or the one left over from the line before) is returned all the same.
int lumo_rc_qpfile_next(lumo_rc_qpfile_t *q, int poc, int poc_idr);

// The offsets of the next frame's n_sb superblocks, in raster order, into offsets[]; the same
// checks as the QP file with "End of delta_q file!\n" and "Frame structure is different from
// delta_q_file at poc %d!\n", each at most once per frame.
void lumo_rc_deltaq_next(lumo_rc_qpfile_t *q, int poc, int poc_idr, int n_sb, int *offsets);
