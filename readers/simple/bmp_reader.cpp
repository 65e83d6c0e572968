/*
 * Reads Windows bitmap headers for the shared row-file reader. readBMPFileInfo checks the 14-byte
 * file header and a DIB header of a known size, and accepts only uncompressed 24-bit or 32-bit
 * rows, or 32-bit bit fields whose masks are the plain byte order. It records the width, height,
 * padded row size, pixel offset, native format and resolution, and leaves the stream at the pixel
 * offset. Row reading, flipping and conversion come from the row_file templates, steered by
 * vd_BMPFileInfo's overrides, which mark rows as stored bottom row first.
 */
#include "readers/simple/bmp_reader.h"

#include <algorithm>
#include <cstring>

#include "platform/checked.h"
#include "readers/simple/row_file.h"

namespace {

constexpr uint32_t kCompressionNone = 0;
constexpr uint32_t kCompressionBitFields = 3;

// Little-endian reads of 16 and 32 bits.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
           (uint32_t(p[3]) << 24);
}

// Prints the reason and returns false, so callers can return its result directly.
bool refuse(const char* message) {
    std::fprintf(stderr, "%s", message);
    return false;
}

// 32-bit rows with bit fields are read as stored only when the fields are the plain
// blue, green, red (and alpha) bytes.
bool standardMasks(const uint8_t* masks, bool withAlpha) {
    // The masks are red, green, blue and alpha at offsets 0, 4, 8 and 12. Red at 0x00FF0000 and
    // blue at 0x000000FF match the stored blue, green, red byte order. An alpha mask, checked only
    // when present, may be zero or the top byte.
    return le32(masks) == 0x00FF0000u && le32(masks + 4) == 0x0000FF00u &&
           le32(masks + 8) == 0x000000FFu &&
           (!withAlpha || le32(masks + 12) == 0 || le32(masks + 12) == 0xFF000000u);
}

}  // namespace

// ---- file info ----

void vd_BMPFileInfo::print(FILE* out) {
    if (!valid || !out)
        return;
    std::fprintf(out, "Width %d Height %d\n", width, height);
    if (pixelFormat == kPixelBGR)
        std::fprintf(out, "24-bit Windows Bitmap format\n");
    else if (pixelFormat == kPixelBGRA)
        std::fprintf(out, "32-bit Windows Bitmap format\n");
}

bool vd_BMPFileInfo::readHeader(vd_stream* stream) {
    return readBMPFileInfo(this, stream);
}

bool readBMPFileInfo(vd_BMPFileInfo* info, vd_stream* stream) {
    if (!info || !stream)
        return false;
    info->valid = false;
    const int64_t start = stream->tell();
    const int64_t length = streamLength(stream);
    if (start < 0 || length < 0)
        return false;
    if (stream->read(info->fileHeader, 14) != 14 || info->fileHeader[0] != 'B' ||
        info->fileHeader[1] != 'M')
        return refuse("Not a Windows Bitmap file\n");
    // Bytes 10 to 13 of the file header give where the pixel rows start.
    const uint32_t pixelOffset = le32(info->fileHeader + 10);

    uint8_t* dib = info->dibHeader;
    // Zeroed so that fields past a short header read as zero.
    std::memset(dib, 0, sizeof(info->dibHeader));
    if (stream->read(dib, 4) != 4)
        return refuse("Bitmap header is truncated\n");
    const uint32_t size = le32(dib);
    // The size is bounded so the rest fits in the 128-byte buffer. A 40-byte header reads 36 more
    // bytes after its size field.
    if (size < 12 || size > 128 || stream->read(dib + 4, size - 4) != int64_t(size - 4))
        return refuse("Bitmap header is truncated or of an unknown size\n");
    if (size != 12 && size != 40 && size != 64 && size != 108 && size != 124)
        return refuse("Bitmap header of this size is not supported\n");

    int64_t width = 0, height = 0;
    uint32_t planes = 0, bits = 0, compression = kCompressionNone;
    int32_t xPerMetre = 0, yPerMetre = 0;
    // The 12-byte core header has 16-bit width, height, planes and bit count, and no compression
    // or resolution. Larger headers use signed 32-bit fields.
    if (size == 12) {
        width = le16(dib + 4);
        height = le16(dib + 6);
        planes = le16(dib + 8);
        bits = le16(dib + 10);
    } else {
        width = int32_t(le32(dib + 4));
        height = int32_t(le32(dib + 8));
        planes = le16(dib + 12);
        bits = le16(dib + 14);
        compression = le32(dib + 16);
        xPerMetre = int32_t(le32(dib + 24));
        yPerMetre = int32_t(le32(dib + 28));
        if (le32(dib + 32) > 256)
            return refuse("Bitmap colour table is too large\n");
    }
    // Only rows stored as they are can be read as they are: run-length, embedded JPEG or
    // PNG data, or bit fields that move the colours, would come out as garbage. (In the
    // 64-byte header, code 3 is a Huffman code, not bit fields.)
    const bool bitFields = compression == kCompressionBitFields && size != 64;
    if (compression != kCompressionNone && !bitFields)
        return refuse("Compressed bitmaps are not supported\n");
    if (planes != 1)
        return refuse("Bitmap must have one plane\n");
    int bytesPerPixel = 0;
    // Bit fields with 24 bits per pixel are refused through the bitFields branch below.
    if (bits == 24 && !bitFields) {
        info->pixelFormat = kPixelBGR;
        info->pixelFormats = {kPixelBGR, kPixelRGB, kPixelRGBA};
        info->hasAlpha = false;
        bytesPerPixel = 3;
    } else if (bits == 32) {
        info->pixelFormat = kPixelBGRA;
        info->pixelFormats = {kPixelBGR, kPixelBGRA, kPixelRGB, kPixelRGBA};
        info->hasAlpha = true;
        bytesPerPixel = 4;
    } else if (bitFields) {
        return refuse("Bitmap colour masks other than blue, green, red are not supported\n");
    } else {
        return refuse("Only 24-bit and 32-bit bitmaps are supported\n");
    }
    if (bitFields) {
        uint8_t masks[16] = {};
        // Headers of 108 bytes or more carry four masks at byte 40. A 40-byte header is followed
        // in the stream by three masks, which are then read.
        const bool inHeader = size >= 108;
        if (inHeader)
            std::memcpy(masks, dib + 40, 16);
        else if (stream->read(masks, 12) != 12)
            return refuse("Bitmap header is truncated\n");
        if (!standardMasks(masks, inHeader))
            return refuse("Bitmap colour masks other than blue, green, red are not supported\n");
    }
    if (width < 0)
        return refuse("Bitmap with a negative width is not supported\n");
    if (height < 0)
        return refuse("Top-down bitmaps (negative height) are not supported\n");
    if (width == 0 || height == 0)
        return refuse("Bitmap has no pixels\n");
    // Rows in 64 bits: a stored row longer than the whole file is a damaged header.
    const int64_t rowBytes = (width * bytesPerPixel + 3) / 4 * 4;
    if (rowBytes > length)
        return refuse("Bitmap rows are longer than the file\n");
    if (int64_t(pixelOffset) >= length)
        return refuse("Bitmap pixel rows start past the end of the file\n");
    if (stream->seek(int64_t(pixelOffset), kSeekStart) != 0)
        return false;

    info->width = int32_t(width);
    info->height = int32_t(height);
    info->rowBytes = rowBytes;
    info->pixelOffset = pixelOffset;
    info->levelSizes = {{info->width, info->height}};
    // Pixels per metre become micrometres per pixel. For example, 3780 per metre gives about
    // 264.6. A zero value gives 0.
    info->resolutionX = xPerMetre != 0 ? 1000000.0 / xPerMetre : 0.0;
    info->resolutionY = yPerMetre != 0 ? 1000000.0 / yPerMetre : 0.0;
    info->valid = true;
    return true;
}

// ---- loader ----

bool createBMPLoader(vd_stream* stream, vd_ptr<vd_loader_base>* out) {
    if (!stream || !out)
        return false;
    return vd_createInto<vd_BMPLoader>(out, stream);
}
