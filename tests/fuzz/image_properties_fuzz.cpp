// Feeds arbitrary text to the pyramid folder's properties parser and derives the levels
// of whatever it accepts, held against the tile count it states; levels halved rounding up
// that it takes must share every grid with the rounded-down ones, and a count only halving
// up gives takes those levels. Seeds: the properties line of any folder the converter
// writes, and sizes that overflow a level's tile count, e.g. <IMAGE_PROPERTIES WIDTH="2000000000" HEIGHT="2000000000" NUMTILES="9" TILESIZE="1" />.
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/lumivex_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    vd_image_properties values;
    if (!parseImageProperties(text, &values))
        return 0;
    std::vector<vd_pyramid_level> levels;
    int64_t total = 0;
    if (levelsOfImageProperties(values, &levels, &total) &&
        (levels.empty() || total != values.numTiles))
        __builtin_trap();
    // The levels the tile count fits, either rule: theirs is the count, and halved up only
    // where halving down does not give it; a refusal says why.
    std::vector<vd_pyramid_level> counted;
    bool halvedUp = false;
    std::string why;
    if (levelsOfTileCount(values, &counted, &halvedUp, &why)) {
        int64_t sum = 0;
        for (const vd_pyramid_level& l : counted)
            sum += l.tiles;
        if (counted.empty() || sum != values.numTiles || halvedUp == !levels.empty() ||
            counted.back().grid.width != 1 || counted.back().grid.height != 1)
            __builtin_trap();
    } else if (why.empty() || !levels.empty()) {
        __builtin_trap();
    }
    // The single-tile frame the rounded-up chain would store.
    std::vector<vd_pyramid_level> up;
    if (levels.empty() ||
        !derivePyramidLevels(values.width, values.height, values.tileSize, &up, nullptr, true))
        return 0;
    std::vector<vd_pyramid_level> taken = levels;
    if (!levelsHalvedUp(values, up.back().size, &taken))
        return 0;
    if (taken.size() != levels.size())
        __builtin_trap();
    for (size_t i = 0; i < taken.size(); ++i)
        if (!(taken[i].grid == levels[i].grid) ||
            taken[i].smallerTiles != levels[i].smallerTiles ||
            std::abs(taken[i].size.width - levels[i].size.width) > 1 ||
            std::abs(taken[i].size.height - levels[i].size.height) > 1)
            __builtin_trap();
    return 0;
}
