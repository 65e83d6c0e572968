// Argument checks and the rounding division shared by the scalar and vectorised filters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace vd_platform {

inline constexpr int kMaxFilterTaps = 64;
// Bound on |sum of products| + divisor: below 2^22 every value the division sees is an
// exact float, which the vectorised division relies on.
inline constexpr int64_t kMaxFilterMagnitude = int64_t(1) << 22;

inline bool filterArgsValid(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst,
                            ptrdiff_t dstStep, int width, int height, const int32_t* kernel,
                            int kernelSize, int anchor, int divisor) {
    if (!src || !dst || !kernel || width < 1 || height < 1 || kernelSize < 1 ||
        kernelSize > kMaxFilterTaps || anchor < 0 || anchor >= kernelSize || divisor < 1)
        return false;
    int64_t magnitude = divisor;
    for (int i = 0; i < kernelSize; ++i)
        magnitude += int64_t(std::llabs(kernel[i])) * 255;
    return magnitude < kMaxFilterMagnitude && dstStep >= width;
}

inline bool pointArgsValid(const uint8_t* a, const uint8_t* b, uint8_t* dst, ptrdiff_t dstStep,
                           int width, int height) {
    return a && b && dst && width > 0 && height > 0 && dstStep >= width;
}

// round(n / d) with halves rounded up, for any sign of n, clamped to a byte.
inline uint8_t roundedQuotientByte(int32_t n, int32_t d) {
    const int32_t m = n + d / 2;
    const int32_t q = m >= 0 ? m / d : -((-m + d - 1) / d);
    return uint8_t(q < 0 ? 0 : q > 255 ? 255 : q);
}

// Pixels x0 .. x1 - 1 of one output row of a 1-D filter, one at a time: tap i of pixel x
// reads first[i * tapStep + x] (tapStep 1 along a row, the row step down a column).
inline void filterPixels(const uint8_t* first, ptrdiff_t tapStep, const int32_t* kernel,
                         int kernelSize, int divisor, int x0, int x1, uint8_t* out) {
    for (int x = x0; x < x1; ++x) {
        int32_t sum = 0;
        for (int i = 0; i < kernelSize; ++i)
            sum += kernel[i] * first[i * tapStep + x];
        out[x] = roundedQuotientByte(sum, divisor);
    }
}

}  // namespace vd_platform
