// The libtiff read-back the pyramid-file tests rely on: a JPEG tile that is not a whole
// TileWidth x TileLength frame fails it, naming the tile, and its pixels still come back; so
// do tile sides that are not multiples of 16 and progressive tiles; a file whose edge tiles
// are whole frames reads back without a fault.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/container_fixtures.h"
#include "support/libtiff_readback.h"

namespace fs = std::filesystem;

namespace {

using lv_test::meanDifference;

// A binary PPM as written by PIL: "P6\n" width height "\n255\n" then the samples.
std::vector<uint8_t> readPpm(const fs::path& path, int* width, int* height) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxval = 0;
    in >> magic >> *width >> *height >> maxval;
    in.get();
    if (magic != "P6" || maxval != 255 || *width <= 0 || *height <= 0 || *width > 4096 ||
        *height > 4096)
        return {};
    std::vector<uint8_t> rgb(size_t(*width) * size_t(*height) * 3);
    in.read(reinterpret_cast<char*>(rgb.data()), std::streamsize(rgb.size()));
    return in ? rgb : std::vector<uint8_t>{};
}

class LibtiffReadBackTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "lv-readback-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    bool run(const std::string& command) {
        return std::system((command + " > /dev/null 2>&1").c_str()) == 0;
    }
    fs::path dir_;
};

TEST_F(LibtiffReadBackTest, EdgeTilesMustBeWholeFrames) {
    // An LVX file of 300 x 200 pixels at 128-pixel tiles whose edge tiles are frames of their
    // cut size (levels 300 x 200, 150 x 100, 75 x 50: seven of its nine tiles are cut), and
    // the same picture in tiled JPEG TIFFs that libtiff wrote with whole edge frames: the
    // picture alone, with its tables shared in JPEGTables, and the cut file's three levels
    // coded again.
    const fs::path cut = dir_ / "cut.lvx", picture = dir_ / "cut.ppm";
    ASSERT_TRUE(run("/usr/bin/python3 " LV_SOURCE_DIR "/tools/make_cut_edge_lvx.py '" +
                    cut.string() + "'"));
    ASSERT_TRUE(run("convert '" + picture.string() + "' -compress none '" +
                    (dir_ / "picture.tif").string() + "'"));
    const std::string tiffcp = "tiffcp -c jpeg:90 -t -w 128 -l 128 '";
    ASSERT_TRUE(run(tiffcp + (dir_ / "picture.tif").string() + "' '" +
                    (dir_ / "whole.tif").string() + "'"));
    ASSERT_TRUE(run(tiffcp + cut.string() + "' '" + (dir_ / "whole-levels.tif").string() + "'"));
    // Whole tiles of 120 pixels, and whole progressive tiles.
    const std::string maker = "/usr/bin/python3 " LV_SOURCE_DIR "/tools/make_cut_edge_lvx.py '";
    ASSERT_TRUE(run(maker + (dir_ / "t120.lvx").string() + "' --size 240x240 --tile 120"));
    ASSERT_TRUE(run(maker + (dir_ / "progressive.lvx").string() + "' --size 256x256 --progressive"));
    int width = 0, height = 0;
    const std::vector<uint8_t> shows = readPpm(picture, &width, &height);
    ASSERT_EQ(width, 300);
    ASSERT_EQ(height, 200);

    const struct {
        const char* file;
        std::string error;  // in the first fault
        int directories;
        int64_t tiles, cutTiles, nonstandard, progressive, progressiveWarned;
    } cases[] = {
        {"cut.lvx",
         "tile 2 (column 2, row 0) of directory 0: JPEGPreDecode: Improper JPEG strip/tile "
         "size, expected 128x128, got 44x128",
         3, 9, 7, 0, 0, 0},
        {"whole.tif", "", 1, 6, 0, 0, 0, 0},
        {"whole-levels.tif", "", 3, 9, 0, 0, 0, 0},
        {"t120.lvx", "Nonstandard tile width 120, convert file", 2, 5, 0, 4, 0, 0},
        {"progressive.lvx",
         "tile 0 (column 0, row 0) of directory 0: JPEGPreDecode: The JPEG strip/tile is "
         "encoded with progressive mode",
         2, 5, 0, 0, 5, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const lv_test::LibtiffReadBack back = lv_test::readBackWithLibtiff((dir_ / c.file).string());
        EXPECT_NE(back.error.find(c.error), std::string::npos) << back.error;
        EXPECT_EQ(back.error.empty(), c.error.empty());
        EXPECT_EQ(back.directories, c.directories);
        EXPECT_EQ(back.tiles, c.tiles);
        EXPECT_EQ(back.improperSizeWarnings, c.cutTiles);
        EXPECT_EQ(back.wrongSizeFrames, c.cutTiles);
        EXPECT_EQ(back.nonstandardTileWarnings, c.nonstandard);
        EXPECT_EQ(back.progressiveWarnings, c.progressiveWarned);  // once a directory
        EXPECT_EQ(back.progressiveFrames, c.progressive);
        // Cut or whole, libtiff decodes every tile into its place.
        int w = 0, h = 0;
        const std::vector<uint8_t> own =
            c.directories == 2 ? readPpm(dir_ / (fs::path(c.file).stem().string() + ".ppm"), &w, &h)
                               : shows;
        ASSERT_EQ(back.width, c.directories == 2 ? w : 300);
        ASSERT_EQ(back.height, c.directories == 2 ? h : 200);
        EXPECT_LT(meanDifference(back.rgb, own), 4.0);
    }
}

}  // namespace
