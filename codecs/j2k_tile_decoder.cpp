/*
 * Decodes JPEG 2000 raw tiles, each a codestream of its own. The bytes are checked, decoded whole
 * into planes, then turned by the glue into RGB pixels or into Y, Cb, Cr planes, and any error is
 * written to the standard error stream. The compression, tile size and per-level tables are set by
 * the decoder's creator and read on each call. Only the RGB path crops, and only tiles in a
 * level's last column or row.
 */
#include "codecs/j2k_tile_decoder.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "codecs/j2k_glue.h"
#include "core/stream.h"
#include "platform/checked.h"

using namespace vd_platform;

namespace {

bool checkBytes(const uint8_t* bytes, uint32_t length) {
    if (!bytes) {
        std::fputs("Bad tile data to J2K decoder\n", stderr);
        return false;
    }
    if (length == 0) {
        std::fputs("Data length 0 to J2K decoder\n", stderr);
        return false;
    }
    return true;
}

// Prints the message and returns false, so a caller can fail and report in one statement.
bool complain(const std::string& error) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
}

// A raw tile is a codestream of its own, decoded whole at full resolution.
bool decodeTileBytes(const uint8_t* bytes, uint32_t length, vd_j2k_planes* planes) {
    std::string error;
    if (!decodeJ2KImage(bytes, length, {}, planes, &error))
        return complain(error);
    return true;
}

}  // namespace

void vd_TIFFJ2KTileDecoder::getStreamImageSize(vd_stream* stream, int* width, int* height) {
    int w = 0, h = 0;
    if (stream && stream->seek(0, kSeekStart) == 0) {
        uint8_t b[24];
        int64_t got = 0;
        // A read may return fewer bytes than asked, so reading goes on until all 24 are in or a
        // read gives nothing. A short header leaves the size at 0, 0.
        while (got < int64_t(sizeof b)) {
            const int64_t n = stream->read(b + got, sizeof b - size_t(got));
            if (n <= 0)
                break;
            got += n;
        }
        auto be32 = [&b](int i) {
            return uint32_t(b[i]) << 24 | uint32_t(b[i + 1]) << 16 | uint32_t(b[i + 2]) << 8 | b[i + 3];
        };
        // SOC, SIZ and its length, the capabilities, then Xsiz, Ysiz, XOsiz, YOsiz.
        if (got == int64_t(sizeof b) && b[0] == 0xFF && b[1] == 0x4F && b[2] == 0xFF &&
            b[3] == 0x51) {
            // The offsets come from SOC (2 bytes), SIZ (2), its length (2) and the capabilities
            // (2). For example, Xsiz 1000 with XOsiz 24 gives a width of 976.
            const uint32_t xsiz = be32(8), ysiz = be32(12), xosiz = be32(16), yosiz = be32(20);
            // An offset past the image is no size at all.
            if (xosiz < xsiz && yosiz < ysiz && fitsIn<int>(xsiz - xosiz) &&
                fitsIn<int>(ysiz - yosiz)) {
                w = int(xsiz - xosiz);
                h = int(ysiz - yosiz);
            }
        }
        // The stream is rewound even when the header did not match.
        stream->seek(0, kSeekStart);
    }
    if (width)
        *width = w;
    if (height)
        *height = h;
}

bool vd_TIFFJ2KTileDecoder::decodeRawTile(int column, int row, int level, const uint8_t* bytes,
                                          uint32_t length, vd_image_container_base* container) {
    if (!checkBytes(bytes, length) || !container)
        return false;
    vd_j2k_planes planes;
    if (!decodeTileBytes(bytes, length, &planes))
        return false;
    std::string error;
    // Compression 33005 tiles are taken as R, G, B. Any other value is taken as Y, Cb, Cr, which
    // the glue converts unless the codestream's own transform already gave R, G, B.
    const vd_j2k_colour colour =
        compression == kCompressionJpeg2000Alt ? vd_j2k_colour::kRGB : vd_j2k_colour::kYCbCr;
    if (!j2kPlanesToRGB(planes, colour, container, &error))
        return complain(error);
    // Tiles of a pyramid's last column and row are cut to the level's edge size.
    if (tileWidth > 0 && tileHeight > 0 && level >= 0 && size_t(level) < tileCounts.size() &&
        size_t(level) < edgeSizes.size()) {
        // In a level with 4 columns and an edge width of 100, column 3 gives w = 100, while
        // columns 0 to 2 keep tileWidth.
        int w = tileWidth, h = tileHeight;
        if (column + 1 == tileCounts[size_t(level)].width)
            w = edgeSizes[size_t(level)].width;
        if (row + 1 == tileCounts[size_t(level)].height)
            h = edgeSizes[size_t(level)].height;
        // The min keeps a tile that decoded smaller than its cut size at its own size, so crop is
        // never asked for more than the buffer holds.
        if (!container->crop(std::min(w, container->getWidth()),
                             std::min(h, container->getHeight()))) {
            std::fputs("Crop failed in tiff tile decoder\n", stderr);
            return false;
        }
    }
    return true;
}

bool vd_TIFFJ2KTileDecoder::decodeRawTilePlanes(int column, int row, int level,
                                                const uint8_t* bytes, uint32_t length,
                                                vd_image_container_base* y,
                                                vd_image_container_base* cb,
                                                vd_image_container_base* cr) {
    if (!checkBytes(bytes, length) || !y || !cb || !cr)
        return false;
    // Refused before decoding, since 33005 tiles hold R, G, B.
    if (compression == kCompressionJpeg2000Alt) {
        std::fputs("J2K tile holds R, G, B: no Y, Cb, Cr planes\n", stderr);
        return false;
    }
    vd_j2k_planes planes;
    if (!decodeTileBytes(bytes, length, &planes))
        return false;
    std::string error;
    if (!j2kPlanesToYCbCr(planes, y, cb, cr, &error))
        return complain(error);
    return true;
}

vd_TIFFJ2KTileDecoder* createTIFFJ2KTileDecoder() {
    // With nothrow, running out of memory gives null instead of throwing; the one reference added
    // belongs to the caller.
    auto* d = new (std::nothrow) vd_TIFFJ2KTileDecoder();
    if (d)
        d->addRef();
    return d;
}

bool createTIFFJ2KTileDecoder2(vd_ptr<vd_tileDecoder_base>* out) {
    if (!out)
        return false;
    out->attach(createTIFFJ2KTileDecoder());
    // False when allocation failed.
    return bool(*out);
}
