// A compressed tile: the bytes exactly as they are (or will be) stored in a file, the
// pixel size of the image they encode, and the compression code.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/refcount.h"

class vd_raw_tile;

// The compression code of a tile that holds no valid data (codes otherwise are TIFF's).
inline constexpr int kRawTileInvalid = 0;

class vd_raw_tile_base : public virtual vd_refcount {
public:
    virtual void getImageSize(int* width, int* height) const = 0;
    virtual int getType() const = 0;
    virtual void setType(int code) = 0;
    virtual bool allocate(uint32_t size, int imageWidth, int imageHeight) = 0;
    virtual bool isValid() const = 0;
    virtual uint8_t* getData() const = 0;
    virtual uint32_t getSize() const = 0;
    virtual bool clone(vd_ptr<vd_raw_tile>* out) const = 0;
    virtual bool setSize(uint32_t size) = 0;
};

class vd_raw_tile : public vd_raw_tile_base {
public:
    vd_raw_tile() = default;
    ~vd_raw_tile() override;
    vd_raw_tile(const vd_raw_tile&) = delete;
    vd_raw_tile& operator=(const vd_raw_tile&) = delete;

    void getImageSize(int* width, int* height) const override;
    int getType() const override { return type_; }
    void setType(int code) override { type_ = code; }
    // Replaces the block with `size` zeroed bytes; on failure the tile has no data.
    bool allocate(uint32_t size, int imageWidth, int imageHeight) override;
    bool isValid() const override { return data_ && size_ != 0 && type_ != kRawTileInvalid; }
    uint8_t* getData() const override { return data_; }
    uint32_t getSize() const override { return size_; }
    bool clone(vd_ptr<vd_raw_tile>* out) const override;
    // Shrinks (or restores) the valid length within the allocated block; a length beyond
    // the block is refused.
    bool setSize(uint32_t size) override;
    // Whether its bytes are known to end at the end marker that ends its JPEG stream's scans,
    // so that nothing follows that a copy would leave behind (jpegTileToItsEnd). Said by
    // whoever walked its stream; forgotten when its size changes.
    bool endsAtItsEndMarker() const { return endsAtEndMarker_.load(std::memory_order_relaxed); }
    void setEndsAtItsEndMarker() { endsAtEndMarker_.store(true, std::memory_order_relaxed); }

    // The pixel size of the image the bytes encode, where it is known only once they are read.
    void setImageSize(int imageWidth, int imageHeight) {
        imageWidth_ = imageWidth;
        imageHeight_ = imageHeight;
    }

    uint32_t capacityForTesting() const { return capacity_; }

private:
    int32_t imageWidth_ = 0;
    int32_t imageHeight_ = 0;
    uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
    int32_t type_ = 0;
    uint32_t capacity_ = 0;  // bytes of the block, the bound of setSize
    std::atomic<bool> endsAtEndMarker_{false};
};

// A new empty tile (no data, sizes 0, type 0) with one reference through out.
bool createRawTile(vd_ptr<vd_raw_tile>* out);
