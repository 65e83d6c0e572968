// Vectorised integer filters and saturating arithmetic, one source for every x86 target.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "platform/intfilter_hwy.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "platform/intfilter.h"
#include "platform/intfilter_internal.h"
#include "platform/pixels.h"

HWY_BEFORE_NAMESPACE();
namespace vd_platform {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DI32 = hn::ScalableTag<int32_t>;
using D8Q = hn::Rebind<uint8_t, DI32>;  // as many bytes as DI32 has lanes

// Exact round(n / d), halves up, clamped to bytes and stored: a float quotient is at most
// one off for the magnitudes the argument check allows, and one integer correction fixes it.
HWY_INLINE void storeQuotient(hn::Vec<DI32> n, int32_t divisor, uint8_t* out) {
    const DI32 di;
    const hn::Rebind<float, DI32> df;
    const D8Q d8;
    const auto dv = hn::Set(di, divisor);
    // Adding half the divisor before flooring rounds halves up; for divisor 9, n = 13 gives 17 / 9
    // = 1 and n = 14 gives 18 / 9 = 2.
    const auto m = hn::Add(n, hn::Set(di, divisor / 2));
    // A float quotient floored towards minus infinity, so negative sums also round consistently;
    // example divisor 16, n = 40: m = 48, q = 3.
    auto q = hn::ConvertTo(di, hn::Floor(hn::Div(hn::ConvertTo(df, m), hn::Set(df, float(divisor)))));
    const auto r = hn::Sub(m, hn::Mul(q, dv));
    // The remainder r must land in 0 .. divisor - 1: a negative r means q was one too big, and r
    // of divisor or more means it was one too small.
    q = hn::IfThenElse(hn::Lt(r, hn::Zero(di)), hn::Sub(q, hn::Set(di, 1)), q);
    q = hn::IfThenElse(hn::Gt(r, hn::Set(di, divisor - 1)), hn::Add(q, hn::Set(di, 1)), q);
    // DemoteTo from int32 saturates, so negative quotients store 0 and ones above 255 store 255; n
    // = -40 with divisor 16 gives q = -2 and stores 0.
    hn::StoreU(hn::DemoteTo(d8, q), d8, out);
}

// One output row of a 1-D filter: tap i of pixel x reads first[i * tapStep + x].
HWY_INLINE void filterLine(const uint8_t* first, ptrdiff_t tapStep, int width,
                           const int32_t* kernel, int kernelSize, int divisor, uint8_t* out) {
    const DI32 di;
    const D8Q d8;
    const int n = int(hn::Lanes(di));
    int x = 0;
    // n int32 lanes per step; each tap loads n bytes, widens them and adds the weighted bytes into
    // the 32-bit sums.
    for (; x + n <= width; x += n) {
        auto sum = hn::Zero(di);
        for (int i = 0; i < kernelSize; ++i)
            sum = hn::Add(sum, hn::Mul(hn::PromoteTo(di, hn::LoadU(d8, first + i * tapStep + x)),
                                       hn::Set(di, kernel[i])));
        storeQuotient(sum, divisor, out + x);
    }
    // The columns left after the last full vector, from x on, go to filterPixels.
    filterPixels(first, tapStep, kernel, kernelSize, divisor, x, width, out);
}

bool FilterRow(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep, int width,
               int height, const int32_t* kernel, int kernelSize, int anchor, int divisor) {
    if (!filterArgsValid(src, srcStep, dst, dstStep, width, height, kernel, kernelSize, anchor,
                         divisor))
        return false;
    // first points anchor columns left of each row and taps step by one byte, so tap i reads src(x
    // - anchor + i, y).
    for (int y = 0; y < height; ++y)
        filterLine(src + y * srcStep - anchor, 1, width, kernel, kernelSize, divisor,
                   dst + y * dstStep);
    return true;
}

bool FilterColumn(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
                  int width, int height, const int32_t* kernel, int kernelSize, int anchor,
                  int divisor) {
    if (!filterArgsValid(src, srcStep, dst, dstStep, width, height, kernel, kernelSize, anchor,
                         divisor))
        return false;
    // first points anchor rows above and taps step by srcStep, so tap i reads src(x, y - anchor +
    // i).
    for (int y = 0; y < height; ++y)
        filterLine(src + (y - anchor) * srcStep, srcStep, width, kernel, kernelSize, divisor,
                   dst + y * dstStep);
    return true;
}

template <class Op, class ScalarOp>
HWY_INLINE void pointwise(const uint8_t* a, ptrdiff_t aStep, const uint8_t* b, ptrdiff_t bStep,
                          uint8_t* dst, ptrdiff_t dstStep, int width, int height, Op op,
                          ScalarOp scalarOp) {
    const hn::ScalableTag<uint8_t> d8;
    const int n = int(hn::Lanes(d8));
    for (int y = 0; y < height; ++y) {
        const uint8_t* ra = a + y * aStep;
        const uint8_t* rb = b + y * bStep;
        uint8_t* out = dst + y * dstStep;
        int x = 0;
        // Each vector is loaded from a and b before its store, so dst may be a or b; the tail uses
        // the scalar operation with the same result.
        for (; x + n <= width; x += n)
            hn::StoreU(op(hn::LoadU(d8, ra + x), hn::LoadU(d8, rb + x)), d8, out + x);
        for (; x < width; ++x)
            out[x] = scalarOp(ra[x], rb[x]);
    }
}

bool SubSat(const uint8_t* a, ptrdiff_t aStep, const uint8_t* b, ptrdiff_t bStep, uint8_t* dst,
            ptrdiff_t dstStep, int width, int height) {
    if (!pointArgsValid(a, b, dst, dstStep, width, height))
        return false;
    // SaturatedSub floors at 0, and the scalar lambda gives the same result for the columns left
    // after the last full vector.
    pointwise(
        a, aStep, b, bStep, dst, dstStep, width, height,
        [](auto va, auto vb) { return hn::SaturatedSub(va, vb); },
        [](int va, int vb) { return uint8_t(va > vb ? va - vb : 0); });
    return true;
}

bool AddSat(const uint8_t* a, ptrdiff_t aStep, const uint8_t* b, ptrdiff_t bStep, uint8_t* dst,
            ptrdiff_t dstStep, int width, int height) {
    if (!pointArgsValid(a, b, dst, dstStep, width, height))
        return false;
    pointwise(
        a, aStep, b, bStep, dst, dstStep, width, height,
        [](auto va, auto vb) { return hn::SaturatedAdd(va, vb); },
        [](int va, int vb) { return uint8_t(va + vb > 255 ? 255 : va + vb); });
    return true;
}

bool MulScaleSat(const uint8_t* src, ptrdiff_t srcStep, uint8_t value, int scaleShift,
                 uint8_t* dst, ptrdiff_t dstStep, int width, int height) {
    // src is passed for both inputs because this operation has only one.
    if (!pointArgsValid(src, src, dst, dstStep, width, height) || scaleShift < 0 ||
        scaleShift > 8)
        return false;
    const hn::ScalableTag<uint16_t> d16;
    const hn::RebindToSigned<decltype(d16)> di16;
    const hn::Rebind<uint8_t, decltype(d16)> d8;
    const int n = int(hn::Lanes(d16));
    // Half of 2^scaleShift for rounding half up; with a shift of 0 there is nothing to round, and
    // 1 << -1 would be undefined.
    const int round = scaleShift ? 1 << (scaleShift - 1) : 0;
    const auto vValue = hn::Set(d16, value);
    const auto vRound = hn::Set(d16, uint16_t(round));
    const auto vMax = hn::Set(d16, 255);
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = src + y * srcStep;
        uint8_t* out = dst + y * dstStep;
        int x = 0;
        for (; x + n <= width; x += n) {
            // At most 255 x 255 + 128: the product never leaves 16 bits.
            auto v = hn::Mul(hn::PromoteTo(d16, hn::LoadU(d8, row + x)), vValue);
            // Example: 200 x 200 with a shift of 7 is (40000 + 64) >> 7 = 313, which Min clamps to
            // 255.
            v = hn::Min(hn::ShiftRightSame(hn::Add(v, vRound), scaleShift), vMax);
            // After Min the values fit in a byte, so reading them as signed and demoting stores
            // them unchanged.
            hn::StoreU(hn::DemoteTo(d8, hn::BitCast(di16, v)), d8, out + x);
        }
        for (; x < width; ++x) {
            const int v = (row[x] * value + round) >> scaleShift;
            out[x] = uint8_t(v > 255 ? 255 : v);
        }
    }
    return true;
}

}  // namespace HWY_NAMESPACE
}  // namespace vd_platform
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vd_platform {

HWY_EXPORT(FilterRow);
HWY_EXPORT(FilterColumn);
HWY_EXPORT(SubSat);
HWY_EXPORT(AddSat);
HWY_EXPORT(MulScaleSat);

// onPixelPath chooses the scalar reference or the dispatched target; the wrappers below all work
// the same way.
bool filterRow_8u(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
                  int width, int height, const int32_t* kernel, int kernelSize, int anchor,
                  int divisor) {
    return onPixelPath(filterRow_8uScalar, HWY_DYNAMIC_DISPATCH(FilterRow), src, srcStep, dst,
                       dstStep, width, height, kernel, kernelSize, anchor, divisor);
}

bool filterColumn_8u(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
                     int width, int height, const int32_t* kernel, int kernelSize, int anchor,
                     int divisor) {
    return onPixelPath(filterColumn_8uScalar, HWY_DYNAMIC_DISPATCH(FilterColumn), src, srcStep, dst,
                       dstStep, width, height, kernel, kernelSize, anchor, divisor);
}

bool subSat_8u(const uint8_t* a, ptrdiff_t aStep, const uint8_t* b, ptrdiff_t bStep,
               uint8_t* dst, ptrdiff_t dstStep, int width, int height) {
    return onPixelPath(subSat_8uScalar, HWY_DYNAMIC_DISPATCH(SubSat), a, aStep, b, bStep, dst,
                       dstStep, width, height);
}

bool addSat_8u(const uint8_t* a, ptrdiff_t aStep, const uint8_t* b, ptrdiff_t bStep,
               uint8_t* dst, ptrdiff_t dstStep, int width, int height) {
    return onPixelPath(addSat_8uScalar, HWY_DYNAMIC_DISPATCH(AddSat), a, aStep, b, bStep, dst,
                       dstStep, width, height);
}

bool mulScaleSat_8u(const uint8_t* src, ptrdiff_t srcStep, uint8_t value, int scaleShift,
                    uint8_t* dst, ptrdiff_t dstStep, int width, int height) {
    return onPixelPath(mulScaleSat_8uScalar, HWY_DYNAMIC_DISPATCH(MulScaleSat), src, srcStep, value,
                       scaleShift, dst, dstStep, width, height);
}

}  // namespace vd_platform
#endif  // HWY_ONCE
