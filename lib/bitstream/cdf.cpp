// CDF set operations between frames and tiles; the default tables are in cdf_tables.cpp.
#include "bitstream/cdf.h"

#include <cstddef>
#include <cstring>

namespace {

// Declared ahead of the templates so that the array template's call, made for the two elements of
// the mv member, finds this overload by ordinary lookup where the template is defined. Its body
// needs the templates, so it is defined after them.
void clear_count(lumo_mv_cdf_t &mv);

// Clears the counter (last word) of every CDF of an array whose innermost
// dimension is one CDF.
template <size_t N> void clear_count(uint16_t (&cdf)[N])
{
    // N counts words, one more than the element's values, so the counter is the last word. For
    // skip[ctx][3], a two-value element, word 2 is cleared and the probabilities are left alone.
    cdf[N - 1] = 0;
}

// Peels one outer dimension per call until it reaches a uint16_t array, which partial ordering
// hands to the overload above. Arrays of lumo_mv_cdf_t go to the struct overload instead.
// coeff_br[5][2][21][5] recurses three levels and clears word 4 of 5 * 2 * 21 = 210 CDFs.
template <typename T, size_t N> void clear_count(T (&arr)[N])
{
    for (T &a : arr)
        clear_count(a);
}

// lumo_mv_cdf_t is a struct rather than an array, so its members have to be walked by name. Single
// CDFs such as classes (12 words) go straight to the leaf overload, and bits[10][3] goes through
// the array template.
void clear_count(lumo_mv_cdf_t &mv)
{
    clear_count(mv.joint);
    // Both components are cleared, vertical then horizontal; they share one layout.
    for (lumo_mv_comp_cdf_t &c : mv.comp) {
        clear_count(c.sign);
        clear_count(c.classes);
        clear_count(c.class0_bit);
        clear_count(c.class0_fr);
        clear_count(c.fr);
        clear_count(c.class0_hp);
        clear_count(c.bits);
        clear_count(c.hp);
    }
}

// Every member of lumo_cdf_set_t, for the whole-set walks below. The size check
// after the list catches a member added to the record but not here.
// clang-format off
#define LUMO_CDF_MEMBERS(X)                                                                                  \
    X(kf_y_mode)                                                                                             \
    X(y_mode)                                                                                                \
    X(uv_mode_cfl_not_allowed)                                                                               \
    X(uv_mode_cfl_allowed)                                                                                   \
    X(angle_delta)                                                                                           \
    X(intrabc)                                                                                               \
    X(filter_intra_mode)                                                                                     \
    X(filter_intra)                                                                                          \
    X(cfl_sign)                                                                                              \
    X(cfl_alpha)                                                                                             \
    X(partition_w8)                                                                                          \
    X(partition_w16)                                                                                         \
    X(partition_w32)                                                                                         \
    X(partition_w64)                                                                                         \
    X(partition_w128)                                                                                        \
    X(tx_8x8)                                                                                                \
    X(tx_16x16)                                                                                              \
    X(tx_32x32)                                                                                              \
    X(tx_64x64)                                                                                              \
    X(txfm_split)                                                                                            \
    X(intra_tx_type_set1)                                                                                    \
    X(intra_tx_type_set2)                                                                                    \
    X(inter_tx_type_set1)                                                                                    \
    X(inter_tx_type_set2)                                                                                    \
    X(inter_tx_type_set3)                                                                                    \
    X(segment_id)                                                                                            \
    X(segment_id_predicted)                                                                                  \
    X(skip_mode)                                                                                             \
    X(skip)                                                                                                  \
    X(delta_q)                                                                                               \
    X(delta_lf)                                                                                              \
    X(delta_lf_multi)                                                                                        \
    X(is_inter)                                                                                              \
    X(new_mv)                                                                                                \
    X(zero_mv)                                                                                               \
    X(ref_mv)                                                                                                \
    X(drl_mode)                                                                                              \
    X(compound_mode)                                                                                         \
    X(comp_mode)                                                                                             \
    X(comp_ref_type)                                                                                         \
    X(comp_ref)                                                                                              \
    X(comp_bwd_ref)                                                                                          \
    X(single_ref)                                                                                            \
    X(uni_comp_ref)                                                                                          \
    X(interp_filter)                                                                                         \
    X(motion_mode)                                                                                           \
    X(use_obmc)                                                                                              \
    X(compound_idx)                                                                                          \
    X(comp_group_idx)                                                                                        \
    X(compound_type)                                                                                         \
    X(inter_intra)                                                                                           \
    X(inter_intra_mode)                                                                                      \
    X(wedge_index)                                                                                           \
    X(wedge_inter_intra)                                                                                     \
    X(mv)                                                                                                    \
    X(palette_y_mode)                                                                                        \
    X(palette_uv_mode)                                                                                       \
    X(palette_y_size)                                                                                        \
    X(palette_uv_size)                                                                                       \
    X(palette_size_2_y_color)                                                                                \
    X(palette_size_3_y_color)                                                                                \
    X(palette_size_4_y_color)                                                                                \
    X(palette_size_5_y_color)                                                                                \
    X(palette_size_6_y_color)                                                                                \
    X(palette_size_7_y_color)                                                                                \
    X(palette_size_8_y_color)                                                                                \
    X(palette_size_2_uv_color)                                                                               \
    X(palette_size_3_uv_color)                                                                               \
    X(palette_size_4_uv_color)                                                                               \
    X(palette_size_5_uv_color)                                                                               \
    X(palette_size_6_uv_color)                                                                               \
    X(palette_size_7_uv_color)                                                                               \
    X(palette_size_8_uv_color)                                                                               \
    X(use_wiener)                                                                                            \
    X(use_sgrproj)                                                                                           \
    X(restoration_type)                                                                                      \
    X(txb_skip)                                                                                              \
    X(eob_pt_16)                                                                                             \
    X(eob_pt_32)                                                                                             \
    X(eob_pt_64)                                                                                             \
    X(eob_pt_128)                                                                                            \
    X(eob_pt_256)                                                                                            \
    X(eob_pt_512)                                                                                            \
    X(eob_pt_1024)                                                                                           \
    X(eob_extra)                                                                                             \
    X(dc_sign)                                                                                               \
    X(coeff_base_eob)                                                                                        \
    X(coeff_base)                                                                                            \
    X(coeff_br)
// clang-format on

#define LUMO_CDF_SIZE(m) +sizeof(lumo_cdf_set_t::m)
// Adds up the sizes of every listed member and compares the total with the struct's size. A member
// left out of the list makes the sum too small and stops the build. Every member is built from
// uint16_t, so the struct has no padding to blur the comparison.
static_assert(0 LUMO_CDF_MEMBERS(LUMO_CDF_SIZE) == sizeof(lumo_cdf_set_t), "member list incomplete");
#undef LUMO_CDF_SIZE

} // namespace

// The bounds are inclusive: base_qindex 20 gives 0, 21 and 60 give 1, 61 gives 2, 121 and above
// give 3, and any negative value gives 0.
int lumo_cdf_coeff_qctx(int base_qindex)
{
    if (base_qindex <= 20)
        return 0;
    if (base_qindex <= 60)
        return 1;
    if (base_qindex <= 120)
        return 2;
    return 3;
}

// The non-coefficient defaults, kf_y_mode included, are written first, and then the coefficient
// CDFs of base_qindex's class. The two calls fill different members, so their order does not
// change the result.
void lumo_cdf_init_default(lumo_cdf_set_t *s, int base_qindex)
{
    lumo_cdf_init_non_coeff(s);
    lumo_cdf_init_coeff(s, base_qindex);
}

void lumo_cdf_copy(lumo_cdf_set_t *dst, const lumo_cdf_set_t *src)
{
    // memcpy needs regions that do not overlap, so copying a set onto itself is skipped; that copy
    // would be a no-op anyway.
    if (dst != src)
        memcpy(dst, src, sizeof(*dst));
}

// The member list expands to one clear_count call per member, so every CDF in the set, including
// both motion-vector contexts, gets its counter set to 0 while its probabilities are kept.
void lumo_cdf_clear_counts(lumo_cdf_set_t *s)
{
#define LUMO_CDF_CLEAR(m) clear_count(s->m);
    LUMO_CDF_MEMBERS(LUMO_CDF_CLEAR)
#undef LUMO_CDF_CLEAR
}

// The copy comes first, so the counters are cleared on the stored set and the tile's own set keeps
// its counters.
void lumo_cdf_save(lumo_cdf_set_t *saved, const lumo_cdf_set_t *tile_final)
{
    lumo_cdf_copy(saved, tile_final);
    lumo_cdf_clear_counts(saved);
}

// Counters are cleared here as well, so the result does not depend on the saved set having been
// produced by lumo_cdf_save. Coefficient CDFs come over as saved, whatever the new frame's qindex.
void lumo_cdf_load(lumo_cdf_set_t *dst, const lumo_cdf_set_t *saved)
{
    lumo_cdf_copy(dst, saved);
    lumo_cdf_clear_counts(dst);
    // The key-frame luma mode CDF is not part of what a frame keeps: every tile
    // starts it from the default.
    lumo_cdf_set_t def;
    // Builds the whole non-coefficient default set in a local, but only its kf_y_mode is read. The
    // local's coefficient members are never initialised and never used.
    lumo_cdf_init_non_coeff(&def);
    // This overwrite must come after the copy, or the loaded kf_y_mode would win. The default's
    // counters are already 0.
    memcpy(dst->kf_y_mode, def.kf_y_mode, sizeof(def.kf_y_mode));
}

// bsl_minus_1 picks the table by block width: 2 means 32x32, giving partition_w32[ctx] with *n =
// 10 values and the counter at word 10. Any value other than 0..3, 4 included, falls to the
// 128x128 table with 8 values. ctx is not checked and must be 0..3.
uint16_t *lumo_cdf_partition(lumo_cdf_set_t *s, int bsl_minus_1, int ctx, int *n)
{
    switch (bsl_minus_1) {
    // An 8x8 block has only 4 partition values, so its table is narrower than the 16..64 ones.
    case 0:
        *n = 4;
        return s->partition_w8[ctx];
    case 1:
        *n = 10;
        return s->partition_w16[ctx];
    case 2:
        *n = 10;
        return s->partition_w32[ctx];
    case 3:
        *n = 10;
        return s->partition_w64[ctx];
    default:
        *n = 8;
        return s->partition_w128[ctx];
    }
}

// *n grows with the size class: eob_multisize 3 gives 8 values in eob_pt_128, whose innermost
// dimension is 8 + 1. ptype is 0 or 1 and indexes the first dimension in every branch, and ctx
// must be 0..1 where it is used.
uint16_t *lumo_cdf_eob_pt(lumo_cdf_set_t *s, int eob_multisize, int ptype, int ctx, int *n)
{
    *n = 5 + eob_multisize;
    // The tables for multisize 0..4 have a context dimension; the 512 and 1024 tables do not, so
    // ctx is dropped there.
    switch (eob_multisize) {
    case 0:
        return s->eob_pt_16[ptype][ctx];
    case 1:
        return s->eob_pt_32[ptype][ctx];
    case 2:
        return s->eob_pt_64[ptype][ctx];
    case 3:
        return s->eob_pt_128[ptype][ctx];
    case 4:
        return s->eob_pt_256[ptype][ctx];
    case 5:
        return s->eob_pt_512[ptype];
    // The default branch serves multisize 6 (1024 positions).
    default:
        return s->eob_pt_1024[ptype];
    }
}

// ptype 0 selects the luma tables and any other value the chroma ones. The returned CDF has n
// values and n + 1 words, so n = 3 gives a 4-word CDF whose counter is word 3. ctx must be 0..4.
uint16_t *lumo_cdf_palette_color(lumo_cdf_set_t *s, int ptype, int n, int ctx)
{
    if (ptype == 0) {
        switch (n) {
        case 2:
            return s->palette_size_2_y_color[ctx];
        case 3:
            return s->palette_size_3_y_color[ctx];
        case 4:
            return s->palette_size_4_y_color[ctx];
        case 5:
            return s->palette_size_5_y_color[ctx];
        case 6:
            return s->palette_size_6_y_color[ctx];
        case 7:
            return s->palette_size_7_y_color[ctx];
        // A size outside 2..7 takes the size-8 table, so callers must keep n at 2..8 for *n-style
        // use to match the array.
        default:
            return s->palette_size_8_y_color[ctx];
        }
    }
    // The chroma tables mirror the luma ones size for size, with the same fallback to size 8.
    switch (n) {
    case 2:
        return s->palette_size_2_uv_color[ctx];
    case 3:
        return s->palette_size_3_uv_color[ctx];
    case 4:
        return s->palette_size_4_uv_color[ctx];
    case 5:
        return s->palette_size_5_uv_color[ctx];
    case 6:
        return s->palette_size_6_uv_color[ctx];
    case 7:
        return s->palette_size_7_uv_color[ctx];
    default:
        return s->palette_size_8_uv_color[ctx];
    }
}
