#include "libtiff_readback.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace lv_test {

namespace {

// What libtiff's handlers report into while one file is read.
struct Reports {
    LibtiffReadBack* out = nullptr;
    // The tile being read, for the text of a warning about it; empty between tiles.
    std::string tile;
    bool warnedOfSize = false;  // for this tile
    bool failed = false;        // libtiff reported an error: reading stops
};

std::string format(const char* module, const char* fmt, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, args);
    return std::string(module ? module : "libtiff") + ": " + text;
}

// Keeps the first error libtiff reports for this file.
int keepError(TIFF*, void* user, const char* module, const char* fmt, va_list args) {
    auto* reports = static_cast<Reports*>(user);
    reports->failed = true;
    if (reports->out->error.empty())
        reports->out->error = format(module, fmt, args);
    return 1;
}

// A JPEG tile whose frame is not the tile size is a fault: libtiff decodes it with this
// warning, where readers that take the frame for the tile fail or show garbage. So are a tile
// side that is not a multiple of 16 and a progressive tile, which TIFF does not allow and
// every reader warns of. Its other warnings (tags it does not know, say) are no failure.
int keepFaultWarning(TIFF*, void* user, const char* module, const char* fmt, va_list args) {
    auto* reports = static_cast<Reports*>(user);
    const std::string text = format(module, fmt, args);
    if (text.find("Improper JPEG strip/tile size") != std::string::npos) {
        if (!reports->warnedOfSize) {
            reports->warnedOfSize = true;
            ++reports->out->improperSizeWarnings;
        }
    } else if (text.find("Nonstandard tile") != std::string::npos) {
        ++reports->out->nonstandardTileWarnings;
    } else if (text.find("progressive mode") != std::string::npos) {
        ++reports->out->progressiveWarnings;
    } else {
        return 1;
    }
    if (reports->out->error.empty())
        reports->out->error = (reports->tile.empty() ? "" : reports->tile + ": ") + text;
    return 1;
}

unsigned be16(const uint8_t* p) { return unsigned(p[0]) << 8 | p[1]; }

// The frame size the JPEG stream declares in its SOF marker, and whether that marker is a
// progressive one; false when the bytes hold none before the first scan (or are no JPEG
// stream).
bool jpegFrameSize(const std::vector<uint8_t>& bytes, unsigned* width, unsigned* height,
                   bool* progressive) {
    const size_t n = bytes.size();
    if (n < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8)
        return false;
    size_t at = 2;
    while (at + 4 <= n) {
        if (bytes[at] != 0xFF)
            return false;
        const uint8_t marker = bytes[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA)
            return false;
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 &&
                           marker != 0xC8 && marker != 0xCC;
        const size_t length = be16(&bytes[at + 2]);
        if (length < 2 || at + 2 + length > n)
            return false;
        if (frame) {
            if (length < 8)
                return false;
            *height = be16(&bytes[at + 5]);
            *width = be16(&bytes[at + 7]);
            *progressive = marker == 0xC2 || marker == 0xCA;
            return true;
        }
        at += 2 + length;
    }
    return false;
}

// No tile of the files read back comes near this; a larger count is a damaged file.
constexpr uint64_t kMaxTileBytes = uint64_t(1) << 26;

}  // namespace

LibtiffReadBack readBackWithLibtiff(const std::string& path) {
    LibtiffReadBack out;
    Reports reports;
    reports.out = &out;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, keepError, &reports);
    TIFFOpenOptionsSetWarningHandlerExtR(options, keepFaultWarning, &reports);
    TIFF* tif = TIFFOpenExt(path.c_str(), "r", options);
    TIFFOpenOptionsFree(options);
    if (!tif) {
        if (out.error.empty())
            out.error = "libtiff cannot open " + path;
        return out;
    }
    // Reading stops at the first error; a tile of the wrong size is counted and read on.
    const auto fail = [&](const std::string& why) {
        reports.failed = true;
        if (out.error.empty())
            out.error = why;
    };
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
        const std::string directory = "directory " + std::to_string(out.directories);
        uint64_t* byteCounts = nullptr;
        if (!TIFFIsTiled(tif) || tileWidth == 0 || tileHeight == 0 ||
            width > (1u << 16) || height > (1u << 16) ||
            !TIFFGetField(tif, TIFFTAG_TILEBYTECOUNTS, &byteCounts) || !byteCounts) {
            fail(directory + " is not tiled as read");
            break;
        }
        // YCbCr JPEG tiles come out as RGB, as viewers ask for them.
        if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR)
            TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        const int channels = photometric == PHOTOMETRIC_YCBCR ? 3 : samples;
        std::vector<uint8_t> tile(size_t(tileWidth) * tileHeight * size_t(std::max(channels, 1)));
        std::vector<uint8_t> raw;
        const ttile_t count = TIFFNumberOfTiles(tif);
        const bool first = out.directories == 0;
        if (first) {
            out.width = int(width);
            out.height = int(height);
            out.tileWidth = int(tileWidth);
            out.tileHeight = int(tileHeight);
            out.rgb.assign(size_t(width) * height * 3, 0);
        }
        for (uint32_t y = 0; y < height && !reports.failed; y += tileHeight) {
            for (uint32_t x = 0; x < width && !reports.failed; x += tileWidth) {
                const ttile_t index = TIFFComputeTile(tif, x, y, 0, 0);
                const std::string name = "tile " + std::to_string(index) + " (column " +
                                         std::to_string(x / tileWidth) + ", row " +
                                         std::to_string(y / tileHeight) + ") of " + directory;
                if (index >= count) {
                    fail(name + " is not in the file's tile list");
                    break;
                }
                reports.tile = name;
                reports.warnedOfSize = false;
                const tmsize_t decoded =
                    TIFFReadEncodedTile(tif, index, tile.data(), tmsize_t(tile.size()));
                reports.tile.clear();
                if (decoded < 0) {
                    fail(name + " cannot be read");
                    break;
                }
                ++out.tiles;
                if (compression == COMPRESSION_JPEG) {
                    if (byteCounts[index] > kMaxTileBytes) {
                        fail(name + " holds " + std::to_string(byteCounts[index]) + " bytes");
                        break;
                    }
                    raw.resize(size_t(byteCounts[index]));
                    unsigned frameWidth = 0, frameHeight = 0;
                    bool progressive = false;
                    const tmsize_t got = raw.empty() ? 0
                        : TIFFReadRawTile(tif, index, raw.data(), tmsize_t(raw.size()));
                    if (got < 0 || size_t(got) != raw.size() ||
                        !jpegFrameSize(raw, &frameWidth, &frameHeight, &progressive)) {
                        fail(name + ": its JPEG stream has no frame header");
                        break;
                    }
                    if (progressive) {
                        ++out.progressiveFrames;
                        if (out.error.empty())
                            out.error = name + ": its JPEG frame is progressive";
                    }
                    if (frameWidth != tileWidth || frameHeight != tileHeight) {
                        ++out.wrongSizeFrames;
                        if (out.error.empty())
                            out.error = name + ": its JPEG frame is " +
                                        std::to_string(frameWidth) + "x" +
                                        std::to_string(frameHeight) + ", not the tile size " +
                                        std::to_string(tileWidth) + "x" +
                                        std::to_string(tileHeight);
                    }
                }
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
    } while (!reports.failed && TIFFReadDirectory(tif));
    TIFFClose(tif);
    return out;
}

}  // namespace lv_test
