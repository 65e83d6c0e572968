// The answers of a file that holds one untiled image and no reduced levels (the PNG,
// bitmap, PPM, JPEG and JPEG 2000 readers), given once here: each reader states only
// where its file differs.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "core/loader.h"
#include "core/stock.h"

// The parsed header of such a file. The reader's parse fills the fields; print is its own.
class vd_single_image_info : public vd_FileInfo {
public:
    bool isValid() override { return valid; }
    void getLevelSizes(std::vector<vd_size_pair>* out) override;
    void getImageSize(vd_size_pair* out) override;
    // One level whatever the list holds: a reader may leave the list empty.
    int getLevelCount() override { return 1; }
    void getResolution(double* x, double* y) override;
    int getPixelFormat() override { return pixelFormat; }
    void getPixelFormats(std::set<int>* out) override;
    bool isFlagged() override { return hasAlpha; }
    bool isTiled() override { return false; }
    void getTileSize(vd_size_pair* out) override;
    bool hasLevelDirectories() override { return false; }
    // Files without a JPEG quality of their own report the stock quality.
    int getQuality() override { return vd_stock::kQuality; }
    int getSubsampling() override { return 1; }
    bool isSupported() override { return true; }

    double resolutionX = 0.0;  // micrometres per pixel; 0 when the file gives none
    double resolutionY = 0.0;
    int32_t width = 0;
    int32_t height = 0;
    int pixelFormat = kPixelFormatUnknown;
    std::set<int> pixelFormats;
    std::vector<vd_size_pair> levelSizes;
    bool valid = false;
    bool hasAlpha = false;
};

// The strip reader of such a file: one image of width_ x height_, delivered in strips of
// one row up to the whole height. The reader sets the size once it has read the header.
class vd_single_image_strips : public vd_stripLoader_base {
public:
    int getImageCount() override { return 1; }
    void getImageSize(vd_size_pair* out, int image) override;
    int getMinStripHeight() override { return 1; }
    int getMaxStripHeight() override { return height_; }
    bool isYCbCr() override { return false; }
    int getSubsampling() override { return 1; }
    int getMagnification(int image) override { return 0; }

protected:
    int32_t width_ = 0;
    int32_t height_ = 0;
    int pixelFormat_ = kPixelFormatUnknown;  // what the caller's begin asked for
    int32_t rowsPerStrip_ = 0;
    int32_t rowsDelivered_ = 0;
};

// The loader of such a file: it hands out no tile reader, and whole images come in the
// pixel types of the file info, not as planes.
class vd_single_image_loader : public vd_loader_base {
public:
    bool getTileLoader(vd_ptr<vd_tileloader_base>* out) override { return false; }
    bool isYCbCr() override { return false; }
    bool loadYCbCrPlanes(imageContainer*, imageContainer*, imageContainer*) override {
        return false;
    }
};
