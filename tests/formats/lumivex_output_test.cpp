/*
 * Unit tests for the folder output on its own, without the level chain. They cover the exact
 * properties line, tile-group numbering, tile file names for each compression, opening relative,
 * absolute and impossible folders, copying raw tiles, and reporting write failures with exact
 * messages. Each output comes from createLumivexOutput, and raw tiles are built from byte vectors
 * through the helpers below. Every test writes into its own ScratchFolder. Failure tests also
 * check that nothing appeared in the scratch folder or at the file-system root.
 */
#include "formats/lumivex_output.h"

#include "engine/engine_threads.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/rawtile.h"
#include "folder_fixtures.h"
#include "support/jpeg_fixtures.h"

namespace {

using foldertest::filesUnder;
using foldertest::readBytes;
using foldertest::readText;
using foldertest::ScratchFolder;
namespace fs = std::filesystem;

// Downcasts the created output to reach folder-only members such as getTileGroup and outputFolder.
// The returned vd_ptr holds the same object that was created.
vd_ptr<vd_lumivex_output> newFolderOutput() {
    vd_ptr<vd_zoomoutput_base> out;
    EXPECT_TRUE(createLumivexOutput(&out));
    return vd_ptr<vd_lumivex_output>(dynamic_cast<vd_lumivex_output*>(out.get()));
}

std::string errorsOf(vd_zoomoutput_base* out) {
    std::string text;
    return out->getErrorText(text);
}

// Allocates a raw tile of the byte count and the given size, copies the bytes in and sets the
// compression code. It never checks that the bytes match the code, and the mismatch tests rely on
// that.
vd_ptr<vd_raw_tile> rawTileOf(const std::vector<uint8_t>& bytes, int code, int w, int h) {
    vd_ptr<vd_raw_tile> raw;
    EXPECT_TRUE(createRawTile(&raw));
    EXPECT_TRUE(raw->allocate(static_cast<uint32_t>(bytes.size()), w, h));
    std::copy(bytes.begin(), bytes.end(), raw->getData());
    raw->setType(code);
    return raw;
}

// Returns a real JPEG of the given size, 32 x 24 by default, tagged with kCompressionJpeg.
vd_ptr<vd_raw_tile> jpegRawTile(int w = 32, int h = 24) {
    lv_test::JpegSpec spec;
    spec.width = w;
    spec.height = h;
    return rawTileOf(lv_test::makeJpeg(spec), kCompressionJpeg, w, h);
}

// ---- the format itself --------------------------------------------------------------

TEST(FolderFormat, ImagePropertiesLineByteForByte) {
    // tiles is 64-bit so the largest case's count is passed as it is computed.
    struct Case {
        int w, h;
        int64_t tiles;
        int tileSize;
        const char* expected;
    };
    const Case cases[] = {
        {1, 1, 1, 256,
         "<IMAGE_PROPERTIES WIDTH=\"1\" HEIGHT=\"1\" NUMTILES=\"1\" NUMIMAGES=\"1\" "
         "VERSION=\"1.8\" TILESIZE=\"256\" />"},
        {1000, 700, 18, 256,
         "<IMAGE_PROPERTIES WIDTH=\"1000\" HEIGHT=\"700\" NUMTILES=\"18\" NUMIMAGES=\"1\" "
         "VERSION=\"1.8\" TILESIZE=\"256\" />"},
        {123456, 98765, 245613, 512,
         "<IMAGE_PROPERTIES WIDTH=\"123456\" HEIGHT=\"98765\" NUMTILES=\"245613\" "
         "NUMIMAGES=\"1\" VERSION=\"1.8\" TILESIZE=\"512\" />"},
    };
    // Each case formats width, height, tile count and tile size into one self-closing element.
    // NUMIMAGES and VERSION stay the same across all three cases.
    for (const Case& c : cases)
        EXPECT_EQ(lumivexImageProperties(c.w, c.h, c.tiles, c.tileSize), c.expected);
}

// Arguments are column, row, column count and tiles before the level. The group is (before + row *
// columns + column) / 256, so the first case gives (5 + 2 * 4 + 3) / 256 = 0, and the last gives
// 100000 * 100000 / 256.
TEST(FolderFormat, TileGroupsRunOver256NumbersAcrossLevels) {
    // Base level of 1000 x 700 in 256-pixel tiles: 4 x 3 tiles after 5 smaller ones.
    EXPECT_EQ(lumivexTileGroup(3, 2, 4, 5), 0);
    // Numbers 255 and 256 sit on either side of the first group boundary: 85 tiles of
    // smaller levels, then a level of 16 columns.
    EXPECT_EQ(lumivexTileGroup(10, 10, 16, 85), 0);  // 85 + 160 + 10 = 255
    EXPECT_EQ(lumivexTileGroup(11, 10, 16, 85), 1);  // 256
    // Far beyond 32-bit products of columns and rows.
    EXPECT_EQ(lumivexTileGroup(0, 100000, 100000, 0), int(10000000000LL / 256));
}

TEST(FolderFormat, NamesFollowTheTileCompression) {
    vd_ptr<vd_lumivex_output> out = newFolderOutput();
    // The default compression yields kOutputFolder and .jpg names. getTileFileName(x, y, z) gives
    // "/z-x-y" with a leading slash, so (3, 2, 1) becomes "/1-3-2".
    EXPECT_EQ(out->getOutputType(), kOutputFolder);
    EXPECT_EQ(out->getTileFileName(3, 2, 1), "/1-3-2.jpg");
    out->setTileCompression(kCompressionPng);
    EXPECT_EQ(out->getOutputType(), kOutputFolderPng);
    EXPECT_EQ(out->getTileFileName(3, 2, 1), "/1-3-2.png");
    // Without a base level every tile is in group 0.
    EXPECT_EQ(out->getTileGroup(1000, 1000, 3), 0);

    ScratchFolder scratch;
    ASSERT_TRUE(out->open(scratch / "pyr", ""));
    // A group path is the opened folder plus "/TileGroup" and the number, with no trailing slash.
    EXPECT_EQ(out->getTileGroupPath(7), scratch / "pyr" + "/TileGroup7");
}

// Capability and default answers of a fresh output: square tiles only, raw and YCbCr tiles
// accepted, edge tiles cropped, 4:2:0, colorspace 3 and quality 70.
TEST(FolderFormat, StockAnswers) {
    vd_ptr<vd_lumivex_output> out = newFolderOutput();
    EXPECT_FALSE(out->supportsNonSquareTiles());
    EXPECT_TRUE(out->acceptsRawTiles());
    EXPECT_TRUE(out->acceptsYCbCrTiles());
    EXPECT_TRUE(out->cropsEdgeTiles());
    EXPECT_EQ(out->getSubsampling(), kSubsampling420);
    EXPECT_EQ(out->getColorspace(), 3);
    EXPECT_EQ(out->quality(), 70);
    EXPECT_FALSE(out->hasError());
    EXPECT_EQ(errorsOf(out), "");
    // Without saver threads there is no queue to be full.
    EXPECT_FALSE(out->isQueueFull());
    // The second argument of setLevelSource sets the quality, even with a null third argument.
    out->setLevelSource(0, 85, nullptr);
    EXPECT_EQ(out->quality(), 85);
}

// ---- opening ------------------------------------------------------------------------

TEST(FolderOpen, RelativeAbsoluteAndExistingFolders) {
    ScratchFolder scratch;
    // inFolder runs the lambda with the scratch folder as the current directory. A relative name
    // is therefore resolved against it and stored as an absolute path.
    foldertest::inFolder(scratch.path(), [&] {
        vd_ptr<vd_lumivex_output> rel = newFolderOutput();
        EXPECT_TRUE(rel->open("relative", "ignored"));
        EXPECT_EQ(rel->outputFolder(), fs::current_path().string() + "/relative");
        EXPECT_TRUE(fs::is_directory(scratch.path() / "relative"));
    });

    vd_ptr<vd_lumivex_output> abs = newFolderOutput();
    // A trailing slash is dropped from the stored folder name.
    EXPECT_TRUE(abs->open(scratch / "absolute/", ""));
    EXPECT_EQ(abs->outputFolder(), scratch / "absolute");

    // A folder that exists already is used as it is.
    vd_ptr<vd_lumivex_output> again = newFolderOutput();
    EXPECT_TRUE(again->open(scratch / "absolute", ""));
    EXPECT_FALSE(again->hasError());
}

// Each impossible path yields false, one exact message line and an empty outputFolder. An empty
// path has its own message.
TEST(FolderOpen, FolderThatCannotBeMadeFailsWithItsReason) {
    ScratchFolder scratch;
    { std::ofstream(scratch / "blocker") << "x"; }
    struct Case {
        std::string path;
        std::string message;
    };
    std::vector<Case> cases = {
        // A file already has the name: not a folder to write into.
        {scratch / "blocker", "Unknown error trying to create folder " + (scratch / "blocker") +
                                  "\n"},
        {scratch / "blocker/out",
         "Unknown error trying to create folder " + (scratch / "blocker/out") + "\n"},
        {scratch / "missing/parent",
         "Unknown error trying to create folder " + (scratch / "missing/parent") + "\n"},
        {"", "No output folder given\n"},
    };
    // A pseudo file system that refuses new folders even to the superuser.
    if (fs::is_directory("/sys/kernel"))
        cases.push_back({"/sys/lv-folder-test",
                         "File system is read-only or doesn allow folder creation\n"});
    // A fresh output per case keeps messages from piling up across cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        vd_ptr<vd_lumivex_output> out = newFolderOutput();
        EXPECT_FALSE(out->open(c.path, ""));
        EXPECT_TRUE(out->hasError());
        EXPECT_EQ(errorsOf(out), c.message);
        EXPECT_EQ(out->outputFolder(), "");
    }
}

// The path is relative, so a wrongly resolved write would land inside scratch, and the
// before/after comparison would catch it. The root is checked as well.
TEST(FolderOpen, FailedFolderWritesNothingAnywhere) {
    ScratchFolder scratch;
    { std::ofstream(scratch / "blocker") << "x"; }
    const std::set<std::string> before = filesUnder(scratch.path());
    foldertest::inFolder(scratch.path(), [&] {
        vd_ptr<vd_lumivex_output> out = newFolderOutput();
        EXPECT_FALSE(out->open("blocker/out", ""));
        vd_ptr<vd_raw_tile> raw = jpegRawTile();
        EXPECT_FALSE(out->saveRawTile(0, 0, 0, raw));
        // finish still answers true here. The failure shows only through hasError and the single
        // recorded message.
        EXPECT_TRUE(out->finish());
        EXPECT_TRUE(out->hasError());
        // Only the reason the folder failed: no echo per refused tile.
        EXPECT_EQ(errorsOf(out), "Unknown error trying to create folder " +
                                     (scratch / "blocker/out") + "\n");
    });
    EXPECT_EQ(filesUnder(scratch.path()), before);
    EXPECT_FALSE(fs::exists("/TileGroup0"));
    EXPECT_FALSE(fs::exists("/ImageProperties.xml"));
}

// Without open there is no folder at all. The tile is refused with its own message, and nothing is
// written at the root.
TEST(FolderOpen, NeverOpenedOutputRefusesTiles) {
    vd_ptr<vd_lumivex_output> out = newFolderOutput();
    vd_ptr<vd_raw_tile> raw = jpegRawTile();
    EXPECT_FALSE(out->saveRawTile(0, 0, 0, raw));
    EXPECT_EQ(errorsOf(out), "Output folder is not open\n");
    EXPECT_FALSE(fs::exists("/TileGroup0"));
}

// ---- raw tiles ----------------------------------------------------------------------

TEST(FolderRawTiles, JpegBytesAreCopiedUnchanged) {
    ScratchFolder scratch;
    vd_ptr<vd_lumivex_output> out = newFolderOutput();
    ASSERT_TRUE(out->open(scratch / "pyr", ""));
    vd_ptr<vd_raw_tile> raw = jpegRawTile(40, 30);
    EXPECT_TRUE(out->saveRawTile(2, 1, 3, raw));
    // Associated images have no place in the folder.
    EXPECT_TRUE(out->saveRawTile(0, 0, -2, raw));
    EXPECT_TRUE(out->saveRawTile(0, 0, -3, raw));
    EXPECT_EQ(filesUnder(scratch / "pyr"), std::set<std::string>{"TileGroup0/3-2-1.jpg"});
    const std::vector<uint8_t> bytes = readBytes(scratch / "pyr/TileGroup0/3-2-1.jpg");
    EXPECT_EQ(bytes, std::vector<uint8_t>(raw->getData(), raw->getData() + raw->getSize()));
    EXPECT_FALSE(out->hasError()) << errorsOf(out);
    // A null raw tile is refused.
    EXPECT_FALSE(out->saveRawTile(0, 0, 0, nullptr));
}

TEST(FolderRawTiles, BytesOfAnotherFormatAreNeverWrittenUnderTheName) {
    ScratchFolder scratch;
    struct Case {
        const char* name;
        int folderCompression;
        vd_ptr<vd_raw_tile> raw;
        std::string message;
    };
    // Ten bytes that are not a JPEG, used to check that content is looked at and not only the
    // label.
    const std::vector<uint8_t> notJpeg = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0};
    vd_ptr<vd_raw_tile> empty;
    createRawTile(&empty);
    // Messages read "tile z-x-y of compression <code> as <format>", so saveRawTile(1, 2, 0) prints
    // 0-1-2. The third case carries the folder's own code yet is refused, so the bytes themselves
    // are checked. An allocated but empty tile has its own message.
    const std::vector<Case> cases = {
        {"JPEG tile into a PNG folder", kCompressionPng, jpegRawTile(),
         "Unable to save raw tile 0-1-2 of compression 7 as PNG\n"},
        {"PNG tile into a JPEG folder", kCompressionJpeg, rawTileOf(notJpeg, 34933, 1, 1),
         "Unable to save raw tile 0-1-2 of compression 34933 as JPEG\n"},
        {"PNG bytes labelled JPEG", kCompressionJpeg, rawTileOf(notJpeg, 7, 1, 1),
         "Unable to save raw tile 0-1-2 of compression 7 as JPEG\n"},
        {"no bytes at all", kCompressionJpeg, empty, "Error:Raw tile has no data!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vd_ptr<vd_lumivex_output> out = newFolderOutput();
        out->setTileCompression(c.folderCompression);
        const std::string folder = scratch / c.name;
        ASSERT_TRUE(out->open(folder, ""));
        EXPECT_FALSE(out->saveRawTile(1, 2, 0, c.raw));
        EXPECT_EQ(errorsOf(out), c.message);
        // A refused tile leaves its folder empty. No partial file is left under the name.
        EXPECT_TRUE(filesUnder(folder).empty());
    }
}

TEST(FolderRawTiles, FilesThatCannotBeWrittenAreReported) {
    ScratchFolder scratch;
    vd_ptr<vd_raw_tile> raw = jpegRawTile();

    // The group folder's name is taken by a file: the tile file cannot be created.
    vd_ptr<vd_lumivex_output> blocked = newFolderOutput();
    ASSERT_TRUE(blocked->open(scratch / "blocked", ""));
    { std::ofstream(scratch / "blocked/TileGroup0") << "x"; }
    EXPECT_FALSE(blocked->saveRawTile(0, 0, 0, raw));
    EXPECT_EQ(errorsOf(blocked), "Cannot create raw output path " +
                                     (scratch / "blocked/TileGroup0/0-0-0.jpg") + "\n");

    // A device that is always full: the file is created but the bytes do not fit.
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    vd_ptr<vd_lumivex_output> full = newFolderOutput();
    ASSERT_TRUE(full->open(scratch / "full", ""));
    fs::create_directory(scratch / "full/TileGroup0");
    fs::create_symlink("/dev/full", scratch / "full/TileGroup0/0-0-0.jpg");
    EXPECT_FALSE(full->saveRawTile(0, 0, 0, raw));
    // A full device fails every later write too: the run is stopped, once, with the reason.
    EXPECT_EQ(errorsOf(full),
              "Failed to write tile file " + (scratch / "full/TileGroup0/0-0-0.jpg") +
                  "\nWriting stopped: No space left on device\n");
    EXPECT_TRUE(engineThreads().isCancelled());
    // engineThreads() is shared, so the cancel is cleared for the tests that follow.
    engineThreads().clearCancel();
}

// finish returns true without a base level, yet it records an error and writes no
// ImageProperties.xml.
TEST(FolderFinish, WithoutBaseLevelFailsAndWritesNoProperties) {
    ScratchFolder scratch;
    vd_ptr<vd_lumivex_output> out = newFolderOutput();
    ASSERT_TRUE(out->open(scratch / "pyr", ""));
    EXPECT_TRUE(out->finish());
    EXPECT_TRUE(out->hasError());
    EXPECT_FALSE(fs::exists(scratch / "pyr/ImageProperties.xml"));
}

}  // namespace
