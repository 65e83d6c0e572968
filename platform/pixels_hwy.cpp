// Vectorised image kernels, compiled once per instruction set and chosen at run time.
// Every kernel repeats its scalar reference's integer arithmetic exactly, lane by lane;
// row tails and edge samples go through the same formulas one sample at a time (inline:
// callers convert single rows, and a call into the reference per row costs more than
// the tail itself).
#undef HWY_TARGET_INCLUDE
// Highway re-includes this file through foreach_target.h once for each enabled instruction set.
// Each pass compiles the code between HWY_BEFORE_NAMESPACE and HWY_AFTER_NAMESPACE into its own
// HWY_NAMESPACE. The HWY_ONCE block at the end is compiled a single time and holds the dispatch
// tables and the vec:: entry points.
#define HWY_TARGET_INCLUDE "platform/pixels_hwy.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "hwy/highway.h"
#include "platform/pixel_kernels.h"

#include <algorithm>
#include <cstring>

// Opens the per-target region: Highway applies the current target's compiler attributes up to
// HWY_AFTER_NAMESPACE, so that target's intrinsics may be used below.
HWY_BEFORE_NAMESPACE();
namespace vd_platform {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D8 = hn::ScalableTag<uint8_t>;
using D32 = hn::ScalableTag<int32_t>;
using D8Q = hn::Rebind<uint8_t, D32>;    // as many bytes as there are 32-bit lanes
using D16Q = hn::Rebind<uint16_t, D32>;  // as many 16-bit lanes as 32-bit lanes
using DI16 = hn::ScalableTag<int16_t>;
using D8H = hn::Rebind<uint8_t, DI16>;  // as many bytes as 16-bit lanes

// a * b + c on 32-bit integer lanes (wrapping; every caller stays in range).
template <class V>
HWY_INLINE V MulAddI(V a, V b, V c) {
    // Plain multiply then add gives the exact integer a * b + c that the scalar tails compute.
    // Every use keeps the sum inside int32; Scale16To8 peaks at 65535 * 255 + 32895 = 16744320.
    return hn::Add(hn::Mul(a, b), c);
}

// Each row is copied as whole unaligned vectors of N bytes, then the last rowBytes mod N bytes one
// at a time. Rows are reached through their own steps, and rowBytes 0 or rows 0 writes nothing.
void CopyRows(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
              size_t rowBytes, size_t rows) {
    const D8 d;
    const size_t N = hn::Lanes(d);
    for (size_t r = 0; r < rows; ++r) {
        const uint8_t* s = src + ptrdiff_t(r) * srcStep;
        uint8_t* o = dst + ptrdiff_t(r) * dstStep;
        size_t i = 0;
        // The bound i + N <= rowBytes keeps every vector inside the row, so padding and the next
        // row are never touched. With N = 32 and rowBytes 70, the loop covers 64 bytes and the
        // tail the last 6.
        for (; i + N <= rowBytes; i += N)
            hn::StoreU(hn::LoadU(d, s + i), d, o + i);
        for (; i < rowBytes; ++i)
            o[i] = s[i];
    }
}

// Broadcasts value into one vector once, then stores it across each row: whole vectors first, then
// single bytes for the remainder.
void FillRows8(uint8_t* dst, ptrdiff_t step, size_t rowBytes, size_t rows, uint8_t value) {
    const D8 d;
    const size_t N = hn::Lanes(d);
    const auto v = hn::Set(d, value);
    for (size_t r = 0; r < rows; ++r) {
        uint8_t* o = dst + ptrdiff_t(r) * step;
        size_t i = 0;
        for (; i + N <= rowBytes; i += N)
            hn::StoreU(v, d, o + i);
        for (; i < rowBytes; ++i)
            o[i] = value;
    }
}

// Counts in 16-bit samples: sample i sits at byte 2 * i of the row. Each vector store writes N
// samples (2 * N bytes), and the tail uses store16 one sample at a time.
void FillRows16(uint8_t* dst, ptrdiff_t step, size_t rowSamples, size_t rows,
                uint16_t value) {
    const hn::ScalableTag<uint16_t> d16;
    const size_t N = hn::Lanes(d16);
    const auto v = hn::Set(d16, value);
    for (size_t r = 0; r < rows; ++r) {
        uint8_t* o = dst + ptrdiff_t(r) * step;
        size_t i = 0;
        for (; i + N <= rowSamples; i += N)
            hn::StoreU(v, d16, reinterpret_cast<uint16_t*>(o + 2 * i));
        for (; i < rowSamples; ++i)
            store16(o + 2 * i, value);
    }
}

// LoadInterleaved3 splits N three-byte pixels into one vector per channel, and storing them back
// as (c, b, a) reverses each pixel. The loop bound counts pixels while the addresses advance by 3
// * x bytes.
void SwapChannels3(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
                   size_t width, size_t height) {
    const D8 d;
    const size_t N = hn::Lanes(d);
    for (size_t r = 0; r < height; ++r) {
        const uint8_t* s = src + ptrdiff_t(r) * srcStep;
        uint8_t* o = dst + ptrdiff_t(r) * dstStep;
        size_t x = 0;
        for (; x + N <= width; x += N) {
            hn::Vec<D8> a, b, c;
            hn::LoadInterleaved3(d, s + 3 * x, a, b, c);
            // The whole block is loaded before anything is stored, and the store covers exactly
            // the bytes just read, which is what lets src equal dst.
            hn::StoreInterleaved3(c, b, a, d, o + 3 * x);
        }
        for (; x < width; ++x) {
            // All three bytes are read into locals before the first write, so in place (src ==
            // dst) the pixel is not overwritten before it is copied.
            const uint8_t a = s[3 * x], b = s[3 * x + 1], c = s[3 * x + 2];
            o[3 * x] = c;
            o[3 * x + 1] = b;
            o[3 * x + 2] = a;
        }
    }
}

// Each block takes N 16-bit samples (one per 32-bit lane), widens them to int32, computes (v * 255
// + 32895) >> 16, and narrows the result to bytes. The product needs more than 16 bits, hence the
// 32-bit lanes. Examples: v = 65535 gives 255, v = 32768 gives 8388735 >> 16 = 128, and v = 0
// gives 0.
void Scale16To8(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
                size_t rowSamples, size_t rows) {
    const D32 d32;
    const D16Q d16;
    const D8Q d8;
    const size_t N = hn::Lanes(d32);
    const auto k255 = hn::Set(d32, 255);
    const auto bias = hn::Set(d32, 32895);
    for (size_t r = 0; r < rows; ++r) {
        const uint8_t* s = src + ptrdiff_t(r) * srcStep;
        uint8_t* o = dst + ptrdiff_t(r) * dstStep;
        size_t i = 0;
        for (; i + N <= rowSamples; i += N) {
            const auto v = hn::PromoteTo(
                d32, hn::LoadU(d16, reinterpret_cast<const uint16_t*>(s + 2 * i)));
            const auto q = hn::ShiftRight<16>(MulAddI(v, k255, bias));
            // The shifted values already lie in 0..255, so this DemoteTo never has to saturate.
            hn::StoreU(hn::DemoteTo(d8, q), d8, o + i);
        }
        for (; i < rowSamples; ++i)
            o[i] = uint8_t((uint32_t(load16(s + 2 * i)) * 255 + 32895) >> 16);
    }
}

// Each gray byte is written three times as one interleaved pixel, so an output row is 3 * width
// bytes. An in-place call would overwrite gray bytes before they are read.
void GrayTo3(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
             size_t width, size_t height) {
    const D8 d;
    const size_t N = hn::Lanes(d);
    for (size_t r = 0; r < height; ++r) {
        const uint8_t* s = src + ptrdiff_t(r) * srcStep;
        uint8_t* o = dst + ptrdiff_t(r) * dstStep;
        size_t x = 0;
        for (; x + N <= width; x += N) {
            const auto g = hn::LoadU(d, s + x);
            hn::StoreInterleaved3(g, g, g, d, o + 3 * x);
        }
        for (; x < width; ++x)
            o[3 * x] = o[3 * x + 1] = o[3 * x + 2] = s[x];
    }
}

void Copy3To4(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
              size_t width, size_t height, int colourOffset, uint8_t alpha) {
    const D8 d;
    const size_t N = hn::Lanes(d);
    const auto va = hn::Set(d, alpha);
    // Index of the alpha byte in each four-byte pixel. Colours at bytes 0..2 leave byte 3 for
    // alpha, and colours at 1..3 leave byte 0. For example, colourOffset 1 and source (10, 20, 30)
    // give (alpha, 10, 20, 30).
    const int alphaAt = colourOffset == 0 ? 3 : 0;
    for (size_t r = 0; r < height; ++r) {
        const uint8_t* s = src + ptrdiff_t(r) * srcStep;
        uint8_t* o = dst + ptrdiff_t(r) * dstStep;
        size_t x = 0;
        for (; x + N <= width; x += N) {
            hn::Vec<D8> a, b, c;
            hn::LoadInterleaved3(d, s + 3 * x, a, b, c);
            // The vector path picks the layout per block by reordering the four vectors in the
            // interleaved store, so it writes the same bytes as the tail's indexed stores.
            if (colourOffset == 0)
                hn::StoreInterleaved4(a, b, c, va, d, o + 4 * x);
            else
                hn::StoreInterleaved4(va, a, b, c, d, o + 4 * x);
        }
        for (; x < width; ++x) {
            uint8_t* p = o + 4 * x;
            p[colourOffset] = s[3 * x];
            p[colourOffset + 1] = s[3 * x + 1];
            p[colourOffset + 2] = s[3 * x + 2];
            p[alphaAt] = alpha;
        }
    }
}

void Copy4To3(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
              size_t width, size_t height) {
    const D8 d;
    const size_t N = hn::Lanes(d);
    for (size_t r = 0; r < height; ++r) {
        const uint8_t* s = src + ptrdiff_t(r) * srcStep;
        uint8_t* o = dst + ptrdiff_t(r) * dstStep;
        size_t x = 0;
        for (; x + N <= width; x += N) {
            hn::Vec<D8> a, b, c, e;
            // LoadInterleaved4 needs a vector for every channel, so byte 3 lands in e and is never
            // stored. Each block reads 4 * N bytes and writes 3 * N.
            hn::LoadInterleaved4(d, s + 4 * x, a, b, c, e);
            hn::StoreInterleaved3(a, b, c, d, o + 3 * x);
        }
        for (; x < width; ++x) {
            o[3 * x] = s[4 * x];
            o[3 * x + 1] = s[4 * x + 1];
            o[3 * x + 2] = s[4 * x + 2];
        }
    }
}

// Swaps row top with row bottom as the two move toward each other. For 5 rows it swaps (0, 4) and
// (1, 3), then stops at top 2, leaving the middle row in place. With 0 or 1 rows nothing is
// swapped.
void MirrorRows(uint8_t* data, ptrdiff_t step, size_t rowBytes, size_t rows) {
    const D8 d;
    const size_t N = hn::Lanes(d);
    for (size_t top = 0, bottom = rows; top + 1 < bottom; ++top) {
        --bottom;
        uint8_t* a = data + ptrdiff_t(top) * step;
        uint8_t* b = data + ptrdiff_t(bottom) * step;
        size_t i = 0;
        for (; i + N <= rowBytes; i += N) {
            // Both vectors are loaded before either is stored, so the two rows exchange contents
            // without a scratch row.
            const auto va = hn::LoadU(d, a + i);
            const auto vb = hn::LoadU(d, b + i);
            hn::StoreU(vb, d, a + i);
            hn::StoreU(va, d, b + i);
        }
        for (; i < rowBytes; ++i)
            std::swap(a[i], b[i]);
    }
}

void UpsampleRowH2V1(const uint8_t* in, size_t inWidth, uint8_t* out, size_t outWidth) {
    // The vector path needs at least three input samples and outputs up to index 2 * inWidth - 2.
    // Narrower inputs and shorter outputs go to the scalar reference instead.
    if (inWidth <= 2 || outWidth < 2 * inWidth - 1) {
        // Narrow rows, or an output that stops inside the row: the reference does it.
        scalar::upsampleRowH2V1(in, inWidth, out, outWidth);
        return;
    }
    const DI16 d16;
    const D8H d8;
    const size_t N = hn::Lanes(d16);
    const auto three = hn::Set(d16, 3);
    const auto one = hn::Set(d16, 1);
    const auto two = hn::Set(d16, 2);
    // At the left edge, the first output repeats in[0]. The second output weights in[0] by 3 and
    // in[1] by 1 with the odd bias 2, just like any interior odd output.
    out[0] = in[0];
    out[1] = uint8_t((in[0] * 3 + in[1] + 2) >> 2);
    size_t i = 1;
    // Block i produces outputs 2 * i to 2 * i + 2 * N - 1 and reads in[i - 1] through in[i + N].
    // The strict bound keeps in[i + N] inside the row, so the final input sample, which has no
    // right neighbour, is always left for the edge code below.
    for (; i + N < inWidth; i += N) {  // in[i + N] must exist
        // Sums stay at most 3 * 255 + 255 + 2 = 1022, so 16-bit lanes suffice and each vector
        // holds twice as many samples as 32-bit lanes would.
        const auto a = hn::Mul(hn::PromoteTo(d16, hn::LoadU(d8, in + i)), three);
        const auto l = hn::PromoteTo(d16, hn::LoadU(d8, in + i - 1));
        const auto r = hn::PromoteTo(d16, hn::LoadU(d8, in + i + 1));
        const auto even = hn::ShiftRight<2>(hn::Add(hn::Add(a, l), one));
        const auto odd = hn::ShiftRight<2>(hn::Add(hn::Add(a, r), two));
        // Even outputs blend with the left neighbour using bias 1, odd outputs with the right
        // neighbour using bias 2. For example, inputs (10, 20, 40) around i give even (60 + 10 +
        // 1) >> 2 = 17 and odd (60 + 40 + 2) >> 2 = 25.
        hn::StoreInterleaved2(hn::DemoteTo(d8, even), hn::DemoteTo(d8, odd), d8, out + 2 * i);
    }
    for (; i + 1 < inWidth; ++i) {
        const int v = in[i] * 3;
        out[2 * i] = uint8_t((v + in[i - 1] + 1) >> 2);
        out[2 * i + 1] = uint8_t((v + in[i + 1] + 2) >> 2);
    }
    // At the right edge, the last even output still blends with its left neighbour, and the last
    // odd output repeats in[last]. That odd output is written only when outWidth reaches 2 *
    // inWidth; with inWidth 5 and outWidth 9, out[8] is written but out[9] is not.
    const size_t last = inWidth - 1;
    out[2 * last] = uint8_t((in[last] * 3 + in[last - 1] + 1) >> 2);
    if (2 * last + 1 < outWidth)
        out[2 * last + 1] = in[last];
}

void UpsampleRowH2V2(const uint8_t* nearer, const uint8_t* farther, size_t inWidth,
                     uint8_t* out, size_t outWidth) {
    // Same fallback as the one-row form: narrow chroma rows, and outputs that stop before 2 *
    // inWidth - 1, go to the reference.
    if (inWidth <= 2 || outWidth < 2 * inWidth - 1) {
        scalar::upsampleRowH2V2(nearer, farther, inWidth, out, outWidth);
        return;
    }
    const DI16 d16;
    const D8H d8;
    const size_t N = hn::Lanes(d16);
    const auto three = hn::Set(d16, 3);
    const auto seven = hn::Set(d16, 7);
    const auto eight = hn::Set(d16, 8);
    // colsum is the vertical step, 3 * nearer + farther, with weight 4. The horizontal step then
    // takes three times the centre column plus one neighbour column, for a total weight of 16,
    // hence the shift by 4. Even outputs round with bias 8, odd outputs with bias 7.
    auto colsum = [&](size_t i) { return nearer[i] * 3 + farther[i]; };
    auto colsumV = [&](size_t i) {
        return hn::Add(hn::Mul(hn::PromoteTo(d16, hn::LoadU(d8, nearer + i)), three),
                       hn::PromoteTo(d16, hn::LoadU(d8, farther + i)));
    };
    {
        const int cur = colsum(0), next = colsum(1);
        // At the left edge the neighbour column is the column itself, so the first output is (4 *
        // colsum(0) + 8) >> 4.
        out[0] = uint8_t((cur * 4 + 8) >> 4);
        out[1] = uint8_t((cur * 3 + next + 7) >> 4);
    }
    size_t i = 1;
    for (; i + N < inWidth; i += N) {
        // The largest sum is 3 * 1020 + 1020 + 8 = 4088, which fits in int16, so the whole 2x2
        // filter runs in 16-bit lanes.
        const auto cur = hn::Mul(colsumV(i), three);
        const auto last = colsumV(i - 1);
        const auto next = colsumV(i + 1);
        const auto even = hn::ShiftRight<4>(hn::Add(hn::Add(cur, last), eight));
        const auto odd = hn::ShiftRight<4>(hn::Add(hn::Add(cur, next), seven));
        hn::StoreInterleaved2(hn::DemoteTo(d8, even), hn::DemoteTo(d8, odd), d8, out + 2 * i);
    }
    for (; i + 1 < inWidth; ++i) {
        const int cur = colsum(i) * 3;
        out[2 * i] = uint8_t((cur + colsum(i - 1) + 8) >> 4);
        out[2 * i + 1] = uint8_t((cur + colsum(i + 1) + 7) >> 4);
    }
    // The right edge mirrors the left: the last odd output, written only when outWidth allows,
    // uses its own column four times.
    const size_t l = inWidth - 1;
    out[2 * l] = uint8_t((colsum(l) * 3 + colsum(l - 1) + 8) >> 4);
    if (2 * l + 1 < outWidth)
        out[2 * l + 1] = uint8_t((colsum(l) * 4 + 7) >> 4);
}

void UpsampleRowH1V2(const uint8_t* nearer, const uint8_t* farther, size_t width, int bias,
                     uint8_t* out) {
    // No horizontal neighbours are involved, so there is no narrow-width fallback: any width,
    // including 0, runs the vector loop and then the per-sample tail.
    const DI16 d16;
    const D8H d8;
    const size_t N = hn::Lanes(d16);
    const auto three = hn::Set(d16, 3);
    const auto b = hn::Set(d16, int16_t(bias));
    size_t i = 0;
    for (; i + N <= width; i += N) {
        // Before the shift the value is at most 1022, which fits in 16-bit lanes. The bias decides
        // ties: nearer 10 and farther 0 give 31 >> 2 = 7 with bias 1, and 32 >> 2 = 8 with bias 2.
        const auto v = hn::Add(hn::Mul(hn::PromoteTo(d16, hn::LoadU(d8, nearer + i)), three),
                               hn::Add(hn::PromoteTo(d16, hn::LoadU(d8, farther + i)), b));
        hn::StoreU(hn::DemoteTo(d8, hn::ShiftRight<2>(v)), d8, out + i);
    }
    for (; i < width; ++i)
        out[i] = uint8_t((nearer[i] * 3 + farther[i] + bias) >> 2);
}

// Luma and both chroma planes are read at the same row r and column x, so cb and cr must already
// be width x height. Each dst row receives 3 * width bytes.
void YcbcrToRgb(const uint8_t* y, ptrdiff_t yStep, const uint8_t* cb, ptrdiff_t cbStep,
                const uint8_t* cr, ptrdiff_t crStep, uint8_t* dst, ptrdiff_t dstStep,
                size_t width, size_t height) {
    const D32 d32;
    const D8Q d8;
    const size_t N = hn::Lanes(d32);
    const auto k128 = hn::Set(d32, 128);
    const auto half = hn::Set(d32, 32768);
    const auto crR = hn::Set(d32, kCrToR);
    const auto cbG = hn::Set(d32, kCbToG);
    const auto crG = hn::Set(d32, kCrToG);
    const auto cbB = hn::Set(d32, kCbToB);
    for (size_t r = 0; r < height; ++r) {
        const uint8_t* py = y + ptrdiff_t(r) * yStep;
        const uint8_t* pb = cb + ptrdiff_t(r) * cbStep;
        const uint8_t* pr = cr + ptrdiff_t(r) * crStep;
        uint8_t* o = dst + ptrdiff_t(r) * dstStep;
        size_t x = 0;
        for (; x + N <= width; x += N) {
            const auto yy = hn::PromoteTo(d32, hn::LoadU(d8, py + x));
            // Subtracting 128 centres Cb and Cr on 0, so the products can be negative. Each term
            // adds 32768 before the arithmetic shift by 16, rounding the fixed-point product to
            // the nearest integer.
            const auto b = hn::Sub(hn::PromoteTo(d32, hn::LoadU(d8, pb + x)), k128);
            const auto c = hn::Sub(hn::PromoteTo(d32, hn::LoadU(d8, pr + x)), k128);
            const auto vr = hn::Add(yy, hn::ShiftRight<16>(MulAddI(c, crR, half)));
            // Green adds both chroma products before one shift, so it is rounded once rather than
            // once per term.
            const auto vg = hn::Add(
                yy, hn::ShiftRight<16>(MulAddI(b, cbG, MulAddI(c, crG, half))));
            const auto vb = hn::Add(yy, hn::ShiftRight<16>(MulAddI(b, cbB, half)));
            // DemoteTo saturates int32 to 0..255, which clamps out-of-range colours: a red sum of
            // 300 is stored as 255, and -5 as 0.
            hn::StoreInterleaved3(hn::DemoteTo(d8, vr), hn::DemoteTo(d8, vg),
                                  hn::DemoteTo(d8, vb), d8, o + 3 * x);
        }
        for (; x < width; ++x)
            ycbcrPixelToRgb(py[x], pb[x], pr[x], o + 3 * x);
    }
}

// Computes one output row of the vertical pass. Tap t reads source row rows[t] and applies the
// single weight weights[t] to every sample. The int32 sum is rounded by adding 1 << (kShift - 1)
// and shifting right by kShift, and it stays int32. samples counts values rather than pixels, and
// kBytes selects 8- or 16-bit source samples.
template <int kBytes, int kShift>
void VerticalPass(const uint8_t* const* rows, const int32_t* weights, int taps,
                  size_t samples, int32_t* out) {
    const D32 d32;
    const size_t N = hn::Lanes(d32);
    const auto bias = hn::Set(d32, 1 << (kShift - 1));
    auto load = [&](const uint8_t* p) {
        if constexpr (kBytes == 1)
            return hn::PromoteTo(d32, hn::LoadU(D8Q(), p));
        else
            return hn::PromoteTo(d32, hn::LoadU(D16Q(), reinterpret_cast<const uint16_t*>(p)));
    };
    size_t i = 0;
    for (; i + N <= samples; i += N) {
        auto sum = hn::Zero(d32);
        for (int t = 0; t < taps; ++t)
            sum = MulAddI(hn::Set(d32, weights[t]), load(rows[t] + kBytes * i), sum);
        hn::StoreU(hn::ShiftRight<kShift>(hn::Add(sum, bias)), d32, out + i);
    }
    // Samples from i, the first one the vector loop did not cover, up to samples go through
    // verticalRange with the same template arguments.
    verticalRange<kBytes, kShift>(rows, weights, taps, i, samples, out);
}

void ResampleVertical8(const uint8_t* const* rows, const int32_t* weights, int taps,
                       size_t samples, int32_t* out) {
    VerticalPass<1, kVerticalShift8>(rows, weights, taps, samples, out);
}
void ResampleVertical16(const uint8_t* const* rows, const int32_t* weights, int taps,
                        size_t samples, int32_t* out) {
    VerticalPass<2, kVerticalShift16>(rows, weights, taps, samples, out);
}

// Weights and offsets are stored tap-major: entry t * n + j is tap t of output sample j. This lets
// the N consecutive outputs of a block load their tap-t offsets and weights as one contiguous
// vector.
template <int kBytes, int kShift>
void HorizontalPass(const int32_t* line, const int32_t* offsets, const int32_t* weights,
                    int taps, size_t n, uint8_t* out) {
    const D32 d32;
    const size_t N = hn::Lanes(d32);
    const auto bias = hn::Set(d32, 1 << (kShift - 1));
    size_t j = 0;
    for (; j + N <= n; j += N) {
        auto sum = hn::Zero(d32);
        for (int t = 0; t < taps; ++t) {
            const size_t at = size_t(t) * n + j;
            // offsets are element indices into line, not byte offsets. GatherIndex fetches
            // line[offsets[at + k]] for each lane k, so neighbouring outputs may read any
            // positions.
            const auto v = hn::GatherIndex(d32, line, hn::LoadU(d32, offsets + at));
            sum = MulAddI(hn::LoadU(d32, weights + at), v, sum);
        }
        const auto q = hn::ShiftRight<kShift>(hn::Add(sum, bias));
        // The narrowing store saturates to 0..255 or 0..65535, so overshoot from negative-lobed
        // filters such as Catmull-Rom or Lanczos is clamped here. A 16-bit output sample j lands
        // at byte 2 * j.
        if constexpr (kBytes == 1)
            hn::StoreU(hn::DemoteTo(D8Q(), q), D8Q(), out + j);
        else
            hn::StoreU(hn::DemoteTo(D16Q(), q), D16Q(), reinterpret_cast<uint16_t*>(out + 2 * j));
    }
    // horizontalRange finishes outputs j to n from the same tables, so every row tail uses the
    // vector loop's rounding.
    horizontalRange<kBytes, kShift>(line, offsets, weights, taps, n, j, n, out);
}

void ResampleHorizontal8(const int32_t* line, const int32_t* offsets, const int32_t* weights,
                         int taps, size_t n, uint8_t* out) {
    HorizontalPass<1, kHorizontalShift8>(line, offsets, weights, taps, n, out);
}
void ResampleHorizontal16(const int32_t* line, const int32_t* offsets, const int32_t* weights,
                          int taps, size_t n, uint8_t* out) {
    HorizontalPass<2, kHorizontalShift16>(line, offsets, weights, taps, n, out);
}

// Samples k, k + 2, k + 4, ... of a plane: the even or odd half of the pairs at k or k - 1.
HWY_INLINE hn::Vec<D32> EverySecond(const int32_t* plane, ptrdiff_t k) {
    const D32 d;
    hn::Vec<D32> even, odd;
    // For even k the pairs start at plane[k], and the even lanes hold k, k + 2, and so on. For odd
    // k they start one earlier at k - 1, and the odd lanes hold k, k + 2, and so on. Either way 2
    // * N values are read, and the highest index touched is at most k + 2 * N - 1.
    if ((k & 1) == 0) {
        hn::LoadInterleaved2(d, plane + k, even, odd);
        return even;
    }
    hn::LoadInterleaved2(d, plane + k - 1, even, odd);
    return odd;
}

// Narrows one vector of 32-bit values per channel to the lanes of dn and stores them as
// interleaved pixels.
template <int kChannels, class DN>
HWY_INLINE void StorePixels(DN dn, const hn::Vec<D32>* q, hn::TFromD<DN>* o) {
    // The store form is chosen at compile time. Each narrowing saturates, and the store writes
    // kChannels * Lanes(dn) samples from o.
    if constexpr (kChannels == 1)
        hn::StoreU(hn::DemoteTo(dn, q[0]), dn, o);
    else if constexpr (kChannels == 2)
        hn::StoreInterleaved2(hn::DemoteTo(dn, q[0]), hn::DemoteTo(dn, q[1]), dn, o);
    else if constexpr (kChannels == 3)
        hn::StoreInterleaved3(hn::DemoteTo(dn, q[0]), hn::DemoteTo(dn, q[1]),
                              hn::DemoteTo(dn, q[2]), dn, o);
    else
        hn::StoreInterleaved4(hn::DemoteTo(dn, q[0]), hn::DemoteTo(dn, q[1]),
                              hn::DemoteTo(dn, q[2]), hn::DemoteTo(dn, q[3]), dn, o);
}

// A horizontal pass for an exact 2:1 reduction: output pixel x in [xlo, xhi) uses source pixels 2
// * x + first + t. Since positions follow from x alone, no gather is needed. x, xlo and xhi count
// pixels, while n and the horizontalRange bounds count samples, hence the factors of kChannels.
template <int kBytes, int kShift, int kChannels>
void HalfPass(const int32_t* line, size_t sourcePixels, int32_t* planes, const int32_t* offsets,
              const int32_t* weights, int taps, size_t n, size_t xlo, size_t xhi, int first,
              uint8_t* out) {
    const D32 d;
    const size_t N = hn::Lanes(d);
    // Pixels before xlo and from xhi on are handled first through the general tables, as samples 0
    // to xlo * kChannels and xhi * kChannels to n.
    horizontalRange<kBytes, kShift>(line, offsets, weights, taps, n, 0, xlo * kChannels, out);
    horizontalRange<kBytes, kShift>(line, offsets, weights, taps, n, xhi * kChannels, n, out);

    // With one channel, line is already a plane of consecutive pixels. With more, planes must hold
    // kChannels * sourcePixels values and receives one plane per channel, so every-second-pixel
    // loads need no channel stride.
    const int32_t* plane[4] = {line, line, line, line};
    if constexpr (kChannels > 1) {
        int32_t* p[4];
        for (int c = 0; c < kChannels; ++c) {
            p[c] = planes + size_t(c) * sourcePixels;
            plane[c] = p[c];
        }
        size_t i = 0;
        for (; i + N <= sourcePixels; i += N) {
            hn::Vec<D32> a, b, c, e;
            if constexpr (kChannels == 2) {
                hn::LoadInterleaved2(d, line + 2 * i, a, b);
            } else if constexpr (kChannels == 3) {
                hn::LoadInterleaved3(d, line + 3 * i, a, b, c);
                hn::StoreU(c, d, p[2] + i);
            } else {
                hn::LoadInterleaved4(d, line + 4 * i, a, b, c, e);
                hn::StoreU(c, d, p[2] + i);
                hn::StoreU(e, d, p[3] + i);
            }
            hn::StoreU(a, d, p[0] + i);
            hn::StoreU(b, d, p[1] + i);
        }
        // Source pixels past the last whole vector are split one at a time, so every plane is
        // complete before filtering starts.
        for (; i < sourcePixels; ++i)
            for (int c = 0; c < kChannels; ++c)
                p[c][i] = line[i * kChannels + size_t(c)];
    }

    const auto bias = hn::Set(d, 1 << (kShift - 1));
    // Up to 16 tap weights are broadcast once and reused for every block. They come from the first
    // sample of pixel xlo, so the vector loop requires every pixel in [xlo, xhi) to share those
    // weights. vt keeps w from being indexed past 16.
    hn::Vec<D32> w[16];
    const int vt = std::min(taps, 16);
    for (int t = 0; t < vt; ++t)
        w[t] = hn::Set(d, weights[size_t(t) * n + xlo * kChannels]);
    // Vector blocks run only while three conditions hold: there are at most 16 taps, the block
    // ends at or before xhi, and the block's last load stays inside the source. For example, N =
    // 8, first = -1, taps = 4 and 100 source pixels give 2 * (x + 7) + 3 <= 99, which allows block
    // starts up to x = 41.
    size_t x = xlo;
    // The last load of a block reads up to sample 2 (x + N - 1) + first + taps.
    for (; taps <= 16 && x + N <= xhi &&
           int64_t(2 * (x + N - 1)) + first + taps <= int64_t(sourcePixels) - 1;
         x += N) {
        hn::Vec<D32> q[kChannels];
        for (int c = 0; c < kChannels; ++c) {
            auto sum = hn::Zero(d);
            for (int t = 0; t < taps; ++t)
                sum = MulAddI(w[t], EverySecond(plane[c], ptrdiff_t(2 * x) + first + t), sum);
            q[c] = hn::ShiftRight<kShift>(hn::Add(sum, bias));
        }
        if constexpr (kBytes == 1)
            StorePixels<kChannels>(D8Q(), q, out + x * kChannels);
        else
            StorePixels<kChannels>(D16Q(), q, reinterpret_cast<uint16_t*>(out) + x * kChannels);
    }
    // horizontalRange does whatever the vector loop left between x and xhi, which is all of that
    // range when taps exceed 16. As a result, every sample in [0, n) is written exactly once.
    horizontalRange<kBytes, kShift>(line, offsets, weights, taps, n, x * kChannels,
                                    xhi * kChannels, out);
}

// Selects the HalfPass instantiation: wide picks 16-bit samples, and any channel count other than
// 1, 2 or 3 runs the four-channel form, so callers must pass 1 to 4.
void ResampleHalf(const int32_t* line, int channels, size_t sourcePixels, int32_t* planes,
                  const int32_t* offsets, const int32_t* weights, int taps, size_t n,
                  size_t xlo, size_t xhi, int first, bool wide, uint8_t* out) {
// The macro only spells out the long argument list, and it is undefined again before the function
// ends.
#define VD_HALF(bytes, shift, ch) \
    HalfPass<bytes, shift, ch>(line, sourcePixels, planes, offsets, weights, taps, n, xlo, xhi, \
                               first, out)
    if (wide) {
        switch (channels) {
        case 1: VD_HALF(2, kHorizontalShift16, 1); break;
        case 2: VD_HALF(2, kHorizontalShift16, 2); break;
        case 3: VD_HALF(2, kHorizontalShift16, 3); break;
        default: VD_HALF(2, kHorizontalShift16, 4); break;
        }
    } else {
        switch (channels) {
        case 1: VD_HALF(1, kHorizontalShift8, 1); break;
        case 2: VD_HALF(1, kHorizontalShift8, 2); break;
        case 3: VD_HALF(1, kHorizontalShift8, 3); break;
        default: VD_HALF(1, kHorizontalShift8, 4); break;
        }
    }
#undef VD_HALF
}

// Names the target this copy was compiled for, so after dispatch it reports the one actually
// chosen.
const char* TargetName() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace vd_platform
// Closes the per-target region opened by HWY_BEFORE_NAMESPACE.
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vd_platform {

// Each HWY_EXPORT builds a table with one pointer per compiled target, which HWY_DYNAMIC_DISPATCH
// indexes with the best target the processor supports.
HWY_EXPORT(CopyRows);
HWY_EXPORT(FillRows8);
HWY_EXPORT(FillRows16);
HWY_EXPORT(SwapChannels3);
HWY_EXPORT(Scale16To8);
HWY_EXPORT(GrayTo3);
HWY_EXPORT(Copy3To4);
HWY_EXPORT(Copy4To3);
HWY_EXPORT(MirrorRows);
HWY_EXPORT(UpsampleRowH2V1);
HWY_EXPORT(UpsampleRowH2V2);
HWY_EXPORT(UpsampleRowH1V2);
HWY_EXPORT(YcbcrToRgb);
HWY_EXPORT(ResampleVertical8);
HWY_EXPORT(ResampleVertical16);
HWY_EXPORT(ResampleHorizontal8);
HWY_EXPORT(ResampleHorizontal16);
HWY_EXPORT(ResampleHalf);
HWY_EXPORT(TargetName);

namespace vec {

// Each vec:: function forwards its arguments unchanged through the dispatch table, so its
// signature must match the per-target kernel exactly.
void copyRows(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
              size_t rowBytes, size_t rows) {
    HWY_DYNAMIC_DISPATCH(CopyRows)(src, srcStep, dst, dstStep, rowBytes, rows);
}
void fillRows8(uint8_t* dst, ptrdiff_t step, size_t rowBytes, size_t rows, uint8_t value) {
    HWY_DYNAMIC_DISPATCH(FillRows8)(dst, step, rowBytes, rows, value);
}
void fillRows16(uint8_t* dst, ptrdiff_t step, size_t rowSamples, size_t rows,
                uint16_t value) {
    HWY_DYNAMIC_DISPATCH(FillRows16)(dst, step, rowSamples, rows, value);
}
void swapChannels3(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
                   size_t width, size_t height) {
    HWY_DYNAMIC_DISPATCH(SwapChannels3)(src, srcStep, dst, dstStep, width, height);
}
void scale16To8(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
                size_t rowSamples, size_t rows) {
    HWY_DYNAMIC_DISPATCH(Scale16To8)(src, srcStep, dst, dstStep, rowSamples, rows);
}
void grayTo3(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
             size_t width, size_t height) {
    HWY_DYNAMIC_DISPATCH(GrayTo3)(src, srcStep, dst, dstStep, width, height);
}
void copy3To4(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
              size_t width, size_t height, int colourOffset, uint8_t alpha) {
    HWY_DYNAMIC_DISPATCH(Copy3To4)(src, srcStep, dst, dstStep, width, height, colourOffset,
                                   alpha);
}
void copy4To3(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
              size_t width, size_t height) {
    HWY_DYNAMIC_DISPATCH(Copy4To3)(src, srcStep, dst, dstStep, width, height);
}
void mirrorRows(uint8_t* data, ptrdiff_t step, size_t rowBytes, size_t rows) {
    HWY_DYNAMIC_DISPATCH(MirrorRows)(data, step, rowBytes, rows);
}
void upsampleRowH2V1(const uint8_t* in, size_t inWidth, uint8_t* out, size_t outWidth) {
    HWY_DYNAMIC_DISPATCH(UpsampleRowH2V1)(in, inWidth, out, outWidth);
}
void upsampleRowH2V2(const uint8_t* nearer, const uint8_t* farther, size_t inWidth,
                     uint8_t* out, size_t outWidth) {
    HWY_DYNAMIC_DISPATCH(UpsampleRowH2V2)(nearer, farther, inWidth, out, outWidth);
}
void upsampleRowH1V2(const uint8_t* nearer, const uint8_t* farther, size_t width, int bias,
                     uint8_t* out) {
    HWY_DYNAMIC_DISPATCH(UpsampleRowH1V2)(nearer, farther, width, bias, out);
}
void ycbcrToRgb(const uint8_t* y, ptrdiff_t yStep, const uint8_t* cb, ptrdiff_t cbStep,
                const uint8_t* cr, ptrdiff_t crStep, uint8_t* dst, ptrdiff_t dstStep,
                size_t width, size_t height) {
    HWY_DYNAMIC_DISPATCH(YcbcrToRgb)(y, yStep, cb, cbStep, cr, crStep, dst, dstStep, width,
                                     height);
}
void resampleVertical8(const uint8_t* const* rows, const int32_t* weights, int taps,
                       size_t samples, int32_t* out) {
    HWY_DYNAMIC_DISPATCH(ResampleVertical8)(rows, weights, taps, samples, out);
}
void resampleVertical16(const uint8_t* const* rows, const int32_t* weights, int taps,
                        size_t samples, int32_t* out) {
    HWY_DYNAMIC_DISPATCH(ResampleVertical16)(rows, weights, taps, samples, out);
}
void resampleHorizontal8(const int32_t* line, const int32_t* offsets, const int32_t* weights,
                         int taps, size_t n, uint8_t* out) {
    HWY_DYNAMIC_DISPATCH(ResampleHorizontal8)(line, offsets, weights, taps, n, out);
}
void resampleHorizontal16(const int32_t* line, const int32_t* offsets, const int32_t* weights,
                          int taps, size_t n, uint8_t* out) {
    HWY_DYNAMIC_DISPATCH(ResampleHorizontal16)(line, offsets, weights, taps, n, out);
}
void resampleHalf(const int32_t* line, int channels, size_t sourcePixels, int32_t* planes,
                  const int32_t* offsets, const int32_t* weights, int taps, size_t n,
                  size_t xlo, size_t xhi, int first, bool wide, uint8_t* out) {
    HWY_DYNAMIC_DISPATCH(ResampleHalf)(line, channels, sourcePixels, planes, offsets, weights,
                                       taps, n, xlo, xhi, first, wide, out);
}
// Goes through the same dispatch table as the kernels, so the name it returns is the target those
// kernels run on.
const char* targetName() { return HWY_DYNAMIC_DISPATCH(TargetName)(); }

// A quarter turn moves bytes and computes nothing; what costs is the column-wise walk
// through one of the two buffers. Walking square blocks keeps both sides of a block in
// the cache, with the pixel size fixed at compile time for the sizes tiles use.
template <size_t kBytes>
static void rotateBlocks(const uint8_t* src, ptrdiff_t srcStep, size_t width, size_t height,
                         size_t bytes, uint8_t* dst, ptrdiff_t dstStep) {
    // Blocks are 32 source rows by 32 columns. yEnd and xEnd cut edge blocks short, so sizes that
    // are not multiples of 32 need no special case.
    constexpr size_t kBlock = 32;
    // kBytes 0 marks the runtime-sized form; for 1, 3 and 4 bytes, n is a compile-time constant
    // for memcpy.
    const size_t n = kBytes ? kBytes : bytes;
    for (size_t by = 0; by < height; by += kBlock) {
        const size_t yEnd = std::min(height, by + kBlock);
        for (size_t bx = 0; bx < width; bx += kBlock) {
            const size_t xEnd = std::min(width, bx + kBlock);
            for (size_t x = bx; x < xEnd; ++x) {
                // Source column x becomes destination row width - 1 - x, and source row y becomes
                // destination column y at byte y * n. With width 4, column 0 goes to row 3 and
                // column 3 to row 0.
                uint8_t* out = dst + ptrdiff_t(width - 1 - x) * dstStep;
                for (size_t y = by; y < yEnd; ++y)
                    std::memcpy(out + y * n, src + ptrdiff_t(y) * srcStep + x * n, n);
            }
        }
    }
}

// Uses no vector instructions, so it lives outside the per-target code. Pixel sizes 1, 3 and 4 get
// fixed-size copies, and every other size uses the runtime size.
void rotateLeft(const uint8_t* src, ptrdiff_t srcStep, size_t width, size_t height,
                size_t pixelBytes, uint8_t* dst, ptrdiff_t dstStep) {
    switch (pixelBytes) {
    case 1: rotateBlocks<1>(src, srcStep, width, height, 1, dst, dstStep); break;
    case 3: rotateBlocks<3>(src, srcStep, width, height, 3, dst, dstStep); break;
    case 4: rotateBlocks<4>(src, srcStep, width, height, 4, dst, dstStep); break;
    default: rotateBlocks<0>(src, srcStep, width, height, pixelBytes, dst, dstStep); break;
    }
}

}  // namespace vec
}  // namespace vd_platform
#endif  // HWY_ONCE
