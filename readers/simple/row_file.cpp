/*
 * Shared helpers plus the generic loader and strip loader for formats whose pixels are fixed-size
 * rows after a header. A file-info subclass's readHeader parses the header, leaves the stream at
 * the first row, and records rowBytes and pixelOffset. loadImage reads every row into one
 * container, and the strip loader reads slices in order. Both flip files that store the bottom row
 * first and finish with convertRows. streamLength and readStoredRows do the stream positioning,
 * and createStripContainer zero-fills strip containers so that rows a short read never reached
 * stay zero.
 */
#include "readers/simple/row_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/imagecontainer.h"
#include "core/stream.h"
#include "platform/checked.h"

// Seeks to the end to read the length, then returns to the old position. Any failure gives -1.
int64_t streamLength(vd_stream* stream) {
    if (!stream)
        return -1;
    const int64_t here = stream->tell();
    if (here < 0 || stream->seek(0, kSeekEnd) != 0)
        return -1;
    const int64_t length = stream->tell();
    if (stream->seek(here, kSeekStart) != 0)
        return -1;
    return length;
}

// Reads count rows of rowBytes each into container rows step bytes apart. The stored padding
// (fileRowBytes minus rowBytes) is skipped between rows but not after the last one, and delivered
// grows per row read. For example, a 24-bit bitmap 5 pixels wide reads 15 bytes and skips 1.
bool readStoredRows(vd_stream* stream, int64_t offset, int64_t fileRowBytes, size_t rowBytes,
                    int count, uint8_t* data, int step, int* delivered) {
    if (!stream || !data || offset < 0 || fileRowBytes < int64_t(rowBytes) ||
        stream->seek(offset, kSeekStart) != 0)
        return false;
    const int64_t skip = fileRowBytes - int64_t(rowBytes);
    for (int i = 0; i < count; ++i) {
        if (stream->read(data + ptrdiff_t(i) * step, rowBytes) != int64_t(rowBytes))
            return false;
        if (skip > 0 && (i + 1 < count) && stream->seek(skip, kSeekCurrent) != 0)
            return false;
        ++*delivered;
    }
    return true;
}

bool wholeImageAllowed(int width, int height, int pixelType) {
    uint64_t pixels = 0;
    return width > 0 && height > 0 &&
           vd_platform::checkedMul(uint64_t(width), uint64_t(height), &pixels) &&
           vd_platform::allocationAllowed(pixels, uint64_t(pixelTypeChannels(pixelType)));
}

bool createStripContainer(imageContainer* dst, int pixelType, int width, int rows) {
    if (!dst || !dst->create(pixelType, width, rows, false)) {
        std::fprintf(stderr, "Failed to create destination container\n");
        return false;
    }
    dst->fill(0);
    return true;
}

namespace {

// Byte positions of red, green, blue and alpha (-1: none) in a pixel of the layout.
struct Layout {
    // Pixel size in bytes, then the byte index of each colour.
    int size, r, g, b, a;
};

bool colourLayout(int type, Layout* out) {
    switch (type) {
    case kPixelBGR:
        *out = {3, 2, 1, 0, -1};
        return true;
    case kPixelBGRA:
        *out = {4, 2, 1, 0, 3};
        return true;
    case kPixelRGB:
        *out = {3, 0, 1, 2, -1};
        return true;
    case kPixelRGBA:
        *out = {4, 0, 1, 2, 3};
        return true;
    default:
        return false;
    }
}

}  // namespace

bool convertRows(imageContainer* c, int to) {
    if (!c || !c->isAllocated())
        return false;
    const int from = c->getType();
    Layout src{}, dst{};
    // The container's own conversions cover the pairs without the blue-first alpha layout
    // and without reordering around an alpha.
    const bool own = from == to || !colourLayout(from, &src) || !colourLayout(to, &dst) ||
                     (from == kPixelBGR && to == kPixelRGB) ||
                     (from == kPixelRGB && to == kPixelBGR) ||
                     (from == kPixelRGB && to == kPixelRGBA) ||
                     (from == kPixelRGBA && to == kPixelRGB);
    if (own)
        return c->convertToType(to);
    vd_ptr<imageContainer> out;
    out.attach(newImageContainer());
    const int w = c->getWidth(), h = c->getHeight();
    if (!out || !out->create(to, w, h, false))
        return false;
    const uint8_t* in = nullptr;
    uint8_t* res = nullptr;
    int inStep = 0, outStep = 0;
    c->lockConst(&in, &inStep);
    out->lock(&res, &outStep);
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = in + ptrdiff_t(y) * inStep;
        uint8_t* d = res + ptrdiff_t(y) * outStep;
        for (int x = 0; x < w; ++x, s += src.size, d += dst.size) {
            d[dst.r] = s[src.r];
            d[dst.g] = s[src.g];
            d[dst.b] = s[src.b];
            if (dst.a >= 0)
                d[dst.a] = src.a >= 0 ? s[src.a] : 255;
        }
    }
    out->unlock();
    c->unlock();
    // The converted copy replaces the container's contents.
    return c->cloneFrom(out.get(), false);
}

// ---- files of rows behind a header ----

bool vd_row_file_loader::getFileInfo(vd_ptr<vd_FileInfo>* out) {
    if (!out || !stream_ || stream_->seek(0, kSeekStart) != 0)
        return false;
    vd_ptr<vd_row_file_info> info;
    info.attach(newHeader());
    if (!info || !info->readHeader(stream_.get()))
        return false;
    *out = vd_ptr<vd_FileInfo>(info.get());
    return true;
}

bool vd_row_file_loader::getStripLoader(vd_ptr<vd_stripLoader_base>* out) {
    if (!out || !stream_)
        return false;
    vd_ptr<vd_row_file_strips> strips;
    strips.attach(newStrips());
    if (!strips)
        return false;
    // A header that does not parse leaves a strip loader that refuses to begin.
    if (stream_->seek(0, kSeekStart) == 0)
        strips->header().readHeader(stream_.get());
    strips->takeSize();
    // Rewound whether or not the header parsed.
    stream_->seek(0, kSeekStart);
    *out = vd_ptr<vd_stripLoader_base>(strips.get());
    return true;
}

bool vd_row_file_loader::loadImage(imageContainer* dst, int pixelFormat) {
    if (!dst || !stream_ || stream_->seek(0, kSeekStart) != 0)
        return false;
    vd_ptr<vd_row_file_info> info;
    info.attach(newHeader());
    if (!info || !info->readHeader(stream_.get()) || !info->pixelFormats.count(pixelFormat))
        return false;
    const int64_t length = streamLength(stream_.get());
    int64_t bytes = 0;
    // Stored row bytes times height uses checked multiplication, and the rows from pixelOffset
    // must lie within the file's length.
    if (!vd_platform::checkedMul(info->rowBytes, int64_t(info->height), &bytes) ||
        !vd_platform::rangeWithin(uint64_t(info->pixelOffset), uint64_t(bytes),
                                  uint64_t(std::max<int64_t>(length, 0)))) {
        std::fprintf(stderr, "%s file is too short for its rows\n", info->kind());
        return false;
    }
    if (!wholeImageAllowed(info->width, info->height, info->pixelFormat) ||
        !dst->create(info->pixelFormat, info->width, info->height, false))
        return false;
    uint8_t* data = nullptr;
    int step = 0;
    dst->lock(&data, &step);
    int delivered = 0;
    // Only the pixel bytes of each row land in the container; padding stays in the file.
    const size_t rowBytes = size_t(info->width) * size_t(pixelTypeChannels(info->pixelFormat));
    const bool ok = readStoredRows(stream_.get(), info->pixelOffset, info->rowBytes, rowBytes,
                                   info->height, data, step, &delivered);
    dst->unlock();
    // Bottom-first files are flipped before conversion.
    if (!ok || (info->bottomRowFirst() && !dst->flipVertical()))
        return false;
    return convertRows(dst, pixelFormat);
}

bool vd_row_file_strips::beginRGB(int image, int stripHeight, int pixelType) {
    if (!stream_ || stream_->seek(0, kSeekStart) != 0 || !header().readHeader(stream_.get()))
        return false;
    takeSize();
    // readHeader leaves the stream at the first stored row, so its position is the pixel offset.
    pixelOffset_ = stream_->tell();
    if (height_ == 0 || pixelOffset_ < 0 || !header().pixelFormats.count(pixelType) ||
        stripHeight < 1)
        return false;
    pixelFormat_ = pixelType;
    rowsPerStrip_ = std::min(height_, stripHeight);
    rowsDelivered_ = 0;
    return true;
}

bool vd_row_file_strips::readStripRGB(int* rowsDone, imageContainer* dst) {
    if (!stream_ || rowsPerStrip_ < 1 || rowsDelivered_ >= height_)
        return false;
    const vd_row_file_info& info = header();
    const int count = std::min(rowsPerStrip_, height_ - rowsDelivered_);
    if (!createStripContainer(dst, info.pixelFormat, width_, count))
        return false;
    uint8_t* data = nullptr;
    int step = 0;
    dst->lock(&data, &step);
    // Rows stored bottom row first: the strip's rows end where the rows already delivered
    // begin, and are flipped once read.
    const bool flip = info.bottomRowFirst();
    // For example, height 100 in strips of 64: the first strip reads stored rows 36 to 99, and the
    // second reads rows 0 to 35. Each strip is flipped afterwards.
    const int firstStored = flip ? height_ - rowsDelivered_ - count : rowsDelivered_;
    const size_t rowBytes = size_t(width_) * size_t(pixelTypeChannels(info.pixelFormat));
    const bool ok =
        readStoredRows(stream_.get(), pixelOffset_ + info.rowBytes * int64_t(firstStored),
                       info.rowBytes, rowBytes, count, data, step, &rowsDelivered_);
    // Only formats that report short reads print this.
    if (!ok && info.reportsShortRead())
        std::fprintf(stderr, "Failed to read line %d at pos %ld\n", rowsDelivered_,
                     long(stream_->tell()));
    dst->unlock();
    if (rowsDone)
        *rowsDone = rowsDelivered_;
    if (flip)
        return ok && convertRows(dst, pixelFormat_) && dst->flipVertical();
    // A strip cut short still holds the rows it read, in the layout asked for.
    const bool converted = convertRows(dst, pixelFormat_);
    return ok && converted;
}
