// Command line of lumoenc: option table, help text and the two-scan option parse.
#include "options.h"

#include <getopt.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "lumo/lumo.h"
#include "y4m.h"

// Section headings in the order the help prints them. Each option's i_section indexes this array.
const char *const lumo_cli_sections[LUMO_CLI_SECTION_COUNT] = {
    "Standalone Executable Options:", "Input Options:", "Preset and Tune:", "Frame Structure Options:",
    "Rate Control Options:",          "Speed Options:", "Filter Options:",
};

// Each entry gives the name, whether it takes a value, its letter (0 for none), its help section
// and its help text. The all-null last entry ends the table and becomes getopt_long's terminator.
// Entry order matters: long-only return values are derived from the index, and scan_options finds
// entries by getopt's index.
const lumo_cli_option_t lumo_cli_options[LUMO_CLI_OPTION_COUNT + 1] = {
    {"help", 0, 'h', 0, "Show this help text"},
    {"version", 0, 'v', 0, "Show version text"},
    {"csv", 1, 0, 0, "CSV log file, appends one line per run"},
    {"output", 1, 'o', 0, "Bitstream output file name"},
    {"recon", 1, 0, 0, "Recon file name"},
    {"recursive", 1, 0, 0,
     "Use recursive encoding mode, read yuv from start position when reach end of file"},
    {"input", 1, 'i', 1, "Raw YUV or Y4M input file name"},
    {"stream", 1, 0, 1, "Number of parallel input streams"},
    {"input-res", 1, 0, 1, "Source picture size [w x h], auto-detect if Y4M"},
    {"fps", 1, 0, 1, "Frame rate num, auto-detect if Y4M"},
    {"input-csp", 1, 0, 1, "Color space of internal pictures, 0: i400, 1: i420, 2: i422, 3: i444, Default 1"},
    {"frame-skip", 1, 0, 1, "Number of frames to skip at start of input file"},
    {"frames", 1, 'f', 1, "Number of frames to be encoded (0 implies all)"},
    {"colorprim", 1, 0, 1,
     "Specify color primaries from  reserved, bt709, unknown, reserved, bt470m, bt470bg, smpte170m, "
     "smpte240m, film, bt2020, smpte428, smpte431, smpte432. Default undef"},
    {"transfer", 1, 0, 1,
     "Specify transfer characteristics from reserved, bt709, unknown, reserved, bt470m, bt470bg, smpte170m, "
     "smpte240m, linear, log100, log316, iec61966-2-4, bt1361e, iec61966-2-1, bt2020-10, bt2020-12, "
     "smpte2084, smpte428, arib-std-b67. Default undef"},
    {"colormatrix", 1, 0, 1,
     "Specify color matrix setting from undef, bt709, fcc, bt470bg, smpte170m, smpte240m, GBR, YCgCo, "
     "bt2020nc, bt2020c, smpte2085, chroma-derived-nc, chroma-derived-c, ictcp. Default undef"},
    {"max-cll", 1, 0, 1, "Max content and frame-average light level, format: cll,fall"},
    {"master-display", 1, 0, 1,
     "SMPTE ST 2086 master display info, format: G(x,y)B(x,y)R(x,y)WP(x,y)L(max,min)"},
    {"sdr-type", 1, 0, 1, "Specify SDR type, 0: SDR, 1: CUVA SDR, 2: CUVA 10bit SDR, Default 0"},
    {"hdr-type", 1, 0, 1, "Specify HDR type, 0: HDR, 1: CUVA HDR, Default 0"},
    {"signal", 1, 0, 1, "signal type, 0 PQ, 1 HLG"},
    {"lumocuva-file", 1, 0, 1, "LUMOCUVA lut file name"},
    {"preset", 1, 'p', 2, "encoding preset, from 0(fastest) to 9(placebo)"},
    {"tune", 1, 'u', 2, "encoding tune, 0: PSNR, 1: SUBJECT, 2: SSIM, 3: VMAF"},
    {"keyint", 1, 0, 3, "key frame interval"},
    {"bframes", 1, 0, 3, "max number of B frames in a GOP"},
    {"tile", 1, 0, 3, "tile split [w x h] of each frame"},
    {"print-ssim", 1, 0, 4, "print SSIM value of each frame"},
    {"print-vmaf", 1, 0, 4, "print VMAF value of each frame"},
    {"cal-vigil", 1, 0, 4, "calc vigil for 2pass"},
    {"rc-mode", 1, 0, 4, "rate control mode - 0: ConstQP, 1: ABR (default:1), 2: VBR, 3: CABR"},
    {"mbtree", 1, 0, 4, "whether use mbtree algorithm"},
    {"qpfile", 1, 0, 4, "qp file name"},
    {"deltaqfile", 1, 0, 4, "delta q file name"},
    {"pass", 1, 0, 4, "using which pass stategy"},
    {"stat-in", 1, 0, 4, "n-pass stat input filename, seperate by ','"},
    {"stat-out", 1, 0, 4, "n-pass stat output filename"},
    {"qp", 1, 'q', 4, "Base QP for CQP mode"},
    {"bitrate", 1, 'b', 4, "target rate (kbps) for ABR mode"},
    {"bitrate-max", 1, 0, 4, "maximum idr rate (kbps) for ABR mode"},
    {"bitrate-dec", 1, 0, 4,
     "bitrate decrease level, -1: auto, 0: minimum, 3: maximum (almost same as 8bit online)"},
    {"score-avg", 1, 0, 4, "target average score"},
    {"score-min", 1, 0, 4, "target minimum score"},
    {"score-max", 1, 0, 4, "target maximum score"},
    {"qp-min", 1, 0, 4, "Minimum QP"},
    {"qp-max", 1, 0, 4, "Maximum QP"},
    {"threads", 1, 't', 5, "Number of threads for encoding"},
    {"parallel-gop", 1, 0, 5, "Number of parallel intra period"},
    {"parallel-frames", 1, 0, 5, "Number of parallel encoding frames within an intra period"},
    {"speed-min", 1, 0, 5, "Minimum encoding speed"},
    {"speed-max", 1, 0, 5, "Maximum encoding speed"},
    {"sb-size", 1, 0, 5, "Sb size, can only be 128 or 64, 64 has higher parallelism and coding loss"},
    {"sb-ref", 1, 0, 5, "Maximum referenced sb distance in inter prediction, 0 for AUTO"},
    {"scc-tool", 1, 0, 5, "Use screen content tools"},
    {"allintra", 1, 0, 5, "Use special algorithm for all-intra mode"},
    {"mode-in", 1, 0, 5, "Input mode filename"},
    {"mode-out", 1, 0, 5, "Output mode filename"},
    {"idr_movback", 1, 0, 5, "Insert IDR frame, mov pre IDR back"},
    {"deblock", 1, 0, 6, "Use deblock filter"},
    {"cdef", 1, 0, 6, "Use CDEF filter"},
    {"film-grain", 1, 0, 6, "-1: auto, 0: disable, 1: online, 2: debug (denoised), 3: debug (input)"},
    {"tf", 1, 0, 6, "Temporal filtering of hidden reference frames, 0: off, 1: on (default)"},
    {"arf-yuv", 1, 0, 6, "arf frames yuv name"},
    {"caption-improve", 1, 0, 6, "use lower qp for caption area"},
    {nullptr, 0, 0, 0, nullptr},
};

namespace {

// Every letter the help shows in front of an option, and nothing else.
constexpr char kShortOptions[] = "o:i:f:q:b:u:p:t:hv";
// Passed to param_default when no --preset is given.
constexpr int kDefaultPreset = 9;
// Passed to param_default when no --tune is given.
constexpr int kDefaultTune = 0;
// Each long-only option returns kLongOnlyBase plus its table index, so no such value can equal a
// letter. For example, csv at index 2 returns 258.
constexpr int kLongOnlyBase = 256; // above every letter

// Where the front end's messages go: standard output, unless it carries the stream.
FILE *msg(const cli_opt_t *opt)
{
    // When --output is "-", standard output carries the bitstream, so messages go to standard
    // error instead.
    return opt->b_output_stdout ? stderr : stdout;
}

// One whole decimal number in int range, blanks around it allowed.
bool parse_int(const char *s, int *out)
{
    // strtol skips leading blanks itself, and trailing blanks are skipped below. So " 12 " is
    // accepted, while "12x" and "" are not.
    char *end;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    // The explicit range check matters where long is wider than int: "3000000000" fails here even
    // though strtol sets no ERANGE.
    if (end == s || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    while (*end == ' ' || (*end >= '\t' && *end <= '\r'))
        end++;
    if (*end)
        return false;
    *out = static_cast<int>(v);
    return true;
}

// Prints the refusal and returns LUMO_CLI_FAIL, so callers can return its result directly.
int bad_value(const cli_opt_t *opt, const char *name, const char *value, const char *expected)
{
    std::fprintf(msg(opt), "Invalid value '%s' for --%s: expected %s\n", value, name, expected);
    return LUMO_CLI_FAIL;
}

// What the value of a library option looks like, for the message that refuses it.
const char *expected_form(const char *name)
{
    // Only options whose value has a pattern beyond a plain number are listed. Any other name
    // falls through to "a whole number".
    static const struct {
        const char *p_name, *p_form;
    } kForms[] = {
        {"input-res", "WIDTHxHEIGHT, as in 1920x1080"},
        {"tile", "COLUMNSxROWS, as in 2x1"},
        {"fps", "a rate such as 25, 29.97 or 30000/1001"},
        {"max-cll", "two whole numbers as cll,fall"},
        {"master-display", "G(x,y)B(x,y)R(x,y)WP(x,y)L(max,min) with whole numbers"},
        {"score-avg", "a number"},
        {"score-min", "a number"},
        {"score-max", "a number"},
    };
    for (const auto &f : kForms)
        if (std::strcmp(name, f.p_name) == 0)
            return f.p_form;
    return "a whole number";
}

constexpr char kPresetForm[] =
    "0 to 9, or ultrafast, superfast, veryfast, faster, fast, medium, slow, slower, "
    "veryslow or placebo";
constexpr char kTuneForm[] = "0 to 3, or psnr, subject, ssim or vmaf";

// One digit or a preset name; -1 for anything else.
int preset_rule(const char *s)
{
    // Only a single digit counts as a number: "7" gives 7, while "10" goes to the name lookup and
    // fails there.
    if (s[0] >= '0' && s[0] <= '9' && s[1] == '\0')
        return s[0] - '0';
    // A name's index in lumo_preset_names is its preset number, so "placebo" in the tenth place
    // gives 9.
    for (int i = 0; i < LUMO_PRESET_COUNT; i++)
        if (std::strcmp(s, lumo_preset_names[i]) == 0)
            return i;
    return -1;
}

// A tune name or a whole number (clamped later, with a warning); false for anything else.
bool tune_rule(const char *s, int *tune)
{
    // The names map to 0 to 3 in this order, matching kTuneForm.
    static const char *const kNames[LUMO_TUNE_COUNT] = {"psnr", "subject", "ssim", "vmaf"};
    for (int i = 0; i < LUMO_TUNE_COUNT; i++) {
        if (std::strcmp(s, kNames[i]) == 0) {
            *tune = i;
            return true;
        }
    }
    // Any whole number is accepted here; lumo_cli_parse clamps it into range afterwards.
    return parse_int(s, tune);
}

void fill_long_options(struct option *o)
{
    // The loop runs through LUMO_CLI_OPTION_COUNT inclusive so the null terminator entry is copied
    // too. Its val comes out as 0.
    for (int i = 0; i <= LUMO_CLI_OPTION_COUNT; i++) {
        o[i].name = lumo_cli_options[i].p_name;
        o[i].has_arg = lumo_cli_options[i].b_has_arg ? required_argument : no_argument;
        o[i].flag = nullptr;
        // Options without a letter get distinct values: the scanner treats prefix matches
        // that look alike as one option, so "--qp-m" would silently pick qp-min.
        const bool named = lumo_cli_options[i].p_name != nullptr;
        // An option with a letter returns that letter in both spellings, so -o and --output reach
        // the same case.
        o[i].val = lumo_cli_options[i].i_val || !named ? lumo_cli_options[i].i_val : kLongOnlyBase + i;
    }
}

const lumo_cli_option_t *find_by_letter(int c)
{
    // Used for short options, where getopt_long reports no table index. The terminator entry is
    // not searched.
    for (int i = 0; i < LUMO_CLI_OPTION_COUNT; i++)
        if (lumo_cli_options[i].i_val == c)
            return &lumo_cli_options[i];
    return nullptr;
}

bool ends_with_y4m(const char *name)
{
    size_t n = std::strlen(name);
    // The match ignores case, so "clip.Y4M" counts. A name shorter than four characters never
    // matches.
    return n >= 4 && strcasecmp(name + n - 4, ".y4m") == 0;
}

// Which of the options a Y4M header can stand in for were given.
struct given_t {
    // Set when --fps appears; apply_y4m_header then ignores the header's frame rate.
    bool b_fps;
    // Set when --input-csp appears; the header's chroma format is then ignored. Input size needs
    // no flag, because apply_y4m_header checks param->p_input_res instead.
    bool b_csp;
};

// The first bytes of the input, read without consuming them: a stream keeps its reader in opt
// (its bytes cannot be read twice), a file is opened again by the run. *n is 0 when the input
// cannot be opened (the result is then the reason's errno) or is empty.
int probe_input(cli_opt_t *opt, uint8_t *head, size_t size, size_t *n)
{
    *n = 0;
    mapped_input_t in;
    // A failure that leaves errno at 0 is reported as EIO, so a nonzero result always marks a
    // failure.
    if (lumo_input_open(&in, opt->p_input_file, 0) < 0)
        return errno ? errno : EIO;
    uint64_t got = 0;
    // At most size bytes are copied, and fewer when the input is shorter.
    if (const uint8_t *p = lumo_input_peek(&in, size, &got)) {
        std::memcpy(head, p, got);
        *n = got;
    }
    // A stream's reader is copied into opt->input with the peeked bytes still buffered, so the run
    // can read them again; lumo_cli_release closes it. A regular file is closed here instead.
    if (in.b_stream)
        opt->input = in;
    else
        lumo_input_close(&in);
    return 0;
}

// The header supplies picture size, frame rate and chroma format not given as options.
int apply_y4m_header(const lumo_api_t *api, lumo_param_t *param, const cli_opt_t *opt, given_t given,
                     const uint8_t *head, size_t n, int open_error)
{
    lumo_y4m_info_t info;
    char err[512];
    // r starts below zero, so an open failure or an empty input takes the error path without
    // parsing.
    int r = -1;
    // Reasons are checked in order: open failure, then empty input, then a parser refusal. A
    // parser refusal prints err as the parser wrote it. A header with no end within the bytes read
    // (result 0) is reported as cut short.
    if (open_error)
        std::snprintf(err, sizeof(err), "cannot open '%s': %s", opt->p_input_file, std::strerror(open_error));
    else if (n == 0)
        std::snprintf(err, sizeof(err), "'%s' is empty", opt->p_input_file);
    else if ((r = lumo_y4m_parse_header(head, n, &info, err, sizeof(err))) == 0)
        std::snprintf(err, sizeof(err), "the Y4M header is cut short");
    if (r <= 0) {
        std::fprintf(msg(opt), "Input file %s: %s\n", opt->p_input_file, err);
        return LUMO_CLI_FAIL;
    }
    // Interlaced field orders t, b and m only produce a warning; the picture is still coded.
    if (info.c_interlace == 't' || info.c_interlace == 'b' || info.c_interlace == 'm')
        std::fprintf(stderr,
                     "Warning: the Y4M input is interlaced (I%c): each frame is coded as one progressive "
                     "picture, its two fields together\n",
                     info.c_interlace);
    char text[64];
    // Values given on the command line win over the header: input-res is checked through
    // param->p_input_res, fps and input-csp through the given flags.
    if (!param->p_input_res && info.i_width > 0 && info.i_height > 0) {
        std::snprintf(text, sizeof(text), "%dx%d", info.i_width, info.i_height);
        api->param_parse(param, "input-res", text);
    }
    if (!given.b_fps && info.i_fps_num > 0 && info.i_fps_den > 0) {
        // The rate is passed as num/den text, such as 30000/1001, through the same parser that
        // handles --fps.
        std::snprintf(text, sizeof(text), "%u/%u", info.i_fps_num, info.i_fps_den);
        api->param_parse(param, "fps", text);
    }
    if (!given.b_csp) {
        // Applied whenever --input-csp was not given, using whatever value lumo_y4m_parse_header
        // left in info.i_csp.
        std::snprintf(text, sizeof(text), "%d", info.i_csp);
        api->param_parse(param, "input-csp", text);
    }
    return LUMO_CLI_OK;
}

// Second scan: front-end options into opt, every other option to param_parse.
int scan_options(int argc, char **argv, const struct option *longopts, const lumo_api_t *api,
                 lumo_param_t *param, cli_opt_t *opt, given_t *given)
{
    // Setting optind to 0 makes glibc's getopt_long start afresh, since lumo_cli_parse's first
    // scan has already walked argv.
    optind = 0;
    for (;;) {
        int idx = -1;
        int c = getopt_long(argc, argv, kShortOptions, longopts, &idx);
        if (c == -1)
            return LUMO_CLI_OK;
        switch (c) {
        // Help and version end the run with LUMO_CLI_EXIT before the input is touched.
        case 'h':
            lumo_cli_help();
            return LUMO_CLI_EXIT;
        case 'v':
            lumo_cli_version(msg(opt));
            return LUMO_CLI_EXIT;
        case '?':
            return LUMO_CLI_FAIL; // the scanner has said what is wrong
        // The front end keeps pointers into argv rather than copies.
        case 'i':
            opt->p_input_file = optarg;
            continue;
        case 'o':
            opt->p_output_file = optarg;
            continue;
        case 'f':
            if (!parse_int(optarg, &opt->i_frames))
                return bad_value(opt, "frames", optarg, "a whole number");
            continue;
        // Both values were already taken by the first scan and passed to param_default.
        case 'p':
        case 'u':
            continue; // applied before the defaults
        default:
            break;
        }
        const lumo_cli_option_t *e;
        // A negative idx means a short option, so its table entry is found by letter instead.
        if (idx < 0) {
            // A value of 0 or below matches no letter in the table.
            if (c <= 0) {
                std::fprintf(msg(opt), "short option '%x' unrecognized\n", c);
                return LUMO_CLI_USAGE;
            }
            e = find_by_letter(c);
            if (!e)
                return LUMO_CLI_USAGE;
        } else {
            // For a long option, getopt_long's index points straight at the table entry, because
            // longopts keeps the table's order.
            e = &lumo_cli_options[idx];
        }
        const char *name = e->p_name;
        // recon, csv, frame-skip and recursive belong to the front end and never reach the
        // library.
        if (std::strcmp(name, "recon") == 0) {
            opt->p_recon_file = optarg;
        } else if (std::strcmp(name, "csv") == 0) {
            opt->p_csv_file = optarg;
        } else if (std::strcmp(name, "frame-skip") == 0) {
            if (!parse_int(optarg, &opt->i_frame_skip))
                return bad_value(opt, name, optarg, "a whole number");
        } else if (std::strcmp(name, "recursive") == 0) {
            if (!parse_int(optarg, &opt->b_recursive))
                return bad_value(opt, name, optarg, "a whole number");
        } else {
            static const char *const kRateControl[] = {"rc-mode",   "pass",      "qp",        "bitrate",
                                                       "score-avg", "score-min", "score-max", "stat-in"};
            // Records that any rate-control option appeared in either spelling, since name always
            // comes from the table.
            for (const char *rc : kRateControl)
                opt->b_rc_given |= std::strcmp(name, rc) == 0;
            // These flags decide later whether a Y4M header may supply fps and input-csp.
            given->b_fps |= std::strcmp(name, "fps") == 0;
            given->b_csp |= std::strcmp(name, "input-csp") == 0;
            // A value that is not a number, or not of the option's pattern, would be coded
            // as whatever part of it could be read.
            const int r = api->param_parse(param, name, optarg);
            // -2 marks a value the library could not read, and the message shows the form from
            // expected_form. Any other negative result fails without a message from this function.
            if (r == -2)
                return bad_value(opt, name, optarg, expected_form(name));
            if (r < 0)
                return LUMO_CLI_FAIL;
        }
    }
}

} // namespace

int64_t lumo_cli_frame_size(int i_width, int i_height, int i_csp, int b_y4m)
{
    // Non-positive sides give 0.
    if (i_width <= 0 || i_height <= 0)
        return 0;
    // For example, 1920x1080 4:2:0 raw gives 2,073,600 + 2 * 960 * 540 = 3,110,400 bytes.
    const int64_t luma = static_cast<int64_t>(i_width) * i_height;
    int64_t size = luma;
    // Any format other than I400, I444 and I422 is sized as 4:2:0.
    if (i_csp != LUMO_CSP_I400) {
        const int sx = i_csp == LUMO_CSP_I444 ? 0 : 1;
        const int sy = i_csp == LUMO_CSP_I444 || i_csp == LUMO_CSP_I422 ? 0 : 1;
        const int64_t cw = (static_cast<int64_t>(i_width) + sx) >> sx;
        const int64_t ch = (static_cast<int64_t>(i_height) + sy) >> sy;
        // Sides near INT_MAX (refused later by validation) must not overflow here.
        if (__builtin_add_overflow(size, 2 * cw * ch, &size))
            return 0;
    }
    // For Y4M the marker counts toward each frame's size.
    return size + (b_y4m ? LUMO_Y4M_FRAME_MARKER_SIZE : 0);
}

void lumo_cli_release(cli_opt_t *opt)
{
    // Closes the stream reader probe_input may have kept. A reader that was never opened stays
    // zeroed from lumo_cli_parse and passes through unchanged.
    lumo_input_close(&opt->input);
}

void lumo_cli_version(FILE *f)
{
    // Writes to the stream it is given; scan_options passes msg's choice.
    std::fprintf(f, "lumo encoder 8bit library version : %s (%s) %s\n", LUMO_VERSION, LUMO_BUILD_TAG,
                 "RELEASE");
}

void lumo_cli_help(void)
{
    // The help always goes to standard output, whatever --output says.
    std::printf("\nSyntax: lumoenc [options] --input infile --output outfile\n");
    std::printf("    infile can only be YUV\n");
    std::printf("    outfile is AV1 ivf file\n");
    std::printf("\n%s\n", "============================================================================");
    for (int s = 0; s < LUMO_CLI_SECTION_COUNT; s++) {
        std::printf("\n%s\n", lumo_cli_sections[s]);
        for (int i = 0; i < LUMO_CLI_OPTION_COUNT; i++) {
            const lumo_cli_option_t &o = lumo_cli_options[i];
            if (o.i_section != s)
                continue;
            // An option with a letter shows "-x/", and the others get three spaces so the long
            // names line up.
            if (o.i_val)
                std::printf("-%c/", o.i_val);
            else
                std::printf("   ");
            std::printf("--%-12s\t%s\n", o.p_name, o.p_help);
        }
    }
}

int lumo_cli_parse(int argc, char **argv, const lumo_api_t *api, lumo_param_t *param, cli_opt_t *opt)
{
    // Both structures start zeroed, which also leaves opt->input as a closed reader.
    std::memset(param, 0, sizeof(*param));
    std::memset(opt, 0, sizeof(*opt));
    // IVF output is the default, and no option handled here changes it.
    opt->b_ivf = 1;
    // With no arguments at all, the help is shown and the run stops.
    if (argc <= 1) {
        lumo_cli_help();
        return LUMO_CLI_EXIT;
    }

    struct option longopts[LUMO_CLI_OPTION_COUNT + 1];
    fill_long_options(longopts);
    // getopt_long prints its own message for an unknown option or a missing value. Both scans then
    // see '?' and return LUMO_CLI_FAIL without printing again.
    opterr = 1;

    // Preset and tune first, so that every other option overrides the preset's values
    // wherever it stands on the line. A scanner error is reported once, here.
    // The stream's destination is learnt here too, so that every later message avoids it.
    const char *preset_text = nullptr, *tune_text = nullptr;
    optind = 0;
    // First scan: a later occurrence overwrites an earlier one, so the last --preset, --tune and
    // --output win.
    for (;;) {
        int c = getopt_long(argc, argv, kShortOptions, longopts, nullptr);
        if (c == -1)
            break;
        if (c == '?')
            return LUMO_CLI_FAIL;
        if (c == 'p')
            preset_text = optarg;
        else if (c == 'u')
            tune_text = optarg;
        else if (c == 'o')
            opt->b_output_stdout = std::strcmp(optarg, "-") == 0;
    }
    int preset = kDefaultPreset, tune = kDefaultTune;
    // For example, --preset slow gives the index of "slow" in lumo_preset_names, while --preset 12
    // is refused with kPresetForm.
    if (preset_text && (preset = preset_rule(preset_text)) < 0)
        return bad_value(opt, "preset", preset_text, kPresetForm);
    if (tune_text && !tune_rule(tune_text, &tune))
        return bad_value(opt, "tune", tune_text, kTuneForm);
    // For example, --tune 7 becomes 3 and --tune -2 becomes 0, each with a warning.
    if (tune < 0 || tune >= LUMO_TUNE_COUNT) {
        const int used = tune < 0 ? 0 : LUMO_TUNE_COUNT - 1;
        std::fprintf(stderr, "Warning: --tune %d is out of range 0..%d, %d is used\n", tune,
                     LUMO_TUNE_COUNT - 1, used);
        tune = used;
    }
    // The defaults are set before the second scan, so every option given there overrides the
    // preset's choices.
    api->param_default(param, preset, tune);

    given_t given = {};
    int r = scan_options(argc, argv, longopts, api, param, opt, &given);
    if (r != LUMO_CLI_OK)
        return r;

    // Both file names are checked only after the scan, so --help and --version work without them.
    if (!opt->p_input_file) {
        std::fprintf(msg(opt), "Input filename not found!\n");
        return LUMO_CLI_USAGE;
    }
    if (!opt->p_output_file) {
        std::fprintf(msg(opt), "Output bitstream filename not found!\n");
        return LUMO_CLI_USAGE;
    }
    // Y4M by its signature whatever the name (a pipe has none), or by a name that promises it.
    uint8_t head[LUMO_Y4M_MAX_HEADER];
    size_t n = 0;
    // For a raw input a failed open is not reported here; only the Y4M path uses open_error.
    const int open_error = probe_input(opt, head, sizeof(head), &n);
    // The 9 is the length of the signature compared in the second half of this test.
    opt->b_y4m = ends_with_y4m(opt->p_input_file) || (n >= 9 && std::memcmp(head, "YUV4MPEG2", 9) == 0);
    if (opt->b_y4m) {
        r = apply_y4m_header(api, param, opt, given, head, n, open_error);
        if (r != LUMO_CLI_OK)
            return r;
    }
    // The input size must be known by now, either from --input-res or from the Y4M header.
    if (!param->p_input_res) {
        std::fprintf(msg(opt), "Input resolution is not specified\n");
        return LUMO_CLI_USAGE;
    }
    // getopt_long moves non-option words after the options, so optind points at the first word
    // left over.
    if (optind < argc) {
        std::fprintf(msg(opt), "extra unused command arguments given <%s>\n", argv[optind]);
        return LUMO_CLI_USAGE;
    }
    // Computed only after every option and header value has reached param. For a Y4M input the
    // marker is added on top of the picture bytes.
    opt->i_frame_size = lumo_cli_frame_size(param->i_width, param->i_height, param->i_csp, opt->b_y4m);
    return LUMO_CLI_OK;
}
