// A pyramid file read back as any reader built on libtiff reads it: every tile of every
// directory through TIFFReadEncodedTile, and the first directory as RGB pixels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lv_test {

struct LibtiffReadBack {
    // libtiff's first error, or why a tile could not be read; empty when every tile was.
    std::string error;
    int directories = 0;
    int64_t tiles = 0;
    // The first directory's image, three samples a pixel (grey repeated).
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
};

// Reads every tile of every directory of the file (JPEG tiles decoded to RGB by libtiff).
LibtiffReadBack readBackWithLibtiff(const std::string& path);

}  // namespace lv_test
