/*
 * Decodes PNG files through libpng. Every library call runs inside pngRun, so a library error
 * comes back as false with the text in io->message. readPNGFileInfo rewinds the reader's stream,
 * parses the header, chooses the pixel format rows will arrive in, and installs the libpng
 * transformations (palette expansion, tRNS to alpha, 16-bit stripping) that make each decoded row
 * exactly that format's width. The whole-image loader reopens its reader for each load. The strip
 * loader owns a separate reader and reopens it when a new pass begins after rows were read. Both
 * read rows into a container of the file's format through readRowsInto, then convert it to the
 * requested format.
 */
#include "readers/png/png_reader.h"

#include "platform/checked.h"
#include "readers/simple/row_file.h"

namespace {

// The width by height product is taken in 64 bits, and allocationAllowed judges that pixel count
// with the channel count. A side of zero or less, or an overflowing product, refuses. For example,
// 100000 by 100000 gives 10^10 pixels, which does not overflow and is left to allocationAllowed.
bool imageAllocationAllowed(int width, int height, int channels) {
    uint64_t pixels = 0;
    return width > 0 && height > 0 &&
           vd_platform::checkedMul(uint64_t(width), uint64_t(height), &pixels) &&
           vd_platform::allocationAllowed(pixels, uint64_t(channels));
}

// Reads rows one at a time into consecutive container rows; runs inside the bridge.
struct RowJob {
    png_structp png;
    uint8_t* data;
    int step;
    int rows;
    // This is the caller's counter, so rows finished before a libpng error stay counted after
    // pngRun returns false.
    int* delivered;  // advanced per row read
};

void readRows(RowJob* job) {
    for (int i = 0; i < job->rows; ++i) {
        // The ptrdiff_t cast keeps i times step from overflowing int in tall containers.
        png_bytep row = job->data + ptrdiff_t(i) * job->step;
        // One row per call. This relies on readPNGFileInfo having read the header and called
        // png_read_update_info first.
        png_read_rows(job->png, &row, nullptr, 1);
        ++*job->delivered;
    }
}

// Reads rows of the info's pixel format into a container created with that format, then
// converts it in place to the requested format. Every row is written, or the read fails.
bool readRowsInto(vd_png_io* io, const vd_PNGFileInfo& info, int rows, int requested,
                  imageContainer* dst, int* delivered) {
    uint8_t* data = nullptr;
    int step = 0;
    // A null data pointer skips the read and fails, but unlock still runs.
    dst->lock(&data, &step);
    RowJob job{io->png, data, step, rows, delivered};
    RowJob* j = &job;
    const bool ok = data && pngRun(io, [j] { readRows(j); });
    dst->unlock();
    if (!ok) {
        // The message is printed only when non-empty; a failed lock leaves no library text.
        if (io->message[0])
            std::fprintf(stderr, "PNG error: %s\n", io->message);
        return false;
    }
    // The container still holds the file's format here, and the whole container is converted,
    // strips included.
    return convertRows(dst, requested);
}

}  // namespace

// ---- file info ----

void vd_PNGFileInfo::print(FILE* out) {
    if (!valid || !out)
        return;
    std::fprintf(out, "Width %d Height %d\n", width, height);
    if (pixelFormat == kPixelRGB) {
        std::fprintf(out, "RGB format\n");
        if (usesPalette)
            std::fprintf(out, "Uses color palette\n");
    } else if (pixelFormat == kPixelRGBA) {
        std::fprintf(out, "RGBA format\n");
    } else if (pixelFormat == kPixelGrey) {
        std::fprintf(out, "Grayscale format\n");
    }
}

bool readPNGFileInfo(vd_PNGFileInfo* fileInfo, vd_png_io* io) {
    if (!fileInfo || !io || !io->stream || io->mode != kPngReading || !io->usable())
        return false;
    // Cleared first, so every early false leaves the info marked invalid.
    fileInfo->valid = false;
    io->dropReadAhead();
    if (io->stream->seek(0, kSeekStart) != 0)
        return false;
    struct Header {
        png_uint_32 width = 0, height = 0;
        int depth = 0, colour = 0, interlace = 0, compression = 0, filter = 0;
    } h;
    // The header fields are written through a captured pointer because the lambda runs inside
    // pngRun.
    Header* hp = &h;
    png_structp png = io->png;
    png_infop info = io->info;
    if (!pngRun(io, [png, info, hp] {
            png_read_info(png, info);
            png_get_IHDR(png, info, &hp->width, &hp->height, &hp->depth, &hp->colour,
                         &hp->interlace, &hp->compression, &hp->filter);
        })) {
        std::fprintf(stderr, "PNG error: %s\n", io->message);
        return false;
    }
    // readRows takes each row once, top to bottom, so Adam7 files with several passes are refused.
    if (h.interlace == PNG_INTERLACE_ADAM7) {
        std::fprintf(stderr, "Currently don't process PNG interlaced images\n");
        return false;
    }
    // libpng caps each side far below 2^31, but the sizes travel as signed 32-bit numbers.
    if (h.width == 0 || h.height == 0 || !vd_platform::fitsIn<int32_t>(h.width) ||
        !vd_platform::fitsIn<int32_t>(h.height))
        return false;
    // Sample depths of 1, 2 or 4 bits are refused; no packing transformation is set up.
    if (h.depth < 8) {
        std::fprintf(stderr, "PNG images of fewer than 8 bits per sample are not supported\n");
        return false;
    }
    fileInfo->width = int32_t(h.width);
    fileInfo->height = int32_t(h.height);
    fileInfo->usesPalette = false;
    fileInfo->hasAlpha = false;
    int format = kPixelFormatUnknown;
    bool expand = false, tRNSToAlpha = false;
    switch (h.colour) {
    case PNG_COLOR_TYPE_GRAY:
        format = kPixelGrey;
        // Colour runs ask for RGB strips: a grey file must convert with the default colour
        // space too, not only when grey output is chosen.
        fileInfo->pixelFormats = {kPixelBGR, kPixelRGB, kPixelGrey};
        break;
    case PNG_COLOR_TYPE_PALETTE:
        fileInfo->usesPalette = true;
        expand = true;
        // A palette file with a tRNS chunk comes out as four-channel RGBA; without one it comes
        // out as three-channel RGB.
        tRNSToAlpha = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
        format = tRNSToAlpha ? kPixelRGBA : kPixelRGB;
        fileInfo->pixelFormats = tRNSToAlpha ? std::set<int>{kPixelBGR, kPixelRGB, kPixelRGBA}
                                             : std::set<int>{kPixelBGR, kPixelRGB};
        break;
    case PNG_COLOR_TYPE_RGB:
        format = kPixelRGB;
        fileInfo->pixelFormats = {kPixelBGR, kPixelRGB};
        break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
        format = kPixelRGBA;
        fileInfo->hasAlpha = true;
        fileInfo->pixelFormats = {kPixelBGR, kPixelBGRA, kPixelRGB, kPixelRGBA};
        break;
    // Grey with alpha is the only other PNG colour type, and it is refused with an empty format
    // list.
    default:
        fileInfo->pixelFormats.clear();
        std::fprintf(stderr, "PNG grey images with alpha are not supported\n");
        return false;
    }
    fileInfo->pixelFormat = format;
    // Rows are delivered 8 bits per sample: 16-bit samples keep their high bytes.
    const bool strip16 = h.depth == 16;
    size_t rowBytes = 0;
    size_t* rb = &rowBytes;
    // The transformations must be set before png_read_update_info so that png_get_rowbytes reports
    // the transformed row width.
    if (!pngRun(io, [png, info, expand, tRNSToAlpha, strip16, rb] {
            if (expand)
                png_set_expand(png);
            if (tRNSToAlpha)
                png_set_tRNS_to_alpha(png);
            if (strip16)
                png_set_strip_16(png);
            png_read_update_info(png, info);
            *rb = png_get_rowbytes(png, info);
        })) {
        std::fprintf(stderr, "PNG error: %s\n", io->message);
        return false;
    }
    // The rows libpng will write must be exactly the container's rows.
    if (rowBytes != size_t(h.width) * size_t(pixelTypeChannels(format)))
        return false;
    fileInfo->valid = true;
    return true;
}

// ---- loader ----

bool createPNGLoader(vd_stream* stream, vd_ptr<vd_loader_base>* out) {
    if (!stream || !out)
        return false;
    vd_PNGLoader* loader = vd_newObject<vd_PNGLoader>();
    if (!loader)
        return false;
    vd_ptr<vd_loader_base> hold;
    // hold owns the loader, so each false return releases it and out is set only on success.
    hold.attach(loader);
    if (!loader->io.openRead(stream))
        return false;
    *out = hold;
    return true;
}

bool vd_PNGLoader::getFileInfo(vd_ptr<vd_FileInfo>* out) {
    if (!out || !io.stream)
        return false;
    vd_PNGFileInfo* info = vd_newObject<vd_PNGFileInfo>();
    if (!info)
        return false;
    vd_ptr<vd_PNGFileInfo> hold;
    hold.attach(info);
    vd_png_io temporary;
    // A separate libpng reader is used so that the loader's own io is not moved past the header.
    // The shared stream is still rewound.
    const bool ok = temporary.openRead(io.stream.get()) && readPNGFileInfo(info, &temporary);
    temporary.close();
    if (!ok || !info->valid)
        return false;
    *out = vd_ptr<vd_FileInfo>(info);
    return true;
}

bool vd_PNGLoader::getStripLoader(vd_ptr<vd_stripLoader_base>* out) {
    if (!out || !io.stream)
        return false;
    // The strip loader shares the stream but opens its own libpng reader in open().
    vd_PNGStripLoader* strips = vd_newObject<vd_PNGStripLoader>(io.stream.get());
    if (!strips)
        return false;
    vd_ptr<vd_stripLoader_base> hold;
    hold.attach(strips);
    if (!strips->open())
        return false;
    *out = hold;
    return true;
}

bool vd_PNGLoader::loadImage(imageContainer* dst, int pixelFormat) {
    if (!dst || !io.stream)
        return false;
    // A fresh reader each time: libpng reads a file once, front to back.
    vd_ptr<vd_stream> stream = io.stream;
    vd_PNGFileInfo info;
    // The requested format must be in the file's list and must be reachable from the file's native
    // format.
    if (!io.openRead(stream.get()) || !readPNGFileInfo(&info, &io) ||
        !info.pixelFormats.count(pixelFormat) || !dst->canConvert(info.pixelFormat, pixelFormat))
        return false;
    if (!imageAllocationAllowed(info.width, info.height, pixelTypeChannels(info.pixelFormat)) ||
        !dst->create(info.pixelFormat, info.width, info.height, false))
        return false;
    int delivered = 0;
    // Success also requires every row to have arrived.
    return readRowsInto(&io, info, info.height, pixelFormat, dst, &delivered) &&
           delivered == info.height;
}

// ---- strip loader ----

bool vd_PNGStripLoader::open() {
    if (!stream_ || !io_.openRead(stream_.get()) || !readPNGFileInfo(&info_, &io_) ||
        !info_.valid)
        return false;
    width_ = info_.width;
    height_ = info_.height;
    // Freshly opened, so the next beginRGB does not reopen.
    rowsRead_ = false;
    return true;
}

bool vd_PNGStripLoader::beginRGB(int image, int stripHeight, int pixelType) {
    if (!info_.valid || !info_.pixelFormats.count(pixelType) || stripHeight < 1)
        return false;
    // libpng reads front to back: a second start reopens the file at its first row.
    if (rowsRead_ && !open())
        return false;
    pixelFormat_ = pixelType;
    // For example, height 50 with a strip height of 64 gives strips of 50 rows.
    rowsPerStrip_ = std::min(height_, stripHeight);
    rowsDelivered_ = 0;
    return true;
}

bool vd_PNGStripLoader::readStripRGB(int* rowsDone, imageContainer* dst) {
    if (!dst || !io_.usable() || rowsPerStrip_ < 1 || rowsDelivered_ >= height_)
        return false;
    // For example, height 100 with 64 rows per strip gives 64 rows, then 36.
    const int count = std::min(rowsPerStrip_, height_ - rowsDelivered_);
    // Not cleared first: a strip whose read fails is not cut into tiles.
    if (!dst->createForOverwrite(info_.pixelFormat, width_, count)) {
        std::fprintf(stderr, "Failed to create destination container\n");
        return false;
    }
    // Set before reading, so that even a failed read makes the next beginRGB reopen the file.
    rowsRead_ = true;
    const bool ok = readRowsInto(&io_, info_, count, pixelFormat_, dst, &rowsDelivered_);
    if (rowsDone)
        *rowsDone = rowsDelivered_;
    return ok;
}
