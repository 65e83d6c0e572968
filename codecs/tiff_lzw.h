// The TIFF LZW coder in both directions, and the horizontal differencing predictor that
// goes with it: LVX tiles and strips are written with it, and LZW tiles of slide files are
// decoded with it. Codes are 9 to 12 bits, most significant bit first, with the early width
// change TIFF readers expect; 256 is Clear and 257 is end of information.
//
// Decoding reads outside bytes: nothing is written outside the caller's expected length and
// nothing is read outside the given bytes, whatever the stream holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One coder belongs to one thread; its buffers are sized once per tile and reused.
class vd_lzw_coder {
public:
    static constexpr uint16_t kClear = 256;
    static constexpr uint16_t kEOI = 257;
    static constexpr uint16_t kFirstFree = 258;

    // ---- Encoding ----

    // Sizes the encoder for n input bytes, for the worst case: every byte its own code at
    // the widest width, with every Clear the dictionary's refills can force. False when
    // memory runs out.
    bool lzwReserveBuffers(size_t n);
    // lzwEncode then lzwPackCodes; the packed bytes are in encodedBytes().
    bool lzwEncodeAndPack(size_t n, const uint8_t* input, size_t* byteCount);
    // Builds the code list of n input bytes.
    bool lzwEncode(const uint8_t* input, size_t n, size_t* codeCount);
    // Packs the first codeCount codes of the list into the output bytes; the count is
    // exact (the last byte is zero-padded).
    bool lzwPackCodes(size_t codeCount, size_t* byteCount);
    void lzwResetDictionary();

    const uint8_t* encodedBytes() const { return packed_.data(); }
    const std::vector<uint16_t>& codes() const { return codes_; }

    // ---- Decoding ----

    // Sizes the decoder for n decoded bytes (at most 4 GiB); its buffers are kept for the
    // next tile.
    bool lzwDecoderInit(size_t n);
    // Decodes rows x rowBytes bytes (at most what lzwDecoderInit was given) from the input:
    // codes up to EOI, the end of the input (a partial code there is dropped) or twice as
    // many codes as bytes expected. The bytes are in decodedBytes(); a stream that ends
    // early leaves the rest zero. False on a missing leading Clear, a code the table
    // cannot have yet, or a table overflow.
    bool lzwDecodeTile(const uint8_t* input, size_t length, size_t rows, size_t rowBytes);

    uint8_t* decodedBytes() { return decoded_.data(); }
    // Bytes the last successful lzwDecodeTile produced (at most its rows x rowBytes).
    size_t decodedLength() const { return produced_; }

private:
    struct Node {
        uint8_t byte;
        uint16_t child, smaller, larger;  // 0 = none (node 0 is never anyone's extension)
    };
    // A decoded string stands in the output already: where it starts, and its length.
    struct Entry {
        uint32_t offset;
        uint16_t length;
    };
    // Bytes after the expected length that short strings are copied through in one move.
    static constexpr size_t kDecodeSlack = 16;

    bool expand(const uint8_t* input, size_t length, size_t target, size_t* written);

    // Encoder.
    std::vector<uint8_t> packed_;
    std::vector<uint16_t> codes_;
    std::vector<Node> dict_;
    size_t inputCapacity_ = 0;

    // Decoder.
    std::vector<uint8_t> decoded_;
    std::vector<Entry> table_;
    size_t expected_ = 0;
    size_t produced_ = 0;
};

// Horizontal differencing, row by row in place; the stride is the samples per pixel. A row
// no longer than one pixel is left as it is. 16-bit samples are in the machine's order.
void tiffPredictorEncode8(uint8_t* row, size_t rowBytes, int samplesPerPixel);
void tiffPredictorEncode16(uint16_t* row, size_t samples, int samplesPerPixel);
// Horizontal accumulation: the inverse of the above.
void tiffPredictorDecode8(uint8_t* row, size_t rowBytes, int samplesPerPixel);
void tiffPredictorDecode16(uint8_t* row, size_t rowBytes, int samplesPerPixel);
// Turns every 16-bit sample of count bytes round (to or from the other byte order).
void swapSamples16(uint8_t* bytes, size_t count);
// What a reader undoes after decoding a tile's LZW stream, as libtiff does: 16-bit samples
// put in the machine's order when swap is set, then the horizontal predictor (2) row by row.
void tiffUndoAfterLzw(uint8_t* pixels, size_t rows, size_t rowBytes, int samplesPerPixel,
                      int sampleBytes, int predictor, bool swap);

// Puts one plane of a separate-planes image (one sample a pixel, 8- or 16-bit) in its place
// among the interleaved samples of out.
void interleavePlane(const uint8_t* plane, size_t pixels, int sampleBytes, int samples,
                     int sample, uint8_t* out);

// How the samples of one LZW-coded tile or strip lie, as its directory states them.
struct vd_lzw_layout {
    size_t width = 0;           // pixels a row
    size_t rows = 0;            // rows the stored data holds
    int samples = 1;            // samples a pixel
    int sampleBytes = 1;        // 1 or 2
    int predictor = 1;          // 1 none, 2 horizontal differencing
    bool swap = false;          // 16-bit samples stored in the other byte order
    bool separatePlanes = false;  // one stream a sample, each holding one plane

    int streams() const { return separatePlanes ? samples : 1; }
    size_t rowBytes() const { return width * size_t(samples) * size_t(sampleBytes); }
    size_t bytes() const { return rowBytes() * rows; }
};

// Most streams one tile or strip has: one a sample of RGBA in separate planes.
constexpr int kMaxLzwStreams = 4;

// The stream's codes are in the order of early writers (least significant bit first),
// which this coder does not decode.
inline bool lzwOldStyle(const uint8_t* bytes, size_t length) {
    return length >= 2 && bytes[0] == 0 && (bytes[1] & 1);
}

// Stored bytes of one stream.
struct vd_lzw_stream {
    const uint8_t* bytes = nullptr;
    size_t length = 0;
};

// The decode of a TIFF reader's LZW tiles and strips: every stream must decode whole (one
// cut short is refused, never padded), 16-bit samples are put in the machine's order, the
// predictor is undone and the planes of a separate-planes image are interleaved. One per
// thread; its buffers are kept from tile to tile.
class vd_lzw_tile_decoder {
public:
    // Decodes layout.streams() streams (at most kMaxLzwStreams) into layout.bytes()
    // interleaved bytes, in pixels().
    // False with the reason in why (one line, no line end) when a stream does not decode
    // whole; the codes of early writers (least significant bit first) are not decoded.
    bool decode(const vd_lzw_layout& layout, const vd_lzw_stream* streams, std::string* why);
    uint8_t* pixels() { return pixels_; }

private:
    vd_lzw_coder coder_;
    std::vector<uint8_t> interleaved_;
    uint8_t* pixels_ = nullptr;
};

// Most stored bytes an LZW stream of n decoded bytes needs: every byte its own 12-bit code,
// with a Clear per dictionary refill, the leading Clear and the EOI. The stream ends within
// them, so reading more would only read bytes the decode never looks at.
inline uint64_t lzwStoredBound(uint64_t n) {
    return n + n / 2 + n / 1024 + 64;
}
