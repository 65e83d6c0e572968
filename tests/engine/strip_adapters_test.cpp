// Strips cut into tiles, and tile readers read as strips.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/strip_split.h"
#include "engine/zoomloader.h"
#include "support/new_object.h"
#include "support/synthetic_loaders.h"

namespace {

using lv_test::make;

using synthetic::planeValue;
using synthetic::rgbValue;

vd_container_ptr makeContainer(int type, int w, int h) {
    vd_container_ptr c;
    createImageContainer(&c);
    c->create(type, w, h, false);
    return c;
}

// The first mismatch of c (over its allocated size) against want, or "" when all match.
std::string mismatch(vd_image_container_base* c, int w, int h,
                     const std::function<int(int x, int y, int ch)>& want) {
    // Reads through a read-only lock using the row step, so padding at row ends is skipped; each
    // sample is taken as one byte at y*step + x*ch + k, so the helper fits 8-bit interleaved or
    // single-plane buffers only.
    const uint8_t* data = nullptr;
    int step = 0;
    c->lockConst(&data, &step);
    const int ch = pixelTypeChannels(c->getType());
    std::string out;
    for (int y = 0; y < h && out.empty(); ++y)
        for (int x = 0; x < w && out.empty(); ++x)
            for (int k = 0; k < ch; ++k)
                if (data[y * step + x * ch + k] != want(x, y, k)) {
                    out = "at " + std::to_string(x) + "," + std::to_string(y) + " channel " +
                          std::to_string(k) + ": " + std::to_string(data[y * step + x * ch + k]) +
                          " != " + std::to_string(want(x, y, k));
                    // This break leaves only the channel loop; the out.empty() tests in the x and
                    // y loop conditions end the rest, so only the first difference is reported.
                    break;
                }
    // The lock is released before returning whether or not a difference was found.
    c->unlock();
    return out;
}

// 600 rows in strips of 256 give strip heights 256, 256 and 88 (600 - 512), and 1000 columns give
// four tiles per strip, the last covering 1000 - 768 = 232 columns; every tile is still 256 x 256,
// and the test checks that the part outside the image reads as zero.
TEST(SplitStripRGB, ImageOf1000x600MakesThreeStripsOfFourTilesWithZerosBeyondTheRegion) {
    const vd_size image{1000, 600}, tile{256, 256};
    const int stripRows[] = {256, 256, 88};
    for (int s = 0; s < 3; ++s) {
        vd_container_ptr strip = makeContainer(kPixelRGB, image.width, stripRows[s]);
        // The fill starts at image row s * 256, so each expected value below is written in image
        // coordinates.
        synthetic::fillInterleaved(strip.get(), 0, s * 256);
        std::vector<vd_tile_ptr> tiles;
        // The position pair is the strip's tile row and the level: the checks below read it back
        // as getY() == s and getZ() == 5, with getX() counting the columns.
        ASSERT_TRUE(splitStripRGB(strip.get(), {s, 5}, image, tile, &tiles));
        ASSERT_EQ(tiles.size(), 4u);
        for (int c = 0; c < 4; ++c) {
            vd_zoom_tile_base* t = tiles[c].get();
            EXPECT_EQ(t->getType(), kPixelRGB);
            EXPECT_EQ(t->getX(), c);
            EXPECT_EQ(t->getY(), s);
            EXPECT_EQ(t->getZ(), 5);
            EXPECT_EQ(t->getSize(), (vd_size{256, 256}));
            vd_container_ptr buf;
            ASSERT_TRUE(t->getContainer(&buf, kPixelRGB));
            // Only the fourth column is cut: 1000 - 3 * 256 = 232.
            const int regionW = c == 3 ? 232 : 256;
            EXPECT_EQ(mismatch(buf.get(), 256, 256,
                               [&](int x, int y, int k) {
                                   // Inside the image region the sample equals the source at its
                                   // image coordinates; anything right of regionW or below the
                                   // strip's rows must be 0.
                                   return x < regionW && y < stripRows[s]
                                              ? rgbValue(c * 256 + x, s * 256 + y, k)
                                              : 0;
                               }),
                      "")
                << "strip " << s << " column " << c;
        }
    }
}

// A 300-wide strip makes two tiles, and the second holds columns 256 to 299, so only its first 44
// columns are compared.
TEST(SplitStripRGB, GreyAndRGBAStripsKeepTheirTypeAndOthersBecomeRGB) {
    struct Case {
        int stripType;
        int tileType;
    } cases[] = {{kPixelGrey, kPixelGrey}, {kPixelRGBA, kPixelRGBA}, {kPixelRGB, kPixelRGB},
                 {kPixelBGR, kPixelRGB}};
    for (const Case& k : cases) {
        vd_container_ptr strip = makeContainer(k.stripType, 300, 20);
        synthetic::fillInterleaved(strip.get(), 0, 0);
        std::vector<vd_tile_ptr> tiles;
        ASSERT_TRUE(splitStripRGB(strip.get(), {0, 0}, {300, 20}, {256, 256}, &tiles))
            << k.stripType;
        ASSERT_EQ(tiles.size(), 2u);
        EXPECT_EQ(tiles[1]->getType(), k.tileType) << k.stripType;
        vd_container_ptr buf;
        ASSERT_TRUE(tiles[1]->getContainer(&buf, k.tileType));
        EXPECT_EQ(buf->getType(), k.tileType);
        if (k.stripType != kPixelBGR) {
            EXPECT_EQ(mismatch(buf.get(), 44, 20,
                               [](int x, int y, int c) { return rgbValue(256 + x, y, c); }),
                      "");
        } else {
            // Blue first in the strip, red first in the tile.
            EXPECT_EQ(mismatch(buf.get(), 44, 20,
                               [](int x, int y, int c) { return rgbValue(256 + x, y, 2 - c); }),
                      "");
        }
    }
}

TEST(SplitStripRGB, CancelStopsBetweenTilesAndBadStripsAreRefused) {
    vd_container_ptr strip = makeContainer(kPixelRGB, 1000, 10);
    std::vector<vd_tile_ptr> tiles;
    int asked = 0;
    // The callback answers false twice and true on its third call, so only two of the four tiles
    // are made; the split still returns true, so cancelling does not count as failing.
    EXPECT_TRUE(splitStripRGB(strip.get(), {0, 0}, {1000, 10}, {256, 256}, &tiles,
                              [&] { return ++asked > 2; }));
    EXPECT_EQ(tiles.size(), 2u);
    tiles.clear();
    vd_container_ptr empty;
    createImageContainer(&empty);
    // This container was created but never sized, so there are no pixels to split.
    EXPECT_FALSE(splitStripRGB(empty.get(), {0, 0}, {1000, 10}, {256, 256}, &tiles));
    EXPECT_FALSE(splitStripRGB(strip.get(), {0, 0}, {1000, 10}, {0, 256}, &tiles));
    // The refused calls added nothing to the cleared vector.
    EXPECT_TRUE(tiles.empty());
}

TEST(SplitStripYCbCr, EdgeTilesAreReplicatedOutwardAndCutToTheirRegion) {
    // 4:2:0, image 1000 x 600: the last strip has 88 Y rows and 44 chroma rows; the last
    // column 232 Y and 116 chroma columns.
    const vd_size image{1000, 600}, tile{256, 256}, chromaTile{128, 128};
    // The chroma planes are half the Y size in both directions (500 x 44 against 1000 x 88), as
    // 4:2:0 needs.
    vd_container_ptr y = makeContainer(kPixelPlaneY, 1000, 88);
    vd_container_ptr cb = makeContainer(kPixelPlaneCb, 500, 44);
    vd_container_ptr cr = makeContainer(kPixelPlaneCr, 500, 44);
    // The last two arguments are the image origin of the strip: row 512 of Y is strip row 2 times
    // 256, and row 256 of the chroma planes is 2 times 128.
    synthetic::fillPlane(y.get(), 0, 0, 512);
    synthetic::fillPlane(cb.get(), 1, 0, 256);
    synthetic::fillPlane(cr.get(), 2, 0, 256);
    std::vector<vd_tile_ptr> tiles;
    ASSERT_TRUE(splitStripYCbCr(y.get(), cb.get(), cr.get(), {2, 3}, kSubsampling420, image, tile,
                                chromaTile, &tiles));
    ASSERT_EQ(tiles.size(), 4u);
    vd_zoom_tile_base* last = tiles[3].get();
    EXPECT_EQ(last->getType(), kPixelYCbCr);
    EXPECT_EQ(last->getSubsampling(), kSubsampling420);
    EXPECT_EQ(last->getX(), 3);
    EXPECT_EQ(last->getY(), 2);
    EXPECT_EQ(last->getZ(), 3);
    EXPECT_EQ(last->getSize(kPixelPlaneY), (vd_size{232, 88}));
    EXPECT_EQ(last->getSize(kPixelPlaneCb), (vd_size{116, 44}));
    EXPECT_EQ(last->getSize(kPixelPlaneCr), (vd_size{116, 44}));
    // x0 and y0 are the image origin of the last tile in each plane (3 * 256 = 768 and 2 * 256 =
    // 512 for Y, half of that for chroma), w and h are its cut region, and full is the tile side
    // the buffer is allocated at.
    const struct {
        int type, plane, x0, y0, w, h, full;
    } planes[] = {{kPixelPlaneY, 0, 768, 512, 232, 88, 256},
                  {kPixelPlaneCb, 1, 384, 256, 116, 44, 128},
                  {kPixelPlaneCr, 2, 384, 256, 116, 44, 128}};
    for (const auto& p : planes) {
        vd_container_ptr c;
        ASSERT_TRUE(last->getContainer(&c, p.type));
        // The buffer is allocated at full tile size even though getSize reports only the cut
        // region.
        EXPECT_EQ(c->getAllocatedSize(), (vd_size{p.full, p.full}));
        // After uncrop the whole allocation is compared: a sample beyond the region must repeat
        // the nearest edge sample, so Y column 240 reads column 231, which is image column 999.
        c->uncrop();
        EXPECT_EQ(mismatch(c.get(), p.full, p.full,
                           [&](int x, int yy, int) {
                               return planeValue(p.plane, p.x0 + std::min(x, p.w - 1),
                                                 p.y0 + std::min(yy, p.h - 1));
                           }),
                  "")
            << "plane " << p.plane;
    }
    // An inner tile is whole.
    EXPECT_EQ(tiles[1]->getSize(kPixelPlaneCb), (vd_size{128, 44}));
}

// A Grey plane passed where Cr is expected makes the call fail before any tile is added.
TEST(SplitStripYCbCr, PlanesOfTheWrongTypeAreRefused) {
    vd_container_ptr y = makeContainer(kPixelPlaneY, 300, 16);
    vd_container_ptr cb = makeContainer(kPixelPlaneCb, 150, 8);
    vd_container_ptr wrong = makeContainer(kPixelGrey, 150, 8);
    std::vector<vd_tile_ptr> tiles;
    EXPECT_FALSE(splitStripYCbCr(y.get(), cb.get(), wrong.get(), {0, 0}, kSubsampling420,
                                 {300, 16}, {256, 256}, {128, 128}, &tiles));
    EXPECT_TRUE(tiles.empty());
}

// Reads every strip of the adapter and checks them against the synthetic image.
void readAllPlanes(vd_stripLoader_base* strips, vd_size image, int stripHeight, int mode,
                   std::vector<std::pair<int, int>>* rows) {
    // Y rows and chroma rows are counted apart (done and chromaDone) because under subsampling a
    // strip's chroma height is not its Y height; rows collects each strip's (Y rows, Cb rows) pair
    // for the caller to check.
    ASSERT_TRUE(strips->beginYCbCr(0, stripHeight));
    int done = 0, chromaDone = 0;
    while (done < image.height) {
        vd_ptr<imageContainer> y, cb, cr;
        y.attach(newImageContainer());
        cb.attach(newImageContainer());
        cr.attach(newImageContainer());
        int next = 0;
        ASSERT_TRUE(strips->readStripYCbCr(&next, y.get(), cb.get(), cr.get())) << done;
        rows->push_back({y->getHeight(), cb->getHeight()});
        // next must be the first Y row of the following strip, which is done plus the rows just
        // read.
        EXPECT_EQ(next, done + y->getHeight());
        EXPECT_EQ(y->getWidth(), image.width);
        EXPECT_EQ(cb->getWidth(), chromaPlaneSize(image, mode).width);
        EXPECT_EQ(mismatch(y.get(), y->getWidth(), y->getHeight(),
                           [&](int x, int yy, int) { return planeValue(0, x, done + yy); }),
                  "");
        EXPECT_EQ(mismatch(cb.get(), cb->getWidth(), cb->getHeight(),
                           [&](int x, int yy, int) { return planeValue(1, x, chromaDone + yy); }),
                  "");
        EXPECT_EQ(mismatch(cr.get(), cr->getWidth(), cr->getHeight(),
                           [&](int x, int yy, int) { return planeValue(2, x, chromaDone + yy); }),
                  "");
        done = next;
        chromaDone += cb->getHeight();
    }
}

// With strip height 256 over 599 rows the strips are 256, 256 and 87 rows; chroma has ceil(599 /
// 2) = 300 rows, so the last strip carries 300 - 256 = 44 chroma rows, one more than half its 87 Y
// rows.
TEST(Zoomloader, PlaneStripsOverA420SourceHaveHalfHeightChroma) {
    // Source tiles 96 x 64 under strips of 256 rows: every strip spans several tile rows.
    auto tiles = make<synthetic::TileLoader>(vd_size{1000, 599}, vd_size{96, 64});
    tiles->ycbcr = true;
    tiles->subsampling = kSubsampling420;
    vd_ptr<vd_stripLoader_base> strips;
    ASSERT_TRUE(createZoomloader(tiles.get(), &strips));
    EXPECT_TRUE(strips->isYCbCr());
    EXPECT_EQ(strips->getSubsampling(), kSubsampling420);
    // The largest strip the adapter allows equals the image height of 599.
    EXPECT_EQ(strips->getMinStripHeight(), 1);
    EXPECT_EQ(strips->getMaxStripHeight(), 599);
    vd_size_pair size;
    strips->getImageSize(&size, 0);
    EXPECT_EQ(size, (vd_size_pair{1000, 599}));
    std::vector<std::pair<int, int>> rows;
    readAllPlanes(strips.get(), {1000, 599}, 256, kSubsampling420, &rows);
    EXPECT_EQ(rows, (std::vector<std::pair<int, int>>{{256, 128}, {256, 128}, {87, 44}}));
}

TEST(Zoomloader, PlaneStripsWhoseHeightCutsTheSourceTilesStillMatch) {
    // Strips of 100 rows over tiles 128 high: a strip's chroma rows reach into the next
    // row of tiles at other places than its Y rows do.
    auto tiles = make<synthetic::TileLoader>(vd_size{300, 450}, vd_size{128, 128});
    tiles->ycbcr = true;
    tiles->subsampling = kSubsampling420;
    vd_ptr<vd_stripLoader_base> strips;
    ASSERT_TRUE(createZoomloader(tiles.get(), &strips));
    std::vector<std::pair<int, int>> rows;
    readAllPlanes(strips.get(), {300, 450}, 100, kSubsampling420, &rows);
    // 450 rows in strips of 100 give five strips, the last holding 50 Y rows; chroma has 225 rows,
    // so the last strip keeps 225 - 200 = 25 of them. Tiles of 128 make 3 columns by 4 rows, 12
    // tiles in all.
    EXPECT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows.back(), (std::pair<int, int>{50, 25}));
    // Each row of source tiles was read once.
    EXPECT_EQ(tiles->loads.load(), 3 * 4);
}

// 300 rows in strips of 128 come as 128, 128 and 44 rows, each checked against the source in image
// coordinates; a read past the end fails.
TEST(Zoomloader, RGBStripsMatchTheSourceAndAFailedTileEndsTheRead) {
    auto tiles = make<synthetic::TileLoader>(vd_size{250, 300}, vd_size{100, 70});
    vd_ptr<vd_stripLoader_base> strips;
    ASSERT_TRUE(createZoomloader(tiles.get(), &strips));
    ASSERT_TRUE(strips->beginRGB(0, 128, kPixelRGB));
    int done = 0;
    while (done < 300) {
        vd_ptr<imageContainer> strip;
        strip.attach(newImageContainer());
        int next = 0;
        ASSERT_TRUE(strips->readStripRGB(&next, strip.get()));
        EXPECT_EQ(strip->getType(), kPixelRGB);
        EXPECT_EQ(strip->getHeight(), std::min(128, 300 - done));
        EXPECT_EQ(mismatch(strip.get(), 250, strip->getHeight(),
                           [&](int x, int y, int c) { return rgbValue(x, done + y, c); }),
                  "");
        done = next;
    }
    vd_ptr<imageContainer> after;
    after.attach(newImageContainer());
    int next = 0;
    EXPECT_FALSE(strips->readStripRGB(&next, after.get()));

    auto failing = make<synthetic::TileLoader>(vd_size{250, 300}, vd_size{100, 70});
    // Column 1, row 2 is the tile that fails; the same numbers appear as the last two parts of the
    // error text below.
    failing->failAt(1, 2);
    ASSERT_TRUE(createZoomloader(failing.get(), &strips));
    ASSERT_TRUE(strips->beginRGB(0, 128, kPixelRGB));
    vd_ptr<imageContainer> strip;
    strip.attach(newImageContainer());
    EXPECT_TRUE(strips->readStripRGB(&next, strip.get()));   // rows 0-127: tile rows 0, 1
    EXPECT_EQ(strips->getErrorText(), "");
    EXPECT_FALSE(strips->readStripRGB(&next, strip.get()));  // needs tile row 2
    // The failure names the tile, numbered as pyramids number their levels.
    EXPECT_EQ(strips->getErrorText(), "tile 3-1-2 (level-column-row) cannot be read");
}

// A null loader is refused when the adapter is created. The other bad sources are accepted then
// and refused only at begin, which sets the error text.
TEST(Zoomloader, WithoutALoaderOrWithAnUnusableSourceNothingBegins) {
    vd_ptr<vd_stripLoader_base> strips;
    EXPECT_FALSE(createZoomloader(nullptr, &strips));
    auto noTiles = make<synthetic::TileLoader>(vd_size{100, 100}, vd_size{0, 0});
    ASSERT_TRUE(createZoomloader(noTiles.get(), &strips));
    EXPECT_FALSE(strips->beginRGB(0, 64, kPixelRGB));
    EXPECT_EQ(strips->getErrorText(), "the tile reader reports no image or no tile size");
    // Tiles whose row across the image is more than may be held: nothing is made of them.
    auto tall = make<synthetic::TileLoader>(vd_size{40000, 100}, vd_size{65535, 65535});
    ASSERT_TRUE(createZoomloader(tall.get(), &strips));
    EXPECT_FALSE(strips->beginRGB(0, 64, kPixelRGB));
    EXPECT_EQ(strips->getErrorText(),
              "a row of its tiles of 65535 x 65535 across the image's 40000 pixels is more than "
              "can be held");
    // The size check comes before any tile is loaded.
    EXPECT_EQ(tall->loads.load(), 0);
    auto rgbOnly = make<synthetic::TileLoader>(vd_size{100, 100}, vd_size{64, 64});
    ASSERT_TRUE(createZoomloader(rgbOnly.get(), &strips));
    // The source reports RGB only, since ycbcr keeps its default, so a plane read cannot begin.
    EXPECT_FALSE(strips->beginYCbCr(0, 64));  // planes cannot be loaded
    // A strip height of 0 is refused.
    EXPECT_FALSE(strips->beginRGB(0, 0, kPixelRGB));
}

}  // namespace
