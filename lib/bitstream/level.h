// Choice of the AV1 level and tier written into the sequence header.
#pragma once

#include <cstdint>

struct lumo_settings_t;

// seq_level_idx for "no level limits": used when no defined level holds the stream.
constexpr int LUMO_LEVEL_MAX_PARAMETERS = 31;

// Luma samples per second: integer part of width * height * fps_num / fps_den
// (0 for a zero denominator or a non-positive size).
uint64_t lumo_level_sample_rate(int i_width, int i_height, unsigned i_fps_num, unsigned i_fps_den);

// Bitrate estimate in Mbit/s (single precision) that the level must carry: from the
// base QP and the sample rate in the constant-quality modes, from the target or the
// IDR-period maximum bitrate in the bit-rate modes.
float lumo_level_estimate_mbps(int i_rc_mode, int i_qp, int i_bitrate, int i_bitrate_max,
                               uint64_t i_sample_rate);

// Smallest defined level whose picture size, width, height, display rate and high-tier
// bitrate all hold; LUMO_LEVEL_MAX_PARAMETERS when none does. Tier 1 when the estimate
// exceeds the main-tier bitrate of the chosen level. Result 0, or -1 (and level 31,
// tier 0) for a non-positive size or a zero frame-rate denominator.
int lumo_level_choose(int i_width, int i_height, unsigned i_fps_num, unsigned i_fps_den, float f_mbps,
                      int *p_level_idx, int *p_tier);

// The same choice from a parameter record (size, frame rate, rate-control targets).
int lumo_level_choose_param(const lumo_settings_t *p, int *p_level_idx, int *p_tier);

// "2.0" .. "7.3" for indices 0..23, "max" for 31, "?" otherwise.
const char *lumo_level_name(int i_level_idx);
