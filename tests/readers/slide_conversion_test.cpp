// Slides converted to pyramid folders as a dropped file is: the same folder whatever the
// thread counts, and base tiles that match the slide's source pixels within JPEG error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "core/global.h"
#include "core/output.h"
#include "engine/lumivexer.h"
#include "formats/output_factory.h"
#include "readers/slide/slide_reader.h"
#include "slide_fixtures.h"
#include "support/conversion_scratch.h"
#include "support/jpeg_fixtures.h"

namespace fs = std::filesystem;

namespace {

using namespace slide_fixtures;
using lv_test::Tree;
using lv_test::readTree;

// Each test gets a scratch folder whose name starts with lv-slide-, and every conversion writes
// its output inside it. Nothing in the class keeps state between calls to convert, because each
// call sets all three thread settings again.
class SlideConversion : public lv_test::ConversionScratch {
protected:
    SlideConversion() : ConversionScratch("lv-slide-") {}

    // Converts the fixture to a folder; the tree, or empty when the run failed.
    Tree convert(const std::string& name, vd_imageKey key, int loaders, int encoders) {
        // Threading is on whenever there is at least one encoder. Every case in this file passes
        // one or more encoders, so between runs only the loader count (0, 1 or 4) and the encoder
        // count (1 or 4) change.
        global_->setLoaderThreads(loaders);
        global_->setEncoderThreads(encoders);
        global_->setUseThreads(encoders > 0);
        vd_ptr<vd_stream> stream = openFile(path(name));
        vd_ptr<vd_tileloader_base> slide;
        // The conversion entry point must accept the fixture. If it refuses, slide stays empty and
        // convert returns an empty tree, which the caller asserts against.
        EXPECT_TRUE(openSVSTileLoaderForConversion(stream.get(), &slide));
        if (!slide)
            return {};
        vd_ptr<vd_lumivexer> d;
        createLumivexer(&d);
        // The output is a folder at a fixed quality of 90, with the maximum held at the same
        // value, so the encoder settings are the same for every thread setting.
        d->setOutputOption(kOutputFolder);
        d->setQuality(90);
        d->setMaxQuality(90);
        // Each run gets its own folder, named from the fixture, key, loader count and encoder
        // count, for example aperio.svs-0-4-4, so no run writes over another run's files.
        const fs::path out = scratch_ / (name + "-" + std::to_string(key) + "-" +
                                         std::to_string(loaders) + "-" +
                                         std::to_string(encoders));
        // Stdout is captured during the run so that anything the conversion prints can be added to
        // the failure message instead of going to the test log.
        testing::internal::CaptureStdout();
        const bool ran = d->processTileLoader(slide.get(), 0, key, out.string(), ".svs");
        const std::string said = testing::internal::GetCapturedStdout();
        // A run counts as failed when processTileLoader returns false, when there is no output, or
        // when the output reports an error. The error text is read only when an output exists.
        if (!ran || !d->getOutput() || d->getOutput()->hasError()) {
            std::string text;
            if (d->getOutput())
                d->getOutput()->getErrorText(text);
            ADD_FAILURE() << "conversion failed: " << text << said;
            return {};
        }
        return readTree(out);
    }
};

TEST_F(SlideConversion, SameFolderWhateverTheThreadsAndTilesMatchTheSource) {
    struct Case {
        const char* name;
        vd_imageKey key;
        int width, height, seed;
        int baseZ;
    };
    // 1000 x 760 in 256-pixel tiles: 4 x 3 at level 2, then 2 x 2, then 1.
    // NDPI tiles are cut from restart segments, one plane after the other.
    for (const Case& c : {Case{"aperio.svs", 0, 1000, 760, 1, 2},
                          Case{"lzw_predictor.tif", 0, 300, 200, 7, 1},
                          Case{"lvx.lvx", 0, 700, 500, 1, 2},
                          Case{"ndpi_two_planes.ndpi", makeImageKey(0, 0, true), 512, 360, 11, 1},
                          Case{"ndpi_two_planes.ndpi", makeImageKey(0, 1000, true), 512, 360, 12, 1}}) {
        SCOPED_TRACE(c.name);
        Tree first;
        // The first thread setting's tree becomes the reference, and each later tree must compare
        // equal to it. Any difference in a file's name or bytes is therefore reported with the
        // thread counts that produced it.
        for (const auto& [loaders, encoders] : {std::pair{0, 1}, {1, 1}, {4, 4}}) {
            const Tree tree = convert(c.name, c.key, loaders, encoders);
            ASSERT_FALSE(tree.empty());
            if (first.empty())
                first = tree;
            else
                EXPECT_TRUE(tree == first) << loaders << " loaders, " << encoders << " encoders";
        }
        int compared = 0;
        for (const auto& [file, bytes] : first) {
            int z = 0, x = 0, y = 0;
            // Only base-level tiles are checked. A name that doesn't parse as z-x-y.jpg, or that
            // has another z, is skipped. For aperio.svs the base z is 2, so 2-3-2.jpg is the
            // bottom-right tile of its 4 x 3 grid.
            if (std::sscanf(fs::path(file).filename().c_str(), "%d-%d-%d.jpg", &z, &x, &y) != 3 ||
                z != c.baseZ)
                continue;
            int w = 0, h = 0;
            const std::vector<uint8_t> rgb = lv_test::decodeJpeg(bytes, JCS_RGB, &w, &h);
            ASSERT_FALSE(rgb.empty()) << file;
            // Edge tiles are cut to the image. With a width of 1000, tile x 3 is min(256, 1000 -
            // 768) = 232 pixels wide, and with a height of 760, tile y 2 is 760 - 512 = 248 rows
            // high.
            EXPECT_EQ(w, std::min(256, c.width - x * 256)) << file;
            EXPECT_EQ(h, std::min(256, c.height - y * 256)) << file;
            uint64_t sum = 0;
            for (int py = 0; py < h; ++py)
                for (int px = 0; px < w; ++px) {
                    uint8_t src[3];
                    // The expected pixel comes from the maker's formula at the tile's place in the
                    // whole image, so a tile that lands in the wrong position fails even if it
                    // decodes well.
                    sourcePixel(x * 256 + px, y * 256 + py, c.width, c.height, c.seed, src);
                    for (int k = 0; k < 3; ++k)
                        sum += uint64_t(std::abs(int(rgb[size_t((py * w + px) * 3 + k)]) - int(src[k])));
                }
            // The mean absolute difference per sample, taken over all w * h * 3 samples, must stay
            // under 5 levels. That leaves room for the JPEG loss at quality 90 but not for
            // misplaced or wrongly coloured tiles.
            EXPECT_LT(double(sum) / (double(w) * h * 3), 5.0) << file;
            ++compared;
        }
        // At least one base tile must have been compared, so a change in file naming can't let the
        // test pass by skipping every tile.
        EXPECT_GT(compared, 0);
    }
}

TEST_F(SlideConversion, SlidesWithTilesThatCannotBeDecodedAreRefused) {
    for (const char* name : {"other_compression.tif"}) {
        SCOPED_TRACE(name);
        vd_ptr<vd_stream> stream = openFile(path(name));
        vd_ptr<vd_tileloader_base> slide;
        testing::internal::CaptureStderr();
        // Opening for conversion must fail for a file whose tiles can't be decoded. It must write
        // a line containing "Slide reader: " to stderr and hand back no loader.
        EXPECT_FALSE(openSVSTileLoaderForConversion(stream.get(), &slide));
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("Slide reader: "), std::string::npos) << said;
        EXPECT_FALSE(slide);
    }
}

}  // namespace
