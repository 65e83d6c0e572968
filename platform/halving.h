// 2:1 reductions of 8-bit images used when a quad of tiles is reduced to one tile of the
// next pyramid level: the 5 x 5 Gaussian pyramid step and the 4 x 4 tent filter of the
// YCbCr planes. Each has a plain scalar reference (the *Scalar form, always built, and the
// one used under setPixelPath(scalar)) and a vectorised form chosen at run time; both give
// the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vd_platform {

// Gaussian pyramid reduction: every destination pixel (x, y) is the 5 x 5 average around
// source pixel (2x, 2y) with the binomial weights 1 4 6 4 1 in each direction (sum 256,
// rounded to nearest). Source pixels outside the image are taken from its replicated edge.
// Channels 1 to 4, interleaved. The destination may be at most ((W + 1) / 2, (H + 1) / 2).
// False on bad arguments (null pointers, sizes out of range, rows shorter than the width).
bool pyrDownGauss5x5_8u(const uint8_t* src, ptrdiff_t srcStep, int srcWidth, int srcHeight,
                        int channels, uint8_t* dst, ptrdiff_t dstStep, int dstWidth,
                        int dstHeight);
bool pyrDownGauss5x5_8uScalar(const uint8_t* src, ptrdiff_t srcStep, int srcWidth,
                              int srcHeight, int channels, uint8_t* dst, ptrdiff_t dstStep,
                              int dstWidth, int dstHeight);

// Tent reduction of one 8-bit plane of W x H into (W / 2) x (H / 2); both halves must be at
// least 1. For destination (x, y), C is the sum of the 2 x 2 block at source (2x, 2y), E the
// 8 pixels touching the block's sides from outside and K its 4 diagonal corners. Row 0, the
// last row, column 0 and (for an even W) the last column take the block average C >> 2;
// every other pixel is ((E >> 1) + (K >> 2) + C) / 9, truncating: the separable 1 2 2 1
// kernel in both directions.
bool tentHalve_8u(const uint8_t* src, ptrdiff_t srcStep, int srcWidth, int srcHeight,
                  uint8_t* dst, ptrdiff_t dstStep);
bool tentHalve_8uScalar(const uint8_t* src, ptrdiff_t srcStep, int srcWidth, int srcHeight,
                        uint8_t* dst, ptrdiff_t dstStep);

}  // namespace vd_platform
