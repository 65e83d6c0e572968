// The pixel buffer of the converter: every decoded tile, strip, plane, merged quad and
// preview image lives in an imageContainer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/refcount.h"

// Pixel layouts. Types 1 and 2 keep blue first; 2 is type 1 with an alpha.
enum vd_pixel_type : int {
    kPixelNone = -1,
    kPixelChannel8 = 0,  // one 8-bit channel
    kPixelBGR = 1,
    kPixelBGRA = 2,
    kPixelYCbCr = 3,
    kPixelRGB = 4,
    kPixelRGBA = 5,
    kPixelGrey = 6,
    kPixelPlaneY = 7,
    kPixelPlaneCb = 8,
    kPixelPlaneCr = 9,
    kPixelUnused = 10,   // no pixels: a saver payload of this type carries a raw tile
    kPixelGrey16 = 11,
    kPixelRGB48 = 12,
    kPixelMulti8 = 13,   // N interleaved 8-bit channels
    kPixelMulti16 = 14,  // N interleaved 16-bit channels
};

// Interpolation codes of imageContainer::resizeFrom.
enum vd_resize_interpolation : int {
    kResizeNearest = 1,
    kResizeLinear = 2,
    kResizeCubic = 4,  // cubic B-spline, B = 1, C = 0
    kResizeSuper = 8,  // area average
};

struct vd_size {
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const vd_size&) const = default;
};

// Columns and rows of a grid of tiles of tileSize over size, each rounded up; (0, 0) for
// a tile side that is not positive or an image side that is negative.
vd_size tileCounts(vd_size size, vd_size tileSize);

// Channels and bits per channel of a fixed pixel type (13 and 14 carry their own count):
// 0 for none, the unused code and unknown codes.
int pixelTypeChannels(int type);
int pixelTypeBits(int type);

class vd_image_container_base : public vd_refcount {
public:
    virtual bool create(int type, int width, int height, bool packed) = 0;
    virtual bool createMultichannel(int type, int channels, int width, int height) = 0;
    virtual bool cloneFrom(vd_image_container_base* source, bool packed) = 0;
    virtual bool cloneWithBorder(vd_image_container_base* source, int border) = 0;
    virtual int getWidth() const = 0;
    virtual int getHeight() const = 0;
    virtual int getType() const = 0;
    virtual int getChannels() const = 0;
    virtual int getBitsPerChannel() const = 0;
    virtual bool isAllocated() const = 0;
    virtual bool allocate(bool packed) = 0;
    virtual bool freeData() = 0;
    virtual void fillZero() = 0;
    virtual void fill(int value) = 0;
    // Each lock returns the pixels and row step and counts one more holder; while any
    // holder remains, nothing may reshape or free the buffer. Returns the new count.
    virtual int lock(uint8_t** data, int* step) = 0;
    virtual int lockConst(const uint8_t** data, int* step) = 0;
    virtual int unlock() = 0;
    virtual bool canConvert(int from, int to) = 0;
    virtual bool convertFrom(int type, vd_image_container_base* source) = 0;
    virtual bool convertToType(int type) = 0;
    virtual bool flipVertical() = 0;
    virtual bool crop(int width, int height) = 0;
    virtual bool isCropped() const = 0;
    virtual vd_size getAllocatedSize() const = 0;
    virtual void uncrop() = 0;
    virtual bool createCroppedContainer(int x, int y, int width, int height,
                                        vd_ptr<vd_image_container_base>* out) = 0;
    virtual bool copyDataTo(uint8_t* destination, int firstRow, int rows, int width,
                            ptrdiff_t destinationStep) = 0;
    virtual bool copyRegionFrom(vd_image_container_base* source, int sourceX, int sourceY,
                                int x, int y, int width, int height) = 0;
    virtual bool padFrom(vd_image_container_base* source) = 0;
    virtual bool fromYCbCrPlanes(vd_image_container_base* y, vd_image_container_base* cb,
                                 vd_image_container_base* cr, int subsamplingMode) = 0;
    virtual bool resizeFrom(vd_image_container_base* source, int sourceX, int sourceY,
                            int sourceWidth, int sourceHeight, int width, int height,
                            int interpolation) = 0;
};

class imageContainer : public vd_image_container_base {
public:
    imageContainer() = default;
    ~imageContainer() override;
    imageContainer(const imageContainer&) = delete;
    imageContainer& operator=(const imageContainer&) = delete;

    bool create(int type, int width, int height, bool packed) override;
    bool createMultichannel(int type, int channels, int width, int height) override;
    bool cloneFrom(vd_image_container_base* source, bool packed) override;
    bool cloneWithBorder(vd_image_container_base* source, int border) override;
    int getWidth() const override { return width_; }
    int getHeight() const override { return height_; }
    int getType() const override { return type_; }
    int getChannels() const override;
    int getBitsPerChannel() const override;
    bool isAllocated() const override { return data_ != nullptr; }
    bool allocate(bool packed) override;
    bool freeData() override;
    void fillZero() override { fill(0); }
    void fill(int value) override;
    int lock(uint8_t** data, int* step) override;
    int lockConst(const uint8_t** data, int* step) override;
    int unlock() override;
    bool canConvert(int from, int to) override;
    bool convertFrom(int type, vd_image_container_base* source) override;
    bool convertToType(int type) override;
    bool flipVertical() override;
    bool crop(int width, int height) override;
    bool isCropped() const override { return cropped_; }
    vd_size getAllocatedSize() const override;
    void uncrop() override;
    bool createCroppedContainer(int x, int y, int width, int height,
                                vd_ptr<vd_image_container_base>* out) override;
    bool copyDataTo(uint8_t* destination, int firstRow, int rows, int width,
                    ptrdiff_t destinationStep) override;
    bool copyRegionFrom(vd_image_container_base* source, int sourceX, int sourceY, int x, int y,
                        int width, int height) override;
    bool padFrom(vd_image_container_base* source) override;
    bool fromYCbCrPlanes(vd_image_container_base* y, vd_image_container_base* cb,
                         vd_image_container_base* cr, int subsamplingMode) override;
    bool resizeFrom(vd_image_container_base* source, int sourceX, int sourceY, int sourceWidth,
                    int sourceHeight, int width, int height, int interpolation) override;

    // As create (never packed), for a caller that writes every visible pixel before the
    // container is read: the pixels are left as they are (a container of the same shape
    // keeps its buffer), only the bytes beyond each row's end are zeroed, so no
    // unwritten byte is ever read. Strip and tile buffers are filled this way without
    // writing everything twice.
    bool createForOverwrite(int type, int width, int height);

    // Not part of the interface: for tests and diagnostics.
    int lockCountForTesting() const { return lockCount_.load(); }
    int rowStep() const { return step_; }

private:
    bool refusedWhileLocked() const;
    int bytesPerPixel() const;
    bool createShape(int type, int channels, int width, int height, bool packed,
                     bool zero = true);
    void zeroRowEnds();
    template <class Convert>
    bool replaceBuffer(int newType, Convert convert);
    void zeroAll();

    int32_t type_ = kPixelNone;
    int32_t width_ = 0;
    int32_t height_ = 0;
    uint8_t* data_ = nullptr;
    int32_t step_ = 0;
    // Read by saver threads while the level reads the same tile: atomic.
    std::atomic<int32_t> lockCount_{0};
    bool packed_ = true;
    int32_t allocWidth_ = 0;
    int32_t allocHeight_ = 0;
    bool cropped_ = false;
    int32_t channels_ = 0;
};

// A new empty container holding one reference (null when memory is short).
imageContainer* newImageContainer();
// Stores a new empty container with one reference through out; false on failure.
bool createImageContainer(vd_ptr<vd_image_container_base>* out);
// For a caller that writes every visible pixel before the container is read: our own
// containers skip the fill (imageContainer::createForOverwrite), others are created as usual.
bool createForOverwrite(vd_image_container_base* container, int type, int width, int height);
