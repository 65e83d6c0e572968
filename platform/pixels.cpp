// Public entry points of the image primitives: path selection, allocation, and the
// separable resampler's geometry (which source samples, with which weights). The pixel
// loops themselves are in pixels_scalar.cpp and pixels_hwy.cpp.
#include "platform/pixels.h"

#include "platform/checked.h"
#include "platform/pixel_kernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace vd_platform {
namespace {

// Process-wide choice between the scalar and vectorised kernel sets, starting on the vectorised
// one. Relaxed ordering is enough because no other data is published through it. Each dispatched
// call reads it once, so a call that is already running finishes on the set it chose.
std::atomic<PixelPath> gPath{PixelPath::vectorised};

inline bool useScalar() { return gPath.load(std::memory_order_relaxed) == PixelPath::scalar; }

// Wrapped in do/while(0) so that the macro reads as one statement, even as the body of an unbraced
// if/else. Both namespaces declare the same signatures through VD_PIXEL_KERNELS, so one argument
// list fits either branch.
#define VD_DISPATCH(fn, ...)          \
    do {                              \
        if (useScalar())              \
            scalar::fn(__VA_ARGS__);  \
        else                          \
            vec::fn(__VA_ARGS__);     \
    } while (0)

// The largest pixel block we hand out; far above any tile or strip, and well below what
// makes the allocator itself give up in odd ways.
constexpr uint64_t kMaxPixelBytes = uint64_t(1) << 36;

}  // namespace

// Applies from the next call of each entry point onward. Resample plans record the path in their
// key, so a switch builds fresh plans rather than reusing ones made for the other path.
void setPixelPath(PixelPath path) { gPath.store(path, std::memory_order_relaxed); }
PixelPath pixelPath() { return gPath.load(std::memory_order_relaxed); }
// Reports the vectorised set's target even while the scalar path is selected.
const char* vectorTargetName() { return vec::targetName(); }

// Returns one block aligned to kRowAlignment, with each row padded up to a multiple of it; the
// padded row size goes to *step. It returns null for non-positive sizes, a null step, arithmetic
// overflow, totals above kMaxPixelBytes or a failed allocation, and then leaves *step unwritten.
// The block must be released with freeRows.
uint8_t* allocRows(int64_t rowBytes, int64_t rows, ptrdiff_t* step) {
    if (rowBytes <= 0 || rows <= 0 || !step)
        return nullptr;
    uint64_t padded = 0, total = 0;
    if (!checkedAdd(uint64_t(rowBytes), uint64_t(kRowAlignment - 1), &padded))
        return nullptr;
    // Adding alignment - 1 and then clearing the low bits rounds up, provided kRowAlignment is a
    // power of two. With an alignment of 64, for instance, 100 bytes become 163 and then 128.
    padded &= ~uint64_t(kRowAlignment - 1);
    if (!checkedMul(padded, uint64_t(rows), &total) || total > kMaxPixelBytes)
        return nullptr;
    void* p = nullptr;
    // posix_memalign signals failure through its return value, not through p, and its block is
    // released with free.
    if (posix_memalign(&p, kRowAlignment, size_t(total)) != 0)
        return nullptr;
    *step = ptrdiff_t(padded);
    return static_cast<uint8_t*>(p);
}

// std::free accepts null, so freeing a failed allocation's result does nothing.
void freeRows(uint8_t* data) { std::free(data); }

void copyRows(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
              size_t rowBytes, size_t rows) {
    VD_DISPATCH(copyRows, src, srcStep, dst, dstStep, rowBytes, rows);
}

void fillRows8(uint8_t* dst, ptrdiff_t step, size_t rowBytes, size_t rows, uint8_t value) {
    VD_DISPATCH(fillRows8, dst, step, rowBytes, rows, value);
}

void fillRows16(uint8_t* dst, ptrdiff_t step, size_t rowSamples, size_t rows, uint16_t value) {
    VD_DISPATCH(fillRows16, dst, step, rowSamples, rows, value);
}

// Copies a width x height image into dst at (left, top) and fills the border by replicating edge
// pixels. It first widens every body row sideways, then copies whole widened rows up and down, so
// each corner receives the nearest corner pixel. dst must hold top + height + bottom rows of (left
// + width + right) * pixelBytes bytes.
void copyWithBorder(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
                    size_t width, size_t height, size_t pixelBytes, size_t left, size_t top,
                    size_t right, size_t bottom) {
    // An empty source also leaves the border unwritten, because there is no edge pixel to
    // replicate.
    if (width == 0 || height == 0 || pixelBytes == 0)
        return;
    const size_t rowBytes = (left + width + right) * pixelBytes;
    uint8_t* body = dst + ptrdiff_t(top) * dstStep;
    copyRows(src, srcStep, body + left * pixelBytes, dstStep, width * pixelBytes, height);
    for (size_t r = 0; r < height; ++r) {
        uint8_t* row = body + ptrdiff_t(r) * dstStep;
        const uint8_t* first = row + left * pixelBytes;
        const uint8_t* last = first + (width - 1) * pixelBytes;
        // Pixels are replicated one memcpy at a time, since pixelBytes is arbitrary.
        for (size_t i = 0; i < left; ++i)
            std::memcpy(row + i * pixelBytes, first, pixelBytes);
        for (size_t i = 0; i < right; ++i)
            std::memcpy(row + (left + width + i) * pixelBytes, last, pixelBytes);
    }
    // A source step of 0 repeats one row.
    copyRows(body, 0, dst, dstStep, rowBytes, top);
    // The last body row, already widened, is repeated `bottom` times directly below the body. With
    // top 2, height 3 and bottom 1, dst rows 0 and 1 copy row 2, and row 5 copies row 4.
    copyRows(body + ptrdiff_t(height - 1) * dstStep, 0,
             body + ptrdiff_t(height) * dstStep, dstStep, rowBytes, bottom);
}

void swapChannels3(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
                   size_t width, size_t height) {
    VD_DISPATCH(swapChannels3, src, srcStep, dst, dstStep, width, height);
}

void scale16To8(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
                size_t rowSamples, size_t rows) {
    VD_DISPATCH(scale16To8, src, srcStep, dst, dstStep, rowSamples, rows);
}

void grayTo3(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
             size_t width, size_t height) {
    VD_DISPATCH(grayTo3, src, srcStep, dst, dstStep, width, height);
}

void copy3To4(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
              size_t width, size_t height, int colourOffset, uint8_t alpha) {
    // The kernels receive only 0 or 1; any nonzero offset becomes 1.
    colourOffset = colourOffset == 0 ? 0 : 1;
    VD_DISPATCH(copy3To4, src, srcStep, dst, dstStep, width, height, colourOffset, alpha);
}

void copy4To3(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep,
              size_t width, size_t height) {
    VD_DISPATCH(copy4To3, src, srcStep, dst, dstStep, width, height);
}

void mirrorRows(uint8_t* data, ptrdiff_t step, size_t rowBytes, size_t rows) {
    VD_DISPATCH(mirrorRows, data, step, rowBytes, rows);
}

void rotateLeft(const uint8_t* src, ptrdiff_t srcStep, size_t width, size_t height,
                size_t pixelBytes, uint8_t* dst, ptrdiff_t dstStep) {
    // Pixel sizes outside 1..8 return without writing dst.
    if (pixelBytes == 0 || pixelBytes > 8)
        return;
    VD_DISPATCH(rotateLeft, src, srcStep, width, height, pixelBytes, dst, dstStep);
}

void upsampleRowH2V1(const uint8_t* in, size_t inWidth, uint8_t* out, size_t outWidth) {
    // The kernel never produces more than two outputs per input; with inWidth 5, a requested
    // outWidth of 11 becomes 10.
    outWidth = std::min(outWidth, 2 * inWidth);
    VD_DISPATCH(upsampleRowH2V1, in, inWidth, out, outWidth);
}

void upsampleRowH2V2(const uint8_t* nearer, const uint8_t* farther, size_t inWidth,
                     uint8_t* out, size_t outWidth) {
    outWidth = std::min(outWidth, 2 * inWidth);
    VD_DISPATCH(upsampleRowH2V2, nearer, farther, inWidth, out, outWidth);
}

void upsampleRowH1V2(const uint8_t* nearer, const uint8_t* farther, size_t width, int bias,
                     uint8_t* out) {
    VD_DISPATCH(upsampleRowH1V2, nearer, farther, width, bias, out);
}

void ycbcrToRgb(const uint8_t* y, ptrdiff_t yStep, const uint8_t* cb, ptrdiff_t cbStep,
                const uint8_t* cr, ptrdiff_t crStep, uint8_t* dst, ptrdiff_t dstStep,
                size_t width, size_t height) {
    VD_DISPATCH(ycbcrToRgb, y, yStep, cb, cbStep, cr, crStep, dst, dstStep, width, height);
}

// ---- Resampling -----------------------------------------------------------------------

namespace {

constexpr double kPi = 3.14159265358979323846;

double cubicWeight(double x, double b, double c) {
    x = std::fabs(x);
    if (x < 1.0)
        return ((12 - 9 * b - 6 * c) * x * x * x + (-18 + 12 * b + 6 * c) * x * x + (6 - 2 * b)) /
               6.0;
    if (x < 2.0)
        return ((-b - 6 * c) * x * x * x + (6 * b + 30 * c) * x * x + (-12 * b - 48 * c) * x +
                (8 * b + 24 * c)) /
               6.0;
    return 0.0;
}

double sinc(double x) {
    // Returns the limit 1 near zero instead of evaluating 0/0.
    if (std::fabs(x) < 1e-9)
        return 1.0;
    return std::sin(kPi * x) / (kPi * x);
}

// Three-lobe Lanczos window, zero from |x| >= 3 outward, which is why it uses 6 taps.
double lanczosWeight(double x) { return std::fabs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

// Per output sample along one axis: `taps` source indices (clamped into the source,
// which replicates its edge) and fixed-point weights summing exactly to 1.
struct AxisTaps {
    int taps = 0;
    // Row-major by output: output o's taps sit at o * taps .. o * taps + taps - 1.
    std::vector<int32_t> index;   // [output][tap]
    std::vector<int32_t> weight;  // [output][tap]
    // Left unclamped so that findHalfRun can tell which outputs reach past either edge.
    std::vector<int64_t> first;   // [output]: first source index before clamping
};

// The outputs [lo, hi) of an exact 2:1 axis: output x reads source 2x + offset + t with
// one weight set, none of it clamped. Found from the tables themselves, so whatever the
// vector path does with it, it computes the very sums the tables describe.
struct HalfRun {
    // lo is inclusive and hi is exclusive.
    size_t lo = 0, hi = 0;
    // Equals first[0], which may be negative when the first outputs reach left of the source.
    int offset = 0;
};

// Succeeds only when there are at least 16 outputs, every output's first tap advances by exactly
// 2, and at least 8 consecutive unclamped outputs share identical weights; otherwise run is left
// untouched. Linear at factor 0.5, for example, gives first = 2x, offset 0 and weights of one half
// each.
bool findHalfRun(const AxisTaps& a, int srcN, HalfRun* run) {
    const size_t outN = a.first.size();
    if (outN < 16)
        return false;
    const int64_t offset = a.first[0];
    for (size_t x = 0; x < outN; ++x)
        if (a.first[x] - 2 * int64_t(x) != offset)
            return false;
    size_t lo = 0;
    // Because first grows by 2 per output, once it is non-negative it stays so, and the run ends
    // only at the right edge.
    while (lo < outN && a.first[lo] < 0)
        ++lo;
    size_t hi = lo;
    // Stops at the first output whose last tap lies past srcN - 1, which means that tap's index
    // was clamped.
    while (hi < outN && a.first[hi] + a.taps <= srcN)
        ++hi;
    if (hi - lo < 8)
        return false;
    const size_t T = size_t(a.taps);
    for (size_t x = lo + 1; x < hi; ++x)
        for (size_t t = 0; t < T; ++t)
            if (a.weight[x * T + t] != a.weight[lo * T + t])
                return false;
    run->lo = lo;
    run->hi = hi;
    run->offset = int(offset);
    return true;
}

// Fills per-output source indices and weights that sum exactly to 1 << weightBits. For nearest,
// linear, cubic and lanczos the tap count is fixed whatever the factor; super uses as many taps as
// the widest box can overlap. It returns false for an oversized super span, tables over the
// allocation limit, or weights that nearly cancel.
bool buildAxis(int srcN, int dstN, double factor, const ResampleKernel& k, int weightBits,
               AxisTaps* axis) {
    int taps = 0;
    switch (k.filter) {
    case ResampleFilter::nearest: taps = 1; break;
    case ResampleFilter::linear: taps = 2; break;
    case ResampleFilter::cubic: taps = 4; break;
    case ResampleFilter::lanczos: taps = 6; break;
    case ResampleFilter::super: {
        // The box [o/f, (o+1)/f) can straddle ceil(1/f) + 1 source pixels. At f = 1/3, o = 1
        // covers [3, 6): taps 3, 4 and 5 get weight 1 and tap 6 gets 0, before normalising.
        const double span = std::ceil(1.0 / factor) + 1.0;
        // Written as a negated test so that NaN and infinity from tiny factors are rejected too.
        if (!(span < 1e6))
            return false;
        taps = int(span);
        break;
    }
    }
    if (!allocationAllowed(uint64_t(taps) * uint64_t(dstN), 8, uint64_t(1) << 30))
        return false;
    axis->taps = taps;
    axis->index.assign(size_t(taps) * size_t(dstN), 0);
    axis->weight.assign(size_t(taps) * size_t(dstN), 0);
    axis->first.assign(size_t(dstN), 0);
    std::vector<double> w(static_cast<size_t>(taps));
    const int32_t one = int32_t(1) << weightBits;
    for (int o = 0; o < dstN; ++o) {
        int32_t* idx = &axis->index[size_t(o) * size_t(taps)];
        int32_t* q = &axis->weight[size_t(o) * size_t(taps)];
        int64_t first = 0;
        if (k.filter == ResampleFilter::nearest) {
            // Picks the source pixel whose cell holds the output's centre: at factor 2, output 3
            // maps to floor(3.5 / 2) = 1.
            first = int64_t(std::floor((o + 0.5) / factor));
            w[0] = 1.0;
        } else if (k.filter == ResampleFilter::super) {
            const double a = o / factor, b = (o + 1) / factor;
            first = int64_t(std::floor(a));
            for (int t = 0; t < taps; ++t) {
                const double lo = std::max(a, double(first + t));
                const double hi = std::min(b, double(first + t + 1));
                w[size_t(t)] = std::max(0.0, hi - lo);
            }
        } else {
            // Maps the output pixel's centre into source coordinates. For 4 taps the taps run from
            // floor(centre) - 1 to floor(centre) + 2; at factor 1, cubic output o reads o - 1 .. o
            // + 2 at distances 1, 0, -1 and -2.
            const double centre = (o + 0.5) / factor - 0.5;
            const int radius = taps / 2;
            first = int64_t(std::floor(centre)) - radius + 1;
            for (int t = 0; t < taps; ++t) {
                const double x = centre - double(first + t);
                double v = 0.0;
                if (k.filter == ResampleFilter::linear)
                    v = std::max(0.0, 1.0 - std::fabs(x));
                else if (k.filter == ResampleFilter::cubic)
                    v = cubicWeight(x, k.b, k.c);
                else
                    v = lanczosWeight(x);
                w[size_t(t)] = v;
            }
        }
        double sum = 0.0, absSum = 0.0;
        for (double v : w) {
            sum += v;
            absSum += std::fabs(v);
        }
        // Kernels whose weights nearly cancel would overflow the fixed-point sums.
        if (!(sum > 1e-6) || absSum / sum > 2.0)
            return false;
        int32_t total = 0;
        int biggest = 0;
        for (int t = 0; t < taps; ++t) {
            // Rounding each tap separately can miss `one` by a few units; the residue is fixed
            // below.
            q[t] = int32_t(std::lround(w[size_t(t)] / sum * one));
            total += q[t];
            // The residue goes to the largest-magnitude tap, where it changes that tap's share
            // least.
            if (std::fabs(w[size_t(t)]) > std::fabs(w[size_t(biggest)]))
                biggest = t;
            // Clamping repeats edge pixels for taps outside the source, while the unclamped first
            // is kept below.
            idx[t] = int32_t(std::clamp<int64_t>(first + t, 0, srcN - 1));
        }
        q[biggest] += one - total;  // exact unity: flat areas stay exactly flat
        axis->first[size_t(o)] = first;
    }
    return true;
}

// Everything resample derives from the shape of a call: the axis tables, their spread per
// output sample, and where an exact 2:1 run lies. Reducing quads builds the same few
// shapes again and again (whole tiles, a level's edge tiles), so each thread keeps the
// last plans it made; a plan depends on nothing but its key, so the bytes are the same.
struct ResamplePlan {
    // The key: every field that buildPlan reads. It includes the path, because halving is found
    // only for vectorised plans.
    int srcWidth = 0, srcHeight = 0, dstWidth = 0, dstHeight = 0, channels = 0;
    double fx = 0.0, fy = 0.0;
    ResampleFilter filter = ResampleFilter::linear;
    double b = 0.0, c = 0.0;
    bool wide = false;
    bool scalar = false;

    // Derived tables, filled by buildPlan.
    AxisTaps ax, ay;
    std::vector<int32_t> offsets, weights;
    HalfRun half;
    bool halving = false;

    // Compares doubles with ==, so only bit-equal factors and cubic parameters reuse a plan.
    bool matches(const ResamplePlan& k) const {
        return srcWidth == k.srcWidth && srcHeight == k.srcHeight && dstWidth == k.dstWidth &&
               dstHeight == k.dstHeight && channels == k.channels && fx == k.fx && fy == k.fy &&
               filter == k.filter && b == k.b && c == k.c && wide == k.wide &&
               scalar == k.scalar;
    }
};

// Builds the tables of a plan whose key is filled in; false when the kernel cannot be
// used at that shape.
bool buildPlan(ResamplePlan* p) {
    const ResampleKernel kernel{p->filter, p->b, p->c};
    // Selects 12 weight bits for 16-bit samples and 14 for 8-bit, matching the kernels' shifts.
    const int bits = p->wide ? kWeightBits16 : kWeightBits8;
    if (!buildAxis(p->srcWidth, p->dstWidth, p->fx, kernel, bits, &p->ax) ||
        !buildAxis(p->srcHeight, p->dstHeight, p->fy, kernel, bits, &p->ay))
        return false;
    // Horizontal tables spread per output sample (pixel x channel), so the kernel runs
    // over whole rows without caring about the channel count.
    const int channels = p->channels;
    const AxisTaps& ax = p->ax;
    const size_t n = size_t(p->dstWidth) * size_t(channels);
    // resize throws on failure; that is reported as false, like any other unusable plan.
    try {
        p->offsets.resize(size_t(ax.taps) * n);
        p->weights.resize(size_t(ax.taps) * n);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Offsets index the interleaved line: with 3 channels, source pixel 5 yields offsets 15, 16
    // and 17 for channels 0, 1 and 2, which all share that tap's weight.
    for (int x = 0; x < p->dstWidth; ++x)
        for (int t = 0; t < ax.taps; ++t)
            for (int c = 0; c < channels; ++c) {
                const size_t j = size_t(x) * size_t(channels) + size_t(c);
                p->offsets[size_t(t) * n + j] =
                    ax.index[size_t(x) * size_t(ax.taps) + size_t(t)] * channels + c;
                p->weights[size_t(t) * n + j] = ax.weight[size_t(x) * size_t(ax.taps) + size_t(t)];
            }
    // The 2:1 shortcut is used only on the vectorised path.
    p->halving = !p->scalar && findHalfRun(ax, p->srcWidth, &p->half);
    return true;
}

// The plan for a key from this thread's few recent plans, or a new one in place of the
// oldest; null when it cannot be built.
const ResamplePlan* planFor(const ResamplePlan& key) {
    constexpr size_t kKept = 8;
    // Thread-local, so no locking is needed. A returned pointer stays valid until this thread
    // replaces that slot on a later call, which is why resample uses its plan only within the
    // current call.
    thread_local std::vector<std::unique_ptr<ResamplePlan>> plans;
    // Used only once all 8 slots are filled. Because slots were filled in order from 0, it always
    // points at the oldest plan.
    thread_local size_t next = 0;
    for (const auto& p : plans)
        if (p->matches(key))
            return p.get();
    // Copies only the key; the tables start empty.
    auto plan = std::make_unique<ResamplePlan>(key);
    // A failed build is not remembered, so the same key is attempted again on the next call.
    if (!buildPlan(plan.get()))
        return nullptr;
    if (plans.size() < kKept) {
        plans.push_back(std::move(plan));
        return plans.back().get();
    }
    plans[next] = std::move(plan);
    const ResamplePlan* made = plans[next].get();
    next = (next + 1) % kKept;
    return made;
}

}  // namespace

// Two-pass separable resampling. For each output row the vertical pass blends ay.taps source rows
// into one line of fixed-point int32 samples, then the horizontal pass, or the 2:1 shortcut,
// produces the output row. It returns false on invalid arguments, non-finite cubic parameters or
// factors, or a plan that cannot be built.
bool resample(const PixelRect& src, const MutablePixelRect& dst, int channels,
              int bitsPerSample, const ResampleKernel& kernel, double factorX,
              double factorY) {
    if (!src.data || !dst.data || src.width <= 0 || src.height <= 0 || dst.width <= 0 ||
        dst.height <= 0 || channels < 1 || channels > 4 ||
        (bitsPerSample != 8 && bitsPerSample != 16))
        return false;
    if (kernel.filter == ResampleFilter::cubic &&
        !(std::isfinite(kernel.b) && std::isfinite(kernel.c)))
        return false;
    // A non-positive factor is taken from the sizes: 1000 source columns to 500 destination
    // columns gives 0.5. An explicit factor may differ from the size ratio.
    const double fx = factorX > 0.0 ? factorX : double(dst.width) / src.width;
    const double fy = factorY > 0.0 ? factorY : double(dst.height) / src.height;
    if (!(std::isfinite(fx) && std::isfinite(fy) && fx > 0.0 && fy > 0.0))
        return false;

    const bool wide = bitsPerSample == 16;
    // Read once, so that the plan and both passes of this call use the same kernel set.
    const bool s = useScalar();
    ResamplePlan key;
    key.srcWidth = src.width;
    key.srcHeight = src.height;
    key.dstWidth = dst.width;
    key.dstHeight = dst.height;
    key.channels = channels;
    key.fx = fx;
    key.fy = fy;
    key.filter = kernel.filter;
    key.b = kernel.b;
    key.c = kernel.c;
    key.wide = wide;
    key.scalar = s;
    const ResamplePlan* plan = planFor(key);
    if (!plan)
        return false;
    const AxisTaps& ay = plan->ay;
    const AxisTaps& ax = plan->ax;
    const HalfRun& half = plan->half;
    const bool halving = plan->halving;
    const size_t n = size_t(dst.width) * size_t(channels);
    const size_t lineN = size_t(src.width) * size_t(channels);
    // Offsets into the line are int32, so the line's length must fit in int32.
    if (!fitsIn<int32_t>(lineN))
        return false;
    std::vector<int32_t> line, planes;
    std::vector<const uint8_t*> rows(size_t(ay.taps));
    try {
        line.resize(lineN);
        if (halving)
            planes.resize(lineN);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // One pair of passes for the whole image: 8- or 16-bit samples, reference or vectorised.
    const auto vertical = s ? (wide ? scalar::resampleVertical16 : scalar::resampleVertical8)
                            : (wide ? vec::resampleVertical16 : vec::resampleVertical8);
    const auto horizontal = s ? (wide ? scalar::resampleHorizontal16 : scalar::resampleHorizontal8)
                              : (wide ? vec::resampleHorizontal16 : vec::resampleHorizontal8);
    for (int y = 0; y < dst.height; ++y) {
        const int32_t* wy = &ay.weight[size_t(y) * size_t(ay.taps)];
        // Indices were clamped when the plan was built, so every pointer lies inside the source.
        for (int t = 0; t < ay.taps; ++t)
            rows[size_t(t)] = src.data + ptrdiff_t(ay.index[size_t(y) * size_t(ay.taps) + size_t(t)]) *
                                             src.step;
        uint8_t* out = dst.data + ptrdiff_t(y) * dst.step;
        // Writes lineN fixed-point values, one per source sample of the row.
        vertical(rows.data(), wy, ay.taps, lineN, line.data());
        // The shortcut receives the full tables as well as the run, with scratch planes of one
        // line's size.
        if (halving)
            vec::resampleHalf(line.data(), channels, size_t(src.width), planes.data(),
                              plan->offsets.data(), plan->weights.data(), ax.taps, n, half.lo,
                              half.hi, half.offset, wide, out);
        else
            horizontal(line.data(), plan->offsets.data(), plan->weights.data(), ax.taps, n,
                       out);
    }
    return true;
}

}  // namespace vd_platform
