// A composite source: an image described as pieces (rectangles of other images) placed on
// a canvas, assembled into base-level tiles as the pieces are read. A piece placed later
// in the list lies on top of the ones before it wherever they overlap; canvas areas that
// no piece covers take the fill value.
//
// A concrete compositor says what its images are and how a piece is read; placing the
// pieces, completing tiles and handing them to the level chain are shared here. Several
// threads may place pieces of one image at once: the compositor's lock guards its tiles
// and every call into the level chain, which is not thread-safe, while the pieces
// themselves are read outside it.
#pragma once

#include <atomic>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/imagecontainer.h"
#include "core/rawtile.h"
#include "core/rect.h"
#include "core/refcount.h"
#include "engine/partial_tile.h"
#include "platform/threads.h"

class vd_engine_threads;
class vd_zoom_layer;

struct vd_composite_piece {
    vd_rect rect;                  // where the piece lies on the canvas
    vd_ptr<vd_refcount> source;    // the concrete compositor's handle on its image
};

class vd_tile_compositor : public vd_refcount {
public:
    // Most canvas tiles an image may have: the positions not yet delivered are kept.
    static constexpr int64_t kMaxTiles = int64_t(1) << 24;

    // ---- What a concrete compositor provides ----
    // The canvas size and the pieces of an image, bottom first; false when it has no such
    // image or cannot describe it.
    virtual bool describeImage(int image, vd_size* size,
                               std::vector<vd_composite_piece>* pieces) = 0;
    // The pixels of a piece (RGB), the piece's rectangle from its top-left corner on;
    // larger or smaller than the rectangle is allowed (what it lacks keeps the fill value).
    virtual bool readPiece(int image, const vd_composite_piece& piece,
                           vd_ptr<vd_image_container_base>* out) = 0;
    // An associated image of a kind (-2 label, -3 macro) as a compressed tile.
    virtual bool getAssociatedImage(int image, int kind, vd_ptr<vd_raw_tile>* out) {
        return false;
    }
    // The order in which the pieces are read (indexes into the piece list); the list's
    // own order when left alone. Stacking follows the list whatever the reading order.
    virtual void readingOrder(int image, std::vector<int>* order) {}
    // Two placing threads instead of three.
    virtual bool fewerThreads() const { return false; }

    // ---- Placing, shared by every compositor ----
    // Learns the image's pieces and registers each one's area with the tiles it overlaps,
    // at the current tile size. False when the image cannot be described or is too large.
    bool prepare(int image);
    vd_size imageSize(int image);
    // Pieces of the image, and how many of them are placed.
    int total(int image);
    int progress(int image);
    // Reads and places the next piece of the image; tiles it completes go to base. False
    // when no piece is left to take (or the run is cancelled). While the output reports
    // its queue full, waits in 50 ms steps, which a cancel ends.
    bool loadNextPieces(int image, vd_zoom_layer* base);
    // True when cancelled or when every piece of the image is placed.
    bool isFinished(int image);
    void cancel();
    bool isCancelled() const { return cancelled_.load(); }
    // The engine threads of the run that places the pieces: their cancel ends the
    // placing too. A compositor is made with its reader, before any run; until a run
    // hands it its threads it answers to the process-wide set.
    void setRunThreads(vd_engine_threads* threads) { runThreads_.store(threads); }
    // Delivers every tile not yet delivered as a tile of the fill value, in rows, flushing
    // the level chain's quads of the rows passed; then flushes every open quad.
    void flushEdgeTiles(int image, vd_zoom_layer* base);
    std::vector<vd_composite_piece> pieceList(int image);

    void setTileSize(vd_size size) { tileSize_ = size; }
    vd_size getTileSize() const { return tileSize_; }
    void setFillValue(uint8_t value) { fill_ = value; }
    uint8_t getFillValue() const { return fill_; }

private:
    struct ImageState {
        vd_size size{};
        std::vector<vd_composite_piece> pieces;
        std::vector<int> order;
        size_t next = 0;  // in order
        int placed = 0;
        // Tiles not yet delivered, and the partly painted ones, by (row, column).
        std::set<std::pair<int, int>> undelivered;
        std::map<std::pair<int, int>, vd_ptr<vd_partial_tile>> partial;
    };
    ImageState* find(int image);
    bool runCancelled() const;
    // Sleeps in 50 ms steps while base's output reports its queue full.
    void waitForRoom(vd_zoom_layer* base);

    vd_platform::vd_critical_section lock_{2000};
    std::map<int, ImageState> images_;
    vd_size tileSize_{256, 256};
    uint8_t fill_ = 255;
    std::atomic<bool> cancelled_{false};
    std::atomic<vd_engine_threads*> runThreads_{nullptr};
};
