#include "formats/lumivex_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "codecs/jpeg_tile_check.h"
#include "core/imagecontainer.h"
#include "core/rawtile.h"
#include "core/stream.h"
#include "core/text.h"
#include "engine/engine_threads.h"
#include "engine/zoom_layer.h"
#include "engine/zoom_tile.h"
#include "platform/files.h"

namespace {

// Grey tiles come from grey sources (colour space 6); JPEG and PNG both hold them as they
// are, so they are written rather than refused.
bool isTileFolderType(int type) {
    return type == kPixelYCbCr || type == kPixelRGB || type == kPixelRGBA || type == kPixelGrey;
}

bool hasPixels(const vd_image_container_base* c) {
    return c && c->isAllocated() && c->getWidth() > 0 && c->getHeight() > 0;
}

}  // namespace

std::string lumivexImageProperties(int width, int height, int64_t numTiles, int tileSize) {
    return formatText(
        "<IMAGE_PROPERTIES WIDTH=\"%d\" HEIGHT=\"%d\" NUMTILES=\"%lld\" NUMIMAGES=\"1\" "
        "VERSION=\"1.8\" TILESIZE=\"%d\" />",
        width, height, static_cast<long long>(numTiles), tileSize);
}

bool rawTileMatchesCompression(const vd_raw_tile* raw, int compression) {
    if (!raw || !raw->isValid())
        return false;
    const uint8_t* b = raw->getData();
    const uint32_t n = raw->getSize();
    if (compression == kCompressionPng) {
        static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
        return raw->getType() == kCompressionPng && n >= 8 &&
               std::memcmp(b, kSignature, 8) == 0;
    }
    if (compression == kCompressionJpeg)
        return raw->getType() == kCompressionJpeg && n >= 4 && b[0] == 0xFF && b[1] == 0xD8;
    return false;
}

// ---- vd_lumivex_output ------------------------------------------------------------------

vd_lumivex_output::vd_lumivex_output(vd_engine_threads& threads) : threads_(threads) {}
vd_lumivex_output::~vd_lumivex_output() = default;

bool createLumivexOutput(vd_ptr<vd_zoomoutput_base>* out, vd_engine_threads& threads) {
    return vd_createInto<vd_lumivex_output>(out, threads);
}

bool createLumivexOutput(vd_ptr<vd_zoomoutput_base>* out) {
    return createLumivexOutput(out, engineThreads());
}

void vd_lumivex_output::fail(const std::string& text) {
    if (errors_.add(text))
        std::fputs(text.c_str(), stderr);
}

void vd_lumivex_output::setLevelSource(int, int quality, vd_raw_tile*) { quality_ = quality; }

void vd_lumivex_output::setSourceInfo(vd_refcount* source) { sourceInfo_ = source; }

void vd_lumivex_output::setTileCompression(int compression) {
    tileCompression_ = compression == kCompressionPng ? kCompressionPng : kCompressionJpeg;
}

int vd_lumivex_output::getOutputType() {
    return tileCompression_ == kCompressionPng ? kOutputFolderPng : kOutputFolder;
}

void vd_lumivex_output::setBaseLayer(vd_zoom_layer* level) {
    baseLevel_ = level;
    if (!level)
        return;
    level->setCropEdgeTilesAll(true);
    level->setPadEdgeTilesAll(false);
    quality_ = level->getQuality();
}

bool vd_lumivex_output::isQueueFull() {
    return useSaverThreads_ && threads_.queuedSaveJobs() > kQueueFullAbove;
}

// ---- names ------------------------------------------------------------------------------

int vd_lumivex_output::getTileGroup(int x, int y, int z) const {
    for (const vd_zoom_layer* l = baseLevel_.get(); l; l = l->getNextLevel())
        if (l->getLevelIndex() == z)
            return l->tileGroupIndex(x, y);
    return 0;
}

std::string vd_lumivex_output::getTileFileName(int x, int y, int z) const {
    return formatText(tileCompression_ == kCompressionPng ? "/%d-%d-%d.png" : "/%d-%d-%d.jpg",
                      z, x, y);
}

std::string vd_lumivex_output::getTileGroupPath(int group) const {
    return outputFolder_ + formatText("/TileGroup%d", group);
}

// ---- open -------------------------------------------------------------------------------

bool vd_lumivex_output::open(const std::string& path, const std::string&) {
    return makeOutputFolder(path);
}

bool vd_lumivex_output::makeOutputFolder(const std::string& path) {
    outputFolder_.clear();
    createdGroups_.clear();
    if (path.empty()) {
        fail("No output folder given\n");
        return false;
    }

    std::string folder;
    if (path[0] == '/') {
        folder = path;
    } else {
        std::vector<char> buffer(512);
        while (!::getcwd(buffer.data(), buffer.size())) {
            if (errno != ERANGE) {
                std::fputs("Unable to get current directory", stderr);
                errors_.add("");
                return false;
            }
            buffer.resize(buffer.size() + 256);
        }
        folder = std::string(buffer.data()) + "/" + path;
    }
    // "out/" and "out" name the same folder; keep tile paths free of doubled separators.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();

    if (::mkdir(folder.c_str(), 0777) != 0) {
        const int e = errno;
        // An existing folder is reused; an existing file of that name is not a folder and
        // every tile under it would fail.
        if (!(e == EEXIST && vd_platform::isFolder(folder))) {
            switch (e) {
            case EPERM:
            case EACCES:
            case EROFS:
                errors_.add("File system is read-only or doesn allow folder creation\n");
                break;
            case ENOMEM:
                errors_.add("Out of memory\n");
                break;
            case ENOSPC:
                errors_.add(formatText("Insufficient space to create folder %s\n", folder.c_str()));
                break;
            default:
                errors_.add(
                    formatText("Unknown error trying to create folder %s\n", folder.c_str()));
                break;
            }
            return false;
        }
    }
    outputFolder_ = folder;
    std::printf("Lumivex to folder name \"%s\"\n", outputFolder_.c_str());
    std::fflush(stdout);
    return !errors_.has();
}

bool vd_lumivex_output::requireFolder() {
    if (!outputFolder_.empty())
        return true;
    // Without a folder every path would hang off the root of the file system. The reason
    // (a folder that could not be made) is normally in the error text already.
    std::string text;
    if (errors_.copyTo(text).empty())
        fail("Output folder is not open\n");
    else
        errors_.add("");
    return false;
}

std::string vd_lumivex_output::tileGroupPathFor(int x, int y, int z) {
    if (outputFolder_.empty())
        return {};
    const int group = getTileGroup(x, y, z);
    std::string path = getTileGroupPath(group);
    if (!createdGroups_.count(group)) {
        // Not checked here: a group folder that could not be made shows up as tile files
        // that cannot be created, and those are reported one by one.
        if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST)
            createdGroups_.insert(group);
    }
    return path;
}

// ---- tiles ------------------------------------------------------------------------------

bool vd_lumivex_output::saveTile(vd_zoom_tile_base* tile) {
    if (!baseLevel_) {
        std::fputs("Unable to save tile as base layer is not set\n", stderr);
        errors_.add("");
        return false;
    }
    if (!tile) {
        fail("Passed NULL tile to saveTile\n");
        return false;
    }
    if (!requireFolder())
        return false;
    const int x = tile->getX(), y = tile->getY(), z = tile->getZ();
    const std::string folder = tileGroupPathFor(x, y, z);
    const int quality = baseLevel_->qualityOfLevel(z);
    // A tile that could not be written is in the error text; the level goes on with the
    // next tile either way.
    writeTile(tile, folder, quality);
    return true;
}

bool vd_lumivex_output::writeTile(vd_zoom_tile_base* tile, const std::string& folder,
                                  int quality) {
    if (tile->isSaved())
        return true;
    const int x = tile->getX(), y = tile->getY(), z = tile->getZ();

    vd_tile_saver job;
    job.path = folder + getTileFileName(x, y, z);
    job.compression = tileCompression_;
    job.quality = quality;
    job.colourSpace = 3;
    job.subsampling = kSubsamplingKeep;
    job.errorOutput = this;

    const int type = tile->getType();
    if (!isTileFolderType(type)) {
        fail(formatText("Unable to save tile %d-%d-%d of pixel type %d\n", z, x, y, type));
        return false;
    }
    if (type == kPixelYCbCr) {
        vd_container_ptr py, pcb, pcr;
        if (!tile->getContainer(&py, kPixelPlaneY) || !hasPixels(py.get())) {
            fail("Trying to save with empty container\n");
            return false;
        }
        tile->getContainer(&pcb, kPixelPlaneCb);
        tile->getContainer(&pcr, kPixelPlaneCr);
        if (!job.setYCbCrPayload(py.get(), pcb.get(), pcr.get())) {
            fail("Out of memory\n");
            return false;
        }
        job.getPayload()->setSubsampling(tile->getSubsampling());
        job.subsampling = subsampling_;
    } else {
        vd_container_ptr container;
        if (!tile->getContainer(&container, type) || !hasPixels(container.get())) {
            fail("Trying to save with empty container\n");
            return false;
        }
        if (!job.setContainerPayload(container.get())) {
            fail("Out of memory\n");
            return false;
        }
        job.colourSpace = colorspace_;
        job.subsampling = subsampling_;
    }

    if (useSaverThreads_)
        return pushJob(&job, true, tile);
    if (!writeJobNow(job))
        return false;
    tile->setSaved(true);
    return true;
}

bool vd_lumivex_output::pushJob(vd_tile_saver* job, bool mayStartSaver,
                                vd_zoom_tile_base* markSaved) {
    auto copy = std::make_unique<vd_tile_saver>(*job);
    // Marked inside the saver lock, so no saver ever holds a job whose tile is unmarked.
    threads_.pushSaveJob(std::move(copy), mayStartSaver, [markSaved] {
        if (markSaved)
            markSaved->setSaved(true);
    });
    return true;
}

bool vd_lumivex_output::writeJobNow(vd_tile_saver& job) {
    return threads_.runSaveJob(job);
}

// ---- raw tiles --------------------------------------------------------------------------

bool vd_lumivex_output::saveRawTile(int x, int y, int z, vd_raw_tile* raw) {
    return writeRawTile(x, y, z, raw, false);
}

bool vd_lumivex_output::saveRawTileFor(vd_zoom_tile_base* position, vd_raw_tile* raw) {
    if (!position || !raw || !baseLevel_)
        return false;
    return writeRawTile(position->getX(), position->getY(), position->getZ(), raw, true);
}

bool vd_lumivex_output::writeRawTile(int x, int y, int z, vd_raw_tile* raw, bool fallback) {
    if (!raw)
        return false;
    // The label and macro images of a slide have no place in the folder.
    if (z < 0)
        return true;
    if (!takesRawTilesOf(raw->getType()) || !rawTileMatchesCompression(raw, tileCompression_)) {
        // The file name promises one format; never write another format's bytes under it.
        // A level still holds the decoded tile and writes that instead.
        if (fallback)
            return false;
        if (!raw->isValid())
            fail("Error:Raw tile has no data!\n");
        else
            fail(formatText("Unable to save raw tile %d-%d-%d of compression %d as %s\n", z, x,
                            y, raw->getType(),
                            tileCompression_ == kCompressionPng ? "PNG" : "JPEG"));
        return false;
    }
    if (!requireFolder())
        return false;

    vd_tile_saver job;
    job.path = tileGroupPathFor(x, y, z) + getTileFileName(x, y, z);
    job.compression = kCompressionJpeg;
    job.quality = 50;
    job.colourSpace = 3;
    job.subsampling = kSubsamplingKeep;
    job.errorOutput = this;
    // A copied tile ends where its stream does: fill after it stays behind.
    const vd_ptr<vd_raw_tile> tile = jpegTileToItsEnd(raw);
    if (!job.setRawPayload(tile.get())) {
        fail("Out of memory\n");
        return false;
    }
    if (useSaverThreads_)
        return pushJob(&job, false, nullptr);
    return writeJobNow(job);
}

// ---- finish -----------------------------------------------------------------------------

bool vd_lumivex_output::finish() {
    // Viewers take a folder with ImageProperties.xml for a finished pyramid: a run that
    // failed anywhere (a tile, a level, the source) must not leave one.
    if (!errors_.has())
        writeImageProperties();
    // The levels hold this output and it holds the base level: letting go of the chain at
    // the end of the run is what lets both be freed.
    baseLevel_ = nullptr;
    return true;
}

void vd_lumivex_output::abort() { baseLevel_ = nullptr; }

void vd_lumivex_output::writeImageProperties() {
    const vd_zoom_layer* level = baseLevel_.get();
    while (level && level->isSkipLevel())
        level = level->getNextLevel();
    if (!level) {
        std::fputs("Unable to save XML file\n", stderr);
        errors_.add("");
        return;
    }
    if (!requireFolder())
        return;
    const std::string text =
        lumivexImageProperties(level->getImageSize().width, level->getImageSize().height,
                               level->countWrittenTiles(), level->getTileSize().width);
    const std::string path = outputFolder_ + "/ImageProperties.xml";
    // Written whole or not at all: a cut or empty file would pass for a finished pyramid.
    if (vd_platform::writeWholeFile(path, text.data(), text.size()) != 0)
        fail(formatText("Unable to save XML file %s\n", path.c_str()));
}
