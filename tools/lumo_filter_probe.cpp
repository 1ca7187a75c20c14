// Codes the first pictures of an 8-bit Y4M clip as all-intra frames with chosen in-loop filters
// switched off, for measuring what each filter buys (tools/filter_bdrate.py drives it). Loop
// restoration has no encoder option, so the frame encoder is driven directly.
//   lumo_filter_probe IN.y4m OUT.ivf QINDEX PRESET FRAMES OFF
// OFF: "none" or a comma list of deblock, cdef, lr. Prints "bytes B seconds S filter ..." on
// success: S is the processor seconds of the encoding calls, followed by the processor seconds of
// each part of the filter stage (deblock-decide, cdef-decide, deblock, cdef, restore).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bitstream/frame_header.h"
#include "common/cpu.h"
#include "encoder/frame_enc.h"

namespace {

bool parse_arg(const char *s, long lo, long hi, long *out)
{
    errno = 0;
    char *end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (errno || end == s || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

void put_le(std::vector<uint8_t> &f, uint64_t v, int n)
{
    for (int i = 0; i < n; i++)
        f.push_back((uint8_t)(v >> (8 * i)));
}

int fail(const char *msg)
{
    fprintf(stderr, "lumo_filter_probe: %s\n", msg);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    long q, preset, frames;
    if (argc != 7 || !parse_arg(argv[3], 1, 255, &q) || !parse_arg(argv[4], 0, 9, &preset) ||
        !parse_arg(argv[5], 1, 100000, &frames))
        return fail("usage: lumo_filter_probe IN.y4m OUT.ivf QINDEX(1..255) PRESET(0..9) FRAMES OFF");
    const std::string off = argv[6];
    const bool no_dbk = off.find("deblock") != std::string::npos,
               no_cdef = off.find("cdef") != std::string::npos;
    const bool no_lr = off.find("lr") != std::string::npos;
    if (!no_dbk && !no_cdef && !no_lr && off != "none")
        return fail("OFF is none or a list of deblock, cdef, lr");
    FILE *in = fopen(argv[1], "rb");
    if (!in)
        return fail("cannot open the input");
    char line[512];
    if (!fgets(line, sizeof line, in) || strncmp(line, "YUV4MPEG2 ", 10) != 0)
        return fclose(in), fail("not a Y4M file");
    int w = 0, h = 0;
    for (char *t = strtok(line + 10, " \n"); t; t = strtok(nullptr, " \n")) {
        if (t[0] == 'W')
            w = atoi(t + 1);
        else if (t[0] == 'H')
            h = atoi(t + 1);
        else if (t[0] == 'C' && strncmp(t + 1, "420", 3) != 0)
            return fclose(in), fail("only 8-bit 4:2:0 input");
    }
    if (w < 16 || h < 16 || w > 8192 || h > 8192)
        return fclose(in), fail("picture size out of range");

    lumo_seq_hdr_t s{};
    s.i_level_idx = 31;
    s.i_max_width = w, s.i_max_height = h;
    auto bits = [](int v) {
        int b = 1;
        while ((1 << b) < v)
            b++;
        return b;
    };
    s.i_frame_width_bits = bits(w), s.i_frame_height_bits = bits(h);
    s.b_use_128x128_superblock = preset > 3; // the all-intra SB size rule
    s.b_enable_intra_edge_filter = 1;
    s.b_enable_cdef = !no_cdef && w > 192 && h > 192;
    s.b_enable_restoration = !no_lr && w > 192 && h > 192;
    s.i_seq_force_screen_content_tools = LUMO_SELECT_SCREEN_CONTENT_TOOLS;
    s.i_seq_force_integer_mv = LUMO_SELECT_INTEGER_MV;
    s.i_bit_depth = 8;
    s.i_color_primaries = LUMO_CP_UNSPECIFIED, s.i_transfer_characteristics = LUMO_TC_UNSPECIFIED;
    s.i_matrix_coefficients = LUMO_MC_UNSPECIFIED;
    s.i_subsampling_x = s.i_subsampling_y = 1;
    lumo_frame_enc_cfg_t cfg{};
    cfg.i_qindex = (int)q, cfg.i_preset = (int)preset, cfg.i_tile_cols = cfg.i_tile_rows = 1;
    cfg.i_threads = 1, cfg.i_cpu = lumo_cpu_detect(), cfg.b_deblock = !no_dbk;
    cfg.i_lr = no_lr ? 0 : -1;
    lumo_frame_enc_t *fe = lumo_frame_enc_open_on(&s, &cfg, nullptr, 1); // all-intra
    if (!fe)
        return fclose(in), fail("cannot open the frame encoder");

    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<uint8_t> pic((size_t)w * h + 2 * (size_t)cw * ch);
    std::vector<std::vector<uint8_t>> tus;
    double secs = 0;
    int rc = 0;
    for (long n = 0; n < frames; n++) {
        if (!fgets(line, sizeof line, in) || strncmp(line, "FRAME", 5) != 0)
            break;
        if (fread(pic.data(), 1, pic.size(), in) != pic.size())
            break;
        lumo_fe_plane_t pl[3] = {{pic.data(), w, w, h},
                                 {pic.data() + (size_t)w * h, cw, cw, ch},
                                 {pic.data() + (size_t)w * h + (size_t)cw * ch, cw, cw, ch}};
        // processor time of the whole process (every worker), steadier than wall time on a busy machine
        const std::clock_t t0 = std::clock();
        if (lumo_frame_enc_encode(fe, pl, n == 0) != 0) {
            rc = fail("encoding failed");
            break;
        }
        secs += (double)(std::clock() - t0) / CLOCKS_PER_SEC;
        tus.push_back(std::vector<uint8_t>(fe->tu.begin(), fe->tu.end()));
    }
    double part[LUMO_FILTER_PARTS];
    for (int i = 0; i < LUMO_FILTER_PARTS; i++)
        part[i] = (double)fe->i_filter_ns[i].load() * 1e-9;
    lumo_frame_enc_close(fe);
    fclose(in);
    if (rc)
        return rc;
    if (tus.empty())
        return fail("no picture in the input");
    std::vector<uint8_t> f = {'D', 'K', 'I', 'F'};
    put_le(f, 0, 2), put_le(f, 32, 2);
    f.insert(f.end(), {'A', 'V', '0', '1'});
    put_le(f, (uint64_t)w, 2), put_le(f, (uint64_t)h, 2), put_le(f, 25, 4), put_le(f, 1, 4);
    put_le(f, tus.size(), 4), put_le(f, 0, 4);
    size_t bytes = 0;
    for (size_t i = 0; i < tus.size(); i++) {
        put_le(f, tus[i].size(), 4), put_le(f, i, 8);
        f.insert(f.end(), tus[i].begin(), tus[i].end());
        bytes += tus[i].size();
    }
    FILE *o = fopen(argv[2], "wb");
    if (!o || fwrite(f.data(), 1, f.size(), o) != f.size() || fclose(o) != 0)
        return fail("cannot write the output");
    printf("bytes %zu seconds %.3f filter deblock-decide %.3f cdef-decide %.3f deblock %.3f cdef %.3f "
           "restore %.3f\n",
           bytes, secs, part[LUMO_FILTER_DEBLOCK_DECIDE], part[LUMO_FILTER_CDEF_DECIDE],
           part[LUMO_FILTER_DEBLOCK], part[LUMO_FILTER_CDEF], part[LUMO_FILTER_RESTORE]);
    return 0;
}
