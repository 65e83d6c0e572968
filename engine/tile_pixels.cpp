/*
 * Small pixel helpers for tiles: listing the planes a tile carries, smearing a buffer's visible
 * edge into its unused right and bottom margin, and widening a chroma plane that comes one sample
 * short of its luma plane.
 */
#include "engine/tile_pixels.h"

#include <algorithm>
#include <cstring>

#include "core/output.h"
#include "engine/zoom_tile.h"

std::vector<int> planeTypesOf(const vd_zoom_tile_base* tile) {
    if (tile->isYCbCr())
        return {kPixelPlaneY, kPixelPlaneCb, kPixelPlaneCr};
    return {tile->getType()};
}

void extendEdges(vd_image_container_base* c, vd_size visible) {
    const vd_size whole = c->getAllocatedSize();
    if (visible.width <= 0 || visible.height <= 0 || !c->isAllocated() ||
        (visible.width >= whole.width && visible.height >= whole.height))
        return;
    const int vw = std::min(visible.width, whole.width);
    const int vh = std::min(visible.height, whole.height);
    const size_t bpp = size_t(pixelBytes(c->getType()));
    if (bpp == 0)
        return;
    vd_pixel_lock px(c);
    // Columns first, then rows, so the rows copied downward already carry the extended right part
    // and the corner fills too. Example: visible 3 x 2 in a 4 x 4 buffer sets column 3 of rows 0
    // and 1 from column 2, then rows 2 and 3 from row 1.
    if (vw < whole.width)
        for (int y = 0; y < vh; ++y) {
            uint8_t* row = px.data + ptrdiff_t(y) * px.step;
            const uint8_t* edge = row + (vw - 1) * bpp;
            for (int x = vw; x < whole.width; ++x)
                std::memcpy(row + x * bpp, edge, bpp);
        }
    const uint8_t* last = px.data + ptrdiff_t(vh - 1) * px.step;
    for (int y = vh; y < whole.height; ++y)
        std::memcpy(px.data + ptrdiff_t(y) * px.step, last, size_t(whole.width) * bpp);
}

bool padChromaToLuma(vd_image_container_base* y, int mode, vd_ptr<vd_image_container_base>* plane) {
    vd_image_container_base* p = plane->get();
    if (!y || !p || mode < kSubsampling444 || mode > kSubsampling420)
        return true;
    const int w = y->getWidth(), h = y->getHeight();
    // Example: luma 5 x 3 under 4:2:0 needs chroma 3 x 2, so a 2 x 2 plane is replaced by a 3 x 2
    // copy.
    const int cw = mode == kSubsampling422 || mode == kSubsampling420 ? (w + 1) / 2 : w;
    const int ch = mode == kSubsampling422Rotated || mode == kSubsampling420 ? (h + 1) / 2 : h;
    if (p->getWidth() >= cw && p->getHeight() >= ch)
        return true;
    vd_ptr<vd_image_container_base> padded;
    if (!createImageContainer(&padded) ||
        !padded->create(p->getType(), std::max(cw, p->getWidth()), std::max(ch, p->getHeight()),
                        false) ||
        !padded->padFrom(p))
        return false;
    *plane = padded;
    return true;
}
