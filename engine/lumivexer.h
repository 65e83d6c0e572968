// The conversion driver: one object per conversion job. It selects the output, builds the
// level chain from the source's sizes, opens the output, runs the loader and saver threads,
// feeds the base level tile by tile in traversal order, ends the threads, finishes or
// aborts the output and reports the time taken.
//
// The engine's queues, threads and cancel flag are process-wide: one run at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/loader.h"
#include "core/output.h"
#include "core/rawtile.h"
#include "core/refcount.h"
#include "engine/raw_zoom_layer.h"
#include "engine/zoom_layer.h"
#include "engine/zoom_layer_rotate.h"

class vd_engine_threads;
class vd_global;
class vd_halving_pool;
struct vd_checked_tile;
struct vd_copied_tile_shape;
class vd_tile_compositor;

// Makes the output an output option names (0 folder, 6 verify, 7 LVP, 11 and 13 LVX,
// 15 folder with PNG tiles), writing through the run's engine threads. The outputs live
// in a library built on top of the engine, so whoever links both installs the factory;
// false for an option it cannot make.
using vd_output_factory = bool (*)(int outputOption, vd_engine_threads& threads,
                                   vd_ptr<vd_zoomoutput_base>* out);
void setOutputFactory(vd_output_factory factory);
vd_output_factory getOutputFactory();

class vd_lumivexer_base : public vd_refcount {};

class vd_lumivexer : public vd_lumivexer_base {
public:
    // The option that means "the output given by setOutput".
    static constexpr int kOutputOptionGiven = 3;
    // More errors than this stop a multi-level run.
    static constexpr int kMaxErrors = 100;
    // Largest tile side a run may ask for. Every output writes tiles of at most this size
    // (the window offers 240 to 512, sources' own tiles stay far below), and a strip one
    // tile high of the largest image must still fit in memory.
    static constexpr int kMaxTileSide = 8192;

    // Runs on the threads, queues and flags given, which outlive the driver.
    explicit vd_lumivexer(vd_engine_threads& threads);
    // On the process-wide engine threads, for a caller with one run at a time.
    vd_lumivexer();
    ~vd_lumivexer() override;
    vd_lumivexer(const vd_lumivexer&) = delete;
    vd_lumivexer& operator=(const vd_lumivexer&) = delete;

    // An image assembled from pieces by a compositor, placed by placing threads or by
    // the driver's own loop.
    virtual bool processCompositeSource(vd_tile_compositor* compositor, int image,
                                        const std::string& path, const std::string& name);
    // Rows from a strip reader, cut into tiles one tile high.
    virtual bool processStripLoader(vd_stripLoader_base* strips, int image,
                                    const std::string& path, const std::string& name);
    // Tiles of one source level from a tile reader, decoded.
    virtual bool processTileLoader(vd_tileloader_base* loader, int level, vd_imageKey key,
                                   const std::string& path, const std::string& name);
    // Every level of a tiled JPEG source copied tile by tile as stored (edge tiles cut to
    // the image); the pyramid levels the source lacks are built by decoding the nearest
    // larger copied level. Sources of other compressions go through the tile path.
    virtual bool processRawTiles(vd_tileloader_base* loader, vd_imageKey key,
                                 const std::string& path, const std::string& name);

    bool hasTablesSource() const { return hasTablesSource_; }
    void setSpareFlag(bool on) { spareFlag_ = on; }
    void setResampleCode(int code) { resampleCode_ = code; }
    void setQuality(int quality);
    // False for none or when a tables source is already held; else keeps a clone.
    bool setTablesSource(vd_raw_tile* tables);
    int getQuality() const { return quality_; }
    bool getTablesSource(vd_ptr<vd_raw_tile>* out) const;
    void setMaxQuality(int quality) { maxQuality_ = quality; }
    void setFileInfo(vd_FileInfo* info) { fileInfo_ = info; }
    void setCropEdgeTiles(bool on) { cropEdgeTiles_ = on; }
    bool getCropEdgeTiles() const { return cropEdgeTiles_; }
    // Also applied at once to a level chain that exists.
    void setPadEdgeTiles(bool on);
    bool getPadEdgeTiles() const { return padEdgeTiles_; }
    void setLogOutput(vd_logoutput_base* sink) { log_ = sink; }
    void setMultiLayerMode(bool on) { multiLevel_ = on; }
    void setOutputOption(int option) { outputOption_ = option; }
    int getOutputOption() const { return outputOption_; }
    // Keeps the output and sets the output option to 3.
    void setOutput(vd_zoomoutput_base* output);
    // Without a reference.
    vd_zoomoutput_base* getOutput() const { return output_.get(); }
    void setTileSize(vd_size_pair size) { requestedTile_ = size; }
    // From any thread. Sticks to this driver: a later run of it starts cancelled. A run that
    // has passed its point of commitment (the end of run decided to finish or fail it) is
    // not cancelled by it: that run keeps its outcome.
    void cancel();
    // Whether the current run (or the last one) is cancelled: a cancel came before its
    // point of commitment, or a later run of this driver has started since.
    bool isCancelled() const;
    int getOutputColourSpace() const { return colourSpace_; }
    void setOutputColourSpace(int space) { colourSpace_ = space; }
    void setOutputFlag(bool on) { outputFlag_ = on; }
    bool getOutputFlag() const { return outputFlag_; }
    void setOptimizedHuffman(bool on) { optimizedHuffman_ = on; }
    bool getOptimizedHuffman() const { return optimizedHuffman_; }

    // Tiles the last run handed to the base level (records taken from the loaders).
    int64_t tilesHandled() const { return tilesHandled_; }
    // The engine threads this driver's runs use; outputs made for them use the same.
    vd_engine_threads& threads() const { return threads_; }

private:
    // Process CPU time and wall time at the start of a run, and the tiles it handled.
    struct RunClock {
        RunClock();
        double cpuStart;
        std::chrono::steady_clock::time_point wallStart;
        int64_t tiles = 0;
    };
    bool selectOutput();
    // False, with the reason on the output, for a requested tile no output offers. Into an
    // LVX file, a side that is not a multiple of 16 is taken up to the next one, with a
    // line in the log.
    bool requestedTileSupported();
    // An LVX file is a TIFF file, whose tile sides are multiples of 16 pixels.
    bool outputTilesInSixteens();
    void logLine(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Clears the process-wide cancel flag for a new run, unless this driver was cancelled.
    void startRun();
    // The run's point of commitment, once every thread of the run has ended: true when the
    // run was cancelled before it (the output is then aborted); else the run is committed
    // to be finished or failed by what its output holds, and a cancel no longer changes it.
    bool cancelledAtCommitment();
    bool applyChainOptions(bool stripPath);
    void connectOutput();
    vd_zoom_layer* firstWrittenLevel() const;
    int64_t feedLoadedTiles(int64_t expected, int level);
    bool readOwnThread(vd_tileloader_base* loader, int level, vd_imageKey key, int cols,
                       int rows, bool raw);
    void addAssociatedImages(vd_tileloader_base* loader, vd_imageKey key);
    // Logs that the run failed, with the output's error text.
    void logOutputFailure();
    // An output that failed while it was opened and given the chain (a file it could not
    // make, levels it cannot hold) ends the run before anything is read: true when the
    // run was ended so, the output aborted and the failure logged.
    bool failedAtOpen();

    // How a run ends. Every path reports the same way; only the line of a run that went
    // well differs: the strip path names the file, the others count the tiles of their
    // level.
    struct RunEnd {
        // The run aborted the output itself: it is not finished afterwards.
        bool outputAborted = false;
        bool stripRun = false;
        int level = 0;
    };
    // The end of a tile or strip run whose output was opened: the engine's threads ended,
    // the output aborted when the run was cancelled or failed, else finished, then the
    // report.
    bool endOfRun(const RunEnd& end, const RunClock& clock);
    // The report: the engine released, the failure, the cancel or the time taken logged,
    // the level chain released. False when the output has an error.
    bool finishRun(const RunEnd& end, const RunClock& clock);

    // The phases of the tile and strip paths, each run's decisions passed along in a
    // record of its own.
    struct TileRun;
    struct StripRun;
    enum class ChainPlan { ready, readAsStrips, failed };
    // The level chain for the source's level: tile limits, raw decision, geometry.
    ChainPlan planTileChain(TileRun& run);
    // The output told what the run copies and decodes, opened and connected to the chain.
    void openTileOutput(TileRun& run, const std::string& path, const std::string& name);
    // The loader threads or the driver's own loop; true when the loop aborted the output.
    bool runTileLoaders(TileRun& run, RunClock& clock);
    bool planStripChain(StripRun& run);
    // The threads, the strip form and the reader begun, before anything of the output is
    // made; false, with the reader's reason on the output, when the reader cannot begin.
    bool beginStripReader(StripRun& run);
    void openStripOutput(StripRun& run, const std::string& path, const std::string& name);
    // The strip reader thread or the driver's own loop; true when the output was aborted.
    bool runStripLoaders(StripRun& run, RunClock& clock);
    // The phases of the raw-tile path, its decisions held in a record of its own.
    struct RawRun;
    // Whether the output stores tiles coded as this one is (a file that declares one
    // sampling for all its tiles stores only those); logs why not.
    bool outputStoresCoding(vd_raw_tile* tile);
    // The chain at the source's tile size, the tables of each level given to the output
    // and the source level each chain level copies; the others are built by decoding.
    // False, with the reason on the output, when the source cannot be copied.
    bool planRawLevels(RawRun& run);
    // A tile of a source level whose count could not read it fails the run before anything
    // is made, named as the copy names a tile it refuses, with the reader's cause: false.
    bool failUnreadableTile(RawRun& run, int chainLevel, int source, int x, int y);
    // A count that heard a stop ends the run cancelled, before anything is made: false.
    bool endCount(RawRun& run);
    // The colour space (a J_COLOR_SPACE) the output declares for copied tiles of this many
    // components, and whether the source's first tile is coded in it.
    int declaredColourSpace(int components) const;
    bool firstTileIsCodedAsDeclared(const RawRun& run);
    // One copied level's tiles into the output, and decoded into the chain of the levels
    // below it when the source lacks them; false when the run stops.
    bool copyRawLevel(RawRun& run, vd_zoom_layer* level, int source, RunClock& clock);
    // The stored tile at the tile's (x, y) of a source level of that size, with the shape it
    // must have to be copied; its raw tile null, and its fault the reader's cause, when it
    // cannot be read. Called on the loader threads.
    static void readRawTile(const RawRun& run, int source, vd_size_pair image,
                            vd_checked_tile* tile);
    static vd_copied_tile_shape copiedShape(const RawRun& run, int source, vd_size_pair image,
                                            int x, int y);
    // The full resolution's tables tile sets the output up; one that could not be copied
    // would fail the run when its turn came. False, with the tile named on the output,
    // when it cannot: asked before the output is opened, so nothing is made.
    bool firstTileCopies(const RawRun& run);
    // A tile read and checked, copied; gapTop, when not null, is the chain the decoded
    // tile is added to.
    bool copyRawTile(RawRun& run, vd_zoom_layer* level, int source, const vd_checked_tile& tile,
                     vd_zoom_layer* gapTop, RunClock& clock);
    // A tile refused only for its coding, coded as the tiles of its source level are (their
    // tables, sampling and colour space): a grey one made colour on its coefficients, any
    // other decoded and coded again. Empty when it is, else what stopped it, in a few words.
    static std::string codeAsItsLevel(const RawRun& run, int source,
                                      const vd_checked_tile& tile, vd_ptr<vd_raw_tile>* out);
    // The threads ended, the output aborted when the copy stopped, else finished, then the
    // report.
    bool endRawRun(RawRun& run, bool stopped, const RunClock& clock);
    // False, with the reason on the output and in the log, when the stored JPEG or JPEG 2000
    // tile of the level at (x, y) holds another image than the tile the source declares:
    // every tile would be placed, cut and copied as a tile it is not. Asked before the
    // output is opened.
    bool storedTilesFitTheirSize(vd_tileloader_base* loader, vd_imageKey key, int level,
                                 vd_size tile, int x = 0, int y = 0);
    // Puts compressed-domain levels in front of the base level when they can re-tile the
    // source's tiles into a tile size the base level takes; else leaves the chain as it is.
    void useRawLayer(vd_tileloader_base* loader, vd_imageKey key, int level, vd_size image,
                     vd_size tile);
    // A loaded tile into the chain: its compressed twin to the compressed-domain levels
    // when they are used, else the tile to the base level.
    bool addToChain(int x, int y, vd_zoom_tile_base* tile, vd_raw_tile* twin);
    // Outputs the open quads of the compressed-domain levels, then of the level chain.
    void flushChain();
    // Raw-tile path: an edge tile cut to target, without loss where its frame allows.
    bool cutRawEdgeTile(vd_tileDecoder_base* decoder, vd_raw_tile* raw, int x, int y,
                        int sourceLevel, vd_size target, vd_ptr<vd_raw_tile>* out);
    bool decodeRawIntoTile(vd_tileDecoder_base* decoder, vd_raw_tile* raw, int x, int y,
                           int sourceLevel, bool planes, int subsampling, vd_tile_ptr* out);
    bool stripRunOwnThread(vd_stripLoader_base* strips, int image, int colourMode,
                           vd_size tile, vd_size imageSize, bool planes);
    void releaseChain();
    // With threads, complete quads of the chain are merged and halved by a thread of its
    // own for this run instead of by the thread that feeds it; releaseChain ends it.
    void startHalving(int encoderThreads);
    void setProgress(int percent);
    // Where source tiles enter the chain: the rotation stage when the run turns its tiles,
    // else the base level.
    vd_zoom_layer* entryLevel() const;
    // Puts a rotation stage for a source of this image and tile size in front of the base
    // level, which then takes the turned sizes.
    bool insertRotationStage(vd_size_pair image, vd_size_pair tile);
    // Shows the placing threads' progress every 100 ms until the image is finished, the
    // run is cancelled or no placing thread is left, then waits for the threads to end.
    void waitForCompositor(vd_tile_compositor* compositor, int image);

    vd_engine_threads& threads_;
    bool optimizedHuffman_ = false;
    bool outputFlag_ = false;
    bool spareFlag_ = false;
    bool multiLevel_ = false;
    vd_ptr<vd_FileInfo> fileInfo_;
    vd_ptr<vd_logoutput_base> log_;
    vd_ptr<vd_zoom_layer> baseLevel_;
    vd_ptr<vd_zoom_layer_rotate> rotation_;
    vd_ptr<vd_raw_zoom_layer> rawLayer_;
    vd_ptr<vd_zoomoutput_base> output_;
    std::unique_ptr<vd_halving_pool> halving_;
    bool hasTablesSource_ = false;
    int quality_ = 50;
    int maxQuality_ = 70;
    int resampleCode_ = 2;
    int colourSpace_ = 3;
    vd_ptr<vd_raw_tile> tablesSource_;
    bool padEdgeTiles_ = false;
    bool cropEdgeTiles_ = true;
    vd_size_pair requestedTile_{};
    int outputOption_ = 0;

    std::atomic<bool> cancelled_{false};
    std::atomic<bool> runStarted_{false};
    // The current run passed its point of commitment; set and cleared under commitLock_,
    // which cancel() takes too, so a cancel lands either before the commitment or after.
    std::atomic<bool> committed_{false};
    std::mutex commitLock_;
    int64_t tilesHandled_ = 0;
};

bool createLumivexer(vd_ptr<vd_lumivexer>* out, vd_engine_threads& threads);
// On the process-wide engine threads, for a caller with one run at a time.
bool createLumivexer(vd_ptr<vd_lumivexer>* out);

// Whether compressed source tiles may enter the base level without decoding, from the
// source's answers and the run's settings (the first conditions of the tile path; those
// that need the base level's geometry follow later).
struct vd_raw_inputs {
    bool supportsRawCopy = false;
    bool hasJPEGorJ2KTiles = false;
    int sourceSubsampling = kSubsamplingKeep;
    int outputSubsampling = kSubsamplingKeep;
    int sourcePixelFormat = -1;
    int colourSpace = 3;
    bool multiLevel = false;
    bool squareSourceTile = true;
    bool rotating = false;
    // With valid geometry:
    int compression = -1;
    bool isYCbCr = false;
    int outputType = 0;
    bool hasJPEGTiles = false;
};
bool rawDecisionBeforeGeometry(const vd_raw_inputs& in);
bool rawDecisionAfterGeometry(bool raw, const vd_raw_inputs& in);
