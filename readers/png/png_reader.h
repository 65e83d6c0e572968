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
#include "core/single_image.h"
#include "core/stream.h"

class vd_PNGFileInfo : public vd_single_image_info {
public:
    void print(FILE* out) override;

    bool usesPalette = false;
};

// Rewinds the record's stream, reads the header and sets up libpng's transformations so
// that rows come out in the file info's pixel format. False (with the reason on the
// standard error stream where the file is refused) when the image is not one this reader
// delivers or the library fails.
bool readPNGFileInfo(vd_PNGFileInfo* fileInfo, vd_png_io* io);

class vd_PNGStripLoader : public vd_single_image_strips {
public:
    explicit vd_PNGStripLoader(vd_stream* stream) : stream_(stream) {}

    bool beginRGB(int image, int stripHeight, int pixelType) override;
    bool readStripRGB(int* rowsDone, imageContainer* dst) override;
    int getPixelFormat() override { return info_.getPixelFormat(); }
    void getResolution(double* x, double* y) override { info_.getResolution(x, y); }

    // Opens the loader's own libpng reader and parses the header; false when the file is
    // refused.
    bool open();

private:
    vd_ptr<vd_stream> stream_;
    vd_png_io io_;
    vd_PNGFileInfo info_;
    bool rowsRead_ = false;  // libpng has moved past the header
};

class vd_PNGLoader : public vd_single_image_loader {
public:
    bool getFileInfo(vd_ptr<vd_FileInfo>* out) override;
    bool getStripLoader(vd_ptr<vd_stripLoader_base>* out) override;
    bool loadImage(imageContainer* dst, int pixelFormat) override;

    vd_png_io io;  // owns the loader's reference to the stream
};

// A loader over the stream with its libpng reader open; false (nothing handed out) when
// the reader cannot be opened.
bool createPNGLoader(vd_stream* stream, vd_ptr<vd_loader_base>* out);
