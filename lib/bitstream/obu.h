// OBU writer: sequence header, uncompressed frame header, tile group framing, metadata, and the
// OBU list of one frame in temporal-unit order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bitstream/bitwriter.h"
#include "bitstream/frame_header.h"
#include "bitstream/ref_store.h"

struct lumo_settings_t;

// CUVA picture statistics carried in an ITU-T T.35 metadata OBU.
struct lumo_cuva_meta_t {
    uint16_t i_q[4];   // 12-bit values q0..q3
    uint8_t i_flag;    // 1 bit
    uint8_t i_version; // 7 bits
};

// Fills the sequence record from the parameters: profile from the chroma format, level and tier
// from the level rule, enable flags from the speed record and switches, colour config.
// i_sb_size is the superblock size in use (64 or 128). Prints "Too large frame size: %d x %d\n"
// when a dimension needs more than 16 bits (the record is still filled, sizes truncated).
void lumo_seq_hdr_init(lumo_seq_hdr_t *seq, const lumo_settings_t *p, int i_sb_size);

// Completes the frame record as a decoder would see it: applies the implied values, loads what the
// primary reference provides (global-motion references, loop-filter deltas, segmentation data,
// reused grain), and fills hdr->d. Call against the slot mirror as it stands before this frame
// (coding order). 0, or -1 with a message when the record cannot be coded (invalid reference
// slot, tile grid out of range, ...).
[[nodiscard]] int lumo_frame_hdr_derive(lumo_frame_hdr_t *hdr, const lumo_seq_hdr_t *seq,
                                        const lumo_ref_slots_t *refs);

// Tile grid from a requested number of tile columns and rows (uniform spacing, rounded to powers of
// two within the AV1 limits), context_update_tile_id = the last tile, tile size bytes automatic.
void lumo_tile_info_uniform(lumo_tile_info_t *t, const lumo_seq_hdr_t *seq, int i_width, int i_height,
                            int i_tile_cols, int i_tile_rows);

// Payload writers (no OBU header, no trailing bits unless stated).
int lumo_write_sequence_header(lumo_bitwriter_t *bw, const lumo_seq_hdr_t *seq); // with trailing bits
int lumo_write_uncompressed_header(lumo_bitwriter_t *bw, const lumo_seq_hdr_t *seq,
                                   const lumo_frame_hdr_t *hdr);

// OBUs appended to the frame buffer. 0, or -1 (buffer growth failed or a payload overran).
[[nodiscard]] int lumo_obu_sequence_header(lumo_frame_bs_t *fbs, const lumo_seq_hdr_t *seq);
// Frame header OBU (show-existing frames, or a header sent apart from its tile group).
[[nodiscard]] int lumo_obu_frame_header(lumo_frame_bs_t *fbs, const lumo_seq_hdr_t *seq,
                                        const lumo_frame_hdr_t *hdr);
// Frame OBU: header, byte alignment, tile group (tile_start_and_end_present_flag 0, every tile but
// the last preceded by its size minus 1 in TileSizeBytes little-endian bytes). When
// hdr->tile.i_tile_size_bytes is 0 the fewest bytes that hold every size are written (hdr->tile is
// updated). Tiles in raster order.
[[nodiscard]] int lumo_obu_frame(lumo_frame_bs_t *fbs, const lumo_seq_hdr_t *seq, lumo_frame_hdr_t *hdr,
                                 const uint8_t *const *pp_tile, const size_t *p_tile_size);
// HDR content light level and mastering display metadata from the parameters, each when present.
[[nodiscard]] int lumo_obu_hdr_metadata(lumo_frame_bs_t *fbs, const lumo_settings_t *p);
[[nodiscard]] int lumo_obu_cuva_metadata(lumo_frame_bs_t *fbs, const lumo_cuva_meta_t *m);

// The OBUs of one coded frame (or show-existing header) in temporal-unit order: CUVA metadata
// when given, then the sequence header and HDR metadata when b_seq_header, then the frame OBU (or
// the frame header OBU of a show-existing frame). The frame buffer is started anew.
struct lumo_frame_obus_t {
    const lumo_seq_hdr_t *seq;
    lumo_frame_hdr_t *hdr;
    int b_seq_header;             // the frame starts an intra period
    const lumo_settings_t *param; // HDR metadata source with the sequence header, or nullptr
    const lumo_cuva_meta_t *cuva; // CUVA SDR metadata for this frame, or nullptr
    const uint8_t *const *pp_tile;
    const size_t *p_tile_size;
};
[[nodiscard]] int lumo_write_frame_obus(lumo_frame_bs_t *fbs, const lumo_frame_obus_t *f);
