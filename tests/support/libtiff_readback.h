// A pyramid file read back as any reader built on libtiff reads it: every tile of every
// directory through TIFFReadEncodedTile, and the first directory as RGB pixels. A JPEG tile
// is a frame of the directory's TileWidth x TileLength, edge tiles too: readers that take
// each tile as such a frame (OpenSlide refuses the file, libtiff warns, others show garbage)
// cannot read it otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lv_test {

struct LibtiffReadBack {
    // The first fault: libtiff's first error, why a tile could not be read, libtiff's
    // "Improper JPEG strip/tile size", nonstandard tile size or progressive-mode warning, a
    // JPEG frame that is not the directory's tile size or is progressive (naming the tile
    // and its directory where there is one); empty when every tile was read whole. A tile whose frame has another size is still read, and so are the tiles after it.
    std::string error;
    int directories = 0;
    int64_t tiles = 0;
    // Tiles libtiff warned of as "Improper JPEG strip/tile size", and JPEG tiles whose frame
    // (the SOF marker of the stored bytes) is not TileWidth x TileLength.
    int64_t improperSizeWarnings = 0;
    int64_t wrongSizeFrames = 0;
    // libtiff's "Nonstandard tile width/length" warnings (a side that is not a multiple of 16,
    // one a directory and side) and its warnings of progressive JPEG tiles, and the JPEG
    // tiles whose frame is progressive (SOF2 or SOF10): JPEG tiles in TIFF are sequential.
    // Each is a fault too.
    int64_t nonstandardTileWarnings = 0;
    int64_t progressiveWarnings = 0;
    int64_t progressiveFrames = 0;
    // The first directory's image, three samples a pixel (grey repeated), and its tile size.
    int width = 0, height = 0;
    int tileWidth = 0, tileHeight = 0;
    std::vector<uint8_t> rgb;
};

// Reads every tile of every directory of the file (JPEG tiles decoded to RGB by libtiff).
LibtiffReadBack readBackWithLibtiff(const std::string& path);

}  // namespace lv_test
