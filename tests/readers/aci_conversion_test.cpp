// A mosaic converted by the tile path as a dropped ".aci" file is: the same folder with one
// loader thread or eight composing tiles at once (and so decoding and letting go of entry
// images side by side under a small bound).
#include <gtest/gtest.h>

#include "aci_fixtures.h"
#include "core/output.h"
#include "engine/lumivexer.h"
#include "formats/output_factory.h"
#include "readers/aci/aci_reader.h"
#include "support/conversion_scratch.h"

namespace {

using namespace aci_fixtures;
using lv_test::Tree;
using lv_test::readTree;

class AciConversion : public lv_test::ConversionScratch {
protected:
    AciConversion() : ConversionScratch("lv-aci-out-") {}
};

TEST_F(AciConversion, SameFolderWithOneOrEightLoaderThreads) {
    Folder folder;
    std::string text;
    // Twelve overlapping images over a 3 x 2 tile mosaic.
    for (int i = 0; i < 12; ++i) {
        const std::string name = "e" + std::to_string(i) + (i % 3 == 0 ? ".jpg" : i % 3 == 1 ? ".png" : ".bmp");
        folder.image(name, pattern(120 + 7 * i, 100 + 5 * i, i));
        text += name + " " + std::to_string((i / 4) * 140) + " " + std::to_string((i % 4) * 170) + "\n";
    }
    folder.write("m.aci", text);

    Tree first;
    for (int threads : {1, 8}) {
        SCOPED_TRACE(threads);
        global_->setLoaderThreads(threads);
        global_->setEncoderThreads(2);
        global_->setUseThreads(true);
        vd_ptr<ACITileLoader> loader;
        ASSERT_TRUE(openACITileLoader(folder.file("m.aci"), &loader));
        loader->setDecodedPixelBound(30000);
        vd_ptr<vd_lumivexer> driver;
        createLumivexer(&driver);
        driver->setOutputOption(kOutputFolder);
        driver->setQuality(90);
        driver->setMaxQuality(90);
        const fs::path out = scratch_ / ("out" + std::to_string(threads));
        testing::internal::CaptureStdout();
        const bool ran = driver->processTileLoader(loader.get(), 0, 0, out.string(), ".aci");
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ran && driver->getOutput() && !driver->getOutput()->hasError());
        const Tree tree = readTree(out);
        ASSERT_FALSE(tree.empty());
        if (first.empty())
            first = tree;
        else
            EXPECT_TRUE(tree == first);
    }
}

}  // namespace
