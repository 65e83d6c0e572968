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
    };
    const Case cases[] = {
        {kOutputFolder, true, true, kColourYCbCr, false},
        {kOutputFolderPng, true, true, kColourRGB, false},
        {kOutputLvx, true, true, kColourYCbCr, false},
        {kOutputLvxPng, true, true, kColourRGB, false},
        {kOutputVerify, true, true, kColourYCbCr, false},
        {kOutputLvp, true, true, kColourYCbCr, false},
        {kOutputSvsJpeg, false, false, 0, false},
        {kOutputSvsJpeg2000, false, false, 0, false},
        {3, false, false, 0, false},
        {kOutputEarthTiles, false, false, 0, false},
        {kOutputTiff, false, false, 0, false},
        {8, false, false, 0, false},
        {kOutputLeicaScn, false, false, 0, false},
        {kOutputSvsLzw, false, false, 0, false},
        {kOutputJpeg2000, false, false, 0, false},
        {14, false, false, 0, false},
        {-1, false, false, 0, false},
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
    }
    EXPECT_FALSE(createOutputForOption(kOutputFolder, nullptr));
}

}  // namespace
