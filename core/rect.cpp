/*
 * Rectangle geometry on 64-bit edges, and a list of non-overlapping rectangles built on it. add
 * and subtract keep the list disjoint by trimming or splitting listed rectangles around the new
 * area. merge afterwards regroups the pieces into fewer, larger ones. Every listed rectangle is
 * first clamped so its right and bottom fit in 32 bits, which keeps the narrowing in fromEdges
 * exact.
 */
#include "core/rect.h"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace {

// Lets intersect store an out-of-range width: a difference below INT32_MIN or above INT32_MAX is
// pinned to that limit.
int32_t saturate(int64_t v) {
    return int32_t(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                       std::numeric_limits<int32_t>::max()));
}

// The common area of a and b by its edges; empty when right <= left or bottom <= top.
struct Edges {
    int64_t left, top, right, bottom;
    bool isEmpty() const { return right <= left || bottom <= top; }
};

Edges overlapOf(const vd_rect& a, const vd_rect& b) {
    return {std::max<int64_t>(a.x, b.x), std::max<int64_t>(a.y, b.y),
            std::min(a.right(), b.right()), std::min(a.bottom(), b.bottom())};
}

vd_rect fromEdges(int64_t left, int64_t top, int64_t right, int64_t bottom) {
    return {int32_t(left), int32_t(top), int32_t(right - left), int32_t(bottom - top)};
}

// List rectangles keep their edges inside 32 bits, so every piece cut from them does too.
vd_rect clampedToRange(vd_rect r) {
    // For example, x 2,147,483,000 with width 1,000 has right 2,147,484,000, which is past
    // INT32_MAX, so the width shrinks to 647.
    const int32_t kMax = std::numeric_limits<int32_t>::max();
    if (r.right() > kMax)
        r.width = kMax - r.x;
    if (r.bottom() > kMax)
        r.height = kMax - r.y;
    return r;
}

bool contains(const vd_rect& outer, const vd_rect& inner) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.right() <= outer.right() &&
           inner.bottom() <= outer.bottom();
}

}  // namespace

// With clip {0,0,10,10} and rect {8,5,4,4}: left is 8 and width is min(10,12)-8 = 2; top is 5 and
// height is min(10,9)-5 = 4; rect becomes {8,5,2,4}.
bool vd_rect::intersect(const vd_rect& clip, vd_rect* rect) {
    const int64_t left = std::max<int64_t>(clip.x, rect->x);
    const int64_t width = std::min(clip.right(), rect->right()) - left;
    rect->width = saturate(width);
    if (width < 1)
        return false;
    const int64_t top = std::max<int64_t>(clip.y, rect->y);
    const int64_t height = std::min(clip.bottom(), rect->bottom()) - top;
    rect->height = saturate(height);
    if (height < 1)
        return false;
    rect->x = int32_t(left);
    rect->y = int32_t(top);
    return true;
}

bool rectanglesOverlap(const vd_rect& a, const vd_rect& b) {
    return !a.isEmpty() && !overlapOf(a, b).isEmpty();
}

bool trimRectangle(vd_rect* a, const vd_rect& b) {
    // For a {0,0,10,10} and b {0,0,10,4}, the overlap spans a's width at its top, so a becomes
    // {0,4,10,6}. For b {3,3,2,2}, the overlap touches no edge and the result is false. When b
    // covers all of a, a is left with height 0 at its old bottom.
    const Edges o = overlapOf(*a, b);
    if (o.isEmpty())
        return false;
    const bool fullWidth = o.left == a->x && o.right == a->right();
    const bool fullHeight = o.top == a->y && o.bottom == a->bottom();
    if (fullWidth && o.top == a->y) {
        a->height = int32_t(a->bottom() - o.bottom);
        a->y = int32_t(o.bottom);
    } else if (fullWidth && o.bottom == a->bottom()) {
        a->height = int32_t(o.top - a->y);
    } else if (fullHeight && o.left == a->x) {
        a->width = int32_t(a->right() - o.right);
        a->x = int32_t(o.right);
    } else if (fullHeight && o.right == a->right()) {
        a->width = int32_t(o.left - a->x);
    } else {
        return false;
    }
    return true;
}

bool mergeRect(vd_rect* a, const vd_rect& b) {
    // Touching counts: a {0,0,5,4} and b {0,4,5,3} share columns, and b.y 4 equals a's bottom, so
    // a becomes {0,0,5,7}.
    if (a->x == b.x && a->width == b.width && b.y <= a->bottom() && a->y <= b.bottom()) {
        const int64_t top = std::min(a->y, b.y);
        const int64_t bottom = std::max(a->bottom(), b.bottom());
        *a = fromEdges(a->x, top, a->right(), bottom);
        return true;
    }
    if (a->y == b.y && a->height == b.height && b.x <= a->right() && a->x <= b.right()) {
        const int64_t left = std::min(a->x, b.x);
        const int64_t right = std::max(a->right(), b.right());
        *a = fromEdges(left, a->y, right, a->bottom());
        return true;
    }
    return false;
}

void vd_rect_list::add(const vd_rect& input) {
    if (input.isEmpty())
        return;
    const vd_rect r = clampedToRange(input);
    bool untrimmed = false;
    std::vector<vd_rect> kept;
    kept.reserve(rects_.size() + 1);
    for (vd_rect a : rects_) {
        // A listed rectangle inside r is dropped, since r brings its area back.
        if (contains(r, a))
            continue;
        // A trimmed rectangle no longer overlaps r. One that cannot be trimmed stays whole, so r
        // itself must be split instead.
        if (rectanglesOverlap(a, r) && !trimRectangle(&a, r))
            untrimmed = true;
        kept.push_back(a);
    }
    rects_ = std::move(kept);
    if (!untrimmed) {
        rects_.push_back(r);
        return;
    }
    // Some listed rectangle overlaps the new one in a way no edge cut describes: add only
    // the parts of the new one that no listed rectangle covers yet.
    vd_rect_list outside;
    outside.rects_.push_back(r);
    // Only the untrimmed rectangles still overlap r.
    for (const vd_rect& a : rects_)
        if (rectanglesOverlap(a, r))
            outside.subtract(a);
    rects_.insert(rects_.end(), outside.rects_.begin(), outside.rects_.end());
}

void vd_rect_list::subtract(const vd_rect& input) {
    if (input.isEmpty())
        return;
    const vd_rect hole = clampedToRange(input);
    std::vector<vd_rect> kept;
    std::vector<vd_rect> appended;
    kept.reserve(rects_.size());
    for (const vd_rect& a : rects_) {
        const Edges o = overlapOf(a, hole);
        if (a.isEmpty() || o.isEmpty()) {
            kept.push_back(a);
            continue;
        }
        if (contains(hole, a))
            continue;
        // For a {0,0,10,10} and hole {4,4,2,2}, the kept piece is {0,0,4,10} and the appended
        // pieces are {4,0,6,4}, {4,6,6,4} and {6,4,4,2}, which add up to 96 of the 100.
        const int64_t left = a.x, top = a.y, right = a.right(), bottom = a.bottom();
        auto append = [&](int64_t l, int64_t t, int64_t r, int64_t b) {
            if (r > l && b > t)
                appended.push_back(fromEdges(l, t, r, b));
        };
        if (o.left > left) {
            // Keep the full-height strip left of the hole; the columns from the hole on
            // give the parts above, below and right of it.
            kept.push_back(fromEdges(left, top, o.left, bottom));
            append(o.left, top, right, o.top);
            append(o.left, o.bottom, right, bottom);
            append(o.right, o.top, right, o.bottom);
        } else if (o.right < right) {
            kept.push_back(fromEdges(o.right, top, right, bottom));
            append(left, top, o.right, o.top);
            append(left, o.bottom, o.right, bottom);
        } else if (o.top > top) {
            kept.push_back(fromEdges(left, top, right, o.top));
            append(left, o.bottom, right, bottom);
        } else {
            kept.push_back(fromEdges(left, o.bottom, right, bottom));
        }
    }
    // The pieces lie inside a minus the hole, so they overlap nothing else in the list.
    kept.insert(kept.end(), appended.begin(), appended.end());
    rects_ = std::move(kept);
}

void vd_rect_list::merge() {
    // Cut rectangles that touch side by side at each other's top and bottom edges, so that
    // touching pieces end up with equal heights and can be joined.
    bool cut = true;
    // For a {0,0,5,10} and b {5,4,5,3}, a is cut at b's top into {0,0,5,4} and {0,4,5,6}, and the
    // next pass cuts the latter at 7. Each cut restarts the scan, since the vector has grown.
    while (cut) {
        cut = false;
        for (size_t i = 0; i < rects_.size() && !cut; ++i) {
            for (size_t j = 0; j < rects_.size() && !cut; ++j) {
                if (i == j)
                    continue;
                const vd_rect a = rects_[i];
                const vd_rect& b = rects_[j];
                const bool sideBySide = a.right() == b.x || b.right() == a.x;
                if (!sideBySide || std::max(a.y, b.y) >= std::min(a.bottom(), b.bottom()))
                    continue;
                for (const int64_t at : {int64_t(b.y), b.bottom()}) {
                    if (at > a.y && at < a.bottom()) {
                        rects_[i] = fromEdges(a.x, a.y, a.right(), at);
                        rects_.push_back(fromEdges(a.x, at, a.right(), a.bottom()));
                        cut = true;
                        break;
                    }
                }
            }
        }
    }
    // Join side-by-side neighbours first, so the bands just cut are not glued back into the
    // rectangle they came from; then join whatever else lines up.
    for (const bool sideBySideOnly : {true, false}) {
        bool joined = true;
        while (joined) {
            joined = false;
            for (size_t i = 0; i < rects_.size(); ++i) {
                for (size_t j = i + 1; j < rects_.size();) {
                    const bool sameRows =
                        rects_[i].y == rects_[j].y && rects_[i].height == rects_[j].height;
                    // On a join, j is not advanced, so the element moved into slot j is tested
                    // against the grown rects_[i].
                    if ((sameRows || !sideBySideOnly) && mergeRect(&rects_[i], rects_[j])) {
                        rects_.erase(rects_.begin() + std::ptrdiff_t(j));
                        joined = true;
                    } else {
                        ++j;
                    }
                }
            }
        }
    }
}

int64_t vd_rect_list::area() const {
    int64_t total = 0;
    for (const vd_rect& r : rects_)
        total += int64_t(r.width) * r.height;
    return total;
}
