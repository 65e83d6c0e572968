// The glue between the JPEG 2000 decoder (platform/j2k_decoder.h) and the converter's
// streams and pixel buffers: a vd_stream as the decoder's byte source, and decoded planes
// turned into 8-bit or 16-bit pixel buffers.
#pragma once

#include <string>

#include "core/refcount.h"
#include "core/stream.h"
#include "platform/j2k_decoder.h"

class vd_image_container_base;

// A vd_stream as random-access bytes. Not safe for concurrent reads: its owner serialises
// them (the readers read under their lock and decode outside it).
class vd_streamInput : public vd_platform::vd_j2k_source {
public:
    // Measures the stream's length (seek to the end and back to 0).
    explicit vd_streamInput(vd_stream* stream);
    bool readAt(uint64_t offset, void* buffer, size_t count) override;
    uint64_t size() override { return size_; }

private:
    vd_ptr<vd_stream> stream_;
    uint64_t size_ = 0;
};

// How the colour components of decoded planes are read.
enum class vd_j2k_colour {
    kRGB,    // R, G, B (or grey): as they are
    kYCbCr,  // Y, Cb, Cr: converted to RGB (chroma up-sampled first), unless the codestream's
             // own component transform already made them R, G, B
};

// The planes as 8-bit RGB (pixel type 4) of the first plane's size. One or two components
// are grey (a second is alpha and dropped); three or more are colour, a fourth (alpha) and
// any further dropped. Colour planes of different sizes are refused unless they are
// sub-sampled Y, Cb, Cr chroma (1 or 2 each way).
bool j2kPlanesToRGB(const vd_platform::vd_j2k_planes& planes, vd_j2k_colour colour,
                    vd_image_container_base* out, std::string* error);

// The three planes of Y, Cb, Cr components as pixel types 7, 8 and 9, each at its own size.
// False for anything else, including a codestream whose component transform made R, G, B.
bool j2kPlanesToYCbCr(const vd_platform::vd_j2k_planes& planes, vd_image_container_base* y,
                      vd_image_container_base* cb, vd_image_container_base* cr,
                      std::string* error);

// The planes interleaved into a buffer of the pixel type: 6 or 11 (one component), 4 or 12
// (three), 5 (four); 8-bit types take the planes shifted to 8 bits, 16-bit types to 16.
// The planes used must have the first one's size; planes beyond the type's channels (an
// alpha after R, G, B) are not used.
bool j2kPlanesToType(const vd_platform::vd_j2k_planes& planes, int type,
                     vd_image_container_base* out, std::string* error);

// The chroma sub-sampling (vd_subsampling_mode 1 to 4) that Y, Cb, Cr components with these
// factors have; 0 when they have none of those.
int j2kChromaSubsampling(uint32_t dx, uint32_t dy);
