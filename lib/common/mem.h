// Library allocation: zero-filled blocks aligned to 32 bytes.
#pragma once

#include <cstddef>

constexpr size_t LUMO_ALIGN = 32;

// Zero-filled block aligned to 32 bytes, or nullptr. The allocator's own
// pointer sits in the 8 bytes just before the returned address.
[[nodiscard]] void *lumo_malloc(size_t size);

// Releases a lumo_malloc block; nullptr is accepted.
void lumo_free(void *p);
