/*
 * Tests ConversionJob: how loadOutputOptions and makeJobForPath combine the settings object with
 * the stored keys of the job's output type, how a job's key and display name come from its scan
 * and focus indexes, copying, the status rules between beginProcessing, finishProcessing and
 * cancel (a race included), how expandJob splits a multi-scan, multi-plane input into queued jobs,
 * and how a job opens its input stream. The table-driven tests run each case under SCOPED_TRACE.
 */
#include "app/logic/conversion_job.h"

#include <atomic>
#include <deque>
#include <set>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <juce_data_structures/juce_data_structures.h>

namespace {

// The settings object as a first start with no settings file leaves it.
vd_ptr<vd_global> startSettings() {
    vd_ptr<vd_global> g;
    g.attach(vd_newObject<vd_global>());
    // Quality and maximum are both 80, the values the settings test expects on a first start with
    // no file.
    g->setQuality(80);
    g->setMaxQuality(80);
    return g;
}

struct StoredKey {
    const char* key;
    const char* value;
};

// Plain constant data: the table needs no start-up code of its own.
struct LoadCase {
    const char* name;
    int type;
    // There is room for at most five keys. Entries a case leaves out are zero-initialised, with a
    // null key that the load loop skips.
    StoredKey stored[5];
    bool applyTileFormat;
    // Expected job afterwards.
    int outType;
    int quality;
    int tile;
    // Expected fallbackTileWidth and fallbackTileHeight, which are compared alongside the tile
    // size.
    int fallback;
    int subsampling;
    bool keepSource;
    int colourSpace;
    const char* folder;
};

// Stored subsampling 2 or 3 loads as 4, and 0 or 5 as 1. A tile size of 0 or below becomes 256.
// With SourceTile 1 the tile stays 0 and the stored size becomes the fallback. Type 9 is always
// 512. TileOutputFormat 34933 turns type 0 into 15 and type 11 into 13, with colour space 4, only
// when applyTileFormat is true. OutputPathSelect 1 takes OutputPath, while 3 or no selection
// leaves the folder empty.
const LoadCase kLoadCases[] = {
    {"nothing stored: the settings object's values", 0, {}, true, 0, 80, 0, 256, 4, true, 3, ""},
    {"stored quality sets both qualities", 11, {{"OutputQuality_11", "65"}}, true, 11, 65, 0,
     256, 4, true, 3, ""},
    {"4:4:4 stays", 0, {{"SubSampling_0", "1"}}, true, 0, 80, 0, 256, 1, true, 3, ""},
    {"4:2:2 loads as 4:2:0", 0, {{"SubSampling_0", "2"}}, true, 0, 80, 0, 256, 4, true, 3, ""},
    {"rotated 4:2:2 loads as 4:2:0", 0, {{"SubSampling_0", "3"}}, true, 0, 80, 0, 256, 4, true,
     3, ""},
    {"4:2:0 stays", 0, {{"SubSampling_0", "4"}}, true, 0, 80, 0, 256, 4, true, 3, ""},
    {"0 loads as 4:4:4", 0, {{"SubSampling_0", "0"}}, true, 0, 80, 0, 256, 1, true, 3, ""},
    {"unspecified loads as 4:4:4", 0, {{"SubSampling_0", "5"}}, true, 0, 80, 0, 256, 1, true, 3,
     ""},
    {"source sampling off", 7, {{"SourceSampling_7", "0"}}, true, 7, 80, 0, 256, 4, false, 3,
     ""},
    {"fixed tile size", 0, {{"OutputTiling_0", "512"}, {"SourceTile_0", "0"}}, true, 0, 80, 512,
     512, 4, true, 3, ""},
    {"stored tile size 0 counts as 256", 0, {{"OutputTiling_0", "0"}, {"SourceTile_0", "0"}},
     true, 0, 80, 256, 256, 4, true, 3, ""},
    {"negative tile size counts as 256", 0, {{"OutputTiling_0", "-64"}, {"SourceTile_0", "0"}},
     true, 0, 80, 256, 256, 4, true, 3, ""},
    {"source tile size wins over a stored size", 0,
     {{"OutputTiling_0", "480"}, {"SourceTile_0", "1"}}, true, 0, 80, 0, 480, 4, true, 3, ""},
    {"Leica type always 512", 9, {{"OutputTiling_9", "240"}, {"SourceTile_9", "1"}}, true, 9,
     80, 512, 512, 4, true, 3, ""},
    {"PNG tiles turn the folder type into its PNG type", 0, {{"TileOutputFormat_0", "34933"}},
     true, 15, 80, 0, 256, 4, true, 4, ""},
    {"PNG tiles turn the LVX type into its PNG type", 11, {{"TileOutputFormat_11", "34933"}},
     true, 13, 80, 0, 256, 4, true, 4, ""},
    {"PNG tiles leave other types alone", 7, {{"TileOutputFormat_7", "34933"}}, true, 7, 80, 0,
     256, 4, true, 3, ""},
    {"PNG tiles ignored while the format control is hidden", 0,
     {{"TileOutputFormat_0", "34933"}}, false, 0, 80, 0, 256, 4, true, 3, ""},
    {"JPEG tile format keeps the type", 0, {{"TileOutputFormat_0", "7"}}, true, 0, 80, 0, 256, 4,
     true, 3, ""},
    {"chosen output folder", 11, {{"OutputPathSelect_11", "1"}, {"OutputPath_11", "/data/out"}},
     true, 11, 80, 0, 256, 4, true, 3, "/data/out"},
    {"next to the input ignores a stored folder", 11,
     {{"OutputPathSelect_11", "3"}, {"OutputPath_11", "/data/out"}}, true, 11, 80, 0, 256, 4,
     true, 3, ""},
    {"no selection stored means next to the input", 11, {{"OutputPath_11", "/data/out"}}, true,
     11, 80, 0, 256, 4, true, 3, ""},
    {"keys of another type are not read", 0,
     {{"OutputQuality_11", "10"}, {"SubSampling_11", "1"}, {"TileOutputFormat_11", "34933"},
      {"OutputPathSelect_11", "1"}, {"OutputPath_11", "/x"}},
     true, 0, 80, 0, 256, 4, true, 3, ""},
};

TEST(LoadOutputOptions, ReadsTheKeysOfTheJobsOutputType) {
    for (const LoadCase& c : kLoadCases) {
        SCOPED_TRACE(c.name);
        juce::PropertySet store;
        // Skips the unused slots of the fixed array, whose key is null.
        for (const StoredKey& kv : c.stored)
            if (kv.key)
                store.setValue(kv.key, kv.value);
        ConversionJob job("/in/a.tif");
        job.outputType = c.type;
        // The colour space is preset to 3 so that the PNG cases show it changing to 4.
        job.colourSpace = 3;
        job.loadOutputOptions(&store, *startSettings(), c.applyTileFormat);
        EXPECT_EQ(job.outputType, c.outType);
        EXPECT_EQ(job.quality, c.quality);
        // The maximum is expected to equal the quality in every case, because a stored quality
        // sets both.
        EXPECT_EQ(job.maxQuality, c.quality);
        EXPECT_EQ(job.tileWidth, c.tile);
        EXPECT_EQ(job.tileHeight, c.tile);
        EXPECT_EQ(job.fallbackTileWidth, c.fallback);
        EXPECT_EQ(job.fallbackTileHeight, c.fallback);
        EXPECT_EQ(job.subsampling, c.subsampling);
        EXPECT_EQ(job.keepSourceSubsampling, c.keepSource);
        EXPECT_EQ(job.colourSpace, c.colourSpace);
        EXPECT_EQ(job.outputFolder, juce::String(c.folder));
    }
}

TEST(LoadOutputOptions, WithoutAStoreTakesTheSettingsObject) {
    vd_ptr<vd_global> s = startSettings();
    // Only the quality is raised to 90; the settings maximum stays 80. The job's maximum still
    // becomes 90, so it follows the quality.
    s->setQuality(90);
    s->setPreferredTileSize(512);
    s->setUseSourceTileSize(false);
    s->setUseSourceSubsampling(false);
    s->setSubsampling(1);
    ConversionJob job("/in/a.jpg");
    job.loadOutputOptions(nullptr, *s, true);
    EXPECT_EQ(job.quality, 90);
    EXPECT_EQ(job.maxQuality, 90);
    EXPECT_EQ(job.tileWidth, 512);
    EXPECT_EQ(job.fallbackTileWidth, 512);
    EXPECT_FALSE(job.keepSourceSubsampling);
    EXPECT_EQ(job.subsampling, 1);
    // No type was set on the job, so the default type stays kOutputFolder.
    EXPECT_EQ(job.outputType, kOutputFolder);
}

// The per-output keys live in the user's XML settings file; they must survive a save and a
// fresh open, with the bool and int conversions the file applies.
TEST(LoadOutputOptions, ReadsASavedSettingsFile) {
    juce::TemporaryFile temp(".xml");
    juce::PropertiesFile::Options options;
    // The settings are stored as real XML so the bool and int values go through the file's text
    // conversions.
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    {
        juce::PropertiesFile file(temp.getFile(), options);
        file.setValue("OutputQuality_11", 72);
        file.setValue("OutputTiling_11", 512);
        file.setValue("SourceTile_11", false);
        file.setValue("SubSampling_11", 2);
        file.setValue("TileOutputFormat_11", 34933);
        ASSERT_TRUE(file.save());
    }
    juce::PropertiesFile reopened(temp.getFile(), options);
    ASSERT_TRUE(reopened.isValidFile());
    ConversionJob job("/in/slide.svs");
    job.outputType = kOutputLvx;
    job.loadOutputOptions(&reopened, *startSettings(), true);
    // TileOutputFormat 34933 turns LVX into its PNG type with colour space 4. SubSampling 2 loads
    // as 4. SourceTile false lets the stored 512 become the tile width.
    EXPECT_EQ(job.outputType, kOutputLvxPng);
    EXPECT_EQ(job.quality, 72);
    EXPECT_EQ(job.tileWidth, 512);
    EXPECT_EQ(job.subsampling, 4);
    EXPECT_EQ(job.colourSpace, 4);
}

TEST(MakeJobForPath, TakesTheSettingsObjectThenTheStoredKeys) {
    vd_ptr<vd_global> s = startSettings();
    s->setInterpolation(3);
    s->setJobFlag(true);
    s->setOptimizedHuffman(true);
    s->setMaxQuality(95);
    juce::PropertySet store;
    // Type kOutputLvp reads the keys with suffix 7, so this quality applies.
    store.setValue("OutputQuality_7", 60);
    ConversionJob a = makeJobForPath("/in/a.tif", *s, kOutputLvp, &store, true);
    ConversionJob b = makeJobForPath("/in/b.tif", *s, kOutputLvp, &store, true);
    // Each call takes the next id, so two calls in a row give consecutive ids.
    EXPECT_EQ(b.id, a.id + 1);
    EXPECT_EQ(a.getStatus(), kJobPending);
    EXPECT_EQ(a.inputPath, "/in/a.tif");
    EXPECT_EQ(a.resampling, 3);
    EXPECT_TRUE(a.jobFlag);
    EXPECT_TRUE(a.optimizedHuffman);
    EXPECT_EQ(a.outputType, kOutputLvp);
    // The stored quality replaces both the quality and the settings object's maximum.
    EXPECT_EQ(a.quality, 60);
    EXPECT_EQ(a.maxQuality, 60);
    EXPECT_EQ(a.colourSpace, 3);
}

// applyTileFormat is false here, so the stored PNG format is ignored and the colour space stays 3.
TEST(MakeJobForPath, PngFolderWithTheFormatControlHiddenStaysAJpegFolder) {
    juce::PropertySet store;
    store.setValue("TileOutputFormat_0", 34933);
    ConversionJob job = makeJobForPath("/in/a.tif", *startSettings(), kOutputFolder, &store, false);
    EXPECT_EQ(job.outputType, kOutputFolder);
    EXPECT_EQ(job.colourSpace, 3);
}

TEST(ConversionJob, ImageKeyAndDisplayName) {
    struct Case {
        int scan;
        int focus;
        bool hasScan;
        bool hasFocus;
        int key;
        const char* name;
    };
    // With no focus, the key is the scan index alone. With a focus, the key is (1000 + focus) <<
    // 16 OR the scan's low 16 bits; for example, scan 2 and focus 3 give (1003 << 16) | 2. Labels
    // show the scan plus one and the focus as stored, and only for the flags that are set.
    const Case cases[] = {
        {0, 0, false, false, 0, "/in/s.svs"},
        {2, 0, true, false, 2, "/in/s.svs [Scan 3]"},
        {2, 3, true, true, (1003 << 16) | 2, "/in/s.svs [Scan 3,Focus 3]"},
        {0, 0, false, true, 1000 << 16, "/in/s.svs [Focus 0]"},
        {0, 7, false, true, 1007 << 16, "/in/s.svs [Focus 7]"},
        // A scan beyond 16 bits keeps only its low bits beside a plane.
        {0x10005, 1, false, true, (1001 << 16) | 5, "/in/s.svs [Focus 1]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConversionJob job("/in/s.svs");
        job.scanIndex = c.scan;
        job.focusIndex = c.focus;
        job.hasScan = c.hasScan;
        job.hasFocus = c.hasFocus;
        EXPECT_EQ(job.getKey(), c.key);
        EXPECT_EQ(job.getDisplayName(), juce::String(c.name));
    }
    // A plane number high enough to reach the sign bit still gives its bits, not overflow.
    ConversionJob high("/in/s.svs");
    high.hasFocus = true;
    high.focusIndex = 40000;
    // 41000 << 16 goes past the int range, so both sides are compared as uint32_t bit patterns.
    EXPECT_EQ(static_cast<uint32_t>(high.getKey()), static_cast<uint32_t>(41000) << 16);
}

TEST(ConversionJob, CopiesKeepEveryFieldAndTheStatus) {
    ConversionJob job("/in/a.TIF");
    job.addMessage("one");
    job.setStatus("broken", kJobFailed);
    job.nameConflict = true;
    // Copy construction and assignment are both checked, and each must keep the id, status, full
    // message list and flags.
    ConversionJob copy(job);
    ConversionJob assigned;
    assigned = job;
    for (const ConversionJob* c : {&copy, &assigned}) {
        EXPECT_EQ(c->id, job.id);
        EXPECT_EQ(c->getStatus(), kJobFailed);
        // setStatus also appends its text to the messages, which is why "broken" follows "one".
        EXPECT_EQ(c->getLastMessage(), "broken");
        EXPECT_EQ(c->messages, juce::StringArray({"one", "broken"}));
        EXPECT_TRUE(c->nameConflict);
        // The extension test ignores case (".TIF" matches ".tif") but needs the whole extension,
        // so ".tiff" does not match.
        EXPECT_TRUE(c->hasExtension(".tif"));
        EXPECT_FALSE(c->hasExtension(".tiff"));
    }
    // A default-constructed job has id 0 and takes no id from the counter.
    EXPECT_EQ(ConversionJob().id, 0);
}

TEST(ConversionJobStatus, ACancelNeverRelabelsAnEndedJob) {
    // Cancelled while converting: the worker's end does not turn it into Finished.
    ConversionJob running("/in/a.tif");
    ASSERT_TRUE(running.beginProcessing());
    EXPECT_TRUE(running.cancel());
    // Once cancel has won, finishProcessing returns false and the status stays Cancelled.
    EXPECT_FALSE(running.finishProcessing());
    EXPECT_EQ(running.getStatus(), kJobCancelled);

    // Cancelled after the output was complete (the worker still sleeping): stays Finished.
    ConversionJob done("/in/a.tif");
    ASSERT_TRUE(done.beginProcessing());
    ASSERT_TRUE(done.finishProcessing());
    EXPECT_FALSE(done.cancel());
    EXPECT_EQ(done.getStatus(), kJobFinished);

    // Failed keeps its status and reason.
    ConversionJob failed("/in/a.tif");
    ASSERT_TRUE(failed.beginProcessing());
    failed.setStatus("Cannot write tile\n", kJobFailed);
    // A failed job refuses both cancel and finish, keeping its reason as the last message.
    EXPECT_FALSE(failed.cancel());
    EXPECT_FALSE(failed.finishProcessing());
    EXPECT_EQ(failed.getStatus(), kJobFailed);
    EXPECT_EQ(failed.getLastMessage(), "Cannot write tile\n");

    // Cancelled before the worker started: the worker must not run it.
    ConversionJob early("/in/a.tif");
    EXPECT_TRUE(early.cancel());
    // A job cancelled before it begins must make beginProcessing return false.
    EXPECT_FALSE(early.beginProcessing());
    EXPECT_EQ(early.getStatus(), kJobCancelled);
}

TEST(ConversionJobStatus, CancelRacingTheEndGivesOneConsistentOutcome) {
    // The race is run 300 times to give the two orders a chance to interleave. The canceller spins
    // on go so that both calls start close together.
    for (int round = 0; round < 300; ++round) {
        ConversionJob job("/in/a.tif");
        ASSERT_TRUE(job.beginProcessing());
        std::atomic<bool> go{false};
        bool cancelled = false;
        bool finished = false;
        std::thread canceller([&] {
            while (!go.load()) {
            }
            cancelled = job.cancel();
        });
        go.store(true);
        finished = job.finishProcessing();
        canceller.join();
        // Exactly one of the two calls must win, and the status must match that winner. Both bools
        // are read only after join, so there is no data race on them.
        ASSERT_NE(cancelled, finished);
        ASSERT_EQ(job.getStatus(), finished ? kJobFinished : kJobCancelled);
    }
}

// Planes reported by a slide reader for each scan.
std::function<std::vector<int>(int)> planes(std::vector<int> p) {
    // Every scan reports the same plane list.
    return [p](int) { return p; };
}

// Reduces jobs to (scan, focus) pairs so whole queues compare with one EXPECT_EQ.
std::vector<std::pair<int, int>> scanPlanes(const std::vector<ConversionJob>& jobs) {
    std::vector<std::pair<int, int>> out;
    for (const ConversionJob& j : jobs)
        out.emplace_back(j.scanIndex, j.focusIndex);
    return out;
}

TEST(JobExpansion, ThreeScansOfTwoPlanesQueueOrder) {
    ConversionJob job("/in/s.svs");
    // takeNextId uses up an id, so every queued id must be greater than it.
    const int before = ConversionJob::takeNextId();
    // With 3 scans and planes {10, 11}, the job itself becomes scan 0 on plane 10. The queue takes
    // its other plane, then scans 2 and 1, each with plane 11 before 10.
    JobExpansion e = expandJob(job, 3, planes({10, 11}));
    EXPECT_EQ(job.scanIndex, 0);
    EXPECT_EQ(job.focusIndex, 10);
    EXPECT_TRUE(job.hasScan);
    EXPECT_TRUE(job.hasFocus);
    const std::vector<std::pair<int, int>> expected = {{0, 11}, {2, 11}, {2, 10}, {1, 11}, {1, 10}};
    EXPECT_EQ(scanPlanes(e.queued), expected);
    std::set<int> ids;
    for (const ConversionJob& j : e.queued) {
        EXPECT_GT(j.id, before);
        EXPECT_TRUE(j.hasScan);
        EXPECT_TRUE(j.hasFocus);
        EXPECT_EQ(j.getStatus(), kJobPending);
        ids.insert(j.id);
    }
    // Five distinct ids, so each queued copy got its own.
    EXPECT_EQ(ids.size(), 5u);
    EXPECT_EQ(e.queued[0].getDisplayName(), "/in/s.svs [Scan 1,Focus 11]");
    EXPECT_EQ(e.queued[1].getDisplayName(), "/in/s.svs [Scan 3,Focus 11]");
    // Rows: each plane copy as its plane expansion runs, then the scan copies from scan 1 up.
    const std::vector<int> rows = {e.queued[0].id, e.queued[1].id, e.queued[3].id,
                                   e.queued[4].id, e.queued[2].id};
    EXPECT_EQ(e.rows, rows);
}

// The dispatcher takes every queued job in turn and expands it again; each (scan, plane)
// pair must be converted exactly once.
TEST(JobExpansion, DispatchingEveryJobConvertsEachImageOnce) {
    std::deque<ConversionJob> queue{ConversionJob("/in/s.svs")};
    std::vector<std::pair<int, int>> converted;
    while (!queue.empty()) {
        ConversionJob job = queue.front();
        queue.pop_front();
        // Each job popped here is expanded again. A copy that already holds its scan and plane
        // must queue nothing, or the pairs would repeat.
        JobExpansion e = expandJob(job, 3, planes({0, 1}));
        queue.insert(queue.end(), e.queued.begin(), e.queued.end());
        converted.emplace_back(job.scanIndex, job.focusIndex);
        // Stops the loop if re-expansion keeps queueing jobs, instead of running without end.
        ASSERT_LT(converted.size(), 20u);
    }
    const std::vector<std::pair<int, int>> expected = {{0, 0}, {0, 1}, {2, 1},
                                                       {2, 0}, {1, 1}, {1, 0}};
    EXPECT_EQ(converted, expected);
}

TEST(JobExpansion, SingleImagesAndSinglePlanes) {
    ConversionJob single("/in/a.tif");
    // One image with one plane queues nothing and leaves the name without a label.
    JobExpansion none = expandJob(single, 1, planes({5}));
    EXPECT_TRUE(none.queued.empty());
    EXPECT_TRUE(none.rows.empty());
    EXPECT_EQ(single.getDisplayName(), "/in/a.tif");

    // Scans with one plane each: labels name the scan only.
    ConversionJob scans("/in/s.svs");
    JobExpansion e = expandJob(scans, 3, planes({0}));
    EXPECT_EQ(scanPlanes(e.queued), (std::vector<std::pair<int, int>>{{2, 0}, {1, 0}}));
    EXPECT_EQ(scans.getDisplayName(), "/in/s.svs [Scan 1]");
    EXPECT_EQ(e.queued[0].getDisplayName(), "/in/s.svs [Scan 3]");

    // A strip source has no planes to ask about.
    ConversionJob strips("/in/s.tif");
    // A null plane function marks a strip source: scan 1 is queued with hasFocus false.
    JobExpansion s = expandJob(strips, 2, nullptr);
    EXPECT_EQ(scanPlanes(s.queued), (std::vector<std::pair<int, int>>{{1, 0}}));
    EXPECT_FALSE(s.queued[0].hasFocus);

    // A later scan is never expanded again.
    ConversionJob later("/in/s.svs");
    later.scanIndex = 1;
    // Only scan 0 expands, so a job already on scan 1 queues nothing.
    EXPECT_TRUE(expandJob(later, 3, planes({0})).queued.empty());
}

}  // namespace

namespace {

TEST(ConversionJob, OpensItsInputReadOnly) {
    juce::TemporaryFile temp(".tif");
    // The file only has to exist with a few bytes in it for the open to succeed.
    ASSERT_TRUE(temp.getFile().replaceWithText("II*"));
    ConversionJob job(temp.getFile().getFullPathName());
    vd_ptr<vd_stream> stream;
    EXPECT_TRUE(job.openInputStream(&stream));
    EXPECT_TRUE(stream);

    ConversionJob missing(temp.getFile().getFullPathName() + ".gone");
    vd_ptr<vd_stream> none;
    // errno is cleared first so the ENOENT checked below comes from this failed open.
    errno = 0;
    EXPECT_FALSE(missing.openInputStream(&none));
    EXPECT_EQ(errno, ENOENT);
    // A failed open leaves the output pointer empty.
    EXPECT_FALSE(none);
}

}  // namespace
