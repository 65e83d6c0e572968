// A compositor for tests: pieces of generated images placed on a canvas, read in any
// order, with delays and failures on request, and the canvas they must make.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "engine/tile_compositor.h"
#include "image_sources.h"
#include "waits.h"

class TestCompositor : public vd_tile_compositor {
public:
    struct Piece {
        vd_rect rect;
        RgbImage pixels;  // the rectangle's size
    };

    TestCompositor(vd_size canvas, std::vector<Piece> pieces)
        : canvas_(canvas), pieces_(std::move(pieces)) {}

    // count pieces of patterned images, each a different pattern, at random places and
    // sizes, ending left of and above limit; some begin left of or above the canvas.
    static std::vector<Piece> randomPieces(vd_size canvas, vd_size limit, int count,
                                           uint32_t seed);

    bool describeImage(int image, vd_size* size, std::vector<vd_composite_piece>* pieces) override;
    bool readPiece(int image, const vd_composite_piece& piece,
                   vd_ptr<vd_image_container_base>* out) override;
    void readingOrder(int image, std::vector<int>* order) override;
    bool fewerThreads() const override { return twoThreads; }

    // The canvas the pieces make: the fill value where none lies, later pieces on top.
    RgbImage assembled() const;

    // ---- Test controls ----
    std::vector<int> order;       // reading order; the list's own when empty
    std::atomic<int> delayMs{0};  // every read sleeps this long first
    std::atomic<int> reads{0};
    lv_test::ReadHold hold;  // of the reads
    bool twoThreads = false;
    void failAt(int index) {
        std::lock_guard<std::mutex> g(mutex_);
        failAt_.insert(index);
    }

private:
    vd_size canvas_;
    std::vector<Piece> pieces_;
    std::mutex mutex_;
    std::set<int> failAt_;
};
