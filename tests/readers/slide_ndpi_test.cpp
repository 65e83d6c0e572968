// NDPI tiles cut from restart segments: every tile's coefficients are the strip's own,
// restart markers run D0 to D7 and over again, edge tiles report what they cover, levels
// whose segments don't fit the tile are re-encoded, and broken offsets fail their tile.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>

#include "codecs/jpeg_coefficients.h"
#include "codecs/jpeg_glue.h"
#include "core/imagecontainer.h"
#include "core/rawtile.h"
#include "readers/slide/slide_reader.h"
#include "slide_fixtures.h"

namespace {

using namespace slide_fixtures;

// The stream is handed out through keep because the loader goes on reading from it after this
// returns. The loader is returned even when open fails, so that the caller can read its refusal,
// and opened says whether opening worked.
vd_ptr<SVSTileLoader> openBytes(const std::vector<uint8_t>& bytes, vd_ptr<vd_stream>* keep,
                                bool* opened) {
    *keep = memoryFile(bytes);
    vd_ptr<SVSTileLoader> loader;
    loader.attach(createSVSTileLoader(keep->get()));
    *opened = loader && loader->open();
    return loader;
}

// The second bytes of every marker after the scan header, in order.
std::vector<uint8_t> restartMarkers(const vd_raw_tile& tile) {
    // The walk starts after the 2-byte start marker and steps over each marker segment by its
    // big-endian length plus the 2 marker bytes, until it reaches the scan header.
    const uint8_t* b = tile.getData();
    const size_t n = tile.getSize();
    size_t at = 2;
    while (at + 4 <= n && !(b[at] == 0xFF && b[at + 1] == 0xDA))
        at += 2 + size_t((b[at + 2] << 8) | b[at + 3]);
    std::vector<uint8_t> markers;
    // Scanning starts at the scan header. Every 0xFF followed by 0xD0 to 0xD9 is collected, which
    // gathers the restart markers and the closing end-of-image marker. Stuffed 0xFF 0x00 bytes
    // fall outside that range and are skipped.
    for (size_t i = at + 2; i + 1 < n; ++i)
        if (b[i] == 0xFF && b[i + 1] >= 0xD0 && b[i + 1] <= 0xD9)
            markers.push_back(b[i + 1]);
    return markers;
}

// Decodes a stream with libjpeg; false when the library failed or warned (corrupt data).
bool decodesCleanly(const vd_raw_tile& tile) {
    vd_jpeg_decompress d;
    if (!jpegCreateDecompress(&d))
        return false;
    j_decompress_ptr c = &d.cinfo;
    const uint8_t* bytes = tile.getData();
    const unsigned long length = tile.getSize();
    // warnings stays at -1 unless the lambda runs all the way through finish, so a decode that
    // stops early is never counted as clean, even if jpegRun returns true.
    long warnings = -1;
    long* w = &warnings;
    const bool ok = jpegRun(&d, [c, bytes, length, w] {
        jpeg_mem_src(c, bytes, length);
        jpeg_read_header(c, TRUE);
        jpeg_start_decompress(c);
        // A single output row is allocated from the decoder's image pool, so it is released
        // together with the decompressor. Rows are then read one at a time until the last
        // scanline.
        JSAMPARRAY row = (*c->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(c), JPOOL_IMAGE,
                                                 c->output_width * c->output_components, 1);
        while (c->output_scanline < c->output_height)
            jpeg_read_scanlines(c, row, 1);
        jpeg_finish_decompress(c);
        *w = c->err->num_warnings;
    });
    jpegDestroy(&d);
    return ok && warnings == 0;
}

TEST(SlideNdpi, TilesAreTheStripsOwnCoefficientsWithMarkersRenumbered) {
    int checked = 0, twelve = 0, edges = 0;
    for (const char* name : {"ndpi.ndpi", "ndpi_twelve.ndpi", "ndpi_422.ndpi", "ndpi_444.ndpi"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> file = readFile(path(name));
        vd_ptr<vd_stream> keep;
        bool opened = false;
        vd_ptr<SVSTileLoader> loader = openBytes(file, &keep, &opened);
        ASSERT_TRUE(opened) << loader->refusal();
        // Every fixture in this test must be read in the flavour the NDPI cases expect. Any other
        // flavour would mean the tiles are not cut from restart segments.
        ASSERT_EQ(loader->getFlavour(), 5);
        TIFF* tif = TIFFOpen(path(name).c_str(), "r");
        ASSERT_NE(tif, nullptr);
        for (const auto& [key, entry] : loader->levelMap()) {
            SCOPED_TRACE(key.level);
            const vd_svs_layerInfo& info = entry.info;
            // libtiff is pointed at each level's directory by its file offset, and the level's
            // single strip is read raw, as the source of the coefficients every tile is compared
            // against.
            ASSERT_TRUE(TIFFSetSubDirectory(tif, uint64_t(entry.dir.getOffset())));
            std::vector<uint8_t> strip(size_t(TIFFRawStripSize(tif, 0)));
            ASSERT_EQ(TIFFReadRawStrip(tif, 0, strip.data(), tmsize_t(strip.size())),
                      tmsize_t(strip.size()));
            const lv_test::CoefImage whole = lv_test::readCoefficients(strip.data(), strip.size());
            ASSERT_TRUE(whole.ok);
            // A restart segment is restartInterval MCUs side by side and one MCU row high. With an
            // interval of 4 and 2 x 2 luma sampling, a segment is 4 * 8 * 2 = 64 pixels wide and 8
            // * 2 = 16 high.
            const int segW = int(whole.restartInterval) * 8 * whole.comps[0].h;
            const int segH = 8 * whole.comps[0].v;
            // A level whose tile width isn't a whole number of segments is skipped here, because
            // its tiles can't be the strip's own coefficients. Its pixels are checked in the next
            // test.
            if (info.tileWidth % segW != 0)
                continue;  // re-encoded, below
            for (int y = 0; y < info.tilesDown; ++y)
                for (int x = 0; x < info.tilesAcross; ++x) {
                    SCOPED_TRACE(testing::Message() << "tile " << x << "," << y);
                    vd_ptr<vd_raw_tile> tile;
                    ASSERT_TRUE(loader->getRawTile(x, y, key.level, 0, &tile));
                    ASSERT_EQ(tile->getType(), 7);
                    const lv_test::CoefImage part =
                        lv_test::readCoefficients(tile->getData(), tile->getSize());
                    ASSERT_TRUE(part.ok);
                    // The size of the segments it covers.
                    const int coveredW = std::min(info.tileWidth, (info.width + segW - 1) / segW * segW -
                                                                      x * info.tileWidth);
                    const int coveredH = std::min(info.tileHeight, (info.height + segH - 1) / segH * segH -
                                                                       y * info.tileHeight);
                    EXPECT_EQ(part.width, coveredW);
                    EXPECT_EQ(part.height, coveredH);
                    int w = 0, h = 0;
                    tile->getImageSize(&w, &h);
                    EXPECT_EQ(w, coveredW);
                    EXPECT_EQ(h, coveredH);
                    // This counts tiles that are cut short at the bottom. The test requires at
                    // least one, so the edge case can't go untested.
                    edges += coveredH < info.tileHeight;
                    for (size_t i = 0; i < part.comps.size(); ++i) {
                        const auto& pc = part.comps[i];
                        const auto& wc = whole.comps[i];
                        // This is the tile's first block in the strip, scaled for subsampled
                        // components. For a component with h 1 against a luma h of 2, tile x 1 of
                        // width 256 starts at block 256 / 8 * 1 / 2 = 16.
                        const int bx0 = x * info.tileWidth / 8 * pc.h / whole.comps[0].h;
                        const int by0 = y * info.tileHeight / 8 * pc.v / whole.comps[0].v;
                        // The strip's padding blocks below its last row aren't handed out by
                        // the library: compare the blocks both have.
                        for (int by = 0; by < std::min(pc.hb, wc.hb - by0); ++by)
                            for (int bx = 0; bx < std::min(pc.wb, wc.wb - bx0); ++bx)
                                ASSERT_EQ(std::memcmp(pc.block(bx, by), wc.block(bx0 + bx, by0 + by),
                                                      64 * sizeof(JCOEF)),
                                          0)
                                    << "component " << i << " block " << bx << "," << by;
                    }
                    // The test expects one restart marker for each segment the tile covers,
                    // numbered modulo 8, followed by the end marker. With 12 segments that is D0
                    // to D7, then D0 to D3, then D9.
                    const int segments = (coveredW / segW) * (coveredH / segH);
                    std::vector<uint8_t> expected;
                    for (int k = 0; k < segments; ++k)
                        expected.push_back(uint8_t(0xD0 + k % 8));
                    expected.push_back(0xD9);
                    EXPECT_EQ(restartMarkers(*tile), expected);
                    // The renumbered stream must also decode without a single libjpeg warning,
                    // which checks that the markers and the data between them are consistent.
                    EXPECT_TRUE(decodesCleanly(*tile));
                    // A tile of 12 segments is one whose numbering wraps from D7 back to D0. At
                    // least one such tile must be seen, and the test as a whole must check more
                    // than 40 tiles.
                    twelve += segments == 12;
                    ++checked;
                }
        }
        TIFFClose(tif);
    }
    EXPECT_GT(checked, 40);
    EXPECT_GT(twelve, 0);
    EXPECT_GT(edges, 0);
}

TEST(SlideNdpi, DecodedTilesMatchTheSourceAlsoWhenReencoded) {
    const std::vector<uint8_t> file = readFile(path("ndpi.ndpi"));
    vd_ptr<vd_stream> keep;
    bool opened = false;
    vd_ptr<SVSTileLoader> loader = openBytes(file, &keep, &opened);
    ASSERT_TRUE(opened);
    struct Case {
        int level, width, height, seed;
    };
    // Level 2's 48-pixel segments don't divide the 128-pixel tiles: re-encoded at 90.
    for (const Case& c : {Case{0, 512, 360, 11}, Case{2, 144, 90, 13}}) {
        SCOPED_TRACE(c.level);
        vd_size_pair grid, tile;
        // The tile grid and the tile size come from the loader itself, so the level's sizes in the
        // case are used only for the expected pixels.
        loader->getLevelTileCounts(&grid, c.level, 0);
        loader->getTileSize(&tile, 0);
        for (int y = 0; y < grid.height; ++y)
            for (int x = 0; x < grid.width; ++x) {
                imageContainer dst;
                ASSERT_TRUE(loader->loadTile(x, y, c.level, 0, &dst, kPixelRGB));
                // Edge tiles are cut to the level. At level 2, which is 144 wide in 128-pixel
                // tiles, the second tile is 144 - 128 = 16 pixels wide.
                ASSERT_EQ(dst.getWidth(), std::min(tile.width, c.width - x * tile.width));
                ASSERT_EQ(dst.getHeight(), std::min(tile.height, c.height - y * tile.height));
                const uint8_t* data = nullptr;
                int step = 0;
                // step is the row stride in bytes, so pixels are addressed as py * step + px * 3
                // rather than assuming rows are packed.
                dst.lockConst(&data, &step);
                double sum = 0;
                for (int py = 0; py < dst.getHeight(); ++py)
                    for (int px = 0; px < dst.getWidth(); ++px) {
                        uint8_t rgb[3];
                        sourcePixel(x * tile.width + px, y * tile.height + py, c.width, c.height,
                                    c.seed, rgb);
                        for (int k = 0; k < 3; ++k)
                            sum += std::abs(int(data[py * step + px * 3 + k]) - int(rgb[k]));
                    }
                dst.unlock();
                // Whether a tile was cut from segments or re-encoded, its mean absolute error per
                // sample must stay under 5.
                EXPECT_LT(sum / (dst.getWidth() * dst.getHeight() * 3.0), 5.0);
            }
    }
}

TEST(SlideNdpi, BrokenOffsetsFailTheirTilesOrTheLevel) {
    const std::vector<uint8_t> file = readFile(path("ndpi.ndpi"));
    vd_ptr<vd_stream> keep;
    bool opened = false;
    vd_ptr<SVSTileLoader> probe = openBytes(file, &keep, &opened);
    ASSERT_TRUE(opened);
    // findItem is called on a non-const directory, so the first directory is cast. The test only
    // reads the entry's value offset and position through it; the damaged copies are made from
    // file.
    auto& first = const_cast<vd_svs_ifdDir_read&>(probe->directories().front());
    vd_svs_ifdItem_read& offsets = first.findItem(65426);
    // values is the file offset of the offset list. entry is where the tag's directory entry
    // starts, so entry + 4 is its count field in the classic 12-byte entry.
    const size_t values = size_t(offsets.getValueOffset());
    const size_t entry = size_t(offsets.getPosition());
    ASSERT_GT(values, 0u);
    // word takes a copy of the bytes and writes v little-endian at offset at, so every case starts
    // from the undamaged file.
    auto word = [&](std::vector<uint8_t> bytes, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes[at + size_t(i)] = uint8_t(v >> (8 * i));
        return bytes;
    };
    // value reads the i-th 32-bit offset of the list from the undamaged file. It is used to shift
    // segment 1's start by 5 bytes.
    auto value = [&](size_t i) {
        return uint32_t(file[values + 4 * i]) | uint32_t(file[values + 4 * i + 1]) << 8 |
               uint32_t(file[values + 4 * i + 2]) << 16 | uint32_t(file[values + 4 * i + 3]) << 24;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool opens;
    };
    const Case cases[] = {
        // Segment 0 ends inside entropy-coded data.
        {"an end off its marker", word(file, values + 4, value(1) + 5), true},
        // Segment 0 ends before it starts.
        {"an end before its start", word(file, values + 4, 0), true},
        {"a start past the strip", word(file, values, 0x7FFFFFFF), true},
        // One offset fewer than the level has segments: the level can't be cut.
        {"an offset count that is not the segment count", word(file, entry + 4, 91), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vd_ptr<vd_stream> s;
        vd_ptr<SVSTileLoader> loader = openBytes(c.bytes, &s, &opened);
        // A level that can't be cut must leave the file either unopened or opened as another
        // flavour, so no tile of it is handed out as a cut tile.
        if (!c.opens) {
            EXPECT_TRUE(!opened || loader->getFlavour() != 5);
            continue;
        }
        ASSERT_TRUE(opened);
        vd_ptr<vd_raw_tile> tile;
        imageContainer dst;
        // Damage to the first segments must fail tile 0,0 of level 0, both raw and decoded. Tile
        // 2,1 of the same level and tile 0,0 of level 1 must still read, so each failure stays
        // with the tiles that use the broken offsets.
        EXPECT_FALSE(loader->getRawTile(0, 0, 0, 0, &tile));
        EXPECT_FALSE(loader->loadTile(0, 0, 0, 0, &dst, kPixelRGB));
        EXPECT_TRUE(loader->getRawTile(2, 1, 0, 0, &tile));
        EXPECT_TRUE(loader->getRawTile(0, 0, 1, 0, &tile));
    }
}

}  // namespace
