// Kernel set behind platform/pixels.h: one scalar reference (namespace scalar) and one
// run-time dispatched vectorised set (namespace vec) with identical signatures and
// identical results. Only platform/pixels*.cpp include this.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vd_platform {

// Fixed-point layout of the resampler, shared by both paths so their bytes agree.
// 8-bit: weights carry 14 fraction bits; the vertical pass keeps 6 fraction bits
// ((sum + 2^7) >> 8), the horizontal pass removes the remaining 20.
// 16-bit: weights carry 12 fraction bits; each pass shifts 12 with rounding.
inline constexpr int kWeightBits8 = 14;
inline constexpr int kVerticalShift8 = 8;
inline constexpr int kHorizontalShift8 = 20;
inline constexpr int kWeightBits16 = 12;
inline constexpr int kVerticalShift16 = 12;
inline constexpr int kHorizontalShift16 = 12;

inline uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline uint8_t clamp8(int32_t v) { return uint8_t(std::clamp(v, 0, 255)); }

// The JPEG library's table arithmetic, computed instead of looked up (16 fraction bits):
// R = Y + (FIX(1.402) * Cr' + 1/2) >> 16
// G = Y + (-FIX(0.34414) * Cb' - FIX(0.71414) * Cr' + 1/2) >> 16
// B = Y + (FIX(1.772) * Cb' + 1/2) >> 16, with Cb' = Cb - 128, Cr' = Cr - 128.
inline constexpr int32_t kCrToR = 91881;
inline constexpr int32_t kCbToG = -22554;
inline constexpr int32_t kCrToG = -46802;
inline constexpr int32_t kCbToB = 116130;

inline void ycbcrPixelToRgb(int32_t y, int32_t cb, int32_t cr, uint8_t* rgb) {
    const int32_t b = cb - 128, c = cr - 128;
    rgb[0] = clamp8(y + ((kCrToR * c + 32768) >> 16));
    rgb[1] = clamp8(y + ((kCbToG * b + kCrToG * c + 32768) >> 16));
    rgb[2] = clamp8(y + ((kCbToB * b + 32768) >> 16));
}

// Samples i0 .. i1 - 1 of the vertical pass (kBytes per source sample), one at a time: the
// whole scalar pass, and the vectorised pass's row tails.
template <int kBytes, int kShift>
inline void verticalRange(const uint8_t* const* rows, const int32_t* weights, int taps,
                          size_t i0, size_t i1, int32_t* out) {
    for (size_t i = i0; i < i1; ++i) {
        int32_t sum = 0;
        for (int t = 0; t < taps; ++t) {
            const int32_t v = kBytes == 1 ? rows[t][i] : load16(rows[t] + 2 * i);
            sum += weights[t] * v;
        }
        out[i] = (sum + (1 << (kShift - 1))) >> kShift;
    }
}

// Outputs j0 .. j1 - 1 of the horizontal pass into kBytes-wide samples, one at a time.
template <int kBytes, int kShift>
inline void horizontalRange(const int32_t* line, const int32_t* offsets, const int32_t* weights,
                            int taps, size_t n, size_t j0, size_t j1, uint8_t* out) {
    for (size_t j = j0; j < j1; ++j) {
        int32_t sum = 0;
        for (int t = 0; t < taps; ++t)
            sum += weights[size_t(t) * n + j] * line[offsets[size_t(t) * n + j]];
        const int32_t v = (sum + (1 << (kShift - 1))) >> kShift;
        if constexpr (kBytes == 1)
            out[j] = clamp8(v);
        else
            store16(out + 2 * j, uint16_t(std::clamp(v, 0, 65535)));
    }
}

#define VD_PIXEL_KERNELS                                                                   \
    void copyRows(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,  \
                  size_t rowBytes, size_t rows);                                           \
    void fillRows8(uint8_t* dst, ptrdiff_t step, size_t rowBytes, size_t rows,             \
                   uint8_t value);                                                         \
    void fillRows16(uint8_t* dst, ptrdiff_t step, size_t rowSamples, size_t rows,          \
                    uint16_t value);                                                       \
    void swapChannels3(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst,                \
                       ptrdiff_t dstStep, size_t width, size_t height);                    \
    void scale16To8(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep, \
                    size_t rowSamples, size_t rows);                                       \
    void grayTo3(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,   \
                 size_t width, size_t height);                                             \
    void copy3To4(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,  \
                  size_t width, size_t height, int colourOffset, uint8_t alpha);           \
    void copy4To3(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,  \
                  size_t width, size_t height);                                            \
    void mirrorRows(uint8_t* data, ptrdiff_t step, size_t rowBytes, size_t rows);          \
    void rotateLeft(const uint8_t* src, ptrdiff_t srcStep, size_t width, size_t height,    \
                    size_t pixelBytes, uint8_t* dst, ptrdiff_t dstStep);                   \
    void upsampleRowH2V1(const uint8_t* in, size_t inWidth, uint8_t* out,                  \
                         size_t outWidth);                                                 \
    void upsampleRowH2V2(const uint8_t* nearer, const uint8_t* farther, size_t inWidth,    \
                         uint8_t* out, size_t outWidth);                                   \
    void upsampleRowH1V2(const uint8_t* nearer, const uint8_t* farther, size_t width,      \
                         int bias, uint8_t* out);                                          \
    void ycbcrToRgb(const uint8_t* y, ptrdiff_t yStep, const uint8_t* cb, ptrdiff_t cbStep, \
                    const uint8_t* cr, ptrdiff_t crStep, uint8_t* dst, ptrdiff_t dstStep,  \
                    size_t width, size_t height);                                          \
    /* sum over taps of weights[t] * rows[t][i], rounded into fixed point (see above) */   \
    void resampleVertical8(const uint8_t* const* rows, const int32_t* weights, int taps,   \
                           size_t samples, int32_t* out);                                  \
    void resampleVertical16(const uint8_t* const* rows, const int32_t* weights, int taps,  \
                            size_t samples, int32_t* out);                                 \
    /* out[j] = sum over taps t of weights[t * n + j] * line[offsets[t * n + j]] */        \
    void resampleHorizontal8(const int32_t* line, const int32_t* offsets,                  \
                             const int32_t* weights, int taps, size_t n, uint8_t* out);    \
    void resampleHorizontal16(const int32_t* line, const int32_t* offsets,                 \
                              const int32_t* weights, int taps, size_t n, uint8_t* out);

namespace scalar {
VD_PIXEL_KERNELS
}
namespace vec {
VD_PIXEL_KERNELS
const char* targetName();

// Exact 2:1 horizontal pass: the same result as resampleHorizontal8/16 over the same
// tables, for tables in which every output pixel x in [xlo, xhi) reads source pixels
// 2x + first + t (t < taps) with one weight set. Such pixels are computed from
// de-interleaved channel planes without gathers; `planes` is scratch of
// sourcePixels * channels values.
void resampleHalf(const int32_t* line, int channels, size_t sourcePixels, int32_t* planes,
                  const int32_t* offsets, const int32_t* weights, int taps, size_t n,
                  size_t xlo, size_t xhi, int first, bool wide, uint8_t* out);
}

}  // namespace vd_platform
