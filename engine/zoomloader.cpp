/*
 * Turns a tiled source into a strip reader that runs top to bottom. begin checks one image's
 * level-0 image and tile sizes, fixes the strip pixel type and loads the first row of tiles. Each
 * readStrip call then copies the next rows into the caller's containers. loadRow decodes every
 * tile of one tile row and lays the tiles side by side in image-wide buffers, one buffer or three
 * planes. rowFor keeps that row and the one before it, moving forward one row at a time, and
 * retire passes a finished row's buffers through spare_ so the next load fills them again.
 */
#include "engine/zoomloader.h"

#include <algorithm>
#include <cstdint>

#include "core/text.h"
#include "engine/loader_work.h"
#include "engine/zoom_tile.h"
#include "platform/checked.h"

using vd_platform::allocationAllowed;

namespace {

// Maps plane index 0, 1, 2 to the plane types counted on from kPixelPlaneY, so Cb and Cr are taken
// as the next two types after Y.
int planeType(int plane) { return kPixelPlaneY + plane; }

// Only these two modes halve the chroma rows; readStripYCbCr gives a strip half its luma rows of
// chroma, rounded up.
bool chromaHalvedVertically(int mode) {
    return mode == kSubsampling422Rotated || mode == kSubsampling420;
}

}  // namespace

vd_zoomloader::vd_zoomloader(vd_tileloader_base* loader) : loader_(loader) {
    if (loader_)
        imageCount_ = loader_->getImageCount();
}

int vd_zoomloader::getImageCount() { return loader_ ? loader_->getImageCount() : 0; }

// The size is zeroed first, so without a loader the caller gets 0 x 0 rather than what it passed
// in.
void vd_zoomloader::getImageSize(vd_size_pair* out, int image) {
    if (!out)
        return;
    *out = {};
    if (loader_)
        loader_->getLevelSize(out, 0, image);
}

// Before begin, key_ is still 0, so this is the first image's height: a strip may be as tall as
// the whole image.
int vd_zoomloader::getMaxStripHeight() {
    if (!loader_)
        return 0;
    vd_size_pair size;
    loader_->getLevelSize(&size, 0, key_);
    return size.height;
}

// YCbCr strips are offered only when the source decodes to YCbCr and its tiles' chroma planes join
// without drift; otherwise callers read RGB.
bool vd_zoomloader::isYCbCr() { return loader_ && loader_->isYCbCr(0) && tilesJoinChroma(); }

bool vd_zoomloader::tilesJoinChroma() {
    // A tile of an odd side subsampled on that side holds chroma for half a pixel beyond
    // it: its planes set side by side would drift from the image's by half a sample a tile.
    // Such tiles are joined decoded to RGB instead.
    vd_size_pair tile;
    loader_->getTileSize(&tile, 0);
    return tileKeepsChromaWhole({tile.width, tile.height}, loader_->getSubsampling(0));
}

int vd_zoomloader::getSubsampling() {
    return loader_ ? loader_->getSubsampling(0) : kSubsamplingUnknown;
}

int vd_zoomloader::getPixelFormat() { return loader_ ? loader_->getPixelFormat(0, 0) : -1; }

// All strip state is reset before any check, so after a failed begin begun_ stays false and every
// read refuses until a later begin succeeds.
bool vd_zoomloader::begin(int image, int stripHeight, int pixelType) {
    begun_ = false;
    current_ = TileRow{};
    previous_ = TileRow{};
    spare_ = TileRow{};
    rowsDelivered_ = 0;
    chromaRowsDelivered_ = 0;
    failure_.clear();
    // These two failures return with the error text left empty.
    if (!loader_ || stripHeight <= 0)
        return false;
    key_ = image;
    stripPixelType_ = pixelType;
    stripHeight_ = stripHeight;
    vd_size_pair image0, tile;
    loader_->getLevelSize(&image0, 0, key_);
    loader_->getTileSize(&tile, key_);
    imageSize_ = {image0.width, image0.height};
    tileSize_ = {tile.width, tile.height};
    if (imageSize_.width <= 0 || imageSize_.height <= 0 || tileSize_.width <= 0 ||
        tileSize_.height <= 0)
        return fail("the tile reader reports no image or no tile size");
    // The grid is ours, from the sizes: the loader's counts only have to agree with it.
    tileCounts_ = tileCounts(imageSize_, tileSize_);
    vd_size_pair counts;
    loader_->getLevelTileCounts(&counts, 0, key_);
    if (counts.width != tileCounts_.width || counts.height != tileCounts_.height)
        return fail("the tile reader's tile counts do not match its sizes");
    // Bytes per pixel of the row buffer; for YCbCr only the Y plane is counted, at one byte. Three
    // channels of 8 bits give 3.
    const int bpp = pixelType == kPixelYCbCr
                        ? 1
                        : pixelTypeChannels(pixelType) * pixelTypeBits(pixelType) / 8;
    // The limit applies to one row of tiles, image width times tile height, because that is the
    // buffer loadRow allocates, not the whole image.
    if (bpp <= 0 || !allocationAllowed(uint64_t(imageSize_.width) * uint64_t(tileSize_.height),
                                       uint64_t(bpp)))
        return fail(formatText("a row of its tiles of %d x %d across the image's %d pixels is "
                               "more than can be held",
                               tileSize_.width, tileSize_.height, imageSize_.width));
    // For interleaved strips the chroma sizes equal the luma sizes, so the chroma bookkeeping in
    // loadRow and the readers stays in step with the luma.
    if (pixelType == kPixelYCbCr) {
        subsampling_ = loader_->getSubsampling(key_);
        chromaTileSize_ = chromaPlaneSize(tileSize_, subsampling_);
        chromaSize_ = chromaPlaneSize(imageSize_, subsampling_);
    } else {
        chromaTileSize_ = tileSize_;
        chromaSize_ = imageSize_;
    }
    // Row 0 is loaded here, so a source that cannot read even its first row fails at begin, with
    // its reason in failure_.
    if (!loadRow(0, &current_))
        return false;
    begun_ = true;
    return true;
}

// Planar YCbCr and types with no channels are refused before any state is reset.
bool vd_zoomloader::beginRGB(int image, int stripHeight, int pixelType) {
    if (pixelType == kPixelYCbCr || pixelTypeChannels(pixelType) == 0)
        return false;
    return begin(image, stripHeight, pixelType);
}

// begin is not reached, so the reason is set directly; a missing loader gets the same text.
bool vd_zoomloader::beginYCbCr(int image, int stripHeight) {
    if (!loader_ || !tilesJoinChroma()) {
        failure_ = "tiles of an odd size are read as RGB strips only";
        return false;
    }
    return begin(image, stripHeight, kPixelYCbCr);
}

bool vd_zoomloader::fail(std::string why) {
    failure_ = std::move(why);
    return false;
}

// Only a row holding buffers replaces spare_, so retiring an empty row keeps the buffers already
// spared. The row always ends with index -1, so rowFor never matches it again.
void vd_zoomloader::retire(TileRow* row) {
    if (row->planes[0])
        spare_ = std::move(*row);
    *row = TileRow{};
}

bool vd_zoomloader::loadRow(int r, TileRow* row) {
    // The buffers are taken out and the row is cleared first, so if anything below fails the row
    // keeps index -1 and cannot pass for a loaded one.
    TileRow buffers = std::move(*row);
    *row = TileRow{};
    // An index outside the grid fails without error text.
    if (r < 0 || r >= tileCounts_.height)
        return false;
    const bool planes = stripPixelType_ == kPixelYCbCr;
    const int planeCount = planes ? 3 : 1;
    for (int p = 0; p < planeCount; ++p) {
        const bool chroma = p > 0;
        row->planes[p] = buffers.planes[p];
        // A buffer left from an earlier row is reused, and create sets it to this row's shape.
        // Chroma planes are the image's chroma width wide and one chroma tile high.
        if (!row->planes[p])
            row->planes[p].attach(newImageContainer());
        if (!row->planes[p] ||
            !row->planes[p]->create(planes ? planeType(p) : stripPixelType_,
                                    chroma ? chromaSize_.width : imageSize_.width,
                                    chroma ? chromaTileSize_.height : tileSize_.height, false))
            return fail(formatText("no memory for a row of its tiles of %d x %d across the "
                                   "image's %d pixels",
                                   tileSize_.width, tileSize_.height, imageSize_.width));
    }
    // Each plane keeps its own x position, because chroma tiles are narrower than luma tiles.
    int offsets[3] = {0, 0, 0};
    for (int i = 0; i < tileCounts_.width; ++i) {
        // Each tile decodes into fresh containers, which are released at the end of the iteration.
        vd_ptr<imageContainer> tile[3];
        for (int p = 0; p < planeCount; ++p) {
            tile[p].attach(newImageContainer());
            if (!tile[p])
                return fail("no memory for a tile");
        }
        const bool loaded =
            planes ? loader_->loadTilePlanes(i, r, 0, key_, tile[0].get(), tile[1].get(),
                                             tile[2].get())
                   : loader_->loadTile(i, r, 0, key_, tile[0].get(), stripPixelType_);
        if (!loaded)
            return fail(sourceTileFault(loader_.get(), i, r, 0, key_, planes, false, nullptr));
        for (int p = 0; p < planeCount; ++p) {
            vd_image_container_base* dst = row->planes[p].get();
            const int w = tile[p]->getWidth();
            // The height is clipped to the buffer, so a tile taller than the row's buffer is cut
            // rather than refused.
            const int h = std::min(tile[p]->getHeight(), dst->getHeight());
            // copyRegionFrom refuses a tile of another type or one that would run past
            // the row buffer: a source whose tiles disagree with its sizes.
            if (!dst->copyRegionFrom(tile[p].get(), 0, 0, offsets[p], 0, w, h))
                return fail(formatText("%s decodes to %d x %d pixels, which do not fit its "
                                       "place in its row of tiles",
                                       sourceTileName(loader_.get(), i, r, 0, key_).c_str(),
                                       tile[p]->getWidth(), tile[p]->getHeight()));
            // The next tile of this plane starts at this tile's decoded width, not at the nominal
            // tile width.
            offsets[p] += w;
        }
    }
    row->index = r;
    // The last row may hold less image than a tile is tall: an image 1000 high with tiles 256 high
    // gives row 3 1000 - 768 = 232 rows.
    row->rows = std::min(tileSize_.height, imageSize_.height - r * tileSize_.height);
    row->chromaRows =
        std::min(chromaTileSize_.height, chromaSize_.height - r * chromaTileSize_.height);
    return true;
}

// Rows are served from current_ or previous_; any other row except the one after current_ yields
// nullptr.
vd_zoomloader::TileRow* vd_zoomloader::rowFor(int r) {
    if (current_.index == r)
        return &current_;
    if (previous_.index == r)
        return &previous_;
    if (r != current_.index + 1)
        return nullptr;  // strips run top to bottom: only the next row is ever new
    // previous_'s buffers go to spare_, current_ becomes previous_, and the new current_ takes the
    // spare buffers, so loading reuses the row two back. A failed load leaves current_ at index
    // -1.
    retire(&previous_);
    previous_ = std::move(current_);
    current_ = std::move(spare_);
    spare_ = TileRow{};
    if (!loadRow(r, &current_))
        return nullptr;
    return &current_;
}

// When no part has rows, firstRow stays above lastRow, the loop is skipped and the call succeeds.
bool vd_zoomloader::copyRows(const PlaneRows* parts, int count) {
    // Walk the rows of source tiles in order, taking from each what every plane needs of
    // it, so that rows are read once and only the previous row is ever looked at again.
    int firstRow = INT32_MAX, lastRow = -1;
    for (int i = 0; i < count; ++i) {
        const PlaneRows& p = parts[i];
        if (p.count <= 0)
            continue;
        const int th = p.chroma ? chromaTileSize_.height : tileSize_.height;
        // Each part's tile rows are counted in its own plane's tile height. Y rows 250 to 265 with
        // tiles 256 high touch tile rows 0 and 1, and so do chroma rows 125 to 132 with chroma
        // tiles 128 high.
        firstRow = std::min(firstRow, p.first / th);
        lastRow = std::max(lastRow, (p.first + p.count - 1) / th);
    }
    for (int r = firstRow; r <= lastRow; ++r) {
        TileRow* row = rowFor(r);
        if (!row)
            return false;
        for (int i = 0; i < count; ++i) {
            const PlaneRows& p = parts[i];
            const int th = p.chroma ? chromaTileSize_.height : tileSize_.height;
            const int rowStart = r * th;
            // A row ends at its filled rows, not at its buffer height, so the unfilled part of the
            // last row is never copied.
            const int rowEnd = rowStart + (p.chroma ? row->chromaRows : row->rows);
            const int from = std::max(p.first, rowStart);
            const int to = std::min(p.first + p.count, rowEnd);
            if (from >= to)
                continue;
            // Rows land at their place inside the strip, from - p.first, across the strip's whole
            // width.
            if (!p.dst->copyRegionFrom(row->planes[p.plane].get(), 0, from - rowStart, 0,
                                       from - p.first, p.dst->getWidth(), to - from))
                return false;
        }
    }
    return true;
}

bool vd_zoomloader::readStripRGB(int* rowsDone, imageContainer* dst) {
    if (!begun_ || !dst || stripPixelType_ == kPixelYCbCr)
        return false;
    // A strip is stripHeight_ rows or whatever remains; once every row has been delivered, reads
    // return false.
    const int rows = std::min(stripHeight_, imageSize_.height - rowsDelivered_);
    if (rows <= 0)
        return false;
    if (!dst->create(stripPixelType_, imageSize_.width, rows, false))
        return false;
    const PlaneRows part{0, rowsDelivered_, rows, dst, false};
    if (!copyRows(&part, 1))
        return false;
    rowsDelivered_ += rows;
    chromaRowsDelivered_ = rowsDelivered_;
    // previous_ is dropped once all its rows have been delivered: with tiles 256 high and 300 rows
    // delivered, 300 / 256 = 1, so row 0 is retired.
    if (previous_.index >= 0 && previous_.index < rowsDelivered_ / tileSize_.height)
        retire(&previous_);
    if (rowsDone)
        *rowsDone = rowsDelivered_;
    return true;
}

bool vd_zoomloader::readStripYCbCr(int* rowsDone, imageContainer* y, imageContainer* cb,
                                   imageContainer* cr) {
    if (!begun_ || !y || !cb || !cr || stripPixelType_ != kPixelYCbCr)
        return false;
    const int rows = std::min(stripHeight_, imageSize_.height - rowsDelivered_);
    if (rows <= 0)
        return false;
    // Halved chroma rounds up, so a 5-row strip takes 3 chroma rows. The count is then clipped to
    // the chroma rows left, and the read fails if they run out before the luma rows do.
    int chromaRows = chromaHalvedVertically(subsampling_) ? (rows + 1) / 2 : rows;
    chromaRows = std::min(chromaRows, chromaSize_.height - chromaRowsDelivered_);
    if (chromaRows <= 0)
        return false;
    if (!y->create(kPixelPlaneY, imageSize_.width, rows, false) ||
        !cb->create(kPixelPlaneCb, chromaSize_.width, chromaRows, false) ||
        !cr->create(kPixelPlaneCr, chromaSize_.width, chromaRows, false))
        return false;
    const PlaneRows parts[3] = {{0, rowsDelivered_, rows, y, false},
                                {1, chromaRowsDelivered_, chromaRows, cb, true},
                                {2, chromaRowsDelivered_, chromaRows, cr, true}};
    if (!copyRows(parts, 3))
        return false;
    rowsDelivered_ += rows;
    chromaRowsDelivered_ += chromaRows;
    // previous_ is retired only when neither plane still needs it; the smaller count of fully
    // delivered tile rows decides.
    const int needed = std::min(rowsDelivered_ / tileSize_.height,
                                chromaRowsDelivered_ / chromaTileSize_.height);
    if (previous_.index >= 0 && previous_.index < needed)
        retire(&previous_);
    if (rowsDone)
        *rowsDone = rowsDelivered_;
    return true;
}

// The adapter is built only when both a loader and an output slot are given.
bool createZoomloader(vd_tileloader_base* loader, vd_ptr<vd_stripLoader_base>* out) {
    if (!loader || !out)
        return false;
    return vd_createInto<vd_zoomloader>(out, loader);
}
