// Quads: placing tiles, merging, pairing, and the reduction into the next level's tile
// under every resample code, checked against a double-precision reference.
#include "engine/tile_quad.h"
#include "engine/tile_saver.h"
#include "support/null_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/halving.h"
#include "tile_fixtures.h"

using namespace tiletest;

namespace {

// Smooth structure plus noise: enough to tell the kernels apart, smooth enough that a
// fixed-point implementation stays within one level of the exact result.
int texture(int x, int y, int c) {
    // The modulo term adds a deterministic ripple of -5..5 on top of a sine-cosine surface, and
    // the channel index shifts the sine's phase so each channel differs; for example, (0, 0, 0)
    // gives 128 + 0 + 0 - 5 = 123.
    const double v = 128 + 60 * std::sin(x * 0.07 + c) * std::cos(y * 0.05) + ((x * 7 + y * 13 + c * 5) % 11) - 5;
    return std::clamp(int(v), 0, 255);
}

// Four tiles of a full quad at (2, 4) on level 3, cut from one image by fn.
vd_tileQuad fullQuad(int type, int tile, const PixelFn& fn) {
    // Tile (i, j) sits at grid position (2 + i, 4 + j) and reads fn shifted by i * tile and j *
    // tile, so the four tiles are the quadrants of one 2 * tile square image.
    vd_tileQuad q;
    for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 2; ++i) {
            vd_tile_ptr t = makeTile(type, tile, tile, 2 + i, 4 + j, 3, [&](int x, int y, int c) {
                return fn(x + i * tile, y + j * tile, c);
            });
            EXPECT_TRUE(q.addTile(t));
        }
    return q;
}

// ---- Double-precision reference of the reductions ----

struct Image {
    // Row-major samples; at() clamps both coordinates, so taps that fall outside the image repeat
    // the nearest edge sample instead of reading zero.
    int w = 0, h = 0;
    std::vector<double> v;
    double at(int x, int y) const { return v[size_t(std::clamp(y, 0, h - 1)) * w + std::clamp(x, 0, w - 1)]; }
};

// The two-parameter (B, C) cubic family: the inner branch covers |x| < 1 and the outer branch 1 <=
// |x| < 2. With B = 1, C = 0 the weights at 0 and 1 are 4/6 and 1/6; with B = 0 the weight at 0 is
// exactly 1.
double cubicW(double x, double b, double c) {
    x = std::fabs(x);
    if (x < 1)
        return ((12 - 9 * b - 6 * c) * x * x * x + (-18 + 12 * b + 6 * c) * x * x + (6 - 2 * b)) / 6;
    if (x < 2)
        return ((-b - 6 * c) * x * x * x + (6 * b + 30 * c) * x * x + (-12 * b - 48 * c) * x + (8 * b + 24 * c)) / 6;
    return 0;
}
// Returns 1 at zero so the 0/0 of sin(pi x)/(pi x) is never evaluated.
double sincW(double x) { return std::fabs(x) < 1e-12 ? 1 : std::sin(M_PI * x) / (M_PI * x); }

// Weights of output sample o over source samples for a 2:1 reduction with centre mapping
// (o + 0.5) * 2 - 0.5, normalised to sum 1.
std::vector<std::pair<int, double>> weights(int o, int code, bool sixteenBit) {
    // Output o lands halfway between source samples 2o and 2o + 1; o = 3 gives centre 6.5.
    const double centre = 2.0 * o + 0.5;
    std::vector<std::pair<int, double>> w;
    // The 8-bit code 8 case is a fixed binomial 1-4-6-4-1 over sources 2o - 2 .. 2o + 2, centred
    // on sample 2o. Its weights already sum to 16/16, so it returns before normalisation.
    if (code == 8 && !sixteenBit) {
        const double g[5] = {1, 4, 6, 4, 1};
        for (int i = 0; i < 5; ++i)
            w.push_back({2 * o + i - 2, g[i] / 16});
        return w;
    }
    double sum = 0;
    // Eight candidate taps from 2o - 3 to 2o + 4. For o = 0 the distances run from 3.5 down to
    // -3.5, which covers the widest kernel used (Lanczos, support 3).
    for (int s = int(centre) - 3; s <= int(centre) + 4; ++s) {
        const double x = centre - s;
        double v = 0;
        switch (code) {
        // Codes 2, 4 and 7 share the B-spline, 5 and 16-bit 8 share the B = 0, C = 0.5 cubic, 6
        // uses B = 0.5, C = 0.3, 3 is three-lobe Lanczos, and every other code falls back to the
        // tent.
        case 2: case 4: case 7: v = cubicW(x, 1, 0); break;
        case 3: v = std::fabs(x) < 3 ? sincW(x) * sincW(x / 3) : 0; break;
        case 5: v = cubicW(x, 0, 0.5); break;
        case 6: v = cubicW(x, 0.5, 0.3); break;
        case 8: v = cubicW(x, 0, 0.5); break;  // 16-bit: cubic convolution
        // Tent: at centre 0.5 only sources 0 and 1 get a weight, 0.5 each, so linear reduction
        // averages each pair.
        default: v = std::max(0.0, 1 - std::fabs(x)); break;
        }
        if (v != 0)
            w.push_back({s, v});
        sum += v;
    }
    // Dividing by the sum makes every kernel preserve a flat input exactly. Lanczos taps at
    // half-integer offsets do not sum to 1 on their own.
    for (auto& p : w)
        p.second /= sum;
    return w;
}

// Separable reduction: first halve the width row by row, then halve the height of that
// intermediate. Odd sides round down via the integer halving. One weight table per output column
// and row is built up front and reused for every line.
Image reduce(const Image& src, int code, bool sixteenBit) {
    std::vector<std::vector<std::pair<int, double>>> wx(size_t(src.w / 2)), wy(size_t(src.h / 2));
    for (int o = 0; o < src.w / 2; ++o)
        wx[size_t(o)] = weights(o, code, sixteenBit);
    for (int o = 0; o < src.h / 2; ++o)
        wy[size_t(o)] = weights(o, code, sixteenBit);
    // The intermediate image is half width but still full height, so the vertical pass sees every
    // source row.
    Image mid{src.w / 2, src.h, std::vector<double>(size_t(src.w / 2) * src.h)};
    for (int y = 0; y < src.h; ++y)
        for (int x = 0; x < mid.w; ++x) {
            double s = 0;
            for (auto [i, w] : wx[size_t(x)])
                s += w * src.at(i, y);
            mid.v[size_t(y) * mid.w + x] = s;
        }
    Image out{src.w / 2, src.h / 2, std::vector<double>(size_t(src.w / 2) * (src.h / 2))};
    for (int y = 0; y < out.h; ++y)
        for (int x = 0; x < out.w; ++x) {
            double s = 0;
            for (auto [j, w] : wy[size_t(y)])
                s += w * mid.at(x, j);
            out.v[size_t(y) * out.w + x] = s;
        }
    return out;
}

// Samples one channel of fn into an image. A scale of 257 maps 8-bit values onto the 16-bit range,
// since 255 * 257 = 65535.
Image imageOf(int w, int h, int channel, const PixelFn& fn, int scale = 1) {
    Image im{w, h, std::vector<double>(size_t(w) * h)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            im.v[size_t(y) * w + x] = fn(x, y, channel) * scale;
    return im;
}

}  // namespace

// The table over resample codes: one 256 x 256 tile at (x / 2, y / 2, z - 1), every
// channel within one level of the exact reduction. Codes 0 and 9 are unknown: linear.
TEST(TileQuadTest, EveryResampleCodeMatchesTheDoublePrecisionReduction) {
    // Every code 0..9 is run on RGB, and a few codes on grey and 48-bit RGB exercise the other
    // sample layouts.
    struct Case { int type, code; };
    std::vector<Case> cases;
    for (int code : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9})
        cases.push_back({kPixelRGB, code});
    for (int code : {2, 3, 8})
        cases.push_back({kPixelGrey, code});
    for (int code : {1, 5, 8})
        cases.push_back({kPixelRGB48, code});
    for (const Case& c : cases) {
        // 16-bit types get the texture multiplied by 257, so their reference and their tolerance
        // are both in 16-bit units.
        const bool wide = pixelTypeBits(c.type) == 16;
        const int scale = wide ? 257 : 1;
        // The tiles sit at (2..3, 4..5) on level 3, so the result must land at (1, 2) on level 2,
        // one level up.
        vd_tileQuad q = fullQuad(c.type, 256, [&](int x, int y, int ch) { return texture(x, y, ch) * scale; });
        ASSERT_TRUE(q.isComplete());
        vd_tile_ptr r;
        // With false the quad keeps its tiles afterwards; the flat test passes true and sees the
        // count drop to zero.
        ASSERT_TRUE(q.createResult(&r, c.code, false)) << c.code;
        EXPECT_EQ(r->getType(), c.type);
        EXPECT_EQ(r->getSize(), (vd_size{256, 256}));
        EXPECT_EQ(r->getX(), 1);
        EXPECT_EQ(r->getY(), 2);
        EXPECT_EQ(r->getZ(), 2);
        EXPECT_FALSE(r->isEmptyResult());
        EXPECT_EQ(q.tileCount(), 4);  // not released
        vd_container_ptr out = containerOf(r, c.type);
        for (int ch = 0; ch < pixelTypeChannels(c.type); ++ch) {
            // The reference reduces the whole 512 x 512 source in double precision with the same
            // kernel table the code is expected to follow.
            const Image ref = reduce(imageOf(512, 512, ch, texture, scale), c.code, wide);
            int worst = 0;
            for (int y = 0; y < 256; ++y)
                for (int x = 0; x < 256; ++x) {
                    // Sharpening kernels can over- or undershoot, so the exact value is clamped to
                    // the sample range before comparing.
                    const double e = std::clamp(ref.v[size_t(y) * 256 + x], 0.0, wide ? 65535.0 : 255.0);
                    // The error is divided by the scale before rounding, so for 16-bit types one
                    // level means 257 units: a difference of 300 gives 1.17, which rounds to 1 and
                    // passes.
                    worst = std::max(worst, int(std::lround(std::fabs(sampleAt(out, x, y, ch) - e) / scale)));
                }
            EXPECT_LE(worst, 1) << "type " << c.type << " code " << c.code << " channel " << ch;
        }
    }
}

TEST(TileQuadTest, YCbCrPlanesFollowTheResampleCode) {
    // Lanczos in every plane; a 4:2:0 quad halves chroma 256 -> 128 like luma 512 -> 256.
    vd_tileQuad q;
    for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(q.addTile(makeYCbCrTile(256, 256, 4, i, j, 1, [&](int x, int y, int type) {
                // In 4:2:0 the chroma tiles are 128 wide, so the chroma offset of tile (1, 0) is
                // 128 columns, not 256.
                const int tile = type == kPixelPlaneY ? 256 : 128;
                return texture(x + i * tile, y + j * tile, type);
            })));
    vd_tile_ptr r;
    // The z of 1 on the source tiles makes the result's z 0.
    ASSERT_TRUE(q.createResult(&r, 3, false));
    EXPECT_EQ(r->getSubsampling(), 4);
    EXPECT_EQ(r->getZ(), 0);
    EXPECT_EQ(q.tileCount(), 0);  // YCbCr results always drop the tiles
    for (int type : {kPixelPlaneY, kPixelPlaneCb}) {
        // The full quad is 512 luma or 256 chroma samples square, so the result planes are 256 and
        // 128.
        const int size = type == kPixelPlaneY ? 512 : 256;
        const Image ref = reduce(imageOf(size, size, type, texture), 3, false);
        vd_container_ptr p = containerOf(r, type);
        ASSERT_EQ(p->getWidth(), size / 2);
        int worst = 0;
        for (int y = 0; y < size / 2; ++y)
            for (int x = 0; x < size / 2; ++x)
                worst = std::max(worst, int(std::lround(std::fabs(sampleAt(p, x, y) -
                                                                   std::clamp(ref.v[size_t(y) * (size / 2) + x], 0.0, 255.0)))));
        EXPECT_LE(worst, 1) << "plane " << type;
    }
}

// Flat stays flat under every code, sharpening included, for inner and edge quads: the
// edge of the image is replicated, not blended with black.
TEST(TileQuadTest, FlatTilesStayFlatUnderEveryCodeIncludingEdges) {
    // Per-channel constants 90, 130 and 170; flatPlanes gives the same three values to consecutive
    // plane types starting at Y.
    const auto flat = [](int, int, int c) { return 90 + 40 * c; };
    const auto flatPlanes = [](int, int, int type) { return 90 + 40 * (type - kPixelPlaneY); };
    for (int code = 0; code <= 9; ++code) {
        for (bool edge : {false, true}) {
            // RGB: a last-column quad (mask 9) of tiles cropped to 100 x 256 and padded back.
            vd_tileQuad q;
            // Mask bits are top-left 1, top-right 2, bottom-right 4 and bottom-left 8, so 9
            // expects only the left column and 15 all four tiles.
            q.setExpectedMask(edge ? 9 : 15);
            for (int j = 0; j < 2; ++j)
                for (int i = 0; i < (edge ? 1 : 2); ++i) {
                    vd_tile_ptr t = makeTile(kPixelRGB, 256, 256, 4 + i, 2 + j, 1, flat);
                    // Cropping to 100 columns and padding back to 256 leaves a visible width of
                    // 100, which halves to the 50 checked below.
                    if (edge)
                        t->crop(true, false, {100, 256});
                    ASSERT_TRUE(t->pad({256, 256}, true));
                    ASSERT_TRUE(q.addTile(t));
                }
            ASSERT_TRUE(q.isComplete());
            vd_tile_ptr r;
            ASSERT_TRUE(q.createResult(&r, code, true));
            EXPECT_EQ(r->getSize(), (vd_size{edge ? 50 : 256, 256}));
            EXPECT_EQ(q.tileCount(), 0);
            vd_container_ptr c = containerOf(r, kPixelRGB);
            // Every 17th row is checked in the first two and last two columns, where a kernel
            // reaching past the visible edge would pull in padding.
            for (int y = 0; y < r->getSize().height; y += 17)
                for (int x : {0, 1, r->getSize().width - 2, r->getSize().width - 1})
                    for (int ch = 0; ch < 3; ++ch)
                        ASSERT_EQ(sampleAt(c, x, y, ch), 90 + 40 * ch) << "code " << code << " edge " << edge;

            // YCbCr 4:2:0 with an odd edge width.
            vd_tileQuad yq;
            // A 101-column luma crop under 4:2:0 gives a chroma width that does not divide evenly,
            // which exercises the rounding of the chroma edge.
            yq.setExpectedMask(edge ? 9 : 15);
            for (int j = 0; j < 2; ++j)
                for (int i = 0; i < (edge ? 1 : 2); ++i) {
                    vd_tile_ptr t = makeYCbCrTile(256, 256, 4, 4 + i, 2 + j, 1, flatPlanes);
                    if (edge)
                        t->crop(true, false, {101, 256});
                    ASSERT_TRUE(t->pad({256, 256}, true));
                    ASSERT_TRUE(yq.addTile(t));
                }
            ASSERT_TRUE(yq.createResult(&r, code, false));
            // Every sampled row of each plane is checked across its full width, so any kernel that
            // is not normalised, or any blending with black at the edge, would show.
            for (int type = kPixelPlaneY; type <= kPixelPlaneCr; ++type) {
                vd_container_ptr p = containerOf(r, type);
                for (int y = 0; y < p->getHeight(); y += 13)
                    for (int x = 0; x < p->getWidth(); ++x)
                        ASSERT_EQ(sampleAt(p, x, y), flatPlanes(0, 0, type)) << "code " << code << " plane " << type;
            }
        }
    }
}

// Merging odd-sized 4:2:0, 4:2:2 and vertical edge tiles keeps every chroma plane at the
// size its Y plane implies. Edges of 2 mod 4 give an odd chroma side whose halving must
// round up: 258 luma columns halve to 129, which need 65 chroma columns out of 129.
TEST(TileQuadTest, OddYCbCrEdgeQuadsKeepTheChromaSizes) {
    for (int mode : {1, 2, 3, 4}) {
        // The edges cover every residue modulo 4, both below and above the 256 boundary, because
        // that residue decides whether halved chroma sides come out odd.
        for (int edge : {1, 2, 3, 101, 102, 103}) {
            vd_tileQuad q;
            q.setExpectedMask(15);
            for (int j = 0; j < 2; ++j)
                for (int i = 0; i < 2; ++i) {
                    vd_tile_ptr t = makeYCbCrTile(256, 256, mode, 2 + i, 2 + j, 1, texture);
                    // The first flag crops width and the second crops height, so the right column
                    // is narrowed, the bottom row shortened, and the bottom-right tile both.
                    t->crop(i == 1, j == 1, {edge, edge});
                    ASSERT_TRUE(t->pad({256, 256}, true));
                    ASSERT_TRUE(q.addTile(t));
                }
            vd_tile_ptr merged;
            ASSERT_TRUE(q.generateMergedOutput(&merged, false));
            // Padding keeps the merged buffer at 512 while visibleSize tracks the real content;
            // for example, edge 102 gives 358 visible, which halves to 179.
            EXPECT_EQ(merged->getSize(kPixelPlaneY), (vd_size{512, 512}));  // never cropped
            EXPECT_EQ(q.visibleSize(kPixelPlaneY), (vd_size{256 + edge, 256 + edge}));
            EXPECT_EQ(merged->getOriginalSize(kPixelPlaneCb), chromaPlaneSize({512, 512}, mode));
            vd_tile_ptr r;
            ASSERT_TRUE(q.createResult(&r, 2, false));
            const vd_size y = r->getSize(kPixelPlaneY);
            // Integer halving rounds down: edge 1 gives 257 / 2 = 128 and edge 103 gives 359 / 2 =
            // 179.
            EXPECT_EQ(y, (vd_size{(256 + edge) / 2, (256 + edge) / 2}));
            EXPECT_EQ(r->getSize(kPixelPlaneCb), chromaPlaneSize(y, mode)) << mode << " " << edge;
            EXPECT_EQ(r->getSize(kPixelPlaneCr), chromaPlaneSize(y, mode)) << mode << " " << edge;
            EXPECT_EQ(r->getOriginalSize(kPixelPlaneCb), chromaPlaneSize({256, 256}, mode));
        }
    }
}

TEST(TileQuadTest, LastColumnQuadOfAnEdgeAndOnePixelColumn) {
    // 100-pixel last column padded to 256: merged buffer 512 x 512, result 50 x 256.
    vd_tileQuad q;
    q.setExpectedMask(9);
    for (int j = 0; j < 2; ++j) {
        // Both tiles sit at column 6, rows 2 and 3, filling the top-left and bottom-left slots
        // that mask 9 expects.
        vd_tile_ptr t = makeTile(kPixelRGB, 100, 256, 6, 2 + j, 2, texture);
        ASSERT_TRUE(t->pad({256, 256}, true));
        ASSERT_TRUE(q.addTile(t));
    }
    vd_tile_ptr merged;
    ASSERT_TRUE(q.generateMergedOutput(&merged, false));
    EXPECT_EQ(merged->getOriginalSize(), (vd_size{512, 512}));
    vd_tile_ptr r;
    ASSERT_TRUE(q.createResult(&r, 2, false));
    EXPECT_EQ(r->getSize(), (vd_size{50, 256}));
    EXPECT_EQ(r->getOriginalSize(), (vd_size{256, 256}));

    // A one-pixel last column alone halves to nothing: an empty result, no pixels.
    vd_tileQuad thin;
    // Only the top-left tile is expected. Its single column halves to 0, yet createResult still
    // succeeds and marks the result empty.
    thin.setExpectedMask(1);
    ASSERT_TRUE(thin.addTile(makeTile(kPixelRGB, 1, 40, 8, 4, 2, texture)));
    ASSERT_TRUE(thin.createResult(&r, 2, false));
    EXPECT_TRUE(r->isEmptyResult());
    EXPECT_EQ(r->getSize(), (vd_size{0, 0}));
}

TEST(TileQuadTest, PlacingTilesAndTheirBounds) {
    vd_tileQuad q;
    // Odd column 5 and odd row 3 put this tile in the bottom-right slot of the quad spanning
    // columns 4..5 and rows 2..3.
    vd_tile_ptr first = makeTile(kPixelRGB, 8, 8, 5, 3, 1, texture);  // bottom-right
    ASSERT_TRUE(q.addTile(first));
    EXPECT_EQ(q.getFirstColumn(), 4);
    EXPECT_EQ(q.getLastRow(), 3);
    EXPECT_FALSE(q.hasTopLeft());

    vd_tile_ptr again = makeTile(kPixelRGB, 8, 8, 5, 3, 1, texture);
    // A second tile for an occupied slot is refused; the first tile stays in place, as tileAt
    // confirms.
    EXPECT_FALSE(q.accepts(again));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(q.addTile(again));
    EXPECT_FALSE(q.addTile(nullptr));
    // Both refusals report on stderr, in call order.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "addTile will overwrite\nEmpty tile\n");
    EXPECT_EQ(q.tileAt(kQuadBottomRight), first.get());
    EXPECT_EQ(q.tileCount(), 1);

    // Column 6 lies outside the quad's columns 4..5; (4, 2) is its still-empty top-left.
    EXPECT_FALSE(q.accepts(makeTile(kPixelRGB, 8, 8, 6, 2, 1, texture)));  // outside
    EXPECT_TRUE(q.accepts(makeTile(kPixelRGB, 8, 8, 4, 2, 1, texture)));

    vd_tile_ptr r;
    testing::internal::CaptureStderr();
    // The result needs the top-left tile, so with only the bottom-right present it fails and
    // reports why.
    EXPECT_FALSE(q.createResult(&r, 2, false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can't create result without top-left tile\n");
}

TEST(TileQuadTest, RawTwinsAloneSetTheBoundsToo) {
    vd_ptr<vd_raw_tile> twin;
    ASSERT_TRUE(createRawTile(&twin));
    vd_tileQuad q;
    // A raw twin alone fixes the quad's extent, just as a decoded tile does.
    ASSERT_TRUE(q.addRawTile(3, 5, twin));  // bottom-right of the cell (2..3, 4..5)
    EXPECT_TRUE(q.acceptsPosition(2, 4));
    EXPECT_TRUE(q.acceptsPosition(3, 4));
    // (3, 5) is already taken by the first twin and (4, 4) lies outside the quad.
    EXPECT_FALSE(q.acceptsPosition(3, 5));
    EXPECT_FALSE(q.acceptsPosition(4, 4));
    ASSERT_TRUE(q.addRawTile(2, 4, twin));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(q.addRawTile(2, 4, twin));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "addTile will overwrite\n");
    // Twins count toward tileCount, and a tile added together with its twin counts as two.
    EXPECT_EQ(q.tileCount(), 2);
    EXPECT_EQ(q.twinAt(kQuadTopLeft), twin.get());

    vd_tileQuad withTiles;
    ASSERT_TRUE(withTiles.addTileWithRaw(makeTile(kPixelRGB, 8, 8, 0, 0, 1, texture), twin));
    EXPECT_EQ(withTiles.tileCount(), 2);
    // Releasing clears both the stored tiles and the bits of present positions.
    withTiles.releaseTiles();
    EXPECT_EQ(withTiles.tileCount(), 0);
    EXPECT_EQ(withTiles.getPresentMask(), 0);
}

TEST(TileQuadTest, PairingModes) {
    const auto value = [](int x, int y, int) { return (x + 2 * y) & 255; };
    // Mode 3 (vertical pairing on the last row): top-left, then top-right, then nothing.
    vd_tileQuad last;
    // In last-row vertical pairing each generateMergedOutput call hands out one tile, top-left
    // first, then top-right, and a third call fails.
    last.setPairingMode(kPairingVerticalLast);
    ASSERT_TRUE(last.addTile(makeTile(kPixelRGB, 64, 32, 4, 6, 3, value)));
    ASSERT_TRUE(last.addTile(makeTile(kPixelRGB, 40, 32, 5, 6, 3, value)));
    vd_tile_ptr a, b, c;
    ASSERT_TRUE(last.generateMergedOutput(&a, false));
    ASSERT_TRUE(last.generateMergedOutput(&b, false));
    EXPECT_FALSE(last.generateMergedOutput(&c, false));
    // Each output keeps its column, halves the row from 6 to 3 and moves from level 3 to level 2.
    EXPECT_EQ(a->getX(), 4);
    EXPECT_EQ(b->getX(), 5);
    EXPECT_EQ(a->getY(), 3);
    EXPECT_EQ(a->getZ(), 2);
    EXPECT_EQ(a->getSize(), (vd_size{64, 64}));  // twice as high, never cropped
    EXPECT_EQ(b->getSize(), (vd_size{40, 64}));
    EXPECT_EQ(sampleAt(containerOf(a, kPixelRGB), 10, 31), value(10, 31, 0));
    // Row 40 is below the 32 rows the tile had, so the doubled height is filled with black there.
    EXPECT_EQ(sampleAt(containerOf(a, kPixelRGB), 10, 40), 0);

    // Mode 1 on an odd column: top-right and bottom-right become one tall tile.
    vd_tileQuad vertical;
    vertical.setPairingMode(kPairingVertical);
    // Mask 6 expects the right column only, which is why the bottom-left tile at (4, 3) is refused
    // next.
    vertical.setExpectedMask(6);
    ASSERT_TRUE(vertical.addTile(makeTile(kPixelRGB, 64, 32, 5, 2, 3, value)));
    EXPECT_FALSE(vertical.accepts(makeTile(kPixelRGB, 64, 32, 4, 3, 3, value)));
    ASSERT_TRUE(vertical.addTile(makeTile(kPixelRGB, 64, 20, 5, 3, 3, [](int, int, int) { return 200; })));
    ASSERT_TRUE(vertical.isComplete());
    // Rows 0..31 come from the top tile and rows 32..51 from the 20-row bottom tile; passing true
    // releases both tiles afterwards.
    ASSERT_TRUE(vertical.generateMergedOutput(&a, true));
    EXPECT_EQ(a->getX(), 5);
    EXPECT_EQ(a->getY(), 1);
    EXPECT_EQ(a->getSize(), (vd_size{64, 64}));
    EXPECT_EQ(sampleAt(containerOf(a, kPixelRGB), 3, 31), value(3, 31, 0));
    EXPECT_EQ(sampleAt(containerOf(a, kPixelRGB), 3, 32), 200);
    EXPECT_EQ(vertical.tileCount(), 0);

    // Mode 2 on an even row: top-left and top-right become one wide 16-bit tile.
    vd_tileQuad horizontal;
    horizontal.setPairingMode(kPairingHorizontal);
    horizontal.setExpectedMask(3);
    // Columns 6 and 7 of row 2 pair into one 60-wide tile at column 3, keeping the 48-bit type.
    ASSERT_TRUE(horizontal.addTile(makeTile(kPixelRGB48, 30, 16, 6, 2, 1, value)));
    ASSERT_TRUE(horizontal.addTile(makeTile(kPixelRGB48, 30, 16, 7, 2, 1, [](int, int, int) { return 999; })));
    ASSERT_TRUE(horizontal.generateMergedOutput(&a, false));
    EXPECT_EQ(a->getType(), kPixelRGB48);
    EXPECT_EQ(a->getX(), 3);
    EXPECT_EQ(a->getSize(), (vd_size{60, 16}));
    // Column 30 is the first column of the right tile and column 29 the last of the left one.
    EXPECT_EQ(sampleAt(containerOf(a, kPixelRGB48), 30, 5, 2), 999);
    EXPECT_EQ(sampleAt(containerOf(a, kPixelRGB48), 29, 5, 2), value(29, 5, 2));
}

// Skip levels pair Y, Cb, Cr tiles plane by plane, chroma at its own size.
TEST(TileQuadTest, YCbCrPairsKeepTheirPlanes) {
    vd_tileQuad q;
    q.setPairingMode(kPairingVertical);
    q.setExpectedMask(9);
    // Column 2 with rows 6 and 7 are the left slots of mask 9, so they pair into one tile at row
    // 3.
    ASSERT_TRUE(q.addTile(makeYCbCrTile(256, 128, 4, 2, 6, 2, [](int, int, int t) { return 10 * t; })));
    ASSERT_TRUE(q.addTile(makeYCbCrTile(256, 128, 4, 2, 7, 2, [](int, int, int t) { return 20 * t; })));
    vd_tile_ptr pair;
    ASSERT_TRUE(q.generateMergedOutput(&pair, true));
    EXPECT_EQ(pair->getSubsampling(), 4);
    EXPECT_EQ(pair->getY(), 3);
    EXPECT_EQ(pair->getSize(kPixelPlaneY), (vd_size{256, 256}));
    EXPECT_EQ(pair->getSize(kPixelPlaneCr), (vd_size{128, 128}));
    vd_container_ptr cb = containerOf(pair, kPixelPlaneCb);
    // Cb rows 0..63 come from the top tile and rows from 64 on from the bottom tile, whose
    // constant is twice as large.
    EXPECT_EQ(sampleAt(cb, 5, 63), 80);
    EXPECT_EQ(sampleAt(cb, 5, 64), 160);
}

TEST(TileQuadTest, MergedOutputLeavesMissingPositionsBlackAndPassesIncompleteOn) {
    vd_tileQuad q;
    // Only the left column is supplied; the right slots have no tile and must come out as zero.
    vd_tile_ptr tl = makeTile(kPixelGrey, 16, 16, 0, 0, 1, [](int, int, int) { return 50; });
    vd_tile_ptr bl = makeTile(kPixelGrey, 16, 16, 0, 1, 1, [](int, int, int) { return 70; });
    // The incomplete flag of any one tile is expected to carry over to the merged tile.
    bl->setIncomplete(true);
    ASSERT_TRUE(q.addTile(tl));
    ASSERT_TRUE(q.addTile(bl));
    vd_tile_ptr m;
    ASSERT_TRUE(q.generateMergedOutput(&m, false));
    EXPECT_TRUE(m->isIncomplete());
    EXPECT_EQ(m->getSize(), (vd_size{32, 32}));
    vd_container_ptr c = containerOf(m, kPixelGrey);
    EXPECT_EQ(sampleAt(c, 3, 3), 50);
    EXPECT_EQ(sampleAt(c, 3, 20), 70);
    EXPECT_EQ(sampleAt(c, 20, 3), 0);
    EXPECT_EQ(sampleAt(c, 20, 20), 0);

    // Tiles of different kinds in one quad are refused, not copied past the buffer.
    vd_tileQuad mixed;
    ASSERT_TRUE(mixed.addTile(makeTile(kPixelGrey, 16, 16, 0, 0, 1, texture)));
    ASSERT_TRUE(mixed.addTile(makeTile(kPixelRGB, 16, 16, 1, 0, 1, texture)));
    testing::internal::CaptureStderr();
    // Grey and RGB tiles have different sample sizes, so both merging and reduction must fail
    // rather than mix them.
    EXPECT_FALSE(mixed.generateMergedOutput(&m, false));
    EXPECT_FALSE(mixed.createResult(&m, 2, false));
    testing::internal::GetCapturedStderr();
}

TEST(TileQuadTest, PartialResultFillsMissingPositions) {
    vd_tileQuad q;
    // The lone tile at (3, 1) on level 2 is the bottom-right of the quad whose result sits at (1,
    // 0) on level 1.
    ASSERT_TRUE(q.addTile(makeTile(kPixelGrey, 16, 16, 3, 1, 2, [](int, int, int) { return 40; })));
    vd_tile_ptr r;
    // The tile's value and the last argument are both 40, so the corner sample must read 40
    // whichever of them supplies it.
    ASSERT_TRUE(q.createPartialResult(&r, 1, true, 40));
    EXPECT_TRUE(r->isIncomplete());
    EXPECT_EQ(r->getX(), 1);
    EXPECT_EQ(r->getY(), 0);
    EXPECT_EQ(r->getSize(), (vd_size{16, 16}));
    EXPECT_EQ(sampleAt(containerOf(r, kPixelGrey), 15, 15), 40);
}

TEST(TileQuadTest, SharpeningBrightensALineAndClipsAtWhite) {
    for (int bright : {150, 255}) {
        // A two-pixel bright line at luma columns 100..101 over a background of 20; chroma is a
        // flat 128. bright = 255 tests clipping.
        const auto line = [&](int x, int, int type) {
            return type != kPixelPlaneY ? 128 : (x == 100 || x == 101) ? bright : 20;
        };
        vd_tileQuad sharp, plain;
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 2; ++i) {
                // i is captured by value so each tile keeps its own column offset. The line does
                // not depend on y, so j needs no offset.
                const PixelFn fn = [&, i](int x, int y, int t) { return line(x + 256 * i, y, t); };
                ASSERT_TRUE(sharp.addTile(makeYCbCrTile(256, 256, 1, i, j, 1, fn)));
                ASSERT_TRUE(plain.addTile(makeYCbCrTile(256, 256, 1, i, j, 1, fn)));
            }
        vd_tile_ptr s;
        ASSERT_TRUE(sharp.createResult(&s, 7, false));
        vd_container_ptr ys = containerOf(s, kPixelPlaneY);
        // The plain tent reduction of the same quad, straight from the primitive.
        std::vector<uint8_t> src(512 * 512), tent(256 * 256);
        for (int y = 0; y < 512; ++y)
            for (int x = 0; x < 512; ++x)
                src[size_t(y) * 512 + x] = uint8_t(line(x, y, kPixelPlaneY));
        // The platform's tent halving of the same luma gives the unsharpened baseline; the line
        // lands at output column 50.
        ASSERT_TRUE(vd_platform::tentHalve_8u(src.data(), 512, 512, 512, tent.data(), 256));
        // Code 7 must raise the line's peak above the tent result, and its neighbours must not
        // fall below it.
        EXPECT_GT(sampleAt(ys, 50, 100), tent[100 * 256 + 50]) << bright;
        for (int x = 45; x < 56; ++x) {
            EXPECT_GE(sampleAt(ys, x, 100), tent[100 * 256 + x]);
            EXPECT_LE(sampleAt(ys, x, 100), 255);
        }
        // Column 200 is far from the line, so sharpening has nothing to add there and the value
        // stays 20.
        EXPECT_EQ(sampleAt(ys, 200, 100), 20);  // flat areas untouched
    }
}

TEST(TileQuadTest, ResultsStayIndependentOfTheReusedMergeBuffer) {
    vd_tileQuad a = fullQuad(kPixelRGB, 64, [](int, int, int) { return 10; });
    vd_tileQuad b = fullQuad(kPixelRGB, 64, [](int, int, int) { return 200; });
    vd_tile_ptr ra, rb;
    // Both quads merge through a shared buffer; ra must still read 10 after b's merge writes 200.
    ASSERT_TRUE(a.createResult(&ra, 2, false));
    ASSERT_TRUE(b.createResult(&rb, 2, false));
    EXPECT_EQ(sampleAt(containerOf(ra, kPixelRGB), 31, 31), 10);
    EXPECT_EQ(sampleAt(containerOf(rb, kPixelRGB), 31, 31), 200);
    // Copying a quad shares its tiles.
    vd_tileQuad copy = a;
    EXPECT_EQ(copy.tileCount(), 4);
    EXPECT_EQ(copy.tileAt(kQuadTopLeft), a.tileAt(kQuadTopLeft));
}

TEST(TileSaverTest, PayloadsReportTheirKindAndBuffers) {
    vd_tile_saver job;
    // -1 stands for no payload; a raw payload reports 10, and a container payload reports its
    // pixel type.
    EXPECT_EQ(job.getPayloadType(), -1);
    vd_ptr<vd_raw_tile> raw;
    ASSERT_TRUE(createRawTile(&raw));
    ASSERT_TRUE(job.setRawPayload(raw));
    EXPECT_EQ(job.getPayloadType(), 10);
    vd_ptr<vd_raw_tile> back;
    EXPECT_TRUE(job.getPayload()->getRawTile(&back));
    EXPECT_EQ(back.get(), raw.get());

    vd_container_ptr rgb;
    createImageContainer(&rgb);
    ASSERT_TRUE(rgb->create(kPixelRGB, 4, 4, false));
    ASSERT_TRUE(job.setContainerPayload(rgb));
    EXPECT_EQ(job.getPayloadType(), kPixelRGB);
    vd_container_ptr got;
    // A type of -1 matches any container, while a type other than the payload's is refused.
    EXPECT_TRUE(job.getPayloadContainer(&got, -1));
    EXPECT_TRUE(job.getPayloadContainer(&got, kPixelRGB));
    EXPECT_FALSE(job.getPayloadContainer(&got, kPixelRGBA));
    EXPECT_EQ(got.get(), rgb.get());
    ASSERT_TRUE(job.setContainerPayload(nullptr));
    EXPECT_EQ(job.getPayloadType(), -1);  // a new empty container

    vd_tile_ptr planes = makeYCbCrTile(8, 8, 4, 0, 0, 0, texture);
    // The middle plane is passed as null; the copy below still finds a Cb container, but one with
    // no storage.
    ASSERT_TRUE(job.setYCbCrPayload(containerOf(planes, 7), nullptr, containerOf(planes, 9)));
    EXPECT_EQ(job.getPayloadType(), 3);
    EXPECT_EQ(job.getPayload()->getSubsampling(), 5);
    job.getPayload()->setSubsampling(4);
    // Copying the saver shares the payload, so the subsampling set on job is what copy sees.
    vd_tile_saver copy = job;
    EXPECT_EQ(copy.getPayload(), job.getPayload());
    EXPECT_TRUE(copy.getPayloadContainer(&got, kPixelPlaneCb));
    EXPECT_FALSE(got->isAllocated());
    EXPECT_FALSE(copy.getPayloadContainer(&got, kPixelRGB));
}

namespace {

// Records the tiles it is asked to save and refuses from the given call on.
class SavingOutput : public NullOutput {
public:
    // refuseFrom_ is the number of saves accepted before refusing; 2 accepts two calls and refuses
    // the third.
    explicit SavingOutput(int refuseFrom) : refuseFrom_(refuseFrom) {}
    bool saveTile(vd_zoom_tile_base* tile) override {
        if (int(saved.size()) >= refuseFrom_)
            return false;
        // Records the quad-position bit of each saved tile, so the test can check the order.
        saved.push_back(tile->getQuadPosition());
        return true;
    }
    bool acceptsYCbCrTiles() override { return true; }

    std::vector<int> saved;

private:
    int refuseFrom_;
};

}  // namespace

// Tiles are added bottom-right first, but saving must follow the slot order top-left, top-right,
// bottom-left, bottom-right.
TEST(TileQuadTest, SaveTilesInQuadOrderUntilARefusal) {
    vd_tileQuad q;
    for (auto [x, y] : {std::pair{1, 1}, {0, 1}, {1, 0}, {0, 0}})
        ASSERT_TRUE(q.addTile(makeTile(kPixelGrey, 4, 4, x, y, 0, texture)));
    // A null output is refused outright.
    EXPECT_FALSE(q.saveTiles(nullptr));
    SavingOutput all(4), two(2);
    EXPECT_TRUE(q.saveTiles(&all));
    EXPECT_EQ(all.saved, (std::vector<int>{1, 2, 8, 4}));
    // The third save is refused, saveTiles returns false, and the bottom-right tile is never
    // offered.
    EXPECT_FALSE(q.saveTiles(&two));
    EXPECT_EQ(two.saved, (std::vector<int>{1, 2}));
}
