// The 2:1 reductions, integer filters and saturating arithmetic: scalar references against
// independent formulas, and every compiled vector target against the scalar reference.
#include "platform/halving.h"
#include "platform/intfilter.h"

#include "support/vector_targets.h"
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace vd_platform;

namespace {

// An 8-bit image with padded rows, starting one byte past an aligned block so that the
// vector loads are never aligned by luck.
struct Img {
    // Dimensions in pixels and channels per pixel.
    int w = 0, h = 0, ch = 1;
    ptrdiff_t step = 0;
    std::vector<uint8_t> store;
    uint8_t* data = nullptr;
    Img(int w_, int h_, int ch_ = 1, int pad = 7) : w(w_), h(h_), ch(ch_) {
        // The default pad of 7 makes the step longer than a row and unrelated to vector widths.
        step = ptrdiff_t(w) * ch + pad;
        // Two spare rows and 64 slack bytes; 0xCD marks bytes that nothing has written.
        store.assign(size_t(step) * (h + 2) + 64, 0xCD);
        // One byte in and one full row down, so rows -1 and h exist for filters that read past the
        // edge.
        data = store.data() + 1 + step;  // a spare row above and below for filters
    }
    // No bounds check; negative x or y reaches the spare row and column bytes inside `store`.
    uint8_t& at(int x, int y, int c = 0) { return data[y * step + x * ch + c]; }
    uint8_t at(int x, int y, int c = 0) const { return data[y * step + x * ch + c]; }
    // Rows -1 to h, padding included, so the bytes a kernel may read beyond the visible image are
    // random too.
    void randomise(std::mt19937& rng) {
        for (int y = -1; y <= h; ++y)
            for (ptrdiff_t i = 0; i < step; ++i)
                data[y * step + i] = uint8_t(rng());
    }
    // Compares only w * ch bytes per row, so padding and spare rows are ignored. `o` must have at
    // least this height and row width.
    bool sameVisible(const Img& o) const {
        for (int y = 0; y < h; ++y)
            if (!std::equal(data + y * step, data + y * step + ptrdiff_t(w) * ch,
                            o.data + y * o.step))
                return false;
        return true;
    }
};

using lv_test::forEachTarget;

}  // namespace

// 13 x 9 halves to 7 x 5, rounding up.
TEST(GaussHalvingTest, MatchesBinomialAverageWithReplicatedEdges) {
    std::mt19937 rng(1);
    for (int ch : {1, 3}) {
        Img src(13, 9, ch);
        src.randomise(rng);
        Img dst(7, 5, ch);
        // The scalar variant is the one checked against the independent formula here.
        ASSERT_TRUE(pyrDownGauss5x5_8uScalar(src.data, src.step, 13, 9, ch, dst.data, dst.step, 7, 5));
        // The outer product of these taps sums to 256, so dividing by 256 and adding 0.5 before
        // the floor rounds halves up.
        const double w[5] = {1, 4, 6, 4, 1};
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 7; ++x)
                for (int c = 0; c < ch; ++c) {
                    double sum = 0;
                    for (int j = 0; j < 5; ++j)
                        for (int i = 0; i < 5; ++i)
                            sum += w[j] * w[i] *
                                   src.at(std::clamp(2 * x + i - 2, 0, 12), std::clamp(2 * y + j - 2, 0, 8), c);
                    EXPECT_EQ(dst.at(x, y, c), int(std::floor(sum / 256.0 + 0.5))) << x << "," << y;
                }
    }
}

TEST(GaussHalvingTest, FlatStaysFlatAndBadArgumentsAreRefused) {
    Img src(10, 10, 3);
    // Fills padding and spare rows as well, so every byte the filter can read is 201.
    std::fill(src.store.begin(), src.store.end(), 201);
    Img dst(5, 5, 3);
    ASSERT_TRUE(pyrDownGauss5x5_8u(src.data, src.step, 10, 10, 3, dst.data, dst.step, 5, 5));
    // 15 bytes is 5 pixels of 3 channels.
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 15; ++x)
            EXPECT_EQ(dst.data[y * dst.step + x], 201);
    // A width of 6 does not match a 10-pixel source.
    EXPECT_FALSE(pyrDownGauss5x5_8u(src.data, src.step, 10, 10, 3, dst.data, dst.step, 6, 5));
    // Five channels.
    EXPECT_FALSE(pyrDownGauss5x5_8u(src.data, src.step, 10, 10, 5, dst.data, dst.step, 5, 5));
    // Null source.
    EXPECT_FALSE(pyrDownGauss5x5_8u(nullptr, src.step, 10, 10, 3, dst.data, dst.step, 5, 5));
    // A step of 20 is shorter than a 30-byte row.
    EXPECT_FALSE(pyrDownGauss5x5_8u(src.data, 20, 10, 10, 3, dst.data, dst.step, 5, 5));
}

TEST(GaussHalvingTest, EveryTargetGivesTheScalarBytes) {
    std::mt19937 rng(2);
    struct Case { int w, h, ch; bool roundUp; };
    const Case cases[] = {{1, 1, 1, true},   {2, 3, 1, false}, {67, 5, 1, true},
                          {128, 6, 1, false}, {67, 7, 3, true}, {512, 4, 3, false},
                          {33, 9, 4, true},  {35, 3, 2, true}};
    for (const Case& c : cases) {
        Img src(c.w, c.h, c.ch);
        src.randomise(rng);
        // Both the rounded-up and the rounded-down output size are accepted. For example, width 67
        // gives 34 when rounding up, and width 2 gives 1 when rounding down.
        const int dw = c.roundUp ? (c.w + 1) / 2 : std::max(1, c.w / 2);
        const int dh = c.roundUp ? (c.h + 1) / 2 : std::max(1, c.h / 2);
        Img ref(dw, dh, c.ch);
        ASSERT_TRUE(pyrDownGauss5x5_8uScalar(src.data, src.step, c.w, c.h, c.ch, ref.data,
                                             ref.step, dw, dh));
        // The reference is computed once; each target writes into a fresh image.
        forEachTarget([&](const std::string& name) {
            Img out(dw, dh, c.ch);
            ASSERT_TRUE(pyrDownGauss5x5_8u(src.data, src.step, c.w, c.h, c.ch, out.data,
                                           out.step, dw, dh));
            EXPECT_TRUE(out.sameVisible(ref)) << name << " " << c.w << "x" << c.h << "x" << c.ch;
        });
    }
}

TEST(TentHalvingTest, FlatPlaneStaysFlatAndInnerPixelsUseTheFourTapKernel) {
    Img flat(4, 4);
    std::fill(flat.store.begin(), flat.store.end(), 77);
    Img two(2, 2);
    ASSERT_TRUE(tentHalve_8u(flat.data, flat.step, 4, 4, two.data, two.step));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
            EXPECT_EQ(two.at(x, y), 77);

    // 6 x 6: only the centre (1, 1) reaches outside its 2 x 2 block.
    Img src(6, 6);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x)
            src.at(x, y) = uint8_t(10 * x + 3 * y + ((x * y) % 5) * 7);
    Img dst(3, 3);
    ASSERT_TRUE(tentHalve_8uScalar(src.data, src.step, 6, 6, dst.data, dst.step));
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) {
            // The 2x2 block sum; every pixel except the centre must be its truncated mean, c >> 2.
            const int c = src.at(2 * x, 2 * y) + src.at(2 * x + 1, 2 * y) +
                          src.at(2 * x, 2 * y + 1) + src.at(2 * x + 1, 2 * y + 1);
            if (x == 1 && y == 1) {
                // The 1 2 2 1 taps give an outer product summing to 36, over source pixels 1 to 4
                // around the centre.
                const int t[4] = {1, 2, 2, 1};
                int sum = 0;
                for (int j = 0; j < 4; ++j)
                    for (int i = 0; i < 4; ++i)
                        sum += t[j] * t[i] * src.at(1 + i, 1 + j);
                // The reduction truncates E / 2 and K / 4 separately, so allow their loss.
                EXPECT_NEAR(dst.at(1, 1), sum / 36.0, 1.0);
            } else {
                EXPECT_EQ(dst.at(x, y), c >> 2) << x << "," << y;
            }
        }
}

TEST(TentHalvingTest, EveryTargetGivesTheScalarBytes) {
    std::mt19937 rng(3);
    const int sizes[][2] = {{2, 2}, {3, 3}, {6, 6}, {7, 9}, {64, 8}, {65, 11}, {130, 6},
                            {257, 5}, {256, 12}};
    for (const auto& s : sizes) {
        Img src(s[0], s[1]);
        src.randomise(rng);
        // The sizes halve rounding down, so 3 x 3 gives 1 x 1.
        Img ref(s[0] / 2, s[1] / 2);
        ASSERT_TRUE(tentHalve_8uScalar(src.data, src.step, s[0], s[1], ref.data, ref.step));
        forEachTarget([&](const std::string& name) {
            Img out(s[0] / 2, s[1] / 2);
            ASSERT_TRUE(tentHalve_8u(src.data, src.step, s[0], s[1], out.data, out.step));
            EXPECT_TRUE(out.sameVisible(ref)) << name << " " << s[0] << "x" << s[1];
        });
    }
    // Saturated input is the worst case for the 16-bit sums.
    Img white(200, 10);
    std::fill(white.store.begin(), white.store.end(), 255);
    Img out(100, 5);
    ASSERT_TRUE(tentHalve_8u(white.data, white.step, 200, 10, out.data, out.step));
    for (int x = 0; x < 100; ++x)
        EXPECT_EQ(out.at(x, 2), 255);
    // A 1-pixel-wide source would give a zero-width result and is refused.
    EXPECT_FALSE(tentHalve_8u(white.data, white.step, 1, 10, out.data, out.step));
}

TEST(IntFilterTest, RowAndColumnFilterRoundAndClamp) {
    // 1 7 1 / 9 over 0 9 18: (0 + 63 + 18) / 9 = 9.
    Img src(3, 3);
    for (int y = -1; y <= 3; ++y)
        for (int x = -1; x <= 3; ++x)
            src.data[y * src.step + x] = uint8_t(9 * std::clamp(x, 0, 2) + 100 * (y == 1));
    const int32_t k[3] = {1, 7, 1};
    Img out(3, 3);
    // The filter uses 3 taps with its anchor on the middle one and a divisor of 9.
    ASSERT_TRUE(filterRow_8u(src.data, src.step, out.data, out.step, 3, 3, k, 3, 1, 9));
    EXPECT_EQ(out.at(1, 0), 9);
    EXPECT_EQ(out.at(0, 0), 1);  // (0 + 0 + 9) / 9
    ASSERT_TRUE(filterColumn_8u(src.data, src.step, out.data, out.step, 3, 3, k, 3, 1, 9));
    // 11.1 becomes 11 and 77.8 becomes 78, so results round to the nearest integer rather than
    // truncate.
    EXPECT_EQ(out.at(0, 0), 11);  // (0 + 0 + 100) / 9 = 11.1
    EXPECT_EQ(out.at(0, 1), 78);  // (0 + 700 + 0) / 9 = 77.8
    // A sharpening kernel overshoots both ways and is clamped.
    const int32_t sharp[3] = {-1, 3, -1};
    // With divisor 1, (0, 0) gives -100 and is clamped to 0, while (0, 1) gives 300 and is clamped
    // to 255.
    ASSERT_TRUE(filterColumn_8uScalar(src.data, src.step, out.data, out.step, 3, 3, sharp, 3, 1, 1));
    EXPECT_EQ(out.at(0, 0), 0);
    EXPECT_EQ(out.at(0, 1), 255);
    // An anchor of 3 lies outside 3 taps.
    EXPECT_FALSE(filterRow_8u(src.data, src.step, out.data, out.step, 3, 3, k, 3, 3, 9));
    // A divisor of 0 is refused.
    EXPECT_FALSE(filterRow_8u(src.data, src.step, out.data, out.step, 3, 3, k, 3, 1, 0));
    const int32_t huge[1] = {1 << 20};
    // A tap of 2^20 is refused.
    EXPECT_FALSE(filterRow_8u(src.data, src.step, out.data, out.step, 3, 3, huge, 1, 0, 1));
}

TEST(IntFilterTest, EveryTargetGivesTheScalarBytes) {
    std::mt19937 rng(4);
    for (int round = 0; round < 12; ++round) {
        const int w = 1 + int(rng() % 70), h = 1 + int(rng() % 6);
        // 1 to 9 taps, with the anchor always on one of them.
        const int taps = 1 + int(rng() % 9), anchor = int(rng() % taps);
        std::vector<int32_t> k(taps);
        for (auto& t : k)
            t = int32_t(rng() % 41) - 12;
        const int divisor = 1 + int(rng() % 50);
        // A 16-pixel margin with the origin at (8, 8) keeps every tap within randomised memory; an
        // anchor of up to 8 with 9 taps reaches 8 either way.
        Img src(w + 16, h + 16);
        src.randomise(rng);
        const uint8_t* origin = src.data + 8 * src.step + 8;
        Img refRow(w, h), refCol(w, h);
        ASSERT_TRUE(filterRow_8uScalar(origin, src.step, refRow.data, refRow.step, w, h, k.data(), taps, anchor, divisor));
        ASSERT_TRUE(filterColumn_8uScalar(origin, src.step, refCol.data, refCol.step, w, h, k.data(), taps, anchor, divisor));
        forEachTarget([&](const std::string& name) {
            Img row(w, h), col(w, h);
            ASSERT_TRUE(filterRow_8u(origin, src.step, row.data, row.step, w, h, k.data(), taps, anchor, divisor));
            ASSERT_TRUE(filterColumn_8u(origin, src.step, col.data, col.step, w, h, k.data(), taps, anchor, divisor));
            EXPECT_TRUE(row.sameVisible(refRow)) << name << " round " << round;
            EXPECT_TRUE(col.sameVisible(refCol)) << name << " round " << round;
        });
    }
}

TEST(SaturatingArithmeticTest, EveryPairOfBytesInEveryTarget) {
    // `a` holds x and `b` holds y, so every pair of byte values appears exactly once.
    Img a(256, 256), b(256, 256);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            a.at(x, y) = uint8_t(x);
            b.at(x, y) = uint8_t(y);
        }
    forEachTarget([&](const std::string& name) {
        Img sub(256, 256), add(256, 256);
        ASSERT_TRUE(subSat_8u(a.data, a.step, b.data, b.step, sub.data, sub.step, 256, 256));
        ASSERT_TRUE(addSat_8u(a.data, a.step, b.data, b.step, add.data, add.step, 256, 256));
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x) {
                ASSERT_EQ(sub.at(x, y), std::max(0, x - y)) << name;
                ASSERT_EQ(add.at(x, y), std::min(255, x + y)) << name;
            }
        for (int shift : {0, 3, 5, 8}) {
            Img mul(256, 256);
            ASSERT_TRUE(mulScaleSat_8u(a.data, a.step, 255, shift, mul.data, mul.step, 256, 256));
            for (int x = 0; x < 256; ++x) {
                // With shift 0, every x above 1 saturates; shift 8 divides by 256, so x = 255
                // gives 254.
                const int expect = std::min(255, int(std::floor(x * 255.0 / (1 << shift) + 0.5)));
                // Only row 7 is checked, since every row of `a` is the same.
                ASSERT_EQ(mul.at(x, 7), expect) << name << " shift " << shift;
            }
        }
    });
    // In place, as the sharpening uses them.
    Img c(5, 1);
    for (int x = 0; x < 5; ++x)
        c.at(x, 0) = uint8_t(60 * x);
    // 128 >> 5 acts as a factor of 4: 60 gives 240, and 120 gives 480, which saturates to 255.
    ASSERT_TRUE(mulScaleSat_8u(c.data, c.step, 128, 5, c.data, c.step, 5, 1));
    EXPECT_EQ(c.at(1, 0), 240);
    EXPECT_EQ(c.at(2, 0), 255);
    // A shift of 9 is refused.
    EXPECT_FALSE(mulScaleSat_8u(c.data, c.step, 128, 9, c.data, c.step, 5, 1));
}
