// The single-file pyramid writer interface: an output hands a whole pyramid to a writer
// through it, the level geometry first, then every tile (decoded, as Y/Cb/Cr planes, or
// already compressed) from any number of threads, then the finish or the abort.
#pragma once

#include <cstdint>
#include <string>

#include "core/refcount.h"

class vd_image_container_base;
class vd_raw_tile;

class vd_svs_saver_base : public vd_refcount {
public:
    // Keeps a copy of a source's JPEG tables (the first given win).
    virtual void setTablesSource(int level, vd_raw_tile* tables) = 0;
    virtual void setPixelResolution(double x, double y) = 0;
    virtual void setTileSize(int width, int height) = 0;
    virtual bool beginStripImage(int width, int height, int pixelFormat, int rowsPerStrip) = 0;
    // The full-resolution level.
    virtual bool beginTiledImage(int width, int height, int level, int quality,
                                 vd_raw_tile* tables) = 0;
    // One more level, largest first.
    virtual bool addLevel(int level, int width, int height, int quality, vd_raw_tile* tables) = 0;
    // Level -1 thumbnail, -2 label, -3 macro.
    virtual bool addRawTile(int column, int row, int level, vd_raw_tile* raw) = 0;
    virtual bool addTile(int column, int row, int level, vd_image_container_base* container) = 0;
    virtual bool writeStripImage(int firstRow, vd_image_container_base* container) = 0;
    virtual bool addTilePlanes(int column, int row, int level, vd_image_container_base* y,
                               vd_image_container_base* cb, vd_image_container_base* cr,
                               int subsampling) = 0;
    virtual bool addThumbnail(int level, int width, int height, int columns, int rows,
                              int quality) = 0;
    virtual bool addRawThumbnail(vd_raw_tile* raw) = 0;
    virtual bool finish() = 0;
    virtual void abort() = 0;
    virtual void setCompression(int compression) = 0;
    virtual void setSubsampling(int mode) = 0;
    virtual void setSampleLayout(int pixelFormat) = 0;
    virtual void setByteOption(int option) = 0;
    virtual int getCompression() = 0;
    virtual void setDescription(const std::string& text) = 0;
    virtual void setAsciiTag(int tag, const std::string& text) = 0;
    virtual void setOutputFlag(uint8_t flag) = 0;
    virtual uint8_t getOutputFlag() = 0;
    virtual void setOptimizedHuffman(bool on) = 0;
    virtual bool getOptimizedHuffman() = 0;
    virtual void setMagnificationAndMPP(double magnification, double mpp) = 0;
    virtual void setLVXMode(bool on) = 0;
    virtual bool isLVXMode() = 0;
    virtual bool isTiffWriter() = 0;
    virtual bool isBusy() = 0;
    virtual void setBusy(bool busy) = 0;
    // Failures of tiles encoded or written by the writer's threads, and of the finish: one
    // line each. A writer with an error never finishes successfully.
    virtual bool hasError() const = 0;
    virtual std::string getErrorText() const = 0;
};
