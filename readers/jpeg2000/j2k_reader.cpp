#include "readers/jpeg2000/j2k_reader.h"

#include <algorithm>
#include <cstdio>

#include "core/global.h"
#include "platform/checked.h"

using namespace vd_platform;

namespace {

int ceilDiv(int64_t a, int64_t b) { return int((a + b - 1) / b); }

// The output tile's part of a source: what of (sx, sy) onwards fits at (dx, dy) of dst.
bool copyClipped(imageContainer* dst, imageContainer* src, int sx, int sy, int dx, int dy) {
    const int w = std::min(src->getWidth() - sx, dst->getWidth() - dx);
    const int h = std::min(src->getHeight() - sy, dst->getHeight() - dy);
    if (w <= 0 || h <= 0)
        return true;
    return dst->copyRegionFrom(src, sx, sy, dx, dy, w, h);
}

// The file's pixels converted to what the caller asked for, when it asked for another type
// the pixels convert to.
bool deliverAs(imageContainer* dst, int have, int want) {
    if (want == have || want < 0 || !dst->canConvert(have, want))
        return true;
    return dst->convertToType(want);
}

}  // namespace

// ---- File info --------------------------------------------------------------------------

void vd_J2KFileInfo::getPixelFormats(std::set<int>* out) {
    if (!out)
        return;
    out->clear();
    if (pixelFormat != kPixelFormatUnknown)
        out->insert(pixelFormat);
}

void vd_J2KFileInfo::getTileSize(vd_size_pair* out) {
    if (out)
        *out = {tileWidth, tileHeight};
}

void vd_J2KFileInfo::print(FILE* out) {
    if (!out || !valid)
        return;
    std::fprintf(out, "Width %d height %d\n", width, height);
    if (tiled)
        std::fprintf(out, "Tile width %d tile height %d\n", tileWidth, tileHeight);
    if (pixelFormat == kPixelRGB)
        std::fputs("24-bit RGB format\n", out);
    else if (pixelFormat == kPixelGrey)
        std::fputs("Grayscale format\n", out);
}

bool vd_J2KFileInfo::readHeader(vd_j2k_source* source) {
    valid = false;
    std::string error;
    if (!source || !readJ2KBoxes(source, {0, source->size()}, &boxes, &error) ||
        !readJ2KHeader(source, boxes.codestream, &header, &error)) {
        if (!error.empty())
            std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    valid = true;
    const int bits = header.components[0].precision;
    // Every component must have a level for it to be decoded there: the smallest count.
    decompositionLevels = header.minLevels();
    width = int32_t(header.imageWidth());
    height = int32_t(header.imageHeight());
    levelSizes.assign(1, {width, height});
    tiled = header.xtsiz != 0 && header.ytsiz != 0;
    if (tiled) {
        tileWidth = fitsIn<int32_t>(header.xtsiz) ? int32_t(header.xtsiz) : 0;
        tileHeight = fitsIn<int32_t>(header.ytsiz) ? int32_t(header.ytsiz) : 0;
        tilesAcross = int32_t(header.tilesAcross);
        tilesDown = int32_t(header.tilesDown);
        tiled = tileWidth > 0 && tileHeight > 0;
    }
    pixelFormat = kPixelFormatUnknown;
    if (boxes.colourSpace == kJ2KColourSRGB && bits == 8)
        pixelFormat = kPixelRGB;
    else if (boxes.colourSpace == kJ2KColourSRGB && bits == 16)
        pixelFormat = kPixelRGB48;
    else if (boxes.colourSpace == kJ2KColourGrey && bits == 8)
        pixelFormat = kPixelGrey;
    else if (boxes.colourSpace == kJ2KColourGrey && bits == 16)
        pixelFormat = kPixelGrey16;
    return true;
}

std::string vd_J2KFileInfo::unsupportedReason() const {
    char text[160];
    const size_t components = header.components.size();
    if (!valid)
        return "JPEG 2000 header cannot be read";
    if (boxes.palette)
        return "JPEG 2000 files with a palette are not supported";
    if (pixelFormat == kPixelFormatUnknown) {
        std::snprintf(text, sizeof text,
                      "JPEG 2000 colour space %u with %d-bit samples is not supported",
                      boxes.colourSpace, header.components[0].precision);
        return text;
    }
    const bool grey = pixelFormat == kPixelGrey || pixelFormat == kPixelGrey16;
    if (grey ? components != 1 : components != 3 && components != 4) {
        std::snprintf(text, sizeof text, "JPEG 2000 %s image with %zu components is not supported",
                      grey ? "greyscale" : "RGB", components);
        return text;
    }
    for (const vd_j2k_component& c : header.components)
        if (c.dx != 1 || c.dy != 1)
            return "JPEG 2000 components of different sizes are not supported";
    // Output tiles are cut on a grid from the image's corner.
    if (header.xosiz || header.yosiz || header.xtosiz || header.ytosiz)
        return "JPEG 2000 image or tile origin other than 0, 0 is not supported";
    return {};
}

// ---- Tile reader ------------------------------------------------------------------------

vd_J2KTileloader::vd_J2KTileloader(vd_stream* stream) : stream_(stream) {}

bool vd_J2KTileloader::open() {
    needsIndex_ = true;
    if (!stream_)
        return false;
    input_ = std::make_unique<vd_streamInput>(stream_.get());
    fileSize_ = int64_t(input_->size());
    if (!info_.readHeader(input_.get()) || !info_.valid || !info_.tiled)
        return false;
    const std::string reason = info_.unsupportedReason();
    if (!reason.empty()) {
        std::fprintf(stderr, "%s\n", reason.c_str());
        return false;
    }
    if (info_.tileWidth != info_.tileHeight) {
        std::fprintf(stderr, "JPEG 2000 tiles of %d x %d are not square\n", info_.tileWidth,
                     info_.tileHeight);
        return false;
    }
    int32_t edge = info_.tileWidth;
    while (edge > 511 && edge % 2 == 0)
        edge /= 2;
    outputTile_ = edge;
    auto addLevel = [this](vd_size_pair size, int32_t codestreamTile) {
        Level l;
        l.size = size;
        l.codestreamTile = codestreamTile;
        l.tiles = {ceilDiv(size.width, outputTile_), ceilDiv(size.height, outputTile_)};
        l.last = {size.width - (l.tiles.width - 1) * outputTile_,
                  size.height - (l.tiles.height - 1) * outputTile_};
        levels_.push_back(l);
        totalTiles_ += l.tiles.width * l.tiles.height;
    };
    levels_.clear();
    totalTiles_ = 0;
    vd_size_pair size{info_.width, info_.height};
    int32_t tile = info_.tileWidth;
    addLevel(size, tile);
    for (int i = 1; i < info_.decompositionLevels; ++i) {
        if (tile % 2)
            break;
        tile /= 2;
        // The codec's reduced size: halves rounded up, so no column or row is lost.
        size = {ceilDiv(size.width, 2), ceilDiv(size.height, 2)};
        const int64_t per = outputTile_ / tile;
        if (per * per > 1024 || (size.width <= outputTile_ && size.height <= outputTile_))
            break;
        addLevel(size, tile);
    }
    return true;
}

int vd_J2KTileloader::codestreamTileAt(int level) const {
    return level >= 0 && size_t(level) < levels_.size() ? levels_[size_t(level)].codestreamTile : 0;
}

void vd_J2KTileloader::getFocalPlanes(std::vector<int>* out, vd_imageKey) {
    if (out)
        out->clear();
}

void vd_J2KTileloader::getResolution(double* x, double* y, vd_imageKey) {
    info_.getResolution(x, y);
}

void vd_J2KTileloader::getTileSize(vd_size_pair* out, vd_imageKey) {
    if (out)
        *out = {outputTile_, outputTile_};
}

void vd_J2KTileloader::getLevelSizes(std::vector<vd_size_pair>* out, vd_imageKey) {
    if (!out)
        return;
    out->clear();
    for (const Level& l : levels_)
        out->push_back(l.size);
}

void vd_J2KTileloader::getLevelTileCounts(vd_size_pair* out, int level, vd_imageKey) {
    if (out)
        *out = level >= 0 && size_t(level) < levels_.size() ? levels_[size_t(level)].tiles
                                                           : vd_size_pair{0, 0};
}

void vd_J2KTileloader::getLevelSize(vd_size_pair* out, int level, vd_imageKey) {
    if (out)
        *out = level >= 0 && size_t(level) < levels_.size() ? levels_[size_t(level)].size
                                                           : vd_size_pair{0, 0};
}

bool vd_J2KTileloader::isValidTile(int x, int y, int level, vd_imageKey key) {
    return x >= 0 && y >= 0 && level >= 0 && singleImageKeyAccepted(key) &&
           size_t(level) < levels_.size() && x < levels_[size_t(level)].tiles.width &&
           y < levels_[size_t(level)].tiles.height;
}

bool vd_J2KTileloader::ensureIndex() {
    if (needsIndex_) {
        std::string error;
        if (!indexJ2KTileParts(input_.get(), info_.header, &index_, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            indexFailed_ = true;
        }
        needsIndex_ = false;
    }
    return !indexFailed_;
}

bool vd_J2KTileloader::decodeNow(uint32_t tile, int level, int threads,
                                 vd_ptr<imageContainer>* out) {
    std::vector<uint8_t> own;
    std::string error;
    vd_j2k_planes planes;
    const vd_j2k_decode_options options{level, threads};
    bool ok;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!ensureIndex())
            return false;
        if (info_.header.packedHeaders) {
            // Packet headers of every tile sit in the main header: the tile can't be cut
            // out, so it is decoded from the whole codestream, held once, one at a time.
            if (wholeCodestream_.empty() &&
                !fetchJ2KTile(input_.get(), info_.header, index_, tile, &wholeCodestream_, &error)) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return false;
            }
            ok = decodeJ2KTile(wholeCodestream_.data(), wholeCodestream_.size(), tile, options,
                               &planes, &error);
        } else {
            ok = fetchJ2KTile(input_.get(), info_.header, index_, tile, &own, &error);
            lock.unlock();
            ok = ok && decodeJ2KTile(own.data(), own.size(), tile, options, &planes, &error);
        }
    }
    ++decodes_;
    vd_ptr<imageContainer> c;
    c.attach(newImageContainer());
    ok = ok && c && j2kPlanesToType(planes, info_.pixelFormat, c.get(), &error);
    if (!ok) {
        std::fprintf(stderr, "JPEG 2000 tile %u: %s\n", tile, error.c_str());
        return false;
    }
    *out = c;
    return true;
}

bool vd_J2KTileloader::decodeCodestreamTile(int column, int row, int level, bool shared,
                                            vd_ptr<imageContainer>* out) {
    *out = nullptr;
    if (column < 0 || row < 0 || column >= info_.tilesAcross || row >= info_.tilesDown)
        return true;
    const uint32_t tile = uint32_t(column) + uint32_t(row) * uint32_t(info_.tilesAcross);
    const vd_j2k_rect rect = info_.header.tileRect(tile);
    if (vd_j2k_header::reducedSpan(rect.x0, rect.x1, 1, level) == 0 ||
        vd_j2k_header::reducedSpan(rect.y0, rect.y1, 1, level) == 0)
        return true;
    if (!shared)
        return decodeNow(tile, level, 1, out);

    const vd_j2k_tile_key key{column, row, level};
    std::shared_ptr<Pending> pending;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (const auto& [k, c] : cache_)
            if (k == key) {
                *out = c;
                return true;
            }
        const auto it = pending_.find(key);
        if (it != pending_.end()) {
            // Another thread is decoding it: wait for its result rather than decode it again.
            pending = it->second;
            decoded_.wait(lock, [&pending] { return pending->done; });
            *out = pending->tile;
            return pending->ok;
        }
        pending = std::make_shared<Pending>();
        pending_[key] = pending;
    }
    // The output tiles cut from this tile wait for it: give the decode the loaders' threads,
    // shared among the tiles being decoded at the moment.
    vd_ptr<vd_global> global;
    getGlobal(&global);
    int inFlight = 1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inFlight = std::max<int>(int(pending_.size()), 1);
    }
    const int threads =
        std::max((global ? std::clamp(global->getLoaderThreads(), 1, 32) : 1) / inFlight, 1);
    vd_ptr<imageContainer> decoded;
    const bool ok = decodeNow(tile, level, threads, &decoded);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending->done = true;
        pending->ok = ok;
        pending->tile = decoded;
        pending_.erase(key);
        if (ok) {
            cache_.emplace_back(key, decoded);
            if (cache_.size() > 4)
                cache_.erase(cache_.begin());
        }
    }
    decoded_.notify_all();
    *out = decoded;
    return ok;
}

bool vd_J2KTileloader::loadTile(int x, int y, int level, vd_imageKey key, imageContainer* dst,
                                int pixelType) {
    if (!dst || !isValidTile(x, y, level, key))
        return false;
    const Level& l = levels_[size_t(level)];
    const int T = outputTile_;
    const int w = x == l.tiles.width - 1 ? l.last.width : T;
    const int h = y == l.tiles.height - 1 ? l.last.height : T;
    const int type = info_.pixelFormat;
    if (!dst->create(type, T, T, false))
        return false;
    if (!dst->crop(w, h))
        std::fputs("Crop failed in J2K tile loader\n", stderr);
    const int t = l.codestreamTile;
    const int column = int(int64_t(T) * x / t), row = int(int64_t(T) * y / t);
    bool ok = true;
    if (t >= T) {
        // The output tile is the whole codestream tile or one of its sub-tiles.
        const int per = t / T;
        vd_ptr<imageContainer> src;
        ok = decodeCodestreamTile(column, row, level, t > T, &src);
        if (ok && src)
            ok = copyClipped(dst, src.get(), (x % per) * T, (y % per) * T, 0, 0);
    } else {
        // Composed of n x n codestream tiles; every one must decode.
        const int n = T / t;
        for (int j = 0; ok && j < n; ++j)
            for (int i = 0; ok && i < n; ++i) {
                vd_ptr<imageContainer> src;
                ok = decodeCodestreamTile(column + i, row + j, level, false, &src);
                if (ok && src)
                    ok = copyClipped(dst, src.get(), 0, 0, i * t, j * t);
            }
    }
    if (!ok) {
        dst->freeData();
        return false;
    }
    return deliverAs(dst, type, pixelType);
}

// ---- Strip reader -----------------------------------------------------------------------

vd_J2KStriploader::vd_J2KStriploader(vd_stream* stream) : stream_(stream) {}

bool vd_J2KStriploader::open() {
    needsIndex_ = true;
    if (!stream_)
        return false;
    input_ = std::make_unique<vd_streamInput>(stream_.get());
    if (!info_.readHeader(input_.get()))
        return false;
    width_ = info_.width;
    height_ = info_.height;
    const std::string reason = info_.unsupportedReason();
    if (!reason.empty()) {
        std::fprintf(stderr, "%s\n", reason.c_str());
        return false;
    }
    bandIndex_ = 0;
    return true;
}

bool vd_J2KStriploader::beginRGB(int image, int stripHeight, int pixelType) {
    if (image != 0 || stripHeight <= 0 || !input_)
        return false;
    rowsPerStrip_ = stripHeight;
    rowsDelivered_ = 0;
    pixelFormat_ = pixelType;
    bandIndex_ = 0;
    band_ = nullptr;
    return decodeBand();
}

bool vd_J2KStriploader::decodeBand() {
    std::string error;
    if (needsIndex_) {
        if (!indexJ2KTileParts(input_.get(), info_.header, &index_, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return false;  // tried again with the next band
        }
        needsIndex_ = false;
    }
    band_ = nullptr;
    if (bandIndex_ >= info_.tilesDown)
        return false;
    const uint32_t first = uint32_t(bandIndex_) * uint32_t(info_.tilesAcross);
    const vd_j2k_rect rect = info_.header.tileRect(first);
    // Bands are 8-bit whatever the file's depth.
    const int type = info_.pixelFormat == kPixelGrey || info_.pixelFormat == kPixelGrey16
                         ? kPixelGrey
                         : kPixelRGB;
    vd_ptr<imageContainer> band;
    band.attach(newImageContainer());
    if (!band || !band->create(type, info_.width, int(rect.height()), true))
        return false;
    for (int i = 0; i < info_.tilesAcross; ++i) {
        const uint32_t tile = first + uint32_t(i);
        std::vector<uint8_t> own;
        vd_j2k_planes planes;
        vd_ptr<imageContainer> c;
        c.attach(newImageContainer());
        if (!c || !fetchJ2KTile(input_.get(), info_.header, index_, tile, &own, &error) ||
            !decodeJ2KTile(own.data(), own.size(), tile, {}, &planes, &error) ||
            !j2kPlanesToType(planes, type, c.get(), &error) ||
            !copyClipped(band.get(), c.get(), 0, 0, int(info_.header.tileRect(tile).x0), 0)) {
            std::fprintf(stderr, "JPEG 2000 tile %u: %s\n", tile, error.c_str());
            return false;
        }
    }
    band_ = band;
    bandRowsUsed_ = 0;
    ++bandIndex_;
    return true;
}

bool vd_J2KStriploader::readStripRGB(int* rowsDone, imageContainer* dst) {
    if (!dst || !band_)
        return false;
    const int count = std::min(rowsPerStrip_, info_.height - rowsDelivered_);
    if (count <= 0 || !dst->create(band_->getType(), info_.width, count, false))
        return false;
    int copied = 0;
    while (copied < count) {
        if (bandRowsUsed_ >= band_->getHeight() && !decodeBand())
            return false;
        const int n = std::min(band_->getHeight() - bandRowsUsed_, count - copied);
        if (!dst->copyRegionFrom(band_.get(), 0, bandRowsUsed_, 0, copied, info_.width, n))
            return false;
        bandRowsUsed_ += n;
        copied += n;
    }
    rowsDelivered_ += count;
    if (rowsDone)
        *rowsDone = rowsDelivered_;
    return deliverAs(dst, band_->getType(), pixelFormat_);
}

// ---- Loader -----------------------------------------------------------------------------

bool createJ2KLoader(vd_stream* stream, vd_ptr<vd_loader_base>* out) {
    if (!stream || !out)
        return false;
    out->attach(vd_newObject<vd_J2KLoader>(stream));
    return bool(*out);
}

bool vd_J2KLoader::getFileInfo(vd_ptr<vd_FileInfo>* out) {
    if (!out || !stream_)
        return false;
    stream_->seek(0, kSeekStart);
    vd_ptr<vd_J2KFileInfo> info;
    info.attach(vd_newObject<vd_J2KFileInfo>());
    vd_streamInput input(stream_.get());
    if (!info || !info->readHeader(&input) || !info->valid)
        return false;
    *out = info.get();
    return true;
}

bool vd_J2KLoader::getTileLoader(vd_ptr<vd_tileloader_base>* out) {
    if (!out || !stream_)
        return false;
    vd_ptr<vd_J2KTileloader> tiles;
    tiles.attach(vd_newObject<vd_J2KTileloader>(stream_.get()));
    if (!tiles || !tiles->open())
        return false;
    *out = tiles.get();
    return true;
}

bool vd_J2KLoader::getStripLoader(vd_ptr<vd_stripLoader_base>* out) {
    if (!out || !stream_)
        return false;
    vd_ptr<vd_J2KStriploader> strips;
    strips.attach(vd_newObject<vd_J2KStriploader>(stream_.get()));
    if (!strips || !strips->open())
        return false;
    *out = strips.get();
    return true;
}

bool vd_J2KLoader::loadImage(imageContainer* dst, int pixelType) {
    if (!dst || !stream_)
        return false;
    vd_streamInput input(stream_.get());
    vd_J2KFileInfo info;
    if (!info.readHeader(&input))
        return false;
    const std::string reason = info.unsupportedReason();
    if (!reason.empty()) {
        std::fprintf(stderr, "%s\n", reason.c_str());
        return false;
    }
    const vd_j2k_range cs = info.boxes.codestream;
    if (!allocationAllowed(cs.length, 1))
        return false;
    std::vector<uint8_t> bytes(size_t(cs.length));
    vd_j2k_planes planes;
    std::string error;
    if (!input.readAt(cs.offset, bytes.data(), bytes.size()) ||
        !decodeJ2KImage(bytes.data(), bytes.size(), {}, &planes, &error) ||
        !j2kPlanesToType(planes, info.pixelFormat, dst, &error)) {
        if (!error.empty())
            std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    return deliverAs(dst, info.pixelFormat, pixelType);
}
