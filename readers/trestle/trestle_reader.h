// The overlapping-tile reader: tiled JPEG TIFF files from MedScan slide scanners, whose
// tiles repeat the first columns and rows of their right and bottom neighbours. The reader
// recognises such a file from its first directory, decodes one row of tiles at a time,
// keeps the top-left (tile width - overlap X) x (tile length - overlap Y) of every tile and
// serves the stitched image to the strip path as RGB strips or as Y, Cb, Cr planes.
//
// Recognition is silent: a file it does not take is read by another TIFF reader. Every
// size, count and offset the file gives is checked before it is used.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/imagecontainer.h"
#include "core/loader.h"
#include "core/rawtile.h"
#include "core/stream.h"
#include "formats/tiff_directory.h"
#include "formats/tiff_stream.h"
#include "readers/slide/slide_reader.h"

class vd_TIFFJPEGTileDecoder;

// Overlaps from an ImageDescription: from "OverlapsXY" to the first ";" (or the end), the
// first run of digits is overlap X; the first space after it switches to overlap Y, whose
// digits follow; a further space ends the scan. Numbers that are missing stay 0. False
// when the text holds no "OverlapsXY" or a number does not fit 32 bits.
bool parseTrestleOverlaps(const std::string& description, int32_t* overlapX, int32_t* overlapY);

class vd_TrestleStripLoader : public vd_stripLoader_base {
public:
    explicit vd_TrestleStripLoader(vd_stream* stream);
    ~vd_TrestleStripLoader() override;

    // Reads the header and the first directory; false for every file that is not an
    // overlapping-tile file this reader can stitch.
    bool open();

    int getImageCount() override { return 1; }
    void getImageSize(vd_size_pair* out, int image) override;
    int getMinStripHeight() override { return 1; }
    int getMaxStripHeight() override { return outputHeight_; }
    bool beginRGB(int image, int maxRows, int pixelFormat) override;
    bool readStripRGB(int* outRows, imageContainer* dst) override;
    // Planes are offered for YCbCr files whose kept tile sides are whole chroma samples and
    // whose tiles are sampled as their directory says; other files give RGB strips.
    bool isYCbCr() override { return planesOffered_; }
    int getSubsampling() override { return subsampling_; }
    bool beginYCbCr(int image, int maxRows) override;
    bool readStripYCbCr(int* outRows, imageContainer* y, imageContainer* cb,
                        imageContainer* cr) override;
    int getPixelFormat() override { return filePixelFormat_; }
    void getResolution(double* x, double* y) override;
    int getMagnification(int image) override { return 0; }
    std::string getErrorText() override;

    // Tile (column, row) as a complete JPEG stream: the stored bytes, completed with the
    // directory's JPEGTables when it has them.
    bool readRawTile(int column, int row, vd_ptr<vd_raw_tile>* out);

    int32_t overlapX() const { return overlapX_; }
    int32_t overlapY() const { return overlapY_; }
    int32_t tilesAcross() const { return tilesAcross_; }
    int32_t tilesDown() const { return tilesDown_; }
    int32_t keptRows() const { return keptRows_; }
    const std::string& description() const { return description_; }

private:
    // Kept columns of tile column c that fall inside the output (0 past its right edge).
    int32_t keptWidthOf(int32_t column) const;
    // Output rows that tile row r gives.
    int32_t rowsOfTileRow(int32_t row) const;
    // Stitches the tile row that holds the output row into the row buffers.
    bool loadTileRow(int32_t outputRow);
    bool loadPlaneRow(int32_t outputRow);
    struct TileJob;
    // Reads the row's tiles, then decodes them on up to the settings' loader-thread count
    // and copies each one's kept part into the row buffers (rows of them).
    bool stitchRow(int32_t tileRow, int32_t rows, bool planes);
    int decodeThreads(size_t tiles);
    bool placePixels(vd_TIFFJPEGTileDecoder* decoder, TileJob& job, int32_t tileRow,
                     int32_t rows);
    bool placePlanes(vd_TIFFJPEGTileDecoder* decoder, TileJob& job, int32_t tileRow,
                     int32_t rows);
    // Tile 0's sampling agrees with the directory's (the tiles are assumed alike).
    bool tileSamplingMatches();
    // The tile offsets and byte counts list every tile of the declared grid; else fails
    // with what they list.
    bool tilesCoverTheGrid();
    bool fail(std::string reason);

    int32_t rowsPerStrip_ = 0;
    int32_t rowsDelivered_ = 0;
    int32_t yRowsConsumed_ = 0;
    int32_t chromaRowsConsumed_ = 0;
    int32_t requestedFormat_ = kPixelRGB;
    int32_t filePixelFormat_ = kPixelFormatUnknown;
    int32_t keptRows_ = 0;
    int32_t keptWidth_ = 0;
    // Rows of the current tile-row buffers that hold output rows.
    int32_t bufferRows_ = 0;
    vd_ptr<imageContainer> rgbRow_;
    vd_ptr<imageContainer> yRow_;
    vd_ptr<imageContainer> cbRow_;
    vd_ptr<imageContainer> crRow_;
    int32_t subsampling_ = kSubsamplingUnknown;
    bool planesOffered_ = false;

    vd_tiff_header header_;
    vd_svs_ifdDir_read dir_;
    vd_svs_stream_read reader_;

    int32_t imageWidth_ = 0;
    int32_t imageLength_ = 0;
    int32_t tilesAcross_ = 0;
    int32_t tilesDown_ = 0;
    int32_t outputWidth_ = 0;
    int32_t outputHeight_ = 0;
    int32_t overlapX_ = 0;
    int32_t overlapY_ = 0;
    int32_t tileWidth_ = 0;
    int32_t tileLength_ = 0;
    int32_t lastColumnWidth_ = 0;
    int32_t lastRowLength_ = 0;

    vd_ptr<vd_stream> stream_;
    int64_t fileSize_ = 0;
    // Every begin, read and tile fetch; the strip path drives the loader from one thread.
    std::recursive_mutex lock_;
    std::string description_;
    bool hasTables_ = false;
    std::vector<uint8_t> tables_;

    // One per decoding thread: a decoder keeps its codec objects from tile to tile.
    std::vector<vd_ptr<vd_TIFFJPEGTileDecoder>> decoders_;
    std::string error_;
};

// Creates and opens a loader over the stream (holding a reference to it); false, with
// nothing handed out, when the file is not an overlapping-tile file.
bool openTrestleStripLoader(vd_stream* stream, vd_ptr<vd_stripLoader_base>* out);
// The same, keeping the concrete type (tests).
bool openTrestleStripLoader(vd_stream* stream, vd_ptr<vd_TrestleStripLoader>* out);
