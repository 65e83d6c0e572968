#include "readers/tiff/tiff_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codecs/jpeg_stream_info.h"
#include "codecs/j2k_tile_check.h"
#include "codecs/j2k_tile_decoder.h"
#include "codecs/jpeg_tile_check.h"
#include "codecs/jpeg_tile_decoder.h"
#include "codecs/tiff_lzw.h"
#include "core/global.h"
#include "core/output.h"
#include "core/rawtile.h"
#include "engine/zoom_tile.h"
#include "platform/checked.h"
#include "readers/jpeg/jpeg_reader.h"

namespace {

// Largest single raw tile or strip read on the word of the file.
constexpr uint64_t kMaxRawBytes = uint64_t(1) << 30;

int bytesPerPixel(int format) {
    switch (format) {
        case kPixelGrey: return 1;
        case kPixelGrey16: return 2;
        case kPixelRGB: return 3;
        case kPixelRGBA: return 4;
        case kPixelRGB48: return 6;
        default: return 0;
    }
}

int samplesOf(int format) {
    switch (format) {
        case kPixelGrey:
        case kPixelGrey16: return 1;
        case kPixelRGB:
        case kPixelRGB48: return 3;
        case kPixelRGBA: return 4;
        default: return 0;
    }
}

// A zero-filled byte buffer of n bytes; false when n is beyond reason or memory is short.
bool sizeBuffer(std::vector<uint8_t>* buffer, uint64_t n) {
    if (n > kMaxRawBytes)
        return false;
    try {
        buffer->assign(size_t(n), 0);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Copies rows of packed pixels into a container created with the format and size; every
// pixel is copied, so the container is not cleared first.
bool fillContainer(imageContainer* dst, int format, int width, int height, const uint8_t* src,
                   size_t srcRowBytes) {
    if (!dst->createForOverwrite(format, width, height))
        return false;
    uint8_t* data = nullptr;
    int step = 0;
    dst->lock(&data, &step);
    const size_t rowBytes = size_t(width) * size_t(bytesPerPixel(format));
    if (data)
        for (int r = 0; r < height; ++r)
            std::memcpy(data + ptrdiff_t(r) * step, src + size_t(r) * srcRowBytes, rowBytes);
    dst->unlock();
    return data != nullptr;
}

// The container converted to the requested type; a conversion it cannot make is false.
bool convertTo(imageContainer* dst, int pixelType) {
    if (dst->getType() == pixelType)
        return true;
    return dst->canConvert(dst->getType(), pixelType) && dst->convertToType(pixelType);
}

// Interleaves planes of one sample each (8- or 16-bit) into packed pixels.
void interleave(const std::vector<std::vector<uint8_t>>& planes, size_t pixels, int sampleBytes,
                uint8_t* out) {
    for (size_t s = 0; s < planes.size(); ++s)
        interleavePlane(planes[s].data(), pixels, sampleBytes, int(planes.size()), int(s), out);
}

// Pixels of a libtiff RGBA raster (R, G, B, A bytes, bottom row first) into packed RGB
// rows, top first.
void rgbaRasterToRgb(const std::vector<uint32_t>& raster, int rasterWidth, int rows,
                     int width, uint8_t* out, size_t outRowBytes) {
    for (int r = 0; r < rows; ++r) {
        const uint32_t* src = raster.data() + size_t(rows - 1 - r) * rasterWidth;
        uint8_t* dst = out + size_t(r) * outRowBytes;
        for (int x = 0; x < width; ++x) {
            dst[3 * x] = uint8_t(TIFFGetR(src[x]));
            dst[3 * x + 1] = uint8_t(TIFFGetG(src[x]));
            dst[3 * x + 2] = uint8_t(TIFFGetB(src[x]));
        }
    }
}

int modeFromFactors(int h, int v, int otherwise) {
    if (h == 1 && v == 1) return 1;
    if (h == 2 && v == 1) return 2;
    if (h == 1 && v == 2) return 3;
    if (h == 2 && v == 2) return 4;
    return otherwise;
}

// Subsampling of a JPEG 2000 codestream from its SIZ segment: the largest component
// separations of a three-component image.
int subsamplingFromSiz(const std::vector<uint8_t>& bytes, int otherwise) {
    const size_t limit = std::min<size_t>(bytes.size(), 4096);
    for (size_t p = 0; p + 3 < limit; ++p) {
        if (bytes[p] != 0xFF || bytes[p + 1] != 0x4F || bytes[p + 2] != 0xFF || bytes[p + 3] != 0x51)
            continue;
        const size_t siz = p + 2;  // the SIZ marker
        if (siz + 40 > bytes.size())
            return otherwise;
        const int components = (bytes[siz + 38] << 8) | bytes[siz + 39];
        if (components != 3 || siz + 40 + 9 > bytes.size())
            return otherwise;
        int dx = 1, dy = 1;
        for (int c = 0; c < 3; ++c) {
            dx = std::max<int>(dx, bytes[siz + 40 + 3 * c + 1]);
            dy = std::max<int>(dy, bytes[siz + 40 + 3 * c + 2]);
        }
        return modeFromFactors(dx, dy, otherwise);
    }
    return otherwise;
}

// True when a JPEG 2000 codestream's main header (COD) turns on the multiple-component
// transform: its components decode to R, G, B.
bool codestreamTransformsColour(const uint8_t* bytes, uint32_t length) {
    for (uint32_t p = 0; p + 10 < length; ++p) {
        if (bytes[p] != 0xFF)
            continue;
        if (bytes[p + 1] == 0x90 || bytes[p + 1] == 0x93)  // first tile-part: header over
            return false;
        if (bytes[p + 1] == 0x52)  // COD: marker, length, Scod, order, layers (2), MCT
            return bytes[p + 8] != 0;
    }
    return false;
}

int pixelFormatFor(int photometric, int samples, int bits) {
    const int total = samples * bits;
    if (photometric == PHOTOMETRIC_MINISBLACK && samples == 1)
        return bits == 8 ? kPixelGrey : bits == 16 ? kPixelGrey16 : kPixelFormatUnknown;
    if (photometric == PHOTOMETRIC_RGB) {
        if (samples == 1 && bits == 8) return kPixelGrey;
        if (samples == 1 && bits == 16) return kPixelGrey16;
        if (samples == 3 && total == 24) return kPixelRGB;
        if (samples == 4 && total == 32) return kPixelRGBA;
        if (samples == 3 && total == 48) return kPixelRGB48;
        return kPixelFormatUnknown;
    }
    // Only 8-bit YCbCr is turned into colour.
    if (photometric == PHOTOMETRIC_YCBCR && samples == 3 && bits == 8)
        return kPixelYCbCr;
    return kPixelFormatUnknown;
}

// The current directory's stored byte count of a tile or strip, when the tag is there.
bool storedCount(TIFF* tif, bool tiled, uint32_t index, uint64_t* count) {
    uint64_t* counts = nullptr;
    if (!TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) ||
        !counts)
        return false;
    const uint32_t n = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    if (index >= n)
        return false;
    *count = counts[index];
    return true;
}

// The JPEGTables bytes without their own start and end markers.
void tablesBody(const std::vector<uint8_t>& tables, const uint8_t** body, size_t* length) {
    const uint8_t* t = tables.data();
    size_t tn = tables.size();
    if (tn >= 2 && t[0] == 0xFF && t[1] == 0xD8)
        t += 2, tn -= 2;
    if (tn >= 2 && t[tn - 2] == 0xFF && t[tn - 1] == 0xD9)
        tn -= 2;
    *body = t;
    *length = tn;
}

// Room for a complete JPEG stream of stored data of `count` bytes: FF D8, the tables body
// and the data. False when that is beyond what one tile or strip may take.
bool completeJpegRoom(size_t bodyLength, uint64_t count, uint64_t* room) {
    *room = 2 + uint64_t(bodyLength) + count;
    return *room <= kMaxRawBytes && *room <= UINT32_MAX;
}

// Builds a complete JPEG stream in out (completeJpegRoom bytes): FF D8, the tables body,
// then the stored data without its own start marker, read by `read` (into a buffer of
// `count` bytes, returning the bytes read, <= 0 on failure) straight into place. The
// data's start marker lands on the last two bytes of the tables, which are put back.
// Returns the stream's length, 0 when nothing was read.
template <typename Read>
size_t completeJpegInPlace(const uint8_t* body, size_t bodyLength, uint64_t count, uint8_t* out,
                           Read read) {
    out[0] = 0xFF;
    out[1] = 0xD8;
    if (bodyLength)
        std::memcpy(out + 2, body, bodyLength);
    uint8_t* at = out + bodyLength;
    const uint8_t saved[2] = {at[0], at[1]};
    const tmsize_t got = read(at, count);
    if (got <= 0)
        return 0;
    if (got >= 2 && at[0] == 0xFF && at[1] == 0xD8) {
        at[0] = saved[0];
        at[1] = saved[1];
        return bodyLength + size_t(got);
    }
    std::memmove(at + 2, at, size_t(got));
    at[0] = saved[0];
    at[1] = saved[1];
    return 2 + bodyLength + size_t(got);
}

// One decoder per loader thread: decoders keep codec state between tiles. It is told the
// file's tile size on every use (files of several sizes may be read on one thread), so a
// frame claiming more than a tile fails; it has no level grid, so it cuts nothing.
vd_TIFFJPEGTileDecoder* threadJpegDecoder(int tileWidth, int tileHeight) {
    thread_local vd_ptr<vd_TIFFJPEGTileDecoder> decoder;
    if (!decoder)
        decoder.attach(createTIFFJPEGTileDecoder());
    if (decoder) {
        decoder->tileWidth = tileWidth;
        decoder->tileHeight = tileHeight;
    }
    return decoder.get();
}

// One LZW decoder and the stored bytes of a tile's streams (one a sample when the samples
// lie in separate planes) per loader thread, sized by the first tile and reused for every
// later one.
struct ThreadLzw {
    vd_lzw_tile_decoder decoder;
    std::vector<uint8_t> stored[kMaxLzwStreams];
};

ThreadLzw& threadLzw() {
    thread_local ThreadLzw lzw;
    return lzw;
}

// Tiles up to this many decoded bytes leave their LZW buffers with the thread.
constexpr size_t kKeptLzwTileBytes = size_t(16) << 20;

// libtiff's RGBA interface goes on past a tile or strip it could not decode and paints
// whatever its buffer holds; told to stop, it fails the read, its decoder having said why.
// Data that does not decode as its compression says (JPEG bytes under an LZW label) must
// fail the tile or strip, not turn into noise.
constexpr int kStopOnError = 1;

// The first tile or strip of a YCbCr LZW image whose codes our coder does not take: why
// it can't be read (one line), or empty when libtiff decodes it, as it may a stream our
// coder is stricter with (one without its leading Clear). Data that is no LZW at all, such
// as JPEG tiles under a forged Compression, would fail the first tile of the run; it is
// refused now, with what it is.
std::string lzwDamageRefusal(TIFF* tif, const vd_TIFFFileInfo& info, uint64_t want) {
    std::vector<uint8_t> decoded;
    if (!sizeBuffer(&decoded, want))
        return {};
    const tmsize_t got = info.tiled ? TIFFReadEncodedTile(tif, 0, decoded.data(), tmsize_t(want))
                                    : TIFFReadEncodedStrip(tif, 0, decoded.data(), tmsize_t(want));
    if (got >= 0)
        return {};
    return std::string("TIFF YCbCr ") + (info.tiled ? "tile" : "strip") +
           " 0 does not decode as the LZW data its Compression states\n";
}

// YCbCr samples that are not JPEG are read through libtiff's RGBA interface, which takes
// the data as the subsampling states it and repeats each chroma sample over its block: the
// place of chroma centred in its block, TIFF's default. Why the directory's samples can't be
// read so (one line), or empty: libtiff's own reason, chroma placed otherwise, or a first
// tile or strip that holds more data than its subsampling gives (samples of another layout
// under a YCbCr label).
std::string ycbcrRefusal(TIFF* tif, const vd_TIFFFileInfo& info, int64_t fileSize) {
    char text[1024] = "";
    if (!TIFFRGBAImageOK(tif, text))
        return std::string("TIFF YCbCr data can't be read: ") + text + "\n";
    uint16_t h = 1, v = 1, positioning = YCBCRPOSITION_CENTERED;
    TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &h, &v);
    TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRPOSITIONING, &positioning);
    if ((h != 1 || v != 1) && positioning != YCBCRPOSITION_CENTERED) {
        std::snprintf(text, sizeof text,
                      "TIFF YCbCr data subsampled %u x %u with co-sited chroma can't be read\n",
                      unsigned(h), unsigned(v));
        return text;
    }
    if (info.compression != COMPRESSION_NONE && info.compression != kCompressionLzw)
        return {};
    const uint64_t rows = info.rowsPerStrip > 0 ? std::min<uint64_t>(uint64_t(info.rowsPerStrip),
                                                                     uint64_t(info.height))
                                                : uint64_t(info.height);
    const uint64_t want = info.tiled ? uint64_t(TIFFTileSize64(tif))
                                     : uint64_t(TIFFVStripSize64(tif, uint32_t(rows)));
    uint64_t count = 0;
    // Without a count, or bytes beyond the file, libtiff reports the damage when it reads.
    if (want == 0 || want >= kMaxRawBytes || !storedCount(tif, info.tiled, 0, &count) ||
        count == 0)
        return {};
    // Samples of another layout hold half as much again or more; a writer's padding of a
    // row or two is far less.
    const uint64_t tooMuch = want + std::max<uint64_t>(1, want / 4);
    uint64_t holds = count;
    if (info.compression == kCompressionLzw) {
        // Enough stored bytes to decode that much.
        const uint64_t length = std::min(count, lzwStoredBound(tooMuch));
        std::vector<uint8_t> stored;
        vd_lzw_coder coder;
        if (length > kMaxRawBytes || !vd_platform::rangeWithin(0, length, uint64_t(fileSize)) ||
            !sizeBuffer(&stored, length) ||
            (info.tiled ? TIFFReadRawTile(tif, 0, stored.data(), tmsize_t(length))
                        : TIFFReadRawStrip(tif, 0, stored.data(), tmsize_t(length))) !=
                tmsize_t(length) ||
            lzwOldStyle(stored.data(), stored.size()) || !coder.lzwDecoderInit(size_t(tooMuch)))
            return {};
        if (!coder.lzwDecodeTile(stored.data(), stored.size(), 1, size_t(tooMuch)))
            return lzwDamageRefusal(tif, info, want);
        holds = coder.decodedLength();
    }
    if (holds < tooMuch)
        return {};
    std::snprintf(text, sizeof text,
                  "TIFF YCbCr %s 0 holds more than the %llu bytes its %u x %u subsampling "
                  "gives\n",
                  info.tiled ? "tile" : "strip", static_cast<unsigned long long>(want), unsigned(h),
                  unsigned(v));
    return text;
}

// Uncompressed tiles or strips of the current directory whose declared samples run into
// another one's data: the data is not what its Compression says (JPEG tiles under a forged
// Compression of none, whose byte counts libtiff then throws away for the sizes the
// samples need, would be read as noise). Why, one line; empty when every one has room.
// Tiles that share one offset are one tile stored once, as some writers store blank ones.
std::string uncompressedOverlapRefusal(TIFF* tif, const vd_TIFFFileInfo& info) {
    const uint32_t n = info.tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    if (n < 2 || info.height <= 0)
        return {};
    const uint64_t rps = info.rowsPerStrip > 0 && info.rowsPerStrip < int64_t(info.height)
                             ? uint64_t(info.rowsPerStrip)
                             : uint64_t(info.height);
    const uint64_t stripsPerPlane = (uint64_t(info.height) + rps - 1) / rps;
    struct Stored {
        uint64_t offset, size;
        uint32_t index;
    };
    std::vector<Stored> stored;
    stored.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t offset = TIFFGetStrileOffset(tif, i);
        if (offset == 0)
            continue;
        uint64_t size = 0;
        if (info.tiled) {
            size = uint64_t(TIFFTileSize64(tif));
        } else {
            const uint64_t first = (i % stripsPerPlane) * rps;
            size = uint64_t(TIFFVStripSize64(
                tif, uint32_t(std::min<uint64_t>(rps, uint64_t(info.height) - first))));
        }
        stored.push_back({offset, size, i});
    }
    std::sort(stored.begin(), stored.end(),
              [](const Stored& a, const Stored& b) { return a.offset < b.offset; });
    for (size_t k = 1; k < stored.size(); ++k) {
        const Stored& a = stored[k - 1];
        const Stored& b = stored[k];
        if (b.offset == a.offset || b.offset - a.offset >= a.size)
            continue;
        const char* what = info.tiled ? "tile" : "strip";
        char text[300];
        std::snprintf(text, sizeof text,
                      "TIFF uncompressed %s %u can't hold its %llu bytes: %s %u starts %llu "
                      "bytes after it\n",
                      what, unsigned(a.index), static_cast<unsigned long long>(a.size), what,
                      unsigned(b.index), static_cast<unsigned long long>(b.offset - a.offset));
        return text;
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// File info

void vd_TIFFFileInfo::getLevelSizes(std::vector<vd_size_pair>* out) {
    if (out)
        *out = levelSizes;
}

void vd_TIFFFileInfo::getImageSize(vd_size_pair* out) {
    if (out)
        *out = {width, height};
}

void vd_TIFFFileInfo::getResolution(double* x, double* y) {
    if (x)
        *x = 0;
    if (y)
        *y = 0;
}

void vd_TIFFFileInfo::getPixelFormats(std::set<int>* out) {
    if (out)
        *out = pixelFormats;
}

void vd_TIFFFileInfo::getTileSize(vd_size_pair* out) {
    if (out)
        *out = tiled ? vd_size_pair{tileWidth, tileHeight}
                     : vd_size_pair{int32_t(std::min<int64_t>(rowsPerStrip, INT32_MAX)), 0};
}

std::string vd_TIFFFileInfo::refusal() const {
    if (!ycbcrRefusal.empty())
        return ycbcrRefusal;
    if (!tablesRefusal.empty())
        return tablesRefusal;
    if (!storageRefusal.empty())
        return storageRefusal;
    char line[200];
    if (pixelFormat == kPixelFormatUnknown) {
        std::snprintf(line, sizeof line,
                      "TIFF layout not supported: photometric interpretation %d, %d samples of "
                      "%d bits\n",
                      photometric, samplesPerPixel, bitsPerSample);
        return line;
    }
    if (compression != kCompressionJpeg && compression != kCompressionJpeg2000 && compression > 0 &&
        !TIFFIsCODECConfigured(uint16_t(compression))) {
        std::snprintf(line, sizeof line, "TIFF compression %d cannot be decoded\n", compression);
        return line;
    }
    return {};
}

void vd_TIFFFileInfo::print(FILE* out) {
    if (!valid || !out)
        return;
    if (bigTIFF)
        std::fputs("BigTIFF format\n", out);
    std::fprintf(out, "Image size is %d x %d pixels\n", width, height);
    switch (pixelFormat) {
        case kPixelYCbCr: std::fputs("YCbCr format\n", out); break;
        case kPixelRGB: std::fputs("24-bit RGB format\n", out); break;
        case kPixelRGBA: std::fputs("32-bit RGBA format\n", out); break;
        case kPixelGrey: std::fputs("8-bit single channel format\n", out); break;
        case kPixelGrey16: std::fputs("16-bit single channel format\n", out); break;
        case kPixelRGB48: std::fputs("48-bit RGB format\n", out); break;
        default: break;
    }
    std::fprintf(out, "%d samples per pixel\n", samplesPerPixel);
    std::fprintf(out, "%d bits per sample\n", bitsPerSample);
    if (rowsPerStrip != 0)
        std::fprintf(out, "%d rows per strip\n", int(std::min<int64_t>(rowsPerStrip, INT32_MAX)));
    if (separatePlanes)
        std::fprintf(out, "%d separate planes\n", samplesPerPixel);
    switch (compression) {
        case 1: std::fputs("Image is uncompressed\n", out); break;
        case 2:
        case 3:
        case 4: std::fputs("CCITT compression\n", out); break;
        case 5: std::fputs("LZW compression\n", out); break;
        case 7:
            std::fputs("JPEG compression\n", out);
            switch (subsampling) {
                case 1: std::fputs("4:4:4 subsampling\n", out); break;
                case 2: std::fputs("4:2:2 subsampling (2:1 horizontal scaling)\n", out); break;
                case 3: std::fputs("4:2:2 (rotated) subsampling (2:1 vertical scaling)\n", out); break;
                case 4:
                    std::fputs("4:2:0 subsampling (2:1 horizontal and vertical scaling)\n", out);
                    break;
                default: break;
            }
            break;
        case 8:
        case 32946: std::fputs("Deflate compression\n", out); break;
        case 32773: std::fputs("PACKBITS compression\n", out); break;
        case 33003: std::fputs("JPEG2000 (Aperio) compression\n", out); break;
        case 34712: std::fputs("JPEG2000 (LeadTools) compression\n", out); break;
        case -1: std::fputs("Compression method not specified\n", out); break;
        default: std::fprintf(out, "Compression method %d not recognized\n", compression); break;
    }
}

bool readTIFFFileInfo(TIFF* tif, int64_t fileSize, vd_TIFFFileInfo* info) {
    if (!tif || !info)
        return false;
    info->valid = false;
    info->levelSizes.clear();
    info->levelDirectoryNumbers.clear();
    info->pixelFormats.clear();
    info->levelDirectories = false;
    uint32_t w = 0, h = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) ||
        w == 0 || h == 0 || w > uint32_t(INT32_MAX) || h > uint32_t(INT32_MAX))
        return false;
    info->width = int32_t(w);
    info->height = int32_t(h);
    info->levelSizes.push_back({info->width, info->height});
    info->levelDirectoryNumbers.push_back(0);
    info->tiled = TIFFIsTiled(tif) != 0;
    info->tileWidth = info->tileHeight = 0;
    info->rowsPerStrip = 0;
    if (info->tiled) {
        uint32_t tw = 0, th = 0;
        if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &th) ||
            tw == 0 || th == 0 || tw > 65536 || th > 65536)
            return false;
        info->tileWidth = int32_t(tw);
        info->tileHeight = int32_t(th);
    } else {
        uint32_t rows = 0;
        if (TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rows))
            info->rowsPerStrip = rows;
    }
    info->bigTIFF = TIFFIsBigTIFF(tif) != 0;
    uint16_t planar = 1, compression = 0, bits = 0, photometric = 0, samples = 0;
    TIFFGetField(tif, TIFFTAG_PLANARCONFIG, &planar);
    info->separatePlanes = planar == PLANARCONFIG_SEPARATE;
    info->compression = TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression) ? compression : -1;
    info->storedCompression = info->compression;
    if (info->compression == kCompressionJpeg2000Alt)
        info->compression = kCompressionJpeg2000;
    info->bitsPerSample = TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits) ? bits : 1;
    info->photometric = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) ? photometric : -1;
    info->samplesPerPixel = TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samples) ? samples : 1;

    info->pixelFormat = pixelFormatFor(info->photometric, info->samplesPerPixel, info->bitsPerSample);
    if (info->pixelFormat != kPixelFormatUnknown)
        info->pixelFormats.insert(info->pixelFormat);
    if (info->pixelFormat == kPixelRGBA)
        info->pixelFormats.insert(kPixelRGB);

    if (info->pixelFormat == kPixelYCbCr && info->compression != kCompressionJpeg)
        info->ycbcrRefusal = ycbcrRefusal(tif, *info, fileSize);
    info->storageRefusal.clear();
    if (info->compression == COMPRESSION_NONE)
        info->storageRefusal = uncompressedOverlapRefusal(tif, *info);

    info->subsampling = kSubsamplingUnknown;
    info->tablesRefusal.clear();
    if (info->compression == kCompressionJpeg) {
        // Tables cut short would hand their last segment the tile's or strip's own bytes.
        uint32_t count = 0;
        const uint8_t* tables = nullptr;
        if (TIFFGetField(tif, TIFFTAG_JPEGTABLES, &count, &tables) && tables && count > 0) {
            const std::string fault = jpegTablesFault(tables, count);
            if (!fault.empty())
                info->tablesRefusal = "TIFF JPEGTables are cut short: " + fault + "\n";
        }
        // Without the tag, YCbCr samples are subsampled 2 x 2: TIFF's default, and what the
        // JPEG data then holds.
        uint16_t sh = 0, sv = 0;
        const bool ycbcr = info->photometric == PHOTOMETRIC_YCBCR;
        if (ycbcr ? TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &sh, &sv)
                  : TIFFGetField(tif, TIFFTAG_YCBCRSUBSAMPLING, &sh, &sv))
            info->subsampling = modeFromFactors(sh, sv, kSubsamplingUnknown);
    } else if (info->compression == kCompressionJpeg2000 && info->tiled) {
        // The sampling of the components is in tile 0's SIZ segment.
        uint64_t count = 0;
        if (!storedCount(tif, true, 0, &count))
            count = uint64_t(TIFFTileSize64(tif));
        count = std::min<uint64_t>(count, 1 << 20);  // the SIZ segment is at the start
        std::vector<uint8_t> bytes;
        if (count > 0 && vd_platform::rangeWithin(0, count, uint64_t(fileSize)) &&
            sizeBuffer(&bytes, count)) {
            const tmsize_t got = TIFFReadRawTile(tif, 0, bytes.data(), tmsize_t(count));
            if (got > 0) {
                bytes.resize(size_t(got));
                info->subsampling = subsamplingFromSiz(bytes, info->subsampling);
            }
        }
    }

    // Further tiled directories are levels when they are laid out like directory 0 and
    // smaller than the level before: another page of a multi-page file is not.
    if (info->tiled && TIFFNumberOfDirectories(tif) > 1) {
        const uint16_t compression0 = compression;
        vd_size_pair last = info->levelSizes.back();
        for (int d = 1; TIFFReadDirectory(tif); ++d) {
            uint32_t subfile = 0, lw = 0, lh = 0, tw = 0, th = 0;
            uint16_t c = 0, b = 1, p = 0, s = 1, pl = 1;
            if (TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &subfile) && subfile == 1)
                continue;
            if (!TIFFIsTiled(tif) || !TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &lw) ||
                !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &lh) || lw == 0 || lh == 0 ||
                !TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &th))
                continue;
            TIFFGetField(tif, TIFFTAG_COMPRESSION, &c);
            TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &b);
            TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &p);
            TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &s);
            TIFFGetField(tif, TIFFTAG_PLANARCONFIG, &pl);
            const bool alike = int(tw) == info->tileWidth && int(th) == info->tileHeight &&
                               c == compression0 && b == info->bitsPerSample &&
                               int(p) == info->photometric && s == info->samplesPerPixel &&
                               pl == planar;
            const bool smaller = int64_t(lw) <= last.width && int64_t(lh) <= last.height &&
                                 (int64_t(lw) < last.width || int64_t(lh) < last.height);
            if (!alike || !smaller)
                continue;
            last = {int32_t(lw), int32_t(lh)};
            info->levelSizes.push_back(last);
            info->levelDirectoryNumbers.push_back(d);
            info->levelDirectories = true;
        }
        if (!TIFFSetDirectory(tif, 0))
            return false;
    }
    info->valid = true;
    return true;
}

// ---------------------------------------------------------------------------------------
// Loader

bool createTIFFLoader(vd_stream* stream, vd_ptr<vd_loader_base>* out) {
    if (!stream || !out)
        return false;
    return vd_createInto<vd_TIFFLoader>(out, stream);
}

bool vd_TIFFLoader::getFileInfo(vd_ptr<vd_FileInfo>* out) {
    if (!out)
        return false;
    vd_tiff_handle tiff;
    if (!tiff.open(stream_)) {
        // What libtiff found ("Cannot read TIFF header"), for the refusal.
        refusal_ = tiff.lastError();
        return false;
    }
    vd_ptr<vd_TIFFFileInfo> info;
    info.attach(vd_newObject<vd_TIFFFileInfo>());
    if (!info || !readTIFFFileInfo(tiff.get(), tiff.fileSize(), info.get()))
        return false;
    refusal_ = info->refusal();
    if (!refusal_.empty() && refusal_.back() == '\n')
        refusal_.pop_back();
    *out = info.get();
    return true;
}

bool vd_TIFFLoader::getTileLoader(vd_ptr<vd_tileloader_base>* out) {
    if (!out)
        return false;
    vd_ptr<vd_TIFFTileLoader> loader;
    loader.attach(vd_newObject<vd_TIFFTileLoader>());
    if (!loader)
        return false;
    if (!loader->init(stream_)) {
        // The header's refusal, when it has one, is the reason; else the tile loader's own.
        if (refusal_.empty())
            refusal_ = loader->refusal();
        return false;
    }
    *out = loader.get();
    return true;
}

bool vd_TIFFLoader::getStripLoader(vd_ptr<vd_stripLoader_base>* out) {
    if (!out)
        return false;
    vd_ptr<vd_TIFFStripLoader> loader;
    loader.attach(vd_newObject<vd_TIFFStripLoader>());
    if (!loader || !loader->init(stream_))
        return false;
    *out = loader.get();
    return true;
}

bool vd_TIFFLoader::loadImage(imageContainer* dst, int pixelType) {
    if (!dst)
        return false;
    vd_ptr<vd_FileInfo> header;
    if (!getFileInfo(&header))
        return false;
    auto* info = static_cast<vd_TIFFFileInfo*>(header.get());
    // Tiled files are read by tiles: libtiff reads no scanlines of them.
    if (info->tiled) {
        vd_ptr<vd_TIFFTileLoader> tiles;
        tiles.attach(vd_newObject<vd_TIFFTileLoader>());
        if (!tiles || !tiles->init(stream_))
            return false;
        if (!dst->create(pixelType, info->width, info->height, false))
            return false;
        vd_size_pair grid;
        tiles->getLevelTileCounts(&grid, 0, 0);
        vd_ptr<imageContainer> tile;
        tile.attach(newImageContainer());
        for (int y = 0; tile && y < grid.height; ++y)
            for (int x = 0; x < grid.width; ++x)
                if (!tiles->loadTile(x, y, 0, 0, tile.get(), pixelType) ||
                    !dst->copyRegionFrom(tile.get(), 0, 0, x * info->tileWidth,
                                         y * info->tileHeight, tile->getWidth(), tile->getHeight())) {
                    dst->freeData();
                    return false;
                }
        return tile != nullptr;
    }
    vd_ptr<vd_TIFFStripLoader> strips;
    strips.attach(vd_newObject<vd_TIFFStripLoader>());
    int done = 0;
    if (!strips || !strips->init(stream_) || !strips->beginRGB(0, info->height, pixelType) ||
        !strips->readStripRGB(&done, dst) || done != info->height) {
        dst->freeData();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Tile loader

bool vd_TIFFTileLoader::init(vd_stream* stream) {
    if (!tiff_.open(stream))
        return false;
    TIFF* tif = tiff_.get();
    fileSize_ = tiff_.fileSize();
    if (!readTIFFFileInfo(tif, fileSize_, &info_) || !info_.tiled)
        return false;
    vd_ptr<vd_global> global;
    if (getGlobal(&global) && global)
        j2kDecoder_ = global->getJ2KDecoder();
    // The refusal is printed, and kept for the loader that hands this one out.
    auto refuse = [this](const std::string& why) {
        std::fputs(why.c_str(), stderr);
        refusal_ = why;
        while (!refusal_.empty() && refusal_.back() == '\n')
            refusal_.pop_back();
        return false;
    };
    const std::string why = info_.refusal();
    if (!why.empty())
        return refuse(why);
    uint16_t unit = RESUNIT_INCH;
    float xres = 0, yres = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres) && TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres) &&
        std::isfinite(xres) && std::isfinite(yres) && xres > 0 && yres > 0) {
        const double per = unit == RESUNIT_INCH ? 25400.0 : unit == RESUNIT_CENTIMETER ? 10000.0 : 0.0;
        resolutionX_ = per / xres;
        resolutionY_ = per / yres;
    }
    tileWidth_ = info_.tileWidth;
    tileHeight_ = info_.tileHeight;
    totalTiles_ = TIFFNumberOfTiles(tif);
    for (size_t i = 0; i < info_.levelSizes.size(); ++i) {
        Level level;
        level.size = info_.levelSizes[i];
        level.directory = info_.levelDirectoryNumbers[i];
        level.across = (level.size.width + tileWidth_ - 1) / tileWidth_;
        level.down = (level.size.height + tileHeight_ - 1) / tileHeight_;
        level.lastWidth = level.size.width % tileWidth_ ? level.size.width % tileWidth_ : tileWidth_;
        level.lastHeight = level.size.height % tileHeight_ ? level.size.height % tileHeight_ : tileHeight_;
        levels_.push_back(std::move(level));
    }
    if (info_.compression == kCompressionJpeg) {
        for (Level& level : levels_) {
            uint32_t count = 0;
            const uint8_t* tables = nullptr;
            if (!TIFFSetDirectory(tif, tdir_t(level.directory)) ||
                !TIFFGetField(tif, TIFFTAG_JPEGTABLES, &count, &tables) || !tables || count == 0)
                return refuse("JPEG-compressed TIFF without JPEGTables: its tiles can't be read\n");
            const std::string fault = jpegTablesFault(tables, count);
            if (!fault.empty())
                return refuse("TIFF JPEGTables of directory " + std::to_string(level.directory) +
                              " are cut short: " + fault + "\n");
            level.tables.assign(tables, tables + count);
        }
        if (!TIFFSetDirectory(tif, 0))
            return false;
    }
    const char* description = nullptr;
    if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description) && description)
        description_ = description;
    currentDirectory_ = 0;
    return true;
}

void vd_TIFFTileLoader::getResolution(double* x, double* y, vd_imageKey) {
    if (x)
        *x = resolutionX_;
    if (y)
        *y = resolutionY_;
}

void vd_TIFFTileLoader::getTileSize(vd_size_pair* out, vd_imageKey) {
    if (out)
        *out = {tileWidth_, tileHeight_};
}

void vd_TIFFTileLoader::getLevelSizes(std::vector<vd_size_pair>* out, vd_imageKey) {
    if (out)
        *out = info_.levelSizes;
}

void vd_TIFFTileLoader::getLevelTileCounts(vd_size_pair* out, int level, vd_imageKey) {
    if (!out)
        return;
    *out = level >= 0 && size_t(level) < levels_.size()
               ? vd_size_pair{levels_[size_t(level)].across, levels_[size_t(level)].down}
               : vd_size_pair{};
}

void vd_TIFFTileLoader::getLevelSize(vd_size_pair* out, int level, vd_imageKey) {
    if (!out)
        return;
    *out = level >= 0 && size_t(level) < levels_.size() ? levels_[size_t(level)].size : vd_size_pair{};
}

bool vd_TIFFTileLoader::tileArgsOk(int x, int y, int level, vd_imageKey key) const {
    return singleImageKeyAccepted(key) && level >= 0 && size_t(level) < levels_.size() && x >= 0 &&
           y >= 0 && x < levels_[size_t(level)].across && y < levels_[size_t(level)].down;
}

bool vd_TIFFTileLoader::isValidTile(int x, int y, int level, vd_imageKey key) {
    return tileArgsOk(x, y, level, key);
}

vd_size_pair vd_TIFFTileLoader::tileSizeAt(int x, int y, int level) const {
    const Level& l = levels_[size_t(level)];
    return {x + 1 == l.across ? l.lastWidth : tileWidth_, y + 1 == l.down ? l.lastHeight : tileHeight_};
}

bool vd_TIFFTileLoader::selectDirectoryLocked(int directory) {
    if (directory == currentDirectory_)
        return true;
    if (!TIFFSetDirectory(tiff_.get(), tdir_t(directory)))
        return false;
    currentDirectory_ = directory;
    return true;
}

uint32_t vd_TIFFTileLoader::tileIndexLocked(int x, int y, const Level& level) {
    const uint32_t own = uint32_t(x) + uint32_t(y) * uint32_t(level.across);
    const uint32_t theirs =
        TIFFComputeTile(tiff_.get(), uint32_t(x * tileWidth_), uint32_t(y * tileHeight_), 0, 0);
    if (own != theirs)
        std::fprintf(stderr, "For %d,%d my computed tile %u, theirs was %u\n", x, y, own, theirs);
    return own;
}

bool vd_TIFFTileLoader::storedByteCountLocked(uint32_t index, uint64_t* count) {
    if (!storedCount(tiff_.get(), true, index, count))
        *count = uint64_t(TIFFTileSize64(tiff_.get()));
    // A count past the end of the file, or more than a tile of the file's size can need, is
    // damage, not a size to allocate.
    return *count > 0 && *count <= kMaxRawBytes && uint64_t(fileSize_) >= *count &&
           *count <= vd_platform::storedTileByteCap(tileWidth_, tileHeight_);
}

bool vd_TIFFTileLoader::rawTileLocked(int x, int y, int level, vd_ptr<vd_raw_tile>* out) {
    if (info_.compression != kCompressionJpeg && info_.compression != kCompressionJpeg2000) {
        std::fputs("Can only load raw JPEG and J2K tiles\n", stderr);
        selectDirectoryLocked(0);
        return false;
    }
    const Level& l = levels_[size_t(level)];
    if (!selectDirectoryLocked(l.directory))
        return false;
    const uint32_t index = tileIndexLocked(x, y, l);
    uint64_t count = 0;
    if (!storedByteCountLocked(index, &count))
        return false;
    vd_ptr<vd_raw_tile> tile;
    if (!createRawTile(&tile))
        return false;
    TIFF* tif = tiff_.get();
    if (info_.compression == kCompressionJpeg2000) {
        if (!tile->allocate(uint32_t(count), tileWidth_, tileHeight_))
            return false;
        const tmsize_t got = TIFFReadRawTile(tif, index, tile->getData(), tmsize_t(count));
        if (got <= 0 || !tile->setSize(uint32_t(got)))
            return false;
        // Decoded whole and cut to the level's edge: the codestream must be its tile.
        const vd_size_pair cover = tileSizeAt(x, y, level);
        if (!j2kCodestreamIsTile(tile->getData(), uint32_t(got), tileWidth_, tileHeight_,
                                 cover.width, cover.height))
            return false;
        tile->setType(kCompressionJpeg2000);
        *out = tile;
        return true;
    }
    // The complete stream is read straight into the tile.
    if (!storedJpegLocked(index, count, &l.tables, &tile))
        return false;
    uint8_t* d = tile->getData();
    const uint32_t total = tile->getSize();
    // A raw tile goes on to be copied, cut and joined whole: its frame must be its tile.
    const vd_size_pair cover = tileSizeAt(x, y, level);
    if (!jpegFrameIsTile(d, uint32_t(total), tileWidth_, tileHeight_, cover.width, cover.height) ||
        !sampledAsLevelLocked(x, y, level, d, uint32_t(total)))
        return false;
    tile->setType(kCompressionJpeg);
    // Ids that leave the tile's colour open take the one the file declares for its tiles.
    guessColorIdsInPlace(d, uint32_t(total), info_.photometric == PHOTOMETRIC_YCBCR);
    *out = tile;
    return true;
}

bool vd_TIFFTileLoader::storedJpegLocked(uint32_t index, uint64_t count,
                                         const std::vector<uint8_t>* tables,
                                         vd_ptr<vd_raw_tile>* out) {
    // Read where the tile lies, past libtiff (which seeks afresh before each read of its own).
    vd_stream* s = tiff_.stream();
    const uint64_t offset = TIFFGetStrileOffset(tiff_.get(), index);
    if (!s || offset == 0 || count == 0 ||
        !vd_platform::rangeWithin(offset, count, uint64_t(fileSize_)))
        return false;
    const auto read = [s, offset](uint64_t at, uint8_t* to, size_t n) {
        return s->seek(int64_t(offset + at), kSeekStart) == 0 && s->read(to, n) == int64_t(n);
    };
    std::vector<uint8_t> lead;
    uint64_t skip = 0;
    if (tables) {
        const uint8_t* body = nullptr;
        size_t bodyLength = 0;
        tablesBody(*tables, &body, &bodyLength);
        uint64_t room = 0;
        if (!completeJpegRoom(bodyLength, count, &room))
            return false;
        lead = {0xFF, 0xD8};
        if (bodyLength)
            lead.insert(lead.end(), body, body + bodyLength);
        uint8_t start[2];
        if (count >= 2 && read(0, start, 2) && start[0] == 0xFF && start[1] == 0xD8)
            skip = 2;
        if (count == skip)
            return false;
    }
    vd_jpeg_tile_source source;
    source.claimed = source.cap = count - skip;
    source.width = tileWidth_;
    source.height = tileHeight_;
    source.lead = lead.data();
    source.leadLength = uint32_t(lead.size());
    source.read = [&read, skip](uint64_t at, uint8_t* to, size_t n) { return read(skip + at, to, n); };
    return readJpegTileToItsEnd(source, out);
}

bool vd_TIFFTileLoader::sampledAsLevelLocked(int x, int y, int level, const uint8_t* bytes,
                                             uint32_t length) {
    vd_jpeg_sampling sampling;
    if (!jpegFrameSampling(bytes, length, &sampling))
        return true;  // without a frame header the decoding fails on its own
    Level& l = levels_[size_t(level)];
    if (!l.samplingTaken) {
        l.samplingTaken = true;
        if (x == 0 && y == 0) {
            l.sampling = sampling;
        } else {
            // Tile 0's own bytes hold its frame header; one that can't be read leaves every
            // tile to be decoded as it is sampled.
            uint64_t count = 0;
            vd_ptr<vd_raw_tile> first;
            const uint32_t index = tileIndexLocked(0, 0, l);
            if (storedByteCountLocked(index, &count) &&
                storedJpegLocked(index, count, nullptr, &first))
                jpegFrameSampling(first->getData(), first->getSize(), &l.sampling);
        }
    }
    if (l.sampling.components == 0 || sampling == l.sampling)
        return true;
    // Decoded as it says, it would not fit the level's other tiles, nor the planes and
    // merges made for the level's sampling.
    std::fprintf(stderr, "JPEG tile %d,%d of level %d is sampled %s, not %s as the level's first tile\n",
                 x, y, level, samplingText(sampling).c_str(), samplingText(l.sampling).c_str());
    return false;
}

bool vd_TIFFTileLoader::getRawTile(int x, int y, int level, vd_imageKey key,
                                   vd_ptr<vd_raw_tile>* out) {
    if (!out || !tileArgsOk(x, y, level, key))
        return false;
    std::lock_guard<std::mutex> guard(lock_);
    return rawTileLocked(x, y, level, out);
}

bool vd_TIFFTileLoader::getStoredTile(int x, int y, int level, vd_imageKey key,
                                      vd_ptr<vd_raw_tile>* out) {
    if (!out || !tileArgsOk(x, y, level, key))
        return false;
    std::lock_guard<std::mutex> guard(lock_);
    const Level& l = levels_[size_t(level)];
    if (!selectDirectoryLocked(l.directory))
        return false;
    const uint32_t index = uint32_t(x) + uint32_t(y) * uint32_t(l.across);
    uint64_t count = 0;
    vd_ptr<vd_raw_tile> tile;
    if (!storedByteCountLocked(index, &count))
        return false;
    if (info_.compression == kCompressionJpeg) {
        if (!storedJpegLocked(index, count, nullptr, &tile))
            return false;
    } else {
        if (!createRawTile(&tile) || !tile->allocate(uint32_t(count), tileWidth_, tileHeight_))
            return false;
        const tmsize_t got = TIFFReadRawTile(tiff_.get(), index, tile->getData(), tmsize_t(count));
        if (got <= 0)
            return false;
        tile->setSize(uint32_t(got));
    }
    tile->setType(info_.compression);
    *out = tile;
    return true;
}

bool vd_TIFFTileLoader::getLevelTables(int level, vd_imageKey key, vd_ptr<vd_raw_tile>* out) {
    if (!out || info_.compression != kCompressionJpeg || !singleImageKeyAccepted(key) || level < 0 ||
        size_t(level) >= levels_.size())
        return false;
    const auto& tables = levels_[size_t(level)].tables;
    vd_ptr<vd_raw_tile> tile;
    if (tables.empty() || !createRawTile(&tile) ||
        !tile->allocate(uint32_t(tables.size()), 256, 256))
        return false;
    std::memcpy(tile->getData(), tables.data(), tables.size());
    tile->setType(kCompressionJpeg);
    *out = tile;
    return true;
}

int vd_TIFFTileLoader::getQuality(vd_imageKey) {
    if (info_.compression != kCompressionJpeg)
        return 0;
    if (levels_.empty() || levels_[0].tables.empty()) {
        std::fputs("Unable to get JPEGTables data\n", stderr);
        return 0;
    }
    vd_jpeg_stream_info info;
    info.init();
    info.data = levels_[0].tables.data();
    info.length = uint32_t(levels_[0].tables.size());
    info.parse(false);
    if (!info.valid || info.quantTables[0].size() != 64)
        return 0;
    return estimateJpegQualityFromTable(info.quantTables[0].data());
}

bool vd_TIFFTileLoader::supportsRawCopy(vd_imageKey) {
    return (info_.compression == kCompressionJpeg && !levels_.empty() && !levels_[0].tables.empty()) ||
           info_.compression == kCompressionJpeg2000;
}

bool vd_TIFFTileLoader::isYCbCr(vd_imageKey key) {
    // JPEG 2000 tiles of 33005 hold R, G, B, and so does a codestream with its own colour
    // transform: no planes to give.
    if (info_.compression == kCompressionJpeg2000) {
        vd_ptr<vd_raw_tile> tile;
        return info_.storedCompression == kCompressionJpeg2000 && getRawTile(0, 0, 0, key, &tile) &&
               !codestreamTransformsColour(tile->getData(), tile->getSize());
    }
    if (info_.compression != kCompressionJpeg || !singleImageKeyAccepted(key))
        return false;
    vd_ptr<vd_raw_tile> tile;
    if (!getRawTile(0, 0, 0, key, &tile))
        return false;
    vd_jpeg_stream_info info;
    info.init();
    info.data = tile->getData();
    info.length = tile->getSize();
    info.parse(false);
    std::lock_guard<std::mutex> guard(lock_);
    planeSubsampling_ = info.valid ? info.subsampling : kSubsamplingUnknown;
    return info.valid && info.colorCode == 3 && info.subsampling != kSubsamplingUnknown;
}

bool vd_TIFFTileLoader::loadTilePlanes(int x, int y, int level, vd_imageKey key,
                                       imageContainer* yPlane, imageContainer* cbPlane,
                                       imageContainer* crPlane) {
    if (!yPlane || !cbPlane || !crPlane || (info_.compression != kCompressionJpeg && info_.compression != kCompressionJpeg2000))
        return false;
    vd_ptr<vd_raw_tile> tile;
    if (!getRawTile(x, y, level, key, &tile))
        return false;
    if (info_.compression == kCompressionJpeg2000) {
        vd_ptr<vd_tileDecoder_base> j2k;
        if (!createTileDecoder(&j2k, key) ||
            !j2k->decodeRawTilePlanes(x, y, level, tile->getData(), tile->getSize(), yPlane,
                                      cbPlane, crPlane))
            return false;
        return true;  // the decoder cuts edge tiles to the level's edge size
    }
    vd_TIFFJPEGTileDecoder* decoder = threadJpegDecoder(tileWidth_, tileHeight_);
    if (!decoder || !decoder->decodeRawTilePlanes(x, y, level, tile->getData(), tile->getSize(),
                                                  yPlane, cbPlane, crPlane))
        return false;
    const vd_size_pair size = tileSizeAt(x, y, level);
    int mode = kSubsamplingUnknown;
    {
        std::lock_guard<std::mutex> guard(lock_);
        mode = planeSubsampling_;
    }
    const vd_size chroma = chromaPlaneSize({size.width, size.height}, mode);
    yPlane->crop(std::min(size.width, yPlane->getWidth()), std::min(size.height, yPlane->getHeight()));
    for (imageContainer* p : {cbPlane, crPlane})
        p->crop(std::min(chroma.width, p->getWidth()), std::min(chroma.height, p->getHeight()));
    return true;
}

bool vd_TIFFTileLoader::createTileDecoder(vd_ptr<vd_tileDecoder_base>* out, vd_imageKey) {
    if (out && info_.compression == kCompressionJpeg2000) {
        vd_ptr<vd_TIFFJ2KTileDecoder> decoder;
        decoder.attach(createTIFFJ2KTileDecoder());
        if (!decoder)
            return false;
        decoder->compression = info_.storedCompression;
        decoder->decoderChoice = j2kDecoder_;
        decoder->tileWidth = tileWidth_;
        decoder->tileHeight = tileHeight_;
        for (const Level& l : levels_) {
            decoder->edgeSizes.push_back({l.lastWidth, l.lastHeight});
            decoder->tileCounts.push_back({l.across, l.down});
        }
        *out = decoder.get();
        return true;
    }
    if (!out || info_.compression != kCompressionJpeg || levels_.empty() || levels_[0].tables.empty())
        return false;
    vd_ptr<vd_TIFFJPEGTileDecoder> decoder;
    decoder.attach(createTIFFJPEGTileDecoder());
    if (!decoder)
        return false;
    decoder->tileWidth = tileWidth_;
    decoder->tileHeight = tileHeight_;
    for (const Level& l : levels_) {
        decoder->edgeSizes.push_back({l.lastWidth, l.lastHeight});
        decoder->tileCounts.push_back({l.across, l.down});
    }
    *out = decoder.get();
    return true;
}

bool vd_TIFFTileLoader::decodeTileToBuffer(int x, int y, int level, std::vector<uint8_t>* pixels) {
    const int format = info_.decodedFormat();
    const int bpp = bytesPerPixel(format);
    const size_t rowBytes = size_t(tileWidth_) * size_t(bpp);
    const size_t size = rowBytes * size_t(tileHeight_);
    if (bpp == 0)
        return false;
    const Level& l = levels_[size_t(level)];

    // JPEG colour tiles: the complete stream is read under the lock and decoded outside it.
    // The buffer is sized from the file's tile only once the tile's frame has shown it true.
    if (info_.compression == kCompressionJpeg && samplesOf(format) == 3) {
        vd_ptr<vd_raw_tile> tile;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!rawTileLocked(x, y, level, &tile))
                return false;
        }
        vd_TIFFJPEGTileDecoder* decoder = threadJpegDecoder(tileWidth_, tileHeight_);
        vd_ptr<imageContainer> rgb;
        rgb.attach(newImageContainer());
        if (!decoder || !rgb ||
            !decoder->decodeRawTile(x, y, level, tile->getData(), tile->getSize(), rgb.get()) ||
            rgb->getType() != kPixelRGB || !sizeBuffer(pixels, size))
            return false;
        const int w = std::min(rgb->getWidth(), tileWidth_), h = std::min(rgb->getHeight(), tileHeight_);
        return rgb->copyDataTo(pixels->data(), 0, h, w, ptrdiff_t(rowBytes));
    }
    if (!sizeBuffer(pixels, size))
        return false;

    // JPEG 2000 tiles: read under the lock, decoded outside it by a codec of this call.
    if (info_.compression == kCompressionJpeg2000) {
        vd_ptr<vd_raw_tile> tile;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!rawTileLocked(x, y, level, &tile))
                return false;
        }
        vd_ptr<vd_TIFFJ2KTileDecoder> decoder;
        decoder.attach(createTIFFJ2KTileDecoder());
        vd_ptr<imageContainer> rgb;
        rgb.attach(newImageContainer());
        if (!decoder || !rgb || samplesOf(format) != 3)
            return false;
        decoder->compression = info_.storedCompression;
        decoder->decoderChoice = j2kDecoder_;
        if (!decoder->decodeRawTile(x, y, level, tile->getData(), tile->getSize(), rgb.get()) ||
            rgb->getType() != kPixelRGB)
            return false;
        const int w = std::min(rgb->getWidth(), tileWidth_), h = std::min(rgb->getHeight(), tileHeight_);
        return rgb->copyDataTo(pixels->data(), 0, h, w, ptrdiff_t(rowBytes));
    }

    std::lock_guard<std::mutex> guard(lock_);
    TIFF* tif = tiff_.get();
    if (!selectDirectoryLocked(l.directory))
        return false;
    // Subsampled YCbCr that is not JPEG: libtiff's RGBA interface does the colour.
    if (info_.pixelFormat == kPixelYCbCr) {
        std::vector<uint32_t> raster;
        try {
            raster.assign(size_t(tileWidth_) * size_t(tileHeight_), 0);
        } catch (const std::exception&) {
            return false;
        }
        if (!TIFFReadRGBATileExt(tif, uint32_t(x * tileWidth_), uint32_t(y * tileHeight_),
                                 raster.data(), kStopOnError))
            return false;
        rgbaRasterToRgb(raster, tileWidth_, tileHeight_, tileWidth_, pixels->data(), rowBytes);
        return true;
    }
    if (info_.separatePlanes) {
        const int samples = samplesOf(format);
        const int sampleBytes = bpp / samples;
        const size_t planeSize = size_t(tileWidth_) * size_t(tileHeight_) * size_t(sampleBytes);
        if (uint64_t(TIFFTileSize64(tif)) != planeSize)
            return false;
        std::vector<std::vector<uint8_t>> planes(static_cast<size_t>(samples));
        for (int s = 0; s < samples; ++s) {
            if (!sizeBuffer(&planes[size_t(s)], planeSize))
                return false;
            const uint32_t index = TIFFComputeTile(tif, uint32_t(x * tileWidth_),
                                                   uint32_t(y * tileHeight_), 0, uint16_t(s));
            if (TIFFReadEncodedTile(tif, index, planes[size_t(s)].data(), tmsize_t(planeSize)) !=
                tmsize_t(planeSize))
                return false;
        }
        interleave(planes, size_t(tileWidth_) * size_t(tileHeight_), sampleBytes, pixels->data());
        return true;
    }
    // libtiff fills packed rows of the whole tile; anything short fails the tile.
    if (uint64_t(TIFFTileSize64(tif)) != size)
        return false;
    const uint32_t index = tileIndexLocked(x, y, l);
    const tmsize_t got = TIFFReadEncodedTile(tif, index, pixels->data(), tmsize_t(size));
    if (got < 0) {
        std::fputs("TIFFReadEncodedTile failed\n", stderr);
        return false;
    }
    if (got != tmsize_t(size)) {
        std::fprintf(stderr, "TIFFReadEncodedTile requested %d, read %d\n", int(size), int(got));
        return false;
    }
    return true;
}

bool vd_TIFFTileLoader::lzwOutsideLock() const {
    const int bpp = bytesPerPixel(info_.decodedFormat());
    return info_.compression == kCompressionLzw && info_.pixelFormat != kPixelYCbCr &&
           (info_.bitsPerSample == 8 || info_.bitsPerSample == 16) && bpp != 0 &&
           (!info_.separatePlanes || bpp / (info_.bitsPerSample / 8) == info_.samplesPerPixel);
}

bool vd_TIFFTileLoader::storedLzwTile(int x, int y, int level, vd_lzw_layout* layout,
                                      std::vector<uint8_t>* stored) {
    std::lock_guard<std::mutex> guard(lock_);
    TIFF* tif = tiff_.get();
    const Level& l = levels_[size_t(level)];
    const int streams = layout->streams();
    const size_t streamBytes = layout->bytes() / size_t(streams);
    if (streams > kMaxLzwStreams || !selectDirectoryLocked(l.directory) ||
        uint64_t(TIFFTileSize64(tif)) != streamBytes)
        return false;
    uint16_t scheme = PREDICTOR_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &scheme);
    if (scheme != PREDICTOR_NONE && scheme != PREDICTOR_HORIZONTAL)
        return false;
    layout->predictor = scheme;
    layout->swap = info_.bitsPerSample == 16 && TIFFIsByteSwapped(tif);
    const uint32_t index = tileIndexLocked(x, y, l);
    uint64_t* offsets = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_TILEOFFSETS, &offsets) || !offsets)
        return false;
    for (int s = 0; s < streams; ++s) {
        // The tiles of each further sample follow all those of the sample before.
        const uint64_t at = uint64_t(index) + uint64_t(s) * uint64_t(l.across) * uint64_t(l.down);
        uint64_t count = 0;
        if (at > UINT32_MAX || !storedCount(tif, true, uint32_t(at), &count) || count == 0)
            return false;
        const uint64_t length = std::min(count, lzwStoredBound(streamBytes));
        // Bytes outside the file are left to libtiff, which says what is wrong with them.
        if (length > kMaxRawBytes ||
            !vd_platform::rangeWithin(offsets[at], length, uint64_t(fileSize_)))
            return false;
        try {
            stored[s].resize(size_t(length));
        } catch (const std::exception&) {
            return false;
        }
        if (TIFFReadRawTile(tif, uint32_t(at), stored[s].data(), tmsize_t(length)) !=
            tmsize_t(length))
            return false;
    }
    return true;
}

bool vd_TIFFTileLoader::loadTile(int x, int y, int level, vd_imageKey key, imageContainer* dst,
                                 int pixelType) {
    if (!dst || !tileArgsOk(x, y, level, key))
        return false;
    const int format = info_.decodedFormat();
    const vd_size_pair size = tileSizeAt(x, y, level);
    const size_t rowBytes = size_t(tileWidth_) * size_t(bytesPerPixel(format));
    if (lzwOutsideLock()) {
        vd_lzw_layout layout;
        layout.width = size_t(tileWidth_);
        layout.rows = size_t(tileHeight_);
        layout.sampleBytes = info_.bitsPerSample / 8;
        layout.samples = bytesPerPixel(format) / layout.sampleBytes;
        layout.separatePlanes = info_.separatePlanes;
        const size_t tileBytes = layout.bytes();
        // Buffers of ordinary tiles stay with the thread; a huge tile's go when it is done.
        ThreadLzw own;
        ThreadLzw& lzw = tileBytes <= kKeptLzwTileBytes ? threadLzw() : own;
        if (storedLzwTile(x, y, level, &layout, lzw.stored)) {
            vd_lzw_stream streams[kMaxLzwStreams];
            for (int s = 0; s < layout.streams(); ++s)
                streams[s] = {lzw.stored[s].data(), lzw.stored[s].size()};
            if (lzw.decoder.decode(layout, streams, nullptr))
                return fillContainer(dst, format, size.width, size.height, lzw.decoder.pixels(),
                                     rowBytes) &&
                       convertTo(dst, pixelType);
        }
        // Anything this decoder does not take whole (old-style codes, damage, a short
        // stream) is decoded again by libtiff, which gives its own result and reason.
    }
    std::vector<uint8_t> pixels;
    if (!decodeTileToBuffer(x, y, level, &pixels))
        return false;
    return fillContainer(dst, format, size.width, size.height, pixels.data(), rowBytes) &&
           convertTo(dst, pixelType);
}

// ---------------------------------------------------------------------------------------
// Strip loader

vd_TIFFStripLoader::~vd_TIFFStripLoader() {
    jpegDestroy(&planeDecoder_);
}

bool vd_TIFFStripLoader::init(vd_stream* stream) {
    if (!tiff_.open(stream))
        return false;
    TIFF* tif = tiff_.get();
    // Tiled files are read by tiles only: libtiff has no strips of them.
    if (!readTIFFFileInfo(tif, tiff_.fileSize(), &info_) || info_.tiled)
        return false;
    const std::string why = info_.refusal();
    if (!why.empty()) {
        std::fputs(why.c_str(), stderr);
        return false;
    }
    // Absent, RowsPerStrip means one strip; a value above the height is common and means
    // the same. Zero would be strips of nothing.
    uint32_t rows = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    if (rows == 0) {
        std::fputs("TIFF RowsPerStrip is 0\n", stderr);
        return false;
    }
    rowsPerStrip_ = int32_t(std::min<uint32_t>(rows, uint32_t(info_.height)));
    stripCount_ = uint32_t((int64_t(info_.height) + rowsPerStrip_ - 1) / rowsPerStrip_);
    const uint32_t stored = TIFFNumberOfStrips(tif);
    if (stored < (info_.separatePlanes ? stripCount_ * uint32_t(info_.samplesPerPixel) : stripCount_)) {
        std::fputs("TIFF file has fewer strips than its image needs\n", stderr);
        return false;
    }
    if (info_.compression == kCompressionJpeg) {
        uint32_t count = 0;
        const uint8_t* tables = nullptr;
        if (TIFFGetField(tif, TIFFTAG_JPEGTABLES, &count, &tables) && tables && count > 0)
            tables_.assign(tables, tables + count);
    }
    if (info_.compression == kCompressionJpeg && info_.photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    return true;
}

bool vd_TIFFStripLoader::rawJpegStrip(uint32_t strip, std::vector<uint8_t>* out,
                                      std::string* why) {
    TIFF* tif = tiff_.get();
    uint64_t count = 0;
    auto refuse = [why](std::string reason) {
        if (why)
            *why = std::move(reason);
        return false;
    };
    if (strip >= stripCount_ || !storedCount(tif, false, strip, &count))
        return refuse("the file has no byte count for it");
    if (count == 0)
        return refuse("its byte count is 0");
    if (count > uint64_t(tiff_.fileSize()))
        return refuse("its byte count " + std::to_string(count) + " is more than the file's " +
                      std::to_string(tiff_.fileSize()) + " bytes");
    const uint8_t* body = nullptr;
    size_t bodyLength = 0;
    tablesBody(tables_, &body, &bodyLength);
    uint64_t room = 0;
    if (!completeJpegRoom(bodyLength, count, &room))
        return refuse("its byte count " + std::to_string(count) + " is too large to read");
    try {
        out->resize(size_t(room));
    } catch (const std::exception&) {
        return refuse("there is no memory for its " + std::to_string(count) + " bytes");
    }
    tiff_.clearError();
    const size_t total = completeJpegInPlace(
        body, bodyLength, count, out->data(), [tif, strip](uint8_t* to, uint64_t n) {
            return TIFFReadRawStrip(tif, strip, to, tmsize_t(n));
        });
    out->resize(total);
    if (total == 0)
        return refuse(!tiff_.lastError().empty() ? tiff_.lastError()
                                                 : std::string("it cannot be read from the file"));
    return true;
}

bool vd_TIFFStripLoader::storedStripHead(uint32_t strip) {
    TIFF* tif = tiff_.get();
    uint64_t count = 0;
    if (!storedCount(tif, false, strip, &count) || count == 0 ||
        count > uint64_t(tiff_.fileSize()))
        return false;
    // The frame header comes early: after the start marker and, in strips that carry their
    // own, the tables.
    constexpr uint64_t kHeadBytes = uint64_t(64) << 10;
    for (uint64_t want = std::min(count, kHeadBytes);; want = count) {
        if (!sizeBuffer(&head_, want))
            return false;
        const tmsize_t got = TIFFReadRawStrip(tif, strip, head_.data(), tmsize_t(want));
        if (got <= 0)
            return false;
        head_.resize(size_t(got));
        vd_jpeg_sampling found;
        if (want == count || jpegFrameSampling(head_.data(), uint32_t(head_.size()), &found))
            return true;
    }
}

bool vd_TIFFStripLoader::jpegStripFits(uint32_t strip, const uint8_t* bytes, uint32_t length) {
    const int64_t first = int64_t(strip) * rowsPerStrip_;
    const int rows = int(std::min<int64_t>(rowsPerStrip_, int64_t(info_.height) - first));
    // RowsPerStrip as stored: absent, it is the whole image, however tall.
    const int64_t stored = info_.rowsPerStrip > 0 ? info_.rowsPerStrip : int64_t(UINT32_MAX);
    std::string fault = jpegStripFrameFault(bytes, length, info_.width, stored, rows,
                                            strip + 1 == stripCount_);
    vd_jpeg_sampling sampling;
    if (fault.empty() && jpegFrameSampling(bytes, length, &sampling)) {
        if (!samplingTaken_) {
            samplingTaken_ = true;
            // The bytes may be head_, which strip 0's head replaces: they are not looked at
            // again.
            if (strip == 0)
                sampling_ = sampling;
            else if (storedStripHead(0))
                jpegFrameSampling(head_.data(), uint32_t(head_.size()), &sampling_);
        }
        if (sampling_.components != 0 && !(sampling == sampling_))
            fault = "it is sampled " + samplingText(sampling) + ", not " +
                    samplingText(sampling_) + " as strip 0";
    }
    if (fault.empty())
        return true;
    error_ = "TIFF JPEG strip " + std::to_string(strip) + " does not fit the image: " + fault;
    std::fprintf(stderr, "%s\n", error_.c_str());
    return false;
}

void vd_TIFFStripLoader::undecodableStrip(uint32_t strip, const std::string& why) {
    if (why.empty())
        return;
    const char* kind = info_.compression == kCompressionJpeg ? "TIFF JPEG strip " : "TIFF strip ";
    error_ = kind + std::to_string(strip) + " cannot be decoded: " + why;
}

bool vd_TIFFStripLoader::isYCbCr() {
    // Planes come from the stored JPEG strips of a YCbCr image, whose first strip says how
    // its chroma is sampled.
    if (info_.compression != kCompressionJpeg || info_.photometric != PHOTOMETRIC_YCBCR || info_.separatePlanes)
        return false;
    if (!rawJpegStrip(0, &stripBytes_))
        return false;
    vd_jpeg_stream_info info;
    info.init();
    info.data = stripBytes_.data();
    info.length = uint32_t(stripBytes_.size());
    info.parse(false);
    subsampling_ = info.valid ? info.subsampling : kSubsamplingUnknown;
    // Strips starting on odd rows would split chroma rows that are halved vertically.
    if ((subsampling_ == kSubsampling422Rotated || subsampling_ == kSubsampling420) &&
        rowsPerStrip_ % 2 != 0 && stripCount_ > 1)
        return false;
    return info.valid && info.colorCode == 3 && subsampling_ != kSubsamplingUnknown;
}

bool vd_TIFFStripLoader::loadPlanesAt(int row) {
    const uint32_t strip = uint32_t(row / rowsPerStrip_);
    const int first = int(strip) * rowsPerStrip_;
    const int rows = std::min(rowsPerStrip_, info_.height - first);
    bufferRows_ = 0;
    vd_ptr<vd_stream> stream;
    std::string why;
    if (rows > 0 && !rawJpegStrip(strip, &stripBytes_, &why)) {
        undecodableStrip(strip, why);
        return false;
    }
    if (rows <= 0 ||
        !jpegStripFits(strip, stripBytes_.data(), uint32_t(stripBytes_.size())) ||
        createMemoryStream(stripBytes_.data(), stripBytes_.size(), &stream) != kStreamOk)
        return false;
    for (auto& plane : planes_)
        if (!plane)
            plane.attach(newImageContainer());
    // Only the strip's rows: a last strip's frame may run on below them.
    if (!planes_[0] || !planes_[1] || !planes_[2])
        return false;
    if (!readJpegPlanes(&planeDecoder_, stream.get(), planes_[0].get(), planes_[1].get(),
                        planes_[2].get(), rows)) {
        undecodableStrip(strip, jpegFailureMessage(&planeDecoder_));
        return false;
    }
    // The strip's frame must hold the strip: a stream of another size would shift every row
    // after it.
    const vd_size chroma = chromaPlaneSize({info_.width, rows}, subsampling_);
    if (planes_[0]->getWidth() < info_.width || planes_[0]->getHeight() < rows ||
        planes_[1]->getWidth() < chroma.width || planes_[1]->getHeight() < chroma.height ||
        planes_[2]->getWidth() < chroma.width || planes_[2]->getHeight() < chroma.height) {
        std::fputs("TIFF JPEG strip does not match the image's strip size\n", stderr);
        return false;
    }
    bufferFirstRow_ = first;
    bufferRows_ = rows;
    return true;
}

void vd_TIFFStripLoader::getImageSize(vd_size_pair* out, int) {
    if (out)
        *out = {info_.width, info_.height};
}

bool vd_TIFFStripLoader::loadStripAt(int row) {
    TIFF* tif = tiff_.get();
    const int format = info_.decodedFormat();
    const int bpp = bytesPerPixel(format);
    const uint32_t strip = uint32_t(row / rowsPerStrip_);
    const int first = int(strip) * rowsPerStrip_;
    const int rows = std::min(rowsPerStrip_, info_.height - first);
    const size_t rowBytes = size_t(info_.width) * size_t(bpp);
    // libtiff decodes a JPEG strip of another size than the strip it expects into the
    // strip's rows as they come, with a warning at most: the frame is looked at first, before
    // anything is sized from the strip the file declares. Bytes it cannot read are left to
    // it to say so.
    if (info_.compression == kCompressionJpeg && !info_.separatePlanes && rows > 0 &&
        storedStripHead(strip) && !jpegStripFits(strip, head_.data(), uint32_t(head_.size())))
        return false;
    uint64_t size = 0;
    if (bpp == 0 || rows <= 0 || !vd_platform::checkedMul(uint64_t(rowBytes), uint64_t(rows), &size) ||
        !sizeBuffer(&buffer_, size))
        return false;
    bufferRows_ = 0;
    if (info_.pixelFormat == kPixelYCbCr && info_.compression != kCompressionJpeg) {
        std::vector<uint32_t> raster;
        try {
            raster.assign(size_t(info_.width) * size_t(rowsPerStrip_), 0);
        } catch (const std::exception&) {
            return false;
        }
        if (!TIFFReadRGBAStripExt(tif, uint32_t(first), raster.data(), kStopOnError))
            return false;
        rgbaRasterToRgb(raster, info_.width, rows, info_.width, buffer_.data(), rowBytes);
    } else if (info_.separatePlanes) {
        const int samples = samplesOf(format);
        const int sampleBytes = bpp / samples;
        const size_t planeSize = size_t(info_.width) * size_t(rows) * size_t(sampleBytes);
        std::vector<std::vector<uint8_t>> planes(static_cast<size_t>(samples));
        for (int s = 0; s < samples; ++s) {
            if (!sizeBuffer(&planes[size_t(s)], planeSize))
                return false;
            const uint32_t index = TIFFComputeStrip(tif, uint32_t(first), uint16_t(s));
            if (info_.compression == kCompressionJpeg && storedStripHead(index) &&
                !jpegStripFits(strip, head_.data(), uint32_t(head_.size())))
                return false;
            if (TIFFReadEncodedStrip(tif, index, planes[size_t(s)].data(), tmsize_t(planeSize)) !=
                tmsize_t(planeSize))
                return false;
        }
        interleave(planes, size_t(info_.width) * size_t(rows), sampleBytes, buffer_.data());
    } else {
        tiff_.clearError();
        if (TIFFReadEncodedStrip(tif, strip, buffer_.data(), tmsize_t(size)) != tmsize_t(size)) {
            undecodableStrip(strip, tiff_.lastError());
            return false;
        }
    }
    bufferFirstRow_ = first;
    bufferRows_ = rows;
    return true;
}

bool vd_TIFFStripLoader::beginRGB(int image, int stripHeight, int pixelType) {
    if (image != 0 || stripHeight < 1 || info_.height <= 0)
        return false;
    vd_ptr<imageContainer> probe;
    probe.attach(newImageContainer());
    if (!probe || !probe->canConvert(info_.decodedFormat(), pixelType))
        return false;
    stripHeight_ = std::min(stripHeight, info_.height);
    pixelType_ = pixelType;
    error_.clear();
    rowsDelivered_ = 0;
    planeMode_ = false;
    bufferRows_ = 0;
    return loadStripAt(0);
}

bool vd_TIFFStripLoader::beginYCbCr(int image, int stripHeight) {
    if (image != 0 || stripHeight < 1 || info_.height <= 0)
        return false;
    if (subsampling_ == kSubsamplingUnknown && !isYCbCr())
        return false;
    stripHeight_ = std::min(stripHeight, info_.height);
    pixelType_ = kPixelYCbCr;
    error_.clear();
    rowsDelivered_ = 0;
    planeMode_ = true;
    bufferRows_ = 0;
    return loadPlanesAt(0);
}

bool vd_TIFFStripLoader::readStripYCbCr(int* rowsDone, imageContainer* y, imageContainer* cb,
                                        imageContainer* cr) {
    if (!y || !cb || !cr || !planeMode_)
        return false;
    const int count = std::min(stripHeight_, info_.height - rowsDelivered_);
    // Chroma rows go with every luma row, or with every second one when chroma is halved
    // vertically; strips start on even rows, so a chunk of n rows holds (n + 1) / 2 of them.
    const bool halved = subsampling_ == kSubsampling422Rotated || subsampling_ == kSubsampling420;
    const vd_size chroma = chromaPlaneSize({info_.width, count}, subsampling_);
    if (count <= 0 || !y->create(kPixelPlaneY, info_.width, count, false) ||
        !cb->create(kPixelPlaneCb, chroma.width, chroma.height, false) ||
        !cr->create(kPixelPlaneCr, chroma.width, chroma.height, false))
        return false;
    imageContainer* out[3] = {y, cb, cr};
    uint8_t* data[3] = {};
    int step[3] = {};
    for (int i = 0; i < 3; ++i)
        out[i]->lock(&data[i], &step[i]);
    bool ok = data[0] && data[1] && data[2];
    int chromaRow = 0;
    for (int r = 0; r < count && ok;) {
        const int row = rowsDelivered_ + r;
        if (row < bufferFirstRow_ || row >= bufferFirstRow_ + bufferRows_)
            ok = loadPlanesAt(row);
        if (!ok)
            break;
        // The rows of the chunk that the decoded strip holds, under one lock of its planes.
        const int run = std::min(count - r, bufferFirstRow_ + bufferRows_ - row);
        uint8_t* src[3] = {};
        int srcStep[3] = {};
        for (int i = 0; i < 3; ++i)
            planes_[i]->lock(&src[i], &srcStep[i]);
        ok = src[0] && src[1] && src[2];
        for (int k = 0; k < run && ok; ++k) {
            const int local = row + k - bufferFirstRow_;
            std::memcpy(data[0] + ptrdiff_t(r + k) * step[0], src[0] + ptrdiff_t(local) * srcStep[0],
                        size_t(info_.width));
            if (halved && local % 2 != 0)
                continue;
            if (chromaRow < chroma.height) {
                const int from = halved ? local / 2 : local;
                for (int i = 1; i < 3; ++i)
                    std::memcpy(data[i] + ptrdiff_t(chromaRow) * step[i],
                                src[i] + ptrdiff_t(from) * srcStep[i], size_t(chroma.width));
                ++chromaRow;
            }
        }
        for (int i = 0; i < 3; ++i)
            planes_[i]->unlock();
        r += run;
    }
    for (int i = 0; i < 3; ++i)
        out[i]->unlock();
    if (!ok || chromaRow != chroma.height)
        return false;
    rowsDelivered_ += count;
    if (rowsDone)
        *rowsDone = rowsDelivered_;
    return true;
}

bool vd_TIFFStripLoader::readStripRGB(int* rowsDone, imageContainer* dst) {
    if (!dst || pixelType_ == kPixelFormatUnknown)
        return false;
    const int count = std::min(stripHeight_, info_.height - rowsDelivered_);
    const int format = info_.decodedFormat();
    const size_t rowBytes = size_t(info_.width) * size_t(bytesPerPixel(format));
    if (count <= 0 || !dst->create(format, info_.width, count, false))
        return false;
    uint8_t* data = nullptr;
    int step = 0;
    dst->lock(&data, &step);
    bool ok = data != nullptr;
    for (int r = 0; r < count && ok; ++r) {
        const int row = rowsDelivered_ + r;
        if (row < bufferFirstRow_ || row >= bufferFirstRow_ + bufferRows_)
            ok = loadStripAt(row);
        if (ok)
            std::memcpy(data + ptrdiff_t(r) * step,
                        buffer_.data() + size_t(row - bufferFirstRow_) * rowBytes, rowBytes);
    }
    dst->unlock();
    if (!ok || !convertTo(dst, pixelType_))
        return false;
    rowsDelivered_ += count;
    if (rowsDone)
        *rowsDone = rowsDelivered_;
    return true;
}
