// Loaders for the driver and adapter tests: a tile reader and a strip reader over a
// synthetic image whose every pixel is a known function of its position, with failures
// and delays on request.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "core/imagecontainer.h"
#include "core/loader.h"
#include "waits.h"

namespace synthetic {

// Interleaved sample c of image pixel (x, y).
inline int rgbValue(int x, int y, int c) { return (x * 7 + y * 13 + c * 61 + (x * y) / 17) & 255; }
// Plane samples at plane coordinates (chroma planes in their own, reduced coordinates).
inline int planeValue(int plane, int x, int y) {
    switch (plane) {
    case 0: return (x * 3 + y * 5 + (x ^ y)) & 255;
    case 1: return (x * 7 + y + 40) & 255;
    default: return (x + y * 11 + 90) & 255;
    }
}

// Fills c (already created) with rgbValue at image offset (x0, y0), or planeValue of plane.
void fillInterleaved(vd_image_container_base* c, int x0, int y0);
void fillPlane(vd_image_container_base* c, int plane, int x0, int y0);

class TileLoader : public vd_tileloader_base {
public:
    TileLoader(vd_size image, vd_size tile) : image_(image), tile_(tile) {}

    void getTileSize(vd_size_pair* out, vd_imageKey key) override;
    void getLevelSizes(std::vector<vd_size_pair>* out, vd_imageKey key) override;
    int getPixelFormat(int level, vd_imageKey key) override { return pixelFormat; }
    bool loadTile(int x, int y, int level, vd_imageKey key, imageContainer* dst,
                  int pixelType) override;
    bool isYCbCr(vd_imageKey key) override { return ycbcr; }
    int getSubsampling(vd_imageKey key) override { return subsampling; }
    bool loadTilePlanes(int x, int y, int level, vd_imageKey key, imageContainer* yPlane,
                        imageContainer* cbPlane, imageContainer* crPlane) override;
    int getCompression(vd_imageKey key) override { return compression; }
    bool isValidTile(int x, int y, int level, vd_imageKey key) override;
    bool supportsRawCopy(vd_imageKey key) override { return rawCopy; }
    bool hasJPEGorJ2KTiles(vd_imageKey key) override {
        return compression == 7 || compression == 33003;
    }

    // ---- Test controls ----
    int pixelFormat = kPixelRGB;
    bool ycbcr = false;
    int subsampling = 5;
    int compression = 1;
    bool rawCopy = false;
    // Loads of these tiles fail; so does every load from the n-th on when failFrom > 0.
    void failAt(int x, int y) {
        std::lock_guard<std::mutex> g(mutex_);
        failAt_.insert({x, y});
    }
    std::atomic<int> failFrom{0};
    // Every load sleeps this long first (to let a cancel arrive mid-run).
    std::atomic<int> delayMs{0};
    std::atomic<int> loads{0};
    lv_test::ReadHold hold;  // of the loads

private:
    bool fails(int x, int y);
    bool inside(int x, int y, int level, vd_imageKey key) const;
    vd_size tileAt(int x, int y) const;

    vd_size image_;
    vd_size tile_;
    std::mutex mutex_;
    std::set<std::pair<int, int>> failAt_;
};

// A tiled source of baseline JPEG tiles (4:2:0, the library's standard tables, one quality)
// cut from an image of rgbValue pixels, offered for raw copy; arithmetic-coded ones instead
// on request. Edge tiles are stored at the
// full tile size, the image continuing beyond its edge, as tiled files store them. Decoded
// tiles come from the stored tiles through the JPEG tile decoder, so a decoded tile and
// its raw twin always agree.
class JpegTileLoader : public vd_tileloader_base {
public:
    JpegTileLoader(vd_size image, int tile, int quality = 80, bool arithmetic = false);

    void getTileSize(vd_size_pair* out, vd_imageKey key) override;
    void getLevelSizes(std::vector<vd_size_pair>* out, vd_imageKey key) override;
    int getPixelFormat(int level, vd_imageKey key) override { return kPixelRGB; }
    bool loadTile(int x, int y, int level, vd_imageKey key, imageContainer* dst,
                  int pixelType) override;
    bool isYCbCr(vd_imageKey key) override { return true; }
    int getSubsampling(vd_imageKey key) override { return 4; }
    bool loadTilePlanes(int x, int y, int level, vd_imageKey key, imageContainer* yPlane,
                        imageContainer* cbPlane, imageContainer* crPlane) override;
    int getCompression(vd_imageKey key) override { return 7; }
    bool isValidTile(int x, int y, int level, vd_imageKey key) override;
    bool supportsRawCopy(vd_imageKey key) override { return true; }
    bool hasJPEGorJ2KTiles(vd_imageKey key) override { return true; }
    bool hasJPEGTiles(vd_imageKey key) override { return true; }
    bool createTileDecoder(vd_ptr<vd_tileDecoder_base>* out, vd_imageKey key) override;
    bool getRawTile(int x, int y, int level, vd_imageKey key, vd_ptr<vd_raw_tile>* out) override;

    // The stored bytes of tile (x, y).
    const std::vector<uint8_t>& tileBytes(int x, int y) const;
    vd_size grid() const { return grid_; }

    // ---- Test controls ----
    // Raw reads (and so decoded loads) of these tiles fail.
    void failAt(int x, int y) {
        std::lock_guard<std::mutex> g(mutex_);
        failAt_.insert({x, y});
    }
    // Raw reads of these tiles deliver bytes that are not a JPEG: they cannot be decoded.
    void corruptAt(int x, int y) {
        std::lock_guard<std::mutex> g(mutex_);
        corruptAt_.insert({x, y});
    }
    // Decoders know the tile size and the level's edge sizes, as a pyramid reader's do:
    // RGB decodes of the last column and row are cut to the image (set before use).
    bool cutEdges = false;
    std::atomic<int> rawReads{0};
    // Every raw read sleeps this long first (to let a cancel arrive mid-run).
    std::atomic<int> delayMs{0};
    lv_test::ReadHold hold;  // of the raw reads

private:
    bool fails(int x, int y);
    bool inside(int x, int y, int level, vd_imageKey key) const;

    vd_size image_;
    int tile_;
    vd_size grid_;
    std::vector<std::vector<uint8_t>> tiles_;  // row by row
    std::mutex mutex_;
    std::set<std::pair<int, int>> failAt_;
    std::set<std::pair<int, int>> corruptAt_;
};

class StripLoader : public vd_stripLoader_base {
public:
    explicit StripLoader(vd_size image) : image_(image) {}

    void getImageSize(vd_size_pair* out, int image) override;
    int getMinStripHeight() override { return minStripHeight; }
    int getMaxStripHeight() override { return maxStripHeight ? maxStripHeight : image_.height; }
    bool beginRGB(int image, int stripHeight, int pixelType) override;
    bool readStripRGB(int* rowsDone, imageContainer* dst) override;
    bool isYCbCr() override { return ycbcr; }
    int getSubsampling() override { return subsampling; }
    bool beginYCbCr(int image, int stripHeight) override;
    bool readStripYCbCr(int* rowsDone, imageContainer* y, imageContainer* cb,
                        imageContainer* cr) override;
    int getPixelFormat() override { return pixelFormat; }
    std::string getErrorText() override { return errorText; }

    // ---- Test controls ----
    int pixelFormat = kPixelRGB;
    std::string errorText;  // the reader's reason, given whether or not a read failed
    bool ycbcr = false;
    int subsampling = 4;
    int minStripHeight = 1;
    int maxStripHeight = 0;  // 0: the image height
    bool failBegin = false;
    int failStrip = -1;  // the read of this strip (from 0) fails
    std::atomic<int> delayMs{0};
    std::atomic<int> stripsRead{0};
    lv_test::ReadHold hold;  // of the strip reads
    int beganPixelType = -1;

private:
    vd_size image_;
    int stripHeight_ = 0;
    int rows_ = 0;
    int chromaRows_ = 0;
    int pixelType_ = kPixelRGB;
};

}  // namespace synthetic
