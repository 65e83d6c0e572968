// 8x8 inverse DCT of dequantized JPEG coefficients by the accurate integer method
// (Loeffler-Ligtenberg-Moschytz, 13-bit constants, 2 extra bits between the passes), giving
// the same samples as libjpeg's default decoder for 8-bit baseline and extended images.
// A plain scalar reference (*Scalar, also used under setPixelPath(scalar)) and a vectorised
// form chosen at run time give the same bytes for every input.
//
// Coefficients that a real encoder cannot produce (damaged files) are carried exactly and
// the samples clamped to 0..255 at the end. libjpeg's plain C form wraps such samples
// through its range table and its vector forms overflow 16-bit sums on them, so on those
// blocks libjpeg's own builds differ from each other; on every block a real image has,
// all agree.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vd_platform {

// coef: `blocks` blocks of 64 coefficients each in natural (row-major) order, as libjpeg's
// JBLOCK holds them. quant: the component's 64 quantization steps in natural order
// (JQUANT_TBL::quantval). Writes the blocks side by side: row r of block b goes to
// out + r * stride + b * 8.
void idctIslowBlocks(const int16_t* coef, size_t blocks, const uint16_t* quant, uint8_t* out,
                     ptrdiff_t stride);
void idctIslowBlocksScalar(const int16_t* coef, size_t blocks, const uint16_t* quant,
                           uint8_t* out, ptrdiff_t stride);

}  // namespace vd_platform
