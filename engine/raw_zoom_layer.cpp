/*
 * Implements the chain of compressed-domain levels, in which each level owns the next through
 * next_ and the setters refresh the tile grid. buildChain appends levels whose tile sizes derive
 * from the last one. addRawTile routes a compressed tile in one of three ways: it splits the tile
 * into the next level, or it collects the tile in a 2 x 2 quad that is merged into the next level
 * once complete, or, at the last level, it decodes the tile into base_. Incomplete quads stay in
 * quads_ until flushQuads outputs them after feeding ends.
 */
#include "engine/raw_zoom_layer.h"

#include <algorithm>

#include "codecs/jpeg_tile_decoder.h"
#include "core/imagecontainer.h"
#include "core/output.h"
#include "engine/zoom_tile.h"

namespace {

// Squares double from 16 to the target, halves shrink a side: no real chain comes near
// this; it only bounds a chain built from nonsense sizes.
constexpr int kMaxRawLevels = 32;

}  // namespace

bool createRawZoomLayer(vd_ptr<vd_raw_zoom_layer>* out) {
    return vd_createInto<vd_raw_zoom_layer>(out);
}

// Levels copy the decoder and base from their predecessor when created, so these walks reach
// levels built both before and after a plain setter call.
void vd_raw_zoom_layer::setTileDecoderAll(vd_tileDecoder_base* decoder) {
    for (vd_raw_zoom_layer* l = this; l; l = l->next_.get())
        l->decoder_ = decoder;
}

void vd_raw_zoom_layer::setBaseLevelAll(vd_zoom_layer* level) {
    for (vd_raw_zoom_layer* l = this; l; l = l->next_.get())
        l->base_ = level;
}

// Releases the deepest level's references first, then this level's hold on its successor and on
// the base level.
void vd_raw_zoom_layer::releaseChain() {
    if (next_) {
        next_->releaseChain();
        next_.releasePtr();
    }
    base_.releasePtr();
}

vd_size vd_raw_zoom_layer::lastTileSize() const {
    const vd_raw_zoom_layer* l = this;
    while (l->next_)
        l = l->next_.get();
    return l->tile_;
}

// Skips the update while any size is still zero, so columns_ and rows_ keep their previous values
// until both image and tile sizes are set.
void vd_raw_zoom_layer::computeGrid() {
    if (image_.width > 0 && image_.height > 0 && tile_.width > 0 && tile_.height > 0) {
        const vd_size grid = tileCounts(image_, tile_);
        columns_ = grid.width;
        rows_ = grid.height;
    }
}

void vd_raw_zoom_layer::setImageSize(int width, int height) {
    image_ = {width, height};
    computeGrid();
}

void vd_raw_zoom_layer::setTileSize(int width, int height) {
    tile_ = {width, height};
    computeGrid();
}

void vd_raw_zoom_layer::setTargetTileSize(int width, int height) {
    target_ = {width, height};
    computeGrid();
}

// For example, a 16 x 16 tile with a 240 x 240 target merges, while a 256 x 256 tile is decoded
// into the base level instead.
bool vd_raw_zoom_layer::isMergingLevel() const {
    return tile_.width == tile_.height && tile_.width < target_.width &&
           tile_.height < target_.height;
}

// Trace with target 240 x 240: tile 256 x 128 has both sides multiples of 16, giving 16 x 16, then
// 32, 64, 128, 256; 256 reaches the target and stops. Tile 200 x 100 (200 % 16 = 8) halves to 100
// x 100, then 200 x 200, then 400 x 400.
bool vd_raw_zoom_layer::buildChain() {
    vd_raw_zoom_layer* last = this;
    while (last->next_)
        last = last->next_.get();
    // Running past kMaxRawLevels new levels returns false.
    for (int n = 0; n < kMaxRawLevels; ++n) {
        const vd_size t = last->tile_;
        if (t.width <= 0 || t.height <= 0)
            return false;
        vd_size next;
        if (t.width == t.height) {
            if (t.width >= target_.width || t.height >= target_.height)
                return true;
            next = {2 * t.width, 2 * t.height};
        } else if (t.width % 16 == 0 && t.height % 16 == 0) {
            next = {16, 16};
        } else if (std::max(t.width, t.height) % 2 != 0) {
            return true;
        } else if (t.width > t.height) {
            next = {t.width / 2, t.height};
        } else {
            next = {t.width, t.height / 2};
        }
        vd_ptr<vd_raw_zoom_layer> level;
        if (!createRawZoomLayer(&level))
            return false;
        // Each new level keeps the source image size, so its grid comes from the same image cut
        // into the new tile size.
        level->rawIndex_ = last->rawIndex_ + 1;
        level->target_ = last->target_;
        level->image_ = last->image_;
        level->tile_ = next;
        level->decoder_ = last->decoder_;
        level->base_ = last->base_;
        level->computeGrid();
        last->next_ = level;
        last = level.get();
    }
    return false;
}

bool vd_raw_zoom_layer::addRawTile(int x, int y, vd_raw_tile* raw) {
    if (!raw)
        return false;
    // addLocked may call the next level's addRawTile while this lock is held, which takes locks in
    // chain order.
    std::lock_guard<std::mutex> guard(lock_);
    return addLocked(x, y, raw);
}

bool vd_raw_zoom_layer::addLocked(int x, int y, vd_raw_tile* raw) {
    // A position outside the grid is dropped and counts as success.
    if (x < 0 || y < 0 || x >= columns_ || y >= rows_)
        return true;
    if (tile_.width != tile_.height) {
        if (!next_ || !decoder_)
            return false;
        if (tile_.width % 16 == 0 && tile_.height % 16 == 0) {
            vd_raw_tile_pieces pieces;
            if (!decoder_->canTranscode(raw) || !decoder_->splitRawTile(x, y, &pieces, raw))
                return false;
            bool added = true;
            // Every piece is offered even after one fails; the result is false if any failed.
            for (vd_raw_tile_piece& p : pieces)
                added = next_->addRawTile(p.x, p.y, p.tile.get()) && added;
            return added;
        }
        vd_ptr<vd_raw_tile> first, second;
        // The two halves land in adjacent columns 2x and 2x + 1 of the next level.
        if (tile_.width > tile_.height && tile_.width % 2 == 0) {
            return decoder_->canSplitLeftRight(raw) &&
                   decoder_->splitRawTileLeftRight(raw, &first, &second) &&
                   next_->addRawTile(2 * x, y, first.get()) &&
                   next_->addRawTile(2 * x + 1, y, second.get());
        }
        if (tile_.height > tile_.width && tile_.height % 2 == 0) {
            return decoder_->canSplitTopBottom(raw) &&
                   decoder_->splitRawTileTopBottom(raw, &first, &second) &&
                   next_->addRawTile(x, 2 * y, first.get()) &&
                   next_->addRawTile(x, 2 * y + 1, second.get());
        }
    }
    // A completed quad is erased before output, so it cannot be output again, for example by a
    // later flushQuads.
    for (auto it = quads_.begin(); it != quads_.end(); ++it) {
        if (!it->acceptsPosition(x, y))
            continue;
        if (!it->addRawTile(x, y, raw))
            return false;
        if (!it->isComplete())
            return true;
        vd_tileQuad done = *it;
        quads_.erase(it);
        return outputQuad(done);
    }
    // Quads at the last column or row have no tiles beyond the image.
    const bool lastColumn = x + 1 == columns_ && !(x & 1);
    const bool lastRow = y + 1 == rows_ && !(y & 1);
    vd_tileQuad quad;
    quad.setExpectedMask(lastColumn && lastRow ? 1 : lastColumn ? 9 : lastRow ? 3 : 15);
    if (!quad.addRawTile(x, y, raw))
        return false;
    quads_.push_back(quad);
    return true;
}

// A merged quad becomes one tile at half its coordinates: a quad starting at column 6 and row 2
// goes to (3, 1) of the next level.
bool vd_raw_zoom_layer::outputQuad(vd_tileQuad& quad) {
    const int x0 = quad.getFirstColumn(), y0 = quad.getFirstRow();
    if (isMergingLevel()) {
        vd_raw_tile* tl = quad.twinAt(kQuadTopLeft);
        if (!tl || !next_ || !decoder_)
            return tl == nullptr;  // nothing to merge without the top-left tile
        // Past the image edge the top-left tile stands in for the missing ones: the level
        // below crops what lies outside the image.
        auto or_tl = [tl](vd_raw_tile* t) { return t ? t : tl; };
        vd_ptr<vd_raw_tile> merged;
        if (!decoder_->mergeRawTiles(tl, or_tl(quad.twinAt(kQuadTopRight)),
                                     or_tl(quad.twinAt(kQuadBottomLeft)),
                                     or_tl(quad.twinAt(kQuadBottomRight)), &merged) ||
            !merged)
            return false;
        return next_->addRawTile(x0 / 2, y0 / 2, merged.get());
    }
    // At a decoding level, each tile present in the quad is decoded at its own position, and
    // absent ones are skipped.
    if (!base_)
        return false;
    const struct {
        int position, x, y;
    } places[] = {{kQuadTopLeft, x0, y0},
                  {kQuadTopRight, x0 + 1, y0},
                  {kQuadBottomLeft, x0, y0 + 1},
                  {kQuadBottomRight, x0 + 1, y0 + 1}};
    for (const auto& p : places) {
        vd_raw_tile* raw = quad.twinAt(p.position);
        if (raw && !decodeIntoBase(p.x, p.y, raw))
            return false;
    }
    return true;
}

// Only JPEG tiles are handled. The whole-tile decoder is created on first use and reused, and each
// tile is decoded at the origin into a fresh container.
bool vd_raw_zoom_layer::decodeIntoBase(int x, int y, vd_raw_tile* raw) {
    if (raw->getType() != kCompressionJpeg)
        return false;
    if (!wholeDecoder_) {
        vd_TIFFJPEGTileDecoder* d = createTIFFJPEGTileDecoder();
        if (!d)
            return false;
        wholeDecoder_.attach(d);
    }
    vd_ptr<imageContainer> pixels;
    pixels.attach(newImageContainer());
    vd_tile_ptr tile;
    if (!pixels ||
        !wholeDecoder_->decodeRawTile(0, 0, 0, raw->getData(), raw->getSize(), pixels.get()) ||
        !createZoomTile(&tile) || !tile)
        return false;
    tile->setPosition(x, y, base_->getLevelIndex());
    tile->setContainer(pixels.get());
    // The compressed tile goes along with the decoded one as its raw twin.
    return base_->addTile(tile.get(), raw);
}

bool vd_raw_zoom_layer::flushQuads() {
    bool flushed = true;
    for (vd_raw_zoom_layer* l = this; l; l = l->next_.get()) {
        // Swapping the list out under the lock leaves quads_ empty while its former quads are
        // output.
        std::list<vd_tileQuad> open;
        {
            std::lock_guard<std::mutex> guard(l->lock_);
            open.swap(l->quads_);
        }
        // Results enter the next level before its own flush, which outputs them too.
        for (vd_tileQuad& quad : open) {
            // The lock is held per quad because outputQuad adds to the next level, keeping the
            // same lock order as addRawTile.
            std::lock_guard<std::mutex> guard(l->lock_);
            flushed = l->outputQuad(quad) && flushed;
        }
    }
    return flushed;
}
