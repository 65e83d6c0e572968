// Looks at JPEG tiles from their markers alone, without decoding them: whether a tile's
// frame is the tile its file declares, and whether a tile can be copied into a pyramid as
// it is. A copied tile is never decoded on its way, so what would decode as noise, or not
// at all, has to be caught here, at the cost of one walk over its header.
#pragma once

#include <cstdint>
#include <string>

// A stream's frame is the tile the file declares (tileWidth x tileHeight): on each axis the
// tile's size, or the part of the image the tile covers (coverWidth, coverHeight: the tile's
// size for tiles inside the image, less at its right and bottom edges, where some files
// store their tiles cut). When it is not, says so on the standard error stream. A tile size
// of 0 takes any frame; a stream without a frame header passes: its decoding fails on its
// own.
bool jpegFrameIsTile(const uint8_t* bytes, uint32_t length, int tileWidth, int tileHeight,
                     int coverWidth, int coverHeight);

// What a tile copied into a pyramid must be: a frame of the tile's size, or on either axis of
// the part of the image it covers, with this many components.
struct vd_copied_tile_shape {
    int width = 0, height = 0;
    int coverWidth = 0, coverHeight = 0;
    int components = 0;
};

// Why the stream cannot be copied as a tile of that shape, in a few words ("" when it can):
// it must begin with its start marker, have a frame header of the shape and a scan, and its
// scans must end with the end marker (any fill after that is the tile's own).
std::string copiedJpegTileFault(const uint8_t* data, uint32_t length,
                                const vd_copied_tile_shape& shape);
