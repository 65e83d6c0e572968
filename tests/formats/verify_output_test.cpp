/*
 * Tests the verifying output. Each kind of tile it is handed is accepted or refused, and a refusal
 * leaves its own error text. Once a base layer is set, tiles saved at that layer's level are
 * counted against the layer's tile grid, and finish reports a shortfall. Setting the base layer
 * again starts a new count, and addError appends to the text already held.
 */
#include "formats/verify_output.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/tile_fixtures.h"
#include "engine/zoom_layer.h"

namespace {

using tiletest::makePlane;
using tiletest::makeTile;
using tiletest::makeYCbCrTile;

// Pixel function for the fixtures: every sample is 100, whatever the coordinates.
int flat(int, int, int) { return 100; }

std::string textOf(vd_zoomoutput_base* out) {
    std::string t;
    return out->getErrorText(t);
}

// A YCbCr tile at the base level whose Cr plane is replaced by the given one.
vd_tile_ptr withCr(vd_container_ptr cr) {
    vd_tile_ptr tile = makeYCbCrTile(16, 16, 4, 0, 0, 0, flat);
    tile->setContainer(cr);
    return tile;
}

TEST(VerifyOutput, ChecksEveryTileKindWithItsOwnMessages) {
    vd_container_ptr emptyCr;
    // The Cr plane is created at 8 x 8 and then has its data freed, so the tile holds a sized Cr
    // container with no pixels.
    createImageContainer(&emptyCr);
    emptyCr->create(kPixelPlaneCr, 8, 8, false);
    emptyCr->freeData();
    struct Case {
        const char* name;
        vd_tile_ptr tile;
        bool accepted;
        std::string text;
    };
    const Case cases[] = {
        {"RGB", makeTile(kPixelRGB, 16, 16, 0, 0, 0, flat), true, ""},
        {"grey", makeTile(kPixelGrey, 16, 16, 0, 0, 0, flat), true, ""},
        {"48-bit RGB", makeTile(kPixelRGB48, 16, 16, 0, 0, 0, flat), true, ""},
        {"YCbCr", makeYCbCrTile(16, 16, 4, 0, 0, 0, flat), true, ""},
        {"no tile", nullptr, false, "Passed empty tile to save\n"},
        {"RGB without pixels", makeTile(kPixelRGB, 0, 0, 3, 4, 0, flat), false,
         "RGB Tile x=3,y=4,z=0 with zero width or height\n"},
        {"Cr without data", withCr(emptyCr), false, "Tried to save Cr tile with no data\n"},
    };
    // Each case gets a fresh output, so no error text carries over from one case into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vd_ptr<vd_zoomoutput_base> out;
        ASSERT_TRUE(createVerifyOutput(&out));
        EXPECT_EQ(out->saveTile(c.tile.get()), c.accepted);
        EXPECT_EQ(out->hasError(), !c.accepted);
        EXPECT_EQ(textOf(out), c.text);
    }
}

TEST(VerifyOutput, CountsTheBaseLevelOfEachRun) {
    vd_ptr<vd_zoom_layer> base;
    ASSERT_TRUE(createZoomLayer(&base));
    base->setMaxTileSize(256, 256);
    base->setMinTileSize(256, 256);
    base->setImageSize(600, 300);
    base->setTileSize(256, 256);
    // A width of 600 in 256-wide tiles needs 3 columns, and a height of 300 needs 2 rows, giving 3
    // * 2 = 6 expected tiles.
    ASSERT_EQ(base->getColumns(), 3);
    vd_ptr<vd_zoomoutput_base> out;
    ASSERT_TRUE(createVerifyOutput(&out));
    auto* verify = dynamic_cast<vd_verify_output*>(out.get());
    out->setBaseLayer(base);
    const int z = base->getLevelIndex();
    EXPECT_EQ(verify->getExpectedTiles(), 3 * 2);
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(out->saveTile(makeTile(kPixelRGB, 8, 8, i % 3, i / 3, z, flat)));
    // A tile one level above the base is accepted but left out of the count.
    EXPECT_TRUE(out->saveTile(makeTile(kPixelRGB, 8, 8, 0, 0, z + 1, flat))) << "not counted";
    EXPECT_TRUE(out->finish());
    EXPECT_FALSE(out->hasError());

    // Setting the base layer again resets the count to zero, so one saved tile of six falls short.
    out->setBaseLayer(base);
    EXPECT_EQ(verify->getCountedTiles(), 0);
    out->saveTile(makeTile(kPixelRGB, 8, 8, 0, 0, z, flat));
    EXPECT_TRUE(out->finish());
    EXPECT_TRUE(out->hasError());
    EXPECT_EQ(textOf(out), "Fewer tiles than expected");

    // Added text follows the shortfall message after a newline, and the whole text then ends with
    // "\nLoader Failure".
    out->addError("Tile 1,1 could not be read\n");
    EXPECT_EQ(textOf(out),
              "Fewer tiles than expected\nTile 1,1 could not be read\n\nLoader Failure");
    out->setBaseLayer(nullptr);
    EXPECT_NE(textOf(out).find("Pyramid base is invalid\n"), std::string::npos);
}

TEST(VerifyOutput, ExpectsEveryTileOfTheLargestLevels) {
    vd_ptr<vd_zoom_layer> base;
    ASSERT_TRUE(createZoomLayer(&base));
    base->setMaxTileSize(256, 256);
    base->setMinTileSize(256, 256);
    // 2000000000 / 256 is exactly 7812500 tiles per side, so the expected count is about 6.1e13,
    // which only fits a 64-bit count.
    base->setImageSize(2000000000, 2000000000);
    base->setTileSize(256, 256);
    vd_ptr<vd_zoomoutput_base> out;
    ASSERT_TRUE(createVerifyOutput(&out));
    auto* verify = dynamic_cast<vd_verify_output*>(out.get());
    out->setBaseLayer(base);
    EXPECT_EQ(verify->getExpectedTiles(), int64_t(7812500) * 7812500);
    out->saveTile(makeTile(kPixelRGB, 8, 8, 0, 0, base->getLevelIndex(), flat));
    EXPECT_TRUE(out->finish());
    EXPECT_EQ(textOf(out), "Fewer tiles than expected");
}

}  // namespace
