// Whole pyramids through the level chain into a folder: the files, their sizes and the
// properties file exactly as viewers of the layout expect them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/rawtile.h"
#include "engine/engine_threads.h"
#include "engine/tile_fixtures.h"
#include "engine/zoom_layer.h"
#include "folder_fixtures.h"
#include "formats/lumivex_output.h"
#include "support/jpeg_fixtures.h"

namespace {

using foldertest::Decoded;
using foldertest::Expected;
using foldertest::expectedPyramid;
using foldertest::filesUnder;
using foldertest::readBytes;
using foldertest::readText;
using foldertest::ScratchFolder;
namespace fs = std::filesystem;

// Per-run settings for runPyramid. tile sizes both the levels and the source pixels, though
// checkPyramid always expects 256.
struct Options {
    int tile = 256;
    bool png = false;
    bool ycbcr = false;
    int subsampling = kSubsampling420;  // of the YCbCr source tiles
    // A positive count starts the engine's saver threads and limits them to this number.
    int savers = 0;                     // 0: direct mode
    // When set, the run ends with abort() instead of finish().
    bool abort = false;
    bool twins = false;  // each base tile carries a JPEG encoding of itself
};

// A value for each absolute pixel and channel, kept to 0..255 by the mask. For example
// pattern(256, 256, 0) = 2048 & 255 = 0 and pattern(256, 256, 1) = 2118 & 255 = 70.
int pattern(int x, int y, int channel) { return (x * 3 + y * 5 + channel * 70) & 255; }

// Offsets come from the tile's column and row, so neighbouring tiles continue the same pattern
// across their edges.
vd_tile_ptr sourceTile(int x, int y, int z, const Options& o) {
    const int ox = x * o.tile, oy = y * o.tile;
    if (o.ycbcr)
        return tiletest::makeYCbCrTile(o.tile, o.tile, o.subsampling, x, y, z,
                                       [&](int px, int py, int type) {
                                           return pattern(ox + px, oy + py, type - 7);
                                       });
    return tiletest::makeTile(kPixelRGB, o.tile, o.tile, x, y, z, [&](int px, int py, int k) {
        return pattern(ox + px, oy + py, k);
    });
}

// Reads the tile as RGB into tightly packed rows (stride width * 3) and encodes a JPEG of those
// pixels. It returns the JPEG as a raw tile tagged kCompressionJpeg.
vd_ptr<vd_raw_tile> jpegTwinOf(vd_zoom_tile_base* tile) {
    vd_container_ptr c = tiletest::containerOf(tile, kPixelRGB);
    const vd_size s{c->getWidth(), c->getHeight()};
    std::vector<uint8_t> pixels(size_t(s.width) * s.height * 3);
    EXPECT_TRUE(c->copyDataTo(pixels.data(), 0, s.height, s.width, s.width * 3));
    lv_test::JpegSpec spec;
    spec.width = s.width;
    spec.height = s.height;
    const std::vector<uint8_t> bytes = lv_test::makeJpeg(spec, &pixels);
    vd_ptr<vd_raw_tile> raw;
    createRawTile(&raw);
    raw->allocate(uint32_t(bytes.size()), s.width, s.height);
    std::copy(bytes.begin(), bytes.end(), raw->getData());
    raw->setType(kCompressionJpeg);
    return raw;
}

// Keeps the output alive after the run so its errors and files can be inspected.
struct PyramidRun {
    vd_ptr<vd_lumivex_output> out;
    // The AND of every addTile result.
    bool allAdded = true;
    // The base level's twins by file name, when they were made.
    std::map<std::string, std::vector<uint8_t>> twins;
};

// Drives a folder output as the converter does: chain, open, base level, tiles in row
// order, flush, end of the saver threads, finish (or abort).
PyramidRun runPyramid(const std::string& folder, int w, int h, const Options& o) {
    // Equal minimum and maximum tile sizes force fixed tiles. buildPyramid creates the chain of
    // smaller levels, reached through getNextLevel.
    PyramidRun run;
    vd_ptr<vd_zoom_layer> base;
    EXPECT_TRUE(createZoomLayer(&base));
    base->setMaxTileSize(o.tile, o.tile);
    base->setMinTileSize(o.tile, o.tile);
    base->setImageSize(w, h);
    base->setTileSize(o.tile, o.tile);
    EXPECT_TRUE(base->buildPyramid(false));

    vd_ptr<vd_zoomoutput_base> created;
    EXPECT_TRUE(createLumivexOutput(&created));
    run.out = dynamic_cast<vd_lumivex_output*>(created.get());
    if (o.png)
        run.out->setTileCompression(kCompressionPng);
    run.out->setUseSaverThreads(o.savers > 0);
    // Every level gets the same output, so all levels write into one folder.
    for (vd_zoom_layer* l = base; l; l = l->getNextLevel())
        l->setOutput(run.out);

    vd_engine_threads& threads = engineThreads();
    // Before the folder is opened, the cancel flag is cleared, threading is started and the saver
    // limit is set.
    if (o.savers > 0) {
        threads.clearCancel();
        threads.initThreading();
        threads.setSaverThreadLimit(o.savers);
    }
    // The result of open is not checked. The failure tests need the run to go on, with the errors
    // recorded on the output.
    run.out->open(folder, "");
    // The base layer is set after open. Tile groups and tile saving depend on it; an output
    // without one refuses tiles.
    run.out->setBaseLayer(base);
    const int z = base->getLevelIndex();
    for (int y = 0; y < base->getRows(); ++y)
        for (int x = 0; x < base->getColumns(); ++x) {
            vd_tile_ptr t = sourceTile(x, y, z, o);
            vd_ptr<vd_raw_tile> twin;
            if (o.twins) {
                twin = jpegTwinOf(t);
                // The twin's name is always put in group 0. That holds for the 512 x 512 twin
                // runs, where the whole pyramid has 5 tiles.
                run.twins["TileGroup0/" + std::to_string(z) + "-" + std::to_string(x) + "-" +
                          std::to_string(y) + ".jpg"] =
                    std::vector<uint8_t>(twin->getData(), twin->getData() + twin->getSize());
            }
            // addTile comes first in the &&, so it is still called after an earlier failure.
            run.allAdded = base->addTile(t, twin) && run.allAdded;
        }
    // Pending quads are pushed down the chain before the saver threads are ended. The finish or
    // abort then sees every tile written.
    base->flushQuads();
    if (o.savers > 0)
        threads.endRun();
    if (o.abort)
        run.out->abort();
    else
        run.out->finish();
    // Threading is released only after finish or abort.
    if (o.savers > 0)
        threads.releaseThreading();
    // The levels and the output refer to each other; the converter breaks the ring the
    // same way when a run ends.
    for (vd_zoom_layer* l = base; l; l = l->getNextLevel())
        l->setOutput(nullptr);
    run.out->setBaseLayer(nullptr);
    base->releaseChain();
    return run;
}

std::string errorsOf(vd_zoomoutput_base* out) {
    std::string text;
    return out->getErrorText(text);
}

// ---- layout -------------------------------------------------------------------------

struct PyramidCase {
    const char* name;
    int w, h;
    Options options;
};

// Declared ahead so the case tables can sit above the checking code.
void checkPyramid(const PyramidCase& c);

TEST(FolderPyramid, FilesSizesAndPropertiesExactly) {
    Options png;
    png.png = true;
    Options ycbcr;
    ycbcr.ycbcr = true;
    Options ycbcr444 = ycbcr;
    ycbcr444.subsampling = kSubsampling444;
    // 257 x 257 gives a 2 x 2 base with one-pixel edge tiles. The PNG and YCbCr variants exercise
    // the other encoding paths.
    const std::vector<PyramidCase> cases = {
        {"one tile", 200, 150, {}},
        {"1000x700", 1000, 700, {}},
        {"257x257", 257, 257, {}},
        {"one tile PNG", 200, 150, png},
        {"1000x700 PNG", 1000, 700, png},
        {"257x257 PNG", 257, 257, png},
        {"1000x700 YCbCr 4:2:0", 1000, 700, ycbcr},
        {"257x257 YCbCr 4:4:4", 257, 257, ycbcr444},
    };
    for (const PyramidCase& c : cases)
        checkPyramid(c);
}

// One pixel wide or high: every smaller level is one pixel wide or high as well.
TEST(FolderPyramid, OnePixelWideOrHighImagesKeepEveryLevel) {
    checkPyramid({"1x5000", 1, 5000, {}});
    checkPyramid({"5000x1", 5000, 1, {}});
}

void checkPyramid(const PyramidCase& c) {
    {
        // The inner braces limit the trace and the scratch folder to one case.
        SCOPED_TRACE(c.name);
        ScratchFolder scratch;
        const std::string folder = scratch / "pyramid";
        PyramidRun run = runPyramid(folder, c.w, c.h, c.options);
        EXPECT_TRUE(run.allAdded);
        EXPECT_FALSE(run.out->hasError()) << errorsOf(run.out);

        // Expected layout for 256-pixel tiles, with the extension chosen by compression.
        const Expected e = expectedPyramid(c.w, c.h, 256, c.options.png ? ".png" : ".jpg");
        std::set<std::string> files = filesUnder(folder);
        EXPECT_EQ(files.erase("ImageProperties.xml"), 1u);
        EXPECT_EQ(files, e.files);
        EXPECT_EQ(readText(folder + "/ImageProperties.xml"), e.properties);

        for (const std::string& name : files) {
            const Decoded d = foldertest::decodeFile(folder + "/" + name);
            ASSERT_TRUE(d.ok) << name;
            const auto size = e.sizes.find(name);
            ASSERT_NE(size, e.sizes.end()) << name;
            EXPECT_EQ(d.width, size->second.width) << name;
            EXPECT_EQ(d.height, size->second.height) << name;
            // PNG keeps the pixels: the full-resolution tiles are the source exactly.
            const std::string prefix = std::to_string(e.baseLevel) + "-";
            if (c.options.png && !c.options.ycbcr &&
                name.find("/" + prefix) != std::string::npos) {
                int x = 0, y = 0, z = 0;
                // The part after the slash is read as level, column, row.
                ASSERT_EQ(std::sscanf(name.substr(name.find('/') + 1).c_str(), "%d-%d-%d", &z, &x,
                                      &y),
                          3);
                // Decoded pixels take 4 bytes each, and only the first three are compared with the
                // pattern at absolute x * 256 + px, y * 256 + py.
                for (int py = 0; py < d.height; ++py)
                    for (int px = 0; px < d.width; ++px)
                        for (int k = 0; k < 3; ++k)
                            ASSERT_EQ(d.pixels[(size_t(py) * d.width + px) * 4 + k],
                                      pattern(x * 256 + px, y * 256 + py, k))
                                << name << " at " << px << "," << py;
            }
        }
    }
}

TEST(FolderPyramid, TheTile257StartsTileGroup1) {
    // 64-pixel tiles on 1024 x 1024: 1 + 4 + 16 + 64 = 85 tiles before the 16 x 16 base
    // level, whose tile (11, 10) is number 256.
    Options o;
    o.tile = 64;
    ScratchFolder scratch;
    const std::string folder = scratch / "pyramid";
    // 64-pixel tiles on 1024 x 1024: 85 tiles in smaller levels plus a 16 x 16 base gives 341
    // tiles.
    PyramidRun run = runPyramid(folder, 1024, 1024, o);
    EXPECT_FALSE(run.out->hasError()) << errorsOf(run.out);
    const std::set<std::string> files = filesUnder(folder);
    EXPECT_TRUE(files.count("TileGroup0/0-0-0.jpg"));
    EXPECT_TRUE(files.count("TileGroup0/4-10-10.jpg"));
    EXPECT_TRUE(files.count("TileGroup1/4-11-10.jpg"));
    EXPECT_TRUE(files.count("TileGroup1/4-15-15.jpg"));
    // Group 0 holds numbers 0 to 255, so exactly 256 files.
    EXPECT_EQ(std::count_if(files.begin(), files.end(),
                            [](const std::string& f) { return f.rfind("TileGroup0/", 0) == 0; }),
              256);
    std::set<std::string> rest = files;
    rest.erase("ImageProperties.xml");
    EXPECT_EQ(rest, expectedPyramid(1024, 1024, 64, ".jpg").files);
    EXPECT_EQ(readText(folder + "/ImageProperties.xml"),
              "<IMAGE_PROPERTIES WIDTH=\"1024\" HEIGHT=\"1024\" NUMTILES=\"341\" NUMIMAGES=\"1\" "
              "VERSION=\"1.8\" TILESIZE=\"64\" />");
}

// Each case runs twice with only the saver count changed. The two file sets and every file's bytes
// must match.
TEST(FolderPyramid, SaverThreadsWriteTheSameBytesAsDirectMode) {
    Options rgb;
    Options ycbcr;
    ycbcr.ycbcr = true;
    Options png;
    png.png = true;
    for (const PyramidCase& c : std::vector<PyramidCase>{
             {"RGB", 1000, 700, rgb}, {"YCbCr", 1000, 700, ycbcr}, {"PNG", 600, 300, png}}) {
        SCOPED_TRACE(c.name);
        ScratchFolder scratch;
        Options threaded = c.options;
        threaded.savers = 3;
        PyramidRun direct = runPyramid(scratch / "direct", c.w, c.h, c.options);
        PyramidRun saved = runPyramid(scratch / "threads", c.w, c.h, threaded);
        EXPECT_FALSE(direct.out->hasError()) << errorsOf(direct.out);
        EXPECT_FALSE(saved.out->hasError()) << errorsOf(saved.out);
        const std::set<std::string> files = filesUnder(scratch / "direct");
        ASSERT_EQ(filesUnder(scratch / "threads"), files);
        for (const std::string& name : files)
            EXPECT_EQ(readBytes(scratch / ("direct/" + name)),
                      readBytes(scratch / ("threads/" + name)))
                << name;
    }
}

// ---- failures -----------------------------------------------------------------------

TEST(FolderPyramid, UnwritableDestinationFailsAndWritesNothingElsewhere) {
    // The path is relative inside the scratch folder. The message must still name the absolute
    // path, and nothing may be added in scratch or at the root.
    for (int savers : {0, 2}) {
        SCOPED_TRACE(savers ? "saver threads" : "direct");
        ScratchFolder scratch;
        { std::ofstream(scratch / "blocker") << "x"; }
        const std::set<std::string> before = filesUnder(scratch.path());
        Options o;
        o.savers = savers;
        foldertest::inFolder(scratch.path(), [&] {
            PyramidRun run = runPyramid("blocker/pyramid", 1000, 700, o);
            EXPECT_TRUE(run.out->hasError());
            EXPECT_EQ(errorsOf(run.out).rfind("Unknown error trying to create folder " +
                                                  (scratch / "blocker/pyramid") + "\n",
                                              0),
                      0u)
                << errorsOf(run.out);
        });
        EXPECT_EQ(filesUnder(scratch.path()), before);
        EXPECT_FALSE(fs::exists("/TileGroup0"));
        EXPECT_FALSE(fs::exists("/ImageProperties.xml"));
    }
}

// The folder exists beforehand, and a file takes the name TileGroup0. For 600 x 300 the base is
// level 2, so 2-0-0 is among the failing tiles; find allows other lines around the message.
TEST(FolderPyramid, TileFilesThatCannotBeCreatedFailTheJob) {
    for (int savers : {0, 2}) {
        SCOPED_TRACE(savers ? "saver threads" : "direct");
        ScratchFolder scratch;
        const std::string folder = scratch / "pyramid";
        fs::create_directory(folder);
        // The name of the only group folder is taken by a file.
        { std::ofstream(folder + "/TileGroup0") << "x"; }
        Options o;
        o.savers = savers;
        PyramidRun run = runPyramid(folder, 600, 300, o);
        EXPECT_TRUE(run.out->hasError());
        EXPECT_NE(errorsOf(run.out).find("Failed to create tile file " + folder +
                                         "/TileGroup0/2-0-0.jpg\n"),
                  std::string::npos)
            << errorsOf(run.out);
    }
}

// Only the properties file is linked to /dev/full. The exact single-line text means every tile was
// written without error.
TEST(FolderPyramid, PropertiesThatCannotBeWrittenFailTheJob) {
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    ScratchFolder scratch;
    const std::string folder = scratch / "pyramid";
    fs::create_directory(folder);
    fs::create_symlink("/dev/full", folder + "/ImageProperties.xml");
    PyramidRun run = runPyramid(folder, 300, 200, {});
    EXPECT_EQ(errorsOf(run.out), "Unable to save XML file " + folder + "/ImageProperties.xml\n");
}

// An abort records no error. The folder holds exactly the expected tile files, without
// ImageProperties.xml.
TEST(FolderPyramid, AbortKeepsTheTilesAndWritesNoProperties) {
    ScratchFolder scratch;
    const std::string folder = scratch / "pyramid";
    Options o;
    o.abort = true;
    PyramidRun run = runPyramid(folder, 600, 300, o);
    EXPECT_FALSE(run.out->hasError()) << errorsOf(run.out);
    EXPECT_EQ(filesUnder(folder), expectedPyramid(600, 300, 256, ".jpg").files);
}

// ---- single tiles -------------------------------------------------------------------

class FolderTiles : public ::testing::Test {
protected:
    // 512 x 512 in 256-pixel tiles gives a 2 x 2 base level 1 under a one-tile level 0.
    void SetUp() override {
        ASSERT_TRUE(createZoomLayer(&base));
        base->setMaxTileSize(256, 256);
        base->setMinTileSize(256, 256);
        base->setImageSize(512, 512);
        base->setTileSize(256, 256);
        ASSERT_TRUE(base->buildPyramid(false));
    }
    // Frees the level chain built in SetUp.
    void TearDown() override { base->releaseChain(); }

    vd_ptr<vd_zoom_layer> base;
};

// Deep RGB and 16-bit grey tiles are refused, as are an empty tile and a null tile; an 8-bit grey
// tile is saved. The expected error text is the same with and without saver threads.
TEST_F(FolderTiles, PixelTypesTheFolderCannotStoreFailAlikeInBothModes) {
    for (int savers : {0, 2}) {
        for (bool png : {false, true}) {
            SCOPED_TRACE(std::string(savers ? "saver threads" : "direct") + (png ? " PNG" : ""));
            ScratchFolder scratch;
            vd_ptr<vd_zoomoutput_base> created;
            ASSERT_TRUE(createLumivexOutput(&created));
            vd_ptr<vd_lumivex_output> out(dynamic_cast<vd_lumivex_output*>(created.get()));
            out->setUseSaverThreads(savers > 0);
            if (png)
                out->setTileCompression(kCompressionPng);
            vd_engine_threads& threads = engineThreads();
            if (savers) {
                threads.clearCancel();
                threads.initThreading();
                threads.setSaverThreadLimit(savers);
            }
            ASSERT_TRUE(out->open(scratch / "pyr", ""));
            out->setBaseLayer(base);
            // makeTile takes pixel type, width, height, column, row, level and a value function.
            // The messages name tiles as level-column-row.
            vd_tile_ptr deep = tiletest::makeTile(kPixelRGB48, 256, 256, 0, 1, 1,
                                                  [](int x, int y, int k) { return x * y + k; });
            vd_tile_ptr grey16 = tiletest::makeTile(kPixelGrey16, 256, 256, 1, 1, 1,
                                                    [](int x, int y, int) { return x + y; });
            vd_tile_ptr empty;
            createZoomTile(&empty);
            // An empty tile has a position but no container.
            empty->setPosition(1, 0, 1);
            // Grey tiles are stored: greyscale JPEG, or grey PNG.
            vd_tile_ptr grey = tiletest::makeTile(kPixelGrey, 200, 100, 0, 0, 1,
                                                  [](int x, int y, int) { return x ^ y; });
            // The refused tiles still return true, and their failure appears only in the error
            // text; a null tile alone returns false.
            EXPECT_TRUE(out->saveTile(deep));
            EXPECT_TRUE(out->saveTile(grey16));
            EXPECT_TRUE(out->saveTile(empty));
            EXPECT_FALSE(out->saveTile(nullptr));
            EXPECT_TRUE(out->saveTile(grey));
            // The run is ended before the errors are read, so queued saves have finished.
            if (savers) {
                threads.endRun();
                threads.releaseThreading();
            }
            EXPECT_EQ(errorsOf(out),
                      "Unable to save tile 1-0-1 of pixel type 12\n"
                      "Unable to save tile 1-1-1 of pixel type 11\n"
                      "Trying to save with empty container\n"
                      "Passed NULL tile to saveTile\n");
            EXPECT_FALSE(deep->isSaved());
            EXPECT_TRUE(grey->isSaved());
            const std::string greyName = png ? "TileGroup0/1-0-0.png" : "TileGroup0/1-0-0.jpg";
            EXPECT_EQ(filesUnder(scratch / "pyr"), std::set<std::string>{greyName});
            const Decoded d = foldertest::decodeFile(scratch / ("pyr/" + greyName));
            ASSERT_TRUE(d.ok);
            EXPECT_EQ(d.width, 200);
            EXPECT_EQ(d.height, 100);
            if (!png) {
                // A grey JPEG decodes with one component.
                EXPECT_EQ(d.components, 1);
            } else {
                // Grey PNG decodes to 4 bytes per pixel, so pixel (5, 3) starts at 4 * (3 * 200 +
                // 5). Its value is 5 ^ 3 = 6.
                EXPECT_EQ(d.pixels[4 * (3 * 200 + 5)], 5 ^ 3);
            }
            // The output lets go of the base layer before TearDown releases the chain.
            out->setBaseLayer(nullptr);
        }
    }
}

// No setBaseLayer is called. Both save paths refuse, an error is recorded and the folder stays
// empty.
TEST_F(FolderTiles, WithoutBaseLevelNothingIsSaved) {
    ScratchFolder scratch;
    vd_ptr<vd_zoomoutput_base> out;
    ASSERT_TRUE(createLumivexOutput(&out));
    ASSERT_TRUE(out->open(scratch / "pyr", ""));
    vd_tile_ptr t = sourceTile(0, 0, 1, {});
    EXPECT_FALSE(out->saveTile(t));
    EXPECT_FALSE(out->saveRawTileFor(t, jpegTwinOf(t)));
    EXPECT_TRUE(out->hasError());
    EXPECT_TRUE(filesUnder(scratch / "pyr").empty());
}

TEST(FolderTwins, MatchingTwinsAreCopiedOthersFallBackToThePixels) {
    // 512 x 512 in 256-pixel tiles: no edge to cut, so every base tile offers its twin.
    Options jpeg;
    jpeg.twins = true;
    {
        ScratchFolder scratch;
        PyramidRun run = runPyramid(scratch / "jpeg", 512, 512, jpeg);
        EXPECT_FALSE(run.out->hasError()) << errorsOf(run.out);
        // A 2 x 2 base level gives four twins, each copied unchanged into its file.
        ASSERT_EQ(run.twins.size(), 4u);
        for (const auto& [name, bytes] : run.twins)
            EXPECT_EQ(readBytes(scratch / ("jpeg/" + name)), bytes) << name;
    }
    Options png = jpeg;
    png.png = true;
    {
        // A JPEG twin is declined by a PNG folder; the level writes the decoded tile.
        ScratchFolder scratch;
        const std::string folder = scratch / "png";
        PyramidRun run = runPyramid(folder, 512, 512, png);
        EXPECT_FALSE(run.out->hasError()) << errorsOf(run.out);
        std::set<std::string> files = filesUnder(folder);
        files.erase("ImageProperties.xml");
        EXPECT_EQ(files, expectedPyramid(512, 512, 256, ".png").files);
        for (const std::string& name : files) {
            const Decoded d = foldertest::decodePng(readBytes(folder + "/" + name));
            EXPECT_TRUE(d.ok) << name;
        }
        const Decoded d = foldertest::decodePng(readBytes(folder + "/TileGroup0/1-1-1.png"));
        ASSERT_TRUE(d.ok);
        // Tile 1-1-1 starts at absolute (256, 256), so its first red and green values are pattern
        // 0 and 70.
        EXPECT_EQ(d.pixels[0], pattern(256, 256, 0));
        EXPECT_EQ(d.pixels[1], pattern(256, 256, 1));
    }
}

}  // namespace
