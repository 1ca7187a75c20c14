// AV1 coefficient scan orders.
#pragma once

#include <cstdint>

enum { LUMO_SCAN_DEFAULT, LUMO_SCAN_MROW, LUMO_SCAN_MCOL };

// Scan of a w x h coefficient area (positions in raster order of that area), or nullptr when
// AV1 defines no such scan.
const uint16_t *lumo_scan_table(int kind, int w, int h);
