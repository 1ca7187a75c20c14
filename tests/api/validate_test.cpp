// Parameter validation: every refusal with its exact messages, the completed automatic values,
// and the parameter print.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "api/param.h"
#include "api/validate.h"

namespace {

using Mutate = void (*)(lumo_param_t *);

// 1920x1080, preset 5, constant QP: a record that validates.
struct Rec {
    lumo_param_t p;
    // Defaults depend on preset and tune. Switching to constant QP keeps the default record clear
    // of the bitrate checks that the other rate modes run, as the first refusal case shows.
    explicit Rec(int preset = 5, int tune = 0)
    {
        lumo_param_default(&p, preset, tune);
        p.rc.i_rc_mode = LUMO_RC_CQP;
    }
    // Cleanup runs as each case's record leaves scope, after any parse calls such as stat-in or
    // master-display have been applied to it.
    ~Rec() { lumo_param_cleanup(&p); }
};

// Captures standard error around lumo_validate, which prints both refusals and the "Warning:"
// clamp notices there. The return value is passed through unchanged.
int validate_capture(lumo_param_t *p, std::string *err)
{
    testing::internal::CaptureStderr();
    int r = lumo_validate(p);
    *err = testing::internal::GetCapturedStderr();
    return r;
}

struct MessageCase {
    const char *name;
    Mutate mutate;
    const char *messages; // the whole standard error output, in order
};

// Each refusal starts from a fresh default record. The expected text lists every message in print
// order, so the order of the checks is pinned too. Several checks keep running after one has
// failed, as the multi-message cases show. Switching the default record to ABR without a bitrate,
// in the default pass, trips three checks at once.
const MessageCase kRefusals[] = {
    {"defaults of the record", [](lumo_param_t *p) { p->rc.i_rc_mode = LUMO_RC_ABR; },
     "Bitrate must be set!\nAdaptive BitRate mode only support multi-pass!\nBitrate range check fail!\n"},
    {"several problems are all reported",
     [](lumo_param_t *p) {
         // Three independent failures: five streams, a frame rate of 1/1 (the check needs more
         // than 1), and a 96-sample superblock. A zero numerator or a zero denominator gets that
         // same frame-rate message.
         p->i_stream = 5;
         p->i_fps_num = 1;
         p->i_sb_size = 96;
     },
     "Input stream count error!\nFrame rate shall be more than 1\nOnly 128/64 SB size is supported\n"},
    {"fps 0/1", [](lumo_param_t *p) { p->i_fps_num = 0; }, "Frame rate shall be more than 1\n"},
    {"fps 30/0", [](lumo_param_t *p) { p->i_fps_den = 0; }, "Frame rate shall be more than 1\n"},
    {"zero width", [](lumo_param_t *p) { p->i_width = 0; },
     "Picture size 0x1080 is out of range: width and height must be 1 to 65536!\n"},
    {"negative height", [](lumo_param_t *p) { p->i_height = -16; },
     "Picture size 1920x-16 is out of range: width and height must be 1 to 65536!\n"},
    {"absurd width", [](lumo_param_t *p) { p->i_width = 1 << 20; },
     "Picture size 1048576x1080 is out of range: width and height must be 1 to 65536!\n"},
    // Sides AV1 can signal, but pools of that many samples would outgrow their 32-bit positions.
    {"65536x65536", [](lumo_param_t *p) { p->i_width = p->i_height = 65536; },
     "Picture size 65536x65536 is out of range: at most 35651584 luma samples!\n"},
    {"one sample above the cap",
     [](lumo_param_t *p) { p->i_width = 16384, p->i_height = 2176, p->i_width++; },
     "Picture size 16385x2176 is out of range: at most 35651584 luma samples!\n"},
    {"unknown chroma format", [](lumo_param_t *p) { p->i_csp = 4; },
     "Color space 4 is not supported (0: i400, 1: i420, 2: i422, 3: i444)!\n"},
    {"tile 3x1", [](lumo_param_t *p) { p->i_tile_columns = 3, p->i_tile_rows = 1; },
     "Tile columns must be power of 2\n"},
    {"tile 16x1", [](lumo_param_t *p) { p->i_tile_columns = 16, p->i_tile_rows = 1; },
     "Tile columns must larger than sb columns\nMaximum 8x8 tiles are supported!\n"},
    {"tile 8x8", [](lumo_param_t *p) { p->i_tile_columns = 8, p->i_tile_rows = 8; }, "Too large tile rows\n"},
    {"tile 1x16", [](lumo_param_t *p) { p->i_tile_columns = 1, p->i_tile_rows = 16; },
     "Tile rows must larger than sb rows\nMaximum 8x8 tiles are supported!\n"},
    {"tile 0x2", [](lumo_param_t *p) { p->i_tile_columns = 0, p->i_tile_rows = 2; },
     "The resolution of each tile is constrained to 4096x2304\nTile columns and rows must be positive!\n"
     "Tile columns must be power of 2\n"},
    {"tile 1x1 at 7680x4320",
     [](lumo_param_t *p) {
         // A single 7680x4320 tile exceeds the 4096x2304 per-tile limit; the accepted case with
         // automatic tiles splits the same size. Zero tile columns print this same per-tile
         // message before the positivity and power-of-2 checks.
         p->i_width = 7680, p->i_height = 4320;
         p->i_tile_columns = 1, p->i_tile_rows = 1;
     },
     "The resolution of each tile is constrained to 4096x2304\n"},
    {"empty last tile is not checked after another failure",
     [](lumo_param_t *p) {
         // 1080 lines at 128-sample superblocks make 9 superblock rows, so 8 tile rows pass the
         // count checks that refuse 16. Alone, 8x8 is still refused with "Too large tile rows".
         // Here a failed stream count comes first and that tile message is not printed, so this
         // check is skipped once an earlier one has failed.
         p->i_tile_columns = 8, p->i_tile_rows = 8;
         p->i_stream = 0;
     },
     "Input stream count error!\n"},
    {"bitrate-max below 1.5x",
     [](lumo_param_t *p) {
         p->rc.i_rc_mode = LUMO_RC_OABR;
         // 7000 is below 1.5x5000 = 7500. The accepted case with exactly 7500 shows the bound is
         // inclusive.
         p->rc.i_bitrate = 5000, p->rc.i_bitrate_max = 7000;
     },
     "IDR max bitrate must >= 1.5x sequence max bitrate!\n"},
    {"ABR in one pass",
     [](lumo_param_t *p) {
         // ABR needs more than one pass, and the bitrate range message follows the pass message
         // here as well.
         p->rc.i_rc_mode = LUMO_RC_ABR;
         p->rc.i_bitrate = 5000;
     },
     "Adaptive BitRate mode only support multi-pass!\nBitrate range check fail!\n"},
    {"ABR bitrate out of range",
     [](lumo_param_t *p) {
         p->rc.i_rc_mode = LUMO_RC_ABR;
         // Two passes satisfy ABR, so a bitrate of 50000 alone trips the range check.
         p->rc.i_pass = 2;
         p->rc.i_bitrate = 50000;
     },
     "Bitrate range check fail!\n"},
    {"CABR score out of range",
     [](lumo_param_t *p) {
         p->rc.i_rc_mode = LUMO_RC_CABR;
         p->rc.i_pass = 1;
         p->rc.i_bitrate = 5000;
         // A maximum score of 61 is enough to fail the range check in CABR, with the same message
         // as an out-of-range bitrate.
         p->rc.d_score_max = 61;
     },
     "Bitrate range check fail!\n"},
    {"OABR in two passes",
     [](lumo_param_t *p) {
         // OABR allows one pass only; two passes print its own message, followed by the range
         // message.
         p->rc.i_rc_mode = LUMO_RC_OABR;
         p->rc.i_pass = 2;
         p->rc.i_bitrate = 5000;
     },
     "Online Adaptive BitRate mode only support 1pass!\nBitrate range check fail!\n"},
    {"MABR in two passes",
     [](lumo_param_t *p) {
         // MABR likewise allows one pass only and prints its own message before the range message.
         p->rc.i_rc_mode = LUMO_RC_MABR;
         p->rc.i_pass = 2;
         p->rc.i_bitrate = 5000;
     },
     "MSU Average BitRate mode only support 1pass!\nBitrate range check fail!\n"},
    {"CPSNR in two passes",
     [](lumo_param_t *p) {
         // CPSNR refuses two passes, while CPSNR2 in the default pass is refused the other way,
         // for needing several passes.
         p->rc.i_rc_mode = LUMO_RC_CPSNR;
         p->rc.i_pass = 2;
     },
     "Constrained PSNR mode only support 1pass!\nBitrate range check fail!\n"},
    {"CPSNR2 in one pass", [](lumo_param_t *p) { p->rc.i_rc_mode = LUMO_RC_CPSNR2; },
     "Constrained PSNR mode needs multi-pass!\nBitrate range check fail!\n"},
    {"unknown mode", [](lumo_param_t *p) { p->rc.i_rc_mode = 9; },
     "Bitrate must be set!\nInvalid me method!\n"},
    {"keyint 0", [](lumo_param_t *p) { p->i_keyframe_max = 0; }, "Intra period must be positive!"},
    {"margin below keyint-min",
     [](lumo_param_t *p) {
         // A margin of 2 below a keyint-min of 5 is refused. The accepted clamp case shows that
         // margins larger than keyint are cut down instead.
         p->i_keyframe_min = 5;
         p->i_keyframe_margin = 2;
     },
     "i_keyframe_margin should be greater or equal to i_keyframe_min!\n"},
    {"all-intra needs keyint 1", [](lumo_param_t *p) { p->b_allintra = 1; },
     "i_keyframe_max should be 1, when allintra is on!\n"},
    {"speed ranges",
     [](lumo_param_t *p) {
         // 1001 is out of range for the minimum and -2 for the maximum; -1 is the automatic value
         // accepted later. The twice-minimum rule still fires with these values.
         p->i_speed_min = 1001;
         p->i_speed_max = -2;
     },
     "Wrong minimum encoding fps!\nWrong maximum encoding fps!\n"
     "Maximum encoding speed should be at least 2 times of minimum speed!\n"},
    {"speed max below twice min",
     [](lumo_param_t *p) {
         // 59 is one short of 2x30.
         p->i_speed_min = 30;
         p->i_speed_max = 59;
     },
     "Maximum encoding speed should be at least 2 times of minimum speed!\n"},
    {"sb-ref negative", [](lumo_param_t *p) { p->i_sb_ref = -1; },
     "Maximum referenced sb must be positive\n"},
    {"GOP coder limits",
     [](lumo_param_t *p) {
         // A second parallel GOP brings limits of its own. Keyint 151 is too large, while the
         // default 128 passes, and a keyframe margin is refused. VMAF printing and a stat-in file
         // account for the two "not currently supported" messages.
         p->i_parallel_gop = 2;
         p->i_keyframe_max = 151;
         p->i_keyframe_margin = 2;
         p->b_print_vmaf = 1;
         lumo_param_parse(p, "stat-in", "a");
     },
     "Too large keyint when GOP coder is enabled!\nKey frame margin is not supported when GOP coder is "
     "enabled!\n"
     "Enable not currently supported function!\nEnable not currently supported RC function!\n"},
    {"ultrafast one pass with loop restoration", [](lumo_param_t *p) { p->i_preset = 0, p->i_lr = 1; },
     "For ultrafast 1pass, lr should be disabled!\n"},
    {"HDR, bit depth and chroma position",
     [](lumo_param_t *p) {
         // HDR type 1, bit depth 10 and chroma sample position 1 are each refused with their own
         // message.
         p->i_hdr_type = 1;
         p->i_bitdepth = 10;
         p->i_chroma_sample_pos = 1;
     },
     "HDR parameters are not available for 8bit encoder!\nBit depth is not set correctly!\n"
     "Chroma sample position is not supported!\n"},
    {"sRGB signalling with 4:2:0",
     [](lumo_param_t *p) {
         // Primaries 1, transfer 13 and matrix 0 need both 4:4:4 and full range. This case has
         // full range with 4:2:0, the next has 4:4:4 with the default limited range, and the
         // accepted case sets both. Matrix 0 alone with 4:2:0 is refused as well.
         p->i_colorprim = 1, p->i_transfer = 13, p->i_colormatrix = 0;
         p->i_color_range = 1;
     },
     "Color configuration is not valid!\n"},
    {"sRGB signalling in limited range",
     [](lumo_param_t *p) {
         // 4:4:4 alone is not enough: the default limited range still refuses this color
         // configuration.
         p->i_colorprim = 1, p->i_transfer = 13, p->i_colormatrix = 0;
         p->i_csp = LUMO_CSP_I444;
     },
     "Color configuration is not valid!\n"},
    {"identity matrix with subsampled chroma", [](lumo_param_t *p) { p->i_colormatrix = 0; },
     "Color configuration is not valid!\n"},
    {"colour codes beyond the 8-bit fields",
     [](lumo_param_t *p) {
         // A transfer code of 256 does not fit the 0 to 255 code range, and the range flag allows
         // only 0 or 1.
         p->i_transfer = 256;
         p->i_color_range = 2;
     },
     "Color primaries, transfer and matrix codes must be 0 to 255!\nColor range must be 0 or 1!\n"},
    {"light levels",
     [](lumo_param_t *p) {
         // Both light levels exceed their range, and the average above the maximum adds a third
         // message.
         p->i_max_cll = 70000;
         p->i_max_fall = 70001;
     },
     "Content light level out of range!\nFrame average light level out of range!\n"
     "Max frame average light level should not be greater than max light level!\n"},
    {"mastering display",
     [](lumo_param_t *p) {
         // G is primary 0 and B primary 1, so G's x of 65536 and B's y of 65536 are out of range,
         // as is a white-point x of 70000. A minimum luminance of 641 above the maximum of 10 is
         // refused too. Negative coordinates are refused the same way, one message per failing
         // coordinate.
         lumo_param_parse(p, "master-display", "G(65536,1)B(1,65536)R(1,1)WP(70000,1)L(10,641)");
     },
     "Primary x[0] out of range!\nPrimary y[1] out of range!\nWhite point x out of range!\n"
     "Min luminance should not be less than max luminance!\n"},
    {"mastering display with negative primaries",
     [](lumo_param_t *p) { lumo_param_parse(p, "master-display", "G(-1,1)B(1,-2)R(1,1)WP(1,-3)L(10,1)"); },
     "Primary x[0] out of range!\nPrimary y[1] out of range!\nWhite point y out of range!\n"},
};

TEST(Validate, RefusalsPrintExactlyTheirMessages)
{
    // A fresh record per case keeps one case's mutations from leaking into the next.
    for (const MessageCase &c : kRefusals) {
        SCOPED_TRACE(c.name);
        Rec r;
        c.mutate(&r.p);
        std::string err;
        EXPECT_EQ(validate_capture(&r.p, &err), -1);
        EXPECT_EQ(err, c.messages);
    }
}

struct AcceptCase {
    const char *name;
    Mutate mutate;
    Mutate check; // EXPECTs on the completed record
    const char *messages;
};

// Each accepted record is validated, then checked for the automatic values filled in and for
// clamps. Some clamps print a warning naming the range used (B frames, QP, threads), while others,
// such as the keyframe margin and keyint-min, are silent.
const AcceptCase kAccepted[] = {
    {"1080p preset 5", [](lumo_param_t *) {},
     [](lumo_param_t *p) {
         // At the default preset 5 and 1080p, validation picks 128-sample superblocks, one tile
         // and two referenced superblocks, and leaves the speed limits off at 0.
         EXPECT_EQ(p->i_sb_size, 128);
         EXPECT_EQ(p->i_tile_columns, 1);
         EXPECT_EQ(p->i_tile_rows, 1);
         EXPECT_EQ(p->i_sb_ref, 2);
         EXPECT_EQ(p->i_parallel_frames, LUMO_DEFAULT_PARALLEL_FRAMES);
         EXPECT_EQ(p->i_threads, 1);
         EXPECT_EQ(p->i_speed_min, 0);
         EXPECT_EQ(p->i_speed_max, 0);
         EXPECT_EQ(p->rc.i_br_dec_level, 3);
         EXPECT_EQ(p->rc.b_mbtree, 1);
         EXPECT_EQ(p->b_print_ssim, 0);
     },
     ""},
    {"preset 0 at 4K",
     [](lumo_param_t *p) { p->i_preset = 0, p->i_lr = 0, p->i_width = 3840, p->i_height = 2160; },
     [](lumo_param_t *p) {
         // Preset 0 chooses 64-sample superblocks even at 4K, and loop restoration is set to 0
         // because preset 0 in one pass refuses it.
         EXPECT_EQ(p->i_sb_size, 64);
         EXPECT_EQ(p->i_tile_columns, 1); // 3840x2160 fits one tile
         EXPECT_EQ(p->i_tile_rows, 1);
         EXPECT_EQ(p->i_sb_ref, 2); // preset below 3
     },
     ""},
    {"7680x4320 automatic tiles", [](lumo_param_t *p) { p->i_width = 7680, p->i_height = 4320; },
     [](lumo_param_t *p) {
         // 7680x4320 in 2x4 tiles gives 3840x1080 per tile, within the 4096x2304 limit that
         // refuses a single tile.
         EXPECT_EQ(p->i_tile_columns, 2);
         EXPECT_EQ(p->i_tile_rows, 4);
     },
     ""},
    {"the largest picture, 8192x4352", [](lumo_param_t *p) { p->i_width = 8192, p->i_height = 4352; },
     [](lumo_param_t *p) {
         // 8192x4352 is exactly the 35651584-sample cap. 16384x2176 has the same product, and one
         // more column is refused; sides up to 65536 pass the side check but fail this cap.
         EXPECT_EQ(static_cast<int64_t>(p->i_width) * p->i_height, LUMO_MAX_PICTURE_PIXELS);
     },
     ""},
    {"tall picture gets even extra rows", [](lumo_param_t *p) { p->i_width = 1000, p->i_height = 9000; },
     [](lumo_param_t *p) {
         // 9000 lines are split into 2 tile rows of 4500 lines. Eight tile columns at 1080p fit
         // its 15 superblock columns and are kept as given.
         EXPECT_EQ(p->i_tile_columns, 1);
         EXPECT_EQ(p->i_tile_rows, 2);
     },
     ""},
    {"tile 8x1 at 1080p", [](lumo_param_t *p) { p->i_tile_columns = 8, p->i_tile_rows = 1; },
     [](lumo_param_t *p) { EXPECT_EQ(p->i_tile_columns, 8); }, ""},
    // the automatic count of frames in flight does not follow the threads (it changes the bytes)
    {"threads 8", [](lumo_param_t *p) { p->i_threads = 8; },
     [](lumo_param_t *p) {
         EXPECT_EQ(p->i_threads, 8);
         EXPECT_EQ(p->i_parallel_frames, LUMO_DEFAULT_PARALLEL_FRAMES);
     },
     ""},
    {"threads 2, parallel frames 1 kept", [](lumo_param_t *p) { p->i_threads = 2, p->i_parallel_frames = 1; },
     [](lumo_param_t *p) { EXPECT_EQ(p->i_parallel_frames, 1); }, ""},
    {"threads 100, GOPs 20", [](lumo_param_t *p) { p->i_threads = 100, p->i_parallel_gop = 20; },
     [](lumo_param_t *p) {
         // Threads clamp to 32 and parallel GOPs to 8, and the GOP warning prints first.
         EXPECT_EQ(p->i_threads, 32);
         EXPECT_EQ(p->i_parallel_frames, LUMO_DEFAULT_PARALLEL_FRAMES);
         EXPECT_EQ(p->i_parallel_gop, 8);
     },
     "Warning: --parallel-gop 20 is out of range 1..8, 8 is used\nWarning: --threads 100 is out of range "
     "1..32, 32 is used\n"},
    {"keyint 1 with margin 3", [](lumo_param_t *p) { p->i_keyframe_max = 1, p->i_keyframe_margin = 3; },
     [](lumo_param_t *p) {
         // With keyint 1 every frame is a keyframe. The margin becomes 0 and mbtree is turned off,
         // with no warning printed.
         EXPECT_EQ(p->i_keyframe_margin, 0);
         EXPECT_EQ(p->rc.b_mbtree, 0);
     },
     ""},
    {"keyint clamps margin, keyint-min and B frames",
     [](lumo_param_t *p) {
         p->i_keyframe_max = 6, p->i_keyframe_margin = 20, p->i_keyframe_min = 9;
         p->i_bframes = 40;
     },
     [](lumo_param_t *p) {
         // The margin is cut to keyint-1 = 5 and keyint-min to keyint = 6, silently; only B
         // frames, clamped to 31, print a warning. An sb-ref of 12 likewise clamps to the range
         // 1..8 with a warning.
         EXPECT_EQ(p->i_keyframe_margin, 5);
         EXPECT_EQ(p->i_keyframe_min, 6);
         EXPECT_EQ(p->i_bframes, 31);
     },
     "Warning: --bframes 40 is out of range 0..31, 31 is used\n"},
    {"sb-ref 12", [](lumo_param_t *p) { p->i_sb_ref = 12; },
     [](lumo_param_t *p) { EXPECT_EQ(p->i_sb_ref, 8); },
     "Warning: --sb-ref 12 is out of range 1..8, 8 is used\n"},
    {"caption-improve reset in CQP", [](lumo_param_t *p) { p->rc.b_caption_improve = 1; },
     [](lumo_param_t *p) { EXPECT_EQ(p->rc.b_caption_improve, 0); }, ""},
    {"caption-improve for small ABR second pass",
     [](lumo_param_t *p) {
         p->i_width = 640, p->i_height = 360;
         p->rc.i_rc_mode = LUMO_RC_ABR, p->rc.i_pass = 2, p->rc.i_bitrate = 1000;
     },
     [](lumo_param_t *p) {
         // caption-improve is switched on for this 640x360 ABR second pass, while in CQP a
         // requested caption-improve is reset to 0.
         EXPECT_EQ(p->rc.b_caption_improve, 1);
         EXPECT_EQ(p->i_sb_size, 64); // smaller side 360
     },
     ""},
    {"bitrate-max 0 and exactly 1.5x",
     [](lumo_param_t *p) {
         // Exactly 1.5x5000 = 7500 passes and is kept. CVMAF in one pass only warns, and it
         // switches VMAF printing on.
         p->rc.i_rc_mode = LUMO_RC_OABR, p->rc.i_bitrate = 5000, p->rc.i_bitrate_max = 7500;
     },
     [](lumo_param_t *p) { EXPECT_EQ(p->rc.i_bitrate_max, 7500); }, ""},
    {"CVMAF in one pass is only a warning",
     [](lumo_param_t *p) { p->rc.i_rc_mode = LUMO_RC_CVMAF, p->rc.i_bitrate = 5000; },
     [](lumo_param_t *p) { EXPECT_EQ(p->b_print_vmaf, 1); },
     "Constrained Vmaf mode only support multi-pass!\n"},
    {"QP limits clamp",
     [](lumo_param_t *p) {
         p->rc.i_qp_min = 0, p->rc.i_qp_max = 300, p->rc.i_qp = 400, p->rc.i_br_dec_level = 2;
     },
     [](lumo_param_t *p) {
         // QP values clamp into 1..255, and br-dec 2 is kept.
         EXPECT_EQ(p->rc.i_qp_min, 1);
         EXPECT_EQ(p->rc.i_qp_max, 255);
         EXPECT_EQ(p->rc.i_qp, 255);
         EXPECT_EQ(p->rc.i_br_dec_level, 2);
     },
     "Warning: --qp-min 0 is out of range 1..255, 1 is used\nWarning: --qp-max 300 is out of range 1..255, "
     "255 is used\nWarning: --qp 400 is out of range 1..255, 255 is used\n"},
    {"QP below the minimum",
     [](lumo_param_t *p) { p->rc.i_qp_min = 50, p->rc.i_qp_max = 40, p->rc.i_qp = 10; },
     [](lumo_param_t *p) {
         // qp-max is clamped against qp-min first, giving 50, and qp is then clamped into the
         // updated range 50..50, as the two warning texts show.
         EXPECT_EQ(p->rc.i_qp_max, 50);
         EXPECT_EQ(p->rc.i_qp, 50);
     },
     "Warning: --qp-max 40 is out of range 50..255, 50 is used\nWarning: --qp 10 is out of range 50..50, 50 "
     "is used\n"},
    {"small picture", [](lumo_param_t *p) { p->i_width = 64, p->i_height = 48, p->i_threads = 4; },
     [](lumo_param_t *p) {
         // At 64x48, threads, parallel frames, mbtree, CDEF and loop restoration are all cut back.
         EXPECT_EQ(p->i_sb_size, 64);
         EXPECT_EQ(p->i_threads, 1);
         EXPECT_EQ(p->i_parallel_frames, 1);
         EXPECT_EQ(p->rc.b_mbtree, 0);
         EXPECT_EQ(p->b_cdef, 0);
         EXPECT_EQ(p->i_lr, 0);
     },
     ""},
    {"i400 drops loop restoration", [](lumo_param_t *p) { p->i_csp = LUMO_CSP_I400; },
     [](lumo_param_t *p) {
         // Monochrome turns loop restoration off but keeps CDEF.
         EXPECT_EQ(p->i_lr, 0);
         EXPECT_EQ(p->b_cdef, 1);
     },
     ""},
    {"all-intra preset 3 at 1080p",
     [](lumo_param_t *p) { p->b_allintra = 1, p->i_keyframe_max = 1, p->i_preset = 3; },
     [](lumo_param_t *p) {
         // All-intra at preset 3 uses 64-sample superblocks and no CDEF at 1080p, but 128-sample
         // superblocks at 8K.
         EXPECT_EQ(p->i_sb_size, 64);
         EXPECT_EQ(p->b_cdef, 0);
     },
     ""},
    {"all-intra preset 3 at 8K",
     [](lumo_param_t *p) {
         p->b_allintra = 1, p->i_keyframe_max = 1, p->i_preset = 3;
         p->i_width = 7680, p->i_height = 4320;
     },
     [](lumo_param_t *p) { EXPECT_EQ(p->i_sb_size, 128); }, ""},
    {"preset 2 tune 1 one pass", [](lumo_param_t *p) { p->i_preset = 2, p->i_tune = LUMO_TUNE_SUBJECT; },
     [](lumo_param_t *p) {
         // Preset 2 with tune 1 at 1080p chooses 64-sample superblocks. An automatic film grain of
         // -1 becomes 1 with tune 1.
         EXPECT_EQ(p->i_sb_size, 64);
         EXPECT_EQ(p->i_sb_ref, 2);
     },
     ""},
    {"film grain automatic with tune 1",
     [](lumo_param_t *p) { p->i_film_grain = -1, p->i_tune = LUMO_TUNE_SUBJECT; },
     [](lumo_param_t *p) { EXPECT_EQ(p->i_film_grain, 1); }, ""},
    {"film grain off outside 1280..2048 wide",
     [](lumo_param_t *p) { p->i_film_grain = 2, p->i_width = 3840, p->i_height = 2160; },
     [](lumo_param_t *p) { EXPECT_EQ(p->i_film_grain, 0); }, ""},
    {"film grain clamped, off for i444",
     [](lumo_param_t *p) { p->i_film_grain = 9, p->i_csp = LUMO_CSP_I444; },
     [](lumo_param_t *p) { EXPECT_EQ(p->i_film_grain, 0); },
     "Warning: --film-grain 9 is out of range -1..3, 3 is used\n"},
    {"film grain clamped to 3", [](lumo_param_t *p) { p->i_film_grain = 9; },
     [](lumo_param_t *p) { EXPECT_EQ(p->i_film_grain, 3); },
     "Warning: --film-grain 9 is out of range -1..3, 3 is used\n"},
    {"tune SSIM switches SSIM on", [](lumo_param_t *p) { p->i_tune = LUMO_TUNE_SSIM; },
     [](lumo_param_t *p) { EXPECT_EQ(p->b_print_ssim, 1); }, ""},
    {"tune VMAF with stat-out switches VMAF on",
     [](lumo_param_t *p) {
         // With tune VMAF and a stat-out file, VMAF printing turns on; tune SSIM alone turns SSIM
         // printing on.
         p->i_tune = LUMO_TUNE_VMAF;
         lumo_param_parse(p, "stat-out", "s.log");
     },
     [](lumo_param_t *p) { EXPECT_EQ(p->b_print_vmaf, 1); }, ""},
    {"automatic speed, CQP at preset 2",
     [](lumo_param_t *p) { p->i_preset = 2, p->i_speed_min = -1, p->i_speed_max = -1; },
     [](lumo_param_t *p) {
         // The maximum is four times the minimum: 222x4 = 888.
         EXPECT_EQ(p->i_speed_min, 222); // between (84, 180) and (124, 250)
         EXPECT_EQ(p->i_speed_max, 888);
     },
     ""},
    {"automatic speed, bit-rate mode at preset 2",
     [](lumo_param_t *p) {
         p->i_preset = 2, p->i_speed_min = -1, p->i_speed_max = -1;
         p->rc.i_rc_mode = LUMO_RC_OABR, p->rc.i_bitrate = 5000;
     },
     [](lumo_param_t *p) {
         EXPECT_EQ(p->i_sb_size, 128);
         // 5000 kbps at the default 25 fps is 200000 bits a frame. Over 1920x1080/16384 = 126.6
         // superblocks of 128, that makes about 1580 bits each. The maximum is again four times
         // the minimum, 272.
         EXPECT_EQ(p->i_speed_min, 68); // 1580 bits per superblock
         EXPECT_EQ(p->i_speed_max, 272);
     },
     ""},
    {"automatic speed is off beyond preset 2",
     [](lumo_param_t *p) { p->i_speed_min = -1, p->i_speed_max = -1; },
     [](lumo_param_t *p) {
         // At the default preset 5, the -1 requests end as 0. A minimum of 30 with the maximum
         // left at its default 0 is also accepted, so the twice-minimum rule does not refuse it.
         EXPECT_EQ(p->i_speed_min, 0);
         EXPECT_EQ(p->i_speed_max, 0);
     },
     ""},
    {"minimum speed without a maximum", [](lumo_param_t *p) { p->i_speed_min = 30; },
     [](lumo_param_t *p) { EXPECT_EQ(p->i_speed_min, 30); }, ""},
    {"CUVA 10-bit SDR forces BT.709 tv range",
     [](lumo_param_t *p) { p->i_sdr_type = 2, p->i_color_range = 1, p->i_colorprim = 9; },
     [](lumo_param_t *p) {
         // SDR type 2 replaces the given primaries and range: primaries, transfer and matrix
         // become 1, and the range becomes 0.
         EXPECT_EQ(p->i_colormatrix, 1);
         EXPECT_EQ(p->i_color_range, 0);
         EXPECT_EQ(p->i_colorprim, 1);
         EXPECT_EQ(p->i_transfer, 1);
     },
     ""},
    {"sRGB signalling with full-range 4:4:4",
     [](lumo_param_t *p) {
         // Matrix 0 is kept once chroma is 4:4:4 and the range is full.
         p->i_colorprim = 1, p->i_transfer = 13, p->i_colormatrix = 0;
         p->i_csp = LUMO_CSP_I444, p->i_color_range = 1;
     },
     [](lumo_param_t *p) { EXPECT_EQ(p->i_colormatrix, 0); }, ""},
    {"preset and tune set by name are clamped", [](lumo_param_t *p) { p->i_preset = 42, p->i_tune = -1; },
     [](lumo_param_t *p) {
         // The preset clamps to 0..9 and the tune to 0..3, each with a warning.
         EXPECT_EQ(p->i_preset, 9);
         EXPECT_EQ(p->i_tune, 0);
     },
     "Warning: --preset 42 is out of range 0..9, 9 is used\nWarning: --tune -1 is out of range 0..3, 0 is "
     "used\n"},
};

TEST(Validate, AcceptedRecordsAreCompleted)
{
    for (const AcceptCase &c : kAccepted) {
        SCOPED_TRACE(c.name);
        Rec r;
        c.mutate(&r.p);
        std::string err;
        EXPECT_EQ(validate_capture(&r.p, &err), 0);
        EXPECT_EQ(err, c.messages);
        c.check(&r.p);
    }
}

TEST(Validate, NullRecordFails)
{
    // A null record is refused with -1.
    EXPECT_EQ(lumo_validate(nullptr), -1);
}

std::string print_to_string(const lumo_param_t *p)
{
    // The parameter print goes to a temporary file. The position after writing gives the length to
    // read back after rewinding.
    std::FILE *f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    lumo_param_fprint(f, p);
    std::string s(static_cast<size_t>(std::ftell(f)), '\0');
    std::rewind(f);
    EXPECT_EQ(std::fread(s.data(), 1, s.size(), f), s.size());
    std::fclose(f);
    return s;
}

// The closing rule is 78 dashes, as wide as the title line: 26 dashes, a space, the 24-character
// title, a space and 26 dashes.
const std::string kRule78(78, '-');

TEST(ParamPrint, CompletedRecordsPrintExactly)
{
    struct Case {
        const char *name;
        Mutate mutate;
        const char *expected;
    };
    // The 1080p defaults print CQP with QP 108, keyint 128, GOP 16 and tiles 1x1, and the CPU list
    // shows the four flags set before each case.
    const Case cases[] = {
        {"1080p CQP", [](lumo_param_t *) {},
         "-------------------------- LUMO Encoding Parameters --------------------------\n"
         "Threads 1, Parallel frames 4, CPU flag: SSSE3,SSE42,AVX,AVX2,\n"
         "Profile Main, Level 4.0, Tier Main, Resolution 1920x1080, fps 25/1, allintra 0\n"
         "CP 1, CP Unspecified, TC Unspecified, MC Unspecified, UV_pos Unknown, Range tv,\n"
         "rc-mode CQP, mbtree 1, pass 0, QP 108, Intra-period 128, GOP 16, tile 1x1,\n"
         "preset medium, tune PSNR, enabled quality metric : PSNR,\n"
         "Deblock 1, EDO 0, CDEF 1, LR 1, FG 0, sb_size 128, sb_ref_max 2, RDOQ 1, range 128,\n"},
        {"ABR second pass with HDR metadata, 4K60, 4:4:4",
         [](lumo_param_t *p) {
             // Parallel GOP and the speed range appear on the second line only when set. 4:4:4
             // prints the High profile, and the light levels and mastering display get their own
             // items.
             p->i_cpu = LUMO_CPU_SSSE3 | LUMO_CPU_AVX2;
             p->i_width = 3840, p->i_height = 2160, p->i_fps_num = 60;
             p->i_csp = LUMO_CSP_I444;
             p->i_colorprim = 9, p->i_transfer = 16, p->i_colormatrix = 9, p->i_color_range = 1;
             lumo_param_parse(p, "max-cll", "1000,400");
             lumo_param_parse(p, "master-display",
                              "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)");
             p->rc.i_rc_mode = LUMO_RC_ABR, p->rc.i_pass = 2, p->rc.i_bitrate = 20000,
             p->rc.i_bitrate_max = 60000;
             p->i_threads = 4, p->i_speed_min = 20, p->i_speed_max = 80, p->i_parallel_gop = 2;
             p->i_tune = LUMO_TUNE_SSIM;
             p->i_preset = 9;
         },
         "-------------------------- LUMO Encoding Parameters --------------------------\n"
         "Parallel GOP 2, Threads 4, Parallel frames 4, Min/Max speed 20/80, CPU flag: SSSE3,AVX2,\n"
         "Profile High, Level 5.1, Tier High, Resolution 3840x2160, fps 60/1, allintra 0\n"
         "CP 3, CP BT.2020, TC SMPTE 2084, MC BT.2020 YCbCr, UV_pos Unknown, Range full, cll/fall 1000/400,\n"
         "master-display G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1),\n"
         "rc-mode ABR, mbtree 1, pass 2, rate-max 20000(kbps), score-avg/min 40.50/38.50, br-dec 3, "
         "Intra-period 128, GOP 16, tile 1x1,\n"
         "preset placebo, tune SSIM, enabled quality metric : PSNR,SSIM,\n"
         "Deblock 1, EDO 0, CDEF 1, LR 1, FG 0, sb_size 128, sb_ref_max 2, RDOQ 1, range 128,\n"},
        {"small CPSNR 4:2:2 with VMAF, level below 4.0",
         [](lumo_param_t *p) {
             // No CPU flags print an empty list. 4:2:2 prints the Professional profile with no
             // tier item, and 42.125 prints with two decimals as 42.12.
             p->i_cpu = 0;
             p->i_width = 640, p->i_height = 360, p->i_fps_num = 30000, p->i_fps_den = 1001;
             p->i_csp = LUMO_CSP_I422;
             p->rc.i_rc_mode = LUMO_RC_CPSNR, p->rc.d_score_avg = 42.125;
             p->b_print_vmaf = 1;
             p->i_preset = 0, p->i_lr = 0, p->b_rdoq = 0, p->i_me_range = 32;
             p->i_tune = LUMO_TUNE_VMAF;
         },
         "-------------------------- LUMO Encoding Parameters --------------------------\n"
         "Threads 1, Parallel frames 4, CPU flag: \n"
         "Profile Professional, Level 2.1, Resolution 640x360, fps 30000/1001, allintra 0\n"
         "CP 2, CP Unspecified, TC Unspecified, MC Unspecified, UV_pos Unknown, Range tv,\n"
         "rc-mode CPSNR, mbtree 1, pass 0, score-avg 42.12, Intra-period 128, GOP 16, tile 1x1,\n"
         "preset ultrafast, tune VMAF, enabled quality metric : PSNR,VMAF,\n"
         "Deblock 1, EDO 0, CDEF 1, LR 0, FG 0, sb_size 64, sb_ref_max 2, RDOQ 0, range 32,\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rec r;
        // Fixes the CPU flags before each mutation, so the first case prints exactly these four;
        // the later cases override them.
        r.p.i_cpu = LUMO_CPU_SSSE3 | LUMO_CPU_SSE42 | LUMO_CPU_AVX | LUMO_CPU_AVX2;
        c.mutate(&r.p);
        std::string err;
        // Streams the captured error text, so a refused record shows why it failed.
        ASSERT_EQ(validate_capture(&r.p, &err), 0) << err;
        EXPECT_EQ(print_to_string(&r.p), std::string(c.expected) + kRule78 + "\n");
    }
}

TEST(ParamPrint, OutOfTableCodesDoNotReadPastTheNames)
{
    Rec r;
    // Every code lies outside its name table, and the rate mode, preset and tune are out of range
    // too.
    r.p.i_colorprim = 22, r.p.i_transfer = 200, r.p.i_colormatrix = 99, r.p.i_chroma_sample_pos = 7;
    r.p.i_color_range = 5, r.p.rc.i_rc_mode = 12, r.p.i_preset = 40, r.p.i_tune = -2;
    std::string s = print_to_string(&r.p);
    // Each out-of-table code prints as Unknown instead of a table name.
    EXPECT_NE(s.find("CP Unknown, TC Unknown, MC Unknown, UV_pos Unknown, Range Unknown,"),
              std::string::npos);
    EXPECT_NE(s.find("rc-mode Unknown,"), std::string::npos);
    EXPECT_NE(s.find("preset Unknown, tune Unknown,"), std::string::npos);

    // lumo_param_print writes to standard error the same text that lumo_param_fprint writes to a
    // file.
    testing::internal::CaptureStderr();
    lumo_param_print(&r.p);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), s);
}

} // namespace
