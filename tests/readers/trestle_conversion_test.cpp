// Overlapping-tile files converted by the strip path as a dropped file is: the same folder
// whatever the loader threads (which also decode each row of tiles side by side) and
// encoder threads, with base tiles equal to the stitched image within JPEG error.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <sys/resource.h>

#include "core/global.h"
#include "core/output.h"
#include "engine/lumivexer.h"
#include "formats/output_factory.h"
#include "support/conversion_scratch.h"
#include "support/jpeg_fixtures.h"
#include "trestle_fixtures.h"

namespace fs = std::filesystem;

namespace {

using namespace trestle_fixtures;
using lv_test::Tree;
using lv_test::readTree;

// Each test gets a scratch folder with this prefix as scratch_. Output folders are made inside it.
class TrestleConversion : public lv_test::ConversionScratch {
protected:
    TrestleConversion() : ConversionScratch("lv-trestle-") {}

    // The folder the file converts to; empty (with a failure) when the run failed.
    Tree convert(const std::string& name, int loaders, int encoders) {
        // The thread counts are set before the loader is opened. Zero encoders also turns
        // threading off.
        global_->setLoaderThreads(loaders);
        global_->setEncoderThreads(encoders);
        global_->setUseThreads(encoders > 0);
        vd_ptr<vd_stream> stream = slide_fixtures::openFile(trestlePath(name));
        vd_ptr<vd_stripLoader_base> strips;
        EXPECT_TRUE(openTrestleStripLoader(stream.get(), &strips));
        // The failed expectation is already recorded, so an empty tree is returned and the
        // caller's non-empty assertion stops the case.
        if (!strips)
            return {};
        vd_ptr<vd_lumivexer> driver;
        createLumivexer(&driver);
        driver->setOutputOption(kOutputFolder);
        driver->setQuality(95);
        driver->setMaxQuality(95);
        // The folder name carries the file and both thread counts, so each run writes its own
        // folder. For example, "t_odd.tif-4-4".
        const fs::path out = scratch_ / (name + "-" + std::to_string(loaders) + "-" +
                                         std::to_string(encoders));
        // Standard output is captured so that, on failure, the report can include what the driver
        // printed.
        testing::internal::CaptureStdout();
        const bool ran = driver->processStripLoader(strips.get(), 0, out.string(), ".tif");
        const std::string said = testing::internal::GetCapturedStdout();
        // A false return, a missing output, or an output that reports an error all count as
        // failure. Any error text is added to the report.
        if (!ran || !driver->getOutput() || driver->getOutput()->hasError()) {
            std::string text;
            if (driver->getOutput())
                driver->getOutput()->getErrorText(text);
            ADD_FAILURE() << "conversion failed: " << text << said;
            return {};
        }
        return readTree(out);
    }
};

TEST_F(TrestleConversion, SameFolderWhateverTheThreadsAndTilesMatchTheStitchedImage) {
    // Planes (4:2:0, even kept sides) and RGB strips (odd overlaps).
    for (const char* name : {"t_partial.tif", "t_odd.tif"}) {
        SCOPED_TRACE(name);
        // The facts are looked up by name among the accepted files. The assertion then stops the
        // case if the name is absent.
        TrestleFacts facts;
        for (const auto& f : accepted())
            if (f.name == name)
                facts = f;
        ASSERT_EQ(facts.name, name);
        const std::vector<uint8_t> expected = expectedPixels(facts);
        ASSERT_EQ(expected.size(), size_t(facts.out.width) * facts.out.height * 3);
        Tree first;
        // Three configurations run: no loader threads, one of each, and four of each. The first
        // folder is kept, and every later folder must match it file for file.
        for (const auto& [loaders, encoders] : {std::pair{0, 1}, {1, 1}, {4, 4}}) {
            const Tree tree = convert(name, loaders, encoders);
            ASSERT_FALSE(tree.empty());
            if (first.empty())
                first = tree;
            else
                EXPECT_TRUE(tree == first) << loaders << " loaders, " << encoders << " encoders";
        }
        // Tiles are named z-x-y.jpg, and the base level is the largest z among them. Other files
        // fail the scan and are skipped.
        int baseZ = 0;
        for (const auto& [file, bytes] : first) {
            int z = 0, x = 0, y = 0;
            if (std::sscanf(fs::path(file).filename().c_str(), "%d-%d-%d.jpg", &z, &x, &y) == 3)
                baseZ = std::max(baseZ, z);
        }
        int compared = 0;
        for (const auto& [file, bytes] : first) {
            int z = 0, x = 0, y = 0;
            if (std::sscanf(fs::path(file).filename().c_str(), "%d-%d-%d.jpg", &z, &x, &y) != 3 ||
                z != baseZ)
                continue;
            int w = 0, h = 0;
            const std::vector<uint8_t> rgb = lv_test::decodeJpeg(bytes, JCS_RGB, &w, &h);
            // Base tiles are 256 square, and those at the right and bottom edges are clipped. For
            // example, a width of 868 makes column 3 tiles 868 - 768 = 100 wide.
            ASSERT_EQ(w, std::min(256, facts.out.width - x * 256)) << file;
            ASSERT_EQ(h, std::min(256, facts.out.height - y * 256)) << file;
            uint64_t sum = 0;
            for (int py = 0; py < h; ++py)
                for (int px = 0; px < w; ++px)
                    for (int k = 0; k < 3; ++k) {
                        // The tile pixel px, py maps to image row y * 256 + py and column x * 256
                        // + px, with 3 bytes per pixel.
                        const size_t at =
                            ((size_t(y) * 256 + py) * facts.out.width + size_t(x) * 256 + px) * 3 + k;
                        sum += uint64_t(std::abs(int(rgb[(size_t(py) * w + px) * 3 + k]) -
                                                 int(expected[at])));
                    }
            // The mean absolute difference per channel must stay under 3. This allows for JPEG
            // error but catches shifted or wrong tiles.
            EXPECT_LT(double(sum) / (double(w) * h * 3), 3.0) << file;
            ++compared;
        }
        // Every base tile must be present. For example, an image 868 x 572 needs 4 x 3 = 12 tiles.
        EXPECT_EQ(compared, ((facts.out.width + 255) / 256) * ((facts.out.height + 255) / 256));
    }
}

// A height far beyond the stored tiles fails when the strips are begun, before an output
// is opened and sized for it: nothing is left, and no index for two billion rows is made.
TEST_F(TrestleConversion, AHeightBeyondTheStoredTilesFailsBeforeTheOutputIsSized) {
    global_->setLoaderThreads(2);
    global_->setEncoderThreads(2);
    // Threads are on, so the failure must come before any loader or encoder work is started.
    global_->setUseThreads(true);
    vd_ptr<vd_stream> stream =
        slide_fixtures::openFile(trestlePath("f_height_beyond_tiles.tif"));
    vd_ptr<vd_stripLoader_base> strips;
    ASSERT_TRUE(openTrestleStripLoader(stream.get(), &strips));
    vd_ptr<vd_lumivexer> driver;
    createLumivexer(&driver);
    driver->setOutputOption(kOutputLvx);
    const fs::path out = scratch_ / "tall";
    // Both streams are captured only to keep the run quiet. The captured text is discarded.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ran = driver->processStripLoader(strips.get(), 0, out.string(), ".tif");
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ran);
    std::string text;
    ASSERT_TRUE(driver->getOutput());
    driver->getOutput()->getErrorText(text);
    // 2048 / 256 gives 8 columns. 2147483647 / 256 rounds up to 8388608 rows. The file lists only
    // 16 tiles.
    EXPECT_NE(text.find("list 16 tiles, fewer than the 8 x 8388608 tiles of a 2048 x "
                        "2147483647 image"),
              std::string::npos)
        << text;
    // A run refused at the start must not leave a partly written output in the scratch folder.
    EXPECT_TRUE(fs::is_empty(scratch_)) << "something was left in " << scratch_;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is in KiB on Linux, so the bound is 256 MiB of peak resident memory, well below
    // what sizing for 8 x 8388608 tiles would take.
    EXPECT_LT(usage.ru_maxrss, 256L << 10) << "KiB";
}

}  // namespace
