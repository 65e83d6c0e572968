// The TIFF pyramid writer in classic mode: slide-style files with JPEGTables, padded edge
// tiles, a thumbnail, label and macro image, strip images and the switch to BigTIFF, each
// read back by libtiff, PIL and our own slide reader.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "codecs/jpeg_stream_info.h"
#include "core/loader.h"
#include "core/rawtile.h"
#include "core/stream.h"
#include "folder_fixtures.h"
#include "formats/tiff_pyramid_writer.h"
#include "pil_pages.h"
#include "readers/slide/slide_reader.h"
#include "support/container_fixtures.h"
#include "support/jpeg_fixtures.h"

namespace {

// A smooth picture per level: JPEG keeps it within a few levels of grey.
uint8_t sample(int x, int y, int level, int k) {
    // Each channel steps up by one every 5 columns and every 7 rows (mod 100), from a base of 40,
    // plus 30 per channel and 10 per level. For example, level 2, channel 1 at (12, 14) gives 40 +
    // 30 + 20 + (2 + 2) = 94. Levels and associated images pass distinct level numbers, so each
    // page has its own picture.
    return uint8_t(40 + k * 30 + level * 10 + (x / 5 + y / 7) % 100);
}

// Fills interleaved RGB row by row from absolute coordinates (x0 + x, y0 + y), so a tile cut from
// a level holds the same values as that part of the whole level's picture, which rasterError
// relies on.
std::vector<uint8_t> pixels(int x0, int y0, int w, int h, int level) {
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < 3; ++k)
                px[(size_t(y) * size_t(w) + size_t(x)) * 3 + size_t(k)] =
                    sample(x0 + x, y0 + y, level, k);
    return px;
}

vd_ptr<vd_image_container_base> tileAt(int column, int row, int tile, int lw, int lh,
                                       int level) {
    // Edge tiles are cut short rather than padded, leaving the padding to the writer. On the 1000
    // x 700 level, column 3 is min(256, 1000 - 768) = 232 wide and row 2 is min(256, 700 - 512) =
    // 188 high.
    const int w = std::min(tile, lw - column * tile), h = std::min(tile, lh - row * tile);
    return lv_test::makeContainer(kPixelRGB, w, h, pixels(column * tile, row * tile, w, h, level));
}

// Copies already-encoded bytes into a raw tile marked with the given compression type and pixel
// size; the EXPECTs report a failed allocation but let the caller go on.
vd_ptr<vd_raw_tile> rawTile(const std::vector<uint8_t>& bytes, int type, int w, int h) {
    vd_ptr<vd_raw_tile> t;
    EXPECT_TRUE(createRawTile(&t));
    EXPECT_TRUE(t->allocate(uint32_t(bytes.size()), w, h));
    std::memcpy(t->getData(), bytes.data(), bytes.size());
    t->setType(type);
    return t;
}

// Mean absolute difference between libtiff's RGBA raster (bottom row first) of a w x h
// region and the picture of a level at (x0, y0).
double rasterError(const std::vector<uint32_t>& raster, int rw, int rh, int x0, int y0, int w,
                   int h, int level) {
    double sum = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Picture row y sits at raster row rh - 1 - y. Only the w x h region is compared,
            // which skips the padding of an edge tile held in a full 256 x 256 raster.
            const uint32_t p = raster[size_t(rh - 1 - y) * size_t(rw) + size_t(x)];
            const int got[3] = {int(TIFFGetR(p)), int(TIFFGetG(p)), int(TIFFGetB(p))};
            for (int k = 0; k < 3; ++k)
                sum += std::abs(got[k] - int(sample(x0 + x, y0 + y, level, k)));
        }
    // Averages over every channel sample: for a 232 x 188 region the sum is divided by 3 * 232 *
    // 188.
    return sum / (3.0 * w * h);
}

void saveFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string textTag(TIFF* tif, uint32_t tag) {
    char* text = nullptr;
    // An absent tag, or one read back with a null pointer, yields an empty string, so a missing
    // description fails the comparison instead of crashing.
    return TIFFGetField(tif, tag, &text) && text ? std::string(text) : std::string();
}

constexpr int kTile = 256;
// Full level first, each level half the one before. None is a multiple of kTile, so every level
// has short edge tiles, and the 250 x 175 level fits in one tile.
const std::vector<std::pair<int, int>> kLevels{{1000, 700}, {500, 350}, {250, 175}};

// layout goes unchanged to setSampleLayout and threads to setThreadLimit. A non-zero bigTiffFrom
// replaces the size at which the writer switches to BigTIFF, and 1 forces the switch even for this
// small file.
struct Classic {
    int layout = 3;
    int threads = 0;
    int64_t bigTiffFrom = 0;  // 0: the writer's own threshold
};

// A classic pyramid of kLevels with a thumbnail from the 500 x 350 level, a label given as
// RGB rows and a macro image given as a JPEG.
std::vector<uint8_t> writeClassic(const Classic& c, std::string* errors) {
    vd_ptr<vd_stream> s = lv_test::memoryStream();
    vd_ptr<vd_svs_saver> w;
    EXPECT_TRUE(createSvsSaver(s, &w));
    // The first test compares the tiles written with threads 0 against those written with threads
    // 4.
    w->setThreadLimit(c.threads);
    if (c.bigTiffFrom)
        w->setBigTiffThreshold(c.bigTiffFrom);
    w->setCompression(kCompressionJpeg);
    w->setTileSize(kTile, kTile);
    w->setSubsampling(kSubsampling420);
    w->setSampleLayout(c.layout);
    // All settings are made before beginTiledImage, which gets the full level as index 2; addLevel
    // then adds indices 1 and 0, so here the largest level has the highest index.
    EXPECT_TRUE(w->beginTiledImage(1000, 700, 2, 80, nullptr));
    // The thumbnail is taken from level 1 (500 x 350) and written at quality 75, which its page
    // description must show.
    EXPECT_TRUE(w->addThumbnail(1, 500, 350, 2, 2, 75));
    EXPECT_TRUE(w->addLevel(1, 500, 350, 80, nullptr));
    EXPECT_TRUE(w->addLevel(0, 250, 175, 80, nullptr));
    for (int l = 2; l >= 0; --l) {
        // Levels are fed from index 2 down; kLevels is listed largest first, so 2 - l picks 1000 x
        // 700 for l = 2 and 250 x 175 for l = 0. Tiles go row by row, and the loop bounds include
        // partial edge tiles, 4 x 3 on the largest level.
        const auto [lw, lh] = kLevels[size_t(2 - l)];
        for (int r = 0; r * kTile < lh; ++r)
            for (int col = 0; col * kTile < lw; ++col)
                EXPECT_TRUE(w->addTile(col, r, l, tileAt(col, r, kTile, lw, lh, l)));
    }
    // The label is handed over as uncompressed RGB rows from picture level 7, yet the checks below
    // expect its page to carry JPEGTables and a JPEG description.
    EXPECT_TRUE(w->addRawTile(0, 0, kLevelLabel,
                              rawTile(pixels(0, 0, 64, 48, 7), kCompressionNone, 64, 48)));
    lv_test::JpegSpec spec;
    spec.width = 120;
    spec.height = 40;
    // The macro arrives already JPEG-encoded, from picture level 8, and is passed as one raw tile
    // of its full 120 x 40 size.
    const std::vector<uint8_t> macroPixels = pixels(0, 0, 120, 40, 8);
    EXPECT_TRUE(w->addRawTile(0, 0, kLevelMacro,
                              rawTile(lv_test::makeJpeg(spec, &macroPixels), kCompressionJpeg,
                                      120, 40)));
    // The error text is also handed to the caller, which requires it to be empty.
    EXPECT_TRUE(w->finish()) << w->getErrorText();
    *errors = w->getErrorText();
    return lv_test::streamBytes(s);
}

TEST(TiffClassicWriter, PyramidWithAssociatedImagesReadsInLibtiffPilAndTheSlideReader) {
    foldertest::ScratchFolder scratch;
    TIFFSetWarningHandler(nullptr);
    // Cases: layout 3 with no thread limit set, layout 3 with 4 threads, layout 4, and layout 3
    // with BigTIFF forced by a threshold of 1.
    const Classic cases[] = {{3, 0, 0}, {3, 4, 0}, {4, 0, 0}, {3, 0, 1}};
    // Tile bytes of the two layout-3 classic runs, indexed by whether a thread limit was set; they
    // are compared after the loop.
    std::vector<std::vector<uint8_t>> rawTiles[2];
    for (const Classic& c : cases) {
        const std::string name = "classic-" + std::to_string(c.layout) + "-" +
                                 std::to_string(c.threads) + "-" + std::to_string(c.bigTiffFrom);
        SCOPED_TRACE(name);
        std::string errors;
        const std::vector<uint8_t> bytes = writeClassic(c, &errors);
        ASSERT_TRUE(errors.empty()) << errors;
        const std::string path = scratch / (name + ".tif");
        saveFile(path, bytes);

        TIFF* tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        EXPECT_EQ(TIFFIsBigTIFF(tif) != 0, c.bigTiffFrom == 1) << "BigTIFF only when it must";
        // Main image, thumbnail, the two smaller levels, label, macro.
        struct Page {
            int width, height;
            bool tiled;
            int level;  // of the picture; -1 for the thumbnail
            const char* description;
        };
        // Pages in file order. level is the picture a page must match, and each description
        // carries the quality the page was written with.
        const Page pages[] = {
            {1000, 700, true, 2, "Created by Veldran Services JPEG Q=80|AppMag = 20"},
            {500, 350, false, -1, "Created by Veldran Services JPEG Q=75|AppMag = 20"},
            {500, 350, true, 1, "Created by Veldran Services JPEG Q=80|AppMag = 20"},
            {250, 175, true, 0, "Created by Veldran Services JPEG Q=80|AppMag = 20"},
            {64, 48, false, 7, "label 64x48 JPEG Q=80|AppMag = 20"},
            {120, 40, false, 8, "macro 120x40 JPEG Q=80|AppMag = 20"},
        };
        std::vector<std::vector<uint8_t>> raws;
        int n = 0;
        // A do/while because TIFFOpen already stands on the first directory; the ASSERT stops a
        // file with more than six pages before pages[n] is read out of range.
        do {
            ASSERT_LT(n, 6);
            const Page& p = pages[n];
            SCOPED_TRACE(n);
            uint32_t width = 0, height = 0, subfile = 0;
            TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
            TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
            TIFFGetFieldDefaulted(tif, TIFFTAG_SUBFILETYPE, &subfile);
            EXPECT_EQ(int(width), p.width);
            EXPECT_EQ(int(height), p.height);
            EXPECT_EQ(TIFFIsTiled(tif) != 0, p.tiled);
            // Expected NewSubfileType: the macro page (n == 5) carries 9, tiled pyramid levels 0,
            // and the untiled thumbnail and label 1.
            EXPECT_EQ(subfile, n == 5 ? 9u : p.tiled ? 0u : 1u);
            EXPECT_EQ(textTag(tif, TIFFTAG_IMAGEDESCRIPTION), p.description);
            uint32_t tablesLength = 0;
            void* tables = nullptr;
            // Every page must carry a JPEGTables tag, including the label that was given as
            // uncompressed rows.
            EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_JPEGTABLES, &tablesLength, &tables));
            if (p.tiled) {
                // Every tile padded to the full tile size, abbreviated, and decoding to the
                // level's picture.
                uint64_t* counts = nullptr;
                ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_TILEBYTECOUNTS, &counts));
                for (uint32_t t = 0; t < TIFFNumberOfTiles(tif); ++t) {
                    std::vector<uint8_t> raw(size_t(counts[t]));
                    ASSERT_GT(TIFFReadRawTile(tif, t, raw.data(), tmsize_t(raw.size())), 0);
                    vd_jpeg_stream_info info;
                    info.data = raw.data();
                    info.length = uint32_t(raw.size());
                    info.parse(false);
                    EXPECT_EQ(info.width, kTile);
                    EXPECT_EQ(info.height, kTile);
                    EXPECT_TRUE(info.quantTables[0].empty()) << "quantisation in JPEGTables";
                    // Tiles of every tiled page are gathered in file order for the comparison
                    // between runs after the loop.
                    raws.push_back(raw);
                }
                // Only the bottom-right tile is decoded, as it is padded on both edges. For 1000 x
                // 700, across = 4 and down = 3, so it starts at (768, 512) and 232 x 188 of its
                // pixels are compared; for 250 x 175 the single tile starts at (0, 0).
                const uint32_t across = (width + kTile - 1) / kTile;
                const uint32_t down = (height + kTile - 1) / kTile;
                std::vector<uint32_t> raster(size_t(kTile) * kTile);
                const uint32_t x = (across - 1) * kTile, y = (down - 1) * kTile;
                ASSERT_EQ(TIFFReadRGBATile(tif, x, y, raster.data()), 1);
                EXPECT_LT(rasterError(raster, kTile, kTile, int(x), int(y), int(width - x),
                                      int(height - y), p.level),
                          3.0);
            } else {
                // Strip pages are read whole. The thumbnail (level -1) is a scaled copy with no
                // picture of its own, so it only has to decode.
                std::vector<uint32_t> raster(size_t(width) * height);
                ASSERT_EQ(TIFFReadRGBAImage(tif, width, height, raster.data(), 0), 1);
                if (p.level >= 0) {
                    EXPECT_LT(rasterError(raster, int(width), int(height), 0, 0, int(width),
                                          int(height), p.level),
                              3.0);
                }
            }
            ++n;
        } while (TIFFReadDirectory(tif));
        EXPECT_EQ(n, 6);
        TIFFClose(tif);
        // The tiles do not depend on the writer's threads.
        if (c.layout == 3 && c.bigTiffFrom == 0)
            rawTiles[c.threads > 0] = raws;

        // PIL must see the same six pages, in the same order, all as RGB.
        EXPECT_EQ(pil::pages(path),
                  "1000 700 RGB\n500 350 RGB\n500 350 RGB\n250 175 RGB\n64 48 RGB\n120 40 RGB\n");

        // Our slide reader: a plain slide of three levels with all three associated images.
        vd_ptr<vd_stream> stream;
        ASSERT_EQ(openReadStream(path, &stream), 0);
        vd_ptr<SVSTileLoader> slide;
        ASSERT_TRUE(openSVSTileLoader(stream.get(), &slide));
        // The reader numbers levels from the largest: its level 0 is 1000 x 700, the reverse of
        // the writer's indices.
        EXPECT_EQ(slide->getFlavour(), kSlidePlain);
        std::vector<vd_size_pair> sizes;
        slide->getLevelSizes(&sizes, 0);
        EXPECT_EQ(sizes, (std::vector<vd_size_pair>{{1000, 700}, {500, 350}, {250, 175}}));
        imageContainer tile;
        // Tile (3, 2) of the largest level comes back cut to the image, 232 x 188, although the
        // file stores it padded to 256 x 256.
        ASSERT_TRUE(slide->loadTile(3, 2, 0, 0, &tile, kPixelRGB));
        EXPECT_EQ(tile.getWidth(), 1000 - 3 * kTile);
        EXPECT_EQ(tile.getHeight(), 700 - 2 * kTile);
        const std::pair<int, int> associated[] = {{500, 350}, {64, 48}, {120, 40}};
        // -level - 1 maps the thumbnail, label and macro constants onto rows 0, 1 and 2 of
        // associated. Each associated image loads whole as tile (0, 0).
        for (int level : {kLevelThumbnail, kLevelLabel, kLevelMacro}) {
            imageContainer image;
            ASSERT_TRUE(slide->loadTile(0, 0, level, 0, &image, kPixelRGB)) << level;
            EXPECT_EQ(image.getWidth(), associated[-level - 1].first);
            EXPECT_EQ(image.getHeight(), associated[-level - 1].second);
        }
    }
    // Compared byte for byte; the emptiness check stops two empty vectors from passing when no
    // tiled page was read.
    EXPECT_EQ(rawTiles[0], rawTiles[1]);
    EXPECT_FALSE(rawTiles[0].empty());
}

TEST(TiffClassicWriter, SourceTilesKeepTheirTablesAndOthersAreRefused) {
    foldertest::ScratchFolder scratch;
    TIFFSetWarningHandler(nullptr);
    // Builds a JPEG raw tile at a given quality. seed moves the picture 50 pixels right per step
    // and picks its level, so tiles with different seeds differ.
    auto jpegTile = [](int w, int h, int quality, int seed) {
        lv_test::JpegSpec spec;
        spec.width = w;
        spec.height = h;
        spec.quality = quality;
        const std::vector<uint8_t> px = pixels(seed * 50, 0, w, h, seed);
        return rawTile(lv_test::makeJpeg(spec, &px), kCompressionJpeg, w, h);
    };
    vd_ptr<vd_raw_tile> first = jpegTile(kTile, kTile, 90, 0);
    vd_ptr<vd_stream> s = lv_test::memoryStream();
    vd_ptr<vd_svs_saver> w;
    ASSERT_TRUE(createSvsSaver(s, &w));
    w->setTileSize(kTile, kTile);
    w->setSubsampling(kSubsamplingKeep);
    w->setTablesSource(0, first);
    // The main image is 512 x 256 (two tiles across) at level index 1, and level 0 is 256 x 128
    // (one tile). Both pass first as their source tile.
    ASSERT_TRUE(w->beginTiledImage(2 * kTile, kTile, 1, 90, first));
    ASSERT_TRUE(w->addLevel(0, kTile, kTile / 2, 90, first));
    // The source tile itself is accepted unchanged at column 0.
    EXPECT_TRUE(w->addRawTile(0, 0, 1, first));
    EXPECT_FALSE(w->addRawTile(1, 0, 1, jpegTile(kTile, kTile, 50, 1)))
        << "same Huffman tables, other quantisation tables";
    EXPECT_FALSE(w->addRawTile(1, 0, 1, jpegTile(kTile / 2, kTile, 90, 1))) << "not a whole tile";
    // A different picture at the same quality 90 and the full tile size is accepted in the slot
    // the refused tiles were aimed at.
    EXPECT_TRUE(w->addRawTile(1, 0, 1, jpegTile(kTile, kTile, 90, 1)));
    // A decoded tile beside source tables: encoded with the source's quantisation.
    EXPECT_TRUE(w->addTile(0, 0, 0, tileAt(0, 0, kTile, kTile, kTile / 2, 0)));
    ASSERT_TRUE(w->finish()) << w->getErrorText();

    const std::string path = scratch / "source.tif";
    saveFile(path, lv_test::streamBytes(s));
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(textTag(tif, TIFFTAG_IMAGEDESCRIPTION),
              "Created by Veldran Services JPEG quality from source tiles|AppMag = 20");
    // The copied tile decodes to what the source tile decodes to.
    int sw = 0, sh = 0;
    // Decodes the source tile separately to compare with libtiff's decoding of the copied tile. A
    // difference of up to 2 per channel is tolerated.
    const std::vector<uint8_t> source = lv_test::decodeJpeg(
        std::vector<uint8_t>(first->getData(), first->getData() + first->getSize()), JCS_RGB,
        &sw, &sh);
    std::vector<uint32_t> raster(size_t(kTile) * kTile);
    ASSERT_EQ(TIFFReadRGBATile(tif, 0, 0, raster.data()), 1);
    int worst = 0;
    for (int y = 0; y < kTile; ++y)
        for (int x = 0; x < kTile; ++x) {
            // Raster row kTile - 1 - y holds picture row y, while source is top-down interleaved
            // RGB.
            const uint32_t p = raster[size_t(kTile - 1 - y) * kTile + size_t(x)];
            const uint8_t* q = &source[(size_t(y) * kTile + size_t(x)) * 3];
            worst = std::max({worst, std::abs(int(TIFFGetR(p)) - q[0]),
                              std::abs(int(TIFFGetG(p)) - q[1]), std::abs(int(TIFFGetB(p)) - q[2])});
        }
    EXPECT_LE(worst, 2);
    // The second directory is level 0; only the 256 x 128 picture inside its padded 256 x 256 tile
    // is compared.
    ASSERT_TRUE(TIFFReadDirectory(tif));
    ASSERT_EQ(TIFFReadRGBATile(tif, 0, 0, raster.data()), 1);
    EXPECT_LT(rasterError(raster, kTile, kTile, 0, 0, kTile, kTile / 2, 0), 3.0);
    TIFFClose(tif);

    // Source tables with optimised Huffman tables, which cannot code every tile: tiles
    // encoded beside them carry Huffman tables of their own.
    lv_test::JpegSpec spec;
    spec.width = spec.height = kTile;
    spec.optimize = true;
    const std::vector<uint8_t> px = pixels(0, 0, kTile, kTile, 5);
    vd_ptr<vd_raw_tile> optimised = rawTile(lv_test::makeJpeg(spec, &px), kCompressionJpeg,
                                            kTile, kTile);
    vd_ptr<vd_stream> s2 = lv_test::memoryStream();
    vd_ptr<vd_svs_saver> w2;
    ASSERT_TRUE(createSvsSaver(s2, &w2));
    w2->setTileSize(kTile, kTile);
    w2->setSubsampling(kSubsampling420);
    // Quality 75 with the optimised tile as source. The tile added next is encoded by the writer
    // and must still decode to picture level 0 within an average error of 3.
    ASSERT_TRUE(w2->beginTiledImage(kTile, kTile, 0, 75, optimised));
    EXPECT_TRUE(w2->addTile(0, 0, 0, tileAt(0, 0, kTile, kTile, kTile, 0)));
    ASSERT_TRUE(w2->finish()) << w2->getErrorText();
    // The same path is overwritten, so only the second file is read from here on.
    saveFile(path, lv_test::streamBytes(s2));
    tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(TIFFReadRGBATile(tif, 0, 0, raster.data()), 1);
    EXPECT_LT(rasterError(raster, kTile, kTile, 0, 0, kTile, kTile, 0), 3.0);
    TIFFClose(tif);
}

TEST(TiffClassicWriter, StripImages) {
    foldertest::ScratchFolder scratch;
    TIFFSetWarningHandler(nullptr);
    struct Case {
        int compression, layout;
    };
    // 70 rows at 16 per strip give strips at 0, 16, 32, 48 and 64, the last one 6 rows high. The
    // odd width 301 gives rows of 903 bytes (RGB) or 301 (grey).
    const int width = 301, height = 70, rows = 16;
    for (const Case& c : {Case{kCompressionNone, kPixelRGB}, Case{kCompressionLzw, kPixelRGB},
                          Case{kCompressionLzw, kPixelGrey}}) {
        SCOPED_TRACE(std::to_string(c.compression) + " " + std::to_string(c.layout));
        const int channels = c.layout == kPixelGrey ? 1 : 3;
        std::vector<uint8_t> image(size_t(width) * height * size_t(channels));
        // 13 and 241 share no factor, so the pattern repeats only every 241 bytes; a strip or row
        // placed wrongly shows up in the exact comparison.
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = uint8_t((i * 13) % 241);
        // Each case is written twice: once with every strip, and once with strip 2 (rows 32 to 47)
        // left out, which must make finish fail.
        for (bool complete : {true, false}) {
            vd_ptr<vd_stream> s = lv_test::memoryStream();
            vd_ptr<vd_svs_saver> w;
            ASSERT_TRUE(createSvsSaver(s, &w));
            w->setCompression(c.compression);
            w->setPixelResolution(300.0, 150.0);
            ASSERT_TRUE(w->beginStripImage(width, height, c.layout, rows));
            for (int y = 0; y < height; y += rows) {
                if (!complete && y == 2 * rows)
                    continue;
                // n is 16 except for the last strip: min(16, 70 - 64) = 6.
                const int n = std::min(rows, height - y);
                std::vector<uint8_t> part(image.begin() + ptrdiff_t(y) * width * channels,
                                          image.begin() + ptrdiff_t(y + n) * width * channels);
                EXPECT_TRUE(w->writeStripImage(y, lv_test::makeContainer(c.layout, width, n, part)));
            }
            // Checked in both runs, after the strips were given: row 5 is not a strip start.
            EXPECT_FALSE(w->writeStripImage(5, lv_test::makeContainer(c.layout, width, 1,
                                                                      std::vector<uint8_t>(size_t(width * channels)))))
                << "a strip starts at a multiple of the rows per strip";
            if (!complete) {
                EXPECT_FALSE(w->finish());
                EXPECT_NE(w->getErrorText().find("Strip 2 of image 0 was never written"),
                          std::string::npos)
                    << w->getErrorText();
                continue;
            }
            ASSERT_TRUE(w->finish()) << w->getErrorText();
            const std::string path = scratch / "strips.tif";
            saveFile(path, lv_test::streamBytes(s));
            TIFF* tif = TIFFOpen(path.c_str(), "r");
            ASSERT_NE(tif, nullptr);
            EXPECT_FALSE(TIFFIsTiled(tif));
            float xr = 0, yr = 0;
            uint16_t unit = 0;
            EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xr));
            EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yr));
            EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &unit));
            EXPECT_NEAR(xr, 300.0, 1e-3);
            EXPECT_NEAR(yr, 150.0, 1e-3);
            // Resolution unit 2 is inches in TIFF; it comes with the two resolutions set by
            // setPixelResolution.
            EXPECT_EQ(unit, 2);
            std::vector<uint8_t> row(size_t(TIFFScanlineSize(tif)));
            // The scanline is exactly width x channels bytes, so rows carry no padding.
            ASSERT_EQ(row.size(), size_t(width * channels));
            for (int y = 0; y < height; ++y) {
                // Both compressions are lossless, so every row must match byte for byte.
                ASSERT_EQ(TIFFReadScanline(tif, row.data(), uint32_t(y)), 1);
                ASSERT_TRUE(std::equal(row.begin(), row.end(),
                                       image.begin() + ptrdiff_t(y) * width * channels))
                    << "row " << y;
            }
            TIFFClose(tif);
        }
    }
    // Strip images belong to classic files only.
    vd_ptr<vd_svs_saver> lvx;
    ASSERT_TRUE(createSvsSaver(lv_test::memoryStream(), &lvx));
    // In LVX mode beginStripImage is refused. Its stderr output is captured only to keep it out of
    // the test log, then discarded.
    lvx->setLVXMode(true);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(lvx->beginStripImage(width, height, kPixelRGB, rows));
    testing::internal::GetCapturedStderr();
}

}  // namespace
