// The composite-source path: pieces of images placed on a canvas by the driver's own loop
// or by placing threads, against the conversion of the canvas assembled beforehand.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <numeric>
#include <random>
#include <thread>
#include <tuple>

#include "core/global.h"
#include "engine/engine_threads.h"
#include "engine/lumivexer.h"
#include "engine/partial_tile.h"
#include "support/image_sources.h"
#include "support/new_object.h"
#include "support/recording_log.h"
#include "support/recording_output.h"
#include "support/test_compositor.h"
#include "support/thread_settings.h"

namespace {

using lv_test::make;

using Pyramid = std::map<std::tuple<int, int, int>, RecordedTile>;

// Keys are ordered level, then row, then column, so rbegin holds the highest level. An emplace
// that fails means a tile was written twice.
Pyramid tilesOf(const RecordingOutput& out) {
    Pyramid tiles;
    for (const RecordedTile& t : out.tiles())
        EXPECT_TRUE(tiles.emplace(std::make_tuple(t.z, t.y, t.x), t).second)
            << t.x << "," << t.y << "," << t.z << " written twice";
    return tiles;
}

TEST(PartialTileTest, HigherPiecesTakeTheirAreaAndPlacingCompletesTheTile) {
    vd_ptr<vd_partial_tile> tile;
    ASSERT_TRUE(createPartialTile(&tile, {64, 64}));
    EXPECT_TRUE(tile->isIncomplete());
    // Higher piece numbers win overlaps. Piece 2 keeps its full 44 x 44, piece 1 loses the 20 x 20
    // square it shares with piece 2, and piece 0 gets the rest: 4096 - 1936 - 1200 = 960.
    // Registering piece 1 a second time is refused.
    EXPECT_TRUE(tile->registerPiece(1, {0, 0, 40, 40}));
    EXPECT_TRUE(tile->registerPiece(2, {20, 20, 44, 44}));
    EXPECT_TRUE(tile->registerPiece(0, {0, 0, 64, 64}));  // below both
    EXPECT_TRUE(tile->registerPiece(3, {}));              // empty: nothing
    EXPECT_FALSE(tile->registerPiece(1, {0, 0, 5, 5}));
    EXPECT_EQ(tile->regionOf(2).area(), 44 * 44);
    EXPECT_EQ(tile->regionOf(1).area(), 40 * 40 - 20 * 20);
    EXPECT_EQ(tile->regionOf(0).area(), 64 * 64 - 44 * 44 - (40 * 40 - 20 * 20));

    auto solid = [](int w, int h, uint8_t v) {
        RgbImage image{w, h, std::vector<uint8_t>(size_t(w) * h * 3, v)};
        return containerOf(image, 0, 0, w, h);
    };
    // A null container is refused, as is piece 7 with a non-empty rectangle. An empty rectangle is
    // accepted with nothing to paint.
    EXPECT_FALSE(tile->placePiece(nullptr, 0, 0, {0, 0, 40, 40}, 1));
    EXPECT_FALSE(tile->placePiece(solid(4, 4, 1).get(), 0, 0, {0, 0, 4, 4}, 7));
    EXPECT_TRUE(tile->placePiece(solid(4, 4, 1).get(), 0, 0, {}, 7));
    // Placed top first: what lies below never paints over it. Piece 0 is smaller than
    // its rectangle: the rest keeps the fill value.
    ASSERT_TRUE(tile->placePiece(solid(44, 44, 30).get(), 0, 0, {20, 20, 44, 44}, 2));
    ASSERT_TRUE(tile->placePiece(solid(40, 40, 20).get(), 0, 0, {0, 0, 40, 40}, 1));
    EXPECT_FALSE(tile->isComplete());
    // Piece 0's image is only 10 wide, so columns 10 to 63 of its region keep the fill.
    ASSERT_TRUE(tile->placePiece(solid(10, 64, 10).get(), 0, 0, {0, 0, 64, 64}, 0));
    EXPECT_TRUE(tile->isComplete());
    EXPECT_FALSE(tile->isIncomplete());
    vd_container_ptr pixels;
    ASSERT_TRUE(tile->getContainer(&pixels, kPixelRGB));
    // Samples are (x, y, expected red). (15, 45) lies outside pieces 1 and 2 and beyond piece 0's
    // 10 columns, so it shows the fill, 255.
    const std::vector<std::tuple<int, int, int>> samples = {
        {0, 0, 20}, {39, 19, 20}, {20, 20, 30}, {63, 63, 30}, {5, 50, 10}, {15, 45, 255}};
    const uint8_t* data = nullptr;
    int step = 0;
    pixels->lockConst(&data, &step);
    for (auto [x, y, v] : samples)
        EXPECT_EQ(data[y * step + x * 3], v) << x << "," << y;
    pixels->unlock();
}

class CompositeDriverTest : public lv_test::ThreadSettingsTest {
protected:
    void threads(int loaders) {
        global_->setLoaderThreads(loaders);
        global_->setEncoderThreads(2);
        // With 0 loaders threads are off entirely, so the driver's own loop places the pieces.
        global_->setUseThreads(loaders > 0);
    }
    vd_ptr<vd_lumivexer> driver(vd_ptr<RecordingOutput>* out) {
        vd_ptr<vd_lumivexer> d;
        createLumivexer(&d);
        *out = make<RecordingOutput>();
        (*out)->keepPixels = true;
        // Each driver gets a fresh log, so log_ always refers to the latest run.
        log_ = make<RecordingLog>();
        d->setOutput(out->get());
        d->setLogOutput(log_.get());
        return d;
    }

    vd_ptr<RecordingLog> log_;
};

TEST_F(CompositeDriverTest, PiecesInAnyOrderMakeThePyramidOfTheAssembledCanvas) {
    const vd_size canvas{1000, 700};
    // Pieces only left of x = 700: the last tile column is never covered.
    auto pieces = TestCompositor::randomPieces(canvas, {700, 700}, 30, 7);
    auto reference = make<TestCompositor>(canvas, pieces);
    // The reference uses the same fill as the compositor runs, so uncovered areas match.
    reference->setFillValue(200);
    const RgbImage assembled = reference->assembled();

    threads(0);
    vd_ptr<RecordingOutput> expectedOut;
    auto tileRun = driver(&expectedOut);
    // The reference is the canvas assembled beforehand, tiled at 256 and converted with no
    // threads.
    auto loader = make<ImageTileLoader>(assembled, 256);
    ASSERT_TRUE(tileRun->processTileLoader(loader.get(), 0, 0, "/tmp/canvas", ""));
    const Pyramid expected = tilesOf(*expectedOut);
    // 1000 x 700 gives 4 x 3 tiles, 500 x 350 gives 2 x 2, and 250 x 175 gives 1: 17 in all.
    ASSERT_EQ(expected.size(), 4u * 3 + 2 * 2 + 1);

    for (int loaders : {0, 3}) {
        for (uint32_t seed : {1u, 2u}) {
            SCOPED_TRACE(std::to_string(loaders) + " loaders, order " + std::to_string(seed));
            threads(loaders);
            auto compositor = make<TestCompositor>(canvas, pieces);
            compositor->setFillValue(200);
            // The order is a permutation of piece indices, shuffled per seed, so placement order
            // varies while the pyramid must not.
            compositor->order.resize(pieces.size());
            std::iota(compositor->order.begin(), compositor->order.end(), 0);
            std::shuffle(compositor->order.begin(), compositor->order.end(),
                         std::mt19937(seed));
            vd_ptr<RecordingOutput> out;
            auto d = driver(&out);
            ASSERT_TRUE(d->processCompositeSource(compositor.get(), 0, "/tmp/canvas", ""))
                << out->errorText();
            EXPECT_TRUE(out->finished());
            EXPECT_FALSE(out->aborted());
            const Pyramid got = tilesOf(*out);
            ASSERT_EQ(got.size(), expected.size());
            for (const auto& [key, want] : expected) {
                auto it = got.find(key);
                ASSERT_NE(it, got.end());
                ASSERT_EQ(it->second.pixels, want.pixels)
                    << "tile " << std::get<2>(key) << "," << std::get<1>(key) << " of level "
                    << std::get<0>(key);
            }
            // An uncovered tile is the fill value throughout.
            const RecordedTile& corner = got.at({std::get<0>(expected.rbegin()->first), 0, 3});
            EXPECT_TRUE(std::all_of(corner.pixels.begin(), corner.pixels.end(),
                                    [](uint8_t v) { return v == 200; }));
            // The progress count reaches all 30 pieces.
            EXPECT_EQ(compositor->progress(0), 30);
        }
    }
}

TEST_F(CompositeDriverTest, EmptyCanvasAndRefusedInput) {
    threads(0);
    // No pieces at all: every tile is filled, and the progress never divides by 0.
    for (int loaders : {0, 3}) {
        threads(loaders);
        auto compositor =
            make<TestCompositor>(vd_size{300, 300}, std::vector<TestCompositor::Piece>{});
        vd_ptr<RecordingOutput> out;
        auto d = driver(&out);
        EXPECT_TRUE(d->processCompositeSource(compositor.get(), 0, "/tmp/empty", ""))
            << out->errorText();
        EXPECT_TRUE(out->finished());
        // 300 x 300 gives 2 x 2 base tiles, plus one tile for the 150 x 150 level.
        EXPECT_EQ(out->tiles().size(), 4u + 1);
    }
    threads(0);
    vd_ptr<RecordingOutput> out;
    auto d = driver(&out);
    EXPECT_FALSE(d->processCompositeSource(nullptr, 0, "/tmp/none", ""));
    EXPECT_TRUE(log_->contains("Bad parameters to lumivex"));
    auto compositor = make<TestCompositor>(vd_size{300, 300}, std::vector<TestCompositor::Piece>{});
    // Passing 5 instead of 0 fails the run and sets the loader's error text on the output.
    EXPECT_FALSE(d->processCompositeSource(compositor.get(), 5, "/tmp/none", ""));
    EXPECT_TRUE(log_->contains("Unable to process file"));
    EXPECT_EQ(out->errorText(), "Loader could not process\n");
}

TEST_F(CompositeDriverTest, UnreadablePieceFailsTheRun) {
    const vd_size canvas{600, 600};
    const auto pieces = TestCompositor::randomPieces(canvas, canvas, 12, 3);
    for (int loaders : {0, 3}) {
        SCOPED_TRACE(std::to_string(loaders) + " loaders");
        threads(loaders);
        auto compositor = make<TestCompositor>(canvas, pieces);
        // failAt(4) makes the run fail with an error in both threading modes.
        compositor->failAt(4);
        vd_ptr<RecordingOutput> out;
        auto d = driver(&out);
        EXPECT_FALSE(d->processCompositeSource(compositor.get(), 0, "/tmp/broken", ""));
        EXPECT_TRUE(out->hasError());
        // Without placing threads the output is aborted; with them the error is recorded
        // and the output finished, so the job fails through the error.
        EXPECT_EQ(out->aborted(), loaders == 0);
        EXPECT_EQ(out->finished(), loaders != 0);
    }
}

TEST_F(CompositeDriverTest, ARunOnEngineThreadsOfItsOwnIgnoresTheProcessWideCancel) {
    // The compositor is made before any run; the run hands it its own threads, so a
    // cancel pending on the process-wide set does not stop its placing.
    const vd_size canvas{600, 600};
    const auto pieces = TestCompositor::randomPieces(canvas, canvas, 12, 3);
    // Cancel is set on the process-wide thread set before any run, while every run uses `own`.
    vd_engine_threads own;
    engineThreads().cancel();
    for (int loaders : {0, 3}) {
        SCOPED_TRACE(std::to_string(loaders) + " loaders");
        threads(loaders);
        auto compositor = make<TestCompositor>(canvas, pieces);
        vd_ptr<vd_lumivexer> d;
        ASSERT_TRUE(createLumivexer(&d, own));
        vd_ptr<RecordingOutput> out = make<RecordingOutput>();
        d->setOutput(out.get());
        EXPECT_TRUE(d->processCompositeSource(compositor.get(), 0, "/tmp/own", ""))
            << out->errorText();
        EXPECT_TRUE(out->finished());
        EXPECT_EQ(compositor->progress(0), 12);
    }
    // The runs leave the process-wide cancel set. It is cleared here so later tests start clean.
    EXPECT_TRUE(engineThreads().isCancelled());
    engineThreads().clearCancel();
}

TEST_F(CompositeDriverTest, CancelEndsTheRunEarlyAndAbortsIt) {
    // 60 reads at 20 ms each take over a second in the loop mode, so a cancel at 150 ms lands well
    // before the end.
    const vd_size canvas{1200, 1200};
    const auto pieces = TestCompositor::randomPieces(canvas, canvas, 60, 5);
    for (int loaders : {0, 3}) {
        for (bool queueFull : {false, true}) {
            SCOPED_TRACE(std::to_string(loaders) + " loaders" +
                         (queueFull ? ", queue full" : ""));
            threads(loaders);
            auto compositor = make<TestCompositor>(canvas, pieces);
            compositor->delayMs = 20;
            // Reads after the tenth wait for the cancel, however late its thread runs.
            compositor->hold.from = 11;
            vd_ptr<RecordingOutput> out;
            auto d = driver(&out);
            // A queue that stays full holds every placing thread until the cancel.
            out->queueFull = queueFull;
            std::thread canceller([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                d->cancel();
                // The hold is released only after cancel, so held reads return into a run that is
                // already cancelled.
                compositor->hold.released = true;
            });
            // The result is not checked; only the output's abort state and the read count matter.
            d->processCompositeSource(compositor.get(), 0, "/tmp/cancelled", "");
            canceller.join();
            EXPECT_TRUE(out->aborted());
            EXPECT_FALSE(out->finished());
            // Fewer than 60 reads shows the run stopped early rather than finishing.
            EXPECT_LT(compositor->reads.load(), 60);
        }
    }
}

}  // namespace
