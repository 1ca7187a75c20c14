// The rules that let frames overlap in the pipeline.
#include "encoder/pipeline_rules.h"

#include <algorithm>

int lumo_pipeline_rows_needed(int r, int sb_ref, int sb_size)
{
    // Clamped sb_ref keeps the count at one to eight rows below; e.g. r 2, sb_ref 0, sb_size 64:
    // (2 + 1 + 1) * 64 = 256 rows.
    return (r + 1 + std::clamp(sb_ref, 1, 8)) * sb_size;
}

int lumo_pipeline_mv_reach(int sb_ref, int sb_size)
{
    // E.g. sb_ref 2, sb_size 64: (128 - 8) * 8 = 960 eighth pels.
    return (std::clamp(sb_ref, 1, 8) * sb_size - 8) * 8;
}

int lumo_pipeline_final_rows(int r, int rf, int sb_size, int b_unfiltered, int lr_rows)
{
    if (b_unfiltered)
        return (r + 1) * sb_size;
    if (r < rf)
        return 0;
    return std::min(r * sb_size, lr_rows);
}
