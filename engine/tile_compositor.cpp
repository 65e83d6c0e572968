/*
 * Implements the placing shared by every composite source. prepare builds an image's state outside
 * the lock: pieces, a checked reading order, a partial tile for each canvas cell any piece
 * overlaps with that piece's cell-relative area registered, and every grid cell marked
 * undelivered; it then publishes the state under the lock. loadNextPieces, run from several
 * threads, claims the next piece under the lock, reads it without the lock, then under the lock
 * paints it into every overlapped partial tile and delivers each tile that becomes complete.
 * flushEdgeTiles afterwards delivers the remaining cells as fill-value tiles and flushes the
 * quads. A cancel comes from cancelled_ or from the run's engine threads.
 */
#include "engine/tile_compositor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <thread>

#include "core/output.h"
#include "core/text.h"
#include "engine/engine_threads.h"
#include "engine/zoom_layer.h"

using vd_platform::vd_scoped_lock;

namespace {

// Adds a finished tile to the chain; a refusal reaches the output, since the placing
// thread has nobody else to tell.
void deliver(vd_zoom_layer* base, vd_zoom_tile_base* tile) {
    // A refusal is reported, but the caller still goes on as if the tile had been placed.
    if (base->addTile(tile, nullptr))
        return;
    char line[160];
    // The layer printed is always 0, the base level.
    std::snprintf(line, sizeof line, "Failed to add tile x:%d y:%d from layer %d\n",
                  tile->getX(), tile->getY(), 0);
    say(line);
    if (vd_zoomoutput_base* output = base->getOutput())
        output->addError(line);
}

}  // namespace

vd_tile_compositor::ImageState* vd_tile_compositor::find(int image) {
    auto it = images_.find(image);
    return it == images_.end() ? nullptr : &it->second;
}

bool vd_tile_compositor::runCancelled() const {
    vd_engine_threads* threads = runThreads_.load();
    // Until setRunThreads is called, the process-wide engine threads decide.
    return cancelled_.load() || (threads ? threads : &engineThreads())->isCancelled();
}

bool vd_tile_compositor::prepare(int image) {
    ImageState state;
    if (!describeImage(image, &state.size, &state.pieces))
        return false;
    const vd_size tile = tileSize_;
    if (state.size.width <= 0 || state.size.height <= 0 || tile.width <= 0 || tile.height <= 0)
        return false;
    const vd_size grid = tileCounts(state.size, tile);
    // The bound keeps the undelivered set at most 2^24 cells, for example a 4096 by 4096 grid of
    // tiles.
    if (int64_t(grid.width) * grid.height > kMaxTiles)
        return false;
    state.order.resize(state.pieces.size());
    std::iota(state.order.begin(), state.order.end(), 0);
    std::vector<int> order = state.order;
    readingOrder(image, &order);
    // A reading order must name every piece once, or some would never be placed.
    std::vector<int> check = order;
    std::sort(check.begin(), check.end());
    // Example with three pieces: an order {2, 0, 1} sorts to {0, 1, 2} and is kept; {0, 0, 1} does
    // not match and the list order stays.
    if (check == state.order)
        state.order = std::move(order);

    const vd_rect canvas{0, 0, state.size.width, state.size.height};
    for (size_t i = 0; i < state.pieces.size(); ++i) {
        vd_rect on = state.pieces[i].rect;
        // A piece entirely off the canvas gets no tile area, yet still counts toward the total and
        // is counted as placed when read.
        if (!vd_rect::intersect(canvas, &on))
            continue;
        // Example: on.y 300 with height 300 ends at 600, so with tile height 256 the rows run from
        // 1 to 599 / 256 = 2.
        for (int ty = on.y / tile.height; ty <= int((on.bottom() - 1) / tile.height); ++ty) {
            for (int tx = on.x / tile.width; tx <= int((on.right() - 1) / tile.width); ++tx) {
                const vd_rect cell{tx * tile.width, ty * tile.height, tile.width, tile.height};
                vd_rect part = on;
                if (!vd_rect::intersect(cell, &part))
                    continue;
                // operator[] creates an empty entry on first use; one partial tile per cell is
                // shared by every piece that touches it.
                vd_ptr<vd_partial_tile>& slot = state.partial[{ty, tx}];
                if (!slot) {
                    if (!createPartialTile(&slot, tile))
                        return false;
                    slot->setFillValue(fill_);
                }
                // The area is stored relative to the cell's top-left corner.
                part.x -= cell.x;
                part.y -= cell.y;
                slot->registerPiece(int(i), part);
            }
        }
    }
    // Every cell starts undelivered, including cells no piece covers; those are left for
    // flushEdgeTiles.
    for (int y = 0; y < grid.height; ++y)
        for (int x = 0; x < grid.width; ++x)
            state.undelivered.insert({y, x});
    // Preparing an image that already has state replaces that state whole.
    vd_scoped_lock lock(lock_);
    images_[image] = std::move(state);
    return true;
}

vd_size vd_tile_compositor::imageSize(int image) {
    vd_scoped_lock lock(lock_);
    const ImageState* state = find(image);
    return state ? state->size : vd_size{};
}

int vd_tile_compositor::total(int image) {
    vd_scoped_lock lock(lock_);
    const ImageState* state = find(image);
    return state ? int(state->pieces.size()) : 0;
}

int vd_tile_compositor::progress(int image) {
    vd_scoped_lock lock(lock_);
    const ImageState* state = find(image);
    return state ? state->placed : 0;
}

bool vd_tile_compositor::isFinished(int image) {
    // After a cancel every image counts as finished.
    if (cancelled_.load())
        return true;
    vd_scoped_lock lock(lock_);
    const ImageState* state = find(image);
    return state && state->placed == int(state->pieces.size());
}

void vd_tile_compositor::cancel() {
    vd_scoped_lock lock(lock_);
    // A cancel sets placed to the total so progress reads as complete.
    for (auto& [image, state] : images_)
        state.placed = int(state.pieces.size());
    cancelled_.store(true);
}

std::vector<vd_composite_piece> vd_tile_compositor::pieceList(int image) {
    vd_scoped_lock lock(lock_);
    const ImageState* state = find(image);
    return state ? state->pieces : std::vector<vd_composite_piece>{};
}

void vd_tile_compositor::waitForRoom(vd_zoom_layer* base) {
    vd_ptr<vd_zoomoutput_base> output;
    if (!base->getOutput(&output))
        return;
    // Without an output there is nothing to wait for; otherwise the queue is polled every 50 ms.
    while (output->isQueueFull() && !runCancelled())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

bool vd_tile_compositor::loadNextPieces(int image, vd_zoom_layer* base) {
    if (!base)
        return false;
    vd_composite_piece piece;
    int index = 0;
    {
        vd_scoped_lock lock(lock_);
        ImageState* state = find(image);
        // next is advanced under the lock, so each piece index is claimed by exactly one thread.
        if (runCancelled() || !state || state->next >= state->order.size())
            return false;
        index = state->order[state->next++];
        piece = state->pieces[size_t(index)];
    }
    // Pieces are read in parallel; only placing them is serialised.
    vd_ptr<vd_image_container_base> pixels;
    // Pixels of any type but RGB count as a failed read.
    if (!readPiece(image, piece, &pixels) || !pixels || pixels->getType() != kPixelRGB) {
        // Never placed: the image cannot finish, and the run says so.
        char line[80];
        std::snprintf(line, sizeof line, "Failed to read piece %d\n", index);
        say(line);
        // True lets the caller go on to the next piece; placed is not raised, so isFinished stays
        // false for this image.
        return true;
    }
    const vd_size tile = tileSize_;
    const int z = base->getLevelIndex();
    {
        vd_scoped_lock lock(lock_);
        // The state is looked up again because the lock was released during the read.
        ImageState* state = find(image);
        if (!state)
            return false;
        vd_rect on = piece.rect;
        const vd_rect canvas{0, 0, state->size.width, state->size.height};
        if (vd_rect::intersect(canvas, &on)) {
            for (int ty = on.y / tile.height; ty <= int((on.bottom() - 1) / tile.height); ++ty) {
                for (int tx = on.x / tile.width; tx <= int((on.right() - 1) / tile.width);
                     ++tx) {
                    // Cells with no partial tile are skipped: either no piece was registered there
                    // or the tile was already delivered.
                    auto it = state->partial.find({ty, tx});
                    if (it == state->partial.end())
                        continue;
                    const vd_rect cell{tx * tile.width, ty * tile.height, tile.width,
                                       tile.height};
                    vd_rect part = on;
                    if (!vd_rect::intersect(cell, &part))
                        continue;
                    // Example: a piece at x 200 overlapping cell column 1 (x 256) gives offsetX 56
                    // into the piece's pixels and a cell-relative part.x of 0.
                    const int offsetX = part.x - piece.rect.x, offsetY = part.y - piece.rect.y;
                    part.x -= cell.x;
                    part.y -= cell.y;
                    vd_ptr<vd_partial_tile> partial = it->second;
                    if (!partial->placePiece(pixels, offsetX, offsetY, part, index)) {
                        say("Failed to place piece\n");
                        continue;
                    }
                    if (!partial->isComplete())
                        continue;
                    // A complete tile leaves both maps, so flushEdgeTiles never delivers it a
                    // second time.
                    state->partial.erase(it);
                    state->undelivered.erase({ty, tx});
                    partial->setPosition(tx, ty, z);
                    deliver(base, partial);
                }
            }
        }
        // A piece counts as placed even when placing it into some tile failed.
        ++state->placed;
    }
    // The wait happens outside the lock, so other threads keep placing while this one is held
    // back.
    waitForRoom(base);
    return true;
}

void vd_tile_compositor::flushEdgeTiles(int image, vd_zoom_layer* base) {
    if (!base)
        return;
    vd_scoped_lock lock(lock_);
    ImageState* state = find(image);
    if (!state)
        return;
    const vd_size tile = tileSize_;
    const int z = base->getLevelIndex();
    int group = -1;
    // The set is ordered by (row, column), so cells come out row by row, left to right.
    while (!state->undelivered.empty() && !runCancelled()) {
        const auto [row, column] = *state->undelivered.begin();
        state->undelivered.erase(state->undelivered.begin());
        // Any partly painted tile still held for this cell is dropped and replaced by a plain fill
        // tile.
        state->partial.erase({row, column});
        // Every quad above this row group has all its tiles now.
        const int rowGroup = row & ~3;
        // Example: rows 0 to 3 form group 0; the first cell of row 4 has rowGroup 4, so
        // flushEdgeQuads is called with 4 and 1 before row 4 is delivered.
        if (group != -1 && rowGroup != group) {
            base->flushEdgeQuads(fill_, rowGroup, rowGroup / 4);
            waitForRoom(base);
        }
        group = rowGroup;
        vd_tile_ptr filled;
        vd_container_ptr pixels;
        if (!createZoomTile(&filled) || !filled->getContainer(&pixels, kPixelRGB) ||
            !pixels->create(kPixelRGB, tile.width, tile.height, false)) {
            say("Failed to make edge tile\n");
            continue;
        }
        pixels->fill(fill_);
        filled->setPosition(column, row, z);
        deliver(base, filled);
    }
    // The closing flush of every open quad is skipped on a cancel.
    if (!runCancelled())
        base->flushEdgeQuads(fill_, -1, 0);
}
