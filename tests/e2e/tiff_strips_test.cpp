// JPEG-compressed TIFF strips convert from their stored Y, Cb and Cr planes: the pyramid
// matches the one made from libtiff's own RGB decode of the same file, and is the same at
// every thread count. A last strip whose frame runs on below its rows converts as libtiff
// reads it; strips of another frame fail with their reason.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/global.h"
#include "core/stream.h"
#include "engine/lumivexer.h"
#include "formats/folder_fixtures.h"
#include "formats/output_factory.h"
#include "readers/tiff/tiff_reader.h"
#include "support/conversion_scratch.h"
#include "support/jpeg_fixtures.h"
#include "support/tiff_fixtures.h"

namespace fs = std::filesystem;

namespace {

using lv_test::Tree;
using lv_test::readTree;

class TiffStrips : public lv_test::ConversionScratch {
protected:
    TiffStrips() : ConversionScratch("lv-tiffstrips-") {}

    // Converts through the file's strip loader; *planes says whether it offered planes.
    Tree convert(const fs::path& input, int loaders, int encoders, bool* planes) {
        global_->setLoaderThreads(loaders);
        global_->setEncoderThreads(encoders);
        global_->setUseThreads(encoders > 0);
        vd_ptr<vd_stream> stream;
        EXPECT_EQ(openReadStream(input, &stream), kStreamOk);
        vd_ptr<vd_loader_base> loader;
        vd_ptr<vd_FileInfo> info;
        vd_ptr<vd_stripLoader_base> strips;
        if (!createTIFFLoader(stream.get(), &loader) || !loader->getFileInfo(&info) ||
            !loader->getStripLoader(&strips)) {
            ADD_FAILURE() << "no strip loader";
            return {};
        }
        *planes = strips->isYCbCr();
        vd_ptr<vd_lumivexer> d;
        createLumivexer(&d);
        d->setOutputOption(kOutputFolder);
        d->setQuality(90);
        d->setMaxQuality(90);
        d->setFileInfo(info.get());
        const fs::path out = scratch_ / (input.stem().string() + "-" + std::to_string(loaders) +
                                         "-" + std::to_string(encoders));
        testing::internal::CaptureStdout();
        const bool ran = d->processStripLoader(strips.get(), 0, out.string(), ".tif");
        testing::internal::GetCapturedStdout();
        std::string text;
        if (d->getOutput() && d->getOutput()->hasError())
            d->getOutput()->getErrorText(text);
        EXPECT_TRUE(ran && text.empty()) << text;
        return readTree(out);
    }

    // The full-size level of a PNG folder conversion through the file's strip loader, as
    // packed RGB; empty, with the strip loader's reason, when the conversion fails.
    std::vector<uint8_t> convertToPixels(const fs::path& input, int width, int height,
                                         std::string* reason) {
        vd_ptr<vd_stream> stream;
        vd_ptr<vd_loader_base> loader;
        vd_ptr<vd_FileInfo> info;
        vd_ptr<vd_stripLoader_base> strips;
        if (openReadStream(input, &stream) != kStreamOk ||
            !createTIFFLoader(stream.get(), &loader) || !loader->getFileInfo(&info) ||
            !loader->getStripLoader(&strips)) {
            *reason = "no strip loader";
            return {};
        }
        vd_ptr<vd_lumivexer> d;
        createLumivexer(&d);
        d->setOutputOption(kOutputFolderPng);
        d->setFileInfo(info.get());
        const fs::path out = scratch_ / input.stem();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool ran = d->processStripLoader(strips.get(), 0, out.string(), ".tif");
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        *reason = strips->getErrorText();
        if (!ran)
            return {};
        // The full-size level is the highest-numbered one; its tiles are placed by name.
        const Tree tree = readTree(out);
        int top = -1;
        for (const auto& [name, bytes] : tree) {
            int z = 0, x = 0, y = 0;
            if (lv_test::tileName(name, &z, &x, &y))
                top = std::max(top, z);
        }
        std::vector<uint8_t> pixels(size_t(width) * height * 3);
        for (const auto& [name, bytes] : tree) {
            int z = 0, x = 0, y = 0;
            if (!lv_test::tileName(name, &z, &x, &y) || z != top)
                continue;
            const foldertest::Decoded tile = foldertest::decodePng(bytes);  // RGBA
            const int left = x * 256, topRow = y * 256;
            if (!tile.ok || left + tile.width > width || topRow + tile.height > height)
                return {};
            for (int r = 0; r < tile.height; ++r)
                for (int c = 0; c < tile.width; ++c)
                    std::copy_n(tile.pixels.begin() + (ptrdiff_t(r) * tile.width + c) * 4, 3,
                                pixels.begin() + (ptrdiff_t(topRow + r) * width + left + c) * 3);
        }
        return pixels;
    }
};

// How a JPEG-strip file stores its colour: YCbCr sampled factor x factor, or RGB.
struct StripColour {
    const char* name;
    int photometric;
    int factor;
};

// A JPEG-strip file whose strips are whole JPEG streams of their own (no shared tables), each
// strip's frame as given: frames[i] rows of frameWidth (the image's when 0), from row
// i x rowsPerStrip of the same picture, which goes on below the image as far as any frame
// does.
bool writeJpegStrips(const fs::path& path, const StripColour& colour, int width, int height,
                     int rowsPerStrip, const std::vector<int>& frames, int frameWidth) {
    const int pictureWidth = std::max(width, frameWidth);
    int pictureHeight = height;
    for (size_t i = 0; i < frames.size(); ++i)
        pictureHeight = std::max(pictureHeight, int(i) * rowsPerStrip + frames[i]);
    // Saturated colour blocks on a ramp: rows or chroma out of place show at every edge.
    static const uint8_t kColours[4][3] = {{220, 30, 30}, {30, 200, 40}, {40, 50, 210}, {230, 220, 40}};
    std::vector<uint8_t> picture(size_t(pictureWidth) * pictureHeight * 3);
    for (int y = 0; y < pictureHeight; ++y)
        for (int x = 0; x < pictureWidth; ++x)
            for (int c = 0; c < 3; ++c)
                picture[(size_t(y) * pictureWidth + x) * 3 + c] =
                    uint8_t(kColours[(x / 24 + 2 * (y / 12)) % 4][c] / 2 + (x + 3 * y) % 97);
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif)
        return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, colour.photometric);
    if (colour.photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, colour.factor, colour.factor);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(rowsPerStrip));
    bool ok = true;
    for (size_t i = 0; i < frames.size() && ok; ++i) {
        lv_test::JpegSpec spec;
        spec.width = frameWidth > 0 ? frameWidth : width;
        spec.height = frames[i];
        spec.quality = 90;
        spec.stored = colour.photometric == PHOTOMETRIC_RGB ? JCS_RGB : JCS_YCbCr;
        spec.h[0] = spec.v[0] = colour.factor;
        std::vector<uint8_t> rows;
        for (int r = 0; r < spec.height; ++r) {
            const auto* from = picture.data() + (size_t(i) * rowsPerStrip + r) * pictureWidth * 3;
            rows.insert(rows.end(), from, from + size_t(spec.width) * 3);
        }
        std::vector<uint8_t> bytes = lv_test::makeJpeg(spec, &rows);
        ok = !bytes.empty() &&
             TIFFWriteRawStrip(tif, uint32_t(i), bytes.data(), tmsize_t(bytes.size())) ==
                 tmsize_t(bytes.size());
    }
    TIFFClose(tif);
    return ok;
}

TEST_F(TiffStrips, JpegStripsConvertFromTheirPlanes) {
    // Saturated 24-pixel colour blocks: chroma taken from the wrong rows or columns shows at
    // every block edge.
    constexpr int kWidth = 603, kHeight = 411;
    lv_test::TiffPage page;
    page.width = kWidth;
    page.height = kHeight;
    page.pixels.resize(size_t(kWidth) * kHeight * 3);
    static const uint8_t kColours[4][3] = {{220, 30, 30}, {30, 200, 40}, {40, 50, 210}, {230, 220, 40}};
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            for (int c = 0; c < 3; ++c)
                page.pixels[(size_t(y) * kWidth + x) * 3 + c] = kColours[(x / 24 + 2 * (y / 24)) % 4][c];
    const std::string base = (scratch_ / "base.tif").string();
    const fs::path jpeg = scratch_ / "jpeg.tif", plain = scratch_ / "plain.tif";
    ASSERT_TRUE(lv_test::writeTiff(base, {page}));
    ASSERT_TRUE(lv_test::tiffcp("-c jpeg:95 -r 16", base, jpeg.string()));
    ASSERT_TRUE(lv_test::tiffcp("-c none", jpeg.string(), plain.string()));

    bool planes = false;
    const Tree decoded = convert(plain, 0, 1, &planes);
    EXPECT_FALSE(planes);
    Tree first;
    for (const auto& [loaders, encoders] : {std::pair{0, 1}, {1, 4}, {4, 8}}) {
        SCOPED_TRACE(std::to_string(loaders) + " loaders, " + std::to_string(encoders) + " encoders");
        const Tree tree = convert(jpeg, loaders, encoders, &planes);
        EXPECT_TRUE(planes);
        if (first.empty())
            first = tree;
        else
            EXPECT_TRUE(tree == first);
    }
    ASSERT_EQ(first.size(), decoded.size());
    // Every tile against the one made from libtiff's RGB: close on average and nowhere far.
    double sum = 0;
    size_t count = 0;
    int worst = 0;
    for (const auto& [name, bytes] : first) {
        if (name.size() < 4 || name.substr(name.size() - 4) != ".jpg")
            continue;
        const auto a = lv_test::decodeJpeg(bytes, JCS_RGB, nullptr, nullptr);
        const auto b = lv_test::decodeJpeg(decoded.at(name), JCS_RGB, nullptr, nullptr);
        ASSERT_EQ(a.size(), b.size()) << name;
        for (size_t i = 0; i < a.size(); ++i) {
            const int d = std::abs(int(a[i]) - int(b[i]));
            sum += d;
            worst = std::max(worst, d);
        }
        count += a.size();
    }
    ASSERT_GT(count, 0u);
    // Right planes give a mean near 3.4 and a worst near 53 here; chroma one row off gives
    // 7.2 and 156.
    EXPECT_LT(sum / double(count), 5.0);
    EXPECT_LT(worst, 100);
}

TEST_F(TiffStrips, ALastStripPaddedBelowItsRowsConvertsAsLibtiffReadsIt) {
    const StripColour colours[] = {{"YCbCr 4:2:0", PHOTOMETRIC_YCBCR, 2},
                                   {"YCbCr 4:4:4", PHOTOMETRIC_YCBCR, 1},
                                   {"RGB", PHOTOMETRIC_RGB, 1}};
    const std::vector<int> twentyRows(20, 20);
    auto then = [](std::vector<int> frames, int last) {
        frames.push_back(last);
        return frames;
    };
    const struct {
        const char* name;
        int width, height, rowsPerStrip;
        std::vector<int> frames;
        int frameWidth;      // 0: the image's
        std::string reason;  // "" when it converts
    } cases[] = {
        {"one strip of 10 rows in a frame of 16", 300, 10, 10, {16}, 0, ""},
        // Read in calls of 16 rows, its last call of 8 rows is not the one the strip ends in.
        {"one strip of 10 rows in a frame of 40", 300, 10, 10, {40}, 0, ""},
        {"one strip of 419 rows in a frame of 424", 613, 419, 419, {424}, 0, ""},
        {"one strip of 419 rows in a frame of 432", 613, 419, 419, {432}, 0, ""},
        {"a last strip of 19 rows in a frame of 32, past RowsPerStrip 20", 613, 419, 20,
         then(twentyRows, 32), 0, ""},
        {"a last strip whose frame is exactly its rows", 613, 419, 20, then(twentyRows, 19), 0, ""},
        {"one strip in a frame short of its rows", 300, 10, 10, {8}, 0,
         "TIFF JPEG strip 0 does not fit the image: its frame is 300x8, not the 300x10 strip of "
         "the file"},
        {"one strip in a frame of another width", 300, 10, 10, {16}, 304,
         "TIFF JPEG strip 0 does not fit the image: its frame is 304x16, not the 300x10 strip of "
         "the file"},
        {"a strip before the last in a frame taller than the strip", 613, 419, 100,
         {112, 100, 100, 100, 19}, 0,
         "TIFF JPEG strip 0 does not fit the image: its frame is 613x112, not the 613x100 strip "
         "of the file"},
    };
    int n = 0;
    for (const auto& colour : colours)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(colour.name) + ", " + c.name);
            const fs::path file = scratch_ / ("padded-" + std::to_string(n++) + ".tif");
            ASSERT_TRUE(writeJpegStrips(file, colour, c.width, c.height, c.rowsPerStrip, c.frames,
                                        c.frameWidth));
            std::string reason;
            const std::vector<uint8_t> got = convertToPixels(file, c.width, c.height, &reason);
            EXPECT_EQ(reason, c.reason);
            if (!c.reason.empty()) {
                EXPECT_TRUE(got.empty());
                continue;
            }
            const std::vector<uint8_t> want = lv_test::libtiffDecode(file.string(), 3);
            ASSERT_EQ(got.size(), want.size());
            int worst = 0;
            double sum = 0;
            for (size_t i = 0; i < got.size(); ++i) {
                const int d = std::abs(int(got[i]) - int(want[i]));
                worst = std::max(worst, d);
                sum += d;
            }
            if (colour.factor == 1) {
                // RGB strips are decoded by libtiff itself, YCbCr 4:4:4 ones from their planes
                // as the library converts them: the same bytes.
                EXPECT_EQ(worst, 0);
            } else {
                // Chroma halved vertically is filled in by the library strip by strip (from
                // the padding, at the frame's foot), by the converter across strips: up to 27
                // apart at the edges of these bands, 0.4 on average. A row out of place is
                // over 100 apart.
                EXPECT_LE(worst, 32);
                EXPECT_LT(sum / double(got.size()), 0.5);
            }
        }
}

}  // namespace
