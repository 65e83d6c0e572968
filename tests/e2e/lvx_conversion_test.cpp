// Whole conversions to LVX files and verify runs through the driver, with and without the
// writer's threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/global.h"
#include "core/stream.h"
#include "core/text.h"
#include "engine/lumivexer.h"
#include "formats/lvx_output.h"
#include "formats/output_factory.h"
#include "formats/tiff_directory.h"
#include "formats/tiff_stream.h"
#include "formats/verify_output.h"
#include "readers/jpeg/jpeg_reader.h"
#include "readers/slide/slide_reader.h"
#include "support/conversion_scratch.h"
#include "support/jpeg_fixtures.h"
#include "support/libtiff_readback.h"
#include "support/recording_log.h"
#include "support/synthetic_loaders.h"

namespace fs = std::filesystem;

namespace {

using lv_test::readFile;

// Every tile's bytes by (directory number, tile index), and each directory's image size.
struct LvxContent {
    std::map<std::pair<int, int>, std::vector<uint8_t>> tiles;
    std::vector<std::pair<int, int>> sizes;
    bool ok = false;
};

LvxContent contentOf(const std::vector<uint8_t>& bytes) {
    LvxContent out;
    vd_ptr<vd_stream> s;
    if (bytes.size() < 16 || createMemoryStream(bytes.data(), bytes.size(), &s) != kStreamOk)
        return out;
    vd_svs_stream_read reader;
    reader.setStream(s.get());
    int64_t offset = int64_t(vd_le64(&bytes[8]));
    for (int d = 0; offset != 0 && d < 32; ++d) {
        vd_svs_ifdDir_read dir;
        dir.setBigTiff(true);
        dir.setOffset(offset);
        if (!dir.read(&reader))
            return out;
        out.sizes.push_back({dir.getImageWidth(), dir.getImageLength()});
        vd_svs_ifdItem_read& offsets = dir.findItem(324);
        vd_svs_ifdItem_read& counts = dir.findItem(325);
        offsets.getData(&reader);
        counts.getData(&reader);
        for (int32_t i = 0; i < offsets.getCount(); ++i) {
            int64_t at = 0, n = 0;
            if (!offsets.getLong8At(&at, i) || !counts.getLong8At(&n, i) || n <= 0 ||
                uint64_t(at) + uint64_t(n) > bytes.size())
                return out;
            out.tiles[{d, i}] = std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + n);
        }
        offset = dir.getNextOffset();
    }
    out.ok = true;
    return out;
}

class LvxConversionTest : public lv_test::ConversionScratch {
protected:
    LvxConversionTest() : ConversionScratch("lv-lvx-") {}

    void threads(int loaders, int encoders, bool use) {
        global_->setLoaderThreads(loaders);
        global_->setEncoderThreads(encoders);
        global_->setUseThreads(use);
    }
    static vd_ptr<vd_lumivexer> driver(int option) {
        vd_ptr<vd_lumivexer> d;
        createLumivexer(&d);
        d->setOutputOption(option);
        d->setQuality(80);
        d->setMaxQuality(80);
        d->setTileSize({256, 256});
        return d;
    }
    // Verifies the source's full resolution quietly, as one run of a verify job; the
    // output's error text, which a failed verify must have.
    static std::string verifyFullResolution(vd_tileloader_base* source) {
        auto d = driver(kOutputVerify);
        d->setMultiLayerMode(true);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        d->processTileLoader(source, 0, 0, "verify", "");
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        std::string text;
        if (!d->getOutput()) {
            ADD_FAILURE() << "no output";
            return text;
        }
        EXPECT_TRUE(d->getOutput()->hasError());
        d->getOutput()->getErrorText(text);
        return text;
    }
    // Converts a JPEG file through the strip path; the driver's output error text.
    std::string convertJpeg(const fs::path& input, const fs::path& base, int option) {
        vd_ptr<vd_stream> stream;
        EXPECT_EQ(openReadStream(input, &stream), 0);
        vd_ptr<vd_loader_base> loader;
        vd_ptr<vd_FileInfo> info;
        vd_ptr<vd_stripLoader_base> strips;
        EXPECT_TRUE(createJPEGLoader(stream.get(), &loader));
        EXPECT_TRUE(loader->getFileInfo(&info));
        EXPECT_TRUE(loader->getStripLoader(&strips));
        auto d = driver(option);
        d->setFileInfo(info.get());
        if (option == kOutputVerify)
            d->setMultiLayerMode(true);
        testing::internal::CaptureStdout();
        d->processStripLoader(strips.get(), 0, base.string(), ".jpg");
        testing::internal::GetCapturedStdout();
        std::string text;
        if (!d->getOutput())
            return "no output";
        if (d->getOutput()->hasError())
            d->getOutput()->getErrorText(text);
        return d->getOutput()->hasError() ? (text.empty() ? "failed" : text) : "";
    }

    // Verifies a pyramid file as a verify job does: every level of the file taken as the
    // base in turn, one verify output collecting the failures of every run. "refused" when
    // the slide reader does not take the file for an LVX file. The job's log lines go to
    // *log.
    std::string verifyLvx(const fs::path& file, std::string* log = nullptr) {
        vd_ptr<vd_stream> stream;
        EXPECT_EQ(openReadStream(file, &stream), 0);
        vd_ptr<vd_tileloader_base> tiles;
        testing::internal::CaptureStderr();
        const bool opened = openSVSTileLoaderForConversion(stream.get(), &tiles);
        testing::internal::GetCapturedStderr();
        if (!opened || tiles->getFlavour() != kSlideLvx)
            return "refused";
        vd_ptr<vd_zoomoutput_base> verify;
        EXPECT_TRUE(createOutputForOption(kOutputVerify, &verify));
        auto d = driver(kOutputVerify);
        d->setOutput(verify.get());
        d->setMultiLayerMode(true);
        vd_ptr<RecordingLog> sink;
        sink.attach(vd_newObject<RecordingLog>());
        d->setLogOutput(sink.get());
        std::vector<vd_size_pair> levels;
        tiles->getLevelSizes(&levels, 0);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        for (size_t i = 0; i < levels.size(); ++i)
            d->processTileLoader(tiles.get(), int(i), 0, file.stem().string(), ".lvx");
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        d->setLogOutput(nullptr);
        for (const auto& line : sink->lines())
            if (log && line.first == 0)
                *log += line.second;
        std::string text;
        if (verify->hasError())
            verify->getErrorText(text);
        return verify->hasError() ? (text.empty() ? "failed" : text) : "";
    }

    fs::path writeJpeg(int w, int h) const {
        lv_test::JpegSpec spec;
        spec.width = w;
        spec.height = h;
        spec.quality = 90;
        const fs::path input = scratch_ / "photo.jpg";
        lv_test::writeFile(input, lv_test::makeJpeg(spec));
        return input;
    }
};

TEST_F(LvxConversionTest, JpegFileGivesTheSameTilesWithAnyWriterThreads) {
    const fs::path input = writeJpeg(1100, 700);
    struct Run {
        int loaders, encoders;
        bool use;
    };
    LvxContent first;
    for (const Run& r : {Run{0, 1, false}, Run{1, 1, true}, Run{1, 8, true}, Run{8, 4, true}}) {
        SCOPED_TRACE(std::to_string(r.loaders) + " " + std::to_string(r.encoders) +
                     (r.use ? "" : " no threads"));
        threads(r.loaders, r.encoders, r.use);
        const fs::path base = scratch_ / ("out-" + std::to_string(r.loaders) + "-" +
                                                std::to_string(r.encoders) + std::to_string(r.use));
        EXPECT_EQ(convertJpeg(input, base, kOutputLvx), "");
        const fs::path file = base.string() + ".lvx";
        ASSERT_TRUE(fs::exists(file));
        const LvxContent c = contentOf(readFile(file));
        ASSERT_TRUE(c.ok);
        // 1100 x 700 down to the single-tile level: 5 x 3, 3 x 2, 2 x 1, 1 tiles.
        EXPECT_EQ(c.sizes, (std::vector<std::pair<int, int>>{{1100, 700}, {550, 350}, {275, 175},
                                                              {137, 87}}));
        EXPECT_EQ(c.tiles.size(), 15u + 6 + 2 + 1);
        // As readers built on libtiff read it: every tile of every level.
        const lv_test::LibtiffReadBack back = lv_test::readBackWithLibtiff(file.string());
        EXPECT_EQ(back.error, "");
        EXPECT_EQ(back.tiles, int64_t(c.tiles.size()));
        if (first.tiles.empty()) {
            first = c;
            int w = 0, h = 0;
            // The corner tile, 76 x 188 of the image, is a whole tile, as TIFF wants it.
            EXPECT_FALSE(lv_test::decodeJpeg(c.tiles.at({0, 14}), JCS_RGB, &w, &h).empty());
            EXPECT_EQ(w, 256);
            EXPECT_EQ(h, 256);
        } else {
            EXPECT_TRUE(c.tiles == first.tiles);
        }
    }
}

TEST_F(LvxConversionTest, PngTilesAndVerifyRuns) {
    const fs::path input = writeJpeg(600, 500);
    threads(1, 2, true);
    EXPECT_EQ(convertJpeg(input, scratch_ / "png", kOutputLvxPng), "");
    const LvxContent c = contentOf(readFile(scratch_ / "png.lvx"));
    ASSERT_TRUE(c.ok);
    ASSERT_FALSE(c.tiles.empty());
    EXPECT_EQ(std::vector<uint8_t>(c.tiles.begin()->second.begin(),
                                   c.tiles.begin()->second.begin() + 4),
              (std::vector<uint8_t>{0x89, 'P', 'N', 'G'}));

    EXPECT_EQ(convertJpeg(input, scratch_ / "verified", kOutputVerify), "");
    EXPECT_FALSE(fs::exists(scratch_ / "verified")) << "verify writes nothing";
}

TEST_F(LvxConversionTest, LvxFilesVerifyAndDamagedOnesFail) {
    const fs::path input = writeJpeg(1100, 700);
    threads(2, 2, true);
    const fs::path base = scratch_ / "pyramid";
    ASSERT_EQ(convertJpeg(input, base, kOutputLvx), "");
    const fs::path file = base.string() + ".lvx";
    EXPECT_EQ(verifyLvx(file), "");

    const std::vector<uint8_t> good = readFile(file);
    const LvxContent content = contentOf(good);
    ASSERT_TRUE(content.ok);
    // Where tile 6 of the base level starts in the file.
    const std::vector<uint8_t>& tile = content.tiles.at({0, 6});
    const auto at = std::search(good.begin(), good.end(), tile.begin(), tile.end());
    ASSERT_NE(at, good.end());
    const size_t offset = size_t(at - good.begin());
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* logged;  // in the job's log: a bad tile
    };
    std::vector<uint8_t> noStart = good, cut = good;
    noStart[offset] = noStart[offset + 1] = 0;  // no JPEG start of image
    cut.resize(offset + tile.size() / 2);       // the file ends inside the tile
    // Tile 6 is column 1, row 1 of the five columns of the base level. Cut short, the file
    // loses the tile index written at its end, so no tile can be found. The line says why.
    for (const Case& c : {Case{"a tile that is no JPEG", noStart,
                               "Failed to decode raw tile x:1 y:1 on layer 0: tile 3-1-1 "
                               "(level-column-row) does not decode (Not a JPEG file: starts with "
                               "0x00 0x00)\n"},
                          Case{"a file cut short", cut,
                               "Failed to load raw tile x:0 y:0 on layer 0: tile 3-0-0 "
                               "(level-column-row) cannot be read: its place in the file is not "
                               "recorded\n"}}) {
        SCOPED_TRACE(c.name);
        const fs::path damaged = scratch_ / "damaged.lvx";
        lv_test::writeFile(damaged, c.bytes);
        std::string log;
        const std::string text = verifyLvx(damaged, &log);
        EXPECT_NE(text.find("Loader Failure"), std::string::npos) << text;
        EXPECT_NE(text.find("Fewer tiles than expected"), std::string::npos) << text;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        // The job's failure begins with the bad tile, as the log does.
        EXPECT_EQ(fromFirstWordedLine(text).rfind(c.logged, 0), 0u) << text;
    }
}

TEST_F(LvxConversionTest, VerifyNamesAMissingTileAndCountsEachLevelAnew) {
    threads(1, 1, true);
    vd_ptr<synthetic::TileLoader> good(new synthetic::TileLoader({700, 600}, {256, 256}));
    auto d = driver(kOutputVerify);
    d->setMultiLayerMode(true);
    std::vector<vd_size_pair> levels;
    good->getLevelSizes(&levels, 0);
    testing::internal::CaptureStdout();
    for (size_t i = 0; i < levels.size(); ++i)
        d->processTileLoader(good.get(), int(i), 0, "verify", "");
    testing::internal::GetCapturedStdout();
    ASSERT_NE(d->getOutput(), nullptr);
    EXPECT_FALSE(d->getOutput()->hasError());

    vd_ptr<synthetic::TileLoader> damaged(new synthetic::TileLoader({700, 600}, {256, 256}));
    damaged->failAt(2, 1);
    const std::string text = verifyFullResolution(damaged.get());
    EXPECT_NE(text.find("Fewer tiles than expected"), std::string::npos) << text;
}

// However many loaders read the level, the verify fails with the message of the bad tile
// the traversal reaches first, as a run on the driver's own thread does: the loaders queue
// their records in no fixed order. (0, 1) is the last cell of the first quad, (2, 0) the first
// of the next: row by row it would come first.
TEST_F(LvxConversionTest, VerifyFailsWithTheFirstBadTileWhateverTheLoaderCount) {
    struct Case {
        const char* name;
        bool jpegTiles;  // raw loaders, each with a decoder of its own
    };
    const char* expected =
        "Failed to load raw tile x:0 y:1 on layer 0: tile 2-0-1 (level-column-row) cannot be read\n";
    for (const Case& c : {Case{"decoded tiles", false}, Case{"JPEG tiles", true}}) {
        for (int loaders : {0, 1, 8}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(loaders) + " loaders");
            threads(loaders, 2, true);
            vd_ptr<vd_tileloader_base> source;
            if (c.jpegTiles) {
                auto* tiles = new synthetic::JpegTileLoader({700, 600}, 256);
                tiles->failAt(2, 0);
                tiles->failAt(0, 1);
                source = tiles;
            } else {
                auto* tiles = new synthetic::TileLoader({700, 600}, {256, 256});
                tiles->failAt(2, 0);
                tiles->failAt(0, 1);
                source = tiles;
            }
            const std::string text = verifyFullResolution(source.get());
            EXPECT_EQ(fromFirstWordedLine(text).rfind(expected, 0), 0u) << text;
            EXPECT_NE(text.find("Loader Failure"), std::string::npos) << text;
        }
    }
}

TEST_F(LvxConversionTest, AbortOrAnAddedErrorLeavesNoFile) {
    for (bool viaError : {false, true}) {
        vd_ptr<vd_zoomoutput_base> out;
        ASSERT_TRUE(createLvxOutput(&out));
        const std::string base = (scratch_ / (viaError ? "err" : "abort")).string();
        ASSERT_TRUE(out->open(base, ""));
        // Written under its part name: the file's own name is given only by the finish.
        const std::string part = vd_pyramid_file_output::partFileName(base + ".lvx");
        EXPECT_TRUE(fs::exists(part));
        EXPECT_FALSE(fs::exists(base + ".lvx"));
        if (viaError)
            out->addError("Loader failed\n");
        else
            out->abort();
        EXPECT_FALSE(fs::exists(part));
        EXPECT_FALSE(fs::exists(base + ".lvx"));
        std::string text;
        EXPECT_EQ(out->getErrorText(text), viaError ? "Loader failed\n" : "");
    }
    vd_ptr<vd_zoomoutput_base> out;
    ASSERT_TRUE(createLvxOutput(&out));
    EXPECT_FALSE(out->open((scratch_ / "missing/dir/x").string(), ""));
}

TEST(LvxOutput, FileNamesAndOutputTypes) {
    struct Case {
        const char* path;
        const char* name;
    };
    for (const Case& c : {Case{"/tmp/a", "/tmp/a.lvx"}, Case{"/tmp/a.lvx", "/tmp/a.lvx"},
                          Case{"/tmp/a.LvX", "/tmp/a.LvX"}, Case{".lvx", ".lvx.lvx"},
                          Case{"a.lvx.jpg", "a.lvx.jpg.lvx"}})
        EXPECT_EQ(vd_zoomoutput_lvx::lvxFileName(c.path), c.name) << c.path;
    vd_ptr<vd_zoomoutput_base> out;
    ASSERT_TRUE(createLvxOutput(&out));
    EXPECT_EQ(out->getOutputType(), kOutputLvx);
    out->setTileCompression(kCompressionPng);
    EXPECT_EQ(out->getOutputType(), kOutputLvxPng);
    EXPECT_TRUE(out->supportsNonSquareTiles());
    EXPECT_FALSE(out->isQueueFull());
}

}  // namespace
