#include "codecs/png_encode.h"

#include <csetjmp>
#include <png.h>

#include "core/imagecontainer.h"
#include "core/stream.h"

namespace {

void writeToStream(png_structp png, png_bytep data, png_size_t length) {
    auto* stream = static_cast<vd_stream*>(png_get_io_ptr(png));
    if (streamWriteC(data, length, stream) != length)
        png_error(png, "write failed");
}

void flushStream(png_structp png) {
    streamFlushC(static_cast<vd_stream*>(png_get_io_ptr(png)));
}

struct PngJob {
    vd_stream* stream;
    const uint8_t* data;
    int step, width, height, colorType, type;
};

// The one setjmp point: between it and any libpng error only plain values live here.
bool writePng(png_structp png, png_infop info, const PngJob* job) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_write_fn(png, job->stream, writeToStream, flushStream);
    png_set_IHDR(png, info, png_uint_32(job->width), png_uint_32(job->height), 8, job->colorType,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color_8 sig{};
    sig.red = sig.green = sig.blue = sig.gray = 8;
    if (job->colorType == PNG_COLOR_TYPE_RGB_ALPHA)
        sig.alpha = 8;
    png_set_sBIT(png, info, &sig);
    png_write_info(png, info);
    if (job->type == kPixelBGR)
        png_set_bgr(png);
    for (int r = 0; r < job->height; ++r)
        png_write_row(png, const_cast<png_bytep>(job->data + ptrdiff_t(r) * job->step));
    png_write_end(png, info);
    return true;
}

}  // namespace

bool encodePNGContainer(vd_image_container_base* container, vd_stream* stream) {
    if (!container || !stream || !container->isAllocated())
        return false;
    int colorType = 0;
    switch (container->getType()) {
        case kPixelBGR:
        case kPixelRGB:
            colorType = PNG_COLOR_TYPE_RGB;
            break;
        case kPixelRGBA:
            colorType = PNG_COLOR_TYPE_RGB_ALPHA;
            break;
        case kPixelGrey:
            colorType = PNG_COLOR_TYPE_GRAY;
            break;
        default:
            return false;
    }
    const int width = container->getWidth(), height = container->getHeight();
    if (width <= 0 || height <= 0)
        return false;
    vd_ptr<vd_stream> hold(stream);
    if (stream->seek(0, kSeekStart) != 0)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    const uint8_t* data = nullptr;
    int step = 0;
    container->lockConst(&data, &step);
    const PngJob job{stream, data, step, width, height, colorType, container->getType()};
    const bool ok = data && writePng(png, info, &job);
    container->unlock();
    png_destroy_write_struct(&png, &info);
    return ok;
}
