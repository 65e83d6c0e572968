// NDPI levels: each level is one baseline JPEG strip whose restart intervals each cover one
// MCU row of a fixed number of MCUs. A tile is cut from the strip without decoding: the
// level's rebuilt header, a block of restart segments, their markers renumbered, and the
// frame size patched. Levels whose segments don't fit the common tile are decoded and
// re-encoded instead.
#include <algorithm>
#include <cstring>

#include "codecs/image_savers.h"
#include "codecs/jpeg_stream_info.h"
#include "codecs/jpeg_tile_decoder.h"
#include "core/imagecontainer.h"
#include "platform/checked.h"
#include "readers/slide/slide_reader.h"

namespace tag = vd_tiff_tag;

namespace {

// Values of this tag are read as one start offset per restart segment, counted from the strip's
// first byte; segment k runs up to the start of segment k+1, and the last segment runs to the
// strip's byte count.
constexpr uint16_t kTagNdpiOffsets = 65426;
// JPEG quality that reencodeNDPITile passes to saveImage when a tile is rebuilt from decoded
// pixels.
constexpr int kReencodeQuality = 90;

}  // namespace

// One restart segment of level `index`: its bytes, with the level's header in front and
// FF D9 behind when withHeader is set. Loader lock held by the caller.
bool SVSTileLoader::readNDPISegment(int column, int row, size_t index, bool withHeader,
                                    vd_svs_ifdDir_read& dir, std::vector<uint8_t>* out) {
    // Only 32-bit entries are taken, since each start offset is read below with getLongAt.
    vd_svs_ifdItem_read& offsets = dir.findItem(kTagNdpiOffsets);
    if (!offsets.isValid() || (offsets.getTypeCode() != vd_tiff_type::LONG &&
                               offsets.getTypeCode() != vd_tiff_type::SLONG))
        return false;
    // Fetches the entry's values through reader_ before they are indexed; the returned bytes are
    // not used here.
    offsets.getData(&reader_);
    vd_svs_ifdItem_read& strips = dir.findItem(tag::StripOffsets);
    vd_svs_ifdItem_read& counts = dir.findItem(tag::StripByteCounts);
    int64_t stripOffset = 0, stripBytes = 0;
    int32_t small = 0;
    if (!strips.isValid() || !counts.isValid() || !strips.getLong8At(&stripOffset, 0))
        return false;
    // The byte count is tried as a 32-bit value first, widened through uint32_t so that a count of
    // 2^31 or more stays positive, and then as a 64-bit one.
    if (counts.getLongAt(&small, 0))
        stripBytes = uint32_t(small);
    else if (!counts.getLong8At(&stripBytes, 0))
        return false;
    // The strip must lie in the file, and every segment inside the strip.
    if (stripOffset <= 0 || stripBytes <= 0 ||
        !vd_platform::rangeWithin(uint64_t(stripOffset), uint64_t(stripBytes), uint64_t(fileSize_)))
        return false;
    const vd_size_pair seg = ndpiSegments_[index];
    // Segments per segment row, rounded up. A 10000-pixel-wide level in 4096-pixel segments has 3,
    // so the segment at column 1, row 2 is entry k = 3 * 2 + 1 = 7.
    const int64_t columns = (int64_t(dir.getImageWidth()) + seg.width - 1) / seg.width;
    const int64_t k = columns * row + column;
    const int32_t count = offsets.getCount();
    int32_t start = 0, next = 0;
    if (k < 0 || k >= count || !offsets.getLongAt(&start, int32_t(k)))
        return false;
    int64_t end = stripBytes;
    if (k + 1 < count) {
        if (!offsets.getLongAt(&next, int32_t(k + 1)))
            return false;
        end = uint32_t(next);
    }
    const int64_t begin = uint32_t(start);
    // Offsets must rise and stay inside the strip; a segment of fewer than 2 bytes could not hold
    // the marker checked below.
    if (begin >= end || end > stripBytes || end - begin < 2)
        return false;
    const std::vector<uint8_t>& header = ndpiHeaders_[index];
    const size_t headerBytes = withHeader ? header.size() : 0;
    // With the header, the buffer holds the header, the segment bytes including their own trailing
    // marker, and two more bytes for an end of image. The total must fit the 32-bit sizes the tile
    // buffers take.
    const size_t total = headerBytes + size_t(end - begin) + (withHeader ? 2 : 0);
    if (total > UINT32_MAX)
        return false;
    out->resize(total);
    if (withHeader)
        std::memcpy(out->data(), header.data(), header.size());
    // The start offsets are relative to the strip, so the file position is their sum with the
    // strip's offset.
    if (reader_.seek(stripOffset + begin, kSeekStart) != 0 ||
        !reader_.readExact(out->data() + headerBytes, size_t(end - begin)))
        return false;
    // A segment ends with the marker after it: a restart marker, or the strip's end of
    // image. Anything else means the offsets are wrong, and renumbering would overwrite
    // entropy-coded data.
    const uint8_t* tail = out->data() + headerBytes + size_t(end - begin) - 2;
    if (tail[0] != 0xFF || !((tail[1] >= 0xD0 && tail[1] <= 0xD7) || tail[1] == 0xD9))
        return false;
    // The segment's own trailing marker stays in place; the extra FF D9 closes a stream that can
    // be decoded or served by itself.
    if (withHeader) {
        (*out)[total - 2] = 0xFF;
        (*out)[total - 1] = 0xD9;
    }
    return true;
}

bool SVSTileLoader::getNDPITile(int x, int y, const vd_svs_levelEntry& entry,
                                vd_ptr<vd_raw_tile>* out) {
    // The mutex is recursive because reencodeNDPITile takes it again on the same thread, and
    // readNDPISegment relies on it being held.
    std::lock_guard<std::recursive_mutex> lock(loaderLock_);
    const vd_svs_layerInfo& info = entry.info;
    // tablesIndex selects both the segment size in ndpiSegments_ and the rebuilt header in
    // ndpiHeaders_, so it must index them.
    if (info.tablesIndex < 0 || size_t(info.tablesIndex) >= ndpiSegments_.size() ||
        ndpiSegments_.empty() || x < 0 || y < 0 || x >= info.tilesAcross || y >= info.tilesDown)
        return false;
    const size_t index = size_t(info.tablesIndex);
    auto& dir = const_cast<vd_svs_ifdDir_read&>(entry.dir);
    const vd_size_pair seg = ndpiSegments_[index];
    const int tw = info.tileWidth, th = info.tileHeight;
    // Segments that don't tile the common tile size exactly are decoded and re-encoded.
    if (tw % seg.width != 0 || th % seg.height != 0)
        return reencodeNDPITile(x, y, entry, out);
    const int across = tw / seg.width;
    const int down = th / seg.height;
    const int columns = int((int64_t(info.width) + seg.width - 1) / seg.width);
    const int rows = int((int64_t(info.height) + seg.height - 1) / seg.height);
    const int c0 = x * across, r0 = y * down;
    if (c0 >= columns || r0 >= rows)
        return false;
    // End bounds are exclusive and clipped to the segment grid, so an edge tile takes fewer
    // segments. With 5 segment columns and across 2, tile x = 2 gets c0 = 4 and c1 = 5.
    const int c1 = std::min(c0 + across, columns), r1 = std::min(r0 + down, rows);

    std::vector<uint8_t> first;
    if (!readNDPISegment(c0, r0, index, true, dir, &first))
        return false;
    // The frame is sized from the whole segments taken, so an edge tile is smaller than the common
    // tile but still covers the full area of its last segments.
    const int width = (c1 - c0) * seg.width;
    const int height = (r1 - r0) * seg.height;
    // With one segment per tile, the buffer readNDPISegment built (header, segment, end of image)
    // is served as it is.
    if (across == 1 && down == 1) {
        vd_ptr<vd_raw_tile> tile;
        if (!createRawTile(&tile) || !tile->allocate(uint32_t(first.size()), width, height))
            return false;
        std::memcpy(tile->getData(), first.data(), first.size());
        tile->setType(vd_slide_compression::JPEG);
        *out = tile;
        return true;
    }
    const std::vector<uint8_t>& header = ndpiHeaders_[index];
    vd_jpeg_stream_info frame;
    frame.scanMarkers(header.data(), uint32_t(header.size()));
    // The copied header must declare the width and height of the whole block of segments, not
    // those it held; a header whose frame can't be patched fails the tile.
    if (!frame.patchFrameSize(width, height))
        return false;
    std::vector<uint8_t> bytes(frame.data, frame.data + header.size());
    // Restart number within the tile, cycling 0 to 7 as JPEG restart markers do.
    int marker = 0;
    std::vector<uint8_t> segment;
    // Row-major order matters: each MCU row of the tile is one segment row's segments side by
    // side, and their restart intervals must follow in that order.
    for (int r = r0; r < r1; ++r)
        for (int c = c0; c < c1; ++c) {
            const uint8_t* body = nullptr;
            size_t length = 0;
            // The first segment was read with the header in front and an end of image behind; both
            // are left out, and its trailing marker is kept.
            if (r == r0 && c == c0) {
                body = first.data() + header.size();
                length = first.size() - header.size() - 2;
            } else {
                if (!readNDPISegment(c, r, index, false, dir, &segment))
                    return false;
                body = segment.data();
                length = segment.size();
            }
            const size_t at = bytes.size();
            bytes.insert(bytes.end(), body, body + length);
            // Overwrites the second byte of the segment's trailing marker, whether restart or end
            // of image, with the next restart number. In a 2 x 2 block the four segments end in FF
            // D0, FF D1, FF D2 and FF D3, and the end of image follows.
            bytes[at + length - 1] = uint8_t(0xD0 + marker);
            marker = (marker + 1) % 8;
        }
    bytes.push_back(0xFF);
    bytes.push_back(0xD9);
    vd_ptr<vd_raw_tile> tile;
    if (bytes.size() > UINT32_MAX || !createRawTile(&tile) ||
        !tile->allocate(uint32_t(bytes.size()), width, height))
        return false;
    std::memcpy(tile->getData(), bytes.data(), bytes.size());
    tile->setType(vd_slide_compression::JPEG);
    *out = tile;
    return true;
}

bool SVSTileLoader::reencodeNDPITile(int x, int y, const vd_svs_levelEntry& entry,
                                     vd_ptr<vd_raw_tile>* out) {
    std::lock_guard<std::recursive_mutex> lock(loaderLock_);
    const vd_svs_layerInfo& info = entry.info;
    const size_t index = size_t(info.tablesIndex);
    auto& dir = const_cast<vd_svs_ifdDir_read&>(entry.dir);
    const vd_size_pair seg = ndpiSegments_[index];
    const int tw = info.tileWidth, th = info.tileHeight;
    // The tile's pixel rectangle, inclusive and clipped to the level. Width 1000, tile width 512
    // and x = 1 give x0 = 512 and x1 = 999.
    const int64_t x0 = int64_t(x) * tw, y0 = int64_t(y) * th;
    const int64_t x1 = std::min<int64_t>(x0 + tw - 1, info.width - 1);
    const int64_t y1 = std::min<int64_t>(y0 + th - 1, info.height - 1);
    if (x0 > x1 || y0 > y1)
        return false;
    const int64_t columns = (int64_t(info.width) + seg.width - 1) / seg.width;
    const int64_t rows = (int64_t(info.height) + seg.height - 1) / seg.height;
    // The inclusive range of segments that overlap the rectangle, clipped to the segment grid.
    const int64_t c0 = x0 / seg.width, c1 = std::min(x1 / seg.width, columns - 1);
    const int64_t r0 = y0 / seg.height, r1 = std::min(y1 / seg.height, rows - 1);

    imageContainer picture;
    // The picture has the common tile size; fillZero leaves any part outside the level
    // zero-filled.
    if (!picture.create(kPixelRGB, tw, th, false))
        return false;
    picture.fillZero();
    vd_ptr<vd_TIFFJPEGTileDecoder> decoder;
    decoder.attach(createTIFFJPEGTileDecoder());
    if (!decoder)
        return false;
    std::vector<uint8_t> bytes;
    imageContainer piece;
    for (int64_t r = r0; r <= r1; ++r)
        for (int64_t c = c0; c <= c1; ++c) {
            // Each segment is read as a stand-alone stream, with header and end of image, and
            // decoded on its own.
            if (!readNDPISegment(int(c), int(r), index, true, dir, &bytes) ||
                !decoder->decodeRawTile(int(c), int(r), -1, bytes.data(), uint32_t(bytes.size()),
                                        &piece))
                return false;
            // The part of this segment inside the tile's rectangle.
            const int64_t sx0 = std::max(x0, c * seg.width), sy0 = std::max(y0, r * seg.height);
            const int64_t sx1 = std::min(x1, c * seg.width + seg.width - 1);
            const int64_t sy1 = std::min(y1, r * seg.height + seg.height - 1);
            // Copies from the segment's own coordinates into the tile's. With 4096-wide segments,
            // x0 = 512, x1 = 999 and c = 0, 488 columns from segment x 512 land at tile x 0.
            if (!picture.copyRegionFrom(&piece, int(sx0 - c * seg.width), int(sy0 - r * seg.height),
                                        int(sx0 - x0), int(sy0 - y0), int(sx1 - sx0 + 1),
                                        int(sy1 - sy0 + 1)))
                return false;
        }
    vd_ptr<vd_stream> sink;
    vd_ptr<vd_saver_base> saver;
    // The rebuilt tile is encoded into a memory stream at kReencodeQuality, with the subsampling
    // recorded for the level.
    if (createMemoryWriteStream(4096, &sink) != 0 || !createJPEGSaver(sink.get(), &saver) ||
        !saver->saveImage(&picture, kReencodeQuality, info.subsampling))
        return false;
    // The result is declared at the full common tile size, tw x th, edge tiles included.
    return streamToRawTile(sink.get(), out, tw, th);
}
