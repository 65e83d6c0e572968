/*
 * Reads JPEG marker structure straight from compressed bytes. vd_jpeg_marker_walker hands out one
 * segment per call, and vd_jpeg_stream_info uses it in parse (tables, frame, first scan header) or
 * in the lighter scanMarkers, both stopping at the first scan. Rewrites never touch the caller's
 * bytes: takeCopy moves the record onto held_ first, so data and held_ must stay in step, which
 * the copy operations keep. The kept DQT, DHT and SOS segments feed writeTablesStream and
 * rebuildStream, which build new streams in output. Free functions wrap these for in-place
 * identifier guessing, table comparison, table stripping and the quality estimate.
 */
#include "codecs/jpeg_stream_info.h"

#include <cstdio>
#include <cstring>
#include <jpeglib.h>

#include "core/rawtile.h"
#include "platform/checked.h"

using namespace vd_jpeg_marker;

// Indexed by zig-zag position; the DQT parse uses it to store each value at its natural-order
// slot.
const uint8_t kJpegNaturalOrder[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// estimateJpegQualityFromTable scales this table for every quality and compares the given table
// against it.
const uint16_t kJpegStdLuminanceQuant[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
};

namespace {

// Only these five frame markers have their headers read; any other SOFn segment is passed over
// like any unknown segment.
bool isFrameMarker(uint8_t m) {
    return m == SOF0 || m == SOF1 || m == SOF2 || m == SOF9 || m == SOF10;
}

// The end-of-image marker has no length either; the walk's users stop at it.
bool hasNoLength(uint8_t m) {
    // TEM and D0 to D9 (RST0-7, SOI, EOI) are bare markers; every other marker is followed by a
    // 16-bit length.
    return m == TEM || (m >= 0xD0 && m <= EOI);
}

// Big-endian 16-bit read, the byte order of every JPEG length and size field; p must have two
// readable bytes.
uint16_t be16(const uint8_t* p) {
    return uint16_t((p[0] << 8) | p[1]);
}

// Writes the low 16 bits of v big-endian; higher bits are dropped.
void putBe16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// Copies the whole segment (FF, marker, then length field through end) so the kept bytes can be
// spliced unchanged into a new stream.
void appendSegment(std::vector<uint8_t>& out, const uint8_t* data, const vd_jpeg_segment& seg) {
    out.push_back(0xFF);
    out.push_back(seg.marker);
    out.insert(out.end(), data + seg.lengthPos, data + seg.end);
}

}  // namespace

// Resumes from pos_, so each call returns the next marker; after a segment with a length, pos_
// sits at its end and the FF search restarts there, which also passes over entropy-coded data
// after SOS.
bool vd_jpeg_marker_walker::next(vd_jpeg_segment* seg) {
    // afterFF means the previous byte was FF and the next one decides whether a marker follows.
    enum { lookFF, afterFF } state = lookFF;
    while (pos_ < length_) {
        if (state == lookFF) {
            // Entropy-coded data is long and holds few 0xFF bytes: find the next at once.
            const void* ff = std::memchr(data_ + pos_, 0xFF, length_ - pos_);
            if (!ff) {
                pos_ = length_;
                return false;
            }
            // Moves one past the FF, to the byte that names the marker.
            pos_ = uint32_t(static_cast<const uint8_t*>(ff) - data_) + 1;
            state = afterFF;
            continue;
        }
        const uint8_t b = data_[pos_++];
        if (b == 0x00) {  // stuffed byte inside entropy data
            state = lookFF;
            continue;
        }
        // Stays in afterFF, so a run like FF FF FF D9 still yields EOI.
        if (b == 0xFF)  // fill byte before a marker
            continue;
        seg->marker = b;
        seg->markerPos = pos_ - 1;
        // Bare markers end where they start: lengthPos and end both point just past the marker
        // byte, which stripJpegTablesBytes relies on when it copies from lengthPos for EOI.
        if (hasNoLength(b)) {
            seg->hasLength = false;
            seg->lengthPos = pos_;
            seg->length = 0;
            seg->end = pos_;
            return true;
        }
        // A length field cut off by the end of the data ends this call with no segment.
        if (length_ - pos_ < 2)
            return false;
        const uint32_t len = be16(data_ + pos_);
        // The length counts itself: below 2 the segment is malformed and the walk could not
        // move forward; past the end it would read outside the data.
        if (len < 2 || !vd_platform::rangeWithin(pos_, len, length_)) {
            pos_ = length_;
            return false;
        }
        seg->hasLength = true;
        seg->lengthPos = pos_;
        seg->length = len;
        // Example: FF DB 00 43 at offset 0 gives markerPos 1, lengthPos 2, length 67, end 69.
        seg->end = pos_ + len;
        pos_ = seg->end;
        return true;
    }
    return false;
}

vd_jpeg_stream_info::vd_jpeg_stream_info(const vd_jpeg_stream_info& other) {
    *this = other;
}

// When the source owned its bytes, the copy must point data at its own held_; copying the pointer
// would leave it aimed at the other record's buffer.
vd_jpeg_stream_info& vd_jpeg_stream_info::operator=(const vd_jpeg_stream_info& other) {
    if (this == &other)
        return *this;
    const bool owned = other.ownsBytes();
    held_ = other.held_;
    data = owned ? held_.data() : other.data;
    length = other.length;
    valid = other.valid;
    componentCount = other.componentCount;
    maxH = other.maxH;
    maxV = other.maxV;
    restartInterval = other.restartInterval;
    components = other.components;
    output = other.output;
    sofPosition = other.sofPosition;
    subsampling = other.subsampling;
    colorCode = other.colorCode;
    quantTables = other.quantTables;
    dcTables = other.dcTables;
    acTables = other.acTables;
    dqtBytes = other.dqtBytes;
    dhtBytes = other.dhtBytes;
    sosBytes = other.sosBytes;
    width = other.width;
    height = other.height;
    jfif = other.jfif;
    return *this;
}

// Resets to a record with no bytes; subsampling 5 and colorCode -1 are also what deriveFromFrame
// gives an unmatched frame.
void vd_jpeg_stream_info::init() {
    data = nullptr;
    length = 0;
    valid = false;
    componentCount = 0;
    maxH = maxV = 0;
    restartInterval = 0;
    components = {};
    output.clear();
    sofPosition = 0;
    subsampling = 5;
    colorCode = -1;
    clearTables();
    width = height = 0;
    jfif = false;
    held_.clear();
}

void vd_jpeg_stream_info::clearTables() {
    for (auto& t : quantTables)
        t.clear();
    for (auto& t : dcTables)
        t.clear();
    for (auto& t : acTables)
        t.clear();
    dqtBytes.clear();
    dhtBytes.clear();
    sosBytes.clear();
}

// Does nothing when the bytes are already held or absent; afterwards data and held_ agree, so
// ownsBytes is true and rewrites go to the copy.
void vd_jpeg_stream_info::takeCopy() {
    if (ownsBytes() || !data)
        return;
    held_.assign(data, data + length);
    data = held_.data();
}

// Maps the largest sampling factors to a code: 1 for 1x1, 2 for 2x1, 3 for 1x2, 4 for 2x2, 5 for
// anything else; e.g. maxH 2, maxV 1 gives 2.
void vd_jpeg_stream_info::deriveFromFrame() {
    const int h = maxH, v = maxV;
    if (h == 1 && v == 1)
        subsampling = 1;
    else if (h == 2 && v == 1)
        subsampling = 2;
    else if (h == 1 && v == 2)
        subsampling = 3;
    else if (h == 2 && v == 2)
        subsampling = 4;
    else
        subsampling = 5;

    // colorCode stays -1 unless three components carry one of the identifier sets below; 3 and 4
    // are the codes rebuildStream turns into identifiers 1,2,3 and 'R','G','B'.
    colorCode = -1;
    if (componentCount == 3) {
        const uint8_t a = components[0].id, b = components[1].id, c = components[2].id;
        // Ids 0,1,2 count as code 4 only when no component is subsampled, the same choice
        // guessColorFromIds makes without a declared YCbCr.
        if (a == 0 && b == 1 && c == 2)
            colorCode = (h == 1 && v == 1) ? 4 : 3;
        else if (a == 1 && b == 2 && c == 3)
            colorCode = 3;
        else if (a == 'R' && b == 'G' && c == 'B')
            colorCode = 4;
    }
}

// A frame header with more components than the record holds, or shorter than its component
// count needs, is refused: the parse stops there and the stream stays invalid.
void vd_jpeg_stream_info::readFrameHeader(const vd_jpeg_segment& seg, bool* bad) {
    // p skips the two length bytes: p[0] is the sample precision, p[1..2] the height, p[3..4] the
    // width, p[5] the component count.
    const uint8_t* p = data + seg.lengthPos + 2;
    const uint32_t payload = seg.length - 2;
    if (payload < 6) {
        *bad = true;
        return;
    }
    const int count = p[5];
    // Each component takes three bytes after the six fixed ones: three components need a payload
    // of at least 15.
    if (count < 1 || count > 4 || payload < 6u + 3u * count) {
        *bad = true;
        return;
    }
    // Keeps the length-field offset so patchFrameSize can find the size bytes again.
    sofPosition = seg.lengthPos;
    height = be16(p + 1);
    width = be16(p + 3);
    componentCount = count;
    maxH = maxV = 0;
    // Clearing components also clears every wantedId, which parse restores afterwards.
    components = {};
    for (int i = 0; i < count; ++i) {
        const uint8_t* c = p + 6 + 3 * i;
        Component& comp = components[i];
        comp.id = c[0];
        // High nibble of the sampling byte is horizontal, low nibble vertical.
        comp.h = c[1] >> 4;
        comp.v = c[1] & 0x0F;
        comp.quantIndex = c[2];
        comp.wantedId = comp.id;
        if (comp.h > maxH)
            maxH = comp.h;
        if (comp.v > maxV)
            maxV = comp.v;
    }
    deriveFromFrame();
}

// Walks up to the first scan header, or EOI for a tables-only stream, filling the tables and kept
// segments; valid is set only when one of those is reached. With rewriteIds the walk runs over the
// record's own copy and writes wanted identifiers into its frame and scan headers as it goes.
void vd_jpeg_stream_info::parse(bool rewriteIds) {
    // Wanted identifiers survive a rewriting parse: guessColorFromIds sets them first.
    std::array<uint8_t, 4> wanted{};
    for (int i = 0; i < 4; ++i)
        wanted[i] = components[i].wantedId;

    // Tables from an earlier parse are dropped, so a table this stream lacks reads as empty.
    clearTables();
    valid = false;
    if (!data || length == 0)
        return;
    if (rewriteIds)
        takeCopy();
    // Once takeCopy has run this points at the same bytes as data, so writes below are seen by the
    // walk and by segment copies made after them.
    uint8_t* writable = rewriteIds ? held_.data() : nullptr;

    vd_jpeg_marker_walker walk(data, length);
    vd_jpeg_segment seg;
    while (walk.next(&seg)) {
        if (!seg.hasLength) {
            if (seg.marker == EOI) {
                // EOI before any scan: a tables-only stream still counts as valid.
                valid = true;
                return;
            }
            continue;
        }
        const uint8_t* p = data + seg.lengthPos + 2;
        const uint32_t payload = seg.length - 2;
        const uint8_t m = seg.marker;
        if (isFrameMarker(m)) {
            bool bad = false;
            readFrameHeader(seg, &bad);
            if (bad)
                return;
            // The header was read before the ids are overwritten, so components[i].id keeps the
            // old identifier for matching scan selectors below.
            if (rewriteIds) {
                for (int i = 0; i < componentCount; ++i) {
                    components[i].wantedId = wanted[i];
                    writable[seg.lengthPos + 2 + 6 + 3 * i] = wanted[i];
                }
            }
        } else if (m == DHT) {
            appendSegment(dhtBytes, data, seg);
            uint32_t off = 0;
            // Each table needs at least 17 bytes (class/slot byte and 16 counts); fewer left ends
            // the loop.
            while (payload - off > 16) {
                const uint8_t tc = p[off];
                const int cls = tc >> 4, index = tc & 0x0F;
                // A class above 1 or slot above 3 stops reading this segment but keeps earlier
                // tables and the walk going.
                if (cls > 1 || index > 3)
                    break;
                uint32_t total = 0;
                for (int i = 0; i < 16; ++i)
                    total += p[off + 1 + i];
                // Counts summing past 256, or symbols running past the segment, stop the loop the
                // same way.
                if (total > 256 || total > payload - off - 17)
                    break;
                std::vector<uint8_t> table;
                table.reserve(17 + total);
                // Index 0 stays unused so the counts occupy indexes 1 to 16; table[1] is the
                // number of 1-bit codes.
                table.push_back(0);
                table.insert(table.end(), p + off + 1, p + off + 17 + total);
                (cls == 1 ? acTables : dcTables)[index] = std::move(table);
                off += 17 + total;
            }
        } else if (m == DQT) {
            appendSegment(dqtBytes, data, seg);
            uint32_t off = 0;
            while (off < payload) {
                const int prec = p[off] >> 4, index = p[off] & 0x0F;
                // Unlike DHT, a bad DQT entry ends the parse with valid false.
                if (index > 3 || prec > 1)
                    return;
                // Precision 0 holds 8-bit values, 1 holds 16-bit: need is 65 or 129 bytes.
                const uint32_t need = 1 + 64u * (prec + 1);
                if (need > payload - off)
                    return;
                std::vector<uint16_t> table(64);
                const uint8_t* v = p + off + 1;
                for (int k = 0; k < 64; ++k)
                    table[kJpegNaturalOrder[k]] = prec ? be16(v + 2 * k) : v[k];
                quantTables[index] = std::move(table);
                off += need;
            }
        } else if (m == DRI) {
            // A DRI payload of any other size is ignored, leaving the previous interval.
            if (payload == 2)
                restartInterval = be16(p);
        } else if (m == APP0) {
            // Any APP0 segment sets jfif; its contents are not checked.
            jfif = true;
        } else if (m == SOS) {
            if (rewriteIds && payload >= 1) {
                const uint32_t ns = p[0];
                // Selectors sit at payload offsets 1, 3, 5 and on; the bound keeps a short header
                // from being read past its end.
                for (uint32_t k = 0; k < ns && 1 + 2 * k < payload; ++k) {
                    uint8_t& sel = writable[seg.lengthPos + 2 + 1 + 2 * k];
                    for (int i = 0; i < componentCount; ++i) {
                        if (sel == components[i].id) {
                            sel = components[i].wantedId;
                            break;
                        }
                    }
                }
            }
            // Appended after the rewrite, so the kept scan header carries the new selectors; the
            // entropy-coded data is not kept.
            appendSegment(sosBytes, data, seg);
            // Parsing stops at the first scan; tables defined after it are not recorded.
            valid = true;
            return;
        }
    }
}

// Reads only the frame header, restart interval and APP0 presence, takes no copy and leaves tables
// and kept segments as they were; data is left pointing at bytes, which the caller keeps alive.
void vd_jpeg_stream_info::scanMarkers(const uint8_t* bytes, uint32_t len) {
    data = bytes;
    length = len;
    valid = false;
    if (!data || length == 0)
        return;
    vd_jpeg_marker_walker walk(data, length);
    vd_jpeg_segment seg;
    while (walk.next(&seg)) {
        if (!seg.hasLength) {
            if (seg.marker == EOI)
                return;
            continue;
        }
        if (isFrameMarker(seg.marker)) {
            bool bad = false;
            readFrameHeader(seg, &bad);
            if (bad)
                return;
        } else if (seg.marker == DRI) {
            // Length 4 is the two length bytes plus a two-byte interval, the same check parse
            // makes on the payload.
            if (seg.length == 4)
                restartInterval = be16(data + seg.lengthPos + 2);
        } else if (seg.marker == APP0) {
            jfif = true;
        } else if (seg.marker == SOS) {
            valid = true;
            return;
        }
    }
}

// Every wantedId starts equal to its id, so a stream left unmatched needs no rewrite; only three
// components named 0, 1, 2 are renamed.
void vd_jpeg_stream_info::guessColorFromIds(bool declaredYCbCr) {
    for (auto& c : components)
        c.wantedId = c.id;
    if (componentCount != 3)
        return;
    if (components[0].id != 0 || components[1].id != 1 || components[2].id != 2)
        return;
    static const uint8_t rgb[3] = {'R', 'G', 'B'};
    static const uint8_t ycc[3] = {1, 2, 3};
    // Example: 1x1 sampling with declaredYCbCr false picks 'R','G','B'; 2x2 luma sampling, or a
    // declared YCbCr, picks 1,2,3.
    const uint8_t* ids = (maxH == 1 && maxV == 1 && !declaredYCbCr) ? rgb : ycc;
    bool differ = false;
    for (int i = 0; i < 3; ++i) {
        components[i].wantedId = ids[i];
        differ |= ids[i] != components[i].id;
    }
    // The rewriting parse copies the bytes first, so the caller's buffer is untouched;
    // guessColorIdsInPlace copies the result back.
    if (differ)
        parse(true);
}

bool vd_jpeg_stream_info::patchFrameSize(int w, int h) {
    // The height and width sit at +3 and +5 of the length field; refuse a record whose frame
    // position does not leave room for them in the bytes.
    if (sofPosition == 0 || length == 0 || !data)
        return false;
    if (!vd_platform::rangeWithin(sofPosition, 7, length))
        return false;
    // Copying before the write keeps shared source bytes untouched; p indexes the copy.
    takeCopy();
    uint8_t* p = held_.data() + sofPosition;
    p[3] = uint8_t(h >> 8);
    p[4] = uint8_t(h);
    p[5] = uint8_t(w >> 8);
    p[6] = uint8_t(w);
    // Sizes above 65535 are cut to 16 bits, here and in the bytes alike.
    width = uint16_t(w);
    height = uint16_t(h);
    return true;
}

// Callers append the frame, scan header or EOI after these tables.
void vd_jpeg_stream_info::startOutputWithTables() {
    output.clear();
    output.push_back(0xFF);
    output.push_back(SOI);
    output.insert(output.end(), dqtBytes.begin(), dqtBytes.end());
    output.insert(output.end(), dhtBytes.begin(), dhtBytes.end());
}

// Writes SOI, every kept DQT and DHT segment, then EOI into output: a stream of tables alone.
bool vd_jpeg_stream_info::writeTablesStream() {
    if (!data || length == 0 || !valid || dqtBytes.empty())
        return false;
    output.reserve(4 + dqtBytes.size() + dhtBytes.size());
    startOutputWithTables();
    output.push_back(0xFF);
    output.push_back(EOI);
    return true;
}

// Builds in output a header for raw scan data: SOI, kept tables, a new 8-bit SOF0 with the given
// size, a DRI and the first scan header, with no entropy-coded data after it.
bool vd_jpeg_stream_info::rebuildStream(int w, int h, int colour) {
    // A header without a frame or scan to describe could not be decoded: refuse it as well
    // as a stream without quantisation tables.
    if (!data || length == 0 || !valid || dqtBytes.empty())
        return false;
    // sosBytes needs FF, DA, two length bytes and the selector count at index 4.
    if (componentCount < 1 || componentCount > 4 || sosBytes.size() < 5)
        return false;
    uint8_t ids[4];
    for (int i = 0; i < componentCount; ++i) {
        // Colour 3 names the first three components 1,2,3 and colour 4 'R','G','B'; other
        // components and codes keep their frame identifiers.
        if (colour == 3 && i < 3)
            ids[i] = uint8_t(1 + i);
        else if (colour == 4 && i < 3)
            ids[i] = "RGB"[i];
        else
            ids[i] = components[i].id;
    }
    startOutputWithTables();
    output.push_back(0xFF);
    output.push_back(SOF0);
    // Frame length: two length bytes, precision, two height, two width, count, then three per
    // component; 17 for three components.
    putBe16(output, 8 + 3 * componentCount);
    output.push_back(8);
    putBe16(output, uint32_t(h) & 0xFFFF);
    putBe16(output, uint32_t(w) & 0xFFFF);
    output.push_back(uint8_t(componentCount));
    for (int i = 0; i < componentCount; ++i) {
        output.push_back(ids[i]);
        output.push_back(uint8_t((components[i].h << 4) | components[i].v));
        output.push_back(components[i].quantIndex);
    }
    // DRI is written even for interval 0, which means no restart markers.
    output.push_back(0xFF);
    output.push_back(DRI);
    putBe16(output, 4);
    putBe16(output, uint32_t(restartInterval) & 0xFFFF);

    const size_t sosStart = output.size();
    output.insert(output.end(), sosBytes.begin(), sosBytes.end());
    const uint32_t ns = sosBytes[4];
    // Selectors are at indexes 5, 7 and on of the copied scan header.
    for (uint32_t k = 0; k < ns && 5 + 2 * k < sosBytes.size(); ++k) {
        uint8_t& sel = output[sosStart + 5 + 2 * k];
        int match = -1;
        for (int i = 0; i < componentCount; ++i) {
            if (components[i].id == sel) {
                match = i;
                break;
            }
        }
        // A selector naming no frame component falls back to the component at its own position;
        // e.g. selector 7 in place 1 takes ids[1].
        if (match < 0 && k < uint32_t(componentCount))
            match = int(k);
        if (match >= 0)
            sel = ids[match];
    }
    return true;
}

namespace {

// A copy of table slot i; empty for a slot out of range.
template <typename T>
std::vector<T> tableAt(const std::array<std::vector<T>, 4>& tables, int i) {
    if (i < 0 || i > 3)
        return {};
    return tables[size_t(i)];
}

}  // namespace

std::vector<uint16_t> vd_jpeg_stream_info::getQuantTable(int i) const {
    return tableAt(quantTables, i);
}

std::vector<uint8_t> vd_jpeg_stream_info::getDCTable(int i) const {
    return tableAt(dcTables, i);
}

std::vector<uint8_t> vd_jpeg_stream_info::getACTable(int i) const {
    return tableAt(acTables, i);
}

// Only the Huffman tables are compared; quantisation tables may differ.
bool vd_jpeg_stream_info::tablesEqual(const vd_jpeg_stream_info& other) const {
    // Tables of different lengths differ; comparing over one side's length alone could read
    // past the shorter table.
    for (int i = 0; i < 4; ++i) {
        if (dcTables[i] != other.dcTables[i] || acTables[i] != other.acTables[i])
            return false;
    }
    return true;
}

// Parses without rewriting first, so a stream that never reaches a scan or EOI leaves the bytes as
// they are.
void guessColorIdsInPlace(uint8_t* bytes, uint32_t length, bool declaredYCbCr) {
    if (!bytes || length == 0)
        return;
    vd_jpeg_stream_info info;
    info.init();
    info.data = bytes;
    info.length = length;
    info.parse(false);
    if (!info.valid)
        return;
    info.guessColorFromIds(declaredYCbCr);
    // The rewrite went into the record's own copy: the bytes take it.
    if (info.ownsBytes() && info.length == length)
        std::memcpy(bytes, info.data, length);
}

// other parses bytes as a separate stream; one that never reaches a scan or EOI never matches.
bool tablesMatchStream(const vd_jpeg_stream_info& info, const uint8_t* bytes, uint32_t length) {
    if (!info.valid)
        return false;
    vd_jpeg_stream_info other;
    other.data = bytes;
    other.length = length;
    other.parse(false);
    return other.valid && info.tablesEqual(other);
}

bool stripJpegTablesBytes(const uint8_t* src, uint32_t srcLen, uint8_t* dst, uint32_t dstCap,
                          bool dropFrameHeader, uint32_t* written) {
    if (!src || !dst || !written || dstCap < srcLen)
        return false;
    uint32_t out = 0;
    bool sawHuffman = false;
    // dstCap >= srcLen and every byte written comes from a distinct source byte, so the
    // copies below cannot overrun; the checks keep that true if the walk ever changes.
    auto put = [&](const uint8_t* p, uint32_t n) {
        if (n > dstCap - out)
            return false;
        std::memcpy(dst + out, p, n);
        out += n;
        return true;
    };
    vd_jpeg_marker_walker walk(src, srcLen);
    vd_jpeg_segment seg;
    while (walk.next(&seg)) {
        const uint8_t marker[2] = {0xFF, seg.marker};
        const uint8_t m = seg.marker;
        // EOI is tested before the bare-marker branch below, so it ends the copy as SOS does.
        if (m == SOS || m == EOI) {
            // The scan header, the entropy-coded data and whatever follows go over whole.
            if (!put(marker, 2) || !put(src + seg.lengthPos, srcLen - seg.lengthPos))
                return false;
            *written = out;
            return dropFrameHeader ? sawHuffman : true;
        }
        if (!seg.hasLength) {
            if (!put(marker, 2))
                return false;
            continue;
        }
        // Segments not named below (SOF markers aside), such as APPn and DRI, are copied
        // unchanged.
        bool keep = true;
        if (m == DQT || m == DNL) {
            keep = false;
        } else if (m == DHT) {
            sawHuffman = true;
            keep = dropFrameHeader;
        } else if (isFrameMarker(m)) {
            keep = !dropFrameHeader;
        }
        if (keep && (!put(marker, 2) || !put(src + seg.lengthPos, seg.end - seg.lengthPos)))
            return false;
    }
    // Data ending before SOS or EOI: failure with *written unset.
    return false;
}

// Tries every quality with the IJG scale (5000/q below 50, 200-2q from 50), rounds each scaled
// value, clamps it to 1..255 and sums absolute differences. Example: q 75 gives scale 50, so the
// first entry 16 becomes (50*16+50)/100 = 8.
int estimateJpegQualityFromTable(const uint16_t table[64]) {
    long best = -1;
    int answer = 1;
    for (int q = 1; q <= 100; ++q) {
        const long scale = q < 50 ? 5000 / q : 200 - 2 * q;
        long sum = 0;
        for (int i = 0; i < 64; ++i) {
            long v = (scale * kJpegStdLuminanceQuant[i] + 50) / 100;
            if (v <= 0)
                v = 1;
            if (v > 255)
                v = 255;
            const long d = v - long(table[i]);
            sum += d < 0 ? -d : d;
        }
        // An exact match returns at once, at the lowest quality that gives it.
        if (sum == 0)
            return q;
        // Using <= lets a later, higher quality take an equal sum.
        if (best < 0 || sum <= best) {
            best = sum;
            answer = q;
        }
    }
    return answer;
}

int estimateJpegQuality(const jpeg_decompress_struct* cinfo) {
    // Table 0 must already be defined, so the header must have been read.
    if (!cinfo || !cinfo->quant_tbl_ptrs[0])
        return 0;
    uint16_t table[64];
    // quantval is in natural order, as the table it is compared against is.
    for (int i = 0; i < 64; ++i)
        table[i] = cinfo->quant_tbl_ptrs[0]->quantval[i];
    return estimateJpegQualityFromTable(table);
}

bool stripJpegTables(vd_raw_tile* source, vd_raw_tile* destination, bool dropFrameHeader) {
    // Both tiles must have bytes; the destination's size is its capacity on entry.
    if (!source || !destination || !source->getData() || !destination->getData())
        return false;
    uint32_t written = 0;
    if (!stripJpegTablesBytes(source->getData(), source->getSize(), destination->getData(),
                              destination->getSize(), dropFrameHeader, &written)) {
        // The result also says whether Huffman tables were kept; the size is still set
        // when the walk reached the scan.
        if (written == 0)
            return false;
        // Reached when dropFrameHeader found no DHT: the bytes are written but the call reports
        // false.
        destination->setSize(written);
        return false;
    }
    destination->setSize(written);
    return true;
}
