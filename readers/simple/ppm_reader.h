// The PPM reader: binary 8-bit "P6" files for the strip path and whole-image decoding.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <vector>

#include "core/imagecontainer.h"
#include "core/loader.h"
#include "core/single_image.h"
#include "core/stream.h"

class vd_PPMFileInfo : public vd_single_image_info {
public:
    void print(FILE* out) override;

    int64_t rowBytes = 0;  // width * 3
};

// Reads the header from the stream's current position and leaves the stream at the first
// pixel row: just after the single whitespace byte that follows the maximum sample value.
// False, with the reason on the standard error stream where a P6 file is refused.
bool readPPMFileInfo(vd_PPMFileInfo* fileInfo, vd_stream* stream);

class vd_PPMStripLoader : public vd_single_image_strips {
public:
    explicit vd_PPMStripLoader(vd_stream* stream) : stream_(stream) {}

    bool beginRGB(int image, int stripHeight, int pixelType) override;
    bool readStripRGB(int* rowsDone, imageContainer* dst) override;
    int getPixelFormat() override { return info_.getPixelFormat(); }
    void getResolution(double* x, double* y) override { info_.getResolution(x, y); }

    vd_PPMFileInfo& fileInfo() { return info_; }
    void takeSize() { width_ = info_.width; height_ = info_.height; }

private:
    vd_ptr<vd_stream> stream_;
    vd_PPMFileInfo info_;
    int64_t pixelOffset_ = 0;
};

class vd_PPMLoader : public vd_single_image_loader {
public:
    explicit vd_PPMLoader(vd_stream* stream) : stream_(stream) {}

    bool getFileInfo(vd_ptr<vd_FileInfo>* out) override;
    bool getStripLoader(vd_ptr<vd_stripLoader_base>* out) override;
    bool loadImage(imageContainer* dst, int pixelFormat) override;

private:
    vd_ptr<vd_stream> stream_;
};

// A loader over the stream (which it keeps a reference to); reads nothing yet.
bool createPPMLoader(vd_stream* stream, vd_ptr<vd_loader_base>* out);
