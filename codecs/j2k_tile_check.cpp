#include "codecs/j2k_tile_check.h"

#include <cstdio>

#include "platform/j2k_decoder.h"

namespace {

// One axis of a codestream: the tile's size, or the part of the image the tile covers.
bool axisFits(int size, int tile, int cover) {
    return size == tile || size == cover;
}

}  // namespace

vd_size j2kCodestreamSize(const uint8_t* bytes, uint32_t length) {
    if (!bytes || length == 0)
        return {};
    // The header's sizes are checked as the decoder checks them: each fits an int.
    vd_platform::vd_j2k_memory_source source(bytes, length);
    vd_platform::vd_j2k_header header;
    if (!vd_platform::readJ2KHeader(&source, {0, length}, &header, nullptr))
        return {};
    return {int32_t(header.imageWidth()), int32_t(header.imageHeight())};
}

bool j2kCodestreamIsTile(const uint8_t* bytes, uint32_t length, int tileWidth, int tileHeight,
                         int coverWidth, int coverHeight) {
    if (tileWidth <= 0 || tileHeight <= 0)
        return true;
    const vd_size size = j2kCodestreamSize(bytes, length);
    if (size.width == 0 || size.height == 0)
        return true;
    if (axisFits(size.width, tileWidth, coverWidth) &&
        axisFits(size.height, tileHeight, coverHeight))
        return true;
    const bool larger = size.width > tileWidth || size.height > tileHeight;
    std::fprintf(stderr, "JPEG 2000 tile codestream of %dx%d %s the %dx%d tile of the file\n",
                 size.width, size.height, larger ? "is larger than" : "does not match", tileWidth,
                 tileHeight);
    return false;
}
