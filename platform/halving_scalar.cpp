// Scalar references of the 2:1 reductions. Kept deliberately plain: the vectorised forms
// are tested byte for byte against these.
#include "platform/halving.h"
#include "platform/halving_internal.h"

#include <algorithm>

namespace vd_platform {

bool pyrDownGauss5x5_8uScalar(const uint8_t* src, ptrdiff_t srcStep, int srcWidth,
                              int srcHeight, int channels, uint8_t* dst, ptrdiff_t dstStep,
                              int dstWidth, int dstHeight) {
    if (!gaussArgsValid(src, srcStep, srcWidth, srcHeight, channels, dst, dstStep, dstWidth,
                        dstHeight))
        return false;
    // Each 2-D weight is w[j] * w[i]; the 25 weights sum to 256.
    static const int w[5] = {1, 4, 6, 4, 1};
    for (int y = 0; y < dstHeight; ++y) {
        uint8_t* out = dst + y * dstStep;
        for (int x = 0; x < dstWidth; ++x) {
            for (int c = 0; c < channels; ++c) {
                int sum = 0;
                for (int j = 0; j < 5; ++j) {
                    // Coordinates outside the image are clamped to the nearest row, and below to
                    // the nearest column, which replicates the edge.
                    const int sy = std::clamp(2 * y + j - 2, 0, srcHeight - 1);
                    const uint8_t* row = src + sy * srcStep;
                    for (int i = 0; i < 5; ++i) {
                        const int sx = std::clamp(2 * x + i - 2, 0, srcWidth - 1);
                        sum += w[j] * w[i] * row[sx * channels + c];
                    }
                }
                // Adding 128 before the shift by 8 rounds the weighted average to nearest, halves
                // up.
                out[x * channels + c] = static_cast<uint8_t>((sum + 128) >> 8);
            }
        }
    }
    return true;
}

bool tentHalve_8uScalar(const uint8_t* src, ptrdiff_t srcStep, int srcWidth, int srcHeight,
                        uint8_t* dst, ptrdiff_t dstStep) {
    if (!tentArgsValid(src, srcStep, srcWidth, srcHeight, dst, dstStep))
        return false;
    const int dw = srcWidth / 2;
    const int dh = srcHeight / 2;
    // The last column has a right-hand neighbour only when the width is odd.
    const int lastFullColumn = (srcWidth & 1) ? dw - 1 : dw - 2;
    for (int y = 0; y < dh; ++y) {
        const uint8_t* r1 = src + (2 * y) * srcStep;
        const uint8_t* r2 = r1 + srcStep;
        uint8_t* out = dst + y * dstStep;
        const bool boxRow = y == 0 || y == dh - 1;
        // On box rows r0 and r3 are never read; pointing them at r1 and r2 avoids forming the row
        // above row 0 when y is 0.
        const uint8_t* r0 = boxRow ? r1 : r1 - srcStep;
        const uint8_t* r3 = boxRow ? r2 : r2 + srcStep;
        for (int x = 0; x < dw; ++x) {
            // Block averages on the first and last output row, in column 0 and past
            // lastFullColumn; every other pixel uses the full 4 x 4 tent.
            if (boxRow || x == 0 || x > lastFullColumn)
                out[x] = tentBoxAt(r1, r2, x);
            else
                out[x] = tentFullAt(r0, r1, r2, r3, x);
        }
    }
    return true;
}

}  // namespace vd_platform
