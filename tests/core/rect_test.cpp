#include "core/rect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

namespace {

TEST(RectTest, IntersectClipsAndLeavesWhatItWroteOnFailure) {
    const struct {
        vd_rect clip, rect;
        bool result;
        vd_rect after;
    } cases[] = {
        {{0, 0, 10, 10}, {5, 5, 10, 10}, true, {5, 5, 5, 5}},
        // No common column: only the width is written.
        {{0, 0, 10, 10}, {10, 0, 5, 5}, false, {10, 0, 0, 5}},
        // Common columns but no common row: width and height are written, not the position.
        {{0, 0, 10, 10}, {2, 12, 4, 3}, false, {2, 12, 4, -2}},
        {{0, 0, 10, 10}, {-5, -5, 30, 30}, true, {0, 0, 10, 10}},
        {{3, 4, 2, 2}, {0, 0, 10, 10}, true, {3, 4, 2, 2}},
        // Edges past the 32-bit range neither wrap nor overflow.
        {{0, 0, std::numeric_limits<int32_t>::max(), 10},
         {std::numeric_limits<int32_t>::max() - 1, 0, std::numeric_limits<int32_t>::max(), 5},
         true, {std::numeric_limits<int32_t>::max() - 1, 0, 1, 5}},
    };
    for (const auto& c : cases) {
        vd_rect r = c.rect;
        EXPECT_EQ(vd_rect::intersect(c.clip, &r), c.result) << c.rect.x << "," << c.rect.y;
        EXPECT_EQ(r, c.after) << r.x << "," << r.y << "," << r.width << "," << r.height;
    }
}

TEST(RectTest, SingleRectangleOperations) {
    // rectanglesOverlap: touching edges do not count, an empty first rectangle never overlaps.
    EXPECT_TRUE(rectanglesOverlap({0, 0, 10, 10}, {9, 9, 5, 5}));
    EXPECT_FALSE(rectanglesOverlap({0, 0, 10, 10}, {10, 0, 5, 5}));
    EXPECT_FALSE(rectanglesOverlap({0, 0, 10, 10}, {0, 10, 5, 5}));
    EXPECT_FALSE(rectanglesOverlap({0, 0, 0, 10}, {-5, -5, 20, 20}));
    EXPECT_FALSE(rectanglesOverlap({0, 0, 10, 10}, {5, 5, 0, 3}));

    const struct {
        vd_rect a, b;
        bool result;
        vd_rect after;
    } trims[] = {
        {{0, 0, 10, 10}, {-1, -1, 12, 4}, true, {0, 3, 10, 7}},   // top strip
        {{0, 0, 10, 10}, {0, 6, 10, 9}, true, {0, 0, 10, 6}},     // bottom strip
        {{0, 0, 10, 10}, {-2, 0, 5, 10}, true, {3, 0, 7, 10}},    // left strip
        {{0, 0, 10, 10}, {8, -3, 9, 20}, true, {0, 0, 8, 10}},    // right strip
        {{0, 0, 10, 10}, {2, 0, 5, 10}, false, {0, 0, 10, 10}},   // splits it in two
        {{0, 0, 10, 10}, {0, 0, 5, 5}, false, {0, 0, 10, 10}},    // a corner
        {{0, 0, 10, 10}, {20, 20, 5, 5}, false, {0, 0, 10, 10}},  // apart
    };
    for (const auto& c : trims) {
        vd_rect a = c.a;
        EXPECT_EQ(trimRectangle(&a, c.b), c.result) << c.b.x << "," << c.b.y;
        EXPECT_EQ(a, c.after) << a.x << "," << a.y << "," << a.width << "," << a.height;
    }

    const struct {
        vd_rect a, b;
        bool result;
        vd_rect after;
    } merges[] = {
        {{0, 0, 10, 5}, {0, 5, 10, 5}, true, {0, 0, 10, 10}},     // touching rows
        {{0, 5, 10, 5}, {0, 0, 10, 7}, true, {0, 0, 10, 10}},     // overlapping rows
        {{0, 0, 4, 6}, {4, 0, 3, 6}, true, {0, 0, 7, 6}},         // touching columns
        {{0, 0, 10, 5}, {0, 6, 10, 5}, false, {0, 0, 10, 5}},     // a gap
        {{0, 0, 10, 5}, {1, 5, 10, 5}, false, {0, 0, 10, 5}},     // shifted
    };
    for (const auto& c : merges) {
        vd_rect a = c.a;
        EXPECT_EQ(mergeRect(&a, c.b), c.result) << c.b.x << "," << c.b.y;
        EXPECT_EQ(a, c.after) << a.x << "," << a.y << "," << a.width << "," << a.height;
    }
}

TEST(RectListTest, SubtractCutsTheHoleOutOfASquare) {
    vd_rect_list list;
    list.add({0, 0, 40, 40});
    list.subtract({10, 10, 10, 10});
    const std::vector<vd_rect> expected = {
        {0, 0, 10, 40}, {10, 0, 30, 10}, {10, 20, 30, 20}, {20, 10, 20, 10}};
    EXPECT_EQ(list.rects(), expected);
    EXPECT_EQ(list.area(), 40 * 40 - 100);
}

TEST(RectListTest, AddRemovesCoveredTrimsEdgesAndAppendsOnlyWhatIsNew) {
    vd_rect_list list;
    list.add({0, 0, 10, 10});
    list.add({20, 0, 5, 5});
    list.add({-1, -1, 12, 12});  // covers the first
    EXPECT_EQ(list.rects(), (std::vector<vd_rect>{{20, 0, 5, 5}, {-1, -1, 12, 12}}));
    list.add({18, 3, 10, 10});  // covers the bottom strip of (20, 0, 5, 5)
    EXPECT_EQ(list.rects(),
              (std::vector<vd_rect>{{20, 0, 5, 3}, {-1, -1, 12, 12}, {18, 3, 10, 10}}));
    // A cross over (-1, -1, 12, 12): no edge cut describes it, so only its arms are added.
    list.add({4, -5, 2, 30});
    EXPECT_EQ(list.area(), 5 * 3 + 12 * 12 + 10 * 10 + 2 * 4 + 2 * 14);
    list.add({0, 0, 0, 50});
    EXPECT_EQ(list.area(), 5 * 3 + 12 * 12 + 10 * 10 + 2 * 4 + 2 * 14);
}

TEST(RectListTest, MergeJoinsHalvesAndStepsIntoFewerRectangles) {
    vd_rect_list list;
    list.add({0, 0, 40, 40});
    list.subtract({10, 10, 10, 10});
    list.add({10, 10, 10, 10});
    list.merge();
    EXPECT_EQ(list.rects(), (std::vector<vd_rect>{{0, 0, 40, 40}}));

    // A tall rectangle beside a short one: cut to equal heights, then the band joins.
    vd_rect_list steps;
    steps.add({0, 0, 10, 30});
    steps.add({10, 10, 5, 10});
    steps.merge();
    EXPECT_EQ(steps.area(), 10 * 30 + 5 * 10);
    EXPECT_EQ(steps.size(), 3u);
    EXPECT_NE(std::find(steps.rects().begin(), steps.rects().end(), vd_rect{0, 10, 15, 10}),
              steps.rects().end());
}

// The list against a bitmap of the same area: after every random add, subtract and merge
// the rectangles are non-empty, never overlap, and cover exactly the bitmap's cells.
TEST(RectListTest, RandomAddsAndSubtractsMatchABitmap) {
    constexpr int kSide = 48;
    std::mt19937 random(1234);
    auto coordinate = [&](int lo, int hi) {
        return std::uniform_int_distribution<int>(lo, hi)(random);
    };
    for (int round = 0; round < 40; ++round) {
        vd_rect_list list;
        std::vector<uint8_t> model(kSide * kSide, 0);
        for (int step = 0; step < 60; ++step) {
            const vd_rect r{coordinate(-6, kSide), coordinate(-6, kSide), coordinate(0, 24),
                            coordinate(0, 24)};
            const int what = coordinate(0, 9);
            if (what < 5)
                list.add(r);
            else if (what < 9)
                list.subtract(r);
            else
                list.merge();
            if (what < 9) {
                for (int y = std::max(0, r.y); y < std::min<int64_t>(kSide, r.bottom()); ++y)
                    for (int x = std::max(0, r.x); x < std::min<int64_t>(kSide, r.right()); ++x)
                        model[y * kSide + x] = what < 5 ? 1 : 0;
            }
            // Everything stays inside the bitmap once clipped to it, so clip the rectangles.
            std::vector<uint8_t> seen(kSide * kSide, 0);
            int64_t clippedArea = 0;
            const auto& rects = list.rects();
            for (size_t i = 0; i < rects.size(); ++i) {
                const vd_rect& a = rects[i];
                ASSERT_FALSE(a.isEmpty()) << "round " << round << " step " << step;
                for (size_t j = i + 1; j < rects.size(); ++j)
                    ASSERT_FALSE(rectanglesOverlap(a, rects[j]))
                        << "round " << round << " step " << step;
                for (int y = std::max(0, a.y); y < std::min<int64_t>(kSide, a.bottom()); ++y)
                    for (int x = std::max(0, a.x); x < std::min<int64_t>(kSide, a.right()); ++x) {
                        seen[y * kSide + x] = 1;
                        ++clippedArea;
                    }
            }
            int64_t modelArea = 0;
            for (uint8_t v : model)
                modelArea += v;
            ASSERT_EQ(clippedArea, modelArea) << "round " << round << " step " << step;
            // Cells outside the bitmap are tracked by the list too; compare inside only.
            for (int i = 0; i < kSide * kSide; ++i)
                ASSERT_EQ(seen[i], model[i])
                    << "round " << round << " step " << step << " cell " << i;
        }
    }
}

}  // namespace
