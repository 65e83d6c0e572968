/*
 * Gives the stock answers of the loader interfaces: resolution 0, 0, tile size 0, 0, and level
 * counts, sizes and tile grids worked out from each reader's own level list. getLevelTileCounts
 * chains getLevelSize, which reads getLevelSizes, with getTileSize, so overriding those two is
 * enough for grids.
 */
#include "core/loader.h"

vd_size_pair levelSizeFromList(const std::vector<vd_size_pair>& sizes, int level) {
    if (level < 0 || static_cast<size_t>(level) >= sizes.size())
        return {};
    return sizes[static_cast<size_t>(level)];
}

vd_size_pair tileGridOf(vd_size_pair size, vd_size_pair tile) {
    if (size.width <= 0 || size.height <= 0 || tile.width <= 0 || tile.height <= 0)
        return {};
    // In 64 bits: a width near the int limit must not wrap while rounding up.
    const int64_t across = (int64_t(size.width) + tile.width - 1) / tile.width;
    // Example: width 1000 with tiles of 256 gives (1000 + 255) / 256 = 4 across.
    const int64_t down = (int64_t(size.height) + tile.height - 1) / tile.height;
    return {static_cast<int32_t>(across), static_cast<int32_t>(down)};
}

// The count includes the base level, since getLevelSizes lists it first.
int vd_FileInfo::getLevelCount() {
    std::vector<vd_size_pair> sizes;
    getLevelSizes(&sizes);
    return static_cast<int>(sizes.size());
}

void vd_FileInfo::getResolution(double* x, double* y) {
    if (x)
        *x = 0.0;
    if (y)
        *y = 0.0;
}

void vd_FileInfo::getTileSize(vd_size_pair* out) {
    if (out)
        *out = {};
}

void vd_stripLoader_base::getResolution(double* x, double* y) {
    if (x)
        *x = 0.0;
    if (y)
        *y = 0.0;
}

void vd_tileloader_base::getResolution(double* x, double* y, vd_imageKey key) {
    if (x)
        *x = 0.0;
    if (y)
        *y = 0.0;
}

void vd_tileloader_base::getLevelSize(vd_size_pair* out, int level, vd_imageKey key) {
    if (!out)
        return;
    std::vector<vd_size_pair> sizes;
    getLevelSizes(&sizes, key);
    *out = levelSizeFromList(sizes, level);
}

// Every level is divided by the base tile size; an unknown level yields a size of 0, 0 and so a
// grid of 0, 0.
void vd_tileloader_base::getLevelTileCounts(vd_size_pair* out, int level, vd_imageKey key) {
    if (!out)
        return;
    vd_size_pair size, tile;
    getLevelSize(&size, level, key);
    getTileSize(&tile, key);
    *out = tileGridOf(size, tile);
}
