// What a tile loader over a stored pyramid of square JPEG tiles answers from its levels
// alone: the tile and level sizes, each level's grid, which tiles exist and the decoder that
// knows each level's edge tiles. The pyramid-folder and LVP readers differ only in where a
// tile's bytes are kept; each fills the levels and the tile's form when it opens.
#pragma once

#include <cstdint>
#include <vector>

#include "core/imagecontainer.h"
#include "core/loader.h"
#include "formats/pyramid_levels.h"

class vd_pyramid_tile_loader : public vd_tileloader_base {
public:
    void getTileSize(vd_size_pair* out, vd_imageKey key) override;
    void getLevelSizes(std::vector<vd_size_pair>* out, vd_imageKey key) override;
    void getLevelTileCounts(vd_size_pair* out, int level, vd_imageKey key) override;
    void getLevelSize(vd_size_pair* out, int level, vd_imageKey key) override;
    int getPixelFormat(int level, vd_imageKey key) override { return pixelFormat_; }
    bool supportsRawCopy(vd_imageKey key) override { return true; }
    bool isYCbCr(vd_imageKey key) override { return pixelFormat_ == kPixelYCbCr; }
    bool hasJPEGorJ2KTiles(vd_imageKey key) override { return true; }
    bool hasJPEGTiles(vd_imageKey key) override { return true; }
    bool createTileDecoder(vd_ptr<vd_tileDecoder_base>* out, vd_imageKey key) override;
    int getCompression(vd_imageKey key) override { return 7; }
    int getSubsampling(vd_imageKey key) override { return subsampling_; }
    int getQuality(vd_imageKey key) override;
    // Inside the grid of a level the pyramid has, for the single image.
    bool isValidTile(int x, int y, int level, vd_imageKey key) override;

protected:
    int32_t tileSize_ = 0;
    // Full resolution first.
    std::vector<vd_pyramid_level> levels_;
    int pixelFormat_ = kPixelFormatUnknown;
    int subsampling_ = kSubsamplingUnknown;
};
