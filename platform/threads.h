// Threads, locks, events and counters of the converter, over the C++ runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vd_platform {

// A lock that spins a little before it blocks: most hold times in the engine are a few
// hundred instructions (a queue push or pop), far shorter than a sleep and wake-up.
class vd_critical_section {
public:
    explicit vd_critical_section(int spinCount = 2000) : spinCount_(spinCount) {}
    vd_critical_section(const vd_critical_section&) = delete;
    vd_critical_section& operator=(const vd_critical_section&) = delete;

    void enter();
    bool tryEnter() { return mutex_.try_lock(); }
    void leave() { mutex_.unlock(); }

    // Standard Lockable names so std::scoped_lock and condition variables work too.
    void lock() { enter(); }
    bool try_lock() { return tryEnter(); }
    void unlock() { leave(); }

private:
    std::mutex mutex_;
    int spinCount_;
};

// Holds a critical section for a scope; leaves it on every exit path.
class vd_scoped_lock {
public:
    explicit vd_scoped_lock(vd_critical_section& cs) : cs_(&cs) { cs_->enter(); }
    ~vd_scoped_lock() { scopedLeave(); }
    vd_scoped_lock(const vd_scoped_lock&) = delete;
    vd_scoped_lock& operator=(const vd_scoped_lock&) = delete;

    // Leaves early; the destructor then does nothing.
    void scopedLeave() {
        if (cs_) {
            cs_->leave();
            cs_ = nullptr;
        }
    }

private:
    vd_critical_section* cs_;
};

// Auto-reset event: one signal releases exactly one waiter (or the next one to wait),
// and the event resets itself as that waiter leaves.
class vd_event {
public:
    vd_event() = default;
    vd_event(const vd_event&) = delete;
    vd_event& operator=(const vd_event&) = delete;

    void signal();
    void reset();
    // Waits until signalled or until timeoutMs have passed (negative: no limit).
    // True when the wait ended by a signal.
    bool wait(int timeoutMs = -1);

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool signalled_ = false;
};

using vd_atomic_counter = std::atomic<int>;

enum class vd_thread_priority { belowNormal, normal, aboveNormal };

// Starts fn on a new thread that first sets its own priority. Raising a priority needs
// privileges; a refused raise is silent apart from one diagnostic per process.
std::thread startThread(std::function<void()> fn, vd_thread_priority priority);

// Applies a priority to the calling thread; false when the system refused it.
bool setCurrentThreadPriority(vd_thread_priority priority);

void sleepMs(int milliseconds);

// Processor time the calling thread has used, in seconds (for timing reports).
double threadCpuSeconds();
// Wall time since start, in seconds.
double secondsSince(std::chrono::steady_clock::time_point start);

// Number of processors this process may run on (at least 1).
int processorCount();

// Runs work(from, to) over [0, count) split into even ranges, one a thread, on up to eight
// threads (the first range on the calling thread), and returns when all are done; on the
// calling thread alone below 256 items. For many small reads, such as the headers of a
// level's tiles, whose waits for the disk a few threads hide.
void runInRanges(size_t count, const std::function<void(size_t, size_t)>& work);

// Bytes of physical memory of the machine; 0 when the system does not say.
uint64_t physicalMemoryBytes();

}  // namespace vd_platform
