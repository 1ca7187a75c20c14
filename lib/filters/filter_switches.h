// End of frame: the in-loop filter switches of the frame header narrowed to what the frame's
// blocks and restoration units actually use, before the header is written.
#pragma once

struct lumo_frame_hdr_t;
struct lumo_frame_state_t;
struct lumo_seq_hdr_t;
struct lumo_lr_decide_t;

// CDEF: when no 64x64 block took a list entry that filters (luma or chroma strength not 0), the
// list shrinks to one all-zero entry (no index bits) and every coded index becomes 0. Loop
// restoration: lumo_lr_finish (lr may be null: restoration off).
void lumo_finish_filter_switches(lumo_lr_decide_t *lr, lumo_frame_hdr_t *hdr, lumo_frame_state_t *fs,
                                 const lumo_seq_hdr_t *seq);
