#include "engine/lumivexer.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "core/global.h"
#include "codecs/tile_decoder.h"
#include "core/text.h"
#include "engine/engine_threads.h"
#include "engine/halving_pool.h"
#include "engine/loader_work.h"
#include "engine/strip_ahead.h"
#include "engine/strip_split.h"
#include "engine/tile_compositor.h"
#include "engine/tile_order.h"
#include "engine/zoomloader.h"

namespace {

std::atomic<vd_output_factory> outputFactory{nullptr};

double processSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Reads one strip one tile high and cuts it into base-level tiles; shared by the
// strip-reader thread and the driver's own loop so both make the same tiles.
class vd_strip_cutter {
public:
    vd_strip_cutter(vd_engine_threads& threads, vd_stripLoader_base* strips, int image,
                    int colourMode, bool planes, vd_size tile, vd_size imageSize, int baseIndex)
        : threads_(threads), strips_(strips), image_(image), colourMode_(colourMode),
          planes_(planes), tile_(tile), imageSize_(imageSize), baseIndex_(baseIndex) {}
    // A reader begun for a run that never read it has no thread left decoding ahead.
    ~vd_strip_cutter() { endDecodeThread(); }
    vd_strip_cutter(const vd_strip_cutter&) = delete;
    vd_strip_cutter& operator=(const vd_strip_cutter&) = delete;

    // The run's engine threads, whose cancel and stop flags end the cutting.
    vd_engine_threads& threads() const { return threads_; }

    // decodeThread: the caller reads on a thread of its own, so the reader may decode on
    // one more.
    bool begin(bool decodeThread) {
        strips_->setDecodeThread(decodeThread);
        if (planes_) {
            mode_ = strips_->getSubsampling();
            chromaTile_ = chromaPlaneSize(tile_, mode_);
            return strips_->beginYCbCr(image_, tile_.height);
        }
        return strips_->beginRGB(image_, tile_.height, colourMode_);
    }
    void endDecodeThread() { strips_->setDecodeThread(false); }
    int stripCount() const { return (imageSize_.height + tile_.height - 1) / tile_.height; }
    std::string failureReason() { return strips_->getErrorText(); }

    // Reads the next strip into the buffers, made on first use and read into again for
    // every strip: the tiles are cut from them by copies, so no tile shares them.
    bool decode(vd_strip_buffers& buffers) {
        for (auto& b : buffers.planes)
            if (!b)
                b.attach(newImageContainer());
        int done = 0;
        if (planes_)
            return buffers.planes[0] && buffers.planes[1] && buffers.planes[2] &&
                   strips_->readStripYCbCr(&done, buffers.planes[0].get(),
                                           buffers.planes[1].get(), buffers.planes[2].get());
        return buffers.planes[0] && strips_->readStripRGB(&done, buffers.planes[0].get());
    }

    // Cuts strip s, read into the buffers, into its tiles.
    bool cut(int s, vd_strip_buffers& buffers, std::vector<vd_tile_ptr>* tiles) {
        auto cancelled = [this] { return threads_.isCancelled(); };
        if (planes_)
            return splitStripYCbCr(buffers.planes[0].get(), buffers.planes[1].get(),
                                   buffers.planes[2].get(), {s, baseIndex_}, mode_, imageSize_,
                                   tile_, chromaTile_, tiles, cancelled);
        return splitStripRGB(buffers.planes[0].get(), {s, baseIndex_}, imageSize_, tile_, tiles,
                             cancelled);
    }

    bool read(int s, std::vector<vd_tile_ptr>* tiles) {
        return decode(strip_) && cut(s, strip_, tiles);
    }

private:
    vd_engine_threads& threads_;
    vd_ptr<vd_stripLoader_base> strips_;
    int image_;
    int colourMode_;
    bool planes_;
    vd_size tile_;
    vd_size imageSize_;
    int baseIndex_;
    int mode_ = kSubsamplingKeep;
    vd_size chromaTile_{};
    vd_strip_buffers strip_;
};

// Reads the strips of a cutter whose reader the driver has begun.
class vd_strip_reader_work : public vd_strip_work {
public:
    vd_strip_reader_work(std::unique_ptr<vd_strip_cutter> cutter, bool multiLevel)
        : cutter_(std::move(cutter)), multiLevel_(multiLevel) {}
    ~vd_strip_reader_work() override { end(); }

    bool begin() override {
        // Strips are decoded on a thread of their own, one ahead, while this one cuts;
        // without that thread this one decodes too.
        vd_strip_decode_ahead::Source source;
        vd_strip_cutter* cutter = cutter_.get();
        source.decode = [cutter](vd_strip_buffers& b) { return cutter->decode(b); };
        source.reason = [cutter] { return cutter->failureReason(); };
        source.keepGoing = multiLevel_;
        source.stopped = [&threads = cutter->threads()] {
            return threads.isCancelled() || threads.isStopped();
        };
        ahead_ = std::make_unique<vd_strip_decode_ahead>(cutter_->stripCount(), std::move(source));
        if (!ahead_->start())
            ahead_.reset();
        decodedAhead_ = ahead_ != nullptr;
        return true;
    }
    int stripCount() override { return cutter_->stripCount(); }
    bool readStrip(int s, std::vector<vd_loaded_tile>* records) override {
        std::vector<vd_tile_ptr> tiles;
        bool ok;
        if (ahead_) {
            vd_strip_buffers* buffers = nullptr;
            if (!ahead_->take(s, &buffers, &ok, &reason_)) {
                ok = false;
            } else {
                ok = ok && cutter_->cut(s, *buffers, &tiles);
                ahead_->release(s);
            }
        } else {
            ok = cutter_->read(s, &tiles);
        }
        for (auto& t : tiles) {
            vd_loaded_tile r;
            r.x = t->getX();
            r.y = t->getY();
            r.tile = t;
            records->push_back(std::move(r));
        }
        if (!ok && multiLevel_) {
            // Counted by the feeder as an error of this verify run.
            vd_loaded_tile r;
            r.y = s;
            r.message = failureLine(kStripReadFailed, failureReason());
            records->push_back(std::move(r));
        }
        return ok;
    }
    bool multiLevel() override { return multiLevel_; }
    // The decoding thread keeps the reason of the strip it failed on: the reader itself
    // may be reading the next strip by now.
    std::string failureReason() override {
        return decodedAhead_ ? reason_ : cutter_->failureReason();
    }
    vd_strip_decode_times end() override {
        vd_strip_decode_times times;
        if (ahead_) {
            times = ahead_->end();
            ahead_.reset();
        }
        // A reader decoding ahead of a run that ended early would wait for room until it
        // is destroyed.
        cutter_->endDecodeThread();
        return times;
    }

private:
    std::unique_ptr<vd_strip_cutter> cutter_;
    bool multiLevel_;
    std::unique_ptr<vd_strip_decode_ahead> ahead_;
    bool decodedAhead_ = false;
    std::string reason_;
};

}  // namespace

void setOutputFactory(vd_output_factory factory) { outputFactory.store(factory); }
vd_output_factory getOutputFactory() { return outputFactory.load(); }

bool rawDecisionBeforeGeometry(const vd_raw_inputs& in) {
    bool raw = in.supportsRawCopy && in.hasJPEGorJ2KTiles;
    if (in.sourceSubsampling != in.outputSubsampling)
        raw = false;
    if (in.sourcePixelFormat != kPixelRGB && in.colourSpace == kColourRGB)
        raw = false;
    if (in.multiLevel && !in.squareSourceTile)
        raw = false;
    if (in.rotating)
        raw = false;
    return raw;
}

bool rawDecisionAfterGeometry(bool raw, const vd_raw_inputs& in) {
    if (in.compression == kCompressionJpeg) {
        if (!in.isYCbCr || in.outputType == kOutputSvsJpeg2000)
            raw = false;
    } else if (in.compression == kCompressionJpeg2000 ||
               in.compression == kCompressionJpeg2000Alt) {
        // JPEG 2000 tiles are always decoded in the tile path.
        raw = false;
    } else {
        raw = raw && in.hasJPEGTiles;
    }
    return raw;
}

vd_lumivexer::RunClock::RunClock()
    : cpuStart(processSeconds()), wallStart(std::chrono::steady_clock::now()) {}

// The engine's cancel flag is left alone here: a driver may be made while another run is
// still being cancelled, and clearing the flag would let that run go on. Each run clears
// it when it starts.
vd_lumivexer::vd_lumivexer(vd_engine_threads& threads) : threads_(threads) {}

vd_lumivexer::vd_lumivexer() : vd_lumivexer(engineThreads()) {}

vd_lumivexer::~vd_lumivexer() { releaseChain(); }

bool createLumivexer(vd_ptr<vd_lumivexer>* out, vd_engine_threads& threads) {
    return vd_createInto<vd_lumivexer>(out, threads);
}

bool createLumivexer(vd_ptr<vd_lumivexer>* out) { return vd_createInto<vd_lumivexer>(out); }

void vd_lumivexer::setQuality(int quality) {
    quality_ = quality;
    hasTablesSource_ = false;
}

bool vd_lumivexer::setTablesSource(vd_raw_tile* tables) {
    if (!tables || tablesSource_)
        return false;
    vd_ptr<vd_raw_tile> copy;
    if (!tables->clone(&copy))
        return false;
    tablesSource_ = copy;
    hasTablesSource_ = true;
    return true;
}

bool vd_lumivexer::getTablesSource(vd_ptr<vd_raw_tile>* out) const {
    if (!tablesSource_ || !out)
        return false;
    *out = tablesSource_;
    return true;
}

void vd_lumivexer::setPadEdgeTiles(bool on) {
    padEdgeTiles_ = on;
    if (baseLevel_)
        baseLevel_->setPadEdgeTilesAll(on);
}

void vd_lumivexer::setOutput(vd_zoomoutput_base* output) {
    output_ = output;
    outputOption_ = kOutputOptionGiven;
}

void vd_lumivexer::cancel() {
    // Under the commitment's lock: a committed run keeps its outcome (isCancelled stays
    // false for it), and the next run starts cancelled.
    std::lock_guard<std::mutex> guard(commitLock_);
    cancelled_.store(true);
    threads_.cancel();
}

bool vd_lumivexer::isCancelled() const {
    // A committed run ends as it was decided, whatever came after. The engine's flag
    // concerns this driver only once it has started a run: until then it may belong to
    // another driver's run.
    return !committed_.load() &&
           (cancelled_.load() || (runStarted_.load() && threads_.isCancelled()));
}

void vd_lumivexer::startRun() {
    // A cancel that arrived between two runs of a multi-level job must not be cleared
    // away by the next run: it starts cancelled and ends at once.
    std::lock_guard<std::mutex> guard(commitLock_);
    committed_.store(false);
    runStarted_.store(true);
    threads_.clearCancel();
    if (cancelled_.load())
        threads_.cancel();
}

bool vd_lumivexer::cancelledAtCommitment() {
    // One moment decides: before it a cancel aborts the output and nothing stands under
    // its name; after it the output is finished (or fails on its own), and whoever
    // cancelled late is told the run was not cancelled.
    std::lock_guard<std::mutex> guard(commitLock_);
    if (isCancelled())
        return true;
    committed_.store(true);
    return false;
}

void vd_lumivexer::logLine(int level, const char* fmt, ...) {
    if (!log_)
        return;
    va_list args;
    va_start(args, fmt);
    const std::string text = formatTextV(fmt, args);
    va_end(args);
    log_->log(level, text.c_str());
}

void vd_lumivexer::setProgress(int percent) {
    if (log_)
        log_->setProgress(percent);
}

bool vd_lumivexer::selectOutput() {
    if (outputOption_ == kOutputOptionGiven) {
        if (!output_) {
            logLine(1, "Unsupported output option %d\n", outputOption_);
            return false;
        }
    } else {
        // The factory alone knows which types have an output and how each is set up.
        vd_ptr<vd_zoomoutput_base> made;
        const vd_output_factory factory = getOutputFactory();
        if (!factory || !factory(outputOption_, threads_, &made) || !made) {
            logLine(1, "Unsupported output option %d\n", outputOption_);
            return false;
        }
        output_ = made;
    }
    cropEdgeTiles_ = output_->cropsEdgeTiles();
    output_->outputFlag = outputFlag_ ? 1 : 0;
    output_->setOptimizedHuffman(optimizedHuffman_);
    return true;
}

bool vd_lumivexer::requestedTileSupported() {
    const vd_size_pair t = requestedTile_;
    if (t.width < 0 || t.height < 0 || t.width > kMaxTileSide || t.height > kMaxTileSide) {
        const std::string line =
            formatText("Tile size %d x %d is not supported\n", t.width, t.height);
        output_->addError(line);
        logLine(1, "%s", line.c_str());
        return false;
    }
    // The next multiple of 16 on each side (kMaxTileSide is one): the tiles asked for, or
    // the source's kept, are cut on that grid instead.
    if (outputTilesInSixteens() && (t.width % 16 != 0 || t.height % 16 != 0)) {
        requestedTile_ = {(t.width + 15) / 16 * 16, (t.height + 15) / 16 * 16};
        logLine(1, "Tile size %d x %d is not a multiple of 16: the LVX file has tiles of %d x %d\n",
                t.width, t.height, requestedTile_.width, requestedTile_.height);
    }
    return true;
}

bool vd_lumivexer::outputTilesInSixteens() {
    const int type = output_ ? output_->getOutputType() : outputOption_;
    return type == kOutputLvx || type == kOutputLvxPng || type == kOutputLvxOther;
}

bool vd_lumivexer::applyChainOptions(bool stripPath) {
    if (!baseLevel_->buildPyramid(false)) {
        // The output must learn of it, or the job would end "Finished" with nothing.
        output_->addError("Failed to create pyramid\n");
        if (stripPath)
            say("Failed to create pyramid\n");
        else
            logLine(1, "Failed to create pyramid\n");
        return false;
    }
    int index = baseLevel_->getLevelIndex();
    if (stripPath && index == 0)
        index = 1;
    const int step = index >= 1 ? (maxQuality_ - quality_) / index : 0;
    baseLevel_->setQualityRamp(quality_, step);
    baseLevel_->setResampleCodeAll(resampleCode_);
    baseLevel_->setPadEdgeTilesAll(padEdgeTiles_);
    baseLevel_->setCropEdgeTilesAll(cropEdgeTiles_);
    return true;
}

vd_zoom_layer* vd_lumivexer::firstWrittenLevel() const {
    vd_zoom_layer* l = baseLevel_.get();
    while (l && l->isSkipLevel() && l->getNextLevel())
        l = l->getNextLevel();
    return l;
}

void vd_lumivexer::connectOutput() {
    output_->setBaseLayer(firstWrittenLevel());
    for (vd_zoom_layer* l = baseLevel_.get(); l; l = l->getNextLevel())
        l->setOutput(output_.get());
    if (rotation_)
        rotation_->setOutput(output_.get());
}

vd_zoom_layer* vd_lumivexer::entryLevel() const {
    return rotation_ ? static_cast<vd_zoom_layer*>(rotation_.get()) : baseLevel_.get();
}

bool vd_lumivexer::insertRotationStage(vd_size_pair image, vd_size_pair tile) {
    if (!createZoomLayerRotate(&rotation_))
        return false;
    // The stage only cuts and turns: it is never a skip level, whatever its tile size.
    rotation_->setForceFitAll(true);
    rotation_->setImageSize(image.width, image.height);
    rotation_->setTileSize(tile.width, tile.height);
    rotation_->setNextLevel(baseLevel_.get());
    baseLevel_->setTileSize(tile.height, tile.width);
    baseLevel_->setImageSize(image.height, image.width);
    return true;
}

void vd_lumivexer::startHalving(int encoderThreads) {
    halving_.reset();
    vd_zoom_layer* written = firstWrittenLevel();
    if (!baseLevel_ || !written || encoderThreads <= 0)
        return;
    // Two rows of quads of the first written level may wait: a strip's quads come in one
    // burst, and the bound keeps what the pool holds linear in the image width.
    const size_t limit = size_t(std::max(32, written->getColumns()));
    // One thread keeps up: halving costs a fraction of decoding the same pixels, and a
    // second one only competed with the strip reader and the savers for the cores.
    halving_ = std::make_unique<vd_halving_pool>(1, limit, [this] { return isCancelled(); });
    if (halving_->threadCount() == 0) {
        halving_.reset();
        return;
    }
    baseLevel_->setHalvingPoolAll(halving_.get());
}

void vd_lumivexer::releaseChain() {
    // The pool's quads hold levels of the chain: it goes first.
    if (halving_) {
        if (baseLevel_)
            baseLevel_->setHalvingPoolAll(nullptr);
        halving_.reset();
    }
    if (rawLayer_) {
        rawLayer_->releaseChain();
        rawLayer_.releasePtr();
    }
    if (baseLevel_) {
        // An output keeps the level it was given: the levels let go of the output first,
        // or the two would hold each other for ever.
        for (vd_zoom_layer* l = baseLevel_.get(); l; l = l->getNextLevel())
            l->setOutput(nullptr);
        baseLevel_->releaseChain();
        baseLevel_.releasePtr();
    }
    if (rotation_) {
        rotation_->setOutput(nullptr);
        rotation_->releaseChain();
        rotation_.releasePtr();
    }
}

// ---- Tile path --------------------------------------------------------------------------

struct vd_lumivexer::TileRun {
    vd_tileloader_base* loader = nullptr;
    int level = 0;
    vd_imageKey key = 0;
    vd_ptr<vd_global> global;
    vd_size_pair tile{};
    vd_size_pair image{};
    bool rotating = false;
    bool ycbcr = false;
    bool raw = false;
    vd_raw_inputs in;
    vd_ptr<vd_tileDecoder_base> decoder;
    int loaderThreads = 0;
    bool merged = false;
    vd_size_pair counts{};
    int64_t expected = 0;
};

bool vd_lumivexer::processTileLoader(vd_tileloader_base* loader, int level, vd_imageKey key,
                                     const std::string& path, const std::string& name) {
    if (!loader || !selectOutput())
        return false;
    if (path.empty()) {
        logLine(1, "Bad parameters to lumivex\n");
        return false;
    }
    if (!requestedTileSupported())
        return false;
    vd_ptr<vd_tileloader_base> source(loader);
    TileRun run;
    run.loader = loader;
    run.level = level;
    run.key = key;
    switch (planTileChain(run)) {
    case ChainPlan::failed: return false;
    case ChainPlan::readAsStrips: {
        vd_ptr<vd_stripLoader_base> adapter;
        if (!createZoomloader(loader, &adapter)) {
            logLine(1, "Unable to lumivex this file\n");
            return false;
        }
        return processStripLoader(adapter.get(), key, path, name);
    }
    case ChainPlan::ready: break;
    }
    openTileOutput(run, path, name);
    if (failedAtOpen())
        return false;
    RunClock clock;
    RunEnd end;
    end.outputAborted = runTileLoaders(run, clock);
    end.level = level;
    return endOfRun(end, clock);
}

vd_lumivexer::ChainPlan vd_lumivexer::planTileChain(TileRun& run) {
    vd_tileloader_base* loader = run.loader;
    const vd_imageKey key = run.key;
    run.rotating = output_->getOutputType() == kOutputLeicaScn;
    const bool squareOnly = !output_->supportsNonSquareTiles();
    startRun();
    // The rotation stage turns RGB buffers only.
    run.ycbcr = loader->isYCbCr(key) && colourSpace_ != 4 && !run.rotating;
    getGlobal(&run.global);
    releaseChain();
    if (!createZoomLayer(&baseLevel_))
        return ChainPlan::failed;
    vd_size_pair& tile = run.tile;
    vd_size_pair& image = run.image;
    loader->getTileSize(&tile, key);
    loader->getLevelSize(&image, run.level, key);
    if (!storedTilesFitTheirSize(loader, key, run.level, {tile.width, tile.height})) {
        releaseChain();
        return ChainPlan::failed;
    }
    vd_size_pair requested = requestedTile_;
    if (squareOnly && requested.width != requested.height)
        requested.width = requested.height = std::max(requested.width, requested.height);

    if (run.rotating) {
        baseLevel_->setMinTileSize(512, 512);
        baseLevel_->setMaxTileSize(512, 512);
    } else if (multiLevel_) {
        baseLevel_->setForceFitAll(true);
        baseLevel_->setMinTileSize(tile.width, tile.height);
        baseLevel_->setMaxTileSize(tile.width, tile.height);
    } else if (requested.width != 0) {
        if (requested.width != requested.height)
            baseLevel_->setForceFitAll(true);
        baseLevel_->setMinTileSize(requested.width, requested.height);
        baseLevel_->setMaxTileSize(requested.width, requested.height);
    } else {
        baseLevel_->setMinTileSize(240, 240);
        baseLevel_->setMaxTileSize(512, 512);
    }
    if (run.rotating) {
        if (!insertRotationStage(image, tile))
            return ChainPlan::failed;
    } else {
        baseLevel_->setTileSize(tile.width, tile.height);
        baseLevel_->setImageSize(image.width, image.height);
    }

    vd_raw_inputs& in = run.in;
    in.supportsRawCopy = loader->supportsRawCopy(key);
    in.hasJPEGorJ2KTiles = loader->hasJPEGorJ2KTiles(key);
    in.sourceSubsampling = loader->getSubsampling(key);
    in.outputSubsampling = output_->getSubsampling();
    in.sourcePixelFormat = loader->getPixelFormat(run.level, key);
    in.colourSpace = colourSpace_;
    in.multiLevel = multiLevel_;
    in.squareSourceTile = tile.width == tile.height;
    in.rotating = run.rotating;
    run.raw = rawDecisionBeforeGeometry(in);

    if (!baseLevel_->computeGeometry() && run.rotating) {
        // The strip path below would write the image unturned.
        output_->addError("Unable to lumivex this file\n");
        logLine(1, "Unable to lumivex this file\n");
        releaseChain();
        return ChainPlan::failed;
    }
    // Source tiles the base level cannot take are re-tiled on their coefficients when they
    // are JPEG tiles cut in whole blocks; else the source is read as strips.
    if (!baseLevel_->computeGeometry() && run.raw && tile.width != tile.height &&
        tile.width % 16 == 0 && tile.height % 16 == 0 && loader->isYCbCr(key) &&
        loader->getCompression(key) == kCompressionJpeg)
        useRawLayer(loader, key, run.level, {image.width, image.height},
                    {tile.width, tile.height});
    if (!baseLevel_->computeGeometry()) {
        releaseChain();
        return ChainPlan::readAsStrips;
    }
    in.compression = loader->getCompression(key);
    in.isYCbCr = loader->isYCbCr(key);
    in.outputType = output_->getOutputType();
    in.hasJPEGTiles = loader->hasJPEGTiles(key);
    run.raw = rawDecisionAfterGeometry(run.raw, in);

    if (!applyChainOptions(false)) {
        releaseChain();
        return ChainPlan::failed;
    }
    return ChainPlan::ready;
}

void vd_lumivexer::openTileOutput(TileRun& run, const std::string& path,
                                  const std::string& name) {
    vd_tileloader_base* loader = run.loader;
    const vd_imageKey key = run.key;
    const vd_size_pair tile = run.tile;
    if (!output_->acceptsRawTiles()) {
        run.raw = false;
    } else if (run.raw) {
        vd_ptr<vd_raw_tile> first;
        if (loader->getRawTile(0, 0, 0, key, &first) && first) {
            output_->setLevelSource(0, quality_, first.get());
            logLine(1, "Using raw JPEG tiles for base layer\n");
        } else {
            run.raw = false;
        }
    }
    if (!output_->acceptsYCbCrTiles() ||
        !tileKeepsChromaWhole({tile.width, tile.height}, loader->getSubsampling(key)))
        run.ycbcr = false;
    if (run.raw && loader->createTileDecoder(&run.decoder, key) && run.decoder)
        baseLevel_->setTileDecoderAll(run.decoder.get());
    vd_global* global = run.global.get();
    output_->setUseSaverThreads(global && global->getUseThreads());
    output_->open(path, name);

    run.loaderThreads = global ? std::max(std::min(global->getLoaderThreads(), 32), 0) : 0;
    // Merged mode: source tiles too small for a written level are merged 2 x 2 on their
    // coefficients by the loader threads, so the base level they would only have been
    // regrouped on is dropped. Only in place of a level that regroups (a level forced to
    // fit writes the small tiles itself, and dropping it would lose the full resolution),
    // and only for tiles the merge takes exactly (whole MCUs): any other would be refused
    // quad after quad and fail the run.
    const vd_zoom_layer* next = baseLevel_->getNextLevel();
    if (run.raw && run.loaderThreads > 0 && baseLevel_->isSquareUndersized() &&
        baseLevel_->isSkipLevel() && next && run.decoder &&
        next->getImageSize() == baseLevel_->getImageSize() &&
        next->getTileSize() == vd_size{tile.width * 2, tile.height * 2}) {
        vd_ptr<vd_raw_tile> first;
        if (loader->getRawTile(0, 0, run.level, key, &first) && first &&
            run.decoder->canTranscode(first.get())) {
            vd_ptr<vd_zoom_layer> next(baseLevel_->getNextLevel());
            baseLevel_ = next;
            run.merged = true;
        }
    }
    connectOutput();

    loader->getLevelTileCounts(&run.counts, run.level, key);
    logLine(2, "Starting pyramid %d x %d tiles\n", run.counts.width, run.counts.height);
    // Merged loaders hand out one record per quad of source tiles.
    run.expected = run.merged ? int64_t(baseLevel_->getColumns()) * baseLevel_->getRows()
                              : int64_t(run.counts.width) * run.counts.height;
}

bool vd_lumivexer::runTileLoaders(TileRun& run, RunClock& clock) {
    vd_tileloader_base* loader = run.loader;
    const int level = run.level;
    const vd_imageKey key = run.key;
    const vd_size_pair tile = run.tile;
    vd_global* global = run.global.get();
    const int loaderThreads = run.loaderThreads;
    vd_engine_threads& threads = threads_;
    threads.initThreading();
    threads.setYCbCr(run.ycbcr);
    threads.setLoaderThreadCount(loaderThreads);
    threads.setSaverThreadLimit(global ? std::min(global->getEncoderThreads(), 32) : 0);
    if (global && global->getUseThreads()) {
        threads.startSaverThread();
        startHalving(global->getEncoderThreads());
    }
    // The compressed-domain levels are fed the compressed tiles.
    threads.setRawMode(run.raw || rawLayer_);

    addAssociatedImages(loader, key);

    if (loaderThreads <= 0) {
        const bool aborted =
            !readOwnThread(loader, level, key, run.counts.width, run.counts.height, run.raw);
        clock.tiles = tilesHandled_;
        return aborted;
    }
    threads.traversal().reset(run.counts.width, run.counts.height, level);
    // Raw loaders read the compressed tiles one at a time and decode them in parallel,
    // each with a decoder of its own: for every source whose tiles our decoders take
    // (JPEG and JPEG 2000), also when they are decoded only.
    const bool rawLoaders =
        run.merged || run.raw || (run.in.supportsRawCopy && run.in.hasJPEGorJ2KTiles);
    if (rawLoaders) {
        if (loaderThreads == 1)
            logLine(1, "Using 1 raw loader thread\n");
        else
            logLine(1, "Using %d raw loader threads\n", loaderThreads);
    } else if (tile.height > 0 && tile.width > 0) {
        if (tile.width / tile.height > 31)
            threads.traversal().setGrouping(tile.width / tile.height, 1);
        else if (tile.height / tile.width > 31)
            threads.traversal().setGrouping(1, tile.height / tile.width);
    }
    int started = 0;
    for (int i = 0; i < loaderThreads; ++i) {
        bool ok;
        if (run.merged)
            ok = threads.startLoaderThread(makeMergedRawTileWork(threads, loader, level, key),
                                           true);
        else if (rawLoaders)
            ok = threads.startLoaderThread(makeRawTileWork(threads, loader, level, key), false);
        else
            ok = threads.startTileReaderThread(makeTileReaderWork(threads, loader, level, key),
                                               output_.get(), level);
        if (!ok)
            break;
        ++started;
    }
    if (started == 0) {
        output_->addError("Unable to start loader threads\n");
        threads.stopFeeding();
    } else {
        // Loaders that cannot begin (no decoder from the source) end without a record;
        // the feeder then fails the run rather than waiting for them.
        clock.tiles = feedLoadedTiles(run.expected, level);
    }
    return false;
}

bool vd_lumivexer::endOfRun(const RunEnd& end, const RunClock& clock) {
    threads_.endRun();
    const bool cancelled = cancelledAtCommitment();
    // The strip path shows a cancelled run as not done at all.
    if (end.stripRun && log_)
        log_->setProgress(cancelled ? 0 : 100);
    // A run that failed or was cancelled is aborted, never finished: an output finishes
    // only what it may present as whole. A verify run still finishes after errors: its
    // finish counts what was checked.
    if (cancelled || (output_->hasError() && !multiLevel_))
        output_->abort();
    else if (!end.outputAborted)
        output_->finish();
    return finishRun(end, clock);
}

void vd_lumivexer::addAssociatedImages(vd_tileloader_base* loader, vd_imageKey key) {
    for (int z : {kLevelLabel, kLevelMacro}) {
        vd_ptr<vd_raw_tile> raw;
        if (!loader->getRawTile(0, 0, z, key, &raw) || !raw)
            continue;
        vd_tile_ptr position;
        if (!createZoomTile(&position))
            continue;
        position->setPosition(0, 0, z);
        output_->saveRawTileFor(position.get(), raw.get());
    }
}

int64_t vd_lumivexer::feedLoadedTiles(int64_t expected, int level) {
    vd_engine_threads& threads = threads_;
    const int baseIndex = baseLevel_->getLevelIndex();
    vd_progress_counter progress(expected);
    int64_t taken = 0;
    int errors = 0;
    bool stop = false;
    bool endedEarly = false;
    bool errorRecordMet = false;
    // The failed record a run on the driver's own thread would have stopped at: the first
    // in the traversal's order, whatever order the loaders queued them in. A run that goes
    // on after failed records (a verify) hands its message to the output as that run does,
    // before anything the feeder or the chain adds after it.
    vd_loaded_tile firstFailed;
    bool failureHandedOver = false;
    auto handOverFailure = [&] {
        if (errorRecordMet && multiLevel_ && !failureHandedOver)
            output_->addError(firstFailed.message);
        failureHandedOver = true;
    };
    bool exhausted = false;
    // More than kMaxErrors failed records: no more positions are handed out, and the records
    // of those handed out before are taken only for the first failure among them, which is
    // then handed over as the one a run with any number of loaders names.
    bool tooManyErrors = false;
    tilesHandled_ = 0;
    std::vector<vd_loaded_tile> records;
    while (taken < expected && !endedEarly) {
        records.clear();
        // The wait is bounded and ends when every loader has ended: a loader that ends
        // without queuing a record must not leave the feeder waiting for ever.
        const vd_take_result got = threads.takeLoadedTiles(&records, SIZE_MAX, 100);
        if (got == vd_take_result::cancelled || isCancelled())
            break;
        if (got == vd_take_result::exhausted) {
            exhausted = true;
            break;
        }
        for (vd_loaded_tile& record : records) {
            if (!tooManyErrors && errors > kMaxErrors) {
                logLine(0, "More than 100 errors, stopping\n");
                threads.stopFeeding();
                tooManyErrors = true;
            }
            if (tooManyErrors) {
                ++taken;
                if (record.isError() && record.place < firstFailed.place) {
                    firstFailed.place = record.place;
                    firstFailed.message = record.message;
                }
                continue;
            }
            ++taken;
            const int percent = progress.step();
            if (log_) {
                log_->setProgress(percent);
                log_->stepProgress(int(std::min<int64_t>(taken, INT32_MAX)), level);
            }
            if (record.isError()) {
                if (!multiLevel_ && isCancelled()) {
                    output_->abort();
                    stop = endedEarly = true;
                    break;
                }
                if (multiLevel_ && !record.message.empty())
                    logLine(0, "%s", record.message.c_str());
                if (multiLevel_)
                    ++errors;
                if (!errorRecordMet || record.place < firstFailed.place) {
                    firstFailed.place = record.place;
                    firstFailed.message = record.message;
                }
                errorRecordMet = true;
                // A run that stops at its first failure hands out no more positions, and
                // takes the records of those handed out before as they come: of them all,
                // the failure first in the traversal's order is the one a run on the
                // driver's own thread would have met, whatever the number of loaders.
                if (!multiLevel_)
                    threads.stopFeeding();
                continue;
            }
            if (!multiLevel_ && errorRecordMet)
                continue;  // the run fails: nothing more is added
            record.tile->setPosition(record.x, record.y, baseIndex);
            ++tilesHandled_;
            if (!addToChain(record.x, record.y, record.tile.get(), record.rawTwin.get())) {
                const std::string line = formatText("Failed to add tile x:%d y:%d from layer %d\n",
                                                record.x, record.y, level);
                if (!multiLevel_) {
                    if (isCancelled())
                        output_->abort();
                    else
                        output_->addError(line);
                    endedEarly = true;
                    break;
                }
                logLine(0, "%s", line.c_str());
                ++errors;
            }
        }
    }
    if (taken < expected || endedEarly)
        threads.stopFeeding();  // loaders receive no more positions
    handOverFailure();
    if (tooManyErrors) {
        output_->addError("Too many errors - stopping\n");
        stop = endedEarly = true;
    }
    if (errorRecordMet && !multiLevel_) {
        if (isCancelled())
            output_->abort();
        else
            output_->addError(firstFailed.message);
        stop = true;
    }
    if (isCancelled() || stop) {
        threads.setBacklog(false);
    } else if (exhausted && taken < expected) {
        // Every loader ended before the image was read: a truncated pyramid is a failure.
        output_->addError(formatText("Loaders ended after %lld of %lld tiles\n", (long long)taken,
                                 (long long)expected));
    } else {
        flushChain();
    }
    return taken;
}

bool vd_lumivexer::readOwnThread(vd_tileloader_base* loader, int level, vd_imageKey key,
                                 int cols, int rows, bool raw) {
    // The same per-tile work as the loader threads, so the thread count never changes
    // what is written.
    std::unique_ptr<vd_loader_work> work = makeTileReaderWork(threads_, loader, level, key);
    if (!work || !work->begin()) {
        output_->addError("Processing failed, aborting\n");
        output_->abort();
        return false;
    }
    const int baseIndex = baseLevel_->getLevelIndex();
    vd_tile_order order;
    order.reset(cols, rows, level);
    vd_progress_counter progress(int64_t(cols) * rows);
    tilesHandled_ = 0;
    vd_tile_pos pos;
    while (!isCancelled() && !order.next(&pos)) {
        if (pos.x < 0 || pos.y < 0)
            return true;  // nothing more to read; no flush
        const int percent = progress.step();
        if (log_) {
            log_->setProgress(percent);
            log_->stepProgress(int(std::min<int64_t>(tilesHandled_ + 1, INT32_MAX)), level);
        }
        vd_loaded_tile record;
        const bool made = work->loadTile(pos.x, pos.y, &record);
        if (!made || !record.tile) {
            say("Failed to load tile\n");
            logLine(0, "Processing failed, aborting\n");
            output_->addError(made && !record.message.empty() ? record.message
                                                              : "Processing failed, aborting\n");
            output_->abort();
            return false;
        }
        vd_ptr<vd_raw_tile> twin;
        if (raw || rawLayer_)
            loader->getRawTile(pos.x, pos.y, level, key, &twin);
        record.tile->setPosition(pos.x, pos.y, baseIndex);
        ++tilesHandled_;
        if (!addToChain(pos.x, pos.y, record.tile.get(), twin.get())) {
            const char* line =
                isCancelled() ? "Processing cancelled\n" : "Processing failed, aborting\n";
            logLine(0, "%s", line);
            if (!isCancelled())
                output_->addError(line);
            output_->abort();
            return false;
        }
    }
    if (!isCancelled())
        flushChain();
    return true;
}

bool vd_lumivexer::failedAtOpen() {
    // A verify output collects the failures of every level's run: an earlier level's
    // says nothing about this one.
    if (multiLevel_ || !output_->hasError())
        return false;
    output_->abort();
    logOutputFailure();
    releaseChain();
    return true;
}

void vd_lumivexer::logOutputFailure() {
    std::string text;
    output_->getErrorText(text);
    logLine(1, "Processing failed!\n");
    if (!text.empty())
        logLine(1, "%s\n", text.c_str());
}

bool vd_lumivexer::finishRun(const RunEnd& end, const RunClock& clock) {
    threads_.releaseThreading();
    const double seconds = processSeconds() - clock.cpuStart;
    const auto wall = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now() - clock.wallStart)
                          .count();
    const double minutes = double(wall) / 60.0;
    const int tiles = int(std::min<int64_t>(clock.tiles, INT32_MAX));
    const int level = end.level;
    bool result = true;
    if (output_->hasError()) {
        logOutputFailure();
        result = false;
    } else if (isCancelled()) {
        // The strip path says so on the standard output, with a sink or without.
        if (end.stripRun)
            std::printf("\nProcessing cancelled\n");
        else
            logLine(1, "Processing cancelled\n");
    } else if (end.stripRun) {
        if (!log_)
            std::printf("\nFile processed in %4.1f minutes\n", minutes);
        else if (wall < 60)
            logLine(1, "File processed in %2.1f seconds\n", seconds);
        else
            logLine(1, "File processed in %4.1f minutes\n", minutes);
    } else if (log_) {
        if (level == 0 && wall < 60)
            logLine(1, "%d tiles processed in %2.1f seconds\n", tiles, seconds);
        else if (level == 0)
            logLine(1, "%d tiles processed in %4.1f minutes\n", tiles, minutes);
        else if (wall < 60)
            logLine(1, "Layer %d:%d tiles processed in %2.1f seconds\n", level, tiles, seconds);
        else
            logLine(1, "Layer %d:%d tiles processed in %4.1f minutes\n", level, tiles, minutes);
    } else {
        std::printf("\n%d tiles processed in %4.1f minutes\n", tiles, minutes);
    }
    releaseChain();
    return result;
}

// ---- Composite-source path ------------------------------------------------------------

bool vd_lumivexer::processCompositeSource(vd_tile_compositor* compositor, int image,
                                          const std::string& path, const std::string& name) {
    if (!selectOutput())
        return false;
    startRun();
    if (!compositor || path.empty()) {
        logLine(1, "Bad parameters to lumivex\n");
        return false;
    }
    if (!requestedTileSupported())
        return false;
    vd_ptr<vd_tile_compositor> source(compositor);
    if (output_->getOutputType() == kOutputLeicaScn) {
        // Pieces are placed as they lie on the canvas: nothing here turns them.
        output_->addError("Unable to lumivex this file\n");
        logLine(1, "Unable to lumivex this file\n");
        return false;
    }
    vd_size_pair requested = requestedTile_;
    if (!output_->supportsNonSquareTiles() && requested.width != requested.height)
        requested.width = requested.height = std::max(requested.width, requested.height);
    if (!multiLevel_ && requested.width > 0 && requested.height > 0)
        compositor->setTileSize({requested.width, requested.height});
    compositor->setRunThreads(&threads_);
    if (!compositor->prepare(image)) {
        logLine(1, "Unable to process file\n");
        output_->addError("Loader could not process\n");
        return false;
    }
    vd_ptr<vd_global> global;
    getGlobal(&global);
    releaseChain();
    if (!createZoomLayer(&baseLevel_))
        return false;
    const vd_size tile = compositor->getTileSize();
    const vd_size size = compositor->imageSize(image);
    if (multiLevel_) {
        baseLevel_->setForceFitAll(true);
        baseLevel_->setMinTileSize(tile.width, tile.height);
        baseLevel_->setMaxTileSize(tile.width, tile.height);
    } else if (requested.width != 0) {
        if (requested.width != requested.height)
            baseLevel_->setForceFitAll(true);
        baseLevel_->setMinTileSize(requested.width, requested.height);
        baseLevel_->setMaxTileSize(requested.width, requested.height);
    } else {
        baseLevel_->setMinTileSize(240, 240);
        baseLevel_->setMaxTileSize(512, 512);
    }
    baseLevel_->setTileSize(tile.width, tile.height);
    baseLevel_->setImageSize(size.width, size.height);
    if (!applyChainOptions(false)) {
        releaseChain();
        return false;
    }
    const bool useThreads = global && global->getUseThreads();
    output_->setUseSaverThreads(useThreads);
    output_->open(path, name);
    connectOutput();
    for (int kind : {kLevelLabel, kLevelMacro}) {
        vd_ptr<vd_raw_tile> raw;
        vd_tile_ptr position;
        if (compositor->getAssociatedImage(image, kind, &raw) && raw && createZoomTile(&position)) {
            position->setPosition(0, 0, kind);
            output_->saveRawTileFor(position.get(), raw.get());
        }
    }

    const int loaderThreads = global ? std::clamp(global->getLoaderThreads(), 0, 32) : 0;
    RunClock clock;
    vd_engine_threads& threads = threads_;
    threads.initThreading();
    threads.setYCbCr(false);
    threads.setLoaderThreadCount(loaderThreads);
    threads.setSaverThreadLimit(global ? std::min(global->getEncoderThreads(), 32) : 0);
    if (useThreads)
        threads.startSaverThread();

    bool aborted = false;
    if (loaderThreads > 0) {
        const int wanted = compositor->fewerThreads() ? 2 : 3;
        int started = 0;
        while (started < wanted &&
               threads.startCompositorThread(compositor, baseLevel_.get(), image))
            ++started;
        if (started == 0) {
            output_->addError("Unable to start loader threads\n");
        } else {
            waitForCompositor(compositor, image);
            if (!isCancelled()) {
                compositor->flushEdgeTiles(image, baseLevel_.get());
                // A piece that was never placed left its area filled: the output is
                // finished, and the job fails through the error.
                if (!compositor->isFinished(image))
                    output_->addError(formatText("Placed %d of %d pieces\n",
                                             compositor->progress(image),
                                             compositor->total(image)));
            }
        }
    } else {
        const int total = compositor->total(image);
        while (!isCancelled() && compositor->loadNextPieces(image, baseLevel_.get()))
            setProgress(total > 0 ? int(int64_t(compositor->progress(image)) * 100 / total) : 100);
        if (!isCancelled()) {
            if (compositor->isFinished(image)) {
                compositor->flushEdgeTiles(image, baseLevel_.get());
            } else {
                // An image with pieces missing is never presented as whole.
                logLine(0, "Processing failed, aborting\n");
                output_->addError("Processing failed, aborting\n");
                output_->abort();
                aborted = true;
            }
        }
    }
    clock.tiles = compositor->progress(image);
    threads.endRun();
    // A cancelled run is aborted, never finished.
    if (cancelledAtCommitment())
        output_->abort();
    else if (!aborted)
        output_->finish();
    return finishRun({}, clock);
}

void vd_lumivexer::waitForCompositor(vd_tile_compositor* compositor, int image) {
    vd_engine_threads& threads = threads_;
    // Placing threads also end when pieces are left that they could not read: the wait
    // ends with them instead of waiting for an image that will never finish.
    while (!isCancelled() && !compositor->isFinished(image) && threads.runningLoaders() > 0) {
        const int total = compositor->total(image);
        setProgress(total > 0 ? int(int64_t(compositor->progress(image)) * 100 / total) : 100);
        threads.tileReadyEvent().wait(100);
    }
    while (threads.runningLoaders() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// ---- Strip path -------------------------------------------------------------------------

struct vd_lumivexer::StripRun {
    vd_stripLoader_base* strips = nullptr;
    // Reads and cuts the strips; its reader begun before the output is opened.
    std::unique_ptr<vd_strip_cutter> cutter;
    int image = 0;
    bool ycbcr = false;
    vd_size tile{};
    vd_size imageSize{};
    bool useThreads = false;
    int loaderThreads = 0;
    int encoderThreads = 0;
    int saverLimit = 0;
    // Tiles travel as Y, Cb, Cr planes.
    bool planes = false;
};

bool vd_lumivexer::processStripLoader(vd_stripLoader_base* strips, int image,
                                      const std::string& path, const std::string& name) {
    startRun();
    if (!strips)
        return false;
    vd_ptr<vd_stripLoader_base> source(strips);
    StripRun run;
    run.strips = strips;
    run.image = image;
    run.ycbcr = strips->isYCbCr();
    if (path.empty()) {
        say("Bad parameters to lumivex\n");
        return false;
    }
    if (!selectOutput() || !requestedTileSupported())
        return false;
    if (!planStripChain(run) || !beginStripReader(run))
        return false;
    openStripOutput(run, path, name);
    if (failedAtOpen())
        return false;
    RunClock clock;
    RunEnd end;
    end.stripRun = true;
    end.outputAborted = runStripLoaders(run, clock);
    return endOfRun(end, clock);
}

bool vd_lumivexer::planStripChain(StripRun& run) {
    vd_stripLoader_base* strips = run.strips;
    const int outputType = output_->getOutputType();
    if ((outputType == kOutputLvxPng || outputType == kOutputFolderPng) &&
        strips->getPixelFormat() == kPixelRGBA) {
        colourSpace_ = 5;
        run.ycbcr = false;
        output_->setColorspace(kColourRGBA);
    }
    vd_size_pair requested = requestedTile_;
    if (!output_->supportsNonSquareTiles() && requested.width != requested.height)
        requested.width = requested.height = std::max(requested.width, requested.height);
    if (colourSpace_ == 4 || colourSpace_ == 6)
        run.ycbcr = false;
    const vd_size tile = requested.width > 0 && requested.height > 0
                             ? vd_size{requested.width, requested.height}
                             : vd_size{256, 256};
    run.tile = tile;
    releaseChain();
    if (!createZoomLayer(&baseLevel_))
        return false;
    if (tile.width != tile.height)
        baseLevel_->setForceFitAll(true);
    baseLevel_->setMinTileSize(tile.width, tile.height);
    baseLevel_->setMaxTileSize(tile.width, tile.height);

    vd_size_pair size;
    strips->getImageSize(&size, run.image);
    const vd_size imageSize{size.width, size.height};
    run.imageSize = imageSize;
    if (!(imageSize.width > 256 || imageSize.height > 256)) {
        output_->addError(
            "File size is too small. Must be greater than 256 pixels in at least one "
            "dimension.\n");
        releaseChain();
        return false;
    }
    if (imageSize.width <= 0 || imageSize.height <= 0) {
        output_->addError("Unable to lumivex this file\n");
        releaseChain();
        return false;
    }
    baseLevel_->setImageSize(imageSize.width, imageSize.height);
    if (tile.height < strips->getMinStripHeight()) {
        output_->addError("Tile size is too small for loader\n");
        say("Tile size is too small for loader\n");
        releaseChain();
        return false;
    }
    if (strips->getMaxStripHeight() < tile.height && tile.height < imageSize.height) {
        output_->addError("Tile size is too large for loader\n");
        say("Tile size is too large for loader\n");
        releaseChain();
        return false;
    }
    baseLevel_->setTileSize(tile.width, tile.height);
    if (!applyChainOptions(true)) {
        releaseChain();
        return false;
    }
    return true;
}

bool vd_lumivexer::beginStripReader(StripRun& run) {
    vd_ptr<vd_global> global;
    getGlobal(&global);
    run.useThreads = global && global->getUseThreads();
    run.loaderThreads = global ? global->getLoaderThreads() : 0;
    const int encoderThreads = global ? global->getEncoderThreads() : 0;
    run.planes = run.ycbcr && output_->acceptsYCbCrTiles() &&
                 tileKeepsChromaWhole(run.tile, run.strips->getSubsampling());
    run.encoderThreads = encoderThreads;
    run.saverLimit = std::min(run.loaderThreads + encoderThreads - 1, 32);
    // Colour mode of the strips: planes when the source delivers them and the run takes
    // them, else interleaved of the run's colour space.
    const int colourMode = colourSpace_ == 3 ? (run.planes ? 3 : kPixelRGB)
                           : (colourSpace_ == 4 || colourSpace_ == 5 || colourSpace_ == 6)
                               ? colourSpace_
                               : kPixelRGB;
    run.cutter = std::make_unique<vd_strip_cutter>(threads_, run.strips, run.image, colourMode,
                                                   run.planes, run.tile, run.imageSize,
                                                   baseLevel_->getLevelIndex());
    // The reader's own checks (a file too short for the size it claims, a damaged header)
    // come before the output is opened: a source the reader refuses leaves nothing
    // behind, and nothing is sized from it. With loader threads a thread of the run reads
    // the strips, so the reader may decode on one more.
    if (run.cutter->begin(run.loaderThreads > 0))
        return true;
    output_->addError(failureLine(kStripReaderFailed, run.cutter->failureReason()));
    run.cutter.reset();
    output_->abort();
    logOutputFailure();
    releaseChain();
    return false;
}

void vd_lumivexer::openStripOutput(StripRun& run, const std::string& path,
                                   const std::string& name) {
    output_->outputFlag = outputFlag_ ? 1 : 0;
    output_->setUseSaverThreads(run.useThreads && run.saverLimit > 0);
    output_->open(path, name);
    if (colourSpace_ == 3 && fileInfo_ && outputOption_ != kOutputOptionGiven)
        output_->setSubsampling(fileInfo_->getSubsampling());
    connectOutput();
}

bool vd_lumivexer::runStripLoaders(StripRun& run, RunClock& clock) {
    const vd_size tile = run.tile;
    const vd_size imageSize = run.imageSize;
    const bool useThreads = run.useThreads;
    const bool planes = run.planes;
    vd_engine_threads& threads = threads_;
    const int stripCount = (imageSize.height + tile.height - 1) / tile.height;
    const int64_t expected = int64_t(tileCounts(imageSize, tile).width) * stripCount;
    threads.initThreading();
    threads.setYCbCr(planes);
    threads.setSaverThreadLimit(std::max(run.saverLimit, 0));
    threads.setLoaderThreadCount(1);
    std::unique_ptr<vd_strip_cutter> cutter = std::move(run.cutter);
    if (useThreads)
        startHalving(run.encoderThreads);
    if (run.loaderThreads > 0) {
        if (!threads.startStripLoaderThread(
                std::make_unique<vd_strip_reader_work>(std::move(cutter), multiLevel_))) {
            output_->addError("Unable to start the strip reader\n");
            threads.stopFeeding();
        } else {
            if (useThreads)
                threads.startSaverThread();
            clock.tiles = feedLoadedTiles(expected, 0);
        }
    } else {
        if (useThreads)
            threads.startSaverThread();
        vd_progress_counter progress(stripCount);
        tilesHandled_ = 0;
        for (int s = 0; s < stripCount && !isCancelled(); ++s) {
            setProgress(progress.step());
            std::vector<vd_tile_ptr> tiles;
            if (!cutter->read(s, &tiles)) {
                say("Failed to load next strip\n");
                if (!isCancelled())
                    output_->addError(failureLine(kStripReadFailed, cutter->failureReason()));
                break;
            }
            bool added = true;
            for (auto& t : tiles) {
                ++tilesHandled_;
                if (!baseLevel_->addTile(t.get(), nullptr)) {
                    if (!isCancelled())
                        output_->addError(formatText("Failed to add tile x:%d y:%d from layer %d\n",
                                                 t->getX(), t->getY(), 0));
                    added = false;
                    break;
                }
            }
            if (!added)
                break;
        }
        clock.tiles = tilesHandled_;
    }
    if (!isCancelled() && !output_->hasError())
        flushChain();
    return false;
}
