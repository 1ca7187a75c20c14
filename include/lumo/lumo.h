/* Public interface of the lumo AV1 encoder library: the parameter record, the records that cross
 * the interface and the function table through which a caller drives the encoder. Plain C, usable
 * from C and C++. */
#ifndef LUMO_LUMO_H
#define LUMO_LUMO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the shared library exports; the library is built with every other symbol hidden. */
#if defined(__GNUC__)
#define LUMO_API __attribute__((visibility("default")))
#else
#define LUMO_API
#endif

#define LUMO_VERSION "2.0.0.12352"

enum {
    LUMO_MAX_PACKETS = 5,
    LUMO_MAX_PICTURE_SIDE = 65536, /* largest picture side AV1 can signal (16-bit size fields) */
    /* Largest picture in luma samples: the largest an AV1 level describes. It keeps every 32-bit
     * count and position inside one picture's pools (samples, coefficients, colour maps) in range. */
    LUMO_MAX_PICTURE_PIXELS = 35651584
};

/* Input picture types. */
enum {
    LUMO_PIC_NORMAL = -1,
    LUMO_PIC_DRAIN = -2 /* wait for pending input copies (stream depth above 1) */
};

enum { LUMO_PRESET_COUNT = 10, LUMO_TUNE_COUNT = 4, LUMO_RC_MODE_COUNT = 8 };

/* Processor feature bits of i_cpu. */
#define LUMO_CPU_SSSE3 0x1u
#define LUMO_CPU_SSE42 0x2u
#define LUMO_CPU_AVX 0x4u
#define LUMO_CPU_AVX2 0x8u

enum lumo_csp_e { LUMO_CSP_I400 = 0, LUMO_CSP_I420 = 1, LUMO_CSP_I422 = 2, LUMO_CSP_I444 = 3 };

enum lumo_tune_e { LUMO_TUNE_PSNR = 0, LUMO_TUNE_SUBJECT = 1, LUMO_TUNE_SSIM = 2, LUMO_TUNE_VMAF = 3 };

enum lumo_rc_mode_e {
    LUMO_RC_CQP = 0,
    LUMO_RC_ABR = 1,
    LUMO_RC_OABR = 2,
    LUMO_RC_CABR = 3,
    LUMO_RC_MABR = 4,
    LUMO_RC_CVMAF = 5,
    LUMO_RC_CPSNR = 6,
    LUMO_RC_CPSNR2 = 7,
};

typedef struct lumo_rc_param_t {
    int i_rc_mode; /* lumo_rc_mode_e */
    int b_mbtree;
    int i_qp_min; /* AV1 quantiser index scale 0..255 */
    int i_qp_max;
    char *p_qpfile;
    char *p_deltaqfile;
    int i_pass;    /* 0 single pass, 1 and up multi-pass */
    int i_stat_in; /* number of entries in p_stat_in */
    char **p_stat_in;
    char *p_stat_out;
    int i_br_dec_level; /* -1 automatic */
    int i_qp;           /* base QP for CQP */
    int i_bitrate;      /* kbps */
    int i_bitrate_max;  /* kbps per IDR period, 0 = none */
    double d_score_avg;
    double d_score_min;
    double d_score_max;
    int b_caption_improve;
} lumo_rc_param_t;

typedef struct lumo_param_t {
    uint32_t i_cpu;  /* LUMO_CPU_* bits */
    int i_reserved0; /* default 1, read by no stage */
    int i_parallel_gop;
    int i_parallel_frames; /* 0 = derived from the thread count */
    int i_threads;
    int i_speed_min; /* frames per second, 0 off, -1 automatic */
    int i_speed_max;
    int i_preset; /* 0 ultrafast .. 9 placebo */
    int i_tune;   /* lumo_tune_e */
    int b_print_ssim;
    int b_print_vmaf;
    int b_cal_vigil;
    int i_stream; /* input-copy pipeline depth 1..4 */
    unsigned i_fps_num;
    unsigned i_fps_den;
    int i_width;
    int i_height;
    int i_reserved1; /* default 0 */
    char *p_input_res;
    int i_bitdepth;
    int i_csp;    /* lumo_csp_e */
    int i_signal; /* 0 PQ, 1 HLG */
    int i_sdr_type;
    int i_hdr_type;
    int i_reserved2; /* default 0 */
    char *p_cuva_file;
    int i_colorprim;
    int i_transfer;
    int i_colormatrix;
    int i_color_range;
    int i_chroma_sample_pos;
    int i_max_cll; /* -1 = absent */
    int i_max_fall;
    int i_display_primaries_x[3]; /* order G, B, R; -1 = absent */
    int i_display_primaries_y[3];
    int i_white_point_x;
    int i_white_point_y;
    int i_max_luminance; /* 24.8 fixed point */
    int i_min_luminance; /* 18.14 fixed point */
    int i_keyframe_min;
    int i_keyframe_max;
    int i_keyframe_margin;
    int i_bframes;
    int i_tile_columns;
    int i_tile_rows;
    int i_idr_movback;
    int i_sb_size; /* 64 or 128, 0 = automatic */
    int i_sb_ref;  /* 0 = automatic, 1..8 */
    int b_ref_frame_mvs;
    int i_me_range; /* full pels */
    int b_rdoq;
    int b_edo;
    int b_scc_tool;
    int b_allintra;
    char *p_mode_in;
    char *p_mode_out;
    char *p_arf_yuv;
    int b_deblock;
    int b_cdef;
    int i_lr;         /* 0 off, anything else on */
    int i_film_grain; /* -1 auto, 0 off, 1 online, 2/3 debug */
    int b_tf;         /* temporal filtering of hidden reference copies */
    lumo_rc_param_t rc;
} lumo_param_t;

/* Printed names of the presets, tunes, rate-control modes and colour ranges. */
LUMO_API extern const char *const lumo_preset_names[LUMO_PRESET_COUNT];
LUMO_API extern const char *const lumo_tune_names[LUMO_TUNE_COUNT];
LUMO_API extern const char *const lumo_rc_mode_names[LUMO_RC_MODE_COUNT];
LUMO_API extern const char *const lumo_color_range_names[2];

typedef struct lumo_t {
    void *p_ctx; /* the encoder context */
} lumo_t;

/* Input and reconstructed pictures share one layout. */
typedef struct lumo_picture_t {
    int64_t i_frame; /* input: caller's running index, becomes the timestamp */
    int i_csp;
    int i_planes; /* 1 or 3 */
    int i_type;   /* input only: LUMO_PIC_NORMAL or LUMO_PIC_DRAIN */
    int i_bitdepth;
    int i_width[3];
    int i_height[3];
    int i_stride[3]; /* bytes per row */
    uint8_t *p_plane[3];
    double d_psnr[3]; /* reconstructed only */
    double d_mse[3];
    double d_ssim[3];
    double d_vmaf;
} lumo_picture_t;

typedef struct lumo_packet_t {
    int i_type; /* 0 = bitstream data */
    uint8_t *p_data;
    int64_t i_size;
    int64_t i_timestamp;
    int64_t i_duration; /* 100 ns units */
} lumo_packet_t;

typedef struct lumo_stats_t {
    double d_bitrate; /* kbps */
    int64_t i_complexity;
} lumo_stats_t;

typedef struct lumo_api_t {
    lumo_t *handle;
    void (*param_default)(lumo_param_t *p, int i_preset, int i_tune);
    void (*param_cleanup)(lumo_param_t *p);
    int (*param_parse)(lumo_param_t *p, const char *name, const char *value);
    lumo_t *(*encoder_open)(lumo_param_t *p);
    void (*encoder_parameters)(lumo_t *h, lumo_param_t *p);
    int (*encoder_headers)(lumo_t *h, lumo_packet_t **pp_packets);
    int (*encoder_encode)(lumo_t *h, lumo_packet_t **pp_packets, int *pi_packets, lumo_picture_t *p_recon,
                          lumo_picture_t *p_input);
    int (*encoder_delayed_frames)(lumo_t *h);
    void (*encoder_close)(lumo_t *h, lumo_stats_t *p_stats);
    int64_t (*mdate)(void);
    void *(*lumo_malloc)(size_t size);
    void (*lumo_free)(void *p);
} lumo_api_t;

/* Fills the table with the library's entry points (handle left empty). */
LUMO_API void lumo_api_get(lumo_api_t *api);

/* Where a library message goes when no callback is installed. */
enum { LUMO_LOG_STDOUT = 1, LUMO_LOG_STDERR = 2 };

/* Receives the library's messages as formatted text: a line may come in several pieces, and the
 * piece that ends it ends with a line feed. Called from any of the library's threads, possibly
 * at the same time: it must be thread-safe, and must not call back into the library. */
typedef void (*lumo_log_cb_t)(void *opaque, int i_stream, const char *text);

/* Sends every message the library would print to standard output or error to cb instead (NULL:
 * print again). Process-wide; may be called at any time. */
LUMO_API void lumo_log_set_callback(lumo_log_cb_t cb, void *opaque);

#ifdef __cplusplus
}
#endif

#endif
