// The JPEG 2000 reader: ".jp2" files (a JP2 box structure holding one codestream). Its tile
// reader cuts output tiles from the codestream's own tiles at the codestream's resolution
// levels, so that smaller levels come straight out of the wavelet decomposition; its strip
// reader delivers bands of codestream tiles. Decoding goes through the JPEG 2000 decoder:
// the stream is read under the reader's lock, tiles decode in parallel outside it.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "codecs/j2k_glue.h"
#include "core/imagecontainer.h"
#include "core/loader.h"
#include "core/single_image.h"
#include "core/stream.h"

class vd_J2KFileInfo : public vd_single_image_info {
public:
    void getPixelFormats(std::set<int>* out) override;
    bool isTiled() override { return tiled; }
    void getTileSize(vd_size_pair* out) override;
    void print(FILE* out) override;

    // Reads the boxes and the codestream's main header from the source; false (and not
    // valid) when they cannot be read.
    bool readHeader(vd_platform::vd_j2k_source* source);
    // Why the tile and strip readers cannot deliver this file's pixels; empty when they
    // can. Checked at open, so that a file is refused once, not tile after tile.
    std::string unsupportedReason() const;
    // The pixel type decoded tiles are converted to: the pixel format, except that four
    // components give RGB.
    int tilePixelType() const;

    int32_t tileWidth = 0;
    int32_t tileHeight = 0;
    int32_t tilesAcross = 0;
    int32_t tilesDown = 0;
    int32_t decompositionLevels = 0;
    bool tiled = false;

    vd_platform::vd_j2k_boxes boxes;
    vd_platform::vd_j2k_header header;
};

// A decoded part of a codestream tile at a reduction, shared by the output tiles cut from
// it: the whole tile, or for a tile too large to decode at once one block of its output
// tiles (block column and row within the tile), or a strip of rows of them across the tile
// (block column -1, strip index) when the level is read in rows.
using vd_j2k_tile_key = std::tuple<int, int, int, int, int>;  // column, row, level, block x, y

class vd_J2KTileloader : public vd_tileloader_base {
public:
    explicit vd_J2KTileloader(vd_stream* stream);

    // Reads the header and plans the levels; false (saying why on stderr) for files the
    // tile reader cannot serve.
    bool open();

    void getFocalPlanes(std::vector<int>* out, vd_imageKey key) override;
    int getImageCount() override { return 1; }
    void getResolution(double* x, double* y, vd_imageKey key) override;
    void getTileSize(vd_size_pair* out, vd_imageKey key) override;
    void getLevelSizes(std::vector<vd_size_pair>* out, vd_imageKey key) override;
    void getLevelTileCounts(vd_size_pair* out, int level, vd_imageKey key) override;
    void getLevelSize(vd_size_pair* out, int level, vd_imageKey key) override;
    int getPixelFormat(int level, vd_imageKey key) override { return info_.pixelFormat; }
    int getTotalTileCount(vd_imageKey key) override { return totalTiles_; }
    bool loadTile(int x, int y, int level, vd_imageKey key, imageContainer* dst,
                  int pixelType) override;
    int getCompression(vd_imageKey key) override { return 33003; }
    int getSubsampling(vd_imageKey key) override { return 1; }
    int getQuality(vd_imageKey key) override { return 100; }
    int64_t getFileSize() override { return fileSize_; }
    bool isValidTile(int x, int y, int level, vd_imageKey key) override;
    int getFlavour() override { return 0; }

    // The codestream tile edge and the output tile edge at a level (for tests).
    int codestreamTileAt(int level) const;
    // How many codestream tiles (or parts of them) were decoded (for tests of the shared
    // decode).
    int decodesForTesting() const { return decodes_; }
    // Decoded planes allowed for one decode: a codestream tile whose planes at a level take
    // more is decoded in square blocks of output tiles that fit. Before the first tile.
    void setDecodeBudget(uint64_t bytes);
    // Output tiles per side of the blocks decoded at a level, and rows of output tiles of
    // the strips decoded at a level read in rows (0: none fit), for tests.
    int blockTilesAt(int level) const;
    int stripRowsAt(int level) const;

private:
    struct Level {
        vd_size_pair size;
        int32_t codestreamTile = 0;
        vd_size_pair tiles;
        vd_size_pair last;  // width of the last column, height of the last row
        int32_t block = 1;  // output tiles per side of a decode, when codestream tiles are cut
        int32_t stripRows = 0;  // rows of output tiles of a strip across the tile (0: none fit)
        bool rows = false;      // read in rows: parts are strips (under the lock)
    };
    struct Pending {
        bool done = false;
        vd_ptr<imageContainer> tile;
        bool ok = false;
    };
    struct Cached {
        vd_j2k_tile_key key;
        vd_ptr<imageContainer> tile;
        int served = 0;  // output tiles cut from it so far
        int uses = 0;    // output tiles it serves in all
    };

    // The decoded part (null for one outside the grid or of no area), from the cache when
    // `shared`. One thread decodes a shared part; a thread that would wait for it decodes
    // the next part the loaders will ask for instead, when there is one.
    bool decodeShared(const vd_j2k_tile_key& key, vd_ptr<imageContainer>* out);
    bool decodeKey(const vd_j2k_tile_key& key, vd_ptr<imageContainer>* out);
    // Fetch and decode: the stream under the lock, the decode outside it (inside it for a
    // codestream whose packet headers cannot be cut per tile). A region decodes only that
    // part of the tile.
    bool decodeNow(uint32_t tile, int level, const vd_platform::vd_j2k_region* region,
                   vd_ptr<imageContainer>* out);
    bool ensureIndex();
    // Lock held: the output tiles a part serves, and the part after the ones decoded or
    // being decoded in the order the loaders take the level's tiles (false when none).
    int usesOf(const vd_j2k_tile_key& key) const;
    bool nextAheadLocked(int level, vd_j2k_tile_key* out);
    void cacheLocked(const vd_j2k_tile_key& key, const vd_ptr<imageContainer>& tile);
    void servedLocked(const vd_j2k_tile_key& key);
    vd_j2k_tile_key keyOf(int x, int y, int level, bool rows) const;
    // Lock held: whether the level's parts are strips, deciding it at the tile right of the
    // first block.
    bool readInRowsLocked(int x, int y, int level);
    static int loaderThreads();
    size_t cacheLimit(int level) const;

    vd_ptr<vd_stream> stream_;
    std::unique_ptr<vd_streamInput> input_;
    vd_J2KFileInfo info_;
    vd_platform::vd_j2k_tile_index index_;
    std::vector<uint8_t> wholeCodestream_;  // only for packed packet headers
    int64_t fileSize_ = 0;
    int32_t outputTile_ = 0;
    std::vector<Level> levels_;
    int totalTiles_ = 0;
    bool needsIndex_ = true;
    bool indexFailed_ = false;

    uint64_t decodeBudget_;

    std::mutex mutex_;
    std::condition_variable decoded_;
    std::vector<Cached> cache_;  // oldest first
    std::map<vd_j2k_tile_key, std::shared_ptr<Pending>> pending_;
    std::set<vd_j2k_tile_key> started_;  // parts whose decode has begun, on demand or ahead
    std::vector<std::vector<vd_j2k_tile_key>> aheadOrder_;  // per level, made on first need
    std::vector<size_t> aheadNext_;
    int regionDecodes_ = 0;  // decodes of parts of a tile running now
    // Decodes the parts of the last tile decoded in parts, from one reading of it; used by
    // the thread whose turn it is to decode a part.
    vd_platform::vd_j2k_region_decoder regionDecoder_;
    std::atomic<int> decodes_{0};
};

class vd_J2KStriploader : public vd_single_image_strips {
public:
    explicit vd_J2KStriploader(vd_stream* stream);
    bool open();

    bool beginRGB(int image, int stripHeight, int pixelType) override;
    bool readStripRGB(int* rowsDone, imageContainer* dst) override;
    int getPixelFormat() override { return info_.pixelFormat; }
    void getResolution(double* x, double* y) override { info_.getResolution(x, y); }

private:
    bool decodeBand();

    vd_ptr<vd_stream> stream_;
    std::unique_ptr<vd_streamInput> input_;
    vd_ptr<imageContainer> band_;
    vd_J2KFileInfo info_;
    vd_platform::vd_j2k_tile_index index_;
    int bandRowsUsed_ = 0;
    int bandIndex_ = 0;
    bool needsIndex_ = true;
};

class vd_J2KLoader : public vd_single_image_loader {
public:
    explicit vd_J2KLoader(vd_stream* stream) : stream_(stream) {}

    bool getFileInfo(vd_ptr<vd_FileInfo>* out) override;
    bool getTileLoader(vd_ptr<vd_tileloader_base>* out) override;
    bool getStripLoader(vd_ptr<vd_stripLoader_base>* out) override;
    // The whole image decoded at full resolution, converted to the pixel type when it is
    // one the file's pixels convert to.
    bool loadImage(imageContainer* dst, int pixelType) override;

private:
    vd_ptr<vd_stream> stream_;
};

// A loader over the stream (which it keeps a reference to); reads nothing yet.
bool createJ2KLoader(vd_stream* stream, vd_ptr<vd_loader_base>* out);
