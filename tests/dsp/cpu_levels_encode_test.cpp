// The encoder's output does not depend on the kernel level: a stream coded with every vector
// level the host offers equals the stream coded with plain kernels only, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/param.h"
#include "checkasm.h"
#include "common/cpu.h"
#include "lumo/lumo.h"

namespace {

// Codes `frames` textured pictures (edges, gradients, noise, a flat area) and returns the packets
// in order, concatenated.
std::vector<uint8_t> encode(uint32_t cpu, int preset, int frames)
{
    // All encoder calls go through the function table that lumo_api_get fills.
    lumo_api_t api;
    lumo_api_get(&api);
    lumo_param_t param;
    api.param_default(&param, preset, 0);
    // Only i_cpu differs between the streams compared, so any byte difference comes from the
    // kernel level.
    param.i_cpu = cpu;
    param.i_width = 136;
    param.i_height = 72;
    param.i_fps_num = 25;
    param.i_fps_den = 1;
    // Constant-QP coding with i_keyframe_max of 1, applied to every level alike.
    param.rc.i_rc_mode = LUMO_RC_CQP;
    param.rc.i_qp = 100;
    param.i_keyframe_max = 1;
    // The encoder's stderr output during open, and later during close, is captured and thrown
    // away.
    testing::internal::CaptureStderr();
    lumo_t *h = api.encoder_open(&param);
    testing::internal::GetCapturedStderr();
    std::vector<uint8_t> out;
    EXPECT_NE(nullptr, h);
    if (!h) {
        api.param_cleanup(&param);
        return out;
    }
    const int w = param.i_width, ht = param.i_height;
    std::vector<uint8_t> data(size_t(w) * ht * 3 / 2);
    checkasm::Rng rng(99);
    // Runs frames + 1 passes. The last pass leaves in null, which asks the encoder to flush.
    for (int f = 0; f <= frames; f++) {
        lumo_picture_t pic;
        memset(&pic, 0, sizeof pic);
        lumo_picture_t *in = nullptr;
        if (f < frames) {
            for (int y = 0; y < ht; y++)
                for (int x = 0; x < w; x++) {
                    // Three vertical bands. The left third is a ramp that shifts with f. The
                    // middle is an 8x8 checkerboard of 40 and 200 (odd x/8 + y/8 gives 160 + 40).
                    // The right is flat 90. Noise of -4..4 is then added and clamped to 0..255.
                    int v = x < w / 3       ? (x * 7 + y * 3 + f * 5) & 255
                            : x < 2 * w / 3 ? ((x / 8 + y / 8) & 1) * 160 + 40
                                            : 90;
                    v += (int)(rng.next() % 9) - 4;
                    data[size_t(y) * w + x] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
                }
            // The chroma bytes after the luma plane get values 100..139.
            for (size_t i = size_t(w) * ht; i < data.size(); i++)
                data[i] = (uint8_t)(100 + rng.next() % 40);
            pic.i_frame = f;
            pic.i_csp = LUMO_CSP_I420;
            pic.i_planes = 3;
            pic.i_type = LUMO_PIC_NORMAL;
            pic.i_bitdepth = 8;
            const int ws[3] = {w, w / 2, w / 2}, hs[3] = {ht, ht / 2, ht / 2};
            size_t off = 0;
            for (int i = 0; i < 3; i++) {
                pic.i_width[i] = pic.i_stride[i] = ws[i];
                pic.i_height[i] = hs[i];
                pic.p_plane[i] = data.data() + off;
                off += size_t(ws[i]) * hs[i];
            }
            in = &pic;
        }
        // Feed the picture (or flush), then collect everything the encoder hands out.
        for (int tries = 0; tries < 64; tries++) {
            lumo_packet_t *packets = nullptr;
            int count = 0;
            lumo_picture_t recon;
            memset(&recon, 0, sizeof recon);
            const int r = api.encoder_encode(h, &packets, &count, &recon, in);
            // Packets are appended only for a positive return.
            if (r > 0 && packets)
                for (int k = 0; k < count; k++)
                    out.insert(out.end(), packets[k].p_data, packets[k].p_data + packets[k].i_size);
            if (in || r <= 0)
                break;
        }
    }
    testing::internal::CaptureStderr();
    lumo_stats_t stats;
    api.encoder_close(h, &stats);
    testing::internal::GetCapturedStderr();
    api.param_cleanup(&param);
    return out;
}

// A plain stream of at least 41 bytes is required, so two empty streams cannot pass as equal.
// Levels the host lacks are skipped. The host's own full level always runs, since host & host
// equals host.
TEST(CpuLevels, EveryLevelCodesThePlainStream)
{
    const uint32_t host = lumo_cpu_detect();
    for (int preset : {5, 8}) {
        const std::vector<uint8_t> plain = encode(0, preset, 1);
        ASSERT_GT(plain.size(), 40u) << "preset " << preset;
        for (uint32_t cpu : {LUMO_SIMD_SSSE3, LUMO_SIMD_SSSE3 | LUMO_SIMD_SSE42, host}) {
            if ((host & cpu) != cpu)
                continue;
            EXPECT_TRUE(encode(cpu, preset, 1) == plain) << "preset " << preset << " cpu " << cpu;
        }
    }
}

} // namespace
