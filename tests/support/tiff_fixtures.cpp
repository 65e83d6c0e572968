/*
 * Builds TIFF files through libtiff for tests and damages them in place. Single tiles can be
 * round-tripped through libtiff to get reference encodings and decodings. Pixel data is generated
 * from deterministic patterns or seeded noise. Damage includes a broken byte in an entropy-coded
 * tile, a halved tile, a relabelled photometric tag, rewritten directory entries, and patched JPEG
 * frame headers. Each helper opens and closes its own libtiff handle, then edits raw bytes only
 * after libtiff has closed the file. A TempFile keeps scratch files in a folder of their own that
 * is deleted when the TempFile is destroyed.
 */
#include "tiff_fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <tiffio.h>

#include "jpeg_fixtures.h"

namespace lv_test {

// The folder name joins two random_device draws so that parallel tests do not share a folder. Only
// the folder is created; path_ names a file that does not exist yet.
TempFile::TempFile(const std::string& name) {
    std::random_device rd;
    folder_ = std::filesystem::temp_directory_path() /
              ("lv-tiff-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(folder_);
    path_ = folder_ / name;
}

// The error_code overload keeps the destructor from throwing when removal fails.
TempFile::~TempFile() {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

namespace {

// Describes a single tile that covers the whole image. Three or more samples are labelled RGB, and
// a fourth sample is declared unassociated alpha. The predictor tag is written only when it
// differs from 1, the value meaning no prediction.
TIFF* openForWriting(const TileSpec& spec, const std::string& path) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif)
        return nullptr;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(spec.width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(spec.height));
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, uint32_t(spec.width));
    TIFFSetField(tif, TIFFTAG_TILELENGTH, uint32_t(spec.height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(spec.bits));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(spec.samples));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                 spec.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    if (spec.samples == 4) {
        const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(spec.compression));
    if (spec.predictor != 1)
        TIFFSetField(tif, TIFFTAG_PREDICTOR, uint16_t(spec.predictor));
    return tif;
}

}  // namespace

// Stores raw unchanged as tile 0, then reopens the file and lets libtiff decode it. Any failure,
// including a decode shorter than the tile size, gives an empty vector.
std::vector<uint8_t> decodeRawTileWithLibtiff(const TileSpec& spec, const std::vector<uint8_t>& raw) {
    TempFile file("raw.tif");
    TIFF* tif = openForWriting(spec, file.str());
    if (!tif)
        return {};
    const bool written = TIFFWriteRawTile(tif, 0, const_cast<uint8_t*>(raw.data()),
                                          tmsize_t(raw.size())) == tmsize_t(raw.size());
    TIFFClose(tif);
    if (!written)
        return {};
    tif = TIFFOpen(file.str().c_str(), "r");
    if (!tif)
        return {};
    // TIFFTileSize reports the decoded size of one tile, so the buffer fits exactly the bytes a
    // full decode must produce.
    std::vector<uint8_t> out(size_t(TIFFTileSize(tif)));
    const tmsize_t got = TIFFReadEncodedTile(tif, 0, out.data(), tmsize_t(out.size()));
    TIFFClose(tif);
    if (got != tmsize_t(out.size()))
        return {};
    return out;
}

// Has libtiff compress pixels as tile 0, then reads the stored bytes back without decoding. The
// result is the library's own encoding, or empty on failure.
std::vector<uint8_t> encodeTileWithLibtiff(const TileSpec& spec, const std::vector<uint8_t>& pixels) {
    TempFile file("encoded.tif");
    TIFF* tif = openForWriting(spec, file.str());
    if (!tif)
        return {};
    std::vector<uint8_t> copy = pixels;  // the library may difference in place
    const bool written = TIFFWriteEncodedTile(tif, 0, copy.data(), tmsize_t(copy.size())) >= 0;
    TIFFClose(tif);
    if (!written)
        return {};
    tif = TIFFOpen(file.str().c_str(), "r");
    if (!tif)
        return {};
    uint64_t* counts = nullptr;
    std::vector<uint8_t> out;
    if (TIFFGetField(tif, TIFFTAG_TILEBYTECOUNTS, &counts) && counts) {
        // The byte count recorded for tile 0 is the compressed length, so exactly those bytes are
        // read.
        out.resize(size_t(counts[0]));
        if (TIFFReadRawTile(tif, 0, out.data(), tmsize_t(out.size())) != tmsize_t(out.size()))
            out.clear();
    }
    TIFFClose(tif);
    return out;
}

std::vector<uint8_t> noiseBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    // Each byte is the top 8 bits of a 32-bit draw, so the same seed always gives the same bytes.
    for (auto& b : out)
        b = uint8_t(rng() >> 24);
    return out;
}

std::vector<uint8_t> rampBytes(size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = uint8_t((i / 7 + (i % 3) * 40) & 0xFF);
    return out;
}

}  // namespace lv_test

namespace lv_test {

// Smooth waves with a fine ripple, offset per sample so channels differ, clamped to [0, 1].
// Sixteen-bit samples are stored low byte first; any other depth gives one byte per sample. At x =
// y = s = 0 the value is 0.5, giving 127 in 8 bits and 32767 in 16 bits.
std::vector<uint8_t> makePixels(int width, int height, int samples, int bits) {
    std::vector<uint8_t> out;
    out.reserve(size_t(width) * height * samples * bits / 8);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int s = 0; s < samples; ++s) {
                const double v = 0.5 + 0.3 * std::sin(x * 0.05 + s * 1.7) * std::cos(y * 0.04 + s) +
                                 0.1 * std::sin((x + 3 * y) * 0.5 + s);
                if (bits == 16) {
                    const uint16_t u = uint16_t(std::clamp(v, 0.0, 1.0) * 65535);
                    out.push_back(uint8_t(u & 0xFF));
                    out.push_back(uint8_t(u >> 8));
                } else {
                    out.push_back(uint8_t(std::clamp(v, 0.0, 1.0) * 255));
                }
            }
    return out;
}

bool writeTiff(const std::string& path, std::vector<TiffPage> pages, bool bigtiff, bool bigEndian) {
    // The mode string's "8" asks libtiff for BigTIFF, and "b" or "l" picks big- or little-endian
    // byte order.
    const std::string mode = std::string(bigtiff ? "w8" : "w") + (bigEndian ? "b" : "l");
    TIFF* tif = TIFFOpen(path.c_str(), mode.c_str());
    if (!tif)
        return false;
    bool ok = true;
    // Pages arrive by value, so pixels generated for an empty page never reach the caller's list.
    for (TiffPage& p : pages) {
        if (p.pixels.empty())
            p.pixels = makePixels(p.width, p.height, p.samples, p.bits);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(p.width));
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(p.height));
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(p.bits));
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(p.samples));
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(p.photometric));
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, p.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(p.compression));
        if (p.predictor != 1)
            TIFFSetField(tif, TIFFTAG_PREDICTOR, uint16_t(p.predictor));
        if (p.samples == 4) {
            const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
        }
        if (p.subfileType >= 0)
            TIFFSetField(tif, TIFFTAG_SUBFILETYPE, uint32_t(p.subfileType));
        if (p.resolutionUnit) {
            TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, uint16_t(p.resolutionUnit));
            TIFFSetField(tif, TIFFTAG_XRESOLUTION, p.xResolution);
            TIFFSetField(tif, TIFFTAG_YRESOLUTION, p.yResolution);
        }
        // Bytes per pixel in the interleaved input, which holds whole bytes only for 8- and 16-bit
        // samples.
        const int bpp = p.samples * p.bits / 8;
        // Without tiles, each block is one scanline of one sample, so tw is the width and th is 1.
        // RowsPerStrip is set only in that case.
        if (p.separate) {
            // One plane of each sample, written as tiles or scanlines of that sample.
            const int sb = p.bits / 8;
            const int tw = p.tileWidth > 0 ? p.tileWidth : p.width;
            const int th = p.tileWidth > 0 ? p.tileHeight : 1;
            if (p.tileWidth > 0) {
                TIFFSetField(tif, TIFFTAG_TILEWIDTH, uint32_t(p.tileWidth));
                TIFFSetField(tif, TIFFTAG_TILELENGTH, uint32_t(p.tileHeight));
            } else if (p.rowsPerStrip > 0) {
                TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(p.rowsPerStrip));
            }
            std::vector<uint8_t> block(size_t(tw) * th * sb);
            for (int s = 0; s < p.samples && ok; ++s)
                for (int ty = 0; ty < p.height && ok; ty += th)
                    for (int tx = 0; tx < p.width && ok; tx += tw) {
                        // Zeroing pads partial tiles at the right and bottom edges.
                        std::fill(block.begin(), block.end(), 0);
                        for (int r = 0; r < th && ty + r < p.height; ++r)
                            for (int c = 0; c < tw && tx + c < p.width; ++c)
                                std::memcpy(block.data() + (size_t(r) * tw + c) * sb,
                                            p.pixels.data() + (size_t(ty + r) * p.width + tx + c) * bpp + s * sb,
                                            size_t(sb));
                        // Each call writes one sample's plane: the tile at (tx, ty), or scanline
                        // ty, with s as the plane number.
                        ok = p.tileWidth > 0
                                 ? TIFFWriteTile(tif, block.data(), uint32_t(tx), uint32_t(ty), 0, uint16_t(s)) >= 0
                                 : TIFFWriteScanline(tif, block.data(), uint32_t(ty), uint16_t(s)) >= 0;
                    }
        } else if (p.tileWidth > 0) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, uint32_t(p.tileWidth));
            TIFFSetField(tif, TIFFTAG_TILELENGTH, uint32_t(p.tileHeight));
            std::vector<uint8_t> tile(size_t(p.tileWidth) * p.tileHeight * bpp);
            for (int ty = 0; ty < p.height && ok; ty += p.tileHeight)
                for (int tx = 0; tx < p.width && ok; tx += p.tileWidth) {
                    std::fill(tile.begin(), tile.end(), 0);
                    for (int r = 0; r < p.tileHeight && ty + r < p.height; ++r) {
                        // Clips the copy at the right edge. A width of 100 with 64-wide tiles
                        // gives n = 36 at tx = 64.
                        const int n = std::min(p.tileWidth, p.width - tx);
                        std::memcpy(tile.data() + size_t(r) * p.tileWidth * bpp,
                                    p.pixels.data() + (size_t(ty + r) * p.width + tx) * bpp, size_t(n) * bpp);
                    }
                    ok = TIFFWriteTile(tif, tile.data(), uint32_t(tx), uint32_t(ty), 0, 0) >= 0;
                }
        } else {
            // Without rowsPerStrip, libtiff chooses the strip height.
            if (p.rowsPerStrip > 0)
                TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(p.rowsPerStrip));
            for (int r = 0; r < p.height && ok; ++r)
                ok = TIFFWriteScanline(tif, p.pixels.data() + size_t(r) * p.width * bpp, uint32_t(r), 0) >= 0;
        }
        // Once a write fails, later pages still run through the loop, but they write no data and
        // no directory.
        ok = ok && TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
    return ok;
}

bool tiffcp(const std::string& arguments, const std::string& in, const std::string& out) {
    // Paths are wrapped in single quotes for the shell, and the tool's error output is discarded.
    // Success means an exit status of 0.
    const std::string command = "tiffcp " + arguments + " '" + in + "' '" + out + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

// Scans tiles in order and stops at the first one where findBadHuffmanCode reports a nonzero
// offset, taken relative to the tile's stored start. It then overwrites the byte at that place
// with 0x7F and returns the tile's index. It returns -1 when no tile qualifies or the write fails.
int putBadHuffmanCodeInATile(const std::string& path) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif)
        return -1;
    std::vector<uint8_t> tables;
    uint32_t tablesSize = 0;
    void* tablesData = nullptr;
    // Shared JPEG tables are passed along when the file has them; otherwise null is passed.
    if (TIFFGetField(tif, TIFFTAG_JPEGTABLES, &tablesSize, &tablesData) && tablesData)
        tables.assign(static_cast<uint8_t*>(tablesData),
                      static_cast<uint8_t*>(tablesData) + tablesSize);
    uint64_t* offsets = nullptr;
    int tile = -1;
    uint64_t at = 0;
    if (TIFFIsTiled(tif) && TIFFGetField(tif, TIFFTAG_TILEOFFSETS, &offsets) && offsets) {
        for (uint32_t t = 0; t < TIFFNumberOfTiles(tif) && tile < 0; ++t) {
            // The buffer allows twice the decoded tile size plus 4096 bytes, so a compressed tile
            // larger than its decoded size still fits.
            std::vector<uint8_t> raw(size_t(TIFFTileSize(tif)) * 2 + 4096);
            const tmsize_t n = TIFFReadRawTile(tif, t, raw.data(), tmsize_t(raw.size()));
            if (n <= 0)
                continue;
            raw.resize(size_t(n));
            const BadHuffmanCode bad =
                findBadHuffmanCode(raw, tables.empty() ? nullptr : &tables);
            if (bad.offset != 0) {
                tile = int(t);
                at = offsets[t] + bad.offset;
            }
        }
    }
    TIFFClose(tif);
    if (tile < 0)
        return -1;
    // Opened only after libtiff has closed the file. Mode r+b changes the one byte and leaves the
    // rest of the file as it was.
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    const uint8_t byte = 0x7F;
    const bool written =
        f && std::fseek(f, long(at), SEEK_SET) == 0 && std::fwrite(&byte, 1, 1, f) == 1;
    if (f)
        std::fclose(f);
    return written ? tile : -1;
}

// Copies a tiled file tile by tile as raw bytes, halving tile number cut. A cut past the last tile
// gives a plain copy. Only the listed tags, plus the predictor when present, are carried over. The
// first failed read, write or tag stops the copy and returns false.
bool copyWithTileCut(const std::string& in, const std::string& out, uint32_t cut) {
    TIFF* from = TIFFOpen(in.c_str(), "r");
    if (!from)
        return false;
    TIFF* to = TIFFOpen(out.c_str(), "w");
    bool ok = to != nullptr && TIFFIsTiled(from);
    uint32_t u32 = 0;
    uint16_t u16 = 0;
    for (uint32_t tag : {TIFFTAG_IMAGEWIDTH, TIFFTAG_IMAGELENGTH, TIFFTAG_TILEWIDTH, TIFFTAG_TILELENGTH})
        ok = ok && TIFFGetField(from, tag, &u32) && TIFFSetField(to, tag, u32);
    for (uint32_t tag : {TIFFTAG_BITSPERSAMPLE, TIFFTAG_SAMPLESPERPIXEL, TIFFTAG_PHOTOMETRIC,
                         TIFFTAG_PLANARCONFIG, TIFFTAG_COMPRESSION})
        ok = ok && TIFFGetField(from, tag, &u16) && TIFFSetField(to, tag, u16);
    if (ok && TIFFGetField(from, TIFFTAG_PREDICTOR, &u16))
        TIFFSetField(to, TIFFTAG_PREDICTOR, u16);
    uint64_t* counts = nullptr;
    ok = ok && TIFFGetField(from, TIFFTAG_TILEBYTECOUNTS, &counts) && counts;
    for (uint32_t t = 0; ok && t < TIFFNumberOfTiles(from); ++t) {
        std::vector<uint8_t> bytes(size_t(counts[t]));
        ok = TIFFReadRawTile(from, t, bytes.data(), tmsize_t(bytes.size())) == tmsize_t(bytes.size());
        if (t == cut)
            bytes.resize(bytes.size() / 2);
        // A read failure is not overwritten here, because ok stays false and the loop ends.
        ok = ok && TIFFWriteRawTile(to, t, bytes.data(), tmsize_t(bytes.size())) == tmsize_t(bytes.size());
    }
    if (to)
        TIFFClose(to);
    TIFFClose(from);
    return ok;
}

// Changes only the photometric tag. The directory is rewritten rather than the image data.
bool relabelPhotometric(const std::string& path, int photometric) {
    TIFF* tif = TIFFOpen(path.c_str(), "r+");
    if (!tif)
        return false;
    const bool ok = TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(photometric)) &&
                    TIFFRewriteDirectory(tif);
    TIFFClose(tif);
    return ok;
}

namespace {

std::vector<uint8_t> bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file gives an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool putBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

// The first directory's entry of the tag in a classic little-endian file; null when none.
uint8_t* firstEntry(std::vector<uint8_t>& f, uint16_t tag) {
    // Checks only byte 0 and byte 2, which is enough for classic little-endian files. The
    // directory offset comes from bytes 4 to 7.
    if (f.size() < 8 || f[0] != 'I' || f[2] != 42)
        return nullptr;
    const size_t ifd = size_t(f[4] | f[5] << 8 | f[6] << 16 | uint32_t(f[7]) << 24);
    if (ifd + 2 > f.size())
        return nullptr;
    const size_t entries = size_t(f[ifd] | f[ifd + 1] << 8);
    // The bound requires the whole 12-byte entry to lie in the file. With the directory at 8,
    // entry 0 needs a file of at least 22 bytes.
    for (size_t i = 0; i < entries && ifd + 14 + 12 * i <= f.size(); ++i) {
        uint8_t* e = &f[ifd + 2 + 12 * i];
        if ((e[0] | e[1] << 8) == tag)
            return e;
    }
    return nullptr;
}

void putLe32(uint8_t* at, uint32_t v) {
    for (int k = 0; k < 4; ++k)
        at[k] = uint8_t(v >> (8 * k));
}

}  // namespace

// Turns the entry into a single value of type held in the value field, whatever it held before. A
// SHORT keeps its low 16 bits, which little-endian order puts in the field's first two bytes.
bool setFirstDirectoryValue(const std::string& path, uint16_t tag, uint16_t type, uint32_t value) {
    std::vector<uint8_t> f = bytesOf(path);
    uint8_t* e = firstEntry(f, tag);
    if (!e)
        return false;
    e[2] = uint8_t(type);
    e[3] = uint8_t(type >> 8);
    putLe32(e + 4, 1);
    putLe32(e + 8, type == TIFF_SHORT ? (value & 0xFFFF) : value);
    return putBytes(path, f);
}

// Changes the count alone and leaves the type and value field as they were, so the count need not
// match the stored data.
bool setFirstDirectoryCount(const std::string& path, uint16_t tag, uint32_t count) {
    std::vector<uint8_t> f = bytesOf(path);
    uint8_t* e = firstEntry(f, tag);
    if (!e)
        return false;
    putLe32(e + 4, count);
    return putBytes(path, f);
}

namespace {

// Rewrites the frame header (FF C0) of stored strip or tile n in place: patch gets the
// header's bytes from its marker on, at least 12 of them.
bool patchStoredFrame(const std::string& path, uint32_t n,
                      const std::function<void(uint8_t*)>& patch) {
    // Takes strip or tile n's place from libtiff, closes the file, then edits the whole file as
    // bytes. Only the first FF C0 that has 12 bytes after it within the stored bytes is patched.
    // Without one, or when n is out of range, the file is left unchanged and false is returned.
    uint64_t offset = 0, count = 0;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif)
        return false;
    const bool tiled = TIFFIsTiled(tif);
    uint64_t* offsets = nullptr;
    uint64_t* counts = nullptr;
    const bool listed =
        TIFFGetField(tif, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) &&
        TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) &&
        n < (tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif));
    if (listed) {
        offset = offsets[n];
        count = counts[n];
    }
    TIFFClose(tif);
    std::vector<uint8_t> f = bytesOf(path);
    // A range that runs past the end of the file is refused rather than read.
    if (!listed || offset + count > f.size())
        return false;
    for (uint64_t p = offset; p + 12 < offset + count; ++p)
        if (f[p] == 0xFF && f[p + 1] == 0xC0) {
            patch(&f[p]);
            return putBytes(path, f);
        }
    return false;
}

}  // namespace

// Byte 11 packs the first component's horizontal factor in the high nibble and its vertical factor
// in the low nibble; 0x22 means 2 by 2.
bool resampleStoredFrame(const std::string& path, uint32_t n, uint8_t factors) {
    // FF C0, length, precision, height, width, count, id, HV
    return patchStoredFrame(path, n, [factors](uint8_t* frame) { frame[11] = factors; });
}

bool setStoredFrameHeight(const std::string& path, uint32_t n, uint16_t rows) {
    // The frame height is big-endian at bytes 5 and 6. For example, rows 300 gives 0x01 and 0x2C.
    return patchStoredFrame(path, n, [rows](uint8_t* frame) {
        frame[5] = uint8_t(rows >> 8);
        frame[6] = uint8_t(rows & 0xFF);
    });
}

// Uses libtiff's RGBA reader with the top row first. One sample keeps only red; otherwise red,
// green and blue are kept and alpha is dropped. A failed read gives an empty vector.
std::vector<uint8_t> libtiffDecode(const std::string& path, int samples) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif)
        return {};
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    std::vector<uint32_t> raster(size_t(w) * h);
    std::vector<uint8_t> out;
    if (TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) {
        for (uint32_t p : raster) {
            if (samples == 1)
                out.push_back(uint8_t(TIFFGetR(p)));
            else
                out.insert(out.end(), {uint8_t(TIFFGetR(p)), uint8_t(TIFFGetG(p)), uint8_t(TIFFGetB(p))});
        }
    }
    TIFFClose(tif);
    return out;
}

}  // namespace lv_test
