// The codec interface of compressed source tiles: decode to pixels, and the lossless
// transforms (merge, halves, 16 x 16 pieces, crop, quarter turns) that let levels be built
// from JPEG tiles without decoding them.
#pragma once

#include <cstdint>
#include <vector>

#include "core/imagecontainer.h"
#include "core/rawtile.h"
#include "core/refcount.h"

class vd_stream;

// One 16 x 16 piece of a split tile, at its column and row in the piece grid.
struct vd_raw_tile_piece {
    int x = 0;
    int y = 0;
    vd_ptr<vd_raw_tile> tile;
};

class vd_tileDecoder_base : public vd_refcount {
public:
    // (0, 0) for a null stream or unreadable data.
    virtual vd_size getStreamImageSize(vd_stream* stream) = 0;
    virtual bool isReady() = 0;
    virtual bool canTranscode(vd_raw_tile* raw) = 0;
    virtual bool splitRawTile(int column, int row, std::vector<vd_raw_tile_piece>* pieces,
                              vd_raw_tile* raw) = 0;
    virtual bool canSplitLeftRight(vd_raw_tile* raw) = 0;
    virtual bool canSplitTopBottom(vd_raw_tile* raw) = 0;
    virtual bool decodeRawTilePlanes(int column, int row, int level, const uint8_t* bytes,
                                     uint32_t length, vd_image_container_base* y,
                                     vd_image_container_base* cb,
                                     vd_image_container_base* cr) = 0;
    virtual bool decodeRawTile(int column, int row, int level, const uint8_t* bytes,
                               uint32_t length, vd_image_container_base* container) = 0;
    // Crops to the top-left `size` of the tile; a tile already of that size is copied.
    virtual bool reencodeRawTile(vd_raw_tile* raw, vd_ptr<vd_raw_tile>* out, vd_size size) = 0;
    virtual bool splitRawTileTopBottom(vd_raw_tile* raw, vd_ptr<vd_raw_tile>* top,
                                       vd_ptr<vd_raw_tile>* bottom) = 0;
    virtual bool splitRawTileLeftRight(vd_raw_tile* raw, vd_ptr<vd_raw_tile>* left,
                                       vd_ptr<vd_raw_tile>* right) = 0;
    // turn 0: 90 degrees clockwise, 1: 180, 2: 270; anything else copies.
    virtual bool rotateRawTile(vd_raw_tile* raw, int turn, vd_ptr<vd_raw_tile>* out) = 0;
    // Missing tiles are null; the top-left is required.
    virtual bool mergeRawTiles(vd_raw_tile* topLeft, vd_raw_tile* topRight,
                               vd_raw_tile* bottomLeft, vd_raw_tile* bottomRight,
                               vd_ptr<vd_raw_tile>* out) = 0;
};
