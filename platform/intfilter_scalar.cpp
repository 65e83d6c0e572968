// Scalar references of the integer filters and saturating arithmetic.
#include "platform/intfilter.h"
#include "platform/intfilter_internal.h"

#include <algorithm>

namespace vd_platform {

// Each output row starts anchor pixels left of its source row, so tap i of pixel x reads source
// column x - anchor + i. The caller's rows must therefore hold anchor readable pixels before
// column 0 and kernelSize - 1 - anchor after column width - 1; srcStep itself is not checked.
bool filterRow_8uScalar(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
                        int width, int height, const int32_t* kernel, int kernelSize,
                        int anchor, int divisor) {
    if (!filterArgsValid(src, srcStep, dst, dstStep, width, height, kernel, kernelSize, anchor,
                         divisor))
        return false;
    for (int y = 0; y < height; ++y)
        filterPixels(src + y * srcStep - anchor, 1, kernel, kernelSize, divisor, 0, width,
                     dst + y * dstStep);
    return true;
}

// The vertical counterpart: tap i of output row y reads source row y - anchor + i, so anchor rows
// above the first row and kernelSize - 1 - anchor rows below the last must be readable.
bool filterColumn_8uScalar(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst,
                           ptrdiff_t dstStep, int width, int height, const int32_t* kernel,
                           int kernelSize, int anchor, int divisor) {
    if (!filterArgsValid(src, srcStep, dst, dstStep, width, height, kernel, kernelSize, anchor,
                         divisor))
        return false;
    for (int y = 0; y < height; ++y)
        filterPixels(src + (y - anchor) * srcStep, srcStep, kernel, kernelSize, divisor, 0, width,
                     dst + y * dstStep);
    return true;
}

// The bytes promote to int, so a difference such as 10 - 30 = -20 stays negative and is clamped to
// 0 instead of wrapping.
bool subSat_8uScalar(const uint8_t* a, ptrdiff_t aStep, const uint8_t* b, ptrdiff_t bStep,
                     uint8_t* dst, ptrdiff_t dstStep, int width, int height) {
    if (!pointArgsValid(a, b, dst, dstStep, width, height))
        return false;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            dst[y * dstStep + x] = uint8_t(std::max(0, a[y * aStep + x] - b[y * bStep + x]));
    return true;
}

bool mulScaleSat_8uScalar(const uint8_t* src, ptrdiff_t srcStep, uint8_t value, int scaleShift,
                          uint8_t* dst, ptrdiff_t dstStep, int width, int height) {
    // Passing src twice reuses the two-input pointer check for a one-input operation.
    if (!pointArgsValid(src, src, dst, dstStep, width, height) || scaleShift < 0 ||
        scaleShift > 8)
        return false;
    // Half of the divisor 2^scaleShift, so the shift rounds halves up: with value 200 and shift 8,
    // a pixel of 200 gives (40000 + 128) >> 8 = 156. Shift 0 gives the plain product clamped to
    // 255.
    const int round = scaleShift ? 1 << (scaleShift - 1) : 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            dst[y * dstStep + x] =
                uint8_t(std::min(255, (src[y * srcStep + x] * value + round) >> scaleShift));
    return true;
}

// Sums reach at most 510 in int before the clamp to 255.
bool addSat_8uScalar(const uint8_t* a, ptrdiff_t aStep, const uint8_t* b, ptrdiff_t bStep,
                     uint8_t* dst, ptrdiff_t dstStep, int width, int height) {
    if (!pointArgsValid(a, b, dst, dstStep, width, height))
        return false;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            dst[y * dstStep + x] = uint8_t(std::min(255, a[y * aStep + x] + b[y * bStep + x]));
    return true;
}

}  // namespace vd_platform
