// Cutting strips one tile high into the tiles of the base level. The strip path reads a
// source top to bottom in such strips (from a strip reader, or a tile reader through
// vd_zoomloader) and hands every tile to the level chain.
#pragma once

#include <functional>
#include <vector>

#include "core/imagecontainer.h"
#include "engine/zoom_tile.h"

// Where the tiles of one strip go: strip row s of level z (every tile column of the row).
struct vd_strip_position {
    int row = 0;
    int level = 0;
};

// One tile per tile column of an interleaved strip (strip rows at most the tile height).
// RGBA and grey strips give RGBA and grey tiles; every other strip type is converted to
// RGB. Each tile has the full tile size with the strip's region in its top-left corner and
// zeros beyond. Stops early (and returns what it made) when cancelled() says so; false when
// the strip is unusable or a tile could not be made.
bool splitStripRGB(vd_image_container_base* strip, vd_strip_position position,
                   vd_size imageSize, vd_size tileSize, std::vector<vd_tile_ptr>* tiles,
                   const std::function<bool()>& cancelled = {});

// The same for a strip of three planes at the given chroma subsampling. Each plane of a
// tile is made at the full (chroma) tile size, the region copied to its top-left corner,
// the rest filled by repeating the region's last column and last row, and the visible size
// then cut to the region.
bool splitStripYCbCr(vd_image_container_base* y, vd_image_container_base* cb,
                     vd_image_container_base* cr, vd_strip_position position, int subsampling,
                     vd_size imageSize, vd_size tileSize, vd_size chromaTileSize,
                     std::vector<vd_tile_ptr>* tiles,
                     const std::function<bool()>& cancelled = {});
