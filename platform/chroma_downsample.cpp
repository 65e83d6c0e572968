// Chroma box down-sampling, scalar reference and vectorised form (one Highway source,
// dispatched at run time).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "platform/chroma_downsample.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>

HWY_BEFORE_NAMESPACE();
namespace vd_platform {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Both kernels read a pair of source bytes as one little-endian 16-bit lane: the low byte
// is the even sample, the high byte the odd one. Returns how many outputs were written
// (a multiple of the vector's lane count); the caller finishes the row.
#if HWY_TARGET == HWY_SCALAR
// One lane cannot hold a pair: the scalar rows do the whole row.
size_t H2V1Row(const uint8_t*, uint8_t*, size_t) { return 0; }
size_t H2V2Row(const uint8_t*, const uint8_t*, uint8_t*, size_t) { return 0; }
#else
size_t H2V1Row(const uint8_t* in, uint8_t* out, size_t n) {
    const hn::ScalableTag<uint16_t> d16;
    const hn::Repartition<uint8_t, decltype(d16)> d8;
    const hn::RebindToSigned<decltype(d16)> di16;
    const hn::Rebind<uint8_t, decltype(di16)> d8half;
    const size_t lanes = hn::Lanes(d16);
    // Blocks start at even output positions, so lane i always takes bias i & 1.
    const auto bias = hn::And(hn::Iota(d16, 0), hn::Set(d16, 1));
    const auto low = hn::Set(d16, 0xFF);
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const auto v = hn::BitCast(d16, hn::LoadU(d8, in + 2 * i));
        auto s = hn::Add(hn::Add(hn::And(v, low), hn::ShiftRight<8>(v)), bias);
        s = hn::ShiftRight<1>(s);
        hn::StoreU(hn::DemoteTo(d8half, hn::BitCast(di16, s)), d8half, out + i);
    }
    return i;
}

size_t H2V2Row(const uint8_t* in0, const uint8_t* in1, uint8_t* out, size_t n) {
    const hn::ScalableTag<uint16_t> d16;
    const hn::Repartition<uint8_t, decltype(d16)> d8;
    const hn::RebindToSigned<decltype(d16)> di16;
    const hn::Rebind<uint8_t, decltype(di16)> d8half;
    const size_t lanes = hn::Lanes(d16);
    const auto bias = hn::Add(hn::And(hn::Iota(d16, 0), hn::Set(d16, 1)), hn::Set(d16, 1));
    const auto low = hn::Set(d16, 0xFF);
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const auto a = hn::BitCast(d16, hn::LoadU(d8, in0 + 2 * i));
        const auto b = hn::BitCast(d16, hn::LoadU(d8, in1 + 2 * i));
        auto s = hn::Add(hn::And(a, low), hn::ShiftRight<8>(a));
        s = hn::Add(s, hn::Add(hn::And(b, low), hn::ShiftRight<8>(b)));
        s = hn::ShiftRight<2>(hn::Add(s, bias));
        hn::StoreU(hn::DemoteTo(d8half, hn::BitCast(di16, s)), d8half, out + i);
    }
    return i;
}
#endif

}  // namespace HWY_NAMESPACE
}  // namespace vd_platform
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "platform/chroma_downsample.h"

namespace vd_platform {

HWY_EXPORT(H2V1Row);
HWY_EXPORT(H2V2Row);

namespace {

// The scalar rows from output column `from` on; columns past the source width read the
// last source sample.
void h2v1RowScalar(const uint8_t* in, size_t width, uint8_t* out, size_t from, size_t n) {
    const size_t last = width - 1;
    for (size_t i = from; i < n; ++i) {
        const unsigned a = in[std::min(2 * i, last)];
        const unsigned b = in[std::min(2 * i + 1, last)];
        out[i] = static_cast<uint8_t>((a + b + (i & 1)) >> 1);
    }
}

void h2v2RowScalar(const uint8_t* in0, const uint8_t* in1, size_t width, uint8_t* out,
                   size_t from, size_t n) {
    const size_t last = width - 1;
    for (size_t i = from; i < n; ++i) {
        const size_t x0 = std::min(2 * i, last), x1 = std::min(2 * i + 1, last);
        const unsigned s = in0[x0] + in0[x1] + in1[x0] + in1[x1];
        out[i] = static_cast<uint8_t>((s + 1 + (i & 1)) >> 2);
    }
}

// Outputs whose two source columns both lie inside the row: the vector part's share.
size_t interiorOutputs(size_t srcWidth, size_t dstWidth) {
    return std::min(dstWidth, srcWidth / 2);
}

template <bool kVector>
void h2v1(const uint8_t* src, ptrdiff_t srcStep, size_t srcWidth, size_t srcRows, uint8_t* dst,
          ptrdiff_t dstStep, size_t dstWidth, size_t dstRows) {
    if (!src || !dst || srcWidth == 0 || srcRows == 0)
        return;
    const size_t interior = interiorOutputs(srcWidth, dstWidth);
    for (size_t r = 0; r < dstRows; ++r) {
        const uint8_t* in = src + static_cast<ptrdiff_t>(std::min(r, srcRows - 1)) * srcStep;
        uint8_t* out = dst + static_cast<ptrdiff_t>(r) * dstStep;
        size_t done = 0;
        if constexpr (kVector)
            done = HWY_DYNAMIC_DISPATCH(H2V1Row)(in, out, interior);
        h2v1RowScalar(in, srcWidth, out, done, dstWidth);
    }
}

template <bool kVector>
void h2v2(const uint8_t* src, ptrdiff_t srcStep, size_t srcWidth, size_t srcRows, uint8_t* dst,
          ptrdiff_t dstStep, size_t dstWidth, size_t dstRows) {
    if (!src || !dst || srcWidth == 0 || srcRows == 0)
        return;
    const size_t interior = interiorOutputs(srcWidth, dstWidth);
    // Rows past the source repeat the last reduced row, not a reduction of repeated source
    // rows: the library pads the reduced plane's bottom edge after it has reduced it.
    const size_t lastOut = (srcRows + 1) / 2 - 1;
    for (size_t r = 0; r < dstRows; ++r) {
        const size_t rr = std::min(r, lastOut);
        const size_t r0 = 2 * rr, r1 = std::min(2 * rr + 1, srcRows - 1);
        const uint8_t* in0 = src + static_cast<ptrdiff_t>(r0) * srcStep;
        const uint8_t* in1 = src + static_cast<ptrdiff_t>(r1) * srcStep;
        uint8_t* out = dst + static_cast<ptrdiff_t>(r) * dstStep;
        size_t done = 0;
        if constexpr (kVector)
            done = HWY_DYNAMIC_DISPATCH(H2V2Row)(in0, in1, out, interior);
        h2v2RowScalar(in0, in1, srcWidth, out, done, dstWidth);
    }
}

}  // namespace

void downsampleH2V1(const uint8_t* src, ptrdiff_t srcStep, size_t srcWidth, size_t srcRows,
                    uint8_t* dst, ptrdiff_t dstStep, size_t dstWidth, size_t dstRows) {
    h2v1<true>(src, srcStep, srcWidth, srcRows, dst, dstStep, dstWidth, dstRows);
}

void downsampleH2V2(const uint8_t* src, ptrdiff_t srcStep, size_t srcWidth, size_t srcRows,
                    uint8_t* dst, ptrdiff_t dstStep, size_t dstWidth, size_t dstRows) {
    h2v2<true>(src, srcStep, srcWidth, srcRows, dst, dstStep, dstWidth, dstRows);
}

void downsampleH2V1Reference(const uint8_t* src, ptrdiff_t srcStep, size_t srcWidth,
                             size_t srcRows, uint8_t* dst, ptrdiff_t dstStep, size_t dstWidth,
                             size_t dstRows) {
    h2v1<false>(src, srcStep, srcWidth, srcRows, dst, dstStep, dstWidth, dstRows);
}

void downsampleH2V2Reference(const uint8_t* src, ptrdiff_t srcStep, size_t srcWidth,
                             size_t srcRows, uint8_t* dst, ptrdiff_t dstStep, size_t dstWidth,
                             size_t dstRows) {
    h2v2<false>(src, srcStep, srcWidth, srcRows, dst, dstStep, dstWidth, dstRows);
}

}  // namespace vd_platform
#endif  // HWY_ONCE
