// Feeds arbitrary text to the pyramid folder's properties parser and derives the levels
// of whatever it accepts, held against the tile count it states. Seeds: the properties
// line of any folder the converter writes, and sizes that overflow a level's tile count,
// e.g. <IMAGE_PROPERTIES WIDTH="2000000000" HEIGHT="2000000000" NUMTILES="9" TILESIZE="1" />.
#include <cstddef>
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
    return 0;
}
