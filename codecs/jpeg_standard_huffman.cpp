/*
 * Finds whether a JPEG's scans take Huffman tables that no DHT segment defines before them and,
 * when they do, builds a copy of the stream with one DHT segment holding the standard tables for
 * those slots, placed just before the first scan. standardHuffmanTablesUsed walks the markers
 * once, recording each class and slot as a DHT segment defines it, and at each scan marks every
 * slot 0 or 1 that is taken while still undefined. carryStandardHuffmanTables runs that on a raw
 * tile and swaps in a new tile of the same image size and type holding the rebuilt bytes.
 */
#include "codecs/jpeg_standard_huffman.h"

#include <algorithm>

#include "codecs/jpeg_stream_info.h"
#include "core/rawtile.h"

namespace {

// The standard tables (the counts of codes of each length 1 to 16, then the symbols):
// DC and AC, for luminance (slot 0) and chrominance (slot 1).
const uint8_t kDcLuminance[] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0,
                                0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t kDcChrominance[] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0,
                                  0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t kAcLuminance[] = {
    0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d,
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
const uint8_t kAcChrominance[] = {
    0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77,
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// One standard table as it follows the class/slot byte in a DHT segment: 16 counts, then the
// symbols.
struct Table {
    const uint8_t* bytes;
    size_t size;
};
// Indexed by class (0 DC, 1 AC) * 2 + slot.
const Table kStandard[4] = {{kDcLuminance, sizeof(kDcLuminance)},
                            {kDcChrominance, sizeof(kDcChrominance)},
                            {kAcLuminance, sizeof(kAcLuminance)},
                            {kAcChrominance, sizeof(kAcChrominance)}};

// Huffman frame markers are C0 to C3 and C5 to C7; C4 is DHT and C8 is no frame.
bool huffmanFrame(uint8_t m) {
    return m == 0xC0 || m == 0xC1 || m == 0xC2 || m == 0xC3 || m == 0xC5 || m == 0xC6 ||
           m == 0xC7;
}

// C9 to CF are arithmetic frames except CC, which is DAC.
bool arithmeticFrame(uint8_t m) {
    return m >= 0xC9 && m <= 0xCF && m != 0xCC;
}

}  // namespace

vd_huffman_tables standardHuffmanTablesUsed(const uint8_t* stream, size_t length,
                                            std::vector<uint8_t>* out) {
    // The marker walker takes a 32-bit length, hence the upper bound; the stream must open with
    // SOI.
    if (!stream || length < 4 || length > UINT32_MAX || stream[0] != 0xFF || stream[1] != 0xD8)
        return vd_huffman_tables::unreadable;
    // Tables by class * 4 + slot: defined so far, and left to the standard ones.
    bool defined[8] = {}, standard[8] = {};
    bool progressive = false, sawFrame = false;
    int frameComponents = 0;
    uint32_t firstScan = 0;  // where the first scan's marker (its FF) stands
    vd_jpeg_marker_walker walk(stream, uint32_t(length));
    vd_jpeg_segment seg;
    while (walk.next(&seg)) {
        const uint8_t m = seg.marker;
        if (m == vd_jpeg_marker::EOI)
            break;
        if (!seg.hasLength)
            continue;
        // p skips the two length bytes, so size is the payload alone.
        const uint8_t* p = stream + seg.lengthPos + 2;
        const uint32_t size = seg.length - 2;
        if (huffmanFrame(m) || arithmeticFrame(m)) {
            // A second frame makes the stream unreadable, as does one too short to reach p[5], the
            // component count after precision, height and width.
            if (sawFrame || size < 6)
                return vd_huffman_tables::unreadable;
            // Arithmetic coding has no Huffman tables to carry.
            if (arithmeticFrame(m))
                return vd_huffman_tables::carried;
            sawFrame = true;
            progressive = m == 0xC2 || m == 0xC6;
            frameComponents = p[5];
        } else if (m == vd_jpeg_marker::DHT) {
            // Each table is a class/slot byte, 16 counts and then count symbols. The loop runs
            // while a 17-byte header fits, and at never passes size because the symbols are
            // checked before at moves. Example: a 29-byte payload with DC luminance has count 12,
            // which is at most 29 - 17, so at becomes 29 and the loop ends.
            for (uint32_t at = 0; size - at >= 17;) {
                const int cls = p[at] >> 4, slot = p[at] & 0x0F;
                uint32_t count = 0;
                for (int i = 1; i <= 16; ++i)
                    count += p[at + i];
                if (cls > 1 || slot > 3 || count > 256 || count > size - at - 17)
                    return vd_huffman_tables::unreadable;
                defined[cls * 4 + slot] = true;
                at += 17 + count;
            }
        } else if (m == vd_jpeg_marker::SOS) {
            // The payload is the count n, two bytes per component, then Ss, Se and Ah/Al: 4 + 2n
            // bytes, so 10 for three components.
            if (!sawFrame || size < 1 || size < 4 + 2u * p[0])
                return vd_huffman_tables::unreadable;
            // SOI fills bytes 0 and 1, so no scan's FF stands at 0 and zero can mean that no scan
            // has been seen.
            if (!firstScan)
                firstScan = seg.markerPos - 1;
            const int count = p[0];
            const uint8_t ss = p[1 + 2 * count], ah = p[3 + 2 * count] >> 4;
            // A progressive DC scan takes DC tables (none when it refines), an AC scan AC
            // tables; a sequential scan takes both.
            const bool dc = !progressive || (ss == 0 && ah == 0);
            const bool ac = !progressive || ss != 0;
            for (int k = 0; k < count; ++k) {
                const uint8_t tables = p[2 + 2 * k];
                // The high nibble selects the DC table and the low nibble the AC table; -1 marks a
                // class this scan does not decode.
                const int use[2] = {dc ? tables >> 4 : -1, ac ? tables & 0x0F : -1};
                for (int cls = 0; cls < 2; ++cls) {
                    const int slot = use[cls];
                    // A slot defined earlier needs nothing. Slots 2 and 3 have no standard table,
                    // so an undefined one there makes the stream unreadable.
                    if (slot < 0 || (slot <= 3 && defined[cls * 4 + slot]))
                        continue;
                    if (slot > 1)
                        return vd_huffman_tables::unreadable;
                    standard[cls * 4 + slot] = true;
                }
            }
            // A sequential scan of every component is the stream's only scan: nothing
            // past it is read for tables.
            if (!progressive && count == frameComponents)
                break;
        }
    }
    // The walk reached EOI or the end without a scan.
    if (!firstScan)
        return vd_huffman_tables::unreadable;
    bool any = false;
    for (bool s : standard)
        any = any || s;
    if (!any)
        return vd_huffman_tables::carried;
    // out is optional, so a caller can ask for the answer without a copy.
    if (out) {
        std::vector<uint8_t> tables;
        for (int cls = 0; cls < 2; ++cls)
            for (int slot = 0; slot < 2; ++slot) {
                if (!standard[cls * 4 + slot])
                    continue;
                // kStandard is indexed by class * 2 + slot, unlike the class * 4 + slot flags
                // above.
                const Table& t = kStandard[cls * 2 + slot];
                tables.push_back(uint8_t(cls << 4 | slot));
                tables.insert(tables.end(), t.bytes, t.bytes + t.size);
            }
        // A segment's length counts its own two length bytes. Example: both DC tables alone give 2
        // * (1 + 28) + 2 = 60.
        const size_t segment = tables.size() + 2;
        out->clear();
        // The copy grows by FF, the marker byte and the segment, which makes length + segment + 2
        // bytes.
        out->reserve(length + segment + 2);
        // Inserting just before the first SOS puts the tables ahead of every scan, while the bytes
        // before that are copied unchanged.
        out->assign(stream, stream + firstScan);
        out->push_back(0xFF);
        out->push_back(vd_jpeg_marker::DHT);
        out->push_back(uint8_t(segment >> 8));
        out->push_back(uint8_t(segment));
        out->insert(out->end(), tables.begin(), tables.end());
        out->insert(out->end(), stream + firstScan, stream + length);
    }
    return vd_huffman_tables::standard;
}

// Returns false and leaves *tile as it was when the tile has no data, needs no standard tables, or
// the new tile cannot be made.
bool carryStandardHuffmanTables(vd_ptr<vd_raw_tile>* tile) {
    if (!tile || !*tile || !(*tile)->getData())
        return false;
    std::vector<uint8_t> bytes;
    if (standardHuffmanTablesUsed((*tile)->getData(), (*tile)->getSize(), &bytes) !=
        vd_huffman_tables::standard)
        return false;
    int width = 0, height = 0;
    (*tile)->getImageSize(&width, &height);
    vd_ptr<vd_raw_tile> carried;
    // Every failure here comes before *tile is replaced, so the caller keeps the original tile.
    if (bytes.size() > UINT32_MAX || !createRawTile(&carried) ||
        !carried->allocate(uint32_t(bytes.size()), width, height))
        return false;
    std::copy(bytes.begin(), bytes.end(), carried->getData());
    carried->setType((*tile)->getType());
    *tile = carried;
    return true;
}
