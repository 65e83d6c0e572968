/*
 * Writes a pixel container as an 8-bit PNG through the vd_png_io record: it maps the pixel type to
 * a PNG colour type, locks the pixels, runs every libpng call inside one pngRun guard so a library
 * error returns false, then unlocks and closes.
 */
#include "codecs/png_encode.h"

#include <png.h>

#include "codecs/png_glue.h"
#include "core/imagecontainer.h"
#include "core/stream.h"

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
    vd_png_io io;
    if (!io.openWrite(stream))
        return false;
    const uint8_t* data = nullptr;
    int step = 0;
    container->lockConst(&data, &step);
    const bool bgr = container->getType() == kPixelBGR;
    png_structp png = io.png;
    png_infop info = io.info;
    // The lambda captures only plain values and pointers, since it runs between the guard's setjmp
    // and a possible longjmp; a null data pointer gives false without calling the library.
    const bool ok = data && pngRun(&io, [png, info, data, step, width, height, colorType, bgr] {
        png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, colorType,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_color_8 sig{};
        sig.red = sig.green = sig.blue = sig.gray = 8;
        if (colorType == PNG_COLOR_TYPE_RGB_ALPHA)
            sig.alpha = 8;
        png_set_sBIT(png, info, &sig);
        png_write_info(png, info);
        // Set after the header is written: the library swaps blue and red in each row it writes.
        if (bgr)
            png_set_bgr(png);
        for (int r = 0; r < height; ++r)
            png_write_row(png, const_cast<png_bytep>(data + ptrdiff_t(r) * step));
        png_write_end(png, info);
    });
    // The container is unlocked whether the guard succeeded or not.
    container->unlock();
    io.close();
    return ok;
}
