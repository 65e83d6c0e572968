#include "codecs/jpeg_tile_check.h"

#include <cstdio>

#include "codecs/jpeg_stream_info.h"
#include "codecs/jpeg_tile_decoder.h"

namespace {

// Whether the stream's scans end in an end marker (the caller has found a scan, so the
// stream holds at least four bytes). The walk passes over entropy-coded data, where no end
// marker can stand (a 0xFF there is always followed by a stuffed zero or a restart
// marker), so the first one it meets is the stream's end.
bool scansEndInEndMarker(const uint8_t* data, uint32_t length) {
    // Most tiles end with it: only those that do not are walked, byte by byte.
    if (data[length - 2] == 0xFF && data[length - 1] == vd_jpeg_marker::EOI)
        return true;
    vd_jpeg_marker_walker walk(data, length);
    vd_jpeg_segment seg;
    bool scan = false;
    while (walk.next(&seg)) {
        if (seg.marker == vd_jpeg_marker::SOS)
            scan = true;
        else if (seg.marker == vd_jpeg_marker::EOI)
            return scan;
    }
    return false;
}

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
    // A tile cut short loses its end marker with its last bytes. Only the marker ends the
    // scans: what follows it is fill (writers round their tile sizes up), which decoders
    // never read.
    if (!scansEndInEndMarker(data, length))
        return "it does not end with its end marker";
    return {};
}
