// Library allocation: zero-filled blocks aligned to 32 bytes. Every allocation of the library
// goes through lumo_malloc (records through lumo_new, arrays through lumo_array_t), so every
// failure is a null pointer or a false result the caller reports; nothing throws.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

constexpr size_t LUMO_ALIGN = 32;

// Zero-filled block aligned to 32 bytes, or nullptr. The allocator's own
// pointer sits in the 8 bytes just before the returned address.
[[nodiscard]] void *lumo_malloc(size_t size);

// Releases a lumo_malloc block; nullptr is accepted.
void lumo_free(void *p);

// A record of type T built in a lumo_malloc block (value-initialised, or from the arguments);
// nullptr when there is no memory.
template <typename T, typename... A> [[nodiscard]] T *lumo_new(A &&...args)
{
    static_assert(alignof(T) <= LUMO_ALIGN, "the record needs a stronger alignment than lumo_malloc's");
    void *m = lumo_malloc(sizeof(T));
    return m ? new (m) T(std::forward<A>(args)...) : nullptr;
}

// Destroys and releases a lumo_new record; nullptr is accepted.
template <typename T> void lumo_delete(T *p)
{
    if (p) {
        p->~T();
        lumo_free(p);
    }
}

// n value-initialised records in one lumo_malloc block, or nullptr (also when n * sizeof(T)
// overflows).
template <typename T> [[nodiscard]] T *lumo_new_array(size_t n)
{
    static_assert(alignof(T) <= LUMO_ALIGN, "the record needs a stronger alignment than lumo_malloc's");
    if (n > static_cast<size_t>(-1) / sizeof(T))
        return nullptr;
    T *p = static_cast<T *>(lumo_malloc(n * sizeof(T)));
    if (p)
        for (size_t i = 0; i < n; i++)
            new (p + i) T();
    return p;
}

// Destroys and releases n records of lumo_new_array; nullptr is accepted.
template <typename T> void lumo_delete_array(T *p, size_t n)
{
    if (!p)
        return;
    for (size_t i = n; i-- > 0;)
        p[i].~T();
    lumo_free(p);
}
