// The TIFF pyramid writer. In LVX mode: one little-endian BigTIFF file with a tiled
// directory per pyramid level, full resolution first. All directories are written right
// after the header when the first tile arrives; every tile is a whole tile, those on a
// level's right and bottom edges padded out as TIFF wants them (JPEG tiles on their
// coefficients, other tiles by repeating their last column and row). Tiles are encoded
// into memory by writer threads (or by the offering thread when threads are off) and
// appended at even offsets in the order they finish; at the finish every directory's
// out-of-line values are appended and the directories are rewritten in place and chained.
//
// In classic mode (LVX mode off) the file is a slide-style TIFF: each directory is written
// when the first tile of its level arrives, JPEG images keep their tables in JPEGTables and
// their tiles are abbreviated streams padded to the full tile size, a thumbnail, a label
// and a macro image are stored as JPEG strips, a single strip image can be written instead
// of a pyramid, and the file becomes a BigTIFF at the finish when it would outgrow 4 GiB.
//
// The job list, its locks and the writer threads belong to the writer object, so writers
// for different files never share state.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <mutex>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/imagecontainer.h"
#include "core/rawtile.h"
#include "core/refcount.h"
#include "core/stream.h"
#include "engine/tile_saver.h"
#include "formats/pyramid_writer.h"
#include "formats/tiff_directory.h"
#include "formats/tiff_stream.h"
#include "platform/threads.h"

class vd_tileEncoder_base;
class vd_TIFFJPEGTileDecoder;

// One tile job: the engine's save job plus where the encoded bytes go.
class vd_svstile_saver : public vd_tile_saver {
public:
    bool isEnd() const { return isEndMarker() || !directory || !stream; }

    vd_ptr<vd_stream> encoded;
    int column = 0;
    int row = 0;
    vd_svs_ifdDir* directory = nullptr;  // not owned
    vd_svs_stream* stream = nullptr;     // not owned
    vd_ptr<vd_raw_tile> sourceTables;
};

class vd_svs_saver : public vd_svs_saver_base {
public:
    // Jobs waiting after a take that set and clear the busy flag.
    static constexpr int kBusyAbove = 100;
    static constexpr int kIdleBelow = 10;
    // One more writer thread per this many pushes that leave more jobs than this queued.
    static constexpr int kThreadStep = 50;
    static constexpr int kMaxThreads = 12;
    // A classic file whose finished size would reach this is written as a BigTIFF.
    static constexpr int64_t kBigTiffFrom = 0xFFFFFED8;
    // Rows of one JPEG strip of a thumbnail, label or macro image.
    static constexpr int kAssociatedStripRows = 16;
    // Tiles (or strips) one directory of ours indexes at most, and the bytes of index a
    // tile costs (a 64-bit offset and a 32-bit length), held in memory until the file is
    // complete.
    static constexpr int64_t kMaxDirectoryTiles = INT32_MAX / 8;
    static constexpr int64_t kIndexBytesPerTile = 12;

    vd_svs_saver();
    ~vd_svs_saver() override;
    vd_svs_saver(const vd_svs_saver&) = delete;
    vd_svs_saver& operator=(const vd_svs_saver&) = delete;

    void setTablesSource(int level, vd_raw_tile* tables) override;
    void setPixelResolution(double x, double y) override;
    void setTileSize(int width, int height) override;
    bool beginStripImage(int width, int height, int pixelFormat, int rowsPerStrip) override;
    bool beginTiledImage(int width, int height, int level, int quality,
                         vd_raw_tile* tables) override;
    bool addLevel(int level, int width, int height, int quality, vd_raw_tile* tables) override;
    bool addRawTile(int column, int row, int level, vd_raw_tile* raw) override;
    bool addTile(int column, int row, int level, vd_image_container_base* container) override;
    bool writeStripImage(int firstRow, vd_image_container_base* container) override;
    bool addTilePlanes(int column, int row, int level, vd_image_container_base* y,
                       vd_image_container_base* cb, vd_image_container_base* cr,
                       int subsampling) override;
    bool addThumbnail(int level, int width, int height, int columns, int rows,
                      int quality) override;
    bool addRawThumbnail(vd_raw_tile* raw) override;
    bool finish() override;
    void abort() override;
    void setCompression(int compression) override { compression_ = compression; }
    void setSubsampling(int mode) override { subsampling_ = mode; }
    void setSampleLayout(int pixelFormat) override { sampleLayout_ = pixelFormat; }
    void setByteOption(int option) override { byteOption_ = option; }
    int getCompression() override { return compression_; }
    void setDescription(const std::string& text) override;
    void setAsciiTag(int tag, const std::string& text) override;
    void setOutputFlag(uint8_t flag) override { outputFlag_ = flag; }
    uint8_t getOutputFlag() override { return outputFlag_; }
    void setOptimizedHuffman(bool on) override { optimizeHuffman_ = on; }
    bool getOptimizedHuffman() override { return optimizeHuffman_; }
    void setMagnificationAndMPP(double magnification, double mpp) override;
    void setLVXMode(bool on) override { lvxMode_ = on; }
    bool isLVXMode() override { return lvxMode_; }
    bool isTiffWriter() override { return true; }
    bool isBusy() override { return busy_.load(std::memory_order_relaxed); }
    void setBusy(bool busy) override { busy_.store(busy, std::memory_order_relaxed); }
    // Told by a writer thread how many jobs wait after each of its takes, so that whoever
    // reads the tiles can hold back while encoding lags (the engine's loaders do).
    void setWaitingReport(std::function<void(int)> report) { waitingReport_ = std::move(report); }
    // Called once, from the thread that met it, when a write failed in a way every later
    // write would too (a full disk, say): the writer has stopped writing and dropped what
    // was queued, and whoever feeds it should stop as after a cancel. Set before the first
    // tile.
    void setWriteStopReport(std::function<void()> report) {
        writeStopReport_ = std::move(report);
    }

    void setStream(vd_stream* stream) { stream_.setStream(stream); }
    bool hasError() const override;
    std::string getErrorText() const override;

    // For tests: the thread limit (normally from the settings object) and what happened.
    void setThreadLimit(int limit);
    int getThreadLimit() const { return threadLimit_; }
    int getThreadsStarted() const { return threadsStarted_.load(); }
    int getQueuedJobs();
    // Holds the writer threads before they take a job, so a test can fill the queue.
    void holdThreads(bool hold);
    // For tests: the projected size from which a classic file becomes a BigTIFF.
    void setBigTiffThreshold(int64_t bytes) { bigTiffFrom_ = bytes; }

    const vd_svs_ifdDir& getMainDirectory() const { return main_; }
    const std::list<vd_svs_ifdDir>& getLevelDirectories() const { return levels_; }

    // The layout of the directories of a writer with this sample layout.
    static int directoryLayoutOf(int sampleLayout);
    // The chroma subsampling a writer of this directory layout and subsampling mode codes
    // its JPEG tiles with, keeping (mode 5) the held tables' sampling when it is one of the
    // four.
    static int storedSubsamplingOf(int layout, int subsampling, int tablesSampling);
    // The sampling of a tables stream's frame, 5 when it is none of the four (or grey).
    static int tablesSamplingOf(const uint8_t* data, uint32_t length);
    // Whether a JPEG tile coded as this stream is fits the directories of an LVX file of
    // this directory layout and chroma subsampling: the components the layout has (three,
    // one for grey), the first sampled as the subsampling says and the others 1 x 1, as
    // YCbCrSubSampling and PhotometricInterpretation declare it to readers, and coded in the
    // colour space PhotometricInterpretation declares.
    static bool jpegCodingFits(const uint8_t* data, uint32_t length, int layout, int subsampling);

private:
    friend void svsWriterThread(vd_svs_saver* writer);

    // Kinds of directory buildDirectory makes.
    enum Kind { kLayer = 0, kThumbnail = -1, kLabel = -2, kMacro = -3 };

    bool startWriting();
    bool buildDirectory(vd_svs_ifdDir* dir, int width, int height, int quality, int kind);
    // Classic mode: JPEGTables and the description's suffixes; appends to the text.
    bool addClassicEntries(vd_svs_ifdDir* dir, int quality, int kind, std::string* text);
    // Writes a directory that is not in the file yet (directory lock held).
    bool placeDirectory(vd_svs_ifdDir* dir, const char* message);
    // Appends bytes at the even end of the file; the offset, or -1.
    int64_t appendBlock(vd_stream* data, int64_t* size);
    // Encodes an RGB image as JPEG strips of kAssociatedStripRows rows into a strip
    // directory, appends them and places the directory.
    bool writeJpegStrips(vd_svs_ifdDir* dir, vd_image_container_base* image, int quality,
                         bool tablesInStrips, const char* message);
    // Classic mode: the label or macro image from a raw JPEG or RGB image.
    bool addAssociatedImage(int kind, vd_raw_tile* raw);
    // Classic mode: a tile of the thumbnail's level drawn into its canvas; the thumbnail
    // is written when the canvas is complete.
    void collectThumbnailTile(int column, int row, vd_image_container_base* rgb);
    void collectThumbnailPlanes(int column, int row, vd_image_container_base* y,
                                vd_image_container_base* cb, vd_image_container_base* cr,
                                int mode);
    // The directory of a level, or null.
    vd_svs_ifdDir* findDirectory(int level);
    void prepareDirectory(vd_svs_ifdDir* dir, int level, int width, int height, int quality);
    // Fills the parts of a job every add operation shares.
    void fillJob(vd_svstile_saver* job, vd_svs_ifdDir* dir, int column, int row);
    // Queues the job, or encodes and writes it at once when threads are off.
    bool dispatch(const vd_svstile_saver& job);
    void queueTileJob(const vd_svstile_saver& job);
    void startWriterThread();
    bool writeTileNow(vd_svstile_saver& job);
    bool writeTileData(vd_svstile_saver& job);
    // Encodes a job's payload into its (new) memory stream; encoder may be null for
    // compressions without one, which only copied tiles can have.
    bool encodeJob(vd_tileEncoder_base* encoder, vd_ptr<vd_TIFFJPEGTileDecoder>* coefficients,
                   vd_svstile_saver& job);
    // An LVX file's copied JPEG tile smaller than the tile (cut at its level's edge) padded
    // to the whole tile on its coefficients, or failing that decoded and coded again; a
    // progressive tile is made sequential on its coefficients the same way; any other whole
    // tile stays as it is. coefficients is the calling thread's transcoder, made when first
    // needed.
    bool wholeRawTile(vd_tileEncoder_base* encoder, vd_ptr<vd_TIFFJPEGTileDecoder>* coefficients,
                      vd_svstile_saver& job, vd_ptr<vd_raw_tile>* raw);
    // The same for a JPEG tile just coded from pixels of width x height into job.encoded.
    bool wholeEncodedTile(vd_tileEncoder_base* encoder,
                          vd_ptr<vd_TIFFJPEGTileDecoder>* coefficients, vd_svstile_saver& job,
                          int width, int height);
    bool createEncoder(vd_ptr<vd_tileEncoder_base>* out);
    // Pushes the end marker and waits for every writer thread to end.
    void stopThreads(bool dropQueued);
    void recordError(const std::string& line);
    // Records why writing stopped and tells writeStopReport_.
    void stopWriting(int error);
    // The chroma subsampling JPEG tiles are encoded with: one for every tile of the file,
    // so the directories' YCbCrSubSampling says what the tiles hold.
    int storedSubsampling() const;
    int directoryLayout() const;
    bool writeHeader(bool bigTiff);
    bool completeFile();
    // A strip directory (thumbnail, label, macro) before it joins the level list.
    vd_svs_ifdDir* newAssociatedDirectory(int kind, int width, int height, int quality,
                                          int colorCode);

    vd_platform::vd_critical_section writerLock_;
    vd_platform::vd_critical_section queueLock_;
    vd_platform::vd_critical_section dirLock_;
    vd_platform::vd_critical_section fileLock_;
    vd_platform::vd_event workEvent_;
    std::list<vd_svstile_saver> jobs_;  // pushed at the front, taken at the back
    int jobCount_ = 0;
    std::atomic<bool> hold_{false};
    std::function<void(int)> waitingReport_;  // set before the first tile
    std::function<void()> writeStopReport_;   // set before the first tile
    // A write failed for good: no tile is written or encoded any more.
    std::atomic<bool> writeStopped_{false};

    std::map<int, std::string> asciiTags_;
    int startCounter_ = kThreadStep;
    std::atomic<bool> busy_{false};
    std::atomic<bool> aborted_{false};
    double magnification_ = 20.0;
    double mpp_ = 0.5;
    bool lvxMode_ = false;
    uint8_t outputFlag_ = 0;
    bool stripMode_ = false;
    bool optimizeHuffman_ = false;
    std::string description_;
    vd_svs_stream stream_;
    bool headerBigTiff_ = false;
    vd_svs_ifdDir main_;
    std::list<vd_svs_ifdDir> levels_;
    int subsampling_ = 5;
    int byteOption_ = 0;
    int sampleLayout_ = 3;
    int tileWidth_ = 512;
    int tileHeight_ = 512;
    int compression_ = 7;
    vd_ptr<vd_raw_tile> heldTables_;
    int tablesSampling_ = 5;  // the held tables' chroma sampling, 5 when they have no frame
    int imageWidth_ = 0;
    int imageHeight_ = 0;
    double stripResolution_[2] = {0, 0};
    int rowsPerStrip_ = 0;
    int stripPixelFormat_ = 4;
    int64_t bigTiffFrom_ = kBigTiffFrom;

    // Classic mode's associated images. The thumbnail is drawn from one level's tiles into a
    // canvas (guarded by thumbLock_) or given as a JPEG image, stored at the finish.
    std::mutex thumbLock_;
    vd_svs_ifdDir* thumbDir_ = nullptr;  // in levels_
    int thumbLevel_ = INT32_MIN;
    int thumbWidth_ = 0, thumbHeight_ = 0;
    int thumbColumns_ = 0, thumbRows_ = 0;
    std::vector<bool> thumbTiles_;
    int thumbPending_ = 0;
    vd_ptr<vd_image_container_base> thumbCanvas_;
    vd_ptr<vd_raw_tile> rawThumbnail_;
    bool hasLabel_ = false;
    bool hasMacro_ = false;

    int threadLimit_ = 0;
    std::atomic<int> threadsStarted_{0};
    std::atomic<int> threadsRunning_{0};
    std::vector<std::thread> threads_;
    bool started_ = false;
    bool setupFailed_ = false;

    mutable std::mutex errorMutex_;
    std::string errors_;
    bool failed_ = false;
};

// A new writer holding one reference, on the given output stream.
bool createSvsSaver(vd_stream* stream, vd_ptr<vd_svs_saver>* out);
