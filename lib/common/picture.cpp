// Internal pictures with motion-search borders, and the reference-counted pools that recycle them.
#include "common/picture.h"

#include <cstring>
#include <new>

#include "common/log.h"
#include "common/mem.h"

namespace {

// Largest visible side a picture may have: AV1 frame sizes are 16-bit.
constexpr int kMaxSide = 65536;

// Display number of a picture not yet numbered; reset_fields writes it into i_poc.
constexpr int kPocUnset = -1;

// Returns a picture leaving its pool to the unset state. The sample block, the analysis buffers,
// the propagation arrays and the job sync stay allocated for reuse.
void reset_fields(lumo_frame_t *f)
{
    f->i_poc = kPocUnset;
    f->i_coded_order = -1;
    f->i_state = -1;
    f->i_type = 255;
    f->b_show_mark = 0;
    f->i_show_existing_slot = 255;
    f->i_buf_slot = 255;
    f->i_level = 255;
    f->i_show_poc = -1;
    f->p_link = nullptr;
    // the analysis buffers stay allocated; everything else of the structure and the analysis
    // starts over
    f->i_poc_idr = 0;
    f->i_gop_index = f->i_gop_size = 0;
    f->b_show = f->b_showable = f->b_output = 0;
    f->i_levels = 0;
    f->b_pyramid = f->b_last_gop = 0;
    f->p_overlay = f->p_source = nullptr;
    f->p_fp_entry = nullptr;
    f->i_ref_dist[0] = f->i_ref_dist[1] = 0;
    f->i_ref_poc[0] = f->i_ref_poc[1] = -1;
    for (int i = 0; i < 3; i++) {
        f->i_cost[i] = 0;
        f->d_norm[i] = 0;
        f->d_sigma[i] = -1;
    }
    f->i_cost_best = 0;
    f->d_noise = 0, f->d_sim = 1, f->d_sim_acc = 1;
    f->i_mv_max = 0;
    f->i_scc_state = 0;
    f->b_la_scaled = 0;
    // a picture returns to its pool only once its jobs are done, so their records are free
    f->prep_job = lumo_job_t{};
    f->ana_job = lumo_job_t{};
    // These follow the two value-initialisations above, which also cleared i_state and p_sync;
    // both jobs then point at the sync object made once in new_picture.
    f->prep_job.i_state = f->ana_job.i_state = LUMO_JOB_DONE;
    f->prep_job.p_sync = f->ana_job.p_sync = f->p_job_sync;
    f->p_la_ref[0] = f->p_la_ref[1] = nullptr;
    f->i_comp = 0;
    f->d_poise = 1, f->d_u = 0, f->d_rx = f->d_ry = 0;
    f->i_vx = f->i_vy = 0;
    f->i_n_moving = 0;
    for (int i = 0; i < 16; i++)
        f->i_boost[i] = 0;
    for (int i = 0; i < LUMO_FLAGS; i++)
        f->i_flags[i] = 0;
    f->b_new_period = 0;
    f->d_prop_mean = 0;
    f->rc = {};
    f->i_gmv_count = 0;
    f->pic.i_frame = 0;
    f->pic.i_type = LUMO_PIC_TYPE_NORMAL;
    for (int i = 0; i < 3; i++)
        f->pic.d_psnr[i] = f->pic.d_mse[i] = f->pic.d_ssim[i] = 0.0;
    f->pic.d_vmaf = 0.0;
}

// The job sync was built with placement new in a lumo_malloc block, so it is destroyed in place
// before being freed. Buffers never allocated are still null from lumo_malloc's zero fill.
void free_picture(lumo_frame_t *f)
{
    if (!f)
        return;
    if (f->p_job_sync) {
        f->p_job_sync->~lumo_job_sync_t();
        lumo_free(f->p_job_sync);
    }
    lumo_free(f->p_la_blocks);
    lumo_free(f->p_ana_mem);
    lumo_free(f->p_prop);
    lumo_free(f->p_sb_cost);
    lumo_free(f->p_block);
    lumo_free(f);
}

// Allocates the record, one block for all three planes and the job sync; each failure frees what
// was already allocated. The record comes zero-filled, so i_refs and the lazily allocated buffers
// start at zero.
lumo_frame_t *new_picture(lumo_pic_pool_t *pool)
{
    lumo_pic_layout_t l;
    if (lumo_pic_layout(&l, &pool->geom) < 0)
        return nullptr;
    lumo_frame_t *f = static_cast<lumo_frame_t *>(lumo_malloc(sizeof(lumo_frame_t)));
    if (!f)
        return nullptr;
    f->p_block = static_cast<uint8_t *>(lumo_malloc(l.i_size));
    if (!f->p_block) {
        lumo_free(f);
        return nullptr;
    }
    void *sync = lumo_malloc(sizeof(lumo_job_sync_t));
    if (!sync) {
        lumo_free(f->p_block);
        lumo_free(f);
        return nullptr;
    }
    f->p_job_sync = new (sync) lumo_job_sync_t;
    const lumo_pic_geom_t &g = pool->geom;
    f->i_block_size = l.i_size;
    f->p_pool = pool;
    f->pic.i_csp = g.i_csp;
    f->pic.i_planes = 3;
    f->pic.i_bitdepth = 8;
    for (int i = 0; i < 3; i++) {
        const int sx = i ? g.i_shift_x : 0;
        const int sy = i ? g.i_shift_y : 0;
        const size_t offset = l.i_offset[i];
        f->i_plane_offset[i] = offset;
        f->i_plane_rows[i] = l.i_rows[i];
        f->pic.i_stride[i] = l.i_stride[i];
        // Plane sizes round up: a luma width of 1921 with shift 1 gives (1921 + 1) >> 1 = 961
        // chroma samples.
        f->pic.i_width[i] = (g.i_width + sx) >> sx;
        f->pic.i_height[i] = (g.i_height + sy) >> sy;
        // The visible origin skips the top and left border, shifted like the plane. With 4:2:0 and
        // a 2240-sample luma stride, chroma starts 80 rows of 1120 and 80 samples into its plane.
        f->pic.p_plane[i] = f->p_block + offset + static_cast<size_t>(LUMO_PIC_BORDER >> sy) * l.i_stride[i] +
                            (LUMO_PIC_BORDER >> sx);
    }
    // A monochrome picture still carries chroma planes; keep them at the neutral value so
    // anything that reads them sees grey, not garbage.
    if (g.i_csp == LUMO_PIX_I400)
        std::memset(f->p_block + f->i_plane_offset[1], 128, l.i_size - f->i_plane_offset[1]);
    return f;
}

} // namespace

// For 1920x1080 4:2:0 with 64-sample superblocks, there are 30x17 superblocks. Luma is 2240 by
// 1408 and each chroma plane is 1120 by 704, so the block holds 3153920 + 2 * 788480 = 4730880
// bytes.
int lumo_pic_layout(lumo_pic_layout_t *l, const lumo_pic_geom_t *g)
{
    if (g->i_width <= 0 || g->i_height <= 0 || g->i_width > kMaxSide || g->i_height > kMaxSide)
        return -1;
    if (g->i_sb_size != 64 && g->i_sb_size != 128)
        return -1;
    if (g->i_csp < LUMO_PIX_I400 || g->i_csp > LUMO_PIX_I444 || g->i_shift_x < 0 || g->i_shift_x > 1 ||
        g->i_shift_y < 0 || g->i_shift_y > 1)
        return -1;
    // Rounded up to whole superblocks, so the padding beyond the visible size lies inside the
    // stride and rows.
    l->i_sb_cols = (g->i_width + g->i_sb_size - 1) / g->i_sb_size;
    l->i_sb_rows = (g->i_height + g->i_sb_size - 1) / g->i_sb_size;
    l->i_stride[0] = g->i_sb_size * l->i_sb_cols + 2 * LUMO_PIC_BORDER;
    l->i_rows[0] = g->i_sb_size * l->i_sb_rows + 2 * LUMO_PIC_BORDER;
    l->i_offset[0] = 0;
    l->i_size = static_cast<size_t>(l->i_stride[0]) * l->i_rows[0];
    for (int i = 1; i < 3; i++) {
        l->i_stride[i] = l->i_stride[0] >> g->i_shift_x;
        l->i_rows[i] = l->i_rows[0] >> g->i_shift_y;
        // Planes lie one after another in the same block; each offset is the size accumulated so
        // far.
        l->i_offset[i] = l->i_size;
        l->i_size += static_cast<size_t>(l->i_stride[i]) * l->i_rows[i];
    }
    return 0;
}

// Zeroing first lets lumo_pool_close undo a partial open: the lists are null or allocated, and
// b_mutex stays 0 until the mutex exists. A bad geometry returns with the pool zeroed.
int lumo_pool_open(lumo_pic_pool_t *pool, int i_kind, const lumo_pic_geom_t *g)
{
    std::memset(pool, 0, sizeof(*pool));
    lumo_pic_layout_t l;
    if (lumo_pic_layout(&l, g) < 0)
        return -1;
    pool->i_kind = i_kind;
    pool->geom = *g;
    pool->p_free = static_cast<lumo_frame_t **>(lumo_malloc(sizeof(lumo_frame_t *) * LUMO_POOL_MAX));
    pool->p_all = static_cast<lumo_frame_t **>(lumo_malloc(sizeof(lumo_frame_t *) * LUMO_POOL_MAX));
    if (!pool->p_free || !pool->p_all || pthread_mutex_init(&pool->mutex, nullptr)) {
        lumo_pool_close(pool);
        return -1;
    }
    pool->b_mutex = 1;
    return 0;
}

// Frees pictures that others still hold too. The final zeroing allows another close or a reopen.
void lumo_pool_close(lumo_pic_pool_t *pool)
{
    for (int i = 0; i < pool->i_all; i++)
        free_picture(pool->p_all[i]);
    lumo_free(pool->p_free);
    lumo_free(pool->p_all);
    if (pool->b_mutex)
        pthread_mutex_destroy(&pool->mutex);
    std::memset(pool, 0, sizeof(*pool));
}

// Pops the most recently released picture, which still carries i_refs 1 from lumo_pic_release. A
// new picture is created, under the lock, only while fewer than LUMO_POOL_MAX exist. reset_fields
// runs unlocked because no other taker can reach a picture once it is off the free stack.
lumo_frame_t *lumo_pic_take(lumo_pic_pool_t *pool)
{
    pthread_mutex_lock(&pool->mutex);
    lumo_frame_t *f = nullptr;
    if (pool->i_free > 0) {
        f = pool->p_free[--pool->i_free];
    } else if (pool->i_all < LUMO_POOL_MAX) {
        f = new_picture(pool);
        if (f) {
            pool->p_all[pool->i_all++] = f;
            f->i_refs = 1; // the pool's own hold, handed over below
        }
    }
    pthread_mutex_unlock(&pool->mutex);
    if (!f)
        return nullptr;
    // The pool's hold becomes the caller's.
    reset_fields(f);
    return f;
}

void lumo_pic_hold(lumo_frame_t *f)
{
    pthread_mutex_lock(&f->p_pool->mutex);
    f->i_refs++;
    pthread_mutex_unlock(&f->p_pool->mutex);
}

int lumo_pic_refs(lumo_frame_t *f)
{
    pthread_mutex_lock(&f->p_pool->mutex);
    const int n = f->i_refs;
    pthread_mutex_unlock(&f->p_pool->mutex);
    return n;
}

// Loops instead of recursing, locking the pool of whichever picture it is dropping. The link is
// read and cleared under that lock when the count reaches zero, so it is dropped once. For
// example, releasing the last hold of reconstruction R, which links H, frees R and then drops one
// hold of H.
void lumo_pic_release(lumo_frame_t *f)
{
    while (f) {
        lumo_pic_pool_t *pool = f->p_pool;
        lumo_frame_t *linked = nullptr;
        pthread_mutex_lock(&pool->mutex);
        if (--f->i_refs == 0) {
            if (pool->i_kind == LUMO_POOL_RECON) {
                linked = f->p_link;
                f->p_link = nullptr;
            } else {
                linked = f->p_overlay; // an overlay holds the hidden copy made of it
                f->p_overlay = nullptr;
            }
            f->i_refs = 1; // back in the pool, which counts as one holder
            pool->p_free[pool->i_free++] = f;
        }
        pthread_mutex_unlock(&pool->mutex);
        f = linked; // drop the reconstructed frame's hold on its hidden copy
    }
}

// Copies the whole block, borders included, hence the size check. The plane pointers and strides
// of dst stay its own. Only the quality fields and the frame fields are copied, not the structure,
// analysis or rate-control fields.
int lumo_pic_copy(lumo_frame_t *dst, const lumo_frame_t *src, int b_data_only)
{
    // memcpy must not copy a block onto itself, so this case succeeds at once.
    if (dst == src)
        return 0;
    if (dst->i_block_size != src->i_block_size)
        return -1;
    std::memcpy(dst->p_block, src->p_block, src->i_block_size);
    if (b_data_only)
        return 0;
    dst->pic.i_frame = src->pic.i_frame;
    dst->pic.i_type = src->pic.i_type;
    for (int i = 0; i < 3; i++) {
        dst->pic.d_psnr[i] = src->pic.d_psnr[i];
        dst->pic.d_mse[i] = src->pic.d_mse[i];
        dst->pic.d_ssim[i] = src->pic.d_ssim[i];
    }
    dst->pic.d_vmaf = src->pic.d_vmaf;
    dst->i_poc = src->i_poc;
    dst->i_coded_order = src->i_coded_order;
    dst->i_state = src->i_state;
    dst->i_type = src->i_type;
    dst->b_show_mark = src->b_show_mark;
    dst->i_show_existing_slot = src->i_show_existing_slot;
    dst->i_buf_slot = src->i_buf_slot;
    dst->i_level = src->i_level;
    dst->i_show_poc = src->i_show_poc;
    return 0;
}

// The colour space must match exactly. 4:0:0 accepts one or more planes and checks only plane 0;
// the other formats need exactly three planes. Expected sizes round up per chroma shift, and each
// stride must cover its width.
int lumo_pic_check_input(const lumo_pic_geom_t *g, const lumo_planes_t *in)
{
    if (in->i_csp != g->i_csp) {
        lumo_log(stderr, "Input color space %d is not supported!\n", in->i_csp);
        return -1;
    }
    const int planes = g->i_csp == LUMO_PIX_I400 ? 1 : 3;
    if (g->i_csp != LUMO_PIX_I400 && in->i_planes != 3) {
        lumo_log(stderr, "Input plane is not equal to 3!\n");
        return -1;
    }
    if (g->i_csp == LUMO_PIX_I400 && in->i_planes < 1) {
        lumo_log(stderr, "Input picture has no plane!\n");
        return -1;
    }
    for (int i = 0; i < planes; i++) {
        const int sx = i ? g->i_shift_x : 0;
        const int sy = i ? g->i_shift_y : 0;
        const int w = (g->i_width + sx) >> sx;
        const int h = (g->i_height + sy) >> sy;
        if (in->i_width[i] != w || in->i_height[i] != h) {
            lumo_log(stderr, "Input plane %d is %dx%d, the encoder expects %dx%d!\n", i, in->i_width[i],
                     in->i_height[i], w, h);
            return -1;
        }
        if (!in->p_plane[i] || in->i_stride[i] < w) {
            lumo_log(stderr, "Input plane %d has no samples or a stride below its width!\n", i);
            return -1;
        }
    }
    return 0;
}

// Copies row by row, because the caller's stride differs from the picture's, and only the visible
// width. Border samples are not written here.
int lumo_pic_copy_input(lumo_frame_t *f, const lumo_planes_t *in)
{
    if (lumo_pic_check_input(&f->p_pool->geom, in) < 0)
        return -1;
    // With 4:0:0 the chroma planes keep their earlier contents, made neutral when the picture was
    // created.
    const int planes = f->pic.i_csp == LUMO_PIX_I400 ? 1 : 3;
    for (int i = 0; i < planes; i++) {
        const uint8_t *s = in->p_plane[i];
        uint8_t *d = f->pic.p_plane[i];
        for (int y = 0; y < f->pic.i_height[i]; y++)
            std::memcpy(d + static_cast<ptrdiff_t>(y) * f->pic.i_stride[i],
                        s + static_cast<ptrdiff_t>(y) * in->i_stride[i], f->pic.i_width[i]);
    }
    f->pic.i_frame = in->i_frame;
    return 0;
}

// The widths stay within LUMO_PIC_BORDER: 148 of 160 for luma and 76 of 80 for a plane shifted by
// one. A chroma plane with shift 0 gets the luma width.
int lumo_pic_extend_width(int i_sb_size, int i_plane_shift)
{
    const int luma = i_sb_size == 128 ? 148 : 84;
    if (!i_plane_shift)
        return luma;
    return i_sb_size == 128 ? 76 : 44;
}

// Pads left and right of each visible row first, then copies the widened rows above and below, so
// the corners take the corner samples.
void lumo_pic_extend_borders(lumo_frame_t *f)
{
    const lumo_pic_geom_t &g = f->p_pool->geom;
    const int planes = g.i_csp == LUMO_PIX_I400 ? 1 : 3;
    for (int i = 0; i < planes; i++) {
        const int ex = lumo_pic_extend_width(g.i_sb_size, i ? g.i_shift_x : 0);
        const int ey = lumo_pic_extend_width(g.i_sb_size, i ? g.i_shift_y : 0);
        const int w = f->pic.i_width[i];
        const int h = f->pic.i_height[i];
        const ptrdiff_t stride = f->pic.i_stride[i];
        uint8_t *p = f->pic.p_plane[i];
        for (int y = 0; y < h; y++) {
            uint8_t *row = p + y * stride;
            std::memset(row - ex, row[0], ex);
            std::memset(row + w, row[w - 1], ex);
        }
        // With 1920 visible luma samples and 84 on each side, a widened row is 2088 bytes.
        const size_t span = static_cast<size_t>(w) + 2 * ex;
        for (int y = 1; y <= ey; y++) {
            // Rows above the top repeat the widened first row, and rows below the bottom repeat
            // the widened last row.
            std::memcpy(p - y * stride - ex, p - ex, span);
            std::memcpy(p + (h - 1 + y) * stride - ex, p + (h - 1) * stride - ex, span);
        }
    }
}
