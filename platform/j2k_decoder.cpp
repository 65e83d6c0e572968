/*
 * Reads JPEG 2000 input in layers: the boxes of a JP2 file down to its codestream range, the
 * codestream's main header into a vd_j2k_header, and an index of tile-parts from which one tile is
 * rebuilt as a standalone codestream of main header, its tile-parts and a closing marker.
 * readJ2KHeader must run before indexJ2KTileParts and fetchJ2KTile, which use its codestream
 * range, first tile-part offset and copied main header. Decoding runs OpenJPEG over an in-memory
 * stream after the requested area and its allocation are checked against the parsed header, then
 * moves the codec's sample buffers into vd_j2k_planes. vd_j2k_region_decoder keeps one codec
 * across region calls only for a one-tile codestream, and the last functions level-shift and clip
 * samples into 8- or 16-bit pixels.
 */
#include "platform/j2k_decoder.h"

#include <openjpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/checked.h"

namespace vd_platform {

namespace {

constexpr uint16_t kSOC = 0xFF4F;
constexpr uint16_t kSIZ = 0xFF51;
constexpr uint16_t kCOD = 0xFF52;
constexpr uint16_t kCOC = 0xFF53;
constexpr uint16_t kTLM = 0xFF55;
constexpr uint16_t kPLM = 0xFF57;
constexpr uint16_t kPPM = 0xFF60;
constexpr uint16_t kSOT = 0xFF90;
constexpr uint16_t kEOC = 0xFFD9;

// A main header this long is no image's: refused rather than copied into every tile.
constexpr uint64_t kMaxMainHeader = uint64_t(1) << 28;

// Packs the four characters big-endian, the same way be32 reads a box header's type field, so a
// literal such as "jp2h" compares directly with Box::type.
constexpr uint32_t boxType(const char (&t)[5]) {
    return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 |
           uint32_t(uint8_t(t[2])) << 8 | uint32_t(uint8_t(t[3]));
}

// Box headers and marker segments store their integers big-endian; these read them from byte
// pointers the caller has already bounds-checked.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

// Formats at most two numbers into *error through a 160-byte buffer, where snprintf truncates
// longer text, and returns false so callers can write return fail(...). The format strings use
// %llu and %llX because both arguments are unsigned long long.
bool fail(std::string* error, const char* format, unsigned long long a = 0,
          unsigned long long b = 0) {
    if (error) {
        char text[160];
        std::snprintf(text, sizeof text, format, a, b);
        *error = text;
    }
    return false;
}

uint64_t rangeEnd(vd_j2k_range r) { return r.offset + r.length; }

// A range inside the source: reads that pass its end fail.
bool readIn(vd_j2k_source* s, vd_j2k_range r, uint64_t at, void* buffer, size_t count) {
    // The first test keeps at - r.offset from wrapping below zero before the relative bounds check
    // against the range length.
    return at >= r.offset && rangeWithin(at - r.offset, count, r.length) &&
           s->readAt(at, buffer, count);
}

bool validRange(vd_j2k_source* s, vd_j2k_range r) {
    // A null source is refused here, so later readIn calls on a range that passed can dereference
    // s.
    return s && rangeWithin(r.offset, r.length, s->size());
}

struct Box {
    uint32_t type = 0;
    uint64_t content = 0;  // absolute offset of the box's content
    uint64_t length = 0;   // of the content
    uint64_t end = 0;      // absolute offset after the box
};

// The box at `at` inside [at, end): lengths of 0 run to the end, 1 take a 64-bit length.
bool readBox(vd_j2k_source* s, vd_j2k_range r, uint64_t at, Box* box, std::string* error) {
    const uint64_t end = rangeEnd(r);
    uint8_t head[16];
    if (!readIn(s, r, at, head, 8))
        return fail(error, "Box header passes its container at offset %llu", at);
    uint64_t total = be32(head);
    box->type = be32(head + 4);
    uint64_t headLength = 8;
    if (total == 1) {
        if (!readIn(s, r, at + 8, head + 8, 8))
            return fail(error, "Box header passes its container at offset %llu", at);
        total = be64(head + 8);
        headLength = 16;
    } else if (total == 0) {
        total = end - at;
    }
    if (total < headLength || !rangeWithin(at - r.offset, total, r.length))
        return fail(error, "Box length %llu at offset %llu passes its container", total, at);
    box->content = at + headLength;
    box->length = total - headLength;
    box->end = at + total;
    return true;
}

// Walks the sub-boxes of a JP2 header box and records what the decoder needs; unknown sub-box
// types are skipped. A later image header box overwrites an earlier one, and the header box is
// refused without one.
bool readHeaderBox(vd_j2k_source* s, const Box& jp2h, vd_j2k_boxes* out, std::string* error) {
    const vd_j2k_range r{jp2h.content, jp2h.length};
    bool imageHeader = false;
    for (uint64_t at = r.offset; at < rangeEnd(r);) {
        Box b;
        if (!readBox(s, r, at, &b, error))
            return false;
        at = b.end;
        uint8_t c[14];
        if (b.type == boxType("ihdr")) {
            if (b.length < 14 || !readIn(s, r, b.content, c, 14))
                return fail(error, "Image header box is too short");
            // The image header stores height before width, then a 16-bit component count and one
            // byte of bits per component.
            out->height = be32(c);
            out->width = be32(c + 4);
            out->components = be16(c + 8);
            out->bitsPerComponent = c[10];
            imageHeader = true;
        } else if (b.type == boxType("colr")) {
            if (b.length < 3 || !readIn(s, r, b.content, c, 3))
                return fail(error, "Colour specification box is too short");
            // Only the first colour specification counts.
            if (out->colourSpace == 0 && !out->iccProfile) {
                // A first byte of 1 is followed, two bytes later, by a 32-bit enumerated colour
                // space; any other value is recorded only as the presence of an ICC profile.
                if (c[0] == 1) {
                    if (b.length < 7 || !readIn(s, r, b.content + 3, c + 3, 4))
                        return fail(error, "Colour specification box is too short");
                    out->colourSpace = be32(c + 3);
                } else {
                    out->iccProfile = true;
                }
            }
        } else if (b.type == boxType("pclr")) {
            out->palette = true;
        } else if (b.type == boxType("cdef")) {
            out->channelDefinition = true;
        }
    }
    if (!imageHeader)
        return fail(error, "JP2 header box has no image header");
    return true;
}

}  // namespace

bool vd_j2k_memory_source::readAt(uint64_t offset, void* buffer, size_t count) {
    // rangeWithin, from checked.h, decides whether count bytes at offset fit in the held length.
    if (!rangeWithin(offset, count, length_))
        return false;
    // A zero count skips memcpy, so an empty read never passes buffer or the byte pointer to it.
    if (count)
        std::memcpy(buffer, bytes_ + offset, count);
    return true;
}

// Finds the codestream inside range: input that opens with the two codestream markers is itself
// the codestream; otherwise it must open with the 12-byte signature box, followed by top-level
// boxes. The first jp2h box is parsed and later ones are ignored, a jp2c box before it is refused,
// and the first jp2c box ends the walk with its content as the codestream.
bool readJ2KBoxes(vd_j2k_source* s, vd_j2k_range range, vd_j2k_boxes* out,
                  std::string* error) {
    if (!out)
        return false;
    *out = {};
    if (!validRange(s, range))
        return fail(error, "Byte range passes the end of the input");
    uint8_t sig[12];
    if (readIn(s, range, range.offset, sig, 4) && be16(sig) == kSOC && be16(sig + 2) == kSIZ) {
        out->codestream = range;
        return true;
    }
    static const uint8_t kSignature[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    if (!readIn(s, range, range.offset, sig, 12) || std::memcmp(sig, kSignature, 12) != 0)
        return fail(error, "Not a JPEG 2000 file: no signature box or codestream");
    out->jp2 = true;
    bool header = false;
    for (uint64_t at = range.offset + 12; at < rangeEnd(range);) {
        Box b;
        if (!readBox(s, range, at, &b, error))
            return false;
        at = b.end;
        if (b.type == boxType("jp2h") && !header) {
            if (!readHeaderBox(s, b, out, error))
                return false;
            header = true;
        } else if (b.type == boxType("jp2c")) {
            if (!header)
                return fail(error, "Codestream box before the JP2 header box");
            out->codestream = {b.content, b.length};
            return true;
        }
    }
    return fail(error, header ? "JP2 file has no codestream box" : "JP2 file has no header box");
}

// The smallest decomposition level count over all components, 0 when there are none; it caps the
// reduction a decode may ask for.
int vd_j2k_header::minLevels() const {
    int m = components.empty() ? 0 : components[0].levels;
    for (const vd_j2k_component& c : components)
        m = std::min(m, c.levels);
    return m;
}

// Tiles are numbered row by row from the tile-grid origin, and each tile is clipped to the image
// area. Example: tile origin 0, tile width 512, image offset 100 and width 1000 give tile 0
// columns 100..512 and tile 1 columns 512..1000. The sums are done in 64 bits so a large tile
// index cannot wrap before the clip.
vd_j2k_rect vd_j2k_header::tileRect(uint32_t tile) const {
    if (tilesAcross == 0 || tile >= tileCount())
        return {};
    const uint64_t p = tile % tilesAcross, q = tile / tilesAcross;
    vd_j2k_rect r;
    r.x0 = uint32_t(std::max<uint64_t>(xtosiz + p * xtsiz, xosiz));
    r.y0 = uint32_t(std::max<uint64_t>(ytosiz + q * ytsiz, yosiz));
    r.x1 = uint32_t(std::min<uint64_t>(xtosiz + (p + 1) * xtsiz, xsiz));
    r.y1 = uint32_t(std::min<uint64_t>(ytosiz + (q + 1) * ytsiz, ysiz));
    return r;
}

// Counts samples in [a0, a1) of a component sub-sampled by sub and reduced 2^reduction times:
// ceil(a1 / sub) - ceil(a0 / sub) samples, then the same rounding again by 2^reduction. Example:
// 100..612 with sub 2 and reduction 1 gives 306 - 50 = 256 samples, then 153 - 25 = 128. Clamping
// the reduction keeps the shift inside 64 bits.
uint32_t vd_j2k_header::reducedSpan(uint32_t a0, uint32_t a1, uint32_t sub, int reduction) {
    auto ceilDiv = [](uint64_t a, uint64_t b) { return (a + b - 1) / b; };
    const uint64_t c0 = ceilDiv(a0, sub), c1 = ceilDiv(a1, sub);
    const uint64_t d = uint64_t(1) << std::clamp(reduction, 0, 32);
    return uint32_t(ceilDiv(c1, d) - ceilDiv(c0, d));
}

namespace {

// p points just past the segment's length field. The component count is checked before the length
// so the product 3 * csiz stays small; offsets, tile size and tile origin are then checked in an
// order where each later computation relies on the earlier checks.
bool parseSIZ(const uint8_t* p, size_t n, vd_j2k_header* h, std::string* error) {
    // Rsiz, then eight 32-bit fields, then Csiz.
    if (n < 36 + 3)
        return fail(error, "Image and tile size marker is too short");
    h->xsiz = be32(p + 2);
    h->ysiz = be32(p + 6);
    h->xosiz = be32(p + 10);
    h->yosiz = be32(p + 14);
    h->xtsiz = be32(p + 18);
    h->ytsiz = be32(p + 22);
    h->xtosiz = be32(p + 26);
    h->ytosiz = be32(p + 30);
    const uint32_t csiz = be16(p + 34);
    if (csiz == 0 || csiz > kJ2KMaxComponents)
        return fail(error, "Codestream has %llu components (at most %llu taken)", csiz,
                    kJ2KMaxComponents);
    if (n != 36 + size_t(csiz) * 3)
        return fail(error, "Image and tile size marker length does not match %llu components",
                    csiz);
    if (h->xosiz >= h->xsiz || h->yosiz >= h->ysiz)
        return fail(error, "Image offset %llu is not inside the image width %llu",
                    h->xosiz >= h->xsiz ? h->xosiz : h->yosiz,
                    h->xosiz >= h->xsiz ? h->xsiz : h->ysiz);
    if (!fitsIn<int32_t>(h->imageWidth()) || !fitsIn<int32_t>(h->imageHeight()))
        return fail(error, "Image of %llu x %llu is too large", h->imageWidth(), h->imageHeight());
    if (h->xtsiz == 0 || h->ytsiz == 0)
        return fail(error, "Tile size %llu x %llu is empty", h->xtsiz, h->ytsiz);
    // The first tile must hold the image origin.
    if (h->xtosiz > h->xosiz || h->ytosiz > h->yosiz ||
        uint64_t(h->xtosiz) + h->xtsiz <= h->xosiz || uint64_t(h->ytosiz) + h->ytsiz <= h->yosiz)
        return fail(error, "Tile origin %llu,%llu does not cover the image origin", h->xtosiz,
                    h->ytosiz);
    // Tiles counted from the tile origin, rounding up: an image width of 1000 with origin 0 and
    // tiles 512 wide gives 2 tiles across.
    const uint64_t across = (uint64_t(h->xsiz) - h->xtosiz + h->xtsiz - 1) / h->xtsiz;
    const uint64_t down = (uint64_t(h->ysiz) - h->ytosiz + h->ytsiz - 1) / h->ytsiz;
    if (across * down > kJ2KMaxTiles)
        return fail(error, "Codestream has %llu tiles (at most %llu taken)", across * down,
                    kJ2KMaxTiles);
    h->tilesAcross = uint32_t(across);
    h->tilesDown = uint32_t(down);
    h->components.resize(csiz);
    for (uint32_t i = 0; i < csiz; ++i) {
        const uint8_t* c = p + 36 + 3 * i;
        vd_j2k_component& comp = h->components[i];
        // The low seven bits store the precision minus one and the top bit marks signed samples,
        // so a byte of 0x87 is an 8-bit signed component.
        comp.precision = (c[0] & 0x7F) + 1;
        comp.isSigned = (c[0] & 0x80) != 0;
        comp.dx = c[1];
        comp.dy = c[2];
        if (comp.precision > kJ2KMaxPrecision)
            return fail(error, "Component %llu has %llu bits", i, comp.precision);
        if (comp.dx == 0 || comp.dy == 0)
            return fail(error, "Component %llu has a sub-sampling of 0", i);
    }
    return true;
}

// SPcod / SPcoc start with the decomposition levels.
bool levelsOf(uint8_t v, int* levels, std::string* error) {
    if (v > 32)
        return fail(error, "%llu decomposition levels", v);
    *levels = v;
    return true;
}

}  // namespace

// Walks the main header's marker segments from just after the first marker up to the first
// tile-part marker, parsing the size, coding-style and packed-header segments. Every segment
// except the two whole-codestream index markers is copied, with its marker and length, into
// mainHeader, which starts with the opening marker's two bytes so a tile's parts can be appended
// to it. Component levels from COC segments override the COD levels, and the rest take the COD
// levels once the walk ends, so the order of COD and COC does not matter.
bool readJ2KHeader(vd_j2k_source* s, vd_j2k_range cs, vd_j2k_header* out, std::string* error) {
    if (!out)
        return false;
    *out = {};
    if (!validRange(s, cs))
        return fail(error, "Codestream passes the end of the input");
    out->codestream = cs;
    uint8_t head[6];
    if (!readIn(s, cs, cs.offset, head, 6) || be16(head) != kSOC || be16(head + 2) != kSIZ)
        return fail(error, "No start of codestream and image size marker");
    std::vector<uint8_t> segment;
    std::vector<uint8_t>& main = out->mainHeader;
    main.assign(head, head + 2);
    bool codSeen = false;
    // Sized once the size segment is parsed; since that segment must come first, a COC segment
    // never indexes it before then.
    std::vector<bool> coc(0);
    int codLevels = 0;
    uint64_t at = cs.offset + 2;
    for (bool first = true;; first = false) {
        uint8_t m[4];
        if (!readIn(s, cs, at, m, 2))
            return fail(error, "Main header runs past the codestream at offset %llu", at);
        const uint16_t marker = be16(m);
        if (marker == kSOT) {
            out->firstTilePart = at;
            break;
        }
        // Refuses both a size segment that is not first and a second one later on.
        if (first != (marker == kSIZ))
            return fail(error, "Image and tile size marker is not first in the main header");
        if (marker == kEOC)
            return fail(error, "Codestream ends before its first tile-part");
        if ((marker & 0xFF00) != 0xFF00 || marker < 0xFF40)
            return fail(error, "Unexpected marker 0x%llX in the main header at offset %llu",
                        marker, at);
        // The length field counts its own two bytes, so a value below 2 cannot describe a segment;
        // n is the payload after it.
        if (!readIn(s, cs, at + 2, m + 2, 2) || be16(m + 2) < 2)
            return fail(error, "Marker at offset %llu has a bad length", at);
        const size_t n = be16(m + 2) - 2u;
        segment.resize(n);
        if (!readIn(s, cs, at + 4, segment.data(), n))
            return fail(error, "Marker at offset %llu passes the codestream", at);
        const uint8_t* p = segment.data();
        switch (marker) {
        case kSIZ:
            if (!parseSIZ(p, n, out, error))
                return false;
            coc.assign(out->components.size(), false);
            break;
        case kCOD:
            if (n < 10)
                return fail(error, "Coding style marker is too short");
            // The code takes byte 4 of the segment as the component-transform flag and byte 5 as
            // the decomposition level count.
            out->mct = p[4] != 0;
            if (!levelsOf(p[5], &codLevels, error))
                return false;
            codSeen = true;
            break;
        case kCOC: {
            // The component index takes two bytes once there are 257 or more components, one byte
            // otherwise, and the level count sits in the byte after the style byte that follows
            // it.
            const size_t wide = out->components.size() >= 257 ? 2 : 1;
            if (n < wide + 2)
                return fail(error, "Component coding style marker is too short");
            const uint32_t c = wide == 2 ? be16(p) : p[0];
            if (c >= out->components.size())
                return fail(error, "Component coding style for component %llu of %llu", c,
                            out->components.size());
            if (!levelsOf(p[wide + 1], &out->components[c].levels, error))
                return false;
            coc[c] = true;
            break;
        }
        case kPPM:
            out->packedHeaders = true;
            break;
        default:
            break;
        }
        // Markers that index the whole codestream would be wrong for a tile cut from it.
        if (marker != kTLM && marker != kPLM) {
            // Caps mainHeader before growing it, so a header of many small segments cannot grow
            // without bound.
            if (main.size() + n + 4 > kMaxMainHeader)
                return fail(error, "Main header is longer than %llu bytes", kMaxMainHeader);
            main.insert(main.end(), m, m + 4);
            main.insert(main.end(), segment.begin(), segment.end());
        }
        at += 4 + n;
    }
    if (!codSeen)
        return fail(error, "Main header has no coding style marker");
    for (size_t i = 0; i < out->components.size(); ++i)
        if (!coc[i])
            out->components[i].levels = codLevels;
    out->levels = codLevels;
    return true;
}

// Indexes tile-parts from firstTilePart: each 12-byte tile-part header must declare a length field
// of 10, names its tile and gives the part's total length, and parts are appended to their tile in
// the order met. Running out of data stops the walk with success, leaving later tiles empty. A
// part whose length passes the codestream is still recorded before the walk stops, so fetchJ2KTile
// reports that tile as cut short.
bool indexJ2KTileParts(vd_j2k_source* s, const vd_j2k_header& h, vd_j2k_tile_index* out,
                       std::string* error) {
    if (!out)
        return false;
    out->tiles.assign(h.tileCount(), {});
    const vd_j2k_range cs = h.codestream;
    if (!validRange(s, cs))
        return fail(error, "Codestream passes the end of the input");
    const uint64_t end = rangeEnd(cs);
    uint32_t parts = 0;
    for (uint64_t at = h.firstTilePart; at < end;) {
        uint8_t sot[12];
        if (!readIn(s, cs, at, sot, 2))
            break;
        if (be16(sot) == kEOC)
            break;
        if (be16(sot) != kSOT)
            return fail(error, "No tile-part at offset %llu", at);
        if (!readIn(s, cs, at, sot, 12))
            break;  // cut short: the tiles left have no data
        const uint32_t tile = be16(sot + 4);
        uint64_t length = be32(sot + 6);
        if (be16(sot + 2) != 10)
            return fail(error, "Tile-part header at offset %llu has a bad length", at);
        if (tile >= h.tileCount())
            return fail(error, "Tile-part of tile %llu of %llu", tile, h.tileCount());
        if (++parts > kJ2KMaxTileParts)
            return fail(error, "More than %llu tile-parts", kJ2KMaxTileParts);
        // Example: a last part at offset 1000 in a codestream ending at 5000 that closes with the
        // end marker gets length 4000 - 2 = 3998.
        if (length == 0) {
            // The last tile-part runs to the end of the codestream, before its EOC.
            length = end - at;
            uint8_t eoc[2];
            if (length >= 14 && readIn(s, cs, end - 2, eoc, 2) && be16(eoc) == kEOC)
                length -= 2;
        }
        // 14 bytes is the shortest part taken; shorter lengths would also stall the walk, since at
        // advances by length.
        if (length < 14)
            return fail(error, "Tile-part at offset %llu is %llu bytes long", at, length);
        out->tiles[tile].push_back({at, length});
        if (!rangeWithin(at - cs.offset, length, cs.length))
            break;  // the fetch of this tile says it is cut short
        at += length;
    }
    return true;
}

// Builds a standalone codestream for one tile: the copied main header, the tile's parts in index
// order, then the two end-of-codestream bytes written at 561. Sizes are summed and every part is
// bounds-checked before out is resized, so nothing is copied for a tile that fails.
bool fetchJ2KTile(vd_j2k_source* s, const vd_j2k_header& h, const vd_j2k_tile_index& index,
                  uint32_t tile, std::vector<uint8_t>* out, std::string* error) {
    if (!out || !validRange(s, h.codestream))
        return fail(error, "Codestream passes the end of the input");
    // With packed headers in the main header the tile-part headers cannot be split out per tile,
    // so the whole codestream is returned instead.
    if (h.packedHeaders) {
        if (!allocationAllowed(h.codestream.length, 1))
            return fail(error, "Codestream of %llu bytes is too large", h.codestream.length);
        out->resize(size_t(h.codestream.length));
        if (!s->readAt(h.codestream.offset, out->data(), out->size()))
            return fail(error, "Codestream cannot be read");
        return true;
    }
    if (tile >= index.tiles.size() || index.tiles[tile].empty())
        return fail(error, "Tile %llu has no data", tile);
    uint64_t total = h.mainHeader.size() + 2;
    for (const vd_j2k_tile_index::Part& p : index.tiles[tile]) {
        if (p.offset < h.codestream.offset ||
            !rangeWithin(p.offset - h.codestream.offset, p.length, h.codestream.length))
            return fail(error, "Tile %llu is cut short", tile);
        total += p.length;
    }
    if (!allocationAllowed(total, 1))
        return fail(error, "Tile %llu is too large", tile);
    out->resize(size_t(total));
    uint8_t* w = out->data();
    std::memcpy(w, h.mainHeader.data(), h.mainHeader.size());
    w += h.mainHeader.size();
    for (const vd_j2k_tile_index::Part& p : index.tiles[tile]) {
        if (!s->readAt(p.offset, w, size_t(p.length)))
            return fail(error, "Tile %llu cannot be read", tile);
        w += p.length;
    }
    w[0] = 0xFF;
    w[1] = 0xD9;
    return true;
}

// ---- Decoding --------------------------------------------------------------------------

// The decoded samples, taken from the codec's image: a codec that decodes part after part
// keeps its image for the next part.
struct vd_j2k_planes::Image {
    std::vector<OPJ_INT32*> samples;
    ~Image() {
        for (OPJ_INT32* s : samples)
            opj_image_data_free(s);
    }
};

vd_j2k_planes::vd_j2k_planes() = default;
vd_j2k_planes::~vd_j2k_planes() = default;

void vd_j2k_planes::clear() {
    planes_.clear();
    image_.reset();
    // The planes' sample pointers point into image_, so they are dropped together.
    mct = false;
}

struct vd_j2k_decode_access {
    // Points each plane at its component's buffer and nulls the component's pointer, so destroying
    // the codec's image leaves the buffers alive under p->image_ for as long as the planes keep
    // it.
    static void take(vd_j2k_planes* p, opj_image_t* image) {
        p->image_ = std::make_unique<vd_j2k_planes::Image>();
        p->planes_.resize(image->numcomps);
        for (uint32_t i = 0; i < image->numcomps; ++i) {
            opj_image_comp_t& c = image->comps[i];
            vd_j2k_plane& plane = p->planes_[i];
            plane.samples = c.data;
            plane.width = c.w;
            plane.height = c.h;
            plane.dx = c.dx;
            plane.dy = c.dy;
            plane.precision = int(c.prec);
            plane.isSigned = c.sgnd != 0;
            p->image_->samples.push_back(c.data);
            c.data = nullptr;
        }
    }
};

namespace {

struct MemoryInput {
    const uint8_t* data;
    size_t length;
    size_t position = 0;
};

// Copies up to count bytes from the current position; once nothing is left it returns
// (OPJ_SIZE_T)-1 rather than 0.
OPJ_SIZE_T memoryRead(void* buffer, OPJ_SIZE_T count, void* user) {
    auto* in = static_cast<MemoryInput*>(user);
    if (in->position >= in->length)
        return OPJ_SIZE_T(-1);
    const size_t n = std::min(count, in->length - in->position);
    std::memcpy(buffer, in->data + in->position, n);
    in->position += n;
    return n;
}

// A backward skip past the start fails without moving; a forward skip past the end leaves the
// position at the end and fails.
OPJ_OFF_T memorySkip(OPJ_OFF_T count, void* user) {
    auto* in = static_cast<MemoryInput*>(user);
    if (count < 0) {
        if (uint64_t(-count) > in->position)
            return -1;
        in->position -= size_t(-count);
        return count;
    }
    if (uint64_t(count) > in->length - in->position) {
        in->position = in->length;
        return -1;
    }
    in->position += size_t(count);
    return count;
}

OPJ_BOOL memorySeek(OPJ_OFF_T offset, void* user) {
    auto* in = static_cast<MemoryInput*>(user);
    // An offset equal to the length is allowed and puts the position at the end.
    if (offset < 0 || uint64_t(offset) > in->length)
        return OPJ_FALSE;
    in->position = size_t(offset);
    return OPJ_TRUE;
}

// The codec's first error message, its trailing newline dropped.
void recordError(const char* message, void* user) {
    auto* text = static_cast<std::string*>(user);
    if (!text->empty() || !message)
        return;
    *text = message;
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r'))
        text->pop_back();
}
void ignoreMessage(const char*, void*) {}

// Owns the three codec handles of one decode and destroys them in the reverse order of creation;
// copying is deleted so no handle is freed twice.
struct CodecCall {
    opj_codec_t* codec = nullptr;
    opj_stream_t* stream = nullptr;
    opj_image_t* image = nullptr;
    std::string message;
    CodecCall() = default;
    CodecCall(const CodecCall&) = delete;
    CodecCall& operator=(const CodecCall&) = delete;
    ~CodecCall() {
        if (image)
            opj_image_destroy(image);
        if (stream)
            opj_stream_destroy(stream);
        if (codec)
            opj_destroy_codec(codec);
    }
};

// Checks what the codec will be asked for against the header before it allocates: the
// area at full resolution, the reduction every component must have.
bool checkRequest(const vd_j2k_header& h, const vd_j2k_rect& area, int reduction,
                  std::string* error) {
    if (reduction < 0 || reduction > h.minLevels())
        return fail(error, "Reduction %llu is deeper than the %llu decomposition levels",
                    unsigned(std::max(reduction, 0)), unsigned(h.minLevels()));
    uint64_t samples = 0;
    for (const vd_j2k_component& c : h.components)
        samples += uint64_t(vd_j2k_header::reducedSpan(area.x0, area.x1, c.dx, 0)) *
                   vd_j2k_header::reducedSpan(area.y0, area.y1, c.dy, 0);
    if (!allocationAllowed(samples, sizeof(int32_t)))
        return fail(error, "Area of %llu x %llu is too large to decode", area.width(),
                    area.height());
    return true;
}

// The reference-grid area of a region of a tile at a reduction; false when the region is
// empty or passes the reduced tile.
bool regionArea(const vd_j2k_rect& tile, int reduction, const vd_j2k_region& r, vd_j2k_rect* out) {
    const uint32_t w = vd_j2k_header::reducedSpan(tile.x0, tile.x1, 1, reduction);
    const uint32_t h = vd_j2k_header::reducedSpan(tile.y0, tile.y1, 1, reduction);
    if (r.x0 >= r.x1 || r.y0 >= r.y1 || r.x1 > w || r.y1 > h)
        return false;
    // The reduced tile starts at ceil(x0 / 2^r); a reduced column c is reference column
    // c * 2^r, and the codec rounds the area's edges up again at the reduction.
    const uint64_t scale = uint64_t(1) << reduction;
    auto origin = [scale](uint32_t a) { return (uint64_t(a) + scale - 1) / scale; };
    const uint64_t x0 = (origin(tile.x0) + r.x0) * scale, y0 = (origin(tile.y0) + r.y0) * scale;
    const uint64_t x1 = std::min<uint64_t>((origin(tile.x0) + r.x1) * scale, tile.x1);
    const uint64_t y1 = std::min<uint64_t>((origin(tile.y0) + r.y1) * scale, tile.y1);
    *out = {uint32_t(std::max<uint64_t>(x0, tile.x0)), uint32_t(std::max<uint64_t>(y0, tile.y0)),
            uint32_t(x1), uint32_t(y1)};
    return out->x0 < out->x1 && out->y0 < out->y1;
}

// The area a call decodes, checked: the tile (or the image), or a region of the tile.
bool requestArea(const vd_j2k_header& h, bool oneTile, uint32_t tile,
                 const vd_j2k_decode_options& options, const vd_j2k_region* region,
                 vd_j2k_rect* area, std::string* error) {
    if (oneTile && tile >= h.tileCount())
        return fail(error, "Tile %llu of %llu", tile, h.tileCount());
    *area = oneTile ? h.tileRect(tile) : vd_j2k_rect{h.xosiz, h.yosiz, h.xsiz, h.ysiz};
    // The reduction is checked before regionArea so its shift by the reduction stays small.
    if (region && (options.reduction < 0 || options.reduction > h.minLevels() ||
                   !regionArea(*area, options.reduction, *region, area)))
        return fail(error, "Region to decode is not inside tile %llu", tile);
    return checkRequest(h, *area, options.reduction, error);
}

// A codec over the input with its main header read.
bool openCodec(CodecCall* call, MemoryInput* input, const vd_j2k_decode_options& options) {
    call->codec = opj_create_decompress(OPJ_CODEC_J2K);
    call->stream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE);
    if (!call->codec || !call->stream)
        return false;
    opj_set_error_handler(call->codec, recordError, &call->message);
    opj_set_warning_handler(call->codec, ignoreMessage, nullptr);
    opj_set_info_handler(call->codec, ignoreMessage, nullptr);
    opj_stream_set_user_data(call->stream, input, nullptr);
    opj_stream_set_user_data_length(call->stream, input->length);
    opj_stream_set_read_function(call->stream, memoryRead);
    opj_stream_set_skip_function(call->stream, memorySkip);
    opj_stream_set_seek_function(call->stream, memorySeek);
    opj_dparameters_t params;
    opj_set_default_decoder_parameters(&params);
    params.cp_reduce = OPJ_UINT32(options.reduction);
    return opj_setup_decoder(call->codec, &params) &&
           // Truncated data is an error, not a tile of grey.
           opj_decoder_set_strict_mode(call->codec, OPJ_TRUE) &&
           (options.threads <= 1 || opj_codec_set_threads(call->codec, options.threads)) &&
           opj_read_header(call->stream, call->codec, &call->image) && call->image;
}

bool decodeRegion(CodecCall* call, const vd_j2k_rect& area) {
    // The area is given on the full-resolution reference grid; the codec scales it by the
    // reduction.
    return opj_set_decode_area(call->codec, call->image, OPJ_INT32(area.x0), OPJ_INT32(area.y0),
                               OPJ_INT32(area.x1), OPJ_INT32(area.y1)) &&
           opj_decode(call->codec, call->stream, call->image) &&
           opj_end_decompress(call->codec, call->stream);
}

bool codecFailed(const CodecCall& call, std::string* error) {
    if (error)
        *error = call.message.empty() ? "JPEG 2000 data cannot be decoded"
                                      : "JPEG 2000 data cannot be decoded: " + call.message;
    return false;
}

// Hands the decoded samples to `out` once they are what the header promised.
bool takeDecoded(opj_image_t* image, const vd_j2k_header& h, const vd_j2k_rect& area,
                 int reduction, vd_j2k_planes* out, std::string* error) {
    if (image->numcomps != h.components.size())
        return fail(error, "Decoded %llu components of %llu", image->numcomps,
                    h.components.size());
    for (uint32_t i = 0; i < image->numcomps; ++i) {
        const opj_image_comp_t& c = image->comps[i];
        const vd_j2k_component& hc = h.components[i];
        if (!c.data || c.w != vd_j2k_header::reducedSpan(area.x0, area.x1, hc.dx, reduction) ||
            c.h != vd_j2k_header::reducedSpan(area.y0, area.y1, hc.dy, reduction) ||
            int(c.prec) != hc.precision || (c.sgnd != 0) != hc.isSigned)
            return fail(error, "Decoded component %llu does not match the header", i);
    }
    vd_j2k_decode_access::take(out, image);
    out->mct = h.mct && h.components.size() >= 3 && h.components[0].dx == h.components[1].dx &&
               h.components[0].dx == h.components[2].dx && h.components[0].dy == h.components[1].dy &&
               h.components[0].dy == h.components[2].dy;
    return true;
}

// Parses the header from the same bytes first, so the area and allocation are checked before the
// codec allocates anything. A region decodes its area, a lone tile uses the codec's tile decode,
// and otherwise the whole image is decoded.
bool decodeArea(const uint8_t* bytes, size_t length, bool oneTile, uint32_t tile,
                const vd_j2k_decode_options& options, const vd_j2k_region* region,
                vd_j2k_planes* out, std::string* error) {
    if (!out)
        return false;
    out->clear();
    if (!bytes || length == 0)
        return fail(error, "No codestream to decode");
    vd_j2k_memory_source source(bytes, length);
    vd_j2k_header h;
    vd_j2k_rect area;
    if (!readJ2KHeader(&source, {0, length}, &h, error) ||
        !requestArea(h, oneTile, tile, options, region, &area, error))
        return false;

    MemoryInput input{bytes, length};
    CodecCall call;
    bool ok = openCodec(&call, &input, options);
    // openCodec can fail after both handles exist; only a missing handle is reported as a failure
    // to create the codec, while other failures keep the codec's message.
    if (!call.codec || !call.stream)
        return fail(error, "Cannot create the JPEG 2000 codec");
    if (ok && region)
        ok = decodeRegion(&call, area);
    else if (ok && oneTile)
        ok = opj_get_decoded_tile(call.codec, call.stream, call.image, tile);
    else if (ok)
        ok = opj_decode(call.codec, call.stream, call.image) &&
             opj_end_decompress(call.codec, call.stream);
    if (!ok)
        return codecFailed(call, error);
    return takeDecoded(call.image, h, area, options.reduction, out, error);
}

}  // namespace

bool decodeJ2KTile(const uint8_t* codestream, size_t length, uint32_t tile,
                   const vd_j2k_decode_options& options, vd_j2k_planes* out, std::string* error) {
    return decodeArea(codestream, length, true, tile, options, nullptr, out, error);
}

bool decodeJ2KTileRegion(const uint8_t* codestream, size_t length, uint32_t tile,
                         const vd_j2k_decode_options& options, const vd_j2k_region& region,
                         vd_j2k_planes* out, std::string* error) {
    return decodeArea(codestream, length, true, tile, options, &region, out, error);
}

bool decodeJ2KImage(const uint8_t* codestream, size_t length,
                    const vd_j2k_decode_options& options, vd_j2k_planes* out,
                    std::string* error) {
    return decodeArea(codestream, length, false, 0, options, nullptr, out, error);
}

// ---- Regions of one tile, one codec ------------------------------------------------------

struct vd_j2k_region_decoder::State {
    // Owned by the decoder; input points into it, so both are cleared together once the codec has
    // read the data.
    std::vector<uint8_t> bytes;
    MemoryInput input{nullptr, 0};
    vd_j2k_header header;
    uint32_t tile = 0;
    vd_j2k_decode_options options;
    // The codec kept from part to part: only for a codestream of one tile, whose data the
    // codec holds once read.
    std::unique_ptr<CodecCall> codec;
    bool reuse = false;
};

vd_j2k_region_decoder::vd_j2k_region_decoder() = default;
vd_j2k_region_decoder::~vd_j2k_region_decoder() = default;

void vd_j2k_region_decoder::close() { state_.reset(); }

bool vd_j2k_region_decoder::isOpenFor(uint32_t tile, const vd_j2k_decode_options& options) const {
    // Matches the tile, reduction and thread count, so a caller can skip reopening for the same
    // request.
    return state_ && state_->tile == tile && state_->options.reduction == options.reduction &&
           state_->options.threads == options.threads;
}

bool vd_j2k_region_decoder::open(std::vector<uint8_t> codestream, uint32_t tile,
                                 const vd_j2k_decode_options& options, std::string* error) {
    // Reset first, so any failure below leaves the decoder closed.
    state_.reset();
    auto s = std::make_unique<State>();
    s->bytes = std::move(codestream);
    vd_j2k_memory_source source(s->bytes.data(), s->bytes.size());
    if (s->bytes.empty())
        return fail(error, "No codestream to decode");
    if (!readJ2KHeader(&source, {0, s->bytes.size()}, &s->header, error))
        return false;
    if (tile >= s->header.tileCount())
        return fail(error, "Tile %llu of %llu", tile, s->header.tileCount());
    s->tile = tile;
    s->options = options;
    s->input = MemoryInput{s->bytes.data(), s->bytes.size()};
    // Only a codestream of one tile lets one codec serve every region.
    s->reuse = s->header.tileCount() == 1;
    state_ = std::move(s);
    return true;
}

bool vd_j2k_region_decoder::decode(const vd_j2k_region& region, vd_j2k_planes* out,
                                   std::string* error) {
    if (!out)
        return false;
    out->clear();
    if (!state_)
        return fail(error, "No codestream to decode");
    State& s = *state_;
    vd_j2k_rect area;
    if (!requestArea(s.header, true, s.tile, s.options, &region, &area, error))
        return false;
    // With more than one tile, every region is decoded from the kept bytes by a fresh codec.
    if (!s.reuse) {
        if (s.bytes.empty())
            return fail(error, "No codestream to decode");
        return decodeArea(s.bytes.data(), s.bytes.size(), true, s.tile, s.options, &region, out,
                          error);
    }
    if (!s.codec) {
        s.codec = std::make_unique<CodecCall>();
        s.input = MemoryInput{s.bytes.data(), s.bytes.size()};
        if (!openCodec(s.codec.get(), &s.input, s.options)) {
            const bool made = s.codec->codec && s.codec->stream;
            std::string message = s.codec->message;
            // Any failure closes the decoder, so open must be called again before the next region.
            close();
            if (!made)
                return fail(error, "Cannot create the JPEG 2000 codec");
            // A fresh CodecCall only carries the saved message to codecFailed, since close() has
            // destroyed the original.
            CodecCall failed;
            failed.message = message;
            return codecFailed(failed, error);
        }
    }
    CodecCall& call = *s.codec;
    // Cleared because recordError keeps only the first message, so a message from an earlier call
    // would hide this one.
    call.message.clear();
    // What a codec holds after a failure is not decoded from again.
    if (!decodeRegion(&call, area)) {
        codecFailed(call, error);
        close();
        return false;
    }
    if (!takeDecoded(call.image, s.header, area, s.options.reduction, out, error)) {
        close();
        return false;
    }
    // The codec holds the tile's data now: the codestream is not read again.
    if (!s.bytes.empty()) {
        s.input = MemoryInput{nullptr, 0};
        // Swapping with an empty vector releases the buffer's memory, which clear() alone would
        // keep.
        std::vector<uint8_t>().swap(s.bytes);
    }
    return true;
}

// ---- Level shift and clip ---------------------------------------------------------------

int j2kSampleTo(int32_t sample, int precision, bool isSigned, int bits) {
    int64_t v = sample;
    if (isSigned)
        v += int64_t(1) << (precision - 1);
    if (v <= 0)
        return 0;
    if (precision > bits)
        v >>= precision - bits;
    else if (precision < bits)
        v <<= bits - precision;
    const int64_t top = (int64_t(1) << bits) - 1;
    return int(std::clamp<int64_t>(v, 0, top));
}

namespace {

// The same shift and clip as j2kSampleTo, done for a whole plane: sample x of row y goes to dst[y
// * step + channel + x * channels], so step counts elements of T and channels interleaves planes
// into one image. A null plane or destination writes nothing.
template <typename T, int Bits>
void planeTo(const vd_j2k_plane& p, T* dst, ptrdiff_t step, int channels, int channel) {
    if (!p.samples || !dst)
        return;
    const int64_t offset = p.isSigned ? int64_t(1) << (p.precision - 1) : 0;
    const int down = std::max(p.precision - Bits, 0);
    const int up = std::max(Bits - p.precision, 0);
    constexpr int32_t top = (1 << Bits) - 1;
    for (uint32_t y = 0; y < p.height; ++y) {
        const int32_t* s = p.samples + size_t(y) * p.width;
        T* d = dst + ptrdiff_t(y) * step + channel;
        for (uint32_t x = 0; x < p.width; ++x) {
            const int64_t v = std::max<int64_t>(int64_t(s[x]) + offset, 0);
            d[size_t(x) * size_t(channels)] = T(std::min<int64_t>((v >> down) << up, top));
        }
    }
}

}  // namespace

void j2kPlaneTo8(const vd_j2k_plane& plane, uint8_t* dst, ptrdiff_t dstStep, int channels,
                 int channel) {
    planeTo<uint8_t, 8>(plane, dst, dstStep, channels, channel);
}

void j2kPlaneTo16(const vd_j2k_plane& plane, uint16_t* dst, ptrdiff_t dstStepSamples,
                  int channels, int channel) {
    planeTo<uint16_t, 16>(plane, dst, dstStepSamples, channels, channel);
}

}  // namespace vd_platform
