#include "codecs/jpeg_tile_check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "codecs/jpeg_glue.h"
#include "codecs/jpeg_stream_info.h"
#include "codecs/jpeg_tile_decoder.h"
#include "core/output.h"

namespace {

// Whether the stream's scans end in an end marker (the caller has found a scan, so the
// stream holds at least four bytes). The walk passes over entropy-coded data, where no end
// marker can stand (a 0xFF there is always followed by a stuffed zero or a restart
// marker), so the first one it meets is the stream's end.
bool scansEndInEndMarker(const uint8_t* data, uint32_t length) {
    // Most tiles end with it: only those that do not are walked, byte by byte.
    if (data[length - 2] == 0xFF && data[length - 1] == vd_jpeg_marker::EOI)
        return true;
    vd_jpeg_marker_walker walk(data, length);
    vd_jpeg_segment seg;
    bool scan = false;
    while (walk.next(&seg)) {
        if (seg.marker == vd_jpeg_marker::SOS)
            scan = true;
        else if (seg.marker == vd_jpeg_marker::EOI)
            return scan;
    }
    return false;
}

// The number of the first quantisation table in the stream's header that holds a zero step,
// or -1. A decoder multiplies by a zero and passes it, but a file holding such a tile hands
// its tables to whatever codes tiles beside it, and an encoder divides by every step. Tables
// cut short are left to the other checks.
int zeroStepTable(const uint8_t* data, uint32_t length) {
    vd_jpeg_marker_walker walk(data, length);
    vd_jpeg_segment seg;
    while (walk.next(&seg) && seg.marker != vd_jpeg_marker::SOS) {
        if (seg.marker != vd_jpeg_marker::DQT)
            continue;
        const uint8_t* p = data + seg.lengthPos + 2;
        const uint32_t payload = seg.length - 2;
        uint32_t off = 0;
        while (off < payload) {
            const int wide = p[off] >> 4, table = p[off] & 0x0F;
            const uint32_t need = 1 + 64u * (wide ? 2 : 1);
            if (wide > 1 || need > payload - off)
                break;
            for (int k = 0; k < 64; ++k)
                if ((wide ? (p[off + 1 + 2 * k] | p[off + 2 + 2 * k]) : p[off + 1 + k]) == 0)
                    return table;
            off += need;
        }
    }
    return -1;
}

// One axis of a frame: the tile's size, or the part of the image the tile covers.
bool axisFits(int frame, int tile, int cover) {
    return frame == tile || frame == cover;
}

// The sampling of a frame header already walked.
vd_jpeg_sampling samplingOf(const vd_jpeg_stream_info& info) {
    vd_jpeg_sampling sampling;
    sampling.components = std::clamp<int>(info.componentCount, 0, 4);
    for (int i = 0; i < sampling.components; ++i) {
        sampling.h[i] = info.components[size_t(i)].h;
        sampling.v[i] = info.components[size_t(i)].v;
    }
    return sampling;
}

}  // namespace

bool jpegFrameIsTile(const uint8_t* bytes, uint32_t length, int tileWidth, int tileHeight,
                     int coverWidth, int coverHeight) {
    if (tileWidth <= 0 || tileHeight <= 0)
        return true;
    vd_jpeg_stream_info info;
    info.init();
    info.scanMarkers(bytes, length);
    if (info.sofPosition == 0)
        return true;
    // A frame larger than the tile says so in the words the decoder uses for it.
    if (!frameWithinTile(info.width, info.height, tileWidth, tileHeight))
        return false;
    // A smaller one would be placed as if it were the tile: the picture comes out
    // scrambled, and whatever is sized from the tile is sized for nothing.
    if (axisFits(info.width, tileWidth, coverWidth) && axisFits(info.height, tileHeight, coverHeight))
        return true;
    std::fprintf(stderr, "JPEG tile frame of %ux%u does not match the %dx%d tile of the file\n",
                 unsigned(info.width), unsigned(info.height), tileWidth, tileHeight);
    return false;
}

std::string jpegTileFrameFault(const uint8_t* bytes, uint32_t length, int tileWidth,
                               int tileHeight, int coverWidth, int coverHeight) {
    if (!bytes || length == 0)
        return "it holds no bytes";
    if (length < 4 || bytes[0] != 0xFF || bytes[1] != vd_jpeg_marker::SOI)
        return "it is not a JPEG stream";
    vd_jpeg_stream_info info;
    info.init();
    info.scanMarkers(bytes, length);
    if (info.sofPosition == 0)
        return "it has no frame header";
    if (tileWidth <= 0 || tileHeight <= 0 ||
        (axisFits(info.width, tileWidth, coverWidth) && axisFits(info.height, tileHeight, coverHeight)))
        return {};
    char line[96];
    std::snprintf(line, sizeof line, "its frame is %dx%d, not %dx%d", int(info.width),
                  int(info.height), coverWidth, coverHeight);
    return line;
}

bool jpegFrameSampling(const uint8_t* bytes, uint32_t length, vd_jpeg_sampling* out) {
    vd_jpeg_stream_info info;
    info.init();
    info.scanMarkers(bytes, length);
    if (info.sofPosition == 0)
        return false;
    *out = samplingOf(info);
    return true;
}

std::string samplingText(const vd_jpeg_sampling& sampling) {
    std::string text;
    for (int i = 0; i < sampling.components; ++i) {
        if (i > 0)
            text += ' ';
        text += std::to_string(sampling.h[i]) + "x" + std::to_string(sampling.v[i]);
    }
    return text;
}

std::string jpegStripFrameFault(const uint8_t* bytes, uint32_t length, int imageWidth,
                                int64_t rowsPerStrip, int rows, bool lastStrip) {
    vd_jpeg_stream_info info;
    info.init();
    info.scanMarkers(bytes, length);
    if (info.sofPosition == 0)
        return {};
    // A last strip may come padded past its rows (to whole blocks, or as a whole strip under
    // an image declared shorter): every row it declares is there, and only those are read.
    // Any other strip's rows are where the next strip's begin.
    const bool high = lastStrip ? info.height >= rows : info.height == rowsPerStrip;
    if (info.width == imageWidth && high)
        return {};
    char line[160];
    std::snprintf(line, sizeof line, "its frame is %dx%d, not the %dx%lld strip of the file",
                  int(info.width), int(info.height), imageWidth,
                  static_cast<long long>(lastStrip ? rows : rowsPerStrip));
    return line;
}

std::string jpegTablesFault(const uint8_t* bytes, uint32_t length) {
    uint32_t pos = 0;
    while (bytes && pos < length) {
        // A marker, after any fill bytes; anything else ends what can be looked at.
        if (bytes[pos] != 0xFF)
            return {};
        uint32_t at = pos + 1;
        while (at < length && bytes[at] == 0xFF)
            ++at;
        if (at >= length)
            break;
        const uint8_t marker = bytes[at];
        if (marker == vd_jpeg_marker::EOI)
            return {};
        pos = at + 1;
        if (marker == vd_jpeg_marker::SOI || marker == vd_jpeg_marker::TEM ||
            (marker >= 0xD0 && marker <= 0xD7))
            continue;
        const uint64_t end = length - pos >= 2
                                 ? uint64_t(pos) + (uint32_t(bytes[pos]) << 8 | bytes[pos + 1])
                                 : uint64_t(length) + 1;
        if (end > length) {
            char line[160];
            std::snprintf(line, sizeof line,
                          "a marker segment at byte %u runs past their %u bytes",
                          unsigned(at - 1), unsigned(length));
            return line;
        }
        pos = uint32_t(end);
    }
    return {};
}

std::string copiedJpegTileFault(const uint8_t* data, uint32_t length,
                                const vd_copied_tile_shape& shape) {
    if (!data || length < 4 || data[0] != 0xFF || data[1] != vd_jpeg_marker::SOI)
        return "it is not a JPEG stream";
    vd_jpeg_stream_info info;
    info.init();
    info.scanMarkers(data, length);
    if (info.sofPosition == 0)
        return "it has no frame header";
    char line[160];
    if (!axisFits(info.width, shape.width, shape.coverWidth) ||
        !axisFits(info.height, shape.height, shape.coverHeight)) {
        std::snprintf(line, sizeof line, "its frame is %dx%d, not %dx%d", int(info.width),
                      int(info.height), shape.coverWidth, shape.coverHeight);
        return line;
    }
    if (info.componentCount != shape.components) {
        std::snprintf(line, sizeof line, "its frame has %d components, not %d",
                      int(info.componentCount), shape.components);
        return line;
    }
    if (!info.valid)
        return "it has no scan";
    // A tile cut short loses its end marker with its last bytes. Only the marker ends the
    // scans: what follows it (fill, where writers round their tile sizes up) is left behind
    // when the tile is copied.
    if (!scansEndInEndMarker(data, length))
        return "it does not end with its end marker";
    const vd_jpeg_sampling sampling = samplingOf(info);
    if (shape.sampling.components != 0 && !(sampling == shape.sampling))
        return "it is sampled " + samplingText(sampling) + ", not " +
               samplingText(shape.sampling) + " as its level";
    if (const int table = zeroStepTable(data, length); table >= 0) {
        std::snprintf(line, sizeof line, "its quantisation table %d holds a zero step", table);
        return line;
    }
    return {};
}

uint32_t jpegStreamEnd(const uint8_t* data, uint32_t length) {
    if (!data || length < 4)
        return 0;
    vd_jpeg_marker_walker walk(data, length);
    vd_jpeg_segment seg;
    bool scan = false;
    while (walk.next(&seg)) {
        if (seg.marker == vd_jpeg_marker::SOS)
            scan = true;
        else if (seg.marker == vd_jpeg_marker::EOI && scan)
            return seg.end;
    }
    return 0;
}

vd_ptr<vd_raw_tile> jpegTileToItsEnd(vd_raw_tile* raw, uint32_t streamEnd) {
    vd_ptr<vd_raw_tile> tile(raw);
    if (!raw || raw->getType() != kCompressionJpeg || !raw->getData() ||
        raw->endsAtItsEndMarker())
        return tile;
    const uint32_t end = streamEnd != 0 && streamEnd <= raw->getSize()
                             ? streamEnd
                             : jpegStreamEnd(raw->getData(), raw->getSize());
    if (end == 0)
        return tile;
    if (end == raw->getSize()) {
        raw->setEndsAtItsEndMarker();
        return tile;
    }
    // A tile of its own, sized to its stream: the source's may be shared, and its block may
    // be far larger than the stream.
    vd_ptr<vd_raw_tile> cut;
    int w = 0, h = 0;
    raw->getImageSize(&w, &h);
    if (!createRawTile(&cut) || !cut->allocate(end, w, h))
        return tile;
    std::memcpy(cut->getData(), raw->getData(), end);
    cut->setType(raw->getType());
    cut->setEndsAtItsEndMarker();
    return cut;
}

bool readJpegTileToItsEnd(const vd_jpeg_tile_source& source, vd_ptr<vd_raw_tile>* out) {
    // The smallest first read: a tile's header alone may take some kilobytes.
    constexpr uint64_t kLeastFirstRead = uint64_t(64) << 10;
    if (!out || !source.read || source.claimed == 0 || (source.leadLength && !source.lead))
        return false;
    const uint64_t lead = source.leadLength;
    const uint64_t limit = lead + std::min(source.claimed, source.cap);
    if (limit > UINT32_MAX || limit == lead)
        return false;
    const uint64_t pixels = uint64_t(std::max(source.width, 1)) * uint64_t(std::max(source.height, 1));
    uint64_t want = std::min(limit, lead + std::max(pixels, kLeastFirstRead));
    vd_ptr<vd_raw_tile> tile;
    uint64_t have = 0;
    for (;;) {
        vd_ptr<vd_raw_tile> grown;
        if (!createRawTile(&grown) ||
            !grown->allocate(uint32_t(want), source.width, source.height))
            return false;
        uint8_t* d = grown->getData();
        if (have)
            std::memcpy(d, tile->getData(), size_t(have));
        else if (lead)
            std::memcpy(d, source.lead, size_t(lead));
        const uint64_t from = std::max(have, lead);
        if (!source.read(from - lead, d + from, size_t(want - from)))
            return false;
        tile = grown;
        have = want;
        if (const uint32_t end = jpegStreamEnd(d, uint32_t(have))) {
            // A tile of its own, sized to its stream, where fill followed it in the chunk.
            if (end < have) {
                vd_ptr<vd_raw_tile> cut;
                if (!createRawTile(&cut) || !cut->allocate(end, source.width, source.height))
                    return false;
                std::memcpy(cut->getData(), d, end);
                tile = cut;
            }
            break;
        }
        if (have == limit) {
            if (source.claimed > source.cap)
                return false;
            break;
        }
        want = std::min(limit, have * 2);
    }
    *out = tile;
    return true;
}

int jpegStreamColourSpace(const uint8_t* bytes, uint32_t length) {
    if (!bytes || length == 0)
        return JCS_UNKNOWN;
    vd_jpeg_decompress d;
    if (!jpegCreateDecompress(&d))
        return JCS_UNKNOWN;
    int space = JCS_UNKNOWN;
    int* sp = &space;
    j_decompress_ptr c = &d.cinfo;
    jpegRun(&d, [c, bytes, length, sp] {
        jpeg_mem_src(c, bytes, length);
        if (jpeg_read_header(c, TRUE) != JPEG_HEADER_OK)
            return;
        *sp = c->jpeg_color_space;
    });
    jpegDestroy(&d);
    return space;
}

std::string jpegColourSpaceName(int colourSpace) {
    switch (colourSpace) {
    case JCS_GRAYSCALE:
        return "grey";
    case JCS_RGB:
        return "RGB";
    case JCS_YCbCr:
        return "YCbCr";
    case JCS_CMYK:
        return "CMYK";
    case JCS_YCCK:
        return "YCCK";
    default:
        return "colour space " + std::to_string(colourSpace);
    }
}

int jpegCodingKeeps(const vd_jpeg_sampling& sampling) {
    if (sampling.components < 3)
        return 0;
    // The chroma samples of the first chroma component per luma sample, times four.
    const int luma = std::max(1, sampling.h[0] * sampling.v[0]);
    return 1 + std::clamp(4 * sampling.h[1] * sampling.v[1] / luma, 0, 16);
}

bool jpegHeaderCoding(const uint8_t* bytes, uint32_t length, vd_jpeg_header_coding* out) {
    vd_jpeg_header_coding c;
    bool frame = false;
    if (!bytes || length < 4 || bytes[0] != 0xFF || bytes[1] != vd_jpeg_marker::SOI)
        return false;
    vd_jpeg_marker_walker walk(bytes, length);
    vd_jpeg_segment seg;
    while (walk.next(&seg)) {
        if (!seg.hasLength) {
            if (seg.marker == vd_jpeg_marker::EOI)
                break;
            continue;
        }
        const uint8_t* p = bytes + seg.lengthPos + 2;
        const uint32_t n = seg.length - 2;
        if (seg.marker == vd_jpeg_marker::APP0 && n >= 14 && std::equal(p, p + 5, "JFIF")) {
            c.jfif = true;
        } else if (seg.marker == 0xEE && n >= 12 && std::equal(p, p + 5, "Adobe")) {
            c.adobe = p[11];
        } else if (!frame && seg.marker >= 0xC0 && seg.marker <= 0xCF && seg.marker != 0xC4 &&
                   seg.marker != 0xC8 && seg.marker != 0xCC) {
            if (n < 6)
                return false;
            const int count = p[5];
            if (n < uint32_t(6 + 3 * count))
                return false;
            frame = true;
            c.sampling.components = std::min(count, 4);
            for (int i = 0; i < c.sampling.components; ++i) {
                c.ids[i] = p[6 + 3 * i];
                c.sampling.h[i] = p[7 + 3 * i] >> 4;
                c.sampling.v[i] = p[7 + 3 * i] & 0x0F;
            }
        } else if (seg.marker == vd_jpeg_marker::SOS) {
            c.scan = frame;
            break;
        }
    }
    if (!frame)
        return false;
    *out = c;
    return true;
}

bool nameAssumedAdobeTransform(vd_ptr<vd_raw_tile>* tile) {
    if (!tile || !*tile || (*tile)->getType() != kCompressionJpeg || !(*tile)->getData())
        return false;
    const uint8_t* bytes = (*tile)->getData();
    const uint32_t length = (*tile)->getSize();
    vd_jpeg_header_coding coding;
    // The library reads a JFIF segment as YCbCr before it looks at an Adobe one, and reads
    // the transform of the last Adobe segment before the first scan.
    if (!jpegHeaderCoding(bytes, length, &coding) || coding.jfif ||
        coding.sampling.components != 3 || coding.adobe <= 1)
        return false;
    uint32_t transform = 0;  // offset of the last Adobe segment's transform byte
    vd_jpeg_marker_walker walk(bytes, length);
    vd_jpeg_segment seg;
    while (walk.next(&seg) && seg.marker != vd_jpeg_marker::SOS &&
           seg.marker != vd_jpeg_marker::EOI) {
        const uint8_t* p = bytes + seg.lengthPos + 2;
        if (seg.hasLength && seg.marker == 0xEE && seg.length - 2 >= 12 &&
            std::equal(p, p + 5, "Adobe"))
            transform = seg.lengthPos + 2 + 11;
    }
    int w = 0, h = 0;
    (*tile)->getImageSize(&w, &h);
    vd_ptr<vd_raw_tile> named;
    if (transform == 0 || !createRawTile(&named) || !named->allocate(length, w, h))
        return false;
    std::memcpy(named->getData(), bytes, length);
    named->getData()[transform] = 1;
    named->setType((*tile)->getType());
    *tile = named;
    return true;
}

namespace {

// FNV-1a, 64 bits.
void digestBytes(uint64_t* h, const uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        *h ^= bytes[i];
        *h *= 0x100000001B3ull;
    }
}

void digestWord(uint64_t* h, uint32_t word) {
    const uint8_t bytes[4] = {uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8),
                              uint8_t(word)};
    digestBytes(h, bytes, sizeof bytes);
}

}  // namespace

bool jpegHeaderTables(const uint8_t* bytes, uint32_t length, vd_jpeg_table_digest* out) {
    if (!bytes || length < 4 || bytes[0] != 0xFF || bytes[1] != vd_jpeg_marker::SOI)
        return false;
    // Quantisation tables by slot, in zigzag order; Huffman tables by class and slot, as
    // their counts and symbols. Only what the header defines before its first scan.
    uint16_t quant[4][64] = {};
    bool quantSet[4] = {};
    std::vector<uint8_t> huffman[2][4];
    uint8_t slots[4] = {};
    int components = -1;
    vd_jpeg_marker_walker walk(bytes, length);
    vd_jpeg_segment seg;
    while (walk.next(&seg)) {
        if (seg.marker == vd_jpeg_marker::SOS || seg.marker == vd_jpeg_marker::EOI)
            break;
        if (!seg.hasLength)
            continue;
        const uint8_t* p = bytes + seg.lengthPos + 2;
        const uint8_t* end = bytes + seg.lengthPos + seg.length;
        if (seg.marker == vd_jpeg_marker::DQT) {
            while (end - p >= 1) {
                const int precision = p[0] >> 4, slot = p[0] & 0x0F;
                const ptrdiff_t size = precision ? 128 : 64;
                if (slot > 3 || precision > 1 || end - p < 1 + size)
                    break;
                for (int k = 0; k < 64; ++k)
                    quant[slot][k] = precision ? uint16_t(p[1 + 2 * k] << 8 | p[2 + 2 * k])
                                               : p[1 + k];
                quantSet[slot] = true;
                p += 1 + size;
            }
        } else if (seg.marker == vd_jpeg_marker::DHT) {
            while (end - p >= 17) {
                const int cls = p[0] >> 4, slot = p[0] & 0x0F;
                int count = 0;
                for (int k = 1; k <= 16; ++k)
                    count += p[k];
                if (cls > 1 || slot > 3 || end - p < 17 + count)
                    break;
                huffman[cls][slot].assign(p + 1, p + 17 + count);
                p += 17 + count;
            }
        } else if (components < 0 && seg.marker >= 0xC0 && seg.marker <= 0xCF &&
                   seg.marker != 0xC4 && seg.marker != 0xC8 && seg.marker != 0xCC) {
            if (end - p < 6 || end - p < 6 + 3 * p[5])
                return false;
            components = std::min<int>(p[5], 4);
            for (int i = 0; i < components; ++i)
                slots[i] = p[8 + 3 * i];
        }
    }
    if (components < 0)
        return false;
    vd_jpeg_table_digest d;
    d.quant = d.huffman = 0xCBF29CE484222325ull;
    digestWord(&d.quant, uint32_t(components));
    for (int i = 0; i < components; ++i) {
        const int slot = slots[i];
        digestWord(&d.quant, slot <= 3 && quantSet[slot] ? 1 : 0);
        if (slot > 3 || !quantSet[slot])
            continue;
        for (int k = 0; k < 64; ++k)
            digestWord(&d.quant, quant[slot][k]);
    }
    for (int cls = 0; cls < 2; ++cls)
        for (int slot = 0; slot < 4; ++slot) {
            digestWord(&d.huffman, uint32_t(huffman[cls][slot].size()));
            digestBytes(&d.huffman, huffman[cls][slot].data(), huffman[cls][slot].size());
        }
    *out = d;
    return true;
}

int vd_colour_space_memo::colourSpace(const uint8_t* bytes, uint32_t length,
                                      const vd_jpeg_header_coding& coding) {
    for (const auto& [known, space] : known_)
        if (known.sameMarkers(coding))
            return space;
    const int space = jpegStreamColourSpace(bytes, length);
    // Only an answer the header gave is kept: a stream cut short says nothing of the others.
    if (space != JCS_UNKNOWN && coding.scan)
        known_.push_back({coding, space});
    return space;
}
