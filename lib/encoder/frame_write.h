// Final writing of a coded frame: every tile walked by the block writer from the default CDFs,
// then the frame's OBUs assembled into a temporal unit.
#pragma once

#include "encoder/frame_enc.h"

// Writes the tiles of the frame whose decisions are stored in fe and assembles fe->tu.
// 0, or -1 with a message on stderr.
[[nodiscard]] int lumo_frame_write(lumo_frame_enc_t *fe, int b_seq_header);

// A show-existing header of slot's frame in place of the frame fe coded (the slots as they were
// before it), assembled into fe->tu. 0, or -1 with a message on stderr.
[[nodiscard]] int lumo_frame_write_shown(lumo_frame_enc_t *fe, int slot);

// The sequence header OBU alone (the stream headers packet) into fe->seq_obu. 0 or -1.
[[nodiscard]] int lumo_frame_enc_seq_header(lumo_frame_enc_t *fe);
