/*
 * Tests the image-key helpers, the mirrored level numbering, tile-grid arithmetic and the stock
 * answers of the tile loader base class. It then checks that expectTileLoaderConformance passes a
 * conforming reader and reports breaches. FakeTileLoader supplies only tile size, two level sizes,
 * pixel format, compression and tile checks; everything else comes from vd_tileloader_base. Its
 * two flags make isValidTile accept keys or tiles it should refuse. failuresOf runs the
 * conformance helper under a fake reporter, so those expected failures are collected instead of
 * failing the test that provokes them.
 */
#include "core/loader.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/loader_conformance.h"

namespace {

TEST(ImageKeyTest, ScanAndFocalPlane) {
    const struct {
        vd_imageKey key;
        int scanCount, planesOfScan;
        int scan, plane;
    } cases[] = {
        {0, 1, 1, 0, 0},
        {makeImageKey(2, 5, true), 3, 4, 2, 5},
        {makeImageKey(2, -3, true), 3, 4, 2, -3},  // planes below the reference
        {makeImageKey(2, 5, true), 3, 1, 2, 0},    // a single plane: plane 0
        {makeImageKey(3, 5, true), 3, 4, 3, 0},    // no such scan: plane 0
        {makeImageKey(1, 0, false), 3, 4, 1, -kFocalPlaneBias},
        {kImageKeyDirectory, 1, 1, 0xF800, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(imageKeyScan(c.key), c.scan);
        // The plane is read back only when the scan exists and has more than one plane; otherwise
        // it is 0.
        EXPECT_EQ(imageKeyFocalPlane(c.key, c.scanCount, c.planesOfScan), c.plane);
    }
    EXPECT_EQ(makeImageKey(0, 0, false), 0);
    // The scan goes in the low 16 bits and the plane, offset by a bias, in the high 16 bits. With
    // the flag false the high bits stay 0, which reads back as -kFocalPlaneBias.
    EXPECT_EQ(makeImageKey(1, 2, true), (1002 << 16) | 1);

    // Only the low bits count, so a key must name scan 0 to be accepted.
    EXPECT_TRUE(singleImageKeyAccepted(0));
    EXPECT_TRUE(singleImageKeyAccepted(makeImageKey(0, 4, true)));  // high bits ignored
    EXPECT_FALSE(singleImageKeyAccepted(1));
    EXPECT_FALSE(singleImageKeyAccepted(kImageKeyDirectory));
}

TEST(ImageKeyTest, LevelNumberingIsMirrored) {
    // Four levels: the loader's full-resolution level 0 is the engine's level 3.
    EXPECT_EQ(loaderLevelFromEngineLevel(3, 4), 0);
    EXPECT_EQ(loaderLevelFromEngineLevel(0, 4), 3);
    // The two conversions undo each other for every level.
    for (int level = 0; level < 4; ++level)
        EXPECT_EQ(engineLevelFromLoaderLevel(loaderLevelFromEngineLevel(level, 4), 4), level);
}

TEST(ImageKeyTest, GridsAndLevelLists) {
    // 1000 / 256 rounds up to 4 and 513 / 256 to 3.
    EXPECT_EQ(tileGridOf({1000, 513}, {256, 256}), (vd_size_pair{4, 3}));
    EXPECT_EQ(tileGridOf({256, 256}, {256, 256}), (vd_size_pair{1, 1}));
    // The largest int width still gives 8388608 columns without overflow.
    EXPECT_EQ(tileGridOf({INT32_MAX, 1}, {256, 256}), (vd_size_pair{8388608, 1}));
    // A zero tile size or zero image size gives an empty grid.
    EXPECT_EQ(tileGridOf({100, 100}, {0, 256}), (vd_size_pair{0, 0}));
    EXPECT_EQ(tileGridOf({0, 100}, {256, 256}), (vd_size_pair{0, 0}));
    const std::vector<vd_size_pair> sizes = {{1000, 800}, {500, 400}};
    EXPECT_EQ(levelSizeFromList(sizes, 1), (vd_size_pair{500, 400}));
    // An index past the list or below zero gives {0, 0}.
    EXPECT_EQ(levelSizeFromList(sizes, 2), (vd_size_pair{0, 0}));
    EXPECT_EQ(levelSizeFromList(sizes, -1), (vd_size_pair{0, 0}));
}

// A single-image reader of two levels that fills only what it must; the rest are the
// base's stock answers.
class FakeTileLoader : public vd_tileloader_base {
public:
    bool acceptAnyKey = false;
    bool acceptAnyLevel = false;

    void getTileSize(vd_size_pair* out, vd_imageKey) override { *out = {256, 256}; }
    void getLevelSizes(std::vector<vd_size_pair>* out, vd_imageKey) override {
        *out = {{1000, 600}, {500, 300}};
    }
    int getPixelFormat(int, vd_imageKey) override { return 4; }
    // It reports success exactly where isValidTile does, without writing to the container.
    bool loadTile(int x, int y, int level, vd_imageKey key, imageContainer*, int) override {
        return isValidTile(x, y, level, key);
    }
    int getCompression(vd_imageKey) override { return 7; }
    bool isValidTile(int x, int y, int level, vd_imageKey key) override {
        if (!acceptAnyKey && !singleImageKeyAccepted(key))
            return false;
        vd_size_pair grid;
        // With acceptAnyLevel set, every level is checked against level 0's 4×3 grid. Tiles
        // outside level 1's 2×2 grid, and tiles of levels that do not exist, then pass.
        getLevelTileCounts(&grid, acceptAnyLevel ? 0 : level, key);
        return x >= 0 && y >= 0 && x < grid.width && y < grid.height;
    }
};

TEST(LoaderInterfaceTest, StockAnswers) {
    vd_ptr<FakeTileLoader> loader(new FakeTileLoader);
    EXPECT_EQ(loader->getImageCount(), 1);
    double x = -1, y = -1;
    loader->getResolution(&x, &y, 0);
    EXPECT_EQ(x, 0.0);
    EXPECT_EQ(y, 0.0);
    EXPECT_EQ(loader->getMagnification(0), 0);
    EXPECT_EQ(loader->getSubsampling(0), kSubsamplingUnknown);
    EXPECT_EQ(loader->getFlavour(), 0);
    EXPECT_FALSE(loader->supportsRawCopy(0));
    EXPECT_FALSE(loader->hasJPEGTiles(0));
    std::vector<int> planes = {9};
    loader->getFocalPlanes(&planes, 0);
    EXPECT_EQ(planes, std::vector<int>{9});  // untouched: the caller passes an empty list
    std::string name = "old";
    loader->getName(&name);
    EXPECT_EQ(name, "");

    vd_size_pair grid;
    loader->getLevelTileCounts(&grid, 0, 0);
    // Level sizes 1000×600 and 500×300 with 256-pixel tiles give 4×3 and 2×2.
    EXPECT_EQ(grid, (vd_size_pair{4, 3}));
    loader->getLevelTileCounts(&grid, 1, 0);
    EXPECT_EQ(grid, (vd_size_pair{2, 2}));
}

TEST(LoaderInterfaceTest, ConformanceHelperPassesAConformingReader) {
    vd_ptr<FakeTileLoader> loader(new FakeTileLoader);
    expectTileLoaderConformance(loader);
}

int failuresOf(vd_tileloader_base* loader, const char* text, bool* found) {
    // INTERCEPT_ONLY_CURRENT_THREAD collects this thread's failures into results, so they do not
    // fail the running test.
    testing::TestPartResultArray results;
    {
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        expectTileLoaderConformance(loader);
    }
    *found = false;
    // found is reset on every call and set if any collected message contains text.
    for (int i = 0; i < results.size(); ++i)
        if (std::string(results.GetTestPartResult(i).message()).find(text) != std::string::npos)
            *found = true;
    return results.size();
}

TEST(LoaderInterfaceTest, ConformanceHelperCatchesBreaches) {
    bool found = false;
    vd_ptr<FakeTileLoader> anyKey(new FakeTileLoader);
    anyKey->acceptAnyKey = true;
    // A reader that accepts any key must draw at least one failure mentioning a refused key.
    EXPECT_GT(failuresOf(anyKey, "refused key", &found), 0);
    EXPECT_TRUE(found);

    vd_ptr<FakeTileLoader> anyLevel(new FakeTileLoader);
    anyLevel->acceptAnyLevel = true;
    // A reader that checks every level against level 0 must draw a failure mentioning an unknown
    // level.
    EXPECT_GT(failuresOf(anyLevel, "unknown level", &found), 0);
    EXPECT_TRUE(found);
}

}  // namespace
