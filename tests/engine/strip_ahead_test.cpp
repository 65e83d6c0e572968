// Strips decoded ahead on a thread of their own: the buffers of a strip are never written
// while the cutter still reads them, strips come in order, failures carry the reader's
// reason, and the thread ends whatever it is waiting for. Runs in the ThreadSanitizer
// stage, where a buffer written while lent is a reported race as well as wrong pixels.
#include "engine/strip_ahead.h"
#include "support/waits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 97;
constexpr int kRows = 13;

// Writes the strip's number into every byte of its buffers, a row at a time with a pause
// now and then, so that a decode overlapping a cut is caught in the act.
bool fillWithStrip(vd_strip_buffers& b, int strip) {
    for (int i = 0; i < 3; ++i) {
        if (!b.planes[i])
            b.planes[i].attach(newImageContainer());
        if (!b.planes[i] || !b.planes[i]->createForOverwrite(kPixelPlaneY + i, kWidth, kRows))
            return false;
        uint8_t* data = nullptr;
        int step = 0;
        b.planes[i]->lock(&data, &step);
        for (int r = 0; r < kRows; ++r) {
            std::memset(data + ptrdiff_t(r) * step, strip & 0xFF, kWidth);
            if ((strip + r) % 5 == 0)
                std::this_thread::yield();
        }
        b.planes[i]->unlock();
    }
    return true;
}

// Every byte of every buffer holds the strip's number.
bool holdsStrip(const vd_strip_buffers& b, int strip) {
    for (const auto& p : b.planes) {
        if (!p || p->getWidth() != kWidth || p->getHeight() != kRows)
            return false;
        const uint8_t* data = nullptr;
        int step = 0;
        p->lockConst(&data, &step);
        bool same = true;
        for (int r = 0; r < kRows && same; ++r)
            for (int x = 0; x < kWidth && same; ++x)
                same = data[ptrdiff_t(r) * step + x] == (strip & 0xFF);
        p->unlock();
        if (!same)
            return false;
    }
    return true;
}

}  // namespace

TEST(StripDecodeAhead, LentBuffersAreNeverDecodedIntoAndStripsComeInOrder) {
    constexpr int kStrips = 300;
    std::atomic<int> next{0};
    vd_strip_decode_ahead::Source source;
    source.decode = [&](vd_strip_buffers& b) { return fillWithStrip(b, next.fetch_add(1)); };
    vd_strip_decode_ahead ahead(kStrips, source);
    ASSERT_TRUE(ahead.start());
    for (int s = 0; s < kStrips; ++s) {
        vd_strip_buffers* b = nullptr;
        bool ok = false;
        std::string reason;
        ASSERT_TRUE(ahead.take(s, &b, &ok, &reason)) << s;
        ASSERT_TRUE(ok);
        // The cut reads the strip twice with a pause between: a decoder that went on into
        // these buffers would change them under it.
        ASSERT_TRUE(holdsStrip(*b, s)) << s;
        if (s % 7 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_TRUE(holdsStrip(*b, s)) << s;
        ahead.release(s);
    }
    const vd_strip_decode_times times = ahead.end();
    EXPECT_EQ(next.load(), kStrips);
    EXPECT_GT(times.wall, 0.0);
}

TEST(StripDecodeAhead, FailedStripsCarryTheirReasonAndEndDecodingUnlessToldToGoOn) {
    for (const bool keepGoing : {false, true}) {
        SCOPED_TRACE(keepGoing ? "going on" : "stopping");
        std::atomic<int> next{0};
        vd_strip_decode_ahead::Source source;
        source.decode = [&](vd_strip_buffers& b) {
            const int s = next.fetch_add(1);
            return fillWithStrip(b, s) && s != 2;
        };
        source.reason = [&] { return "strip " + std::to_string(next.load() - 1) + " is damaged"; };
        source.keepGoing = keepGoing;
        vd_strip_decode_ahead ahead(5, source);
        ASSERT_TRUE(ahead.start());
        for (int s = 0; s < 5; ++s) {
            vd_strip_buffers* b = nullptr;
            bool ok = true;
            std::string reason;
            const bool came = ahead.take(s, &b, &ok, &reason);
            if (s > 2 && !keepGoing) {
                EXPECT_FALSE(came) << s;
                continue;
            }
            ASSERT_TRUE(came) << s;
            EXPECT_EQ(ok, s != 2) << s;
            EXPECT_EQ(reason, s == 2 ? "strip 2 is damaged" : "") << s;
            ahead.release(s);
        }
        ahead.end();
        EXPECT_EQ(next.load(), keepGoing ? 5 : 3);
    }
}

TEST(StripDecodeAhead, EndsWhileWaitingForABufferOrWhenStopped) {
    // Never released: the decoder waits for a buffer until the end wakes it.
    {
        vd_strip_decode_ahead::Source source;
        int n = 0;
        source.decode = [&](vd_strip_buffers& b) { return fillWithStrip(b, n++); };
        vd_strip_decode_ahead ahead(100, source);
        ASSERT_TRUE(ahead.start());
        vd_strip_buffers* b = nullptr;
        bool ok = false;
        std::string reason;
        ASSERT_TRUE(ahead.take(0, &b, &ok, &reason));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lv_test::bounded("the end of a decoder waiting for a buffer", std::chrono::seconds(60),
                         [&] { ahead.end(); });
        EXPECT_LE(n, 2);  // two buffers: the lent one and one decoded ahead
    }
    // Stopped before strip 3: taking it gives nothing rather than waiting for ever.
    {
        std::atomic<int> n{0};
        vd_strip_decode_ahead::Source source;
        source.decode = [&](vd_strip_buffers& b) { return fillWithStrip(b, n.fetch_add(1)); };
        source.stopped = [&] { return n.load() >= 3; };
        vd_strip_decode_ahead ahead(10, source);
        ASSERT_TRUE(ahead.start());
        for (int s = 0; s < 4; ++s) {
            vd_strip_buffers* b = nullptr;
            bool ok = false;
            std::string reason;
            EXPECT_EQ(ahead.take(s, &b, &ok, &reason), s < 3) << s;
            ahead.release(s);
        }
    }
}
