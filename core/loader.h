// The loader interfaces through which every input format is read, so that the driver and
// the dispatcher never depend on a format:
//   vd_loader_base       the format loader over a vd_stream; hands out the other three
//   vd_FileInfo          the parsed header
//   vd_stripLoader_base  consecutive strips of the base image, top to bottom
//   vd_tileloader_base   random tiles by column, row, level and image key, decoded or
//                        still compressed
// Operations an implementation lacks give the stock answers below (false, 0, empty, or
// the exceptions noted at the operation).
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "core/refcount.h"

class imageContainer;
class vd_raw_tile;
class vd_tileDecoder_base;

// Selects one image of a multi-image input: bits 0-15 the scan index; bits 16-31, read as
// a signed 16-bit number, the focal plane plus 1000 when a plane is selected, else 0.
using vd_imageKey = int32_t;

// Reserved by the slide reader: the level argument is a directory number.
inline constexpr vd_imageKey kImageKeyDirectory = -2048;
inline constexpr int kFocalPlaneBias = 1000;

// Reserved negative levels of the tile operations.
inline constexpr int kLevelThumbnail = -1;
inline constexpr int kLevelLabel = -2;
inline constexpr int kLevelMacro = -3;
inline constexpr int kLevelStructureQueryA = -512;
inline constexpr int kLevelStructureQueryB = -1024;

inline constexpr int kSubsamplingUnknown = 5;
// How many of a stored tile's first bytes getRawTileHead reads: the headers of tiles as
// encoders write them, tables and all, fit well within.
inline constexpr uint32_t kRawTileHeadBytes = 2048;
inline constexpr int kPixelFormatUnknown = -1;
inline constexpr int kCompressionUnknown = -1;

constexpr int imageKeyScan(vd_imageKey key) {
    return static_cast<int>(static_cast<uint32_t>(key) & 0xFFFFu);
}

// The focal plane a key selects. planesOfScan is the number of focal planes of the key's
// scan (0 when the scan does not exist); a plane is read from the key only when the scan
// exists and has more than one, else the plane is 0.
constexpr int imageKeyFocalPlane(vd_imageKey key, int scanCount, int planesOfScan) {
    if (imageKeyScan(key) >= scanCount || planesOfScan <= 1)
        return 0;
    return (key >> 16) - kFocalPlaneBias;
}

constexpr vd_imageKey makeImageKey(int scan, int focalPlane, bool planeSelected) {
    const uint32_t high =
        planeSelected ? static_cast<uint32_t>(focalPlane + kFocalPlaneBias) & 0xFFFFu : 0u;
    return static_cast<vd_imageKey>((high << 16) | (static_cast<uint32_t>(scan) & 0xFFFFu));
}

// Readers with a single image take only keys whose scan bits are 0 (the high bits are
// then ignored) and refuse any other key in their tile operations.
constexpr bool singleImageKeyAccepted(vd_imageKey key) {
    return imageKeyScan(key) == 0;
}

// The loaders number levels from the full-resolution image (0) downwards; the engine
// numbers them from the single-tile level (0) upwards. The translation is its own
// inverse.
constexpr int loaderLevelFromEngineLevel(int level, int levelCount) {
    return levelCount - 1 - level;
}
constexpr int engineLevelFromLoaderLevel(int level, int levelCount) {
    return levelCount - 1 - level;
}

// Width then height; for tile grids, tiles across then tiles down.
struct vd_size_pair {
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const vd_size_pair&) const = default;
};

// The entry of a level list, or 0, 0 for a level that is not in it.
vd_size_pair levelSizeFromList(const std::vector<vd_size_pair>& sizes, int level);
// Tiles across and down, each rounded up; 0, 0 when either size is not positive.
vd_size_pair tileGridOf(vd_size_pair size, vd_size_pair tile);

class vd_FileInfo;
class vd_stripLoader_base;
class vd_tileloader_base;

class vd_loader_base : public vd_refcount {
public:
    // False when the file is not of this format or is damaged.
    virtual bool getFileInfo(vd_ptr<vd_FileInfo>* out) = 0;
    // Why the program cannot convert a file of this format, in one line for the user: a
    // file the last getFileInfo refused, or whose header it read but that gets no tile or
    // strip reader. Empty when the reader did not say.
    virtual std::string getRefusal() { return {}; }
    // False when the file is not tiled or the reader offers none.
    virtual bool getTileLoader(vd_ptr<vd_tileloader_base>* out) { return false; }
    virtual bool getStripLoader(vd_ptr<vd_stripLoader_base>* out) { return false; }
    // Decodes the whole base image into dst, converted to the pixel type.
    virtual bool loadImage(imageContainer* dst, int pixelType) { return false; }
    // Whole-image decoding can deliver separate Y, Cb, Cr planes.
    virtual bool isYCbCr() { return false; }
    // The whole image as three planes (pixel types 7, 8, 9) at the file's subsampling.
    virtual bool loadYCbCrPlanes(imageContainer* y, imageContainer* cb, imageContainer* cr) {
        return false;
    }
};

class vd_FileInfo : public vd_refcount {
public:
    // The header was parsed: the reader's own valid flag.
    virtual bool isValid() = 0;
    // The base size, then every further stored level, in file order.
    virtual void getLevelSizes(std::vector<vd_size_pair>* out) = 0;
    virtual void getImageSize(vd_size_pair* out) = 0;
    virtual int getLevelCount();
    // Micrometres per pixel; 0, 0 when unknown.
    virtual void getResolution(double* x, double* y);
    // Delivered by whole-image and strip decoding; -1 when the layout is not supported.
    virtual int getPixelFormat() = 0;
    // Every pixel format the file decodes to directly.
    virtual void getPixelFormats(std::set<int>* out) {}
    // The image carries an alpha channel.
    virtual bool isFlagged() { return false; }
    virtual bool isTiled() { return false; }
    // Stored tile size; 0, 0 for untiled files.
    virtual void getTileSize(vd_size_pair* out);
    virtual bool hasLevelDirectories() { return false; }
    // Estimated JPEG quality of the source, 0 when unknown.
    virtual int getQuality() { return 0; }
    // A human-readable description, one fact a line.
    virtual void print(FILE* out) {}
    virtual int getSubsampling() { return kSubsamplingUnknown; }
    virtual bool isSupported() { return true; }
};

// Delivers the base image top to bottom in strips of a height the caller chooses; keeps
// the next row to deliver. Used by one thread at a time.
class vd_stripLoader_base : public vd_refcount {
public:
    virtual int getImageCount() { return 1; }
    virtual void getImageSize(vd_size_pair* out, int image) = 0;
    // Strip heights the reader accepts; 0 when the image is empty.
    virtual int getMinStripHeight() = 0;
    virtual int getMaxStripHeight() = 0;
    // Restarts at row 0 for interleaved strips of the pixel type.
    virtual bool beginRGB(int image, int stripHeight, int pixelType) = 0;
    // Recreates dst as width x min(strip height, rows left) and fills it; *rowsDone is the
    // index of the next row to deliver.
    virtual bool readStripRGB(int* rowsDone, imageContainer* dst) = 0;
    // The source is YCbCr JPEG data that can be delivered as planes.
    virtual bool isYCbCr() { return false; }
    virtual int getSubsampling() { return kSubsamplingUnknown; }
    virtual bool beginYCbCr(int image, int stripHeight) { return false; }
    // Recreates the three planes (types 7, 8, 9; chroma reduced as the subsampling says,
    // halves rounded up) and fills them.
    virtual bool readStripYCbCr(int* rowsDone, imageContainer* y, imageContainer* cb,
                                imageContainer* cr) {
        return false;
    }
    virtual int getPixelFormat() = 0;
    virtual void getResolution(double* x, double* y);
    virtual int getMagnification(int image) { return 0; }
    // Whether the reader may decode on a thread of its own, ahead of the one reading the
    // strips. Allowed before begin by callers that already read on a thread of their own;
    // without it a reader makes no thread. Taken back, it ends such a thread at once (a
    // run that stops reading early).
    virtual void setDecodeThread(bool allowed) {}
    // Why the last begin or read failed, in the reader's (or its library's) words, without
    // a line end; empty when it has nothing to add.
    virtual std::string getErrorText() { return {}; }
};

// Random tiles addressed by column x, row y (from 0), level (0 full resolution; -1, -2,
// -3 a slide's thumbnail, label and macro image) and image key. A tile outside the
// level's grid, a level outside the list or a refused key makes a tile operation return
// false. Called from several loader threads at once: implementations serialise their
// shared stream and decoder handle with a lock of their own and decode outside it.
class vd_tileloader_base : public vd_refcount {
public:
    // Focal plane values of the key's scan, ascending, when it has more than one.
    virtual void getFocalPlanes(std::vector<int>* out, vd_imageKey key) {}
    // Number of scans.
    virtual int getImageCount() { return 1; }
    // Micrometres per pixel of the key's base level; 0, 0 when not stated.
    virtual void getResolution(double* x, double* y, vd_imageKey key);
    // Tile size of the key's base level (edge tiles are smaller).
    virtual void getTileSize(vd_size_pair* out, vd_imageKey key) = 0;
    // Every level of the key's scan and focal plane, level 0 first.
    virtual void getLevelSizes(std::vector<vd_size_pair>* out, vd_imageKey key) = 0;
    // Tiles across and down; 0, 0 for an unknown level. By default from the level list
    // and the base tile size.
    virtual void getLevelTileCounts(vd_size_pair* out, int level, vd_imageKey key);
    // 0, 0 for an unknown level. By default from the level list.
    virtual void getLevelSize(vd_size_pair* out, int level, vd_imageKey key);
    // Pixel format of decoded tiles of the level before conversion.
    virtual int getPixelFormat(int level, vd_imageKey key) = 0;
    virtual int getTotalTileCount(vd_imageKey key) { return 0; }
    // Decodes the tile into dst, sized to the tile, converted to the pixel type.
    virtual bool loadTile(int x, int y, int level, vd_imageKey key, imageContainer* dst,
                          int pixelType) = 0;
    // Compressed base-level tiles can be copied into the output unchanged.
    virtual bool supportsRawCopy(vd_imageKey key) { return false; }
    virtual bool isYCbCr(vd_imageKey key) { return false; }
    virtual bool loadTilePlanes(int x, int y, int level, vd_imageKey key, imageContainer* yPlane,
                                imageContainer* cbPlane, imageContainer* crPlane) {
        return false;
    }
    // The base level's compression is 7 or 33003.
    virtual bool hasJPEGorJ2KTiles(vd_imageKey key) { return false; }
    // The base level holds JPEG tiles usable for compressed-domain work.
    virtual bool hasJPEGTiles(vd_imageKey key) { return false; }
    virtual bool createTileDecoder(vd_ptr<vd_tileDecoder_base>* out, vd_imageKey key) {
        return false;
    }
    virtual int getCompression(vd_imageKey key) = 0;
    virtual int getSubsampling(vd_imageKey key) { return kSubsamplingUnknown; }
    // Estimated JPEG quality of the source tiles.
    virtual int getQuality(vd_imageKey key) { return 0; }
    // The stored thumbnail, compressed.
    virtual bool getThumbnail(vd_ptr<vd_raw_tile>* out, bool keep) { return false; }
    // The input's description text; empty when none.
    virtual void getName(std::string* out) {
        if (out)
            out->clear();
    }
    // Size of the input in bytes; 0 when unknown.
    virtual int64_t getFileSize() { return 0; }
    // The tile compressed and complete: a JPEG tile carries its tables.
    virtual bool getRawTile(int x, int y, int level, vd_imageKey key, vd_ptr<vd_raw_tile>* out) {
        return false;
    }
    // The first bytes of the tile getRawTile hands out (at most kRawTileHeadBytes of its own
    // where they hold its first scan header, else all of it): enough to tell its frame and
    // coding without reading its data. Not checked as getRawTile checks the tile. By default
    // the whole tile.
    virtual bool getRawTileHead(int x, int y, int level, vd_imageKey key,
                                vd_ptr<vd_raw_tile>* out) {
        return getRawTile(x, y, level, key, out);
    }
    // The tile's bytes exactly as stored (an abbreviated JPEG stream stays abbreviated).
    virtual bool getStoredTile(int x, int y, int level, vd_imageKey key,
                               vd_ptr<vd_raw_tile>* out) {
        return false;
    }
    // The level's shared JPEG tables block as stored.
    virtual bool getLevelTables(int level, vd_imageKey key, vd_ptr<vd_raw_tile>* out) {
        return false;
    }
    // Why getRawTile refuses the tile, in a few words ("its file is missing", "its frame is
    // 129x256, not 256x256"), worked out again after a failed read, so that the failed line
    // can give it; empty when this reader cannot say.
    virtual std::string tileFailure(int x, int y, int level, vd_imageKey key) { return {}; }
    virtual int getMagnification(vd_imageKey key) { return 0; }
    virtual void reserved() {}
    virtual bool isValidTile(int x, int y, int level, vd_imageKey key) = 0;
    // The slide flavour; 0 for every reader but the slide reader.
    virtual int getFlavour() { return 0; }
};
