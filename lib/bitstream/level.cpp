// Level and tier choice from the AV1 level limits.
#include "bitstream/level.h"

#include "common/settings.h"

namespace {

// Picks the AV1 seq_level_idx and tier for a stream. lumo_level_sample_rate turns size and frame
// rate into luma samples per second, and lumo_level_estimate_mbps turns the rate-control settings
// into a bitrate estimate. lumo_level_choose then scans kLevels from the lowest index for the
// first defined entry that holds every limit. lumo_level_choose_param chains the three from one
// settings record, and lumo_level_name turns the index into text.
struct level_limits_t {
    // Picture area limit, checked apart from width and height: 8192x4352 is within the 5.0 width
    // and height, but its 35651584 samples exceed 8912896, so it needs 6.0.
    int64_t i_pic_size;
    int i_width;
    int i_height;
    int64_t i_display_rate; // luma samples per second
    float f_main_mbps;
    float f_high_mbps; // levels below 4.0 have no high tier: same as main
    bool b_defined;    // levels the AV1 standard has not defined are never chosen
};

// Indices 0..23 = levels 2.0 .. 7.3. Undefined levels repeat the limits of the level
// before them; they are never the smallest fitting index, and 7.x are skipped.
constexpr level_limits_t kLevels[24] = {
    {147456, 2048, 1152, 4423680, 1.5f, 1.5f, true},              // 2.0
    {278784, 2816, 1584, 8363520, 3.0f, 3.0f, true},              // 2.1
    {278784, 2816, 1584, 8363520, 3.0f, 3.0f, false},             // 2.2
    {278784, 2816, 1584, 8363520, 3.0f, 3.0f, false},             // 2.3
    {665856, 4352, 2448, 19975680, 6.0f, 6.0f, true},             // 3.0
    {1065024, 5504, 3096, 31950720, 10.0f, 10.0f, true},          // 3.1
    {1065024, 5504, 3096, 31950720, 10.0f, 10.0f, false},         // 3.2
    {1065024, 5504, 3096, 31950720, 10.0f, 10.0f, false},         // 3.3
    {2359296, 6144, 3456, 70778880, 12.0f, 30.0f, true},          // 4.0
    {2359296, 6144, 3456, 141557760, 20.0f, 50.0f, true},         // 4.1
    {2359296, 6144, 3456, 141557760, 20.0f, 50.0f, false},        // 4.2
    {2359296, 6144, 3456, 141557760, 20.0f, 50.0f, false},        // 4.3
    {8912896, 8192, 4352, 267386880, 30.0f, 100.0f, true},        // 5.0
    {8912896, 8192, 4352, 534773760, 40.0f, 160.0f, true},        // 5.1
    {8912896, 8192, 4352, 1069547520, 60.0f, 240.0f, true},       // 5.2
    {8912896, 8192, 4352, 1069547520, 60.0f, 240.0f, true},       // 5.3
    {35651584, 16384, 8704, 1069547520, 60.0f, 240.0f, true},     // 6.0
    {35651584, 16384, 8704, 2139095040, 100.0f, 480.0f, true},    // 6.1
    {35651584, 16384, 8704, 4278190080LL, 160.0f, 800.0f, true},  // 6.2
    {35651584, 16384, 8704, 4278190080LL, 160.0f, 800.0f, true},  // 6.3
    {35651584, 16384, 8704, 4278190080LL, 160.0f, 800.0f, false}, // 7.0
    {35651584, 16384, 8704, 4278190080LL, 160.0f, 800.0f, false}, // 7.1
    {35651584, 16384, 8704, 4278190080LL, 160.0f, 800.0f, false}, // 7.2
    {35651584, 16384, 8704, 4278190080LL, 160.0f, 800.0f, false}, // 7.3
};

// Bits per luma sample assumed at a base QP, for the constant-quality modes.
float qp_bits_per_sample(int i_qp)
{
    // Higher QP assumes fewer bits per sample; e.g. QP 25 falls in the 21..30 band and gives 0.5.
    if (i_qp >= 41)
        return 0.1f;
    if (i_qp >= 31)
        return 0.3f;
    if (i_qp >= 21)
        return 0.5f;
    if (i_qp >= 13)
        return 1.0f;
    if (i_qp >= 9)
        return 1.5f;
    return 2.0f;
}

const char *const kNames[24] = {"2.0", "2.1", "2.2", "2.3", "3.0", "3.1", "3.2", "3.3",
                                "4.0", "4.1", "4.2", "4.3", "5.0", "5.1", "5.2", "5.3",
                                "6.0", "6.1", "6.2", "6.3", "7.0", "7.1", "7.2", "7.3"};

} // namespace

// Example: 1920x1080 at 30000/1001 gives 2073600 * 30000 / 1001 = 62145854 after truncation.
uint64_t lumo_level_sample_rate(int i_width, int i_height, unsigned i_fps_num, unsigned i_fps_den)
{
    if (i_width <= 0 || i_height <= 0 || i_fps_den == 0)
        return 0;
    // The width*height product is formed in 64 bits and the multiplication by the numerator in 128
    // bits, so no step overflows before the division.
    unsigned __int128 r =
        static_cast<unsigned __int128>(static_cast<uint64_t>(i_width) * i_height) * i_fps_num;
    r /= i_fps_den;
    // Results beyond 64 bits saturate, so every level's rate check fails for them.
    return r > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(r);
}

float lumo_level_estimate_mbps(int i_rc_mode, int i_qp, int i_bitrate, int i_bitrate_max,
                               uint64_t i_sample_rate)
{
    switch (i_rc_mode) {
    case LUMO_RC_MODE_CQP:
    case LUMO_RC_MODE_CPSNR:
    case LUMO_RC_MODE_CPSNR2:
        // Constant-quality modes have no bitrate target, so bits per sample times samples per
        // second gives the estimate: 62208000 samples/s at QP 25 is 62208000 * 0.5 / 1e6 = 31.104
        // Mbit/s.
        return static_cast<float>(i_sample_rate) * qp_bits_per_sample(i_qp) / 1000000.0f;
    case LUMO_RC_MODE_ABR:
    case LUMO_RC_MODE_OABR:
    case LUMO_RC_MODE_CABR:
    case LUMO_RC_MODE_CVMAF:
        // Dividing by 1000 gives Mbit/s, so the bitrate is taken in kbit/s.
        return static_cast<float>(i_bitrate_max) / 1000.0f;
    default:
        return static_cast<float>(i_bitrate) * 2.45f / 1000.0f;
    }
}

// Example: 1920x1080 at 30/1 is 2073600 samples per picture and 62208000 per second. 3.1 fails on
// area (1065024), while 4.0 holds (2359296, 70778880). A 20 Mbit/s estimate then gives index 8
// with tier 1, since 20 exceeds the 12 Mbit/s main limit but not the 30 high limit.
int lumo_level_choose(int i_width, int i_height, unsigned i_fps_num, unsigned i_fps_den, float f_mbps,
                      int *p_level_idx, int *p_tier)
{
    *p_level_idx = LUMO_LEVEL_MAX_PARAMETERS;
    *p_tier = 0;
    if (i_width <= 0 || i_height <= 0 || i_fps_den == 0)
        return -1;
    const int64_t area = static_cast<int64_t>(i_width) * i_height;
    const uint64_t rate = lumo_level_sample_rate(i_width, i_height, i_fps_num, i_fps_den);
    for (int i = 0; i < 24; i++) {
        const level_limits_t &l = kLevels[i];
        if (!l.b_defined)
            continue;
        // The estimate is compared with the high-tier limit, so a stream that fits only the high
        // tier keeps the lower level instead of moving up.
        if (i_width <= l.i_width && i_height <= l.i_height && area <= l.i_pic_size &&
            rate <= static_cast<uint64_t>(l.i_display_rate) && f_mbps <= l.f_high_mbps) {
            *p_level_idx = i;
            *p_tier = f_mbps > l.f_main_mbps;
            return 0;
        }
    }
    // No defined level holds the stream. This is still success, with the max-parameters index set
    // above.
    return 0;
}

int lumo_level_choose_param(const lumo_settings_t *p, int *p_level_idx, int *p_tier)
{
    uint64_t rate = lumo_level_sample_rate(p->i_width, p->i_height, p->i_fps_num, p->i_fps_den);
    float mbps =
        lumo_level_estimate_mbps(p->rc.i_rc_mode, p->rc.i_qp, p->rc.i_bitrate, p->rc.i_bitrate_max, rate);
    return lumo_level_choose(p->i_width, p->i_height, p->i_fps_num, p->i_fps_den, mbps, p_level_idx, p_tier);
}

const char *lumo_level_name(int i_level_idx)
{
    if (i_level_idx >= 0 && i_level_idx < 24)
        return kNames[i_level_idx];
    return i_level_idx == LUMO_LEVEL_MAX_PARAMETERS ? "max" : "?";
}
