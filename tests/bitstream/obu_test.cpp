// Sequence and frame headers as libdav1d reads them: every element the writer sends is compared
// with dav1d's parse of the stream. Frames carry all-zero tile data, which the AV1 range decoder
// reads as the first value of every symbol: a valid, fully decodable frame whatever the header.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/convert.h"
#include "api/param.h"
#include "bit_reader.h"
#include "bitstream/bitwriter.h"
#include "bitstream/obu.h"
#include "bitstream/ref_store.h"
#include "common/av1_consts.h"
#include "dav1d_decode.h"

namespace {

// ---- stream assembly ----

struct Stream {
    // The frame buffer collects the OBUs that lumo_write_frame_obus writes for one frame, and the
    // packet buffer turns them into a temporal unit. The constructor opens both and the destructor
    // closes both, so one Stream serves every frame of a test.
    lumo_frame_bs_t fbs{};
    lumo_packet_buf_t pb{};
    // Each write_tu call copies its packet's bytes out of pb, so earlier units stay intact while
    // the next call starts a new packet in the same buffer.
    std::vector<std::vector<uint8_t>> tus; // one per packed temporal unit
    Stream()
    {
        // EXPECT lets the constructor finish even when an open fails. The failure still marks the
        // test as failed.
        EXPECT_EQ(lumo_frame_bs_open(&fbs, LUMO_FRAME_BS_INITIAL), 0);
        EXPECT_EQ(lumo_packet_buf_open(&pb, 4096), 0);
    }
    ~Stream()
    {
        lumo_frame_bs_close(&fbs);
        lumo_packet_buf_close(&pb);
    }
};

// Writes one frame (or show-existing header) as its own temporal unit, with zero tile bytes.
bool write_tu(Stream &s, const lumo_seq_hdr_t &seq, lumo_frame_hdr_t &hdr, bool with_seq,
              const lumo_cuva_meta_t *cuva = nullptr, const lumo_param_t *param = nullptr)
{
    // A show-existing header has no tile group, so it gets no tile buffers. Any other frame gets
    // one buffer per tile, cols × rows. For example, 4 × 2 tiles give 8 buffers of 24 zero bytes,
    // which decode as explained in the file comment.
    const int tiles = hdr.b_show_existing_frame ? 0 : hdr.tile.i_cols * hdr.tile.i_rows;
    std::vector<std::vector<uint8_t>> data(tiles, std::vector<uint8_t>(24, 0));
    // ptr and size are parallel arrays over data. The writer only receives pointers, so data must
    // stay alive until lumo_write_frame_obus returns.
    std::vector<const uint8_t *> ptr;
    std::vector<size_t> size;
    for (auto &d : data) {
        ptr.push_back(d.data());
        size.push_back(d.size());
    }
    // The frame OBU description is value-initialised, so f.param and f.cuva stay null unless they
    // are set below.
    lumo_frame_obus_t f{};
    f.seq = &seq;
    f.hdr = &hdr;
    f.b_seq_header = with_seq;
    // settings is local, so f.param only points at valid memory during this call. Without param,
    // no settings are passed and f.param stays null.
    lumo_settings_t settings{};
    if (param) {
        settings = lumo_settings_of(*param);
        f.param = &settings;
    }
    f.cuva = cuva;
    f.pp_tile = ptr.data();
    f.p_tile_size = size.data();
    // A nonzero return means the write failed. In that case no packet is started and nothing is
    // added to s.tus.
    if (lumo_write_frame_obus(&s.fbs, &f))
        return false;
    lumo_packet_start(&s.pb, 1);
    // Packing and finishing must both succeed, in this order. The || stops right after a failed
    // pack.
    if (lumo_pack_frame(&s.pb, &s.fbs) || lumo_finish_packet(&s.pb, 0, 25, 1))
        return false;
    // The first packet of the buffer holds the whole unit. Its bytes are copied into a new entry
    // of s.tus.
    s.tus.emplace_back(s.pb.packets[0].p_data, s.pb.packets[0].p_data + s.pb.packets[0].i_size);
    return true;
}

// ---- decoding ----

struct Decoded {
    // Decoded keeps by-value copies of everything a check needs from one output picture, so the
    // picture can be released right away.
    Dav1dFrameHeader hdr;
    Dav1dSequenceHeader seq;
    int w, h, layout;
    // Each has_ flag records whether dav1d attached that piece of metadata. The matching struct is
    // only meaningful when its flag is set.
    bool has_t35 = false;
    Dav1dITUTT35 t35{};
    // The T35 payload bytes are copied here because the struct copy only carries a pointer into
    // data tied to the picture.
    std::vector<uint8_t> t35_payload;
    bool has_cll = false, has_mdcv = false;
    Dav1dContentLightLevel cll{};
    Dav1dMasteringDisplay mdcv{};
};

// take copies the headers, the picture size, the layout and any metadata first. Only then does it
// call dav1d_picture_unref, which drops the picture's hold on those objects.
void take(Dav1dPicture &pic, std::vector<Decoded> &out)
{
    // Value-initialisation leaves all three has_ flags false when dav1d supplies no metadata.
    Decoded d{};
    d.hdr = *pic.frame_hdr;
    d.seq = *pic.seq_hdr;
    d.w = pic.p.w;
    d.h = pic.p.h;
    d.layout = pic.p.layout;
    if (pic.itut_t35) {
        d.has_t35 = true;
        d.t35 = *pic.itut_t35;
        d.t35_payload.assign(pic.itut_t35->payload, pic.itut_t35->payload + pic.itut_t35->payload_size);
    }
    if (pic.content_light) {
        d.has_cll = true;
        d.cll = *pic.content_light;
    }
    if (pic.mastering_display) {
        d.has_mdcv = true;
        d.mdcv = *pic.mastering_display;
    }
    out.push_back(d);
    dav1d_picture_unref(&pic);
}

// Decodes the temporal units in strict mode, every frame output (hidden ones in coding order).
bool decode(const std::vector<std::vector<uint8_t>> &tus, std::vector<Decoded> &out, std::string *err)
{
    // With output_invisible, hidden frames are output too. The output list then has one entry per
    // frame record, including hidden ones and show-existing ones, and run_stream relies on this.
    lumo_test::dav1d_opts_t opts;
    opts.output_invisible = true;
    // The callback always returns true, so decoding only stops on a decoder error. That error is
    // reported through err.
    return lumo_test::dav1d_decode_each(
        tus,
        [&](Dav1dPicture &p, std::string *) {
            // The callback's own error string is not used.
            take(p, out); // releases the picture itself
            return true;
        },
        err, opts);
}

// ---- comparison of every header element ----

void expect_seq(const lumo_seq_hdr_t &q, const Dav1dSequenceHeader &d)
{
    // The writer always sends one operating point and never sends still-picture, reduced-header,
    // timing-info or frame-id elements. Those fields are checked against fixed values. Every other
    // field is checked against the record.
    EXPECT_EQ(d.profile, q.i_profile);
    EXPECT_EQ(d.still_picture, 0);
    EXPECT_EQ(d.reduced_still_picture_header, 0);
    EXPECT_EQ(d.timing_info_present, 0);
    EXPECT_EQ(d.num_operating_points, 1);
    EXPECT_EQ(d.operating_points[0].idc, q.i_operating_point_idc);
    // The level index is split into major = 2 + (idx >> 2) and minor = idx & 3. For example, idx 8
    // gives 4.0 and idx 13 gives 5.1. Tier is only coded above index 7; below that, dav1d reports
    // 0.
    EXPECT_EQ(d.operating_points[0].major_level, 2 + (q.i_level_idx >> 2));
    EXPECT_EQ(d.operating_points[0].minor_level, q.i_level_idx & 3);
    EXPECT_EQ(d.operating_points[0].tier, q.i_level_idx > 7 ? q.i_tier : 0);
    EXPECT_EQ(d.width_n_bits, q.i_frame_width_bits);
    EXPECT_EQ(d.height_n_bits, q.i_frame_height_bits);
    EXPECT_EQ(d.max_width, q.i_max_width);
    EXPECT_EQ(d.max_height, q.i_max_height);
    EXPECT_EQ(d.frame_id_numbers_present, 0);
    EXPECT_EQ(d.sb128, q.b_use_128x128_superblock);
    EXPECT_EQ(d.filter_intra, q.b_enable_filter_intra);
    EXPECT_EQ(d.intra_edge_filter, q.b_enable_intra_edge_filter);
    EXPECT_EQ(d.inter_intra, q.b_enable_interintra_compound);
    EXPECT_EQ(d.masked_compound, q.b_enable_masked_compound);
    EXPECT_EQ(d.warped_motion, q.b_enable_warped_motion);
    EXPECT_EQ(d.dual_filter, q.b_enable_dual_filter);
    EXPECT_EQ(d.order_hint, q.b_enable_order_hint);
    EXPECT_EQ(d.jnt_comp, q.b_enable_jnt_comp);
    EXPECT_EQ(d.ref_frame_mvs, q.b_enable_ref_frame_mvs);
    EXPECT_EQ((int)d.screen_content_tools, q.i_seq_force_screen_content_tools);
    // force_integer_mv is only coded when screen content tools are not forced off, so it is only
    // compared then.
    if (q.i_seq_force_screen_content_tools) {
        EXPECT_EQ((int)d.force_integer_mv, q.i_seq_force_integer_mv);
    }
    EXPECT_EQ(d.order_hint_n_bits, q.i_order_hint_bits);
    EXPECT_EQ(d.super_res, q.b_enable_superres);
    EXPECT_EQ(d.cdef, q.b_enable_cdef);
    EXPECT_EQ(d.restoration, q.b_enable_restoration);
    // Bit depth maps to dav1d's hbd as 8 → 0, 10 → 1 and 12 → 2.
    EXPECT_EQ(d.hbd, q.i_bit_depth == 12 ? 2 : q.i_bit_depth == 10 ? 1 : 0);
    EXPECT_EQ(d.monochrome, q.b_mono_chrome);
    EXPECT_EQ(d.color_description_present, q.b_color_description_present);
    EXPECT_EQ((int)d.pri, q.i_color_primaries);
    EXPECT_EQ((int)d.trc, q.i_transfer_characteristics);
    EXPECT_EQ((int)d.mtrx, q.i_matrix_coefficients);
    EXPECT_EQ(d.color_range, q.i_color_range);
    EXPECT_EQ(d.ss_hor, q.i_subsampling_x);
    EXPECT_EQ(d.ss_ver, q.i_subsampling_y);
    // The chroma sample position is only coded for 4:2:0 colour (not monochrome), so it is only
    // compared there.
    if (q.i_subsampling_x && q.i_subsampling_y && !q.b_mono_chrome) {
        EXPECT_EQ((int)d.chr, q.i_chroma_sample_position);
    }
    EXPECT_EQ(d.separate_uv_delta_q, q.b_separate_uv_delta_q);
    EXPECT_EQ(d.film_grain_present, q.b_film_grain_params_present);
}

void expect_film_grain(const lumo_seq_hdr_t &q, const lumo_frame_hdr_t &h, const Dav1dFrameHeader &d)
{
    // h.d.fg holds the grain in force after derivation, while h.fg is the record as written. That
    // is why the coded update flag is read from h.fg and every parameter is read from h.d.fg.
    const lumo_film_grain_t &f = h.d.fg; // parameters in force, reused ones loaded
    EXPECT_EQ(d.film_grain.present, f.b_apply_grain);
    if (!f.b_apply_grain)
        return;
    EXPECT_EQ(d.film_grain.update, h.fg.b_update_grain);
    const Dav1dFilmGrainData &g = d.film_grain.data;
    EXPECT_EQ((int)g.seed, f.i_grain_seed);
    // The point counts are ASSERTed because the loops below index the arrays by the record's
    // counts. A failure returns from this helper only; the caller's later checks still run.
    ASSERT_EQ(g.num_y_points, f.i_num_y_points);
    for (int i = 0; i < f.i_num_y_points; i++) {
        EXPECT_EQ(g.y_points[i][0], f.i_point_y_value[i]);
        EXPECT_EQ(g.y_points[i][1], f.i_point_y_scaling[i]);
    }
    EXPECT_EQ(g.chroma_scaling_from_luma, f.b_chroma_scaling_from_luma);
    ASSERT_EQ(g.num_uv_points[0], f.i_num_cb_points);
    ASSERT_EQ(g.num_uv_points[1], f.i_num_cr_points);
    for (int i = 0; i < f.i_num_cb_points; i++) {
        EXPECT_EQ(g.uv_points[0][i][0], f.i_point_cb_value[i]);
        EXPECT_EQ(g.uv_points[0][i][1], f.i_point_cb_scaling[i]);
    }
    for (int i = 0; i < f.i_num_cr_points; i++) {
        EXPECT_EQ(g.uv_points[1][i][0], f.i_point_cr_value[i]);
        EXPECT_EQ(g.uv_points[1][i][1], f.i_point_cr_scaling[i]);
    }
    // The shift is coded minus 8. The grain fixture stores 3, so dav1d should read 11.
    EXPECT_EQ(g.scaling_shift, f.i_grain_scaling_minus_8 + 8);
    EXPECT_EQ(g.ar_coeff_lag, f.i_ar_coeff_lag);
    // The number of luma AR coefficients is 2·lag·(lag+1), and chroma gets one more term when luma
    // has points. For lag 3 that is 24 and 25; for lag 0 it is 0 and 1.
    const int pos_luma = 2 * f.i_ar_coeff_lag * (f.i_ar_coeff_lag + 1);
    const int pos_chroma = f.i_num_y_points ? pos_luma + 1 : pos_luma;
    // Luma coefficients are coded only when there are luma points. Chroma coefficients are coded
    // only when that plane has points or scales from luma.
    for (int i = 0; f.i_num_y_points && i < pos_luma; i++)
        EXPECT_EQ(g.ar_coeffs_y[i], f.i_ar_coeffs_y[i]) << "y " << i;
    for (int i = 0; (f.b_chroma_scaling_from_luma || f.i_num_cb_points) && i < pos_chroma; i++)
        EXPECT_EQ(g.ar_coeffs_uv[0][i], f.i_ar_coeffs_cb[i]) << "cb " << i;
    for (int i = 0; (f.b_chroma_scaling_from_luma || f.i_num_cr_points) && i < pos_chroma; i++)
        EXPECT_EQ(g.ar_coeffs_uv[1][i], f.i_ar_coeffs_cr[i]) << "cr " << i;
    // The coded shift is minus 6, so a record value of 2 reads back as 8.
    EXPECT_EQ((int)g.ar_coeff_shift, f.i_ar_coeff_shift_minus_6 + 6);
    EXPECT_EQ(g.grain_scale_shift, f.i_grain_scale_shift);
    // The multipliers and offset exist only for a plane with points. dav1d stores them re-centred:
    // mult and luma_mult minus 128, offset minus 256. For example, cb_mult 255 gives 127 and
    // cb_offset 511 gives 255.
    if (f.i_num_cb_points) {
        EXPECT_EQ(g.uv_mult[0], f.i_cb_mult - 128);
        EXPECT_EQ(g.uv_luma_mult[0], f.i_cb_luma_mult - 128);
        EXPECT_EQ(g.uv_offset[0], f.i_cb_offset - 256);
    }
    if (f.i_num_cr_points) {
        EXPECT_EQ(g.uv_mult[1], f.i_cr_mult - 128);
        EXPECT_EQ(g.uv_luma_mult[1], f.i_cr_luma_mult - 128);
        EXPECT_EQ(g.uv_offset[1], f.i_cr_offset - 256);
    }
    EXPECT_EQ(g.overlap_flag, f.b_overlap_flag);
    EXPECT_EQ(g.clip_to_restricted_range, f.b_clip_to_restricted_range);
    (void)q;
}

void expect_frame(const lumo_seq_hdr_t &q, const lumo_frame_hdr_t &h, const Dav1dFrameHeader &d)
{
    // x holds the values lumo_frame_hdr_derive computed. dav1d reports the element as coded or
    // implied, and those are compared with x. Coded choices are compared with the record itself.
    const lumo_frame_derived_t &x = h.d;
    EXPECT_EQ((int)d.frame_type, h.i_frame_type);
    // Both dav1d width entries must equal the frame width, as superres is off in every sequence
    // built here.
    EXPECT_EQ(d.width[0], x.i_frame_width);
    EXPECT_EQ(d.width[1], x.i_frame_width);
    EXPECT_EQ(d.height, x.i_frame_height);
    EXPECT_EQ(d.render_width, x.i_render_width);
    EXPECT_EQ(d.render_height, x.i_render_height);
    // dav1d's frame_offset is the frame's order hint.
    EXPECT_EQ(d.frame_offset, h.i_order_hint);
    EXPECT_EQ(d.show_frame, h.b_show_frame);
    if (!h.b_show_frame) {
        // dav1d leaves the implied value of shown frames at 0.
        EXPECT_EQ(d.showable_frame, h.b_showable_frame);
    }
    EXPECT_EQ(d.error_resilient_mode, h.b_error_resilient_mode);
    EXPECT_EQ(d.disable_cdf_update, h.b_disable_cdf_update);
    EXPECT_EQ(d.allow_screen_content_tools, h.b_allow_screen_content_tools);
    EXPECT_EQ(d.force_integer_mv, h.b_force_integer_mv);
    EXPECT_EQ(d.frame_size_override, x.b_frame_size_override);
    EXPECT_EQ(d.primary_ref_frame, h.i_primary_ref_frame);
    EXPECT_EQ(d.refresh_frame_flags, h.i_refresh_frame_flags);
    EXPECT_EQ(d.allow_intrabc, h.b_allow_intrabc);
    // refresh_context is the inverse of disable_frame_end_update_cdf.
    EXPECT_EQ(d.refresh_context, !h.b_disable_frame_end_update_cdf);
    // The reference indices, motion vector precision, filter and motion-mode elements are only
    // coded for inter frames, so they are only compared when the derived header is not intra.
    if (!x.b_frame_is_intra) {
        EXPECT_EQ(d.frame_ref_short_signaling, h.b_frame_refs_short_signaling);
        for (int i = 0; i < LUMO_REFS_PER_FRAME; i++)
            EXPECT_EQ(d.refidx[i], h.i_ref_frame_idx[i]) << "ref " << i;
        EXPECT_EQ(d.hp, h.b_allow_high_precision_mv);
        EXPECT_EQ((int)d.subpel_filter_mode, h.i_interpolation_filter);
        EXPECT_EQ(d.switchable_motion_mode, h.b_is_motion_mode_switchable);
        EXPECT_EQ(d.use_ref_frame_mvs, h.b_use_ref_frame_mvs);
    }
    // tile info
    const lumo_tile_info_t &t = h.tile;
    EXPECT_EQ(d.tiling.uniform, t.b_uniform);
    EXPECT_EQ(d.tiling.log2_cols, t.i_cols_log2);
    EXPECT_EQ(d.tiling.log2_rows, t.i_rows_log2);
    // cols and rows are ASSERTed because the start arrays hold cols + 1 and rows + 1 entries. The
    // last entry is the end, in superblocks, and the loops read up to it.
    ASSERT_EQ(d.tiling.cols, t.i_cols);
    ASSERT_EQ(d.tiling.rows, t.i_rows);
    for (int i = 0; i <= t.i_cols; i++)
        EXPECT_EQ(d.tiling.col_start_sb[i], t.i_col_start_sb[i]) << "column start " << i;
    for (int i = 0; i <= t.i_rows; i++)
        EXPECT_EQ(d.tiling.row_start_sb[i], t.i_row_start_sb[i]) << "row start " << i;
    EXPECT_EQ(d.tiling.update, t.i_context_update_tile_id);
    // The tile size byte count is only coded when there is more than one tile.
    if (t.i_cols * t.i_rows > 1) {
        EXPECT_EQ((int)d.tiling.n_bytes, t.i_tile_size_bytes);
    }
    // quantisation
    EXPECT_EQ(d.quant.yac, h.i_base_q_idx);
    EXPECT_EQ(d.quant.ydc_delta, h.i_delta_q_y_dc);
    EXPECT_EQ(d.quant.udc_delta, h.i_delta_q_u_dc);
    EXPECT_EQ(d.quant.uac_delta, h.i_delta_q_u_ac);
    EXPECT_EQ(d.quant.vdc_delta, h.i_delta_q_v_dc);
    EXPECT_EQ(d.quant.vac_delta, h.i_delta_q_v_ac);
    EXPECT_EQ(d.quant.qm, h.b_using_qmatrix);
    // The matrix levels are only coded when quantiser matrices are used.
    if (h.b_using_qmatrix) {
        EXPECT_EQ(d.quant.qm_y, h.i_qm_y);
        EXPECT_EQ(d.quant.qm_u, h.i_qm_u);
        EXPECT_EQ(d.quant.qm_v, h.i_qm_v);
    }
    // segmentation
    const lumo_segmentation_t &sg = h.seg;
    EXPECT_EQ(d.segmentation.enabled, sg.b_enabled);
    if (sg.b_enabled) {
        EXPECT_EQ(d.segmentation.update_map, sg.b_update_map);
        EXPECT_EQ(d.segmentation.temporal, sg.b_temporal_update);
        EXPECT_EQ(d.segmentation.update_data, sg.b_update_data);
        const Dav1dSegmentationDataSet &ds = d.segmentation.seg_data;
        for (int i = 0; i < LUMO_MAX_SEGMENTS; i++) {
            SCOPED_TRACE(testing::Message() << "segment " << i);
            // dav1d reports a disabled feature as 0. The reference feature is the exception: it
            // reads as -1 when off, and skip and global MV are plain flags.
            const auto val = [&](int j) { return sg.b_feature_enabled[i][j] ? sg.i_feature_data[i][j] : 0; };
            EXPECT_EQ(ds.d[i].delta_q, val(LUMO_SEG_LVL_ALT_Q));
            EXPECT_EQ(ds.d[i].delta_lf_y_v, val(LUMO_SEG_LVL_ALT_LF_Y_V));
            EXPECT_EQ(ds.d[i].delta_lf_y_h, val(LUMO_SEG_LVL_ALT_LF_Y_H));
            EXPECT_EQ(ds.d[i].delta_lf_u, val(LUMO_SEG_LVL_ALT_LF_U));
            EXPECT_EQ(ds.d[i].delta_lf_v, val(LUMO_SEG_LVL_ALT_LF_V));
            EXPECT_EQ(ds.d[i].ref, sg.b_feature_enabled[i][LUMO_SEG_LVL_REF_FRAME]
                                       ? sg.i_feature_data[i][LUMO_SEG_LVL_REF_FRAME]
                                       : -1);
            EXPECT_EQ(ds.d[i].skip, sg.b_feature_enabled[i][LUMO_SEG_LVL_SKIP]);
            EXPECT_EQ(ds.d[i].globalmv, sg.b_feature_enabled[i][LUMO_SEG_LVL_GLOBALMV]);
            // The per-segment qindex and lossless flags are derived, not coded. They are checked
            // against derive's results.
            EXPECT_EQ(d.segmentation.qidx[i], x.i_seg_qindex[i]);
            EXPECT_EQ(d.segmentation.lossless[i], x.b_lossless[i]);
        }
        EXPECT_EQ(ds.last_active_segid, x.i_last_active_seg_id);
        EXPECT_EQ(ds.preskip, x.b_seg_id_pre_skip);
    }
    EXPECT_EQ(d.delta.q.present, h.b_delta_q_present);
    // The delta-q resolution is compared even when the delta is off. The loop-filter delta
    // resolution and multi flag are only coded when loop-filter deltas are present.
    EXPECT_EQ(d.delta.q.res_log2, h.i_delta_q_res);
    EXPECT_EQ(d.delta.lf.present, h.b_delta_lf_present);
    if (h.b_delta_lf_present) {
        EXPECT_EQ(d.delta.lf.res_log2, h.i_delta_lf_res);
        EXPECT_EQ(d.delta.lf.multi, h.b_delta_lf_multi);
    }
    EXPECT_EQ(d.all_lossless, x.b_all_lossless);
    // loop filter
    EXPECT_EQ(d.loopfilter.level_y[0], h.lf.i_level[0]);
    EXPECT_EQ(d.loopfilter.level_y[1], h.lf.i_level[1]);
    EXPECT_EQ(d.loopfilter.level_u, h.lf.i_level[2]);
    EXPECT_EQ(d.loopfilter.level_v, h.lf.i_level[3]);
    // Sharpness and the delta flags are only coded when the frame is not coded-lossless and does
    // not allow intra block copy. The same condition gates the CDEF block below.
    const bool lf_coded = !x.b_coded_lossless && !h.b_allow_intrabc;
    if (lf_coded) {
        EXPECT_EQ(d.loopfilter.sharpness, h.lf.i_sharpness);
        EXPECT_EQ(d.loopfilter.mode_ref_delta_enabled, h.lf.b_delta_enabled);
    }
    if (lf_coded && h.lf.b_delta_enabled) {
        // The update flag is derived. Frame 2 of the stream enables the deltas it loaded without
        // changing them, so its expected update is 0.
        EXPECT_EQ(d.loopfilter.mode_ref_delta_update, x.b_lf_delta_update);
        for (int i = 0; i < LUMO_TOTAL_REFS_PER_FRAME; i++)
            EXPECT_EQ(d.loopfilter.mode_ref_deltas.ref_delta[i], h.lf.i_ref_deltas[i]) << "ref delta " << i;
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(d.loopfilter.mode_ref_deltas.mode_delta[i], h.lf.i_mode_deltas[i])
                << "mode delta " << i;
    }
    // CDEF: dav1d keeps the coded secondary strength (3 for 4)
    const auto sec = [](int v) { return v == 4 ? 3 : v; };
    if (q.b_enable_cdef && !x.b_coded_lossless && !h.b_allow_intrabc) {
        EXPECT_EQ(d.cdef.damping, h.cdef.i_damping);
        EXPECT_EQ(d.cdef.n_bits, h.cdef.i_bits);
        // There are 1 << bits strength entries; the key_frame fixture's 2 bits give 4. Each entry
        // packs pri × 4 + sec. For example, pri 15 with sec 4 is coded as 15 × 4 + 3 = 63.
        for (int i = 0; i < (1 << h.cdef.i_bits); i++) {
            EXPECT_EQ(d.cdef.y_strength[i], h.cdef.i_y_pri[i] * 4 + sec(h.cdef.i_y_sec[i])) << "cdef " << i;
            // A monochrome stream carries no chroma strengths.
            if (!q.b_mono_chrome) {
                EXPECT_EQ(d.cdef.uv_strength[i], h.cdef.i_uv_pri[i] * 4 + sec(h.cdef.i_uv_sec[i]))
                    << "cdef " << i;
            }
        }
    }
    // loop restoration: dav1d keeps the coded lr_type
    static constexpr int kCoded[4] = {DAV1D_RESTORATION_NONE, DAV1D_RESTORATION_WIENER,
                                      DAV1D_RESTORATION_SGRPROJ, DAV1D_RESTORATION_SWITCHABLE};
    // Monochrome has only the luma plane's restoration type.
    const int planes = q.b_mono_chrome ? 1 : 3;
    for (int p = 0; p < planes; p++)
        EXPECT_EQ((int)d.restoration.type[p], kCoded[h.lr.i_type[p]]) << "plane " << p;
    if (x.b_uses_lr) {
        // This finds the smallest log2 of at least 64 that covers the unit size. For example, 128
        // gives 7. With uv_shift 1, the chroma units are then 6.
        int log2 = 6;
        while ((1 << log2) < h.lr.i_unit_size)
            log2++;
        EXPECT_EQ(d.restoration.unit_size[0], log2);
        // The chroma unit size is only coded when a chroma plane uses restoration.
        if (!q.b_mono_chrome && (h.lr.i_type[1] || h.lr.i_type[2])) {
            EXPECT_EQ(d.restoration.unit_size[1], log2 - h.lr.i_uv_shift);
        }
    }
    EXPECT_EQ((int)d.txfm_mode, x.i_tx_mode);
    EXPECT_EQ(d.switchable_comp_refs, h.b_reference_select);
    EXPECT_EQ(d.skip_mode_allowed, x.b_skip_mode_allowed);
    EXPECT_EQ(d.skip_mode_enabled, h.b_skip_mode_present);
    if (h.b_skip_mode_present) {
        // dav1d stores skip-mode references as 0-based reference indices, while the record stores
        // frame names starting at LUMO_LAST_FRAME.
        EXPECT_EQ(d.skip_mode_refs[0], x.i_skip_mode_frame[0] - LUMO_LAST_FRAME);
        EXPECT_EQ(d.skip_mode_refs[1], x.i_skip_mode_frame[1] - LUMO_LAST_FRAME);
    }
    EXPECT_EQ(d.warp_motion, h.b_allow_warped_motion);
    EXPECT_EQ(d.reduced_txtp_set, h.b_reduced_tx_set);
    // The record indexes global motion by reference name, LAST to ALTREF. dav1d's array starts at
    // LAST, hence r - 1. Each reference has six parameters.
    for (int r = LUMO_LAST_FRAME; r <= LUMO_ALTREF_FRAME; r++) {
        SCOPED_TRACE(testing::Message() << "global motion of reference " << r);
        EXPECT_EQ((int)d.gmv[r - 1].type, h.gm[r].i_type);
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(d.gmv[r - 1].matrix[i], h.gm[r].i_params[i]) << "parameter " << i;
    }
    expect_film_grain(q, h, d);
}

// ---- fixtures ----

lumo_param_t params(int w, int h, int csp = LUMO_CSP_I420, int preset = 5)
{
    // The struct is zeroed before the defaults are applied, so any field the defaults leave alone
    // is 0. The frame rate is always 25/1.
    lumo_param_t p;
    memset(&p, 0, sizeof(p));
    lumo_param_default(&p, preset, 0);
    p.i_width = w;
    p.i_height = h;
    p.i_csp = csp;
    p.i_fps_num = 25;
    p.i_fps_den = 1;
    return p;
}

// A key frame record with every tool at a chosen non-default value.
lumo_frame_hdr_t key_frame(const lumo_seq_hdr_t &seq, int w, int h, int tile_cols = 1, int tile_rows = 1)
{
    // Zeroing first makes every element that is not set here 0, including refresh flags, order
    // hint and reference indices.
    lumo_frame_hdr_t k;
    memset(&k, 0, sizeof(k));
    k.i_frame_type = LUMO_KEY_FRAME;
    k.b_show_frame = 1;
    k.i_base_q_idx = 120;
    k.i_delta_q_y_dc = -3;
    k.i_delta_q_u_dc = 5;
    k.i_delta_q_u_ac = -64;
    k.lf.i_level[0] = 12;
    k.lf.i_level[1] = 63;
    k.lf.i_level[2] = 7;
    k.lf.i_level[3] = 1;
    k.lf.i_sharpness = 5;
    k.cdef.i_damping = 5;
    k.cdef.i_bits = 2;
    // Luma takes the pri and sec tables in order and chroma takes them reversed. For example,
    // chroma entry 0 gets pri 3 and sec 1. Secondary strength 4 is included because it is coded as
    // 3.
    const uint8_t pri[4] = {0, 15, 7, 3}, sec[4] = {0, 4, 2, 1};
    for (int i = 0; i < 4; i++) {
        k.cdef.i_y_pri[i] = pri[i];
        k.cdef.i_y_sec[i] = sec[i];
        k.cdef.i_uv_pri[i] = pri[3 - i];
        k.cdef.i_uv_sec[i] = sec[3 - i];
    }
    k.lr.i_type[0] = LUMO_RESTORE_WIENER;
    k.lr.i_type[1] = LUMO_RESTORE_SGRPROJ;
    k.lr.i_type[2] = LUMO_RESTORE_SWITCHABLE;
    // A luma unit of 128 with uv_shift 1 gives chroma units of 64.
    k.lr.i_unit_size = 128;
    k.lr.i_uv_shift = 1;
    k.b_tx_mode_select = 1;
    k.b_reduced_tx_set = 1;
    k.b_delta_q_present = 1;
    k.i_delta_q_res = 2;
    k.b_delta_lf_present = 1;
    k.i_delta_lf_res = 1;
    k.b_delta_lf_multi = 1;
    // Segmentation: segment 0 keeps plain features (its blocks are the only ones coded),
    // the others carry every feature kind at its limits.
    k.seg.b_enabled = 1;
    // Segment 0 has only a quantiser delta. Segments 1–3 use ALT_Q and the loop-filter values at
    // the ends of their ranges (255, ±63). Segments 4 and 7 have no features.
    k.seg.b_feature_enabled[0][LUMO_SEG_LVL_ALT_Q] = 1;
    k.seg.i_feature_data[0][LUMO_SEG_LVL_ALT_Q] = -20;
    k.seg.b_feature_enabled[1][LUMO_SEG_LVL_ALT_Q] = 1;
    k.seg.i_feature_data[1][LUMO_SEG_LVL_ALT_Q] = 255;
    k.seg.b_feature_enabled[2][LUMO_SEG_LVL_ALT_LF_Y_V] = 1;
    k.seg.i_feature_data[2][LUMO_SEG_LVL_ALT_LF_Y_V] = -63;
    k.seg.b_feature_enabled[2][LUMO_SEG_LVL_ALT_LF_Y_H] = 1;
    k.seg.i_feature_data[2][LUMO_SEG_LVL_ALT_LF_Y_H] = 63;
    k.seg.b_feature_enabled[3][LUMO_SEG_LVL_ALT_LF_U] = 1;
    k.seg.i_feature_data[3][LUMO_SEG_LVL_ALT_LF_U] = 9;
    k.seg.b_feature_enabled[3][LUMO_SEG_LVL_ALT_LF_V] = 1;
    k.seg.i_feature_data[3][LUMO_SEG_LVL_ALT_LF_V] = -9;
    k.seg.b_feature_enabled[5][LUMO_SEG_LVL_REF_FRAME] = 1;
    k.seg.i_feature_data[5][LUMO_SEG_LVL_REF_FRAME] = 0;
    k.seg.b_feature_enabled[6][LUMO_SEG_LVL_SKIP] = 1;
    k.seg.b_feature_enabled[6][LUMO_SEG_LVL_GLOBALMV] = 1;
    // Tile columns, rows and start positions come from the sequence, the frame size and the
    // requested counts.
    lumo_tile_info_uniform(&k.tile, &seq, w, h, tile_cols, tile_rows);
    return k;
}

// grain fills every parameter, with the enable and update flags set. The luma point values
// increase (0, 100, 255), and a decreasing set is refused by the writer. Cb has two points and Cr
// has one.
lumo_film_grain_t grain(int seed)
{
    lumo_film_grain_t f;
    memset(&f, 0, sizeof(f));
    f.b_apply_grain = 1;
    f.i_grain_seed = seed;
    f.b_update_grain = 1;
    f.i_num_y_points = 3;
    const uint8_t yv[3] = {0, 100, 255}, ys[3] = {20, 40, 10};
    memcpy(f.i_point_y_value, yv, 3);
    memcpy(f.i_point_y_scaling, ys, 3);
    f.i_num_cb_points = 2;
    f.i_point_cb_value[1] = 200;
    f.i_point_cb_scaling[0] = 5;
    f.i_point_cb_scaling[1] = 255;
    f.i_num_cr_points = 1;
    f.i_point_cr_value[0] = 128;
    f.i_point_cr_scaling[0] = 33;
    // 3 here means a scaling shift of 11.
    f.i_grain_scaling_minus_8 = 3;
    f.i_ar_coeff_lag = 3;
    // Lag 3 needs 24 luma and 25 chroma coefficients. The int8_t casts keep the values in range;
    // for example, luma runs from -128 to 125 in steps of 11.
    for (int i = 0; i < 24; i++)
        f.i_ar_coeffs_y[i] = (int8_t)(i * 11 - 128);
    for (int i = 0; i < 25; i++) {
        f.i_ar_coeffs_cb[i] = (int8_t)(127 - i * 9);
        f.i_ar_coeffs_cr[i] = (int8_t)(i * 5 - 60);
    }
    f.i_ar_coeff_shift_minus_6 = 2;
    f.i_grain_scale_shift = 1;
    // These are the extremes of the multiplier and offset ranges: cb_mult 255 and cb_offset 511
    // become 127 and 255 after re-centring.
    f.i_cb_mult = 255;
    f.i_cb_luma_mult = 0;
    f.i_cb_offset = 511;
    f.i_cr_mult = 1;
    f.i_cr_luma_mult = 200;
    f.i_cr_offset = 3;
    f.b_overlap_flag = 1;
    f.b_clip_to_restricted_range = 1;
    return f;
}

// Runs a list of frame records through derive, write and the slot mirror, decodes the stream
// and compares every decoded frame header with its record.
void run_stream(const lumo_seq_hdr_t &seq, std::vector<lumo_frame_hdr_t> &frames)
{
    // slots mirror the decoder's reference slots. Each frame is derived against the slots as
    // earlier frames left them, then written, then recorded in the slots. Derivation reads
    // references and loaded state, so this order is needed.
    lumo_ref_slots_t slots;
    lumo_ref_slots_reset(&slots);
    Stream s;
    // expected points into frames, which is never resized inside the loop, so the pointers stay
    // valid.
    std::vector<const lumo_frame_hdr_t *> expected; // decoded outputs in order
    std::vector<lumo_frame_hdr_t> shown_copies;
    shown_copies.reserve(frames.size());
    for (size_t i = 0; i < frames.size(); i++) {
        lumo_frame_hdr_t &h = frames[i];
        // Derivation must succeed before writing, because the writer and the checks use the
        // derived values in h.d.
        ASSERT_EQ(lumo_frame_hdr_derive(&h, &seq, &slots), 0) << "frame " << i;
        if (h.b_show_existing_frame) {
            // dav1d outputs the stored frame again, with the header it was coded with.
            const lumo_frame_hdr_t *src = nullptr;
            // The loop scans backwards (j from i - 1 down to 0) for the latest coded frame that
            // refreshed the slot being shown. For example, showing slot 2 finds the frame with
            // refresh flags 0x04.
            for (size_t j = i; j-- > 0;)
                if (!frames[j].b_show_existing_frame &&
                    (frames[j].i_refresh_frame_flags >> h.i_frame_to_show_map_idx & 1)) {
                    src = &frames[j];
                    break;
                }
            ASSERT_NE(src, nullptr);
            expected.push_back(src);
        } else {
            expected.push_back(&h);
        }
        // Only the first unit carries the sequence header.
        ASSERT_TRUE(write_tu(s, seq, h, i == 0)) << "frame " << i;
        lumo_ref_slots_update(&slots, &seq, &h, nullptr, nullptr);
    }
    std::vector<Decoded> out;
    std::string err;
    ASSERT_TRUE(decode(s.tus, out, &err)) << err;
    // There is one output per frame record, because hidden frames are output too.
    ASSERT_EQ(out.size(), expected.size());
    for (size_t i = 0; i < out.size(); i++) {
        SCOPED_TRACE(testing::Message() << "output " << i);
        expect_seq(seq, out[i].seq);
        const lumo_frame_hdr_t &h = *expected[i];
        expect_frame(seq, h, out[i].hdr);
        // frames[i] pairs with out[i] because outputs come in record order.
        if (frames[i].b_show_existing_frame) {
            EXPECT_EQ(out[i].hdr.show_existing_frame, 0) << "dav1d hands out the stored header";
        }
        // The output picture must have the derived frame size, not the render size.
        EXPECT_EQ(out[i].w, h.d.i_frame_width);
        EXPECT_EQ(out[i].h, h.d.i_frame_height);
    }
}

// ---- sequence headers ----

struct SeqCase {
    // tweak edits the parameters after the defaults are applied. sb_size is passed to
    // lumo_seq_hdr_init.
    const char *name;
    int w, h, csp, preset;
    std::function<void(lumo_param_t &)> tweak;
    int sb_size;
};

// The cases cover profiles 0–2 through chroma layout and bit depth, 1×1 up to 4K sizes, sizes just
// past a power of two, colour descriptions, 128 superblocks, and tools switched off.
const SeqCase kSeqCases[] = {
    {"1080p_420", 1920, 1080, LUMO_CSP_I420, 5, [](lumo_param_t &) {}, 64},
    {"2160p60_high_tier", 3840, 2160, LUMO_CSP_I420, 5,
     [](lumo_param_t &p) {
         p.i_fps_num = 60;
         p.rc.i_rc_mode = 0;
         p.rc.i_qp = 27;
     },
     128},
    {"i400", 352, 288, LUMO_CSP_I400, 3, [](lumo_param_t &p) { p.i_color_range = 1; }, 64},
    {"i444_profile1", 640, 360, LUMO_CSP_I444, 8, [](lumo_param_t &) {}, 64},
    {"i422_profile2", 640, 360, LUMO_CSP_I422, 1, [](lumo_param_t &) {}, 64},
    {"width_1", 1, 1, LUMO_CSP_I420, 5, [](lumo_param_t &) {}, 64},
    {"width_2_height_3", 2, 3, LUMO_CSP_I420, 5, [](lumo_param_t &) {}, 64},
    {"power_of_two_plus_one", 257, 65, LUMO_CSP_I420, 5, [](lumo_param_t &) {}, 64},
    {"bt709_colour", 1280, 720, LUMO_CSP_I420, 5,
     [](lumo_param_t &p) {
         p.i_colorprim = 1;
         p.i_transfer = 1;
         p.i_colormatrix = 1;
         p.i_chroma_sample_pos = 2;
     },
     64},
    {"srgb_identity_444", 640, 480, LUMO_CSP_I444, 5,
     [](lumo_param_t &p) {
         p.i_colorprim = 1;
         p.i_transfer = 13;
         p.i_colormatrix = 0;
     },
     64},
    {"srgb_identity_420_dropped", 640, 480, LUMO_CSP_I420, 5,
     [](lumo_param_t &p) {
         p.i_colorprim = 1;
         p.i_transfer = 13;
         p.i_colormatrix = 0;
     },
     64},
    {"10bit_420", 640, 360, LUMO_CSP_I420, 5, [](lumo_param_t &p) { p.i_bitdepth = 10; }, 64},
    {"12bit_420_profile2", 640, 360, LUMO_CSP_I420, 5, [](lumo_param_t &p) { p.i_bitdepth = 12; }, 64},
    {"12bit_444_profile2", 640, 360, LUMO_CSP_I444, 5, [](lumo_param_t &p) { p.i_bitdepth = 12; }, 64},
    {"screen_content_grain_tools_off", 1280, 720, LUMO_CSP_I420, 0,
     [](lumo_param_t &p) {
         p.b_scc_tool = 1;
         p.i_film_grain = 2;
         p.b_cdef = 0;
         p.i_lr = 0;
         p.b_ref_frame_mvs = 0;
     },
     64},
};

class SeqHeader : public ::testing::TestWithParam<SeqCase> {};

TEST_P(SeqHeader, Dav1dReadsWhatTheRecordHolds)
{
    // Builds the parameters, writes only a sequence header OBU and packs it.
    // dav1d_parse_sequence_header then reads it from the used part of the packet buffer.
    const SeqCase &c = GetParam();
    lumo_param_t p = params(c.w, c.h, c.csp, c.preset);
    c.tweak(p);
    lumo_seq_hdr_t seq;
    const lumo_settings_t settings = lumo_settings_of(p);
    lumo_seq_hdr_init(&seq, &settings, c.sb_size);
    lumo_frame_bs_t fbs;
    ASSERT_EQ(lumo_frame_bs_open(&fbs, 256), 0);
    ASSERT_EQ(lumo_obu_sequence_header(&fbs, &seq), 0);
    lumo_packet_buf_t pb;
    ASSERT_EQ(lumo_packet_buf_open(&pb, 256), 0);
    lumo_packet_start(&pb, 0);
    ASSERT_EQ(lumo_pack_frame(&pb, &fbs), 0);
    Dav1dSequenceHeader d;
    ASSERT_EQ(dav1d_parse_sequence_header(&d, pb.p_buf, pb.i_used), 0);
    expect_seq(seq, d);
    // The record follows the parameters.
    EXPECT_EQ(seq.i_max_width, c.w);
    EXPECT_EQ(seq.i_max_height, c.h);
    EXPECT_EQ(seq.b_mono_chrome, c.csp == LUMO_CSP_I400);
    // The expected profile is 2 for 12-bit or 4:2:2, 1 for 4:4:4, and 0 otherwise.
    EXPECT_EQ(seq.i_profile, p.i_bitdepth == 12 || c.csp == LUMO_CSP_I422 ? 2
                             : c.csp == LUMO_CSP_I444                     ? 1
                                                                          : 0);
    lumo_frame_bs_close(&fbs);
    lumo_packet_buf_close(&pb);
}

// Each instance is named after its case name.
INSTANTIATE_TEST_SUITE_P(Obu, SeqHeader, ::testing::ValuesIn(kSeqCases),
                         [](const auto &info) { return std::string(info.param.name); });

struct SizeBitsCase {
    int size, bits;
};
// The width field is the number of bits for size − 1, and at least 1. For example, 1 and 2 need 1
// bit, 256 needs 8 (255), 257 needs 9 (256), and 65536 needs 16 (65535).
const SizeBitsCase kSizeBits[] = {{1, 1},   {2, 1},   {3, 2},     {4, 2},     {5, 3},
                                  {256, 8}, {257, 9}, {1920, 11}, {65536, 16}};

TEST(SeqHeaderFields, FrameSizeBitsAndLevels)
{
    for (const SizeBitsCase &c : kSizeBits) {
        lumo_param_t p = params(c.size, 64);
        lumo_seq_hdr_t seq;
        const lumo_settings_t settings = lumo_settings_of(p);
        lumo_seq_hdr_init(&seq, &settings, 64);
        EXPECT_EQ(seq.i_frame_width_bits, c.bits) << c.size;
        EXPECT_EQ(seq.i_max_width, c.size);
    }
    struct LevelCase {
        int w, h;
        unsigned fps;
        int qp, level, tier;
    };
    // In constant-quantiser mode with qp 108, 1080p25 expects level index 8 at tier 0, and 2160p60
    // expects index 13 at tier 1.
    const LevelCase levels[] = {{1920, 1080, 25, 108, 8, 0}, {3840, 2160, 60, 108, 13, 1}};
    for (const LevelCase &c : levels) {
        lumo_param_t p = params(c.w, c.h);
        p.i_fps_num = c.fps;
        p.rc.i_rc_mode = 0;
        p.rc.i_qp = c.qp;
        lumo_seq_hdr_t seq;
        const lumo_settings_t settings = lumo_settings_of(p);
        lumo_seq_hdr_init(&seq, &settings, 64);
        EXPECT_EQ(seq.i_level_idx, c.level) << c.w;
        EXPECT_EQ(seq.i_tier, c.tier) << c.w;
    }
}

// The choices of the sequence header from the preset and the switches.
TEST(SeqHeaderFields, ChoicesFollowPresetAndSwitches)
{
    // Filter intra, masked compound and warped motion are expected from preset 5 upwards, and the
    // intra edge filter from preset 2. The elements below stay the same for every preset.
    for (int preset = 0; preset <= 9; preset++) {
        SCOPED_TRACE(testing::Message() << "preset " << preset);
        lumo_param_t p = params(320, 240, LUMO_CSP_I420, preset);
        lumo_seq_hdr_t seq;
        const lumo_settings_t settings = lumo_settings_of(p);
        lumo_seq_hdr_init(&seq, &settings, 64);
        EXPECT_EQ(seq.b_enable_filter_intra, preset > 4);
        EXPECT_EQ(seq.b_enable_intra_edge_filter, preset > 1);
        EXPECT_EQ(seq.b_enable_masked_compound, preset > 4);
        EXPECT_EQ(seq.b_enable_warped_motion, preset > 4);
        EXPECT_EQ(seq.b_enable_interintra_compound, 0);
        EXPECT_EQ(seq.b_enable_dual_filter, 0);
        EXPECT_EQ(seq.b_enable_jnt_comp, 0);
        EXPECT_EQ(seq.b_enable_order_hint, 1);
        EXPECT_EQ(seq.i_order_hint_bits, 7);
        EXPECT_EQ(seq.b_enable_superres, 0);
        EXPECT_EQ(seq.b_separate_uv_delta_q, 0);
        EXPECT_EQ(seq.i_operating_point_idc, 0);
    }
    struct Switches {
        int ref_frame_mvs, cdef, lr, scc, grain, pass;
        int grain_present;
    };
    // The columns are ref_frame_mvs, cdef, lr, scc, grain, pass and the expected
    // film_grain_params_present. The expected flag is 1 for grain 2 and 3, 0 for grain 0 and -1,
    // and for grain 1 it follows pass: 0 on pass 1, 1 on pass 2.
    const Switches sw[] = {
        {0, 0, 0, 0, 0, 0, 0}, {1, 1, 2, 1, 2, 0, 1}, {1, 0, 1, 0, 3, 0, 1},
        {0, 1, 0, 1, 1, 1, 0}, {0, 1, 0, 1, 1, 2, 1}, {0, 0, 0, 0, -1, 2, 0},
    };
    for (const Switches &c : sw) {
        SCOPED_TRACE(testing::Message() << "grain " << c.grain << " pass " << c.pass);
        lumo_param_t p = params(320, 240);
        p.b_ref_frame_mvs = c.ref_frame_mvs;
        p.b_cdef = c.cdef;
        p.i_lr = c.lr;
        p.b_scc_tool = c.scc;
        p.i_film_grain = c.grain;
        p.rc.i_pass = c.pass;
        lumo_seq_hdr_t seq;
        const lumo_settings_t settings = lumo_settings_of(p);
        // A superblock size of 128 must set the 128×128 flag whatever the switches are.
        lumo_seq_hdr_init(&seq, &settings, 128);
        EXPECT_EQ(seq.b_use_128x128_superblock, 1);
        EXPECT_EQ(seq.b_enable_ref_frame_mvs, c.ref_frame_mvs);
        EXPECT_EQ(seq.b_enable_cdef, c.cdef);
        EXPECT_EQ(seq.b_enable_restoration, c.lr != 0);
        EXPECT_EQ(seq.i_seq_force_screen_content_tools, c.scc ? LUMO_SELECT_SCREEN_CONTENT_TOOLS : 0);
        if (c.scc) {
            EXPECT_EQ(seq.i_seq_force_integer_mv, 0);
        }
        EXPECT_EQ(seq.b_film_grain_params_present, c.grain_present);
    }
}

TEST(SeqHeaderFields, TooLargeFrameIsReportedAndTruncated)
{
    // A width of 70000 does not fit the 16-bit field. A message goes to stderr, the width is
    // capped to 65536 with 16 bits, and the height of 100 still gets 7 bits (99).
    lumo_param_t p = params(70000, 100);
    lumo_seq_hdr_t seq;
    testing::internal::CaptureStderr();
    const lumo_settings_t settings = lumo_settings_of(p);
    lumo_seq_hdr_init(&seq, &settings, 64);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Too large frame size: 70000 x 100\n");
    EXPECT_EQ(seq.i_frame_width_bits, 16);
    EXPECT_EQ(seq.i_max_width, 65536);
    EXPECT_EQ(seq.i_frame_height_bits, 7);
}

// ---- frame headers through dav1d ----

struct StreamCase {
    // tile_cols and tile_rows are requested counts. grain must match whether the sequence enables
    // film grain.
    const char *name;
    int w, h, csp, sb;
    int tile_cols, tile_rows;
    bool grain;
};
// The cases cover one tile and 4×2 tiles, monochrome, 4:4:4 with 128 superblocks, a 1×1 picture
// and odd sizes.
const StreamCase kStreams[] = {
    {"420_one_tile", 64, 64, LUMO_CSP_I420, 64, 1, 1, true},
    {"420_tiles_4x2", 256, 128, LUMO_CSP_I420, 64, 4, 2, false},
    {"i400", 64, 48, LUMO_CSP_I400, 64, 1, 1, true},
    {"i444_sb128", 160, 96, LUMO_CSP_I444, 128, 2, 1, true},
    {"one_pixel", 1, 1, LUMO_CSP_I420, 64, 1, 1, false},
    {"odd_size", 65, 33, LUMO_CSP_I420, 64, 2, 1, false},
};

class FrameHeaders : public ::testing::TestWithParam<StreamCase> {};

// Key frame, inter frames with global motion and loop-filter deltas, a hidden future frame with
// skip mode after it, short reference signalling, a show-existing frame, then a hidden key
// frame shown by a show-existing header.
TEST_P(FrameHeaders, EveryElementAsDav1dParsesIt)
{
    const StreamCase &c = GetParam();
    // Preset 9 with CDEF, restoration, reference MVs and screen content on makes most optional
    // elements coded. Grain setting 2 turns on sequence film grain.
    lumo_param_t p = params(c.w, c.h, c.csp, 9);
    p.b_cdef = 1;
    p.i_lr = 1;
    p.b_ref_frame_mvs = 1;
    p.b_scc_tool = 1;
    p.i_film_grain = c.grain ? 2 : 0;
    lumo_seq_hdr_t seq;
    const lumo_settings_t settings = lumo_settings_of(p);
    lumo_seq_hdr_init(&seq, &settings, c.sb);
    ASSERT_EQ(seq.b_film_grain_params_present, c.grain);

    std::vector<lumo_frame_hdr_t> f;
    // 0: key frame, every slot.
    lumo_frame_hdr_t k = key_frame(seq, c.w, c.h, c.tile_cols, c.tile_rows);
    k.b_allow_screen_content_tools = 1;
    k.fg = grain(0xBEEF);
    f.push_back(k);

    // 1: inter frame, order 1, into slot 1; global motion of three kinds; new loop-filter deltas;
    // segmentation data taken from the primary reference.
    lumo_frame_hdr_t a = key_frame(seq, c.w, c.h, c.tile_cols, c.tile_rows);
    a.i_frame_type = LUMO_INTER_FRAME;
    a.i_order_hint = 1;
    // The reference indices are left at zero, so every reference and the primary are slot 0, the
    // key frame.
    a.i_primary_ref_frame = 0;
    a.i_refresh_frame_flags = 0x02;
    a.b_allow_high_precision_mv = 1;
    a.i_interpolation_filter = LUMO_SWITCHABLE;
    a.b_is_motion_mode_switchable = 1;
    a.b_use_ref_frame_mvs = 1;
    a.b_reference_select = 1;
    a.b_allow_warped_motion = 1;
    a.b_disable_frame_end_update_cdf = 1;
    a.seg.b_update_map = 1;
    a.seg.b_temporal_update = 1;
    // With update_data 0 the segment data is loaded from the primary reference. The final check
    // confirms that derive copied the key frame's 255.
    a.seg.b_update_data = 0;
    a.lf.b_delta_enabled = 1;
    // These are the default deltas, with LAST2 and ALTREF moved to the ends of the 7-bit range
    // (-64, 63).
    const int8_t ref_d[8] = {1, 0, 0, 0, -1, 0, -1, -1}; // defaults but two
    memcpy(a.lf.i_ref_deltas, ref_d, 8);
    a.lf.i_ref_deltas[2] = -64;
    a.lf.i_ref_deltas[7] = 63;
    a.lf.i_mode_deltas[1] = 5;
    // The parameter values are multiples of 1 << 13 for translation-only terms and 1 << 10 or 1 <<
    // 1 for the others. Diagonal terms are written as offsets from 1 << 16.
    a.gm[LUMO_LAST_FRAME] = {LUMO_WM_TRANSLATION, {3 << 13, -(7 << 13), 0, 0, 0, 0}};
    a.gm[LUMO_LAST2_FRAME] = {LUMO_WM_ROTZOOM,
                              {-(100 << 10), 55 << 10, (1 << 16) + (300 << 1), -(20 << 1), 0, 0}};
    a.gm[LUMO_GOLDEN_FRAME] = {
        LUMO_WM_AFFINE,
        {4000 << 10, -(4096 << 10), (1 << 16) - (4096 << 1), 4096 << 1, -(17 << 1), (1 << 16) + (9 << 1)}};
    a.fg = grain(0x1234);
    // The grain is reused from slot 0, so the parameters in force are loaded from the key frame.
    // expect_film_grain compares those through h.d.fg.
    a.fg.b_update_grain = 0;
    a.fg.i_film_grain_params_ref_idx = 0;
    // A record can request 3 bytes for tile sizes. That is kept when it is enough, as TileGroup
    // checks.
    a.tile.i_tile_size_bytes = 3;
    f.push_back(a);

    // 2: hidden inter frame in the future (order 4) into slot 2, quantiser matrices, no segmentation.
    lumo_frame_hdr_t b = a;
    b.b_show_frame = 0;
    b.b_showable_frame = 1;
    b.i_order_hint = 4;
    b.i_refresh_frame_flags = 0x04;
    b.i_primary_ref_frame = 1;
    for (int i = 0; i < LUMO_REFS_PER_FRAME; i++)
        b.i_ref_frame_idx[i] = i == 1 ? 1 : 0;
    b.seg.b_enabled = 0;
    b.b_using_qmatrix = 1;
    b.i_qm_y = 15;
    b.i_qm_u = 4;
    b.i_interpolation_filter = LUMO_EIGHTTAP_SHARP;
    b.b_allow_high_precision_mv = 0;
    b.lf.b_delta_enabled = 1; // same deltas as loaded: enabled without update
    b.gm[LUMO_LAST_FRAME].i_params[0] = 5 << 13;
    b.gm[LUMO_LAST2_FRAME] = {LUMO_WM_IDENTITY, {}};
    b.gm[LUMO_ALTREF_FRAME] = {LUMO_WM_TRANSLATION, {-(255 << 14), 256 << 14, 0, 0, 0, 0}};
    b.fg = grain(0x4321);
    // With no points and chroma scaling from luma, only the chroma AR coefficients are coded, 24
    // of them for lag 3.
    b.fg.i_num_y_points = 0;
    b.fg.i_num_cb_points = 0;
    b.fg.i_num_cr_points = 0;
    b.fg.b_chroma_scaling_from_luma = 1;
    // 0 leaves the tile size byte count to the writer.
    b.tile.i_tile_size_bytes = 0;
    f.push_back(b);

    // 3: inter frame between (order 2) with short reference signalling and skip mode; the
    // references are those the AV1 derivation gives from LAST = slot 1 and GOLDEN = slot 0.
    lumo_frame_hdr_t m = b;
    m.b_show_frame = 1;
    m.i_order_hint = 2;
    m.i_refresh_frame_flags = 0x08;
    m.i_primary_ref_frame = 6; // ALTREF: the hidden frame, whose global motion it refers to
    // In order these are LAST to ALTREF. ALTREF is slot 2, the hidden frame of order 4, so skip
    // mode has order 1 before and order 4 after.
    const int refs[7] = {1, 7, 6, 0, 5, 4, 2};
    memcpy(m.i_ref_frame_idx, refs, sizeof(refs));
    m.b_frame_refs_short_signaling = 1;
    m.b_skip_mode_present = 1;
    m.b_using_qmatrix = 0;
    m.lf.b_delta_enabled = 0;
    m.gm[LUMO_ALTREF_FRAME] = {LUMO_WM_ROTZOOM,
                               {-(4096 << 10), 4095 << 10, (1 << 16) + (4096 << 1), -(4096 << 1), 0, 0}};
    m.fg = grain(7);
    m.fg.b_chroma_scaling_from_luma = 0;
    m.fg.i_num_cr_points = 0;
    // 4:2:0 gets no Cb points alongside no Cr points, while other layouts get three. The third
    // value is raised to 250 so the points still increase.
    m.fg.i_num_cb_points = c.csp == LUMO_CSP_I420 ? 0 : 3;
    m.fg.i_point_cb_value[2] = 250;
    // With lag 0 there are no luma coefficients and one chroma coefficient per plane.
    m.fg.i_ar_coeff_lag = 0;
    f.push_back(m);

    // 4: show the hidden frame.
    lumo_frame_hdr_t e;
    // This shows slot 2, written by frame 2. run_stream expects frame 2's header as output.
    memset(&e, 0, sizeof(e));
    e.b_show_existing_frame = 1;
    e.i_frame_to_show_map_idx = 2;
    f.push_back(e);

    // 5: hidden key frame into every slot, explicit tile spacing; 6: shown by show-existing.
    lumo_frame_hdr_t hk = key_frame(seq, c.w, c.h);
    hk.b_show_frame = 0;
    hk.b_showable_frame = 1;
    hk.b_error_resilient_mode = 1;
    hk.i_order_hint = 8;
    hk.i_refresh_frame_flags = 0xFF;
    hk.b_allow_screen_content_tools = 1;
    hk.b_allow_intrabc = 1;
    hk.fg = grain(99);
    // Lag 1 gives 4 luma and 5 chroma coefficients.
    hk.fg.i_ar_coeff_lag = 1;
    const int sb_log2 = c.sb == 128 ? 7 : 6;
    // This rounds the width up to superblocks. For example, 256 with 64 superblocks gives 4
    // columns and takes the explicit layout. 160 with 128 gives 2 and keeps the uniform tiles.
    const int sb_cols = (c.w + (1 << sb_log2) - 1) >> sb_log2;
    if (sb_cols >= 3) {
        hk.tile.b_uniform = 0;
        hk.tile.i_cols = 2;
        hk.tile.i_col_start_sb[0] = 0;
        hk.tile.i_col_start_sb[1] = 1;
        // The start array ends at the superblock column count. The first tile is one superblock
        // wide and the second takes the rest.
        hk.tile.i_col_start_sb[2] = sb_cols;
        hk.tile.i_context_update_tile_id = 0;
        hk.tile.i_tile_size_bytes = 2;
    }
    f.push_back(hk);
    lumo_frame_hdr_t he;
    memset(&he, 0, sizeof(he));
    he.b_show_existing_frame = 1;
    // Slot 5 holds the hidden key frame, because it refreshed every slot.
    he.i_frame_to_show_map_idx = 5;
    f.push_back(he);

    run_stream(seq, f);
    // After a fatal failure the records may not be derived, so the checks below would mean
    // nothing.
    if (HasFatalFailure())
        return;
    // What the records were derived to.
    EXPECT_EQ(f[3].b_frame_refs_short_signaling, 1) << "short signalling was dropped";
    EXPECT_EQ(f[3].d.b_skip_mode_allowed, 1);
    // An explicit 0xFF is kept as written.
    EXPECT_EQ(f[5].i_refresh_frame_flags, 0xFF);
    EXPECT_EQ(f[1].d.b_lf_delta_update, 1);
    EXPECT_EQ(f[2].d.b_lf_delta_update, 0);
    EXPECT_EQ(f[1].seg.i_feature_data[1][LUMO_SEG_LVL_ALT_Q], 255) << "segmentation data from the primary";
}

INSTANTIATE_TEST_SUITE_P(Obu, FrameHeaders, ::testing::ValuesIn(kStreams),
                         [](const auto &info) { return std::string(info.param.name); });

// The less common paths: an intra-only frame, a frame smaller than the sequence with its own
// render size, a frame taking its size from a reference, an error-resilient inter frame (which
// sends every slot's order hint), a frame without CDF updates, a lossless frame, references that
// short signalling cannot express, and frame-level integer motion vectors.
class FrameHeaderCorners : public ::testing::TestWithParam<int> {};

TEST_P(FrameHeaderCorners, EveryElementAsDav1dParsesIt)
{
    const int csp = GetParam();
    // Each instance runs the same frames in one chroma layout (4:2:0, monochrome or 4:4:4) at
    // 64×64, with the same tools on as FrameHeaders.
    lumo_param_t p = params(64, 64, csp, 9);
    p.b_cdef = 1;
    p.i_lr = 1;
    p.b_ref_frame_mvs = 1;
    p.b_scc_tool = 1;
    lumo_seq_hdr_t seq;
    const lumo_settings_t settings = lumo_settings_of(p);
    lumo_seq_hdr_init(&seq, &settings, 64);
    seq.i_seq_force_integer_mv = LUMO_SELECT_INTEGER_MV; // the writer's per-frame choice

    std::vector<lumo_frame_hdr_t> f;
    lumo_frame_hdr_t k = key_frame(seq, 64, 64);
    k.b_allow_screen_content_tools = 1;
    // The key frame allows intra block copy. This exercises the path where loop filter and CDEF
    // elements are not sent.
    k.b_allow_intrabc = 1;
    f.push_back(k);

    // 1: intra-only frame into slots 1 and 2.
    lumo_frame_hdr_t io = key_frame(seq, 64, 64);
    io.i_frame_type = LUMO_INTRA_ONLY_FRAME;
    io.i_order_hint = 1;
    // This refreshes slots 1 and 2. An intra-only frame refreshing all eight is refused, as the
    // last test shows.
    io.i_refresh_frame_flags = 0x06;
    io.seg.b_enabled = 0;
    f.push_back(io);

    // 2: inter frame of 48x40 shown at 100x30, into slot 3; frame-level integer MVs.
    lumo_frame_hdr_t sm = key_frame(seq, 48, 40);
    sm.i_frame_type = LUMO_INTER_FRAME;
    sm.i_order_hint = 2;
    sm.i_frame_width = 48;
    sm.i_frame_height = 40;
    sm.i_render_width = 100;
    sm.i_render_height = 30;
    sm.i_refresh_frame_flags = 0x08;
    sm.i_primary_ref_frame = 1;
    // These slots differ from what short signalling would give from LAST = slot 0 and GOLDEN =
    // slot 0, so the short form cannot express them.
    const int sm_refs[7] = {0, 1, 2, 0, 1, 2, 0};
    memcpy(sm.i_ref_frame_idx, sm_refs, sizeof(sm_refs));
    sm.b_frame_refs_short_signaling = 1; // not what the derivation gives: dropped
    sm.b_allow_screen_content_tools = 1;
    sm.b_force_integer_mv = 1;
    sm.b_allow_high_precision_mv = 1; // implied 0 with integer MVs
    sm.i_interpolation_filter = LUMO_BILINEAR;
    sm.seg.b_enabled = 0;
    f.push_back(sm);

    // 3: same size as slot 3, found among the references.
    lumo_frame_hdr_t fr = sm;
    fr.i_order_hint = 3;
    fr.i_refresh_frame_flags = 0x10;
    fr.i_primary_ref_frame = LUMO_PRIMARY_REF_NONE;
    // The third reference is slot 3, where the 48×40 frame lives, so derive should take the frame
    // size from reference 2.
    const int fr_refs[7] = {0, 1, 3, 2, 0, 1, 2};
    memcpy(fr.i_ref_frame_idx, fr_refs, sizeof(fr_refs));
    fr.b_frame_refs_short_signaling = 0;
    fr.b_force_integer_mv = 0;
    fr.i_interpolation_filter = LUMO_EIGHTTAP_SMOOTH;
    f.push_back(fr);

    // 4: error-resilient inter frame at full size, without CDF updates.
    lumo_frame_hdr_t er = key_frame(seq, 64, 64);
    er.i_frame_type = LUMO_INTER_FRAME;
    er.i_order_hint = 4;
    er.b_error_resilient_mode = 1;
    er.b_disable_cdf_update = 1;
    er.i_refresh_frame_flags = 0x20;
    er.seg.b_enabled = 0;
    f.push_back(er);

    // 5: lossless inter frame: no loop filter, CDEF, restoration or transform mode is sent.
    lumo_frame_hdr_t ll = er;
    ll.i_order_hint = 5;
    ll.b_error_resilient_mode = 0;
    ll.b_disable_cdf_update = 0;
    // With base q 0 and all deltas 0 and segmentation off, the frame is coded-lossless. It
    // refreshes no slots.
    ll.i_primary_ref_frame = 0;
    ll.i_base_q_idx = 0;
    ll.i_delta_q_y_dc = ll.i_delta_q_u_dc = ll.i_delta_q_u_ac = 0;
    ll.i_refresh_frame_flags = 0;
    f.push_back(ll);

    run_stream(seq, f);
    if (HasFatalFailure())
        return;
    // Each check below confirms that derive replaced a record choice the stream could not carry.
    EXPECT_EQ(f[2].b_frame_refs_short_signaling, 0);
    EXPECT_EQ(f[2].d.b_frame_size_override, 1);
    EXPECT_EQ(f[2].b_allow_high_precision_mv, 0);
    EXPECT_EQ(f[3].d.i_found_ref, 2) << "the third reference holds the 48x40 frame";
    EXPECT_EQ(f[5].d.b_coded_lossless, 1);
    EXPECT_EQ(f[5].d.i_tx_mode, LUMO_ONLY_4X4);
    EXPECT_EQ(f[5].b_delta_q_present, 0);
    EXPECT_EQ(f[4].b_disable_frame_end_update_cdf, 1);

    // dav1d skips the order hints of an error-resilient header: read them here. The slots then
    // hold the key frame (0), the intra-only frame (1, 2), and the frames of order 2 and 3.
    uint8_t buf[64];
    lumo_bitwriter_t bw;
    // This writes only f[4]'s uncompressed header into a 64-byte buffer, pads it to a byte and
    // reads it back field by field.
    lumo_bw_init(&bw, buf, sizeof(buf));
    ASSERT_EQ(lumo_write_uncompressed_header(&bw, &seq, &f[4]), 0);
    lumo_byte_align(&bw);
    bit_reader_t r(buf, lumo_bw_bytes(&bw));
    EXPECT_EQ(r.f(1), 0u); // show_existing_frame
    EXPECT_EQ(r.f(2), (uint32_t)LUMO_INTER_FRAME);
    EXPECT_EQ(r.f(1), 1u);    // show_frame
    EXPECT_EQ(r.f(1), 1u);    // error_resilient_mode
    EXPECT_EQ(r.f(1), 1u);    // disable_cdf_update
    // Screen content is selectable per frame in this sequence, so the flag is coded. It is 0 here,
    // so no integer-MV flag follows.
    EXPECT_EQ(r.f(1), 0u);    // allow_screen_content_tools
    EXPECT_EQ(r.f(1), 0u);    // frame_size_override_flag
    // The order hint takes 7 bits, matching i_order_hint_bits. Under error resilience,
    // primary_ref_frame is not coded, so refresh flags come next.
    EXPECT_EQ(r.f(7), 4u);    // order_hint
    EXPECT_EQ(r.f(8), 0x20u); // refresh_frame_flags
    // The slots hold the key frame (order 0), the intra-only frame (1), sm (2), fr (3), and the
    // key frame again in slots 5–7.
    const uint32_t hints[8] = {0, 1, 1, 2, 3, 0, 0, 0};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(r.f(7), hints[i]) << "ref_order_hint of slot " << i;
}

INSTANTIATE_TEST_SUITE_P(Obu, FrameHeaderCorners,
                         ::testing::Values(LUMO_CSP_I420, LUMO_CSP_I400, LUMO_CSP_I444),
                         [](const auto &info) {
                             return std::string(info.param == LUMO_CSP_I420   ? "i420"
                                                : info.param == LUMO_CSP_I400 ? "i400"
                                                                              : "i444");
                         });

// ---- temporal unit order and metadata ----

TEST(TemporalUnit, ObuOrderAndMetadata)
{
    lumo_param_t p = params(64, 64);
    p.i_max_cll = 1000;
    p.i_max_fall = 400;
    // The parameters give primaries in G, B, R order. dav1d's checks below find them as R, G, B.
    const int px[3] = {13250, 7500, 34000}, py[3] = {34500, 3000, 16000}; // G, B, R
    memcpy(p.i_display_primaries_x, px, sizeof(px));
    memcpy(p.i_display_primaries_y, py, sizeof(py));
    p.i_white_point_x = 15635;
    p.i_white_point_y = 16450;
    p.i_max_luminance = 1000 << 8;
    p.i_min_luminance = 50;
    lumo_seq_hdr_t seq;
    const lumo_settings_t settings = lumo_settings_of(p);
    lumo_seq_hdr_init(&seq, &settings, 64);
    // The CUVA record is passed to the first and third units only.
    lumo_cuva_meta_t cuva = {{0xFFF, 0x123, 0, 0x800}, 1, 0x55};

    lumo_ref_slots_t slots;
    lumo_ref_slots_reset(&slots);
    Stream s;
    lumo_frame_hdr_t k = key_frame(seq, 64, 64);
    ASSERT_EQ(lumo_frame_hdr_derive(&k, &seq, &slots), 0);
    // Only the first unit gets the sequence header and the parameters. The metadata in each unit
    // follows what is passed.
    ASSERT_TRUE(write_tu(s, seq, k, true, &cuva, &p));
    lumo_ref_slots_update(&slots, &seq, &k, nullptr, nullptr);
    lumo_frame_hdr_t a = key_frame(seq, 64, 64);
    a.i_frame_type = LUMO_INTER_FRAME;
    a.b_show_frame = 0;
    a.b_showable_frame = 1;
    a.i_order_hint = 3;
    // The hidden frame of order 3 goes into slot 4, which the third unit then shows.
    a.i_refresh_frame_flags = 0x10;
    ASSERT_EQ(lumo_frame_hdr_derive(&a, &seq, &slots), 0);
    ASSERT_TRUE(write_tu(s, seq, a, false));
    lumo_ref_slots_update(&slots, &seq, &a, nullptr, nullptr);
    lumo_frame_hdr_t e;
    memset(&e, 0, sizeof(e));
    e.b_show_existing_frame = 1;
    e.i_frame_to_show_map_idx = 4;
    ASSERT_EQ(lumo_frame_hdr_derive(&e, &seq, &slots), 0);
    ASSERT_TRUE(write_tu(s, seq, e, false, &cuva));

    // The first unit has the CUVA metadata before the sequence header and two more metadata OBUs
    // after it. The second unit has none. The third repeats only the CUVA metadata before its
    // frame header.
    const std::vector<std::vector<int>> want = {
        {LUMO_OBU_TEMPORAL_DELIMITER, LUMO_OBU_METADATA, LUMO_OBU_SEQUENCE_HEADER, LUMO_OBU_METADATA,
         LUMO_OBU_METADATA, LUMO_OBU_FRAME},
        {LUMO_OBU_TEMPORAL_DELIMITER, LUMO_OBU_FRAME},
        {LUMO_OBU_TEMPORAL_DELIMITER, LUMO_OBU_METADATA, LUMO_OBU_FRAME_HEADER},
    };
    ASSERT_EQ(s.tus.size(), want.size());
    std::vector<std::vector<std::vector<uint8_t>>> payloads(want.size());
    for (size_t i = 0; i < want.size(); i++) {
        std::vector<int> types;
        bit_reader_t r(s.tus[i].data(), s.tus[i].size());
        // Each OBU header is read as a forbidden bit, a 4-bit type and three more flag bits, then
        // a LEB128 size. This assumes no extension byte and a size field on every OBU.
        while (r.pos < s.tus[i].size() * 8) {
            r.f(1);
            types.push_back((int)r.f(4));
            r.f(3);
            // After the LEB128 the reader is byte-aligned, so pos / 8 is the payload's first byte.
            const size_t n = r.leb128(), at = r.pos / 8;
            ASSERT_LE(at + n, s.tus[i].size());
            payloads[i].emplace_back(s.tus[i].begin() + at, s.tus[i].begin() + at + n);
            r.pos += n * 8;
        }
        // The walk must end exactly at the unit's end, with nothing left over after the last OBU.
        EXPECT_EQ(r.pos, s.tus[i].size() * 8);
        EXPECT_EQ(types, want[i]) << "temporal unit " << i;
    }
    // dav1d attaches metadata to decoded frames only: the show-existing unit's CUVA OBU must
    // equal the first one, which dav1d reads below.
    EXPECT_EQ(payloads[2][1], payloads[0][1]);
    // The show-existing header is a single byte with its trailing bits: flag, slot 4, 1, zeros.
    const std::vector<uint8_t> &last = s.tus[2];
    // The three bytes compared are the final bytes of the third unit.
    EXPECT_EQ(std::vector<uint8_t>(last.end() - 3, last.end()), (std::vector<uint8_t>{0x1A, 0x01, 0xC8}));

    std::vector<Decoded> out;
    std::string err;
    ASSERT_TRUE(decode(s.tus, out, &err)) << err;
    ASSERT_EQ(out.size(), 3u);
    ASSERT_TRUE(out[0].has_t35);
    EXPECT_EQ(out[0].t35.country_code, 0x26);
    const std::vector<uint8_t> payload = {0x00, 0x04, 0x00, 0x07, 0x01, 0xFF,
                                          0xF1, 0x23, 0x00, 0x08, 0x00, 0xD5};
    // The payload is compared byte for byte as dav1d hands it out.
    EXPECT_EQ(out[0].t35_payload, payload);
    ASSERT_TRUE(out[0].has_cll);
    EXPECT_EQ(out[0].cll.max_content_light_level, 1000);
    EXPECT_EQ(out[0].cll.max_frame_average_light_level, 400);
    ASSERT_TRUE(out[0].has_mdcv);
    EXPECT_EQ(out[0].mdcv.primaries[0][0], 34000) << "red first";
    EXPECT_EQ(out[0].mdcv.primaries[1][1], 34500);
    EXPECT_EQ(out[0].mdcv.primaries[2][0], 7500);
    EXPECT_EQ(out[0].mdcv.white_point[1], 16450);
    EXPECT_EQ(out[0].mdcv.max_luminance, 1000u << 8);
    EXPECT_EQ(out[0].mdcv.min_luminance, 50u);
    // The third output is the shown hidden frame, so it carries order hint 3.
    EXPECT_EQ(out[2].hdr.frame_offset, 3);
}

// Tile size fields: the fewest bytes that hold every size but the last tile's, or the record's
// own choice when it suffices; the sizes read back from the tile group.
TEST(TileGroup, TileSizeBytesAndFraming)
{
    // 128×64 with 64 superblocks allows two tile columns, so there is exactly one coded tile size.
    lumo_param_t p = params(128, 64);
    lumo_seq_hdr_t seq;
    const lumo_settings_t settings = lumo_settings_of(p);
    lumo_seq_hdr_init(&seq, &settings, 64);
    struct Case {
        size_t first, last;
        int asked, bytes;
        const char *error;
    };
    // Only the first tile's size is coded, as size − 1 in the fewest bytes. For example, 256 → 255
    // fits 1 byte, 257 → 256 needs 2, 65536 → 65535 fits 2 and 65537 needs 3. A large last tile
    // does not count. A request for 4 bytes is kept, while a request for 1 byte with 300 fails.
    const Case cases[] = {
        {1, 5, 0, 1, nullptr},
        {256, 1, 0, 1, nullptr},
        {257, 9, 0, 2, nullptr},
        {65536, 9, 0, 2, nullptr},
        {65537, 9, 0, 3, nullptr},
        {300, 70000, 0, 2, nullptr},
        {10, 10, 4, 4, nullptr},
        {300, 1, 1, 0, "Tile size does not fit in 1 bytes\n"},
        {0, 10, 0, 0, "Empty tile 0 cannot be framed\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " + " << c.last << " bytes, asked " << c.asked);
        lumo_ref_slots_t slots;
        lumo_ref_slots_reset(&slots);
        lumo_frame_hdr_t k = key_frame(seq, 128, 64, 2, 1);
        k.tile.i_tile_size_bytes = c.asked;
        // Slots are reset for each case, so every key frame is derived the same way.
        ASSERT_EQ(lumo_frame_hdr_derive(&k, &seq, &slots), 0);
        ASSERT_EQ(k.tile.i_cols, 2);
        std::vector<uint8_t> t0(c.first, 0x11), t1(c.last, 0x22);
        const uint8_t *ptr[2] = {t0.data(), t1.data()};
        const size_t size[2] = {c.first, c.last};
        lumo_frame_bs_t fbs;
        ASSERT_EQ(lumo_frame_bs_open(&fbs, LUMO_FRAME_BS_INITIAL), 0);
        testing::internal::CaptureStderr();
        const int r = lumo_obu_frame(&fbs, &seq, &k, ptr, size);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.error) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(err, c.error);
            // On failure no OBU is appended.
            EXPECT_EQ(fbs.i_obus, 0);
            lumo_frame_bs_close(&fbs);
            continue;
        }
        ASSERT_EQ(r, 0) << err;
        EXPECT_EQ(k.tile.i_tile_size_bytes, c.bytes);
        // The tile group ends the payload: size field of the first tile, then both tiles.
        ASSERT_EQ(fbs.i_obus, 1);
        const uint8_t *pl = fbs.p_buf + fbs.obu[0].i_start;
        const size_t n = fbs.obu[0].i_size;
        ASSERT_GE(n, c.first + c.last + c.bytes);
        // The tile group ends the payload, so the size field starts first + last + bytes from the
        // end.
        const size_t at = n - c.first - c.last - c.bytes;
        bit_reader_t rd(pl + at, (size_t)c.bytes);
        // The size is coded little-endian as size − 1.
        EXPECT_EQ(rd.le(c.bytes), c.first - 1);
        // The byte checks bracket both tiles, showing they follow the size field in order with no
        // gap between them.
        EXPECT_EQ(pl[at + c.bytes], 0x11);
        EXPECT_EQ(pl[at + c.bytes + c.first - 1], 0x11);
        EXPECT_EQ(pl[at + c.bytes + c.first], 0x22);
        EXPECT_EQ(pl[n - 1], 0x22);
        lumo_frame_bs_close(&fbs);
    }
}

// ---- records the writer refuses ----

struct BadCase {
    const char *name;
    std::function<void(lumo_frame_hdr_t &)> spoil;
    const char *message;
};
// Each case spoils one element of an otherwise valid inter frame and names the exact stderr
// message. The reference number in the first message counts from 1.
const BadCase kBad[] = {
    {"reference to an empty slot", [](lumo_frame_hdr_t &h) { h.i_ref_frame_idx[3] = 5; },
     "Reference 4 points to slot 5, which holds no frame\n"},
    {"grain from a slot that is not a reference",
     [](lumo_frame_hdr_t &h) {
         h.fg = grain(1);
         h.fg.b_update_grain = 0;
         // The references are all slot 0, so slot 3 is not among them.
         h.fg.i_film_grain_params_ref_idx = 3;
     },
     "Film grain reuses slot 3, which is not a reference\n"},
    {"grain points out of order",
     [](lumo_frame_hdr_t &h) {
         h.fg = grain(1);
         // The third luma point drops below the second (100), so the values no longer increase.
         h.fg.i_point_y_value[2] = 50;
     },
     "Film grain scaling points are not valid\n"},
    {"frame larger than the sequence", [](lumo_frame_hdr_t &h) { h.i_frame_width = 65; },
     "Frame size 65x64 exceeds the sequence maximum 64x64\n"},
    {"intra-only frame refreshing every slot",
     [](lumo_frame_hdr_t &h) {
         h.i_frame_type = LUMO_INTRA_ONLY_FRAME;
         h.i_refresh_frame_flags = 0xFF;
     },
     "An intra-only frame cannot refresh every slot\n"},
};

TEST(FrameHeaderRecord, InvalidRecordsAreRefusedWithAMessage)
{
    lumo_param_t p = params(64, 64);
    p.i_film_grain = 2;
    lumo_seq_hdr_t seq;
    const lumo_settings_t settings = lumo_settings_of(p);
    lumo_seq_hdr_init(&seq, &settings, 64);
    lumo_ref_slots_t slots;
    lumo_ref_slots_reset(&slots);
    lumo_frame_hdr_t k = key_frame(seq, 64, 64);
    // Derivation sees 0xFF, but the slot mirror is given the narrower mask below.
    k.i_refresh_frame_flags = 0xFF;
    ASSERT_EQ(lumo_frame_hdr_derive(&k, &seq, &slots), 0);
    k.i_refresh_frame_flags = 0x1F; // keep slots 5..7 empty for the first case
    lumo_ref_slots_update(&slots, &seq, &k, nullptr, nullptr);
    for (const BadCase &c : kBad) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh record: an inter frame of order 1 whose references are all
        // slot 0. Derivation must return -1 and print exactly the named message.
        lumo_frame_hdr_t h = key_frame(seq, 64, 64);
        h.i_frame_type = LUMO_INTER_FRAME;
        h.i_order_hint = 1;
        c.spoil(h);
        testing::internal::CaptureStderr();
        EXPECT_EQ(lumo_frame_hdr_derive(&h, &seq, &slots), -1);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.message)
            EXPECT_EQ(err, c.message);
        else
            EXPECT_FALSE(err.empty());
    }
}

} // namespace
