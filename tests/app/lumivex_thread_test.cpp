/*
 * Tests a worker that takes one conversion job, a driver and a tile or strip reader, runs the job
 * on its own thread and leaves a final status and messages in the job. Each test calls setJob,
 * then either runToEnd or startThread with its own wait, and only then reads the job, the driver's
 * recorded calls or the settings. FakeDriver stands in for the real driver. It records each run
 * together with the thread counts in force at that moment, and it can fail a run or hold it until
 * a cancel arrives. The fixture's settings, driver, output and worker are shared by every step of
 * a test, and table tests rebuild them for each case.
 */
#include "app/logic/lumivex_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_threads.h"
#include "support/recording_output.h"
#include "support/synthetic_loaders.h"

namespace {

// One entry per driver run. level holds the level, or for strips the image index; key is 0 when
// the path has none. loaders and encoders are read from the settings during the run, so tests can
// compare the counts used inside a run with those left afterwards.
struct DriverCall {
    std::string op;
    int level = 0;
    vd_imageKey key = 0;
    std::string path;
    std::string name;
    int loaders = 0;
    int encoders = 0;
};

// A driver that records which processing path the worker chose, with what, and under
// which thread counts; it can fail a run with an error on its output or wait in a run until
// it is cancelled.
class FakeDriver : public vd_lumivexer {
public:
    // The driver keeps the fixture's settings so that step can read the thread counts live while
    // the worker has them changed.
    explicit FakeDriver(vd_global* settings) : settings_(settings) {}

    bool processStripLoader(vd_stripLoader_base*, int image, const std::string& path,
                            const std::string& name) override {
        // The strip path records its image index as the level, so failLevel and blockLevel also
        // select a strip image.
        return step("strips", image, 0, path, name);
    }
    bool processTileLoader(vd_tileloader_base*, int level, vd_imageKey key,
                           const std::string& path, const std::string& name) override {
        return step("tiles", level, key, path, name);
    }
    bool processRawTiles(vd_tileloader_base*, vd_imageKey key, const std::string& path,
                         const std::string& name) override {
        // The raw-copy path has no level and records 0, so failLevel 0 or blockLevel 0 also
        // catches a raw run.
        return step("raw", 0, key, path, name);
    }

    // ---- Test controls ----
    // Runs of this level (or image) fail with errorText on the output (-1: none).
    int failLevel = -1;
    // The trailing newline is part of what the tests later expect as the job's last message.
    std::string errorText = "Cannot write tile\n";
    // Runs of this level wait until the driver is cancelled (-1: none).
    int blockLevel = -1;
    // Atomic because the worker thread sets it while the test thread polls it to know the run is
    // held.
    std::atomic<bool> blocked{false};

    // Returns a copy taken under the lock, so a test can read the calls while the worker might
    // still append one.
    std::vector<DriverCall> calls() const {
        std::lock_guard<std::mutex> g(mutex_);
        return calls_;
    }

private:
    // The call is recorded before anything can block or fail, so even a cancelled or failed run
    // appears in calls(). The block check comes before the fail check, so a level set in both only
    // blocks.
    bool step(const char* op, int level, vd_imageKey key, const std::string& path,
              const std::string& name) {
        {
            std::lock_guard<std::mutex> g(mutex_);
            calls_.push_back({op, level, key, path, name, settings_->getLoaderThreads(),
                              settings_->getEncoderThreads()});
        }
        // Opening the output with the run's path and name lets the output see the same destination
        // the worker handed to the driver.
        if (getOutput())
            getOutput()->open(path, name);
        if (level == blockLevel) {
            blocked.store(true);
            // Polls every 1 ms. The loop ends only when the worker's cancel reaches this driver,
            // and the run then reports failure.
            while (!isCancelled())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return false;
        }
        if (level == failLevel) {
            // The error goes onto the output, and the worker reads the job's reason and messages
            // back from it.
            getOutput()->addError(errorText);
            return false;
        }
        return true;
    }

    vd_global* settings_;
    mutable std::mutex mutex_;
    std::vector<DriverCall> calls_;
};

// A tile source with a chosen number of levels, magnification and resolution.
class LevelsTileLoader : public synthetic::TileLoader {
public:
    // Level i is 1024 >> i on each side, so 3 levels give 1024, 512 and 256, with 256-pixel tiles
    // throughout.
    explicit LevelsTileLoader(int levels) : TileLoader({1024, 1024}, {256, 256}), levels_(levels) {}
    void getLevelSizes(std::vector<vd_size_pair>* out, vd_imageKey) override {
        out->clear();
        for (int i = 0; i < levels_; ++i)
            out->push_back({1024 >> i, 1024 >> i});
    }
    int getMagnification(vd_imageKey) override { return magnification; }
    // Only x is adjustable; setting it to 0 lets a test see how the worker treats a source without
    // a resolution.
    void getResolution(double* x, double* y, vd_imageKey) override {
        *x = resolutionX;
        *y = 0.25;
    }
    int magnification = 40;
    double resolutionX = 0.25;

private:
    int levels_;
};

// A 512 by 512 strip source reporting magnification 10 and 1.5 per pixel on both axes, the values
// the resolution test expects.
class ResolutionStripLoader : public synthetic::StripLoader {
public:
    ResolutionStripLoader() : StripLoader({512, 512}) {}
    int getMagnification(int) override { return 10; }
    void getResolution(double* x, double* y) override {
        *x = 1.5;
        *y = 1.5;
    }
};

class LumivexThreadTest : public testing::Test {
protected:
    // Table tests call SetUp and TearDown once per case, so every object here is rebuilt each time
    // and attach replaces what the previous case held.
    void SetUp() override {
        // The engine's cancel flag is process-wide; a cancel test must not leak into the next.
        engineThreads().clearCancel();
        // Budget 2, loaders 1 and encoders 2 form the baseline that the cancel and budget tests
        // expect to find again after a run.
        settings.attach(vd_newObject<vd_global>());
        settings->setThreadBudget(2);
        settings->setLoaderThreads(1);
        settings->setEncoderThreads(2);
        driver.attach(vd_newObject<FakeDriver>(settings.get()));
        output.attach(vd_newObject<RecordingOutput>());
        worker = std::make_unique<LumivexThread>(settings.get());
        worker->setOutput(output.get());
        // With these paths each driver call receives "/out/slide" as its path and ".tif" as its
        // name.
        worker->setOutputBasePath("/out/slide");
        worker->setInputPath("/in/slide.tif");
    }
    void TearDown() override {
        // The worker is destroyed first so its thread has ended before the shared cancel flag is
        // cleared.
        worker.reset();
        engineThreads().clearCancel();
    }

    ConversionJob job(int outputType = kOutputFolder) {
        ConversionJob j("/in/slide.tif");
        j.outputType = outputType;
        return j;
    }

    // Allows up to 60 s for the worker thread to finish.
    void runToEnd() {
        worker->startThread();
        ASSERT_TRUE(worker->waitForThreadToExit(60000));
    }

    vd_ptr<vd_global> settings;
    vd_ptr<FakeDriver> driver;
    vd_ptr<RecordingOutput> output;
    std::unique_ptr<LumivexThread> worker;
};

// The tile reader is used whenever one is given. Raw copying happens only with a tile reader;
// otherwise the strip reader decodes. A strip run receives the scan index 2 as its image, while
// tile and raw runs receive the job's key.
TEST_F(LumivexThreadTest, ChoosesTheProcessingPathFromTheReadersAndTheCopyFlag) {
    struct Case {
        const char* name;
        bool tiles, strips, copyRaw;
        const char* op;
    };
    const Case cases[] = {
        {"tile reader decodes", true, false, false, "tiles"},
        {"tile reader with raw copy", true, false, true, "raw"},
        {"tile reader wins over a strip reader", true, true, false, "tiles"},
        {"strip reader only", false, true, false, "strips"},
        {"raw copy needs a tile reader", false, true, true, "strips"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        vd_ptr<LevelsTileLoader> tiles;
        tiles.attach(vd_newObject<LevelsTileLoader>(3));
        vd_ptr<ResolutionStripLoader> strips;
        strips.attach(vd_newObject<ResolutionStripLoader>());
        ConversionJob j = job(kOutputLvx);
        j.copyRawTiles = c.copyRaw;
        j.scanIndex = 2;
        // The arguments are the job, the driver, the tile reader, the strip reader and a last
        // null.
        worker->setJob(j, driver.get(), c.tiles ? tiles.get() : nullptr,
                       c.strips ? strips.get() : nullptr, nullptr);
        runToEnd();

        const std::vector<DriverCall> calls = driver->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].op, c.op);
        EXPECT_EQ(calls[0].path, "/out/slide");
        EXPECT_EQ(calls[0].name, ".tif");
        if (calls[0].op == std::string("strips"))
            EXPECT_EQ(calls[0].level, 2);  // the scan index
        else
            EXPECT_EQ(calls[0].key, j.getKey());
        EXPECT_EQ(worker->getJob().getStatus(), kJobFinished);
        // Even the case that falls back to strips with copyRaw set still hands the raw flag to the
        // output.
        EXPECT_EQ(output->getCopiesRawTiles(), c.copyRaw);
        EXPECT_EQ(driver->getOutput(), output.get());
        TearDown();
    }
}

// The output receives the magnification and micrometres per pixel from whichever reader runs: 40
// and 0.25 from the tile reader, 40 and 0 when its x resolution is 0, and 10 and 1.5 from the
// strip reader.
TEST_F(LumivexThreadTest, HandsTheSourceResolutionToTheOutput) {
    struct Case {
        const char* name;
        bool tiles;
        double resolutionX;
        double magnification, micrometres;
    };
    const Case cases[] = {
        {"tile reader", true, 0.25, 40.0, 0.25},
        {"tile reader without resolution", true, 0.0, 40.0, 0.0},
        {"strip reader", false, 0.0, 10.0, 1.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        vd_ptr<LevelsTileLoader> tiles;
        tiles.attach(vd_newObject<LevelsTileLoader>(1));
        tiles->resolutionX = c.resolutionX;
        vd_ptr<ResolutionStripLoader> strips;
        strips.attach(vd_newObject<ResolutionStripLoader>());
        // The output's crop setting is passed on to the driver, which the final check reads back
        // as false.
        output->cropsEdges = false;
        worker->setJob(job(), driver.get(), c.tiles ? tiles.get() : nullptr,
                       c.tiles ? nullptr : strips.get(), nullptr);
        runToEnd();
        EXPECT_DOUBLE_EQ(output->magnification(), c.magnification);
        EXPECT_DOUBLE_EQ(output->micrometresPerPixel(), c.micrometres);
        EXPECT_FALSE(driver->getCropEdgeTiles());
        TearDown();
    }
}

TEST_F(LumivexThreadTest, AFailedConversionEndsFailedWithTheOutputsErrorText) {
    vd_ptr<LevelsTileLoader> tiles;
    tiles.attach(vd_newObject<LevelsTileLoader>(1));
    driver->failLevel = 0;
    driver->errorText = "Disk full\n";
    worker->setJob(job(), driver.get(), tiles.get(), nullptr, nullptr);
    runToEnd();
    EXPECT_EQ(worker->getJob().getStatus(), kJobFailed);
    EXPECT_EQ(worker->getJob().getLastMessage(), "Disk full\n");
    EXPECT_TRUE(worker->getJob().messages.contains("Disk full\n"));
}

// Under budget 2, loaders 1 and encoders 2 run unchanged. Under budget 4, loaders 4 and encoders 8
// run as 2 and 4. In both cases the settings show the configured counts again once the run ends.
TEST_F(LumivexThreadTest, ConversionRunsWithinTheBudgetAndRestoresTheCounts) {
    struct Case {
        const char* name;
        int budget, loaders, encoders;
        int duringLoaders, duringEncoders;
    };
    const Case cases[] = {
        {"default budget", 2, 1, 2, 1, 2},
        {"over the budget", 4, 4, 8, 2, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        settings->setThreadBudget(c.budget);
        settings->setLoaderThreads(c.loaders);
        settings->setEncoderThreads(c.encoders);
        vd_ptr<LevelsTileLoader> tiles;
        tiles.attach(vd_newObject<LevelsTileLoader>(1));
        // The run fails, so the restore is checked on the failure path.
        driver->failLevel = 0;  // the counts come back after a failure too
        worker->setJob(job(), driver.get(), tiles.get(), nullptr, nullptr);
        runToEnd();
        const std::vector<DriverCall> calls = driver->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].loaders, c.duringLoaders);
        EXPECT_EQ(calls[0].encoders, c.duringEncoders);
        EXPECT_EQ(settings->getLoaderThreads(), c.loaders);
        EXPECT_EQ(settings->getEncoderThreads(), c.encoders);
        TearDown();
    }
}

// Level 0 is the largest (1024), so calls 0 to 4 in order mean largest first. Every level runs
// with 3 loaders, the budget, instead of the configured 2, and the configured 2 and 4 are restored
// afterwards.
TEST_F(LumivexThreadTest, VerifyRunsEveryLevelLargestFirstWithTheVerifyBudget) {
    settings->setThreadBudget(3);
    settings->setLoaderThreads(2);
    settings->setEncoderThreads(4);
    vd_ptr<LevelsTileLoader> tiles;
    tiles.attach(vd_newObject<LevelsTileLoader>(5));
    worker->setVerify(true);
    worker->setJob(job(kOutputVerify), driver.get(), tiles.get(), nullptr, nullptr);
    runToEnd();
    const std::vector<DriverCall> calls = driver->calls();
    ASSERT_EQ(calls.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(calls[i].op, "tiles");
        EXPECT_EQ(calls[i].level, i);
        EXPECT_EQ(calls[i].loaders, 3);
    }
    EXPECT_EQ(worker->getJob().getStatus(), kJobFinished);
    EXPECT_EQ(settings->getLoaderThreads(), 2);
    EXPECT_EQ(settings->getEncoderThreads(), 4);
}

// Level 1 fails, yet all 3 levels are still run. A failed level does not stop a verify, but the
// job still ends failed.
TEST_F(LumivexThreadTest, AFailedVerifyKeepsItsReasonInTheJob) {
    vd_ptr<LevelsTileLoader> tiles;
    tiles.attach(vd_newObject<LevelsTileLoader>(3));
    driver->failLevel = 1;
    driver->errorText = "Tile 3,4 of level 1 is damaged\n";
    worker->setVerify(true);
    worker->setJob(job(kOutputVerify), driver.get(), tiles.get(), nullptr, nullptr);
    runToEnd();
    EXPECT_EQ(driver->calls().size(), 3u);
    EXPECT_EQ(worker->getJob().getStatus(), kJobFailed);
    EXPECT_TRUE(worker->getJob().messages.contains("Tile 3,4 of level 1 is damaged\n"));
}

// A verify's error text goes on after its first failure (its "Loader Failure" marks, the
// levels that failed for it): the job's reason is that first failure alone, and the whole
// text stays in its messages.
TEST_F(LumivexThreadTest, AFailedVerifysReasonIsItsFirstFailureAlone) {
    vd_ptr<LevelsTileLoader> tiles;
    tiles.attach(vd_newObject<LevelsTileLoader>(3));
    driver->failLevel = 0;
    const std::string text =
        "\nTile 3,4 of level 0 is missing\n\nLoader Failure\nFailed to add tile x:1 y:0 from "
        "layer 1\n\nLoader FailureFewer tiles than expected";
    driver->errorText = text;
    worker->setVerify(true);
    worker->setJob(job(kOutputVerify), driver.get(), tiles.get(), nullptr, nullptr);
    runToEnd();
    EXPECT_EQ(worker->getJob().getStatus(), kJobFailed);
    // The leading newline of the error text is dropped from the reason, and the reason also ends
    // the messages list.
    EXPECT_EQ(worker->getJob().getLastMessage(), "Tile 3,4 of level 0 is missing\n");
    const juce::StringArray& messages = worker->getJob().messages;
    EXPECT_TRUE(messages.joinIntoString("").contains("Fewer tiles than expected"));
    EXPECT_EQ(messages[messages.size() - 1], "Tile 3,4 of level 0 is missing\n");
}

// A strip reader has no levels, so the verify is a single strip run, and its error text becomes
// the reason unchanged.
TEST_F(LumivexThreadTest, VerifyOverAStripReaderRunsOnceAndReportsItsFailure) {
    vd_ptr<ResolutionStripLoader> strips;
    strips.attach(vd_newObject<ResolutionStripLoader>());
    driver->failLevel = 0;
    driver->errorText = "Strip 7 unreadable\n";
    worker->setVerify(true);
    worker->setJob(job(kOutputVerify), driver.get(), nullptr, strips.get(), nullptr);
    runToEnd();
    ASSERT_EQ(driver->calls().size(), 1u);
    EXPECT_EQ(driver->calls()[0].op, "strips");
    EXPECT_EQ(worker->getJob().getStatus(), kJobFailed);
    EXPECT_EQ(worker->getJob().getLastMessage(), "Strip 7 unreadable\n");
}

// Level 0 runs and level 1 holds. The test waits for blocked before cancelling so the cancel lands
// inside level 1, and no further level follows. A cancelled job keeps an empty last message.
TEST_F(LumivexThreadTest, ACancelDuringAVerifyLevelStopsAfterThatLevel) {
    vd_ptr<LevelsTileLoader> tiles;
    tiles.attach(vd_newObject<LevelsTileLoader>(5));
    driver->blockLevel = 1;
    worker->setVerify(true);
    worker->setJob(job(kOutputVerify), driver.get(), tiles.get(), nullptr, nullptr);
    worker->startThread();
    while (!driver->blocked.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    worker->cancelJob();
    ASSERT_TRUE(worker->waitForThreadToExit(60000));
    const std::vector<DriverCall> calls = driver->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].level, 1);
    EXPECT_EQ(worker->getJob().getStatus(), kJobCancelled);
    EXPECT_EQ(worker->getJob().getLastMessage(), "");
}

// The worker is cancelled while its only run is held, and the thread counts still return to the
// fixture's 1 and 2.
TEST_F(LumivexThreadTest, ACancelledConversionEndsCancelled) {
    vd_ptr<LevelsTileLoader> tiles;
    tiles.attach(vd_newObject<LevelsTileLoader>(1));
    driver->blockLevel = 0;
    worker->setJob(job(), driver.get(), tiles.get(), nullptr, nullptr);
    worker->startThread();
    while (!driver->blocked.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    worker->cancelJob();
    ASSERT_TRUE(worker->waitForThreadToExit(60000));
    EXPECT_EQ(worker->getJob().getStatus(), kJobCancelled);
    EXPECT_EQ(settings->getLoaderThreads(), 1);
    EXPECT_EQ(settings->getEncoderThreads(), 2);
}

// A cancel given after setJob and before startThread leaves the driver never called.
TEST_F(LumivexThreadTest, AJobCancelledBeforeTheWorkerStartsIsNotConverted) {
    vd_ptr<LevelsTileLoader> tiles;
    tiles.attach(vd_newObject<LevelsTileLoader>(1));
    worker->setJob(job(), driver.get(), tiles.get(), nullptr, nullptr);
    worker->cancelJob();
    runToEnd();
    EXPECT_TRUE(driver->calls().empty());
    EXPECT_EQ(worker->getJob().getStatus(), kJobCancelled);
}

// Cancelling once the thread has ended leaves the finished status unchanged.
TEST_F(LumivexThreadTest, ACancelAfterTheJobEndedKeepsItFinished) {
    vd_ptr<LevelsTileLoader> tiles;
    tiles.attach(vd_newObject<LevelsTileLoader>(1));
    worker->setJob(job(), driver.get(), tiles.get(), nullptr, nullptr);
    runToEnd();
    worker->cancelJob();
    EXPECT_EQ(worker->getJob().getStatus(), kJobFinished);
}

// An output that runs a step when the run finishes it, after the run's point of commitment.
class StepAtFinish : public RecordingOutput {
public:
    std::function<void()> atFinish;
    // The hook runs before the base finish, so the cancel arrives while the output is still being
    // finished.
    bool finish() override {
        if (atFinish)
            atFinish();
        return RecordingOutput::finish();
    }
};

// Uses the real driver from createLumivexer. The copy case uses a JPEG tile source (600 by 400,
// 256-pixel tiles) so there are stored tiles to copy, and a raw tile must appear exactly when
// copying. Either way the output is finished, not aborted, and the job stays finished.
TEST_F(LumivexThreadTest, ACancelAfterTheRunCommittedLeavesTheJobFinished) {
    // A run that decodes its source, and one that copies its stored tiles.
    for (const bool copy : {false, true}) {
        SCOPED_TRACE(copy ? "copying" : "decoding");
        SetUp();
        vd_ptr<vd_lumivexer> real;
        ASSERT_TRUE(createLumivexer(&real));
        vd_ptr<StepAtFinish> finishing;
        finishing.attach(vd_newObject<StepAtFinish>());
        finishing->atFinish = [this] { worker->cancelJob(); };
        worker->setOutput(finishing.get());
        vd_ptr<vd_tileloader_base> tiles;
        if (copy)
            tiles.attach(vd_newObject<synthetic::JpegTileLoader>(vd_size{600, 400}, 256));
        else
            tiles.attach(vd_newObject<LevelsTileLoader>(1));
        ConversionJob j = job();
        j.copyRawTiles = copy;
        worker->setJob(j, real.get(), tiles.get(), nullptr, nullptr);
        runToEnd();
        EXPECT_TRUE(finishing->finished());
        EXPECT_FALSE(finishing->aborted());
        const std::vector<RecordedTile> saved = finishing->tiles();
        EXPECT_EQ(std::any_of(saved.begin(), saved.end(), [](const RecordedTile& t) { return t.raw; }),
                  copy);
        EXPECT_EQ(worker->getJob().getStatus(), kJobFinished);
        TearDown();
    }
}

TEST_F(LumivexThreadTest, WithoutAnOutputTheJobFails) {
    // No output given and no factory for the type: nothing can be written.
    worker->setOutput(nullptr);
    vd_ptr<LevelsTileLoader> tiles;
    tiles.attach(vd_newObject<LevelsTileLoader>(1));
    // Type 99 with a null output fails the job with a message naming the type.
    worker->setJob(job(99), driver.get(), tiles.get(), nullptr, nullptr);
    runToEnd();
    EXPECT_EQ(worker->getJob().getStatus(), kJobFailed);
    EXPECT_EQ(worker->getJob().getLastMessage(), "Unsupported output option 99\n");
}

// setJob passes the job's output type to the driver. After clearJob the job id is 0, and a later
// cancel no longer reaches the dropped driver.
TEST_F(LumivexThreadTest, ClearJobLeavesAnEmptyJobAndDropsTheDriver) {
    vd_ptr<LevelsTileLoader> tiles;
    tiles.attach(vd_newObject<LevelsTileLoader>(1));
    worker->setJob(job(kOutputLvp), driver.get(), tiles.get(), nullptr, nullptr);
    EXPECT_EQ(driver->getOutputOption(), kOutputLvp);
    worker->clearJob();
    EXPECT_EQ(worker->getJob().id, 0);
    worker->cancelJob();  // nothing to cancel: no driver is told
    EXPECT_FALSE(driver->isCancelled());
}

}  // namespace
