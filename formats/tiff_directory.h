// TIFF and BigTIFF directories: one image of a file with its entries, its place in the file
// and the offset of the next directory. The reading side is what the slide readers walk;
// the writing side is what the pyramid-file writer builds, one directory per level.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <vector>

#include "codecs/jpeg_stream_info.h"
#include "core/rawtile.h"
#include "core/refcount.h"
#include "formats/tiff_entry.h"

class vd_svs_stream_read;
class vd_svs_stream;

// Tags the directory model itself looks at.
namespace vd_tiff_tag {
inline constexpr uint16_t NewSubfileType = 254, ImageWidth = 256, ImageLength = 257,
                          BitsPerSample = 258, Compression = 259, Photometric = 262,
                          ImageDescription = 270, StripOffsets = 273, SamplesPerPixel = 277,
                          RowsPerStrip = 278, StripByteCounts = 279, XResolution = 282,
                          YResolution = 283, PlanarConfig = 284, ResolutionUnit = 296,
                          Software = 305, TileWidth = 322, TileLength = 323,
                          TileOffsets = 324, TileByteCounts = 325, JPEGTables = 347,
                          YCbCrSubSampling = 530;
}

class vd_svs_ifdDir_read {
public:
    // Entry counts a directory may have.
    static constexpr int kMaxEntries = 10000;

    vd_svs_ifdDir_read() = default;
    vd_svs_ifdDir_read(const vd_svs_ifdDir_read&) = default;
    vd_svs_ifdDir_read& operator=(const vd_svs_ifdDir_read&) = default;
    virtual ~vd_svs_ifdDir_read() = default;

    // Reads the directory at its offset with one read of the whole entry block: entries in
    // file order, the next-directory offset, the image size and the tile grid. Set the
    // BigTIFF flag and the offset first. Out-of-line values other than BitsPerSample load
    // on first getData. False (with a line on the standard error stream where there is a
    // message) when the directory is unusable.
    bool read(vd_svs_stream_read* reader);
    // The entry with that tag, or a shared empty entry (not valid) that callers must not
    // change. getData on a found entry loads its values through the file's reader.
    vd_svs_ifdItem_read& findItem(uint16_t tag);
    // Appends a copy of a valid entry whose tag is not present yet.
    bool addItem(const vd_svs_ifdItem_read& item);
    // The pixel type (vd_pixel_type) of the image: 6 or 11 grey, 4 RGB, 5 RGBA, 12 48-bit
    // RGB, 3 YCbCr; -1 for anything else.
    int getPixelFormat(vd_svs_stream_read* reader);
    // PhotometricInterpretation says YCbCr. Its one value sits in its entry: nothing is read
    // from the file, and the directory is not changed.
    bool declaresYCbCr() const;

    const std::list<vd_svs_ifdItem_read>& getItems() const { return items_; }
    vd_jpeg_stream_info& getTablesInfo() { return tablesInfo_; }
    const vd_jpeg_stream_info& getTablesInfo() const { return tablesInfo_; }

    int32_t getTilesAcross() const { return tilesAcross_; }
    int32_t getTilesDown() const { return tilesDown_; }
    void setTileCounts(int32_t across, int32_t down) {
        tilesAcross_ = across;
        tilesDown_ = down;
    }
    bool isBigTiff() const { return bigTiff_; }
    void setBigTiff(bool on) { bigTiff_ = on; }
    bool isTiled() const { return tiled_; }
    void setTiled(bool on) { tiled_ = on; }
    int32_t getTileWidth() const { return tileWidth_; }
    int32_t getTileLength() const { return tileLength_; }
    void setTileSize(int32_t width, int32_t length) {
        tileWidth_ = width;
        tileLength_ = length;
    }
    int32_t getImageWidth() const { return imageWidth_; }
    int32_t getImageLength() const { return imageLength_; }
    void setImageSize(int32_t width, int32_t length) {
        imageWidth_ = width;
        imageLength_ = length;
    }
    int32_t getRowsPerStrip() const { return rowsPerStrip_; }
    void setRowsPerStrip(int32_t rows) { rowsPerStrip_ = rows; }
    int32_t getLevel() const { return level_; }
    void setLevel(int32_t level) { level_ = level; }
    int64_t getOffset() const { return offset_; }
    void setOffset(int64_t offset) { offset_ = offset; }
    int64_t getNextOffset() const { return nextOffset_; }
    void setNextOffset(int64_t offset) { nextOffset_ = offset; }

protected:
    vd_jpeg_stream_info tablesInfo_;
    int32_t tilesAcross_ = 0;
    int32_t tilesDown_ = 0;
    bool bigTiff_ = false;
    bool tiled_ = false;
    int32_t tileWidth_ = 0;
    int32_t tileLength_ = 0;
    int32_t imageWidth_ = 0;
    int32_t imageLength_ = 0;
    int32_t rowsPerStrip_ = 0;
    int32_t level_ = 0;
    int64_t offset_ = 0;
    int64_t nextOffset_ = 0;

private:
    // A list, so that entries handed out by findItem stay where they are.
    std::list<vd_svs_ifdItem_read> items_;
};

class vd_svs_ifdDir : public vd_svs_ifdDir_read {
public:
    vd_svs_ifdDir() = default;
    vd_svs_ifdDir(const vd_svs_ifdDir&) = default;
    vd_svs_ifdDir& operator=(const vd_svs_ifdDir&) = default;

    // As the reading side, on the writable entries. Entries keep their place in memory when
    // others are added or when write sorts them.
    vd_svs_ifdItem& findItem(uint16_t tag);
    bool addItem(const vd_svs_ifdItem& item);
    const std::list<vd_svs_ifdItem>& getWritableItems() const { return writable_; }

    bool isPlaced() const { return offset_ != 0; }
    // Bytes the directory and its unwritten out-of-line values will still add to the file.
    int64_t pendingSize() const;
    // Writes the directory at its place, or places it at the (even) end of the file the
    // first time. Entries are sorted by tag. The classic form takes the room of the BigTIFF
    // form (zero-filled), so the directory can be rewritten in place as BigTIFF.
    bool write(vd_svs_stream* writer);
    // Writes every entry's out-of-line values (appended the first time, in place after),
    // then the directory.
    bool writeWithData(vd_svs_stream* writer);

    // Adds a JPEGTables entry holding a tables-only stream made from the given tables (a
    // source's tables stream or a tile), holds a copy of them and takes their colour code.
    bool setJpegTables(vd_raw_tile* tables);
    // Whether a JPEG tile's Huffman tables match the held tables.
    bool tablesMatch(vd_raw_tile* tile);
    // A copy of a JPEG tile without its quantisation and Huffman tables.
    bool stripTables(vd_raw_tile* tile, vd_ptr<vd_raw_tile>* out);
    vd_raw_tile* getHeldTables() const { return heldTables_.get(); }

    int32_t getQuality() const { return quality_; }
    void setQuality(int32_t q) { quality_ = q; }
    // 3 YCbCr, anything else RGB.
    int32_t getColorCode() const { return colorCode_; }
    void setColorCode(int32_t code) { colorCode_ = code; }
    int32_t getSampleLayout() const { return sampleLayout_; }
    void setSampleLayout(int32_t layout) { sampleLayout_ = layout; }
    double getXResolution() const { return xResolution_; }
    double getYResolution() const { return yResolution_; }
    void setResolution(double x, double y) {
        xResolution_ = x;
        yResolution_ = y;
    }

private:
    std::list<vd_svs_ifdItem> writable_;
    vd_ptr<vd_raw_tile> heldTables_;
    int32_t quality_ = 50;
    int32_t colorCode_ = 3;
    int32_t sampleLayout_ = 3;
    double xResolution_ = 0;
    double yResolution_ = 0;
};

// The JPEG tables of a quality, for images that get no tables from a source: a tables-only
// stream (SOI, DQT, DHT, EOI) as the JPEG library's defaults give them.
class vd_svs_jpegTables {
public:
    // Colour code 3 builds YCbCr tables (luminance and chrominance), any other RGB (one set).
    bool build(int quality, int colorCode);
    const std::vector<uint8_t>& getBytes() const { return bytes_; }
    // Quantisation table i (natural order); empty when the build made none.
    const std::vector<uint16_t>& getQuantTable(int i) const { return quant_[size_t(i & 3)]; }

private:
    std::array<std::vector<uint16_t>, 4> quant_;
    std::vector<uint8_t> bytes_;
};
