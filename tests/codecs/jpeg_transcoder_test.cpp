// The coefficient-domain operations of the JPEG tile decoder. They are checked on the
// coefficients themselves: decoded pixels would hide differences behind the smoothing of
// chroma up-sampling at tile edges.
#include "codecs/jpeg_tile_decoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "codecs/jpeg_stream_info.h"
#include "core/imagecontainer.h"
#include "core/stream.h"
#include "jpeg_coefficients.h"
#include "support/jpeg_fixtures.h"

using lv_test::CoefImage;
using lv_test::compareBlocks;
using lv_test::JpegSpec;
using lv_test::readCoefficients;

namespace {

struct Sampling {
    const char* name;
    J_COLOR_SPACE space;
    int h, v;
};
const Sampling k420{"4:2:0", JCS_YCbCr, 2, 2};
const Sampling k422{"4:2:2", JCS_YCbCr, 2, 1};
const Sampling k440{"4:4:0", JCS_YCbCr, 1, 2};
const Sampling k444{"4:4:4", JCS_YCbCr, 1, 1};
const Sampling kGrey{"grey", JCS_GRAYSCALE, 1, 1};

// An image with texture at every scale, so that every coefficient position is exercised.
std::vector<uint8_t> pixels(int w, int h, int channels, unsigned seed = 1) {
    std::vector<uint8_t> px = lv_test::testPixels(w, h, channels);
    std::mt19937 rng(seed);
    for (auto& p : px)
        p = uint8_t(std::clamp(int(p) + int(rng() % 41) - 20, 0, 255));
    return px;
}

std::vector<uint8_t> cut(const std::vector<uint8_t>& px, int w, int channels, int x, int y,
                         int cw, int ch) {
    std::vector<uint8_t> out(size_t(cw) * ch * channels);
    for (int r = 0; r < ch; ++r)
        std::memcpy(&out[size_t(r) * cw * channels], &px[(size_t(y + r) * w + x) * channels],
                    size_t(cw) * channels);
    return out;
}

JpegSpec specFor(const Sampling& s, int w, int h, int quality = 80) {
    JpegSpec spec;
    spec.width = w;
    spec.height = h;
    spec.quality = quality;
    spec.input = s.space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
    spec.stored = s.space;
    spec.h[0] = s.h;
    spec.v[0] = s.v;
    return spec;
}

int channelsOf(const Sampling& s) {
    return s.space == JCS_GRAYSCALE ? 1 : 3;
}

// The part (x, y, w, h) of an image encoded as its own JPEG.
std::vector<uint8_t> encodePart(const Sampling& s, const std::vector<uint8_t>& px, int imageW,
                                int x, int y, int w, int h, int quality = 80) {
    const auto part = cut(px, imageW, channelsOf(s), x, y, w, h);
    return lv_test::makeJpeg(specFor(s, w, h, quality), &part);
}

vd_ptr<vd_raw_tile> rawTile(const std::vector<uint8_t>& bytes, int w = 0, int h = 0) {
    vd_ptr<vd_raw_tile> t;
    EXPECT_TRUE(createRawTile(&t));
    EXPECT_TRUE(t->allocate(uint32_t(bytes.size()), w, h));
    std::memcpy(t->getData(), bytes.data(), bytes.size());
    t->setType(7);
    return t;
}

std::vector<uint8_t> bytesOf(const vd_raw_tile* t) {
    return std::vector<uint8_t>(t->getData(), t->getData() + t->getSize());
}

CoefImage coefficientsOf(const vd_raw_tile* t) {
    return readCoefficients(t->getData(), t->getSize());
}

vd_ptr<vd_TIFFJPEGTileDecoder> decoder() {
    vd_ptr<vd_TIFFJPEGTileDecoder> d;
    d.attach(createTIFFJPEGTileDecoder());
    return d;
}

}  // namespace

// Four tiles cut from one image and merged give the coefficients of the whole image encoded
// with the same tables, block for block; partial quads at the right and bottom edges too.
TEST(JpegTranscoderTest, MergeEqualsEncodingTheMergedImage) {
    struct Case {
        Sampling s;
        int tlW, tlH, rW, bH;  // rW 0: no right column; bH 0: no bottom row
        bool br;
    } cases[] = {
        {k420, 32, 32, 32, 32, true},  {k422, 32, 16, 48, 16, true},
        {k444, 24, 16, 8, 40, true},   {kGrey, 16, 24, 16, 8, true},
        {k440, 16, 32, 16, 16, true},
        {k420, 32, 32, 32, 0, false},  // last row of a level: TL and TR only
        {k420, 32, 32, 0, 32, false},  // last column: TL and BL only
        {k420, 32, 32, 21, 13, true},  // edge tiles whose sizes are not whole MCUs
        {k422, 48, 16, 0, 5, false},
    };
    auto dec = decoder();
    for (const auto& k : cases) {
        const int W = k.tlW + k.rW, H = k.tlH + k.bH;
        SCOPED_TRACE(testing::Message() << k.s.name << " " << W << "x" << H);
        const auto px = pixels(W, H, channelsOf(k.s), unsigned(W * H));
        const auto whole = readCoefficients(lv_test::makeJpeg(specFor(k.s, W, H), &px));
        auto tl = rawTile(encodePart(k.s, px, W, 0, 0, k.tlW, k.tlH));
        vd_ptr<vd_raw_tile> tr, bl, br;
        if (k.rW)
            tr = rawTile(encodePart(k.s, px, W, k.tlW, 0, k.rW, k.tlH));
        if (k.bH)
            bl = rawTile(encodePart(k.s, px, W, 0, k.tlH, k.tlW, k.bH));
        if (k.br)
            br = rawTile(encodePart(k.s, px, W, k.tlW, k.tlH, k.rW, k.bH));
        vd_ptr<vd_raw_tile> merged;
        ASSERT_TRUE(dec->mergeRawTiles(tl, tr, bl, br, &merged));
        int mw = 0, mh = 0;
        merged->getImageSize(&mw, &mh);
        EXPECT_EQ(mw, W);
        EXPECT_EQ(mh, H);
        EXPECT_EQ(merged->getType(), 7);
        const auto got = coefficientsOf(merged);
        EXPECT_EQ(got.width, W);
        EXPECT_EQ(got.height, H);
        EXPECT_EQ(compareBlocks(got, whole), "");
    }
}

TEST(JpegTranscoderTest, MergeRefusesTilesThatDoNotFitTogether) {
    auto dec = decoder();
    const auto px = pixels(64, 64, 3);
    auto tile = [&](const Sampling& s, int x, int y, int w, int h, int q = 80) {
        return rawTile(encodePart(s, px, 64, x, y, w, h, q));
    };
    auto tl = tile(k420, 0, 0, 32, 32);
    vd_ptr<vd_raw_tile> out;
    struct Case {
        const char* why;
        vd_ptr<vd_raw_tile> tl, tr, bl, br;
    } cases[] = {
        {"other quantisation", tl, tile(k420, 32, 0, 32, 32, 50), nullptr, nullptr},
        {"other sampling", tl, tile(k422, 32, 0, 32, 32), nullptr, nullptr},
        {"right tile shorter", tl, tile(k420, 32, 0, 32, 16), nullptr, nullptr},
        {"bottom tile narrower", tl, nullptr, tile(k420, 0, 32, 16, 32), nullptr},
        {"top-left not whole MCUs", tile(k420, 0, 0, 24, 32), tile(k420, 24, 0, 32, 32),
         nullptr, nullptr},
        {"top-left height not whole MCUs", tile(k420, 0, 0, 32, 24), nullptr,
         tile(k420, 0, 24, 32, 32), nullptr},
        {"bottom-right without top-right", tl, nullptr, tile(k420, 0, 32, 32, 32),
         tile(k420, 32, 32, 32, 32)},
        {"bottom-right wider", tl, tile(k420, 32, 0, 16, 32), tile(k420, 0, 32, 32, 32),
         tile(k420, 32, 32, 32, 32)},
        {"corrupt right tile", tl, rawTile({0xFF, 0xD8, 0xFF, 0xC0, 0x00}), nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_FALSE(dec->mergeRawTiles(c.tl, c.tr, c.bl, c.br, &out));
        EXPECT_FALSE(out);
    }
    testing::internal::CaptureStderr();
    EXPECT_FALSE(dec->mergeRawTiles(tl, nullptr, nullptr, nullptr, &out));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Trying to merge single tile\n");
    EXPECT_FALSE(dec->mergeRawTiles(nullptr, tl, tl, tl, &out));
}

// Halves equal the halves of the image encoded on their own, and merging them back gives
// the source's coefficients.
TEST(JpegTranscoderTest, HalvingSplitsRoundTrip) {
    const struct {
        Sampling s;
        int w, h;
    } cases[] = {{k420, 64, 64}, {k422, 64, 32}, {k444, 48, 16}, {kGrey, 32, 48}, {k440, 32, 64}};
    auto dec = decoder();
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.s.name << " " << k.w << "x" << k.h);
        const auto px = pixels(k.w, k.h, channelsOf(k.s));
        auto src = rawTile(lv_test::makeJpeg(specFor(k.s, k.w, k.h), &px));
        const auto whole = coefficientsOf(src);

        ASSERT_TRUE(dec->canSplitTopBottom(src));
        vd_ptr<vd_raw_tile> top, bottom, merged;
        ASSERT_TRUE(dec->splitRawTileTopBottom(src, &top, &bottom));
        const auto t = coefficientsOf(top), b = coefficientsOf(bottom);
        EXPECT_EQ(t.width, k.w);
        EXPECT_EQ(t.height, k.h / 2);
        EXPECT_EQ(b.height, k.h / 2);
        EXPECT_EQ(compareBlocks(t, whole), "");
        EXPECT_EQ(compareBlocks(b, whole, 0, k.h / 2), "");
        ASSERT_TRUE(dec->mergeRawTiles(top, nullptr, bottom, nullptr, &merged));
        EXPECT_EQ(compareBlocks(coefficientsOf(merged), whole), "");

        ASSERT_TRUE(dec->canSplitLeftRight(src));
        vd_ptr<vd_raw_tile> left, right;
        ASSERT_TRUE(dec->splitRawTileLeftRight(src, &left, &right));
        const auto l = coefficientsOf(left), r = coefficientsOf(right);
        EXPECT_EQ(l.width, k.w / 2);
        EXPECT_EQ(r.width, k.w / 2);
        EXPECT_EQ(r.height, k.h);
        EXPECT_EQ(compareBlocks(l, whole), "");
        EXPECT_EQ(compareBlocks(r, whole, k.w / 2, 0), "");
        ASSERT_TRUE(dec->mergeRawTiles(left, right, nullptr, nullptr, &merged));
        EXPECT_EQ(compareBlocks(coefficientsOf(merged), whole), "");
    }
}

TEST(JpegTranscoderTest, SplitsRefuseHalvesThatAreNotWholeMcus) {
    auto dec = decoder();
    // 272 rows of 4:2:0: 17 chroma block rows. 60 rows: even block counts, but the halves
    // of 30 rows are not whole MCUs, so the lower half cannot start on a block row.
    for (const auto& [s, w, h] : {std::tuple{k420, 32, 272}, std::tuple{k420, 32, 60},
                                  std::tuple{k444, 16, 40}, std::tuple{k420, 32, 31}}) {
        SCOPED_TRACE(testing::Message() << s.name << " " << w << "x" << h);
        auto tall = rawTile(lv_test::makeJpeg(specFor(s, w, h)));
        auto wide = rawTile(lv_test::makeJpeg(specFor(s, h, w)));
        vd_ptr<vd_raw_tile> a, b;
        EXPECT_FALSE(dec->canSplitTopBottom(tall));
        EXPECT_FALSE(dec->splitRawTileTopBottom(tall, &a, &b));
        EXPECT_FALSE(dec->canSplitLeftRight(wide));
        EXPECT_FALSE(dec->splitRawTileLeftRight(wide, &a, &b));
        EXPECT_FALSE(a);
        EXPECT_FALSE(b);
    }
}

TEST(JpegTranscoderTest, SixteenPixelPiecesCarryTheirBlocksAndPositions) {
    auto dec = decoder();
    for (const Sampling& s : {k420, k444, kGrey}) {
        SCOPED_TRACE(s.name);
        const auto px = pixels(64, 32, channelsOf(s));
        auto src = rawTile(lv_test::makeJpeg(specFor(s, 64, 32), &px));
        const auto whole = coefficientsOf(src);
        ASSERT_TRUE(dec->canTranscode(src));
        vd_raw_tile_pieces pieces;
        ASSERT_TRUE(dec->splitRawTile(1, 2, &pieces, src));
        ASSERT_EQ(pieces.size(), 8u);
        for (size_t n = 0; n < pieces.size(); ++n) {
            const auto& p = pieces[n];
            EXPECT_EQ(p.x, 4 + int(n % 4));
            EXPECT_EQ(p.y, 4 + int(n / 4));
            const auto got = coefficientsOf(p.tile);
            EXPECT_EQ(got.width, 16);
            EXPECT_EQ(got.height, 16);
            EXPECT_EQ(compareBlocks(got, whole, int(n % 4) * 16, int(n / 4) * 16), "");
        }
    }
    // Narrower or shorter than one piece: nothing to cut, and no division by zero.
    for (const auto& [w, h] : {std::pair{8, 32}, std::pair{32, 8}, std::pair{15, 15}}) {
        vd_raw_tile_pieces pieces;
        EXPECT_FALSE(dec->splitRawTile(0, 0, &pieces, rawTile(lv_test::makeJpeg(specFor(k420, w, h)))));
        EXPECT_TRUE(pieces.empty());
    }
}

TEST(JpegTranscoderTest, CropKeepsTheTopLeftCoefficients) {
    auto dec = decoder();
    JpegSpec spec = specFor(k420, 256, 256);
    spec.restartInterval = 3;
    auto src = rawTile(lv_test::makeJpeg(spec), 256, 256);
    const auto whole = coefficientsOf(src);
    for (const auto& [w, h] : {std::pair{100, 37}, std::pair{256, 17}, std::pair{1, 1},
                               std::pair{255, 256}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        vd_ptr<vd_raw_tile> out;
        ASSERT_TRUE(dec->reencodeRawTile(src, &out, w, h));
        int ow = 0, oh = 0;
        out->getImageSize(&ow, &oh);
        EXPECT_EQ(ow, w);
        EXPECT_EQ(oh, h);
        const auto got = coefficientsOf(out);
        EXPECT_EQ(got.width, w);
        EXPECT_EQ(got.height, h);
        EXPECT_EQ(got.restartInterval, 3u);
        EXPECT_EQ(compareBlocks(got, whole), "");
    }
    vd_ptr<vd_raw_tile> same;
    ASSERT_TRUE(dec->reencodeRawTile(src, &same, 256, 256));
    EXPECT_EQ(bytesOf(same), bytesOf(src));
    EXPECT_NE(same->getData(), src->getData());
    // Larger frames and empty ones can't be made from these blocks: refused, not faked.
    for (const auto& [w, h] : {std::pair{257, 256}, std::pair{256, 300}, std::pair{0, 10},
                               std::pair{10, -1}}) {
        vd_ptr<vd_raw_tile> out;
        EXPECT_FALSE(dec->reencodeRawTile(src, &out, w, h));
        EXPECT_FALSE(out);
    }
    vd_ptr<vd_raw_tile> empty, out;
    ASSERT_TRUE(createRawTile(&empty));
    EXPECT_FALSE(dec->reencodeRawTile(empty, &out, 8, 8));
}

namespace {

// Decodes every row with the damage warnings (a bad Huffman code, data ending early) made
// errors: a stream coded with tables that lack its symbols fails here.
bool decodesCleanly(const vd_raw_tile* t) {
    vd_jpeg_decompress d;
    if (!jpegCreateDecompress(&d))
        return false;
    d.err.damageFails = true;
    j_decompress_ptr c = &d.cinfo;
    const uint8_t* bytes = t->getData();
    const unsigned long length = t->getSize();
    const bool ok = jpegRun(&d, [c, bytes, length] {
        jpeg_mem_src(c, bytes, length);
        jpeg_read_header(c, TRUE);
        jpeg_start_decompress(c);
        JSAMPARRAY rows = (*c->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(c), JPOOL_IMAGE,
                                                  c->output_width * c->output_components, 1);
        while (c->output_scanline < c->output_height)
            jpeg_read_scanlines(c, rows, 1);
        jpeg_finish_decompress(c);
    });
    jpegDestroy(&d);
    return ok;
}

}  // namespace

// Cuts and joins of progressive tiles, and of tiles whose Huffman tables were optimised for
// them, are coded with tables that hold their symbols: the source's coefficients, decoded
// without a damage warning.
TEST(JpegTranscoderTest, CutsAndJoinsOfProgressiveOrOptimisedTilesDecodeCleanly) {
    auto dec = decoder();
    for (const char* kind : {"progressive", "optimised", "baseline"}) {
        SCOPED_TRACE(kind);
        auto specOf = [kind](int w, int h) {
            JpegSpec spec = specFor(k420, w, h);
            spec.progressive = std::string(kind) == "progressive";
            spec.optimize = std::string(kind) == "optimised";
            return spec;
        };
        const auto px = pixels(256, 256, 3, 7);
        auto src = rawTile(lv_test::makeJpeg(specOf(256, 256), &px), 256, 256);
        const auto whole = coefficientsOf(src);
        ASSERT_TRUE(whole.ok);
        for (const auto& [w, h] : {std::pair{100, 37}, std::pair{255, 256}, std::pair{9, 200}}) {
            SCOPED_TRACE(testing::Message() << "crop " << w << "x" << h);
            vd_ptr<vd_raw_tile> out;
            ASSERT_TRUE(dec->reencodeRawTile(src, &out, w, h));
            EXPECT_TRUE(decodesCleanly(out));
            EXPECT_EQ(compareBlocks(coefficientsOf(out), whole), "");
        }
        vd_ptr<vd_raw_tile> left, right, top, bottom;
        ASSERT_TRUE(dec->splitRawTileLeftRight(src, &left, &right));
        ASSERT_TRUE(dec->splitRawTileTopBottom(src, &top, &bottom));
        EXPECT_TRUE(decodesCleanly(right));
        EXPECT_TRUE(decodesCleanly(bottom));
        EXPECT_EQ(compareBlocks(coefficientsOf(right), whole, 128, 0), "");
        EXPECT_EQ(compareBlocks(coefficientsOf(bottom), whole, 0, 128), "");
        // Four quarters coded on their own, joined again.
        auto part = [&](int x, int y) {
            const auto q = cut(px, 256, 3, x, y, 128, 128);
            return rawTile(lv_test::makeJpeg(specOf(128, 128), &q));
        };
        vd_ptr<vd_raw_tile> merged;
        ASSERT_TRUE(dec->mergeRawTiles(part(0, 0), part(128, 0), part(0, 128), part(128, 128),
                                       &merged));
        EXPECT_TRUE(decodesCleanly(merged));
        EXPECT_EQ(compareBlocks(coefficientsOf(merged), whole), "");
    }
}

namespace {

// jpegtran's rotation of the same file, without trimming partial MCUs.
std::vector<uint8_t> jpegtranRotate(const std::vector<uint8_t>& jpeg, int degrees) {
    const auto dir = std::filesystem::temp_directory_path();
    const auto in = dir / ("lv_rot_in_" + std::to_string(::getpid()) + ".jpg");
    const auto out = dir / ("lv_rot_out_" + std::to_string(::getpid()) + ".jpg");
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()),
                                              std::streamsize(jpeg.size()));
    const std::string cmd = "jpegtran -rotate " + std::to_string(degrees) + " -outfile '" +
                            out.string() + "' '" + in.string() + "'";
    const int rc = std::system(cmd.c_str());
    std::ifstream f(out, std::ios::binary);
    std::vector<uint8_t> result((std::istreambuf_iterator<char>(f)),
                                std::istreambuf_iterator<char>());
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    if (rc != 0)
        return {};
    return result;
}

// SOI, a comment, then the rest of the stream.
std::vector<uint8_t> withComment(const std::vector<uint8_t>& jpeg, const std::string& text) {
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
    const size_t len = text.size() + 2;
    out.insert(out.end(), {0xFF, 0xFE, uint8_t(len >> 8), uint8_t(len & 0xFF)});
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

}  // namespace

// An edge tile padded out to the whole tile keeps every block it had, so a crop gives its
// blocks back; past them the picture is flat, but for one block of a chroma component
// decoders up-sample, which continues the edge: the padded tile decodes to the tile's own
// pixels, its last column and row included, whatever the sampling, the tables (optimised
// for the tile) and the restarts, with its edge on a chroma block's edge or inside one.
TEST(JpegTranscoderTest, PadKeepsTheTilesBlocksAndItsPixels) {
    auto dec = decoder();
    for (const Sampling* s : {&k420, &k422, &k440, &k444, &kGrey}) {
        for (const auto& [w, h] : {std::pair{52, 220}, std::pair{48, 32}, std::pair{256, 17},
                                   std::pair{1, 1}, std::pair{128, 64}}) {
            SCOPED_TRACE(testing::Message() << s->name << " " << w << "x" << h);
            const auto px = pixels(w, h, channelsOf(*s), 3);
            JpegSpec spec = specFor(*s, w, h);
            spec.restartInterval = 2;
            spec.optimize = w == 1;
            const auto bytes = lv_test::makeJpeg(spec, &px);
            auto src = rawTile(bytes, w, h);
            const auto cutBlocks = coefficientsOf(src);
            ASSERT_TRUE(cutBlocks.ok);
            vd_ptr<vd_raw_tile> out;
            ASSERT_TRUE(dec->padRawTile(src, &out, 256, 256));
            EXPECT_TRUE(decodesCleanly(out));
            const auto padded = coefficientsOf(out);
            EXPECT_EQ(padded.width, 256);
            EXPECT_EQ(padded.height, 256);
            EXPECT_EQ(padded.restartInterval, 2u);
            EXPECT_EQ(compareBlocks(cutBlocks, padded), "");
            // Two blocks past the tile, every block is flat.
            for (size_t c = 0; c < padded.comps.size(); ++c) {
                const auto& k = padded.comps[c];
                const auto& tile = cutBlocks.comps[c];
                for (int by = 0; by < k.hb; ++by)
                    for (int bx = 0; bx < k.wb; ++bx) {
                        if (bx <= tile.wb && by <= tile.hb)
                            continue;
                        const JCOEF* b = k.block(bx, by);
                        ASSERT_TRUE(std::all_of(b + 1, b + 64, [](JCOEF v) { return v == 0; }))
                            << "component " << c << " block " << bx << "," << by;
                    }
            }
            vd_ptr<vd_raw_tile> back;
            ASSERT_TRUE(dec->reencodeRawTile(out, &back, w, h));
            EXPECT_EQ(compareBlocks(coefficientsOf(back), cutBlocks), "");
            // Decoded whole and cut to the tile: the tile's own decode. Only the last column
            // and row may differ, where smooth chroma up-sampling takes a sample from past the
            // edge (the tile alone repeats its last one): by the little the quantisation
            // leaves between neighbouring samples.
            const J_COLOR_SPACE space = s->space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
            const auto own = lv_test::decodeJpeg(bytes, space);
            const auto whole = lv_test::decodeJpeg(bytesOf(out), space);
            const size_t n = size_t(channelsOf(*s));
            int inside = 0, edge = 0;
            for (int y = 0; y < h; ++y)
                for (size_t i = 0; i < size_t(w) * n; ++i) {
                    const int d = std::abs(int(own[size_t(y) * w * n + i]) -
                                           int(whole[size_t(y) * 256 * n + i]));
                    int& worst = y == h - 1 || int(i / n) == w - 1 ? edge : inside;
                    worst = std::max(worst, d);
                }
            EXPECT_EQ(inside, 0);
            EXPECT_LE(edge, 16);
        }
    }
    // An arithmetic-coded tile stays arithmetic-coded, as the tiles beside it are.
    JpegSpec arithmetic = specFor(k420, 52, 40);
    arithmetic.arithmetic = true;
    auto coded = rawTile(lv_test::makeJpeg(arithmetic), 52, 40);
    vd_ptr<vd_raw_tile> whole;
    ASSERT_TRUE(dec->padRawTile(coded, &whole, 256, 256));
    EXPECT_TRUE(decodesCleanly(whole));
    EXPECT_EQ(compareBlocks(coefficientsOf(coded), coefficientsOf(whole)), "");
    const auto wholeBytes = bytesOf(whole);
    const uint8_t sof9[] = {0xFF, 0xC9};
    EXPECT_NE(std::search(wholeBytes.begin(), wholeBytes.end(), sof9, sof9 + 2), wholeBytes.end());

    auto src = rawTile(lv_test::makeJpeg(specFor(k420, 100, 60)), 100, 60);
    vd_ptr<vd_raw_tile> same, out;
    ASSERT_TRUE(dec->padRawTile(src, &same, 100, 60));
    EXPECT_EQ(bytesOf(same), bytesOf(src));
    // A smaller frame is a crop, not a pad; an empty or broken tile has nothing to pad.
    EXPECT_FALSE(dec->padRawTile(src, &out, 99, 256));
    EXPECT_FALSE(dec->padRawTile(src, &out, 256, 59));
    auto broken = rawTile(std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9});
    EXPECT_FALSE(dec->padRawTile(broken, &out, 256, 256));
    EXPECT_FALSE(out);
}

// A progressive tile, Huffman or arithmetic coded, comes out of a pad sequential, at its own
// size too, with every block it had; the arithmetic one stays arithmetic-coded.
TEST(JpegTranscoderTest, PadMakesProgressiveTilesSequential) {
    auto dec = decoder();
    const struct {
        const char* name;
        bool arithmetic;
        int w, h, padW, padH;
        uint8_t frame;  // the marker of the result's frame header
    } cases[] = {
        {"whole", false, 256, 256, 256, 256, 0xC0},
        {"edge", false, 52, 100, 256, 256, 0xC0},
        {"arithmetic whole", true, 128, 128, 128, 128, 0xC9},
        {"arithmetic edge", true, 40, 128, 128, 128, 0xC9},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        JpegSpec spec = specFor(k420, k.w, k.h);
        spec.progressive = true;
        spec.arithmetic = k.arithmetic;
        spec.restartInterval = 2;
        const auto px = pixels(k.w, k.h, 3, 5);
        auto src = rawTile(lv_test::makeJpeg(spec, &px), k.w, k.h);
        vd_ptr<vd_raw_tile> out;
        ASSERT_TRUE(dec->padRawTile(src, &out, k.padW, k.padH));
        EXPECT_TRUE(decodesCleanly(out));
        std::vector<uint8_t> frames;
        vd_jpeg_marker_walker walk(out->getData(), out->getSize());
        for (vd_jpeg_segment seg; walk.next(&seg);)
            if (seg.marker >= 0xC0 && seg.marker <= 0xCF && seg.marker != 0xC4 &&
                seg.marker != 0xC8 && seg.marker != 0xCC)
                frames.push_back(seg.marker);
        EXPECT_EQ(frames, std::vector<uint8_t>{k.frame});
        const auto padded = coefficientsOf(out);
        EXPECT_EQ(padded.width, k.padW);
        EXPECT_EQ(padded.height, k.padH);
        EXPECT_EQ(padded.restartInterval, 2u);
        EXPECT_EQ(compareBlocks(coefficientsOf(src), padded), "");
    }
}

// A tile whose coefficients run past what 8-bit samples give (an arithmetic-coded 4:2:0
// frame of 4136 x 24 whose DC values reach far beyond) decodes, but padded on its
// coefficients the coder takes DC differences its decoder refuses: the pad is refused, for
// the caller to decode the tile and code it again.
TEST(JpegTranscoderTest, PadRefusesWhatDoesNotReadBack) {
    const char* hex =
        "ffd8ffe000104a46494600010100000100010000ffdb004300080606070605080707070909080a0c140d"
        "0c0b0b0c1912130f141d1a1f1e1d1a1c1c20242e2720222c231c1c2837292c30313434341f27393d3832"
        "3c2e333432ffdb0043010909090c0b0c180d0d1832211c21323232323232323232323232323232303030"
        "3030303030303030303030303133363931383838383930303635303435323736ffc90011080018102803"
        "012200021101031101ffcc000a0010100501101105ffda000c03010002110311003f00ff00cf1e9afcf3"
        "927a31771761c890c98382aaa35d31ebfee6c7443b4c29208eee01d7bdb7a8479b9fcfb4dacc812a48bf"
        "22394453e1fd95785aebed6cfbb78907922bfe912a6279cc4a1d7037b688539246b385769d5942c3b2cc"
        "8b41c85e70dd6ede8c4af3e6eb220f47c0ffd9";
    std::vector<uint8_t> bytes;
    for (const char* p = hex; p[0] && p[1]; p += 2)
        bytes.push_back(uint8_t(std::stoi(std::string(p, 2), nullptr, 16)));
    ASSERT_EQ(bytes.size(), 313u);
    auto src = rawTile(bytes, 4136, 24);
    ASSERT_TRUE(decodesCleanly(src));
    auto dec = decoder();
    vd_ptr<vd_raw_tile> out;
    EXPECT_FALSE(dec->padRawTile(src, &out, 4224, 128));
    EXPECT_FALSE(out);
    // The decoder is none the worse: it pads a tile in range next, and decodes this one.
    auto good = rawTile(lv_test::makeJpeg(specFor(k420, 52, 40)), 52, 40);
    ASSERT_TRUE(dec->padRawTile(good, &out, 256, 256));
    EXPECT_TRUE(decodesCleanly(out));
    vd_ptr<imageContainer> pixels;
    pixels.attach(newImageContainer());
    EXPECT_TRUE(dec->decodeRawTile(0, 0, -1, bytes.data(), uint32_t(bytes.size()), pixels.get()));
}

TEST(JpegTranscoderTest, RotationMatchesJpegtran) {
    auto dec = decoder();
    const struct {
        Sampling s;
        int w, h;
    } cases[] = {{k420, 64, 48}, {k420, 50, 37}, {k422, 40, 24}, {k422, 45, 30},
                 {k444, 24, 40}, {k440, 19, 33}, {kGrey, 21, 16}};
    for (const auto& k : cases) {
        const auto jpeg =
            withComment(lv_test::makeJpeg(specFor(k.s, k.w, k.h), nullptr), "kept");
        auto src = rawTile(jpeg, k.w, k.h);
        for (int turn = 0; turn < 3; ++turn) {
            const int degrees = 90 * (turn + 1);
            SCOPED_TRACE(testing::Message() << k.s.name << " " << k.w << "x" << k.h << " "
                                            << degrees);
            const auto want = readCoefficients(jpegtranRotate(jpeg, degrees));
            ASSERT_TRUE(want.ok) << "jpegtran (libjpeg-turbo-progs) must be installed";
            vd_ptr<vd_raw_tile> out;
            ASSERT_TRUE(dec->rotateRawTile(src, turn, &out));
            const auto got = coefficientsOf(out);
            EXPECT_EQ(got.width, want.width);
            EXPECT_EQ(got.height, want.height);
            EXPECT_EQ(compareBlocks(got, want), "");
            int ow = 0, oh = 0;
            out->getImageSize(&ow, &oh);
            EXPECT_EQ(ow, got.width);
            EXPECT_EQ(oh, got.height);
            const auto bytes = bytesOf(out);
            EXPECT_NE(std::search(bytes.begin(), bytes.end(), std::begin("kept"),
                                  std::end("kept") - 1),
                      bytes.end())
                << "the source's comment is kept";
        }
        // Any other turn re-codes the coefficients unchanged.
        vd_ptr<vd_raw_tile> same;
        ASSERT_TRUE(dec->rotateRawTile(src, 7, &same));
        EXPECT_EQ(compareBlocks(coefficientsOf(same), readCoefficients(jpeg)), "");
    }
}

TEST(JpegTranscoderTest, FourQuarterTurnsGiveTheSourceBack) {
    auto dec = decoder();
    const auto jpeg = lv_test::makeJpeg(specFor(k422, 64, 32));
    vd_ptr<vd_raw_tile> t = rawTile(jpeg);
    for (int i = 0; i < 4; ++i) {
        vd_ptr<vd_raw_tile> next;
        ASSERT_TRUE(dec->rotateRawTile(t, 0, &next));
        t = next;
    }
    EXPECT_EQ(compareBlocks(coefficientsOf(t), readCoefficients(jpeg)), "");
}

TEST(JpegTranscoderTest, BrokenTilesFailCleanly) {
    auto dec = decoder();
    const auto good = lv_test::makeJpeg(specFor(k420, 32, 32));
    std::vector<std::vector<uint8_t>> bad = {
        {0xFF, 0xD8},                                      // no frame
        {0x00, 0x01, 0x02, 0x03},                          // not a JPEG
        std::vector<uint8_t>(good.begin(), good.begin() + 40),  // tables cut short
    };
    // A frame header claiming 65000 x 65000 pixels: refused before any allocation.
    auto huge = good;
    for (size_t i = 0; i + 8 < huge.size(); ++i)
        if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
            huge[i + 5] = huge[i + 7] = 0xFD;
            huge[i + 6] = huge[i + 8] = 0xE8;
            break;
        }
    bad.push_back(huge);
    for (const auto& b : bad) {
        auto t = rawTile(b);
        vd_ptr<vd_raw_tile> a, c;
        vd_raw_tile_pieces pieces;
        EXPECT_FALSE(dec->canTranscode(t));
        EXPECT_FALSE(dec->mergeRawTiles(t, t, nullptr, nullptr, &a));
        EXPECT_FALSE(dec->splitRawTileTopBottom(t, &a, &c));
        EXPECT_FALSE(dec->splitRawTile(0, 0, &pieces, t));
        EXPECT_FALSE(dec->rotateRawTile(t, 0, &a));
        EXPECT_FALSE(dec->reencodeRawTile(t, &a, 8, 8));
    }
    // Damaged tiles: cut off inside the scan, or holding a code no table holds with the
    // scan back in step after it (nothing but the code shows that). Their blocks past the
    // damage are not the file's, so no operation passes them on, and the decoder goes on
    // to serve whole tiles.
    const auto photo = encodePart(kGrey, pixels(256, 256, 1), 256, 0, 0, 256, 256, 85);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } damaged[] = {
        {"cut off inside its scan", std::vector<uint8_t>(good.begin(), good.end() - 60)},
        {"a code no table holds", lv_test::withBadHuffmanCode(photo)},
    };
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.name);
        ASSERT_FALSE(d.bytes.empty());
        auto t = rawTile(d.bytes);
        vd_ptr<vd_raw_tile> out, other;
        EXPECT_FALSE(dec->rotateRawTile(t, 1, &out));
        EXPECT_FALSE(dec->reencodeRawTile(t, &out, 16, 16));
        EXPECT_FALSE(dec->splitRawTileTopBottom(t, &out, &other));
        EXPECT_FALSE(dec->mergeRawTiles(t, t, nullptr, nullptr, &out));
        vd_ptr<imageContainer> pixels;
        pixels.attach(newImageContainer());
        EXPECT_FALSE(dec->decodeRawTile(0, 0, 0, t->getData(), t->getSize(), pixels.get()));
    }
    vd_ptr<vd_raw_tile> out;
    EXPECT_TRUE(dec->rotateRawTile(rawTile(good), 1, &out));
    EXPECT_TRUE(dec->rotateRawTile(rawTile(photo), 1, &out));
}

TEST(JpegTranscoderTest, StreamImageSizeRewindsTheStream) {
    auto dec = decoder();
    const auto jpeg = lv_test::makeJpeg(specFor(k420, 48, 20));
    vd_ptr<vd_stream> s;
    ASSERT_EQ(createMemoryStream(jpeg.data(), jpeg.size(), &s), kStreamOk);
    s->seek(7, kSeekStart);
    int w = -1, h = -1;
    dec->getStreamImageSize(s, &w, &h);
    EXPECT_EQ(w, 48);
    EXPECT_EQ(h, 20);
    EXPECT_EQ(s->tell(), 0);
    dec->getStreamImageSize(nullptr, &w, &h);
    EXPECT_EQ(w, 0);
    const uint8_t junk[4] = {1, 2, 3, 4};
    ASSERT_EQ(createMemoryStream(junk, 4, &s), kStreamOk);
    dec->getStreamImageSize(s, &w, &h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_FALSE(dec->isReady());
}

TEST(JpegTranscoderTest, DecodeCutsEdgeTilesToTheLevelsEdgeSize) {
    const auto jpeg = lv_test::makeJpeg(specFor(k420, 256, 256));
    int w = 0, h = 0;
    const auto want = lv_test::decodeJpeg(jpeg, JCS_RGB, &w, &h);
    auto dec = decoder();
    dec->tileWidth = dec->tileHeight = 256;
    dec->tileCounts = {{1, 1}, {3, 2}};
    dec->edgeSizes = {{100, 100}, {77, 100}};
    const struct {
        int column, row, level, w, h;
    } cases[] = {{2, 0, 1, 77, 256}, {2, 1, 1, 77, 100}, {0, 1, 1, 256, 100},
                 {1, 0, 1, 256, 256}, {0, 0, 0, 100, 100}, {0, 0, 5, 256, 256}};
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.column << "," << k.row << " level " << k.level);
        vd_ptr<vd_image_container_base> c;
        ASSERT_TRUE(createImageContainer(&c));
        ASSERT_TRUE(dec->decodeRawTile(k.column, k.row, k.level, jpeg.data(),
                                       uint32_t(jpeg.size()), c));
        EXPECT_EQ(c->getType(), kPixelRGB);
        EXPECT_EQ(c->getWidth(), k.w);
        EXPECT_EQ(c->getHeight(), k.h);
        EXPECT_EQ(c->getAllocatedSize(), (vd_size{256, 256}));
        c->uncrop();
        const uint8_t* data = nullptr;
        int step = 0;
        c->lockConst(&data, &step);
        for (int r = 0; r < 256; ++r)
            ASSERT_EQ(std::memcmp(data + ptrdiff_t(r) * step, &want[size_t(r) * 256 * 3], 256 * 3), 0);
        c->unlock();
    }
    // Without a tile size nothing is cut; bad bytes fail.
    auto plain = decoder();
    vd_ptr<vd_image_container_base> c;
    ASSERT_TRUE(createImageContainer(&c));
    ASSERT_TRUE(plain->decodeRawTile(2, 1, 1, jpeg.data(), uint32_t(jpeg.size()), c));
    EXPECT_EQ(c->getWidth(), 256);
    const uint8_t junk[6] = {0xFF, 0xD8, 0xFF, 0xD9, 0, 0};
    EXPECT_FALSE(plain->decodeRawTile(0, 0, 0, junk, 6, c));
    EXPECT_FALSE(plain->decodeRawTile(0, 0, 0, nullptr, 6, c));
}

// A frame header that claims more than the tile the file declares fails that tile with its
// reason, to pixels and to planes, before anything of its claimed size is allocated; frames
// up to the tile's size (padded edge tiles, smaller last tiles) decode.
TEST(JpegTranscoderTest, FramesLargerThanTheTileFailWithTheirReason) {
    // A stream of the source size whose frame header claims the frame size.
    auto claiming = [](int sourceW, int sourceH, int w, int h) {
        std::vector<uint8_t> forged = lv_test::makeJpeg(specFor(k420, sourceW, sourceH));
        for (size_t i = 2; i + 8 < forged.size(); ++i)
            if (forged[i] == 0xFF && forged[i + 1] == 0xC0) {
                forged[i + 5] = uint8_t(h >> 8);
                forged[i + 6] = uint8_t(h);
                forged[i + 7] = uint8_t(w >> 8);
                forged[i + 8] = uint8_t(w);
                break;
            }
        return forged;
    };
    const struct {
        int sourceW, sourceH, frameW, frameH, tileW, tileH;
        bool decodes;
    } cases[] = {
        {16, 16, 16000, 16000, 16, 16, false},
        {16, 16, 17, 16, 16, 16, false},
        {16, 16, 16, 17, 16, 16, false},
        {16, 16, 16, 16, 16, 16, true},
        {16, 16, 16, 16, 32, 32, true},
        {16, 16, 8, 16, 16, 16, true},
        // No tile size set: the owner bounds nothing.
        {48, 32, 48, 32, 0, 0, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "frame " << k.frameW << "x" << k.frameH << ", tile "
                                        << k.tileW << "x" << k.tileH);
        const auto bytes = claiming(k.sourceW, k.sourceH, k.frameW, k.frameH);
        auto dec = decoder();
        dec->tileWidth = k.tileW;
        dec->tileHeight = k.tileH;
        vd_ptr<vd_image_container_base> c, y, cb, cr;
        ASSERT_TRUE(createImageContainer(&c) && createImageContainer(&y) &&
                    createImageContainer(&cb) && createImageContainer(&cr));
        testing::internal::CaptureStderr();
        const bool pixels = dec->decodeRawTile(0, 0, 0, bytes.data(), uint32_t(bytes.size()), c);
        const bool planes = dec->decodeRawTilePlanes(0, 0, 0, bytes.data(),
                                                     uint32_t(bytes.size()), y, cb, cr);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(pixels, k.decodes);
        EXPECT_EQ(planes, k.decodes);
        if (k.decodes) {
            EXPECT_EQ(c->getWidth(), k.frameW);
            EXPECT_EQ(c->getHeight(), k.frameH);
        } else {
            EXPECT_NE(err.find("larger than the " + std::to_string(k.tileW) + "x" +
                               std::to_string(k.tileH) + " tile"),
                      std::string::npos)
                << err;
            EXPECT_EQ(c->getAllocatedSize().width * c->getAllocatedSize().height, 0);
        }
    }
}

// Planes converted with the pixel buffer's JPEG up-sampling and colour conversion agree with
// the library's own RGB decoding.
TEST(JpegTranscoderTest, DecodedPlanesConvertToTheLibrarysRgb) {
    auto dec = decoder();
    const struct {
        Sampling s;
        int mode;
    } cases[] = {{k420, 4}, {k422, 2}, {k444, 1}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.s.name);
        const int w = 53, h = 37;
        const auto jpeg = lv_test::makeJpeg(specFor(k.s, w, h), nullptr);
        vd_ptr<vd_image_container_base> y, cb, cr, rgb;
        ASSERT_TRUE(createImageContainer(&y) && createImageContainer(&cb) &&
                    createImageContainer(&cr) && createImageContainer(&rgb));
        ASSERT_TRUE(dec->decodeRawTilePlanes(0, 0, 0, jpeg.data(), uint32_t(jpeg.size()), y, cb, cr));
        EXPECT_EQ(y->getType(), kPixelPlaneY);
        EXPECT_EQ(cb->getType(), kPixelPlaneCb);
        EXPECT_EQ(y->getWidth(), w);
        EXPECT_EQ(y->getHeight(), h);
        EXPECT_EQ(cr->getWidth(), k.s.h == 2 ? (w + 1) / 2 : w);
        EXPECT_EQ(cr->getHeight(), k.s.v == 2 ? (h + 1) / 2 : h);
        ASSERT_TRUE(rgb->fromYCbCrPlanes(y, cb, cr, k.mode));
        const auto want = lv_test::decodeJpeg(jpeg, JCS_RGB);
        const uint8_t* data = nullptr;
        int step = 0;
        rgb->lockConst(&data, &step);
        int worst = 0;
        for (int r = 0; r < h; ++r)
            for (int x = 0; x < w * 3; ++x)
                worst = std::max(worst, std::abs(int(data[ptrdiff_t(r) * step + x]) -
                                                 int(want[size_t(r) * w * 3 + x])));
        rgb->unlock();
        EXPECT_LE(worst, 1);
    }
    // Not YCbCr: no planes.
    const auto grey = lv_test::makeJpeg(specFor(kGrey, 16, 16), nullptr);
    vd_ptr<vd_image_container_base> y, cb, cr;
    ASSERT_TRUE(createImageContainer(&y) && createImageContainer(&cb) && createImageContainer(&cr));
    EXPECT_FALSE(dec->decodeRawTilePlanes(0, 0, 0, grey.data(), uint32_t(grey.size()), y, cb, cr));
    const uint8_t junk[4] = {0xFF, 0xD8, 0xFF, 0xD9};
    EXPECT_FALSE(dec->decodeRawTilePlanes(0, 0, 0, junk, 4, y, cb, cr));
}

namespace {

// The stream without its segments of that marker.
std::vector<uint8_t> withoutSegments(const std::vector<uint8_t>& jpeg, uint8_t marker) {
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
    size_t p = 2;
    while (p + 4 <= jpeg.size() && jpeg[p] == 0xFF) {
        const size_t end = p + 2 + (size_t(jpeg[p + 2]) << 8 | jpeg[p + 3]);
        if (jpeg[p + 1] != marker)
            out.insert(out.end(), jpeg.begin() + p, jpeg.begin() + end);
        if (jpeg[p + 1] == 0xDA) {
            out.insert(out.end(), jpeg.begin() + end, jpeg.end());
            return out;
        }
        p = end;
    }
    return {};
}

std::vector<uint8_t> decodedPixels(vd_TIFFJPEGTileDecoder& dec, const std::vector<uint8_t>& jpeg) {
    vd_ptr<imageContainer> px;
    px.attach(newImageContainer());
    if (!dec.decodeRawTile(0, 0, 0, jpeg.data(), uint32_t(jpeg.size()), px.get()))
        return {};
    uint8_t* data = nullptr;
    int step = 0;
    px->lock(&data, &step);
    std::vector<uint8_t> out;
    for (int r = 0; r < px->getHeight(); ++r)
        out.insert(out.end(), data + ptrdiff_t(r) * step, data + ptrdiff_t(r) * step + px->getWidth() * 3);
    px->unlock();
    return out;
}

}  // namespace

// A decoder that read tiles before decodes each tile with that tile's tables alone: one
// without its quantisation tables fails for want of them, one without Huffman tables takes
// the standard ones, whatever the tile before it defined. Every operation on coefficients
// reads tiles as the decode does.
TEST(JpegTranscoderTest, EachTileDecodesWithItsOwnTablesOnly) {
    JpegSpec before = specFor(k420, 64, 48, 90);
    before.optimize = true;  // Huffman tables of its own, unlike the standard ones
    const auto first = lv_test::makeJpeg(before, nullptr);
    const auto low = lv_test::makeJpeg(specFor(k420, 64, 48, 20), nullptr);
    const struct {
        const char* name;
        std::vector<uint8_t> tile;
        const char* failure;  // nullptr: decodes as by a decoder that read nothing before
    } cases[] = {
        {"no quantisation tables", withoutSegments(low, 0xDB),
         "Quantization table 0x00 was not defined"},
        {"no Huffman tables", withoutSegments(low, 0xC4), nullptr},
        {"all its tables", low, nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_FALSE(k.tile.empty());
        for (int planes = 0; planes < 2; ++planes) {
            auto dec = decoder();
            ASSERT_FALSE(decodedPixels(*dec, first).empty());
            vd_ptr<imageContainer> y, cb, cr, px;
            y.attach(newImageContainer());
            cb.attach(newImageContainer());
            cr.attach(newImageContainer());
            px.attach(newImageContainer());
            const bool ok =
                planes ? dec->decodeRawTilePlanes(0, 0, 0, k.tile.data(), uint32_t(k.tile.size()),
                                                  y.get(), cb.get(), cr.get())
                       : dec->decodeRawTile(0, 0, 0, k.tile.data(), uint32_t(k.tile.size()),
                                            px.get());
            EXPECT_EQ(ok, k.failure == nullptr);
            EXPECT_EQ(dec->lastFailure(), k.failure ? k.failure : "");
        }
        auto dec = decoder();
        ASSERT_FALSE(decodedPixels(*dec, first).empty());
        const auto pixels = decodedPixels(*dec, k.tile);
        EXPECT_EQ(pixels, decodedPixels(*decoder(), k.tile));
        vd_ptr<vd_raw_tile> turned;
        ASSERT_FALSE(decodedPixels(*dec, first).empty());
        EXPECT_EQ(dec->rotateRawTile(rawTile(k.tile), 1, &turned), k.failure == nullptr);
        // The decoder still serves the tile it read first as before.
        EXPECT_EQ(decodedPixels(*dec, first), decodedPixels(*decoder(), first));
    }
}
