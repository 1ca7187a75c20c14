// Final tile writing and frame OBUs.
#include "encoder/frame_write.h"

#include <cstdio>
#include <cstring>

#include "bitstream/bitwriter.h"
#include "bitstream/obu.h"
#include "common/array.h"
#include "common/log.h"
#include "common/mem.h"
#include "encoder/intra_tools.h"
#include "encoder/mode_stats.h"
#include "encoder/mvpred.h"
#include "encoder/range_enc.h"
#include "filters/lr_decide.h"

// Assembles the OBUs of one frame into the encoder's temporal unit; closes both buffers.
static int pack_tu(lumo_frame_enc_t *fe, lumo_frame_bs_t *fbs, lumo_packet_buf_t *pb,
                   const lumo_frame_obus_t *f)
{
    lumo_packet_start(pb, fe->b_tu_start);
    // Both steps must succeed before the packet's bytes are copied into fe->tu, and a failed copy
    // is told apart from a failed assembly so each gets its own message.
    const bool ok = lumo_write_frame_obus(fbs, f) == 0 && lumo_pack_frame(pb, fbs) == 0;
    const bool kept = ok && fe->tu.assign(pb->p_buf, pb->i_used);
    // The two buffers are closed on every path, so callers hand them over and never close them
    // after this call.
    lumo_packet_buf_close(pb);
    lumo_frame_bs_close(fbs);
    if (!ok) {
        lumo_log(stderr, "frame writer: OBU assembly failed\n");
        return -1;
    }
    if (!kept) {
        lumo_log(stderr, "frame writer: out of memory for the temporal unit\n");
        return -1;
    }
    return 0;
}

int lumo_frame_write(lumo_frame_enc_t *fe, int b_seq_header)
{
    lumo_syntax_tile_t w{};
    if (lumo_syntax_tile_open(&w, &fe->seq, &fe->hdr, &fe->fs))
        return -1;
    lumo_intra_tools_bind(fe, &w);
    // Without a motion-vector predictor the writer keeps the value-initialised w.mvpred.
    if (fe->p_mvpred)
        w.mvpred = lumo_mvpred_bind(fe->p_mvpred);
    // Each of the three planes gets its restoration units and their column count from fe->p_lr.
    for (int p = 0; p < 3; p++) {
        const lumo_lr_units_t u = lumo_lr_units(fe->p_lr, p);
        w.p_lr_units[p] = u.p_units, w.i_lr_cols[p] = u.i_cols;
    }
    lumo_range_enc_t e{};
    // One CDF set is reloaded from the frame's CDFs at the start of every tile, so each tile is
    // coded from the same starting probabilities.
    lumo_cdf_set_t *cdf = lumo_new<lumo_cdf_set_t>();
    if (!cdf) {
        lumo_syntax_tile_close(&w);
        lumo_log(stderr, "frame writer: out of memory\n");
        return -1;
    }
    // A frame without an end-of-frame CDF update passes its starting CDFs on unchanged. Otherwise
    // the context tile's final CDFs overwrite the saved set below.
    if (fe->hdr.b_disable_frame_end_update_cdf)
        lumo_cdf_copy(fe->p_saved_cdf, fe->p_frame_cdf);
    lumo_array_t<uint8_t> tiles;
    lumo_array_t<size_t> sizes;
    // rc holds the open's result, and every loop tests !rc, so nothing is written when the encoder
    // cannot be opened.
    int rc = lumo_range_enc_open(&e, 1 << 14);
    const int m = fe->i_sb_mi;
    fe->i_frame_bits = 0;
    // Tiles are visited row by row, which matches the tile id ty * cols + tx that the context-tile
    // test uses.
    for (int ty = 0; !rc && ty < fe->hdr.tile.i_rows; ty++)
        for (int tx = 0; !rc && tx < fe->hdr.tile.i_cols; tx++) {
            lumo_cdf_copy(cdf, fe->p_frame_cdf);
            lumo_syntax_tile_start(&w, ty, tx, cdf);
            lumo_range_enc_reset(&e);
            for (int r = w.i_mi_row_start; !rc && r < w.i_mi_row_end; r += m)
                for (int c = w.i_mi_col_start; !rc && c < w.i_mi_col_end; c += m) {
                    // SB trees sit in raster order over the whole frame. For example, with m = 16,
                    // r = 32, c = 48 and 10 SB columns, this is SB 2 * 10 + 3 = 23, at node offset
                    // 23 * i_nodes_per_sb.
                    const lumo_sb_tree_t *t =
                        fe->p_nodes + (size_t)((r / m) * fe->i_sb_cols + c / m) * fe->i_nodes_per_sb;
                    if (lumo_syntax_write_sb(&w, &e, t, r, c)) {
                        lumo_log(stderr, "frame writer: %s\n", w.p_error);
                        rc = -1;
                    }
                    lumo_mode_stats_count_sb(t, &fe->fs);
                }
            if (rc)
                break;
            // the CDFs a later frame may start from: the context tile's final ones
            if (ty * fe->hdr.tile.i_cols + tx == fe->hdr.tile.i_context_update_tile_id &&
                !fe->hdr.b_disable_frame_end_update_cdf)
                lumo_cdf_save(fe->p_saved_cdf, cdf);
            // The tile's bits are read before the flush, which also tells the tile's byte count,
            // or a negative value on failure.
            fe->i_frame_bits += lumo_range_enc_tell(&e);
            const int n = lumo_range_enc_flush(&e);
            if (n < 0) {
                rc = -1;
                break;
            }
            // All tiles are packed back to back in one array, with each tile's length kept in
            // sizes.
            if (!sizes.push((size_t)n) || !tiles.append(lumo_range_enc_data(&e), (size_t)n)) {
                lumo_log(stderr, "frame writer: out of memory for the tiles\n");
                rc = -1;
                break;
            }
        }
    // The CDF set, the range encoder and the tile writer are released before rc is checked, so a
    // failing tile leaks none of them.
    lumo_delete(cdf);
    lumo_range_enc_close(&e);
    lumo_syntax_tile_close(&w);
    if (rc)
        return -1;

    // Pointers into tiles are formed only after the last append. For example, sizes {100, 250}
    // give {data, data + 100}.
    lumo_array_t<const uint8_t *> ptr;
    if (!ptr.resize(sizes.size())) {
        lumo_log(stderr, "frame writer: out of memory for the tiles\n");
        return -1;
    }
    size_t off = 0;
    for (size_t i = 0; i < sizes.size(); i++)
        ptr[i] = tiles.data() + off, off += sizes[i];
    lumo_frame_bs_t fbs{};
    lumo_packet_buf_t pb{};
    // The frame bitstream gets the tile bytes plus 4096 for headers, and never less than
    // LUMO_FRAME_BS_INITIAL.
    if (lumo_frame_bs_open(&fbs, tiles.size() + 4096 > LUMO_FRAME_BS_INITIAL ? tiles.size() + 4096
                                                                             : LUMO_FRAME_BS_INITIAL) ||
        lumo_packet_buf_open(&pb, tiles.size() + 4096)) {
        lumo_frame_bs_close(&fbs);
        lumo_log(stderr, "frame writer: cannot allocate the frame buffers\n");
        return -1;
    }
    lumo_frame_obus_t f{};
    f.seq = &fe->seq;
    f.hdr = &fe->hdr;
    f.b_seq_header = b_seq_header;
    // The cuva data is passed only when the frame encoder carries it. Otherwise the OBU writer
    // gets null.
    f.cuva = fe->b_cuva ? &fe->cuva : nullptr;
    f.pp_tile = ptr.data();
    f.p_tile_size = sizes.data();
    if (pack_tu(fe, &fbs, &pb, &f) < 0)
        return -1;
    return 0;
}

int lumo_frame_write_shown(lumo_frame_enc_t *fe, int slot)
{
    lumo_frame_hdr_t h{};
    // Only the show-existing flag and the slot are set here. The rest of the header is derived
    // from the sequence and the slots.
    h.b_show_existing_frame = 1;
    h.i_frame_to_show_map_idx = slot;
    lumo_frame_bs_t fbs{};
    lumo_packet_buf_t pb{};
    if (lumo_frame_hdr_derive(&h, &fe->seq, &fe->slots) || lumo_frame_bs_open(&fbs, LUMO_FRAME_BS_INITIAL) ||
        lumo_packet_buf_open(&pb, 256)) {
        lumo_frame_bs_close(&fbs);
        lumo_log(stderr, "frame writer: slot %d cannot be shown\n", slot);
        return -1;
    }
    lumo_frame_obus_t f{};
    f.seq = &fe->seq;
    f.hdr = &h;
    f.cuva = fe->b_cuva ? &fe->cuva : nullptr;
    if (pack_tu(fe, &fbs, &pb, &f) < 0)
        return -1;
    // No tiles were coded, so the frame counts zero bits.
    fe->i_frame_bits = 0;
    return 0;
}

int lumo_frame_enc_seq_header(lumo_frame_enc_t *fe)
{
    if (!fe)
        return -1;
    lumo_frame_bs_t fbs{};
    lumo_packet_buf_t pb{};
    if (lumo_frame_bs_open(&fbs, LUMO_FRAME_BS_INITIAL) || lumo_packet_buf_open(&pb, 4096)) {
        lumo_frame_bs_close(&fbs);
        return -1;
    }
    lumo_frame_bs_start(&fbs);
    lumo_packet_start(&pb, 0);
    // The && chain stops at the first failure, so seq_obu is replaced only when the header was
    // written and packed.
    const bool ok = lumo_obu_sequence_header(&fbs, &fe->seq) == 0 && lumo_pack_frame(&pb, &fbs) == 0 &&
                    fe->seq_obu.assign(pb.p_buf, pb.i_used);
    lumo_packet_buf_close(&pb);
    lumo_frame_bs_close(&fbs);
    return ok ? 0 : -1;
}
