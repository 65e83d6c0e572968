// A tile reader seen as a strip reader: the strip path reads tiled sources whose tile size
// the level chain cannot use through this adapter. It keeps the rows of source tiles it
// is reading from (one row of tiles, plus the row before while the chroma planes of a
// strip still need it) and hands out strips of any height top to bottom.
#pragma once

#include <string>

#include "core/imagecontainer.h"
#include "core/loader.h"
#include "core/refcount.h"

class vd_zoomloader : public vd_stripLoader_base {
public:
    explicit vd_zoomloader(vd_tileloader_base* loader);

    int getImageCount() override;
    void getImageSize(vd_size_pair* out, int image) override;
    int getMinStripHeight() override { return 1; }
    int getMaxStripHeight() override;
    bool beginRGB(int image, int stripHeight, int pixelType) override;
    bool readStripRGB(int* rowsDone, imageContainer* dst) override;
    bool isYCbCr() override;
    int getSubsampling() override;
    bool beginYCbCr(int image, int stripHeight) override;
    bool readStripYCbCr(int* rowsDone, imageContainer* y, imageContainer* cb,
                        imageContainer* cr) override;
    int getPixelFormat() override;
    void getResolution(double* x, double* y) override {
        *x = 0.0;
        *y = 0.0;
    }
    int getMagnification(int image) override { return 0; }
    // Why the last begin or read failed: the tile that could not be read and its cause, or
    // what kept the adapter from reading at all.
    std::string getErrorText() override { return failure_; }

private:
    // One row of source tiles: an interleaved buffer, or three planes.
    struct TileRow {
        int index = -1;
        vd_ptr<vd_image_container_base> planes[3];
        int rows = 0;        // rows of the (Y) buffer that hold image
        int chromaRows = 0;  // rows of the chroma buffers that hold image
    };

    bool begin(int image, int stripHeight, int pixelType);
    // Keeps why for getErrorText; false.
    bool fail(std::string why);
    // Whether the source's tiles, subsampled as it says, set side by side make the image's
    // chroma planes.
    bool tilesJoinChroma();
    // Loads tile row r into the row, into the buffers it already has when they are of the
    // row's shape.
    bool loadRow(int r, TileRow* row);
    // A row no longer looked at: its buffers are kept for the next row to load.
    void retire(TileRow* row);
    // The row of tiles that holds tile row r, loading it when needed (false on failure).
    TileRow* rowFor(int r);
    // Rows [first, first + count) of one plane (in that plane's own rows) for a strip.
    struct PlaneRows {
        int plane;
        int first;
        int count;
        vd_image_container_base* dst;
        bool chroma;
    };
    bool copyRows(const PlaneRows* parts, int count);

    int stripPixelType_ = kPixelRGB;
    int stripHeight_ = 0;
    int rowsDelivered_ = 0;
    int chromaRowsDelivered_ = 0;
    vd_ptr<vd_tileloader_base> loader_;
    TileRow current_;
    TileRow previous_;
    // Buffers of a retired row: rows of tiles are the adapter's largest buffers, all of one
    // shape, so each is filled again instead of being freed and allocated anew.
    TileRow spare_;
    int imageCount_ = 1;
    int subsampling_ = kSubsamplingUnknown;
    vd_size tileSize_{};
    vd_size chromaTileSize_{};
    vd_size imageSize_{};
    vd_size chromaSize_{};
    vd_size tileCounts_{};
    vd_imageKey key_ = 0;
    bool begun_ = false;
    std::string failure_;
};

// A new adapter over the tile loader holding one reference; false without a loader.
bool createZoomloader(vd_tileloader_base* loader, vd_ptr<vd_stripLoader_base>* out);
