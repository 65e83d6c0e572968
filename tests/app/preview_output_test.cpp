/*
 * Checks the preview output, which turns a running job into a small picture and answers output
 * queries through an inner output. It picks a pyramid level from a zoom-layer chain given to
 * setBaseLayer. Tiles saved at that level are drawn into the grid cells of an RGB image, which is
 * read back with copyPixels. It also tracks progress, and makes its inner output from the output
 * type. Helpers build a one-size pyramid, a preview on the engine threads and solid-colour tiles,
 * and each test calls releaseChain on its chain at the end. Log lines pass through a shared queue,
 * so tests that read the queue drain it first.
 */
#include "app/logic/preview_output.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/logic/log_queue.h"
#include "engine/engine_threads.h"
#include "engine/tile_pixels.h"
#include "engine/zoom_layer.h"
#include "engine/zoom_tile.h"

namespace {

// Setting the largest and smallest tile size to the same value leaves the pyramid one tile size,
// so grid counts follow from width and height divided by tile, rounded up (40000 / 256 gives 157
// columns); the caller must call releaseChain on the result.
vd_ptr<vd_zoom_layer> makeChain(int width, int height, int tile) {
    vd_ptr<vd_zoom_layer> base;
    EXPECT_TRUE(createZoomLayer(&base));
    base->setMaxTileSize(tile, tile);
    base->setMinTileSize(tile, tile);
    base->setImageSize(width, height);
    base->setTileSize(tile, tile);
    EXPECT_TRUE(base->buildPyramid(false));
    return base;
}

// The preview is built on the shared engine threads; attach hands the newly made object to the
// returned pointer.
vd_ptr<PreviewOutput> makePreview() {
    vd_ptr<PreviewOutput> p;
    p.attach(vd_newObject<PreviewOutput>(engineThreads()));
    return p;
}

// An RGB tile of one colour at (x, y) of level z.
vd_tile_ptr solidTile(int x, int y, int z, int width, int height, uint8_t r, uint8_t g,
                      uint8_t b) {
    vd_tile_ptr tile;
    EXPECT_TRUE(createZoomTile(&tile));
    vd_ptr<vd_image_container_base> c;
    EXPECT_TRUE(createImageContainer(&c));
    EXPECT_TRUE(c->create(kPixelRGB, width, height, false));
    {
        // The lock gives direct access to the container's pixels; rows start px.step bytes apart,
        // which may exceed width * 3, so each row's start is found through step.
        vd_pixel_lock px(c.get());
        for (int row = 0; row < height; ++row)
            for (int col = 0; col < width; ++col) {
                uint8_t* p = px.data + row * px.step + col * 3;
                p[0] = r;
                p[1] = g;
                p[2] = b;
            }
    }
    tile->setContainer(c.get());
    tile->setPosition(x, y, z);
    return tile;
}

// PreviewPixels holds packed rows with no padding, three bytes per pixel, so pixel (x, y) starts
// at (y * width + x) * 3; for x = 5, y = 5 in a 258-wide image that is byte 3885.
const uint8_t* pixelAt(const PreviewPixels& p, int x, int y) {
    return &p.rgb[(size_t(y) * p.width + x) * 3];
}

// The log queue is shared by every preview, so lines left by earlier tests are popped and thrown
// away before a test counts its own.
void drainQueue() {
    juce::String line;
    while (popLogLine(line)) {
    }
}

}  // namespace

TEST(PreviewOutput, ChoosesTheFirstLevelWithFewEnoughTiles) {
    struct Case {
        const char* name;
        int width, height, tile;
        bool copyRaw;
        int columns, rows, levelWidth, levelHeight, imageWidth, imageHeight;
    };
    // Without raw copies, 10240 x 5120 gives 40 x 20 = 800 tiles at the base, which is refused, so
    // the next level is taken: 5120 x 2560 with 20 x 10 = 200 tiles. With raw copies the same 800
    // tiles are kept.
    const Case cases[] = {
        // 157 x 118 tiles at the base; 20 x 15 = 300 tiles at 5000 x 3750.
        {"large image", 40000, 30000, 256, false, 20, 15, 5000, 3750, 258, 194},
        {"800 tiles too many", 10240, 5120, 256, false, 20, 10, 5120, 2560, 258, 130},
        {"800 tiles accepted for raw copies", 10240, 5120, 256, true, 40, 20, 10240, 5120, 258,
         130},
        {"single small tile at full scale", 200, 150, 256, false, 1, 1, 200, 150, 202, 152},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vd_ptr<PreviewOutput> preview = makePreview();
        preview->setCopiesRawTiles(c.copyRaw);
        vd_ptr<vd_zoom_layer> chain = makeChain(c.width, c.height, c.tile);
        preview->setBaseLayer(chain.get());
        const PreviewLevel level = preview->previewLevel();
        EXPECT_EQ(level.columns, c.columns);
        EXPECT_EQ(level.rows, c.rows);
        EXPECT_EQ(level.width, c.levelWidth);
        EXPECT_EQ(level.height, c.levelHeight);
        // A grid of n columns has n + 1 bounds: the left edge of each cell plus the right edge of
        // the last.
        EXPECT_EQ(level.xBounds.size(), size_t(c.columns) + 1);
        EXPECT_EQ(level.yBounds.size(), size_t(c.rows) + 1);
        // The copied image is two pixels wider than the last bound: for the single 200-wide tile
        // the last bound is 200 and the image 202 wide.
        EXPECT_EQ(level.xBounds.back(), c.imageWidth - 2);
        PreviewPixels pixels;
        ASSERT_TRUE(preview->copyPixels(&pixels));
        EXPECT_EQ(pixels.width, c.imageWidth);
        EXPECT_EQ(pixels.height, c.imageHeight);
        EXPECT_EQ(*pixelAt(pixels, 0, 0), 0xff) << "starts white";
        if (c.width == 200) {
            EXPECT_EQ(level.scale, 1.0);
        }
        // Released inside the loop so that each case leaves no chain behind for the next.
        chain->releaseChain();
    }
}

TEST(PreviewOutput, DrawsTilesOfThePreviewLevelIntoTheirCells) {
    vd_ptr<PreviewOutput> preview = makePreview();
    vd_ptr<vd_zoom_layer> chain = makeChain(512, 512, 256);
    preview->setBaseLayer(chain.get());
    const PreviewLevel level = preview->previewLevel();
    ASSERT_EQ(level.columns, 2);
    // Setting the base layer raises one repaint request; taking it clears the request, so the
    // second call finds none.
    EXPECT_TRUE(preview->takeRepaintRequest());
    EXPECT_FALSE(preview->takeRepaintRequest());

    // Column 1, row 0 of the preview level: its colour must land in the cell whose left edge is
    // xBounds[1].
    preview->saveTile(solidTile(1, 0, level.level, 256, 256, 200, 10, 20).get());
    // A tile of another level and one outside the grid draw nothing.
    preview->saveTile(solidTile(0, 0, level.level - 1, 256, 256, 0, 0, 255).get());
    preview->saveTile(solidTile(5, 0, level.level, 256, 256, 0, 255, 0).get());
    // At least one of the three saves raised a new repaint request after the earlier one was
    // taken.
    EXPECT_TRUE(preview->takeRepaintRequest());

    PreviewPixels pixels;
    ASSERT_TRUE(preview->copyPixels(&pixels));
    const int cellLeft = level.xBounds[1];
    const uint8_t* inside = pixelAt(pixels, cellLeft + 5, 5);
    EXPECT_EQ(inside[0], 200);
    EXPECT_EQ(inside[1], 10);
    EXPECT_EQ(inside[2], 20);
    // Cell 0 received only the blue tile of another level, so it keeps its starting white: red and
    // blue are both 255, not the 0 red of that tile.
    const uint8_t* other = pixelAt(pixels, 5, 5);
    EXPECT_EQ(other[0], 255);
    EXPECT_EQ(other[2], 255);

    // An abort clears the image: the pane goes back to its instruction.
    preview->abort();
    EXPECT_FALSE(preview->copyPixels(&pixels));
    EXPECT_EQ(preview->getProgress(), 0);
    chain->releaseChain();
}

TEST(PreviewOutput, VerifyProgressCountsTilesAndIgnoresPercentages) {
    vd_ptr<PreviewOutput> preview = makePreview();
    // Outside verify mode, progress is the percentage last given.
    preview->setProgress(40);
    EXPECT_EQ(preview->getProgress(), 40);

    // In verify mode, progress counts stepped tiles against the expected ones. The two 10 x 10
    // entries make 200 tiles, so 50 steps of one give 25, and the 90 set just before has no
    // effect.
    preview->setOutputType(kOutputVerify);
    preview->setExpectedTiles({{10, 10}, {10, 10}});
    preview->setProgress(90);
    for (int i = 0; i < 50; ++i)
        preview->stepProgress(1, 0);
    EXPECT_EQ(preview->getProgress(), 25);

    // Nothing listed: the count grows, the percentage stays 0 instead of dividing by 0.
    preview->setExpectedTiles({});
    preview->stepProgress(1, 0);
    EXPECT_EQ(preview->getProgress(), 0);
}

TEST(PreviewOutput, AnswersWithoutAnInnerOutput) {
    vd_ptr<PreviewOutput> preview = makePreview();
    // No output type has been set, so there is no inner output and every query answers false;
    // abort and setLevelSource are called to show they return without one.
    ASSERT_FALSE(preview->hasInnerOutput());
    EXPECT_FALSE(preview->saveTile(nullptr));
    EXPECT_FALSE(preview->saveRawTile(0, 0, 0, nullptr));
    EXPECT_FALSE(preview->acceptsRawTiles());
    EXPECT_FALSE(preview->acceptsYCbCrTiles());
    EXPECT_FALSE(preview->supportsNonSquareTiles());
    EXPECT_FALSE(preview->isQueueFull());
    EXPECT_FALSE(preview->finish());
    preview->abort();
    preview->setLevelSource(0, 80, nullptr);
    preview->setSubsampling(kSubsampling444);
    // Subsampling, colourspace and tile compression are read back unchanged even though no inner
    // output exists to hold them.
    EXPECT_EQ(preview->getSubsampling(), kSubsampling444);
    preview->setColorspace(4);
    EXPECT_EQ(preview->getColorspace(), 4);
    preview->setTileCompression(kCompressionPng);
    EXPECT_EQ(preview->storedTileCompression(), kCompressionPng);
    EXPECT_FALSE(preview->hasError());

    // Errors stay with the pane until its text is cleared for the next job.
    preview->addError("first\n");
    preview->addError("second\n");
    std::string text;
    EXPECT_TRUE(preview->hasError());
    // The errors come back joined in the order they were added, each keeping its own newline.
    EXPECT_EQ(preview->getErrorText(text), "first\nsecond\n");
    preview->clearErrorText();
    EXPECT_EQ(preview->getErrorText(text), "");
}

TEST(PreviewOutput, OutputTypeMakesTheMatchingInnerOutput) {
    vd_ptr<PreviewOutput> preview = makePreview();
    preview->setResolution(40.0, 0.25);
    preview->setOutputType(kOutputFolderPng);
    ASSERT_TRUE(preview->hasInnerOutput());
    EXPECT_EQ(preview->getOutputType(), kOutputFolderPng);
    EXPECT_TRUE(preview->cropsEdgeTiles());
    // 99 matches no output type used in these tests, yet an inner output is still made rather than
    // none.
    preview->setOutputType(99);
    EXPECT_TRUE(preview->hasInnerOutput()) << "types without an output use the folder";
}

TEST(PreviewOutput, KeepsLogLinesOfLevelsZeroAndOne) {
    vd_ptr<PreviewOutput> preview = makePreview();
    drainQueue();
    // The level 2 line is dropped, and the lines of levels 0 and 1 reach the queue in the order
    // they were logged.
    preview->log(0, "zero\n");
    preview->log(2, "two\n");
    preview->log(1, "one\n");
    juce::String line;
    ASSERT_TRUE(popLogLine(line));
    EXPECT_EQ(line, "zero\n");
    ASSERT_TRUE(popLogLine(line));
    EXPECT_EQ(line, "one\n");
    EXPECT_FALSE(popLogLine(line));
}

// Engine threads log and draw while the message thread drains the queue and copies the
// image: run under the sanitizers, this catches a missing lock.
TEST(PreviewOutput, LogAndDrawFromManyThreadsWhileTheWindowReads) {
    vd_ptr<PreviewOutput> preview = makePreview();
    drainQueue();
    vd_ptr<vd_zoom_layer> chain = makeChain(2048, 2048, 256);
    preview->setBaseLayer(chain.get());
    const PreviewLevel level = preview->previewLevel();
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread copies its index t and shares everything else by reference; this is sound
        // because the threads are joined before those locals go away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                preview->log(1, "line\n");
                if (i % 50 == 0)
                    preview->saveTile(solidTile((t + i) % level.columns, t % level.rows,
                                                level.level, 256, 256, 1, 2, 3)
                                          .get());
                preview->setProgress(i);
            }
        });
    }
    int popped = 0;
    PreviewPixels pixels;
    juce::String line;
    // The reader loop ends only once all 4 x 500 = 2000 lines are popped. Meanwhile it copies the
    // image and takes repaint requests as the window would, so reads overlap the engine threads'
    // writes.
    while (popped < kThreads * kLines) {
        while (popLogLine(line))
            ++popped;
        preview->copyPixels(&pixels);
        preview->takeRepaintRequest();
        std::this_thread::yield();
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(popped, kThreads * kLines);
    chain->releaseChain();
}
