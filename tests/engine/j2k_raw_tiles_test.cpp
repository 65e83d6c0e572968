// JPEG 2000 source tiles (TIFF compressions 33003 and 33005) read by the driver's raw loader
// threads and decoded by the JPEG 2000 tile codec: the base level holds the source's pixels
// whatever the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "codecs/j2k_tile_decoder.h"
#include "core/global.h"
#include "core/rawtile.h"
#include "engine/lumivexer.h"
#include "support/j2k_fixtures.h"
#include "support/recording_log.h"
#include "support/recording_output.h"
#include "support/thread_settings.h"

namespace {

// A tiled source whose tiles are JPEG 2000 codestreams of a smooth RGB image: Y, Cb, Cr
// 4:2:0 for 33003, R, G, B for 33005, both lossless. Edge tiles are stored whole, the image
// running on beyond its edge, as tiled files store them.
class J2KTileSource : public vd_tileloader_base {
public:
    // Encodes every tile of the whole grid, edge tiles included. For 600 x 400 in 256-pixel tiles
    // the grid is 3 x 2 and the RGB image is 768 x 512.
    J2KTileSource(vd_size image, vd_size tile, int compression)
        : image_(image), tile_(tile), compression_(compression), grid_(tileCounts(image, tile)) {
        const int w = grid_.width * tile.width, h = grid_.height * tile.height;
        rgb_ = j2kfix::smoothRGB(w, h);
        std::vector<uint8_t> pixels(size_t(tile.width) * size_t(tile.height) * 3);
        for (int ty = 0; ty < grid_.height; ++ty)
            for (int tx = 0; tx < grid_.width; ++tx) {
                for (int y = 0; y < tile.height; ++y)
                    std::copy_n(&rgb_[((size_t(ty) * tile.height + y) * w +
                                       size_t(tx) * tile.width) * 3],
                                size_t(tile.width) * 3, &pixels[size_t(y) * tile.width * 3]);
                j2kfix::Image im;
                if (compression == kCompressionJpeg2000) {
                    // 33003 tiles are Y, Cb, Cr with chroma reduced 2 x 2.
                    im = j2kfix::ycbcrFromRGB(pixels, tile.width, tile.height, 2, 2);
                    // Only tile (0, 0)'s Y samples are kept, for the plane comparison.
                    if (ty == 0 && tx == 0)
                        firstY_ = im.components[0].samples;
                } else {
                    // For 33005 the interleaved RGB samples are split into three component planes.
                    im = j2kfix::pattern(tile.width, tile.height, 3);
                    for (int c = 0; c < 3; ++c)
                        for (size_t i = 0; i < size_t(tile.width) * tile.height; ++i)
                            im.components[size_t(c)].samples[i] = pixels[i * 3 + size_t(c)];
                }
                // Codestreams are stored in row-major order, matching the index used by
                // getRawTile.
                tiles_.push_back(j2kfix::compress(im, compression == kCompressionJpeg2000
                                                          ? "-mct 0 -n 3"
                                                          : "-mct 1 -n 3"));
            }
    }

    J2KTileSource(vd_size image, int tile, int compression)
        : J2KTileSource(image, vd_size{tile, tile}, compression) {}

    void getTileSize(vd_size_pair* out, vd_imageKey) override {
        *out = {tile_.width, tile_.height};
    }
    // The source reports a single level, the full image.
    void getLevelSizes(std::vector<vd_size_pair>* out, vd_imageKey) override {
        out->assign(1, {image_.width, image_.height});
    }
    int getPixelFormat(int, vd_imageKey) override { return kPixelRGB; }
    bool isYCbCr(vd_imageKey) override { return compression_ == kCompressionJpeg2000; }
    int getSubsampling(vd_imageKey) override {
        return compression_ == kCompressionJpeg2000 ? kSubsampling420 : kSubsampling444;
    }
    int getCompression(vd_imageKey) override { return compression_; }
    bool supportsRawCopy(vd_imageKey) override { return true; }
    bool hasJPEGorJ2KTiles(vd_imageKey) override { return true; }
    // Accepts only level 0, accepted keys and tiles inside the grid.
    bool isValidTile(int x, int y, int level, vd_imageKey key) override {
        return level == 0 && singleImageKeyAccepted(key) && x >= 0 && y >= 0 &&
               x < grid_.width && y < grid_.height;
    }
    // Edge sizes come from the image size: 600 - 2*256 = 88 and 400 - 256 = 144.
    bool createTileDecoder(vd_ptr<vd_tileDecoder_base>* out, vd_imageKey key) override {
        if (!out || !singleImageKeyAccepted(key))
            return false;
        vd_ptr<vd_TIFFJ2KTileDecoder> d;
        d.attach(createTIFFJ2KTileDecoder());
        d->compression = compression_;
        d->tileWidth = tile_.width;
        d->tileHeight = tile_.height;
        d->tileCounts = {{grid_.width, grid_.height}};
        d->edgeSizes = {{image_.width - (grid_.width - 1) * tile_.width,
                         image_.height - (grid_.height - 1) * tile_.height}};
        *out = d.get();
        return true;
    }
    // Copies the stored codestream into a raw tile sized to its byte count and tags it with the
    // compression.
    bool getRawTile(int x, int y, int level, vd_imageKey key, vd_ptr<vd_raw_tile>* out) override {
        if (!out || !isValidTile(x, y, level, key))
            return false;
        const std::vector<uint8_t>& bytes = tiles_[size_t(y) * size_t(grid_.width) + size_t(x)];
        vd_ptr<vd_raw_tile> raw;
        if (!createRawTile(&raw) ||
            !raw->allocate(uint32_t(bytes.size()), tile_.width, tile_.height))
            return false;
        std::copy(bytes.begin(), bytes.end(), raw->getData());
        raw->setType(compression_);
        *out = raw;
        return true;
    }
    // Decodes in place by chaining getRawTile, createTileDecoder and decodeRawTile; it returns
    // false at the first failing step.
    bool loadTile(int x, int y, int level, vd_imageKey key, imageContainer* dst, int) override {
        vd_ptr<vd_raw_tile> raw;
        vd_ptr<vd_tileDecoder_base> d;
        return dst && getRawTile(x, y, level, key, &raw) && createTileDecoder(&d, key) &&
               d->decodeRawTile(x, y, level, raw->getData(), raw->getSize(), dst);
    }
    bool loadTilePlanes(int x, int y, int level, vd_imageKey key, imageContainer* yPlane,
                        imageContainer* cbPlane, imageContainer* crPlane) override {
        vd_ptr<vd_raw_tile> raw;
        vd_ptr<vd_tileDecoder_base> d;
        return getRawTile(x, y, level, key, &raw) && createTileDecoder(&d, key) &&
               d->decodeRawTilePlanes(x, y, level, raw->getData(), raw->getSize(), yPlane,
                                      cbPlane, crPlane);
    }

    // The source's RGB samples over the whole tile grid, and tile (0, 0)'s Y samples.
    const std::vector<uint8_t>& rgb() const { return rgb_; }
    // Row length of the whole grid (768 for 256-pixel tiles), used as the stride into rgb().
    int rgbWidth() const { return grid_.width * tile_.width; }
    const std::vector<int32_t>& firstY() const { return firstY_; }

private:
    vd_size image_;
    vd_size tile_;
    int compression_;
    vd_size grid_;
    std::vector<uint8_t> rgb_;
    std::vector<int32_t> firstY_;
    std::vector<std::vector<uint8_t>> tiles_;
};

class J2KRawTilesTest : public lv_test::ThreadSettingsTest {};

// 600 x 400 in 256-pixel tiles: a last column 88 wide and a last row 144 high.
TEST_F(J2KRawTilesTest, BaseLevelHoldsTheSourceWhateverTheLoaderCount) {
    // One source compression and the output layout requested for it.
    struct Case {
        const char* what;
        int compression;
        int colourSpace;  // 3 keeps Y, Cb, Cr tiles as planes; 4 asks for RGB
        bool planes;
    };
    const Case cases[] = {
        {"33003 as planes", kCompressionJpeg2000, 3, true},
        {"33003 converted to RGB", kCompressionJpeg2000, 4, false},
        {"33005", kCompressionJpeg2000Alt, 3, false},
    };
    const vd_size image{600, 400};
    for (const Case& c : cases) {
        vd_ptr<J2KTileSource> source;
        source.attach(vd_newObject<J2KTileSource>(image, 256, c.compression));
        std::vector<std::tuple<int, int, int, uint64_t>> first;
        // The first loader count's sorted tile list becomes the reference; the later counts must
        // reproduce it exactly.
        for (int loaders : {0, 1, 8}) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(loaders) + " loaders");
            global_->setLoaderThreads(loaders);
            global_->setEncoderThreads(4);
            global_->setUseThreads(true);
            vd_ptr<vd_lumivexer> d;
            createLumivexer(&d);
            vd_ptr<RecordingOutput> out;
            out.attach(vd_newObject<RecordingOutput>());
            out->keepPixels = true;
            vd_ptr<RecordingLog> log;
            log.attach(vd_newObject<RecordingLog>());
            d->setOutput(out.get());
            d->setLogOutput(log.get());
            d->setOutputColourSpace(c.colourSpace);
            ASSERT_TRUE(d->processTileLoader(source.get(), 0, 0, "/tmp/j2k", "")) << out->errorText();
            // The log mentions a raw loader thread exactly when loader threads were asked for.
            EXPECT_EQ(log->contains("raw loader thread"), loaders > 0);
            std::vector<std::tuple<int, int, int, uint64_t>> tiles;
            int base = 0, worst = 0, yDiffer = 0;
            for (const RecordedTile& t : out->tiles()) {
                tiles.emplace_back(t.z, t.x, t.y, t.hash);
                // Level 2 is the base level here; smaller levels are only collected for the
                // comparison across loader counts.
                if (t.z != 2)
                    continue;
                ++base;
                // 3 x 2 tiles, with the last column 88 wide and the last row 144 high.
                EXPECT_EQ(t.width, t.x == 2 ? 88 : 256);
                EXPECT_EQ(t.height, t.y == 1 ? 144 : 256);
                if (c.planes) {
                    // Lossless: the Y plane is the source's.
                    if (t.x == 0 && t.y == 0)
                        for (size_t i = 0; i < 256 * 256; ++i)
                            yDiffer += t.pixels[i] != source->firstY()[i];
                    continue;
                }
                ASSERT_GE(t.pixels.size(), size_t(t.width) * t.height * 3);
                for (int y = 0; y < t.height; ++y)
                    for (int x = 0; x < t.width * 3; ++x) {
                        // Maps pixel (x, y) of base tile (t.x, t.y) into the source image. For
                        // tile (2, 1), row 0, byte 0 this gives 256*768*3 + 2*256*3 = 589824 +
                        // 1536.
                        const size_t s = (size_t(t.y) * 256 + y) * size_t(source->rgbWidth()) * 3 +
                                         size_t(t.x) * 256 * 3 + size_t(x);
                        worst = std::max(worst, std::abs(int(t.pixels[size_t(y) * t.width * 3 + x]) -
                                                         int(source->rgb()[s])));
                    }
            }
            EXPECT_EQ(base, 6);
            EXPECT_EQ(yDiffer, 0);
            // The conversion from Y, Cb, Cr back to RGB may differ by up to 2; 33005 must match
            // exactly.
            EXPECT_LE(worst, c.compression == kCompressionJpeg2000 ? 2 : 0);
            // Sorting removes the dependence on the order in which threads write tiles.
            std::sort(tiles.begin(), tiles.end());
            if (first.empty())
                first = tiles;
            else
                EXPECT_EQ(tiles, first);
        }
    }
}

// Tiles the base level cannot take (240 is no multiple of 96) are re-tiled on their
// coefficients only when they are JPEG tiles; JPEG 2000 ones are decoded and read as strips.
TEST_F(J2KRawTilesTest, TilesThatNeedReTilingAreDecoded) {
    // With 240 x 96 tiles the grid is 3 x 5, and the source image is 720 x 480.
    const vd_size image{600, 400};
    vd_ptr<J2KTileSource> source;
    source.attach(vd_newObject<J2KTileSource>(image, vd_size{240, 96}, kCompressionJpeg2000));
    for (int loaders : {0, 3}) {
        SCOPED_TRACE(std::to_string(loaders) + " loaders");
        global_->setLoaderThreads(loaders);
        global_->setEncoderThreads(2);
        global_->setUseThreads(true);
        vd_ptr<vd_lumivexer> d;
        createLumivexer(&d);
        vd_ptr<RecordingOutput> out;
        out.attach(vd_newObject<RecordingOutput>());
        out->keepPixels = true;
        d->setOutput(out.get());
        d->setOutputColourSpace(4);
        // Output tiles of 256 do not line up with the 240 x 96 source tiles, so the source must be
        // decoded.
        d->setTileSize({256, 256});
        // The run's standard output is captured and discarded.
        testing::internal::CaptureStdout();
        ASSERT_TRUE(d->processTileLoader(source.get(), 0, 0, "/tmp/j2k", "")) << out->errorText();
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(out->finished());
        int base = 0, worst = 0;
        for (const RecordedTile& t : out->tiles()) {
            if (t.z != 2)
                continue;
            ++base;
            // Each base tile must come from decoded pixels, not a raw copy.
            ASSERT_FALSE(t.raw);
            ASSERT_EQ(t.width, t.x == 2 ? 88 : 256);
            ASSERT_EQ(t.height, t.y == 1 ? 144 : 256);
            ASSERT_GE(t.pixels.size(), size_t(t.width) * t.height * 3);
            for (int y = 0; y < t.height; ++y)
                for (int x = 0; x < t.width * 3; ++x) {
                    // Here rgbWidth() is 720, so the stride differs from the output tile grid;
                    // t.x*256 still places the tile correctly in the image.
                    const size_t s = (size_t(t.y) * 256 + y) * size_t(source->rgbWidth()) * 3 +
                                     size_t(t.x) * 256 * 3 + size_t(x);
                    worst = std::max(worst, std::abs(int(t.pixels[size_t(y) * t.width * 3 + x]) -
                                                     int(source->rgb()[s])));
                }
        }
        EXPECT_EQ(base, 6);
        EXPECT_LE(worst, 2);
    }
}

}  // namespace
