/*
 * Tests the option logic behind the settings dialogs. OptionsPropertyBag supplies defaults and
 * range rules. The initial* functions choose where a dialog's starting values come from: the
 * filled bag, the settings object, or store keys named after the option plus "_" and the output
 * type's number. The apply* functions write the choices back to the bag, the keys or the settings
 * object. The file also covers the about page text, which links go to the system browser, and the
 * temporary file the page is written to.
 */
#include "app/logic/option_choices.h"

#include <gtest/gtest.h>

#include "core/output.h"

// A new bag reports unfilled and returns these defaults; the first set makes it filled.
// Subsampling outside 1 to 4 reads as the default 2.
TEST(OptionsPropertyBag, ReadRules) {
    OptionsPropertyBag bag;
    EXPECT_FALSE(bag.isFilled());
    EXPECT_EQ(bag.tileSize(), 256);
    EXPECT_EQ(bag.outputPathSel(), 3);
    EXPECT_EQ(bag.outputPath(), "");
    EXPECT_EQ(bag.j2kRatio(), 10);
    EXPECT_EQ(bag.quality(), 80);
    EXPECT_EQ(bag.subsampling(), 2);
    EXPECT_EQ(bag.outputColorspace(), 3);
    EXPECT_FALSE(bag.optimizedHuffman());
    EXPECT_TRUE(bag.useSourceTileSize());
    EXPECT_TRUE(bag.useSourceSampling());
    bag.set("Subsampling", 7);
    EXPECT_TRUE(bag.isFilled());
    EXPECT_EQ(bag.subsampling(), 2) << "outside 1 to 4 reads as 2";
    bag.set("Subsampling", 3);
    EXPECT_EQ(bag.subsampling(), 3);
}

// Where a dialog's JPEG options come from: the filled bag, else the settings object for
// the Options command (type 8), else the keys of the type.
TEST(OptionChoices, InitialJpegChoicesBySource) {
    vd_global s;
    s.setSubsampling(1);
    s.setOutputColorspace(3);
    juce::PropertySet store;
    store.setValue("SubSampling_11", 2);
    store.setValue("OutputColorspace_11", 4);
    store.setValue("OptimizedHuffman_11", true);
    store.setValue("SourceSampling_11", false);
    OptionsPropertyBag empty;

    // The store keys ending in _11 are the ones read for kOutputLvx, as the store setup shows.
    const JpegChoices fromKeys = initialJpegChoices(kOutputLvx, empty, &store, s);
    EXPECT_EQ(fromKeys.subsampling, 4) << "a stored 4:2:2 shows as 4:2:0";
    EXPECT_EQ(fromKeys.colourSpace, 4);
    EXPECT_TRUE(fromKeys.optimizedHuffman);
    EXPECT_FALSE(fromKeys.maintainSource);

    const JpegChoices fromSettings = initialJpegChoices(kSettingsObjectType, empty, &store, s);
    EXPECT_EQ(fromSettings.subsampling, 1);
    EXPECT_EQ(fromSettings.colourSpace, 3);

    // No store key carries kOutputLvp's number, so subsampling falls back to the settings object's
    // 1.
    const JpegChoices absentKeys = initialJpegChoices(kOutputLvp, empty, &store, s);
    EXPECT_EQ(absentKeys.subsampling, 1) << "the settings object's value when no key";

    OptionsPropertyBag bag;
    bag.set("Subsampling", 2);
    bag.set("OutputColorspace", 3);
    // A filled bag wins over the keys, and the same mapping turns the bag's 2 into 4.
    const JpegChoices fromBag = initialJpegChoices(kOutputLvx, bag, &store, s);
    EXPECT_EQ(fromBag.subsampling, 4);
    EXPECT_EQ(fromBag.colourSpace, 3);
}

// Each of the four types gets tiling, colour space, subsampling and Huffman keys under its own
// number. TileOutputFormat is stored only for the folder and LVX types. The bag keeps its other
// values and takes the dialog's, and the settings object keeps its colour space at 3.
TEST(OptionChoices, WhatEachOkWrites) {
    struct Case {
        int type;
        int tileFormat;
        bool formatStored;
    };
    const Case cases[] = {{kOutputFolder, kCompressionPng, true},
                          {kOutputLvx, kCompressionPng, true},
                          {kOutputLvp, kCompressionPng, false},
                          {kOutputSvsJpeg, kCompressionPng, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        vd_global s;
        juce::PropertySet store;
        OptionsPropertyBag bag;
        bag.set("OutputPath", "/out");
        AdvancedChoices choices;
        // The field order is subsampling, maintain source, optimized Huffman, colour space, as the
        // checks below read them back: 1, false, true, 4.
        choices.jpeg = {1, false, true, 4};
        choices.tileFormat = c.tileFormat;
        choices.tileSize = 512;
        choices.useSourceTileSize = false;
        applyAdvancedChoices(c.type, choices, bag, &store, s);
        const juce::String t(c.type);
        EXPECT_EQ(store.containsKey("TileOutputFormat_" + t), c.formatStored);
        if (c.formatStored) {
            EXPECT_EQ(store.getIntValue("TileOutputFormat_" + t), kCompressionPng);
        }
        EXPECT_EQ(store.getIntValue("OutputTiling_" + t), 512);
        EXPECT_FALSE(store.getBoolValue("SourceTile_" + t, true));
        EXPECT_EQ(store.getIntValue("OutputColorspace_" + t), 4);
        EXPECT_EQ(store.getIntValue("SubSampling_" + t), 1);
        EXPECT_TRUE(store.getBoolValue("OptimizedHuffman_" + t, false));
        // The bag keeps its other values and takes the dialog's.
        EXPECT_EQ(bag.outputPath(), "/out");
        EXPECT_EQ(bag.tileSize(), 512);
        EXPECT_EQ(bag.outputColorspace(), 4);
        EXPECT_EQ(s.getOutputColorspace(), 3) << "the settings object is not touched";
    }

    // The Options command's dialog writes the settings object and no key.
    vd_global s;
    juce::PropertySet store;
    // The settings object type writes subsampling 1, no source sampling, optimized Huffman and
    // colour space 4 into the settings object, and leaves the store empty.
    applyJpegChoices(kSettingsObjectType, {1, false, true, 4}, &store, s);
    EXPECT_EQ(s.getOutputColorspace(), 4);
    EXPECT_EQ(s.getSubsampling(), 1);
    EXPECT_FALSE(s.getUseSourceSubsampling());
    EXPECT_TRUE(s.getOptimizedHuffman());
    EXPECT_EQ(store.getAllProperties().size(), 0);
}

TEST(OptionChoices, AdvancedStartsFromTheKeysAndTilingKeepsAnUnofferedSize) {
    vd_global s;
    juce::PropertySet store;
    store.setValue("TileOutputFormat_0", kCompressionPng);
    store.setValue("OutputTiling_0", 480);
    OptionsPropertyBag bag;
    // Keys ending in _0 are the ones read for kOutputFolder. The stored 480 is not an offered
    // size, so the dialog starts at 256.
    const AdvancedChoices c = initialAdvancedChoices(kOutputFolder, bag, &store, s);
    EXPECT_EQ(c.tileFormat, kCompressionPng);
    EXPECT_EQ(c.tileSize, 256) << "sizes not offered show as 256";

    s.setPreferredTileSize(300);
    s.setInterpolation(3);
    // Applying unchanged tiling choices keeps 300 and interpolation 3, even though 300 is not an
    // offered size.
    applyTilingChoices(initialTilingChoices(s), s);
    EXPECT_EQ(s.getPreferredTileSize(), 300) << "OK without a click changes nothing";
    EXPECT_EQ(s.getInterpolation(), 3);
}

#include <filesystem>

#include "app/logic/about_page.h"

// The title carries the version passed in. Only URLs starting with http or https, in any letter
// case, open in the system browser; a leading space, file: and about: do not. Each
// TemporaryPageFile gets its own .htm path holding the page, and the file is removed when the
// object leaves scope.
TEST(AboutPage, PageLinksAndItsPrivateFile) {
    const juce::String page = buildAboutPage("2.4.3");
    EXPECT_TRUE(page.contains("<title>Lumivex Converter v2.4.3</title>"));
    EXPECT_TRUE(page.contains("href=\"https://"));
    for (const char* url : {"http://a.example/", "HTTPS://a.example/x", "Http:x"})
        EXPECT_TRUE(opensInSystemBrowser(url)) << url;
    for (const char* url : {"file:///tmp/lvabout-1.htm", "about:blank", " http://x"})
        EXPECT_FALSE(opensInSystemBrowser(url)) << url;

    std::string path;
    {
        TemporaryPageFile file;
        ASSERT_TRUE(file.write(page));
        path = file.path();
        EXPECT_EQ(std::filesystem::path(path).extension(), ".htm");
        EXPECT_EQ(juce::File(path).loadFileAsString(), page);
        TemporaryPageFile other;
        ASSERT_TRUE(other.write(page));
        EXPECT_NE(other.path(), path) << "every page gets a name of its own";
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << "removed when the dialog closes";
}
