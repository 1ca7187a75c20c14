// End-of-frame narrowing of the in-loop filter switches.
#include "filters/filter_switches.h"

#include "bitstream/block.h"
#include "bitstream/frame_header.h"
#include "filters/lr_decide.h"

void lumo_finish_filter_switches(lumo_lr_decide_t *lr, lumo_frame_hdr_t *hdr, lumo_frame_state_t *fs,
                                 const lumo_seq_hdr_t *seq)
{
    lumo_cdef_t &cd = hdr->cdef;
    // Narrowing needs CDEF to be able to run at all and a per-64x64 index map.
    if (seq->b_enable_cdef && !hdr->d.b_coded_lossless && !hdr->b_allow_intrabc && fs->p_cdef_idx) {
        // Counts of 64x64 blocks, 16 units of 4x4 each, rounded up. Example: 45 rows of 4x4 units
        // give 3 rows of blocks.
        const int rows = (hdr->d.i_mi_rows + 15) >> 4, cols = (hdr->d.i_mi_cols + 15) >> 4;
        bool used = false;
        for (int r = 0; r < rows && !used; r++)
            for (int c = 0; c < cols && !used; c++) {
                // Index -1 marks an unfiltered block, so it never counts as a use.
                const int e = fs->p_cdef_idx[r * fs->i_cdef_stride + c];
                used = e >= 0 && (cd.i_y_pri[e] || cd.i_y_sec[e] || cd.i_uv_pri[e] || cd.i_uv_sec[e]);
            }
        if (!used) {
            // nothing filters: one all-zero entry needs no index bits in any block
            cd.i_bits = 0;
            // Only entry 0 is cleared, and it is the only entry left once i_bits is 0.
            cd.i_y_pri[0] = cd.i_y_sec[0] = cd.i_uv_pri[0] = cd.i_uv_sec[0] = 0;
            for (int r = 0; r < rows; r++)
                for (int c = 0; c < cols; c++) {
                    auto &e = fs->p_cdef_idx[r * fs->i_cdef_stride + c];
                    // Indices above 0 fall back to entry 0, while -1 (not filtered) stays.
                    if (e > 0)
                        e = 0;
                }
        }
    }
    // Restoration is narrowed whether or not CDEF was touched.
    lumo_lr_finish(lr, hdr);
}
