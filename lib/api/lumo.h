// Public interface of the encoder library: the function table and the records that cross it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "param.h"

constexpr const char *LUMO_VERSION = "2.0.0.12352";
constexpr int LUMO_MAX_PACKETS = 5;

// Input picture types.
constexpr int LUMO_PIC_NORMAL = -1;
constexpr int LUMO_PIC_DRAIN = -2; // wait for pending input copies (stream depth above 1)

struct lumo_t {
    void *p_ctx; // the encoder context
};

// Input and reconstructed pictures share one layout.
struct lumo_picture_t {
    int64_t i_frame; // input: caller's running index, becomes the timestamp
    int i_csp;
    int i_planes; // 1 or 3
    int i_type;   // input only: LUMO_PIC_NORMAL or LUMO_PIC_DRAIN
    int i_bitdepth;
    int i_width[3];
    int i_height[3];
    int i_stride[3]; // bytes per row
    uint8_t *p_plane[3];
    double d_psnr[3]; // reconstructed only
    double d_mse[3];
    double d_ssim[3];
    double d_vmaf;
};

struct lumo_packet_t {
    int i_type; // 0 = bitstream data
    uint8_t *p_data;
    int64_t i_size;
    int64_t i_timestamp;
    int64_t i_duration; // 100 ns units
};

struct lumo_stats_t {
    double d_bitrate; // kbps
    int64_t i_complexity;
};

struct lumo_api_t {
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
};

// Fills the table with the library's entry points (handle left empty).
void lumo_api_get(lumo_api_t *api);
