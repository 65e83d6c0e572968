#include "formats/tiff_pyramid_writer.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "codecs/image_savers.h"
#include "codecs/tile_encoder.h"
#include "core/global.h"
#include "core/output.h"

using namespace vd_tiff_tag;
namespace T = vd_tiff_type;
using vd_platform::vd_scoped_lock;

namespace {

constexpr const char* kDefaultDescription = "Created by Veldran Services";
constexpr uint16_t kOrientation = 274, kPredictor = 317, kImageDepth = 32997;

std::string formatLine(const char* format, ...) {
    char buf[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

bool hasPixelData(vd_image_container_base* c) {
    return c && c->isAllocated() && c->getWidth() > 0 && c->getHeight() > 0;
}

bool encodable(int compression) {
    return compression == kCompressionNone || compression == kCompressionLzw ||
           compression == kCompressionJpeg || compression == kCompressionPng;
}

// Samples and bits of a stored layout; 0 samples for a layout without a TIFF form.
void layoutSamples(int layout, int* samples, int* bits) {
    switch (layout) {
    case kPixelYCbCr: case kPixelRGB: *samples = 3, *bits = 8; return;
    case kPixelRGBA: *samples = 4, *bits = 8; return;
    case kPixelGrey: *samples = 1, *bits = 8; return;
    case kPixelGrey16: *samples = 1, *bits = 16; return;
    case kPixelRGB48: *samples = 3, *bits = 16; return;
    default: *samples = 0, *bits = 0; return;
    }
}

// Chroma planes of an odd-sized edge tile can come one sample short of what the luma plane
// implies; the encoders need the full count, so the last row and column are repeated into
// a copy (the shared plane itself is never changed).
bool fullChroma(vd_image_container_base* y, int mode, vd_ptr<vd_image_container_base>* plane) {
    const int w = y->getWidth(), h = y->getHeight();
    const int cw = mode == 2 || mode == 4 ? (w + 1) / 2 : w;
    const int ch = mode == 3 || mode == 4 ? (h + 1) / 2 : h;
    vd_image_container_base* p = plane->get();
    if (!p || mode < 1 || mode > 4 || (p->getWidth() >= cw && p->getHeight() >= ch))
        return true;
    vd_ptr<vd_image_container_base> padded;
    if (!createImageContainer(&padded) ||
        !padded->create(p->getType(), std::max(cw, p->getWidth()), std::max(ch, p->getHeight()),
                        false) ||
        !padded->padFrom(p))
        return false;
    *plane = padded;
    return true;
}

}  // namespace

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

void vd_svs_saver::setThreadLimit(int limit) {
    threadLimit_ = std::clamp(limit, 0, kMaxThreads);
}

void vd_svs_saver::holdThreads(bool hold) {
    hold_.store(hold);
    if (!hold)
        workEvent_.signal();
}

int vd_svs_saver::getQueuedJobs() {
    vd_scoped_lock lock(queueLock_);
    return jobCount_;
}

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
    if (!tables || heldTables_)
        return;
    vd_ptr<vd_raw_tile> copy;
    if (tables->clone(&copy))
        heldTables_ = copy;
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

int vd_svs_saver::directoryLayout() const {
    switch (sampleLayout_) {
    case kPixelRGB: case kPixelRGBA: case kPixelGrey: case kPixelGrey16: case kPixelRGB48:
        return sampleLayout_;
    default:
        return kPixelYCbCr;
    }
}

int vd_svs_saver::storedSubsampling() const {
    // Colour JPEG tiles other than YCbCr are not subsampled: readers expect 1 x 1 there.
    if (directoryLayout() != kPixelYCbCr)
        return kSubsampling444;
    // "Keep the source's" has no single answer for a file: the TIFF default 2 x 2 is used,
    // which is also what the missing YCbCrSubSampling entry then says.
    return subsampling_ >= 1 && subsampling_ <= 4 ? subsampling_ : kSubsampling420;
}

// ---- geometry ---------------------------------------------------------------------------

void vd_svs_saver::prepareDirectory(vd_svs_ifdDir* dir, int level, int width, int height,
                                    int quality) {
    dir->setLevel(level);
    dir->setQuality(quality);
    dir->setColorCode(sampleLayout_);
    dir->setSampleLayout(directoryLayout());
    dir->setImageSize(width, height);
    if (tileWidth_ > 0 && tileHeight_ > 0)
        dir->setTileCounts(int32_t((int64_t(width) + tileWidth_ - 1) / tileWidth_),
                           int32_t((int64_t(height) + tileHeight_ - 1) / tileHeight_));
}

bool vd_svs_saver::beginStripImage(int, int, int, int) {
    // Strip images belong to the classic form, which no output writes.
    std::fputs("Strip images are only written in classic TIFF files\n", stderr);
    return false;
}

bool vd_svs_saver::writeStripImage(int, vd_image_container_base*) {
    return false;
}

bool vd_svs_saver::beginTiledImage(int width, int height, int level, int quality,
                                   vd_raw_tile* tables) {
    if (tables && !heldTables_)
        setTablesSource(level, tables);
    if (width <= 0 || height <= 0 || tileWidth_ <= 0 || tileHeight_ <= 0)
        return false;
    imageWidth_ = width;
    imageHeight_ = height;
    prepareDirectory(&main_, level, width, height, quality);
    return true;
}

bool vd_svs_saver::addLevel(int level, int width, int height, int quality, vd_raw_tile*) {
    if (width <= 0 || height <= 0 || tileWidth_ <= 0 || tileHeight_ <= 0)
        return false;
    vd_scoped_lock lock(dirLock_);
    levels_.emplace_back();
    vd_svs_ifdDir& dir = levels_.back();
    prepareDirectory(&dir, level, width, height, quality);
    return buildDirectory(&dir, width, height, quality);
}

bool vd_svs_saver::addThumbnail(int, int, int, int, int, int) {
    return true;  // thumbnails belong to the classic form
}

bool vd_svs_saver::addRawThumbnail(vd_raw_tile*) {
    return true;
}

bool vd_svs_saver::buildDirectory(vd_svs_ifdDir* dir, int width, int height, int) {
    const bool big = dir->isBigTiff();
    bool ok = true;
    auto add = [&](uint16_t tag, int type, std::initializer_list<uint32_t> values) {
        vd_svs_ifdItem e(tag, type, big);
        for (uint32_t v : values)
            ok = (type == T::SHORT ? e.addShort(uint16_t(v)) : e.addLong(v)) && ok;
        ok = dir->addItem(e) && ok;
    };
    const int layout = dir->getSampleLayout();
    add(NewSubfileType, T::LONG, {0});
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

    add(TileWidth, T::SHORT, {uint32_t(tileWidth_)});
    add(TileLength, T::SHORT, {uint32_t(tileHeight_)});
    const int64_t tiles = int64_t(dir->getTilesAcross()) * dir->getTilesDown();
    if (tiles <= 0 || tiles > INT32_MAX / 8)
        return false;
    vd_svs_ifdItem offsets(TileOffsets, T::LONG8, big), counts(TileByteCounts, T::LONG, big);
    ok = offsets.reserve(int32_t(tiles)) && counts.reserve(int32_t(tiles)) && ok;
    ok = dir->addItem(offsets) && dir->addItem(counts) && ok;
    dir->setTiled(true);
    dir->setTileSize(tileWidth_, tileHeight_);

    if (compression_ == kCompressionJpeg &&
        !(sampleLayout_ == kPixelYCbCr && subsampling_ == kSubsamplingKeep)) {
        const int mode = storedSubsampling();
        const uint32_t h = mode == 2 || mode == 4 ? 2 : 1, v = mode == 3 || mode == 4 ? 2 : 1;
        add(YCbCrSubSampling, T::SHORT, {h, v});
    }
    add(Compression, T::SHORT, {uint32_t(compression_)});
    uint32_t photometric = 2;
    if (compression_ == kCompressionJpeg) {
        // A grey JPEG tile is one grey component: it is no RGB image.
        photometric = sampleLayout_ == kPixelYCbCr ? 6
                      : layout == kPixelGrey || layout == kPixelGrey16 ? 1 : 2;
    } else if (compression_ != kCompressionJpeg2000) {
        photometric = layout == kPixelGrey || layout == kPixelGrey16 ? 1 : 2;
    }
    add(Photometric, T::SHORT, {photometric});
    if (compression_ == kCompressionLzw)
        add(kPredictor, T::SHORT, {2});
    vd_svs_ifdItem text(ImageDescription, T::ASCII, big);
    ok = text.setAscii(kDefaultDescription, false) && dir->addItem(text) && ok;
    return ok;
}

vd_svs_ifdDir* vd_svs_saver::findDirectory(int level) {
    if (main_.getLevel() == level && main_.isTiled())
        return &main_;
    for (vd_svs_ifdDir& dir : levels_) {
        if (dir.isTiled() && dir.getLevel() == level)
            return &dir;
    }
    return nullptr;
}

bool vd_svs_saver::writeHeader(bool bigTiff) {
    if (stream_.seek(0, kSeekStart) != 0 || !stream_.writeBytes("II", 2))
        return false;
    if (bigTiff)
        return stream_.writeShort(43) && stream_.writeShort(8) && stream_.writeShort(0) &&
               stream_.writeLong8(uint64_t(main_.isPlaced() ? main_.getOffset() : 16));
    return stream_.writeShort(42) && stream_.writeLong(uint32_t(main_.getOffset())) &&
           stream_.writeZeros(8);
}

bool vd_svs_saver::startWriting() {
    vd_scoped_lock lock(writerLock_);
    if (started_)
        return !setupFailed_;
    started_ = true;
    setupFailed_ = true;
    if (!lvxMode_) {
        std::fputs("Only LVX pyramid files are written\n", stderr);
        recordError("Only LVX pyramid files are written\n");
        return false;
    }
    {
        vd_scoped_lock dirs(dirLock_);
        if (!main_.isTiled() && !buildDirectory(&main_, imageWidth_, imageHeight_,
                                                main_.getQuality())) {
            std::fputs("Failed to write header and directories\n", stderr);
            recordError("Failed to write header and directories\n");
            return false;
        }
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
        if (!description_.empty())
            main_.findItem(ImageDescription).setAscii(description_.c_str(), false);

        vd_scoped_lock file(fileLock_);
        headerBigTiff_ = true;
        main_.setBigTiff(true);
        bool ok = writeHeader(true) && main_.write(&stream_);
        for (vd_svs_ifdDir& dir : levels_) {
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
    lock.scopedLeave();
    if (!stripMode_)
        startWriterThread();
    return true;
}

// ---- adding tiles -----------------------------------------------------------------------

void vd_svs_saver::fillJob(vd_svstile_saver* job, vd_svs_ifdDir* dir, int column, int row) {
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
        recordError(formatLine("No encoder for tile compression %d\n", compression_));
        return false;
    }
    if (!startWriting())
        return false;
    vd_svs_ifdDir* dir = nullptr;
    {
        vd_scoped_lock lock(dirLock_);
        dir = findDirectory(level);
    }
    if (!dir)
        return true;
    if (container->getWidth() > tileWidth_ || container->getHeight() > tileHeight_) {
        std::fputs("Trying to add tile which is larger than specified tile size\n", stderr);
        return false;
    }
    vd_svstile_saver job;
    fillJob(&job, dir, column, row);
    vd_ptr<vd_image_container_base> payload(container);
    if (type == kPixelBGR) {
        vd_ptr<vd_image_container_base> rgb;
        if (!createImageContainer(&rgb) || !rgb->convertFrom(kPixelRGB, container))
            return false;
        payload = rgb;
    }
    if (!job.setContainerPayload(payload.get()))
        return false;
    return dispatch(job);
}

bool vd_svs_saver::addTilePlanes(int column, int row, int level, vd_image_container_base* y,
                                 vd_image_container_base* cb, vd_image_container_base* cr,
                                 int subsampling) {
    if (!y || !cb || !cr)
        return false;
    if (aborted_)
        return true;
    if (!encodable(compression_)) {
        std::fprintf(stderr, "No encoder for tile compression %d\n", compression_);
        recordError(formatLine("No encoder for tile compression %d\n", compression_));
        return false;
    }
    if (!startWriting())
        return false;
    vd_svstile_saver job;
    {
        vd_scoped_lock lock(dirLock_);
        vd_svs_ifdDir* dir = findDirectory(level);
        if (!dir)
            return true;
        if (y->getWidth() > tileWidth_ || y->getHeight() > tileHeight_) {
            std::fputs("Trying to add tile which is larger than specified tile size\n", stderr);
            return false;
        }
        fillJob(&job, dir, column, row);
    }
    // Edge tiles keep their size in LVX files, so the planes go as they are: the encoder
    // converts their chroma to the file's subsampling in one step.
    if (!job.setYCbCrPayload(y, cb, cr))
        return false;
    job.getPayload()->setSubsampling(subsampling);
    return dispatch(job);
}

bool vd_svs_saver::addRawTile(int column, int row, int level, vd_raw_tile* raw) {
    if (!raw)
        return false;
    if (level == -1)
        return addRawThumbnail(raw);
    if (!startWriting())
        return false;
    if (level < -1)
        return true;  // label and macro images have no place in an LVX file
    vd_svstile_saver job;
    {
        vd_scoped_lock lock(dirLock_);
        vd_svs_ifdDir* dir = findDirectory(level);
        if (!dir)
            return true;
        fillJob(&job, dir, column, row);
    }
    vd_ptr<vd_raw_tile> copy;
    if (!raw->clone(&copy) || !job.setRawPayload(copy.get()))
        return false;
    return dispatch(job);
}

bool vd_svs_saver::dispatch(const vd_svstile_saver& job) {
    if (threadLimit_ > 0) {
        queueTileJob(job);
        return true;
    }
    vd_svstile_saver now = job;
    return writeTileNow(now);
}

// ---- jobs and writer threads ------------------------------------------------------------

void vd_svs_saver::queueTileJob(const vd_svstile_saver& job) {
    int count = 0;
    {
        vd_scoped_lock lock(queueLock_);
        jobs_.push_front(job);
        count = ++jobCount_;
    }
    workEvent_.signal();
    if (count > kThreadStep)
        startWriterThread();
}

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
    return true;
}

bool vd_svs_saver::encodeJob(vd_tileEncoder_base* encoder, vd_svstile_saver& job) {
    vd_ptr<vd_stream> memory;
    if (createMemoryWriteStream(vd_memoryWriteStream::kDefaultGrowthStep, &memory) != kStreamOk) {
        recordError(formatLine("Failed to create memory stream for tile %d,%d failed\n",
                               job.column, job.row));
        return false;
    }
    job.encoded = memory;
    const int kind = job.getPayloadType();
    if (kind == kPixelUnused) {
        vd_ptr<vd_raw_tile> raw;
        if (!job.getPayload()->getRawTile(&raw) || !raw->getData() || raw->getSize() == 0)
            return false;
        return memory->write(raw->getData(), raw->getSize()) == int64_t(raw->getSize());
    }
    if (!encoder)
        return false;
    if (!encoder->setTablesSource(job.sourceTables.get()))
        encoder->setQuality(job.quality);
    encoder->setSubsampling(job.subsampling);
    encoder->setColorspace(job.colourSpace);
    if (kind == kPixelYCbCr) {
        vd_ptr<vd_image_container_base> y, cb, cr;
        if (!job.getPayloadContainer(&y, kPixelPlaneY) ||
            !job.getPayloadContainer(&cb, kPixelPlaneCb) ||
            !job.getPayloadContainer(&cr, kPixelPlaneCr))
            return false;
        const int mode = job.getPayload()->getSubsampling();
        if (!fullChroma(y, mode, &cb) || !fullChroma(y, mode, &cr))
            return false;
        return encoder->encodeTileConverted(y, cb, cr, mode, memory);
    }
    vd_ptr<vd_image_container_base> container;
    if (!job.getPayloadContainer(&container, kind) || !hasPixelData(container))
        return false;
    return encoder->encodeTile(container, memory);
}

void svsWriterThread(vd_svs_saver* w) {
    // Compressions without an encoder still copy already compressed tiles; a tile that
    // would need encoding fails the file instead of being dropped.
    vd_ptr<vd_tileEncoder_base> encoder;
    w->createEncoder(&encoder);
    bool stop = false;
    while (!stop) {
        w->workEvent_.wait();
        if (w->hold_.load())
            continue;
        std::unique_lock<vd_platform::vd_critical_section> lock(w->queueLock_);
        while (w->jobCount_ > 0) {
            vd_svstile_saver job = w->jobs_.back();
            if (job.isEnd()) {
                stop = true;
                w->workEvent_.signal();  // the next thread meets the marker too
                break;
            }
            w->jobs_.pop_back();
            --w->jobCount_;
            if (w->jobCount_ > vd_svs_saver::kBusyAbove)
                w->setBusy(true);
            else if (w->jobCount_ < vd_svs_saver::kIdleBelow)
                w->setBusy(false);
            lock.unlock();
            if (!w->encodeJob(encoder.get(), job)) {
                std::fprintf(stderr, "Tile encoding of %d,%d failed\n", job.column, job.row);
                w->recordError(formatLine("Tile encoding of %d,%d failed\n", job.column, job.row));
            } else {
                w->writeTileData(job);
            }
            job = vd_svstile_saver();
            lock.lock();
        }
    }
    w->threadsRunning_.fetch_sub(1);
}

bool vd_svs_saver::writeTileNow(vd_svstile_saver& job) {
    vd_ptr<vd_tileEncoder_base> encoder;
    const bool needsEncoder = job.getPayloadType() != kPixelUnused;
    if (needsEncoder && !createEncoder(&encoder)) {
        std::fputs("Tile encoding failed\n", stderr);
        recordError(formatLine("No encoder for tile compression %d\n", compression_));
        return false;
    }
    if (!encodeJob(encoder.get(), job)) {
        std::fputs("Tile encoding failed\n", stderr);
        recordError(formatLine("Tile encoding of %d,%d failed\n", job.column, job.row));
        return false;
    }
    return writeTileData(job);
}

bool vd_svs_saver::writeTileData(vd_svstile_saver& job) {
    if (!job.encoded || !job.directory || !job.stream)
        return false;
    vd_svs_ifdDir* dir = job.directory;
    const int across = dir->getTilesAcross(), down = dir->getTilesDown();
    if (job.column < 0 || job.row < 0 || job.column >= across || job.row >= down) {
        recordError(formatLine("Tile %d,%d lies outside its level\n", job.column, job.row));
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
        if (present != 0)
            return true;  // written before
        // Reserved before the lock is left, so a tile offered twice is appended once. An
        // odd offset is never a tile's: tiles start at even offsets.
        offsets.setLong8At(1, 0, index);
    }
    int64_t size = 0;
    if (job.encoded->seek(0, kSeekEnd) == 0)
        size = std::max<int64_t>(0, job.encoded->tell());
    int64_t offset = -1;
    bool written = false;
    {
        vd_scoped_lock lock(fileLock_);
        if (job.stream->seek(0, kSeekEnd) == 0) {
            offset = job.stream->tell();
            if (offset >= 0 && offset % 2 != 0)
                offset = job.stream->writeZeros(1) ? offset + 1 : -1;
            written = offset > 0 && job.encoded->copyTo(job.stream->getStream()) == 0 &&
                      job.stream->tell() - offset == size;
        }
    }
    vd_scoped_lock lock(dirLock_);
    vd_svs_ifdItem& offsets = dir->findItem(TileOffsets);
    if (!written || size <= 0) {
        offsets.setLong8At(0, 0, index);
        recordError(formatLine("Failed to write tile %d,%d\n", job.column, job.row));
        return false;
    }
    offsets.setLong8At(uint32_t(uint64_t(offset)), uint32_t(uint64_t(offset) >> 32), index);
    dir->findItem(TileByteCounts).setLongAt(uint32_t(size), index);
    return true;
}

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
    vd_scoped_lock lock(queueLock_);
    jobs_.clear();
    jobCount_ = 0;
}

// ---- finish and abort -------------------------------------------------------------------

bool vd_svs_saver::completeFile() {
    // Every tile of every level must be in the file: a hole would read as a broken image.
    auto holes = [this](const vd_svs_ifdDir& d) {
        vd_svs_ifdDir& dir = const_cast<vd_svs_ifdDir&>(d);
        const vd_svs_ifdItem& offsets = dir.findItem(TileOffsets);
        const vd_svs_ifdItem& counts = dir.findItem(TileByteCounts);
        for (int32_t i = 0; i < offsets.getCount(); ++i) {
            int64_t at = 0, size = 0;
            if (!offsets.getLong8At(&at, i) || !counts.getLong8At(&size, i) || at <= 1 ||
                size <= 0) {
                const int across = std::max(1, dir.getTilesAcross());
                recordError(formatLine("Tile %d,%d of level %d was never written\n", i % across,
                                       i / across, dir.getLevel()));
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
    if (!stream_.getStream())
        return true;
    int64_t projected = stream_.size();
    projected += main_.pendingSize();
    for (const vd_svs_ifdDir& dir : levels_)
        projected += dir.pendingSize();
    const bool big = lvxMode_ || projected >= int64_t(0xFFFFFED8);
    headerBigTiff_ = big;
    main_.setBigTiff(big);
    if (!writeHeader(big))
        return false;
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
    bool ok = main_.write(&stream_);
    for (vd_svs_ifdDir& dir : levels_)
        ok = dir.write(&stream_) && ok;
    return ok && stream_.getStream()->flush() == 0;
}

bool vd_svs_saver::finish() {
    stopThreads(false);
    if (aborted_)
        return false;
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

void vd_svs_saver::abort() {
    aborted_ = true;
    stopThreads(true);
    vd_scoped_lock file(fileLock_);
    stream_.setStream(nullptr);
}
