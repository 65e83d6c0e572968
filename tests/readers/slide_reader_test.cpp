// The slide reader over the fixtures of every flavour: recognition, levels and metadata as
// the maker states them, stored tiles as libtiff reads them, decoded tiles against their
// source pixels, associated images, and damaged files.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "codecs/tile_decoder.h"
#include "core/imagecontainer.h"
#include "core/rawtile.h"
#include "readers/slide/slide_reader.h"
#include "readers/tiff/tiff_reader.h"
#include "slide_fixtures.h"
#include "support/container_fixtures.h"
#include "support/jpeg_fixtures.h"
#include "support/loader_conformance.h"
#include "support/tiff_fixtures.h"

namespace {

using namespace slide_fixtures;

// The loader is returned even when open fails, so its refusal can be read. opened is false both
// when no loader could be created and when open returned false.
vd_ptr<SVSTileLoader> openSlide(vd_stream* stream, bool* opened) {
    vd_ptr<SVSTileLoader> loader;
    loader.attach(createSVSTileLoader(stream));
    *opened = loader && loader->open();
    return loader;
}

vd_ptr<SVSTileLoader> openSlide(const std::string& name) {
    vd_ptr<vd_stream> s = openFile(path(name));
    bool opened = false;
    vd_ptr<SVSTileLoader> loader = openSlide(s.get(), &opened);
    EXPECT_TRUE(opened) << name;
    // On failure this gives an empty pointer rather than a loader that refused, so callers simply
    // ASSERT_TRUE on the result.
    return opened ? loader : vd_ptr<SVSTileLoader>();
}

bool hasAssociated(vd_tileloader_base* loader) {
    // This is true when any of the thumbnail, the label or the macro answers for tile 0,0. The
    // conformance checks then expect associated images from the loader.
    for (int level : {kLevelThumbnail, kLevelLabel, kLevelMacro})
        if (loader->isValidTile(0, 0, level, 0))
            return true;
    return false;
}

// Mean and largest per-sample difference between a decoded RGB container and the maker's
// source formula, the container's pixel (0, 0) at (x0, y0) of the source.
void compareWithSource(imageContainer* c, int x0, int y0, int width, int height, int seed,
                       double* mean, int* worst) {
    const uint8_t* data = nullptr;
    int step = 0;
    c->lockConst(&data, &step);
    uint64_t sum = 0, n = 0;
    *worst = 0;
    for (int y = 0; y < c->getHeight(); ++y)
        for (int x = 0; x < c->getWidth(); ++x) {
            uint8_t rgb[3];
            sourcePixel(x0 + x, y0 + y, width, height, seed, rgb);
            for (int k = 0; k < 3; ++k) {
                // step is the container's row stride in bytes. The source pixel is taken at the
                // container's offset, so a tile compares against its own place in the image.
                const int d = std::abs(int(data[y * step + x * 3 + k]) - int(rgb[k]));
                sum += uint64_t(d);
                *worst = std::max(*worst, d);
                ++n;
            }
        }
    c->unlock();
    *mean = n ? double(sum) / double(n) : 0.0;
}

TEST(SlideRecognition, EveryFixtureReadsAsItsMakerStates) {
    const std::vector<Facts> all = manifest();
    // The manifest must list at least 20 fixtures. If it lists fewer, the failure names the folder
    // the manifest was read from.
    ASSERT_GE(all.size(), 20u) << "fixtures missing from " << folder();
    std::set<int> flavours;
    for (const Facts& f : all) {
        SCOPED_TRACE(f.name);
        vd_ptr<vd_stream> s = openFile(path(f.name));
        ASSERT_TRUE(s);
        bool opened = false;
        vd_ptr<SVSTileLoader> loader = openSlide(s.get(), &opened);
        ASSERT_TRUE(loader);
        // A fixture listed without levels is one the reader must refuse, and the refusal must
        // carry a reason.
        if (f.levels.empty()) {
            EXPECT_FALSE(opened);
            EXPECT_FALSE(loader->refusal().empty());
            continue;
        }
        ASSERT_TRUE(opened) << loader->refusal();
        flavours.insert(loader->getFlavour());
        EXPECT_EQ(loader->getFlavour(), f.flavour);
        std::vector<vd_size_pair> sizes;
        loader->getLevelSizes(&sizes, 0);
        EXPECT_EQ(sizes, f.levels);
        vd_size_pair tile;
        loader->getTileSize(&tile, 0);
        EXPECT_EQ(tile, f.tile);
        EXPECT_EQ(loader->getImageCount(), f.scans);
        std::vector<int> planes;
        loader->getFocalPlanes(&planes, 0);
        // A file with a single focal plane reports no focal planes at all, rather than a list of
        // one.
        EXPECT_EQ(int(planes.size()), f.planes > 1 ? f.planes : 0);
        if (f.mag >= 0) {
            EXPECT_EQ(loader->getMagnification(0), f.mag);
        }
        if (f.mpp >= 0) {
            double x = 0, y = 0;
            loader->getResolution(&x, &y, 0);
            // Both axes are compared with the single mpp value in the manifest, so these fixtures
            // state square pixels.
            EXPECT_NEAR(x, f.mpp, 1e-6);
            EXPECT_NEAR(y, f.mpp, 1e-6);
        }
        // The reported file size must be the file's byte count, as read independently of the
        // loader.
        EXPECT_EQ(loader->getFileSize(), int64_t(readFile(path(f.name)).size()));
        TileLoaderConformance options;
        options.hasAssociatedImages = hasAssociated(loader.get());
        // The conformance checks must see a scan index of scans + 2 refused. That is beyond every
        // scan the file has, for example index 3 in a single-scan file.
        options.refusedKey = makeImageKey(f.scans + 2, 0, false);
        expectTileLoaderConformance(loader.get(), options);
    }
    // Every flavour is among the fixtures.
    EXPECT_EQ(flavours, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// Our stored tile bytes against libtiff's raw tile reads of the same directory.
TEST(SlideTiles, StoredTilesAreTheBytesLibtiffReads) {
    for (const char* name : {"aperio.svs", "aperio_be.tif", "aperio_bigtiff_be.tif", "lvx.lvx",
                             "leica.scn", "iscan.bif", "lzw_predictor.tif", "aperio_j2k.svs"}) {
        SCOPED_TRACE(name);
        vd_ptr<SVSTileLoader> loader = openSlide(name);
        ASSERT_TRUE(loader);
        TIFF* tif = TIFFOpen(path(name).c_str(), "r");
        ASSERT_NE(tif, nullptr);
        int compared = 0;
        // This is a 1 MiB buffer for libtiff's reads. A stored tile larger than that would be
        // truncated, and the size comparison below would fail.
        std::vector<uint8_t> expected(1 << 20);
        for (const auto& [key, entry] : loader->levelMap()) {
            // libtiff is moved to each level's directory by its file offset, so levels are matched
            // to their directories regardless of their order in the chain.
            ASSERT_TRUE(TIFFSetSubDirectory(tif, uint64_t(entry.dir.getOffset())));
            const vd_imageKey imageKey = makeImageKey(key.scan, key.focalPlane, false);
            for (int y = 0; y < entry.info.tilesDown; ++y)
                for (int x = 0; x < entry.info.tilesAcross; ++x) {
                    // TIFF numbers tiles row by row, so tile (x, y) is y * tilesAcross + x. For
                    // example, tile 1,2 in a grid 4 across is tile 9.
                    const uint32_t index = uint32_t(y * entry.info.tilesAcross + x);
                    const tmsize_t n = TIFFReadRawTile(tif, index, expected.data(),
                                                       tmsize_t(expected.size()));
                    ASSERT_GT(n, 0);
                    vd_ptr<vd_raw_tile> tile;
                    // getStoredTile gives the tile's bytes as the file stores them, so they must
                    // equal libtiff's raw read byte for byte and in length.
                    ASSERT_TRUE(loader->getStoredTile(x, y, key.level, imageKey, &tile));
                    ASSERT_EQ(tile->getSize(), uint32_t(n));
                    EXPECT_EQ(std::memcmp(tile->getData(), expected.data(), size_t(n)), 0);
                    ++compared;
                }
        }
        TIFFClose(tif);
        EXPECT_GT(compared, 0);
    }
}

TEST(SlideTiles, ByteOrderAndFormTwinsGiveTheSameCompleteTiles) {
    vd_ptr<SVSTileLoader> base = openSlide("aperio.svs");
    ASSERT_TRUE(base);
    for (const char* twin : {"aperio_be.tif", "aperio_bigtiff.tif", "aperio_bigtiff_be.tif"}) {
        SCOPED_TRACE(twin);
        vd_ptr<SVSTileLoader> other = openSlide(twin);
        ASSERT_TRUE(other);
        // Byte order and the classic or BigTIFF form change only the container. For each of the
        // three levels of aperio.svs, every tile from each twin must be byte for byte the tile
        // from the base file.
        for (int level = 0; level < 3; ++level) {
            vd_size_pair grid;
            base->getLevelTileCounts(&grid, level, 0);
            for (int y = 0; y < grid.height; ++y)
                for (int x = 0; x < grid.width; ++x) {
                    vd_ptr<vd_raw_tile> a, b;
                    ASSERT_TRUE(base->getRawTile(x, y, level, 0, &a));
                    ASSERT_TRUE(other->getRawTile(x, y, level, 0, &b));
                    ASSERT_EQ(a->getSize(), b->getSize());
                    EXPECT_EQ(std::memcmp(a->getData(), b->getData(), a->getSize()), 0);
                }
        }
    }
}

TEST(SlideTiles, CompleteJpegTilesCarryTheirTablesAndDecodeToTheSource) {
    struct Case {
        const char* name;
        int width, height, seed;
    };
    for (const Case& c : {Case{"aperio.svs", 1000, 760, 1}, Case{"aperio_bigtiff_be.tif", 1000, 760, 1},
                          Case{"lvx.lvx", 700, 500, 1}}) {
        SCOPED_TRACE(c.name);
        vd_ptr<SVSTileLoader> loader = openSlide(c.name);
        ASSERT_TRUE(loader);
        // TIFF compression 7 is JPEG, and these tiles are stored as YCbCr, so they count among the
        // tiles that have a tile decoder.
        EXPECT_EQ(loader->getCompression(0), 7);
        EXPECT_TRUE(loader->hasJPEGorJ2KTiles(0));
        EXPECT_EQ(loader->getPixelFormat(0, 0), kPixelYCbCr);
        vd_size_pair grid, tile;
        loader->getLevelTileCounts(&grid, 0, 0);
        loader->getTileSize(&tile, 0);
        for (int y = 0; y < grid.height; ++y)
            for (int x = 0; x < grid.width; ++x) {
                vd_ptr<vd_raw_tile> raw;
                ASSERT_TRUE(loader->getRawTile(x, y, 0, 0, &raw));
                // A complete stream: its quantisation tables come before its frame.
                const std::vector<uint8_t> bytes(raw->getData(), raw->getData() + raw->getSize());
                const uint8_t dqt[2] = {0xFF, 0xDB}, sof[2] = {0xFF, 0xC0};
                const auto tables = std::search(bytes.begin(), bytes.end(), dqt, dqt + 2);
                // std::search returns end() when a marker is missing. A stream without a DQT
                // marker therefore fails this check, because end() is never less than any
                // position.
                EXPECT_LT(tables, std::search(bytes.begin(), bytes.end(), sof, sof + 2));
                imageContainer dst;
                ASSERT_TRUE(loader->loadTile(x, y, 0, 0, &dst, kPixelRGB));
                // Edge tiles are cut to the level, so in aperio.svs, 1000 wide in 256-pixel tiles,
                // the last column is 232 wide.
                const int w = std::min(tile.width, c.width - x * tile.width);
                const int h = std::min(tile.height, c.height - y * tile.height);
                ASSERT_EQ(dst.getWidth(), w);
                ASSERT_EQ(dst.getHeight(), h);
                double mean = 0;
                int worst = 0;
                compareWithSource(&dst, x * tile.width, y * tile.height, c.width, c.height,
                                  c.seed, &mean, &worst);
                // The mean error must stay under 4, and no single sample may be off by 128 or
                // more. This is loose per sample but tight on average, which fits JPEG loss.
                EXPECT_LT(mean, 4.0);
                EXPECT_LT(worst, 128);
            }
        // A decoder of its own for every caller.
        vd_ptr<vd_tileDecoder_base> d1, d2;
        ASSERT_TRUE(loader->createTileDecoder(&d1, 0));
        ASSERT_TRUE(loader->createTileDecoder(&d2, 0));
        // Two calls must give two distinct decoder objects, so that callers on different threads
        // don't share decoder state.
        EXPECT_NE(d1.get(), d2.get());
    }
}

TEST(SlideTiles, UncompressedLzwPngAndJpeg2000TilesDecodeToTheSource) {
    struct Case {
        const char* name;
        int width, height, seed, compression;
        bool tileDecoder;  // a tile decoder serves the raw loaders
        double meanError;
        int bytesPerPixel;
    };
    // A meanError of 0.0 marks a lossless fixture, which must match the source exactly. The JPEG
    // 2000 fixture is held to a mean instead.
    for (const Case& c : {Case{"lzw_predictor.tif", 300, 200, 7, 5, false, 0.0, 3},
                          Case{"lzw_rgba.tif", 200, 150, 10, 5, false, 0.0, 4},
                          Case{"uncompressed.tif", 200, 150, 8, 1, false, 0.0, 3},
                          Case{"png_tiles.tif", 300, 200, 9, 34933, false, 0.0, 3},
                          Case{"lvx_png.lvx", 300, 200, 9, 34933, false, 0.0, 3},
                          Case{"aperio_j2k.svs", 512, 384, 1, 33003, true, 4.0, 3}}) {
        SCOPED_TRACE(c.name);
        vd_ptr<SVSTileLoader> loader = openSlide(c.name);
        ASSERT_TRUE(loader);
        EXPECT_EQ(loader->getCompression(0), c.compression);
        vd_ptr<vd_tileDecoder_base> decoder;
        EXPECT_EQ(loader->createTileDecoder(&decoder, 0), c.tileDecoder);
        EXPECT_EQ(loader->hasJPEGorJ2KTiles(0), c.tileDecoder);
        vd_size_pair grid, tile;
        loader->getLevelTileCounts(&grid, 0, 0);
        loader->getTileSize(&tile, 0);
        for (int y = 0; y < grid.height; ++y)
            for (int x = 0; x < grid.width; ++x) {
                vd_ptr<vd_raw_tile> raw;
                ASSERT_TRUE(loader->getRawTile(x, y, 0, 0, &raw));
                // Uncompressed and LZW tiles come out as samples, the others as stored.
                const bool samples = c.compression == 1 || c.compression == 5;
                EXPECT_EQ(raw->getType(), samples ? 1 : c.compression);
                if (samples) {
                    // A sample tile always holds a whole tile, padding included, even at the right
                    // and bottom edges. Its size is therefore tile width times tile height times
                    // bytes per pixel.
                    EXPECT_EQ(raw->getSize(), uint32_t(tile.width * tile.height * c.bytesPerPixel));
                }
                imageContainer dst;
                ASSERT_TRUE(loader->loadTile(x, y, 0, 0, &dst, kPixelRGB));
                EXPECT_EQ(dst.getWidth(), std::min(tile.width, c.width - x * tile.width));
                EXPECT_EQ(dst.getHeight(), std::min(tile.height, c.height - y * tile.height));
                double mean = 0;
                int worst = 0;
                compareWithSource(&dst, x * tile.width, y * tile.height, c.width, c.height,
                                  c.seed, &mean, &worst);
                // Lossless fixtures must not differ in any sample. The lossy one is checked only
                // on its mean error.
                if (c.meanError == 0.0) {
                    EXPECT_EQ(worst, 0);
                } else {
                    EXPECT_LT(mean, c.meanError);
                }
            }
    }
}

// No associated image to read besides the forged one.
constexpr int kNoOther = 0;

// The same file through the plain TIFF reader, as a tile loader.
struct PlainTiff {
    // The stream, the loader and the tile loader taken from it are kept together, so all three
    // last as long as the test holds the struct.
    vd_ptr<vd_stream> stream;
    vd_ptr<vd_loader_base> loader;
    vd_ptr<vd_tileloader_base> tiles;
};

PlainTiff openPlainTiffAt(const std::string& file) {
    PlainTiff p;
    // Each step is an EXPECT rather than an ASSERT, so a failure leaves tiles empty. Callers then
    // ASSERT on tiles.
    EXPECT_EQ(openReadStream(file, &p.stream), kStreamOk);
    EXPECT_TRUE(createTIFFLoader(p.stream, &p.loader));
    EXPECT_TRUE(p.loader && p.loader->getTileLoader(&p.tiles)) << file;
    return p;
}

PlainTiff openPlainTiff(const std::string& name) {
    return openPlainTiffAt(path(name));
}

// Tiles whose components are named 0, 1, 2 (and no JFIF or Adobe segment says what they
// are) are read in the colour their file declares: RGB tiles coded without colour transform
// in an RGB file, YCbCr 4:4:4 tiles in a YCbCr one. Both keep the source's colours through
// both readers: decoded, and as complete tiles that a raw copy hands to any decoder.
TEST(SlideTiles, TilesNamedZeroOneTwoKeepTheirColoursInBothReaders) {
    for (const char* file : {"rgb_ids012.svs", "ycbcr_ids012.svs"}) {
        SCOPED_TRACE(file);
        vd_ptr<SVSTileLoader> slide = openSlide(file);
        ASSERT_TRUE(slide);
        PlainTiff plain = openPlainTiff(file);
        ASSERT_TRUE(plain.tiles);
        // Each tile's quarters as the maker painted them: (tile x, quarter row) -> colour.
        const uint8_t colours[2][2][3] = {{{220, 20, 20}, {30, 40, 210}},
                                          {{20, 200, 40}, {230, 220, 60}}};
        // The helper samples the middle of each upper and lower half of the tile: column 64 at row
        // quarter * 128 + 64, so quarter 1 is row 192. Each channel may differ by up to 6.
        auto expectColours = [&](const std::vector<uint8_t>& rgb, int width, int x) {
            ASSERT_EQ(rgb.size(), size_t(width) * 256 * 3);
            for (int quarter = 0; quarter < 2; ++quarter) {
                const uint8_t* px = &rgb[(size_t(quarter * 128 + 64) * width + 64) * 3];
                for (int k = 0; k < 3; ++k)
                    EXPECT_NEAR(px[k], colours[x][quarter][k], 6) << "quarter " << quarter;
            }
        };
        for (int x = 0; x < 2; ++x) {
            SCOPED_TRACE(x);
            imageContainer fromSlide;
            vd_ptr<imageContainer> fromPlain;
            fromPlain.attach(newImageContainer());
            ASSERT_TRUE(slide->loadTile(x, 0, 0, 0, &fromSlide, kPixelRGB));
            ASSERT_TRUE(plain.tiles->loadTile(x, 0, 0, 0, fromPlain.get(), kPixelRGB));
            expectColours(lv_test::contents(&fromSlide), 256, x);
            // Both readers must decode the tile to the same bytes, not merely to colours within
            // tolerance.
            EXPECT_EQ(lv_test::contents(&fromSlide), lv_test::contents(fromPlain.get()));
            // The raw tile from either reader must be a complete JPEG that libjpeg, asked for RGB,
            // decodes to the painted colours. A colour space lost in copying would show up here.
            for (vd_tileloader_base* reader : {static_cast<vd_tileloader_base*>(slide.get()),
                                               plain.tiles.get()}) {
                vd_ptr<vd_raw_tile> raw;
                ASSERT_TRUE(reader->getRawTile(x, 0, 0, 0, &raw));
                const std::vector<uint8_t> bytes(raw->getData(), raw->getData() + raw->getSize());
                int w = 0, h = 0;
                expectColours(lv_test::decodeJpeg(bytes, JCS_RGB, &w, &h), 256, x);
            }
        }
    }
}

// 16-bit samples, uncompressed or LZW with differencing, give the values libtiff reads
// whatever the file's byte order.
TEST(SlideTiles, SixteenBitSamplesReadAsLibtiffReadsThemInEitherByteOrder) {
    struct Case {
        const char* name;
        int format;
    };
    for (const Case& c : {Case{"grey16_le.tif", kPixelGrey16}, Case{"grey16_be.tif", kPixelGrey16},
                          Case{"grey16_lzw_le.tif", kPixelGrey16},
                          Case{"grey16_lzw_be.tif", kPixelGrey16},
                          Case{"rgb48_lzw_le.tif", kPixelRGB48},
                          Case{"rgb48_lzw_be.tif", kPixelRGB48}}) {
        SCOPED_TRACE(c.name);
        vd_ptr<SVSTileLoader> loader = openSlide(c.name);
        ASSERT_TRUE(loader);
        EXPECT_EQ(loader->getPixelFormat(0, 0), c.format);
        TIFF* tif = TIFFOpen(path(c.name).c_str(), "r");
        ASSERT_NE(tif, nullptr);
        // Each pixel is 2 bytes for 16-bit grey and 6 bytes for 16-bit RGB.
        const int bpp = c.format == kPixelGrey16 ? 2 : 6;
        std::vector<uint8_t> libtiff(size_t(TIFFTileSize(tif)));
        vd_size_pair grid;
        loader->getLevelTileCounts(&grid, 0, 0);
        // The image is 100 x 80 in 64 x 64 tiles, which gives a 2 x 2 grid.
        ASSERT_EQ(grid, (vd_size_pair{2, 2}));
        for (int y = 0; y < grid.height; ++y)
            for (int x = 0; x < grid.width; ++x) {
                // libtiff's decoded tile is the reference. Its index follows TIFF's row-by-row
                // tile order in a grid 2 wide.
                ASSERT_GT(TIFFReadEncodedTile(tif, uint32_t(y * 2 + x), libtiff.data(),
                                              tmsize_t(libtiff.size())),
                          0);
                imageContainer dst;
                ASSERT_TRUE(loader->loadTile(x, y, 0, 0, &dst, c.format));
                // Edge tiles are cut to the image: the right column is 100 - 64 = 36 wide and the
                // bottom row is 80 - 64 = 16 high.
                const int w = x ? 100 - 64 : 64, h = y ? 80 - 64 : 64;
                ASSERT_EQ(dst.getWidth(), w);
                ASSERT_EQ(dst.getHeight(), h);
                std::vector<uint8_t> want;
                // libtiff's tile rows are always 64 pixels long, so only the first w pixels of
                // each of the first h rows belong to the image.
                for (int r = 0; r < h; ++r)
                    want.insert(want.end(), &libtiff[size_t(r) * 64 * bpp],
                                &libtiff[size_t(r) * 64 * bpp] + size_t(w) * bpp);
                EXPECT_EQ(lv_test::contents(&dst), want) << x << "," << y;
            }
        TIFFClose(tif);
    }
}

TEST(SlideTiles, AssociatedImagesAreFoundAndDecoded) {
    vd_ptr<SVSTileLoader> loader = openSlide("aperio.svs");
    ASSERT_TRUE(loader);
    // aperio.svs has all three associated images, so each must answer for tile 0,0.
    EXPECT_TRUE(loader->isValidTile(0, 0, kLevelThumbnail, 0));
    EXPECT_TRUE(loader->isValidTile(0, 0, kLevelLabel, 0));
    EXPECT_TRUE(loader->isValidTile(0, 0, kLevelMacro, 0));

    struct Case {
        int level, width, height, seed;
        bool exact;
    };
    // The label is LZW strips with the predictor, the macro three JPEG strips joined in the
    // DCT domain.
    for (const Case& c : {Case{kLevelLabel, 120, 80, 3, true}, Case{kLevelMacro, 200, 96, 5, false}}) {
        SCOPED_TRACE(c.level);
        imageContainer dst;
        ASSERT_TRUE(loader->loadTile(0, 0, c.level, 0, &dst, kPixelRGB));
        ASSERT_EQ(dst.getWidth(), c.width);
        ASSERT_EQ(dst.getHeight(), c.height);
        double mean = 0;
        int worst = 0;
        compareWithSource(&dst, 0, 0, c.width, c.height, c.seed, &mean, &worst);
        // The LZW label is lossless and must match exactly. The JPEG macro is held to a mean error
        // under 4.
        if (c.exact)
            EXPECT_EQ(worst, 0);
        else
            EXPECT_LT(mean, 4.0);
    }
    vd_ptr<vd_raw_tile> thumb;
    ASSERT_TRUE(loader->getThumbnail(&thumb, false));
    // The thumbnail comes back with the same type value as the JPEG tiles elsewhere in these
    // tests, and decoded it is the 250 x 190 image.
    EXPECT_EQ(thumb->getType(), 7);
    imageContainer dst;
    ASSERT_TRUE(loader->loadTile(0, 0, kLevelThumbnail, 0, &dst, kPixelRGB));
    EXPECT_EQ(dst.getWidth(), 250);
    EXPECT_EQ(dst.getHeight(), 190);

    // A Leica macro image of two tiles, decoded whole, and joined into one JPEG when asked
    // for compressed.
    vd_ptr<SVSTileLoader> leica = openSlide("leica.scn");
    ASSERT_TRUE(leica);
    ASSERT_TRUE(leica->loadTile(0, 0, kLevelMacro, 0, &dst, kPixelRGB));
    double mean = 0;
    int worst = 0;
    ASSERT_EQ(dst.getWidth(), 300);
    ASSERT_EQ(dst.getHeight(), 100);
    compareWithSource(&dst, 0, 0, 300, 100, 9, &mean, &worst);
    EXPECT_LT(mean, 4.0);
    vd_ptr<vd_raw_tile> joined;
    // Asked for raw, the two-tile macro comes back as a single stream whose image size is the
    // whole 300 x 100 macro.
    ASSERT_TRUE(leica->getRawTile(0, 0, kLevelMacro, 0, &joined));
    EXPECT_EQ(joined->getType(), 7);
    int w = 0, h = 0;
    joined->getImageSize(&w, &h);
    EXPECT_EQ(w, 300);
    EXPECT_EQ(h, 100);

    // A file without associated images refuses them.
    vd_ptr<SVSTileLoader> plain = openSlide("lzw_predictor.tif");
    ASSERT_TRUE(plain);
    // A plain pyramid file has no label, so the label fails both the validity check and the
    // decode.
    EXPECT_FALSE(plain->isValidTile(0, 0, kLevelLabel, 0));
    EXPECT_FALSE(plain->loadTile(0, 0, kLevelLabel, 0, &dst, kPixelRGB));
}

TEST(SlideMetadata, ScansAndFocalPlanesAreSeparateImages) {
    vd_ptr<SVSTileLoader> scans = openSlide("leica_two_scans.scn");
    ASSERT_TRUE(scans);
    // Each scan has its own levels: scan 1 of leica_two_scans.scn is a two-level pyramid of 512 x
    // 480.
    ASSERT_EQ(scans->getImageCount(), 2);
    std::vector<vd_size_pair> sizes;
    scans->getLevelSizes(&sizes, makeImageKey(1, 0, false));
    EXPECT_EQ(sizes, (std::vector<vd_size_pair>{{512, 480}, {256, 240}}));
    // This file has a macro image but no label, and each is answered on its own.
    EXPECT_TRUE(scans->isValidTile(0, 0, kLevelMacro, 0));
    EXPECT_FALSE(scans->isValidTile(0, 0, kLevelLabel, 0));

    vd_ptr<SVSTileLoader> planes = openSlide("leica_two_planes.scn");
    ASSERT_TRUE(planes);
    std::vector<int> values;
    planes->getFocalPlanes(&values, 0);
    EXPECT_EQ(values, (std::vector<int>{0, 1}));
    // Focal planes are picked by value in the key. Plane 1 of scan 0 has its own pyramid, and
    // plane 4, which the file doesn't have, gives no levels.
    planes->getLevelSizes(&sizes, makeImageKey(0, 1, true));
    EXPECT_EQ(sizes, (std::vector<vd_size_pair>{{640, 480}, {320, 240}}));
    planes->getLevelSizes(&sizes, makeImageKey(0, 4, true));
    EXPECT_TRUE(sizes.empty());

    vd_ptr<SVSTileLoader> ndpi = openSlide("ndpi_two_planes.ndpi");
    ASSERT_TRUE(ndpi);
    ndpi->getFocalPlanes(&values, 0);
    // NDPI planes are listed by value, 0 and 1000, and these are the values the conversion keys
    // use.
    EXPECT_EQ(values, (std::vector<int>{0, 1000}));
    EXPECT_TRUE(ndpi->isValidTile(0, 0, kLevelMacro, 0));
}

// ---------------------------------------------------------------------------------------
// Damaged files

std::vector<uint8_t> withWord(std::vector<uint8_t> bytes, size_t at, uint64_t value, int size) {
    // size bytes of value are written little-endian at offset at, into a copy of the bytes, so
    // each damaged case starts from the whole file.
    for (int i = 0; i < size; ++i)
        bytes[at + size_t(i)] = uint8_t(value >> (8 * i));
    return bytes;
}

TEST(SlideDamage, BadHeadersAndChainsAreRefusedOrCut) {
    const std::vector<uint8_t> svs = readFile(path("aperio.svs"));
    const std::vector<uint8_t> lvx = readFile(path("lvx.lvx"));
    ASSERT_GT(svs.size(), 1000u);
    // These are the first 8 bytes of a valid classic header, padded with zeros to 15 bytes: a
    // header that reads, in a file too short to hold a directory.
    std::vector<uint8_t> shortValid(svs.begin(), svs.begin() + 8);
    shortValid.resize(15, 0);

    vd_ptr<SVSTileLoader> probe = openSlide("aperio.svs");
    ASSERT_TRUE(probe);
    const auto& dirs = probe->directories();
    ASSERT_EQ(dirs.size(), 6u);
    // The last directory's next offset, in the classic form: 2 + 12 n bytes in.
    const size_t lastNext = size_t(dirs.back().getOffset()) + 2 + 12 * dirs.back().getItems().size();

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool opens;
        int directories;
    };
    // 0x4949 + 1, written little-endian, gives the bytes 4A 49, which match neither byte-order
    // mark. In lvx.lvx, BigTIFF's offset-size field, which must be 8, is set to 4.
    const Case cases[] = {
        {"15 bytes", std::vector<uint8_t>(svs.begin(), svs.begin() + 15), false, 0},
        {"a valid classic header in 15 bytes", shortValid, false, 0},
        {"unknown byte order", withWord(svs, 0, 0x4949 + 1, 2), false, 0},
        {"BigTIFF with a bad offset size", withWord(lvx, 4, 4, 2), false, 0},
        {"first directory at 0", withWord(svs, 4, 0, 4), false, 0},
        {"first directory past the end", withWord(svs, 4, svs.size() + 10, 4), false, 0},
        {"chain that loops back", withWord(svs, lastNext, uint64_t(dirs[1].getOffset()), 4), true, 6},
        {"chain that points past the end", withWord(svs, lastNext, svs.size() * 2, 4), true, 6},
        {"chain into itself", withWord(svs, lastNext, uint64_t(dirs.back().getOffset()), 4), true, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vd_ptr<vd_stream> s = memoryFile(c.bytes);
        bool opened = false;
        vd_ptr<SVSTileLoader> loader = openSlide(s.get(), &opened);
        EXPECT_EQ(opened, c.opens);
        if (opened) {
            EXPECT_EQ(int(loader->directories().size()), c.directories);
        }
        vd_ptr<vd_tileloader_base> facade;
        // The facade open must agree with the loader's own open in every case, opening exactly the
        // files the loader opens.
        EXPECT_EQ(openSVSTileLoader(s.get(), &facade), c.opens);
    }
}

// Our writer gives a picture that fits one tile a single directory. The pyramid-layout
// fixtures with the chain cut after their first directory: ours are LVX files of one level,
// the ones with tables or a reduced-image entry stay what they were.
TEST(SlideRecognition, AnLvxLayoutOfOneDirectoryIsLvxWhenTheRestOfTheTestHolds) {
    const struct {
        const char* name;
        int flavour;
        vd_size_pair level;
    } cases[] = {
        {"lvx.lvx", 4, {700, 500}},
        {"lvx_png.lvx", 4, {300, 200}},
        {"lvx_tables.tif", 0, {700, 500}},
        {"lvx_subfile.tif", 0, {700, 500}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> whole = readFile(path(c.name));
        ASSERT_GT(whole.size(), 24u);
        // The first directory starts at byte 16, with an 8-byte entry count and 20-byte entries,
        // and its next offset follows them. With 12 entries, for example, the next offset is at 16
        // + 8 + 240 = 264.
        const size_t firstNext = 16 + 8 + 20 * size_t(vd_le64(&whole[16]));
        // The chain must go on past the first directory; otherwise cutting it would change
        // nothing.
        ASSERT_NE(vd_le64(&whole[firstNext]), 0u);
        // Setting the next offset to 0 ends the chain after the first directory, leaving a
        // one-level file.
        const std::vector<uint8_t> cut = withWord(whole, firstNext, 0, 8);
        vd_ptr<vd_stream> s = memoryFile(cut);
        bool opened = false;
        vd_ptr<SVSTileLoader> loader = openSlide(s.get(), &opened);
        ASSERT_TRUE(opened) << loader->refusal();
        EXPECT_EQ(loader->getFlavour(), c.flavour);
        EXPECT_EQ(loader->directories().size(), 1u);
        std::vector<vd_size_pair> sizes;
        loader->getLevelSizes(&sizes, 0);
        EXPECT_EQ(sizes, std::vector<vd_size_pair>{c.level});
    }
}

// A level the file declares but that can't be read (its size, tile size or compression
// forged) fails the whole file with a reason naming it, and that refusal ends a conversion:
// no other reader may take the file, nor the next level the missing one's place.
TEST(SlideDamage, ALevelThatCantBeReadFailsTheFileNamingIt) {
    const struct {
        const char* name;
        const char* reason;
    } cases[] = {
        {"unreadable_ventana_width0.tif",
         "level 0 of the pyramid (directory 1) can't be read: its directory declares 0 x 512 "
         "pixels in tiles of 256 x 256"},
        {"unreadable_j2k_width_max.svs",
         "level 0 of the pyramid (directory 0) can't be read: its directory declares "
         "4294967295 x 384 pixels in tiles of 256 x 256"},
        {"unreadable_aperio_width1.svs",
         "level 0 of the pyramid (directory 0) can't be read: the 1 x 760 level in tiles of "
         "256 x 256 needs 1 x 3 tiles, but its index lists 12"},
        {"unreadable_ndpi_lzw.ndpi",
         "level 0 of the pyramid (directory 0) can't be read: its compression is 5, not the "
         "JPEG of every NDPI level"},
        {"unreadable_ndpi_j2k.ndpi",
         "level 0 of the pyramid (directory 0) can't be read: its compression is 33005, not "
         "the JPEG of every NDPI level"},
        {"unreadable_lvx_last_width.lvx",
         "level 2 of the pyramid (directory 2) can't be read: its directory declares "
         "4294967040 x 125 pixels in tiles of 256 x 256"},
        {"unreadable_lvx_tile_width0.lvx",
         "level 1 of the pyramid (directory 1) can't be read: its tiles are declared 0 x 256 "
         "pixels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vd_ptr<vd_stream> s = openFile(path(c.name));
        ASSERT_TRUE(s);
        bool opened = false;
        testing::internal::CaptureStderr();
        // stderr is captured so the reader's messages stay out of the log. Only the returned
        // reasons are compared.
        vd_ptr<SVSTileLoader> loader = openSlide(s.get(), &opened);
        EXPECT_FALSE(opened);
        // The refusal must name the level, its directory and the forged value in exactly the
        // expected words.
        EXPECT_EQ(loader->refusal(), c.reason);
        EXPECT_TRUE(loader->hasUnreadableLevel());
        vd_ptr<vd_tileloader_base> tiles;
        std::string why;
        bool final = false;
        EXPECT_FALSE(openSVSTileLoaderForConversion(s.get(), &tiles, &why, &final));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(why, c.reason);
        EXPECT_TRUE(final);
    }
    // A damaged file whose levels are not what is wrong is refused as before, leaving other
    // readers free to try it.
    vd_ptr<vd_stream> s = openFile(path("ndpi_short_strip.ndpi"));
    vd_ptr<vd_tileloader_base> tiles;
    std::string why;
    // final starts as true so the call has to actually set it false. A call that left it untouched
    // would otherwise pass.
    bool final = true;
    EXPECT_FALSE(openSVSTileLoaderForConversion(s.get(), &tiles, &why, &final));
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(final);
}

// A directory of the chain that can't be read and is no level (a label of strips) ends the
// chain as before; the levels above it still read.
TEST(SlideDamage, AnUnreadableDirectoryThatIsNoLevelEndsTheChainOnly) {
    const std::vector<uint8_t> svs = readFile(path("aperio.svs"));
    vd_ptr<SVSTileLoader> probe = openSlide("aperio.svs");
    ASSERT_TRUE(probe);
    // The label, directory 4: its second entry made a copy of its first's tag.
    const vd_svs_ifdDir_read& label = probe->directories()[4];
    ASSERT_FALSE(label.isTiled());
    // Entries start 2 bytes into the directory, after the classic 2-byte count. Each entry is 12
    // bytes, so entries + 12 is the second entry's tag.
    const size_t entries = size_t(label.getOffset()) + 2;
    // The tag is read little-endian from the undamaged file and written over the second entry's
    // tag, giving the directory two entries with the same tag.
    const uint16_t firstTag = uint16_t(svs[entries] | svs[entries + 1] << 8);
    const std::vector<uint8_t> damaged = withWord(svs, entries + 12, firstTag, 2);
    vd_ptr<vd_stream> s = memoryFile(damaged);
    bool opened = false;
    testing::internal::CaptureStderr();
    vd_ptr<SVSTileLoader> loader = openSlide(s.get(), &opened);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened) << loader->refusal();
    // The chain stops at the label, leaving 4 of aperio.svs's 6 directories. The three levels
    // before it keep their sizes, and no label is offered.
    EXPECT_EQ(loader->directories().size(), 4u);
    std::vector<vd_size_pair> sizes;
    loader->getLevelSizes(&sizes, 0);
    EXPECT_EQ(sizes, (std::vector<vd_size_pair>{{1000, 760}, {500, 380}, {250, 190}}));
    EXPECT_FALSE(loader->isValidTile(0, 0, kLevelLabel, 0));
}

// Tiles whose frame headers (JPEG) or codestream headers (JPEG 2000) claim another size
// than their 16 x 16 tile fail, each with the reason, in both readers, decoded or raw: a
// larger one before a buffer of the claimed size exists, a smaller one before it is placed
// as if it were the tile.
TEST(SlideDamage, FramesThatAreNotTheirTileFailWithTheReason) {
    const struct {
        const char* name;
        const char* reason;
    } cases[] = {
        {"forged_frames.tif", "frame of 16000x16000 is larger than the 16x16 tile"},
        {"shrunk_frames.tif", "frame of 8x8 does not match the 16x16 tile"},
        {"j2k_forged_frames.tif", "codestream of 16000x16000 is larger than the 16x16 tile"},
        {"j2k_shrunk_frames.tif", "codestream of 8x8 does not match the 16x16 tile"},
    };
    for (const auto& c : cases) {
        vd_ptr<SVSTileLoader> slide = openSlide(c.name);
        ASSERT_TRUE(slide);
        PlainTiff plain = openPlainTiff(c.name);
        ASSERT_TRUE(plain.tiles);
        // Each fixture is a 2 x 2 grid of 16 x 16 tiles, and every tile carries the forged header.
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x) {
                SCOPED_TRACE(testing::Message() << c.name << " " << x << "," << y);
                vd_ptr<imageContainer> dst;
                dst.attach(newImageContainer());
                testing::internal::CaptureStderr();
                EXPECT_FALSE(slide->loadTile(x, y, 0, 0, dst.get(), kPixelRGB));
                EXPECT_FALSE(plain.tiles->loadTile(x, y, 0, 0, dst.get(), kPixelRGB));
                // Nor do they go on whole to be copied, cut or joined.
                vd_ptr<vd_raw_tile> raw;
                EXPECT_FALSE(slide->getRawTile(x, y, 0, 0, &raw));
                EXPECT_FALSE(plain.tiles->getRawTile(x, y, 0, 0, &raw));
                const std::string err = testing::internal::GetCapturedStderr();
                const size_t first = err.find(c.reason);
                EXPECT_NE(first, std::string::npos) << err;
                // The reason must appear at least twice in stderr for each tile: it is found once,
                // and then again after the first match.
                EXPECT_NE(err.find(c.reason, first + 1), std::string::npos) << err;
                // The container must never have been given more than the tile's 256 pixels, so no
                // buffer of the claimed size was made.
                EXPECT_LE(int64_t(dst->getAllocatedSize().width) * dst->getAllocatedSize().height,
                          16 * 16);
            }
    }
}

// An associated image whose directory claims a width its strips or tiles cannot hold is
// skipped with a line saying so, before anything of that width is made; the slide's levels
// and its other associated images still read.
TEST(SlideDamage, AForgedAssociatedImageIsSkippedWithTheReason) {
    struct Case {
        const char* name;
        int forged;           // the associated image whose width is forged
        const char* reason;
        int other, otherWidth;  // one that still reads
    };
    for (const Case& c :
         {Case{"aperio_forged_label.svs", kLevelLabel,
               "label image skipped: its directory claims 1048696 x 80 pixels, more than its",
               kLevelMacro, 200},
          Case{"leica_forged_macro.scn", kLevelMacro,
               "macro image skipped: its directory claims 1048696 x 100 pixels, tile 2 of 4097 "
               "is not stored",
               kNoOther, 0}}) {
        SCOPED_TRACE(c.name);
        vd_ptr<SVSTileLoader> loader = openSlide(c.name);
        ASSERT_TRUE(loader);
        // The forged image is still listed as present. It fails only when it is read, both decoded
        // and raw.
        EXPECT_TRUE(loader->isValidTile(0, 0, c.forged, 0));
        imageContainer dst;
        vd_ptr<vd_raw_tile> raw;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(loader->loadTile(0, 0, c.forged, 0, &dst, kPixelRGB));
        EXPECT_FALSE(loader->getRawTile(0, 0, c.forged, 0, &raw));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        // The failed read leaves dst with no width, so nothing of the forged size was placed in
        // it.
        EXPECT_EQ(dst.getWidth(), 0);
        if (c.other != kNoOther) {
            ASSERT_TRUE(loader->loadTile(0, 0, c.other, 0, &dst, kPixelRGB));
            EXPECT_EQ(dst.getWidth(), c.otherWidth);
        }
        // The slide's base tile 0,0 still reads at its full 256 width after the failure.
        ASSERT_TRUE(loader->loadTile(0, 0, 0, 0, &dst, kPixelRGB));
        EXPECT_EQ(dst.getWidth(), 256);
    }
}

TEST(SlideDamage, BrokenTilesFailAloneWhileTheRestRead) {
    const std::vector<uint8_t> lvx = readFile(path("lvx.lvx"));
    vd_ptr<SVSTileLoader> probe = openSlide("lvx.lvx");
    ASSERT_TRUE(probe);
    // LVX keeps every directory first, so cutting the file's end cuts tiles only.
    auto& first = const_cast<vd_svs_ifdDir_read&>(probe->directories().front());
    // This is where the first directory's byte counts lie. The first count is for tile 0,0 of
    // level 0, the tile the count cases expect to fail.
    const int64_t counts = first.findItem(vd_tiff_tag::TileByteCounts).getValueOffset();
    ASSERT_GT(counts, 0);
    vd_size_pair grid;
    // Level 2's grid gives the last tile, which the truncated file cuts into.
    probe->getLevelTileCounts(&grid, 2, 0);

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int level, x, y;  // the tile that must fail
        std::string why;  // as the tile's failure names it
    };
    // Counts are unsigned in the file: the largest an 8-byte one holds is named as it is.
    const std::string size = std::to_string(lvx.size());
    // The counts are 8-byte words here. 2^33, 2^64 - 1 and 2^63 must each be reported as the
    // unsigned number in the file, never as a negative value.
    const Case cases[] = {
        {"a tile never written", withWord(lvx, size_t(counts), 0, 8), 0, 0, 0,
         "its byte count is 0"},
        {"a count past the end", withWord(lvx, size_t(counts), lvx.size(), 8), 0, 0, 0,
         "its bytes run past the end of the file"},
        {"a count above 4 GiB", withWord(lvx, size_t(counts), uint64_t(1) << 33, 8), 0, 0, 0,
         "its byte count 8589934592 is more than the file's " + size + " bytes"},
        {"a count of 2^64 - 1", withWord(lvx, size_t(counts), UINT64_MAX, 8), 0, 0, 0,
         "its byte count 18446744073709551615 is more than the file's " + size + " bytes"},
        {"a count of 2^63", withWord(lvx, size_t(counts), uint64_t(1) << 63, 8), 0, 0, 0,
         "its byte count 9223372036854775808 is more than the file's " + size + " bytes"},
        {"a file cut in its last tile",
         std::vector<uint8_t>(lvx.begin(), lvx.end() - 100), 2, grid.width - 1, grid.height - 1,
         "its bytes run past the end of the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vd_ptr<vd_stream> s = memoryFile(c.bytes);
        bool opened = false;
        vd_ptr<SVSTileLoader> loader = openSlide(s.get(), &opened);
        ASSERT_TRUE(opened);
        vd_ptr<vd_raw_tile> tile;
        imageContainer dst;
        EXPECT_FALSE(loader->getRawTile(c.x, c.y, c.level, 0, &tile));
        EXPECT_FALSE(loader->loadTile(c.x, c.y, c.level, 0, &dst, kPixelRGB));
        // tileFailure must give the same reason the failed reads met.
        EXPECT_EQ(loader->tileFailure(c.x, c.y, c.level, 0), c.why);
        // Tile 1,0 of level 0 is not touched by any case, so it must still read both raw and
        // decoded.
        EXPECT_TRUE(loader->getRawTile(1, 0, 0, 0, &tile));
        EXPECT_TRUE(loader->loadTile(1, 0, 0, 0, &dst, kPixelRGB));
    }
}

// LZW tiles of every layout libtiff writes (samples in separate planes or packed; RGB, RGBA
// and 16-bit RGB; with and without differencing; either byte order) read in the slide
// reader exactly as the plain TIFF reader reads them, and as they were written.
TEST(SlideTiles, LzwTilesOfEveryLayoutReadAsThePlainReaderReadsThem) {
    struct Layout {
        const char* name;
        int samples, bits, format;
        bool separate;
    };
    const Layout layouts[] = {
        {"rgb8 planes", 3, 8, kPixelRGB, true},     {"rgba8 planes", 4, 8, kPixelRGBA, true},
        {"rgb16 planes", 3, 16, kPixelRGB48, true}, {"rgb8 packed", 3, 8, kPixelRGB, false},
        {"rgb16 packed", 3, 16, kPixelRGB48, false},
    };
    // A single temporary file is written again for every layout, predictor and byte order.
    lv_test::TempFile file("lzw.svs");
    for (const Layout& l : layouts)
        for (int predictor : {1, 2})
            for (bool bigEndian : {false, true}) {
                SCOPED_TRACE(testing::Message() << l.name << " predictor " << predictor
                                                << (bigEndian ? " big-endian" : ""));
                lv_test::TiffPage page;
                page.width = 150;
                page.height = 70;
                page.samples = l.samples;
                page.bits = l.bits;
                page.separate = l.separate;
                page.compression = COMPRESSION_LZW;
                page.predictor = predictor;
                page.tileWidth = 64;
                page.tileHeight = 32;
                // The pixels are kept in page, so the tiles can be checked against exactly what
                // was written.
                page.pixels = lv_test::makePixels(150, 70, l.samples, l.bits);
                ASSERT_TRUE(lv_test::writeTiff(file.str(), {page}, false, bigEndian));
                vd_ptr<vd_stream> s = openFile(file.str());
                bool opened = false;
                vd_ptr<SVSTileLoader> slide = openSlide(s.get(), &opened);
                ASSERT_TRUE(opened);
                PlainTiff plain = openPlainTiffAt(file.str());
                ASSERT_TRUE(plain.tiles);
                // Bytes per pixel come from samples and bits: 3 for RGB8, 4 for RGBA8, and 3 * 16
                // / 8 = 6 for RGB16.
                const int bpp = l.samples * l.bits / 8;
                for (int y = 0; y < 3; ++y)
                    for (int x = 0; x < 3; ++x) {
                        imageContainer fromSlide, fromPlain;
                        ASSERT_TRUE(slide->loadTile(x, y, 0, 0, &fromSlide, l.format));
                        ASSERT_TRUE(plain.tiles->loadTile(x, y, 0, 0, &fromPlain, l.format));
                        // The image is 150 x 70 in 64 x 32 tiles, a 3 x 3 grid. The right column
                        // is 150 - 128 = 22 wide and the bottom row is 70 - 64 = 6 high.
                        const int w = std::min(64, 150 - 64 * x), h = std::min(32, 70 - 32 * y);
                        std::vector<uint8_t> written;
                        for (int r = 0; r < h; ++r) {
                            // A tile row starts ((32 y + r) * 150 + 64 x) * bpp bytes into the
                            // written pixels. For example, tile 1,0 at RGB8 begins at 64 * 3 =
                            // 192.
                            const auto row = page.pixels.begin() +
                                             ptrdiff_t((size_t(32 * y + r) * 150 + 64 * x) * bpp);
                            written.insert(written.end(), row, row + ptrdiff_t(w * bpp));
                        }
                        ASSERT_EQ(lv_test::contents(&fromPlain), written) << x << "," << y;
                        ASSERT_EQ(lv_test::contents(&fromSlide), written) << x << "," << y;
                    }
            }
}

// LZW data cut short fails its tile, or its associated image, with the reason: never a tile
// whose lower part is zero. The other tiles still read; the plain reader fails the same tile.
TEST(SlideDamage, LzwDataCutShortFailsWithTheReason) {
    struct Case {
        const char* name;
        int level, x, y;
        const char* reason;
    };
    for (const Case& c :
         {Case{"lzw_cut_tile.svs", 0, 1, 1,
               "Slide LZW tile 1,1 of level 0: LZW data ends after "},
          Case{"lzw_cut_label.svs", kLevelLabel, 0, 0,
               "Slide label image skipped: strip 2: LZW data ends after "}}) {
        SCOPED_TRACE(c.name);
        vd_ptr<SVSTileLoader> slide = openSlide(c.name);
        ASSERT_TRUE(slide);
        imageContainer dst;
        vd_ptr<vd_raw_tile> raw;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(slide->loadTile(c.x, c.y, c.level, 0, &dst, kPixelRGB));
        EXPECT_FALSE(slide->getRawTile(c.x, c.y, c.level, 0, &raw));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        // Tile 0,0 of level 0 is not touched by either case, so it must still read.
        EXPECT_TRUE(slide->loadTile(0, 0, 0, 0, &dst, kPixelRGB));
        // Only the pyramid case is also run through the plain reader, which must fail the same
        // tile. The plain reader has no label to compare.
        if (c.level == 0) {
            PlainTiff plain = openPlainTiff(c.name);
            ASSERT_TRUE(plain.tiles);
            testing::internal::CaptureStderr();
            EXPECT_FALSE(plain.tiles->loadTile(c.x, c.y, 0, 0, &dst, kPixelRGB));
            testing::internal::GetCapturedStderr();
        }
    }
}

}  // namespace
