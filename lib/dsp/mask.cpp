// AV1 compound and inter-intra masks: wedge codebook, smooth inter-intra weights, distance weights.
#include "dsp/mask.h"

#include "common/av1_consts.h"
#include "dsp/mc_tables.h"

namespace {

// Builds, once and lazily, a table of every AV1 wedge mask. Six 64 x 64 master masks are drawn
// from 1-D tables. For each block size, the 16 codebook entries are cut out of the masters at
// offsets set by the codebook, and each cut is stored together with its complement (64 minus each
// weight) as the two signs. lumo_wedge_mask returns pointers into that read-only table. The
// inter-intra masks and the distance weights are computed per call from fixed tables and touch no
// shared state.
constexpr int kMaster = 64; // side of the master masks

// Per block size the layout is [sign][wedge][row][column], 2 * 16 * w * h bytes starting at
// offset; each term of the data size is the area of one size that has wedges.
struct WedgeTables {
    uint32_t offset[LUMO_BLOCK_SIZES]; // start of each size's masks in data
    uint8_t data[2 * LUMO_WEDGE_TYPES * (64 + 128 + 128 + 256 + 512 + 512 + 1024 + 256 + 256)];
};

// Selects the codebook row: 0 for taller than wide, 1 for wider than tall, 2 for square.
int block_shape(int bsize)
{
    const int w = lumo_block_w(bsize), h = lumo_block_h(bsize);
    return h > w ? 0 : h < w ? 1 : 2;
}

int clip3(int lo, int hi, int v)
{
    return v < lo ? lo : v > hi ? hi : v;
}

// The AV1 master masks: two obliques and the vertical edge drawn, the other directions by
// transposition and reflection.
void build_master(uint8_t (*m)[kMaster][kMaster])
{
    // In OBLIQUE63 the lookup index j - shift rises by one every row pair, moving the edge one
    // column per two rows; even and odd rows read separate tables. The clip makes columns near the
    // sides reuse the table ends.
    for (int j = 0; j < kMaster; j++) {
        int shift = kMaster / 4;
        for (int i = 0; i < kMaster; i += 2) {
            m[LUMO_WEDGE_OBLIQUE63][i][j] = lumo_wedge_master_oblique_even[clip3(0, kMaster - 1, j - shift)];
            shift -= 1;
            m[LUMO_WEDGE_OBLIQUE63][i + 1][j] =
                lumo_wedge_master_oblique_odd[clip3(0, kMaster - 1, j - shift)];
            m[LUMO_WEDGE_VERTICAL][i][j] = lumo_wedge_master_vertical[j];
            m[LUMO_WEDGE_VERTICAL][i + 1][j] = lumo_wedge_master_vertical[j];
        }
    }
    // Has to follow the first loop because it reads the finished OBLIQUE63 and VERTICAL masks.
    // OBLIQUE27 and HORIZONTAL are their transposes; OBLIQUE117 mirrors the columns and OBLIQUE153
    // transposes and mirrors, both with the weight inverted.
    for (int i = 0; i < kMaster; i++)
        for (int j = 0; j < kMaster; j++) {
            const int msk = m[LUMO_WEDGE_OBLIQUE63][i][j];
            m[LUMO_WEDGE_OBLIQUE27][j][i] = (uint8_t)msk;
            m[LUMO_WEDGE_OBLIQUE117][i][kMaster - 1 - j] = (uint8_t)(64 - msk);
            m[LUMO_WEDGE_OBLIQUE153][kMaster - 1 - j][i] = (uint8_t)(64 - msk);
            m[LUMO_WEDGE_HORIZONTAL][j][i] = m[LUMO_WEDGE_VERTICAL][i][j];
        }
}

// Cuts every size's masks out of the master masks; the sign that gives an average weight
// below 32 along the top row and left column is flipped, as AV1 does.
void build_wedges(WedgeTables *t)
{
    // Static so that 6 * 64 * 64 bytes stay off the stack; it is written only during the one-time
    // build.
    static uint8_t master[LUMO_WEDGE_DIRECTIONS][kMaster][kMaster];
    build_master(master);
    uint32_t pos = 0;
    for (int bs = 0; bs < LUMO_BLOCK_SIZES; bs++) {
        // Set for every size; a size without wedges takes no space, so its offset equals the next
        // size's.
        t->offset[bs] = pos;
        if (!lumo_wedge_bits_table[bs] || bs < LUMO_BLOCK_8X8)
            continue;
        const int w = lumo_block_w(bs), h = lumo_block_h(bs);
        const int shape = block_shape(bs);
        for (int wedge = 0; wedge < LUMO_WEDGE_TYPES; wedge++) {
            const uint8_t *code = lumo_wedge_codebook[shape][wedge];
            const int dir = code[0];
            // The codebook gives the wedge centre in eighths of the block, and the cut starts
            // where that centre lands on master column 32. With w = 16 and code[1] = 4, xoff = 32
            // - 8 = 24, so the block covers master columns 24..39.
            const int xoff = kMaster / 2 - ((code[1] * w) >> 3);
            const int yoff = kMaster / 2 - ((code[2] * h) >> 3);
            int sum = 0;
            for (int i = 0; i < w; i++)
                sum += master[dir][yoff][xoff + i];
            for (int i = 1; i < h; i++)
                sum += master[dir][yoff + i][xoff];
            // Rounded mean over the top row and the left column, with the corner counted once: w +
            // h - 1 samples.
            const int avg = (sum + (w + h - 1) / 2) / (w + h - 1);
            const int flip = avg < 32;
            // Sign 0 receives the plain cut when its edge average is at least 32, and sign 1
            // receives it otherwise; the other sign gets 64 minus each weight.
            uint8_t *keep = t->data + pos + (uint32_t)((flip * LUMO_WEDGE_TYPES + wedge) * w * h);
            uint8_t *inv = t->data + pos + (uint32_t)(((1 - flip) * LUMO_WEDGE_TYPES + wedge) * w * h);
            for (int i = 0; i < h; i++)
                for (int j = 0; j < w; j++) {
                    keep[i * w + j] = master[dir][yoff + i][xoff + j];
                    inv[i * w + j] = (uint8_t)(64 - master[dir][yoff + i][xoff + j]);
                }
        }
        pos += (uint32_t)(2 * LUMO_WEDGE_TYPES * w * h);
    }
}

const WedgeTables &wedges()
{
    // Function-local statics are initialised once even when the first calls are concurrent, so the
    // table is built exactly once and only read afterwards.
    static const WedgeTables *t = [] {
        static WedgeTables tables;
        build_wedges(&tables);
        return &tables;
    }();
    return *t;
}

} // namespace

int lumo_wedge_bits(int bsize)
{
    return bsize >= 0 && bsize < LUMO_BLOCK_SIZES ? lumo_wedge_bits_table[bsize] : 0;
}

const uint8_t *lumo_wedge_mask(int bsize, int sign, int index)
{
    if (!lumo_wedge_bits(bsize) || sign < 0 || sign > 1 || index < 0 || index >= LUMO_WEDGE_TYPES)
        return nullptr;
    const int n = lumo_block_w(bsize) * lumo_block_h(bsize);
    const WedgeTables &t = wedges();
    // For example, an 8 x 8 block (n = 64) with sign 1 and index 3 starts (16 + 3) * 64 = 1216
    // bytes past that size's offset.
    return t.data + t.offset[bsize] + (sign * LUMO_WEDGE_TYPES + index) * n;
}

void lumo_ii_mask(uint8_t *mask, ptrdiff_t stride, int mode, int w, int h)
{
    // scale stretches the index so the longer side spans the same part of lumo_ii_weights_1d at
    // every block size. Weights vary by row for V_PRED, by column for H_PRED, and by the distance
    // to the nearer of the top and left edges for SMOOTH; any other mode gives a flat 32.
    const int scale = LUMO_MAX_SB_SIZE / (w > h ? w : h);
    for (int i = 0; i < h; i++, mask += stride)
        for (int j = 0; j < w; j++) {
            switch (mode) {
            case LUMO_II_V_PRED:
                mask[j] = lumo_ii_weights_1d[i * scale];
                break;
            case LUMO_II_H_PRED:
                mask[j] = lumo_ii_weights_1d[j * scale];
                break;
            case LUMO_II_SMOOTH_PRED:
                mask[j] = lumo_ii_weights_1d[(i < j ? i : j) * scale];
                break;
            default:
                mask[j] = 32;
                break;
            }
        }
}

void lumo_dist_weights(int dist0, int dist1, int *fwd, int *bck)
{
    // AV1 names the second reference's distance d0 and the first one's d1.
    const int d0 = dist1, d1 = dist0;
    // order selects which column of each table row is compared and read, and which weight goes to
    // fwd.
    const int order = d0 <= d1;
    int i = 3;
    // A zero distance leaves i at 3, which selects the last lookup row; otherwise the first of the
    // three rows whose weighted comparison holds selects the weights.
    if (d0 && d1) {
        for (i = 0; i < 3; i++) {
            const int c0 = lumo_quant_dist_weight[i][order];
            const int c1 = lumo_quant_dist_weight[i][1 - order];
            if (order ? d0 * c0 > d1 * c1 : d0 * c0 < d1 * c1)
                break;
        }
    }
    *fwd = lumo_quant_dist_lookup[i][order];
    *bck = lumo_quant_dist_lookup[i][1 - order];
}
