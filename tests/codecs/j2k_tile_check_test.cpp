// JPEG 2000 tiles are held against the tile their file declares from their main header
// alone: whole tiles and edge tiles, stored padded or cut to the image, pass; a codestream
// of another size fails with both sizes, one whose header does not read is left to its
// decoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/j2k_tile_check.h"
#include "support/j2k_fixtures.h"

namespace {

std::vector<uint8_t> codestream(int width, int height, const std::string& options = "") {
    return j2kfix::compress(j2kfix::pattern(width, height, 3), "-n 2 " + options);
}

TEST(J2KTileCheck, CodestreamsAreTheirTileOrFailWithBothSizes) {
    const std::vector<uint8_t> whole = codestream(64, 64);
    const std::vector<uint8_t> junk(200, 0x42);
    const std::vector<uint8_t> headerCut(whole.begin(), whole.begin() + 30);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        int tileWidth, tileHeight, coverWidth, coverHeight;
        std::string said;  // "" when the tile passes
    } cases[] = {
        {"whole tile", whole, 64, 64, 64, 64, ""},
        {"edge tile stored padded", whole, 64, 64, 40, 24, ""},
        {"edge tile stored cut", codestream(40, 64), 64, 64, 40, 64, ""},
        {"bottom-right tile stored cut", codestream(40, 24), 64, 64, 40, 24, ""},
        // The image is what lies past the offset, not the reference grid's extent.
        {"image placed at an offset", codestream(64, 64, "-d 8,4"), 64, 64, 64, 64, ""},
        {"no tile size declared", codestream(96, 32), 0, 0, 0, 0, ""},
        {"smaller than its tile", codestream(32, 64), 64, 64, 64, 64,
         "JPEG 2000 tile codestream of 32x64 does not match the 64x64 tile of the file\n"},
        {"larger than its edge", codestream(48, 64), 64, 64, 40, 64,
         "JPEG 2000 tile codestream of 48x64 does not match the 64x64 tile of the file\n"},
        {"larger than its tile", codestream(64, 96), 64, 64, 64, 64,
         "JPEG 2000 tile codestream of 64x96 is larger than the 64x64 tile of the file\n"},
        {"not a codestream", junk, 64, 64, 64, 64, ""},
        {"cut inside its main header", headerCut, 64, 64, 64, 64, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        const bool fits = j2kCodestreamIsTile(c.bytes.data(), uint32_t(c.bytes.size()), c.tileWidth,
                                              c.tileHeight, c.coverWidth, c.coverHeight);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said);
        EXPECT_EQ(fits, c.said.empty());
    }
    EXPECT_EQ(j2kCodestreamSize(whole.data(), uint32_t(whole.size())), (vd_size{64, 64}));
    EXPECT_EQ(j2kCodestreamSize(junk.data(), uint32_t(junk.size())), (vd_size{0, 0}));
    EXPECT_EQ(j2kCodestreamSize(nullptr, 0), (vd_size{0, 0}));
}

}  // namespace
