// Decodes tile 0 of arbitrary bytes taken as a codestream, at full resolution and at the
// deepest reduction, and converts the planes as the tile codec does. Only small images are
// decoded: the codec itself is not what is being searched.
#include <cstddef>
#include <cstdint>
#include <string>

#include "codecs/j2k_glue.h"
#include "core/imagecontainer.h"
#include "platform/j2k_decoder.h"

using namespace vd_platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vd_j2k_memory_source source(data, size);
    vd_j2k_header header;
    std::string error;
    if (!readJ2KHeader(&source, {0, size}, &header, &error))
        return 0;
    const vd_j2k_rect first = header.tileRect(0);
    if (uint64_t(first.width()) * first.height() * header.components.size() > (1u << 18))
        return 0;
    for (int reduction : {0, header.minLevels()}) {
        vd_j2k_planes planes;
        if (!decodeJ2KTile(data, size, 0, {reduction, 1}, &planes, &error))
            continue;
        vd_ptr<imageContainer> rgb;
        rgb.attach(newImageContainer());
        j2kPlanesToRGB(planes, vd_j2k_colour::kYCbCr, rgb.get(), &error);
        j2kPlanesToRGB(planes, vd_j2k_colour::kRGB, rgb.get(), &error);
    }
    return 0;
}
