/*
 * Checks vd_tile_order, which hands out the cells of a cols x rows grid at one level, one at a
 * time through next (false while a cell is given, true once the walk is over) or as 2x2 quads
 * through nextQuad with a bitmask of the filled slots. Inside each 8x8 block the walk follows the
 * path shown by stepTable, and blocks come in growing square shells. setGrouping makes the walk
 * hand out whole gx x gy groups in the order the ungrouped walk over the enlarged grid first
 * touches them. The tests check coverage, the exact order, empty and overflowing grids,
 * setFinished and reset, and that many threads taking from one object share a single walk whose
 * places give its order.
 */
#include "engine/tile_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using Cell = std::pair<int, int>;

// Collection stops only once more than limit cells are gathered, which keeps an extra cell for
// coversOnce to report as a duplicate or an outside cell.
std::vector<Cell> walk(vd_tile_order& order, size_t limit) {
    std::vector<Cell> cells;
    vd_tile_pos p;
    while (!order.next(&p)) {
        cells.emplace_back(p.x, p.y);
        if (cells.size() > limit)
            break;  // a walk that does not end fails the test instead of hanging it
    }
    return cells;
}

// Grouping is set only when a factor exceeds 1; the plain walk is otherwise used as it stands.
std::vector<Cell> walkGrid(int cols, int rows, int gx = 1, int gy = 1) {
    vd_tile_order order;
    order.reset(cols, rows, 0);
    if (gx > 1 || gy > 1) {
        EXPECT_TRUE(order.setGrouping(gx, gy));
    }
    return walk(order, size_t(cols) * rows + 1);
}

// Each cell of the grid exactly once.
::testing::AssertionResult coversOnce(const std::vector<Cell>& cells, int cols, int rows) {
    // Cells are checked for bounds and duplicates before the count; once none are outside and none
    // repeat, a count of cols * rows means every cell came.
    std::set<Cell> seen;
    for (const Cell& c : cells) {
        if (c.first < 0 || c.first >= cols || c.second < 0 || c.second >= rows)
            return ::testing::AssertionFailure() << "cell outside: " << c.first << "," << c.second;
        if (!seen.insert(c).second)
            return ::testing::AssertionFailure() << "cell twice: " << c.first << "," << c.second;
    }
    if (seen.size() != size_t(cols) * rows)
        return ::testing::AssertionFailure() << seen.size() << " of " << cols * rows << " cells";
    return ::testing::AssertionSuccess();
}

// Maps each cell to its 8x8 block and records a block each time the walk enters one different from
// the previous. A block showing up twice would mean the walk left it unfinished and came back.
std::vector<Cell> blocksOf(const std::vector<Cell>& cells) {
    std::vector<Cell> blocks;
    for (const Cell& c : cells) {
        const Cell b{c.first / 8, c.second / 8};
        if (blocks.empty() || blocks.back() != b)
            blocks.push_back(b);
    }
    return blocks;
}

// expected[y][x] is the visit number of cell (x, y): 0 to 3 trace a 2x2 U, and the U pattern
// repeats at each larger scale. steps[k] is the move from visit k to visit k + 1, so steps[3] =
// (2, -1) goes from (0, 1) to (2, 0), and steps[62] goes from (1, 7) to (0, 7).
TEST(TileOrderTest, BlockOrderMatchesTheTable) {
    const int expected[8][8] = {
        {0, 1, 4, 5, 16, 17, 20, 21},     {3, 2, 7, 6, 19, 18, 23, 22},
        {12, 13, 8, 9, 28, 29, 24, 25},   {15, 14, 11, 10, 31, 30, 27, 26},
        {48, 49, 52, 53, 32, 33, 36, 37}, {51, 50, 55, 54, 35, 34, 39, 38},
        {60, 61, 56, 57, 44, 45, 40, 41}, {63, 62, 59, 58, 47, 46, 43, 42},
    };
    const std::vector<Cell> cells = walkGrid(8, 8);
    ASSERT_EQ(cells.size(), 64u);
    for (int k = 0; k < 64; ++k)
        EXPECT_EQ(expected[cells[k].second][cells[k].first], k) << "cell " << k;
    const auto* steps = vd_tile_order::stepTable();
    EXPECT_EQ(steps[0], Cell(1, 0));
    EXPECT_EQ(steps[1], Cell(0, 1));
    EXPECT_EQ(steps[2], Cell(-1, 0));
    EXPECT_EQ(steps[3], Cell(2, -1));
    EXPECT_EQ(steps[62], Cell(-1, 0));
}

TEST(TileOrderTest, ExampleOrders) {
    EXPECT_EQ(walkGrid(1, 1), (std::vector<Cell>{{0, 0}}));
    // A 3x3 grid follows the 8x8 path and skips cells outside the grid: visits 0 to 3, then (2, 0)
    // and (2, 1) as visits 4 and 7, then (2, 2), (0, 2) and (1, 2) as visits 8, 12 and 13.
    EXPECT_EQ(walkGrid(3, 3), (std::vector<Cell>{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {2, 0}, {2, 1},
                                                 {2, 2}, {0, 2}, {1, 2}}));
    // Beyond the square part, a tall grid takes each further block row right to left, and a wide
    // grid takes each further block column top to bottom.
    EXPECT_EQ(blocksOf(walkGrid(16, 40)),
              (std::vector<Cell>{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {1, 2}, {0, 2}, {1, 3}, {0, 3},
                                 {1, 4}, {0, 4}}));
    EXPECT_EQ(blocksOf(walkGrid(40, 16)),
              (std::vector<Cell>{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {2, 0}, {2, 1}, {3, 0}, {3, 1},
                                 {4, 0}, {4, 1}}));
    // Growing square shells: each new block column top to bottom, then its row leftwards.
    EXPECT_EQ(blocksOf(walkGrid(32, 32)),
              (std::vector<Cell>{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {2, 0}, {2, 1}, {2, 2}, {1, 2},
                                 {0, 2}, {3, 0}, {3, 1}, {3, 2}, {3, 3}, {2, 3}, {1, 3}, {0, 3}}));
    EXPECT_EQ(blocksOf(walkGrid(16, 8)), (std::vector<Cell>{{0, 0}, {1, 0}}));
    EXPECT_EQ(walkGrid(16, 8).size(), 128u);
}

TEST(TileOrderTest, EveryGridVisitsEachCellOnce) {
    for (int cols = 1; cols <= 40; ++cols)
        for (int rows = 1; rows <= 40; ++rows) {
            SCOPED_TRACE(testing::Message() << cols << " x " << rows);
            ASSERT_TRUE(coversOnce(walkGrid(cols, rows), cols, rows));
        }
    // These include single rows and columns and a 129 x 130 grid, which has more than 16 blocks
    // per side.
    for (const Cell& g : std::vector<Cell>{{1, 100}, {100, 1}, {3, 70}, {65, 17}, {129, 130}}) {
        SCOPED_TRACE(testing::Message() << g.first << " x " << g.second);
        ASSERT_TRUE(coversOnce(walkGrid(g.first, g.second), g.first, g.second));
    }
}

TEST(TileOrderTest, EmptyGridIsFinishedAtOnce) {
    EXPECT_TRUE(walkGrid(0, 5).empty());
    EXPECT_TRUE(walkGrid(5, 0).empty());
    vd_tile_order order;
    order.reset(0, 0, 0);
    vd_tile_pos tl, tr, bl, br;
    // On an empty grid the first nextQuad already returns mask 0.
    EXPECT_EQ(order.nextQuad(&tl, &tr, &bl, &br), 0);
}

// With grouping, each group comes out once and the walk ends after the last one.
TEST(TileOrderTest, GroupingHandsOutEachGroupOnceAndFinishes) {
    for (const Cell& f : std::vector<Cell>{{2, 1}, {1, 3}})
        for (int cols = 1; cols <= 40; ++cols)
            for (int rows = 1; rows <= 40; ++rows) {
                SCOPED_TRACE(testing::Message() << cols << " x " << rows << " grouped "
                                                << f.first << " x " << f.second);
                ASSERT_TRUE(coversOnce(walkGrid(cols, rows, f.first, f.second), cols, rows));
            }
}

// Each group comes out when the ungrouped walk over the enlarged grid first touches it.
TEST(TileOrderTest, GroupsComeInFirstTouchOrder) {
    // The factors include 33 x 1 and 1 x 40, larger than some grids.
    const std::vector<Cell> factors = {{2, 1}, {1, 3}, {5, 1}, {1, 40}, {2, 2}, {33, 1}};
    const std::vector<Cell> grids = {{1, 1}, {1, 7}, {7, 1}, {3, 3}, {9, 4}, {4, 9}, {17, 23}};
    for (const Cell& f : factors)
        for (const Cell& g : grids) {
            const int cols = g.first, rows = g.second;
            SCOPED_TRACE(testing::Message() << cols << " x " << rows << " grouped " << f.first
                                            << " x " << f.second);
            std::vector<Cell> firstTouch;
            std::set<Cell> seen;
            // The expected order walks the grid enlarged by the factors, maps each cell to its
            // group by division, and keeps each group at its first appearance.
            for (const Cell& c : walkGrid(cols * f.first, rows * f.second)) {
                const Cell group{c.first / f.first, c.second / f.second};
                if (seen.insert(group).second)
                    firstTouch.push_back(group);
            }
            ASSERT_EQ(walkGrid(cols, rows, f.first, f.second), firstTouch);
        }
}

TEST(TileOrderTest, GroupingRefusesAnOverflowingGrid) {
    vd_tile_order order;
    order.reset(100000, 3, 0);
    // 100000 columns grouped by 100000 is 10^10 cells, beyond an int, so the grouping is refused;
    // a zero factor is refused too.
    EXPECT_FALSE(order.setGrouping(100000, 1));
    EXPECT_FALSE(order.setGrouping(0, 1));
    // The walk is the plain one.
    vd_tile_pos p;
    EXPECT_FALSE(order.next(&p));
    EXPECT_FALSE(order.next(&p));
    // With both groupings refused, the second cell is (1, 0), the first step of the plain block
    // path.
    EXPECT_EQ(p, (vd_tile_pos{1, 0}));
}

TEST(TileOrderTest, QuadsComeWhole) {
    vd_tile_order order;
    vd_tile_pos tl, tr, bl, br;
    order.reset(1, 1, 0);
    // Mask bits are 1 top-left, 2 top-right, 4 bottom-right and 8 bottom-left; unused slots are
    // set to a default vd_tile_pos.
    EXPECT_EQ(order.nextQuad(&tl, &tr, &bl, &br), 1);
    EXPECT_EQ(tl, (vd_tile_pos{0, 0}));
    EXPECT_EQ(tr, vd_tile_pos{});
    EXPECT_EQ(order.nextQuad(&tl, &tr, &bl, &br), 0);
    EXPECT_EQ(tl, vd_tile_pos{});

    order.reset(3, 2, 0);
    // In a 3x2 grid the first quad is whole (1|2|4|8 = 15), and the second starts at column 2 with
    // only its left column filled, 1|8 = 9.
    EXPECT_EQ(order.nextQuad(&tl, &tr, &bl, &br), 15);
    EXPECT_EQ(br, (vd_tile_pos{1, 1}));
    EXPECT_EQ(order.nextQuad(&tl, &tr, &bl, &br), 9);
    EXPECT_EQ(tl, (vd_tile_pos{2, 0}));
    EXPECT_EQ(bl, (vd_tile_pos{2, 1}));
    EXPECT_EQ(tr, vd_tile_pos{});
    EXPECT_EQ(order.nextQuad(&tl, &tr, &bl, &br), 0);

    // Over many grids: every cell once, each in its quad's slot, masks as the edges say.
    for (int cols = 1; cols <= 20; ++cols)
        for (int rows = 1; rows <= 20; ++rows) {
            SCOPED_TRACE(testing::Message() << cols << " x " << rows);
            order.reset(cols, rows, 0);
            std::vector<Cell> cells;
            int quads = 0, mask;
            while ((mask = order.nextQuad(&tl, &tr, &bl, &br)) != 0) {
                ASSERT_LE(++quads, cols * rows);
                ASSERT_EQ(tl.x % 2, 0);
                ASSERT_EQ(tl.y % 2, 0);
                const bool right = tl.x + 1 < cols, down = tl.y + 1 < rows;
                // Bottom-right is filled only when both the column to the right and the row below
                // are inside the grid.
                ASSERT_EQ(mask, 1 | (right ? 2 : 0) | (down ? 8 : 0) | (right && down ? 4 : 0));
                cells.emplace_back(tl.x, tl.y);
                if (mask & 2) {
                    ASSERT_EQ(tr, (vd_tile_pos{tl.x + 1, tl.y}));
                    cells.emplace_back(tr.x, tr.y);
                }
                if (mask & 4) {
                    ASSERT_EQ(br, (vd_tile_pos{tl.x + 1, tl.y + 1}));
                    cells.emplace_back(br.x, br.y);
                }
                if (mask & 8) {
                    ASSERT_EQ(bl, (vd_tile_pos{tl.x, tl.y + 1}));
                    cells.emplace_back(bl.x, bl.y);
                }
            }
            ASSERT_TRUE(coversOnce(cells, cols, rows));
            ASSERT_TRUE(order.isFinished());
        }
}

TEST(TileOrderTest, FeederStopsTheWalkAndResetRestarts) {
    vd_tile_order order;
    order.reset(10, 10, 3);
    EXPECT_EQ(order.getLevel(), 3);
    vd_tile_pos p;
    EXPECT_FALSE(order.next(&p));
    // setFinished ends the walk at once for both next and nextQuad.
    order.setFinished();
    EXPECT_TRUE(order.next(&p));
    vd_tile_pos tl, tr, bl, br;
    EXPECT_EQ(order.nextQuad(&tl, &tr, &bl, &br), 0);

    // A reader of the old level sees the level change and ends.
    order.reset(4, 4, 2);
    EXPECT_NE(order.getLevel(), 3);
    EXPECT_FALSE(order.isFinished());
    EXPECT_EQ(walk(order, 100).size(), 16u);
}

TEST(TileOrderTest, ConcurrentTakersShareTheWalk) {
    for (const Cell& f : std::vector<Cell>{{1, 1}, {3, 1}}) {
        for (bool quads : {false, true}) {
            if (quads && f.first > 1)
                continue;
            SCOPED_TRACE(testing::Message() << "grouping " << f.first << " quads " << quads);
            const int cols = 40, rows = 37;
            vd_tile_order order;
            order.reset(cols, rows, 0);
            ASSERT_TRUE(order.setGrouping(f.first, f.second));
            std::mutex lock;
            std::vector<Cell> taken;
            std::vector<std::thread> threads;
            for (int t = 0; t < 8; ++t)
                threads.emplace_back([&] {
                    std::vector<Cell> mine;
                    if (quads) {
                        vd_tile_pos c[4];
                        int mask;
                        // bl and br are passed as c[3] and c[2], so each slot index matches its
                        // mask bit: 1 << 2 is bottom-right and 1 << 3 is bottom-left.
                        while ((mask = order.nextQuad(&c[0], &c[1], &c[3], &c[2])) != 0)
                            for (int i = 0; i < 4; ++i)
                                if (mask & (1 << i))
                                    mine.emplace_back(c[i].x, c[i].y);
                    } else {
                        vd_tile_pos p;
                        while (!order.next(&p))
                            mine.emplace_back(p.x, p.y);
                    }
                    // Each thread gathers its cells locally and merges them under the mutex once,
                    // so the mutex guards only taken, not the order object.
                    std::lock_guard<std::mutex> g(lock);
                    taken.insert(taken.end(), mine.begin(), mine.end());
                });
            for (auto& t : threads)
                t.join();
            EXPECT_TRUE(coversOnce(taken, cols, rows));
        }
    }
}

// Each position handed out carries its place in the walk, counted from the reset: the
// positions of several takers put in the order of their places are the walk of one taker.
TEST(TileOrderTest, PlacesGiveTheWalksOrderToConcurrentTakers) {
    // Quads are tested only without grouping, as in the previous test.
    struct Case {
        int gx, gy;
        bool quads;
    };
    for (const Case& c : {Case{1, 1, false}, Case{3, 1, false}, Case{1, 1, true}}) {
        SCOPED_TRACE(testing::Message() << "grouping " << c.gx << " quads " << c.quads);
        const int cols = 23, rows = 19;
        // One taker's walk, one entry per position or quad (its top-left cell).
        vd_tile_order alone;
        alone.reset(cols, rows, 0);
        ASSERT_TRUE(alone.setGrouping(c.gx, c.gy));
        std::vector<Cell> expected;
        vd_tile_pos p, q[4];
        int64_t place = -1;
        while (c.quads ? alone.nextQuad(&q[0], &q[1], &q[3], &q[2], &place) != 0
                       : !alone.next(&p, &place)) {
            // A single taker's places run 0, 1, 2 and so on, one per cell or per quad.
            ASSERT_EQ(place, int64_t(expected.size()));
            expected.emplace_back(c.quads ? Cell{q[0].x, q[0].y} : Cell{p.x, p.y});
        }
        // Twice: a reset counts from 0 again.
        vd_tile_order order;
        // The same object is reset and walked twice, so the places must start again from 0 after
        // reset.
        for (int run = 0; run < 2; ++run) {
            order.reset(cols, rows, 0);
            ASSERT_TRUE(order.setGrouping(c.gx, c.gy));
            std::mutex lock;
            std::map<int64_t, Cell> byPlace;
            std::vector<std::thread> threads;
            for (int t = 0; t < 8; ++t)
                threads.emplace_back([&] {
                    vd_tile_pos mine, cells[4];
                    int64_t at = -1;
                    while (c.quads ? order.nextQuad(&cells[0], &cells[1], &cells[3], &cells[2],
                                                    &at) != 0
                                   : !order.next(&mine, &at)) {
                        const Cell cell = c.quads ? Cell{cells[0].x, cells[0].y}
                                                  : Cell{mine.x, mine.y};
                        std::lock_guard<std::mutex> g(lock);
                        // Two takers given the same place would fail here.
                        EXPECT_TRUE(byPlace.emplace(at, cell).second) << "place " << at;
                    }
                });
            for (auto& t : threads)
                t.join();
            std::vector<Cell> ordered;
            for (const auto& [at, cell] : byPlace) {
                // The map keeps places sorted, so with no place missing they are exactly 0 to n -
                // 1 in turn.
                EXPECT_EQ(at, int64_t(ordered.size()));
                ordered.push_back(cell);
            }
            EXPECT_EQ(ordered, expected);
        }
    }
}

}  // namespace
