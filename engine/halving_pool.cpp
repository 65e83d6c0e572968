#include "engine/halving_pool.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "engine/zoom_layer.h"

namespace {

// Waits are woken by the workers; the step only bounds how late a cancel is seen, since a
// cancel signals nothing here.
constexpr auto kCancelPoll = std::chrono::milliseconds(20);

}  // namespace

vd_halving_pool::vd_halving_pool(int threads, size_t pendingLimit,
                                 std::function<bool()> cancelled)
    : pendingLimit_(pendingLimit > 0 ? pendingLimit : 1), cancelled_(std::move(cancelled)) {
    for (int i = 0; i < threads; ++i) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;  // fewer threads; with none the chain halves in its own thread
        }
    }
}

vd_halving_pool::~vd_halving_pool() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
        for (Job* job : toRun_)
            job->dropped = job->done = true;
        toRun_.clear();
    }
    workReady_.notify_all();
    for (std::thread& t : threads_)
        t.join();
    // The levels and tiles the jobs hold are let go here, on the thread that owns them.
    jobs_.clear();
}

void vd_halving_pool::work() {
    for (;;) {
        Job* job = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            workReady_.wait(lock, [this] { return stopping_ || !toRun_.empty(); });
            if (stopping_)
                return;
            job = toRun_.front();
            toRun_.pop_front();
        }
        if (cancelled_ && cancelled_()) {
            job->dropped = true;
        } else {
            job->reduced = job->level->reduceQuad(job->quad, &job->result);
        }
        // Its tiles are no longer needed; the savers hold their own references.
        job->quad.releaseTiles();
        {
            std::lock_guard<std::mutex> guard(mutex_);
            job->done = true;
        }
        jobDone_.notify_all();
    }
}

void vd_halving_pool::submit(vd_zoom_layer* level, const vd_tileQuad& quad) {
    auto job = std::make_unique<Job>();
    job->level = level;
    job->quad = quad;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        toRun_.push_back(job.get());
        jobs_.push_back(std::move(job));
    }
    workReady_.notify_one();
}

size_t vd_halving_pool::pending() {
    std::lock_guard<std::mutex> guard(mutex_);
    return jobs_.size();
}

bool vd_halving_pool::give(Job& job) {
    if (job.dropped)
        return true;
    return job.level->passReduced(job.reduced, job.result.get(), job.quad.getFirstColumn(),
                                  job.quad.getFirstRow());
}

bool vd_halving_pool::deliverOldest(bool wait, bool* failed) {
    std::unique_ptr<Job> job;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (jobs_.empty())
            return false;
        while (!jobs_.front()->done) {
            if (!wait)
                return false;
            jobDone_.wait_for(lock, kCancelPoll);
            if (!jobs_.front()->done && cancelled_ && cancelled_()) {
                // The quads not yet taken are dropped; one being reduced is waited for.
                for (Job* j : toRun_)
                    j->dropped = j->done = true;
                toRun_.clear();
            }
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
    }
    // Outside the lock: giving a result back places it, which may submit more quads.
    if (!give(*job))
        *failed = true;
    return true;
}

bool vd_halving_pool::drain() {
    const bool was = inside_;
    inside_ = true;
    bool failed = false;
    while (deliverOldest(true, &failed)) {
    }
    inside_ = was;
    return !failed;
}

vd_halving_pool::vd_entry::vd_entry(vd_halving_pool& pool) : pool_(pool) {
    pool_.inside_ = true;
    bool failed = false;
    while (pool_.deliverOldest(false, &failed)) {
    }
    // Too far behind: wait for the oldest quads until the pool is within its bound again.
    while (pool_.pending() >= pool_.pendingLimit_ && !(pool_.cancelled_ && pool_.cancelled_()))
        if (!pool_.deliverOldest(true, &failed))
            break;
    delivered_ = !failed;
}

vd_halving_pool::vd_entry::~vd_entry() { pool_.inside_ = false; }
