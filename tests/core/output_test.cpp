#include "core/output.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/recording_log.h"

namespace {

// The smallest output: only the error handling and stock answers of the base.
class BareOutput : public vd_zoomoutput_base {
public:
    bool saveTile(vd_zoom_tile_base*) override { return false; }
    bool finish() override { return true; }
    void abort() override {}
    void setLevelSource(int, int, vd_raw_tile*) override {}
    void setSourceInfo(vd_refcount*) override {}
    void setBaseLayer(vd_zoom_layer*) override {}
    bool open(const std::string&, const std::string&) override { return true; }
    bool saveRawTile(int, int, int, vd_raw_tile*) override { return false; }
    bool saveRawTileFor(vd_zoom_tile_base*, vd_raw_tile*) override { return false; }
    void setUseSaverThreads(bool) override {}
    bool acceptsRawTiles() override { return false; }
    bool acceptsYCbCrTiles() override { return false; }
    void setTileCompression(int) override {}
    void setSubsampling(int) override {}
    int getSubsampling() override { return kSubsampling420; }
    bool hasError() override { return errors_.has(); }
    void addError(const std::string& text) override { errors_.add(text); }
    void setDescription(const std::string&) override {}
    std::string& getErrorText(std::string& out) override { return errors_.copyTo(out); }
    int getOutputType() override { return kOutputFolder; }
    int getColorspace() override { return 3; }
    void setColorspace(int) override {}
    bool cropsEdgeTiles() override { return true; }

private:
    vd_output_errors errors_;
};

// One object implementing both sinks still carries a single count.
class BothSinks : public BareOutput, public RecordingLog {};

TEST(OutputTest, DefaultsAndStoredFlags) {
    vd_ptr<vd_zoomoutput_base> out;
    out.attach(vd_newObject<BareOutput>());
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
    EXPECT_EQ(out.getErrorText(text), "");
    out.addError("");
    EXPECT_TRUE(out.hasError());
    out.addError("A\n");
    out.addError("B\n");
    EXPECT_EQ(out.getErrorText(text), "A\nB\n");
}

TEST(OutputTest, AddErrorFromManyThreadsKeepsEveryPiece) {
    BareOutput out;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&out] {
            for (int i = 0; i < 500; ++i)
                out.addError("x\n");
        });
    for (auto& t : threads)
        t.join();
    std::string text;
    EXPECT_EQ(out.getErrorText(text).size(), 8u * 500u * 2u);
}

TEST(OutputTest, OutputAndLogSinkShareOneCount) {
    BothSinks* both = vd_newObject<BothSinks>();
    vd_ptr<vd_zoomoutput_base> asOutput(both);
    vd_ptr<vd_logoutput_base> asLog(both);
    both->release();
    EXPECT_EQ(asOutput->refCountForTesting(), 2);
    releaseOutputPtr(asOutput);
    asLog->log(1, "still alive\n");
    releaseLogOutputPtr(asLog);
}

TEST(ProgressTest, PercentOfExpectedTilesAndNoDivisionByZero) {
    vd_progress_counter p(3);
    EXPECT_EQ(p.step(), 33);
    EXPECT_EQ(p.step(), 66);
    EXPECT_EQ(p.step(), 100);
    vd_progress_counter none(0);
    EXPECT_EQ(none.step(), 100);
}

}  // namespace
