/*
 * Exercises the zoom output base through a do-nothing output. It checks the default magnification
 * and resolution, and the flags the base stores. It checks the error text gathered from one thread
 * or many, with a cap on the lines kept. It also checks that an object which is both an output and
 * a log has one reference count, and the progress counter's percentage.
 */
#include "core/output.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/null_output.h"
#include "support/recording_log.h"

namespace {

// The smallest output: only the error handling and stock answers of the base.
using BareOutput = NullOutput;

// One object implementing both sinks still carries a single count.
class BothSinks : public BareOutput, public RecordingLog {};

TEST(OutputTest, DefaultsAndStoredFlags) {
    vd_ptr<vd_zoomoutput_base> out;
    out.attach(vd_newObject<BareOutput>());
    // Before any setResolution, the base reports 20x at 0.5 micrometres per pixel.
    EXPECT_DOUBLE_EQ(out->magnification(), 20.0);
    EXPECT_DOUBLE_EQ(out->micrometresPerPixel(), 0.5);
    EXPECT_FALSE(out->supportsNonSquareTiles());
    EXPECT_FALSE(out->isQueueFull());
    out->setTag(270, "ignored");
    out->setResolution(40.0, 0.25);
    out->setOptimizedHuffman(true);
    out->setCopiesRawTiles(true);
    EXPECT_DOUBLE_EQ(out->magnification(), 40.0);
    EXPECT_DOUBLE_EQ(out->micrometresPerPixel(), 0.25);
    EXPECT_TRUE(out->getOptimizedHuffman());
    EXPECT_TRUE(out->getCopiesRawTiles());
}

TEST(OutputTest, ErrorsAccumulateInOrderWithoutSeparator) {
    BareOutput out;
    std::string text = "stale";
    EXPECT_FALSE(out.hasError());
    // With no errors the result is empty, even though the string passed in held "stale".
    EXPECT_EQ(out.getErrorText(text), "");
    // An empty message sets the error flag but adds no text.
    out.addError("");
    EXPECT_TRUE(out.hasError());
    out.addError("A\n");
    out.addError("B\n");
    EXPECT_EQ(out.getErrorText(text), "A\nB\n");
}

TEST(OutputTest, ErrorTextKeepsTheFirstLinesAndCountsTheRest) {
    // From many threads at once, as saver threads report failed tiles.
    BareOutput out;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&out] {
            for (int i = 0; i < 500; ++i)
                out.addError("x\n");
        });
    for (auto& t : threads)
        t.join();
    std::string kept;
    for (int i = 0; i < vd_output_errors::kKeptLines; ++i)
        kept += "x\n";
    std::string text;
    // 8 threads times 500 lines is 4000 lines; only kKeptLines are kept, and the rest are counted
    // in one trailing line.
    EXPECT_EQ(out.getErrorText(text),
              kept + "... and " + std::to_string(8 * 500 - vd_output_errors::kKeptLines) +
                  " more\n");

    // A piece of several lines counts every line; an empty piece only sets the flag.
    vd_output_errors errors;
    EXPECT_TRUE(errors.add("a\nb\n"));
    for (int i = 2; i < vd_output_errors::kKeptLines; ++i)
        EXPECT_TRUE(errors.add("c"));
    // The kept lines are already full, so add reports false and d, e and f become the 3 counted
    // lines; the empty piece after them adds nothing to that count.
    EXPECT_FALSE(errors.add("d\ne\nf\n"));
    EXPECT_FALSE(errors.add(""));
    EXPECT_EQ(errors.copyTo(text).substr(text.size() - 15), "... and 3 more\n");
}

TEST(OutputTest, OutputAndLogSinkShareOneCount) {
    BothSinks* both = vd_newObject<BothSinks>();
    vd_ptr<vd_zoomoutput_base> asOutput(both);
    vd_ptr<vd_logoutput_base> asLog(both);
    both->release();
    // The factory's reference plus two holders makes 3, and the explicit release leaves 2.
    EXPECT_EQ(asOutput->refCountForTesting(), 2);
    releaseOutputPtr(asOutput);
    asLog->log(1, "still alive\n");
    releaseLogOutputPtr(asLog);
}

// Each step returns the whole percent done, truncated: 1 of 3 is 33 and 2 of 3 is 66; with zero
// expected tiles, step reports 100.
TEST(ProgressTest, PercentOfExpectedTilesAndNoDivisionByZero) {
    vd_progress_counter p(3);
    EXPECT_EQ(p.step(), 33);
    EXPECT_EQ(p.step(), 66);
    EXPECT_EQ(p.step(), 100);
    vd_progress_counter none(0);
    EXPECT_EQ(none.step(), 100);
}

}  // namespace
