#include "engine/tile_order.h"

#include <array>

#include "platform/checked.h"

namespace {

// Inside an 8 x 8 block the cells are taken TL, TR, BR, BL at every scale: cells of a
// quad, quads of a 4 x 4 quarter, quarters of the block. Each pair of bits of a cell's
// number picks one of the four, most significant first.
constexpr std::pair<int, int> cellOfOrder(int k) {
    constexpr int dx[4] = {0, 1, 1, 0};
    constexpr int dy[4] = {0, 0, 1, 1};
    int x = 0, y = 0;
    for (int shift = 4, size = 4; shift >= 0; shift -= 2, size /= 2) {
        const int d = (k >> shift) & 3;
        x += dx[d] * size;
        y += dy[d] * size;
    }
    return {x, y};
}

constexpr std::array<std::pair<int, int>, 63> makeStepTable() {
    std::array<std::pair<int, int>, 63> t{};
    for (int k = 0; k < 63; ++k) {
        const auto a = cellOfOrder(k);
        const auto b = cellOfOrder(k + 1);
        t[k] = {b.first - a.first, b.second - a.second};
    }
    return t;
}

constexpr std::array<std::pair<int, int>, 63> kSteps = makeStepTable();
static_assert(kSteps[0] == std::pair<int, int>(1, 0) && kSteps[3] == std::pair<int, int>(2, -1) &&
              kSteps[62] == std::pair<int, int>(-1, 0));

// Position of a cell in its 2 x 2 quad.
int quadPosition(int x, int y) {
    const bool oddX = x & 1, oddY = y & 1;
    if (!oddY)
        return oddX ? 2 : 1;
    return oddX ? 4 : 8;
}

}  // namespace

const std::pair<int, int>* vd_tile_order::stepTable() {
    return kSteps.data();
}

vd_tile_order::vd_tile_order() = default;

void vd_tile_order::reset(int cols, int rows, int level) {
    vd_platform::vd_scoped_lock guard(lock_);
    level_.store(level, std::memory_order_release);
    cols_ = resetCols_ = cols;
    rows_ = resetRows_ = rows;
    x_ = y_ = 0;
    groupX_ = groupY_ = 1;
    step_ = 0;
    handedOut_ = 0;
    phase_ = 0;
    groupingPending_ = false;
    maxX_ = maxY_ = 0;
    // Nothing to hand out from an empty grid: its first cell is already outside.
    finished_.store(cols <= 0 || rows <= 0, std::memory_order_release);
}

bool vd_tile_order::setGrouping(int gx, int gy) {
    vd_platform::vd_scoped_lock guard(lock_);
    int cols = 0, rows = 0;
    if (gx < 1 || gy < 1 || !vd_platform::checkedMul(cols_, gx, &cols) ||
        !vd_platform::checkedMul(rows_, gy, &rows))
        return false;
    groupX_ = gx;
    groupY_ = gy;
    remainingGroups_.clear();
    if (gx > 1 || gy > 1) {
        for (int i = 0; i < cols_; ++i)
            for (int j = 0; j < rows_; ++j)
                remainingGroups_.emplace(i, j);
        groupingPending_ = true;
    }
    cols_ = cols;
    rows_ = rows;
    return true;
}

bool vd_tile_order::next(vd_tile_pos* out, int64_t* place) {
    vd_platform::vd_scoped_lock guard(lock_);
    const bool finished = finished_.load(std::memory_order_acquire);
    if (out)
        *out = {x_ / groupX_, y_ / groupY_};
    if (finished)
        return true;
    if (groupingPending_) {
        remainingGroups_.erase({x_ / groupX_, y_ / groupY_});
        groupingPending_ = false;
    }
    if (place)
        *place = handedOut_;
    ++handedOut_;
    advance();
    return false;
}

int vd_tile_order::nextQuad(vd_tile_pos* tl, vd_tile_pos* tr, vd_tile_pos* bl, vd_tile_pos* br,
                            int64_t* place) {
    vd_tile_pos dummy;
    vd_tile_pos* slot[9] = {};
    slot[1] = tl ? tl : &dummy;
    slot[2] = tr ? tr : &dummy;
    slot[4] = br ? br : &dummy;
    slot[8] = bl ? bl : &dummy;
    for (int bit : {1, 2, 4, 8})
        *slot[bit] = {};

    vd_platform::vd_scoped_lock guard(lock_);
    if (finished_.load(std::memory_order_acquire))
        return 0;
    *slot[1] = {x_, y_};
    int mask = 1;
    if (place)
        *place = handedOut_;
    ++handedOut_;
    advance();
    // The walk hands out a quad's cells one after the other; the next top-left cell, or
    // the end of the walk, closes this quad.
    while (!finished_.load(std::memory_order_acquire)) {
        const int pos = quadPosition(x_, y_);
        if (pos == 1)
            break;
        *slot[pos] = {x_, y_};
        mask |= pos;
        advance();
    }
    return mask;
}

void vd_tile_order::advance() {
    if (groupX_ == 1 && groupY_ == 1) {
        advanceCell();
        return;
    }
    const std::pair<int, int> current{x_ / groupX_, y_ / groupY_};
    // Walk on until a cell belongs to a group not handed out yet. Only a walk that runs
    // out of cells finishes: the group found last is still to be handed out.
    while (!finished_.load(std::memory_order_relaxed)) {
        if (remainingGroups_.empty()) {
            finished_.store(true, std::memory_order_release);
            break;
        }
        advanceCell();
        if (finished_.load(std::memory_order_relaxed))
            break;
        const std::pair<int, int> group{x_ / groupX_, y_ / groupY_};
        if (group != current && remainingGroups_.erase(group))
            return;
    }
}

void vd_tile_order::advanceCell() {
    for (;;) {
        maxX_ = std::max(maxX_, std::min(x_, cols_ - 1));
        maxY_ = std::max(maxY_, std::min(y_, rows_ - 1));
        if (step_ != 63) {
            x_ += kSteps[step_].first;
            y_ += kSteps[step_].second;
            ++step_;
            if (x_ < cols_ && y_ < rows_)
                return;
            continue;  // cells outside the grid are skipped
        }
        // The block is complete and x, y is its bottom-left cell. The next block's
        // top-left cell always lies inside the grid, so it is the next cell.
        step_ = 0;
        if (!chooseNextBlock())
            finished_.store(true, std::memory_order_release);
        return;
    }
}

bool vd_tile_order::chooseNextBlock() {
    if (phase_ == 0 || (phase_ == 2 && x_ == 0)) {
        if (maxX_ + 1 < cols_) {
            // A new column of blocks, walked top to bottom.
            y_ = 0;
            x_ = maxX_ + 1;
            phase_ = 1;
            return true;
        }
        // No column to the right: the next block row, walked right to left.
        y_ += 1;
        if (phase_ == 2) {
            const int from = std::max(0, maxX_ - 7);
            x_ = (from + 7) / 8 * 8;
        }
        phase_ = 2;
        return y_ < rows_;
    }
    if (phase_ == 1) {
        y_ += 1;
        if (y_ >= rows_) {
            y_ = 0;
            x_ = maxX_ + 1;
            return x_ < cols_;
        }
        if (y_ > maxY_)
            phase_ = 2;  // a new block row: the square's bottom edge, right to left
        return true;
    }
    // Phase 2, walking left along a block row.
    y_ -= 7;
    x_ -= 8;
    return true;
}
