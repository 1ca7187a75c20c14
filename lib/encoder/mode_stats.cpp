// Debug counters of the written decisions.
#include "encoder/mode_stats.h"

#include <atomic>
#include <cstdlib>

#include "bitstream/block.h"
#include "common/log.h"

namespace {

// One relaxed atomic total per lumo_mode_stat_e entry, so concurrent SB counting needs no lock.
std::atomic<uint64_t> g_count[LUMO_MS_COUNT];
// -1: not decided yet; the environment decides at first use unless a caller did
std::atomic<int> g_on{-1};

// Called with a boolean as n, so a false flag adds nothing.
void add(int k, uint64_t n = 1)
{
    g_count[k].fetch_add(n, std::memory_order_relaxed);
}

void count_block(const lumo_block_rec_t *b, const lumo_frame_state_t *fs)
{
    // Intra block copy blocks count as intra, not inter.
    if (!lumo_rec_is_inter(b) || lumo_rec_is_intrabc(b)) {
        add(LUMO_MS_INTRA_BLOCKS);
        return;
    }
    add(LUMO_MS_INTER_BLOCKS);
    // Mode offsets follow the enum order, e.g. NEARESTMV lands on LUMO_MS_MODE_FIRST + 0. Modes
    // outside the range are not counted.
    if (b->i_y_mode >= LUMO_NEARESTMV && b->i_y_mode <= LUMO_NEW_NEWMV)
        add(LUMO_MS_MODE_FIRST + b->i_y_mode - LUMO_NEARESTMV);
    add(LUMO_MS_SKIP_MODE, b->b_skip_mode);
    add(LUMO_MS_NO_RESIDUAL, b->b_skip);
    const bool compound = b->i_ref[1] > LUMO_INTRA_FRAME;
    // Only inter-inter compound blocks with a type up to DISTANCE are counted here; inter-intra
    // goes either to the wedge counter or to the INTRA compound slot.
    if (compound && b->i_compound_type <= LUMO_COMPOUND_DISTANCE)
        add(LUMO_MS_COMPOUND_FIRST + (int)b->i_compound_type);
    if (b->i_flags & LUMO_BF_INTERINTRA)
        add((b->i_flags & LUMO_BF_WEDGE_II) ? LUMO_MS_INTERINTRA_WEDGE
                                            : LUMO_MS_COMPOUND_FIRST + (int)LUMO_COMPOUND_INTRA);
    if (b->i_motion_mode <= LUMO_LOCALWARP)
        add(LUMO_MS_MOTION_FIRST + b->i_motion_mode);
    const int f0 = lumo_rec_interp(b, 0), f1 = lumo_rec_interp(b, 1);
    if (f0 <= LUMO_EIGHTTAP_SHARP)
        add(LUMO_MS_FILTER_FIRST + f0);
    // Counts blocks whose two filter directions differ, filters out of range included.
    add(LUMO_MS_DUAL_FILTER, f0 != f1);
    add(LUMO_MS_VARTX_SPLIT, !b->b_skip && b->i_txfm_split != 0);
    // A block's transform units are the i_tu_count records starting at i_tu_first in the frame
    // state; only luma (plane 0) units are counted.
    for (uint32_t i = 0; i < b->i_tu_count; i++) {
        const lumo_tu_rec_t &tu = fs->p_tus[b->i_tu_first + i];
        if (tu.i_plane != 0)
            continue;
        add(LUMO_MS_INTER_UNITS);
        // A unit without coefficients (eob 0) never counts as non-DCT.
        add(LUMO_MS_INTER_NON_DCT, tu.i_eob && tu.i_tx_type != LUMO_DCT_DCT);
    }
}

void count_node(const lumo_sb_tree_t *n, const lumo_frame_state_t *fs)
{
    // Null nodes and NOTHING partitions add nothing. SPLIT recurses into the children, and any
    // other partition counts its non-null block records.
    if (!n || n->i_partition == LUMO_PARTITION_NOTHING)
        return;
    if (n->i_partition == LUMO_PARTITION_SPLIT) {
        for (const lumo_sb_tree_t *c : n->p_child)
            count_node(c, fs);
        return;
    }
    for (const lumo_block_rec_t *b : n->p_blocks)
        if (b)
            count_block(b, fs);
}

} // namespace

bool lumo_mode_stats_on()
{
    // -1 means undecided. The environment is read once, and a value that is empty or starts with
    // '0' means off.
    int on = g_on.load(std::memory_order_relaxed);
    if (on < 0) {
        const char *e = getenv("LUMO_MODE_STATS");
        on = e && *e && *e != '0';
        int expected = -1;
        // If another thread or lumo_mode_stats_enable stored a value first, that value wins and is
        // returned.
        if (!g_on.compare_exchange_strong(expected, on))
            on = expected;
    }
    return on != 0;
}

void lumo_mode_stats_enable(bool on)
{
    // Stores 0 or 1, so the environment is never read afterwards.
    g_on.store(on ? 1 : 0);
}

void lumo_mode_stats_reset()
{
    for (auto &c : g_count)
        c.store(0);
}

uint64_t lumo_mode_stats_get(int counter)
{
    // Out-of-range counter indices read as 0 instead of indexing the array.
    return counter >= 0 && counter < LUMO_MS_COUNT ? g_count[counter].load() : 0;
}

void lumo_mode_stats_count_sb(const lumo_sb_tree_t *tree, const lumo_frame_state_t *fs)
{
    if (lumo_mode_stats_on())
        count_node(tree, fs);
}

void lumo_mode_stats_print(FILE *f)
{
    if (!lumo_mode_stats_on())
        return;
    // Labels below follow the enum's offsets within each group, e.g. the 12 mode names in
    // NEARESTMV .. NEW_NEWMV order.
    auto g = [](int k) { return (unsigned long long)g_count[k].load(); };
    lumo_log(f, "mode-stats blocks: intra %llu inter %llu skip-mode %llu no-residual %llu\n",
             g(LUMO_MS_INTRA_BLOCKS), g(LUMO_MS_INTER_BLOCKS), g(LUMO_MS_SKIP_MODE), g(LUMO_MS_NO_RESIDUAL));
    static const char *const modes[12] = {
        "NEARESTMV",     "NEARMV",        "GLOBALMV",   "NEWMV",      "NEAREST_NEARESTMV", "NEAR_NEARMV",
        "NEAREST_NEWMV", "NEW_NEARESTMV", "NEAR_NEWMV", "NEW_NEARMV", "GLOBAL_GLOBALMV",   "NEW_NEWMV"};
    lumo_log(f, "mode-stats modes:");
    for (int i = 0; i < 12; i++)
        lumo_log(f, " %s %llu", modes[i], g(LUMO_MS_MODE_FIRST + i));
    lumo_log(
        f,
        "\nmode-stats compound: wedge %llu diffwtd %llu average %llu distance %llu interintra-smooth %llu "
        "interintra-wedge %llu\n",
        g(LUMO_MS_COMPOUND_FIRST + (int)LUMO_COMPOUND_WEDGE),
        g(LUMO_MS_COMPOUND_FIRST + (int)LUMO_COMPOUND_DIFFWTD),
        g(LUMO_MS_COMPOUND_FIRST + (int)LUMO_COMPOUND_AVERAGE),
        g(LUMO_MS_COMPOUND_FIRST + (int)LUMO_COMPOUND_DISTANCE),
        g(LUMO_MS_COMPOUND_FIRST + (int)LUMO_COMPOUND_INTRA), g(LUMO_MS_INTERINTRA_WEDGE));
    lumo_log(f, "mode-stats motion: simple %llu obmc %llu warp %llu\n", g(LUMO_MS_MOTION_FIRST),
             g(LUMO_MS_MOTION_FIRST + 1), g(LUMO_MS_MOTION_FIRST + 2));
    lumo_log(f, "mode-stats filter: regular %llu smooth %llu sharp %llu dual %llu\n", g(LUMO_MS_FILTER_FIRST),
             g(LUMO_MS_FILTER_FIRST + 1), g(LUMO_MS_FILTER_FIRST + 2), g(LUMO_MS_DUAL_FILTER));
    lumo_log(f, "mode-stats transform: vartx-split %llu inter-units %llu non-dct %llu\n",
             g(LUMO_MS_VARTX_SPLIT), g(LUMO_MS_INTER_UNITS), g(LUMO_MS_INTER_NON_DCT));
}
