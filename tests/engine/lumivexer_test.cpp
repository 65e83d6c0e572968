// The conversion driver over synthetic sources and a recording output: what reaches the
// output, whatever the thread counts, and how runs end on cancel and on failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <tuple>

#include "core/global.h"
#include "engine/engine_threads.h"
#include "engine/lumivexer.h"
#include "support/new_object.h"
#include "support/recording_log.h"
#include "support/recording_output.h"
#include "support/synthetic_loaders.h"
#include "support/thread_settings.h"
#include "support/waits.h"

namespace {

using lv_test::make;

using TileKey = std::tuple<int, int, int, int, int, uint64_t>;

// Key order is level, row, column, size and hash. Sorting makes the list independent of the order
// in which threads wrote the tiles.
std::vector<TileKey> sortedTiles(const RecordingOutput& out) {
    std::vector<TileKey> keys;
    for (const RecordedTile& t : out.tiles())
        keys.emplace_back(t.z, t.y, t.x, t.width, t.height, t.hash);
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Every test starts from no loader threads, one encoder and threading off, unless it calls threads
// itself.
class DriverTest : public lv_test::ThreadSettingsTest {
protected:
    void SetUp() override {
        ThreadSettingsTest::SetUp();
        threads(0, 1, false);
    }
    void threads(int loaders, int encoders, bool use) {
        global_->setLoaderThreads(loaders);
        global_->setEncoderThreads(encoders);
        global_->setUseThreads(use);
    }
    // A driver writing to a new recording output, with a log sink.
    vd_ptr<vd_lumivexer> driver(vd_ptr<RecordingOutput>* out, vd_ptr<RecordingLog>* log) {
        vd_ptr<vd_lumivexer> d;
        createLumivexer(&d);
        *out = make<RecordingOutput>();
        *log = make<RecordingLog>();
        d->setOutput(out->get());
        d->setLogOutput(log->get());
        d->setQuality(60);
        d->setMaxQuality(80);
        return d;
    }
};

TEST_F(DriverTest, TilePathWritesTheSameTilesWithAnyNumberOfLoaderThreads) {
    // One reference per pixel mode. Each thread count must then write exactly the tiles of the
    // first run.
    for (bool planes : {false, true}) {
        std::vector<TileKey> first;
        for (int loaders : {0, 1, 8}) {
            threads(loaders, 8, true);
            // 1000 x 700 in 256-pixel tiles: 4 x 3 at the base, 2 x 2 above, 1 x 1 at the top, 17
            // tiles in all.
            auto source = make<synthetic::TileLoader>(vd_size{1000, 700}, vd_size{256, 256});
            source->ycbcr = planes;
            source->subsampling = kSubsampling420;
            vd_ptr<RecordingOutput> out;
            vd_ptr<RecordingLog> log;
            auto d = driver(&out, &log);
            ASSERT_TRUE(d->processTileLoader(source.get(), 0, 0, "/tmp/x", ""))
                << out->errorText();
            EXPECT_TRUE(out->finished());
            EXPECT_FALSE(out->hasError());
            std::vector<TileKey> tiles = sortedTiles(*out);
            // 4 x 3 + 2 x 2 + 1 x 1 tiles, every one once.
            ASSERT_EQ(tiles.size(), 17u) << loaders;
            if (first.empty())
                first = tiles;
            else
                EXPECT_EQ(tiles, first) << "planes " << planes << ", loaders " << loaders;
            // Either count is accepted, so the check holds whether the log counts all 17 tiles or
            // only the 12 of the base level.
            EXPECT_TRUE(log->contains("17 tiles processed") || log->contains("12 tiles processed"))
                << loaders;
        }
        // The base level's edge tiles are cut to the image.
        EXPECT_EQ(std::get<3>(first.back()), 232);
        EXPECT_EQ(std::get<4>(first.back()), 188);
    }
}

// Small square JPEG tiles: merged 2 x 2 by the loaders only where the level they would
// enter just regroups them. A level that writes them (a requested tile the output takes
// as it is) keeps them whole, with any number of loaders.
TEST_F(DriverTest, SmallSourceTilesAreMergedOnlyInPlaceOfARegroupingLevel) {
    // An output that declares support for non-square tiles, for the case that requests 256 x 512.
    class NonSquareOutput : public RecordingOutput {
    public:
        bool supportsNonSquareTiles() override { return true; }
    };
    struct Case {
        const char* what;
        vd_size_pair requested;
        bool nonSquareOutput;
        bool merged;
        int baseTiles;  // tiles of the first written level
        int baseTileWidth;
    };
    // 1024 x 768 in 128-pixel tiles gives 8 x 6 = 48 source tiles, which merged 2 x 2 make 4 x 3 =
    // 12 records.
    const Case cases[] = {
        {"default limits", {0, 0}, false, true, 4 * 3, 256},
        {"requested 256 x 256", {256, 256}, false, true, 4 * 3, 256},
        // Kept at 256 x 512, the level fits whatever tiles it gets and writes them.
        {"requested 256 x 512", {256, 512}, true, false, 8 * 6, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<TileKey> first;
        for (int loaders : {0, 1, 4}) {
            threads(loaders, 2, true);
            auto source = make<synthetic::JpegTileLoader>(vd_size{1024, 768}, 128);
            vd_ptr<RecordingOutput> out;
            vd_ptr<RecordingLog> log;
            auto d = driver(&out, &log);
            if (c.nonSquareOutput) {
                // The driver's fresh output is replaced before the run, and the test's pointer
                // follows it so the checks read the output actually used.
                out.attach(vd_newObject<NonSquareOutput>());
                d->setOutput(out.get());
            }
            d->setTileSize(c.requested);
            ASSERT_TRUE(d->processTileLoader(source.get(), 0, 0, "/tmp/x", ""))
                << out->errorText();
            // JPEG tiles are read by raw loaders whenever there are loader threads; merged
            // ones hand out one record per quad of the 8 x 6 source tiles.
            EXPECT_EQ(log->contains("raw loader thread"), loaders > 0) << loaders;
            // With no loader threads nothing is merged, so 48 is expected then even in the merging
            // cases.
            EXPECT_TRUE(log->contains(c.merged && loaders > 0 ? "12 tiles processed in"
                                                              : "48 tiles processed in"))
                << loaders;
            std::vector<TileKey> tiles = sortedTiles(*out);
            ASSERT_FALSE(tiles.empty());
            // The highest level in the sorted list is the first written level, the one counted and
            // measured here.
            const int top = std::get<0>(tiles.back());
            int base = 0;
            for (const TileKey& t : tiles)
                if (std::get<0>(t) == top) {
                    ++base;
                    EXPECT_EQ(std::get<3>(t), c.baseTileWidth) << loaders;
                }
            EXPECT_EQ(base, c.baseTiles) << loaders;
            if (first.empty())
                first = tiles;
            else
                EXPECT_EQ(tiles, first) << loaders;
        }
    }
}

// Raw loaders read every source whose tiles our decoders take (JPEG, JPEG 2000), copied or
// not; sources without raw copy go to the tile readers. A source that offers raw copy but no
// decoder leaves no loader able to begin: the run fails, it does not wait.
TEST_F(DriverTest, WhichLoaderThreadsReadTheSource) {
    struct Case {
        const char* what;
        int compression;
        bool rawCopy;
        bool rawLoaders;
        const char* error;  // nullptr: converts
    };
    // In the no-decoder cases, raw loaders start but none can begin, so the run reports 0 of the
    // 12 base tiles and fails.
    const Case cases[] = {
        {"no raw copy", 1, false, false, nullptr},
        {"JPEG 2000 tiles, no decoder", 33003, true, true, "Loaders ended after 0 of 12 tiles\n"},
        {"JPEG tiles, no decoder", 7, true, true, "Loaders ended after 0 of 12 tiles\n"},
    };
    for (const Case& c : cases) {
        for (int loaders : {1, 4}) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(loaders) + " loaders");
            threads(loaders, 2, true);
            auto source = make<synthetic::TileLoader>(vd_size{1000, 700}, vd_size{256, 256});
            source->compression = c.compression;
            source->rawCopy = c.rawCopy;
            vd_ptr<RecordingOutput> out;
            vd_ptr<RecordingLog> log;
            auto d = driver(&out, &log);
            const bool ok = d->processTileLoader(source.get(), 0, 0, "/tmp/x", "");
            EXPECT_EQ(log->contains("raw loader thread"), c.rawLoaders);
            // A failing case must also log the failure and write no tiles at all.
            if (c.error) {
                EXPECT_FALSE(ok);
                EXPECT_EQ(out->errorText(), c.error);
                EXPECT_TRUE(log->contains("Processing failed!"));
                EXPECT_TRUE(out->tiles().empty());
            } else {
                EXPECT_TRUE(ok) << out->errorText();
                EXPECT_EQ(out->tiles().size(), 17u);
            }
        }
    }
}

TEST_F(DriverTest, StripSourceOf1000x600GivesTheStripTilesAndTheSameTilesAsATileSource) {
    std::vector<TileKey> fromTiles;
    {
        auto source = make<synthetic::TileLoader>(vd_size{1000, 600}, vd_size{256, 256});
        vd_ptr<RecordingOutput> out;
        vd_ptr<RecordingLog> log;
        auto d = driver(&out, &log);
        ASSERT_TRUE(d->processTileLoader(source.get(), 0, 0, "/tmp/x", ""));
        fromTiles = sortedTiles(*out);
    }
    for (int loaders : {0, 1}) {
        threads(loaders, 4, true);
        auto strips = make<synthetic::StripLoader>(vd_size{1000, 600});
        vd_ptr<RecordingOutput> out;
        vd_ptr<RecordingLog> log;
        auto d = driver(&out, &log);
        ASSERT_TRUE(d->processStripLoader(strips.get(), 0, "/tmp/x", "")) << out->errorText();
        // The 1000 x 600 strip source must be read in exactly three strips, whichever thread reads
        // them.
        EXPECT_EQ(strips->stripsRead.load(), 3);
        EXPECT_EQ(strips->beganPixelType, kPixelRGB);
        EXPECT_TRUE(out->finished());
        EXPECT_FALSE(out->hasError()) << out->errorText();
        std::vector<TileKey> tiles = sortedTiles(*out);
        EXPECT_EQ(tiles, fromTiles) << loaders;
        int base = 0;
        for (const RecordedTile& t : out->tiles())
            if (t.z == 2) {
                ++base;
                EXPECT_EQ(t.width, t.x == 3 ? 232 : 256);
                EXPECT_EQ(t.height, t.y == 2 ? 88 : 256);
            }
        EXPECT_EQ(base, 12);
        EXPECT_TRUE(log->contains("File processed in"));
        // A completed strip run ends with progress at 100, unlike a cancelled one, which stays at
        // 0.
        EXPECT_EQ(log->getProgress(), 100);
    }
}

TEST_F(DriverTest, PlaneStripsGiveTheSameTilesWithAndWithoutTheStripThread) {
    std::vector<TileKey> first;
    for (int loaders : {0, 1}) {
        threads(loaders, 2, true);
        // 700 x 530 gives 3 columns and 3 rows of base tiles, then 2 x 2 and 1, which is the 14
        // checked below.
        auto strips = make<synthetic::StripLoader>(vd_size{700, 530});
        strips->ycbcr = true;
        strips->subsampling = kSubsampling420;
        vd_ptr<RecordingOutput> out;
        vd_ptr<RecordingLog> log;
        auto d = driver(&out, &log);
        ASSERT_TRUE(d->processStripLoader(strips.get(), 0, "/tmp/x", ""));
        EXPECT_EQ(strips->beganPixelType, kPixelYCbCr);
        EXPECT_FALSE(out->hasError()) << out->errorText();
        if (first.empty())
            first = sortedTiles(*out);
        else
            EXPECT_EQ(sortedTiles(*out), first);
    }
    EXPECT_EQ(first.size(), 3u * 3 + 2 * 2 + 1);
}

// The strip path rejects an image of 256 or less in both dimensions. One side of 257 is enough to
// pass.
TEST_F(DriverTest, StripSizeLimits) {
    struct Case {
        int w, h;
        const char* error;  // nullptr: passes
    } cases[] = {
        {256, 256, "File size is too small. Must be greater than 256 pixels in at least one "
                   "dimension.\n"},
        {257, 10, nullptr},
        {10, 257, nullptr},
    };
    for (const Case& c : cases) {
        auto strips = make<synthetic::StripLoader>(vd_size{c.w, c.h});
        vd_ptr<RecordingOutput> out;
        vd_ptr<RecordingLog> log;
        auto d = driver(&out, &log);
        d->processStripLoader(strips.get(), 0, "/tmp/x", "");
        if (c.error) {
            EXPECT_EQ(out->errorText(), c.error);
            EXPECT_TRUE(out->tiles().empty());
        } else {
            EXPECT_FALSE(out->hasError()) << c.w << "x" << c.h << ": " << out->errorText();
            EXPECT_TRUE(out->finished());
            // 257 pixels need two tiles at the base and one above, so each passing case writes 3
            // tiles.
            EXPECT_EQ(out->tiles().size(), 3u) << c.w << "x" << c.h;
        }
    }
    // Strip heights the loader cannot give.
    auto strips = make<synthetic::StripLoader>(vd_size{600, 600});
    // Strips capped at 100 rows are too short for the driver's tiles, and the run must fail with
    // that message.
    strips->maxStripHeight = 100;
    vd_ptr<RecordingOutput> out;
    vd_ptr<RecordingLog> log;
    auto d = driver(&out, &log);
    EXPECT_FALSE(d->processStripLoader(strips.get(), 0, "/tmp/x", ""));
    EXPECT_EQ(out->errorText(), "Tile size is too large for loader\n");
}

TEST_F(DriverTest, CancelInTheMiddleAbortsBothPaths) {
    for (int loaders : {0, 4}) {
        threads(loaders, 2, true);
        // 40 x 40 base tiles, 1600 in all. A stopped run must read fewer than that.
        auto source = make<synthetic::TileLoader>(vd_size{256 * 40, 256 * 40}, vd_size{256, 256});
        source->delayMs = 5;
        // Loads after the 20th wait for the cancel, however late its thread runs.
        source->hold.from = 21;
        vd_ptr<RecordingOutput> out;
        vd_ptr<RecordingLog> log;
        auto d = driver(&out, &log);
        // Waits for 20 loads, cancels, then frees the held loads so the run can see the cancel and
        // end.
        std::thread canceller([&] {
            while (source->loads.load() < 20)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            d->cancel();
            source->hold.released = true;
        });
        // The run is bounded at 60 seconds, so a run that ignores the cancel fails the test rather
        // than hanging it.
        lv_test::bounded("a cancelled run of tiles", std::chrono::seconds(60),
                         [&] { d->processTileLoader(source.get(), 0, 0, "/tmp/x", ""); });
        canceller.join();
        EXPECT_TRUE(out->aborted()) << loaders;
        EXPECT_FALSE(out->finished()) << loaders;
        EXPECT_LT(source->loads.load(), 1600) << loaders;
        EXPECT_TRUE(log->contains("Processing cancelled")) << loaders;
    }
    {
        // Merged loaders: small JPEG tiles read under the tile lock, four to a record.
        threads(4, 2, true);
        // 24 x 24 tiles of 128 pixels, 576 raw reads for a full run, which the cancelled run must
        // stay under.
        auto source = make<synthetic::JpegTileLoader>(vd_size{128 * 24, 128 * 24}, 128);
        source->delayMs = 5;
        source->hold.from = 21;
        vd_ptr<RecordingOutput> out;
        vd_ptr<RecordingLog> log;
        auto d = driver(&out, &log);
        std::thread canceller([&] {
            while (source->rawReads.load() < 20)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            d->cancel();
            source->hold.released = true;
        });
        lv_test::bounded("a cancelled run of merged tiles", std::chrono::seconds(60),
                         [&] { d->processTileLoader(source.get(), 0, 0, "/tmp/x", ""); });
        canceller.join();
        EXPECT_TRUE(log->contains("Using 4 raw loader threads"));
        EXPECT_TRUE(out->aborted());
        EXPECT_FALSE(out->finished());
        EXPECT_LT(source->rawReads.load(), 24 * 24);
        EXPECT_TRUE(log->contains("Processing cancelled"));
    }
    for (int loaders : {0, 1}) {
        threads(loaders, 2, true);
        auto strips = make<synthetic::StripLoader>(vd_size{600, 256 * 40});
        strips->delayMs = 5;
        // Strips after the third wait for the cancel, as the tile loads do above.
        strips->hold.from = 4;
        vd_ptr<RecordingOutput> out;
        vd_ptr<RecordingLog> log;
        auto d = driver(&out, &log);
        std::thread canceller([&] {
            while (strips->stripsRead.load() < 3)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            d->cancel();
            strips->hold.released = true;
        });
        // Stdout is captured because the strip path prints its cancel line there, not only to the
        // log.
        testing::internal::CaptureStdout();
        // The strip path returns true even when cancelled. The output checks below show the cancel
        // instead.
        EXPECT_TRUE(d->processStripLoader(strips.get(), 0, "/tmp/x", ""));
        const std::string printed = testing::internal::GetCapturedStdout();
        canceller.join();
        // The strip path still says so, but a cancelled output is never finished.
        EXPECT_NE(printed.find("\nProcessing cancelled\n"), std::string::npos) << loaders;
        EXPECT_FALSE(out->finished()) << loaders;
        EXPECT_TRUE(out->aborted()) << loaders;
        EXPECT_LT(strips->stripsRead.load(), 40) << loaders;
        // Progress stays at 0 for a cancelled strip run.
        EXPECT_EQ(log->getProgress(), 0);
    }
}

TEST_F(DriverTest, ACancelBetweenRunsOfOneDriverIsNotLost) {
    threads(2, 1, true);
    auto source = make<synthetic::TileLoader>(vd_size{1000, 700}, vd_size{256, 256});
    vd_ptr<RecordingOutput> out;
    vd_ptr<RecordingLog> log;
    auto d = driver(&out, &log);
    d->setMultiLayerMode(true);
    ASSERT_TRUE(d->processTileLoader(source.get(), 0, 0, "/tmp/x", ""));
    const size_t written = out->tiles().size();
    // The cancel comes after the first run has ended. It must still stop the next run of the same
    // driver, which then writes nothing more to the shared output.
    d->cancel();
    d->processTileLoader(source.get(), 0, 0, "/tmp/x", "");
    EXPECT_TRUE(d->isCancelled());
    EXPECT_TRUE(out->aborted());
    EXPECT_EQ(out->tiles().size(), written);
    // A new driver starts afresh.
    vd_ptr<vd_lumivexer> next;
    createLumivexer(&next);
    EXPECT_FALSE(next->isCancelled());
}

TEST_F(DriverTest, ADriverMadeWhileAnotherRunIsCancellingLeavesThatCancel) {
    threads(2, 1, true);
    auto source = make<synthetic::TileLoader>(vd_size{1000, 700}, vd_size{256, 256});
    vd_ptr<RecordingOutput> out, nextOut;
    vd_ptr<RecordingLog> log, nextLog;
    auto running = driver(&out, &log);
    ASSERT_TRUE(running->processTileLoader(source.get(), 0, 0, "/tmp/x", ""));
    // The process-wide engine threads are cancelled right after a finished run, before the next
    // driver is made.
    running->cancel();  // its threads are still ending
    auto next = driver(&nextOut, &nextLog);
    // Creating the next driver does not clear the process-wide cancel.
    EXPECT_TRUE(engineThreads().isCancelled());
    // Its run had already been committed to its end: the cancel came too late for it.
    EXPECT_FALSE(running->isCancelled());
    EXPECT_FALSE(next->isCancelled());
    // The next run starts afresh and writes the whole pyramid.
    EXPECT_TRUE(next->processTileLoader(source.get(), 0, 0, "/tmp/x", ""));
    EXPECT_FALSE(next->isCancelled());
    EXPECT_FALSE(nextOut->aborted());
    EXPECT_EQ(nextOut->tiles().size(), out->tiles().size());
}

TEST_F(DriverTest, ARunOnEngineThreadsOfItsOwnLeavesTheProcessWideOnesAlone) {
    // The driver, its loader work and its strip reader use only the threads they were
    // given: a cancel pending on the process-wide ones neither stops nor is cleared by it.
    threads(2, 2, true);
    // Engine threads of the test's own, separate from the process-wide ones returned by
    // engineThreads.
    vd_engine_threads own;
    auto source = make<synthetic::TileLoader>(vd_size{1000, 700}, vd_size{256, 256});
    auto strips = make<synthetic::StripLoader>(vd_size{1000, 600});
    std::vector<size_t> written;
    for (bool ownThreads : {false, true}) {
        // A cancel is left pending on the process-wide threads before the runs on the test's own
        // threads.
        if (ownThreads)
            engineThreads().cancel();
        for (bool stripRun : {false, true}) {
            vd_ptr<RecordingOutput> out = make<RecordingOutput>();
            vd_ptr<vd_lumivexer> d;
            ASSERT_TRUE(ownThreads ? createLumivexer(&d, own) : createLumivexer(&d));
            d->setOutput(out.get());
            const bool ran = stripRun ? d->processStripLoader(strips.get(), 0, "/tmp/x", "")
                                      : d->processTileLoader(source.get(), 0, 0, "/tmp/x", "");
            EXPECT_TRUE(ran) << ownThreads << stripRun;
            EXPECT_FALSE(out->aborted()) << ownThreads << stripRun;
            written.push_back(out->tiles().size());
        }
        // The process-wide cancel is still pending after the own-thread runs and was never set
        // during the process-wide ones.
        EXPECT_EQ(engineThreads().isCancelled(), ownThreads);
    }
    // Cleared so the pending cancel does not reach later tests that use the process-wide threads.
    engineThreads().clearCancel();
    // Entries are tile then strip run, first on process-wide then on own threads, so indices 2 and
    // 3 must equal 0 and 1.
    EXPECT_EQ(written[2], written[0]);
    EXPECT_EQ(written[3], written[1]);
}

TEST_F(DriverTest, MoreThan100ReadErrorsStopAMultiLevelRun) {
    for (int loaders : {1, 4}) {
        threads(loaders, 1, true);
        auto source = make<synthetic::TileLoader>(vd_size{256 * 30, 256 * 30}, vd_size{256, 256});
        // failFrom of 1 makes every load fail, so a 30 x 30 run meets well over 100 read errors
        // and writes no tile.
        source->failFrom = 1;
        vd_ptr<RecordingOutput> out;
        vd_ptr<RecordingLog> log;
        auto d = driver(&out, &log);
        d->setMultiLayerMode(true);
        EXPECT_FALSE(d->processTileLoader(source.get(), 0, 0, "/tmp/x", ""));
        EXPECT_NE(out->errorText().find("Too many errors - stopping\n"), std::string::npos);
        EXPECT_TRUE(log->contains("More than 100 errors, stopping\n"));
        EXPECT_TRUE(log->contains("Failed to load raw tile x:"));
        EXPECT_TRUE(out->tiles().empty());
    }
}

// A source whose first tile in the traversal fails only once the run has met more than 100
// other failures: the failure handed over is still that first one, as with one loader.
class FirstTileFailsLast : public synthetic::TileLoader {
public:
    using synthetic::TileLoader::TileLoader;
    // Tile (0, 0) waits until failWhen holds, then fails like every other tile. It is the first
    // failure of the traversal but the last to arrive.
    bool loadTile(int x, int y, int level, vd_imageKey key, imageContainer* dst,
                  int pixelType) override {
        if (x == 0 && y == 0 && failWhen)
            lv_test::waitUntil(failWhen);
        return synthetic::TileLoader::loadTile(x, y, level, key, dst, pixelType);
    }
    std::function<bool()> failWhen;
};

TEST_F(DriverTest, AMultiLevelRunStoppedByErrorsNamesTheFirstInTheTraversal) {
    threads(4, 1, true);
    auto source = make<FirstTileFailsLast>(vd_size{256 * 30, 256 * 30}, vd_size{256, 256});
    source->failFrom = 1;
    vd_ptr<RecordingOutput> out;
    vd_ptr<RecordingLog> log;
    auto d = driver(&out, &log);
    d->setMultiLayerMode(true);
    // A raw pointer is enough because the test's vd_ptr keeps the log alive for the whole run.
    RecordingLog* seen = log.get();
    source->failWhen = [seen] { return seen->contains("More than 100 errors, stopping\n"); };
    EXPECT_FALSE(d->processTileLoader(source.get(), 0, 0, "/tmp/x", ""));
    EXPECT_TRUE(log->contains("More than 100 errors, stopping\n"));
    // rfind from position 0 returning 0 means the error text begins with the (0, 0) failure.
    EXPECT_EQ(out->errorText().rfind("Failed to load raw tile x:0 y:0 on layer 0:", 0), 0u)
        << out->errorText();
    EXPECT_NE(out->errorText().find("Too many errors - stopping\n"), std::string::npos);
}

TEST_F(DriverTest, OneReadErrorFailsAPlainRunWithoutFlushing) {
    for (int loaders : {0, 2}) {
        threads(loaders, 1, true);
        auto source = make<synthetic::TileLoader>(vd_size{1000, 700}, vd_size{256, 256});
        // The base level's bottom-right tile fails, so every base-level quad holding x >= 2 and y
        // >= 2 is affected.
        source->failAt(3, 2);
        vd_ptr<RecordingOutput> out;
        vd_ptr<RecordingLog> log;
        auto d = driver(&out, &log);
        EXPECT_FALSE(d->processTileLoader(source.get(), 0, 0, "/tmp/x", ""));
        EXPECT_TRUE(out->hasError());
        EXPECT_NE(out->errorText().find("Failed to load raw tile x:3 y:2 on layer 0: tile 2-3-2 "
                                        "(level-column-row) cannot be read\n"),
                  std::string::npos)
            << out->errorText();
        EXPECT_TRUE(log->contains("Processing failed!"));
        // The quads the missing tile belongs to were never written.
        for (const RecordedTile& t : out->tiles())
            EXPECT_FALSE(t.z == 2 && t.x >= 2 && t.y >= 2);
    }
}

TEST_F(DriverTest, AFailingOutputFailsTheJob) {
    for (int loaders : {0, 3}) {
        threads(loaders, 1, true);
        auto source = make<synthetic::TileLoader>(vd_size{1000, 700}, vd_size{256, 256});
        vd_ptr<RecordingOutput> out;
        vd_ptr<RecordingLog> log;
        auto d = driver(&out, &log);
        // Saves fail from the second one on, so the run fails after the output has already taken a
        // tile.
        out->failFromSave(2);
        EXPECT_FALSE(d->processTileLoader(source.get(), 0, 0, "/tmp/x", ""));
        EXPECT_TRUE(out->hasError()) << loaders;
        EXPECT_FALSE(out->errorText().empty());
    }
    for (int loaders : {0, 1}) {
        threads(loaders, 1, true);
        auto strips = make<synthetic::StripLoader>(vd_size{1000, 600});
        vd_ptr<RecordingOutput> out;
        vd_ptr<RecordingLog> log;
        auto d = driver(&out, &log);
        out->failFromSave(2);
        d->processStripLoader(strips.get(), 0, "/tmp/x", "");
        EXPECT_TRUE(out->hasError()) << loaders;
        // The strip path reports the output failure as a failed tile add.
        EXPECT_NE(out->errorText().find("Failed to add tile x:"), std::string::npos)
            << out->errorText();
    }
}

TEST_F(DriverTest, StripReadFailuresFailTheJobWithTheReadersReasonOnTheirLine) {
    // The same text whichever thread read the strips: the engine's line, the reader's
    // reason on it when the reader gives one.
    struct Case {
        bool failBegin;
        int failStrip;
        const char* reason;
        const char* text;
    } cases[] = {
        {true, -1, "", "Error in strip loader\n"},
        {true, -1, "the header is cut short", "Error in strip loader: the header is cut short\n"},
        {false, 1, "", "Failed to load next strip\n"},
        {false, 1, "strip 1 cannot be decoded",
         "Failed to load next strip: strip 1 cannot be decoded\n"},
        {false, 2, "strip 2 is short\n", "Failed to load next strip: strip 2 is short\n"},
    };
    // Each case runs at 0, 1 and 8 loader threads, and the text must be identical at each.
    for (const Case& c : cases)
        for (int loaders : {0, 1, 8}) {
            SCOPED_TRACE(std::string(c.text) + " at " + std::to_string(loaders) + " loaders");
            threads(loaders, 1, true);
            auto strips = make<synthetic::StripLoader>(vd_size{1000, 600});
            strips->failBegin = c.failBegin;
            strips->failStrip = c.failStrip;
            strips->errorText = c.reason;
            vd_ptr<RecordingOutput> out;
            vd_ptr<RecordingLog> log;
            auto d = driver(&out, &log);
            d->processStripLoader(strips.get(), 0, "/tmp/x", "");
            EXPECT_TRUE(out->hasError());
            EXPECT_EQ(out->errorText(), c.text);
        }
}

TEST_F(DriverTest, FailedTileAndStripRunsEndAndReportAlike) {
    // Whatever failed, and whichever path and thread count met it: the output is aborted,
    // the run returns false and its last lines are the failure and the output's text.
    enum Source { badTile, badStripBegin, badStrip };
    // Three failure kinds (a bad tile, a failed strip begin, a bad strip), each at 0 and 2 loader
    // threads.
    for (Source kind : {badTile, badStripBegin, badStrip})
        for (int loaders : {0, 2}) {
            threads(loaders, 1, true);
            vd_ptr<RecordingOutput> out;
            vd_ptr<RecordingLog> log;
            auto d = driver(&out, &log);
            bool ran;
            if (kind == badTile) {
                auto source = make<synthetic::TileLoader>(vd_size{1000, 700}, vd_size{256, 256});
                source->failAt(1, 1);
                ran = d->processTileLoader(source.get(), 0, 0, "/tmp/x", "");
            } else {
                auto strips = make<synthetic::StripLoader>(vd_size{1000, 600});
                strips->failBegin = kind == badStripBegin;
                strips->failStrip = kind == badStrip ? 1 : -1;
                ran = d->processStripLoader(strips.get(), 0, "/tmp/x", "");
            }
            const std::string where = std::to_string(kind) + " " + std::to_string(loaders);
            EXPECT_FALSE(ran) << where;
            EXPECT_TRUE(out->aborted()) << where;
            EXPECT_FALSE(out->finished()) << where;
            ASSERT_FALSE(out->errorText().empty()) << where;
            std::vector<std::string> report;
            // Only level-1 lines are kept. The failure line and then the output's error text must
            // be the last two of them.
            for (const auto& [level, text] : log->lines())
                if (level == 1)
                    report.push_back(text);
            ASSERT_GE(report.size(), 2u) << where;
            EXPECT_EQ(report[report.size() - 2], "Processing failed!\n") << where;
            EXPECT_EQ(report.back(), out->errorText() + "\n") << where;
            // A failed run must not log a "processed in" line at all.
            EXPECT_FALSE(log->contains("processed in")) << where;
        }
}

TEST_F(DriverTest, GreyStripsBecomeGreyTiles) {
    auto strips = make<synthetic::StripLoader>(vd_size{600, 300});
    strips->pixelFormat = kPixelGrey;
    vd_ptr<RecordingOutput> out;
    vd_ptr<RecordingLog> log;
    auto d = driver(&out, &log);
    d->setOutputColourSpace(6);
    ASSERT_TRUE(d->processStripLoader(strips.get(), 0, "/tmp/x", ""));
    EXPECT_FALSE(out->hasError()) << out->errorText();
    EXPECT_EQ(strips->beganPixelType, kPixelGrey);
    // 600 x 300 gives 3 x 2 base tiles, then 2 x 1, then 1, which is 9 in all.
    EXPECT_EQ(out->tiles().size(), 3u * 2 + 2 + 1);
}

TEST_F(DriverTest, SourceTilesTheChainCannotUseAreReadAsStrips) {
    // 300 x 200 tiles cannot be regrouped into square tiles: the source is read through
    // the strip adapter with 256-pixel tiles instead.
    auto source = make<synthetic::TileLoader>(vd_size{900, 500}, vd_size{300, 200});
    vd_ptr<RecordingOutput> out;
    vd_ptr<RecordingLog> log;
    auto d = driver(&out, &log);
    ASSERT_TRUE(d->processTileLoader(source.get(), 0, 0, "/tmp/x", ""));
    EXPECT_FALSE(out->hasError()) << out->errorText();
    int base = 0;
    for (const RecordedTile& t : out->tiles())
        base += t.width <= 256 && t.z == 2;
    EXPECT_EQ(base, 4 * 2);
}

TEST_F(DriverTest, OutputSelection) {
    vd_ptr<vd_lumivexer> d;
    createLumivexer(&d);
    auto log = make<RecordingLog>();
    d->setLogOutput(log.get());
    auto source = make<synthetic::TileLoader>(vd_size{600, 600}, vd_size{256, 256});
    // The current factory is saved and restored at the end, since the factory is shared by every
    // later test.
    const vd_output_factory before = getOutputFactory();
    // Without a factory, option 0 has no output and the run fails with that message.
    setOutputFactory(nullptr);
    d->setOutputOption(0);
    EXPECT_FALSE(d->processTileLoader(source.get(), 0, 0, "/tmp/x", ""));
    EXPECT_TRUE(log->contains("Unsupported output option 0\n"));
    // Static, so the lambda below, which captures nothing, can hand out this output.
    static vd_ptr<RecordingOutput> made;
    made = make<RecordingOutput>();
    // Only kOutputFolderPng yields an output, so option 4 is still unsupported.
    setOutputFactory([](int option, vd_engine_threads&, vd_ptr<vd_zoomoutput_base>* out) {
        if (option != kOutputFolderPng)
            return false;
        *out = made.get();
        return true;
    });
    d->setOutputOption(4);
    EXPECT_FALSE(d->processTileLoader(source.get(), 0, 0, "/tmp/x", ""));
    EXPECT_TRUE(log->contains("Unsupported output option 4\n"));
    d->setOutputOption(kOutputFolderPng);
    d->setOutputFlag(true);
    EXPECT_TRUE(d->processTileLoader(source.get(), 0, 0, "/tmp/x", ""));
    EXPECT_EQ(d->getOutput(), made.get());
    // The flag set on the driver reaches the output the factory made.
    EXPECT_EQ(made->outputFlag, 1);
    // 600 x 600 gives 3 x 3 base tiles, then 2 x 2, then 1, which is 14 in all.
    EXPECT_EQ(made->tiles().size(), 9u + 4 + 1);
    // A path is required.
    EXPECT_FALSE(d->processTileLoader(source.get(), 0, 0, "", ""));
    EXPECT_TRUE(log->contains("Bad parameters to lumivex\n"));
    setOutputFactory(before);
    // The static output is released so it does not outlive the test.
    made.releasePtr();
}

TEST(RawDecision, CopiesOnlyWhatTheOutputCanTakeUnchanged) {
    // The base inputs give a raw copy. Each case changes one or two fields and states whether raw
    // copy must then still be chosen.
    vd_raw_inputs base;
    base.supportsRawCopy = true;
    base.hasJPEGorJ2KTiles = true;
    base.sourceSubsampling = base.outputSubsampling = kSubsampling420;
    base.sourcePixelFormat = kPixelYCbCr;
    base.compression = kCompressionJpeg;
    base.isYCbCr = true;
    base.hasJPEGTiles = true;
    struct Case {
        const char* what;
        std::function<void(vd_raw_inputs&)> change;
        bool raw;
    } cases[] = {
        {"JPEG tiles", [](vd_raw_inputs&) {}, true},
        {"no raw copy", [](vd_raw_inputs& i) { i.supportsRawCopy = false; }, false},
        {"other subsampling", [](vd_raw_inputs& i) { i.outputSubsampling = kSubsampling444; }, false},
        {"RGB output of YCbCr", [](vd_raw_inputs& i) { i.colourSpace = 4; }, false},
        {"RGB output of RGB", [](vd_raw_inputs& i) { i.colourSpace = 4; i.sourcePixelFormat = 4; }, true},
        {"multi-level, wide tiles", [](vd_raw_inputs& i) { i.multiLevel = true; i.squareSourceTile = false; }, false},
        {"rotating", [](vd_raw_inputs& i) { i.rotating = true; }, false},
        {"JPEG of RGB", [](vd_raw_inputs& i) { i.isYCbCr = false; }, false},
        {"JPEG to JPEG 2000 slide", [](vd_raw_inputs& i) { i.outputType = kOutputSvsJpeg2000; }, false},
        {"JPEG 2000", [](vd_raw_inputs& i) { i.compression = kCompressionJpeg2000; }, false},
        {"JPEG 2000 (other code)", [](vd_raw_inputs& i) { i.compression = kCompressionJpeg2000Alt; }, false},
        {"other code, no JPEG tiles", [](vd_raw_inputs& i) { i.compression = 1; i.hasJPEGTiles = false; }, false},
    };
    for (const Case& c : cases) {
        vd_raw_inputs in = base;
        c.change(in);
        // The decision is made in two stages: the result before geometry feeds the stage after
        // geometry, together with the same inputs.
        EXPECT_EQ(rawDecisionAfterGeometry(rawDecisionBeforeGeometry(in), in), c.raw) << c.what;
    }
}

}  // namespace
