// The converter's driver writing into a pyramid folder: the same files whatever the
// threads, and a destination that cannot be made fails the run.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/global.h"
#include "engine/lumivexer.h"
#include "folder_fixtures.h"
#include "formats/lumivex_output.h"
#include "support/new_object.h"
#include "support/synthetic_loaders.h"
#include "support/thread_settings.h"

namespace {

using foldertest::filesUnder;
using foldertest::readBytes;
using foldertest::readText;
using foldertest::ScratchFolder;
using lv_test::make;
namespace fs = std::filesystem;

class FolderDriverTest : public lv_test::ThreadSettingsTest {
protected:
    void threads(int loaders, int encoders, bool use) {
        global_->setLoaderThreads(loaders);
        global_->setEncoderThreads(encoders);
        global_->setUseThreads(use);
    }
    // One run of a fresh driver into a fresh folder output at path.
    bool convert(const std::string& path, bool planes, vd_ptr<vd_zoomoutput_base>* out) {
        auto source = make<synthetic::TileLoader>(vd_size{1000, 700}, vd_size{256, 256});
        source->ycbcr = planes;
        source->subsampling = kSubsampling420;
        EXPECT_TRUE(createLumivexOutput(out));
        (*out)->setUseSaverThreads(global_->getUseThreads());
        vd_ptr<vd_lumivexer> d;
        createLumivexer(&d);
        d->setOutput(out->get());
        d->setQuality(60);
        d->setMaxQuality(80);
        // The result is the driver's own answer. The two zeros and the empty last argument are
        // passed as they stand.
        return d->processTileLoader(source.get(), 0, 0, path, "");
    }
};

// Returns what getErrorText gives back for a local buffer. It is used as the failure text in the
// EXPECT messages.
std::string errorsOf(vd_zoomoutput_base* out) {
    std::string text;
    return out->getErrorText(text);
}

TEST_F(FolderDriverTest, SameFolderWhateverTheThreads) {
    const foldertest::Expected e = foldertest::expectedPyramid(1000, 700, 256, ".jpg");
    for (bool planes : {false, true}) {
        std::map<std::string, std::vector<uint8_t>> first;
        // Three settings: no threads at all, one loader and one encoder, and eight of each. The
        // first setting's files become the reference for the other two.
        for (auto [loaders, encoders, use] : {std::tuple{0, 1, false}, std::tuple{1, 1, true},
                                              std::tuple{8, 8, true}}) {
            SCOPED_TRACE(std::string(planes ? "planes" : "RGB") + ", loaders " +
                         std::to_string(loaders) + ", encoders " + std::to_string(encoders));
            threads(loaders, encoders, use);
            ScratchFolder scratch;
            const std::string folder = scratch / "pyramid";
            vd_ptr<vd_zoomoutput_base> out;
            EXPECT_TRUE(convert(folder, planes, &out)) << errorsOf(out);
            EXPECT_FALSE(out->hasError()) << errorsOf(out);
            std::set<std::string> files = filesUnder(folder);
            // erase returns 1 only if the properties file was written. What is left must then be
            // exactly the expected tile files.
            EXPECT_EQ(files.erase("ImageProperties.xml"), 1u);
            EXPECT_EQ(files, e.files);
            EXPECT_EQ(readText(folder + "/ImageProperties.xml"), e.properties);
            std::map<std::string, std::vector<uint8_t>> bytes;
            for (const std::string& name : files) {
                bytes[name] = readBytes(folder + "/" + name);
                const foldertest::Decoded d = foldertest::decodeJpeg(bytes[name]);
                ASSERT_TRUE(d.ok) << name;
                EXPECT_EQ(d.width, e.sizes.at(name).width) << name;
                EXPECT_EQ(d.height, e.sizes.at(name).height) << name;
            }
            // first is reset for each planes value, so RGB and YCbCr runs are compared only among
            // themselves, byte for byte.
            if (first.empty())
                first = bytes;
            else
                EXPECT_TRUE(bytes == first);
        }
    }
}

TEST_F(FolderDriverTest, DestinationThatCannotBeMadeFailsTheRun) {
    for (bool use : {false, true}) {
        SCOPED_TRACE(use ? "saver threads" : "direct");
        // With saver threads on, two loaders are used; the direct run uses none. Both runs get two
        // encoders.
        threads(use ? 2 : 0, 2, use);
        ScratchFolder scratch;
        { std::ofstream(scratch / "blocker") << "x"; }
        const std::set<std::string> before = filesUnder(scratch.path());
        vd_ptr<vd_zoomoutput_base> out;
        convert(scratch / "blocker/pyramid", false, &out);
        EXPECT_TRUE(out->hasError());
        // rfind with position 0 tests a prefix. The error text must begin with the folder failure,
        // and further lines may follow.
        EXPECT_EQ(errorsOf(out).rfind("Unknown error trying to create folder " +
                                          (scratch / "blocker/pyramid") + "\n",
                                      0),
                  0u)
            << errorsOf(out);
        // Nothing may appear in the scratch folder. No tile group may appear at the file-system
        // root either, which is where tiles would land if they were written against an empty
        // folder path.
        EXPECT_EQ(filesUnder(scratch.path()), before);
        EXPECT_FALSE(fs::exists("/TileGroup0"));
    }
}

}  // namespace
