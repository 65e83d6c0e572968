// A base-level tile assembled from pieces of several images. Each piece that overlaps the
// tile registers the area it will paint; a piece with a higher index lies on top, so it
// takes its area away from the pieces below. The tile is complete once every registered
// area has been painted, whatever order the pieces arrive in.
#pragma once

#include <map>

#include "core/rect.h"
#include "engine/zoom_tile.h"

class vd_partial_tile : public vd_zoom_tile {
public:
    explicit vd_partial_tile(vd_size tileSize = {256, 256});

    // Registers the area rect (tile coordinates) of piece index. An empty rect changes
    // nothing (true); an index already registered gives false.
    bool registerPiece(int index, const vd_rect& rect);
    // Paints what is left of piece index's area from source: the source pixel for tile
    // pixel (x, y) is (offset + (x, y) - rect's origin), rect being the area the piece was
    // registered with, clipped to the source. The pixels are made at the tile size in the
    // fill value on the first piece. False for no source, an index not registered or a
    // refused copy; true for an empty rect.
    bool placePiece(vd_image_container_base* source, int offsetX, int offsetY,
                    const vd_rect& rect, int index);
    // True when nothing registered is left to paint; the incomplete flag is then cleared.
    bool isComplete();

    void setFillValue(uint8_t value) { fill_ = value; }
    uint8_t getFillValue() const { return fill_; }
    vd_size getTileSize() const { return tileSize_; }
    // The area piece index still has to paint (empty when it is not registered).
    vd_rect_list regionOf(int index) const;

private:
    uint8_t fill_ = 255;
    std::map<int, vd_rect_list> regions_;
    vd_size tileSize_;
};

// A new partial tile with one reference; its incomplete flag is set.
bool createPartialTile(vd_ptr<vd_partial_tile>* out, vd_size tileSize = {256, 256});
