#include "formats/output_factory.h"

#include <gtest/gtest.h>

namespace {

// Every output type's set-up, as whoever makes the output gets it.
TEST(OutputFactory, EveryTypeIsSetUpByTheTable) {
    struct Case {
        int type;
        bool ownOutput;   // written by an output of its own
        bool made;        // and that output exists in this build
        int colourSpace;  // the new output's
        bool copiesRawTiles;
        // Takes a source's JPEG tiles into its levels as they are stored.
        bool takesJpegTiles;
    };
    const Case cases[] = {
        {kOutputFolder, true, true, kColourYCbCr, false, true},
        {kOutputFolderPng, true, true, kColourRGB, false, false},
        {kOutputLvx, true, true, kColourYCbCr, false, true},
        {kOutputLvxPng, true, true, kColourRGB, false, false},
        {kOutputVerify, true, true, kColourYCbCr, false, false},
        {kOutputLvp, true, true, kColourYCbCr, false, true},
        {kOutputSvsJpeg, false, false, 0, false, false},
        {kOutputSvsJpeg2000, false, false, 0, false, false},
        {3, false, false, 0, false, false},
        {kOutputEarthTiles, false, false, 0, false, false},
        {kOutputTiff, false, false, 0, false, false},
        {8, false, false, 0, false, false},
        {kOutputLeicaScn, false, false, 0, false, false},
        {kOutputSvsLzw, false, false, 0, false, false},
        {kOutputJpeg2000, false, false, 0, false, false},
        {14, false, false, 0, false, false},
        {-1, false, false, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(hasOwnOutput(c.type), c.ownOutput);
        vd_ptr<vd_zoomoutput_base> out;
        ASSERT_EQ(createOutputForOption(c.type, &out), c.made);
        if (!c.made) {
            EXPECT_FALSE(out);
            continue;
        }
        ASSERT_TRUE(out);
        EXPECT_EQ(out->refCountForTesting(), 1);
        // The output names the type it was made for: the PNG types carry PNG tiles.
        EXPECT_EQ(out->getOutputType(), c.type);
        EXPECT_EQ(out->getColorspace(), c.colourSpace);
        EXPECT_EQ(out->getCopiesRawTiles(), c.copiesRawTiles);
        EXPECT_EQ(out->takesRawTilesOf(kCompressionJpeg), c.takesJpegTiles);
        // A job asking to copy tiles changes nothing of that.
        out->setCopiesRawTiles(true);
        EXPECT_EQ(out->takesRawTilesOf(kCompressionJpeg), c.takesJpegTiles);
        // No output of ours takes another format's tiles, nor PNG tiles from a source.
        EXPECT_FALSE(out->takesRawTilesOf(kCompressionJpeg2000));
        EXPECT_FALSE(out->takesRawTilesOf(kCompressionPng));
    }
    EXPECT_FALSE(createOutputForOption(kOutputFolder, nullptr));
}

}  // namespace
