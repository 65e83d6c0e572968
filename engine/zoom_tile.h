// Tiles of the pyramid engine: one rectangle of one level, with its place in the level and
// in its 2 x 2 quad, owning either one pixel buffer (RGB, grey, 16-bit) or three planes
// Y, Cb, Cr with a chroma subsampling mode. Both kinds answer the same operations, so the
// levels and quads rarely need to ask which kind they hold.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/imagecontainer.h"
#include "core/output.h"
#include "core/refcount.h"

// Position of a tile in its quad, from the parity of its column and row.
enum vd_quad_position : int {
    kQuadNone = -1,
    kQuadTopLeft = 1,
    kQuadTopRight = 2,
    kQuadBottomRight = 4,
    kQuadBottomLeft = 8,
};

inline int quadPositionOf(int x, int y) {
    const bool right = x & 1;
    const bool bottom = y & 1;
    return bottom ? (right ? kQuadBottomRight : kQuadBottomLeft)
                  : (right ? kQuadTopRight : kQuadTopLeft);
}

// Size of a chroma plane that belongs to a Y plane of the given size.
vd_size chromaPlaneSize(vd_size size, int mode);

// Y, Cb, Cr tiles of this size start on whole chroma samples wherever the grid cuts them:
// every side the mode subsamples is even. A tile that starts inside a chroma sample has
// no chroma of its own phase, so such sizes are converted as RGB.
bool tileKeepsChromaWhole(vd_size tile, int mode);

// Per axis: size mod tile, or the smaller of size and tile when the tile divides it.
vd_size tileSizeRemainder(vd_size size, vd_size tile);

class vd_zoom_tile_base;
using vd_tile_ptr = vd_ptr<vd_zoom_tile_base>;
using vd_container_ptr = vd_ptr<vd_image_container_base>;

class vd_zoom_tile_base : public vd_refcount {
public:
    // Visible size of the buffer (RGB) or of the plane of that type (YCbCr).
    virtual vd_size getSize(int type) const = 0;
    // Without a type: the buffer's, or the Y plane's.
    virtual vd_size getSize() const { return {}; }
    virtual vd_size getOriginalSize(int type) const = 0;
    virtual vd_size getOriginalSize() const { return {}; }
    // Order by level, then row, then column.
    virtual bool lessThan(const vd_zoom_tile_base* other) const;
    // The buffer or plane with a new reference; an empty one is made when there is none.
    virtual bool getContainer(vd_container_ptr* out, int type) = 0;
    virtual void setContainer(vd_image_container_base* buffer) = 0;
    // Cuts an edge tile to the image: size.width when lastColumn, size.height when lastRow.
    virtual void crop(bool lastColumn, bool lastRow, vd_size size) = 0;
    // Makes the tile full size with its edge pixels repeated outward; with cropBack the
    // visible size stays as it was and only the pixels beyond it become defined.
    virtual bool pad(vd_size tileSize, bool cropBack) = 0;
    virtual int getType() const = 0;
    virtual void setSubsampling(int mode) {}
    virtual int getSubsampling() const { return kSubsampling444; }
    virtual bool createEmpty(vd_tile_ptr* out) const = 0;
    virtual bool clone(vd_tile_ptr* out) const = 0;
    // A new tile cut out of this one: part masks 1, 2, 4, 8 (quarters), 3, 12 (top and
    // bottom halves), 9, 6 (left and right halves), 15 (whole), split at splitSize.
    virtual bool extractPart(vd_tile_ptr* out, int partMask, int splitSize) const = 0;
    // Halves the whole (allocated) buffer or plane into destination, which must hold
    // max(1, w / 2) x max(1, h / 2) pixels of the same type.
    virtual bool downsampleInto(uint8_t* destination, ptrdiff_t step, int type,
                                int resampleCode) = 0;
    // Copies the visible pixels of the buffer or plane to destination.
    virtual bool copyInto(uint8_t* destination, ptrdiff_t step, int type) = 0;
    virtual bool copyContainer(vd_container_ptr* out) = 0;
    virtual int bytesPerPixel() const = 0;
    virtual bool fillBorderFrom(vd_zoom_tile_base* neighbour) { return false; }
    virtual void setBorderedContainer(vd_image_container_base* buffer) {}
    virtual bool getBorderedContainer(vd_container_ptr* out) { return false; }

    // Tiles of one kind, by the pixel types of their buffers: one for an RGB, grey or
    // 16-bit tile, the three plane types for a YCbCr tile.
    bool isYCbCr() const { return getType() == kPixelYCbCr; }

    void setPosition(int x, int y, int z) {
        x_ = x;
        y_ = y;
        z_ = z;
        quadPosition_ = quadPositionOf(x, y);
    }
    int getX() const { return x_; }
    int getY() const { return y_; }
    int getZ() const { return z_; }
    int getQuadPosition() const { return quadPosition_; }

    // Set by the level once the output has written this tile from its compressed twin;
    // a saved tile is never padded or cropped again.
    bool isSaved() const { return saved_; }
    void setSaved(bool saved) { saved_ = saved; }

    // A quad result whose halved size is zero in one direction: no pixels, not passed on.
    bool isEmptyResult() const { return emptyResult_; }
    void setEmptyResult(bool value) { emptyResult_ = value; }
    // Holds filled-in pixels where no source covered it; merges pass it on.
    bool isIncomplete() const { return incomplete_; }
    void setIncomplete(bool value) { incomplete_ = value; }

protected:
    bool saved_ = false;
    int32_t x_ = 0;
    int32_t y_ = 0;
    int32_t z_ = 0;
    int32_t quadPosition_ = kQuadNone;
    bool emptyResult_ = false;
    bool incomplete_ = false;
};

// One pixel buffer: RGB (4), grey (6), 16-bit grey (11) or 48-bit RGB (12).
class vd_zoom_tile : public vd_zoom_tile_base {
public:
    explicit vd_zoom_tile(int pixelType = kPixelRGB) : pixelType_(pixelType) {}

    vd_size getSize(int type) const override { return getSize(); }
    vd_size getSize() const override;
    vd_size getOriginalSize(int type) const override { return getOriginalSize(); }
    vd_size getOriginalSize() const override;
    bool getContainer(vd_container_ptr* out, int type) override;
    void setContainer(vd_image_container_base* buffer) override;
    void crop(bool lastColumn, bool lastRow, vd_size size) override;
    bool pad(vd_size tileSize, bool cropBack) override;
    int getType() const override { return pixelType_; }
    bool createEmpty(vd_tile_ptr* out) const override;
    bool clone(vd_tile_ptr* out) const override;
    bool extractPart(vd_tile_ptr* out, int partMask, int splitSize) const override;
    bool downsampleInto(uint8_t* destination, ptrdiff_t step, int type,
                        int resampleCode) override;
    bool copyInto(uint8_t* destination, ptrdiff_t step, int type) override;
    bool copyContainer(vd_container_ptr* out) override;
    int bytesPerPixel() const override;
    bool fillBorderFrom(vd_zoom_tile_base* neighbour) override;
    void setBorderedContainer(vd_image_container_base* buffer) override;
    bool getBorderedContainer(vd_container_ptr* out) override;

    int getBorderMask() const { return borderMask_; }

private:
    uint32_t borderMask_ = 0;
    int32_t pixelType_;
    vd_container_ptr buffer_;
    vd_container_ptr bordered_;
};

// Three planes Y (7), Cb (8) and Cr (9); the chroma planes are the Y plane's size reduced
// by the subsampling mode.
class vd_zoom_tile_YCbCr : public vd_zoom_tile_base {
public:
    vd_size getSize(int type) const override;
    vd_size getSize() const override { return getSize(kPixelPlaneY); }
    vd_size getOriginalSize(int type) const override;
    vd_size getOriginalSize() const override { return getOriginalSize(kPixelPlaneY); }
    bool getContainer(vd_container_ptr* out, int type) override;
    void setContainer(vd_image_container_base* buffer) override;
    void crop(bool lastColumn, bool lastRow, vd_size size) override;
    bool pad(vd_size tileSize, bool cropBack) override;
    int getType() const override { return kPixelYCbCr; }
    void setSubsampling(int mode) override { mode_ = mode; }
    int getSubsampling() const override { return mode_; }
    bool createEmpty(vd_tile_ptr* out) const override;
    bool clone(vd_tile_ptr* out) const override { return false; }
    bool extractPart(vd_tile_ptr* out, int partMask, int splitSize) const override;
    bool downsampleInto(uint8_t* destination, ptrdiff_t step, int type,
                        int resampleCode) override;
    bool copyInto(uint8_t* destination, ptrdiff_t step, int type) override;
    bool copyContainer(vd_container_ptr* out) override;
    int bytesPerPixel() const override { return 1; }

private:
    const vd_container_ptr* plane(int type) const;
    vd_container_ptr* plane(int type);

    vd_container_ptr planes_[3];
    int32_t mode_ = kSubsampling444;
};

// Factories: a new tile holding one reference, false when memory is short.
bool createZoomTile(vd_tile_ptr* out);
bool createZoomTile16(vd_tile_ptr* out);
bool createZoomTileYCbCr(vd_tile_ptr* out);

// Cuts a tile into the parts of the next level's tile size: 4 (both directions), 2 (one)
// or 1, handed out top-left, top-right, bottom-left, bottom-right.
class vd_tile_splitter {
public:
    vd_tile_splitter(vd_zoom_tile_base* tile, int splitSize);
    vd_tile_splitter(const vd_tile_splitter&) = delete;
    vd_tile_splitter& operator=(const vd_tile_splitter&) = delete;

    // Makes the parts; false when any part could not be made.
    bool split();
    // The next part with a new reference; false after the last.
    bool next(vd_tile_ptr* out);
    int count() const { return count_; }

private:
    vd_tile_ptr tile_;
    int splitSize_ = 0;
    int count_ = 0;
    int next_ = 0;
    bool splitColumns_ = false;
    bool splitRows_ = false;
    vd_tile_ptr parts_[4];
};

// Halving of one buffer as a tile's downsampleInto does it, for callers that hold the
// pixels themselves: the whole source (w x h) into max(1, w / 2) x max(1, h / 2).
bool halveBuffer(const uint8_t* src, ptrdiff_t srcStep, int width, int height, int pixelType,
                 uint8_t* dst, ptrdiff_t dstStep, int resampleCode);
bool halvePlane(const uint8_t* src, ptrdiff_t srcStep, int width, int height, uint8_t* dst,
                ptrdiff_t dstStep, int resampleCode);

// The unsharp mask of reduced luma planes: Y' = min(255, Y + 4 * max(0, Y - blur)), blur
// the 1 7 1 Gaussian in both directions with replicated edges. One-channel 8-bit planes
// only; other types are left alone (true). False when a buffer could not be made.
bool sharpenLuma(vd_image_container_base* plane);
