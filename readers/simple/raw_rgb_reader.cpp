/*
 * Reads headerless files of interleaved 8-bit RGB rows whose size the caller supplies. beginRGB
 * rewinds the stream, checks the size, the requested layout and that the file holds at least one
 * row. readStripRGB then reads consecutive rows from dataOffset_ into a zeroed RGB container and
 * converts it to RGB or BGR as requested.
 */
#include "readers/simple/raw_rgb_reader.h"

#include <algorithm>
#include <cstdio>

#include "readers/simple/row_file.h"

bool createNASAStripLoader(vd_size_pair size, vd_stream* stream,
                           vd_ptr<vd_stripLoader_base>* out) {
    if (!stream || !out)
        return false;
    return vd_createInto<vd_NASAStripLoader>(out, stream, size);
}

bool vd_NASAStripLoader::beginRGB(int image, int stripHeight, int pixelType) {
    if (!stream_ || stream_->seek(0, kSeekStart) != 0)
        return false;
    if (width_ <= 0 || height_ <= 0 || (pixelType != kPixelRGB && pixelType != kPixelBGR) ||
        stripHeight < 1)
        return false;
    // The size comes from the name: a file that cannot hold one row is not this image.
    error_.clear();
    // For example, a width of 1000 needs at least 3000 bytes.
    if (int64_t(width_) * 3 > streamLength(stream_.get())) {
        error_ = "Raw RGB file is shorter than one row of " + std::to_string(width_) + " pixels";
        std::fprintf(stderr, "%s\n", error_.c_str());
        return false;
    }
    pixelFormat_ = pixelType;
    rowsPerStrip_ = std::min(height_, stripHeight);
    rowsDelivered_ = 0;
    return true;
}

bool vd_NASAStripLoader::readStripRGB(int* rowsDone, imageContainer* dst) {
    if (!stream_ || rowsPerStrip_ < 1 || rowsDelivered_ >= height_)
        return false;
    const int count = std::min(rowsPerStrip_, height_ - rowsDelivered_);
    if (!createStripContainer(dst, kPixelRGB, width_, count))
        return false;
    uint8_t* data = nullptr;
    int step = 0;
    dst->lock(&data, &step);
    const int64_t rowBytes = int64_t(width_) * 3;
    // Rows are contiguous, so the stored row size equals the bytes read and nothing is skipped.
    const bool ok = readStoredRows(stream_.get(), dataOffset_ + rowBytes * rowsDelivered_,
                                   rowBytes, size_t(rowBytes), count, data, step,
                                   &rowsDelivered_);
    if (!ok)
        std::fprintf(stderr, "Failed to read line %d at pos %ld\n", rowsDelivered_,
                     long(stream_->tell()));
    dst->unlock();
    if (rowsDone)
        *rowsDone = rowsDelivered_;
    // Conversion runs even after a short read, so the rows read are in the requested layout.
    const bool converted = convertRows(dst, pixelFormat_);
    return ok && converted;
}
