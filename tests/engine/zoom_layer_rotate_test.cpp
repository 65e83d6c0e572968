#include "engine/zoom_layer_rotate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "support/recording_output.h"
#include "tile_fixtures.h"

namespace {

int sourcePixel(int x, int y, int channel) {
    switch (channel) {
    case 0: return x & 255;
    case 1: return y & 255;
    default: return ((x >> 8) * 16 + (y >> 8) * 64 + x * 7 + y * 3) & 255;
    }
}

struct Stage {
    vd_ptr<vd_zoom_layer_rotate> stage;
    vd_ptr<vd_zoom_layer> base;
    vd_ptr<RecordingOutput> out;
};

// A stage for a width x height source of tile x tile tiles in front of a chain built for
// the turned image, every level writing to one recording output.
Stage makeStage(int width, int height, int tile, bool cropEdges = true) {
    Stage s;
    EXPECT_TRUE(createZoomLayerRotate(&s.stage));
    EXPECT_TRUE(createZoomLayer(&s.base));
    s.out.attach(vd_newObject<RecordingOutput>());
    s.out->keepPixels = true;
    s.base->setMaxTileSize(tile, tile);
    s.base->setMinTileSize(tile, tile);
    s.base->setImageSize(height, width);
    s.base->setTileSize(tile, tile);
    EXPECT_TRUE(s.base->buildPyramid(false));
    s.base->setCropEdgeTilesAll(cropEdges);
    for (vd_zoom_layer* l = s.base.get(); l; l = l->getNextLevel())
        l->setOutput(s.out.get());
    s.stage->setForceFitAll(true);
    s.stage->setImageSize(width, height);
    s.stage->setTileSize(tile, tile);
    s.stage->setNextLevel(s.base.get());
    s.stage->setOutput(s.out.get());
    return s;
}

// The source tile at (column, row), cut to the image.
vd_tile_ptr sourceTile(int width, int height, int tile, int column, int row, int z) {
    const int w = std::min(tile, width - column * tile);
    const int h = std::min(tile, height - row * tile);
    return tiletest::makeTile(kPixelRGB, w, h, column, row, z, [&](int x, int y, int c) {
        return sourcePixel(column * tile + x, row * tile + y, c);
    });
}

// What the base level must hold: the source turned a quarter counterclockwise, written
// here pixel by pixel from the definition, cut into the turned grid.
std::vector<uint8_t> turnedTilePixels(int width, int height, int tile, int gx, int gy) {
    const int turnedW = height, turnedH = width;
    const int w = std::min(tile, turnedW - gx * tile);
    const int h = std::min(tile, turnedH - gy * tile);
    std::vector<uint8_t> px;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int tx = gx * tile + x, ty = gy * tile + y;
            for (int c = 0; c < 3; ++c)
                px.push_back(uint8_t(sourcePixel(width - 1 - ty, tx, c)));
        }
    return px;
}

TEST(RotationStage, BaseLevelHoldsTheTurnedImageInAnyFeedingOrder) {
    const struct {
        int width, height, tile;
        size_t openAfterFeeding;  // lower-edge quads that wait for the flush
    } cases[] = {
        {1000, 700, 256, 2},  // F = 232: every turned tile straddles two grid tiles
        {1024, 768, 256, 0},  // F = 0: turned tiles go straight to the base level
        {700, 300, 128, 2},   // F = 60, turned grid 3 x 6
        {600, 513, 256, 1},   // F = 88, a one-pixel last turned column; the corner quad
                              // expects a bottom part that lies below the image
    };
    for (const auto& c : cases) {
        for (bool shuffled : {false, true}) {
            SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) +
                         (shuffled ? " shuffled" : " in order"));
            Stage s = makeStage(c.width, c.height, c.tile);
            const int z = s.base->getLevelIndex();
            const int columns = (c.width + c.tile - 1) / c.tile;
            const int rows = (c.height + c.tile - 1) / c.tile;
            std::vector<std::pair<int, int>> order;
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < columns; ++x)
                    order.push_back({x, y});
            if (shuffled)
                std::shuffle(order.begin(), order.end(), std::mt19937(c.width));
            for (auto [x, y] : order)
                ASSERT_TRUE(s.stage->addTile(sourceTile(c.width, c.height, c.tile, x, y, z).get(),
                                             nullptr));
            if (!shuffled) {
                EXPECT_EQ(s.stage->openPartialQuadCount(), c.openAfterFeeding);
            }
            s.stage->flushQuads();
            EXPECT_EQ(s.stage->openPartialQuadCount(), 0u);
            EXPECT_FALSE(s.out->hasError()) << s.out->errorText();

            std::map<std::pair<int, int>, RecordedTile> base;
            for (const RecordedTile& t : s.out->tiles())
                if (t.z == z) {
                    EXPECT_TRUE(base.emplace(std::make_pair(t.x, t.y), t).second)
                        << "tile " << t.x << "," << t.y << " written twice";
                }
            const int turnedColumns = rows, turnedRows = columns;
            ASSERT_EQ(base.size(), size_t(turnedColumns * turnedRows));
            for (int gy = 0; gy < turnedRows; ++gy)
                for (int gx = 0; gx < turnedColumns; ++gx)
                    ASSERT_EQ(base[std::make_pair(gx, gy)].pixels,
                              turnedTilePixels(c.width, c.height, c.tile, gx, gy))
                        << "grid tile " << gx << "," << gy;
        }
    }
}

TEST(RotationStage, TurnedTileFillsItsLeftColumnsAndLeavesTheRestBlack) {
    // A 256 x 100 tile becomes 256 x 256: its left 100 columns hold the turned image,
    // beginning with the source's top-right pixel.
    Stage s = makeStage(256, 100, 256, false);
    const int z = s.base->getLevelIndex();
    ASSERT_TRUE(s.stage->addTile(sourceTile(256, 100, 256, 0, 0, z).get(), nullptr));
    s.stage->flushQuads();
    bool found = false;
    for (const RecordedTile& t : s.out->tiles()) {
        if (t.z != z || t.x != 0 || t.y != 0)
            continue;
        found = true;
        ASSERT_EQ(t.width, 256);
        ASSERT_EQ(t.height, 256);
        auto at = [&](int x, int y, int c) { return int(t.pixels[(y * 256 + x) * 3 + c]); };
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(at(0, 0, c), sourcePixel(255, 0, c));
        for (int y = 0; y < 256; y += 17)
            for (int x = 0; x < 256; x += 3)
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(at(x, y, c), x < 100 ? sourcePixel(255 - y, x, c) : 0)
                        << x << "," << y;
    }
    EXPECT_TRUE(found);
}

TEST(RotationStage, PartCodesAndTheQuadsTheyWaitIn) {
    // F = 232 with four source columns: the tile of column 2 lands in grid row 1 (codes 64
    // or 16) and the bottom of grid row 0 (codes 2 or 8); column 3 fills the top of row 0.
    EXPECT_EQ(vd_tileQuadPartial::partCode(0, 1, false), 64);
    EXPECT_EQ(vd_tileQuadPartial::partCode(1, 1, false), 16);
    EXPECT_EQ(vd_tileQuadPartial::partCode(0, 0, true), 2);
    EXPECT_EQ(vd_tileQuadPartial::partCode(1, 0, true), 8);
    EXPECT_EQ(vd_tileQuadPartial::partCode(0, 0, false), 1);
    EXPECT_EQ(vd_tileQuadPartial::partCode(1, 0, false), 4);
    EXPECT_EQ(vd_tileQuadPartial::partCode(1, 1, true), 32);
    EXPECT_EQ(vd_tileQuadPartial::partCode(0, 1, true), 128);

    Stage s = makeStage(1000, 700, 256);
    const int z = s.base->getLevelIndex();
    // Source column 2 of row 0 and column 3 of row 0 make grid tile (0, 0) whole, but its
    // quad also waits for grid tile (0, 1)'s bottom part from source column 1.
    ASSERT_TRUE(s.stage->addTile(sourceTile(1000, 700, 256, 2, 0, z).get(), nullptr));
    EXPECT_EQ(s.stage->openPartialQuadCount(), 1u);
    ASSERT_TRUE(s.stage->addTile(sourceTile(1000, 700, 256, 3, 0, z).get(), nullptr));
    EXPECT_EQ(s.stage->openPartialQuadCount(), 1u);
    EXPECT_TRUE(s.out->tiles().empty());
    // Column 1's tile completes grid tile (0, 1) with its top part and starts the quad of
    // rows 2 and 3 with its bottom part.
    ASSERT_TRUE(s.stage->addTile(sourceTile(1000, 700, 256, 1, 0, z).get(), nullptr));
    EXPECT_EQ(s.stage->openPartialQuadCount(), 2u);

    // Refusals: no tile, a tile without pixels, a tile outside the source grid.
    EXPECT_FALSE(s.stage->addTile(nullptr, nullptr));
    vd_tile_ptr empty;
    ASSERT_TRUE(createZoomTile(&empty));
    empty->setPosition(0, 1, z);
    EXPECT_FALSE(s.stage->addTile(empty.get(), nullptr));
    vd_tile_ptr outside =
        tiletest::makeTile(kPixelRGB, 8, 8, 4, 0, z, [](int, int, int) { return 1; });
    EXPECT_FALSE(s.stage->addTile(outside.get(), nullptr));
}

}  // namespace
