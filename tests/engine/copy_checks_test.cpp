// Stored tiles checked ahead of their copy, on threads of their own: handed back in the
// order they were added whatever the thread count, each with its fault found.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/copy_checks.h"
#include "support/jpeg_fixtures.h"

namespace {

vd_ptr<vd_raw_tile> rawTile(const std::vector<uint8_t>& bytes) {
    vd_ptr<vd_raw_tile> raw;
    EXPECT_TRUE(createRawTile(&raw));
    EXPECT_TRUE(raw->allocate(uint32_t(bytes.size()), 64, 64));
    std::copy(bytes.begin(), bytes.end(), raw->getData());
    return raw;
}

TEST(CopyChecks, TilesComeBackInOrderWithTheirFaults) {
    lv_test::JpegSpec spec;
    spec.width = spec.height = 64;
    const std::vector<uint8_t> whole = lv_test::makeJpeg(spec);
    const std::vector<uint8_t> broken = lv_test::damagedTile(whole, "end marker inside the data");
    vd_copied_tile_shape shape;
    shape.width = shape.height = shape.coverWidth = shape.coverHeight = 64;
    shape.components = 3;
    for (int threads : {0, 1, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        vd_copy_checks checks(threads);
        EXPECT_GT(checks.ahead(), size_t(threads));
        const int count = 200;
        for (int i = 0; i < count; ++i) {
            vd_checked_tile tile;
            tile.x = i;
            // Every seventh is damaged, every 50th could not be read.
            if (i % 50 != 49)
                tile.raw = rawTile(i % 7 == 3 ? broken : whole);
            tile.shape = shape;
            checks.add(tile);
        }
        EXPECT_EQ(checks.waiting(), size_t(count));
        for (int i = 0; i < count; ++i) {
            vd_checked_tile tile;
            ASSERT_TRUE(checks.take(&tile));
            EXPECT_EQ(tile.x, i);
            EXPECT_EQ(!tile.raw, i % 50 == 49);
            const bool damaged = tile.raw && i % 7 == 3;
            EXPECT_EQ(tile.fault.empty(), !damaged) << i << ": " << tile.fault;
            if (damaged)
                EXPECT_EQ(tile.fault, "it does not decode (Corrupt JPEG data: premature end of "
                                      "data segment)");
        }
        vd_checked_tile none;
        EXPECT_FALSE(checks.take(&none));
    }
}

TEST(CopyChecks, TilesNotTakenAreDroppedWithTheChecks) {
    lv_test::JpegSpec spec;
    const std::vector<uint8_t> whole = lv_test::makeJpeg(spec);
    vd_copied_tile_shape shape;
    shape.width = shape.coverWidth = spec.width;
    shape.height = shape.coverHeight = spec.height;
    shape.components = 3;
    vd_copy_checks checks(3);
    for (int i = 0; i < 100; ++i) {
        vd_checked_tile tile;
        tile.raw = rawTile(whole);
        tile.shape = shape;
        checks.add(tile);
    }
    vd_checked_tile first;
    EXPECT_TRUE(checks.take(&first));
    EXPECT_EQ(first.fault, "");
}  // the checks end here with 99 tiles waiting

TEST(CopyChecks, ATileMustBeCodedInTheColourSpaceItsLevelDeclares) {
    // The colour space is the one every decoder takes the tile to be in: the library's
    // reading of the JFIF and Adobe segments and the component ids. A JFIF segment makes
    // components named R, G and B YCbCr.
    struct Case {
        const char* name;
        J_COLOR_SPACE stored;
        bool jfif;
        int ids[3];
        int decided;
    } cases[] = {
        {"YCbCr under JFIF", JCS_YCbCr, true, {-1, -1, -1}, JCS_YCbCr},
        {"YCbCr without markers", JCS_YCbCr, false, {-1, -1, -1}, JCS_YCbCr},
        {"ids 0, 1, 2 without markers", JCS_YCbCr, false, {0, 1, 2}, JCS_YCbCr},
        {"RGB under an Adobe segment", JCS_RGB, false, {-1, -1, -1}, JCS_RGB},
        {"named R, G and B under JFIF", JCS_YCbCr, true, {'R', 'G', 'B'}, JCS_YCbCr},
        {"named R, G and B without markers", JCS_YCbCr, false, {'R', 'G', 'B'}, JCS_RGB},
    };
    vd_ptr<vd_TIFFJPEGTileDecoder> decoder;
    decoder.attach(createTIFFJPEGTileDecoder());
    vd_copied_tile_shape shape;
    shape.width = shape.height = shape.coverWidth = shape.coverHeight = 64;
    shape.components = 3;
    shape.colourSpace = JCS_YCbCr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lv_test::JpegSpec spec;
        spec.width = spec.height = 64;
        spec.stored = c.stored;
        spec.jfif = c.jfif;
        std::copy(c.ids, c.ids + 3, spec.ids);
        const std::vector<uint8_t> tile = lv_test::makeJpeg(spec);
        ASSERT_FALSE(tile.empty());
        EXPECT_EQ(jpegStreamColourSpace(tile.data(), uint32_t(tile.size())), c.decided);
        const std::string fault =
            copiedTileFault(*decoder, tile.data(), uint32_t(tile.size()), shape);
        EXPECT_EQ(fault, c.decided == JCS_YCbCr ? ""
                                                : "it is coded as RGB, not YCbCr as its level");
    }
    // A grey tile of a grey level.
    lv_test::JpegSpec grey;
    grey.input = grey.stored = JCS_GRAYSCALE;
    grey.width = grey.height = 64;
    const std::vector<uint8_t> tile = lv_test::makeJpeg(grey);
    shape.components = 1;
    shape.sampling = {};
    shape.colourSpace = JCS_GRAYSCALE;
    EXPECT_EQ(copiedTileFault(*decoder, tile.data(), uint32_t(tile.size()), shape), "");
}

}  // namespace
