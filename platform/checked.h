// Checked arithmetic for sizes, counts and offsets that come from files. Every reader
// validates outside numbers with these before it allocates, seeks, indexes or loops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace vd_platform {

// a * b into *out; false (and *out untouched) when the product does not fit T.
template <typename T, typename A, typename B>
constexpr bool checkedMul(A a, B b, T* out) {
    T r{};
    if (__builtin_mul_overflow(a, b, &r))
        return false;
    *out = r;
    return true;
}

template <typename T, typename A, typename B>
constexpr bool checkedAdd(A a, B b, T* out) {
    T r{};
    if (__builtin_add_overflow(a, b, &r))
        return false;
    *out = r;
    return true;
}

// a * b * c, for byte counts of width x height x bytes-per-pixel.
template <typename T, typename A, typename B, typename C>
constexpr bool checkedMul3(A a, B b, C c, T* out) {
    T ab{};
    return checkedMul(a, b, &ab) && checkedMul(ab, c, out);
}

// True when v is representable as T.
template <typename T, typename V>
constexpr bool fitsIn(V v) {
    return std::in_range<T>(v);
}

// True when [offset, offset + length) lies inside [0, size), without overflow.
constexpr bool rangeWithin(uint64_t offset, uint64_t length, uint64_t size) {
    return offset <= size && length <= size - offset;
}

// Largest single allocation a reader may make on the word of a file.
inline constexpr uint64_t kMaxFileDrivenAllocation = uint64_t(1) << 32;  // 4 GiB

// True when a file-driven element count of the given size is sane to allocate.
constexpr bool allocationAllowed(uint64_t count, uint64_t elementSize,
                                 uint64_t cap = kMaxFileDrivenAllocation) {
    uint64_t bytes = 0;
    return checkedMul(count, elementSize, &bytes) && bytes <= cap;
}

// The most bytes a stored tile of width x height pixels can need, in any compression a
// reader takes: 64 bytes a pixel (more than four 16-bit samples stored plain, or a JPEG tile
// whose every coefficient takes the longest code and every byte is stuffed) and 16 MiB of
// headers, tables and profiles. A file that claims more for one tile is claiming what no
// tile needs: it is read no further than that, or refused.
constexpr uint64_t storedTileByteCap(int64_t width, int64_t height) {
    constexpr uint64_t kHeaderBytes = uint64_t(16) << 20, kBytesPerPixel = 64;
    const uint64_t w = width > 0 ? uint64_t(width) : 1, h = height > 0 ? uint64_t(height) : 1;
    uint64_t pixels = 0, bytes = 0;
    if (!checkedMul(w, h, &pixels) || !checkedMul(pixels, kBytesPerPixel, &bytes) ||
        !checkedAdd(bytes, kHeaderBytes, &bytes))
        return UINT64_MAX;
    return bytes;
}

}  // namespace vd_platform
