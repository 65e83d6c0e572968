// Vectorised 2:1 reductions, one source for every x86 target, chosen at run time.
// All arithmetic is exact 16-bit integer work, so the bytes equal the scalar references.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "platform/halving_hwy.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#include <hwy/aligned_allocator.h>

#include "platform/halving.h"
#include "platform/halving_internal.h"
#include "platform/pixels.h"

#include <algorithm>

HWY_BEFORE_NAMESPACE();
namespace vd_platform {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D16 = hn::ScalableTag<uint16_t>;
using D8H = hn::Rebind<uint8_t, D16>;  // as many bytes as D16 has lanes
using D8 = hn::ScalableTag<uint8_t>;

// Loads 2N bytes from p and splits them into even and odd positions, widened to 16 bits.
HWY_INLINE void loadPairs(const uint8_t* p, hn::Vec<D16>& even, hn::Vec<D16>& odd) {
    const D16 d16;
#if HWY_TARGET == HWY_SCALAR
    // The scalar target has one lane, so a pair is just the two bytes p[0] and p[1].
    even = hn::Set(d16, p[0]);
    odd = hn::Set(d16, p[1]);
#else
    const D8H d8;
    const size_t n = hn::Lanes(d16);
    // Each load is N bytes; together they cover bytes p[0] to p[2N - 1].
    const auto lo = hn::PromoteTo(d16, hn::LoadU(d8, p));
    const auto hi = hn::PromoteTo(d16, hn::LoadU(d8, p + n));
    // ConcatEven puts the even lanes of lo in the lower half and those of hi in the upper, so lane
    // k of even is p[2k] and lane k of odd is p[2k + 1].
    even = hn::ConcatEven(d16, hi, lo);
    odd = hn::ConcatOdd(d16, hi, lo);
#endif
}

// Values are at most 255 after the caller's shift; narrow and store N bytes.
HWY_INLINE void storeBytes(hn::Vec<D16> v, uint8_t* out) {
    const D16 d16;
    const hn::RebindToSigned<D16> di16;
    const D8H d8;
    (void)d16;
    // DemoteTo from signed 16 bits saturates to 0..255; as the values are already at most 255, the
    // result is the exact byte.
    hn::StoreU(hn::DemoteTo(d8, hn::BitCast(di16, v)), d8, out);
}

bool PyrDownGauss(const uint8_t* src, ptrdiff_t srcStep, int srcWidth, int srcHeight,
                  int channels, uint8_t* dst, ptrdiff_t dstStep, int dstWidth, int dstHeight) {
    if (!gaussArgsValid(src, srcStep, srcWidth, srcHeight, channels, dst, dstStep, dstWidth,
                        dstHeight))
        return false;
    const D16 d16;
    const D8H d8;
    const size_t n = hn::Lanes(d16);
    // vsum holds interleaved samples, channels per pixel, across the whole source row.
    const size_t samples = size_t(srcWidth) * channels;

    // Vertical sums of one output row (full source width, all channels), then each channel
    // as its own row, then the output bytes of each channel before they are interleaved
    // again: the horizontal 2:1 step is simplest on one channel at a time.
    auto vsum = hwy::AllocateAligned<uint16_t>(samples + n);
    // Two padding samples on each side for the 5-tap window plus 2n of slack, so the vector loads
    // of the horizontal step stay inside the buffer: with x + n <= dstWidth <= (srcWidth + 1) / 2,
    // the last index read is at most srcWidth + 4.
    const size_t planeLen = size_t(srcWidth) + 4 + 2 * n;
    auto planes = hwy::AllocateAligned<uint16_t>(planeLen * channels);
    const size_t outLen = size_t(dstWidth) + n;
    auto outPlanes = hwy::AllocateAligned<uint8_t>(outLen * channels);
    if (!vsum || !planes || !outPlanes)
        return false;
    // Zeroed once, so that the slack lanes read by vector loads hold defined values.
    std::fill(planes.get(), planes.get() + planeLen * channels, uint16_t(0));

    // The vertical sum is at most 16 x 255 = 4080 and the horizontal one at most 16 x 4080 =
    // 65280, plus 128 for rounding gives 65408, so 16-bit lanes never wrap.
    const auto k4 = hn::Set(d16, 4);
    const auto k6 = hn::Set(d16, 6);
    const auto round = hn::Set(d16, 128);

    for (int y = 0; y < dstHeight; ++y) {
        const uint8_t* r[5];
        for (int j = 0; j < 5; ++j)
            r[j] = src + std::clamp(2 * y + j - 2, 0, srcHeight - 1) * srcStep;

        size_t s = 0;
        for (; s + n <= samples; s += n) {
            const auto a = hn::PromoteTo(d16, hn::LoadU(d8, r[0] + s));
            const auto b = hn::PromoteTo(d16, hn::LoadU(d8, r[1] + s));
            const auto c = hn::PromoteTo(d16, hn::LoadU(d8, r[2] + s));
            const auto e = hn::PromoteTo(d16, hn::LoadU(d8, r[3] + s));
            const auto f = hn::PromoteTo(d16, hn::LoadU(d8, r[4] + s));
            const auto sum = hn::Add(hn::Add(a, f),
                                     hn::Add(hn::Mul(hn::Add(b, e), k4), hn::Mul(c, k6)));
            // An aligned Store is allowed because vsum comes from AllocateAligned and s only
            // advances in steps of n from 0.
            hn::Store(sum, d16, vsum.get() + s);
        }
        // The columns the vector loop left over get the same 1 4 6 4 1 weights, one sample at a
        // time.
        for (; s < samples; ++s)
            vsum[s] = uint16_t(r[0][s] + r[4][s] + 4 * (r[1][s] + r[3][s]) + 6 * r[2][s]);

        uint8_t* out = dst + y * dstStep;
        // Each channel as its own row, with two replicated samples at both ends.
        int i = 0;
        // For three channels, LoadInterleaved3 splits 3n interleaved sums into the three planes at
        // once, starting after the two left padding samples; the scalar loop below then continues
        // from pixel i.
        if (channels == 3) {
            for (; i + int(n) <= srcWidth; i += int(n)) {
                hn::Vec<D16> c0, c1, c2;
                hn::LoadInterleaved3(d16, vsum.get() + size_t(i) * 3, c0, c1, c2);
                hn::StoreU(c0, d16, planes.get() + 2 + i);
                hn::StoreU(c1, d16, planes.get() + planeLen + 2 + i);
                hn::StoreU(c2, d16, planes.get() + 2 * planeLen + 2 + i);
            }
        }
        for (int ch = 0; ch < channels; ++ch) {
            uint16_t* p = planes.get() + ch * planeLen;
            for (int k = (channels == 3 ? i : 0); k < srcWidth; ++k)
                p[k + 2] = vsum[size_t(k) * channels + ch];
            // The two left pads copy column 0 (p[2]), and the two right pads copy the last column
            // (p[srcWidth + 1]), which gives the edge replication of the horizontal pass.
            p[0] = p[1] = p[2];
            p[srcWidth + 2] = p[srcWidth + 3] = p[srcWidth + 1];

            uint8_t* o = channels == 1 ? out : outPlanes.get() + ch * outLen;
            int x = 0;
            // Output x is centred on plane column 2x + 2; the three interleaved loads give its
            // five taps at 2x .. 2x + 4 for n outputs, and the odd lanes of the third load go
            // unused.
            for (; x + int(n) <= dstWidth; x += int(n)) {
                hn::Vec<D16> a, b, c, dd, e, unused;
                hn::LoadInterleaved2(d16, p + 2 * x, a, b);
                hn::LoadInterleaved2(d16, p + 2 * x + 2, c, dd);
                hn::LoadInterleaved2(d16, p + 2 * x + 4, e, unused);
                auto sum = hn::Add(hn::Add(a, e),
                                   hn::Add(hn::Mul(hn::Add(b, dd), k4), hn::Mul(c, k6)));
                // The weights sum to 256, so adding 128 and shifting by 8 rounds to nearest,
                // exactly as the scalar reference does.
                sum = hn::ShiftRight<8>(hn::Add(sum, round));
                storeBytes(sum, o + x);
            }
            // The remaining outputs use the same weights and rounding in scalar form.
            for (; x < dstWidth; ++x) {
                const uint16_t* q = p + 2 * x;
                const int sum = q[0] + q[4] + 4 * (q[1] + q[3]) + 6 * q[2];
                o[x] = uint8_t((sum + 128) >> 8);
            }
        }
        // Channels back into pixels.
        if (channels == 1)
            continue;
        int x = 0;
        // Only three channels have a vectorised interleave; other channel counts, and the tail, go
        // through the byte loop below.
        if (channels == 3) {
            const D8 d8full;
            const int n8 = int(hn::Lanes(d8full));
            const uint8_t* o0 = outPlanes.get();
            for (; x + n8 <= dstWidth; x += n8)
                hn::StoreInterleaved3(hn::LoadU(d8full, o0 + x), hn::LoadU(d8full, o0 + outLen + x),
                                      hn::LoadU(d8full, o0 + 2 * outLen + x), d8full,
                                      out + size_t(x) * 3);
        }
        for (; x < dstWidth; ++x)
            for (int ch = 0; ch < channels; ++ch)
                out[size_t(x) * channels + ch] = outPlanes[ch * outLen + x];
    }
    return true;
}

bool TentHalve(const uint8_t* src, ptrdiff_t srcStep, int srcWidth, int srcHeight,
               uint8_t* dst, ptrdiff_t dstStep) {
    if (!tentArgsValid(src, srcStep, srcWidth, srcHeight, dst, dstStep))
        return false;
    const D16 d16;
    const int n = int(hn::Lanes(d16));
    const int dw = srcWidth / 2;
    const int dh = srcHeight / 2;
    // Example: W = 40 gives dw = 20 and lastFullColumn = 18, because output 19 would need source
    // column 40.
    const int lastFullColumn = (srcWidth & 1) ? dw - 1 : dw - 2;
    // 7282 / 65536 is 1/9 closely enough that the high half of the product equals the
    // truncating division for every sum below 32768; ours stay below 2296.
    const auto ninth = hn::Set(d16, 7282);

    for (int y = 0; y < dh; ++y) {
        const uint8_t* r1 = src + (2 * y) * srcStep;
        const uint8_t* r2 = r1 + srcStep;
        uint8_t* out = dst + y * dstStep;
        // The first and last output rows are plain 2 x 2 averages and read no row outside their
        // block; when dh is 1, row 0 is the only row.
        if (y == 0 || y == dh - 1) {
            int x = 0;
            // The four loadPairs results give both columns of the block in both rows for n outputs
            // at once.
            for (; x + n <= dw; x += n) {
                hn::Vec<D16> a0, a1, b0, b1;
                loadPairs(r1 + 2 * x, a0, a1);
                loadPairs(r2 + 2 * x, b0, b1);
                storeBytes(hn::ShiftRight<2>(hn::Add(hn::Add(a0, a1), hn::Add(b0, b1))),
                           out + x);
            }
            for (; x < dw; ++x)
                out[x] = tentBoxAt(r1, r2, x);
            continue;
        }
        const uint8_t* r0 = r1 - srcStep;
        const uint8_t* r3 = r2 + srcStep;
        // Column 0 has no left neighbour, so it is always a block average.
        out[0] = tentBoxAt(r1, r2, 0);
        int x = 1;
        // A vector runs only when all lanes x .. x + n - 1 are full columns. With n = 8 and
        // lastFullColumn = 18, it covers 1..8 and 9..16; the scalar loop takes 17 and 18, and the
        // box loop takes 19.
        for (; x + n - 1 <= lastFullColumn; x += n) {
            hn::Vec<D16> a[4], b[4], c[4], e[4];
            const uint8_t* rows[4] = {r0, r1, r2, r3};
            for (int j = 0; j < 4; ++j) {
                // Lane k of a is column 2(x + k) - 1 and lane k of b is 2(x + k); the last byte
                // read by the second load is at most 2 * lastFullColumn + 2, which is inside the
                // row.
                loadPairs(rows[j] + 2 * x - 1, a[j], b[j]);  // columns 2x - 1 and 2x
                loadPairs(rows[j] + 2 * x + 1, c[j], e[j]);  // columns 2x + 1 and 2x + 2
            }
            const auto C = hn::Add(hn::Add(b[1], c[1]), hn::Add(b[2], c[2]));
            const auto E = hn::Add(hn::Add(hn::Add(a[1], e[1]), hn::Add(a[2], e[2])),
                                   hn::Add(hn::Add(b[0], c[0]), hn::Add(b[3], c[3])));
            const auto K = hn::Add(hn::Add(a[0], e[0]), hn::Add(a[3], e[3]));
            // The shifts act on the summed E and K, as the e >> 1 and k >> 2 of tentFullAt do, so
            // the results match it exactly.
            const auto v = hn::Add(hn::Add(hn::ShiftRight<1>(E), hn::ShiftRight<2>(K)), C);
            // MulHigh gives (v * 7282) >> 16; for the largest v, 2295, that is 255, the same as
            // 2295 / 9.
            storeBytes(hn::MulHigh(v, ninth), out + x);
        }
        // The full columns the vector loop could not reach, one at a time, then block averages for
        // the columns from lastFullColumn + 1 on.
        for (; x <= lastFullColumn; ++x)
            out[x] = tentFullAt(r0, r1, r2, r3, x);
        for (; x < dw; ++x)
            out[x] = tentBoxAt(r1, r2, x);
    }
    return true;
}

}  // namespace HWY_NAMESPACE
}  // namespace vd_platform
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vd_platform {

HWY_EXPORT(PyrDownGauss);
HWY_EXPORT(TentHalve);

bool pyrDownGauss5x5_8u(const uint8_t* src, ptrdiff_t srcStep, int srcWidth, int srcHeight,
                        int channels, uint8_t* dst, ptrdiff_t dstStep, int dstWidth,
                        int dstHeight) {
    // onPixelPath chooses the scalar reference or the dispatched best target, both with the same
    // arguments.
    return onPixelPath(pyrDownGauss5x5_8uScalar, HWY_DYNAMIC_DISPATCH(PyrDownGauss), src, srcStep,
                       srcWidth, srcHeight, channels, dst, dstStep, dstWidth, dstHeight);
}

bool tentHalve_8u(const uint8_t* src, ptrdiff_t srcStep, int srcWidth, int srcHeight,
                  uint8_t* dst, ptrdiff_t dstStep) {
    return onPixelPath(tentHalve_8uScalar, HWY_DYNAMIC_DISPATCH(TentHalve), src, srcStep, srcWidth,
                       srcHeight, dst, dstStep);
}

}  // namespace vd_platform
#endif  // HWY_ONCE
