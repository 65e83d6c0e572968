// Integer separable filtering and saturating arithmetic on one-channel 8-bit images: the
// pieces of the unsharp mask applied to reduced luma planes. Scalar references (*Scalar,
// also used under setPixelPath(scalar)) and run-time-dispatched vectorised forms give the
// same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vd_platform {

// Row filter: dst(x, y) = round(sum_i kernel[i] * src(x - anchor + i, y) / divisor),
// clamped to 0..255 (rounding halves up). The caller provides anchor readable columns left
// of each row and kernelSize - 1 - anchor right of it. Kernels of 1..64 taps; the sum of
// |taps| times 255 plus the divisor must stay below 2^22; divisor > 0. False on bad input.
bool filterRow_8u(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
                  int width, int height, const int32_t* kernel, int kernelSize, int anchor,
                  int divisor);
bool filterRow_8uScalar(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
                        int width, int height, const int32_t* kernel, int kernelSize,
                        int anchor, int divisor);

// Column filter: as the row filter, along columns (src(x, y - anchor + i)); the caller
// provides the rows above and below.
bool filterColumn_8u(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
                     int width, int height, const int32_t* kernel, int kernelSize, int anchor,
                     int divisor);
bool filterColumn_8uScalar(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst,
                           ptrdiff_t dstStep, int width, int height, const int32_t* kernel,
                           int kernelSize, int anchor, int divisor);

// dst = max(0, a - b). dst may be a or b.
bool subSat_8u(const uint8_t* a, ptrdiff_t aStep, const uint8_t* b, ptrdiff_t bStep,
               uint8_t* dst, ptrdiff_t dstStep, int width, int height);
bool subSat_8uScalar(const uint8_t* a, ptrdiff_t aStep, const uint8_t* b, ptrdiff_t bStep,
                     uint8_t* dst, ptrdiff_t dstStep, int width, int height);

// dst = min(255, (src * value + rounding) >> scaleShift), scaleShift 0..8, rounding half up.
bool mulScaleSat_8u(const uint8_t* src, ptrdiff_t srcStep, uint8_t value, int scaleShift,
                    uint8_t* dst, ptrdiff_t dstStep, int width, int height);
bool mulScaleSat_8uScalar(const uint8_t* src, ptrdiff_t srcStep, uint8_t value, int scaleShift,
                          uint8_t* dst, ptrdiff_t dstStep, int width, int height);

// dst = min(255, a + b). dst may be a or b.
bool addSat_8u(const uint8_t* a, ptrdiff_t aStep, const uint8_t* b, ptrdiff_t bStep,
               uint8_t* dst, ptrdiff_t dstStep, int width, int height);
bool addSat_8uScalar(const uint8_t* a, ptrdiff_t aStep, const uint8_t* b, ptrdiff_t bStep,
                     uint8_t* dst, ptrdiff_t dstStep, int width, int height);

}  // namespace vd_platform
