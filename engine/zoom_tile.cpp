/*
 * Implements two kinds of tile the pyramid moves around: one with a single pixel buffer (RGB, grey
 * or 16-bit) and a YCbCr tile with three planes whose chroma sizes follow its subsampling mode.
 * Both use shared helpers for the same jobs: cropping an edge tile to the image, padding it back
 * to tile size, cutting it into parts at a split size, and halving it for the next level through
 * the platform resampler. Buffers are created lazily by getContainer, and crop and pad leave a
 * saved tile's pixels alone. vd_tile_splitter uses extractPart to break an oversize tile into up
 * to four tiles, and sharpenLuma applies an integer unsharp mask to one 8-bit plane.
 */
#include "engine/zoom_tile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "core/text.h"
#include "engine/tile_pixels.h"
#include "platform/halving.h"
#include "platform/intfilter.h"
#include "platform/pixels.h"

namespace {

// Yields an empty pointer when creation fails, and every caller checks for it.
vd_container_ptr newContainer() {
    vd_container_ptr c;
    createImageContainer(&c);
    return c;
}

// Crop rule shared by both kinds: the given side replaces the visible one on the last
// column or row, and only ever makes the buffer smaller.
void cropBuffer(vd_image_container_base* c, bool lastColumn, bool lastRow, vd_size size) {
    // A zero side keeps the current one. Example: a 256 x 256 buffer on the last column with size
    // 232 x 0 becomes 232 x 256. On an inner column it is left unchanged, and a size larger than
    // the buffer is never applied.
    const int w = (lastColumn && size.width != 0) ? size.width : c->getWidth();
    const int h = (lastRow && size.height != 0) ? size.height : c->getHeight();
    if ((w != c->getWidth() || h != c->getHeight()) && w <= c->getWidth() &&
        h <= c->getHeight())
        c->crop(w, h);
}

// Replaces buffer by a copy of target size whose pixels beyond the old visible area repeat
// its last column and row; with cropBack the copy keeps the old visible size.
bool padBuffer(vd_container_ptr& buffer, vd_size target, bool cropBack, int fillValue) {
    // Nothing is copied when the buffer already has the target size.
    const vd_size visible{buffer->getWidth(), buffer->getHeight()};
    if (visible == target)
        return true;
    vd_container_ptr padded = newContainer();
    if (!padded || !padded->create(buffer->getType(), target.width, target.height, false))
        return false;
    padded->fill(fillValue);
    // A copy that is refused would leave a flat tile behind that looks like a success.
    if (!padded->padFrom(buffer)) {
        say("Unable to pad tile\n");
        return false;
    }
    // downsampleInto halves getAllocatedSize, not the visible size, so it still reads the padded
    // pixels kept past this crop.
    if (cropBack)
        padded->crop(visible.width, visible.height);
    buffer = padded;
    return true;
}

// Region of a part mask in a buffer of visible size (cw, ch) split at (sw, sh), and the
// offset of the part's position from the tile's.
struct PartRegion {
    int x, y, w, h, dx, dy;
};

// Masks 1, 2, 4 and 8 are the top-left, top-right, bottom-right and bottom-left parts. Their
// unions 3, 12, 9, 6 and 15 are the top, bottom, left and right halves and the whole. Example: a
// 300 x 300 buffer split at 256 gives mask 4 the 44 x 44 region at (256, 256), positioned one tile
// right and one down.
bool partRegion(int mask, int cw, int ch, int sw, int sh, PartRegion* r) {
    switch (mask) {
    case 1: *r = {0, 0, sw, sh, 0, 0}; return true;
    case 2: *r = {sw, 0, cw - sw, sh, 1, 0}; return true;
    case 4: *r = {sw, sh, cw - sw, ch - sh, 1, 1}; return true;
    case 8: *r = {0, sh, sw, ch - sh, 0, 1}; return true;
    case 3: *r = {0, 0, cw, sh, 0, 0}; return true;
    case 12: *r = {0, sh, cw, ch - sh, 0, 1}; return true;
    case 9: *r = {0, 0, sw, ch, 0, 0}; return true;
    case 6: *r = {sw, 0, cw - sw, ch, 1, 0}; return true;
    case 15: *r = {0, 0, cw, ch, 0, 0}; return true;
    default: return false;
    }
}

bool cutPart(vd_image_container_base* buffer, int mask, vd_size split, vd_container_ptr* out,
             int* dx, int* dy) {
    PartRegion r{};
    if (!partRegion(mask, buffer->getWidth(), buffer->getHeight(), split.width, split.height, &r))
        return false;
    *dx = r.dx;
    *dy = r.dy;
    return buffer->createCroppedContainer(r.x, r.y, r.w, r.h, out);
}

const vd_platform::ResampleKernel kLinear{vd_platform::ResampleFilter::linear};
const vd_platform::ResampleKernel kNearest{vd_platform::ResampleFilter::nearest};

vd_platform::ResampleKernel cubic(double b, double c) {
    return {vd_platform::ResampleFilter::cubic, b, c};
}

bool regionResize(const vd_platform::PixelRect& s, const vd_platform::MutablePixelRect& d,
                  int channels, int bits, const vd_platform::ResampleKernel& k) {
    return vd_platform::resample(s, d, channels, bits, k);
}

// Passes an explicit factor of 0.5 in both directions, where regionResize passes none.
bool halfResize(const vd_platform::PixelRect& s, const vd_platform::MutablePixelRect& d,
                int channels, int bits, const vd_platform::ResampleKernel& k) {
    return vd_platform::resample(s, d, channels, bits, k, 0.5, 0.5);
}

// The interpolations of resample codes 3 to 6, which halve with an exact factor of 0.5.
bool factorKernel(int code, vd_platform::ResampleKernel* k) {
    switch (code) {
    case 3: *k = {vd_platform::ResampleFilter::lanczos}; return true;
    case 4: *k = cubic(1.0, 0.0); return true;   // cubic B-spline
    case 5: *k = cubic(0.0, 0.5); return true;   // Catmull-Rom
    case 6: *k = cubic(0.5, 0.3); return true;
    default: return false;
    }
}

}  // namespace

vd_size chromaPlaneSize(vd_size size, int mode) {
    // Sizes may come from a file and be as large as an int holds: halve without overflow.
    auto half = [](int n) { return int((int64_t(n) + 1) / 2); };
    switch (mode) {
    case kSubsampling422: return {half(size.width), size.height};
    case kSubsampling422Rotated: return {size.width, half(size.height)};
    case kSubsampling420: return {half(size.width), half(size.height)};
    default: return size;
    }
}

bool tileKeepsChromaWhole(vd_size tile, int mode) {
    const bool halfWidth = mode == kSubsampling422 || mode == kSubsampling420;
    const bool halfHeight = mode == kSubsampling422Rotated || mode == kSubsampling420;
    // Example: a 255 x 256 tile fails for 4:2:0 and 4:2:2 but passes for the rotated 4:2:2 mode,
    // which halves only the height.
    return (!halfWidth || tile.width % 2 == 0) && (!halfHeight || tile.height % 2 == 0);
}

vd_size tileSizeRemainder(vd_size size, vd_size tile) {
    // A zero tile side gives the image side back, and an exact fit gives a whole tile rather than
    // zero. Example with a tile of 256: a side of 1024 gives 256, 1000 gives 232 and 100 gives
    // 100.
    auto axis = [](int s, int t) {
        if (t <= 0)
            return s;
        const int r = s % t;
        return r != 0 ? r : std::min(s, t);
    };
    return {axis(size.width, tile.width), axis(size.height, tile.height)};
}

// ---- Halving -------------------------------------------------------------------------

bool halveBuffer(const uint8_t* src, ptrdiff_t srcStep, int width, int height, int pixelType,
                 uint8_t* dst, ptrdiff_t dstStep, int resampleCode) {
    const int channels = pixelTypeChannels(pixelType);
    const int bits = pixelTypeBits(pixelType);
    if (!src || !dst || channels < 1 || channels > 4 || bits == 0 || width < 1 || height < 1)
        return false;
    const vd_platform::PixelRect s{src, srcStep, width, height};
    // The target is half the source, rounded down and at least 1. When either target side is 1,
    // linear resampling is used whatever the code.
    const vd_platform::MutablePixelRect d{dst, dstStep, std::max(1, width / 2),
                                          std::max(1, height / 2)};
    if (d.width == 1 || d.height == 1)
        return regionResize(s, d, channels, bits, kLinear);
    vd_platform::ResampleKernel k;
    // Code 1 is linear. Codes 2 and 7 use the cubic B-spline. Code 8 is a 5 x 5 Gaussian pyramid
    // step for 8-bit data and Catmull-Rom at factor 0.5 otherwise. Codes 3 to 6 use their factor
    // kernels, and any other code is linear at factor 0.5.
    switch (resampleCode) {
    case 1: return regionResize(s, d, channels, bits, kLinear);
    case 2:
    case 7: return regionResize(s, d, channels, bits, cubic(1.0, 0.0));
    case 8:
        if (bits == 8)
            return vd_platform::pyrDownGauss5x5_8u(src, srcStep, width, height, channels, dst,
                                                   dstStep, d.width, d.height);
        return halfResize(s, d, channels, bits, cubic(0.0, 0.5));  // cubic convolution
    default:
        if (factorKernel(resampleCode, &k))
            return halfResize(s, d, channels, bits, k);
        return halfResize(s, d, channels, bits, kLinear);
    }
}

bool halvePlane(const uint8_t* src, ptrdiff_t srcStep, int width, int height, uint8_t* dst,
                ptrdiff_t dstStep, int resampleCode) {
    if (!src || !dst || width < 1 || height < 1)
        return false;
    const vd_platform::PixelRect s{src, srcStep, width, height};
    vd_platform::MutablePixelRect d{dst, dstStep, width / 2, height / 2};
    // A 1-pixel side would halve to 0, so it is kept at 1 and sampled nearest.
    if (d.width == 0 || d.height == 0) {
        d.width = std::max(1, d.width);
        d.height = std::max(1, d.height);
        return regionResize(s, d, 1, 8, kNearest);
    }
    vd_platform::ResampleKernel k;
    // This path handles one 8-bit channel. Code 7 uses a tent filter here, and codes without a
    // kernel, 1 included, fall back to linear without the 0.5 factor.
    switch (resampleCode) {
    case 2: return regionResize(s, d, 1, 8, cubic(1.0, 0.0));
    case 7: return vd_platform::tentHalve_8u(src, srcStep, width, height, dst, dstStep);
    case 8:
        return vd_platform::pyrDownGauss5x5_8u(src, srcStep, width, height, 1, dst, dstStep,
                                               d.width, d.height);
    default:
        if (factorKernel(resampleCode, &k))
            return halfResize(s, d, 1, 8, k);
        return regionResize(s, d, 1, 8, kLinear);
    }
}

// ---- Luma sharpening -----------------------------------------------------------------

namespace {

// taps holds 2 * radius + 1 symmetric weights, and divisor is their sum.
struct SharpenKernel {
    int radius = 0;
    int32_t taps[32] = {};
    int divisor = 1;
};

// Integer Gaussian for the unsharp mask: taps relative to the outermost one, which is
// dropped when it would be less than a hundredth of the centre.
SharpenKernel gaussianKernel(double sigma) {
    // Example for sigma 0.5, the only value used in this file: d = 0.5 and exp(-1.21 / 0.5) is
    // already below 0.1, so x stays 1.1 and n = 2. t[2] = exp(-8) is far under a hundredth of the
    // centre, so n drops to 1. That gives taps 1, 7, 1 (7.39 + 0.5 truncated) and divisor 9.
    const double d = 2.0 * sigma * sigma;
    double x = 1.1;
    while (std::exp(-x * x / d) > 0.1)
        x += 0.1;
    int n = int(x + 1.0);
    // The cap of 15 keeps the 2n + 1 taps within 32 slots and t within 16.
    n = std::min(n, 15);
    float t[16];
    for (int i = 0; i <= n; ++i)
        t[i] = float(std::exp(-double(i) * i / d));
    if (1.0f / t[n] > 99.0f)
        --n;
    SharpenKernel k;
    k.radius = n;
    k.divisor = 0;
    for (int i = 0; i <= n; ++i) {
        const int v = int(t[i] / t[n] + 0.5f);
        k.taps[n - i] = k.taps[n + i] = v;
    }
    for (int i = 0; i < 2 * n + 1; ++i)
        k.divisor += k.taps[i];
    return k;
}

}  // namespace

bool sharpenLuma(vd_image_container_base* plane) {
    if (!plane)
        return false;
    const int type = plane->getType();
    // A plane that is not an 8-bit luma-like type is left unchanged and counts as success.
    if (!(type == kPixelChannel8 || (type >= kPixelGrey && type <= kPixelPlaneCr)))
        return true;
    if (!plane->isAllocated())
        return false;
    // Built once, on the first call.
    static const SharpenKernel kernel = gaussianKernel(0.5);
    constexpr double kAmount = 4.0;
    constexpr int kScaleShift = 5;
    // The amount is fixed point with 5 fraction bits: 4 x 32 = 128, so the difference is
    // multiplied by 128 >> 5 = 4.
    const uint8_t amount = uint8_t(std::min(255.0, kAmount * (1 << kScaleShift) + 0.5));
    const int n = kernel.radius;
    const int w = plane->getWidth(), h = plane->getHeight();

    vd_container_ptr bordered = newContainer();
    // The copy has a border of 2n on every side, so both filter passes can read n pixels beyond
    // each edge of the plane.
    if (!bordered || !bordered->cloneWithBorder(plane, 2 * n))
        return false;
    std::vector<uint8_t> rows, blur, diff;
    try {
        rows.resize(size_t(w) * (h + 2 * n));
        blur.resize(size_t(w) * h);
        diff.resize(size_t(w) * h);
    } catch (const std::bad_alloc&) {
        return false;
    }
    vd_pixel_lock a(bordered);
    vd_pixel_lock y(plane);
    // Rows -n .. h - 1 + n of the plane, at its own columns: all the column pass reads.
    const uint8_t* first = a.data + ptrdiff_t(n) * a.step + 2 * n;
    // The row pass filters h + 2n rows into a w-wide buffer. The column pass then starts n rows
    // in, at plane row 0. The scaled difference between the plane and its blur is added back with
    // saturation, in place, and the first failing step skips the rest.
    bool ok = vd_platform::filterRow_8u(first, a.step, rows.data(), w, w, h + 2 * n,
                                        kernel.taps, 2 * n + 1, n, kernel.divisor) &&
              vd_platform::filterColumn_8u(rows.data() + ptrdiff_t(n) * w, w, blur.data(), w, w,
                                           h, kernel.taps, 2 * n + 1, n, kernel.divisor) &&
              vd_platform::subSat_8u(y.data, y.step, blur.data(), w, diff.data(), w, w, h) &&
              vd_platform::mulScaleSat_8u(diff.data(), w, amount, kScaleShift, diff.data(), w,
                                          w, h) &&
              vd_platform::addSat_8u(y.data, y.step, diff.data(), w, y.data, y.step, w, h);
    return ok;
}

// ---- Tile base ---------------------------------------------------------------------

bool vd_zoom_tile_base::lessThan(const vd_zoom_tile_base* other) const {
    // Orders by level, then row, then column. Nothing is less than a null tile.
    if (!other)
        return false;
    if (z_ != other->z_)
        return z_ < other->z_;
    if (y_ != other->y_)
        return y_ < other->y_;
    return x_ < other->x_;
}

// ---- RGB, grey and 16-bit tiles ------------------------------------------------------

vd_size vd_zoom_tile::getSize() const {
    // Gives the visible size, which crop may make smaller than the allocation getOriginalSize
    // reports.
    if (!buffer_)
        return {};
    return {buffer_->getWidth(), buffer_->getHeight()};
}

vd_size vd_zoom_tile::getOriginalSize() const {
    if (!buffer_)
        return {};
    return buffer_->getAllocatedSize();
}

bool vd_zoom_tile::getContainer(vd_container_ptr* out, int type) {
    if (!out)
        return false;
    // The buffer is created on the first request with the given type. Later calls return the same
    // buffer whatever type they ask for.
    if (!buffer_) {
        buffer_ = newContainer();
        if (!buffer_)
            return false;
        pixelType_ = type;
    }
    *out = buffer_;
    return true;
}

void vd_zoom_tile::setContainer(vd_image_container_base* buffer) {
    buffer_ = buffer;
    // A buffer of no pixel type leaves the tile's type as it was.
    if (buffer && buffer->getType() != kPixelNone)
        pixelType_ = buffer->getType();
}

void vd_zoom_tile::crop(bool lastColumn, bool lastRow, vd_size size) {
    // Only edge tiles are cut, and a saved tile keeps its pixels.
    if (!buffer_ || (!lastColumn && !lastRow))
        return;
    if (saved_) {
        say("Trying to crop tile that is already saved!\n");
        return;
    }
    cropBuffer(buffer_, lastColumn, lastRow, size);
}

bool vd_zoom_tile::pad(vd_size tileSize, bool cropBack) {
    if (!buffer_) {
        say("Trying to pad empty tile!\n");
        return false;
    }
    // A saved tile counts as padded and is left unchanged.
    if (saved_)
        return true;
    return padBuffer(buffer_, tileSize, cropBack, 255);
}

bool vd_zoom_tile::createEmpty(vd_tile_ptr* out) const {
    // A 16-bit tile makes another 16-bit tile, and any other type an RGB one, whose pixelType_
    // clone then overwrites.
    return pixelType_ == kPixelRGB48 ? createZoomTile16(out) : createZoomTile(out);
}

bool vd_zoom_tile::clone(vd_tile_ptr* out) const {
    vd_tile_ptr copy;
    if (!out || !createEmpty(&copy))
        return false;
    auto* tile = static_cast<vd_zoom_tile*>(copy.get());
    tile->emptyResult_ = emptyResult_;
    tile->setPosition(x_, y_, z_);
    tile->borderMask_ = borderMask_;
    tile->pixelType_ = pixelType_;
    // Each buffer is copied into a new container, and a failed copy fails the whole clone.
    if (buffer_) {
        vd_container_ptr c = newContainer();
        if (!c || !c->cloneFrom(buffer_, false))
            return false;
        tile->buffer_ = c;
    }
    if (bordered_) {
        vd_container_ptr c = newContainer();
        if (!c || !c->cloneFrom(bordered_, false))
            return false;
        tile->setBorderedContainer(c);
    }
    *out = copy;
    return true;
}

bool vd_zoom_tile::extractPart(vd_tile_ptr* out, int partMask, int splitSize) const {
    if (!out || !buffer_)
        return false;
    vd_container_ptr part;
    int dx = 0, dy = 0;
    // Parts are cut square at splitSize. A part's position is this tile's plus the offset of its
    // mask.
    if (!cutPart(buffer_, partMask, {splitSize, splitSize}, &part, &dx, &dy))
        return false;
    vd_tile_ptr tile;
    if (!createEmpty(&tile))
        return false;
    tile->setContainer(part);
    tile->setPosition(x_ + dx, y_ + dy, z_);
    *out = tile;
    return true;
}

bool vd_zoom_tile::downsampleInto(uint8_t* destination, ptrdiff_t step, int type,
                                  int resampleCode) {
    if (!buffer_) {
        say("container is NULL\n");
        return false;
    }
    if (!buffer_->isAllocated()) {
        say("container is not allocated\n");
        return false;
    }
    // Halves the whole allocation, so pixels padded beyond a cropped-back size are read as well.
    const vd_size whole = buffer_->getAllocatedSize();
    vd_pixel_lock src(buffer_);
    return halveBuffer(src.data, src.step, whole.width, whole.height, buffer_->getType(),
                       destination, step, resampleCode);
}

bool vd_zoom_tile::copyInto(uint8_t* destination, ptrdiff_t step, int type) {
    if (!buffer_)
        return false;
    // Copies only the visible width and height.
    return buffer_->copyDataTo(destination, 0, buffer_->getHeight(), buffer_->getWidth(), step);
}

bool vd_zoom_tile::copyContainer(vd_container_ptr* out) {
    if (!out || !buffer_)
        return false;
    vd_container_ptr c = newContainer();
    if (!c || !c->cloneFrom(buffer_, false))
        return false;
    *out = c;
    return true;
}

// Returns at least 1, even for a type without a byte size.
int vd_zoom_tile::bytesPerPixel() const { return std::max(1, pixelBytes(pixelType_)); }

bool vd_zoom_tile::fillBorderFrom(vd_zoom_tile_base* neighbour) {
    auto* n = dynamic_cast<vd_zoom_tile*>(neighbour);
    // Only a different tile on the same level can fill a border, and only while some side is still
    // open.
    if (!n || !bordered_ || !n->buffer_ || n->z_ != z_ || (n->x_ == x_ && n->y_ == y_) ||
        borderMask_ == 15)
        return false;
    // Side bits: 1 for a left neighbour, 2 right, 4 above, 8 below. A tile that is not
    // edge-adjacent gives 0 and is refused, as is a side already filled.
    uint32_t side = 0;
    if (n->y_ == y_ && n->x_ == x_ - 1)
        side = 1;
    else if (n->y_ == y_ && n->x_ == x_ + 1)
        side = 2;
    else if (n->x_ == x_ && n->y_ == y_ - 1)
        side = 4;
    else if (n->x_ == x_ && n->y_ == y_ + 1)
        side = 8;
    if (side == 0 || (borderMask_ & side))
        return false;
    constexpr int kStrip = 4;
    const int nw = n->buffer_->getWidth(), nh = n->buffer_->getHeight();
    const int bw = bordered_->getWidth(), bh = bordered_->getHeight();
    bool ok = false;
    // Each side copies a 4-pixel strip of the neighbour into the bordered buffer's margin, offset
    // 4 along that edge. Example: a 256-wide left neighbour gives its columns 252 to 255 to
    // bordered columns 0 to 3, starting at row 4.
    switch (side) {
    case 1: ok = bordered_->copyRegionFrom(n->buffer_, nw - kStrip, 0, 0, kStrip, kStrip, nh); break;
    case 2: ok = bordered_->copyRegionFrom(n->buffer_, 0, 0, bw - kStrip, kStrip, kStrip, nh); break;
    case 4: ok = bordered_->copyRegionFrom(n->buffer_, 0, nh - kStrip, kStrip, 0, nw, kStrip); break;
    case 8: ok = bordered_->copyRegionFrom(n->buffer_, 0, 0, kStrip, bh - kStrip, nw, kStrip); break;
    }
    if (!ok)
        return false;
    borderMask_ |= side;
    return true;
}

void vd_zoom_tile::setBorderedContainer(vd_image_container_base* buffer) {
    // A new bordered buffer starts with no side filled.
    bordered_ = buffer;
    borderMask_ = 0;
}

bool vd_zoom_tile::getBorderedContainer(vd_container_ptr* out) {
    if (!out || !bordered_)
        return false;
    *out = bordered_;
    return true;
}

// ---- YCbCr tiles ---------------------------------------------------------------------

const vd_container_ptr* vd_zoom_tile_YCbCr::plane(int type) const {
    // Planes are stored in type order from kPixelPlaneY, and any other type has no plane.
    if (type < kPixelPlaneY || type > kPixelPlaneCr)
        return nullptr;
    return &planes_[type - kPixelPlaneY];
}

vd_container_ptr* vd_zoom_tile_YCbCr::plane(int type) {
    if (type < kPixelPlaneY || type > kPixelPlaneCr)
        return nullptr;
    return &planes_[type - kPixelPlaneY];
}

vd_size vd_zoom_tile_YCbCr::getSize(int type) const {
    const vd_container_ptr* p = plane(type);
    if (!p || !*p)
        return {};
    return {(*p)->getWidth(), (*p)->getHeight()};
}

vd_size vd_zoom_tile_YCbCr::getOriginalSize(int type) const {
    const vd_container_ptr* p = plane(type);
    if (!p || !*p)
        return {};
    return (*p)->getAllocatedSize();
}

bool vd_zoom_tile_YCbCr::getContainer(vd_container_ptr* out, int type) {
    vd_container_ptr* p = plane(type);
    if (!out || !p)
        return false;
    // A missing plane is created on the first request.
    if (!*p) {
        *p = newContainer();
        if (!*p)
            return false;
    }
    *out = *p;
    return true;
}

void vd_zoom_tile_YCbCr::setContainer(vd_image_container_base* buffer) {
    if (!buffer)
        return;
    // A buffer goes into the plane its own type names. A buffer of any other type is dropped.
    if (vd_container_ptr* p = plane(buffer->getType()))
        *p = buffer;
}

void vd_zoom_tile_YCbCr::crop(bool lastColumn, bool lastRow, vd_size size) {
    if (!lastColumn && !lastRow)
        return;
    for (int type = kPixelPlaneY; type <= kPixelPlaneCr; ++type) {
        vd_container_ptr* p = plane(type);
        if (!*p)
            continue;
        if (saved_) {
            say("Trying to crop tile that is already saved!\n");
            continue;
        }
        // Chroma planes are cut to the crop size reduced like their buffers. Example: 232 wide
        // with 4:2:0 gives 116.
        cropBuffer(*p, lastColumn, lastRow,
                   type == kPixelPlaneY ? size : chromaPlaneSize(size, mode_));
    }
}

bool vd_zoom_tile_YCbCr::pad(vd_size tileSize, bool cropBack) {
    for (int type = kPixelPlaneY; type <= kPixelPlaneCr; ++type) {
        vd_container_ptr* p = plane(type);
        // All three planes must exist. A saved tile skips the padding but still has its planes
        // checked.
        if (!*p) {
            say("Trying to pad empty tile!\n");
            return false;
        }
        if (saved_)
            continue;
        const bool luma = type == kPixelPlaneY;
        // Each plane is padded to its own size, luma with 255 and chroma with 128.
        if (!padBuffer(*p, luma ? tileSize : chromaPlaneSize(tileSize, mode_), cropBack,
                       luma ? 255 : 128))
            return false;
    }
    return true;
}

bool vd_zoom_tile_YCbCr::createEmpty(vd_tile_ptr* out) const {
    if (!createZoomTileYCbCr(out))
        return false;
    (*out)->setSubsampling(mode_);
    return true;
}

bool vd_zoom_tile_YCbCr::extractPart(vd_tile_ptr* out, int partMask, int splitSize) const {
    if (!out || !planes_[0] || !planes_[1] || !planes_[2])
        return false;
    vd_tile_ptr tile;
    if (!createEmpty(&tile))
        return false;
    int dx = 0, dy = 0;
    for (int type = kPixelPlaneY; type <= kPixelPlaneCr; ++type) {
        // Each plane is cut at its own split: with splitSize 256 and 4:2:0, the chroma planes
        // split at 128. dx and dy depend only on the mask, so the last plane's values serve for
        // all three.
        const vd_size split = type == kPixelPlaneY
                                  ? vd_size{splitSize, splitSize}
                                  : chromaPlaneSize({splitSize, splitSize}, mode_);
        vd_container_ptr part;
        if (!cutPart(*plane(type), partMask, split, &part, &dx, &dy))
            return false;
        tile->setContainer(part);
    }
    tile->setPosition(x_ + dx, y_ + dy, z_);
    *out = tile;
    return true;
}

bool vd_zoom_tile_YCbCr::downsampleInto(uint8_t* destination, ptrdiff_t step, int type,
                                        int resampleCode) {
    vd_container_ptr* p = plane(type);
    if (!p || !*p) {
        say("container is NULL\n");
        return false;
    }
    if (!(*p)->isAllocated()) {
        say("container is not allocated\n");
        return false;
    }
    const vd_size whole = (*p)->getAllocatedSize();
    vd_pixel_lock src(*p);
    // The plane's whole allocation is halved as one 8-bit channel.
    return halvePlane(src.data, src.step, whole.width, whole.height, destination, step,
                      resampleCode);
}

bool vd_zoom_tile_YCbCr::copyInto(uint8_t* destination, ptrdiff_t step, int type) {
    vd_container_ptr* p = plane(type);
    if (!p || !*p) {
        say("container is NULL\n");
        return false;
    }
    vd_pixel_lock src(*p);  // unlocked on every path, the refusal below included
    if (!src.data) {
        say("data is NULL\n");
        return false;
    }
    if (!destination)
        return false;
    vd_platform::copyRows(src.data, src.step, destination, step, size_t((*p)->getWidth()),
                          size_t((*p)->getHeight()));
    return true;
}

bool vd_zoom_tile_YCbCr::copyContainer(vd_container_ptr* out) {
    if (!out)
        return false;
    vd_container_ptr c = newContainer();
    // Joins the three planes, with this tile's subsampling, into one new container.
    if (!c || !c->fromYCbCrPlanes(planes_[0], planes_[1], planes_[2], mode_))
        return false;
    *out = c;
    return true;
}

// ---- Factories ---------------------------------------------------------------------

bool createZoomTile(vd_tile_ptr* out) { return vd_createInto<vd_zoom_tile>(out, kPixelRGB); }

bool createZoomTile16(vd_tile_ptr* out) {
    return vd_createInto<vd_zoom_tile>(out, kPixelRGB48);
}

bool createZoomTileYCbCr(vd_tile_ptr* out) { return vd_createInto<vd_zoom_tile_YCbCr>(out); }

// ---- Splitter ------------------------------------------------------------------------

vd_tile_splitter::vd_tile_splitter(vd_zoom_tile_base* tile, int splitSize)
    : tile_(tile), splitSize_(splitSize) {
    if (!tile) {
        say("Bad tile passed to splitter\n");
        return;
    }
    const vd_size size = tile->getSize();
    // A side is split only when it exceeds splitSize. Example: a 300 x 200 tile at split 256 is
    // cut by columns only, into 2 parts.
    splitColumns_ = splitSize < size.width;
    splitRows_ = splitSize < size.height;
    count_ = (splitColumns_ && splitRows_) ? 4 : (splitColumns_ || splitRows_) ? 2 : 1;
}

bool vd_tile_splitter::split() {
    if (!tile_)
        return false;
    // Masks run left to right, then top to bottom. kBoth is top-left, top-right, bottom-left,
    // bottom-right; kColumns is the left and right halves; kRows the top and bottom.
    static const int kBoth[4] = {1, 2, 8, 4};
    static const int kColumns[2] = {9, 6};
    static const int kRows[2] = {3, 12};
    static const int kWhole[1] = {15};
    const int* masks = (splitColumns_ && splitRows_) ? kBoth
                       : splitColumns_             ? kColumns
                       : splitRows_                ? kRows
                                                   : kWhole;
    // Stops at the first part that cannot be cut, and parts already cut stay in parts_.
    for (int i = 0; i < count_; ++i)
        if (!tile_->extractPart(&parts_[i], masks[i], splitSize_))
            return false;
    return true;
}

bool vd_tile_splitter::next(vd_tile_ptr* out) {
    // Hands out each part once, in order, skipping empty ones. Returns false once all are used.
    while (next_ < count_) {
        vd_tile_ptr& part = parts_[next_++];
        if (part) {
            if (out)
                *out = part;
            return true;
        }
    }
    return false;
}
