// A growable array of trivially copyable elements on the library's allocation path: growth that
// finds no memory returns false and leaves the array as it was, so the caller reports it.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "common/mem.h"

template <typename T> struct lumo_array_t {
    static_assert(std::is_trivially_copyable_v<T>, "elements are moved by copying their bytes");

    T *p_data = nullptr;
    size_t i_size = 0, i_cap = 0;

    lumo_array_t() = default;
    lumo_array_t(const lumo_array_t &) = delete;
    lumo_array_t &operator=(const lumo_array_t &) = delete;
    ~lumo_array_t() { lumo_free(p_data); }

    // Room for at least n elements without a further allocation.
    [[nodiscard]] bool reserve(size_t n)
    {
        if (n <= i_cap)
            return true;
        if (n > static_cast<size_t>(-1) / sizeof(T))
            return false;
        T *p = static_cast<T *>(lumo_malloc(n * sizeof(T)));
        if (!p)
            return false;
        if (i_size)
            std::memcpy(static_cast<void *>(p), p_data, i_size * sizeof(T));
        lumo_free(p_data);
        p_data = p, i_cap = n;
        return true;
    }
    // n elements; those added are value-initialised.
    [[nodiscard]] bool resize(size_t n)
    {
        if (n > i_cap && !reserve(n))
            return false;
        for (size_t i = i_size; i < n; i++)
            new (p_data + i) T();
        i_size = n;
        return true;
    }
    // n copies of v.
    [[nodiscard]] bool assign(size_t n, const T &v)
    {
        if (n > i_cap && !reserve(n))
            return false;
        for (size_t i = 0; i < n; i++)
            p_data[i] = v;
        i_size = n;
        return true;
    }
    // A copy of the n elements at v.
    [[nodiscard]] bool assign(const T *v, size_t n)
    {
        i_size = 0;
        return append(v, n);
    }
    [[nodiscard]] bool append(const T *v, size_t n)
    {
        if (n > static_cast<size_t>(-1) / sizeof(T) - i_size)
            return false;
        if (i_size + n > i_cap && !reserve(grown(i_size + n)))
            return false;
        if (n)
            std::memcpy(static_cast<void *>(p_data + i_size), v, n * sizeof(T));
        i_size += n;
        return true;
    }
    [[nodiscard]] bool push(const T &v)
    {
        if (i_size == i_cap && !reserve(grown(i_size + 1)))
            return false;
        p_data[i_size++] = v;
        return true;
    }
    // Adds v where the caller has reserved room for it (never allocates).
    void push_reserved(const T &v) { p_data[i_size++] = v; }
    // Removes element i, keeping the order of the others.
    void erase(size_t i)
    {
        std::memmove(static_cast<void *>(p_data + i), p_data + i + 1, (i_size - i - 1) * sizeof(T));
        i_size--;
    }
    void clear() { i_size = 0; }

    T *data() { return p_data; }
    const T *data() const { return p_data; }
    size_t size() const { return i_size; }
    bool empty() const { return i_size == 0; }
    T &operator[](size_t i) { return p_data[i]; }
    const T &operator[](size_t i) const { return p_data[i]; }
    T *begin() { return p_data; }
    T *end() { return p_data + i_size; }
    const T *begin() const { return p_data; }
    const T *end() const { return p_data + i_size; }

  private:
    // Capacity for a growth to n: doubled, so appending one at a time stays linear.
    size_t grown(size_t n) const { return n < 2 * i_cap ? 2 * i_cap : n < 16 ? 16 : n; }
};
