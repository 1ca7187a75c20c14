// Copies between the public records and the library's own, with the checks that their codes agree.
#include "api/convert.h"

#include <cstddef>
#include <type_traits>

#include "bitstream/bitwriter.h"
#include "common/cpu.h"
#include "common/log.h"

namespace {

// The two sides of each pair are enumerators of different types: compare them as the numbers
// that cross the boundary.
constexpr bool agree(long long a, long long b)
{
    // Both sides are widened to long long, so enumerators of different types compare as plain
    // numbers inside the constant expressions below.
    return a == b;
}

} // namespace

// A mismatch in any of these pairs stops the build, because each value crosses the boundary as a
// number with no mapping table.
static_assert(agree(LUMO_CPU_SSSE3, LUMO_SIMD_SSSE3) && agree(LUMO_CPU_SSE42, LUMO_SIMD_SSE42) &&
                  agree(LUMO_CPU_AVX, LUMO_SIMD_AVX) && agree(LUMO_CPU_AVX2, LUMO_SIMD_AVX2),
              "a caller's processor mask is used as the kernels' flag word");
static_assert(agree(LUMO_CSP_I400, LUMO_PIX_I400) && agree(LUMO_CSP_I420, LUMO_PIX_I420) &&
                  agree(LUMO_CSP_I422, LUMO_PIX_I422) && agree(LUMO_CSP_I444, LUMO_PIX_I444),
              "colour formats pass through unchanged");
static_assert(agree(LUMO_PIC_NORMAL, LUMO_PIC_TYPE_NORMAL),
              "pictures handed back carry the public picture type");
static_assert(agree(LUMO_LOG_STDOUT, LUMO_LOG_TO_STDOUT) && agree(LUMO_LOG_STDERR, LUMO_LOG_TO_STDERR),
              "a caller's callback learns the stream in its own codes");
// Because the two types are identical, lumo_log_set_callback can hand the caller's function to the
// sink without a wrapper.
static_assert(std::is_same_v<lumo_log_cb_t, lumo_log_sink_t>, "the callback is installed as the sink");
// Comparing the mode count with 8 makes the build fail when a mode is added to the library's list
// but not to this check.
static_assert(agree(LUMO_RC_CQP, LUMO_RC_MODE_CQP) && agree(LUMO_RC_ABR, LUMO_RC_MODE_ABR) &&
                  agree(LUMO_RC_OABR, LUMO_RC_MODE_OABR) && agree(LUMO_RC_CABR, LUMO_RC_MODE_CABR) &&
                  agree(LUMO_RC_MABR, LUMO_RC_MODE_MABR) && agree(LUMO_RC_CVMAF, LUMO_RC_MODE_CVMAF) &&
                  agree(LUMO_RC_CPSNR, LUMO_RC_MODE_CPSNR) && agree(LUMO_RC_CPSNR2, LUMO_RC_MODE_CPSNR2) &&
                  agree(LUMO_RC_MODE_COUNT, 8),
              "rate-control modes pass through unchanged");
// The count check also catches a tuning added on one side only.
static_assert(agree(LUMO_TUNE_PSNR, LUMO_TUNING_PSNR) && agree(LUMO_TUNE_SUBJECT, LUMO_TUNING_SUBJECT) &&
                  agree(LUMO_TUNE_SSIM, LUMO_TUNING_SSIM) && agree(LUMO_TUNE_VMAF, LUMO_TUNING_VMAF) &&
                  agree(LUMO_TUNE_COUNT, 4),
              "tunings pass through unchanged");
static_assert(agree(LUMO_MAX_PACKETS, LUMO_BS_MAX_PACKETS), "a packet set fits the caller's packet array");

void lumo_log_set_callback(lumo_log_cb_t cb, void *opaque)
{
    // The caller's opaque pointer is passed along unchanged with the callback.
    lumo_log_set_sink(cb, opaque);
}

// Scalars are copied one by one. The file and text pointers are copied as they are, so the
// parameter record's strings must outlive the settings.
lumo_settings_t lumo_settings_of(const lumo_param_t &p)
{
    lumo_settings_t s{};
    s.i_preset = p.i_preset;
    s.i_tune = p.i_tune;
    // The speed record is derived once here, from the preset, the tune, the resolution class of
    // the picture size and the all-intra flag.
    s.speed =
        lumo_speed_derive(p.i_preset, p.i_tune, lumo_resolution_class(p.i_width, p.i_height), p.b_allintra);
    s.i_parallel_gop = p.i_parallel_gop;
    s.b_print_ssim = p.b_print_ssim;
    s.i_fps_num = p.i_fps_num;
    s.i_fps_den = p.i_fps_den;
    s.i_width = p.i_width;
    s.i_height = p.i_height;
    s.i_bitdepth = p.i_bitdepth;
    s.i_csp = p.i_csp;
    s.i_colorprim = p.i_colorprim;
    s.i_transfer = p.i_transfer;
    s.i_colormatrix = p.i_colormatrix;
    s.i_color_range = p.i_color_range;
    s.i_chroma_sample_pos = p.i_chroma_sample_pos;
    s.i_max_cll = p.i_max_cll;
    s.i_max_fall = p.i_max_fall;
    for (int i = 0; i < 3; i++) {
        s.i_display_primaries_x[i] = p.i_display_primaries_x[i];
        s.i_display_primaries_y[i] = p.i_display_primaries_y[i];
    }
    s.i_white_point_x = p.i_white_point_x;
    s.i_white_point_y = p.i_white_point_y;
    s.i_max_luminance = p.i_max_luminance;
    s.i_min_luminance = p.i_min_luminance;
    s.i_keyframe_max = p.i_keyframe_max;
    s.i_bframes = p.i_bframes;
    s.i_sb_size = p.i_sb_size;
    s.i_sb_ref = p.i_sb_ref;
    s.b_ref_frame_mvs = p.b_ref_frame_mvs;
    s.i_me_range = p.i_me_range;
    s.b_scc_tool = p.b_scc_tool;
    s.b_allintra = p.b_allintra;
    s.b_cdef = p.b_cdef;
    s.i_lr = p.i_lr;
    s.i_film_grain = p.i_film_grain;
    s.rc.i_rc_mode = p.rc.i_rc_mode;
    s.rc.b_mbtree = p.rc.b_mbtree;
    s.rc.i_qp_min = p.rc.i_qp_min;
    s.rc.i_qp_max = p.rc.i_qp_max;
    s.rc.p_qpfile = p.rc.p_qpfile;
    s.rc.p_deltaqfile = p.rc.p_deltaqfile;
    s.rc.i_pass = p.rc.i_pass;
    s.rc.i_stat_in = p.rc.i_stat_in;
    s.rc.p_stat_in = p.rc.p_stat_in;
    s.rc.p_stat_out = p.rc.p_stat_out;
    s.rc.i_qp = p.rc.i_qp;
    s.rc.i_bitrate = p.rc.i_bitrate;
    s.rc.i_bitrate_max = p.rc.i_bitrate_max;
    s.rc.d_score_avg = p.rc.d_score_avg;
    s.rc.b_caption_improve = p.rc.b_caption_improve;
    return s;
}

namespace {

// Fields are matched by name, so this one template serves both directions. Plane pointers are
// copied rather than the samples, and the result points into the source record's memory.
template <typename D, typename S> void copy_planes(D &d, const S &s)
{
    d.i_frame = s.i_frame;
    d.i_csp = s.i_csp;
    d.i_planes = s.i_planes;
    d.i_type = s.i_type;
    d.i_bitdepth = s.i_bitdepth;
    for (int i = 0; i < 3; i++) {
        d.i_width[i] = s.i_width[i];
        d.i_height[i] = s.i_height[i];
        d.i_stride[i] = s.i_stride[i];
        d.p_plane[i] = s.p_plane[i];
        d.d_psnr[i] = s.d_psnr[i];
        d.d_mse[i] = s.d_mse[i];
        d.d_ssim[i] = s.d_ssim[i];
    }
    d.d_vmaf = s.d_vmaf;
}

} // namespace

// The library's record aliases the caller's planes. The samples stay in caller memory until the
// input copy.
lumo_planes_t lumo_planes_of(const lumo_picture_t &pic)
{
    lumo_planes_t d{};
    copy_planes(d, pic);
    return d;
}

// The caller's descriptor points into the library's picture, carrying its quality figures and
// timestamp.
lumo_picture_t lumo_picture_of(const lumo_planes_t &planes)
{
    lumo_picture_t d{};
    copy_planes(d, planes);
    return d;
}
