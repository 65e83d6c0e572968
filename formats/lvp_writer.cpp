/*
 * Writes an LVP pyramid file from pixel tiles, plane tiles or raw JPEG tiles. Each announced level
 * gets one table block per tile size it has, built from the writer's encoder tables or from a
 * source's quantisation tables. The first tile lays out the header, the table section and a zeroed
 * offset table. Tiles are then encoded by writer threads, or by the offering thread when none run,
 * and appended strictly in tile-number order; tiles that come early are parked in a scratch file
 * and copied in when their turn comes. finish copies in what is still parked and writes the offset
 * table and the header, and writeLock_ guards the layout, the record buffer and the scratch state
 * throughout.
 */
#include "formats/lvp_writer.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "codecs/image_savers.h"
#include "codecs/jpeg_glue.h"
#include "codecs/jpeg_standard_huffman.h"
#include "codecs/jpeg_tile_decoder.h"
#include "codecs/tile_encoder.h"
#include "core/global.h"
#include "core/output.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/threads.h"

namespace {

// Appends v big-endian as two bytes, high byte first; 0x1234 gives 0x12 then 0x34. Bits above 16
// are dropped.
void put16(std::vector<uint8_t>* b, uint32_t v) {
    b->push_back(uint8_t(v >> 8));
    b->push_back(uint8_t(v));
}
// Big-endian four bytes as two halves: 0x12345678 gives 12 34 56 78.
void put32(std::vector<uint8_t>* b, uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}

constexpr uint8_t kJfifApp0[18] = {0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00,
                                   0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};

void putJfif(std::vector<uint8_t>* b) {
    b->insert(b->end(), kJfifApp0, kJfifApp0 + sizeof kJfifApp0);
}

// What a compressor set up for a quality, a colour code and a sampling mode would write:
// its frame and its tables, copied out as plain values inside the bridge.
struct EncoderTables {
    // Per component, for at most three components: the component id, horizontal and vertical
    // sampling factors, quantisation table number and DC and AC Huffman table numbers.
    int ids[3] = {}, h[3] = {}, v[3] = {}, quant[3] = {}, dc[3] = {}, ac[3] = {};
    // Only slots 0 and 1 are filled, each in the order the library keeps quantval (natural order);
    // qualityBlock reorders them when it writes a DQT segment.
    uint16_t quantValues[2][64] = {};
    bool hasQuant[2] = {};
    // As in the library's JHUFF_TBL, index 0 is unused and indexes 1 to 16 count the codes of each
    // length; values holds the symbols in code order.
    uint8_t bits[2][2][17] = {};  // [dc/ac][table]
    uint8_t values[2][2][256] = {};
    bool hasHuffman[2][2] = {};
};

// The library calls run inside jpegRun, and the compressor is destroyed whether or not they
// succeed. The order matters: jpeg_set_defaults resets everything, and setting the colour space
// resets the components, so quality and then sampling are applied after it. The result is false
// when creation or the run fails, or when no component got an id (ids[0] stays 0).
bool encoderTables(int quality, int colourCode, int mode, EncoderTables* out) {
    vd_jpeg_compress obj{};
    if (!jpegCreateCompress(&obj))
        return false;
    j_compress_ptr c = &obj.cinfo;
    EncoderTables* t = out;
    const bool ok = jpegRun(&obj, [c, t, quality, colourCode, mode] {
        c->in_color_space = JCS_RGB;
        c->input_components = 3;
        jpeg_set_defaults(c);
        // Any colour code but YCbCr is passed on as 4, the same value prepareJob gives the encoder
        // as its colour space, so the block and the encoder describe the same frame.
        jpegSetColorSpaceFor(c, colourCode == kJpegColorYCbCr ? kJpegColorYCbCr : 4);
        jpeg_set_quality(c, quality, TRUE);
        jpegSetSampling(c, mode);
        // Fewer than three components leaves the remaining entries at zero; putFrame still writes
        // three.
        for (int i = 0; i < 3 && i < c->num_components; ++i) {
            const jpeg_component_info& ci = c->comp_info[i];
            t->ids[i] = ci.component_id;
            t->h[i] = ci.h_samp_factor;
            t->v[i] = ci.v_samp_factor;
            t->quant[i] = ci.quant_tbl_no;
            t->dc[i] = ci.dc_tbl_no;
            t->ac[i] = ci.ac_tbl_no;
        }
        // Slots that are null are left with hasQuant false, and qualityBlock then refuses any
        // component that points at them.
        for (int q = 0; q < 2; ++q) {
            if (!c->quant_tbl_ptrs[q])
                continue;
            t->hasQuant[q] = true;
            for (int k = 0; k < 64; ++k)
                t->quantValues[q][k] = c->quant_tbl_ptrs[q]->quantval[k];
        }
        for (int n = 0; n < 2; ++n) {
            JHUFF_TBL* tables[2] = {c->dc_huff_tbl_ptrs[n], c->ac_huff_tbl_ptrs[n]};
            for (int cls = 0; cls < 2; ++cls) {
                if (!tables[cls])
                    continue;
                t->hasHuffman[cls][n] = true;
                // The whole 17 and 256 byte arrays are copied, whatever the count; putHuffmanTable
                // writes only the used part.
                std::memcpy(t->bits[cls][n], tables[cls]->bits, 17);
                std::memcpy(t->values[cls][n], tables[cls]->huffval, 256);
            }
        }
    });
    jpegDestroy(&obj);
    // ok alone is not enough: a run that set no component leaves ids[0] at 0.
    return ok && out->ids[0] != 0;
}

// A baseline SOF0 header for three components: its length 17 is 8 fixed bytes plus 3 per
// component, then precision 8, height before width, and for each component its id, h<<4|v (h=2,
// v=2 gives 0x22) and its quantisation table number.
void putFrame(std::vector<uint8_t>* b, const EncoderTables& t, int width, int height) {
    b->push_back(0xFF);
    b->push_back(0xC0);
    put16(b, 8 + 3 * 3);
    b->push_back(8);
    put16(b, uint32_t(height));
    put16(b, uint32_t(width));
    b->push_back(3);
    for (int i = 0; i < 3; ++i) {
        b->push_back(uint8_t(t.ids[i]));
        b->push_back(uint8_t(t.h[i] << 4 | t.v[i]));
        b->push_back(uint8_t(t.quant[i]));
    }
}

// One DHT segment holding the table of that class and number.
bool putHuffmanTable(std::vector<uint8_t>* b, const EncoderTables& t, int cls, int n) {
    // A table the compressor did not have cannot be written, so the block is refused.
    if (!t.hasHuffman[cls][n])
        return false;
    // The 16 code-length counts give the number of symbols; more than 256 cannot come from the
    // 256-byte value array.
    int count = 0;
    for (int k = 1; k <= 16; ++k)
        count += t.bits[cls][n][k];
    if (count > 256)
        return false;
    b->push_back(0xFF);
    b->push_back(0xC4);
    // The length counts its own 2 bytes, the class/number byte, the 16 counts and the symbols: 19
    // + count, so a table with 12 symbols gives 31.
    put16(b, uint32_t(19 + count));
    // Class 0 is DC and class 1 is AC, in the high nibble; the table number is in the low nibble.
    b->push_back(uint8_t(cls << 4 | n));
    b->insert(b->end(), t.bits[cls][n] + 1, t.bits[cls][n] + 17);
    b->insert(b->end(), t.values[cls][n], t.values[cls][n] + count);
    return true;
}

// A block for tiles the writer encodes at a quality: SOI, JFIF, the quantisation tables,
// the frame and the standard Huffman tables, each table once in component order.
bool qualityBlock(const EncoderTables& t, int width, int height, std::vector<uint8_t>* b) {
    // assign replaces whatever b held, so the block always starts with SOI.
    b->assign({0xFF, 0xD8});
    putJfif(b);
    // A table used by more than one component, such as one chroma table shared by Cb and Cr, is
    // written once.
    bool done[2] = {};
    for (int i = 0; i < 3; ++i) {
        const int q = t.quant[i];
        // encoderTables keeps only tables 0 and 1, so any other number makes the block impossible.
        if (q < 0 || q > 1 || !t.hasQuant[q])
            return false;
        if (done[q])
            continue;
        done[q] = true;
        // A value above 255 needs 16-bit entries: the segment length is then 0x83 (2 + 1 + 128)
        // instead of 0x43 (2 + 1 + 64), and the precision nibble is 1.
        const bool wide = std::any_of(t.quantValues[q], t.quantValues[q] + 64,
                                      [](uint16_t v) { return v > 255; });
        b->push_back(0xFF);
        b->push_back(0xDB);
        put16(b, wide ? 0x83 : 0x43);
        b->push_back(uint8_t((wide ? 1 : 0) << 4 | q));
        for (int k = 0; k < 64; ++k) {
            // The segment lists values in zigzag order, so each position k reads the natural-order
            // slot kJpegNaturalOrder gives for it.
            const uint16_t v = t.quantValues[q][kJpegNaturalOrder[k]];
            if (wide)
                put16(b, v);
            else
                b->push_back(uint8_t(v));
        }
    }
    // The frame comes after all DQT segments and before the DHT segments. With both chroma
    // components on tables 1, the loop below writes four segments: DC0, AC0, DC1 and AC1.
    putFrame(b, t, width, height);
    bool sent[2][2] = {};
    for (int i = 0; i < 3; ++i) {
        for (int cls = 0; cls < 2; ++cls) {
            const int n = cls == 0 ? t.dc[i] : t.ac[i];
            if (n < 0 || n > 1 || !t.hasHuffman[cls][n])
                return false;
            if (sent[cls][n])
                continue;
            sent[cls][n] = true;
            if (!putHuffmanTable(b, t, cls, n))
                return false;
        }
    }
    // The block ends after its tables, with no scan and no EOI; a tile's record bytes, as
    // lvpTileBytes cuts them, continue it.
    return true;
}

// A block over a source's quantisation tables, for tiles copied from it. Its frame is the
// one the writer's encoder gives tiles of those tables, so tiles re-encoded with the
// source's tables share the block with copied ones; a copied tile whose own frame differs
// is re-encoded instead.
bool sourceBlock(const vd_jpeg_stream_info& source, const EncoderTables& t, int width,
                 int height, std::vector<uint8_t>* b) {
    // Every component's table number, as the writer's encoder assigns it, must find a full
    // 64-entry table in the source stream; otherwise addBlock falls back to a quality block.
    for (int i = 0; i < 3; ++i) {
        if (t.quant[i] < 0 || t.quant[i] > 3 || source.quantTables[size_t(t.quant[i])].size() != 64)
            return false;
    }
    b->assign({0xFF, 0xD8});
    // The JFIF segment is written only when the source stream had one.
    if (source.jfif)
        putJfif(b);
    // The source's DQT segments are copied byte for byte, while the frame is built from the
    // writer's encoder. addRawTile compares a tile's tables with this block's parsed tables before
    // copying it.
    b->insert(b->end(), source.dqtBytes.begin(), source.dqtBytes.end());
    putFrame(b, t, width, height);
    return true;
}

// SOF0 to SOF15, leaving out the three codes in that range that are not frame headers: DHT (0xC4),
// JPG (0xC8) and DAC (0xCC).
bool isFrameMarker(uint8_t m) {
    return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// The marker of a stream's frame header (0 when it has none) and its sample precision.
uint8_t frameMarker(const uint8_t* data, uint32_t length, int* precision) {
    // The walk stops at the first SOS, so a frame header after the scan start is not seen.
    // precision is left untouched when no frame is found.
    vd_jpeg_marker_walker walk(data, length);
    vd_jpeg_segment seg;
    while (walk.next(&seg)) {
        if (seg.marker == vd_jpeg_marker::SOS)
            return 0;
        if (seg.hasLength && isFrameMarker(seg.marker)) {
            *precision = seg.length > 2 ? data[seg.lengthPos + 2] : 0;
            return seg.marker;
        }
    }
    return 0;
}

// Both streams need a frame header. Component count, size and, for each component, id, sampling
// factors and quantisation index must agree; the frame marker, the precision and the Huffman
// tables are not compared.
bool sameFrame(const vd_jpeg_stream_info& a, const vd_jpeg_stream_info& b) {
    if (!a.sofPosition || !b.sofPosition || a.componentCount != b.componentCount ||
        a.width != b.width || a.height != b.height)
        return false;
    for (int i = 0; i < a.componentCount; ++i) {
        const auto &x = a.components[size_t(i)], &y = b.components[size_t(i)];
        if (x.id != y.id || x.h != y.h || x.v != y.v || x.quantIndex != y.quantIndex)
            return false;
    }
    return true;
}

// Lengths above UINT32_MAX are clamped to it. A null or empty stream is left as init made it,
// without being parsed; info.data still points at the caller's bytes, which must outlive the
// result.
vd_jpeg_stream_info parsed(const uint8_t* data, size_t length) {
    vd_jpeg_stream_info info;
    info.init();
    info.data = data;
    info.length = uint32_t(std::min<size_t>(length, UINT32_MAX));
    if (data && length)
        info.parse(false);
    return info;
}

// True only for an allocated container of at least 1 x 1 pixels; a null container gives false.
bool hasPixelData(vd_image_container_base* c) {
    return c && c->isAllocated() && c->getWidth() > 0 && c->getHeight() > 0;
}

// Chroma planes of an odd-sized edge tile can come one sample short of what the luma plane
// implies; the encoder needs the full count, so the last row and column are repeated into a
// copy (the shared plane itself is never changed).
bool fullChroma(vd_image_container_base* y, int mode, vd_ptr<vd_image_container_base>* plane) {
    // Modes 2 and 4 halve the width and modes 3 and 4 halve the height, rounding up: a
    // 255-pixel-wide luma plane in mode 4 needs 128 chroma columns, so a plane of 127 is padded to
    // 128.
    const int w = y->getWidth(), h = y->getHeight();
    const int cw = mode == 2 || mode == 4 ? (w + 1) / 2 : w;
    const int ch = mode == 3 || mode == 4 ? (h + 1) / 2 : h;
    vd_image_container_base* p = plane->get();
    // The plane is kept unchanged when it is missing, when the mode is outside 1 to 4, or when it
    // is already large enough in both directions.
    if (!p || mode < 1 || mode > 4 || (p->getWidth() >= cw && p->getHeight() >= ch))
        return true;
    vd_ptr<vd_image_container_base> padded;
    // The new plane is at least as large as both the needed size and the old plane. Only *plane is
    // replaced; the container the job holds keeps the old one.
    if (!createImageContainer(&padded) ||
        !padded->create(p->getType(), std::max(cw, p->getWidth()), std::max(ch, p->getHeight()),
                        false) ||
        !padded->padFrom(p))
        return false;
    *plane = padded;
    return true;
}

// pwrite writes at an explicit offset and never moves the descriptor's file position. An
// interrupted call is retried, and a zero-byte write counts as failure so the loop cannot spin.
bool writeAll(int fd, const uint8_t* data, size_t length, uint64_t offset) {
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, data, length, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= size_t(n);
        offset += uint64_t(n);
    }
    return true;
}

// Two pieces written one after the other from offset with one call (a short write goes
// on with what is left).
bool writeBothAll(int fd, const uint8_t* first, size_t firstLength, const uint8_t* second,
                  size_t secondLength, uint64_t offset) {
    // Each pass rebuilds the two pieces from what is left. Once a write reaches past the first
    // piece, the rest of the second goes through writeAll: with 1000 and 4 bytes and 1002 written,
    // the last 2 tail bytes go at offset + 1002. An empty first piece goes straight to writeAll.
    while (firstLength > 0) {
        iovec pieces[2] = {{const_cast<uint8_t*>(first), firstLength},
                           {const_cast<uint8_t*>(second), secondLength}};
        const ssize_t n = ::pwritev(fd, pieces, 2, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        offset += uint64_t(n);
        if (size_t(n) >= firstLength)
            return writeAll(fd, second + (size_t(n) - firstLength),
                            secondLength - (size_t(n) - firstLength), offset);
        first += n;
        firstLength -= size_t(n);
    }
    return writeAll(fd, second, secondLength, offset);
}

// The same loop with pread: reaching the end of the file before length bytes are read gives false.
bool readAll(int fd, uint8_t* data, size_t length, uint64_t offset) {
    while (length > 0) {
        const ssize_t n = ::pread(fd, data, length, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= size_t(n);
        offset += uint64_t(n);
    }
    return true;
}

}  // namespace

// Cuts a tile's stream down to its record: SOI, frame headers, DQT and DNL are dropped because the
// block supplies them; APPn and COM are dropped unless keepMisc is set. Every other segment with a
// length, DHT and DRI among them, is kept, followed by everything from the SOS marker to the end
// of the stream. Without an SOS, out is left empty and the result is false.
bool lvpTileBytes(const uint8_t* stream, size_t length, bool keepMisc, std::vector<uint8_t>* out) {
    out->clear();
    if (!stream || length < 4 || length > UINT32_MAX)
        return false;
    vd_jpeg_marker_walker walk(stream, uint32_t(length));
    vd_jpeg_segment seg;
    while (walk.next(&seg)) {
        const uint8_t m = seg.marker;
        // markerPos is the marker code, so one byte back is its 0xFF, and the copy keeps the whole
        // marker.
        const uint32_t start = seg.markerPos - 1;
        if (m == vd_jpeg_marker::SOS) {
            out->insert(out->end(), stream + start, stream + length);
            return true;
        }
        // Segments without a length (SOI, RSTn and the like) are never copied.
        if (!seg.hasLength || isFrameMarker(m) || m == vd_jpeg_marker::DQT ||
            m == vd_jpeg_marker::DNL)
            continue;
        // APP0 to APP15 and COM. addRawTile keeps them only for tiles copied over a source block;
        // encodeAndWrite always drops them.
        const bool misc = (m >= 0xE0 && m <= 0xEF) || m == 0xFE;
        if (misc && !keepMisc)
            continue;
        out->insert(out->end(), stream + start, stream + seg.end);
    }
    out->clear();
    return false;
}

// ---- set-up -----------------------------------------------------------------------------

vd_lvp_saver::vd_lvp_saver() {
    // Without global settings, or with threads turned off, the limit stays or becomes 0;
    // startThread then starts none and every tile is encoded on the thread that offers it.
    vd_ptr<vd_global> global;
    if (getGlobal(&global))
        threadLimit_ = global->getUseThreads()
                           ? std::clamp(global->getEncoderThreads(), 0, kMaxThreads)
                           : 0;
}

vd_lvp_saver::~vd_lvp_saver() {
    // Writer threads are stopped and joined first, dropping queued jobs, so none can still use the
    // scratch descriptor when it is closed under the write lock.
    stopThreads(true);
    std::lock_guard<std::mutex> guard(writeLock_);
    closeScratch();
}

bool createLvpSaver(vd_stream* stream, vd_ptr<vd_lvp_saver>* out) {
    // The saver exists only when the creation succeeds; the stream is attached afterwards.
    if (!out || !vd_createInto<vd_lvp_saver>(out))
        return false;
    (*out)->setStream(stream);
    return true;
}

// Only later startThread calls see the new limit; threads already running stay.
void vd_lvp_saver::setThreadLimit(int limit) {
    std::lock_guard<std::mutex> guard(threadLock_);
    threadLimit_ = std::clamp(limit, 0, kMaxThreads);
}

std::filesystem::path vd_lvp_saver::scratchPath() const {
    // The cast is needed only because the method is const; the path is read under the same lock
    // that park and closeScratch write it under.
    std::lock_guard<std::mutex> guard(const_cast<std::mutex&>(writeLock_));
    return scratchPath_;
}

// failed_ is set for every call, but a line already found anywhere in errors_ is not added again,
// so a message repeated by many tiles appears once.
void vd_lvp_saver::fail(const std::string& line) {
    std::lock_guard<std::mutex> guard(errorMutex_);
    failed_ = true;
    if (errors_.find(line) == std::string::npos)
        errors_ += line;
}

bool vd_lvp_saver::hasError() const { return failed_.load(); }

std::string vd_lvp_saver::getErrorText() const {
    std::lock_guard<std::mutex> guard(errorMutex_);
    return errors_;
}

// Has to come before beginTiledImage, which refuses a size that is not square or lies outside 1 to
// 65535.
void vd_lvp_saver::setTileSize(int width, int height) {
    tileWidth_ = width;
    tileHeight_ = height;
}

// A subsampling set explicitly to 1 to 4 wins; otherwise YCbCr gets kSubsampling420 and every
// other colour code kSubsampling444.
int vd_lvp_saver::blockSubsampling() const {
    if (subsampling_ >= 1 && subsampling_ <= 4)
        return subsampling_;
    return colourCode_ == kJpegColorYCbCr ? kSubsampling420 : kSubsampling444;
}

bool vd_lvp_saver::beginTiledImage(int width, int height, int level, int quality,
                                   vd_raw_tile* tables) {
    // The upper bound matches the 16-bit width and height fields of a JPEG frame header.
    if (tileWidth_ != tileHeight_ || tileWidth_ < 1 || tileWidth_ > 65535) {
        fail("LVP tiles are square, of 1 to 65535 pixels\n");
        return false;
    }
    imageWidth_ = width;
    imageHeight_ = height;
    levels_.clear();
    blocks_.clear();
    totalTiles_ = 0;
    // The table section starts with a 4-byte block count, and each block adds 4 length bytes and
    // its own bytes in addBlock.
    tableSectionBytes_ = 4;
    return announceLevel(level, width, height, quality, tables);
}

bool vd_lvp_saver::addLevel(int level, int width, int height, int quality, vd_raw_tile* tables) {
    // beginTiledImage must come first; until then imageWidth_ is not positive and levels are
    // refused.
    if (imageWidth_ <= 0)
        return false;
    return announceLevel(level, width, height, quality, tables);
}

bool vd_lvp_saver::announceLevel(int number, int width, int height, int quality,
                                 vd_raw_tile* tables) {
    // A level number may be announced only once, and an empty level is refused.
    if (width < 1 || height < 1 || findLevel(number)) {
        fail(formatText("Level %d of %d x %d pixels cannot be written\n", number, width, height));
        return false;
    }
    const int t = tileWidth_;
    Level l;
    l.number = number;
    l.quality = quality;
    l.width = width;
    l.height = height;
    // Rounding up, with a partial last column: a width of 1000 with 256-pixel tiles gives 4
    // columns and an edge width of 232; a width of 1024 gives 4 columns and an edge width of 256.
    l.columns = int((int64_t(width) + t - 1) / t);
    l.rows = int((int64_t(height) + t - 1) / t);
    l.edgeWidth = width % t ? width % t : t;
    l.edgeHeight = height % t ? height % t : t;
    // Tile numbers follow the order in which levels are announced; a tile's number is firstTile +
    // row * columns + column.
    l.firstTile = totalTiles_;
    l.tables = tables;
    totalTiles_ += int64_t(l.columns) * l.rows;
    // The tile count goes into 32-bit words of the header, so the total must stay within
    // INT32_MAX.
    if (totalTiles_ > INT32_MAX) {
        fail("The pyramid has too many tiles for an LVP file\n");
        return false;
    }
    levels_.push_back(l);
    // The blocks of exactly the tile sizes the level has: inner, last column, last row and
    // corner, coinciding where the image is a multiple of the tile size.
    std::vector<int> widths{l.edgeWidth}, heights{l.edgeHeight};
    if (l.columns > 1)
        widths.push_back(t);
    if (l.rows > 1)
        heights.push_back(t);
    // A 1000 x 700 level with 256-pixel tiles needs 232 and 256 wide by 188 and 256 high, giving
    // four blocks. A 1024-wide level lists 256 twice; the second is found by the count check in
    // addBlock and skipped.
    for (int h : heights)
        for (int w : widths)
            if (!addBlock({quality, number, h, w}, l))
                return false;
    return true;
}

bool vd_lvp_saver::addBlock(const BlockKey& key, const Level& level) {
    // The key holds the quality, the level number and the size, so blocks are shared only within a
    // level.
    if (blocks_.count(key))
        return true;
    const int height = std::get<2>(key), width = std::get<3>(key);
    EncoderTables t;
    if (!encoderTables(level.quality, colourCode_, blockSubsampling(), &t)) {
        fail("Failed to make the JPEG tables of a level\n");
        return false;
    }
    Block block;
    // The source's tables are cloned, so the block owns what its tiles' encoder later reads
    // through setTablesSource.
    if (level.tables && level.tables->getData() && level.tables->getSize()) {
        vd_ptr<vd_raw_tile> copy;
        if (level.tables->clone(&copy)) {
            const vd_jpeg_stream_info info = parsed(copy->getData(), copy->getSize());
            // The encoder takes a source's tables only from a stream it can parse whole.
            if (info.valid && sourceBlock(info, t, width, height, &block.bytes)) {
                block.source = copy;
                block.fromSource = true;
            }
        }
    }
    if (!block.fromSource && !qualityBlock(t, width, height, &block.bytes)) {
        fail("Failed to make the JPEG tables of a level\n");
        return false;
    }
    // frame is parsed from the stored bytes, so it points into stored.bytes; those bytes must not
    // change once the block is in the map.
    auto [it, added] = blocks_.emplace(key, std::move(block));
    Block& stored = it->second;
    stored.frame = parsed(stored.bytes.data(), stored.bytes.size());
    tableSectionBytes_ += 4 + uint32_t(stored.bytes.size());
    return added;
}

// A linear search; the list holds one entry per announced level.
const vd_lvp_saver::Level* vd_lvp_saver::findLevel(int level) const {
    for (const Level& l : levels_)
        if (l.number == level)
            return &l;
    return nullptr;
}

const vd_lvp_saver::Block* vd_lvp_saver::findBlock(const Level& level, int height,
                                                   int width) const {
    auto it = blocks_.find({level.quality, level.number, height, width});
    return it == blocks_.end() ? nullptr : &it->second;
}

// ---- layout -----------------------------------------------------------------------------

bool vd_lvp_saver::writeHeaderParts() {
    // 36 big-endian words, zero-padded to kHeaderBytes, then the prefix bytes and the image
    // record. beginLayout writes it, and finish writes it again over the same bytes once the tiles
    // are in.
    std::vector<uint8_t> head;
    head.reserve(kHeaderBytes + kPrefixBytes + kRecordBytes);
    uint32_t words[36] = {};
    words[2] = kFormatCode;
    words[27] = uint32_t(tileWidth_);
    words[29] = tableSectionBytes_;
    words[30] = 1;
    words[31] = uint32_t(totalTiles_);
    for (uint32_t w : words)
        put32(&head, w);
    head.resize(kHeaderBytes, 0);
    head.push_back(0x00);
    head.push_back(0x88);
    head.resize(kHeaderBytes + kPrefixBytes, 0);
    for (uint32_t w : {uint32_t(kRecordBytes), 0u, uint32_t(totalTiles_), uint32_t(imageWidth_),
                       uint32_t(imageHeight_)})
        put32(&head, w);
    // The seek to offset 0 leaves the stream just after the record, where beginLayout appends the
    // table section.
    return out_->seek(0, kSeekStart) == 0 &&
           out_->write(head.data(), head.size()) == int64_t(head.size());
}

// Runs once, on the first tile any add method offers. Later calls take the atomic fast path or,
// while the first call is still running, wait on the lock and return its result.
bool vd_lvp_saver::beginLayout() {
    // Asked for every tile by the offering thread: once the layout stands, it must not
    // queue behind writer threads that hold the write lock to copy parked tiles in.
    if (layoutReady_.load(std::memory_order_acquire))
        return true;
    std::unique_lock<std::mutex> lock(writeLock_);
    if (layoutDone_)
        return layoutOk_;
    layoutDone_ = true;
    if (!out_ || levels_.empty()) {
        fail("The LVP file has no levels\n");
        return false;
    }
    // Every end offset starts at 0, which means never written; finish writes out whatever is left
    // at 0.
    ends_.assign(size_t(totalTiles_), 0);
    std::vector<uint8_t> tables;
    tables.reserve(tableSectionBytes_);
    put32(&tables, uint32_t(blocks_.size()));
    int number = 0;
    // Block numbers are given in map order, only now that every level is known; prepareJob reads
    // them, which is why it calls beginLayout first.
    for (auto& [key, block] : blocks_) {
        block.number = number++;
        put32(&tables, uint32_t(block.bytes.size()));
        tables.insert(tables.end(), block.bytes.begin(), block.bytes.end());
    }
    bool ok = writeHeaderParts() &&
              out_->write(tables.data(), tables.size()) == int64_t(tables.size());
    // The offset table follows the table section directly, with 8 bytes per tile holding the high
    // and then the low 32 bits of the tile's end offset.
    offsetTableAt_ = uint64_t(kHeaderBytes + kPrefixBytes + kRecordBytes) + tables.size();
    const std::vector<uint8_t> zeros(64 * 1024, 0);
    for (uint64_t left = uint64_t(totalTiles_) * 8; ok && left > 0;) {
        const size_t n = size_t(std::min<uint64_t>(left, zeros.size()));
        ok = out_->write(zeros.data(), n) == int64_t(n);
        left -= n;
    }
    // The first record starts where the offset table ends; writeEnd_ then follows each record
    // appended.
    writeEnd_ = offsetTableAt_ + uint64_t(totalTiles_) * 8;
    if (!ok) {
        fail("Failed to write the LVP header and tables\n");
        return false;
    }
    layoutOk_ = true;
    layoutReady_.store(true, std::memory_order_release);
    lock.unlock();
    // startThread takes the thread and job locks, not the write lock, so it is called only after
    // the write lock is let go.
    startThread();
    return true;
}

// ---- adding tiles -----------------------------------------------------------------------

bool vd_lvp_saver::prepareJob(vd_lvptile_saver* job, int column, int row, int level, int height,
                              int width) {
    if (!beginLayout())
        return false;
    const Level* l = findLevel(level);
    if (!l || column < 0 || row < 0 || column >= l->columns || row >= l->rows) {
        fail(formatText("Tile %d,%d of level %d lies outside the pyramid\n", column, row, level));
        return false;
    }
    // Only the last column and the last row take the edge sizes; a tile of any other size has no
    // block and is refused.
    const int wantW = column + 1 == l->columns ? l->edgeWidth : tileWidth_;
    const int wantH = row + 1 == l->rows ? l->edgeHeight : tileHeight_;
    const Block* b = width == wantW && height == wantH ? findBlock(*l, height, width) : nullptr;
    if (!b) {
        fail(formatText("Tile %d,%d of level %d measures %d x %d, which is not its size\n",
                        column, row, level, width, height));
        return false;
    }
    job->x = column;
    job->y = row;
    job->level = level;
    // The global tile number that orders the writes and indexes ends_.
    job->number = l->firstTile + int64_t(row) * l->columns + column;
    job->block = b->number;
    // Source blocks hand the encoder the source's raw tile for its tables; quality blocks leave it
    // null, so the encoder uses the quality.
    job->encoderTables = b->fromSource ? b->source : nullptr;
    job->quality = l->quality;
    job->subsampling = blockSubsampling();
    job->colourSpace = colourCode_ == kJpegColorYCbCr ? kJpegColorYCbCr : 4;
    job->compression = kCompressionJpeg;
    return true;
}

bool vd_lvp_saver::addTile(int column, int row, int level, vd_image_container_base* container) {
    // After abort every tile is accepted and dropped, so the offering loop ends quietly; after a
    // failure tiles are refused.
    if (aborted_)
        return true;
    if (failed_ || !hasPixelData(container))
        return false;
    if (container->getWidth() > tileWidth_ || container->getHeight() > tileHeight_)
        return false;
    // An RGB container is passed on as it is; any other type is converted into a new RGB
    // container.
    vd_ptr<vd_image_container_base> rgb(container);
    if (container->getType() != kPixelRGB) {
        // Other colour layouts are written as RGB: a grey or four-channel image still
        // makes a file.
        if (!createImageContainer(&rgb) || !rgb->convertFrom(kPixelRGB, container)) {
            std::fputs("Failed to create tile container\n", stderr);
            return false;
        }
    }
    vd_lvptile_saver job;
    if (!prepareJob(&job, column, row, level, rgb->getHeight(), rgb->getWidth()) ||
        !job.setContainerPayload(rgb.get()))
        return false;
    return dispatch(job);
}

bool vd_lvp_saver::addTilePlanes(int column, int row, int level, vd_image_container_base* y,
                                 vd_image_container_base* cb, vd_image_container_base* cr,
                                 int subsampling) {
    if (aborted_)
        return true;
    if (failed_ || !hasPixelData(y) || !cb || !cr)
        return false;
    if (y->getWidth() > tileWidth_ || y->getHeight() > tileHeight_)
        return false;
    vd_lvptile_saver job;
    // The planes go as they are: the encoder converts their chroma to the blocks' sampling.
    if (!prepareJob(&job, column, row, level, y->getHeight(), y->getWidth()) ||
        !job.setYCbCrPayload(y, cb, cr))
        return false;
    // The plane layout is kept with the payload; encodeAndWrite reads it back as the mode for
    // fullChroma and encodeTileConverted.
    job.getPayload()->setSubsampling(subsampling);
    return dispatch(job);
}

bool vd_lvp_saver::addRawTile(int column, int row, int level, vd_raw_tile* raw) {
    if (aborted_)
        return true;
    if (failed_ || !raw)
        return false;
    // Negative level numbers are taken and skipped.
    if (level < 0)
        return true;  // associated images have no place in an LVP file
    if (raw->getType() != kCompressionJpeg || !raw->getData() || raw->getSize() < 4) {
        fail(formatText("Tile %d,%d of level %d is no JPEG tile\n", column, row, level));
        return false;
    }
    if (!beginLayout())
        return false;
    const Level* l = findLevel(level);
    if (!l || column < 0 || row < 0 || column >= l->columns || row >= l->rows) {
        fail(formatText("Tile %d,%d of level %d lies outside the pyramid\n", column, row, level));
        return false;
    }
    const int wantW = column + 1 == l->columns ? l->edgeWidth : tileWidth_;
    const int wantH = row + 1 == l->rows ? l->edgeHeight : tileHeight_;

    vd_ptr<vd_raw_tile> tile(raw);
    // A tile that leaves Huffman tables to the standard ones gets them written in: copied
    // or cut, it then reads alike in every decoder.
    carryStandardHuffmanTables(&tile);
    vd_jpeg_stream_info info = parsed(tile->getData(), tile->getSize());
    int precision = 0;
    uint8_t sof = frameMarker(tile->getData(), tile->getSize(), &precision);
    // Only SOF0 or SOF1 frames at 8-bit precision can be cut on their coefficients or copied.
    const bool baseline = (sof == 0xC0 || sof == 0xC1) && precision == 8;
    // Cutting is tried only for a tile larger than its place in both directions and not already
    // the right size: a full 256 x 256 tile in a last column 232 wide becomes 232 x 256. When the
    // cut fails, the tile is kept as it was and left to the copy test.
    if (baseline && info.sofPosition && (info.width != wantW || info.height != wantH) &&
        info.width >= wantW && info.height >= wantH) {
        // A baseline edge tile at full size is cut to its edge on its coefficients; any
        // other is decoded and encoded again below.
        vd_ptr<vd_tileDecoder_base> decoder;
        decoder.attach(createTIFFJPEGTileDecoder());
        vd_ptr<vd_raw_tile> cropped;
        if (decoder && decoder->reencodeRawTile(tile, &cropped, wantW, wantH) && cropped) {
            tile = cropped;
            info = parsed(tile->getData(), tile->getSize());
        }
    }
    // Measured again, because the tile may have been replaced by its cut copy.
    sof = frameMarker(tile->getData(), tile->getSize(), &precision);
    const Block* block = findBlock(*l, wantH, wantW);
    // A tile is copied only where the block's tables decode it exactly: its frame and the
    // quantisation tables it uses equal the block's, and it carries its own Huffman tables.
    bool copyable = block && info.valid && (sof == 0xC0 || sof == 0xC1) && precision == 8 &&
                    !info.dhtBytes.empty() && sameFrame(info, block->frame);
    // Each component's quantisation table must equal, entry by entry, the block's table at the
    // same index.
    for (int i = 0; copyable && i < info.componentCount; ++i) {
        const size_t q = info.components[size_t(i)].quantIndex;
        copyable = q < 4 && info.quantTables[q].size() == 64 &&
                   info.quantTables[q] == block->frame.quantTables[q];
    }
    if (!copyable)
        return reencodeRawTile(tile, column, row, level);
    std::vector<uint8_t> bytes;
    if (!lvpTileBytes(tile->getData(), tile->getSize(), block->fromSource, &bytes)) {
        fail(formatText("Tile %d,%d of level %d has no scan\n", column, row, level));
        return false;
    }
    // The record's block number is the one the tile was matched against; the number gives the
    // tile's place in the file.
    return writeInOrder(l->firstTile + int64_t(row) * l->columns + column, block->number, bytes);
}

// The level must exist: addRawTile checks it before calling. The decoded pixels are cropped to the
// tile's place, copied into a new container and then go through addTile like any pixel tile.
bool vd_lvp_saver::reencodeRawTile(vd_raw_tile* raw, int column, int row, int level) {
    vd_ptr<vd_tileDecoder_base> decoder;
    decoder.attach(createTIFFJPEGTileDecoder());
    vd_ptr<vd_image_container_base> pixels;
    if (!decoder || !createImageContainer(&pixels) ||
        !decoder->decodeRawTile(column, row, level, raw->getData(), raw->getSize(), pixels)) {
        fail(formatText("Tile %d,%d of level %d cannot be decoded\n", column, row, level));
        return false;
    }
    const Level* l = findLevel(level);
    const int wantW = column + 1 == l->columns ? l->edgeWidth : tileWidth_;
    const int wantH = row + 1 == l->rows ? l->edgeHeight : tileHeight_;
    // Decoded pixels smaller than the place are refused, larger ones are cropped, and those of
    // exactly the right size are used as they are.
    if (pixels->getWidth() < wantW || pixels->getHeight() < wantH ||
        ((pixels->getWidth() != wantW || pixels->getHeight() != wantH) &&
         !pixels->crop(wantW, wantH))) {
        fail(formatText("Tile %d,%d of level %d has the wrong size\n", column, row, level));
        return false;
    }
    vd_ptr<vd_image_container_base> packed;
    if (!createImageContainer(&packed) || !packed->cloneFrom(pixels, true))
        return false;
    return addTile(column, row, level, packed);
}

// ---- jobs and writer threads ------------------------------------------------------------

bool vd_lvp_saver::dispatch(vd_lvptile_saver& job) {
    {
        // Once any writer thread runs, every tile is queued, and the offering thread waits on
        // jobTaken_ while kMaxQueued jobs are waiting. When the queue reaches kMoreThreadsAt,
        // another thread is asked for.
        std::unique_lock<std::mutex> lock(jobLock_);
        if (stopping_)
            return false;
        if (threadsStarted_.load() > 0) {
            jobTaken_.wait(lock, [this] { return int(jobs_.size()) < kMaxQueued || stopping_; });
            if (stopping_)
                return false;
            jobs_.push_back(job);
            const int waiting = int(jobs_.size());
            lock.unlock();
            jobReady_.notify_one();
            if (waiting >= kMoreThreadsAt)
                startThread();
            return true;
        }
    }
    // With no thread running, the offering thread encodes the tile itself with a fresh encoder for
    // each tile.
    vd_ptr<vd_tileEncoder_base> encoder;
    if (!createEncoder(&encoder)) {
        fail("Failed to create a JPEG encoder\n");
        return false;
    }
    return encodeAndWrite(encoder, job);
}

void vd_lvp_saver::startThread() {
    std::lock_guard<std::mutex> guard(threadLock_);
    // No thread is started beyond the limit, after abort, or once stopping has begun.
    if (threadsStarted_.load() >= threadLimit_ || aborted_)
        return;
    {
        std::lock_guard<std::mutex> jobs(jobLock_);
        if (stopping_)
            return;
    }
    try {
        // The count goes up only once the thread exists, so a failed start leaves it as it was.
        threads_.push_back(vd_platform::startThread([this] { lvpWriterThread(this); },
                                                    vd_platform::vd_thread_priority::aboveNormal));
        threadsStarted_.fetch_add(1);
    } catch (const std::exception&) {
        // Without another thread the tiles are encoded by the ones there are, or by the
        // offering thread when there is none.
    }
}

// Writer threads stop only when the queue is empty, so with dropQueued false the queued tiles are
// still encoded before the join. stopping_ stays set afterwards, so dispatch refuses any later
// tile.
void vd_lvp_saver::stopThreads(bool dropQueued) {
    {
        std::lock_guard<std::mutex> lock(jobLock_);
        if (dropQueued)
            jobs_.clear();
        stopping_ = true;
    }
    jobReady_.notify_all();
    jobTaken_.notify_all();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(threadLock_);
        threads.swap(threads_);
    }
    for (std::thread& t : threads)
        if (t.joinable())
            t.join();
    std::lock_guard<std::mutex> lock(jobLock_);
    jobs_.clear();
    setBusy(false);
}

// Every encoder, whether a writer thread's or the offering thread's, is set up the same way, so
// its frame header can match the block's.
bool vd_lvp_saver::createEncoder(vd_ptr<vd_tileEncoder_base>* out) {
    if (!createJpegTileEncoder(out))
        return false;
    // The quantisation tables are in the block; the Huffman tables travel with the tile.
    (*out)->setWriteTables(false, true);
    (*out)->setOptimizeHuffman(false);
    return true;
}

// Each thread keeps one encoder for all its jobs. The loop ends only when stopping is set and the
// queue is empty. When no encoder could be made, each job the thread takes marks the saver failed
// and is dropped.
void lvpWriterThread(vd_lvp_saver* w) {
    vd_ptr<vd_tileEncoder_base> encoder;
    const bool made = w->createEncoder(&encoder);
    for (;;) {
        vd_lvptile_saver job;
        int waiting = 0;
        uint64_t take = 0;
        {
            std::unique_lock<std::mutex> lock(w->jobLock_);
            w->jobReady_.wait(lock, [w] { return w->stopping_ || !w->jobs_.empty(); });
            if (w->jobs_.empty())
                break;
            job = std::move(w->jobs_.front());
            w->jobs_.pop_front();
            waiting = int(w->jobs_.size());
            // Takes are numbered under the job lock, so their order is the order in which jobs
            // left the queue; reportWaiting relies on this.
            take = ++w->takes_;
            w->setBusy(waiting > vd_lvp_saver::kBusyAbove);
        }
        w->jobTaken_.notify_all();
        if (w->waitingReport_)
            w->reportWaiting(take, waiting);
        if (!made) {
            w->fail("Failed to create a JPEG encoder\n");
            continue;
        }
        w->encodeAndWrite(encoder, job);
    }
}

void vd_lvp_saver::reportWaiting(uint64_t take, int waiting) {
    // Made after the job lock is let go, so two threads' reports can come the other way
    // round: one older than the last made is dropped. A stale "many wait" coming last would
    // hold the readers back for good, as no tile read means no take to correct it.
    std::lock_guard<std::mutex> guard(reportLock_);
    // Take numbers are unique, so only a report older than the last one made is dropped.
    if (take < lastReported_)
        return;
    lastReported_ = take;
    waitingReport_(waiting);
}

// The tile is encoded into memory, checked against its block's frame, cut to its record and
// written in order. Nothing is encoded once the saver has failed.
bool vd_lvp_saver::encodeAndWrite(vd_tileEncoder_base* encoder, vd_lvptile_saver& job) {
    if (failed_)
        return false;
    vd_ptr<vd_stream> stream;
    if (createMemoryWriteStream(vd_memoryWriteStream::kDefaultGrowthStep, &stream) != kStreamOk)
        return false;
    auto* memory = static_cast<vd_memoryWriteStream*>(stream.get());
    bool ok = true;
    const char* cause = "the JPEG encoder failed on it";
    if (job.encoderTables) {
        ok = encoder->setTablesSource(job.encoderTables);
        if (!ok)
            cause = "its level's JPEG tables cannot be read";
    } else {
        // The encoder is reused across jobs from different levels, so a quality job must clear the
        // tables source that an earlier source job set.
        encoder->setTablesSource(nullptr);
        encoder->setQuality(job.quality);
    }
    encoder->setSubsampling(job.subsampling);
    encoder->setColorspace(job.colourSpace);
    if (ok && job.getPayloadType() == kPixelYCbCr) {
        vd_ptr<vd_image_container_base> y, cb, cr;
        const int mode = job.getPayload()->getSubsampling();
        ok = job.getPayloadContainer(&y, kPixelPlaneY) &&
             job.getPayloadContainer(&cb, kPixelPlaneCb) &&
             job.getPayloadContainer(&cr, kPixelPlaneCr) && fullChroma(y, mode, &cb) &&
             fullChroma(y, mode, &cr) && encoder->encodeTileConverted(y, cb, cr, mode, stream);
    } else if (ok) {
        vd_ptr<vd_image_container_base> rgb;
        ok = job.getPayloadContainer(&rgb, kPixelRGB) && hasPixelData(rgb) &&
             encoder->encodeTile(rgb, stream);
    }
    if (!ok) {
        const std::string line =
            formatText("Tile encoding of %d,%d failed: tile %d-%d-%d (level-column-row) of the "
                       "LVP file cannot be coded: %s\n",
                       job.x, job.y, job.level, job.x, job.y, cause);
        std::fputs(line.c_str(), stderr);
        fail(line);
        return false;
    }
    // The block's frame header stands for the tile's: they must agree to the byte, or the
    // tile would decode as noise.
    const vd_jpeg_stream_info info = parsed(memory->data(), memory->size());
    const Block* block = nullptr;
    for (const auto& [key, b] : blocks_)
        if (b.number == job.block)
            block = &b;
    std::vector<uint8_t> bytes;
    if (!block || !sameFrame(info, block->frame) ||
        !lvpTileBytes(memory->data(), memory->size(), false, &bytes)) {
        fail(formatText("Tile %d,%d of level %d does not match its JPEG tables\n", job.x, job.y,
                        job.level));
        return false;
    }
    // Dropping the pixels here frees them before the record can wait in the write lock or be
    // parked.
    job.setPayload(nullptr);  // the pixels are no longer needed
    return writeInOrder(job.number, job.block, bytes);
}

// ---- writing in order -------------------------------------------------------------------

bool vd_lvp_saver::writeInOrder(int64_t number, int block, const std::vector<uint8_t>& tileBytes) {
    // The block number, big-endian, goes after the tile's bytes at the end of its record.
    uint8_t tail[4] = {uint8_t(uint32_t(block) >> 24), uint8_t(uint32_t(block) >> 16),
                       uint8_t(uint32_t(block) >> 8), uint8_t(block)};
    std::unique_lock<std::mutex> lock(writeLock_);
    if (failed_ || !layoutOk_ || !out_)
        return false;
    if (number < 0 || number >= totalTiles_ || block < 0 || block >= int(blocks_.size())) {
        fail(formatText("Tile number %lld lies outside the pyramid\n", (long long)number));
        return false;
    }
    // A tile offered twice: the first one stays.
    if (number < next_ || ends_[size_t(number)] != 0 || parked_.count(number))
        return true;
    // Only one thread appends at a time (writing_). After parking, a thread becomes the writer
    // when nobody else is and the first parked tile is the next one due, for example when its own
    // tile was due but another thread was writing when it arrived.
    if (number != next_ || writing_) {
        // Early, or its turn came while another thread writes: that thread copies it in
        // once it is parked.
        if (!park(lock, number, tileBytes, tail))
            return false;
        if (writing_ || parked_.empty() || parked_.begin()->first != next_)
            return true;
        writing_ = true;
        return copyParkedIn(lock);
    }
    // writing_ is set and next_ advanced before the lock is let go, so tiles offered meanwhile are
    // parked and not appended beside this one.
    writing_ = true;
    next_ = number + 1;
    lock.unlock();
    const bool ok = appendRecord(number, tileBytes.data(), tileBytes.size(), tail, sizeof tail);
    lock.lock();
    if (!ok) {
        writing_ = false;
        return false;
    }
    // The record's end offset: with the offset table ending at 5000 and a 1204-byte record, ends_
    // gets 6204.
    ends_[size_t(number)] = writeEnd_;
    return copyParkedIn(lock);
}

// Records are held in records_ and reach the file in large writes. out_ is written without seeks,
// at the position beginLayout left, so held bytes must go out in tile order; only the thread
// holding writing_ calls this.
bool vd_lvp_saver::appendRecord(int64_t number, const uint8_t* bytes, size_t length,
                                const uint8_t* tail, size_t tailLength) {
    uint8_t* to = roomForRecords(number, length + tailLength);
    if (!to)
        return false;
    std::memcpy(to, bytes, length);
    if (tailLength)
        std::memcpy(to + length, tail, tailLength);
    recordsHeld_ += length + tailLength;
    writeEnd_ += length + tailLength;
    return true;
}

// When the piece does not fit behind what is held, the held records are written out first; a piece
// larger than the whole buffer makes it grow to at least that size. The first call finds the
// buffer empty and allocates kRecordBufferBytes.
uint8_t* vd_lvp_saver::roomForRecords(int64_t number, size_t length) {
    if (recordsHeld_ + length > records_.size()) {
        if (!writeHeldRecords())
            return nullptr;
        if (length > records_.size()) {
            try {
                records_.assign(std::max<size_t>(length, kRecordBufferBytes), 0);
            } catch (const std::bad_alloc&) {
                fail(formatText("Failed to write tile %lld of the LVP file\n", (long long)number));
                return nullptr;
            }
        }
    }
    // firstHeld_ names the earliest tile held, for the failure message.
    if (recordsHeld_ == 0)
        firstHeld_ = number;
    return records_.data() + recordsHeld_;
}

bool vd_lvp_saver::writeHeldRecords() {
    const size_t held = recordsHeld_;
    // The held count is cleared before the write, so after a failed write those bytes are gone and
    // the saver has failed.
    recordsHeld_ = 0;
    if (held && out_->write(records_.data(), held) != int64_t(held)) {
        fail(formatText("Failed to write tile %lld of the LVP file\n", (long long)firstHeld_));
        return false;
    }
    return true;
}

bool vd_lvp_saver::park(std::unique_lock<std::mutex>& lock, int64_t number,
                        const std::vector<uint8_t>& bytes, const uint8_t* tail) {
    // The scratch file is created on the first tile that has to wait.
    if (scratchFd_ < 0) {
        int fd = -1;
        std::filesystem::path path;
        if (vd_platform::createTempFile("vdtmp", &fd, &path) != vd_platform::kFileOk) {
            fail("Failed to create the scratch file for early tiles\n");
            return false;
        }
        scratchFd_ = fd;
        scratchPath_ = path;
        scratchEnd_ = scratchHighWater_ = scratchFilled_ = 0;
    }
    // Parked like the record it becomes: the tile's bytes plus the 4-byte block number.
    const uint64_t length = uint64_t(bytes.size()) + 4;
    if (length > UINT32_MAX) {
        fail("Failed to park a tile in the scratch file\n");
        return false;
    }
    const uint64_t at = takeScratch(length);
    fillScratch(at + length);
    // Entered before its bytes are written, so the tile counts as parked (a second offer
    // of it is dropped); nobody copies it in before it is ready.
    parked_[number] = {at, uint32_t(length), false};
    parkedTotal_.fetch_add(1);
    const int fd = scratchFd_;
    lock.unlock();
    // Written outside the lock, at a range no other tile holds.
    const bool ok = writeBothAll(fd, bytes.data(), bytes.size(), tail, 4, at);
    lock.lock();
    auto it = parked_.find(number);
    // The entry can be gone when parked_ was cleared while the lock was free; the tile is then
    // lost and the saver failed.
    if (!ok || it == parked_.end()) {
        if (it != parked_.end())
            parked_.erase(it);
        fail("Failed to park a tile in the scratch file\n");
        return false;
    }
    // Once ready, the tile can be copied in; writeInOrder then checks whether this thread has to
    // do it.
    it->second.ready = true;
    return true;
}

// Tiles leave parked_ and next_ moves on under the lock, so a second offer of any of them is
// dropped. They are read back without the lock and given their ends with it. The loop stops at the
// first gap or at a tile not yet ready; its parking thread takes over once it marks it ready.
bool vd_lvp_saver::copyParkedIn(std::unique_lock<std::mutex>& lock) {
    bool ok = true;
    while (ok && !failed_ && !aborted_ && !parked_.empty()) {
        // The tiles whose turn has come, read back together and written with one call: at
        // the end of the base level every smaller level's tiles are copied in at once.
        const int64_t first = next_;
        copyBatch_.clear();
        uint64_t total = 0;
        for (auto it = parked_.begin(); it != parked_.end() && it->first == next_ &&
                                        it->second.ready;) {
            // The first tile always goes in, however large; later ones stop the batch at
            // kCopyBatchBytes.
            if (!copyBatch_.empty() && total + it->second.length > kCopyBatchBytes)
                break;
            copyBatch_.push_back(it->second);
            total += it->second.length;
            it = parked_.erase(it);
            ++next_;
        }
        if (copyBatch_.empty())
            break;
        const int fd = scratchFd_;
        lock.unlock();
        // Read back straight behind the records held for the file.
        uint8_t* to = roomForRecords(first, size_t(total));
        ok = to != nullptr;
        uint64_t at = 0;
        for (const Parked& p : copyBatch_) {
            if (!ok)
                break;
            ok = readAll(fd, to + at, p.length, p.offset);
            at += p.length;
        }
        if (to && !ok)
            fail("Failed to read a tile back from the scratch file\n");
        if (ok) {
            recordsHeld_ += size_t(total);
            writeEnd_ += total;
        }
        lock.lock();
        if (ok) {
            // Ends are counted from where the batch started: with writeEnd_ at 6204 before a batch
            // of 100 and 50 bytes, the ends are 6304 and 6354.
            uint64_t end = writeEnd_ - total;
            for (size_t i = 0; i < copyBatch_.size(); ++i) {
                end += copyBatch_[i].length;
                ends_[size_t(first) + i] = end;
                releaseScratch(copyBatch_[i].offset, copyBatch_[i].length);
            }
        }
    }
    writing_ = false;
    return ok;
}

void vd_lvp_saver::fillScratch(uint64_t end) {
    // The file grows by whole steps of zeros, each written at once before a tile lands in
    // it: the system then keeps the file in large pages rather than the small ones a
    // tile's write makes, and tiles are written, read back and finally dropped with the
    // file in far fewer pieces. On a 400 MP image the copy-in after the base level takes
    // 11-15 ms instead of 15-26, and removing the file 2-3 ms instead of 5-7.
    static uint8_t zeros[kScratchStepBytes];  // never written: reading it costs no memory
    // A step that fails is left to the tile's own write to report.
    while (scratchFilled_ < end && writeAll(scratchFd_, zeros, sizeof zeros, scratchFilled_))
        scratchFilled_ += sizeof zeros;
}

// Best fit: the smallest free range of at least length, found by size and then located by offset;
// without one, the range is taken from the end of the scratch file. A free range of 10000 bytes at
// 4096 serving 3000 returns 4096 and leaves 7000 free at 7096.
uint64_t vd_lvp_saver::takeScratch(uint64_t length) {
    auto fit = freeByOffset_.end();
    auto bySize = freeBySize_.lower_bound(length);
    if (bySize != freeBySize_.end())
        fit = freeByOffset_.find(bySize->second);
    if (fit == freeByOffset_.end()) {
        const uint64_t at = scratchEnd_;
        scratchEnd_ += length;
        scratchHighWater_ = std::max(scratchHighWater_, scratchEnd_);
        return at;
    }
    const uint64_t at = fit->first, room = fit->second;
    freeBySize_.erase(bySize);
    freeByOffset_.erase(fit);
    // What is left keeps its neighbours: a free range never touches another.
    if (room > length) {
        freeByOffset_.emplace(at + length, room - length);
        freeBySize_.emplace(room - length, at + length);
    }
    return at;
}

// A freed range merges with free ranges right after and right before it, so no two free ranges
// touch. forgetSize finds, among equal sizes, the entry with that offset.
void vd_lvp_saver::releaseScratch(uint64_t offset, uint64_t length) {
    auto forgetSize = [this](uint64_t room, uint64_t at) {
        auto [from, to] = freeBySize_.equal_range(room);
        for (auto i = from; i != to; ++i)
            if (i->second == at) {
                freeBySize_.erase(i);
                return;
            }
    };
    auto after = freeByOffset_.lower_bound(offset);
    if (after != freeByOffset_.end() && after->first == offset + length) {
        length += after->second;
        forgetSize(after->second, after->first);
        after = freeByOffset_.erase(after);
    }
    // after now points at the first range beyond the freed one, so the range before it is the only
    // one that can end at offset.
    if (after != freeByOffset_.begin()) {
        auto before = std::prev(after);
        if (before->first + before->second == offset) {
            offset = before->first;
            length += before->second;
            forgetSize(before->second, before->first);
            freeByOffset_.erase(before);
        }
    }
    if (offset + length == scratchEnd_) {
        scratchEnd_ = offset;  // the end of the file is taken again from here
        return;
    }
    freeByOffset_.emplace(offset, length);
    freeBySize_.emplace(length, offset);
}

// The furthest the scratch end has reached, taken under the write lock.
uint64_t vd_lvp_saver::scratchHighWater() const {
    std::lock_guard<std::mutex> guard(const_cast<std::mutex&>(writeLock_));
    return scratchHighWater_;
}

// Callers hold the write lock. Held records are dropped with the buffer, so finish writes them out
// before it gets here.
void vd_lvp_saver::closeScratch() {
    if (scratchFd_ >= 0)
        ::close(scratchFd_);
    scratchFd_ = -1;
    if (!scratchPath_.empty()) {
        std::error_code ec;
        std::filesystem::remove(scratchPath_, ec);
        scratchPath_.clear();
    }
    parked_.clear();
    freeByOffset_.clear();
    freeBySize_.clear();
    scratchEnd_ = scratchFilled_ = 0;
    records_ = {};
    recordsHeld_ = 0;
    copyBatch_ = {};
    parkedPool_.release();
}

// ---- finish and abort -------------------------------------------------------------------

bool vd_lvp_saver::finish() {
    // Writer threads first finish the queued tiles; after that, no other thread touches the write
    // state.
    stopThreads(false);
    std::unique_lock<std::mutex> lock(writeLock_);
    if (aborted_ || !out_)
        return false;
    if (!layoutDone_) {
        fail("No tiles were written\n");
        return false;
    }
    // Tiles that never came keep end offset 0; the parked ones follow in order.
    while (!failed_ && !parked_.empty()) {
        // Gaps are skipped: with next_ at 10 and tiles 12 and 13 parked, next_ becomes 12, and
        // tiles 10 and 11 keep end 0.
        next_ = std::max(next_, parked_.begin()->first);
        writing_ = true;
        if (!copyParkedIn(lock))
            break;
    }
    if (!failed_ && layoutOk_) {
        std::vector<uint8_t> table;
        table.reserve(ends_.size() * 8);
        // Each end is written as two big-endian 32-bit words, high then low, into the space
        // beginLayout zeroed.
        for (uint64_t e : ends_) {
            put32(&table, uint32_t(e >> 32));
            put32(&table, uint32_t(e));
        }
        if (!writeHeldRecords() || !writeHeaderParts() ||
            out_->seek(int64_t(offsetTableAt_), kSeekStart) != 0 ||
            out_->write(table.data(), table.size()) != int64_t(table.size()) ||
            out_->flush() != 0)
            fail("Failed to complete the LVP file\n");
    }
    closeScratch();
    return !failed_;
}

// aborted_ is set first, so the add methods return at once and copyParkedIn stops between batches.
// Queued tiles are dropped, the scratch file removed and the output stream let go, leaving the
// file as far as it was written.
void vd_lvp_saver::abort() {
    aborted_ = true;
    stopThreads(true);
    std::lock_guard<std::mutex> lock(writeLock_);
    closeScratch();
    out_ = nullptr;
}

