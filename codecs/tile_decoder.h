// The tile codec interface: decode a compressed tile into a pixel buffer or into Y, Cb and
// Cr planes, and transform JPEG tiles without decoding them. Implemented by the JPEG tile
// decoder (every operation) and the JPEG 2000 tile decoder (sizes and edge-cropped buffers).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/rawtile.h"
#include "core/refcount.h"

class vd_image_container_base;
class vd_stream;

// One piece cut from a tile: its position on the grid of the level it goes to.
struct vd_raw_tile_piece {
    int x = 0;
    int y = 0;
    vd_ptr<vd_raw_tile> tile;
};
using vd_raw_tile_pieces = std::vector<vd_raw_tile_piece>;

class vd_tileDecoder_base : public virtual vd_refcount {
public:
    // The pixel size in the stream's header, the stream rewound to 0 before and after;
    // (0, 0) for a null stream or unreadable data.
    virtual void getStreamImageSize(vd_stream* stream, int* width, int* height) = 0;
    virtual bool isReady() = 0;
    // True when the tile's coefficients can be merged and split losslessly.
    virtual bool canTranscode(vd_raw_tile* tile) = 0;
    // Cuts a tile into 16x16-pixel tiles, positioned from the tile's own column and row.
    virtual bool splitRawTile(int column, int row, vd_raw_tile_pieces* pieces,
                              vd_raw_tile* tile) = 0;
    virtual bool canSplitLeftRight(vd_raw_tile* tile) = 0;
    virtual bool canSplitTopBottom(vd_raw_tile* tile) = 0;
    virtual bool decodeRawTilePlanes(int column, int row, int level, const uint8_t* bytes,
                                     uint32_t length, vd_image_container_base* y, vd_image_container_base* cb,
                                     vd_image_container_base* cr) = 0;
    virtual bool decodeRawTile(int column, int row, int level, const uint8_t* bytes,
                               uint32_t length, vd_image_container_base* container) = 0;
    // Why the last decodeRawTile or decodeRawTilePlanes failed, in the decoder's or its
    // library's words ("Unsupported JPEG data precision 12"); empty when it did not fail or
    // the decoder cannot say.
    virtual std::string lastFailure() { return {}; }
    // Crops the tile to the top-left width x height without loss.
    virtual bool reencodeRawTile(vd_raw_tile* tile, vd_ptr<vd_raw_tile>* out, int width,
                                 int height) = 0;
    virtual bool splitRawTileTopBottom(vd_raw_tile* tile, vd_ptr<vd_raw_tile>* top,
                                       vd_ptr<vd_raw_tile>* bottom) = 0;
    virtual bool splitRawTileLeftRight(vd_raw_tile* tile, vd_ptr<vd_raw_tile>* left,
                                       vd_ptr<vd_raw_tile>* right) = 0;
    // turn 0: 90 degrees clockwise, 1: 180, 2: 270; anything else re-codes unchanged.
    virtual bool rotateRawTile(vd_raw_tile* tile, int turn, vd_ptr<vd_raw_tile>* out) = 0;
    // Said by a loader that decodes quads of a file's tiles merged into one: frames up to
    // twice the file's tile each way are then expected, while every tile merged must still
    // fit the file's tile.
    virtual void expectMergedQuads() {}
    // Any of the last three may be null (a quad at the right or bottom edge).
    virtual bool mergeRawTiles(vd_raw_tile* topLeft, vd_raw_tile* topRight,
                               vd_raw_tile* bottomLeft, vd_raw_tile* bottomRight,
                               vd_ptr<vd_raw_tile>* out) = 0;
};
