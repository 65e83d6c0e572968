/*
 * Collects up to four tiles of one level as a 2 x 2 quad and builds the tile of the next level
 * from them. vd_tileQuadBase keeps the tiles in four slots, a mask of the positions taken, and
 * bounds and a level set by the first tile added. mergeInto copies the tiles into one buffer two
 * tiles wide and high. createResult and generateYCbCrOutput halve that buffer into a tile at half
 * the coordinates one level up, while the generateMerged paths keep it at full size. vd_tileQuad
 * adds a compressed twin per slot and pairing modes that join only two tiles along one axis.
 */
#include "engine/tile_quad.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/text.h"
#include "engine/tile_pixels.h"
#include "engine/zoom_layer.h"

namespace {

// Level 0 maps to itself, so a quad at level 0 yields a tile placed at level 0 rather than -1.
int parentLevel(int z) { return z > 0 ? z - 1 : 0; }

// Scratch tiles for the merge inside createResult, one of each kind per thread: the
// merged buffer is twice the tile size and would otherwise be allocated for every quad.
vd_zoom_tile_base* pooledMergeTile(bool ycbcr) {
    thread_local vd_tile_ptr rgb;
    thread_local vd_tile_ptr planes;
    vd_tile_ptr& slot = ycbcr ? planes : rgb;
    // Created lazily, once per kind and thread; the slot keeps the tile, so the next merge of that
    // kind on this thread reuses it.
    if (!slot && !(ycbcr ? createZoomTileYCbCr(&slot) : createZoomTile(&slot)))
        return nullptr;
    return slot.get();
}

// Creates buffer at the halved size and fills it with the merged tile's pixels of that
// type, reduced with the resample code.
bool halveInto(vd_zoom_tile_base* merged, vd_image_container_base* buffer, int type,
               vd_size half, int resampleCode) {
    // Every reduction writes the whole halved size: no fill first.
    if (!createForOverwrite(buffer, type, half.width, half.height))
        return false;
    vd_pixel_lock px(buffer);
    // The lock stays held while the merged tile writes the reduced pixels at the buffer's row
    // step.
    return merged->downsampleInto(px.data, px.step, type, resampleCode);
}

}  // namespace

// ---- Placing tiles -------------------------------------------------------------------

int vd_tileQuadBase::slotOf(int position) {
    // Slots run TL, TR, BL, BR, so slot 1 lies right of slot 0 and slot 2 below it; visibleSize,
    // allocatedSize and the merge offsets rely on that. A combined or unknown position gives -1.
    switch (position) {
    case kQuadTopLeft: return 0;
    case kQuadTopRight: return 1;
    case kQuadBottomLeft: return 2;
    case kQuadBottomRight: return 3;
    default: return -1;
    }
}

vd_zoom_tile_base* vd_tileQuadBase::tileAt(int position) const {
    const int slot = slotOf(position);
    return slot < 0 ? nullptr : tiles_[slot].get();
}

bool vd_tileQuadBase::setBoundsFrom(int position, int x, int y) {
    // Derives the quad's top-left cell from any one of its tiles. Example: a top-right tile at (5,
    // 2) gives columns 4 to 5 and rows 2 to 3.
    switch (position) {
    case kQuadTopLeft: firstColumn_ = x; firstRow_ = y; break;
    case kQuadTopRight: firstColumn_ = x - 1; firstRow_ = y; break;
    case kQuadBottomRight: firstColumn_ = x - 1; firstRow_ = y - 1; break;
    case kQuadBottomLeft: firstColumn_ = x; firstRow_ = y - 1; break;
    default: say("Bad tile location\n"); return false;
    }
    lastColumn_ = firstColumn_ + 1;
    lastRow_ = firstRow_ + 1;
    return true;
}

bool vd_tileQuadBase::addTile(vd_zoom_tile_base* tile) {
    if (!tile) {
        say("Empty tile\n");
        return false;
    }
    const int position = tile->getQuadPosition();
    // A taken position is refused before the slot check, and the bounds are not compared here;
    // accepts is the check against them.
    if (presentMask_ & position) {
        say("addTile will overwrite\n");
        return false;
    }
    const int slot = slotOf(position);
    if (slot < 0) {
        say("Bad tile location\n");
        return false;
    }
    // The first tile fixes the bounds and the quad's level; later tiles keep them.
    if (presentMask_ == 0) {
        if (!setBoundsFrom(position, tile->getX(), tile->getY()))
            return false;
        level_ = tile->getZ();
    }
    presentMask_ |= position;
    tiles_[slot] = tile;
    return true;
}

int vd_tileQuadBase::tileCount() const {
    // Counts filled slots, which can be fewer than the bits of presentMask_ when a position holds
    // only a twin.
    int n = 0;
    for (const vd_tile_ptr& t : tiles_)
        n += t ? 1 : 0;
    return n;
}

bool vd_tileQuadBase::accepts(const vd_zoom_tile_base* tile) const {
    return tile && boundsContain(tile->getX(), tile->getY()) &&
           !(presentMask_ & tile->getQuadPosition());
}

void vd_tileQuadBase::releaseTiles() {
    // Drops the tiles and clears the mask; the bounds and level stay as they were.
    for (vd_tile_ptr& t : tiles_)
        t.releasePtr();
    presentMask_ = 0;
}

bool vd_tileQuadBase::padTiles(vd_size tileSize, bool cropBack) {
    // Stops at the first tile that cannot be padded; the tiles before it stay padded.
    for (const vd_tile_ptr& t : tiles_)
        if (t && !t->pad(tileSize, cropBack))
            return false;
    return true;
}

bool vd_tileQuadBase::forwardTiles(vd_zoom_layer* level) {
    // With no layer the tiles are only released and the result is true. A failed add does not stop
    // the others, and the tiles are released either way.
    bool all = true;
    if (level)
        for (const vd_tile_ptr& t : tiles_)
            if (t && !level->addTile(t.get(), nullptr))
                all = false;
    releaseTiles();
    return all;
}

bool vd_tileQuadBase::saveTiles(vd_zoomoutput_base* output) {
    if (!output)
        return false;
    // Stops at the first failed save and keeps the tiles in every case.
    for (const vd_tile_ptr& t : tiles_)
        if (t && !output->saveTile(t.get()))
            return false;
    return true;
}

// ---- Sizes ---------------------------------------------------------------------------

vd_size vd_tileQuadBase::visibleSize(int type) const {
    // Width comes from the top row, height from the left column, and a missing tile counts as 0.
    // Example: TL 256 x 256, TR 100 x 256 and BL 256 x 40 give 356 x 296.
    const vd_size tl = tiles_[0] ? tiles_[0]->getSize(type) : vd_size{};
    const vd_size tr = tiles_[1] ? tiles_[1]->getSize(type) : vd_size{};
    const vd_size bl = tiles_[2] ? tiles_[2]->getSize(type) : vd_size{};
    return {tl.width + tr.width, tl.height + bl.height};
}

vd_size vd_tileQuadBase::allocatedSize(int type) const {
    // Without a top-left tile there is no buffer size.
    if (!tiles_[0])
        return {};
    const vd_size tl = tiles_[0]->getOriginalSize(type);
    // A missing right or bottom tile borrows its neighbour's original size, so the buffer is two
    // tile sizes on each side even for an edge quad.
    const vd_size tr = tiles_[1] ? tiles_[1]->getOriginalSize(type) : tl;
    const vd_size below = tiles_[2]   ? tiles_[2]->getOriginalSize(type)
                          : tiles_[1] ? tr
                                      : tl;
    return {tl.width + tr.width, tl.height + below.height};
}

bool vd_tileQuadBase::incompleteTiles() const {
    for (const vd_tile_ptr& t : tiles_)
        if (t && t->isIncomplete())
            return true;
    return false;
}

// ---- Merge ---------------------------------------------------------------------------

bool vd_tileQuadBase::mergeInto(vd_zoom_tile_base* target, bool evenChroma) {
    // Each plane gets a buffer of allocatedSize, and the tiles are copied at offsets given by the
    // top-left tile's visible size, so a neighbour starts right after the visible part of the
    // corner.
    vd_zoom_tile_base* tl = tiles_[0].get();
    if (!tl || !target)
        return false;
    for (int type : planeTypesOf(tl)) {
        vd_size whole = allocatedSize(type);
        // Chroma sides are rounded up to even for later halving: 257 x 129 becomes 258 x 130.
        if (evenChroma && (type == kPixelPlaneCb || type == kPixelPlaneCr))
            whole = {whole.width + whole.width % 2, whole.height + whole.height % 2};
        const vd_size corner = tl->getSize(type);
        vd_container_ptr buffer;
        if (!target->getContainer(&buffer, type) ||
            !buffer->create(type, whole.width, whole.height, false))
            return false;
        target->setContainer(buffer);
        const size_t bpp = size_t(pixelBytes(type));
        if (bpp == 0)
            return false;  // no fixed pixel size: the tiles cannot be placed side by side
        vd_pixel_lock px(buffer);
        const int offsets[4][2] = {{0, 0},
                                   {corner.width, 0},
                                   {0, corner.height},
                                   {corner.width, corner.height}};
        for (int slot = 0; slot < 4; ++slot) {
            vd_zoom_tile_base* t = tiles_[slot].get();
            if (!t)
                continue;
            const vd_size size = t->getSize(type);
            const int x = offsets[slot][0], y = offsets[slot][1];
            // Tiles of one quad share a kind and a size; anything else would be copied
            // past the buffer.
            if (t->getType() != tl->getType() || x + size.width > whole.width ||
                y + size.height > whole.height) {
                say("Tiles of a quad do not fit together\n");
                return false;
            }
            // A zero-sized tile gets no copy but has still passed the fit check.
            if (size.width == 0 || size.height == 0)
                continue;
            // Destination is row y at the buffer's step, then x pixels of bpp bytes.
            if (!t->copyInto(px.data + ptrdiff_t(y) * px.step + x * bpp, px.step, type))
                return false;
        }
    }
    return true;
}

void vd_tileQuadBase::placeAtParent(vd_zoom_tile_base* tile) const {
    const vd_zoom_tile_base* tl = tiles_[0].get();
    // Example: a top-left tile at (6, 3, level 4) puts the parent at (3, 1, level 3). The top-left
    // tile must be present.
    tile->setPosition(tl->getX() / 2, tl->getY() / 2, parentLevel(tl->getZ()));
}

bool vd_tileQuadBase::mergeIntoOutput(const vd_tile_ptr& merged, vd_tile_ptr* out,
                                      bool release) {
    // Merges at full size without halving. *out is set only when the merge succeeds, and the tiles
    // are released only on request, after the incomplete flag has been read from them.
    placeAtParent(merged);
    if (!mergeInto(merged))
        return false;
    merged->setIncomplete(incompleteTiles());
    if (release)
        releaseTiles();
    *out = merged;
    return true;
}

bool vd_tileQuadBase::generateMergedOutput(vd_tile_ptr* out, bool release) {
    vd_zoom_tile_base* tl = tiles_[0].get();
    if (!out || !tl)
        return false;
    const int x = tl->getX() / 2, y = tl->getY() / 2, z = parentLevel(tl->getZ());
    // YCbCr tiles take their own path, and the position is set on the tile it returns.
    if (tl->isYCbCr()) {
        if (!generateMergedOutputYCbCr(out, release))
            return false;
        (*out)->setPosition(x, y, z);
        return true;
    }
    vd_tile_ptr merged;
    if (!tl->createEmpty(&merged)) {
        say("generateMergedOutput:failed to create zoom tile\n");
        return false;
    }
    return mergeIntoOutput(merged, out, release);
}

bool vd_tileQuadBase::generateMergedOutputYCbCr(vd_tile_ptr* out, bool release) {
    vd_zoom_tile_base* tl = tiles_[0].get();
    if (!out || !tl)
        return false;
    vd_tile_ptr merged;
    if (!createZoomTileYCbCr(&merged)) {
        say("generateMergedOutputYCbCr:failed to create zoom tile\n");
        return false;
    }
    // The subsampling is copied from the top-left tile before the planes are merged into the new
    // tile.
    merged->setSubsampling(tl->getSubsampling());
    return mergeIntoOutput(merged, out, release);
}

bool vd_tileQuadBase::generateMergedForHalving(vd_tile_ptr* out) {
    // Like the non-YCbCr merged output, but with even chroma sides and without releasing, so the
    // quad keeps its tiles.
    vd_zoom_tile_base* tl = tiles_[0].get();
    vd_tile_ptr merged;
    if (!out || !tl || !tl->createEmpty(&merged))
        return false;
    placeAtParent(merged);
    if (!mergeInto(merged, true))
        return false;
    merged->setIncomplete(incompleteTiles());
    *out = merged;
    return true;
}

// ---- Result --------------------------------------------------------------------------

bool vd_tileQuadBase::createResult(vd_tile_ptr* out, int resampleCode, bool release) {
    // Merges the quad into a pooled double-size tile, extends its edges, halves it into a new tile
    // at the parent position and crops that to half the visible size.
    vd_zoom_tile_base* tl = tiles_[0].get();
    if (!tl) {
        say("Can't create result without top-left tile\n");
        return false;
    }
    if (!out)
        return false;
    const int x = tl->getX() / 2, y = tl->getY() / 2, z = parentLevel(tl->getZ());
    if (tl->isYCbCr()) {
        if (!generateYCbCrOutput(out, resampleCode))
            return false;
        (*out)->setPosition(x, y, z);
        return true;
    }
    vd_tile_ptr result;
    if (!tl->createEmpty(&result))
        return false;
    result->setPosition(x, y, z);
    const int type = tl->getType();
    const vd_size visible = visibleSize(type);
    const vd_size whole = allocatedSize(type);
    // A visible side under 2 pixels would halve to nothing, so the result is only flagged empty.
    // Example: a quad 1 x 300 visible.
    if (visible.width / 2 == 0 || visible.height / 2 == 0) {
        result->setEmptyResult(true);
        *out = result;
        return true;
    }
    vd_zoom_tile_base* merged = pooledMergeTile(false);
    if (!merged || !mergeInto(merged))
        return false;
    vd_container_ptr mergedBuffer;
    merged->getContainer(&mergedBuffer, type);
    // Edge quads: the area past the image would otherwise be black and get halved into
    // the last column and row of every smaller level.
    extendEdges(mergedBuffer, visible);

    vd_container_ptr buffer;
    if (!result->getContainer(&buffer, type) ||
        !halveInto(merged, buffer, type, {whole.width / 2, whole.height / 2}, resampleCode))
        return false;
    result->setContainer(buffer);
    // The incomplete flag is read before the optional release drops the tiles it depends on.
    result->setIncomplete(incompleteTiles());
    if (release)
        releaseTiles();
    buffer->crop(visible.width / 2, visible.height / 2);
    *out = result;
    return true;
}

bool vd_tileQuadBase::generateYCbCrOutput(vd_tile_ptr* out, int resampleCode) {
    vd_zoom_tile_base* tl = tiles_[0].get();
    if (!out || !tl)
        return false;
    vd_tile_ptr result;
    if (!createZoomTileYCbCr(&result)) {
        say("generateYCbCrOutput:failed to create zoom tile\n");
        return false;
    }
    placeAtParent(result);
    const vd_size lumaVisible = visibleSize(kPixelPlaneY);
    // The luma plane decides emptiness and the final crop for all three planes.
    const int vw = lumaVisible.width / 2, vh = lumaVisible.height / 2;
    if (vw == 0 || vh == 0) {
        result->setEmptyResult(true);
        *out = result;
        return true;
    }
    vd_zoom_tile_base* merged = pooledMergeTile(true);
    if (!merged)
        return false;
    merged->setSubsampling(tl->getSubsampling());
    // Even chroma in the merge, so each chroma plane halves without losing a last odd sample.
    if (!mergeInto(merged, true))
        return false;
    vd_size mergedSize[3];
    // Both loops take the three plane constants as consecutive with Y first, as the index type -
    // kPixelPlaneY into three entries requires.
    for (int type = kPixelPlaneY; type <= kPixelPlaneCr; ++type) {
        vd_container_ptr plane;
        merged->getContainer(&plane, type);
        extendEdges(plane, visibleSize(type));
        mergedSize[type - kPixelPlaneY] = plane->getAllocatedSize();
    }
    result->setSubsampling(merged->getSubsampling());
    // The chroma that belongs to the halved luma: an odd luma side needs the chroma side
    // rounded up, and the even merged chroma planes hold that last sample.
    const vd_size chromaVisible = chromaPlaneSize({vw, vh}, merged->getSubsampling());

    for (int type = kPixelPlaneY; type <= kPixelPlaneCr; ++type) {
        const bool luma = type == kPixelPlaneY;
        const vd_size whole = mergedSize[type - kPixelPlaneY];
        // A chroma side never halves below one sample.
        const vd_size half = luma ? vd_size{whole.width / 2, whole.height / 2}
                                  : vd_size{std::max(1, whole.width / 2),
                                            std::max(1, whole.height / 2)};
        vd_container_ptr plane;
        if (!result->getContainer(&plane, type)) {
            if (luma)
                say("generateYCbCrOutput:failed to get container\n");
            return false;
        }
        if (!halveInto(merged, plane, type, half, resampleCode))
            return false;
        if (luma) {
            // Sharpening touches luma only, only for kResampleCubicSharpened, and comes before the
            // crop.
            if (resampleCode == kResampleCubicSharpened && !sharpenLuma(plane))
                return false;
            plane->crop(vw, vh);
        } else {
            // Chroma is cropped to what the halved luma needs, and never past what was halved.
            plane->crop(std::min(half.width, chromaVisible.width),
                        std::min(half.height, chromaVisible.height));
        }
    }
    result->setIncomplete(incompleteTiles());
    // Releases the tiles on every success; createResult's release flag does not reach this path.
    releaseTiles();
    *out = result;
    return true;
}

bool vd_tileQuadBase::createPartialResult(vd_tile_ptr* out, int resampleCode, bool release,
                                          int fillValue) {
    // The first filled slot is the template for the fillers' kind, size and level.
    vd_zoom_tile_base* first = nullptr;
    for (const vd_tile_ptr& t : tiles_)
        if (t && !first)
            first = t.get();
    if (!first || !out)
        return false;
    // Read before the fillers fill the quad, so a result partly built from fillers is still marked
    // incomplete.
    const bool wasIncomplete = !isComplete() || incompleteTiles();
    static const int kPositions[4] = {kQuadTopLeft, kQuadTopRight, kQuadBottomLeft,
                                      kQuadBottomRight};
    static const int kOffsets[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (int slot = 0; slot < 4; ++slot) {
        if (tiles_[slot])
            continue;
        vd_tile_ptr filler;
        if (!first->createEmpty(&filler))
            return false;
        for (int type : planeTypesOf(first)) {
            // Fillers take the template's original size, so allocatedSize sees a full quad.
            const vd_size size = first->getOriginalSize(type);
            vd_container_ptr buffer;
            if (!filler->getContainer(&buffer, type) ||
                !buffer->create(type, size.width, size.height, false))
                return false;
            // Chroma planes take the neutral value: the fill is meant as a grey level.
            buffer->fill(type == kPixelPlaneCb || type == kPixelPlaneCr ? 128 : fillValue);
            filler->setContainer(buffer);
        }
        // The position comes from the quad's bounds, so each filler sits where its missing tile
        // belongs.
        filler->setPosition(firstColumn_ + kOffsets[slot][0], firstRow_ + kOffsets[slot][1],
                            first->getZ());
        tiles_[slot] = filler;
        presentMask_ |= kPositions[slot];
    }
    // With every slot filled, createResult finds a top-left tile.
    if (!createResult(out, resampleCode, release))
        return false;
    if (wasIncomplete)
        (*out)->setIncomplete(true);
    return true;
}

// ---- Quads with compressed twins and pairing -----------------------------------------

bool vd_tileQuad::addTile(vd_zoom_tile_base* tile) {
    if (!vd_tileQuadBase::addTile(tile))
        return false;
    // Pairing narrows the bounds to the added tile's column (vertical) or row (horizontal), and
    // each added tile sets this again; the ...Last modes leave the bounds alone.
    if (pairingMode_ == kPairingVertical)
        firstColumn_ = lastColumn_ = tile->getX();
    else if (pairingMode_ == kPairingHorizontal)
        firstRow_ = lastRow_ = tile->getY();
    return true;
}

int vd_tileQuad::tileCount() const {
    // Twins count apart from tiles, so a slot holding both counts twice.
    int n = vd_tileQuadBase::tileCount();
    for (const auto& t : twins_)
        n += t ? 1 : 0;
    return n;
}

bool vd_tileQuad::accepts(const vd_zoom_tile_base* tile) const {
    if (!vd_tileQuadBase::accepts(tile))
        return false;
    // With any pairing mode the position must also be one of expectedMask_.
    return pairingMode_ == kPairingNone || (tile->getQuadPosition() & expectedMask_);
}

void vd_tileQuad::releaseTiles() {
    vd_tileQuadBase::releaseTiles();
    for (auto& t : twins_)
        t.releasePtr();
}

bool vd_tileQuad::addTileWithRaw(vd_zoom_tile_base* tile, vd_raw_tile* twin) {
    if (!addTile(tile))
        return false;
    // addTile has already checked the position, so the slot index is valid here.
    twins_[slotOf(tile->getQuadPosition())] = twin;
    return true;
}

bool vd_tileQuad::acceptsPosition(int x, int y) const {
    return boundsContain(x, y) && !(presentMask_ & quadPositionOf(x, y));
}

bool vd_tileQuad::addRawTile(int x, int y, vd_raw_tile* twin) {
    const int position = quadPositionOf(x, y);
    if (presentMask_ & position) {
        say("addTile will overwrite\n");
        return false;
    }
    // The first entry sets the bounds whether it is a tile or only a twin; without them
    // the quad would accept nothing further.
    if (presentMask_ == 0 && !setBoundsFrom(position, x, y))
        return false;
    if (pairingMode_ == kPairingVertical)
        firstColumn_ = lastColumn_ = x;
    else if (pairingMode_ == kPairingHorizontal)
        firstRow_ = lastRow_ = y;
    // A twin alone takes its position: the mask bit is set although the tile slot stays empty.
    presentMask_ |= position;
    twins_[slotOf(position)] = twin;
    return true;
}

vd_raw_tile* vd_tileQuad::twinAt(int position) const {
    const int slot = slotOf(position);
    return slot < 0 ? nullptr : twins_[slot].get();
}

bool vd_tileQuad::generateMergedOutput(vd_tile_ptr* out, bool release) {
    // Without pairing the quad merges as a full 2 x 2; otherwise only two tiles are joined.
    if (pairingMode_ == kPairingNone)
        return vd_tileQuadBase::generateMergedOutput(out, release);
    return generatePairOutput(out, release);
}

// Joins two tiles along one axis into a tile twice as long there, at the parent level with only
// that coordinate halved. The first tile is the top-left one, else the bottom-left one
// (horizontal) or the top-right one (vertical).
bool vd_tileQuad::generatePairOutput(vd_tile_ptr* out, bool release) {
    if (!out)
        return false;
    const bool horizontal =
        pairingMode_ == kPairingHorizontal || pairingMode_ == kPairingHorizontalLast;
    // Slots: 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right.
    vd_tile_ptr first = tiles_[0] ? tiles_[0] : horizontal ? tiles_[2] : tiles_[1];
    if (!first)
        return false;
    if (pairingMode_ == kPairingVerticalLast || pairingMode_ == kPairingHorizontalLast) {
        // One tile per call: take it out of the quad, so that the next call finds the next.
        const int slot = tiles_[0] ? 0 : horizontal ? 2 : 1;
        presentMask_ &= ~first->getQuadPosition();
        tiles_[slot].releasePtr();
        twins_[slot].releasePtr();
    }
    // The partner is chosen from the slots as they stand now, after any removal above.
    vd_zoom_tile_base* partner = horizontal ? (tiles_[0] ? tiles_[1].get() : tiles_[3].get())
                                            : (tiles_[0] ? tiles_[2].get() : tiles_[3].get());
    // A tile is never paired with itself.
    if (partner == first.get())
        partner = nullptr;

    vd_tile_ptr pair;
    if (!first->createEmpty(&pair)) {
        say("generateMergedOutput:failed to create zoom tile\n");
        return false;
    }
    const int z = parentLevel(first->getZ());
    // Horizontal: (6, 3, level 4) becomes (3, 3, level 3); vertical halves only y.
    if (horizontal)
        pair->setPosition(first->getX() / 2, first->getY(), z);
    else
        pair->setPosition(first->getX(), first->getY() / 2, z);

    for (int type : planeTypesOf(first)) {
        if (pixelBytes(type) == 0)
            return false;
        const vd_size one = first->getOriginalSize(type);
        // The buffer holds two original tile sizes along the pair axis, and the partner starts
        // right after the first tile's visible width or height. Example: horizontal, first tile
        // 256 x 256 with 200 visible wide gives a 512 x 256 buffer and the partner at x 200.
        const vd_size whole = horizontal ? vd_size{2 * one.width, one.height}
                                         : vd_size{one.width, 2 * one.height};
        const vd_size firstSize = first->getSize(type);
        vd_container_ptr buffer;
        if (!pair->getContainer(&buffer, type) ||
            !buffer->create(type, whole.width, whole.height, false))
            return false;
        pair->setContainer(buffer);
        vd_pixel_lock px(buffer);
        if (!first->copyInto(px.data, px.step, type))
            return false;
        if (!partner)
            continue;
        const vd_size size = partner->getSize(type);
        const int x = horizontal ? firstSize.width : 0;
        const int y = horizontal ? 0 : firstSize.height;
        if (partner->getType() != first->getType() || x + size.width > whole.width ||
            y + size.height > whole.height) {
            say("Tiles of a quad do not fit together\n");
            return false;
        }
        if (size.width > 0 && size.height > 0 &&
            !partner->copyInto(px.data + ptrdiff_t(y) * px.step + x * pixelBytes(type), px.step,
                               type))
            return false;
    }
    // Incomplete when either joined tile is.
    pair->setIncomplete(first->isIncomplete() || (partner && partner->isIncomplete()));
    // The optional release drops every remaining tile and twin of the quad.
    if (release)
        releaseTiles();
    *out = pair;
    return true;
}
