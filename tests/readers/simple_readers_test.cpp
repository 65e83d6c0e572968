// The PNG, bitmap, PPM and headerless RGB readers against fixtures made by
// tools/make_simple_images.py with PIL and ImageMagick: what each file offers or why it is
// refused, and pixels equal to PIL's decode, whole and in strips of any height.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/imagecontainer.h"
#include "core/stream.h"
#include "readers/png/png_reader.h"
#include "readers/simple/bmp_reader.h"
#include "readers/simple/ppm_reader.h"
#include "readers/simple/raw_rgb_reader.h"

namespace fs = std::filesystem;

namespace {

// The fixtures are made once per test run and removed at its end.
class Fixtures {
public:
    // The function-local static builds the fixtures lazily on the first call, so nothing runs
    // until a test asks for the directory; the same object is destroyed at program exit, which
    // removes the directory.
    static const fs::path& dir() {
        static Fixtures f;
        return f.dir_;
    }
    // The error_code overload of remove_all reports failure instead of throwing, so a directory
    // that cannot be removed does not throw out of a destructor during static destruction.
    ~Fixtures() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

private:
    Fixtures() {
        // The process id in the name keeps test runs that happen at the same time from writing
        // into one another's fixtures.
        dir_ = fs::temp_directory_path() / ("lv_simple_" + std::to_string(::getpid()));
        // LV_SOURCE_DIR is joined to the neighbouring string literals at compile time, and both
        // paths are single-quoted for the shell.
        const std::string cmd = "/usr/bin/python3 '" LV_SOURCE_DIR
                                "/tools/make_simple_images.py' '" +
                                dir_.string() + "'";
        // std::system returns 0 only when the script ran and exited with status zero; the main
        // test checks for a generated file rather than reading this flag.
        made_ = std::system(cmd.c_str()) == 0;
    }
    fs::path dir_;
    bool made_ = false;
};

// Reads the whole file into memory; a file that cannot be opened gives an empty vector, which
// later fails the size checks.
std::vector<uint8_t> fileBytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before any caller reopens it.
void writeBytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Picks the reader from the extension alone and returns an empty pointer when the stream cannot be
// opened or the extension is not one of the three. The stream goes back through the out-parameter
// so the caller holds it while the loader uses its raw pointer.
vd_ptr<vd_loader_base> openLoader(const fs::path& path, vd_ptr<vd_stream>* stream) {
    vd_ptr<vd_loader_base> loader;
    if (openReadStream(path, stream) != kStreamOk)
        return loader;
    // extension() keeps the leading dot and the comparison is case-sensitive, so a file ending in
    // ".PNG" gets no loader.
    const std::string ext = path.extension().string();
    if (ext == ".png")
        createPNGLoader(stream->get(), &loader);
    else if (ext == ".bmp")
        createBMPLoader(stream->get(), &loader);
    else if (ext == ".ppm")
        createPPMLoader(stream->get(), &loader);
    return loader;
}

// Every pixel as red, green, blue and alpha (-1 where the layout has none).
std::vector<int> normalised(const uint8_t* data, int step, int type, int width, int height) {
    std::vector<int> out;
    for (int y = 0; y < height; ++y) {
        // step is the container's row stride in bytes and may be larger than width times channels;
        // the ptrdiff_t cast keeps y * step from overflowing int on tall images.
        const uint8_t* row = data + ptrdiff_t(y) * step;
        for (int x = 0; x < width; ++x) {
            switch (type) {
            case kPixelGrey:
                // Grey is copied into all three colour slots, so it compares equal to a grey
                // expectation normalised the same way.
                out.insert(out.end(), {row[x], row[x], row[x], -1});
                break;
            case kPixelRGB:
                out.insert(out.end(), {row[3 * x], row[3 * x + 1], row[3 * x + 2], -1});
                break;
            case kPixelBGR:
                // BGR and BGRA are reordered back to red, green, blue, so two loads that differ
                // only in byte order produce identical vectors.
                out.insert(out.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x], -1});
                break;
            case kPixelRGBA:
                out.insert(out.end(), {row[4 * x], row[4 * x + 1], row[4 * x + 2], row[4 * x + 3]});
                break;
            case kPixelBGRA:
                out.insert(out.end(),
                           {row[4 * x + 2], row[4 * x + 1], row[4 * x], row[4 * x + 3]});
                break;
            default:
                // An unknown layout stops with a partial vector, which then also fails the size
                // check in expectSamePixels.
                ADD_FAILURE() << "unexpected pixel type " << type;
                return out;
            }
        }
    }
    return out;
}

std::vector<int> normalised(imageContainer* c) {
    const uint8_t* data = nullptr;
    int step = 0;
    // The container is locked only long enough to copy its pixels out, and it is unlocked before
    // the copy is returned.
    c->lockConst(&data, &step);
    auto out = normalised(data, step, c->getType(), c->getWidth(), c->getHeight());
    c->unlock();
    return out;
}

// Colours must match; alpha only where both sides carry one.
void expectSamePixels(const std::vector<int>& got, const std::vector<int>& want) {
    // ASSERT inside a void helper returns from the helper only, not from the test; the first
    // mismatching channel ends the comparison.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // Index i % 4 == 3 is the alpha slot. For example, a decode with alpha compared against an
        // RGB expectation checks colours only.
        if (i % 4 == 3 && (got[i] < 0 || want[i] < 0))
            continue;
        ASSERT_EQ(got[i], want[i]) << "pixel " << i / 4 << " channel " << i % 4;
    }
}

std::string printed(vd_FileInfo* info) {
    char* text = nullptr;
    size_t size = 0;
    // open_memstream collects print's output in memory; text and size are valid only after fclose,
    // and the buffer is released with free.
    FILE* f = open_memstream(&text, &size);
    info->print(f);
    std::fclose(f);
    std::string s(text, size);
    std::free(text);
    return s;
}

// One fixture and what the readers must make of it. format is the primary pixel format from
// getFileInfo, formats is the full set that getPixelFormats reports, and flagged is the expected
// isFlagged result.
struct Row {
    const char* file;
    int format;  // -1: refused
    std::set<int> formats;
    bool flagged;
    const char* expectMode;  // "L", "RGB" or "RGBA": the layout of NAME.expect
    int stripType;           // the strips and whole image compared with the expectation
    const char* message;     // a refusal's reason, or the printed description
};

// For accepted files, message is compared as a prefix of the printed description, so "Width 1001
// Height 5\n" checks only the first line; nullptr skips the check. For refusals, message is
// searched for as a substring of stderr.
const Row kRows[] = {
    {"png_grey.png", 6, {1, 4, 6}, false, "L", 6, "Width 37 Height 23\nGrayscale format\n"},
    {"png_rgb.png", 4, {1, 4}, false, "RGB", 4, "Width 37 Height 23\nRGB format\n"},
    {"png_noise_stored.png", 4, {1, 4}, false, "RGB", 4, "Width 400 Height 150\nRGB format\n"},
    {"png_rgba.png", 5, {1, 2, 4, 5}, true, "RGBA", 5, "Width 37 Height 23\nRGBA format\n"},
    {"png_palette.png", 4, {1, 4}, false, "RGB", 4,
     "Width 37 Height 23\nRGB format\nUses color palette\n"},
    {"png_palette_trns.png", 5, {1, 4, 5}, false, "RGBA", 5,
     "Width 37 Height 23\nRGBA format\n"},
    {"png_grey16.png", 6, {1, 4, 6}, false, "L", 6, nullptr},
    {"png_rgb16.png", 4, {1, 4}, false, "RGB", 4, nullptr},
    {"png_1bit.png", -1, {}, false, nullptr, 0, "fewer than 8 bits per sample"},
    {"png_2bit.png", -1, {}, false, nullptr, 0, "fewer than 8 bits per sample"},
    {"png_4bit.png", -1, {}, false, nullptr, 0, "fewer than 8 bits per sample"},
    {"png_adam7.png", -1, {}, false, nullptr, 0, "Currently don't process PNG interlaced images\n"},
    {"png_grey_alpha.png", -1, {}, false, nullptr, 0, "grey images with alpha"},

    {"bmp_24.bmp", 1, {1, 4, 5}, false, "RGB", 4,
     "Width 37 Height 23\n24-bit Windows Bitmap format\n"},
    {"bmp_32.bmp", 2, {1, 2, 4, 5}, true, "RGB", 4,
     "Width 37 Height 23\n32-bit Windows Bitmap format\n"},
    {"bmp_core.bmp", 1, {1, 4, 5}, false, "RGB", 4, nullptr},
    {"bmp_1001.bmp", 1, {1, 4, 5}, false, "RGB", 4, "Width 1001 Height 5\n"},
    {"bmp_70000.bmp", 1, {1, 4, 5}, false, "RGB", 4, "Width 70000 Height 1\n"},
    {"bmp_bitfields.bmp", 2, {1, 2, 4, 5}, true, "RGB", 4, nullptr},
    {"bmp_16_colours_used.bmp", 1, {1, 4, 5}, false, "RGB", 4, nullptr},
    {"bmp_bitfields_swapped.bmp", -1, {}, false, nullptr, 0, "colour masks"},
    {"bmp_rle8.bmp", -1, {}, false, nullptr, 0, "Compressed bitmaps are not supported"},
    {"bmp_jpeg.bmp", -1, {}, false, nullptr, 0, "Compressed bitmaps are not supported"},
    {"bmp_top_down.bmp", -1, {}, false, nullptr, 0, "Top-down bitmaps"},
    {"bmp_negative_width.bmp", -1, {}, false, nullptr, 0, "negative width"},
    {"bmp_8bit.bmp", -1, {}, false, nullptr, 0, "Only 24-bit and 32-bit"},
    {"bmp_huge_row.bmp", -1, {}, false, nullptr, 0, "rows are longer than the file"},
    {"bmp_zero_height.bmp", -1, {}, false, nullptr, 0, "no pixels"},

    {"ppm_comment.ppm", 4, {4}, false, "RGB", 4, "Width 37 Height 23\n24-bit RGB PPM format\n"},
    {"ppm_one_line.ppm", 4, {4}, false, "RGB", 4, nullptr},
    {"ppm_space_after_max.ppm", 4, {4}, false, "RGB", 4, nullptr},
    {"ppm_crlf.ppm", 4, {4}, false, "RGB", 4, nullptr},
    {"ppm_magick.ppm", 4, {4}, false, "RGB", 4, nullptr},
    {"ppm_comment_before_max.ppm", -1, {}, false, nullptr, 0, "PPM header is not valid"},
    {"ppm_65535.ppm", -1, {}, false, nullptr, 0, "PPM file is not 8-bit - unsupported formatn\n"},
    {"ppm_zero_width.ppm", -1, {}, false, nullptr, 0, "no pixels"},
    {"ppm_overflow.ppm", -1, {}, false, nullptr, 0, "number is too large"},
    {"ppm_negative.ppm", -1, {}, false, nullptr, 0, "PPM header is not valid"},
    {"ppm_huge_row.ppm", -1, {}, false, nullptr, 0, "rows are longer than the file"},
    {"ppm_truncated_header.ppm", -1, {}, false, nullptr, 0, "PPM header is truncated"},
    {"ppm_p3.ppm", -1, {}, false, nullptr, 0, "Not a binary PPM"},
};

std::vector<int> expectation(const Row& row, int width, int height) {
    // The expectation sits next to the fixture as stem plus ".expect": raw rows with no padding,
    // top row first.
    const auto bytes = fileBytes(Fixtures::dir() / (fs::path(row.file).stem().string() + ".expect"));
    const std::string mode = row.expectMode;
    // Any mode other than "L" or "RGB" is treated as RGBA.
    const int type = mode == "L" ? kPixelGrey : mode == "RGB" ? kPixelRGB : kPixelRGBA;
    const int channels = pixelTypeChannels(type);
    // For example, a 37 by 23 RGB image needs 37 * 23 * 3 = 2553 bytes. A mismatch returns an
    // empty vector, and that fails the later size comparison.
    if (bytes.size() != size_t(width) * height * channels) {
        ADD_FAILURE() << "expectation of " << row.file << " has " << bytes.size() << " bytes";
        return {};
    }
    // The stride is width times channels because the expectation rows are unpadded.
    return normalised(bytes.data(), width * channels, type, width, height);
}

// Reads every strip of the given height and returns the rows put together.
std::vector<int> readAllStrips(vd_stripLoader_base* strips, int stripHeight, int type,
                               int height) {
    std::vector<int> all;
    // Calling begin again is expected to restart from the top row, which is what lets one strip
    // loader serve several strip heights in turn.
    EXPECT_TRUE(strips->beginRGB(0, stripHeight, type));
    vd_ptr<imageContainer> strip;
    strip.attach(newImageContainer());
    int done = 0;
    // done is the loader's running count of rows delivered. For 23 rows in strips of 7 it must
    // read 7, 14, 21 and then 23, so the last strip holds 2 rows.
    for (int expectedDone = 0; expectedDone < height;) {
        if (!strips->readStripRGB(&done, strip.get())) {
            ADD_FAILURE() << "strip after row " << expectedDone << " failed";
            return all;
        }
        expectedDone = std::min(height, expectedDone + stripHeight);
        EXPECT_EQ(done, expectedDone);
        EXPECT_EQ(strip->getType(), type);
        auto px = normalised(strip.get());
        all.insert(all.end(), px.begin(), px.end());
    }
    // Once every row has been delivered, one more read must fail rather than wrap around or repeat
    // a strip.
    EXPECT_FALSE(strips->readStripRGB(&done, strip.get())) << "a strip past the last row";
    return all;
}

}  // namespace

TEST(SimpleReaders, EachFixtureIsReadAsPilDecodesItOrRefusedWithItsReason) {
    // This first call to dir() also runs the fixture script; checking for one known file stands in
    // for the script's exit status.
    ASSERT_TRUE(fs::exists(Fixtures::dir() / "png_rgb.png")) << "fixture maker failed";
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.file);
        vd_ptr<vd_stream> stream;
        vd_ptr<vd_loader_base> loader = openLoader(Fixtures::dir() / row.file, &stream);
        ASSERT_TRUE(loader);
        vd_ptr<vd_FileInfo> info;
        // The readers give their reasons for refusing a file on stderr, so stderr is captured
        // around getFileInfo.
        testing::internal::CaptureStderr();
        const bool parsed = loader->getFileInfo(&info);
        const std::string err = testing::internal::GetCapturedStderr();
        if (row.format < 0) {
            EXPECT_FALSE(parsed);
            EXPECT_NE(err.find(row.message), std::string::npos) << "stderr: " << err;
            // The strip path refuses too, and never crashes.
            vd_ptr<vd_stripLoader_base> strips;
            // A refused file may give no strip loader, or a null one; either is accepted, but any
            // loader it does give must refuse to begin.
            if (loader->getStripLoader(&strips) && strips) {
                EXPECT_FALSE(strips->beginRGB(0, 7, kPixelRGB));
            }
            vd_ptr<imageContainer> whole;
            whole.attach(newImageContainer());
            EXPECT_FALSE(loader->loadImage(whole.get(), kPixelRGB));
            continue;
        }
        ASSERT_TRUE(parsed) << err;
        EXPECT_TRUE(info->isValid());
        EXPECT_EQ(info->getPixelFormat(), row.format);
        std::set<int> formats;
        info->getPixelFormats(&formats);
        EXPECT_EQ(formats, row.formats);
        EXPECT_EQ(info->isFlagged(), row.flagged);
        EXPECT_EQ(info->getLevelCount(), 1);
        EXPECT_FALSE(info->isTiled());
        if (row.message) {
            const std::string text = printed(info.get());
            // Only the start of the printed description is compared, so extra lines after the
            // expected text are allowed.
            EXPECT_EQ(text.substr(0, std::strlen(row.message)), row.message);
        }
        vd_size_pair size;
        info->getImageSize(&size);
        const std::vector<int> want = expectation(row, size.width, size.height);

        // Whole image, in every format the file offers.
        for (int type : row.formats) {
            SCOPED_TRACE("whole image as type " + std::to_string(type));
            vd_ptr<imageContainer> whole;
            whole.attach(newImageContainer());
            // Each loadImage is a fresh decode on the same loader, once for every offered type.
            ASSERT_TRUE(loader->loadImage(whole.get(), type));
            EXPECT_EQ(whole->getType(), type);
            expectSamePixels(normalised(whole.get()), want);
        }
        vd_ptr<imageContainer> refused;
        refused.attach(newImageContainer());
        // A YCbCr request must be refused even though the file itself is readable.
        EXPECT_FALSE(loader->loadImage(refused.get(), kPixelYCbCr));

        // One strip loader, begun again for every strip height.
        vd_ptr<vd_stripLoader_base> strips;
        ASSERT_TRUE(loader->getStripLoader(&strips));
        vd_size_pair stripSize;
        strips->getImageSize(&stripSize, 0);
        // The strip loader must report the same size and primary format as the file information.
        EXPECT_EQ(stripSize, size);
        EXPECT_EQ(strips->getPixelFormat(), row.format);
        EXPECT_FALSE(strips->beginRGB(0, 7, kPixelYCbCr));
        // With 23 rows, strips of 7 end with a short strip, and strips of the full height deliver
        // everything in one read.
        for (int h : {1, 7, size.height}) {
            SCOPED_TRACE("strips of " + std::to_string(h));
            expectSamePixels(readAllStrips(strips.get(), h, row.stripType, size.height), want);
        }
    }
}

TEST(SimpleReaders, ResolutionComesFromTheBitmapsPixelsPerMetre) {
    vd_ptr<vd_stream> stream;
    // The resolution is expected as one million divided by the pixels per metre, which is
    // micrometres per pixel: 1e6 / 3780 is about 264.55.
    auto loader = openLoader(Fixtures::dir() / "bmp_32.bmp", &stream);  // PIL: 3780 per metre
    vd_ptr<vd_FileInfo> info;
    ASSERT_TRUE(loader && loader->getFileInfo(&info));
    double x = 0, y = 0;
    info->getResolution(&x, &y);
    EXPECT_NEAR(x, 1000000.0 / 3780, 1e-9);
    EXPECT_NEAR(y, 1000000.0 / 3780, 1e-9);
    vd_ptr<vd_stream> s2;
    auto ppm = openLoader(Fixtures::dir() / "ppm_comment.ppm", &s2);
    // info is reused for the PPM, and a PPM reports zero for both axes.
    ASSERT_TRUE(ppm && ppm->getFileInfo(&info));
    info->getResolution(&x, &y);
    EXPECT_EQ(x, 0.0);
    EXPECT_EQ(y, 0.0);
}

TEST(SimpleReaders, CutShortFilesDeliverTheirCompleteRowsThenFail) {
    // A file cut in its pixel rows: the header still reads, the whole image is refused and
    // the strips fail where the bytes end (bitmaps at their top rows, stored last).
    const fs::path dir = Fixtures::dir();
    struct Case {
        const char* source;
        size_t cut;  // bytes removed from the end
        // -1 accepts any count below four, for files where the failing row depends on how libpng
        // reads the data.
        int stripsBeforeFailure;
    };
    // PPM: 222 bytes is two rows of 111, which leaves 21 rows, so three strips of 7 succeed and
    // the fourth fails at row 21. BMP: 37 * 3 = 111 is padded to 112 bytes per row; the cut
    // removes the top rows, which are stored last, so the very first strip fails.
    const Case cases[] = {
        {"ppm_comment.ppm", 37 * 3 * 2, 3},  // 23 rows, strips of 7: 3 whole strips
        {"bmp_24.bmp", 112 * 2, 0},          // rows of 112 bytes: the top strip is missing
        {"png_rgb.png", 200, -1},            // libpng: fails somewhere inside the data
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        auto bytes = fileBytes(dir / c.source);
        bytes.resize(bytes.size() - c.cut);
        const fs::path cut = dir / ("cut_" + std::string(c.source));
        writeBytes(cut, bytes);
        vd_ptr<vd_stream> stream;
        auto loader = openLoader(cut, &stream);
        ASSERT_TRUE(loader);
        vd_ptr<imageContainer> whole;
        whole.attach(newImageContainer());
        testing::internal::CaptureStderr();
        // The whole image needs every row, so it must be refused even though the header still
        // reads.
        EXPECT_FALSE(loader->loadImage(whole.get(), kPixelRGB));
        vd_ptr<vd_stripLoader_base> strips;
        ASSERT_TRUE(loader->getStripLoader(&strips));
        ASSERT_TRUE(strips->beginRGB(0, 7, kPixelRGB));
        vd_ptr<imageContainer> strip;
        strip.attach(newImageContainer());
        int done = 0, good = 0;
        // A 23-row image has exactly four strips of 7, so reaching four would mean the cut went
        // unnoticed; the cap also bounds the loop.
        while (good < 4 && strips->readStripRGB(&done, strip.get()))
            ++good;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_LT(good, 4);
        if (c.stripsBeforeFailure >= 0) {
            EXPECT_EQ(good, c.stripsBeforeFailure);
        }
        // find(...) == 0 means the fixture name starts with "ppm".
        if (std::string(c.source).find("ppm") == 0) {
            EXPECT_NE(err.find("Failed to read line 21 at pos"), std::string::npos) << err;
        }
    }
}

TEST(SimpleReaders, PngLoaderDecodesTheWholeImageMoreThanOnce) {
    vd_ptr<vd_stream> stream;
    auto loader = openLoader(Fixtures::dir() / "png_rgb.png", &stream);
    ASSERT_TRUE(loader);
    vd_ptr<imageContainer> a, b;
    a.attach(newImageContainer());
    b.attach(newImageContainer());
    ASSERT_TRUE(loader->loadImage(a.get(), kPixelRGB));
    // The second decode uses the other byte order, and normalised swaps it back, so the two
    // vectors must match exactly.
    ASSERT_TRUE(loader->loadImage(b.get(), kPixelBGR));
    auto pa = normalised(a.get());
    EXPECT_EQ(pa, normalised(b.get()));
}

TEST(SimpleReaders, RawRgbStripsFromTheSizeInTheName) {
    constexpr int W = 37, H = 23;
    std::vector<uint8_t> bytes(size_t(W) * H * 3);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 7 + i / 111);
    // The scratch directory is removed by a destructor, so it goes even when an ASSERT ends the
    // test early.
    struct Scratch {
        fs::path dir = fs::temp_directory_path() / ("lv_raw_" + std::to_string(::getpid()));
        Scratch() { fs::create_directories(dir); }
        ~Scratch() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } scratch;
    const fs::path& dir = scratch.dir;
    const fs::path whole = dir / "whole.bin";
    writeBytes(whole, bytes);
    // Builds the expectation for the given rows straight from the buffer that was written to disk.
    auto rgbOf = [&](int firstRow, int rows) {
        return normalised(bytes.data() + size_t(firstRow) * W * 3, W * 3, kPixelRGB, W, rows);
    };

    vd_ptr<vd_stream> stream;
    ASSERT_EQ(openReadStream(whole, &stream), kStreamOk);
    vd_ptr<vd_stripLoader_base> strips;
    // The file has no header, so the loader is given the width and height directly.
    ASSERT_TRUE(createNASAStripLoader({W, H}, stream.get(), &strips));
    EXPECT_EQ(strips->getPixelFormat(), kPixelRGB);
    // The same loader is begun again for each type and height, and every result is compared
    // against the RGB layout of the buffer.
    for (int type : {kPixelRGB, kPixelBGR}) {
        for (int h : {1, 7, H}) {
            SCOPED_TRACE(std::to_string(type) + " in strips of " + std::to_string(h));
            expectSamePixels(readAllStrips(strips.get(), h, type, H), rgbOf(0, H));
        }
    }
    // RGBA is not offered by this loader, so beginning with it must fail.
    EXPECT_FALSE(strips->beginRGB(0, 7, kPixelRGBA));

    // One row short: three whole strips of 7, then the fourth fails at the missing row.
    const fs::path shortFile = dir / "short.bin";
    // The file is 22 rows long. Three strips cover rows 0 to 20, and the fourth gets row 21 but
    // not row 22.
    writeBytes(shortFile, std::vector<uint8_t>(bytes.begin(), bytes.end() - W * 3));
    ASSERT_EQ(openReadStream(shortFile, &stream), kStreamOk);
    ASSERT_TRUE(createNASAStripLoader({W, H}, stream.get(), &strips));
    ASSERT_TRUE(strips->beginRGB(0, 7, kPixelRGB));
    vd_ptr<imageContainer> strip;
    strip.attach(newImageContainer());
    int done = 0;
    for (int s = 0; s < 3; ++s) {
        ASSERT_TRUE(strips->readStripRGB(&done, strip.get()));
        expectSamePixels(normalised(strip.get()), rgbOf(s * 7, 7));
    }
    testing::internal::CaptureStderr();
    EXPECT_FALSE(strips->readStripRGB(&done, strip.get()));
    const std::string err = testing::internal::GetCapturedStderr();
    // The row read before the failure is still counted in done. The message gives the missing
    // row's byte offset, 22 * 111 = 2442.
    EXPECT_EQ(done, 22);
    EXPECT_EQ(err, "Failed to read line 22 at pos " + std::to_string(22 * W * 3) + "\n");

    // A size the file cannot hold one row of, and sizes with no pixels, never begin.
    struct Bad {
        vd_size_pair size;
        const char* message;
    };
    // A width of W * H + 1 = 852 needs 2556 bytes for one row, while the file holds 2553. The
    // empty messages always match, so for zero sizes only the refusal itself is checked.
    const Bad bad[] = {{{W * H + 1, 1}, "shorter than one row"}, {{0, H}, ""}, {{W, 0}, ""}};
    for (const Bad& b : bad) {
        ASSERT_EQ(openReadStream(whole, &stream), kStreamOk);
        // Each case reopens the file and replaces the previous stream and loader.
        ASSERT_TRUE(createNASAStripLoader(b.size, stream.get(), &strips));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(strips->beginRGB(0, 7, kPixelRGB));
        EXPECT_NE(testing::internal::GetCapturedStderr().find(b.message), std::string::npos);
    }
}
