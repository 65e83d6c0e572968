// JPEG fixtures made by the tests themselves with libjpeg.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <jpeglib.h>

namespace lv_test {

struct JpegSpec {
    int width = 64;
    int height = 48;
    J_COLOR_SPACE input = JCS_RGB;     // JCS_RGB, JCS_GRAYSCALE or JCS_CMYK
    J_COLOR_SPACE stored = JCS_YCbCr;  // colour space written into the file
    int quality = 75;
    bool forceBaseline = true;
    int h[4] = {2, 1, 1, 1};  // sampling factors per component
    int v[4] = {2, 1, 1, 1};
    int ids[4] = {-1, -1, -1, -1};  // component identifiers; -1 keeps the library's
    int restartInterval = 0;        // in MCUs
    bool optimize = false;
    bool progressive = false;
    bool scanPerComponent = false;  // one sequential scan for each component
    bool arithmetic = false;  // arithmetic coding instead of Huffman coding
    bool jfif = true;
    int densityUnit = 0;
    int xDensity = 1;
    int yDensity = 1;
};

// Deterministic test pixels: smooth gradients with some texture, interleaved.
std::vector<uint8_t> testPixels(int width, int height, int channels);

// Encodes testPixels (or the given pixels) with the given encoder settings.
std::vector<uint8_t> makeJpeg(const JpegSpec& spec, const std::vector<uint8_t>* pixels = nullptr);

// A tables-only stream (SOI, DQT, DHT, EOI) as the library writes it for those settings.
std::vector<uint8_t> makeTablesOnly(const JpegSpec& spec);

// Decodes with libjpeg to the given output colour space; empty on failure. An optional
// tables stream is read first (for abbreviated streams).
std::vector<uint8_t> decodeJpeg(const std::vector<uint8_t>& bytes, J_COLOR_SPACE out,
                                int* width = nullptr, int* height = nullptr,
                                const std::vector<uint8_t>* tables = nullptr);

// One byte of a baseline stream's scan data set to 0x7F, where that makes a code that no
// Huffman table holds and no other damage: the library, checking every code, warns of that
// bad code and of nothing else; the scan still ends where it should, so nothing but the code
// shows it. The first such byte from the middle of the scan data on; `tables` are read first
// for an abbreviated stream.
struct BadHuffmanCode {
    size_t offset = 0;  // of the byte in the stream; 0 when no byte does
    int mcuRow = -1;    // the MCU row the library meets the code in
};
BadHuffmanCode findBadHuffmanCode(const std::vector<uint8_t>& bytes,
                                  const std::vector<uint8_t>* tables = nullptr);

// The stream with that byte set; empty when there is none.
std::vector<uint8_t> withBadHuffmanCode(std::vector<uint8_t> bytes);

// A baseline grey stream whose DC coefficients run past what 8-bit samples give, as
// tools/make_wide_dc_jpeg.py writes it: every quantisation step 1, blocks flat, their DC in a
// diagonal ramp of -800 to 800 with every seventh diagonal at peak (decoded white, clamped),
// under Huffman tables written for it (DC sizes up to 15). Decoders read it; an encoder's
// tables cannot code its DC differences again.
std::vector<uint8_t> makeWideDcGreyJpeg(int width, int height, int peak = 3000);

// The marker codes of a stream in order, segment by segment, up to and including the scan
// header or end of image: a plain list for assertions.
std::vector<uint8_t> markersOf(const std::vector<uint8_t>& bytes);

// The damages a stored tile can have that a copying run must find before it copies the
// tile: each leaves a stream that starts and ends as a tile does, and that the library
// refuses to decode, for the reason given (part of its message).
struct TileDamage {
    const char* name;
    const char* reason;
};
extern const TileDamage kTileDamages[10];

// Damages to a tile's header that the copy check finds from its markers alone, for the
// reason given (what the check says): the tile replaced by its start and end markers, its
// JFIF segment running over its tables and frame header, and a zero step in its first
// quantisation table, which decodes but makes any encoder given its tables divide by zero.
extern const TileDamage kHeaderDamages[3];

// A baseline tile with that damage (by name, of either list); empty when the tile has no
// place for it. The header segments before the frame header's end are left as they are,
// except by the header damages.
std::vector<uint8_t> damagedTile(const std::vector<uint8_t>& tile, const std::string& damage);

// Where a baseline tile's entropy-coded data start and where its end marker stands (0, 0
// when it has no scan).
std::pair<size_t, size_t> scanDataOf(const std::vector<uint8_t>& tile);

// Where a tile's frame header ends: a stored form that keeps the headers apart from the
// rest splits there.
size_t frameHeaderEnd(const std::vector<uint8_t>& tile);

}  // namespace lv_test
