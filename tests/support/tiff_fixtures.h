// TIFF fixtures made by the tests themselves with libtiff: one-tile files written from raw
// bytes of ours and read back through the library's decoders, or written through the
// library's encoders and read back raw.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace lv_test {

// A file path in a fresh temporary folder, removed with the folder when the object goes.
class TempFile {
public:
    explicit TempFile(const std::string& name);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path folder_, path_;
};

struct TileSpec {
    int width = 16;   // tile and image size (one tile); a multiple of 16
    int height = 16;
    int samples = 3;
    int bits = 8;
    int compression = 1;  // TIFF Compression tag
    int predictor = 1;
};

// Writes a one-tile TIFF whose tile holds `raw` exactly as given (already compressed with
// spec.compression) and reads tile 0 back through TIFFReadEncodedTile. Empty when the
// library refuses the file or the tile.
std::vector<uint8_t> decodeRawTileWithLibtiff(const TileSpec& spec, const std::vector<uint8_t>& raw);

// Encodes `pixels` (packed rows) as tile 0 of a one-tile TIFF with the library's own codec
// for spec.compression and predictor, and returns the stored bytes (TIFFReadRawTile).
std::vector<uint8_t> encodeTileWithLibtiff(const TileSpec& spec, const std::vector<uint8_t>& pixels);

// Deterministic bytes: random noise (incompressible), or a smooth ramp.
std::vector<uint8_t> noiseBytes(size_t n, uint32_t seed);
std::vector<uint8_t> rampBytes(size_t n);

}  // namespace lv_test

namespace lv_test {

// A whole image written with the library, one directory per entry of `pages`.
struct TiffPage {
    int width = 64;
    int height = 48;
    int samples = 3;
    int bits = 8;
    int photometric = 2;   // RGB
    int compression = 1;
    int predictor = 1;     // 2: horizontal differencing (LZW)
    int tileWidth = 0;     // 0: strips
    int tileHeight = 0;
    int rowsPerStrip = 16; // 0: tag left out
    bool separate = false;
    int subfileType = -1;  // -1: tag left out
    int resolutionUnit = 0;  // 0: no resolution tags
    float xResolution = 0, yResolution = 0;
    std::vector<uint8_t> pixels;  // packed, samples x bits; empty: made by makePixels
};

// Deterministic smooth pixels with texture for a page's layout (16-bit samples in the
// machine's order).
std::vector<uint8_t> makePixels(int width, int height, int samples, int bits);

// Writes the pages; false when the library refuses. `bigtiff` writes BigTIFF, `bigEndian`
// the big-endian byte order.
bool writeTiff(const std::string& path, std::vector<TiffPage> pages, bool bigtiff = false,
               bool bigEndian = false);

// Runs tiffcp with the arguments between the input and the output; false when it fails.
bool tiffcp(const std::string& arguments, const std::string& in, const std::string& out);

// Sets the byte of the first tile of a tiled JPEG TIFF that lv_test::findBadHuffmanCode
// finds in it (the tile read after the file's JPEG tables): a code no Huffman table holds,
// and no other damage. The tile's number, or -1 when no tile has such a byte.
int putBadHuffmanCodeInATile(const std::string& path);

// Copies the first directory of a tiled TIFF with the stored bytes of tile `cut` cut to
// half: a tile whose stream ends early. False when the library refuses.
bool copyWithTileCut(const std::string& in, const std::string& out, uint32_t cut);

// Gives the file's first directory another PhotometricInterpretation, its data unchanged.
bool relabelPhotometric(const std::string& path, int photometric);

// Entries of the first directory of a classic little-endian TIFF rewritten in place: as one
// value of the type (SHORT or LONG), or only the count of one whose values lie elsewhere
// (JPEGTables cut short). False when the file has no such entry.
bool setFirstDirectoryValue(const std::string& path, uint16_t tag, uint16_t type, uint32_t value);
bool setFirstDirectoryCount(const std::string& path, uint16_t tag, uint32_t count);

// Gives the first component in the frame header of stored strip or tile n of the first
// directory the sampling factors (h << 4 | v), the data unchanged. False when it has none.
bool resampleStoredFrame(const std::string& path, uint32_t n, uint8_t factors);
// Sets the frame height its stored strip or tile n declares, in place.
bool setStoredFrameHeight(const std::string& path, uint32_t n, uint16_t rows);

// What libtiff itself decodes the file to (TIFFReadRGBAImage), as RGB (samples 3) or grey
// (samples 1), top row first; empty when it cannot.
std::vector<uint8_t> libtiffDecode(const std::string& path, int samples);

}  // namespace lv_test
