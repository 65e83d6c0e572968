// Vectorised accurate integer inverse DCT, one source for every x86 target, chosen at run
// time.
//
// Each 128-bit block of a vector holds one row of one JPEG block, so a vector carries the
// same row of 1, 2 or 4 neighbouring blocks and every step (both passes, the transposes)
// stays inside 128-bit blocks. The passes run on 16-bit samples and widen in the
// multiply-adds: every output is a sum of coefficient times constant, so pairs of inputs
// times pairs of constants give libjpeg's sums exactly, provided nothing overflows 16 bits
// in between. Every group of blocks is checked for that first; a group that could overflow
// (only damaged files have such coefficients) goes to the scalar reference, which is
// exact for any input. So both forms give the same bytes for every input.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "platform/jpeg_idct_hwy.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "platform/jpeg_idct.h"
#include "platform/pixels.h"

#include <algorithm>

HWY_BEFORE_NAMESPACE();
namespace vd_platform {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR
// One lane cannot hold a row of a block.
void IdctIslowBlocks(const int16_t* coef, size_t blocks, const uint16_t* quant, uint8_t* out,
                     ptrdiff_t stride) {
    idctIslowBlocksScalar(coef, blocks, quant, out, stride);
}
#else

// Limits under which the 16-bit passes are exact. Every output of a pass is a sum of
// inputs times constants of at most 11363 (which is about 2^13 * sqrt(2) * cos(pi/16)):
// - columns: with the absolute values of a column of dequantized coefficients summing to
//   at most 5900, its sums stay below 2^26, so they fit in 32 bits and the descaled
//   column (shifted right by 11) fits in 16 bits;
// - rows: with the absolute values of a row of that result summing to at most 65000, the
//   row sums stay below 2^30 and cannot overflow.
// Real images stay far below both: a column of dequantized coefficients of 8-bit samples
// sums to a few thousand at most, a row between the passes to about 25000.
constexpr uint16_t kMaxColumnSum = 5900;
constexpr uint16_t kMaxRowSum = 65000;

// A vector of the pair (lo, hi) in every 32-bit lane, for the multiply-adds.
template <class D>
HWY_INLINE hn::Vec<D> Pair(D d, int16_t lo, int16_t hi) {
    const hn::Repartition<int32_t, D> d32;
    const uint32_t bits = uint32_t(uint16_t(lo)) | uint32_t(uint16_t(hi)) << 16;
    return hn::BitCast(d, hn::Set(d32, int32_t(bits)));
}

// Sum over each pair of 16-bit lanes of a times k, in 32 bits.
template <class D>
HWY_INLINE hn::Vec<hn::Repartition<int32_t, D>> MulAddPairs(D, hn::Vec<D> a, hn::Vec<D> k) {
    const hn::Repartition<int32_t, D> d32;
    auto odd = hn::Zero(d32);
    const auto even = hn::ReorderWidenMulAccumulate(d32, a, k, hn::Zero(d32), odd);
    return hn::RearrangeToOddPlusEven(even, odd);
}

// One 8-point pass over half of the lanes: p04, p26, p13 and p57 hold inputs 0 and 4,
// 2 and 6, 1 and 3, 5 and 7 interleaved. The sums carry `round` and are shifted right by
// kShift. Each output is the sum of the same products as libjpeg's, grouped differently:
// the constants below are its rotations multiplied out.
template <int kShift, class D, class V = hn::Vec<D>, class V32 = hn::Vec<hn::Repartition<int32_t, D>>>
HWY_INLINE void Idct8Half(D d, V p04, V p26, V p13, V p57, V32 round, V32 (&o)[8]) {
    const V32 tmp0 = hn::Add(MulAddPairs(d, p04, Pair(d, 8192, 8192)), round);
    const V32 tmp1 = hn::Add(MulAddPairs(d, p04, Pair(d, 8192, -8192)), round);
    const V32 tmp2 = MulAddPairs(d, p26, Pair(d, 4433, 4433 - 15137));
    const V32 tmp3 = MulAddPairs(d, p26, Pair(d, 4433 + 6270, 4433));
    const V32 tmp10 = hn::Add(tmp0, tmp3), tmp13 = hn::Sub(tmp0, tmp3);
    const V32 tmp11 = hn::Add(tmp1, tmp2), tmp12 = hn::Sub(tmp1, tmp2);

    // Inputs 1, 3, 5, 7 with the odd part's constants multiplied out.
    const V32 odd3 = hn::Add(MulAddPairs(d, p13, Pair(d, 11363, 9633)),
                             MulAddPairs(d, p57, Pair(d, 6437, 2260)));
    const V32 odd2 = hn::Add(MulAddPairs(d, p13, Pair(d, 9633, -2259)),
                             MulAddPairs(d, p57, Pair(d, -11362, -6436)));
    const V32 odd1 = hn::Add(MulAddPairs(d, p13, Pair(d, 6437, -11362)),
                             MulAddPairs(d, p57, Pair(d, 2261, 9633)));
    const V32 odd0 = hn::Add(MulAddPairs(d, p13, Pair(d, 2260, -6436)),
                             MulAddPairs(d, p57, Pair(d, 9633, -11363)));

    o[0] = hn::ShiftRight<kShift>(hn::Add(tmp10, odd3));
    o[7] = hn::ShiftRight<kShift>(hn::Sub(tmp10, odd3));
    o[1] = hn::ShiftRight<kShift>(hn::Add(tmp11, odd2));
    o[6] = hn::ShiftRight<kShift>(hn::Sub(tmp11, odd2));
    o[2] = hn::ShiftRight<kShift>(hn::Add(tmp12, odd1));
    o[5] = hn::ShiftRight<kShift>(hn::Sub(tmp12, odd1));
    o[3] = hn::ShiftRight<kShift>(hn::Add(tmp13, odd0));
    o[4] = hn::ShiftRight<kShift>(hn::Sub(tmp13, odd0));
}

// One 8-point pass across the vectors v[0..7] (lane by lane), back into 16 bits.
template <int kShift, class D>
HWY_INLINE void Idct8(D d, hn::Vec<D> (&v)[8], int32_t round) {
    const hn::Repartition<int32_t, D> d32;
    const auto r = hn::Set(d32, round);
    hn::Vec<decltype(d32)> lo[8], hi[8];
    Idct8Half<kShift>(d, hn::InterleaveLower(d, v[0], v[4]), hn::InterleaveLower(d, v[2], v[6]),
                      hn::InterleaveLower(d, v[1], v[3]), hn::InterleaveLower(d, v[5], v[7]), r, lo);
    Idct8Half<kShift>(d, hn::InterleaveUpper(d, v[0], v[4]), hn::InterleaveUpper(d, v[2], v[6]),
                      hn::InterleaveUpper(d, v[1], v[3]), hn::InterleaveUpper(d, v[5], v[7]), r, hi);
    // The interleaves split each 128-bit block into its lower and upper four lanes, and
    // the demotion packs each block's halves back in that order.
    for (int k = 0; k < 8; ++k)
        v[k] = hn::ReorderDemote2To(d, lo[k], hi[k]);
}

// Transposes the 8 x 8 matrix held in each 128-bit block of v[0..7].
template <class D>
HWY_INLINE void Transpose(D d, hn::Vec<D> (&v)[8]) {
    const hn::Repartition<int32_t, D> d32;
    const hn::Repartition<int64_t, D> d64;
    hn::Vec<D> a[8];
    for (int i = 0; i < 4; ++i) {
        a[2 * i] = hn::InterleaveLower(d, v[2 * i], v[2 * i + 1]);
        a[2 * i + 1] = hn::InterleaveUpper(d, v[2 * i], v[2 * i + 1]);
    }
    // a[0]: rows 0, 1 of columns 0..3; a[1]: of columns 4..7; a[2], a[3]: rows 2, 3 ...
    hn::Vec<decltype(d32)> b[8];
    for (int i = 0; i < 2; ++i) {
        const auto x0 = hn::BitCast(d32, a[4 * i]), x1 = hn::BitCast(d32, a[4 * i + 1]);
        const auto y0 = hn::BitCast(d32, a[4 * i + 2]), y1 = hn::BitCast(d32, a[4 * i + 3]);
        b[4 * i] = hn::InterleaveLower(d32, x0, y0);      // columns 0, 1
        b[4 * i + 1] = hn::InterleaveUpper(d32, x0, y0);  // columns 2, 3
        b[4 * i + 2] = hn::InterleaveLower(d32, x1, y1);  // columns 4, 5
        b[4 * i + 3] = hn::InterleaveUpper(d32, x1, y1);  // columns 6, 7
    }
    // b[0..3] hold rows 0..3, b[4..7] rows 4..7, two columns each.
    for (int i = 0; i < 4; ++i) {
        const auto top = hn::BitCast(d64, b[i]), bottom = hn::BitCast(d64, b[4 + i]);
        v[2 * i] = hn::BitCast(d, hn::InterleaveLower(d64, top, bottom));
        v[2 * i + 1] = hn::BitCast(d, hn::InterleaveUpper(d64, top, bottom));
    }
}

// Row r of consecutive blocks, one per 128-bit block of the vector, starting at p (row r
// of the first block).
template <class D>
HWY_INLINE hn::Vec<D> LoadRowOfBlocks(D d, const int16_t* p) {
    if constexpr (hn::MaxLanes(D()) <= 8) {
        return hn::LoadU(d, p);
    } else {
        const hn::Half<D> dh;
        constexpr size_t kHalfBlocks = hn::MaxLanes(hn::Half<D>()) / 8;
        return hn::Combine(d, LoadRowOfBlocks(dh, p + 64 * kHalfBlocks), LoadRowOfBlocks(dh, p));
    }
}

// The inverse DCT of as many blocks as D has 128-bit blocks, with q[r] holding row r of
// the quantization steps in every 128-bit block; false, writing nothing, when a 16-bit
// pass could overflow on them.
template <class D>
HWY_INLINE bool IdctGroup(D d, const int16_t* coef, const hn::Vec<D> (&q)[8], uint8_t* out,
                          ptrdiff_t stride) {
    const hn::RebindToUnsigned<D> du;
    hn::Vec<D> v[8];
    auto hiBits = hn::Zero(du);
    auto sum = hn::Zero(du);
    for (int r = 0; r < 8; ++r) {
        const auto c = LoadRowOfBlocks(d, coef + 8 * r);
        const auto mag = hn::BitCast(du, hn::Abs(c));  // |-32768| reads as 32768
        const auto qu = hn::BitCast(du, q[r]);
        hiBits = hn::Or(hiBits, hn::MulHigh(mag, qu));
        sum = hn::SaturatedAdd(sum, hn::Mul(mag, qu));
        v[r] = hn::Mul(c, q[r]);  // exact once the checks pass
    }
    const auto zero = hn::Zero(du);
    if (!hn::AllTrue(du, hn::Eq(hn::Or(hiBits, hn::SaturatedSub(sum, hn::Set(du, kMaxColumnSum))), zero)))
        return false;

    Idct8<11>(d, v, 1 << 10);
    Transpose(d, v);
    sum = zero;
    for (int k = 0; k < 8; ++k)
        sum = hn::SaturatedAdd(sum, hn::BitCast(du, hn::Abs(v[k])));
    if (!hn::AllTrue(du, hn::Eq(hn::SaturatedSub(sum, hn::Set(du, kMaxRowSum)), zero)))
        return false;

    // Rounding and the centre of the sample range in one constant.
    Idct8<18>(d, v, (1 << 17) + (128 << 18));
    Transpose(d, v);
    const hn::Rebind<uint8_t, D> d8;
    for (int r = 0; r < 8; ++r)
        hn::StoreU(hn::DemoteTo(d8, v[r]), d8, out + r * stride);
    return true;
}

void IdctIslowBlocks(const int16_t* coef, size_t blocks, const uint16_t* quant, uint8_t* out,
                     ptrdiff_t stride) {
    // Steps above 32767 (16-bit tables, never seen in real files) are left to the reference.
    alignas(16) int16_t q16[64];
    uint16_t top = 0;
    for (int i = 0; i < 64; ++i) {
        top = std::max(top, quant[i]);
        q16[i] = int16_t(quant[i]);
    }
    if (top > 32767) {
        idctIslowBlocksScalar(coef, blocks, quant, out, stride);
        return;
    }
    const hn::ScalableTag<int16_t> d;
    constexpr size_t kGroup = hn::MaxLanes(d) / 8;  // blocks per vector
    size_t b = 0;
    if (blocks >= kGroup) {
        hn::Vec<decltype(d)> q[8];
        for (int r = 0; r < 8; ++r)
            q[r] = hn::LoadDup128(d, q16 + 8 * r);
        for (; b + kGroup <= blocks; b += kGroup) {
            if (!IdctGroup(d, coef + b * 64, q, out + b * 8, stride))
                idctIslowBlocksScalar(coef + b * 64, kGroup, quant, out + b * 8, stride);
        }
    }
    if (b == blocks)
        return;
    // The last blocks, fewer than a vector takes (or a single block, as callers with rows
    // placed apart pass them): one at a time in 128-bit vectors.
    const hn::CappedTag<int16_t, 8> d1;
    hn::Vec<decltype(d1)> q1[8];
    for (int r = 0; r < 8; ++r)
        q1[r] = hn::Load(d1, q16 + 8 * r);
    for (; b < blocks; ++b) {
        if (!IdctGroup(d1, coef + b * 64, q1, out + b * 8, stride))
            idctIslowBlocksScalar(coef + b * 64, 1, quant, out + b * 8, stride);
    }
}
#endif  // HWY_TARGET == HWY_SCALAR

}  // namespace HWY_NAMESPACE
}  // namespace vd_platform
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vd_platform {

HWY_EXPORT(IdctIslowBlocks);

void idctIslowBlocks(const int16_t* coef, size_t blocks, const uint16_t* quant, uint8_t* out,
                     ptrdiff_t stride) {
    onPixelPath(idctIslowBlocksScalar, HWY_DYNAMIC_DISPATCH(IdctIslowBlocks), coef, blocks,
                quant, out, stride);
}

}  // namespace vd_platform
#endif  // HWY_ONCE
