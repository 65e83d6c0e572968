/*
 * Turns each source tile a quarter turn counterclockwise and feeds it to the base level of the
 * chain. A tile goes on whole when the source width fits the tile width exactly; otherwise it is
 * cut into two row parts that are gathered in partial quads. addTile crops, rotates and
 * repositions a tile, and offerPart finds or opens the partial quad for each part. A quad with all
 * its expected parts is padded to the turned tile size and forwarded. partialQuads_ is the stage's
 * only state, so flushQuads has to follow the last addTile for quads still open to reach the base
 * level before the chain is flushed.
 */
#include "engine/zoom_layer_rotate.h"

#include <cstdio>

#include "core/text.h"
#include "engine/tile_pixels.h"
#include "platform/pixels.h"

bool createZoomLayerRotate(vd_ptr<vd_zoom_layer_rotate>* out) {
    return vd_createInto<vd_zoom_layer_rotate>(out);
}

// ---- Partial quads ---------------------------------------------------------------------

int vd_tileQuadPartial::partCode(int x, int y, bool bottom) {
    // Falls back to the top-left code when quadPositionOf names no corner. A bottom part always
    // has twice its tile's top code, so top-right is 4 and its bottom part 8.
    int top = 1;
    switch (quadPositionOf(x, y)) {
    case kQuadTopLeft: top = 1; break;
    case kQuadTopRight: top = 4; break;
    case kQuadBottomRight: top = 16; break;
    case kQuadBottomLeft: top = 64; break;
    default: break;
    }
    return bottom ? top * 2 : top;
}

void vd_tileQuadPartial::open(int x, int y, int z, int expectedMask) {
    setBoundsFrom(quadPositionOf(x, y), x, y);
    level_ = z;
    expectedMask_ = expectedMask;
}

bool vd_tileQuadPartial::takePart(vd_zoom_tile_base* turned, int x, int y, int code,
                                  int fromRow, int toRow, int rows) {
    // A part whose code the quad already holds is refused, so a duplicate never overwrites rows
    // already taken.
    const int slot = slotOf(quadPositionOf(x, y));
    if (slot < 0 || (presentMask_ & code))
        return false;
    // The first part of a grid tile clones the whole turned tile and moves it to (x, y). Its other
    // rows keep the turned pixels until the second part overwrites them or the quad goes out
    // without it.
    if (!tiles_[slot]) {
        vd_tile_ptr copy;
        if (!turned->clone(&copy) || !copy)
            return false;
        copy->setPosition(x, y, turned->getZ());
        tiles_[slot] = copy;
    }
    vd_container_ptr from, to;
    if (!turned->getContainer(&from, kPixelRGB) || !tiles_[slot]->getContainer(&to, kPixelRGB))
        return false;
    // A part of zero rows copies nothing but is still marked present.
    if (rows > 0 &&
        !to->copyRegionFrom(from, 0, fromRow, 0, toRow, from->getWidth(), rows))
        return false;
    presentMask_ |= code;
    return true;
}

// ---- The stage ---------------------------------------------------------------------------

int vd_zoom_layer_rotate::expectedMaskFor(int x, int y) const {
    // Works on the base level's grid. A quad whose column pair starts at an even last column has
    // no right tiles, and one whose row pair starts at an even last row expects only top parts.
    // Example: 5 base columns give lastColumn 4, so x = 4 (4 & ~1 = 4) expects kLeftTiles, while x
    // = 2 expects all parts.
    const vd_zoom_layer* base = getNextLevel();
    if (!base)
        return vd_tileQuadPartial::kAllParts;
    const int lastColumn = base->getColumns() - 1;
    const int lastRow = base->getRows() - 1;
    const bool lastEvenColumn = (lastColumn % 2) == 0 && (x & ~1) == lastColumn;
    const bool lastEvenRow = (lastRow % 2) == 0 && (y & ~1) == lastRow;
    if (lastEvenColumn && lastEvenRow)
        return vd_tileQuadPartial::kTopLeftTile;
    if (lastEvenColumn)
        return vd_tileQuadPartial::kLeftTiles;
    if (lastEvenRow)
        return vd_tileQuadPartial::kTopTilesTop;
    return vd_tileQuadPartial::kAllParts;
}

bool vd_zoom_layer_rotate::addTile(vd_zoom_tile_base* tile, vd_raw_tile* twin) {
    vd_zoom_layer* base = getNextLevel();
    if (!tile || !base)
        return false;
    vd_container_ptr source;
    if (!tile->getContainer(&source, kPixelRGB) || !source->isAllocated())
        return false;
    // rotateLeft below moves whole pixels of this many bytes, so a type without a byte size is
    // refused.
    const int bytes = pixelBytes(source->getType());
    const vd_size tileSize = getTileSize();
    const int columns = getColumns();
    const int column = tile->getX(), row = tile->getY();
    if (bytes <= 0 || tileSize.width <= 0 || tileSize.height <= 0 || column < 0 ||
        column >= columns || row < 0)
        return false;

    // A whole tile on the last column or row is cut to the image; a smaller one (a piece)
    // already is.
    if (tile->getSize() == tileSize) {
        // Example: an image width of 1000 with a tile width of 256 leaves 1000 % 256 = 232, so a
        // tile in the last column is cut to 232 wide before turning.
        const bool lastColumn = column == columns - 1;
        const bool lastRow = row == getRows() - 1;
        if (lastColumn || lastRow)
            tile->crop(lastColumn, lastRow, tileSizeRemainder(getImageSize(), tileSize));
    }
    const vd_size visible = tile->getSize();
    if (visible.width <= 0 || visible.height <= 0 || visible.width > tileSize.width ||
        visible.height > tileSize.height)
        return false;

    const vd_size turnedSize = turnedTileSize();
    vd_container_ptr turned;
    if (!createImageContainer(&turned) ||
        !turned->create(source->getType(), turnedSize.width, turnedSize.height, false))
        return false;
    // Only visible width x height pixels are rotated, so the rest of an edge tile's turned buffer
    // stays zero.
    turned->fillZero();
    {
        vd_const_pixel_lock from(source);
        vd_pixel_lock to(turned);
        vd_platform::rotateLeft(from.data, from.step, size_t(visible.width),
                                size_t(visible.height), size_t(bytes), to.data, to.step);
    }
    tile->setContainer(turned);
    // The source row becomes the turned column. Example: with 4 columns, a tile at (2, 5) goes to
    // (5, 1). No twin reaches the base level on any path below.
    const int turnedRow = columns - 1 - column;
    tile->setPosition(row, turnedRow, tile->getZ());

    const int edge = getEdgeSize().width;  // F
    if (edge == 0)
        return base->addTile(tile, nullptr);

    // The turned tile's last F rows are the top part of grid tile (row, turnedRow), its
    // first w - F rows the bottom part of the grid tile above; the tile of the last source
    // column is only F high and is the top part of grid row 0.
    const int w = tileSize.width;
    // The last source column turns into a tile only F rows high, which supplies just a top part,
    // copied into the same rows.
    if (turnedRow == 0)
        return offerPart(tile, row, 0, false, 0, 0, edge);
    // Example with w = 256 and F = 232: turned rows 24 to 255 fill rows 0 to 231 of grid tile
    // (row, turnedRow), and turned rows 0 to 23 fill rows 232 to 255 of the tile above it.
    if (!offerPart(tile, row, turnedRow, false, w - edge, 0, edge))
        return false;
    return offerPart(tile, row, turnedRow - 1, true, 0, edge, w - edge);
}

bool vd_zoom_layer_rotate::offerPart(vd_zoom_tile_base* turned, int x, int y, bool bottom,
                                     int fromRow, int toRow, int rows) {
    // Takes the first open quad whose bounds hold (x, y) and that still lacks this part. Otherwise
    // a quad is opened at the end of the list with the parts the base grid lets it have.
    const int code = vd_tileQuadPartial::partCode(x, y, bottom);
    auto quad = partialQuads_.begin();
    for (; quad != partialQuads_.end(); ++quad)
        if (quad->accepts(x, y, code))
            break;
    if (quad == partialQuads_.end()) {
        vd_tileQuadPartial fresh;
        fresh.open(x, y, turned->getZ(), expectedMaskFor(x, y));
        quad = partialQuads_.insert(partialQuads_.end(), fresh);
    }
    // A refused part leaves the quad open with what it already had.
    if (!quad->takePart(turned, x, y, code, fromRow, toRow, rows))
        return false;
    if (!quad->isComplete())
        return true;
    // The quad is copied out and erased before output, so it leaves the list whether or not the
    // base level takes it.
    vd_tileQuadPartial done = *quad;
    partialQuads_.erase(quad);
    return outputQuad(done);
}

bool vd_zoom_layer_rotate::outputQuad(vd_tileQuadPartial& quad) {
    // A quad with no part at all has nothing to forward.
    if (quad.getPresentMask() == 0) {
        say("-build quad error\n");
        return false;
    }
    // Tiles are padded to the full turned tile size without cropping back. On failure the quad's
    // tiles are released and the quad is dropped.
    if (!quad.padTiles(turnedTileSize(), false)) {
        quad.releaseTiles();
        return false;
    }
    return quad.forwardTiles(getNextLevel());
}

void vd_zoom_layer_rotate::flushQuads() {
    // Quads on the lower edge of the turned grid never receive the parts that would lie
    // below the image: they go out here with what they have, and the base level cuts them
    // to the image.
    std::list<vd_tileQuadPartial> open;
    // Swapping empties partialQuads_ at once. Every quad is tried, even after a failure, and each
    // failure is logged and recorded on the output when there is one.
    open.swap(partialQuads_);
    for (vd_tileQuadPartial& quad : open) {
        if (!outputQuad(quad)) {
            char line[160];
            std::snprintf(line, sizeof line, "Failed to flush quad x:%d y:%d\n",
                          quad.getFirstColumn(), quad.getFirstRow());
            say(line);
            if (vd_zoomoutput_base* output = getOutput())
                output->addError(line);
        }
    }
    // The chain is flushed only after the partial quads have gone into it.
    if (vd_zoom_layer* base = getNextLevel())
        base->flushQuads();
}
