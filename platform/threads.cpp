/*
 * Builds the converter's threading helpers on the C++ runtime and Linux calls. They include a lock
 * that spins before it blocks, an auto-reset event, per-thread nice values, and CPU-time,
 * processor and memory queries. runInRanges splits a count into ranges over at most eight threads
 * and joins them before returning.
 */
#include "platform/threads.h"

#include "platform/checked.h"

#include <sched.h>
#include <time.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace vd_platform {

void vd_critical_section::enter() {
    // Tries the mutex spinCount_ times, with the x86 pause hint between tries, before blocking. A
    // count of 0 or less blocks at once.
    for (int i = 0; i < spinCount_; ++i) {
        if (mutex_.try_lock())
            return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    mutex_.lock();
}

void vd_event::signal() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The flag is set under the mutex so a waiter testing its predicate cannot miss it.
        // Notifying after unlocking spares the woken thread from blocking on the mutex again.
        signalled_ = true;
    }
    cond_.notify_one();
}

void vd_event::reset() {
    std::lock_guard<std::mutex> guard(mutex_);
    signalled_ = false;
}

bool vd_event::wait(int timeoutMs) {
    std::unique_lock<std::mutex> guard(mutex_);
    if (timeoutMs < 0) {
        // The predicate covers spurious wake-ups and a signal that came before the wait.
        cond_.wait(guard, [this] { return signalled_; });
    } else if (!cond_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return signalled_; })) {
        return false;
    }
    // Consuming the flag here makes one signal release one waiter.
    signalled_ = false;
    return true;
}

bool setCurrentThreadPriority(vd_thread_priority priority) {
    int nice = 0;
    switch (priority) {
        case vd_thread_priority::belowNormal: nice = 5; break;
        // Normal makes no system call, so it leaves any nice value set earlier in place.
        case vd_thread_priority::normal: return true;
        case vd_thread_priority::aboveNormal: nice = -5; break;
    }
    // On Linux the nice value belongs to the thread, addressed by its kernel id.
    const id_t tid = static_cast<id_t>(syscall(SYS_gettid));
    if (setpriority(PRIO_PROCESS, tid, nice) == 0)
        return true;
    // exchange lets only the first failure across all threads print.
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        std::fprintf(stderr, "Thread priority not changed: not permitted\n");
    return false;
}

std::thread startThread(std::function<void()> fn, vd_thread_priority priority) {
    // Priority is set on the new thread before fn runs; a refusal does not stop fn.
    return std::thread([fn = std::move(fn), priority]() {
        setCurrentThreadPriority(priority);
        fn();
    });
}

void sleepMs(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds));
}

double threadCpuSeconds() {
    timespec ts{};
    // ts starts zeroed, so a failing call yields 0 seconds.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int processorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors in the calling thread's affinity mask. It falls back to
    // hardware_concurrency, then to 1.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0)
            return n;
    }
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

void runInRanges(size_t count, const std::function<void(size_t, size_t)>& work) {
    // Range i is [count * i / threads, count * (i + 1) / threads). With 1000 items and 8 threads,
    // thread 1 gets 125 to 250 while the caller runs 0 to 125.
    const size_t threads = count < 256 ? 1 : size_t(std::clamp(processorCount(), 1, 8));
    std::vector<std::thread> others;
    for (size_t i = 1; i < threads; ++i)
        others.emplace_back(work, count * i / threads, count * (i + 1) / threads);
    work(0, count / threads);
    for (std::thread& t : others)
        t.join();
}

uint64_t physicalMemoryBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    uint64_t bytes = 0;
    // A product too large for 64 bits saturates at UINT64_MAX.
    return checkedMul(uint64_t(pages), uint64_t(pageSize), &bytes) ? bytes : UINT64_MAX;
}

}  // namespace vd_platform
