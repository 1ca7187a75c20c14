// Command line: two-scan preset order, value forms, scanner errors and exit results, post-scan
// checks, frame byte size, Y4M auto-detection and the exact help text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/param.h"
#include "api/validate.h"
#include "lumo/lumo.h"
#include "options.h"
#include "tmp_path.h"

namespace {

// Drives lumo_cli_parse with built argument lists and checks its return code, the parameter
// record, the front-end option record and the exact text on standard output and standard error.
// CliRun turns owned strings into a null-terminated argv, captures both streams around one parse
// and frees the record afterwards. with_files supplies the smallest accepted command line, so each
// case adds only what it tests. Some tests then run lumo_validate on the parsed record, call
// lumo_cli_frame_size directly, or walk the lumo_cli_options table through the library's own
// parser. kHelp is compared byte for byte, so any change to the printed help must be copied here,
// tabs and spacing included.
const char kHelp[] =
    "\n"
    "Syntax: lumoenc [options] --input infile --output outfile\n"
    "    infile can only be YUV\n"
    "    outfile is AV1 ivf file\n"
    "\n"
    "============================================================================\n"
    "\n"
    "Standalone Executable Options:\n"
    "-h/--help        \tShow this help text\n"
    "-v/--version     \tShow version text\n"
    "   --csv         \tCSV log file, appends one line per run\n"
    "-o/--output      \tBitstream output file name\n"
    "   --recon       \tRecon file name\n"
    "   --recursive   \tUse recursive encoding mode, read yuv from start position when reach end of file\n"
    "\n"
    "Input Options:\n"
    "-i/--input       \tRaw YUV or Y4M input file name\n"
    "   --stream      \tNumber of parallel input streams\n"
    "   --input-res   \tSource picture size [w x h], auto-detect if Y4M\n"
    "   --fps         \tFrame rate num, auto-detect if Y4M\n"
    "   --input-csp   \tColor space of internal pictures, 0: i400, 1: i420, 2: i422, 3: i444, Default 1\n"
    "   --frame-skip  \tNumber of frames to skip at start of input file\n"
    "-f/--frames      \tNumber of frames to be encoded (0 implies all)\n"
    "   --colorprim   \tSpecify color primaries from  reserved, bt709, unknown, reserved, bt470m, bt470bg, "
    "smpte170m, smpte240m, film, bt2020, smpte428, smpte431, smpte432. Default undef\n"
    "   --transfer    \tSpecify transfer characteristics from reserved, bt709, unknown, reserved, bt470m, "
    "bt470bg, smpte170m, smpte240m, linear, log100, log316, iec61966-2-4, bt1361e, iec61966-2-1, bt2020-10, "
    "bt2020-12, smpte2084, smpte428, arib-std-b67. Default undef\n"
    "   --colormatrix \tSpecify color matrix setting from undef, bt709, fcc, bt470bg, smpte170m, smpte240m, "
    "GBR, YCgCo, bt2020nc, bt2020c, smpte2085, chroma-derived-nc, chroma-derived-c, ictcp. Default undef\n"
    "   --max-cll     \tMax content and frame-average light level, format: cll,fall\n"
    "   --master-display\tSMPTE ST 2086 master display info, format: G(x,y)B(x,y)R(x,y)WP(x,y)L(max,min)\n"
    "   --sdr-type    \tSpecify SDR type, 0: SDR, 1: CUVA SDR, 2: CUVA 10bit SDR, Default 0\n"
    "   --hdr-type    \tSpecify HDR type, 0: HDR, 1: CUVA HDR, Default 0\n"
    "   --signal      \tsignal type, 0 PQ, 1 HLG\n"
    "   --lumocuva-file\tLUMOCUVA lut file name\n"
    "\n"
    "Preset and Tune:\n"
    "-p/--preset      \tencoding preset, from 0(fastest) to 9(placebo)\n"
    "-u/--tune        \tencoding tune, 0: PSNR, 1: SUBJECT, 2: SSIM, 3: VMAF\n"
    "\n"
    "Frame Structure Options:\n"
    "   --keyint      \tkey frame interval\n"
    "   --bframes     \tmax number of B frames in a GOP\n"
    "   --tile        \ttile split [w x h] of each frame\n"
    "\n"
    "Rate Control Options:\n"
    "   --print-ssim  \tprint SSIM value of each frame\n"
    "   --print-vmaf  \tprint VMAF value of each frame\n"
    "   --cal-vigil   \tcalc vigil for 2pass\n"
    "   --rc-mode     \trate control mode - 0: ConstQP, 1: ABR (default:1), 2: VBR, 3: CABR\n"
    "   --mbtree      \twhether use mbtree algorithm\n"
    "   --qpfile      \tqp file name\n"
    "   --deltaqfile  \tdelta q file name\n"
    "   --pass        \tusing which pass stategy\n"
    "   --stat-in     \tn-pass stat input filename, seperate by ','\n"
    "   --stat-out    \tn-pass stat output filename\n"
    "-q/--qp          \tBase QP for CQP mode\n"
    "-b/--bitrate     \ttarget rate (kbps) for ABR mode\n"
    "   --bitrate-max \tmaximum idr rate (kbps) for ABR mode\n"
    "   --bitrate-dec \tbitrate decrease level, -1: auto, 0: minimum, 3: maximum (almost same as 8bit "
    "online)\n"
    "   --score-avg   \ttarget average score\n"
    "   --score-min   \ttarget minimum score\n"
    "   --score-max   \ttarget maximum score\n"
    "   --qp-min      \tMinimum QP\n"
    "   --qp-max      \tMaximum QP\n"
    "\n"
    "Speed Options:\n"
    "-t/--threads     \tNumber of threads for encoding\n"
    "   --parallel-gop\tNumber of parallel intra period\n"
    "   --parallel-frames\tNumber of parallel encoding frames within an intra period\n"
    "   --speed-min   \tMinimum encoding speed\n"
    "   --speed-max   \tMaximum encoding speed\n"
    "   --sb-size     \tSb size, can only be 128 or 64, 64 has higher parallelism and coding loss\n"
    "   --sb-ref      \tMaximum referenced sb distance in inter prediction, 0 for AUTO\n"
    "   --scc-tool    \tUse screen content tools\n"
    "   --allintra    \tUse special algorithm for all-intra mode\n"
    "   --mode-in     \tInput mode filename\n"
    "   --mode-out    \tOutput mode filename\n"
    "   --idr_movback \tInsert IDR frame, mov pre IDR back\n"
    "\n"
    "Filter Options:\n"
    "   --deblock     \tUse deblock filter\n"
    "   --cdef        \tUse CDEF filter\n"
    "   --film-grain  \t-1: auto, 0: disable, 1: online, 2: debug (denoised), 3: debug (input)\n"
    "   --tf          \tTemporal filtering of hidden reference frames, 0: off, 1: on (default)\n"
    "   --arf-yuv     \tarf frames yuv name\n"
    "   --caption-improve\tuse lower qp for caption area\n";

// The library's by-name entry points, as the front end receives them.
lumo_api_t test_api()
{
    // Zero-initialised so that entry points not set here are null rather than garbage; the parse
    // in these tests is only handed the default, cleanup and parse functions.
    lumo_api_t api = {};
    api.param_default = lumo_param_default;
    api.param_cleanup = lumo_param_cleanup;
    api.param_parse = lumo_param_parse;
    return api;
}

// One complete parse per object: the constructor does all the work, so each test reads result,
// param, opt, out and err as plain fields. The object must outlive any use of opt, since opt's
// file names point into argv, which points into words.
struct CliRun {
    std::vector<std::string> words; // keeps the texts that opt points into
    std::vector<char *> argv;
    lumo_param_t param;
    cli_opt_t opt;
    int result = 0;
    std::string out, err;

    // Taking args by value and moving it in lets callers pass temporaries such as with_files(...)
    // without a copy.
    explicit CliRun(std::vector<std::string> args) : words(std::move(args))
    {
        // The program name is prepended so the scanner's own error messages begin with "lumoenc",
        // which RefusedCommandLines checks.
        words.insert(words.begin(), "lumoenc");
        for (std::string &w : words)
            argv.push_back(w.data());
        // The trailing null gives argv[argc] == nullptr, the layout a C main receives;
        // words.size() still counts only the real words.
        argv.push_back(nullptr);
        lumo_api_t api = test_api();
        // Both streams are captured before the call because help, version and usage messages go to
        // standard output while scanner errors go to standard error, and tests compare each one
        // exactly.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        result = lumo_cli_parse(static_cast<int>(words.size()), argv.data(), &api, &param, &opt);
        err = testing::internal::GetCapturedStderr();
        out = testing::internal::GetCapturedStdout();
    }
    // Runs on failed parses too; the record is passed to cleanup whatever result the parse
    // returned.
    ~CliRun() { lumo_param_cleanup(&param); }
};

// The smallest command line the tests expect to succeed: a YUV input name, an IVF output name and
// a 64x48 size. The extra options go after the file options, so a later value of the same option
// replaces these.
std::vector<std::string> with_files(std::vector<std::string> extra)
{
    std::vector<std::string> a = {"--input", "in.yuv", "--output", "out.ivf", "--input-res", "64x48"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

// The record with its owned texts cleared, for comparing two parses.
std::vector<unsigned char> plain_bytes(lumo_param_t p)
{
    // p is a copy, so clearing its pointers leaves the caller's record intact. Each parse
    // allocates its own texts, so two equal records would still differ in these addresses.
    p.p_input_res = nullptr;
    p.p_cuva_file = p.p_mode_in = p.p_mode_out = p.p_arf_yuv = nullptr;
    p.rc.p_qpfile = p.rc.p_deltaqfile = p.rc.p_stat_out = nullptr;
    p.rc.p_stat_in = nullptr;
    // Every byte of the struct is copied, so two parses compare equal here only if all non-pointer
    // fields match exactly.
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&p);
    return std::vector<unsigned char>(b, b + sizeof(p));
}

TEST(CliHelp, ExactTextForNoArgumentsAndHelpOptions)
{
    // Cases cover no arguments at all, both spellings, --help after other options (it still wins
    // and nothing else is reported), and the unique prefix "--he".
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {}, {"-h"}, {"--help"}, {"--qp", "3", "--help", "--input", "x"}, {"--he"}}) {
        SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
        CliRun r(args);
        EXPECT_EQ(r.result, LUMO_CLI_EXIT);
        EXPECT_EQ(r.out, kHelp);
        EXPECT_EQ(r.err, "");
    }
}

// The preset and tune are applied before the other options, whatever their order, so a preset's
// defaults never overwrite an explicit value such as --qp.
TEST(CliParse, PresetAndTuneApplyBeforeEveryOtherOption)
{
    // Same options in opposite order; if the preset were applied where it appears, b's preset
    // would reset the qp set before it and the records would differ.
    CliRun a(with_files({"--preset", "slow", "--qp", "30"}));
    CliRun b(with_files({"--qp", "30", "--preset", "slow"}));
    ASSERT_EQ(a.result, LUMO_CLI_OK);
    ASSERT_EQ(b.result, LUMO_CLI_OK);
    EXPECT_EQ(a.param.i_preset, 6);
    EXPECT_EQ(b.param.rc.i_qp, 30);
    EXPECT_EQ(plain_bytes(a.param), plain_bytes(b.param));

    // Tune works the same way: setting it after --qp leaves the explicit qp in place.
    CliRun c(with_files({"--qp", "30", "--tune", "ssim"}));
    EXPECT_EQ(c.param.i_tune, 2);
    EXPECT_EQ(c.param.rc.i_qp, 30);

    struct Case {
        std::vector<std::string> args;
        int preset, tune;
    };
    // With no preset the record keeps preset 9 and tune 0. Names map in the order the error
    // message lists them, as these points show: superfast 1, medium 5, slow 6, veryslow 8. A
    // repeated --preset keeps the last value, the "=" form is accepted, and " 2" shows that
    // leading blanks before a tune number are skipped.
    const Case cases[] = {
        {{}, 9, 0},
        {{"--preset", "0"}, 0, 0},
        {{"-p", "3"}, 3, 0},
        {{"--preset", "ultrafast", "--preset", "veryslow"}, 8, 0},
        {{"--preset=superfast"}, 1, 0},
        {{"--preset", "medium"}, 5, 0},
        {{"--tune", "vmaf"}, 9, 3},
        {{"-u", "subject"}, 9, 1},
        {{"--tune", " 2"}, 9, 2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.args.empty() ? "(none)" : k.args.back());
        CliRun r(with_files(k.args));
        ASSERT_EQ(r.result, LUMO_CLI_OK) << r.out << r.err;
        EXPECT_EQ(r.param.i_preset, k.preset);
        EXPECT_EQ(r.param.i_tune, k.tune);
        EXPECT_EQ(r.err, "");
    }
    // A tune number out of range is clamped, and said so.
    const struct {
        const char *value;
        int tune;
        const char *err;
    } clamped[] = {{"7", 3, "Warning: --tune 7 is out of range 0..3, 3 is used\n"},
                   {"-4", 0, "Warning: --tune -4 is out of range 0..3, 0 is used\n"}};
    // Unlike --preset 10, which is refused, an out-of-range tune number is clamped to 0..3 with a
    // warning on standard error, and the parse still succeeds.
    for (const auto &k : clamped) {
        CliRun r(with_files({"--tune", k.value}));
        ASSERT_EQ(r.result, LUMO_CLI_OK);
        EXPECT_EQ(r.param.i_tune, k.tune);
        EXPECT_EQ(r.err, k.err);
    }
    // Checks that the preset's tool settings, not only its number, are written into the record.
    CliRun fast(with_files({"--preset", "0"}));
    EXPECT_EQ(fast.param.i_me_range, 32) << "the preset's tools are in the record";
}

TEST(CliParse, ValueFormsReachTheirFields)
{
    // Mixes value forms in one command line: a decimal frame rate, a comma list with an empty
    // item, short and long spellings of the same option, unique prefixes ("--keyi",
    // "--bitrate-m"), the "=" form and "WxH" tile sizes.
    CliRun r(with_files({"--fps",
                         "29.97",
                         "--stat-in",
                         "a,,b",
                         "-q",
                         "30",
                         "-b",
                         "5000",
                         "--threads",
                         "4",
                         "-f",
                         "10",
                         "--frame-skip",
                         "3",
                         "--recursive",
                         "1",
                         "--recon",
                         "r.yuv",
                         "--csv",
                         "c.csv",
                         "--keyi",
                         "50",
                         "--bitrate-m=9000",
                         "--tile=2x1",
                         "-t",
                         "3"}));
    ASSERT_EQ(r.result, LUMO_CLI_OK) << r.out << r.err;
    const lumo_param_t &p = r.param;
    // A decimal rate is kept as a fraction over 1000: 29.97 becomes 29970/1000.
    EXPECT_EQ(p.i_fps_num, 29970u);
    EXPECT_EQ(p.i_fps_den, 1000u);
    // Splitting "a,,b" on commas keeps the empty middle item, giving three entries, not two.
    ASSERT_EQ(p.rc.i_stat_in, 3);
    EXPECT_STREQ(p.rc.p_stat_in[0], "a");
    EXPECT_STREQ(p.rc.p_stat_in[1], "");
    EXPECT_STREQ(p.rc.p_stat_in[2], "b");
    EXPECT_EQ(p.rc.i_qp, 30);
    EXPECT_EQ(p.rc.i_bitrate, 5000);
    // --threads 4 came first and -t 3 last; both set the same field, so 3 remains.
    EXPECT_EQ(p.i_threads, 3) << "-t is --threads, the last one wins";
    EXPECT_EQ(p.i_keyframe_max, 50);
    EXPECT_EQ(p.rc.i_bitrate_max, 9000);
    EXPECT_EQ(p.i_tile_columns, 2);
    EXPECT_EQ(p.i_tile_rows, 1);
    EXPECT_EQ(p.i_width, 64);
    EXPECT_EQ(p.i_height, 48);
    const cli_opt_t &o = r.opt;
    EXPECT_STREQ(o.p_input_file, "in.yuv");
    EXPECT_STREQ(o.p_output_file, "out.ivf");
    EXPECT_STREQ(o.p_recon_file, "r.yuv");
    EXPECT_STREQ(o.p_csv_file, "c.csv");
    EXPECT_EQ(o.i_frames, 10);
    EXPECT_EQ(o.i_frame_skip, 3);
    EXPECT_EQ(o.b_recursive, 1);
    EXPECT_EQ(o.b_ivf, 1);
    EXPECT_EQ(o.b_y4m, 0);
    // With the default I420 layout a frame holds 64*48 luma bytes plus two 32x24 chroma planes:
    // 3072 + 2*768 = 4608 bytes.
    EXPECT_EQ(o.i_frame_size, 64 * 48 * 3 / 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(CliParse, VersionPrintsTheVersionLineAlone)
{
    // "--vers" is a unique prefix of --version and behaves the same.
    for (const char *v : {"-v", "--version", "--vers"}) {
        CliRun r({v});
        EXPECT_EQ(r.result, LUMO_CLI_EXIT);
        EXPECT_EQ(r.out.rfind("lumo encoder 8bit library version : ", 0), 0u) << r.out;
        // Exactly one newline means the version is the whole output, with no help text or other
        // line after it.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
        EXPECT_EQ(r.err, "");
    }
}

// Each refused case fixes both the result code and where its message goes: the front end's own
// checks print to standard output, while the option scanner's errors go to standard error,
// prefixed with the program name.
TEST(CliParse, RefusedCommandLines)
{
    struct Case {
        std::vector<std::string> args;
        int result;
        const char *out;     // exact standard output
        const char *err_has; // in standard error, once; nullptr: nothing there
    };
    // The first three cases show the check order: input name, then output name, then resolution.
    // The "in.Y4M" case shows that an upper-case extension is still treated as Y4M, because the
    // parse tries to open the file to read its header. After "--", "--qp" is no longer an option
    // and is reported as the first unused word.
    const Case cases[] = {
        {{"--output", "o.ivf", "--input-res", "64x48"},
         LUMO_CLI_USAGE,
         "Input filename not found!\n",
         nullptr},
        {{"-i", "in.yuv", "--input-res", "64x48"},
         LUMO_CLI_USAGE,
         "Output bitstream filename not found!\n",
         nullptr},
        {{"-i", "in.yuv", "-o", "o.ivf"}, LUMO_CLI_USAGE, "Input resolution is not specified\n", nullptr},
        {{"-i", "in.Y4M", "-o", "o.ivf"},
         LUMO_CLI_FAIL,
         "Input file in.Y4M: cannot open 'in.Y4M': No such file or directory\n",
         nullptr},
        {{"-i", "in.yuv", "stray", "-o", "o.ivf", "--input-res", "64x48"},
         LUMO_CLI_USAGE,
         "extra unused command arguments given <stray>\n",
         nullptr},
        {{"-i", "in.yuv", "-o", "o.ivf", "--input-res", "64x48", "--", "--qp", "3"},
         LUMO_CLI_USAGE,
         "extra unused command arguments given <--qp>\n",
         nullptr},
        {with_files({"-r", "5"}), LUMO_CLI_FAIL, "", "invalid option"},
        {with_files({"--bogus", "1"}), LUMO_CLI_FAIL, "", "unrecognized option"},
        {with_files({"--qp"}), LUMO_CLI_FAIL, "", "requires an argument"},
        {with_files({"-q"}), LUMO_CLI_FAIL, "", "requires an argument"},
        // Values that are not numbers, or not of the option's pattern, are named with the text.
        {with_files({"--qp", "abc"}), LUMO_CLI_FAIL,
         "Invalid value 'abc' for --qp: expected a whole number\n", nullptr},
        {with_files({"-q", "30.5"}), LUMO_CLI_FAIL,
         "Invalid value '30.5' for --qp: expected a whole number\n", nullptr},
        {with_files({"--keyint", ""}), LUMO_CLI_FAIL,
         "Invalid value '' for --keyint: expected a whole number\n", nullptr},
        {with_files({"-f", "2x"}), LUMO_CLI_FAIL,
         "Invalid value '2x' for --frames: expected a whole number\n", nullptr},
        {with_files({"--frame-skip", "one"}), LUMO_CLI_FAIL,
         "Invalid value 'one' for --frame-skip: expected a whole number\n", nullptr},
        {with_files({"--recursive", "yes"}), LUMO_CLI_FAIL,
         "Invalid value 'yes' for --recursive: expected a whole number\n", nullptr},
        {with_files({"--input-res", "352*288"}), LUMO_CLI_FAIL,
         "Invalid value '352*288' for --input-res: expected WIDTHxHEIGHT, as in 1920x1080\n", nullptr},
        {with_files({"--fps", "fast"}), LUMO_CLI_FAIL,
         "Invalid value 'fast' for --fps: expected a rate such as 25, 29.97 or 30000/1001\n", nullptr},
        {with_files({"--score-avg", "9x"}), LUMO_CLI_FAIL,
         "Invalid value '9x' for --score-avg: expected a number\n", nullptr},
        {with_files({"--preset", "fastest"}), LUMO_CLI_FAIL,
         "Invalid value 'fastest' for --preset: expected 0 to 9, or ultrafast, superfast, veryfast, faster, "
         "fast, "
         "medium, slow, slower, veryslow or placebo\n",
         nullptr},
        {with_files({"--preset", "10"}), LUMO_CLI_FAIL,
         "Invalid value '10' for --preset: expected 0 to 9, or ultrafast, superfast, veryfast, faster, fast, "
         "medium, slow, slower, veryslow or placebo\n",
         nullptr},
        {with_files({"--tune", "VMAF"}), LUMO_CLI_FAIL,
         "Invalid value 'VMAF' for --tune: expected 0 to 3, or psnr, subject, ssim or vmaf\n", nullptr},
        {with_files({"--sc", "1"}), LUMO_CLI_FAIL, "", "is ambiguous"},
        {with_files({"--qp-m", "1"}), LUMO_CLI_FAIL, "", "is ambiguous"},
        {with_files({"--inp", "x"}), LUMO_CLI_FAIL, "", "is ambiguous"},
        {with_files({"--help=1"}), LUMO_CLI_FAIL, "", "doesn't allow an argument"},
    };
    // The joined arguments label any failure with the command line that caused it.
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &w : c.args)
            line += w + " ";
        SCOPED_TRACE(line);
        CliRun r(c.args);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.out, c.out);
        if (!c.err_has) {
            EXPECT_EQ(r.err, "");
            continue;
        }
        // The error is matched by a fragment rather than exactly, because the rest of the line is
        // worded by the system's option scanner.
        size_t at = r.err.find(c.err_has);
        EXPECT_NE(at, std::string::npos) << r.err;
        // Searching again from just past the first hit proves the scanner's message was printed
        // only once.
        EXPECT_EQ(r.err.find(c.err_has, at + 1), std::string::npos) << "reported once: " << r.err;
        // rfind with position 0 only tests whether err starts with the program name, taken from
        // argv[0].
        EXPECT_EQ(r.err.rfind("lumoenc", 0), 0u) << "prefixed with the program name";
    }
}

// When the output is "-" the bitstream goes to standard output, so every message must go to
// standard error instead or it would corrupt the stream.
TEST(CliParse, MessagesKeepOffAStreamOnStandardOutput)
{
    CliRun bad({"-i", "in.yuv", "-o", "-", "--qp", "x"});
    EXPECT_EQ(bad.result, LUMO_CLI_FAIL);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "Invalid value 'x' for --qp: expected a whole number\n");
    // The "=" form of the output option is recognised before the later resolution check runs, so
    // the message is already redirected.
    CliRun missing({"--output=-", "-i", "in.yuv"});
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "Input resolution is not specified\n");
}

// With POSIXLY_CORRECT set, scanning stops at the first word that is not an option, so "-o o.ivf"
// is never read and the output-name check fires instead of the unused-argument one.
TEST(CliParse, PosixlyCorrectStopsAtTheFirstWord)
{
    const std::vector<std::string> args = {"-i", "in.yuv", "stray", "-o", "o.ivf", "--input-res", "64x48"};
    // The third argument 1 overwrites any value already in the environment.
    ASSERT_EQ(setenv("POSIXLY_CORRECT", "1", 1), 0);
    CliRun strict(args);
    // Unset right after the parse, before any expectation can fail, so the setting cannot leak
    // into later tests.
    unsetenv("POSIXLY_CORRECT");
    EXPECT_EQ(strict.result, LUMO_CLI_USAGE);
    EXPECT_EQ(strict.out, "Output bitstream filename not found!\n");

    // Same arguments without the variable: the stray word is reported again, showing the scanner
    // checks the environment on each call rather than keeping the earlier setting.
    CliRun gnu(args); // and the scanner forgets the setting once it is gone
    EXPECT_EQ(gnu.out, "extra unused command arguments given <stray>\n");
}

// A failed scan can stop in the middle of argv; the loop alternates failing and passing parses
// three times to show each call resets the scanner's position and state.
TEST(CliParse, RepeatedCallsStartFromAFreshScanner)
{
    for (int i = 0; i < 3; i++) {
        CliRun bad(with_files({"--qp"}));
        EXPECT_EQ(bad.result, LUMO_CLI_FAIL);
        CliRun good(with_files({"--qp", "33", "--preset", "2"}));
        ASSERT_EQ(good.result, LUMO_CLI_OK);
        EXPECT_EQ(good.param.rc.i_qp, 33);
        EXPECT_EQ(good.param.i_preset, 2);
        // A frame count of 0 (all frames) proves opt is cleared at the start of each call rather
        // than keeping values from an earlier parse.
        EXPECT_EQ(good.opt.i_frames, 0) << "the record is zero-filled each time";
    }
}

// Option texts through the parse and on into validation, as the encoder's open sees them.
TEST(CliParse, CommandLinesThroughValidation)
{
    using Check = void (*)(const lumo_param_t &);
    // A null check means only the message and the return code are tested.
    struct Case {
        std::vector<std::string> args;
        const char *err; // the whole of standard error from validation; "" when valid
        Check check;
    };
    // Every case also starts with --rc-mode 0, and a later --rc-mode in the case replaces it. Tile
    // sizes must be powers of two and fit the superblock grid. At 7680x4320 the automatic split is
    // 2x4 tiles of 3840x1080, while 1x1 passes the 4096x2304 tile limit. The max bitrate must
    // reach 1.5 times the bitrate: 5000 * 1.5 = 7500, so 7000 is refused and 7500 accepted. Clamp
    // warnings appear in validation's order, not the command's.
    const Case cases[] = {
        {{"--input-res", "1920x1080", "--tile", "3x1"}, "Tile columns must be power of 2\n", nullptr},
        {{"--input-res", "1920x1080", "--tile", "16x1"},
         "Tile columns must larger than sb columns\nMaximum 8x8 tiles are supported!\n",
         nullptr},
        {{"--input-res", "1920x1080", "--tile", "8x1"},
         "",
         [](const lumo_param_t &p) {
             EXPECT_EQ(p.i_sb_size, 128);
             EXPECT_EQ(p.i_tile_columns, 8);
         }},
        {{"--input-res", "1920x1080", "--tile", "8x8"}, "Too large tile rows\n", nullptr},
        {{"--input-res", "7680x4320"},
         "",
         [](const lumo_param_t &p) {
             EXPECT_EQ(p.i_tile_columns, 2);
             EXPECT_EQ(p.i_tile_rows, 4);
         }},
        {{"--input-res", "7680x4320", "--tile", "1x1"},
         "The resolution of each tile is constrained to 4096x2304\n",
         nullptr},
        {{"--input-res", "64x48", "--rc-mode", "1", "-b", "5000", "--bitrate-max", "7000", "--pass", "1"},
         "IDR max bitrate must >= 1.5x sequence max bitrate!\n",
         nullptr},
        {{"--input-res", "64x48", "--rc-mode", "1", "-b", "5000", "--bitrate-max", "7500", "--pass", "2"},
         "",
         nullptr},
        {{"--input-res", "64x48", "--rc-mode", "1", "-b", "5000"},
         "Adaptive BitRate mode only support multi-pass!\nBitrate range check fail!\n",
         nullptr},
        {{"--input-res", "64x48", "--rc-mode", "1", "--pass", "2"},
         "Bitrate must be set!\nBitrate range check fail!\n",
         nullptr},
        {{"--input-res", "64x48", "--rc-mode", "2", "--bitrate", "5000"}, "", nullptr},
        {{"--input-res", "64x48", "--fps", "0"}, "Frame rate shall be more than 1\n", nullptr},
        {{"--input-res", "64x48", "--fps", "30000/1001"},
         "",
         [](const lumo_param_t &p) {
             EXPECT_EQ(p.i_fps_num, 30000u);
             EXPECT_EQ(p.i_fps_den, 1001u);
         }},
        {{"--input-res", "1280x720", "--keyint", "1"},
         "",
         [](const lumo_param_t &p) {
             EXPECT_EQ(p.i_keyframe_max, 1);
             EXPECT_EQ(p.i_keyframe_margin, 0);
             EXPECT_EQ(p.rc.b_mbtree, 0);
         }},
        {{"--input-res", "1280x720", "--keyint", "300", "--bframes", "40"},
         "Warning: --bframes 40 is out of range 0..31, 31 is used\n",
         [](const lumo_param_t &p) {
             EXPECT_EQ(p.i_keyframe_max, 300);
             EXPECT_EQ(p.i_bframes, 31);
             EXPECT_EQ(p.rc.b_mbtree, 1);
         }},
        // Clamped values are said, and still coded with the value used.
        {{"--input-res", "640x480", "--qp", "300", "--threads", "40", "--film-grain", "9"},
         "Warning: --film-grain 9 is out of range -1..3, 3 is used\nWarning: --threads 40 is out of range "
         "1..32, 32 is "
         "used\nWarning: --qp 300 is out of range 5..255, 255 is used\n",
         [](const lumo_param_t &p) {
             EXPECT_EQ(p.rc.i_qp, 255);
             EXPECT_EQ(p.i_threads, 32);
         }},
        {{"--input-res", "0x0"},
         "Picture size 0x0 is out of range: width and height must be 1 to 65536!\n",
         nullptr},
        {{"--input-res", "70000x100"},
         "Picture size 70000x100 is out of range: width and height must be 1 to 65536!\n",
         nullptr},
        {{"--input-res", "-64x48"},
         "Picture size -64x48 is out of range: width and height must be 1 to 65536!\n",
         nullptr},
        {{"--input-res", "64x48", "--input-csp", "7"},
         "Color space 7 is not supported (0: i400, 1: i420, 2: i422, 3: i444)!\n",
         nullptr},
    };
    for (const Case &c : cases) {
        // ConstQP is the base mode so cases that do not test rate control avoid its bitrate and
        // multi-pass checks.
        std::vector<std::string> args = {"-i", "in.yuv", "-o", "o.ivf", "--rc-mode", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string line;
        for (const std::string &w : c.args)
            line += w + " ";
        SCOPED_TRACE(line);
        CliRun r(args);
        ASSERT_EQ(r.result, LUMO_CLI_OK) << r.out << r.err;
        // The parse's own output was read by CliRun; only validation's standard error is captured
        // here.
        testing::internal::CaptureStderr();
        const int v = lumo_validate(&r.param);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.err);
        // Validation must return 0 exactly when it printed nothing or only warnings; any other
        // message must come with a nonzero return.
        EXPECT_EQ(v == 0, *c.err == '\0' || std::strncmp(c.err, "Warning:", 8) == 0);
        if (c.check)
            c.check(r.param);
    }
}

// lumo_cli_frame_size returns the bytes of one input frame, 0 for non-positive sides or sums that
// do not fit, and adds the 6-byte "FRAME\n" marker for Y4M.
TEST(CliFrameSize, PlanesOfEachChromaFormat)
{
    struct Case {
        int w, h, csp, y4m;
        int64_t size;
    };
    // 1920x1080 I420: 2073600 luma plus two 960x540 planes of 518400 gives 3110400, and 3110406
    // for Y4M. Odd sides round chroma up: 33x17 I420 gives 17x9 chroma planes. With
    // 2147483647-pixel sides I444 needs about 1.38e19 bytes, beyond int64, so 0 is returned, while
    // I420 needs about 6.9e18 and fits.
    const Case cases[] = {
        {1920, 1080, LUMO_CSP_I420, 0, 3110400},
        {1920, 1080, LUMO_CSP_I420, 1, 3110406},
        {1920, 1080, LUMO_CSP_I400, 0, 2073600},
        {1920, 1080, LUMO_CSP_I422, 0, 4147200},
        {1920, 1080, LUMO_CSP_I444, 1, 6220806},
        {33, 17, LUMO_CSP_I420, 0, 33 * 17 + 2 * 17 * 9},
        {33, 17, LUMO_CSP_I422, 0, 33 * 17 + 2 * 17 * 17},
        {65536, 65536, LUMO_CSP_I444, 0, 3LL * 65536 * 65536},
        {0, 1080, LUMO_CSP_I420, 0, 0},
        {-64, 64, LUMO_CSP_I420, 0, 0},
        // Found by the fuzzer: sides this large overflowed the sum (the parse computes the size
        // before validation refuses them).
        {2147483647, 2147483647, LUMO_CSP_I444, 0, 0},
        {2147483647, 2147483647, LUMO_CSP_I420, 1,
         2147483647LL * 2147483647 + 2 * 1073741824LL * 1073741824 + 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " csp " + std::to_string(c.csp));
        EXPECT_EQ(lumo_cli_frame_size(c.w, c.h, c.csp, c.y4m), c.size);
    }
    // The parse stores the same size in opt: --input-csp 2 is I422, giving 1920*1080 + 2*960*1080
    // = 4147200.
    CliRun r({"-i", "a.yuv", "-o", "b.ivf", "--input-res", "1920x1080", "--input-csp", "2"});
    EXPECT_EQ(r.opt.i_frame_size, 4147200);
    // The parse accepts the size and stores 0 as the frame size; refusing the resolution is left
    // to lumo_validate.
    CliRun huge({"-i", "a.yuv", "-o", "b.ivf", "--input-res", "2147483647x2147483647", "--input-csp", "3"});
    EXPECT_EQ(huge.result, LUMO_CLI_OK) << "validation is the one to refuse it";
    EXPECT_EQ(huge.opt.i_frame_size, 0);
}

// Every entry in the front end's option table must be a name the library's parser accepts, so no
// option is listed that the library would reject.
TEST(CliOptions, TableMatchesTheLibraryParser)
{
    int count = 0;
    std::string letters;
    // The table ends at the first entry with a null name; count is compared with
    // LUMO_CLI_OPTION_COUNT below.
    for (const lumo_cli_option_t *o = lumo_cli_options; o->p_name; o++, count++) {
        SCOPED_TRACE(o->p_name);
        lumo_param_t p;
        lumo_param_default(&p, 9, 0);
        // Options that take an argument are tried with "1", flags with no value; only a -1 return
        // counts as failure here, so values the parser merely clamps or ignores still pass.
        EXPECT_EQ(lumo_param_parse(&p, o->p_name, o->b_has_arg ? "1" : nullptr) == -1, false);
        lumo_param_cleanup(&p);
        // Only help and version may be flags; every other option in the table must take an
        // argument.
        const bool flag = std::strcmp(o->p_name, "help") == 0 || std::strcmp(o->p_name, "version") == 0;
        EXPECT_EQ(o->b_has_arg, flag ? 0 : 1);
        if (o->i_val)
            letters += static_cast<char>(o->i_val);
    }
    EXPECT_EQ(count, LUMO_CLI_OPTION_COUNT);
    // Short letters in table order, matching the "-x/--name" entries of the help text.
    EXPECT_EQ(letters, "hvoifpuqbt");
}

// Y4M inputs: the stream header supplies what the options leave out.
class CliY4m : public testing::Test {
  protected:
    // Set by SetUp to a new private directory for each test, so parallel runs never share input
    // files.
    std::string dir;
    void SetUp() override
    {
        // mkdtemp fills in the template's trailing placeholder characters in place, which is why
        // tmpl is passed as writable data.
        std::string tmpl = lumo_tmp_template("lumo_cli_y4m");
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    // Each written file is removed first, because rmdir only removes an empty directory.
    void TearDown() override
    {
        for (const std::string &f : files)
            std::remove(f.c_str());
        rmdir(dir.c_str());
    }
    // Writes in binary mode so the header bytes reach the file unchanged, and records the path for
    // TearDown. Writing the same name again replaces the earlier content.
    std::string write(const std::string &name, const std::string &content)
    {
        std::string path = dir + "/" + name;
        std::FILE *f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        files.push_back(path);
        return path;
    }
    // Paths written by write, removed in TearDown; a name written twice appears twice and removing
    // it a second time fails without effect.
    std::vector<std::string> files;
};

TEST_F(CliY4m, HeaderFillsWhatTheOptionsLeaveOut)
{
    struct Case {
        const char *header;
        std::vector<std::string> options;
        int width, height;
        unsigned fps_num, fps_den;
        int csp;
        const char *input_res;
    };
    // Header tokens may come in any order (C422 before H and W), and unknown tokens such as Ip,
    // A1:1 or XCOLORRANGE are skipped. A missing F gives 25/1 and a missing C gives I420. The last
    // case shows options override the header: --fps 24 gives 24000/1000, and --input-csp 2
    // replaces C444.
    const Case cases[] = {
        {"YUV4MPEG2 W352 H288 F30000:1001 Ip A1:1 C420jpeg\n",
         {},
         352,
         288,
         30000,
         1001,
         LUMO_CSP_I420,
         "352x288"},
        {"YUV4MPEG2 W352 H288 F30:1 C444 XCOLORRANGE=FULL\n", {}, 352, 288, 30, 1, LUMO_CSP_I444, "352x288"},
        {"YUV4MPEG2 C422 H20 W30 F50:1\n", {}, 30, 20, 50, 1, LUMO_CSP_I422, "30x20"},
        {"YUV4MPEG2 W16 H16 F25:1 Cmono\n", {}, 16, 16, 25, 1, LUMO_CSP_I400, "16x16"},
        {"YUV4MPEG2 W16 H16\n", {}, 16, 16, 25, 1, LUMO_CSP_I420, "16x16"},
        {"YUV4MPEG2 W352 H288 F30000:1001 C444\n",
         {"--input-res", "640x480", "--fps", "24", "--input-csp", "2"},
         640,
         480,
         24000,
         1000,
         LUMO_CSP_I422,
         "640x480"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        std::string in = write("in.y4m", c.header);
        std::vector<std::string> args = {"--input", in, "--output", "o.ivf"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        CliRun r(args);
        ASSERT_EQ(r.result, LUMO_CLI_OK) << r.out;
        EXPECT_EQ(r.param.i_width, c.width);
        EXPECT_EQ(r.param.i_height, c.height);
        EXPECT_EQ(r.param.i_fps_num, c.fps_num);
        EXPECT_EQ(r.param.i_fps_den, c.fps_den);
        EXPECT_EQ(r.param.i_csp, c.csp);
        EXPECT_STREQ(r.param.p_input_res, c.input_res);
        EXPECT_EQ(r.opt.b_y4m, 1);
        // Computed as a raw frame plus 6, the length of the per-frame marker, rather than passing
        // y4m=1.
        EXPECT_EQ(r.opt.i_frame_size, lumo_cli_frame_size(c.width, c.height, c.csp, 0) + 6);
        EXPECT_EQ(r.out, "");
    }
}

// Each refused header must produce a message containing the given fragment on standard output,
// ending with a newline.
TEST_F(CliY4m, UnusableHeadersAreRefusedClearly)
{
    struct Case {
        const char *header; // nullptr: the file does not exist
        int result;
        const char *out_has;
    };
    // 10-bit and alpha colour tags are refused by name. Zero, overflowing or negative sides and a
    // zero frame-rate denominator are refused. A header with no final newline is "cut short", and
    // a file without the YUV4MPEG2 signature, an empty file or a missing file each give their own
    // message. A header without W leaves the resolution unset, so the general usage check reports
    // it.
    const Case cases[] = {
        {"YUV4MPEG2 W352 H288 F25:1 C420p10\n", LUMO_CLI_FAIL, "'C420p10' is not supported"},
        {"YUV4MPEG2 W352 H288 F25:1 C444alpha\n", LUMO_CLI_FAIL, "'C444alpha' is not supported"},
        {"YUV4MPEG2 W0 H288\n", LUMO_CLI_FAIL, "bad width 'W0'"},
        {"YUV4MPEG2 W352 H99999999999\n", LUMO_CLI_FAIL, "bad height"},
        {"YUV4MPEG2 W352 H-2\n", LUMO_CLI_FAIL, "bad height"},
        {"YUV4MPEG2 W352 H288 F30:0\n", LUMO_CLI_FAIL, "bad frame rate"},
        {"YUV4MPEG2 W352 H288", LUMO_CLI_FAIL, "cut short"},
        {"RIFF....WAVE", LUMO_CLI_FAIL, "signature is missing"},
        {"", LUMO_CLI_FAIL, "is empty"},
        {nullptr, LUMO_CLI_FAIL, "cannot open"},
        {"YUV4MPEG2 H288 F25:1\n", LUMO_CLI_USAGE, "Input resolution is not specified\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header ? c.header : "(missing)");
        // The missing case builds a path in the test directory without creating the file, so the
        // parse fails at open.
        std::string in = c.header ? write("in.y4m", c.header) : dir + "/missing.y4m";
        CliRun r({"--input", in, "--output", "o.ivf"});
        EXPECT_EQ(r.result, c.result);
        EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
        // Each message must end its own line; back() on an empty out would be undefined, so the
        // find above must already have matched.
        EXPECT_EQ(r.out.back(), '\n');
    }
}

} // namespace
