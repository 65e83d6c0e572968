/*
 * Cuts one decoded strip into one tile per tile column of the base level. Both entry points check
 * their input, clip the strip to the tile height and the image width, and for each column call
 * cutRegion to copy that column's part into a new container of the full tile size, then wrap it in
 * a tile placed at column c of the strip's row and level and append it to tiles. The RGB path
 * first converts types that tiles cannot hold to RGB and pads with zeros; the YCbCr path cuts
 * three planes, pads by repeating edges, and crops each plane to its region. cancelled is asked
 * before each column, and tiles already appended stay.
 */
#include "engine/strip_split.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/text.h"
#include "engine/tile_pixels.h"
#include "platform/pixels.h"

namespace {

// Types a tile can hold as they come from the strip.
bool keepsStripType(int type) {
    // These types pass through unchanged; any other strip type is converted to RGB.
    return type == kPixelRGB || type == kPixelRGBA || type == kPixelGrey ||
           type == kPixelGrey16 || type == kPixelRGB48;
}

// A new container of the given type and size with the region (x0, 0, w, h) of src in its
// top-left corner. With replicate, the rest is filled from the region's last column and
// last row; else it stays zero.
bool cutRegion(const vd_const_pixel_lock& src, int type, int x0, int w, int h, vd_size full,
               bool replicate, vd_container_ptr* out) {
    vd_ptr<imageContainer> c;
    // attach takes the new container without adding a reference.
    c.attach(newImageContainer());
    // Every byte is written below, once: the region, then the zeros or repeated edge.
    if (!c || !c->createForOverwrite(type, full.width, full.height))
        return false;
    // Widths below are in bytes; rows are addressed by step, which may exceed fullBytes, so
    // padding is written only up to fullBytes in each row.
    const size_t bpp = size_t(pixelBytes(type));
    const size_t regionBytes = size_t(w) * bpp;
    const size_t fullBytes = size_t(full.width) * bpp;
    {
        vd_pixel_lock dst(c.get());
        for (int row = 0; row < h; ++row) {
            uint8_t* d = dst.data + ptrdiff_t(row) * dst.step;
            std::memcpy(d, src.data + ptrdiff_t(row) * src.step + ptrdiff_t(size_t(x0) * bpp),
                        regionBytes);
            if (replicate && w > 0) {
                // The region's last pixel is copied into every column to the right; with w 0 there
                // is no such pixel and the zero fill is used instead.
                const uint8_t* last = d + regionBytes - bpp;
                for (int x = w; x < full.width; ++x)
                    std::memcpy(d + size_t(x) * bpp, last, bpp);
            } else if (fullBytes > regionBytes) {
                std::memset(d + regionBytes, 0, fullBytes - regionBytes);
            }
        }
        // A negative h is clamped so zero filling starts at row 0.
        const int from = std::max(h, 0);
        if (replicate && h > 0) {
            // Example: h 100 and a full height of 256 give rows 100 to 255 each as a copy of row
            // 99.
            const uint8_t* lastRow = dst.data + ptrdiff_t(h - 1) * dst.step;
            for (int row = h; row < full.height; ++row)
                std::memcpy(dst.data + ptrdiff_t(row) * dst.step, lastRow, fullBytes);
        } else if (from < full.height) {
            // Without replication, the full.height - from rows below the region are filled with 0.
            vd_platform::fillRows8(dst.data + ptrdiff_t(from) * dst.step, dst.step, fullBytes,
                      size_t(full.height - from), 0);
        }
    }
    *out = vd_container_ptr(c.get());
    return true;
}

// A strip is usable only when present, allocated and non-empty in both directions.
bool usableStrip(vd_image_container_base* strip) {
    return strip && strip->isAllocated() && strip->getWidth() > 0 && strip->getHeight() > 0;
}

}  // namespace

bool splitStripRGB(vd_image_container_base* strip, vd_strip_position position,
                   vd_size imageSize, vd_size tileSize, std::vector<vd_tile_ptr>* tiles,
                   const std::function<bool()>& cancelled) {
    // Only the image width is checked, since the image height is not used in cutting.
    if (!tiles || !usableStrip(strip) || tileSize.width <= 0 || tileSize.height <= 0 ||
        imageSize.width <= 0) {
        say("Bad strip passed to splitStripRGB\n");
        return false;
    }
    // A grey strip is cut into grey tiles: a copy between pixel types would be refused.
    vd_container_ptr source(strip);
    int type = strip->getType();
    if (!keepsStripType(type)) {
        vd_container_ptr converted;
        converted.attach(newImageContainer());
        // The conversion goes into a fresh container, so the caller's strip is left as it was.
        if (!converted || !converted->canConvert(type, kPixelRGB) ||
            !converted->convertFrom(kPixelRGB, strip)) {
            say("Unable to convert strip to RGB\n");
            return false;
        }
        source = converted;
        type = kPixelRGB;
    }
    // Strip rows beyond the tile height are ignored.
    const int rows = std::min(source->getHeight(), tileSize.height);
    // Example: width 1000 and tile width 256 give columns 0 to 3, the last with w = 1000 - 768 =
    // 232.
    const int width = std::min(source->getWidth(), imageSize.width);
    vd_const_pixel_lock src(source.get());
    // The product is taken in 64 bits so c * tileSize.width cannot overflow int for very wide
    // strips.
    for (int c = 0; int64_t(c) * tileSize.width < width; ++c) {
        if (cancelled && cancelled())
            break;
        const int x0 = c * tileSize.width;
        const int w = std::min(tileSize.width, width - x0);
        vd_container_ptr buffer;
        // Interleaved tiles are padded with zeros, not with repeated edges.
        if (!cutRegion(src, type, x0, w, rows, tileSize, false, &buffer)) {
            say("Failed to create zoom tile\n");
            return false;
        }
        vd_tile_ptr tile;
        if (!vd_createInto<vd_zoom_tile>(&tile, type)) {
            say("Failed to create zoom tile\n");
            return false;
        }
        tile->setContainer(buffer.get());
        // Arguments are column, row, level.
        tile->setPosition(c, position.row, position.level);
        tiles->push_back(tile);
    }
    return true;
}

bool splitStripYCbCr(vd_image_container_base* y, vd_image_container_base* cb,
                     vd_image_container_base* cr, vd_strip_position position, int subsampling,
                     vd_size imageSize, vd_size tileSize, vd_size chromaTileSize,
                     std::vector<vd_tile_ptr>* tiles, const std::function<bool()>& cancelled) {
    // Cb and Cr must match each other in size; Y is checked only for type and usability.
    if (!tiles || !usableStrip(y) || !usableStrip(cb) || !usableStrip(cr) ||
        y->getType() != kPixelPlaneY || cb->getType() != kPixelPlaneCb ||
        cr->getType() != kPixelPlaneCr || cb->getWidth() != cr->getWidth() ||
        cb->getHeight() != cr->getHeight() || tileSize.width <= 0 || tileSize.height <= 0 ||
        chromaTileSize.width <= 0 || chromaTileSize.height <= 0 || imageSize.width <= 0) {
        say("Bad strip passed to splitStripYCbCr\n");
        return false;
    }
    const int rows = std::min(y->getHeight(), tileSize.height);
    // Only the Y width is clipped to the image; the chroma width is taken as the strip gives it.
    const int width = std::min(y->getWidth(), imageSize.width);
    const int chromaRows = std::min(cb->getHeight(), chromaTileSize.height);
    const int chromaWidth = cb->getWidth();
    vd_const_pixel_lock ys(y), cbs(cb), crs(cr);
    for (int c = 0; int64_t(c) * tileSize.width < width; ++c) {
        if (cancelled && cancelled())
            break;
        const int x0 = c * tileSize.width;
        const int w = std::min(tileSize.width, width - x0);
        // Chroma columns step by the chroma tile width; example: tile width 256 and chroma tile
        // width 128 make column 2 start at luma x 512 and chroma x 256.
        const int cx0 = c * chromaTileSize.width;
        // A chroma strip narrower than its tile columns (it should not be) gives an empty
        // region rather than a read beyond it.
        const int cw = std::max(0, std::min(chromaTileSize.width, chromaWidth - cx0));
        vd_container_ptr planes[3];
        // With cw 0 the chroma offset is forced to 0, so the source address stays inside the
        // strip; each plane is filled to its full tile size before crop sets its size to the
        // region.
        if (!cutRegion(ys, kPixelPlaneY, x0, w, rows, tileSize, true, &planes[0]) ||
            !cutRegion(cbs, kPixelPlaneCb, cw ? cx0 : 0, cw, chromaRows, chromaTileSize, true,
                       &planes[1]) ||
            !cutRegion(crs, kPixelPlaneCr, cw ? cx0 : 0, cw, chromaRows, chromaTileSize, true,
                       &planes[2]) ||
            !planes[0]->crop(w, rows) || !planes[1]->crop(cw, chromaRows) ||
            !planes[2]->crop(cw, chromaRows)) {
            say("Failed to create zoom tile\n");
            return false;
        }
        vd_tile_ptr tile;
        if (!createZoomTileYCbCr(&tile)) {
            say("Failed to create zoom tile\n");
            return false;
        }
        // The subsampling is recorded on the tile, as the chroma plane sizes depend on it.
        tile->setSubsampling(subsampling);
        // The planes are handed over in Y, Cb, Cr order.
        for (auto& p : planes)
            tile->setContainer(p.get());
        tile->setPosition(c, position.row, position.level);
        tiles->push_back(tile);
    }
    return true;
}
