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
#include "core/single_image.h"
#include "core/stream.h"

class vd_BMPFileInfo : public vd_single_image_info {
public:
    void print(FILE* out) override;

    int64_t rowBytes = 0;  // stored row: width x bytes per pixel, rounded up to 4
    uint8_t fileHeader[14] = {};
    uint8_t dibHeader[128] = {};
    // Not stored in the file's header fields: where the pixel rows start.
    int64_t pixelOffset = 0;
};

// Reads the headers from the stream's current position and leaves the stream at the first
// stored pixel row. False, with the reason on the standard error stream for a bitmap of a
// kind this reader does not read, when the file is not one it delivers.
bool readBMPFileInfo(vd_BMPFileInfo* fileInfo, vd_stream* stream);

class vd_BMPStripLoader : public vd_single_image_strips {
public:
    explicit vd_BMPStripLoader(vd_stream* stream) : stream_(stream) {}

    bool beginRGB(int image, int stripHeight, int pixelType) override;
    bool readStripRGB(int* rowsDone, imageContainer* dst) override;
    int getPixelFormat() override { return info_.getPixelFormat(); }
    void getResolution(double* x, double* y) override { info_.getResolution(x, y); }

    vd_BMPFileInfo& fileInfo() { return info_; }
    void takeSize() { width_ = info_.width; height_ = info_.height; }

private:
    vd_ptr<vd_stream> stream_;
    vd_BMPFileInfo info_;
    int64_t pixelOffset_ = 0;
};

class vd_BMPLoader : public vd_single_image_loader {
public:
    explicit vd_BMPLoader(vd_stream* stream) : stream_(stream) {}

    bool getFileInfo(vd_ptr<vd_FileInfo>* out) override;
    bool getStripLoader(vd_ptr<vd_stripLoader_base>* out) override;
    bool loadImage(imageContainer* dst, int pixelFormat) override;

private:
    vd_ptr<vd_stream> stream_;
};

// A loader over the stream (which it keeps a reference to); reads nothing yet.
bool createBMPLoader(vd_stream* stream, vd_ptr<vd_loader_base>* out);
