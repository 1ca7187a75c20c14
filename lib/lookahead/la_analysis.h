// Lookahead analysis: the preparation of a picture (borders, reduced analysis picture) and the
// costing of its analysis blocks for intra prediction and for motion-compensated prediction from
// up to two references, with the screen-content and noise estimates that ride along.
#pragma once

#include <cstddef>
#include <cstdint>

struct lumo_frame_t;
struct lumo_settings_t;
struct lumo_dsp_t;
struct lumo_mv_costs_t;

// A cost that was never computed.
constexpr int64_t LUMO_LA_NO_COST = (int64_t(1) << 61) - 1;
// Analysis block side in analysis-picture samples.
constexpr int LUMO_LA_BLOCK = 16;

// One analysis block, row by row over the picture.
struct lumo_la_block_t {
    int64_t i_intra;      // intra cost, 1024 included
    int64_t i_best;       // smallest of intra and the reference costs
    int64_t i_second;     // cost against the second reference after its search, LUMO_LA_NO_COST if none
    int64_t i_zero;       // cost against the first reference at the zero vector
    uint8_t b_comb;       // flag m: interlace-like combing
    uint8_t b_homog;      // flag k: homogeneous, costed whole
    uint8_t b_few;        // flag j: few colours
    uint8_t i_ref;        // 0 intra, 1 first reference, 2 second reference
    int16_t mv[2];        // x, y of the best reference's vector (eighth pels of the analysis picture)
    int16_t mv_ref[2][2]; // vectors found against the first and second reference
    int16_t i_dist;       // display distance to the chosen reference (inter choices)
};

// Geometry and switches of the analysis, fixed at open.
struct lumo_la_analysis_t {
    int i_width, i_height; // luma
    int i_shift;           // 1: analysis on the luma reduced by two in each direction
    int i_cols, i_rows, i_blocks;
    int i_res_class;
    int b_zero_search; // a second search around the zero vector
    int i_few_colours; // screen-content state of a few-colour picture without text
    int b_scc;         // screen-content tools on
    int b_chroma;
    int i_shift_x, i_shift_y;
    int i_sb_size, i_sb_ref;
    int i_border; // border of the analysis picture on each side
    int i_ana_w, i_ana_h, i_ana_stride, i_ana_rows;
    int i_me_level, i_me_method, i_me_range;
    int i_lambda;
    const lumo_dsp_t *p_dsp;
    lumo_mv_costs_t *p_mv_costs;
};

// Analysis blocks of a picture: max(1, w / (16 << s)) x max(1, h / (16 << s)).
int lumo_la_block_count(int width, int height, int shift);

// 0, or -1 when memory runs out (the record is then closed). The kernel table must outlive it.
[[nodiscard]] int lumo_la_analysis_open(lumo_la_analysis_t *a, const lumo_settings_t *p,
                                        const lumo_dsp_t *dsp);
void lumo_la_analysis_close(lumo_la_analysis_t *a);

// Preparation of a picture in one go: lumo_la_prepare_buffers, then lumo_la_prepare_samples.
// 0, or -1 when memory runs out.
[[nodiscard]] int lumo_la_prepare(const lumo_la_analysis_t *a, lumo_frame_t *f);
// Sizes the block array and the reduced analysis picture of f (kept across uses of the picture).
// 0, or -1 when memory runs out.
[[nodiscard]] int lumo_la_prepare_buffers(const lumo_la_analysis_t *a, lumo_frame_t *f);
// The preparation job proper, on sized buffers: extends the picture's borders and makes the
// reduced analysis picture with its border.
void lumo_la_prepare_samples(const lumo_la_analysis_t *a, lumo_frame_t *f);
// Analysis job: b against p0 and p1 (either may be null); every picture prepared.
void lumo_la_analyse(const lumo_la_analysis_t *a, lumo_frame_t *b, const lumo_frame_t *p0,
                     const lumo_frame_t *p1);

// Normalised costs X, Y, Z, the noise floor and the similarity of n frames in display order;
// m is the analysis block count.
void lumo_la_normalise(lumo_frame_t **list, int n, int m);
// A hidden copy takes over the analysis picture and blocks of its source. 0, or -1.
[[nodiscard]] int lumo_la_copy_analysis(lumo_frame_t *dst, const lumo_frame_t *src);

// ---- measures, exposed for tests ----

// Intra cost of the block at (bx, by) of an analysis picture (w x h samples, stride), with its
// homogeneity flag; 1024 is not included.
int64_t lumo_la_intra_cost(const lumo_dsp_t *dsp, const uint8_t *pic, ptrdiff_t stride, int w, int h, int bx,
                           int by, int res_class, uint8_t *homog);
// Immerkaer's noise estimate of a plane over the pixels whose Sobel gradient is below thr;
// -1 when fewer than 16 pixels qualify.
double lumo_la_noise(const uint8_t *p, ptrdiff_t stride, int w, int h, int thr);
// Whether an analysis picture shows text.
bool lumo_la_text_detect(const uint8_t *p, ptrdiff_t stride, int w, int h);
