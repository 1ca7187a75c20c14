// Random-decision AV1 streams: fills every block record of a frame with random but valid
// decisions and coefficients in coding order, runs the three block-syntax passes (rate, CDF
// adaptation, writing) over them and assembles a temporal unit. Tests decode the result with
// real decoders; a reconstruction driver can reuse the decision records of each frame.
#pragma once

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "bitstream/block.h"
#include "bitstream/cdf.h"
#include "bitstream/frame_header.h"
#include "encoder/mvpred.h"

namespace lumo_rs {

enum csp_e { CSP_I400, CSP_I420, CSP_I422, CSP_I444 };

// MV prediction for inter frames, supplied by the caller.
struct mv_provider_t {
    lumo_mvpred_t pred{}; // installed in every tile walk (drawing and the three passes)
    // Before a frame's decisions are drawn, and after the frame is coded (so that it can keep
    // the frame's motion for later frames); the frame state is the one the walks use.
    void (*begin_frame)(void *opaque, const lumo_seq_hdr_t *seq, const lumo_frame_hdr_t *hdr,
                        lumo_frame_state_t *fs) = nullptr;
    void (*end_frame)(void *opaque, const lumo_seq_hdr_t *seq, const lumo_frame_hdr_t *hdr,
                      const lumo_frame_state_t *fs) = nullptr;
    void *opaque = nullptr;
};

struct config_t {
    uint32_t seed = 1;
    int width = 64, height = 64;
    int csp = CSP_I420;
    int sb128 = 0;
    int tile_cols = 1, tile_rows = 1; // requested; rounded to what AV1 allows
    int screen = 1;                   // screen content tools (palette) may be switched on per frame
    int inter = 0;                    // frames after the first may be inter frames (needs mv.pred)
    int scaled = 0;                   // inter frames may be smaller than the sequence (scaled references)
    int chroma_lr_32 = 0;             // allow 32-sample chroma restoration units (dav1d 1.0.0 crashes)
    int filters = -1;                 // in-loop filters: -1 random per frame (off in probe frames),
                                      // 0 deblocking, CDEF and restoration off, 1 on with random values
    mv_provider_t mv;
};

// A region of the decoded picture whose samples are known exactly from the decisions alone
// (a palette block without residual, with the loop filters off).
struct probe_t {
    int plane, x, y, w, h;
    std::vector<int16_t> pix; // w * h samples; -1 where loop restoration may change the sample
};

// One generated frame. The records stay valid until the next frame is generated.
struct frame_t {
    // The frame's OBUs: sequence header and frame OBU, led by a temporal delimiter when the frame
    // starts a temporal unit (the previous frame was shown). A hidden frame's bytes and those of
    // the frames up to the next shown one form one temporal unit.
    std::vector<uint8_t> tu;
    lumo_frame_hdr_t hdr{};
    const lumo_frame_state_t *fs = nullptr;  // block records, TUs, coefficients, palette maps
    std::vector<const lumo_sb_tree_t *> sbs; // SB decision trees in raster order of the frame
    std::vector<probe_t> probes;
    const lumo_lr_unit_t *lr_units[3] = {}; // restoration units per plane, row-major (lr_cols wide)
    int lr_cols[3] = {}, lr_rows[3] = {};
    int64_t est_bits = 0;        // rate pass estimate (adapting after every SB), bits
    int64_t exact_cost_bits = 0; // the cost rule applied at the writer's own CDF state, bits
    int64_t written_bits = 0;    // range-coder bits of all tiles
    size_t tile_bytes = 0;
    int64_t symbols = 0;  // coded elements in the write pass
    int passes_agree = 1; // the three passes coded the same elements
    int cdfs_agree = 1;   // adaptation walk and writer ended with the same CDFs
    int shown = 1;        // the frame is output by a decoder
    int blocks = 0, palette_blocks = 0, lossless_blocks = 0, nonzero_tus = 0;
    int inter_blocks = 0, compound_blocks = 0, skip_mode_blocks = 0, new_mv_blocks = 0, intrabc_blocks = 0;
};

class generator_t {
  public:
    explicit generator_t(const config_t &cfg);
    ~generator_t();
    generator_t(const generator_t &) = delete;
    generator_t &operator=(const generator_t &) = delete;

    // Generates, codes and assembles the next frame. false with *err on any failure.
    bool next(frame_t *out, std::string *err);
    const lumo_seq_hdr_t &seq() const { return seq_; }
    // Codes the records of the last generated frame again (after a test changed them): the three
    // passes and the assembly. false with *err when the syntax refuses the decisions.
    bool code(frame_t *out, std::string *err);
    // The decision records of the last generated frame, for tests that alter them.
    lumo_frame_state_t *state();

  private:
    struct impl_t;
    impl_t *p_;
    lumo_seq_hdr_t seq_{};
};

// The IVF container around a list of temporal units.
std::vector<uint8_t> ivf_file(int width, int height, const std::vector<std::vector<uint8_t>> &tus);

} // namespace lumo_rs
