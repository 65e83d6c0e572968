// The overlapping-tile reader against files made by tools/make_slide_fixtures.py (folder
// trestle/): which files it takes, the stitched image in strips of any height equal to the
// kept parts of every tile, planes that convert to the same pixels, damaged tiles that fail
// with their reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "core/global.h"
#include "core/output.h"
#include "engine/lumivexer.h"
#include "engine/zoom_tile.h"
#include "formats/output_factory.h"
#include "readers/trestle/trestle_reader.h"
#include "trestle_fixtures.h"
#include "support/jpeg_fixtures.h"

namespace fs = std::filesystem;

namespace {

using namespace trestle_fixtures;
using slide_fixtures::readFile;

// Packed RGB rows of a container of type 4.
std::vector<uint8_t> packedRows(imageContainer* c) {
    std::vector<uint8_t> out(size_t(c->getWidth()) * c->getHeight() * 3);
    c->copyDataTo(out.data(), 0, c->getHeight(), c->getWidth(), ptrdiff_t(c->getWidth()) * 3);
    return out;
}

// The whole image read as RGB strips of the height; empty (with a failure) when a read
// fails or a strip has the wrong size.
std::vector<uint8_t> readRGB(vd_TrestleStripLoader* loader, int stripHeight) {
    vd_size_pair size;
    loader->getImageSize(&size, 0);
    std::vector<uint8_t> image;
    if (!loader->beginRGB(0, stripHeight, kPixelRGB)) {
        ADD_FAILURE() << "begin: " << loader->getErrorText();
        return {};
    }
    int rows = 0;
    while (rows < size.height) {
        imageContainer strip;
        int done = 0;
        if (!loader->readStripRGB(&done, &strip)) {
            ADD_FAILURE() << "strip at row " << rows << ": " << loader->getErrorText();
            return {};
        }
        const int want = std::min(stripHeight, size.height - rows);
        if (strip.getWidth() != size.width || strip.getHeight() != want || done != rows + want) {
            ADD_FAILURE() << "strip at row " << rows << " is " << strip.getWidth() << " x "
                          << strip.getHeight() << ", rows done " << done;
            return {};
        }
        const std::vector<uint8_t> bytes = packedRows(&strip);
        image.insert(image.end(), bytes.begin(), bytes.end());
        rows = done;
    }
    imageContainer beyond;
    int done = 0;
    EXPECT_FALSE(loader->readStripRGB(&done, &beyond)) << "a strip past the last row";
    return image;
}

// The same as planes, each strip converted to RGB.
std::vector<uint8_t> readPlanes(vd_TrestleStripLoader* loader, int stripHeight) {
    vd_size_pair size;
    loader->getImageSize(&size, 0);
    std::vector<uint8_t> image;
    if (!loader->beginYCbCr(0, stripHeight)) {
        ADD_FAILURE() << "begin: " << loader->getErrorText();
        return {};
    }
    int rows = 0;
    while (rows < size.height) {
        imageContainer y, cb, cr, rgb;
        int done = 0;
        if (!loader->readStripYCbCr(&done, &y, &cb, &cr) ||
            !rgb.fromYCbCrPlanes(&y, &cb, &cr, loader->getSubsampling())) {
            ADD_FAILURE() << "plane strip at row " << rows << ": " << loader->getErrorText();
            return {};
        }
        const vd_size chroma =
            chromaPlaneSize({size.width, y.getHeight()}, loader->getSubsampling());
        EXPECT_EQ(cb.getWidth(), chroma.width);
        EXPECT_EQ(cb.getHeight(), chroma.height);
        const std::vector<uint8_t> bytes = packedRows(&rgb);
        image.insert(image.end(), bytes.begin(), bytes.end());
        rows = done;
    }
    return image;
}

// Largest difference of two images of the same size; -1 when the sizes differ.
int maxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size())
        return -1;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

TEST(TrestleReader, OverlapsFromTheDescription) {
    struct Case {
        const char* text;
        bool ok;
        int x, y;
    };
    const Case cases[] = {
        {"OverlapsXY= 32 64", true, 32, 64},
        {"Trestle|OverlapsXY= 32 16 ;|Objective 20", true, 32, 16},
        {"OverlapsXY", true, 0, 0},
        {"OverlapsXY=7;8", true, 7, 0},
        {"OverlapsXY  5 6 7", true, 5, 6},
        // The second space ends the scan before overlap Y has a digit.
        {"OverlapsXY= 32  64", true, 32, 0},
        // Signs are not read: the minus is skipped like any other character.
        {"OverlapsXY=-3 -4", true, 3, 4},
        {"overlapsxy= 32 16", false, 0, 0},
        {"Objective 20", false, 0, 0},
        {"OverlapsXY= 2147483647 1", true, 2147483647, 1},
        {"OverlapsXY= 2147483648 1", false, 0, 0},
        {"OverlapsXY= 1 99999999999999999999", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int32_t x = -1, y = -1;
        ASSERT_EQ(parseTrestleOverlaps(c.text, &x, &y), c.ok);
        if (c.ok) {
            EXPECT_EQ(x, c.x);
            EXPECT_EQ(y, c.y);
        }
    }
}

// Every file of the maker's set: taken or refused, and what a taken one offers. The set
// holds Software texts of MedScan in mixed case, none, another scanner's and an empty one;
// descriptions without "OverlapsXY" or without numbers; LZW tiles; overlaps as wide as a
// tile; BigTIFF; tables stored with and without their own start and end markers; and a
// height far beyond the stored tiles, taken but never begun.
TEST(TrestleReader, TakesOnlyOverlappingJpegTileFiles) {
    const auto all = trestleManifest();
    ASSERT_GE(all.size(), 10u) << "no fixtures in " << trestlePath("");
    for (const TrestleFacts& f : all) {
        SCOPED_TRACE(f.name);
        vd_ptr<vd_TrestleStripLoader> loader = openTrestle(trestlePath(f.name));
        ASSERT_EQ(bool(loader), f.accept);
        if (!f.accept)
            continue;
        vd_size_pair size;
        loader->getImageSize(&size, 0);
        EXPECT_EQ(size, f.out);
        EXPECT_EQ(loader->overlapX(), f.overlapX);
        EXPECT_EQ(loader->overlapY(), f.overlapY);
        EXPECT_EQ(loader->tilesAcross(), f.grid.width);
        EXPECT_EQ(loader->tilesDown(), f.grid.height);
        EXPECT_EQ(loader->keptRows(), f.tile.height - f.overlapY);
        EXPECT_EQ(loader->isYCbCr(), f.planes);
        EXPECT_EQ(loader->getPixelFormat(), f.format);
        EXPECT_EQ(loader->getMinStripHeight(), 1);
        EXPECT_EQ(loader->getMaxStripHeight(), f.out.height);
        EXPECT_EQ(loader->getImageCount(), 1);
        double rx = -1, ry = -1;
        loader->getResolution(&rx, &ry);
        EXPECT_EQ(rx, 0.0);
        EXPECT_EQ(ry, 0.0);

        // A tile completed with the shared tables is one stream: one start, one end.
        vd_ptr<vd_raw_tile> tile;
        if (!f.indexed) {
            EXPECT_FALSE(loader->readRawTile(f.grid.width - 1, f.grid.height - 1, &tile));
            EXPECT_FALSE(loader->beginRGB(0, 256, kPixelRGB));
            continue;
        }
        ASSERT_TRUE(loader->readRawTile(f.grid.width - 1, f.grid.height - 1, &tile));
        const uint8_t* b = tile->getData();
        const uint32_t n = tile->getSize();
        ASSERT_GT(n, 4u);
        EXPECT_TRUE(b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF && b[3] != 0xD8);
        EXPECT_TRUE(b[n - 2] == 0xFF && b[n - 1] == 0xD9);
        int ends = 0;
        for (uint32_t i = 0; i + 1 < n; ++i)
            ends += b[i] == 0xFF && b[i + 1] == 0xD9;
        EXPECT_EQ(ends, 1);
        EXPECT_FALSE(loader->readRawTile(f.grid.width, 0, &tile));
    }
    vd_ptr<vd_stripLoader_base> none;
    EXPECT_FALSE(openTrestleStripLoader(nullptr, &none));
}

// A 4 x 3 grid of 512-pixel tiles with overlaps 32 and 16 reads as 1920 x 1488 in rows of
// 496; a strip of 256 rows starting at row 256 takes 240 rows from the first tile row and
// 16 from the second. Every strip height gives the kept parts of the tiles as the maker's
// decoder sees them, and the quality-100 4:4:4 file gives its source pixels.
TEST(TrestleReader, StripsOfAnyHeightHoldTheKeptPartsOfTheTiles) {
    for (const TrestleFacts& f : accepted()) {
        SCOPED_TRACE(f.name);
        const std::vector<uint8_t> expected = expectedPixels(f);
        ASSERT_EQ(expected.size(), size_t(f.out.width) * f.out.height * 3);
        vd_ptr<vd_TrestleStripLoader> loader = openTrestle(trestlePath(f.name));
        ASSERT_TRUE(loader);
        std::vector<uint8_t> first;
        for (int height : {1, 255, 256, 496}) {
            SCOPED_TRACE(height);
            const std::vector<uint8_t> got = readRGB(loader.get(), height);
            ASSERT_FALSE(got.empty());
            EXPECT_LE(maxDifference(got, expected), 2);
            if (first.empty())
                first = got;
            else
                EXPECT_TRUE(got == first) << "strip height changes the pixels";
        }
        if (f.exact) {
            int worst = 0;
            for (int y = 0; y < f.out.height; ++y)
                for (int x = 0; x < f.out.width; ++x) {
                    uint8_t src[3];
                    slide_fixtures::sourcePixel(x, y, f.out.width, f.out.height, f.seed, src);
                    for (int k = 0; k < 3; ++k)
                        worst = std::max(worst, std::abs(int(src[k]) -
                                                         int(first[(size_t(y) * f.out.width + x) * 3 + k])));
                }
            // Quality 100 is not lossless: the maker's own decode of these tiles differs
            // from the source by up to 4.
            EXPECT_LE(worst, 4);
        }
    }
}

// Largest difference of two images of the given width away from the seams, and at them:
// within two pixels of a kept tile side, a strip's edge or the image's edge, chroma is
// interpolated from a neighbour's samples on one side and from the tile's own overlap on
// the other, so the two differ there by the tiles' JPEG error.
std::pair<int, int> differenceOffAndOnSeams(const std::vector<uint8_t>& a,
                                            const std::vector<uint8_t>& b, int width,
                                            vd_size kept, int stripHeight) {
    if (a.size() != b.size() || a.empty())
        return {-1, -1};
    const int height = int(a.size() / 3 / size_t(width));
    auto near = [](int v, int period, int size) {
        const int r = v % period;
        return r < 2 || r >= period - 2 || v >= size - 2;
    };
    std::pair<int, int> worst{0, 0};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const bool seam = near(x, kept.width, width) || near(y, kept.height, height) ||
                              near(y, stripHeight, height);
            for (int k = 0; k < 3; ++k) {
                const size_t i = (size_t(y) * width + x) * 3 + k;
                int& w = seam ? worst.second : worst.first;
                w = std::max(w, std::abs(int(a[i]) - int(b[i])));
            }
        }
    return worst;
}

// Planes at even strip heights, converted, give the RGB strips' pixels.
TEST(TrestleReader, PlaneStripsConvertToTheRGBStrips) {
    int withPlanes = 0;
    for (const TrestleFacts& f : accepted()) {
        SCOPED_TRACE(f.name);
        vd_ptr<vd_TrestleStripLoader> loader = openTrestle(trestlePath(f.name));
        ASSERT_TRUE(loader);
        if (!f.planes) {
            EXPECT_FALSE(loader->beginYCbCr(0, 256));
            continue;
        }
        ++withPlanes;
        const std::vector<uint8_t> rgb = readRGB(loader.get(), 256);
        for (int height : {256, 496}) {
            SCOPED_TRACE(height);
            const std::vector<uint8_t> got = readPlanes(loader.get(), height);
            ASSERT_FALSE(got.empty());
            const auto [off, on] = differenceOffAndOnSeams(
                got, rgb, f.out.width,
                {f.tile.width - f.overlapX, f.tile.height - f.overlapY}, height);
            EXPECT_LE(off, 1);
            EXPECT_LE(on, 24);
        }
    }
    EXPECT_GE(withPlanes, 4);
}

// A copy of a fixture with one value of the tile offsets or byte counts, the start of a
// tile's bytes, or the image length (a LONG in the entry) changed.
struct Damage {
    enum Kind { kOffset, kCount, kTileBytes, kFrameHeight, kImageLength } kind;
    int tile;
    uint64_t value;
};

std::vector<uint8_t> damaged(const std::string& name, const Damage& d) {
    std::vector<uint8_t> bytes = readFile(trestlePath(name));
    vd_ptr<vd_stream> stream = slide_fixtures::memoryFile(bytes);
    vd_svs_stream_read reader;
    reader.setStream(stream.get());
    vd_tiff_header header;
    if (!readTIFFHeader(&header, &reader) || !reader.isLittleEndian() || header.bigTiff)
        return {};
    vd_svs_ifdDir_read dir;
    dir.setOffset(header.firstOffset);
    if (!dir.read(&reader))
        return {};
    vd_svs_ifdItem_read& offsets = dir.findItem(vd_tiff_tag::TileOffsets);
    vd_svs_ifdItem_read& counts = dir.findItem(vd_tiff_tag::TileByteCounts);
    offsets.getData(&reader);
    counts.getData(&reader);
    int64_t offset = 0;
    if (!offsets.getLong8At(&offset, d.tile))
        return {};
    auto put32 = [&](int64_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes[size_t(at) + size_t(i)] = uint8_t(v >> (8 * i));
    };
    switch (d.kind) {
    case Damage::kOffset: put32(offsets.getValueOffset() + 4 * d.tile, uint32_t(d.value)); break;
    case Damage::kCount: put32(counts.getValueOffset() + 4 * d.tile, uint32_t(d.value)); break;
    case Damage::kImageLength:
        put32(dir.findItem(vd_tiff_tag::ImageLength).getPosition() + 8, uint32_t(d.value));
        break;
    case Damage::kTileBytes:
        std::fill_n(bytes.begin() + offset, 64, uint8_t(d.value));
        break;
    case Damage::kFrameHeight:
        for (size_t i = size_t(offset); i + 7 < bytes.size() && i < size_t(offset) + 64; ++i)
            if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
                bytes[i + 5] = uint8_t(d.value >> 8);
                bytes[i + 6] = uint8_t(d.value);
                return bytes;
            }
        return {};
    }
    return bytes;
}

TEST(TrestleReader, DamagedTilesFailTheStripWithTheirReason) {
    // t_partial.tif: 4 x 3 tiles of 248 kept rows; tile 5 is column 1 of tile row 1.
    struct Case {
        const char* what;
        Damage damage;
        bool beginFails;
        const char* reason;
    };
    const Case cases[] = {
        {"first tile unreadable", {Damage::kTileBytes, 0, 0}, true, "tile 0, 0 does not decode"},
        {"offset past the end", {Damage::kOffset, 5, 0x7FFFFFF0}, false, "tile 1, 1 lies outside the file"},
        {"count past the end", {Damage::kCount, 5, 0x7FFFFFF0}, false, "tile 1, 1 lies outside the file"},
        {"tile never written", {Damage::kCount, 5, 0}, false, "tile 1, 1 was never written"},
        {"offset 0", {Damage::kOffset, 5, 0}, false, "tile 1, 1 was never written"},
        // The frame says 64 rows, the data holds all of them: bytes left over after the
        // scan are damage, met before the size is.
        {"frame shorter than its data", {Damage::kFrameHeight, 5, 64}, false,
         "tile 1, 1 does not decode"},
        // Nothing is read or sized for rows whose tiles the file does not list.
        {"height beyond the tiles", {Damage::kImageLength, 0, 0x7FFFFFFF}, true,
         "the tile offsets and byte counts list 12 tiles, fewer than the 4 x 8388608 tiles "
         "of a 868 x 2147483647 image"},
        {"one tile row more", {Damage::kImageLength, 0, 572 + 256}, true,
         "the tile offsets and byte counts list 12 tiles, fewer than the 4 x 4 tiles of a "
         "868 x 828 image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> bytes = damaged("t_partial.tif", c.damage);
        ASSERT_FALSE(bytes.empty());
        vd_ptr<vd_stream> stream = slide_fixtures::memoryFile(bytes);
        vd_ptr<vd_TrestleStripLoader> loader;
        ASSERT_TRUE(openTrestleStripLoader(stream.get(), &loader));
        for (bool planes : {false, true}) {
            SCOPED_TRACE(planes ? "planes" : "RGB");
            if (planes && !loader->isYCbCr())
                continue;
            const bool begun = planes ? loader->beginYCbCr(0, 256) : loader->beginRGB(0, 256, kPixelRGB);
            EXPECT_EQ(begun, !c.beginFails);
            bool failed = !begun;
            for (int s = 0; begun && s < 3 && !failed; ++s) {
                imageContainer y, cb, cr;
                int done = 0;
                failed = planes ? !loader->readStripYCbCr(&done, &y, &cb, &cr)
                                : !loader->readStripRGB(&done, &y);
            }
            EXPECT_TRUE(failed);
            EXPECT_NE(loader->getErrorText().find(c.reason), std::string::npos)
                << loader->getErrorText();
        }
    }
}

}  // namespace
