#include "codecs/tile_encoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "codecs/image_savers.h"
#include "codecs/jpeg_glue.h"
#include "codecs/png_encode.h"
#include "core/imagecontainer.h"
#include "core/stock.h"
#include "core/stream.h"

namespace {

bool hasPixels(vd_image_container_base* c) {
    return c && c->isAllocated() && c->getWidth() > 0 && c->getHeight() > 0;
}

// The tables of a source tile as plain pointers, so the code between the library's error
// exit and its landing holds nothing that needs destruction.
struct SourceTables {
    bool valid = false;
    int restartInterval = 0;
    const uint16_t* quant[4] = {};
    const uint8_t* dc[4] = {};
    size_t dcLength[4] = {};
    const uint8_t* ac[4] = {};
    size_t acLength[4] = {};
    bool complete[4] = {true, true, true, true};  // both Huffman tables of the slot
    // A quantisation table holds a step of zero. The library divides by every step it
    // is given: such tables code no tile.
    bool zeroStep = false;
    // The quantisation slots the source's first and second components take (luma and
    // chroma); -1 where it has no such component.
    int quantFor[2] = {-1, -1};
    // Its frame is arithmetic-coded: so are the tiles coded with its tables.
    bool arithmetic = false;
};

// Whether the stream's frame header is of an arithmetic-coded process.
bool arithmeticFrame(const uint8_t* data, uint32_t length) {
    if (!data || length < 4)
        return false;
    vd_jpeg_marker_walker walk(data, length);
    vd_jpeg_segment seg;
    while (walk.next(&seg) && seg.marker != vd_jpeg_marker::SOS)
        if (seg.marker >= 0xC9 && seg.marker <= 0xCB)
            return true;
    return false;
}

// True when a Huffman table (a zero, 16 counts, the symbols) has a code for every symbol a
// baseline encoder may need: sizes 0-11 for DC; for AC the end of block, the run of sixteen
// zeros and every run 0-15 with size 1-10. Tables optimised for one image often lack some,
// and the library would write such symbols as nothing at all: a corrupt tile.
bool huffmanComplete(const uint8_t* table, size_t length, bool ac) {
    if (!table || length < 17)
        return true;  // an empty slot: nothing is copied into it
    bool has[256] = {};
    for (size_t i = 17; i < length; ++i)
        has[table[i]] = true;
    if (!ac) {
        for (int s = 0; s <= 11; ++s)
            if (!has[s])
                return false;
        return true;
    }
    if (!has[0x00] || !has[0xF0])
        return false;
    for (int run = 0; run < 16; ++run)
        for (int size = 1; size <= 10; ++size)
            if (!has[(run << 4) | size])
                return false;
    return true;
}

SourceTables sourceTablesOf(const vd_jpeg_stream_info& info) {
    SourceTables t;
    t.valid = info.valid;
    if (!t.valid)
        return t;
    t.restartInterval = info.restartInterval;
    t.arithmetic = arithmeticFrame(info.data, info.length);
    for (int i = 0; i < 2 && i < info.componentCount; ++i) {
        const int slot = info.components[size_t(i)].quantIndex;
        if (slot < 4 && info.quantTables[size_t(slot)].size() == 64)
            t.quantFor[i] = slot;
    }
    for (int i = 0; i < 4; ++i) {
        const auto& q = info.quantTables[size_t(i)];
        t.quant[i] = q.size() == 64 ? q.data() : nullptr;
        if (t.quant[i] && std::find(q.begin(), q.end(), 0) != q.end())
            t.zeroStep = true;
        const auto& dc = info.dcTables[size_t(i)];
        const auto& ac = info.acTables[size_t(i)];
        t.dc[i] = dc.empty() ? nullptr : dc.data();
        t.dcLength[i] = dc.size();
        t.ac[i] = ac.empty() ? nullptr : ac.data();
        t.acLength[i] = ac.size();
        t.complete[i] = huffmanComplete(t.dc[i], t.dcLength[i], false) &&
                        huffmanComplete(t.ac[i], t.acLength[i], true);
    }
    return t;
}

// One Huffman slot from a source table (a zero, 16 counts, then the symbols). A slot the
// source leaves empty keeps the compressor's: the standard table, which a decoder of the
// source takes for it too (an arithmetic-coded source has none at all). Call inside the
// bridge.
void setHuffmanSlot(j_compress_ptr c, JHUFF_TBL** slot, const uint8_t* table, size_t length) {
    if (!table || length < 17 || length - 17 > 256)
        return;
    if (!*slot)
        *slot = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(c));
    std::memset((*slot)->bits, 0, sizeof((*slot)->bits));
    std::memset((*slot)->huffval, 0, sizeof((*slot)->huffval));
    std::memcpy((*slot)->bits, table, 17);
    std::memcpy((*slot)->huffval, table + 17, length - 17);
    (*slot)->sent_table = FALSE;
}

// The source's quantisation tables, unscaled, in every slot (call inside the bridge).
void setQuantSlots(j_compress_ptr c, const SourceTables& t) {
    for (int i = 0; i < 4; ++i) {
        JQUANT_TBL** slot = &c->quant_tbl_ptrs[i];
        if (!t.quant[i]) {
            *slot = nullptr;
            continue;
        }
        if (!*slot)
            *slot = jpeg_alloc_quant_table(reinterpret_cast<j_common_ptr>(c));
        for (int k = 0; k < DCTSIZE2; ++k)
            (*slot)->quantval[k] = UINT16(t.quant[i][k]);
        (*slot)->sent_table = FALSE;
    }
}

// After the start of compression every table is marked for writing; tables that the file
// keeps elsewhere are marked as sent, so the tile leaves them out.
void markTablesSent(j_compress_ptr c, bool writeQuant, bool writeHuffman) {
    for (int i = 0; i < NUM_QUANT_TBLS; ++i)
        if (c->quant_tbl_ptrs[i])
            c->quant_tbl_ptrs[i]->sent_table = writeQuant ? FALSE : TRUE;
    for (int i = 0; i < NUM_HUFF_TBLS; ++i) {
        if (c->dc_huff_tbl_ptrs[i])
            c->dc_huff_tbl_ptrs[i]->sent_table = writeHuffman ? FALSE : TRUE;
        if (c->ac_huff_tbl_ptrs[i])
            c->ac_huff_tbl_ptrs[i]->sent_table = writeHuffman ? FALSE : TRUE;
    }
}

// A compressor for one tile, destroyed with the scope.
struct ScopedCompressor {
    vd_jpeg_compress obj{};
    bool ok = jpegCreateCompress(&obj);
    ~ScopedCompressor() { jpegDestroy(&obj); }
};

struct ScanRows {
    const uint8_t* data = nullptr;
    ptrdiff_t step = 0;
    int height = 0;
    bool shortWrite = false;
};

}  // namespace

bool vd_tileEncoder_base::framed(vd_image_container_base* tile,
                                 vd_ptr<vd_image_container_base>* out) const {
    const int width = framedWidth(tile->getWidth()), height = framedHeight(tile->getHeight());
    if (width == tile->getWidth() && height == tile->getHeight()) {
        *out = tile;
        return true;
    }
    return createImageContainer(out) && (*out)->create(tile->getType(), width, height, false) &&
           (*out)->padFrom(tile);
}

// ---------------------------------------------------------------------------------------
// JPEG

bool vd_jpeg_tileEncoder::setTablesSource(vd_raw_tile* tile) {
    if (!tile) {
        tablesTile_ = nullptr;
        tables_ = vd_jpeg_stream_info{};
        tables_.init();
        return false;
    }
    // A tile with the same bytes as the one held gives the same tables: nothing to parse.
    // The comparison is by content: a new tile may well sit where a freed one was.
    const vd_raw_tile* held = tablesTile_.get();
    if (held && tables_.valid &&
        (held == tile || (held->getSize() == tile->getSize() && tile->getData() &&
                          std::memcmp(held->getData(), tile->getData(), tile->getSize()) == 0)))
        return true;
    tablesTile_ = tile;
    tables_ = vd_jpeg_stream_info{};
    tables_.init();
    tables_.data = tile->getData();
    tables_.length = tile->getData() ? tile->getSize() : 0;
    if (tables_.data && tables_.length)
        tables_.parse(false);
    return tables_.valid;
}

bool vd_jpeg_tileEncoder::encodeTile(vd_image_container_base* container, vd_stream* stream) {
    if (!container || !stream) {
        std::fputs("NULL parameters to encodeTile\n", stderr);
        return false;
    }
    if (!hasPixels(container))
        return false;
    vd_ptr<vd_image_container_base> whole;
    if (!framed(container, &whole))
        return false;
    container = whole.get();
    J_COLOR_SPACE in = JCS_UNKNOWN;
    int components = 0;
    int colorspace = colorspace_;
    switch (container->getType()) {
        case kPixelRGB: in = JCS_RGB, components = 3; break;
        // The library reads the colours and passes over the alpha: no converted copy.
        case kPixelRGBA: in = JCS_EXT_RGBX, components = 4; break;
        // A grey tile can only be written grey: the library converts no grey to colour.
        case kPixelGrey: in = JCS_GRAYSCALE, components = 1, colorspace = kJpegColorGrey; break;
        default: return false;
    }
    SourceTables t = sourceTablesOf(tables_);
    if (t.valid && t.zeroStep)
        return false;
    if (t.valid) {
        // A source Huffman table that cannot code every symbol is not copied: the tile
        // keeps the library's standard table for that slot and carries it. When the file
        // keeps the Huffman tables elsewhere the tile would not match them: refused.
        const int slotsUsed = colorspace == kJpegColorGrey ? 1 : 2;
        for (int i = 0; i < 4; ++i) {
            if (t.complete[i])
                continue;
            if (i < slotsUsed && !writeHuffman_)
                return false;
            t.dc[i] = t.ac[i] = nullptr;
            t.dcLength[i] = t.acLength[i] = 0;
        }
    }
    ScopedCompressor comp;
    if (!comp.ok)
        return false;
    j_compress_ptr c = &comp.obj.cinfo;
    const SourceTables* tp = &t;
    const int width = container->getWidth(), height = container->getHeight();
    const int quality = quality_, mode = subsampling_;
    const bool optimize = optimize_, writeQuant = writeQuant_, writeHuffman = writeHuffman_;
    ScanRows rows;
    int step = 0;
    container->lockConst(&rows.data, &step);
    rows.step = step;
    rows.height = height;
    ScanRows* rp = &rows;
    const bool ok = rows.data && jpegRun(&comp.obj, [=] {
        c->in_color_space = in;
        c->input_components = components;
        jpeg_set_defaults(c);
        jpegSetColorSpaceFor(c, colorspace);
        jpegStreamDest(c, stream);
        c->image_width = JDIMENSION(width);
        c->image_height = JDIMENSION(height);
        if (tp->valid) {
            c->restart_interval = unsigned(tp->restartInterval);
            setQuantSlots(c, *tp);
            for (int i = 0; i < 4; ++i) {
                if (!tp->complete[i])
                    continue;  // the library's standard table stays
                setHuffmanSlot(c, &c->dc_huff_tbl_ptrs[i], tp->dc[i], tp->dcLength[i]);
                setHuffmanSlot(c, &c->ac_huff_tbl_ptrs[i], tp->ac[i], tp->acLength[i]);
            }
        } else {
            jpeg_set_quality(c, quality, TRUE);
        }
        jpegSetSampling(c, mode);
        if (tp->valid) {
            // Each component takes the table the source's like component takes, whatever
            // its slot.
            for (int i = 0; i < c->num_components && i < MAX_COMPONENTS; ++i) {
                const int slot = tp->quantFor[i == 0 ? 0 : 1];
                if (slot >= 0)
                    c->comp_info[i].quant_tbl_no = slot;
            }
            c->arith_code = tp->arithmetic ? TRUE : FALSE;
        }
        c->optimize_coding = optimize && !c->arith_code ? TRUE : FALSE;
        jpeg_start_compress(c, TRUE);
        markTablesSent(c, writeQuant, writeHuffman);
        for (int r = 0; r < rp->height; ++r) {
            JSAMPROW row = const_cast<JSAMPROW>(rp->data + ptrdiff_t(r) * rp->step);
            if (jpeg_write_scanlines(c, &row, 1) != 1) {
                rp->shortWrite = true;
                return;
            }
        }
        jpeg_finish_compress(c);
    });
    container->unlock();
    return ok && !rows.shortWrite;
}

bool vd_jpeg_tileEncoder::encodeTileConverted(vd_image_container_base* y,
                                              vd_image_container_base* cb,
                                              vd_image_container_base* cr, int planesMode,
                                              vd_stream* stream) {
    if (!stream || !hasPixels(y) || planesMode == 5 || subsampling_ == 5)
        return false;
    if (colorspace_ == 4) {
        vd_ptr<vd_image_container_base> rgb;
        return createImageContainer(&rgb) && rgb->fromYCbCrPlanes(y, cb, cr, planesMode) &&
               encodeTile(rgb, stream);
    }
    const bool grey = !hasPixels(cb);
    const int mode = subsampling_;
    vd_ptr<vd_image_container_base> ownCb, ownCr;
    if (!grey && planesMode != mode) {
        if (!createImageContainer(&ownCb) || !createImageContainer(&ownCr) ||
            !resampleTilePlanes(planesMode, mode, cb, ownCb) ||
            !resampleTilePlanes(planesMode, mode, cr, ownCr))
            return false;
        cb = ownCb;
        cr = ownCr;
    }
    if (stream->seek(0, kSeekStart) != 0)
        return false;
    ScopedCompressor comp;
    if (!comp.ok)
        return false;
    j_compress_ptr c = &comp.obj.cinfo;
    const SourceTables t = sourceTablesOf(tables_);
    if (t.valid && t.zeroStep)
        return false;
    const SourceTables* tp = &t;
    // The planes are read as far as they are allocated and their last column and row
    // repeated beyond: a frame larger than the tile takes no copy of them.
    const int width = framedWidth(y->getWidth()), height = framedHeight(y->getHeight());
    const int quality = quality_;
    const bool optimize = optimize_, writeQuant = writeQuant_, writeHuffman = writeHuffman_;
    bool ok = jpegRun(&comp.obj, [=] {
        c->in_color_space = grey ? JCS_GRAYSCALE : JCS_YCbCr;
        c->input_components = grey ? 1 : 3;
        jpeg_set_defaults(c);
        jpegStreamDest(c, stream);
        c->image_width = JDIMENSION(width);
        c->image_height = JDIMENSION(height);
        c->raw_data_in = TRUE;
        // Only the quantisation tables come from the source here; the Huffman tables stay
        // the library's standard ones.
        if (tp->valid)
            setQuantSlots(c, *tp);
        else
            jpeg_set_quality(c, quality, TRUE);
        jpegSetSampling(c, mode);
        c->optimize_coding = optimize ? TRUE : FALSE;
        jpeg_start_compress(c, TRUE);
        markTablesSent(c, writeQuant, writeHuffman);
    });
    ok = ok && jpegWriteRawPlanes(&comp.obj, y, grey ? nullptr : cb, grey ? nullptr : cr) &&
         jpegRun(&comp.obj, [c] { jpeg_finish_compress(c); });
    return ok;
}

// ---------------------------------------------------------------------------------------
// PNG

bool vd_PNGTileEncoder::encodeTile(vd_image_container_base* container, vd_stream* stream) {
    vd_ptr<vd_image_container_base> whole;
    return hasPixels(container) && framed(container, &whole) &&
           encodePNGContainer(whole, stream);
}

bool vd_PNGTileEncoder::encodeTileConverted(vd_image_container_base* y,
                                            vd_image_container_base* cb,
                                            vd_image_container_base* cr, int planesMode,
                                            vd_stream* stream) {
    vd_ptr<vd_image_container_base> rgb;
    return createImageContainer(&rgb) && rgb->fromYCbCrPlanes(y, cb, cr, planesMode) &&
           encodeTile(rgb, stream);
}

int vd_PNGTileEncoder::getQuality() { return vd_stock::kQuality; }

int vd_sample_tileEncoder::getQuality() { return vd_stock::kQuality; }

// ---------------------------------------------------------------------------------------
// LZW

bool vd_lzw_tileEncoder::encodeTile(vd_image_container_base* container, vd_stream* stream) {
    if (!hasPixels(container) || !stream)
        return false;
    vd_ptr<vd_image_container_base> whole, copy;
    if (!framed(container, &whole) || !createImageContainer(&copy) ||
        !copy->cloneFrom(whole, true))
        return false;
    const int bits = copy->getBitsPerChannel(), channels = copy->getChannels();
    const size_t rowBytes = size_t(copy->getWidth()) * size_t(bits) / 8 * size_t(channels);
    const size_t total = rowBytes * size_t(copy->getHeight());
    uint8_t* data = nullptr;
    int step = 0;
    copy->lock(&data, &step);
    bool ok = data && size_t(step) == rowBytes && coder_.lzwReserveBuffers(total);
    if (ok) {
        for (int r = 0; r < copy->getHeight(); ++r) {
            uint8_t* row = data + size_t(r) * rowBytes;
            if (bits == 8)
                tiffPredictorEncode8(row, rowBytes, channels);
            else if (bits == 16)
                tiffPredictorEncode16(reinterpret_cast<uint16_t*>(row), rowBytes / 2, channels);
        }
        size_t bytes = 0;
        ok = coder_.lzwEncodeAndPack(total, data, &bytes) &&
             stream->write(coder_.encodedBytes(), bytes) == int64_t(bytes);
    }
    copy->unlock();
    return ok;
}

// ---------------------------------------------------------------------------------------
// Uncompressed

bool UncompressedEncoding::encodeTile(vd_image_container_base* source, vd_stream* stream) {
    vd_ptr<vd_image_container_base> container;
    if (!hasPixels(source) || !stream || !framed(source, &container))
        return false;
    const size_t rowBytes = size_t(container->getBitsPerChannel()) / 8 *
                            size_t(container->getChannels()) * size_t(container->getWidth());
    const int height = container->getHeight();
    // Positioning at the end first sizes a growing memory stream in one step.
    if (stream->seek(int64_t(rowBytes) * height, kSeekStart) != 0 ||
        stream->seek(0, kSeekStart) != 0)
        return false;
    const uint8_t* data = nullptr;
    int step = 0;
    container->lockConst(&data, &step);
    bool ok = data != nullptr;
    for (int r = 0; r < height && ok; ++r)
        ok = stream->write(data + ptrdiff_t(r) * step, rowBytes) == int64_t(rowBytes);
    container->unlock();
    return ok;
}

// ---------------------------------------------------------------------------------------
// Factories and plane resampling

bool createJpegTileEncoder(vd_ptr<vd_tileEncoder_base>* out) {
    return vd_createInto<vd_jpeg_tileEncoder>(out);
}
bool createPNGTileEncoder(vd_ptr<vd_tileEncoder_base>* out) {
    return vd_createInto<vd_PNGTileEncoder>(out);
}
bool createLzwTileEncoder(vd_ptr<vd_tileEncoder_base>* out) {
    return vd_createInto<vd_lzw_tileEncoder>(out);
}
bool createUncompressedEncoding(vd_ptr<vd_tileEncoder_base>* out) {
    return vd_createInto<UncompressedEncoding>(out);
}
vd_jpeg_tileEncoder* newJpegTileEncoder() { return vd_newObject<vd_jpeg_tileEncoder>(); }

bool resampleTilePlanes(int fromMode, int toMode, vd_image_container_base* source,
                        vd_image_container_base* destination) {
    if (fromMode == toMode || fromMode < 1 || fromMode > 4 || toMode < 1 || toMode > 4 ||
        !hasPixels(source) || !destination || source->getChannels() != 1 ||
        source->getBitsPerChannel() != 8)
        return false;
    // Chroma factors of each mode: 2 where the mode halves that side.
    auto across = [](int m) { return m == 2 || m == 4 ? 2 : 1; };
    auto down = [](int m) { return m == 3 || m == 4 ? 2 : 1; };
    const int w = source->getWidth(), h = source->getHeight();
    // A factor of the destination over the source: 2 halves, 1/2 (as -1) doubles.
    const int fx = across(toMode) - across(fromMode);  // 1 halve, -1 double, 0 keep
    const int fy = down(toMode) - down(fromMode);
    const bool halveW = fx > 0 && w > 1, halveH = fy > 0 && h > 1;
    const bool doubleW = fx < 0, doubleH = fy < 0;
    if (!doubleW && !doubleH && (halveW || !halveH))
        return boxDownsamplePlane(source, destination, halveW, halveH);
    const int dw = halveW ? (w + 1) / 2 : doubleW ? 2 * w : w;
    const int dh = halveH ? (h + 1) / 2 : doubleH ? 2 * h : h;
    return destination->resizeFrom(source, 0, 0, w, h, dw, dh, kResizeCubic);
}
