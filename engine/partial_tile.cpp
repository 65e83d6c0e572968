/*
 * Assembles one RGB tile from several overlapping pieces. Each piece is first registered by index
 * with the tile rectangle it covers, and where pieces overlap the higher index keeps the pixels.
 * Placing a piece copies only its remaining region from the source and then forgets it, so the
 * tile counts as complete once every registered piece is placed or fully covered.
 */
#include "engine/partial_tile.h"

#include <algorithm>

vd_partial_tile::vd_partial_tile(vd_size tileSize) : vd_zoom_tile(kPixelRGB), tileSize_(tileSize) {
    setIncomplete(true);
}

bool createPartialTile(vd_ptr<vd_partial_tile>* out, vd_size tileSize) {
    return vd_createInto<vd_partial_tile>(out, tileSize);
}

// An empty rect registers nothing and succeeds; a second registration of the same index fails.
bool vd_partial_tile::registerPiece(int index, const vd_rect& rect) {
    if (rect.isEmpty())
        return true;
    if (regions_.count(index))
        return false;
    vd_rect_list region;
    region.add(rect);
    // Higher indices already registered take their area out of this piece, so they stay on top.
    for (auto it = regions_.upper_bound(index); it != regions_.end(); ++it)
        for (const vd_rect& above : it->second.rects())
            region.subtract(above);
    region.merge();
    // This piece then takes its area out of every lower index, whatever the order of registration.
    for (auto it = regions_.begin(); it != regions_.end() && it->first < index; ++it) {
        for (const vd_rect& r : region.rects())
            it->second.subtract(r);
        it->second.merge();
    }
    regions_.emplace(index, std::move(region));
    return true;
}

bool vd_partial_tile::placePiece(vd_image_container_base* source, int offsetX, int offsetY,
                                 const vd_rect& rect, int index) {
    if (!source)
        return false;
    if (rect.isEmpty())
        return true;
    auto entry = regions_.find(index);
    if (entry == regions_.end())
        return false;
    vd_container_ptr pixels;
    if (!getContainer(&pixels, kPixelRGB))
        return false;
    // Pixels are made on the first placed piece and filled with fill_, so uncovered areas keep it.
    if (!pixels->isAllocated()) {
        if (!pixels->create(kPixelRGB, tileSize_.width, tileSize_.height, false))
            return false;
        pixels->fill(fill_);
    }
    const int64_t sourceW = source->getWidth(), sourceH = source->getHeight();
    for (const vd_rect& r : entry->second.rects()) {
        // Source position of r's origin; the part of r whose source lies outside the source
        // keeps the fill value.
        int64_t sx = int64_t(offsetX) + r.x - rect.x;
        int64_t sy = int64_t(offsetY) + r.y - rect.y;
        int64_t x = r.x, y = r.y, w = r.width, h = r.height;
        // Example: offsetX -5 with r.x equal to rect.x gives sx -5, so x moves right by 5, w
        // shrinks by 5 and sx becomes 0.
        if (sx < 0) {
            x -= sx;
            w += sx;
            sx = 0;
        }
        if (sy < 0) {
            y -= sy;
            h += sy;
            sy = 0;
        }
        w = std::min(w, sourceW - sx);
        h = std::min(h, sourceH - sy);
        if (w <= 0 || h <= 0)
            continue;
        if (!pixels->copyRegionFrom(source, int(sx), int(sy), int(x), int(y), int(w), int(h)))
            return false;
    }
    // Erasing the entry counts the piece as placed; placing it again fails.
    regions_.erase(entry);
    return true;
}

// Clears the incomplete mark only when no region remains to be filled.
bool vd_partial_tile::isComplete() {
    for (const auto& [index, region] : regions_)
        if (!region.empty())
            return false;
    setIncomplete(false);
    return true;
}

vd_rect_list vd_partial_tile::regionOf(int index) const {
    auto it = regions_.find(index);
    return it == regions_.end() ? vd_rect_list{} : it->second;
}
