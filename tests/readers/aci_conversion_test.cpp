// A mosaic converted by the tile path as a dropped ".aci" file is: the same folder with one
// loader thread or eight composing tiles at once (and so decoding and letting go of entry
// images side by side under a small bound).
#include <gtest/gtest.h>

#include <map>

#include "aci_fixtures.h"
#include "core/global.h"
#include "core/output.h"
#include "engine/lumivexer.h"
#include "formats/output_factory.h"
#include "readers/aci/aci_reader.h"

namespace {

using namespace aci_fixtures;
using Tree = std::map<std::string, std::vector<uint8_t>>;

Tree readTree(const fs::path& root) {
    Tree tree;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            tree[fs::relative(e.path(), root).string()] =
                std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
        }
    return tree;
}

TEST(AciConversion, SameFolderWithOneOrEightLoaderThreads) {
    Folder folder;
    std::string text;
    // Twelve overlapping images over a 3 x 2 tile mosaic.
    for (int i = 0; i < 12; ++i) {
        const std::string name = "e" + std::to_string(i) + (i % 3 == 0 ? ".jpg" : i % 3 == 1 ? ".png" : ".bmp");
        folder.image(name, pattern(120 + 7 * i, 100 + 5 * i, i));
        text += name + " " + std::to_string((i / 4) * 140) + " " + std::to_string((i % 4) * 170) + "\n";
    }
    folder.write("m.aci", text);

    vd_ptr<vd_global> global;
    getGlobal(&global);
    const int loaders = global->getLoaderThreads(), encoders = global->getEncoderThreads();
    const bool useThreads = global->getUseThreads();
    const vd_output_factory factory = getOutputFactory();
    setOutputFactory(createOutputForOption);
    Tree first;
    for (int threads : {1, 8}) {
        SCOPED_TRACE(threads);
        global->setLoaderThreads(threads);
        global->setEncoderThreads(2);
        global->setUseThreads(true);
        vd_ptr<ACITileLoader> loader;
        ASSERT_TRUE(openACITileLoader(folder.file("m.aci"), &loader));
        loader->setDecodedPixelBound(30000);
        vd_ptr<vd_lumivexer> driver;
        createLumivexer(&driver);
        driver->setOutputOption(kOutputFolder);
        driver->setQuality(90);
        driver->setMaxQuality(90);
        const fs::path out = folder.path() / ("out" + std::to_string(threads));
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
    global->setLoaderThreads(loaders);
    global->setEncoderThreads(encoders);
    global->setUseThreads(useThreads);
    setOutputFactory(factory);
}

}  // namespace
