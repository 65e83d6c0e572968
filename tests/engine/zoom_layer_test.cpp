/*
 * Tests a chain of zoom levels that turns source tiles of a base level into a pyramid of ever
 * smaller levels. It checks the chain's geometry, pixels against a 2 x 2 box-halving reference,
 * the placing of single tiles, how failures reach the output, compressed twins handled by a fake
 * decoder, and the composite-source calls. Each test follows the same order: configure a base with
 * makeBase, call buildPyramid to create the smaller levels, attach one RecordingOutput to every
 * level with setOutputOnChain, add tiles, and finally flush. chainOf and describe turn a built
 * chain into text, so a mismatch prints the whole pyramid.
 */
#include "engine/zoom_layer.h"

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

// The same bound is used for both width and height of the minimum and maximum tile size.
struct Limits {
    int min;
    int max;
};

// Only configures the base; buildPyramid is left to the caller, so refusals can be tested. A
// failed create is recorded by EXPECT_TRUE, but the function still returns and the test carries
// on.
vd_ptr<vd_zoom_layer> makeBase(int imageW, int imageH, int tileW, int tileH, Limits limits,
                               bool forceFit = false) {
    vd_ptr<vd_zoom_layer> base;
    EXPECT_TRUE(createZoomLayer(&base));
    base->setMaxTileSize(limits.max, limits.max);
    base->setMinTileSize(limits.min, limits.min);
    base->setForceFitAll(forceFit);
    base->setImageSize(imageW, imageH);
    base->setTileSize(tileW, tileH);
    return base;
}

// The walk follows getNextLevel until null and so reaches only levels that exist at the time;
// callers therefore run it after buildPyramid.
void setOutputOnChain(vd_zoom_layer* base, vd_zoomoutput_base* output) {
    for (vd_zoom_layer* l = base; l; l = l->getNextLevel())
        l->setOutput(output);
}

// ---- Geometry and chain --------------------------------------------------------------

struct LevelShape {
    // columns and rows are the grid counts of the level. skip marks a level whose tiles are not
    // counted as written. index is getLevelIndex, which reaches 0 at the smallest level in every
    // table below.
    int imageW, imageH, tileW, tileH, columns, rows;
    bool skip;
    int index;
};

// built is the expected result of buildPyramid; levels is left empty for refused shapes, since the
// loop skips them.
struct GeometryCase {
    const char* name;
    int imageW, imageH, tileW, tileH;
    Limits limits;
    bool forceFit;
    bool built;
    std::vector<LevelShape> levels;  // base first
};

// Snapshot taken base first, in the same order as GeometryCase::levels.
std::vector<LevelShape> chainOf(vd_zoom_layer* base) {
    std::vector<LevelShape> out;
    for (vd_zoom_layer* l = base; l; l = l->getNextLevel())
        out.push_back({l->getImageSize().width, l->getImageSize().height,
                       l->getTileSize().width, l->getTileSize().height, l->getColumns(),
                       l->getRows(), l->isSkipLevel(), l->getLevelIndex()});
    return out;
}

// One text line per level, so a failing EXPECT_EQ prints both chains in full and LevelShape needs
// no operator==.
std::string describe(const std::vector<LevelShape>& levels) {
    std::string s;
    for (const LevelShape& l : levels)
        s += std::to_string(l.imageW) + "x" + std::to_string(l.imageH) + " tile " +
             std::to_string(l.tileW) + "x" + std::to_string(l.tileH) + " grid " +
             std::to_string(l.columns) + "x" + std::to_string(l.rows) +
             (l.skip ? " skip" : "") + " #" + std::to_string(l.index) + "\n";
    return s;
}

// Worked case: 1000 x 700 with 256 tiles gives ceil(1000/256)=4 columns and ceil(700/256)=3 rows;
// halving gives 500 x 350 in 2 x 2, then 250 x 175 in one tile at index 0, where the chain stops.
// Halving rounds down, e.g. 25 x 17 becomes 12 x 8 in the fixed-limits case. Skip levels keep the
// image size and only change the tile shape.
TEST(ZoomLayerGeometry, ChainsFromImageAndTileSize) {
    const Limits usual{240, 512};
    const std::vector<GeometryCase> cases = {
        {"not a multiple of the tile", 1000, 700, 256, 256, usual, false, true,
         {{1000, 700, 256, 256, 4, 3, false, 2},
          {500, 350, 256, 256, 2, 2, false, 1},
          {250, 175, 256, 256, 1, 1, false, 0}}},
        {"exact multiple", 1024, 512, 256, 256, usual, false, true,
         {{1024, 512, 256, 256, 4, 2, false, 2},
          {512, 256, 256, 256, 2, 1, false, 1},
          {256, 128, 256, 256, 1, 1, false, 0}}},
        {"one pixel", 1, 1, 256, 256, usual, false, true, {{1, 1, 256, 256, 1, 1, false, 0}}},
        {"one pixel high strip", 1000, 1, 256, 256, usual, false, true,
         {{1000, 1, 256, 256, 4, 1, false, 2},
          {500, 1, 256, 256, 2, 1, false, 1},
          {250, 1, 256, 256, 1, 1, false, 0}}},
        {"1024 source tiles split into 512", 3000, 2000, 1024, 1024, usual, false, true,
         {{3000, 2000, 1024, 1024, 3, 2, true, 4},
          {3000, 2000, 512, 512, 6, 4, false, 3},
          {1500, 1000, 512, 512, 3, 2, false, 2},
          {750, 500, 512, 512, 2, 1, false, 1},
          {375, 250, 512, 512, 1, 1, false, 0}}},
        {"128 source tiles grouped into 256", 1000, 700, 128, 128, usual, false, true,
         {{1000, 700, 128, 128, 8, 6, true, 3},
          {1000, 700, 256, 256, 4, 3, false, 2},
          {500, 350, 256, 256, 2, 2, false, 1},
          {250, 175, 256, 256, 1, 1, false, 0}}},
        {"256x64 paired twice", 1000, 700, 256, 64, usual, false, true,
         {{1000, 700, 256, 64, 4, 11, true, 4},
          {1000, 700, 256, 128, 4, 6, true, 3},
          {1000, 700, 256, 256, 4, 3, false, 2},
          {500, 350, 256, 256, 2, 2, false, 1},
          {250, 175, 256, 256, 1, 1, false, 0}}},
        {"64x256 paired sideways twice", 700, 1000, 64, 256, usual, false, true,
         {{700, 1000, 64, 256, 11, 4, true, 4},
          {700, 1000, 128, 256, 6, 4, true, 3},
          {700, 1000, 256, 256, 3, 4, false, 2},
          {350, 500, 256, 256, 2, 2, false, 1},
          {175, 250, 256, 256, 1, 1, false, 0}}},
        // Both sides within the limits: cut into squares of the shorter side.
        {"512x256 cut into squares", 1000, 700, 512, 256, usual, false, true,
         {{1000, 700, 512, 256, 2, 3, true, 3},
          {1000, 700, 256, 256, 4, 3, false, 2},
          {500, 350, 256, 256, 2, 2, false, 1},
          {250, 175, 256, 256, 1, 1, false, 0}}},
        // Both sides below the minimum: squares of the shorter side, which then double.
        {"128x64 cut, then doubled twice", 600, 300, 128, 64, usual, false, true,
         {{600, 300, 128, 64, 5, 5, true, 5},
          {600, 300, 64, 64, 10, 5, true, 4},
          {600, 300, 128, 128, 5, 3, true, 3},
          {600, 300, 256, 256, 3, 2, false, 2},
          {300, 150, 256, 256, 2, 1, false, 1},
          {150, 75, 256, 256, 1, 1, false, 0}}},
        {"requested non-square tile with force fit", 1000, 700, 300, 200, usual, true, true,
         {{1000, 700, 300, 200, 4, 4, false, 2},
          {500, 350, 300, 200, 2, 2, false, 1},
          {250, 175, 300, 200, 1, 1, false, 0}}},
        // An image inside one oversized source tile still gets its written level.
        {"image within one oversized tile", 800, 600, 1024, 1024, usual, false, true,
         {{800, 600, 1024, 1024, 1, 1, true, 2},
          {800, 600, 512, 512, 2, 2, false, 1},
          {400, 300, 512, 512, 1, 1, false, 0}}},
        {"fixed limits as a requested tile size", 100, 70, 8, 8, {16, 16}, false, true,
         {{100, 70, 8, 8, 13, 9, true, 4},
          {100, 70, 16, 16, 7, 5, false, 3},
          {50, 35, 16, 16, 4, 3, false, 2},
          {25, 17, 16, 16, 2, 2, false, 1},
          {12, 8, 16, 16, 1, 1, false, 0}}},
        {"300x200 refused", 1000, 700, 300, 200, usual, false, false, {}},
        {"200x300 refused", 1000, 700, 200, 300, usual, false, false, {}},
        {"no doubling lands in the limits", 1000, 700, 300, 300, {480, 512}, false, false, {}},
        {"no halving lands in the limits", 1000, 700, 1000, 1000, {480, 490}, false, false, {}},
        {"limits no tile fits", 1000, 700, 256, 256, {0, 0}, false, false, {}},
        {"zero tile", 1000, 700, 0, 256, usual, false, false, {}},
        {"zero image", 0, 700, 256, 256, usual, false, false, {}},
    };
    // Each case builds a fresh base, so no state carries from one case to the next.
    for (const GeometryCase& c : cases) {
        SCOPED_TRACE(c.name);
        vd_ptr<vd_zoom_layer> base =
            makeBase(c.imageW, c.imageH, c.tileW, c.tileH, c.limits, c.forceFit);
        // A refused shape must return false; its chain is then not inspected.
        EXPECT_EQ(base->buildPyramid(false), c.built);
        if (!c.built)
            continue;
        const std::vector<LevelShape> got = chainOf(base);
        EXPECT_EQ(describe(got), describe(c.levels));
        // Skip levels add nothing; for the first case the sum is 4*3 + 2*2 + 1 = 17.
        int64_t written = 0;
        for (const LevelShape& l : c.levels)
            written += l.skip ? 0 : int64_t(l.columns) * l.rows;
        EXPECT_EQ(base->countWrittenTiles(), written);
    }
}

// For 1000 x 700 with 256 tiles, the edge is the remainder past the full tiles: 1000-3*256=232 and
// 700-2*256=188. getSmallerLevelTiles counts the tiles of all levels below: 2*2+1=5 for the base
// and 1 for the middle level.
TEST(ZoomLayerGeometry, EdgesTileGroupsAndSmallerLevelCounts) {
    vd_ptr<vd_zoom_layer> base = makeBase(1000, 700, 256, 256, {240, 512});
    ASSERT_TRUE(base->buildPyramid(false));
    EXPECT_EQ(base->getEdgeSize(), (vd_size{232, 188}));
    EXPECT_EQ(base->getSmallerLevelTiles(), 5);
    EXPECT_EQ(base->getNextLevel()->getSmallerLevelTiles(), 1);
    // (row*columns + col + smaller tiles)/256 = (2*4+3+5)/256 = 0.
    EXPECT_EQ(base->tileGroupIndex(3, 2), 0);
    // 256 tiles per group, counted from the single-tile level outward.
    vd_ptr<vd_zoom_layer> big = makeBase(40000, 30000, 256, 256, {240, 512});
    ASSERT_TRUE(big->buildPyramid(false));
    // Large enough for the base to have several hundred tiles in all, so the group index reaches
    // past 0.
    const int64_t before = big->getSmallerLevelTiles();
    const int columns = big->getColumns();
    EXPECT_EQ(big->tileGroupIndex(0, 0), before / 256);
    // Tile (columns-1, 10) is the last one of row 10; its position counted from the smallest level
    // outward is row*columns + col plus every tile below, divided by 256.
    EXPECT_EQ(big->tileGroupIndex(columns - 1, 10), (columns * 10 + columns - 1 + before) / 256);
}

TEST(ZoomLayerGeometry, RefusedShapesSayWhy) {
    // Capturing starts before both builds, so both messages land in one string; find lets any
    // other text in it pass.
    testing::internal::CaptureStderr();
    vd_ptr<vd_zoom_layer> wide = makeBase(1000, 700, 300, 200, {240, 512});
    EXPECT_FALSE(wide->buildPyramid(false));
    vd_ptr<vd_zoom_layer> tall = makeBase(1000, 700, 200, 300, {240, 512});
    EXPECT_FALSE(tall->buildPyramid(false));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to lumivex because tile width is not a multiple of tile height\n"),
              std::string::npos);
    EXPECT_NE(err.find("Unable to lumivex because tile height is not a multiple of tile width\n"),
              std::string::npos);
}

// 5000 x 3000 with 256 tiles would need only a few levels, so a count at 128 or below shows the
// chain ended.
TEST(ZoomLayerGeometry, EveryTileAndLimitEndsTheChain) {
    // Limits of other shapes than the usual square range; the chain ends in each, built or
    // refused, never going round in circles.
    struct Case {
        const char* name;
        vd_size tile, min, max;
        bool built;
    };
    // Every case except the last is refused; the last doubles 128 to 256, which lies within
    // 240..512 wide and 200..300 high.
    const Case cases[] = {
        {"256x128 tiles and limits", {256, 128}, {256, 128}, {256, 128}, false},
        {"128x256 tiles and limits", {128, 256}, {128, 256}, {128, 256}, false},
        {"512x256 tiles and limits", {512, 256}, {512, 256}, {512, 256}, false},
        {"16x256 tiles and limits", {16, 256}, {16, 256}, {16, 256}, false},
        {"1x256 tiles and limits", {1, 256}, {1, 256}, {1, 256}, false},
        {"256x16 tiles and limits", {256, 16}, {256, 16}, {256, 16}, false},
        // Halved to 200, doubled back to 400: no regrouping ever reaches 240..300.
        {"halving and doubling around the limits", {400, 400}, {240, 100}, {512, 300}, false},
        {"a square between uneven limits", {128, 128}, {240, 200}, {512, 300}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vd_ptr<vd_zoom_layer> base;
        ASSERT_TRUE(createZoomLayer(&base));
        base->setMaxTileSize(c.max.width, c.max.height);
        base->setMinTileSize(c.min.width, c.min.height);
        base->setImageSize(5000, 3000);
        base->setTileSize(c.tile.width, c.tile.height);
        // Each Capture is paired with a Get, as gtest requires; the refusal text is discarded here
        // and only the result is checked.
        testing::internal::CaptureStderr();
        EXPECT_EQ(base->buildPyramid(false), c.built);
        testing::internal::GetCapturedStderr();
        int levels = 0;
        for (vd_zoom_layer* l = base.get(); l; l = l->getNextLevel())
            ++levels;
        EXPECT_LE(levels, 128);
        if (c.built) {
            EXPECT_EQ(chainOf(base).back().tileW, 256);
        }
        // Unlinks the levels before the next case reuses the name.
        base->releaseChain();
    }
}

// A second build on a built base is refused with a message and leaves the existing chain in place.
TEST(ZoomLayerGeometry, SecondBuildAndReleaseChain) {
    vd_ptr<vd_zoom_layer> base = makeBase(1000, 700, 256, 256, {240, 512});
    ASSERT_TRUE(base->buildPyramid(false));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(base->buildPyramid(false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Pyramid already exists\n");
    // Keeping a reference to the middle level lets the test look at it after the chain is
    // released.
    vd_ptr<vd_zoom_layer> middle = base->getNextLevel();
    base->releaseChain();
    EXPECT_EQ(base->getNextLevel(), nullptr);
    EXPECT_EQ(middle->getNextLevel(), nullptr);
    // After release only this local pointer holds the middle level, so the chain kept no other
    // reference to it.
    EXPECT_EQ(middle->refCountForTesting(), 1);
    // Once the chain is released, only the base's own 4 x 3 grid is counted.
    EXPECT_EQ(base->countWrittenTiles(), 12);
}

// Only a square tile below the 240 minimum counts as undersized: 128 x 128 does, 256 x 256 fits,
// and 256 x 128 is not square.
TEST(ZoomLayerGeometry, UndersizedSquareAndExpandedMinimum) {
    vd_ptr<vd_zoom_layer> small = makeBase(5000, 5000, 128, 128, {240, 512});
    EXPECT_TRUE(small->isSquareUndersized());
    vd_ptr<vd_zoom_layer> fine = makeBase(5000, 5000, 256, 256, {240, 512});
    EXPECT_FALSE(fine->isSquareUndersized());
    vd_ptr<vd_zoom_layer> wide = makeBase(5000, 5000, 256, 128, {240, 512});
    EXPECT_FALSE(wide->isSquareUndersized());

    // Levels of at most 1024 x 768 get a 1024 minimum; with 1024 tiles they stay written.
    vd_ptr<vd_zoom_layer> expanded = makeBase(4096, 4096, 1024, 1024, {240, 1024});
    // buildPyramid(true) turns on the expanded minimum checked in the loop; the base is left out
    // of that check.
    ASSERT_TRUE(expanded->buildPyramid(true));
    for (vd_zoom_layer* l = expanded->getNextLevel(); l; l = l->getNextLevel()) {
        if (l->getImageSize().width <= 1024) {
            EXPECT_EQ(l->getMinTileSize(), (vd_size{1024, 1024}));
        }
    }
}

// The base here is at index 2, so the ramp spans three levels.
TEST(ZoomLayerOptions, QualityRampAndChainSetters) {
    vd_ptr<vd_zoom_layer> base = makeBase(1000, 700, 256, 256, {240, 512});
    ASSERT_TRUE(base->buildPyramid(false));
    ASSERT_EQ(base->getLevelIndex(), 2);
    // Quality rises by the step for each level below the base: 50 at index 2, 65 at index 1 and 80
    // at index 0. Starting from 90 gives 90+2*15=120 at index 0, which is clamped to 100.
    base->setQualityRamp(50, 15);
    EXPECT_EQ(base->qualityOfLevel(2), 50);
    EXPECT_EQ(base->qualityOfLevel(1), 65);
    EXPECT_EQ(base->qualityOfLevel(0), 80);
    // An index no level has: the smallest level's.
    EXPECT_EQ(base->qualityOfLevel(7), 80);
    base->setQualityRamp(90, 15);
    EXPECT_EQ(base->qualityOfLevel(0), 100);

    // The "All" setters reach every level of the chain, and the loop below checks each level.
    base->setResampleCodeAll(kResampleLanczos);
    base->setPadEdgeTilesAll(true);
    base->setCropEdgeTilesAll(false);
    for (vd_zoom_layer* l = base; l; l = l->getNextLevel()) {
        EXPECT_EQ(l->getResampleCode(), kResampleLanczos);
        EXPECT_TRUE(l->getPadEdgeTiles());
        EXPECT_FALSE(l->getCropEdgeTiles());
    }

    // Built levels take the base's quality, capped at 100.
    vd_ptr<vd_zoom_layer> fresh = makeBase(1000, 700, 256, 256, {240, 512});
    // The ramp is set before the build, and the new levels take the base's quality of 120, capped
    // to 100.
    fresh->setQualityRamp(120, 0);
    ASSERT_TRUE(fresh->buildPyramid(false));
    EXPECT_EQ(fresh->getNextLevel()->getQuality(), 100);
}

// ---- A pyramid built in memory -------------------------------------------------------

// An RGB image whose samples are multiples of 64: three 2 x 2 box halvings stay exact,
// so the reference below needs no rounding rule.
struct Image {
    // Interleaved RGB in rows: sample (x, y, c) is at (y*width + x)*3 + c.
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    uint8_t at(int x, int y, int c) const { return rgb[(size_t(y) * width + x) * 3 + c]; }
};

// Each sample is 0, 64, 128 or 192. For example 64+128+0+192=384 and 384/4=96, so the first
// halving gives multiples of 16, the next multiples of 4, and the third is still exact.
Image syntheticImage(int w, int h, unsigned seed) {
    Image img{w, h, std::vector<uint8_t>(size_t(w) * h * 3)};
    std::mt19937 rng(seed);
    for (uint8_t& v : img.rgb)
        v = uint8_t(64 * (rng() % 4));
    return img;
}

// The 2 x 2 box reduction, each side halved and at least 1.
Image halve(const Image& src) {
    // Odd sides round down, so a 5 wide image halves to 2 and its column 4 is never read. A side
    // of 1 stays 1, with x1 or y1 clamped to the same pixel, which is then averaged with itself.
    Image dst{std::max(1, src.width / 2), std::max(1, src.height / 2), {}};
    dst.rgb.resize(size_t(dst.width) * dst.height * 3);
    for (int y = 0; y < dst.height; ++y)
        for (int x = 0; x < dst.width; ++x)
            for (int c = 0; c < 3; ++c) {
                const int x1 = std::min(2 * x + 1, src.width - 1);
                const int y1 = std::min(2 * y + 1, src.height - 1);
                const int sum = src.at(2 * x, 2 * y, c) + src.at(x1, 2 * y, c) +
                                src.at(2 * x, y1, c) + src.at(x1, y1, c);
                dst.rgb[(size_t(y) * dst.width + x) * 3 + c] = uint8_t(sum / 4);
            }
    return dst;
}

// A source tile at (col, row): the image's pixels, the area beyond the image either left
// out (a tile cut to the image) or filled with a value that must never reach the output.
// A YCbCr tile (4:4:4) carries the three samples as its Y, Cb and Cr planes.
vd_tile_ptr sourceTile(const Image& img, int tileW, int tileH, int col, int row, int z,
                       bool fullEdgeTiles, bool ycbcr) {
    const int x0 = col * tileW, y0 = row * tileH;
    // A cut tile stops at the image: at column 6 of a 100 wide image with 16 wide tiles it is
    // min(16, 100-96)=4 wide.
    const int w = fullEdgeTiles ? tileW : std::min(tileW, img.width - x0);
    const int h = fullEdgeTiles ? tileH : std::min(tileH, img.height - y0);
    auto sample = [&](int x, int y, int c) {
        const int ix = x0 + x, iy = y0 + y;
        // 77 is not a multiple of 64, so fill that leaked into a written tile would differ from
        // every source sample.
        return ix < img.width && iy < img.height ? img.at(ix, iy, c) : 77;
    };
    if (ycbcr)
        return tiletest::makeYCbCrTile(w, h, kSubsampling444, col, row, z,
                                       [&](int x, int y, int type) {
                                           // The plane's offset from kPixelPlaneY selects the RGB
                                           // channel, so Y, Cb and Cr carry R, G and B unchanged.
                                           return sample(x, y, type - kPixelPlaneY);
                                       });
    return tiletest::makeTile(kPixelRGB, w, h, col, row, z, sample);
}

// sourceW and sourceH are the tile size of the source, which the chain may split, group or cut
// into squares. fullEdgeTiles chooses between full edge tiles padded with 77 and edge tiles cut to
// the image.
struct PyramidCase {
    const char* name;
    int imageW, imageH;
    int sourceW, sourceH;
    Limits limits;
    bool fullEdgeTiles;
};

// Feeds every source tile to the base level and checks that every tile of every written
// level arrives exactly once, at its size, with the reference pyramid's pixels.
void buildAndCheck(const PyramidCase& c, bool shuffled, bool ycbcr = false) {
    SCOPED_TRACE(std::string(c.name) + (shuffled ? ", shuffled" : ", row order") +
                 (ycbcr ? ", Y/Cb/Cr" : ""));
    // The seed depends on the image width and the source tile width, so different cases get
    // different pixels.
    const Image img = syntheticImage(c.imageW, c.imageH, 7u + c.imageW * 31u + c.sourceW);
    vd_ptr<vd_zoom_layer> base =
        makeBase(c.imageW, c.imageH, c.sourceW, c.sourceH, c.limits);
    ASSERT_TRUE(base->buildPyramid(false));
    // The expected pixels come from halve, so this resampling setting must produce exactly the 2 x
    // 2 box mean on these samples.
    base->setResampleCodeAll(kResampleLinear);
    vd_ptr<RecordingOutput> out;
    out.attach(vd_newObject<RecordingOutput>());
    // Without keepPixels the recorded tiles would have no pixels to compare.
    out->keepPixels = true;
    setOutputOnChain(base, out);

    std::vector<std::pair<int, int>> order;
    for (int y = 0; y < base->getRows(); ++y)
        for (int x = 0; x < base->getColumns(); ++x)
            order.emplace_back(x, y);
    if (shuffled)
        std::shuffle(order.begin(), order.end(), std::mt19937(12345));
    for (auto [x, y] : order) {
        // Source tiles are addressed to the base's own level index; the chain produces every
        // smaller level from them.
        vd_tile_ptr t = sourceTile(img, c.sourceW, c.sourceH, x, y, base->getLevelIndex(),
                                   c.fullEdgeTiles, ycbcr);
        ASSERT_TRUE(base->addTile(t, nullptr)) << "tile " << x << "," << y;
    }
    // Every quad completes once all tiles are in: nothing is left for the flush.
    for (vd_zoom_layer* l = base; l; l = l->getNextLevel())
        EXPECT_EQ(l->openQuadCount(), 0u) << "level " << l->getLevelIndex();
    base->flushQuads();
    EXPECT_FALSE(out->hasError()) << out->errorText();

    std::map<std::tuple<int, int, int>, RecordedTile> got;
    for (const RecordedTile& t : out->tiles()) {
        // Keyed by (x, y, z); a second record for the same key is reported as a duplicate. The
        // size check after the loop then rules out extra tiles.
        const bool fresh = got.emplace(std::make_tuple(t.x, t.y, t.z), t).second;
        EXPECT_TRUE(fresh) << "written twice: " << t.x << "," << t.y << "," << t.z;
    }
    EXPECT_EQ(int64_t(got.size()), base->countWrittenTiles());

    // The reference is halved only after a written level. Skip levels share the image size of the
    // level after them, so a skip level uses the same reference as the next level.
    Image level = img;
    for (vd_zoom_layer* l = base; l; l = l->getNextLevel()) {
        if (l->isSkipLevel())
            continue;
        ASSERT_EQ(l->getImageSize(), (vd_size{level.width, level.height}));
        const vd_size tile = l->getTileSize();
        for (int row = 0; row < l->getRows(); ++row)
            for (int col = 0; col < l->getColumns(); ++col) {
                auto it = got.find({col, row, l->getLevelIndex()});
                ASSERT_NE(it, got.end())
                    << "missing " << col << "," << row << "," << l->getLevelIndex();
                const RecordedTile& t = it->second;
                // Written edge tiles are cut to the level's image, whatever fullEdgeTiles was for
                // the source.
                const int w = std::min(tile.width, level.width - col * tile.width);
                const int h = std::min(tile.height, level.height - row * tile.height);
                ASSERT_EQ(t.width, w);
                ASSERT_EQ(t.height, h);
                std::vector<uint8_t> expected;
                auto at = [&](int x, int y, int k) {
                    expected.push_back(level.at(col * tile.width + x, row * tile.height + y, k));
                };
                // YCbCr tiles record whole planes one after another, while RGB tiles record pixels
                // interleaved; the expected bytes follow the same order.
                if (ycbcr) {  // plane after plane
                    for (int k = 0; k < 3; ++k)
                        for (int y = 0; y < h; ++y)
                            for (int x = 0; x < w; ++x)
                                at(x, y, k);
                } else {
                    for (int y = 0; y < h; ++y)
                        for (int x = 0; x < w; ++x)
                            for (int k = 0; k < 3; ++k)
                                at(x, y, k);
                }
                ASSERT_EQ(t.pixels, expected)
                    << "pixels of " << col << "," << row << "," << l->getLevelIndex();
            }
        level = halve(level);
    }
}

// fixed pins both limits to 16 so the written tile size is 16; range allows 12..32, which cuts
// non-square tiles into squares.
TEST(ZoomLayerPyramid, EveryTileOnceWithReferencePixels) {
    const Limits fixed{16, 16};
    const Limits range{12, 32};
    const std::vector<PyramidCase> cases = {
        {"written tiles straight from the source", 100, 70, 16, 16, fixed, false},
        {"exact multiple of the tile", 64, 32, 16, 16, fixed, false},
        {"one pixel image", 1, 1, 16, 16, fixed, false},
        {"one pixel high strip", 100, 1, 16, 16, fixed, false},
        {"one pixel wide strip, full edge tiles", 1, 70, 16, 16, fixed, true},
        {"one pixel high strip from grouped tiles", 100, 1, 8, 8, fixed, true},
        {"image smaller than a tile", 10, 6, 16, 16, fixed, false},
        {"small source tiles grouped", 100, 70, 8, 8, fixed, false},
        {"small source tiles grouped, full edge tiles", 100, 70, 8, 8, fixed, true},
        {"large source tiles split", 100, 70, 32, 32, fixed, false},
        {"large source tiles split, full edge tiles", 100, 70, 32, 32, fixed, true},
        {"image inside one large source tile", 20, 12, 32, 32, fixed, true},
        {"wide tiles paired twice", 100, 70, 16, 4, fixed, false},
        {"tall tiles paired twice, full edge tiles", 70, 100, 4, 16, fixed, true},
        {"wide tiles split", 100, 70, 32, 16, fixed, true},
        {"wide tiles within the limits cut into squares", 100, 70, 32, 16, range, true},
        {"tall tiles within the limits cut into squares", 70, 100, 16, 32, range, false},
        {"small wide tiles cut, then grouped", 100, 70, 8, 4, range, true},
    };
    // Each case runs three times: in row order, shuffled, and shuffled with Y/Cb/Cr planes.
    for (const PyramidCase& c : cases) {
        buildAndCheck(c, false);
        buildAndCheck(c, true);
        buildAndCheck(c, true, true);
    }
}

// ---- Placing tiles -------------------------------------------------------------------

vd_tile_ptr flatTile(int w, int h, int x, int y, int z, int value = 128) {
    // Every sample of every channel has the same value, so tiles differ only by value, size and
    // position.
    return tiletest::makeTile(kPixelRGB, w, h, x, y, z, [=](int, int, int) { return value; });
}

struct Chain {
    vd_ptr<vd_zoom_layer> base;
    vd_ptr<RecordingOutput> out;
};

// A square tile of the given side, built and with one output on every level; a refused build is
// recorded by EXPECT_TRUE.
Chain chain(int w, int h, int tile, Limits limits) {
    Chain c;
    c.base = makeBase(w, h, tile, tile, limits);
    EXPECT_TRUE(c.base->buildPyramid(false));
    c.out.attach(vd_newObject<RecordingOutput>());
    setOutputOnChain(c.base, c.out);
    return c;
}

TEST(ZoomLayerAddTile, OutsideDuplicateAndMissingTiles) {
    // 64 x 64 with 16 tiles gives a 4 x 4 base at index 2, then 2 x 2 and 1 x 1 levels.
    Chain c = chain(64, 64, 16, {16, 16});
    const int z = c.base->getLevelIndex();
    // A null tile is refused with false rather than ignored.
    EXPECT_FALSE(c.base->addTile(nullptr, nullptr));
    // Beyond the grid: ignored.
    EXPECT_TRUE(c.base->addTile(flatTile(16, 16, 4, 0, z), nullptr));
    EXPECT_TRUE(c.base->addTile(flatTile(16, 16, 0, 9, z), nullptr));
    EXPECT_EQ(c.base->openQuadCount(), 0u);
    // The same position twice while its quad is open: the second is dropped.
    EXPECT_TRUE(c.base->addTile(flatTile(16, 16, 0, 0, z, 10), nullptr));
    EXPECT_TRUE(c.base->addTile(flatTile(16, 16, 0, 0, z, 20), nullptr));
    EXPECT_EQ(c.base->openQuadCount(), 1u);
    for (auto [x, y] : {std::pair{1, 0}, {0, 1}, {1, 1}})
        EXPECT_TRUE(c.base->addTile(flatTile(16, 16, x, y, z, 10), nullptr));
    // The quad at (0,0) is written once, and its first tile is the value-10 one, since the
    // value-20 tile was dropped.
    EXPECT_EQ(c.out->timesSaved(0, 0, z), 1);
    for (const RecordedTile& t : c.out->tiles()) {
        if (t.z == z) {
            EXPECT_EQ(t.hash, c.out->tiles()[0].hash);  // all four are the value-10 tile
        }
    }
    // A tile addressed to a smaller level goes down the chain.
    EXPECT_TRUE(c.base->addTile(flatTile(16, 16, 1, 1, z - 1), nullptr));
    EXPECT_EQ(c.base->getNextLevel()->openQuadCount(), 1u);
}

TEST(ZoomLayerAddTile, OneColumnLevelExpectsLeftPairs) {
    // 16 x 40 with tile 16: one column, three rows; the last row is even.
    Chain c = chain(16, 40, 16, {16, 16});
    const int z = c.base->getLevelIndex();
    EXPECT_TRUE(c.base->addTile(flatTile(16, 16, 0, 0, z), nullptr));
    EXPECT_EQ(c.out->timesSaved(0, 0, z), 0);
    EXPECT_TRUE(c.base->addTile(flatTile(16, 16, 0, 1, z), nullptr));
    EXPECT_EQ(c.out->timesSaved(0, 0, z), 1);  // mask 9 complete
    EXPECT_TRUE(c.base->addTile(flatTile(16, 16, 0, 2, z), nullptr));
    EXPECT_EQ(c.out->timesSaved(0, 2, z), 1);  // mask 1: complete with its first tile
    EXPECT_EQ(c.base->openQuadCount(), 0u);
}

// 40 x 24 gives 3 columns and 2 rows; the last column is 40-32=8 wide and the last row 24-16=8
// high.
TEST(ZoomLayerAddTile, EdgeTilesCroppedOrPadded) {
    // 40 x 24 with tile 16: edge 8 x 8.
    for (bool pad : {false, true}) {
        SCOPED_TRACE(pad ? "padded" : "cropped");
        Chain c = chain(40, 24, 16, {16, 16});
        // Set after chain() has attached the output, but before any tile is added.
        c.base->setPadEdgeTilesAll(pad);
        const int z = c.base->getLevelIndex();
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                ASSERT_TRUE(c.base->addTile(flatTile(16, 16, x, y, z), nullptr));
        for (const RecordedTile& t : c.out->tiles()) {
            if (t.z != z)
                continue;
            // Padded tiles keep the full 16; cropped ones shrink only in column 2 and row 1.
            EXPECT_EQ(t.width, pad || t.x < 2 ? 16 : 8);
            EXPECT_EQ(t.height, pad || t.y < 1 ? 16 : 8);
        }
    }
}

// ---- Failures reach the output -------------------------------------------------------

TEST(ZoomLayerFailures, SmallerLevelFailureReachesTheOutput) {
    // 16 tiles at index 2 complete four quads, which feed the 2 x 2 level and then the single tile
    // at index 0.
    Chain c = chain(64, 64, 16, {16, 16});
    const int z = c.base->getLevelIndex();
    c.out->failAt(0, 0, 0);  // the single-tile level refuses its tile
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_TRUE(c.base->addTile(flatTile(16, 16, x, y, z), nullptr));
    EXPECT_TRUE(c.out->hasError());
    EXPECT_EQ(c.out->errorText(), "Failed to add tile x:0 y:0 from layer 0\n");
}

TEST(ZoomLayerFailures, FailedQuadIsNotOutputAgainByTheFlush) {
    Chain c = chain(64, 64, 16, {16, 16});
    const int z = c.base->getLevelIndex();
    // The fourth tile of the first quad is set to fail when saved.
    c.out->failAt(1, 1, z);
    EXPECT_TRUE(c.base->addTile(flatTile(16, 16, 0, 0, z), nullptr));
    EXPECT_TRUE(c.base->addTile(flatTile(16, 16, 1, 0, z), nullptr));
    EXPECT_TRUE(c.base->addTile(flatTile(16, 16, 0, 1, z), nullptr));
    // The failing save makes this addTile return false, yet the quad is closed, as the next check
    // shows.
    EXPECT_FALSE(c.base->addTile(flatTile(16, 16, 1, 1, z), nullptr));
    EXPECT_EQ(c.base->openQuadCount(), 0u);
    // The flush finds no open quad, so the three tiles already saved are not saved a second time.
    c.base->flushQuads();
    EXPECT_EQ(c.out->timesSaved(0, 0, z), 1);
    EXPECT_EQ(c.out->timesSaved(1, 0, z), 1);
}

TEST(ZoomLayerFailures, FlushFailureReachesTheOutput) {
    Chain c = chain(64, 64, 16, {16, 16});
    const int z = c.base->getLevelIndex();
    // A quad without its top-left tile cannot be reduced.
    EXPECT_TRUE(c.base->addTile(flatTile(16, 16, 3, 3, z), nullptr));
    testing::internal::CaptureStderr();
    // The flush reports the failure and removes the quad; the stderr text is captured only to keep
    // the run quiet.
    c.base->flushQuads();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.base->openQuadCount(), 0u);
    EXPECT_EQ(c.out->errorText(), "Failed to flush quad x:2 y:2 from layer 2\n");
}

TEST(ZoomLayerFailures, LevelWithoutOutput) {
    // A single 16 x 16 tile makes a one-level chain at index 0, and no output is attached.
    vd_ptr<vd_zoom_layer> base = makeBase(16, 16, 16, 16, {16, 16});
    ASSERT_TRUE(base->buildPyramid(false));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(base->addTile(flatTile(16, 16, 0, 0, 0), nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "doQuadOutput has no output class\n");
}

// Pins down how RecordingOutput behaves once aborted, since the failure tests above rely on it.
TEST(RecordingOutputTest, CallsAfterAbortAreHarmless) {
    vd_ptr<RecordingOutput> out;
    out.attach(vd_newObject<RecordingOutput>());
    vd_tile_ptr t = flatTile(4, 4, 0, 0, 0);
    EXPECT_TRUE(out->saveTile(t));
    out->queueFull = true;
    EXPECT_TRUE(out->isQueueFull());
    out->abort();
    // After abort, saves and finish are refused, and the tile saved earlier stays recorded.
    EXPECT_FALSE(out->saveTile(t));
    EXPECT_FALSE(out->finish());
    out->setBaseLayer(nullptr);
    // A second abort, and setBaseLayer(nullptr) before it, change nothing that is checked below.
    out->abort();
    EXPECT_EQ(out->tiles().size(), 1u);
    EXPECT_FALSE(out->finished());
    EXPECT_TRUE(out->aborted());
    EXPECT_EQ(out->calls().front(), "saveTile");
}

// ---- Compressed twins ----------------------------------------------------------------

// A decoder that "crops" a twin by recording the size asked for, and merges twins into
// one whose size is the sum of the parts'.
class FakeDecoder : public vd_tileDecoder_base {
public:
    // Only reencodeRawTile and mergeRawTiles do work; every other call returns a fixed refusal,
    // zero sizes, or not ready.
    void getStreamImageSize(vd_stream*, int* width, int* height) override {
        *width = 0;
        *height = 0;
    }
    bool isReady() override { return false; }
    bool canTranscode(vd_raw_tile*) override { return true; }
    bool splitRawTile(int, int, std::vector<vd_raw_tile_piece>*, vd_raw_tile*) override {
        return false;
    }
    bool canSplitLeftRight(vd_raw_tile*) override { return false; }
    bool canSplitTopBottom(vd_raw_tile*) override { return false; }
    bool decodeRawTilePlanes(int, int, int, const uint8_t*, uint32_t, vd_image_container_base*,
                             vd_image_container_base*, vd_image_container_base*) override {
        return false;
    }
    bool decodeRawTile(int, int, int, const uint8_t*, uint32_t,
                       vd_image_container_base*) override {
        return false;
    }
    bool reencodeRawTile(vd_raw_tile*, vd_ptr<vd_raw_tile>* out, int width,
                         int height) override {
        // The count lets tests check how many twins had to be cut to the edge size.
        ++reencodes;
        *out = rawOfSize(width, height);
        return true;
    }
    bool splitRawTileTopBottom(vd_raw_tile*, vd_ptr<vd_raw_tile>*,
                               vd_ptr<vd_raw_tile>*) override {
        return false;
    }
    bool splitRawTileLeftRight(vd_raw_tile*, vd_ptr<vd_raw_tile>*,
                               vd_ptr<vd_raw_tile>*) override {
        return false;
    }
    bool rotateRawTile(vd_raw_tile*, int, vd_ptr<vd_raw_tile>*) override { return false; }
    // A missing top-right twin adds no width, and the bottom height comes from bottom-left, or
    // bottom-right if that is missing; four 8 x 8 twins give 16 x 16.
    bool mergeRawTiles(vd_raw_tile* tl, vd_raw_tile* tr, vd_raw_tile* bl, vd_raw_tile* br,
                       vd_ptr<vd_raw_tile>* out) override {
        ++merges;
        int w = 0, h = 0, rw = 0, rh = 0, bw = 0, bh = 0;
        tl->getImageSize(&w, &h);
        if (tr)
            tr->getImageSize(&rw, &rh);
        if (bl || br)
            (bl ? bl : br)->getImageSize(&bw, &bh);
        *out = rawOfSize(w + rw, h + bh);
        return true;
    }

    // Allocates 16 bytes with the stated image size and JPEG type; the first byte holds the width.
    static vd_ptr<vd_raw_tile> rawOfSize(int w, int h) {
        vd_ptr<vd_raw_tile> raw;
        createRawTile(&raw);
        raw->allocate(16, w, h);
        raw->setType(kCompressionJpeg);
        raw->getData()[0] = uint8_t(w);
        return raw;
    }

    // Both counters start at zero for each decoder and only ever increase.
    int reencodes = 0;
    int merges = 0;
};

TEST(ZoomLayerTwins, TwinsAreSavedCroppedAndTheirTilesSkipped) {
    // 40 x 24 with tile 16: the last column and row are 8 wide and high.
    Chain c = chain(40, 24, 16, {16, 16});
    vd_ptr<FakeDecoder> decoder;
    decoder.attach(vd_newObject<FakeDecoder>());
    // The decoder is set on every level, so the level that writes a twin can cut or merge it.
    c.base->setTileDecoderAll(decoder);
    const int z = c.base->getLevelIndex();
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            ASSERT_TRUE(c.base->addTile(flatTile(16, 16, x, y, z),
                                        FakeDecoder::rawOfSize(16, 16)));
    int raw = 0;
    for (const RecordedTile& t : c.out->tiles()) {
        if (t.z != z)
            continue;
        // Every base tile must be written from its twin, not from decoded pixels.
        EXPECT_TRUE(t.raw) << "decoded tile written again at " << t.x << "," << t.y;
        EXPECT_EQ(t.width, t.x == 2 ? 8 : 16);
        EXPECT_EQ(t.height, t.y == 1 ? 8 : 16);
        ++raw;
    }
    EXPECT_EQ(raw, 6);
    // The last column holds 2 tiles and the last row 3, and they share (2,1), so 2+3-1=4 twins are
    // cut. The two inner 16 x 16 twins are saved as they are.
    EXPECT_EQ(decoder->reencodes, 4);  // the three tiles of the last column and row but 1
    // The smaller levels are built from the decoded pixels.
    EXPECT_EQ(c.out->timesSaved(0, 0, z - 1), 1);
}

// With padding, an edge tile stays 16 x 16, so its twin is not used.
TEST(ZoomLayerTwins, PaddedEdgeTwinIsNotSaved) {
    Chain c = chain(40, 24, 16, {16, 16});
    vd_ptr<FakeDecoder> decoder;
    decoder.attach(vd_newObject<FakeDecoder>());
    c.base->setTileDecoderAll(decoder);
    c.base->setPadEdgeTilesAll(true);
    const int z = c.base->getLevelIndex();
    ASSERT_TRUE(c.base->addTile(flatTile(16, 16, 2, 0, z), FakeDecoder::rawOfSize(16, 16)));
    ASSERT_TRUE(c.base->addTile(flatTile(16, 16, 2, 1, z), FakeDecoder::rawOfSize(16, 16)));
    const auto tiles = c.out->tiles();
    // Only the two edge tiles were added, so exactly two base records are expected.
    ASSERT_EQ(std::count_if(tiles.begin(), tiles.end(), [&](auto& t) { return t.z == z; }), 2);
    for (const RecordedTile& t : tiles)
        if (t.z == z) {
            EXPECT_FALSE(t.raw);
            EXPECT_EQ(t.width, 16);
            EXPECT_EQ(t.height, 16);
        }
    // No twin was cut, since none was saved.
    EXPECT_EQ(decoder->reencodes, 0);
}

TEST(ZoomLayerTwins, SkipLevelMergesTwinsForTheNextLevel) {
    // 8 x 8 source tiles grouped into 16 x 16: the merged twin is written by the next level.
    vd_ptr<vd_zoom_layer> base = makeBase(32, 32, 8, 8, {16, 16});
    ASSERT_TRUE(base->buildPyramid(false));
    vd_ptr<RecordingOutput> out;
    out.attach(vd_newObject<RecordingOutput>());
    setOutputOnChain(base, out);
    vd_ptr<FakeDecoder> decoder;
    decoder.attach(vd_newObject<FakeDecoder>());
    base->setTileDecoderAll(decoder);
    const int z = base->getLevelIndex();
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            ASSERT_TRUE(base->addTile(flatTile(8, 8, x, y, z), FakeDecoder::rawOfSize(8, 8)));
    // One merge for each 2 x 2 group of twins, four in all.
    EXPECT_EQ(decoder->merges, 4);
    int raw = 0;
    for (const RecordedTile& t : out->tiles())
        if (t.z == z - 1) {
            EXPECT_TRUE(t.raw);
            EXPECT_EQ(t.width, 16);
            ++raw;
        }
    EXPECT_EQ(raw, 4);
    EXPECT_EQ(out->timesSaved(0, 0, z), 0);  // the skip level writes nothing
}

// ---- Composite-source path -----------------------------------------------------------

TEST(ZoomLayerComposite, DirectPlacingAndEdgeFlushWriteEveryTileOnce) {
    // 100 x 70 with 16 tiles gives 7 columns and 5 rows, so the loop flushes only once, at row 4,
    // with rowGroup 4 and third argument 1.
    Chain c = chain(100, 70, 16, {16, 16});
    const int z = c.base->getLevelIndex();
    const int fill = 200;
    int rowGroup = 4;
    for (int y = 0; y < c.base->getRows(); ++y) {
        if (y == rowGroup) {
            // The flush runs before row 4 is placed, when rows 0..3 are all in.
            c.base->flushEdgeQuads(fill, rowGroup, rowGroup / 4);
            rowGroup += 4;
        }
        for (int x = 0; x < c.base->getColumns(); ++x)
            ASSERT_TRUE(c.base->addTileDirect(flatTile(16, 16, x, y, z), fill));
    }
    // The final flush, with -1 and 0, comes after every row has been placed.
    c.base->flushEdgeQuads(fill, -1, 0);
    EXPECT_FALSE(c.out->hasError()) << c.out->errorText();
    // Counting records per (x, y, z) catches duplicates, and the size check against
    // countWrittenTiles catches missing or extra tiles.
    std::map<std::tuple<int, int, int>, int> seen;
    for (const RecordedTile& t : c.out->tiles())
        ++seen[{t.x, t.y, t.z}];
    EXPECT_EQ(int64_t(seen.size()), c.base->countWrittenTiles());
    for (auto& [key, n] : seen)
        EXPECT_EQ(n, 1);
    for (vd_zoom_layer* l = c.base; l; l = l->getNextLevel())
        EXPECT_EQ(l->openQuadCount(), 0u);
}

TEST(ZoomLayerComposite, CollectedQuadsLeaveTheLevel) {
    Chain c = chain(64, 64, 16, {16, 16});
    const int z = c.base->getLevelIndex();
    // Completed quads are moved into this list instead of being written.
    std::list<vd_tileQuad> collected;
    for (auto [x, y] : {std::pair{0, 0}, {1, 0}, {0, 1}})
        ASSERT_TRUE(c.base->addTileCollect(flatTile(16, 16, x, y, z), &collected));
    EXPECT_TRUE(collected.empty());
    ASSERT_TRUE(c.base->addTileCollect(flatTile(16, 16, 1, 1, z), &collected));
    ASSERT_EQ(collected.size(), 1u);
    EXPECT_EQ(c.base->openQuadCount(), 0u);
    // Nothing is written, even though the quad is complete, until the collected quad is output.
    EXPECT_TRUE(c.out->tiles().empty());
    // Writing the collected quad yields four records.
    EXPECT_TRUE(c.base->doPartialQuadOutput(collected.front(), 0));
    EXPECT_EQ(c.out->tiles().size(), 4u);
}

}  // namespace
