#include "codecs/jpeg_tile_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

#include "codecs/jpeg_glue.h"
#include "codecs/jpeg_scan_decoder.h"
#include "codecs/jpeg_stream_info.h"
#include "core/imagecontainer.h"
#include "core/output.h"
#include "core/stream.h"
#include "core/text.h"
#include "platform/checked.h"
#include "platform/chroma_downsample.h"

// A tile's frame may not claim more than the tile the file declares (when its owner set
// one): a forged header would otherwise have us allocate and decode whatever size it names.
// Padded edge tiles carry the full tile size and pass.
bool frameWithinTile(uint32_t width, uint32_t height, int tileWidth, int tileHeight) {
    if (tileWidth <= 0 || tileHeight <= 0 ||
        (width <= uint32_t(tileWidth) && height <= uint32_t(tileHeight)))
        return true;
    std::fprintf(stderr, "JPEG tile frame of %ux%u is larger than the %dx%d tile of the file\n",
                 unsigned(width), unsigned(height), tileWidth, tileHeight);
    return false;
}

namespace {

// A tile's coefficients are all held in memory at once: refuse frames whose coefficient
// arrays would pass this, whatever their header claims.
constexpr uint64_t kMaxCoefficientBytes = uint64_t(1) << 30;

struct Component {
    int h = 0, v = 0;    // sampling factors
    int wb = 0, hb = 0;  // size in 8x8 blocks, as the library computes it from the frame
};

int blocksFor(int pixels, int factor, int maxFactor) {
    const int64_t unit = int64_t(maxFactor) * DCTSIZE;
    return int((int64_t(pixels) * factor + unit - 1) / unit);
}

int64_t roundUp(int64_t n, int64_t m) {
    return (n + m - 1) / m * m;
}

bool readHeaderOnce(vd_jpeg_decompress* dec, vd_stream* s, unsigned keep) {
    dec->err.damageFails = true;
    j_decompress_ptr c = &dec->cinfo;
    return jpegRun(dec, [c, s, keep] {
        jpegStreamSrc(c, s);
        jpegSaveMarkers(c, keep);
        jpeg_read_header(c, TRUE);
    });
}

// A codec object keeps the quantisation and Huffman tables of the streams it read before,
// as abbreviated streams need; a tile must never decode with another tile's. Before a
// header is read, every table the object holds is marked as not this stream's: a DC step
// of 0 (which no table may have) and a Huffman table's unused count of codes of length 0
// set. A table the stream defines overwrites its mark.
bool holdsTables(const jpeg_decompress_struct& c) {
    for (int i = 0; i < NUM_QUANT_TBLS; ++i)
        if (c.quant_tbl_ptrs[i])
            return true;
    for (int i = 0; i < NUM_HUFF_TBLS; ++i)
        if (c.dc_huff_tbl_ptrs[i] || c.ac_huff_tbl_ptrs[i])
            return true;
    return false;
}

void markTablesNotOwn(jpeg_decompress_struct& c) {
    for (JQUANT_TBL* q : c.quant_tbl_ptrs)
        if (q)
            q->quantval[0] = 0;
    for (int i = 0; i < NUM_HUFF_TBLS; ++i) {
        if (c.dc_huff_tbl_ptrs[i])
            c.dc_huff_tbl_ptrs[i]->bits[0] = 1;
        if (c.ac_huff_tbl_ptrs[i])
            c.ac_huff_tbl_ptrs[i]->bits[0] = 1;
    }
}

// Whether the stream whose header was just read would decode with a table still marked,
// or may define its tables past its header (several scans), where no mark can be checked.
bool mayUseOthersTables(const jpeg_decompress_struct& c) {
    if (c.progressive_mode || c.comps_in_scan < c.num_components)
        return true;
    for (int i = 0; i < c.num_components; ++i) {
        const int q = c.comp_info[i].quant_tbl_no;
        if (q >= 0 && q < NUM_QUANT_TBLS && c.quant_tbl_ptrs[q] &&
            c.quant_tbl_ptrs[q]->quantval[0] == 0)
            return true;
    }
    if (c.arith_code)
        return false;
    for (int k = 0; k < c.comps_in_scan; ++k) {
        const jpeg_component_info* ci = c.cur_comp_info[k];
        if (!ci)
            return true;
        const int dc = ci->dc_tbl_no, ac = ci->ac_tbl_no;
        if ((dc >= 0 && dc < NUM_HUFF_TBLS && c.dc_huff_tbl_ptrs[dc] &&
             c.dc_huff_tbl_ptrs[dc]->bits[0] != 0) ||
            (ac >= 0 && ac < NUM_HUFF_TBLS && c.ac_huff_tbl_ptrs[ac] &&
             c.ac_huff_tbl_ptrs[ac]->bits[0] != 0))
            return true;
    }
    return false;
}

// Points the decoder at the stream and reads the header, keeping COM and APPn markers up to
// keep bytes each. False on a library error (the object is then destroyed).
//
// The stream decodes with its own tables only: one that lacks a table it uses is read
// again by a new object, which holds none, so that it fails for want of its quantisation
// table and takes the standard Huffman tables, as in a decoder that never read another
// stream.
//
// From here on damaged data (cut short, a bad code, a marker inside the scan, bytes left
// over after it) fails the tile instead of being filled in with grey: a conversion must
// not pass such a tile off as good, and a verify run must find it.
bool readHeader(vd_jpeg_decompress* dec, vd_stream* s, unsigned keep) {
    const bool reused = jpegUsable(dec) && holdsTables(dec->cinfo);
    if (!reused)
        return readHeaderOnce(dec, s, keep);
    const int64_t start = s->tell();
    markTablesNotOwn(dec->cinfo);
    if (!readHeaderOnce(dec, s, keep) || !mayUseOthersTables(dec->cinfo))
        return jpegUsable(dec);
    jpegDestroy(dec);
    return start >= 0 && s->seek(start, kSeekStart) == 0 && jpegCreateDecompress(dec) &&
           readHeaderOnce(dec, s, keep);
}

bool frameFitsTile(j_decompress_ptr c, int tileWidth, int tileHeight) {
    return frameWithinTile(c->image_width, c->image_height, tileWidth, tileHeight);
}

// The first steps of decoding one tile to pixels: a stream over its bytes and a codec object
// to read it with, each failure said on stderr.
bool openTileStream(vd_jpeg_decompress* dec, const uint8_t* bytes, uint32_t length,
                    vd_ptr<vd_stream>* stream) {
    if (createMemoryStream(bytes, length, stream) != kStreamOk) {
        std::fputs("Unable to open JPEG memory stream\n", stderr);
        return false;
    }
    if (!jpegUsable(dec) && !jpegCreateDecompress(dec)) {
        std::fputs("Unable to create JPEG tile decoder\n", stderr);
        return false;
    }
    return true;
}

// Fetches a pointer to each of the first rows.size() block rows of a coefficient array,
// for reading, or for writing in order from the top. Call inside the bridge.
template <typename Cinfo>
void accessBlockRows(Cinfo c, jvirt_barray_ptr array, std::vector<JBLOCKROW>& rows,
                     boolean writable) {
    for (size_t r = 0; r < rows.size(); ++r)
        rows[r] = (*c->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(c), array,
                                                 JDIMENSION(r), 1, writable)[0];
}

// A JPEG tile read through the library as far as its header, then (on request) its
// quantised coefficients, with a pointer to every block row kept for plain access.
class CoefSource {
public:
    // Borrows the decoder's codec object; an error destroys it, and the next user makes a
    // new one.
    explicit CoefSource(vd_jpeg_decompress* obj) : dec_(*obj) {}
    CoefSource(const CoefSource&) = delete;
    CoefSource& operator=(const CoefSource&) = delete;
    // Frees the image's memory and leaves the object ready for the next tile.
    ~CoefSource() { jpegAbort(&dec_); }

    bool open(const uint8_t* bytes, uint32_t length, bool keepMarkers = false);
    bool open(vd_raw_tile* tile, bool keepMarkers = false) {
        return tile && open(tile->getData(), tile->getSize(), keepMarkers);
    }
    bool readCoefficients();

    j_decompress_ptr cinfo() { return &dec_.cinfo; }
    JBLOCKROW row(int c, int r) const { return rows_[c][size_t(r)]; }
    // The component's quantisation table as the coefficients were coded with it.
    const JQUANT_TBL* quant(int c) const;

    int width = 0, height = 0, components = 0, maxH = 0, maxV = 0;
    Component comp[4];

private:
    vd_jpeg_decompress& dec_;
    vd_ptr<vd_stream> stream_;
    jvirt_barray_ptr* coefs_ = nullptr;
    std::vector<JBLOCKROW> rows_[4];
};

bool CoefSource::open(const uint8_t* bytes, uint32_t length, bool keepMarkers) {
    if (!bytes || length == 0)
        return false;
    if (createMemoryStream(bytes, length, &stream_) != kStreamOk) {
        std::fputs("Unable to open JPEG memory stream\n", stderr);
        return false;
    }
    if (!jpegUsable(&dec_) && !jpegCreateDecompress(&dec_))
        return false;
    if (!readHeader(&dec_, stream_.get(), keepMarkers ? 0xFFFF : 0))
        return false;
    j_decompress_ptr c = &dec_.cinfo;
    if (c->num_components < 1 || c->num_components > 4)
        return false;
    width = int(c->image_width);
    height = int(c->image_height);
    components = c->num_components;
    maxH = c->max_h_samp_factor;
    maxV = c->max_v_samp_factor;
    uint64_t bytesNeeded = 0;
    for (int i = 0; i < components; ++i) {
        const jpeg_component_info& ci = c->comp_info[i];
        comp[i] = {ci.h_samp_factor, ci.v_samp_factor, int(ci.width_in_blocks),
                   int(ci.height_in_blocks)};
        const uint64_t blocks =
            uint64_t(roundUp(comp[i].wb, comp[i].h)) * uint64_t(roundUp(comp[i].hb, comp[i].v));
        bytesNeeded += blocks * sizeof(JBLOCK);
    }
    return bytesNeeded <= kMaxCoefficientBytes;
}

bool CoefSource::readCoefficients() {
    j_decompress_ptr c = &dec_.cinfo;
    jvirt_barray_ptr** arrays = &coefs_;
    if (!jpegRun(&dec_, [c, arrays] { *arrays = jpeg_read_coefficients(c); }) || !coefs_)
        return false;
    for (int i = 0; i < components; ++i)
        rows_[i].assign(size_t(comp[i].hb), nullptr);
    CoefSource* self = this;
    return jpegRun(&dec_, [self, c] {
        for (int i = 0; i < self->components; ++i)
            accessBlockRows(c, self->coefs_[i], self->rows_[i], FALSE);
    });
}

const JQUANT_TBL* CoefSource::quant(int c) const {
    const jpeg_component_info& ci = dec_.cinfo.comp_info[c];
    if (ci.quant_table)
        return ci.quant_table;
    return ci.quant_tbl_no >= 0 && ci.quant_tbl_no < NUM_QUANT_TBLS
               ? dec_.cinfo.quant_tbl_ptrs[ci.quant_tbl_no]
               : nullptr;
}

// Same components, sampling, colour space and quantisation: coefficients of one can be
// coded in the frame of the other without changing what they mean.
bool sameCoding(CoefSource& a, CoefSource& b) {
    if (a.components != b.components ||
        a.cinfo()->jpeg_color_space != b.cinfo()->jpeg_color_space)
        return false;
    for (int i = 0; i < a.components; ++i) {
        if (a.comp[i].h != b.comp[i].h || a.comp[i].v != b.comp[i].v)
            return false;
        const JQUANT_TBL* qa = a.quant(i);
        const JQUANT_TBL* qb = b.quant(i);
        if (!qa || !qb || std::memcmp(qa->quantval, qb->quantval, sizeof(qa->quantval)) != 0)
            return false;
    }
    return true;
}

// True when every Huffman table the source's components use holds every symbol that
// 8-bit blocks can need, so the tables can code any blocks taken from it. A progressive
// stream's tables belong to its scans, whose symbols differ from a sequential scan's, and
// tables optimised for one image may lack a symbol the cut or joined image needs: the first
// DC difference of every block row changes with the image's width.
bool tablesCodeAnyBlocks(j_decompress_ptr c) {
    if (c->progressive_mode || c->arith_code || c->data_precision != 8)
        return false;
    auto holds = [](const JHUFF_TBL* t, bool ac) {
        if (!t)
            return false;
        int count = 0;
        for (int l = 1; l <= 16; ++l)
            count += t->bits[l];
        if (count > 256)
            return false;
        bool seen[256] = {};
        for (int i = 0; i < count; ++i)
            seen[t->huffval[i]] = true;
        if (!ac) {
            for (int s = 0; s <= 11; ++s)
                if (!seen[s])
                    return false;
            return true;
        }
        if (!seen[0x00] || !seen[0xF0])
            return false;
        for (int r = 0; r < 16; ++r)
            for (int s = 1; s <= 10; ++s)
                if (!seen[(r << 4) | s])
                    return false;
        return true;
    };
    for (int i = 0; i < c->num_components; ++i) {
        const jpeg_component_info& ci = c->comp_info[i];
        if (ci.dc_tbl_no < 0 || ci.dc_tbl_no >= NUM_HUFF_TBLS || ci.ac_tbl_no < 0 ||
            ci.ac_tbl_no >= NUM_HUFF_TBLS || !holds(c->dc_huff_tbl_ptrs[ci.dc_tbl_no], false) ||
            !holds(c->ac_huff_tbl_ptrs[ci.ac_tbl_no], true))
            return false;
    }
    return true;
}

struct SinkOptions {
    int width = 0, height = 0;
    // The source's Huffman tables where they can code the new image (else tables computed
    // for it); without this, the library's standard ones.
    bool copyHuffman = false;
    bool transpose = false;    // a quarter turn: sampling factors and tables transposed
    unsigned restartInterval = 0;
    bool copyMarkers = false;  // APPn and COM markers the source kept
    // Arithmetic coding for an arithmetic-coded source, as the tiles beside it are coded.
    bool keepArithmetic = false;
};

// One output stream assembled from coefficient blocks: the caller fills the block rows
// (all zero at first), then finish codes them into a raw tile.
class CoefSink {
public:
    explicit CoefSink(vd_jpeg_compress* obj) : enc_(*obj) {}
    CoefSink(const CoefSink&) = delete;
    CoefSink& operator=(const CoefSink&) = delete;
    ~CoefSink() { jpegAbort(&enc_); }

    bool begin(CoefSource& source, const SinkOptions& options);
    // Row r of component c, r below rows(c); allocCols(c) blocks, the first comp[c].wb real.
    JBLOCKROW row(int c, int r) const { return rows_[c][size_t(r)]; }
    int allocRows(int c) const { return int(rows_[c].size()); }
    int allocCols(int c) const { return allocCols_[c]; }
    bool finish(vd_ptr<vd_raw_tile>* out);

    int components = 0;
    Component comp[4];

private:
    vd_jpeg_compress& enc_;
    vd_ptr<vd_stream> out_;
    SinkOptions options_;
    jvirt_barray_ptr arrays_[4] = {};
    int allocCols_[4] = {};
    std::vector<JBLOCKROW> rows_[4];
};

void writeKeptMarkers(j_compress_ptr dst, j_decompress_ptr src) {
    for (jpeg_saved_marker_ptr m = src->marker_list; m; m = m->next) {
        // The compressor writes its own JFIF and Adobe markers; a second copy would confuse
        // readers.
        if (dst->write_JFIF_header && m->marker == JPEG_APP0 && m->data_length >= 5 &&
            std::memcmp(m->data, "JFIF", 5) == 0)
            continue;
        if (dst->write_Adobe_marker && m->marker == JPEG_APP0 + 14 && m->data_length >= 5 &&
            std::memcmp(m->data, "Adobe", 5) == 0)
            continue;
        jpeg_write_marker(dst, m->marker, m->data, m->data_length);
    }
}

bool CoefSink::begin(CoefSource& source, const SinkOptions& options) {
    options_ = options;
    if (options.width <= 0 || options.height <= 0 || options.width > JPEG_MAX_DIMENSION ||
        options.height > JPEG_MAX_DIMENSION)
        return false;
    if (createMemoryWriteStream(4096, &out_) != kStreamOk) {
        std::fputs("Unable to create JPEG output memory stream\n", stderr);
        return false;
    }
    components = source.components;
    const int maxH = options.transpose ? source.maxV : source.maxH;
    const int maxV = options.transpose ? source.maxH : source.maxV;
    uint64_t bytesNeeded = 0;
    for (int i = 0; i < components; ++i) {
        Component& k = comp[i];
        k.h = options.transpose ? source.comp[i].v : source.comp[i].h;
        k.v = options.transpose ? source.comp[i].h : source.comp[i].v;
        k.wb = blocksFor(options.width, k.h, maxH);
        k.hb = blocksFor(options.height, k.v, maxV);
        allocCols_[i] = int(roundUp(k.wb, k.h));
        rows_[i].assign(size_t(roundUp(k.hb, k.v)), nullptr);
        bytesNeeded += uint64_t(allocCols_[i]) * rows_[i].size() * sizeof(JBLOCK);
    }
    if (bytesNeeded > kMaxCoefficientBytes)
        return false;
    if (!jpegUsable(&enc_) && !jpegCreateCompress(&enc_))
        return false;
    j_compress_ptr c = &enc_.cinfo;
    j_decompress_ptr src = source.cinfo();
    vd_stream* stream = out_.get();
    CoefSink* self = this;
    const bool ok = jpegRun(&enc_, [c, src, stream, self] {
        const SinkOptions& o = self->options_;
        jpegStreamDest(c, stream);
        jpeg_copy_critical_parameters(src, c);
        c->image_width = JDIMENSION(o.width);
        c->image_height = JDIMENSION(o.height);
        if (o.transpose) {
            for (int i = 0; i < c->num_components; ++i)
                std::swap(c->comp_info[i].h_samp_factor, c->comp_info[i].v_samp_factor);
            // A transposed block holds transposed frequencies: their steps go with them.
            for (int t = 0; t < NUM_QUANT_TBLS; ++t) {
                JQUANT_TBL* q = c->quant_tbl_ptrs[t];
                if (!q)
                    continue;
                for (int i = 0; i < DCTSIZE; ++i)
                    for (int j = i + 1; j < DCTSIZE; ++j)
                        std::swap(q->quantval[i * DCTSIZE + j], q->quantval[j * DCTSIZE + i]);
            }
        }
        if (o.keepArithmetic && src->arith_code) {
            c->arith_code = TRUE;
        } else if (o.copyHuffman) {
            if (tablesCodeAnyBlocks(src))
                jpegCopyTables(c, src);
            else
                c->optimize_coding = TRUE;
        }
        c->restart_interval = o.restartInterval;
        for (int i = 0; i < self->components; ++i)
            self->arrays_[i] = (*c->mem->request_virt_barray)(
                reinterpret_cast<j_common_ptr>(c), JPOOL_IMAGE, TRUE,
                JDIMENSION(self->allocCols_[i]), JDIMENSION(self->rows_[i].size()),
                JDIMENSION(self->comp[i].v));
        jpeg_write_coefficients(c, self->arrays_);
        if (o.copyMarkers)
            writeKeptMarkers(c, src);
        // Written in order, as the library requires; never-written rows would read as zero.
        for (int i = 0; i < self->components; ++i)
            accessBlockRows(c, self->arrays_[i], self->rows_[i], TRUE);
    });
    if (!ok)
        return false;
    // Our block counts must be the library's, or the copies below would miss its arrays.
    for (int i = 0; i < components; ++i)
        if (int(c->comp_info[i].width_in_blocks) != comp[i].wb ||
            int(c->comp_info[i].height_in_blocks) != comp[i].hb)
            return false;
    return true;
}

bool CoefSink::finish(vd_ptr<vd_raw_tile>* out) {
    j_compress_ptr c = &enc_.cinfo;
    if (!jpegRun(&enc_, [c] { jpeg_finish_compress(c); }))
        return false;
    return streamToRawTile(out_.get(), out, options_.width, options_.height);
}

// Copies every block of the source component into the sink at block offset (x, y),
// clipped to the sink's arrays.
void placeBlocks(const CoefSource& src, CoefSink& dst, int c, int x, int y) {
    const int cols = std::min(src.comp[c].wb, dst.allocCols(c) - x);
    if (cols <= 0)
        return;
    for (int r = 0; r < src.comp[c].hb && y + r < dst.allocRows(c); ++r)
        std::memcpy(dst.row(c, y + r) + x, src.row(c, r), size_t(cols) * sizeof(JBLOCK));
}

bool openCoefficients(CoefSource& s, vd_raw_tile* tile, bool keepMarkers = false) {
    return s.open(tile, keepMarkers) && s.readCoefficients();
}

bool copyRawTile(vd_raw_tile* tile, vd_ptr<vd_raw_tile>* out) {
    vd_ptr<vd_raw_tile> copy;
    if (!tile->clone(&copy))
        return false;
    out->attach(copy.detach());
    return true;
}

// A halving split is exact only when the half is a whole number of MCUs, so that every
// component's second half starts at the same pixel; even block counts alone don't say so.
bool halvesAlign(const CoefSource& s, bool horizontal) {
    const int side = horizontal ? s.width : s.height;
    const int mcu = (horizontal ? s.maxH : s.maxV) * DCTSIZE;
    if (side % 2 != 0 || (side / 2) % mcu != 0)
        return false;
    for (int i = 0; i < s.components; ++i)
        if ((horizontal ? s.comp[i].wb : s.comp[i].hb) % 2 != 0)
            return false;
    return true;
}

// Cuts a tile into halves side by side (horizontal) or one above the other, each coded
// with the source's Huffman tables. dec reads the tile; enc[0] and enc[1] write the halves.
bool splitHalves(vd_jpeg_decompress* dec, vd_jpeg_compress* enc, vd_raw_tile* tile,
                 bool horizontal, vd_ptr<vd_raw_tile>* first, vd_ptr<vd_raw_tile>* second) {
    CoefSource s(dec);
    if (!first || !second || !s.open(tile) || !halvesAlign(s, horizontal) ||
        !s.readCoefficients())
        return false;
    SinkOptions o;
    o.width = horizontal ? s.width / 2 : s.width;
    o.height = horizontal ? s.height : s.height / 2;
    o.copyHuffman = true;
    CoefSink one(&enc[0]), two(&enc[1]);
    if (!one.begin(s, o) || !two.begin(s, o))
        return false;
    for (int c = 0; c < s.components; ++c) {
        // The second half starts at the middle of the source's own blocks along the cut.
        const Component& k = s.comp[c];
        const int half = (horizontal ? k.wb : k.hb) / 2;
        if ((horizontal ? one.comp[c].wb : one.comp[c].hb) != half ||
            (horizontal ? two.comp[c].wb : two.comp[c].hb) != half)
            return false;
        const int cols = horizontal ? half : k.wb;
        const int rows = horizontal ? k.hb : half;
        const int dx = horizontal ? half : 0, dy = horizontal ? 0 : half;
        const size_t bytes = size_t(cols) * sizeof(JBLOCK);
        for (int r = 0; r < rows; ++r) {
            std::memcpy(one.row(c, r), s.row(c, r), bytes);
            std::memcpy(two.row(c, r), s.row(c, dy + r) + dx, bytes);
        }
    }
    vd_ptr<vd_raw_tile> a, b;
    if (!one.finish(&a) || !two.finish(&b))
        return false;
    first->attach(a.detach());
    second->attach(b.detach());
    return true;
}

}  // namespace

bool streamToRawTile(vd_stream* stream, vd_ptr<vd_raw_tile>* out, int width, int height) {
    if (!stream || !out || stream->seek(0, kSeekEnd) != 0)
        return false;
    const int64_t length = stream->tell();
    if (length <= 0 || !vd_platform::fitsIn<uint32_t>(length) || stream->seek(0, kSeekStart) != 0)
        return false;
    vd_ptr<vd_raw_tile> tile;
    if (!createRawTile(&tile) || !tile->allocate(uint32_t(length), width, height))
        return false;
    if (stream->read(tile->getData(), size_t(length)) != length)
        return false;
    tile->setType(kCompressionJpeg);
    out->attach(tile.detach());
    return true;
}

struct vd_TIFFJPEGTileDecoder::Codecs {
    vd_jpeg_decompress dec[4]{};  // a merge reads four tiles at once
    vd_jpeg_compress enc[2]{};    // a split writes two
    // readFault's quick look: a tile's header read straight from its bytes (through the
    // library's memory source, which no other source may follow in one object) and its
    // codes walked on this thread.
    vd_jpeg_decompress header{};
    vd_jpeg_scan_decoder scan{0};
    ~Codecs() {
        jpegDestroy(&header);
        for (auto& d : dec)
            jpegDestroy(&d);
        for (auto& e : enc)
            jpegDestroy(&e);
    }
};

vd_TIFFJPEGTileDecoder::vd_TIFFJPEGTileDecoder() : codecs_(std::make_unique<Codecs>()) {}

vd_TIFFJPEGTileDecoder::~vd_TIFFJPEGTileDecoder() = default;

vd_TIFFJPEGTileDecoder* createTIFFJPEGTileDecoder() {
    return vd_newObject<vd_TIFFJPEGTileDecoder>();
}

void vd_TIFFJPEGTileDecoder::getStreamImageSize(vd_stream* stream, int* width, int* height) {
    int w = 0, h = 0;
    if (stream && stream->seek(0, kSeekStart) == 0) {
        vd_jpeg_decompress& dec = codecs_->dec[0];
        if (jpegUsable(&dec) || jpegCreateDecompress(&dec)) {
            if (readHeader(&dec, stream, 0)) {
                w = int(dec.cinfo.image_width);
                h = int(dec.cinfo.image_height);
            }
            jpegAbort(&dec);
        }
        stream->seek(0, kSeekStart);
    }
    if (width)
        *width = w;
    if (height)
        *height = h;
}

bool vd_TIFFJPEGTileDecoder::canTranscode(vd_raw_tile* tile) {
    CoefSource s(&codecs_->dec[0]);
    return s.open(tile) && s.width % 16 == 0 && s.height % 16 == 0;
}

bool vd_TIFFJPEGTileDecoder::canSplitLeftRight(vd_raw_tile* tile) {
    CoefSource s(&codecs_->dec[0]);
    return s.open(tile) && halvesAlign(s, true);
}

bool vd_TIFFJPEGTileDecoder::canSplitTopBottom(vd_raw_tile* tile) {
    CoefSource s(&codecs_->dec[0]);
    return s.open(tile) && halvesAlign(s, false);
}

bool vd_TIFFJPEGTileDecoder::splitRawTileTopBottom(vd_raw_tile* tile, vd_ptr<vd_raw_tile>* top,
                                                   vd_ptr<vd_raw_tile>* bottom) {
    return splitHalves(&codecs_->dec[0], codecs_->enc, tile, false, top, bottom);
}

bool vd_TIFFJPEGTileDecoder::splitRawTileLeftRight(vd_raw_tile* tile, vd_ptr<vd_raw_tile>* left,
                                                   vd_ptr<vd_raw_tile>* right) {
    return splitHalves(&codecs_->dec[0], codecs_->enc, tile, true, left, right);
}

bool vd_TIFFJPEGTileDecoder::splitRawTile(int column, int row, vd_raw_tile_pieces* pieces,
                                          vd_raw_tile* tile) {
    CoefSource s(&codecs_->dec[0]);
    if (!pieces || !s.open(tile))
        return false;
    const int cols = s.width / 16, rows = s.height / 16;
    // A tile narrower or shorter than one piece has nothing to cut.
    if (cols == 0 || rows == 0)
        return false;
    int pw[4], ph[4];
    for (int c = 0; c < s.components; ++c) {
        if (s.comp[c].wb % cols != 0 || s.comp[c].hb % rows != 0)
            return false;
        pw[c] = s.comp[c].wb / cols;
        ph[c] = s.comp[c].hb / rows;
    }
    if (!s.readCoefficients())
        return false;
    vd_raw_tile_pieces made;
    SinkOptions o;
    o.width = o.height = 16;
    for (int g = 0; g < rows; ++g) {
        for (int i = 0; i < cols; ++i) {
            CoefSink sink(&codecs_->enc[0]);
            if (!sink.begin(s, o))
                return false;
            for (int c = 0; c < s.components; ++c) {
                // Each piece must be exactly one 16x16 frame's blocks, or the copy would
                // miss (or run past) the piece's arrays.
                if (sink.comp[c].wb != pw[c] || sink.comp[c].hb != ph[c])
                    return false;
                for (int r = 0; r < ph[c]; ++r)
                    std::memcpy(sink.row(c, r), s.row(c, g * ph[c] + r) + i * pw[c],
                                size_t(pw[c]) * sizeof(JBLOCK));
            }
            vd_raw_tile_piece piece;
            piece.x = i + column * cols;
            piece.y = g + row * rows;
            if (!sink.finish(&piece.tile))
                return false;
            made.push_back(std::move(piece));
        }
    }
    for (auto& p : made)
        pieces->push_back(std::move(p));
    return true;
}

bool vd_TIFFJPEGTileDecoder::reencodeRawTile(vd_raw_tile* tile, vd_ptr<vd_raw_tile>* out,
                                             int width, int height) {
    CoefSource s(&codecs_->dec[0]);
    if (!out || !tile || !tile->isValid() || !s.open(tile))
        return false;
    if (width == s.width && height == s.height)
        return copyRawTile(tile, out);
    // Only a crop is lossless: a larger frame would need blocks the tile doesn't have.
    if (width <= 0 || height <= 0 || width > s.width || height > s.height)
        return false;
    if (!s.readCoefficients())
        return false;
    SinkOptions o;
    o.width = width;
    o.height = height;
    o.copyHuffman = true;
    o.restartInterval = s.cinfo()->restart_interval;
    CoefSink sink(&codecs_->enc[0]);
    if (!sink.begin(s, o))
        return false;
    for (int c = 0; c < s.components; ++c) {
        const int cols = std::min(sink.comp[c].wb, s.comp[c].wb);
        for (int r = 0; r < sink.comp[c].hb && r < s.comp[c].hb; ++r)
            std::memcpy(sink.row(c, r), s.row(c, r), size_t(cols) * sizeof(JBLOCK));
    }
    return sink.finish(out);
}

namespace {

// A block that continues a block's last column to its right (across) or its last row below
// it, as repeating that column or row would: constant along the axis, its profile across
// the axis that of the edge. On coefficients: for each frequency v across the axis,
// sqrt(2) * sum over u of C(u) cos(15 u pi / 16) F(u, v), C(0) = 1 / sqrt(2), C(u) = 1.
// Decoders that up-sample chroma smoothly take the first sample past a tile's edge into its
// last pixels; this one is the edge's own.
void continueBlock(const JCOEF* from, JCOEF* to, const UINT16* q, bool across) {
    static const double kWeight[8] = {
        1.0,
        std::sqrt(2.0) * std::cos(15 * std::numbers::pi / 16),
        std::sqrt(2.0) * std::cos(30 * std::numbers::pi / 16),
        std::sqrt(2.0) * std::cos(45 * std::numbers::pi / 16),
        std::sqrt(2.0) * std::cos(60 * std::numbers::pi / 16),
        std::sqrt(2.0) * std::cos(75 * std::numbers::pi / 16),
        std::sqrt(2.0) * std::cos(90 * std::numbers::pi / 16),
        std::sqrt(2.0) * std::cos(105 * std::numbers::pi / 16)};
    std::memset(to, 0, sizeof(JBLOCK));
    for (int v = 0; v < DCTSIZE; ++v) {
        double sum = 0;
        for (int u = 0; u < DCTSIZE; ++u) {
            const int at = across ? v * DCTSIZE + u : u * DCTSIZE + v;
            sum += kWeight[u] * double(from[at]) * double(q[at]);
        }
        const int at = across ? v * DCTSIZE : v;
        // Within what the coder takes for 8-bit samples, whatever an overshoot of the edge.
        const double limit = v == 0 ? 1016.0 : 1023.0;
        sum = std::clamp(sum, -limit, limit);
        to[at] = JCOEF(std::lround(sum / double(std::max<UINT16>(q[at], 1))));
    }
}

// Every block of the component's first rows and columns holds coefficients that 8-bit
// samples give: DC within +-1023, so that a difference of two stays within the largest DC
// size (11) of a Huffman table and far within what an arithmetic decoder reads, and AC within
// +-1023 (size 10). Complete Huffman tables, or an arithmetic coder, code such blocks into
// what every decoder reads back. The blocks a pad adds past them are made within that range
// (continueBlock clamps, flatBlock repeats a DC already there): only the tile's own blocks
// need looking at.
bool blocksWithin8Bits(const CoefSink& sink, int c, int columns, int rows) {
    const int cols = std::min(columns, sink.allocCols(c));
    for (int r = 0; r < std::min(rows, sink.allocRows(c)); ++r) {
        const JCOEF* k = sink.row(c, r)[0];
        const size_t count = size_t(cols) * DCTSIZE2;
        JCOEF low = 0, high = 0;
        for (size_t i = 0; i < count; ++i) {
            low = std::min(low, k[i]);
            high = std::max(high, k[i]);
        }
        if (low < -1023 || high > 1023)
            return false;
    }
    return true;
}

void flatBlock(const JCOEF* from, JCOEF* to) {
    std::memset(to, 0, sizeof(JBLOCK));
    to[0] = from[0];
}

}  // namespace

bool vd_TIFFJPEGTileDecoder::padRawTile(vd_raw_tile* tile, vd_ptr<vd_raw_tile>* out, int width,
                                        int height) {
    vd_ptr<vd_raw_tile> padded;
    bool unchecked = false;
    if (!padOnCoefficients(tile, &padded, width, height, &unchecked) || !padded)
        return false;
    // Coefficients past what 8-bit samples give are coded into what no decoder reads back
    // (an arithmetic coder takes DC differences its decoder refuses, a Huffman coder sizes
    // no table holds): such a tile is used only once its codes read back to their end.
    if (unchecked && !readFault(padded->getData(), padded->getSize()).empty())
        return false;
    *out = padded;
    return true;
}

bool vd_TIFFJPEGTileDecoder::padOnCoefficients(vd_raw_tile* tile, vd_ptr<vd_raw_tile>* out,
                                               int width, int height, bool* outOfRange) {
    CoefSource s(&codecs_->dec[0]);
    if (!out || !tile || !tile->isValid() || !s.open(tile))
        return false;
    // A progressive frame is coded again even at its own size: the result is sequential.
    if (width == s.width && height == s.height && !s.cinfo()->progressive_mode)
        return copyRawTile(tile, out);
    if (width < s.width || height < s.height || !s.readCoefficients())
        return false;
    SinkOptions o;
    o.width = width;
    o.height = height;
    o.copyHuffman = true;
    o.keepArithmetic = true;
    o.restartInterval = s.cinfo()->restart_interval;
    CoefSink sink(&codecs_->enc[0]);
    if (!sink.begin(s, o))
        return false;
    for (int c = 0; c < s.components; ++c) {
        const int wb = s.comp[c].wb, hb = s.comp[c].hb;
        const int cols = sink.allocCols(c), rows = sink.allocRows(c);
        const JQUANT_TBL* quant = s.quant(c);
        if (wb <= 0 || hb <= 0 || wb > cols || hb > rows || !quant)
            return false;
        // Only a component that decoders up-sample looks past the edge: the others are
        // padded flat, at the least cost.
        const bool smoothAcross = s.comp[c].h < s.maxH;
        const bool smoothDown = s.comp[c].v < s.maxV;
        for (int r = 0; r < rows; ++r) {
            JBLOCKROW to = sink.row(c, r);
            if (r < hb) {
                std::memcpy(to, s.row(c, r), size_t(wb) * sizeof(JBLOCK));
                for (int x = wb; x < cols; ++x) {
                    if (x == wb && smoothAcross)
                        continueBlock(to[x - 1], to[x], quant->quantval, true);
                    else
                        flatBlock(to[x - 1], to[x]);
                }
                continue;
            }
            JBLOCKROW above = sink.row(c, r - 1);
            for (int x = 0; x < cols; ++x) {
                if (r == hb && smoothDown)
                    continueBlock(above[x], to[x], quant->quantval, false);
                else
                    flatBlock(above[x], to[x]);
            }
        }
        if (!*outOfRange)
            *outOfRange = !blocksWithin8Bits(sink, c, wb, hb);
    }
    return sink.finish(out);
}

namespace {

// In-block transforms of the quarter turns: a transpose, then negating the odd frequencies
// along the mirrored axis.
void transposeBlock(const JCOEF* s, JCOEF* d, int negateOddRows, int negateOddCols) {
    for (int i = 0; i < DCTSIZE; ++i)
        for (int j = 0; j < DCTSIZE; ++j) {
            const bool negate = ((i & 1) && negateOddRows) || ((j & 1) && negateOddCols);
            const JCOEF v = s[i * DCTSIZE + j];
            d[j * DCTSIZE + i] = negate ? JCOEF(-v) : v;
        }
}

// Mirroring without a transpose: odd frequencies along each mirrored axis change sign.
void mirrorBlock(const JCOEF* s, JCOEF* d, bool vertical, bool horizontal) {
    for (int i = 0; i < DCTSIZE; ++i)
        for (int j = 0; j < DCTSIZE; ++j) {
            const bool negate = ((i & 1) && vertical) != ((j & 1) && horizontal);
            const JCOEF v = s[i * DCTSIZE + j];
            d[i * DCTSIZE + j] = negate ? JCOEF(-v) : v;
        }
}

}  // namespace

bool vd_TIFFJPEGTileDecoder::rotateRawTile(vd_raw_tile* tile, int turn,
                                           vd_ptr<vd_raw_tile>* out) {
    CoefSource s(&codecs_->dec[0]);
    if (!out || !openCoefficients(s, tile, true))
        return false;
    const bool transpose = turn == 0 || turn == 2;
    SinkOptions o;
    o.width = transpose ? s.height : s.width;
    o.height = transpose ? s.width : s.height;
    o.transpose = transpose;
    o.copyMarkers = true;
    CoefSink sink(&codecs_->enc[0]);
    if (!sink.begin(s, o))
        return false;
    // Whole MCUs are mirrored; partial ones at the right and bottom edges are not (they
    // can't move without trimming the tile), so they end up on the opposite edges.
    const int mcuCols = s.width / (s.maxH * DCTSIZE);
    const int mcuRows = s.height / (s.maxV * DCTSIZE);
    for (int c = 0; c < s.components; ++c) {
        const Component& sc = s.comp[c];
        const Component& dc = sink.comp[c];
        if (transpose ? (dc.wb != sc.hb || dc.hb != sc.wb) : (dc.wb != sc.wb || dc.hb != sc.hb))
            return false;
        const int mirrorW = mcuCols * sc.h;  // source block columns inside whole MCUs
        const int mirrorH = mcuRows * sc.v;  // source block rows inside whole MCUs
        for (int dy = 0; dy < dc.hb; ++dy) {
            JBLOCKROW drow = sink.row(c, dy);
            for (int dx = 0; dx < dc.wb; ++dx) {
                JCOEF* d = drow[dx];
                switch (turn) {
                    case 0:  // 90 clockwise: transpose, mirror left to right
                        if (dx < mirrorH)
                            transposeBlock(s.row(c, mirrorH - dx - 1)[dy], d, 1, 0);
                        else
                            transposeBlock(s.row(c, dx)[dy], d, 0, 0);
                        break;
                    case 2:  // 270 clockwise: transpose, mirror top to bottom
                        if (dy < mirrorW)
                            transposeBlock(s.row(c, dx)[mirrorW - dy - 1], d, 0, 1);
                        else
                            transposeBlock(s.row(c, dx)[dy], d, 0, 0);
                        break;
                    case 1: {  // 180: mirror both ways
                        const bool inRows = dy < mirrorH, inCols = dx < mirrorW;
                        const int sy = inRows ? mirrorH - dy - 1 : dy;
                        const int sx = inCols ? mirrorW - dx - 1 : dx;
                        mirrorBlock(s.row(c, sy)[sx], d, inRows, inCols);
                        break;
                    }
                    default:
                        std::memcpy(d, s.row(c, dy)[dx], sizeof(JBLOCK));
                        break;
                }
            }
        }
    }
    return sink.finish(out);
}

bool vd_TIFFJPEGTileDecoder::mergeRawTiles(vd_raw_tile* topLeft, vd_raw_tile* topRight,
                                           vd_raw_tile* bottomLeft, vd_raw_tile* bottomRight,
                                           vd_ptr<vd_raw_tile>* out) {
    if (!topLeft || !out)
        return false;
    if (!topRight && !bottomLeft && !bottomRight) {
        std::fputs("Trying to merge single tile\n", stderr);
        return false;
    }
    // A bottom-right tile has no place without the top-right tile that sets its column.
    if (bottomRight && !topRight)
        return false;
    CoefSource tl(&codecs_->dec[0]), tr(&codecs_->dec[1]), bl(&codecs_->dec[2]),
        br(&codecs_->dec[3]);
    CoefSource* sources[4] = {&tl, topRight ? &tr : nullptr, bottomLeft ? &bl : nullptr,
                              bottomRight ? &br : nullptr};
    vd_raw_tile* tiles[4] = {topLeft, topRight, bottomLeft, bottomRight};
    for (int i = 0; i < 4; ++i)
        if (sources[i] && !sources[i]->open(tiles[i]))
            return false;
    // Tiles of the file are merged into quads here: each must fit the file's tile before
    // its coefficients are read, so that a merge is never larger than a quad of tiles.
    if (mergedQuads_)
        for (CoefSource* s : sources)
            if (s && !frameWithinTile(uint32_t(s->width), uint32_t(s->height), tileWidth,
                                      tileHeight))
                return false;
    for (CoefSource* s : sources)
        if (s && !s->readCoefficients())
            return false;
    // The tiles must fit together: one coding, neighbours in a row equally high and in a
    // column equally wide, and the top-left tile ending on whole MCUs wherever another tile
    // follows it. Anything else is refused (the caller then decodes), never copied askew.
    const CoefSource* bottom = bottomLeft ? &bl : bottomRight ? &br : nullptr;
    if (topRight && (!sameCoding(tl, tr) || tr.height != tl.height ||
                     tl.width % (tl.maxH * DCTSIZE) != 0))
        return false;
    if (bottom && tl.height % (tl.maxV * DCTSIZE) != 0)
        return false;
    if (bottomLeft && (!sameCoding(tl, bl) || bl.width != tl.width))
        return false;
    if (bottomRight && (!sameCoding(tl, br) || br.width != tr.width ||
                        (bottomLeft && br.height != bl.height)))
        return false;
    SinkOptions o;
    o.width = tl.width + (topRight ? tr.width : 0);
    o.height = tl.height + (bottom ? bottom->height : 0);
    o.copyHuffman = true;
    CoefSink sink(&codecs_->enc[0]);
    if (!sink.begin(tl, o))
        return false;
    for (int c = 0; c < tl.components; ++c) {
        const int x = tl.comp[c].wb, y = tl.comp[c].hb;
        placeBlocks(tl, sink, c, 0, 0);
        if (topRight)
            placeBlocks(tr, sink, c, x, 0);
        if (bottomLeft)
            placeBlocks(bl, sink, c, 0, y);
        if (bottomRight)
            placeBlocks(br, sink, c, x, y);
    }
    return sink.finish(out);
}

namespace {

// What a decode holds against a tile as it starts, beyond what reading its codes finds,
// in the library's words ("" when nothing): a component whose sampling factors do not
// divide the largest ones (the library up-samples by whole factors only).
std::string samplingFault(const jpeg_decompress_struct& c) {
    for (int i = 0; i < c.num_components; ++i) {
        const jpeg_component_info& ci = c.comp_info[i];
        if (ci.h_samp_factor < 1 || ci.v_samp_factor < 1 ||
            c.max_h_samp_factor % ci.h_samp_factor != 0 ||
            c.max_v_samp_factor % ci.v_samp_factor != 0)
            return "Fractional sampling not implemented yet";
    }
    return {};
}

// Whether every component has its quantisation table by the time its header is read: a
// single scan of them all must (a table may come between the scans of others).
bool quantTablesDefined(const jpeg_decompress_struct& c) {
    for (int i = 0; i < c.num_components; ++i) {
        const int q = c.comp_info[i].quant_tbl_no;
        if (q < 0 || q >= NUM_QUANT_TBLS || !c.quant_tbl_ptrs[q])
            return false;
    }
    return true;
}

// Pixels decoded as RGB turned into Y, Cb and Cr in place, with the fixed-point weights and
// rounding the library codes RGB with, so that a tile decoded here has the samples its
// pixels would have had in the encoder (a grey pixel gets chroma 128 exactly).
void rgbSamplesToYCbCr(uint8_t* samples, size_t pixels) {
    constexpr int32_t kHalf = 1 << 15;
    constexpr int32_t kOffset = 128 << 16;
    for (size_t i = 0; i < pixels; ++i) {
        uint8_t* p = samples + i * 3;
        const int32_t r = p[0], g = p[1], b = p[2];
        p[0] = uint8_t((19595 * r + 38470 * g + 7471 * b + kHalf) >> 16);
        p[1] = uint8_t((-11059 * r - 21709 * g + 32768 * b + kOffset + kHalf - 1) >> 16);
        p[2] = uint8_t((32768 * r - 27439 * g - 5329 * b + kOffset + kHalf - 1) >> 16);
    }
}

// The frame's Y, Cb and Cr samples decoded at full size (up-sampled as a decode to pixels
// up-samples them, with no colour conversion) and reduced into planes of another
// subsampling mode than the frame's own. A grey or RGB-coded frame has no such samples: its
// pixels are decoded and coded into them. The header has been read; the caller aborts.
bool decodeSamplesIntoPlanes(vd_jpeg_decompress* dec, int mode, vd_image_container_base* y,
                             vd_image_container_base* cb, vd_image_container_base* cr) {
    j_decompress_ptr c = &dec->cinfo;
    const int width = int(c->image_width), height = int(c->image_height);
    uint64_t sampleBytes = 0;
    if (width <= 0 || height <= 0 ||
        !vd_platform::checkedMul3(uint64_t(width), uint64_t(height), uint64_t(3), &sampleBytes) ||
        sampleBytes > kMaxCoefficientBytes)
        return false;
    const bool ycc = c->jpeg_color_space == JCS_YCbCr;
    c->raw_data_out = FALSE;
    c->out_color_space = ycc ? JCS_YCbCr : JCS_RGB;
    std::vector<uint8_t> samples(static_cast<size_t>(sampleBytes));
    uint8_t* base = samples.data();
    const ptrdiff_t rowBytes = ptrdiff_t(width) * 3;
    const bool decoded = jpegRun(dec, [c, base, rowBytes] {
        jpeg_start_decompress(c);
        while (c->output_scanline < c->output_height) {
            JSAMPROW r = base + ptrdiff_t(c->output_scanline) * rowBytes;
            if (jpeg_read_scanlines(c, &r, 1) != 1)
                break;
        }
        jpeg_finish_decompress(c);
    });
    if (!decoded || c->output_components != 3)
        return false;
    if (!ycc)
        rgbSamplesToYCbCr(base, size_t(width) * size_t(height));
    const bool halfWidth = mode == kSubsampling422 || mode == kSubsampling420;
    const bool halfHeight = mode == kSubsampling422Rotated || mode == kSubsampling420;
    const int chromaWidth = halfWidth ? (width + 1) / 2 : width;
    const int chromaHeight = halfHeight ? (height + 1) / 2 : height;
    if (!createForOverwrite(y, kPixelPlaneY, width, height) ||
        !createForOverwrite(cb, kPixelPlaneCb, chromaWidth, chromaHeight) ||
        !createForOverwrite(cr, kPixelPlaneCr, chromaWidth, chromaHeight))
        return false;
    std::vector<uint8_t> full(size_t(width) * size_t(height));
    vd_image_container_base* outs[3] = {y, cb, cr};
    for (int k = 0; k < 3; ++k) {
        uint8_t* data = nullptr;
        int step = 0;
        outs[k]->lock(&data, &step);
        if (!data) {
            outs[k]->unlock();
            return false;
        }
        // Y, and the chroma of 4:4:4, are the samples as decoded.
        const bool reduce = k > 0 && (halfWidth || halfHeight);
        uint8_t* plane = reduce ? full.data() : data;
        const ptrdiff_t planeStep = reduce ? ptrdiff_t(width) : ptrdiff_t(step);
        for (int r = 0; r < height; ++r) {
            const uint8_t* in = base + ptrdiff_t(r) * rowBytes + k;
            uint8_t* out = plane + ptrdiff_t(r) * planeStep;
            for (int i = 0; i < width; ++i)
                out[i] = in[ptrdiff_t(i) * 3];
        }
        if (reduce) {
            if (mode == kSubsampling420) {
                vd_platform::downsampleH2V2(full.data(), width, size_t(width), size_t(height),
                                            data, step, size_t(chromaWidth),
                                            size_t(chromaHeight));
            } else if (mode == kSubsampling422) {
                vd_platform::downsampleH2V1(full.data(), width, size_t(width), size_t(height),
                                            data, step, size_t(chromaWidth),
                                            size_t(chromaHeight));
            } else {
                // Two rows into one, rounded as the library's own box reduction rounds.
                for (int r = 0; r < chromaHeight; ++r) {
                    const uint8_t* upper = full.data() + ptrdiff_t(2 * r) * width;
                    const uint8_t* lower =
                        full.data() + ptrdiff_t(std::min(2 * r + 1, height - 1)) * width;
                    uint8_t* out = data + ptrdiff_t(r) * step;
                    for (int i = 0; i < width; ++i)
                        out[i] = uint8_t((upper[i] + lower[i] + 1) >> 1);
                }
            }
        }
        outs[k]->unlock();
    }
    return true;
}

}  // namespace

std::string vd_TIFFJPEGTileDecoder::readFault(const uint8_t* bytes, uint32_t length,
                                             int* colourSpace, uint32_t* streamEnd) {
    if (colourSpace)
        *colourSpace = JCS_UNKNOWN;
    if (streamEnd)
        *streamEnd = 0;
    if (!bytes || length == 0)
        return "it is empty";
    // Most tiles are whole, and the scan decoder's own walk over their codes says so at a
    // fraction of the library's careful pace. Whatever it cannot vouch for is read by the
    // library as a decode reads it, which then has the last word and gives it.
    //
    // Each tile is judged on its own, by codec objects made for it: one that read other
    // streams keeps their tables, and a tile that lacks its own would read with theirs
    // here, and nowhere it is copied to.
    vd_jpeg_decompress& header = codecs_->header;
    jpegDestroy(&header);
    if (jpegCreateDecompress(&header)) {
        header.err.damageFails = true;
        j_decompress_ptr h = &header.cinfo;
        long start = -1;
        long* sp = &start;
        const bool read = jpegRun(&header, [h, bytes, length, sp] {
            jpeg_mem_src(h, bytes, length);
            jpegSaveMarkers(h, 0);
            if (jpeg_read_header(h, TRUE) == JPEG_HEADER_OK)
                *sp = long(h->src->next_input_byte - bytes);
        });
        if (read && colourSpace)
            *colourSpace = h->jpeg_color_space;
        std::string why = read ? samplingFault(*h) : std::string();
        size_t through = 0;
        const bool whole =
            read && why.empty() && start >= 0 && uint64_t(start) <= length &&
            quantTablesDefined(*h) && codecs_->scan.prepare(*h) &&
            codecs_->scan.scanIsWhole(bytes + start, length - uint32_t(start), &through);
        if (whole && streamEnd)
            *streamEnd = uint32_t(start) + uint32_t(through);
        jpegAbort(&header);
        if (whole || !why.empty())
            return why;
    }
    vd_jpeg_decompress& dec = codecs_->dec[0];
    jpegDestroy(&dec);
    j_decompress_ptr c = &dec.cinfo;
    vd_ptr<vd_stream> stream;
    if (!openTileStream(&dec, bytes, length, &stream))
        return "it cannot be read from memory";
    const bool headerRead = readHeader(&dec, stream.get(), 0);
    if (headerRead && colourSpace)
        *colourSpace = c->jpeg_color_space;
    const bool ok = headerRead && jpegRun(&dec, [c] {
                        jpeg_read_coefficients(c);
                        jpeg_finish_decompress(c);
                    });
    std::string why;
    if (!ok)
        why = dec.err.message[0] ? dec.err.message : "the JPEG library failed on it";
    jpegAbort(&dec);
    return why;
}

int planeSamplingOfFactors(const int h[3], const int v[3]) {
    if (h[1] != h[2] || v[1] != v[2] || h[1] <= 0 || v[1] <= 0 || h[0] % h[1] != 0 ||
        v[0] % v[1] != 0)
        return kSubsamplingKeep;
    const int across = h[0] / h[1], down = v[0] / v[1];
    if (across == 1 && down == 1)
        return kSubsampling444;
    if (across == 2 && down == 1)
        return kSubsampling422;
    if (across == 1 && down == 2)
        return kSubsampling422Rotated;
    if (across == 2 && down == 2)
        return kSubsampling420;
    return kSubsamplingKeep;
}

std::string vd_TIFFJPEGTileDecoder::faultOf(bool decoded) {
    if (decoded)
        return {};
    if (!fault_.empty())
        return fault_;
    const std::string library = jpegFailureMessage(&codecs_->dec[0]);
    return library.empty() ? std::string("the JPEG library failed on it") : library;
}

bool vd_TIFFJPEGTileDecoder::decodeRawTile(int column, int row, int level, const uint8_t* bytes,
                                           uint32_t length, vd_image_container_base* container) {
    fault_.clear();
    const bool ok = decodePixels(column, row, level, bytes, length, container);
    fault_ = faultOf(ok);
    return ok;
}

bool vd_TIFFJPEGTileDecoder::decodeRawTilePlanes(int column, int row, int level,
                                                 const uint8_t* bytes, uint32_t length,
                                                 vd_image_container_base* y,
                                                 vd_image_container_base* cb,
                                                 vd_image_container_base* cr) {
    fault_.clear();
    const bool ok = decodePlanes(column, row, level, bytes, length, y, cb, cr);
    fault_ = faultOf(ok);
    return ok;
}

bool vd_TIFFJPEGTileDecoder::frameFits(j_decompress_ptr c) {
    if (frameFitsTile(c, frameWidthLimit(), frameHeightLimit()))
        return true;
    fault_ = formatText("its frame of %ux%u is larger than the %dx%d tile of the file",
                        unsigned(c->image_width), unsigned(c->image_height), frameWidthLimit(),
                        frameHeightLimit());
    return false;
}

bool vd_TIFFJPEGTileDecoder::decodePixels(int column, int row, int level, const uint8_t* bytes,
                                          uint32_t length, vd_image_container_base* container) {
    if (!bytes || length == 0 || !container)
        return false;
    vd_ptr<vd_stream> stream;
    vd_jpeg_decompress& dec = codecs_->dec[0];
    if (!openTileStream(&dec, bytes, length, &stream))
        return false;
    j_decompress_ptr c = &dec.cinfo;
    bool ok = readHeader(&dec, stream.get(), 0) && frameFits(c);
    if (ok)
        c->out_color_space = JCS_RGB;
    uint64_t pixelBytes = 0;
    ok = ok && vd_platform::checkedMul3(uint64_t(c->image_width), uint64_t(c->image_height),
                                        uint64_t(3), &pixelBytes) &&
         pixelBytes <= kMaxCoefficientBytes &&
         // A tile that decodes writes every row; one that fails is not used.
         createForOverwrite(container, kPixelRGB, int(c->image_width), int(c->image_height));
    if (ok) {
        uint8_t* data = nullptr;
        int step = 0;
        container->lock(&data, &step);
        ok = data && jpegRun(&dec, [c, data, step] {
            jpeg_start_decompress(c);
            while (c->output_scanline < c->output_height) {
                JSAMPROW r = data + ptrdiff_t(c->output_scanline) * step;
                if (jpeg_read_scanlines(c, &r, 1) != 1)
                    break;
            }
            jpeg_finish_decompress(c);
        });
        container->unlock();
    }
    jpegAbort(&dec);
    if (!ok)
        return false;
    // Tiles of a pyramid's last column and row are cut to the level's edge size.
    if (tileWidth > 0 && tileHeight > 0 && level >= 0 && size_t(level) < tileCounts.size() &&
        size_t(level) < edgeSizes.size()) {
        int w = tileWidth, h = tileHeight;
        if (column + 1 == tileCounts[size_t(level)].width)
            w = edgeSizes[size_t(level)].width;
        if (row + 1 == tileCounts[size_t(level)].height)
            h = edgeSizes[size_t(level)].height;
        return container->crop(std::min(w, container->getWidth()),
                               std::min(h, container->getHeight()));
    }
    return true;
}

bool vd_TIFFJPEGTileDecoder::decodePlanes(int column, int row, int level, const uint8_t* bytes,
                                          uint32_t length, vd_image_container_base* y,
                                          vd_image_container_base* cb,
                                          vd_image_container_base* cr) {
    if (!bytes || length == 0 || !y || !cb || !cr)
        return false;
    vd_ptr<vd_stream> stream;
    vd_jpeg_decompress& dec = codecs_->dec[0];
    if (!openTileStream(&dec, bytes, length, &stream))
        return false;
    j_decompress_ptr c = &dec.cinfo;
    bool ok = readHeader(&dec, stream.get(), 0) && frameFits(c);
    if (ok)
        c->raw_data_out = TRUE;
    const bool levelPlanes =
        planeSampling >= kSubsampling444 && planeSampling <= kSubsampling420;
    // A level of YCbCr tiles may hold a grey or RGB-coded one (an editor's or another
    // tiler's): it is decoded to pixels and coded into the level's planes like its
    // neighbours. Without a level's sampling, planes only for YCbCr images; others are
    // decoded to pixels by the caller.
    if (ok && levelPlanes &&
        ((c->jpeg_color_space == JCS_GRAYSCALE && c->num_components == 1) ||
         (c->jpeg_color_space == JCS_RGB && c->num_components == 3))) {
        ok = decodeSamplesIntoPlanes(&dec, planeSampling, y, cb, cr);
        jpegAbort(&dec);
        return ok;
    }
    if (ok && (c->jpeg_color_space != JCS_YCbCr || c->num_components != 3)) {
        fault_ = formatText("its %d components are not coded as Y, Cb and Cr",
                            c->num_components);
        ok = false;
    }
    if (ok && levelPlanes) {
        const int h[3] = {c->comp_info[0].h_samp_factor, c->comp_info[1].h_samp_factor,
                          c->comp_info[2].h_samp_factor};
        const int v[3] = {c->comp_info[0].v_samp_factor, c->comp_info[1].v_samp_factor,
                          c->comp_info[2].v_samp_factor};
        // A tile sampled otherwise than its level would give planes of other sizes than
        // the level's tiles: its samples are decoded whole and reduced to the level's mode.
        if (planeSamplingOfFactors(h, v) != planeSampling) {
            ok = decodeSamplesIntoPlanes(&dec, planeSampling, y, cb, cr);
            jpegAbort(&dec);
            return ok;
        }
    }
    struct Plane {
        vd_image_container_base* out = nullptr;
        int width = 0, height = 0;  // the component's own size
        int cols = 0, rows = 0;     // what one raw call delivers
        std::vector<uint8_t> band;
        std::vector<JSAMPROW> pointers;
        uint8_t* data = nullptr;
        int step = 0;
    } planes[3];
    vd_image_container_base* outs[3] = {y, cb, cr};
    const int types[3] = {kPixelPlaneY, kPixelPlaneCb, kPixelPlaneCr};
    uint64_t bytesNeeded = 0;
    for (int i = 0; ok && i < 3; ++i) {
        const jpeg_component_info& ci = c->comp_info[i];
        Plane& p = planes[i];
        p.out = outs[i];
        p.width = int(ci.downsampled_width);
        p.height = int(ci.downsampled_height);
        p.cols = int(ci.width_in_blocks) * DCTSIZE;
        p.rows = ci.v_samp_factor * DCTSIZE;
        bytesNeeded += uint64_t(p.cols) * uint64_t(ci.height_in_blocks) * DCTSIZE;
    }
    ok = ok && bytesNeeded <= kMaxCoefficientBytes;
    int locked = 0;
    for (int i = 0; ok && i < 3; ++i) {
        Plane& p = planes[i];
        ok = createForOverwrite(p.out, types[i], p.width, p.height);
        if (!ok)
            break;
        p.out->lock(&p.data, &p.step);
        ++locked;
        ok = p.data != nullptr;
        p.band.resize(size_t(p.cols) * p.rows);
        p.pointers.resize(size_t(p.rows));
        for (int r = 0; r < p.rows; ++r)
            p.pointers[size_t(r)] = p.band.data() + size_t(r) * p.cols;
    }
    ok = ok && jpegRun(&dec, [c] { jpeg_start_decompress(c); });
    const int bandRows = c->max_v_samp_factor * DCTSIZE;
    for (int b = 0; ok && b * bandRows < int(c->image_height); ++b) {
        JSAMPARRAY arrays[3] = {planes[0].pointers.data(), planes[1].pointers.data(),
                                planes[2].pointers.data()};
        JSAMPARRAY* image = arrays;
        JDIMENSION got = 0;
        JDIMENSION* gp = &got;
        ok = jpegRun(&dec, [c, image, bandRows, gp] {
            *gp = jpeg_read_raw_data(c, image, JDIMENSION(bandRows));
        }) && got > 0;
        for (int i = 0; ok && i < 3; ++i) {
            Plane& p = planes[i];
            for (int r = 0; r < p.rows && b * p.rows + r < p.height; ++r)
                std::memcpy(p.data + ptrdiff_t(b * p.rows + r) * p.step, p.pointers[size_t(r)],
                            size_t(std::min(p.width, p.cols)));
        }
    }
    // On to the end of the tile, as the decode to pixels does: damage after the last row
    // (bytes left over after the scan, a stray marker) fails the tile too.
    ok = ok && jpegRun(&dec, [c] { jpeg_finish_decompress(c); });
    for (int i = 0; i < locked; ++i)
        planes[i].out->unlock();
    jpegAbort(&dec);
    return ok;
}
