// The engine's loader and saver threads, their queues, back-pressure, the end of a run
// and cancellation. Every run here is ended under a watchdog: a run that hangs kills
// the test binary with a message instead of stalling the suite.
#include "engine/engine_threads.h"
#include "tests/support/null_output.h"
#include "tests/support/waits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "core/imagecontainer.h"
#include "core/output.h"
#include "core/stream.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Counts live objects of one kind and the most alive at once.
struct LiveCount {
    // Live objects of this kind right now. `up` raises it and `down` lowers it, so it can dip
    // below zero only if a destructor runs without its constructor.
    std::atomic<int> alive{0};
    std::atomic<int> peak{0};
    // `fetch_add` returns the old count, so `n` is the count this object made. The loop raises
    // `peak` only while `n` is above it. A failed `compare_exchange_weak` reloads `p`, so the loop
    // also ends when another thread has already stored a peak of at least `n`. Example: `alive`
    // goes from 4 to 5 with `peak` at 4, so the exchange stores 5.
    void up() {
        const int n = alive.fetch_add(1) + 1;
        int p = peak.load();
        while (n > p && !peak.compare_exchange_weak(p, n)) {
        }
    }
    void down() { alive.fetch_sub(1); }
    // The two stores are separate, so this is meant to run before any thread that counts is
    // started, as `SetUp` and the bounded-memory test do.
    void reset() {
        alive.store(0);
        peak.store(0);
    }
};

// Raised by each `CountedPayload`. `TearDown` requires it back at zero, and the bounded-memory
// test reads its peak to see how many save jobs existed at once.
LiveCount g_payloads;
// Raised by each `FakeTile` a fake loader attaches to a record. A record kept past the end of a
// run keeps this above zero, which is why tests clear their records before ending.
LiveCount g_tiles;

// A payload that hands out neither a raw tile nor a container and answers fixed values. Its only
// job is to be counted while a save job holds it.
class CountedPayload : public vd_tile_saver_container_base {
public:
    // Constructor and destructor pair up with `g_payloads`, so the count is exactly the payloads
    // not yet destroyed.
    CountedPayload() { g_payloads.up(); }
    ~CountedPayload() override { g_payloads.down(); }
    bool getRawTile(vd_ptr<vd_raw_tile>*) const override { return false; }
    int getType() const override { return 4; }
    void setSubsampling(int) override {}
    int getSubsampling() const override { return 1; }
    bool getContainer(vd_ptr<vd_image_container_base>*, int) const override { return false; }
};

// A zoom tile that does nothing but count itself in `g_tiles` for as long as a loaded record holds
// it.
class FakeTile : public vd_zoom_tile {
public:
    FakeTile() { g_tiles.up(); }
    ~FakeTile() override { g_tiles.down(); }
};

// Holds saver threads inside a job until the test opens it.
class Gate {
public:
    // `entered_` is raised and waiters are woken before this thread blocks. A test waiting on
    // `entered()` therefore knows a saver is inside the job and stays there. Once opened, every
    // later `pass` returns at once, because `open_` is never cleared.
    void pass() {
        std::unique_lock<std::mutex> g(m_);
        ++entered_;
        cv_.notify_all();
        cv_.wait(g, [this] { return open_; });
    }
    // Opening happens once and is permanent; there is no way to close the gate again.
    void open() {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
    }
    // Read under the lock so a polling test sees each entry as soon as `pass` has counted it.
    int entered() {
        std::lock_guard<std::mutex> g(m_);
        return entered_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
    int entered_ = 0;
};

// Shared by all jobs of one test and reset by hand between cases of a loop.
struct JobStats {
    // Raised before the bytes are written, and only by jobs that did not fail. A job whose file
    // cannot be created may still have been counted.
    std::atomic<int> written{0};
};

// A save job whose encoding is driven by the test. It may stop at a gate, then sleep, then fail
// before counting; otherwise it counts and writes four bytes.
class FakeJob : public vd_tile_saver {
public:
    bool encodePayload(vd_stream* file) override {
        if (gate)
            gate->pass();
        if (delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        if (fail)
            return false;
        if (stats)
            stats->written.fetch_add(1);
        // Succeeds only when all four bytes went to the stream.
        return file->write("tile", 4) == 4;
    }
    Gate* gate = nullptr;
    JobStats* stats = nullptr;
    int delayMs = 0;
    bool fail = false;
};

// An output that accepts every tile. The test decides whether its save queue is full through
// `full`.
class FakeOutput : public NullOutput {
public:
    bool saveRawTile(int, int, int, vd_raw_tile*) override { return true; }
    bool saveRawTileFor(vd_zoom_tile_base*, vd_raw_tile*) override { return true; }
    bool acceptsRawTiles() override { return true; }
    bool acceptsYCbCrTiles() override { return true; }
    int getSubsampling() override { return 5; }
    // Each call is counted, so tests can check that tile readers ask the output before going on.
    // Without `full` set, the queue is never reported full.
    bool isQueueFull() override {
        queueFullCalls.fetch_add(1);
        return full ? full() : false;
    }

    std::function<bool()> full;
    std::atomic<int> queueFullCalls{0};
};

// Loads a fake tile per position and records what it was asked for.
struct WorkLog {
    // Guards `positions` and `masks`, which are appended from several loader threads. `loads` is
    // atomic and counts refused attempts too.
    std::mutex m;
    std::vector<std::pair<int, int>> positions;
    std::vector<int> masks;
    std::atomic<int> loads{0};
    // `positions` and `masks` grow together, so index `i` of one matches index `i` of the other.
    void add(int x, int y, int mask = 0) {
        std::lock_guard<std::mutex> g(m);
        positions.emplace_back(x, y);
        masks.push_back(mask);
    }
};

// A loader work item that never reads anything. It hands back a new `FakeTile` per request and
// logs where it was asked.
class FakeWork : public vd_loader_work {
public:
    explicit FakeWork(WorkLog* log) : log_(log) {}
    // Answers false (no tile could be created) from this load on.
    int refuseFrom = -1;
    bool beginResult = true;
    std::atomic<int>* niceSeen = nullptr;  // the thread's nice value, taken in begin

    // `getpriority` with the id from `SYS_gettid` reads the nice value of this thread alone on
    // Linux, which is how the test tells the loader's priority from the test thread's.
    bool begin() override {
        if (niceSeen)
            niceSeen->store(getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))));
        return beginResult;
    }
    // `n` is the count before this call, so the first load is number 0 whether or not it is
    // refused.
    bool loadTile(int x, int y, vd_loaded_tile* record) override {
        const int n = log_->loads.fetch_add(1);
        if (refuseFrom >= 0 && n >= refuseFrom)
            return false;
        record->tile.attach(vd_newObject<FakeTile>());
        log_->add(x, y);
        return true;
    }
    // The logged position is the record's own x and y, which the engine sets for the quad, not the
    // top-left tile's position. The merged-loader test compares these with their masks.
    bool loadQuad(const vd_tile_pos& tl, const vd_tile_pos&, const vd_tile_pos&, const vd_tile_pos&,
                  int mask, vd_loaded_tile* record) override {
        log_->loads.fetch_add(1);
        record->tile.attach(vd_newObject<FakeTile>());
        log_->add(record->x, record->y, mask);
        return true;
    }

private:
    WorkLog* log_;
};

class FakeStrips : public vd_strip_work {
public:
    // Defaults give 3 strips of 4 tiles, 12 records in all.
    int strips = 3;
    int tilesPerStrip = 4;
    bool beginResult = true;
    int failAt = -1;
    bool multi = false;
    std::atomic<int> read{0};

    bool begin() override { return beginResult; }
    int stripCount() override { return strips; }
    // A failing strip still pushes all its records, but the first one carries no tile, and it
    // returns false. Example with 4 per strip and `failAt` 1: strip 0 gives 4 tiled records, strip
    // 1 gives 3 tiled and one empty.
    bool readStrip(int s, std::vector<vd_loaded_tile>* records) override {
        read.fetch_add(1);
        const bool ok = s != failAt;
        for (int c = 0; c < tilesPerStrip; ++c) {
            vd_loaded_tile r;
            r.x = c;
            r.y = s;
            if (ok || c > 0)
                r.tile.attach(vd_newObject<FakeTile>());
            records->push_back(std::move(r));
        }
        return ok;
    }
    bool multiLevel() override { return multi; }
    // What the engine appends to its own failure message; the strip test expects it after a colon
    // when it is not empty.
    std::string failureReason() override { return reason; }
    std::string reason;  // the reader's, for the failure
};

using lv_test::bounded;
using lv_test::waitUntil;

// A loader step longer than any wait of these tests: a loader wait that ends while it is
// set was woken, not timed out.
constexpr int kStepLongerThanAnyWaitMs = 10 * 60 * 1000;

// Takes records until `expected` arrived, the loaders ran out, or `stopAfter` records.
struct FeedResult {
    std::vector<vd_loaded_tile> records;
    // Stays `timedOut` only if `expected` is zero and no take is ever made.
    vd_take_result last = vd_take_result::timedOut;
};

// Asks for at most the records still missing, waiting up to 100 ms per call; a timed-out call just
// loops. With `expected` above what the run can give, such as `SIZE_MAX`, it ends only on
// `exhausted` or `cancelled`. `each` sees each record before it is moved into the result.
FeedResult feed(vd_engine_threads& e, size_t expected,
                const std::function<void(vd_loaded_tile&)>& each = {}) {
    FeedResult r;
    while (r.records.size() < expected) {
        std::vector<vd_loaded_tile> batch;
        r.last = e.takeLoadedTiles(&batch, expected - r.records.size(), 100);
        for (auto& rec : batch) {
            if (each)
                each(rec);
            r.records.push_back(std::move(rec));
        }
        if (r.last == vd_take_result::exhausted || r.last == vd_take_result::cancelled)
            break;
    }
    return r;
}

class EngineThreadsTest : public ::testing::Test {
protected:
    // `e` is the shared engine, so every test starts from no savers and no loaders, a zero loader
    // step and no cancel. The directory is named by process id and a counter, keeping tests and
    // concurrent runs from sharing files.
    void SetUp() override {
        g_payloads.reset();
        g_tiles.reset();
        e.clearCancel();
        e.initThreading();
        e.setSaverThreadLimit(0);
        e.setLoaderThreadCount(0);
        e.setLoaderStepForTesting(0);
        static std::atomic<int> n{0};
        dir = fs::temp_directory_path() /
              ("lv_threads_" + std::to_string(::getpid()) + "_" + std::to_string(n.fetch_add(1)));
        fs::create_directories(dir);
    }
    // Cancel comes first so any waiting thread is woken before `endRun`, which gets 60 seconds
    // under the watchdog. The live counts are checked only after threading is released, when no
    // thread can still hold a job or tile.
    void TearDown() override {
        e.cancel();
        bounded("tear-down", 60s, [&] { e.endRun(); });
        e.releaseThreading();
        e.clearCancel();
        e.setLoaderStepForTesting(0);
        EXPECT_EQ(e.runningSavers(), 0);
        EXPECT_EQ(e.runningLoaders(), 0);
        EXPECT_EQ(g_payloads.alive.load(), 0) << "a save job outlived its run";
        EXPECT_EQ(g_tiles.alive.load(), 0) << "a loaded tile outlived its run";
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Job `i` writes `t<i>.jpg` in the test folder, so `filesWritten` counts distinct jobs. Each
    // job holds one counted payload and shares the fixture's stats.
    std::unique_ptr<FakeJob> job(int i, Gate* gate = nullptr, int delayMs = 0) {
        auto j = std::make_unique<FakeJob>();
        j->path = (dir / ("t" + std::to_string(i) + ".jpg")).string();
        vd_ptr<CountedPayload> p;
        p.attach(vd_newObject<CountedPayload>());
        j->setPayload(p);
        j->gate = gate;
        j->stats = &stats;
        j->delayMs = delayMs;
        return j;
    }
    size_t filesWritten() {
        size_t n = 0;
        for (auto& entry : fs::directory_iterator(dir))
            n += entry.is_regular_file() ? 1 : 0;
        return n;
    }
    // Ends the run under the watchdog and then requires that no saver or loader is left running.
    void endRun(const char* what = "end of run") {
        bounded(what, 60s, [&] { e.endRun(); });
        EXPECT_EQ(e.runningSavers(), 0);
        EXPECT_EQ(e.runningLoaders(), 0);
    }

    // A reference bound at construction to the engine returned by `engineThreads()`; each fixture
    // instance works on that one engine.
    vd_engine_threads& e = engineThreads();
    fs::path dir;
    JobStats stats;
};

// --- save jobs and saver threads --------------------------------------------------------

TEST_F(EngineThreadsTest, FourSaversWriteEveryJobOnceAndAllEndOnTheMarker) {
    // The fifth start is refused by the limit of four. The pushes pass false and start no saver
    // themselves, so exactly four savers share the 100 jobs.
    e.setSaverThreadLimit(4);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(e.startSaverThread());
    EXPECT_FALSE(e.startSaverThread()) << "the limit holds";
    for (int i = 0; i < 100; ++i)
        e.pushSaveJob(job(i), false);
    endRun();
    EXPECT_EQ(stats.written.load(), 100);
    EXPECT_EQ(filesWritten(), 100u);
    EXPECT_EQ(e.startedSavers(), 4);
    EXPECT_EQ(e.queuedSaveJobs(), 0);
}

// The one saver is held inside job 0 so the other 500 all stay queued, giving 501 live payloads.
// After the cancel, only the job already being written completes, and all queued payloads are
// destroyed.
TEST_F(EngineThreadsTest, CancelWith500PendingJobsWritesNoneOfThem) {
    e.setSaverThreadLimit(1);
    ASSERT_TRUE(e.startSaverThread());
    Gate gate;
    e.pushSaveJob(job(0, &gate));
    ASSERT_TRUE(waitUntil([&] { return gate.entered() == 1; }));
    for (int i = 1; i <= 500; ++i)
        e.pushSaveJob(job(i));
    ASSERT_EQ(e.queuedSaveJobs(), 500);
    EXPECT_EQ(g_payloads.alive.load(), 501);

    e.cancel();
    gate.open();  // the job already being written may finish
    endRun("cancelled run");
    EXPECT_EQ(stats.written.load(), 1);
    EXPECT_EQ(filesWritten(), 1u);
    EXPECT_EQ(g_payloads.alive.load(), 0);

    // With zero saver limit and no cancel this push would have been written inline, so an
    // unchanged count shows it was dropped.
    e.pushSaveJob(job(999));
    EXPECT_EQ(stats.written.load(), 1) << "jobs pushed after a cancel are dropped";
}

// Traced: saver one holds job 0. Twelve pushes leave 12 waiting, still one saver. The 13th push
// makes 13 waiting, more than 12, so a second saver starts and takes a job, back to 12. The next
// push starts the third. Later pushes stay at the limit of three.
TEST_F(EngineThreadsTest, OneMoreSaverStartsWhenMoreThanTwelveWaitAfterAPush) {
    e.setSaverThreadLimit(3);
    ASSERT_TRUE(e.startSaverThread());
    Gate gate;
    int n = 0;
    e.pushSaveJob(job(n++, &gate));
    ASSERT_TRUE(waitUntil([&] { return gate.entered() == 1; }));

    for (int i = 0; i < 12; ++i)
        e.pushSaveJob(job(n++, &gate));
    EXPECT_EQ(e.queuedSaveJobs(), 12);
    EXPECT_EQ(e.startedSavers(), 1) << "12 waiting is not yet more than 12";

    e.pushSaveJob(job(n++, &gate));
    EXPECT_EQ(e.startedSavers(), 2);
    ASSERT_TRUE(waitUntil([&] { return gate.entered() == 2; }));
    EXPECT_EQ(e.queuedSaveJobs(), 12);

    e.pushSaveJob(job(n++, &gate));
    EXPECT_EQ(e.startedSavers(), 3);
    ASSERT_TRUE(waitUntil([&] { return gate.entered() == 3; }));

    for (int i = 0; i < 20; ++i)
        e.pushSaveJob(job(n++, &gate));
    EXPECT_EQ(e.startedSavers(), 3) << "never beyond the run's limit";
    EXPECT_EQ(e.runningSavers(), 3);

    gate.open();
    endRun();
    EXPECT_EQ(stats.written.load(), n);
    EXPECT_EQ(filesWritten(), static_cast<size_t>(n));
}

TEST_F(EngineThreadsTest, BacklogClearsWhenTheLastSlowSaverFindsTheQueueEmpty) {
    // Saver A takes a slow job while 41 more wait; saver B writes those 41 meanwhile.
    // When A finishes, nothing waits: the backlog flag must be clear, or producers that
    // wait on it (the strip reader) never go on.
    e.setSaverThreadLimit(2);
    ASSERT_TRUE(e.startSaverThread());
    Gate first, slow;
    int n = 0;
    e.pushSaveJob(job(n++, &first), false);
    ASSERT_TRUE(waitUntil([&] { return first.entered() == 1; }));
    e.pushSaveJob(job(n++, &slow), false);
    // One more than `kBacklogAbove` so the queue is above the backlog threshold while saver A
    // holds the slow job.
    for (int i = 0; i < vd_engine_threads::kBacklogAbove + 1; ++i)
        e.pushSaveJob(job(n++), false);
    first.open();
    ASSERT_TRUE(waitUntil([&] { return slow.entered() == 1; }));
    ASSERT_EQ(e.queuedSaveJobs(), vd_engine_threads::kBacklogAbove + 1);

    // Saver B drains the 41 queued jobs while A is still held, so A later finds nothing left.
    ASSERT_TRUE(e.startSaverThread());
    ASSERT_TRUE(waitUntil([&] { return stats.written.load() == n - 1; }));
    slow.open();
    ASSERT_TRUE(waitUntil([&] { return stats.written.load() == n; }));
    EXPECT_TRUE(waitUntil([&] { return !e.isBacklogged(); }))
        << "a saver that finished last left the backlog flag set with an empty queue";
    endRun();
}

// Thirty pushes with false never start a saver, even with 30 waiting and room for four.
TEST_F(EngineThreadsTest, PushesThatMayNotStartSaversLeaveOneSaverAlone) {
    e.setSaverThreadLimit(4);
    ASSERT_TRUE(e.startSaverThread());
    Gate gate;
    for (int i = 0; i < 30; ++i)
        e.pushSaveJob(job(i, &gate), false);
    EXPECT_EQ(e.startedSavers(), 1);
    gate.open();
    endRun();
    EXPECT_EQ(stats.written.load(), 30);
}

// `endRun` runs on another thread because it waits for the held saver. The single queued item seen
// next is the end marker. The five jobs pushed behind it must still be written: 6 in all.
TEST_F(EngineThreadsTest, JobsQueuedBehindTheEndMarkerAreStillWritten) {
    e.setSaverThreadLimit(1);
    ASSERT_TRUE(e.startSaverThread());
    Gate gate;
    e.pushSaveJob(job(0, &gate));
    ASSERT_TRUE(waitUntil([&] { return gate.entered() == 1; }));
    std::thread ending([&] { e.endRun(); });
    // The marker is queued once the end of the run waits for its saver.
    ASSERT_TRUE(waitUntil([&] { return e.queuedSaveJobs() == 1; }));
    for (int i = 1; i <= 5; ++i)
        e.pushSaveJob(job(i));
    gate.open();
    bounded("end of run", 60s, [&] { ending.join(); });
    EXPECT_EQ(stats.written.load(), 6);
    EXPECT_EQ(filesWritten(), 6u);
}

// The fixture set the saver limit to zero, so each push encodes on this thread and the count is
// already 3 before the run ends.
TEST_F(EngineThreadsTest, WithoutAnySaverTheProducerWritesTheJobItself) {
    // Use-threads on but no encoder thread allowed: a queued job would wait for nobody.
    for (int i = 0; i < 3; ++i)
        e.pushSaveJob(job(i));
    EXPECT_EQ(stats.written.load(), 3);
    EXPECT_EQ(e.queuedSaveJobs(), 0);
    EXPECT_EQ(e.startedSavers(), 0);
    endRun();
}

// Failures reach the job's error output as text beginning with the case's prefix and ending in a
// newline. `rfind(text, 0) == 0` checks the prefix only. One saver writes all three jobs in turn.
TEST_F(EngineThreadsTest, TilesThatCannotBeWrittenFailTheJobThroughTheOutput) {
    struct Case {
        const char* name;
        bool missingFolder;
        bool encodeFails;
        const char* text;
    };
    const Case cases[] = {
        {"file cannot be created", true, false, "Failed to create tile file "},
        {"payload cannot be encoded", false, true, "Failed to write tile file "},
        {"written", false, false, nullptr},
    };
    e.setSaverThreadLimit(1);
    ASSERT_TRUE(e.startSaverThread());
    std::vector<vd_ptr<FakeOutput>> outputs;
    int i = 0;
    for (const Case& c : cases) {
        vd_ptr<FakeOutput> out;
        out.attach(vd_newObject<FakeOutput>());
        auto j = job(i++);
        if (c.missingFolder)
            j->path = (dir / "no-such-folder" / "0-0-0.jpg").string();
        j->fail = c.encodeFails;
        j->errorOutput = out.get();
        e.pushSaveJob(std::move(j));
        outputs.push_back(out);
    }
    endRun();
    for (size_t k = 0; k < outputs.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        std::string text;
        outputs[k]->getErrorText(text);
        if (!cases[k].text) {
            EXPECT_FALSE(outputs[k]->hasError());
            continue;
        }
        EXPECT_TRUE(outputs[k]->hasError());
        EXPECT_EQ(text.rfind(cases[k].text, 0), 0u) << text;
        EXPECT_EQ(text.back(), '\n');
    }
}

// The first case's string is built with an explicit length of 11 so its bytes are kept exactly.
// The empty case never allocates its tile, and the test expects that job to fail.
TEST_F(EngineThreadsTest, ACompressedPayloadIsWrittenAsItsBytes) {
    struct Case {
        const char* name;
        std::string bytes;
        bool fails;
    };
    const Case cases[] = {
        {"JPEG bytes", std::string("\xFF\xD8 tile \xFF\xD9", 11), false},
        {"empty tile", "", true},
    };
    e.setSaverThreadLimit(1);
    ASSERT_TRUE(e.startSaverThread());
    std::vector<vd_ptr<FakeOutput>> outputs;
    int i = 0;
    for (const Case& c : cases) {
        vd_ptr<vd_raw_tile> raw;
        ASSERT_TRUE(createRawTile(&raw));
        if (!c.bytes.empty()) {
            ASSERT_TRUE(raw->allocate(static_cast<uint32_t>(c.bytes.size()), 8, 8));
            std::copy(c.bytes.begin(), c.bytes.end(), raw->getData());
            raw->setType(7);
        }
        auto j = std::make_unique<vd_tile_saver>();
        j->path = (dir / ("raw" + std::to_string(i++) + ".jpg")).string();
        ASSERT_TRUE(j->setRawPayload(raw));
        vd_ptr<FakeOutput> out;
        out.attach(vd_newObject<FakeOutput>());
        j->errorOutput = out.get();
        outputs.push_back(out);
        e.pushSaveJob(std::move(j));
    }
    endRun();
    for (size_t k = 0; k < outputs.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        EXPECT_EQ(outputs[k]->hasError(), cases[k].fails);
        if (cases[k].fails)
            continue;
        // Reads up to 64 bytes, more than the 11 written, so any extra or missing byte makes the
        // comparison fail.
        std::FILE* f = std::fopen((dir / ("raw" + std::to_string(k) + ".jpg")).c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::string content(64, '\0');
        content.resize(std::fread(content.data(), 1, content.size(), f));
        std::fclose(f);
        EXPECT_EQ(content, cases[k].bytes);
    }
}

// Each case's file must start with its magic bytes. A case with empty magic must fail through the
// job's output instead. Compression and pixel-type codes are used only as these cases give them.
TEST_F(EngineThreadsTest, PixelPayloadsAreEncodedWithTheJobsSaver) {
    struct Case {
        const char* name;
        int compression;
        int pixelType;  // 3: Y, Cb, Cr planes; -3: the same with short chroma planes
        std::string magic;  // empty: the job fails
    };
    const Case cases[] = {
        {"RGB as JPEG", 7, 4, "\xFF\xD8"},
        {"RGB as PNG", 34933, 4, "\x89PNG"},
        {"planes as JPEG", 7, 3, "\xFF\xD8"},
        {"grey as JPEG", 7, 6, "\xFF\xD8"},
        {"grey as PNG", 34933, 6, "\x89PNG"},
        {"planes with a short chroma edge", 7, -3, "\xFF\xD8"},
        {"a buffer of no colour is no tile", 7, 0, ""},
    };
    e.setSaverThreadLimit(2);
    ASSERT_TRUE(e.startSaverThread());
    std::vector<vd_ptr<FakeOutput>> outputs;
    int i = 0;
    for (const Case& c : cases) {
        auto j = std::make_unique<vd_tile_saver>();
        j->path = (dir / ("px" + std::to_string(i++))).string();
        j->compression = c.compression;
        j->subsampling = 4;
        if (c.pixelType == 3 || c.pixelType == -3) {
            // -3: an odd edge tile whose chroma planes came one sample short; the encoder
            // repeats their last row and column.
            vd_ptr<vd_image_container_base> planes[3];
            // Full sides are 16 for Y and 8 for each chroma plane. The short case uses 15 and 7,
            // one sample less on each side.
            const int sides[3] = {c.pixelType == 3 ? 16 : 15, c.pixelType == 3 ? 8 : 7,
                                  c.pixelType == 3 ? 8 : 7};
            for (int k = 0; k < 3; ++k) {
                ASSERT_TRUE(createImageContainer(&planes[k]));
                ASSERT_TRUE(planes[k]->create(7 + k, sides[k], sides[k], false));
                planes[k]->fill(k == 0 ? 90 : 128);
            }
            ASSERT_TRUE(j->setYCbCrPayload(planes[0], planes[1], planes[2]));
            j->getPayload()->setSubsampling(4);
        } else {
            vd_ptr<vd_image_container_base> buffer;
            ASSERT_TRUE(createImageContainer(&buffer));
            ASSERT_TRUE(buffer->create(c.pixelType, 16, 16, false));
            buffer->fill(77);
            ASSERT_TRUE(j->setContainerPayload(buffer));
        }
        vd_ptr<FakeOutput> out;
        out.attach(vd_newObject<FakeOutput>());
        j->errorOutput = out.get();
        outputs.push_back(out);
        e.pushSaveJob(std::move(j));
    }
    endRun();
    for (size_t k = 0; k < outputs.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        EXPECT_EQ(outputs[k]->hasError(), cases[k].magic.empty());
        if (cases[k].magic.empty())
            continue;
        std::FILE* f = std::fopen((dir / ("px" + std::to_string(k))).c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::string head(4, '\0');
        head.resize(std::fread(head.data(), 1, head.size(), f));
        std::fclose(f);
        EXPECT_EQ(head.substr(0, cases[k].magic.size()), cases[k].magic);
    }
}

// Nothing was started, so `endRun` must return without waiting for any saver or loader.
TEST_F(EngineThreadsTest, EndOfRunWithNothingStartedReturnsAtOnce) {
    endRun();
    EXPECT_EQ(e.startedSavers(), 0);
    EXPECT_EQ(e.usedLoaderSlots(), 0);
}

// --- loader threads ---------------------------------------------------------------------

TEST_F(EngineThreadsTest, RawLoadersDeliverEveryTileOnceAndTheFeederSeesTheEnd) {
    // 13 by 11 gives 143 positions. A fourth loader is refused by the count of three. After every
    // record is taken and the loaders have ended, a take with zero wait reports `exhausted` at
    // once.
    WorkLog log;
    e.setLoaderThreadCount(3);
    e.traversal().reset(13, 11, 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(e.startLoaderThread(std::make_unique<FakeWork>(&log), false));
    EXPECT_FALSE(e.startLoaderThread(std::make_unique<FakeWork>(&log), false));
    FeedResult r;
    bounded("feeding", 60s, [&] { r = feed(e, 13 * 11); });
    std::set<std::pair<int, int>> seen;
    for (auto& rec : r.records) {
        EXPECT_FALSE(rec.isError());
        EXPECT_TRUE(seen.emplace(rec.x, rec.y).second) << rec.x << "," << rec.y;
    }
    EXPECT_EQ(seen.size(), 143u);
    r.records.clear();
    EXPECT_TRUE(waitUntil([&] { return e.runningLoaders() == 0; }));
    std::vector<vd_loaded_tile> none;
    EXPECT_EQ(e.takeLoadedTiles(&none, 10, 0), vd_take_result::exhausted);
    e.stopFeeding();
    endRun();
}

// The nice value each work item saw in `begin` is compared with the test thread's: raw loaders
// must run at a higher nice value, tile readers at the same one. `initThreading` per case resets
// the engine for the next.
TEST_F(EngineThreadsTest, RawLoadersRunBelowNormalPriorityTileReadersAtNormal) {
    const int own = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    for (const bool raw : {true, false}) {
        SCOPED_TRACE(raw ? "raw loader" : "tile reader");
        e.initThreading();
        WorkLog log;
        std::atomic<int> nice{-100};
        auto work = std::make_unique<FakeWork>(&log);
        work->niceSeen = &nice;
        e.setLoaderThreadCount(1);
        e.traversal().reset(2, 2, 0);
        if (raw)
            ASSERT_TRUE(e.startLoaderThread(std::move(work), false));
        else
            ASSERT_TRUE(e.startTileReaderThread(std::move(work), nullptr, 0));
        FeedResult r;
        bounded("feeding", 60s, [&] { r = feed(e, 4); });
        if (raw)
            EXPECT_GT(nice.load(), own);
        else
            EXPECT_EQ(nice.load(), own);
        r.records.clear();
        endRun();
    }
}

// A 30 by 30 walk gives 900 tiles and nobody takes, so the queue passes `kRawLoaderWaitAbove`. The
// third loader must end, while after 300 ms the other two still wait. Feeding then takes all 900
// distinct positions.
TEST_F(EngineThreadsTest, ThirdRawLoaderEndsAfterFiveWaitsTheFirstTwoRunToTheEnd) {
    WorkLog log;
    e.setLoaderThreadCount(3);
    e.traversal().reset(30, 30, 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(e.startLoaderThread(std::make_unique<FakeWork>(&log), false));
    // Nobody takes: the queue fills past 64, where every loader starts to wait.
    ASSERT_TRUE(waitUntil([&] { return e.runningLoaders() == 2; }))
        << "the extra loader kept running under a full queue";
    ASSERT_TRUE(waitUntil([&] { return e.queuedLoadedTiles() > vd_engine_threads::kRawLoaderWaitAbove; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(e.runningLoaders(), 2) << "the first two loaders wait instead of ending";
    EXPECT_FALSE(e.traversal().isFinished());

    FeedResult r;
    bounded("feeding", 120s, [&] { r = feed(e, 900); });
    EXPECT_EQ(r.records.size(), 900u);
    std::set<std::pair<int, int>> seen;
    for (auto& rec : r.records)
        seen.emplace(rec.x, rec.y);
    EXPECT_EQ(seen.size(), 900u);
    r.records.clear();
    e.stopFeeding();
    endRun();
}

// 5 columns by 3 rows make 3 by 2 quads, 6 records. The right quads hold only column 4 and the
// bottom ones only row 2. So masks are 15 for full quads, 9 on the right, 3 on the bottom and 1 in
// the corner. Asking for 100 records ends on `exhausted`.
TEST_F(EngineThreadsTest, MergedLoadersHandOutOneRecordPerQuad) {
    WorkLog log;
    e.setLoaderThreadCount(2);
    e.traversal().reset(5, 3, 0);
    ASSERT_TRUE(e.startLoaderThread(std::make_unique<FakeWork>(&log), true));
    ASSERT_TRUE(e.startLoaderThread(std::make_unique<FakeWork>(&log), true));
    FeedResult r;
    bounded("feeding", 60s, [&] { r = feed(e, 100); });
    EXPECT_EQ(r.last, vd_take_result::exhausted);
    std::map<std::pair<int, int>, int> maskAt;
    {
        std::lock_guard<std::mutex> g(log.m);
        for (size_t i = 0; i < log.positions.size(); ++i)
            maskAt[log.positions[i]] = log.masks[i];
    }
    const std::map<std::pair<int, int>, int> expected = {
        {{0, 0}, 15}, {{1, 0}, 15}, {{2, 0}, 9}, {{0, 1}, 3}, {{1, 1}, 3}, {{2, 1}, 1}};
    EXPECT_EQ(maskAt, expected);
    EXPECT_EQ(r.records.size(), 6u);
    r.records.clear();
    endRun();
}

// 30 by 30 tiles make 15 by 15 = 225 quads. With the backlog flag set every loader sleeps after
// each record. Only waits with more than `kMergedLoaderSlowAbove` records queued count towards
// ending the third loader, and five of them end it.
TEST_F(EngineThreadsTest, MergedLoadersCountOnlyWaitsAboveSixtyFourTowardsEndingTheThird) {
    // Each loader has a log of its own, so the third one's steps can be told apart.
    WorkLog logs[3];
    e.setLoaderThreadCount(3);
    e.traversal().reset(30, 30, 0);  // 225 quads
    e.setBacklog(true);
    for (auto& log : logs)
        ASSERT_TRUE(e.startLoaderThread(std::make_unique<FakeWork>(&log), true));
    // Nobody takes. Under the backlog flag alone every loader sleeps after each record,
    // but those waits do not count: the third loader is still there after seven of them.
    ASSERT_TRUE(waitUntil([&] { return logs[2].loads.load() >= 7; }));
    ASSERT_LE(e.queuedLoadedTiles(), vd_engine_threads::kMergedLoaderSlowAbove);
    EXPECT_EQ(e.runningLoaders(), 3) << "a wait under the backlog flag alone was counted";
    // Above 64 records the waits count, and the third loader ends after five of them.
    ASSERT_TRUE(waitUntil([&] { return e.runningLoaders() == 2; }, 60s));
    EXPECT_GT(e.queuedLoadedTiles(), vd_engine_threads::kMergedLoaderSlowAbove);
    EXPECT_FALSE(e.traversal().isFinished()) << "the first two go on";

    FeedResult r;
    bounded("feeding", 120s, [&] { r = feed(e, 225); });
    std::set<std::pair<int, int>> seen;
    for (auto& rec : r.records)
        seen.emplace(rec.x, rec.y);
    EXPECT_EQ(seen.size(), 225u);
    r.records.clear();
    endRun();

    // A merged loader started after the walk has finished ends at once, without reading.
    e.initThreading();
    WorkLog late;
    std::atomic<int> nice{-100};
    auto work = std::make_unique<FakeWork>(&late);
    work->niceSeen = &nice;
    e.setLoaderThreadCount(1);
    e.traversal().reset(4, 4, 0);
    e.traversal().setFinished();
    ASSERT_TRUE(e.startLoaderThread(std::move(work), true));
    EXPECT_TRUE(waitUntil([&] { return e.runningLoaders() == 0; }));
    EXPECT_EQ(nice.load(), -100) << "the work was begun";
    EXPECT_EQ(late.loads.load(), 0);
    endRun();
}

// Level 3 of 9 by 7 gives 63 tiles, each delivered once by two readers. The second part resets the
// walk to level 2, so a level-3 reader finds nothing and the feeder sees `exhausted` with no
// records.
TEST_F(EngineThreadsTest, TileReadersDeliverEveryTileOnceAndEndWhenTheLevelMovesOn) {
    WorkLog log;
    vd_ptr<FakeOutput> out;
    out.attach(vd_newObject<FakeOutput>());
    e.setLoaderThreadCount(2);
    e.traversal().reset(9, 7, 3);
    ASSERT_TRUE(e.startTileReaderThread(std::make_unique<FakeWork>(&log), out, 3));
    ASSERT_TRUE(e.startTileReaderThread(std::make_unique<FakeWork>(&log), out, 3));
    FeedResult r;
    bounded("feeding", 60s, [&] { r = feed(e, 63); });
    std::set<std::pair<int, int>> seen;
    for (auto& rec : r.records)
        seen.emplace(rec.x, rec.y);
    EXPECT_EQ(seen.size(), 63u);
    EXPECT_GT(out->queueFullCalls.load(), 0) << "readers ask the output before going on";
    r.records.clear();
    e.stopFeeding();
    endRun();

    // A reader for another level takes nothing.
    e.initThreading();
    e.setLoaderThreadCount(1);
    e.traversal().reset(4, 4, 2);
    ASSERT_TRUE(e.startTileReaderThread(std::make_unique<FakeWork>(&log), out, 3));
    bounded("feeding", 60s, [&] { r = feed(e, 16); });
    EXPECT_EQ(r.last, vd_take_result::exhausted);
    EXPECT_TRUE(r.records.empty());
    endRun();
}

TEST_F(EngineThreadsTest, LoadersThatCannotGoOnEndAndTheFeederDoesNotWaitForThem) {
    struct Case {
        const char* name;
        int refuseFrom;
        bool beginResult;
        bool nullWork;
        size_t records;
    };
    // `refuseFrom` 3 ends after three records. A false `begin` and a missing work item both end
    // before any record. In every case the feeder must see `exhausted` rather than wait.
    const Case cases[] = {
        {"tile cannot be created", 3, true, false, 3},
        {"no decoder for the source", -1, false, false, 0},
        {"no start record", -1, true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e.initThreading();
        WorkLog log;
        e.setLoaderThreadCount(1);
        e.traversal().reset(10, 10, 0);
        std::unique_ptr<FakeWork> work;
        if (!c.nullWork) {
            work = std::make_unique<FakeWork>(&log);
            work->refuseFrom = c.refuseFrom;
            work->beginResult = c.beginResult;
        }
        ASSERT_TRUE(e.startLoaderThread(std::move(work), false));
        FeedResult r;
        bounded("feeding", 60s, [&] { r = feed(e, 100); });
        EXPECT_EQ(r.last, vd_take_result::exhausted);
        EXPECT_EQ(r.records.size(), c.records);
        r.records.clear();
        endRun();
    }
}

TEST_F(EngineThreadsTest, StripReaderQueuesTilesAndErrorRecords) {
    struct Case {
        const char* name;
        bool beginResult;
        int failAt;
        bool multi;
        int tiles;   // records with a tile
        int errors;  // records without
        const char* reason;  // the reader's
        const char* message;
    };
    // Traced with 4 tiles per strip: three strips give 12. A failure at strip 1 keeps strip 0's 4
    // and adds one error record. A multi-level reader reads on: 4, then 3 plus an empty record,
    // then 4 make 11 tiles and one error with an empty message.
    const Case cases[] = {
        {"three strips", true, -1, false, 12, 0, "", nullptr},
        {"begin fails", false, -1, false, 0, 1, "", "Error in strip loader\n"},
        {"begin fails with a reason", false, -1, false, 0, 1, "no header",
         "Error in strip loader: no header\n"},
        {"second strip fails", true, 1, false, 4, 1, "", "Failed to load next strip\n"},
        {"second strip fails with a reason", true, 1, false, 4, 1, "strip 1 is short",
         "Failed to load next strip: strip 1 is short\n"},
        {"multi-level reads on", true, 1, true, 11, 1, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e.initThreading();
        e.setLoaderThreadCount(1);
        auto work = std::make_unique<FakeStrips>();
        work->beginResult = c.beginResult;
        work->failAt = c.failAt;
        work->multi = c.multi;
        work->reason = c.reason;
        ASSERT_TRUE(e.startStripLoaderThread(std::move(work)));
        FeedResult r;
        bounded("feeding", 60s, [&] { r = feed(e, 100); });
        EXPECT_EQ(r.last, vd_take_result::exhausted);
        int tiles = 0, errors = 0;
        for (auto& rec : r.records) {
            if (rec.isError()) {
                ++errors;
                EXPECT_EQ(rec.message, c.message);
            } else {
                ++tiles;
            }
        }
        EXPECT_EQ(tiles, c.tiles);
        EXPECT_EQ(errors, c.errors);
        r.records.clear();
        endRun();
    }
}

// --- back-pressure, early stop, cancel --------------------------------------------------

TEST_F(EngineThreadsTest, EarlyStopWithFullQueuesEndsEveryThread) {
    // In every case one saver is held inside job 0 with 59 more queued, and the output reports
    // full until released. The loaders fill the loaded-tile queue past their thresholds before the
    // run is stopped or cancelled.
    enum Kind { rawLoaders, tileReaders, stripReader };
    struct Case {
        const char* name;
        Kind kind;
        bool cancel;
    };
    const Case cases[] = {
        {"raw loaders waiting above 128, feeding stops", rawLoaders, false},
        {"raw loaders waiting above 128, cancelled", rawLoaders, true},
        {"tile readers held by an output that stays full, feeding stops", tileReaders, false},
        {"tile readers held by an output that stays full, cancelled", tileReaders, true},
        {"strip reader waiting above 240, feeding stops", stripReader, false},
        {"strip reader waiting above 240, cancelled", stripReader, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e.clearCancel();
        e.initThreading();
        WorkLog log;
        vd_ptr<FakeOutput> out;
        out.attach(vd_newObject<FakeOutput>());
        // Full until the slow saver is let go; only a cancel can end the run before.
        std::atomic<bool> released{false};
        out->full = [&] { return !released.load(); };
        e.setLoaderThreadCount(4);
        e.setSaverThreadLimit(1);
        ASSERT_TRUE(e.startSaverThread());
        Gate gate;
        // A slow saver with a long queue: the output's queue is full.
        e.pushSaveJob(job(0, &gate));
        ASSERT_TRUE(waitUntil([&] { return gate.entered() == 1; }));
        for (int i = 1; i < 60; ++i)
            e.pushSaveJob(job(i));
        // The saver must hold the slow job before anything is cancelled, or a cancel on a
        // busy machine could drop it too.
        ASSERT_TRUE(waitUntil([&] { return gate.entered() > 0; }));
        e.traversal().reset(64, 64, 0);
        switch (c.kind) {
            case rawLoaders:
                for (int i = 0; i < 2; ++i)
                    ASSERT_TRUE(e.startLoaderThread(std::make_unique<FakeWork>(&log), false));
                ASSERT_TRUE(waitUntil([&] { return e.queuedLoadedTiles() > 128; }));
                break;
            case tileReaders:
                for (int i = 0; i < 2; ++i)
                    ASSERT_TRUE(e.startTileReaderThread(std::make_unique<FakeWork>(&log), out, 0));
                // More than four calls show the readers are held by the output's answer, not done.
                ASSERT_TRUE(waitUntil([&] { return out->queueFullCalls.load() > 4; }));
                break;
            case stripReader: {
                auto strips = std::make_unique<FakeStrips>();
                strips->strips = 100;
                strips->tilesPerStrip = 50;
                ASSERT_TRUE(e.startStripLoaderThread(std::move(strips)));
                ASSERT_TRUE(waitUntil([&] { return e.queuedLoadedTiles() > 240; }));
                break;
            }
        }
        // From here on every loader wait ends only when it is woken: the stop or the
        // cancel must wake them all, or the run does not end.
        e.setLoaderStepForTesting(kStepLongerThanAnyWaitMs);
        if (c.cancel) {
            e.cancel();
            gate.open();
            released = true;
        } else {
            gate.open();
            released = true;
            // The feeder takes a few records, meets an error and stops early.
            std::vector<vd_loaded_tile> some;
            // The stop path: five records are taken, then `endRun` must end loaders still waiting.
            // All 60 jobs are written; a cancel writes only the held one.
            EXPECT_EQ(e.takeLoadedTiles(&some, 5, 60000), vd_take_result::records);
        }
        endRun("early stop");
        e.setLoaderStepForTesting(0);
        EXPECT_EQ(stats.written.load(), c.cancel ? 1 : 60);
        // Records taken or left queued must all have been released by the end of the run.
        EXPECT_EQ(e.queuedLoadedTiles(), 0);
        EXPECT_EQ(g_tiles.alive.load(), 0);
        stats.written.store(0);
        for (auto& f : fs::directory_iterator(dir))
            fs::remove(f.path());
    }
    e.clearCancel();
}

// The reader must hold back after its first strip; 10 ms later it has still read only one strip.
// Draining the queue, by opening the gate or by taking every record, must wake it at once, since
// its step is set longer than any wait.
TEST_F(EngineThreadsTest, AStripReaderHeldBackGoesOnAsSoonAsTheQueueDrains) {
    // The reader holds back between strips while the savers or the feeder are behind;
    // when they catch up it must read on at once, not sleep out its step: on few cores
    // the encoders otherwise sit idle. Its step is made longer than any wait here, so a
    // reader that slept it out would not read on at all.
    struct Case {
        const char* name;
        bool saversBehind;  // else the feeder is: a strip of more tiles than the reader waits above
    };
    const Case cases[] = {{"save jobs drained", true}, {"loaded tiles taken", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e.initThreading();
        e.setLoaderStepForTesting(kStepLongerThanAnyWaitMs);
        e.setLoaderThreadCount(1);
        e.setSaverThreadLimit(1);
        Gate gate;
        int n = 0;
        if (c.saversBehind) {
            // One saver held inside a job with more than the backlog waiting behind it.
            ASSERT_TRUE(e.startSaverThread());
            e.pushSaveJob(job(n++, &gate), false);
            ASSERT_TRUE(waitUntil([&] { return gate.entered() == 1; }));
            for (int i = 0; i < vd_engine_threads::kBacklogAbove + 1; ++i)
                e.pushSaveJob(job(n++), false);
            e.setBacklog(true);
        }
        auto work = std::make_unique<FakeStrips>();
        FakeStrips* strips = work.get();
        work->strips = 2;
        // When the feeder is the one behind, the first strip alone puts the queue one above the
        // strip reader's threshold.
        work->tilesPerStrip = c.saversBehind ? 4 : vd_engine_threads::kStripReaderWaitAbove + 1;
        const int firstStrip = work->tilesPerStrip;
        ASSERT_TRUE(e.startStripLoaderThread(std::move(work)));
        // Its first strip queued, the reader holds back.
        ASSERT_TRUE(waitUntil([&] { return e.queuedLoadedTiles() == firstStrip; }));
        std::this_thread::sleep_for(10ms);
        ASSERT_EQ(strips->read.load(), 1) << "the reader did not hold back";
        std::vector<vd_loaded_tile> taken;
        if (c.saversBehind)
            gate.open();
        else
            ASSERT_EQ(e.takeLoadedTiles(&taken, SIZE_MAX, 60000), vd_take_result::records);
        ASSERT_TRUE(waitUntil([&] { return strips->read.load() == 2; }))
            << "the reader slept out its step after the queue drained";
        taken.clear();
        FeedResult r;
        bounded("feeding", 60s, [&] { r = feed(e, SIZE_MAX); });
        r.records.clear();
        endRun();
        EXPECT_EQ(stats.written.load(), n);
        stats.written.store(0);
        for (auto& f : fs::directory_iterator(dir))
            fs::remove(f.path());
    }
}

// The reader stops after `kTileReaderSlowAbove + 1` records. Taking them all must wake it before
// its long step ends. The 16 by 16 walk has 256 tiles, so what feeding gets afterwards plus the
// held ones must make 256.
TEST_F(EngineThreadsTest, ATileReaderHeldBackGoesOnAsSoonAsTheFeederTakesTheQueue) {
    // A reader that queued past its threshold holds back; several readers sleeping out
    // whole steps left the feeder idle between bursts. Its step is made longer than any
    // wait here, so a reader that slept it out would not read on at all.
    e.initThreading();
    e.setLoaderStepForTesting(kStepLongerThanAnyWaitMs);
    e.setLoaderThreadCount(1);
    WorkLog log;
    vd_ptr<FakeOutput> out;
    out.attach(vd_newObject<FakeOutput>());
    e.traversal().reset(16, 16, 0);
    ASSERT_TRUE(e.startTileReaderThread(std::make_unique<FakeWork>(&log), out, 0));
    // The count at which the reader is expected to stop: one record past its threshold.
    const int held = vd_engine_threads::kTileReaderSlowAbove + 1;
    // Its last tile queued, the reader holds back.
    ASSERT_TRUE(waitUntil([&] { return e.queuedLoadedTiles() == held; }));
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(log.loads.load(), held) << "the reader did not hold back";
    std::vector<vd_loaded_tile> taken;
    ASSERT_EQ(e.takeLoadedTiles(&taken, SIZE_MAX, 60000), vd_take_result::records);
    ASSERT_TRUE(waitUntil([&] { return log.loads.load() > held; }))
        << "the reader slept out its step after the feeder took the queue";
    taken.clear();
    FeedResult r;
    bounded("feeding", 60s, [&] { r = feed(e, SIZE_MAX); });
    EXPECT_EQ(r.records.size() + size_t(held), 256u);
    r.records.clear();
    e.stopFeeding();
    endRun();
}

TEST_F(EngineThreadsTest, MemoryStaysBoundedWhileASlowOutputHoldsItsQueueFull) {
    // Thresholds below and above the backlog threshold (40): below it only the output's
    // answer holds the readers back. (The pyramid folder's own is 200.)
    for (const int full : {20, 60}) {
        SCOPED_TRACE(full);
        e.initThreading();
        g_payloads.reset();
        WorkLog log;
        vd_ptr<FakeOutput> out;
        out.attach(vd_newObject<FakeOutput>());
        // The output is full while more than `full` save jobs wait. `this` is captured to read the
        // engine through the fixture.
        out->full = [this, full] { return e.queuedSaveJobs() > full; };
        e.setLoaderThreadCount(2);
        e.setSaverThreadLimit(1);
        ASSERT_TRUE(e.startSaverThread());
        e.traversal().reset(16, 16, 0);
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(e.startTileReaderThread(std::make_unique<FakeWork>(&log), out, 0));
        int n = 0;
        FeedResult r;
        // The first job holds the saver until the queue has filled, so the readers meet a
        // full output however fast or slow this machine is.
        Gate gate;
        // Opens the gate only once the save queue has passed the threshold, so the readers do meet
        // a full output. If that never happens, its wait gives up after 60 seconds and opens it
        // anyway.
        std::thread opener([&] {
            waitUntil([&] { return e.queuedSaveJobs() > full; }, 60s);
            gate.open();
        });
        bounded("feeding", 300s, [&] {
            // Each record becomes a save job, as the levels make them of complete quads;
            // the record's tile is released once its job is queued.
            r = feed(e, 16 * 16, [&](vd_loaded_tile& rec) {
                // Only job 0 stops at the gate. Every job sleeps 3 ms, keeping the single saver
                // slower than the readers.
                e.pushSaveJob(job(n, n == 0 ? &gate : nullptr, 3), false);
                ++n;
                // Drops the record's tile once its job is queued, so live tiles do not add to what
                // the test measures.
                rec.tile = nullptr;
            });
        });
        opener.join();
        EXPECT_EQ(r.records.size(), 256u);
        r.records.clear();
        e.stopFeeding();
        endRun();
        EXPECT_EQ(stats.written.load(), 256);
        stats.written.store(0);
        // The threshold, the job being written, and what the loaded-tile queue held when
        // the output filled: readers stop asking above 24 waiting records and sleep
        // instead, so the queue stays near that. Without back-pressure all 256 pile up.
        EXPECT_LE(g_payloads.peak.load(), full + 2 + 2 * (vd_engine_threads::kTileReaderSlowAbove + 2))
            << "jobs piled up past the queue-full test";
        EXPECT_GT(g_payloads.peak.load(), std::min(full, vd_engine_threads::kBacklogAbove))
            << "the slow saver never filled the queue";
        for (auto& f : fs::directory_iterator(dir))
            fs::remove(f.path());
    }
}

TEST_F(EngineThreadsTest, RunsCancelledAtAnyMomentAlwaysEnd) {
    // A fixed seed gives the same twelve cancel delays on every run. Odd runs use merged loaders,
    // even runs raw ones.
    std::mt19937 random(12345);
    for (int run = 0; run < 12; ++run) {
        SCOPED_TRACE(run);
        e.clearCancel();
        e.initThreading();
        WorkLog log;
        e.setLoaderThreadCount(4);
        e.setSaverThreadLimit(3);
        ASSERT_TRUE(e.startSaverThread());
        e.traversal().reset(20, 20, 0);
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(e.startLoaderThread(std::make_unique<FakeWork>(&log), run % 2 == 1));
        int n = 0;
        // The delay of 0 to 39 ms is drawn on this thread when the lambda is made. The cancel can
        // therefore land before, during or after feeding.
        std::thread canceller([&, delay = random() % 40] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            e.cancel();
        });
        bounded("cancelled feeding", 60s, [&] {
            // Each record becomes a save job. The feeding must end once the cancel lands, through
            // `cancelled` or `exhausted`, within the watchdog.
            feed(e, 400, [&](vd_loaded_tile&) { e.pushSaveJob(job(n++)); });
        });
        canceller.join();
        endRun("cancelled run");
        // Whenever the cancel landed, nothing may stay queued and no payload or tile may outlive
        // the run.
        EXPECT_EQ(e.queuedSaveJobs(), 0);
        EXPECT_EQ(g_payloads.alive.load(), 0);
        EXPECT_EQ(g_tiles.alive.load(), 0);
        for (auto& f : fs::directory_iterator(dir))
            fs::remove(f.path());
    }
    e.clearCancel();
}

}  // namespace
