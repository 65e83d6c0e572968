// Y, Cb and Cr planes decoded raw by the JPEG library and converted by fromYCbCrPlanes
// must agree with the library's own RGB decoding of the same stream.
#include "core/imagecontainer.h"
#include "platform/pixels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace {

// Smooth shading, fine texture, noise and hard-edged saturated shapes: the mix of a
// photograph that exercises both the triangle filter and the clamping of the conversion.
std::vector<uint8_t> photoLike(int w, int h, uint32_t seed) {
    std::mt19937 rng(seed);
    // Noise with a standard deviation of 6 levels makes neighbouring samples differ even inside
    // the flat areas.
    std::normal_distribution<double> noise(0.0, 6.0);
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double r = 128 + 100 * std::sin(x * 0.07) * std::cos(y * 0.05);
            // max(1, w - 1) keeps the division defined for a 1-pixel-wide image; green runs from
            // 60 at the left column to 210 at the right.
            double g = 60 + 150.0 * x / std::max(1, w - 1);
            double b = 200 - 150.0 * y / std::max(1, h - 1) + 30 * std::sin((x + y) * 0.9);
            // A diagonal lattice of magenta cells 9 columns by 7 rows, one cell in five, gives
            // saturated colour with hard edges.
            if ((x / 9 + y / 7) % 5 == 0) {
                r = 250;
                g = 10;
                b = 240;
            }
            // A green block around the middle column and upper third; below 6 pixels wide or 8
            // high the bound w / 6 or h / 8 is 0 and the block is empty, as at 5 x 3.
            if (std::abs(x - w / 2) < w / 6 && std::abs(y - h / 3) < h / 8) {
                r = 5;
                g = 250;
                b = 20;
            }
            const double v[3] = {r, g, b};
            for (int c = 0; c < 3; ++c)
                rgb[(size_t(y) * size_t(w) + size_t(x)) * 3 + size_t(c)] =
                    uint8_t(std::clamp(v[c] + noise(rng), 0.0, 255.0));
        }
    return rgb;
}

std::vector<uint8_t> encode(const std::vector<uint8_t>& rgb, int w, int h, int hs, int vs) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 85, TRUE);
    // Only the luma factors change and chroma stays 1 x 1, so hs and vs alone pick the sampling:
    // 2, 2 is 4:2:0 and 2, 1 is 4:2:2.
    c.comp_info[0].h_samp_factor = hs;
    c.comp_info[0].v_samp_factor = vs;
    for (int i = 1; i < 3; ++i)
        c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<uint8_t*>(&rgb[size_t(c.next_scanline) * size_t(w) * 3]);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    // The library-allocated buffer is copied out, then released with free after the compressor is
    // destroyed.
    std::vector<uint8_t> out(buf, buf + size);
    jpeg_destroy_compress(&c);
    std::free(buf);
    return out;
}

std::vector<uint8_t> decodeRgb(const std::vector<uint8_t>& jpg, int w, int h) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpg.data(), static_cast<unsigned long>(jpg.size()));
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    // Rows are packed w * 3 bytes apart, so w and h must be the image's own size.
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = &rgb[size_t(d.output_scanline) * size_t(w) * 3];
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return rgb;
}

// Decodes the three components raw, block-padded as the library delivers them, into
// plane containers whose visible size is each component's real size.
void decodePlanes(const std::vector<uint8_t>& jpg, vd_ptr<imageContainer> planes[3]) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpg.data(), static_cast<unsigned long>(jpg.size()));
    jpeg_read_header(&d, TRUE);
    // Raw output skips upsampling and colour conversion: each component arrives at its own sampled
    // size, one iMCU row per call.
    d.raw_data_out = TRUE;
    jpeg_start_decompress(&d);
    uint8_t* data[3];
    int step[3];
    for (int c = 0; c < 3; ++c) {
        const jpeg_component_info& ci = d.comp_info[c];
        const int pw = int(ci.width_in_blocks) * DCTSIZE;
        // Plane height is whole iMCU rows: for 4:2:0 at 67 x 45 there are ceil(45 / 16) = 3 iMCU
        // rows, so luma is 48 rows and each chroma plane 24.
        const int ph = int(d.total_iMCU_rows) * ci.v_samp_factor * DCTSIZE;
        planes[c].attach(newImageContainer());
        ASSERT_TRUE(planes[c]->create(kPixelPlaneY + c, pw, ph, false));
        // Locking only fetches the base pointer and row step once; every later row address is
        // computed from them.
        planes[c]->lock(&data[c], &step[c]);
        planes[c]->unlock();
    }
    std::vector<JSAMPROW> rows[3];
    for (unsigned imcu = 0; imcu < d.total_iMCU_rows; ++imcu) {
        JSAMPARRAY arrays[3];
        for (int c = 0; c < 3; ++c) {
            // Each call fills one iMCU row: v_samp_factor * 8 rows per component, starting at row
            // imcu * n of its plane, so 16 luma and 8 chroma rows for 4:2:0.
            const int n = d.comp_info[c].v_samp_factor * DCTSIZE;
            rows[c].resize(size_t(n));
            for (int r = 0; r < n; ++r)
                rows[c][size_t(r)] = data[c] + ptrdiff_t(int(imcu) * n + r) * step[c];
            arrays[c] = rows[c].data();
        }
        // The row count asked must be max_v_samp_factor * DCTSIZE, one whole iMCU row; zero rows
        // back fails the test.
        ASSERT_GT(jpeg_read_raw_data(&d, arrays, JDIMENSION(d.max_v_samp_factor * DCTSIZE)), 0u);
    }
    // Cropping to downsampled_width and downsampled_height drops the block padding, e.g. 34 x 23
    // chroma for 67 x 45 at 4:2:0.
    for (int c = 0; c < 3; ++c)
        ASSERT_TRUE(planes[c]->crop(int(d.comp_info[c].downsampled_width),
                                    int(d.comp_info[c].downsampled_height)));
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
}

}  // namespace

TEST(YCbCrPlanesTest, PlanesToRgbAgreeWithTheJpegLibrary) {
    struct Sampling { int hs, vs, mode; const char* name; };
    // mode is the sampling code fromYCbCrPlanes takes: 4 for 4:2:0, 2 for 4:2:2, 1 for 4:4:4, 3
    // for 4:4:0.
    const Sampling samplings[] = {{2, 2, 4, "4:2:0"}, {2, 1, 2, "4:2:2"}, {1, 1, 1, "4:4:4"},
                                  {1, 2, 3, "4:4:0"}};
    struct Size { int w, h; };
    // Odd and tiny sizes leave partial chroma samples at the right and bottom edges; 1 x 1 is a
    // single sample of each plane.
    const Size sizes[] = {{256, 256}, {67, 45}, {33, 17}, {5, 3}, {4, 4}, {3, 7}, {1, 1}};
    for (vd_platform::PixelPath path : {vd_platform::PixelPath::scalar,
                                        vd_platform::PixelPath::vectorised}) {
        // The pixel path is a global setting, so both paths are checked against the same bound and
        // the last statement sets it back to vectorised.
        vd_platform::setPixelPath(path);
        for (const Sampling& s : samplings)
            for (const Size& z : sizes) {
                const std::string what = std::string(s.name) + " " + std::to_string(z.w) + "x" +
                                         std::to_string(z.h);
                // The seed depends only on the size, so each sampling and path sees the same image
                // for a given size.
                const auto rgb = photoLike(z.w, z.h, uint32_t(z.w * 7 + z.h));
                const auto jpg = encode(rgb, z.w, z.h, s.hs, s.vs);
                const auto reference = decodeRgb(jpg, z.w, z.h);
                vd_ptr<imageContainer> planes[3];
                decodePlanes(jpg, planes);
                vd_ptr<imageContainer> out;
                out.attach(newImageContainer());
                ASSERT_TRUE(out->fromYCbCrPlanes(planes[0].get(), planes[1].get(),
                                                 planes[2].get(), s.mode))
                    << what;
                ASSERT_EQ(out->getType(), kPixelRGB);
                ASSERT_EQ(out->getWidth(), z.w);
                ASSERT_EQ(out->getHeight(), z.h);
                const uint8_t* px = nullptr;
                int step = 0;
                out->lockConst(&px, &step);
                int worst = 0;
                for (int y = 0; y < z.h; ++y)
                    for (int i = 0; i < z.w * 3; ++i)
                        worst = std::max(worst, std::abs(int(px[ptrdiff_t(y) * step + i]) -
                                                         int(reference[size_t(y * z.w * 3 + i)])));
                out->unlock();
                EXPECT_LE(worst, 1) << what;
            }
    }
    vd_platform::setPixelPath(vd_platform::PixelPath::vectorised);
}

TEST(YCbCrPlanesTest, RefusesChromaPlanesSmallerThanTheLumaImplies) {
    auto plane = [](int type, int w, int h) {
        vd_ptr<imageContainer> p;
        p.attach(newImageContainer());
        EXPECT_TRUE(p->create(type, w, h, false));
        return p;
    };
    // Luma 16 x 15 with 8 x 8 chroma: halving both ways needs ceil(15 / 2) = 8 chroma rows, so
    // mode 4 is accepted and the output keeps 15 rows.
    auto y = plane(kPixelPlaneY, 16, 15);
    auto cb = plane(kPixelPlaneCb, 8, 8), cr = plane(kPixelPlaneCr, 8, 8);
    vd_ptr<imageContainer> out;
    out.attach(newImageContainer());
    EXPECT_TRUE(out->fromYCbCrPlanes(y.get(), cb.get(), cr.get(), 4));
    EXPECT_EQ(out->getHeight(), 15);  // odd luma height: exactly the luma rows
    // Mode 2 halves only the width, so chroma would need 15 rows and has 8.
    EXPECT_TRUE(out->fromYCbCrPlanes(y.get(), cb.get(), cr.get(), 2) == false);  // needs 15 rows
    testing::internal::CaptureStderr();
    // Mode 1 needs full 16 x 15 chroma; the refusal also writes its reason to stderr.
    EXPECT_FALSE(out->fromYCbCrPlanes(y.get(), cb.get(), cr.get(), 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Chroma plane is smaller than the luma plane implies\n");
    // Cr cut to 7 columns is below the ceil(16 / 2) = 8 that mode 4 needs; mode 5 and a null Cb
    // plane are refused as well.
    ASSERT_TRUE(cr->crop(7, 8));
    EXPECT_FALSE(out->fromYCbCrPlanes(y.get(), cb.get(), cr.get(), 4));
    EXPECT_FALSE(out->fromYCbCrPlanes(y.get(), cb.get(), cr.get(), 5));
    EXPECT_FALSE(out->fromYCbCrPlanes(y.get(), nullptr, cr.get(), 4));

    // Vertical 2:1 chroma (rows halved): a flat plane stays flat.
    auto tall = plane(kPixelPlaneCb, 16, 8), tallCr = plane(kPixelPlaneCr, 16, 8);
    // Mode 3 halves rows only, so 16 x 8 chroma covers 16 x 15 luma; with both chroma planes at
    // the neutral 128 every output channel equals the luma, 100.
    y->fill(100);
    tall->fill(128);
    tallCr->fill(128);
    ASSERT_TRUE(out->fromYCbCrPlanes(y.get(), tall.get(), tallCr.get(), 3));
    const uint8_t* px = nullptr;
    int step = 0;
    out->lockConst(&px, &step);
    // Row 14, column 15, channel 1: the green byte of the bottom-right pixel, where the last luma
    // row has no chroma row of its own.
    EXPECT_EQ(px[14 * step + 15 * 3 + 1], 100);
    out->unlock();
}
