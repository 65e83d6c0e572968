// Integer rectangles and lists of rectangles that do not overlap: the areas of a tile that
// pieces of a mosaic still have to cover, and the clip of a mosaic reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct vd_rect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;

    bool operator==(const vd_rect&) const = default;

    bool isEmpty() const { return width <= 0 || height <= 0; }
    // Edges in 64 bits: positions and sizes may come from a file.
    int64_t right() const { return int64_t(x) + width; }
    int64_t bottom() const { return int64_t(y) + height; }

    // Clips rect to clip. The width is stored first and the height only when the width is
    // positive; position and height change only when both are positive, and then the
    // result is true. Callers rely on the partly written rect of a false result.
    static bool intersect(const vd_rect& clip, vd_rect* rect);
};

// True when a has a positive width and height and shares some area with b (touching
// edges do not count).
bool rectanglesOverlap(const vd_rect& a, const vd_rect& b);

// When b covers a whole edge strip of a (a's full width at its top or bottom, or its full
// height at its left or right), a loses that strip and the result is true; false when no
// single such cut removes the overlap.
bool trimRectangle(vd_rect* a, const vd_rect& b);

// a becomes the union of a and b when the two line up: same columns with rows that overlap
// or touch, else same rows with columns that overlap or touch. False otherwise.
bool mergeRect(vd_rect* a, const vd_rect& b);

// An ordered list of rectangles that never overlap one another.
class vd_rect_list {
public:
    // Adds the area of r (empty rectangles are ignored).
    void add(const vd_rect& r);
    // Removes the area of r, cutting every listed rectangle that it overlaps.
    void subtract(const vd_rect& r);
    // Joins rectangles that share a whole edge, after cutting rectangles that touch side
    // by side to equal heights.
    void merge();

    const std::vector<vd_rect>& rects() const { return rects_; }
    bool empty() const { return rects_.empty(); }
    size_t size() const { return rects_.size(); }
    void clear() { rects_.clear(); }
    // Sum of the listed areas.
    int64_t area() const;

private:
    std::vector<vd_rect> rects_;
};
