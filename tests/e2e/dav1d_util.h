// Test helpers: synthetic pictures, an in-process libdav1d decode and an IVF writer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dav1d_decode.h"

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

} // namespace lumo_test
