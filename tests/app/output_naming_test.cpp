/*
 * Tests resolveOutputName, which builds an output's base path and extension from the input path,
 * output type, optional scan and focal-plane indexes and an optional output folder. When an entry
 * of the kind the type needs is taken, it adds the lowest free ".N" conflict number. With take
 * left on, it claims the name at once by creating a folder or an empty file. Concurrent requests
 * for one input must each end up with their own output. outputConflictMessage reports the name a
 * conflict led to.
 */
#include "app/logic/choice/output_naming.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/output.h"
#include "scratch_folder.h"

namespace fs = std::filesystem;

namespace {

TEST(OutputNaming, NeverOverwritesAndNamesByOutputType) {
    struct Case {
        const char* label;
        // Entries made first in the input's folder: a trailing "/" makes a folder.
        std::vector<const char*> existing;
        int type;
        bool hasScan;
        int scan;
        bool hasFocus;
        int focus;
        const char* base;  // relative to the input's folder
        const char* extension;
        int conflict;
    };
    // The conflict number is the lowest free one, so with a and a.2 taken the result is a.1. A
    // scan index of 2 adds ".3", and scan 0 with focus 3 gives "a.1_Z3". A focal-plane suffix
    // comes before the conflict number. TIFF skips the conflict test, and verify adds no suffix
    // and no number.
    const Case cases[] = {
        {"free folder name", {}, kOutputFolder, false, 0, false, 0, "a", "", 0},
        {"taken folder", {"a/"}, kOutputFolder, false, 0, false, 0, "a.1", "", 1},
        {"two taken folders", {"a/", "a.1/"}, kOutputFolder, false, 0, false, 0, "a.2", "", 2},
        {"a gap is filled", {"a/", "a.2/"}, kOutputFolder, false, 0, false, 0, "a.1", "", 1},
        {"PNG folder", {"a/"}, kOutputFolderPng, false, 0, false, 0, "a.1", "", 1},
        {"a file takes a folder name", {"a"}, kOutputFolder, false, 0, false, 0, "a.1", "", 1},
        {"LVX file", {}, kOutputLvx, false, 0, false, 0, "a", ".lvx", 0},
        {"taken LVX file", {"a.lvx", "a.1.lvx"}, kOutputLvx, false, 0, false, 0, "a.2", ".lvx", 2},
        {"LVX-PNG file", {"a.lvx"}, kOutputLvxPng, false, 0, false, 0, "a.1", ".lvx", 1},
        {"LVP file", {"a.lvp"}, kOutputLvp, false, 0, false, 0, "a.1", ".lvp", 1},
        {"a folder takes a file name", {"a.lvx/"}, kOutputLvx, false, 0, false, 0, "a.1", ".lvx", 1},
        {"a folder output ignores files", {"a.lvx"}, kOutputFolder, false, 0, false, 0, "a", "", 0},
        {"SVS", {"a.svs"}, kOutputSvsLzw, false, 0, false, 0, "a.1", ".svs", 1},
        {"Leica", {}, kOutputLeicaScn, false, 0, false, 0, "a", ".scn", 0},
        {"type 14 is named like LVX", {"a.lvx"}, 14, false, 0, false, 0, "a.1", ".lvx", 1},
        {"TIFF skips the conflict test", {"a/", "a"}, kOutputTiff, false, 0, false, 0, "a", "", 0},
        {"scan suffix", {}, kOutputLvx, true, 2, false, 0, "a.3", ".lvx", 0},
        {"scan and focal plane", {}, kOutputLvx, true, 0, true, 3, "a.1_Z3", ".lvx", 0},
        {"focal plane alone", {"a_Z-2/"}, kOutputFolder, false, 0, true, -2, "a_Z-2.1", "", 1},
        {"verify takes no suffix and no number", {"a/"}, kOutputVerify, true, 1, true, 2, "a", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchFolder scratch;
        // A trailing "/" makes a folder of that name; anything else makes a file.
        for (const std::string entry : c.existing) {
            if (entry.back() == '/')
                scratch.folder(entry.substr(0, entry.size() - 1));
            else
                scratch.file(entry);
        }
        OutputNameRequest request;
        request.inputPath = scratch.at("a.tif");
        request.outputType = c.type;
        request.hasScan = c.hasScan;
        request.scanIndex = c.scan;
        request.hasFocus = c.hasFocus;
        request.focusIndex = c.focus;
        const OutputName name = resolveOutputName(request);
        ASSERT_TRUE(name.ok) << name.message;
        EXPECT_EQ(name.base, scratch.at(c.base));
        EXPECT_EQ(name.extension, c.extension);
        EXPECT_EQ(name.conflictNumber, c.conflict);
        // The name is taken at once: a folder for the folder types, an empty file for the
        // files this program writes; nothing for the others.
        const fs::path made(name.base + name.extension);
        if (c.type == kOutputFolder || c.type == kOutputFolderPng) {
            EXPECT_TRUE(fs::is_directory(made));
        } else if (c.type == kOutputLvx || c.type == kOutputLvxPng || c.type == kOutputLvp) {
            EXPECT_TRUE(fs::is_regular_file(made) && fs::file_size(made) == 0);
        } else if (c.existing.empty()) {
            EXPECT_FALSE(fs::exists(made));
        }
    }
}

// Twenty threads resolve the same input at once, and every result must be distinct and non-empty.
// An empty entry would mean a failed resolve, so this shows that each run claims a name the others
// then avoid. Both the folder and the LVX type are tried.
TEST(OutputNaming, RunsStartedTogetherNeverShareAnOutput) {
    for (const int type : {kOutputFolder, kOutputLvx}) {
        ScratchFolder scratch;
        constexpr int kRuns = 20;
        std::vector<std::string> names(kRuns);
        std::vector<std::thread> runs;
        for (int i = 0; i < kRuns; ++i)
            runs.emplace_back([&, i] {
                OutputNameRequest request;
                request.inputPath = scratch.at("a.jpg");
                request.outputType = type;
                const OutputName name = resolveOutputName(request);
                if (name.ok)
                    names[i] = name.base + name.extension;
            });
        for (auto& t : runs)
            t.join();
        const std::set<std::string> distinct(names.begin(), names.end());
        EXPECT_EQ(distinct.size(), size_t(kRuns)) << type;
        EXPECT_EQ(distinct.count(""), 0u);
    }
}

TEST(OutputNaming, OutputFolderAndFolderInputs) {
    ScratchFolder scratch;
    const std::string out = scratch.folder("out");

    // Planned only: the same name is asked for again below.
    OutputNameRequest request;
    // With take off nothing is created, so the same request can resolve to the same name again
    // further down.
    request.take = false;
    request.inputPath = scratch.at("in/photo.v2.jpg");
    request.outputFolder = out;
    OutputName name = resolveOutputName(request);
    ASSERT_TRUE(name.ok);
    // The output folder replaces the input's folder, and only the last extension is dropped, so
    // photo.v2.jpg becomes photo.v2.
    EXPECT_EQ(name.base, out + "/photo.v2");

    // A separator already there is not doubled.
    request.outputFolder = out + "/";
    EXPECT_EQ(resolveOutputName(request).base, out + "/photo.v2");

    // A pyramid-folder input keeps its whole name.
    request.inputPath = scratch.at("in/slide.pyr") + "/";
    request.outputType = kOutputLvx;
    request.folderInput = true;
    name = resolveOutputName(request);
    EXPECT_EQ(name.base, out + "/slide.pyr");
    EXPECT_EQ(name.extension, ".lvx");

    // A relative input named without a folder stays relative.
    OutputNameRequest relative;
    relative.take = false;
    relative.inputPath = "photo.jpg";
    EXPECT_EQ(resolveOutputName(relative).base, "photo");

    // An output folder that does not exist makes the request fail with a message naming that
    // folder.
    request.outputFolder = scratch.at("gone");
    name = resolveOutputName(request);
    EXPECT_FALSE(name.ok);
    EXPECT_EQ(name.message, "Output path " + scratch.at("gone") + " does not exist!");
}

TEST(OutputNaming, ConflictMessageNamesTheNewOutput) {
    OutputName name;
    name.base = "/d/a.2";
    name.extension = ".lvx";
    name.conflictNumber = 2;
    // The message is built from the base followed by the extension, so it names the full renamed
    // output.
    EXPECT_EQ(outputConflictMessage(name), "Output name conflict - changed to /d/a.2.lvx");
}

}  // namespace
