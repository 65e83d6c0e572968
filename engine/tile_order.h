// The order in which loader threads take the source tiles of a level: 2 x 2 quads are
// completed as early as possible and the covered area grows as a square from the
// top-left corner, so base-level quads can be written, merged and released soon after
// their four tiles arrive and few quads stay open.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <utility>

#include "platform/threads.h"

struct vd_tile_pos {
    int x = -1;
    int y = -1;
    bool operator==(const vd_tile_pos&) const = default;
};

class vd_tile_order {
public:
    vd_tile_order();
    vd_tile_order(const vd_tile_order&) = delete;
    vd_tile_order& operator=(const vd_tile_order&) = delete;

    // Starts a walk over cols x rows for the given level; clears grouping and the
    // finished flag. An empty grid is finished at once.
    void reset(int cols, int rows, int level);

    // After reset: hands out each source tile once although the walk runs over cells of
    // gx x gy per tile, so very wide or very tall source tiles are taken in roughly
    // square steps. False (and no grouping) when the walked grid would not fit an int.
    bool setGrouping(int gx, int gy);

    // Takes the next position: true when the walk had already finished (*out is then no
    // position), else false with *out the tile (divided by the grouping factors) and
    // *place, when given, how many positions were handed out before it since the reset.
    bool next(vd_tile_pos* out, int64_t* place = nullptr);

    // Takes the cells of the next 2 x 2 quad in one step (no grouping). Returns the mask
    // of the cells handed out (1 TL, 2 TR, 4 BR, 8 BL; 15 a full quad, 9 at the last
    // column, 3 at the last row, 1 at the corner) or 0 when finished; missing cells are
    // (-1, -1). *place, when given, is how many quads were handed out before this one.
    int nextQuad(vd_tile_pos* tl, vd_tile_pos* tr, vd_tile_pos* bl, vd_tile_pos* br,
                 int64_t* place = nullptr);

    int getLevel() const { return level_.load(std::memory_order_acquire); }
    bool isFinished() const { return finished_.load(std::memory_order_acquire); }
    // The feeder stops the loaders early; reset clears it.
    void setFinished() { finished_.store(true, std::memory_order_release); }

    // Moves from cell k to cell k + 1 of an 8 x 8 block.
    static const std::pair<int, int>* stepTable();

private:
    void advance();      // one cell, with or without grouping; lock held
    void advanceCell();  // the next cell of the grid; lock held
    bool chooseNextBlock();  // false when no block remains; lock held

    vd_platform::vd_critical_section lock_{2000};
    std::set<std::pair<int, int>> remainingGroups_;
    int maxX_ = 0, maxY_ = 0;
    int cols_ = 0, rows_ = 0;
    int resetCols_ = 0, resetRows_ = 0;
    int x_ = 0, y_ = 0;
    int step_ = 0;
    int64_t handedOut_ = 0;
    std::atomic<int> level_{0};
    int groupX_ = 1, groupY_ = 1;
    std::atomic<bool> finished_{false};
    bool groupingPending_ = false;
    int phase_ = 0;
};
