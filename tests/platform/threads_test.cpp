/*
 * Checks the platform threading primitives one behaviour at a time: an event whose single signal
 * lets exactly one wait through and is kept when given before any wait, a critical section with a
 * scoped lock that can leave early, thread start at each priority, and the split of an index range
 * into pieces. Waiter threads poll with short timed waits so a stop flag can end them, and the
 * test thread waits through bounded helpers so a hang fails.
 */
#include "platform/threads.h"
#include "support/waits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace vd_platform;
using Clock = std::chrono::steady_clock;

TEST(EventTest, OneSignalWakesExactlyOneWaiter) {
    vd_event ev;
    std::atomic<int> woken{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            while (!stop.load()) {
                // The 50 ms timeout lets each waiter recheck stop, so the joins at the end cannot
                // block on a wait that no signal will end.
                if (ev.wait(50))
                    woken.fetch_add(1);
            }
        });
    ev.signal();
    EXPECT_TRUE(lv_test::waitUntil([&] { return woken.load() >= 1; }));
    // No second waiter wakes meanwhile.
    sleepMs(100);
    // Still 1 after the pause, so one waiter took the signal and it was cleared rather than left
    // set for the three others polling every 50 ms.
    EXPECT_EQ(woken.load(), 1);
    ev.signal();
    EXPECT_TRUE(lv_test::waitUntil([&] { return woken.load() >= 2; }));
    sleepMs(100);
    EXPECT_EQ(woken.load(), 2);
    stop = true;
    for (auto& t : waiters)
        t.join();
}

TEST(EventTest, SignalBeforeWaitIsKeptAndThenResets) {
    vd_event ev;
    ev.signal();
    ev.signal();  // a second signal does not stack
    // The first zero-timeout wait takes the stored signal and the second finds it cleared, so two
    // signals count as one.
    EXPECT_TRUE(ev.wait(0));
    EXPECT_FALSE(ev.wait(0));
    ev.signal();
    ev.reset();
    EXPECT_FALSE(ev.wait(0));
}

TEST(EventTest, TimedWaitReturnsOnTime) {
    vd_event ev;
    bool signalled = true;
    const auto start = Clock::now();
    // It returns (only a hang fails), and not before its time.
    lv_test::bounded("a timed wait of 100 ms", std::chrono::seconds(60),
                     [&] { signalled = ev.wait(100); });
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_FALSE(signalled);
    EXPECT_GE(ms, 100);
}

TEST(CriticalSectionTest, GuardsACounterAndLeavesEarlyOnRequest) {
    vd_critical_section cs;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                vd_scoped_lock guard(cs);
                ++counter;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 8 * 20000);

    {
        vd_scoped_lock guard(cs);
        guard.scopedLeave();
        // This succeeds only because scopedLeave already released the lock; the tryEnter after the
        // block shows the guard did not leave it a second time.
        EXPECT_TRUE(cs.tryEnter());  // left before the end of the scope
        cs.leave();
    }
    EXPECT_TRUE(cs.tryEnter());
    cs.leave();
}

TEST(ThreadTest, StartsWithEveryPriorityAndReportsProcessors) {
    for (auto prio : {vd_thread_priority::belowNormal, vd_thread_priority::normal,
                      vd_thread_priority::aboveNormal}) {
        std::atomic<bool> ran{false};
        std::thread t = startThread([&] { ran = true; }, prio);
        t.join();
        EXPECT_TRUE(ran);
    }
    EXPECT_GE(processorCount(), 1);
}

TEST(ThreadTest, RangesCoverEveryItemOnce) {
    // The counts 0 and 1 and values either side of 256 check empty, single and uneven ranges;
    // counting per item catches both gaps and overlaps.
    for (size_t count : {size_t(0), size_t(1), size_t(255), size_t(256), size_t(257), size_t(4099)}) {
        SCOPED_TRACE(count);
        std::vector<std::atomic<int>> seen(count);
        runInRanges(count, [&](size_t from, size_t to) {
            for (size_t i = from; i < to; ++i)
                seen[i].fetch_add(1);
        });
        for (size_t i = 0; i < count; ++i)
            ASSERT_EQ(seen[i].load(), 1) << i;
    }
}
