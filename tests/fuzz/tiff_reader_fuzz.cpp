// Feeds arbitrary bytes to the plain TIFF reader through its client procedures on a memory
// stream: the header, the tile loader's first tile decoded and raw and its second raw, and
// the first strip.
// Seeds: the files that tools/make_tiff_seeds.py writes.
#include <cstddef>
#include <cstdint>
#include <tiffio.h>

#include "core/imagecontainer.h"
#include "core/rawtile.h"
#include "core/stream.h"
#include "readers/tiff/tiff_reader.h"

namespace {
void quiet(const char*, const char*, va_list) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1u << 20)
        return 0;
    TIFFSetErrorHandler(quiet);
    TIFFSetWarningHandler(quiet);
    vd_ptr<vd_stream> stream;
    vd_ptr<vd_loader_base> loader;
    if (createMemoryStream(data, size, &stream) != kStreamOk || !createTIFFLoader(stream, &loader))
        return 0;
    vd_ptr<vd_FileInfo> info;
    if (!loader->getFileInfo(&info))
        return 0;
    vd_size_pair image, tile;
    info->getImageSize(&image);
    info->getTileSize(&tile);
    // Keep single allocations small enough for the fuzzer's memory limit.
    const bool small = int64_t(image.width) * 6 * 64 < (64 << 20) &&
                       int64_t(tile.width) * tile.height * 6 < (64 << 20);
    vd_ptr<imageContainer> dst;
    dst.attach(newImageContainer());
    vd_ptr<vd_tileloader_base> tiles;
    if (small && loader->getTileLoader(&tiles)) {
        tiles->loadTile(0, 0, 0, 0, dst.get(), 4);
        vd_ptr<vd_raw_tile> raw;
        tiles->getRawTile(0, 0, 0, 0, &raw);
        tiles->getStoredTile(0, 0, 0, 0, &raw);
        // A second tile is held against the first (its frame's sampling).
        tiles->getRawTile(1, 0, 0, 0, &raw);
    }
    vd_ptr<vd_stripLoader_base> strips;
    if (small && loader->getStripLoader(&strips) && strips->beginRGB(0, 16, 4)) {
        int done = 0;
        strips->readStripRGB(&done, dst.get());
    }
    return 0;
}
