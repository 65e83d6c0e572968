// Whole conversions into LVP files through the driver: the same file whatever the thread
// counts, read back by our reader with the writer's levels and the tiles a pyramid folder
// of the same source holds; an LVP file copied tile by tile into another; verify runs over
// LVP files and folders, good and damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/global.h"
#include "core/imagecontainer.h"
#include "core/output.h"
#include "core/rawtile.h"
#include "core/stream.h"
#include "engine/lumivexer.h"
#include "formats/lumivex_reader.h"
#include "formats/lvp_reader.h"
#include "formats/output_factory.h"
#include "formats/pyramid_levels.h"
#include "support/container_fixtures.h"
#include "support/conversion_scratch.h"
#include "support/recording_log.h"
#include "support/synthetic_loaders.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
using lv_test::readFile;

// Loads one tile as RGB into a fresh image container and returns its bytes; a failed load gives an
// empty vector, so callers assert non-empty before comparing, since two failed loads would
// otherwise compare equal.
Bytes tilePixels(vd_tileloader_base* tiles, int x, int y, int level) {
    vd_ptr<imageContainer> c;
    c.attach(vd_newObject<imageContainer>());
    if (!tiles->loadTile(x, y, level, 0, c.get(), kPixelRGB))
        return {};
    return lv_test::contents(c.get());
}

// Each test works in its own scratch folder, named with this prefix, and shares the fixture's
// global settings object, which every driver run reads its thread counts from.
class LvpConversion : public lv_test::ConversionScratch {
protected:
    LvpConversion() : ConversionScratch("lv-lvpc-") {}

    // Zero encoder threads also turns threading off, so the {0, 0} runs below go through the
    // driver's own thread only.
    void threads(int loaders, int encoders) {
        global_->setLoaderThreads(loaders);
        global_->setEncoderThreads(encoders);
        global_->setUseThreads(encoders > 0);
    }
    // One run of a fresh driver with the output of the given type; the output's error text
    // ("" when it succeeded). A verify job takes every level of the source as the base, with
    // one output for all runs as the preview pane is; its log lines are kept in log.
    std::string run(vd_tileloader_base* tiles, int type, const std::string& name,
                    bool raw = false, RecordingLog* log = nullptr, int colourSpace = 3) {
        // A fresh driver per run keeps no state between runs; the minimum and maximum quality are
        // both 75, so every run of the same source codes at one quality.
        vd_ptr<vd_lumivexer> d;
        createLumivexer(&d);
        d->setOutputOption(type);
        d->setTileSize({256, 256});
        d->setQuality(75);
        d->setMaxQuality(75);
        if (log)
            d->setLogOutput(log);
        vd_ptr<vd_zoomoutput_base> out;
        // An output is made here only when it must be set up before the run (verify, or a colour
        // space other than 3); otherwise the driver makes its own, fetched afterwards from the
        // driver.
        if (type == kOutputVerify || colourSpace != 3) {
            EXPECT_TRUE(createOutputForOption(type, &out));
            out->setColorspace(colourSpace);
            d->setOutput(out.get());
        }
        const std::string base = (scratch_ / name).string();
        // The driver's progress on stdout is captured only to keep it out of the test log, then
        // discarded.
        testing::internal::CaptureStdout();
        bool ran = true;
        // Each level index is taken as the base in turn, all into one output; ran sits on the
        // right of the && so a failed level does not skip the later ones.
        if (type == kOutputVerify) {
            d->setMultiLayerMode(true);
            std::vector<vd_size_pair> levels;
            tiles->getLevelSizes(&levels, 0);
            for (size_t i = 0; i < levels.size(); ++i)
                ran = d->processTileLoader(tiles, int(i), 0, base, "") && ran;
        } else if (raw) {
            ran = d->processRawTiles(tiles, 0, base, ".lvp");
        } else {
            ran = d->processTileLoader(tiles, 0, 0, base, "");
        }
        testing::internal::GetCapturedStdout();
        if (!out)
            out = d->getOutput();
        std::string text;
        if (!out)
            return "no output";
        if (out->hasError())
            out->getErrorText(text);
        // A run that failed without writing error text still returns something non-empty, so a
        // comparison with "" catches it.
        if (!ran && text.empty())
            text = "the run failed";
        return text;
    }
    // 1000 x 700 in 256-pixel tiles: 4 x 3 base tiles, 500 x 350 gives 2 x 2, 250 x 175 gives 1; 3
    // levels and 17 tiles, as the tests below expect.
    static vd_ptr<synthetic::TileLoader> source(bool ycbcr) {
        vd_ptr<synthetic::TileLoader> s;
        s.attach(vd_newObject<synthetic::TileLoader>(vd_size{1000, 700}, vd_size{256, 256}));
        s->ycbcr = ycbcr;
        s->subsampling = ycbcr ? kSubsampling420 : 5;
        return s;
    }
    // The stream is held next to the tile loader that reads from it, so it stays referenced as
    // long as the loader is used.
    struct Opened {
        vd_ptr<vd_stream> stream;
        vd_ptr<vd_tileloader_base> tiles;
    };
    // EXPECT rather than ASSERT lets this return with empty tiles; every caller asserts on tiles
    // itself.
    static Opened openLvp(const fs::path& p) {
        Opened o;
        EXPECT_EQ(openReadStream(p, &o.stream), kStreamOk);
        EXPECT_TRUE(createLVPTileLoader(o.stream.get(), &o.tiles)) << p;
        return o;
    }
};

TEST_F(LvpConversion, SameFileWhateverTheThreadsAndReadBackAsTheFolderHoldsIt) {
    // Planes and RGB tiles into YCbCr blocks, and RGB tiles into RGB blocks.
    for (const auto& [ycbcr, colour] : {std::pair{true, 3}, {false, 3}, {false, 4}}) {
        // Names look like "ycc3" or "rgb4"; the run name appends the encoder count, e.g. "ycc34".
        const std::string kind = std::string(ycbcr ? "ycc" : "rgb") + std::to_string(colour);
        SCOPED_TRACE(kind);
        auto src = source(ycbcr);
        Bytes first;
        // The first run's bytes are the reference; every later thread setting must give the same
        // file byte for byte.
        for (const auto& [loaders, encoders] : {std::pair{0, 0}, {1, 4}, {8, 8}}) {
            threads(loaders, encoders);
            const std::string name = kind + std::to_string(encoders);
            ASSERT_EQ(run(src.get(), kOutputLvp, name, false, nullptr, colour), "");
            const Bytes file = readFile(scratch_ / (name + ".lvp"));
            // The damage test below finds the table and offsets only after the first 1060 bytes,
            // so a file must be longer than that.
            ASSERT_GT(file.size(), 1060u);
            if (first.empty())
                first = file;
            else
                EXPECT_TRUE(file == first) << encoders << " encoder threads";
        }
        // Read back: the levels the engine built, and tile for tile the pixels of a folder
        // converted from the same source at the same quality.
        threads(0, 0);
        ASSERT_EQ(run(src.get(), kOutputFolder, kind + "folder", false, nullptr, colour), "");
        vd_ptr<vd_loader_base> folderLoader;
        vd_ptr<vd_tileloader_base> folder;
        ASSERT_TRUE(createLumivexLoader((scratch_ / (kind + "folder")).string(), &folderLoader));
        ASSERT_TRUE(folderLoader->getTileLoader(&folder));
        // Any of the identical files would do; the one from zero encoder threads is read back.
        Opened lvp = openLvp(scratch_ / (kind + "0.lvp"));
        ASSERT_TRUE(lvp.tiles);
        std::vector<vd_size_pair> levels, folderLevels;
        lvp.tiles->getLevelSizes(&levels, 0);
        folder->getLevelSizes(&folderLevels, 0);
        ASSERT_EQ(levels.size(), 3u);
        EXPECT_EQ(levels, folderLevels);
        EXPECT_EQ(lvp.tiles->getTotalTileCount(0), 17);
        // The pixel format read back is the colour space the output was given, 3 or 4.
        EXPECT_EQ(lvp.tiles->getPixelFormat(0, 0), colour);
        // Every tile of every level, not only the base, must match the folder's pixels exactly.
        for (int l = 0; l < 3; ++l) {
            vd_size_pair grid;
            lvp.tiles->getLevelTileCounts(&grid, l, 0);
            for (int y = 0; y < grid.height; ++y)
                for (int x = 0; x < grid.width; ++x) {
                    const Bytes a = tilePixels(lvp.tiles.get(), x, y, l);
                    ASSERT_FALSE(a.empty()) << x << "," << y << " of " << l;
                    EXPECT_TRUE(a == tilePixels(folder.get(), x, y, l))
                        << x << "," << y << " of " << l;
                }
        }
    }
}

TEST_F(LvpConversion, AnLvpFileCopiedTileByTileKeepsItsBaseTiles) {
    threads(1, 4);
    auto src = source(true);
    ASSERT_EQ(run(src.get(), kOutputLvp, "first"), "");
    Opened first = openLvp(scratch_ / "first.lvp");
    ASSERT_TRUE(first.tiles);
    // raw = true goes through processRawTiles, so the first file's coded tiles are handed over
    // rather than its decoded pixels.
    ASSERT_EQ(run(first.tiles.get(), kOutputLvp, "copy", true), "");
    Opened copy = openLvp(scratch_ / "copy.lvp");
    ASSERT_TRUE(copy.tiles);
    EXPECT_EQ(copy.tiles->getTotalTileCount(0), 17);
    // The base level's 4 x 3 grid of the 1000 x 700 source.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
            const Bytes a = tilePixels(first.tiles.get(), x, y, 0);
            ASSERT_FALSE(a.empty());
            EXPECT_TRUE(a == tilePixels(copy.tiles.get(), x, y, 0)) << x << "," << y;
            // Copied, not encoded again: the scan is the same to the byte.
            vd_ptr<vd_raw_tile> from, to;
            ASSERT_TRUE(first.tiles->getRawTile(x, y, 0, 0, &from));
            ASSERT_TRUE(copy.tiles->getRawTile(x, y, 0, 0, &to));
            const Bytes f(from->getData(), from->getData() + from->getSize());
            const Bytes t(to->getData(), to->getData() + to->getSize());
            // 0xFF 0xDA is the JPEG start-of-scan marker; everything from it to the tile's end
            // must appear unchanged in the copied tile, while the headers before it may differ.
            const Bytes sos = {0xFF, 0xDA};
            const Bytes scan(std::search(f.begin(), f.end(), sos.begin(), sos.end()), f.end());
            EXPECT_TRUE(std::search(t.begin(), t.end(), scan.begin(), scan.end()) != t.end());
        }
}

// Arithmetic-coded source tiles carry no Huffman tables to code them again with: the copy
// is refused before anything is written, with that reason alone, on every run and at any
// thread count. Baseline tiles of the same source are copied.
TEST_F(LvpConversion, ArithmeticCodedTilesAreRefusedWithOneReasonBeforeAnythingIsWritten) {
    // The whole error text, trailing newline included, must be exactly this one reason.
    const std::string refusal =
        "Arithmetic-coded JPEG tiles cannot be made into an LVP file: the LVP output codes them "
        "again with their level's Huffman tables, which such tiles do not carry\n";
    struct Case {
        bool arithmetic;
        int loaders, encoders;
    };
    int n = 0;
    // One baseline case, then arithmetic-coded tiles at three thread settings, the last repeated
    // three times so the same single reason must come back on every run.
    for (const Case& c : {Case{false, 8, 4}, Case{true, 0, 0}, Case{true, 1, 1}, Case{true, 8, 4},
                          Case{true, 8, 4}, Case{true, 8, 4}}) {
        SCOPED_TRACE(testing::Message() << (c.arithmetic ? "arithmetic" : "baseline") << ", "
                                        << c.loaders << " loaders, " << c.encoders << " encoders");
        threads(c.loaders, c.encoders);
        vd_ptr<synthetic::JpegTileLoader> tiles;
        tiles.attach(vd_newObject<synthetic::JpegTileLoader>(vd_size{1000, 700}, 256, 80,
                                                              c.arithmetic));
        // A distinct name per case keeps one case's file from answering another's existence check.
        const std::string name = "copy" + std::to_string(n++);
        testing::internal::CaptureStderr();
        const std::string text = run(tiles.get(), kOutputLvp, name, true);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(text, c.arithmetic ? refusal : "");
        // Only the baseline case leaves a finished file, and no case leaves the part file behind.
        EXPECT_EQ(fs::exists(scratch_ / (name + ".lvp")), !c.arithmetic);
        EXPECT_FALSE(fs::exists(scratch_ / (name + ".lvp.part")));
    }
}

TEST_F(LvpConversion, VerifyPassesGoodPyramidsAndNamesTheDamagedTile) {
    threads(1, 2);
    auto src = source(true);
    ASSERT_EQ(run(src.get(), kOutputLvp, "good"), "");
    ASSERT_EQ(run(src.get(), kOutputFolder, "folder"), "");
    {
        Opened lvp = openLvp(scratch_ / "good.lvp");
        // Both the LVP file and the folder of the same source must verify with no error text.
        EXPECT_EQ(run(lvp.tiles.get(), kOutputVerify, "v1"), "");
        vd_ptr<vd_loader_base> loader;
        vd_ptr<vd_tileloader_base> folder;
        ASSERT_TRUE(createLumivexLoader((scratch_ / "folder").string(), &loader));
        ASSERT_TRUE(loader->getTileLoader(&folder));
        EXPECT_EQ(run(folder.get(), kOutputVerify, "v2"), "");
    }
    // One record's scan cut to nothing but its block number: tile 5 (1, 1 of the base).
    Bytes file = readFile(scratch_ / "good.lvp");
    // Reads eight bytes at the given position as one big-endian number.
    auto be64 = [&](size_t at) {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v = v << 8 | file[at + size_t(i)];
        return v;
    };
    // A big-endian 32-bit length at bytes 116 to 119; the 8-byte offset entries begin that many
    // bytes after byte 1060.
    const uint32_t tableBytes = uint32_t(file[116]) << 24 | uint32_t(file[117]) << 16 |
                                uint32_t(file[118]) << 8 | file[119];
    const size_t offsets = 1060 + tableBytes;
    // The entries at positions 4 and 5 are taken as the start and end of the record damaged below.
    const uint64_t start = be64(offsets + 8 * 4), end = be64(offsets + 8 * 5);
    // The record must leave room past the 20 bytes kept at its start and the 4 kept at its end.
    ASSERT_GT(end, start + 40);
    // Everything between the kept head and tail is overwritten with 0x5A, so the record keeps its
    // length but its scan no longer decodes.
    for (uint64_t i = start + 20; i < end - 4; ++i)
        file[size_t(i)] = 0x5A;
    lv_test::writeFile(scratch_ / "damaged.lvp", file);
    Opened damaged = openLvp(scratch_ / "damaged.lvp");
    vd_ptr<RecordingLog> lvpLog;
    lvpLog.attach(vd_newObject<RecordingLog>());
    const std::string lvpText = run(damaged.tiles.get(), kOutputVerify, "v3", false, lvpLog.get());
    // The failure must reach the error text and the log must name the damaged tile by its base
    // coordinates.
    EXPECT_NE(lvpText.find("Fewer tiles than expected"), std::string::npos) << lvpText;
    EXPECT_TRUE(lvpLog->contains("x:1 y:1")) << lvpText;

    // A folder without one base tile.
    fs::path missing;
    // The folder's base tile 1, 1 is the one named 2-1-1.jpg; it is looked for in every subfolder.
    for (const auto& e : fs::recursive_directory_iterator(scratch_ / "folder"))
        if (e.path().filename() == "2-1-1.jpg")
            missing = e.path();
    ASSERT_FALSE(missing.empty());
    fs::remove(missing);
    vd_ptr<vd_loader_base> loader;
    vd_ptr<vd_tileloader_base> folder;
    // A fresh loader is opened after the removal, so it sees the folder without that tile.
    ASSERT_TRUE(createLumivexLoader((scratch_ / "folder").string(), &loader));
    ASSERT_TRUE(loader->getTileLoader(&folder));
    vd_ptr<RecordingLog> folderLog;
    folderLog.attach(vd_newObject<RecordingLog>());
    const std::string folderText = run(folder.get(), kOutputVerify, "v4", false, folderLog.get());
    // A missing file must give the same failure text and log line as the damaged LVP record.
    EXPECT_NE(folderText.find("Fewer tiles than expected"), std::string::npos) << folderText;
    EXPECT_TRUE(folderLog->contains("x:1 y:1")) << folderText;
}

}  // namespace
