// What the readers of uncompressed row files (bitmaps, PPM, headerless RGB, PNG) share: the
// file's length for checking header sizes, the reading of consecutive stored rows into the
// rows of a pixel buffer, and the conversion of the rows to the layout asked for; and for
// files of rows behind a header (bitmaps, PPM), the loader and strip reader themselves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/refcount.h"
#include "core/single_image.h"

class vd_stream;
class imageContainer;

// The stream's length in bytes, with its position put back; -1 when it cannot be told.
int64_t streamLength(vd_stream* stream);

// Seeks to offset and reads count stored rows of fileRowBytes each; the first rowBytes of
// each land in the next row of data (rows step bytes apart) and the rest (padding) is
// skipped. *delivered grows by one per complete row. False on a failed seek or a short
// read, with the rows read before it delivered.
bool readStoredRows(vd_stream* stream, int64_t offset, int64_t fileRowBytes, size_t rowBytes,
                    int count, uint8_t* data, int step, int* delivered);

// A whole image of the size and pixel type is a sane allocation for a file to ask for.
bool wholeImageAllowed(int width, int height, int pixelType);

// (Re)creates dst as width x rows of the pixel type with padded rows, cleared to 0; says
// "Failed to create destination container" on the standard error stream when refused.
bool createStripContainer(imageContainer* dst, int pixelType, int width, int rows);

// Converts the container in place to the pixel type asked for. Among the four 8-bit colour
// layouts (1 B,G,R; 2 B,G,R,A; 4 R,G,B; 5 R,G,B,A) every pair converts, an alpha being
// dropped or added as 255; other pairs convert as the container's own conversion does.
bool convertRows(imageContainer* c, int to);

// The header of a file of uncompressed rows behind a header of its own (bitmaps, PPM).
class vd_row_file_info : public vd_single_image_info {
public:
    // Reads the header from the stream's current position and leaves the stream at the
    // first stored row. False, with the reason on the standard error stream where the
    // reader refuses the file.
    virtual bool readHeader(vd_stream* stream) = 0;
    // The kind of file as its messages name it.
    virtual const char* kind() const = 0;
    // The file stores its bottom row first.
    virtual bool bottomRowFirst() const { return false; }
    // A strip cut short by a failed read says which row failed.
    virtual bool reportsShortRead() const { return true; }

    int64_t rowBytes = 0;     // a stored row, padding included
    int64_t pixelOffset = 0;  // where the first stored row starts
};

// Strips of such a file, top row first whichever way the file stores them. Every begin
// reads the header again, so the strip reader can be begun any number of times.
class vd_row_file_strips : public vd_single_image_strips {
public:
    explicit vd_row_file_strips(vd_stream* stream) : stream_(stream) {}

    bool beginRGB(int image, int stripHeight, int pixelType) override;
    bool readStripRGB(int* rowsDone, imageContainer* dst) override;
    int getPixelFormat() override { return header().getPixelFormat(); }
    void getResolution(double* x, double* y) override { header().getResolution(x, y); }

    // The header of the reader's kind, embedded.
    virtual vd_row_file_info& header() = 0;
    void takeSize() {
        width_ = header().width;
        height_ = header().height;
    }

protected:
    vd_ptr<vd_stream> stream_;
    int64_t pixelOffset_ = 0;
};

// The loader of such a file over its stream: file info, strip reader and whole image.
class vd_row_file_loader : public vd_single_image_loader {
public:
    explicit vd_row_file_loader(vd_stream* stream) : stream_(stream) {}

    bool getFileInfo(vd_ptr<vd_FileInfo>* out) override;
    bool getStripLoader(vd_ptr<vd_stripLoader_base>* out) override;
    bool loadImage(imageContainer* dst, int pixelFormat) override;

protected:
    // A header and a strip reader over the stream of the reader's kind, each holding one
    // reference; null when allocation fails.
    virtual vd_row_file_info* newHeader() = 0;
    virtual vd_row_file_strips* newStrips() = 0;

    vd_ptr<vd_stream> stream_;
};

// The strip reader and the loader of a row file whose header is Header.
template <class Header>
class vd_row_file_strips_of : public vd_row_file_strips {
public:
    using vd_row_file_strips::vd_row_file_strips;
    vd_row_file_info& header() override { return header_; }

private:
    Header header_;
};

template <class Header>
class vd_row_file_loader_of : public vd_row_file_loader {
public:
    using vd_row_file_loader::vd_row_file_loader;

protected:
    vd_row_file_info* newHeader() override { return vd_newObject<Header>(); }
    vd_row_file_strips* newStrips() override {
        return vd_newObject<vd_row_file_strips_of<Header>>(stream_.get());
    }
};
