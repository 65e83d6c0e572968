/*
 * Answers the tile-loader queries for a pyramid of square JPEG tiles from the levels and pixel
 * form a subclass fills when it opens. Level queries index levels_ by level number, full
 * resolution first. The tile decoder gets the same per-level grids and edge sizes, so the loader
 * and the decoder agree on every level's geometry.
 */
#include "formats/pyramid_tile_loader.h"

#include "codecs/jpeg_tile_decoder.h"
#include "core/output.h"
#include "core/stock.h"

void vd_pyramid_tile_loader::getTileSize(vd_size_pair* out, vd_imageKey) {
    if (out)
        *out = {tileSize_, tileSize_};
}

void vd_pyramid_tile_loader::getLevelSizes(std::vector<vd_size_pair>* out, vd_imageKey) {
    if (!out)
        return;
    out->clear();
    for (const vd_pyramid_level& l : levels_)
        out->push_back(l.size);
}

void vd_pyramid_tile_loader::getLevelTileCounts(vd_size_pair* out, int level, vd_imageKey) {
    // A level outside the list yields a default-constructed size; nothing reports the miss.
    if (out)
        *out = level >= 0 && size_t(level) < levels_.size() ? levels_[size_t(level)].grid
                                                           : vd_size_pair{};
}

void vd_pyramid_tile_loader::getLevelSize(vd_size_pair* out, int level, vd_imageKey) {
    if (out)
        *out = level >= 0 && size_t(level) < levels_.size() ? levels_[size_t(level)].size
                                                           : vd_size_pair{};
}

int vd_pyramid_tile_loader::getQuality(vd_imageKey) { return vd_stock::kQuality; }

bool vd_pyramid_tile_loader::isValidTile(int x, int y, int level, vd_imageKey key) {
    // Checked before indexing levels_, so negative coordinates or levels, and keys the base does
    // not accept, never reach the grid lookup.
    if (x < 0 || y < 0 || level < 0 || !singleImageKeyAccepted(key) ||
        size_t(level) >= levels_.size())
        return false;
    const vd_size_pair grid = levels_[size_t(level)].grid;
    return x < grid.width && y < grid.height;
}

bool vd_pyramid_tile_loader::createTileDecoder(vd_ptr<vd_tileDecoder_base>* out,
                                               vd_imageKey key) {
    if (!out || !singleImageKeyAccepted(key))
        return false;
    vd_TIFFJPEGTileDecoder* decoder = createTIFFJPEGTileDecoder();
    if (!decoder)
        return false;
    decoder->tileWidth = decoder->tileHeight = tileSize_;
    // Entry i of both lists describes level i, so the decoder knows the size of each level's
    // last-column and last-row tiles.
    for (const vd_pyramid_level& l : levels_) {
        decoder->edgeSizes.push_back({l.edge.width, l.edge.height});
        decoder->tileCounts.push_back({l.grid.width, l.grid.height});
    }
    // Every tile is decoded into planes of the level's sampling, whatever its own.
    if (pixelFormat_ == kPixelYCbCr && subsampling_ >= kSubsampling444 &&
        subsampling_ <= kSubsampling420)
        decoder->planeSampling = subsampling_;
    out->attach(decoder);
    return true;
}
