// Waiting for events in tests that start threads. A test waits for the event itself under a
// bound that a loaded machine meets many times over, so that only a hang fails it, never a
// slow or busy machine; how quick something is belongs in bench/.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

namespace lv_test {

// Polls condition until it holds; false when it still did not after limit.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs fn and gives up on the whole binary when it has not ended within limit: a hang must
// show as a failure, not as a stalled suite.
inline void bounded(const char* what, std::chrono::seconds limit, const std::function<void()>& fn) {
    std::promise<void> done;
    auto ended = done.get_future();
    std::thread t([&] {
        fn();
        done.set_value();
    });
    if (ended.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "HANG: %s did not end within %lld s\n", what,
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    t.join();
}

// Holds a test source's reads from the from-th on (counting from 1; 0 holds none) until the
// test releases them: what the test does meanwhile, a cancel, comes at a known point of the
// run, however late its own thread gets to run.
struct ReadHold {
    std::atomic<int> from{0};
    std::atomic<bool> released{false};

    // Called by the source with the number of the read it is making.
    void at(int read) const {
        const int first = from.load();
        while (first > 0 && read >= first && !released.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

}  // namespace lv_test
