// One plain TIFF tile loader shared by eight loader threads, as the driver shares it: every
// tile read concurrently equals the same tile read alone.
#include "readers/tiff/tiff_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/container_fixtures.h"
#include "support/tiff_fixtures.h"

namespace {

using lv_test::TiffPage;

}  // namespace

// The page is 640 x 480 and the tiles are 64 x 64, so the grid is 10 tiles across and 8 down (480
// / 64 = 7.5 rounds up). That gives the 80 tiles indexed below.
TEST(TiffReaderThreads, OneTileLoaderServesEightThreads) {
    lv_test::TempFile base("b.tif"), file("t.tif");
    TiffPage page;
    page.width = 640;
    page.height = 480;
    ASSERT_TRUE(lv_test::writeTiff(base.str(), {page}));
    // Each pass recompresses the same page, once as LZW with predictor 2 and once as JPEG, and
    // checks both encodings with the same steps.
    for (const char* args : {"-c lzw:2 -t -w 64 -l 64", "-c jpeg -t -w 64 -l 64"}) {
        SCOPED_TRACE(args);
        ASSERT_TRUE(lv_test::tiffcp(args, base.str(), file.str()));
        vd_ptr<vd_stream> stream;
        ASSERT_EQ(openReadStream(file.str(), &stream), kStreamOk);
        vd_ptr<vd_loader_base> loader;
        ASSERT_TRUE(createTIFFLoader(stream, &loader));
        vd_ptr<vd_tileloader_base> tiles;
        ASSERT_TRUE(loader->getTileLoader(&tiles));
        // Single-threaded reference.
        std::vector<std::vector<uint8_t>> want;
        // Index i maps to column i % 10 and row i / 10. For example, i = 23 is tile 3, 2.
        for (int i = 0; i < 10 * 8; ++i) {
            vd_ptr<imageContainer> c;
            c.attach(newImageContainer());
            ASSERT_TRUE(tiles->loadTile(i % 10, i / 10, 0, 0, c.get(), kPixelRGB));
            want.push_back(lv_test::contents(c.get()));
        }
        // Each thread claims the next index from next, so no two threads get the same index. Any
        // thread adds to bad on a failed load or a mismatch.
        std::atomic<int> next{0}, bad{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                // The loop hands out 240 indices, so each of the 80 tiles is loaded three times by
                // whichever threads claim it. For example, i = 170 gives k = 10, which is tile 0,
                // 1.
                for (int i; (i = next.fetch_add(1)) < 80 * 3;) {
                    vd_ptr<imageContainer> c;
                    c.attach(newImageContainer());
                    const int k = i % 80;
                    if (!tiles->loadTile(k % 10, k / 10, 0, 0, c.get(), kPixelRGB) ||
                        lv_test::contents(c.get()) != want[size_t(k)])
                        ++bad;
                }
            });
        // All threads are joined before bad is read, so every increment is counted.
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(bad.load(), 0);
    }
}
