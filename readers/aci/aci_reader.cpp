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
                  vd_logoutput_base* log) {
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
    for (vd_ACIEntry& e : *entries) {
        e.x = int32_t(e.x - minX);
        e.y = int32_t(e.y - minY);
    }
    if (noIndex)
        return true;
    for (size_t i = 0; i < entries->size(); ++i) {
        const vd_ACIEntry& e = (*entries)[i];
        // Both ends included: an entry that ends on a tile edge is also listed with the
        // tile after it, where it covers nothing.
        for (int64_t row = e.y / kTileSide; row <= (int64_t(e.y) + e.height) / kTileSide; ++row)
            for (int64_t col = e.x / kTileSide; col <= (int64_t(e.x) + e.width) / kTileSide; ++col)
                tileIndex->emplace(std::make_pair(int32_t(row), int32_t(col)), int32_t(i));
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
        return parseACIFile(&info_, path_, &entries_, &tileIndex_, false, log_.get());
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

bool ACITileLoader::decodedImage(int32_t index, vd_ptr<imageContainer>* out, bool* decodedNow) {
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
            *decodedNow = true;
        }
        *out = image;
        return true;
    }
    *out = e.image;
    return true;
}

void ACITileLoader::keepWithinBound() {
    std::lock_guard<std::mutex> guard(lock_);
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
    bool decodedNow = false;
    bool ok = true;
    const auto [first, last] = tileIndex_.equal_range({y, x});
    for (auto it = first; ok && it != last; ++it) {
        const vd_ACIEntry& e = entries_[size_t(it->second)];
        vd_ptr<imageContainer> image;
        if (!decodedImage(it->second, &image, &decodedNow)) {
            ok = false;
            break;
        }
        vd_rect common{e.x, e.y, e.width, e.height};
        if (!vd_rect::intersect(tile, &common))
            continue;
        if (!dst->copyRegionFrom(image.get(), common.x - e.x, common.y - e.y, common.x - tile.x,
                                 common.y - tile.y, common.width, common.height)) {
            // The image no longer has the size it had when the description was read.
            report(log_.get(), 0, "Unable to load tile " + e.path + "\r\n");
            ok = false;
        }
    }
    if (decodedNow && decodedPixels() > bound_)
        keepWithinBound();
    if (!ok)
        return false;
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

bool openACITileLoader(const std::string& path, vd_ptr<ACITileLoader>* out) {
    if (path.empty() || !out)
        return false;
    vd_ptr<ACITileLoader> loader(new (std::nothrow) ACITileLoader(path));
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
