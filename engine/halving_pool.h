// Threads that merge and halve complete quads for the level chain, so the thread that
// feeds the chain only places tiles and hands them to the output.
//
// The chain itself stays with its one thread (the feeder): it places tiles, saves quads
// through the output and passes every result down. Only the pixel work of a quad's result
// runs here, on the quad's own copy of its tile references: the tiles were saved (and
// handed to savers) before, and nothing changes a tile after that, so the result is the
// same bytes whichever thread makes it. Results go back to their levels in the order the
// quads were submitted, on the feeder, whenever it enters the chain again; the chain sees
// the same tiles, just later, so nothing that is written depends on the thread count.
//
// The feeder waits when the pool falls more than a bounded number of quads behind, so a
// slow pool holds at most that many quads of tiles. Every wait watches the cancel test;
// after a cancel the threads skip the work and the quads are dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/tile_quad.h"
#include "engine/zoom_tile.h"

class vd_zoom_layer;

class vd_halving_pool {
public:
    // Starts up to threads threads; pendingLimit is the most quads submitted but not yet
    // given back before the feeder waits. cancelled may be called from any thread.
    vd_halving_pool(int threads, size_t pendingLimit, std::function<bool()> cancelled);
    // Drops the quads still pending and joins the threads.
    ~vd_halving_pool();
    vd_halving_pool(const vd_halving_pool&) = delete;
    vd_halving_pool& operator=(const vd_halving_pool&) = delete;

    int threadCount() const { return int(threads_.size()); }

    // ---- The feeder's side: one thread, the one that drives the chain -------------------

    // The result of the complete, saved quad goes to level's next level when it is given
    // back. Never waits.
    void submit(vd_zoom_layer* level, const vd_tileQuad& quad);
    // Gives back every pending result, oldest first, waiting for each in turn, until none
    // is pending (results given back may complete quads of smaller levels; those are
    // waited for too). False when a quad could not be reduced (its level recorded why).
    bool drain();
    size_t pending();
    // True while the feeder is inside the chain on the pool's behalf (see vd_entry): calls
    // the chain makes into itself then place tiles without giving results back.
    bool feederInside() const { return inside_; }

    // The feeder entering the chain from outside: the results finished so far are given
    // back first, oldest first up to the first one still being made, and while the pool
    // is too far behind the feeder waits for it.
    class vd_entry {
    public:
        explicit vd_entry(vd_halving_pool& pool);
        ~vd_entry();
        vd_entry(const vd_entry&) = delete;
        vd_entry& operator=(const vd_entry&) = delete;
        // False when a result given back on entry had failed.
        bool delivered() const { return delivered_; }

    private:
        vd_halving_pool& pool_;
        bool delivered_ = true;
    };

private:
    struct Job {
        vd_ptr<vd_zoom_layer> level;
        vd_tileQuad quad;
        vd_tile_ptr result;
        bool reduced = false;
        bool dropped = false;  // cancelled before its turn: nothing to give back
        bool done = false;     // guarded by mutex_
    };

    void work();
    // Gives back the oldest job when it is done; with wait, waits for it first. False when
    // nothing was given back.
    bool deliverOldest(bool wait, bool* failed);
    bool give(Job& job);

    const size_t pendingLimit_;
    const std::function<bool()> cancelled_;
    std::mutex mutex_;
    std::condition_variable workReady_;  // workers: a job to run, or the pool stops
    std::condition_variable jobDone_;    // the feeder: the oldest job may be done
    std::deque<std::unique_ptr<Job>> jobs_;  // submission order; guarded by mutex_
    std::deque<Job*> toRun_;                 // not yet taken by a worker; guarded by mutex_
    bool stopping_ = false;                  // guarded by mutex_
    bool inside_ = false;                    // the feeder's own
    std::vector<std::thread> threads_;
};
