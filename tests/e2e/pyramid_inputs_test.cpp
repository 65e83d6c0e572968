// Existing pyramids as inputs: a pyramid folder our writer made and an LVP file written
// byte by byte, each converted to a folder of PNG tiles through the tile path: the same
// files whatever the thread counts. Pyramids copied tile by tile: a folder through an LVX
// file back to a folder gives the same files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/global.h"
#include "core/output.h"
#include "core/stream.h"
#include "engine/lumivexer.h"
#include "formats/lumivex_output.h"
#include "formats/lumivex_reader.h"
#include "formats/lvp_reader.h"
#include "formats/output_factory.h"
#include "readers/slide/slide_reader.h"
#include "support/conversion_scratch.h"
#include "support/lvp_fixtures.h"
#include "support/synthetic_loaders.h"

namespace fs = std::filesystem;

namespace {

using lv_test::Tree;
using lv_test::readTree;

// Fixture whose runs write under scratch_ and take their thread counts from global_, which
// threads() sets before each run.
class PyramidInputs : public lv_test::ConversionScratch {
protected:
    PyramidInputs() : ConversionScratch("lv-pyr-") {}

    // Zero encoders switches threading off altogether: threads(0, 0) runs single-threaded, while
    // threads(1, 4) and threads(8, 8) turn it on.
    void threads(int loaders, int encoders) {
        global_->setLoaderThreads(loaders);
        global_->setEncoderThreads(encoders);
        global_->setUseThreads(encoders > 0);
    }
    // One run of a fresh driver into a folder output of the given tile compression.
    Tree convert(vd_tileloader_base* tiles, const std::string& name, int compression) {
        vd_ptr<vd_zoomoutput_base> out;
        EXPECT_TRUE(createLumivexOutput(&out));
        out->setTileCompression(compression);
        // The saver threads follow the global switch as it stands now, so threads() must be called
        // before convert().
        out->setUseSaverThreads(global_->getUseThreads());
        vd_ptr<vd_lumivexer> d;
        createLumivexer(&d);
        d->setOutput(out.get());
        d->setTileSize({256, 256});
        d->setQuality(70);
        d->setMaxQuality(70);
        const fs::path path = scratch_ / name;
        // The driver's console output is captured and thrown away, so it stays out of the test
        // log.
        testing::internal::CaptureStdout();
        EXPECT_TRUE(d->processTileLoader(tiles, 0, 0, path.string(), ""));
        testing::internal::GetCapturedStdout();
        std::string errors;
        EXPECT_FALSE(out->hasError()) << out->getErrorText(errors);
        // The whole folder is read back, so the thread runs can be compared file by file.
        return readTree(path);
    }
    // One copying run of a fresh driver into a new output of the type; its error text.
    std::string copy(vd_tileloader_base* tiles, const fs::path& base, int type) {
        vd_ptr<vd_zoomoutput_base> out;
        EXPECT_TRUE(createOutputForOption(type, &out));
        vd_ptr<vd_lumivexer> d;
        createLumivexer(&d);
        d->setOutput(out.get());
        d->setQuality(70);
        d->setMaxQuality(70);
        testing::internal::CaptureStdout();
        // Raw tiles are copied rather than decoded and encoded again, which is what lets a round
        // trip come back byte for byte.
        const bool ran = d->processRawTiles(tiles, 0, base.string(), "");
        testing::internal::GetCapturedStdout();
        std::string errors;
        out->getErrorText(errors);
        // Gives "" only when the run finished and the output reports no error. Otherwise it gives
        // the output's error text, or "failed" when that text is empty, e.g. a run that returned
        // false without setting any text.
        return ran && !out->hasError() ? "" : errors.empty() ? "failed" : errors;
    }
    void sameWhateverTheThreads(vd_tileloader_base* tiles, const std::string& what) {
        Tree first;
        // Three settings are tried: single-threaded, 1 loader with 4 encoders, and 8 of each.
        for (const auto& [loaders, encoders] : {std::pair{0, 0}, {1, 4}, {8, 8}}) {
            SCOPED_TRACE(what + " with " + std::to_string(loaders) + " loaders, " +
                         std::to_string(encoders) + " encoders");
            threads(loaders, encoders);
            // The loader count goes into the folder name, e.g. "lvp0", "lvp1" and "lvp8", so each
            // run writes a folder of its own instead of overwriting the last one.
            const Tree tree = convert(tiles, what + std::to_string(loaders), 34933);
            // 4 x 3 + 2 x 2 + 1 PNG tiles and the properties file.
            EXPECT_EQ(tree.size(), 18u);
            // The first run's tree is the reference, and each later run must equal it exactly.
            if (first.empty())
                first = tree;
            else
                EXPECT_TRUE(tree == first);
        }
    }

};

TEST_F(PyramidInputs, AFolderGivesTheSamePngFolderWhateverTheThreadCounts) {
    vd_ptr<synthetic::TileLoader> source;
    // A synthetic 1000 x 700 image in 256-pixel tiles: 4 x 3 tiles at full size, as the counts
    // above rely on.
    source.attach(vd_newObject<synthetic::TileLoader>(vd_size{1000, 700}, vd_size{256, 256}));
    source->ycbcr = true;
    source->subsampling = kSubsampling420;
    threads(0, 0);
    // The source folder is written once, single-threaded and at compression 7, then opened again
    // below as the pyramid input.
    convert(source.get(), "source", 7);
    vd_ptr<vd_loader_base> loader;
    vd_ptr<vd_tileloader_base> tiles;
    ASSERT_TRUE(createLumivexLoader((scratch_ / "source").string(), &loader));
    ASSERT_TRUE(loader->getTileLoader(&tiles));
    sameWhateverTheThreads(tiles.get(), "folder");
}

TEST_F(PyramidInputs, AnLvpFileGivesTheSamePngFolderWhateverTheThreadCounts) {
    // A 1000 x 700 LVP file of 256-pixel tiles, written as bytes rather than by the converter.
    lv_test::LvpFile file(1000, 700, 256);
    const fs::path path = scratch_ / "source.lvp";
    lv_test::writeFile(path, file.bytes());
    vd_ptr<vd_stream> stream;
    ASSERT_EQ(openReadStream(path, &stream), kStreamOk);
    vd_ptr<vd_tileloader_base> tiles;
    ASSERT_TRUE(createLVPTileLoader(stream.get(), &tiles));
    sameWhateverTheThreads(tiles.get(), "lvp");
}

TEST_F(PyramidInputs, AFolderCopiedThroughAnLvxFileComesBackByteForByte) {
    vd_ptr<synthetic::TileLoader> source;
    source.attach(vd_newObject<synthetic::TileLoader>(vd_size{1000, 700}, vd_size{256, 256}));
    source->ycbcr = true;
    source->subsampling = kSubsampling420;
    threads(0, 0);
    const Tree original = convert(source.get(), "source", 7);
    // 4 x 3 + 2 x 2 + 1 tiles and the properties file.
    ASSERT_EQ(original.size(), 18u);
    for (const auto& [loaders, encoders] : {std::pair{0, 0}, {1, 4}, {8, 8}}) {
        SCOPED_TRACE(std::to_string(loaders) + " loaders, " + std::to_string(encoders) +
                     " encoders");
        threads(loaders, encoders);
        // The tag is the encoder count, giving "0", "4" and "8", so each pass has its own copy and
        // back paths.
        const std::string tag = std::to_string(encoders);
        vd_ptr<vd_loader_base> folder;
        vd_ptr<vd_tileloader_base> folderTiles;
        ASSERT_TRUE(createLumivexLoader((scratch_ / "source").string(), &folder));
        ASSERT_TRUE(folder->getTileLoader(&folderTiles));
        // The LVX output lands at the base path with ".lvx" appended, which is the file the next
        // step opens.
        ASSERT_EQ(copy(folderTiles.get(), scratch_ / ("copy" + tag), kOutputLvx), "");

        vd_ptr<vd_stream> stream;
        ASSERT_EQ(openReadStream(scratch_ / ("copy" + tag + ".lvx"), &stream), kStreamOk);
        vd_ptr<vd_tileloader_base> lvxTiles;
        ASSERT_TRUE(openSVSTileLoaderForConversion(stream.get(), &lvxTiles));
        ASSERT_EQ(copy(lvxTiles.get(), scratch_ / ("back" + tag), kOutputFolder), "");
        // The folder that came back through the LVX file must equal the original folder file for
        // file, whatever the thread counts.
        EXPECT_TRUE(readTree(scratch_ / ("back" + tag)) == original);
    }
}

}  // namespace
