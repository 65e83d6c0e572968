// Box down-sampling of JPEG chroma planes, with the JPEG library's own arithmetic, so that
// planes reduced here and handed to the encoder as raw data give the same stream as the
// library's own down-sampling of the full-size planes.
//
// Both kernels have a scalar reference (always built) and a vectorised form chosen at run
// time; they give the same bytes. Source samples beyond the source width read the last
// source column, as the library extends a row to whole blocks before it reduces it; output
// rows past the reduced source height repeat the last reduced row, as the library pads the
// reduced plane. Sizes are the caller's to check: the source must hold srcWidth x srcRows
// samples and the destination dstWidth x dstRows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vd_platform {

// Horizontal halving (2x1): out[i] = (in[2i] + in[2i+1] + bias) >> 1, the bias alternating
// 0, 1, 0, 1 along the row so that rounding does not drift one way. Every row is reduced on
// its own; dstRows rows are written, rows past srcRows repeating the last source row.
void downsampleH2V1(const uint8_t* src, ptrdiff_t srcStep, size_t srcWidth, size_t srcRows,
                    uint8_t* dst, ptrdiff_t dstStep, size_t dstWidth, size_t dstRows);

// Halving both ways (2x2): out[i] = (sum of the 2x2 block + bias) >> 2, the bias alternating
// 1, 2, 1, 2 along the row. Output row r reads source rows 2r and 2r + 1 (the second
// clamped to the last source row).
void downsampleH2V2(const uint8_t* src, ptrdiff_t srcStep, size_t srcWidth, size_t srcRows,
                    uint8_t* dst, ptrdiff_t dstStep, size_t dstWidth, size_t dstRows);

// The scalar references, for tests and benchmarks.
void downsampleH2V1Reference(const uint8_t* src, ptrdiff_t srcStep, size_t srcWidth,
                             size_t srcRows, uint8_t* dst, ptrdiff_t dstStep, size_t dstWidth,
                             size_t dstRows);
void downsampleH2V2Reference(const uint8_t* src, ptrdiff_t srcStep, size_t srcWidth,
                             size_t srcRows, uint8_t* dst, ptrdiff_t dstStep, size_t dstWidth,
                             size_t dstRows);

}  // namespace vd_platform
