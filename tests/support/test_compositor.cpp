/*
 * Serves a fixed list of pieces to the tile compositor engine. describeImage hands out one piece
 * per list entry, each tagged with a fresh PieceHandle holding its index, and readPiece maps that
 * handle back to the entry's pixels. Reads can be held, slowed through delayMs, or failed per
 * index through failAt, whose set is shared with reading threads under mutex_. assembled paints
 * the same list onto the canvas to give the expected image.
 */
#include "test_compositor.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

namespace {

// The compositor's handle on a piece: its index in the test's list.
class PieceHandle : public vd_refcount {
public:
    explicit PieceHandle(int index) : index(index) {}
    const int index;
};

}  // namespace

// Offsets start at -30, so pieces may begin off the canvas. Each size is clipped so the piece ends
// by limit: limit width 100, x 85 and a drawn width of 25 give min(25, 15) = 15. The draw needs
// canvas sides of at least 60, since its range starts at 20.
std::vector<TestCompositor::Piece> TestCompositor::randomPieces(vd_size canvas, vd_size limit,
                                                                int count, uint32_t seed) {
    std::mt19937 random(seed);
    auto between = [&](int lo, int hi) {
        return std::uniform_int_distribution<int>(lo, hi)(random);
    };
    std::vector<Piece> pieces;
    for (int i = 0; i < count; ++i) {
        const int x = between(-30, limit.width - 10), y = between(-30, limit.height - 10);
        const int w = std::min(between(20, canvas.width / 3), limit.width - x);
        const int h = std::min(between(20, canvas.height / 3), limit.height - y);
        const vd_rect r{x, y, w, h};
        // Seeds step by 17 per piece, so each piece gets its own pattern and the same seed repeats
        // the whole list.
        pieces.push_back({r, patternImage(w, h, seed + uint32_t(i) * 17)});
    }
    return pieces;
}

bool TestCompositor::describeImage(int image, vd_size* size,
                                   std::vector<vd_composite_piece>* pieces) {
    if (image != 0)
        return false;
    *size = canvas_;
    pieces->clear();
    for (size_t i = 0; i < pieces_.size(); ++i) {
        vd_ptr<vd_refcount> handle;
        handle.attach(vd_newObject<PieceHandle>(int(i)));
        pieces->push_back({pieces_[i].rect, handle});
    }
    return true;
}

bool TestCompositor::readPiece(int image, const vd_composite_piece& piece,
                               vd_ptr<vd_image_container_base>* out) {
    // The hold gets this read's 1-based number before the delay and before the handle is checked.
    hold.at(++reads);
    if (const int ms = delayMs.load(); ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const auto* handle = dynamic_cast<const PieceHandle*>(piece.source.get());
    // A handle of another type, or an index outside the list, fails the read instead of indexing
    // pieces_.
    if (!handle || handle->index < 0 || size_t(handle->index) >= pieces_.size())
        return false;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (failAt_.count(handle->index))
            return false;
    }
    const RgbImage& pixels = pieces_[size_t(handle->index)].pixels;
    *out = containerOf(pixels, 0, 0, pixels.width, pixels.height);
    return bool(*out);
}

void TestCompositor::readingOrder(int image, std::vector<int>* out) {
    if (!order.empty())
        *out = order;
}

RgbImage TestCompositor::assembled() const {
    RgbImage canvas{canvas_.width, canvas_.height,
                    std::vector<uint8_t>(size_t(canvas_.width) * canvas_.height * 3,
                                         getFillValue())};
    for (const Piece& p : pieces_)
        for (int y = 0; y < p.rect.height; ++y)
            for (int x = 0; x < p.rect.width; ++x) {
                const int cx = p.rect.x + x, cy = p.rect.y + y;
                // Pixels off the canvas are dropped, and later pieces overwrite earlier ones where
                // they overlap.
                if (cx >= 0 && cy >= 0 && cx < canvas_.width && cy < canvas_.height)
                    std::copy_n(p.pixels.at(x, y), 3, canvas.at(cx, cy));
            }
    return canvas;
}
