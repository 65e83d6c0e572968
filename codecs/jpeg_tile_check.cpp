#include "codecs/jpeg_tile_check.h"

#include <cstdio>

#include "codecs/jpeg_stream_info.h"
#include "codecs/jpeg_tile_decoder.h"

bool isJpegFrameMarker(uint8_t m) {
    return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

uint8_t jpegFrameMarker(const uint8_t* data, uint32_t length, int* precision) {
    vd_jpeg_marker_walker walk(data, length);
    vd_jpeg_segment seg;
    while (walk.next(&seg)) {
        if (seg.marker == vd_jpeg_marker::SOS)
            return 0;
        if (seg.hasLength && isJpegFrameMarker(seg.marker)) {
            *precision = seg.length > 2 ? data[seg.lengthPos + 2] : 0;
            return seg.marker;
        }
    }
    return 0;
}

bool jpegSameFrame(const vd_jpeg_stream_info& a, const vd_jpeg_stream_info& b) {
    if (!a.sofPosition || !b.sofPosition || a.componentCount != b.componentCount ||
        a.width != b.width || a.height != b.height)
        return false;
    for (int i = 0; i < a.componentCount; ++i) {
        const auto &x = a.components[size_t(i)], &y = b.components[size_t(i)];
        if (x.id != y.id || x.h != y.h || x.v != y.v || x.quantIndex != y.quantIndex)
            return false;
    }
    return true;
}

namespace {

// One axis of a frame: the tile's size, or the part of the image the tile covers.
bool axisFits(int frame, int tile, int cover) {
    return frame == tile || frame == cover;
}

}  // namespace

bool jpegFrameIsTile(const uint8_t* bytes, uint32_t length, int tileWidth, int tileHeight,
                     int coverWidth, int coverHeight) {
    if (tileWidth <= 0 || tileHeight <= 0)
        return true;
    vd_jpeg_stream_info info;
    info.init();
    info.scanMarkers(bytes, length);
    if (info.sofPosition == 0)
        return true;
    // A frame larger than the tile says so in the words the decoder uses for it.
    if (!frameWithinTile(info.width, info.height, tileWidth, tileHeight))
        return false;
    // A smaller one would be placed as if it were the tile: the picture comes out
    // scrambled, and whatever is sized from the tile is sized for nothing.
    if (axisFits(info.width, tileWidth, coverWidth) && axisFits(info.height, tileHeight, coverHeight))
        return true;
    std::fprintf(stderr, "JPEG tile frame of %ux%u does not match the %dx%d tile of the file\n",
                 unsigned(info.width), unsigned(info.height), tileWidth, tileHeight);
    return false;
}

std::string copiedJpegTileFault(const uint8_t* data, uint32_t length,
                                const vd_copied_tile_shape& shape) {
    if (!data || length < 4 || data[0] != 0xFF || data[1] != vd_jpeg_marker::SOI)
        return "it is not a JPEG stream";
    vd_jpeg_stream_info info;
    info.init();
    info.scanMarkers(data, length);
    if (info.sofPosition == 0)
        return "it has no frame header";
    char line[160];
    if (!axisFits(info.width, shape.width, shape.coverWidth) ||
        !axisFits(info.height, shape.height, shape.coverHeight)) {
        std::snprintf(line, sizeof line, "its frame is %dx%d, not %dx%d", int(info.width),
                      int(info.height), shape.coverWidth, shape.coverHeight);
        return line;
    }
    if (info.componentCount != shape.components) {
        std::snprintf(line, sizeof line, "its frame has %d components, not %d",
                      int(info.componentCount), shape.components);
        return line;
    }
    if (!info.valid)
        return "it has no scan";
    // A tile cut short loses its end marker with its last bytes.
    if (data[length - 2] != 0xFF || data[length - 1] != vd_jpeg_marker::EOI)
        return "it does not end with its end marker";
    return {};
}
