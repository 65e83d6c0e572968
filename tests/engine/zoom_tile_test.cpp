// Tiles: position codes, crop, pad, splitting, clones, copies and the helpers of sizes.
#include "engine/zoom_tile.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "tile_fixtures.h"

using namespace tiletest;

namespace {

// Gives every column, row and channel its own sample, kept in 0..255 by the mask, so a read-back
// pixel shows where it came from; for example ramp(99, 30, 1) = 297 + 150 + 40 = 487, and 487 &
// 255 = 231.
int ramp(int x, int y, int c) { return (3 * x + 5 * y + 40 * c) & 255; }

}  // namespace

TEST(ZoomTileTest, QuadPositionFollowsColumnAndRowParity) {
    // The expected codes follow the parity of x and y: even/even gives 1, odd x gives 2, odd y
    // gives 8, and odd in both gives 4.
    const struct { int x, y, position; } cases[] = {{5, 2, 2}, {4, 3, 8}, {5, 3, 4}, {0, 0, 1}};
    for (const auto& c : cases) {
        vd_tile_ptr t;
        ASSERT_TRUE(createZoomTile(&t));
        // A new tile has no position yet, so its quad code is -1 until setPosition runs.
        EXPECT_EQ(t->getQuadPosition(), -1);
        t->setPosition(c.x, c.y, 3);
        EXPECT_EQ(t->getQuadPosition(), c.position) << c.x << "," << c.y;
    }
}

TEST(ZoomTileTest, SizeHelpers) {
    // Mode 1 keeps the full size, and mode 5 falls back to it too. Mode 2 halves the width,
    // rounding up (101 to 51), mode 3 halves the height (51 to 26), and mode 4 halves both.
    EXPECT_EQ(chromaPlaneSize({101, 51}, 1), (vd_size{101, 51}));
    EXPECT_EQ(chromaPlaneSize({101, 51}, 2), (vd_size{51, 51}));
    EXPECT_EQ(chromaPlaneSize({101, 51}, 3), (vd_size{101, 26}));
    EXPECT_EQ(chromaPlaneSize({101, 51}, 4), (vd_size{51, 26}));
    EXPECT_EQ(chromaPlaneSize({101, 51}, 5), (vd_size{101, 51}));
    // The remainder is the side modulo the tile size, but a whole multiple gives the full tile,
    // not zero: 1000 % 256 = 232, while 512 gives 256. A side shorter than a tile stays as it is
    // (100).
    EXPECT_EQ(tileSizeRemainder({1000, 512}, {256, 256}), (vd_size{232, 256}));
    EXPECT_EQ(tileSizeRemainder({100, 700}, {256, 256}), (vd_size{100, 188}));
}

TEST(ZoomTileTest, PadRepeatsTheEdgeAndCropsBack) {
    // makeTile takes the type, width, height, x, y, z and the sample function.
    vd_tile_ptr t = makeTile(kPixelRGB, 100, 60, 3, 2, 1, ramp);
    // Padding with crop back keeps the visible size at 100 x 60 but grows the buffer to 256 x 256.
    // Uncropping then shows the fill: it repeats the last column (99), the last row (59), and the
    // corner pixel (99, 59).
    ASSERT_TRUE(t->pad({256, 256}, true));
    EXPECT_EQ(t->getSize(), (vd_size{100, 60}));
    EXPECT_EQ(t->getOriginalSize(), (vd_size{256, 256}));
    vd_container_ptr c = containerOf(t, kPixelRGB);
    c->uncrop();
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(sampleAt(c, 200, 30, k), ramp(99, 30, k));
        EXPECT_EQ(sampleAt(c, 50, 255, k), ramp(50, 59, k));
        EXPECT_EQ(sampleAt(c, 255, 255, k), ramp(99, 59, k));
    }

    // Without crop back the tile becomes full size; a full-size tile keeps its buffer.
    vd_tile_ptr full = makeTile(kPixelGrey, 100, 60, 0, 0, 0, ramp);
    ASSERT_TRUE(full->pad({256, 256}, false));
    EXPECT_EQ(full->getSize(), (vd_size{256, 256}));
    vd_container_ptr before = containerOf(full, kPixelGrey);
    ASSERT_TRUE(full->pad({256, 256}, true));
    // The same container pointer proves that padding a full-size tile made no new buffer.
    EXPECT_EQ(containerOf(full, kPixelGrey).get(), before.get());
}

TEST(ZoomTileTest, PadThatCannotCopyFailsInsteadOfHandingBackAWhiteTile) {
    vd_tile_ptr wide = makeTile(kPixelRGB, 300, 100, 0, 0, 0, ramp);
    testing::internal::CaptureStderr();
    // At 300 pixels the tile is wider than the 256 target, so the pad fails. The stderr text is
    // captured only to keep the output quiet.
    EXPECT_FALSE(wide->pad({256, 256}, true));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(wide->getSize(), (vd_size{300, 100}));  // the tile keeps its own pixels

    vd_tile_ptr empty;
    createZoomTile(&empty);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(empty->pad({256, 256}, true));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Trying to pad empty tile!\n");
}

TEST(ZoomTileTest, SavedTileIsNeitherCroppedNorPadded) {
    vd_tile_ptr t = makeTile(kPixelRGB, 256, 256, 3, 3, 2, ramp);
    // A saved tile refuses crop with a message.
    t->setSaved(true);
    testing::internal::CaptureStderr();
    t->crop(true, true, {100, 60});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Trying to crop tile that is already saved!\n");
    EXPECT_EQ(t->getSize(), (vd_size{256, 256}));
    vd_tile_ptr small = makeTile(kPixelRGB, 100, 60, 3, 3, 2, ramp);
    small->setSaved(true);
    // Pad on a saved tile still reports success, yet the size stays 100 x 60.
    EXPECT_TRUE(small->pad({256, 256}, false));
    EXPECT_EQ(small->getSize(), (vd_size{100, 60}));
}

TEST(ZoomTileTest, CropOnlyShrinksTheFlaggedSides) {
    vd_tile_ptr t = makeTile(kPixelRGB, 256, 256, 3, 3, 2, ramp);
    // The first flag lets the width shrink and the second lets the height shrink. With both false
    // nothing changes.
    t->crop(false, false, {100, 60});
    EXPECT_EQ(t->getSize(), (vd_size{256, 256}));
    t->crop(true, false, {100, 60});
    EXPECT_EQ(t->getSize(), (vd_size{100, 256}));
    // Here the width of 300 is larger than 100 and is not applied, and the test expects the height
    // to stay 256 as well.
    t->crop(true, true, {300, 60});  // never larger
    EXPECT_EQ(t->getSize(), (vd_size{100, 256}));
    // The width of 0 is ignored because its flag is false, so only the height drops to 60.
    t->crop(false, true, {0, 60});
    EXPECT_EQ(t->getSize(), (vd_size{100, 60}));
}

TEST(ZoomTileTest, SplitterCutsPartsAtTheirPositions) {
    struct Case {
        int type, w, h, split;
        // dx and dy are added to the source tile's x and y. The level z is kept.
        std::vector<std::array<int, 4>> parts;  // w, h, dx, dy
    };
    // A 1000-wide tile split at 512 gives a right column of 1000 - 512 = 488. A 512 x 512 tile
    // stays as one part.
    const Case cases[] = {
        {kPixelRGB, 1024, 300, 512, {{512, 300, 0, 0}, {512, 300, 1, 0}}},
        {kPixelRGB48, 300, 1024, 512, {{300, 512, 0, 0}, {300, 512, 0, 1}}},
        {kPixelGrey, 1000, 1024, 512,
         {{512, 512, 0, 0}, {488, 512, 1, 0}, {512, 512, 0, 1}, {488, 512, 1, 1}}},
        {kPixelRGB, 512, 512, 512, {{512, 512, 0, 0}}},
    };
    for (const Case& c : cases) {
        vd_tile_ptr t = makeTile(c.type, c.w, c.h, 2, 3, 4, ramp);
        vd_tile_splitter splitter(t, c.split);
        // count() is known before split() runs.
        ASSERT_EQ(splitter.count(), int(c.parts.size()));
        ASSERT_TRUE(splitter.split());
        for (const auto& expect : c.parts) {
            vd_tile_ptr part;
            // Parts come out row by row, left to right, in the order the case lists them.
            ASSERT_TRUE(splitter.next(&part));
            EXPECT_EQ(part->getType(), c.type);
            EXPECT_EQ(part->getSize(), (vd_size{expect[0], expect[1]}));
            EXPECT_EQ(part->getX(), 2 + expect[2]);
            EXPECT_EQ(part->getY(), 3 + expect[3]);
            EXPECT_EQ(part->getZ(), 4);
            vd_container_ptr pc = containerOf(part, c.type);
            // The first sample of each part is the source pixel at (split * dx, split * dy),
            // masked to the sample width of the type.
            EXPECT_EQ(sampleAt(pc, 0, 0, 0), ramp(c.split * expect[2], c.split * expect[3], 0) &
                                                 (pixelTypeBits(c.type) == 16 ? 0xFFFF : 0xFF));
        }
        vd_tile_ptr none;
        // Once every part is taken, next fails.
        EXPECT_FALSE(splitter.next(&none));
    }
    testing::internal::CaptureStderr();
    // A null tile gets a message, a count of 0, and a split that fails.
    vd_tile_splitter bad(nullptr, 512);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Bad tile passed to splitter\n");
    EXPECT_EQ(bad.count(), 0);
    EXPECT_FALSE(bad.split());
}

TEST(ZoomTileTest, ExtractPartRefusesUnknownMasks) {
    vd_tile_ptr t = makeTile(kPixelRGB, 64, 64, 0, 0, 0, ramp);
    vd_tile_ptr part;
    // Mask 5 is refused and leaves part empty. Mask 4 (odd column, odd row, as in the quad codes
    // above) takes the quarter that starts at (32, 32).
    EXPECT_FALSE(t->extractPart(&part, 5, 32));
    EXPECT_FALSE(part);
    ASSERT_TRUE(t->extractPart(&part, 4, 32));
    EXPECT_EQ(part->getSize(), (vd_size{32, 32}));
    EXPECT_EQ(sampleAt(containerOf(part, kPixelRGB), 0, 0, 1), ramp(32, 32, 1));
}

// Odd edge tiles of 4:2:0, 4:2:2 and 2:1 vertical tiles: every step keeps each chroma
// plane at the size its Y plane implies.
TEST(ZoomTileTest, YCbCrChromaSizesFollowTheLumaThroughCropPadAndSplit) {
    for (int mode : {1, 2, 3, 4}) {
        // makeYCbCrTile takes width, height, subsampling mode, x, y, z and the sample function.
        vd_tile_ptr t = makeYCbCrTile(256, 256, mode, 6, 4, 2, ramp);
        t->crop(true, true, {101, 51});
        EXPECT_EQ(t->getSize(kPixelPlaneY), (vd_size{101, 51}));
        EXPECT_EQ(t->getSize(kPixelPlaneCb), chromaPlaneSize({101, 51}, mode)) << mode;
        EXPECT_EQ(t->getSize(kPixelPlaneCr), chromaPlaneSize({101, 51}, mode)) << mode;
        // After padding, each plane's original size is the chroma size of 256 x 256, while its
        // visible size stays the chroma size of 101 x 51.
        ASSERT_TRUE(t->pad({256, 256}, true));
        EXPECT_EQ(t->getOriginalSize(kPixelPlaneY), (vd_size{256, 256}));
        EXPECT_EQ(t->getOriginalSize(kPixelPlaneCb), chromaPlaneSize({256, 256}, mode));
        EXPECT_EQ(t->getSize(kPixelPlaneCr), chromaPlaneSize({101, 51}, mode));

        vd_tile_ptr wide = makeYCbCrTile(1001, 300, mode, 1, 1, 2, ramp);
        vd_tile_splitter s(wide, 512);
        // A width of 1001 split at 512 gives parts 512 and 489 wide, and each chroma plane follows
        // its own part's luma.
        ASSERT_EQ(s.count(), 2);
        ASSERT_TRUE(s.split());
        for (int part = 0; part < 2; ++part) {
            vd_tile_ptr p;
            ASSERT_TRUE(s.next(&p));
            EXPECT_EQ(p->getSubsampling(), mode);
            const vd_size y = p->getSize(kPixelPlaneY);
            EXPECT_EQ(y, (vd_size{part ? 489 : 512, 300}));
            EXPECT_EQ(p->getSize(kPixelPlaneCb), chromaPlaneSize(y, mode)) << mode;
            EXPECT_EQ(p->getSize(kPixelPlaneCr), chromaPlaneSize(y, mode)) << mode;
        }
    }
    // Mode 4 padded to 256 x 256 has chroma planes of 128 x 128.
    vd_tile_ptr t = makeYCbCrTile(100, 100, 4, 0, 0, 0, ramp);
    ASSERT_TRUE(t->pad({256, 256}, false));
    EXPECT_EQ(t->getSize(kPixelPlaneCb), (vd_size{128, 128}));
    // In mode 4, 100 x 100 luma gives 50 x 50 chroma. The last chroma pixel is (49, 49), which the
    // pad repeats out to (127, 127).
    EXPECT_EQ(sampleAt(containerOf(t, kPixelPlaneCb), 127, 127), ramp(49, 49, kPixelPlaneCb));
}

TEST(ZoomTileTest, YCbCrCopyIntoUnlocksAPlaneWithoutPixels) {
    vd_tile_ptr t;
    ASSERT_TRUE(createZoomTileYCbCr(&t));
    vd_container_ptr y;
    ASSERT_TRUE(t->getContainer(&y, kPixelPlaneY));  // made empty: no pixels
    uint8_t out[16];
    testing::internal::CaptureStderr();
    // The Y plane has a container but no pixels ("data is NULL"). The Cb plane has no container at
    // all ("container is NULL").
    EXPECT_FALSE(t->copyInto(out, 4, kPixelPlaneY));
    EXPECT_FALSE(t->copyInto(out, 4, kPixelPlaneCb));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "data is NULL\ncontainer is NULL\n");
    // Still reshapable: the failed copy left no lock behind.
    EXPECT_EQ(static_cast<imageContainer*>(y.get())->lockCountForTesting(), 0);
    // create succeeds only because the lock count went back to zero.
    EXPECT_TRUE(y->create(kPixelPlaneY, 4, 4, false));
}

TEST(ZoomTileTest, CloneCopiesPixelsAndPositionButYCbCrDoesNot) {
    vd_tile_ptr t = makeTile(kPixelRGB48, 20, 10, 7, 9, 3, ramp);
    vd_tile_ptr c;
    // The source sits at (7, 9), odd in both, so the clone reports quad code 4 and keeps z = 3.
    ASSERT_TRUE(t->clone(&c));
    EXPECT_EQ(c->getType(), kPixelRGB48);
    EXPECT_EQ(c->getQuadPosition(), 4);
    EXPECT_EQ(c->getZ(), 3);
    vd_container_ptr a = containerOf(t, kPixelRGB48), b = containerOf(c, kPixelRGB48);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(sampleAt(b, 19, 9, 2), ramp(19, 9, 2));

    vd_tile_ptr y = makeYCbCrTile(16, 16, 4, 0, 0, 0, ramp);
    vd_tile_ptr none;
    // Clone of a YCbCr tile fails and leaves the output pointer empty.
    EXPECT_FALSE(y->clone(&none));
    EXPECT_FALSE(none);
}

TEST(ZoomTileTest, YCbCrCopyContainerConvertsThePlanesToRgb) {
    // Both chroma planes are 128, which carries no colour, so every RGB channel comes out equal to
    // the luma of 100.
    vd_tile_ptr t = makeYCbCrTile(16, 8, 4, 0, 0, 0,
                                  [](int, int, int type) { return type == kPixelPlaneY ? 100 : 128; });
    vd_container_ptr rgb;
    ASSERT_TRUE(t->copyContainer(&rgb));
    EXPECT_EQ(rgb->getType(), kPixelRGB);
    EXPECT_EQ(rgb->getWidth(), 16);
    EXPECT_EQ(sampleAt(rgb, 5, 5, 0), 100);
    EXPECT_EQ(sampleAt(rgb, 5, 5, 2), 100);
}

TEST(ZoomTileTest, BorderedCopyTakesTheNeighboursStrips) {
    vd_tile_ptr t = makeTile(kPixelRGB, 16, 16, 5, 5, 1, ramp);
    vd_container_ptr bordered;
    createImageContainer(&bordered);
    // 24 x 24 leaves a 4-pixel border around the 16 x 16 tile.
    ASSERT_TRUE(bordered->create(kPixelRGB, 24, 24, false));
    t->setBorderedContainer(bordered);
    vd_tile_ptr left = makeTile(kPixelRGB, 16, 16, 4, 5, 1, [](int x, int, int) { return x; });
    vd_tile_ptr far = makeTile(kPixelRGB, 16, 16, 3, 5, 1, ramp);
    vd_tile_ptr otherLevel = makeTile(kPixelRGB, 16, 16, 4, 5, 2, ramp);
    // The x = 3 tile is two columns away and otherLevel has z = 2, so neither is a neighbour of
    // (5, 5, 1).
    EXPECT_FALSE(t->fillBorderFrom(far));
    EXPECT_FALSE(t->fillBorderFrom(otherLevel));
    ASSERT_TRUE(t->fillBorderFrom(left));
    EXPECT_FALSE(t->fillBorderFrom(left));  // that side is done
    // Mask bit 1 marks the left side as filled.
    EXPECT_EQ(static_cast<vd_zoom_tile*>(t.get())->getBorderMask(), 1);
    // The left strip holds the neighbour's last four columns, 12 to 15. Bordered column 0 holds 12
    // and column 3 holds 15, on rows that lie inside the tile's span.
    EXPECT_EQ(sampleAt(bordered, 0, 4), 12);
    EXPECT_EQ(sampleAt(bordered, 3, 19), 15);
}
