// The LVP writer: a whole pyramid of JPEG tiles in one big-endian ".lvp" file. The JPEG
// tables that tiles of one level and size share are stored once, as table blocks made when
// the levels are announced; each tile's record holds only its Huffman tables, its scan and
// its block's number, and an offset table locates every record.
//
// Records are written strictly in tile-number order (full resolution first, row by row), so
// the file never needs rewriting in the middle. The engine hands tiles over in quad order,
// and smaller levels long before the base level is done: a tile ready before its turn is
// parked in a scratch file (never in memory) and copied in when its turn comes.
//
// Decoded tiles are encoded by the writer's own threads (or by the offering thread when
// threads are off); already compressed tiles are rewritten in the offering thread. The job
// list, its threads and the write lock belong to the writer object.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory_resource>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "codecs/jpeg_stream_info.h"
#include "core/imagecontainer.h"
#include "core/rawtile.h"
#include "core/refcount.h"
#include "core/stream.h"
#include "engine/tile_saver.h"
#include "formats/pyramid_writer.h"

class vd_tileEncoder_base;

// One tile job: the engine's save job plus its place in the file.
class vd_lvptile_saver : public vd_tile_saver {
public:
    int x = 0, y = 0, level = 0;
    int64_t number = -1;  // tile number in the file
    int block = -1;       // table block number
    vd_ptr<vd_raw_tile> encoderTables;  // the block's source tables, or none
};

class vd_lvp_saver : public vd_svs_saver_base {
public:
    static constexpr uint32_t kFormatCode = 106;
    static constexpr int kHeaderBytes = 904;
    static constexpr int kPrefixBytes = 136;
    static constexpr int kRecordBytes = 20;
    static constexpr int kMaxThreads = 12;
    // Jobs waiting after a take that set the busy flag (tile readers then hold back).
    static constexpr int kBusyAbove = 30;
    // One more writer thread per queueing while this many jobs wait.
    static constexpr int kMoreThreadsAt = 41;
    // The offering thread waits while this many jobs are queued: decoded tiles are large,
    // and a list without a bound would hold the whole pyramid when encoding falls behind.
    static constexpr int kMaxQueued = 256;
    // Parked tiles whose turn has come are read back this many bytes at a time.
    static constexpr uint64_t kCopyBatchBytes = 256 * 1024;
    // Records are handed to the output stream this many bytes at a time.
    static constexpr size_t kRecordBufferBytes = 256 * 1024;
    // The scratch file grows by this many zero bytes at a time, written with one call.
    static constexpr size_t kScratchStepBytes = 256 * 1024;

    vd_lvp_saver();
    ~vd_lvp_saver() override;
    vd_lvp_saver(const vd_lvp_saver&) = delete;
    vd_lvp_saver& operator=(const vd_lvp_saver&) = delete;

    void setTablesSource(int, vd_raw_tile*) override {}
    void setPixelResolution(double, double) override {}
    void setTileSize(int width, int height) override;
    bool beginStripImage(int, int, int, int) override { return false; }
    bool beginTiledImage(int width, int height, int level, int quality,
                         vd_raw_tile* tables) override;
    bool addLevel(int level, int width, int height, int quality, vd_raw_tile* tables) override;
    bool addRawTile(int column, int row, int level, vd_raw_tile* raw) override;
    bool addTile(int column, int row, int level, vd_image_container_base* container) override;
    bool writeStripImage(int, vd_image_container_base*) override { return false; }
    bool addTilePlanes(int column, int row, int level, vd_image_container_base* y,
                       vd_image_container_base* cb, vd_image_container_base* cr,
                       int subsampling) override;
    bool addThumbnail(int, int, int, int, int, int) override { return true; }
    bool addRawThumbnail(vd_raw_tile*) override { return true; }
    // Encodes every queued tile, copies the parked ones in, completes the header and the
    // offset table and closes the file. False when anything failed on the way.
    bool finish() override;
    // Drops the queued and parked tiles, ends the threads, removes the scratch file and
    // lets go of the output stream (the output deletes the file).
    void abort() override;
    void setCompression(int compression) override { compression_ = compression; }
    void setSubsampling(int mode) override { subsampling_ = mode; }
    void setSampleLayout(int code) override { colourCode_ = code; }
    void setByteOption(int option) override { byteOption_ = option; }
    int getCompression() override { return compression_; }
    void setDescription(const std::string& text) override { description_ = text; }
    void setAsciiTag(int, const std::string&) override {}
    void setOutputFlag(uint8_t) override {}
    uint8_t getOutputFlag() override { return 0; }
    void setOptimizedHuffman(bool on) override { optimizeHuffman_ = on; }
    bool getOptimizedHuffman() override { return optimizeHuffman_; }
    void setMagnificationAndMPP(double, double) override {}
    void setLVXMode(bool) override {}
    bool isLVXMode() override { return false; }
    bool isTiffWriter() override { return false; }
    bool isBusy() override { return busy_.load(std::memory_order_relaxed); }
    void setBusy(bool busy) override { busy_.store(busy, std::memory_order_relaxed); }

    void setStream(vd_stream* stream) { out_ = stream; }
    // Told by a writer thread how many jobs wait after each of its takes, so that whoever
    // reads the tiles can hold back while encoding lags (the engine's loaders do).
    void setWaitingReport(std::function<void(int)> report) { waitingReport_ = std::move(report); }
    bool hasError() const override;
    std::string getErrorText() const override;

    // The sampling mode every tile of the file is encoded with, as the blocks declare it.
    int blockSubsampling() const;
    int64_t totalTiles() const { return totalTiles_; }
    int blockCount() const { return int(blocks_.size()); }

    // For tests: the thread limit (normally from the settings object), the scratch file
    // while it exists, and how many tiles were parked in it.
    void setThreadLimit(int limit);
    int getThreadsStarted() const { return threadsStarted_.load(); }
    std::filesystem::path scratchPath() const;
    int64_t parkedCount() const { return parkedTotal_.load(); }
    // The furthest the scratch file has been written to so far.
    uint64_t scratchHighWater() const;

private:
    struct Level {
        int number = 0, quality = 0, width = 0, height = 0;
        int columns = 0, rows = 0, edgeWidth = 0, edgeHeight = 0;
        int64_t firstTile = 0;
        vd_ptr<vd_raw_tile> tables;
    };
    struct Block {
        int number = 0;
        std::vector<uint8_t> bytes;
        vd_ptr<vd_raw_tile> source;  // the tables it was built from, or none
        bool fromSource = false;
        vd_jpeg_stream_info frame;  // parsed from bytes (which it points into)
    };
    using BlockKey = std::tuple<int, int, int, int>;  // quality, level, height, width
    struct Parked {
        uint64_t offset = 0;
        uint32_t length = 0;
        bool ready = false;  // its bytes are in the scratch file
    };

    friend void lvpWriterThread(vd_lvp_saver* writer);

    bool announceLevel(int level, int width, int height, int quality, vd_raw_tile* tables);
    bool addBlock(const BlockKey& key, const Level& level);
    const Level* findLevel(int level) const;
    // The block of a level's tile of the given size, or null.
    const Block* findBlock(const Level& level, int height, int width) const;
    bool beginLayout();
    bool prepareJob(vd_lvptile_saver* job, int column, int row, int level, int height,
                    int width);
    bool dispatch(vd_lvptile_saver& job);
    void queueJob(const vd_lvptile_saver& job);
    void startThread();
    void stopThreads(bool dropQueued);
    bool createEncoder(vd_ptr<vd_tileEncoder_base>* out);
    // Hands the jobs waiting after a take to the waiting report, unless a later take was
    // reported already.
    void reportWaiting(uint64_t take, int waiting);
    // Encodes a job and writes its record in order; false (with the reason recorded) when
    // the tile could not be encoded or written.
    bool encodeAndWrite(vd_tileEncoder_base* encoder, vd_lvptile_saver& job);
    bool reencodeRawTile(vd_raw_tile* raw, int column, int row, int level);
    // Appends the record (tile bytes, then the block number) when its turn has come, else
    // parks it; copies in the parked tiles whose turn follows.
    bool writeInOrder(int64_t number, int block, const std::vector<uint8_t>& tileBytes);
    // The file's writer (writing_ set) appends a record after the last one.
    bool appendRecord(int64_t number, const uint8_t* bytes, size_t length, const uint8_t* tail,
                      size_t tailLength);
    // Room for length more bytes of records, from record number on, behind those held,
    // which go to the stream first when they would not fit; null (with the reason
    // recorded) when that write failed.
    uint8_t* roomForRecords(int64_t number, size_t length);
    // Hands the records held to the stream.
    bool writeHeldRecords();
    // Writes the record into the scratch file, the lock let go meanwhile.
    bool park(std::unique_lock<std::mutex>& lock, int64_t number, const std::vector<uint8_t>& bytes,
              const uint8_t* tail);
    // The file's writer copies in the parked tiles whose turn has come, the lock let go
    // while it reads and writes; it stops being the writer when the next tile is missing.
    bool copyParkedIn(std::unique_lock<std::mutex>& lock);
    uint64_t takeScratch(uint64_t length);
    // Writes zeros up to at least end, in whole steps, before tiles are parked there.
    void fillScratch(uint64_t end);
    void releaseScratch(uint64_t offset, uint64_t length);
    bool writeHeaderParts();
    void closeScratch();
    void fail(const std::string& line);

    // Configuration and geometry: set before the first tile, read only afterwards.
    int tileWidth_ = 512, tileHeight_ = 512;
    int subsampling_ = 5;
    int colourCode_ = 3;
    int compression_ = 7;
    int byteOption_ = 0;
    bool optimizeHuffman_ = false;
    std::string description_;
    int imageWidth_ = 0, imageHeight_ = 0;
    std::vector<Level> levels_;
    std::map<BlockKey, Block> blocks_;
    int64_t totalTiles_ = 0;
    uint32_t tableSectionBytes_ = 4;

    // Guarded by writeLock_: the layout, the stream, the order and the scratch file. Records
    // are appended by one thread at a time, the file's writer, without the lock: the others
    // park their tiles meanwhile and go back to encoding instead of queuing behind it.
    std::mutex writeLock_;
    vd_ptr<vd_stream> out_;
    bool layoutDone_ = false;
    bool layoutOk_ = false;
    std::atomic<bool> layoutReady_{false};  // layoutOk_, readable without the lock
    uint64_t offsetTableAt_ = 0;
    uint64_t writeEnd_ = 0;
    std::vector<uint64_t> ends_;
    int64_t next_ = 0;
    bool writing_ = false;               // a thread is the file's writer
    // The file's writer's: records appended (written whole, or read back from the scratch
    // file) are held here and handed to the stream kRecordBufferBytes at a time rather
    // than one by one: every write that lengthens the file costs the system about the
    // same, however few bytes it carries. The first recordsHeld_ bytes are held.
    std::vector<uint8_t> records_;
    size_t recordsHeld_ = 0;
    int64_t firstHeld_ = 0;  // the number of the first record held
    std::vector<Parked> copyBatch_;
    // Parked entries live long (a smaller level's tiles wait for the whole base level), so
    // their nodes come from a pool of their own. From the general heap they would reuse
    // small blocks the writer threads freed for the driver's thread (the jobs' payloads),
    // pinning them among the tile buffers of the driver's heap, which then could not reuse
    // the room freed tiles left and grew by tens of MiB over a large image.
    std::pmr::unsynchronized_pool_resource parkedPool_;
    std::pmr::map<int64_t, Parked> parked_{&parkedPool_};
    int scratchFd_ = -1;
    std::filesystem::path scratchPath_;
    uint64_t scratchEnd_ = 0;
    uint64_t scratchHighWater_ = 0;
    uint64_t scratchFilled_ = 0;
    // Room of tiles copied in is parked into again, smallest room that fits first, so the
    // scratch file stays at about what is parked at once: writes land on pages already in
    // memory, and deleting the file at the end has little to drop.
    std::pmr::map<uint64_t, uint64_t> freeByOffset_{&parkedPool_};
    std::pmr::multimap<uint64_t, uint64_t> freeBySize_{&parkedPool_};
    std::atomic<int64_t> parkedTotal_{0};

    // Guarded by jobLock_: the job list (pushed at the back, taken at the front).
    std::mutex jobLock_;
    std::condition_variable jobReady_;
    std::condition_variable jobTaken_;
    std::deque<vd_lvptile_saver> jobs_;
    bool stopping_ = false;
    std::atomic<bool> busy_{false};
    std::function<void(int)> waitingReport_;  // set before the first tile
    uint64_t takes_ = 0;                      // jobs taken, guarded by jobLock_
    std::mutex reportLock_;
    uint64_t lastReported_ = 0;  // the take last reported, guarded by reportLock_

    std::mutex threadLock_;
    int threadLimit_ = 0;
    std::atomic<int> threadsStarted_{0};
    std::vector<std::thread> threads_;
    std::atomic<bool> aborted_{false};

    mutable std::mutex errorMutex_;
    std::string errors_;
    std::atomic<bool> failed_{false};
};

// A new writer holding one reference, on the given output stream.
bool createLvpSaver(vd_stream* stream, vd_ptr<vd_lvp_saver>* out);

// The pieces of a JPEG tile stream that go into its record: everything but SOI, the frame
// header, the quantisation tables and DNL; APPn and COM segments only when keepMisc. False
// when the stream reaches no scan.
bool lvpTileBytes(const uint8_t* stream, size_t length, bool keepMisc, std::vector<uint8_t>* out);
