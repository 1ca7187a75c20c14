// The multi-pass statistics log: one entry per coded frame, the file one pass writes (a header
// of five lines, then a line per frame in coded order) and the checked reading of it by the next.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int LUMO_RC_GMV_MAX = 4;
// Most frame lines a statistics file may hold (about a day of 60 fps video).
constexpr int LUMO_RC_LOG_MAX_ENTRIES = 1 << 23;
// Letters of the frame type codes 0..9; a letter not among them reads back as code 10.
constexpr const char *LUMO_RC_TYPE_LETTERS = "IbGPO???oB";
constexpr int LUMO_RC_TYPE_UNKNOWN = 10;

// One coded frame of the log.
struct lumo_rce_t {
    int32_t i_poc;         // display number
    int32_t i_coded_order; // counted from the IDR
    uint8_t i_type;        // frame type code
    int8_t i_level;        // 0..6
    int8_t b_last_gop;
    int32_t i_qp;
    double d_qval;       // step of this pass (written)
    double d_qval_pass1; // the step column as read back
    double d_poise;
    int64_t i_comp;
    double d_score; // PSNR, weighted (6 Y + U + V) / 8 with chroma
    double d_vmaf;  // 0 when not measured
    int32_t i_bits;
    double d_model[6]; // a..f: the models of the frame's level when it was coded
    int32_t i_boost;
    int32_t i_qp_base;
    uint8_t b_chunk_restart;
    int8_t b_pre_difficult;
    double d_vigil_delta; // 100 when the neural score is not computed
    int8_t b_fg;
    int8_t i_qp_offset;
    uint8_t b_static;
    int32_t i_gmv_count; // 0..4
    int16_t i_gmv_xy[LUMO_RC_GMV_MAX][2];
    int32_t i_gmv_ref[LUMO_RC_GMV_MAX]; // display number of each entry's reference
};
static_assert(sizeof(lumo_rce_t) <= 256, "a log entry stays within 256 bytes");

// What a log must match to be read: the current stream's settings.
struct lumo_rc_stat_cfg_t {
    int i_width, i_height;
    unsigned i_fps_num, i_fps_den;
    int i_keyint;
    int i_bframes;
    int i_preset;
};

// Writes the five header lines. 0, or -1 when the stream failed.
int lumo_rc_stat_write_header(FILE *f, const lumo_rc_stat_cfg_t *c);
// Writes the line of one frame. 0, or -1 when the stream failed.
int lumo_rc_stat_write_entry(FILE *f, const lumo_rce_t *e);

// A log read back.
struct lumo_rc_log_t {
    lumo_rce_t *p_rce; // lumo_malloc'd, i_count entries in file order
    int i_count;
    int i_preset_pass1; // preset of the pass that wrote the log ("rdo_level" of the last file)
};

// Reads the header of every stream (names for the messages) and the frame lines of the first.
// On any failure prints what failed (file and line) and "stat-in init fail!\n" (or, for a file
// without frame lines, "No rce is read from %s\n") to standard error and returns -1; the log is
// left empty. The streams are not closed.
int lumo_rc_stat_read(lumo_rc_log_t *log, FILE *const *files, const char *const *names, int n,
                      const lumo_rc_stat_cfg_t *cur);
// The same from file names: opens each ("Can't open stat_in : %s\n" on failure) and closes it.
int lumo_rc_stat_load(lumo_rc_log_t *log, const char *const *names, int n, const lumo_rc_stat_cfg_t *cur);
void lumo_rc_log_free(lumo_rc_log_t *log);

// Scores of a log written at a much faster preset are lifted as if the error power fell by 10 %,
// VMAF by 5 % (at most 100) and bits cut by 10 %, when the current preset is more than 2 above
// the first pass's and that was at most 3.
void lumo_rc_log_adjust_entry(lumo_rce_t *e, int i_preset_now, int i_preset_pass1);

// The mini-GOP structure a log records, for the lookahead of the pass that reads it: in coded
// order, the display distance from each anchor (an entry of level 0 or 1) to the next entry of
// level 1, whose mini-GOP (it and the entries after it with a smaller display number) is then
// passed over. An IDR starts the count again and forms no mini-GOP of its own; overlays are passed
// over. Writes at most max sizes and returns their number. A broken structure prints "Wrong frame
// structure at rce %d poc %d\n" or "GOP size must be positive at rce %d poc %d\n" (entry index,
// display number) and ends the sizes there.
int lumo_rc_log_gop_sizes(const lumo_rc_log_t *log, int *sizes, int max);
// The entry of a frame: the first one from *cursor on with the frame's coded order, or nullptr.
lumo_rce_t *lumo_rc_log_find(lumo_rc_log_t *log, int cursor, int coded_order);

// Code of a type letter: its first position in LUMO_RC_TYPE_LETTERS, else LUMO_RC_TYPE_UNKNOWN.
int lumo_rc_type_code(char c);
char lumo_rc_type_letter(int code);
