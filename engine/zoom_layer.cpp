#include "engine/zoom_layer.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/text.h"
#include "engine/halving_pool.h"
#include "engine/tile_pixels.h"

namespace {

// A side outside [minimum, maximum] must reach the range by doubling (from below) or by
// truncating halving (from above) without jumping over it; otherwise no regrouping of
// such tiles ever gives a level the pyramid can write.
bool sideFits(int64_t side, int64_t minimum, int64_t maximum) {
    if (side <= 0)
        return false;
    if (side < minimum) {
        while (side < minimum)
            side *= 2;
        return side <= maximum;
    }
    if (side > maximum) {
        while (side > maximum && side > 0)
            side /= 2;
        return side > 0 && side >= minimum;
    }
    return true;
}

// A written level halves the image, so no more than 32 of them stand in a chain, and a
// skip level doubles or halves a tile side, which reaches any limit from any side in at
// most 31 steps per side. A chain longer than this never ends: its limits admit no tile
// the regrouping arrives at, and it would only go round in circles.
constexpr int kMaxChainLevels = 128;

}  // namespace

bool createZoomLayer(vd_ptr<vd_zoom_layer>* out) {
    if (!out)
        return false;
    vd_zoom_layer* layer = vd_newObject<vd_zoom_layer>();
    if (!layer)
        return false;
    out->attach(layer);
    return true;
}

// ---- Geometry ------------------------------------------------------------------------

bool vd_zoom_layer::computeGeometry() {
    if (tileWidth_ <= 0 || tileHeight_ <= 0 || imageWidth_ <= 0 || imageHeight_ <= 0)
        return false;
    edgeWidth_ = imageWidth_ % tileWidth_;
    edgeHeight_ = imageHeight_ % tileHeight_;
    columns_ = int32_t((int64_t(imageWidth_) + tileWidth_ - 1) / tileWidth_);
    rows_ = int32_t((int64_t(imageHeight_) + tileHeight_ - 1) / tileHeight_);
    if (forceFit_) {
        skipLevel_ = false;
        return columns_ > 0 && rows_ > 0;
    }
    skipLevel_ = !(tileWidth_ >= minTileWidth_ && tileHeight_ >= minTileHeight_ &&
                   tileWidth_ == tileHeight_ && tileWidth_ <= maxTileWidth_ &&
                   tileHeight_ <= maxTileHeight_);
    if (skipLevel_ && (!sideFits(tileWidth_, minTileWidth_, maxTileWidth_) ||
                       !sideFits(tileHeight_, minTileHeight_, maxTileHeight_)))
        return false;
    // Written levels have square tiles: limits that no square tile meets (a minimum height
    // above the maximum width, say) leave the skip levels nothing to regroup into.
    if (skipLevel_ &&
        std::max(minTileWidth_, minTileHeight_) > std::min(maxTileWidth_, maxTileHeight_))
        return false;
    if (tileWidth_ > tileHeight_ && tileWidth_ % tileHeight_ != 0) {
        say("Unable to lumivex because tile width is not a multiple of tile height\n");
        return false;
    }
    if (tileHeight_ > tileWidth_ && tileHeight_ % tileWidth_ != 0) {
        say("Unable to lumivex because tile height is not a multiple of tile width\n");
        return false;
    }
    return columns_ > 0 && rows_ > 0;
}

bool vd_zoom_layer::setTileSize(int width, int height) {
    tileWidth_ = width;
    tileHeight_ = height;
    return computeGeometry();
}

bool vd_zoom_layer::setMinTileSize(int width, int height) {
    minTileWidth_ = width;
    minTileHeight_ = height;
    return computeGeometry();
}

bool vd_zoom_layer::setMaxTileSize(int width, int height) {
    maxTileWidth_ = width;
    maxTileHeight_ = height;
    return computeGeometry();
}

bool vd_zoom_layer::setImageSize(int width, int height) {
    imageWidth_ = width;
    imageHeight_ = height;
    return computeGeometry();
}

void vd_zoom_layer::setOutput(vd_zoomoutput_base* output) { output_ = output; }

bool vd_zoom_layer::getOutput(vd_ptr<vd_zoomoutput_base>* out) const {
    if (!out || !output_)
        return false;
    *out = output_;
    return true;
}

bool vd_zoom_layer::isSquareUndersized() const {
    return tileWidth_ == tileHeight_ &&
           (tileWidth_ < minTileWidth_ || tileHeight_ < minTileHeight_);
}

int vd_zoom_layer::splitSize() const {
    const int w = tileWidth_ > maxTileWidth_ ? tileWidth_ / 2 : 0;
    const int h = tileHeight_ > maxTileHeight_ ? tileHeight_ / 2 : 0;
    return std::max(w, h);
}

// One rule serves both the chain and the regrouping of a skip level's tiles: the next
// level's tile size is decided here, and addTile cuts, pairs or groups tiles into exactly
// that size (see splitOversizeTile and prepareQuad). Oversized sides are halved; a square
// tile doubles; a wide tile whose width already reaches the minimum pairs vertically
// (a tall one horizontally); every other non-square tile is cut into squares of its
// shorter side, which then double like any square.
vd_size vd_zoom_layer::nextTileSize() const {
    const int w = tileWidth_, h = tileHeight_;
    if (!skipLevel_)
        return {w, h};
    if (w > maxTileWidth_ || h > maxTileHeight_) {
        const int s = splitSize();
        return {w > s ? w / 2 : w, h > s ? h / 2 : h};
    }
    if (w == h)
        return {2 * w, 2 * h};
    if (w > h)
        return (w >= minTileWidth_ && h < minTileHeight_) ? vd_size{w, 2 * h} : vd_size{h, h};
    return (h >= minTileHeight_ && w < minTileWidth_) ? vd_size{2 * w, h} : vd_size{w, w};
}

// ---- Building the chain --------------------------------------------------------------

bool vd_zoom_layer::buildPyramid(bool expandMinimum) { return buildChain(expandMinimum, 1); }

bool vd_zoom_layer::buildChain(bool expandMinimum, int depth) {
    if (!computeGeometry())
        return false;
    if (next_) {
        say("Pyramid already exists\n");
        return false;
    }
    // A skip level writes nothing, so it never ends the chain: an image that fits in one
    // oversized or undersized source tile still needs the level its tiles are re-tiled
    // into, or the pyramid would have no tiles at all.
    if (columns_ == 1 && rows_ == 1 && !skipLevel_) {
        smallerLevelTiles_ = 0;
        return true;
    }
    if (depth >= kMaxChainLevels) {
        say("Unable to lumivex because no tile size meets the tile limits\n");
        return false;
    }
    vd_ptr<vd_zoom_layer> next;
    if (!createZoomLayer(&next))
        return false;
    next->forceFit_ = forceFit_;
    next->quality_ = std::min(quality_, 100);
    next->padEdgeTiles_ = padEdgeTiles_;
    next->minTileWidth_ = minTileWidth_;
    next->minTileHeight_ = minTileHeight_;
    next->maxTileWidth_ = maxTileWidth_;
    next->maxTileHeight_ = maxTileHeight_;
    if (decoder_)
        next->decoder_ = decoder_;
    const vd_size tile = nextTileSize();
    next->tileWidth_ = tile.width;
    next->tileHeight_ = tile.height;
    if (skipLevel_) {
        next->imageWidth_ = imageWidth_;
        next->imageHeight_ = imageHeight_;
    } else {
        next->imageWidth_ = std::max(1, imageWidth_ / 2);
        next->imageHeight_ = std::max(1, imageHeight_ / 2);
    }
    if (expandMinimum && (next->imageWidth_ <= 1024 || next->imageHeight_ <= 768)) {
        next->minTileWidth_ = 1024;
        next->minTileHeight_ = 1024;
    }
    next_ = next;
    const bool built = next_->buildChain(expandMinimum, depth + 1);
    smallerLevelTiles_ = int64_t(next_->columns_) * next_->rows_ + next_->smallerLevelTiles_;
    if (built)
        levelIndex_ = next_->levelIndex_ + 1;
    return built;
}

// ---- Options on the whole chain ------------------------------------------------------

void vd_zoom_layer::setForceFitAll(bool on) {
    for (vd_zoom_layer* l = this; l; l = l->next_.get()) {
        l->forceFit_ = on;
        l->computeGeometry();
    }
}

void vd_zoom_layer::setCropEdgeTilesAll(bool on) {
    for (vd_zoom_layer* l = this; l; l = l->next_.get())
        l->cropEdgeTiles_ = on;
}

void vd_zoom_layer::setPadEdgeTilesAll(bool on) {
    for (vd_zoom_layer* l = this; l; l = l->next_.get())
        l->padEdgeTiles_ = on;
}

void vd_zoom_layer::setResampleCodeAll(int code) {
    for (vd_zoom_layer* l = this; l; l = l->next_.get())
        l->resampleCode_ = code;
}

void vd_zoom_layer::setTileDecoderAll(vd_tileDecoder_base* decoder) {
    for (vd_zoom_layer* l = this; l; l = l->next_.get())
        l->decoder_ = decoder;
}

void vd_zoom_layer::setHalvingPoolAll(vd_halving_pool* pool) {
    for (vd_zoom_layer* l = this; l; l = l->next_.get())
        l->halving_ = pool;
}

void vd_zoom_layer::setQualityRamp(double firstQuality, double step) {
    double q = firstQuality;
    for (vd_zoom_layer* l = this; l; l = l->next_.get()) {
        l->quality_ = std::min(100, int(q));
        q += step;
    }
}

// ---- Queries -------------------------------------------------------------------------

int vd_zoom_layer::qualityOfLevel(int index) const {
    const vd_zoom_layer* l = this;
    for (; l->next_; l = l->next_.get())
        if (l->levelIndex_ == index)
            return l->quality_;
    return l->quality_;
}

int vd_zoom_layer::tileGroupIndex(int x, int y) const {
    return int((int64_t(columns_) * y + x + smallerLevelTiles_) / 256);
}

int64_t vd_zoom_layer::countWrittenTiles() const {
    int64_t n = 0;
    for (const vd_zoom_layer* l = this; l; l = l->next_.get())
        if (!l->skipLevel_)
            n += int64_t(l->columns_) * l->rows_;
    return n;
}

void vd_zoom_layer::releaseChain() {
    if (!next_)
        return;
    next_->releaseChain();
    next_.releasePtr();
}

// ---- Adding tiles --------------------------------------------------------------------

vd_size vd_zoom_layer::edgeCropSize(bool lastColumn, bool lastRow) const {
    return {lastColumn && edgeWidth_ != 0 ? edgeWidth_ : tileWidth_,
            lastRow && edgeHeight_ != 0 ? edgeHeight_ : tileHeight_};
}

void vd_zoom_layer::cropEdgeTile(vd_zoom_tile_base* tile) {
    const bool lastColumn = tile->getX() == columns_ - 1;
    const bool lastRow = tile->getY() == rows_ - 1;
    if ((lastColumn || lastRow) && cropEdgeTiles_)
        tile->crop(lastColumn, lastRow, edgeCropSize(lastColumn, lastRow));
}

void vd_zoom_layer::recordFailure(const char* what, int x, int y, int z) {
    char line[160];
    std::snprintf(line, sizeof line, "%s x:%d y:%d from layer %d\n", what, x, y, z);
    say(line);
    if (output_)
        output_->addError(line);
}

void vd_zoom_layer::passDown(vd_zoom_tile_base* tile, vd_raw_tile* twin) {
    if (!next_->addTile(tile, twin))
        recordFailure("Failed to add tile", tile->getX(), tile->getY(), tile->getZ());
}

void vd_zoom_layer::passDownDirect(vd_zoom_tile_base* tile, int fillValue) {
    if (!next_->addTileDirect(tile, fillValue))
        recordFailure("Failed to add tile", tile->getX(), tile->getY(), tile->getZ());
}

void vd_zoom_layer::prepareQuad(vd_tileQuad& quad, int x, int y) const {
    const bool lastColumn = x == columns_ - 1 && !(x & 1);
    const bool lastRow = y == rows_ - 1 && !(y & 1);
    const int mask = lastColumn && lastRow ? 1 : lastColumn ? 9 : lastRow ? 3 : 15;
    quad.setExpectedMask(mask);
    if (!skipLevel_)
        return;
    const vd_size next = nextTileSize();
    if (next.width == tileWidth_ && next.height == 2 * tileHeight_) {
        if (lastRow) {
            quad.setPairingMode(kPairingVerticalLast);
        } else {
            quad.setPairingMode(kPairingVertical);
            quad.setExpectedMask((x & 1) ? 6 : 9);
        }
    } else if (next.width == 2 * tileWidth_ && next.height == tileHeight_) {
        if (lastColumn) {
            quad.setPairingMode(kPairingHorizontalLast);
        } else {
            quad.setPairingMode(kPairingHorizontal);
            quad.setExpectedMask((y & 1) ? 12 : 3);
        }
    }
}

bool vd_zoom_layer::addTile(vd_zoom_tile_base* tile, vd_raw_tile* twin) {
    if (halving_ && !halving_->feederInside()) {
        // The feeder enters the chain: the results the pool has made since go down first,
        // so the smaller levels see every tile, only later than without the pool.
        vd_halving_pool::vd_entry entry(*halving_);
        const bool placed = placeTile(tile, twin);
        return entry.delivered() && placed;
    }
    return placeTile(tile, twin);
}

bool vd_zoom_layer::placeTile(vd_zoom_tile_base* tile, vd_raw_tile* twin) {
    if (!tile)
        return false;
    if (tile->getZ() < levelIndex_)
        return next_ ? next_->addTile(tile, twin) : false;
    const int x = tile->getX(), y = tile->getY();
    if (x < 0 || y < 0 || x >= columns_ || y >= rows_)
        return true;
    if (skipLevel_) {
        const vd_size next = nextTileSize();
        if (next.width < tileWidth_ || next.height < tileHeight_)
            return splitOversizeTile(tile);
    }
    cropEdgeTile(tile);
    const bool lastColumn = x == columns_ - 1;
    const bool lastRow = y == rows_ - 1;

    if (twin && twin->isValid() && !skipLevel_ && output_) {
        bool saved = false;
        if (cropEdgeTiles_) {
            vd_ptr<vd_raw_tile> cropped;
            if (cropRawTile(lastColumn, lastRow, twin, &cropped) && cropped)
                saved = output_->saveRawTileFor(tile, cropped);
        } else {
            saved = output_->saveRawTileFor(tile, twin);
        }
        if (saved)
            tile->setSaved(true);
    }

    std::list<vd_tileQuad>::iterator quad;
    const vd_quad_placing placed = placeInQuad(tile, twin, true, &quad);
    if (placed == kQuadRefused)
        return false;
    if (placed == kQuadDuplicate || !quad->isComplete())
        return true;
    return outputAndDrop(quad);
}

vd_zoom_layer::vd_quad_placing vd_zoom_layer::placeInQuad(vd_zoom_tile_base* tile,
                                                          vd_raw_tile* twin, bool pairing,
                                                          std::list<vd_tileQuad>::iterator* at) {
    const int x = tile->getX(), y = tile->getY();
    for (auto it = quads_.begin(); it != quads_.end(); ++it) {
        if (it->accepts(tile)) {
            if (!it->addTileWithRaw(tile, twin))
                return kQuadRefused;
            *at = it;
            return kQuadJoined;
        }
        if (it->boundsContain(x, y))
            return kQuadDuplicate;  // a tile this quad already holds
    }
    vd_tileQuad quad;
    prepareQuad(quad, x, y);
    if (!pairing)
        quad.setPairingMode(kPairingNone);
    if (!quad.addTileWithRaw(tile, twin))
        return kQuadRefused;
    *at = quads_.insert(quads_.end(), quad);
    return kQuadOpened;
}

bool vd_zoom_layer::outputAndDrop(std::list<vd_tileQuad>::iterator quad) {
    // The quad leaves the list whatever its output gives: a failed quad output again by
    // the flush would save its tiles a second time.
    vd_tileQuad done = *quad;
    quads_.erase(quad);
    return doQuadOutput(done);
}

bool vd_zoom_layer::splitOversizeTile(vd_zoom_tile_base* tile) {
    if (!next_)
        return true;
    if (!(tileWidth_ > maxTileWidth_ || tileHeight_ > maxTileHeight_))
        return cutIntoSquares(tile, tileWidth_ > tileHeight_);
    const int s = splitSize();
    const int baseX = tileWidth_ > s ? 2 * tile->getX() : tile->getX();
    const int baseY = tileHeight_ > s ? 2 * tile->getY() : tile->getY();
    vd_tile_splitter splitter(tile, s);
    if (!splitter.split())
        return false;
    vd_tile_ptr part;
    while (splitter.next(&part)) {
        const int x = baseX + (part->getX() - tile->getX());
        const int y = baseY + (part->getY() - tile->getY());
        part->setPosition(x, y, next_->levelIndex_);
        if (x < next_->columns_ && y < next_->rows_)
            passDown(part, nullptr);
        part.releasePtr();
    }
    return true;
}

// Pieces of the shorter side's length, left to right (wide) or top to bottom (tall); an
// edge tile cropped to the image gives only the pieces it covers, the last one narrower.
bool vd_zoom_layer::cutIntoSquares(vd_zoom_tile_base* tile, bool wide) {
    const int piece = wide ? tileHeight_ : tileWidth_;
    const int count = wide ? tileWidth_ / tileHeight_ : tileHeight_ / tileWidth_;
    const int firstSlot = wide ? tile->getX() * count : tile->getY() * count;
    // extractPart cuts at one split size: the first piece (left or top) and the rest.
    const int firstPart = wide ? 9 : 3;
    const int restPart = wide ? 6 : 12;
    vd_tile_ptr rest = tile;
    for (int i = 0; i < count && rest; ++i) {
        const vd_size size = rest->getSize();
        const int length = wide ? size.width : size.height;
        if (length <= 0)
            break;
        vd_tile_ptr cut;
        vd_tile_ptr remainder;
        if (length > piece) {
            if (!rest->extractPart(&cut, firstPart, piece) ||
                !rest->extractPart(&remainder, restPart, piece))
                return false;
        } else if (!rest->extractPart(&cut, 15, piece)) {
            return false;
        }
        const int slot = firstSlot + i;
        const int x = wide ? slot : tile->getX();
        const int y = wide ? tile->getY() : slot;
        cut->setPosition(x, y, next_->levelIndex_);
        if (x < next_->columns_ && y < next_->rows_)
            passDown(cut, nullptr);
        rest = remainder;
    }
    return true;
}

bool vd_zoom_layer::cropRawTile(bool lastColumn, bool lastRow, vd_raw_tile* twin,
                                vd_ptr<vd_raw_tile>* out) {
    if (!cropEdgeTiles_ || !(lastColumn || lastRow) || (edgeWidth_ == 0 && edgeHeight_ == 0)) {
        *out = twin;
        return true;
    }
    if (!decoder_)
        return false;
    const vd_size target = edgeCropSize(lastColumn, lastRow);
    int w = 0, h = 0;
    twin->getImageSize(&w, &h);
    if (w == target.width && h == target.height) {
        *out = twin;
        return true;
    }
    // A padded edge tile is written from its decoded pixels at full size instead.
    if (padEdgeTiles_)
        return false;
    return decoder_->reencodeRawTile(twin, out, target.width, target.height);
}

// ---- Quad output ---------------------------------------------------------------------

bool vd_zoom_layer::doQuadOutput(vd_tileQuad& quad) {
    if (skipLevel_)
        return doSkipLevelQuadOutput(quad);
    if (!quad.padTiles({tileWidth_, tileHeight_}, !padEdgeTiles_))
        return false;
    if (quad.getPresentMask() == 0) {
        say("-build quad error\n");
        return false;
    }
    if (!output_) {
        say("doQuadOutput has no output class\n");
        return false;
    }
    if (!quad.saveTiles(output_))
        return false;
    if (!next_) {
        quad.releaseTiles();
        return true;
    }
    if (halving_) {
        halving_->submit(this, quad);
        quad.releaseTiles();
        return true;
    }
    vd_tile_ptr result;
    const bool reduced = reduceQuad(quad, &result);
    quad.releaseTiles();
    if (!reduced)
        return false;
    if (!result->isEmptyResult())
        passDown(result, nullptr);
    return true;
}

bool vd_zoom_layer::reduceQuad(vd_tileQuad& quad, vd_tile_ptr* out) const {
    vd_tile_ptr result;
    if (!quad.createResult(&result, resampleCode_, false) || !result)
        return false;
    if (result->isEmptyResult() && result->getX() < next_->columns_ &&
        result->getY() < next_->rows_) {
        vd_tile_ptr thin;
        if (!reduceThinQuad(quad, &thin))
            return false;
        result = thin;
    }
    *out = result;
    return true;
}

bool vd_zoom_layer::passReduced(bool reduced, vd_zoom_tile_base* result, int column, int row) {
    if (!reduced || !result) {
        recordFailure("Failed to reduce quad", column, row, levelIndex_);
        return false;
    }
    if (!result->isEmptyResult())
        passDown(result, nullptr);
    return true;
}

// A quad result is empty when half its visible width or height is 0. That is right for a
// one-pixel last column or row, which the next level leaves out, but an image one pixel
// wide or high keeps that pixel on every level: its smaller levels would be lost. Such a
// quad is reduced here to one pixel in the thin direction, from a merged copy, so the
// quad's own tiles (which savers may still be reading) are not touched.
bool vd_zoom_layer::reduceThinQuad(vd_tileQuad& quad, vd_tile_ptr* out) const {
    vd_tile_ptr merged;
    if (!quad.generateMergedForHalving(&merged) || !merged)
        return false;
    vd_tile_ptr result;
    if (!merged->createEmpty(&result))
        return false;
    result->setSubsampling(merged->getSubsampling());
    result->setPosition(merged->getX(), merged->getY(), merged->getZ());
    // Chroma planes take the size that belongs to the halved luma, an odd side rounded up.
    const vd_size luma = quad.visibleSize(kPixelPlaneY);
    const vd_size chroma = chromaPlaneSize(
        {std::max(1, luma.width / 2), std::max(1, luma.height / 2)}, merged->getSubsampling());
    for (int type : planeTypesOf(merged)) {
        const vd_size visible = quad.visibleSize(type);
        vd_container_ptr source;
        if (!merged->getContainer(&source, type) || !source->isAllocated() ||
            visible.width <= 0 || visible.height <= 0)
            return false;
        const vd_size whole = source->getAllocatedSize();
        if (pixelBytes(type) == 0 || visible.width > whole.width ||
            visible.height > whole.height)
            return false;
        // Beyond the visible pixels the merged buffer is 0: repeat the edge instead.
        extendEdges(source, visible);
        vd_container_ptr half;
        if (!result->getContainer(&half, type) ||
            !half->create(type, std::max(1, whole.width / 2), std::max(1, whole.height / 2),
                          false))
            return false;
        {
            vd_pixel_lock px(half);
            if (!merged->downsampleInto(px.data, px.step, type, resampleCode_))
                return false;
        }
        if (type == kPixelPlaneCb || type == kPixelPlaneCr)
            half->crop(std::min(half->getWidth(), chroma.width),
                       std::min(half->getHeight(), chroma.height));
        else
            half->crop(std::max(1, visible.width / 2), std::max(1, visible.height / 2));
        result->setContainer(half);
    }
    *out = result;
    return true;
}

bool vd_zoom_layer::doSkipLevelQuadOutput(vd_tileQuad& quad) {
    if (!next_) {
        quad.releaseTiles();
        return true;
    }
    const int mode = quad.getPairingMode();
    if (mode == kPairingVerticalLast || mode == kPairingHorizontalLast) {
        vd_tile_ptr single;
        while (quad.generateMergedOutput(&single, false) && single) {
            passDown(single, nullptr);
            single.releasePtr();
        }
        quad.releaseTiles();
        return true;
    }
    vd_tile_ptr merged;
    if (!quad.generateMergedOutput(&merged, false) || !merged) {
        quad.releaseTiles();
        return false;
    }
    vd_ptr<vd_raw_tile> mergedTwin;
    if (quad.twinAt(kQuadTopLeft) && decoder_ &&
        !decoder_->mergeRawTiles(quad.twinAt(kQuadTopLeft), quad.twinAt(kQuadTopRight),
                                 quad.twinAt(kQuadBottomLeft), quad.twinAt(kQuadBottomRight),
                                 &mergedTwin))
        mergedTwin.releasePtr();
    passDown(merged, mergedTwin);
    quad.releaseTiles();
    return true;
}

void vd_zoom_layer::flushQuads() {
    // Results of the quads output here enter the next level before its own flush, which
    // therefore also outputs the quads they started. With a pool, those still being made
    // are waited for first.
    if (halving_)
        halving_->drain();
    std::list<vd_tileQuad> open;
    open.swap(quads_);
    for (vd_tileQuad& quad : open)
        if (!doQuadOutput(quad))
            recordFailure("Failed to flush quad", quad.getFirstColumn(), quad.getFirstRow(),
                          levelIndex_);
    if (next_)
        next_->flushQuads();
}

// ---- Composite-source path -----------------------------------------------------------

bool vd_zoom_layer::addTileCollect(vd_zoom_tile_base* tile, std::list<vd_tileQuad>* collected) {
    if (!tile || !collected)
        return false;
    if (tile->getZ() < levelIndex_)
        return next_ ? next_->addTileCollect(tile, collected) : false;
    const int x = tile->getX(), y = tile->getY();
    if (x < 0 || y < 0 || x >= columns_ || y >= rows_)
        return true;
    cropEdgeTile(tile);
    std::list<vd_tileQuad>::iterator quad;
    const vd_quad_placing placed = placeInQuad(tile, nullptr, false, &quad);
    if (placed == kQuadRefused)
        return false;
    if (placed == kQuadDuplicate || !quad->isComplete())
        return true;
    const bool padded = quad->padTiles({tileWidth_, tileHeight_}, !padEdgeTiles_);
    collected->splice(collected->end(), quads_, quad);
    return padded;
}

bool vd_zoom_layer::addTileDirect(vd_zoom_tile_base* tile, int fillValue) {
    if (!tile)
        return false;
    if (tile->getZ() < levelIndex_)
        return next_ ? next_->addTileDirect(tile, fillValue) : false;
    const int x = tile->getX(), y = tile->getY();
    if (x < 0 || y < 0 || x >= columns_ || y >= rows_)
        return true;
    cropEdgeTile(tile);
    std::list<vd_tileQuad>::iterator quad;
    const vd_quad_placing placed = placeInQuad(tile, nullptr, false, &quad);
    if (placed == kQuadRefused)
        return false;
    // A new quad waits in the list even when its first tile completes it: the edge flush
    // outputs it with the rest.
    if (placed != kQuadJoined || !quad->isComplete())
        return true;
    return outputAndDrop(quad);
}

bool vd_zoom_layer::doPartialQuadOutput(vd_tileQuad& quad, int fillValue) {
    if (!quad.padTiles({tileWidth_, tileHeight_}, !padEdgeTiles_))
        return false;
    if (quad.getPresentMask() == 0)
        return true;
    if (!output_ || !quad.saveTiles(output_))
        return false;
    if (!next_) {
        quad.releaseTiles();
        return true;
    }
    vd_tile_ptr result;
    if (!quad.createPartialResult(&result, resampleCode_, false, fillValue) || !result) {
        quad.releaseTiles();
        return false;
    }
    if (!result->isEmptyResult())
        passDownDirect(result, fillValue);
    quad.releaseTiles();
    return true;
}

void vd_zoom_layer::flushEdgeQuads(int fillValue, int rowLimit, int count) {
    if (rowLimit == -1) {
        std::list<vd_tileQuad> open;
        open.swap(quads_);
        for (vd_tileQuad& quad : open)
            if (!doPartialQuadOutput(quad, fillValue))
                recordFailure("Failed to flush quad", quad.getFirstColumn(),
                              quad.getFirstRow(), levelIndex_);
        if (next_)
            next_->flushEdgeQuads(fillValue, -1, count);
        return;
    }
    if (rowLimit <= 0)
        return;
    std::list<vd_tileQuad> done;
    for (auto it = quads_.begin(); it != quads_.end();) {
        auto current = it++;
        if (current->getFirstRow() < rowLimit)
            done.splice(done.end(), quads_, current);
    }
    for (vd_tileQuad& quad : done)
        if (!doPartialQuadOutput(quad, fillValue))
            recordFailure("Failed to flush quad", quad.getFirstColumn(), quad.getFirstRow(),
                          levelIndex_);
    // Once this level has output every quad above rowLimit, every quad of the next level
    // above rowLimit / 2 has all the tiles it will get.
    if (count > 3 && next_)
        next_->flushEdgeQuads(fillValue, rowLimit / 2, count / 2);
}
