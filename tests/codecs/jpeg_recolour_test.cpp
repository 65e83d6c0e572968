// A grey tile made a colour one on its coefficients decodes to exactly its grey pixels, in
// every sampling a level's tiles may have and at sizes that are no whole number of blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/jpeg_recolour.h"
#include "codecs/jpeg_stream_info.h"
#include "core/stream.h"
#include "support/jpeg_fixtures.h"

namespace {

// An empty result means refusal, with `why` set by greyJpegAsColour. Without level tiles it passes
// null and 0. The cast relies on createMemoryWriteStream giving a vd_memoryWriteStream.
std::vector<uint8_t> recoloured(const std::vector<uint8_t>& grey, const vd_jpeg_sampling& s,
                                bool rgb, const std::vector<uint8_t>* level, std::string* why) {
    vd_ptr<vd_stream> memory;
    if (createMemoryWriteStream(0, &memory) != kStreamOk || !memory)
        return {};
    if (!greyJpegAsColour(grey.data(), uint32_t(grey.size()), s, rgb,
                          level ? level->data() : nullptr, level ? uint32_t(level->size()) : 0,
                          memory.get(), why))
        return {};
    auto* bytes = static_cast<vd_memoryWriteStream*>(memory.get());
    return std::vector<uint8_t>(bytes->data(), bytes->data() + bytes->size());
}

// Three components with luma sampled h x v and both chroma components 1x1.
vd_jpeg_sampling sampling(int h, int v) {
    vd_jpeg_sampling s;
    s.components = 3;
    s.h[0] = uint8_t(h);
    s.v[0] = uint8_t(v);
    s.h[1] = s.v[1] = s.h[2] = s.v[2] = 1;
    return s;
}

}  // namespace

TEST(GreyJpegAsColour, DecodesToItsGreyPixelsExactly) {
    struct Case {
        int width, height, h, v;
        bool rgb, progressive;
    };
    // Sizes such as 17x9, 33x40 and 52x220 are no whole number of blocks or MCUs. Two cases are
    // progressive, and the one RGB case keeps 1x1 sampling.
    const Case cases[] = {{64, 48, 1, 1, false, false}, {52, 220, 2, 2, false, false},
                          {17, 9, 2, 1, false, true},   {33, 40, 1, 2, false, false},
                          {40, 24, 1, 1, true, false},  {256, 256, 2, 2, false, true}};
    for (const Case& c : cases) {
        lv_test::JpegSpec spec;
        spec.width = c.width;
        spec.height = c.height;
        spec.input = JCS_GRAYSCALE;
        spec.stored = JCS_GRAYSCALE;
        spec.quality = 85;
        spec.h[0] = spec.v[0] = 1;
        spec.progressive = c.progressive;
        const std::vector<uint8_t> grey = lv_test::makeJpeg(spec);
        // The level's tiles: their chroma table goes to the chroma's slot.
        lv_test::JpegSpec levelSpec;
        levelSpec.width = levelSpec.height = 16;
        levelSpec.h[0] = c.h;
        levelSpec.v[0] = c.v;
        // The level's tiles are built with the case's sampling; they are passed only for YCbCr
        // output.
        const std::vector<uint8_t> level = lv_test::makeJpeg(levelSpec);
        std::string why;
        const std::vector<uint8_t> colour =
            recoloured(grey, sampling(c.h, c.v), c.rgb, c.rgb ? nullptr : &level, &why);
        const std::string label = std::to_string(c.width) + "x" + std::to_string(c.height) +
                                  " sampled " + std::to_string(c.h) + "x" + std::to_string(c.v) +
                                  (c.rgb ? " RGB" : "");
        ASSERT_FALSE(colour.empty()) << label << ": " << why;
        vd_jpeg_stream_info info;
        info.init();
        info.data = colour.data();
        info.length = uint32_t(colour.size());
        info.parse(false);
        ASSERT_TRUE(info.valid) << label;
        // The stream must carry three components with the luma sampling asked for.
        EXPECT_EQ(info.componentCount, 3) << label;
        EXPECT_EQ(info.components[0].h, c.h) << label;
        EXPECT_EQ(info.components[0].v, c.v) << label;
        int w = 0, h = 0;
        const std::vector<uint8_t> expected = lv_test::decodeJpeg(grey, JCS_GRAYSCALE);
        const std::vector<uint8_t> got = lv_test::decodeJpeg(colour, JCS_RGB, &w, &h);
        ASSERT_EQ(w, c.width) << label;
        ASSERT_EQ(h, c.height) << label;
        ASSERT_EQ(got.size(), expected.size() * 3) << label;
        size_t wrong = 0;
        // Every channel of every pixel must equal the grey decode; any difference counts.
        for (size_t i = 0; i < expected.size(); ++i)
            for (int k = 0; k < 3; ++k)
                wrong += got[i * 3 + size_t(k)] != expected[i];
        EXPECT_EQ(wrong, 0u) << label;
    }
}

TEST(GreyJpegAsColour, RefusesWhatItCannotMakeSayingWhy) {
    lv_test::JpegSpec greySpec;
    greySpec.input = greySpec.stored = JCS_GRAYSCALE;
    greySpec.h[0] = greySpec.v[0] = 1;
    const std::vector<uint8_t> grey = lv_test::makeJpeg(greySpec);
    const std::vector<uint8_t> colour = lv_test::makeJpeg(lv_test::JpegSpec{});
    std::string why;
    // A colour stream is refused however it is sampled.
    EXPECT_TRUE(recoloured(colour, sampling(2, 2), false, nullptr, &why).empty());
    EXPECT_EQ(why, "it is not grey");
    vd_jpeg_sampling uneven = sampling(2, 2);
    // Chroma sampled 2 across makes a sampling that is refused.
    uneven.h[1] = 2;
    EXPECT_TRUE(recoloured(grey, uneven, false, nullptr, &why).empty());
    EXPECT_EQ(why, "its level is sampled 2x2 2x1 1x1, which no grey tile is made into without "
                   "decoding it");
    // RGB with 2x2 luma sampling is refused; its reason is not checked.
    EXPECT_TRUE(recoloured(grey, sampling(2, 2), true, nullptr, &why).empty());
    const std::vector<uint8_t> noJpeg(64, 0x55);
    EXPECT_TRUE(recoloured(noJpeg, sampling(2, 2), false, nullptr, &why).empty());
    // Only the start of the reason is fixed; the library's message follows it.
    EXPECT_EQ(why.rfind("it does not decode (", 0), 0u) << why;
}

// A grey tile whose coefficients run past what 8-bit samples give (which decoders read) has no
// colour stream made of them: the refusal says so, and the caller decodes it instead. Any
// other refusal does not.
TEST(GreyJpegAsColour, SaysWhenItsCoefficientsDoNotFit) {
    // The stream decodes normally, so only making colour from it is refused.
    const std::vector<uint8_t> wide = lv_test::makeWideDcGreyJpeg(64, 48);
    ASSERT_FALSE(lv_test::decodeJpeg(wide, JCS_GRAYSCALE).empty());
    lv_test::JpegSpec greySpec;
    greySpec.input = greySpec.stored = JCS_GRAYSCALE;
    greySpec.h[0] = greySpec.v[0] = 1;
    const std::vector<uint8_t> grey = lv_test::makeJpeg(greySpec);
    vd_jpeg_sampling uneven = sampling(2, 2);
    uneven.h[1] = 2;
    struct Case {
        const char* what;
        const std::vector<uint8_t>* stream;
        vd_jpeg_sampling sampling;
        bool rgb, made, outOfRange;
    };
    const Case cases[] = {{"wide DC, YCbCr", &wide, sampling(2, 2), false, false, true},
                          {"wide DC, RGB", &wide, sampling(1, 1), true, false, true},
                          {"wide DC, a sampling no grey tile is made into", &wide, uneven, false,
                           false, false},
                          {"an ordinary grey tile", &grey, sampling(2, 2), false, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vd_ptr<vd_stream> memory;
        ASSERT_EQ(createMemoryWriteStream(0, &memory), kStreamOk);
        std::string why;
        // Starting from the opposite of the expected value shows the call writes the flag in every
        // case.
        bool outOfRange = !c.outOfRange;
        EXPECT_EQ(greyJpegAsColour(c.stream->data(), uint32_t(c.stream->size()), c.sampling,
                                   c.rgb, nullptr, 0, memory.get(), &why, &outOfRange),
                  c.made);
        // With a sampling that is refused, the flag stays false even for the wide stream.
        EXPECT_EQ(outOfRange, c.outOfRange) << why;
        if (c.outOfRange)
            EXPECT_EQ(why, "it cannot be coded in colour (DCT coefficient out of range)");
    }
}
