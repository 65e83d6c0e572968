// Conversions through an output that wants its tiles turned a quarter counterclockwise:
// the pyramid must be the one of the image turned beforehand.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "core/global.h"
#include "engine/lumivexer.h"
#include "support/image_sources.h"
#include "support/new_object.h"
#include "support/recording_log.h"
#include "support/recording_output.h"
#include "support/thread_settings.h"

namespace {

using lv_test::make;

// Counterclockwise, from the definition: turned (x, y) is source (width - 1 - y, x).
RgbImage turnedLeft(const RgbImage& source) {
    RgbImage out{source.height, source.width,
                 std::vector<uint8_t>(source.pixels.size())};
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            std::copy_n(source.at(source.width - 1 - y, x), 3, out.at(x, y));
    return out;
}

using Pyramid = std::map<std::tuple<int, int, int>, RecordedTile>;

class RotationDriverTest : public lv_test::ThreadSettingsTest {
protected:

    // Converts the image with tile x tile source tiles; with turning, through an output
    // reporting the turning type, else asking for the tiles the turning run writes.
    Pyramid convert(const RgbImage& image, int tile, bool turning, int loaders,
                    bool claimsYCbCr = false) {
        global_->setLoaderThreads(loaders);
        global_->setEncoderThreads(2);
        global_->setUseThreads(loaders > 0);
        auto source = make<ImageTileLoader>(image, tile);
        source->claimsYCbCr = claimsYCbCr;
        auto out = make<RecordingOutput>();
        out->keepPixels = true;
        auto log = make<RecordingLog>();
        if (turning)
            out->outputType = kOutputLeicaScn;
        vd_ptr<vd_lumivexer> d;
        createLumivexer(&d);
        d->setOutput(out.get());
        d->setLogOutput(log.get());
        if (!turning)
            d->setTileSize({512, 512});
        EXPECT_TRUE(d->processTileLoader(source.get(), 0, 0, "/tmp/turned", ""))
            << out->errorText();
        EXPECT_TRUE(out->finished());
        EXPECT_FALSE(out->hasError()) << out->errorText();
        Pyramid tiles;
        for (const RecordedTile& t : out->tiles())
            EXPECT_TRUE(tiles.emplace(std::make_tuple(t.z, t.y, t.x), t).second)
                << t.x << "," << t.y << "," << t.z << " written twice";
        return tiles;
    }
};

TEST_F(RotationDriverTest, TurnedRunWritesThePyramidOfTheTurnedImage) {
    for (auto [width, height] : {std::pair{1000, 700}, std::pair{1024, 768}}) {
        const RgbImage image = patternImage(width, height, uint32_t(width));
        const Pyramid expected = convert(turnedLeft(image), 256, false, 0);
        ASSERT_FALSE(expected.empty());
        for (int loaders : {0, 4}) {
            SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height) + ", " +
                         std::to_string(loaders) + " loaders");
            // A source that says it holds YCbCr tiles is still turned as RGB.
            const Pyramid turned = convert(image, 256, true, loaders, loaders > 0);
            ASSERT_EQ(turned.size(), expected.size());
            for (const auto& [key, want] : expected) {
                auto got = turned.find(key);
                ASSERT_NE(got, turned.end());
                EXPECT_EQ(got->second.width, want.width);
                EXPECT_EQ(got->second.height, want.height);
                ASSERT_EQ(got->second.pixels, want.pixels)
                    << "tile " << std::get<2>(key) << "," << std::get<1>(key) << " of level "
                    << std::get<0>(key);
            }
        }
    }
}

}  // namespace
