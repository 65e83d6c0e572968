// Argument checks shared by the scalar and vectorised reductions, so both refuse alike.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vd_platform {

inline bool gaussArgsValid(const uint8_t* src, ptrdiff_t srcStep, int srcWidth, int srcHeight,
                           int channels, uint8_t* dst, ptrdiff_t dstStep, int dstWidth,
                           int dstHeight) {
    if (!src || !dst || channels < 1 || channels > 4 || srcWidth < 1 || srcHeight < 1 ||
        dstWidth < 1 || dstHeight < 1)
        return false;
    if (dstWidth > (srcWidth + 1) / 2 || dstHeight > (srcHeight + 1) / 2)
        return false;
    return srcStep >= ptrdiff_t(srcWidth) * channels && dstStep >= ptrdiff_t(dstWidth) * channels;
}

inline bool tentArgsValid(const uint8_t* src, ptrdiff_t srcStep, int srcWidth, int srcHeight,
                          uint8_t* dst, ptrdiff_t dstStep) {
    if (!src || !dst || srcWidth < 2 || srcHeight < 2)
        return false;
    return srcStep >= srcWidth && dstStep >= srcWidth / 2;
}

// Tent reduction, one output pixel: the 2 x 2 block average (edges of the plane).
inline uint8_t tentBoxAt(const uint8_t* r1, const uint8_t* r2, int x) {
    const int c0 = 2 * x;
    return uint8_t((r1[c0] + r1[c0 + 1] + r2[c0] + r2[c0 + 1]) >> 2);
}

// Tent reduction, one inner output pixel from the four source rows 2y - 1 .. 2y + 2.
inline uint8_t tentFullAt(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2,
                          const uint8_t* r3, int x) {
    const int c0 = 2 * x;
    const int c = r1[c0] + r1[c0 + 1] + r2[c0] + r2[c0 + 1];
    const int e = r1[c0 - 1] + r2[c0 - 1] + r1[c0 + 2] + r2[c0 + 2] + r0[c0] + r0[c0 + 1] +
                  r3[c0] + r3[c0 + 1];
    const int k = r0[c0 - 1] + r0[c0 + 2] + r3[c0 - 1] + r3[c0 + 2];
    return uint8_t(((e >> 1) + (k >> 2) + c) / 9);
}

}  // namespace vd_platform
