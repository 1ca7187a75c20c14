// libFuzzer target: the QP-file and delta-q readers.
#include "rc_fuzz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    lumo_fuzz_rc_sidefile(data, size);
    return 0;
}
