/*
 * Owns the heap block of a compressed tile. allocate frees the old block and replaces it with
 * zeroed bytes, setting both the valid length and the capacity that bounds setSize. clone builds a
 * fresh tile through createRawTile and copies the bytes, image size and type into it. Any change
 * of length clears the end-marker flag.
 */
#include "core/rawtile.h"

#include <cstdlib>
#include <cstring>

vd_raw_tile::~vd_raw_tile() { std::free(data_); }

void vd_raw_tile::getImageSize(int* width, int* height) const {
    if (width)
        *width = imageWidth_;
    if (height)
        *height = imageHeight_;
}

bool vd_raw_tile::allocate(uint32_t size, int imageWidth, int imageHeight) {
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
    endsAtEndMarker_.store(false, std::memory_order_relaxed);
    // One byte at least, so that an empty tile still owns a block of its own.
    uint8_t* p = static_cast<uint8_t*>(std::calloc(size ? size : 1, 1));
    if (!p)
        return false;
    data_ = p;
    // The capacity is the requested size, not the one-byte minimum, so an empty tile refuses
    // setSize(1).
    capacity_ = size;
    size_ = size;
    imageWidth_ = imageWidth;
    imageHeight_ = imageHeight;
    return true;
}

bool vd_raw_tile::setSize(uint32_t size) {
    if (size > capacity_)
        return false;
    endsAtEndMarker_.store(false, std::memory_order_relaxed);
    size_ = size;
    return true;
}

bool vd_raw_tile::clone(vd_ptr<vd_raw_tile>* out) const {
    if (!out)
        return false;
    vd_ptr<vd_raw_tile> copy;
    if (!createRawTile(&copy) || !copy->allocate(size_, imageWidth_, imageHeight_))
        return false;
    copy->setType(type_);
    if (size_ && data_)
        std::memcpy(copy->getData(), data_, size_);
    *out = copy;
    return true;
}

bool createRawTile(vd_ptr<vd_raw_tile>* out) { return vd_createInto<vd_raw_tile>(out); }
