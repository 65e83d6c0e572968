/*
 * Records what a driver hands an output. Each save that passes becomes a RecordedTile with a hash
 * of its bytes, and each driver call appends its name to calls_. Recorded state sits behind mutex_
 * so saver threads and the test can use it together. Calls go through live, which logs the name
 * and reports whether abort has come; after abort they return early or false. Saves also go
 * through refuse, which counts them and applies the failure rules.
 */
#include "recording_output.h"

#include "core/rawtile.h"
#include "engine/zoom_tile.h"

// Each byte is XORed in before the multiply by the 64-bit FNV prime; zero bytes hash to the seed
// itself.
uint64_t hashBytes(const uint8_t* data, size_t size, uint64_t seed) {
    uint64_t h = seed;
    for (size_t i = 0; i < size; ++i) {
        h ^= data[i];
        h *= 1099511628211ull;
    }
    return h;
}

// Packs the visible rows of each plane back to back: Y, Cb, then Cr for a YCbCr tile, each at its
// own getSize(type), or the tile's one type otherwise. A plane with no width or height adds
// nothing.
bool tilePixels(vd_zoom_tile_base* tile, std::vector<uint8_t>* out) {
    out->clear();
    if (!tile)
        return false;
    std::vector<int> types;
    if (tile->isYCbCr())
        types = {kPixelPlaneY, kPixelPlaneCb, kPixelPlaneCr};
    else
        types = {tile->getType()};
    for (int type : types) {
        const vd_size size = tile->getSize(type);
        // No row padding: 256 pixels of 3 bytes give 768-byte rows.
        const size_t row = size_t(size.width) * size_t(tile->bytesPerPixel());
        if (size.width <= 0 || size.height <= 0)
            continue;
        const size_t start = out->size();
        out->resize(start + row * size_t(size.height));
        if (!tile->copyInto(out->data() + start, ptrdiff_t(row), type))
            return false;
    }
    return true;
}

// A missing tile or a failed copy hashes to 0.
uint64_t hashTilePixels(vd_zoom_tile_base* tile) {
    std::vector<uint8_t> pixels;
    if (!tilePixels(tile, &pixels))
        return 0;
    return hashBytes(pixels.data(), pixels.size());
}

void RecordingOutput::note(const char* call) {
    std::lock_guard<std::mutex> g(mutex_);
    calls_.emplace_back(call);
}

bool RecordingOutput::live(const char* call) {
    note(call);
    return !aborted_.load();
}

void RecordingOutput::failAt(int x, int y, int z) {
    std::lock_guard<std::mutex> g(mutex_);
    failAt_.insert({x, y, z});
}

void RecordingOutput::failFromSave(int n) {
    std::lock_guard<std::mutex> g(mutex_);
    failFrom_ = n;
}

// Counts every save that reaches it, refused ones included. With failFromSave(3), the third save
// and every later one fail, even when an earlier count was a failAt refusal.
bool RecordingOutput::refuse(int x, int y, int z) {
    std::lock_guard<std::mutex> g(mutex_);
    ++saves_;
    return failAt_.count({x, y, z}) != 0 || (failFrom_ > 0 && saves_ >= failFrom_);
}

bool RecordingOutput::saveTile(vd_zoom_tile_base* tile) {
    if (!live("saveTile") || !tile)
        return false;
    // Already written from its compressed twin.
    if (tile->isSaved())
        return true;
    // The isSaved return above comes first, so such tiles are neither counted here nor recorded
    // twice.
    if (refuse(tile->getX(), tile->getY(), tile->getZ()))
        return false;
    RecordedTile r;
    r.x = tile->getX();
    r.y = tile->getY();
    r.z = tile->getZ();
    const vd_size size = tile->getSize();
    r.width = size.width;
    r.height = size.height;
    std::vector<uint8_t> pixels;
    if (!tilePixels(tile, &pixels))
        return false;
    r.hash = hashBytes(pixels.data(), pixels.size());
    if (keepPixels)
        r.pixels = std::move(pixels);
    // Only the append is locked, so hashing never holds up other savers.
    std::lock_guard<std::mutex> g(mutex_);
    tiles_.push_back(std::move(r));
    return true;
}

// A negative z skips the compression check and is recorded whatever its type.
bool RecordingOutput::saveRawTile(int x, int y, int z, vd_raw_tile* raw) {
    // Levels take only tiles of the output's own compression, as every output's do.
    if (!live("saveRawTile") || !raw || !acceptRaw ||
        (z >= 0 && (rawTilesRefused_ || raw->getType() != tileCompression)))
        return false;
    if (refuse(x, y, z))
        return false;
    RecordedTile r;
    r.x = x;
    r.y = y;
    r.z = z;
    r.raw = true;
    raw->getImageSize(&r.width, &r.height);
    // The hash covers the compressed bytes, so it never matches a decoded tile's pixel hash.
    r.hash = hashBytes(raw->getData(), raw->getSize());
    if (keepPixels)
        r.pixels.assign(raw->getData(), raw->getData() + raw->getSize());
    std::lock_guard<std::mutex> g(mutex_);
    tiles_.push_back(std::move(r));
    return true;
}

bool RecordingOutput::saveRawTileFor(vd_zoom_tile_base* position, vd_raw_tile* raw) {
    if (!position)
        return false;
    return saveRawTile(position->getX(), position->getY(), position->getZ(), raw);
}

// finished_ is set even when errors exist; the result is then false.
bool RecordingOutput::finish() {
    if (!live("finish"))
        return false;
    finished_ = true;
    return !errors_.has();
}

// Uses note rather than live, so every abort appears in calls, repeats too.
void RecordingOutput::abort() {
    note("abort");
    aborted_ = true;
}

void RecordingOutput::setLevelSource(int level, int, vd_raw_tile* tables) {
    if (!live("setLevelSource") || !tables || !tables->getData())
        return;
    std::lock_guard<std::mutex> g(mutex_);
    // A later call for the same level replaces the earlier bytes.
    levelTables_[level].assign(tables->getData(), tables->getData() + tables->getSize());
}

std::map<int, std::vector<uint8_t>> RecordingOutput::levelTables() const {
    std::lock_guard<std::mutex> g(mutex_);
    return levelTables_;
}
void RecordingOutput::setSourceInfo(vd_refcount*) { live("setSourceInfo"); }

void RecordingOutput::setBaseLayer(vd_zoom_layer* level) {
    if (live("setBaseLayer")) {
        std::lock_guard<std::mutex> g(mutex_);
        baseLayer_ = level;
    }
}

bool RecordingOutput::open(const std::string&, const std::string&) { return live("open"); }
void RecordingOutput::setUseSaverThreads(bool) { live("setUseSaverThreads"); }
bool RecordingOutput::acceptsRawTiles() { return live("acceptsRawTiles") && acceptRaw; }
bool RecordingOutput::acceptsYCbCrTiles() { return live("acceptsYCbCrTiles"); }
void RecordingOutput::setTileCompression(int) { live("setTileCompression"); }

void RecordingOutput::setSubsampling(int mode) {
    if (live("setSubsampling")) {
        std::lock_guard<std::mutex> g(mutex_);
        subsampling_ = mode;
    }
}

int RecordingOutput::getSubsampling() {
    std::lock_guard<std::mutex> g(mutex_);
    return subsampling_;
}

void RecordingOutput::addError(const std::string& text) {
    note("addError");
    errors_.add(text);
}

void RecordingOutput::setDescription(const std::string&) { live("setDescription"); }

int RecordingOutput::getColorspace() {
    std::lock_guard<std::mutex> g(mutex_);
    return colorspace_;
}

void RecordingOutput::setColorspace(int colorspace) {
    if (live("setColorspace")) {
        std::lock_guard<std::mutex> g(mutex_);
        colorspace_ = colorspace;
    }
}

std::vector<RecordedTile> RecordingOutput::tiles() const {
    std::lock_guard<std::mutex> g(mutex_);
    return tiles_;
}

std::vector<std::string> RecordingOutput::calls() const {
    std::lock_guard<std::mutex> g(mutex_);
    return calls_;
}

// Counts recorded entries only: refused saves and already-saved tiles never reach tiles_.
int RecordingOutput::timesSaved(int x, int y, int z) const {
    std::lock_guard<std::mutex> g(mutex_);
    int n = 0;
    for (const RecordedTile& t : tiles_)
        n += (t.x == x && t.y == y && t.z == z) ? 1 : 0;
    return n;
}

std::string RecordingOutput::errorText() const {
    std::string text;
    errors_.copyTo(text);
    return text;
}
