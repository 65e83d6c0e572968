#include "formats/lvx_output.h"

#include <cstdio>
#include <strings.h>

#include "core/imagecontainer.h"
#include "core/text.h"
#include "engine/engine_threads.h"
#include "engine/zoom_layer.h"
#include "engine/zoom_tile.h"
#include "platform/threads.h"

namespace {

// Whether the file can index every written level of the chain from base down: no level
// with more tiles than a directory takes, and the indexes of all levels, which the writer
// holds until the file is complete, within half the machine's memory. Checked before any
// index is made; *why says what does not fit.
bool tileIndexesFit(const vd_zoom_layer* base, std::string* why) {
    int64_t total = 0;
    for (const vd_zoom_layer* level = base; level; level = level->getNextLevel()) {
        if (level->isSkipLevel())
            continue;
        const int64_t tiles = int64_t(level->getColumns()) * level->getRows();
        if (tiles > vd_svs_saver::kMaxDirectoryTiles) {
            const vd_size s = level->getImageSize();
            *why = formatText("A level of %d x %d pixels has %lld tiles, more than a pyramid "
                              "file's level holds\n",
                              s.width, s.height, (long long)tiles);
            return false;
        }
        total += tiles;
    }
    const uint64_t memory = vd_platform::physicalMemoryBytes();
    const uint64_t need = uint64_t(total) * uint64_t(vd_svs_saver::kIndexBytesPerTile);
    if (memory != 0 && need > memory / 2) {
        *why = formatText("The pyramid's %lld tiles need %llu MB of tile index, more than "
                          "this machine can hold\n",
                          (long long)total, (unsigned long long)(need >> 20));
        return false;
    }
    return true;
}

}  // namespace

vd_zoomoutput_svs::~vd_zoomoutput_svs() {
    // A run that neither finished nor aborted leaves no half-written file behind.
    if (writer_ || file_)
        abort();
}

void vd_zoomoutput_svs::fail(const std::string& text) {
    std::lock_guard<std::mutex> guard(errorMutex_);
    error_ = true;
    if (!text.empty()) {
        if (!errorText_.empty() && errorText_.back() != '\n')
            errorText_ += '\n';
        errorText_ += text;
    }
}

bool vd_zoomoutput_svs::failureRecorded() {
    std::lock_guard<std::mutex> guard(errorMutex_);
    return error_;
}

void vd_zoomoutput_svs::copyOwnErrors(std::string& out) {
    std::lock_guard<std::mutex> guard(errorMutex_);
    out = errorText_;
}

void vd_zoomoutput_svs::addError(const std::string& text) {
    abort();
    std::lock_guard<std::mutex> guard(errorMutex_);
    error_ = true;
    if (!errorText_.empty())
        errorText_ += '\n';
    errorText_ += text;
}

void vd_zoomoutput_svs::setDescription(const std::string& text) {
    if (writer_)
        writer_->setDescription(text);
}

void vd_zoomoutput_svs::setTag(int tag, const std::string& text) {
    if (writer_)
        writer_->setAsciiTag(tag, text);
}

void vd_zoomoutput_svs::setResolution(double magnification, double micrometresPerPixel) {
    vd_zoomoutput_base::setResolution(magnification, micrometresPerPixel);
    if (writer_)
        writer_->setMagnificationAndMPP(magnification, micrometresPerPixel);
}

void vd_zoomoutput_svs::setLevelSource(int level, int quality, vd_raw_tile* tables) {
    quality_ = quality;
    if (tables && !sourceTables_) {
        vd_ptr<vd_raw_tile> copy;
        if (tables->clone(&copy)) {
            sourceTables_ = copy;
            tablesSampling_ = vd_svs_saver::tablesSamplingOf(copy->getData(), copy->getSize());
        }
    }
    if (writer_ && sourceTables_)
        writer_->setTablesSource(level, sourceTables_.get());
}

bool vd_zoomoutput_svs::takesJpegCoding(const uint8_t* data, uint32_t length) {
    if (compression_ != kCompressionJpeg)
        return false;
    // Every directory states one coding for its JPEG tiles, the one the writer encodes
    // with. Until the source's tables are given, the tile stands for them: a copying run
    // gives its first tile's.
    const int layout = vd_svs_saver::directoryLayoutOf(colorspace_);
    const int tablesSampling =
        sourceTables_ ? tablesSampling_ : vd_svs_saver::tablesSamplingOf(data, length);
    return vd_svs_saver::jpegCodingFits(
        data, length, layout, vd_svs_saver::storedSubsamplingOf(layout, subsampling_, tablesSampling));
}

bool vd_zoomoutput_svs::openWriter(bool lvxMode) {
    if (!createFile())
        return false;
    vd_ptr<vd_svs_saver> writer;
    if (!createSvsSaver(file_.get(), &writer)) {
        closeAndDelete();
        return false;
    }
    // The job list counts as the engine's saver queue: the loaders hold back while it is
    // long, as they do for the saver threads, instead of decoding far ahead of one slow
    // writer thread.
    if (threads_) {
        writer->setWaitingReport(
            [threads = threads_](int waiting) { threads->reportWaitingSaveJobs(waiting); });
        // A write that failed for good (a full disk) stops the run as a cancel does, as
        // the savers of tile files do: no tile read after it could be written.
        writer->setWriteStopReport([threads = threads_] { threads->cancel(); });
    }
    writer_ = writer.get();
    writer_->setCompression(compression_);
    writer_->setOutputFlag(0);
    writer_->setOptimizedHuffman(getOptimizedHuffman());
    writer_->setLVXMode(lvxMode);
    writer_->setMagnificationAndMPP(magnification_, micrometresPerPixel_);
    if (sourceTables_)
        writer_->setTablesSource(0, sourceTables_.get());
    return true;
}

void vd_zoomoutput_svs::setBaseLayer(vd_zoom_layer* base) {
    if (!base)
        return;
    const vd_size tile = base->getTileSize();
    tileWidth_ = tile.width;
    tileHeight_ = tile.height;
    if (!writer_)
        return;
    std::string why;
    if (!tileIndexesFit(base, &why)) {
        fail(why);
        return;
    }
    writer_->setTileSize(tile.width, tile.height);
    writer_->setSubsampling(subsampling_);
    writer_->setSampleLayout(colorspace_);
    const vd_size size = base->getImageSize();
    if (!writer_->beginTiledImage(size.width, size.height, base->getLevelIndex(),
                                  base->getQuality(), sourceTables_.get())) {
        fail("Failed to describe the pyramid's base level\n");
        return;
    }
    // The thumbnail level: the first one that fits a 1024 x 768 view or stands alone. Only
    // the classic form stores it; the choice is still made the same way.
    bool thumbnailChosen = false;
    const vd_zoom_layer* previous = base;
    for (vd_zoom_layer* level = base; level; level = level->getNextLevel()) {
        if (level->isSkipLevel())
            continue;
        const vd_size s = level->getImageSize();
        if (!thumbnailChosen) {
            const vd_zoom_layer* pick = nullptr;
            if (level->getColumns() == 1 && level->getRows() == 1)
                pick = level;
            else if ((s.width >= 1024 && s.height < 768) || (s.width < 1024 && s.height >= 768))
                pick = level;
            else if (s.width < 1024 && s.height < 768)
                pick = previous;
            if (pick) {
                thumbnailChosen = true;
                const vd_size ps = pick->getImageSize();
                writer_->addThumbnail(pick->getLevelIndex(), ps.width, ps.height,
                                      pick->getColumns(), pick->getRows(), 75);
            }
        }
        if (level != base &&
            !writer_->addLevel(level->getLevelIndex(), s.width, s.height, level->getQuality(),
                               sourceTables_.get())) {
            fail("Failed to describe a pyramid level\n");
            return;
        }
        previous = level;
    }
}

// ---- LVX --------------------------------------------------------------------------------

std::string vd_zoomoutput_lvx::lvxFileName(const std::string& path) {
    if (path.size() > 4 && ::strcasecmp(path.c_str() + path.size() - 4, ".lvx") == 0)
        return path;
    return path + ".lvx";
}

bool vd_zoomoutput_lvx::open(const std::string& path, const std::string&) {
    fileName_ = lvxFileName(path);
    return openWriter(true);
}

int vd_zoomoutput_lvx::getOutputType() {
    if (compression_ == kCompressionPng)
        return kOutputLvxPng;
    if (compression_ == kCompressionOther)
        return 14;
    return kOutputLvx;
}

bool createLvxOutput(vd_ptr<vd_zoomoutput_base>* out, vd_engine_threads& threads) {
    return vd_createInto<vd_zoomoutput_lvx>(out, &threads);
}

bool createLvxOutput(vd_ptr<vd_zoomoutput_base>* out) {
    return vd_createInto<vd_zoomoutput_lvx>(out, nullptr);
}
