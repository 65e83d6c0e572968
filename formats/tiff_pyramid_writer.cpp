#include "formats/tiff_pyramid_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "codecs/image_savers.h"
#include "codecs/jpeg_glue.h"
#include "codecs/jpeg_standard_huffman.h"
#include "codecs/jpeg_stream_info.h"
#include "codecs/jpeg_tile_check.h"
#include "codecs/jpeg_tile_decoder.h"
#include "codecs/tile_encoder.h"
#include "core/global.h"
#include "core/output.h"
#include "core/text.h"
#include "engine/tile_pixels.h"
#include "platform/checked.h"
#include "platform/files.h"

using namespace vd_tiff_tag;
namespace T = vd_tiff_type;
using vd_platform::vd_scoped_lock;

namespace {

constexpr const char* kDefaultDescription = "Created by Veldran Services";
constexpr uint16_t kOrientation = 274, kPredictor = 317, kImageDepth = 32997;
// Thumbnails are fitted into this box.
constexpr int kThumbnailWidth = 1024, kThumbnailHeight = 768;
constexpr int kAssociatedQuality = 80, kRawThumbnailQuality = 70;

// A parsed stream whose frame header is a progressive one (Huffman or arithmetic).
bool progressiveFrame(const vd_jpeg_stream_info& info) {
    // A sofPosition of 0 means the parse found no frame header; the byte before it is read as the
    // frame marker's code, which must lie inside the data.
    if (info.sofPosition == 0 || !info.data || info.sofPosition > info.length)
        return false;
    const uint8_t marker = info.data[info.sofPosition - 1];
    return marker == vd_jpeg_marker::SOF2 || marker == vd_jpeg_marker::SOF10;
}

// Horizontal and vertical chroma factors of a subsampling mode (1 x 1 for modes that keep
// full chroma).
void samplingFactors(int mode, uint32_t* h, uint32_t* v) {
    *h = mode == kSubsampling422 || mode == kSubsampling420 ? 2 : 1;
    *v = mode == kSubsampling422Rotated || mode == kSubsampling420 ? 2 : 1;
}

// The sampling mode of a parsed JPEG frame; 5 when it has none of the four.
int frameSampling(const vd_jpeg_stream_info& info) {
    // A one-component frame has no chroma, so it counts as unsubsampled whatever its luma factors
    // say.
    if (info.componentCount == 1)
        return kSubsampling444;
    return info.subsampling;
}

// Whether every quantisation table a tile's components use equals the same table of the
// directory's tables: stripped of its tables, the tile is decoded with those.
bool quantTablesMatch(const vd_jpeg_stream_info& tile, const vd_jpeg_stream_info& dir) {
    // Quantisation indices are masked to 0–3 and at most four components are checked. A tile whose
    // table is empty (left to tables it does not carry) is refused, and so is a tile with no
    // components.
    for (int i = 0; i < tile.componentCount && i < 4; ++i) {
        const int q = tile.components[size_t(i)].quantIndex & 3;
        if (tile.quantTables[size_t(q)].empty() ||
            tile.quantTables[size_t(q)] != dir.quantTables[size_t(q)])
            return false;
    }
    return tile.componentCount > 0;
}

bool hasPixelData(vd_image_container_base* c) {
    return c && c->isAllocated() && c->getWidth() > 0 && c->getHeight() > 0;
}

// The compressions createEncoder can build an encoder for.
bool encodable(int compression) {
    return compression == kCompressionNone || compression == kCompressionLzw ||
           compression == kCompressionJpeg || compression == kCompressionPng;
}

// Samples and bits of a stored layout; 0 samples for a layout without a TIFF form.
void layoutSamples(int layout, int* samples, int* bits) {
    // YCbCr tiles are stored as three 8-bit samples, like RGB.
    switch (layout) {
    case kPixelYCbCr: case kPixelRGB: *samples = 3, *bits = 8; return;
    case kPixelRGBA: *samples = 4, *bits = 8; return;
    case kPixelGrey: *samples = 1, *bits = 8; return;
    case kPixelGrey16: *samples = 1, *bits = 16; return;
    case kPixelRGB48: *samples = 3, *bits = 16; return;
    default: *samples = 0, *bits = 0; return;
    }
}

}  // namespace

// A thread limit of 0 makes dispatch encode each tile on the caller's thread; otherwise the limit
// is clamped to kMaxThreads.
vd_svs_saver::vd_svs_saver() {
    vd_ptr<vd_global> global;
    if (getGlobal(&global))
        threadLimit_ = global->getUseThreads() ? std::clamp(global->getEncoderThreads(), 0,
                                                            kMaxThreads)
                                               : 0;
}

vd_svs_saver::~vd_svs_saver() {
    // A writer dropped without finish or abort still ends its threads before its state goes.
    stopThreads(true);
}

bool createSvsSaver(vd_stream* stream, vd_ptr<vd_svs_saver>* out) {
    if (!vd_createInto<vd_svs_saver>(out))
        return false;
    (*out)->setStream(stream);
    return true;
}

// Clamped like the constructor's value; 0 turns the writer threads off.
void vd_svs_saver::setThreadLimit(int limit) {
    threadLimit_ = std::clamp(limit, 0, kMaxThreads);
}

// While the hold is on, woken writer threads go back to waiting without taking jobs; releasing it
// signals them so they resume on whatever has queued up.
void vd_svs_saver::holdThreads(bool hold) {
    hold_.store(hold);
    if (!hold)
        workEvent_.signal();
}

int vd_svs_saver::getQueuedJobs() {
    vd_scoped_lock lock(queueLock_);
    return jobCount_;
}

// Records the system error text and then calls the stop report, if one is set, on every call.
void vd_svs_saver::stopWriting(int error) {
    recordError(std::string("Writing stopped: ") + std::strerror(error) + "\n");
    if (writeStopReport_)
        writeStopReport_();
}

// The failure flag is set on every call, but a line already present in the text is not added
// twice, so repeated failures of one kind give one line.
void vd_svs_saver::recordError(const std::string& line) {
    std::lock_guard<std::mutex> guard(errorMutex_);
    failed_ = true;
    if (errors_.find(line) == std::string::npos)
        errors_ += line;
}

bool vd_svs_saver::hasError() const {
    std::lock_guard<std::mutex> guard(errorMutex_);
    return failed_;
}

std::string vd_svs_saver::getErrorText() const {
    std::lock_guard<std::mutex> guard(errorMutex_);
    return errors_;
}

// ---- configuration ----------------------------------------------------------------------

void vd_svs_saver::setTablesSource(int, vd_raw_tile* tables) {
    // Only the first tables given are kept, as a clone, and their frame's sampling is recorded for
    // storedSubsampling; later calls reuse the held copy.
    if (!tables)
        return;
    if (!heldTables_) {
        vd_ptr<vd_raw_tile> copy;
        if (!tables->clone(&copy))
            return;
        heldTables_ = copy;
        tablesSampling_ = tablesSamplingOf(copy->getData(), copy->getSize());
    }
    // LVX tiles carry their own tables, so no directory gets JPEGTables there.
    if (lvxMode_)
        return;
    // Classic files keep the tables in each image's JPEGTables; a directory that has its
    // tables already keeps them.
    vd_scoped_lock lock(dirLock_);
    main_.setJpegTables(heldTables_.get());
    // Only tiled levels take the held tables; associated images in strips build their own in
    // addClassicEntries.
    for (vd_svs_ifdDir& dir : levels_) {
        if (dir.isTiled())
            dir.setJpegTables(heldTables_.get());
    }
}

void vd_svs_saver::setPixelResolution(double x, double y) {
    stripResolution_[0] = x;
    stripResolution_[1] = y;
}

void vd_svs_saver::setTileSize(int width, int height) {
    tileWidth_ = width;
    tileHeight_ = height;
}

void vd_svs_saver::setDescription(const std::string& text) {
    description_ = text;
}

void vd_svs_saver::setAsciiTag(int tag, const std::string& text) {
    switch (tag) {
    // Only these six tags are kept; any other tag is dropped without a message. startWriting puts
    // them into the main directory.
    case 269: case 271: case 272: case 305: case 315: case 316:
        asciiTags_[tag] = text;
        return;
    default:
        return;
    }
}

void vd_svs_saver::setMagnificationAndMPP(double magnification, double mpp) {
    magnification_ = magnification;
    mpp_ = mpp;
}

// Layouts outside the list, BGR and YCbCr among them, are stored as YCbCr.
int vd_svs_saver::directoryLayoutOf(int sampleLayout) {
    switch (sampleLayout) {
    case kPixelRGB: case kPixelRGBA: case kPixelGrey: case kPixelGrey16: case kPixelRGB48:
        return sampleLayout;
    default:
        return kPixelYCbCr;
    }
}

int vd_svs_saver::directoryLayout() const { return directoryLayoutOf(sampleLayout_); }

int vd_svs_saver::storedSubsamplingOf(int layout, int subsampling, int tablesSampling) {
    // Colour JPEG tiles other than YCbCr are not subsampled: readers expect 1 x 1 there.
    if (layout != kPixelYCbCr)
        return kSubsampling444;
    // An explicit mode from 1 to 4 is stored as asked. Example of the fallback: a YCbCr layout
    // with "keep" and tables whose sampling is 5 (none of the four) stores 4:2:0.
    if (subsampling >= 1 && subsampling <= 4)
        return subsampling;
    // "Keep the source's": the sampling of the source's tables when they have a frame, so
    // that copied source tiles and encoded ones agree; else the TIFF default 2 x 2, which is
    // also what a missing YCbCrSubSampling entry says.
    return tablesSampling >= 1 && tablesSampling <= 4 ? tablesSampling : kSubsampling420;
}

int vd_svs_saver::storedSubsampling() const {
    return storedSubsamplingOf(directoryLayout(), subsampling_, tablesSampling_);
}

// Returns the sampling of a three-component frame in the tables; invalid or absent data, or
// another component count, gives 5, which storedSubsamplingOf treats as "none".
int vd_svs_saver::tablesSamplingOf(const uint8_t* data, uint32_t length) {
    vd_jpeg_stream_info info;
    info.data = data;
    info.length = data ? length : 0;
    if (info.data && info.length)
        info.parse(false);
    return info.valid && info.componentCount == 3 ? info.subsampling : 5;
}

// True only when the stream's frame has exactly the sampling factors the directory declares and is
// coded in the colour space the layout names.
bool vd_svs_saver::jpegCodingFits(const uint8_t* data, uint32_t length, int layout,
                                  int subsampling) {
    vd_jpeg_sampling frame;
    if (!data || !jpegFrameSampling(data, length, &frame))
        return false;
    vd_jpeg_sampling declared;
    // Grey is one component at 1 × 1. YCbCr takes its luma factors from the subsampling mode and
    // RGB is 1 × 1; chroma is always 1 × 1. Example: YCbCr at 4:2:0 declares luma 2 × 2.
    if (layout == kPixelGrey) {
        declared.components = 1;
        declared.h[0] = declared.v[0] = 1;
    } else if (layout == kPixelYCbCr || layout == kPixelRGB) {
        uint32_t h = 1, v = 1;
        samplingFactors(layout == kPixelYCbCr ? subsampling : kSubsampling444, &h, &v);
        declared.components = 3;
        declared.h[0] = uint8_t(h);
        declared.v[0] = uint8_t(v);
        for (int c = 1; c < 3; ++c)
            declared.h[c] = declared.v[c] = 1;
    } else {
        return false;  // no JPEG tile has the layout's samples
    }
    if (!(frame == declared))
        return false;
    // Readers decode every tile of a directory in the colour space it declares: a tile coded
    // in another (RGB among YCbCr tiles, as its component ids or Adobe marker say) would show
    // in false colours.
    const int space = layout == kPixelGrey ? JCS_GRAYSCALE
                      : layout == kPixelRGB ? JCS_RGB
                                            : JCS_YCbCr;
    return jpegStreamColourSpace(data, length) == space;
}

// ---- geometry ---------------------------------------------------------------------------

void vd_svs_saver::prepareDirectory(vd_svs_ifdDir* dir, int level, int width, int height,
                                    int quality) {
    dir->setLevel(level);
    dir->setQuality(quality);
    dir->setColorCode(sampleLayout_);
    dir->setSampleLayout(directoryLayout());
    dir->setImageSize(width, height);
    // Tile counts round up, with 64-bit sums so a width near the int maximum cannot overflow: a
    // 1000-pixel width with 256-pixel tiles gives 4 columns.
    if (tileWidth_ > 0 && tileHeight_ > 0)
        dir->setTileCounts(int32_t((int64_t(width) + tileWidth_ - 1) / tileWidth_),
                           int32_t((int64_t(height) + tileHeight_ - 1) / tileHeight_));
}

// Sets up a single striped image in the main directory; its directory entries are built later, by
// startWriting.
bool vd_svs_saver::beginStripImage(int width, int height, int pixelFormat, int rowsPerStrip) {
    if (lvxMode_) {
        std::fputs("Strip images are only written in classic TIFF files\n", stderr);
        return false;
    }
    int samples = 0, bits = 0;
    layoutSamples(pixelFormat, &samples, &bits);
    // A YCbCr layout has no strip form here, and any layout without a sample count is refused.
    if (width <= 0 || height <= 0 || rowsPerStrip <= 0 || samples == 0 ||
        pixelFormat == kPixelYCbCr) {
        std::fputs("Invalid strip image\n", stderr);
        return false;
    }
    stripMode_ = true;
    imageWidth_ = width;
    imageHeight_ = height;
    // Rows per strip never exceed the height, so a short image is a single strip.
    rowsPerStrip_ = std::min(rowsPerStrip, height);
    stripPixelFormat_ = pixelFormat;
    main_.setLevel(0);
    main_.setQuality(kAssociatedQuality);
    main_.setColorCode(pixelFormat);
    main_.setSampleLayout(pixelFormat);
    main_.setImageSize(width, height);
    main_.setRowsPerStrip(rowsPerStrip_);
    return true;
}

// Writes one strip, which must start on a strip boundary. After an abort a strip is accepted
// without being written.
bool vd_svs_saver::writeStripImage(int firstRow, vd_image_container_base* container) {
    if (aborted_)
        return true;
    if (!stripMode_ || !container || rowsPerStrip_ <= 0 || firstRow < 0 ||
        firstRow >= imageHeight_ || firstRow % rowsPerStrip_ != 0)
        return false;
    if (compression_ != kCompressionNone && compression_ != kCompressionLzw) {
        recordError(formatText("Strip images are not written with compression %d\n",
                               compression_));
        return false;
    }
    const int rows = std::min(rowsPerStrip_, imageHeight_ - firstRow);
    vd_ptr<vd_image_container_base> strip(container);
    // BGR input is converted only when the image is RGB; any other mismatch is refused just below.
    if (container->getType() == kPixelBGR && stripPixelFormat_ == kPixelRGB) {
        vd_ptr<vd_image_container_base> rgb;
        if (!createImageContainer(&rgb) || !rgb->convertFrom(kPixelRGB, container))
            return false;
        strip = rgb;
    }
    // Every strip is full-width and rowsPerStrip_ high, except the last, which has the rows that
    // remain.
    if (strip->getType() != stripPixelFormat_ || strip->getWidth() != imageWidth_ ||
        strip->getHeight() != rows) {
        recordError(formatText("Strip at row %d does not fit the image\n", firstRow));
        return false;
    }
    // The first strip builds the main directory, with its strip offsets reserved, and writes the
    // header.
    if (!startWriting())
        return false;
    vd_ptr<vd_tileEncoder_base> encoder;
    vd_ptr<vd_stream> memory;
    if (!createEncoder(&encoder) ||
        createMemoryWriteStream(vd_memoryWriteStream::kDefaultGrowthStep, &memory) != kStreamOk ||
        !encoder->encodeTile(strip, memory)) {
        recordError(formatText("Strip at row %d could not be encoded\n", firstRow));
        return false;
    }
    // Example: 64 rows per strip and first row 128 give strip index 2.
    const int32_t index = firstRow / rowsPerStrip_;
    vd_scoped_lock lock(dirLock_);
    vd_svs_ifdItem& offsets = main_.findItem(StripOffsets);
    int64_t present = 0;
    if (!offsets.getLong8At(&present, index))
        return false;
    // A non-zero offset means the strip was written before, so the repeat is accepted without
    // writing it again.
    if (present != 0)
        return true;  // written before
    int64_t size = 0;
    // The append runs under the directory lock, so two callers with the same strip cannot both
    // find it unwritten and append it twice.
    const int64_t offset = appendBlock(memory, &size);
    if (offset < 0 || size <= 0) {
        recordError(formatText("Failed to write the strip at row %d\n", firstRow));
        return false;
    }
    // Offsets are stored in a LONG8 entry, as a low and a high 32-bit half.
    offsets.setLong8At(uint32_t(uint64_t(offset)), uint32_t(uint64_t(offset) >> 32), index);
    main_.findItem(StripByteCounts).setLongAt(uint32_t(size), index);
    return true;
}

// Only records the main image's geometry; startWriting builds its directory entries on the first
// tile.
bool vd_svs_saver::beginTiledImage(int width, int height, int level, int quality,
                                   vd_raw_tile* tables) {
    // Tables given here are used only when none are held yet.
    if (tables && !heldTables_)
        setTablesSource(level, tables);
    if (width <= 0 || height <= 0 || tileWidth_ <= 0 || tileHeight_ <= 0)
        return false;
    imageWidth_ = width;
    imageHeight_ = height;
    prepareDirectory(&main_, level, width, height, quality);
    if (!lvxMode_ && compression_ == kCompressionJpeg && heldTables_)
        main_.setJpegTables(heldTables_.get());
    return true;
}

// Unlike the main image, a level's directory entries are built at once. Levels are chained in the
// order they are added.
bool vd_svs_saver::addLevel(int level, int width, int height, int quality, vd_raw_tile* tables) {
    if (width <= 0 || height <= 0 || tileWidth_ <= 0 || tileHeight_ <= 0)
        return false;
    vd_scoped_lock lock(dirLock_);
    levels_.emplace_back();
    vd_svs_ifdDir& dir = levels_.back();
    prepareDirectory(&dir, level, width, height, quality);
    vd_raw_tile* given = tables ? tables : heldTables_.get();
    if (!lvxMode_ && compression_ == kCompressionJpeg && given)
        dir.setJpegTables(given);
    // buildDirectory runs with the directory lock held by the lock above.
    return buildDirectory(&dir, width, height, quality, kLayer);
}

// Creates the directory of an associated image, stored in strips of at most kAssociatedStripRows
// rows.
vd_svs_ifdDir* vd_svs_saver::newAssociatedDirectory(int kind, int width, int height,
                                                    int quality, int colorCode) {
    vd_svs_ifdDir dir;
    dir.setLevel(kind);
    dir.setQuality(quality);
    dir.setColorCode(colorCode);
    dir.setSampleLayout(colorCode == kPixelYCbCr ? kPixelYCbCr : kPixelRGB);
    dir.setImageSize(width, height);
    dir.setRowsPerStrip(std::min(kAssociatedStripRows, height));
    vd_scoped_lock lock(dirLock_);
    // The thumbnail comes first after the main image; label and macro after the levels.
    if (kind == kThumbnail) {
        levels_.push_front(dir);
        return &levels_.front();
    }
    levels_.push_back(dir);
    return &levels_.back();
}

// Sets up a thumbnail built from the tiles of one level: they are copied into a canvas of the full
// level size, and once every tile is in, the canvas is reduced and written.
bool vd_svs_saver::addThumbnail(int level, int width, int height, int columns, int rows,
                                int quality) {
    // Returns true without a thumbnail, so callers treat these modes as success.
    if (lvxMode_ || stripMode_)
        return true;  // thumbnails belong to the classic pyramid
    std::lock_guard<std::mutex> guard(thumbLock_);
    // Only the first thumbnail is kept; a second request, or invalid sizes, is accepted without
    // effect.
    if (thumbDir_ || rawThumbnail_ || width <= 0 || height <= 0 || columns <= 0 || rows <= 0)
        return true;
    // Fitted into 1024 x 768 with its aspect ratio kept, sizes rounded down.
    int tw = width, th = height;
    // Example: a 20000 × 10000 level gives scale min(0.0512, 0.0768) = 0.0512, so a 1024 × 512
    // thumbnail.
    if (width > kThumbnailWidth || height > kThumbnailHeight) {
        const double scale = std::min(double(kThumbnailWidth) / width,
                                      double(kThumbnailHeight) / height);
        tw = std::max(1, int(width * scale));
        th = std::max(1, int(height * scale));
    }
    vd_ptr<vd_image_container_base> canvas;
    if (!createImageContainer(&canvas) || !canvas->create(kPixelRGB, width, height, false)) {
        std::fputs("Failed to create thumbnail container\n", stderr);
        return false;
    }
    canvas->fillZero();
    const int colorCode = sampleLayout_ == kPixelYCbCr ? kPixelYCbCr : kPixelRGB;
    vd_svs_ifdDir* dir = newAssociatedDirectory(kThumbnail, tw, th, quality, colorCode);
    {
        vd_scoped_lock lock(dirLock_);
        // Locks here go thumbnail lock, then directory lock.
        if (!buildDirectory(dir, tw, th, quality, kThumbnail))
            return false;
    }
    thumbDir_ = dir;
    thumbLevel_ = level;
    thumbWidth_ = width;
    thumbHeight_ = height;
    thumbColumns_ = columns;
    thumbRows_ = rows;
    // One flag per tile of the level; collectThumbnailTile counts each tile once, so a tile
    // offered twice cannot complete the thumbnail early.
    thumbTiles_.assign(size_t(columns) * size_t(rows), false);
    thumbPending_ = columns * rows;
    thumbCanvas_ = canvas;
    return true;
}

// Stores a JPEG thumbnail as it is, split into JPEGTables and a single strip. Its bytes are
// appended only by completeFile.
bool vd_svs_saver::addRawThumbnail(vd_raw_tile* raw) {
    if (lvxMode_ || stripMode_)
        return true;
    if (!raw || !raw->getData() || raw->getSize() == 0 || raw->getType() != kCompressionJpeg)
        return false;
    std::lock_guard<std::mutex> guard(thumbLock_);
    if (thumbDir_ || rawThumbnail_)
        return true;  // one thumbnail per file: the first one given
    vd_jpeg_stream_info info;
    info.data = raw->getData();
    info.length = raw->getSize();
    info.parse(false);
    // Only a three-component JPEG with a size is taken.
    if (!info.valid || info.width == 0 || info.height == 0 || info.componentCount != 3)
        return false;
    vd_svs_ifdDir* dir = newAssociatedDirectory(kThumbnail, info.width, info.height,
                                                kRawThumbnailQuality, kPixelYCbCr);
    vd_scoped_lock lock(dirLock_);
    // The image's own tables go to JPEGTables, its stream without them to the one strip.
    vd_ptr<vd_raw_tile> stripped;
    // One strip of the full height holds the whole thumbnail stream.
    dir->setRowsPerStrip(info.height);
    const bool ok = dir->setJpegTables(raw) && dir->stripTables(raw, &stripped) &&
                    buildDirectory(dir, info.width, info.height, kRawThumbnailQuality,
                                   kThumbnail);
    if (!ok) {
        // The directory just added is at the front, where newAssociatedDirectory puts thumbnails,
        // so it is the one removed.
        levels_.pop_front();
        return false;
    }
    thumbDir_ = dir;
    rawThumbnail_ = stripped;
    return true;
}

// Adds the entries that only classic files have: JPEG tables, resolution, and the quality and
// magnification notes appended to the description text.
bool vd_svs_saver::addClassicEntries(vd_svs_ifdDir* dir, int quality, int kind,
                                     std::string* text) {
    bool ok = true;
    const bool big = dir->isBigTiff();
    // Associated images are always JPEG, whatever the layer compression.
    if (compression_ == kCompressionJpeg || kind != kLayer) {
        // Held source tables already present as JPEGTables only add a note. Without any JPEGTables
        // entry, standard tables are built for the directory's quality and colour code and stored
        // as UNDEFINED bytes.
        if (dir->getHeldTables() && dir->findItem(JPEGTables).isValid()) {
            *text += " JPEG quality from source tiles";
        } else if (!dir->findItem(JPEGTables).isValid()) {
            vd_svs_jpegTables tables;
            vd_svs_ifdItem entry(JPEGTables, T::UNDEFINED, big);
            ok = tables.build(quality, dir->getColorCode()) &&
                 entry.addBytes(tables.getBytes().data(), int32_t(tables.getBytes().size())) &&
                 dir->addItem(entry);
            *text += formatText(" JPEG Q=%d", quality);
        }
    } else if (compression_ == kCompressionJpeg2000) {
        *text += formatText(" J2K/MIL Q=%d", quality);
    }
    // The magnification is truncated: 2.5 gives "AppMag = 2".
    if (magnification_ >= 1.0)
        *text += formatText("|AppMag = %d", int(magnification_));
    // Both resolutions must be positive for either to be written; they go out as rationals through
    // rationalParts, with a unit value of 2.
    if (dir->getXResolution() > 0 && dir->getYResolution() > 0) {
        vd_svs_ifdItem x(XResolution, T::RATIONAL, big), y(YResolution, T::RATIONAL, big);
        vd_svs_ifdItem unit(ResolutionUnit, T::SHORT, big);
        ok = x.addRational(dir->getXResolution()) && y.addRational(dir->getYResolution()) &&
             unit.addShort(2) && dir->addItem(x) && dir->addItem(y) && dir->addItem(unit) && ok;
    }
    return ok;
}

// Builds every directory entry of one image. ok collects the results so that every entry is still
// tried after a failure; only a tile or strip count out of range returns early.
bool vd_svs_saver::buildDirectory(vd_svs_ifdDir* dir, int width, int height, int quality,
                                  int kind) {
    if (lvxMode_ && kind != kLayer)
        return true;  // LVX files hold the pyramid only
    const bool big = dir->isBigTiff();
    bool ok = true;
    auto add = [&](uint16_t tag, int type, std::initializer_list<uint32_t> values) {
        vd_svs_ifdItem e(tag, type, big);
        for (uint32_t v : values)
            ok = (type == T::SHORT ? e.addShort(uint16_t(v)) : e.addLong(v)) && ok;
        ok = dir->addItem(e) && ok;
    };
    // The description starts with the default text; macro and label images replace it with their
    // kind and size, and classic entries append to it.
    std::string text = kDefaultDescription;
    add(NewSubfileType, T::LONG, {kind == kMacro ? 9u : kind == kLayer ? 0u : 1u});
    if (kind == kMacro)
        text = formatText("macro %dx%d", width, height);
    else if (kind == kLabel)
        text = formatText("label %dx%d", width, height);
    const int layout = dir->getSampleLayout();
    add(kImageDepth, T::LONG, {1});
    add(ImageWidth, T::LONG, {uint32_t(width)});
    add(ImageLength, T::LONG, {uint32_t(height)});
    int samples = 0, bits = 0;
    layoutSamples(layout, &samples, &bits);
    {
        vd_svs_ifdItem bps(BitsPerSample, T::SHORT, big), spp(SamplesPerPixel, T::SHORT, big);
        for (int i = 0; i < samples; ++i)
            ok = bps.addShort(uint16_t(bits)) && ok;
        if (samples > 0)
            ok = spp.addShort(uint16_t(samples)) && ok;
        ok = dir->addItem(bps) && dir->addItem(spp) && ok;
    }
    add(PlanarConfig, T::SHORT, {1});
    add(kOrientation, T::SHORT, {1});

    // Associated images, and the main image in strip mode, use strips; every other directory is
    // tiled.
    const bool strips = kind != kLayer || (stripMode_ && dir == &main_);
    const int compression = kind == kLayer ? compression_ : kCompressionJpeg;
    if (strips) {
        const int rows = std::max(1, dir->getRowsPerStrip());
        // Example: height 1000 with 64 rows per strip gives 16 strips.
        const int64_t count = (int64_t(height) + rows - 1) / rows;
        if (count <= 0 || count > kMaxDirectoryTiles)
            return false;
        // SHORT holds up to 65535 rows; more need a LONG.
        add(RowsPerStrip, rows > 0xFFFF ? T::LONG : T::SHORT, {uint32_t(rows)});
        // Offsets are reserved as LONG8 so 64-bit positions can be recorded; writeEntry narrows
        // them for the classic form. Each slot stays 0 until its data is written.
        vd_svs_ifdItem offsets(StripOffsets, T::LONG8, big), counts(StripByteCounts, T::LONG, big);
        ok = offsets.reserve(int32_t(count)) && counts.reserve(int32_t(count)) && ok;
        ok = dir->addItem(offsets) && dir->addItem(counts) && ok;
    } else {
        add(TileWidth, T::SHORT, {uint32_t(tileWidth_)});
        add(TileLength, T::SHORT, {uint32_t(tileHeight_)});
        // The product is taken in 64 bits and capped by kMaxDirectoryTiles, so that reserve never
        // gets a count beyond int32.
        const int64_t tiles = int64_t(dir->getTilesAcross()) * dir->getTilesDown();
        if (tiles <= 0 || tiles > kMaxDirectoryTiles)
            return false;
        vd_svs_ifdItem offsets(TileOffsets, T::LONG8, big), counts(TileByteCounts, T::LONG, big);
        ok = offsets.reserve(int32_t(tiles)) && counts.reserve(int32_t(tiles)) && ok;
        ok = dir->addItem(offsets) && dir->addItem(counts) && ok;
        dir->setTiled(true);
        dir->setTileSize(tileWidth_, tileHeight_);
    }

    if (kind != kLayer) {
        // Associated images state the sampling their strips are coded with: 2 x 2 for YCbCr
        // strips, none for RGB ones, the frame's own for a stored JPEG thumbnail.
        int mode = dir->getColorCode() == kPixelYCbCr ? kSubsampling420 : kSubsampling444;
        if (dir->getHeldTables()) {
            mode = dir->getTablesInfo().subsampling;
            if (dir->getTablesInfo().componentCount == 1)
                mode = kSubsampling444;
        }
        if (mode >= 1 && mode <= 4) {
            uint32_t h = 1, v = 1;
            samplingFactors(mode, &h, &v);
            add(YCbCrSubSampling, T::SHORT, {h, v});
        }
    } else if (compression_ == kCompressionJpeg &&
               !(sampleLayout_ == kPixelYCbCr && subsampling_ == kSubsamplingKeep &&
                 storedSubsampling() == kSubsampling420)) {
        uint32_t h = 1, v = 1;
        samplingFactors(storedSubsampling(), &h, &v);
        add(YCbCrSubSampling, T::SHORT, {h, v});
    }
    add(Compression, T::SHORT, {uint32_t(compression)});
    // Photometric 6 for YCbCr, 1 for grey layouts and 2 otherwise. Associated images follow their
    // colour code, and JPEG2000 layers keep 2.
    uint32_t photometric = 2;
    if (kind != kLayer) {
        photometric = dir->getColorCode() == kPixelYCbCr ? 6 : 2;
    } else if (compression_ == kCompressionJpeg) {
        // A grey JPEG tile is one grey component: it is no RGB image.
        photometric = sampleLayout_ == kPixelYCbCr ? 6
                      : layout == kPixelGrey || layout == kPixelGrey16 ? 1 : 2;
    } else if (compression_ != kCompressionJpeg2000) {
        photometric = layout == kPixelGrey || layout == kPixelGrey16 ? 1 : 2;
    }
    add(Photometric, T::SHORT, {photometric});
    // Predictor 2 is set only for LZW.
    if (compression == kCompressionLzw)
        add(kPredictor, T::SHORT, {2});
    // Classic entries come before the description because they append to its text.
    if (!lvxMode_)
        ok = addClassicEntries(dir, quality, kind, &text) && ok;
    vd_svs_ifdItem description(ImageDescription, T::ASCII, big);
    ok = description.setAscii(text.c_str(), false) && dir->addItem(description) && ok;
    return ok;
}

// Only tiled directories are found, so associated images and a strip-mode main image never take
// tiles. The main image is checked first.
vd_svs_ifdDir* vd_svs_saver::findDirectory(int level) {
    if (main_.getLevel() == level && main_.isTiled())
        return &main_;
    for (vd_svs_ifdDir& dir : levels_) {
        if (dir.isTiled() && dir.getLevel() == level)
            return &dir;
    }
    return nullptr;
}

// Both forms are little-endian ("II"). Before the main directory is placed, its offset is given as
// 16, the first byte after the header.
bool vd_svs_saver::writeHeader(bool bigTiff) {
    if (stream_.seek(0, kSeekStart) != 0 || !stream_.writeBytes("II", 2))
        return false;
    // The BigTIFF header is version 43, offset size 8, a zero word and an 8-byte directory offset:
    // 16 bytes.
    if (bigTiff)
        return stream_.writeShort(43) && stream_.writeShort(8) && stream_.writeShort(0) &&
               stream_.writeLong8(uint64_t(main_.isPlaced() ? main_.getOffset() : 16));
    // The classic header keeps the room of the BigTIFF one, so the finish can switch.
    return stream_.writeShort(42) &&
           stream_.writeLong(uint32_t(main_.isPlaced() ? main_.getOffset() : 16)) &&
           stream_.writeZeros(8);
}

// Runs once; later calls only report whether that first run succeeded. setupFailed_ is set before
// the work, so any early return leaves the failure recorded.
bool vd_svs_saver::startWriting() {
    vd_scoped_lock lock(writerLock_);
    if (started_)
        return !setupFailed_;
    started_ = true;
    setupFailed_ = true;
    {
        vd_scoped_lock dirs(dirLock_);
        if (stripMode_)
            main_.setResolution(stripResolution_[0], stripResolution_[1]);
        // A strip-mode main directory counts as built once its StripOffsets entry exists; a tiled
        // one once it is marked tiled.
        const bool built = stripMode_ ? main_.findItem(StripOffsets).isValid() : main_.isTiled();
        if (!built && !buildDirectory(&main_, imageWidth_, imageHeight_, main_.getQuality(),
                                      kLayer)) {
            std::fputs("Failed to write header and directories\n", stderr);
            recordError("Failed to write header and directories\n");
            return false;
        }
        // Text set with setAsciiTag replaces an entry of the same tag or is added as a new entry.
        for (const auto& [tag, text] : asciiTags_) {
            vd_svs_ifdItem& e = main_.findItem(uint16_t(tag));
            if (e.isValid()) {
                e.setAscii(text.c_str(), false);
            } else {
                vd_svs_ifdItem added(uint16_t(tag), T::ASCII);
                added.setAscii(text.c_str(), false);
                main_.addItem(added);
            }
        }
        // A description set by the caller replaces the text buildDirectory composed.
        if (!description_.empty())
            main_.findItem(ImageDescription).setAscii(description_.c_str(), false);

        vd_scoped_lock file(fileLock_);
        // The header starts in the form of the mode; completeFile may switch a classic file to
        // BigTIFF.
        headerBigTiff_ = lvxMode_;
        main_.setBigTiff(lvxMode_);
        bool ok = writeHeader(lvxMode_) && main_.write(&stream_);
        // LVX files have every directory right after the header; classic files place each
        // level's when its first tile arrives.
        for (vd_svs_ifdDir& dir : levels_) {
            if (!lvxMode_)
                break;
            dir.setBigTiff(true);
            // Reported: a level whose directory is not in the file could not be finished.
            ok = dir.write(&stream_) && ok;
        }
        if (!ok) {
            std::fputs("Failed to write header and directories\n", stderr);
            recordError("Failed to write header and directories\n");
            return false;
        }
    }
    setupFailed_ = false;
    threadsStarted_ = 0;
    // The writer lock is left before startWriterThread, which takes the same lock itself.
    lock.scopedLeave();
    // Strip images are written on the caller's thread, so no writer thread starts for them.
    if (!stripMode_)
        startWriterThread();
    return true;
}

// Writes a directory the first time it is needed and reports the given message if that fails; a
// placed directory is left as it is.
bool vd_svs_saver::placeDirectory(vd_svs_ifdDir* dir, const char* message) {
    if (dir->isPlaced())
        return true;
    vd_scoped_lock file(fileLock_);
    if (dir->write(&stream_))
        return true;
    std::fputs(message, stderr);
    recordError(message);
    return false;
}

// Appends the whole memory stream at an even offset and returns the offset, or −1 on failure. The
// size is taken by seeking the data to its end, and the number of bytes the file grew is checked
// against it.
int64_t vd_svs_saver::appendBlock(vd_stream* data, int64_t* size) {
    *size = 0;
    if (!data || data->seek(0, kSeekEnd) != 0)
        return -1;
    *size = std::max<int64_t>(0, data->tell());
    vd_scoped_lock lock(fileLock_);
    if (!stream_.getStream() || stream_.seek(0, kSeekEnd) != 0)
        return -1;
    int64_t offset = stream_.tell();
    if (offset >= 0 && offset % 2 != 0)
        offset = stream_.writeZeros(1) ? offset + 1 : -1;
    // An offset of 0 is refused, since it would collide with the 0 that marks an unwritten slot.
    if (offset <= 0 || data->copyTo(stream_.getStream()) != 0 ||
        stream_.tell() - offset != *size)
        return -1;
    return offset;
}

// Encodes an associated image as JPEG strips and writes them. Thumbnails keep their tables in each
// strip (tablesInStrips); labels and macros rely on the JPEGTables built by addClassicEntries.
bool vd_svs_saver::writeJpegStrips(vd_svs_ifdDir* dir, vd_image_container_base* image,
                                   int quality, bool tablesInStrips, const char* message) {
    vd_ptr<vd_tileEncoder_base> encoder;
    if (!createJpegTileEncoder(&encoder))
        return false;
    const bool ycbcr = dir->getColorCode() == kPixelYCbCr;
    encoder->setQuality(quality);
    encoder->setColorspace(ycbcr ? kPixelYCbCr : kPixelRGB);
    // YCbCr strips are coded at 4:2:0, and RGB ones without subsampling, matching what
    // buildDirectory declared.
    encoder->setSubsampling(ycbcr ? kSubsampling420 : kSubsampling444);
    encoder->setWriteTables(tablesInStrips, tablesInStrips);
    const int rows = std::max(1, dir->getRowsPerStrip());
    const int width = image->getWidth(), height = image->getHeight();
    // Encoded first, appended together: the strips of one image stay side by side.
    std::vector<vd_ptr<vd_stream>> strips;
    for (int y = 0; y < height; y += rows) {
        vd_ptr<vd_image_container_base> piece;
        vd_ptr<vd_stream> memory;
        if (!image->createCroppedContainer(0, y, width, std::min(rows, height - y), &piece) ||
            createMemoryWriteStream(vd_memoryWriteStream::kDefaultGrowthStep, &memory) !=
                kStreamOk ||
            !encoder->encodeTile(piece, memory)) {
            std::fputs("Failed to encode thumbnail strip\n", stderr);
            recordError(message);
            return false;
        }
        strips.push_back(memory);
    }
    vd_scoped_lock lock(dirLock_);
    vd_svs_ifdItem& offsets = dir->findItem(StripOffsets);
    vd_svs_ifdItem& counts = dir->findItem(StripByteCounts);
    // The number of encoded strips must equal the slots buildDirectory reserved for this height
    // and strip size.
    if (!offsets.isValid() || !counts.isValid() || offsets.getCount() != int32_t(strips.size())) {
        std::fputs("Invalid strip IFD items\n", stderr);
        recordError(message);
        return false;
    }
    for (size_t i = 0; i < strips.size(); ++i) {
        int64_t size = 0;
        const int64_t at = appendBlock(strips[i], &size);
        if (at < 0 || size <= 0) {
            recordError(message);
            return false;
        }
        // The directory lock stays held from here through placeDirectory, so the strip entries are
        // complete before the directory is written.
        offsets.setLong8At(uint32_t(uint64_t(at)), uint32_t(uint64_t(at) >> 32), int32_t(i));
        counts.setLongAt(uint32_t(size), int32_t(i));
    }
    return placeDirectory(dir, message);
}

// Decodes a label or macro image and writes it as an RGB JPEG strip image.
bool vd_svs_saver::addAssociatedImage(int kind, vd_raw_tile* raw) {
    {
        std::lock_guard<std::mutex> guard(thumbLock_);
        bool& added = kind == kLabel ? hasLabel_ : hasMacro_;
        if (added)
            return true;  // one label and one macro per file: the first one given
        // The flag is set before decoding, so an image that fails is not tried again with a later
        // one.
        added = true;
    }
    int width = 0, height = 0;
    // For raw pixel data the size comes from the tile; a JPEG's size is taken from the decoded
    // image below.
    raw->getImageSize(&width, &height);
    vd_ptr<vd_image_container_base> image;
    if (!createImageContainer(&image))
        return false;
    if (raw->getType() == kCompressionJpeg) {
        vd_ptr<vd_TIFFJPEGTileDecoder> decoder;
        decoder.attach(createTIFFJPEGTileDecoder());
        if (!decoder || !decoder->decodeRawTile(0, 0, kind, raw->getData(), raw->getSize(), image))
            return false;
    } else {
        // Rows of R, G, B bytes: the size must say exactly how many.
        uint64_t bytes = 0;
        // Example: a 100 × 50 image must be exactly 15000 bytes. The multiplication is checked, so
        // huge sizes fail instead of wrapping.
        if (width <= 0 || height <= 0 ||
            !vd_platform::checkedMul3(uint64_t(width), uint64_t(height), 3, &bytes) ||
            bytes != raw->getSize() || !raw->getData() ||
            !image->create(kPixelRGB, width, height, true))
            return false;
        uint8_t* data = nullptr;
        int step = 0;
        image->lock(&data, &step);
        // Rows are copied one by one because the container's row step may be larger than width ×
        // 3.
        for (int y = 0; y < height; ++y)
            std::memcpy(data + ptrdiff_t(y) * step, raw->getData() + size_t(y) * size_t(width) * 3,
                        size_t(width) * 3);
        image->unlock();
    }
    width = image->getWidth();
    height = image->getHeight();
    vd_svs_ifdDir* dir = newAssociatedDirectory(kind, width, height, kAssociatedQuality,
                                                kPixelRGB);
    {
        vd_scoped_lock lock(dirLock_);
        if (!buildDirectory(dir, width, height, kAssociatedQuality, kind))
            return false;
    }
    return writeJpegStrips(dir, image, kAssociatedQuality, false,
                           "Failed to write directory for label/macro layer\n");
}

// Copies one tile of the thumbnail level into the canvas at its column and row. The tile that
// completes the canvas also reduces it and writes the thumbnail, outside the thumbnail lock.
void vd_svs_saver::collectThumbnailTile(int column, int row, vd_image_container_base* tile) {
    vd_ptr<vd_image_container_base> rgb(tile);
    if (tile->getType() != kPixelRGB) {
        vd_ptr<vd_image_container_base> converted;
        if (!createImageContainer(&converted) || !converted->convertFrom(kPixelRGB, tile))
            return;
        rgb = converted;
    }
    vd_ptr<vd_image_container_base> image;
    vd_svs_ifdDir* dir = nullptr;
    {
        std::lock_guard<std::mutex> guard(thumbLock_);
        if (!thumbCanvas_ || column < 0 || row < 0 || column >= thumbColumns_ ||
            row >= thumbRows_)
            return;
        const size_t index = size_t(row) * size_t(thumbColumns_) + size_t(column);
        // A tile already copied is not counted again.
        if (thumbTiles_[index])
            return;
        const int x = column * tileWidth_, y = row * tileHeight_;
        // Edge tiles are clipped to the canvas: with 256-pixel tiles, column 3 starts at x = 768,
        // and a 1000-pixel-wide level leaves 232 columns to copy.
        const int w = std::min(rgb->getWidth(), thumbWidth_ - x);
        const int h = std::min(rgb->getHeight(), thumbHeight_ - y);
        if (w <= 0 || h <= 0 || !thumbCanvas_->copyRegionFrom(rgb, 0, 0, x, y, w, h))
            return;
        thumbTiles_[index] = true;
        if (--thumbPending_ > 0)
            return;
        // Complete: reduced by area averaging to the thumbnail size, written at once.
        if (!createImageContainer(&image) ||
            !image->resizeFrom(thumbCanvas_, 0, 0, thumbWidth_, thumbHeight_,
                               thumbDir_->getImageWidth(), thumbDir_->getImageLength(),
                               kResizeSuper))
            image = nullptr;
        thumbCanvas_ = nullptr;
        dir = thumbDir_;
    }
    if (!image) {
        std::fputs("Failed to create thumbnail container\n", stderr);
        return;
    }
    writeJpegStrips(dir, image, dir->getQuality(), true,
                    "Failed to write directory for thumbnail layer\n");
}

// The chroma planes are padded to the luma size and the planes are turned into RGB before being
// added like a pixel tile; any failure leaves the thumbnail without this tile.
void vd_svs_saver::collectThumbnailPlanes(int column, int row, vd_image_container_base* y,
                                          vd_image_container_base* cb,
                                          vd_image_container_base* cr, int mode) {
    vd_ptr<vd_image_container_base> fullCb(cb), fullCr(cr), rgb;
    if (padChromaToLuma(y, mode, &fullCb) && padChromaToLuma(y, mode, &fullCr) &&
        createImageContainer(&rgb) && rgb->fromYCbCrPlanes(y, fullCb, fullCr, mode))
        collectThumbnailTile(column, row, rgb);
}

// ---- adding tiles -----------------------------------------------------------------------

void vd_svs_saver::fillJob(vd_svstile_saver* job, vd_svs_ifdDir* dir, int column, int row) {
    // Copies every setting the encoding needs into the job, so a writer thread can encode and
    // write it from the job alone.
    job->quality = dir->getQuality();
    job->colourSpace = sampleLayout_;
    job->subsampling = storedSubsampling();
    job->compression = compression_;
    job->column = column;
    job->row = row;
    job->directory = dir;
    job->stream = &stream_;
    // Self-contained tiles in LVX files: no shared tables.
    job->sourceTables = lvxMode_ ? nullptr : dir->getHeldTables();
}

// Offers one pixel tile of a tiled level. After an abort, or for a level without a directory, the
// tile is accepted without being written.
bool vd_svs_saver::addTile(int column, int row, int level, vd_image_container_base* container) {
    if (aborted_)
        return true;
    if (!container) {
        std::fprintf(stderr, "Adding tile %d,%d - NULL container\n", column, row);
        return false;
    }
    const int type = container->getType();
    if (type != kPixelBGR && type != kPixelRGB && type != kPixelRGBA && type != kPixelGrey &&
        type != kPixelGrey16 && type != kPixelRGB48) {
        std::fputs("Unable to use tile. Not in suitable format\n", stderr);
        return false;
    }
    if (!encodable(compression_)) {
        std::fprintf(stderr, "No encoder for tile compression %d\n", compression_);
        recordError(formatText("No encoder for tile compression %d\n", compression_));
        return false;
    }
    // Strip images take only writeStripImage.
    if (stripMode_)
        return false;
    if (!startWriting())
        return false;
    vd_svstile_saver job;
    {
        vd_scoped_lock lock(dirLock_);
        vd_svs_ifdDir* dir = findDirectory(level);
        if (!dir)
            return true;
        // The first tile of a level places its directory, so directories appear in the file in the
        // order their levels receive tiles.
        if (!placeDirectory(dir, "Failed to write directory for layer\n"))
            return false;
        fillJob(&job, dir, column, row);
    }
    if (container->getWidth() > tileWidth_ || container->getHeight() > tileHeight_) {
        std::fputs("Trying to add tile which is larger than specified tile size\n", stderr);
        return false;
    }
    vd_ptr<vd_image_container_base> payload(container);
    if (type == kPixelBGR) {
        vd_ptr<vd_image_container_base> rgb;
        if (!createImageContainer(&rgb) || !rgb->convertFrom(kPixelRGB, container))
            return false;
        payload = rgb;
    }
    // The thumbnail takes the tile before it is padded, so padding never reaches the canvas.
    if (!lvxMode_ && level == thumbLevel_)
        collectThumbnailTile(column, row, payload);
    // Classic TIFF tiles all have the full tile size: edge tiles are padded.
    if (!lvxMode_ &&
        (payload->getWidth() != tileWidth_ || payload->getHeight() != tileHeight_)) {
        vd_ptr<vd_image_container_base> padded;
        if (!createImageContainer(&padded) ||
            !padded->create(payload->getType(), tileWidth_, tileHeight_, false) ||
            !padded->padFrom(payload)) {
            std::fputs("Failed to create tile container\n", stderr);
            return false;
        }
        payload = padded;
    }
    if (!job.setContainerPayload(payload.get()))
        return false;
    return dispatch(job);
}

// Offers one tile as Y, Cb and Cr planes; the planes' subsampling mode is stored with the payload
// for encodeJob.
bool vd_svs_saver::addTilePlanes(int column, int row, int level, vd_image_container_base* y,
                                 vd_image_container_base* cb, vd_image_container_base* cr,
                                 int subsampling) {
    if (!y || !cb || !cr)
        return false;
    if (aborted_)
        return true;
    if (!encodable(compression_)) {
        std::fprintf(stderr, "No encoder for tile compression %d\n", compression_);
        recordError(formatText("No encoder for tile compression %d\n", compression_));
        return false;
    }
    if (stripMode_)
        return false;
    if (!startWriting())
        return false;
    vd_svstile_saver job;
    {
        vd_scoped_lock lock(dirLock_);
        vd_svs_ifdDir* dir = findDirectory(level);
        if (!dir)
            return true;
        if (!placeDirectory(dir, "Failed to write directory for layer\n"))
            return false;
        if (y->getWidth() > tileWidth_ || y->getHeight() > tileHeight_) {
            std::fputs("Trying to add tile which is larger than specified tile size\n", stderr);
            return false;
        }
        fillJob(&job, dir, column, row);
    }
    if (!lvxMode_ && level == thumbLevel_)
        collectThumbnailPlanes(column, row, y, cb, cr, subsampling);
    vd_ptr<vd_image_container_base> py(y), pcb(cb), pcr(cr);
    if (!lvxMode_ && (y->getWidth() != tileWidth_ || y->getHeight() != tileHeight_)) {
        // Classic TIFF tiles all have the full tile size: the planes are padded, chroma to
        // the full tile reduced by the planes' own mode.
        uint32_t h = 1, v = 1;
        samplingFactors(subsampling, &h, &v);
        // Chroma sizes round up: with 256-pixel tiles at 4:2:0 the padded chroma planes are 128 ×
        // 128, and a 255-pixel size would give 128 as well.
        const int cw = int((uint32_t(tileWidth_) + h - 1) / h);
        const int ch = int((uint32_t(tileHeight_) + v - 1) / v);
        auto pad = [](vd_image_container_base* plane, int w, int h2,
                      vd_ptr<vd_image_container_base>* out) {
            return createImageContainer(out) &&
                   (*out)->create(plane->getType(), w, h2, false) && (*out)->padFrom(plane);
        };
        if (!pad(y, tileWidth_, tileHeight_, &py) || !pad(cb, cw, ch, &pcb) ||
            !pad(cr, cw, ch, &pcr)) {
            std::fputs("Failed to create tile container\n", stderr);
            return false;
        }
    }
    // LVX tiles go as they are: the encoder converts their chroma to the file's subsampling
    // and codes an edge tile as a whole tile in one step.
    if (!job.setYCbCrPayload(py, pcb, pcr))
        return false;
    job.getPayload()->setSubsampling(subsampling);
    return dispatch(job);
}

// Offers an already compressed tile. Thumbnail, label and macro levels go to their own paths, and
// any other negative level is accepted without effect.
bool vd_svs_saver::addRawTile(int column, int row, int level, vd_raw_tile* raw) {
    if (!raw)
        return false;
    // Raw thumbnails are checked before strip mode and before startWriting, and addRawThumbnail
    // itself ignores the strip mode.
    if (level == kThumbnail)
        return addRawThumbnail(raw);
    if (stripMode_)
        return false;
    if (!startWriting())
        return false;
    if (level == kLabel || level == kMacro) {
        // Label and macro images have no place in an LVX file.
        return lvxMode_ || addAssociatedImage(level, raw);
    }
    if (level < 0)
        return true;
    vd_svstile_saver job;
    vd_ptr<vd_raw_tile> payload;
    {
        vd_scoped_lock lock(dirLock_);
        vd_svs_ifdDir* dir = findDirectory(level);
        if (!dir)
            return true;
        if (!lvxMode_ && compression_ == kCompressionJpeg) {
            // The tile is stored without its tables and decoded with the directory's, so
            // they must be the same tables, and the tile must be a whole tile of the
            // sampling the directory states.
            vd_jpeg_stream_info info;
            info.data = raw->getData();
            info.length = raw->getData() ? raw->getSize() : 0;
            if (info.length)
                info.parse(false);
            // Directories that are not YCbCr expect 1 × 1 frames.
            const int sampling = dir->getSampleLayout() == kPixelYCbCr ? storedSubsampling()
                                                                       : kSubsampling444;
            // The sampling check applies only to three-component frames; a grey tile is checked
            // against the tables and the tile size alone.
            if (raw->getType() != kCompressionJpeg || !info.valid || !dir->tablesMatch(raw) ||
                !quantTablesMatch(info, dir->getTablesInfo()) || info.width != tileWidth_ ||
                info.height != tileHeight_ ||
                (info.componentCount == 3 && frameSampling(info) != sampling))
                return false;
            if (!dir->stripTables(raw, &payload))
                return false;
        }
        if (!placeDirectory(dir, "Failed to write directory for layer\n"))
            return false;
        fillJob(&job, dir, column, row);
    }
    // A tile that was not stripped is cloned, so the job owns bytes the caller cannot change
    // later.
    if (!payload && !raw->clone(&payload))
        return false;
    if (!job.setRawPayload(payload.get()))
        return false;
    return dispatch(job);
}

// With a thread limit the job is queued and reported as accepted; an encoding failure is then
// recorded by the writer thread. Without threads it is encoded and written now.
bool vd_svs_saver::dispatch(const vd_svstile_saver& job) {
    // Writing stopped for good: the tile is dropped, as after an abort; the run fails on
    // the error already recorded.
    if (writeStopped_.load())
        return true;
    if (threadLimit_ > 0) {
        queueTileJob(job);
        return true;
    }
    vd_svstile_saver now = job;
    return writeTileNow(now);
}

// ---- jobs and writer threads ------------------------------------------------------------

void vd_svs_saver::queueTileJob(const vd_svstile_saver& job) {
    // Jobs are pushed at the front and taken from the back, so they are written in the order they
    // were offered.
    int count = 0;
    {
        vd_scoped_lock lock(queueLock_);
        jobs_.push_front(job);
        count = ++jobCount_;
    }
    workEvent_.signal();
    // A longer queue counts towards starting another writer thread.
    if (count > kThreadStep)
        startWriterThread();
}

// Threads start only up to the thread limit and kMaxThreads. Each call counts towards kThreadStep
// and only the call that reaches it starts a thread, restarting the count.
void vd_svs_saver::startWriterThread() {
    vd_scoped_lock lock(writerLock_);
    if (threadsStarted_ >= threadLimit_ || int(threads_.size()) >= kMaxThreads)
        return;
    if (++startCounter_ < kThreadStep)
        return;
    startCounter_ = 0;
    threadsRunning_.fetch_add(1);
    threadsStarted_.fetch_add(1);
    threads_.push_back(vd_platform::startThread([this] { svsWriterThread(this); },
                                                vd_platform::vd_thread_priority::aboveNormal));
}

// Builds the encoder for the file's compression; unlisted compressions get none.
bool vd_svs_saver::createEncoder(vd_ptr<vd_tileEncoder_base>* out) {
    bool made = false;
    switch (compression_) {
    case kCompressionNone: made = createUncompressedEncoding(out); break;
    case kCompressionLzw: made = createLzwTileEncoder(out); break;
    case kCompressionJpeg: made = createJpegTileEncoder(out); break;
    case kCompressionPng: made = createPNGTileEncoder(out); break;
    default: return false;
    }
    if (!made)
        return false;
    // Every LVX tile carries its own tables; classic files keep them in JPEGTables.
    (*out)->setWriteTables(lvxMode_, lvxMode_);
    (*out)->setOptimizeHuffman(optimizeHuffman_);
    // Every tile of an LVX file is whole, edge tiles padded (classic tiles are padded before
    // they are queued). JPEG tiles are coded at their own size and padded on their
    // coefficients after, as copied ones are: their blocks are then the very blocks a
    // folder or an older LVX file holds for them.
    if (lvxMode_ && compression_ != kCompressionJpeg)
        (*out)->setFrameSize(tileWidth_, tileHeight_);
    return true;
}

// Pads an LVX JPEG tile that was encoded at less than the full tile size, through the raw-tile
// path; whole tiles are left unchanged.
bool vd_svs_saver::wholeEncodedTile(vd_tileEncoder_base* encoder,
                                    vd_ptr<vd_TIFFJPEGTileDecoder>* coefficients,
                                    vd_svstile_saver& job, int width, int height) {
    if (width >= tileWidth_ && height >= tileHeight_)
        return true;
    vd_ptr<vd_raw_tile> whole;
    if (!streamToRawTile(job.encoded, &whole, width, height))
        return false;
    vd_ptr<vd_stream> memory;
    if (!wholeRawTile(encoder, coefficients, job, &whole) ||
        createMemoryWriteStream(vd_memoryWriteStream::kDefaultGrowthStep, &memory) != kStreamOk ||
        memory->write(whole->getData(), whole->getSize()) != int64_t(whole->getSize()))
        return false;
    job.encoded = memory;
    return true;
}

// Makes a raw JPEG tile whole and sequential: a tile that is already full-size and not progressive
// passes unchanged. Otherwise it is padded on its coefficients or, failing that, decoded and coded
// again.
bool vd_svs_saver::wholeRawTile(vd_tileEncoder_base* encoder,
                                vd_ptr<vd_TIFFJPEGTileDecoder>* coefficients,
                                vd_svstile_saver& job, vd_ptr<vd_raw_tile>* raw) {
    vd_jpeg_stream_info info;
    info.init();
    info.scanMarkers((*raw)->getData(), (*raw)->getSize());
    // Without a frame header there is nothing to pad; the tile's own check refused such
    // tiles before they were offered. A progressive tile, whole or not, is coded again on
    // its coefficients: JPEG tiles in TIFF are sequential.
    if (info.sofPosition == 0 ||
        (info.width >= tileWidth_ && info.height >= tileHeight_ && !progressiveFrame(info)))
        return true;
    const int width = std::max<int>(info.width, tileWidth_);
    const int height = std::max<int>(info.height, tileHeight_);
    // The coefficient decoder is made on first need and kept by the caller for later tiles.
    if (!*coefficients)
        coefficients->attach(createTIFFJPEGTileDecoder());
    if (!*coefficients)
        return false;
    vd_ptr<vd_raw_tile> padded;
    if ((*coefficients)->padRawTile(*raw, &padded, width, height)) {
        *raw = padded;
        return true;
    }
    // Coefficients the transcoder cannot carry over: the tile is decoded and coded again
    // with its own tables, padded as decoded tiles are. A thread that only copies tiles
    // may have no encoder yet.
    vd_ptr<vd_tileEncoder_base> own;
    if (!encoder && createEncoder(&own))
        encoder = own.get();
    vd_ptr<vd_image_container_base> rgb;
    vd_ptr<vd_stream> memory;
    if (!encoder || !createImageContainer(&rgb) ||
        !(*coefficients)->decodeRawTile(job.column, job.row, -1, (*raw)->getData(),
                                        (*raw)->getSize(), rgb) ||
        createMemoryWriteStream(vd_memoryWriteStream::kDefaultGrowthStep, &memory) != kStreamOk)
        return false;
    if (!encoder->setTablesSource(*raw))
        encoder->setQuality(job.quality);
    encoder->setWriteTables(true, true);
    encoder->setSubsampling(job.subsampling);
    encoder->setColorspace(job.colourSpace);
    encoder->setFrameSize(width, height);
    const bool coded = encoder->encodeTile(rgb, memory) &&
                       streamToRawTile(memory, &padded, width, height);
    // The frame size and tables are reset because the encoder is reused for the thread's later
    // jobs.
    encoder->setFrameSize(0, 0);
    encoder->setTablesSource(nullptr);
    if (coded)
        *raw = padded;
    return coded;
}

// Encodes, or for raw payloads copies, the job's tile into a new memory stream stored as
// job.encoded.
bool vd_svs_saver::encodeJob(vd_tileEncoder_base* encoder,
                             vd_ptr<vd_TIFFJPEGTileDecoder>* coefficients,
                             vd_svstile_saver& job) {
    vd_ptr<vd_stream> memory;
    if (createMemoryWriteStream(vd_memoryWriteStream::kDefaultGrowthStep, &memory) != kStreamOk) {
        recordError(formatText("Failed to create memory stream for tile %d,%d failed\n",
                               job.column, job.row));
        return false;
    }
    job.encoded = memory;
    const int kind = job.getPayloadType();
    // A raw payload is copied as it is, except that LVX JPEG tiles are adjusted and made whole
    // first.
    if (kind == kPixelUnused) {
        vd_ptr<vd_raw_tile> raw;
        if (!job.getPayload()->getRawTile(&raw) || !raw->getData() || raw->getSize() == 0)
            return false;
        // Copied JPEG tiles cut at the level's edge are made whole here, in the writer
        // threads, beside the encoding of decoded tiles.
        if (lvxMode_ && compression_ == kCompressionJpeg && raw->getType() == kCompressionJpeg) {
            // Readers that decode a file's tiles with one decoder keep the tables of the
            // tile before for any a tile leaves to the standard ones: they are written in
            // (what a tile is padded or coded again into carries its tables already).
            carryStandardHuffmanTables(&raw);
            // Nor should any reader have to assume its colour, and warn that it does.
            nameAssumedAdobeTransform(&raw);
            if (!wholeRawTile(encoder, coefficients, job, &raw))
                return false;
        }
        return memory->write(raw->getData(), raw->getSize()) == int64_t(raw->getSize());
    }
    if (!encoder)
        return false;
    // Source tables, when set, fix the quantisation; without them the encoder uses the job's
    // quality.
    if (!encoder->setTablesSource(job.sourceTables.get()))
        encoder->setQuality(job.quality);
    // Classic tiles leave their quantisation tables to JPEGTables. Their Huffman tables stay
    // in the tile when they may differ from the ones JPEGTables holds: optimised per tile, or
    // beside a source's tables, whose Huffman tables encoded tiles do not always use.
    encoder->setWriteTables(lvxMode_,
                            lvxMode_ || optimizeHuffman_ || job.sourceTables.get() != nullptr);
    encoder->setSubsampling(job.subsampling);
    encoder->setColorspace(job.colourSpace);
    const bool padsJpeg = lvxMode_ && compression_ == kCompressionJpeg;
    if (kind == kPixelYCbCr) {
        vd_ptr<vd_image_container_base> y, cb, cr;
        if (!job.getPayloadContainer(&y, kPixelPlaneY) ||
            !job.getPayloadContainer(&cb, kPixelPlaneCb) ||
            !job.getPayloadContainer(&cr, kPixelPlaneCr))
            return false;
        const int mode = job.getPayload()->getSubsampling();
        // Chroma planes are padded to the luma size before encodeTileConverted takes them.
        if (!padChromaToLuma(y, mode, &cb) || !padChromaToLuma(y, mode, &cr))
            return false;
        return encoder->encodeTileConverted(y, cb, cr, mode, memory) &&
               (!padsJpeg || wholeEncodedTile(encoder, coefficients, job, y->getWidth(),
                                              y->getHeight()));
    }
    vd_ptr<vd_image_container_base> container;
    if (!job.getPayloadContainer(&container, kind) || !hasPixelData(container))
        return false;
    return encoder->encodeTile(container, memory) &&
           (!padsJpeg || wholeEncodedTile(encoder, coefficients, job, container->getWidth(),
                                          container->getHeight()));
}

// Writer thread loop: it sleeps on the event, takes jobs from the back of the queue, and encodes
// and writes each one with the queue lock released.
void svsWriterThread(vd_svs_saver* w) {
    // Compressions without an encoder still copy already compressed tiles; a tile that
    // would need encoding fails the file instead of being dropped.
    vd_ptr<vd_tileEncoder_base> encoder;
    // The encoder is made once per thread and reused for every job.
    w->createEncoder(&encoder);
    vd_ptr<vd_TIFFJPEGTileDecoder> coefficients;  // made at the first tile to pad
    bool stop = false;
    while (!stop) {
        w->workEvent_.wait();
        // While held, the thread goes back to waiting; holdThreads(false) signals it again.
        if (w->hold_.load())
            continue;
        std::unique_lock<vd_platform::vd_critical_section> lock(w->queueLock_);
        while (w->jobCount_ > 0) {
            vd_svstile_saver job = w->jobs_.back();
            // The end marker stays in the queue and the event is signalled again, so every thread
            // reaches it and stops.
            if (job.isEnd()) {
                stop = true;
                w->workEvent_.signal();  // the next thread meets the marker too
                break;
            }
            w->jobs_.pop_back();
            --w->jobCount_;
            // The busy state changes only above kBusyAbove and below kIdleBelow; between the two
            // it stays as it was.
            if (w->jobCount_ > vd_svs_saver::kBusyAbove)
                w->setBusy(true);
            else if (w->jobCount_ < vd_svs_saver::kIdleBelow)
                w->setBusy(false);
            // Reported before the lock is let go, so that reports come in the order of the
            // takes: a stale "many wait" coming after the last take's would hold the
            // readers back for good, as no tile read means no take to correct it.
            if (w->waitingReport_)
                w->waitingReport_(w->jobCount_);
            lock.unlock();
            // After a lasting write error the remaining jobs are taken and discarded, which keeps
            // the queue moving to the end marker.
            if (w->writeStopped_.load()) {
                // Nothing more reaches the file: the queue drains without encoding.
            } else if (!w->encodeJob(encoder.get(), &coefficients, job)) {
                std::fprintf(stderr, "Tile encoding of %d,%d failed\n", job.column, job.row);
                w->recordError(formatText("Tile encoding of %d,%d failed\n", job.column, job.row));
            } else {
                w->writeTileData(job);
            }
            // The job is cleared before the lock is taken again, so its payload is released
            // outside the queue lock.
            job = vd_svstile_saver();
            lock.lock();
        }
    }
    w->threadsRunning_.fetch_sub(1);
}

// Encodes and writes one job on the caller's thread; raw payloads need no encoder.
bool vd_svs_saver::writeTileNow(vd_svstile_saver& job) {
    vd_ptr<vd_tileEncoder_base> encoder;
    const bool needsEncoder = job.getPayloadType() != kPixelUnused;
    if (needsEncoder && !createEncoder(&encoder)) {
        std::fputs("Tile encoding failed\n", stderr);
        recordError(formatText("No encoder for tile compression %d\n", compression_));
        return false;
    }
    vd_ptr<vd_TIFFJPEGTileDecoder> coefficients;
    if (!encodeJob(encoder.get(), &coefficients, job)) {
        std::fputs("Tile encoding failed\n", stderr);
        recordError(formatText("Tile encoding of %d,%d failed\n", job.column, job.row));
        return false;
    }
    return writeTileData(job);
}

// Appends an encoded tile and records its offset and size. Tiles are indexed row by row: with 10
// tiles across, row 2 column 3 is index 23.
bool vd_svs_saver::writeTileData(vd_svstile_saver& job) {
    if (!job.encoded || !job.directory || !job.stream)
        return false;
    vd_svs_ifdDir* dir = job.directory;
    const int across = dir->getTilesAcross(), down = dir->getTilesDown();
    if (job.column < 0 || job.row < 0 || job.column >= across || job.row >= down) {
        recordError(formatText("Tile %d,%d lies outside its level\n", job.column, job.row));
        return false;
    }
    const int32_t index = job.row * across + job.column;
    {
        vd_scoped_lock lock(dirLock_);
        vd_svs_ifdItem& offsets = dir->findItem(TileOffsets);
        if (!offsets.isValid()) {
            std::fputs("Invalid tile IFD Offset\n", stderr);
            recordError("Invalid tile IFD Offset\n");
            return false;
        }
        int64_t present = 0;
        if (!offsets.getLong8At(&present, index))
            return false;
        // A non-zero slot means the tile was written or is being written, so a repeat is accepted
        // without a second copy.
        if (present != 0)
            return true;  // written before
        // Reserved before the lock is left, so a tile offered twice is appended once. An
        // odd offset is never a tile's: tiles start at even offsets.
        offsets.setLong8At(1, 0, index);
    }
    int64_t size = 0;
    // The size is the encoded stream's length, taken by seeking to its end; copyTo is expected to
    // write exactly that many bytes.
    if (job.encoded->seek(0, kSeekEnd) == 0)
        size = std::max<int64_t>(0, job.encoded->tell());
    int64_t offset = -1;
    bool written = false;
    bool dropped = false;
    int error = 0;
    {
        vd_scoped_lock lock(fileLock_);
        if (writeStopped_.load()) {
            dropped = true;
        } else if (job.stream->seek(0, kSeekEnd) == 0) {
            errno = 0;
            offset = job.stream->tell();
            // Tiles start at even offsets, which keeps the reservation value 1 apart from any real
            // offset.
            if (offset >= 0 && offset % 2 != 0)
                offset = job.stream->writeZeros(1) ? offset + 1 : -1;
            written = offset > 0 && job.encoded->copyTo(job.stream->getStream()) == 0 &&
                      job.stream->tell() - offset == size;
            error = written ? 0 : errno;
        } else {
            error = errno;
        }
        // A failure every later write would meet too (full disk, quota, size limit,
        // read-only or failing device) stops the writing here, under the lock, so that no
        // other tile tries after it.
        if (!written && !dropped && vd_platform::isLastingWriteError(error))
            writeStopped_.store(true);
    }
    // The offset is recorded under the directory lock, after the file lock was left, so
    // directories and file are never locked in the other order.
    vd_scoped_lock lock(dirLock_);
    vd_svs_ifdItem& offsets = dir->findItem(TileOffsets);
    if (!written || size <= 0) {
        // A failed tile's slot goes back to 0, so completeFile reports it as missing.
        offsets.setLong8At(0, 0, index);
        // A tile dropped after writing stopped adds no error of its own.
        if (dropped)
            return false;
        recordError(formatText("Failed to write tile %d,%d\n", job.column, job.row));
        if (vd_platform::isLastingWriteError(error))
            stopWriting(error);
        return false;
    }
    offsets.setLong8At(uint32_t(uint64_t(offset)), uint32_t(uint64_t(offset) >> 32), index);
    dir->findItem(TileByteCounts).setLongAt(uint32_t(size), index);
    return true;
}

// Ends every writer thread. With dropQueued the waiting jobs are discarded first; otherwise the
// threads finish them before meeting the marker.
void vd_svs_saver::stopThreads(bool dropQueued) {
    {
        vd_scoped_lock lock(queueLock_);
        if (dropQueued) {
            jobs_.clear();
            jobCount_ = 0;
            setBusy(false);
        }
        jobs_.emplace_front();  // the end marker, behind every queued job
        ++jobCount_;
    }
    hold_.store(false);
    workEvent_.signal();
    std::vector<std::thread> threads;
    {
        vd_scoped_lock lock(writerLock_);
        threads.swap(threads_);
        // No thread starts once the marker is in: the limit is reached for this file.
        threadsStarted_ = threadLimit_;
    }
    for (std::thread& t : threads) {
        if (t.joinable())
            t.join();
    }
    // The marker is removed once every thread has ended, so the queue is left empty.
    vd_scoped_lock lock(queueLock_);
    jobs_.clear();
    jobCount_ = 0;
}

// ---- finish and abort -------------------------------------------------------------------

bool vd_svs_saver::completeFile() {
    // Classic files only: a raw thumbnail is appended now, and a thumbnail whose level never
    // completed is removed.
    if (!lvxMode_ && thumbDir_) {
        if (rawThumbnail_) {
            // A given thumbnail image is stored last, as its directory's one strip.
            vd_ptr<vd_stream> bytes;
            int64_t size = 0, at = -1;
            if (createMemoryWriteStream(vd_memoryWriteStream::kDefaultGrowthStep, &bytes) ==
                    kStreamOk &&
                bytes->write(rawThumbnail_->getData(), rawThumbnail_->getSize()) ==
                    int64_t(rawThumbnail_->getSize()))
                at = appendBlock(bytes, &size);
            if (at < 0 || size <= 0)
                return false;
            thumbDir_->findItem(StripOffsets)
                .setLong8At(uint32_t(uint64_t(at)), uint32_t(uint64_t(at) >> 32), 0);
            thumbDir_->findItem(StripByteCounts).setLongAt(uint32_t(size), 0);
        } else if (!thumbDir_->isPlaced()) {
            // Its level never came whole: the file goes without a thumbnail rather than
            // with an empty one.
            levels_.remove_if([this](const vd_svs_ifdDir& d) { return &d == thumbDir_; });
            thumbDir_ = nullptr;
        }
    }
    // Every tile and strip must be in the file: a hole would read as a broken image.
    auto holes = [this](const vd_svs_ifdDir& d) {
        vd_svs_ifdDir& dir = const_cast<vd_svs_ifdDir&>(d);
        const bool tiled = dir.findItem(TileOffsets).isValid();
        const vd_svs_ifdItem& offsets = dir.findItem(tiled ? TileOffsets : StripOffsets);
        const vd_svs_ifdItem& counts = dir.findItem(tiled ? TileByteCounts : StripByteCounts);
        for (int32_t i = 0; i < offsets.getCount(); ++i) {
            int64_t at = 0, size = 0;
            // An offset of 0 or 1 is an empty or still-reserved slot; either makes the file fail
            // with the first missing tile or strip named.
            if (!offsets.getLong8At(&at, i) || !counts.getLong8At(&size, i) || at <= 1 ||
                size <= 0) {
                // The column and row come from the row-by-row index: with 4 tiles across, index 9
                // is column 1, row 2.
                const int across = std::max(1, dir.getTilesAcross());
                if (tiled)
                    recordError(formatText("Tile %d,%d of level %d was never written\n",
                                           i % across, i / across, dir.getLevel()));
                else
                    recordError(formatText("Strip %d of image %d was never written\n", i,
                                           dir.getLevel()));
                return true;
            }
        }
        return false;
    };
    if (holes(main_))
        return false;
    for (const vd_svs_ifdDir& dir : levels_) {
        if (holes(dir))
            return false;
    }

    vd_scoped_lock file(fileLock_);
    // A detached stream (after abort) has nothing to complete.
    if (!stream_.getStream())
        return true;
    int64_t projected = stream_.size();
    projected += main_.pendingSize();
    for (const vd_svs_ifdDir& dir : levels_)
        projected += dir.pendingSize();
    // The file is projected to its final size, including every directory's pending bytes, before
    // the form is chosen; from bigTiffFrom_ up it becomes BigTIFF.
    const bool big = lvxMode_ || projected >= bigTiffFrom_;
    // Every directory has its place before the chain is written (a stored thumbnail's
    // directory is placed only now); classic directories take the room of the BigTIFF form,
    // so the switch rewrites them where they are.
    for (vd_svs_ifdDir& dir : levels_) {
        if (!dir.isPlaced() && !dir.write(&stream_))
            return false;
    }
    headerBigTiff_ = big;
    main_.setBigTiff(big);
    if (!writeHeader(big))
        return false;
    // The chain runs from the main directory through the levels in list order, ending with 0.
    main_.setNextOffset(levels_.empty() ? 0 : levels_.front().getOffset());
    if (!main_.writeWithData(&stream_))
        return false;
    for (auto it = levels_.begin(); it != levels_.end(); ++it) {
        auto next = std::next(it);
        it->setNextOffset(next == levels_.end() ? 0 : next->getOffset());
        it->setBigTiff(big);
        if (!it->writeWithData(&stream_))
            return false;
    }
    // After every directory has been written with its data, each is written once more, and the
    // result is flushed.
    bool ok = main_.write(&stream_);
    for (vd_svs_ifdDir& dir : levels_)
        ok = dir.write(&stream_) && ok;
    return ok && stream_.getStream()->flush() == 0;
}

// Lets the writer threads finish the queued tiles, then completes the file; any recorded error,
// earlier or during completion, makes it fail.
bool vd_svs_saver::finish() {
    stopThreads(false);
    if (aborted_)
        return false;
    // A saver that never wrote anything succeeds only without a stream.
    if (!started_) {
        // Nothing was ever offered: there is no pyramid to complete.
        if (!stream_.getStream())
            return true;
        recordError("No tiles were written\n");
        return false;
    }
    if (hasError())
        return false;
    if (!completeFile()) {
        if (!hasError())
            recordError("Failed to complete the pyramid file\n");
        return false;
    }
    return !hasError();
}

// aborted_ is set first so that tiles offered from now on are accepted without effect. The queued
// jobs are dropped and the stream is detached under the file lock, so no later write reaches the
// file.
void vd_svs_saver::abort() {
    aborted_ = true;
    stopThreads(true);
    vd_scoped_lock file(fileLock_);
    stream_.setStream(nullptr);
}
