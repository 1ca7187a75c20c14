// Library allocation: zero-filled blocks aligned to 32 bytes.
#include "common/mem.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {
constexpr size_t kExtra = 40; // 39 bytes to reach alignment after the stored pointer, rounded
}

void *lumo_malloc(size_t size)
{
    // An overflowing request asks for the largest size, which fails.
    size_t total = size > std::numeric_limits<size_t>::max() - kExtra ? std::numeric_limits<size_t>::max()
                                                                      : size + kExtra;
    void *raw = std::calloc(1, total);
    if (!raw)
        return nullptr;
    uintptr_t p = (reinterpret_cast<uintptr_t>(raw) + 39) & ~uintptr_t(LUMO_ALIGN - 1);
    std::memcpy(reinterpret_cast<void *>(p - sizeof(void *)), &raw, sizeof(void *));
    return reinterpret_cast<void *>(p);
}

void lumo_free(void *p)
{
    if (!p)
        return;
    void *raw;
    std::memcpy(&raw, static_cast<char *>(p) - sizeof(void *), sizeof(void *));
    std::free(raw);
}
