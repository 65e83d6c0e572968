// The JPEG 2000 tile codec: raw tiles holding Y, Cb, Cr (33003) or R, G, B (33005)
// codestreams decoded to RGB or planes, edge tiles cut, sizes read from a header.
#include "codecs/j2k_tile_decoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/imagecontainer.h"
#include "core/stream.h"
#include "support/j2k_fixtures.h"

namespace {

// Each call hands back a fresh container; attach takes the result of newImageContainer into the
// vd_ptr.
vd_ptr<imageContainer> container() {
    vd_ptr<imageContainer> c;
    c.attach(newImageContainer());
    return c;
}

// The compression code chosen here is the only setting made, and it decides how the decoder reads
// the codestream's components: 33003 for Y, Cb, Cr and 33005 for R, G, B.
vd_ptr<vd_TIFFJ2KTileDecoder> decoder(int compression) {
    vd_ptr<vd_TIFFJ2KTileDecoder> d;
    d.attach(createTIFFJ2KTileDecoder());
    d->compression = compression;
    return d;
}

// Largest difference between the container's RGB pixels and the interleaved source.
int largestDifference(imageContainer* c, const std::vector<uint8_t>& rgb, int sourceWidth) {
    // Reads only the container's width and height, so the source may be wider; source rows are
    // sourceWidth * 3 bytes apart while container rows are `step` bytes apart.
    const uint8_t* data = nullptr;
    int step = 0;
    c->lockConst(&data, &step);
    int worst = 0;
    for (int y = 0; y < c->getHeight(); ++y)
        for (int x = 0; x < c->getWidth() * 3; ++x)
            worst = std::max(worst, std::abs(int(data[ptrdiff_t(y) * step + x]) -
                                             int(rgb[size_t(y) * size_t(sourceWidth) * 3 + size_t(x)])));
    c->unlock();
    return worst;
}

// Starts from a three-component pattern only to get an image of the right size and layout, then
// overwrites every sample by de-interleaving `rgb`, so each component must hold w * h samples at
// full size.
j2kfix::Image rgbImage(const std::vector<uint8_t>& rgb, int w, int h) {
    j2kfix::Image im = j2kfix::pattern(w, h, 3);
    for (int c = 0; c < 3; ++c)
        for (size_t i = 0; i < size_t(w) * size_t(h); ++i)
            im.components[size_t(c)].samples[i] = rgb[i * 3 + size_t(c)];
    return im;
}

// Tiles of either code, with or without the codestream's own component transform and with
// sub-sampled chroma, decode to RGB within 2 of the source.
TEST(J2KTileDecoder, TilesDecodeToRGBOfEitherCode) {
    // 96x64 with 4:2:0 chroma gives 48x32 chroma planes, so every case decodes whole planes
    // without odd edges.
    const int w = 96, h = 64;
    const std::vector<uint8_t> rgb = j2kfix::smoothRGB(w, h);
    struct Case {
        const char* what;
        j2kfix::Image image;
        std::string options;
        int compression;
    };
    const Case cases[] = {
        {"Y, Cb, Cr 4:2:0", j2kfix::ycbcrFromRGB(rgb, w, h, 2, 2), "-mct 0 -n 3", 33003},
        {"Y, Cb, Cr 4:2:2", j2kfix::ycbcrFromRGB(rgb, w, h, 2, 1), "-mct 0 -n 3", 33003},
        {"Y, Cb, Cr 4:4:4", j2kfix::ycbcrFromRGB(rgb, w, h, 1, 1), "-mct 0 -n 3", 33003},
        {"R, G, B with the component transform", rgbImage(rgb, w, h), "-mct 1 -n 3", 33005},
        {"R, G, B without it", rgbImage(rgb, w, h), "-mct 0 -n 3", 33005},
        {"33003 whose component transform made R, G, B", rgbImage(rgb, w, h), "-mct 1 -n 3", 33003},
        {"R, G, B lossy", rgbImage(rgb, w, h), "-n 3 -r 4", 33005},
    };
    // Each case compresses its own image, decodes it as tile 0, 0 at level 0 and expects full-size
    // RGB within 2 of the source, lossy case included.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> cs = j2kfix::compress(c.image, c.options);
        ASSERT_FALSE(cs.empty());
        auto out = container();
        // The 33003 case built with the component transform still decodes to the source RGB, so
        // the decoder follows what the codestream says and not only the compression code.
        ASSERT_TRUE(decoder(c.compression)->decodeRawTile(0, 0, 0, cs.data(), uint32_t(cs.size()), out.get()));
        EXPECT_EQ(out->getType(), kPixelRGB);
        EXPECT_EQ(out->getWidth(), w);
        EXPECT_EQ(out->getHeight(), h);
        EXPECT_LE(largestDifference(out.get(), rgb, w), 2);
    }
    // Grey tiles come out as RGB with three equal channels.
    const j2kfix::Image grey = j2kfix::pattern(40, 30, 1);
    // The one-component grey case is held to an exact match: every grey sample must appear
    // unchanged in all three channels.
    const std::vector<uint8_t> cs = j2kfix::compress(grey, "-n 2");
    auto out = container();
    ASSERT_TRUE(decoder(33003)->decodeRawTile(0, 0, 0, cs.data(), uint32_t(cs.size()), out.get()));
    std::vector<uint8_t> expected;
    for (int32_t v : grey.components[0].samples)
        expected.insert(expected.end(), 3, uint8_t(v));
    EXPECT_EQ(largestDifference(out.get(), expected, 40), 0);
}

// Planes only for Y, Cb, Cr tiles, each at its own size with the source's samples.
TEST(J2KTileDecoder, PlanesOnlyForYCbCrTiles) {
    // 80x48 with 2x2 sub-sampling gives 40x24 chroma planes, and each plane is checked against its
    // own component's size.
    const int w = 80, h = 48;
    const std::vector<uint8_t> rgb = j2kfix::smoothRGB(w, h);
    const j2kfix::Image ycc = j2kfix::ycbcrFromRGB(rgb, w, h, 2, 2);
    // Without the component transform the codestream holds the Y, Cb, Cr samples as they are, so
    // the planes are expected to match the source exactly.
    const std::vector<uint8_t> cs = j2kfix::compress(ycc, "-mct 0 -n 3");
    auto y = container(), cb = container(), cr = container();
    ASSERT_TRUE(decoder(33003)->decodeRawTilePlanes(0, 0, 0, cs.data(), uint32_t(cs.size()), y.get(),
                                                    cb.get(), cr.get()));
    imageContainer* planes[3] = {y.get(), cb.get(), cr.get()};
    const int types[3] = {kPixelPlaneY, kPixelPlaneCb, kPixelPlaneCr};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& comp = ycc.components[size_t(i)];
        // ASSERT rather than EXPECT because the comparison below reads comp.width x comp.height
        // bytes from the plane.
        ASSERT_EQ(planes[i]->getType(), types[i]);
        ASSERT_EQ(planes[i]->getWidth(), comp.width);
        ASSERT_EQ(planes[i]->getHeight(), comp.height);
        const uint8_t* data = nullptr;
        int step = 0;
        planes[i]->lockConst(&data, &step);
        int differ = 0;
        for (int r = 0; r < comp.height; ++r)
            for (int x = 0; x < comp.width; ++x)
                differ += data[ptrdiff_t(r) * step + x] != comp.samples[size_t(r) * size_t(comp.width) + size_t(x)];
        planes[i]->unlock();
        EXPECT_EQ(differ, 0);
    }
    // An R, G, B codestream made with the component transform, used for the second refusal below.
    const std::vector<uint8_t> rgbCs = j2kfix::compress(rgbImage(rgb, w, h), "-mct 1 -n 3");
    // A 33005 decoder refuses planes even for a codestream holding Y, Cb, Cr samples.
    EXPECT_FALSE(decoder(33005)->decodeRawTilePlanes(0, 0, 0, cs.data(), uint32_t(cs.size()), y.get(),
                                                     cb.get(), cr.get()));
    // A 33003 decoder refuses planes when the codestream was made with the component transform.
    EXPECT_FALSE(decoder(33003)->decodeRawTilePlanes(0, 0, 0, rgbCs.data(), uint32_t(rgbCs.size()),
                                                     y.get(), cb.get(), cr.get()));
}

// Tiles of the last column and row are cut to the level's edge; others keep the tile size.
TEST(J2KTileDecoder, EdgeTilesAreCutToTheLevel) {
    // One 64x64 codestream serves every case; the tile's place and level alone decide how much of
    // it is kept.
    const std::vector<uint8_t> cs = j2kfix::compress(j2kfix::pattern(64, 64, 3), "-n 2");
    auto d = decoder(33005);
    d->tileWidth = d->tileHeight = 64;
    // Per level, the tile columns and rows: level 0 has 3x2 tiles, level 1 has 2x1.
    d->tileCounts = {{3, 2}, {2, 1}};
    // Per level, the width of the last column and the height of the last row: 20 and 33 at level
    // 0, 50 and 10 at level 1.
    d->edgeSizes = {{20, 33}, {50, 10}};
    struct Case {
        int column, row, level, width, height;
    };
    // Column 2 is level 0's last, giving width 20, and row 1 its last, giving height 33. At level
    // 1, tile 1, 0 is both last column and last row, giving 50x10. Level 5 has no entry, and its
    // tile keeps 64x64.
    const Case cases[] = {{0, 0, 0, 64, 64}, {2, 0, 0, 20, 64}, {1, 1, 0, 64, 33},
                          {2, 1, 0, 20, 33}, {1, 0, 1, 50, 10}, {0, 0, 5, 64, 64}};
    for (const Case& c : cases) {
        auto out = container();
        ASSERT_TRUE(d->decodeRawTile(c.column, c.row, c.level, cs.data(), uint32_t(cs.size()), out.get()));
        EXPECT_EQ(out->getWidth(), c.width) << c.column << "," << c.row << " level " << c.level;
        EXPECT_EQ(out->getHeight(), c.height) << c.column << "," << c.row << " level " << c.level;
    }
}

// Size probing from a stream, then refusal of null, empty, cut and unreadable tile data.
TEST(J2KTileDecoder, SizesFromTheHeaderAndRefusedInput) {
    // SIZ with Xsiz 1000, Ysiz 800, XOsiz 24, YOsiz 0.
    std::vector<uint8_t> siz = {0xFF, 0x4F, 0xFF, 0x51, 0x00, 0x29, 0x00, 0x00, 0, 0, 0x03, 0xE8,
                                0, 0, 0x03, 0x20, 0, 0, 0, 24, 0, 0, 0, 0};
    // Pads the buffer with zero bytes past the fields set above.
    siz.resize(48, 0);
    std::vector<uint8_t> pastImage = siz;
    pastImage[19] = 0xE9;
    pastImage[18] = 0x03;  // XOsiz 1001
    const std::vector<uint8_t> jp2 = j2kfix::compress(j2kfix::pattern(32, 32, 1), "-n 1", ".jp2");
    struct Case {
        const char* what;
        const std::vector<uint8_t>* bytes;
        int width, height;
    };
    // 976 is Xsiz 1000 less XOsiz 24; an offset past Xsiz and a JP2 file each give 0x0.
    const Case cases[] = {{"codestream", &siz, 976, 800},
                          {"offset past the image", &pastImage, 0, 0},
                          {"JP2 file", &jp2, 0, 0}};
    for (const Case& c : cases) {
        vd_ptr<vd_stream> s;
        ASSERT_EQ(createMemoryStream(c.bytes->data(), c.bytes->size(), &s), kStreamOk);
        // The stream starts away from its start so the tell() check shows getStreamImageSize
        // leaves it at position 0 whatever position it was given.
        s->seek(7, kSeekStart);
        // Starting at -1 shows the call writes 0 for a refusal instead of leaving the values
        // alone.
        int w = -1, h = -1;
        decoder(33003)->getStreamImageSize(s.get(), &w, &h);
        EXPECT_EQ(w, c.width) << c.what;
        EXPECT_EQ(h, c.height) << c.what;
        EXPECT_EQ(s->tell(), 0) << c.what;
    }

    const std::vector<uint8_t> cs = j2kfix::compress(j2kfix::pattern(64, 64, 3), "-n 2");
    const std::vector<uint8_t> cut(cs.begin(), cs.begin() + long(cs.size() / 2));
    const std::vector<uint8_t> junk(500, 0x5A);
    auto d = decoder(33003);
    auto out = container(), y = container(), cb = container(), cr = container();
    // Only the four calls with null or zero-length data are captured; each prints one line, in
    // call order.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(d->decodeRawTile(0, 0, 0, nullptr, 10, out.get()));
    EXPECT_FALSE(d->decodeRawTile(0, 0, 0, cs.data(), 0, out.get()));
    EXPECT_FALSE(d->decodeRawTilePlanes(0, 0, 0, nullptr, 10, y.get(), cb.get(), cr.get()));
    EXPECT_FALSE(d->decodeRawTilePlanes(0, 0, 0, cs.data(), 0, y.get(), cb.get(), cr.get()));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "Bad tile data to J2K decoder\nData length 0 to J2K decoder\n"
                    "Bad tile data to J2K decoder\nData length 0 to J2K decoder\n");
    // A codestream cut in half and bytes that are no codestream both fail to decode; their output
    // is not checked.
    EXPECT_FALSE(d->decodeRawTile(0, 0, 0, cut.data(), uint32_t(cut.size()), out.get()));
    EXPECT_FALSE(d->decodeRawTile(0, 0, 0, junk.data(), uint32_t(junk.size()), out.get()));
    EXPECT_FALSE(d->canTranscode(nullptr));
    // The failures above leave the decoder ready for further tiles.
    EXPECT_TRUE(d->isReady());
}

}  // namespace
