// One level of the pyramid under construction. The levels form a chain from the
// full-resolution base level down to the level that fits in one tile; every level collects
// its tiles in 2 x 2 quads, saves a complete quad through the output and hands its reduced
// result to the next level. A level whose tiles do not have the shape the pyramid needs is
// a skip level: it writes nothing and only re-tiles into the next level's tile size.
#pragma once

#include <cstdint>
#include <list>

#include "codecs/tile_decoder.h"
#include "core/imagecontainer.h"
#include "core/output.h"
#include "core/rawtile.h"
#include "core/refcount.h"
#include "engine/tile_quad.h"
#include "engine/zoom_tile.h"

class vd_halving_pool;

class vd_zoom_layer : public vd_refcount {
public:
    vd_zoom_layer() = default;
    vd_zoom_layer(const vd_zoom_layer&) = delete;
    vd_zoom_layer& operator=(const vd_zoom_layer&) = delete;

    // Places a tile of this level (or passes one of a smaller level on); false when a quad
    // it completed could not be output or a split failed. The twin, when valid, is the
    // tile's compressed form, which the output may write instead of re-encoding.
    virtual bool addTile(vd_zoom_tile_base* tile, vd_raw_tile* twin);
    // Builds the chain of smaller levels down to the single-tile level. With expandMinimum
    // the levels at most 1024 x 768 get a 1024 x 1024 minimum tile.
    virtual bool buildPyramid(bool expandMinimum);
    // Outputs every open quad with the tiles it has, this level first, then the smaller.
    virtual void flushQuads();

    // Setters of this level that recompute its geometry.
    bool setTileSize(int width, int height);
    bool setMinTileSize(int width, int height);
    bool setMaxTileSize(int width, int height);
    bool setImageSize(int width, int height);
    void setOutput(vd_zoomoutput_base* output);

    // Setters of this level and every smaller one.
    void setForceFitAll(bool on);
    void setCropEdgeTilesAll(bool on);
    void setPadEdgeTilesAll(bool on);
    void setResampleCodeAll(int code);
    void setTileDecoderAll(vd_tileDecoder_base* decoder);
    void setQualityRamp(double firstQuality, double step);
    // Complete quads of this level and every smaller one are reduced on the pool's threads
    // (none: in the thread that feeds the chain). The pool must outlive its use here, and
    // the chain is then fed by one thread only.
    void setHalvingPoolAll(vd_halving_pool* pool);

    bool computeGeometry();
    bool isSquareUndersized() const;
    int qualityOfLevel(int index) const;
    int tileGroupIndex(int x, int y) const;
    int64_t countWrittenTiles() const;
    void releaseChain();

    // The tile size the next level gets: this level's, or on a skip level the size its
    // tiles are regrouped into.
    vd_size nextTileSize() const;

    // Composite-source path: placing without output, placing with output of completed
    // quads only, output of quads that will never complete, and flushing by row bands.
    bool addTileCollect(vd_zoom_tile_base* tile, std::list<vd_tileQuad>* collected);
    bool addTileDirect(vd_zoom_tile_base* tile, int fillValue);
    bool doPartialQuadOutput(vd_tileQuad& quad, int fillValue);
    void flushEdgeQuads(int fillValue, int rowLimit, int count);

    bool doQuadOutput(vd_tileQuad& quad);

    vd_zoom_layer* getNextLevel() const { return next_.get(); }
    vd_zoomoutput_base* getOutput() const { return output_.get(); }
    // The level's output with a reference of the caller's; false when it has none.
    bool getOutput(vd_ptr<vd_zoomoutput_base>* out) const;
    vd_tileDecoder_base* getTileDecoder() const { return decoder_.get(); }
    int getLevelIndex() const { return levelIndex_; }
    int getQuality() const { return quality_; }
    int getResampleCode() const { return resampleCode_; }
    bool getPadEdgeTiles() const { return padEdgeTiles_; }
    bool getCropEdgeTiles() const { return cropEdgeTiles_; }
    bool getForceFit() const { return forceFit_; }
    bool isSkipLevel() const { return skipLevel_; }
    vd_size getImageSize() const { return {imageWidth_, imageHeight_}; }
    vd_size getTileSize() const { return {tileWidth_, tileHeight_}; }
    vd_size getMinTileSize() const { return {minTileWidth_, minTileHeight_}; }
    vd_size getMaxTileSize() const { return {maxTileWidth_, maxTileHeight_}; }
    int getColumns() const { return columns_; }
    int getRows() const { return rows_; }
    vd_size getEdgeSize() const { return {edgeWidth_, edgeHeight_}; }
    int64_t getSmallerLevelTiles() const { return smallerLevelTiles_; }
    size_t openQuadCount() const { return quads_.size(); }

protected:
    // For a stage in front of a chain: the level this one hands its tiles to.
    void linkNextLevel(vd_zoom_layer* next) { next_ = next; }

private:
    friend class vd_halving_pool;

    // buildPyramid's work on the level at depth (1 for the first) of the chain.
    bool buildChain(bool expandMinimum, int depth);
    // addTile's work once the pool, if any, has given its results back.
    bool placeTile(vd_zoom_tile_base* tile, vd_raw_tile* twin);
    bool doSkipLevelQuadOutput(vd_tileQuad& quad);
    // The next level's tile for a saved quad: merged and halved, or a thin quad reduced in
    // its thin direction; an empty result when the next level leaves it out. Reads only
    // the quad and this level's settings, so any thread may run it.
    bool reduceQuad(vd_tileQuad& quad, vd_tile_ptr* out) const;
    bool reduceThinQuad(vd_tileQuad& quad, vd_tile_ptr* out) const;
    // A quad's result (made here or on the pool) to the next level; a failed reduction is
    // recorded with the quad's place. False when it had failed.
    bool passReduced(bool reduced, vd_zoom_tile_base* result, int column, int row);
    bool splitOversizeTile(vd_zoom_tile_base* tile);
    bool cutIntoSquares(vd_zoom_tile_base* tile, bool wide);
    bool cropRawTile(bool lastColumn, bool lastRow, vd_raw_tile* twin,
                     vd_ptr<vd_raw_tile>* out);
    // The visible size an edge tile is cut to (the tile size where the edge is 0).
    vd_size edgeCropSize(bool lastColumn, bool lastRow) const;
    int splitSize() const;
    void cropEdgeTile(vd_zoom_tile_base* tile);
    // Hands a tile to the next level; a refusal there is recorded on the output, since
    // nothing above this level would otherwise learn of it.
    void passDown(vd_zoom_tile_base* tile, vd_raw_tile* twin);
    void passDownDirect(vd_zoom_tile_base* tile, int fillValue);
    void recordFailure(const char* what, int x, int y, int z);
    // Expected mask and pairing mode of a new quad for the tile at (x, y).
    void prepareQuad(vd_tileQuad& quad, int x, int y) const;
    enum vd_quad_placing { kQuadRefused, kQuadDuplicate, kQuadJoined, kQuadOpened };
    // Adds tile (and twin) to the open quad that takes it, or else to a new quad at the
    // end of the list, prepared for its place (without pairing unless asked); *at is that
    // quad. A tile at a place an open quad already holds is a duplicate and goes nowhere.
    vd_quad_placing placeInQuad(vd_zoom_tile_base* tile, vd_raw_tile* twin, bool pairing,
                                std::list<vd_tileQuad>::iterator* at);
    // Takes a complete quad out of the list and outputs it.
    bool outputAndDrop(std::list<vd_tileQuad>::iterator quad);

    int32_t resampleCode_ = kResampleCubic;
    int32_t levelIndex_ = 0;
    int32_t quality_ = 60;
    int64_t smallerLevelTiles_ = 0;
    bool padEdgeTiles_ = false;
    bool cropEdgeTiles_ = true;
    bool forceFit_ = false;
    int32_t imageWidth_ = 0;
    int32_t imageHeight_ = 0;
    int32_t tileWidth_ = 0;
    int32_t tileHeight_ = 0;
    int32_t columns_ = 0;
    int32_t rows_ = 0;
    int32_t edgeWidth_ = 0;
    int32_t edgeHeight_ = 0;
    int32_t minTileWidth_ = 480;
    int32_t minTileHeight_ = 480;
    int32_t maxTileWidth_ = 640;
    int32_t maxTileHeight_ = 640;
    bool skipLevel_ = false;
    std::list<vd_tileQuad> quads_;
    vd_ptr<vd_zoom_layer> next_;
    vd_ptr<vd_zoomoutput_base> output_;
    vd_ptr<vd_tileDecoder_base> decoder_;
    vd_halving_pool* halving_ = nullptr;
};

// A new level with the defaults, holding one reference.
bool createZoomLayer(vd_ptr<vd_zoom_layer>* out);
