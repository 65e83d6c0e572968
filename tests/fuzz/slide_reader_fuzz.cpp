// Feeds arbitrary bytes through the slide reader as a whole file: header, directory chain,
// flavour and metadata, then tiles of every level (stored, complete and decoded, NDPI tiles
// cut from restart segments) and the associated images. Seeds: the files that
// tools/make_slide_fixtures.py writes, of every flavour, with unusual and hostile ones
// among them (16-bit samples in either byte order, RGB tiles named 0, 1, 2, tile frames
// and an associated image claiming more than the file holds, levels that can't be read).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/imagecontainer.h"
#include "core/rawtile.h"
#include "readers/slide/slide_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vd_ptr<vd_stream> stream;
    if (createMemoryStream(data ? data : reinterpret_cast<const uint8_t*>(""), size, &stream) !=
        kStreamOk)
        return 0;
    vd_ptr<SVSTileLoader> loader;
    loader.attach(createSVSTileLoader(stream.get()));
    if (!loader || !loader->open())
        return 0;
    // Keep each run small: the decoders are not what is being searched.
    int budget = 64;
    for (int scan = 0; scan < loader->getImageCount() && scan < 2; ++scan) {
        const vd_imageKey key = makeImageKey(scan, 0, false);
        std::vector<vd_size_pair> sizes;
        loader->getLevelSizes(&sizes, key);
        for (int level = 0; level < int(sizes.size()) && budget > 0; ++level) {
            vd_size_pair grid;
            loader->getLevelTileCounts(&grid, level, key);
            for (int y = 0; y < grid.height && y < 4 && budget > 0; ++y)
                for (int x = 0; x < grid.width && x < 4 && budget > 0; ++x, --budget) {
                    vd_ptr<vd_raw_tile> raw;
                    loader->getStoredTile(x, y, level, key, &raw);
                    loader->getRawTileHead(x, y, level, key, &raw);
                    loader->getRawTile(x, y, level, key, &raw);
                    if (int64_t(sizes[size_t(level)].width) * sizes[size_t(level)].height >
                        (int64_t(1) << 24))
                        continue;
                    imageContainer dst;
                    loader->loadTile(x, y, level, key, &dst, kPixelRGB);
                }
        }
    }
    for (int level : {kLevelThumbnail, kLevelLabel, kLevelMacro}) {
        vd_ptr<vd_raw_tile> raw;
        loader->getRawTile(0, 0, level, 0, &raw);
        imageContainer dst;
        loader->loadTile(0, 0, level, 0, &dst, kPixelRGB);
    }
    vd_ptr<vd_raw_tile> thumb;
    loader->getThumbnail(&thumb, false);
    return 0;
}
