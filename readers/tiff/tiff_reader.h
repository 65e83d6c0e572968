// The plain TIFF reader: ordinary TIFF and BigTIFF images, striped or tiled, with their
// level directories, read through libtiff on the loader's stream. Tiles come decoded or,
// for JPEG files, still compressed and completed with the file's JPEGTables, so they can be
// copied or transcoded.
#pragma once

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "codecs/jpeg_glue.h"
#include "codecs/jpeg_tile_check.h"
#include "core/imagecontainer.h"
#include "core/loader.h"
#include "core/output.h"
#include "core/stream.h"
#include "readers/tiff/tiff_client.h"

struct vd_lzw_layout;

class vd_TIFFFileInfo : public vd_FileInfo {
public:
    bool isValid() override { return valid; }
    void getLevelSizes(std::vector<vd_size_pair>* out) override;
    void getImageSize(vd_size_pair* out) override;
    int getLevelCount() override { return int(levelSizes.size()); }
    void getResolution(double* x, double* y) override;
    int getPixelFormat() override { return pixelFormat; }
    void getPixelFormats(std::set<int>* out) override;
    bool isFlagged() override { return false; }
    bool isTiled() override { return tiled; }
    void getTileSize(vd_size_pair* out) override;
    bool hasLevelDirectories() override { return levelDirectories; }
    int getQuality() override { return quality; }
    void print(FILE* out) override;
    int getSubsampling() override { return subsampling; }
    bool isSupported() override { return true; }

    // The pixel format tiles and strips are decoded into before any conversion: YCbCr
    // files are delivered as RGB.
    int decodedFormat() const { return pixelFormat == kPixelYCbCr ? kPixelRGB : pixelFormat; }
    // Why the loaders refuse this file, or empty when they take it.
    std::string refusal() const;

    bool valid = false;
    bool levelDirectories = false;
    bool tiled = false;
    int32_t quality = 0;
    int32_t width = 0, height = 0;
    int32_t tileWidth = 0, tileHeight = 0;
    int64_t rowsPerStrip = 0;  // as stored; 0 when absent
    bool bigTIFF = false;
    bool separatePlanes = false;
    int32_t compression = kCompressionUnknown;
    int32_t storedCompression = kCompressionUnknown;  // 33005 kept apart: its tiles hold RGB
    int32_t bitsPerSample = 0;
    int32_t photometric = -1;
    int32_t samplesPerPixel = 0;
    int pixelFormat = kPixelFormatUnknown;
    std::set<int> pixelFormats;
    int subsampling = kSubsamplingUnknown;
    std::vector<vd_size_pair> levelSizes;
    std::vector<int> levelDirectoryNumbers;  // the directory of each level
    // Why YCbCr samples that are not JPEG can't be read as the file states them (one line);
    // empty when they can or the file holds none.
    std::string ycbcrRefusal;
    // Why directory 0's JPEGTables can't be read (one line); empty when they can or the
    // file has none.
    std::string tablesRefusal;
    // Why directory 0's uncompressed tiles or strips can't hold the samples they are
    // declared to hold (one line); empty when they can or the data is compressed.
    std::string storageRefusal;
};

// Reads the header of an open handle at directory 0 (and leaves it there). fileSize bounds
// the one raw tile read for JPEG 2000 files.
bool readTIFFFileInfo(TIFF* tif, int64_t fileSize, vd_TIFFFileInfo* info);

class vd_TIFFTileLoader : public vd_tileloader_base {
public:
    // Sets the loader up over the stream; false (with a line on the standard error stream
    // saying why, where the file is the reason) when it cannot serve.
    bool init(vd_stream* stream);
    // Why init refused the file (one line, without its newline); empty when it did not, or
    // when the stream was no TIFF file to begin with.
    const std::string& refusal() const { return refusal_; }

    void getFocalPlanes(std::vector<int>* out, vd_imageKey) override {
        if (out)
            out->clear();
    }
    int getImageCount() override { return 1; }
    void getResolution(double* x, double* y, vd_imageKey key) override;
    void getTileSize(vd_size_pair* out, vd_imageKey key) override;
    void getLevelSizes(std::vector<vd_size_pair>* out, vd_imageKey key) override;
    void getLevelTileCounts(vd_size_pair* out, int level, vd_imageKey key) override;
    void getLevelSize(vd_size_pair* out, int level, vd_imageKey key) override;
    int getPixelFormat(int level, vd_imageKey key) override { return info_.pixelFormat; }
    int getTotalTileCount(vd_imageKey key) override { return int(totalTiles_); }
    bool loadTile(int x, int y, int level, vd_imageKey key, imageContainer* dst,
                  int pixelType) override;
    bool supportsRawCopy(vd_imageKey key) override;
    bool isYCbCr(vd_imageKey key) override;
    bool loadTilePlanes(int x, int y, int level, vd_imageKey key, imageContainer* yPlane,
                        imageContainer* cbPlane, imageContainer* crPlane) override;
    bool hasJPEGorJ2KTiles(vd_imageKey) override {
        return info_.compression == kCompressionJpeg || info_.compression == kCompressionJpeg2000;
    }
    bool hasJPEGTiles(vd_imageKey) override { return info_.compression == kCompressionJpeg; }
    bool createTileDecoder(vd_ptr<vd_tileDecoder_base>* out, vd_imageKey key) override;
    int getCompression(vd_imageKey) override { return info_.compression; }
    int getSubsampling(vd_imageKey) override { return info_.subsampling; }
    int getQuality(vd_imageKey key) override;
    bool getThumbnail(vd_ptr<vd_raw_tile>*, bool) override { return false; }
    void getName(std::string* out) override {
        if (out)
            *out = description_;
    }
    int64_t getFileSize() override { return fileSize_; }
    bool getRawTile(int x, int y, int level, vd_imageKey key, vd_ptr<vd_raw_tile>* out) override;
    bool getStoredTile(int x, int y, int level, vd_imageKey key,
                       vd_ptr<vd_raw_tile>* out) override;
    bool getLevelTables(int level, vd_imageKey key, vd_ptr<vd_raw_tile>* out) override;
    int getMagnification(vd_imageKey) override { return 0; }
    bool isValidTile(int x, int y, int level, vd_imageKey key) override;
    int getFlavour() override { return 0; }

    const vd_TIFFFileInfo& fileInfo() const { return info_; }

private:
    struct Level {
        vd_size_pair size;
        int directory = 0;
        int across = 0, down = 0;
        int lastWidth = 0, lastHeight = 0;
        std::vector<uint8_t> tables;  // JPEGTables as stored (JPEG files)
        // The sampling of the level's tile 0, which every tile of the level must share
        // (JPEG files; taken under the lock with the first raw tile asked for).
        bool samplingTaken = false;
        vd_jpeg_sampling sampling;
    };

    bool tileArgsOk(int x, int y, int level, vd_imageKey key) const;
    vd_size_pair tileSizeAt(int x, int y, int level) const;
    // Under the lock: the level's directory selected; false when libtiff refuses it.
    bool selectDirectoryLocked(int directory);
    uint32_t tileIndexLocked(int x, int y, const Level& level);
    // Under the lock: the stored byte count of a tile, checked against the file.
    bool storedByteCountLocked(uint32_t index, uint64_t* count);
    // Under the lock: the stored JPEG tile at index (count stored bytes), read only up to the
    // end of its stream: with tables, behind FF D8 and their body, its own start marker
    // dropped (false when that whole would be more than one tile may take); without, its
    // bytes alone.
    bool storedJpegLocked(uint32_t index, uint64_t count, const std::vector<uint8_t>* tables,
                          vd_ptr<vd_raw_tile>* out);
    // Under the lock: the complete JPEG tile (tables merged) or the raw JPEG 2000 tile.
    bool rawTileLocked(int x, int y, int level, vd_ptr<vd_raw_tile>* out);
    // Under the lock: whether a complete JPEG tile is sampled as tile 0 of its level;
    // when not, says so on the standard error stream.
    bool sampledAsLevelLocked(int x, int y, int level, const uint8_t* bytes, uint32_t length);
    // Decodes into a packed buffer of the decoded format at the full tile size.
    bool decodeTileToBuffer(int x, int y, int level, std::vector<uint8_t>* pixels);
    // True for LZW tiles of 8- or 16-bit pixels, packed or in separate planes: their stored
    // bytes are read under the lock and decoded outside it, so loaders decode side by side.
    bool lzwOutsideLock() const;
    // Under the lock: the stored bytes of such a tile, one stream a plane (no more than a
    // stream can use), and in the layout its predictor and whether its 16-bit samples are
    // in the other byte order. False leaves the tile to libtiff.
    bool storedLzwTile(int x, int y, int level, vd_lzw_layout* layout, std::vector<uint8_t>* stored);

    std::mutex lock_;
    vd_tiff_handle tiff_;
    std::string description_;
    std::string refusal_;
    int64_t fileSize_ = 0;
    vd_TIFFFileInfo info_;
    std::vector<Level> levels_;
    int tileWidth_ = 0, tileHeight_ = 0;
    uint32_t totalTiles_ = 0;
    double resolutionX_ = 0, resolutionY_ = 0;
    int currentDirectory_ = 0;
    int planeSubsampling_ = kSubsamplingUnknown;  // recorded by the last isYCbCr
    int j2kDecoder_ = 0;  // the settings' JPEG 2000 decoder choice, taken at set-up
};

class vd_TIFFStripLoader : public vd_stripLoader_base {
public:
    ~vd_TIFFStripLoader() override;
    bool init(vd_stream* stream);

    int getImageCount() override { return 1; }
    void getImageSize(vd_size_pair* out, int image) override;
    int getMinStripHeight() override { return info_.height > 0 ? 1 : 0; }
    int getMaxStripHeight() override { return info_.height; }
    bool beginRGB(int image, int stripHeight, int pixelType) override;
    bool readStripRGB(int* rowsDone, imageContainer* dst) override;
    // JPEG strips of YCbCr files are also given as Y, Cb and Cr planes, decoded from the
    // stored strips completed with the file's JPEGTables.
    bool isYCbCr() override;
    bool beginYCbCr(int image, int stripHeight) override;
    bool readStripYCbCr(int* rowsDone, imageContainer* y, imageContainer* cb,
                        imageContainer* cr) override;
    int getSubsampling() override {
        return subsampling_ != kSubsamplingUnknown ? subsampling_ : info_.subsampling;
    }
    int getPixelFormat() override { return info_.pixelFormat; }
    void getResolution(double* x, double* y) override { info_.getResolution(x, y); }
    int getMagnification(int) override { return 0; }
    std::string getErrorText() override { return error_; }

private:
    // Decodes the file strip that holds the row into buffer_ (packed, decoded format).
    bool loadStripAt(int row);
    // The stored JPEG strip as a complete stream: the file's tables merged in. When it
    // cannot be had, why (if given) receives the reason.
    bool rawJpegStrip(uint32_t strip, std::vector<uint8_t>* out, std::string* why = nullptr);
    // Decodes the file strip that holds the row into planes_.
    bool loadPlanesAt(int row);
    // The first bytes of a stored strip, enough for its frame header (all of them when
    // the header is not found earlier), into head_.
    bool storedStripHead(uint32_t strip);
    // Whether a JPEG strip (its stream's bytes, the stored ones or complete) is the strip
    // the file declares, sampled as strip 0; when not, error_ says why, as does the
    // standard error stream.
    bool jpegStripFits(uint32_t strip, const uint8_t* bytes, uint32_t length);
    // A strip its codec failed on: error_ gives the codec's reason, when it gave one.
    void undecodableStrip(uint32_t strip, const std::string& why);

    vd_tiff_handle tiff_;
    vd_TIFFFileInfo info_;
    int32_t rowsPerStrip_ = 0;
    uint32_t stripCount_ = 0;
    int32_t stripHeight_ = 0;
    int pixelType_ = kPixelFormatUnknown;
    int32_t rowsDelivered_ = 0;
    std::vector<uint8_t> buffer_;
    int32_t bufferFirstRow_ = 0;
    int32_t bufferRows_ = 0;
    std::vector<uint8_t> tables_;  // JPEGTables as stored (JPEG files)
    int subsampling_ = kSubsamplingUnknown;  // of the stored JPEG strips, once parsed
    bool planeMode_ = false;
    vd_ptr<imageContainer> planes_[3];  // Y, Cb, Cr of the file strip in the buffer
    std::vector<uint8_t> stripBytes_;    // the last complete JPEG strip, its room reused
    vd_jpeg_decompress planeDecoder_;    // decodes every strip's planes, kept between them
    std::vector<uint8_t> head_;          // the first bytes of a stored strip
    bool samplingTaken_ = false;
    vd_jpeg_sampling sampling_;          // of strip 0, once taken (JPEG files)
    std::string error_;                  // why the last strip failed, when the file says
};

class vd_TIFFLoader : public vd_loader_base {
public:
    explicit vd_TIFFLoader(vd_stream* stream) : stream_(stream) {}

    bool getFileInfo(vd_ptr<vd_FileInfo>* out) override;
    // Why the file whose header was read gets neither a tile nor a strip reader.
    std::string getRefusal() override { return refusal_; }
    bool getTileLoader(vd_ptr<vd_tileloader_base>* out) override;
    bool getStripLoader(vd_ptr<vd_stripLoader_base>* out) override;
    bool loadImage(imageContainer* dst, int pixelType) override;
    bool isYCbCr() override { return false; }
    bool loadYCbCrPlanes(imageContainer*, imageContainer*, imageContainer*) override {
        return false;
    }

private:
    vd_ptr<vd_stream> stream_;
    std::string refusal_;  // one line, without its newline
};

// A loader over the stream (holding a reference to it); false only for null arguments.
bool createTIFFLoader(vd_stream* stream, vd_ptr<vd_loader_base>* out);
