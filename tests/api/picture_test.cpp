// Internal pictures: border layout, pool recycling and reference counts, hidden-copy links,
// input copies with their checks, picture copies and border extension.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/picture.h"

namespace {

// Builds the geometry record that the layout and pool calls read. The horizontal chroma shift is 0
// only for 4:4:4, and the vertical shift is 0 only for 4:4:4 and 4:2:2. Every other csp value,
// 4:0:0 and the unknown code 4 included, gets halved chroma in both directions. That is why the
// 1x1 monochrome row below still expects a chroma stride of 192 against a luma stride of 384.
lumo_pic_geom_t geom(int w, int h, int csp, int sb)
{
    lumo_pic_geom_t g;
    g.i_width = w;
    g.i_height = h;
    g.i_csp = csp;
    g.i_sb_size = sb;
    g.i_shift_x = csp == LUMO_PIX_I444 ? 0 : 1;
    g.i_shift_y = csp == LUMO_PIX_I444 || csp == LUMO_PIX_I422 ? 0 : 1;
    return g;
}

TEST(PictureLayout, SizesAndRefusals)
{
    // Each row gives the superblock grid and the padded stride and row count of plane 0 and plane
    // 2. Every row fits a side rounded up to whole superblocks plus 160 border samples on each
    // side, halved for subsampled chroma. For example, 1920x1080 at 128 gives 15x9 superblocks, a
    // stride of 15*128+320 = 2240 and 9*128+320 = 1472 rows, then 1120 and 736 for 4:2:0 chroma.
    struct Case {
        int w, h, csp, sb;
        int cols, rows, stride0, rows0, stride1, rows1;
    } const cases[] = {
        {1920, 1080, LUMO_PIX_I420, 128, 15, 9, 2240, 1472, 1120, 736},
        {1920, 1080, LUMO_PIX_I420, 64, 30, 17, 2240, 1408, 1120, 704},
        {1920, 1080, LUMO_PIX_I422, 64, 30, 17, 2240, 1408, 1120, 1408},
        {352, 288, LUMO_PIX_I444, 64, 6, 5, 704, 640, 704, 640},
        {1, 1, LUMO_PIX_I400, 64, 1, 1, 384, 384, 192, 192},
        // the largest sides: planes start past 4 GiB, where an int offset would wrap
        {65536, 65536, LUMO_PIX_I444, 128, 512, 512, 65856, 65856, 65856, 65856},
    };
    for (const Case &c : cases) {
        // Labels any failure inside the loop with the picture size and superblock size, since the
        // expectations alone would not say which row failed.
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " sb " + std::to_string(c.sb));
        lumo_pic_layout_t l;
        const lumo_pic_geom_t g = geom(c.w, c.h, c.csp, c.sb);
        ASSERT_EQ(lumo_pic_layout(&l, &g), 0);
        EXPECT_EQ(l.i_sb_cols, c.cols);
        EXPECT_EQ(l.i_sb_rows, c.rows);
        EXPECT_EQ(l.i_stride[0], c.stride0);
        EXPECT_EQ(l.i_rows[0], c.rows0);
        EXPECT_EQ(l.i_stride[2], c.stride1);
        EXPECT_EQ(l.i_rows[2], c.rows1);
        // The block always holds three planes, even for 4:0:0, laid back to back with no gap: luma
        // first, then the two equal chroma planes. Plane 2 therefore starts after plane 1's stride
        // times its rows.
        EXPECT_EQ(l.i_size, size_t(c.stride0) * c.rows0 + 2 * size_t(c.stride1) * c.rows1);
        EXPECT_EQ(l.i_offset[0], 0u);
        EXPECT_EQ(l.i_offset[1], size_t(c.stride0) * c.rows0);
        EXPECT_EQ(l.i_offset[2], size_t(c.stride0) * c.rows0 + size_t(c.stride1) * c.rows1);
    }
    // Refused geometries: a zero width, a negative height, a width of 70000 (beyond the 65536 of
    // the largest accepted row), a superblock size of 32 rather than 64 or 128, and a color space
    // code of 4.
    const lumo_pic_geom_t bad[] = {geom(0, 1080, LUMO_PIX_I420, 64), geom(1920, -2, LUMO_PIX_I420, 64),
                                   geom(70000, 16, LUMO_PIX_I420, 64), geom(64, 64, LUMO_PIX_I420, 32),
                                   geom(64, 64, 4, 64)};
    for (const lumo_pic_geom_t &g : bad) {
        lumo_pic_layout_t l;
        EXPECT_EQ(lumo_pic_layout(&l, &g), -1) << g.i_width << "x" << g.i_height;
        lumo_pic_pool_t pool;
        // Opening a pool runs the same checks and fails with -1. The pool is closed anyway, so
        // closing must be allowed on a pool whose opening failed.
        EXPECT_EQ(lumo_pool_open(&pool, LUMO_POOL_SOURCE, &g), -1);
        lumo_pool_close(&pool);
    }
}

// Fixture with a source pool and a reconstruction pool over the same 100x60 4:2:0 geometry with
// 64-sample superblocks. By the layout rule above, luma is 448 wide and 384 rows (128+320 and
// 64+320), and chroma is 224 by 192.
class PoolTest : public testing::Test {
  protected:
    void SetUp() override
    {
        const lumo_pic_geom_t g = geom(100, 60, LUMO_PIX_I420, 64);
        ASSERT_EQ(lumo_pool_open(&src, LUMO_POOL_SOURCE, &g), 0);
        ASSERT_EQ(lumo_pool_open(&rec, LUMO_POOL_RECON, &g), 0);
    }
    void TearDown() override
    {
        lumo_pool_close(&rec);
        lumo_pool_close(&src);
    }
    lumo_pic_pool_t src, rec;
};

// The descriptor of a fresh picture points at the first visible sample inside the borders,
// 32-byte aligned luma, and its frame fields hold their unset values.
TEST_F(PoolTest, FreshPictureDescriptor)
{
    lumo_frame_t *f = lumo_pic_take(&src);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(lumo_pic_refs(f), 1);
    EXPECT_EQ(f->pic.i_planes, 3);
    EXPECT_EQ(f->pic.i_bitdepth, 8);
    EXPECT_EQ(f->pic.i_type, -1);
    EXPECT_EQ(f->pic.i_width[0], 100);
    EXPECT_EQ(f->pic.i_height[1], 30);
    // 100 columns round up to two 64-sample superblocks, 128, plus the 320 border columns.
    EXPECT_EQ(f->pic.i_stride[0], 128 + 320);
    // Visible luma starts 160 rows and 160 columns into the block, past the top and left border.
    EXPECT_EQ(f->pic.p_plane[0], f->p_block + 160 * 448 + 160);
    // Chroma plane 1 follows the 448x384 luma plane. Its border is halved: 80 rows of the 224-wide
    // chroma stride, plus 80 columns.
    EXPECT_EQ(f->pic.p_plane[1], f->p_block + 448 * 384 + 80 * 224 + 80);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(f->pic.p_plane[0]) % 32, 0u);
    EXPECT_EQ(f->i_poc, -1);
    EXPECT_EQ(f->i_coded_order, -1);
    // Byte-sized fields use 255 as their unset value; the signed ones use -1.
    EXPECT_EQ(f->i_type, 255);
    EXPECT_EQ(f->i_level, 255);
    EXPECT_EQ(f->i_buf_slot, 255);
    EXPECT_EQ(f->i_show_existing_slot, 255);
    EXPECT_EQ(f->i_show_poc, -1);
    EXPECT_EQ(f->p_link, nullptr);
    // A recycled picture comes back with its fields reset.
    f->i_poc = 7, f->i_type = 3, f->i_level = 1, f->p_link = f;
    lumo_pic_release(f);
    lumo_frame_t *g = lumo_pic_take(&src);
    EXPECT_EQ(g, f);
    EXPECT_EQ(g->i_poc, -1);
    EXPECT_EQ(g->i_type, 255);
    EXPECT_EQ(g->p_link, nullptr);
    lumo_pic_release(g);
}

// Pools are stacks: the picture freed last is handed out first; a held picture stays out of
// the pool until its last holder lets go.
TEST_F(PoolTest, ReferenceCountsAndReuseOrder)
{
    lumo_frame_t *a = lumo_pic_take(&src), *b = lumo_pic_take(&src), *c = lumo_pic_take(&src);
    ASSERT_TRUE(a && b && c);
    EXPECT_TRUE(a != b && b != c && a != c);
    // Holding raises the count to 2, so the release below only drops it to 1 and b stays out of
    // the pool.
    lumo_pic_hold(b);
    lumo_pic_release(b);
    EXPECT_EQ(src.i_free, 0) << "b still has a holder";
    lumo_pic_release(a);
    lumo_pic_release(c);
    // Pictures are pushed in the order a, c, b, so the takes below pop b, then c, then a.
    lumo_pic_release(b);
    EXPECT_EQ(src.i_free, 3);
    EXPECT_EQ(lumo_pic_refs(a), 1) << "the pool counts as one holder";
    EXPECT_EQ(lumo_pic_take(&src), b);
    EXPECT_EQ(lumo_pic_take(&src), c);
    EXPECT_EQ(lumo_pic_take(&src), a);
    EXPECT_EQ(src.i_all, 3) << "no new picture while free ones exist";
    // With the free stack empty, a fourth take allocates a new picture and i_all grows to 4.
    lumo_frame_t *d = lumo_pic_take(&src);
    EXPECT_EQ(src.i_all, 4);
    lumo_pic_release(d);
    // a, b, c stay held: closing the pool must free them anyway (the sanitizer checks).
}

// A reconstructed frame holds its hidden copy: the copy returns to its pool only after both
// the frame and the copy's own holders are gone, and a source-pool picture never follows its link.
TEST_F(PoolTest, HiddenCopyLink)
{
    lumo_frame_t *shown = lumo_pic_take(&rec);
    lumo_frame_t *hidden = lumo_pic_take(&src);
    // The take gives one reference and the hold a second. One stands for the lookahead's hold; the
    // other is handed to the link set next.
    lumo_pic_hold(hidden);
    shown->p_link = hidden;   // the frame's hold on the copy
    lumo_pic_release(hidden); // the lookahead lets go first
    EXPECT_EQ(src.i_free, 0);
    // Releasing a reconstruction-pool picture also releases its link and clears p_link. This drops
    // hidden's last reference, so each pool gets one picture back.
    lumo_pic_release(shown);
    EXPECT_EQ(rec.i_free, 1);
    EXPECT_EQ(src.i_free, 1) << "the frame's release dropped the copy";
    EXPECT_EQ(shown->p_link, nullptr);

    // The reconstruction pool hands back the picture just freed. h2 again has two references, one
    // of them owned through s2's link.
    lumo_frame_t *s2 = lumo_pic_take(&rec), *h2 = lumo_pic_take(&src);
    lumo_pic_hold(h2);
    s2->p_link = h2;
    lumo_pic_release(s2);
    EXPECT_EQ(src.i_free, 0) << "the copy still has another holder";
    // other comes from the source pool. rec.i_free staying at 1 after its release shows that the
    // link of a source-pool picture is not released.
    lumo_frame_t *other = lumo_pic_take(&src);
    other->p_link = s2; // links of source pictures are not references
    lumo_pic_release(other);
    EXPECT_EQ(rec.i_free, 1);
    lumo_pic_release(h2);
    // Releasing h2's remaining reference returns it. With other already back, the source pool
    // holds 2 free pictures.
    EXPECT_EQ(src.i_free, 2);
}

// Workers may release pictures while the caller's thread takes and holds others.
TEST_F(PoolTest, ConcurrentTakeAndRelease)
{
    constexpr int kRounds = 2000;
    // Slots are filled by the caller in index order. A null slot means the picture is not
    // published yet, and a worker waits at it.
    std::vector<lumo_frame_t *> handed(kRounds, nullptr);
    std::vector<std::thread> workers;
    int next = 0;
    std::mutex m;
    // Two workers each release exactly kRounds/2 pictures, so together they consume every slot and
    // both loops end.
    for (int t = 0; t < 2; t++)
        workers.emplace_back([&] {
            for (int done = 0; done < kRounds / 2;) {
                lumo_frame_t *f = nullptr;
                {
                    std::lock_guard<std::mutex> lock(m);
                    // Slots are claimed strictly in index order under the lock, so each published
                    // picture is released by exactly one worker.
                    if (next < kRounds && handed[next])
                        f = handed[next++];
                }
                if (f) {
                    lumo_pic_release(f);
                    done++;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    for (int i = 0; i < kRounds; i++) {
        // Keep a few pictures in flight, far below the pool's limit.
        for (;;) {
            // Busy-waits until fewer than 8 published pictures are still unreleased, which bounds
            // how many pictures the pool has to create.
            std::lock_guard<std::mutex> lock(m);
            if (i - next < 8)
                break;
        }
        lumo_frame_t *f = lumo_pic_take(&src);
        ASSERT_NE(f, nullptr);
        // The hold and release leave the count at 1 while workers release other pictures of the
        // same pool.
        lumo_pic_hold(f);
        lumo_pic_release(f);
        std::lock_guard<std::mutex> lock(m);
        // Publishing only after the take, hold and release, and under the lock, means a worker
        // never releases a picture the caller is still using.
        handed[i] = f;
    }
    for (std::thread &t : workers)
        t.join();
    // Once every worker has joined, all pictures are back and each has only the pool's own
    // reference.
    EXPECT_EQ(src.i_free, src.i_all);
    for (int i = 0; i < src.i_all; i++)
        EXPECT_EQ(lumo_pic_refs(src.p_all[i]), 1);
}

// An input descriptor with its own strides lands row by row in the visible area; borders and
// the padding beyond the visible width are left alone.
TEST(PictureInput, CopiesVisibleRows)
{
    std::mt19937 rng(7);
    for (int csp : {LUMO_PIX_I400, LUMO_PIX_I420, LUMO_PIX_I422, LUMO_PIX_I444}) {
        for (int sb : {64, 128}) {
            const int w = 67, h = 45;
            SCOPED_TRACE("csp " + std::to_string(csp) + " sb " + std::to_string(sb));
            const lumo_pic_geom_t g = geom(w, h, csp, sb);
            lumo_pic_pool_t pool;
            ASSERT_EQ(lumo_pool_open(&pool, LUMO_POOL_SOURCE, &g), 0);
            lumo_frame_t *f = lumo_pic_take(&pool);
            ASSERT_NE(f, nullptr);
            // Fills the whole block, borders included, with 0xa5 and keeps a copy, so any write
            // outside the visible area shows up as a changed byte.
            memset(f->p_block, 0xa5, f->i_block_size);
            const std::vector<uint8_t> before(f->p_block, f->p_block + f->i_block_size);
            lumo_planes_t in;
            memset(&in, 0, sizeof(in));
            in.i_csp = csp;
            in.i_planes = csp == LUMO_PIX_I400 ? 1 : 3;
            in.i_frame = 42;
            std::vector<uint8_t> planes[3];
            for (int i = 0; i < in.i_planes; i++) {
                // Chroma sides round up. For 67x45 in 4:2:0, (67+1)>>1 = 34 and (45+1)>>1 = 23.
                in.i_width[i] = (w + (i ? g.i_shift_x : 0)) >> (i ? g.i_shift_x : 0);
                in.i_height[i] = (h + (i ? g.i_shift_y : 0)) >> (i ? g.i_shift_y : 0);
                // Each input row carries 5+i padding bytes past its width, so the copy must step
                // by the input stride rather than by the width.
                in.i_stride[i] = in.i_width[i] + 5 + i;
                planes[i].resize(size_t(in.i_stride[i]) * in.i_height[i]);
                for (uint8_t &v : planes[i])
                    v = static_cast<uint8_t>(rng());
                in.p_plane[i] = planes[i].data();
            }
            ASSERT_EQ(lumo_pic_copy_input(f, &in), 0);
            EXPECT_EQ(f->pic.i_frame, 42);
            size_t changed_expected = 0;
            for (int i = 0; i < in.i_planes; i++)
                for (int y = 0; y < in.i_height[i]; y++)
                    for (int x = 0; x < in.i_width[i]; x++) {
                        const uint8_t v = planes[i][y * in.i_stride[i] + x];
                        ASSERT_EQ(f->pic.p_plane[i][y * f->pic.i_stride[i] + x], v)
                            << i << " " << x << " " << y;
                        // A random sample equal to 0xa5 leaves its byte unchanged, so only
                        // differing samples are counted. The total is exactly what a copy confined
                        // to the visible rows can change.
                        changed_expected += v != 0xa5;
                    }
            size_t changed = 0;
            // Every changed byte in the block is counted. A write into the border or the stride
            // padding pushes this above the expected count, unless the value written happens to be
            // 0xa5.
            for (size_t k = 0; k < f->i_block_size; k++)
                changed += f->p_block[k] != before[k];
            EXPECT_EQ(changed, changed_expected) << "bytes written outside the visible planes";
            lumo_pic_release(f);
            lumo_pool_close(&pool);
        }
    }
}

// Descriptors that do not match the encoder's format are refused with a message, so a copy
// never reads or writes past a plane.
TEST(PictureInput, RefusesMismatchedDescriptors)
{
    // A 16x8 4:2:0 geometry. The valid descriptor has 16x8 luma and 8x4 chroma, with all three
    // planes pointing at one 256-byte buffer that covers each of them.
    const lumo_pic_geom_t g = geom(16, 8, LUMO_PIX_I420, 64);
    std::vector<uint8_t> buf(16 * 8 * 2);
    auto good = [&] {
        lumo_planes_t in;
        memset(&in, 0, sizeof(in));
        in.i_csp = LUMO_PIX_I420;
        in.i_planes = 3;
        const int ws[3] = {16, 8, 8}, hs[3] = {8, 4, 4};
        for (int i = 0; i < 3; i++) {
            in.i_width[i] = ws[i];
            in.i_height[i] = hs[i];
            in.i_stride[i] = ws[i];
            in.p_plane[i] = buf.data();
        }
        return in;
    };
    struct Case {
        const char *name;
        void (*change)(lumo_planes_t *);
        const char *message;
    } const cases[] = {
        {"good", [](lumo_planes_t *) {}, ""},
        {"csp", [](lumo_planes_t *p) { p->i_csp = LUMO_PIX_I444; },
         "Input color space 3 is not supported!\n"},
        {"planes", [](lumo_planes_t *p) { p->i_planes = 1; }, "Input plane is not equal to 3!\n"},
        {"width", [](lumo_planes_t *p) { p->i_width[0] = 32; },
         "Input plane 0 is 32x8, the encoder expects 16x8!\n"},
        {"chroma height", [](lumo_planes_t *p) { p->i_height[2] = 8; },
         "Input plane 2 is 8x8, the encoder expects 8x4!\n"},
        {"no samples", [](lumo_planes_t *p) { p->p_plane[1] = nullptr; },
         "Input plane 1 has no samples or a stride below its width!\n"},
        {"stride", [](lumo_planes_t *p) { p->i_stride[0] = 15; },
         "Input plane 0 has no samples or a stride below its width!\n"},
    };
    // Each case starts from the valid descriptor and changes one field, so exactly one check is
    // expected to fire.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        lumo_planes_t in = good();
        c.change(&in);
        testing::internal::CaptureStderr();
        // An empty message marks the case expected to return 0 and print nothing. Every other case
        // must return -1 and print exactly its message; a null plane and a stride below the width
        // share one message.
        EXPECT_EQ(lumo_pic_check_input(&g, &in), *c.message ? -1 : 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
}

TEST_F(PoolTest, CopyPicture)
{
    lumo_frame_t *a = lumo_pic_take(&src), *b = lumo_pic_take(&src);
    // Fills every byte of a with the pattern k*7, so the memcmp covers borders and padding as well
    // as visible samples.
    for (size_t k = 0; k < a->i_block_size; k++)
        a->p_block[k] = static_cast<uint8_t>(k * 7);
    a->i_poc = 12, a->i_type = 9, a->i_level = 3, a->pic.i_frame = 12, a->pic.d_psnr[0] = 41.5;
    // A last argument of 1 copies samples only, so b keeps its fresh i_poc of -1. With 0, the
    // frame fields and the PSNR are copied as well.
    ASSERT_EQ(lumo_pic_copy(b, a, 1), 0);
    EXPECT_EQ(memcmp(a->p_block, b->p_block, a->i_block_size), 0);
    EXPECT_EQ(b->i_poc, -1) << "data only";
    ASSERT_EQ(lumo_pic_copy(b, a, 0), 0);
    EXPECT_EQ(b->i_poc, 12);
    EXPECT_EQ(b->i_type, 9);
    EXPECT_EQ(b->i_level, 3);
    EXPECT_EQ(b->pic.d_psnr[0], 41.5);
    // Only contents move: b's plane pointers still point into b's own block.
    EXPECT_NE(b->pic.p_plane[0], a->pic.p_plane[0]) << "a copy keeps its own planes";
    lumo_pic_release(a);
    lumo_pic_release(b);
}

// Border extension repeats the nearest visible sample over exactly the motion-search width and
// leaves everything beyond it untouched.
TEST(PictureBorders, ExtendByEdgeSamples)
{
    std::mt19937 rng(3);
    for (int csp : {LUMO_PIX_I420, LUMO_PIX_I422, LUMO_PIX_I444, LUMO_PIX_I400}) {
        for (int sb : {64, 128}) {
            SCOPED_TRACE("csp " + std::to_string(csp) + " sb " + std::to_string(sb));
            // 70x37 leaves partly filled superblocks on the right and bottom, so the visible edge
            // is not a superblock edge.
            const lumo_pic_geom_t g = geom(70, 37, csp, sb);
            lumo_pic_pool_t pool;
            ASSERT_EQ(lumo_pool_open(&pool, LUMO_POOL_RECON, &g), 0);
            lumo_frame_t *f = lumo_pic_take(&pool);
            // The whole block starts at 0x11. Visible samples get the high bit set, so none of
            // them equals 0x11 and untouched bytes stay distinguishable.
            memset(f->p_block, 0x11, f->i_block_size);
            const int planes = csp == LUMO_PIX_I400 ? 1 : 3;
            for (int i = 0; i < planes; i++)
                for (int y = 0; y < f->pic.i_height[i]; y++)
                    for (int x = 0; x < f->pic.i_width[i]; x++)
                        f->pic.p_plane[i][y * f->pic.i_stride[i] + x] = static_cast<uint8_t>(rng() | 0x80);
            lumo_pic_extend_borders(f);
            // All three planes are checked even for 4:0:0, whose block still holds chroma planes.
            for (int i = 0; i < 3; i++) {
                const int sx = i ? g.i_shift_x : 0, sy = i ? g.i_shift_y : 0;
                // The extension reaches 148 luma and 76 chroma samples for 128-sample superblocks,
                // and 84 and 44 for 64. The same call gives the vertical reach from the vertical
                // shift.
                const int ex = lumo_pic_extend_width(sb, sx), ey = lumo_pic_extend_width(sb, sy);
                EXPECT_EQ(ex, sb == 128 ? (sx ? 76 : 148) : (sx ? 44 : 84));
                const int w = f->pic.i_width[i], h = f->pic.i_height[i], stride = f->pic.i_stride[i];
                const uint8_t *p = f->pic.p_plane[i];
                // The distance from the plane start to the first visible sample: 160 for luma, and
                // 80 along a subsampled direction.
                const int bx = 160 >> sx, by = 160 >> sy;
                int bad = 0;
                // Walks the whole allocated plane, borders included, in coordinates relative to
                // the first visible sample.
                for (int y = -by; y < f->i_plane_rows[i] - by; y++)
                    for (int x = -bx; x < stride - bx; x++) {
                        const bool inside = x >= -ex && x < w + ex && y >= -ey && y < h + ey;
                        uint8_t expect = 0x11;
                        if (i < planes && inside) {
                            // Clamps to the nearest visible sample. With w = 70, x = -5 reads
                            // column 0 and x = 75 reads column 69; corners take the corner sample.
                            const int cx = x < 0    ? 0
                                           : x >= w ? w - 1
                                                    : x,
                                      cy = y < 0    ? 0
                                           : y >= h ? h - 1
                                                    : y;
                            expect = p[cy * stride + cx];
                        }
                        if (i >= planes)
                            expect = 0x11; // monochrome chroma planes are not extended
                        bad += p[y * stride + x] != expect;
                    }
                EXPECT_EQ(bad, 0) << "plane " << i;
            }
            lumo_pic_release(f);
            lumo_pool_close(&pool);
        }
    }
}

} // namespace
