// The headerless RGB reader: interleaved 8-bit R, G, B rows, top row first, whose size
// the dispatcher takes from the file's name. Strips only.
#pragma once

#include <cstdint>

#include "core/imagecontainer.h"
#include "core/loader.h"
#include "core/stream.h"

class vd_NASAStripLoader : public vd_stripLoader_base {
public:
    vd_NASAStripLoader(vd_stream* stream, vd_size_pair size)
        : stream_(stream), width_(size.width), height_(size.height) {}

    int getImageCount() override { return 1; }
    void getImageSize(vd_size_pair* out, int image) override;
    int getMinStripHeight() override { return 1; }
    int getMaxStripHeight() override { return height_; }
    bool beginRGB(int image, int stripHeight, int pixelType) override;
    bool readStripRGB(int* rowsDone, imageContainer* dst) override;
    bool isYCbCr() override { return false; }
    int getSubsampling() override { return 1; }
    int getPixelFormat() override { return kPixelRGB; }
    int getMagnification(int image) override { return 0; }

private:
    vd_ptr<vd_stream> stream_;
    int32_t width_ = 0;
    int32_t height_ = 0;
    int pixelFormat_ = kPixelRGB;
    int32_t rowsPerStrip_ = 0;
    int32_t rowsDelivered_ = 0;
    int64_t dataOffset_ = 0;
};

// A strip loader over the stream for an image of the given size; reads nothing yet.
bool createNASAStripLoader(vd_size_pair size, vd_stream* stream,
                           vd_ptr<vd_stripLoader_base>* out);
