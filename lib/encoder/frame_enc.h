// Frame encoder of all-intra KEY frames: the per-frame records (SB grid, decision trees, pools,
// reconstruction, row rate-model contexts) and the wavefront driver of the SB encode stage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bitstream/frame_header.h"
#include "bitstream/ref_store.h"
#include "dsp/cdef.h"
#include "dsp/deblock.h"
#include "encoder/block.h"
#include "encoder/cdf.h"
#include "encoder/syntax.h"
#include "encoder/tx_enc.h"

// What the frame encoder needs beyond the sequence header.
struct lumo_frame_enc_cfg_t {
    int i_qindex;           // base_q_idx of every frame (constant QP), 0..255; 0 codes lossless
    int i_preset;           // 0 fastest .. 9 slowest: how much of the search runs
    int i_tile_cols;        // requested tile grid (rounded to what AV1 allows)
    int i_tile_rows;
    int i_threads;          // worker threads of the SB wavefront, 1..64
    uint32_t i_cpu;         // LUMO_CPU_* bits for the kernels
    int b_deblock;          // search deblocking levels and deblock the reconstruction
    int b_scc_tools;        // screen-content tools (palette, intra block copy) on every frame, where the
                            // sequence lets frames choose them; off until screen-content analysis decides
};

// One plane of a picture: visible size and a buffer the encoder owns or reads.
struct lumo_fe_plane_t {
    uint8_t *p;             // first visible sample
    ptrdiff_t i_stride;
    int i_w, i_h;           // visible size
};

// Row rate-model context: the CDFs one SB row of one tile costs and adapts, and a walk record
// that shares the frame's above context arrays but owns its left arrays.
struct lumo_row_ctx_t {
    lumo_syntax_tile_t syn;
    lumo_cdf_set_t *p_cdf;
    uint8_t *p_left_mem;
};

struct lumo_search_t;
struct lumo_intra_tools_t;

struct lumo_frame_enc_t {
    lumo_seq_hdr_t seq;
    lumo_frame_hdr_t hdr;
    lumo_ref_slots_t slots;
    lumo_frame_enc_cfg_t cfg;
    lumo_tx_kernels_t k;
    lumo_deblock_fns_t dbk;           // in-loop filter kernels of the filter decisions
    lumo_cdef_fns_t cdef;
    lumo_frame_state_t fs;
    void *p_above_keep;               // walk records owning the above context arrays, per tile row
    int i_planes, i_ss_x, i_ss_y;
    int i_sb_mi, i_sb_size;           // SB side in 4x4 units and in samples
    int i_sb_cols, i_sb_rows;
    int i_mi_cols, i_mi_rows;
    int i_tile_of_col[1024];          // tile column of every SB column
    int i_tile_row_of_row[1024];      // tile row of every SB row

    // per SB
    lumo_sb_tree_t *p_nodes;          // preallocated decision trees, i_nodes_per_sb each
    int i_nodes_per_sb;
    uint32_t i_coeffs_per_sb;

    // pictures (own storage, padded to whole SBs plus a border)
    uint8_t *p_src_mem, *p_rec_mem;
    lumo_fe_plane_t src[3], rec[3];

    // rate model
    lumo_row_ctx_t *p_rows;           // one per SB row (each row lies in one tile row)
    int i_rows_ctx;

    // costs
    int64_t i_lambda;
    int i_chroma_weight;              // 1/256 units

    // workers
    lumo_search_t **pp_search;
    int i_workers;
    lumo_intra_tools_t *p_tools;      // screen-content tool state (nullptr when the tools are off)

    // output of the last frame
    std::vector<uint8_t> seq_obu;     // sequence header OBU (lumo_frame_enc_seq_header)
    std::vector<uint8_t> tu;          // temporal unit (delimiter, sequence header when asked, frame)
    int64_t i_frame_bits;
    int i_frame_count;
};

// Opens a frame encoder for the sequence; the sequence record is copied. nullptr with a message
// on stderr when the configuration cannot be coded or memory runs out.
lumo_frame_enc_t *lumo_frame_enc_open(const lumo_seq_hdr_t *seq, const lumo_frame_enc_cfg_t *cfg);
void lumo_frame_enc_close(lumo_frame_enc_t *fe);

// Codes one picture as a shown KEY frame (planes of the sequence's size and chroma format; chroma
// planes are ignored for monochrome). The temporal unit lands in fe->tu, the reconstruction in
// fe->rec. b_seq_header: the temporal unit carries the sequence header. 0, or -1 with a message.
[[nodiscard]] int lumo_frame_enc_encode(lumo_frame_enc_t *fe, const lumo_fe_plane_t src[3], int b_seq_header);
