// Quads: the 2 x 2 groups in which every level collects its tiles. A complete quad is saved
// and then merged into one buffer of twice the tile size and halved into one tile of the
// next level; on levels that only re-tile, a quad may pair two tiles without resampling.
#pragma once

#include <cstdint>

#include "core/rawtile.h"
#include "engine/zoom_tile.h"

class vd_zoom_layer;

// How a quad of a re-tiling level groups its tiles.
enum vd_pairing_mode : int {
    kPairingNone = 0,          // ordinary 2 x 2 quad
    kPairingVertical = 1,      // rows y and y + 1 of one column into one tile twice as high
    kPairingHorizontal = 2,    // columns x and x + 1 of one row into one tile twice as wide
    kPairingVerticalLast = 3,  // last row: every tile alone in a tile twice as high
    kPairingHorizontalLast = 4,  // last column: every tile alone in a tile twice as wide
};

// How four tiles are reduced into one tile of the next level.
enum vd_resample_code : int {
    kResampleLinear = 1,
    kResampleCubic = 2,  // B = 1, C = 0; the default
    kResampleLanczos = 3,
    kResampleBSpline = 4,
    kResampleCatmullRom = 5,
    kResampleCubicB05C03 = 6,
    kResampleCubicSharpened = 7,  // YCbCr: tent reduction, then the Y plane sharpened
    kResampleSuper = 8,           // 5 x 5 Gaussian pyramid reduction
};

class vd_tileQuadBase {
public:
    vd_tileQuadBase() = default;
    // Copies take a reference to each tile: a level keeps its quads by value.
    vd_tileQuadBase(const vd_tileQuadBase&) = default;
    vd_tileQuadBase& operator=(const vd_tileQuadBase&) = default;
    virtual ~vd_tileQuadBase() = default;

    virtual bool addTile(vd_zoom_tile_base* tile);
    virtual int tileCount() const;
    virtual bool hasTopLeft() const { return bool(tiles_[0]); }
    virtual bool isComplete() const { return presentMask_ == expectedMask_; }
    virtual bool accepts(const vd_zoom_tile_base* tile) const;
    virtual void releaseTiles();
    // The tiles side by side in one buffer of the quad's allocated size (not resampled).
    virtual bool generateMergedOutput(vd_tile_ptr* out, bool release);
    virtual bool generateMergedOutputYCbCr(vd_tile_ptr* out, bool release);
    // The tiles side by side in a new tile on the next level, for a caller that halves it
    // itself: chroma planes of an odd side get one more column or row (see mergeInto).
    bool generateMergedForHalving(vd_tile_ptr* out);

    bool padTiles(vd_size tileSize, bool cropBack);
    // Hands the tiles to level's addTile (no twins), top-left, top-right, bottom-left,
    // bottom-right, and lets go of them. Every tile is offered; false when the level
    // refused any of them. True without a level.
    bool forwardTiles(vd_zoom_layer* level);
    // output->saveTile for each stored tile, top-left, top-right, bottom-left, bottom-right;
    // false without an output and at the first refusal.
    bool saveTiles(vd_zoomoutput_base* output);
    // The tile of the next level: merged and halved with the resample code.
    bool createResult(vd_tile_ptr* out, int resampleCode, bool release);
    bool generateYCbCrOutput(vd_tile_ptr* out, int resampleCode);
    // createResult for a quad that will never complete: missing positions are filled.
    bool createPartialResult(vd_tile_ptr* out, int resampleCode, bool release, int fillValue);

    // Visible and allocated size of the quad for a pixel type (a plane type for YCbCr).
    vd_size visibleSize(int type) const;
    vd_size allocatedSize(int type) const;

    int getPresentMask() const { return presentMask_; }
    int getExpectedMask() const { return expectedMask_; }
    void setExpectedMask(int mask) { expectedMask_ = mask; }
    int getFirstColumn() const { return firstColumn_; }
    int getLastColumn() const { return lastColumn_; }
    int getFirstRow() const { return firstRow_; }
    int getLastRow() const { return lastRow_; }
    bool boundsContain(int x, int y) const {
        return x >= firstColumn_ && x <= lastColumn_ && y >= firstRow_ && y <= lastRow_;
    }
    int getLevel() const { return level_; }
    void setLevel(int level) { level_ = level; }
    // The tile at a position code (1, 2, 4, 8), or null.
    vd_zoom_tile_base* tileAt(int position) const;

protected:
    static int slotOf(int position);
    // Sets the bounds from the first position placed in the quad; false for a bad code.
    bool setBoundsFrom(int position, int x, int y);
    // Merges into target's own buffers (created or reused at the quad's allocated size).
    // With evenChroma, chroma planes of an odd allocated side get one more column or row,
    // so that halving them rounds up: a halved odd chroma side keeps its last sample.
    bool mergeInto(vd_zoom_tile_base* target, bool evenChroma = false);
    bool incompleteTiles() const;
    // Sets tile's position to the one the quad takes on the next level.
    void placeAtParent(vd_zoom_tile_base* tile) const;
    // Merges the tiles into merged, placed on the next level, and hands it out; with
    // release the quad lets go of its tiles.
    bool mergeIntoOutput(const vd_tile_ptr& merged, vd_tile_ptr* out, bool release);

    vd_tile_ptr tiles_[4];  // top-left, top-right, bottom-left, bottom-right
    int32_t presentMask_ = 0;
    int32_t expectedMask_ = 15;
    int32_t firstColumn_ = -1;
    int32_t lastColumn_ = -1;
    int32_t firstRow_ = -1;
    int32_t lastRow_ = -1;
    int32_t level_ = 0;
};

class vd_tileQuad : public vd_tileQuadBase {
public:
    vd_tileQuad() = default;
    vd_tileQuad(const vd_tileQuad&) = default;
    vd_tileQuad& operator=(const vd_tileQuad&) = default;

    bool addTile(vd_zoom_tile_base* tile) override;
    int tileCount() const override;
    bool accepts(const vd_zoom_tile_base* tile) const override;
    void releaseTiles() override;
    bool generateMergedOutput(vd_tile_ptr* out, bool release) override;

    bool addTileWithRaw(vd_zoom_tile_base* tile, vd_raw_tile* twin);
    bool acceptsPosition(int x, int y) const;
    bool addRawTile(int x, int y, vd_raw_tile* twin);
    vd_raw_tile* twinAt(int position) const;

    int getPairingMode() const { return pairingMode_; }
    void setPairingMode(int mode) { pairingMode_ = mode; }

private:
    bool generatePairOutput(vd_tile_ptr* out, bool release);

    vd_ptr<vd_raw_tile> twins_[4];
    int32_t pairingMode_ = kPairingNone;
};
