// The JPEG and PNG savers and their subsampling helpers. Outputs are decoded again with
// libjpeg and libpng and compared with what went in.
#include "codecs/image_savers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <png.h>
#include <random>

#include "codecs/jpeg_glue.h"
#include "core/imagecontainer.h"
#include "core/stream.h"
#include "platform/chroma_downsample.h"
#include "support/container_fixtures.h"
#include "support/jpeg_fixtures.h"

namespace {

using Container = vd_ptr<vd_image_container_base>;

using lv_test::contents;
using lv_test::makeContainer;
using lv_test::memoryStream;
using lv_test::streamBytes;

// Swaps the first and third byte of each three-byte pixel, turning RGB into BGR and back; a
// trailing partial pixel is left as it is.
std::vector<uint8_t> swap3(const std::vector<uint8_t>& px) {
    auto out = px;
    for (size_t i = 0; i + 2 < out.size(); i += 3)
        std::swap(out[i], out[i + 2]);
    return out;
}

// Mean and largest absolute difference.
std::pair<double, int> difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // Unequal sizes fail the test, but the loop still compares the shorter length and the mean is
    // divided by the size of a.
    EXPECT_EQ(a.size(), b.size());
    double sum = 0;
    int worst = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        const int d = std::abs(int(a[i]) - int(b[i]));
        sum += d;
        worst = std::max(worst, d);
    }
    // An empty first buffer gives a mean of 0 instead of dividing by zero.
    return {a.empty() ? 0.0 : sum / double(a.size()), worst};
}

// The first component's horizontal and vertical sampling factors and the stored colour space;
// every field stays 0 or JCS_UNKNOWN when the header cannot be read.
struct JpegHeader {
    int width = 0, height = 0, components = 0, h0 = 0, v0 = 0;
    J_COLOR_SPACE space = JCS_UNKNOWN;
};

// Reads only the header from memory: the library calls run inside jpegRun, and the fields are
// copied only when it reports success, so a broken stream returns the defaults.
JpegHeader headerOf(const std::vector<uint8_t>& bytes) {
    JpegHeader h;
    vd_jpeg_decompress d;
    if (!jpegCreateDecompress(&d))
        return h;
    j_decompress_ptr c = &d.cinfo;
    const uint8_t* p = bytes.data();
    const unsigned long n = bytes.size();
    if (jpegRun(&d, [c, p, n] {
            jpeg_mem_src(c, p, n);
            jpeg_read_header(c, TRUE);
        })) {
        h = {int(c->image_width), int(c->image_height), c->num_components,
             c->comp_info[0].h_samp_factor, c->comp_info[0].v_samp_factor, c->jpeg_color_space};
    }
    // Once created, the decompressor is destroyed whether or not the header was read.
    jpegDestroy(&d);
    return h;
}

// Smooth colours with some texture: what a JPEG at quality 90 keeps within a few levels.
std::vector<uint8_t> photo(int w, int h, int channels) {
    // Each channel is a sine times cosine wave around 128 with amplitude 90, so samples stay
    // within 38 to 218 and never clip; the per-channel offsets make the channels differ.
    std::vector<uint8_t> px(size_t(w) * h * channels);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c)
                px[(size_t(y) * w + x) * channels + c] = uint8_t(
                    128 + 90 * std::sin(x * 0.07 + c * 1.3) * std::cos(y * 0.05 + c * 0.7));
    return px;
}

struct Planes {
    Container y, cb, cr;
};

// Full-size (4:4:4) Y, Cb and Cr planes.
Planes planes444(int w, int h) {
    // The photo's three channels are used directly as Y, Cb and Cr rather than converted from RGB,
    // so the planes are arbitrary but smooth.
    const auto ycc = photo(w, h, 3);
    std::vector<uint8_t> p[3];
    for (int i = 0; i < 3; ++i)
        for (size_t k = 0; k < size_t(w) * h; ++k)
            p[i].push_back(ycc[k * 3 + i]);
    return {makeContainer(kPixelPlaneY, w, h, p[0]), makeContainer(kPixelPlaneCb, w, h, p[1]),
            makeContainer(kPixelPlaneCr, w, h, p[2])};
}

// Rebuilds one Y, Cb, Cr triple per pixel; it relies on the three planes having equal sizes, as
// planes444 makes them.
std::vector<uint8_t> interleave(const Planes& p) {
    const auto y = contents(p.y), cb = contents(p.cb), cr = contents(p.cr);
    std::vector<uint8_t> out;
    for (size_t i = 0; i < y.size(); ++i)
        out.insert(out.end(), {y[i], cb[i], cr[i]});
    return out;
}

}  // namespace

TEST(SubsamplingTest, ChromaIsOnlyEverReducedFurther) {
    // Rows are the planes' current sampling, columns the requested one; row and column 0 are
    // padding. A request never restores chroma already reduced: planes at 2 asked for 1 or 3 stay
    // at 2, planes at 4 stay at 4 even when 5 is asked for, and planes at 5 behave like full-size
    // planes.
    const int table[6][6] = {
        // requested:  -, 1, 2, 3, 4, 5
        {0, 0, 0, 0, 0, 0},
        /* planes 1 */ {0, 1, 2, 3, 4, 5},
        /* planes 2 */ {0, 2, 2, 2, 4, 5},
        /* planes 3 */ {0, 3, 3, 3, 4, 5},
        /* planes 4 */ {0, 4, 4, 4, 4, 4},
        /* planes 5 */ {0, 1, 2, 3, 4, 5},
    };
    for (int p = 1; p <= 5; ++p)
        for (int r = 1; r <= 5; ++r)
            EXPECT_EQ(effectiveSubsampling(p, r), table[p][r]) << p << " -> " << r;
}

TEST(SubsamplingTest, ResamplePlanesReducesWithTheJpegBoxFilter) {
    // 37 by 21 makes both sides odd, so halving rounds up: 37 becomes 19 and 21 becomes 11.
    const auto planes = planes444(37, 21);
    const auto src = contents(planes.cb);
    struct Case {
        int from, to, w, h;
    } cases[] = {{1, 2, 19, 21}, {1, 3, 37, 11}, {1, 4, 19, 11}, {2, 4, 37, 11},
                 {3, 4, 19, 21}, {1, 1, 37, 21}};
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.from << " -> " << k.to);
        Container dst;
        ASSERT_TRUE(createImageContainer(&dst));
        ASSERT_TRUE(resamplePlanes(k.from, k.to, planes.cb, dst));
        EXPECT_EQ(dst->getWidth(), k.w);
        EXPECT_EQ(dst->getHeight(), k.h);
        EXPECT_EQ(dst->getType(), kPixelPlaneCb);
        std::vector<uint8_t> want(size_t(k.w) * k.h);
        // The reference box filters cover reductions that halve the width: H2V1 when only the
        // width is halved (1 to 2, 3 to 4), H2V2 when both are (1 to 4); strides equal widths
        // since the buffers are packed.
        if (k.to == 2 || (k.from == 3 && k.to == 4))
            vd_platform::downsampleH2V1Reference(src.data(), 37, 37, 21, want.data(), k.w, k.w, k.h);
        else if (k.from == 1 && k.to == 4)
            vd_platform::downsampleH2V2Reference(src.data(), 37, 37, 21, want.data(), k.w, k.w, k.h);
        else if (k.from == k.to)
            want = src;
        else
            continue;  // linear halving of the height: its own resampler's business
        EXPECT_EQ(contents(dst), want);
    }
    Container dst;
    ASSERT_TRUE(createImageContainer(&dst));
    // Raising resolution, moving between 2 and 3, and target 5 are all refused.
    for (const auto& [from, to] : {std::pair{2, 1}, std::pair{4, 1}, std::pair{2, 3},
                                   std::pair{4, 2}, std::pair{1, 5}})
        EXPECT_FALSE(resamplePlanes(from, to, planes.cb, dst)) << from << " -> " << to;
    // A null source plane is refused as well.
    EXPECT_FALSE(resamplePlanes(1, 4, nullptr, dst));
}

TEST(JpegSaverTest, BgrAndRgbContainersGiveTheSameColours) {
    const int w = 61, h = 45;
    const auto rgb = photo(w, h, 3);
    std::vector<std::vector<uint8_t>> decoded;
    // The same photo goes in as RGB and as BGR, the second through the factory's saver like the
    // first.
    for (const auto& [type, px] : {std::pair{int(kPixelRGB), rgb},
                                   std::pair{int(kPixelBGR), swap3(rgb)}}) {
        auto stream = memoryStream();
        vd_ptr<vd_saver_base> saver;
        ASSERT_TRUE(createJPEGSaver(stream, &saver));
        // Quality 90 with sampling mode 4, which the header test shows stores 2 by 2 luma
        // sampling.
        ASSERT_TRUE(saver->saveImage(makeContainer(type, w, h, px), 90, 4));
        int dw = 0, dh = 0;
        decoded.push_back(lv_test::decodeJpeg(streamBytes(stream), JCS_RGB, &dw, &dh));
        EXPECT_EQ(dw, w);
        EXPECT_EQ(dh, h);
    }
    // Byte-identical decodes show that BGR input is reordered before encoding, not merely encoded
    // close to RGB.
    EXPECT_EQ(decoded[0], decoded[1]);
    const auto [mean, worst] = difference(decoded[0], rgb);
    // Limits allow JPEG loss at quality 90: a mean under 2 levels and no sample off by 40 or more.
    EXPECT_LT(mean, 2.0);
    EXPECT_LT(worst, 40);

    // Four-channel buffers drop their fourth channel, in either order.
    std::vector<uint8_t> rgba, bgra;
    for (size_t i = 0; i < rgb.size(); i += 3) {
        // The fourth bytes differ between the buffers, 7 and 200, so an identical decode also
        // shows that channel has no effect.
        rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 7});
        bgra.insert(bgra.end(), {rgb[i + 2], rgb[i + 1], rgb[i], 200});
    }
    for (const auto& [type, px] : {std::pair{int(kPixelRGBA), rgba},
                                   std::pair{int(kPixelBGRA), bgra}}) {
        auto stream = memoryStream();
        vd_JPEGSaver saver(stream);
        ASSERT_TRUE(saver.saveImage(makeContainer(type, w, h, px), 90, 4)) << type;
        EXPECT_EQ(lv_test::decodeJpeg(streamBytes(stream), JCS_RGB), decoded[0]) << type;
    }
}

TEST(JpegSaverTest, ColourSpaceAndSampling) {
    const int w = 40, h = 24;
    auto rgb = makeContainer(kPixelRGB, w, h, photo(w, h, 3));
    auto grey = makeContainer(kPixelGrey, w, h, photo(w, h, 1));
    // setColorspace takes the code and saveImage the mode; the expected factors are the first
    // component's: mode 1 gives 1 by 1, 2 gives 2 by 1, 3 gives 1 by 2, 4 and 5 give 2 by 2. Code
    // 4 stores RGB and code 6 stores one grey component, even from RGB input.
    struct Case {
        Container* image;
        int code, mode;
        bool ok;
        int components, h0, v0;
        J_COLOR_SPACE space;
    } cases[] = {
        {&rgb, 3, 1, true, 3, 1, 1, JCS_YCbCr}, {&rgb, 3, 2, true, 3, 2, 1, JCS_YCbCr},
        {&rgb, 3, 3, true, 3, 1, 2, JCS_YCbCr}, {&rgb, 3, 4, true, 3, 2, 2, JCS_YCbCr},
        {&rgb, 3, 5, true, 3, 2, 2, JCS_YCbCr},  // the library's default
        {&rgb, 4, 4, true, 3, 2, 2, JCS_RGB},   {&rgb, 6, 1, true, 1, 1, 1, JCS_GRAYSCALE},
        {&grey, 6, 1, true, 1, 1, 1, JCS_GRAYSCALE},
        {&grey, 3, 1, false, 0, 0, 0, JCS_UNKNOWN},  // the library can't make colour of grey
        {&grey, 4, 1, false, 0, 0, 0, JCS_UNKNOWN},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "type " << (*k.image)->getType() << " code "
                                        << k.code << " mode " << k.mode);
        auto stream = memoryStream();
        vd_JPEGSaver saver(stream);
        saver.setColorspace(k.code);
        // A refused save must return false; no header is checked then.
        ASSERT_EQ(saver.saveImage(*k.image, 80, k.mode), k.ok);
        if (!k.ok)
            continue;
        const auto hdr = headerOf(streamBytes(stream));
        EXPECT_EQ(hdr.width, w);
        EXPECT_EQ(hdr.height, h);
        EXPECT_EQ(hdr.components, k.components);
        EXPECT_EQ(hdr.h0, k.h0);
        EXPECT_EQ(hdr.v0, k.v0);
        EXPECT_EQ(hdr.space, k.space);
    }
}

TEST(JpegSaverTest, RefusesWhatItCannotWrite) {
    auto stream = memoryStream();
    vd_JPEGSaver saver(stream);
    Container empty, wide;
    ASSERT_TRUE(createImageContainer(&empty));
    // A container created without pixels is refused, and so is a null one.
    EXPECT_FALSE(saver.saveImage(empty, 80, 4));
    EXPECT_FALSE(saver.saveImage(nullptr, 80, 4));
    // 16-bit samples are refused rather than written byte by byte.
    ASSERT_TRUE(createImageContainer(&wide));
    ASSERT_TRUE(wide->create(kPixelRGB48, 16, 16, false));
    EXPECT_FALSE(saver.saveImage(wide, 80, 4));
    ASSERT_TRUE(wide->create(kPixelGrey16, 16, 16, false));
    EXPECT_FALSE(saver.saveImage(wide, 80, 4));
    vd_ptr<vd_saver_base> none;
    // The factories refuse a null stream and a null output pointer.
    EXPECT_FALSE(createJPEGSaver(nullptr, &none));
    EXPECT_FALSE(createPNGSaver(stream, nullptr));
    // After all these refusals the saver still reports itself usable.
    EXPECT_TRUE(saver.isOK());
}

TEST(JpegSaverTest, SavingAgainLeavesNothingOfTheLongerContent) {
    auto big = makeContainer(kPixelRGB, 200, 150, photo(200, 150, 3));
    auto small = makeContainer(kPixelRGB, 16, 8, photo(16, 8, 3));
    const auto file = std::filesystem::temp_directory_path() /
                      ("lv_saver_" + std::to_string(::getpid()) + ".jpg");
    vd_ptr<vd_stream> fileStream;
    ASSERT_EQ(createFileStream(file, &fileStream), kStreamOk);
    auto memStream = memoryStream();
    // Both a memory stream and a file stream are tried, since each must be cut to the length of
    // the newer image.
    for (vd_stream* stream : {memStream.get(), fileStream.get()}) {
        vd_JPEGSaver saver(stream);
        ASSERT_TRUE(saver.saveImage(big, 90, 4));
        const size_t bigSize = streamBytes(stream).size();
        ASSERT_TRUE(saver.saveImage(small, 90, 4));
        const auto bytes = streamBytes(stream);
        // The shorter save must leave no tail of the longer one: the size drops and the last two
        // bytes are the JPEG end-of-image marker 0xFF 0xD9.
        EXPECT_LT(bytes.size(), bigSize);
        ASSERT_GE(bytes.size(), 2u);
        EXPECT_EQ(bytes[bytes.size() - 2], 0xFF);
        EXPECT_EQ(bytes.back(), 0xD9) << "the stream ends with the new image";
        int dw = 0;
        EXPECT_FALSE(lv_test::decodeJpeg(bytes, JCS_RGB, &dw).empty());
        EXPECT_EQ(dw, 16);
    }
    // The file stream is released before the file is removed.
    fileStream = nullptr;
    std::filesystem::remove(file);
}

// Planes saved at their own sampling, or reduced first, make the same stream the library
// makes from the interleaved full-size image at that sampling.
TEST(JpegSaverTest, PlanesEncodeLikeTheLibrarysOwnReduction) {
    const int w = 64, h = 48;
    const auto planes = planes444(w, h);
    for (int requested = 1; requested <= 4; ++requested) {
        SCOPED_TRACE(testing::Message() << "requested " << requested);
        auto stream = memoryStream();
        vd_JPEGSaver saver(stream);
        // The planes are full size, current sampling 1, saved at quality 85 with the requested
        // sampling.
        ASSERT_TRUE(saver.savePlanes(planes.y, planes.cb, planes.cr, 1, 85, requested));
        lv_test::JpegSpec spec;
        spec.width = w;
        spec.height = h;
        spec.quality = 85;
        spec.input = JCS_YCbCr;
        spec.stored = JCS_YCbCr;
        // The reference stream is made by the library from interleaved YCbCr with the same
        // first-component factors, so equal bytes show the saver's reduction matches the library's
        // own.
        spec.h[0] = requested == 2 || requested == 4 ? 2 : 1;
        spec.v[0] = requested == 3 || requested == 4 ? 2 : 1;
        const auto px = interleave(planes);
        const auto library = lv_test::makeJpeg(spec, &px);
        if (requested == 3) {
            // Halving the height alone goes through the linear resampler, not the box filter.
            const auto hdr = headerOf(streamBytes(stream));
            EXPECT_EQ(hdr.h0, 1);
            EXPECT_EQ(hdr.v0, 2);
            continue;
        }
        EXPECT_TRUE(streamBytes(stream) == library);
    }
}

TEST(JpegSaverTest, PlanesAreReadNeverChanged) {
    // Odd sizes, chroma already 4:2:0, planes cropped inside a larger allocation.
    const int w = 45, h = 31;
    // Planes are made at 64 by 48, then reduced and cropped to a 45 by 31 frame inside their
    // larger allocations.
    auto full = planes444(64, 48);
    Container cb, cr;
    ASSERT_TRUE(createImageContainer(&cb));
    ASSERT_TRUE(createImageContainer(&cr));
    ASSERT_TRUE(resamplePlanes(1, 4, full.cb, cb));
    ASSERT_TRUE(resamplePlanes(1, 4, full.cr, cr));
    ASSERT_TRUE(full.y->crop(w, h));
    // (w + 1) / 2 and (h + 1) / 2 give 23 by 16 chroma for the 45 by 31 frame, rounding odd sizes
    // up.
    ASSERT_TRUE(cb->crop((w + 1) / 2, (h + 1) / 2));
    ASSERT_TRUE(cr->crop((w + 1) / 2, (h + 1) / 2));
    // Luma contents are copied before saving to show the saver does not write into the plane.
    const auto before = contents(full.y);
    auto stream = memoryStream();
    vd_JPEGSaver saver(stream);
    ASSERT_TRUE(saver.savePlanes(full.y, cb, cr, 4, 90, 1));  // stays 4:2:0
    // Each plane keeps its cropped state after the save.
    for (auto* p : {full.y.get(), cb.get(), cr.get()})
        EXPECT_TRUE(p->isCropped());
    EXPECT_EQ(full.y->getWidth(), w);
    EXPECT_EQ(cb->getWidth(), (w + 1) / 2);
    EXPECT_EQ(contents(full.y), before);
    const auto bytes = streamBytes(stream);
    const auto hdr = headerOf(bytes);
    EXPECT_EQ(hdr.width, w);
    EXPECT_EQ(hdr.height, h);
    EXPECT_EQ(hdr.h0, 2);
    EXPECT_EQ(hdr.v0, 2);
    // The decoded image is the planes' image within JPEG error.
    Container rgb;
    ASSERT_TRUE(createImageContainer(&rgb));
    // The expected picture is the same planes converted to RGB by the container at sampling 4.
    ASSERT_TRUE(rgb->fromYCbCrPlanes(full.y, cb, cr, 4));
    const auto [mean, worst] = difference(lv_test::decodeJpeg(bytes, JCS_RGB), contents(rgb));
    EXPECT_LT(mean, 2.0);
    EXPECT_LT(worst, 40);
}

TEST(JpegSaverTest, PlaneRefusals) {
    const auto p = planes444(32, 32);
    auto stream = memoryStream();
    vd_JPEGSaver saver(stream);
    // A target of 5 and a current sampling of 5 are refused, as are missing planes.
    EXPECT_FALSE(saver.savePlanes(p.y, p.cb, p.cr, 1, 80, 5));
    EXPECT_FALSE(saver.savePlanes(p.y, p.cb, p.cr, 5, 80, 1));
    EXPECT_FALSE(saver.savePlanes(nullptr, p.cb, p.cr, 1, 80, 1));
    EXPECT_FALSE(saver.savePlanes(p.y, nullptr, p.cr, 1, 80, 1));
    // Chroma planes too small for the frame they claim to belong to.
    Container tiny;
    ASSERT_TRUE(createImageContainer(&tiny));
    ASSERT_TRUE(tiny->create(kPixelPlaneCb, 4, 4, false));
    // At sampling 4 a 32 by 32 luma needs 16 by 16 chroma, so 4 by 4 planes are refused.
    EXPECT_FALSE(saver.savePlanes(p.y, tiny, tiny, 4, 80, 4));
    // None of the refusals wrote anything to the stream.
    EXPECT_EQ(streamBytes(stream).size(), 0u);
}

namespace {

// Decodes with libpng's simplified API into packed 8-bit RGB; on failure it returns an empty
// vector and leaves the width and height untouched.
std::vector<uint8_t> decodePng(const std::vector<uint8_t>& bytes, int* w, int* h) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()))
        return {};
    // The format must be set before PNG_IMAGE_SIZE, which sizes the buffer from it; a row stride
    // of 0 asks for packed rows.
    img.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr))
        return {};
    *w = int(img.width);
    *h = int(img.height);
    return px;
}

}  // namespace

TEST(PngSaverTest, DecodesToTheSamePixels) {
    const int w = 33, h = 17;
    const auto rgb = photo(w, h, 3);
    for (const auto& [type, px] : {std::pair{int(kPixelRGB), rgb},
                                   std::pair{int(kPixelBGR), swap3(rgb)}}) {
        auto stream = memoryStream();
        vd_ptr<vd_saver_base> saver;
        ASSERT_TRUE(createPNGSaver(stream, &saver));
        // PNG is lossless, so the decode must equal the RGB input exactly, whichever channel order
        // went in.
        ASSERT_TRUE(saver->saveImage(makeContainer(type, w, h, px), 50, 4));
        int dw = 0, dh = 0;
        EXPECT_EQ(decodePng(streamBytes(stream), &dw, &dh), rgb) << type;
        EXPECT_EQ(dw, w);
        EXPECT_EQ(dh, h);
        // Saved again, smaller: nothing of the first file is left behind the second.
        ASSERT_TRUE(saver->saveImage(makeContainer(kPixelRGB, 4, 4, photo(4, 4, 3)), 50, 4));
        // A 4 by 4 RGB image decodes to 4 times 4 times 3, 48 bytes.
        EXPECT_EQ(decodePng(streamBytes(stream), &dw, &dh).size(), 48u);
        const auto bytes = streamBytes(stream);
        // The IEND chunk type lies just before the four-byte CRC that ends a PNG, so the stream
        // ends with the new file.
        EXPECT_EQ(std::string(bytes.end() - 8, bytes.end() - 4), "IEND");
    }
    auto stream = memoryStream();
    vd_PNGSaver saver(stream);
    Container wide;
    ASSERT_TRUE(createImageContainer(&wide));
    ASSERT_TRUE(wide->create(kPixelRGB48, 8, 8, false));
    // 16-bit samples are refused by the PNG saver too.
    EXPECT_FALSE(saver.saveImage(wide, 50, 1));
}

TEST(PngSaverTest, PlanesAreConvertedToRgb) {
    const auto p = planes444(30, 20);
    Container cb, cr, rgb;
    ASSERT_TRUE(createImageContainer(&cb));
    ASSERT_TRUE(createImageContainer(&cr));
    ASSERT_TRUE(createImageContainer(&rgb));
    ASSERT_TRUE(resamplePlanes(1, 4, p.cb, cb));
    ASSERT_TRUE(resamplePlanes(1, 4, p.cr, cr));
    // The reference is the container's own conversion of the same 4:2:0 planes, and the PNG must
    // decode to exactly those bytes.
    ASSERT_TRUE(rgb->fromYCbCrPlanes(p.y, cb, cr, 4));
    auto stream = memoryStream();
    vd_PNGSaver saver(stream);
    ASSERT_TRUE(saver.savePlanes(p.y, cb, cr, 4, 50, 1));
    int dw = 0, dh = 0;
    EXPECT_EQ(decodePng(streamBytes(stream), &dw, &dh), contents(rgb));
}
