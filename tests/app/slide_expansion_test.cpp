// Multi-scan and multi-plane slides, read by the slide reader, expand into one job per
// image, and each job's key reaches its own image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>

#include "app/logic/conversion_job.h"
#include "readers/slide/slide_reader.h"

namespace {

// Fixtures resolve under LV_TEST_DATA when it is set, otherwise under the relative folder
// tests/data, which then depends on the working directory.
std::string fixture(const char* name) {
    const char* base = std::getenv("LV_TEST_DATA");
    return std::string(base ? base : "tests/data") + "/slides/" + name;
}

TEST(SlideExpansion, EveryScanAndPlaneOfASlideIsConvertedOnce) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> images;  // (scan, focal plane) in dispatch order
        // Level-0 widths of all converted images, compared after sorting largest first so dispatch
        // order does not matter.
        std::vector<int> baseWidths;
    };
    const Case cases[] = {
        {"leica_two_scans.scn", {{0, 0}, {1, 0}}, {640, 512}},
        {"leica_two_planes.scn", {{0, 0}, {0, 1}}, {640, 640}},
        {"ndpi_two_planes.ndpi", {{0, 0}, {0, 1000}}, {512, 512}},
        {"aperio.svs", {{0, 0}}, {1000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vd_ptr<vd_stream> stream;
        ASSERT_EQ(openReadStream(fixture(c.name), &stream), 0);
        vd_ptr<vd_tileloader_base> tiles;
        ASSERT_TRUE(openSVSTileLoader(stream.get(), &tiles));
        // The queue starts with one job for the whole slide; each expansion appends jobs for
        // images the popped job does not cover, as a dispatcher would.
        std::deque<ConversionJob> queue{ConversionJob(fixture(c.name))};
        std::vector<std::pair<int, int>> converted;
        std::vector<int> widths;
        while (!queue.empty()) {
            ConversionJob job = queue.front();
            queue.pop_front();
            // expandJob is given the slide's scan count and a callback listing one scan's focal
            // planes.
            JobExpansion e = expandJob(job, tiles->getImageCount(), [&](int scan) {
                std::vector<int> planes;
                tiles->getFocalPlanes(&planes, scan);
                return planes;
            });
            queue.insert(queue.end(), e.queued.begin(), e.queued.end());
            // A job without a focus records plane 0, matching the cases' pairs.
            converted.emplace_back(job.scanIndex, job.hasFocus ? job.focusIndex : 0);
            std::vector<vd_size_pair> sizes;
            // getKey selects the job's own scan and plane, so a wrong key shows as a wrong width;
            // a scan with no levels records 0.
            tiles->getLevelSizes(&sizes, job.getKey());
            widths.push_back(sizes.empty() ? 0 : sizes[0].width);
            // Stops an expansion that keeps queuing jobs from looping forever.
            ASSERT_LT(converted.size(), 10u);
        }
        std::sort(converted.begin(), converted.end());
        EXPECT_EQ(converted, c.images);
        std::sort(widths.begin(), widths.end(), std::greater<int>());
        EXPECT_EQ(widths, c.baseWidths);
    }
}

}  // namespace
