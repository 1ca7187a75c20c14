// libFuzzer target: the multi-pass statistics reader.
#include "rc_fuzz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    lumo_fuzz_rc_stat(data, size);
    return 0;
}
