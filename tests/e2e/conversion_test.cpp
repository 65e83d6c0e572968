// Whole conversions to a pyramid folder on disk: a JPEG file through the strip path and a
// tile source through the tile path, with loader and saver threads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/global.h"
#include "core/stream.h"
#include "engine/lumivexer.h"
#include "formats/output_factory.h"
#include "readers/jpeg/jpeg_reader.h"
#include "readers/jpeg2000/j2k_reader.h"
#include "support/conversion_scratch.h"
#include "support/j2k_fixtures.h"
#include "support/jpeg_fixtures.h"
#include "support/recording_log.h"
#include "support/synthetic_loaders.h"

namespace fs = std::filesystem;

namespace {

using lv_test::Tree;
using lv_test::readTree;
using lv_test::tileName;

int countSuffix(const Tree& tree, const std::string& suffix) {
    int n = 0;
    for (const auto& [name, bytes] : tree)
        n += name.size() >= suffix.size() &&
             name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    return n;
}

class ConversionTest : public lv_test::ConversionScratch {
protected:
    ConversionTest() : ConversionScratch("lv-e2e-") {}

    void threads(int loaders, int encoders) {
        global_->setLoaderThreads(loaders);
        global_->setEncoderThreads(encoders);
        global_->setUseThreads(true);
    }
    static vd_ptr<vd_lumivexer> folderDriver() {
        vd_ptr<vd_lumivexer> d;
        createLumivexer(&d);
        d->setOutputOption(kOutputFolder);
        d->setQuality(80);
        d->setMaxQuality(90);
        return d;
    }
    // A photo-like JPEG file in the scratch folder.
    fs::path writeJpeg(const std::string& name, int width, int height, int quality) const {
        lv_test::JpegSpec spec;
        spec.width = width;
        spec.height = height;
        spec.quality = quality;
        const fs::path input = scratch_ / name;
        lv_test::writeFile(input, lv_test::makeJpeg(spec));
        return input;
    }
    // The JPEG file converted through its strip loader into a folder named for the thread
    // counts, read back.
    void convertJpeg(const fs::path& input, int loaders, int encoders, Tree* tree) {
        threads(loaders, encoders);
        vd_ptr<vd_stream> stream;
        ASSERT_EQ(openReadStream(input, &stream), 0);
        vd_ptr<vd_loader_base> loader;
        vd_ptr<vd_FileInfo> info;
        vd_ptr<vd_stripLoader_base> strips;
        ASSERT_TRUE(createJPEGLoader(stream.get(), &loader));
        ASSERT_TRUE(loader->getFileInfo(&info));
        ASSERT_TRUE(loader->getStripLoader(&strips));
        auto d = folderDriver();
        d->setFileInfo(info.get());
        const fs::path out =
            scratch_ / ("out-" + std::to_string(loaders) + "-" + std::to_string(encoders));
        testing::internal::CaptureStdout();
        EXPECT_TRUE(d->processStripLoader(strips.get(), 0, out.string(), ""));
        testing::internal::GetCapturedStdout();
        ASSERT_FALSE(d->getOutput()->hasError());
        *tree = readTree(out);
    }
};

const std::pair<int, int> kThreadCounts[] = {{0, 1}, {1, 1}, {8, 1}, {0, 8}, {1, 8}, {8, 8}};

TEST_F(ConversionTest, JpegFileGivesTheSameFolderWhateverTheThreadCounts) {
    const fs::path input = writeJpeg("photo.jpg", 1100, 700, 90);
    Tree first;
    for (const auto& [loaders, encoders] : kThreadCounts) {
        Tree tree;
        ASSERT_NO_FATAL_FAILURE(convertJpeg(input, loaders, encoders, &tree));
        // 5 x 3 + 3 x 2 + 2 x 1 + 1 tiles and the properties file.
        EXPECT_EQ(countSuffix(tree, ".jpg"), 24) << loaders << " " << encoders;
        EXPECT_EQ(tree.count("ImageProperties.xml"), 1u);
        if (first.empty()) {
            first = tree;
            // The base level's corner tile is cut to the image.
            const auto corner = tree.find("TileGroup0/3-4-2.jpg");
            ASSERT_NE(corner, tree.end());
            int w = 0, h = 0;
            EXPECT_FALSE(lv_test::decodeJpeg(corner->second, JCS_RGB, &w, &h).empty());
            EXPECT_EQ(w, 76);
            EXPECT_EQ(h, 188);
        } else {
            EXPECT_TRUE(tree == first) << "loaders " << loaders << ", encoders " << encoders;
        }
    }
}

TEST_F(ConversionTest, WideJpegStripsGiveTheSameFolderWhateverTheThreadCounts) {
    // Every strip of a 40000-pixel-wide image is 157 tiles: each releases a burst of save
    // jobs far past the backlog, so the strip reader holds back and is woken again strip
    // after strip, and reads every strip into the same buffers.
    const fs::path input = writeJpeg("wide.jpg", 40000, 300, 85);
    const std::pair<int, int> counts[] = {{0, 1}, {1, 1}, {1, 2}, {1, 8}};
    Tree first;
    for (const auto& [loaders, encoders] : counts) {
        Tree tree;
        ASSERT_NO_FATAL_FAILURE(convertJpeg(input, loaders, encoders, &tree));
        // Levels of 157 x 2, 79 x 1, 40, 20, 10, 5, 3, 2 and 1 tiles.
        EXPECT_EQ(countSuffix(tree, ".jpg"), 314 + 79 + 40 + 20 + 10 + 5 + 3 + 2 + 1)
            << loaders << " " << encoders;
        if (first.empty())
            first = tree;
        else
            EXPECT_TRUE(tree == first) << "loaders " << loaders << ", encoders " << encoders;
    }
}

TEST_F(ConversionTest, TileSourceGivesTheSameFolderWhateverTheThreadCounts) {
    Tree first;
    for (const auto& [loaders, encoders] : kThreadCounts) {
        threads(loaders, encoders);
        vd_ptr<synthetic::TileLoader> source;
        source.attach(vd_newObject<synthetic::TileLoader>(vd_size{1000, 700}, vd_size{256, 256}));
        source->ycbcr = true;
        source->subsampling = kSubsampling420;
        auto d = folderDriver();
        const fs::path out =
            scratch_ / ("out-" + std::to_string(loaders) + "-" + std::to_string(encoders));
        testing::internal::CaptureStdout();
        EXPECT_TRUE(d->processTileLoader(source.get(), 0, 0, out.string(), ""));
        testing::internal::GetCapturedStdout();
        ASSERT_FALSE(d->getOutput()->hasError());
        Tree tree = readTree(out);
        EXPECT_EQ(countSuffix(tree, ".jpg"), 12 + 4 + 1);
        if (first.empty())
            first = tree;
        else
            EXPECT_TRUE(tree == first) << "loaders " << loaders << ", encoders " << encoders;
    }
}

// A JPEG 2000 file of one 1024-pixel codestream tile and a row of narrower ones: output
// tiles of 256 cut from them, one codestream tile shared by many loaders.
TEST_F(ConversionTest, Jpeg2000FileGivesTheSameFolderWhateverTheThreadCounts) {
    const std::vector<uint8_t> file =
        j2kfix::compress(j2kfix::pattern(1300, 900, 3), "-t 1024,1024 -n 4 -r 20", ".jp2");
    ASSERT_FALSE(file.empty());
    Tree first;
    for (const auto& [loaders, encoders] : kThreadCounts) {
        threads(loaders, encoders);
        vd_ptr<vd_stream> stream;
        ASSERT_EQ(createMemoryStream(file.data(), file.size(), &stream), kStreamOk);
        vd_ptr<vd_loader_base> loader;
        vd_ptr<vd_tileloader_base> source;
        ASSERT_TRUE(createJ2KLoader(stream.get(), &loader) && loader->getTileLoader(&source));
        auto d = folderDriver();
        const fs::path out =
            scratch_ / ("j2k-" + std::to_string(loaders) + "-" + std::to_string(encoders));
        testing::internal::CaptureStdout();
        EXPECT_TRUE(d->processTileLoader(source.get(), 0, 0, out.string(), ""));
        testing::internal::GetCapturedStdout();
        ASSERT_FALSE(d->getOutput()->hasError());
        Tree tree = readTree(out);
        // 1300 x 900 in 256-pixel tiles: 6 x 4, 3 x 2, 2 x 1, 1 x 1.
        EXPECT_EQ(countSuffix(tree, ".jpg"), 24 + 6 + 2 + 1);
        if (first.empty())
            first = tree;
        else
            EXPECT_TRUE(tree == first) << "loaders " << loaders << ", encoders " << encoders;
    }
}

// ---- Small JPEG source tiles merged 2 x 2 by the loader threads ------------------------

// The Y samples of a JPEG, row by row (libjpeg's YCbCr output leaves the full-resolution
// Y component untouched), and its size.
std::vector<uint8_t> lumaOf(const std::vector<uint8_t>& jpeg, int* w, int* h) {
    const std::vector<uint8_t> ycc = lv_test::decodeJpeg(jpeg, JCS_YCbCr, w, h);
    std::vector<uint8_t> y(ycc.size() / 3);
    for (size_t i = 0; i < y.size(); ++i)
        y[i] = ycc[i * 3];
    return y;
}

// The tile count of the run's report ("%d tiles processed in ..."), -1 without one.
int tilesProcessed(const RecordingLog& log) {
    for (const auto& [level, text] : log.lines()) {
        const size_t at = text.find(" tiles processed in ");
        if (at != std::string::npos)
            return std::atoi(text.c_str());
    }
    return -1;
}

struct MergedRun {
    Tree tree;
    bool ok = false;
    bool rawLoaders = false;  // the source was read by raw loader threads
    bool merged = false;      // they merged the source tiles: one record per quad
    std::string error;
    std::string log;          // every line logged
};

class MergedConversionTest : public ConversionTest {
protected:
    static constexpr int kSourceTile = 128;

    MergedRun convert(synthetic::JpegTileLoader* source, int loaders, int encoders,
                      const std::string& name, int outputOption = kOutputFolder) {
        threads(loaders, encoders);
        vd_ptr<RecordingLog> log;
        log.attach(vd_newObject<RecordingLog>());
        auto d = folderDriver();
        d->setOutputOption(outputOption);
        // Lower than the source's quality: a base tile that was re-encoded rather than
        // copied shows in its samples.
        d->setQuality(50);
        d->setLogOutput(log.get());
        const fs::path out = scratch_ / name;
        MergedRun run;
        testing::internal::CaptureStdout();
        run.ok = d->processTileLoader(source, 0, 0, out.string(), "");
        testing::internal::GetCapturedStdout();
        run.rawLoaders = log->contains("raw loader thread");
        const vd_size grid = source->grid();
        const int processed = tilesProcessed(*log);
        run.merged = run.rawLoaders && processed >= 0 && processed < grid.width * grid.height;
        for (const auto& [level, text] : log->lines())
            run.log += text;
        EXPECT_TRUE(log->contains("Using raw JPEG tiles for base layer")) << name;
        if (d->getOutput()->hasError())
            d->getOutput()->getErrorText(run.error);
        if (fs::exists(out))
            run.tree = readTree(out);
        return run;
    }
};

TEST_F(MergedConversionTest, MergedTilesMatchTheRegroupedLevelWhateverTheLoaderCount) {
    struct Case {
        vd_size image;
        const char* what;
    };
    const Case cases[] = {
        {{1024, 768}, "whole quads"},
        {{1000, 600}, "a last row of half quads"},
        {{840, 768}, "a last column of half quads"},
        {{840, 600}, "half quads and a lone corner tile"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vd_ptr<synthetic::JpegTileLoader> source;
        source.attach(vd_newObject<synthetic::JpegTileLoader>(c.image, kSourceTile));
        const vd_size grid = source->grid();
        // Without loader threads the 128-pixel tiles go through a level that regroups them
        // into 256-pixel tiles; with loader threads they arrive merged.
        const MergedRun regrouped = convert(source.get(), 0, 2, std::string(c.what) + "-0");
        const MergedRun one = convert(source.get(), 1, 1, std::string(c.what) + "-1");
        const MergedRun eight = convert(source.get(), 8, 8, std::string(c.what) + "-8");
        ASSERT_TRUE(regrouped.ok && one.ok && eight.ok)
            << regrouped.error << one.error << eight.error;
        EXPECT_FALSE(regrouped.merged);
        EXPECT_TRUE(one.merged);
        EXPECT_TRUE(eight.merged);
        EXPECT_TRUE(one.tree == eight.tree) << "1 and 8 loader threads";

        // Expected levels: 256-pixel tiles of the image halved down to one tile.
        int64_t expectedTiles = 0;
        int baseZ = 0;
        for (vd_size s = c.image;; s = {std::max(s.width / 2, 1), std::max(s.height / 2, 1)}) {
            const vd_size n = tileCounts(s, {256, 256});
            expectedTiles += int64_t(n.width) * n.height;
            if (n.width == 1 && n.height == 1)
                break;
            ++baseZ;
        }
        EXPECT_EQ(countSuffix(one.tree, ".jpg"), expectedTiles);
        const auto props = one.tree.find("ImageProperties.xml");
        ASSERT_NE(props, one.tree.end());
        const std::string xml(props->second.begin(), props->second.end());
        EXPECT_NE(xml.find("NUMTILES=\"" + std::to_string(expectedTiles) + "\""), std::string::npos)
            << xml;

        const bool loneCorner = grid.width % 2 == 1 && grid.height % 2 == 1;
        const vd_size baseGrid = tileCounts(c.image, {256, 256});
        for (const auto& [name, bytes] : one.tree) {
            int z = 0, x = 0, y = 0;
            if (!tileName(name, &z, &x, &y))
                continue;
            const auto other = regrouped.tree.find(name);
            ASSERT_NE(other, regrouped.tree.end()) << name;
            const bool corner = z == baseZ && x == baseGrid.width - 1 && y == baseGrid.height - 1;
            // The regrouping level cannot merge a lone tile and re-encodes it; the merged
            // loaders copy it. Every other tile is the same file either way.
            if (!(loneCorner && corner)) {
                EXPECT_TRUE(bytes == other->second) << name;
            }
            if (z != baseZ)
                continue;
            // Every base tile is the source tiles' coefficients, cut to the image: its
            // luma equals theirs sample for sample.
            int w = 0, h = 0;
            const std::vector<uint8_t> luma = lumaOf(bytes, &w, &h);
            EXPECT_EQ(w, std::min(256, c.image.width - x * 256)) << name;
            EXPECT_EQ(h, std::min(256, c.image.height - y * 256)) << name;
            bool same = !luma.empty();
            for (int sy = 0; sy < 2 && same; ++sy)
                for (int sx = 0; sx < 2 && same; ++sx) {
                    const int tx = x * 2 + sx, ty = y * 2 + sy;
                    if (tx >= grid.width || ty >= grid.height)
                        continue;
                    int tw = 0, th = 0;
                    const std::vector<uint8_t> part = lumaOf(source->tileBytes(tx, ty), &tw, &th);
                    for (int py = 0; py < th && sy * 128 + py < h && same; ++py)
                        for (int px = 0; px < tw && sx * 128 + px < w; ++px)
                            if (luma[size_t(sy * 128 + py) * w + sx * 128 + px] !=
                                part[size_t(py) * tw + px]) {
                                same = false;
                                break;
                            }
                }
            EXPECT_TRUE(same) << name << " is not the merge of its source tiles";
        }
    }
}

TEST_F(MergedConversionTest, ATileThatFailsToLoadFailsTheJob) {
    vd_ptr<synthetic::JpegTileLoader> source;
    source.attach(vd_newObject<synthetic::JpegTileLoader>(vd_size{1024, 768}, kSourceTile));
    // The top-right tile of its quad: the tiles after it in the quad are not read.
    source->failAt(3, 2);
    for (int loaders : {1, 8}) {
        SCOPED_TRACE(loaders);
        const MergedRun run = convert(source.get(), loaders, 4, "fail-" + std::to_string(loaders));
        EXPECT_TRUE(run.rawLoaders);
        EXPECT_FALSE(run.ok);
        EXPECT_NE(run.error.find("Failed to load raw tile x:3 y:2 on layer 0: tile 3-3-2 "
                                 "(level-column-row) cannot be read\n"), std::string::npos)
            << run.error;
    }
}

TEST_F(MergedConversionTest, AFolderOfPngTilesWritesTheMergedTilesDecoded) {
    vd_ptr<synthetic::JpegTileLoader> source;
    source.attach(vd_newObject<synthetic::JpegTileLoader>(vd_size{1000, 600}, kSourceTile));
    const MergedRun regrouped = convert(source.get(), 0, 2, "png-0", kOutputFolderPng);
    const MergedRun merged = convert(source.get(), 4, 2, "png-4", kOutputFolderPng);
    ASSERT_TRUE(regrouped.ok && merged.ok) << regrouped.error << merged.error;
    EXPECT_TRUE(merged.merged);
    EXPECT_EQ(countSuffix(merged.tree, ".png"), 4 * 3 + 2 * 2 + 1);
    EXPECT_EQ(countSuffix(merged.tree, ".jpg"), 0);
    for (const auto& [name, bytes] : merged.tree)
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) {
            EXPECT_TRUE(bytes.size() > 8 && bytes[1] == 'P' && bytes[2] == 'N' && bytes[3] == 'G')
                << name << " holds another format's bytes";
        }
    EXPECT_TRUE(merged.tree == regrouped.tree);
}

TEST_F(MergedConversionTest, TilesTheMergeCannotTakeExactlyAreRegroupedInstead) {
    // 120-pixel tiles end inside an MCU of 4:2:0 data: they are decoded and regrouped,
    // the same as without loader threads.
    vd_ptr<synthetic::JpegTileLoader> source;
    source.attach(vd_newObject<synthetic::JpegTileLoader>(vd_size{700, 500}, 120));
    const MergedRun none = convert(source.get(), 0, 2, "odd-0");
    const MergedRun four = convert(source.get(), 4, 2, "odd-4");
    ASSERT_TRUE(none.ok && four.ok) << none.error << four.error;
    EXPECT_FALSE(four.merged);
    EXPECT_TRUE(four.rawLoaders) << "decoded one by one by the raw loaders";
    EXPECT_TRUE(none.tree == four.tree);
}

// ---- JPEG source tiles read by raw loader threads ---------------------------------------

// 256-pixel tiles: the base level takes them as they are, so the loaders decode them one
// by one, and in raw mode their bytes are the base level's tiles. 1000 x 700 leaves a last
// column 232 pixels wide and a last row 188 pixels high.
class RawLoaderConversionTest : public MergedConversionTest {
protected:
    static constexpr int kTile = 256;
    static constexpr int kBaseZ = 2;  // 4 x 3, 2 x 2, 1 x 1
    const vd_size kImage{1000, 700};

    vd_ptr<synthetic::JpegTileLoader> source(bool cutEdges = false) {
        vd_ptr<synthetic::JpegTileLoader> s;
        s.attach(vd_newObject<synthetic::JpegTileLoader>(kImage, kTile));
        s->cutEdges = cutEdges;
        return s;
    }
};

TEST_F(RawLoaderConversionTest, SameFolderWithAnyNumberOfLoaderThreads) {
    struct Case {
        const char* what;
        int option;
        const char* suffix;
    };
    const Case cases[] = {{"JPEG folder", kOutputFolder, ".jpg"},
                          {"PNG folder", kOutputFolderPng, ".png"}};
    for (const Case& c : cases) {
        Tree first;
        // The decoder's own cut of the last column and row (when the source knows its edge
        // sizes) gives the same tiles as the level's cut.
        for (const bool cutEdges : {false, true}) {
            for (const auto& [loaders, encoders] : kThreadCounts) {
                const std::string name = std::string(c.what) + (cutEdges ? "-cut-" : "-") +
                                         std::to_string(loaders) + "-" + std::to_string(encoders);
                SCOPED_TRACE(name);
                auto src = source(cutEdges);
                const MergedRun run = convert(src.get(), loaders, encoders, name, c.option);
                ASSERT_TRUE(run.ok) << run.error;
                EXPECT_FALSE(run.merged);
                const std::string using_ =
                    loaders == 0 ? ""
                    : loaders == 1 ? "Using 1 raw loader thread\n"
                                   : "Using " + std::to_string(loaders) + " raw loader threads\n";
                EXPECT_EQ(run.rawLoaders, loaders > 0) << run.log;
                if (loaders > 0) {
                    EXPECT_NE(run.log.find(using_), std::string::npos) << run.log;
                }
                EXPECT_NE(run.log.find("12 tiles processed in"), std::string::npos) << run.log;
                EXPECT_EQ(countSuffix(run.tree, c.suffix), 12 + 4 + 1);
                if (first.empty())
                    first = run.tree;
                else
                    EXPECT_TRUE(run.tree == first);
            }
        }
        if (c.option == kOutputFolderPng) {
            // Decoded tiles, encoded as PNG: no JPEG bytes reach the folder.
            EXPECT_EQ(countSuffix(first, ".jpg"), 0);
            for (const auto& [name, bytes] : first)
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) {
                    EXPECT_TRUE(bytes.size() > 8 && bytes[1] == 'P' && bytes[2] == 'N' &&
                                bytes[3] == 'G')
                        << name << " holds another format's bytes";
                }
            continue;
        }
        // Raw copy: the base level's tiles are the source's bytes; those of the last column
        // and row are the source's coefficients cut to the image.
        auto src = source();
        int base = 0;
        for (const auto& [name, bytes] : first) {
            int z = 0, x = 0, y = 0;
            if (!tileName(name, &z, &x, &y) || z != kBaseZ)
                continue;
            ++base;
            SCOPED_TRACE(name);
            if (x < 3 && y < 2) {
                EXPECT_TRUE(bytes == src->tileBytes(x, y)) << "not the source's tile";
                continue;
            }
            int w = 0, h = 0, tw = 0, th = 0;
            const std::vector<uint8_t> luma = lumaOf(bytes, &w, &h);
            const std::vector<uint8_t> whole = lumaOf(src->tileBytes(x, y), &tw, &th);
            ASSERT_EQ(w, x == 3 ? 232 : 256);
            ASSERT_EQ(h, y == 2 ? 188 : 256);
            bool same = !luma.empty() && tw == kTile;
            for (int py = 0; same && py < h; ++py)
                same = std::equal(luma.begin() + ptrdiff_t(py) * w,
                                  luma.begin() + ptrdiff_t(py + 1) * w,
                                  whole.begin() + ptrdiff_t(py) * tw);
            EXPECT_TRUE(same) << "not the source's samples";
        }
        EXPECT_EQ(base, 12);
    }
}

TEST_F(RawLoaderConversionTest, ATileThatCannotBeReadOrDecodedFailsTheJob) {
    struct Case {
        const char* what;
        bool unreadable;  // else: read, but not a JPEG
        int loaders;
        const char* message;
    };
    // One fault gives the same line whoever met it: the driver's own loop, whose source
    // decodes the tile, or the loaders, which decode it themselves.
    const char* kUnreadable =
        "Failed to load raw tile x:3 y:1 on layer 0: tile 2-3-1 (level-column-row) cannot be read\n";
    const char* kUndecodable =
        "Failed to decode raw tile x:3 y:1 on layer 0: tile 2-3-1 (level-column-row) does not "
        "decode (Not a JPEG file: starts with 0x5a 0x5a)\n";
    const Case cases[] = {
        {"unreadable, own thread", true, 0, kUnreadable},
        {"unreadable, 1 loader", true, 1, kUnreadable},
        {"unreadable, 8 loaders", true, 8, kUnreadable},
        {"undecodable, own thread", false, 0, kUndecodable},
        {"undecodable, 1 loader", false, 1, kUndecodable},
        {"undecodable, 8 loaders", false, 8, kUndecodable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto src = source();
        if (c.unreadable)
            src->failAt(3, 1);
        else
            src->corruptAt(3, 1);
        const MergedRun run = convert(src.get(), c.loaders, 4, std::string("fail-") + c.what);
        EXPECT_FALSE(run.ok);
        EXPECT_NE(run.error.find(c.message), std::string::npos) << run.error;
        EXPECT_NE(run.log.find("Processing failed!"), std::string::npos) << run.log;
        EXPECT_EQ(run.log.find("tiles processed"), std::string::npos) << run.log;
    }
}

TEST_F(ConversionTest, AFolderThatCannotBeMadeFailsTheJob) {
    const fs::path blocker = scratch_ / "file";
    std::ofstream(blocker) << "x";
    for (int loaders : {0, 1}) {
        threads(loaders, 2);
        vd_ptr<synthetic::StripLoader> strips;
        strips.attach(vd_newObject<synthetic::StripLoader>(vd_size{600, 400}));
        auto d = folderDriver();
        testing::internal::CaptureStdout();
        d->processStripLoader(strips.get(), 0, (blocker / "out").string(), "");
        testing::internal::GetCapturedStdout();
        ASSERT_NE(d->getOutput(), nullptr);
        EXPECT_TRUE(d->getOutput()->hasError()) << loaders;
    }
}

}  // namespace
