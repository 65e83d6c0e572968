/*
 * Tests a tiled pyramid writer by writing levels in memory, reading the result back as BigTIFF
 * directories, and checking the header bytes, directory entries, tile offsets and the decoded or
 * copied JPEG tiles. writePyramid builds a writer through newWriter, feeds it every tile of every
 * level, and returns the bytes along with the finish result and the error text. parse walks the
 * directory chain, and tilesOf cuts each tile's bytes out using its offset and count entries.
 * Further tests cover threaded writing, reading by libtiff and the slide reader, duplicate and
 * stray tiles, reported failures, aborting, and how writer threads start and report waiting jobs.
 */
#include "formats/tiff_pyramid_writer.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/stream.h"
#include "folder_fixtures.h"
#include "platform/checked.h"
#include "formats/tiff_directory.h"
#include "formats/tiff_stream.h"
#include "pil_pages.h"
#include "readers/slide/slide_reader.h"
#include "../codecs/jpeg_coefficients.h"
#include "codecs/jpeg_stream_info.h"
#include "support/container_fixtures.h"
#include "support/jpeg_fixtures.h"

namespace {

// A pyramid of levels (largest first) for the writer, with its tile size.
struct Geometry {
    // Square tile edge in pixels; each level is split into ceilDiv(width, tile) by ceilDiv(height,
    // tile) tiles.
    int tile = 256;
    // Index 0 is the largest level and becomes the first directory; newWriter numbers it top, so
    // the writer's level numbers count up from the smallest level, which is level 0.
    std::vector<std::pair<int, int>> levels;  // width, height
};

// Writer settings handed to newWriter; in the cases below compression 7 gives JPEG and 34933 PNG,
// while layout 3 gives photometric 6, layout 4 RGB and layout 6 grey.
struct Options {
    int compression = 7;
    int subsampling = 4;
    int layout = 3;
    // Writer thread limit; tests compare 0 with 2 or 4 to show that the tile content comes out
    // alike.
    int threads = 0;
};

// Rounds the quotient up for positive a and b, so ceilDiv(1000, 256) is 4: three whole tiles and
// one that is 232 pixels wide.
int ceilDiv(int a, int b) { return (a + b - 1) / b; }

// Writes every tile of every level (pixel tiles of the cropped size) and finishes.
struct Written {
    // Whole stream contents after finish, header included.
    std::vector<uint8_t> bytes;
    bool finished = false;
    // getErrorText after finish; streamed into the failure message when finished is false.
    std::string errors;
};

// The pattern depends only on the byte index and the seed, so a test can rebuild the exact pixels
// it gave a tile and compare them with the decoded result; tiles whose column, row and level add
// up alike share pixels. Grey gets one channel per pixel and every other type three.
vd_ptr<vd_image_container_base> tilePixels(int w, int h, int seed, int type = kPixelRGB) {
    const int channels = type == kPixelGrey ? 1 : 3;
    std::vector<uint8_t> px(size_t(w) * h * channels);
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = uint8_t((i * 7 + size_t(seed) * 31) % 251);
    return lv_test::makeContainer(type, w, h, px);
}

// Tile size, compression, subsampling and layout are set before beginTiledImage opens the largest
// level. Each further entry i is added as level top - i, so three levels map to 2, 1 and 0. EXPECT
// rather than ASSERT lets the writer still be returned.
vd_ptr<vd_svs_saver> newWriter(vd_stream* s, const Geometry& g, const Options& o) {
    vd_ptr<vd_svs_saver> w;
    EXPECT_TRUE(createSvsSaver(s, &w));
    w->setThreadLimit(o.threads);
    w->setCompression(o.compression);
    w->setLVXMode(true);
    w->setTileSize(g.tile, g.tile);
    w->setSubsampling(o.subsampling);
    w->setSampleLayout(o.layout);
    const int top = int(g.levels.size()) - 1;
    EXPECT_TRUE(w->beginTiledImage(g.levels[0].first, g.levels[0].second, top, 80, nullptr));
    for (size_t i = 1; i < g.levels.size(); ++i)
        EXPECT_TRUE(w->addLevel(top - int(i), g.levels[i].first, g.levels[i].second, 80, nullptr));
    return w;
}

Written writePyramid(const Geometry& g, const Options& o) {
    vd_ptr<vd_stream> s = lv_test::memoryStream();
    vd_ptr<vd_svs_saver> w = newWriter(s, g, o);
    const int top = int(g.levels.size()) - 1;
    // Smallest level first, tiles row by row: the order hardly matters to the file.
    for (int i = top; i >= 0; --i) {
        const auto [lw, lh] = g.levels[size_t(i)];
        for (int r = 0; r < ceilDiv(lh, g.tile); ++r) {
            for (int c = 0; c < ceilDiv(lw, g.tile); ++c) {
                // Edge tiles are cropped: at width 1000 with tile 256, column 3 gets 1000 - 768 =
                // 232 pixels.
                const int tw = std::min(g.tile, lw - c * g.tile);
                const int th = std::min(g.tile, lh - r * g.tile);
                // The seed c + r + i lets tests rebuild these pixels; the grey layout 6 passes
                // pixel type code 6 and every other layout passes 4.
                EXPECT_TRUE(w->addTile(c, r, top - i, tilePixels(tw, th, c + r + i, o.layout == 6 ? 6 : 4)));
            }
        }
    }
    Written out;
    // Called before the error text and bytes are read, since the tests check the result of
    // finishing.
    out.finished = w->finish();
    out.errors = w->getErrorText();
    out.bytes = lv_test::streamBytes(s);
    return out;
}

// A written file read back through the directory reader.
struct Parsed {
    // Owned copy of the file the memory stream reads from, kept inside the heap-held Parsed so it
    // lives as long as the reader that uses it.
    std::vector<uint8_t> bytes;
    vd_svs_stream_read reader;
    std::vector<vd_svs_ifdDir_read> dirs;
    // True only when the header is BigTIFF and every directory in the chain was read.
    bool ok = false;
};

std::unique_ptr<Parsed> parse(const std::vector<uint8_t>& bytes) {
    auto p = std::make_unique<Parsed>();
    p->bytes = bytes;
    vd_ptr<vd_stream> s;
    EXPECT_EQ(createMemoryStream(p->bytes.data(), p->bytes.size(), &s), kStreamOk);
    p->reader.setStream(s.get());
    // Needs the 16-byte BigTIFF header, with the little-endian version word 43 at byte 2 and the
    // first directory offset as a 64-bit value at byte 8; anything else leaves ok false.
    if (bytes.size() < 16 || vd_le16(&bytes[2]) != 43)
        return p;
    int64_t offset = int64_t(vd_le64(&bytes[8]));
    // Follows next-directory offsets until one is 0; the limit of 32 stops a chain that loops back
    // on itself.
    while (offset != 0 && p->dirs.size() < 32) {
        vd_svs_ifdDir_read dir;
        dir.setBigTiff(true);
        dir.setOffset(offset);
        // A directory that fails to read returns with ok false and only the directories read so
        // far.
        if (!dir.read(&p->reader))
            return p;
        offset = dir.getNextOffset();
        p->dirs.push_back(dir);
    }
    p->ok = true;
    return p;
}

std::vector<uint16_t> tagsOf(const vd_svs_ifdDir_read& dir) {
    std::vector<uint16_t> tags;
    for (const auto& e : dir.getItems())
        tags.push_back(e.getTag());
    return tags;
}

// Every tile's bytes by (directory, index).
std::map<std::pair<int, int>, std::vector<uint8_t>> tilesOf(Parsed& p) {
    std::map<std::pair<int, int>, std::vector<uint8_t>> out;
    for (size_t d = 0; d < p.dirs.size(); ++d) {
        // Entries 324 and 325 hold the byte offset and byte count of each tile, in row-major
        // order; their data is loaded before values are read by index.
        vd_svs_ifdItem_read& offsets = p.dirs[d].findItem(324);
        vd_svs_ifdItem_read& counts = p.dirs[d].findItem(325);
        offsets.getData(&p.reader);
        counts.getData(&p.reader);
        for (int32_t i = 0; i < offsets.getCount(); ++i) {
            int64_t at = 0, n = 0;
            EXPECT_TRUE(offsets.getLong8At(&at, i) && counts.getLong8At(&n, i));
            // An empty or out-of-file tile fails here and is left out of the map, so later lookups
            // with at() fail as well.
            EXPECT_GT(n, 0);
            EXPECT_TRUE(vd_platform::rangeWithin(uint64_t(at), uint64_t(n), p.bytes.size()));
            if (n > 0 && vd_platform::rangeWithin(uint64_t(at), uint64_t(n), p.bytes.size()))
                out[{int(d), i}] = std::vector<uint8_t>(p.bytes.begin() + at, p.bytes.begin() + at + n);
        }
    }
    return out;
}

// A JPEG stream's frame header, parsed from a copy of its bytes.
vd_jpeg_stream_info parsed(const std::vector<uint8_t>& bytes) {
    vd_jpeg_stream_info info;
    info.init();
    // Fills width and height from the frame header; used where only the declared size matters.
    info.scanMarkers(bytes.data(), uint32_t(bytes.size()));
    return info;
}

// Tiles per level at 256 pixels: 4 x 3, 2 x 2 and 1 x 1, 17 in all.
const Geometry kThreeLevels{256, {{1000, 700}, {500, 350}, {250, 175}}};

TEST(TiffPyramidWriter, LvxLayoutByteByByte) {
    const Written w = writePyramid(kThreeLevels, {});
    ASSERT_TRUE(w.finished) << w.errors;
    const std::vector<uint8_t>& b = w.bytes;
    ASSERT_GE(b.size(), 16u);
    // Little-endian "II", version 43 for BigTIFF, offset size 8, a zero word, then the first
    // directory at byte 16, right after the header.
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 16),
              (std::vector<uint8_t>{'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0}));
    auto p = parse(b);
    ASSERT_TRUE(p->ok);
    ASSERT_EQ(p->dirs.size(), 3u);
    // Size of one directory with 16 entries: an 8-byte entry count, 16 entries of 20 bytes and an
    // 8-byte next offset make 16 + 320 = 336 bytes, and the three directories follow one another
    // from byte 16.
    constexpr int64_t D = 16 + 20 * 16;
    const std::vector<uint16_t> tags{254, 256, 257, 258, 259, 262, 270, 274, 277, 284, 322, 323,
                                     324, 325, 530, 32997};
    // ceilDiv of each level by 256: 1000 x 700 gives 4 x 3, 500 x 350 gives 2 x 2, and 250 x 175
    // gives 1 x 1.
    const int across[3] = {4, 2, 1}, down[3] = {3, 2, 1};
    for (int d = 0; d < 3; ++d) {
        SCOPED_TRACE(d);
        vd_svs_ifdDir_read& dir = p->dirs[size_t(d)];
        EXPECT_EQ(dir.getOffset(), 16 + d * D);
        EXPECT_EQ(dir.getNextOffset(), d < 2 ? 16 + (d + 1) * D : 0);
        EXPECT_EQ(tagsOf(dir), tags);
        EXPECT_EQ(dir.getImageWidth(), kThreeLevels.levels[size_t(d)].first);
        EXPECT_EQ(dir.getTilesAcross(), across[d]);
        EXPECT_EQ(dir.getTilesDown(), down[d]);
        EXPECT_EQ(dir.getPixelFormat(&p->reader), 3);
        const std::vector<uint8_t>& sub = dir.findItem(530).getData(&p->reader);
        // The default subsampling option 4 is stored as horizontal 2 and vertical 2, each as a
        // little-endian 16-bit value.
        EXPECT_EQ(sub, (std::vector<uint8_t>{2, 0, 2, 0}));
        int32_t v = 0;
        EXPECT_TRUE(dir.findItem(259).getLong(&v));
        EXPECT_EQ(v, 7);
        const std::vector<uint8_t>& text = dir.findItem(270).getData(&p->reader);
        EXPECT_STREQ(reinterpret_cast<const char*>(text.data()), "Created by Veldran Services");
    }
    // One tile: offsets and counts in their entries. Two tiles (a 2 x 1 level would do; the
    // 2 x 2 level holds four): offsets out of line.
    EXPECT_EQ(p->dirs[2].findItem(324).getValueOffset(), 0);
    EXPECT_EQ(p->dirs[2].findItem(325).getValueOffset(), 0);
    EXPECT_NE(p->dirs[1].findItem(324).getValueOffset(), 0);

    // Tiles: even offsets, inside the file after the directories, never overlapping, each a
    // JPEG of the whole tile size, as TIFF wants them: a right-edge tile of 232 x 256 pixels
    // is stored as a 256 x 256 image, the tile at its top left.
    const auto tiles = tilesOf(*p);
    EXPECT_EQ(tiles.size(), 12u + 4 + 1);
    std::vector<std::pair<int64_t, int64_t>> spans;
    for (size_t d = 0; d < 3; ++d) {
        vd_svs_ifdItem_read& offsets = p->dirs[d].findItem(324);
        vd_svs_ifdItem_read& counts = p->dirs[d].findItem(325);
        for (int32_t i = 0; i < offsets.getCount(); ++i) {
            int64_t at = 0, n = 0;
            offsets.getLong8At(&at, i);
            counts.getLong8At(&n, i);
            EXPECT_EQ(at % 2, 0);
            // Tile data starts no earlier than the end of the three directories, at 16 + 3 * 336 =
            // 1024.
            EXPECT_GE(at, 16 + 3 * D);
            spans.push_back({at, at + n});
            const auto [lw, lh] = kThreeLevels.levels[d];
            // Tile indices are row-major: in the 4 x 3 level, index 6 is column 2 of row 1.
            const int c = i % p->dirs[d].getTilesAcross(), r = i / p->dirs[d].getTilesAcross();
            int w = 0, h = 0;
            const auto px = lv_test::decodeJpeg(tiles.at({int(d), i}), JCS_RGB, &w, &h);
            EXPECT_EQ(w, 256);
            EXPECT_EQ(h, 256);
            // Only the real tile area is compared. Decoded rows are 256 * 3 bytes apart and the
            // given ones tw * 3, so tile 3 of level 0 compares 232 x 256 pixels.
            const int tw = std::min(256, lw - c * 256), th = std::min(256, lh - r * 256);
            const auto given = lv_test::contents(tilePixels(tw, th, c + r + int(d), kPixelRGB));
            double sum = 0;
            for (int y = 0; y < th && !px.empty(); ++y)
                for (int x = 0; x < tw * 3; ++x)
                    sum += std::abs(int(px[size_t(y) * 256 * 3 + size_t(x)]) -
                                    int(given[size_t(y) * tw * 3 + size_t(x)]));
            // JPEG is lossy, so the mean absolute difference per sample is bounded rather than
            // required to be zero.
            EXPECT_LT(sum / (tw * th * 3), 40.0) << "tile " << i << " of level " << d;
        }
    }
    // Once sorted by start, each span must end at or before the next one begins, so no two tiles
    // share bytes.
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i)
        EXPECT_LE(spans[i - 1].second, spans[i].first);
}

// Copied JPEG tiles are whole too. An edge tile cut to its level's edge (folders, LVP files
// and older LVX files store them so) is padded on its coefficients, its own blocks kept; a
// whole one, as other writers' tiled TIFFs hold them, is stored byte for byte. Tiles given as
// planes are coded whole like pixel tiles. Alike with and without writer threads.
TEST(TiffPyramidWriter, CopiedAndPlaneEdgeTilesAreStoredWhole) {
    // One level of 300 x 200 in 128-pixel tiles gives 3 x 2 tiles, with a 44-pixel right column
    // and a 72-pixel bottom row.
    const Geometry g{128, {{300, 200}}};
    for (int threads : {0, 2}) {
        SCOPED_TRACE(testing::Message() << threads << " writer threads");
        vd_ptr<vd_stream> s = lv_test::memoryStream();
        vd_ptr<vd_svs_saver> w = newWriter(s, g, {7, 4, 3, threads});
        // Holds only the copied tiles, keyed by index r * 3 + c; plane tiles have no entry here.
        std::map<int, std::vector<uint8_t>> given;  // by tile index
        auto copied = [&](int c, int r, int tw, int th) {
            lv_test::JpegSpec spec;
            spec.width = tw;
            spec.height = th;
            // Quality differs per tile, so each copied stream is distinct.
            spec.quality = 70 + c + r;
            given[r * 3 + c] = lv_test::makeJpeg(spec);
            vd_ptr<vd_raw_tile> raw;
            EXPECT_TRUE(createRawTile(&raw) &&
                        raw->allocate(uint32_t(given[r * 3 + c].size()), tw, th));
            std::memcpy(raw->getData(), given[r * 3 + c].data(), given[r * 3 + c].size());
            // Type 7 marks the raw bytes as JPEG, matching the writer's compression.
            raw->setType(7);
            EXPECT_TRUE(w->addRawTile(c, r, 0, raw));
        };
        copied(0, 0, 128, 128);
        copied(2, 0, 44, 128);   // cut at the right edge
        copied(2, 1, 128, 128);  // whole, at the corner
        copied(0, 1, 128, 72);   // cut at the bottom edge
        const auto planes = [](int tw, int th) {
            // Chroma planes are half size rounded up, so 128 x 72 planes come with 64 x 36 chroma.
            std::vector<uint8_t> y(size_t(tw) * th, 90), c(size_t((tw + 1) / 2) * ((th + 1) / 2), 140);
            return std::array<vd_ptr<vd_image_container_base>, 3>{
                lv_test::makeContainer(kPixelPlaneY, tw, th, y),
                lv_test::makeContainer(kPixelPlaneCb, (tw + 1) / 2, (th + 1) / 2, c),
                lv_test::makeContainer(kPixelPlaneCr, (tw + 1) / 2, (th + 1) / 2, c)};
        };
        const auto p1 = planes(128, 128), p2 = planes(128, 72);
        EXPECT_TRUE(w->addTilePlanes(1, 0, 0, p1[0], p1[1], p1[2], 4));
        EXPECT_TRUE(w->addTilePlanes(1, 1, 0, p2[0], p2[1], p2[2], 4));
        ASSERT_TRUE(w->finish()) << w->getErrorText();
        auto p = parse(lv_test::streamBytes(s));
        ASSERT_TRUE(p->ok);
        const auto tiles = tilesOf(*p);
        ASSERT_EQ(tiles.size(), 6u);
        for (const auto& [key, bytes] : tiles) {
            SCOPED_TRACE(testing::Message() << "tile " << key.second);
            // Every stored tile, copied or coded, must declare the whole 128 x 128 tile in its
            // frame header.
            const auto info = parsed(bytes);
            EXPECT_EQ(info.width, 128);
            EXPECT_EQ(info.height, 128);
            const auto it = given.find(key.second);
            if (it == given.end())
                continue;
            const auto& source = it->second;
            const auto sourceInfo = parsed(source);
            // A source that was already whole must come through unchanged. A cut one must keep its
            // own coefficient blocks, and compareBlocks returns an empty string when they match.
            if (sourceInfo.width == 128 && sourceInfo.height == 128) {
                EXPECT_EQ(bytes, source);
            } else {
                EXPECT_EQ(lv_test::compareBlocks(lv_test::readCoefficients(source.data(), source.size()),
                                                 lv_test::readCoefficients(bytes.data(), bytes.size())),
                          "");
            }
        }
    }
}

TEST(TiffPyramidWriter, EntriesBySubsamplingCompressionAndLayout) {
    struct Case {
        const char* name;
        Options o;
        // Expected directory entry count: 15 without a subsampling entry, 16 with one.
        size_t entries;
        int photometric;
        std::vector<uint8_t> subsampling;  // empty: no entry
    };
    // Options are {compression, subsampling, layout, threads}. Subsampling 5 and PNG write no
    // sampling entry, while RGB and grey state 1 x 1.
    const Case cases[] = {
        {"JPEG YCbCr, source subsampling", {7, 5, 3, 0}, 15, 6, {}},
        {"JPEG YCbCr 4:2:2", {7, 2, 3, 0}, 16, 6, {2, 0, 1, 0}},
        {"JPEG RGB is never subsampled", {7, 4, 4, 0}, 16, 2, {1, 0, 1, 0}},
        {"JPEG grey", {7, 5, 6, 0}, 16, 1, {1, 0, 1, 0}},
        {"PNG", {34933, 4, 3, 0}, 15, 2, {}},
    };
    const Geometry g{256, {{300, 200}, {150, 100}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Written w = writePyramid(g, c.o);
        ASSERT_TRUE(w.finished) << w.errors;
        auto p = parse(w.bytes);
        ASSERT_TRUE(p->ok);
        ASSERT_EQ(p->dirs.size(), 2u);
        for (auto& dir : p->dirs) {
            EXPECT_EQ(dir.getItems().size(), c.entries);
            int32_t v = 0;
            EXPECT_TRUE(dir.findItem(262).getLong(&v));
            EXPECT_EQ(v, c.photometric);
            EXPECT_EQ(dir.findItem(530).getData(&p->reader), c.subsampling);
        }
        // The tiles hold the sampling the directory states (2 x 2 when it states none).
        const auto tiles = tilesOf(*p);
        ASSERT_FALSE(tiles.empty());
        // Only JPEG colour tiles are checked: the largest horizontal and vertical sampling factors
        // in the frame header must match the entry, or be 2 x 2 when there is none.
        if (c.o.compression == 7 && c.o.layout != 6) {
            vd_jpeg_stream_info info;
            info.data = tiles.begin()->second.data();
            info.length = uint32_t(tiles.begin()->second.size());
            info.parse(false);
            const int h = c.subsampling.empty() ? 2 : c.subsampling[0];
            const int v = c.subsampling.empty() ? 2 : c.subsampling[2];
            EXPECT_EQ(info.maxH, h);
            EXPECT_EQ(info.maxV, v);
        }
    }
}

TEST(TiffPyramidWriter, SameContentWithAndWithoutWriterThreads) {
    const Written none = writePyramid(kThreeLevels, {});
    Options threaded;
    threaded.threads = 4;
    const Written some = writePyramid(kThreeLevels, threaded);
    ASSERT_TRUE(none.finished && some.finished) << some.errors;
    auto a = parse(none.bytes), b = parse(some.bytes);
    ASSERT_TRUE(a->ok && b->ok);
    // Compares the tile bytes by directory and index and the file sizes, not the whole files byte
    // for byte.
    EXPECT_EQ(tilesOf(*a), tilesOf(*b));
    EXPECT_EQ(none.bytes.size(), some.bytes.size());
}

TEST(TiffPyramidWriter, FilesOpenInLibtiff) {
    foldertest::ScratchFolder scratch;
    // Silences libtiff warnings so that only failures show.
    TIFFSetWarningHandler(nullptr);
    const Geometry g{256, {{512, 512}, {256, 256}}};
    for (int layout : {3, 4}) {
        Options o;
        o.layout = layout;
        const Written w = writePyramid(g, o);
        ASSERT_TRUE(w.finished) << w.errors;
        const std::string path = scratch / ("pyramid" + std::to_string(layout) + ".lvx");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(w.bytes.data()), std::streamsize(w.bytes.size()));
        TIFF* tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        EXPECT_TRUE(TIFFIsBigTIFF(tif));
        int dirs = 0;
        // Walks every directory libtiff finds, checking the width against the level and that the
        // top-left tile decodes to RGBA.
        do {
            uint32_t width = 0;
            TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
            EXPECT_EQ(width, uint32_t(g.levels[size_t(dirs)].first));
            std::vector<uint32_t> rgba(256 * 256);
            EXPECT_EQ(TIFFReadRGBATile(tif, 0, 0, rgba.data()), 1) << "layout " << layout;
            ++dirs;
        } while (TIFFReadDirectory(tif));
        EXPECT_EQ(dirs, 2);
        TIFFClose(tif);
        // pil::pages lists each page's size and mode as a second, independent reader sees them.
        EXPECT_EQ(pil::pages(path), "512 512 RGB\n256 256 RGB\n");
        // Our slide reader takes it for one of our own LVX files.
        vd_ptr<vd_stream> stream;
        ASSERT_EQ(openReadStream(path, &stream), 0);
        vd_ptr<SVSTileLoader> slide;
        ASSERT_TRUE(openSVSTileLoader(stream.get(), &slide));
        EXPECT_EQ(slide->getFlavour(), kSlideLvx);
        std::vector<vd_size_pair> sizes;
        slide->getLevelSizes(&sizes, 0);
        EXPECT_EQ(sizes, (std::vector<vd_size_pair>{{512, 512}, {256, 256}}));
    }
}

TEST(TiffPyramidWriter, TagsDescriptionAndDuplicates) {
    vd_ptr<vd_stream> s = lv_test::memoryStream();
    // At 256 pixels, level 1 (300 x 200) has two tiles and level 0 (150 x 100) has one.
    const Geometry g{256, {{300, 200}, {150, 100}}};
    vd_ptr<vd_svs_saver> w = newWriter(s, g, {});
    w->setAsciiTag(305, "lumivex test");
    w->setAsciiTag(306, "2026:01:01 00:00:00");
    w->setDescription("a pyramid of tests");
    // Each tile is offered twice; the second offer must be accepted without error.
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_TRUE(w->addTile(0, 0, 1, tilePixels(256, 200, 1)));
        EXPECT_TRUE(w->addTile(1, 0, 1, tilePixels(44, 200, 2)));
        EXPECT_TRUE(w->addTile(0, 0, 0, tilePixels(150, 100, 3)));
    }
    // Level 7 has no directory, so the tile is accepted but not stored.
    EXPECT_TRUE(w->addTile(0, 0, 7, tilePixels(10, 10, 3))) << "a level without directory";
    ASSERT_TRUE(w->finish()) << w->getErrorText();
    auto p = parse(lv_test::streamBytes(s));
    ASSERT_TRUE(p->ok);
    ASSERT_EQ(p->dirs.size(), 2u);
    const auto& software = p->dirs[0].findItem(305).getData(&p->reader);
    EXPECT_STREQ(reinterpret_cast<const char*>(software.data()), "lumivex test");
    // Entry 306, given through setAsciiTag, is absent from the file, and entry 305 appears only in
    // the first directory.
    EXPECT_FALSE(p->dirs[0].findItem(306).isValid());
    EXPECT_FALSE(p->dirs[1].findItem(305).isValid());
    const auto& text = p->dirs[0].findItem(270).getData(&p->reader);
    EXPECT_STREQ(reinterpret_cast<const char*>(text.data()), "a pyramid of tests");
    // Every tile once: the file holds three tiles' bytes.
    EXPECT_EQ(tilesOf(*p).size(), 3u);
    int64_t end = 0;
    for (auto& [key, bytes] : tilesOf(*p))
        end += int64_t(bytes.size());
    // The bound is the header, two directories of 17 entries, the tile bytes found, and 200 bytes
    // of slack.
    EXPECT_LT(int64_t(p->bytes.size()), 16 + 2 * (16 + 20 * 17) + end + 200);
}

TEST(TiffPyramidWriter, FailuresAreReported) {
    const Geometry g{256, {{300, 200}, {150, 100}}};
    struct Case {
        const char* name;
        Options o;
        // Returns true when the writer behaved as the case expects before finish; some cases
        // expect addTile itself to refuse.
        bool (*act)(vd_svs_saver*);
        // Substring looked for in the error text; the empty string is found in any text, so that
        // case only checks that finish fails.
        std::string error;  // in the writer's error text
    };
    const Case cases[] = {
        {"a tile never written", {}, [](vd_svs_saver* w) {
             // Level 1 is 300 pixels wide, so its tile 1,0 is left unwritten.
             return w->addTile(0, 0, 1, tilePixels(256, 200, 1)) &&
                    w->addTile(0, 0, 0, tilePixels(150, 100, 3));
         }, "Tile 1,0 of level 1 was never written\n"},
        {"no encoder for the compression", {33003, 4, 3, 0}, [](vd_svs_saver* w) {
             return !w->addTile(0, 0, 1, tilePixels(256, 200, 1));
         }, "No encoder for tile compression 33003\n"},
        {"a tile that cannot be encoded", {7, 4, 3, 2}, [](vd_svs_saver* w) {
             // JPEG has no 16-bit form.
             vd_ptr<vd_image_container_base> deep;
             // A 16-bit RGB container of zeroes. With two threads, addTile accepts it and the
             // encoding failure shows up at finish.
             createImageContainer(&deep);
             deep->create(kPixelRGB48, 16, 16, false);
             deep->fillZero();
             return w->addTile(0, 0, 0, deep);
         }, "Tile encoding of 0,0 failed\n"},
        {"a tile larger than the tile size", {}, [](vd_svs_saver* w) {
             // 300 pixels exceed the 256-pixel tile, so addTile must refuse.
             return !w->addTile(0, 0, 1, tilePixels(300, 200, 1));
         }, ""},
        {"nothing offered", {}, [](vd_svs_saver*) { return true; }, "No tiles were written\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vd_ptr<vd_stream> s = lv_test::memoryStream();
        vd_ptr<vd_svs_saver> w = newWriter(s, g, c.o);
        // Stderr is captured and discarded so the expected failures print nothing.
        testing::internal::CaptureStderr();
        EXPECT_TRUE(c.act(w));
        EXPECT_FALSE(w->finish());
        testing::internal::GetCapturedStderr();
        EXPECT_NE(w->getErrorText().find(c.error), std::string::npos) << w->getErrorText();
    }
}

TEST(TiffPyramidWriter, AbortDropsQueuedTilesAndLaterOnes) {
    vd_ptr<vd_stream> s = lv_test::memoryStream();
    // 30 x 20 tiles of 64 pixels give 600 positions, so the 500 tiles below are all distinct.
    const Geometry g{64, {{64 * 30, 64 * 20}}};
    Options o;
    o.threads = 2;
    vd_ptr<vd_svs_saver> w = newWriter(s, g, o);
    // Held threads take no jobs, so all 500 stay queued until abort.
    w->holdThreads(true);
    for (int i = 0; i < 500; ++i)
        ASSERT_TRUE(w->addTile(i % 30, i / 30 % 20, 0, tilePixels(64, 64, i)));
    EXPECT_EQ(w->getQueuedJobs(), 500);
    w->abort();
    EXPECT_EQ(w->getQueuedJobs(), 0);
    const size_t size = lv_test::streamBytes(s).size();
    // After abort a tile is still accepted but not written, and finish reports failure.
    EXPECT_TRUE(w->addTile(0, 0, 0, tilePixels(64, 64, 1)));
    EXPECT_EQ(lv_test::streamBytes(s).size(), size) << "nothing written after the abort";
    EXPECT_FALSE(w->finish());
}

TEST(TiffPyramidWriterThreads, ThreadsStartGraduallyAndTheBusyFlagFollowsTheQueue) {
    vd_ptr<vd_stream> s = lv_test::memoryStream();
    // 20 x 20 = 400 tiles on one level.
    const Geometry g{64, {{64 * 20, 64 * 20}}};
    Options o;
    o.threads = 2;
    vd_ptr<vd_svs_saver> w = newWriter(s, g, o);
    // Every take reports how many jobs it left waiting, whichever thread made it.
    std::mutex m;
    std::vector<int> reports;
    // Reports arrive from the worker threads, hence the mutex.
    w->setWaitingReport([&](int waiting) {
        std::lock_guard<std::mutex> lock(m);
        reports.push_back(waiting);
    });
    w->holdThreads(true);
    for (int i = 0; i < 99; ++i)
        w->addTile(i % 20, i / 20, 0, tilePixels(64, 64, i));
    // 99 queued tiles start only one thread; the 100th push, the 50th beyond 50 queued, starts the
    // second.
    EXPECT_EQ(w->getThreadsStarted(), 1) << "the first tile starts one";
    w->addTile(99 % 20, 99 / 20, 0, tilePixels(64, 64, 99));
    EXPECT_EQ(w->getThreadsStarted(), 2) << "the 50th push beyond 50 queued starts another";
    for (int i = 100; i < 400; ++i)
        w->addTile(i % 20, i / 20, 0, tilePixels(64, 64, i));
    EXPECT_EQ(w->getThreadsStarted(), 2) << "never more than the limit";
    EXPECT_FALSE(w->isBusy()) << "set by the threads as they take jobs";
    w->holdThreads(false);
    bool sawBusy = false;
    // Busy-waits until the threads empty the queue, noting whether isBusy was set meanwhile.
    while (w->getQueuedJobs() > 0)
        sawBusy = sawBusy || w->isBusy();
    EXPECT_TRUE(sawBusy);
    ASSERT_TRUE(w->finish()) << w->getErrorText();
    EXPECT_FALSE(w->isBusy()) << "cleared below 10 queued";
    auto p = parse(lv_test::streamBytes(s));
    ASSERT_TRUE(p->ok);
    EXPECT_EQ(tilesOf(*p).size(), 400u);
    // Each take reports the jobs left waiting. Over 400 takes, each count from 399 down to 0 must
    // appear exactly once, whatever order the threads report in.
    std::sort(reports.begin(), reports.end());
    std::vector<int> expected(400);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(reports, expected);
}

// A report held up until the other thread took the last job must not arrive after its
// report, or the readers would be told for good that jobs still wait.
TEST(TiffPyramidWriterThreads, TheLastReportSaysNoJobWaits) {
    vd_ptr<vd_stream> s = lv_test::memoryStream();
    const Geometry g{64, {{64 * 20, 64 * 20}}};
    Options o;
    o.threads = 2;
    vd_ptr<vd_svs_saver> w = newWriter(s, g, o);
    std::mutex m;
    std::vector<int> reports;
    std::atomic<bool> allQueued{false};
    w->setWaitingReport([&](int waiting) {
        // Delays only the report of 1 made after all tiles are queued, so that report would land
        // after the 0 unless the writer keeps the reports in order.
        if (allQueued && waiting == 1)  // as if the thread lost the processor here
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::lock_guard<std::mutex> lock(m);
        reports.push_back(waiting);
    });
    // Both threads started, then both woken by the tiles queued after.
    w->holdThreads(true);
    for (int i = 0; i < 150; ++i)
        w->addTile(i % 20, i / 20, 0, tilePixels(64, 64, i));
    // 150 held tiles are enough to start both threads.
    ASSERT_EQ(w->getThreadsStarted(), 2);
    w->holdThreads(false);
    for (int i = 150; i < 400; ++i)
        w->addTile(i % 20, i / 20, 0, tilePixels(64, 64, i));
    allQueued = true;
    // Waits for the queue to empty before finish, since the end marker that finish queues would
    // count as a waiting job.
    while (w->getQueuedJobs() > 0) {  // the finish's end marker would count as waiting
    }
    ASSERT_TRUE(w->finish()) << w->getErrorText();
    ASSERT_EQ(reports.size(), 400u);
    // The last report recorded must be 0, even though the report of 1 was delayed.
    EXPECT_EQ(reports.back(), 0);
}

}  // namespace
