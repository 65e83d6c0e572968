/*
 * Checks the chroma downsampling kernels for 2:1 across (H2V1) and 2x2 (H2V2) in three ways. Each
 * fast kernel must match its Reference version on odd sizes, odd start addresses and padded
 * destinations. Both must show the alternating rounding bias on a fixed row. Through libjpeg,
 * planes reduced by the kernels and fed as raw data must code to the same bytes as the library's
 * own reduction of full-size planes. That last check encodes the same random planes twice:
 * interleaved into scanlines, and padded into whole MCU bands for jpeg_write_raw_data. It then
 * compares the two memory streams.
 */
#include "platform/chroma_downsample.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include <random>
#include <vector>

using namespace vd_platform;

namespace {

// mt19937 is deterministic, so the same seed gives the same bytes and a failing size reproduces;
// each byte is the low 8 bits of one draw.
std::vector<uint8_t> noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

using Kernel = void (*)(const uint8_t*, ptrdiff_t, size_t, size_t, uint8_t*, ptrdiff_t, size_t,
                        size_t);

}  // namespace

// Odd widths and heights, source rows starting at odd addresses, and destinations wider and
// taller than the reduced source (the block padding): vector and scalar agree byte for byte.
TEST(ChromaDownsampleTest, VectorisedMatchesReference) {
    // halveRows tells whether the kernel also halves rows, which sets the destination height
    // below.
    struct Case {
        const char* name;
        Kernel vec, ref;
        bool halveRows;
    } kernels[] = {{"h2v1", downsampleH2V1, downsampleH2V1Reference, false},
                   {"h2v2", downsampleH2V2, downsampleH2V2Reference, true}};
    for (const auto& k : kernels) {
        for (size_t w : {1, 2, 3, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 200, 257}) {
            for (size_t h : {1, 2, 3, 8, 9}) {
                // Rows are 3 bytes wider than the width, so successive rows start at different
                // alignments; the +1 offsets below make the first row odd as well.
                const ptrdiff_t srcStep = static_cast<ptrdiff_t>(w + 3);
                const auto src = noise(srcStep * h + 1, static_cast<unsigned>(w * 31 + h));
                // For w = 17: (17 + 1) / 2 = 9 reduced columns, plus 9 of padding, so dw = 18.
                const size_t dw = (w + 1) / 2 + 9;  // reaches past the source's right edge
                // For h = 9: h2v2 gives 5 rows + 3 = 8, h2v1 keeps 9 + 3 = 12.
                const size_t dh = (k.halveRows ? (h + 1) / 2 : h) + 3;
                const ptrdiff_t dstStep = static_cast<ptrdiff_t>(dw + 5);
                // The two outputs start from different fill bytes, so a byte inside the rectangle
                // that either kernel leaves unwritten fails the comparison.
                std::vector<uint8_t> a(dstStep * dh + 1, 0xAA), b(dstStep * dh + 1, 0x55);
                k.vec(src.data() + 1, srcStep, w, h, a.data() + 1, dstStep, dw, dh);
                k.ref(src.data() + 1, srcStep, w, h, b.data() + 1, dstStep, dw, dh);
                for (size_t r = 0; r < dh; ++r)
                    for (size_t x = 0; x < dw; ++x)
                        ASSERT_EQ(a[1 + r * dstStep + x], b[1 + r * dstStep + x])
                            << k.name << " " << w << "x" << h << " at " << x << "," << r;
                // Nothing outside the destination rectangle is touched.
                EXPECT_EQ(a[0], 0xAA);
                // The first byte after row 0's dw columns, inside the 5-byte gap of the
                // destination step.
                EXPECT_EQ(a[1 + dw], 0xAA);
            }
        }
    }
}

TEST(ChromaDownsampleTest, RoundingBiasAlternatesAlongTheRow) {
    // 1 + 2 = 3 is halved to 1 at even outputs and 2 at odd ones; 2x2 sums of 6 give 1 and 2.
    const uint8_t row[8] = {1, 2, 1, 2, 1, 2, 1, 2};
    uint8_t out[4];
    downsampleH2V1(row, 8, 8, 1, out, 4, 4, 1);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{1, 2, 1, 2}));
    // Two identical rows of step 8, so each 2x2 block sums 1 + 2 + 1 + 2 = 6.
    const uint8_t rows[16] = {1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2};
    downsampleH2V2(rows, 8, 8, 2, out, 4, 4, 1);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{1, 2, 1, 2}));
}

// The point of the primitives: chroma planes reduced here and written as raw data make the
// same stream as the library's own reduction of full-size planes. Any difference in the
// arithmetic or in the edge padding changes the coded bytes.
namespace {

struct Planes {
    int width, height;
    std::vector<uint8_t> y, cb, cr;  // full size, rows of `width`
};

Planes makePlanes(int w, int h, unsigned seed) {
    Planes p{w, h, {}, {}, {}};
    std::mt19937 rng(seed);
    // All three planes draw from one generator in turn, so Cb and Cr differ from Y and from each
    // other.
    for (auto* plane : {&p.y, &p.cb, &p.cr}) {
        plane->resize(static_cast<size_t>(w) * h);
        for (int r = 0; r < h; ++r)
            for (int x = 0; x < w; ++x)  // gradient plus noise: every rounding case occurs
                (*plane)[r * w + x] = static_cast<uint8_t>((x * 5 + r * 3 + rng() % 64) & 0xFF);
    }
    return p;
}

// Both encoders share these settings, so only the chroma path differs. Input and output are YCbCr
// with no colour conversion. Luma is sampled hFactor x vFactor and both chroma components 1x1. The
// factors are set after jpeg_set_colorspace, which sets its own.
void setup(jpeg_compress_struct* c, const Planes& p, int hFactor, int vFactor) {
    c->image_width = p.width;
    c->image_height = p.height;
    c->input_components = 3;
    c->in_color_space = JCS_YCbCr;
    jpeg_set_defaults(c);
    jpeg_set_colorspace(c, JCS_YCbCr);
    jpeg_set_quality(c, 95, TRUE);
    c->comp_info[0].h_samp_factor = hFactor;
    c->comp_info[0].v_samp_factor = vFactor;
    for (int i = 1; i < 3; ++i)
        c->comp_info[i].h_samp_factor = c->comp_info[i].v_samp_factor = 1;
}

// jpeg_mem_dest allocates the stream with malloc, so it is copied out and then released with free.
std::vector<uint8_t> finish(unsigned char* buf, unsigned long size) {
    std::vector<uint8_t> out(buf, buf + size);
    free(buf);
    return out;
}

// Interleaved full-size scanlines: the library does the chroma reduction and padding itself.
std::vector<uint8_t> encodeByLibrary(const Planes& p, int hFactor, int vFactor) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buf, &size);
    setup(&c, p, hFactor, vFactor);
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(static_cast<size_t>(p.width) * 3);
    // next_scanline moves on by one per written row, so it names the source row to interleave.
    while (c.next_scanline < c.image_height) {
        const size_t r = c.next_scanline;
        for (int x = 0; x < p.width; ++x) {
            row[x * 3] = p.y[r * p.width + x];
            row[x * 3 + 1] = p.cb[r * p.width + x];
            row[x * 3 + 2] = p.cr[r * p.width + x];
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return finish(buf, size);
}

std::vector<uint8_t> encodeRaw(const Planes& p, int hFactor, int vFactor) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buf, &size);
    setup(&c, p, hFactor, vFactor);
    // Set before jpeg_start_compress: the library then takes each component at its coded size and
    // does no downsampling of its own.
    c.raw_data_in = TRUE;
    jpeg_start_compress(&c, TRUE);

    // Every plane padded to whole blocks of whole MCU rows, the way the library pads.
    const int bandRows = c.max_v_samp_factor * DCTSIZE;
    const int bands = (p.height + bandRows - 1) / bandRows;
    std::vector<std::vector<uint8_t>> planes(3);
    std::vector<int> widths(3), heights(3);
    for (int ci = 0; ci < 3; ++ci) {
        const auto& comp = c.comp_info[ci];
        // width_in_blocks is filled in by jpeg_start_compress. For width 37 with h = 2, luma is 5
        // blocks (40 pixels) and chroma 3 blocks (24 pixels), past its 19 reduced columns.
        widths[ci] = static_cast<int>(comp.width_in_blocks) * DCTSIZE;
        heights[ci] = bands * comp.v_samp_factor * DCTSIZE;
        planes[ci].resize(static_cast<size_t>(widths[ci]) * heights[ci]);
    }
    // Luma: edge replication.
    for (int r = 0; r < heights[0]; ++r)
        for (int x = 0; x < widths[0]; ++x)
            planes[0][r * widths[0] + x] =
                p.y[std::min(r, p.height - 1) * p.width + std::min(x, p.width - 1)];
    // Chroma: the primitive under test.
    for (int ci = 1; ci < 3; ++ci) {
        const auto& full = ci == 1 ? p.cb : p.cr;
        // The kernel fills the whole padded plane, so its edge padding is coded too and must match
        // the library's.
        if (vFactor == 2)
            downsampleH2V2(full.data(), p.width, p.width, p.height, planes[ci].data(),
                           widths[ci], widths[ci], heights[ci]);
        else
            downsampleH2V1(full.data(), p.width, p.width, p.height, planes[ci].data(),
                           widths[ci], widths[ci], heights[ci]);
    }
    std::vector<std::vector<JSAMPROW>> rows(3);
    for (int band = 0; band < bands; ++band) {
        JSAMPARRAY arrays[3];
        for (int ci = 0; ci < 3; ++ci) {
            // Lines of this component in one band: its v factor times 8, so 16 for v = 2 luma and
            // 8 for chroma.
            const int n = c.comp_info[ci].v_samp_factor * DCTSIZE;
            rows[ci].resize(n);
            for (int i = 0; i < n; ++i)
                rows[ci][i] = planes[ci].data() + static_cast<size_t>(band * n + i) * widths[ci];
            arrays[ci] = rows[ci].data();
        }
        // One call per band, passing the full MCU row of lines that raw-data input takes.
        jpeg_write_raw_data(&c, arrays, bandRows);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return finish(buf, size);
}

}  // namespace

// Odd widths and heights, 1x1 and a 3-row strip give partial blocks and partial MCU rows in both
// directions.
TEST(ChromaDownsampleTest, RawPlanesEncodeLikeTheLibrarysOwnReduction) {
    const struct {
        int w, h;
    } sizes[] = {{64, 48}, {37, 29}, {33, 30}, {16, 17}, {1, 1}, {90, 3}};
    for (const auto& s : sizes) {
        const Planes p = makePlanes(s.w, s.h, static_cast<unsigned>(s.w * 100 + s.h));
        for (int v : {1, 2}) {
            SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " h2v" << v);
            const bool same = encodeRaw(p, 2, v) == encodeByLibrary(p, 2, v);
            EXPECT_TRUE(same);
        }
    }
}
