// One RGB image stored as PNG, bitmap, PPM and headerless RGB, converted to pyramid folders
// through the strip path: the same tiles from every format and whatever the thread counts.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codecs/png_encode.h"
#include "core/global.h"
#include "core/imagecontainer.h"
#include "core/stream.h"
#include "engine/lumivexer.h"
#include "formats/output_factory.h"
#include "readers/png/png_reader.h"
#include "readers/simple/bmp_reader.h"
#include "readers/simple/ppm_reader.h"
#include "readers/simple/raw_rgb_reader.h"
#include "support/conversion_scratch.h"

namespace fs = std::filesystem;

namespace {

// Every encoder, the raw reader's size and the expected tile count share these: at 256-pixel tiles
// a 700 x 500 image gives 3 x 2 base tiles, then 350 x 250 gives 2 x 1, then 175 x 125 gives 1.
constexpr int W = 700, H = 500;

using lv_test::Tree;
using lv_test::readTree;
using lv_test::writeFile;

// R, G, B rows, top row first, with detail in every tile.
std::vector<uint8_t> image() {
    std::vector<uint8_t> px(size_t(W) * H * 3);
    // A fixed seed makes every call return the same bytes, so each format is built from one
    // identical image.
    std::mt19937 noise(7);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            uint8_t* p = &px[(size_t(y) * W + x) * 3];
            // Red ramps across, green ramps down, and blue is a 16-pixel checker of 0 or 160 plus
            // noise below 64, so it tops out at 223. At x = 699 the red is 699 * 255 / 700 = 254.
            p[0] = uint8_t(x * 255 / W);
            p[1] = uint8_t(y * 255 / H);
            p[2] = uint8_t(((x / 16 + y / 16) % 2) * 160 + noise() % 64);
        }
    return px;
}

std::vector<uint8_t> asPpm(const std::vector<uint8_t>& px) {
    // Binary PPM stores samples in the same RGB, top-first order as px, so the pixels are appended
    // unchanged after the header.
    const std::string header = "P6\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n";
    std::vector<uint8_t> out(header.begin(), header.end());
    out.insert(out.end(), px.begin(), px.end());
    return out;
}

std::vector<uint8_t> asBmp(const std::vector<uint8_t>& px) {
    // BMP rows are padded to a multiple of 4 bytes. Here 700 * 3 = 2100 needs no padding, so size
    // = 54 + 2100 * 500 = 1,050,054, where 54 is the 14-byte file header plus the 40-byte info
    // header.
    const uint32_t row = (W * 3 + 3) / 4 * 4, size = 54 + row * H;
    std::vector<uint8_t> out(size, 0);
    // Writes v little-endian, low byte first.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out[at + i] = uint8_t(v >> (8 * i));
    };
    out[0] = 'B';
    out[1] = 'M';
    // The fields written are file size, pixel offset 54, info header size 40, width, height, 1
    // plane and 24 bits per pixel. Compression and the rest stay zero from the vector's
    // initialisation.
    put32(2, size);
    put32(10, 54);
    put32(14, 40);
    put32(18, W);
    put32(22, H);
    out[26] = 1;
    out[28] = 24;
    // A positive height means rows run bottom-up, so image row y lands at H - 1 - y. Each pixel is
    // stored as B, G, R, which is why channel c reads px at 2 - c.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 3; ++c)
                out[54 + size_t(H - 1 - y) * row + x * 3 + c] = px[(size_t(y) * W + x) * 3 + 2 - c];
    return out;
}

// The pixel type sets how many bytes per pixel px holds: 3 for RGB, 1 for the grey test.
std::vector<uint8_t> asPng(const std::vector<uint8_t>& px, int type = kPixelRGB) {
    vd_ptr<imageContainer> c;
    c.attach(newImageContainer());
    EXPECT_TRUE(c->create(type, W, H, false));
    const int channels = pixelTypeChannels(type);
    uint8_t* data = nullptr;
    int step = 0;
    c->lock(&data, &step);
    for (int y = 0; y < H; ++y)
        std::copy_n(&px[size_t(y) * W * channels], W * channels, data + ptrdiff_t(y) * step);
    c->unlock();
    vd_ptr<vd_stream> s;
    EXPECT_EQ(createMemoryWriteStream(0, &s), kStreamOk);
    EXPECT_TRUE(encodePNGContainer(c.get(), s.get()));
    std::vector<uint8_t> out;
    // The memory stream is rewound after encoding, then read in chunks until read returns 0 or
    // less.
    s->seek(0, kSeekStart);
    uint8_t buf[4096];
    for (int64_t n; (n = s->read(buf, sizeof buf)) > 0;)
        out.insert(out.end(), buf, buf + n);
    return out;
}

class UncompressedFormats : public lv_test::ConversionScratch {
protected:
    UncompressedFormats() : ConversionScratch("lv-raw-") {}

    // Converts through the strip loader the format's loader hands out (or the raw reader's)
    // and returns the folder.
    Tree convert(const fs::path& input, int loaders, int encoders) {
        global_->setLoaderThreads(loaders);
        global_->setEncoderThreads(encoders);
        global_->setUseThreads(true);
        vd_ptr<vd_stream> stream;
        EXPECT_EQ(openReadStream(input, &stream), kStreamOk);
        vd_ptr<vd_loader_base> loader;
        vd_ptr<vd_FileInfo> info;
        vd_ptr<vd_stripLoader_base> strips;
        const std::string ext = input.extension().string();
        // The .bin file has no header, so its size is passed explicitly, no format loader is made,
        // and info stays empty.
        if (ext == ".bin") {
            EXPECT_TRUE(createNASAStripLoader({W, H}, stream.get(), &strips));
        } else {
            if (ext == ".png")
                createPNGLoader(stream.get(), &loader);
            else if (ext == ".bmp")
                createBMPLoader(stream.get(), &loader);
            else
                createPPMLoader(stream.get(), &loader);
            EXPECT_TRUE(loader && loader->getFileInfo(&info) && loader->getStripLoader(&strips));
        }
        if (!strips)
            return {};
        vd_ptr<vd_lumivexer> d;
        createLumivexer(&d);
        d->setOutputOption(kOutputFolder);
        d->setQuality(80);
        d->setMaxQuality(90);
        // Only format loaders supply a file info. The raw run leaves the driver's defaults.
        if (info)
            d->setFileInfo(info.get());
        // The folder name carries the extension and both thread counts, because the four inputs
        // share the stem "image" and each run must write to its own folder.
        const fs::path out = scratch_ / (input.stem().string() + ext + std::to_string(loaders) +
                                         "-" + std::to_string(encoders));
        testing::internal::CaptureStdout();
        EXPECT_TRUE(d->processStripLoader(strips.get(), 0, out.string(), ""));
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(d->getOutput()->hasError());
        return readTree(out);
    }
};

TEST_F(UncompressedFormats, GiveTheSameFolderWhateverTheFormatAndTheThreadCounts) {
    const auto px = image();
    const std::pair<const char*, std::vector<uint8_t>> files[] = {
        {"image.ppm", asPpm(px)}, {"image.bmp", asBmp(px)}, {"image.png", asPng(px)},
        {"image_3x700x500.bin", px}};
    // Two references: the three formats with file info must agree with one another, while the raw
    // file is compared only with its own runs.
    Tree withInfo, raw;
    for (const auto& [name, bytes] : files) {
        const fs::path input = scratch_ / name;
        writeFile(input, bytes);
        const bool isRaw = input.extension() == ".bin";
        // The pairs cover no loader threads, one loader feeding many encoders, and many of both.
        for (const auto& [loaders, encoders] : {std::pair{0, 1}, {1, 8}, {8, 8}}) {
            SCOPED_TRACE(std::string(name) + " with " + std::to_string(loaders) + " loaders, " +
                         std::to_string(encoders) + " encoders");
            const Tree tree = convert(input, loaders, encoders);
            // 3 x 2 + 2 x 1 + 1 tiles and the properties file.
            EXPECT_EQ(tree.size(), 10u);
            // Without a file info the raw file's output keeps the encoder's own subsampling.
            Tree& first = isRaw ? raw : withInfo;
            // The first run of each group becomes the reference that later runs must equal byte
            // for byte.
            if (first.empty())
                first = tree;
            else
                EXPECT_TRUE(tree == first);
        }
    }
}

// A grey file under the default colour space: the run asks for RGB strips and must get them.
TEST_F(UncompressedFormats, AGreyPngConvertsUnderTheDefaultColourSpace) {
    std::vector<uint8_t> grey(size_t(W) * H);
    // A horizontal grey ramp with one byte per pixel, written as a one-channel PNG.
    for (size_t i = 0; i < grey.size(); ++i)
        grey[i] = uint8_t((i % W) * 255 / W);
    const fs::path input = scratch_ / "grey.png";
    writeFile(input, asPng(grey, kPixelGrey));
    const Tree tree = convert(input, 1, 4);
    EXPECT_EQ(tree.size(), 10u);
}

}  // namespace
