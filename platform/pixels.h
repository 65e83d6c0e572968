// Image primitives under the pixel buffers, codecs and the pyramid engine.
//
// Every primitive has a plain scalar reference that is always built and a vectorised
// form chosen at run time (Highway: SSSE3, SSE4, AVX2 or AVX-512 as the processor
// allows). Both give the same bytes; setPixelPath(scalar) forces the reference so that
// tests and benchmarks can compare the two.
//
// Conventions: rows are addressed through a byte step (ptrdiff_t, may differ from the
// row's byte count); widths and heights are pixels; callers pass sizes that fit their
// buffers (the pixel buffer checks them before it calls in). Nothing here prints.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vd_platform {

enum class PixelPath { vectorised, scalar };

// Process-wide choice of implementation; the vectorised one by default.
void setPixelPath(PixelPath path);
PixelPath pixelPath();
// For this layer's own entry points: calls `reference` when the scalar path is chosen and
// `vectorised` otherwise; both take the same arguments.
template <class Fn, class... Args>
inline auto onPixelPath(Fn reference, Fn vectorised, Args... args) {
    return (pixelPath() == PixelPath::scalar ? reference : vectorised)(args...);
}
// Name of the instruction set the vectorised path runs on here (e.g. "AVX2").
const char* vectorTargetName();

// ---- Allocation -----------------------------------------------------------------------

// Rows start on 64-byte boundaries: the step is rowBytes rounded up to 64.
inline constexpr size_t kRowAlignment = 64;

// Allocates rows x rowBytes with padded rows; null when either is not positive, the
// total overflows, or memory is short. *step receives the padded row step.
uint8_t* allocRows(int64_t rowBytes, int64_t rows, ptrdiff_t* step);
void freeRows(uint8_t* data);

// ---- Copies and fills -----------------------------------------------------------------

void copyRows(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
              size_t rowBytes, size_t rows);
void fillRows8(uint8_t* dst, ptrdiff_t step, size_t rowBytes, size_t rows, uint8_t value);
// rowSamples 16-bit samples per row.
void fillRows16(uint8_t* dst, ptrdiff_t step, size_t rowSamples, size_t rows, uint16_t value);

// Copies width x height pixels of pixelBytes each to dst (the top-left of the bordered
// area) at (left, top), and fills the border by repeating the nearest edge pixel: the
// first and last columns outward, then the first and last (already widened) rows.
void copyWithBorder(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
                    size_t width, size_t height, size_t pixelBytes, size_t left, size_t top,
                    size_t right, size_t bottom);

// Reverses the order of the three channels of every pixel (BGR <-> RGB); src may be dst.
void swapChannels3(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
                   size_t width, size_t height);

// 16-bit samples onto 8 bits, full range onto full range: round(v * 255 / 65535).
void scale16To8(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
                size_t rowSamples, size_t rows);

// One 8-bit channel into three equal channels.
void grayTo3(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
             size_t width, size_t height);

// Three channels into four: the colours land at byte colourOffset (0 or 1) of every
// four-byte pixel, the remaining byte gets alpha.
void copy3To4(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
              size_t width, size_t height, int colourOffset, uint8_t alpha);

// Four channels into three: byte 3 of every pixel is dropped.
void copy4To3(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
              size_t width, size_t height);

// Reverses the order of the rows in place (top row becomes the bottom row).
void mirrorRows(uint8_t* data, ptrdiff_t step, size_t rowBytes, size_t rows);

// A quarter turn counterclockwise, nearest neighbour: source pixel (x, y) of the
// width x height source lands at (y, width - 1 - x) of dst, which is height pixels wide
// and width high. pixelBytes 1 to 8; src and dst must not overlap.
void rotateLeft(const uint8_t* src, ptrdiff_t srcStep, size_t width, size_t height,
                size_t pixelBytes, uint8_t* dst, ptrdiff_t dstStep);

// ---- JPEG colour steps (libjpeg's own arithmetic) --------------------------------------

// Doubles one chroma row horizontally with the triangle filter ("fancy" up-sampling):
// inWidth samples in, outWidth (<= 2 * inWidth) out. Rows of one or two samples are
// doubled by repetition, as the JPEG library does.
void upsampleRowH2V1(const uint8_t* in, size_t inWidth, uint8_t* out, size_t outWidth);

// One output row of 2x2 triangle up-sampling: `nearer` is the chroma row the output row
// lies in, `farther` the adjacent chroma row on its side (the row itself at an edge).
void upsampleRowH2V2(const uint8_t* nearer, const uint8_t* farther, size_t inWidth,
                     uint8_t* out, size_t outWidth);

// One output row of vertical 2:1 triangle up-sampling, (3 * nearer + farther + bias) / 4
// per sample: bias 1 for the upper output row of a chroma row, 2 for the lower one.
void upsampleRowH1V2(const uint8_t* nearer, const uint8_t* farther, size_t width, int bias,
                     uint8_t* out);

// JFIF (full-range BT.601) Y, Cb, Cr planes into interleaved R, G, B.
void ycbcrToRgb(const uint8_t* y, ptrdiff_t yStep, const uint8_t* cb, ptrdiff_t cbStep,
                const uint8_t* cr, ptrdiff_t crStep, uint8_t* dst, ptrdiff_t dstStep,
                size_t width, size_t height);

// ---- Separable resampling -------------------------------------------------------------

enum class ResampleFilter {
    nearest,  // the source pixel under the output pixel's centre
    linear,   // tent, radius 1
    cubic,    // two-parameter cubic (B, C), radius 2: (1, 0) B-spline, (0, 0.5) Catmull-Rom
    lanczos,  // Lanczos, radius 3
    super,    // area average: every source pixel weighted by its overlap
};

struct ResampleKernel {
    ResampleFilter filter = ResampleFilter::linear;
    double b = 1.0;  // cubic only
    double c = 0.0;  // cubic only
};

// One image for the resampler: top-left pixel, row step in bytes, size in pixels.
struct PixelRect {
    const uint8_t* data = nullptr;
    ptrdiff_t step = 0;
    int width = 0;
    int height = 0;
};
struct MutablePixelRect {
    uint8_t* data = nullptr;
    ptrdiff_t step = 0;
    int width = 0;
    int height = 0;
};

// Resamples the whole of src onto the whole of dst. Output pixel centres map to source
// positions by x_src = (x_dst + 0.5) / scaleX - 0.5, with scaleX = dst width / src width
// unless a positive factor is given (a factor-0.5 halving of an odd width keeps exact
// 2:1 geometry). Interpolating filters keep their radius when reducing (a 2:1 linear
// reduction is the 2x2 box); super-sampling averages the covered area. Samples beyond
// the source are its nearest edge sample. channels 1 to 4 of 8-bit samples, or 1 to 4
// of 16-bit samples (bitsPerSample 16, native-endian). Returns false for a size that is
// not positive, an unsupported layout or a kernel parameter out of range; the result
// does not depend on the path.
bool resample(const PixelRect& src, const MutablePixelRect& dst, int channels,
              int bitsPerSample, const ResampleKernel& kernel, double factorX = 0.0,
              double factorY = 0.0);

}  // namespace vd_platform
