// The JPEG 2000 reader: its level plan from the codestream's tiles and decomposition levels,
// output tiles cut from, copied from or composed of codestream tiles equal to opj_decompress
// at every reduction, strips, whole images, refusals, and many loader threads at once.
#include "readers/jpeg2000/j2k_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "core/global.h"
#include "support/j2k_fixtures.h"
#include "support/loader_conformance.h"

using namespace vd_platform;

namespace {

vd_ptr<vd_loader_base> loaderOver(const std::vector<uint8_t>& bytes, vd_ptr<vd_stream>* stream) {
    EXPECT_EQ(createMemoryStream(bytes.data(), bytes.size(), stream), kStreamOk);
    vd_ptr<vd_loader_base> loader;
    EXPECT_TRUE(createJ2KLoader(stream->get(), &loader));
    return loader;
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

// A small JP2 file whose SIZ and COD are rewritten to state another geometry: enough for the
// header and the level plan, which read nothing else.
std::vector<uint8_t> withGeometry(const std::vector<uint8_t>& jp2, uint32_t w, uint32_t h,
                                  uint32_t tw, uint32_t th, int levels) {
    std::vector<uint8_t> b = jp2;
    const size_t siz = j2kfix::findMarker(b, 0xFF51);
    put32(b, siz + 6, w);
    put32(b, siz + 10, h);
    put32(b, siz + 22, tw);
    put32(b, siz + 26, th);
    const size_t cod = j2kfix::findMarker(b, 0xFF52);
    b[cod + 9] = uint8_t(levels);
    return b;
}

struct Plan {
    int tile;
    std::vector<vd_size_pair> sizes;
    std::vector<vd_size_pair> counts;
    std::vector<int> codestreamTiles;
};

// The level plan of the reader for rewritten geometries; those it cannot serve are refused.
TEST(J2KReader, PlansLevelsFromTheCodestreamTiles) {
    const std::vector<uint8_t> small = j2kfix::compress(j2kfix::pattern(64, 64, 3), "-n 6", ".jp2");
    ASSERT_FALSE(small.empty());
    struct Case {
        const char* what;
        uint32_t w, h, tw, th;
        int levels;
        bool opens;
        Plan plan;
    };
    const Case cases[] = {
        {"10000 x 8000 in 1024 tiles, 5 levels", 10000, 8000, 1024, 1024, 5, true,
         {256,
          {{10000, 8000}, {5000, 4000}, {2500, 2000}, {1250, 1000}, {625, 500}},
          {{40, 32}, {20, 16}, {10, 8}, {5, 4}, {3, 2}},
          {1024, 512, 256, 128, 64}}},
        {"one 4096 tile", 4096, 4096, 4096, 4096, 5, true,
         {256, {{4096, 4096}, {2048, 2048}, {1024, 1024}, {512, 512}}, {{16, 16}, {8, 8}, {4, 4}, {2, 2}},
          {4096, 2048, 1024, 512}}},
        {"1000 tiles give 500", 3000, 2000, 1000, 1000, 3, true,
         {500, {{3000, 2000}, {1500, 1000}, {750, 500}}, {{6, 4}, {3, 2}, {2, 1}}, {1000, 500, 250}}},
        {"1025 tiles stay whole, odd tiles stop the levels", 5000, 3000, 1025, 1025, 5, true,
         {1025, {{5000, 3000}}, {{5, 3}}, {1025}}},
        {"odd sizes round up", 10001, 3001, 1024, 1024, 3, true,
         {256, {{10001, 3001}, {5001, 1501}, {2501, 751}}, {{40, 12}, {20, 6}, {10, 3}}, {1024, 512, 256}}},
        {"no decomposition levels", 3000, 3000, 1024, 1024, 0, true, {256, {{3000, 3000}}, {{12, 12}}, {1024}}},
        {"1024 x 512 tiles", 4000, 4000, 1024, 512, 5, false, {}},
        {"400 x 300 in one tile", 400, 300, 400, 300, 5, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> file = withGeometry(small, c.w, c.h, c.tw, c.th, c.levels);
        vd_ptr<vd_stream> stream;
        auto loader = loaderOver(file, &stream);
        vd_ptr<vd_FileInfo> info;
        ASSERT_TRUE(loader->getFileInfo(&info));
        vd_size_pair size, tile;
        info->getImageSize(&size);
        info->getTileSize(&tile);
        EXPECT_EQ(size, (vd_size_pair{int(c.w), int(c.h)}));
        EXPECT_EQ(tile, (vd_size_pair{int(c.tw), int(c.th)}));
        EXPECT_EQ(info->getPixelFormat(), kPixelRGB);
        EXPECT_TRUE(info->isTiled());
        vd_ptr<vd_tileloader_base> tiles;
        ASSERT_EQ(loader->getTileLoader(&tiles), c.opens);
        if (!c.opens)
            continue;
        vd_size_pair out;
        tiles->getTileSize(&out, 0);
        EXPECT_EQ(out, (vd_size_pair{c.plan.tile, c.plan.tile}));
        std::vector<vd_size_pair> sizes;
        tiles->getLevelSizes(&sizes, 0);
        EXPECT_EQ(sizes, c.plan.sizes);
        int total = 0;
        for (size_t l = 0; l < c.plan.counts.size(); ++l) {
            vd_size_pair counts;
            tiles->getLevelTileCounts(&counts, int(l), 0);
            EXPECT_EQ(counts, c.plan.counts[l]) << "level " << l;
            EXPECT_EQ(static_cast<vd_J2KTileloader*>(tiles.get())->codestreamTileAt(int(l)),
                      c.plan.codestreamTiles[l]);
            total += counts.width * counts.height;
        }
        EXPECT_EQ(tiles->getTotalTileCount(0), total);
        EXPECT_EQ(tiles->getCompression(0), 33003);
        EXPECT_EQ(tiles->getFileSize(), int64_t(file.size()));
    }
}

// Files whose pixels the reader cannot deliver faithfully are refused when the tile reader
// opens, with one line; the file info still reads.
TEST(J2KReader, RefusesWhatItCannotDeliver) {
    struct Case {
        const char* what;
        j2kfix::Image image;
        std::string options;
        std::function<void(std::vector<uint8_t>&)> change;
        const char* message;
    };
    const auto none = [](std::vector<uint8_t>&) {};
    const Case cases[] = {
        {"12-bit", j2kfix::pattern(64, 64, 1, 12), "-t 64,64", none, "colour space 17 with 12-bit"},
        {"sYCC", j2kfix::pattern(64, 64, 3, 8, false, {{1, 1}, {2, 2}, {2, 2}}), "-t 64,64 -mct 0",
         none, "colour space 18"},
        {"image origin", j2kfix::pattern(64, 64, 3), "-t 64,64 -d 8,8 -T 8,8", none, "origin"},
        {"three components called greyscale", j2kfix::pattern(64, 64, 3), "-t 64,64",
         [](std::vector<uint8_t>& b) {
             const char colr[] = "colr";
             const size_t at = size_t(std::search(b.begin(), b.end(), colr, colr + 4) - b.begin());
             b[at + 10] = 17;
         },
         "greyscale image with 3 components"},
        {"palette", j2kfix::pattern(64, 64, 3), "-t 64,64",
         [](std::vector<uint8_t>& b) {
             const char colr[] = "colr";
             auto at = std::search(b.begin(), b.end(), colr, colr + 4);
             std::copy(std::begin("pclr"), std::end("pclr") - 1, at);
         },
         "palette"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> file = j2kfix::compress(c.image, c.options, ".jp2");
        ASSERT_FALSE(file.empty());
        c.change(file);
        vd_ptr<vd_stream> stream;
        auto loader = loaderOver(file, &stream);
        vd_ptr<vd_FileInfo> info;
        EXPECT_TRUE(loader->getFileInfo(&info));
        vd_ptr<vd_tileloader_base> tiles;
        vd_ptr<vd_stripLoader_base> strips;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(loader->getTileLoader(&tiles));
        EXPECT_FALSE(loader->getStripLoader(&strips));
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(c.message), std::string::npos) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
    }
    // Not a JPEG 2000 file at all: no file info.
    const std::vector<uint8_t> junk(300, 'x');
    vd_ptr<vd_stream> stream;
    auto loader = loaderOver(junk, &stream);
    vd_ptr<vd_FileInfo> info;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(loader->getFileInfo(&info));
    vd_ptr<vd_tileloader_base> tiles;
    EXPECT_FALSE(loader->getTileLoader(&tiles));
    testing::internal::GetCapturedStderr();
}

// Pixels of an output tile (type of 1 or 3 channels, 8-bit) against planes of the reference.
int tileMismatches(imageContainer* tile, const std::vector<std::vector<int32_t>>& ref,
                   uint32_t refWidth, int x0, int y0, int channels) {
    const uint8_t* data = nullptr;
    int step = 0;
    tile->lockConst(&data, &step);
    int bad = 0;
    for (int y = 0; y < tile->getHeight(); ++y)
        for (int x = 0; x < tile->getWidth(); ++x)
            for (int c = 0; c < channels; ++c)
                bad += data[ptrdiff_t(y) * step + x * channels + c] !=
                       ref[size_t(c)][size_t(y0 + y) * refWidth + size_t(x0 + x)];
    tile->unlock();
    return bad;
}

// 4200 x 1100 in 1000-pixel codestream tiles with 4 decomposition levels: 500-pixel output
// tiles cut 2 x 2 from codestream tiles at level 0, copied at level 1, composed of 2 x 2 at
// level 2 and 4 x 4 at level 3; edge tiles of every kind. RGBA delivers RGB (alpha dropped).
TEST(J2KReader, TilesEqualTheReferenceDecodeAtEveryLevel) {
    struct Case {
        const char* what;
        int components;
        int width, height;
        const char* resolutions;
        size_t levels;
    };
    for (const Case& c : {Case{"RGB", 3, 4200, 1100, "5", 4}, Case{"RGBA", 4, 1500, 900, "3", 2}}) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> file = j2kfix::compress(
            j2kfix::pattern(c.width, c.height, c.components),
            std::string("-t 1000,1000 -r 20 -n ") + c.resolutions, ".jp2");
        ASSERT_FALSE(file.empty());
        vd_ptr<vd_stream> stream;
        auto loader = loaderOver(file, &stream);
        vd_ptr<vd_tileloader_base> tiles;
        ASSERT_TRUE(loader->getTileLoader(&tiles));
        expectTileLoaderConformance(tiles.get());
        std::vector<vd_size_pair> sizes;
        tiles->getLevelSizes(&sizes, 0);
        ASSERT_EQ(sizes.size(), c.levels);
        for (int level = 0; level < int(c.levels); ++level) {
            SCOPED_TRACE("level " + std::to_string(level));
            const vd_size_pair size = sizes[size_t(level)];
            std::vector<j2kfix::Plane> shapes(size_t(c.components),
                                              {uint32_t(size.width), uint32_t(size.height), 8, {}});
            const auto ref = j2kfix::decompress(file, ".jp2", -1, level, shapes);
            ASSERT_EQ(ref.size(), size_t(c.components));
            vd_size_pair counts;
            tiles->getLevelTileCounts(&counts, level, 0);
            for (int y = 0; y < counts.height; ++y)
                for (int x = 0; x < counts.width; ++x) {
                    vd_ptr<imageContainer> tile;
                    tile.attach(newImageContainer());
                    ASSERT_TRUE(tiles->loadTile(x, y, level, 0, tile.get(), kPixelRGB)) << x << "," << y;
                    EXPECT_EQ(tile->getType(), kPixelRGB);
                    EXPECT_EQ(tile->getWidth(), std::min(500, size.width - x * 500));
                    EXPECT_EQ(tile->getHeight(), std::min(500, size.height - y * 500));
                    EXPECT_EQ(tileMismatches(tile.get(), ref, uint32_t(size.width), x * 500, y * 500, 3), 0)
                        << x << "," << y;
                }
        }
    }
}

// Strips over bands of codestream tiles, whole images, grey and 16-bit files.
TEST(J2KReader, StripsAndWholeImagesEqualTheReferenceDecode) {
    struct Case {
        const char* what;
        j2kfix::Image image;
        int type;
    };
    const Case cases[] = {
        {"RGB", j2kfix::pattern(300, 230, 3), kPixelRGB},
        {"grey", j2kfix::pattern(300, 230, 1), kPixelGrey},
        {"16-bit grey", j2kfix::pattern(300, 230, 1, 16), kPixelGrey16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> file = j2kfix::compress(c.image, "-t 128,128 -n 3 -r 10", ".jp2");
        const int channels = int(c.image.components.size());
        const int bits = c.image.bits;
        std::vector<j2kfix::Plane> shapes(size_t(channels), {300, 230, bits, {}});
        const auto ref = j2kfix::decompress(file, ".jp2", -1, 0, shapes);
        ASSERT_EQ(ref.size(), size_t(channels));
        vd_ptr<vd_stream> stream;
        auto loader = loaderOver(file, &stream);
        vd_ptr<vd_FileInfo> info;
        ASSERT_TRUE(loader->getFileInfo(&info));
        EXPECT_EQ(info->getPixelFormat(), c.type);

        vd_ptr<imageContainer> whole;
        whole.attach(newImageContainer());
        ASSERT_TRUE(loader->loadImage(whole.get(), -1));
        EXPECT_EQ(whole->getType(), c.type);
        const uint8_t* data = nullptr;
        int step = 0;
        whole->lockConst(&data, &step);
        int bad = 0;
        for (int y = 0; y < 230; ++y)
            for (int x = 0; x < 300 * channels; ++x) {
                const int want = ref[size_t(x % channels)][size_t(y) * 300 + size_t(x / channels)];
                const int have = bits == 16 ? reinterpret_cast<const uint16_t*>(data + ptrdiff_t(y) * step)[x]
                                            : data[ptrdiff_t(y) * step + x];
                bad += have != want;
            }
        whole->unlock();
        EXPECT_EQ(bad, 0);

        // Strips are 8-bit whatever the depth, in any height across the bands.
        vd_ptr<vd_stripLoader_base> strips;
        ASSERT_TRUE(loader->getStripLoader(&strips));
        ASSERT_TRUE(strips->beginRGB(0, 47, -1));
        int rows = 0, y0 = 0;
        bad = 0;
        while (rows < 230) {
            vd_ptr<imageContainer> strip;
            strip.attach(newImageContainer());
            ASSERT_TRUE(strips->readStripRGB(&rows, strip.get()));
            ASSERT_EQ(strip->getHeight(), rows - y0);
            strip->lockConst(&data, &step);
            for (int y = 0; y < strip->getHeight(); ++y)
                for (int x = 0; x < 300 * channels; ++x) {
                    const int want = ref[size_t(x % channels)][size_t(y0 + y) * 300 + size_t(x / channels)];
                    bad += data[ptrdiff_t(y) * step + x] != (bits == 16 ? want >> 8 : want);
                }
            strip->unlock();
            y0 = rows;
        }
        EXPECT_EQ(bad, 0);
        vd_ptr<imageContainer> more;
        more.attach(newImageContainer());
        EXPECT_FALSE(strips->readStripRGB(&rows, more.get()));
    }
}

// One codestream tile serves 16 output tiles at level 0: eight threads asking for them all
// at once decode it once, and every tile of every level equals the serial read.
TEST(J2KReader, ManyLoaderThreadsShareOneDecodeAndMatchTheSerialRead) {
    const std::vector<uint8_t> file =
        j2kfix::compress(j2kfix::pattern(1024, 1024, 3), "-t 1024,1024 -n 4 -r 20", ".jp2");
    vd_ptr<vd_stream> stream;
    auto loader = loaderOver(file, &stream);
    vd_ptr<vd_tileloader_base> serial, parallel;
    ASSERT_TRUE(loader->getTileLoader(&serial));
    ASSERT_TRUE(loader->getTileLoader(&parallel));
    std::vector<vd_size_pair> sizes;
    serial->getLevelSizes(&sizes, 0);
    ASSERT_EQ(sizes.size(), 2u);  // 1024 (16 tiles of 256 cut from one), 512 (4 cut from one)
    struct Address {
        int x, y, level;
    };
    std::vector<Address> all;
    for (int level = 0; level < 2; ++level) {
        vd_size_pair counts;
        serial->getLevelTileCounts(&counts, level, 0);
        for (int y = 0; y < counts.height; ++y)
            for (int x = 0; x < counts.width; ++x)
                all.push_back({x, y, level});
    }
    auto pixels = [](vd_tileloader_base* l, const Address& a) {
        vd_ptr<imageContainer> t;
        t.attach(newImageContainer());
        std::vector<uint8_t> out;
        if (!l->loadTile(a.x, a.y, a.level, 0, t.get(), kPixelRGB))
            return out;
        out.resize(size_t(t->getWidth()) * size_t(t->getHeight()) * 3);
        t->copyDataTo(out.data(), 0, t->getHeight(), t->getWidth(), t->getWidth() * 3);
        return out;
    };
    std::vector<std::vector<uint8_t>> want, got(all.size());
    for (const Address& a : all)
        want.push_back(pixels(serial.get(), a));
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            for (size_t k = size_t(i); k < all.size(); k += 8)
                got[k] = pixels(parallel.get(), all[k]);
        });
    for (std::thread& t : threads)
        t.join();
    for (size_t k = 0; k < all.size(); ++k) {
        EXPECT_FALSE(got[k].empty()) << k;
        EXPECT_EQ(got[k], want[k]) << k;
    }
    // Two codestream tiles in all (one a level), each decoded once however many asked.
    EXPECT_EQ(static_cast<vd_J2KTileloader*>(parallel.get())->decodesForTesting(), 2);
}

// An image stored as one tile, too large for the decode budget a test sets, is decoded in
// square blocks of output tiles by loaders that fetch ahead of one another, or in strips
// across the tile when one loader reads the tiles in rows (as the strip reader over tiles
// does), each strip decoded once; every tile of every level equals the tile cut from the
// whole-tile decode, with clipped edges.
TEST(J2KReader, OneTileDecodedInBlocksEqualsTheWholeTileDecode) {
    const std::vector<uint8_t> file =
        j2kfix::compress(j2kfix::pattern(2000, 1800, 3), "-t 2000,2000 -n 5 -r 20", ".jp2");
    ASSERT_FALSE(file.empty());
    vd_ptr<vd_stream> stream;
    auto loader = loaderOver(file, &stream);
    vd_ptr<vd_tileloader_base> whole;
    ASSERT_TRUE(loader->getTileLoader(&whole));
    std::vector<vd_size_pair> sizes;
    whole->getLevelSizes(&sizes, 0);
    ASSERT_EQ(sizes.size(), 2u);  // 4 x 4 tiles of 500 cut from the tile, then 2 x 2
    auto pixels = [](vd_tileloader_base* l, int x, int y, int level) {
        vd_ptr<imageContainer> t;
        t.attach(newImageContainer());
        std::vector<uint8_t> out;
        if (!l->loadTile(x, y, level, 0, t.get(), kPixelRGB))
            return out;
        out.resize(size_t(t->getWidth()) * size_t(t->getHeight()) * 3);
        t->copyDataTo(out.data(), 0, t->getHeight(), t->getWidth(), t->getWidth() * 3);
        return out;
    };
    struct Address {
        int x, y, level;
    };
    std::vector<Address> all;
    std::vector<std::vector<uint8_t>> want;
    for (int level = 0; level < 2; ++level) {
        vd_size_pair counts;
        whole->getLevelTileCounts(&counts, level, 0);
        for (int y = 0; y < counts.height; ++y)
            for (int x = 0; x < counts.width; ++x) {
                all.push_back({x, y, level});
                want.push_back(pixels(whole.get(), x, y, level));
                ASSERT_FALSE(want.back().empty());
            }
    }
    vd_ptr<vd_global> global;
    getGlobal(&global);
    const int loaders = global->getLoaderThreads();
    struct Case {
        uint64_t budget;
        int threads;
        int block0, block1;  // output tiles per side of a decode at levels 0 and 1
        int strip0;          // rows of tiles of a strip at level 0
    };
    // 1000 x 1000 RGB planes take 12 MB: blocks of 2 x 2 tiles at level 0, the whole
    // (smaller) tile at level 1; a strip of 2000 x 500 takes as much.
    for (const Case& c : {Case{1, 1, 1, 1, 0}, Case{12u << 20, 1, 2, 2, 1},
                          Case{12u << 20, 4, 2, 2, 1}, Case{1, 4, 1, 1, 0}}) {
        SCOPED_TRACE("budget " + std::to_string(c.budget) + ", threads " + std::to_string(c.threads));
        global->setLoaderThreads(c.threads);
        vd_ptr<vd_tileloader_base> tiles;
        ASSERT_TRUE(loader->getTileLoader(&tiles));
        auto* j2k = static_cast<vd_J2KTileloader*>(tiles.get());
        j2k->setDecodeBudget(c.budget);
        EXPECT_EQ(j2k->blockTilesAt(0), c.block0);
        EXPECT_EQ(j2k->blockTilesAt(1), c.block1);
        EXPECT_EQ(j2k->stripRowsAt(0), c.strip0);
        std::vector<std::vector<uint8_t>> got(all.size());
        std::vector<std::thread> threads;
        for (int i = 0; i < c.threads; ++i)
            threads.emplace_back([&, i] {
                for (size_t k = size_t(i); k < all.size(); k += size_t(c.threads))
                    got[k] = pixels(tiles.get(), all[k].x, all[k].y, all[k].level);
            });
        for (std::thread& t : threads)
            t.join();
        for (size_t k = 0; k < all.size(); ++k)
            EXPECT_EQ(got[k], want[k]) << all[k].x << "," << all[k].y << " level " << all[k].level;
        // Read in rows by one loader: the first block, then the four strips of level 0 once
        // each, then the whole tile of level 1.
        if (c.threads == 1 && c.strip0 > 0)
            EXPECT_EQ(j2k->decodesForTesting(), 6);
    }
    global->setLoaderThreads(loaders);
}

}  // namespace
