// Feeds arbitrary bytes through the TIFF/BigTIFF directory reader: the header, the chain of
// directories, every entry's values and getters, the tile grid and the pixel format.
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "core/stream.h"
#include "formats/tiff_directory.h"
#include "formats/tiff_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Only a TIFF byte-order mark gets through: both first bytes equal and either 'I' or 'M', with
    // at least the 8 bytes of a classic header (order, version, first offset).
    if (size < 8 || data[0] != data[1] || (data[0] != 'I' && data[0] != 'M'))
        return 0;
    vd_ptr<vd_stream> stream;
    if (createMemoryStream(data, size, &stream) != kStreamOk)
        return 0;
    vd_svs_stream_read reader;
    // 'I' makes every later multi-byte read little-endian, 'M' big-endian.
    reader.setLittleEndian(data[0] == 'I');
    reader.setStream(stream.get());
    reader.seek(2, kSeekStart);
    uint16_t version = 0;
    // 42 is classic TIFF and 43 BigTIFF; any other version ends the run.
    if (!reader.readShort(&version) || (version != 42 && version != 43))
        return 0;
    const bool big = version == 43;
    uint64_t offset = 0;
    if (big) {
        uint16_t byteSize = 0, zero = 0;
        // BigTIFF puts an offset byte size and a zero word before a 64-bit first offset; neither
        // short is checked, so odd values still reach the directory walk.
        if (!reader.readShort(&byteSize) || !reader.readShort(&zero) || !reader.readLong8(&offset))
            return 0;
    } else {
        uint32_t o = 0;
        if (!reader.readLong(&o))
            return 0;
        offset = o;
    }
    // The chain is walked as a reader must: a directory seen before ends it.
    std::set<uint64_t> seen;
    // The walk stops at offset 0, after 64 directories, or when insert reports an offset already
    // visited, so a looping chain ends.
    for (int n = 0; offset != 0 && n < 64 && seen.insert(offset).second; ++n) {
        vd_svs_ifdDir_read dir;
        dir.setBigTiff(big);
        dir.setOffset(int64_t(offset));
        if (!dir.read(&reader))
            break;
        dir.getPixelFormat(&reader);
        std::vector<uint16_t> tags;
        for (const vd_svs_ifdItem_read& e : dir.getItems())
            tags.push_back(e.getTag());
        for (uint16_t tag : tags) {
            vd_svs_ifdItem_read& e = dir.findItem(tag);
            e.getData(&reader);
            int32_t v = 0;
            int64_t w = 0;
            uint32_t num = 0, den = 0;
            e.getLong(&v);
            e.getRational(&num, &den);
            const int32_t count = e.getCount();
            // First, second, middle, last and one past the end; with count 0 these are 0, 1, 0, -1
            // and 0, so negative and out-of-range indexes reach the getters too.
            for (int32_t i : {0, 1, count / 2, count - 1, count}) {
                e.getLongAt(&v, i);
                e.getLong8At(&w, i);
            }
        }
        // The offset read from this directory carries the chain on.
        offset = uint64_t(dir.getNextOffset());
    }
    return 0;
}
