// The loader threads' per-tile work over a tile loader: what lands in the loaded-tile
// queue for each position, decoded or as an error record.
#include "engine/loader_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "codecs/tile_decoder.h"
#include "core/imagecontainer.h"
#include "core/rawtile.h"
#include "support/synthetic_loaders.h"

namespace {

// A 6 x 5 grid of 8 x 8 tiles; every pixel of tile (x, y) holds x * 16 + y. One position
// can be made to fail.
class GridLoader : public vd_tileloader_base {
public:
    // The position made to fail; -1 for both never matches, because isValidTile only admits x and
    // y of 0 or more.
    int failX = -1, failY = -1;
    // isValidTile admits only this level. RawWork sets it to 2, so any read on another level fails
    // as an unreadable tile.
    int validLevel = 0;  // the one level it has
    // Atomic because the three reader threads of readAll call loadTilePlanes at once. It counts
    // every call, including ones that then fail.
    std::atomic<int> planeLoads{0};

    void getTileSize(vd_size_pair* out, vd_imageKey) override { *out = {8, 8}; }
    // A single level of 48 x 40 pixels, which is exactly 6 x 5 tiles of 8 x 8 and matches the
    // bounds in isValidTile.
    void getLevelSizes(std::vector<vd_size_pair>* out, vd_imageKey) override { *out = {{48, 40}}; }
    int getPixelFormat(int, vd_imageKey) override { return 4; }
    int getCompression(vd_imageKey) override { return 1; }
    // The value 4 is what the tests expect each decoded planar tile to report back from
    // getSubsampling.
    int getSubsampling(vd_imageKey) override { return 4; }
    bool isValidTile(int x, int y, int level, vd_imageKey) override {
        return level == validLevel && x >= 0 && x < 6 && y >= 0 && y < 5;
    }
    bool loadTile(int x, int y, int level, vd_imageKey key, imageContainer* dst,
                  int pixelType) override {
        // A false return here is what the loader work must turn into an error record rather than a
        // decoded tile.
        if (!isValidTile(x, y, level, key) || (x == failX && y == failY))
            return false;
        if (!dst->create(pixelType, 8, 8, false))
            return false;
        // The mark fits in a byte for the whole grid: the largest is 5 * 16 + 4 = 84, and (2, 3)
        // gives 0x23.
        dst->fill(x * 16 + y);
        return true;
    }
    bool loadTilePlanes(int x, int y, int level, vd_imageKey key, imageContainer* yPlane,
                        imageContainer* cbPlane, imageContainer* crPlane) override {
        // Counted before the checks, so a failing position still adds one. The planar run
        // therefore expects all 30 positions counted.
        planeLoads.fetch_add(1);
        if (!isValidTile(x, y, level, key) || (x == failX && y == failY))
            return false;
        // Luma is plane type 7 and chroma types 8 and 9 at half size. Only luma is filled, so
        // firstByte reads the mark from type 7.
        if (!yPlane->create(7, 8, 8, false) || !cbPlane->create(8, 4, 4, false) ||
            !crPlane->create(9, 4, 4, false))
            return false;
        yPlane->fill(x * 16 + y);
        return true;
    }
};

// Returns the first byte of the container of the given type, or -1 when the tile has no such
// container or the lock yields no data.
int firstByte(vd_zoom_tile_base* tile, int type) {
    vd_container_ptr c;
    if (!tile->getContainer(&c, type))
        return -1;
    const uint8_t* data = nullptr;
    int step = 0;
    // Every lockConst is paired with unlock before returning, and the byte is copied out first.
    c->lockConst(&data, &step);
    const int v = data ? data[0] : -1;
    c->unlock();
    return v;
}

// Records are keyed by (x, y), so a second record for one position shows up as a failed emplace.
struct ReadRun {
    std::map<std::pair<int, int>, vd_loaded_tile> records;
};

// Drives one full run on the process-wide engine threads: clear any cancel, set up threading and
// the mode, reset the traversal to the grid, start three readers, drain the queue, then stop, end
// and release. The YCbCr setting is reset at the end so later tests start from RGB.
ReadRun readAll(GridLoader* loader, bool ycbcr) {
    vd_engine_threads& e = engineThreads();
    e.clearCancel();
    e.initThreading();
    e.setYCbCr(ycbcr);
    e.setLoaderThreadCount(3);
    // The traversal covers the 6 x 5 grid on level 0, matching the loader's only level.
    e.traversal().reset(6, 5, 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(e.startTileReaderThread(makeTileReaderWork(e, loader, 0, 0), nullptr, 0));
    ReadRun run;
    size_t taken = 0;
    // Asks for at most the records still missing. An exhausted queue ends the loop early, and the
    // size assertion of the caller then reports the shortfall.
    while (taken < 30) {
        std::vector<vd_loaded_tile> batch;
        if (e.takeLoadedTiles(&batch, 30 - taken, 1000) == vd_take_result::exhausted)
            break;
        for (auto& r : batch) {
            ++taken;
            // The second member of emplace's result is false for a position already seen, so a
            // duplicate record fails here.
            EXPECT_TRUE(run.records.emplace(std::make_pair(r.x, r.y), std::move(r)).second);
        }
    }
    e.stopFeeding();
    e.endRun();
    e.releaseThreading();
    e.setYCbCr(false);
    return run;
}

// Runs in RGB and in planar mode with (2, 3) failing. That one position must yield an error record
// and the other 29 decoded tiles.
TEST(LoaderWork, TileReadersDecodeEveryPositionIntoItsOwnTile) {
    for (const bool ycbcr : {false, true}) {
        SCOPED_TRACE(ycbcr ? "planes" : "RGB");
        vd_ptr<GridLoader> loader;
        loader.attach(vd_newObject<GridLoader>());
        loader->failX = 2;
        loader->failY = 3;
        ReadRun run = readAll(loader, ycbcr);
        ASSERT_EQ(run.records.size(), 30u);
        for (auto& [pos, rec] : run.records) {
            if (pos == std::make_pair(2, 3)) {
                EXPECT_TRUE(rec.isError());
                EXPECT_EQ(rec.message, "Failed to load raw tile x:2 y:3 on layer 0: tile 3-2-3 (level-column-row) cannot be read\n");
                continue;
            }
            ASSERT_FALSE(rec.isError()) << rec.message;
            EXPECT_EQ(rec.tile->isYCbCr(), ycbcr);
            // The container type read is 7 (luma) in planar mode and 4 in RGB. Each must carry the
            // position's mark, e.g. (5, 4) gives 84.
            EXPECT_EQ(firstByte(rec.tile, ycbcr ? 7 : 4), pos.first * 16 + pos.second);
            if (ycbcr) {
                EXPECT_EQ(rec.tile->getSubsampling(), 4) << "the source's subsampling";
            }
        }
        // In RGB mode no plane load may happen at all. In planar mode all 30 positions, the
        // failing one included, go through loadTilePlanes.
        EXPECT_EQ(loader->planeLoads.load(), ycbcr ? 30 : 0);
    }
}

// None of the three factories yields a work object without a loader.
TEST(LoaderWork, NoLoaderNoWork) {
    EXPECT_EQ(makeTileReaderWork(engineThreads(), nullptr, 0, 0), nullptr);
    EXPECT_EQ(makeMergedRawTileWork(engineThreads(), nullptr, 0, 0), nullptr);
    EXPECT_EQ(makeRawTileWork(engineThreads(), nullptr, 0, 0), nullptr);
}

// ---- Merged loaders ---------------------------------------------------------------------

// A raw tile whose only byte names the source tile: x * 16 + y.
vd_ptr<vd_raw_tile> markedTile(int mark) {
    // createRawTile and allocate are checked with EXPECT only, so a failure is reported but the
    // function goes on.
    vd_ptr<vd_raw_tile> raw;
    EXPECT_TRUE(createRawTile(&raw));
    // A one-byte payload: bytesOf of a copied twin is then the single mark, as the raw-loader test
    // expects.
    EXPECT_TRUE(raw->allocate(1, 8, 8));
    raw->getData()[0] = uint8_t(mark);
    raw->setType(7);
    return raw;
}

// Stands in for the JPEG codec: a merge is one byte per present tile in the order given
// (0xFF for a missing one), and a decode fills the buffers with the first byte. Tiles
// marked 0xEE cannot be decoded.
class MarkDecoder : public vd_tileDecoder_base {
public:
    // Flat triples of column, row and level in call order, e.g. {2, 2, 0, 3, 2, 0} for two
    // decodes.
    std::vector<int> decodedAt;  // column, row, level of every decode
    // Counts every call, including those refused below, so a zero count proves mergeRawTiles was
    // never called.
    int merges = 0;
    bool refuseMerges = false;  // as the codec refuses tiles coded apart

    void getStreamImageSize(vd_stream*, int* w, int* h) override { *w = *h = 0; }
    bool isReady() override { return true; }
    bool canTranscode(vd_raw_tile*) override { return true; }
    bool splitRawTile(int, int, vd_raw_tile_pieces*, vd_raw_tile*) override { return false; }
    bool canSplitLeftRight(vd_raw_tile*) override { return false; }
    bool canSplitTopBottom(vd_raw_tile*) override { return false; }
    bool decodeRawTilePlanes(int column, int row, int level, const uint8_t* bytes, uint32_t,
                             vd_image_container_base* y, vd_image_container_base* cb,
                             vd_image_container_base* cr) override {
        // Recorded before the 0xEE check, so a failed decode still leaves its position here.
        decodedAt.insert(decodedAt.end(), {column, row, level});
        if (bytes[0] == 0xEE)
            return false;
        // The decoded tile is twice a source tile (16 x 16 luma, 8 x 8 chroma). The comma
        // expression fills luma with the first byte and still yields true.
        return y->create(7, 16, 16, false) && cb->create(8, 8, 8, false) &&
               cr->create(9, 8, 8, false) && (y->fill(bytes[0]), true);
    }
    bool decodeRawTile(int column, int row, int level, const uint8_t* bytes, uint32_t,
                       vd_image_container_base* c) override {
        decodedAt.insert(decodedAt.end(), {column, row, level});
        if (bytes[0] == 0xEE)
            return false;
        // RGB output is container type 4 at 16 x 16, filled with the first byte of the merged or
        // single raw tile.
        return c->create(4, 16, 16, false) && (c->fill(bytes[0]), true);
    }
    bool reencodeRawTile(vd_raw_tile*, vd_ptr<vd_raw_tile>*, int, int) override { return false; }
    bool splitRawTileTopBottom(vd_raw_tile*, vd_ptr<vd_raw_tile>*, vd_ptr<vd_raw_tile>*) override {
        return false;
    }
    bool splitRawTileLeftRight(vd_raw_tile*, vd_ptr<vd_raw_tile>*, vd_ptr<vd_raw_tile>*) override {
        return false;
    }
    bool rotateRawTile(vd_raw_tile*, int, vd_ptr<vd_raw_tile>*) override { return false; }
    bool mergeRawTiles(vd_raw_tile* tl, vd_raw_tile* tr, vd_raw_tile* bl, vd_raw_tile* br,
                       vd_ptr<vd_raw_tile>* out) override {
        ++merges;
        // Refused when merges are switched off, when there is no top-left tile, or when the
        // top-left is the only one.
        if (refuseMerges || !tl || (!tr && !bl && !br))
            return false;  // as the codec: a single tile is not merged
        vd_raw_tile* parts[4] = {tl, tr, bl, br};
        vd_ptr<vd_raw_tile> m;
        // Four bytes, one per quad position, in the order top-left, top-right, bottom-left,
        // bottom-right.
        if (!createRawTile(&m) || !m->allocate(4, 16, 16))
            return false;
        for (int i = 0; i < 4; ++i)
            m->getData()[i] = parts[i] ? parts[i]->getData()[0] : 0xFF;
        m->setType(7);
        *out = m;
        return true;
    }
};

// Raw tiles of a 6 x 5 grid; remembers the order of its raw reads.
class RawGridLoader : public GridLoader {
public:
    // createTileDecoder hands out this same object, so the tests can read its counters after the
    // work has used it.
    vd_ptr<MarkDecoder> decoder;
    // Every call is recorded before its checks, failed reads included, so the tests can check both
    // read order and repeated reads.
    std::vector<std::pair<int, int>> reads;
    // The one position whose raw tile is marked 0xEE, which MarkDecoder refuses to decode.
    std::pair<int, int> undecodable{-1, -1};
    bool hasDecoder = true;

    RawGridLoader() { decoder.attach(vd_newObject<MarkDecoder>()); }
    // With hasDecoder false no decoder is given, which is what makes begin of both raw work kinds
    // fail.
    bool createTileDecoder(vd_ptr<vd_tileDecoder_base>* out, vd_imageKey) override {
        if (!hasDecoder)
            return false;
        *out = decoder.get();
        return true;
    }
    bool getRawTile(int x, int y, int level, vd_imageKey key, vd_ptr<vd_raw_tile>* out) override {
        reads.emplace_back(x, y);
        if (!isValidTile(x, y, level, key) || (x == failX && y == failY))
            return false;
        *out = markedTile(std::make_pair(x, y) == undecodable ? 0xEE : x * 16 + y);
        return true;
    }
};

// A null twin gives an empty vector, so "no twin" and "twin" compare in one expression.
std::vector<uint8_t> bytesOf(const vd_ptr<vd_raw_tile>& raw) {
    return raw ? std::vector<uint8_t>(raw->getData(), raw->getData() + raw->getSize())
               : std::vector<uint8_t>{};
}

class MergedWork : public ::testing::Test {
protected:
    // Each test gets a fresh loader and decoder. The engine threads are process-wide, so TearDown
    // restores the RGB and non-raw modes.
    void SetUp() override {
        loader.attach(vd_newObject<RawGridLoader>());
        engineThreads().initThreading();
    }
    void TearDown() override {
        engineThreads().setYCbCr(false);
        engineThreads().setRawMode(false);
        engineThreads().releaseThreading();
    }
    // One quad through a fresh work object; the record as the merged loader would queue it.
    vd_loaded_tile quad(vd_tile_pos tl, vd_tile_pos tr, vd_tile_pos bl, vd_tile_pos br,
                        int mask, bool* queued = nullptr) {
        // A fresh work object per quad, so no state carries over from the previous case.
        auto work = makeMergedRawTileWork(engineThreads(), loader.get(), 0, 0);
        EXPECT_TRUE(work->begin());
        vd_loaded_tile r;
        // The record sits at half the top-left position: quad (2, 2) to (3, 3) is queued at (1,
        // 1).
        r.x = tl.x / 2;
        r.y = tl.y / 2;
        // The return value tells whether a record was queued. It is true for error records as
        // well.
        const bool ok = work->loadQuad(tl, tr, bl, br, mask, &r);
        if (queued)
            *queued = ok;
        return r;
    }
    vd_ptr<RawGridLoader> loader;
};

TEST_F(MergedWork, MergesThePresentTilesInQuadOrderAndDecodesTheWholeTile) {
    struct Case {
        const char* what;
        vd_tile_pos tl, tr, bl, br;
        // The bits follow top-left 1, top-right 2, bottom-right 4, bottom-left 8. This is why the
        // last-column case, holding top-left and bottom-left, has mask 9.
        int mask;
        // Expected bytes of the merged twin. Its first byte is the top-left mark, which is also
        // the decoded tile's first byte.
        std::vector<uint8_t> twin;
        int merges;
    };
    const Case cases[] = {
        {"full quad", {2, 2}, {3, 2}, {2, 3}, {3, 3}, 15, {0x22, 0x32, 0x23, 0x33}, 1},
        {"last column", {4, 0}, {}, {4, 1}, {}, 9, {0x40, 0xFF, 0x41, 0xFF}, 1},
        {"last row", {0, 4}, {1, 4}, {}, {}, 3, {0x04, 0x14, 0xFF, 0xFF}, 1},
        // A lone corner tile is its own merge: the codec would refuse it.
        {"corner", {4, 4}, {}, {}, {}, 1, {0x44}, 0},
    };
    // All four combinations of planar or RGB and raw mode on or off are crossed with every case.
    for (const bool ycbcr : {true, false}) {
        for (const bool rawMode : {true, false}) {
            engineThreads().setYCbCr(ycbcr);
            engineThreads().setRawMode(rawMode);
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.what) + (ycbcr ? ", planes" : ", RGB") +
                             (rawMode ? ", raw" : ""));
                loader->decoder->merges = 0;
                loader->decoder->decodedAt.clear();
                const vd_loaded_tile r = quad(c.tl, c.tr, c.bl, c.br, c.mask);
                ASSERT_FALSE(r.isError()) << r.message;
                EXPECT_EQ(r.x, c.tl.x / 2);
                EXPECT_EQ(r.y, c.tl.y / 2);
                EXPECT_EQ(r.tile->isYCbCr(), ycbcr);
                EXPECT_EQ(firstByte(r.tile, ycbcr ? 7 : 4), c.twin[0]);
                if (ycbcr) {
                    EXPECT_EQ(r.tile->getSubsampling(), 4) << "the source's subsampling";
                }
                // Exactly one merge for two or more tiles, and none for the lone corner.
                EXPECT_EQ(loader->decoder->merges, c.merges);
                // Decoded at (0, 0) of level 0, so the decoder cuts nothing.
                EXPECT_EQ(loader->decoder->decodedAt, (std::vector<int>{0, 0, 0}));
                // Only in raw mode is the merged raw tile kept on the record as its twin.
                EXPECT_EQ(bytesOf(r.rawTwin), rawMode ? c.twin : std::vector<uint8_t>{});
            }
        }
    }
}

TEST_F(MergedWork, AQuadThatCannotBeMergedIsDecodedApartAtTheSourcesSampling) {
    // Tiles coded apart (other tables, another sampling) are decoded one by one and laid
    // side by side: the planes of a 4:2:0 source, each tile's chroma where its own falls.
    loader->decoder->refuseMerges = true;
    engineThreads().setYCbCr(true);
    engineThreads().setRawMode(true);
    const vd_loaded_tile r = quad({2, 2}, {3, 2}, {2, 3}, {3, 3}, 15);
    ASSERT_FALSE(r.isError()) << r.message;
    // In the order the traversal meets them tile by tile: top-left, top-right, bottom-right,
    // bottom-left.
    EXPECT_EQ(loader->decoder->decodedAt, (std::vector<int>{2, 2, 0, 3, 2, 0, 3, 3, 0, 2, 3, 0}));
    EXPECT_FALSE(r.rawTwin) << "no merged twin to copy";
    ASSERT_TRUE(r.tile && r.tile->isYCbCr());
    EXPECT_EQ(r.tile->getSubsampling(), 4) << "the source's subsampling";
    // Four 16 x 16 lumas laid two by two make 32 x 32, and four 8 x 8 chroma planes make 16 x 16.
    const int sizes[3][2] = {{32, 32}, {16, 16}, {16, 16}};
    for (int k = 0; k < 3; ++k) {
        vd_container_ptr plane;
        ASSERT_TRUE(r.tile->getContainer(&plane, 7 + k));
        EXPECT_EQ(plane->getWidth(), sizes[k][0]);
        EXPECT_EQ(plane->getHeight(), sizes[k][1]);
    }
    vd_container_ptr y;
    ASSERT_TRUE(r.tile->getContainer(&y, 7));
    const uint8_t* data = nullptr;
    int step = 0;
    y->lockConst(&data, &step);
    // The bottom-right tile's luma starts at (16, 16).
    EXPECT_EQ(data[ptrdiff_t(16) * step + 16], 0x33);
    EXPECT_EQ(data[ptrdiff_t(15) * step + 16], 0x32);
    y->unlock();
}

TEST_F(MergedWork, AFailedReadStopsTheQuadWithAnErrorRecord) {
    // Reads go in the order the traversal meets the tiles one by one (top-left, top-right,
    // bottom-right, bottom-left) and stop at the first failure, so that of several bad tiles
    // the one named is the one a run without loader threads names.
    const std::pair<int, int> full[] = {{2, 0}, {3, 0}, {3, 1}, {2, 1}};
    for (size_t failing = 0; failing < 4; ++failing) {
        loader->failX = full[failing].first;
        loader->failY = full[failing].second;
        loader->reads.clear();
        bool queued = false;
        // The quad starts at (2, 0), so its record is expected at (1, 0).
        const vd_loaded_tile r = quad({2, 0}, {3, 0}, {2, 1}, {3, 1}, 15, &queued);
        EXPECT_TRUE(queued) << "an error record, not the end of the thread";
        EXPECT_TRUE(r.isError());
        const std::string x = std::to_string(full[failing].first);
        const std::string y = std::to_string(full[failing].second);
        EXPECT_EQ(r.message, "Failed to load raw tile x:" + x + " y:" + y + " on layer 0: tile 3-" +
                                 x + "-" + y + " (level-column-row) cannot be read\n");
        EXPECT_EQ(r.x, 1);
        EXPECT_EQ(r.y, 0);
        // The failed tile is read once more for the cause its line gives.
        std::vector<std::pair<int, int>> expected(full, full + failing + 1);
        expected.push_back(full[failing]);
        EXPECT_EQ(loader->reads, expected);
    }
}

TEST_F(MergedWork, ATileThatCannotBeDecodedGivesAnErrorRecord) {
    // The top-left tile is marked 0xEE. The merged tile starts with that byte, so the whole quad's
    // decode fails and the message names (2, 2).
    loader->undecodable = {2, 2};
    for (const bool ycbcr : {true, false}) {
        engineThreads().setYCbCr(ycbcr);
        engineThreads().setRawMode(true);
        const vd_loaded_tile r = quad({2, 2}, {3, 2}, {2, 3}, {3, 3}, 15);
        EXPECT_TRUE(r.isError());
        EXPECT_EQ(r.message, "Failed to decode raw tile x:2 y:2 on layer 0: tile 3-2-2 "
                             "(level-column-row) does not decode\n");
        // A failed decode leaves no twin, even in raw mode.
        EXPECT_FALSE(r.rawTwin) << "no twin without a tile";
    }
}

TEST_F(MergedWork, WithoutADecoderTheWorkCannotBegin) {
    loader->hasDecoder = false;
    auto work = makeMergedRawTileWork(engineThreads(), loader.get(), 0, 0);
    // begin returns false for both raw work kinds when the loader gives no decoder.
    EXPECT_FALSE(work->begin());
    EXPECT_FALSE(makeRawTileWork(engineThreads(), loader.get(), 0, 0)->begin());
}

// ---- Raw loaders ------------------------------------------------------------------------

class RawWork : public MergedWork {
protected:
    // A level other than 0, so the tests can show that the run's level reaches the decoder and the
    // messages.
    static constexpr int kLevel = 2;
    void SetUp() override {
        MergedWork::SetUp();
        // Only level 2 is readable, so a work object reading another level would fail every tile.
        loader->validLevel = kLevel;
    }
    // One position through a fresh work object on level 2; the record as the raw loader
    // would queue it.
    vd_loaded_tile at(int x, int y, bool* queued = nullptr) {
        auto work = makeRawTileWork(engineThreads(), loader.get(), kLevel, 0);
        EXPECT_TRUE(work->begin());
        vd_loaded_tile r;
        r.x = x;
        r.y = y;
        // Unlike loadQuad, the raw work reads one position. The record's x and y are preset to
        // that position.
        const bool ok = work->loadTile(x, y, &r);
        if (queued)
            *queued = ok;
        return r;
    }
};

TEST_F(RawWork, DecodesEachTileAtItsPositionOnTheRunsLevel) {
    // Inside, last column, last row and the corner: the decoder is told where the tile
    // lies, so it can cut the last column and row to the level's edge.
    const std::pair<int, int> positions[] = {{3, 1}, {5, 1}, {3, 4}, {5, 4}};
    for (const bool ycbcr : {true, false}) {
        for (const bool rawMode : {true, false}) {
            engineThreads().setYCbCr(ycbcr);
            engineThreads().setRawMode(rawMode);
            for (const auto& [x, y] : positions) {
                SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y) +
                             (ycbcr ? ", planes" : ", RGB") + (rawMode ? ", raw" : ""));
                loader->decoder->decodedAt.clear();
                loader->reads.clear();
                const vd_loaded_tile r = at(x, y);
                ASSERT_FALSE(r.isError()) << r.message;
                EXPECT_EQ(r.tile->isYCbCr(), ycbcr);
                EXPECT_EQ(firstByte(r.tile, ycbcr ? 7 : 4), x * 16 + y);
                if (ycbcr) {
                    EXPECT_EQ(r.tile->getSubsampling(), 4) << "the source's subsampling";
                }
                // A single decode at the tile's own column, row and run level, unlike the merged
                // decode at (0, 0, 0).
                EXPECT_EQ(loader->decoder->decodedAt, (std::vector<int>{x, y, kLevel}));
                // Exactly one raw read per position, with no second read on success.
                EXPECT_EQ(loader->reads, (std::vector<std::pair<int, int>>{{x, y}}));
                // In raw mode the twin is the raw tile as read: its single byte is the mark.
                EXPECT_EQ(bytesOf(r.rawTwin),
                          rawMode ? std::vector<uint8_t>{uint8_t(x * 16 + y)} : std::vector<uint8_t>{});
            }
        }
    }
}

TEST_F(RawWork, ATileThatCannotBeReadOrDecodedGivesAnErrorRecord) {
    struct Case {
        const char* what;
        bool unreadable;  // else: read, but not decodable
        const char* message;
    };
    const Case cases[] = {
        {"missing", true, "Failed to load raw tile x:3 y:1 on layer 2: tile 2-3-1 (level-column-row) cannot be read\n"},
        {"undecodable", false, "Failed to decode raw tile x:3 y:1 on layer 2: tile 2-3-1 (level-column-row) does not decode\n"},
    };
    for (const Case& c : cases) {
        for (const bool ycbcr : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (ycbcr ? ", planes" : ", RGB"));
            // Each case sets up exactly one fault at (3, 1): either the read fails or the read
            // succeeds with an undecodable mark.
            loader->failX = c.unreadable ? 3 : -1;
            loader->failY = c.unreadable ? 1 : -1;
            loader->undecodable = c.unreadable ? std::make_pair(-1, -1) : std::make_pair(3, 1);
            loader->decoder->decodedAt.clear();
            engineThreads().setYCbCr(ycbcr);
            engineThreads().setRawMode(true);
            bool queued = false;
            const vd_loaded_tile r = at(3, 1, &queued);
            EXPECT_TRUE(queued) << "an error record, not the end of the thread";
            EXPECT_TRUE(r.isError());
            EXPECT_EQ(r.message, c.message);
            EXPECT_FALSE(r.rawTwin) << "no twin without a tile";
            // A decode is tried only after a successful read, so an unreadable tile leaves
            // decodedAt empty.
            EXPECT_EQ(loader->decoder->decodedAt.empty(), c.unreadable);
        }
    }
}

// The JPEG tile decoder of a source that knows its edge sizes: decoded RGB tiles of the
// last column and row come out cut to the image, the same as the source's own decoded
// tiles; planes are decoded whole (the level cuts them).
TEST(RawTileWorkJpeg, EdgeTilesAreCutToTheImageAsTheSourceCutsThem) {
    vd_ptr<synthetic::JpegTileLoader> source;
    // 1000 x 700 in 256-pixel tiles: four columns and three rows, with a cut last column and last
    // row.
    source.attach(vd_newObject<synthetic::JpegTileLoader>(vd_size{1000, 700}, 256));
    source->cutEdges = true;
    vd_engine_threads& e = engineThreads();
    e.initThreading();
    struct Case {
        int x, y;
        vd_size rgb;
    };
    const Case cases[] = {
        {1, 1, {256, 256}}, {3, 0, {232, 256}}, {0, 2, {256, 188}}, {3, 2, {232, 188}}};
    for (const bool ycbcr : {false, true}) {
        e.setYCbCr(ycbcr);
        // The work object is made after the mode is set and is reused across the four positions.
        auto work = makeRawTileWork(e, source.get(), 0, 0);
        ASSERT_TRUE(work->begin());
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) +
                         (ycbcr ? ", planes" : ", RGB"));
            vd_loaded_tile r;
            ASSERT_TRUE(work->loadTile(c.x, c.y, &r));
            ASSERT_FALSE(r.isError()) << r.message;
            vd_container_ptr got;
            ASSERT_TRUE(r.tile->getContainer(&got, ycbcr ? 7 : 4));
            // Planes come out whole at 256 x 256 even on the edges. Only RGB tiles are cut.
            const vd_size expected = ycbcr ? vd_size{256, 256} : c.rgb;
            EXPECT_EQ(got->getWidth(), expected.width);
            EXPECT_EQ(got->getHeight(), expected.height);
            if (ycbcr)
                continue;
            vd_ptr<imageContainer> own;
            own.attach(newImageContainer());
            // The source's own decoded tile at the same position is the reference for the raw
            // loader's output.
            ASSERT_TRUE(source->loadTile(c.x, c.y, 0, 0, own.get(), 4));
            ASSERT_EQ(own->getWidth(), got->getWidth());
            ASSERT_EQ(own->getHeight(), got->getHeight());
            const uint8_t *a = nullptr, *b = nullptr;
            int sa = 0, sb = 0;
            got->lockConst(&a, &sa);
            own->lockConst(&b, &sb);
            // Compared row by row, three bytes per pixel over the width, each buffer with its own
            // step, since the two containers may pad rows differently.
            bool same = a && b;
            for (int row = 0; same && row < own->getHeight(); ++row)
                same = std::memcmp(a + ptrdiff_t(row) * sa, b + ptrdiff_t(row) * sb,
                                   size_t(own->getWidth()) * 3) == 0;
            got->unlock();
            own->unlock();
            EXPECT_TRUE(same) << "the raw loader's tile differs from the source's own";
        }
    }
    e.setYCbCr(false);
    e.releaseThreading();
}

}  // namespace
