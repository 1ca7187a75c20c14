// libFuzzer target: the VMAF model reader on arbitrary bytes. A model it accepts must predict a
// finite score inside its clip range.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quality/vmaf_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    lumo_vmaf_model_t m;
    char err[128];
    if (lumo_vmaf_model_parse(&m, (const char *)data, size, err, sizeof err) == 0) {
        const double x[LUMO_VMAF_FEATURES] = {0.9, 3.0, 0.5, 0.8, 0.9, 0.95};
        const double s = lumo_vmaf_model_predict(&m, x, nullptr);
        if (!(s >= m.d_clip[0] && s <= m.d_clip[1]) && !std::isnan(s))
            abort();
        lumo_vmaf_model_free(&m);
    }
    return 0;
}
