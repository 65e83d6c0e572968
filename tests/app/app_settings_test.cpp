/*
 * Tests the settings layer: how loadGlobalSettings fills the settings object from an empty or
 * partial store, how settings survive a save to the XML file and a fresh open, how thread counts
 * follow from the processor count, how input names are routed to readers and accepted by the drop
 * filter and the Open chooser, which output-panel controls each output type shows and stores, and
 * how libtiff messages become log lines. Most tests are tables of cases run in a loop, each under
 * SCOPED_TRACE so a failure names its case.
 */
#include "app/logic/app_settings.h"

#include "app/logic/choice/reader_choice.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <set>

#include "app/logic/libtiff_messages.h"
#include "app/logic/log_queue.h"
#include "app/logic/output_panel.h"
#include "core/output.h"
#include "scratch_folder.h"

// Each case starts from an empty PropertySet holding only its listed keys. A stored Quality of 90
// also raises the maximum to 90. A MaxQuality of 120 is capped at 100 while the quality stays 80.
// Subsampling 3 (rotated 4:2:2) is not applied and leaves 4, but Subsampling 1 (4:4:4) is.
TEST(AppSettings, FirstStartDefaultsAndStoredValues) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, int>> stored;
        int quality, maxQuality, subsampling;
    };
    const Case cases[] = {
        {"no settings file", {}, 80, 80, 4},
        {"maximum follows the quality", {{"Quality", 90}}, 90, 90, 4},
        {"maximum capped at 100", {{"MaxQuality", 120}}, 80, 100, 4},
        {"4:2:2 rotated is not applied", {{"Subsampling", 3}}, 80, 80, 4},
        {"4:4:4 is applied", {{"Subsampling", 1}}, 80, 80, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        juce::PropertySet store;
        for (const auto& [key, value] : c.stored)
            store.setValue(key, value);
        vd_global s;
        loadGlobalSettings(store, s);
        EXPECT_EQ(s.getQuality(), c.quality);
        EXPECT_EQ(s.getMaxQuality(), c.maxQuality);
        EXPECT_EQ(s.getSubsampling(), c.subsampling);
        // The remaining defaults are checked only in the case with nothing stored.
        if (c.stored.empty()) {
            EXPECT_EQ(s.getJ2KQuality(), 80);
            EXPECT_TRUE(s.getUseSourceSubsampling());
            EXPECT_FALSE(s.getOptimizedHuffman());
            EXPECT_EQ(s.getOutputColorspace(), 3);
            EXPECT_TRUE(s.getUseSourceTileSize());
            EXPECT_EQ(s.getPreferredTileSize(), 256);
            EXPECT_EQ(s.getInterpolation(), 2);
        }
    }
}

// Every value set here differs from its first-start default, so a key that is lost on save or load
// shows up as a failure.
TEST(AppSettings, SettingsFileRoundTrip) {
    ScratchFolder scratch;
    juce::PropertiesFile::Options options = settingsFileOptions();
    const juce::File file(scratch.at("VD_LumivexFree.xml"));
    {
        // The inner scope destroys this PropertiesFile before the file is read back, so the second
        // open sees only what save() wrote.
        juce::PropertiesFile store(file, options);
        vd_global s;
        s.setQuality(65);
        s.setMaxQuality(95);
        s.setSubsampling(1);
        s.setUseSourceSubsampling(false);
        s.setOptimizedHuffman(true);
        s.setOutputColorspace(4);
        s.setUseSourceTileSize(false);
        s.setPreferredTileSize(512);
        s.setInterpolation(3);
        s.setJ2KQuality(45);
        saveGlobalSettings(store, s, kOutputLvx);
        ASSERT_TRUE(store.save());
    }
    // Checking the raw XML proves that each key is written under its own name attribute, including
    // OutputType, which is passed to saveGlobalSettings apart from the settings object.
    const juce::String xml = file.loadFileAsString();
    EXPECT_TRUE(xml.contains("<PROPERTIES>"));
    for (const char* key : {"OutputType", "Quality", "J2KQuality", "MaxQuality", "Subsampling",
                            "SourceSubsampling", "PreferredTileSize", "UseSourceTileSize",
                            "OutputColorspace", "Interpolation", "OptimizedHuffman"})
        EXPECT_TRUE(xml.contains(juce::String("name=\"") + key + "\"")) << key;

    juce::PropertiesFile store(file, options);
    // OutputType is read straight from the store because loadGlobalSettings does not return the
    // output type.
    EXPECT_EQ(store.getIntValue("OutputType"), kOutputLvx);
    vd_global s;
    loadGlobalSettings(store, s);
    EXPECT_EQ(s.getQuality(), 65);
    EXPECT_EQ(s.getMaxQuality(), 95);
    EXPECT_EQ(s.getSubsampling(), 1);
    EXPECT_FALSE(s.getUseSourceSubsampling());
    EXPECT_TRUE(s.getOptimizedHuffman());
    EXPECT_EQ(s.getOutputColorspace(), 4);
    EXPECT_FALSE(s.getUseSourceTileSize());
    EXPECT_EQ(s.getPreferredTileSize(), 512);
    EXPECT_EQ(s.getInterpolation(), 3);
    EXPECT_EQ(s.getJ2KQuality(), 45);
}

TEST(AppSettings, ThreadCountsFromProcessors) {
    struct Case {
        int processors;
        bool useThreads;
        int loaders, encoders;
    };
    // One processor turns threads off, with 0 loaders and 0 encoders. With 2, 8 and 64 processors
    // the loaders are half the count (1, 4, 32) and the encoders are 2, 6 and 12.
    const Case cases[] = {{1, false, 0, 0}, {2, true, 1, 2}, {8, true, 4, 6}, {64, true, 32, 12}};
    for (const Case& c : cases) {
        vd_global s;
        applyProcessorThreadCounts(s, c.processors);
        EXPECT_EQ(s.getUseThreads(), c.useThreads) << c.processors;
        EXPECT_EQ(s.getLoaderThreads(), c.loaders) << c.processors;
        EXPECT_EQ(s.getEncoderThreads(), c.encoders) << c.processors;
    }
}

TEST(AppSettings, DropsAreTakenForRoutedNamesAndFolders) {
    ScratchFolder scratch;
    const std::string folder = scratch.folder("pyramid");
    const std::string text = scratch.file("notes.txt");
    // An upper-case extension is accepted. A .bin name counts when it carries the NxNxN pattern.
    EXPECT_TRUE(isInterestedInPaths({"/x/A.JPG"}));
    EXPECT_TRUE(isInterestedInPaths({"/x/scan_3x10x10.bin"}));
    // A text file alone is refused, but a selection that also holds a folder is taken as a whole.
    EXPECT_FALSE(isInterestedInPaths({text.c_str()}));
    EXPECT_TRUE(isInterestedInPaths({text.c_str(), folder.c_str()}));
    // The pattern string is compared whole, so the order of extensions is part of what is tested.
    EXPECT_EQ(openFilePatterns(),
              "*.jpg;*.tif;*.tiff;*.bmp;*.png;*.jpeg;*.aci;*.jp2;*.lvp;*.lvx;*.ppm;*.bin;*.svs");
}

// One name for every way the reader choice routes a file: the reader it asks first, the
// drop filter taking the name alone (in any case), and the Open chooser showing it.
TEST(AppSettings, EveryRoutedNameCanBeDroppedAndOpened) {
    struct Case {
        const char* name;
        const char* firstReader;
    };
    // Names that go through the slide reader include .lvx, .svs, .tif and .tiff.
    const Case cases[] = {
        {"m.aci", "aci"},       {"j.jp2", "j2k"},      {"p.lvp", "lvp"},
        {"s.lvx", "slide"},     {"a.jpg", "jpeg"},     {"a.jpeg", "jpeg"},
        {"s.svs", "slide"},     {"t.tif", "slide"},    {"t.tiff", "slide"},
        {"a.png", "png"},       {"a.bmp", "bmp"},      {"a.ppm", "ppm"},
        {"x_3x10x10.bin", "raw"},
    };
    ScratchFolder scratch;
    const juce::WildcardFileFilter chooser(openFilePatterns(), "*", "Open");
    std::set<InputKind> kinds;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratch.file(c.name);
        kinds.insert(inputKindOf(path));

        std::string asked;
        // Only the first reader asked is kept, because the later fallbacks would otherwise
        // overwrite it. Returning false makes each stub look like a reader that refused the file.
        auto note = [&asked](const char* reader) {
            if (asked.empty())
                asked = reader;
            return false;
        };
        ReaderFactories f;
        f.openACITileLoader = [&](const std::string&, vd_ptr<vd_tileloader_base>*) { return note("aci"); };
        f.createJ2KLoader = [&](vd_stream*, vd_ptr<vd_loader_base>*) { return note("j2k"); };
        f.createLVPTileLoader = [&](vd_stream*, vd_ptr<vd_tileloader_base>*, std::string*) {
            return note("lvp");
        };
        f.openSVSTileLoader = [&](vd_stream*, vd_ptr<vd_tileloader_base>*, std::string*, bool*) {
            return note("slide");
        };
        f.createJPEGLoader = [&](vd_stream*, vd_ptr<vd_loader_base>*) { return note("jpeg"); };
        f.createTIFFLoader = [&](vd_stream*, vd_ptr<vd_loader_base>*) { return note("tiff"); };
        f.createPNGLoader = [&](vd_stream*, vd_ptr<vd_loader_base>*) { return note("png"); };
        f.createBMPLoader = [&](vd_stream*, vd_ptr<vd_loader_base>*) { return note("bmp"); };
        f.createPPMLoader = [&](vd_stream*, vd_ptr<vd_loader_base>*) { return note("ppm"); };
        f.createNASAStripLoader = [&](vd_stream*, int, int, vd_ptr<vd_stripLoader_base>*) {
            return note("raw");
        };
        OpenedReaders readers;
        // The readers are left empty, since every factory stub fails.
        chooseReaders(path, kOutputLvx, f, &readers);
        EXPECT_EQ(asked, c.firstReader);

        EXPECT_TRUE(isInterestedInPaths({path.c_str()}));
        // The drop filter must also accept the upper-cased path, so routing by name is
        // case-insensitive.
        EXPECT_TRUE(isInterestedInPaths({juce::String(path).toUpperCase()}));
        EXPECT_TRUE(chooser.isFileSuitable(juce::File(path)));
    }
    // The table above reaches every kind the choice routes by name.
    std::set<InputKind> routed;
    // Comparing the kinds this table reaches with every routedExtensions entry makes the test fail
    // when an extension is routed without a row here.
    for (const RoutedExtension& r : routedExtensions())
        routed.insert(r.kind);
    EXPECT_EQ(kinds, routed);

    // The refused names are an unknown extension, a name whose last extension is .txt after .svs,
    // and a bare name that equals an extension but has no dot.
    for (const char* other : {"notes.txt", "a.gif", "a.svs.txt", "svs"}) {
        SCOPED_TRACE(other);
        const std::string path = scratch.file(other);
        EXPECT_EQ(inputKindOf(path), InputKind::kNone);
        EXPECT_FALSE(isInterestedInPaths({path.c_str()}));
        EXPECT_FALSE(chooser.isFileSuitable(juce::File(path)));
    }
}

TEST(OutputPanel, ControlsShownPerType) {
    struct Case {
        int type;
        bool tileFormat, path, quality, tileSize, advanced;
        int qualityMax;
        const char* label;
    };
    // Only the JPEG 2000 type allows a quality of up to 200, labelled as a compression ratio. The
    // verify type shows no controls at all.
    const Case cases[] = {
        {kOutputFolder, true, true, true, false, true, 100, "JPEG Compression Quality:"},
        {kOutputLvx, true, true, true, false, true, 100, "JPEG Compression Quality:"},
        {kOutputLvp, false, true, true, false, true, 100, "JPEG Compression Quality:"},
        {kOutputVerify, false, false, false, false, false, 100, ""},
        {kOutputSvsJpeg2000, false, true, true, false, true, 100, "JPEG 2000 Compression Quality"},
        {kOutputLeicaScn, false, true, true, false, true, 100, "JPEG Compression Quality"},
        {kOutputFolderPng, false, true, false, true, false, 100, ""},
        {kOutputJpeg2000, false, true, true, true, false, 200, "JPEG 2000 Compression Ratio"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const OutputPanel p = outputPanelFor(c.type);
        EXPECT_EQ(p.tileFormatShown, c.tileFormat);
        EXPECT_EQ(p.pathShown, c.path);
        EXPECT_EQ(p.qualityShown, c.quality);
        EXPECT_EQ(p.tileSizeShown, c.tileSize);
        EXPECT_EQ(p.advancedShown, c.advanced);
        // The maximum and the label are checked only for types that show the quality control.
        if (c.quality) {
            EXPECT_EQ(p.qualityMax, c.qualityMax);
            EXPECT_EQ(p.qualityLabel, c.label);
        }
    }
    // The LVX PNG type reads and writes the keys of kOutputSvsLzw.
    EXPECT_EQ(outputPanelFor(kOutputLvxPng).keyType, kOutputSvsLzw);
}

TEST(OutputPanel, VisibleControlsAreStoredUnderTheTypesKeys) {
    juce::PropertySet store;
    OutputControlValues values;
    values.quality = 72;
    // Keys take the output type number as a suffix. For the LVX type (11) only the quality is
    // stored, because its tiling control is hidden.
    storeOutputControls(store, kOutputLvx, values);
    EXPECT_EQ(store.getIntValue("OutputQuality_11"), 72);
    EXPECT_FALSE(store.containsKey("OutputTiling_11")) << "hidden controls store nothing";

    values.tileSize = 512;
    values.sourceTile = false;
    storeOutputControls(store, kOutputVerify, values);
    storeOutputControls(store, 8, values);
    // The store still holds only the LVX quality key, so verify and type 8 added nothing.
    EXPECT_EQ(store.getAllProperties().size(), 1) << "verify and type 8 store nothing";

    // For the JPEG 2000 type (12) both the tile size and the source-tile flag are stored.
    storeOutputControls(store, kOutputJpeg2000, values);
    EXPECT_EQ(store.getIntValue("OutputTiling_12"), 512);
    EXPECT_FALSE(store.getBoolValue("SourceTile_12", true));
    // With no TileOutputFormat_0 key the folder type reads as JPEG. Once the key is set, its value
    // is returned.
    EXPECT_EQ(storedTileFormat(&store, kOutputFolder), kCompressionJpeg);
    store.setValue("TileOutputFormat_0", kCompressionPng);
    EXPECT_EQ(storedTileFormat(&store, kOutputFolder), kCompressionPng);
}

namespace {

// Packs the variadic arguments into a va_list for formatLibTiffMessage and ends the list after the
// call.
juce::String formatted(const char* format, ...) {
    va_list args;
    va_start(args, format);
    juce::String line = formatLibTiffMessage(format, args);
    va_end(args);
    return line;
}

// Passes a module name that does not appear in the expected line, so the handler leaves the module
// out of the text.
void handle(const char* format, ...) {
    va_list args;
    va_start(args, format);
    libTiffMessageHandler("module", format, args);
    va_end(args);
}

}  // namespace

TEST(LibTiffMessages, BecomeLogLinesOfLevelZero) {
    // Each message gains a "LibTiff:" prefix and a trailing newline.
    EXPECT_EQ(formatted("%s: bad tag %d", "x.tif", 270), "LibTiff:x.tif: bad tag 270\n");
    const std::string longText(2000, 'a');
    const juce::String cut = formatted("%s", longText.c_str());
    // A 2000-character message is cut to 511 characters in all and still ends with the newline.
    EXPECT_EQ(cut.length(), 511);
    EXPECT_TRUE(cut.startsWith("LibTiff:aaa"));
    EXPECT_TRUE(cut.endsWith("a\n"));

    LogQueue::clear();
    // The threshold is set to 0 so that this level-zero line is queued; it is set back to 1 at the
    // end.
    LogQueue::setThreshold(0);
    handle("unknown field with tag %u", 65000u);
    juce::String line;
    ASSERT_TRUE(popLogLine(line));
    EXPECT_EQ(line, "LibTiff:unknown field with tag 65000\n");
    LogQueue::setThreshold(1);
}
