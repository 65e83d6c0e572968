// The level chain with its quads reduced on a pool of threads: the same tiles as in the
// feeding thread, a feeder that waits for a pool that falls behind, and a cancel while
// quads are being reduced.
#include "engine/halving_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/zoom_layer.h"
#include "support/recording_output.h"
#include "support/waits.h"
#include "tile_fixtures.h"

namespace {

// One test configuration: image size, square source tile side, the written levels' tile side,
// colour layout and resampling code.
struct Shape {
    const char* name;
    int imageW, imageH;
    int sourceTile;  // square source tiles
    int levelTile;   // the written levels' tile (limits)
    bool ycbcr;      // Y, Cb, Cr tiles with 4:2:0 chroma
    int resample;
};

// At 300 x 200 in 16-pixel tiles the grid is 19 x 13, with a last column 12 wide and a last row 8
// high, so edge tiles are partial. The 8-pixel case gives source tiles smaller than the 16-pixel
// level tiles.
const Shape kShapes[] = {
    {"RGB, cubic", 300, 200, 16, 16, false, kResampleCubic},
    {"Y/Cb/Cr 4:2:0, cubic", 300, 200, 16, 16, true, kResampleCubic},
    {"Y/Cb/Cr 4:2:0, sharpened", 170, 130, 16, 16, true, kResampleCubicSharpened},
    {"one pixel wide", 1, 150, 16, 16, false, kResampleLanczos},
    {"small source tiles grouped", 150, 90, 8, 16, false, kResampleCubic},
};

// Builds the source tile at (col, row) deterministically from image coordinates, so the plain and
// pooled chains receive identical input. Edge tiles are clipped: for column 18 of a 300-wide
// image, w = min(16, 300 - 288) = 12.
vd_tile_ptr sourceTile(const Shape& s, int col, int row, int z) {
    const int w = std::min(s.sourceTile, s.imageW - col * s.sourceTile);
    const int h = std::min(s.sourceTile, s.imageH - row * s.sourceTile);
    auto sample = [&](int x, int y, int k) {
        const int ix = col * s.sourceTile + x, iy = row * s.sourceTile + y;
        return (ix * 7 + iy * 13 + k * 50 + ((ix * iy) % 23) * 5) & 255;
    };
    if (s.ycbcr)
        return tiletest::makeYCbCrTile(w, h, kSubsampling420, col, row, z,
                                       [&](int x, int y, int type) {
                                           // The plane type's offset from Y is used as k, so Y
                                           // samples use k = 0.
                                           return sample(x, y, type - kPixelPlaneY);
                                       });
    return tiletest::makeTile(kPixelRGB, w, h, col, row, z, sample);
}

struct Chain {
    vd_ptr<vd_zoom_layer> base;
    vd_ptr<RecordingOutput> out;
};

// Sets tile limits, image size and source tile size before building the pyramid, then points every
// level reached through getNextLevel at one shared recorder.
Chain makeChain(const Shape& s) {
    Chain c;
    EXPECT_TRUE(createZoomLayer(&c.base));
    c.base->setMaxTileSize(s.levelTile, s.levelTile);
    c.base->setMinTileSize(s.levelTile, s.levelTile);
    c.base->setImageSize(s.imageW, s.imageH);
    c.base->setTileSize(s.sourceTile, s.sourceTile);
    EXPECT_TRUE(c.base->buildPyramid(false));
    c.base->setResampleCodeAll(s.resample);
    c.out.attach(vd_newObject<RecordingOutput>());
    for (vd_zoom_layer* l = c.base.get(); l; l = l->getNextLevel())
        l->setOutput(c.out.get());
    return c;
}

using TileKey = std::tuple<int, int, int>;
struct TileFacts {
    int width, height;
    uint64_t hash;
    bool operator==(const TileFacts& o) const {
        return width == o.width && height == o.height && hash == o.hash;
    }
};

// Keys each written tile by (x, y, z). A second write of the same key makes emplace fail and the
// test report it.
std::map<TileKey, TileFacts> tilesOf(const RecordingOutput& out) {
    std::map<TileKey, TileFacts> tiles;
    for (const RecordedTile& t : out.tiles())
        EXPECT_TRUE(tiles.emplace(TileKey{t.x, t.y, t.z}, TileFacts{t.width, t.height, t.hash})
                        .second)
            << "written twice: " << t.x << "," << t.y << "," << t.z;
    return tiles;
}

// Feeds every source tile in row order (as strips arrive) and flushes.
void feedAll(const Shape& s, vd_zoom_layer* base, const std::atomic<bool>* stop = nullptr,
             std::atomic<int>* fed = nullptr) {
    // Every source tile is made for the base level's own index.
    const int z = base->getLevelIndex();
    for (int y = 0; y < base->getRows(); ++y)
        for (int x = 0; x < base->getColumns(); ++x) {
            // The stop flag is checked before each tile, so a set flag also skips the final flush.
            if (stop && stop->load())
                return;
            vd_tile_ptr t = sourceTile(s, x, y, z);
            EXPECT_TRUE(base->addTile(t, nullptr)) << x << "," << y;
            if (fed)
                ++*fed;
        }
    // Called only after the last tile has been added.
    base->flushQuads();
}

// Holds the pool's threads in their cancel test until opened; the feeder passes.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> guard(mutex_);
        open_ = true;
        cond_.notify_all();
    }
    // The feeder thread always passes, so only the pool's threads can be held here.
    void passOrWait() {
        if (isFeeder())
            return;
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return open_; });
    }
    // Each thread gets its own flag, false by default; only the thread that sets it counts as the
    // feeder.
    static bool& isFeeder() {
        thread_local bool feeder = false;
        return feeder;
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool open_ = false;
};

// Each shape is run once without a pool to get the expected tiles, then with each pool size. The
// resulting maps, hashes included, must match exactly.
TEST(HalvingPool, SameTilesAsWithoutThePoolWhateverItsThreadsAndBound) {
    struct PoolSize {
        int threads;
        size_t limit;
    };
    for (const Shape& s : kShapes) {
        SCOPED_TRACE(s.name);
        Chain plain = makeChain(s);
        feedAll(s, plain.base);
        ASSERT_FALSE(plain.out->hasError()) << plain.out->errorText();
        const std::map<TileKey, TileFacts> expected = tilesOf(*plain.out);
        ASSERT_EQ(int64_t(expected.size()), plain.base->countWrittenTiles());

        // Covers one thread with a bound of one quad, more threads than the bound allows in
        // parallel, and a bound that is never reached.
        for (const PoolSize p : {PoolSize{1, 1}, PoolSize{3, 4}, PoolSize{2, 1000}}) {
            SCOPED_TRACE(std::to_string(p.threads) + " threads, bound " +
                         std::to_string(p.limit));
            Chain c = makeChain(s);
            {
                // The callback never reports a cancel.
                vd_halving_pool pool(p.threads, p.limit, [] { return false; });
                ASSERT_EQ(pool.threadCount(), p.threads);
                c.base->setHalvingPoolAll(&pool);
                feedAll(s, c.base);
                // After the flush, the test expects no quad still queued in the pool.
                EXPECT_EQ(pool.pending(), 0u);
                // The levels are detached while the pool still exists; the pool is destroyed at
                // the end of this block.
                c.base->setHalvingPoolAll(nullptr);
            }
            EXPECT_FALSE(c.out->hasError()) << c.out->errorText();
            EXPECT_TRUE(tilesOf(*c.out) == expected);
        }
    }
}

// Two held threads and a bound of 3 quads show that the feeder blocks once 3 quads are pending.
TEST(HalvingPool, FeederWaitsWhileThePoolIsBehindAndGoesOnWhenItCatchesUp) {
    const Shape s = kShapes[0];
    Chain c = makeChain(s);
    Gate gate;
    constexpr size_t kBound = 3;
    vd_halving_pool pool(2, kBound, [&] {
        gate.passOrWait();
        return false;
    });
    c.base->setHalvingPoolAll(&pool);
    std::atomic<int> fed{0};
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        Gate::isFeeder() = true;
        feedAll(s, c.base, nullptr, &fed);
        done = true;
    });
    // The held threads reduce nothing: the feeder stops once the bound is reached.
    lv_test::waitUntil([&] { return pool.pending() >= kBound; });
    // The pause gives a feeder that did not block time to push pending above the bound or finish.
    // Pending must be exactly 3, the feeder unfinished, and fewer tiles fed than the grid holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int stalledAt = fed.load();
    EXPECT_EQ(pool.pending(), kBound);
    EXPECT_FALSE(done.load());
    EXPECT_LT(stalledAt, c.base->getColumns() * c.base->getRows());

    // Releasing the threads lets the pool drain, and the feeder continues to the flush.
    gate.open();
    feeder.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(pool.pending(), 0u);
    c.base->setHalvingPoolAll(nullptr);
    EXPECT_FALSE(c.out->hasError()) << c.out->errorText();
    // Each tile the chain counts as written reached the recorder exactly once.
    EXPECT_EQ(int64_t(tilesOf(*c.out).size()), c.base->countWrittenTiles());
}

// The Y/Cb/Cr shape with a bound of 4, cancelled while quads are pending.
TEST(HalvingPool, CancelWhileQuadsAreReducedEndsCleanly) {
    const Shape s = kShapes[1];
    Chain c = makeChain(s);
    Gate gate;
    std::atomic<bool> cancelled{false};
    std::atomic<int> fed{0};
    std::atomic<bool> done{false};
    {
        vd_halving_pool pool(2, 4, [&] {
            gate.passOrWait();
            return cancelled.load();
        });
        c.base->setHalvingPoolAll(&pool);
        std::thread feeder([&] {
            Gate::isFeeder() = true;
            // As the driver does: no flush after a cancel.
            const int z = c.base->getLevelIndex();
            // The loops stop at a cancel and, unlike feedAll, never flush.
            for (int y = 0; y < c.base->getRows() && !cancelled; ++y)
                for (int x = 0; x < c.base->getColumns() && !cancelled; ++x) {
                    c.base->addTile(sourceTile(s, x, y, z), nullptr);
                    ++fed;
                }
            done = true;
        });
        // Waits until the bound of 4 is reached, so quads are both running and queued.
        lv_test::waitUntil([&] { return pool.pending() >= 4; });
        // Two quads are held in the threads' hands, two more wait for them.
        cancelled = true;
        gate.open();
        feeder.join();
        EXPECT_TRUE(done.load());
        c.base->setHalvingPoolAll(nullptr);
    }  // the pool drops what is left and joins its threads
    EXPECT_LT(fed.load(), c.base->getColumns() * c.base->getRows());
    // Dropped quads are no failures, and nothing of the smaller levels was made from them.
    EXPECT_FALSE(c.out->hasError()) << c.out->errorText();
    const int z = c.base->getLevelIndex();
    // Every recorded tile must be on the base level.
    for (const auto& [key, facts] : tilesOf(*c.out))
        EXPECT_EQ(std::get<2>(key), z) << "a smaller level's tile after the cancel";
    c.base->releaseChain();
}

}  // namespace
