// The PNG reader: ".png" inputs for the strip path (RGB, RGBA or grey rows, top row first)
// and whole-image decoding for the mosaic reader. Every libpng call runs inside the PNG
// bridge: no library error escapes an operation.
#pragma once

#include <cstdio>
#include <set>
#include <vector>

#include "codecs/png_glue.h"
#include "core/imagecontainer.h"
#include "core/loader.h"
#include "core/stream.h"

class vd_PNGFileInfo : public vd_FileInfo {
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

    int32_t resolutionX = 0;
    int32_t resolutionY = 0;
    int32_t width = 0;
    int32_t height = 0;
    int pixelFormat = kPixelFormatUnknown;
    std::set<int> pixelFormats;
    std::vector<vd_size_pair> levelSizes;  // stays empty: the size is the image size
    bool valid = false;
    bool hasAlpha = false;
    bool usesPalette = false;
};

// Rewinds the record's stream, reads the header and sets up libpng's transformations so
// that rows come out in the file info's pixel format. False (with the reason on the
// standard error stream where the file is refused) when the image is not one this reader
// delivers or the library fails.
bool readPNGFileInfo(vd_PNGFileInfo* fileInfo, vd_png_io* io);

class vd_PNGStripLoader : public vd_stripLoader_base {
public:
    explicit vd_PNGStripLoader(vd_stream* stream) : stream_(stream) {}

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

    // Opens the loader's own libpng reader and parses the header; false when the file is
    // refused.
    bool open();

private:
    vd_ptr<vd_stream> stream_;
    vd_png_io io_;
    vd_PNGFileInfo info_;
    int32_t width_ = 0;
    int32_t height_ = 0;
    int pixelFormat_ = kPixelFormatUnknown;
    int32_t rowsPerStrip_ = 0;
    int32_t rowsDelivered_ = 0;
    bool rowsRead_ = false;  // libpng has moved past the header
};

class vd_PNGLoader : public vd_loader_base {
public:
    bool getFileInfo(vd_ptr<vd_FileInfo>* out) override;
    bool getTileLoader(vd_ptr<vd_tileloader_base>* out) override { return false; }
    bool getStripLoader(vd_ptr<vd_stripLoader_base>* out) override;
    bool loadImage(imageContainer* dst, int pixelFormat) override;
    bool isYCbCr() override { return false; }
    bool loadYCbCrPlanes(imageContainer*, imageContainer*, imageContainer*) override {
        return false;
    }

    vd_png_io io;  // owns the loader's reference to the stream
};

// A loader over the stream with its libpng reader open; false (nothing handed out) when
// the reader cannot be opened.
bool createPNGLoader(vd_stream* stream, vd_ptr<vd_loader_base>* out);
