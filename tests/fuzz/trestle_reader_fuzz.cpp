// Feeds arbitrary bytes through the overlapping-tile reader as a whole file: header, first
// directory, recognition and overlaps, then the first strip as RGB and as planes and the
// corner tiles' bytes. Seeds: the files tools/make_slide_fixtures.py writes into its
// trestle/ folder (the small ones: 256-pixel tiles), among them one whose height reaches far
// beyond the tiles it lists.
#include <cstddef>
#include <cstdint>

#include "core/imagecontainer.h"
#include "core/rawtile.h"
#include "readers/trestle/trestle_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vd_ptr<vd_stream> stream;
    if (createMemoryStream(data ? data : reinterpret_cast<const uint8_t*>(""), size, &stream) !=
        kStreamOk)
        return 0;
    vd_ptr<vd_TrestleStripLoader> loader;
    if (!openTrestleStripLoader(stream.get(), &loader))
        return 0;
    vd_size_pair image;
    loader->getImageSize(&image, 0);
    // Keep each run small: a stitched row of a huge declared width is not what is searched.
    if (int64_t(image.width) * loader->keptRows() > (int64_t(1) << 22))
        return 0;
    for (int column : {0, loader->tilesAcross() - 1})
        for (int row : {0, loader->tilesDown() - 1}) {
            vd_ptr<vd_raw_tile> raw;
            loader->readRawTile(column, row, &raw);
        }
    if (loader->beginRGB(0, 64, kPixelRGB)) {
        imageContainer strip;
        int done = 0;
        loader->readStripRGB(&done, &strip);
    }
    if (loader->isYCbCr() && loader->beginYCbCr(0, 64)) {
        imageContainer y, cb, cr;
        int done = 0;
        loader->readStripYCbCr(&done, &y, &cb, &cr);
    }
    return 0;
}
