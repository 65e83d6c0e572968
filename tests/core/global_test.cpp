/*
 * Checks the shared settings object: its starting values, the cap on encoder threads, which JPEG
 * 2000 decoder choices it accepts, how it holds references on the log sink it is given, and how
 * getGlobal hands out one shared instance. Every test but the last builds its own object with
 * vd_newObject, so none depends on state left by another. The last works on the process-wide
 * instance and lets go of it with releaseGlobalAtExit. One test swaps sinks on the main thread
 * while a second thread logs through whatever sink it fetches, checking that no line is lost and
 * no reference is left behind.
 */
#include "core/global.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/recording_log.h"

namespace {

TEST(GlobalTest, FreshObjectHasTheDefaults) {
    vd_ptr<vd_global> g;
    g.attach(vd_newObject<vd_global>());
    ASSERT_TRUE(g);
    EXPECT_EQ(g->getQuality(), 50);
    EXPECT_EQ(g->getMaxQuality(), 80);
    EXPECT_EQ(g->getJ2KQuality(), 50);
    EXPECT_EQ(g->getSubsampling(), 4);
    EXPECT_EQ(g->getOutputColorspace(), 3);
    EXPECT_EQ(g->getPreferredTileSize(), 256);
    EXPECT_EQ(g->getInterpolation(), 2);
    EXPECT_EQ(g->getThreadBudget(), 2);
    EXPECT_EQ(g->getLoaderThreads(), 0);
    EXPECT_EQ(g->getEncoderThreads(), 0);
    EXPECT_FALSE(g->getUseThreads());
    EXPECT_TRUE(g->getUseSourceTileSize());
    EXPECT_TRUE(g->getUseSourceSubsampling());
    EXPECT_FALSE(g->getOptimizedHuffman());
    EXPECT_FALSE(g->getJobFlag());
    EXPECT_FALSE(g->getSpareFlagA());
    EXPECT_FALSE(g->getSpareFlagB());
    EXPECT_FALSE(g->getSpareFlagC());
    EXPECT_EQ(g->getJ2KDecoder(), 0);
    // The processor count depends on the machine, so only its lower bound is pinned.
    EXPECT_GE(g->getProcessorCount(), 1);
}

TEST(GlobalTest, EncoderThreadsAreCappedAtTwelve) {
    vd_ptr<vd_global> g;
    g.attach(vd_newObject<vd_global>());
    // The setter returns the value actually stored: 20 comes back as 12, while 5 is under the cap
    // and kept as given.
    EXPECT_EQ(g->setEncoderThreads(20), 12);
    EXPECT_EQ(g->getEncoderThreads(), 12);
    EXPECT_EQ(g->setEncoderThreads(5), 5);
    EXPECT_EQ(g->getEncoderThreads(), 5);
}

TEST(GlobalTest, OnlyTheBuiltInJpeg2000DecoderIsAccepted) {
    vd_ptr<vd_global> g;
    g.attach(vd_newObject<vd_global>());
    const struct {
        int choice;
        const char* message;
    } cases[] = {
        {1, "JASPER JPEG2000 decoder not available\n"},
        {2, "OpenJPEG JPEG2000 decoder not available\n"},
        {7, "Unsupported J2K decoder\n"},
        {0, ""},
    };
    // Each nonzero choice writes its own line to stderr, and choice 0 writes nothing; the getter
    // reads 0 after every case.
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        g->setJ2KDecoder(c.choice);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(g->getJ2KDecoder(), 0);
    }
}

TEST(GlobalTest, LogSinkIsReferenceCounted) {
    vd_ptr<vd_global> g;
    g.attach(vd_newObject<vd_global>());

    vd_ptr<vd_logoutput_base> got;
    g->getLogOutput(&got);
    EXPECT_FALSE(got);  // no sink: the holder stays empty

    vd_ptr<RecordingLog> first(new RecordingLog);
    g->setLogOutput(first);
    // The test's holder owns one reference and the settings object takes a second one of its own.
    EXPECT_EQ(first->refCountForTesting(), 2);
    g->getLogOutput(&got);
    EXPECT_EQ(got.get(), static_cast<vd_logoutput_base*>(first.get()));
    // getLogOutput adds a third reference for the holder it fills; clearing got below drops it
    // again.
    EXPECT_EQ(first->refCountForTesting(), 3);
    got = nullptr;

    vd_ptr<RecordingLog> second(new RecordingLog);
    g->setLogOutput(second);
    // Replacing the sink releases the old one, so first falls back to the test's single reference.
    EXPECT_EQ(first->refCountForTesting(), 1);
    EXPECT_EQ(second->refCountForTesting(), 2);
    g->setLogOutput(nullptr);
    EXPECT_EQ(second->refCountForTesting(), 1);

    g->setLogOutput(second);
    g = nullptr;  // the settings object releases its sink
    // Destroying the settings object releases the sink it still held, leaving only the test's
    // reference.
    EXPECT_EQ(second->refCountForTesting(), 1);
}

TEST(GlobalTest, SinkSwapsWhileOtherThreadsLog) {
    vd_ptr<vd_global> g;
    g.attach(vd_newObject<vd_global>());
    // Every sink ever set is kept here too, so a line logged into a sink that was swapped
    // out meanwhile is still counted, and a sink freed while in use would show as a crash.
    std::vector<vd_ptr<RecordingLog>> sinks;
    std::atomic<bool> stop{false};
    std::atomic<int> logged{0};
    std::atomic<int> mostThreads{0};
    // Each pass fetches the sink into a local holder, so the sink stays alive through log() even
    // if the main thread swaps it out meanwhile.
    std::thread reader([&] {
        while (!stop) {
            vd_ptr<vd_logoutput_base> sink;
            g->getLogOutput(&sink);
            if (sink) {
                sink->log(2, "x\n");
                logged.fetch_add(1);
            }
            // Only this thread writes mostThreads, so the separate load and store cannot lose an
            // update.
            mostThreads.store(std::max(mostThreads.load(), g->getEncoderThreads()));
        }
    });
    for (int i = 0; i < 2000; ++i) {
        sinks.emplace_back(new RecordingLog);
        g->setLogOutput(sinks.back());
        // i % 16 runs from 0 to 15, and values above 12 are capped, so the reader must never see
        // more than kMaxEncoderThreads.
        g->setEncoderThreads(i % 16);
    }
    stop = true;
    reader.join();
    // Clearing the sink drops the settings object's last reference, so each sink in the vector
    // should end with exactly one.
    g->setLogOutput(nullptr);

    size_t lines = 0;
    for (const auto& sink : sinks) {
        for (const auto& line : sink->lines())
            EXPECT_EQ(line, std::make_pair(2, std::string("x\n")));
        lines += sink->lines().size();
        EXPECT_EQ(sink->refCountForTesting(), 1);  // nothing kept a sink it was given
    }
    // Every successful log call was counted once, so the lines summed over all sinks must equal
    // that count.
    EXPECT_EQ(lines, size_t(logged.load()));
    EXPECT_LE(mostThreads.load(), vd_global::kMaxEncoderThreads);
    EXPECT_EQ(g->getEncoderThreads(), vd_global::kMaxEncoderThreads);  // 1999 % 16 = 15, capped
}

TEST(GlobalTest, AccessFunctionHandsOutTheOneObject) {
    EXPECT_EQ(getGlobal(nullptr), nullptr);
    vd_ptr<vd_global> a;
    vd_global* first = getGlobal(&a);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(a.get(), first);
    // The starting count is taken as found; the checks that follow need only each getGlobal call
    // to add exactly one.
    const int count = first->refCountForTesting();
    vd_ptr<vd_global> b;
    EXPECT_EQ(getGlobal(&b), first);
    EXPECT_EQ(first->refCountForTesting(), count + 1);

    // At exit the holder lets go; whoever still holds the object keeps it alive, and the
    // next request makes a new one.
    releaseGlobalAtExit();
    // Releasing drops exactly the one reference the process-wide holder kept, while a and b keep
    // the old object alive.
    EXPECT_EQ(first->refCountForTesting(), count);
    vd_ptr<vd_global> c;
    ASSERT_NE(getGlobal(&c), nullptr);
    // The new object carries two references: one for the process-wide holder and one for c.
    EXPECT_EQ(c->refCountForTesting(), 2);
}

}  // namespace
