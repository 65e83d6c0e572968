/*
 * Reads a tiled JPEG TIFF whose tiles overlap their neighbours and delivers it as strips of one
 * stitched image, either as pixels of a requested format or as Y, Cb and Cr planes. open reads the
 * first directory, accepts it only with the expected Software text (when present), overlaps in the
 * description and JPEG compression, and derives the grid, kept tile sides and output size.
 * beginRGB or beginYCbCr checks that the tile lists cover the grid and stitches the first tile row
 * into row buffers; the strip reads copy rows out of those buffers and stitch the next tile row
 * when they run dry. Stitching reads every tile of a row in column order under the recursive lock,
 * then decodes them on several threads that each write their own columns of the shared buffers.
 */
#include "readers/trestle/trestle_reader.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <system_error>
#include <thread>

#include "codecs/jpeg_stream_info.h"
#include "codecs/jpeg_tile_check.h"
#include "codecs/jpeg_tile_decoder.h"
#include "core/global.h"
#include "core/output.h"
#include "core/text.h"
#include "engine/zoom_tile.h"
#include "platform/checked.h"

using vd_platform::allocationAllowed;
using vd_platform::checkedAdd;
using vd_platform::checkedMul;
using vd_platform::rangeWithin;
namespace tag = vd_tiff_tag;

namespace {

constexpr const char* kOverlapsKey = "OverlapsXY";

// Text of a TIFF ASCII block: up to its first zero byte.
std::string textOf(const std::vector<uint8_t>& bytes) {
    // Stops at the first zero byte, or takes every byte when there is none; an empty block gives
    // an empty string.
    size_t n = 0;
    while (n < bytes.size() && bytes[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(bytes.data()), n);
}

std::string tileName(int column, int row) {
    return "tile " + std::to_string(column) + ", " + std::to_string(row);
}

// Chroma factors of a subsampling mode: 2 where the mode halves a side.
int horizontalFactor(int mode) {
    // Example: 4:2:0 halves both sides (2 and 2), 4:2:2 only the width (2 and 1), rotated 4:2:2
    // only the height (1 and 2); any other mode gives 1.
    return mode == kSubsampling422 || mode == kSubsampling420 ? 2 : 1;
}
int verticalFactor(int mode) {
    return mode == kSubsampling422Rotated || mode == kSubsampling420 ? 2 : 1;
}

int32_t ceilDiv(int32_t a, int32_t b) {
    // Sums in 64 bits so a + b - 1 cannot overflow; b must be positive. Example: 1000 over 256
    // gives 4.
    return int32_t((int64_t(a) + b - 1) / b);
}

bool newContainer(vd_ptr<imageContainer>* out) {
    // False when no container could be made, so callers report it as out of memory.
    out->attach(newImageContainer());
    return bool(*out);
}

}  // namespace

bool parseTrestleOverlaps(const std::string& description, int32_t* overlapX, int32_t* overlapY) {
    // Scans from the key to the first ';' or the end: the first run of digits goes to X and, after
    // a space, the next to Y, a further space ending the scan; other characters in between are
    // skipped. Example: "OverlapsXY=64 32;" gives 64 and 32. A key with no digits after it gives 0
    // and 0 and still succeeds.
    const size_t start = description.find(kOverlapsKey);
    if (start == std::string::npos)
        return false;
    // 0: before the first digit; 1: in overlap X; 2: in overlap Y.
    int state = 0;
    int32_t x = 0, y = 0;
    for (size_t i = start; i < description.size() && description[i] != ';'; ++i) {
        const char c = description[i];
        const bool digit = c >= '0' && c <= '9';
        if (state == 0) {
            if (!digit)
                continue;
            state = 1;
        }
        if (digit) {
            // Before the space every digit builds X, so digits split only by other characters join
            // into one number.
            int32_t& v = state == 1 ? x : y;
            // A value past the int32 range fails the whole parse instead of wrapping.
            if (!checkedMul(v, 10, &v) || !checkedAdd(v, c - '0', &v))
                return false;
        } else if (c == ' ') {
            if (state == 2)
                break;
            state = 2;
        }
    }
    *overlapX = x;
    *overlapY = y;
    return true;
}

vd_TrestleStripLoader::vd_TrestleStripLoader(vd_stream* stream) : stream_(stream) {
    // The header record must be initialised before open reads into it.
    initTIFFHeaderRecord(&header_);
}

vd_TrestleStripLoader::~vd_TrestleStripLoader() = default;

bool vd_TrestleStripLoader::fail(std::string reason) {
    // Keeps the reason for getErrorText and returns false, so callers can write return fail(...).
    error_ = std::move(reason);
    return false;
}

bool vd_TrestleStripLoader::open() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Seeking to the end gives the file size, which later bounds every tile's byte range.
    if (!stream_ || stream_->seek(0, kSeekEnd) != 0)
        return false;
    fileSize_ = stream_->tell();
    if (fileSize_ <= 0)
        return false;
    reader_.setStream(stream_.get());
    // A first directory offset of 0 means the file holds no directory.
    if (!readTIFFHeader(&header_, &reader_) || header_.firstOffset == 0)
        return false;
    dir_.setBigTiff(header_.bigTiff);
    dir_.setOffset(header_.firstOffset);
    if (!dir_.read(&reader_))
        return false;
    // All four size tags are required, so only tiled files are taken.
    for (uint16_t t : {tag::ImageWidth, tag::ImageLength, tag::TileWidth, tag::TileLength})
        if (!dir_.findItem(t).isValid())
            return false;

    vd_svs_ifdItem_read& software = dir_.findItem(tag::Software);
    // An absent Software entry is accepted; a present one must begin with a fixed prefix, compared
    // without regard to case.
    if (software.isValid()) {
        const std::string text = textOf(software.getData(&reader_));
        if (text.empty() || strncasecmp(text.c_str(), "medscan", 7) != 0)
            return false;
    }
    vd_svs_ifdItem_read& description = dir_.findItem(tag::ImageDescription);
    if (!description.isValid())
        return false;
    description_ = textOf(description.getData(&reader_));
    // The description must contain the overlaps key; without it the file is refused.
    if (description_.empty() ||
        !parseTrestleOverlaps(description_, &overlapX_, &overlapY_))
        return false;

    imageWidth_ = dir_.getImageWidth();
    imageLength_ = dir_.getImageLength();
    tileWidth_ = dir_.getTileWidth();
    tileLength_ = dir_.getTileLength();
    if (imageWidth_ <= 0 || imageLength_ <= 0 || tileWidth_ <= 0 || tileLength_ <= 0)
        return false;
    // Example: width 1000 with tiles 256 wide gives 4 columns, the last 1000 % 256 = 232 wide; an
    // exact multiple gives a full last column.
    tilesAcross_ = ceilDiv(imageWidth_, tileWidth_);
    tilesDown_ = ceilDiv(imageLength_, tileLength_);
    lastColumnWidth_ = imageWidth_ % tileWidth_ ? imageWidth_ % tileWidth_ : tileWidth_;
    lastRowLength_ = imageLength_ % tileLength_ ? imageLength_ % tileLength_ : tileLength_;
    // Every tile gives up its overlap, the last column's and row's included. An overlap
    // that takes a whole tile side leaves nothing to stitch.
    keptWidth_ = tileWidth_ - overlapX_;
    keptRows_ = tileLength_ - overlapY_;
    if (keptWidth_ <= 0 || keptRows_ <= 0)
        return false;
    // Example: 1000 wide, 4 columns, overlap 20: 1000 - 4 * 20 = 920 output columns, each tile
    // keeping 236.
    const int64_t outW = int64_t(imageWidth_) - int64_t(tilesAcross_) * overlapX_;
    const int64_t outH = int64_t(imageLength_) - int64_t(tilesDown_) * overlapY_;
    if (outW <= 0 || outH <= 0)
        return false;
    outputWidth_ = int32_t(outW);
    outputHeight_ = int32_t(outH);
    // A row buffer of the widest pixel format and one decoded tile must be allocatable.
    if (!allocationAllowed(uint64_t(outputWidth_) * uint64_t(keptRows_), 4) ||
        !allocationAllowed(uint64_t(tileWidth_) * uint64_t(tileLength_), 4))
        return false;

    // An absent Compression entry counts as 1 (uncompressed), which, like anything but JPEG, is
    // refused.
    int32_t compression = 1;
    vd_svs_ifdItem_read& compressionItem = dir_.findItem(tag::Compression);
    if (compressionItem.isValid() && !compressionItem.getLong(&compression))
        return false;
    if (compression != kCompressionJpeg)
        return false;

    filePixelFormat_ = dir_.getPixelFormat(&reader_);
    vd_svs_ifdItem_read& sampling = dir_.findItem(tag::YCbCrSubSampling);
    int32_t h = 0, v = 0;
    // Only the four listed factor pairs set the mode; any other pair assigns nothing here.
    if (sampling.isValid() && sampling.getLongAt(&h, 0) && sampling.getLongAt(&v, 1)) {
        if (h == 1 && v == 1)
            subsampling_ = kSubsampling444;
        else if (h == 2 && v == 1)
            subsampling_ = kSubsampling422;
        else if (h == 1 && v == 2)
            subsampling_ = kSubsampling422Rotated;
        else if (h == 2 && v == 2)
            subsampling_ = kSubsampling420;
    }

    vd_svs_ifdItem_read& tables = dir_.findItem(tag::JPEGTables);
    if (tables.isValid()) {
        // hasTables_ is set even when the block reads as empty, so each tile read then fails with
        // the tables' reason.
        hasTables_ = true;
        tables_ = tables.getData(&reader_);
    }
    // Planes are cut from the tiles' own chroma: a kept side that ends inside a chroma
    // sample, or tiles sampled otherwise than the directory says, would shift or stretch
    // the colours, so such files are read as RGB.
    planesOffered_ = filePixelFormat_ == kPixelYCbCr && subsampling_ >= kSubsampling444 &&
                     subsampling_ <= kSubsampling420 &&
                     keptWidth_ % horizontalFactor(subsampling_) == 0 &&
                     keptRows_ % verticalFactor(subsampling_) == 0 && tileSamplingMatches();
    // tileSamplingMatches reads tile 0 through readRawTile, whose failures set error_; clearing
    // here keeps a failed probe from reading as an error of the open loader.
    error_.clear();
    return true;
}

bool vd_TrestleStripLoader::tileSamplingMatches() {
    // Only tile 0, tables merged, is parsed: it must have three components, a colour code other
    // than RGB, chroma components sampled 1 x 1, and the same subsampling the directory states.
    vd_ptr<vd_raw_tile> tile;
    if (!readRawTile(0, 0, &tile))
        return false;
    vd_jpeg_stream_info info;
    info.data = tile->getData();
    info.length = tile->getSize();
    info.parse(false);
    if (!info.valid || info.componentCount != 3 || info.colorCode == kPixelRGB)
        return false;
    for (int i = 1; i < 3; ++i)
        if (info.components[size_t(i)].h != 1 || info.components[size_t(i)].v != 1)
            return false;
    return info.subsampling == subsampling_;
}

void vd_TrestleStripLoader::getImageSize(vd_size_pair* out, int image) {
    // The image index is ignored: the file yields one stitched image.
    if (out)
        *out = {outputWidth_, outputHeight_};
}

void vd_TrestleStripLoader::getResolution(double* x, double* y) {
    // No resolution is taken from the file; both values are reported as 0.
    if (x)
        *x = 0.0;
    if (y)
        *y = 0.0;
}

std::string vd_TrestleStripLoader::getErrorText() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return error_;
}

int32_t vd_TrestleStripLoader::keptWidthOf(int32_t column) const {
    // Columns start at multiples of the kept width and are clipped to the output. Example: kept
    // 236, output 920: column 3 starts at 708 and gives 212; a column starting past the end gives
    // 0.
    const int64_t left = int64_t(column) * keptWidth_;
    return int32_t(std::clamp<int64_t>(outputWidth_ - left, 0, keptWidth_));
}

int32_t vd_TrestleStripLoader::rowsOfTileRow(int32_t row) const {
    // Same clipping for tile rows against the output height, with the kept row count.
    const int64_t top = int64_t(row) * keptRows_;
    return int32_t(std::clamp<int64_t>(outputHeight_ - top, 0, keptRows_));
}

// ---------------------------------------------------------------------------------------
// Tiles

bool vd_TrestleStripLoader::tilesCoverTheGrid() {
    // Both lists must exist and name at least one entry per grid cell: a 4 x 3 grid needs 12 in
    // each.
    vd_svs_ifdItem_read& counts = dir_.findItem(tag::TileByteCounts);
    vd_svs_ifdItem_read& offsets = dir_.findItem(tag::TileOffsets);
    if (!counts.isValid() || !offsets.isValid())
        return fail("the file has no tile offsets or byte counts");
    // The counts the entries declare, loaded or not: a block that cannot be read fails the
    // first tile read from it, with its own reason.
    const int64_t listed = std::min(std::max(counts.getCount(), counts.getPendingCount()),
                                    std::max(offsets.getCount(), offsets.getPendingCount()));
    if (listed >= int64_t(tilesAcross_) * tilesDown_)
        return true;
    return fail(formatText("the tile offsets and byte counts list %lld tiles, fewer than the "
                           "%d x %d tiles of a %d x %d image",
                           (long long)listed, tilesAcross_, tilesDown_, imageWidth_,
                           imageLength_));
}

bool vd_TrestleStripLoader::readRawTile(int column, int row, vd_ptr<vd_raw_tile>* out) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Fails for a null output as well as for a cell outside the grid.
    if (!out || column < 0 || row < 0 || column >= tilesAcross_ || row >= tilesDown_)
        return fail(tileName(column, row) + " is outside the tile grid");
    // Tiles are listed row by row: index = column + row * columns.
    const int64_t index = int64_t(column) + int64_t(row) * tilesAcross_;
    vd_svs_ifdItem_read& counts = dir_.findItem(tag::TileByteCounts);
    vd_svs_ifdItem_read& offsets = dir_.findItem(tag::TileOffsets);
    if (!counts.isValid() || !offsets.isValid())
        return fail("the file has no tile offsets or byte counts");
    // Loads both lists so the counts checked next are those actually read.
    counts.getData(&reader_);
    offsets.getData(&reader_);
    if (index >= counts.getCount() || index >= offsets.getCount())
        return fail(tileName(column, row) + " is missing from the tile offsets");
    const int32_t i = int32_t(index);
    int64_t count = 0;
    int32_t count32 = 0;
    // Counts may be stored as 32- or 64-bit values; a 32-bit one is taken as unsigned, so a count
    // past 2^31 does not turn negative.
    if (counts.getLongAt(&count32, i))
        count = uint32_t(count32);
    else if (!counts.getLong8At(&count, i))
        return fail(tileName(column, row) + " has an unreadable byte count");
    int64_t offset = 0;
    if (!offsets.getLong8At(&offset, i))
        return fail(tileName(column, row) + " has an unreadable offset");
    // A zero offset or count marks a tile that was never written.
    if (count <= 0 || offset <= 0)
        return fail(tileName(column, row) + " was never written");
    // The count must fit a 32-bit tile size, and offset plus count must lie within the file.
    if (count > int64_t(UINT32_MAX) - 4 ||
        !rangeWithin(uint64_t(offset), uint64_t(count), uint64_t(fileSize_)))
        return fail(tileName(column, row) + " lies outside the file");

    // Read only up to the end of its stream: a byte count may claim far more.
    vd_jpeg_tile_source source;
    // The tile may take at most its stored count, however long its stream claims to be.
    source.claimed = source.cap = uint64_t(count);
    source.width = tileWidth_;
    source.height = tileLength_;
    // Each read seeks first, since the reader is shared with every other read made under the lock.
    source.read = [this, offset](uint64_t at, uint8_t* to, size_t n) {
        return reader_.seek(offset + int64_t(at), kSeekStart) == 0 && reader_.readExact(to, n);
    };
    vd_ptr<vd_raw_tile> stored;
    if (!readJpegTileToItsEnd(source, &stored))
        return fail(tileName(column, row) + " cannot be read");
    stored->setType(kCompressionJpeg);
    // Without shared tables the stored stream is already complete.
    if (!hasTables_) {
        *out = stored;
        return true;
    }

    // Abbreviated tiles are completed with the shared tables: FF D8, the tables without
    // their own SOI and EOI, then the tile without its SOI.
    if (tables_.empty())
        return fail("the JPEG tables of the file cannot be read");
    const uint8_t* t = tables_.data();
    size_t tn = tables_.size();
    // Drops a leading SOI from the tables and, below, a trailing EOI, so the merged stream has
    // exactly one of each.
    if (tn >= 2 && t[0] == 0xFF && t[1] == 0xD8) {
        t += 2;
        tn -= 2;
    }
    if (tn >= 2 && t[tn - 2] == 0xFF && t[tn - 1] == 0xD9)
        tn -= 2;
    const uint8_t* body = stored->getData();
    uint32_t bn = stored->getSize();
    if (bn >= 2 && body[0] == 0xFF && body[1] == 0xD8) {
        body += 2;
        bn -= 2;
    }
    // Example: tables of 200 bytes with SOI and EOI leave 196, a tile of 5000 with its SOI leaves
    // 4998, so the merged tile is 2 + 196 + 4998 = 5196 bytes.
    const uint64_t total = 2 + uint64_t(tn) + bn;
    vd_ptr<vd_raw_tile> merged;
    if (total > UINT32_MAX || !createRawTile(&merged) ||
        !merged->allocate(uint32_t(total), tileWidth_, tileLength_))
        return fail("out of memory reading " + tileName(column, row));
    uint8_t* d = merged->getData();
    d[0] = 0xFF;
    d[1] = 0xD8;
    if (tn)
        std::memcpy(d + 2, t, tn);
    if (bn)
        std::memcpy(d + 2 + tn, body, bn);
    merged->setType(kCompressionJpeg);
    *out = merged;
    return true;
}

// One tile of a row being stitched: its bytes, read in column order under the lock, and
// what decoding it said when it failed.
struct vd_TrestleStripLoader::TileJob {
    int32_t column = 0;
    int32_t width = 0;  // kept columns that fall inside the output
    vd_ptr<vd_raw_tile> raw;
    // Empty when the job succeeded; written only by the thread that took the job.
    std::string failure;
};

int vd_TrestleStripLoader::decodeThreads(size_t tiles) {
    // The global loader-thread setting, at least 1, capped by the tile count. Example: 8 threads
    // for 3 tiles gives 3; 0 tiles gives 1.
    int threads = 1;
    vd_ptr<vd_global> global;
    if (getGlobal(&global) && global)
        threads = std::max(1, global->getLoaderThreads());
    return int(std::min<size_t>(size_t(threads), std::max<size_t>(tiles, 1)));
}

bool vd_TrestleStripLoader::stitchRow(int32_t tileRow, int32_t rows, bool planes) {
    std::vector<TileJob> jobs;
    for (int32_t column = 0; column < tilesAcross_; ++column) {
        // A last column narrower than its overlap gives nothing; earlier ones are clipped
        // to the output's width.
        const int32_t width = keptWidthOf(column);
        if (width <= 0)
            break;
        TileJob job;
        job.column = column;
        job.width = width;
        // A tile that cannot be read stops the row; readRawTile has already set error_.
        if (!readRawTile(column, tileRow, &job.raw))
            return false;
        jobs.push_back(std::move(job));
    }

    // The stream is read; the tiles decode side by side, each into its own columns of the
    // row buffers, with a decoder per thread.
    const int threads = decodeThreads(jobs.size());
    // Decoders are kept between rows and only grown, one for each thread, so none is shared.
    while (decoders_.size() < size_t(threads)) {
        vd_ptr<vd_TIFFJPEGTileDecoder> decoder;
        decoder.attach(createTIFFJPEGTileDecoder());
        if (!decoder)
            return fail("out of memory");
        decoders_.push_back(decoder);
    }
    // A shared counter hands out jobs; a failing job pushes it past the end so the other threads
    // stop taking new tiles.
    std::atomic<size_t> next{0};
    auto work = [&](vd_TIFFJPEGTileDecoder* decoder) {
        for (size_t i = next++; i < jobs.size(); i = next++) {
            TileJob& job = jobs[i];
            if (!(planes ? placePlanes(decoder, job, tileRow, rows)
                         : placePixels(decoder, job, tileRow, rows)))
                next = jobs.size();
        }
    };
    if (threads <= 1) {
        work(decoders_[0].get());
    } else {
        std::vector<std::thread> pool;
        // When a thread cannot be started, the ones that did start and the calling thread still
        // take every job between them.
        try {
            for (int t = 1; t < threads; ++t)
                pool.emplace_back(work, decoders_[size_t(t)].get());
        } catch (const std::system_error&) {
            // Fewer threads than asked for: the calling thread decodes the rest.
        }
        work(decoders_[0].get());
        for (auto& t : pool)
            t.join();
    }
    // The failure of the leftmost failing tile is reported.
    for (const TileJob& job : jobs)
        if (!job.failure.empty())
            return fail(job.failure);
    return true;
}

bool vd_TrestleStripLoader::placePixels(vd_TIFFJPEGTileDecoder* decoder, TileJob& job,
                                        int32_t tileRow, int32_t rows) {
    const std::string name = tileName(job.column, tileRow);
    vd_ptr<imageContainer> tile;
    if (!newContainer(&tile)) {
        job.failure = "out of memory decoding " + name;
        return false;
    }
    if (!decoder->decodeRawTile(job.column, tileRow, 0, job.raw->getData(), job.raw->getSize(),
                                tile.get())) {
        job.failure = name + " does not decode";
        return false;
    }
    if (tile->getType() != requestedFormat_ && !tile->convertToType(requestedFormat_)) {
        job.failure = name + " cannot be converted to pixel format " +
                      std::to_string(requestedFormat_);
        return false;
    }
    if (tile->getWidth() < job.width || tile->getHeight() < rows) {
        job.failure = name + " is smaller than the part it must give";
        return false;
    }
    if (!rgbRow_->copyRegionFrom(tile.get(), 0, 0, job.column * keptWidth_, 0, job.width, rows)) {
        job.failure = name + " cannot be placed";
        return false;
    }
    return true;
}

bool vd_TrestleStripLoader::placePlanes(vd_TIFFJPEGTileDecoder* decoder, TileJob& job,
                                        int32_t tileRow, int32_t rows) {
    const std::string name = tileName(job.column, tileRow);
    vd_ptr<imageContainer> planes[3];
    for (auto& p : planes)
        if (!newContainer(&p)) {
            job.failure = "out of memory decoding " + name;
            return false;
        }
    if (!decoder->decodeRawTilePlanes(job.column, tileRow, 0, job.raw->getData(),
                                      job.raw->getSize(), planes[0].get(), planes[1].get(),
                                      planes[2].get())) {
        job.failure = name + " does not decode to planes";
        return false;
    }
    // Kept widths are whole chroma samples here, so each column's chroma starts where the
    // columns before it end.
    const int hf = horizontalFactor(subsampling_), vf = verticalFactor(subsampling_);
    const vd_size chroma{ceilDiv(job.width, hf), ceilDiv(rows, vf)};
    const vd_size part[3] = {{job.width, rows}, chroma, chroma};
    imageContainer* buffers[3] = {yRow_.get(), cbRow_.get(), crRow_.get()};
    const int32_t x = job.column * keptWidth_;
    for (int i = 0; i < 3; ++i) {
        imageContainer* p = planes[i].get();
        // Each plane must be of the buffer's plane type and at least as large as its part.
        if (p->getType() != buffers[i]->getType() || p->getWidth() < part[i].width ||
            p->getHeight() < part[i].height) {
            job.failure = name + " is smaller than the part it must give";
            return false;
        }
        if (!buffers[i]->copyRegionFrom(p, 0, 0, i == 0 ? x : x / hf, 0, part[i].width,
                                        part[i].height)) {
            job.failure = name + " cannot be placed";
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Tile rows

bool vd_TrestleStripLoader::loadTileRow(int32_t outputRow) {
    // Example: output row 250 with 236 kept rows falls in tile row 1.
    const int32_t tileRow = outputRow / keptRows_;
    const int32_t rows = rowsOfTileRow(tileRow);
    // The buffer is marked empty first, so after a failure the next read stitches again instead of
    // reusing stale rows.
    bufferRows_ = 0;
    yRowsConsumed_ = 0;
    if (rows <= 0 || tileRow >= tilesDown_)
        return fail("row " + std::to_string(outputRow) + " is below the image");
    if (!rgbRow_ && !newContainer(&rgbRow_))
        return fail("out of memory");
    // The buffer is remade every row, since the last tile row can be shorter and the requested
    // format differs between begins.
    rgbRow_->freeData();
    if (!rgbRow_->create(requestedFormat_, outputWidth_, rows, false))
        return fail("a row of tiles of pixel format " + std::to_string(requestedFormat_) +
                    " cannot be made");
    if (!stitchRow(tileRow, rows, false))
        return false;
    bufferRows_ = rows;
    return true;
}

bool vd_TrestleStripLoader::loadPlaneRow(int32_t outputRow) {
    const int32_t tileRow = outputRow / keptRows_;
    const int32_t rows = rowsOfTileRow(tileRow);
    bufferRows_ = 0;
    yRowsConsumed_ = 0;
    chromaRowsConsumed_ = 0;
    if (rows <= 0 || tileRow >= tilesDown_)
        return fail("row " + std::to_string(outputRow) + " is below the image");
    // Chroma buffers are sized for the row through chromaPlaneSize, while luma takes the full
    // output width.
    const vd_size chroma = chromaPlaneSize({outputWidth_, rows}, subsampling_);
    vd_ptr<imageContainer>* buffers[3] = {&yRow_, &cbRow_, &crRow_};
    const int types[3] = {kPixelPlaneY, kPixelPlaneCb, kPixelPlaneCr};
    for (int i = 0; i < 3; ++i) {
        vd_ptr<imageContainer>& b = *buffers[i];
        if (!b && !newContainer(&b))
            return fail("out of memory");
        b->freeData();
        const vd_size size = i == 0 ? vd_size{outputWidth_, rows} : chroma;
        if (!b->create(types[i], size.width, size.height, false))
            return fail("a row of tile planes cannot be made");
    }
    if (!stitchRow(tileRow, rows, true))
        return false;
    bufferRows_ = rows;
    return true;
}

// ---------------------------------------------------------------------------------------
// Strips

bool vd_TrestleStripLoader::beginRGB(int image, int maxRows, int pixelFormat) {
    // Begin and read share the recursive lock with readRawTile, which locks again from inside
    // stitching.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    error_.clear();
    if (maxRows <= 0)
        return fail("a strip height of " + std::to_string(maxRows) + " was asked for");
    // The strip path sizes its output from the image size once the strips are begun: a
    // size the stored tiles do not cover is refused now, not rows or levels later.
    if (!tilesCoverTheGrid())
        return false;
    // Every counter restarts, so a begin also rewinds an earlier pass.
    rowsPerStrip_ = maxRows;
    rowsDelivered_ = 0;
    yRowsConsumed_ = 0;
    chromaRowsConsumed_ = 0;
    requestedFormat_ = pixelFormat;
    // Stitching the first tile row here makes a bad file fail at the begin rather than at the
    // first read.
    return loadTileRow(0);
}

bool vd_TrestleStripLoader::readStripRGB(int* outRows, imageContainer* dst) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!dst || rowsPerStrip_ <= 0 || !rgbRow_)
        return fail("strips were read before they were begun");
    // Example: 920 output rows in strips of 256 give a last strip of 920 - 768 = 152 rows.
    const int32_t count = std::min(rowsPerStrip_, outputHeight_ - rowsDelivered_);
    if (count <= 0)
        return fail("every row has been delivered");
    if (!dst->create(requestedFormat_, outputWidth_, count, false))
        return fail("Failed to create destination container");
    // Zeroed first, so rows left unwritten when a tile row fails read as black.
    dst->fillZero();
    uint8_t* data = nullptr;
    int step = 0;
    dst->lock(&data, &step);
    bool ok = data != nullptr;
    int32_t copied = 0;
    while (ok && copied < count) {
        // A drained buffer is refilled from the next row due; since buffers hold whole tile rows,
        // that row always starts one.
        if (yRowsConsumed_ >= bufferRows_ && !loadTileRow(rowsDelivered_)) {
            ok = false;
            break;
        }
        // A strip can take rows from two tile rows, one pass of this loop for each.
        const int32_t n = std::min(bufferRows_ - yRowsConsumed_, count - copied);
        ok = rgbRow_->copyDataTo(data + ptrdiff_t(copied) * step, yRowsConsumed_, n,
                                 outputWidth_, step);
        yRowsConsumed_ += n;
        rowsDelivered_ += n;
        copied += n;
    }
    dst->unlock();
    // The rows delivered so far in total, not this strip's count.
    if (outRows)
        *outRows = rowsDelivered_;
    return ok;
}

bool vd_TrestleStripLoader::beginYCbCr(int image, int maxRows) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    error_.clear();
    // Planes are offered only when open found the file's sampling consistent with its kept sides.
    if (!planesOffered_)
        return fail("the file is not read as planes");
    if (maxRows <= 0)
        return fail("a strip height of " + std::to_string(maxRows) + " was asked for");
    if (!tilesCoverTheGrid())
        return false;
    rowsPerStrip_ = maxRows;
    rowsDelivered_ = 0;
    yRowsConsumed_ = 0;
    chromaRowsConsumed_ = 0;
    requestedFormat_ = kPixelYCbCr;
    return loadPlaneRow(0);
}

bool vd_TrestleStripLoader::readStripYCbCr(int* outRows, imageContainer* y, imageContainer* cb,
                                           imageContainer* cr) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!y || !cb || !cr || rowsPerStrip_ <= 0 || requestedFormat_ != kPixelYCbCr || !yRow_)
        return fail("plane strips were read before they were begun");
    const int32_t count = std::min(rowsPerStrip_, outputHeight_ - rowsDelivered_);
    if (count <= 0)
        return fail("every row has been delivered");
    // Chroma rows of the strip are counted through the vertical factor of the stored sampling.
    const int vf = verticalFactor(subsampling_);
    const vd_size chroma = chromaPlaneSize({outputWidth_, count}, subsampling_);
    if (!y->create(kPixelPlaneY, outputWidth_, count, false) ||
        !cb->create(kPixelPlaneCb, chroma.width, chroma.height, false) ||
        !cr->create(kPixelPlaneCr, chroma.width, chroma.height, false))
        return fail("Failed to create destination container");
    imageContainer* out[3] = {y, cb, cr};
    uint8_t* data[3] = {};
    int step[3] = {};
    bool ok = true;
    for (int i = 0; i < 3; ++i) {
        out[i]->fillZero();
        out[i]->lock(&data[i], &step[i]);
        ok = ok && data[i];
    }
    int32_t copied = 0, chromaCopied = 0;
    while (ok && copied < count) {
        if (yRowsConsumed_ >= bufferRows_ && !loadPlaneRow(rowsDelivered_)) {
            ok = false;
            break;
        }
        const int32_t n = std::min(bufferRows_ - yRowsConsumed_, count - copied);
        ok = yRow_->copyDataTo(data[0] + ptrdiff_t(copied) * step[0], yRowsConsumed_, n,
                               outputWidth_, step[0]);
        // Chroma rows follow the luma rows taken so far from this buffer: with the running
        // total rounded up, a strip that ends on an odd luma row never reads a chroma row
        // the buffer does not hold.
        const int32_t chromaTarget = ceilDiv(yRowsConsumed_ + n, vf);
        // Limited by the chroma rows due, the room left in the destination and the rows the buffer
        // holds. Example, 4:2:0: 5 luma rows give ceil(5 / 2) = 3 chroma rows; 5 more bring the
        // target to 5, so 2 are copied.
        const int32_t m = std::min({chromaTarget - chromaRowsConsumed_, chroma.height - chromaCopied,
                                    cbRow_->getHeight() - chromaRowsConsumed_});
        if (ok && m > 0) {
            for (int i = 1; i < 3 && ok; ++i) {
                imageContainer* row = i == 1 ? cbRow_.get() : crRow_.get();
                ok = row->copyDataTo(data[i] + ptrdiff_t(chromaCopied) * step[i],
                                     chromaRowsConsumed_, m, chroma.width, step[i]);
            }
            chromaCopied += m;
        }
        // Set to the target even when fewer were copied, so the next strip continues from where
        // luma stands.
        chromaRowsConsumed_ = chromaTarget;
        yRowsConsumed_ += n;
        rowsDelivered_ += n;
        copied += n;
    }
    for (int i = 0; i < 3; ++i)
        out[i]->unlock();
    if (outRows)
        *outRows = rowsDelivered_;
    return ok;
}

// ---------------------------------------------------------------------------------------
// Factories

bool openTrestleStripLoader(vd_stream* stream, vd_ptr<vd_TrestleStripLoader>* out) {
    // Both arguments are required.
    if (!stream || !out)
        return false;
    // An allocation failure yields null and thus false instead of throwing.
    vd_ptr<vd_TrestleStripLoader> loader(new (std::nothrow) vd_TrestleStripLoader(stream));
    // A loader whose open fails is released and never handed out.
    if (!loader || !loader->open())
        return false;
    *out = loader;
    return true;
}

bool openTrestleStripLoader(vd_stream* stream, vd_ptr<vd_stripLoader_base>* out) {
    vd_ptr<vd_TrestleStripLoader> loader;
    // The loader, once opened, is handed out through the base strip-loader interface.
    if (!out || !openTrestleStripLoader(stream, &loader))
        return false;
    *out = vd_ptr<vd_stripLoader_base>(loader.get());
    return true;
}
