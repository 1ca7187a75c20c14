// Test helpers: synthetic pictures, an in-process libdav1d decode, an IVF writer and a check
// of a stream with aomdec.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "dav1d_decode.h"
#include "tmp_path.h"

namespace lumo_test {

struct pic_t {
    int w = 0, h = 0, planes = 0, ss_x = 1, ss_y = 1;
    std::vector<uint8_t> p[3];
    int pw[3] = {}, ph[3] = {};
};

inline pic_t make_pic(int w, int h, int planes, int ss_x, int ss_y)
{
    pic_t r;
    r.w = w, r.h = h, r.planes = planes, r.ss_x = ss_x, r.ss_y = ss_y;
    for (int i = 0; i < planes; i++) {
        r.pw[i] = i ? (w + ss_x) >> ss_x : w, r.ph[i] = i ? (h + ss_y) >> ss_y : h;
        r.p[i].assign((size_t)r.pw[i] * r.ph[i], 0);
    }
    return r;
}

// Natural-looking content: gradients, an edge, a textured disc and noise, varied by seed.
inline pic_t synth(int w, int h, int planes, int ss_x, int ss_y, uint32_t seed)
{
    pic_t r = make_pic(w, h, planes, ss_x, ss_y);
    std::mt19937 rng(seed);
    const int cx = (int)(rng() % (unsigned)std::max(1, w)), cy = (int)(rng() % (unsigned)std::max(1, h));
    const int rad = std::max(2, std::min(w, h) / 3);
    for (int i = 0; i < planes; i++)
        for (int y = 0; y < r.ph[i]; y++)
            for (int x = 0; x < r.pw[i]; x++) {
                const int lx = i ? x << ss_x : x, ly = i ? y << ss_y : y;
                int v = 40 + (lx * 3 + ly * 2) % 150;
                if (lx > w / 2)
                    v = 200 - (ly * 5) % 90;
                const int dx = lx - cx, dy = ly - cy;
                if (dx * dx + dy * dy < rad * rad)
                    v = ((lx / 3 + ly / 5) & 1) ? 230 : 30;
                v += (int)(rng() % 9) - 4 + i * 17;
                r.p[i][(size_t)y * r.pw[i] + x] = (uint8_t)std::clamp(v, 0, 255);
            }
    return r;
}

// Decodes temporal units in process; false with *err when dav1d refuses one.
inline bool dav1d_decode(const std::vector<std::vector<uint8_t>> &tus, std::vector<pic_t> *out,
                         std::string *err)
{
    return dav1d_decode_each(
        tus,
        [out](const Dav1dPicture &p, std::string *) {
            const dav1d_pic_t d = dav1d_pack(p);
            pic_t q = make_pic(d.w, d.h, d.planes, p.p.layout != DAV1D_PIXEL_LAYOUT_I444,
                               p.p.layout == DAV1D_PIXEL_LAYOUT_I420);
            for (int i = 0; i < d.planes; i++)
                q.p[i] = d.p[i];
            out->push_back(std::move(q));
            return true;
        },
        err);
}

// What a frame header says of the quantiser.
struct quant_header_t {
    int base_q_idx, delta_q_present, delta_q_res;
};

// Decodes 4:2:0 temporal units in process, keeping each picture and its frame header's quantiser
// fields; false when dav1d refuses one.
inline bool dav1d_decode_quant(const std::vector<std::vector<uint8_t>> &tus, std::vector<pic_t> *pics,
                               std::vector<quant_header_t> *hdrs)
{
    std::string err;
    return dav1d_decode_each(
        tus,
        [&](const Dav1dPicture &p, std::string *) {
            hdrs->push_back(
                {p.frame_hdr->quant.yac, p.frame_hdr->delta.q.present, p.frame_hdr->delta.q.res_log2});
            dav1d_pic_t q = dav1d_pack(p);
            pic_t d = make_pic(q.w, q.h, 3, 1, 1);
            for (int k = 0; k < 3; k++)
                d.p[k] = std::move(q.p[k]);
            pics->push_back(std::move(d));
            return true;
        },
        &err);
}

inline std::vector<uint8_t> ivf_file(int width, int height, const std::vector<std::vector<uint8_t>> &tus)
{
    std::vector<uint8_t> f;
    auto le = [&f](uint64_t v, int n) {
        for (int i = 0; i < n; i++)
            f.push_back((uint8_t)(v >> (8 * i)));
    };
    f.insert(f.end(), {'D', 'K', 'I', 'F'});
    le(0, 2), le(32, 2);
    f.insert(f.end(), {'A', 'V', '0', '1'});
    le((uint64_t)width, 2), le((uint64_t)height, 2), le(30, 4), le(1, 4), le(tus.size(), 4), le(0, 4);
    for (size_t i = 0; i < tus.size(); i++) {
        le(tus[i].size(), 4), le(i, 8);
        f.insert(f.end(), tus[i].begin(), tus[i].end());
    }
    return f;
}

// Writes the stream to a scratch folder and decodes it with aomdec; "" when the decoded pictures
// equal recs, else the reason. Raw output of a monochrome stream is its luma planes alone; an
// aomdec that adds neutral chroma planes instead must write them all 128.
inline std::string aomdec_check(int width, int height, const std::vector<std::vector<uint8_t>> &tus,
                                const std::vector<pic_t> &recs)
{
    std::string dir_tmpl = lumo_tmp_template("lumo_aomdec");
    char *dir = dir_tmpl.data();
    if (!mkdtemp(dir))
        return "no temporary directory";
    const std::string ivf = std::string(dir) + "/s.ivf", yuv = std::string(dir) + "/d.yuv";
    {
        const std::vector<uint8_t> f = ivf_file(width, height, tus);
        std::ofstream o(ivf, std::ios::binary);
        o.write((const char *)f.data(), (std::streamsize)f.size());
    }
    const std::string cmd = "aomdec --rawvideo -o '" + yuv + "' '" + ivf + "' > /dev/null 2>&1";
    const int rc = system(cmd.c_str());
    std::ifstream in(yuv, std::ios::binary);
    std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    (void)!system((std::string("rm -rf '") + dir + "'").c_str());
    if (rc != 0)
        return "aomdec failed";
    std::vector<uint8_t> want, want_neutral;
    const size_t cs = (size_t)((width + 1) / 2) * ((height + 1) / 2);
    for (const pic_t &p : recs) {
        for (int i = 0; i < p.planes; i++) {
            want.insert(want.end(), p.p[i].begin(), p.p[i].end());
            want_neutral.insert(want_neutral.end(), p.p[i].begin(), p.p[i].end());
        }
        if (p.planes == 1)
            want_neutral.insert(want_neutral.end(), 2 * cs, 128);
    }
    return got == want || got == want_neutral ? "" : "aomdec output differs from the reconstruction";
}

} // namespace lumo_test
