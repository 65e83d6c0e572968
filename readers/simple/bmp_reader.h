// The bitmap reader: uncompressed 24- and 32-bit ".bmp" files for the strip path (rows
// delivered top row first, although the file stores the bottom row first) and whole-image
// decoding for the mosaic reader.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <vector>

#include "core/imagecontainer.h"
#include "core/loader.h"
#include "core/stream.h"

class vd_BMPFileInfo : public vd_FileInfo {
public:
    bool isValid() override { return valid; }
    void getLevelSizes(std::vector<vd_size_pair>* out) override;
    void getImageSize(vd_size_pair* out) override;
    int getLevelCount() override { return 1; }
    void getResolution(double* x, double* y) override;
    int getPixelFormat() override { return pixelFormat; }
    void getPixelFormats(std::set<int>* out) override;
    bool isFlagged() override { return hasAlpha; }
    bool isTiled() override { return false; }
    void getTileSize(vd_size_pair* out) override;
    bool hasLevelDirectories() override { return false; }
    int getQuality() override;
    void print(FILE* out) override;
    int getSubsampling() override { return 1; }
    bool isSupported() override { return true; }

    double resolutionX = 0.0;  // micrometres per pixel
    double resolutionY = 0.0;
    int32_t width = 0;
    int32_t height = 0;
    int64_t rowBytes = 0;  // stored row: width x bytes per pixel, rounded up to 4
    int pixelFormat = kPixelFormatUnknown;
    std::set<int> pixelFormats;
    std::vector<vd_size_pair> levelSizes;
    bool valid = false;
    bool hasAlpha = false;
    uint8_t fileHeader[14] = {};
    uint8_t dibHeader[128] = {};
    // Not stored in the file's header fields: where the pixel rows start.
    int64_t pixelOffset = 0;
};

// Reads the headers from the stream's current position and leaves the stream at the first
// stored pixel row. False, with the reason on the standard error stream for a bitmap of a
// kind this reader does not read, when the file is not one it delivers.
bool readBMPFileInfo(vd_BMPFileInfo* fileInfo, vd_stream* stream);

class vd_BMPStripLoader : public vd_stripLoader_base {
public:
    explicit vd_BMPStripLoader(vd_stream* stream) : stream_(stream) {}

    int getImageCount() override { return 1; }
    void getImageSize(vd_size_pair* out, int image) override;
    int getMinStripHeight() override { return 1; }
    int getMaxStripHeight() override { return height_; }
    bool beginRGB(int image, int stripHeight, int pixelType) override;
    bool readStripRGB(int* rowsDone, imageContainer* dst) override;
    bool isYCbCr() override { return false; }
    int getSubsampling() override { return 1; }
    int getPixelFormat() override { return info_.getPixelFormat(); }
    void getResolution(double* x, double* y) override { info_.getResolution(x, y); }
    int getMagnification(int image) override { return 0; }

    vd_BMPFileInfo& fileInfo() { return info_; }
    void takeSize() { width_ = info_.width; height_ = info_.height; }

private:
    vd_ptr<vd_stream> stream_;
    vd_BMPFileInfo info_;
    int32_t width_ = 0;
    int32_t height_ = 0;
    int pixelFormat_ = kPixelFormatUnknown;
    int32_t rowsPerStrip_ = 0;
    int32_t rowsDelivered_ = 0;
    int64_t pixelOffset_ = 0;
};

class vd_BMPLoader : public vd_loader_base {
public:
    explicit vd_BMPLoader(vd_stream* stream) : stream_(stream) {}

    bool getFileInfo(vd_ptr<vd_FileInfo>* out) override;
    bool getTileLoader(vd_ptr<vd_tileloader_base>* out) override { return false; }
    bool getStripLoader(vd_ptr<vd_stripLoader_base>* out) override;
    bool loadImage(imageContainer* dst, int pixelFormat) override;
    bool isYCbCr() override { return false; }
    bool loadYCbCrPlanes(imageContainer*, imageContainer*, imageContainer*) override {
        return false;
    }

private:
    vd_ptr<vd_stream> stream_;
};

// A loader over the stream (which it keeps a reference to); reads nothing yet.
bool createBMPLoader(vd_stream* stream, vd_ptr<vd_loader_base>* out);
