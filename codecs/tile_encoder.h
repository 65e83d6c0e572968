// Tile encoders: one pixel buffer, or one set of Y, Cb and Cr planes, into the bytes of one
// compressed tile on a stream. The pyramid-file writers encode every tile through one: JPEG
// (by quality, or with the tables of a source tile so that re-encoded tiles match copied
// ones, complete or without the tables a file keeps elsewhere), PNG, TIFF LZW with the
// horizontal predictor, or uncompressed samples.
//
// An encoder keeps nothing between tiles but its settings; it is used by one thread at a
// time (writer threads make their own).
#pragma once

#include <algorithm>

#include "codecs/jpeg_stream_info.h"
#include "codecs/tiff_lzw.h"
#include "core/rawtile.h"
#include "core/refcount.h"

class vd_image_container_base;
class vd_stream;

class vd_tileEncoder_base : public virtual vd_refcount {
public:
    virtual bool encodeTile(vd_image_container_base* container, vd_stream* stream) = 0;
    // Planes of the given subsampling mode; Cb and Cr may be empty for a grey tile.
    virtual bool encodeTileConverted(vd_image_container_base* y, vd_image_container_base* cb,
                                     vd_image_container_base* cr, int planesMode,
                                     vd_stream* stream) = 0;
    virtual bool usesTables() = 0;
    // The tile whose tables later tiles are encoded with; null goes back to the quality.
    virtual bool setTablesSource(vd_raw_tile* tile) = 0;
    virtual void setQuality(int quality) = 0;
    // Whether the quantisation and the Huffman tables go into each tile's stream.
    virtual void setWriteTables(bool quantisation, bool huffman) = 0;
    // 3 YCbCr, 6 greyscale, anything else RGB.
    virtual void setColorspace(int code) = 0;
    virtual int getQuality() = 0;
    virtual void setSubsampling(int mode) = 0;
    virtual void setOptimizeHuffman(bool optimize) = 0;

    // Codes every tile as a frame of this size: the tile at its top left, its last column
    // and row repeated out to the frame's edges. TIFF wants every tile of an image whole,
    // the ones on its right and bottom edges too, and its readers decode each tile as a
    // frame of the tile size. Repeating the edge is what the JPEG library does up to a
    // block's edge, so the blocks that hold the tile's pixels are coded as they would be
    // at the tile's own size. 0 x 0 (the default): each tile at its own size; an axis on
    // which the tile is larger than the frame keeps the tile's size.
    void setFrameSize(int width, int height) {
        frameWidth_ = width;
        frameHeight_ = height;
    }

protected:
    int framedWidth(int width) const { return std::max(width, frameWidth_); }
    int framedHeight(int height) const { return std::max(height, frameHeight_); }
    // The tile padded out to the frame, or the tile itself when it fills the frame.
    bool framed(vd_image_container_base* tile, vd_ptr<vd_image_container_base>* out) const;

private:
    int frameWidth_ = 0;
    int frameHeight_ = 0;
};

class vd_jpeg_tileEncoder : public vd_tileEncoder_base {
public:
    bool encodeTile(vd_image_container_base* container, vd_stream* stream) override;
    bool encodeTileConverted(vd_image_container_base* y, vd_image_container_base* cb,
                             vd_image_container_base* cr, int planesMode,
                             vd_stream* stream) override;
    bool usesTables() override { return true; }
    bool setTablesSource(vd_raw_tile* tile) override;
    void setQuality(int quality) override { quality_ = quality; }
    void setWriteTables(bool quantisation, bool huffman) override {
        writeQuant_ = quantisation;
        writeHuffman_ = huffman;
    }
    void setColorspace(int code) override { colorspace_ = code; }
    int getQuality() override { return quality_; }
    void setSubsampling(int mode) override { subsampling_ = mode; }
    void setOptimizeHuffman(bool optimize) override { optimize_ = optimize; }

private:
    bool writeQuant_ = true;
    bool writeHuffman_ = true;
    bool optimize_ = false;
    int subsampling_ = 5;
    int quality_ = 50;
    int colorspace_ = 3;
    // The parsed tables point into the tile's bytes: the tile is held while they are used.
    vd_ptr<vd_raw_tile> tablesTile_;
    vd_jpeg_stream_info tables_;
};

class vd_PNGTileEncoder : public vd_tileEncoder_base {
public:
    bool encodeTile(vd_image_container_base* container, vd_stream* stream) override;
    bool encodeTileConverted(vd_image_container_base* y, vd_image_container_base* cb,
                             vd_image_container_base* cr, int planesMode,
                             vd_stream* stream) override;
    bool usesTables() override { return false; }
    bool setTablesSource(vd_raw_tile*) override { return false; }
    void setQuality(int) override {}
    void setWriteTables(bool, bool) override {}
    void setColorspace(int) override {}
    int getQuality() override;
    void setSubsampling(int) override {}
    void setOptimizeHuffman(bool) override {}
};

// Shared by the two encoders that write samples as they are: no tables, no quality.
class vd_sample_tileEncoder : public vd_tileEncoder_base {
public:
    bool encodeTileConverted(vd_image_container_base*, vd_image_container_base*,
                             vd_image_container_base*, int, vd_stream*) override {
        return false;
    }
    bool usesTables() override { return false; }
    bool setTablesSource(vd_raw_tile*) override { return true; }
    void setQuality(int) override {}
    void setWriteTables(bool, bool) override {}
    void setColorspace(int) override {}
    int getQuality() override;
    void setSubsampling(int) override {}
    void setOptimizeHuffman(bool) override {}
};

class vd_lzw_tileEncoder : public vd_sample_tileEncoder {
public:
    bool encodeTile(vd_image_container_base* container, vd_stream* stream) override;

private:
    vd_lzw_coder coder_;  // its buffers are reused from tile to tile
};

class UncompressedEncoding : public vd_sample_tileEncoder {
public:
    bool encodeTile(vd_image_container_base* container, vd_stream* stream) override;
};

// Factories: a new encoder holding one reference through out; false for a null out.
bool createJpegTileEncoder(vd_ptr<vd_tileEncoder_base>* out);
bool createPNGTileEncoder(vd_ptr<vd_tileEncoder_base>* out);
bool createLzwTileEncoder(vd_ptr<vd_tileEncoder_base>* out);
bool createUncompressedEncoding(vd_ptr<vd_tileEncoder_base>* out);
// The returned-pointer form: one reference, or null.
vd_jpeg_tileEncoder* newJpegTileEncoder();

// Converts one chroma plane between subsampling modes 1-4, in either direction, into a new
// destination with padded rows: a halved side becomes (side + 1) / 2, a doubled one twice
// the side. Halving the width alone, or both sides, uses the library's box down-sampling;
// every other change a cubic resize (B = 1, C = 0). A one-pixel side is never halved; when
// no side changes the plane is copied. Equal modes, other modes or a plane that is not one
// 8-bit channel give false.
bool resampleTilePlanes(int fromMode, int toMode, vd_image_container_base* source,
                        vd_image_container_base* destination);
