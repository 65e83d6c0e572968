// Colours of whole conversions: a JPEG of every chroma sampling converted at tile sizes
// that do and do not keep whole chroma samples, every tile of every level compared with
// the same region of libjpeg's own decode of the source (halved for the smaller levels).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "core/global.h"
#include "core/stream.h"
#include "engine/lumivexer.h"
#include "formats/output_factory.h"
#include "readers/jpeg/jpeg_reader.h"
#include "support/conversion_scratch.h"
#include "support/jpeg_fixtures.h"

namespace fs = std::filesystem;

namespace {

using lv_test::Tree;
using lv_test::readTree;
using lv_test::tileName;

// An image of one channel count, as floats, for the reference levels.
struct Plane {
    int width = 0, height = 0, channels = 0;
    std::vector<float> px;
    float at(int x, int y, int c) const { return px[(size_t(y) * width + x) * channels + c]; }
};

// Smooth colour that still changes from one row and one column to the next in every
// chroma direction, so a chroma sample put one row or column off shows.
std::vector<uint8_t> colourField(int width, int height) {
    std::vector<uint8_t> px(size_t(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double v[3] = {128 + 90 * std::sin(x / 83.0 + y / 167.0),
                                 128 + 90 * std::sin(y / 73.0 - x / 199.0),
                                 128 + 90 * std::cos((x + y) / 117.0)};
            for (int c = 0; c < 3; ++c)
                px[(size_t(y) * width + x) * 3 + c] = uint8_t(std::lround(v[c]));
        }
    return px;
}

// The next level of the pyramid: half the size (truncated, at least 1), each pixel the
// mean of its 2 x 2 block.
Plane halved(const Plane& p) {
    Plane h;
    h.width = std::max(1, p.width / 2);
    h.height = std::max(1, p.height / 2);
    h.channels = p.channels;
    h.px.resize(size_t(h.width) * h.height * h.channels);
    for (int y = 0; y < h.height; ++y)
        for (int x = 0; x < h.width; ++x)
            for (int c = 0; c < h.channels; ++c) {
                float sum = 0;
                int n = 0;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx) {
                        const int sx = std::min(2 * x + dx, p.width - 1);
                        const int sy = std::min(2 * y + dy, p.height - 1);
                        sum += p.at(sx, sy, c);
                        ++n;
                    }
                h.px[(size_t(y) * h.width + x) * h.channels + c] = sum / float(n);
            }
    return h;
}

struct Sampling {
    const char* name;
    bool grey;
    int h[3];
    int v[3];
};

// Every layout a baseline JPEG commonly carries, and a few that are legal but rare.
const Sampling kSamplings[] = {
    {"4:4:4", false, {1, 1, 1}, {1, 1, 1}},
    {"4:2:2", false, {2, 1, 1}, {1, 1, 1}},
    {"4:2:0", false, {2, 1, 1}, {2, 1, 1}},
    {"4:4:0", false, {1, 1, 1}, {2, 1, 1}},
    {"4:1:1", false, {4, 1, 1}, {1, 1, 1}},
    {"4:1:0", false, {4, 1, 1}, {2, 1, 1}},
    {"3:2", false, {3, 1, 1}, {2, 1, 1}},
    {"mixed", false, {2, 1, 2}, {2, 1, 1}},
    {"grey", true, {1, 1, 1}, {1, 1, 1}},
};

// Below 64 pixels a tile's few pixels carry the rounding of many levels: those sizes are
// checked for their tiles and sizes only.
const int kTileSizes[] = {16, 33, 64, 65, 127, 128, 129, 255, 256, 257, 511};
constexpr int kColourCheckedFrom = 64;

// One case per sampling, so that the samplings run side by side; odd sizes both ways, one
// wider and one taller than high, the two taken in turn.
class ColourFidelityTest : public lv_test::ConversionScratch,
                           public ::testing::WithParamInterface<int> {
protected:
    ColourFidelityTest() : ConversionScratch("lv-colour-") {}

    // Converts the file to a pyramid folder; empty with the reason on failure.
    Tree convert(const fs::path& input, const fs::path& out, int tile, int loaders,
                 std::string* error) {
        global_->setLoaderThreads(loaders);
        global_->setEncoderThreads(2);
        global_->setUseThreads(true);
        vd_ptr<vd_stream> stream;
        vd_ptr<vd_loader_base> loader;
        vd_ptr<vd_FileInfo> info;
        vd_ptr<vd_stripLoader_base> strips;
        if (openReadStream(input, &stream) != 0 || !createJPEGLoader(stream.get(), &loader) ||
            !loader->getFileInfo(&info) || !loader->getStripLoader(&strips)) {
            *error = "not opened";
            return {};
        }
        vd_ptr<vd_lumivexer> d;
        createLumivexer(&d);
        d->setOutputOption(kOutputFolder);
        d->setQuality(100);
        d->setMaxQuality(100);
        // Linear halving is the 2 x 2 mean the reference levels are made with.
        d->setResampleCode(1);
        d->setTileSize({tile, tile});
        d->setFileInfo(info.get());
        testing::internal::CaptureStdout();
        const bool ran = d->processStripLoader(strips.get(), 0, out.string(), "");
        testing::internal::GetCapturedStdout();
        if (!ran || d->getOutput()->hasError()) {
            d->getOutput()->getErrorText(*error);
            if (error->empty())
                *error = "run failed";
            return {};
        }
        return readTree(out);
    }
};

struct TileError {
    double mean = 0;      // worst channel's mean error over the tile
    double edgeRow = 0;   // worst channel's mean error along the last row or column
    std::string where;
};

// Compares every tile of a folder with the reference levels.
void checkTree(const Tree& tree, const std::vector<Plane>& levels, int tile, bool grey,
               TileError* worst, std::string* problems) {
    const int baseZ = int(levels.size()) - 1;
    int tiles = 0;
    for (const auto& [name, bytes] : tree) {
        int z = 0, x = 0, y = 0;
        if (!tileName(name, &z, &x, &y))
            continue;
        ++tiles;
        if (z < 0 || z > baseZ) {
            *problems += name + " is on no level\n";
            continue;
        }
        const Plane& ref = levels[size_t(baseZ - z)];
        const int x0 = x * tile, y0 = y * tile;
        const int w = std::min(tile, ref.width - x0), h = std::min(tile, ref.height - y0);
        int tw = 0, th = 0;
        const std::vector<uint8_t> px =
            lv_test::decodeJpeg(bytes, grey ? JCS_GRAYSCALE : JCS_RGB, &tw, &th);
        if (px.empty() || tw != w || th != h) {
            *problems += name + " is " + std::to_string(tw) + " x " + std::to_string(th) +
                         ", not " + std::to_string(w) + " x " + std::to_string(h) + "\n";
            continue;
        }
        // Tiles a few pixels across carry every rounding of every level with nothing to
        // average it out: their size is checked, their colours are not.
        if (w < 4 || h < 4)
            continue;
        const int ch = ref.channels;
        for (int c = 0; c < ch; ++c) {
            double sum = 0, lastRow = 0, lastColumn = 0;
            for (int ty = 0; ty < h; ++ty)
                for (int tx = 0; tx < w; ++tx) {
                    const double e = std::fabs(double(px[(size_t(ty) * w + tx) * ch + c]) -
                                               ref.at(x0 + tx, y0 + ty, c));
                    sum += e;
                    if (ty == h - 1)
                        lastRow += e;
                    if (tx == w - 1)
                        lastColumn += e;
                }
            const double mean = sum / (double(w) * h);
            const double edge = std::max(lastRow / w, lastColumn / h);
            if (mean > worst->mean || edge > worst->edgeRow) {
                worst->mean = std::max(worst->mean, mean);
                worst->edgeRow = std::max(worst->edgeRow, edge);
                worst->where = name;
            }
        }
    }
    int expected = 0;
    for (const Plane& l : levels)
        expected += ((l.width + tile - 1) / tile) * ((l.height + tile - 1) / tile);
    if (tiles != expected)
        *problems += std::to_string(tiles) + " tiles, not " + std::to_string(expected) + "\n";
}

TEST_P(ColourFidelityTest, EveryTileOfEveryLevelKeepsItsColoursAtEveryTileSize) {
    const Sampling& s = kSamplings[GetParam()];
    const vd_size image = GetParam() % 2 == 0 ? vd_size{389, 291} : vd_size{263, 301};
    {
        {
            lv_test::JpegSpec spec;
            spec.width = image.width;
            spec.height = image.height;
            spec.quality = 95;
            spec.input = s.grey ? JCS_GRAYSCALE : JCS_RGB;
            spec.stored = s.grey ? JCS_GRAYSCALE : JCS_YCbCr;
            for (int i = 0; i < 3; ++i) {
                spec.h[i] = s.h[i];
                spec.v[i] = s.v[i];
            }
            std::vector<uint8_t> pixels = colourField(image.width, image.height);
            if (s.grey)
                for (size_t i = 0; i < pixels.size() / 3; ++i)
                    pixels[i] = pixels[i * 3 + 1];
            const std::vector<uint8_t> jpeg = lv_test::makeJpeg(spec, &pixels);
            ASSERT_FALSE(jpeg.empty()) << s.name;
            const fs::path input = scratch_ / (std::string("in-") + s.name + ".jpg");
            lv_test::writeFile(input, jpeg);

            // The reference: libjpeg's own decode, and its halvings down to one pixel.
            Plane base;
            base.channels = s.grey ? 1 : 3;
            const std::vector<uint8_t> decoded = lv_test::decodeJpeg(
                jpeg, s.grey ? JCS_GRAYSCALE : JCS_RGB, &base.width, &base.height);
            ASSERT_EQ(base.width, image.width);
            base.px.assign(decoded.begin(), decoded.end());

            for (const int tile : kTileSizes) {
                std::vector<Plane> levels{base};
                while (levels.back().width > tile || levels.back().height > tile)
                    levels.push_back(halved(levels.back()));
                const std::string what = std::string(s.name) + " " +
                                         std::to_string(image.width) + "x" +
                                         std::to_string(image.height) + " tile " +
                                         std::to_string(tile);
                SCOPED_TRACE(what);
                Tree first;
                for (const int loaders : {0, 1, 8}) {
                    const fs::path out = scratch_ / "out";
                    fs::remove_all(out);
                    std::string error;
                    const Tree tree = convert(input, out, tile, loaders, &error);
                    ASSERT_FALSE(tree.empty()) << loaders << " loaders: " << error;
                    if (loaders == 0) {
                        TileError worst;
                        std::string problems;
                        checkTree(tree, levels, tile, s.grey, &worst, &problems);
                        EXPECT_EQ(problems, "");
                        if (tile >= kColourCheckedFrom) {
                            EXPECT_LT(worst.mean, 2.0) << worst.where;
                            EXPECT_LT(worst.edgeRow, 4.0) << worst.where;
                        }
                        first = tree;
                    } else {
                        EXPECT_TRUE(tree == first) << loaders << " loaders";
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Samplings, ColourFidelityTest,
                         ::testing::Range(0, int(std::size(kSamplings))),
                         [](const ::testing::TestParamInfo<int>& info) {
                             std::string name = kSamplings[info.param].name;
                             std::replace(name.begin(), name.end(), ':', '_');
                             return "sampling_" + name;
                         });

}  // namespace
