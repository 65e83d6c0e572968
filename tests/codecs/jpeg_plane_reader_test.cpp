/*
 * Tests for vd_jpeg_plane_reader, which stages plane rows for libjpeg's raw-data calls. setup
 * derives, from a component's sampling, how many rows one call carries and how many the last call
 * carries. It also sizes the row buffer and fills it with the neutral value 128. drainRows copies
 * staged rows out, tracking readPos and total. readRows fills the buffer from a plane container
 * for jpeg_write_raw_data. A reader set up without component info stays invalid and does nothing.
 */
#include "codecs/jpeg_plane_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "core/stream.h"
#include "support/jpeg_fixtures.h"

namespace {

vd_ptr<imageContainer> planeOf(int type, int w, int h, int seed) {
    vd_ptr<imageContainer> c;
    c.attach(newImageContainer());
    EXPECT_TRUE(c->create(type, w, h, false));
    uint8_t* data = nullptr;
    int step = 0;
    c->lock(&data, &step);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            data[ptrdiff_t(y) * step + x] = uint8_t((x * 5 + y * 3 + seed) & 0xFF);
    c->unlock();
    return c;
}

// width_in_blocks rounds up, so width 20 gives 3 blocks.
jpeg_component_info componentInfo(int h, int v, int width, int height) {
    jpeg_component_info c{};
    c.h_samp_factor = h;
    c.v_samp_factor = v;
    c.downsampled_width = JDIMENSION(width);
    c.downsampled_height = JDIMENSION(height);
    c.width_in_blocks = JDIMENSION((width + 7) / 8);
    c.DCT_scaled_size = 8;
    return c;
}

}  // namespace

TEST(JpegPlaneReader, SetupAndDrainBookkeeping) {
    // A 4:2:0 chroma component of a 1000-row image: 8 rows per raw call of 16 luma rows.
    auto info = componentInfo(1, 1, 20, 500);
    vd_jpeg_plane_reader r;
    // With v 1 against a largest factor of 2, a call of 16 luma rows carries 16 * 1 / 2 = 8 chroma
    // rows.
    ASSERT_TRUE(r.setup(&info, 2, 16, kPixelPlaneCb));
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.rowsPerCall, 8);
    EXPECT_EQ(r.rowsInLastCall, 4);  // 500 mod 8
    EXPECT_EQ(r.planeWidth, 20);
    EXPECT_GE(r.rows.size(), 8u);
    EXPECT_EQ(r.wantedRows(16), 8);
    // 7 luma rows need ceil(7 / 2) = 4 chroma rows.
    EXPECT_EQ(r.wantedRows(7), 4);  // the chroma rows covering 7 luma rows
    // Fresh planes are filled with the neutral chroma value.
    EXPECT_EQ(r.rows[0][0], 128);
    std::vector<uint8_t> out(20 * 8, 0);
    // Asking for 6 luma rows takes 3 chroma rows.
    EXPECT_EQ(r.drainRows(out.data(), 20, 6), 3);
    // The second call takes the 8 - 3 = 5 rows left.
    EXPECT_EQ(r.drainRows(out.data(), 20, 16), 5) << "only what is left of the call";
    EXPECT_EQ(r.drainRows(out.data(), 20, 16), 0);
    r.readPos = 0;
    r.lastCall = true;
    // With lastCall set only rowsInLastCall rows are there, so 4 are drained, and total counts 3 +
    // 5 + 4 = 12.
    EXPECT_EQ(r.drainRows(out.data(), 20, 16), 4);
    EXPECT_EQ(r.total, 12);
    r.readPos = 0;
    // The fourth argument caps the rows copied, here at 2.
    EXPECT_EQ(r.drainRows(out.data(), 20, 16, 2), 2) << "bounded by the room given";

    vd_jpeg_plane_reader off;
    // setup still succeeds without component info, but the reader stays invalid and hands out
    // nothing.
    ASSERT_TRUE(off.setup(nullptr, 2, 16, kPixelPlaneCr));
    EXPECT_FALSE(off.valid);
    EXPECT_EQ(off.rowArray(), nullptr);
    EXPECT_EQ(off.drainRows(out.data(), 20, 16), 0);
}

TEST(JpegPlaneReader, RawPlanesEncodeThroughTheLibrary) {
    // The encoder direction: plane rows fed by readRows into jpeg_write_raw_data; the
    // decoded Y plane matches the source within the loss of quality 100.
    const int W = 52, H = 37;
    auto y = planeOf(kPixelPlaneY, W, H, 0);
    auto cb = planeOf(kPixelPlaneCb, (W + 1) / 2, (H + 1) / 2, 40);
    auto cr = planeOf(kPixelPlaneCr, (W + 1) / 2, (H + 1) / 2, 90);
    vd_memoryWriteStream out;
    vd_jpeg_compress c;
    ASSERT_TRUE(jpegCreateCompress(&c));
    vd_jpeg_compress* cp = &c;
    vd_stream* s = &out;
    ASSERT_TRUE(jpegRun(&c, [cp, s] {
        jpegStreamDest(&cp->cinfo, s);
        cp->cinfo.image_width = 52;
        cp->cinfo.image_height = 37;
        cp->cinfo.input_components = 3;
        cp->cinfo.in_color_space = JCS_YCbCr;
        jpeg_set_defaults(&cp->cinfo);
        jpeg_set_quality(&cp->cinfo, 100, TRUE);
        cp->cinfo.raw_data_in = TRUE;
        // Luma 2x2 against 1x1 chroma, so chroma rows are taken at half the luma row.
        cp->cinfo.comp_info[0].h_samp_factor = cp->cinfo.comp_info[0].v_samp_factor = 2;
        jpeg_start_compress(&cp->cinfo, TRUE);
    }));
    vd_jpeg_plane_reader r[3];
    imageContainer* src[3] = {y.get(), cb.get(), cr.get()};
    // 2 * 8 = 16 rows per call; jpeg_write_raw_data is always given this many lines, including at
    // the image's last rows.
    const int rowsPerCall = c.cinfo.max_v_samp_factor * DCTSIZE;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(r[i].setup(&c.cinfo.comp_info[i], c.cinfo.max_v_samp_factor, rowsPerCall,
                               kPixelPlaneY + i));
    for (int row = 0; row < H; row += rowsPerCall) {
        EXPECT_EQ(r[0].readRows(src[0], row, rowsPerCall), std::min(rowsPerCall, H - row));
        r[1].readRows(src[1], row / 2, rowsPerCall);
        r[2].readRows(src[2], row / 2, rowsPerCall);
        JSAMPARRAY arrays[3] = {r[0].rowArray(), r[1].rowArray(), r[2].rowArray()};
        JSAMPARRAY* a = arrays;
        ASSERT_TRUE(jpegRun(&c, [cp, a, rowsPerCall] {
            jpeg_write_raw_data(&cp->cinfo, a, JDIMENSION(rowsPerCall));
        }));
    }
    ASSERT_TRUE(jpegRun(&c, [cp] { jpeg_finish_compress(&cp->cinfo); }));
    jpegDestroy(&c);

    std::vector<uint8_t> bytes;
    out.seek(0, kSeekStart);
    uint8_t buf[4096];
    for (int64_t n; (n = out.read(buf, sizeof buf)) > 0;)
        bytes.insert(bytes.end(), buf, buf + n);
    int w = 0, h = 0;
    // Decoding to grey keeps only the luma, which is compared with the Y source.
    auto grey = lv_test::decodeJpeg(bytes, JCS_GRAYSCALE, &w, &h);
    ASSERT_EQ(w, W);
    ASSERT_EQ(h, H);
    const uint8_t* data = nullptr;
    int step = 0;
    y->lockConst(&data, &step);
    int worst = 0;
    for (int yy = 0; yy < H; ++yy)
        for (int x = 0; x < W; ++x)
            worst = std::max(worst, std::abs(int(grey[size_t(yy) * W + x]) -
                                             int(data[ptrdiff_t(yy) * step + x])));
    y->unlock();
    EXPECT_LE(worst, 2);
}
