// Tiles of one codestream decoded by many threads at once give what one thread gives: each
// decode has a codec of its own over the tile's own bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/j2k_decoder.h"
#include "support/j2k_fixtures.h"

using namespace vd_platform;

namespace {

// Concatenates every plane's samples, component after component, so a single vector compare checks
// them all.
std::vector<int32_t> flatten(const vd_j2k_planes& planes) {
    std::vector<int32_t> all;
    for (int i = 0; i < planes.count(); ++i)
        all.insert(all.end(), planes.plane(i).samples,
                   planes.plane(i).samples + size_t(planes.plane(i).width) * planes.plane(i).height);
    return all;
}

TEST(J2KThreads, ConcurrentDecodesEqualSerialOnes) {
    const std::vector<uint8_t> cs =
        j2kfix::compress(j2kfix::pattern(256, 256, 3), "-t 64,64 -n 3 -r 12");
    ASSERT_FALSE(cs.empty());
    vd_j2k_memory_source source(cs.data(), cs.size());
    vd_j2k_boxes boxes;
    vd_j2k_header header;
    vd_j2k_tile_index index;
    std::string error;
    ASSERT_TRUE(readJ2KBoxes(&source, {0, cs.size()}, &boxes, &error) &&
                readJ2KHeader(&source, boxes.codestream, &header, &error) &&
                indexJ2KTileParts(&source, header, &index, &error))
        << error;
    // 256 by 256 in 64 by 64 tiles is 4 by 4 = 16 tiles.
    ASSERT_EQ(header.tileCount(), 16u);
    std::vector<std::vector<uint8_t>> own(16);
    // serial holds tile t at reduction r in slot t * 3 + r; -n 3 gives reductions 0 to 2.
    std::vector<std::vector<int32_t>> serial(16 * 3);
    for (uint32_t t = 0; t < 16; ++t) {
        ASSERT_TRUE(fetchJ2KTile(&source, header, index, t, &own[t], &error)) << error;
        for (int r = 0; r < 3; ++r) {
            vd_j2k_planes planes;
            ASSERT_TRUE(decodeJ2KTile(own[t].data(), own[t].size(), t, {r, 1}, &planes, &error));
            serial[t * 3 + size_t(r)] = flatten(planes);
        }
    }
    // 64 threads: every tile at every reduction, some twice at once.
    std::vector<std::vector<int32_t>> parallel(64);
    std::vector<std::thread> threads;
    for (int i = 0; i < 64; ++i)
        threads.emplace_back([&, i] {
            // Thread i decodes tile i % 16 at reduction i / 16 % 3. Since i / 16 runs from 0 to 3,
            // threads 48 to 63 repeat reduction 0; thread 50, for example, decodes what thread 2
            // does.
            const uint32_t t = uint32_t(i % 16);
            vd_j2k_planes planes;
            std::string e;
            // If a decode fails, its slot stays empty and so differs from the serial result.
            if (decodeJ2KTile(own[t].data(), own[t].size(), t, {i / 16 % 3, 1}, &planes, &e))
                parallel[size_t(i)] = flatten(planes);
        });
    for (std::thread& th : threads)
        th.join();
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(parallel[size_t(i)], serial[size_t(i % 16) * 3 + size_t(i / 16 % 3)]) << i;
}

}  // namespace
