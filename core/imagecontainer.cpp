/*
 * Implements an image container: one row-padded pixel buffer with a type, a step, an allocated
 * size and a smaller visible size set by crop. Every allocation goes through createShape and
 * allocate. Operations that reshape or rewrite the buffer refuse while the lock counter is above
 * zero. Conversions, copies, padding, YCbCr assembly and resampling read other containers under a
 * ReadLock and move pixels with the row helpers from platform/pixels. A container that is
 * recreated in the same shape keeps its buffer and only clears it.
 */
#include "core/imagecontainer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/text.h"
#include "platform/checked.h"
#include "platform/pixels.h"

using namespace vd_platform;

namespace {

// The range test relies on kPixelGrey through kPixelPlaneCr being consecutive constants.
bool isOneChannel8(int type) { return type == kPixelChannel8 || (type >= kPixelGrey && type <= kPixelPlaneCr); }
bool isThreeChannel8(int type) { return type == kPixelBGR || type == kPixelYCbCr || type == kPixelRGB; }
bool isFourChannel8(int type) { return type == kPixelBGRA || type == kPixelRGBA; }

// Types whose pixels the copies, fills and mirrors move (N-channel types included: their
// layout is known from the stored channel count).
bool isKnownLayout(int type) {
    // Multi types count as known here even though pixelTypeChannels gives them 0; getChannels
    // supplies their stored count instead.
    return (type >= kPixelChannel8 && type <= kPixelPlaneCr) || type == kPixelGrey16 ||
           type == kPixelRGB48 || type == kPixelMulti8 || type == kPixelMulti16;
}

// Holds a lockConst on a container for a scope.
class ReadLock {
public:
    // Locks in the constructor and unlocks in the destructor, so every early return in a caller
    // still drops the read lock.
    explicit ReadLock(vd_image_container_base* c) : c_(c) { c_->lockConst(&data, &step); }
    ~ReadLock() { c_->unlock(); }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;
    const uint8_t* data = nullptr;
    int step = 0;

private:
    vd_image_container_base* c_;
};

}  // namespace

// Rounds up in both directions. For example, a 1000x600 image with 256x256 tiles gives
// (1000+255)/256 = 4 columns and (600+255)/256 = 3 rows. A non-positive tile size or a negative
// image size gives an empty size.
vd_size tileCounts(vd_size size, vd_size tileSize) {
    if (tileSize.width <= 0 || tileSize.height <= 0 || size.width < 0 || size.height < 0)
        return {};
    // The sum is computed in 64 bits, so a width near the int32 limit cannot overflow before the
    // division.
    const int64_t cols = (int64_t(size.width) + tileSize.width - 1) / tileSize.width;
    const int64_t rows = (int64_t(size.height) + tileSize.height - 1) / tileSize.height;
    return {int32_t(cols), int32_t(rows)};
}

// Multi types return 0 because their channel count is stored per container.
int pixelTypeChannels(int type) {
    if (isOneChannel8(type) || type == kPixelGrey16)
        return 1;
    if (isThreeChannel8(type) || type == kPixelRGB48)
        return 3;
    if (isFourChannel8(type))
        return 4;
    return 0;
}

int pixelTypeBits(int type) {
    if ((type >= kPixelChannel8 && type <= kPixelPlaneCr) || type == kPixelMulti8)
        return 8;
    if (type == kPixelGrey16 || type == kPixelRGB48 || type == kPixelMulti16)
        return 16;
    return 0;
}

imageContainer::~imageContainer() { freeRows(data_); }

// Every method that reshapes or rewrites the buffer calls this first, and it prints the message
// each time it refuses.
bool imageContainer::refusedWhileLocked() const {
    if (lockCount_.load(std::memory_order_acquire) > 0) {
        say("Cannot modify container when it is locked\n");
        return true;
    }
    return false;
}

int imageContainer::getChannels() const {
    if (type_ == kPixelMulti8 || type_ == kPixelMulti16)
        return channels_;
    return pixelTypeChannels(type_);
}

int imageContainer::getBitsPerChannel() const { return pixelTypeBits(type_); }

// For example, RGB48 gives 3*16/8 = 6 bytes, and a Multi8 container with 5 channels gives 5 bytes.
int imageContainer::bytesPerPixel() const { return getChannels() * getBitsPerChannel() / 8; }

void imageContainer::zeroAll() {
    // Clears the full step of every allocated row, padding and cropped-away pixels included.
    if (data_)
        fillRows8(data_, step_, size_t(step_), size_t(allocHeight_), 0);
}

bool imageContainer::createShape(int type, int channels, int width, int height, bool packed,
                                 bool zero) {
    if (refusedWhileLocked())
        return false;
    if (width <= 0 || height <= 0) {
        say("Invalid container size\n");
        return false;
    }
    const bool multi = type == kPixelMulti8 || type == kPixelMulti16;
    // Reuse path: the visible size is reset to the full allocation first, so a cropped container
    // that is recreated in the same shape comes back uncropped.
    if (data_) {
        width_ = allocWidth_;
        height_ = allocHeight_;
        // The channel count takes part in the comparison only for multichannel types, since it is
        // fixed by the type for the others.
        if (type == type_ && width == allocWidth_ && height == allocHeight_ &&
            packed == packed_ && (!multi || channels == channels_)) {
            cropped_ = false;
            if (zero)
                zeroAll();
            else
                zeroRowEnds();
            return true;
        }
        // Any other shape frees the buffer, so the allocate call below starts from null.
        freeRows(data_);
        data_ = nullptr;
    }
    type_ = type;
    packed_ = packed;
    width_ = allocWidth_ = width;
    height_ = allocHeight_ = height;
    cropped_ = false;
    if (multi)
        channels_ = channels;
    // If allocation fails, the fields already describe the new shape while data_ stays null, and
    // both clearing calls do nothing on null.
    const bool ok = allocate(packed);
    if (zero)
        zeroAll();
    else
        zeroRowEnds();
    return ok;
}

// Clears only the padding past each row's pixels. For example, width 10 in RGB gives rowBytes 30,
// so with a step of 32 two bytes per row are zeroed. A packed buffer has step equal to rowBytes,
// so nothing is written.
void imageContainer::zeroRowEnds() {
    if (!data_)
        return;
    const size_t rowBytes = size_t(allocWidth_) * size_t(bytesPerPixel());
    if (size_t(step_) > rowBytes)
        fillRows8(data_ + rowBytes, step_, size_t(step_) - rowBytes, size_t(allocHeight_), 0);
}

bool imageContainer::createForOverwrite(int type, int width, int height) {
    if (refusedWhileLocked())
        return false;
    // Types with a known bit depth skip the full clear and only zero the row padding, because the
    // caller will write every pixel. The other types are passed to create.
    if (type == kPixelMulti8 || type == kPixelMulti16 || pixelTypeBits(type) == 0)
        return create(type, width, height, false);
    return createShape(type, 0, width, height, false, false);
}

bool imageContainer::create(int type, int width, int height, bool packed) {
    if (refusedWhileLocked())
        return false;
    if (type == kPixelMulti8 || type == kPixelMulti16) {
        say("Trying to create multichannel container with wrong method\n");
        return false;
    }
    return createShape(type, 0, width, height, packed);
}

bool imageContainer::createMultichannel(int type, int channels, int width, int height) {
    if (refusedWhileLocked())
        return false;
    if ((type != kPixelMulti8 && type != kPixelMulti16) || channels <= 0)
        return false;
    return createShape(type, channels, width, height, false);
}

// Needs allocWidth_, allocHeight_, type_ and, for multichannel types, channels_ set beforehand.
bool imageContainer::allocate(bool packed) {
    if (refusedWhileLocked())
        return false;
    if (allocWidth_ <= 0 || allocHeight_ <= 0)
        return false;
    // An existing buffer is kept as it is; callers that need a new one null data_ first, as
    // replaceBuffer does.
    if (data_)
        return true;
    const int bits = pixelTypeBits(type_);
    int channels = pixelTypeChannels(type_);
    if (type_ == kPixelMulti8 || type_ == kPixelMulti16)
        channels = channels_;
    if (bits == 0 || channels <= 0)
        return false;
    int64_t rowBytes = 0;
    // The row size is width * channels * bytes per channel with an overflow check; for example,
    // 1000 pixels of RGB48 gives 1000*3*2 = 6000 bytes.
    if (!checkedMul3(int64_t(allocWidth_), int64_t(channels), int64_t(bits / 8), &rowBytes))
        return false;
    ptrdiff_t step = 0;
    uint8_t* p = allocRows(rowBytes, allocHeight_, &step);
    // Steps travel as 32-bit values through lock(); a wider row is refused here.
    if (!p || !fitsIn<int32_t>(step)) {
        freeRows(p);
        return false;
    }
    data_ = p;
    // A packed buffer uses the exact row size as its step, and otherwise the padded step from
    // allocRows is kept.
    step_ = int32_t(packed ? rowBytes : step);
    if (type_ != kPixelMulti8 && type_ != kPixelMulti16)
        channels_ = channels;
    return true;
}

// An unallocated container reports success even while locked, because the lock test comes after
// the null test.
bool imageContainer::freeData() {
    if (!data_)
        return true;
    if (refusedWhileLocked())
        return false;
    freeRows(data_);
    data_ = nullptr;
    return true;
}

// Covers only the visible width_ x height_ area. A 16-bit type takes value as uint16; an 8-bit
// type truncates it, so 300 becomes 44.
void imageContainer::fill(int value) {
    if (!data_ || !isKnownLayout(type_) || width_ <= 0 || height_ <= 0)
        return;
    const size_t samples = size_t(width_) * size_t(getChannels());
    if (getBitsPerChannel() == 16)
        fillRows16(data_, step_, samples, size_t(height_), uint16_t(value));
    else
        fillRows8(data_, step_, samples, size_t(height_), uint8_t(value));
}

// Only counts holders and returns the new count; it blocks nothing itself, but reshaping methods
// refuse while the count is positive.
int imageContainer::lock(uint8_t** data, int* step) {
    const int count = lockCount_.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (data)
        *data = data_;
    if (step)
        *step = step_;
    return count;
}

// Shares one counter with lock, so a read lock blocks reshaping just as a write lock does.
int imageContainer::lockConst(const uint8_t** data, int* step) {
    uint8_t* p = nullptr;
    const int count = lock(&p, step);
    if (data)
        *data = p;
    return count;
}

int imageContainer::unlock() {
    // Decrements only while the count is positive, so an unlock at 0 leaves it at 0 and returns 0.
    // On failure, compare_exchange_weak reloads count and the loop retries.
    int count = lockCount_.load(std::memory_order_acquire);
    while (count > 0 &&
           !lockCount_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel))
        ;
    return count > 0 ? count - 1 : 0;
}

bool imageContainer::canConvert(int from, int to) {
    // The same type returns true even while locked, because this test comes before the lock check.
    if (from == to)
        return true;
    if (refusedWhileLocked())
        return false;
    if (from == kPixelNone || to == kPixelNone)
        return false;
    auto colour = [](int t) {
        return t == kPixelBGR || t == kPixelBGRA || t == kPixelRGB || t == kPixelRGBA;
    };
    if (colour(from) && colour(to))
        return true;
    if ((from == kPixelGrey || from == kPixelRGB48) && (to == kPixelBGR || to == kPixelRGB))
        return true;
    if (from == kPixelGrey16 && (to == kPixelBGR || to == kPixelRGB || to == kPixelGrey))
        return true;
    return false;
}

bool imageContainer::convertFrom(int type, vd_image_container_base* source) {
    if (type == kPixelNone || !source || !source->isAllocated())
        return false;
    // Converting from itself goes to the in-place path, since create below would free the source
    // pixels.
    if (source == this)
        return convertToType(type);
    const int from = source->getType();
    const int w = source->getWidth(), h = source->getHeight();
    // The container is recreated at the source's visible size; if no branch below matches, it has
    // still been recreated in the new type.
    if (!create(type, w, h, false))
        return false;
    ReadLock src(source);
    const size_t W = size_t(w), H = size_t(h);
    const bool colourPair = from == kPixelBGR || from == kPixelRGB;
    if (colourPair && (type == kPixelBGR || type == kPixelRGB)) {
        if (type == from)
            copyRows(src.data, src.step, data_, step_, W * 3, H);
        else
            swapChannels3(src.data, src.step, data_, step_, W, H);
        return true;
    }
    if (from == kPixelRGB48 && (type == kPixelRGB || type == kPixelBGR)) {
        // The 16-bit source is taken in RGB order, so for a BGR target the scaled result is then
        // swapped in place.
        scale16To8(src.data, src.step, data_, step_, W * 3, H);
        if (type == kPixelBGR)
            swapChannels3(data_, step_, data_, step_, W, H);
        return true;
    }
    if (from == kPixelGrey16 && type == kPixelGrey) {
        scale16To8(src.data, src.step, data_, step_, W, H);
        return true;
    }
    // Grey16 to colour runs in two steps through a temporary 8-bit grey container.
    if (from == kPixelGrey16 && (type == kPixelRGB || type == kPixelBGR)) {
        vd_ptr<imageContainer> grey;
        grey.attach(newImageContainer());
        if (!grey || !grey->convertFrom(kPixelGrey, source))
            return false;
        ReadLock g(grey.get());
        grayTo3(g.data, g.step, data_, step_, W, H);
        return true;
    }
    if (from == kPixelGrey && (type == kPixelRGB || type == kPixelBGR)) {
        grayTo3(src.data, src.step, data_, step_, W, H);
        return true;
    }
    return false;
}

// Swaps in a new buffer of newType and the same allocated size, filled by convert from
// the old one; on failure the old buffer, step and type stay.
template <class Convert>
bool imageContainer::replaceBuffer(int newType, Convert convert) {
    // data_ is cleared so that allocate builds a fresh buffer instead of returning early on the
    // old one.
    uint8_t* oldData = data_;
    const int32_t oldStep = step_, oldType = type_, oldChannels = channels_;
    data_ = nullptr;
    type_ = newType;
    // allocate reuses the allocated size and packing, and newType decides the new bytes per pixel
    // and step.
    if (allocate(packed_)) {
        if (convert(oldData, oldStep, data_, step_)) {
            freeRows(oldData);
            return true;
        }
        freeRows(data_);
    }
    // Failure path: the old buffer and every field allocate may have changed are put back.
    data_ = oldData;
    step_ = oldStep;
    type_ = oldType;
    channels_ = oldChannels;
    return false;
}

bool imageContainer::convertToType(int type) {
    if (type == type_)
        return true;
    if (!data_ || type == kPixelNone || type_ == kPixelNone)
        return false;
    if (refusedWhileLocked())
        return false;
    // The whole allocation converts, so an uncrop afterwards still shows real pixels.
    const size_t W = size_t(allocWidth_), H = size_t(allocHeight_);
    const int from = type_;
    if ((from == kPixelBGR && type == kPixelRGB) || (from == kPixelRGB && type == kPixelBGR)) {
        // BGR and RGB have the same layout size, so the channel order is swapped in place without
        // a new buffer.
        swapChannels3(data_, step_, data_, step_, W, H);
        type_ = type;
        return true;
    }
    if (from == kPixelRGBA && type == kPixelRGB)
        return replaceBuffer(type, [&](const uint8_t* o, int os, uint8_t* n, int ns) {
            copy4To3(o, os, n, ns, W, H);
            return true;
        });
    if (from == kPixelRGB && type == kPixelRGBA)
        return replaceBuffer(type, [&](const uint8_t* o, int os, uint8_t* n, int ns) {
            copy3To4(o, os, n, ns, W, H, 0, 255);
            return true;
        });
    if (from == kPixelBGR && type == kPixelBGRA)
        return replaceBuffer(type, [&](const uint8_t* o, int os, uint8_t* n, int ns) {
            copy3To4(o, os, n, ns, W, H, 1, 255);
            return true;
        });
    if (from == kPixelGrey16 && type == kPixelGrey)
        return replaceBuffer(type, [&](const uint8_t* o, int os, uint8_t* n, int ns) {
            scale16To8(o, os, n, ns, W, H);
            return true;
        });
    if (from == kPixelGrey16 && (type == kPixelRGB || type == kPixelBGR)) {
        // The 8-bit grey intermediate of W*H bytes is made before replaceBuffer, so running out of
        // memory returns false with the container unchanged.
        std::vector<uint8_t> grey;
        try {
            grey.resize(W * H);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return replaceBuffer(type, [&](const uint8_t* o, int os, uint8_t* n, int ns) {
            // The intermediate is packed with a step of W, and the same buffer then feeds grayTo3.
            scale16To8(o, os, grey.data(), ptrdiff_t(W), W, H);
            grayTo3(grey.data(), ptrdiff_t(W), n, ns, W, H);
            return true;
        });
    }
    if (from == kPixelGrey && (type == kPixelRGB || type == kPixelBGR))
        return replaceBuffer(type, [&](const uint8_t* o, int os, uint8_t* n, int ns) {
            grayTo3(o, os, n, ns, W, H);
            return true;
        });
    if (from == kPixelRGB48 && (type == kPixelRGB || type == kPixelBGR))
        return replaceBuffer(type, [&](const uint8_t* o, int os, uint8_t* n, int ns) {
            scale16To8(o, os, n, ns, W * 3, H);
            if (type == kPixelBGR)
                swapChannels3(n, ns, n, ns, W, H);
            return true;
        });
    return false;
}

// Mirrors only the visible rows. Types with an unknown layout return true without touching any
// pixels.
bool imageContainer::flipVertical() {
    if (!data_ || type_ == kPixelNone)
        return false;
    if (refusedWhileLocked())
        return false;
    if (!isKnownLayout(type_))
        return true;
    mirrorRows(data_, step_, size_t(width_) * size_t(bytesPerPixel()), size_t(height_));
    return true;
}

// Changes only the visible size, and the top-left origin stays. No pixels move, and a size of zero
// is accepted.
bool imageContainer::crop(int width, int height) {
    if (width > allocWidth_) {
        say("Cropping to larger than original width\n");
        return false;
    }
    if (height > allocHeight_) {
        say("Cropping to larger than original height\n");
        return false;
    }
    if (width < 0 || height < 0) {
        say("Cropping to a negative size\n");
        return false;
    }
    width_ = width;
    height_ = height;
    cropped_ = true;
    return true;
}

// While cropped, returns the buffer's full size; otherwise, the visible size is the allocated
// size.
vd_size imageContainer::getAllocatedSize() const {
    if (cropped_)
        return {allocWidth_, allocHeight_};
    return {width_, height_};
}

void imageContainer::uncrop() {
    if (cropped_) {
        width_ = allocWidth_;
        height_ = allocHeight_;
    }
}

// Copies the region into a new container of the same type with its own buffer, and out receives a
// reference to it. For example, with x=10, y=4 in RGB, the copy starts 4*step + 30 bytes into this
// buffer.
bool imageContainer::createCroppedContainer(int x, int y, int width, int height,
                                            vd_ptr<vd_image_container_base>* out) {
    if (!data_) {
        say("Cannot create cropped container from unallocated container\n");
        return false;
    }
    // In 64 bits: x + width must not wrap.
    if (!out || x < 0 || y < 0 || x >= width_ || y >= height_ || width <= 0 || height <= 0 ||
        int64_t(x) + width > width_ || int64_t(y) + height > height_) {
        say("Invalid parameters to createCroppedContainer\n");
        return false;
    }
    vd_ptr<imageContainer> piece;
    piece.attach(newImageContainer());
    if (!piece) {
        say("Unable to create image container\n");
        return false;
    }
    const bool made = (type_ == kPixelMulti8 || type_ == kPixelMulti16)
                          ? piece->createMultichannel(type_, channels_, width, height)
                          : piece->create(type_, width, height, false);
    if (!made)
        return false;
    const size_t bpp = size_t(bytesPerPixel());
    const uint8_t* src = data_ + ptrdiff_t(y) * step_ + ptrdiff_t(size_t(x) * bpp);
    copyRows(src, step_, piece->data_, piece->step_, size_t(width) * bpp, size_t(height));
    out->assignPtr(piece.get());
    return true;
}

bool imageContainer::copyDataTo(uint8_t* destination, int firstRow, int rows, int width,
                                ptrdiff_t destinationStep) {
    const size_t bpp = size_t(bytesPerPixel());
    // A negative width counts as 0 here so that the product cannot wrap before the checks below
    // reject it.
    const size_t rowBytes = size_t(std::max(width, 0)) * bpp;
    // A single row fits any step. Otherwise, the magnitude of the step must cover a row, so a
    // negative, bottom-up step is accepted.
    const bool stepFits =
        rows <= 1 || size_t(destinationStep < 0 ? -destinationStep : destinationStep) >= rowBytes;
    if (!data_ || !destination || firstRow < 0 || rows < 0 || width < 0 || width > width_ ||
        int64_t(firstRow) + rows > height_ || !isKnownLayout(type_) || !stepFits) {
        say("Bad copyDataTo\n");
        return false;
    }
    copyRows(data_ + ptrdiff_t(firstRow) * step_, step_, destination, destinationStep, rowBytes,
             size_t(rows));
    return true;
}

bool imageContainer::copyRegionFrom(vd_image_container_base* source, int sourceX, int sourceY,
                                    int x, int y, int width, int height) {
    if (!source || !data_ || !source->isAllocated() || source->getType() != type_ ||
        !isKnownLayout(type_) || source->getChannels() != getChannels())
        return false;
    // Bounds are tested in 64 bits against the visible sizes of both containers, so an offset plus
    // a size cannot wrap.
    auto inside = [](int64_t px, int64_t py, int64_t w, int64_t h, int64_t W, int64_t H) {
        return px >= 0 && py >= 0 && w >= 0 && h >= 0 && px + w <= W && py + h <= H;
    };
    if (!inside(sourceX, sourceY, width, height, source->getWidth(), source->getHeight()) ||
        !inside(x, y, width, height, width_, height_))
        return false;
    // An empty region is valid and copies nothing.
    if (width == 0 || height == 0)
        return true;
    const size_t bpp = size_t(bytesPerPixel());
    const size_t rowBytes = size_t(width) * bpp;
    uint8_t* dst = data_ + ptrdiff_t(y) * step_ + ptrdiff_t(size_t(x) * bpp);
    const uint8_t* mine = nullptr;
    int myStep = 0;
    // This container stays locked for the copy, so reshaping calls made meanwhile are refused.
    lockConst(&mine, &myStep);
    {
        ReadLock src(source);
        const uint8_t* from =
            src.data + ptrdiff_t(sourceY) * src.step + ptrdiff_t(size_t(sourceX) * bpp);
        if (source == this) {
            // Regions of one buffer may overlap: go through a copy.
            std::vector<uint8_t> tmp(rowBytes * size_t(height));
            copyRows(from, src.step, tmp.data(), ptrdiff_t(rowBytes), rowBytes, size_t(height));
            copyRows(tmp.data(), ptrdiff_t(rowBytes), dst, step_, rowBytes, size_t(height));
        } else {
            copyRows(from, src.step, dst, step_, rowBytes, size_t(height));
        }
    }
    unlock();
    return true;
}

bool imageContainer::padFrom(vd_image_container_base* source) {
    if (!source || source == this || !data_ || !source->isAllocated() ||
        source->getType() != type_ || type_ == kPixelNone)
        return false;
    if (!(isOneChannel8(type_) || isThreeChannel8(type_) || isFourChannel8(type_) ||
          type_ == kPixelGrey16 || type_ == kPixelRGB48))
        return false;
    // The source is placed at the top-left, and the right and bottom margins go to copyWithBorder.
    // For example, 100x80 into 128x96 gives margins of 28 on the right and 16 at the bottom.
    const int sw = source->getWidth(), sh = source->getHeight();
    if (sw > width_ || sh > height_ || sw <= 0 || sh <= 0)
        return false;
    // Equal sizes need no margin, so a plain region copy is made.
    if (sw == width_ && sh == height_)
        return copyRegionFrom(source, 0, 0, 0, 0, sw, sh);
    uint8_t* mine = nullptr;
    int myStep = 0;
    lock(&mine, &myStep);
    {
        ReadLock src(source);
        copyWithBorder(src.data, src.step, data_, step_, size_t(sw), size_t(sh),
                       size_t(bytesPerPixel()), 0, 0, size_t(width_ - sw), size_t(height_ - sh));
    }
    unlock();
    return true;
}

bool imageContainer::cloneFrom(vd_image_container_base* source, bool packed) {
    if (refusedWhileLocked())
        return false;
    // A null source empties this container and counts as success.
    if (!source) {
        say("Trying to clone empty container\n");
        freeData();
        return true;
    }
    if (source == this)
        return true;
    if (!source->isAllocated())
        return false;
    // A packed copy has exactly the visible size, so its rows are one visible row apart and
    // its pixels can go on as one block; a padded copy keeps the allocation to uncrop into.
    const vd_size size = packed ? vd_size{source->getWidth(), source->getHeight()}
                                : source->getAllocatedSize();
    const int type = source->getType();
    const bool made = (type == kPixelMulti8 || type == kPixelMulti16)
                          ? source->getChannels() > 0 &&
                                createShape(type, source->getChannels(), size.width,
                                            size.height, packed)
                          : create(type, size.width, size.height, packed);
    // Cropping to the source's visible size before copying makes this container show exactly the
    // copied pixels, and the rows are written at this container's own step.
    if (!made || !crop(source->getWidth(), source->getHeight()))
        return false;
    return source->copyDataTo(data_, 0, source->getHeight(), source->getWidth(), step_);
}

bool imageContainer::cloneWithBorder(vd_image_container_base* source, int border) {
    if (refusedWhileLocked())
        return false;
    if (!source) {
        say("Trying to clone empty container\n");
        freeData();
        return true;
    }
    if (source == this || border < 0 || !source->isAllocated())
        return false;
    const int type = source->getType();
    const bool supported = type == kPixelBGR || type == kPixelRGB ||
                           (type >= kPixelGrey && type <= kPixelPlaneCr) || type == kPixelGrey16 ||
                           type == kPixelRGB48;
    if (!supported) {
        freeData();
        return false;
    }
    // The new buffer is the source's allocation plus the border on each side, and the visible size
    // is the source's visible size plus the border. For example, a source of 100x50 allocated as
    // 112x64 with border 4 gives a 120x72 buffer showing 108x58.
    const vd_size alloc = source->getAllocatedSize();
    int64_t w = int64_t(alloc.width) + 2 * int64_t(border);
    int64_t h = int64_t(alloc.height) + 2 * int64_t(border);
    const int sw = source->getWidth(), sh = source->getHeight();
    // The sizes are checked in 64 bits, so a large border cannot overflow the int dimensions
    // passed to create.
    if (!fitsIn<int32_t>(w) || !fitsIn<int32_t>(h) || sw <= 0 || sh <= 0)
        return false;
    if (!create(type, int(w), int(h), false) || !crop(sw + 2 * border, sh + 2 * border))
        return false;
    ReadLock src(source);
    const size_t b = size_t(border);
    copyWithBorder(src.data, src.step, data_, step_, size_t(sw), size_t(sh),
                   size_t(bytesPerPixel()), b, b, b, b);
    return true;
}

// subsamplingMode 1 means full chroma, 2 halves the width, 3 halves the height and 4 halves both.
bool imageContainer::fromYCbCrPlanes(vd_image_container_base* y, vd_image_container_base* cb,
                                     vd_image_container_base* cr, int subsamplingMode) {
    if (!y || !cb || !cr || y == this || cb == this || cr == this)
        return false;
    if (!y->isAllocated() || !cb->isAllocated() || !cr->isAllocated())
        return false;
    for (vd_image_container_base* p : {y, cb, cr})
        if (p->getChannels() != 1 || p->getBitsPerChannel() != 8)
            return false;
    if (subsamplingMode < 1 || subsamplingMode > 4)
        return false;
    const int W = y->getWidth(), H = y->getHeight();
    if (W <= 0 || H <= 0)
        return false;
    const bool halfW = subsamplingMode == 2 || subsamplingMode == 4;
    const bool halfH = subsamplingMode == 3 || subsamplingMode == 4;
    // The chroma samples the luma size implies; the planes must hold at least these, and
    // their edge is where the JPEG library puts it, however much padding follows.
    const int cw = halfW ? (W + 1) / 2 : W;
    // For example, W=5 and H=3 in mode 4 give cw=3 and ch=2.
    const int ch = halfH ? (H + 1) / 2 : H;
    if (cb->getWidth() < cw || cb->getHeight() < ch || cr->getWidth() < cw ||
        cr->getHeight() < ch) {
        say("Chroma plane is smaller than the luma plane implies\n");
        return false;
    }
    const vd_size alloc = y->getAllocatedSize();
    // The RGB buffer takes the luma plane's allocated size and is cropped to its visible size.
    if (!create(kPixelRGB, alloc.width, alloc.height, false) || !crop(W, H))
        return false;

    ReadLock ly(y), lb(cb), lr(cr);
    const size_t w = size_t(W);
    if (subsamplingMode == 1) {
        // With full chroma, the whole image converts in one call.
        ycbcrToRgb(ly.data, ly.step, lb.data, lb.step, lr.data, lr.step, data_, step_, w,
                   size_t(H));
        return true;
    }
    // Each output row's upsampled chroma is written to these buffers and then converted, so only
    // one row of full-width chroma exists at a time.
    std::vector<uint8_t> rowCb(w), rowCr(w);
    for (int r = 0; r < H; ++r) {
        if (subsamplingMode == 3) {
            // Rows halved: the vertical triangle filter, with the rounding bias the JPEG
            // library gives the upper and the lower row of each pair.
            const int i = r / 2;
            const int j = (r % 2 == 0) ? std::max(i - 1, 0) : std::min(i + 1, ch - 1);
            const int bias = (r % 2 == 0) ? 1 : 2;
            upsampleRowH1V2(lb.data + ptrdiff_t(i) * lb.step, lb.data + ptrdiff_t(j) * lb.step,
                            w, bias, rowCb.data());
            upsampleRowH1V2(lr.data + ptrdiff_t(i) * lr.step, lr.data + ptrdiff_t(j) * lr.step,
                            w, bias, rowCr.data());
        } else if (subsamplingMode == 2) {
            upsampleRowH2V1(lb.data + ptrdiff_t(r) * lb.step, size_t(cw), rowCb.data(), w);
            upsampleRowH2V1(lr.data + ptrdiff_t(r) * lr.step, size_t(cw), rowCr.data(), w);
        } else {
            // Even output rows lean on the chroma row above, odd ones on the row below;
            // the plane's first and last rows stand in for their missing neighbours.
            const int i = r / 2;
            // For example, with H=3 and ch=2, row 0 uses chroma rows 0 and 0, row 1 uses rows 0
            // and 1, and row 2 uses rows 1 and 0.
            const int j = (r % 2 == 0) ? std::max(i - 1, 0) : std::min(i + 1, ch - 1);
            upsampleRowH2V2(lb.data + ptrdiff_t(i) * lb.step, lb.data + ptrdiff_t(j) * lb.step,
                            size_t(cw), rowCb.data(), w);
            upsampleRowH2V2(lr.data + ptrdiff_t(i) * lr.step, lr.data + ptrdiff_t(j) * lr.step,
                            size_t(cw), rowCr.data(), w);
        }
        // A single row is converted here, so the steps are unused and passed as 0.
        ycbcrToRgb(ly.data + ptrdiff_t(r) * ly.step, 0, rowCb.data(), 0, rowCr.data(), 0,
                   data_ + ptrdiff_t(r) * step_, 0, w, 1);
    }
    return true;
}

bool imageContainer::resizeFrom(vd_image_container_base* source, int sourceX, int sourceY,
                                int sourceWidth, int sourceHeight, int width, int height,
                                int interpolation) {
    // The source rectangle is checked in 64 bits against the source's visible size.
    if (!source || !source->isAllocated() || width <= 0 || height <= 0 || sourceWidth <= 0 ||
        sourceHeight <= 0 || sourceX < 0 || sourceY < 0 ||
        int64_t(sourceX) + sourceWidth > source->getWidth() ||
        int64_t(sourceY) + sourceHeight > source->getHeight())
        return false;
    const int type = source->getType();
    int channels = 0;
    // Multichannel and unknown types have no branch here and are refused.
    if (isOneChannel8(type) || type == kPixelGrey16)
        channels = 1;
    else if (isThreeChannel8(type) || type == kPixelRGB48)
        channels = 3;
    else if (isFourChannel8(type))
        channels = 4;
    else
        return false;
    const int bits = pixelTypeBits(type);
    ResampleKernel kernel;
    switch (interpolation) {
    case kResizeNearest: kernel.filter = ResampleFilter::nearest; break;
    case kResizeLinear: kernel.filter = ResampleFilter::linear; break;
    case kResizeCubic: kernel = {ResampleFilter::cubic, 1.0, 0.0}; break;
    case kResizeSuper: kernel.filter = ResampleFilter::super; break;
    default: return false;
    }
    // A dimension that maps 1 to 1 switches the whole resample to nearest; for example, 1x200 to
    // 1x50.
    if ((sourceWidth == 1 && width == 1) || (sourceHeight == 1 && height == 1))
        kernel.filter = ResampleFilter::nearest;
    if (source == this) {
        // Creating the target would free the pixels being read: resize from a copy.
        vd_ptr<imageContainer> copy;
        copy.attach(newImageContainer());
        // The copy keeps this container's visible size, so the already validated source rectangle
        // stays in range.
        if (!copy || !copy->cloneFrom(this, false))
            return false;
        return resizeFrom(copy.get(), sourceX, sourceY, sourceWidth, sourceHeight, width,
                          height, interpolation);
    }
    // Recreates this container at the target size in the source's type.
    if (!create(type, width, height, false))
        return false;
    ReadLock src(source);
    const size_t bpp = size_t(channels * bits / 8);
    const PixelRect from{src.data + ptrdiff_t(sourceY) * src.step +
                             ptrdiff_t(size_t(sourceX) * bpp),
                         src.step, sourceWidth, sourceHeight};
    return resample(from, {data_, step_, width, height}, channels, bits, kernel);
}

imageContainer* newImageContainer() { return vd_newObject<imageContainer>(); }

bool createImageContainer(vd_ptr<vd_image_container_base>* out) {
    return vd_createInto<imageContainer>(out);
}

bool createForOverwrite(vd_image_container_base* container, int type, int width, int height) {
    if (!container)
        return false;
    // Containers of this class get the overwrite path that only clears the row padding; any other
    // implementation gets a plain create.
    if (auto* own = dynamic_cast<imageContainer*>(container))
        return own->createForOverwrite(type, width, height);
    return container->create(type, width, height, false);
}
