// Feeds arbitrary text to the pyramid folder's properties parser and derives the levels
// of whatever it accepts.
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
    derivePyramidLevels(values.width, values.height, values.tileSize, &levels, &total);
    return 0;
}
