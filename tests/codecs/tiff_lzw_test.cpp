// The LZW coder and the horizontal predictor, checked against libtiff in both directions
// and on hand-made streams whose bits are known.
#include "codecs/tiff_lzw.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tiffio.h>
#include <vector>

#include "support/tiff_fixtures.h"

namespace {

using lv_test::TileSpec;

std::vector<uint8_t> encode(const std::vector<uint8_t>& in) {
    vd_lzw_coder coder;
    size_t n = 0;
    EXPECT_TRUE(coder.lzwReserveBuffers(in.size()));
    EXPECT_TRUE(coder.lzwEncodeAndPack(in.size(), in.data(), &n));
    return {coder.encodedBytes(), coder.encodedBytes() + n};
}

// Decodes into `expected` bytes; `ok` receives the result of the decode.
std::vector<uint8_t> decode(const std::vector<uint8_t>& stream, size_t expected, bool* ok,
                            size_t* produced = nullptr) {
    vd_lzw_coder coder;
    EXPECT_TRUE(coder.lzwDecoderInit(expected));
    *ok = coder.lzwDecodeTile(stream.data(), stream.size(), 1, expected);
    if (produced)
        *produced = coder.decodedLength();
    return {coder.decodedBytes(), coder.decodedBytes() + expected};
}

// Packs codes MSB first at the given widths: hand-made streams.
std::vector<uint8_t> pack(const std::vector<std::pair<unsigned, int>>& codes) {
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (auto [code, width] : codes) {
        acc = (acc << width) | code;
        bits += width;
        while (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t(acc >> bits));
        }
        acc &= (1u << bits) - 1;
    }
    if (bits)
        out.push_back(uint8_t(acc << (8 - bits)));
    return out;
}

// Differences every row of packed pixels the way the tile encoder does.
std::vector<uint8_t> differenced(std::vector<uint8_t> px, const TileSpec& s) {
    const size_t rowBytes = size_t(s.width) * s.samples * s.bits / 8;
    for (int r = 0; r < s.height; ++r) {
        uint8_t* row = px.data() + r * rowBytes;
        if (s.bits == 16) {
            std::vector<uint16_t> samples(rowBytes / 2);
            std::memcpy(samples.data(), row, rowBytes);
            tiffPredictorEncode16(samples.data(), samples.size(), s.samples);
            std::memcpy(row, samples.data(), rowBytes);
        } else {
            tiffPredictorEncode8(row, rowBytes, s.samples);
        }
    }
    return px;
}

TEST(TiffLzwTest, KnownStreamsOfTinyInputs) {
    // Clear, EOI: 18 bits.
    EXPECT_EQ(encode({}), (std::vector<uint8_t>{0x80, 0x40, 0x40}));
    // Clear, 0x41, EOI: 27 bits, the last byte's spare bits zero.
    EXPECT_EQ(encode({0x41}), (std::vector<uint8_t>{0x80, 0x10, 0x60, 0x20}));
    bool ok = false;
    EXPECT_EQ(decode({0x80, 0x10, 0x60, 0x20}, 1, &ok), (std::vector<uint8_t>{0x41}));
    EXPECT_TRUE(ok);
}

TEST(TiffLzwTest, RoundTripsAndLibtiffReadsOurTiles) {
    struct Case {
        const char* name;
        TileSpec spec;
        bool noise;
    };
    const Case cases[] = {
        // Noise: no string repeats, so the dictionary refills every 3836 codes.
        {"rgb noise 256", {256, 256, 3, 8, COMPRESSION_LZW, PREDICTOR_HORIZONTAL}, true},
        {"rgb ramp 240", {240, 240, 3, 8, COMPRESSION_LZW, PREDICTOR_HORIZONTAL}, false},
        {"grey noise", {64, 48, 1, 8, COMPRESSION_LZW, PREDICTOR_HORIZONTAL}, true},
        {"rgba ramp", {32, 32, 4, 8, COMPRESSION_LZW, PREDICTOR_HORIZONTAL}, false},
        {"rgb48 noise", {64, 64, 3, 16, COMPRESSION_LZW, PREDICTOR_HORIZONTAL}, true},
        {"grey16 ramp", {128, 16, 1, 16, COMPRESSION_LZW, PREDICTOR_HORIZONTAL}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t n = size_t(c.spec.width) * c.spec.height * c.spec.samples * c.spec.bits / 8;
        const auto pixels = c.noise ? lv_test::noiseBytes(n, 7) : lv_test::rampBytes(n);
        const auto stream = encode(differenced(pixels, c.spec));
        EXPECT_EQ(lv_test::decodeRawTileWithLibtiff(c.spec, stream), pixels);

        bool ok = false;
        EXPECT_EQ(decode(stream, n, &ok), differenced(pixels, c.spec));
        EXPECT_TRUE(ok);
    }
}

TEST(TiffLzwTest, DecodesLibtiffTilesWithPredictor) {
    const TileSpec specs[] = {
        {256, 256, 3, 8, COMPRESSION_LZW, PREDICTOR_HORIZONTAL},
        {240, 240, 3, 8, COMPRESSION_LZW, PREDICTOR_HORIZONTAL},
        {64, 64, 1, 8, COMPRESSION_LZW, PREDICTOR_HORIZONTAL},
        {64, 32, 3, 16, COMPRESSION_LZW, PREDICTOR_HORIZONTAL},
        {64, 32, 1, 16, COMPRESSION_LZW, PREDICTOR_HORIZONTAL},
        {128, 128, 3, 8, COMPRESSION_LZW, PREDICTOR_NONE},
    };
    for (const TileSpec& s : specs) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height) + "x" +
                     std::to_string(s.samples) + "@" + std::to_string(s.bits));
        const size_t rowBytes = size_t(s.width) * s.samples * s.bits / 8;
        const size_t n = rowBytes * s.height;
        for (bool noise : {true, false}) {
            const auto pixels = noise ? lv_test::noiseBytes(n, 11) : lv_test::rampBytes(n);
            const auto stored = lv_test::encodeTileWithLibtiff(s, pixels);
            ASSERT_FALSE(stored.empty());
            vd_lzw_coder coder;
            ASSERT_TRUE(coder.lzwDecoderInit(n));
            ASSERT_TRUE(coder.lzwDecodeTile(stored.data(), stored.size(), size_t(s.height), rowBytes));
            EXPECT_EQ(coder.decodedLength(), n);
            if (s.predictor == PREDICTOR_HORIZONTAL) {
                for (int r = 0; r < s.height; ++r) {
                    uint8_t* row = coder.decodedBytes() + r * rowBytes;
                    if (s.bits == 16)
                        tiffPredictorDecode16(row, rowBytes, s.samples);
                    else
                        tiffPredictorDecode8(row, rowBytes, s.samples);
                }
            }
            EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), coder.decodedBytes()));
        }
    }
}

TEST(TiffLzwTest, RefillEmitsTheByteThenClearAndWidthsGrowEarly) {
    const auto input = lv_test::noiseBytes(20000, 3);
    vd_lzw_coder coder;
    ASSERT_TRUE(coder.lzwReserveBuffers(input.size()));
    size_t count = 0;
    ASSERT_TRUE(coder.lzwEncode(input.data(), input.size(), &count));
    const auto& codes = coder.codes();
    // After the leading Clear, code 3836 adds entry 4093; then the byte alone and a Clear.
    ASSERT_GT(count, 3840u);
    EXPECT_EQ(codes[0], vd_lzw_coder::kClear);
    for (size_t i = 1; i <= 3837; ++i)
        ASSERT_NE(codes[i], vd_lzw_coder::kClear) << i;
    EXPECT_LT(codes[3837], 256);
    EXPECT_EQ(codes[3838], vd_lzw_coder::kClear);

    // Widths: the first 254 codes after Clear are 9 bits, the 255th is the first 10-bit
    // one. Pack a prefix and compare its length with the schedule.
    size_t bytes = 0;
    ASSERT_TRUE(coder.lzwPackCodes(255, &bytes));  // Clear + 254 codes, all 9 bits
    EXPECT_EQ(bytes, (255 * 9 + 7) / 8u);
    ASSERT_TRUE(coder.lzwPackCodes(256, &bytes));  // and one 10-bit code
    EXPECT_EQ(bytes, (255 * 9 + 10 + 7) / 8u);
    ASSERT_TRUE(coder.lzwPackCodes(1 + 766 + 1, &bytes));  // the 767th: first 11-bit one
    EXPECT_EQ(bytes, (9 * 255 + 10 * 512 + 11 + 7) / 8u);
    ASSERT_TRUE(coder.lzwPackCodes(1 + 1790 + 1, &bytes));  // the 1791st: first 12-bit one
    EXPECT_EQ(bytes, (9 * 255 + 10 * 512 + 11 * 1024 + 12 + 7) / 8u);
}

TEST(TiffLzwTest, LongRunOfOneByteRefillsAndDecodes) {
    // Strings of a run grow by one byte each: 3836 of them need about 7.4 million bytes.
    std::vector<uint8_t> run(7400000, 0x5A);
    run.push_back(0x11);
    const auto stream = encode(run);
    bool ok = false;
    EXPECT_EQ(decode(stream, run.size(), &ok), run);
    EXPECT_TRUE(ok);
}

TEST(TiffLzwTest, WorstCaseInputsFitTheirBuffers) {
    // Short and incompressible inputs are the largest per byte; AddressSanitizer watches.
    for (size_t n : {0u, 1u, 2u, 3u, 7u, 8u, 255u, 256u, 257u, 3836u, 3837u, 5000u, 70000u}) {
        SCOPED_TRACE(n);
        const auto input = lv_test::noiseBytes(n, uint32_t(n));
        const auto stream = encode(input);
        bool ok = false;
        EXPECT_EQ(decode(stream, n, &ok), input);
        EXPECT_TRUE(ok);
    }
}

TEST(TiffLzwTest, DamagedStreams) {
    const std::vector<uint8_t> abc = {'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c'};
    const auto good = encode(abc);
    struct Case {
        const char* name;
        std::vector<uint8_t> stream;
        size_t expected;
        bool ok;
        std::vector<uint8_t> out;
    };
    const Case cases[] = {
        {"no leading Clear", pack({{'a', 9}, {257, 9}}), 1, false, {0}},
        {"string code straight after Clear", pack({{256, 9}, {258, 9}, {257, 9}}), 4, false, {0, 0, 0, 0}},
        {"code beyond the next free entry", pack({{256, 9}, {'a', 9}, {259, 9}, {257, 9}}), 4, false, {'a', 0, 0, 0}},
        // No EOI: every complete code counts, the partial one at the end is dropped.
        {"ends without EOI", pack({{256, 9}, {'A', 9}, {'B', 9}}), 2, true, {'A', 'B'}},
        {"cut inside a code", std::vector<uint8_t>(good.begin(), good.end() - 2), abc.size(), true,
         {'a', 'b', 'c', 'a', 'b', 'c', 'a', 0, 0}},
        {"empty", {}, 1, false, {0}},
        // More data than expected: output stops at the expected length.
        {"longer than expected", good, 4, true, {'a', 'b', 'c', 'a'}},
        {"Clear, Clear, EOI", pack({{256, 9}, {256, 9}, {257, 9}}), 1, true, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool ok = !c.ok;
        EXPECT_EQ(decode(c.stream, c.expected, &ok), c.out);
        EXPECT_EQ(ok, c.ok);
    }
}

TEST(TiffLzwTest, RandomStreamsNeverOverrun) {
    // Garbage after a Clear: results vary, but nothing is read or written out of bounds.
    for (uint32_t seed = 0; seed < 300; ++seed) {
        auto stream = lv_test::noiseBytes(2 + seed * 7, seed);
        stream[0] = 0x80;  // Clear's first 8 bits, so expansion gets going
        stream[1] &= 0x7F;
        bool ok = false;
        decode(stream, 64 + seed, &ok);
    }
}

TEST(TiffLzwTest, HorizontalPredictor) {
    struct Case {
        std::vector<uint8_t> row;
        int stride;
        std::vector<uint8_t> diff;
    };
    const Case cases[] = {
        {{10, 20, 30, 11, 22, 33}, 3, {10, 20, 30, 1, 2, 3}},
        {{5, 3, 0, 255}, 1, {5, 254, 253, 255}},  // modulo 256
        {{9, 8, 7}, 3, {9, 8, 7}},                // one pixel: unchanged
    };
    for (const Case& c : cases) {
        auto row = c.row;
        tiffPredictorEncode8(row.data(), row.size(), c.stride);
        EXPECT_EQ(row, c.diff);
        tiffPredictorDecode8(row.data(), row.size(), c.stride);
        EXPECT_EQ(row, c.row);
    }
    // 16-bit RGB: each channel against the same channel one pixel back, modulo 2^16.
    std::vector<uint16_t> row16 = {1000, 2000, 3000, 1001, 1999, 65535, 0, 0, 0};
    tiffPredictorEncode16(row16.data(), row16.size(), 3);
    EXPECT_EQ(row16, (std::vector<uint16_t>{1000, 2000, 3000, 1, 65535, 62535, 64535, 63537, 1}));
    std::vector<uint8_t> bytes(row16.size() * 2 + 1);
    std::memcpy(bytes.data() + 1, row16.data(), row16.size() * 2);  // an odd address
    tiffPredictorDecode16(bytes.data() + 1, row16.size() * 2, 3);
    std::memcpy(row16.data(), bytes.data() + 1, row16.size() * 2);
    EXPECT_EQ(row16, (std::vector<uint16_t>{1000, 2000, 3000, 1001, 1999, 65535, 0, 0, 0}));
}

}  // namespace
