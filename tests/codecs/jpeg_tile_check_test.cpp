// Tiles copied into a pyramid without decoding are judged from their markers alone: whole
// tiles and edge tiles, stored padded or cut to the image, pass; anything that would not
// decode there, or decode as something else, fails with what is wrong with it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/jpeg_tile_check.h"
#include "support/jpeg_fixtures.h"

namespace {

std::vector<uint8_t> tile(int width, int height, J_COLOR_SPACE space = JCS_YCbCr) {
    lv_test::JpegSpec spec;
    spec.width = width;
    spec.height = height;
    if (space == JCS_CMYK) {
        spec.input = spec.stored = JCS_CMYK;
        for (int i = 0; i < 4; ++i)
            spec.h[i] = spec.v[i] = 1;
    }
    return lv_test::makeJpeg(spec);
}

TEST(CopiedJpegTile, IsJudgedFromItsMarkers) {
    const std::vector<uint8_t> whole = tile(64, 64);
    std::vector<uint8_t> cut = whole;
    cut.resize(cut.size() / 2);
    // Fill after the end marker, as writers that round tile sizes up leave it.
    std::vector<uint8_t> oneZero = whole, zeros = whole, ones = whole;
    oneZero.push_back(0);
    zeros.resize(zeros.size() + 16, 0);
    ones.resize(ones.size() + 16, 0xFF);
    // Cut short, and filled as if it were whole.
    std::vector<uint8_t> cutFilled = cut;
    cutFilled.resize(whole.size() + 16, 0);
    const std::vector<uint8_t> noEnd(whole.begin(), whole.end() - 2);
    const std::vector<uint8_t> halfEnd(whole.begin(), whole.end() - 1);
    const std::vector<uint8_t> headerOnly(whole.begin(), whole.begin() + 20);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        vd_copied_tile_shape shape;
        std::string fault;
    } cases[] = {
        {"whole tile", whole, {64, 64, 64, 64, 3}, ""},
        {"edge tile stored padded", whole, {64, 64, 40, 24, 3}, ""},
        {"edge tile stored cut", tile(40, 64), {64, 64, 40, 64, 3}, ""},
        {"bottom-right tile stored cut", tile(40, 24), {64, 64, 40, 24, 3}, ""},
        {"smaller than its tile", tile(32, 64), {64, 64, 64, 64, 3}, "its frame is 32x64, not 64x64"},
        {"larger than its edge", tile(48, 64), {64, 64, 40, 64, 3}, "its frame is 48x64, not 40x64"},
        {"four components", tile(64, 64, JCS_CMYK), {64, 64, 64, 64, 3},
         "its frame has 4 components, not 3"},
        {"cut short", cut, {64, 64, 64, 64, 3}, "it does not end with its end marker"},
        {"a zero after its end", oneZero, {64, 64, 64, 64, 3}, ""},
        {"16 zeros after its end", zeros, {64, 64, 64, 64, 3}, ""},
        {"16 0xFF bytes after its end", ones, {64, 64, 64, 64, 3}, ""},
        {"cut short and filled", cutFilled, {64, 64, 64, 64, 3}, "it does not end with its end marker"},
        {"without its end marker", noEnd, {64, 64, 64, 64, 3}, "it does not end with its end marker"},
        {"half its end marker", halfEnd, {64, 64, 64, 64, 3}, "it does not end with its end marker"},
        {"cut before its frame", headerOnly, {64, 64, 64, 64, 3}, "it has no frame header"},
        {"not JPEG", std::vector<uint8_t>(100, 0x42), {64, 64, 64, 64, 3}, "it is not a JPEG stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(copiedJpegTileFault(c.bytes.data(), uint32_t(c.bytes.size()), c.shape), c.fault);
    }
}

}  // namespace
