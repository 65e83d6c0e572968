// The plain TIFF reader over files made here with libtiff and tiffcp: every tile and strip
// against the pixels that went in, the header, levels, raw JPEG tiles, and damaged files.
#include "readers/tiff/tiff_reader.h"
#include "readers/tiff/tiff_client.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <tiffio.h>
#include <jpeglib.h>

#include "codecs/jpeg_stream_info.h"
#include "codecs/tiff_lzw.h"
#include "codecs/tile_decoder.h"
#include "core/output.h"
#include "core/rawtile.h"
#include "support/container_fixtures.h"
#include "support/conversion_scratch.h"
#include "support/jpeg_fixtures.h"
#include "support/loader_conformance.h"
#include "support/tiff_fixtures.h"

namespace {

using lv_test::TiffPage;

struct Opened {
    vd_ptr<vd_stream> stream;
    vd_ptr<vd_loader_base> loader;
};

Opened openTiff(const std::string& path) {
    Opened o;
    EXPECT_EQ(openReadStream(path, &o.stream), kStreamOk);
    EXPECT_TRUE(createTIFFLoader(o.stream, &o.loader));
    return o;
}

vd_ptr<vd_TIFFFileInfo> infoOf(vd_loader_base* loader) {
    vd_ptr<vd_FileInfo> info;
    if (!loader->getFileInfo(&info))
        return nullptr;
    return vd_ptr<vd_TIFFFileInfo>(static_cast<vd_TIFFFileInfo*>(info.get()));
}

// The region of packed pixels.
std::vector<uint8_t> region(const std::vector<uint8_t>& px, int width, int bpp, int x, int y,
                            int w, int h) {
    std::vector<uint8_t> out;
    for (int r = 0; r < h; ++r) {
        const uint8_t* row = px.data() + (size_t(y + r) * width + x) * bpp;
        out.insert(out.end(), row, row + size_t(w) * bpp);
    }
    return out;
}

int largestDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size())
        return 1000;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

// Reads every tile of level 0 and every strip, and the whole image, and compares each with
// the expected pixels (exactly, or within the tolerance).
void expectReadsAsExpected(const std::string& path, int width, int height, int format,
                           const std::vector<uint8_t>& expected, int tolerance, bool tiled) {
    const int bpp = int(expected.size() / (size_t(width) * height));
    auto o = openTiff(path);
    auto info = infoOf(o.loader);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, width);
    EXPECT_EQ(info->height, height);
    EXPECT_EQ(info->getPixelFormat(), format == kPixelRGB ? info->getPixelFormat() : format);
    EXPECT_EQ(info->isTiled(), tiled);
    const int want = format;  // delivered as
    if (tiled) {
        vd_ptr<vd_tileloader_base> tiles;
        ASSERT_TRUE(o.loader->getTileLoader(&tiles));
        vd_ptr<vd_stripLoader_base> strips;
        EXPECT_FALSE(o.loader->getStripLoader(&strips));
        vd_size_pair tile, grid;
        tiles->getTileSize(&tile, 0);
        tiles->getLevelTileCounts(&grid, 0, 0);
        vd_ptr<imageContainer> dst;
        dst.attach(newImageContainer());
        int worst = 0;
        for (int y = 0; y < grid.height; ++y)
            for (int x = 0; x < grid.width; ++x) {
                ASSERT_TRUE(tiles->loadTile(x, y, 0, 0, dst.get(), want)) << x << "," << y;
                const int w = std::min(tile.width, width - x * tile.width);
                const int h = std::min(tile.height, height - y * tile.height);
                ASSERT_EQ(dst->getWidth(), w);
                ASSERT_EQ(dst->getHeight(), h);
                worst = std::max(worst, largestDifference(lv_test::contents(dst.get()),
                                                          region(expected, width, bpp, x * tile.width,
                                                                 y * tile.height, w, h)));
            }
        EXPECT_LE(worst, tolerance);
        TileLoaderConformance conformance;
        conformance.dst = dst.get();
        conformance.pixelType = want;
        expectTileLoaderConformance(tiles, conformance);
    } else {
        vd_ptr<vd_stripLoader_base> strips;
        ASSERT_TRUE(o.loader->getStripLoader(&strips));
        ASSERT_TRUE(strips->beginRGB(0, 50, want));
        std::vector<uint8_t> all;
        vd_ptr<imageContainer> dst;
        dst.attach(newImageContainer());
        int done = 0, last = 0;
        while (done < height) {
            ASSERT_TRUE(strips->readStripRGB(&done, dst.get()));
            last = dst->getHeight();
            const auto rows = lv_test::contents(dst.get());
            all.insert(all.end(), rows.begin(), rows.end());
        }
        EXPECT_EQ(last, height % 50 ? height % 50 : 50);  // the last strip is short
        EXPECT_FALSE(strips->readStripRGB(&done, dst.get()));
        EXPECT_LE(largestDifference(all, expected), tolerance);
    }
    vd_ptr<imageContainer> whole;
    whole.attach(newImageContainer());
    ASSERT_TRUE(o.loader->loadImage(whole.get(), want));
    EXPECT_LE(largestDifference(lv_test::contents(whole.get()), expected), tolerance);
}

// The sample layouts a plain TIFF may hold, with the pixel format each reads as.
struct SampleLayout {
    const char* name;
    int samples, bits, photometric, format;
};
const SampleLayout kSampleLayouts[] = {
    {"rgb8", 3, 8, PHOTOMETRIC_RGB, kPixelRGB},
    {"grey8", 1, 8, PHOTOMETRIC_MINISBLACK, kPixelGrey},
    {"rgb16", 3, 16, PHOTOMETRIC_RGB, kPixelRGB48},
    {"grey16", 1, 16, PHOTOMETRIC_MINISBLACK, kPixelGrey16},
    {"rgba8", 4, 8, PHOTOMETRIC_RGB, kPixelRGBA},
};

}  // namespace

TEST(TiffReaderTest, EveryCompressionLayoutAndDepthReadsBack) {
    lv_test::TempFile base("base.tif");
    struct Compression {
        const char* arg;
        int code;
    } compressions[] = {{"none", 1},   {"lzw:2", 5},   {"zip", 8},  {"packbits", 32773},
                        {"lzma", 34925}, {"zstd", 50000}, {"jpeg", 7}};
    const char* layouts[] = {"-s -r 16", "-t -w 240 -l 240", "-t -w 256 -l 256 -8", "-s -r 7 -p separate",
                             "-t -w 240 -l 240 -p separate"};
    const int width = 301, height = 263;
    for (const SampleLayout& s : kSampleLayouts) {
        TiffPage page;
        page.width = width;
        page.height = height;
        page.samples = s.samples;
        page.bits = s.bits;
        page.photometric = s.photometric;
        page.rowsPerStrip = 64;
        ASSERT_TRUE(lv_test::writeTiff(base.str(), {page}));
        const auto pixels = lv_test::makePixels(width, height, s.samples, s.bits);
        for (const Compression& c : compressions) {
            if (!TIFFIsCODECConfigured(uint16_t(c.code)))
                continue;
            const bool jpeg = c.code == 7;
            if (jpeg && (s.bits != 8 || s.samples == 4))
                continue;
            // Every codec on the colour source; the other layouts with a lossless few.
            if (s.format != kPixelRGB && c.code != 1 && c.code != 5 && c.code != 8 && !jpeg)
                continue;
            for (const char* layout : layouts) {
                if (jpeg && std::string(layout).find("separate") != std::string::npos)
                    continue;
                SCOPED_TRACE(testing::Message() << s.name << " " << c.arg << " " << layout);
                lv_test::TempFile file("f.tif");
                const bool tiled = std::string(layout).find("-t") != std::string::npos;
                if (s.bits == 16 && std::string(layout).find("separate") != std::string::npos) {
                    // tiffcp separates 8-bit samples only: written here instead.
                    TiffPage planes = page;
                    planes.separate = true;
                    planes.compression = c.code;
                    planes.rowsPerStrip = 7;
                    planes.tileWidth = planes.tileHeight = tiled ? 240 : 0;
                    ASSERT_TRUE(lv_test::writeTiff(file.str(), {planes}));
                } else {
                    ASSERT_TRUE(lv_test::tiffcp(std::string("-c ") + c.arg + " " + layout, base.str(), file.str()));
                }
                // JPEG: against libtiff's own decode of the same file, within one level.
                if (jpeg)
                    expectReadsAsExpected(file.str(), width, height, s.format,
                                          lv_test::libtiffDecode(file.str(), s.samples), 1, tiled);
                else
                    expectReadsAsExpected(file.str(), width, height, s.format, pixels, 0, tiled);
            }
        }
    }
}

TEST(TiffReaderTest, HeaderFacts) {
    lv_test::TempFile file("h.tif");
    TiffPage page;
    page.width = 1000;
    page.height = 300;
    page.tileWidth = page.tileHeight = 256;
    page.samples = 4;
    page.resolutionUnit = RESUNIT_CENTIMETER;
    page.xResolution = 40000;
    page.yResolution = 20000;
    ASSERT_TRUE(lv_test::writeTiff(file.str(), {page}));
    auto o = openTiff(file.str());
    auto info = infoOf(o.loader);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->getPixelFormat(), kPixelRGBA);
    std::set<int> formats;
    info->getPixelFormats(&formats);
    EXPECT_EQ(formats, (std::set<int>{kPixelRGB, kPixelRGBA}));
    vd_ptr<vd_tileloader_base> tiles;
    ASSERT_TRUE(o.loader->getTileLoader(&tiles));
    double x = 0, y = 0;
    tiles->getResolution(&x, &y, 0);
    EXPECT_DOUBLE_EQ(x, 0.25);
    EXPECT_DOUBLE_EQ(y, 0.5);
    vd_ptr<imageContainer> dst;
    dst.attach(newImageContainer());
    ASSERT_TRUE(tiles->loadTile(3, 1, 0, 0, dst.get(), kPixelRGB));
    EXPECT_EQ(dst->getWidth(), 232);
    EXPECT_EQ(dst->getHeight(), 44);
    EXPECT_EQ(dst->getType(), kPixelRGB);

    char* text = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&text, &length);
    info->print(out);
    std::fclose(out);
    EXPECT_EQ(std::string(text, length),
              "Image size is 1000 x 300 pixels\n32-bit RGBA format\n4 samples per pixel\n"
              "8 bits per sample\nImage is uncompressed\n");
    std::free(text);
}

TEST(TiffReaderTest, LevelDirectoriesAndPagesThatAreNotLevels) {
    auto level = [](int w, int h, int subfile) {
        TiffPage p;
        p.width = w;
        p.height = h;
        p.tileWidth = p.tileHeight = 64;
        p.subfileType = subfile;
        return p;
    };
    TiffPage other = level(100, 60, 0);
    other.compression = COMPRESSION_LZW;  // another page, coded otherwise
    TiffPage striped = level(90, 50, 0);
    striped.tileWidth = striped.tileHeight = 0;
    struct Case {
        const char* name;
        std::vector<TiffPage> pages;
        std::vector<vd_size_pair> levels;
    } cases[] = {
        {"pyramid", {level(400, 300, 0), level(200, 150, 0), level(100, 75, 0)},
         {{400, 300}, {200, 150}, {100, 75}}},
        {"reduced images", {level(400, 300, 0), level(200, 150, 1), level(100, 75, 1)}, {{400, 300}}},
        {"pages", {level(400, 300, 0), other, striped, level(500, 500, 0), level(50, 40, 0)},
         {{400, 300}, {50, 40}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lv_test::TempFile file("l.tif");
        ASSERT_TRUE(lv_test::writeTiff(file.str(), c.pages));
        auto o = openTiff(file.str());
        vd_ptr<vd_tileloader_base> tiles;
        ASSERT_TRUE(o.loader->getTileLoader(&tiles));
        std::vector<vd_size_pair> sizes;
        tiles->getLevelSizes(&sizes, 0);
        EXPECT_EQ(sizes, c.levels);
        // The smallest level's tiles are that directory's pixels.
        const int last = int(sizes.size()) - 1;
        vd_ptr<imageContainer> dst;
        dst.attach(newImageContainer());
        ASSERT_TRUE(tiles->loadTile(0, 0, last, 0, dst.get(), kPixelRGB));
        const auto px = lv_test::makePixels(sizes[size_t(last)].width, sizes[size_t(last)].height, 3, 8);
        EXPECT_EQ(lv_test::contents(dst.get()),
                  region(px, sizes[size_t(last)].width, 3, 0, 0, std::min(64, sizes[size_t(last)].width),
                         std::min(64, sizes[size_t(last)].height)));
        expectTileLoaderConformance(tiles);
    }
}

TEST(TiffReaderTest, RawJpegTilesAreCompleteStreams) {
    lv_test::TempFile base("b.tif"), file("j.tif");
    TiffPage page;
    page.width = 300;
    page.height = 200;
    ASSERT_TRUE(lv_test::writeTiff(base.str(), {page}));
    ASSERT_TRUE(lv_test::tiffcp("-c jpeg:90 -t -w 128 -l 128", base.str(), file.str()));
    auto o = openTiff(file.str());
    vd_ptr<vd_tileloader_base> tiles;
    ASSERT_TRUE(o.loader->getTileLoader(&tiles));
    EXPECT_TRUE(tiles->hasJPEGTiles(0));
    EXPECT_TRUE(tiles->supportsRawCopy(0));
    EXPECT_TRUE(tiles->isYCbCr(0));
    EXPECT_EQ(tiles->getSubsampling(0), 4);
    EXPECT_EQ(tiles->getQuality(0), 90);
    vd_ptr<vd_raw_tile> raw;
    ASSERT_TRUE(tiles->getRawTile(2, 1, 0, 0, &raw));
    EXPECT_EQ(raw->getType(), 7);
    const std::vector<uint8_t> bytes(raw->getData(), raw->getData() + raw->getSize());
    int w = 0, h = 0;
    const auto decoded = lv_test::decodeJpeg(bytes, JCS_RGB, &w, &h);
    EXPECT_EQ(w, 128);
    EXPECT_EQ(h, 128);
    vd_ptr<imageContainer> dst;
    dst.attach(newImageContainer());
    ASSERT_TRUE(tiles->loadTile(2, 1, 0, 0, dst.get(), kPixelRGB));
    EXPECT_EQ(lv_test::contents(dst.get()), region(decoded, 128, 3, 0, 0, 44, 72));

    // Planes of the same tile, cut to the edge tile's size.
    vd_ptr<imageContainer> y, cb, cr;
    y.attach(newImageContainer());
    cb.attach(newImageContainer());
    cr.attach(newImageContainer());
    ASSERT_TRUE(tiles->loadTilePlanes(2, 1, 0, 0, y.get(), cb.get(), cr.get()));
    EXPECT_EQ(y->getWidth(), 44);
    EXPECT_EQ(y->getHeight(), 72);
    EXPECT_EQ(cb->getWidth(), 22);
    EXPECT_EQ(cr->getHeight(), 36);

    // Stored as is: the abbreviated stream; the tables alone.
    vd_ptr<vd_raw_tile> stored, tables;
    ASSERT_TRUE(tiles->getStoredTile(2, 1, 0, 0, &stored));
    EXPECT_LT(stored->getSize(), raw->getSize());
    ASSERT_TRUE(tiles->getLevelTables(0, 0, &tables));
    const std::vector<uint8_t> tableBytes(tables->getData(), tables->getData() + tables->getSize());
    const std::vector<uint8_t> storedBytes(stored->getData(), stored->getData() + stored->getSize());
    EXPECT_EQ(lv_test::decodeJpeg(storedBytes, JCS_RGB, nullptr, nullptr, &tableBytes), decoded);
    vd_ptr<vd_tileDecoder_base> decoder;
    EXPECT_TRUE(tiles->createTileDecoder(&decoder, 0));
}

TEST(TiffReaderTest, JpegTablesThatAreOnlyMarkers) {
    // A tile that carries its own tables under a JPEGTables of just FF D8 FF D9.
    lv_test::JpegSpec spec;
    spec.width = spec.height = 64;
    const auto tileStream = lv_test::makeJpeg(spec);
    lv_test::TempFile file("m.tif");
    TIFF* tif = TIFFOpen(file.str().c_str(), "w");
    ASSERT_TRUE(tif);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 64u);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 64u);
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 64u);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 64u);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    const uint8_t markers[] = {0xFF, 0xD8, 0xFF, 0xD9};
    TIFFSetField(tif, TIFFTAG_JPEGTABLES, 4u, markers);
    ASSERT_EQ(TIFFWriteRawTile(tif, 0, const_cast<uint8_t*>(tileStream.data()), tmsize_t(tileStream.size())),
              tmsize_t(tileStream.size()));
    TIFFClose(tif);

    auto o = openTiff(file.str());
    vd_ptr<vd_tileloader_base> tiles;
    ASSERT_TRUE(o.loader->getTileLoader(&tiles));
    vd_ptr<vd_raw_tile> raw;
    ASSERT_TRUE(tiles->getRawTile(0, 0, 0, 0, &raw));
    EXPECT_EQ(std::vector<uint8_t>(raw->getData(), raw->getData() + raw->getSize()), tileStream);
}

TEST(TiffReaderTest, RefusalsAndDamage) {
    lv_test::TempFile file("d.tif");
    auto refused = [&](std::vector<TiffPage> pages, const char* message) {
        SCOPED_TRACE(message);
        ASSERT_TRUE(lv_test::writeTiff(file.str(), pages));
        auto o = openTiff(file.str());
        EXPECT_TRUE(infoOf(o.loader));  // the header itself reads
        vd_ptr<vd_tileloader_base> tiles;
        vd_ptr<vd_stripLoader_base> strips;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(o.loader->getTileLoader(&tiles));
        EXPECT_FALSE(o.loader->getStripLoader(&strips));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(message), std::string::npos) << err;
    };
    TiffPage cmyk;
    cmyk.samples = 4;
    cmyk.photometric = PHOTOMETRIC_SEPARATED;
    refused({cmyk}, "TIFF layout not supported: photometric interpretation 5, 4 samples of 8 bits");
    TiffPage noTables;
    noTables.tileWidth = noTables.tileHeight = 16;
    noTables.photometric = PHOTOMETRIC_YCBCR;
    noTables.compression = COMPRESSION_JPEG;
    TIFF* probe = nullptr;
    (void)probe;
    {
        // libtiff writes JPEGTables unless told not to.
        TIFF* tif = TIFFOpen(file.str().c_str(), "w");
        ASSERT_TRUE(tif);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 32u);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 32u);
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16u);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, 16u);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
        TIFFSetField(tif, TIFFTAG_JPEGTABLESMODE, 0);
        std::vector<uint8_t> px(16 * 16 * 3, 100);
        for (uint32_t i = 0; i < 4; ++i)
            TIFFWriteEncodedTile(tif, i, px.data(), tmsize_t(px.size()));
        TIFFClose(tif);
        auto o = openTiff(file.str());
        vd_ptr<vd_tileloader_base> tiles;
        vd_ptr<vd_stripLoader_base> strips;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(o.loader->getTileLoader(&tiles));
        EXPECT_FALSE(o.loader->getStripLoader(&strips));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("without JPEGTables"), std::string::npos);
        // The loader that refused to hand out either reader says why, for the job's message.
        EXPECT_EQ(o.loader->getRefusal(),
                  "JPEG-compressed TIFF without JPEGTables: its tiles can't be read");
    }

    // An LZW file has no raw tiles to give.
    TiffPage lzw;
    lzw.tileWidth = lzw.tileHeight = 16;
    lzw.compression = COMPRESSION_LZW;
    ASSERT_TRUE(lv_test::writeTiff(file.str(), {lzw}));
    {
        auto o = openTiff(file.str());
        vd_ptr<vd_tileloader_base> tiles;
        ASSERT_TRUE(o.loader->getTileLoader(&tiles));
        vd_ptr<vd_raw_tile> raw;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(tiles->getRawTile(0, 0, 0, 0, &raw));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can only load raw JPEG and J2K tiles\n");
    }

    // Truncated: the header may read, but no tile or strip comes out of what is missing.
    TiffPage big;
    big.width = 300;
    big.height = 200;
    big.compression = COMPRESSION_LZW;
    for (bool tiled : {true, false}) {
        big.tileWidth = big.tileHeight = tiled ? 64 : 0;
        ASSERT_TRUE(lv_test::writeTiff(file.str(), {big}));
        const auto size = std::filesystem::file_size(file.path());
        std::filesystem::resize_file(file.path(), size / 3);
        auto o = openTiff(file.str());
        vd_ptr<imageContainer> whole;
        whole.attach(newImageContainer());
        testing::internal::CaptureStderr();
        EXPECT_FALSE(o.loader->loadImage(whole.get(), kPixelRGB)) << tiled;
        testing::internal::GetCapturedStderr();
    }
    // Not a TIFF at all.
    {
        std::ofstream(file.path(), std::ios::binary) << "II*\0garbage garbage garbage";
        auto o = openTiff(file.str());
        testing::internal::CaptureStderr();
        EXPECT_FALSE(infoOf(o.loader));
        testing::internal::GetCapturedStderr();
    }
}

// Rewrites every value of a SHORT or LONG array entry of the first directory of a classic
// little-endian TIFF file: value i becomes change(i, value i), in the entry's width.
void rewriteFirstDirectoryArray(const std::string& path, uint16_t tag,
                                const std::function<uint32_t(uint32_t, uint32_t)>& change) {
    std::vector<uint8_t> f = lv_test::readFile(path);
    auto u16 = [&](size_t at) { return uint32_t(f[at] | f[at + 1] << 8); };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    const size_t ifd = u32(4);
    for (uint32_t i = 0; i < u16(ifd); ++i) {
        const size_t e = ifd + 2 + 12 * size_t(i);
        if (u16(e) != tag)
            continue;
        const uint32_t type = u16(e + 2), count = u32(e + 4);
        ASSERT_TRUE(type == 3 || type == 4);
        const size_t width = type == 3 ? 2 : 4;
        const size_t values = count * width > 4 ? u32(e + 8) : e + 8;
        for (uint32_t k = 0; k < count; ++k) {
            const size_t at = values + width * k;
            const uint32_t v = change(k, width == 2 ? u16(at) : u32(at));
            for (size_t b = 0; b < width; ++b)
                f[at + b] = uint8_t(v >> (8 * b));
        }
        lv_test::writeFile(path, f);
        return;
    }
    ADD_FAILURE() << "no entry " << tag;
}

// Uncompressed tiles and strips are read as the samples they are declared to hold. Data that
// can't hold them (JPEG tiles under a forged Compression of none, whose byte counts libtiff
// then replaces with the samples' size) refuses the file; tiles stored once for several
// places, and byte counts a writer got wrong over data that has its room, still read.
TEST(TiffReaderTest, UncompressedDataThatCannotHoldItsSamplesIsRefused) {
    TiffPage page;
    page.width = 200;
    page.height = 150;
    lv_test::TempFile source("s.tif"), file("u.tif"), clean("c.tif");
    ASSERT_TRUE(lv_test::writeTiff(source.str(), {page}));
    const struct {
        const char* name;
        const char* tiffcp;
        uint16_t offsets, counts;
        int lie;  // 0: Compression says none over JPEG; 1: every offset the first; 2: counts wrong
        const char* reason;  // "" when the file reads as its clean twin
    } cases[] = {
        {"JPEG tiles", "-c jpeg:90 -t -w 64 -l 64", 324, 325, 0,
         "TIFF uncompressed tile 0 can't hold its 12288 bytes: tile 1 starts "},
        {"JPEG strips", "-c jpeg:90:r -r 16", 273, 279, 0,
         "TIFF uncompressed strip 0 can't hold its 9600 bytes: strip 1 starts "},
        {"one tile everywhere", "-c none -t -w 64 -l 64", 324, 325, 1, ""},
        {"tile counts wrong", "-c none -t -w 64 -l 64", 324, 325, 2, ""},
        {"strip counts wrong", "-c none -r 7", 273, 279, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(lv_test::tiffcp(c.tiffcp, source.str(), file.str()));
        if (c.lie == 0) {
            ASSERT_TRUE(lv_test::setFirstDirectoryValue(file.str(), TIFFTAG_COMPRESSION, 3,
                                                        COMPRESSION_NONE));
            ASSERT_TRUE(lv_test::setFirstDirectoryValue(file.str(), TIFFTAG_PHOTOMETRIC, 3,
                                                        PHOTOMETRIC_RGB));
        }
        ASSERT_TRUE(lv_test::tiffcp(c.tiffcp, source.str(), clean.str()));
        if (c.lie == 1) {
            // The clean twin holds tile 0 everywhere too.
            for (const lv_test::TempFile* f : {&file, &clean}) {
                uint32_t first = 0;
                rewriteFirstDirectoryArray(f->str(), c.offsets, [&](uint32_t, uint32_t v) {
                    return first ? first : (first = v);
                });
            }
        }
        if (c.lie == 2)  // the offsets where the counts belong, as some writers do
            rewriteFirstDirectoryArray(file.str(), c.counts,
                                       [](uint32_t k, uint32_t) { return 17 + 3 * k; });
        auto o = openTiff(file.str());
        vd_ptr<imageContainer> got, want;
        got.attach(newImageContainer());
        want.attach(newImageContainer());
        testing::internal::CaptureStderr();
        const bool read = o.loader->loadImage(got.get(), kPixelRGB);
        const std::string err = testing::internal::GetCapturedStderr();
        if (*c.reason) {
            EXPECT_FALSE(read);
            EXPECT_NE(err.find(c.reason), std::string::npos) << err;
            EXPECT_NE(infoOf(o.loader)->refusal().find(c.reason), std::string::npos);
            continue;
        }
        ASSERT_TRUE(read) << err;
        auto twin = openTiff(clean.str());
        ASSERT_TRUE(twin.loader->loadImage(want.get(), kPixelRGB));
        EXPECT_EQ(lv_test::contents(got.get()), lv_test::contents(want.get()));
    }
}

TEST(TiffReaderTest, RowsPerStripAbsentOrBeyondTheHeight) {
    for (int rows : {0, 100000}) {
        lv_test::TempFile file("r.tif");
        TiffPage page;
        page.width = 70;
        page.height = 33;
        page.rowsPerStrip = rows;  // 0: tag left out
        page.compression = COMPRESSION_LZW;
        ASSERT_TRUE(lv_test::writeTiff(file.str(), {page}));
        expectReadsAsExpected(file.str(), 70, 33, kPixelRGB, lv_test::makePixels(70, 33, 3, 8), 0, false);
    }
}

TEST(TiffReaderTest, Jpeg2000TilesDecodeThroughTheirCodec) {
    // Tiles coded losslessly by opj_compress, stored raw under compression 33003.
    const int width = 200, height = 150, side = 128;
    const auto px = lv_test::makePixels(width, height, 3, 8);
    lv_test::TempFile file("k.tif"), tilePpm("t.ppm");
    const std::string tileJ2k = tilePpm.str() + ".j2k";
    TIFF* tif = TIFFOpen(file.str().c_str(), "w");
    ASSERT_TRUE(tif);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(height));
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, uint32_t(side));
    TIFFSetField(tif, TIFFTAG_TILELENGTH, uint32_t(side));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, 33003);
    uint32_t index = 0;
    for (int ty = 0; ty < height; ty += side)
        for (int tx = 0; tx < width; tx += side, ++index) {
            std::ofstream ppm(tilePpm.path(), std::ios::binary);
            ppm << "P6\n" << side << " " << side << "\n255\n";
            for (int r = 0; r < side; ++r)
                for (int c = 0; c < side; ++c)
                    for (int s = 0; s < 3; ++s)
                        ppm.put(char(ty + r < height && tx + c < width
                                         ? px[(size_t(ty + r) * width + tx + c) * 3 + s]
                                         : 0));
            ppm.close();
            ASSERT_EQ(std::system(("opj_compress -i '" + tilePpm.str() + "' -o '" + tileJ2k +
                                   "' > /dev/null 2>&1").c_str()),
                      0);
            std::ifstream in(tileJ2k, std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            ASSERT_GT(TIFFWriteRawTile(tif, index, bytes.data(), tmsize_t(bytes.size())), 0);
        }
    TIFFClose(tif);

    auto o = openTiff(file.str());
    vd_ptr<vd_tileloader_base> tiles;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(o.loader->getTileLoader(&tiles));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(tiles->hasJPEGorJ2KTiles(0));
    EXPECT_FALSE(tiles->hasJPEGTiles(0));
    EXPECT_EQ(tiles->getCompression(0), 33003);
    EXPECT_EQ(tiles->getSubsampling(0), 1);
    // The codestreams carry their own colour transform: R, G, B, no planes.
    EXPECT_FALSE(tiles->isYCbCr(0));
    vd_ptr<imageContainer> dst;
    dst.attach(newImageContainer());
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) {
            ASSERT_TRUE(tiles->loadTile(x, y, 0, 0, dst.get(), kPixelRGB)) << x << "," << y;
            const int w = std::min(side, width - x * side), h = std::min(side, height - y * side);
            EXPECT_EQ(lv_test::contents(dst.get()), region(px, width, 3, x * side, y * side, w, h));
        }
    vd_ptr<vd_raw_tile> raw;
    ASSERT_TRUE(tiles->getRawTile(1, 1, 0, 0, &raw));
    EXPECT_EQ(raw->getType(), 33003);
    vd_ptr<vd_tileDecoder_base> decoder;
    EXPECT_TRUE(tiles->createTileDecoder(&decoder, 0));
}

// Y, Cb and Cr of a complete JPEG stream, as libjpeg's raw-data interface gives them, cut
// to the component sizes.
std::array<std::vector<uint8_t>, 3> rawPlanes(const std::vector<uint8_t>& bytes, int* chromaWidth) {
    jpeg_decompress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&c, TRUE);
    c.raw_data_out = TRUE;
    jpeg_start_decompress(&c);
    std::array<std::vector<uint8_t>, 3> planes;
    const int rowsPerCall = c.max_v_samp_factor * DCTSIZE;
    std::vector<std::vector<uint8_t>> buffers(3);
    std::vector<std::vector<JSAMPROW>> rows(3);
    JSAMPARRAY arrays[3];
    for (int i = 0; i < 3; ++i) {
        const jpeg_component_info& ci = c.comp_info[i];
        const int width = int(ci.width_in_blocks) * DCTSIZE;
        const int n = ci.v_samp_factor * DCTSIZE;
        buffers[size_t(i)].resize(size_t(width) * n);
        for (int r = 0; r < n; ++r)
            rows[size_t(i)].push_back(buffers[size_t(i)].data() + size_t(r) * width);
        arrays[i] = rows[size_t(i)].data();
    }
    while (c.output_scanline < c.output_height) {
        jpeg_read_raw_data(&c, arrays, JDIMENSION(rowsPerCall));
        for (int i = 0; i < 3; ++i) {
            const jpeg_component_info& ci = c.comp_info[i];
            const int n = ci.v_samp_factor * DCTSIZE;
            for (int r = 0; r < n; ++r)
                if (planes[size_t(i)].size() < size_t(ci.downsampled_width) * ci.downsampled_height)
                    planes[size_t(i)].insert(planes[size_t(i)].end(), rows[size_t(i)][size_t(r)],
                                             rows[size_t(i)][size_t(r)] + ci.downsampled_width);
        }
    }
    *chromaWidth = int(c.comp_info[1].downsampled_width);
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    return planes;
}

TEST(TiffReaderTest, JpegStripsGiveTheirStoredPlanes) {
    // 2x2-sampled JPEG strips of 16 rows at an odd size; chunks of 40 rows cross strips.
    constexpr int kWidth = 301, kHeight = 203;
    lv_test::TempFile base("b.tif"), file("j.tif");
    TiffPage page;
    page.width = kWidth;
    page.height = kHeight;
    ASSERT_TRUE(lv_test::writeTiff(base.str(), {page}));
    ASSERT_TRUE(lv_test::tiffcp("-c jpeg:90 -r 16", base.str(), file.str()));

    // Each stored strip with the file's tables, decoded alone, planes stacked.
    const int cw = (kWidth + 1) / 2;
    std::vector<uint8_t> wantY, wantCb, wantCr;
    {
        TIFF* tif = TIFFOpen(file.str().c_str(), "r");
        ASSERT_TRUE(tif);
        uint32_t tableCount = 0;
        const uint8_t* tables = nullptr;
        ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_JPEGTABLES, &tableCount, &tables));
        for (uint32_t strip = 0; strip < TIFFNumberOfStrips(tif); ++strip) {
            std::vector<uint8_t> stored(size_t(TIFFRawStripSize(tif, strip)));
            ASSERT_GT(TIFFReadRawStrip(tif, strip, stored.data(), tmsize_t(stored.size())), 0);
            std::vector<uint8_t> whole(tables, tables + tableCount - 2);  // without its FF D9
            whole.insert(whole.end(), stored.begin() + 2, stored.end());   // without its FF D8
            int chromaWidth = 0;
            const auto planes = rawPlanes(whole, &chromaWidth);
            ASSERT_EQ(chromaWidth, cw);
            wantY.insert(wantY.end(), planes[0].begin(), planes[0].end());
            wantCb.insert(wantCb.end(), planes[1].begin(), planes[1].end());
            wantCr.insert(wantCr.end(), planes[2].begin(), planes[2].end());
        }
        TIFFClose(tif);
    }
    ASSERT_EQ(wantY.size(), size_t(kWidth) * kHeight);
    ASSERT_EQ(wantCb.size(), size_t(cw) * ((kHeight + 1) / 2));

    auto o = openTiff(file.str());
    vd_ptr<vd_stripLoader_base> strips;
    ASSERT_TRUE(o.loader->getStripLoader(&strips));
    ASSERT_TRUE(strips->isYCbCr());
    EXPECT_EQ(strips->getSubsampling(), kSubsampling420);
    ASSERT_TRUE(strips->beginYCbCr(0, 40));
    std::vector<uint8_t> gotY, gotCb, gotCr;
    vd_ptr<imageContainer> y, cb, cr;
    y.attach(newImageContainer());
    cb.attach(newImageContainer());
    cr.attach(newImageContainer());
    int done = 0;
    while (done < kHeight) {
        const int before = done;
        ASSERT_TRUE(strips->readStripYCbCr(&done, y.get(), cb.get(), cr.get())) << before;
        EXPECT_EQ(y->getWidth(), kWidth);
        EXPECT_EQ(cb->getWidth(), cw);
        EXPECT_EQ(cr->getHeight(), (done - before + 1) / 2);
        for (auto [plane, all] : {std::pair{y.get(), &gotY}, {cb.get(), &gotCb}, {cr.get(), &gotCr}}) {
            const auto rows = lv_test::contents(plane);
            all->insert(all->end(), rows.begin(), rows.end());
        }
    }
    EXPECT_FALSE(strips->readStripYCbCr(&done, y.get(), cb.get(), cr.get()));
    EXPECT_TRUE(gotY == wantY);
    EXPECT_TRUE(gotCb == wantCb);
    EXPECT_TRUE(gotCr == wantCr);

    // The same loader still gives RGB strips afterwards.
    ASSERT_TRUE(strips->beginRGB(0, 64, kPixelRGB));
    vd_ptr<imageContainer> rgb;
    rgb.attach(newImageContainer());
    ASSERT_TRUE(strips->readStripRGB(&done, rgb.get()));
    EXPECT_EQ(rgb->getHeight(), 64);

    // Grey JPEG strips and uncompressed YCbCr have no planes to give.
    lv_test::TempFile greyBase("g.tif"), grey("gj.tif");
    TiffPage greyPage = page;
    greyPage.samples = 1;
    greyPage.photometric = 1;
    ASSERT_TRUE(lv_test::writeTiff(greyBase.str(), {greyPage}));
    ASSERT_TRUE(lv_test::tiffcp("-c jpeg -r 16", greyBase.str(), grey.str()));
    auto g = openTiff(grey.str());
    vd_ptr<vd_stripLoader_base> greyStrips;
    ASSERT_TRUE(g.loader->getStripLoader(&greyStrips));
    EXPECT_FALSE(greyStrips->isYCbCr());
    EXPECT_FALSE(greyStrips->beginYCbCr(0, 40));
}

// A JPEG-strip file whose first directory claims the widest width an int holds: its strips
// are refused for not being the image's strips, with every size on the way computed
// without overflow.
TEST(TiffReaderTest, JpegStripsOfAnImpossibleWidthFailCleanly) {
    lv_test::TempFile base("b.tif"), file("w.tif");
    TiffPage page;
    page.width = 64;
    page.height = 48;
    ASSERT_TRUE(lv_test::writeTiff(base.str(), {page}));
    ASSERT_TRUE(lv_test::tiffcp("-c jpeg:90 -r 16", base.str(), file.str()));
    {
        // ImageWidth of the first directory (classic, little-endian) as one LONG.
        std::fstream f(file.str(), std::ios::in | std::ios::out | std::ios::binary);
        auto u16 = [&](std::streamoff at) {
            uint8_t b[2] = {};
            f.seekg(at);
            f.read(reinterpret_cast<char*>(b), 2);
            return uint32_t(b[0] | b[1] << 8);
        };
        const std::streamoff ifd = std::streamoff(u16(4) | u16(6) << 16);
        const uint32_t entries = u16(ifd);
        bool patched = false;
        for (uint32_t i = 0; i < entries; ++i) {
            const std::streamoff at = ifd + 2 + 12 * std::streamoff(i);
            if (u16(at) != TIFFTAG_IMAGEWIDTH)
                continue;
            const uint8_t entry[10] = {4, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F};
            f.seekp(at + 2);
            f.write(reinterpret_cast<const char*>(entry), sizeof entry);
            patched = true;
        }
        ASSERT_TRUE(patched);
    }
    testing::internal::CaptureStderr();
    auto o = openTiff(file.str());
    vd_ptr<vd_stripLoader_base> strips;
    if (o.loader && o.loader->getStripLoader(&strips) && strips) {
        vd_size_pair size;
        strips->getImageSize(&size, 0);
        EXPECT_EQ(size.width, 2147483647);
        EXPECT_FALSE(strips->isYCbCr() && strips->beginYCbCr(0, 16));
        EXPECT_FALSE(strips->beginRGB(0, 16, kPixelRGB));
    }
    testing::internal::GetCapturedStderr();
}


namespace {

// Every tile of level 0 through the tile loader beside libtiff's own TIFFReadEncodedTile of
// the same file, cut to the tile's size in the image: whether each reads, and its bytes.
void expectTilesAsLibtiffDecodes(const std::string& path, int format) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_TRUE(tif);
    uint32_t width = 0, height = 0, tw = 0, th = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    const size_t tileBytes = size_t(TIFFTileSize(tif));
    const size_t rowBytes = tileBytes / th;
    auto o = openTiff(path);
    vd_ptr<vd_tileloader_base> tiles;
    ASSERT_TRUE(o.loader->getTileLoader(&tiles));
    vd_ptr<imageContainer> dst;
    dst.attach(newImageContainer());
    std::vector<uint8_t> theirs(tileBytes);
    for (uint32_t y = 0; y * th < height; ++y)
        for (uint32_t x = 0; x * tw < width; ++x) {
            SCOPED_TRACE(testing::Message() << "tile " << x << "," << y);
            const bool libtiffReads =
                TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x * tw, y * th, 0, 0), theirs.data(),
                                    tmsize_t(tileBytes)) == tmsize_t(tileBytes);
            ASSERT_EQ(tiles->loadTile(int(x), int(y), 0, 0, dst.get(), format), libtiffReads);
            if (!libtiffReads)
                continue;
            const uint32_t w = std::min(tw, width - x * tw), h = std::min(th, height - y * th);
            std::vector<uint8_t> want;
            for (uint32_t r = 0; r < h; ++r)
                want.insert(want.end(), theirs.begin() + ptrdiff_t(r * rowBytes),
                            theirs.begin() + ptrdiff_t(r * rowBytes + rowBytes / tw * w));
            ASSERT_EQ(lv_test::contents(dst.get()), want);
        }
    TIFFClose(tif);
}

}  // namespace

TEST(TiffReaderTest, LzwTilesDecodeAsLibtiffDecodesThem) {
    lv_test::TempFile base("base.tif"), file("lzw.tif");
    for (const SampleLayout& s : kSampleLayouts) {
        TiffPage page;
        page.width = 150;
        page.height = 70;
        page.samples = s.samples;
        page.bits = s.bits;
        page.photometric = s.photometric;
        ASSERT_TRUE(lv_test::writeTiff(base.str(), {page}));
        // Both byte orders: 16-bit samples of the other order are swapped before the
        // predictor is undone.
        for (const char* args : {"-c lzw -L", "-c lzw:2 -L", "-c lzw -B", "-c lzw:2 -B"}) {
            SCOPED_TRACE(testing::Message() << s.name << " " << args);
            ASSERT_TRUE(lv_test::tiffcp(std::string(args) + " -t -w 64 -l 32", base.str(), file.str()));
            expectTilesAsLibtiffDecodes(file.str(), s.format);
        }
    }
}

namespace {

// The bytes as literal codes in the LZW of early writers: codes packed least significant
// bit first, each width growing one code later than in today's LZW.
std::vector<uint8_t> oldStyleLzw(const std::vector<uint8_t>& bytes) {
    std::vector<unsigned> codes = {256};
    codes.insert(codes.end(), bytes.begin(), bytes.end());
    codes.push_back(257);
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t k = 0; k < codes.size(); ++k) {
        const size_t next = k < 2 ? 258 : 256 + k;  // the table's next entry
        const int width = next < 512 ? 9 : next < 1024 ? 10 : next < 2048 ? 11 : 12;
        acc |= codes[k] << bits;
        for (bits += width; bits >= 8; bits -= 8, acc >>= 8)
            out.push_back(uint8_t(acc));
    }
    if (bits > 0)
        out.push_back(uint8_t(acc));
    return out;
}

}  // namespace

TEST(TiffReaderTest, DamagedLzwTilesFailAsLibtiffFailsThem) {
    const lv_test::TileSpec spec{32, 32, 3, 8, COMPRESSION_LZW, PREDICTOR_HORIZONTAL};
    const auto pixels = lv_test::rampBytes(32 * 32 * 3);
    const auto good = lv_test::encodeTileWithLibtiff(spec, pixels);
    ASSERT_GT(good.size(), 40u);
    std::vector<uint8_t> garbage = good;  // codes beyond the table after the first few
    std::fill(garbage.begin() + 4, garbage.end(), uint8_t(0xFF));
    std::vector<uint8_t> tail = good;  // bytes after EOI, more than a stream could need
    tail.resize(good.size() + 32 * 32 * 3 * 2, 0x5A);
    const std::vector<std::vector<uint8_t>> stored = {
        good,
        std::vector<uint8_t>(good.begin(), good.begin() + ptrdiff_t(good.size() / 2)),  // cut
        garbage,
        tail,
        oldStyleLzw(pixels),
        {0x80},                    // not even one code
    };
    lv_test::TempFile file("damaged.tif");
    TIFF* tif = TIFFOpen(file.str().c_str(), "w");
    ASSERT_TRUE(tif);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(32 * stored.size()));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 32u);
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 32u);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 32u);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    for (size_t i = 0; i < stored.size(); ++i)
        ASSERT_EQ(TIFFWriteRawTile(tif, uint32_t(i), const_cast<uint8_t*>(stored[i].data()),
                                   tmsize_t(stored[i].size())),
                  tmsize_t(stored[i].size()));
    TIFFClose(tif);

    testing::internal::CaptureStderr();
    expectTilesAsLibtiffDecodes(file.str(), kPixelRGB);
    const std::string err = testing::internal::GetCapturedStderr();
    // The failed tiles say why, in libtiff's words and ours.
    EXPECT_NE(err.find("TIFFReadEncodedTile failed"), std::string::npos) << err;

    // The good tile and the one with a tail are the pixels that went in; the old-style
    // one is whatever its literal bytes undo to, as libtiff decodes it.
    auto o = openTiff(file.str());
    vd_ptr<vd_tileloader_base> tiles;
    ASSERT_TRUE(o.loader->getTileLoader(&tiles));
    vd_ptr<imageContainer> dst;
    dst.attach(newImageContainer());
    for (int x : {0, 3}) {
        ASSERT_TRUE(tiles->loadTile(x, 0, 0, 0, dst.get(), kPixelRGB));
        EXPECT_EQ(lv_test::contents(dst.get()), pixels);
    }
    EXPECT_TRUE(tiles->loadTile(4, 0, 0, 0, dst.get(), kPixelRGB));
}

namespace {

// A YCbCr-labelled TIFF of 64 x 48 pixels whose strips of 16 rows (or 32 x 32 tiles) hold
// the bytes that `block` gives for each, stored as given (compression 1) or coded with our
// LZW coder (5).
struct LabelledYcbcr {
    bool tiled = false;
    int compression = COMPRESSION_LZW;
    uint16_t h = 2, v = 2;  // YCbCrSubsampling
    uint16_t positioning = YCBCRPOSITION_CENTERED;
    bool packed = true;  // blocks of packed 2 x 2 units as the subsampling states; else RGB
    bool oldStyle = false;  // LZW in the codes of early writers
    int jpegBlock = -1;     // a block whose stored bytes are a JPEG stream instead
};

bool writeLabelledYcbcr(const std::string& path, const LabelledYcbcr& f) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif)
        return false;
    const uint32_t width = 64, height = 48, bw = f.tiled ? 32 : 64, bh = f.tiled ? 32 : 16;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(f.compression));
    TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, f.h, f.v);
    TIFFSetField(tif, TIFFTAG_YCBCRPOSITIONING, f.positioning);
    if (f.tiled) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, bw);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, bh);
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, bh);
    }
    const uint32_t blocks = (width / bw) * ((height + bh - 1) / bh);
    bool ok = true;
    for (uint32_t b = 0; b < blocks && ok; ++b) {
        // Packed: per unit of h x v pixels, the unit's Y samples then one Cb and one Cr.
        const size_t units = size_t(bw / f.h) * (bh / f.v);
        std::vector<uint8_t> bytes = f.packed ? lv_test::rampBytes(units * (f.h * f.v + 2))
                                              : lv_test::makePixels(int(bw), int(bh), 3, 8);
        for (size_t i = 0; f.packed && i < bytes.size(); ++i)
            bytes[i] = uint8_t(64 + (bytes[i] + b * 16) % 128);  // colours inside RGB
        if (f.compression == COMPRESSION_LZW && f.oldStyle) {
            bytes = oldStyleLzw(bytes);
        } else if (f.compression == COMPRESSION_LZW) {
            vd_lzw_coder coder;
            size_t n = 0;
            ok = coder.lzwReserveBuffers(bytes.size()) &&
                 coder.lzwEncodeAndPack(bytes.size(), bytes.data(), &n);
            bytes.assign(coder.encodedBytes(), coder.encodedBytes() + n);
        }
        if (int(b) == f.jpegBlock) {
            lv_test::JpegSpec spec;
            spec.width = int(bw);
            spec.height = int(bh);
            bytes = lv_test::makeJpeg(spec);
        }
        ok = ok && (f.tiled ? TIFFWriteRawTile(tif, b, bytes.data(), tmsize_t(bytes.size()))
                            : TIFFWriteRawStrip(tif, b, bytes.data(), tmsize_t(bytes.size()))) ==
                       tmsize_t(bytes.size());
    }
    TIFFClose(tif);
    return ok;
}

}  // namespace

// YCbCr samples that are not JPEG are read where they hold what their subsampling states,
// with the chroma placed as the reader places it, and exactly as libtiff's RGBA interface
// decodes them; otherwise both loaders refuse the file with the reason. RGB samples under
// a YCbCr label are such a file.
TEST(TiffReaderTest, YcbcrSamplesThatAreNotJpegReadOnlyAsTheirFileStatesThem) {
    struct Case {
        const char* name;
        LabelledYcbcr file;
        const char* refusal;  // nullptr: reads
    };
    const char* kMore = "holds more than the ";
    const Case cases[] = {
        {"RGB LZW strips labelled YCbCr", {false, COMPRESSION_LZW, 2, 2, 1, false},
         "TIFF YCbCr strip 0 holds more than the 1536 bytes its 2 x 2 subsampling gives"},
        {"RGB strips labelled YCbCr", {false, COMPRESSION_NONE, 2, 2, 1, false}, kMore},
        {"RGB LZW tiles labelled YCbCr", {true, COMPRESSION_LZW, 2, 2, 1, false}, kMore},
        {"RGB LZW strips labelled YCbCr 2 x 1", {false, COMPRESSION_LZW, 2, 1, 1, false}, kMore},
        {"co-sited chroma", {false, COMPRESSION_LZW, 2, 2, 2, true},
         "TIFF YCbCr data subsampled 2 x 2 with co-sited chroma can't be read"},
        {"LZW strips 2 x 2", {false, COMPRESSION_LZW, 2, 2, 1, true}, nullptr},
        {"strips 2 x 1", {false, COMPRESSION_NONE, 2, 1, 1, true}, nullptr},
        {"LZW tiles 2 x 2", {true, COMPRESSION_LZW, 2, 2, 1, true}, nullptr},
        {"LZW strips 1 x 1, co-sited", {false, COMPRESSION_LZW, 1, 1, 2, true}, nullptr},
    };
    lv_test::TempFile file("ycbcr.tif");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeLabelledYcbcr(file.str(), c.file));
        auto o = openTiff(file.str());
        vd_ptr<vd_tileloader_base> tiles;
        vd_ptr<vd_stripLoader_base> strips;
        testing::internal::CaptureStderr();
        const bool opened = c.file.tiled ? o.loader->getTileLoader(&tiles)
                                         : o.loader->getStripLoader(&strips);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.refusal) {
            EXPECT_FALSE(opened);
            EXPECT_NE(err.find(c.refusal), std::string::npos) << err;
            continue;
        }
        ASSERT_TRUE(opened) << err;
        vd_ptr<imageContainer> whole;
        whole.attach(newImageContainer());
        ASSERT_TRUE(o.loader->loadImage(whole.get(), kPixelRGB));
        EXPECT_EQ(lv_test::contents(whole.get()), lv_test::libtiffDecode(file.str(), 3));
    }
}

// JPEG bytes under an LZW label (a forged Compression) fail their tile or strip, with the
// decoder's reason, instead of being painted as whatever the read left behind; when the
// first tile or strip is such, the file is refused with what it is. The codes of early
// writers still read as the same samples coded today do.
TEST(TiffReaderTest, YcbcrLzwDataThatDoesNotDecodeFailsItsTileOrStrip) {
    struct Case {
        const char* name;
        bool tiled;
        int jpegBlock;
        bool oldStyle;
        const char* refusal;  // nullptr: opens
    };
    const Case cases[] = {
        {"JPEG in tile 0", true, 0, false,
         "TIFF YCbCr tile 0 does not decode as the LZW data its Compression states"},
        {"JPEG in strip 0", false, 0, false,
         "TIFF YCbCr strip 0 does not decode as the LZW data its Compression states"},
        {"JPEG in tile 3", true, 3, false, nullptr},
        {"JPEG in strip 2", false, 2, false, nullptr},
        {"old-style tiles", true, -1, true, nullptr},
        {"old-style strips", false, -1, true, nullptr},
    };
    lv_test::TempFile file("forged.tif"), clean("clean.tif");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LabelledYcbcr layout;
        layout.tiled = c.tiled;
        ASSERT_TRUE(writeLabelledYcbcr(clean.str(), layout));
        layout.oldStyle = c.oldStyle;
        layout.jpegBlock = c.jpegBlock;
        ASSERT_TRUE(writeLabelledYcbcr(file.str(), layout));
        auto good = openTiff(clean.str());
        auto o = openTiff(file.str());
        vd_ptr<vd_tileloader_base> tiles, goodTiles;
        vd_ptr<vd_stripLoader_base> strips;
        testing::internal::CaptureStderr();
        const bool opened = c.tiled ? o.loader->getTileLoader(&tiles)
                                    : o.loader->getStripLoader(&strips);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.refusal) {
            EXPECT_FALSE(opened);
            EXPECT_NE(err.find(c.refusal), std::string::npos) << err;
            continue;
        }
        ASSERT_TRUE(opened) << err;
        vd_ptr<imageContainer> dst, want;
        dst.attach(newImageContainer());
        want.attach(newImageContainer());
        if (c.tiled) {
            ASSERT_TRUE(good.loader->getTileLoader(&goodTiles));
            for (int i = 0; i < 4; ++i) {
                testing::internal::CaptureStderr();
                const bool loaded = tiles->loadTile(i % 2, i / 2, 0, 0, dst.get(), kPixelRGB);
                err = testing::internal::GetCapturedStderr();
                ASSERT_EQ(loaded, i != c.jpegBlock) << "tile " << i;
                if (!loaded) {
                    EXPECT_NE(err.find("Using code not yet in table"), std::string::npos) << err;
                    continue;
                }
                ASSERT_TRUE(goodTiles->loadTile(i % 2, i / 2, 0, 0, want.get(), kPixelRGB));
                EXPECT_EQ(lv_test::contents(dst.get()), lv_test::contents(want.get()))
                    << "tile " << i;
            }
            continue;
        }
        vd_ptr<vd_stripLoader_base> goodStrips;
        ASSERT_TRUE(good.loader->getStripLoader(&goodStrips));
        ASSERT_TRUE(goodStrips->beginRGB(0, 16, kPixelRGB));
        ASSERT_TRUE(strips->beginRGB(0, 16, kPixelRGB));
        for (int i = 0; i < 3; ++i) {
            int done = 0;
            testing::internal::CaptureStderr();
            const bool read = strips->readStripRGB(&done, dst.get());
            err = testing::internal::GetCapturedStderr();
            ASSERT_EQ(read, i != c.jpegBlock) << "strip " << i;
            if (!read) {
                EXPECT_NE(err.find("Using code not yet in table"), std::string::npos) << err;
                break;
            }
            ASSERT_TRUE(goodStrips->readStripRGB(&done, want.get()));
            EXPECT_EQ(lv_test::contents(dst.get()), lv_test::contents(want.get()))
                << "strip " << i;
        }
    }
}

namespace {

// The reason a strip reader gives for the first chunk it cannot begin or read, or "" when it
// reads the whole image.
std::string firstStripFailure(vd_stripLoader_base* strips, bool planes, int height) {
    vd_ptr<imageContainer> a, b, c;
    a.attach(newImageContainer());
    b.attach(newImageContainer());
    c.attach(newImageContainer());
    testing::internal::CaptureStderr();
    bool ok = planes ? strips->beginYCbCr(0, 16) : strips->beginRGB(0, 16, kPixelRGB);
    for (int done = 0; ok && done < height;)
        ok = planes ? strips->readStripYCbCr(&done, a.get(), b.get(), c.get())
                    : strips->readStripRGB(&done, a.get());
    testing::internal::GetCapturedStderr();
    return ok ? std::string() : strips->getErrorText() + " ";
}

}  // namespace

// JPEG files whose tables, strips or tiles are not what the file declares: cut tables refuse
// the file, a strip of another frame or sampling fails with its reason (read as planes or
// through libtiff), a tile of another sampling fails alone; the files as written read whole.
TEST(TiffReaderTest, JpegTablesStripsAndTilesThatLieFailWithTheirReason) {
    TiffPage page;
    page.width = 64;
    page.height = 48;
    lv_test::TempFile base("b.tif"), file("j.tif");
    ASSERT_TRUE(lv_test::writeTiff(base.str(), {page}));
    const struct {
        const char* name;
        const char* tiffcp;
        bool planes;
    } layouts[] = {{"YCbCr strips", "-c jpeg:90 -r 16", true},
                   {"RGB strips", "-c jpeg:90:r -r 16", false}};
    const struct {
        const char* name;
        std::function<void(const std::string&)> lie;
        std::string reason;  // "" for the file as written
    } lies[] = {
        {"as written", [](const std::string&) {}, ""},
        {"width 100000",
         [](const std::string& p) {
             EXPECT_TRUE(lv_test::setFirstDirectoryValue(p, TIFFTAG_IMAGEWIDTH, TIFF_LONG, 100000));
         },
         "TIFF JPEG strip 0 does not fit the image: its frame is 64x16, not the 100000x16 strip "
         "of the file "},
        {"width 2147483647",
         [](const std::string& p) {
             EXPECT_TRUE(
                 lv_test::setFirstDirectoryValue(p, TIFFTAG_IMAGEWIDTH, TIFF_LONG, 2147483647u));
         },
         "TIFF JPEG strip 0 does not fit the image: its frame is 64x16, not the 2147483647x16 "
         "strip of the file "},
        {"height 40",  // the last strip holds more rows than are left: not a fault
         [](const std::string& p) {
             EXPECT_TRUE(lv_test::setFirstDirectoryValue(p, TIFFTAG_IMAGELENGTH, TIFF_LONG, 40));
         },
         ""},
        {"strip 1 sampled 4x1", [](const std::string& p) { EXPECT_TRUE(lv_test::resampleStoredFrame(p, 1, 0x41)); },
         "TIFF JPEG strip 1 does not fit the image: it is sampled 4x1 1x1 1x1, not 2x2 1x1 1x1 "
         "as strip 0 "},
        // A last strip's frame may run on below its rows, but not past what the JPEG
        // library decodes: its reason is the library's.
        {"last strip's frame 65535 rows",
         [](const std::string& p) { EXPECT_TRUE(lv_test::setStoredFrameHeight(p, 2, 65535)); },
         "TIFF JPEG strip 2 cannot be decoded: Maximum supported image dimension is 65500 "
         "pixels "},
        {"last strip's frame a row short",
         [](const std::string& p) { EXPECT_TRUE(lv_test::setStoredFrameHeight(p, 2, 15)); },
         "TIFF JPEG strip 2 does not fit the image: its frame is 64x15, not the 64x16 strip of "
         "the file "},
    };
    for (const auto& layout : layouts)
        for (const auto& lie : lies) {
            SCOPED_TRACE(std::string(layout.name) + ", " + lie.name);
            ASSERT_TRUE(lv_test::tiffcp(layout.tiffcp, base.str(), file.str()));
            lie.lie(file.str());
            auto o = openTiff(file.str());
            vd_ptr<vd_stripLoader_base> strips;
            ASSERT_TRUE(o.loader->getStripLoader(&strips));
            vd_size_pair size;
            strips->getImageSize(&size, 0);
            const bool planes = layout.planes && strips->isYCbCr();
            EXPECT_EQ(planes, layout.planes);
            // RGB strips sampled 2 x 2 are no RGB file libtiff writes: the sampling case is
            // one of YCbCr strips, which both ways of reading fail.
            std::string reason = lie.reason;
            if (!layout.planes && reason.find("sampled") != std::string::npos)
                reason = "TIFF JPEG strip 1 does not fit the image: it is sampled 4x1 1x1 1x1, "
                         "not 1x1 1x1 1x1 as strip 0 ";
            EXPECT_EQ(firstStripFailure(strips.get(), planes, size.height), reason);
            if (layout.planes) {
                EXPECT_EQ(firstStripFailure(strips.get(), false, size.height), reason);
            }
        }

    // One strip under an image declared 3 rows shorter reads, as libtiff reads it, whether
    // RowsPerStrip still says 48 or says 45 too (its frame padded past the strip).
    for (const auto& layout : {"-c jpeg:90 -r 48", "-c jpeg:90:r -r 48"})
        for (const uint32_t rowsPerStrip : {48u, 45u}) {
            SCOPED_TRACE(std::string(layout) + ", RowsPerStrip " + std::to_string(rowsPerStrip));
            ASSERT_TRUE(lv_test::tiffcp(layout, base.str(), file.str()));
            ASSERT_TRUE(
                lv_test::setFirstDirectoryValue(file.str(), TIFFTAG_IMAGELENGTH, TIFF_LONG, 45));
            ASSERT_TRUE(lv_test::setFirstDirectoryValue(file.str(), TIFFTAG_ROWSPERSTRIP,
                                                        TIFF_LONG, rowsPerStrip));
            auto o = openTiff(file.str());
            vd_ptr<vd_stripLoader_base> strips;
            ASSERT_TRUE(o.loader->getStripLoader(&strips));
            EXPECT_EQ(firstStripFailure(strips.get(), strips->isYCbCr(), 45), "");
            EXPECT_EQ(firstStripFailure(strips.get(), false, 45), "");
        }

    // Tables cut to 10 bytes refuse the file, striped or tiled, before any strip or tile.
    for (const char* layout : {"-c jpeg:90 -r 16", "-c jpeg:90 -t -w 16 -l 16"}) {
        SCOPED_TRACE(layout);
        ASSERT_TRUE(lv_test::tiffcp(layout, base.str(), file.str()));
        ASSERT_TRUE(lv_test::setFirstDirectoryCount(file.str(), TIFFTAG_JPEGTABLES, 10));
        auto o = openTiff(file.str());
        auto info = infoOf(o.loader);
        ASSERT_TRUE(info);
        const std::string why = "TIFF JPEGTables are cut short: a marker segment at byte 2 runs "
                                "past their 10 bytes\n";
        EXPECT_EQ(info->refusal(), why);
        vd_ptr<vd_tileloader_base> tiles;
        vd_ptr<vd_stripLoader_base> strips;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(o.loader->getTileLoader(&tiles));
        EXPECT_FALSE(o.loader->getStripLoader(&strips));
        EXPECT_NE(testing::internal::GetCapturedStderr().find(why), std::string::npos);
        EXPECT_EQ(o.loader->getRefusal() + "\n", why);
    }
}

TEST(TiffReaderTest, AJpegTileSampledUnlikeTileZeroFailsAloneAsLibtiffFailsIt) {
    lv_test::TempFile base("b.tif"), file("t.tif");
    TiffPage page;
    page.width = 200;
    page.height = 150;
    ASSERT_TRUE(lv_test::writeTiff(base.str(), {page}));
    ASSERT_TRUE(lv_test::tiffcp("-c jpeg:90 -t -w 64 -l 64", base.str(), file.str()));
    for (uint8_t factors : {uint8_t(0x41), uint8_t(0x14)}) {
        SCOPED_TRACE(int(factors));
        ASSERT_TRUE(lv_test::tiffcp("-c jpeg:90 -t -w 64 -l 64", base.str(), file.str()));
        ASSERT_TRUE(lv_test::resampleStoredFrame(file.str(), 5, factors));  // tile 1,1 of 4 x 3
        const std::string reason = std::string("JPEG tile 1,1 of level 0 is sampled ") +
                                   (factors == 0x41 ? "4x1" : "1x4") +
                                   " 1x1 1x1, not 2x2 1x1 1x1 as the level's first tile\n";
        // Asked for first, the tile is held against tile 0 all the same.
        for (bool tileZeroFirst : {false, true}) {
            auto o = openTiff(file.str());
            vd_ptr<vd_tileloader_base> tiles;
            ASSERT_TRUE(o.loader->getTileLoader(&tiles));
            vd_ptr<vd_raw_tile> raw;
            if (tileZeroFirst) {
                EXPECT_TRUE(tiles->getRawTile(0, 0, 0, 0, &raw));
            }
            testing::internal::CaptureStderr();
            EXPECT_FALSE(tiles->getRawTile(1, 1, 0, 0, &raw));
            EXPECT_EQ(testing::internal::GetCapturedStderr(), reason);
            vd_ptr<imageContainer> y, cb, cr;
            y.attach(newImageContainer());
            cb.attach(newImageContainer());
            cr.attach(newImageContainer());
            testing::internal::CaptureStderr();
            EXPECT_FALSE(tiles->loadTile(1, 1, 0, 0, y.get(), kPixelRGB));
            EXPECT_FALSE(tiles->loadTilePlanes(1, 1, 0, 0, y.get(), cb.get(), cr.get()));
            testing::internal::GetCapturedStderr();
            for (auto [x, yy] : {std::pair{0, 0}, {2, 1}, {3, 2}})
                EXPECT_TRUE(tiles->getRawTile(x, yy, 0, 0, &raw)) << x << "," << yy;
        }
        // libtiff fails the same tile.
        TIFF* tif = TIFFOpen(file.str().c_str(), "r");
        ASSERT_TRUE(tif);
        std::vector<uint8_t> pixels(size_t(TIFFTileSize(tif)));
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        testing::internal::CaptureStderr();
        EXPECT_LT(TIFFReadEncodedTile(tif, 5, pixels.data(), tmsize_t(pixels.size())), 0);
        EXPECT_GT(TIFFReadEncodedTile(tif, 4, pixels.data(), tmsize_t(pixels.size())), 0);
        testing::internal::GetCapturedStderr();
        TIFFClose(tif);
    }
}

// libtiff reads on from wherever its seek procedure says it is, and checks some of its seeks
// only for failure. Over the program's memory stream, which clamps a seek into its bytes, a
// seek that cannot land where libtiff asked must fail as it fails over a file, or libtiff
// reads from where the stream stopped as if from where it asked.
TEST(TiffClientTest, ASeekThatCannotLandWhereAskedFailsOverMemoryAsOverAFile) {
    lv_test::TempFile file("plain.tif");
    ASSERT_TRUE(lv_test::writeTiff(file.str(), {TiffPage{}}));
    const std::vector<uint8_t> bytes = lv_test::readFile(file.path());
    ASSERT_FALSE(bytes.empty());
    const toff_t length = toff_t(bytes.size());
    vd_ptr<vd_stream> onFile, inMemory;
    ASSERT_EQ(openReadStream(file.str(), &onFile), kStreamOk);
    ASSERT_EQ(createMemoryStream(bytes.data(), bytes.size(), &inMemory), kStreamOk);

    // The seek procedure itself, from the start, the current position and the end.
    const toff_t none = toff_t(-1), near64 = ~toff_t(0) - 63;
    const struct {
        const char* name;
        toff_t offset;
        int whence;
        toff_t onFile, inMemory;
    } seeks[] = {
        {"to the start", 0, SEEK_SET, 0, 0},
        {"to the end", length, SEEK_SET, length, length},
        {"near 2^64", near64, SEEK_SET, none, none},
        {"before the start", toff_t(-8), SEEK_CUR, none, none},
        {"back from the end", toff_t(-10), SEEK_END, length - 10, length - 10},
        {"to the end from it", 0, SEEK_END, length, length},
        // A file goes past its end, where nothing reads; memory has no bytes there.
        {"past the end", length + 100, SEEK_SET, length + 100, none},
        {"past the end from it", 100, SEEK_END, length + 100, none},
    };
    for (vd_stream* stream : {onFile.get(), inMemory.get()}) {
        vd_tiff_handle handle;
        ASSERT_TRUE(handle.open(stream));
        const TIFFSeekProc seek = TIFFGetSeekProc(handle.get());
        const thandle_t client = TIFFClientdata(handle.get());
        for (const auto& s : seeks) {
            SCOPED_TRACE(std::string(stream == onFile.get() ? "file: " : "memory: ") + s.name);
            testing::internal::CaptureStderr();
            seek(client, 0, SEEK_SET);
            const toff_t got = seek(client, s.offset, s.whence);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(got, stream == onFile.get() ? s.onFile : s.inMemory);
        }
    }
}

namespace {

// A memory stream that counts the bytes read through it and reads nothing more once they
// pass a budget: a reader going round in circles is stopped, and shows it.
class BudgetStream : public vd_stream {
public:
    BudgetStream(vd_stream* inner, uint64_t budget) : inner_(inner), budget_(budget) {}
    uint64_t bytesRead() const { return read_; }
    int64_t read(void* buffer, size_t count) override {
        if (read_ > budget_)
            return -1;
        const int64_t got = inner_->read(buffer, count);
        read_ += got > 0 ? uint64_t(got) : 0;
        return got;
    }
    int64_t write(const void*, size_t) override { return 0; }
    int seek(int64_t offset, int origin) override { return inner_->seek(offset, origin); }
    int64_t tell() override { return inner_->tell(); }
    bool isEOF() override { return inner_->isEOF(); }
    int flush() override { return 0; }
    int close() override { return 0; }
    int copyTo(vd_stream* destination) override { return inner_->copyTo(destination); }

private:
    vd_ptr<vd_stream> inner_;
    uint64_t budget_;
    uint64_t read_ = 0;
};

// A 4 KiB little-endian BigTIFF of one JPEG strip of YCbCr samples (no YCbCrSubsampling:
// libtiff looks for the sampling in the strip's frame) whose offset and byte count are near
// 2^64. A description in the first 2 KiB holds a marker segment of 65535 bytes: libtiff,
// looking for the frame, skips past it by seeking further from the strip's offset.
std::vector<uint8_t> jpegStripNear64() {
    std::vector<uint8_t> f;
    auto put = [&f](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            f.push_back(uint8_t(v >> (8 * i)));
    };
    put(0x002B4949, 4);  // II, 43
    put(8, 2);
    put(0, 2);
    put(64, 8);  // the directory
    f.insert(f.end(), {0xFF, 0xE1, 0xFF, 0xFF});  // APP1, 65535 bytes long
    f.resize(16 + 31, 'x');
    f.resize(64, 0);
    const uint64_t near64 = uint64_t(1) << 63 | 0x1000;
    const struct {
        uint16_t tag, type;
        uint64_t count, value;
    } entries[] = {
        {TIFFTAG_IMAGEWIDTH, TIFF_SHORT, 1, 16},
        {TIFFTAG_IMAGELENGTH, TIFF_SHORT, 1, 16},
        {TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, 3, 0x000800080008},
        {TIFFTAG_COMPRESSION, TIFF_SHORT, 1, COMPRESSION_JPEG},
        {TIFFTAG_PHOTOMETRIC, TIFF_SHORT, 1, PHOTOMETRIC_YCBCR},
        {TIFFTAG_IMAGEDESCRIPTION, TIFF_ASCII, 32, 16},
        {TIFFTAG_STRIPOFFSETS, TIFF_LONG8, 1, near64},
        {TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, 1, 3},
        {TIFFTAG_ROWSPERSTRIP, TIFF_SHORT, 1, 16},
        {TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG8, 1, near64},
        {TIFFTAG_PLANARCONFIG, TIFF_SHORT, 1, PLANARCONFIG_CONTIG},
    };
    put(std::size(entries), 8);
    for (const auto& e : entries) {
        put(e.tag, 2);
        put(e.type, 2);
        put(e.count, 8);
        put(e.value, 8);
    }
    put(0, 8);  // no next directory
    f.resize(4096, 0);
    return f;
}

}  // namespace

// libtiff's search of a JPEG strip for its sampling seeks to the strip's offset and checks
// only for a failed seek. Over a file, one near 2^64 fails and the search stops; over
// memory it once landed at byte 0, found the description's marker segment there, skipped
// it by seeking on from near 2^64, landed at 0 again, and so on for hours. Both streams now
// give up at once, and the strip, which lies past the end, is refused.
TEST(TiffClientTest, AJpegStripNear64ReadsOverMemoryAtOnceAsOverAFile) {
    const std::vector<uint8_t> bytes = jpegStripNear64();
    lv_test::TempFile file("near64.tif");
    std::ofstream(file.str(), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    vd_ptr<vd_stream> onFile, inMemory;
    ASSERT_EQ(openReadStream(file.str(), &onFile), kStreamOk);
    ASSERT_EQ(createMemoryStream(bytes.data(), bytes.size(), &inMemory), kStreamOk);
    vd_ptr<BudgetStream> counted;
    counted.attach(vd_newObject<BudgetStream>(inMemory.get(), uint64_t(1) << 20));
    for (vd_stream* stream : {onFile.get(), static_cast<vd_stream*>(counted.get())}) {
        SCOPED_TRACE(stream == onFile.get() ? "file" : "memory");
        vd_ptr<vd_loader_base> loader;
        ASSERT_TRUE(createTIFFLoader(stream, &loader));
        vd_ptr<vd_stripLoader_base> strips;
        testing::internal::CaptureStderr();
        const bool header = infoOf(loader) != nullptr;
        const bool begun = header && loader->getStripLoader(&strips) &&
                           strips->beginRGB(0, 16, kPixelRGB);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(header);
        EXPECT_FALSE(begun);
    }
    // Each opening reads the header and directory, a few hundred bytes, a few times over.
    EXPECT_LT(counted->bytesRead(), 16 * bytes.size());
}
