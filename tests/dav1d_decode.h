// The tests' one in-process libdav1d decode: temporal units in, every output picture out, in
// output order (one thread, no frame delay, film grain not applied, strict conformance unless a
// test asks otherwise).
#pragma once

#include <dav1d/dav1d.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace lumo_test {

struct dav1d_opts_t {
    int inloop_filters = DAV1D_INLOOPFILTER_ALL;
    bool strict = true;
    bool output_invisible = false; // also hand out frames that are not shown
};

// The visible planes of one decoded picture, rows packed.
struct dav1d_pic_t {
    int w = 0, h = 0, planes = 0;
    int pw[3] = {}, ph[3] = {};
    std::vector<uint8_t> p[3];
};

inline dav1d_pic_t dav1d_pack(const Dav1dPicture &d)
{
    dav1d_pic_t o;
    o.w = d.p.w, o.h = d.p.h;
    o.planes = d.p.layout == DAV1D_PIXEL_LAYOUT_I400 ? 1 : 3;
    for (int i = 0; i < o.planes; i++) {
        const int sx = i && d.p.layout != DAV1D_PIXEL_LAYOUT_I444;
        const int sy = i && d.p.layout == DAV1D_PIXEL_LAYOUT_I420;
        o.pw[i] = (d.p.w + sx) >> sx, o.ph[i] = (d.p.h + sy) >> sy;
        o.p[i].resize((size_t)o.pw[i] * o.ph[i]);
        for (int y = 0; y < o.ph[i]; y++)
            memcpy(&o.p[i][(size_t)y * o.pw[i]], (const uint8_t *)d.data[i] + y * d.stride[i ? 1 : 0],
                   (size_t)o.pw[i]);
    }
    return o;
}

// Decodes the units in order; take(Dav1dPicture &, std::string *err) receives every output picture
// while it is valid (it may release it itself) and returns false (with *err) to stop. False with *err when
// dav1d cannot open, refuses a unit or fails to return a picture, or when take stops.
template <typename Take>
bool dav1d_decode_each(const std::vector<std::vector<uint8_t>> &tus, Take &&take, std::string *err,
                       const dav1d_opts_t &opts = {})
{
    Dav1dSettings s;
    dav1d_default_settings(&s);
    s.n_threads = 1;
    s.max_frame_delay = 1;
    s.apply_grain = 0;
    s.all_layers = 0;
    s.strict_std_compliance = opts.strict;
    s.output_invisible_frames = opts.output_invisible;
    s.inloop_filters = (enum Dav1dInloopFilterType)opts.inloop_filters;
    Dav1dContext *c = nullptr;
    if (dav1d_open(&c, &s) < 0) {
        *err = "dav1d_open failed";
        return false;
    }
    bool ok = true;
    auto drain = [&]() {
        while (ok) {
            Dav1dPicture p{};
            const int r = dav1d_get_picture(c, &p);
            if (r == DAV1D_ERR(EAGAIN))
                return;
            if (r < 0) {
                *err = "dav1d_get_picture: " + std::to_string(r), ok = false;
                return;
            }
            ok = take(p, err);
            dav1d_picture_unref(&p); // harmless when take released it already
        }
    };
    for (size_t i = 0; ok && i < tus.size(); i++) {
        Dav1dData data{};
        memcpy(dav1d_data_create(&data, tus[i].size()), tus[i].data(), tus[i].size());
        while (ok && data.sz > 0) {
            const int r = dav1d_send_data(c, &data);
            if (r < 0 && r != DAV1D_ERR(EAGAIN)) {
                *err = "dav1d rejected temporal unit " + std::to_string(i) + ": " + std::to_string(r),
                ok = false;
                break;
            }
            drain();
        }
        if (data.sz > 0)
            dav1d_data_unref(&data);
    }
    drain();
    dav1d_close(&c);
    return ok;
}

// Every output picture, packed.
inline bool dav1d_decode_all(const std::vector<std::vector<uint8_t>> &tus, std::vector<dav1d_pic_t> *out,
                             std::string *err, const dav1d_opts_t &opts = {})
{
    return dav1d_decode_each(
        tus,
        [out](const Dav1dPicture &p, std::string *) {
            out->push_back(dav1d_pack(p));
            return true;
        },
        err, opts);
}

} // namespace lumo_test
