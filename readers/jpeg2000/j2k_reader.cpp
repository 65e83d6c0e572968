#include "readers/jpeg2000/j2k_reader.h"

#include <algorithm>
#include <cstdio>

#include "core/global.h"
#include "engine/tile_order.h"
#include "platform/checked.h"

using namespace vd_platform;

namespace {

int ceilDiv(int64_t a, int64_t b) { return int((a + b - 1) / b); }

// Decoded planes one decode may take when nothing else is said: a tile of 1024 x 1024 takes
// 12 MiB; a whole image stored as one tile is decoded in parts of about this much.
constexpr uint64_t kDefaultDecodeBudget = uint64_t(96) << 20;
// Decodes of parts of a tile at once: each holds the tile's data as the codec reads it and
// the codec's state for all of the tile's code-blocks besides its planes, so one runs at a
// time, with the codec's threads of every loader.
constexpr int kRegionDecodesAtOnce = 1;
// The block column of a part that is a strip across its tile.
constexpr int kStrip = -1;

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

vd_J2KTileloader::vd_J2KTileloader(vd_stream* stream)
    : stream_(stream), decodeBudget_(kDefaultDecodeBudget) {}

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
    setDecodeBudget(decodeBudget_);
    aheadOrder_.assign(levels_.size(), {});
    aheadNext_.assign(levels_.size(), 0);
    return true;
}

void vd_J2KTileloader::setDecodeBudget(uint64_t bytes) {
    decodeBudget_ = bytes;
    const uint64_t components = info_.header.components.size();
    for (size_t i = 0; i < levels_.size(); ++i) {
        Level& l = levels_[i];
        const int per = std::max(l.codestreamTile / outputTile_, 1);
        // What a decode of a part of bw x bh output tiles allocates: its planes at the level,
        // and the codec's check of the area at full resolution.
        auto fits = [&](int bw, int bh) {
            const uint64_t w = std::min<uint64_t>(uint64_t(bw) * uint64_t(outputTile_), uint64_t(l.size.width));
            const uint64_t h = std::min<uint64_t>(uint64_t(bh) * uint64_t(outputTile_), uint64_t(l.size.height));
            return allocationAllowed(w * h * components, sizeof(int32_t), bytes) &&
                   allocationAllowed((w << i) * (h << i) * components, sizeof(int32_t));
        };
        int block = per;
        while (block > 1 && !fits(block, block))
            block /= 2;
        l.block = block;
        // Strips across the tile for a level read in rows: as many rows of tiles as fit.
        l.stripRows = 0;
        if (block < per)
            for (int rows = per; rows >= 1 && l.stripRows == 0; --rows)
                if (fits(per, rows))
                    l.stripRows = rows;
    }
}

bool vd_J2KTileloader::readInRowsLocked(int x, int y, int level) {
    Level& l = levels_[size_t(level)];
    if (l.rows || l.stripRows == 0 || y != 0 || x != l.block)
        return l.rows;
    // The tile right of the first block is asked for while only the first block has been
    // decoded and no more than its top row of tiles has been cut from it: the level is read
    // in rows of tiles, as the strip reader over tiles reads it. Blocks would all be held
    // until their last row is read; strips across the tile are held one at a time.
    const vd_j2k_tile_key first{0, 0, level, 0, 0};
    int parts = 0;
    for (const vd_j2k_tile_key& k : started_)
        parts += std::get<2>(k) == level;
    auto it = std::find_if(cache_.begin(), cache_.end(),
                           [&first](const Cached& c) { return c.key == first; });
    if (parts != 1 || it == cache_.end() || it->served > l.block)
        return false;
    cache_.erase(it);
    l.rows = true;
    aheadOrder_[size_t(level)].clear();
    aheadNext_[size_t(level)] = 0;
    return true;
}

int vd_J2KTileloader::stripRowsAt(int level) const {
    return level >= 0 && size_t(level) < levels_.size() ? levels_[size_t(level)].stripRows : 0;
}

int vd_J2KTileloader::blockTilesAt(int level) const {
    return level >= 0 && size_t(level) < levels_.size() ? levels_[size_t(level)].block : 0;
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

bool vd_J2KTileloader::decodeNow(uint32_t tile, int level, const vd_j2k_region* region,
                                 vd_ptr<imageContainer>* out) {
    std::string error;
    vd_j2k_planes planes;
    // Loaders decode different tiles side by side, each on its own thread; a part of a tile
    // too large to decode at once has the codec's threads of the loaders it stands for.
    const vd_j2k_decode_options options{
        level, region ? std::max(loaderThreads() / kRegionDecodesAtOnce, 1) : 1};
    auto decode = [&](const std::vector<uint8_t>& bytes) {
        return region ? decodeJ2KTileRegion(bytes.data(), bytes.size(), tile, options, *region,
                                            &planes, &error)
                      : decodeJ2KTile(bytes.data(), bytes.size(), tile, options, &planes, &error);
    };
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
            ok = decode(wholeCodestream_);
        } else if (region) {
            // The parts of one tile are decoded from one reading of it, by one decoder that
            // the thread holding the turn for parts uses alone.
            if (!regionDecoder_.isOpenFor(tile, options)) {
                regionDecoder_.close();  // the last tile's data goes before the next is read
                std::vector<uint8_t> bytes;
                if (!fetchJ2KTile(input_.get(), info_.header, index_, tile, &bytes, &error)) {
                    std::fprintf(stderr, "JPEG 2000 tile %u: %s\n", tile, error.c_str());
                    return false;
                }
                lock.unlock();
                ok = regionDecoder_.open(std::move(bytes), tile, options, &error);
            } else {
                lock.unlock();
                ok = true;
            }
            ok = ok && regionDecoder_.decode(*region, &planes, &error);
        } else {
            std::vector<uint8_t> own;
            ok = fetchJ2KTile(input_.get(), info_.header, index_, tile, &own, &error);
            lock.unlock();
            ok = ok && decode(own);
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

int vd_J2KTileloader::loaderThreads() {
    // Read at every use: a run sets its loader count after the reader was opened.
    vd_ptr<vd_global> global;
    getGlobal(&global);
    return global ? std::clamp(global->getLoaderThreads(), 1, 32) : 1;
}

size_t vd_J2KTileloader::cacheLimit(int level) const {
    // Two parts for every loader; for parts of tiles, also a row of them across the level,
    // which strips of output tiles come back to.
    const Level& l = levels_[size_t(level)];
    const int per = std::max(l.codestreamTile / outputTile_, 1);
    const size_t across = size_t(ceilDiv(l.tiles.width, l.rows ? per : l.block));
    const bool parts = l.block < per;
    return std::max<size_t>({4, size_t(2 * loaderThreads() + 2), parts ? across + 2 : 0});
}

vd_j2k_tile_key vd_J2KTileloader::keyOf(int x, int y, int level, bool rows) const {
    const Level& l = levels_[size_t(level)];
    const int T = outputTile_, t = l.codestreamTile;
    if (t <= T)
        return {x, y, level, 0, 0};
    const int per = t / T;
    if (rows)
        return {x / per, y / per, level, kStrip, (y % per) / l.stripRows};
    return {x / per, y / per, level, (x % per) / l.block, (y % per) / l.block};
}

int vd_J2KTileloader::usesOf(const vd_j2k_tile_key& key) const {
    const auto [column, row, level, bx, by] = key;
    const Level& l = levels_[size_t(level)];
    if (l.codestreamTile <= outputTile_)
        return 1;  // a codestream tile goes into one output tile
    const int per = l.codestreamTile / outputTile_;
    if (bx == kStrip) {
        const int x0 = column * per, y0 = row * per + by * l.stripRows;
        const int w = std::min(x0 + per, l.tiles.width) - x0;
        const int h = std::min({y0 + l.stripRows, row * per + per, l.tiles.height}) - y0;
        return std::max(w, 0) * std::max(h, 0);
    }
    const int x0 = column * per + bx * l.block, y0 = row * per + by * l.block;
    const int w = std::min(x0 + l.block, l.tiles.width) - x0;
    const int h = std::min(y0 + l.block, l.tiles.height) - y0;
    return std::max(w, 0) * std::max(h, 0);
}

bool vd_J2KTileloader::nextAheadLocked(int level, vd_j2k_tile_key* out) {
    const Level& l = levels_[size_t(level)];
    const int loaders = loaderThreads();
    if (l.codestreamTile <= outputTile_ || loaders < 2)
        return false;
    // Parts held or on their way: no more than the loaders can be cutting from.
    if (cache_.size() + pending_.size() >= cacheLimit(level))
        return false;
    std::vector<vd_j2k_tile_key>& order = aheadOrder_[size_t(level)];
    if (order.empty()) {
        // The parts in the order the engine's loaders first need them.
        vd_tile_order walk;
        walk.reset(l.tiles.width, l.tiles.height, level);
        std::set<vd_j2k_tile_key> seen;
        vd_tile_pos pos;
        while (!walk.next(&pos) && pos.x >= 0 && pos.y >= 0) {
            const vd_j2k_tile_key key = keyOf(pos.x, pos.y, level, levels_[size_t(level)].rows);
            if (seen.insert(key).second)
                order.push_back(key);
        }
    }
    size_t& next = aheadNext_[size_t(level)];
    while (next < order.size() && started_.count(order[next]))
        ++next;
    if (next >= order.size())
        return false;
    const bool region = l.block < l.codestreamTile / outputTile_;
    if (region && regionDecodes_ >= kRegionDecodesAtOnce)
        return false;
    *out = order[next];
    return true;
}

void vd_J2KTileloader::cacheLocked(const vd_j2k_tile_key& key, const vd_ptr<imageContainer>& tile) {
    for (Cached& c : cache_)
        if (c.key == key)
            return;
    cache_.push_back({key, tile, 0, usesOf(key)});
    if (cache_.size() > cacheLimit(std::get<2>(key)))
        cache_.erase(cache_.begin());
}

void vd_J2KTileloader::servedLocked(const vd_j2k_tile_key& key) {
    for (auto it = cache_.begin(); it != cache_.end(); ++it)
        if (it->key == key) {
            // Every output tile of it has been cut: its memory goes back now.
            if (++it->served >= it->uses)
                cache_.erase(it);
            return;
        }
}

bool vd_J2KTileloader::decodeKey(const vd_j2k_tile_key& key, vd_ptr<imageContainer>* out) {
    const auto [column, row, level, bx, by] = key;
    const uint32_t tile = uint32_t(column) + uint32_t(row) * uint32_t(info_.tilesAcross);
    const Level& l = levels_[size_t(level)];
    const int per = l.codestreamTile / outputTile_;
    if (per <= 1 || l.block >= per)
        return decodeNow(tile, level, nullptr, out);
    // One block of output tiles of the tile, clipped to the tile at this level.
    const vd_j2k_rect rect = info_.header.tileRect(tile);
    const uint32_t w = vd_j2k_header::reducedSpan(rect.x0, rect.x1, 1, level);
    const uint32_t h = vd_j2k_header::reducedSpan(rect.y0, rect.y1, 1, level);
    const uint32_t edge = uint32_t(l.block) * uint32_t(outputTile_);
    vd_j2k_region region;
    if (bx == kStrip) {
        const uint32_t rows = uint32_t(l.stripRows) * uint32_t(outputTile_);
        region = {0, uint32_t(by) * rows, w, std::min(uint32_t(by) * rows + rows, h)};
    } else {
        region.x0 = uint32_t(bx) * edge;
        region.y0 = uint32_t(by) * edge;
        region.x1 = std::min(region.x0 + edge, w);
        region.y1 = std::min(region.y0 + edge, h);
    }
    if (region.x0 >= region.x1 || region.y0 >= region.y1)
        return true;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        decoded_.wait(lock, [this] { return regionDecodes_ < kRegionDecodesAtOnce; });
        ++regionDecodes_;
    }
    const bool ok = decodeNow(tile, level, &region, out);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --regionDecodes_;
    }
    decoded_.notify_all();
    return ok;
}

bool vd_J2KTileloader::decodeShared(const vd_j2k_tile_key& key, vd_ptr<imageContainer>* out) {
    *out = nullptr;
    const auto [column, row, level, bx, by] = key;
    if (column < 0 || row < 0 || column >= info_.tilesAcross || row >= info_.tilesDown)
        return true;
    const uint32_t tile = uint32_t(column) + uint32_t(row) * uint32_t(info_.tilesAcross);
    const vd_j2k_rect rect = info_.header.tileRect(tile);
    if (vd_j2k_header::reducedSpan(rect.x0, rect.x1, 1, level) == 0 ||
        vd_j2k_header::reducedSpan(rect.y0, rect.y1, 1, level) == 0)
        return true;
    if (usesOf(key) <= 1)
        return decodeKey(key, out);

    for (;;) {
        vd_j2k_tile_key ahead;
        std::shared_ptr<Pending> pending;
        bool mine = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            for (const Cached& c : cache_)
                if (c.key == key) {
                    *out = c.tile;
                    return true;
                }
            const auto it = pending_.find(key);
            if (it == pending_.end()) {
                pending = std::make_shared<Pending>();
                pending_[key] = pending;
                started_.insert(key);
                ahead = key;
                mine = true;
            } else if (nextAheadLocked(level, &ahead)) {
                // Rather than wait for another loader's decode, decode the part the loaders
                // will want next; this one is in the cache or nearly so afterwards.
                pending = std::make_shared<Pending>();
                pending_[ahead] = pending;
                started_.insert(ahead);
            } else {
                pending = it->second;
                decoded_.wait(lock, [&pending] { return pending->done; });
                *out = pending->tile;
                return pending->ok;
            }
        }
        vd_ptr<imageContainer> decoded;
        const bool ok = decodeKey(ahead, &decoded);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending->done = true;
            pending->ok = ok;
            pending->tile = decoded;
            pending_.erase(ahead);
            if (ok && decoded)
                cacheLocked(ahead, decoded);
        }
        decoded_.notify_all();
        if (mine) {
            *out = decoded;
            return ok;
        }
    }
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
        // The output tile is the whole codestream tile or one of its sub-tiles, cut from
        // the decoded block of sub-tiles it lies in.
        const int per = t / T;
        bool rows = false;
        if (l.block < per) {
            std::lock_guard<std::mutex> lock(mutex_);
            rows = readInRowsLocked(x, y, level);
        }
        const vd_j2k_tile_key key = keyOf(x, y, level, rows);
        const int sx = rows ? x % per * T : x % per % l.block * T;
        const int sy = rows ? y % per % l.stripRows * T : y % per % l.block * T;
        vd_ptr<imageContainer> src;
        ok = decodeShared(key, &src);
        if (ok && src)
            ok = copyClipped(dst, src.get(), sx, sy, 0, 0);
        if (usesOf(key) > 1) {
            std::lock_guard<std::mutex> lock(mutex_);
            servedLocked(key);
        }
    } else {
        // Composed of n x n codestream tiles; every one must decode.
        const int n = T / t;
        for (int j = 0; ok && j < n; ++j)
            for (int i = 0; ok && i < n; ++i) {
                vd_ptr<imageContainer> src;
                ok = decodeShared({column + i, row + j, level, 0, 0}, &src);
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
