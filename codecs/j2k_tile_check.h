// Looks at JPEG 2000 tiles from their main header alone, without decoding them: whether a
// tile's codestream is the tile its file declares. A tile of another size would be placed
// as if it were the tile, and whatever is sized from the declared tile sized for nothing.
#pragma once

#include <cstdint>

#include "core/imagecontainer.h"

// The image size a codestream's image and tile size marker gives (Xsiz - XOsiz by
// Ysiz - YOsiz); 0, 0 when the bytes do not begin with a main header that reads.
vd_size j2kCodestreamSize(const uint8_t* bytes, uint32_t length);

// A codestream's image is the tile the file declares (tileWidth x tileHeight): on each axis
// the tile's size, or the part of the image the tile covers (coverWidth, coverHeight: the
// tile's size for tiles inside the image, less at its right and bottom edges, where some
// files store their tiles cut). When it is not, says so on the standard error stream with
// both sizes. A tile size of 0 takes any codestream; one whose main header does not read
// passes: its decoding fails on its own.
bool j2kCodestreamIsTile(const uint8_t* bytes, uint32_t length, int tileWidth, int tileHeight,
                         int coverWidth, int coverHeight);
