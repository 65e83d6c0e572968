// Feeds arbitrary bytes to the LVP reader: the file is opened, then every tile's raw stream
// is read and a few tiles decoded. Every refusal must come back as a failure. Seeds: the
// files that tools/make_lvp_seeds.py writes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/imagecontainer.h"
#include "core/rawtile.h"
#include "formats/lvp_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vd_ptr<vd_stream> stream;
    if (createMemoryStream(data ? data : reinterpret_cast<const uint8_t*>(""), size, &stream) !=
        kStreamOk)
        return 0;
    vd_ptr<vd_tileloader_base> tiles;
    if (!createLVPTileLoader(stream.get(), &tiles))
        return 0;
    std::vector<vd_size_pair> levels;
    tiles->getLevelSizes(&levels, 0);
    int decoded = 0;
    for (int level = 0; level < int(levels.size()); ++level) {
        vd_size_pair grid;
        tiles->getLevelTileCounts(&grid, level, 0);
        // Keep each run small: the reader's bookkeeping is what is being searched.
        if (int64_t(grid.width) * grid.height > 4096)
            continue;
        for (int y = 0; y < grid.height; ++y)
            for (int x = 0; x < grid.width; ++x) {
                vd_ptr<vd_raw_tile> raw;
                tiles->getRawTileHead(x, y, level, 0, &raw);
                if (tiles->getRawTile(x, y, level, 0, &raw) && decoded < 4) {
                    vd_ptr<imageContainer> rgb;
                    rgb.attach(newImageContainer());
                    tiles->loadTile(x, y, level, 0, rgb.get(), kPixelRGB);
                    ++decoded;
                }
            }
    }
    return 0;
}
