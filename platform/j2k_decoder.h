// The JPEG 2000 decoder: our own reading of the JP2 boxes, the codestream's main header and
// its tile-part index, over a bounded range of any random-access byte source, and decoding
// of one tile (or the whole image) at a resolution reduction through OpenJPEG.
//
// Parsing is ours so that every length, count and size a file states is checked before
// anything is allocated on its word, and so that a tile can be handed to the codec as a
// small codestream of its own (main header, the tile's tile-parts, EOC). Decoding makes a
// codec per call over bytes in memory: calls share nothing, so tiles decode in parallel.
// The source is read only by the parse and fetch calls, which the owner serialises.
//
// Errors are return values with a one-line reason; nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vd_platform {

// Random-access bytes: a file's stream, a tile held in memory.
class vd_j2k_source {
public:
    virtual ~vd_j2k_source() = default;
    // Reads exactly count bytes at offset; false when fewer are there.
    virtual bool readAt(uint64_t offset, void* buffer, size_t count) = 0;
    // Total length in bytes.
    virtual uint64_t size() = 0;
};

// A block of memory the caller keeps alive.
class vd_j2k_memory_source : public vd_j2k_source {
public:
    vd_j2k_memory_source(const uint8_t* bytes, size_t length) : bytes_(bytes), length_(length) {}
    bool readAt(uint64_t offset, void* buffer, size_t count) override;
    uint64_t size() override { return length_; }

private:
    const uint8_t* bytes_;
    size_t length_;
};

struct vd_j2k_range {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// Enumerated colour spaces of the colour specification box.
inline constexpr uint32_t kJ2KColourSRGB = 16;
inline constexpr uint32_t kJ2KColourGrey = 17;
inline constexpr uint32_t kJ2KColourSYCC = 18;

// What a file's boxes say. A bare codestream has no boxes: jp2 false, the codestream the
// whole range, the rest empty.
struct vd_j2k_boxes {
    bool jp2 = false;
    vd_j2k_range codestream;
    // Image header box.
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t components = 0;
    uint32_t bitsPerComponent = 0;  // as stored: 255 means per component
    // Colour specification box: the enumerated colour space, 0 when not given by one.
    uint32_t colourSpace = 0;
    bool iccProfile = false;
    bool palette = false;             // pclr
    bool channelDefinition = false;   // cdef
};

// Finds the codestream in range: a bare codestream (it starts with SOC) or the contiguous
// codestream box of a JP2 file, whose header box it reads. Box lengths may be 64-bit or run
// to the end of their container; none may pass it.
bool readJ2KBoxes(vd_j2k_source* source, vd_j2k_range range, vd_j2k_boxes* out,
                  std::string* error);

struct vd_j2k_component {
    uint32_t dx = 1;  // sub-sampling on the reference grid
    uint32_t dy = 1;
    int precision = 8;
    bool isSigned = false;
    int levels = 0;  // decomposition levels, from COD or the component's COC
};

// Checked limits on what a codestream may state before anything is allocated for it.
inline constexpr uint32_t kJ2KMaxTiles = 65535;
inline constexpr uint32_t kJ2KMaxComponents = 16;
inline constexpr int kJ2KMaxPrecision = 31;  // what a 32-bit plane holds
inline constexpr uint32_t kJ2KMaxTileParts = 1u << 20;

struct vd_j2k_rect {
    uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // on the reference grid, x1 and y1 excluded
    uint32_t width() const { return x1 - x0; }
    uint32_t height() const { return y1 - y0; }
};

// The main header's facts. Every field has been checked against the limits above.
struct vd_j2k_header {
    vd_j2k_range codestream;
    uint32_t xsiz = 0, ysiz = 0, xosiz = 0, yosiz = 0;      // SIZ image area
    uint32_t xtsiz = 0, ytsiz = 0, xtosiz = 0, ytosiz = 0;  // SIZ tile grid
    uint32_t tilesAcross = 0;
    uint32_t tilesDown = 0;
    std::vector<vd_j2k_component> components;
    int levels = 0;            // COD's decomposition levels
    bool mct = false;          // COD's multiple component transform
    bool packedHeaders = false;  // PPM: packet headers of every tile in the main header
    // The main header as a tile's own codestream starts: SOC up to the first SOT, without
    // the markers that index the whole codestream (TLM, PLM).
    std::vector<uint8_t> mainHeader;
    uint64_t firstTilePart = 0;  // absolute offset of the first SOT

    uint32_t imageWidth() const { return xsiz - xosiz; }
    uint32_t imageHeight() const { return ysiz - yosiz; }
    uint32_t tileCount() const { return tilesAcross * tilesDown; }
    // The smallest component's decomposition levels: the deepest reduction every
    // component can be decoded at.
    int minLevels() const;
    // The tile's area on the reference grid, clipped to the image; empty for a bad index.
    vd_j2k_rect tileRect(uint32_t tile) const;
    // Size of a component's samples of an area at a reduction (ceil divisions, as the
    // codec computes them).
    static uint32_t reducedSpan(uint32_t a0, uint32_t a1, uint32_t sub, int reduction);
};

// Reads SOC, SIZ and every marker up to the first SOT of the codestream in range.
bool readJ2KHeader(vd_j2k_source* source, vd_j2k_range codestream, vd_j2k_header* out,
                   std::string* error);

// Where each tile's tile-parts are, in codestream order.
struct vd_j2k_tile_index {
    struct Part {
        uint64_t offset = 0;  // absolute, at the SOT marker
        uint64_t length = 0;  // SOT to the end of its data
    };
    std::vector<std::vector<Part>> tiles;  // by tile index
};

// Walks the SOT markers from the first tile-part. A tile-part that passes the codestream
// ends the walk (the tiles it leaves out have no data); a malformed SOT fails the index.
bool indexJ2KTileParts(vd_j2k_source* source, const vd_j2k_header& header,
                       vd_j2k_tile_index* out, std::string* error);

// The tile's own codestream: the main header, the tile's tile-parts in order, EOC. With
// packed packet headers (PPM) a tile cannot be cut out: the whole codestream is read.
bool fetchJ2KTile(vd_j2k_source* source, const vd_j2k_header& header,
                  const vd_j2k_tile_index& index, uint32_t tile, std::vector<uint8_t>* out,
                  std::string* error);

// One decoded component: 32-bit samples as the codec leaves them (no level shift).
struct vd_j2k_plane {
    const int32_t* samples = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t dx = 1;
    uint32_t dy = 1;
    int precision = 8;
    bool isSigned = false;
};

// The decoded components of one call; owns the codec's image.
class vd_j2k_planes {
public:
    vd_j2k_planes();
    ~vd_j2k_planes();
    vd_j2k_planes(const vd_j2k_planes&) = delete;
    vd_j2k_planes& operator=(const vd_j2k_planes&) = delete;

    int count() const { return int(planes_.size()); }
    const vd_j2k_plane& plane(int i) const { return planes_[size_t(i)]; }
    // The codestream's multiple component transform was undone: three colour planes.
    bool mct = false;
    void clear();

private:
    friend struct vd_j2k_decode_access;
    struct Image;
    std::unique_ptr<Image> image_;
    std::vector<vd_j2k_plane> planes_;
};

struct vd_j2k_decode_options {
    int reduction = 0;  // 0: full resolution; each step halves
    int threads = 1;    // the codec's own threads for this call
};

// A part of a tile at a reduction, in samples of the reduced tile from its top-left corner
// (x1 and y1 excluded).
struct vd_j2k_region {
    uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Decodes one tile of a codestream in memory (the tile's own, from fetchJ2KTile, or a
// whole one) into planes of the tile's area at the reduction. Truncated or damaged data
// fails; so does a reduction some component lacks.
bool decodeJ2KTile(const uint8_t* codestream, size_t length, uint32_t tile,
                   const vd_j2k_decode_options& options, vd_j2k_planes* out, std::string* error);

// Decodes only a region of one tile: the codec reads the tile's data but decodes just the
// code-blocks the region needs, so a tile too large to decode at once is decoded in parts.
// The planes hold the region's samples, equal to those of the whole tile's decode there.
bool decodeJ2KTileRegion(const uint8_t* codestream, size_t length, uint32_t tile,
                         const vd_j2k_decode_options& options, const vd_j2k_region& region,
                         vd_j2k_planes* out, std::string* error);

// Decodes regions of one tile one after another. For a codestream of a single tile (an
// image stored as one tile) one codec serves every region: it reads the tile's data once,
// then holds it, and keeps the code-blocks a region shares with the one before, so the
// codestream is let go after the first region. Any other codestream gets a codec per
// region. A region the codec fails on closes the decoder. One thread at a time.
class vd_j2k_region_decoder {
public:
    vd_j2k_region_decoder();
    ~vd_j2k_region_decoder();
    vd_j2k_region_decoder(const vd_j2k_region_decoder&) = delete;
    vd_j2k_region_decoder& operator=(const vd_j2k_region_decoder&) = delete;

    // Takes the tile's own codestream (from fetchJ2KTile) and reads its main header.
    bool open(std::vector<uint8_t> codestream, uint32_t tile, const vd_j2k_decode_options& options,
              std::string* error);
    bool isOpenFor(uint32_t tile, const vd_j2k_decode_options& options) const;
    // The region's planes, equal to those of the whole tile's decode there.
    bool decode(const vd_j2k_region& region, vd_j2k_planes* out, std::string* error);
    void close();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Decodes the whole image area of a codestream in memory.
bool decodeJ2KImage(const uint8_t* codestream, size_t length,
                    const vd_j2k_decode_options& options, vd_j2k_planes* out,
                    std::string* error);

// Level shift and clip of one plane into 8-bit or 16-bit samples: signed components are
// moved into the unsigned range, the precision scaled to the target's bits, the result
// clipped. Samples go to channel `channel` of interleaved rows of `channels` samples.
void j2kPlaneTo8(const vd_j2k_plane& plane, uint8_t* dst, ptrdiff_t dstStep, int channels,
                 int channel);
void j2kPlaneTo16(const vd_j2k_plane& plane, uint16_t* dst, ptrdiff_t dstStepSamples,
                  int channels, int channel);
// One sample's conversion, as the two above apply it.
int j2kSampleTo(int32_t sample, int precision, bool isSigned, int bits);

}  // namespace vd_platform
