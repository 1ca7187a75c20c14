// Internal pictures with motion-search borders, and the reference-counted pools that recycle them.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "lumo.h"

// Every plane keeps this many samples of border on each side (luma; chroma is shifted).
constexpr int LUMO_PIC_BORDER = 160;
// Upper bound of pictures one pool ever creates.
constexpr int LUMO_POOL_MAX = 1173;

enum lumo_pool_kind_e {
    LUMO_POOL_SOURCE = 0, // copies of input pictures (lookahead analysis lives here)
    LUMO_POOL_RECON = 1,  // reconstructed frames; they may link a hidden copy
};

// Size of the pictures of one pool, fixed for the encoder's lifetime.
struct lumo_pic_geom_t {
    int i_width; // visible luma size
    int i_height;
    int i_csp;     // lumo_csp_e
    int i_sb_size; // 64 or 128
    int i_shift_x; // chroma shifts (i400 keeps 1,1 so its planes exist and stay neutral)
    int i_shift_y;
};

struct lumo_pic_pool_t;

// One picture from input to output. The descriptor part can be handed to the caller as is.
struct lumo_frame_t {
    lumo_picture_t pic; // visible planes, strides, quality fields
    uint8_t *p_block;   // all three planes, borders included (lumo_malloc)
    size_t i_block_size;
    int i_plane_offset[3]; // offset of each plane's top-left border sample in p_block
    int i_plane_rows[3];   // rows of each plane, borders included

    lumo_pic_pool_t *p_pool; // owner
    int i_refs;              // holders; the pool counts as one while the picture is free

    // Frame fields reset whenever the picture leaves its pool.
    int i_poc; // display number, -1 unset; 0x7FFFFFFF end-of-stream marker
    int i_coded_order;
    int i_state;    // caller's picture type on input; -3 end-of-stream marker
    uint8_t i_type; // frame type code, 255 undecided
    uint8_t b_show_mark;
    uint8_t i_show_existing_slot; // 255 none
    uint8_t i_buf_slot;           // 255 none
    uint8_t i_level;              // 255 undecided
    int i_show_poc;               // -1 none
    lumo_frame_t *p_link;         // hidden copy of a displayed frame, or the source of a hidden copy

    // Guards the picture-level job state and the wait for the frame to be finished.
    pthread_mutex_t mutex;
    pthread_cond_t cond;
};

// Two stacks of picture pointers: the free ones, and every picture created (for close).
// The mutex guards both lists and the reference counts of the pool's pictures, so a worker
// may release a picture while the caller's thread takes another.
struct lumo_pic_pool_t {
    int i_kind; // lumo_pool_kind_e
    lumo_pic_geom_t geom;
    int i_free;
    int i_all;
    lumo_frame_t **p_free; // LUMO_POOL_MAX entries
    lumo_frame_t **p_all;
    pthread_mutex_t mutex;
    int b_mutex; // mutex initialised
};

// Derived sizes of one picture for a geometry: luma stride and rows include both borders.
struct lumo_pic_layout_t {
    int i_sb_cols;
    int i_sb_rows;
    int i_stride[3];
    int i_rows[3];
    size_t i_size; // bytes of the whole sample block
};

// Fills the layout for a geometry; -1 when the geometry is impossible (sizes, csp, sb size).
int lumo_pic_layout(lumo_pic_layout_t *l, const lumo_pic_geom_t *g);

// Opens an empty pool. 0 or -1 (bad geometry, allocation).
int lumo_pool_open(lumo_pic_pool_t *pool, int i_kind, const lumo_pic_geom_t *g);
// Frees every picture the pool created, held or not. Accepts a half-opened or zeroed pool.
void lumo_pool_close(lumo_pic_pool_t *pool);

// The most recently freed picture (or a new one), frame fields reset, held once by the caller.
// nullptr on allocation failure or when the pool already holds LUMO_POOL_MAX pictures.
lumo_frame_t *lumo_pic_take(lumo_pic_pool_t *pool);
void lumo_pic_hold(lumo_frame_t *f);
// Drops one hold; the last one sends the picture back to its pool (a reconstructed frame
// first drops its hold on the linked hidden copy). nullptr is accepted.
void lumo_pic_release(lumo_frame_t *f);
int lumo_pic_refs(lumo_frame_t *f);

// Copies frame fields and samples (only the samples with b_data_only). Both pictures must
// share a geometry. 0 or -1.
int lumo_pic_copy(lumo_frame_t *dst, const lumo_frame_t *src, int b_data_only);

// Checks an input descriptor against the encoder's format: prints the reason and returns -1
// when it cannot be copied into pictures of this geometry.
int lumo_pic_check_input(const lumo_pic_geom_t *g, const lumo_picture_t *in);
// Copies the visible rows of a checked input descriptor into the picture. 0 or -1.
int lumo_pic_copy_input(lumo_frame_t *f, const lumo_picture_t *in);

// Repeats the edge samples into the motion-search border: 84 luma samples with 64x64
// superblocks, 148 with 128x128 (44/76 for subsampled chroma planes).
void lumo_pic_extend_borders(lumo_frame_t *f);
// Border width filled by lumo_pic_extend_borders for a plane.
int lumo_pic_extend_width(int i_sb_size, int i_plane_shift);
