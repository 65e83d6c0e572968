// Stored tiles checked ahead of their copy, on threads of their own: handed back in the
// order they were added whatever the thread count, each with its fault found.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/output.h"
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

// The shape of a whole colour tile of side pixels.
vd_copied_tile_shape wholeShape(int side) {
    vd_copied_tile_shape shape;
    shape.width = shape.height = shape.coverWidth = shape.coverHeight = side;
    shape.components = 3;
    return shape;
}

TEST(CopyChecks, TilesComeBackInOrderWithTheirFaults) {
    lv_test::JpegSpec spec;
    spec.width = spec.height = 64;
    const std::vector<uint8_t> whole = lv_test::makeJpeg(spec);
    const std::vector<uint8_t> broken = lv_test::damagedTile(whole, "end marker inside the data");
    vd_copied_tile_shape shape = wholeShape(64);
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

// Tiles added unread are read on the thread that checks them, and come back in their order;
// one that copies comes back ending at its end marker, whatever followed it.
TEST(CopyChecks, TilesAddedUnreadAreReadByTheChecks) {
    lv_test::JpegSpec spec;
    spec.width = spec.height = 64;
    const std::vector<uint8_t> whole = lv_test::makeJpeg(spec);
    std::vector<uint8_t> filled = whole;
    filled.resize(whole.size() + 5000, 0);
    vd_copied_tile_shape shape = wholeShape(64);
    for (int threads : {0, 1, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        vd_copy_checks checks(threads);
        checks.setReader([&](vd_checked_tile& tile) {
            if (tile.x % 9 != 8) {
                tile.raw = rawTile(tile.x % 2 ? filled : whole);
                tile.raw->setType(kCompressionJpeg);
            }
            tile.shape = shape;
        });
        const int count = 120;
        for (int i = 0; i < count; ++i) {
            vd_checked_tile tile;
            tile.x = i;
            tile.unread = true;
            checks.add(tile);
        }
        for (int i = 0; i < count; ++i) {
            vd_checked_tile tile;
            ASSERT_TRUE(checks.take(&tile));
            EXPECT_EQ(tile.x, i);
            EXPECT_FALSE(tile.unread);
            ASSERT_EQ(!tile.raw, i % 9 == 8);
            if (!tile.raw)
                continue;
            EXPECT_EQ(tile.fault, "");
            EXPECT_EQ(tile.raw->getSize(), whole.size());
            EXPECT_TRUE(tile.raw->endsAtItsEndMarker());
        }
    }
}

// The checks' threads also run ranges of work: every item once, whatever the thread count.
TEST(CopyChecks, RangesCoverEveryItemOnce) {
    for (int threads : {0, 1, 4}) {
        vd_copy_checks checks(threads);
        for (size_t count : {size_t(0), size_t(1), size_t(31), size_t(32), size_t(4099)}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, " << count << " items");
            std::vector<std::atomic<int>> seen(count);
            checks.runInRanges(count, [&](size_t from, size_t to) {
                for (size_t i = from; i < to; ++i)
                    seen[i].fetch_add(1);
            });
            for (size_t i = 0; i < count; ++i)
                ASSERT_EQ(seen[i].load(), 1) << i;
        }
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
    vd_copied_tile_shape shape = wholeShape(64);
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
