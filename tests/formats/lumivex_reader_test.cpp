// The pyramid-folder reader against folders our own writer makes: the writer's levels,
// grids, tile files and bytes read back; properties files in the forms people write them;
// tiles that are missing, of the wrong size or asked for outside the pyramid; and folders
// whose smaller levels were halved rounding up, as other tilers write them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/global.h"
#include "core/rawtile.h"
#include "core/stream.h"
#include "engine/lumivexer.h"
#include "folder_fixtures.h"
#include "formats/lumivex_output.h"
#include "formats/lumivex_reader.h"
#include "formats/output_factory.h"
#include "readers/slide/slide_reader.h"
#include "support/jpeg_fixtures.h"
#include "support/loader_conformance.h"
#include "support/synthetic_loaders.h"
#include "support/thread_settings.h"

namespace {

using foldertest::decodeJpeg;
using foldertest::filesUnder;
using foldertest::readBytes;
using foldertest::ScratchFolder;
namespace fs = std::filesystem;

// Fixture for the tests that write folders: each starts with loader and encoder threads off, and
// only the halved-up conversion test switches them on for its own conversion runs.
class FolderReaderTest : public lv_test::ThreadSettingsTest {
protected:
    void SetUp() override {
        ThreadSettingsTest::SetUp();
        global_->setLoaderThreads(0);
        global_->setEncoderThreads(0);
        global_->setUseThreads(false);
    }
    // Writes a pyramid folder of a synthetic YCbCr image with our folder output.
    static void writeFolder(const std::string& path, vd_size image, int tile, int compression = 7) {
        // The synthetic source's own tile size is 256 x 256 whatever pyramid tile size `tile` the
        // writer is given, so the 512 case is written from source tiles of another size.
        vd_ptr<synthetic::TileLoader> source;
        source.attach(vd_newObject<synthetic::TileLoader>(image, vd_size{256, 256}));
        // YCbCr at 4:2:0 is the pixel format and sampling the reader is later expected to report
        // for the folder.
        source->ycbcr = true;
        source->subsampling = kSubsampling420;
        vd_ptr<vd_zoomoutput_base> out;
        ASSERT_TRUE(createLumivexOutput(&out));
        // The default 7 is the type every raw tile must read back with;
        // FoldersThatAreNotReadablePyramidsAreRefused passes 34933 to get the PNG tiles its
        // expected refusal names.
        out->setTileCompression(compression);
        vd_ptr<vd_lumivexer> d;
        createLumivexer(&d);
        d->setOutput(out.get());
        d->setTileSize({tile, tile});
        d->setQuality(70);
        d->setMaxQuality(70);
        // Whatever the run prints to stdout is captured and thrown away.
        testing::internal::CaptureStdout();
        ASSERT_TRUE(d->processTileLoader(source.get(), 0, 0, path, ""));
        testing::internal::GetCapturedStdout();
        // The run's result and the output's own error state are checked separately.
        ASSERT_FALSE(out->hasError());
    }
};

// The planes of a grey tile are its grey pixels and chroma 128 throughout.
void expectGreyPlanes(imageContainer* rgb, imageContainer* y, imageContainer* cb,
                      imageContainer* cr) {
    // Mismatches are counted rather than failed one by one, so a single expectation reports the
    // whole tile.
    const uint8_t* pixels = nullptr;
    const uint8_t* plane = nullptr;
    int pixelStep = 0, planeStep = 0, mismatched = 0;
    rgb->lockConst(&pixels, &pixelStep);
    y->lockConst(&plane, &planeStep);
    // Luma is compared with the first byte of each RGB pixel (offset 3 * i); in a grey tile that
    // byte equals the other two.
    for (int r = 0; r < y->getHeight(); ++r)
        for (int i = 0; i < y->getWidth(); ++i)
            mismatched +=
                plane[ptrdiff_t(r) * planeStep + i] != pixels[ptrdiff_t(r) * pixelStep + 3 * i];
    y->unlock();
    rgb->unlock();
    // Each chroma plane is checked over its own width and height, which may be subsampled, against
    // the neutral value 128.
    for (imageContainer* chroma : {cb, cr}) {
        chroma->lockConst(&plane, &planeStep);
        for (int r = 0; r < chroma->getHeight(); ++r)
            for (int i = 0; i < chroma->getWidth(); ++i)
                mismatched += plane[ptrdiff_t(r) * planeStep + i] != 128;
        chroma->unlock();
    }
    EXPECT_EQ(mismatched, 0);
}

// The folder's tile (x, y) of a level decoded to RGB; empty when it does not load.
foldertest::Decoded loadRgb(vd_tileloader_base* tiles, int x, int y, int level) {
    // d keeps ok false when the tile does not load, which is how callers tell a failure apart.
    foldertest::Decoded d;
    vd_ptr<imageContainer> rgb;
    rgb.attach(newImageContainer());
    if (!tiles->loadTile(x, y, level, 0, rgb.get(), kPixelRGB))
        return d;
    const uint8_t* data = nullptr;
    int step = 0;
    rgb->lockConst(&data, &step);
    d.ok = true;
    d.width = rgb->getWidth();
    d.height = rgb->getHeight();
    d.components = 3;
    // Rows are copied without the container's step padding, so pixels holds exactly width * 3
    // bytes a row; a 232-wide corner tile gives 696 bytes a row whatever the step.
    for (int r = 0; r < d.height; ++r)
        d.pixels.insert(d.pixels.end(), data + ptrdiff_t(r) * step,
                        data + ptrdiff_t(r) * step + 3 * d.width);
    rgb->unlock();
    return d;
}

// Returns an empty pointer when the folder does not open. info is filled only when creation
// succeeded and a pointer was passed, so callers that ask for it check both.
vd_ptr<vd_tileloader_base> openTiles(const std::string& folder,
                                     vd_ptr<vd_FileInfo>* info = nullptr) {
    vd_ptr<vd_loader_base> loader;
    vd_ptr<vd_tileloader_base> tiles;
    if (createLumivexLoader(folder, &loader) && info)
        loader->getFileInfo(info);
    if (loader)
        loader->getTileLoader(&tiles);
    return tiles;
}

}  // namespace

TEST_F(FolderReaderTest, ReadsBackTheWritersLevelsGridsAndTileBytes) {
    struct Case {
        vd_size image;
        int tile;
        std::vector<vd_size_pair> grids;  // full resolution first
    };
    // Grids list full resolution first. 1000 x 700 in 256 is ceil(1000/256) = 4 by ceil(700/256) =
    // 3; then 500 x 350 is 2 x 2; then 250 x 175 is 1 x 1, for 17 tiles. 4096 x 3072 adds 192 + 48
    // + 12 + 4 + 1.
    const Case cases[] = {
        {{1000, 700}, 256, {{4, 3}, {2, 2}, {1, 1}}},
        // A side never halves below one pixel: 8 + 4 + 2 + 1 tiles, not 8 + 1.
        {{2000, 1}, 256, {{8, 1}, {4, 1}, {2, 1}, {1, 1}}},
        {{1, 5000}, 256, {{1, 20}, {1, 10}, {1, 5}, {1, 3}, {1, 2}, {1, 1}}},
        // 257 tiles: the full-resolution level spills into a second tile group.
        {{4096, 3072}, 256, {{16, 12}, {8, 6}, {4, 3}, {2, 2}, {1, 1}}},
        {{4096, 3072}, 512, {{8, 6}, {4, 3}, {2, 2}, {1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.image.width) + " x " + std::to_string(c.image.height) +
                     " in tiles of " + std::to_string(c.tile));
        // A fresh scratch folder per case keeps one case's files out of the next case's filesUnder
        // comparison.
        ScratchFolder scratch;
        const std::string folder = scratch / "pyramid";
        writeFolder(folder, c.image, c.tile);
        vd_ptr<vd_FileInfo> info;
        vd_ptr<vd_tileloader_base> tiles = openTiles(folder, &info);
        ASSERT_TRUE(tiles && info);
        EXPECT_TRUE(info->isTiled());
        EXPECT_EQ(info->getPixelFormat(), kPixelYCbCr);
        EXPECT_EQ(info->getSubsampling(), kSubsampling420);
        std::vector<vd_size_pair> sizes;
        tiles->getLevelSizes(&sizes, 0);
        ASSERT_EQ(sizes.size(), c.grids.size());
        // Only the full-resolution size is pinned exactly here; the smaller levels are checked
        // through their grids.
        EXPECT_EQ(sizes[0], (vd_size_pair{c.image.width, c.image.height}));
        vd_size_pair tileSize;
        tiles->getTileSize(&tileSize, 0);
        EXPECT_EQ(tileSize, (vd_size_pair{c.tile, c.tile}));

        // Every file the writer wrote is a tile the reader names, and no other.
        std::set<std::string> named = {"ImageProperties.xml"};
        int64_t count = 0;
        for (size_t level = 0; level < c.grids.size(); ++level) {
            vd_size_pair grid;
            tiles->getLevelTileCounts(&grid, int(level), 0);
            EXPECT_EQ(grid, c.grids[level]);
            for (int y = 0; y < grid.height; ++y)
                for (int x = 0; x < grid.width; ++x, ++count) {
                    // tilePath is not on the base interface, so the cast relies on a folder opened
                    // by openTiles giving a LumivexTileLoader.
                    auto* folderTiles = static_cast<LumivexTileLoader*>(tiles.get());
                    const std::string path = folderTiles->tilePath(x, y, int(level));
                    // Names are taken relative to the folder with forward slashes, the same form
                    // as the names filesUnder returns, such as TileGroup0/0-0-0.jpg.
                    named.insert(fs::relative(path, folder).generic_string());
                    vd_ptr<vd_raw_tile> raw;
                    ASSERT_TRUE(tiles->getRawTile(x, y, int(level), 0, &raw)) << path;
                    const auto bytes = readBytes(path);
                    // The raw tile must be the file's bytes unchanged, byte for byte.
                    ASSERT_EQ(std::vector<uint8_t>(raw->getData(), raw->getData() + raw->getSize()),
                              bytes);
                    EXPECT_EQ(raw->getType(), 7);
                    // The raw tile states its own size and decodes with libjpeg alone.
                    int w = 0, h = 0;
                    raw->getImageSize(&w, &h);
                    const auto decoded = decodeJpeg(bytes);
                    ASSERT_TRUE(decoded.ok);
                    // The frame size the raw tile reports must match what a plain libjpeg decode
                    // of the same bytes finds.
                    EXPECT_EQ(decoded.width, w);
                    EXPECT_EQ(decoded.height, h);
                }
        }
        // Set equality checks both ways: no file on disk is left unnamed, and no tile the reader
        // names is missing.
        EXPECT_EQ(filesUnder(folder), named);
        // count ends as the sum of the grids' cells, for example 257 for 4096 x 3072 in 256.
        EXPECT_EQ(tiles->getTotalTileCount(0), count);
        expectTileLoaderConformance(tiles.get());
    }
}

TEST_F(FolderReaderTest, DecodedTilesAreCutToTheEdgeAndEqualTheFile) {
    ScratchFolder scratch;
    const std::string folder = scratch / "pyramid";
    writeFolder(folder, {1000, 700}, 256);
    vd_ptr<vd_tileloader_base> tiles = openTiles(folder);
    ASSERT_TRUE(tiles);
    auto* folderTiles = static_cast<LumivexTileLoader*>(tiles.get());
    // Corner tile of level 0: 232 x 188, as written.
    vd_ptr<imageContainer> rgb;
    rgb.attach(newImageContainer());
    // Tile (3, 2) sits in the last column and row: 1000 - 3 * 256 = 232 wide and 700 - 2 * 256 =
    // 188 high.
    ASSERT_TRUE(tiles->loadTile(3, 2, 0, 0, rgb.get(), kPixelRGB));
    EXPECT_EQ(rgb->getWidth(), 232);
    EXPECT_EQ(rgb->getHeight(), 188);
    const auto file = decodeJpeg(readBytes(folderTiles->tilePath(3, 2, 0)));
    ASSERT_TRUE(file.ok);
    const uint8_t* data = nullptr;
    int step = 0;
    rgb->lockConst(&data, &step);
    // The loader's decode must equal a separate libjpeg decode exactly. The file's pixels are
    // packed at 232 * 3 bytes a row, while the container's rows follow its step.
    for (int y = 0; y < 188; ++y)
        ASSERT_EQ(0, std::memcmp(data + ptrdiff_t(y) * step, &file.pixels[size_t(y) * 232 * 3],
                                 232 * 3))
            << "row " << y;
    rgb->unlock();
    vd_ptr<imageContainer> y, cb, cr;
    y.attach(newImageContainer());
    cb.attach(newImageContainer());
    cr.attach(newImageContainer());
    // The planes of the same edge tile are requested too; luma must come back at the same cut
    // size.
    ASSERT_TRUE(tiles->loadTilePlanes(3, 2, 0, 0, y.get(), cb.get(), cr.get()));
    EXPECT_EQ(y->getWidth(), 232);
    EXPECT_EQ(y->getHeight(), 188);
}

TEST_F(FolderReaderTest, TilesThatAreMissingOrOfAnotherSizeAreNotServed) {
    ScratchFolder scratch;
    const std::string folder = scratch / "pyramid";
    writeFolder(folder, {1000, 700}, 256);
    vd_ptr<vd_tileloader_base> tiles = openTiles(folder);
    ASSERT_TRUE(tiles);
    auto* folderTiles = static_cast<LumivexTileLoader*>(tiles.get());
    // Tile (1, 1) of the full resolution is removed from disk outright.
    fs::remove(folderTiles->tilePath(1, 1, 0));
    // An inner tile replaced by a JPEG of 100 x 80: neither the tile nor the edge size.
    lv_test::JpegSpec spec;
    spec.width = 100;
    spec.height = 80;
    const auto small = lv_test::makeJpeg(spec);
    // Column 2 and row 1 are inner positions at level 0, so this tile must be 256 x 256. The 100 x
    // 80 JPEG is neither that nor the 232 or 188 an edge tile could be.
    std::ofstream(folderTiles->tilePath(2, 1, 0), std::ios::binary)
        .write(reinterpret_cast<const char*>(small.data()), std::streamsize(small.size()));
    // A tile cut short before its scan.
    const auto whole = readBytes(folderTiles->tilePath(0, 0, 1));
    std::ofstream(folderTiles->tilePath(0, 0, 1), std::ios::binary)
        .write(reinterpret_cast<const char*>(whole.data()), 100);
    for (auto [x, y, level] : {std::tuple{1, 1, 0}, {2, 1, 0}, {0, 0, 1}}) {
        SCOPED_TRACE(folderTiles->tilePath(x, y, level));
        // Each damaged position is still valid, because validity follows the grid rather than the
        // files on disk; the failure appears only when the tile is read.
        EXPECT_TRUE(tiles->isValidTile(x, y, level, 0));
        vd_ptr<vd_raw_tile> raw;
        EXPECT_FALSE(tiles->getRawTile(x, y, level, 0, &raw));
        vd_ptr<imageContainer> rgb;
        rgb.attach(newImageContainer());
        EXPECT_FALSE(tiles->loadTile(x, y, level, 0, rgb.get(), kPixelRGB));
    }
    vd_ptr<imageContainer> rgb;
    rgb.attach(newImageContainer());
    // An untouched tile still loads, so the damage stays with the tiles that were damaged.
    EXPECT_TRUE(tiles->loadTile(0, 0, 0, 0, rgb.get(), kPixelRGB));
}

// The opening reads the full resolution's tile files, asking before each whether to stop: once
// told to, it reads no further and refuses the folder, saying so.
TEST_F(FolderReaderTest, TheOpeningHearsAStop) {
    ScratchFolder scratch;
    const std::string folder = scratch / "pyramid";
    // ceil(2000/256) = 8 and ceil(1500/256) = 6 give 48 tiles to read at the full resolution.
    writeFolder(folder, {2000, 1500}, 256);  // 8 x 6 tiles at the full resolution
    for (int after : {0, 5}) {
        SCOPED_TRACE(after);
        std::atomic<int> asked{0};
        vd_ptr<vd_loader_base> loader;
        std::string why;
        // The callback counts its calls. With after = 0 the first call answers stop; with after =
        // 5 the sixth does.
        EXPECT_FALSE(createLumivexLoader(folder, &loader, &why, [&] { return ++asked > after; }));
        EXPECT_EQ(why, "its reading was stopped");
        // Once told to stop, the opening asks no more, so there are at most after + 1 calls.
        EXPECT_LE(asked.load(), after + 1);
    }
    std::string why;
    vd_ptr<vd_loader_base> loader;
    // A callback that never stops lets the same folder open, which shows the refusals above came
    // from the stop alone.
    EXPECT_TRUE(createLumivexLoader(folder, &loader, &why, [] { return false; }));
}

TEST(FolderReader, PropertiesAsPeopleWriteThem) {
    struct Case {
        const char* text;
        bool ok;
        vd_image_properties v;
    };
    // Accepted: extra attributes, single quotes, lower-case names, and spaces, tabs or CR LF
    // around '='. Accepted limits are a width of 2147483647, a tile size of 65535 and NUMTILES 0.
    // Refused: a missing NUMTILES, a width past 2147483647 or past 64 bits, a tile size of 0 or
    // 65536, a negative or zero width, and unquoted or suffixed values.
    const Case cases[] = {
        {"<IMAGE_PROPERTIES WIDTH=\"1000\" HEIGHT=\"700\" NUMTILES=\"17\" NUMIMAGES=\"1\" "
         "VERSION=\"1.8\" TILESIZE=\"256\" />",
         true, {1000, 700, 17, 256}},
        {"<IMAGE_PROPERTIES WIDTH='1000' HEIGHT='700' NUMTILES='17' TILESIZE='256'/>", true,
         {1000, 700, 17, 256}},
        {"<image_properties\n  width = \"1000\"\theight= \"700\" numtiles =\"17\"\r\n "
         "tilesize=\"256\" />",
         true, {1000, 700, 17, 256}},
        {"<IMAGE_PROPERTIES WIDTH=\"2147483647\" HEIGHT=\"1\" NUMTILES=\"0\" TILESIZE=\"65535\"/>",
         true, {2147483647, 1, 0, 65535}},
        {"<IMAGE_PROPERTIES WIDTH=\"1000\" HEIGHT=\"700\" TILESIZE=\"256\" />", false, {}},
        {"<IMAGE_PROPERTIES WIDTH=\"2147483648\" HEIGHT=\"700\" NUMTILES=\"1\" TILESIZE=\"256\"/>",
         false, {}},
        {"<IMAGE_PROPERTIES WIDTH=\"99999999999999999999\" HEIGHT=\"7\" NUMTILES=\"1\" "
         "TILESIZE=\"256\"/>",
         false, {}},
        {"<IMAGE_PROPERTIES WIDTH=\"1000\" HEIGHT=\"700\" NUMTILES=\"17\" TILESIZE=\"0\"/>", false,
         {}},
        {"<IMAGE_PROPERTIES WIDTH=\"1000\" HEIGHT=\"700\" NUMTILES=\"17\" TILESIZE=\"65536\"/>",
         false, {}},
        {"<IMAGE_PROPERTIES WIDTH=\"-1000\" HEIGHT=\"700\" NUMTILES=\"17\" TILESIZE=\"256\"/>",
         false, {}},
        {"<IMAGE_PROPERTIES WIDTH=\"0\" HEIGHT=\"700\" NUMTILES=\"17\" TILESIZE=\"256\"/>", false,
         {}},
        {"<IMAGE_PROPERTIES WIDTH=1000 HEIGHT=\"700\" NUMTILES=\"17\" TILESIZE=\"256\"/>", false,
         {}},
        {"<IMAGE_PROPERTIES WIDTH=\"1000px\" HEIGHT=\"700\" NUMTILES=\"17\" TILESIZE=\"256\"/>",
         false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        vd_image_properties v;
        // Values are compared only for accepted text; what a refused parse leaves in v is not
        // examined.
        EXPECT_EQ(parseImageProperties(c.text, &v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v.width, c.v.width);
            EXPECT_EQ(v.height, c.v.height);
            EXPECT_EQ(v.numTiles, c.v.numTiles);
            EXPECT_EQ(v.tileSize, c.v.tileSize);
        }
    }
}

TEST_F(FolderReaderTest, FoldersThatAreNotReadablePyramidsAreRefused) {
    ScratchFolder scratch;
    // PNG tiles: no JPEG tile to probe, and the refusal says the folder holds PNG tiles.
    // Without its single-tile level's tile either, it names that tile's file.
    const std::string png = scratch / "png";
    // Compression 34933 makes the writer store PNG tiles, as the refusal text expected below
    // shows.
    writeFolder(png, {600, 400}, 256, 34933);
    vd_ptr<vd_loader_base> loader;
    std::string why;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(createLumivexLoader(png, &loader, &why));
    // The reason is printed to stderr and also returned in why; stderr only has to contain the
    // phrase.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("No readable JPEG tile"),
              std::string::npos);
    EXPECT_EQ(why, "it holds PNG tiles (TileGroup0/0-0-0.png, no TileGroup0/0-0-0.jpg): only "
                   "folders of JPEG tiles are read");
    // With the single-tile level's PNG gone, the refusal becomes about the JPEG file of the same
    // name that the reader looked for.
    std::filesystem::remove(png + "/TileGroup0/0-0-0.png");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(createLumivexLoader(png, &loader, &why));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(why, "tile 0-0-0 (level-column-row) cannot be read: its file "
                   "TileGroup0/0-0-0.jpg is missing");

    // A good folder with single-quoted properties reads; without its properties it does
    // not.
    const std::string good = scratch / "good/";
    // The trailing slash matters: the paths below are built by plain concatenation, such as good +
    // "ImageProperties.xml".
    writeFolder(good, {600, 400}, 256);
    // The counts are the writer's own. 600 x 400 in 256 is 3 x 2, then 300 x 200 is 2 x 1, then
    // 150 x 100 is 1, for 9 tiles in 3 levels.
    std::ofstream(good + "ImageProperties.xml")
        << "<IMAGE_PROPERTIES WIDTH='600' HEIGHT='400' NUMTILES='9' TILESIZE='256' />";
    ASSERT_TRUE(createLumivexLoader(good, &loader));
    vd_ptr<vd_FileInfo> info;
    ASSERT_TRUE(loader->getFileInfo(&info));
    EXPECT_EQ(info->getLevelCount(), 3);

    // A size whose levels need other tile counts than the folder says it holds.
    const struct {
        const char* properties;
        const char* says;
    } wrongCounts[] = {
        {"<IMAGE_PROPERTIES WIDTH=\"2000000000\" HEIGHT=\"2000000000\" NUMTILES=\"9\" "
         "TILESIZE=\"256\" />",
         "NUMTILES=\"9\", but a 2000000000 x 2000000000 image in tiles of 256 has "
         "81380210543806\n"},
        {"<IMAGE_PROPERTIES WIDTH=\"600\" HEIGHT=\"400\" NUMTILES=\"10\" TILESIZE=\"256\" />",
         "NUMTILES=\"10\", but a 600 x 400 image in tiles of 256 has 9\n"},
    };
    // Each case overwrites the properties in place. The newline that ends each expected text
    // requires the count to end the printed line.
    for (const auto& w : wrongCounts) {
        SCOPED_TRACE(w.properties);
        std::ofstream(good + "ImageProperties.xml") << w.properties;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(createLumivexLoader(good, &loader));
        EXPECT_NE(testing::internal::GetCapturedStderr().find(w.says), std::string::npos);
    }
    // With the properties file gone, the folder is refused even though all its tiles remain.
    fs::remove(good + "ImageProperties.xml");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(createLumivexLoader(good, &loader));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(createLumivexLoader("", &loader));
}

TEST_F(FolderReaderTest, TilesSampledOtherwiseThanTheProbedTileComeAtTheirLevelsSampling) {
    // Our 4:2:0 folder with tiles coded again: the first full-resolution tile sampled
    // 2x1 1x2 1x1 (its planes do not fit a YCbCr tile's), grey or RGB-coded; every tile
    // sampled 2x2 2x2 2x2, one scan a component (a frame of full chroma); the single-tile
    // level's tile sampled 1x1 or 2x2 2x1 2x1. The folder's sampling is its full
    // resolution's, whatever one odd tile's, and every tile comes whole and at its size, as
    // pixels and as planes of that sampling.
    enum Scope { kFirst, kEvery, kTop };
    const struct {
        const char* name;
        int h[3], v[3];
        J_COLOR_SPACE stored;
        Scope scope;
        int sampling;
    } cases[] = {
        {"first tile 2x1 1x2 1x1", {2, 1, 1}, {1, 2, 1}, JCS_YCbCr, kFirst, kSubsampling420},
        {"first tile grey", {1, 1, 1}, {1, 1, 1}, JCS_GRAYSCALE, kFirst, kSubsampling420},
        {"first tile RGB-coded", {1, 1, 1}, {1, 1, 1}, JCS_RGB, kFirst, kSubsampling420},
        {"every tile 2x2 2x2 2x2", {2, 2, 2}, {2, 2, 2}, JCS_YCbCr, kEvery, kSubsampling444},
        {"top tile 1x1 1x1 1x1", {1, 1, 1}, {1, 1, 1}, JCS_YCbCr, kTop, kSubsampling420},
        {"top tile 2x2 2x1 2x1", {2, 2, 2}, {2, 1, 1}, JCS_YCbCr, kTop, kSubsampling420},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder scratch;
        const std::string folder = scratch / "pyramid";
        writeFolder(folder, {1000, 700}, 256);
        // File names count levels from the single-tile one. In this 3-level pyramid, 0-0-0 is the
        // top tile and 2-0-0 is the first full-resolution tile.
        const char* const odd = c.scope == kTop ? "TileGroup0/0-0-0.jpg" : "TileGroup0/2-0-0.jpg";
        for (const std::string& name : filesUnder(folder)) {
            if (fs::path(name).extension() != ".jpg" || (c.scope != kEvery && name != odd))
                continue;
            const std::string file = folder + "/" + name;
            // The chosen tile is decoded and re-encoded from its own pixels at quality 90 with the
            // case's stored colour space and sampling factors, keeping its width and height.
            const foldertest::Decoded pixels = decodeJpeg(readBytes(file));
            ASSERT_TRUE(pixels.ok);
            lv_test::JpegSpec spec;
            spec.width = pixels.width;
            spec.height = pixels.height;
            spec.quality = 90;
            spec.stored = c.stored;
            spec.scanPerComponent = c.scope == kEvery;
            for (int k = 0; k < 3; ++k) {
                spec.h[k] = c.h[k];
                spec.v[k] = c.v[k];
            }
            const std::vector<uint8_t> coded = lv_test::makeJpeg(spec, &pixels.pixels);
            ASSERT_FALSE(coded.empty());
            std::ofstream(file, std::ios::binary)
                .write(reinterpret_cast<const char*>(coded.data()), std::streamsize(coded.size()));
        }
        vd_ptr<vd_FileInfo> info;
        vd_ptr<vd_tileloader_base> tiles = openTiles(folder, &info);
        ASSERT_TRUE(tiles && info);
        // c.sampling is 4:4:4 only for kEvery, and the expected chroma plane sizes below follow
        // from it.
        EXPECT_EQ(tiles->getSubsampling(0), c.sampling);
        // Chroma sizes divide by 2 for 4:2:0 and by 1 otherwise, rounding up. The 232 x 188 corner
        // gives 116 x 94, and level 2's 250 x 175 gives 125 x 88.
        const int chromaX = c.sampling == kSubsampling420 ? 2 : 1;
        const int chromaY = chromaX;
        std::vector<vd_size_pair> levels;
        tiles->getLevelSizes(&levels, 0);
        for (int level = 0; level < int(levels.size()); ++level) {
            const vd_size_pair size = levels[size_t(level)];
            // Tiles are walked by the 256 tile size directly rather than by asking the loader for
            // its grid.
            for (int y = 0; y * 256 < size.height; ++y)
                for (int x = 0; x * 256 < size.width; ++x) {
                    SCOPED_TRACE("tile " + std::to_string(x) + "," + std::to_string(y) +
                                 " of level " + std::to_string(level));
                    const int w = std::min(256, size.width - x * 256);
                    const int h = std::min(256, size.height - y * 256);
                    vd_ptr<imageContainer> rgb, py, pcb, pcr;
                    for (auto* p : {&rgb, &py, &pcb, &pcr})
                        p->attach(newImageContainer());
                    ASSERT_TRUE(tiles->loadTile(x, y, level, 0, rgb.get(), kPixelRGB));
                    EXPECT_EQ(rgb->getWidth(), w);
                    EXPECT_EQ(rgb->getHeight(), h);
                    ASSERT_TRUE(tiles->loadTilePlanes(x, y, level, 0, py.get(), pcb.get(),
                                                      pcr.get()));
                    EXPECT_EQ(py->getWidth(), w);
                    EXPECT_EQ(py->getHeight(), h);
                    EXPECT_EQ(pcb->getWidth(), (w + chromaX - 1) / chromaX);
                    EXPECT_EQ(pcb->getHeight(), (h + chromaY - 1) / chromaY);
                    EXPECT_EQ(pcr->getWidth(), pcb->getWidth());
                    EXPECT_EQ(pcr->getHeight(), pcb->getHeight());
                    // A grey tile's planes are its grey pixels and neutral chroma.
                    if (c.stored == JCS_GRAYSCALE && level == 0 && x == 0 && y == 0)
                        expectGreyPlanes(rgb.get(), py.get(), pcb.get(), pcr.get());
                }
        }
    }
}

TEST(FolderReader, LevelsHalvedUpOnlyWhereTheSingleTileFrameAndTheTileCountSaySo) {
    // 2100 x 1500 in 256 holds 78 tiles under either rule. Halving down gives 2100 x 1500, 1050 x
    // 750, 525 x 375, 262 x 187 and 131 x 93, for 54 + 15 + 6 + 2 + 1 tiles. Halving up ends in
    // 263 x 188 and 132 x 94 with the same grids, so a 132 x 94 frame picks up. 1001 x 701
    // likewise ends at 251 x 176 when halved up.
    const struct {
        vd_image_properties values;
        vd_size_pair frame;  // of TileGroup0/0-0-0.jpg
        bool up;
    } cases[] = {
        {{2100, 1500, 78, 256}, {132, 94}, true},
        {{1001, 701, 17, 256}, {251, 176}, true},
        // The rounded-down chain's frame, or neither chain's: the levels halve down.
        {{2100, 1500, 78, 256}, {131, 93}, false},
        {{2100, 1500, 78, 256}, {132, 93}, false},
        {{2100, 1500, 78, 256}, {256, 256}, false},
        // Both chains alike: nothing to choose.
        {{2048, 1536, 65, 256}, {128, 96}, false},
        // Halved up, 513 x 1 makes 3 + 2 + 1 tiles, not the 3 + 1 the folder says.
        {{513, 1, 4, 256}, {129, 1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.values.width) + " x " + std::to_string(c.values.height) +
                     ", top frame " + std::to_string(c.frame.width) + " x " +
                     std::to_string(c.frame.height));
        std::vector<vd_pyramid_level> down, up;
        // down comes from the properties alone. up starts as its copy, and levelsHalvedUp rewrites
        // it in place only when it returns true.
        ASSERT_TRUE(levelsOfImageProperties(c.values, &down, nullptr));
        up = down;
        ASSERT_EQ(levelsHalvedUp(c.values, c.frame, &up), c.up);
        ASSERT_EQ(up.size(), down.size());
        for (size_t i = 0; i < up.size(); ++i) {
            // The same grids and tile files; each side at most one pixel larger.
            EXPECT_EQ(up[i].grid, down[i].grid);
            EXPECT_EQ(up[i].smallerTiles, down[i].smallerTiles);
            // When the rule stays down, every size must match exactly.
            EXPECT_LE(up[i].size.width - down[i].size.width, c.up ? 1 : 0);
            EXPECT_LE(up[i].size.height - down[i].size.height, c.up ? 1 : 0);
        }
        if (c.up) {
            // Levels run full resolution first, so the last one is the single-tile level whose
            // frame chose the rule.
            EXPECT_EQ(up.back().size, c.frame);
        }
    }
}

// A count that only halving up gives (sizes just past a power of two times the tile) takes
// those levels, one more than halving down makes; a count halving down gives keeps its
// levels; a count neither gives is refused with both counts.
TEST(FolderReader, TheTileCountChoosesTheHalvingRule) {
    // 513 x 257 halved down gives 3 x 2 tiles, then 256 x 128 in one tile: 7 in all. Halved up it
    // goes on to 257 x 129 (2 x 1) and then 129 x 65: 6 + 2 + 1 = 9. The count 8 matches neither
    // rule, so it is refused naming both.
    const struct {
        vd_image_properties values;
        bool read;
        bool up;
        std::vector<vd_size_pair> sizes;  // when read
        const char* why;                  // when refused
    } cases[] = {
        {{513, 257, 9, 256}, true, true, {{513, 257}, {257, 129}, {129, 65}}, ""},
        {{513, 257, 7, 256}, true, false, {{513, 257}, {256, 128}}, ""},
        {{2049, 1025, 69, 256}, true, true,
         {{2049, 1025}, {1025, 513}, {513, 257}, {257, 129}, {129, 65}}, ""},
        {{4097, 300, 54, 256}, true, true,
         {{4097, 300}, {2049, 150}, {1025, 75}, {513, 38}, {257, 19}, {129, 10}}, ""},
        // Both rules alike: the rounded-down levels, as ever.
        {{2100, 1500, 78, 256}, true, false, {}, ""},
        {{513, 257, 8, 256}, false, false, {},
         "ImageProperties.xml says NUMTILES=\"8\", but a 513 x 257 image in tiles of 256 has 7 "
         "with its levels halved rounding down, 9 with them halved rounding up"},
        {{2100, 1500, 77, 256}, false, false, {},
         "ImageProperties.xml says NUMTILES=\"77\", but a 2100 x 1500 image in tiles of 256 has 78"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.values.width) + " x " + std::to_string(c.values.height) +
                     ", " + std::to_string(c.values.numTiles) + " tiles");
        std::vector<vd_pyramid_level> levels;
        // up starts true so that the cases expecting false show the call wrote it; refused cases
        // also expect false.
        bool up = true;
        std::string why;
        ASSERT_EQ(levelsOfTileCount(c.values, &levels, &up, &why), c.read);
        EXPECT_EQ(up, c.up);
        EXPECT_EQ(why, c.why);
        if (!c.read) {
            // A refusal leaves no levels behind.
            EXPECT_TRUE(levels.empty());
            continue;
        }
        int64_t tiles = 0;
        for (const vd_pyramid_level& l : levels)
            tiles += l.tiles;
        // The chosen levels' tile counts must add up to exactly NUMTILES.
        EXPECT_EQ(tiles, c.values.numTiles);
        // An empty sizes list skips the per-level check, as in the 2100 x 1500 case.
        if (!c.sizes.empty()) {
            ASSERT_EQ(levels.size(), c.sizes.size());
            for (size_t i = 0; i < levels.size(); ++i)
                EXPECT_EQ(levels[i].size, c.sizes[i]) << i;
        }
    }
}

// A folder of 1001 x 701 whose smaller levels were halved rounding up (501 x 351, 251 x 176),
// each level cut from our own folder of its size, converted as any input folder is: copied
// into an LVX file, decoded into PNG tiles and verified. Our own folder of that size, halved
// down, reads at 500 x 350 and 250 x 175 as ever.
TEST_F(FolderReaderTest, AFolderHalvedUpReadsAtItsStoredSizesAndConverts) {
    ScratchFolder scratch;
    const vd_image_properties values{1001, 701, 17, 256};
    std::vector<vd_pyramid_level> up;
    int64_t total = 0;
    // The last argument asks for the halved-up chain: 1001 x 701, 501 x 351 and 251 x 176, whose
    // 12 + 4 + 1 tiles match NUMTILES 17.
    ASSERT_TRUE(derivePyramidLevels(values.width, values.height, values.tileSize, &up, &total,
                                    true));
    ASSERT_EQ(total, values.numTiles);
    const std::string halvedUp = scratch / "up";
    fs::create_directories(halvedUp + "/TileGroup0");
    std::ofstream(halvedUp + "/ImageProperties.xml")
        << "<IMAGE_PROPERTIES WIDTH=\"1001\" HEIGHT=\"701\" NUMTILES=\"17\" NUMIMAGES=\"1\" "
           "VERSION=\"1.8\" TILESIZE=\"256\" />";
    // Each level of the chain is written as a whole folder of its own size, and that folder's
    // full-resolution tiles are copied in as the level's tiles, so every tile has its level's
    // stored size.
    for (size_t i = 0; i < up.size(); ++i) {
        const std::string own = scratch / ("level" + std::to_string(i));
        writeFolder(own, {up[i].size.width, up[i].size.height}, 256);
        vd_ptr<vd_tileloader_base> ownTiles = openTiles(own);
        ASSERT_TRUE(ownTiles);
        auto* cut = static_cast<LumivexTileLoader*>(ownTiles.get());
        // Chain index i counts from full resolution, while file names count from the single-tile
        // level. So 1001 x 701 becomes 2-x-y.jpg and 251 x 176 becomes 0-0-0.jpg.
        const int z = int(up.size() - 1 - i);
        for (int y = 0; y < up[i].grid.height; ++y)
            for (int x = 0; x < up[i].grid.width; ++x)
                fs::copy_file(cut->tilePath(x, y, 0),
                              halvedUp + "/TileGroup0/" + std::to_string(z) + "-" +
                                  std::to_string(x) + "-" + std::to_string(y) + ".jpg");
    }
    const std::string halvedDown = scratch / "down";
    // The same size written by our own writer halves down to 500 x 350 and 250 x 175.
    writeFolder(halvedDown, {1001, 701}, 256);

    // The output factory is replaced for the conversions below, and the saved one is put back at
    // the end.
    vd_output_factory factory = getOutputFactory();
    setOutputFactory(createOutputForOption);
    const struct {
        const char* name;
        std::string folder;
        std::vector<vd_size_pair> sizes;
    } folders[] = {
        {"halved up", halvedUp, {{1001, 701}, {501, 351}, {251, 176}}},
        {"halved down", halvedDown, {{1001, 701}, {500, 350}, {250, 175}}},
    };
    for (const auto& f : folders) {
        vd_ptr<vd_tileloader_base> tiles = openTiles(f.folder);
        ASSERT_TRUE(tiles);
        std::vector<vd_size_pair> sizes;
        tiles->getLevelSizes(&sizes, 0);
        EXPECT_EQ(sizes, f.sizes) << f.name;
        // Every tile at its stored size.
        for (size_t level = 0; level < sizes.size(); ++level)
            for (int y = 0; y * 256 < sizes[level].height; ++y)
                for (int x = 0; x * 256 < sizes[level].width; ++x) {
                    // Every tile must load at its level's stored size, cut at the right and bottom
                    // edges.
                    const auto d = loadRgb(tiles.get(), x, y, int(level));
                    ASSERT_TRUE(d.ok) << f.name << " tile " << x << "," << y << " of " << level;
                    EXPECT_EQ(d.width, std::min(256, sizes[level].width - x * 256));
                    EXPECT_EQ(d.height, std::min(256, sizes[level].height - y * 256));
                }
        // Each folder is converted with 1 and with 8 loader and encoder threads, into each of four
        // output types.
        for (int loaders : {1, 8})
            for (int type : {kOutputLvx, kOutputLvxPng, kOutputFolderPng, kOutputVerify}) {
                SCOPED_TRACE(std::string(f.name) + ", type " + std::to_string(type) + ", " +
                             std::to_string(loaders) + " loaders");
                global_->setLoaderThreads(loaders);
                global_->setEncoderThreads(loaders);
                global_->setUseThreads(true);
                vd_ptr<vd_zoomoutput_base> out;
                ASSERT_TRUE(createOutputForOption(type, &out));
                vd_ptr<vd_lumivexer> d;
                createLumivexer(&d);
                d->setOutput(out.get());
                d->setTileSize({256, 256});
                d->setQuality(70);
                d->setMaxQuality(70);
                const std::string base =
                    scratch / (std::string(f.name) + std::to_string(type) + std::to_string(loaders));
                testing::internal::CaptureStdout();
                bool ran = true;
                // LVX copies the raw tiles. Verify processes each level in multi-layer mode, and
                // the && keeps any earlier level's failure. The other types process from level 0.
                if (type == kOutputLvx) {
                    ran = d->processRawTiles(tiles.get(), 0, base, "");
                } else if (type == kOutputVerify) {
                    d->setMultiLayerMode(true);
                    for (size_t level = 0; level < sizes.size(); ++level)
                        ran = d->processTileLoader(tiles.get(), int(level), 0, base, "") && ran;
                } else {
                    ran = d->processTileLoader(tiles.get(), 0, 0, base, "");
                }
                testing::internal::GetCapturedStdout();
                std::string errors;
                ASSERT_TRUE(ran && !out->hasError()) << out->getErrorText(errors);
                // Only the LVX output is opened and read back.
                if (type != kOutputLvx)
                    continue;
                // The copy's levels are the chain's, each copied tile its source's cut to
                // them: the single-tile level's pixels are the folder's (but for the last
                // row and column, whose chroma the decoder spreads from beyond the edge).
                vd_ptr<vd_stream> stream;
                ASSERT_EQ(openReadStream(base + ".lvx", &stream), kStreamOk);
                vd_ptr<vd_tileloader_base> lvx;
                ASSERT_TRUE(openSVSTileLoaderForConversion(stream.get(), &lvx));
                std::vector<vd_size_pair> copied;
                lvx->getLevelSizes(&copied, 0);
                // The LVX copy has the halved-down sizes even when the source folder was halved
                // up.
                EXPECT_EQ(copied, (std::vector<vd_size_pair>{{1001, 701}, {500, 350}, {250, 175}}));
                const auto source = loadRgb(tiles.get(), 0, 0, 2);
                const auto top = loadRgb(lvx.get(), 0, 0, 2);
                ASSERT_TRUE(source.ok && top.ok);
                ASSERT_EQ(top.width, 250);
                ASSERT_EQ(top.height, 175);
                int far = 0;
                // The last row and column are skipped (r < 174, i < 249 * 3), and each byte may
                // differ by up to 2. Source rows step by source.width, which is 251 for the
                // halved-up folder and 250 for the other.
                for (int r = 0; r < 174; ++r)
                    for (int i = 0; i < 249 * 3; ++i)
                        far += std::abs(top.pixels[size_t(r) * 250 * 3 + i] -
                                        source.pixels[size_t(r) * source.width * 3 + i]) > 2;
                EXPECT_EQ(far, 0);
            }
    }
    // The factory saved before the conversions is restored.
    setOutputFactory(factory);
}
