// The tile codec for JPEG 2000 raw tiles (TIFF compressions 33003 and 33005): each tile is
// a codestream of its own, decoded whole through the JPEG 2000 decoder into RGB pixels or
// Y, Cb, Cr planes. None of the coefficient-domain operations apply.
#pragma once

#include <vector>

#include "codecs/tile_decoder.h"
#include "core/imagecontainer.h"
#include "core/output.h"

class vd_TIFFJ2KTileDecoder : public vd_tileDecoder_base {
public:
    // (Xsiz - XOsiz, Ysiz - YOsiz) of a bare codestream (a JP2 box structure gives 0, 0);
    // the stream rewound to 0 before and after.
    void getStreamImageSize(vd_stream* stream, int* width, int* height) override;
    bool isReady() override { return true; }
    bool canTranscode(vd_raw_tile*) override { return false; }
    bool splitRawTile(int, int, vd_raw_tile_pieces*, vd_raw_tile*) override { return false; }
    bool canSplitLeftRight(vd_raw_tile*) override { return false; }
    bool canSplitTopBottom(vd_raw_tile*) override { return false; }
    // The tile's Y, Cb, Cr components, each at its own size; false for tiles that hold
    // R, G, B (compression 33005, or a codestream whose component transform is on).
    bool decodeRawTilePlanes(int column, int row, int level, const uint8_t* bytes,
                             uint32_t length, vd_image_container_base* y,
                             vd_image_container_base* cb, vd_image_container_base* cr) override;
    // The tile as RGB, cut to the level's edge size in the last column and row.
    bool decodeRawTile(int column, int row, int level, const uint8_t* bytes, uint32_t length,
                       vd_image_container_base* container) override;
    bool reencodeRawTile(vd_raw_tile*, vd_ptr<vd_raw_tile>*, int, int) override { return false; }
    bool splitRawTileTopBottom(vd_raw_tile*, vd_ptr<vd_raw_tile>*, vd_ptr<vd_raw_tile>*) override {
        return false;
    }
    bool splitRawTileLeftRight(vd_raw_tile*, vd_ptr<vd_raw_tile>*, vd_ptr<vd_raw_tile>*) override {
        return false;
    }
    bool rotateRawTile(vd_raw_tile*, int, vd_ptr<vd_raw_tile>*) override { return false; }
    bool mergeRawTiles(vd_raw_tile*, vd_raw_tile*, vd_raw_tile*, vd_raw_tile*,
                       vd_ptr<vd_raw_tile>*) override {
        return false;
    }

    // Set by the loader that creates the decoder.
    int decoderChoice = 0;  // the settings object's JPEG 2000 decoder choice
    // The TIFF compression of the level's tiles: 33003 tiles hold Y, Cb, Cr, 33005 tiles
    // R, G, B. A codestream whose own component transform is on decodes to R, G, B either way.
    int compression = kCompressionJpeg2000;
    // Tile size 0: decoded tiles are not cut.
    int tileWidth = 0;
    int tileHeight = 0;
    std::vector<vd_size> edgeSizes;   // per level: last column's width, last row's height
    std::vector<vd_size> tileCounts;  // per level: columns, rows
};

// A new decoder holding one reference: compression 33003, tile size 0, no level tables.
vd_TIFFJ2KTileDecoder* createTIFFJ2KTileDecoder();
bool createTIFFJ2KTileDecoder2(vd_ptr<vd_tileDecoder_base>* out);
