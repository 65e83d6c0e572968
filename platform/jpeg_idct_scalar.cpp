// Scalar reference of the accurate integer inverse DCT. It follows libjpeg's arithmetic step
// by step (same constants, same sums, same rounding), in 64-bit integers so that no input,
// however large, wraps on the way.
#include "platform/jpeg_idct.h"

#include <algorithm>

namespace vd_platform {
namespace {

constexpr int kConstBits = 13;
constexpr int kPass1Bits = 2;

// The rotation constants, round(x * 2^13).
constexpr int64_t k0_298631336 = 2446;
constexpr int64_t k0_390180644 = 3196;
constexpr int64_t k0_541196100 = 4433;
constexpr int64_t k0_765366865 = 6270;
constexpr int64_t k0_899976223 = 7373;
constexpr int64_t k1_175875602 = 9633;
constexpr int64_t k1_501321110 = 12299;
constexpr int64_t k1_847759065 = 15137;
constexpr int64_t k1_961570560 = 16069;
constexpr int64_t k2_053119869 = 16819;
constexpr int64_t k2_562915447 = 20995;
constexpr int64_t k3_072711026 = 25172;

// One 8-point pass: in[k] is the k-th input, out[k] the k-th output scaled by 2^13 and not
// yet descaled. Always inlined (about a third faster): the reference also decodes the
// blocks the vectorised form leaves to it.
[[gnu::always_inline]] inline void idct8(const int64_t in[8], int64_t out[8]) {
    // Even part.
    int64_t z2 = in[2], z3 = in[6];
    int64_t z1 = (z2 + z3) * k0_541196100;
    int64_t tmp2 = z1 - z3 * k1_847759065;
    int64_t tmp3 = z1 + z2 * k0_765366865;
    int64_t tmp0 = (in[0] + in[4]) * (int64_t(1) << kConstBits);
    int64_t tmp1 = (in[0] - in[4]) * (int64_t(1) << kConstBits);
    const int64_t tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
    const int64_t tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;

    // Odd part.
    tmp0 = in[7];
    tmp1 = in[5];
    tmp2 = in[3];
    tmp3 = in[1];
    z1 = tmp0 + tmp3;
    z2 = tmp1 + tmp2;
    z3 = tmp0 + tmp2;
    int64_t z4 = tmp1 + tmp3;
    const int64_t z5 = (z3 + z4) * k1_175875602;
    tmp0 *= k0_298631336;
    tmp1 *= k2_053119869;
    tmp2 *= k3_072711026;
    tmp3 *= k1_501321110;
    z1 *= -k0_899976223;
    z2 *= -k2_562915447;
    z3 = z3 * -k1_961570560 + z5;
    z4 = z4 * -k0_390180644 + z5;
    tmp0 += z1 + z3;
    tmp1 += z2 + z4;
    tmp2 += z2 + z3;
    tmp3 += z1 + z4;

    out[0] = tmp10 + tmp3;
    out[7] = tmp10 - tmp3;
    out[1] = tmp11 + tmp2;
    out[6] = tmp11 - tmp2;
    out[2] = tmp12 + tmp1;
    out[5] = tmp12 - tmp1;
    out[3] = tmp13 + tmp0;
    out[4] = tmp13 - tmp0;
}

// Division by 2^n rounding halves up (an arithmetic shift floors).
inline int64_t descale(int64_t x, int n) { return (x + (int64_t(1) << (n - 1))) >> n; }

}  // namespace

void idctIslowBlocksScalar(const int16_t* coef, size_t blocks, const uint16_t* quant,
                           uint8_t* out, ptrdiff_t stride) {
    for (size_t b = 0; b < blocks; ++b, coef += 64) {
        int64_t ws[64];
        int64_t in[8], res[8];
        // Columns first, keeping kPass1Bits of extra precision for the rows.
        for (int c = 0; c < 8; ++c) {
            for (int k = 0; k < 8; ++k)
                in[k] = int64_t(coef[k * 8 + c]) * quant[k * 8 + c];
            idct8(in, res);
            for (int k = 0; k < 8; ++k)
                ws[k * 8 + c] = descale(res[k], kConstBits - kPass1Bits);
        }
        // Rows, removing both passes' scaling and the DCT's factor of 8, centred on 128.
        uint8_t* dst = out + b * 8;
        for (int r = 0; r < 8; ++r) {
            for (int k = 0; k < 8; ++k)
                in[k] = ws[r * 8 + k];
            idct8(in, res);
            for (int k = 0; k < 8; ++k)
                dst[r * stride + k] = uint8_t(
                    std::clamp<int64_t>(descale(res[k], kConstBits + kPass1Bits + 3) + 128, 0, 255));
        }
    }
}

}  // namespace vd_platform
