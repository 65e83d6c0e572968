// The raw-tile path over a multi-level source of JPEG tiles: which levels are copied as
// stored and which are built by decoding, that every tile of the pyramid is written once,
// and how runs end on failures and cancel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "codecs/jpeg_tile_check.h"
#include "codecs/jpeg_tile_decoder.h"
#include "core/global.h"
#include "core/rawtile.h"
#include "engine/lumivexer.h"
#include "engine/raw_zoom_layer.h"
#include "engine/tile_pixels.h"
#include "support/jpeg_fixtures.h"
#include "support/new_object.h"
#include "support/recording_log.h"
#include "support/recording_output.h"
#include "support/synthetic_loaders.h"
#include "support/thread_settings.h"

namespace {

using lv_test::make;

// Counts every pixel decode, so a test can tell a copy from a decode.
class CountingDecoder : public vd_TIFFJPEGTileDecoder {
public:
    explicit CountingDecoder(std::atomic<int>* decodes) : decodes_(decodes) {}
    bool decodeRawTilePlanes(int column, int row, int level, const uint8_t* bytes,
                             uint32_t length, vd_image_container_base* y,
                             vd_image_container_base* cb, vd_image_container_base* cr) override {
        ++*decodes_;
        return vd_TIFFJPEGTileDecoder::decodeRawTilePlanes(column, row, level, bytes, length, y,
                                                           cb, cr);
    }
    bool decodeRawTile(int column, int row, int level, const uint8_t* bytes, uint32_t length,
                       vd_image_container_base* container) override {
        ++*decodes_;
        return vd_TIFFJPEGTileDecoder::decodeRawTile(column, row, level, bytes, length,
                                                     container);
    }
    bool splitRawTile(int column, int row, vd_raw_tile_pieces* pieces,
                      vd_raw_tile* tile) override {
        const bool split = vd_TIFFJPEGTileDecoder::splitRawTile(column, row, pieces, tile);
        if (split && pieceCounts)
            pieceCounts->push_back(int(pieces->size()));
        return split;
    }
    std::vector<int>* pieceCounts = nullptr;

private:
    std::atomic<int>* decodes_;
};

// Levels of 4:2:0 JPEG tiles of one size, as a pyramid file declares them.
class JpegLevelsLoader : public vd_tileloader_base {
public:
    JpegLevelsLoader(std::vector<vd_size> levels, vd_size tile) : levels_(levels), tile_(tile) {}

    void getTileSize(vd_size_pair* out, vd_imageKey) override {
        *out = {tile_.width, tile_.height};
    }
    void getLevelSizes(std::vector<vd_size_pair>* out, vd_imageKey) override {
        out->clear();
        for (vd_size s : levels_)
            out->push_back({s.width, s.height});
    }
    int getPixelFormat(int, vd_imageKey) override { return kPixelRGB; }
    bool isYCbCr(vd_imageKey) override { return true; }
    int getSubsampling(vd_imageKey) override { return kSubsampling420; }
    int getCompression(vd_imageKey) override { return kCompressionJpeg; }
    bool supportsRawCopy(vd_imageKey) override { return true; }
    bool hasJPEGorJ2KTiles(vd_imageKey) override { return true; }
    bool hasJPEGTiles(vd_imageKey) override { return true; }

protected:
    std::vector<vd_size> levels_;
    vd_size tile_;
};

// Several levels of 4:2:0 JPEG tiles of one size, as a pyramid file stores them: every tile at the full
// tile size, edge tiles continuing past the image. Each level has pixels of its own.
class PyramidJpegLoader : public JpegLevelsLoader {
public:
    PyramidJpegLoader(std::vector<vd_size> levels, vd_size tile) : JpegLevelsLoader(levels, tile) {
        lv_test::JpegSpec spec;
        spec.width = tile.width;
        spec.height = tile.height;
        spec.quality = 80;
        std::vector<uint8_t> pixels(size_t(tile.width) * tile.height * 3);
        for (size_t s = 0; s < levels.size(); ++s) {
            const vd_size grid = tileCounts(levels[s], tile);
            for (int ty = 0; ty < grid.height; ++ty)
                for (int tx = 0; tx < grid.width; ++tx) {
                    for (int y = 0; y < tile.height; ++y)
                        for (int x = 0; x < tile.width; ++x)
                            for (int c = 0; c < 3; ++c)
                                pixels[(size_t(y) * tile.width + x) * 3 + c] = uint8_t(
                                    synthetic::rgbValue(tx * tile.width + x + int(s) * 31,
                                                        ty * tile.height + y, c));
                    tiles_[{int(s), tx, ty}] = lv_test::makeJpeg(spec, &pixels);
                }
        }
    }
    PyramidJpegLoader(std::vector<vd_size> levels, int tile)
        : PyramidJpegLoader(levels, vd_size{tile, tile}) {}

    bool isValidTile(int x, int y, int level, vd_imageKey) override {
        return tiles_.count({level, x, y}) != 0;
    }
    bool createTileDecoder(vd_ptr<vd_tileDecoder_base>* out, vd_imageKey) override {
        auto* d = vd_newObject<CountingDecoder>(&decodes);
        d->pieceCounts = &pieceCounts;
        d->tileWidth = tile_.width;
        d->tileHeight = tile_.height;
        for (vd_size s : levels_) {
            const vd_size grid = tileCounts(s, tile_);
            d->tileCounts.push_back({grid.width, grid.height});
            d->edgeSizes.push_back({s.width - (grid.width - 1) * tile_.width,
                                    s.height - (grid.height - 1) * tile_.height});
        }
        out->attach(d);
        return true;
    }
    bool getRawTile(int x, int y, int level, vd_imageKey, vd_ptr<vd_raw_tile>* out) override {
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (failAt.count({level, x, y}))
                return false;
        }
        auto it = tiles_.find({level, x, y});
        vd_ptr<vd_raw_tile> raw;
        if (it == tiles_.end() || !createRawTile(&raw) ||
            !raw->allocate(uint32_t(it->second.size()), tile_.width, tile_.height))
            return false;
        std::copy(it->second.begin(), it->second.end(), raw->getData());
        raw->setType(kCompressionJpeg);
        *out = raw;
        return true;
    }
    bool loadTile(int x, int y, int level, vd_imageKey key, imageContainer* dst,
                  int pixelType) override {
        vd_ptr<vd_raw_tile> raw;
        vd_ptr<vd_tileDecoder_base> decoder;
        return pixelType == kPixelRGB && getRawTile(x, y, level, key, &raw) &&
               createTileDecoder(&decoder, key) &&
               decoder->decodeRawTile(x, y, level, raw->getData(), raw->getSize(), dst);
    }
    bool loadTilePlanes(int x, int y, int level, vd_imageKey key, imageContainer* yPlane,
                        imageContainer* cbPlane, imageContainer* crPlane) override {
        vd_ptr<vd_raw_tile> raw;
        vd_ptr<vd_tileDecoder_base> decoder;
        return getRawTile(x, y, level, key, &raw) && createTileDecoder(&decoder, key) &&
               decoder->decodeRawTilePlanes(x, y, level, raw->getData(), raw->getSize(),
                                            yPlane, cbPlane, crPlane);
    }

    const std::vector<uint8_t>& bytes(int level, int x, int y) const {
        return tiles_.at({level, x, y});
    }
    // Stores other bytes for a tile.
    void setTile(int level, int x, int y, std::vector<uint8_t> bytes) {
        tiles_[{level, x, y}] = std::move(bytes);
    }
    // The tile's pixels coded again with the given coding (its size the tile's).
    std::vector<uint8_t> recoded(int level, int x, int y, lv_test::JpegSpec spec) const {
        std::vector<uint8_t> pixels = lv_test::decodeJpeg(bytes(level, x, y), JCS_RGB);
        spec.width = tile_.width;
        spec.height = tile_.height;
        return lv_test::makeJpeg(spec, &pixels);
    }

    std::atomic<int> decodes{0};
    std::set<std::tuple<int, int, int>> failAt;  // (level, x, y)
    // Pieces of each 16 x 16 split, in the order of the splits.
    std::vector<int> pieceCounts;

private:
    std::map<std::tuple<int, int, int>, std::vector<uint8_t>> tiles_;
    std::mutex mutex_;
};

// The pyramid the chain builds from the base with 256-pixel tiles: sizes by engine level.
std::map<int, vd_size> chainSizes(vd_size base) {
    std::vector<vd_size> sizes{base};
    while (sizes.back().width > 256 || sizes.back().height > 256)
        sizes.push_back({std::max(1, sizes.back().width / 2), std::max(1, sizes.back().height / 2)});
    std::map<int, vd_size> byLevel;
    for (size_t i = 0; i < sizes.size(); ++i)
        byLevel[int(sizes.size() - 1 - i)] = sizes[i];
    return byLevel;
}

class RawPathTest : public lv_test::ThreadSettingsTest {
protected:
    void SetUp() override {
        ThreadSettingsTest::SetUp();
        global_->setLoaderThreads(0);
        global_->setEncoderThreads(1);
        global_->setUseThreads(false);
    }
    vd_ptr<vd_lumivexer> driver(vd_ptr<RecordingOutput>* out, vd_ptr<RecordingLog>* log) {
        vd_ptr<vd_lumivexer> d;
        createLumivexer(&d);
        *out = make<RecordingOutput>();
        *log = make<RecordingLog>();
        (*out)->keepPixels = true;
        d->setOutput(out->get());
        d->setLogOutput(log->get());
        d->setQuality(60);
        d->setMaxQuality(80);
        return d;
    }
};

TEST_F(RawPathTest, SourceLevelsAreCopiedAndOnlyTheMissingLevelsDecoded) {
    struct Case {
        const char* what;
        std::vector<vd_size> source;
        std::set<int> decodedLevels;  // engine levels built by decoding
        int decodes;
    };
    const Case cases[] = {
        {"every level", {{1000, 700}, {500, 350}, {250, 175}}, {}, 0},
        {"one pixel off", {{1001, 750}, {501, 375}, {250, 187}}, {}, 0},
        {"a level missing", {{1000, 700}, {250, 175}}, {1}, 12},
        {"a level with no place", {{1000, 700}, {600, 400}, {250, 175}}, {1}, 12},
        {"two pixels off", {{1000, 750}, {498, 375}, {250, 187}}, {1}, 12},
        {"the base alone", {{1000, 700}}, {1, 0}, 12},
        {"the smallest missing", {{1000, 700}, {500, 350}}, {0}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto source = make<PyramidJpegLoader>(c.source, 256);
        vd_ptr<RecordingOutput> out;
        vd_ptr<RecordingLog> log;
        auto d = driver(&out, &log);
        ASSERT_TRUE(d->processRawTiles(source.get(), 0, "raw", ""));
        EXPECT_TRUE(out->finished());
        EXPECT_EQ(source->decodes.load(), c.decodes);

        const std::map<int, vd_size> levels = chainSizes(c.source[0]);
        size_t expected = 0;
        for (const auto& [z, size] : levels)
            expected += size_t(tileCounts(size, {256, 256}).width) *
                        size_t(tileCounts(size, {256, 256}).height);
        const auto tiles = out->tiles();
        EXPECT_EQ(tiles.size(), expected);
        for (const RecordedTile& t : tiles) {
            SCOPED_TRACE(testing::Message() << "tile " << t.x << "," << t.y << "," << t.z);
            ASSERT_TRUE(levels.count(t.z));
            const vd_size size = levels.at(t.z);
            const vd_size grid = tileCounts(size, {256, 256});
            ASSERT_LT(t.x, grid.width);
            ASSERT_LT(t.y, grid.height);
            EXPECT_EQ(out->timesSaved(t.x, t.y, t.z), 1);
            EXPECT_EQ(t.raw, c.decodedLevels.count(t.z) == 0);
            EXPECT_EQ(t.width, t.x + 1 < grid.width ? 256 : size.width - 256 * t.x);
            EXPECT_EQ(t.height, t.y + 1 < grid.height ? 256 : size.height - 256 * t.y);
            // Whole tiles are the stored bytes; edge tiles were cut.
            if (t.raw && t.width == 256 && t.height == 256) {
                int s = -1;
                for (size_t i = 0; i < c.source.size() && s < 0; ++i)
                    if (std::abs(c.source[i].width - size.width) <= 1 &&
                        std::abs(c.source[i].height - size.height) <= 1)
                        s = int(i);
                ASSERT_GE(s, 0);
                const auto& stored = source->bytes(s, t.x, t.y);
                EXPECT_EQ(t.hash, hashBytes(stored.data(), stored.size()));
            }
        }
    }
}

TEST_F(RawPathTest, DecodedLevelsEqualTheTilePath) {
    const std::vector<vd_size> levels{{1000, 700}, {250, 175}};
    auto source = make<PyramidJpegLoader>(levels, 256);
    vd_ptr<RecordingOutput> raw, decoded;
    vd_ptr<RecordingLog> log;
    ASSERT_TRUE(driver(&raw, &log)->processRawTiles(source.get(), 0, "raw", ""));
    ASSERT_TRUE(driver(&decoded, &log)->processTileLoader(source.get(), 0, 0, "tiles", ""));
    std::map<std::pair<int, int>, std::vector<uint8_t>> reference;
    for (const RecordedTile& t : decoded->tiles())
        if (t.z == 1)
            reference[{t.x, t.y}] = t.pixels;
    int compared = 0;
    for (const RecordedTile& t : raw->tiles()) {
        if (t.z != 1)
            continue;
        const auto& want = reference[{t.x, t.y}];
        ASSERT_EQ(t.pixels.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_LE(std::abs(int(t.pixels[i]) - int(want[i])), 1) << "sample " << i;
        ++compared;
    }
    EXPECT_EQ(compared, 4);
}

TEST_F(RawPathTest, FailuresAndCancelEndTheRunAborted) {
    struct Case {
        const char* what;
        int failLevel, failX, failY;  // a source tile that cannot be read
        int refuseX, refuseY, refuseZ;  // an output save that is refused
        bool cancel;
        const char* error;
    };
    const Case cases[] = {
        {"unreadable tile", 0, 2, 1, -1, -1, -1, false, "Raw tile 2-2-1 (level-column-row) cannot be copied: it cannot be read\n"},
        {"unreadable small tile", 1, 0, 0, -1, -1, -1, false, "Raw tile 1-0-0 (level-column-row) cannot be copied: it cannot be read\n"},
        {"refused save", -1, -1, -1, 1, 1, 2, false, "Failed to save raw tile 1,1,2\n"},
        {"cancelled", -1, -1, -1, -1, -1, -1, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto source = make<PyramidJpegLoader>(std::vector<vd_size>{{1000, 700}, {500, 350}}, 256);
        if (c.failLevel >= 0)
            source->failAt.insert({c.failLevel, c.failX, c.failY});
        vd_ptr<RecordingOutput> out;
        vd_ptr<RecordingLog> log;
        auto d = driver(&out, &log);
        if (c.refuseZ >= 0)
            out->failAt(c.refuseX, c.refuseY, c.refuseZ);
        if (c.cancel)
            d->cancel();
        EXPECT_FALSE(d->processRawTiles(source.get(), 0, "raw", ""));
        EXPECT_TRUE(out->aborted());
        EXPECT_FALSE(out->finished());
        if (c.cancel) {
            EXPECT_TRUE(log->contains("Processing cancelled"));
            EXPECT_TRUE(out->tiles().empty());
        } else {
            EXPECT_NE(out->errorText().find(c.error), std::string::npos) << out->errorText();
        }
    }
}

// The full resolution's first tile is one tile among its like neighbours, whose coding sets
// the output up: one that cannot be read fails the run when its turn comes, naming it as any
// other tile the copy refuses, and the output is aborted.
TEST_F(RawPathTest, UnreadableFirstTileIsNamed) {
    auto source = make<PyramidJpegLoader>(std::vector<vd_size>{{1000, 700}, {500, 350}}, 256);
    source->failAt.insert({0, 0, 0});
    vd_ptr<RecordingOutput> out;
    vd_ptr<RecordingLog> log;
    EXPECT_FALSE(driver(&out, &log)->processRawTiles(source.get(), 0, "raw", ""));
    EXPECT_EQ(out->errorText(), "Raw tile 2-0-0 (level-column-row) cannot be copied: it cannot be read\n");
    EXPECT_TRUE(out->aborted());
    EXPECT_FALSE(out->finished());
}

// An output that cancels the run at a moment of its own: as it saves the run's last stored
// tile (before the run decides how it ends), or as the run finishes it (after).
class CancellingOutput : public RecordingOutput {
public:
    vd_lumivexer* driver = nullptr;
    int cancelAtSave = 0;  // the save that cancels, counted from 1; 0: none
    bool cancelAtFinish = false;
    int saves = 0;
    bool saveRawTile(int x, int y, int z, vd_raw_tile* raw) override {
        const bool ok = RecordingOutput::saveRawTile(x, y, z, raw);
        if (++saves == cancelAtSave)
            driver->cancel();
        return ok;
    }
    bool finish() override {
        if (cancelAtFinish)
            driver->cancel();
        return RecordingOutput::finish();
    }
};

TEST_F(RawPathTest, ACopyHasOneOutcomeWhenACancelComesAtItsEnd) {
    auto source = make<PyramidJpegLoader>(std::vector<vd_size>{{1000, 700}, {500, 350}}, 256);
    int stored = 0;
    for (int at : {0, -1, 1}) {  // no cancel, at the last tile's save, at the finish
        SCOPED_TRACE(at);
        auto out = make<CancellingOutput>();
        vd_ptr<RecordingLog> log = make<RecordingLog>();
        vd_ptr<vd_lumivexer> d;
        createLumivexer(&d);
        d->setOutput(out.get());
        d->setLogOutput(log.get());
        out->driver = d.get();
        out->cancelAtSave = at < 0 ? stored : 0;
        out->cancelAtFinish = at > 0;
        const bool ran = d->processRawTiles(source.get(), 0, "raw", "");
        if (at == 0)
            stored = out->saves;
        // Cancelled before the run decided its end: aborted, and the run says so. After it:
        // finished, and the cancel came too late to change that.
        EXPECT_EQ(ran, at >= 0);
        EXPECT_EQ(d->isCancelled(), at < 0);
        EXPECT_EQ(out->finished(), at >= 0);
        EXPECT_EQ(out->aborted(), at < 0);
    }
    EXPECT_GT(stored, 0);
}

TEST_F(RawPathTest, SourcesOfOtherTilesGoThroughTheTilePath) {
    auto source = make<synthetic::TileLoader>(vd_size{600, 300}, vd_size{256, 256});
    vd_ptr<RecordingOutput> out;
    vd_ptr<RecordingLog> log;
    auto d = driver(&out, &log);
    ASSERT_TRUE(d->processRawTiles(source.get(), 0, "raw", ""));
    EXPECT_TRUE(out->finished());
    // 3 x 2 tiles, then 2 x 1 and 1.
    EXPECT_EQ(out->tiles().size(), 9u);
    for (const RecordedTile& t : out->tiles())
        EXPECT_FALSE(t.raw);
}

TEST_F(RawPathTest, TilesThatAreNotSquareAreConvertedThroughTheTilePath) {
    // Copied tiles keep the source's tile on every level, and levels are cut in square
    // tiles: such sources are decoded and tiled anew, never copied.
    const std::vector<vd_size> levels{{1000, 700}, {500, 350}};
    for (vd_size tile : {vd_size{256, 128}, vd_size{128, 256}, vd_size{512, 256}}) {
        SCOPED_TRACE(testing::Message() << tile.width << " x " << tile.height);
        auto source = make<PyramidJpegLoader>(levels, tile);
        vd_ptr<RecordingOutput> out;
        vd_ptr<RecordingLog> log;
        auto d = driver(&out, &log);
        ASSERT_TRUE(d->processRawTiles(source.get(), 0, "raw", "")) << out->errorText();
        EXPECT_TRUE(out->finished());
        EXPECT_FALSE(out->hasError());
        // 4 x 3 + 2 x 2 + 1 tiles of 256, each once, none a stored source tile.
        const std::map<int, vd_size> sizes = chainSizes(levels[0]);
        EXPECT_EQ(out->tiles().size(), 17u);
        for (const RecordedTile& t : out->tiles()) {
            SCOPED_TRACE(testing::Message() << "tile " << t.x << "," << t.y << "," << t.z);
            ASSERT_TRUE(sizes.count(t.z));
            const vd_size size = sizes.at(t.z);
            EXPECT_EQ(out->timesSaved(t.x, t.y, t.z), 1);
            EXPECT_EQ(t.width, std::min(256, size.width - 256 * t.x));
            EXPECT_EQ(t.height, std::min(256, size.height - 256 * t.y));
        }
    }
}

TEST_F(RawPathTest, OnlyOutputsThatHoldJpegTilesTakeThemAsStored) {
    // An output whose levels hold PNG tiles, or any output of a type that encodes every
    // tile itself, gets every tile decoded, through either path.
    const std::vector<vd_size> levels{{1000, 700}, {500, 350}};
    struct Case {
        const char* what;
        int compression;
        bool refused;
    };
    const Case cases[] = {{"PNG tiles", kCompressionPng, false},
                          {"refused copies", kCompressionJpeg, true}};
    for (const Case& c : cases)
        for (bool copyPath : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.what << (copyPath ? ", copying" : ", tiles"));
            auto source = make<PyramidJpegLoader>(levels, 256);
            vd_ptr<RecordingOutput> out;
            vd_ptr<RecordingLog> log;
            auto d = driver(&out, &log);
            out->tileCompression = c.compression;
            if (c.refused)
                out->refuseRawTiles();
            ASSERT_TRUE(copyPath ? d->processRawTiles(source.get(), 0, "raw", "")
                                 : d->processTileLoader(source.get(), 0, 0, "raw", ""));
            EXPECT_TRUE(out->finished());
            EXPECT_EQ(out->tiles().size(), 17u);
            for (const RecordedTile& t : out->tiles())
                EXPECT_FALSE(t.raw) << t.x << "," << t.y << "," << t.z;
        }
}

TEST(RawZoomLayer, ChainsReTileUntilTheTarget) {
    struct Case {
        vd_size source;
        std::vector<vd_size> chain;  // tile sizes from the source's on
    };
    const Case cases[] = {
        {{240, 96}, {{240, 96}, {16, 16}, {32, 32}, {64, 64}, {128, 128}, {256, 256}}},
        {{96, 240}, {{96, 240}, {16, 16}, {32, 32}, {64, 64}, {128, 128}, {256, 256}}},
        {{240, 120}, {{240, 120}, {120, 120}, {240, 240}, {480, 480}}},
        // Halved until a side is odd: the chain ends on a tile the base level refuses.
        {{250, 100}, {{250, 100}, {125, 100}}},
        {{256, 256}, {{256, 256}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.source.width << " x " << c.source.height);
        vd_ptr<vd_raw_zoom_layer> first;
        ASSERT_TRUE(createRawZoomLayer(&first));
        first->setImageSize(1000, 700);
        first->setTileSize(c.source.width, c.source.height);
        first->setTargetTileSize(256, 256);
        ASSERT_TRUE(first->buildChain());
        std::vector<vd_size> chain;
        for (vd_raw_zoom_layer* l = first.get(); l; l = l->getNextLevel()) {
            EXPECT_EQ(l->getRawLevelIndex(), int(chain.size()));
            chain.push_back(l->getTileSize());
        }
        EXPECT_EQ(chain, c.chain);
        EXPECT_EQ(first->lastTileSize(), c.chain.back());
        first->releaseChain();
    }
}

// Y, Cb and Cr planes of an image assembled from JPEG tiles decoded whole.
struct Planes {
    vd_size size;
    std::vector<uint8_t> plane[3];
    int width(int p) const { return p == 0 ? size.width : (size.width + 1) / 2; }
    int height(int p) const { return p == 0 ? size.height : (size.height + 1) / 2; }
};

bool decodePlanes(const uint8_t* bytes, uint32_t length, vd_ptr<imageContainer> out[3]) {
    vd_ptr<vd_TIFFJPEGTileDecoder> decoder;
    decoder.attach(createTIFFJPEGTileDecoder());
    for (int p = 0; p < 3; ++p)
        out[p].attach(newImageContainer());
    return decoder->decodeRawTilePlanes(0, 0, 0, bytes, length, out[0].get(), out[1].get(),
                                        out[2].get());
}

TEST_F(RawPathTest, TilesThatAreNotSquareAreReTiledOnTheirCoefficients) {
    const vd_size image{1000, 700};
    const vd_size tile{240, 96};
    const vd_size grid = tileCounts(image, tile);
    for (int loaders : {0, 3}) {
        SCOPED_TRACE(testing::Message() << loaders << " loader threads");
        global_->setLoaderThreads(loaders);
        auto source = make<PyramidJpegLoader>(std::vector<vd_size>{image}, tile);
        // The source's pixels, as its own tiles decode.
        Planes want;
        want.size = image;
        for (int p = 0; p < 3; ++p)
            want.plane[p].assign(size_t(want.width(p)) * want.height(p), 0);
        for (int ty = 0; ty < grid.height; ++ty)
            for (int tx = 0; tx < grid.width; ++tx) {
                const auto& bytes = source->bytes(0, tx, ty);
                vd_ptr<imageContainer> planes[3];
                ASSERT_TRUE(decodePlanes(bytes.data(), uint32_t(bytes.size()), planes));
                for (int p = 0; p < 3; ++p) {
                    const int div = p == 0 ? 1 : 2;
                    vd_pixel_lock px(planes[p].get());
                    for (int y = 0; y < tile.height / div; ++y)
                        for (int x = 0; x < tile.width / div; ++x) {
                            const int ix = tx * tile.width / div + x, iy = ty * tile.height / div + y;
                            if (ix < want.width(p) && iy < want.height(p))
                                want.plane[p][size_t(iy) * want.width(p) + ix] =
                                    px.data[y * px.step + x];
                        }
                }
            }

        vd_ptr<RecordingOutput> out;
        vd_ptr<RecordingLog> log;
        auto d = driver(&out, &log);
        d->setTileSize({256, 256});
        ASSERT_TRUE(d->processTileLoader(source.get(), 0, 0, "retiled", ""));
        EXPECT_TRUE(out->finished());
        // Every source tile in 90 pieces of 16 x 16.
        EXPECT_EQ(source->pieceCounts, std::vector<int>(size_t(grid.width) * grid.height, 90));

        const vd_size base = tileCounts(image, {256, 256});
        int compared = 0;
        for (const RecordedTile& t : out->tiles()) {
            if (t.z != 2)
                continue;
            SCOPED_TRACE(testing::Message() << "tile " << t.x << "," << t.y);
            ASSERT_TRUE(t.raw);
            EXPECT_EQ(t.width, std::min(256, image.width - 256 * t.x));
            EXPECT_EQ(t.height, std::min(256, image.height - 256 * t.y));
            vd_ptr<imageContainer> planes[3];
            ASSERT_TRUE(decodePlanes(t.pixels.data(), uint32_t(t.pixels.size()), planes));
            for (int p = 0; p < 3; ++p) {
                const int div = p == 0 ? 1 : 2;
                vd_pixel_lock px(planes[p].get());
                for (int y = 0; y < (t.height + div - 1) / div; ++y)
                    for (int x = 0; x < (t.width + div - 1) / div; ++x) {
                        const int ix = t.x * 256 / div + x, iy = t.y * 256 / div + y;
                        ASSERT_EQ(px.data[y * px.step + x],
                                  want.plane[p][size_t(iy) * want.width(p) + ix])
                            << "plane " << p << " at " << x << "," << y;
                    }
            }
            ++compared;
        }
        EXPECT_EQ(compared, base.width * base.height);
    }
}

// A pyramid that declares far more tiles than any test holds: every level halving the one
// before down to a single tile, every tile the same small JPEG where present says so. Counts
// what is read of it, and calls onRead with the count after each read.
class DeclaredLoader : public JpegLevelsLoader {
public:
    DeclaredLoader(vd_size image, int tile, std::function<bool(int, int, int)> present)
        : JpegLevelsLoader({image}, {tile, tile}), present_(std::move(present)) {
        lv_test::JpegSpec spec;
        spec.width = spec.height = tile;
        jpeg_ = lv_test::makeJpeg(spec);
        while (levels_.back().width > tile || levels_.back().height > tile)
            levels_.push_back({std::max(1, levels_.back().width / 2),
                               std::max(1, levels_.back().height / 2)});
    }
    bool isValidTile(int x, int y, int level, vd_imageKey) override {
        if (level < 0 || size_t(level) >= levels_.size())
            return false;
        const vd_size grid = tileCounts(levels_[size_t(level)], tile_);
        return x >= 0 && y >= 0 && x < grid.width && y < grid.height;
    }
    bool getRawTile(int x, int y, int level, vd_imageKey key, vd_ptr<vd_raw_tile>* out) override {
        const int64_t n = ++reads;
        if (onRead)
            onRead(n);
        vd_ptr<vd_raw_tile> raw;
        if (!isValidTile(x, y, level, key) || !present_(x, y, level) || !createRawTile(&raw) ||
            !raw->allocate(uint32_t(jpeg_.size()), tile_.width, tile_.height))
            return false;
        std::copy(jpeg_.begin(), jpeg_.end(), raw->getData());
        raw->setType(kCompressionJpeg);
        *out = raw;
        return true;
    }
    bool loadTile(int, int, int, vd_imageKey, imageContainer*, int) override { return false; }
    bool loadTilePlanes(int, int, int, vd_imageKey, imageContainer*, imageContainer*,
                        imageContainer*) override {
        return false;
    }

    std::atomic<int64_t> reads{0};
    std::function<void(int64_t)> onRead;

private:
    std::function<bool(int, int, int)> present_;
    std::vector<uint8_t> jpeg_;
};

// A source that declares millions of tiles but holds a few: the count of its coding reads no
// more of it than a copy would, stops at the first tile it cannot read, and the run fails
// naming that tile before anything is made; at any number of loader threads.
TEST_F(RawPathTest, ACountStopsAtTheFirstTileItCannotRead) {
    for (int loaders : {0, 4}) {
        SCOPED_TRACE(testing::Message() << loaders << " loader threads");
        global_->setLoaderThreads(loaders);
        global_->setUseThreads(loaders > 0);
        // 3750 x 3750 tiles at the full resolution, of which the first two of two rows hold
        // bytes.
        auto source = make<DeclaredLoader>(vd_size{60000, 60000}, 16, [](int x, int y, int level) {
            return level > 0 || (x < 2 && y < 2);
        });
        vd_ptr<RecordingOutput> out;
        vd_ptr<RecordingLog> log;
        EXPECT_FALSE(driver(&out, &log)->processRawTiles(source.get(), 0, "declared", ""));
        EXPECT_EQ(out->errorText(),
                  "Raw tile 12-2-0 (level-column-row) cannot be copied: it cannot be read\n");
        EXPECT_FALSE(out->finished());
        EXPECT_TRUE(out->tiles().empty());
        EXPECT_LT(source->reads.load(), 5000);
    }
}

// A cancel that comes while the count reads a level's tiles ends the run there: what is read
// after it is bounded by the reading threads, not by the tiles the source declares.
TEST_F(RawPathTest, ACancelIsHeardInTheCount) {
    for (int loaders : {0, 4}) {
        SCOPED_TRACE(testing::Message() << loaders << " loader threads");
        global_->setLoaderThreads(loaders);
        global_->setUseThreads(loaders > 0);
        auto source = make<DeclaredLoader>(vd_size{60000, 60000}, 16,
                                           [](int, int, int) { return true; });
        vd_ptr<RecordingOutput> out;
        vd_ptr<RecordingLog> log;
        auto d = driver(&out, &log);
        source->onRead = [&d](int64_t n) {
            if (n == 1000)
                d->cancel();
        };
        EXPECT_FALSE(d->processRawTiles(source.get(), 0, "declared", ""));
        EXPECT_TRUE(d->isCancelled());
        EXPECT_TRUE(log->contains("Processing cancelled"));
        EXPECT_FALSE(out->finished());
        EXPECT_TRUE(out->tiles().empty());
        EXPECT_LT(source->reads.load(), 1000 + 100);
    }
}

}  // namespace

namespace {

lv_test::JpegSpec tileSpec(int quality, bool grey = false, bool optimize = false) {
    lv_test::JpegSpec spec;
    spec.quality = quality;
    spec.optimize = optimize;
    if (grey) {
        spec.stored = JCS_GRAYSCALE;
        spec.h[0] = spec.v[0] = 1;
    }
    return spec;
}

}  // namespace

// A level takes the tables most of its tiles share, whichever tile stands first: quantisation
// tables first, then among those the Huffman tables; a tie goes to the tables read first, and
// the tables come from the first tile that has them. Grey tiles of a colour level have no
// say. The levels made by decoding take the tables of the level above.
TEST_F(RawPathTest, ALevelTakesTheTablesMostOfItsTilesShare) {
    struct Odd {
        int level, x, y;
        lv_test::JpegSpec spec;
    };
    struct Case {
        const char* what;
        std::vector<vd_size> source;
        std::vector<Odd> odd;
        // By output level: the source tile (level, x, y) whose bytes are its tables.
        std::map<int, std::tuple<int, int, int>> tables;
    };
    const std::vector<vd_size> two{{1000, 700}, {500, 350}};
    const Case cases[] = {
        {"a quality-30 first tile", two, {{0, 0, 0, tileSpec(30)}},
         {{0, {0, 1, 0}}, {2, {0, 1, 0}}, {1, {1, 0, 0}}}},
        {"a quality-95 first tile", two, {{0, 0, 0, tileSpec(95)}},
         {{0, {0, 1, 0}}, {2, {0, 1, 0}}, {1, {1, 0, 0}}}},
        {"a quality-30 tile elsewhere", two, {{0, 2, 1, tileSpec(30)}, {1, 1, 1, tileSpec(30)}},
         {{0, {0, 0, 0}}, {2, {0, 0, 0}}, {1, {1, 0, 0}}}},
        {"a grey first row", two,
         {{0, 0, 0, tileSpec(60, true)}, {0, 1, 0, tileSpec(60, true)},
          {0, 2, 0, tileSpec(60, true)}, {0, 3, 0, tileSpec(60, true)}},
         {{0, {0, 0, 1}}, {2, {0, 0, 1}}, {1, {1, 0, 0}}}},
        {"Huffman tables made for the first tile", two, {{0, 0, 0, tileSpec(80, false, true)}},
         {{0, {0, 1, 0}}, {2, {0, 1, 0}}, {1, {1, 0, 0}}}},
        {"a tie", two, {{1, 0, 0, tileSpec(30)}, {1, 1, 0, tileSpec(30)}},
         {{0, {0, 0, 0}}, {2, {0, 0, 0}}, {1, {1, 0, 0}}}},
        {"levels made by decoding", {{1000, 700}}, {{0, 0, 0, tileSpec(30)}},
         {{0, {0, 1, 0}}, {2, {0, 1, 0}}, {1, {0, 1, 0}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto source = make<PyramidJpegLoader>(c.source, 256);
        for (const Odd& o : c.odd)
            source->setTile(o.level, o.x, o.y, source->recoded(o.level, o.x, o.y, o.spec));
        vd_ptr<RecordingOutput> out;
        vd_ptr<RecordingLog> log;
        auto d = driver(&out, &log);
        ASSERT_TRUE(d->processRawTiles(source.get(), 0, "raw", ""));
        const std::map<int, std::vector<uint8_t>> given = out->levelTables();
        ASSERT_EQ(given.size(), c.tables.size());
        for (const auto& [level, at] : c.tables) {
            const auto [l, x, y] = at;
            ASSERT_TRUE(given.count(level)) << "level " << level;
            EXPECT_TRUE(given.at(level) == source->bytes(l, x, y))
                << "level " << level << " takes the tables of another tile than " << l << "-"
                << x << "-" << y;
        }
    }
}

// A grey tile of a colour level whose coefficients run past what 8-bit samples give cannot be
// made colour on its coefficients: it is decoded and coded again as its level's tiles, with
// their tables, and the copy goes on. Its neighbours are copied as they are.
TEST_F(RawPathTest, AGreyTileWhoseCoefficientsDoNotFitIsDecodedAndCodedAgain) {
    auto source = make<PyramidJpegLoader>(std::vector<vd_size>{{1000, 700}, {500, 350}}, 256);
    const std::vector<uint8_t> grey = lv_test::makeWideDcGreyJpeg(256, 256);
    source->setTile(0, 1, 1, grey);
    vd_ptr<RecordingOutput> out;
    vd_ptr<RecordingLog> log;
    auto d = driver(&out, &log);
    out->outputType = kOutputLvp;
    ASSERT_TRUE(d->processRawTiles(source.get(), 0, "raw", "")) << out->errorText();
    EXPECT_TRUE(out->finished());
    EXPECT_TRUE(log->contains("Raw tile 2-1-1 (level-column-row) is coded again"));
    int seen = 0;
    for (const RecordedTile& t : out->tiles()) {
        // The full resolution's whole tiles (edge tiles are cut).
        if (t.z != 2 || t.x == 3 || t.y == 2)
            continue;
        ASSERT_TRUE(t.raw);
        if (t.x != 1 || t.y != 1) {
            const std::vector<uint8_t>& stored = source->bytes(0, t.x, t.y);
            EXPECT_EQ(t.hash, hashBytes(stored.data(), stored.size())) << t.x << "," << t.y;
            continue;
        }
        ++seen;
        vd_jpeg_sampling sampling, level;
        ASSERT_TRUE(jpegFrameSampling(t.pixels.data(), uint32_t(t.pixels.size()), &sampling));
        const std::vector<uint8_t>& neighbour = source->bytes(0, 0, 0);
        ASSERT_TRUE(jpegFrameSampling(neighbour.data(), uint32_t(neighbour.size()), &level));
        EXPECT_TRUE(sampling == level) << samplingText(sampling);
        vd_jpeg_table_digest tables, levelTables;
        ASSERT_TRUE(jpegHeaderTables(t.pixels.data(), uint32_t(t.pixels.size()), &tables));
        ASSERT_TRUE(jpegHeaderTables(neighbour.data(), uint32_t(neighbour.size()), &levelTables));
        EXPECT_EQ(tables.quant, levelTables.quant);
        // Its pixels are the grey tile's as a decoder reads it (clamped), coded again.
        const std::vector<uint8_t> want = lv_test::decodeJpeg(grey, JCS_GRAYSCALE);
        const std::vector<uint8_t> got = lv_test::decodeJpeg(t.pixels, JCS_RGB);
        ASSERT_EQ(got.size(), want.size() * 3);
        double error = 0;
        for (size_t i = 0; i < want.size(); ++i)
            for (int k = 0; k < 3; ++k) {
                const double e = double(got[i * 3 + size_t(k)]) - double(want[i]);
                error += e * e;
            }
        const double psnr = 10 * std::log10(255.0 * 255.0 * double(got.size()) / error);
        EXPECT_GT(psnr, 30.0);
    }
    EXPECT_EQ(seen, 1);
}
