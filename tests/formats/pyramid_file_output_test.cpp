// The outputs that write a whole pyramid into one file, LVX and LVP, end alike: a run with
// no error leaves a whole file, and a run that recorded one (added by the engine, or a tile
// the output could not save) fails its finish and leaves no file behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "core/output.h"
#include "core/rawtile.h"
#include "engine/zoom_layer.h"
#include "engine/zoom_tile.h"
#include "formats/output_factory.h"
#include "formats/pyramid_file_output.h"
#include "support/jpeg_fixtures.h"

namespace fs = std::filesystem;

namespace {

// The chain of levels of an image of the size, in tiles of 256; empty when it cannot be made.
vd_ptr<vd_zoom_layer> levelsOf(int width, int height) {
    // Minimum and maximum tile size are both 256, so every tile is 256 by 256; a failed create or
    // buildPyramid returns an empty pointer, which each caller checks with ASSERT_TRUE before
    // using it.
    vd_ptr<vd_zoom_layer> base;
    if (!createZoomLayer(&base))
        return {};
    base->setMaxTileSize(256, 256);
    base->setMinTileSize(256, 256);
    base->setImageSize(width, height);
    base->setTileSize(256, 256);
    if (!base->buildPyramid(false))
        return {};
    return base;
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only stand in functions
// returning void; a failure is recorded and the tile is still returned.
vd_ptr<vd_raw_tile> jpegTile(int size) {
    lv_test::JpegSpec spec;
    spec.width = spec.height = size;
    const std::vector<uint8_t> bytes = lv_test::makeJpeg(spec);
    vd_ptr<vd_raw_tile> raw;
    EXPECT_TRUE(createRawTile(&raw));
    // The tile is sized to exactly the encoded byte count, so its data holds one whole JPEG stream
    // and nothing after it.
    EXPECT_TRUE(raw->allocate(uint32_t(bytes.size()), size, size));
    std::copy(bytes.begin(), bytes.end(), raw->getData());
    raw->setType(kCompressionJpeg);
    return raw;
}

// Each case gets a fresh pyramid and output, saves one good JPEG tile, then does its injury before
// finish; so finish, the file on disk, the error text and hasError are all judged against the same
// single run.
TEST(PyramidFileOutput, ARunWithAnErrorFailsAndLeavesNoFile) {
    // A random folder name keeps concurrent or leftover runs from sharing files.
    const fs::path folder =
        fs::temp_directory_path() / ("lv-pfo-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder);
    enum Injury { none, errorAdded, tileRefused };
    struct Case {
        int type;
        const char* extension;
        Injury injury;
        const char* line;  // in the error text
    };
    const Case cases[] = {
        {kOutputLvp, ".lvp", none, ""},
        {kOutputLvp, ".lvp", errorAdded, "Loader failed\n"},
        {kOutputLvp, ".lvp", tileRefused, "Failed to save tile"},
        {kOutputLvx, ".lvx", none, ""},
        {kOutputLvx, ".lvx", errorAdded, "Loader failed\n"},
        {kOutputLvx, ".lvx", tileRefused, "Failed to save tile"},
    };
    // Counting names run0 to run5 means a file one case leaves can never make a later case's
    // exists check pass.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.extension) + " injury " + std::to_string(c.injury));
        const vd_ptr<vd_zoom_layer> base = levelsOf(256, 256);
        ASSERT_TRUE(base);
        vd_ptr<vd_zoomoutput_base> out;
        ASSERT_TRUE(createOutputForOption(c.type, &out));
        const std::string name = (folder / ("run" + std::to_string(n++))).string();
        ASSERT_TRUE(out->open(name, ""));
        out->setBaseLayer(base);
        const int z = base->getLevelIndex();
        // This tile is saved in every case, so the injured runs fail even though some good data
        // was already written.
        EXPECT_TRUE(out->saveRawTile(0, 0, z, jpegTile(256)));
        if (c.injury == errorAdded) {
            out->addError("Loader failed\n");
        } else if (c.injury == tileRefused) {
            // The tile is created and placed at the base level but never given pixels, so saveTile
            // refuses it and the output records the failure.
            vd_tile_ptr empty;  // a tile without pixels
            ASSERT_TRUE(createZoomTile(&empty));
            empty->setPosition(0, 0, z);
            EXPECT_FALSE(out->saveTile(empty));
        }
        const bool finished = out->finish();
        // The text is read after finish, so it also holds anything finish itself recorded, and
        // streams into each failure message.
        std::string text;
        out->getErrorText(text);
        EXPECT_EQ(finished, c.injury == none) << text;
        EXPECT_EQ(fs::exists(name + c.extension), c.injury == none);
        // For the clean cases line is empty, and find of an empty string returns 0, so this check
        // only matters for the injured ones.
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        EXPECT_EQ(out->hasError(), c.injury != none);
    }
    fs::remove_all(folder);
}

TEST(PyramidFileOutput, LevelsTakeRawTilesOfTheFilesOwnCompressionOnly) {
    const fs::path folder =
        fs::temp_directory_path() / ("lv-pfo-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder);
    // Its 16 bytes are never filled in; each case that passes this tile expects it refused.
    vd_ptr<vd_raw_tile> png;
    ASSERT_TRUE(createRawTile(&png));
    ASSERT_TRUE(png->allocate(16, 256, 256));
    png->setType(kCompressionPng);
    struct Case {
        int type;
        int compression;
        int z;
        bool taken;
    };
    // Read as: LVX and LVP levels take JPEG tiles, while neither PNG tiles nor an LVX-PNG base
    // level take any raw tile.
    const Case cases[] = {
        {kOutputLvx, kCompressionJpeg, 0, true},
        {kOutputLvx, kCompressionPng, 0, false},
        {kOutputLvxPng, kCompressionJpeg, 0, false},
        {kOutputLvxPng, kCompressionPng, 0, false},
        {kOutputLvp, kCompressionJpeg, 0, true},
        // A slide's label keeps its own coding wherever it is stored.
        {kOutputLvxPng, kCompressionJpeg, -2, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", compression " << c.compression
                                        << ", level " << c.z);
        const vd_ptr<vd_zoom_layer> base = levelsOf(256, 256);
        ASSERT_TRUE(base);
        vd_ptr<vd_zoomoutput_base> out;
        ASSERT_TRUE(createOutputForOption(c.type, &out));
        ASSERT_TRUE(out->open((folder / ("run" + std::to_string(n++))).string(), ""));
        out->setBaseLayer(base);
        // Negative levels pass through as they are, so the last case saves at -2; every other case
        // uses the base layer's level index.
        const int z = c.z < 0 ? c.z : base->getLevelIndex();
        EXPECT_EQ(out->saveRawTile(0, 0, z, c.compression == kCompressionPng ? png : jpegTile(256)),
                  c.taken);
        // Abort ends the run without finishing it; remove_all then clears the folder whatever was
        // left.
        out->abort();
    }
    fs::remove_all(folder);
}

TEST(PyramidFileOutput, LevelsAFileCannotIndexAreRefusedBeforeAnyIsMade) {
    // 3906250 x 3906250 tiles of 256 in the largest level: no index is made for any level.
    const fs::path folder =
        fs::temp_directory_path() / ("lv-pfo-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder);
    // The same limit is checked for both single-file types.
    for (int type : {kOutputLvx, kOutputLvp}) {
        SCOPED_TRACE(type);
        const vd_ptr<vd_zoom_layer> base = levelsOf(999999999, 999999999);
        ASSERT_TRUE(base);
        vd_ptr<vd_zoomoutput_base> out;
        ASSERT_TRUE(createOutputForOption(type, &out));
        const std::string name = (folder / ("huge" + std::to_string(type))).string();
        ASSERT_TRUE(out->open(name, ""));
        out->setBaseLayer(base);
        // The error is already recorded by setBaseLayer, before any tile is saved, and its text
        // names the tile count.
        EXPECT_TRUE(out->hasError());
        std::string text;
        out->getErrorText(text);
        EXPECT_NE(text.find("tiles"), std::string::npos) << text;
        // Finish then fails as for any recorded error, and no file is left.
        EXPECT_FALSE(out->finish());
        EXPECT_FALSE(fs::exists(name + (type == kOutputLvx ? ".lvx" : ".lvp")));
        base->releaseChain();
    }
    fs::remove_all(folder);
}

// Whatever stands under the part name is someone else's: a link is never written through,
// a folder or another run's part file is neither emptied nor removed; the file is written
// under the next free part name and ends as it would have. A part file that cannot be made
// for another reason fails the open with that one reason, and nothing is made or removed.
TEST(PyramidFileOutput, APartNameThatIsTakenIsLeftAsItStands) {
    const fs::path folder =
        fs::temp_directory_path() / ("lv-pfo-" + std::to_string(std::random_device{}()));
    // Link targets live in their own subfolder, so the final count can show the run wrote nothing
    // there.
    const fs::path outside = folder / "outside";
    fs::create_directories(outside);
    const std::string kept = "bytes of a file the run must not touch";
    auto writeText = [](const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    };
    auto readText = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    enum Taken { link, danglingLink, folderOfThatName, staleFile, nameTooLong };
    struct Case {
        Taken taken;
        bool abort;  // the run is aborted instead of finished
    };
    // Eight cases for each of two types make 16 runs, aborted and finished runs both checked where
    // a name is really taken.
    const Case cases[] = {{link, false},          {link, true},       {danglingLink, false},
                          {folderOfThatName, false}, {folderOfThatName, true}, {staleFile, false},
                          {staleFile, true},      {nameTooLong, false}};
    int n = 0;
    for (int type : {kOutputLvx, kOutputLvp}) {
        const std::string extension = type == kOutputLvx ? ".lvx" : ".lvp";
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << extension << " case " << c.taken << " abort "
                                            << c.abort);
            // n runs across both types, so no two runs share a stem, target or part name.
            const std::string stem = "run" + std::to_string(n++);
            // A name the file system takes, but not with the part ending after it.
            const std::string name =
                (folder / (c.taken == nameTooLong ? stem + std::string(250 - stem.size(), 'x')
                                                  : stem))
                    .string();
            const std::string file = name + extension;
            // The part name is computed before open so the case can occupy it first.
            const fs::path part = vd_pyramid_file_output::partFileName(file);
            const fs::path target = outside / (stem + ".target");
            // The link case points at a file holding kept; the dangling link points at a target
            // never written; the folder and stale file sit directly at the part name.
            switch (c.taken) {
            case link:
                writeText(target, kept);
                fs::create_symlink(target, part);
                break;
            case danglingLink: fs::create_symlink(target, part); break;
            case folderOfThatName: fs::create_directory(part); break;
            case staleFile: writeText(part, kept); break;
            case nameTooLong: break;
            }
            const vd_ptr<vd_zoom_layer> base = levelsOf(256, 256);
            ASSERT_TRUE(base);
            vd_ptr<vd_zoomoutput_base> out;
            ASSERT_TRUE(createOutputForOption(type, &out));
            auto* fileOutput = dynamic_cast<vd_pyramid_file_output*>(out.get());
            ASSERT_NE(fileOutput, nullptr);
            const bool opened = out->open(name, "");
            std::string text;
            out->getErrorText(text);
            // Open fails with exactly one error line and the system's ENAMETOOLONG text; the
            // directory scan, a starts-with test through rfind at 0, shows nothing with this stem
            // was made.
            if (c.taken == nameTooLong) {
                EXPECT_FALSE(opened);
                EXPECT_TRUE(out->hasError());
                EXPECT_EQ(text, "Unable to create " + part.string() + ": " +
                                    std::strerror(ENAMETOOLONG) + "\n");
                out->abort();
                for (const auto& entry : fs::directory_iterator(folder))
                    EXPECT_NE(entry.path().filename().string().rfind(stem, 0), 0u)
                        << entry.path() << " was made";
                continue;
            }
            ASSERT_TRUE(opened) << text;
            // With the part name taken, the output falls back to the same name plus .1.
            EXPECT_EQ(fileOutput->getPartName(), part.string() + ".1");
            out->setBaseLayer(base);
            EXPECT_TRUE(out->saveRawTile(0, 0, base->getLevelIndex(), jpegTile(256)));
            if (c.abort)
                out->abort();
            else
                EXPECT_TRUE(out->finish());
            base->releaseChain();
            // The finished file exists only when the run was not aborted, and the .1 part file is
            // gone either way.
            EXPECT_EQ(fs::is_regular_file(file), !c.abort);
            EXPECT_FALSE(fs::exists(part.string() + ".1"));
            // Each taken name must be exactly as the case left it: link and target unchanged, the
            // dangling link still dangling, the folder still a folder, the stale file still
            // holding kept.
            switch (c.taken) {
            case link:
                EXPECT_TRUE(fs::is_symlink(part));
                EXPECT_EQ(fs::read_symlink(part), target);
                EXPECT_EQ(readText(target), kept);
                break;
            case danglingLink:
                EXPECT_TRUE(fs::is_symlink(part));
                EXPECT_FALSE(fs::exists(target));
                break;
            case folderOfThatName: EXPECT_TRUE(fs::is_directory(part)); break;
            case staleFile: EXPECT_EQ(readText(part), kept); break;
            case nameTooLong: break;
            }
        }
    }
    // The links' targets, as they were, and nothing else.
    int outsideFiles = 0;
    for (const auto& entry : fs::directory_iterator(outside)) {
        EXPECT_EQ(readText(entry.path()), kept) << entry.path();
        ++outsideFiles;
    }
    // Only the two link cases write a target, one finished and one aborted, for each of two types:
    // 2 times 2 is 4, all still holding kept.
    EXPECT_EQ(outsideFiles, 4);
    fs::remove_all(folder);
}

}  // namespace
