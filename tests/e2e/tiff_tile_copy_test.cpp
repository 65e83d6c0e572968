// The JPEG tiles of a plain tiled TIFF enter the pyramid still compressed: 256-pixel tiles
// are copied into the base level as the loader completes them, and tiles of another shape
// are cut and joined on their coefficients into 256-pixel base tiles. Either way the
// pyramid shows the file's pixels, and it is the same whatever the number of loaders.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/global.h"
#include "core/imagecontainer.h"
#include "core/rawtile.h"
#include "core/stream.h"
#include "engine/lumivexer.h"
#include "formats/output_factory.h"
#include "readers/tiff/tiff_reader.h"
#include "support/conversion_scratch.h"
#include "support/jpeg_fixtures.h"
#include "support/recording_log.h"
#include "support/tiff_fixtures.h"

namespace fs = std::filesystem;

namespace {

using lv_test::Tree;
using lv_test::readTree;

struct Readers {
    vd_ptr<vd_stream> stream;
    vd_ptr<vd_loader_base> format;
    vd_ptr<vd_tileloader_base> tiles;
};

Readers open(const fs::path& input) {
    Readers r;
    EXPECT_EQ(openReadStream(input, &r.stream), kStreamOk);
    EXPECT_TRUE(createTIFFLoader(r.stream.get(), &r.format));
    if (r.format) {
        EXPECT_TRUE(r.format->getTileLoader(&r.tiles));
    }
    return r;
}

class TiffTileCopy : public lv_test::ConversionScratch {
protected:
    TiffTileCopy() : ConversionScratch("lv-tiffcopy-") {}

    // Converts through the file's tile loader into a folder of 256-pixel tiles.
    Tree convert(const fs::path& input, int loaders, RecordingLog* log) {
        global_->setLoaderThreads(loaders);
        global_->setEncoderThreads(2);
        global_->setUseThreads(true);
        Readers r = open(input);
        if (!r.tiles)
            return {};
        vd_ptr<vd_lumivexer> d;
        createLumivexer(&d);
        d->setOutputOption(kOutputFolder);
        d->setQuality(80);
        d->setMaxQuality(80);
        d->setTileSize({256, 256});
        d->setLogOutput(log);
        const fs::path out = scratch_ / (input.stem().string() + "-" + std::to_string(loaders));
        testing::internal::CaptureStdout();
        const bool ran = d->processTileLoader(r.tiles.get(), 0, 0, out.string(), ".tif");
        testing::internal::GetCapturedStdout();
        std::string text;
        if (d->getOutput() && d->getOutput()->hasError())
            d->getOutput()->getErrorText(text);
        EXPECT_TRUE(ran && text.empty()) << text;
        return readTree(out);
    }
};

TEST_F(TiffTileCopy, JpegTilesAreCopiedOrJoinedIntoTheBaseLevel) {
    constexpr int kWidth = 700, kHeight = 500;
    lv_test::TiffPage page;
    page.width = kWidth;
    page.height = kHeight;
    const std::string base = (scratch_ / "base.tif").string();
    ASSERT_TRUE(lv_test::writeTiff(base, {page}));
    const struct {
        int tileWidth, tileHeight;
        bool copied;  // base tiles are the file's own tiles
    } cases[] = {{256, 256, true}, {240, 96, false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.tileWidth << "x" << k.tileHeight << " tiles");
        const fs::path input = scratch_ / ("jpeg-" + std::to_string(k.tileWidth) + ".tif");
        ASSERT_TRUE(lv_test::tiffcp("-c jpeg:80 -t -w " + std::to_string(k.tileWidth) + " -l " +
                                        std::to_string(k.tileHeight),
                                    base, input.string()));
        Readers r = open(input);
        ASSERT_TRUE(r.tiles);
        vd_ptr<imageContainer> image;
        image.attach(newImageContainer());
        ASSERT_TRUE(r.format->loadImage(image.get(), kPixelRGB));
        uint8_t* pixels = nullptr;
        int step = 0;
        image->lock(&pixels, &step);
        ASSERT_TRUE(pixels);

        Tree first;
        for (int loaders : {0, 4}) {
            SCOPED_TRACE(testing::Message() << loaders << " loaders");
            vd_ptr<RecordingLog> log;
            log.attach(vd_newObject<RecordingLog>());
            log->setLogLevel(2);
            const Tree tree = convert(input, loaders, log.get());
            EXPECT_TRUE(log->contains("Using raw JPEG tiles for base layer"));
            EXPECT_EQ(log->contains("re-tiled to 256 x 256 on their coefficients"), !k.copied);
            if (first.empty())
                first = tree;
            else
                EXPECT_TRUE(tree == first);
        }
        // The base level: 3 x 2 tiles of 256 pixels, the last column 188 wide and the last
        // row 244 high: level 2, above the 350 x 250 and 175 x 125 levels.
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) {
                const std::string name = "TileGroup0/2-" + std::to_string(x) + "-" +
                                         std::to_string(y) + ".jpg";
                SCOPED_TRACE(name);
                ASSERT_TRUE(first.count(name));
                const auto& bytes = first.at(name);
                if (k.copied && x < 2 && y < 1) {
                    vd_ptr<vd_raw_tile> raw;
                    ASSERT_TRUE(r.tiles->getRawTile(x, y, 0, 0, &raw));
                    EXPECT_EQ(bytes, std::vector<uint8_t>(raw->getData(), raw->getData() + raw->getSize()));
                }
                int w = 0, h = 0;
                const auto got = lv_test::decodeJpeg(bytes, JCS_RGB, &w, &h);
                ASSERT_EQ(w, x == 2 ? kWidth - 512 : 256);
                ASSERT_EQ(h, y == 1 ? kHeight - 256 : 256);
                // Against the file decoded whole: only chroma smoothing across the file's tile
                // edges may differ.
                double sum = 0;
                for (int row = 0; row < h; ++row)
                    for (int i = 0; i < w * 3; ++i)
                        sum += std::abs(int(got[size_t(row) * w * 3 + i]) -
                                        int(pixels[ptrdiff_t(y * 256 + row) * step + (x * 256) * 3 + i]));
                EXPECT_LT(sum / (double(w) * h * 3), 0.5);
            }
        image->unlock();
    }
}

}  // namespace
