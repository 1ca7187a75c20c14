// The rules that let frames overlap in the pipeline: which rows of a reference still being coded
// a frame may read, how far its vectors may reach into them, and which rows of a frame being
// filtered are final.
#pragma once

// Luma rows of a reference in flight that the encode job of SB row r needs final: its own rows and
// sb_ref SB rows below (sb_ref 1..8; 0 counts as 1). A value of height or more asks for the whole
// picture with its borders.
int lumo_pipeline_rows_needed(int r, int sb_ref, int sb_size);

// How far below the bottom of its SB row a vector towards a reference in flight may point, in
// eighth pels: the rows needed less the reach of the 8-tap interpolation below a block (four
// samples, as many chroma rows as eight luma rows at 4:2:0).
int lumo_pipeline_mv_reach(int sb_ref, int sb_size);

// Luma rows of a picture that no in-loop filter changes any more once the last filter job of SB row
// r (not the last row) is done. Deblocking and CDEF are through the rows above r from the decision
// row rf on (nothing before it: they are settled there); restoration through lr_rows (its finished
// units, INT32_MAX when nothing restores). A picture without in-loop filters is final SB row by row.
int lumo_pipeline_final_rows(int r, int rf, int sb_size, int b_unfiltered, int lr_rows);
