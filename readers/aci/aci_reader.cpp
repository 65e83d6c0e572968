#include "readers/aci/aci_reader.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <new>

#include "core/rect.h"
#include "core/global.h"
#include "core/stream.h"
#include "platform/checked.h"
#include "readers/jpeg/jpeg_reader.h"
#include "readers/png/png_reader.h"
#include "readers/simple/bmp_reader.h"
#include "readers/tiff/tiff_reader.h"

namespace {

constexpr int32_t kTileSide = 256;
// Descriptions list images, a few dozen bytes a line: anything near this is not one.
constexpr uint64_t kMaxDescriptionBytes = uint64_t(64) << 20;
// The longest side of a mosaic. Its pixels come from its images, but white around them
// costs nothing to describe: two small images far apart make a mosaic as wide as offsets
// go. Outputs that read the mosaic in strips hold rows of its full width (768 MiB for a
// strip of tile height at this width), and the level chain holds tiles along its edges.
// The widest slides scanned are a few hundred thousand pixels.
constexpr int64_t kMaxMosaicSide = int64_t(1) << 20;
// Tile listings of entries, over all tiles: a mosaic of 250 000 tiles of 256 x 256 pixels
// (16 gigapixels) with every tile showing 16 images stays below. Beyond, the index alone
// would take memory without bound. Tiles that entries cover before later ones are taken
// off again are counted too, so that indexing takes bounded time (a few seconds).
constexpr int64_t kMaxTileListings = int64_t(4) << 20;
constexpr int64_t kMaxTilesCovered = int64_t(32) << 20;
// Entries a tile's list is searched for images a new one covers. Longer lists are lists of
// small images, which cost little to decode again.
constexpr size_t kCoverSearch = 64;
// Pixels that tiles whose entries do not fit the bound together may decode, in all, as a
// multiple of the bound: such a tile decodes all of them every time, so a few tiles where
// large images meet are fine, a stack of them over a whole area is not.
constexpr int64_t kRedecodeBounds = 16;

// A line for the job's messages when a sink is set, else for the standard error stream.
void report(vd_logoutput_base* log, int level, const std::string& text) {
    if (log)
        log->log(level, text.c_str());
    else
        std::fputs(text.c_str(), stderr);
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The next run of digits at or after *pos, as a number; 0 when there is none. False when it
// does not fit 32 bits.
bool nextNumber(const std::string& text, size_t* pos, int32_t* value) {
    size_t i = *pos;
    while (i < text.size() && !isDigit(text[i]))
        ++i;
    int32_t v = 0;
    for (; i < text.size() && isDigit(text[i]); ++i)
        if (!vd_platform::checkedMul(v, 10, &v) || !vd_platform::checkedAdd(v, text[i] - '0', &v))
            return false;
    *pos = i;
    *value = v;
    return true;
}

bool readWholeFile(const std::string& path, std::string* out, vd_logoutput_base* log) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (uint64_t(st.st_size) > kMaxDescriptionBytes) {
        report(log, 0, "Mosaic description " + path + " is larger than 64 MiB\n");
        return false;
    }
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    out->assign(size_t(st.st_size), '\0');
    const size_t got = out->empty() ? 0 : std::fread(out->data(), 1, out->size(), f);
    std::fclose(f);
    return got == out->size();
}

// The entry image's path: the description's folder and the name, whose "\" separators
// (descriptions written on Windows) become "/".
std::string entryPath(const std::string& folder, std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    return folder.empty() ? name : folder + "/" + name;
}

// Decodes the whole entry image as RGB. Readers that deliver some layouts only in their own
// format (a grey PNG) are converted afterwards.
bool decodeEntry(const std::string& path, vd_ptr<imageContainer>* out) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        vd_ptr<vd_loader_base> loader;
        if (!openACIEntryImage(path, &loader))
            return false;
        vd_ptr<imageContainer> image;
        image.attach(newImageContainer());
        if (!image)
            return false;
        int format = kPixelRGB;
        if (attempt == 1) {
            vd_ptr<vd_FileInfo> info;
            if (!loader->getFileInfo(&info) || !info)
                return false;
            format = info->getPixelFormat();
            if (format == kPixelRGB || format < 0)
                return false;
        }
        if (!loader->loadImage(image.get(), format))
            continue;
        if (image->getType() != kPixelRGB && !image->convertToType(kPixelRGB))
            return false;
        *out = image;
        return true;
    }
    return false;
}

// The part of tile (col, row) that an entry covers; empty when it covers none.
vd_rect partInTile(const vd_ACIEntry& e, int64_t col, int64_t row) {
    const vd_rect tile{int32_t(col * kTileSide), int32_t(row * kTileSide), kTileSide, kTileSide};
    vd_rect part{e.x, e.y, e.width, e.height};
    if (!vd_rect::intersect(tile, &part))
        return {};
    return part;
}

// Whether [first, last) holds fewer than n listings, counting no further.
bool shorterThan(vd_ACITileIndex::iterator first, vd_ACITileIndex::iterator last, size_t n) {
    for (size_t counted = 0; first != last; ++first)
        if (++counted >= n)
            return false;
    return true;
}

bool contains(const vd_rect& outer, const vd_rect& inner) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.right() <= outer.right() &&
           inner.bottom() <= outer.bottom();
}

// Lists every entry with each tile of the grid it shows in, in file order. An entry is left
// off a tile where it covers nothing, and taken off again where a later entry covers all it
// showed there: later entries paint over earlier ones, so the tile is the same without it
// and it is never decoded for it. False, with the reason, for an index that cannot be
// served in bounded memory and time.
bool indexTiles(const std::vector<vd_ACIEntry>& entries, vd_size_pair grid, int64_t bound,
                vd_ACITileIndex* index, std::string* why) {
    index->clear();
    int64_t listings = 0;
    int64_t covered = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const vd_ACIEntry& e = entries[i];
        const int64_t lastRow = std::min<int64_t>((int64_t(e.y) + e.height) / kTileSide,
                                                  int64_t(grid.height) - 1);
        const int64_t lastCol = std::min<int64_t>((int64_t(e.x) + e.width) / kTileSide,
                                                  int64_t(grid.width) - 1);
        covered += (lastRow - e.y / kTileSide + 1) * (lastCol - e.x / kTileSide + 1);
        if (covered > kMaxTilesCovered) {
            *why = "its images cover more than " + std::to_string(kMaxTilesCovered) +
                   " tiles in all";
            return false;
        }
        for (int64_t row = e.y / kTileSide; row <= lastRow; ++row)
            for (int64_t col = e.x / kTileSide; col <= lastCol; ++col) {
                const vd_rect part = partInTile(e, col, row);
                if (part.isEmpty())
                    continue;
                const std::pair<int32_t, int32_t> key{int32_t(row), int32_t(col)};
                auto [first, last] = index->equal_range(key);
                if (part == vd_rect{int32_t(col * kTileSide), int32_t(row * kTileSide),
                                    kTileSide, kTileSide}) {
                    listings -= int64_t(std::distance(first, last));
                    last = index->erase(first, last);
                } else if (shorterThan(first, last, kCoverSearch + 1)) {
                    for (auto it = first; it != last;) {
                        if (contains(part, partInTile(entries[size_t(it->second)], col, row))) {
                            it = index->erase(it);
                            --listings;
                        } else {
                            ++it;
                        }
                    }
                }
                index->emplace_hint(last, key, int32_t(i));
                ++listings;
            }
        if (listings > kMaxTileListings) {
            *why = "its images are listed with more than " + std::to_string(kMaxTileListings) +
                   " tiles in all";
            return false;
        }
    }

    // Tiles whose entries the bound cannot hold together decode them all again each time.
    int64_t redecoded = 0;
    int64_t crowded = 0;
    for (auto it = index->begin(); it != index->end();) {
        const auto last = index->upper_bound(it->first);
        int64_t count = 0;
        int64_t pixels = 0;
        for (; it != last; ++it) {
            const vd_ACIEntry& e = entries[size_t(it->second)];
            ++count;
            pixels += int64_t(e.width) * e.height;
        }
        if (count > 2 && pixels > bound) {
            ++crowded;
            redecoded += pixels;
        }
    }
    if (redecoded > kRedecodeBounds * bound) {
        *why = std::to_string(crowded) + " of its tiles each show images of more than " +
               std::to_string(bound) + " decoded pixels in all, which would be decoded again " +
               "for each of them";
        return false;
    }
    return true;
}
}  // namespace

// ---------------------------------------------------------------------------------------
// File info

void vd_ACIFileInfo::getLevelSizes(std::vector<vd_size_pair>* out) {
    if (out)
        *out = levelSizes;
}

void vd_ACIFileInfo::getImageSize(vd_size_pair* out) {
    if (out)
        *out = {width, height};
}

void vd_ACIFileInfo::getPixelFormats(std::set<int>* out) {
    if (out)
        *out = pixelFormats;
}

void vd_ACIFileInfo::getTileSize(vd_size_pair* out) {
    if (out)
        *out = tileSize;
}

// ---------------------------------------------------------------------------------------
// Paths and entry images

std::string directoryOfPath(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool openACIEntryImage(const std::string& path, vd_ptr<vd_loader_base>* out) {
    const size_t dot = path.rfind('.');
    if (!out || dot == std::string::npos)
        return false;
    const std::string ext = path.substr(dot);
    auto is = [&ext](const char* e) { return strcasecmp(ext.c_str(), e) == 0; };
    bool (*create)(vd_stream*, vd_ptr<vd_loader_base>*) = nullptr;
    if (is(".bmp"))
        create = createBMPLoader;
    else if (is(".jpg") || is(".jpeg"))
        create = createJPEGLoader;
    else if (is(".png"))
        create = createPNGLoader;
    else if (is(".tif") || is(".tiff"))
        create = createTIFFLoader;
    else
        return false;
    vd_ptr<vd_stream> stream;
    if (openReadStream(path, &stream) != kStreamOk || !stream)
        return false;
    return create(stream.get(), out) && *out;
}

// ---------------------------------------------------------------------------------------
// The description

bool parseACIFile(vd_ACIFileInfo* fileInfo, const std::string& path,
                  std::vector<vd_ACIEntry>* entries, vd_ACITileIndex* tileIndex, bool noIndex,
                  vd_logoutput_base* log, int64_t decodedPixelBound) {
    if (!fileInfo || !entries || (!noIndex && !tileIndex))
        return false;
    std::string text;
    if (!readWholeFile(path, &text, log))
        return false;
    const std::string folder = directoryOfPath(path);

    int64_t minX = INT64_MAX, minY = INT64_MAX, maxX = INT64_MIN, maxY = INT64_MIN;
    bool inLayer = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        size_t first = start;
        while (first < end && isBlank(text[first]))
            ++first;
        const std::string line = text.substr(first, end - first);
        start = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        if (strcasecmp(line.c_str(), "layer") == 0) {
            // Only the first layer of a description is read.
            if (inLayer)
                break;
            inLayer = true;
            continue;
        }
        const size_t dot = line.find('.');
        if (dot == std::string::npos)
            continue;
        size_t blank = dot;
        while (blank < line.size() && !isBlank(line[blank]))
            ++blank;
        if (blank == line.size())
            continue;
        const std::string name = line.substr(0, blank);
        vd_ACIEntry entry;
        entry.path = entryPath(folder, name);
        size_t pos = blank;
        if (!nextNumber(line, &pos, &entry.y) || !nextNumber(line, &pos, &entry.x)) {
            report(log, 1, "Skipping mosaic entry " + entry.path + ": its offset is too large\n");
            continue;
        }
        vd_ptr<vd_loader_base> loader;
        vd_ptr<vd_FileInfo> info;
        vd_size_pair size;
        if (!openACIEntryImage(entry.path, &loader) || !loader->getFileInfo(&info) || !info) {
            report(log, 1, "Skipping mosaic entry " + entry.path + ": it cannot be read as an image\n");
            continue;
        }
        info->getImageSize(&size);
        if (size.width <= 0 || size.height <= 0) {
            report(log, 1, "Skipping mosaic entry " + entry.path + ": it has no pixels\n");
            continue;
        }
        entry.width = size.width;
        entry.height = size.height;
        if (int64_t(size.width) * size.height > decodedPixelBound) {
            report(log, 0, "Mosaic " + path + " is refused: its image " + entry.path + " of " +
                               std::to_string(size.width) + " x " +
                               std::to_string(size.height) + " pixels is larger than the " +
                               std::to_string(decodedPixelBound) +
                               " decoded pixels the mosaic reader holds\n");
            entries->clear();
            return false;
        }
        minX = std::min<int64_t>(minX, entry.x);
        minY = std::min<int64_t>(minY, entry.y);
        maxX = std::max<int64_t>(maxX, int64_t(entry.x) + entry.width);
        maxY = std::max<int64_t>(maxY, int64_t(entry.y) + entry.height);
        entries->push_back(std::move(entry));
    }

    if (entries->empty()) {
        report(log, 0, "Mosaic description " + path + " lists no image that can be read\n");
        return false;
    }
    if (maxX == minX && maxY == minY)
        return false;
    const int64_t width = maxX - minX, height = maxY - minY;
    int64_t tiles = 0;
    if (width > INT32_MAX || height > INT32_MAX ||
        !vd_platform::checkedMul((width + kTileSide - 1) / kTileSide,
                                 (height + kTileSide - 1) / kTileSide, &tiles) ||
        tiles > INT32_MAX) {
        report(log, 0, "Mosaic " + path + " of " + std::to_string(width) + " x " +
                           std::to_string(height) + " pixels is larger than a pyramid can be\n");
        return false;
    }
    if (width > kMaxMosaicSide || height > kMaxMosaicSide) {
        report(log, 0, "Mosaic " + path + " is refused: it is " + std::to_string(width) + " x " +
                           std::to_string(height) + " pixels, and a side longer than " +
                           std::to_string(kMaxMosaicSide) +
                           " pixels cannot be served in bounded memory\n");
        return false;
    }
    vd_ACIFileInfo& fi = *fileInfo;
    fi.width = int32_t(width);
    fi.height = int32_t(height);
    fi.pixelFormat = kPixelRGB;
    fi.pixelFormats = {kPixelRGB, kPixelBGR};
    fi.tileSize = {kTileSide, kTileSide};
    fi.levelSizes = {{fi.width, fi.height}};
    const vd_size_pair grid{int32_t((width + kTileSide - 1) / kTileSide),
                            int32_t((height + kTileSide - 1) / kTileSide)};
    fi.tileCounts = {grid};
    fi.lastTileSizes = {{fi.width % kTileSide ? fi.width % kTileSide : kTileSide,
                         fi.height % kTileSide ? fi.height % kTileSide : kTileSide}};
    fi.totalTiles = tiles;
    fi.valid = true;
    std::string why;
    for (vd_ACIEntry& e : *entries) {
        e.x = int32_t(e.x - minX);
        e.y = int32_t(e.y - minY);
    }
    if (noIndex)
        return true;
    if (!indexTiles(*entries, grid, decodedPixelBound, tileIndex, &why)) {
        report(log, 0, "Mosaic " + path + " is refused: " + why + "\n");
        tileIndex->clear();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// The tile reader

bool ACITileLoader::open() {
    vd_ptr<vd_global> global;
    if (getGlobal(&global) && global)
        global->getLogOutput(&log_);
    entries_.clear();
    info_.tileSize = {kTileSide, kTileSide};
    if (path_.empty())
        return false;
    folder_ = directoryOfPath(path_);
    try {
        return parseACIFile(&info_, path_, &entries_, &tileIndex_, false, log_.get(), bound_);
    } catch (const std::bad_alloc&) {
        report(log_.get(), 0, "Out of memory reading mosaic description " + path_ + "\n");
        entries_.clear();
        tileIndex_.clear();
        return false;
    }
}

void ACITileLoader::getFocalPlanes(std::vector<int>* out, vd_imageKey key) {
    if (out)
        out->clear();
}

void ACITileLoader::getResolution(double* x, double* y, vd_imageKey key) {
    if (x)
        *x = 0.0;
    if (y)
        *y = 0.0;
}

void ACITileLoader::getTileSize(vd_size_pair* out, vd_imageKey key) {
    if (out)
        *out = {kTileSide, kTileSide};
}

void ACITileLoader::getLevelSizes(std::vector<vd_size_pair>* out, vd_imageKey key) {
    if (out)
        *out = info_.levelSizes;
}

void ACITileLoader::getLevelTileCounts(vd_size_pair* out, int level, vd_imageKey key) {
    if (out)
        *out = level == 0 && !info_.tileCounts.empty() ? info_.tileCounts[0] : vd_size_pair{};
}

void ACITileLoader::getLevelSize(vd_size_pair* out, int level, vd_imageKey key) {
    if (out)
        *out = level == 0 && !info_.levelSizes.empty() ? info_.levelSizes[0] : vd_size_pair{};
}

int ACITileLoader::getTotalTileCount(vd_imageKey key) {
    return int(info_.totalTiles);
}

bool ACITileLoader::isValidTile(int x, int y, int level, vd_imageKey key) {
    if (level != 0 || tileIndex_.empty() || info_.tileCounts.empty() ||
        !singleImageKeyAccepted(key))
        return false;
    const vd_size_pair grid = info_.tileCounts[0];
    return x >= 0 && y >= 0 && x < grid.width && y < grid.height;
}

bool ACITileLoader::decodedImage(int32_t index, vd_ptr<imageContainer>* out) {
    std::lock_guard<std::mutex> guard(lock_);
    vd_ACIEntry& e = entries_[size_t(index)];
    if (!e.image) {
        vd_ptr<imageContainer> image;
        bool decoded = false;
        try {
            decoded = decodeEntry(e.path, &image);
        } catch (const std::bad_alloc&) {
            decoded = false;
        }
        if (!decoded) {
            report(log_.get(), 0, "Unable to load tile " + e.path + "\r\n");
            return false;
        }
        if (image->getWidth() > 0 && image->getHeight() > 0) {
            e.image = image;
            decoded_.push_back(index);
            pixels_ += int64_t(e.width) * e.height;
            // At once, not after the tile: a tile showing many images holds only what the
            // bound lets it.
            keepWithinBound();
        }
        *out = image;
        return true;
    }
    *out = e.image;
    return true;
}

void ACITileLoader::keepWithinBound() {
    // The two most recent images stay whatever their size: a tile may need both.
    while (decoded_.size() > 2 && pixels_ > bound_) {
        vd_ACIEntry& e = entries_[size_t(decoded_.front())];
        decoded_.pop_front();
        pixels_ -= int64_t(e.width) * e.height;
        // A thread still copying from it keeps its own reference.
        e.image = nullptr;
    }
}

bool ACITileLoader::loadTile(int x, int y, int level, vd_imageKey key, imageContainer* dst,
                             int pixelFormat) {
    if (!dst || !isValidTile(x, y, level, key))
        return false;
    // Composed in RGB, the layout every entry is decoded to, and converted at the end.
    if (!dst->create(kPixelRGB, kTileSide, kTileSide, false))
        return false;
    dst->fill(255);
    const vd_rect tile{x * kTileSide, y * kTileSide, kTileSide, kTileSide};
    const auto [first, last] = tileIndex_.equal_range({y, x});
    for (auto it = first; it != last; ++it) {
        const vd_ACIEntry& e = entries_[size_t(it->second)];
        vd_ptr<imageContainer> image;
        if (!decodedImage(it->second, &image))
            return false;
        vd_rect common{e.x, e.y, e.width, e.height};
        if (!vd_rect::intersect(tile, &common))
            continue;
        if (!dst->copyRegionFrom(image.get(), common.x - e.x, common.y - e.y, common.x - tile.x,
                                 common.y - tile.y, common.width, common.height)) {
            // The image no longer has the size it had when the description was read.
            report(log_.get(), 0, "Unable to load tile " + e.path + "\r\n");
            return false;
        }
    }
    return pixelFormat == kPixelRGB || dst->convertToType(pixelFormat);
}

int64_t ACITileLoader::decodedPixels() {
    std::lock_guard<std::mutex> guard(lock_);
    return pixels_;
}

std::vector<int32_t> ACITileLoader::decodedEntries() {
    std::lock_guard<std::mutex> guard(lock_);
    return {decoded_.begin(), decoded_.end()};
}

// ---------------------------------------------------------------------------------------
// Factories

bool openACITileLoader(const std::string& path, vd_ptr<ACITileLoader>* out,
                       int64_t decodedPixelBound) {
    if (path.empty() || !out)
        return false;
    vd_ptr<ACITileLoader> loader(new (std::nothrow) ACITileLoader(path, decodedPixelBound));
    if (!loader || !loader->open())
        return false;
    *out = loader;
    return true;
}

bool openACITileLoader(const std::string& path, vd_ptr<vd_tileloader_base>* out) {
    vd_ptr<ACITileLoader> loader;
    if (!out || !openACITileLoader(path, &loader))
        return false;
    *out = vd_ptr<vd_tileloader_base>(loader.get());
    return true;
}
