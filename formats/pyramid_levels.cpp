/*
 * Builds each pyramid level's size, tile grid and edge tile size by halving until one tile holds a
 * level, and numbers tiles from either end of the chain. derivePyramidLevels must fill a level
 * first; pyramidTileSize and pyramidFrameFits only read it.
 */
#include "formats/pyramid_levels.h"

#include <algorithm>

bool derivePyramidLevels(int32_t width, int32_t height, int32_t tileSize,
                         std::vector<vd_pyramid_level>* levels, int64_t* totalTiles,
                         bool halveUp) {
    if (!levels || width < 1 || height < 1 || tileSize < 1)
        return false;
    levels->clear();
    int64_t total = 0;
    int32_t w = width, h = height;
    for (;;) {
        vd_pyramid_level level;
        level.size = {w, h};
        const bool last = w <= tileSize && h <= tileSize;
        if (last) {
            level.grid = {1, 1};
            level.edge = {w, h};
        } else {
            // With tile 256: 1000x600 gives grid 4x3 and edges 232x88 (1000 % 256, 600 % 256),
            // then 500x300 gives 2x2 and 244x44, then 250x150 fits one tile and ends the chain.
            level.grid = {int32_t((int64_t(w) + tileSize - 1) / tileSize),
                          int32_t((int64_t(h) + tileSize - 1) / tileSize)};
            level.edge = {w % tileSize ? w % tileSize : tileSize,
                          h % tileSize ? h % tileSize : tileSize};
        }
        level.tiles = int64_t(level.grid.width) * level.grid.height;
        level.largerTiles = total;
        total += level.tiles;
        levels->push_back(level);
        if (last)
            break;
        // A side of 1 stays 1 when rounding down; rounding up turns 1001 into 501 instead of 500.
        w = halveUp ? int32_t((int64_t(w) + 1) / 2) : std::max(1, w / 2);
        h = halveUp ? int32_t((int64_t(h) + 1) / 2) : std::max(1, h / 2);
    }
    // Needs the final total: in the example above, 12, 4 and 1 tiles give largerTiles 0, 12, 16
    // and smallerTiles 5, 1, 0.
    for (vd_pyramid_level& level : *levels)
        level.smallerTiles = total - level.largerTiles - level.tiles;
    if (totalTiles)
        *totalTiles = total;
    return true;
}

vd_size_pair pyramidTileSize(const vd_pyramid_level& level, int32_t tileSize, int x, int y) {
    return {x + 1 == level.grid.width ? level.edge.width : tileSize,
            y + 1 == level.grid.height ? level.edge.height : tileSize};
}

bool pyramidFrameFits(const vd_pyramid_level& level, int32_t tileSize, int width, int height) {
    // A one-tile level's full frame is the level itself, so only its own size fits; a 4x3 grid
    // with edges 232x88 takes widths 256 or 232 and heights 256 or 88.
    const bool single = level.grid.width == 1 && level.grid.height == 1;
    const int32_t fullW = single ? level.edge.width : tileSize;
    const int32_t fullH = single ? level.edge.height : tileSize;
    return (width == fullW || width == level.edge.width) &&
           (height == fullH || height == level.edge.height);
}
