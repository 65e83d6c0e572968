// The whole-slide reader: TIFF and BigTIFF slides of every scanner flavour and the system's
// own LVX pyramids, read through our own directory model because libtiff cannot present
// several scans, focal planes, vendor level layouts and associated images the way the
// converter needs them.
//
// SVSRawTileLoader opens the file (header, directory chain, flavour), reads the metadata of
// its flavour into a level map keyed by (level, focal plane, scan), and hands out tiles
// still compressed. SVSTileLoader, the object the rest of the system receives, adds
// decoding and the associated images (thumbnail, label, macro).
//
// Every size, count and offset the file gives is checked before it is used: against the
// file's size, against the buffer it indexes, and for overflow.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/loader.h"
#include "core/rawtile.h"
#include "core/stream.h"
#include "formats/tiff_directory.h"
#include "formats/tiff_stream.h"

class vd_logoutput_base;
class vd_TIFFJ2KTileDecoder;
class vd_TIFFJPEGTileDecoder;

enum vd_svs_flavour : int32_t {
    kSlidePlain = 0,  // plain TIFF or Aperio SVS, and every file a flavour reader rejected
    kSlideLeica = 1,
    kSlideAperioJ2K = 2,
    kSlideIScan = 3,
    kSlideLvx = 4,
    kSlideNdpi = 5,
    kSlideVentana = 6,
    kSlidePhilips = 7,
};

// Compression codes a slide level may have.
namespace vd_slide_compression {
inline constexpr int None = 1, LZW = 5, JPEG = 7, J2K = 33003, J2KRGB = 33005, PNG = 34933,
                     Other = 34934;
}

// The first 16 bytes of a TIFF or BigTIFF file and what they say.
struct vd_tiff_header {
    uint8_t bytes[16] = {};
    bool bigTiff = false;
    uint8_t second = 1;
    int64_t firstOffset = 0;
};

// Empties a header record (BigTIFF flag 0, second flag 1, offset 0).
void initTIFFHeaderRecord(vd_tiff_header* header);
// Reads the header at byte 0 and sets the reader's byte order. False for fewer than 16
// bytes or a start that is none of the four TIFF and BigTIFF forms.
bool readTIFFHeader(vd_tiff_header* header, vd_svs_stream_read* reader);

// The text parses as an XML document.
bool slideXmlParses(const std::string& text);

// One pyramid level of one scan and focal plane.
struct vd_svs_layerInfo {
    int32_t tablesIndex = -1;
    int32_t tilesAcross = 0;
    int32_t tilesDown = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t lastColumnWidth = 0;
    int32_t lastRowHeight = 0;
    int32_t tileWidth = 0;
    int32_t tileHeight = 0;
    int32_t level = 0;
    int32_t focalPlane = 0;
    int32_t scan = 0;
    int32_t compression = 1;
    int32_t magnification = 0;
    double resolutionX = 0.0;
    double resolutionY = 0.0;
    int32_t subsampling = 1;
    std::string description;

    // Geometry, compression and subsampling from the directory. False for a directory
    // without a usable tile grid (a tile side or image side not above 0): it can't be a
    // level.
    static bool fromDirectory(const vd_svs_ifdDir_read& dir, int32_t compression,
                              vd_svs_layerInfo* record);
    // Recomputes the grid and edge sizes from width, height and the tile size.
    bool setGeometry(int32_t w, int32_t h, int32_t tw, int32_t th);

    bool operator<(const vd_svs_layerInfo& o) const {
        if (level != o.level)
            return level < o.level;
        if (focalPlane != o.focalPlane)
            return focalPlane < o.focalPlane;
        return scan < o.scan;
    }
};

struct vd_svs_levelKey {
    int32_t level = 0;
    int32_t focalPlane = 0;
    int32_t scan = 0;
    auto operator<=>(const vd_svs_levelKey&) const = default;
};

struct vd_svs_levelEntry {
    vd_svs_layerInfo info;
    vd_svs_ifdDir_read dir;
};

class SVSRawTileLoader : public vd_tileloader_base {
public:
    explicit SVSRawTileLoader(vd_stream* stream);
    ~SVSRawTileLoader() override;

    // Reads the header, the directory chain, the flavour and its metadata. True when at
    // least one level was found. Called once, before the reader is shared.
    bool open();

    // vd_tileloader_base
    void getFocalPlanes(std::vector<int>* out, vd_imageKey key) override;
    int getImageCount() override { return scanCount_; }
    void getResolution(double* x, double* y, vd_imageKey key) override;
    void getTileSize(vd_size_pair* out, vd_imageKey key) override;
    void getLevelSizes(std::vector<vd_size_pair>* out, vd_imageKey key) override;
    void getLevelTileCounts(vd_size_pair* out, int level, vd_imageKey key) override;
    void getLevelSize(vd_size_pair* out, int level, vd_imageKey key) override;
    int getPixelFormat(int level, vd_imageKey key) override { return kPixelFormatUnknown; }
    int getTotalTileCount(vd_imageKey key) override;
    bool loadTile(int x, int y, int level, vd_imageKey key, imageContainer* dst,
                  int pixelType) override {
        return false;
    }
    int getCompression(vd_imageKey key) override;
    int getSubsampling(vd_imageKey key) override;
    int getQuality(vd_imageKey key) override { return 100; }
    bool getThumbnail(vd_ptr<vd_raw_tile>* out, bool keep) override;
    void getName(std::string* out) override;
    int64_t getFileSize() override { return fileSize_; }
    bool getRawTile(int x, int y, int level, vd_imageKey key, vd_ptr<vd_raw_tile>* out) override;
    bool getStoredTile(int x, int y, int level, vd_imageKey key,
                       vd_ptr<vd_raw_tile>* out) override;
    int getMagnification(vd_imageKey key) override;
    bool isValidTile(int x, int y, int level, vd_imageKey key) override;
    int getFlavour() override { return flavour_; }

    // Why open failed or a flavour reader gave up, one line; empty when nothing was said.
    const std::string& refusal() const { return refusal_; }
    // Open found a readable TIFF whose directories hold no tiled level.
    bool hasNoTiledLevel() const { return refusal_ == kNoTiledLevel; }
    // Open refused a slide because a pyramid level it declares can't be read. Such a file is
    // that slide damaged: no other reader may take it, or another level would stand in for
    // the one that is missing.
    bool hasUnreadableLevel() const { return !levelFault_.empty(); }
    static constexpr const char* kNoTiledLevel = "no tiled pyramid level was found";
    // The directories of the chain in file order (tests and diagnostics).
    const std::vector<vd_svs_ifdDir_read>& directories() const { return dirs_; }
    const std::map<vd_svs_levelKey, vd_svs_levelEntry>& levelMap() const { return levels_; }
    const vd_tiff_header& header() const { return header_; }

protected:
    // Opening.
    void detectFlavour(vd_svs_ifdDir_read& first);
    bool readDirectoryChain();
    bool isLvxLayout(vd_svs_ifdDir_read& first);
    int32_t compressionOf(vd_svs_ifdDir_read& dir);
    // An LVX file's levels against the sizes their directories declare: why they disagree,
    // one line; empty when they agree.
    std::string lvxLevelFault();
    // Records that directory n declares level `level` of the pyramid but can't be read, and
    // why; the first such level is the one open names.
    void refuseLevel(int level, size_t n, const std::string& why);
    // Why a directory's size and tile size give no level ("" when they give one).
    static std::string geometryFault(const vd_svs_ifdDir_read& dir);
    // Why a level's tile index does not hold its grid of tiles ("" when it does): every
    // tile of the grid once, or once per sample when the samples are stored as planes.
    std::string tileIndexFault(vd_svs_ifdDir_read& dir, const vd_svs_layerInfo& level);
    // The first stored tile of a level's JPEG, JPEG 2000 or PNG tiles is of another size than the tile
    // the directory declares (nor cropped to the image). The tile reads fail such a level,
    // saying so; its grid, made from the declared tile, is not held against its index.
    bool storedTilesContradictTileSize(vd_svs_ifdDir_read& dir, const vd_svs_layerInfo& level);
    // The directory the chain ended at because it could not be read declares a level of
    // the flavour's pyramid: refuses that level.
    void refuseUnreadDirectory();
    // The pixel size in the header of stored tile i of a directory (JPEG frame, JPEG 2000 codestream or PNG
    // header); false when the first bytes of the tile do not tell it. Loader lock.
    bool storedTileFrame(vd_svs_ifdDir_read& dir, int64_t index, int32_t compression,
                         vd_size_pair* frame);

    // Metadata by flavour (slide_metadata.cpp). Each returns false when it rejects the
    // file, which is then read by the Aperio rules.
    void clearMetadata();
    bool readAperioLevels();
    bool readPhilipsLevels();
    bool readVentanaLevels();
    bool readIScanLevels();
    bool readNDPILevels();
    bool readLeicaImages();
    // NDPI levels: the restart-segment header and size of a level's strip, and the tile
    // geometry every NDPI level shares.
    bool scanNDPIStrip(int64_t offset, vd_size_pair size, vd_size_pair* segment);
    bool setNDPIGeometry(vd_size_pair size, vd_size_pair segment, vd_svs_layerInfo* record);
    // Adds a record with a copy of its directory; false when its key is taken.
    bool addLevel(const vd_svs_layerInfo& info, const vd_svs_ifdDir_read& dir);
    // The tables index a new record of the directory gets: a new entry of the tables list
    // when it has JPEGTables, else -1.
    int32_t tablesIndexFor(vd_svs_ifdDir_read& dir);
    // Micrometres per pixel from XResolution and ResolutionUnit; the magnification the
    // resolution suggests (centimetre units only), 0 when none.
    bool readTIFFResolution(vd_svs_ifdDir_read& dir, double* x, double* y, int* magnification);
    std::string textOf(vd_svs_ifdDir_read& dir, uint16_t tag);

    // Lookups.
    const vd_svs_levelEntry* findLevel(int level, vd_imageKey key) const;
    const vd_svs_layerInfo& getBaseRecord(vd_imageKey key) const;
    void keyParts(vd_imageKey key, int* scan, int* plane) const;

    // Tiles.
    // Offset and byte count of tile i of a directory, checked against the file. Loader lock.
    bool tileLocation(vd_svs_ifdDir_read& dir, int64_t index, uint16_t offsetsTag,
                      uint16_t countsTag, int64_t* offset, uint32_t* count);
    // The same, with why the tile has no place in the file ("" when it has one).
    std::string tileLocationFault(vd_svs_ifdDir_read& dir, int64_t index, uint16_t offsetsTag,
                                  uint16_t countsTag, int64_t* offset, uint32_t* count);
    // Reads count bytes at offset into a new raw tile: a file without the loader lock, any
    // other stream under it. JPEG bytes (type JPEG) are read only up to the end of their
    // stream (readJpegTileToItsEnd): a count may claim far more than the stream holds.
    bool readBytes(int64_t offset, uint32_t count, int type, int width, int height,
                   vd_ptr<vd_raw_tile>* out);
    // FF D8, the tables without their SOI/EOI, the tile without its SOI; its component ids
    // named for its colour (guessColorIdsInPlace), YCbCr where the directory holding it
    // declares YCbCr. False on a failed allocation.
    bool mergeTables(const std::vector<uint8_t>& tables, const uint8_t* tile, uint32_t length,
                     int width, int height, bool declaredYCbCr, vd_ptr<vd_raw_tile>* out);
    bool diagnosticRead(int x, int y, int level, vd_imageKey key, vd_ptr<vd_raw_tile>* out);

    vd_ptr<vd_stream> stream_;
    vd_svs_stream_read reader_;
    vd_ptr<vd_logoutput_base> log_;
    int64_t fileSize_ = 0;
    vd_tiff_header header_;
    std::vector<vd_svs_ifdDir_read> dirs_;
    std::vector<int32_t> dirCompression_;
    int32_t flavour_ = kSlidePlain;
    std::string description_;
    std::string refusal_;
    // The first declared level that can't be read: "level L (directory N) ..."; empty when
    // none.
    std::string levelFault_;
    // A directory of the chain that could not be read (its entries as far as they were
    // read) and its place in the chain; unreadIndex_ < 0 when every directory was read.
    vd_svs_ifdDir_read unreadDir_;
    int64_t unreadIndex_ = -1;

    std::map<vd_svs_levelKey, vd_svs_levelEntry> levels_;
    std::vector<std::vector<uint8_t>> tables_;
    int32_t scanCount_ = 1;
    std::vector<bool> focalFlags_;
    vd_svs_ifdDir_read thumbnailDir_;
    vd_svs_ifdDir_read labelDir_;
    vd_svs_ifdDir_read macroDir_;
    bool hasThumbnail_ = false;
    bool hasLabel_ = false;
    bool hasMacro_ = false;

    // NDPI: per level (in the order made) the rebuilt header of one restart segment and
    // the segment size; the row factor fixed by the first level.
    std::vector<std::vector<uint8_t>> ndpiHeaders_;
    std::vector<vd_size_pair> ndpiSegments_;
    int32_t ndpiRowFactor_ = 0;

    // Every stream access, directory value load and NDPI assembly; re-entrant.
    mutable std::recursive_mutex loaderLock_;
    // The associated images; taken before the loader lock when both are needed.
    mutable std::recursive_mutex assocLock_;
};

class SVSTileLoader : public SVSRawTileLoader {
public:
    explicit SVSTileLoader(vd_stream* stream);
    ~SVSTileLoader() override;

    int getPixelFormat(int level, vd_imageKey key) override;
    bool loadTile(int x, int y, int level, vd_imageKey key, imageContainer* dst,
                  int pixelType) override;
    bool hasJPEGorJ2KTiles(vd_imageKey key) override;
    // A new JPEG tile decoder per call: loader threads decode in parallel, each with its own.
    bool createTileDecoder(vd_ptr<vd_tileDecoder_base>* out, vd_imageKey key) override;
    bool getThumbnail(vd_ptr<vd_raw_tile>* out, bool keep) override;
    bool getRawTile(int x, int y, int level, vd_imageKey key, vd_ptr<vd_raw_tile>* out) override;
    bool getRawTileHead(int x, int y, int level, vd_imageKey key,
                        vd_ptr<vd_raw_tile>* out) override;
    bool getLevelTables(int level, vd_imageKey key, vd_ptr<vd_raw_tile>* out) override;
    std::string tileFailure(int x, int y, int level, vd_imageKey key) override;

    // Why this build can't decode the slide's levels, one line; empty when it can. A slide
    // that can't be decoded is refused rather than converted to blank tiles.
    std::string undecodableReason();

    // The associated image of a level -1, -2 or -3, still compressed (type 1, 7 or 34933).
    bool readAssociatedImage(vd_svs_ifdDir_read* dir, vd_ptr<vd_raw_tile>* out);
    // The same decoded into dst, converted to the pixel type.
    bool loadAssociatedImage(vd_svs_ifdDir_read* dir, imageContainer* dst, int pixelType);

protected:
    vd_svs_ifdDir_read* associatedDir(int level);
    bool readDirectoryTile(int x, int y, vd_svs_ifdDir_read& dir, vd_ptr<vd_raw_tile>* out);
    bool readDirectoryStrip(vd_svs_ifdDir_read& dir, int64_t strip, vd_ptr<vd_raw_tile>* out);
    // The strips of an uncompressed or LZW directory can hold an image of that many bytes;
    // when not, says so in the log. Loader lock.
    bool stripsHoldImage(vd_svs_ifdDir_read& dir, int32_t compression, int64_t strips,
                         uint64_t imageBytes);
    // Says in the log that an associated image is skipped, and why (the whole reason).
    void skipAssociated(vd_svs_ifdDir_read& dir, const std::string& why);
    // LZW tile x, y of a level (stored: the bytes of its first stream), decoded whole as the
    // plain TIFF reader decodes it (type 1); a tile that does not decode whole fails with a
    // line saying why.
    bool decodeLZWTile(int x, int y, const vd_svs_levelEntry& entry, vd_svs_ifdDir_read& dir,
                       const vd_raw_tile& stored, int pixelFormat, vd_ptr<vd_raw_tile>* out);
    // NDPI: a tile cut from the level's strip as restart segments (slide_ndpi.cpp).
    bool getNDPITile(int x, int y, const vd_svs_levelEntry& entry, vd_ptr<vd_raw_tile>* out);
    // A stored JPEG tile of a level with its level's shared tables joined, when it has any.
    bool completeJpegTile(const vd_svs_levelEntry& entry, vd_ptr<vd_raw_tile>& stored,
                          vd_ptr<vd_raw_tile>* out);
    bool reencodeNDPITile(int x, int y, const vd_svs_levelEntry& entry, vd_ptr<vd_raw_tile>* out);
    bool readNDPISegment(int column, int row, size_t index, bool withHeader,
                         vd_svs_ifdDir_read& dir, std::vector<uint8_t>* out);
    // A JPEG 2000 decoder set up with this scan and plane's level grid.
    vd_ptr<vd_TIFFJ2KTileDecoder> makeJ2KDecoder(vd_imageKey key);
    bool decodeDirectoryTiles(vd_svs_ifdDir_read& dir, imageContainer* dst);
    // A PNG tile or image decoded through the PNG reader.
    bool decodePNG(const vd_raw_tile& tile, imageContainer* dst, int pixelType);
    // JPEG strips of a directory stacked into one stream in the DCT domain.
    bool joinJpegStrips(vd_svs_ifdDir_read& dir, vd_ptr<vd_raw_tile>* out);
    // A JPEG decoder set up with this scan and plane's level grid and the tile size, taken
    // from a small pool so that decoding threads don't rebuild codec objects per tile.
    vd_ptr<vd_TIFFJPEGTileDecoder> takeDecoder(vd_imageKey key, int tileWidth, int tileHeight);
    void returnDecoder(vd_ptr<vd_TIFFJPEGTileDecoder> decoder);

    int j2kDecoder_ = 0;
    std::mutex poolLock_;
    std::vector<vd_ptr<vd_TIFFJPEGTileDecoder>> pool_;
};

// A new facade holding a reference to the stream, with one reference for the caller; null
// without a stream.
SVSTileLoader* createSVSTileLoader(vd_stream* stream);
// Creates and opens the facade; on success *out holds it.
bool openSVSTileLoader(vd_stream* stream, vd_ptr<vd_tileloader_base>* out);
// The same for a conversion: a slide whose levels this build can't decode is refused. The
// reason a damaged file was refused goes to *why when given, else to the standard error
// stream; a file that is no slide at all says nothing. *final, when given, says whether the
// refusal ends the job: a slide that declares a level it can't read is no other kind of file.
bool openSVSTileLoaderForConversion(vd_stream* stream, vd_ptr<vd_tileloader_base>* out,
                                    std::string* why = nullptr, bool* final = nullptr);
// The same, keeping the concrete type (tests).
bool openSVSTileLoader(vd_stream* stream, vd_ptr<SVSTileLoader>* out);
