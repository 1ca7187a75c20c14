// Allocation of the frame's decision records and per-4x4 state arrays.
#include "bitstream/block.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "common/mem.h"

// Rounds both grid dimensions up to a multiple of 32 four-by-four units, so mi_cols 30 and mi_rows
// 17 give stride 32 and n = 32 * 32 = 1024. That n sizes pp_mi, p_inter_tx_size, p_seg_ids and the
// block pool, and 3n sizes the TU pool. If any allocation fails, everything already allocated is
// freed, the state is zeroed and -1 is returned.
int lumo_frame_state_alloc(lumo_frame_state_t *s, int mi_cols, int mi_rows, size_t i_coeff_cap,
                           size_t i_map_cap)
{
    // Zeroing first leaves every pointer null, including p_prev_seg_ids, so an early return leaves
    // a zeroed state and the free path below can run on a partly allocated one.
    memset(s, 0, sizeof(*s));
    // Coefficients and maps are addressed by 32-bit positions, block and TU records by int.
    const size_t n_max = (size_t)((mi_cols + 31) & ~31) * (size_t)((mi_rows + 31) & ~31);
    if (mi_cols <= 0 || mi_rows <= 0 || i_coeff_cap > UINT32_MAX || i_map_cap > UINT32_MAX ||
        n_max > INT_MAX / 3)
        return -1;
    s->i_mi_cols = mi_cols, s->i_mi_rows = mi_rows;
    s->i_mi_stride = (mi_cols + 31) & ~31;
    const size_t n = (size_t)s->i_mi_stride * (size_t)((mi_rows + 31) & ~31);
    // One cdef entry per 16 four-by-four units (64 samples), rounded up: mi_cols 30 gives 2.
    s->i_cdef_stride = (mi_cols + 15) >> 4;
    s->pp_mi = (lumo_block_rec_t **)lumo_malloc(n * sizeof(*s->pp_mi));
    s->p_inter_tx_size = (uint8_t *)lumo_malloc(n);
    s->p_seg_ids = (uint8_t *)lumo_malloc(n);
    s->p_cdef_idx = (int8_t *)lumo_malloc((size_t)s->i_cdef_stride * (size_t)((mi_rows + 15) >> 4));
    s->i_block_cap = (int)n;
    s->p_blocks = (lumo_block_rec_t *)lumo_malloc(n * sizeof(*s->p_blocks));
    s->i_tu_cap = (int)n * 3;
    s->p_tus = (lumo_tu_rec_t *)lumo_malloc((size_t)s->i_tu_cap * sizeof(*s->p_tus));
    s->i_coeff_cap = (uint32_t)i_coeff_cap;
    s->p_coeffs = (int32_t *)lumo_malloc((size_t)i_coeff_cap * sizeof(int32_t));
    s->i_map_cap = (uint32_t)i_map_cap;
    // The map pool is optional: with a zero capacity it stays null, and the check below accepts
    // that.
    s->p_palette_maps = i_map_cap ? (uint8_t *)lumo_malloc((size_t)i_map_cap) : nullptr;
    if (!s->pp_mi || !s->p_inter_tx_size || !s->p_seg_ids || !s->p_cdef_idx || !s->p_blocks || !s->p_tus ||
        !s->p_coeffs || (i_map_cap && !s->p_palette_maps)) {
        lumo_frame_state_free(s);
        return -1;
    }
    return 0;
}

void lumo_frame_state_free(lumo_frame_state_t *s)
{
    lumo_free(s->pp_mi);
    lumo_free(s->p_inter_tx_size);
    lumo_free(s->p_seg_ids);
    lumo_free(s->p_cdef_idx);
    lumo_free(s->p_blocks);
    lumo_free(s->p_tus);
    lumo_free(s->p_coeffs);
    lumo_free(s->p_palette_maps);
    memset(s, 0, sizeof(*s));
}

// Only pp_mi is cleared, so every 4x4 unit reads as uncoded. The other per-4x4 arrays keep their
// contents, and the zeroed counters make the block, TU, coefficient and map pools refill from
// offset 0.
void lumo_frame_state_reset(lumo_frame_state_t *s)
{
    const size_t n = (size_t)s->i_mi_stride * (size_t)((s->i_mi_rows + 31) & ~31);
    memset(s->pp_mi, 0, n * sizeof(*s->pp_mi));
    s->i_block_count = 0, s->i_tu_count = 0, s->i_coeff_count = 0, s->i_map_count = 0;
}
