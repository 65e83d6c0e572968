/*
 * Tests drive a JobDispatcher one tick() at a time, using a fake worker and a fake host that
 * record every call the dispatcher makes on them. The fixture swaps the reader factories so that
 * PNG inputs get a fake strip reader and ".aci" inputs get whatever tile reader the test has put
 * in `slide`. A tick does one of three things: it sets up and starts the next queued job (unless a
 * check refuses it), it moves log lines and progress while the worker runs, or it closes the ended
 * job and takes the next one. The tests cover queue order, tick intervals, cancelling, refusals,
 * driver setup per output type, expansion into scans and focal planes, and output name conflicts.
 * A final test runs the real LumivexThread end to end, writing a tiled folder.
 */
#include "app/logic/job_dispatcher.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/logic/lumivex_thread.h"
#include "engine/engine_threads.h"
#include "formats/output_factory.h"
#include "scratch_folder.h"
#include "support/jpeg_fixtures.h"
#include "support/recording_output.h"
#include "support/synthetic_loaders.h"
#include "support/waits.h"

namespace {

// A worker that runs nothing: the test says when a job ends and how.
class FakeWorker : public ConversionWorker {
public:
    // The dispatcher polls this each tick to decide whether a job is still running. Only startWork
    // sets the flag. finish(), or a cancel wait with endOnCancel set, clears it.
    bool isWorking() const override { return working; }
    void startWork() override {
        working = true;
        ++starts;
    }
    // Records every timeout asked for, so tests can check the cancel wait. The work ends here only
    // when endOnCancel is set and cancelJob has run; otherwise this returns false for as long as
    // the job is working.
    bool waitForWorkToEnd(int ms) override {
        waits.push_back(ms);
        if (endOnCancel && cancelled)
            working = false;
        return !working;
    }
    // Keeps the job copy and every reader and driver pointer it is handed, so tests can inspect
    // them. The job's output type is passed on to the driver, so driver settings that depend on it
    // can be checked.
    void setJob(const ConversionJob& j, vd_lumivexer* d, vd_tileloader_base* t,
                vd_stripLoader_base* s, vd_loader_base* f) override {
        job = j;
        driver = d;
        tiles = t;
        strips = s;
        format = f;
        if (d)
            d->setOutputOption(j.outputType);
    }
    void setLogOutput(vd_logoutput_base* sink) override { log = sink; }
    void setOutput(vd_zoomoutput_base* o) override { output = o; }
    void setVerify(bool on) override { verify = on; }
    void setOutputBasePath(const juce::String& p) override { base = p; }
    void setInputPath(const juce::String& p) override { input = p; }
    void addJobMessage(const juce::String& text) override { job.addMessage(text); }
    // The job is touched only when its id is nonzero, so a cancel that arrives with no job
    // assigned changes nothing but the flag.
    void cancelJob() override {
        cancelled = true;
        if (job.id != 0)
            job.cancel();
    }
    // Returns to a default job and drops the driver and readers. `clears` counts how many times
    // the dispatcher collected a job.
    void clearJob() override {
        job = ConversionJob();
        driver = nullptr;
        tiles = nullptr;
        strips = nullptr;
        format = nullptr;
        ++clears;
    }
    const ConversionJob& getJob() const override { return job; }

    // Ends the running job as the real worker would.
    void finish(int status = kJobFinished, const char* text = nullptr) {
        if (text)
            job.setStatus(text, status);
        else
            job.setStatus(jobStatusText(status), status);
        working = false;
    }

    // Public so that tests can both steer the fake (working, endOnCancel) and read back what the
    // dispatcher handed it.
    bool working = false;
    bool cancelled = false;
    bool endOnCancel = false;
    bool verify = false;
    int starts = 0;
    int clears = 0;
    std::vector<int> waits;
    ConversionJob job;
    vd_ptr<vd_lumivexer> driver;
    vd_ptr<vd_tileloader_base> tiles;
    vd_ptr<vd_stripLoader_base> strips;
    vd_ptr<vd_loader_base> format;
    vd_ptr<vd_logoutput_base> log;
    vd_ptr<vd_zoomoutput_base> output;
    juce::String base;
    juce::String input;
};

// One results-table row as the fake host keeps it. It holds kJobPending until the dispatcher
// writes a status into it.
struct Row {
    int status = kJobPending;
    juce::StringArray messages;
    juce::String lastMessage;
    bool scan = false;
    bool conflict = false;
};

// The window's side: a results table of rows by id, the Cancel button and a preview with a
// recording output.
class FakeHost : public DispatcherHost {
public:
    // Tests may attach a fresh RecordingOutput to replace this one, as the per-type setup test
    // does for each case.
    FakeHost() { output.attach(vd_newObject<RecordingOutput>()); }

    void showRowProcessing(int id) override { rows[id].status = kJobProcessing; }
    // Overwrites the row's messages with the job's full list, so the row mirrors the job as it
    // stands at this call.
    void updateRowFromJob(const ConversionJob& job) override {
        Row& r = rows[job.id];
        r.status = job.getStatus();
        r.messages = job.messages;
        r.lastMessage = job.getLastMessage();
    }
    // Only rows whose status is processing receive the line. Finished or failed rows never grow,
    // which the driver-failure test relies on.
    void appendToProcessingRows(const juce::String& line) override {
        for (auto& [id, row] : rows)
            if (row.status == kJobProcessing)
                row.messages.add(line);
    }
    void markRowScan(int id) override { rows[id].scan = true; }
    void markRowNameConflict(int id) override { rows[id].conflict = true; }
    // operator[] default-constructs the row, so each copy appears in the table with pending
    // status.
    void addRowForCopy(ConversionJob& copy) override {
        copyRows.push_back(copy.id);
        rows[copy.id];
    }
    void setCancelEnabled(bool on) override { cancelEnabled = on; }
    void setPreviewOutputType(int type) override { previewTypes.push_back(type); }
    // With withOutput false this returns null, which is the case where the dispatcher leaves
    // making an output to the worker.
    vd_zoomoutput_base* previewOutput() override { return withOutput ? output.get() : nullptr; }
    void clearPreviewErrorText() override { ++errorClears; }
    void setExpectedTiles(const std::vector<vd_size_pair>& counts) override {
        expectedTiles = counts;
    }
    void clearPreviewImage() override { ++imageClears; }

    std::map<int, Row> rows;
    std::vector<int> copyRows;
    bool cancelEnabled = false;
    std::vector<int> previewTypes;
    bool withOutput = true;
    vd_ptr<RecordingOutput> output;
    int errorClears = 0;
    int imageClears = 0;
    std::vector<vd_size_pair> expectedTiles;
};

// A tile reader with chosen tiles, levels, scans and focal planes.
class SlideTiles : public synthetic::TileLoader {
public:
    // Every slide is 2000 x 1000 pixels. Only the tile size, the scan count and the focal-plane
    // list vary between tests.
    SlideTiles(vd_size tile, int scans, std::vector<int> planes)
        : TileLoader({2000, 1000}, tile), scans_(scans), planes_(std::move(planes)) {}
    int getImageCount() override { return scans_; }
    // Returns the same plane list whatever image key is asked for.
    void getFocalPlanes(std::vector<int>* out, vd_imageKey) override { *out = planes_; }

private:
    int scans_;
    std::vector<int> planes_;
};

class JobDispatcherTest : public testing::Test {
protected:
    void SetUp() override {
        // The queue starts empty, and with threshold 1 lines pushed at levels 0 and 1 reach the
        // rows while level 2 is dropped, as the first queue test checks.
        LogQueue::clear();
        LogQueue::setThreshold(1);
        dispatcher = std::make_unique<JobDispatcher>(host, worker, engineThreads());
        // Every input is read by fakes: "*.png" as strips, "*.aci" as the slide below.
        ReaderFactories f = defaultReaderFactories();
        // Every PNG read, whatever its stream, gets a FakePngFormat.
        f.createPNGLoader = [](vd_stream*, vd_ptr<vd_loader_base>* out) {
            return createFakePng(out);
        };
        // Hands out the test's current slide. With no slide attached the open reports failure.
        f.openACITileLoader = [this](const std::string&, vd_ptr<vd_tileloader_base>* out) {
            *out = slide;
            return bool(slide);
        };
        dispatcher->setReaderFactories(f);
    }
    void TearDown() override {
        // Destroys the dispatcher before the log queue is emptied, so lines it pushes while
        // closing are cleared too and the next test starts with none.
        dispatcher.reset();
        LogQueue::clear();
    }

    static bool createFakePng(vd_ptr<vd_loader_base>* out);

    // Only builds the job; the file inside the scratch folder is not created. Quality and
    // maxQuality of 80 give the "quality 80" seen in the expected descriptions.
    ConversionJob job(const std::string& name, int type = kOutputFolder) {
        ConversionJob j(juce::String(scratch.at(name)));
        j.outputType = type;
        j.quality = j.maxQuality = 80;
        return j;
    }
    // Creates the input file first, so the open succeeds, then queues the job. The copy it returns
    // lets tests find the job's row by id.
    ConversionJob queued(const std::string& name, int type = kOutputFolder) {
        scratch.file(name);
        ConversionJob j = job(name, type);
        dispatcher->addJob(j);
        return j;
    }
    // Joins the worker's job messages with "|" so the description lines can be compared as one
    // string.
    std::string message() const { return worker.job.messages.joinIntoString("|").toStdString(); }

    ScratchFolder scratch;
    FakeHost host;
    FakeWorker worker;
    std::unique_ptr<JobDispatcher> dispatcher;
    vd_ptr<vd_tileloader_base> slide;
};

// A single-level 600 x 300 RGB header whose 4:2:0 subsampling the driver test expects to reach the
// output.
class PlainHeader : public vd_FileInfo {
public:
    bool isValid() override { return true; }
    void getLevelSizes(std::vector<vd_size_pair>* out) override { *out = {{600, 300}}; }
    void getImageSize(vd_size_pair* out) override { *out = {600, 300}; }
    int getPixelFormat() override { return kPixelRGB; }
    int getSubsampling() override { return kSubsampling420; }
};

// A PNG reader stand-in: a 4:2:0 header and strips.
class FakePngFormat : public vd_loader_base {
public:
    bool getFileInfo(vd_ptr<vd_FileInfo>* out) override {
        out->attach(vd_newObject<PlainHeader>());
        return true;
    }
    // The strips have the same 600 x 300 size as the header.
    bool getStripLoader(vd_ptr<vd_stripLoader_base>* out) override {
        out->attach(vd_newObject<synthetic::StripLoader>(vd_size{600, 300}));
        return true;
    }
};

bool JobDispatcherTest::createFakePng(vd_ptr<vd_loader_base>* out) {
    out->attach(vd_newObject<FakePngFormat>());
    return true;
}

// Each numbered output type is fed the same facts. A square 256 tile prints one number, and the
// PNG and LZW types leave out the quality. Verify prints the input name and image size instead of
// the folder, and types 3, 5, 8 and 14 produce no text at all.
TEST(JobDescription, LinesPerOutputType) {
    struct Case {
        int type;
        const char* lines;
    };
    const Case cases[] = {
        {0, "\nLumivexing to folder /o/a\nUsing tile size 256, quality 80\n"},
        {15, "\nLumivexing (PNG Tiles) to folder /o/a\nUsing tile size 256\n"},
        {7, "\nCreating LVP file\nUsing tile size 256, quality 80\n"},
        {11, "\nCreating LVX file\nUsing tile size 256, quality 80\n"},
        {13, "\nCreating LVX-PNG file\nUsing tile size 256\n"},
        {1, "\nCreating SVS JPEG file\nUsing tile size 256, quality 80\n"},
        {2, "\nCreating SVS JPEG 2000 file\nUsing tile size 256, quality 80\n"},
        {9, "\nCreating Leica SCN file\nUsing tile size 256, quality 80\n"},
        {10, "\nCreating SVS LZW file\nUsing tile size 256\n"},
        {12, "\nCreating JPEG 2000 file\nUsing tile size 256, quality 80\n"},
        {4, "\nGenerating Google Earth tiles to folder /o/a"},
        {6, "\nVerifying a.lvx\nImage is 3000 x 2000 pixels\n"},
        {3, ""},
        {5, ""},
        {8, ""},
        {14, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        JobDescriptionFacts f;
        f.outputType = c.type;
        f.base = "/o/a";
        f.inputFileName = "a.lvx";
        f.tileWidth = f.tileHeight = 256;
        f.quality = 80;
        f.imageSize = {3000, 2000};
        EXPECT_EQ(jobDescription(f).toStdString(), c.lines);
    }

    // Leaving outputType at its default gives the folder lines. A 512 x 240 tile prints both
    // sides, and tileWarning adds the warning line.
    JobDescriptionFacts f;
    f.base = "/o/a";
    f.tileWidth = 512;
    f.tileHeight = 240;
    f.quality = 75;
    f.tileWarning = true;
    EXPECT_EQ(jobDescription(f).toStdString(),
              "\nLumivexing to folder /o/a\nUsing tile size 512 x 240, quality 75\n"
              "Warning:converting to new tile size!\n");
}

TEST_F(JobDispatcherTest, TakesOneJobPerTickInQueueOrder) {
    const ConversionJob a = queued("a.png");
    const ConversionJob b = queued("b.png");
    // Queuing alone already switches to the busy rate, before any tick.
    EXPECT_EQ(dispatcher->tickInterval(), JobDispatcher::kBusyIntervalMs);

    // The first tick starts only a. The dispatcher has not touched b's row yet, so the host holds
    // none for b.
    dispatcher->tick();
    EXPECT_EQ(worker.starts, 1);
    EXPECT_EQ(worker.job.id, a.id);
    EXPECT_EQ(host.rows[a.id].status, kJobProcessing);
    EXPECT_EQ(host.rows.count(b.id), 0u);
    ASSERT_EQ(dispatcher->queue().size(), 1u);
    EXPECT_TRUE(host.cancelEnabled);

    // While the worker runs, ticks only move lines and progress.
    pushLogLine(1, "line while a runs\n");
    pushLogLine(2, "detail nobody keeps\n");
    // worker.log is the sink the dispatcher passed in through setLogOutput. A progress of 40 reads
    // back as 0.4.
    worker.log->setProgress(40);
    dispatcher->tick();
    EXPECT_EQ(worker.starts, 1);
    EXPECT_DOUBLE_EQ(dispatcher->progress(), 0.4);
    EXPECT_TRUE(host.rows[a.id].messages.contains("line while a runs\n"));
    EXPECT_FALSE(host.rows[a.id].messages.contains("detail nobody keeps\n"));

    // The next idle tick closes a (with the lines still queued) and takes b.
    pushLogLine(0, "last line of a\n");
    // In this single tick the dispatcher drains the pending line into a's row, writes a's finished
    // status, clears the worker and starts b.
    worker.finish();
    dispatcher->tick();
    EXPECT_EQ(host.rows[a.id].status, kJobFinished);
    EXPECT_EQ(host.rows[a.id].messages[host.rows[a.id].messages.size() - 1], "last line of a\n");
    EXPECT_EQ(worker.clears, 1);
    EXPECT_EQ(worker.starts, 2);
    EXPECT_EQ(worker.job.id, b.id);
    EXPECT_TRUE(dispatcher->queue().empty());
    // One preview output type is set per started job, two in all here.
    EXPECT_EQ(host.previewTypes, (std::vector<int>{kOutputFolder, kOutputFolder}));
}

TEST_F(JobDispatcherTest, IdleTicksSlowDownThenClearThePreview) {
    queued("a.png");
    dispatcher->tick();
    worker.log->setProgress(100);
    dispatcher->tick();
    worker.finish();

    // The closing tick counts as the first idle tick. A finished run keeps the bar full rather
    // than emptying it.
    dispatcher->tick();  // closes a; the queue is empty
    EXPECT_EQ(dispatcher->tickInterval(), JobDispatcher::kIdleIntervalMs);
    EXPECT_FALSE(host.cancelEnabled);
    EXPECT_DOUBLE_EQ(dispatcher->progress(), 1.0);  // a full bar stays full a while
    EXPECT_EQ(host.imageClears, 0);

    dispatcher->tick();
    dispatcher->tick();
    EXPECT_EQ(host.imageClears, 0);
    // The preview image is cleared on the third idle tick after the closing one, the bar empties
    // at the same time, and later idle ticks do not clear it again.
    dispatcher->tick();
    EXPECT_EQ(host.imageClears, 1);
    EXPECT_DOUBLE_EQ(dispatcher->progress(), 0.0);
    dispatcher->tick();
    EXPECT_EQ(host.imageClears, 1);
    EXPECT_EQ(dispatcher->tickInterval(), JobDispatcher::kIdleIntervalMs);

    // A new job brings the busy rate back.
    queued("b.png");
    // addJob by itself brings back the busy rate, without a tick.
    EXPECT_EQ(dispatcher->tickInterval(), JobDispatcher::kBusyIntervalMs);
}

TEST_F(JobDispatcherTest, CancelWithQueuedJobsKeepsTheBusyRate) {
    const ConversionJob a = queued("a.png");
    const ConversionJob b = queued("b.png");
    dispatcher->tick();
    dispatcher->requestCancel();
    // The tick that handles the cancel calls cancelJob, waits once for kCancelWaitMs and consumes
    // the request. The worker keeps working because endOnCancel is off, and Cancel stays enabled
    // while b is queued.
    dispatcher->tick();
    EXPECT_TRUE(worker.cancelled);
    EXPECT_EQ(worker.waits, (std::vector<int>{JobDispatcher::kCancelWaitMs}));
    EXPECT_FALSE(dispatcher->isCancelRequested());
    EXPECT_EQ(dispatcher->tickInterval(), JobDispatcher::kBusyIntervalMs);
    EXPECT_TRUE(host.cancelEnabled);
    // The preview's output is left to the worker's driver: never aborted from here.
    EXPECT_FALSE(host.output->aborted());

    // The worker ends later; a later tick collects a and starts b.
    dispatcher->tick();
    // While the worker still reports working, the tick neither collects a nor starts b.
    EXPECT_EQ(worker.starts, 1);
    worker.working = false;
    dispatcher->tick();
    // a's cancelled status comes from the job the fake marked in cancelJob.
    EXPECT_EQ(host.rows[a.id].status, kJobCancelled);
    EXPECT_EQ(worker.job.id, b.id);
    EXPECT_EQ(worker.starts, 2);
}

TEST_F(JobDispatcherTest, CancelOfTheLastJobEmptiesTheBar) {
    const ConversionJob a = queued("a.png");
    dispatcher->tick();
    worker.log->setProgress(70);
    // With endOnCancel set, the cancel wait ends the work at once. With nothing queued, Cancel is
    // disabled and the bar drops to 0 straight away instead of being held.
    worker.endOnCancel = true;
    dispatcher->requestCancel();
    dispatcher->tick();
    EXPECT_FALSE(host.cancelEnabled);
    EXPECT_DOUBLE_EQ(dispatcher->progress(), 0.0);
    dispatcher->tick();
    EXPECT_EQ(host.rows[a.id].status, kJobCancelled);
    EXPECT_EQ(dispatcher->tickInterval(), JobDispatcher::kIdleIntervalMs);
}

// Each case is refused during setup, so the worker is never started and the queue is left empty.
// Statuses are compared as the raw numbers in the table.
TEST_F(JobDispatcherTest, RefusalsEndTheJobAndTheNextTickGoesOn) {
    struct Case {
        const char* label;
        const char* name;
        bool create;
        int type;
        const char* folder;  // "" next to the input, "gone" a missing folder
        const char* message;  // @ the input path, # the output folder
        int status;
    };
    const Case cases[] = {
        {"cannot open", "a.png", false, 0, "", "Failed to open file @: No such file or directory", 2},
        {"no reader", "a.xyz", true, 0, "", "Cannot create format loader for file @.", 6},
        {"verify of a PNG", "a.png", true, 6, "", "@ is not suitable for verifying.", 6},
        {"missing output folder", "a.png", true, 0, "gone", "Output path # does not exist!", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.create)
            scratch.file(c.name);
        ConversionJob j = job(c.name, c.type);
        // An empty folder leaves the default output place next to the input. "gone" is a scratch
        // path that is never created.
        if (*c.folder)
            j.outputFolder = juce::String(scratch.at(c.folder));
        dispatcher->addJob(j);
        const int starts = worker.starts;
        dispatcher->tick();
        std::string expected = c.message;
        // Expands the placeholders into the real paths: @ becomes the input path and # the output
        // folder's scratch path.
        for (size_t at; (at = expected.find('@')) != std::string::npos;)
            expected.replace(at, 1, scratch.at(c.name));
        for (size_t at; (at = expected.find('#')) != std::string::npos;)
            expected.replace(at, 1, scratch.at(c.folder));
        EXPECT_EQ(host.rows[j.id].status, c.status);
        EXPECT_EQ(host.rows[j.id].lastMessage.toStdString(), expected);
        EXPECT_EQ(worker.starts, starts);
        EXPECT_TRUE(dispatcher->queue().empty());
    }
}

TEST_F(JobDispatcherTest, ADriverThatCannotBeMadeFailsTheJob) {
    // The factory always fails, so each job ends on its own tick without ever reaching the worker.
    dispatcher->setDriverFactory([](vd_ptr<vd_lumivexer>*) { return false; });
    const ConversionJob a = queued("a.png");
    const ConversionJob b = queued("b.png");
    dispatcher->tick();
    EXPECT_EQ(host.rows[a.id].status, kJobFailed);
    EXPECT_EQ(host.rows[a.id].lastMessage,
              "Cannot create the converter for " + a.inputPath + ".");
    EXPECT_EQ(worker.starts, 0);
    // Later lines go to rows still processing, never to the failed one.
    dispatcher->tick();
    // b fails on the second tick. Afterwards no row is processing, so the stray line has nowhere
    // to go.
    EXPECT_EQ(host.rows[b.id].status, kJobFailed);
    pushLogLine(1, "stray\n");
    dispatcher->tick();
    EXPECT_FALSE(host.rows[a.id].messages.contains("stray\n"));
}

TEST_F(JobDispatcherTest, HandsTheWorkerAConfiguredDriver) {
    const ConversionJob a = queued("a.png");
    dispatcher->tick();
    ASSERT_EQ(worker.starts, 1);
    vd_lumivexer* driver = worker.driver.get();
    ASSERT_TRUE(driver);
    // The driver and the worker are given the same preview output. Quality comes from the job, and
    // edge tiles are not padded for this type.
    EXPECT_EQ(driver->getOutput(), host.output.get());
    EXPECT_EQ(worker.output.get(), host.output.get());
    EXPECT_EQ(driver->getQuality(), 80);
    EXPECT_FALSE(driver->getPadEdgeTiles());
    // The output base is the input path with its extension removed.
    EXPECT_EQ(worker.base.toStdString(), scratch.at("a"));
    EXPECT_EQ(worker.input, a.inputPath);
    EXPECT_TRUE(worker.strips);
    EXPECT_FALSE(worker.verify);
    // No tile reader: the fallback tile size; the header's 4:2:0 reaches the output.
    EXPECT_EQ(worker.job.tileWidth, 256);
    // The fake PNG header has no tile reader, so the output's subsampling comes from the header's
    // 4:2:0.
    EXPECT_EQ(host.output->getSubsampling(), kSubsampling420);
    EXPECT_EQ(host.output->getColorspace(), 3);
    EXPECT_EQ(message(), "\nLumivexing to folder " + scratch.at("a") +
                             "\nUsing tile size 256, quality 80\n");
}

TEST_F(JobDispatcherTest, SetUpFollowsTheJobsOutputType) {
    struct Case {
        const char* label;
        int type;
        int colourSpace;
        bool keepSource;
        bool useSourceTile;
        int tile;  // requested tile width and height
        bool pad;
        int outputSubsampling;
        int jobTile;
        bool warning;
    };
    // The slide has 4:2:2 tiles of 512 x 512.
    const Case cases[] = {
        {"source tile size", kOutputLvx, 3, true, true, 256, false, kSubsampling422, 512, false},
        {"requested tile size warns", kOutputLvx, 3, true, false, 256, false, kSubsampling422, 256, true},
        {"same tile size, no warning", kOutputLvx, 3, true, false, 512, false, kSubsampling422, 512, false},
        {"tile 0 takes the source's", kOutputFolder, 3, false, false, 0, false, kSubsampling420, 512, false},
        {"job's own subsampling", kOutputFolder, 3, false, true, 256, false, kSubsampling420, 512, false},
        {"RGB tiles are 4:4:4", kOutputFolderPng, 4, true, true, 256, false, kSubsampling444, 512, false},
        {"LZW slide", kOutputSvsLzw, 3, true, true, 256, true, kSubsampling444, 512, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets a fresh slide and a fresh output, so every value checked comes from that
        // case alone.
        slide.attach(vd_newObject<SlideTiles>(vd_size{512, 512}, 1, std::vector<int>{}));
        // subsampling is set on the reader after it is built, to 4:2:2 here, so
        // keepSourceSubsampling has something to pick up that differs from the job's 4:2:0.
        static_cast<SlideTiles*>(slide.get())->subsampling = kSubsampling422;
        host.output.attach(vd_newObject<RecordingOutput>());
        ConversionJob j = job("s.aci", c.type);
        j.colourSpace = c.colourSpace;
        j.keepSourceSubsampling = c.keepSource;
        j.subsampling = kSubsampling420;
        j.useSourceTileSize = c.useSourceTile;
        j.tileWidth = j.tileHeight = c.tile;
        // Marks the fake as idle so this tick is free to start the new job.
        worker.working = false;
        dispatcher->addJob(j);
        dispatcher->tick();
        ASSERT_EQ(worker.job.id, j.id);
        EXPECT_EQ(worker.driver->getPadEdgeTiles(), c.pad);
        EXPECT_EQ(host.output->getSubsampling(), c.outputSubsampling);
        EXPECT_EQ(host.output->getColorspace(), c.colourSpace);
        EXPECT_EQ(worker.driver->getOutputColourSpace(), c.colourSpace);
        // With a 512 source: using the source size gives 512. A requested 256 gives 256 plus the
        // warning, a requested 512 gives 512 with no warning, and a request of 0 falls back to
        // 512.
        EXPECT_EQ(worker.job.tileWidth, c.jobTile);
        EXPECT_EQ(message().find("Warning:converting to new tile size!") != std::string::npos,
                  c.warning);
        // Ending the job lets the next case's tick close it before starting that case's job.
        worker.finish();
    }
}

TEST_F(JobDispatcherTest, VerifyTakesTheSourcesTilesAndCountsThem) {
    slide.attach(vd_newObject<SlideTiles>(vd_size{512, 512}, 1, std::vector<int>{}));
    static_cast<SlideTiles*>(slide.get())->subsampling = kSubsampling444;
    const ConversionJob j = job("s.aci", kOutputVerify);
    dispatcher->addJob(j);
    dispatcher->tick();
    ASSERT_EQ(worker.starts, 1);
    EXPECT_TRUE(worker.verify);
    EXPECT_EQ(worker.job.tileWidth, 512);
    // Verify takes both the working and the fallback tile width from the source, and forces
    // keepSourceSubsampling so the slide's 4:4:4 reaches the output.
    EXPECT_EQ(worker.job.fallbackTileWidth, 512);
    EXPECT_TRUE(worker.job.keepSourceSubsampling);
    EXPECT_EQ(host.output->getSubsampling(), kSubsampling444);
    EXPECT_EQ(message(), "\nVerifying s.aci\nImage is 2000 x 1000 pixels\n");
    // One pair per level of the source; the base level of 2000 x 1000 in 512 tiles is 4 x 2.
    std::vector<vd_size_pair> levels;
    // 2000 / 512 rounds up to 4 columns and 1000 / 512 rounds up to 2 rows.
    slide->getLevelSizes(&levels, 0);
    ASSERT_EQ(host.expectedTiles.size(), levels.size());
    EXPECT_EQ(host.expectedTiles[0], (vd_size_pair{4, 2}));
}

TEST_F(JobDispatcherTest, ExpandsScansAndPlanesAndNamesEachOutput) {
    slide.attach(vd_newObject<SlideTiles>(vd_size{256, 256}, 3, std::vector<int>{4, 7}));
    const ConversionJob j = job("s.aci", kOutputLvx);
    dispatcher->addJob(j);
    // 3 scans times 2 planes make 6 outputs. The first, scan 0 with plane 4, starts at once and is
    // named with scan 0 + 1 and "_Z" plus the plane value, giving "s.1_Z4".
    dispatcher->tick();
    ASSERT_EQ(worker.starts, 1);
    EXPECT_TRUE(worker.job.hasScan);
    EXPECT_TRUE(worker.job.hasFocus);
    EXPECT_EQ(worker.job.focusIndex, 4);
    EXPECT_TRUE(host.rows[j.id].scan);
    EXPECT_EQ(worker.base.toStdString(), scratch.at("s.1_Z4"));
    // Scan 0 plane 7, then scans 2 and 1 with both planes each.
    ASSERT_EQ(dispatcher->queue().size(), 5u);
    EXPECT_EQ(host.copyRows.size(), 5u);

    std::vector<std::string> bases;
    for (int i = 0; i < 5; ++i) {
        worker.finish();
        dispatcher->tick();
        // Removing the scratch folder prefix leaves just the generated name.
        bases.push_back(worker.base.toStdString().substr(scratch.at("").size()));
    }
    EXPECT_EQ(bases, (std::vector<std::string>{"s.1_Z7", "s.3_Z7", "s.3_Z4", "s.2_Z7",
                                               "s.2_Z4"}));
}

TEST_F(JobDispatcherTest, TypesWithoutAnOutputHereStillGetTheirDecisions) {
    // No preview and no output maker for SVS files: the worker is told to make its own,
    // and fails the job with its clear message.
    host.withOutput = false;
    // The global output factory is saved here and restored at the end of the test, so later tests
    // see the one they had.
    const vd_output_factory saved = getOutputFactory();
    setOutputFactory(createOutputForOption);
    // An existing a.svs forces the next free name, a.1, which is flagged as a conflict on both the
    // job and its row.
    scratch.file("a.svs");
    const ConversionJob a = queued("a.png", kOutputSvsJpeg);
    dispatcher->tick();
    ASSERT_EQ(worker.starts, 1);
    EXPECT_FALSE(worker.output);
    EXPECT_EQ(worker.base.toStdString(), scratch.at("a.1"));
    EXPECT_TRUE(worker.job.nameConflict);
    EXPECT_TRUE(host.rows[a.id].conflict);
    EXPECT_TRUE(worker.job.messages.contains("Output name conflict - changed to " +
                                             juce::String(scratch.at("a.1.svs"))));

    // The folder type gets an output made here.
    worker.finish();
    scratch.file("b.png");
    ConversionJob b = job("b.png", kOutputFolderPng);
    b.colourSpace = 4;  // as a stored PNG tile format sets it
    dispatcher->addJob(b);
    dispatcher->tick();
    // Even with no preview, the folder PNG type gets an output, and that output takes the job's
    // colour space.
    ASSERT_TRUE(worker.output);
    EXPECT_EQ(worker.output->getColorspace(), 4);
    setOutputFactory(saved);
}

// The whole road without a window: a JPEG made here, the real worker, driver and folder
// output.
TEST(JobDispatcherRoad, AJpegBecomesAFolderAndAgainANumberedOne) {
    // Resets the shared engine threads' cancel state and the log queue before the real worker
    // runs.
    engineThreads().clearCancel();
    LogQueue::clear();
    const vd_output_factory saved = getOutputFactory();
    setOutputFactory(createOutputForOption);
    ScratchFolder scratch;
    lv_test::JpegSpec spec;
    spec.width = 700;
    spec.height = 500;
    const std::string input = scratch.file("photo.jpg", lv_test::makeJpeg(spec));

    vd_ptr<vd_global> settings;
    settings.attach(vd_newObject<vd_global>());
    // The real worker reads its thread counts from these settings: one loader thread and two
    // encoders.
    settings->setLoaderThreads(1);
    settings->setEncoderThreads(2);
    FakeHost host;
    host.withOutput = false;
    LumivexThread worker(settings.get());
    JobDispatcher dispatcher(host, worker, engineThreads());

    // One tick starts the real worker, the wait lets it end, and a second tick closes the job. A
    // copy of its row is returned.
    auto convert = [&]() {
        ConversionJob j{juce::String(input)};
        j.outputType = kOutputFolder;
        j.quality = j.maxQuality = 80;
        dispatcher.addJob(j);
        dispatcher.tick();
        EXPECT_TRUE(lv_test::waitUntil([&] { return !worker.isWorking(); }));
        dispatcher.tick();
        return host.rows[j.id];
    };

    const Row first = convert();
    EXPECT_EQ(first.status, kJobFinished) << first.messages.joinIntoString("|");
    // The folder is named after the input's stem and holds ImageProperties.xml and the first tile
    // under TileGroup0.
    EXPECT_TRUE(std::filesystem::is_regular_file(scratch.path() / "photo/ImageProperties.xml"));
    EXPECT_TRUE(std::filesystem::is_regular_file(scratch.path() / "photo/TileGroup0/0-0-0.jpg"));

    // Converting the same input again finds photo already present, so the output goes to photo.1
    // and the row is marked as a conflict.
    const Row second = convert();
    EXPECT_EQ(second.status, kJobFinished) << second.messages.joinIntoString("|");
    EXPECT_TRUE(second.conflict);
    EXPECT_TRUE(second.messages.contains("Output name conflict - changed to " +
                                         juce::String(scratch.at("photo.1"))));
    EXPECT_TRUE(
        std::filesystem::is_regular_file(scratch.path() / "photo.1/ImageProperties.xml"));
    setOutputFactory(saved);
}

}  // namespace
