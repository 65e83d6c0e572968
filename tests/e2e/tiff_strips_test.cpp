// JPEG-compressed TIFF strips convert from their stored Y, Cb and Cr planes: the pyramid
// matches the one made from libtiff's own RGB decode of the same file, and is the same at
// every thread count.
#include <gtest/gtest.h>

#include <cmath>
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
#include "readers/tiff/tiff_reader.h"
#include "support/conversion_scratch.h"
#include "support/jpeg_fixtures.h"
#include "support/tiff_fixtures.h"

namespace fs = std::filesystem;

namespace {

using lv_test::Tree;
using lv_test::readTree;

class TiffStrips : public lv_test::ConversionScratch {
protected:
    TiffStrips() : ConversionScratch("lv-tiffstrips-") {}

    // Converts through the file's strip loader; *planes says whether it offered planes.
    Tree convert(const fs::path& input, int loaders, int encoders, bool* planes) {
        global_->setLoaderThreads(loaders);
        global_->setEncoderThreads(encoders);
        global_->setUseThreads(encoders > 0);
        vd_ptr<vd_stream> stream;
        EXPECT_EQ(openReadStream(input, &stream), kStreamOk);
        vd_ptr<vd_loader_base> loader;
        vd_ptr<vd_FileInfo> info;
        vd_ptr<vd_stripLoader_base> strips;
        if (!createTIFFLoader(stream.get(), &loader) || !loader->getFileInfo(&info) ||
            !loader->getStripLoader(&strips)) {
            ADD_FAILURE() << "no strip loader";
            return {};
        }
        *planes = strips->isYCbCr();
        vd_ptr<vd_lumivexer> d;
        createLumivexer(&d);
        d->setOutputOption(kOutputFolder);
        d->setQuality(90);
        d->setMaxQuality(90);
        d->setFileInfo(info.get());
        const fs::path out = scratch_ / (input.stem().string() + "-" + std::to_string(loaders) +
                                         "-" + std::to_string(encoders));
        testing::internal::CaptureStdout();
        const bool ran = d->processStripLoader(strips.get(), 0, out.string(), ".tif");
        testing::internal::GetCapturedStdout();
        std::string text;
        if (d->getOutput() && d->getOutput()->hasError())
            d->getOutput()->getErrorText(text);
        EXPECT_TRUE(ran && text.empty()) << text;
        return readTree(out);
    }
};

TEST_F(TiffStrips, JpegStripsConvertFromTheirPlanes) {
    // Saturated 24-pixel colour blocks: chroma taken from the wrong rows or columns shows at
    // every block edge.
    constexpr int kWidth = 603, kHeight = 411;
    lv_test::TiffPage page;
    page.width = kWidth;
    page.height = kHeight;
    page.pixels.resize(size_t(kWidth) * kHeight * 3);
    static const uint8_t kColours[4][3] = {{220, 30, 30}, {30, 200, 40}, {40, 50, 210}, {230, 220, 40}};
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            for (int c = 0; c < 3; ++c)
                page.pixels[(size_t(y) * kWidth + x) * 3 + c] = kColours[(x / 24 + 2 * (y / 24)) % 4][c];
    const std::string base = (scratch_ / "base.tif").string();
    const fs::path jpeg = scratch_ / "jpeg.tif", plain = scratch_ / "plain.tif";
    ASSERT_TRUE(lv_test::writeTiff(base, {page}));
    ASSERT_TRUE(lv_test::tiffcp("-c jpeg:95 -r 16", base, jpeg.string()));
    ASSERT_TRUE(lv_test::tiffcp("-c none", jpeg.string(), plain.string()));

    bool planes = false;
    const Tree decoded = convert(plain, 0, 1, &planes);
    EXPECT_FALSE(planes);
    Tree first;
    for (const auto& [loaders, encoders] : {std::pair{0, 1}, {1, 4}, {4, 8}}) {
        SCOPED_TRACE(std::to_string(loaders) + " loaders, " + std::to_string(encoders) + " encoders");
        const Tree tree = convert(jpeg, loaders, encoders, &planes);
        EXPECT_TRUE(planes);
        if (first.empty())
            first = tree;
        else
            EXPECT_TRUE(tree == first);
    }
    ASSERT_EQ(first.size(), decoded.size());
    // Every tile against the one made from libtiff's RGB: close on average and nowhere far.
    double sum = 0;
    size_t count = 0;
    int worst = 0;
    for (const auto& [name, bytes] : first) {
        if (name.size() < 4 || name.substr(name.size() - 4) != ".jpg")
            continue;
        const auto a = lv_test::decodeJpeg(bytes, JCS_RGB, nullptr, nullptr);
        const auto b = lv_test::decodeJpeg(decoded.at(name), JCS_RGB, nullptr, nullptr);
        ASSERT_EQ(a.size(), b.size()) << name;
        for (size_t i = 0; i < a.size(); ++i) {
            const int d = std::abs(int(a[i]) - int(b[i]));
            sum += d;
            worst = std::max(worst, d);
        }
        count += a.size();
    }
    ASSERT_GT(count, 0u);
    // Right planes give a mean near 3.4 and a worst near 53 here; chroma one row off gives
    // 7.2 and 156.
    EXPECT_LT(sum / double(count), 5.0);
    EXPECT_LT(worst, 100);
}

}  // namespace
