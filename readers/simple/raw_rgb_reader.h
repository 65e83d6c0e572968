// The headerless RGB reader: interleaved 8-bit R, G, B rows, top row first, whose size
// the dispatcher takes from the file's name. Strips only.
#pragma once

#include <cstdint>
#include <string>

#include "core/imagecontainer.h"
#include "core/loader.h"
#include "core/single_image.h"
#include "core/stream.h"

class vd_NASAStripLoader : public vd_single_image_strips {
public:
    vd_NASAStripLoader(vd_stream* stream, vd_size_pair size) : stream_(stream) {
        width_ = size.width;
        height_ = size.height;
        pixelFormat_ = kPixelRGB;
    }

    bool beginRGB(int image, int stripHeight, int pixelType) override;
    bool readStripRGB(int* rowsDone, imageContainer* dst) override;
    int getPixelFormat() override { return kPixelRGB; }
    std::string getErrorText() override { return error_; }

private:
    std::string error_;
    vd_ptr<vd_stream> stream_;
    int64_t dataOffset_ = 0;
};

// A strip loader over the stream for an image of the given size; reads nothing yet.
bool createNASAStripLoader(vd_size_pair size, vd_stream* stream,
                           vd_ptr<vd_stripLoader_base>* out);
