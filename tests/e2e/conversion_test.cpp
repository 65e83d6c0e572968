// Whole conversions to a pyramid folder on disk: a JPEG file through the strip path and a
// tile source through the tile path, with loader and saver threads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/global.h"
#include "core/stream.h"
#include "engine/lumivexer.h"
#include "formats/output_factory.h"
#include "readers/jpeg/jpeg_reader.h"
#include "support/jpeg_fixtures.h"
#include "support/synthetic_loaders.h"

namespace fs = std::filesystem;

namespace {

class ScratchFolder {
public:
    ScratchFolder() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("lv-e2e-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~ScratchFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

using Tree = std::map<std::string, std::vector<uint8_t>>;

Tree readTree(const fs::path& root) {
    Tree tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file())
            continue;
        std::ifstream in(e.path(), std::ios::binary);
        tree[fs::relative(e.path(), root).string()] =
            std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    return tree;
}

int countSuffix(const Tree& tree, const std::string& suffix) {
    int n = 0;
    for (const auto& [name, bytes] : tree)
        n += name.size() >= suffix.size() &&
             name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    return n;
}

class ConversionTest : public ::testing::Test {
protected:
    void SetUp() override {
        getGlobal(&global_);
        loaders_ = global_->getLoaderThreads();
        encoders_ = global_->getEncoderThreads();
        useThreads_ = global_->getUseThreads();
        factory_ = getOutputFactory();
        setOutputFactory(createOutputForOption);
    }
    void TearDown() override {
        global_->setLoaderThreads(loaders_);
        global_->setEncoderThreads(encoders_);
        global_->setUseThreads(useThreads_);
        setOutputFactory(factory_);
    }
    void threads(int loaders, int encoders) {
        global_->setLoaderThreads(loaders);
        global_->setEncoderThreads(encoders);
        global_->setUseThreads(true);
    }
    static vd_ptr<vd_lumivexer> folderDriver() {
        vd_ptr<vd_lumivexer> d;
        createLumivexer(&d);
        d->setOutputOption(kOutputFolder);
        d->setQuality(80);
        d->setMaxQuality(90);
        return d;
    }

    vd_ptr<vd_global> global_;
    int loaders_ = 0, encoders_ = 0;
    bool useThreads_ = false;
    vd_output_factory factory_ = nullptr;
};

const std::pair<int, int> kThreadCounts[] = {{0, 1}, {1, 1}, {8, 1}, {0, 8}, {1, 8}, {8, 8}};

TEST_F(ConversionTest, JpegFileGivesTheSameFolderWhateverTheThreadCounts) {
    ScratchFolder scratch;
    lv_test::JpegSpec spec;
    spec.width = 1100;
    spec.height = 700;
    spec.quality = 90;
    const std::vector<uint8_t> jpeg = lv_test::makeJpeg(spec);
    const fs::path input = scratch.path() / "photo.jpg";
    std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()),
                                                 std::streamsize(jpeg.size()));
    Tree first;
    for (const auto& [loaders, encoders] : kThreadCounts) {
        threads(loaders, encoders);
        vd_ptr<vd_stream> stream;
        ASSERT_EQ(openReadStream(input, &stream), 0);
        vd_ptr<vd_loader_base> loader;
        vd_ptr<vd_FileInfo> info;
        vd_ptr<vd_stripLoader_base> strips;
        ASSERT_TRUE(createJPEGLoader(stream.get(), &loader));
        ASSERT_TRUE(loader->getFileInfo(&info));
        ASSERT_TRUE(loader->getStripLoader(&strips));
        auto d = folderDriver();
        d->setFileInfo(info.get());
        const fs::path out =
            scratch.path() / ("out-" + std::to_string(loaders) + "-" + std::to_string(encoders));
        testing::internal::CaptureStdout();
        EXPECT_TRUE(d->processStripLoader(strips.get(), 0, out.string(), ""));
        testing::internal::GetCapturedStdout();
        ASSERT_FALSE(d->getOutput()->hasError());
        Tree tree = readTree(out);
        // 5 x 3 + 3 x 2 + 2 x 1 + 1 tiles and the properties file.
        EXPECT_EQ(countSuffix(tree, ".jpg"), 24) << loaders << " " << encoders;
        EXPECT_EQ(tree.count("ImageProperties.xml"), 1u);
        if (first.empty()) {
            first = tree;
            // The base level's corner tile is cut to the image.
            const auto corner = tree.find("TileGroup0/3-4-2.jpg");
            ASSERT_NE(corner, tree.end());
            int w = 0, h = 0;
            EXPECT_FALSE(lv_test::decodeJpeg(corner->second, JCS_RGB, &w, &h).empty());
            EXPECT_EQ(w, 76);
            EXPECT_EQ(h, 188);
        } else {
            EXPECT_TRUE(tree == first) << "loaders " << loaders << ", encoders " << encoders;
        }
    }
}

TEST_F(ConversionTest, TileSourceGivesTheSameFolderWhateverTheThreadCounts) {
    ScratchFolder scratch;
    Tree first;
    for (const auto& [loaders, encoders] : kThreadCounts) {
        threads(loaders, encoders);
        vd_ptr<synthetic::TileLoader> source;
        source.attach(vd_newObject<synthetic::TileLoader>(vd_size{1000, 700}, vd_size{256, 256}));
        source->ycbcr = true;
        source->subsampling = kSubsampling420;
        auto d = folderDriver();
        const fs::path out =
            scratch.path() / ("out-" + std::to_string(loaders) + "-" + std::to_string(encoders));
        testing::internal::CaptureStdout();
        EXPECT_TRUE(d->processTileLoader(source.get(), 0, 0, out.string(), ""));
        testing::internal::GetCapturedStdout();
        ASSERT_FALSE(d->getOutput()->hasError());
        Tree tree = readTree(out);
        EXPECT_EQ(countSuffix(tree, ".jpg"), 12 + 4 + 1);
        if (first.empty())
            first = tree;
        else
            EXPECT_TRUE(tree == first) << "loaders " << loaders << ", encoders " << encoders;
    }
}

TEST_F(ConversionTest, AFolderThatCannotBeMadeFailsTheJob) {
    ScratchFolder scratch;
    const fs::path blocker = scratch.path() / "file";
    std::ofstream(blocker) << "x";
    for (int loaders : {0, 1}) {
        threads(loaders, 2);
        vd_ptr<synthetic::StripLoader> strips;
        strips.attach(vd_newObject<synthetic::StripLoader>(vd_size{600, 400}));
        auto d = folderDriver();
        testing::internal::CaptureStdout();
        d->processStripLoader(strips.get(), 0, (blocker / "out").string(), "");
        testing::internal::GetCapturedStdout();
        ASSERT_NE(d->getOutput(), nullptr);
        EXPECT_TRUE(d->getOutput()->hasError()) << loaders;
    }
}

}  // namespace
