// Feeds arbitrary bytes through the JPEG 2000 box reader, main header and tile-part index,
// then cuts every indexed tile's own codestream. Every bad length must come back as a
// failure, never as a read outside the input or a huge allocation.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/j2k_decoder.h"

using namespace vd_platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vd_j2k_memory_source source(data, size);
    vd_j2k_boxes boxes;
    vd_j2k_header header;
    vd_j2k_tile_index index;
    std::string error;
    if (!readJ2KBoxes(&source, {0, size}, &boxes, &error) ||
        !readJ2KHeader(&source, boxes.codestream, &header, &error) ||
        !indexJ2KTileParts(&source, header, &index, &error))
        return 0;
    std::vector<uint8_t> own;
    for (uint32_t t = 0; t < header.tileCount() && t < 64; ++t) {
        header.tileRect(t);
        fetchJ2KTile(&source, header, index, t, &own, &error);
    }
    return 0;
}
