#include "readers/simple/row_file.h"

#include <cstdio>
#include <cstring>

#include "core/imagecontainer.h"
#include "core/stream.h"
#include "platform/checked.h"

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
    return c->cloneFrom(out.get(), false);
}
