// The threads of a conversion run and the two queues between them:
//   loaded tiles  loader threads -> the driver's feeder (tileLock, tileReadyEvent)
//   save jobs     outputs -> saver threads that encode and write tile files
//                 (saverLock, saverEvent)
// with the back-pressure that bounds both queues, the end of a run and cancellation.
// A set serves one run at a time and is re-initialised at the start of every run. The
// program uses the process-wide set (engineThreads()); drivers, loader work and outputs are
// given the set of their run when they are made, and never reach for another.
//
// Every wait in here also watches the cancel flag and the stop flag (set when feeding
// ends, normally or early), so a run always ends: nothing waits for a queue to drain
// after its consumer has gone. Threads are counted before they start and joined at the
// end of the run; the locks and events live as long as the process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/rawtile.h"
#include "core/refcount.h"
#include "engine/strip_ahead.h"
#include "engine/tile_order.h"
#include "engine/tile_saver.h"
#include "engine/zoom_tile.h"
#include "platform/threads.h"

class vd_zoomoutput_base;
class vd_tile_compositor;
class vd_zoom_layer;

// One loader result: the tile and, in raw mode, its compressed twin. A record without a
// tile is an error record; its message (possibly empty) says why.
struct vd_loaded_tile {
    vd_tile_ptr tile;
    vd_ptr<vd_raw_tile> rawTwin;
    int x = 0;
    int y = 0;
    // Where the traversal handed the position out: several loaders queue their records
    // out of that order.
    int64_t place = 0;
    std::string message;

    bool isError() const { return !tile; }
};

// The per-tile work of one loader thread: reading and decoding, without the pacing. The
// thread owns its work object and destroys it when it ends.
class vd_loader_work {
public:
    virtual ~vd_loader_work() = default;
    // Once before the first tile (raw and merged loaders: under tileLock, where they take
    // the source's subsampling and a decoder of their own). False ends the thread.
    virtual bool begin() { return true; }
    // Fills the record for the source tile at (x, y). A tile that cannot be loaded or
    // decoded becomes an error record and the thread goes on; false means not even the
    // tile could be created: the thread ends and the record is not queued. Source reads
    // that must not run in parallel take the run's tileLock() themselves.
    virtual bool loadTile(int x, int y, vd_loaded_tile* record) = 0;
    // Merged loaders: the cells of one quad handed out together (mask bits 1 TL, 2 TR,
    // 4 BR, 8 BL; missing cells are -1, -1), merged into one tile at (tl.x / 2,
    // tl.y / 2), where the record already stands. Same results as loadTile.
    virtual bool loadQuad(const vd_tile_pos& tl, const vd_tile_pos& tr, const vd_tile_pos& bl,
                          const vd_tile_pos& br, int mask, vd_loaded_tile* record) {
        return false;
    }
};

// The failures of a strip run, the same whichever thread met them; the reader's reason
// follows on the line.
inline constexpr char kStripReaderFailed[] = "Error in strip loader";  // it cannot begin
inline constexpr char kStripReadFailed[] = "Failed to load next strip";  // a strip fails

// The work of the strip-reader thread: strips one tile high, cut into tiles.
class vd_strip_work {
public:
    virtual ~vd_strip_work() = default;
    // False: the reader cannot begin; the thread queues an error record and ends.
    virtual bool begin() = 0;
    virtual int stripCount() = 0;
    // Reads strip s and appends one record per tile. False: the read failed. Outside
    // multi-level mode the thread then queues an error record and ends; in multi-level
    // mode the records appended are queued and reading goes on.
    virtual bool readStrip(int s, std::vector<vd_loaded_tile>* records) = 0;
    virtual bool multiLevel() { return false; }
    // The reader's reason for the last failure; empty when it has none.
    virtual std::string failureReason() { return {}; }
    // Ends a decoding thread of the work's own, if it has one, and says how it spent its
    // time (zeros without one).
    virtual vd_strip_decode_times end() { return {}; }
};

// How the strip reader of the last strip run spent its time, for benchmarks: its wall
// time from start to end, the processor time of its thread, and the time it held back
// for the feeder or the savers; and the same of the thread that decoded its strips, when
// one did.
struct vd_strip_reader_times {
    double wall = 0.0;
    double cpu = 0.0;
    double heldBack = 0.0;
    vd_strip_decode_times decoder;
};

enum class vd_take_result {
    records,    // at least one record was taken
    timedOut,   // nothing arrived within the wait; loaders still run
    exhausted,  // no loader runs and the queue is empty: nothing more will come
    cancelled,
};

// Threading contract
//
// Queues and what each threshold below measures:
//   - kExtraSaverAbove: save jobs waiting in the saver queue, right after a push.
//   - kBacklogAbove: the saver queue after each job a saver finishes, and the loaded-tile
//     queue after each take by the feeder; whichever looked last sets or clears the flag.
//   - kRawLoaderWaitAbove, kRawLoaderSlowFrom, kMergedLoaderSlowAbove, kTileReaderSlowAbove,
//     kStripReaderWaitAbove: the loaded-tile queue, as each loader sees it after queuing.
//   - The outputs' own "queue full" (isQueueFull) measures their queue, not these: the
//     folder output the saver queue, the single-file outputs their writer's job list.
//
// The backlog flag is written by the savers and the feeder as above, and cleared at the
// start and end of a run and when a cancelled or stopped run stops feeding. Loaders only
// read it. Waits on it or on the loaded-tile queue are woken when it clears or the feeder
// takes records, so the step (kLoaderPauseMs) is only their longest wait.
//
// Lock order, outer to inner; a thread holding one may take only those after it:
//   1. the compositor's lock (composite sources: every level-chain call is made under it)
//   2. tileLock: the loaded-tile queue, and source reads loaders may not run in parallel
//      (a loader's begin runs under it). The tile reader asks the output isQueueFull
//      while holding it.
//   3. saverLock: the saver queue.
//   4. an output's or writer's own locks (job list, error text).
//   5. wakeMutex_, timesMutex_, threadsMutex_, the halving pool's lock: leaves, nothing is
//      taken under them.
// Tile files are encoded and written (runSaveJob) with no engine lock held; quads are
// reduced by the halving pool, and its results placed by the feeder, with none held either.
//
// Callbacks run under a lock: pushSaveJob's underLock runs under saverLock and may only
// mark the tile or touch atomics: no engine lock, no save job, no output call. The
// stillWaiting test of a wait runs under wakeMutex_ and may read atomics only. A loader's
// begin runs under tileLock and may not queue records or ask for save jobs.
class vd_engine_threads {
public:
    static constexpr int kMaxThreads = 32;
    static constexpr int kExtraSaverAbove = 12;
    static constexpr int kBacklogAbove = 40;
    static constexpr int kRawLoaderWaitAbove = 128;
    static constexpr int kRawLoaderSlowFrom = 64;
    static constexpr int kMergedLoaderSlowAbove = 64;
    static constexpr int kTileReaderSlowAbove = 24;
    static constexpr int kStripReaderWaitAbove = 240;
    // A loader started third or later ends after this many back-pressure waits.
    static constexpr int kExtraLoaderWaits = 5;
    static constexpr int kExtraLoaderFromSlot = 2;

    static constexpr int kLoaderPauseMs = 100;
    static constexpr int kQueueFullPollMs = 50;
    static constexpr int kTileReaderPauseMs = 500;
    // Savers are woken by signals; the poll only bounds the cost of a signal that
    // arrived while no saver was waiting.
    static constexpr int kSaverPollMs = 250;

    vd_engine_threads();
    ~vd_engine_threads();
    vd_engine_threads(const vd_engine_threads&) = delete;
    vd_engine_threads& operator=(const vd_engine_threads&) = delete;

    // Start of a run: empties both queues (destroying what they hold), zeroes the
    // counts, the backlog and stop flags. Threads of an earlier run that was never
    // ended are stopped and joined first. The cancel flag is left as it is.
    void initThreading();
    // End of the run's report: joins whatever still runs and empties the queues.
    void releaseThreading();

    // Most saver threads this run may start, and most loader threads (each capped at 32).
    void setSaverThreadLimit(int n);
    int saverThreadLimit() const { return saverThreadLimit_.load(); }
    void setLoaderThreadCount(int n);
    int loaderThreadCount() const { return loaderThreadCount_.load(); }

    // Loader threads decode into Y, Cb, Cr planes (true) or RGB.
    void setYCbCr(bool on) { ycbcr_.store(on); }
    bool isYCbCr() const { return ycbcr_.load(); }
    // Loader threads keep the compressed tile as the record's raw twin.
    void setRawMode(bool on) { rawMode_.store(on); }
    bool isRawMode() const { return rawMode_.load(); }

    // The traversal the loader threads share; the driver resets it for each run.
    vd_tile_order& traversal() { return traversal_; }

    // Starts one more saver thread while fewer than the limit were started in this run.
    bool startSaverThread();
    // Raw-tile loaders (merged: 2 x 2 source tiles into one) at below-normal priority.
    bool startLoaderThread(std::unique_ptr<vd_loader_work> work, bool merged);
    // Decoded-tile readers at normal priority; they end when the traversal moves on from
    // their level, and hold back while the output reports its queue full.
    bool startTileReaderThread(std::unique_ptr<vd_loader_work> work, vd_zoomoutput_base* output,
                               int level);
    // A thread placing the pieces of a composite image into base until none is left, at
    // normal priority; it takes a loader slot and is counted among the loaders.
    bool startCompositorThread(vd_tile_compositor* compositor, vd_zoom_layer* base, int image);
    // The strip reader of the strip path, at normal priority; it takes a loader slot.
    bool startStripLoaderThread(std::unique_ptr<vd_strip_work> work);
    // The strip reader's times in the last run that started one (zeros before).
    vd_strip_reader_times stripReaderTimes();

    // Producers of save jobs. The job goes to the front of the queue (savers take the
    // oldest); with more than 12 waiting and mayStartSaver, one more saver starts.
    // underLock runs inside the saver lock after the job is queued (the pyramid folder
    // marks the tile saved there). When no saver runs and none may start, the job is
    // written in the calling thread instead of waiting for a saver that never comes;
    // after a cancel it is dropped. End markers are pushed by endRun only.
    void pushSaveJob(std::unique_ptr<vd_tile_saver> job, bool mayStartSaver = true,
                     const std::function<void()>& underLock = {});
    // Jobs waiting, counted under the saver lock (the folder's queue-full test).
    int queuedSaveJobs();

    // The feeder: waits up to waitMs for records, then takes up to maxCount of them,
    // oldest first, and sets the backlog flag from what is left.
    vd_take_result takeLoadedTiles(std::vector<vd_loaded_tile>* out, size_t maxCount, int waitMs);
    // Feeding is over (all tiles taken, or stopped early): the traversal hands out no
    // more positions and every loader wait ends.
    void stopFeeding();
    bool isStopped() const { return stop_.load(); }
    int queuedLoadedTiles();

    void setBacklog(bool on) { backlog_.store(on); }
    bool isBacklogged() const { return backlog_.load(); }
    // Writers with job lists of their own report how many jobs wait after each take, as
    // the savers do for the saver queue: their jobs hold the loaders back alike.
    void reportWaitingSaveJobs(int waiting) { updateBacklog(waiting > kBacklogAbove); }

    // For tests: every loader wait lasts up to ms instead of its own step (0: its own
    // step). A step longer than a test's bound shows which waits end by being woken.
    void setLoaderStepForTesting(int ms) { loaderStepForTesting_.store(ms); }

    // From any thread, at any time.
    void cancel();
    bool isCancelled() const { return cancel_.load(); }
    void clearCancel() { cancel_.store(false); }

    // End of a run: stops feeding, queues the end marker behind every pending job (after
    // a cancel, instead of them: they are dropped unwritten), joins the saver threads and
    // then the loader threads. Jobs no saver took (none ran, or they were queued behind
    // the marker) are written here unless the run was cancelled. Both counts are then 0.
    void endRun();

    int runningSavers() const { return runningSavers_.load(); }
    int runningLoaders() const { return runningLoaders_.load(); }
    int startedSavers() const { return startedSavers_.load(); }
    int usedLoaderSlots() const { return usedLoaderSlots_.load(); }

    vd_platform::vd_critical_section& tileLock() { return tileLock_; }
    vd_platform::vd_critical_section& saverLock() { return saverLock_; }
    vd_platform::vd_event& tileReadyEvent() { return tileReadyEvent_; }

    // The one writer of tile files, for saver threads and outputs writing in their own
    // thread alike: the job encodes its payload into memory, then the file is created,
    // written whole and closed, and removed again on any failure, so no empty or cut tile
    // is left. A failure reaches the job's error output; one that every later write would
    // meet too (full disk, quota, size limit, read-only or failing device) also stops the
    // run on these threads as a cancel does. False when the tile was not written.
    bool runSaveJob(vd_tile_saver& job);

private:
    void saverThread();
    void rawTileThread(std::unique_ptr<vd_loader_work> work, bool extra);
    void mergedRawTileThread(std::unique_ptr<vd_loader_work> work, bool extra);
    void tileReaderThread(std::unique_ptr<vd_loader_work> work, vd_ptr<vd_zoomoutput_base> output,
                          int level);
    void stripLoaderThread(std::unique_ptr<vd_strip_work> work);
    void compositorThread(vd_tile_compositor* compositor, vd_zoom_layer* base, int image);

    // Sleeps up to ms; false (at once) when the run is stopped or cancelled.
    bool pause(int ms);
    // The same, but also ends as soon as stillWaiting() turns false: back-pressure waits
    // end when the queue they wait on drains, the step being only their longest wait.
    // stillWaiting runs under wakeMutex_ and may read atomics only.
    bool pauseWhile(int ms, const std::function<bool()>& stillWaiting);
    // The backlog flag as a saver or the feeder sees it now; a wait on it is woken when
    // it clears.
    void updateBacklog(bool on);
    bool halted() const { return stop_.load() || cancel_.load(); }
    void wakeAll();
    void queueRecord(vd_loaded_tile&& record);
    // Loads the tile at the traversal's next position into record; false when the
    // traversal has no more or the load fails.
    bool loadNextTile(vd_loader_work& work, vd_loaded_tile* record);
    void loaderEnded();
    bool startSaverThreadLocked();  // saverLock held
    bool launch(std::function<void()> fn, vd_platform::vd_thread_priority priority,
                std::atomic<int>* counter, bool saver);
    void joinAll();
    void writeLeftoverJobs();
    // Empties the saver and tile queues; their jobs and records are dropped unrun.
    void dropQueues();

    vd_platform::vd_critical_section saverLock_{2000};
    vd_platform::vd_critical_section tileLock_{2000};
    vd_platform::vd_event saverEvent_;
    vd_platform::vd_event tileReadyEvent_;
    std::deque<std::unique_ptr<vd_tile_saver>> saverQueue_;  // guarded by saverLock_
    std::deque<vd_loaded_tile> loadedTileQueue_;             // guarded by tileLock_
    // The size of loadedTileQueue_, written under tileLock_, read by waits that must not
    // take that lock.
    std::atomic<int> loadedQueued_{0};

    std::atomic<bool> cancel_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> backlog_{false};
    std::atomic<bool> ycbcr_{false};
    std::atomic<bool> rawMode_{false};
    std::atomic<int> runningSavers_{0};
    std::atomic<int> runningLoaders_{0};
    std::atomic<int> startedSavers_{0};
    std::atomic<int> saverThreadLimit_{0};
    std::atomic<int> usedLoaderSlots_{0};
    std::atomic<int> loaderThreadCount_{0};
    std::atomic<int> loaderStepForTesting_{0};

    std::mutex timesMutex_;
    vd_strip_reader_times stripTimes_;  // guarded by timesMutex_

    std::mutex wakeMutex_;
    std::condition_variable wakeCond_;

    std::mutex threadsMutex_;  // the thread lists and whether new threads may start
    bool closed_ = false;
    std::vector<std::thread> saverThreads_;
    std::vector<std::thread> loaderThreads_;

    vd_tile_order traversal_;
};

// The process-wide set, created on first use and kept until exit.
vd_engine_threads& engineThreads();
