/*
 * Checks a tile reader against conventions shared by every reader, reporting breaches through
 * gtest. expectTileLoaderConformance first checks the stock answers and the tile size, then walks
 * each level in the reader's own level list. At each level both grid corners must be valid, and
 * the four addresses just outside the grid go through expectRefused. That helper tries every tile
 * operation at one address and requires each to say no. Unknown levels, associated-image levels
 * when the reader has none, and the refused key are checked the same way; an ASSERT failure ends
 * the run early.
 */
#include "loader_conformance.h"

#include <gtest/gtest.h>

#include <climits>
#include <new>
#include <vector>

namespace {

// An out-pointer for raw tiles that never needs the raw tile's definition: a conforming
// reader leaves it empty, and a tile handed out by a broken one is dropped unreleased
// (the test fails anyway).
struct RawTileSlot {
    // Placement new starts the union member by hand, because a union never destroys its member on
    // its own.
    RawTileSlot() { new (&p) vd_ptr<vd_raw_tile>(); }
    ~RawTileSlot() { (void)p.detach(); }
    union {
        vd_ptr<vd_raw_tile> p;
    };
};

// Every tile operation at one address; each must refuse.
void expectRefused(vd_tileloader_base* loader, int x, int y, int level, vd_imageKey key,
                   const TileLoaderConformance& o, const char* what) {
    SCOPED_TRACE(testing::Message() << what << ": tile " << x << "," << y << " level " << level
                                    << " key " << key);
    EXPECT_FALSE(loader->isValidTile(x, y, level, key)) << "isValidTile";
    EXPECT_FALSE(loader->loadTile(x, y, level, key, o.dst, o.pixelType)) << "loadTile";
    EXPECT_FALSE(loader->loadTilePlanes(x, y, level, key, o.yPlane, o.cbPlane, o.crPlane))
        << "loadTilePlanes";
    // Separate slots keep a tile handed out by getRawTile from hiding a failure of getStoredTile.
    RawTileSlot raw, stored;
    EXPECT_FALSE(loader->getRawTile(x, y, level, key, &raw.p)) << "getRawTile";
    EXPECT_FALSE(raw.p) << "getRawTile handed out a tile";
    EXPECT_FALSE(loader->getStoredTile(x, y, level, key, &stored.p)) << "getStoredTile";
    EXPECT_FALSE(stored.p) << "getStoredTile handed out a tile";
}

}  // namespace

void expectTileLoaderConformance(vd_tileloader_base* loader, const TileLoaderConformance& o) {
    ASSERT_NE(loader, nullptr);
    const vd_imageKey key = o.key;

    EXPECT_GE(loader->getImageCount(), 1);
    // The -1 sentinels make an out-parameter the reader leaves untouched fail the checks below.
    double mx = -1, my = -1;
    loader->getResolution(&mx, &my, key);
    EXPECT_GE(mx, 0.0);
    EXPECT_GE(my, 0.0);
    EXPECT_GE(loader->getMagnification(key), 0);
    EXPECT_GE(loader->getFlavour(), 0);
    EXPECT_LE(loader->getFlavour(), 7);
    EXPECT_GE(loader->getFileSize(), 0);

    // The -7 sentinels likewise expose a getTileSize that writes nothing.
    vd_size_pair tile{-7, -7};
    loader->getTileSize(&tile, key);
    EXPECT_GT(tile.width, 0);
    EXPECT_GT(tile.height, 0);

    std::vector<vd_size_pair> sizes;
    loader->getLevelSizes(&sizes, key);
    ASSERT_FALSE(sizes.empty()) << "no levels";
    const int levels = static_cast<int>(sizes.size());
    for (int level = 0; level < levels; ++level) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        EXPECT_GT(sizes[level].width, 0);
        EXPECT_GT(sizes[level].height, 0);
        // Level 0 is the full-resolution image.
        EXPECT_LE(sizes[level].width, sizes[0].width);
        EXPECT_LE(sizes[level].height, sizes[0].height);

        vd_size_pair size{-7, -7}, grid{-7, -7};
        loader->getLevelSize(&size, level, key);
        // The single-level query must agree with the entry of the full list.
        EXPECT_EQ(size, sizes[level]);
        loader->getLevelTileCounts(&grid, level, key);
        // ASSERT stops here, because with a zero count the corner check below would test column or
        // row -1.
        ASSERT_GT(grid.width, 0);
        ASSERT_GT(grid.height, 0);
        EXPECT_TRUE(loader->isValidTile(0, 0, level, key));
        EXPECT_TRUE(loader->isValidTile(grid.width - 1, grid.height - 1, level, key));
        // grid.width is one past the last column, so this is the first address to the right.
        expectRefused(loader, grid.width, 0, level, key, o, "right of the grid");
        expectRefused(loader, 0, grid.height, level, key, o, "below the grid");
        expectRefused(loader, -1, 0, level, key, o, "left of the grid");
        expectRefused(loader, 0, -1, level, key, o, "above the grid");
    }

    // Levels that do not exist: sizes 0, 0 and no tiles.
    for (int level : {levels, levels + 5, INT_MAX, -4, INT_MIN}) {
        // The candidates include ints at both ends of the range and negatives, as well as levels
        // just past the last.
        SCOPED_TRACE(testing::Message() << "unknown level " << level);
        vd_size_pair size{-7, -7}, grid{-7, -7};
        loader->getLevelSize(&size, level, key);
        EXPECT_EQ(size, (vd_size_pair{0, 0}));
        loader->getLevelTileCounts(&grid, level, key);
        EXPECT_EQ(grid, (vd_size_pair{0, 0}));
        expectRefused(loader, 0, 0, level, key, o, "unknown level");
    }
    // Readers that hold associated images have their own answers for these levels, so only readers
    // without them are checked.
    if (!o.hasAssociatedImages) {
        for (int level : {kLevelThumbnail, kLevelLabel, kLevelMacro})
            expectRefused(loader, 0, 0, level, key, o, "associated image");
    }

    // A refused key: every tile operation says no.
    expectRefused(loader, 0, 0, 0, o.refusedKey, o, "refused key");
    // getLevelTables is not part of expectRefused, so the refused key is checked for it
    // separately.
    RawTileSlot tables;
    EXPECT_FALSE(loader->getLevelTables(0, o.refusedKey, &tables.p))
        << "getLevelTables, refused key";
}
