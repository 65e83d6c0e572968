// The tile encoders: every output decoded again by the library that reads it (libjpeg,
// libpng, libtiff) and compared with what went in.
#include "codecs/tile_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <png.h>
#include <tiffio.h>

#include "codecs/image_savers.h"
#include "codecs/jpeg_stream_info.h"
#include "core/rawtile.h"
#include "platform/chroma_downsample.h"
#include "jpeg_coefficients.h"
#include "support/container_fixtures.h"
#include "support/jpeg_fixtures.h"
#include "support/tiff_fixtures.h"

namespace {

using lv_test::contents;
using lv_test::makeContainer;
using lv_test::memoryStream;
using lv_test::streamBytes;
using Container = vd_ptr<vd_image_container_base>;
using Encoder = vd_ptr<vd_tileEncoder_base>;

// Smooth colours with some texture.
std::vector<uint8_t> photo(int w, int h, int channels, int bytesPerSample = 1) {
    // Builds interleaved test pixels, rows top to bottom, each pixel's channels side by side; with
    // bytesPerSample 2 each sample takes two bytes, so a row is w * channels * 2 bytes long.
    std::vector<uint8_t> px;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                // The sine and cosine product lies in -1..1, so v stays within 0.15..0.85 and no
                // sample reaches 0 or full scale; at x = y = c = 0 the sine is 0, v is 0.5 and the
                // 8-bit sample is 127.
                const double v = 0.5 + 0.35 * std::sin(x * 0.07 + c * 1.3) * std::cos(y * 0.05 + c * 0.7);
                if (bytesPerSample == 2) {
                    // The added (x*7 + y) % 13 is 0..12, which puts texture into the low bits. The
                    // largest sample, about 0.85 * 65535 + 12 = 55717, still fits in 16 bits; at
                    // the origin it is 32767.
                    const uint16_t s = uint16_t(v * 65535 + (x * 7 + y) % 13);
                    // Low byte first, so each 16-bit sample is laid down little-endian.
                    px.push_back(uint8_t(s & 0xFF));
                    px.push_back(uint8_t(s >> 8));
                } else {
                    px.push_back(uint8_t(v * 255));
                }
            }
    return px;
}

// Gives the mean absolute difference per byte. On a size mismatch it reports a failure, then
// compares only the shorter length while still dividing by a's size. An empty a gives 0. For
// example, {10, 20} against {12, 17} gives (2 + 3) / 2 = 2.5.
double meanDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    EXPECT_EQ(a.size(), b.size());
    double sum = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        sum += std::abs(int(a[i]) - int(b[i]));
    return a.empty() ? 0 : sum / double(a.size());
}

// Callers often pass temporaries, as in parsed(encodeWith(...)), whose bytes are gone once the
// statement ends. Only the fields parse fills in are read afterwards, such as width, subsampling,
// dqtBytes and dhtBytes.
vd_jpeg_stream_info parsed(const std::vector<uint8_t>& bytes) {
    vd_jpeg_stream_info info;
    info.init();
    info.data = bytes.data();
    info.length = uint32_t(bytes.size());
    info.parse(false);
    // The bytes are the caller's: keep only what was copied out of them.
    info.data = nullptr;
    info.length = 0;
    return info;
}

// Copies the encoded bytes into a new raw tile so that it holds its own copy, apart from the
// caller's vector. This is the form setTablesSource takes.
vd_ptr<vd_raw_tile> rawTile(const std::vector<uint8_t>& bytes, int w, int h) {
    vd_ptr<vd_raw_tile> t;
    EXPECT_TRUE(createRawTile(&t));
    EXPECT_TRUE(t->allocate(uint32_t(bytes.size()), w, h));
    std::memcpy(t->getData(), bytes.data(), bytes.size());
    t->setType(7);
    return t;
}

// When ok is given, the caller judges the result, which lets tests expect a refusal. Without it, a
// failed encode is reported as a test failure. Whatever was written to the stream is returned
// either way.
std::vector<uint8_t> encodeWith(vd_tileEncoder_base* e, vd_image_container_base* c,
                                bool* ok = nullptr) {
    auto s = memoryStream();
    const bool done = e->encodeTile(c, s);
    if (ok)
        *ok = done;
    else
        EXPECT_TRUE(done);
    return streamBytes(s);
}

// The cases below show what the colorspace values do for RGB input: 3 stores YCbCr, 4 stores RGB
// and 6 stores grey. The mode is the subsampling that the parsed stream reports back.
Encoder jpegEncoder(int quality, int mode, int colorspace = 3) {
    Encoder e;
    EXPECT_TRUE(createJpegTileEncoder(&e));
    e->setQuality(quality);
    e->setSubsampling(mode);
    e->setColorspace(colorspace);
    return e;
}

// Y, Cb and Cr planes held as separate single-channel containers; Cb and Cr may be smaller than Y.
struct Planes {
    Container y, cb, cr;
};

// Y, Cb and Cr planes of a smooth image at the given subsampling.
Planes planesAt(int w, int h, int mode) {
    // The three channels of the smooth image are used directly as Y, Cb and Cr values, with no
    // colour conversion.
    const auto ycc = photo(w, h, 3);
    std::vector<uint8_t> p[3];
    // De-interleaves the image: sample k of plane i is byte k * 3 + i of the interleaved buffer.
    for (int i = 0; i < 3; ++i)
        for (size_t k = 0; k < size_t(w) * h; ++k)
            p[i].push_back(ycc[k * 3 + i]);
    Planes out{makeContainer(kPixelPlaneY, w, h, p[0]), makeContainer(kPixelPlaneCb, w, h, p[1]),
               makeContainer(kPixelPlaneCr, w, h, p[2])};
    // Mode 1 keeps chroma at full size. Any other mode is reached by resampling from mode 1; for
    // example, mode 4 turns 48x32 chroma into 24x16.
    if (mode != 1) {
        Container cb, cr;
        EXPECT_TRUE(createImageContainer(&cb) && createImageContainer(&cr));
        EXPECT_TRUE(resampleTilePlanes(1, mode, out.cb, cb));
        EXPECT_TRUE(resampleTilePlanes(1, mode, out.cr, cr));
        out.cb = cb;
        out.cr = cr;
    }
    return out;
}

// The caller picks the output format, RGB, RGBA, grey or BGR, despite the name. On any libpng
// failure it returns an empty vector and leaves w and h untouched.
std::vector<uint8_t> decodePngRgba(const std::vector<uint8_t>& bytes, int format, int* w, int* h) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()))
        return {};
    // The format must be set after the header is read and before PNG_IMAGE_SIZE, because the
    // buffer size depends on the channel count it asks for.
    img.format = png_uint_32(format);
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
    // A row stride of 0 tells libpng to pack the rows tightly, so the buffer matches the layout of
    // the interleaved input pixels.
    if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr))
        return {};
    *w = int(img.width);
    *h = int(img.height);
    return px;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// JPEG

TEST(JpegTileEncoderTest, DecodesAtItsSizeInEveryInputType) {
    // stored is the libjpeg colour space the file is expected to hold. It also decides whether one
    // or three components are checked.
    struct Case {
        int type, w, h, mode, colorspace;
        J_COLOR_SPACE stored;
    } cases[] = {
        {kPixelRGB, 256, 256, 4, 3, JCS_YCbCr},
        {kPixelRGB, 255, 17, 2, 3, JCS_YCbCr},   // edge tile: odd sizes
        {kPixelRGB, 64, 40, 1, 4, JCS_RGB},
        {kPixelRGBA, 37, 50, 4, 3, JCS_YCbCr},
        {kPixelGrey, 70, 33, 4, 3, JCS_GRAYSCALE},  // grey stays grey, whatever is asked
        {kPixelRGB, 48, 48, 1, 6, JCS_GRAYSCALE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " " << c.w << "x" << c.h);
        const int channels = c.type == kPixelRGBA ? 4 : c.type == kPixelGrey ? 1 : 3;
        const auto px = photo(c.w, c.h, channels);
        auto e = jpegEncoder(90, c.mode, c.colorspace);
        const auto bytes = encodeWith(e, makeContainer(c.type, c.w, c.h, px));
        const auto info = parsed(bytes);
        EXPECT_EQ(info.width, c.w);
        EXPECT_EQ(info.height, c.h);
        EXPECT_EQ(info.componentCount, c.stored == JCS_GRAYSCALE ? 1 : 3);
        // Subsampling is only compared for colour output; a grey stream has a single component.
        if (c.stored != JCS_GRAYSCALE) {
            EXPECT_EQ(info.subsampling, c.mode);
        }
        const auto out = lv_test::decodeJpeg(bytes, c.stored == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB);
        // Colour stored as grey cannot be compared with the RGB input byte for byte.
        if (c.stored == JCS_GRAYSCALE && channels == 3)
            continue;  // colour made grey: decoded size checked above
        std::vector<uint8_t> want = px;
        if (channels == 4) {  // the alpha is dropped
            want.clear();
            for (size_t i = 0; i < px.size(); i += 4)
                want.insert(want.end(), {px[i], px[i + 1], px[i + 2]});
        }
        // A mean error under 3 per byte at quality 90 shows that the colours came back, not just
        // the size.
        EXPECT_LT(meanDifference(out, want), 3.0);
    }
}

TEST(JpegTileEncoderTest, RgbaEncodesAsItsRgbAndOtherTypesFail) {
    const int w = 40, h = 24;
    const auto rgba = photo(w, h, 4);
    std::vector<uint8_t> rgb;
    for (size_t i = 0; i < rgba.size(); i += 4)
        rgb.insert(rgb.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
    auto e = jpegEncoder(80, 4);
    // Both encodes use the same encoder, so the RGBA tile must give exactly the bytes of its RGB
    // channels alone.
    EXPECT_EQ(encodeWith(e, makeContainer(kPixelRGBA, w, h, rgba)),
              encodeWith(e, makeContainer(kPixelRGB, w, h, rgb)));
    // Each of these containers is created empty at 16x16 with one of the other pixel types;
    // encoding must be refused whatever its pixels are.
    for (int type : {int(kPixelBGR), int(kPixelBGRA), int(kPixelYCbCr), int(kPixelRGB48),
                     int(kPixelGrey16)}) {
        bool ok = true;
        Container c;
        ASSERT_TRUE(createImageContainer(&c));
        ASSERT_TRUE(c->create(type, 16, 16, false));
        encodeWith(e, c, &ok);
        EXPECT_FALSE(ok) << type;
    }
    // Stderr is captured so that the exact message for a null container can be checked.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(e->encodeTile(nullptr, memoryStream()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "NULL parameters to encodeTile\n");
}

TEST(JpegTileEncoderTest, AbbreviatedTilesDecodeWithTheirTables) {
    const int w = 64, h = 48;
    const auto px = photo(w, h, 3);
    auto e = jpegEncoder(70, 4);
    const auto full = encodeWith(e, makeContainer(kPixelRGB, w, h, px));
    vd_jpeg_stream_info fullInfo = parsed(full);
    // parsed cleared data and length; they are pointed back at full, which lives to the end of the
    // test, before the tables stream is written from it.
    fullInfo.data = full.data();
    fullInfo.length = uint32_t(full.size());
    ASSERT_TRUE(fullInfo.writeTablesStream());
    const std::vector<uint8_t> tables = fullInfo.output;
    // Decoding the full stream gives the reference. Each abbreviated variant must decode to
    // exactly these pixels once the separate tables are supplied.
    const auto reference = lv_test::decodeJpeg(full, JCS_RGB);
    ASSERT_FALSE(reference.empty());

    using M = std::vector<uint8_t>;
    namespace mk = vd_jpeg_marker;
    // Leaving out quantisation tables drops both DQT markers; leaving out Huffman tables drops all
    // four DHT markers. SOF0 and SOS are always present.
    struct Case {
        bool quant, huffman;
        M markers;
    } cases[] = {
        {true, true, M{mk::SOI, mk::APP0, mk::DQT, mk::DQT, mk::SOF0, mk::DHT, mk::DHT, mk::DHT, mk::DHT, mk::SOS}},
        {false, true, M{mk::SOI, mk::APP0, mk::SOF0, mk::DHT, mk::DHT, mk::DHT, mk::DHT, mk::SOS}},
        {true, false, M{mk::SOI, mk::APP0, mk::DQT, mk::DQT, mk::SOF0, mk::SOS}},
        {false, false, M{mk::SOI, mk::APP0, mk::SOF0, mk::SOS}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.quant << c.huffman);
        // The setting stays on the encoder, so each case changes only which tables the next tile
        // writes.
        e->setWriteTables(c.quant, c.huffman);
        const auto bytes = encodeWith(e, makeContainer(kPixelRGB, w, h, px));
        EXPECT_EQ(lv_test::markersOf(bytes), c.markers);
        EXPECT_EQ(lv_test::decodeJpeg(bytes, JCS_RGB, nullptr, nullptr, &tables), reference);
    }
}

TEST(JpegTileEncoderTest, SourceTablesAreCopiedWhateverTheQuality) {
    lv_test::JpegSpec spec;
    spec.width = 32;
    spec.height = 32;
    spec.quality = 35;
    // The restart interval has to reach the new tile along with the tables; this is checked after
    // encoding.
    spec.restartInterval = 2;
    spec.optimize = false;
    const auto sourceBytes = lv_test::makeJpeg(spec);
    const auto source = parsed(sourceBytes);
    ASSERT_TRUE(source.valid);

    auto e = jpegEncoder(95, 4);
    const auto px = photo(48, 40, 3);
    // Encoded with the encoder's own quality-95 tables, so later steps can tell whether the source
    // tables or the quality were used.
    const auto before = parsed(encodeWith(e, makeContainer(kPixelRGB, 48, 40, px)));
    {
        // The encoder keeps the tile alive itself: ours is gone before it encodes.
        auto tile = rawTile(sourceBytes, 32, 32);
        EXPECT_TRUE(e->setTablesSource(tile));
    }
    const auto withTables = encodeWith(e, makeContainer(kPixelRGB, 48, 40, px));
    const auto info = parsed(withTables);
    EXPECT_EQ(info.dqtBytes, source.dqtBytes);
    EXPECT_EQ(info.dhtBytes, source.dhtBytes);
    EXPECT_EQ(info.restartInterval, 2);
    // The source was made at quality 35, so its coarser steps allow a wider error than the 3 used
    // elsewhere.
    EXPECT_LT(meanDifference(lv_test::decodeJpeg(withTables, JCS_RGB), px), 6.0);

    // A different tile switches tables; one with the same bytes as the held tile keeps them.
    spec.quality = 80;
    spec.optimize = false;
    const auto otherBytes = lv_test::makeJpeg(spec);
    EXPECT_TRUE(e->setTablesSource(rawTile(otherBytes, 32, 32)));
    EXPECT_EQ(parsed(encodeWith(e, makeContainer(kPixelRGB, 48, 40, px))).dqtBytes,
              parsed(otherBytes).dqtBytes);
    // The second call hands over a new tile with identical bytes, and the output must still use
    // those tables.
    EXPECT_TRUE(e->setTablesSource(rawTile(otherBytes, 32, 32)));
    EXPECT_EQ(parsed(encodeWith(e, makeContainer(kPixelRGB, 48, 40, px))).dqtBytes,
              parsed(otherBytes).dqtBytes);

    // Huffman tables optimised for another image lack codes this one needs: the tile
    // keeps standard ones and carries them, or is refused when it may carry none.
    spec.optimize = true;
    const auto optimisedBytes = lv_test::makeJpeg(spec);
    // The optimised Huffman tables must differ from the standard ones, or the next checks would
    // prove nothing.
    ASSERT_NE(parsed(optimisedBytes).dhtBytes, parsed(otherBytes).dhtBytes);
    EXPECT_TRUE(e->setTablesSource(rawTile(optimisedBytes, 32, 32)));
    const auto own = encodeWith(e, makeContainer(kPixelRGB, 48, 40, px));
    EXPECT_EQ(parsed(own).dqtBytes, parsed(optimisedBytes).dqtBytes);
    // The Huffman tables fall back to the standard ones the quality-95 tile used, while the
    // quantisation tables still come from the source.
    EXPECT_EQ(parsed(own).dhtBytes, before.dhtBytes);
    EXPECT_LT(meanDifference(lv_test::decodeJpeg(own, JCS_RGB), px), 6.0);
    // With Huffman tables barred from the tile, the standard tables it needs cannot be carried, so
    // the encode fails.
    e->setWriteTables(true, false);
    bool ok = true;
    encodeWith(e, makeContainer(kPixelRGB, 48, 40, px), &ok);
    EXPECT_FALSE(ok);
    // Restores table writing for the checks that follow.
    e->setWriteTables(true, true);

    // Null: back to the quality.
    EXPECT_FALSE(e->setTablesSource(nullptr));
    EXPECT_EQ(parsed(encodeWith(e, makeContainer(kPixelRGB, 48, 40, px))).dqtBytes, before.dqtBytes);
    // Bytes that are no JPEG: not valid, and the quality is used.
    EXPECT_FALSE(e->setTablesSource(rawTile({1, 2, 3, 4}, 1, 1)));
    EXPECT_EQ(parsed(encodeWith(e, makeContainer(kPixelRGB, 48, 40, px))).dqtBytes, before.dqtBytes);
}

TEST(JpegTileEncoderTest, SourceTablesWithAZeroStepCodeNoTile) {
    // Such tables decode, but the library divides by every step it codes with: each kind
    // of input fails instead of reaching it.
    lv_test::JpegSpec spec;
    spec.width = spec.height = 32;
    const auto bytes = lv_test::damagedTile(lv_test::makeJpeg(spec), "zero quantisation step");
    ASSERT_FALSE(bytes.empty());
    const auto px = photo(48, 40, 3);
    const auto p = planesAt(48, 32, 4);
    // The zero step must be caught for both YCbCr and RGB storage, through pixel input and through
    // plane input alike.
    for (int colorspace : {3, 4}) {
        SCOPED_TRACE(colorspace);
        auto e = jpegEncoder(95, 4, colorspace);
        // The return value is not checked here; only the later encodes matter.
        e->setTablesSource(rawTile(bytes, 32, 32));
        bool ok = true;
        encodeWith(e, makeContainer(kPixelRGB, 48, 40, px), &ok);
        EXPECT_FALSE(ok);
        EXPECT_FALSE(e->encodeTileConverted(p.y, p.cb, p.cr, 4, memoryStream()));
    }
}

TEST(JpegTileEncoderTest, PlanesAreResampledToTheEncodersMode) {
    const int w = 61, h = 45;
    struct Case {
        int planes, encoder, colorspace;
    } cases[] = {{4, 1, 3}, {3, 1, 3}, {1, 4, 3}, {2, 2, 3}, {4, 2, 3}, {4, 4, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.planes << " -> " << c.encoder << " cs " << c.colorspace);
        // Planes prepared at one mode are encoded at another, so the encoder has to resample the
        // chroma itself.
        const auto p = planesAt(w, h, c.planes);
        Container rgb;
        ASSERT_TRUE(createImageContainer(&rgb));
        // The planes are converted to RGB at their own mode. This is the reference the decoded
        // JPEG is held to.
        ASSERT_TRUE(rgb->fromYCbCrPlanes(p.y, p.cb, p.cr, c.planes));
        auto e = jpegEncoder(95, c.encoder, c.colorspace);
        auto s = memoryStream();
        ASSERT_TRUE(e->encodeTileConverted(p.y, p.cb, p.cr, c.planes, s));
        const auto bytes = streamBytes(s);
        const auto info = parsed(bytes);
        EXPECT_EQ(info.width, w);
        EXPECT_EQ(info.height, h);
        EXPECT_EQ(info.subsampling, c.encoder);
        // Colorspace 4 must be reported as colour code 4; the YCbCr cases report 3.
        EXPECT_EQ(info.colorCode, c.colorspace == 4 ? 4 : 3);
        EXPECT_LT(meanDifference(lv_test::decodeJpeg(bytes, JCS_RGB), contents(rgb)), 3.0);
    }
    // Grey: Y alone.
    const auto p = planesAt(32, 16, 1);
    Container none;
    ASSERT_TRUE(createImageContainer(&none));
    auto e = jpegEncoder(95, 4);
    auto s = memoryStream();
    // Empty Cb and Cr containers make the encoder code Y alone, as a one-component image.
    ASSERT_TRUE(e->encodeTileConverted(p.y, none, none, 4, s));
    EXPECT_EQ(parsed(streamBytes(s)).componentCount, 1);
    EXPECT_LT(meanDifference(lv_test::decodeJpeg(streamBytes(s), JCS_GRAYSCALE), contents(p.y)), 2.0);
    // Unspecified modes and missing input.
    EXPECT_FALSE(jpegEncoder(95, 5)->encodeTileConverted(p.y, p.cb, p.cr, 1, memoryStream()));
    EXPECT_FALSE(e->encodeTileConverted(p.y, p.cb, p.cr, 5, memoryStream()));
    EXPECT_FALSE(e->encodeTileConverted(nullptr, p.cb, p.cr, 1, memoryStream()));
    EXPECT_FALSE(e->encodeTileConverted(p.y, p.cb, p.cr, 1, nullptr));
}

TEST(JpegTileEncoderTest, PlanesTakeOnlyTheSourcesQuantisationTables) {
    lv_test::JpegSpec spec;
    spec.quality = 40;
    spec.optimize = true;
    const auto sourceBytes = lv_test::makeJpeg(spec);
    auto e = jpegEncoder(95, 4);
    const auto p = planesAt(48, 32, 4);
    auto s = memoryStream();
    ASSERT_TRUE(e->encodeTileConverted(p.y, p.cb, p.cr, 4, s));
    const auto standard = parsed(streamBytes(s));
    ASSERT_TRUE(e->setTablesSource(rawTile(sourceBytes, spec.width, spec.height)));
    ASSERT_TRUE(e->encodeTileConverted(p.y, p.cb, p.cr, 4, s));
    const auto info = parsed(streamBytes(s));
    EXPECT_EQ(info.dqtBytes, parsed(sourceBytes).dqtBytes);
    EXPECT_EQ(info.dhtBytes, standard.dhtBytes);
    // The source's optimised Huffman tables differ from the standard ones that plane encoding
    // keeps, so the source's quantisation tables are the only ones taken.
    EXPECT_NE(info.dhtBytes, parsed(sourceBytes).dhtBytes);
}

// The 9x7 source is treated as already at mode from. Mode 2 halves the width, mode 3 halves the
// height and mode 4 halves both, rounding up. For example, 1 to 2 gives 5x7 and 4 to 1 gives
// 18x14.
TEST(ResampleTilePlanesTest, EveryPairOfModes) {
    const int w = 9, h = 7;
    std::vector<uint8_t> flat(size_t(w) * h, 77), ramp;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            ramp.push_back(uint8_t(x * 20 + y * 3));
    struct Case {
        int from, to, w, h;
        bool box;
    } cases[] = {
        {1, 2, 5, 7, true},  {1, 3, 9, 4, false}, {1, 4, 5, 4, true},   {2, 1, 18, 7, false},
        {2, 3, 18, 4, false}, {2, 4, 9, 4, false}, {3, 1, 9, 14, false}, {3, 2, 5, 14, false},
        {3, 4, 5, 7, true},  {4, 1, 18, 14, false}, {4, 2, 9, 14, false}, {4, 3, 18, 7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        Container dst;
        ASSERT_TRUE(createImageContainer(&dst));
        ASSERT_TRUE(resampleTilePlanes(c.from, c.to, makeContainer(kPixelPlaneCb, w, h, flat), dst));
        EXPECT_EQ(dst->getWidth(), c.w);
        EXPECT_EQ(dst->getHeight(), c.h);
        EXPECT_EQ(dst->getType(), kPixelPlaneCb);
        // A flat plane must stay flat under any resampling.
        EXPECT_EQ(contents(dst), std::vector<uint8_t>(size_t(c.w) * c.h, 77));
        if (c.box) {
            ASSERT_TRUE(resampleTilePlanes(c.from, c.to, makeContainer(kPixelPlaneCb, w, h, ramp), dst));
            std::vector<uint8_t> want(size_t(c.w) * c.h);
            // Only the halving cases are compared with the reference box filters: both axes for 1
            // to 4, width alone for 1 to 2 and for 3 to 4.
            if (c.to == 4 && c.from == 1)
                vd_platform::downsampleH2V2Reference(ramp.data(), w, w, h, want.data(), c.w, c.w, c.h);
            else
                vd_platform::downsampleH2V1Reference(ramp.data(), w, w, h, want.data(), c.w, c.w, c.h);
            EXPECT_EQ(contents(dst), want);
        }
    }
    // A one-pixel side is never halved.
    struct Thin {
        int w, h, dw, dh;
    } thin[] = {{1, 7, 1, 4}, {9, 1, 5, 1}, {1, 1, 1, 1}};
    for (const Thin& t : thin) {
        Container dst;
        ASSERT_TRUE(createImageContainer(&dst));
        ASSERT_TRUE(resampleTilePlanes(1, 4, makeContainer(kPixelPlaneCr, t.w, t.h,
                                                             std::vector<uint8_t>(size_t(t.w) * t.h, 9)),
                                       dst));
        EXPECT_EQ(dst->getWidth(), t.dw);
        EXPECT_EQ(dst->getHeight(), t.dh);
    }
    Container dst;
    ASSERT_TRUE(createImageContainer(&dst));
    auto plane = makeContainer(kPixelPlaneCb, w, h, flat);
    // Resampling to the same mode, or to or from a mode outside 1..4, fails.
    for (auto [from, to] : {std::pair{2, 2}, std::pair{1, 5}, std::pair{0, 4}})
        EXPECT_FALSE(resampleTilePlanes(from, to, plane, dst)) << from << to;
    // Only plane containers are accepted; an RGB buffer is refused.
    EXPECT_FALSE(resampleTilePlanes(1, 4, makeContainer(kPixelRGB, 4, 4, std::vector<uint8_t>(48)), dst));
}

// ---------------------------------------------------------------------------------------
// PNG, LZW, uncompressed

// Given a frame, an edge tile is coded whole: the frame's size, the tile at its top left and
// its last column and row repeated out. The JPEG library repeats them up to a block's edge
// itself, so every block that holds the tile's pixels keeps the coefficients it has when
// the tile is coded at its own size: from pixels, from planes of any mode and in grey.
TEST(JpegTileEncoderTest, FramedEdgeTilesKeepTheirBlocks) {
    // The 52x37 tile sits in a 64x48 frame, and both sides of the frame are multiples of 16.
    const int w = 52, h = 37;
    struct Case {
        const char* name;
        int planes;  // 0: an RGB (or grey) buffer
        int encoder;
        bool grey;
    } cases[] = {{"RGB to 4:2:0", 0, 4, false}, {"RGB to 4:4:4", 0, 1, false},
                 {"grey", 0, 4, true},          {"4:2:0 planes", 4, 4, false},
                 {"4:4:4 planes to 4:2:2", 1, 2, false}, {"4:2:0 planes to 4:4:4", 4, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A frame of 0 x 0 codes the tile at its own size. Each call makes a fresh encoder, so the
        // two encodes share no state.
        auto code = [&](int frameW, int frameH) {
            auto e = jpegEncoder(85, c.encoder);
            e->setFrameSize(frameW, frameH);
            auto s = memoryStream();
            if (c.planes) {
                const auto p = planesAt(w, h, c.planes);
                EXPECT_TRUE(e->encodeTileConverted(p.y, p.cb, p.cr, c.planes, s));
            } else {
                const int channels = c.grey ? 1 : 3;
                EXPECT_TRUE(e->encodeTile(
                    makeContainer(c.grey ? kPixelGrey : kPixelRGB, w, h, photo(w, h, channels)), s));
            }
            return streamBytes(s);
        };
        const auto own = code(0, 0);
        const auto whole = code(64, 48);
        const auto ownBlocks = lv_test::readCoefficients(own.data(), own.size());
        const auto wholeBlocks = lv_test::readCoefficients(whole.data(), whole.size());
        EXPECT_EQ(ownBlocks.width, w);
        EXPECT_EQ(wholeBlocks.width, 64);
        EXPECT_EQ(wholeBlocks.height, 48);
        // compareBlocks returns an empty string when every block covering the tile's pixels
        // matches.
        EXPECT_EQ(lv_test::compareBlocks(ownBlocks, wholeBlocks), "");
        // Past the tile the picture is its edge repeated: the last row below it, the last
        // column to its right.
        const auto px = lv_test::decodeJpeg(whole, c.grey ? JCS_GRAYSCALE : JCS_RGB);
        const int n = c.grey ? 1 : 3;
        // The whole picture is 64 pixels wide, so pixel (x, y) starts at byte (y * 64 + x) * n.
        auto at = [&](int x, int y, int k) { return int(px[(size_t(y) * 64 + x) * n + k]); };
        for (int k = 0; k < n; ++k) {
            // The tolerance of 12 allows for JPEG loss between the repeated edge and its copies.
            EXPECT_NEAR(at(63, 10, k), at(w - 1, 10, k), 12);
            EXPECT_NEAR(at(10, 47, k), at(10, h - 1, k), 12);
        }
    }
    // A tile larger than the frame on an axis keeps its size on that axis.
    auto e = jpegEncoder(85, 4);
    // The width, 52, is wider than the 32-pixel frame and stays 52. The height, 37, is padded up
    // to 64.
    e->setFrameSize(32, 64);
    const auto bytes = encodeWith(e, makeContainer(kPixelRGB, w, h, photo(w, h, 3)));
    EXPECT_EQ(parsed(bytes).width, w);
    EXPECT_EQ(parsed(bytes).height, 64);
}

// A PNG tile in a frame: the tile's own pixels, then its last column and row repeated.
TEST(PngTileEncoderTest, FramedEdgeTilesRepeatTheirLastColumnAndRow) {
    Encoder e;
    ASSERT_TRUE(createPNGTileEncoder(&e));
    // PNG is lossless, so every framed pixel is compared exactly.
    e->setFrameSize(40, 24);
    const int w = 33, h = 17;
    const auto px = photo(w, h, 3);
    int fw = 0, fh = 0;
    const auto got = decodePngRgba(encodeWith(e, makeContainer(kPixelRGB, w, h, px)),
                                   PNG_FORMAT_RGB, &fw, &fh);
    ASSERT_EQ(fw, 40);
    ASSERT_EQ(fh, 24);
    for (int y = 0; y < fh; ++y)
        for (int x = 0; x < fw; ++x)
            for (int k = 0; k < 3; ++k)
                ASSERT_EQ(got[(size_t(y) * fw + x) * 3 + k],
                          px[(size_t(std::min(y, h - 1)) * w + std::min(x, w - 1)) * 3 + k])
                    << x << "," << y;
    const auto p = planesAt(w, h, 4);
    auto s = memoryStream();
    // Plane input is framed too; only the size of the result is checked.
    ASSERT_TRUE(e->encodeTileConverted(p.y, p.cb, p.cr, 4, s));
    decodePngRgba(streamBytes(s), PNG_FORMAT_RGB, &fw, &fh);
    EXPECT_EQ(fw, 40);
    EXPECT_EQ(fh, 24);
}

TEST(PngTileEncoderTest, DecodesToTheSamePixels) {
    Encoder e;
    ASSERT_TRUE(createPNGTileEncoder(&e));
    // A null out-pointer is refused.
    EXPECT_FALSE(createPNGTileEncoder(nullptr));
    struct Case {
        int type, channels, format;
    } cases[] = {{kPixelRGB, 3, PNG_FORMAT_RGB}, {kPixelRGBA, 4, PNG_FORMAT_RGBA},
                 {kPixelGrey, 1, PNG_FORMAT_GRAY}, {kPixelBGR, 3, PNG_FORMAT_BGR}};
    for (const Case& c : cases) {
        const auto px = photo(33, 17, c.channels);
        int w = 0, h = 0;
        // Each type is decoded in its own channel order, BGR included, so the bytes must match the
        // input exactly.
        EXPECT_EQ(decodePngRgba(encodeWith(e, makeContainer(c.type, 33, 17, px)), c.format, &w, &h), px)
            << c.type;
        EXPECT_EQ(w, 33);
        EXPECT_EQ(h, 17);
    }
    bool ok = true;
    // 4x4 RGB48 is 4 * 4 * 3 * 2 = 96 bytes; PNG tiles refuse this type.
    encodeWith(e, makeContainer(kPixelRGB48, 4, 4, std::vector<uint8_t>(96)), &ok);
    EXPECT_FALSE(ok);

    const auto p = planesAt(30, 20, 4);
    Container rgb;
    ASSERT_TRUE(createImageContainer(&rgb));
    ASSERT_TRUE(rgb->fromYCbCrPlanes(p.y, p.cb, p.cr, 4));
    auto s = memoryStream();
    ASSERT_TRUE(e->encodeTileConverted(p.y, p.cb, p.cr, 4, s));
    int w = 0, h = 0;
    // The PNG made from the planes must equal the container's own YCbCr conversion byte for byte.
    EXPECT_EQ(decodePngRgba(streamBytes(s), PNG_FORMAT_RGB, &w, &h), contents(rgb));
}

TEST(LzwTileEncoderTest, LibtiffDecodesEveryDepthAndCroppedEdgeTiles) {
    struct Case {
        int type, samples, bits, w, h, cropW, cropH;
    } cases[] = {
        {kPixelRGB, 3, 8, 256, 256, 256, 256},
        {kPixelRGB, 3, 8, 240, 240, 112, 48},  // an edge tile: cropped inside its buffer
        {kPixelGrey, 1, 8, 64, 64, 64, 64},
        {kPixelRGBA, 4, 8, 32, 32, 32, 32},
        {kPixelRGB48, 3, 16, 64, 48, 64, 48},
        {kPixelGrey16, 1, 16, 80, 32, 48, 16},
    };
    Encoder e;
    ASSERT_TRUE(createLzwTileEncoder(&e));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " crop " << c.cropW << "x" << c.cropH);
        auto tile = makeContainer(c.type, c.w, c.h, photo(c.w, c.h, c.samples, c.bits / 8));
        // Cropping keeps the buffer but narrows the tile. The libtiff spec uses the crop size, and
        // contents returns only the cropped pixels.
        ASSERT_TRUE(tile->crop(c.cropW, c.cropH));
        const auto stored = encodeWith(e, tile);
        // The stream is decoded with the horizontal predictor, so the encoder must difference the
        // rows before coding them.
        lv_test::TileSpec spec{c.cropW, c.cropH, c.samples, c.bits, COMPRESSION_LZW, PREDICTOR_HORIZONTAL};
        EXPECT_EQ(lv_test::decodeRawTileWithLibtiff(spec, stored), contents(tile));
    }
}

TEST(UncompressedEncodingTest, WritesPackedSamplesOnly) {
    Encoder e;
    ASSERT_TRUE(createUncompressedEncoding(&e));
    struct Case {
        int type, channels, bytes, w, h, cropW, cropH;
    } cases[] = {{kPixelRGB, 3, 1, 50, 30, 50, 30},
                 {kPixelRGB48, 3, 2, 20, 10, 13, 7},
                 {kPixelGrey, 1, 1, 33, 5, 17, 5}};
    for (const Case& c : cases) {
        auto tile = makeContainer(c.type, c.w, c.h, photo(c.w, c.h, c.channels, c.bytes));
        ASSERT_TRUE(tile->crop(c.cropW, c.cropH));
        const auto bytes = encodeWith(e, tile);
        // Only the cropped pixels are written, with no row padding. For example, 13x7 RGB48 gives
        // 13 * 7 * 3 * 2 = 546 bytes.
        EXPECT_EQ(bytes.size(), size_t(c.cropW) * c.cropH * c.channels * c.bytes);
        EXPECT_EQ(bytes, contents(tile));
    }
}

TEST(TileEncoderTest, StockAnswers) {
    Encoder jpeg, png, lzw, raw;
    ASSERT_TRUE(createJpegTileEncoder(&jpeg) && createPNGTileEncoder(&png) &&
                createLzwTileEncoder(&lzw) && createUncompressedEncoding(&raw));
    vd_ptr<vd_jpeg_tileEncoder> fresh;
    // attach takes over the new object's reference without adding one, hence a count of 1.
    fresh.attach(newJpegTileEncoder());
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->refCountForTesting(), 1);
    // A new JPEG encoder starts at quality 50.
    EXPECT_EQ(fresh->getQuality(), 50);
    EXPECT_TRUE(jpeg->usesTables());
    // The PNG, LZW and uncompressed encoders ignore the quality they are given and report 100.
    // They also report that they use no tables.
    for (vd_tileEncoder_base* e : {png.get(), lzw.get(), raw.get()}) {
        e->setQuality(20);
        EXPECT_EQ(e->getQuality(), 100);
        EXPECT_FALSE(e->usesTables());
    }
    // Passing null to setTablesSource gives false for PNG but true for LZW and uncompressed.
    EXPECT_FALSE(png->setTablesSource(nullptr));
    EXPECT_TRUE(lzw->setTablesSource(nullptr));
    EXPECT_TRUE(raw->setTablesSource(nullptr));
    const auto p = planesAt(16, 16, 1);
    // LZW and uncompressed encoders refuse plane input.
    EXPECT_FALSE(lzw->encodeTileConverted(p.y, p.cb, p.cr, 1, memoryStream()));
    EXPECT_FALSE(raw->encodeTileConverted(p.y, p.cb, p.cr, 1, memoryStream()));
}
