// The levels of a stored pyramid, derived from the full-resolution size and the tile size
// exactly as the level chain builds them when it writes the pyramid: each level halves the
// one before (a side never below one pixel) until a level fits in one tile. Shared by the
// readers of pyramid folders and LVP files, which store no level list of their own.
#pragma once

#include <cstdint>
#include <vector>

#include "core/loader.h"

struct vd_pyramid_level {
    vd_size_pair size;
    vd_size_pair grid;  // columns, rows
    vd_size_pair edge;  // width of the last column's tiles, height of the last row's
    int64_t tiles = 0;          // columns x rows
    int64_t largerTiles = 0;    // tiles of all larger levels (numbering from full resolution)
    int64_t smallerTiles = 0;   // tiles of all smaller levels (numbering from one tile)
};

// Fills levels (full resolution first) and the total tile count. False when a side or the
// tile size is below 1. The chain halves rounding down; with halveUp, rounding up, as some
// other tilers make their smaller levels (each side then within one pixel of the other's).
bool derivePyramidLevels(int32_t width, int32_t height, int32_t tileSize,
                         std::vector<vd_pyramid_level>* levels, int64_t* totalTiles,
                         bool halveUp = false);

// The expected pixel size of tile (x, y) of a level: the tile size, or the edge size in the
// last column and row.
vd_size_pair pyramidTileSize(const vd_pyramid_level& level, int32_t tileSize, int x, int y);

// A tile's stored frame may be the level's full tile size or its edge size along each
// side; anything else is not a tile of this pyramid.
bool pyramidFrameFits(const vd_pyramid_level& level, int32_t tileSize, int width, int height);
