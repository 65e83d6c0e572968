#include "codecs/j2k_glue.h"

#include "core/imagecontainer.h"
#include "core/output.h"
#include "platform/checked.h"

using vd_platform::vd_j2k_plane;
using vd_platform::vd_j2k_planes;

vd_streamInput::vd_streamInput(vd_stream* stream) : stream_(stream) {
    if (stream_ && stream_->seek(0, kSeekEnd) == 0) {
        const int64_t end = stream_->tell();
        size_ = end > 0 ? uint64_t(end) : 0;
    }
    if (stream_)
        stream_->seek(0, kSeekStart);
}

bool vd_streamInput::readAt(uint64_t offset, void* buffer, size_t count) {
    if (!stream_ || !vd_platform::rangeWithin(offset, count, size_) ||
        !vd_platform::fitsIn<int64_t>(offset) || stream_->seek(int64_t(offset), kSeekStart) != 0)
        return false;
    auto* p = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        const int64_t got = stream_->read(p, count);
        if (got <= 0)
            return false;
        p += got;
        count -= size_t(got);
    }
    return true;
}

int j2kChromaSubsampling(uint32_t dx, uint32_t dy) {
    if (dx == 1 && dy == 1)
        return kSubsampling444;
    if (dx == 2 && dy == 1)
        return kSubsampling422;
    if (dx == 1 && dy == 2)
        return kSubsampling422Rotated;
    if (dx == 2 && dy == 2)
        return kSubsampling420;
    return 0;
}

namespace {

bool say(std::string* error, const char* text) {
    if (error)
        *error = text;
    return false;
}

bool sameSize(const vd_j2k_plane& a, const vd_j2k_plane& b) {
    return a.width == b.width && a.height == b.height;
}

// Y, Cb, Cr as delivered: full-size luma, both chroma planes alike.
bool isYCbCrTriple(const vd_j2k_planes& p) {
    return p.count() == 3 && !p.mct && p.plane(0).dx == 1 && p.plane(0).dy == 1 &&
           p.plane(1).dx == p.plane(2).dx && p.plane(1).dy == p.plane(2).dy &&
           sameSize(p.plane(1), p.plane(2)) &&
           j2kChromaSubsampling(p.plane(1).dx, p.plane(1).dy) != 0;
}

bool planeInto(const vd_j2k_plane& plane, int type, vd_image_container_base* out) {
    if (!out->create(type, int(plane.width), int(plane.height), false))
        return false;
    uint8_t* data = nullptr;
    int step = 0;
    out->lock(&data, &step);
    if (data)
        vd_platform::j2kPlaneTo8(plane, data, step, 1, 0);
    out->unlock();
    return data != nullptr;
}

}  // namespace

bool j2kPlanesToYCbCr(const vd_j2k_planes& planes, vd_image_container_base* y,
                      vd_image_container_base* cb, vd_image_container_base* cr,
                      std::string* error) {
    if (!y || !cb || !cr)
        return say(error, "No planes to decode into");
    if (!isYCbCrTriple(planes))
        return say(error, "JPEG 2000 tile does not hold Y, Cb, Cr components");
    if (!planeInto(planes.plane(0), kPixelPlaneY, y) ||
        !planeInto(planes.plane(1), kPixelPlaneCb, cb) ||
        !planeInto(planes.plane(2), kPixelPlaneCr, cr))
        return say(error, "Cannot create the tile's planes");
    return true;
}

bool j2kPlanesToRGB(const vd_j2k_planes& planes, vd_j2k_colour colour,
                    vd_image_container_base* out, std::string* error) {
    if (!out || planes.count() == 0)
        return say(error, "No decoded components");
    if (colour == vd_j2k_colour::kYCbCr && planes.count() == 3 && !planes.mct) {
        if (!isYCbCrTriple(planes))
            return say(error, "JPEG 2000 Y, Cb, Cr components have sizes that cannot be converted");
        vd_ptr<imageContainer> y, cb, cr;
        y.attach(newImageContainer());
        cb.attach(newImageContainer());
        cr.attach(newImageContainer());
        if (!y || !cb || !cr || !j2kPlanesToYCbCr(planes, y.get(), cb.get(), cr.get(), error))
            return false;
        if (!out->fromYCbCrPlanes(y.get(), cb.get(), cr.get(),
                                  j2kChromaSubsampling(planes.plane(1).dx, planes.plane(1).dy)))
            return say(error, "Cannot convert the tile's Y, Cb, Cr components");
        return true;
    }
    const int colours = planes.count() >= 3 ? 3 : 1;
    const vd_j2k_plane& first = planes.plane(0);
    for (int i = 1; i < colours; ++i)
        if (!sameSize(planes.plane(i), first))
            return say(error, "JPEG 2000 colour components have different sizes");
    if (!out->create(kPixelRGB, int(first.width), int(first.height), false))
        return say(error, "Cannot create the tile's buffer");
    uint8_t* data = nullptr;
    int step = 0;
    out->lock(&data, &step);
    if (data)
        for (int c = 0; c < 3; ++c)
            vd_platform::j2kPlaneTo8(planes.plane(colours == 3 ? c : 0), data, step, 3, c);
    out->unlock();
    return data ? true : say(error, "Cannot create the tile's buffer");
}

bool j2kPlanesToType(const vd_j2k_planes& planes, int type, vd_image_container_base* out,
                     std::string* error) {
    const int channels = pixelTypeChannels(type);
    const int bits = pixelTypeBits(type);
    if (!out || channels == 0 || planes.count() < channels ||
        (type != kPixelGrey && type != kPixelGrey16 && type != kPixelRGB &&
         type != kPixelRGB48 && type != kPixelRGBA))
        return say(error, "JPEG 2000 components do not match the pixel format");
    const vd_j2k_plane& first = planes.plane(0);
    for (int i = 1; i < channels; ++i)
        if (!sameSize(planes.plane(i), first))
            return say(error, "JPEG 2000 components have different sizes");
    // Every channel of every pixel is written below.
    if (!createForOverwrite(out, type, int(first.width), int(first.height)))
        return say(error, "Cannot create the tile's buffer");
    uint8_t* data = nullptr;
    int step = 0;
    out->lock(&data, &step);
    if (data) {
        for (int c = 0; c < channels; ++c) {
            if (bits == 16)
                vd_platform::j2kPlaneTo16(planes.plane(c), reinterpret_cast<uint16_t*>(data),
                                          step / 2, channels, c);
            else
                vd_platform::j2kPlaneTo8(planes.plane(c), data, step, channels, c);
        }
    }
    out->unlock();
    return data ? true : say(error, "Cannot create the tile's buffer");
}
