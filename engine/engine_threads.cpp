#include "engine/engine_threads.h"

#include "engine/tile_compositor.h"
#include "engine/zoom_layer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>


#include "core/output.h"
#include "core/stream.h"
#include "core/text.h"
#include "platform/files.h"

using vd_platform::sleepMs;
using vd_platform::vd_critical_section;
using vd_platform::vd_scoped_lock;
using vd_platform::vd_thread_priority;

vd_engine_threads& engineThreads() {
    // Never destroyed: a thread still running at exit must not find its locks gone.
    static vd_engine_threads* const instance = new vd_engine_threads();
    return *instance;
}

vd_engine_threads::vd_engine_threads() = default;

vd_engine_threads::~vd_engine_threads() {
    cancel();
    releaseThreading();
}

// --- run set-up -------------------------------------------------------------------------

void vd_engine_threads::initThreading() {
    releaseThreading();
    {
        std::lock_guard<std::mutex> guard(threadsMutex_);
        closed_ = false;
    }
    startedSavers_.store(0);
    usedLoaderSlots_.store(0);
    backlog_.store(false);
    {
        std::lock_guard<std::mutex> guard(wakeMutex_);
        stop_.store(false);
    }
    saverEvent_.reset();
    tileReadyEvent_.reset();
    std::lock_guard<std::mutex> guard(timesMutex_);
    stripTimes_ = {};
}

void vd_engine_threads::releaseThreading() {
    bool anyThread;
    {
        std::lock_guard<std::mutex> guard(threadsMutex_);
        anyThread = !saverThreads_.empty() || !loaderThreads_.empty();
    }
    if (anyThread)
        endRun();  // a run that was never ended: end it rather than leave threads behind
    dropQueues();
}

void vd_engine_threads::dropQueues() {
    std::deque<std::unique_ptr<vd_tile_saver>> jobs;
    std::deque<vd_loaded_tile> records;
    {
        vd_scoped_lock lock(saverLock_);
        jobs.swap(saverQueue_);
    }
    {
        vd_scoped_lock lock(tileLock_);
        records.swap(loadedTileQueue_);
        loadedQueued_.store(0);
    }
    // Destroyed outside the locks: releasing tiles and payloads can be slow.
}

void vd_engine_threads::setSaverThreadLimit(int n) {
    saverThreadLimit_.store(std::clamp(n, 0, kMaxThreads));
}

void vd_engine_threads::setLoaderThreadCount(int n) {
    loaderThreadCount_.store(std::clamp(n, 0, kMaxThreads));
}

// --- starting threads -------------------------------------------------------------------

bool vd_engine_threads::launch(std::function<void()> fn, vd_thread_priority priority,
                               std::atomic<int>* counter, bool saver) {
    std::lock_guard<std::mutex> guard(threadsMutex_);
    if (closed_)
        return false;
    // Counted before it starts: the end of the run must never see 0 while a thread that
    // was asked for has yet to run its first line.
    counter->fetch_add(1);
    try {
        auto& list = saver ? saverThreads_ : loaderThreads_;
        list.push_back(vd_platform::startThread(std::move(fn), priority));
    } catch (const std::system_error&) {
        counter->fetch_sub(1);
        return false;
    }
    return true;
}

bool vd_engine_threads::startSaverThread() {
    vd_scoped_lock lock(saverLock_);
    return startSaverThreadLocked();
}

bool vd_engine_threads::startSaverThreadLocked() {
    if (startedSavers_.load() >= saverThreadLimit_.load())
        return false;
    if (!launch([this] { saverThread(); }, vd_thread_priority::aboveNormal, &runningSavers_, true))
        return false;
    startedSavers_.fetch_add(1);
    return true;
}

bool vd_engine_threads::startLoaderThread(std::unique_ptr<vd_loader_work> work, bool merged) {
    const int slot = usedLoaderSlots_.load();
    if (slot >= loaderThreadCount_.load())
        return false;
    const bool extra = slot >= kExtraLoaderFromSlot;
    // std::function needs a copyable callable: the work travels as a shared owner.
    auto shared = std::make_shared<std::unique_ptr<vd_loader_work>>(std::move(work));
    auto body = [this, shared, extra, merged] {
        if (merged)
            mergedRawTileThread(std::move(*shared), extra);
        else
            rawTileThread(std::move(*shared), extra);
    };
    if (!launch(std::move(body), vd_thread_priority::belowNormal, &runningLoaders_, false))
        return false;
    usedLoaderSlots_.fetch_add(1);
    return true;
}

bool vd_engine_threads::startTileReaderThread(std::unique_ptr<vd_loader_work> work,
                                              vd_zoomoutput_base* output, int level) {
    if (usedLoaderSlots_.load() >= loaderThreadCount_.load())
        return false;
    auto shared = std::make_shared<std::unique_ptr<vd_loader_work>>(std::move(work));
    vd_ptr<vd_zoomoutput_base> out(output);
    auto body = [this, shared, out, level] { tileReaderThread(std::move(*shared), out, level); };
    if (!launch(std::move(body), vd_thread_priority::normal, &runningLoaders_, false))
        return false;
    usedLoaderSlots_.fetch_add(1);
    return true;
}

bool vd_engine_threads::startCompositorThread(vd_tile_compositor* compositor,
                                              vd_zoom_layer* base, int image) {
    if (!compositor || !base || usedLoaderSlots_.load() >= loaderThreadCount_.load())
        return false;
    vd_ptr<vd_tile_compositor> held(compositor);
    vd_ptr<vd_zoom_layer> level(base);
    auto body = [this, held, level, image] { compositorThread(held.get(), level.get(), image); };
    if (!launch(std::move(body), vd_thread_priority::normal, &runningLoaders_, false))
        return false;
    usedLoaderSlots_.fetch_add(1);
    return true;
}

void vd_engine_threads::compositorThread(vd_tile_compositor* compositor, vd_zoom_layer* base,
                                         int image) {
    for (;;) {
        if (cancel_.load())
            compositor->cancel();
        if (!compositor->loadNextPieces(image, base))
            break;
    }
    loaderEnded();
}

bool vd_engine_threads::startStripLoaderThread(std::unique_ptr<vd_strip_work> work) {
    auto shared = std::make_shared<std::unique_ptr<vd_strip_work>>(std::move(work));
    auto body = [this, shared] { stripLoaderThread(std::move(*shared)); };
    // Counted among the loaders, so the feeder sees when nothing more can come.
    if (!launch(std::move(body), vd_thread_priority::normal, &runningLoaders_, false))
        return false;
    usedLoaderSlots_.fetch_add(1);
    return true;
}

// --- waiting ----------------------------------------------------------------------------

bool vd_engine_threads::pause(int ms) {
    if (const int step = loaderStepForTesting_.load(); step > 0)
        ms = step;
    std::unique_lock<std::mutex> guard(wakeMutex_);
    wakeCond_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return halted(); });
    return !halted();
}

bool vd_engine_threads::pauseWhile(int ms, const std::function<bool()>& stillWaiting) {
    if (const int step = loaderStepForTesting_.load(); step > 0)
        ms = step;
    std::unique_lock<std::mutex> guard(wakeMutex_);
    wakeCond_.wait_for(guard, std::chrono::milliseconds(ms),
                       [this, &stillWaiting] { return halted() || !stillWaiting(); });
    return !halted();
}

void vd_engine_threads::updateBacklog(bool on) {
    // Only the change to clear wakes anyone: the waits on the flag hold back while it is
    // set. wakeMutex_ is the innermost lock, so this may run under tileLock or saverLock.
    if (backlog_.exchange(on) && !on)
        wakeAll();
}

void vd_engine_threads::wakeAll() {
    {
        // Taken so that a pause between its test and its wait cannot miss the change.
        std::lock_guard<std::mutex> guard(wakeMutex_);
    }
    wakeCond_.notify_all();
}

void vd_engine_threads::cancel() {
    cancel_.store(true);
    wakeAll();
    tileReadyEvent_.signal();
    saverEvent_.signal();
}

void vd_engine_threads::stopFeeding() {
    traversal_.setFinished();
    stop_.store(true);
    wakeAll();
}

// --- save jobs --------------------------------------------------------------------------

void vd_engine_threads::pushSaveJob(std::unique_ptr<vd_tile_saver> job, bool mayStartSaver,
                                    const std::function<void()>& underLock) {
    if (!job || job->isEndMarker())
        return;
    {
        vd_scoped_lock lock(saverLock_);
        if (cancel_.load()) {
            if (underLock)
                underLock();
            return;  // dropped: the run is being cancelled
        }
        bool taken = runningSavers_.load() > 0;
        if (!taken)
            taken = startSaverThreadLocked();
        if (taken) {
            saverQueue_.push_front(std::move(job));
            if (mayStartSaver && static_cast<int>(saverQueue_.size()) > kExtraSaverAbove)
                startSaverThreadLocked();
            if (underLock)
                underLock();
            saverEvent_.signal();
            return;
        }
        if (underLock)
            underLock();
    }
    // No saver runs and none may start: queued, the job would wait for nobody while the
    // output reports its queue full.
    runSaveJob(*job);
}

int vd_engine_threads::queuedSaveJobs() {
    vd_scoped_lock lock(saverLock_);
    return static_cast<int>(saverQueue_.size());
}

bool vd_engine_threads::runSaveJob(vd_tile_saver& job) {
    vd_ptr<vd_stream> memory;
    int error = 0;
    const char* failure = nullptr;
    if (createMemoryWriteStream(vd_memoryWriteStream::kDefaultGrowthStep, &memory) !=
            kStreamOk ||
        !job.encodePayload(memory.get())) {
        failure = "Failed to write tile file %s\n";
    } else {
        const auto* bytes = static_cast<const vd_memoryWriteStream*>(memory.get());
        bool created = false;
        error = vd_platform::writeWholeFile(job.path, bytes->data(), bytes->size(), &created);
        if (error != 0 && !created)
            failure = job.getPayloadType() == kPixelUnused ? "Cannot create raw output path %s\n"
                                                 : "Failed to create tile file %s\n";
        else if (error != 0)
            failure = "Failed to write tile file %s\n";
    }
    if (!failure)
        return true;
    if (job.errorOutput) {
        const int n = std::snprintf(nullptr, 0, failure, job.path.c_str());
        std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
        std::snprintf(text.data(), text.size() + 1, failure, job.path.c_str());
        job.errorOutput->addError(text);
    }
    if (vd_platform::isLastingWriteError(error)) {
        // Only the first writer to meet it says why the run stopped.
        if (!isCancelled() && job.errorOutput)
            job.errorOutput->addError(std::string("Writing stopped: ") + std::strerror(error) +
                                      "\n");
        cancel();
    }
    return false;
}

void vd_engine_threads::saverThread() {
    std::unique_lock<vd_critical_section> lock(saverLock_, std::defer_lock);
    for (;;) {
        saverEvent_.wait(kSaverPollMs);
        lock.lock();
        bool stopping = false;
        for (;;) {
            if (cancel_.load()) {
                stopping = true;
                break;
            }
            if (saverQueue_.empty())
                break;
            if (saverQueue_.back()->isEndMarker()) {
                // Left in the queue for the other savers.
                stopping = true;
                break;
            }
            std::unique_ptr<vd_tile_saver> job = std::move(saverQueue_.back());
            saverQueue_.pop_back();
            lock.unlock();
            runSaveJob(*job);
            job.reset();
            lock.lock();
            // The flag says how many jobs wait now, not when this one was taken: other
            // savers may have emptied the queue meanwhile, and a stale "backlogged" left
            // by the last saver to finish would hold the strip reader back for good.
            updateBacklog(static_cast<int>(saverQueue_.size()) > kBacklogAbove);
        }
        lock.unlock();
        if (stopping) {
            saverEvent_.signal();  // the next saver wakes and meets the marker too
            break;
        }
    }
    runningSavers_.fetch_sub(1);
}

// --- loaded tiles -----------------------------------------------------------------------

int vd_engine_threads::queuedLoadedTiles() {
    vd_scoped_lock lock(tileLock_);
    return static_cast<int>(loadedTileQueue_.size());
}

void vd_engine_threads::queueRecord(vd_loaded_tile&& record) {
    {
        vd_scoped_lock lock(tileLock_);
        loadedTileQueue_.push_front(std::move(record));
        loadedQueued_.store(static_cast<int>(loadedTileQueue_.size()));
    }
    tileReadyEvent_.signal();
}

void vd_engine_threads::loaderEnded() {
    {
        // Under the lock, so the feeder never sees an empty queue with this thread still
        // counted and then misses its last signal.
        vd_scoped_lock lock(tileLock_);
        runningLoaders_.fetch_sub(1);
    }
    tileReadyEvent_.signal();
}

vd_take_result vd_engine_threads::takeLoadedTiles(std::vector<vd_loaded_tile>* out,
                                                  size_t maxCount, int waitMs) {
    if (cancel_.load())
        return vd_take_result::cancelled;
    if (queuedLoadedTiles() == 0)
        tileReadyEvent_.wait(waitMs);
    if (cancel_.load())
        return vd_take_result::cancelled;
    size_t taken = 0;
    {
        vd_scoped_lock lock(tileLock_);
        while (!loadedTileQueue_.empty() && taken < maxCount) {
            out->push_back(std::move(loadedTileQueue_.back()));
            loadedTileQueue_.pop_back();
            ++taken;
        }
        const size_t left = loadedTileQueue_.size();
        loadedQueued_.store(static_cast<int>(left));
        if (taken > 0)
            updateBacklog(left > static_cast<size_t>(kBacklogAbove));
        else if (left == 0 && runningLoaders_.load() == 0)
            return vd_take_result::exhausted;
    }
    if (taken == 0)
        return vd_take_result::timedOut;
    // A loader may be holding back on the queue's length: it goes on now, not at the end
    // of its step.
    wakeAll();
    return vd_take_result::records;
}

// --- loader threads ---------------------------------------------------------------------

bool vd_engine_threads::loadNextTile(vd_loader_work& work, vd_loaded_tile* record) {
    vd_tile_pos pos;
    if (traversal_.next(&pos, &record->place) || pos.x < 0 || pos.y < 0)
        return false;
    record->x = pos.x;
    record->y = pos.y;
    return work.loadTile(pos.x, pos.y, record);
}

void vd_engine_threads::rawTileThread(std::unique_ptr<vd_loader_work> work, bool extra) {
    bool ready = false;
    if (!work) {
        std::fputs("Loader not passed to loader thread\n", stderr);
    } else {
        vd_scoped_lock lock(tileLock_);
        ready = work->begin();
    }
    int waits = 0;
    while (ready && !halted()) {
        bool go = true;
        while (go && queuedLoadedTiles() > kRawLoaderWaitAbove) {
            tileReadyEvent_.signal();
            go = pause(kLoaderPauseMs);
        }
        if (!go)
            break;
        vd_loaded_tile record;
        if (!loadNextTile(*work, &record))
            break;
        queueRecord(std::move(record));
        if (queuedLoadedTiles() >= kRawLoaderSlowFrom || backlog_.load()) {
            pause(kLoaderPauseMs);
            if (extra && ++waits >= kExtraLoaderWaits)
                break;
        }
    }
    work.reset();
    loaderEnded();
}

void vd_engine_threads::mergedRawTileThread(std::unique_ptr<vd_loader_work> work, bool extra) {
    bool ready = false;
    if (!work) {
        std::fputs("Loader not passed to loader thread\n", stderr);
    } else if (!traversal_.isFinished()) {
        vd_scoped_lock lock(tileLock_);
        ready = work->begin();
    }
    int waits = 0;
    while (ready && !halted()) {
        vd_tile_pos tl, tr, bl, br;
        vd_loaded_tile record;
        const int mask = traversal_.nextQuad(&tl, &tr, &bl, &br, &record.place);
        if (mask == 0 || tl.x < 0 || tl.y < 0)
            break;
        record.x = tl.x / 2;
        record.y = tl.y / 2;
        if (!work->loadQuad(tl, tr, bl, br, mask, &record))
            break;
        queueRecord(std::move(record));
        const int queued = queuedLoadedTiles();
        if (queued > kMergedLoaderSlowAbove || backlog_.load()) {
            pause(kLoaderPauseMs);
            if (extra && queued > kMergedLoaderSlowAbove && ++waits >= kExtraLoaderWaits)
                break;
        }
    }
    work.reset();
    loaderEnded();
}

void vd_engine_threads::tileReaderThread(std::unique_ptr<vd_loader_work> work,
                                         vd_ptr<vd_zoomoutput_base> output, int level) {
    bool ready = false;
    if (!work)
        std::fputs("Loader not passed to loader thread\n", stderr);
    else
        ready = work->begin();
    while (ready && !halted()) {
        if (traversal_.getLevel() != level)
            break;
        vd_loaded_tile record;
        if (!loadNextTile(*work, &record))
            break;
        int queued;
        {
            vd_scoped_lock lock(tileLock_);
            loadedTileQueue_.push_front(std::move(record));
            queued = static_cast<int>(loadedTileQueue_.size());
            loadedQueued_.store(queued);
            // Held back with the lock taken: the feeder, which fills the output's queue,
            // waits too. The savers drain that queue without this lock.
            if (queued <= kTileReaderSlowAbove && output) {
                while (!halted() && output->isQueueFull())
                    sleepMs(kQueueFullPollMs);
            }
            tileReadyEvent_.signal();
        }
        // Held back until the feeder has taken the queue down to the threshold or the
        // savers have cleared the backlog; the step is only the longest wait. Several
        // readers sleeping out whole steps left the feeder idle between bursts.
        auto holdBack = [this] {
            return loadedQueued_.load() > kTileReaderSlowAbove || backlog_.load();
        };
        if (queued > kTileReaderSlowAbove || backlog_.load())
            pauseWhile(kTileReaderPauseMs, holdBack);
    }
    work.reset();
    loaderEnded();
}

vd_strip_reader_times vd_engine_threads::stripReaderTimes() {
    std::lock_guard<std::mutex> guard(timesMutex_);
    return stripTimes_;
}

using vd_platform::secondsSince;
using vd_platform::threadCpuSeconds;

void vd_engine_threads::stripLoaderThread(std::unique_ptr<vd_strip_work> work) {
    const auto wallStart = std::chrono::steady_clock::now();
    const double cpuStart = threadCpuSeconds();
    double heldBack = 0.0;
    auto failed = [this, &work](const char* what) {
        vd_loaded_tile error;
        error.message = failureLine(what, work ? work->failureReason() : std::string());
        queueRecord(std::move(error));
    };
    if (!work) {
        std::fputs("Loader not passed to stripLoader thread\n", stderr);
    } else if (!work->begin()) {
        failed(kStripReaderFailed);
    } else {
        const int strips = work->stripCount();
        bool complete = true;
        for (int s = 0; s < strips && complete; ++s) {
            if (halted()) {
                complete = false;
                break;
            }
            std::vector<vd_loaded_tile> records;
            if (!work->readStrip(s, &records) && !work->multiLevel()) {
                // A strip that never came because the run stopped is no failure of the
                // reader's.
                if (!halted())
                    failed(kStripReadFailed);
                complete = false;
                break;
            }
            {
                vd_scoped_lock lock(tileLock_);
                for (auto& r : records)
                    loadedTileQueue_.push_front(std::move(r));
                loadedQueued_.store(static_cast<int>(loadedTileQueue_.size()));
            }
            tileReadyEvent_.signal();
            // Both waits end as soon as the feeder or the savers drain their queue: on
            // few cores a reader that slept out whole steps left the encoders idle.
            const auto holdStart = std::chrono::steady_clock::now();
            auto tooManyLoaded = [this] { return loadedQueued_.load() > kStripReaderWaitAbove; };
            while (tooManyLoaded()) {
                tileReadyEvent_.signal();
                if (!pauseWhile(kLoaderPauseMs, tooManyLoaded))
                    break;
            }
            auto backlogged = [this] { return backlog_.load(); };
            while (backlogged() && pauseWhile(kLoaderPauseMs, backlogged)) {
            }
            heldBack += secondsSince(holdStart);
        }
        // Keep the feeder awake until it has taken the last strip's tiles, or has stopped.
        auto anyLoaded = [this] { return loadedQueued_.load() > 0; };
        while (complete && anyLoaded()) {
            tileReadyEvent_.signal();
            if (!pauseWhile(kLoaderPauseMs, anyLoaded))
                break;
        }
    }
    const vd_strip_decode_times decoder = work ? work->end() : vd_strip_decode_times{};
    work.reset();
    {
        std::lock_guard<std::mutex> guard(timesMutex_);
        stripTimes_ = {secondsSince(wallStart), threadCpuSeconds() - cpuStart, heldBack, decoder};
    }
    loaderEnded();
}

// --- end of run -------------------------------------------------------------------------

void vd_engine_threads::joinAll() {
    for (bool savers : {true, false}) {
        for (;;) {
            std::vector<std::thread> threads;
            {
                std::lock_guard<std::mutex> guard(threadsMutex_);
                threads.swap(savers ? saverThreads_ : loaderThreads_);
            }
            if (threads.empty())
                break;
            for (auto& t : threads)
                if (t.joinable())
                    t.join();
        }
    }
}

void vd_engine_threads::writeLeftoverJobs() {
    for (;;) {
        std::unique_ptr<vd_tile_saver> job;
        {
            vd_scoped_lock lock(saverLock_);
            while (!saverQueue_.empty() && !job) {
                job = std::move(saverQueue_.back());
                saverQueue_.pop_back();
                if (job->isEndMarker())
                    job.reset();
            }
        }
        if (!job || cancel_.load())
            return;
        runSaveJob(*job);
    }
}

void vd_engine_threads::endRun() {
    stopFeeding();
    auto marker = std::make_unique<vd_tile_saver>();
    std::deque<std::unique_ptr<vd_tile_saver>> dropped;
    {
        vd_scoped_lock lock(saverLock_);
        if (cancel_.load())
            dropped.swap(saverQueue_);
        saverQueue_.push_front(std::move(marker));
        saverEvent_.signal();
    }
    dropped.clear();
    if (cancel_.load()) {
        vd_scoped_lock lock(tileLock_);
        backlog_.store(false);
    }
    {
        // No thread may start once the joins have begun, or it could be left behind.
        std::lock_guard<std::mutex> guard(threadsMutex_);
        closed_ = true;
    }
    joinAll();
    writeLeftoverJobs();
    dropQueues();
}
