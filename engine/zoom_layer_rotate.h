// A stage in front of the level chain that turns every source tile a quarter turn
// counterclockwise before the base level sees it. The base level gets the turned image:
// width and height exchanged, source column c becoming turned row C - 1 - c.
//
// When the source width is not a multiple of the tile width (F = width mod tile width
// left over), the turned image starts F rows below a tile boundary of the turned grid, so
// every turned tile straddles two grid tiles of its column. The stage then cuts each turned
// tile into a top part (grid tile rows 0 to F - 1) and a bottom part (rows F on) and
// gathers the parts in partial quads until each grid tile is whole.
#pragma once

#include <list>

#include "engine/tile_quad.h"
#include "engine/zoom_layer.h"

// A 2 x 2 quad whose tiles arrive in two parts each. Part codes: 1 and 2 the top and
// bottom part of the top-left tile, 4 and 8 of the top-right, 16 and 32 of the bottom-right,
// 64 and 128 of the bottom-left.
class vd_tileQuadPartial : public vd_tileQuadBase {
public:
    static constexpr int kAllParts = 255;
    static constexpr int kLeftTiles = 195;       // last turned column, when it is even
    static constexpr int kTopTilesTop = 5;       // last turned row, when it is even
    static constexpr int kTopLeftTile = 3;       // both

    // Code of the top (or bottom) part of the grid tile at (x, y).
    static int partCode(int x, int y, bool bottom);

    bool accepts(int x, int y, int code) const {
        return boundsContain(x, y) && !(presentMask_ & code);
    }
    // Opens the quad around the grid tile at (x, y) with the parts it expects.
    void open(int x, int y, int z, int expectedMask);
    // Copies rows [fromRow, fromRow + rows) of turned into rows [toRow, toRow + rows) of the
    // grid tile at (x, y), which starts as a copy of turned when the quad lacks it.
    bool takePart(vd_zoom_tile_base* turned, int x, int y, int code, int fromRow, int toRow,
                  int rows);
};

class vd_zoom_layer_rotate : public vd_zoom_layer {
public:
    // Turns the tile (its position is the source grid's) and passes it, or its parts, on.
    // False for a tile without a pixel buffer or when the next level refused a tile.
    bool addTile(vd_zoom_tile_base* tile, vd_raw_tile* twin) override;
    // Outputs every open partial quad with the parts it has, then flushes the chain.
    void flushQuads() override;

    // The base level of the chain, which takes the turned tiles.
    void setNextLevel(vd_zoom_layer* next) { linkNextLevel(next); }
    size_t openPartialQuadCount() const { return partialQuads_.size(); }

private:
    // Size of a turned grid tile: source tile height wide, source tile width high.
    vd_size turnedTileSize() const { return {getTileSize().height, getTileSize().width}; }
    int expectedMaskFor(int x, int y) const;
    bool offerPart(vd_zoom_tile_base* turned, int x, int y, bool bottom, int fromRow,
                   int toRow, int rows);
    bool outputQuad(vd_tileQuadPartial& quad);

    std::list<vd_tileQuadPartial> partialQuads_;
};

// A new stage with one reference.
bool createZoomLayerRotate(vd_ptr<vd_zoom_layer_rotate>* out);
