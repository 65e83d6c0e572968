// The JPEG reader: ".jpg" and ".jpeg" inputs for the strip path (RGB scanlines or raw Y, Cb
// and Cr planes), and the program's one way to decode a single JPEG stream held in a
// stream. Every operation rewinds the stream first and keeps its libjpeg work inside the
// error bridge: no library error escapes an operation.
#pragma once

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "codecs/jpeg_entropy_ahead.h"
#include "codecs/jpeg_glue.h"
#include "codecs/jpeg_plane_reader.h"
#include "core/imagecontainer.h"
#include "core/loader.h"
#include "core/single_image.h"
#include "core/stream.h"

class vd_JPEGFileInfo : public vd_single_image_info {
public:
    int getQuality() override { return quality; }
    void print(FILE* out) override;
    int getSubsampling() override { return subsampling; }

    int subsampling = 1;
    std::vector<vd_size_pair> componentSizes;
    int32_t quality = 0;
    // The components are sampled as the engine's planes are: Y at the largest factors,
    // Cb and Cr at one sample per block, the largest factors 1 or 2 on each axis (4:4:4,
    // 4:2:2, 4:4:0, 4:2:0), or one grey component. Other layouts are read as RGB.
    bool planesUsable = false;
    // The stored colour space when it is one no pixel format takes (CMYK, YCCK, ...).
    std::string unsupportedSpace;
};

// Reads the header of the stream the decompressor's source is set to and fills the file
// info. False without an info, on a library error, or when the stream holds no image.
bool readJPEGHeader(vd_jpeg_decompress* decompressor, vd_JPEGFileInfo* fileInfo);

class vd_JPEGStripLoader : public vd_single_image_strips {
public:
    explicit vd_JPEGStripLoader(vd_stream* stream);
    ~vd_JPEGStripLoader() override;

    // The size is taken from the header on the first call, before any begin.
    void getImageSize(vd_size_pair* out, int image) override;
    int getMinStripHeight() override { return height_ ? 1 : 0; }
    bool beginRGB(int image, int stripHeight, int pixelType) override;
    bool readStripRGB(int* rowsDone, imageContainer* dst) override;
    bool isYCbCr() override;
    int getSubsampling() override { return info_.getSubsampling(); }
    bool beginYCbCr(int image, int stripHeight) override;
    bool readStripYCbCr(int* rowsDone, imageContainer* y, imageContainer* cb,
                        imageContainer* cr) override;
    int getPixelFormat() override { return info_.getPixelFormat(); }
    void getResolution(double* x, double* y) override { info_.getResolution(x, y); }
    void setDecodeThread(bool allowed) override;
    std::string getErrorText() override;

    vd_JPEGFileInfo& fileInfo() { return info_; }
    // Whether the planes since the last begin come from the entropy thread.
    bool decodingAhead() const { return entropy_ != nullptr; }
    vd_jpeg_decompress* decompressor() { return &codec_; }

private:
    bool beginCommon(int image, int stripHeight);
    bool readRawRows(bool last);
    // After the image's last row: reads the file on to its end; false when that shows
    // damage (the decompressor's error says which).
    bool finishAtLastRow();
    // One call of raw rows into the row arrays: from the entropy thread's coefficients
    // when it runs, else from the library.
    bool rawCall(JSAMPARRAY* arrays);
    // The plane readers for the decompressor's components (its header read).
    bool setUpPlanes();
    void endEntropyThread();
    // Whether whole calls can be decoded straight into the caller's planes: every plane
    // takes exactly its rows of a call, in rows of whole blocks.
    bool directRawReads() const;
    // One call decoded into the planes' rows from firstRow on (rawRows rows each).
    bool readRawRowsInto(uint8_t* const* data, const int* step, const int* firstRow, bool last);

    vd_ptr<vd_stream> stream_;
    vd_JPEGFileInfo info_;
    int32_t rowsPerRawCall_ = 0;
    vd_jpeg_plane_reader planes_[3];
    std::vector<JSAMPROW> directRows_[3];
    vd_jpeg_decompress codec_;
    bool started_ = false;
    bool decodeThread_ = false;
    std::string reason_;  // a refusal of ours; the library's own stays in codec_.err
    // Planes of a one-scan file come from coefficients decoded on this thread; while it
    // runs, codec_ is its alone. Declared after codec_: ended before codec_ goes.
    std::unique_ptr<vd_jpeg_entropy_ahead> entropy_;
};

// A decompressor for whole files: damaged data fails instead of decoding to grey.
bool createReaderDecompress(vd_jpeg_decompress* d);

// Decodes the whole JPEG stream into Y, Cb and Cr planes with the caller's decompressor,
// which is left ready for the next stream (one an error destroyed is made again, by
// createReaderDecompress, on the next call). Readers of many small streams keep one.
// rows > 0 decodes only the frame's first rows (at most the frame's), and the planes are
// made for those: a frame padded below its picture costs nothing for its padding.
bool readJpegPlanes(vd_jpeg_decompress* d, vd_stream* stream, imageContainer* y,
                    imageContainer* cb, imageContainer* cr, int rows = 0);

class vd_JPEGLoader : public vd_single_image_loader {
public:
    explicit vd_JPEGLoader(vd_stream* stream) : stream_(stream) {}

    bool getFileInfo(vd_ptr<vd_FileInfo>* out) override;
    std::string getRefusal() override { return refusal_; }
    bool getStripLoader(vd_ptr<vd_stripLoader_base>* out) override;
    bool loadImage(imageContainer* dst, int pixelFormat) override;
    bool isYCbCr() override;
    bool loadYCbCrPlanes(imageContainer* y, imageContainer* cb, imageContainer* cr) override;

private:
    vd_ptr<vd_stream> stream_;
    std::string refusal_;
};

// A loader over the stream (which it keeps a reference to); reads nothing yet.
bool createJPEGLoader(vd_stream* stream, vd_ptr<vd_loader_base>* out);
