/*
 * Opens a TIFF or BigTIFF slide and serves the tiles of its pyramid. open reads the header, the
 * first directory and then the rest of the directory chain into dirs_, with dirCompression_ kept
 * index for index beside it. It picks the file's flavour from the first directory alone and lets
 * that flavour's reader fill levels_, falling back to the plain tiled reader when that reader
 * declines. A level that is declared but unreadable, or a layout that contradicts itself, becomes
 * a refusal text and fails the open. Lookups turn an image key into a scan and focal plane and
 * find the entry in levels_, with level 0 as the base record that most getters report. Tile reads
 * locate a tile through its offset and byte-count entries, read its bytes and, for JPEG, splice in
 * shared tables; reads through reader_ seek first and so run under loaderLock_.
 */
#include "readers/slide/slide_reader.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <strings.h>

#include "codecs/j2k_tile_check.h"
#include "codecs/jpeg_stream_info.h"
#include "codecs/jpeg_tile_check.h"
#include "core/global.h"
#include "core/output.h"
#include "core/text.h"
#include "platform/checked.h"

using vd_platform::checkedAdd;
using vd_platform::checkedMul;
using vd_platform::rangeWithin;
namespace tag = vd_tiff_tag;

namespace {

constexpr uint16_t kTagXmp = 700;
// The same restart-offset tag that readNDPISegment reads.
constexpr uint16_t kTagNdpiOffsets = 65426;
// Read only as a single FLOAT, when deciding whether an unread directory was a level.
constexpr uint16_t kTagNdpiMagnification = 65421;
constexpr uint16_t kTagMake = 271;
constexpr uint16_t kTagPredictor = 317;

// Substring of the XML namespace Leica SCN files declare in their description; the dated
// part after it differs between versions of the format.
constexpr const char* kLeicaNamespace = "http://www.leica-microsystems.com/scn/";

// strncasecmp compares only the first strlen(prefix) bytes, so a longer text matches the prefix in
// any case; a shorter text never matches.
bool startsWithNoCase(const std::string& text, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

// Text of a TIFF value block: up to its first zero byte.
std::string bytesToText(const std::vector<uint8_t>& bytes) {
    // Stops at the first zero byte, dropping an ASCII value's terminator and anything after it; a
    // block with no zero is taken whole.
    size_t n = 0;
    while (n < bytes.size() && bytes[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(bytes.data()), n);
}

// Fallback that getBaseRecord returns when no level matches, built once on first use. Only
// tablesIndex, compression and subsampling are set here; the other fields are as
// vd_svs_layerInfo's construction leaves them.
const vd_svs_layerInfo& emptyRecord() {
    static const vd_svs_layerInfo record = [] {
        vd_svs_layerInfo r;
        r.tablesIndex = 0;
        r.compression = 0;
        r.subsampling = 0;
        return r;
    }();
    return record;
}

// Assembles up to 8 bytes in either order: {0x12, 0x34} reads as 0x3412 little-endian and as
// 0x1234 big-endian.
uint64_t readWord(const uint8_t* p, int bytes, bool little) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        const int shift = little ? 8 * i : 8 * (bytes - 1 - i);
        v |= uint64_t(p[i]) << shift;
    }
    return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Header

void initTIFFHeaderRecord(vd_tiff_header* header) {
    if (!header)
        return;
    std::memset(header->bytes, 0, sizeof header->bytes);
    header->bigTiff = false;
    header->second = 1;
    header->firstOffset = 0;
}

bool readTIFFHeader(vd_tiff_header* header, vd_svs_stream_read* reader) {
    if (!header || !reader || !reader->getStream())
        return false;
    initTIFFHeaderRecord(header);
    // Sixteen bytes are read for both forms, so a file under 16 bytes is refused even though the
    // classic header is only 8 bytes.
    if (reader->seek(0, kSeekStart) != 0 || !reader->readExact(header->bytes, 16))
        return false;
    const uint8_t* b = header->bytes;
    static const uint8_t kClassicLE[4] = {0x49, 0x49, 0x2A, 0x00};
    static const uint8_t kClassicBE[4] = {0x4D, 0x4D, 0x00, 0x2A};
    static const uint8_t kBigLE[8] = {0x49, 0x49, 0x2B, 0x00, 0x08, 0x00, 0x00, 0x00};
    static const uint8_t kBigBE[8] = {0x4D, 0x4D, 0x00, 0x2B, 0x00, 0x08, 0x00, 0x00};
    bool little = true;
    // The classic form checks four bytes and takes the first directory's offset from bytes 4 to 7.
    // The big form checks eight and takes a 64-bit offset from bytes 8 to 15. In both, the byte
    // order comes from the first byte.
    if (std::memcmp(b, kClassicLE, 4) == 0 || std::memcmp(b, kClassicBE, 4) == 0) {
        little = b[0] == 0x49;
        header->firstOffset = int64_t(readWord(b + 4, 4, little));
    } else if (std::memcmp(b, kBigLE, 8) == 0 || std::memcmp(b, kBigBE, 8) == 0) {
        little = b[0] == 0x49;
        const uint64_t offset = readWord(b + 8, 8, little);
        // firstOffset is signed, so an offset above INT64_MAX is refused rather than wrapped.
        if (offset > uint64_t(INT64_MAX))
            return false;
        header->firstOffset = int64_t(offset);
        header->bigTiff = true;
    } else {
        return false;
    }
    // Every later multi-byte read through reader_ uses this byte order.
    reader->setLittleEndian(little);
    return true;
}

// ---------------------------------------------------------------------------------------
// Level records

bool vd_svs_layerInfo::setGeometry(int32_t w, int32_t h, int32_t tw, int32_t th) {
    // A tile side of 0 would divide by zero below; such a directory is no level.
    if (w <= 0 || h <= 0 || tw <= 0 || th <= 0)
        return false;
    // A decoded tile of the widest pixel format (6 bytes) must be allocatable.
    if (!vd_platform::allocationAllowed(uint64_t(tw) * uint64_t(th), 6))
        return false;
    width = w;
    height = h;
    tileWidth = tw;
    tileHeight = th;
    // Width of the last tile column: 1000 pixels in 256-pixel tiles leaves 232, while 1024 leaves
    // 0, so that column is a full 256.
    lastColumnWidth = w % tw ? w % tw : std::min(w, tw);
    lastRowHeight = h % th ? h % th : std::min(h, th);
    // Tile counts round up in 64 bits so that w + tw - 1 can't overflow; 1000 / 256 gives 4.
    tilesAcross = int32_t((int64_t(w) + tw - 1) / tw);
    tilesDown = int32_t((int64_t(h) + th - 1) / th);
    return true;
}

bool vd_svs_layerInfo::fromDirectory(const vd_svs_ifdDir_read& dir, int32_t compressionCode,
                                     vd_svs_layerInfo* record) {
    // setGeometry returns before writing on failure, so a refused directory leaves the record as
    // it was, with compression and subsampling unset.
    if (!record || !record->setGeometry(dir.getImageWidth(), dir.getImageLength(),
                                        dir.getTileWidth(), dir.getTileLength()))
        return false;
    record->compression = compressionCode;
    record->subsampling = dir.getTablesInfo().subsampling;
    return true;
}

// ---------------------------------------------------------------------------------------
// Opening

SVSRawTileLoader::SVSRawTileLoader(vd_stream* stream) : stream_(stream) {}

SVSRawTileLoader::~SVSRawTileLoader() = default;

// A missing or unreadable Compression entry counts as 1. J2KRGB is folded into J2K, so flavour
// detection and frame probing treat both the same.
int32_t SVSRawTileLoader::compressionOf(vd_svs_ifdDir_read& dir) {
    int32_t c = 1;
    vd_svs_ifdItem_read& item = dir.findItem(tag::Compression);
    if (item.isValid() && !item.getLong(&c))
        c = 1;
    if (c == vd_slide_compression::J2KRGB)
        c = vd_slide_compression::J2K;
    return c;
}

bool SVSRawTileLoader::open() {
    std::lock_guard<std::recursive_mutex> lock(loaderLock_);
    if (!stream_)
        return false;
    vd_ptr<vd_global> global;
    // The log output is optional; without a global, log_ is left unset.
    if (getGlobal(&global) && global)
        global->getLogOutput(&log_);
    // The file size comes from seeking the stream to its end and bounds every offset checked
    // later. Each later read seeks for itself, so this position is not relied on.
    if (stream_->seek(0, kSeekEnd) != 0)
        return false;
    fileSize_ = stream_->tell();
    if (fileSize_ < 0)
        return false;
    reader_.setStream(stream_.get());
    // A first offset of 0 means the file lists no directory.
    if (!readTIFFHeader(&header_, &reader_) || header_.firstOffset == 0) {
        refusal_ = "not a TIFF or BigTIFF file";
        return false;
    }
    vd_svs_ifdDir_read first;
    first.setBigTiff(header_.bigTiff);
    first.setOffset(header_.firstOffset);
    if (!first.read(&reader_)) {
        refusal_ = "its first directory cannot be read";
        return false;
    }
    // dirs_ and dirCompression_ grow together, so an index into one is valid for the other.
    // detectFlavour reads dirCompression_.front(), so this entry must be pushed first.
    dirs_.push_back(first);
    dirCompression_.push_back(compressionOf(dirs_.back()));
    detectFlavour(dirs_.front());
    // The chain's result is not checked. A loop, a bad offset or an unreadable directory stops the
    // walk with the directories read so far, and an unreadable one is kept for
    // refuseUnreadDirectory.
    readDirectoryChain();

    bool accepted = true;
    // Flavours without a reader of their own, the plain, J2K and LVX ones among them, go to
    // default and so on to readAperioLevels.
    switch (flavour_) {
    case kSlideLeica: accepted = readLeicaImages(); break;
    case kSlideIScan: accepted = readIScanLevels(); break;
    case kSlideNdpi: accepted = readNDPILevels(); break;
    case kSlideVentana: accepted = readVentanaLevels(); break;
    case kSlidePhilips: accepted = readPhilipsLevels(); break;
    default: accepted = false; break;
    }
    if (!accepted) {
        // A flavour whose reader declines is read as plain tiled TIFF. The J2K and LVX flavours
        // keep their name through that fallback, and the LVX check below depends on it.
        flavour_ = flavour_ == kSlideAperioJ2K || flavour_ == kSlideLvx ? flavour_ : kSlidePlain;
        readAperioLevels();
    }
    // A level the file declares but that can't be read fails the file: skipping it would
    // let the next level stand in for it, and the picture would not be the file's.
    refuseUnreadDirectory();
    // levelFault_ holds only the first fault that refuseLevel recorded, whether from a flavour
    // reader or from refuseUnreadDirectory.
    if (!levelFault_.empty()) {
        refusal_ = levelFault_;
        return false;
    }
    if (flavour_ == kSlideLvx && !levels_.empty()) {
        const std::string fault = lvxLevelFault();
        if (!fault.empty()) {
            refusal_ = fault;
            return false;
        }
    }
    // kNoTiledLevel is used only when nothing more specific explained an empty pyramid.
    if (levels_.empty() && refusal_.empty())
        refusal_ = kNoTiledLevel;
    return !levels_.empty();
}

bool SVSRawTileLoader::readDirectoryChain() {
    std::lock_guard<std::recursive_mutex> lock(loaderLock_);
    // Seeded with the directories already read, so the chain can't lead back to the first one.
    std::set<int64_t> seen;
    for (const auto& d : dirs_)
        seen.insert(d.getOffset());
    // The walk starts from the last directory's next offset; with an empty dirs_ it reads nothing.
    int64_t next = dirs_.empty() ? 0 : dirs_.back().getNextOffset();
    while (next != 0) {
        // A chain that points back at a directory already read would never end.
        if (!seen.insert(next).second || next < 0 || next >= fileSize_)
            return false;
        // Offsets outside 0 to fileSize_ also end the walk. That path returns false without
        // recording an unread directory.
        vd_svs_ifdDir_read dir;
        dir.setBigTiff(header_.bigTiff);
        dir.setOffset(next);
        if (!dir.read(&reader_)) {
            // Kept with the entries read, for the flavour to say whether it was a level.
            unreadDir_ = dir;
            // unreadIndex_ is the position the directory would have taken in dirs_; nothing after
            // it in the chain is read.
            unreadIndex_ = int64_t(dirs_.size());
            return false;
        }
        next = dir.getNextOffset();
        dirs_.push_back(dir);
        dirCompression_.push_back(compressionOf(dirs_.back()));
    }
    return true;
}

// An absent entry gives an empty string; otherwise the result is the value up to its first zero
// byte.
std::string SVSRawTileLoader::textOf(vd_svs_ifdDir_read& dir, uint16_t t) {
    std::lock_guard<std::recursive_mutex> lock(loaderLock_);
    vd_svs_ifdItem_read& item = dir.findItem(t);
    if (!item.isValid())
        return {};
    return bytesToText(item.getData(&reader_));
}

void SVSRawTileLoader::detectFlavour(vd_svs_ifdDir_read& first) {
    std::lock_guard<std::recursive_mutex> lock(loaderLock_);
    // The tests run in a fixed order and the first match wins, so a file that would pass two is
    // taken by the earlier one. With no match the flavour stays plain, or becomes the J2K one when
    // the first directory is J2K-compressed.
    flavour_ = kSlidePlain;
    const int32_t compression = dirCompression_.empty() ? 1 : dirCompression_.front();

    // NDPI: the restart-offset tag beside a single strip.
    {
        vd_svs_ifdItem_read& offsets = first.findItem(kTagNdpiOffsets);
        vd_svs_ifdItem_read& strips = first.findItem(tag::StripOffsets);
        vd_svs_ifdItem_read& counts = first.findItem(tag::StripByteCounts);
        const bool longType = offsets.getTypeCode() == vd_tiff_type::LONG ||
                              offsets.getTypeCode() == vd_tiff_type::SLONG;
        // An entry counts as single when either its loaded count or its declared pending count is
        // 1.
        auto single = [&](vd_svs_ifdItem_read& item) {
            return item.isValid() && (item.getCount() == 1 || item.getPendingCount() == 1);
        };
        if (offsets.isValid() && longType && single(strips) && single(counts)) {
            flavour_ = kSlideNdpi;
            return;
        }
    }
    const bool hasXmp = first.findItem(kTagXmp).isValid();
    // The Make test runs only when an XMP entry is present, and compares the start of the text in
    // any case.
    if (hasXmp && startsWithNoCase(textOf(first, kTagMake), "ventana")) {
        flavour_ = kSlideVentana;
        return;
    }
    if (first.findItem(tag::Software).isValid() &&
        startsWithNoCase(textOf(first, tag::Software), "philips dp")) {
        const std::string text = textOf(first, tag::ImageDescription);
        // The description must mention DICOM and must also parse as slide XML.
        if (text.find("DICOM") != std::string::npos && slideXmlParses(text)) {
            flavour_ = kSlidePhilips;
            return;
        }
    }
    const bool hasTables = first.findItem(tag::JPEGTables).isValid();
    // Only BigTIFF files without JPEGTables qualify; description_ keeps the description text when
    // the namespace is found.
    if (!hasTables && header_.bigTiff) {
        const std::string text = textOf(first, tag::ImageDescription);
        if (text.find("<?xml") != std::string::npos &&
            text.find(kLeicaNamespace) != std::string::npos) {
            description_ = text;
            flavour_ = kSlideLeica;
            return;
        }
    }
    if (hasXmp) {
        vd_svs_ifdItem_read& xmp = first.findItem(kTagXmp);
        const std::vector<uint8_t>& data = xmp.getData(&reader_);
        // The XMP block must be at least 6 bytes long and begin with "<iscan" in any case.
        if (data.size() >= 6 && strncasecmp(reinterpret_cast<const char*>(data.data()),
                                            "<iscan", 6) == 0) {
            flavour_ = kSlideIScan;
            return;
        }
    }
    // The LVX test comes after all others and also needs the exact directory layout that
    // isLvxLayout checks.
    if ((compression == vd_slide_compression::JPEG || compression == vd_slide_compression::PNG) &&
        !hasTables && header_.bigTiff && isLvxLayout(first)) {
        flavour_ = kSlideLvx;
        return;
    }
    if (compression == vd_slide_compression::J2K)
        flavour_ = kSlideAperioJ2K;
}

// The LVX writer stores one image, every level half the one above it (rounded down, at
// least a pixel) down to a single tile, indexes every tile of each level's grid, and crops
// the tiles of the last column and row to the image. A size raised or lowered in a
// directory breaks one of these, and would make the pyramid claim pixels the file does not
// hold (or lose some it does): such a file is refused at open, before anything is sized
// from it. Only one tile per level is looked at, and only its header; a last tile stored
// whole (padded) is taken as well, since its frame then says nothing of the image's edge.
std::string SVSRawTileLoader::lvxLevelFault() {
    std::lock_guard<std::recursive_mutex> lock(loaderLock_);
    // Levels are compared in levels_'s iteration order, each with the one before it.
    const vd_svs_layerInfo* above = nullptr;
    for (auto& [key, entry] : levels_) {
        const vd_svs_layerInfo& level = entry.info;
        if (above) {
            // The expected half, at least 1 pixel: a 1001 x 600 level must be followed by a 500 x
            // 300 one, and a 1 x 1 level by another 1 x 1.
            const int32_t w = std::max(1, above->width / 2), h = std::max(1, above->height / 2);
            if (level.width != w || level.height != h)
                return formatText("a %d x %d level follows the %d x %d level, whose half is "
                                  "%d x %d",
                                  level.width, level.height, above->width, above->height, w, h);
            // Our writer gives every level the tile size of the whole pyramid.
            if (level.tileWidth != above->tileWidth || level.tileHeight != above->tileHeight)
                return formatText("the %d x %d level is in tiles of %d x %d, the level above "
                                  "it in tiles of %d x %d",
                                  level.width, level.height, level.tileWidth, level.tileHeight,
                                  above->tileWidth, above->tileHeight);
        }
        // grid - 1 is the index of the bottom-right tile, which lies in both the last column and
        // the last row.
        const int64_t grid = int64_t(level.tilesAcross) * level.tilesDown;
        const std::string index = tileIndexFault(entry.dir, level);
        if (!index.empty())
            return index;
        // Our writer crops the last tile to the image; a whole tile (padded) is taken too.
        vd_size_pair frame;
        // When the last tile's frame can't be probed, the check is skipped. Otherwise each side
        // must be the cropped edge or a whole tile; for 1000 pixels in 256-pixel tiles, 232 or 256
        // passes.
        if (storedTileFrame(entry.dir, grid - 1, level.compression, &frame) &&
            ((frame.width != level.lastColumnWidth && frame.width != level.tileWidth) ||
             (frame.height != level.lastRowHeight && frame.height != level.tileHeight)))
            return formatText("the last tile of the %d x %d level holds %d x %d pixels, not the "
                              "%d x %d its size leaves for it",
                              level.width, level.height, frame.width, frame.height,
                              level.lastColumnWidth, level.lastRowHeight);
        above = &level;
    }
    return {};
}

void SVSRawTileLoader::refuseLevel(int level, size_t n, const std::string& why) {
    // Only the first fault is kept, so open reports the earliest one. level is the position in the
    // pyramid and n the index of the directory.
    if (levelFault_.empty())
        levelFault_ = formatText("level %d of the pyramid (directory %d) can't be read: %s", level,
                                 int(n), why.c_str());
}

std::string SVSRawTileLoader::geometryFault(const vd_svs_ifdDir_read& dir) {
    vd_svs_layerInfo probe;
    // A scratch record is used, so the check changes no level.
    if (probe.setGeometry(dir.getImageWidth(), dir.getImageLength(), dir.getTileWidth(),
                          dir.getTileLength()))
        return {};
    // The fields are unsigned in the file: shown as it gives them.
    const uint32_t w = uint32_t(dir.getImageWidth()), h = uint32_t(dir.getImageLength());
    const uint32_t tw = uint32_t(dir.getTileWidth()), th = uint32_t(dir.getTileLength());
    // With all four fields positive, setGeometry can only have failed on the allocation limit.
    if (dir.getImageWidth() > 0 && dir.getImageLength() > 0 && dir.getTileWidth() > 0 &&
        dir.getTileLength() > 0)
        return formatText("its tiles of %u x %u pixels are too large to decode", tw, th);
    // A field of 2^31 or more, read back as negative, prints as the number stored in the file.
    return formatText("its directory declares %u x %u pixels in tiles of %u x %u", w, h, tw, th);
}

std::string SVSRawTileLoader::tileIndexFault(vd_svs_ifdDir_read& dir,
                                             const vd_svs_layerInfo& level) {
    std::lock_guard<std::recursive_mutex> lock(loaderLock_);
    vd_svs_ifdItem_read& offsets = dir.findItem(tag::TileOffsets);
    vd_svs_ifdItem_read& counts = dir.findItem(tag::TileByteCounts);
    // The counts the entries declare, loaded or not: an index that cannot be read (a file
    // cut short) fails the tile reads, which name the tiles.
    const int64_t listed =
        offsets.isValid() && counts.isValid()
            ? std::min(std::max(offsets.getCount(), offsets.getPendingCount()),
                       std::max(counts.getCount(), counts.getPendingCount()))
            : 0;
    const int64_t grid = int64_t(level.tilesAcross) * level.tilesDown;
    // The shorter of the two lists is what counts, and an absent entry of either lists 0.
    if (listed == grid)
        return {};
    int32_t planar = 1, samples = 1;
    vd_svs_ifdItem_read& pc = dir.findItem(tag::PlanarConfig);
    vd_svs_ifdItem_read& spp = dir.findItem(tag::SamplesPerPixel);
    // With separate planes (PlanarConfig 2), each sample has its own tiles, so a 4 x 3 grid with 3
    // samples needs 36 entries.
    if (pc.isValid() && spp.isValid() && pc.getLong(&planar) && planar == 2 &&
        spp.getLong(&samples) && samples > 1 && listed == grid * samples)
        return {};
    return formatText("the %d x %d level in tiles of %d x %d needs %d x %d tiles, but its index "
                      "lists %lld",
                      level.width, level.height, level.tileWidth, level.tileHeight,
                      level.tilesAcross, level.tilesDown, (long long)listed);
}

bool SVSRawTileLoader::storedTilesContradictTileSize(vd_svs_ifdDir_read& dir,
                                                     const vd_svs_layerInfo& level) {
    vd_size_pair frame;
    // Only tile 0 is probed, and when its frame can't be read nothing counts as contradicted.
    if (!storedTileFrame(dir, 0, level.compression, &frame))
        return false;
    // Each side must be the declared tile side, or the level side when the level is smaller than a
    // tile. A 100 x 80 level in 256-pixel tiles passes with a frame of 100 x 80 or 256 x 256.
    return (frame.width != level.tileWidth &&
            frame.width != std::min(level.width, level.tileWidth)) ||
           (frame.height != level.tileHeight &&
            frame.height != std::min(level.height, level.tileHeight));
}

void SVSRawTileLoader::refuseUnreadDirectory() {
    // A negative unreadIndex_ means no directory failed to read.
    if (unreadIndex_ < 0)
        return;
    std::lock_guard<std::recursive_mutex> lock(loaderLock_);
    vd_svs_ifdDir_read& dir = unreadDir_;
    const bool tiled = dir.findItem(tag::TileWidth).isValid() ||
                       dir.findItem(tag::TileLength).isValid() ||
                       dir.findItem(tag::TileOffsets).isValid();
    // Each flavour decides in its own way whether the unread directory was a level; when it was
    // not, the file opens without it.
    bool level = false;
    switch (flavour_) {
    case kSlideLvx:
        // Every directory of ours is a level.
        level = true;
        break;
    case kSlideLeica:
        // Its XML names the directories of its levels, and refuses a missing one.
        break;
    case kSlideNdpi: {
        vd_svs_ifdItem_read& mag = dir.findItem(kTagNdpiMagnification);
        float m = 0.0f;
        // m is read from the entry's 4 inline bytes only when the entry is a single FLOAT;
        // otherwise it stays 0.
        if (mag.isValid() && mag.getTypeCode() == vd_tiff_type::FLOAT && mag.getCount() == 1)
            std::memcpy(&m, mag.getInlineValue(), 4);
        // A directory with the restart-offset tag counts as a level unless its magnification is
        // negative, so a missing magnification still counts.
        level = dir.findItem(kTagNdpiOffsets).isValid() && m >= 0.0f;
        break;
    }
    case kSlideVentana:
    case kSlideIScan:
        // For these two flavours, a description containing "level" marks a level.
        level = textOf(dir, tag::ImageDescription).find("level") != std::string::npos;
        break;
    default:
        // In every other flavour, any tile entry marks the directory as a level.
        level = tiled;
        break;
    }
    if (!level)
        return;
    const bool tileSides = dir.findItem(tag::TileWidth).isValid() &&
                           dir.findItem(tag::TileLength).isValid();
    // Tile sides declared as 0, or read back as negative, are named in the fault; every other case
    // gets the general text.
    const std::string why =
        tileSides && (dir.getTileWidth() <= 0 || dir.getTileLength() <= 0)
            ? formatText("its tiles are declared %u x %u pixels", uint32_t(dir.getTileWidth()),
                         uint32_t(dir.getTileLength()))
            : std::string("its directory can't be read");
    // levels_.size() is the position in the pyramid that the missing level would have held.
    refuseLevel(int(levels_.size()), size_t(unreadIndex_), why);
}

bool SVSRawTileLoader::storedTileFrame(vd_svs_ifdDir_read& dir, int64_t index,
                                       int32_t compression, vd_size_pair* frame) {
    std::lock_guard<std::recursive_mutex> lock(loaderLock_);
    // Frames of other compressions are not probed, and the callers then skip their checks.
    if (compression != vd_slide_compression::JPEG && compression != vd_slide_compression::PNG &&
        compression != vd_slide_compression::J2K)
        return false;
    int64_t offset = 0;
    uint32_t count = 0;
    if (!tileLocation(dir, index, tag::TileOffsets, tag::TileByteCounts, &offset, &count))
        return false;
    // The headers come first: a bounded read holds them, whatever the byte count says.
    std::vector<uint8_t> head(std::min<uint32_t>(count, 64 * 1024));
    if (reader_.seek(offset, kSeekStart) != 0 || !reader_.readExact(head.data(), head.size()))
        return false;
    if (compression == vd_slide_compression::PNG) {
        static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
        // PNG frame: the 8-byte signature, the IHDR chunk type at byte 12, then width and height
        // as big-endian 32-bit values at bytes 16 and 20.
        if (head.size() < 24 || std::memcmp(head.data(), kSignature, 8) != 0 ||
            std::memcmp(head.data() + 12, "IHDR", 4) != 0)
            return false;
        const uint64_t w = readWord(head.data() + 16, 4, false);
        const uint64_t h = readWord(head.data() + 20, 4, false);
        // Frame sides are int32_t, so larger values are refused.
        if (w > uint64_t(INT32_MAX) || h > uint64_t(INT32_MAX))
            return false;
        *frame = {int32_t(w), int32_t(h)};
        return true;
    }
    if (compression == vd_slide_compression::J2K) {
        // The image size of a tile's codestream stands in its first marker segment.
        const vd_size size = j2kCodestreamSize(head.data(), uint32_t(head.size()));
        // A zero side means j2kCodestreamSize found no size in the bytes read.
        if (size.width == 0 || size.height == 0)
            return false;
        *frame = {size.width, size.height};
        return true;
    }
    vd_jpeg_stream_info info;
    info.data = head.data();
    info.length = uint32_t(head.size());
    info.parse(false);
    // A sofPosition of 0 means parse found no frame header within the bytes read.
    if (info.sofPosition == 0)
        return false;
    *frame = {info.width, info.height};
    return true;
}

// The LVX writer puts every directory right after the header, one after another, and
// writes no strip, predictor, tables or reduced-image entries. A file laid out that way is
// taken for one of ours.
bool SVSRawTileLoader::isLvxLayout(vd_svs_ifdDir_read& first) {
    // The first directory starts at 16 when it directly follows a BigTIFF header.
    if (first.getOffset() != 16)
        return false;
    const bool little = reader_.isLittleEndian();
    // A directory read raw at `at`: its entry count, its entries (20 bytes each) and its
    // next offset.
    std::vector<uint8_t> block;
    uint64_t count = 0, next = 0;
    // Leaves count, block and next describing that directory. The range check covers the 20-byte
    // entries and the 8-byte next offset that follow the 8-byte count.
    auto readDirectory = [&](uint64_t at) {
        if (reader_.seek(int64_t(at), kSeekStart) != 0 || !reader_.readLong8(&count) ||
            count == 0 || count > uint64_t(vd_svs_ifdDir_read::kMaxEntries) ||
            !rangeWithin(at + 8, count * 20 + 8, uint64_t(fileSize_)))
            return false;
        block.resize(size_t(count) * 20);
        return reader_.readExact(block.data(), block.size()) && reader_.readLong8(&next);
    };
    // Scans the entries held in block. NewSubfileType must be 0, its value read from byte 12 of
    // the entry as 2 or 4 bytes depending on its type; any strip, RowsPerStrip, Predictor or
    // JPEGTables entry fails.
    auto forbiddenEntry = [&]() {
        for (uint64_t i = 0; i < count; ++i) {
            const uint8_t* e = block.data() + i * 20;
            const uint16_t t = uint16_t(readWord(e, 2, little));
            const uint16_t type = uint16_t(readWord(e + 2, 2, little));
            if (t == tag::NewSubfileType) {
                const int size = type == vd_tiff_type::SHORT ? 2 : 4;
                if (readWord(e + 12, size, little) != 0)
                    return true;
            }
            if (t == tag::StripOffsets || t == tag::RowsPerStrip || t == tag::StripByteCounts ||
                t == kTagPredictor || t == tag::JPEGTables)
                return true;
        }
        return false;
    };

    // A picture that fits one tile is a pyramid of one level: the writer's only directory
    // ends the chain. Its entries are held to what the writer writes, as a second one's are.
    if (first.getNextOffset() == 0)
        return readDirectory(16) && next == 0 && !forbiddenEntry();
    const int64_t entries = int64_t(first.getItems().size());
    // The second directory's expected offset is 16 header bytes, 8 count bytes, 20 bytes per entry
    // and 8 next-offset bytes, so 15 entries put it at 332.
    const int64_t second = 32 + 20 * entries;
    if (first.getNextOffset() != second)
        return false;
    if (!readDirectory(uint64_t(second)))
        return false;
    // A second directory that ends the chain completes the layout.
    if (next == 0)
        return true;

    // seen catches a next offset that names a directory already passed.
    std::set<uint64_t> seen{uint64_t(first.getOffset()), uint64_t(second)};
    uint64_t previous = uint64_t(second);
    uint64_t previousCount = count;
    while (next != 0) {
        // Each further directory must begin right after the previous one's count, entries and next
        // offset: after a directory at 332 with 12 entries, it must begin at 588.
        if (next != previous + 8 + 20 * previousCount + 8 || !seen.insert(next).second)
            return false;
        if (forbiddenEntry())
            return false;
        uint64_t further = 0;
        // From here on, only each directory's entry count and next offset are read, at the
        // positions the layout gives.
        if (reader_.seek(int64_t(next), kSeekStart) != 0 || !reader_.readLong8(&further))
            return false;
        if (further == 0)
            return true;
        // These are the same bounds readDirectory applies: the count within kMaxEntries, and the
        // entries plus next offset inside the file.
        if (further > uint64_t(vd_svs_ifdDir_read::kMaxEntries) ||
            !rangeWithin(next + 8, further * 20 + 8, uint64_t(fileSize_)))
            return false;
        uint64_t after = 0;
        if (reader_.seek(int64_t(next + 8 + further * 20), kSeekStart) != 0 ||
            !reader_.readLong8(&after))
            return false;
        previous = next;
        previousCount = further;
        next = after;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Lookups

void SVSRawTileLoader::keyParts(vd_imageKey key, int* scan, int* plane) const {
    *scan = imageKeyScan(key);
    // No plane selected reads plane 0; a selected plane counts only in a scan that has
    // several.
    const bool planes = size_t(*scan) < focalFlags_.size() && focalFlags_[size_t(*scan)];
    *plane = (uint32_t(key) >> 16) == 0 ? 0 : imageKeyFocalPlane(key, scanCount_, planes ? 2 : 1);
}

// levels_ is keyed by level, focal plane and scan; keyParts derives the last two from the key.
const vd_svs_levelEntry* SVSRawTileLoader::findLevel(int level, vd_imageKey key) const {
    int scan = 0, plane = 0;
    keyParts(key, &scan, &plane);
    auto it = levels_.find(vd_svs_levelKey{level, plane, scan});
    return it == levels_.end() ? nullptr : &it->second;
}

// The base record is level 0 of the key's scan and plane, then any level 0 of that scan in
// iteration order, then emptyRecord.
const vd_svs_layerInfo& SVSRawTileLoader::getBaseRecord(vd_imageKey key) const {
    int scan = 0, plane = 0;
    keyParts(key, &scan, &plane);
    auto it = levels_.find(vd_svs_levelKey{0, plane, scan});
    if (it != levels_.end())
        return it->second.info;
    for (const auto& [k, entry] : levels_)
        if (k.scan == scan && k.level == 0)
            return entry.info;
    return emptyRecord();
}

void SVSRawTileLoader::getFocalPlanes(std::vector<int>* out, vd_imageKey key) {
    if (!out)
        return;
    out->clear();
    const int scan = imageKeyScan(key);
    // Only scans flagged in focalFlags_ report planes; any other scan gives an empty list.
    if (scan >= scanCount_ || size_t(scan) >= focalFlags_.size() || !focalFlags_[size_t(scan)])
        return;
    for (const auto& [k, entry] : levels_)
        if (k.scan == scan && k.level == 0)
            out->push_back(k.focalPlane);
    std::sort(out->begin(), out->end());
}

void SVSRawTileLoader::getResolution(double* x, double* y, vd_imageKey key) {
    // Taken from the base record, so an unmatched key reports emptyRecord's values.
    const vd_svs_layerInfo& base = getBaseRecord(key);
    if (x)
        *x = base.resolutionX;
    if (y)
        *y = base.resolutionY;
}

void SVSRawTileLoader::getTileSize(vd_size_pair* out, vd_imageKey key) {
    if (!out)
        return;
    // The base record's tile size is reported for every level of the key.
    const vd_svs_layerInfo& base = getBaseRecord(key);
    *out = {base.tileWidth, base.tileHeight};
}

void SVSRawTileLoader::getLevelSizes(std::vector<vd_size_pair>* out, vd_imageKey key) {
    if (!out)
        return;
    out->clear();
    int scan = 0, plane = 0;
    keyParts(key, &scan, &plane);
    std::vector<std::pair<int, vd_size_pair>> found;
    // The sizes of one scan and plane's levels, widest first; stable_sort keeps entries of equal
    // width in iteration order.
    for (const auto& [k, entry] : levels_)
        if (k.scan == scan && k.focalPlane == plane)
            found.push_back({k.level, {entry.info.width, entry.info.height}});
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a.second.width > b.second.width;
    });
    for (const auto& f : found)
        out->push_back(f.second);
}

void SVSRawTileLoader::getLevelTileCounts(vd_size_pair* out, int level, vd_imageKey key) {
    if (!out)
        return;
    // A missing level reports a default-constructed pair.
    const vd_svs_levelEntry* e = findLevel(level, key);
    *out = e ? vd_size_pair{e->info.tilesAcross, e->info.tilesDown} : vd_size_pair{};
}

void SVSRawTileLoader::getLevelSize(vd_size_pair* out, int level, vd_imageKey key) {
    if (!out)
        return;
    const vd_svs_levelEntry* e = findLevel(level, key);
    *out = e ? vd_size_pair{e->info.width, e->info.height} : vd_size_pair{};
}

int SVSRawTileLoader::getTotalTileCount(vd_imageKey key) {
    int scan = 0, plane = 0;
    keyParts(key, &scan, &plane);
    int64_t total = 0;
    // Tile counts are summed in 64 bits and clamped to INT32_MAX for the int result.
    for (const auto& [k, entry] : levels_)
        if (k.scan == scan && k.focalPlane == plane)
            total += int64_t(entry.info.tilesAcross) * entry.info.tilesDown;
    return int(std::min<int64_t>(total, INT32_MAX));
}

int SVSRawTileLoader::getCompression(vd_imageKey key) {
    // The compression, subsampling and magnification getters all answer from the key's base
    // record.
    return getBaseRecord(key).compression;
}

int SVSRawTileLoader::getSubsampling(vd_imageKey key) {
    return getBaseRecord(key).subsampling;
}

int SVSRawTileLoader::getMagnification(vd_imageKey key) {
    return getBaseRecord(key).magnification;
}

void SVSRawTileLoader::getName(std::string* out) {
    // The name is the description of the base record for key 0.
    if (out)
        *out = getBaseRecord(0).description;
}

bool SVSRawTileLoader::isValidTile(int x, int y, int level, vd_imageKey key) {
    // The thumbnail, label and macro levels answer from flags alone, whatever x and y are.
    if (level == kLevelThumbnail)
        return hasThumbnail_;
    if (level == kLevelLabel)
        return hasLabel_;
    if (level == kLevelMacro)
        return hasMacro_;
    const vd_svs_levelEntry* e = findLevel(level, key);
    // Regular levels require the tile to lie inside the level's grid.
    return e && x >= 0 && y >= 0 && x < e->info.tilesAcross && y < e->info.tilesDown;
}

bool SVSRawTileLoader::getThumbnail(vd_ptr<vd_raw_tile>* out, bool keep) {
    return false;
}

// ---------------------------------------------------------------------------------------
// Tiles

bool SVSRawTileLoader::tileLocation(vd_svs_ifdDir_read& dir, int64_t index, uint16_t offsetsTag,
                                    uint16_t countsTag, int64_t* offset, uint32_t* count) {
    // True exactly when tileLocationFault returns no fault text.
    return tileLocationFault(dir, index, offsetsTag, countsTag, offset, count).empty();
}

std::string SVSRawTileLoader::tileLocationFault(vd_svs_ifdDir_read& dir, int64_t index,
                                                uint16_t offsetsTag, uint16_t countsTag,
                                                int64_t* offset, uint32_t* count) {
    static const char kNotRecorded[] = "its place in the file is not recorded";
    std::lock_guard<std::recursive_mutex> lock(loaderLock_);
    vd_svs_ifdItem_read& counts = dir.findItem(countsTag);
    vd_svs_ifdItem_read& offsets = dir.findItem(offsetsTag);
    // Indices above INT32_MAX are refused because the entries are indexed with int32_t.
    if (!counts.isValid() || !offsets.isValid() || index < 0 || index > INT32_MAX)
        return kNotRecorded;
    // Both entries' values are fetched through reader_ before they are indexed; the returned bytes
    // are unused.
    counts.getData(&reader_);
    offsets.getData(&reader_);
    const int32_t i = int32_t(index);
    // Counts and offsets are unsigned in the file: a LONG8 past 2^63 reads as negative
    // through the entry, and is taken back as the number the file holds.
    uint64_t n = 0;
    int32_t n32 = 0;
    int64_t n64 = 0;
    // The count is tried as a 32-bit value first, widened as unsigned, and then as a 64-bit value.
    if (counts.getLongAt(&n32, i))
        n = uint32_t(n32);
    else if (counts.getLong8At(&n64, i))
        n = uint64_t(n64);
    else
        return kNotRecorded;
    int64_t off = 0;
    if (!offsets.getLong8At(&off, i))
        return kNotRecorded;
    // A tile never written has count 0; a count or offset past the file is damage.
    if (n == 0)
        return "its byte count is 0";
    if (off == 0)
        return "its offset is 0";
    // A negative offset is a LONG8 of 2^63 or more, printed as the unsigned number the file
    // stores.
    if (off < 0)
        return "its offset " + std::to_string(uint64_t(off)) + " lies past the end of the file (" +
               std::to_string(fileSize_) + " bytes)";
    if (n > uint64_t(fileSize_))
        return "its byte count " + std::to_string(n) + " is more than the file's " +
               std::to_string(fileSize_) + " bytes";
    // The offset plus the count must stay inside the file.
    if (!rangeWithin(uint64_t(off), n, uint64_t(fileSize_)))
        return "its bytes run past the end of the file";
    // A tile is read whole into memory: a count no tile of its size needs is not allocated.
    if (offsetsTag == tag::TileOffsets &&
        uint64_t(n) > vd_platform::storedTileByteCap(dir.getTileWidth(), dir.getTileLength()))
        return formatText("its byte count of %llu is more than a %dx%d tile can need",
                          static_cast<unsigned long long>(n), int(dir.getTileWidth()),
                          int(dir.getTileLength()));
    // A strip is read whole too, in one piece of at most 4 GiB.
    if (n > UINT32_MAX)
        return "its byte count " + std::to_string(n) + " is too large to read";
    *offset = off;
    *count = uint32_t(n);
    return {};
}

bool SVSRawTileLoader::readBytes(int64_t offset, uint32_t count, int type, int width, int height,
                                 vd_ptr<vd_raw_tile>* out) {
    // A file is read where the tile lies without the loader lock, so that loader threads
    // read side by side; any other stream through the shared reader, under the lock.
    const auto read = [this, offset](uint64_t at, uint8_t* to, size_t n) {
        // at is relative to the tile's offset.
        const int64_t from = offset + int64_t(at);
        const int64_t got = stream_ ? stream_->readAt(from, to, n) : -1;
        // A negative result from readAt takes the locked seek-and-read path. Any other result
        // counts only if all n bytes came back, with no retry.
        if (got >= 0)
            return got == int64_t(n);
        std::lock_guard<std::recursive_mutex> lock(loaderLock_);
        return reader_.seek(from, kSeekStart) == 0 && reader_.readExact(to, n);
    };
    vd_ptr<vd_raw_tile> tile;
    if (type == vd_slide_compression::JPEG) {
        vd_jpeg_tile_source source;
        // JPEG tiles go through readJpegTileToItsEnd with the stored count as both the claimed
        // length and the cap; other types are read as exactly count bytes.
        source.claimed = source.cap = count;
        source.width = width;
        source.height = height;
        source.read = read;
        if (!readJpegTileToItsEnd(source, &tile))
            return false;
    } else if (!createRawTile(&tile) || !tile->allocate(count, width, height) ||
               !read(0, tile->getData(), count)) {
        return false;
    }
    // The recorded type is the compression code the caller passed.
    tile->setType(type);
    *out = tile;
    return true;
}

bool SVSRawTileLoader::getStoredTile(int x, int y, int level, vd_imageKey key,
                                     vd_ptr<vd_raw_tile>* out) {
    if (!out)
        return false;
    const vd_svs_levelEntry* e = findLevel(level, key);
    if (!e || x < 0 || y < 0 || x >= e->info.tilesAcross || y >= e->info.tilesDown)
        return false;
    // Tiles are indexed row by row, so tile (2, 1) in a level 5 tiles across is entry 7.
    const int64_t index = int64_t(x) + int64_t(y) * e->info.tilesAcross;
    int64_t offset = 0;
    uint32_t count = 0;
    auto& dir = const_cast<vd_svs_ifdDir_read&>(e->dir);
    if (!tileLocation(dir, index, tag::TileOffsets, tag::TileByteCounts, &offset, &count))
        return false;
    const vd_svs_layerInfo& base = getBaseRecord(key);
    // The tile is sized with the base record's tile size, not the level's own.
    return readBytes(offset, count, e->info.compression, base.tileWidth, base.tileHeight, out);
}

bool SVSRawTileLoader::mergeTables(const std::vector<uint8_t>& tables, const uint8_t* tile,
                                   uint32_t length, int width, int height,
                                   bool declaredYCbCr, vd_ptr<vd_raw_tile>* out) {
    const uint8_t* t = tables.data();
    size_t tn = tables.size();
    // The tables' start of image is dropped, then their trailing end of image; tables that hold
    // only an end of image become empty.
    if (tn >= 2 && t[0] == 0xFF && t[1] == 0xD8) {
        t += 2;
        tn -= 2;
    }
    if (tn >= 2 && t[0] == 0xFF && t[1] == 0xD9)
        tn = 0;
    else if (tn >= 2 && t[tn - 2] == 0xFF && t[tn - 1] == 0xD9)
        tn -= 2;
    // The tile's own start of image is removed, so the merged stream has exactly one.
    if (length >= 2 && tile[0] == 0xFF && tile[1] == 0xD8) {
        tile += 2;
        length -= 2;
    }
    // Example: 300-byte tables with both markers and a 5000-byte tile starting with its marker
    // give 2 + 296 + 4998 = 5296 bytes.
    uint64_t total = 2 + uint64_t(tn) + length;
    if (total > UINT32_MAX)
        return false;
    vd_ptr<vd_raw_tile> merged;
    if (!createRawTile(&merged) || !merged->allocate(uint32_t(total), width, height))
        return false;
    uint8_t* d = merged->getData();
    d[0] = 0xFF;
    d[1] = 0xD8;
    if (tn)
        std::memcpy(d + 2, t, tn);
    if (length)
        std::memcpy(d + 2 + tn, tile, length);
    merged->setType(vd_slide_compression::JPEG);
    // guessColorIdsInPlace works on the merged bytes, with the directory's YCbCr declaration.
    guessColorIdsInPlace(d, uint32_t(total), declaredYCbCr);
    *out = merged;
    return true;
}

bool SVSRawTileLoader::getRawTile(int x, int y, int level, vd_imageKey key,
                                  vd_ptr<vd_raw_tile>* out) {
    if (!out)
        return false;
    // Structure queries, the directory key and level -4096 go to diagnosticRead and never reach
    // the level lookup.
    if (level == kLevelStructureQueryA || level == kLevelStructureQueryB ||
        key == kImageKeyDirectory || level == -4096)
        return diagnosticRead(x, y, level, key, out);
    vd_ptr<vd_raw_tile> stored;
    if (!getStoredTile(x, y, level, key, &stored))
        return false;
    // e is found, since getStoredTile succeeded with the same level and key.
    const vd_svs_levelEntry* e = findLevel(level, key);
    // Tables are merged only for JPEG tiles whose level has a tablesIndex within tables_; any
    // other tile is served as stored.
    if (stored->getType() == vd_slide_compression::JPEG && !tables_.empty() &&
        e->info.tablesIndex >= 0 && size_t(e->info.tablesIndex) < tables_.size()) {
        int w = 0, h = 0;
        stored->getImageSize(&w, &h);
        return mergeTables(tables_[size_t(e->info.tablesIndex)], stored->getData(),
                           stored->getSize(), w, h, e->dir.declaresYCbCr(), out);
    }
    *out = stored;
    return true;
}

// Reads for looking at a file's structure; nothing in the converter asks for them.
bool SVSRawTileLoader::diagnosticRead(int x, int y, int level, vd_imageKey key,
                                      vd_ptr<vd_raw_tile>* out) {
    std::lock_guard<std::recursive_mutex> lock(loaderLock_);
    // With the directory key, level is an index into dirs_, and x and y name a tile of that
    // directory's own grid.
    if (key == kImageKeyDirectory) {
        if (level < 0 || size_t(level) >= dirs_.size())
            return false;
        vd_svs_ifdDir_read& dir = dirs_[size_t(level)];
        vd_ptr<vd_raw_tile> tile;
        int64_t offset = 0;
        uint32_t count = 0;
        const int64_t index = int64_t(x) + int64_t(y) * dir.getTilesAcross();
        // Type 1 is passed so that readBytes takes its plain path and reads exactly the byte
        // count.
        bool ok = dir.isTiled() && x >= 0 && y >= 0 && x < dir.getTilesAcross() &&
                  y < dir.getTilesDown() &&
                  tileLocation(dir, index, tag::TileOffsets, tag::TileByteCounts, &offset,
                               &count) &&
                  readBytes(offset, count, 1, dir.getTileWidth(), dir.getTileLength(), &tile);
        // dirCompression_ lines up with dirs_, so the same index gives this directory's
        // compression.
        if (ok && dirCompression_[size_t(level)] == vd_slide_compression::JPEG) {
            vd_svs_ifdItem_read& tables = dir.findItem(tag::JPEGTables);
            if (tables.isValid()) {
                vd_ptr<vd_raw_tile> merged;
                ok = mergeTables(tables.getData(&reader_), tile->getData(), tile->getSize(),
                                 dir.getTileWidth(), dir.getTileLength(), dir.declaresYCbCr(),
                                 &merged);
                // When the merge fails, ok is false and the BAD marker below is served.
                tile = merged;
            }
        }
        if (ok) {
            // The bytes are served as uncompressed, whatever they hold.
            tile->setType(kCompressionNone);
            *out = tile;
            return true;
        }
        vd_ptr<vd_raw_tile> bad;
        // A failed read still returns true, with a 4-byte BAD tile declared 256 x 256 and marked
        // kRawTileInvalid, so a caller can tell it apart from an unanswered query.
        if (!createRawTile(&bad) || !bad->allocate(4, 256, 256))
            return false;
        std::memcpy(bad->getData(), "BAD", 4);
        bad->setType(kRawTileInvalid);
        *out = bad;
        return true;
    }
    if (level == kLevelStructureQueryB) {
        // For this query, x picks a directory and y a tag number, and the entry's value bytes are
        // served.
        if (x < 0 || size_t(x) >= dirs_.size() || y < 0 || y > 0xFFFF)
            return false;
        vd_svs_ifdItem_read& item = dirs_[size_t(x)].findItem(uint16_t(y));
        if (!item.isValid())
            return false;
        const std::vector<uint8_t>& data = item.getData(&reader_);
        vd_ptr<vd_raw_tile> tile;
        // An empty value fails rather than producing an empty tile.
        if (data.empty() || !createRawTile(&tile) ||
            !tile->allocate(uint32_t(data.size()), 0, 0))
            return false;
        std::memcpy(tile->getData(), data.data(), data.size());
        tile->setType(kCompressionNone);
        *out = tile;
        return true;
    }
    if (level == kLevelStructureQueryA) {
        const bool big = header_.bigTiff;
        const bool little = reader_.isLittleEndian();
        // Rebuilds the header and each directory's count, raw entries and next offset in the
        // file's byte order, back to back in chain order rather than at their file offsets.
        std::vector<uint8_t> bytes(header_.bytes, header_.bytes + (big ? 16 : 8));
        // put writes the low n bytes of v in file order, so 0x0102 with n = 2 becomes 02 01 in a
        // little-endian file.
        auto put = [&](uint64_t v, int n) {
            for (int i = 0; i < n; ++i)
                bytes.push_back(uint8_t(v >> (little ? 8 * i : 8 * (n - 1 - i))));
        };
        for (const auto& dir : dirs_) {
            put(dir.getItems().size(), big ? 8 : 2);
            for (const auto& item : dir.getItems())
                bytes.insert(bytes.end(), item.getRawEntry(), item.getRawEntry() + (big ? 20 : 12));
            put(uint64_t(dir.getNextOffset()), big ? 8 : 4);
        }
        vd_ptr<vd_raw_tile> tile;
        if (!createRawTile(&tile) || !tile->allocate(uint32_t(bytes.size()), 0, 0))
            return false;
        std::memcpy(tile->getData(), bytes.data(), bytes.size());
        tile->setType(kCompressionNone);
        *out = tile;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// Factories

SVSTileLoader* createSVSTileLoader(vd_stream* stream) {
    // A null stream gives a null loader.
    if (!stream)
        return nullptr;
    return vd_newObject<SVSTileLoader>(stream);
}

bool openSVSTileLoader(vd_stream* stream, vd_ptr<SVSTileLoader>* out) {
    if (!stream || !out)
        return false;
    vd_ptr<SVSTileLoader> loader;
    loader.attach(createSVSTileLoader(stream));
    // When the loader fails to open, out is left unchanged.
    if (!loader || !loader->open())
        return false;
    *out = loader;
    return true;
}

// The same open, with the loader handed out through the base tile-loader pointer.
bool openSVSTileLoader(vd_stream* stream, vd_ptr<vd_tileloader_base>* out) {
    vd_ptr<SVSTileLoader> loader;
    if (!out || !openSVSTileLoader(stream, &loader))
        return false;
    *out = loader.get();
    return true;
}
