// Scalar references of the image primitives: plain loops, always built, the yardstick
// the vectorised kernels are tested against byte for byte.
#include "platform/pixel_kernels.h"

#include <algorithm>
#include <cstring>

namespace vd_platform::scalar {

// Row starts come from signed steps, so a negative step walks the rows upwards. No rows or
// zero-length rows write nothing.
void copyRows(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
              size_t rowBytes, size_t rows) {
    for (size_t r = 0; r < rows; ++r) {
        // Casting the row index to ptrdiff_t before multiplying keeps the product signed, so a
        // negative step gives an earlier address instead of a wrapped unsigned offset.
        const uint8_t* s = src + ptrdiff_t(r) * srcStep;
        uint8_t* d = dst + ptrdiff_t(r) * dstStep;
        for (size_t i = 0; i < rowBytes; ++i)
            d[i] = s[i];
    }
}

void fillRows8(uint8_t* dst, ptrdiff_t step, size_t rowBytes, size_t rows, uint8_t value) {
    for (size_t r = 0; r < rows; ++r) {
        uint8_t* d = dst + ptrdiff_t(r) * step;
        for (size_t i = 0; i < rowBytes; ++i)
            d[i] = value;
    }
}

// rowSamples counts 16-bit samples, so each row spans 2 * rowSamples bytes. store16 writes each
// sample at byte offset 2 * i, which need not be aligned, in whatever byte order it defines.
void fillRows16(uint8_t* dst, ptrdiff_t step, size_t rowSamples, size_t rows,
                uint16_t value) {
    for (size_t r = 0; r < rows; ++r) {
        uint8_t* d = dst + ptrdiff_t(r) * step;
        for (size_t i = 0; i < rowSamples; ++i)
            store16(d + 2 * i, value);
    }
}

// Reverses the order of the three bytes of each pixel, so the first and third channels trade
// places.
void swapChannels3(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
                   size_t width, size_t height) {
    for (size_t r = 0; r < height; ++r) {
        const uint8_t* s = src + ptrdiff_t(r) * srcStep;
        uint8_t* d = dst + ptrdiff_t(r) * dstStep;
        for (size_t x = 0; x < width; ++x) {
            // All three bytes are read before any is written, so src and dst may be the same
            // buffer.
            const uint8_t a = s[3 * x], b = s[3 * x + 1], c = s[3 * x + 2];
            d[3 * x] = c;
            d[3 * x + 1] = b;
            d[3 * x + 2] = a;
        }
    }
}

// rowSamples counts samples: each one takes 2 bytes in the source and 1 in the destination.
void scale16To8(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
                size_t rowSamples, size_t rows) {
    for (size_t r = 0; r < rows; ++r) {
        const uint8_t* s = src + ptrdiff_t(r) * srcStep;
        uint8_t* d = dst + ptrdiff_t(r) * dstStep;
        for (size_t i = 0; i < rowSamples; ++i) {
            // v is widened to 32 bits so v * 255 (at most 16 711 425) cannot overflow. v = 128
            // gives (32640 + 32895) >> 16 = 0 and v = 129 gives 65790 >> 16 = 1, either side of
            // one half; v = 65535 gives 255.
            const uint32_t v = load16(s + 2 * i);
            // Equals (v * 255 + 32767) / 65535, i.e. v * 255 / 65535 rounded.
            d[i] = uint8_t((v * 255 + 32895) >> 16);
        }
    }
}

void grayTo3(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
             size_t width, size_t height) {
    for (size_t r = 0; r < height; ++r) {
        const uint8_t* s = src + ptrdiff_t(r) * srcStep;
        uint8_t* d = dst + ptrdiff_t(r) * dstStep;
        for (size_t x = 0; x < width; ++x)
            d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = s[x];
    }
}

// Colour bytes keep their order. With colourOffset 0 they fill bytes 0 to 2 and alpha goes to byte
// 3. With colourOffset 1 they fill bytes 1 to 3 and alpha goes to byte 0.
void copy3To4(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
              size_t width, size_t height, int colourOffset, uint8_t alpha) {
    const int alphaAt = colourOffset == 0 ? 3 : 0;
    for (size_t r = 0; r < height; ++r) {
        const uint8_t* s = src + ptrdiff_t(r) * srcStep;
        uint8_t* d = dst + ptrdiff_t(r) * dstStep;
        for (size_t x = 0; x < width; ++x) {
            uint8_t* p = d + 4 * x;
            p[colourOffset] = s[3 * x];
            p[colourOffset + 1] = s[3 * x + 1];
            p[colourOffset + 2] = s[3 * x + 2];
            p[alphaAt] = alpha;
        }
    }
}

// Keeps bytes 0 to 2 of each 4-byte pixel and drops byte 3.
void copy4To3(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
              size_t width, size_t height) {
    for (size_t r = 0; r < height; ++r) {
        const uint8_t* s = src + ptrdiff_t(r) * srcStep;
        uint8_t* d = dst + ptrdiff_t(r) * dstStep;
        for (size_t x = 0; x < width; ++x) {
            d[3 * x] = s[4 * x];
            d[3 * x + 1] = s[4 * x + 1];
            d[3 * x + 2] = s[4 * x + 2];
        }
    }
}

void mirrorRows(uint8_t* data, ptrdiff_t step, size_t rowBytes, size_t rows) {
    // Swaps row top with row rows - 1 - top in place. With 5 rows it swaps 0 with 4 and 1 with 3,
    // then stops at 3 < 3 and leaves row 2 untouched; 0 or 1 rows swap nothing.
    for (size_t top = 0, bottom = rows; top + 1 < bottom; ++top) {
        --bottom;
        uint8_t* a = data + ptrdiff_t(top) * step;
        uint8_t* b = data + ptrdiff_t(bottom) * step;
        for (size_t i = 0; i < rowBytes; ++i)
            std::swap(a[i], b[i]);
    }
}

// Source pixel (x, y) lands in destination row width - 1 - x, column y. The destination is
// therefore height pixels wide and width rows tall, and the first source column becomes its last
// row. memcpy requires src and dst to be separate buffers.
void rotateLeft(const uint8_t* src, ptrdiff_t srcStep, size_t width, size_t height,
                size_t pixelBytes, uint8_t* dst, ptrdiff_t dstStep) {
    for (size_t y = 0; y < height; ++y)
        for (size_t x = 0; x < width; ++x)
            std::memcpy(dst + ptrdiff_t(width - 1 - x) * dstStep + y * pixelBytes,
                        src + ptrdiff_t(y) * srcStep + x * pixelBytes, pixelBytes);
}

// The two triangle filters below are the JPEG library's "fancy" up-sampling, including
// its rounding biases that alternate between the two outputs of one input sample.
void upsampleRowH2V1(const uint8_t* in, size_t inWidth, uint8_t* out, size_t outWidth) {
    if (inWidth == 0 || outWidth == 0)
        return;
    // Writes past outWidth are dropped, so an odd output width simply loses the last sample.
    auto put = [&](size_t i, int v) {
        if (i < outWidth)
            out[i] = uint8_t(v);
    };
    // One or two input samples are doubled instead: [a, b] gives a a b b. The min clamps the index
    // when outWidth exceeds 2 * inWidth.
    if (inWidth <= 2) {
        for (size_t i = 0; i < outWidth; ++i)
            out[i] = in[std::min(i / 2, inWidth - 1)];
        return;
    }
    put(0, in[0]);
    put(1, (in[0] * 3 + in[1] + 2) >> 2);
    // Each inner sample gives two outputs, weighted 3:1 towards itself. Output 2i also takes the
    // left neighbour with bias 1, and output 2i+1 takes the right neighbour with bias 2. For 10,
    // 20, 30 this gives out[2] = 71 >> 2 = 17 and out[3] = 92 >> 2 = 23.
    for (size_t i = 1; i + 1 < inWidth; ++i) {
        const int v = in[i] * 3;
        put(2 * i, (v + in[i - 1] + 1) >> 2);
        put(2 * i + 1, (v + in[i + 1] + 2) >> 2);
    }
    // The last pair mirrors the first. For 10, 20, 30 the whole row is 10, 13, 17, 23, 27, 30.
    const size_t last = inWidth - 1;
    put(2 * last, (in[last] * 3 + in[last - 1] + 1) >> 2);
    put(2 * last + 1, in[last]);
}

void upsampleRowH2V2(const uint8_t* nearer, const uint8_t* farther, size_t inWidth,
                     uint8_t* out, size_t outWidth) {
    if (inWidth == 0 || outWidth == 0)
        return;
    // Only the nearer row is used here; farther is ignored.
    if (inWidth <= 2) {
        // The library replicates such narrow planes in both directions.
        for (size_t i = 0; i < outWidth; ++i)
            out[i] = nearer[std::min(i / 2, inWidth - 1)];
        return;
    }
    auto put = [&](size_t i, int v) {
        if (i < outWidth)
            out[i] = uint8_t(v);
    };
    // Blends the two rows 3:1 but keeps the sum unshifted (0 to 1020), so each output divides by
    // 16 only once. For example, nearer 100 and farther 0 give 300, and (300 * 4 + 8) >> 4 = 75.
    auto colsum = [&](size_t i) { return nearer[i] * 3 + farther[i]; };
    int cur = colsum(0), next = colsum(1);
    put(0, (cur * 4 + 8) >> 4);
    put(1, (cur * 3 + next + 7) >> 4);
    // last, cur and next slide along the row, so each column sum is computed once.
    int last = cur;
    cur = next;
    // Inner outputs alternate bias 8 (towards the left) and bias 7 (towards the right).
    for (size_t i = 1; i + 1 < inWidth; ++i) {
        next = colsum(i + 1);
        put(2 * i, (cur * 3 + last + 8) >> 4);
        put(2 * i + 1, (cur * 3 + next + 7) >> 4);
        last = cur;
        cur = next;
    }
    const size_t l = inWidth - 1;
    put(2 * l, (cur * 3 + last + 8) >> 4);
    put(2 * l + 1, (cur * 4 + 7) >> 4);
}

// Vertical-only 3:1 blend with the caller's bias. For example, nearer 100, farther 0 and bias 1
// give 301 >> 2 = 75. Exactly width samples are written.
void upsampleRowH1V2(const uint8_t* nearer, const uint8_t* farther, size_t width, int bias,
                     uint8_t* out) {
    for (size_t i = 0; i < width; ++i)
        out[i] = uint8_t((nearer[i] * 3 + farther[i] + bias) >> 2);
}

// Cb and Cr are read at the same x as Y, so the chroma planes must already be at full resolution.
// Each pixel becomes 3 bytes.
void ycbcrToRgb(const uint8_t* y, ptrdiff_t yStep, const uint8_t* cb, ptrdiff_t cbStep,
                const uint8_t* cr, ptrdiff_t crStep, uint8_t* dst, ptrdiff_t dstStep,
                size_t width, size_t height) {
    for (size_t r = 0; r < height; ++r) {
        const uint8_t* py = y + ptrdiff_t(r) * yStep;
        const uint8_t* pb = cb + ptrdiff_t(r) * cbStep;
        const uint8_t* pr = cr + ptrdiff_t(r) * crStep;
        uint8_t* d = dst + ptrdiff_t(r) * dstStep;
        for (size_t x = 0; x < width; ++x)
            ycbcrPixelToRgb(py[x], pb[x], pr[x], d + 3 * x);
    }
}

// These four entry points run the shared templates over the whole range, from 0 to the sample
// count, with the matching 8- or 16-bit constants.
void resampleVertical8(const uint8_t* const* rows, const int32_t* weights, int taps,
                       size_t samples, int32_t* out) {
    verticalRange<1, kVerticalShift8>(rows, weights, taps, 0, samples, out);
}

void resampleVertical16(const uint8_t* const* rows, const int32_t* weights, int taps,
                        size_t samples, int32_t* out) {
    verticalRange<2, kVerticalShift16>(rows, weights, taps, 0, samples, out);
}

void resampleHorizontal8(const int32_t* line, const int32_t* offsets, const int32_t* weights,
                         int taps, size_t n, uint8_t* out) {
    horizontalRange<1, kHorizontalShift8>(line, offsets, weights, taps, n, 0, n, out);
}

void resampleHorizontal16(const int32_t* line, const int32_t* offsets, const int32_t* weights,
                          int taps, size_t n, uint8_t* out) {
    horizontalRange<2, kHorizontalShift16>(line, offsets, weights, taps, n, 0, n, out);
}

}  // namespace vd_platform::scalar
