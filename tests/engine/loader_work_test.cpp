// The loader threads' per-tile work over a tile loader: what lands in the loaded-tile
// queue for each position, decoded or as an error record.
#include "engine/loader_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/imagecontainer.h"

namespace {

// A 6 x 5 grid of 8 x 8 tiles; every pixel of tile (x, y) holds x * 16 + y. One position
// can be made to fail.
class GridLoader : public vd_tileloader_base {
public:
    int failX = -1, failY = -1;
    std::atomic<int> planeLoads{0};

    void getTileSize(vd_size_pair* out, vd_imageKey) override { *out = {8, 8}; }
    void getLevelSizes(std::vector<vd_size_pair>* out, vd_imageKey) override { *out = {{48, 40}}; }
    int getPixelFormat(int, vd_imageKey) override { return 4; }
    int getCompression(vd_imageKey) override { return 1; }
    int getSubsampling(vd_imageKey) override { return 4; }
    bool isValidTile(int x, int y, int level, vd_imageKey) override {
        return level == 0 && x >= 0 && x < 6 && y >= 0 && y < 5;
    }
    bool loadTile(int x, int y, int level, vd_imageKey key, imageContainer* dst,
                  int pixelType) override {
        if (!isValidTile(x, y, level, key) || (x == failX && y == failY))
            return false;
        if (!dst->create(pixelType, 8, 8, false))
            return false;
        dst->fill(x * 16 + y);
        return true;
    }
    bool loadTilePlanes(int x, int y, int level, vd_imageKey key, imageContainer* yPlane,
                        imageContainer* cbPlane, imageContainer* crPlane) override {
        planeLoads.fetch_add(1);
        if (!isValidTile(x, y, level, key) || (x == failX && y == failY))
            return false;
        if (!yPlane->create(7, 8, 8, false) || !cbPlane->create(8, 4, 4, false) ||
            !crPlane->create(9, 4, 4, false))
            return false;
        yPlane->fill(x * 16 + y);
        return true;
    }
};

int firstByte(vd_zoom_tile_base* tile, int type) {
    vd_container_ptr c;
    if (!tile->getContainer(&c, type))
        return -1;
    const uint8_t* data = nullptr;
    int step = 0;
    c->lockConst(&data, &step);
    const int v = data ? data[0] : -1;
    c->unlock();
    return v;
}

struct ReadRun {
    std::map<std::pair<int, int>, vd_loaded_tile> records;
};

ReadRun readAll(GridLoader* loader, bool ycbcr) {
    vd_engine_threads& e = engineThreads();
    e.clearCancel();
    e.initThreading();
    e.setYCbCr(ycbcr);
    e.setLoaderThreadCount(3);
    e.traversal().reset(6, 5, 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(e.startTileReaderThread(makeTileReaderWork(loader, 0, 0), nullptr, 0));
    ReadRun run;
    size_t taken = 0;
    while (taken < 30) {
        std::vector<vd_loaded_tile> batch;
        if (e.takeLoadedTiles(&batch, 30 - taken, 1000) == vd_take_result::exhausted)
            break;
        for (auto& r : batch) {
            ++taken;
            EXPECT_TRUE(run.records.emplace(std::make_pair(r.x, r.y), std::move(r)).second);
        }
    }
    e.stopFeeding();
    e.endRun();
    e.releaseThreading();
    e.setYCbCr(false);
    return run;
}

TEST(LoaderWork, TileReadersDecodeEveryPositionIntoItsOwnTile) {
    for (const bool ycbcr : {false, true}) {
        SCOPED_TRACE(ycbcr ? "planes" : "RGB");
        vd_ptr<GridLoader> loader;
        loader.attach(vd_newObject<GridLoader>());
        loader->failX = 2;
        loader->failY = 3;
        ReadRun run = readAll(loader, ycbcr);
        ASSERT_EQ(run.records.size(), 30u);
        for (auto& [pos, rec] : run.records) {
            if (pos == std::make_pair(2, 3)) {
                EXPECT_TRUE(rec.isError());
                EXPECT_EQ(rec.message, "Failed to load raw tile x:2 y:3 on layer 0\n");
                continue;
            }
            ASSERT_FALSE(rec.isError()) << rec.message;
            EXPECT_EQ(rec.tile->isYCbCr(), ycbcr);
            EXPECT_EQ(firstByte(rec.tile, ycbcr ? 7 : 4), pos.first * 16 + pos.second);
            if (ycbcr)
                EXPECT_EQ(rec.tile->getSubsampling(), 4) << "the source's subsampling";
        }
        EXPECT_EQ(loader->planeLoads.load(), ycbcr ? 30 : 0);
    }
}

TEST(LoaderWork, NoLoaderNoWork) {
    EXPECT_EQ(makeTileReaderWork(nullptr, 0, 0), nullptr);
}

}  // namespace
