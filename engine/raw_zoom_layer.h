// Compressed-domain levels: a chain that re-tiles JPEG source tiles the base level cannot
// take (tiles that are not square) without decoding them. The first level cuts each tile
// into 16 x 16 pieces (or halves), the levels after it merge the pieces 2 x 2 on their
// coefficients until the tiles reach the target size, and the last level decodes its tiles
// into the base level, each decoded tile carrying its compressed form as the raw twin.
//
// Fed from one thread (the driver's feeder); each level's lock is held for an add, and an
// add that passes tiles on takes the next level's lock while holding its own, always in
// chain order.
#pragma once

#include <list>
#include <mutex>

#include "codecs/tile_decoder.h"
#include "core/rawtile.h"
#include "core/refcount.h"
#include "engine/tile_quad.h"
#include "engine/zoom_layer.h"

class vd_raw_zoom_layer : public vd_refcount {
public:
    vd_raw_zoom_layer() = default;
    vd_raw_zoom_layer(const vd_raw_zoom_layer&) = delete;
    vd_raw_zoom_layer& operator=(const vd_raw_zoom_layer&) = delete;

    // These act on this level and every level behind it.
    void setTileDecoderAll(vd_tileDecoder_base* decoder);
    void setBaseLevelAll(vd_zoom_layer* level);
    void releaseChain();
    vd_size lastTileSize() const;
    // Outputs the open quads of every level, in chain order; false when one could not be
    // output (its tiles are then missing from the base level).
    bool flushQuads();

    void setImageSize(int width, int height);
    void setTileSize(int width, int height);
    void setTargetTileSize(int width, int height);
    // Adds the levels behind this one: 16 x 16 pieces of a tile whose sides are multiples
    // of 16, halves of other non-square tiles, then square tiles doubled until they reach
    // the target. True also when the chain ends on a tile that is not square (the caller
    // then finds the last tile size unusable).
    bool buildChain();
    // One compressed tile at (x, y) of this level. Tiles outside the level's grid (the
    // parts of edge tiles past the image) are dropped.
    bool addRawTile(int x, int y, vd_raw_tile* raw);

    vd_raw_zoom_layer* getNextLevel() const { return next_.get(); }
    vd_size getTileSize() const { return tile_; }
    int getColumns() const { return columns_; }
    int getRows() const { return rows_; }
    int getRawLevelIndex() const { return rawIndex_; }

private:
    void computeGrid();
    bool isMergingLevel() const;
    bool addLocked(int x, int y, vd_raw_tile* raw);
    bool outputQuad(vd_tileQuad& quad);
    bool decodeIntoBase(int x, int y, vd_raw_tile* raw);

    std::mutex lock_;
    vd_size target_{240, 240};
    vd_size image_{};
    vd_size tile_{};
    int columns_ = 0;
    int rows_ = 0;
    int rawIndex_ = 0;
    vd_ptr<vd_zoom_layer> base_;
    std::list<vd_tileQuad> quads_;
    vd_ptr<vd_raw_zoom_layer> next_;
    vd_ptr<vd_tileDecoder_base> decoder_;
    // Decodes the last level's tiles whole: the source's decoder would cut them as tiles
    // of the source's own grid.
    vd_ptr<vd_tileDecoder_base> wholeDecoder_;
};

// A new level with the defaults, holding one reference.
bool createRawZoomLayer(vd_ptr<vd_raw_zoom_layer>* out);
