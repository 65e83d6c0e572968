// The LVP writer on its own: the bytes of header, prefix, record, table section and offset
// table; every tile's block and record make a JPEG that decodes to its cropped size; tiles
// are written in number order whatever order they come in (early ones parked in a scratch
// file that is gone at the end); copied tiles keep their scan; failures are refused.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/imagecontainer.h"
#include "core/output.h"
#include "core/rawtile.h"
#include "core/stream.h"
#include "formats/lvp_output.h"
#include "formats/lvp_reader.h"
#include "formats/lvp_writer.h"
#include "formats/pyramid_levels.h"
#include "support/container_fixtures.h"
#include "support/jpeg_fixtures.h"
#include "support/waits.h"

namespace fs = std::filesystem;

namespace {

using lv_test::meanDifference;

using Bytes = std::vector<uint8_t>;

uint32_t be32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 |
           b[at + 3];
}
uint64_t be64(const Bytes& b, size_t at) { return uint64_t(be32(b, at)) << 32 | be32(b, at + 4); }

// Deterministic pixels of one tile, different for every tile.
Bytes tilePixels(int w, int h, int seed) {
    Bytes px = lv_test::testPixels(w, h, 3);
    for (uint8_t& v : px)
        v = uint8_t(v / 2 + (seed * 23) % 128);
    return px;
}

vd_ptr<vd_image_container_base> container(const Bytes& px, int w, int h) {
    vd_ptr<vd_image_container_base> c;
    EXPECT_TRUE(createImageContainer(&c));
    EXPECT_TRUE(c->create(kPixelRGB, w, h, true));
    uint8_t* data = nullptr;
    int step = 0;
    c->lock(&data, &step);
    for (int y = 0; y < h; ++y)
        std::copy_n(px.data() + size_t(y) * w * 3, size_t(w) * 3, data + ptrdiff_t(y) * step);
    c->unlock();
    return c;
}

struct TileRef {
    int level;  // index from full resolution
    int x, y;
    int64_t number;
};

struct Pyramid {
    int w, h, t;
    std::vector<vd_pyramid_level> levels;
    int64_t total = 0;
    std::vector<TileRef> tiles;  // in tile-number order

    Pyramid(int width, int height, int tile) : w(width), h(height), t(tile) {
        derivePyramidLevels(w, h, t, &levels, &total);
        for (size_t l = 0; l < levels.size(); ++l)
            for (int y = 0; y < levels[l].grid.height; ++y)
                for (int x = 0; x < levels[l].grid.width; ++x)
                    tiles.push_back({int(l), x, y, levels[l].largerTiles +
                                                       int64_t(y) * levels[l].grid.width + x});
    }
    int z(int level) const { return int(levels.size()) - 1 - level; }
    vd_size_pair sizeOf(const TileRef& r) const {
        return pyramidTileSize(levels[size_t(r.level)], t, r.x, r.y);
    }
};

// SwappedPairs: 1, 0, 3, 2, ...: every odd tile waits for the one before it.
enum class Order { InOrder, Reversed, Shuffled, SwappedPairs };

struct Written {
    Bytes file;
    bool finished = false;
    int64_t parked = 0;
    bool scratchSeen = false;  // the scratch file existed before the finish
    bool scratchGone = true;   // and was gone after it
    uint64_t scratchHighWater = 0;
    std::string errors;
};

// Announces the levels of the pyramid to a writer the way the LVP output does.
void announce(vd_lvp_saver* writer, const Pyramid& p, int quality) {
    writer->setTileSize(p.t, p.t);
    ASSERT_TRUE(writer->beginTiledImage(p.w, p.h, p.z(0), quality, nullptr));
    for (size_t l = 1; l < p.levels.size(); ++l)
        ASSERT_TRUE(writer->addLevel(p.z(int(l)), p.levels[l].size.width,
                                     p.levels[l].size.height, quality, nullptr));
}

// A memory stream that takes no byte past its room, as a full disk: a write that reaches
// it is cut short there.
class RoomyStream : public vd_memoryWriteStream {
public:
    explicit RoomyStream(uint64_t room) : room_(room) {}
    int64_t write(const void* buffer, size_t count) override {
        const uint64_t at = uint64_t(tell());
        const size_t fits = at >= room_ ? 0 : size_t(std::min<uint64_t>(count, room_ - at));
        if (fits == 0)
            return count ? -1 : 0;
        return vd_memoryWriteStream::write(buffer, fits);
    }

private:
    uint64_t room_;
};

// room: the most bytes the file may take (0: no limit); tiles are then refused once a
// write failed.
Written writePyramid(const Pyramid& p, Order order, int threads, int colour = 3, int mode = 4,
                     uint64_t room = 0) {
    Written out;
    vd_ptr<vd_stream> mem;
    if (room)
        mem.attach(vd_newObject<RoomyStream>(room));
    else
        EXPECT_EQ(createMemoryWriteStream(0, &mem), kStreamOk);
    vd_ptr<vd_lvp_saver> writer;
    EXPECT_TRUE(createLvpSaver(mem.get(), &writer));
    writer->setThreadLimit(threads);
    writer->setSubsampling(mode);
    writer->setSampleLayout(colour);
    announce(writer.get(), p, 80);
    std::vector<TileRef> tiles = p.tiles;
    if (order == Order::Reversed)
        std::reverse(tiles.begin(), tiles.end());
    if (order == Order::Shuffled)
        std::shuffle(tiles.begin(), tiles.end(), std::mt19937(7));
    if (order == Order::SwappedPairs)
        for (size_t i = 0; i + 1 < tiles.size(); i += 2)
            std::swap(tiles[i], tiles[i + 1]);
    for (const TileRef& r : tiles) {
        const vd_size_pair s = p.sizeOf(r);
        auto c = container(tilePixels(s.width, s.height, int(r.number)), s.width, s.height);
        const bool added = writer->addTile(r.x, r.y, p.z(r.level), c.get());
        EXPECT_TRUE(added || room) << r.number;
        if (!writer->scratchPath().empty())
            out.scratchSeen = out.scratchSeen || fs::exists(writer->scratchPath());
    }
    const fs::path scratch = writer->scratchPath();
    out.scratchHighWater = writer->scratchHighWater();
    out.finished = writer->finish();
    out.scratchGone = scratch.empty() || !fs::exists(scratch);
    out.parked = writer->parkedCount();
    out.errors = writer->getErrorText();
    auto* m = static_cast<vd_memoryWriteStream*>(mem.get());
    out.file.assign(m->data(), m->data() + m->size());
    return out;
}

// The parts of a file, read as the format lays them out.
struct Parsed {
    uint32_t tile = 0, tableBytes = 0, images = 0, total = 0;
    std::vector<Bytes> blocks;
    std::vector<uint64_t> ends;
    uint64_t recordsAt = 0;
};

Parsed parse(const Bytes& f) {
    Parsed p;
    if (f.size() < 1064)
        return p;
    p.tile = be32(f, 108);
    p.tableBytes = be32(f, 116);
    p.images = be32(f, 120);
    p.total = be32(f, 124);
    size_t at = 1060;
    const uint32_t count = be32(f, at);
    at += 4;
    for (uint32_t i = 0; i < count && at + 4 <= f.size(); ++i) {
        const uint32_t n = be32(f, at);
        p.blocks.emplace_back(f.begin() + long(at + 4), f.begin() + long(at + 4 + n));
        at += 4 + n;
    }
    EXPECT_EQ(at, 1060u + p.tableBytes);
    for (uint32_t k = 0; k < p.total; ++k)
        p.ends.push_back(be64(f, at + 8 * k));
    p.recordsAt = at + 8 * uint64_t(p.total);
    return p;
}

// Tile k's complete stream: its block, then its record without the block number.
Bytes streamOf(const Bytes& f, const Parsed& p, size_t k) {
    const uint64_t start = k == 0 ? p.recordsAt : p.ends[k - 1], end = p.ends[k];
    if (end < start + 4 || end > f.size())
        return {};
    const uint32_t b = be32(f, size_t(end - 4));
    if (b >= p.blocks.size())
        return {};
    Bytes s = p.blocks[b];
    s.insert(s.end(), f.begin() + long(start), f.begin() + long(end - 4));
    return s;
}

}  // namespace

TEST(LvpWriter, LaysOutHeaderTablesOffsetsAndRecordsThatDecodeToEachTile) {
    struct Case {
        int w, h, t, colour;
        int64_t tiles;
        int blocks;
    };
    const Case cases[] = {
        {1000, 700, 256, 3, 17, 9},  // 4 x 3, 2 x 2 and one tile; four sizes in the two larger
        {512, 512, 256, 3, 5, 2},    // multiples of the tile: only (T, T) blocks
        {512, 512, 512, 3, 1, 1},
        {2000, 1, 256, 3, 15, 7},    // a side that halves to one pixel stays one pixel
        {1, 600, 256, 4, 6, 5},      // RGB blocks
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "/" + std::to_string(c.t));
        const Pyramid pyr(c.w, c.h, c.t);
        ASSERT_EQ(pyr.total, c.tiles);
        const Written out = writePyramid(pyr, Order::InOrder, 0, c.colour);
        ASSERT_TRUE(out.finished) << out.errors;
        const Bytes& f = out.file;
        const Parsed p = parse(f);
        EXPECT_EQ(be32(f, 8), 106u);
        EXPECT_EQ(p.tile, uint32_t(c.t));
        EXPECT_EQ(p.images, 1u);
        EXPECT_EQ(p.total, uint32_t(c.tiles));
        for (int word : {0, 1, 3, 7, 20, 26, 28, 32, 35})
            EXPECT_EQ(be32(f, size_t(4 * word)), 0u) << word;
        EXPECT_TRUE(std::all_of(f.begin() + 144, f.begin() + 904, [](uint8_t b) { return b == 0; }));
        EXPECT_EQ(be32(f, 904), 0x00880000u);
        EXPECT_TRUE(std::all_of(f.begin() + 908, f.begin() + 1040, [](uint8_t b) { return b == 0; }));
        EXPECT_EQ(be32(f, 1040), 20u);
        EXPECT_EQ(be32(f, 1044), 0u);
        EXPECT_EQ(be32(f, 1048), uint32_t(c.tiles));
        EXPECT_EQ(be32(f, 1052), uint32_t(c.w));
        EXPECT_EQ(be32(f, 1056), uint32_t(c.h));
        ASSERT_EQ(p.blocks.size(), size_t(c.blocks));
        for (const Bytes& b : p.blocks) {
            const auto markers = lv_test::markersOf(b);
            ASSERT_GE(markers.size(), 4u);
            EXPECT_EQ(markers[0], 0xD8);
            EXPECT_EQ(markers[1], 0xE0);  // JFIF, as the format fixes it
            EXPECT_EQ(std::count(markers.begin(), markers.end(), 0xDA), 0);
        }
        ASSERT_EQ(p.ends.size(), size_t(c.tiles));
        uint64_t last = p.recordsAt;
        for (size_t k = 0; k < p.ends.size(); ++k) {
            EXPECT_GT(p.ends[k], last) << k;
            last = p.ends[k];
        }
        EXPECT_EQ(last, f.size());
        for (const TileRef& r : pyr.tiles) {
            const vd_size_pair s = pyr.sizeOf(r);
            int w = 0, h = 0;
            // RGB blocks carry JFIF and the ids R, G, B: decoded as RGB, as the ids say.
            const Bytes px = lv_test::decodeJpeg(streamOf(f, p, size_t(r.number)),
                                                 JCS_RGB, &w, &h);
            ASSERT_EQ(w, s.width) << r.number;
            ASSERT_EQ(h, s.height) << r.number;
            // The same pixels encoded by the library alone at the same quality and sampling.
            lv_test::JpegSpec spec;
            spec.width = w;
            spec.height = h;
            spec.quality = 80;
            const Bytes source = tilePixels(w, h, int(r.number));
            const Bytes reference = lv_test::decodeJpeg(lv_test::makeJpeg(spec, &source), JCS_RGB);
            if (c.colour == 3)
                EXPECT_LT(meanDifference(px, reference), 0.5) << r.number;
        }
    }
}

TEST(LvpWriter, WritesInTileOrderWhateverOrderTilesComeIn) {
    const Pyramid pyr(1000, 700, 256);
    const Written inOrder = writePyramid(pyr, Order::InOrder, 0);
    ASSERT_TRUE(inOrder.finished) << inOrder.errors;
    EXPECT_EQ(inOrder.parked, 0);
    EXPECT_FALSE(inOrder.scratchSeen);

    const Written reversed = writePyramid(pyr, Order::Reversed, 0);
    ASSERT_TRUE(reversed.finished) << reversed.errors;
    EXPECT_EQ(reversed.parked, pyr.total - 1);
    EXPECT_TRUE(reversed.scratchSeen);
    EXPECT_TRUE(reversed.scratchGone);
    EXPECT_EQ(reversed.file, inOrder.file);

    // Room of tiles copied in is parked into again: the scratch file holds no more than the
    // largest tile that waited, not every tile that ever did.
    const Written pairs = writePyramid(pyr, Order::SwappedPairs, 0);
    ASSERT_TRUE(pairs.finished) << pairs.errors;
    EXPECT_EQ(pairs.parked, pyr.total / 2);
    EXPECT_EQ(pairs.file, inOrder.file);
    const Parsed layout = parse(inOrder.file);
    uint64_t largestParked = 0;
    for (int64_t k = 1; k < pyr.total; k += 2)
        largestParked =
            std::max(largestParked, layout.ends[size_t(k)] - layout.ends[size_t(k - 1)]);
    EXPECT_EQ(pairs.scratchHighWater, largestParked);

    // Parked tiles copied in several batches: a larger pyramid, every tile but one parked.
    const Pyramid large(4096, 3072, 512);
    const Written largeInOrder = writePyramid(large, Order::InOrder, 0);
    const Written largeReversed = writePyramid(large, Order::Reversed, 0);
    ASSERT_TRUE(largeReversed.finished) << largeReversed.errors;
    EXPECT_GT(largeInOrder.file.size(), 3 * vd_lvp_saver::kCopyBatchBytes);
    EXPECT_EQ(largeReversed.file, largeInOrder.file);

    for (int threads : {1, 4}) {
        const Written threaded = writePyramid(pyr, Order::Shuffled, threads);
        ASSERT_TRUE(threaded.finished) << threaded.errors;
        EXPECT_TRUE(threaded.scratchGone);
        EXPECT_EQ(threaded.file, inOrder.file) << threads;
    }
}

// Records reach the stream in runs, written whole or read back from the scratch file: a
// disk that fills up at the first record, in the middle of them or at the last fails the
// file whether the records came in order, were parked, or were written by writer threads.
TEST(LvpWriter, AFullDiskFailsTheFileWhereverTheWriteStops) {
    const Pyramid pyr(3072, 2048, 512);
    const Written whole = writePyramid(pyr, Order::InOrder, 0);
    ASSERT_TRUE(whole.finished) << whole.errors;
    const uint64_t recordsAt = parse(whole.file).recordsAt;
    const uint64_t size = whole.file.size();
    ASSERT_GT(size - recordsAt, 2 * vd_lvp_saver::kRecordBufferBytes);
    const uint64_t first = recordsAt + 1, middle = recordsAt + (size - recordsAt) / 2,
                   last = size - 1;
    struct Case {
        Order order;
        int threads;
        uint64_t room;
    };
    for (const Case& c : {Case{Order::InOrder, 0, first}, Case{Order::InOrder, 0, middle},
                          Case{Order::Reversed, 0, middle}, Case{Order::Reversed, 0, last},
                          Case{Order::Shuffled, 4, middle}}) {
        const Written cut = writePyramid(pyr, c.order, c.threads, 3, 4, c.room);
        EXPECT_FALSE(cut.finished) << c.room;
        EXPECT_NE(cut.errors.find("Failed to write tile"), std::string::npos) << cut.errors;
        EXPECT_TRUE(cut.scratchGone);
    }
}

TEST(LvpWriter, SecondTileBeforeFirstIsParkedUntilItsTurn) {
    const Pyramid pyr(512, 256, 256);  // tiles 0 and 1, then the one-tile level
    vd_ptr<vd_stream> mem;
    ASSERT_EQ(createMemoryWriteStream(0, &mem), kStreamOk);
    vd_ptr<vd_lvp_saver> writer;
    ASSERT_TRUE(createLvpSaver(mem.get(), &writer));
    writer->setThreadLimit(0);
    writer->setSubsampling(4);
    announce(writer.get(), pyr, 75);
    auto tile = [&](int x, int level) {
        const TileRef r{level, x, 0, 0};
        const vd_size_pair s = pyr.sizeOf(r);
        auto c = container(tilePixels(s.width, s.height, x), s.width, s.height);
        return writer->addTile(x, 0, pyr.z(level), c.get());
    };
    auto* m = static_cast<vd_memoryWriteStream*>(mem.get());
    ASSERT_TRUE(tile(1, 0));
    EXPECT_EQ(writer->parkedCount(), 1);
    const fs::path scratch = writer->scratchPath();
    ASSERT_FALSE(scratch.empty());
    EXPECT_TRUE(fs::exists(scratch));
    EXPECT_EQ(scratch.filename().string().rfind("vdtmp", 0), 0u);
    const size_t layout = m->size();
    ASSERT_TRUE(tile(0, 0));  // written, then tile 1 follows at once
    const Parsed p = parse(Bytes(m->data(), m->data() + m->size()));
    EXPECT_EQ(layout, p.recordsAt);
    ASSERT_TRUE(tile(0, 1));
    ASSERT_TRUE(writer->finish());
    EXPECT_FALSE(fs::exists(scratch));
    const Bytes f(m->data(), m->data() + m->size());
    const Parsed done = parse(f);
    ASSERT_EQ(done.ends.size(), 3u);
    EXPECT_LT(done.ends[0], done.ends[1]);
    int w = 0, h = 0;
    EXPECT_FALSE(lv_test::decodeJpeg(streamOf(f, done, 1), JCS_RGB, &w, &h).empty());
    EXPECT_EQ(w, 256);
}

TEST(LvpWriter, RefusesWhatHasNoPlaceInThePyramid) {
    const Pyramid pyr(600, 300, 256);  // 3 x 2 tiles, edges 88 x 44
    struct Case {
        const char* what;
        int x, y, level, w, h;
        const char* message;
    };
    const Case cases[] = {
        {"column past the grid", 3, 0, 0, 256, 256, "lies outside the pyramid"},
        {"level never announced", 0, 0, 9, 256, 256, "lies outside the pyramid"},
        {"inner tile of edge size", 0, 0, 0, 88, 256, "which is not its size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vd_ptr<vd_stream> mem;
        ASSERT_EQ(createMemoryWriteStream(0, &mem), kStreamOk);
        vd_ptr<vd_lvp_saver> writer;
        ASSERT_TRUE(createLvpSaver(mem.get(), &writer));
        writer->setThreadLimit(0);
        announce(writer.get(), pyr, 75);
        auto px = container(tilePixels(c.w, c.h, 1), c.w, c.h);
        const int z = c.level == 9 ? 9 : pyr.z(c.level);
        EXPECT_FALSE(writer->addTile(c.x, c.y, z, px.get()));
        EXPECT_NE(writer->getErrorText().find(c.message), std::string::npos)
            << writer->getErrorText();
        EXPECT_FALSE(writer->finish());
    }
    // Nothing offered: no pyramid to complete.
    vd_ptr<vd_stream> mem;
    ASSERT_EQ(createMemoryWriteStream(0, &mem), kStreamOk);
    vd_ptr<vd_lvp_saver> writer;
    ASSERT_TRUE(createLvpSaver(mem.get(), &writer));
    announce(writer.get(), pyr, 75);
    EXPECT_FALSE(writer->finish());
}

TEST(LvpWriter, CopiesSourceTilesOnlyWhereTheBlockDecodesThem) {
    // 512 x 384: a 2 x 2 base level with a 128-pixel last row, then one 256 x 192 tile.
    const Pyramid pyr(512, 384, 256);
    auto jpeg = [](int quality, bool progressive) {
        lv_test::JpegSpec spec;  // baseline 4:2:0
        spec.width = spec.height = 256;
        spec.quality = quality;
        spec.progressive = progressive;
        return lv_test::makeJpeg(spec);
    };
    struct Case {
        const char* what;
        int x, y, level;
        Bytes tile;
        bool copied;
    };
    // At the writer's quality the tile's tables are the block's: its scan is kept. Other
    // tables, or a progressive frame, are decoded and encoded again with the block's.
    const Case cases[] = {
        {"same tables", 0, 0, 0, jpeg(80, false), true},
        {"other tables", 1, 0, 0, jpeg(40, false), false},
        {"full-size edge tile cut on its coefficients", 0, 1, 0, jpeg(80, false), true},
        {"progressive edge tile", 1, 1, 0, jpeg(80, true), false},
        {"progressive", 0, 0, 1, jpeg(80, true), false},
    };
    vd_ptr<vd_stream> mem;
    ASSERT_EQ(createMemoryWriteStream(0, &mem), kStreamOk);
    vd_ptr<vd_lvp_saver> writer;
    ASSERT_TRUE(createLvpSaver(mem.get(), &writer));
    writer->setThreadLimit(0);
    writer->setSubsampling(4);
    announce(writer.get(), pyr, 80);
    for (const Case& c : cases) {
        vd_ptr<vd_raw_tile> r;
        ASSERT_TRUE(createRawTile(&r));
        ASSERT_TRUE(r->allocate(uint32_t(c.tile.size()), 256, 256));
        std::copy(c.tile.begin(), c.tile.end(), r->getData());
        r->setType(kCompressionJpeg);
        ASSERT_TRUE(writer->addRawTile(c.x, c.y, pyr.z(c.level), r.get())) << c.what;
    }
    ASSERT_TRUE(writer->finish()) << writer->getErrorText();
    auto* m = static_cast<vd_memoryWriteStream*>(mem.get());
    const Bytes f(m->data(), m->data() + m->size());
    const Parsed p = parse(f);
    const Bytes sos = {0xFF, 0xDA};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TileRef r{c.level, c.x, c.y, pyr.levels[size_t(c.level)].largerTiles + c.y * 2 + c.x};
        const vd_size_pair size = pyr.sizeOf(r);
        const Bytes s = streamOf(f, p, size_t(r.number));
        int w = 0, h = 0;
        const Bytes px = lv_test::decodeJpeg(s, JCS_RGB, &w, &h);
        ASSERT_EQ(w, size.width);
        ASSERT_EQ(h, size.height);
        const Bytes source = lv_test::decodeJpeg(c.tile, JCS_RGB);
        const Bytes top(source.begin(), source.begin() + long(px.size()));  // rows of the tile
        EXPECT_LT(meanDifference(px, top), c.copied ? 0.2 : 5.0);
        const Bytes scan(std::search(c.tile.begin(), c.tile.end(), sos.begin(), sos.end()),
                         c.tile.end());
        const bool scanKept = std::search(s.begin(), s.end(), scan.begin(), scan.end()) != s.end();
        EXPECT_EQ(scanKept, c.copied && size.height == 256);
    }
}

// The engine's loaders hold back on the jobs waiting in the writer's list: a writer thread
// says how many wait after each of its takes. Held at its first take until all 64 tiles
// are queued, it then counts them down.
TEST(LvpWriter, ReportsTheJobsWaitingAfterEachTake) {
    const Pyramid pyr(2048, 2048, 256);
    vd_ptr<vd_stream> mem;
    ASSERT_EQ(createMemoryWriteStream(0, &mem), kStreamOk);
    vd_ptr<vd_lvp_saver> writer;
    ASSERT_TRUE(createLvpSaver(mem.get(), &writer));
    writer->setThreadLimit(1);
    std::mutex m;
    std::condition_variable cv;
    bool queued = false;
    std::vector<int> reports;
    writer->setWaitingReport([&](int waiting) {
        std::unique_lock<std::mutex> lock(m);
        reports.push_back(waiting);
        cv.wait(lock, [&] { return queued; });
    });
    announce(writer.get(), pyr, 75);
    auto pixels = container(tilePixels(256, 256, 1), 256, 256);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            ASSERT_TRUE(writer->addTile(x, y, pyr.z(0), pixels.get()));
    {
        std::lock_guard<std::mutex> lock(m);
        queued = true;
    }
    cv.notify_all();
    ASSERT_TRUE(writer->finish()) << writer->getErrorText();
    // The first take came while tiles were still being queued; the others found the rest.
    ASSERT_EQ(reports.size(), 64u);
    std::vector<int> expected;
    for (int left = 62; left >= 0; --left)
        expected.push_back(left);
    EXPECT_EQ(std::vector<int>(reports.begin() + 1, reports.end()), expected);
}

// Each writer thread reports after its take, out of the job lock: a report held up until
// other threads took the last jobs must not arrive after theirs, or the readers would be
// told for good that jobs still wait. The first report is held until the writer has
// started all its threads or every tile is queued, so that several threads hold jobs and
// report against one another however the scheduler runs them.
TEST(LvpWriter, TheLastReportSaysNoJobWaits) {
    const Pyramid pyr(2048, 2048, 256);
    vd_ptr<vd_stream> mem;
    ASSERT_EQ(createMemoryWriteStream(0, &mem), kStreamOk);
    vd_ptr<vd_lvp_saver> writer;
    ASSERT_TRUE(createLvpSaver(mem.get(), &writer));
    const int threadLimit = 4;
    writer->setThreadLimit(threadLimit);
    std::mutex m;
    std::condition_variable changed;
    bool allOffered = false;
    bool firstHeld = false;
    std::vector<int> reports;
    vd_lvp_saver* w = writer.get();
    writer->setWaitingReport([&](int waiting) {
        std::unique_lock<std::mutex> lock(m);
        if (!firstHeld) {
            firstHeld = true;
            changed.wait(lock,
                         [&] { return allOffered || w->getThreadsStarted() >= threadLimit; });
        } else if (waiting == 1 || waiting == 2) {
            // As if the thread lost the processor here.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            lock.lock();
        }
        reports.push_back(waiting);
    });
    announce(writer.get(), pyr, 75);
    auto pixels = container(tilePixels(256, 256, 1), 256, 256);
    bool added = true;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            added = writer->addTile(x, y, pyr.z(0), pixels.get()) && added;
            // A thread the offering started is counted by now.
            { std::lock_guard<std::mutex> lock(m); }
            changed.notify_all();
        }
    {
        std::lock_guard<std::mutex> lock(m);
        allOffered = true;
    }
    changed.notify_all();
    ASSERT_TRUE(added);
    ASSERT_TRUE(writer->finish()) << writer->getErrorText();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), 0);
}

TEST(LvpWriter, AbortRemovesTheFileAndTheScratchFile) {
    const fs::path folder = fs::temp_directory_path() / ("lv-lvp-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder);
    vd_ptr<vd_zoomoutput_base> made;
    ASSERT_TRUE(createLvpOutput(&made));
    auto* out = dynamic_cast<vd_lumivexlvp_output*>(made.get());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->getOutputType(), kOutputLvp);
    ASSERT_TRUE(out->open((folder / "image").string(), ""));
    EXPECT_EQ(out->getFileName(), (folder / "image.lvp").string());
    EXPECT_EQ(vd_lumivexlvp_output::lvpFileName("a/B.LvP"), "a/B.LvP");
    EXPECT_EQ(vd_lumivexlvp_output::lvpFileName(".lvp"), ".lvp.lvp");
    vd_lvp_saver* writer = out->getWriter();
    ASSERT_NE(writer, nullptr);
    writer->setThreadLimit(2);
    const Pyramid pyr(512, 256, 256);
    announce(writer, pyr, 75);
    auto c = container(tilePixels(256, 128, 1), 256, 128);
    ASSERT_TRUE(writer->addTile(0, 0, pyr.z(1), c.get()));  // early: parked
    lv_test::waitUntil([&] { return !writer->scratchPath().empty(); });
    const fs::path scratch = writer->scratchPath();
    ASSERT_FALSE(scratch.empty());
    // Written under its part name until the finish.
    const fs::path part = vd_pyramid_file_output::partFileName((folder / "image.lvp").string());
    EXPECT_TRUE(fs::exists(part));
    EXPECT_FALSE(fs::exists(folder / "image.lvp"));
    out->abort();
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(folder / "image.lvp"));
    EXPECT_FALSE(fs::exists(scratch));
    EXPECT_FALSE(out->finish());
    fs::remove_all(folder);
}

// Our own checker (tools/check_lvp.py) parses the file without our reader and decodes every
// tile with PIL's JPEG decoder; a record naming a block that does not exist is named.
TEST(LvpWriter, TheCheckerDecodesEveryTileAndNamesADamagedOne) {
    const fs::path folder =
        fs::temp_directory_path() / ("lv-lvpk-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder);
    auto checker = [&](const Bytes& file, const std::string& name) {
        const fs::path p = folder / name;
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
        const std::string command = "/usr/bin/python3 " LV_SOURCE_DIR "/tools/check_lvp.py " +
                                    p.string() + " > " + (folder / "said").string() + " 2>&1";
        const int status = std::system(command.c_str());
        std::ifstream said(folder / "said");
        const std::string text((std::istreambuf_iterator<char>(said)), {});
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, text);
    };
    struct Case {
        int w, h, colour, mode;
    };
    for (const Case& c : {Case{1000, 700, 3, 4}, Case{600, 300, 4, 1}, Case{700, 500, 3, 2}}) {
        SCOPED_TRACE(std::to_string(c.w) + " colour " + std::to_string(c.colour));
        const Written out = writePyramid(Pyramid(c.w, c.h, 256), Order::Shuffled, 2, c.colour, c.mode);
        ASSERT_TRUE(out.finished) << out.errors;
        const auto [status, text] = checker(out.file, "good.lvp");
        EXPECT_EQ(status, 0) << text;
        EXPECT_NE(text.find("every tile decodes"), std::string::npos) << text;
    }
    Written out = writePyramid(Pyramid(1000, 700, 256), Order::InOrder, 0);
    const Parsed p = parse(out.file);
    out.file[size_t(p.ends[3] - 1)] = 99;  // tile 3's block number
    const auto [status, text] = checker(out.file, "damaged.lvp");
    EXPECT_EQ(status, 1);
    EXPECT_NE(text.find("tile 3 (3,0 of level 0) names table block"), std::string::npos) << text;
    fs::remove_all(folder);
}

// Files of our writer read back by our reader: the writer's levels and grids, and for every
// tile the stream the file holds (its block, then its record) as the reader's raw tile.
TEST(LvpWriter, OurReaderReadsBackTheLevelsGridsAndTileBytes) {
    struct Case {
        int w, h, t;
    };
    for (const Case& c : {Case{1000, 700, 256}, Case{2000, 1, 256}, Case{1, 5000, 256},
                          Case{4096, 3072, 512}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "/" + std::to_string(c.t));
        const Pyramid pyr(c.w, c.h, c.t);
        Written out = writePyramid(pyr, Order::Shuffled, 3);
        ASSERT_TRUE(out.finished) << out.errors;
        out.file.shrink_to_fit();
        const Parsed p = parse(out.file);
        vd_ptr<vd_stream> stream;
        ASSERT_EQ(createMemoryStream(out.file.data(), out.file.size(), &stream), kStreamOk);
        vd_ptr<vd_tileloader_base> tiles;
        ASSERT_TRUE(createLVPTileLoader(stream.get(), &tiles));
        std::vector<vd_size_pair> sizes;
        tiles->getLevelSizes(&sizes, 0);
        ASSERT_EQ(sizes.size(), pyr.levels.size());
        EXPECT_EQ(tiles->getTotalTileCount(0), pyr.total);
        for (size_t l = 0; l < sizes.size(); ++l) {
            EXPECT_EQ(sizes[l], pyr.levels[l].size);
            vd_size_pair grid;
            tiles->getLevelTileCounts(&grid, int(l), 0);
            EXPECT_EQ(grid, pyr.levels[l].grid);
        }
        for (const TileRef& r : pyr.tiles) {
            vd_ptr<vd_raw_tile> raw;
            ASSERT_TRUE(tiles->getRawTile(r.x, r.y, r.level, 0, &raw)) << r.number;
            EXPECT_EQ(Bytes(raw->getData(), raw->getData() + raw->getSize()),
                      streamOf(out.file, p, size_t(r.number)))
                << r.number;
        }
    }
}
