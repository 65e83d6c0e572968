#pragma once

// Pixel access shared by the engine's tile, quad and strip code.

#include <cstdint>
#include <type_traits>
#include <vector>

#include "core/imagecontainer.h"

class vd_zoom_tile_base;

// Holds a lock on a container for a scope, so every exit path unlocks it. Byte is uint8_t
// for writing and const uint8_t for reading only.
template <typename Byte>
class vd_locked_pixels {
public:
    explicit vd_locked_pixels(vd_image_container_base* c) : c_(c) {
        if constexpr (std::is_const_v<Byte>)
            c_->lockConst(&data, &step);
        else
            c_->lock(&data, &step);
    }
    ~vd_locked_pixels() { c_->unlock(); }
    vd_locked_pixels(const vd_locked_pixels&) = delete;
    vd_locked_pixels& operator=(const vd_locked_pixels&) = delete;
    Byte* data = nullptr;
    int step = 0;

private:
    vd_image_container_base* c_;
};

using vd_pixel_lock = vd_locked_pixels<uint8_t>;
using vd_const_pixel_lock = vd_locked_pixels<const uint8_t>;

// Bytes of one pixel; 0 for a type without a fixed pixel size.
inline int pixelBytes(int type) { return pixelTypeChannels(type) * pixelTypeBits(type) / 8; }

// The buffer types a tile of this kind carries: its one pixel type, or the three planes.
std::vector<int> planeTypesOf(const vd_zoom_tile_base* tile);

// Repeats the last visible column to the right edge of the buffer and then the last
// visible row down to its bottom, so that a filter reaching past the visible edge sees
// the edge instead of black.
void extendEdges(vd_image_container_base* c, vd_size visible);

// Chroma planes of an odd-sized edge tile can come one sample short of what the luma plane
// y implies for the subsampling mode; encoders need the full count. When *plane is short,
// it is replaced by a copy with its last row and column repeated (the shared plane itself
// is never changed). False when the copy cannot be made.
bool padChromaToLuma(vd_image_container_base* y, int mode, vd_ptr<vd_image_container_base>* plane);
