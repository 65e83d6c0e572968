// Looking inside JPEG streams without decoding them: the marker walk, the frame header and
// its sampling, the quantisation and Huffman tables, identifier and frame-size rewrites,
// tables-only streams, headers for raw scan data, table comparison and the quality estimate.
// Everything here works on compressed bytes and reads them as outside input: every length
// is checked against its segment and the stream before it is used.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

struct jpeg_decompress_struct;
class vd_raw_tile;

// Marker codes (the byte after FF).
namespace vd_jpeg_marker {
inline constexpr uint8_t SOF0 = 0xC0, SOF1 = 0xC1, SOF2 = 0xC2, SOF9 = 0xC9, SOF10 = 0xCA;
inline constexpr uint8_t DHT = 0xC4, SOI = 0xD8, EOI = 0xD9, SOS = 0xDA, DQT = 0xDB,
                         DNL = 0xDC, DRI = 0xDD, APP0 = 0xE0, TEM = 0x01;
}  // namespace vd_jpeg_marker

// One step of the marker walk.
struct vd_jpeg_segment {
    uint8_t marker = 0;
    uint32_t markerPos = 0;    // offset of the marker byte (the byte after FF)
    bool hasLength = false;    // false for TEM, RSTn, SOI and EOI
    uint32_t lengthPos = 0;    // offset of the 16-bit length field
    uint32_t length = 0;       // the length field's value (counts itself)
    uint32_t end = 0;          // offset just past the segment (or past the marker)
};

// The marker walk over outside bytes. Looks for FF, passes over fill bytes (FF FF) and
// stuffed zeros (FF 00), and hands out each marker with its segment. A segment whose length
// is below 2 or runs past the end of the data ends the walk, as does the end of the data.
class vd_jpeg_marker_walker {
public:
    vd_jpeg_marker_walker(const uint8_t* data, uint32_t length) : data_(data), length_(length) {}
    bool next(vd_jpeg_segment* seg);

private:
    const uint8_t* data_;
    uint32_t length_;
    uint32_t pos_ = 0;
};

struct vd_jpeg_stream_info {
    struct Component {
        uint8_t h = 0, v = 0;       // sampling factors
        uint8_t id = 0;             // identifier in the frame header
        uint8_t wantedId = 0;       // identifier a rewrite gives it
        uint8_t quantIndex = 0;
    };

    // The stream's bytes, not owned: the caller keeps them alive. After a rewrite
    // (guessColorFromIds, patchFrameSize) this points at the record's own copy, because
    // source tiles are shared read-only between threads and must never be written.
    const uint8_t* data = nullptr;
    uint32_t length = 0;

    bool valid = false;
    int32_t componentCount = 0;
    int32_t maxH = 0, maxV = 0;
    int32_t restartInterval = 0;
    std::array<Component, 4> components{};
    std::vector<uint8_t> output;         // streams written by writeTablesStream/rebuildStream
    uint32_t sofPosition = 0;            // offset of the frame header's length field; 0 = none
    int32_t subsampling = 5;
    int32_t colorCode = -1;
    std::array<std::vector<uint16_t>, 4> quantTables;  // 64 values each, natural order
    std::array<std::vector<uint8_t>, 4> dcTables;      // 0, 16 counts, then the symbols
    std::array<std::vector<uint8_t>, 4> acTables;
    std::vector<uint8_t> dqtBytes, dhtBytes, sosBytes;
    uint16_t width = 0, height = 0;
    bool jfif = false;

    vd_jpeg_stream_info() = default;
    vd_jpeg_stream_info(const vd_jpeg_stream_info& other);
    vd_jpeg_stream_info& operator=(const vd_jpeg_stream_info& other);

    void init();
    void parse(bool rewriteIds);
    void scanMarkers(const uint8_t* bytes, uint32_t len);
    // Names components 0, 1, 2 so that decoders trusting the ids see their colour: RGB
    // when unsampled, else YCbCr. In a file that declares its tiles YCbCr (a TIFF's
    // PhotometricInterpretation), every such tile is YCbCr, as readers of that file take it.
    void guessColorFromIds(bool declaredYCbCr = false);
    bool patchFrameSize(int width, int height);
    bool writeTablesStream();
    bool rebuildStream(int width, int height, int colorCode);
    std::vector<uint16_t> getQuantTable(int i) const;
    std::vector<uint8_t> getDCTable(int i) const;
    std::vector<uint8_t> getACTable(int i) const;
    bool tablesEqual(const vd_jpeg_stream_info& other) const;

    // True when data points at the record's own copy of the bytes.
    bool ownsBytes() const { return data != nullptr && data == held_.data(); }

private:
    // Empties the quantisation and Huffman tables and the segment bytes kept from a parse.
    void clearTables();
    // Replaces output with SOI and the kept DQT and DHT segments.
    void startOutputWithTables();
    void takeCopy();
    void readFrameHeader(const vd_jpeg_segment& seg, bool* bad);
    void deriveFromFrame();

    std::vector<uint8_t> held_;  // the copy that rewrites go into
};

// Compares the Huffman tables of a parsed stream with those of another stream's bytes.
bool tablesMatchStream(const vd_jpeg_stream_info& info, const uint8_t* bytes, uint32_t length);

// Gives a complete stream held in writable bytes the component identifiers that
// guessColorFromIds finds for it, so that decoders trusting the identifiers see the colour
// space they imply (unsampled components 0, 1, 2 are RGB, unless the file holding the
// stream declares its tiles YCbCr).
void guessColorIdsInPlace(uint8_t* bytes, uint32_t length, bool declaredYCbCr = false);

// Writes src without its tables into dst (capacity dstCap, at least srcLen). With
// dropFrameHeader false: DQT, DNL and DHT dropped (an abbreviated stream for a separate
// tables stream). With it true: DQT, DNL and the frame header dropped, DHT kept; the result
// is then whether src carried a DHT (*written is set either way). False, with *written
// untouched, when the source ends before a scan header or end of image, or the destination
// is too small.
bool stripJpegTablesBytes(const uint8_t* src, uint32_t srcLen, uint8_t* dst, uint32_t dstCap,
                          bool dropFrameHeader, uint32_t* written);
// The same from a source tile into the destination's already allocated bytes (at least the
// source's size), whose size becomes the bytes written.
bool stripJpegTables(vd_raw_tile* source, vd_raw_tile* destination, bool dropFrameHeader);

// The IJG quality 1-100 whose scaled standard luminance table is closest to the given
// table (natural order); ties go to the higher quality.
int estimateJpegQualityFromTable(const uint16_t table[64]);
// The same for quantisation table 0 of a decompressor whose header has been read; 0 when
// it has no table 0.
int estimateJpegQuality(const jpeg_decompress_struct* cinfo);

// The JPEG standard's zig-zag to natural order mapping (Annex A).
extern const uint8_t kJpegNaturalOrder[64];
// The standard luminance quantisation table (Annex K, table K.1), natural order.
extern const uint16_t kJpegStdLuminanceQuant[64];
