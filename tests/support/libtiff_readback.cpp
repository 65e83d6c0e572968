#include "libtiff_readback.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace lv_test {

namespace {

// Keeps the first error libtiff reports for this file; its warnings (an edge tile smaller
// than the tile size) are no failure.
int keepError(TIFF*, void* user, const char* module, const char* fmt, va_list args) {
    auto* error = static_cast<std::string*>(user);
    if (error->empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, fmt, args);
        *error = std::string(module ? module : "libtiff") + ": " + text;
    }
    return 1;
}

int ignoreWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

LibtiffReadBack readBackWithLibtiff(const std::string& path) {
    LibtiffReadBack out;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, keepError, &out.error);
    TIFFOpenOptionsSetWarningHandlerExtR(options, ignoreWarning, nullptr);
    TIFF* tif = TIFFOpenExt(path.c_str(), "r", options);
    TIFFOpenOptionsFree(options);
    if (!tif) {
        if (out.error.empty())
            out.error = "libtiff cannot open " + path;
        return out;
    }
    do {
        uint32_t width = 0, height = 0, tileWidth = 0, tileHeight = 0;
        uint16_t compression = 1, photometric = 2, samples = 1;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileHeight);
        TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
        TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &photometric);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
        if (!TIFFIsTiled(tif) || tileWidth == 0 || tileHeight == 0 ||
            width > (1u << 16) || height > (1u << 16)) {
            out.error = "directory " + std::to_string(out.directories) + " is not tiled as read";
            break;
        }
        // YCbCr JPEG tiles come out as RGB, as viewers ask for them.
        if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR)
            TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        const int channels = photometric == PHOTOMETRIC_YCBCR ? 3 : samples;
        std::vector<uint8_t> tile(size_t(tileWidth) * tileHeight * size_t(std::max(channels, 1)));
        const bool first = out.directories == 0;
        if (first) {
            out.width = int(width);
            out.height = int(height);
            out.rgb.assign(size_t(width) * height * 3, 0);
        }
        for (uint32_t y = 0; y < height && out.error.empty(); y += tileHeight) {
            for (uint32_t x = 0; x < width && out.error.empty(); x += tileWidth) {
                const ttile_t index = TIFFComputeTile(tif, x, y, 0, 0);
                if (TIFFReadEncodedTile(tif, index, tile.data(), tmsize_t(tile.size())) < 0) {
                    if (out.error.empty())
                        out.error = "tile " + std::to_string(index) + " of directory " +
                                    std::to_string(out.directories) + " cannot be read";
                    break;
                }
                ++out.tiles;
                if (!first || (channels != 3 && channels != 1))
                    continue;
                for (uint32_t r = 0; r < tileHeight && y + r < height; ++r)
                    for (uint32_t c = 0; c < tileWidth && x + c < width; ++c)
                        for (int k = 0; k < 3; ++k)
                            out.rgb[(size_t(y + r) * width + x + c) * 3 + size_t(k)] =
                                tile[(size_t(r) * tileWidth + c) * size_t(channels) +
                                     size_t(channels == 3 ? k : 0)];
            }
        }
        ++out.directories;
    } while (out.error.empty() && TIFFReadDirectory(tif));
    TIFFClose(tif);
    return out;
}

}  // namespace lv_test
