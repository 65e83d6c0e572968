// The LVP reader against files these tests write byte by byte: a big-endian header, one
// image record, table blocks made from the tiles' own tables, the offset table and the tile
// records. Levels, grids and tile bytes read back; damaged files are refused before
// anything is allocated on their word; missing and damaged tiles are told apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "codecs/jpeg_glue.h"
#include "codecs/jpeg_tile_check.h"
#include "core/output.h"
#include "core/rawtile.h"
#include "formats/lvp_reader.h"
#include "platform/files.h"
#include "support/container_fixtures.h"
#include "support/jpeg_fixtures.h"
#include "support/loader_conformance.h"
#include "support/lvp_fixtures.h"

namespace {

using namespace lv_test;

struct Opened {
    Bytes bytes;  // kept alive for the memory stream, in a block of exactly its size
    vd_ptr<vd_stream> stream;
    vd_ptr<vd_tileloader_base> tiles;
};

std::unique_ptr<Opened> open(Bytes bytes) {
    auto o = std::make_unique<Opened>();
    o->bytes = std::move(bytes);
    o->bytes.shrink_to_fit();
    EXPECT_EQ(createMemoryStream(o->bytes.data(), o->bytes.size(), &o->stream), kStreamOk);
    createLVPTileLoader(o->stream.get(), &o->tiles);
    return o;
}

// The table block number a tile record ends with.
uint32_t blockNumberOf(const Bytes& record) {
    return LvpFile::be(record, record.size() - 4);
}

Bytes rawBytes(vd_tileloader_base* tiles, int x, int y, int level) {
    vd_ptr<vd_raw_tile> raw;
    if (!tiles->getRawTile(x, y, level, 0, &raw) || !raw)
        return {};
    return Bytes(raw->getData(), raw->getData() + raw->getSize());
}

}  // namespace

TEST(LvpReader, ReadsBackLevelsGridsAndEveryTilesStream) {
    struct Case {
        int w, h, t;
        std::vector<vd_size_pair> grids;
    };
    const Case cases[] = {
        {1000, 700, 256, {{4, 3}, {2, 2}, {1, 1}}},
        // A side never halves below one pixel: 8 + 4 + 2 + 1 tiles, not 8 + 1.
        {2000, 1, 256, {{8, 1}, {4, 1}, {2, 1}, {1, 1}}},
        {1, 5000, 256, {{1, 20}, {1, 10}, {1, 5}, {1, 3}, {1, 2}, {1, 1}}},
        {4096, 3072, 512, {{8, 6}, {4, 3}, {2, 2}, {1, 1}}},
        {512, 512, 512, {{1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + " in tiles of " +
                     std::to_string(c.t));
        LvpFile file(c.w, c.h, c.t);
        auto o = open(file.bytes());
        ASSERT_TRUE(o->tiles);
        vd_tileloader_base* tiles = o->tiles.get();
        EXPECT_EQ(tiles->getCompression(0), 7);
        EXPECT_TRUE(tiles->isYCbCr(0));
        EXPECT_EQ(tiles->getSubsampling(0), kSubsampling420);
        EXPECT_EQ(tiles->getFileSize(), int64_t(o->bytes.size()));
        EXPECT_EQ(tiles->getTotalTileCount(0), int(file.tiles.size()));
        std::vector<vd_size_pair> sizes;
        tiles->getLevelSizes(&sizes, 0);
        ASSERT_EQ(sizes.size(), c.grids.size());
        EXPECT_EQ(sizes[0], (vd_size_pair{c.w, c.h}));
        size_t k = 0;
        for (size_t level = 0; level < c.grids.size(); ++level) {
            vd_size_pair grid;
            tiles->getLevelTileCounts(&grid, int(level), 0);
            ASSERT_EQ(grid, c.grids[level]);
            for (int y = 0; y < grid.height; ++y)
                for (int x = 0; x < grid.width; ++x, ++k) {
                    // The table block and the record together are the tile's whole stream,
                    // which libjpeg decodes alone.
                    const Bytes raw = rawBytes(tiles, x, y, int(level));
                    ASSERT_EQ(raw, file.tiles[k]) << "tile " << k;
                    int w = 0, h = 0;
                    EXPECT_FALSE(lv_test::decodeJpeg(raw, JCS_RGB, &w, &h).empty());
                }
        }
        EXPECT_EQ(k, file.tiles.size());
        expectTileLoaderConformance(tiles);
    }
}

TEST(LvpReader, DecodedTilesAreTheTilesPixels) {
    LvpFile file(1000, 700, 256);
    auto o = open(file.bytes());
    ASSERT_TRUE(o->tiles);
    // (3, 2) of level 0 is the corner, 232 x 188; (1, 1) of level 1 is tile 12 + 3.
    for (auto [x, y, level, k] : {std::tuple{3, 2, 0, 11}, {1, 1, 1, 15}, {0, 0, 2, 16}}) {
        SCOPED_TRACE(k);
        vd_ptr<imageContainer> rgb;
        rgb.attach(newImageContainer());
        ASSERT_TRUE(o->tiles->loadTile(x, y, level, 0, rgb.get(), kPixelRGB));
        int w = 0, h = 0;
        const Bytes want = lv_test::decodeJpeg(file.tiles[size_t(k)], JCS_RGB, &w, &h);
        EXPECT_EQ(rgb->getWidth(), w);
        EXPECT_EQ(rgb->getHeight(), h);
        EXPECT_EQ(lv_test::contents(rgb.get()), want);
        vd_ptr<imageContainer> yp, cb, cr;
        yp.attach(newImageContainer());
        cb.attach(newImageContainer());
        cr.attach(newImageContainer());
        ASSERT_TRUE(o->tiles->loadTilePlanes(x, y, level, 0, yp.get(), cb.get(), cr.get()));
        EXPECT_EQ(yp->getWidth(), w);
        EXPECT_EQ(yp->getHeight(), h);
    }
}

TEST(LvpReader, TableBlocksNamingTheirComponentsRGBAreRGBUnderAJfifSegment) {
    // LVP files name the components of RGB tiles R, G and B and still give their blocks a
    // JFIF segment, which a plain JPEG decoder believes over the names. The reader hands its
    // tiles on as RGB streams every decoder reads alike; a stream of its own with the same
    // bytes (not an LVP block) stays YCbCr.
    LvpFile file(300, 200, 256, [](lv_test::JpegSpec& s) {
        s.stored = JCS_RGB;
        s.jfif = true;
        s.h[0] = s.v[0] = 1;
    });
    auto o = open(file.bytes());
    ASSERT_TRUE(o->tiles);
    for (auto [x, y, level, k] : {std::tuple{0, 0, 0, 0}, {1, 0, 0, 1}, {0, 0, 1, 2}}) {
        SCOPED_TRACE(k);
        const Bytes& stored = file.tiles[size_t(k)];
        EXPECT_EQ(jpegStreamColourSpace(stored.data(), uint32_t(stored.size())), JCS_YCbCr);
        const Bytes raw = rawBytes(o->tiles.get(), x, y, level);
        EXPECT_EQ(jpegStreamColourSpace(raw.data(), uint32_t(raw.size())), JCS_RGB);
        vd_ptr<imageContainer> rgb;
        rgb.attach(newImageContainer());
        ASSERT_TRUE(o->tiles->loadTile(x, y, level, 0, rgb.get(), kPixelRGB));
        int w = 0, h = 0;
        EXPECT_EQ(lv_test::contents(rgb.get()), lv_test::decodeJpeg(raw, JCS_RGB, &w, &h));
        EXPECT_NE(lv_test::contents(rgb.get()), lv_test::decodeJpeg(stored, JCS_RGB, &w, &h));
    }
}

TEST(LvpReader, MissingTilesAreWhiteAndTheNextTileStillReads) {
    LvpFile file(1000, 700, 256);
    file.records[5].clear();   // (1, 1) of level 0, never written
    file.records[11].clear();  // the corner of level 0
    auto o = open(file.bytes());
    ASSERT_TRUE(o->tiles);
    for (auto [x, y, w, h] : {std::tuple{1, 1, 256, 256}, {3, 2, 232, 188}}) {
        vd_ptr<imageContainer> rgb;
        rgb.attach(newImageContainer());
        ASSERT_TRUE(o->tiles->loadTile(x, y, 0, 0, rgb.get(), kPixelRGB));
        EXPECT_EQ(rgb->getWidth(), w);
        EXPECT_EQ(rgb->getHeight(), h);
        const Bytes px = lv_test::contents(rgb.get());
        EXPECT_TRUE(std::all_of(px.begin(), px.end(), [](uint8_t v) { return v == 255; }));
        EXPECT_TRUE(rawBytes(o->tiles.get(), x, y, 0).empty());
    }
    // Tile 6 starts where tile 4 ended, not at offset 0.
    EXPECT_EQ(rawBytes(o->tiles.get(), 2, 1, 0), file.tiles[6]);
    EXPECT_EQ(rawBytes(o->tiles.get(), 0, 0, 1), file.tiles[12]);
}

TEST(LvpReader, DamagedRecordsGiveNoTile) {
    struct Case {
        const char* what;
        std::function<void(LvpFile*)> damage;
    };
    const Case cases[] = {
        {"block number past the blocks", [](LvpFile* f) { put32(&f->records[5], f->records[5].size() - 4, 99); }},
        {"record too short for a scan", [](LvpFile* f) { f->records[5] = {0, 0, 0, 0, 0, 0, 0, 0}; }},
        // The tile names the block of level 1's corner: 244 x 94 is neither 256 nor one of
        // level 0's edge sizes (232 x 188).
        {"a block of another tile size", [](LvpFile* f) {
             const Bytes& corner = f->records[15];
             std::copy(corner.end() - 4, corner.end(), f->records[5].end() - 4);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LvpFile file(1000, 700, 256);
        c.damage(&file);
        auto o = open(file.bytes());
        ASSERT_TRUE(o->tiles);
        EXPECT_TRUE(rawBytes(o->tiles.get(), 1, 1, 0).empty());
        vd_ptr<imageContainer> rgb;
        rgb.attach(newImageContainer());
        EXPECT_FALSE(o->tiles->loadTile(1, 1, 0, 0, rgb.get(), kPixelRGB));
        EXPECT_EQ(rawBytes(o->tiles.get(), 2, 1, 0), file.tiles[6]);
    }
}

// Table blocks cost memory only when they hold a frame: a section of a hundred thousand
// declared empty blocks before the real ones reads like the plain file, with its blocks
// found by their numbers, and a tile naming an empty block has none.
TEST(LvpReader, EmptyTableBlocksCostNothingAndKeepTheirNumbers) {
    constexpr uint32_t kEmpty = 100000;
    LvpFile file(1000, 700, 256);
    const size_t realBlocks = file.blocks.size();
    file.blocks.insert(file.blocks.begin(), kEmpty, Bytes{});
    for (Bytes& r : file.records)
        put32(&r, r.size() - 4, blockNumberOf(r) + kEmpty);
    put32(&file.records[5], file.records[5].size() - 4, 7);  // an empty block
    auto o = open(file.bytes());
    ASSERT_TRUE(o->tiles);
    EXPECT_EQ(static_cast<LVPTileLoader*>(o->tiles.get())->tableBlockCount(), int(realBlocks));
    EXPECT_EQ(o->tiles->getSubsampling(0), kSubsampling420);
    EXPECT_TRUE(o->tiles->isYCbCr(0));
    for (size_t k = 0; k < 12; ++k) {
        const int x = int(k % 4), y = int(k / 4);
        EXPECT_EQ(rawBytes(o->tiles.get(), x, y, 0), k == 5 ? Bytes{} : file.tiles[k]) << k;
    }
    EXPECT_EQ(rawBytes(o->tiles.get(), 0, 0, 2), file.tiles.back());
}

TEST(LvpReader, DamagedFilesAreRefusedWithTheirReason) {
    struct Case {
        const char* what;
        std::function<Bytes(LvpFile*)> make;
        const char* reason;
    };
    auto plain = [](LvpFile* f) { return f->bytes(); };
    auto with = [](std::function<void(LvpFile*)> change) {
        return [change](LvpFile* f) {
            change(f);
            return f->bytes();
        };
    };
    const Case cases[] = {
        {"another format code", with([](LvpFile* f) { put32(&f->header, 8, 107); }), "not an LVP file"},
        {"tile size 0", with([](LvpFile* f) { put32(&f->header, 108, 0); }), "tile size"},
        {"tile size 65536", with([](LvpFile* f) { put32(&f->header, 108, 65536); }), "tile size"},
        {"negative tile size", with([](LvpFile* f) { put32(&f->header, 108, 0xFFFFFF00u); }), "tile size"},
        {"record of 21 bytes", with([](LvpFile* f) { put32(&f->record, 0, 21); }), "wrong size"},
        {"width 0", with([](LvpFile* f) { put32(&f->record, 12, 0); }), "image size"},
        {"record tile count", with([](LvpFile* f) { put32(&f->record, 8, 16); }), "tile count"},
        {"header tile count", with([](LvpFile* f) { put32(&f->header, 124, 4000000); }), "tile count"},
        // 2000 x 1 read literally would stop after 8 + 1 tiles instead of 8 + 4 + 2 + 1.
        {"levels read literally", with([](LvpFile* f) {
             *f = LvpFile(2000, 1, 256);
             f->records.resize(9);
             put32(&f->record, 8, 9);
             put32(&f->header, 124, 9);
         }), "tile count"},
        {"a million images", with([](LvpFile* f) { put32(&f->header, 120, 1000000); }), "image count"},
        {"no image", with([](LvpFile* f) { put32(&f->header, 120, 0); }), "image count"},
        {"table section past the end", with([](LvpFile* f) { put32(&f->header, 116, 0x7FFFFFFF); }), "past the end"},
        {"block count past its section", with([](LvpFile* f) { f->blocks.resize(3); put32(&f->header, 116, 8); }), "block count"},
        {"block longer than its section", with([](LvpFile* f) {
             f->blocks.resize(1);
             put32(&f->header, 116, 4 + 4 + uint32_t(f->blocks[0].size()) - 1);
         }), "runs past its section"},
        {"a second block with no room left", with([](LvpFile* f) {
             put32(&f->header, 116, 8 + uint32_t(f->blocks[0].size()));
         }), "runs past its section"},
        {"end offsets going back", [](LvpFile* f) {
             return f->bytes([](std::vector<uint64_t>* o) { std::swap((*o)[3], (*o)[4]); });
         }, "goes back"},
        {"end offset past the file", [](LvpFile* f) {
             return f->bytes([](std::vector<uint64_t>* o) { o->back() += 1; });
         }, "outside"},
        {"end offset inside the offset table", [](LvpFile* f) {
             return f->bytes([](std::vector<uint64_t>* o) { (*o)[0] = 1000; });
         }, "outside"},
        {"cut in the offset table", [](LvpFile* f) {
             Bytes b = f->bytes();
             b.resize(904 + 156 + 100);
             return b;
         }, ""},
        {"cut in the header", [](LvpFile* f) {
             Bytes b = f->bytes();
             b.resize(500);
             return b;
         }, "cut short"},
    };
    {
        LvpFile file(1000, 700, 256);
        auto good = open(plain(&file));
        ASSERT_TRUE(good->tiles) << "the undamaged file";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LvpFile file(1000, 700, 256);
        testing::internal::CaptureStderr();
        auto o = open(c.make(&file));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(o->tiles);
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    }
}

// The offset table is read in parts, each after asking whether to stop: once told to, the
// opening reads no further and refuses the file, saying so. A file (sparse, say) whose offset
// table claims more tiles than a reader keeps the places of is refused before any is read.
TEST(LvpReader, TheOpeningHearsAStopAndHoldsNoMoreThanItKeeps) {
    LvpFile file(1000, 700, 256);
    Bytes bytes = file.bytes();
    vd_ptr<vd_stream> stream;
    ASSERT_EQ(createMemoryStream(bytes.data(), bytes.size(), &stream), kStreamOk);
    vd_ptr<vd_tileloader_base> tiles;
    std::string why;
    EXPECT_FALSE(createLVPTileLoader(stream.get(), &tiles, &why, [] { return true; }));
    EXPECT_EQ(why, "its reading was stopped");
    EXPECT_TRUE(createLVPTileLoader(stream.get(), &tiles, &why, [] { return false; }));

    // 300000 x 300000 pixels in tiles of 16: some 469 million tiles, an offset table of 3.75
    // GB, in a file as large whose bytes past the first are holes.
    const std::filesystem::path path = vd_platform::tempFolder() / "lvp-reader-sparse.lvp";
    uint64_t count = 0;
    for (const Level& l : levelsOf(300000, 300000, 16))
        count += uint64_t(l.cols) * uint64_t(l.rows);
    put32(&file.header, 108, 16);
    put32(&file.header, 124, uint32_t(count));
    put32(&file.record, 8, uint32_t(count));
    put32(&file.record, 12, 300000);
    put32(&file.record, 16, 300000);
    bytes = file.bytes();
    const uint64_t offsetsAt = 904 + 156 + LvpFile::be(bytes, 116);
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    std::error_code ec;
    std::filesystem::resize_file(path, offsetsAt + 8 * count, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(openReadStream(path, &stream), kStreamOk);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(createLVPTileLoader(stream.get(), &tiles, &why));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(why, "the offset table holds more tiles than a reader keeps");
    stream.releasePtr();
    std::filesystem::remove(path, ec);
}

TEST(LvpReader, LoaderThreadsReadTilesAtOnce) {
    LvpFile file(1000, 700, 128);
    auto o = open(file.bytes());
    ASSERT_TRUE(o->tiles);
    std::vector<std::tuple<int, int, int>> all;
    for (int level = 0; level < 4; ++level) {
        vd_size_pair grid;
        o->tiles->getLevelTileCounts(&grid, level, 0);
        for (int y = 0; y < grid.height; ++y)
            for (int x = 0; x < grid.width; ++x)
                all.push_back({x, y, level});
    }
    ASSERT_EQ(all.size(), file.tiles.size());
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&, t] {
            for (size_t k = size_t(t); k < all.size(); k += 4) {
                auto [x, y, level] = all[k];
                if (rawBytes(o->tiles.get(), x, y, level) != file.tiles[k])
                    ++wrong;
            }
        });
    for (auto& r : readers)
        r.join();
    EXPECT_EQ(wrong.load(), 0);
}
