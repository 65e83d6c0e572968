#include "formats/lvp_reader.h"

#include "codecs/jpeg_tile_check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "codecs/jpeg_stream_info.h"
#include "codecs/tile_decoder.h"
#include "core/output.h"
#include "core/rawtile.h"
#include "core/text.h"
#include "platform/checked.h"

namespace {

constexpr uint32_t kFormatCode = 106;
constexpr int64_t kHeaderBytes = 904;
constexpr int64_t kPrefixBytes = 136;
constexpr uint32_t kRecordBytes = 20;
constexpr int32_t kMaxTileSize = 65535;
// A record holds at least a scan header of one component and the end-of-image marker,
// then the 4-byte block number.
constexpr uint64_t kMinRecordBytes = 12 + 4;
// One tile's record is read into memory whole; anything larger is not a tile, nor is a
// record larger than a tile of the file's size can need.
constexpr uint64_t kMaxRecordBytes = uint64_t(256) << 20;

uint64_t recordCap(int32_t tileSize) {
    return std::min(kMaxRecordBytes, vd_platform::storedTileByteCap(tileSize, tileSize));
}

uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint64_t be64(const uint8_t* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }

bool refuse(const char* message) {
    std::fprintf(stderr, "LVP file refused: %s\n", message);
    return false;
}

bool namedRGB(const vd_jpeg_stream_info& info) {
    return info.componentCount == 3 && info.components[0].id == 'R' &&
           info.components[1].id == 'G' && info.components[2].id == 'B';
}

// A tile whose table block names its three components R, G and B holds RGB samples, whatever
// a JFIF or Adobe segment in its block or record says: so LVP files are written and read.
// The JPEG library believes those segments over the names, so they are taken out of the
// tile's stream (in place; its new length is returned) before it is handed on: every
// decoder, and every file the tile is copied into, then reads it as RGB, as the names say.
uint32_t dropColourSegments(uint8_t* data, uint32_t length) {
    std::vector<std::pair<uint32_t, uint32_t>> drop;  // [start, end) of each segment
    vd_jpeg_marker_walker walk(data, length);
    vd_jpeg_segment seg;
    while (walk.next(&seg) && seg.marker != vd_jpeg_marker::SOS) {
        if (!seg.hasLength || (seg.marker != 0xE0 && seg.marker != 0xEE))
            continue;
        const uint8_t* payload = data + seg.lengthPos + 2;
        const uint32_t n = seg.length - 2;
        const bool jfif = seg.marker == 0xE0 && n >= 5 && std::memcmp(payload, "JFIF", 5) == 0;
        const bool adobe = seg.marker == 0xEE && n >= 5 && std::memcmp(payload, "Adobe", 5) == 0;
        if (jfif || adobe)
            drop.push_back({seg.markerPos - 1, seg.end});
    }
    for (auto it = drop.rbegin(); it != drop.rend(); ++it) {
        std::memmove(data + it->first, data + it->second, length - it->second);
        length -= it->second - it->first;
    }
    return length;
}

bool readFully(vd_stream* s, void* buffer, size_t count) {
    return s->read(buffer, count) == int64_t(count);
}

// Reads a section of the file front to back through a buffer of its own, so that a section
// of many small pieces costs a few large reads rather than one read per piece. Never reads
// past the section's end.
class SectionReader {
public:
    SectionReader(vd_stream* stream, uint64_t at, uint64_t end)
        : stream_(stream), at_(at), end_(end) {}

    // Bytes of the section not read yet.
    uint64_t left() const { return end_ - at_ + (buffered_ - used_); }

    // False when the section ends first or the file is cut short.
    bool read(void* to, size_t count) {
        if (count > left())
            return false;
        uint8_t* out = static_cast<uint8_t*>(to);
        while (count > 0) {
            if (used_ == buffered_ && !fill())
                return false;
            const size_t n = std::min(count, buffered_ - used_);
            std::memcpy(out, buffer_.data() + used_, n);
            used_ += n;
            out += n;
            count -= n;
        }
        return true;
    }

private:
    bool fill() {
        const size_t n = size_t(std::min<uint64_t>(end_ - at_, kChunk));
        if (n == 0)
            return false;
        buffer_.resize(kChunk);
        if ((!seeked_ && stream_->seek(int64_t(at_), kSeekStart) != 0) ||
            !readFully(stream_, buffer_.data(), n))
            return false;
        seeked_ = true;
        at_ += n;
        buffered_ = n;
        used_ = 0;
        return true;
    }

    static constexpr size_t kChunk = size_t(1) << 16;
    vd_stream* stream_;
    uint64_t at_, end_;
    std::vector<uint8_t> buffer_;
    size_t buffered_ = 0, used_ = 0;
    bool seeked_ = false;
};

}  // namespace

bool createLVPTileLoader(vd_stream* stream, vd_ptr<vd_tileloader_base>* out) {
    return createLVPTileLoader(stream, out, nullptr);
}

bool createLVPTileLoader(vd_stream* stream, vd_ptr<vd_tileloader_base>* out, std::string* why,
                         const std::function<bool()>& stopped) {
    if (why)
        why->clear();
    if (!stream || !out)
        return false;
    vd_ptr<LVPTileLoader> loader;
    if (!vd_createInto<LVPTileLoader>(&loader, stream))
        return false;
    if (!loader->open(stopped)) {
        if (why)
            *why = loader->refusal();
        return false;
    }
    *out = vd_ptr<vd_tileloader_base>(loader.get());
    return true;
}

bool LVPTileLoader::open(const std::function<bool()>& stopped) {
    // Every refusal is logged and kept for the caller.
    auto refuse = [this](const char* message) {
        refusal_ = message;
        return ::refuse(message);
    };
    refusal_.clear();
    vd_stream* s = stream_.get();
    if (!s || s->seek(0, kSeekEnd) != 0)
        return refuse("the file cannot be read");
    fileSize_ = s->tell();
    uint8_t header[kHeaderBytes];
    if (fileSize_ < kHeaderBytes || s->seek(0, kSeekStart) != 0 ||
        !readFully(s, header, sizeof(header)))
        return refuse("the header is cut short");
    auto word = [&](int i) { return be32(header + 4 * i); };
    if (word(2) != kFormatCode)
        return refuse("not an LVP file");
    const int64_t tile = int32_t(word(27));
    if (tile < 1 || tile > kMaxTileSize)
        return refuse("the tile size is out of range");
    tileSize_ = int32_t(tile);
    const uint64_t tableBytes = word(29), images = word(30), tiles = word(31);

    // Every image takes a prefix block and a record: as many as the file can hold.
    const uint64_t perImage = kPrefixBytes + kRecordBytes;
    if (images < 1 || images > uint64_t(fileSize_ - kHeaderBytes) / perImage)
        return refuse("the image count does not fit the file");
    uint32_t width = 0, height = 0, recordTiles = 0;
    for (uint64_t i = 0; i < images; ++i) {
        uint8_t prefix[kPrefixBytes], record[kRecordBytes];
        if (!readFully(s, prefix, sizeof(prefix)) || !readFully(s, record, sizeof(record)))
            return refuse("an image record is cut short");
        if (be32(record) != kRecordBytes)
            return refuse("an image record has the wrong size");
        if (i == 0) {
            recordTiles = be32(record + 8);
            width = be32(record + 12);
            height = be32(record + 16);
        }
    }
    const uint64_t tablesAt = uint64_t(kHeaderBytes) + images * perImage;
    if (width < 1 || height < 1 || width > uint32_t(INT32_MAX) || height > uint32_t(INT32_MAX))
        return refuse("the image size is out of range");
    int64_t counted = 0;
    if (!derivePyramidLevels(int32_t(width), int32_t(height), tileSize_, &levels_, &counted))
        return refuse("the image size is out of range");
    // The tile counts of the header, the record and the levels agree, and the offset table
    // fits in the file, before anything is allocated on their word.
    if (uint64_t(counted) != tiles || recordTiles != tiles || tiles > uint64_t(INT32_MAX))
        return refuse("the tile count does not match the image's levels");
    const uint64_t offsetsAt = tablesAt + tableBytes;
    if (tableBytes < 4 || offsetsAt > uint64_t(fileSize_) ||
        tiles > (uint64_t(fileSize_) - offsetsAt) / 8)
        return refuse("the table section or the offset table runs past the end of the file");
    // Each tile's place is kept, 16 bytes a tile: a file that claims more tiles than that
    // allows (a sparse file can) is not held on its word.
    if (!vd_platform::allocationAllowed(tiles, 2 * sizeof(uint64_t)))
        return refuse("the offset table holds more tiles than a reader keeps");
    totalTiles_ = int64_t(tiles);

    // Table blocks: each at least its 4-byte length, all inside the table section. Only
    // blocks with a frame header are kept, their bytes side by side in one array: any other
    // block can serve no tile, and a section of nothing but lengths of 0 must not cost
    // memory for each of them.
    SectionReader section(s, tablesAt, offsetsAt);
    uint8_t four[4];
    if (!section.read(four, 4))
        return refuse("the table section is cut short");
    const uint64_t blockCount = be32(four);
    if (blockCount > (tableBytes - 4) / 4)
        return refuse("the table block count does not fit the table section");
    blocks_.clear();
    blockBytes_.clear();
    blockCount_ = blockCount;
    for (uint64_t number = 0; number < blockCount; ++number) {
        if (section.left() < 4)
            return refuse("a table block runs past its section");
        if (!section.read(four, 4))
            return refuse("a table block is cut short");
        const uint64_t length = be32(four);
        if (length > section.left())
            return refuse("a table block runs past its section");
        if (length == 0)
            continue;
        const size_t at = blockBytes_.size();
        blockBytes_.resize(at + size_t(length));
        if (!section.read(blockBytes_.data() + at, size_t(length)))
            return refuse("a table block is cut short");
        vd_jpeg_stream_info info;
        info.init();
        info.data = blockBytes_.data() + at;
        info.length = uint32_t(length);
        info.parse(false);
        if (subsampling_ == kSubsamplingUnknown)
            subsampling_ = info.subsampling;
        if (pixelFormat_ == kPixelFormatUnknown)
            pixelFormat_ = info.colorCode;
        if (info.sofPosition == 0) {
            blockBytes_.resize(at);
            continue;
        }
        blocks_.push_back({uint32_t(number), uint32_t(at), uint32_t(length), info.width,
                           info.height, namedRGB(info)});
    }
    blockBytes_.shrink_to_fit();

    // Offset table: stored end offsets, each past the offset table and inside the file,
    // never decreasing; 0 marks a tile that was never written.
    const uint64_t recordsAt = offsetsAt + 8 * tiles;
    if (s->seek(int64_t(offsetsAt), kSeekStart) != 0)
        return refuse("the offset table cannot be reached");
    starts_.resize(size_t(tiles));
    ends_.resize(size_t(tiles));
    uint64_t last = recordsAt;
    std::vector<uint8_t> chunk(8 * 8192);
    for (uint64_t k = 0; k < tiles;) {
        if (stopped && stopped()) {
            refusal_ = "its reading was stopped";
            return false;
        }
        const uint64_t n = std::min<uint64_t>(tiles - k, 8192);
        if (!readFully(s, chunk.data(), size_t(8 * n)))
            return refuse("the offset table is cut short");
        for (uint64_t i = 0; i < n; ++i, ++k) {
            const uint64_t end = be64(chunk.data() + 8 * i);
            if (end != 0 && (end < last || end > uint64_t(fileSize_)))
                return refuse("a tile's end offset lies outside the tile records or goes back");
            starts_[size_t(k)] = last;
            ends_[size_t(k)] = end;
            if (end != 0)
                last = end;
        }
    }
    return true;
}

int64_t LVPTileLoader::tileNumber(int x, int y, int level) const {
    const vd_pyramid_level& l = levels_[size_t(level)];
    return l.largerTiles + int64_t(y) * l.grid.width + x;
}

bool LVPTileLoader::readAt(uint64_t offset, void* buffer, size_t count) {
    std::lock_guard<std::mutex> hold(lock_);
    return stream_->seek(int64_t(offset), kSeekStart) == 0 &&
           readFully(stream_.get(), buffer, count);
}

const LVPTileLoader::Block* LVPTileLoader::recordBlock(int x, int y, int level,
                                                      vd_imageKey key, uint64_t* start,
                                                      uint64_t* end) {
    if (!stream_ || !isValidTile(x, y, level, key))
        return nullptr;
    const int64_t k = tileNumber(x, y, level);
    if (k < 0 || k >= totalTiles_)
        return nullptr;
    *start = starts_[size_t(k)];
    *end = ends_[size_t(k)];
    if (*end == 0 || *end < *start + kMinRecordBytes || *end - *start > recordCap(tileSize_))
        return nullptr;
    uint8_t number[4];
    if (!readAt(*end - 4, number, 4))
        return nullptr;
    const uint32_t b = be32(number);
    const auto found = std::lower_bound(blocks_.begin(), blocks_.end(), b,
                                        [](const Block& k, uint32_t n) { return k.number < n; });
    return found == blocks_.end() || found->number != b ? nullptr : &*found;
}

bool LVPTileLoader::getRawTile(int x, int y, int level, vd_imageKey key,
                               vd_ptr<vd_raw_tile>* out) {
    uint64_t start = 0, end = 0;
    const Block* block = out ? recordBlock(x, y, level, key, &start, &end) : nullptr;
    if (!block)
        return false;
    // The block's frame must be a tile of this level before anything decodes or copies it.
    if (!pyramidFrameFits(levels_[size_t(level)], tileSize_, block->width, block->height))
        return false;
    // The table block, then the record's stream without its block number, read only up to
    // the stream's end: fill may stand between them.
    vd_jpeg_tile_source source;
    source.claimed = source.cap = end - start - 4;
    source.width = source.height = tileSize_;
    source.lead = blockBytes_.data() + block->offset;
    source.leadLength = block->length;
    source.read = [this, start](uint64_t at, uint8_t* to, size_t count) {
        return readAt(start + at, to, count);
    };
    vd_ptr<vd_raw_tile> raw;
    if (!readJpegTileToItsEnd(source, &raw))
        return false;
    if (block->namedRGB && !raw->setSize(dropColourSegments(raw->getData(), raw->getSize())))
        return false;
    raw->setType(kCompressionJpeg);
    *out = raw;
    return true;
}

bool LVPTileLoader::getRawTileHead(int x, int y, int level, vd_imageKey key,
                                   vd_ptr<vd_raw_tile>* out) {
    // The table block and the record's first bytes, read as the whole tile is (a block that
    // names its components R, G and B without its colour segments); the whole tile where its
    // scan header lies further in.
    uint64_t start = 0, end = 0;
    const Block* block = out ? recordBlock(x, y, level, key, &start, &end) : nullptr;
    vd_ptr<vd_raw_tile> raw;
    vd_jpeg_header_coding coding;
    if (!block || end - start - 4 <= kRawTileHeadBytes || !createRawTile(&raw) ||
        !raw->allocate(block->length + kRawTileHeadBytes, tileSize_, tileSize_))
        return getRawTile(x, y, level, key, out);
    std::memcpy(raw->getData(), blockBytes_.data() + block->offset, block->length);
    if (!readAt(start, raw->getData() + block->length, kRawTileHeadBytes) ||
        (block->namedRGB && !raw->setSize(dropColourSegments(raw->getData(), raw->getSize()))) ||
        !jpegHeaderCoding(raw->getData(), raw->getSize(), &coding) || !coding.scan)
        return getRawTile(x, y, level, key, out);
    raw->setType(kCompressionJpeg);
    *out = raw;
    return true;
}

std::string LVPTileLoader::tileFailure(int x, int y, int level, vd_imageKey key) {
    if (!stream_ || !isValidTile(x, y, level, key))
        return {};
    const int64_t k = tileNumber(x, y, level);
    if (k < 0 || k >= totalTiles_)
        return {};
    const uint64_t start = starts_[size_t(k)], end = ends_[size_t(k)];
    if (end == 0 || end <= start)
        return "it was never written";
    // Its table block first: a record cut short for want of its frame says so.
    uint8_t number[4];
    if (end - start < 4 || !readAt(end - 4, number, 4))
        return "its record cannot be read";
    const uint32_t b = be32(number);
    const auto found = std::lower_bound(blocks_.begin(), blocks_.end(), b,
                                        [](const Block& k, uint32_t n) { return k.number < n; });
    if (found == blocks_.end() || found->number != b)
        return formatText(b < blockCount_ ? "its table block %u has no frame header"
                                          : "its table block %u is not in the file",
                          unsigned(b));
    if (end < start + kMinRecordBytes)
        return "its record is too short to hold a tile";
    if (end - start > recordCap(tileSize_))
        return formatText("its record holds %llu bytes, more than a %dx%d tile can need",
                          static_cast<unsigned long long>(end - start), tileSize_, tileSize_);
    if (!pyramidFrameFits(levels_[size_t(level)], tileSize_, found->width, found->height)) {
        const vd_size_pair cover = pyramidTileSize(levels_[size_t(level)], tileSize_, x, y);
        return formatText("its frame is %dx%d, not %dx%d", found->width, found->height,
                          cover.width, cover.height);
    }
    return {};
}

bool LVPTileLoader::loadTile(int x, int y, int level, vd_imageKey key, imageContainer* dst,
                             int pixelType) {
    if (!dst || !isValidTile(x, y, level, key))
        return false;
    vd_ptr<vd_raw_tile> raw;
    vd_ptr<vd_tileDecoder_base> decoder;
    if (getRawTile(x, y, level, key, &raw))
        return createTileDecoder(&decoder, key) &&
               decoder->decodeRawTile(x, y, level, raw->getData(), raw->getSize(), dst) &&
               dst->convertToType(pixelType);
    // A tile that was never written, or whose record is empty, is white, of the size the
    // tile has at its place.
    const int64_t k = tileNumber(x, y, level);
    if (ends_[size_t(k)] != 0 && ends_[size_t(k)] != starts_[size_t(k)])
        return false;
    const vd_size_pair size = pyramidTileSize(levels_[size_t(level)], tileSize_, x, y);
    if (!dst->create(kPixelRGB, size.width, size.height, false))
        return false;
    dst->fill(255);
    return dst->convertToType(pixelType);
}

bool LVPTileLoader::loadTilePlanes(int x, int y, int level, vd_imageKey key,
                                   imageContainer* yPlane, imageContainer* cbPlane,
                                   imageContainer* crPlane) {
    if (pixelFormat_ != kPixelYCbCr || !yPlane || !cbPlane || !crPlane)
        return false;
    vd_ptr<vd_raw_tile> raw;
    vd_ptr<vd_tileDecoder_base> decoder;
    return getRawTile(x, y, level, key, &raw) && createTileDecoder(&decoder, key) &&
           decoder->decodeRawTilePlanes(x, y, level, raw->getData(), raw->getSize(), yPlane,
                                        cbPlane, crPlane);
}
