/*
 * Checks the pixel primitives and the resampler in tests/platform/pixels.h. Each vectorised kernel
 * is run on a byte-identical copy of the same random, unaligned buffer under the scalar path and
 * under the vectorised path, for every instruction set the shared helper offers, and the whole
 * buffers must agree. Property tests then pin down the resampler (constant images, ramps, exact
 * averages, refused arguments), the 16-to-8 rounding over every input, border replication, padded
 * row allocation and the quarter turn. `setPixelPath` is global state, so any test that switches
 * it restores the vectorised path through `PathGuard`.
 */
#include "platform/pixels.h"

#include "support/vector_targets.h"
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace vd_platform;

namespace {

// Restores the vectorised path when a test ends, whatever it selected.
struct PathGuard {
    // Resets to the vectorised path even when a failed ASSERT returns early, so a later test never
    // starts on the scalar path by accident.
    ~PathGuard() { setPixelPath(PixelPath::vectorised); }
};

// Only the low byte of each 32-bit draw is kept; a fixed seed makes any failure reproduce with the
// same bytes.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = uint8_t(rng());
    return v;
}

// Runs `op` on identical copies of `buffer` under both paths; the buffers must end up
// byte for byte equal (including the bytes the kernel must not touch).
void expectSamePaths(const std::vector<uint8_t>& buffer,
                     const std::function<void(std::vector<uint8_t>&)>& op,
                     const std::string& what) {
    // Declared before the first `setPixelPath` so the restore runs on every exit, including an
    // ASSERT that aborts the comparison.
    PathGuard guard;
    // Both copies are taken before either run, so each path starts from the same bytes.
    std::vector<uint8_t> a = buffer, b = buffer;
    setPixelPath(PixelPath::scalar);
    op(a);
    setPixelPath(PixelPath::vectorised);
    op(b);
    ASSERT_EQ(a.size(), b.size());
    // The whole buffer is compared, not just the written region, so bytes written past the row
    // width or the last row by one path alone show up as a difference.
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(a[i], b[i]) << what << ": first difference at byte " << i;
}

// Runs body once for every instruction set compiled in and supported here, so each
// vectorised variant meets the reference, not only the one this machine would pick.
void forEachTarget(const std::function<void()>& body) {
    // Adds the target name to every failure raised inside `body`, so a mismatch names the
    // instruction set that produced it.
    lv_test::forEachTarget([&](const std::string& name) {
        SCOPED_TRACE(name);
        body();
    });
}

// Odd widths around every vector length, and rows that start one byte off alignment
// with an odd step.
const size_t kWidths[] = {1, 2, 3, 7, 15, 16, 17, 31, 33, 63, 65, 129, 258};
// Five rows is enough to cover the first row, the last row and rows in between.
constexpr size_t kRows = 5;
// Every region starts one byte past the start of its buffer region.
constexpr size_t kOffset = 1;

// Adds seven bytes of padding, so the step exceeds the row bytes and varies in parity with them.
// For example, 16 pixels of 3 bytes give 48 bytes and a step of 55.
size_t oddStep(size_t bytes) { return bytes + 7; }

}  // namespace

TEST(PixelPrimitivesTest, VectorisedKernelsMatchScalarReference) {
    forEachTarget([] {
    for (size_t w : kWidths) {
        // Appended to every label, so a failure names the width that broke.
        const std::string at = " width " + std::to_string(w);
        // Source region (first half of the buffer) and destination region (second half),
        // both unaligned, with the widest pixel (8 bytes) in mind.
        const size_t sStep = oddStep(w * 8), dStep = oddStep(w * 8 + 24);
        // The source region ends here, followed by a 64-byte gap. For w = 3 this is 1 + 31 * 5 +
        // 64 = 220 bytes.
        const size_t half = kOffset + sStep * kRows + 64;
        // Seeding by width gives each width its own reproducible contents.
        auto buf = randomBytes(half + kOffset + dStep * kRows + 64, uint32_t(w));
        // The pointers are rebuilt from whichever copy is passed in, because `expectSamePaths`
        // runs each path on its own vector.
        auto S = [&](std::vector<uint8_t>& v) { return v.data() + kOffset; };
        auto D = [&](std::vector<uint8_t>& v) { return v.data() + half + kOffset; };

        // Passes `w * 3` as the row length, as for 3-byte pixels.
        expectSamePaths(buf, [&](auto& v) { copyRows(S(v), sStep, D(v), dStep, w * 3, kRows); },
                        "copyRows" + at);
        expectSamePaths(buf, [&](auto& v) { fillRows8(D(v), dStep, w * 3, kRows, 0xA5); },
                        "fillRows8" + at);
        expectSamePaths(buf, [&](auto& v) { fillRows16(D(v), dStep, w * 3, kRows, 0x1234); },
                        "fillRows16" + at);
        expectSamePaths(buf, [&](auto& v) { swapChannels3(S(v), sStep, D(v), dStep, w, kRows); },
                        "swapChannels3" + at);
        // Source and destination are the same rows, so both paths must handle the aliased,
        // in-place case alike.
        expectSamePaths(buf, [&](auto& v) { swapChannels3(S(v), sStep, S(v), sStep, w, kRows); },
                        "swapChannels3 in place" + at);
        expectSamePaths(buf, [&](auto& v) { scale16To8(S(v), sStep, D(v), dStep, w * 3, kRows); },
                        "scale16To8" + at);
        expectSamePaths(buf, [&](auto& v) { grayTo3(S(v), sStep, D(v), dStep, w, kRows); },
                        "grayTo3" + at);
        // Exercises both values of the offset argument, with 255 as the last argument.
        for (int offset : {0, 1})
            expectSamePaths(
                buf, [&](auto& v) { copy3To4(S(v), sStep, D(v), dStep, w, kRows, offset, 255); },
                "copy3To4" + at);
        expectSamePaths(buf, [&](auto& v) { copy4To3(S(v), sStep, D(v), dStep, w, kRows); },
                        "copy4To3" + at);
        // Covers a single row, an even row count and the odd `kRows`.
        for (size_t rows : {size_t(1), size_t(4), kRows})
            expectSamePaths(buf, [&](auto& v) { mirrorRows(S(v), sStep, w * 3, rows); },
                            "mirrorRows" + at);
        expectSamePaths(
            buf,
            [&](auto& v) {
                // Read against the border test below, the arguments are 2 rows of 3-byte pixels
                // with borders 2, 1, 3 and 2. The result is w + 5 pixels by 5 rows, which fits in
                // the destination region.
                copyWithBorder(S(v), sStep, D(v), dStep, w, 2, 3, 2, 1, 3, 2);
            },
            "copyWithBorder" + at);
        expectSamePaths(
            buf,
            [&](auto& v) {
                // The three planes sit side by side inside each source row, at byte offsets 0, w
                // and 2w, and share `sStep`. They fit because 3w is at most the 8w bytes reserved
                // per row.
                ycbcrToRgb(S(v), sStep, S(v) + w, sStep, S(v) + 2 * w, sStep, D(v), dStep, w,
                           kRows);
            },
            "ycbcrToRgb" + at);
        // Covers an even and an odd output width; for w = 1 this gives 2 and 1.
        for (size_t out : {2 * w, 2 * w - 1})
            expectSamePaths(
                buf,
                [&](auto& v) {
                    // The three up-samplers write destination rows 0, 1 and 2 respectively, so
                    // none of them overwrites another's output.
                    upsampleRowH2V1(S(v), w, D(v), out);
                    upsampleRowH2V2(S(v), S(v) + sStep, w, D(v) + dStep, out);
                    // The fourth argument is 1 for an even `out` and 2 for an odd one.
                    upsampleRowH1V2(S(v), S(v) + sStep, out, int(out % 2) + 1,
                                    D(v) + 2 * dStep);
                },
                "chroma up-sampling" + at);
    }
    });
}

TEST(PixelPrimitivesTest, ResamplerPathsAgreeForEveryFilterAndLayout) {
    // Seven kernel settings: nearest, linear, three cubic parameter pairs, Lanczos and area
    // averaging.
    const ResampleKernel kernels[] = {
        {ResampleFilter::nearest}, {ResampleFilter::linear},
        {ResampleFilter::cubic, 1.0, 0.0}, {ResampleFilter::cubic, 0.0, 0.5},
        {ResampleFilter::cubic, 0.5, 0.3}, {ResampleFilter::lanczos},
        {ResampleFilter::super},
    };
    // Exact halvings (with and without an explicit factor) take the vector path's
    // gather-free route for the inner columns; the others go through gathers.
    struct Size { int sw, sh, dw, dh; double factor; };
    // Covers reductions, an enlargement (13x7 to 31x20), one-row and one-column images, and two
    // odd widths halved with an explicit 0.5 factor.
    const Size sizes[] = {{37, 29, 18, 14, 0}, {64, 64, 32, 32, 0}, {13, 7, 31, 20, 0},
                          {5, 1, 2, 1, 0},     {1, 9, 1, 4, 0},     {67, 33, 33, 16, 0},
                          {130, 5, 65, 3, 0},  {131, 4, 65, 2, 0.5}, {45, 3, 22, 1, 0.5}};
    struct Layout { int channels, bits; };
    // Each channel count is covered at 8 and 16 bits, plus a 2-channel 8-bit layout.
    const Layout layouts[] = {{1, 8}, {3, 8}, {4, 8}, {1, 16}, {3, 16}, {4, 16}, {2, 8}};
    forEachTarget([&] {
    for (const auto& k : kernels)
        for (const auto& s : sizes)
            for (const auto& l : layouts) {
                // Bytes per pixel; for example, 3 channels of 16 bits give 6.
                const size_t bpp = size_t(l.channels * l.bits / 8);
                // Adds 8 in total, so the step stays even whenever the row bytes are. For example,
                // 37 pixels of 6 bytes give 222 + 8 = 230, which keeps every 16-bit row start on
                // an even address.
                const ptrdiff_t sStep = ptrdiff_t(oddStep(size_t(s.sw) * bpp) + 1);
                const ptrdiff_t dStep = ptrdiff_t(oddStep(size_t(s.dw) * bpp) + 1);
                // The extra 2 bytes hold the even start offset applied to the source.
                const size_t srcBytes = size_t(sStep) * size_t(s.sh) + 2;
                auto buf = randomBytes(srcBytes + size_t(dStep) * size_t(s.dh) + 4,
                                       uint32_t(s.sw * 131 + l.channels));
                // Collects both paths' return values; a refusal on either path fails the check
                // below.
                bool ok = true;
                expectSamePaths(
                    buf,
                    [&](auto& v) {
                        // Even offsets keep 16-bit samples on their natural alignment.
                        ok &= resample({v.data() + 2, sStep, s.sw, s.sh},
                                       {v.data() + srcBytes + 2, dStep, s.dw, s.dh},
                                       l.channels, l.bits, k, s.factor, s.factor);
                    },
                    "resample " + std::to_string(int(k.filter)) + " " + std::to_string(s.sw) +
                        "x" + std::to_string(s.sh) + " ch " + std::to_string(l.channels) +
                        " bits " + std::to_string(l.bits));
                // EXPECT rather than ASSERT, so the remaining combinations still run after a
                // failure.
                EXPECT_TRUE(ok);
            }
    });
}

TEST(PixelPrimitivesTest, Scale16To8RoundsEverySampleToNearest) {
    // Holds every 16-bit value exactly once.
    std::vector<uint16_t> all(65536);
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = uint16_t(i);
    for (PixelPath path : {PixelPath::scalar, PixelPath::vectorised}) {
        PathGuard guard;
        setPixelPath(path);
        std::vector<uint8_t> out(all.size());
        // A step of 0 with one row treats all 65536 samples as a single row.
        scale16To8(reinterpret_cast<const uint8_t*>(all.data()), 0, out.data(), 0, all.size(),
                   1);
        // The expected value rounds v * 255 / 65535 to the nearest integer. For example, v = 128
        // gives 65407 / 65535 = 0, and v = 129 gives 65662 / 65535 = 1. The product stays below
        // 2^24, so uint32_t cannot overflow.
        for (uint32_t v = 0; v < 65536; ++v)
            ASSERT_EQ(out[v], (v * 255 + 32767) / 65535) << v;
    }
}

TEST(PixelPrimitivesTest, CopyWithBorderRepeatsEdgePixels) {
    const uint8_t src[] = {1, 2, 3, 4, 5, 6};  // 3 x 2, one byte per pixel
    std::vector<uint8_t> dst(6 * 5, 0);      // border left 1, top 2, right 2, bottom 1
    // The arguments are: source step 3, destination step 6, 3 x 2 pixels, then, as the expected
    // grid confirms, 1 byte per pixel and borders of left 1, top 2, right 2, bottom 1.
    copyWithBorder(src, 3, dst.data(), 6, 3, 2, 1, 1, 2, 2, 1);
    const std::vector<uint8_t> expect = {1, 1, 2, 3, 3, 3,  //
                                         1, 1, 2, 3, 3, 3,  //
                                         1, 1, 2, 3, 3, 3,  //
                                         4, 4, 5, 6, 6, 6,  //
                                         4, 4, 5, 6, 6, 6};
    EXPECT_EQ(dst, expect);
}

TEST(PixelPrimitivesTest, AllocationPadsRowsAndRefusesBadSizes) {
    ptrdiff_t step = 0;
    // 101 pixels of 3 bytes give a 303-byte row over 7 rows. The step must be a multiple of 64
    // that is at least 303, so at least 320.
    uint8_t* p = allocRows(3 * 101, 7, &step);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(step % 64, 0);
    EXPECT_GE(step, 303);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    freeRows(p);
    // A zero width is refused.
    EXPECT_EQ(allocRows(0, 7, &step), nullptr);
    // A negative row count is refused.
    EXPECT_EQ(allocRows(5, -1, &step), nullptr);
    EXPECT_EQ(allocRows(INT64_MAX, 2, &step), nullptr);  // rounding the row up overflows
    // 2^40 times 2^30 is 2^70 bytes, which does not fit in 64 bits.
    EXPECT_EQ(allocRows(int64_t(1) << 40, int64_t(1) << 30, &step), nullptr);
}

// ---- Resampling properties ------------------------------------------------------------

namespace {

// A tightly packed test image: rows have no padding, and each sample is 1 or 2 bytes.
struct Image {
    int w, h, ch, bits;
    std::vector<uint8_t> bytes;
    // For example, 23 pixels of 3 channels at 16 bits give 138 bytes.
    ptrdiff_t step() const { return ptrdiff_t(w * ch * bits / 8); }
    int at(int x, int y, int c) const {
        // Byte offset of a sample. For example, 3 channels at 16 bits with x = 2 and c = 1 give (6
        // + 1) * 2 = 14 bytes into the row.
        const size_t i = size_t(y) * size_t(step()) + size_t(x * ch + c) * size_t(bits / 8);
        if (bits == 8)
            return bytes[i];
        uint16_t v;
        // `memcpy` reads a 16-bit sample in native byte order at any byte offset.
        std::memcpy(&v, &bytes[i], 2);
        return v;
    }
    void set(int x, int y, int c, int v) {
        const size_t i = size_t(y) * size_t(step()) + size_t(x * ch + c) * size_t(bits / 8);
        if (bits == 8) {
            bytes[i] = uint8_t(v);
        } else {
            const uint16_t u = uint16_t(v);
            std::memcpy(&bytes[i], &u, 2);
        }
    }
};

Image makeImage(int w, int h, int ch, int bits) {
    return {w, h, ch, bits, std::vector<uint8_t>(size_t(w * h * ch * bits / 8))};
}

// Zero factors are what the tests above pass when no explicit factor is wanted.
bool run(const Image& src, Image& dst, const ResampleKernel& k, double fx = 0, double fy = 0) {
    return resample({src.bytes.data(), src.step(), src.w, src.h},
                    {dst.bytes.data(), dst.step(), dst.w, dst.h}, src.ch, src.bits, k, fx, fy);
}

const ResampleKernel kAllKernels[] = {
    {ResampleFilter::nearest},         {ResampleFilter::linear},
    {ResampleFilter::cubic, 1.0, 0.0}, {ResampleFilter::cubic, 0.0, 0.5},
    {ResampleFilter::cubic, 0.5, 0.3}, {ResampleFilter::lanczos},
    {ResampleFilter::super},
};

}  // namespace

TEST(ResampleTest, ConstantImageStaysConstant) {
    for (const auto& k : kAllKernels)
        for (int bits : {8, 16})
            for (int ch : {1, 3, 4}) {
                Image src = makeImage(23, 17, ch, bits);
                // Per channel: 0, the maximum, a middle value and 1, so any overshoot or loss at
                // the extremes changes the value.
                const int value[4] = {0, bits == 8 ? 255 : 65535, bits == 8 ? 77 : 40000, 1};
                for (int y = 0; y < src.h; ++y)
                    for (int x = 0; x < src.w; ++x)
                        for (int c = 0; c < ch; ++c)
                            src.set(x, y, c, value[c]);
                // Covers a reduction, an enlargement and a collapse to a single pixel.
                for (auto [dw, dh] : {std::pair{11, 8}, std::pair{50, 40}, std::pair{1, 1}}) {
                    Image dst = makeImage(dw, dh, ch, bits);
                    ASSERT_TRUE(run(src, dst, k));
                    for (int y = 0; y < dh; ++y)
                        for (int x = 0; x < dw; ++x)
                            for (int c = 0; c < ch; ++c)
                                ASSERT_EQ(dst.at(x, y, c), value[c])
                                    << "filter " << int(k.filter) << " bits " << bits;
                }
            }
}

TEST(ResampleTest, RampsStayMonotonic) {
    for (const auto& k : kAllKernels)
        for (int bits : {8, 16}) {
            const int top = bits == 8 ? 255 : 65535;
            Image src = makeImage(64, 3, 1, bits);
            for (int y = 0; y < src.h; ++y)
                for (int x = 0; x < src.w; ++x)
                    src.set(x, y, 0, x * top / 63);
            // Covers an exact halving, a non-integer reduction and an enlargement.
            for (int dw : {32, 21, 100}) {
                Image dst = makeImage(dw, 2, 1, bits);
                ASSERT_TRUE(run(src, dst, k));
                for (int x = 1; x < dw; ++x)
                    ASSERT_LE(dst.at(x - 1, 0, 0), dst.at(x, 0, 0))
                        << "filter " << int(k.filter) << " width " << dw << " at " << x;
                // Requires a strict rise from end to end, so a constant output fails.
                EXPECT_LT(dst.at(0, 0, 0), dst.at(dw - 1, 0, 0));
            }
        }
}

TEST(ResampleTest, HalvingWithLinearIsTheRoundedTwoByTwoMean) {
    Image src = makeImage(8, 6, 3, 8);
    std::mt19937 rng(7);
    for (auto& b : src.bytes)
        b = uint8_t(rng());
    Image dst = makeImage(4, 3, 3, 8);
    // An exact 2:1 linear reduction must equal the 2x2 box mean. The 0.51 tolerance admits
    // rounding of a half either way.
    ASSERT_TRUE(run(src, dst, {ResampleFilter::linear}));
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 3; ++c) {
                const int sum = src.at(2 * x, 2 * y, c) + src.at(2 * x + 1, 2 * y, c) +
                                src.at(2 * x, 2 * y + 1, c) + src.at(2 * x + 1, 2 * y + 1, c);
                EXPECT_NEAR(dst.at(x, y, c), sum / 4.0, 0.51);
            }
}

TEST(ResampleTest, SuperSamplingAveragesTheCoveredArea) {
    Image src = makeImage(6, 1, 1, 8);
    const int v[] = {0, 30, 60, 90, 120, 150};
    for (int x = 0; x < 6; ++x)
        src.set(x, 0, 0, v[x]);
    // 6 / 4 = 1.5 source pixels per output; output 2 is not checked.
    Image dst = makeImage(4, 1, 1, 8);  // every output covers 1.5 source pixels
    ASSERT_TRUE(run(src, dst, {ResampleFilter::super}));
    EXPECT_EQ(dst.at(0, 0, 0), 10);   // (0 + 0.5 * 30) / 1.5
    EXPECT_EQ(dst.at(1, 0, 0), 50);   // (0.5 * 30 + 60) / 1.5
    EXPECT_EQ(dst.at(3, 0, 0), 140);  // (0.5 * 120 + 150) / 1.5
}

TEST(ResampleTest, OnePixelSidesAndExplicitFactors) {
    // One pixel wide: on a 1:1 axis every interpolating kernel (and the area average)
    // gives back the column; the smoothing cubics (B > 0) may not.
    Image col = makeImage(1, 8, 1, 8);
    for (int y = 0; y < 8; ++y)
        col.set(0, y, 0, y * 30);
    for (const auto& k : kAllKernels) {
        Image same = makeImage(1, 8, 1, 8);
        ASSERT_TRUE(run(col, same, k));
        // Every filter interpolates except a cubic with a nonzero b.
        const bool interpolates = k.filter != ResampleFilter::cubic || k.b == 0.0;
        for (int y = 0; y < 8 && interpolates; ++y)
            EXPECT_EQ(same.at(0, y, 0), y * 30) << int(k.filter);
        Image one = makeImage(1, 1, 1, 8);
        // The collapse to 1x1 only has to succeed.
        ASSERT_TRUE(run(col, one, k));
    }
    // A factor of exactly 0.5 on an odd width keeps 2:1 geometry: output x reads source
    // columns 2x and 2x + 1.
    Image odd = makeImage(7, 1, 1, 8);
    for (int x = 0; x < 7; ++x)
        odd.set(x, 0, 0, x * 40);
    Image half = makeImage(3, 1, 1, 8);
    // An explicit 0.5 horizontal factor and 1.0 vertical. Output 0 averages columns 0 and 1 ((0 +
    // 40) / 2 = 20), output 1 columns 2 and 3, output 2 columns 4 and 5. Column 6 is unused.
    ASSERT_TRUE(run(odd, half, {ResampleFilter::linear}, 0.5, 1.0));
    EXPECT_EQ(half.at(0, 0, 0), 20);
    EXPECT_EQ(half.at(1, 0, 0), 100);
    EXPECT_EQ(half.at(2, 0, 0), 180);
}

TEST(ResampleTest, RefusesBadArguments) {
    // A source step of 12 equals 4 pixels of 3 channels.
    Image src = makeImage(4, 4, 3, 8), dst = makeImage(2, 2, 3, 8);
    // Zero source width.
    EXPECT_FALSE(resample({src.bytes.data(), 12, 0, 4}, {dst.bytes.data(), 6, 2, 2}, 3, 8,
                          {ResampleFilter::linear}));
    // Negative destination height.
    EXPECT_FALSE(resample({src.bytes.data(), 12, 4, 4}, {dst.bytes.data(), 6, 2, -2}, 3, 8,
                          {ResampleFilter::linear}));
    // Five channels.
    EXPECT_FALSE(resample({src.bytes.data(), 12, 4, 4}, {dst.bytes.data(), 6, 2, 2}, 5, 8,
                          {ResampleFilter::linear}));
    // Twelve bits.
    EXPECT_FALSE(resample({src.bytes.data(), 12, 4, 4}, {dst.bytes.data(), 6, 2, 2}, 3, 12,
                          {ResampleFilter::linear}));
    // Null source.
    EXPECT_FALSE(resample({nullptr, 12, 4, 4}, {dst.bytes.data(), 6, 2, 2}, 3, 8,
                          {ResampleFilter::linear}));
    // Weights that nearly cancel would overflow the fixed-point sums.
    EXPECT_FALSE(resample({src.bytes.data(), 12, 4, 4}, {dst.bytes.data(), 6, 2, 2}, 3, 8,
                          {ResampleFilter::cubic, -30.0, 40.0}));
}

// A quarter turn on both paths, at sizes around the block size and unaligned steps: every
// pixel lands where the turn puts it, and nothing outside the turned image is touched.
TEST(PixelPrimitivesTest, QuarterTurnPutsEveryPixelInPlaceOnBothPaths) {
    // One guard covers the whole test, because it switches paths itself.
    PathGuard guard;
    for (size_t bytes : {size_t(1), size_t(3), size_t(4), size_t(6)}) {
        for (auto [w, h] : {std::pair<size_t, size_t>{1, 1}, {5, 3}, {33, 31}, {64, 7},
                            {100, 256}}) {
            // The turned image is h pixels wide and w rows tall, so the destination step is sized
            // from h.
            const size_t sStep = oddStep(w * bytes), dStep = oddStep(h * bytes);
            const auto src = randomBytes(sStep * h + kOffset, uint32_t(w * 131 + h + bytes));
            std::vector<uint8_t> results[2];
            for (int path = 0; path < 2; ++path) {
                setPixelPath(path ? PixelPath::vectorised : PixelPath::scalar);
                // The 0x5A sentinel marks every byte the turn must not write.
                std::vector<uint8_t> dst(dStep * w + kOffset, 0x5A);
                rotateLeft(src.data() + kOffset, ptrdiff_t(sStep), w, h, bytes,
                           dst.data() + kOffset, ptrdiff_t(dStep));
                results[path] = dst;
            }
            const std::string at = std::to_string(w) + " x " + std::to_string(h) + " of " +
                                   std::to_string(bytes) + " bytes";
            ASSERT_EQ(results[0], results[1]) << at;
            const std::vector<uint8_t>& dst = results[0];
            // Destination (x, y) must hold source row x, column w - 1 - y. For 5 x 3, destination
            // row 0 is source column 4 read downwards.
            for (size_t y = 0; y < w; ++y)        // turned rows
                for (size_t x = 0; x < h; ++x)    // turned columns
                    for (size_t b = 0; b < bytes; ++b)
                        ASSERT_EQ(dst[kOffset + y * dStep + x * bytes + b],
                                  src[kOffset + x * sStep + (w - 1 - y) * bytes + b])
                            << at << " at " << x << "," << y;
            // The byte before the destination region must be untouched.
            EXPECT_EQ(dst[0], 0x5A) << at;
            // Each turned row's padding, from byte h * bytes to the step, must keep the sentinel.
            for (size_t y = 0; y < w; ++y)
                for (size_t i = h * bytes; i < dStep && kOffset + y * dStep + i < dst.size(); ++i)
                    ASSERT_EQ(dst[kOffset + y * dStep + i], 0x5A) << at << " row " << y;
        }
    }
}
