// The VMAF library: reference pictures and distorted pictures matched by a 64-bit key in a ring,
// features measured on any thread by bound worker contexts, scores from the regression model.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/vmaf.h"

constexpr int LUMO_VMAF_RING = 750;
constexpr int LUMO_VMAF_MAX_WORKERS = 17;

// Results of the calls besides 0.
constexpr int LUMO_VMAF_ERR = -1;       // bad argument, or the score is not ready (motion unknown)
constexpr int LUMO_VMAF_NO_KEY = -2;    // no ring entry with this key
constexpr int LUMO_VMAF_NOT_READY = -3; // the reference's motion is known, the picture not measured yet
constexpr int LUMO_VMAF_RING_FULL = -4; // no free ring entry; nothing was added
constexpr int LUMO_VMAF_NO_WORKER = -5; // every worker context is busy

struct lumo_vmaf_config_t {
    int i_width;     // multiple of 8
    int i_height;    // multiple of 8
    int i_bitdepth;  // 8, or 9..16 (16-bit samples, reduced to 8 bits)
    int b_sequence;  // 1: references arrive in display order and motion is computed; 0: single pictures
    int b_copy_refs; // 1: the library copies each reference luma; 0: the caller's plane stays valid
                     // until the reference is released
    int i_model;     // 0 or 1
    int i_subsample; // temporal subsampling; values below 2 mean 1; single-picture mode takes only 1
    int i_workers;   // worker contexts, clamped to 1..LUMO_VMAF_MAX_WORKERS
    const char *p_model_file; // a model file read in place of the built-in model, or nullptr
};

// A picture handed to the library; only the luma plane is read.
struct lumo_vmaf_pic_t {
    int64_t i_key;
    int i_width, i_height, i_bitdepth;
    ptrdiff_t i_stride[3]; // in samples
    const void *p_plane[3];
};

// What a measured picture gives: the key, the score (clipped), the raw model output, and the six
// features.
struct lumo_vmaf_result_t {
    double d_key;
    double d_score;
    double d_raw;
    double d_adm;
    double d_motion;
    double d_vif[4];
};

struct lumo_ivqa_t;

// Opens the library. fns is the caller's kernel table (read-only, kept), or nullptr for one
// filled for this processor. Prints the reason and "VMAF open failed\n" on failure.
[[nodiscard]] lumo_ivqa_t *lumo_ivqa_open(const lumo_vmaf_config_t *cfg, const lumo_vmaf_fns_t *fns);
// Adds the next reference picture, or with nullptr ends the sequence (accepted once).
[[nodiscard]] int lumo_ivqa_add_reference_frame(lumo_ivqa_t *h, const lumo_vmaf_pic_t *pic);
// Measures the distorted picture whose key has a reference; 0 also when it was measured already.
[[nodiscard]] int lumo_ivqa_measure_distortion_frame(lumo_ivqa_t *h, const lumo_vmaf_pic_t *pic);
// Copies the result of a key once its picture is measured and its motion known.
[[nodiscard]] int lumo_ivqa_get_score(lumo_ivqa_t *h, lumo_vmaf_result_t *out, int64_t key);
// Frees the key's ring entry (after a measurement still running ends).
void lumo_ivqa_release_frame(lumo_ivqa_t *h, int64_t key);
void lumo_ivqa_close(lumo_ivqa_t *h);
