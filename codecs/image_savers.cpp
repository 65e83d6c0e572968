#include "codecs/image_savers.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "codecs/jpeg_glue.h"
#include "codecs/png_encode.h"
#include "core/imagecontainer.h"
#include "core/stream.h"
#include "platform/chroma_downsample.h"

namespace {

// One compressor per thread, reused from file to file: savers are made per tile file, but
// the library's codec object and its pools need not be. An error destroys it; the next save
// on the thread makes a new one.
class ThreadCompressor {
public:
    ~ThreadCompressor() { jpegDestroy(&obj_); }
    vd_jpeg_compress* get() {
        if (!jpegUsable(&obj_) && !jpegCreateCompress(&obj_))
            return nullptr;
        return &obj_;
    }
    // After a failure that left the object mid-image.
    void discard() { jpegDestroy(&obj_); }

private:
    vd_jpeg_compress obj_{};
};

thread_local ThreadCompressor tlsCompressor;

bool hasPixels(vd_image_container_base* c) {
    return c && c->isAllocated() && c->getWidth() > 0 && c->getHeight() > 0;
}

bool isPlane8(vd_image_container_base* c) {
    return hasPixels(c) && c->getChannels() == 1 && c->getBitsPerChannel() == 8;
}

// Chroma size a mode implies for a luma size: what the blocks of the frame will read.
void chromaSizeFor(int mode, int w, int h, int* cw, int* ch) {
    const bool halfW = mode == 2 || mode == 4, halfH = mode == 3 || mode == 4;
    *cw = halfW ? (w + 1) / 2 : w;
    *ch = halfH ? (h + 1) / 2 : h;
}

// Cuts the stream after what was just written, so nothing of a longer earlier content
// stays behind it. Streams that can't be cut (a read-only view) are left as they are.
void endStreamHere(vd_stream* stream) {
    stream->truncate();
}

// The last step of a JPEG save: a failure leaves the thread's compressor mid-image, so it
// is dropped; a finished file ends the stream.
bool endJpegSave(bool ok, vd_stream* stream) {
    if (!ok) {
        tlsCompressor.discard();
        return false;
    }
    endStreamHere(stream);
    return true;
}

struct ScanJob {
    const uint8_t* data;
    ptrdiff_t step;
    int height;
    bool shortWrite;
};

}  // namespace

bool createJPEGSaver(vd_stream* stream, vd_ptr<vd_saver_base>* out) {
    if (!stream || !out)
        return false;
    return vd_createInto<vd_JPEGSaver>(out, stream);
}

bool createPNGSaver(vd_stream* stream, vd_ptr<vd_saver_base>* out) {
    if (!stream || !out)
        return false;
    return vd_createInto<vd_PNGSaver>(out, stream);
}

int effectiveSubsampling(int planesMode, int requestedMode) {
    if (planesMode == requestedMode)
        return requestedMode;
    if (planesMode == 2 && (requestedMode == 1 || requestedMode == 3))
        return 2;
    if (planesMode == 3 && (requestedMode == 1 || requestedMode == 2))
        return 3;
    if (planesMode == 4)
        return 4;
    return requestedMode;
}

void jpegSetColorSpaceFor(j_compress_ptr cinfo, int code) {
    jpeg_set_colorspace(cinfo, code == kJpegColorYCbCr ? JCS_YCbCr
                               : code == kJpegColorGrey ? JCS_GRAYSCALE
                                                        : JCS_RGB);
}

void jpegSetSampling(j_compress_ptr cinfo, int mode) {
    int h = 0, v = 0;
    switch (mode) {
        case 1: h = 1, v = 1; break;
        case 2: h = 2, v = 1; break;
        case 3: h = 1, v = 2; break;
        case 4: h = 2, v = 2; break;
        default: return;
    }
    for (int i = 0; i < cinfo->num_components; ++i) {
        cinfo->comp_info[i].h_samp_factor = i == 0 ? h : 1;
        cinfo->comp_info[i].v_samp_factor = i == 0 ? v : 1;
    }
}

bool resamplePlanes(int fromMode, int toMode, vd_image_container_base* source,
                    vd_image_container_base* destination) {
    if (!isPlane8(source) || !destination)
        return false;
    const int h = source->getHeight();
    const int w = source->getWidth();
    bool halveW = false, halveH = false;
    if (fromMode != toMode) {
        if (fromMode == 1 && toMode == 2)
            halveW = true;
        else if (fromMode == 1 && toMode == 3)
            halveH = true;
        else if (fromMode == 1 && toMode == 4)
            halveW = halveH = true;
        else if (fromMode == 2 && toMode == 4)
            halveH = true;
        else if (fromMode == 3 && toMode == 4)
            halveW = true;
        else
            return false;
    }
    if (halveH && !halveW && h > 1)
        return destination->resizeFrom(source, 0, 0, w, h, w, (h + 1) / 2, kResizeLinear);
    return boxDownsamplePlane(source, destination, halveW, halveH);
}

bool boxDownsamplePlane(vd_image_container_base* source, vd_image_container_base* destination,
                        bool halveWidth, bool halveHeight) {
    if (!isPlane8(source) || !destination)
        return false;
    const int w = source->getWidth(), h = source->getHeight();
    if (halveHeight && !halveWidth && h > 1)
        return false;  // no box kernel halves rows alone
    const int dw = halveWidth ? (w + 1) / 2 : w, dh = halveHeight ? (h + 1) / 2 : h;
    if (!destination->create(source->getType(), dw, dh, false))
        return false;
    const uint8_t* src = nullptr;
    uint8_t* dst = nullptr;
    int srcStep = 0, dstStep = 0;
    source->lockConst(&src, &srcStep);
    destination->lock(&dst, &dstStep);
    if (src && dst) {
        if (halveWidth && halveHeight)
            vd_platform::downsampleH2V2(src, srcStep, size_t(w), size_t(h), dst, dstStep,
                                        size_t(dw), size_t(dh));
        else if (halveWidth)
            vd_platform::downsampleH2V1(src, srcStep, size_t(w), size_t(h), dst, dstStep,
                                        size_t(dw), size_t(dh));
        else  // no change, or a one-row plane whose height stays
            for (int r = 0; r < dh; ++r)
                std::memcpy(dst + ptrdiff_t(r) * dstStep, src + ptrdiff_t(r) * srcStep,
                            size_t(dw));
    }
    destination->unlock();
    source->unlock();
    return src && dst;
}

bool jpegWriteRawPlanes(vd_jpeg_compress* compressor, vd_image_container_base* y,
                        vd_image_container_base* cb, vd_image_container_base* cr) {
    if (!jpegUsable(compressor))
        return false;
    j_compress_ptr c = &compressor->cinfo;
    const int count = c->num_components;
    vd_image_container_base* planes[3] = {y, cb, cr};
    if (count < 1 || count > 3)
        return false;
    struct View {
        const uint8_t* data = nullptr;
        int step = 0, width = 0, height = 0;  // the buffer's whole allocation
        int cols = 0, rows = 0;               // what one band of blocks reads
        std::vector<uint8_t> band;
        std::vector<JSAMPROW> pointers;
    } views[3];
    bool ok = true;
    int locked = 0;
    for (int i = 0; i < count && ok; ++i) {
        if (!isPlane8(planes[i])) {
            ok = false;
            break;
        }
        View& v = views[i];
        planes[i]->lockConst(&v.data, &v.step);
        ++locked;
        const vd_size alloc = planes[i]->getAllocatedSize();
        v.width = alloc.width;
        v.height = alloc.height;
        v.cols = int(c->comp_info[i].width_in_blocks) * DCTSIZE;
        v.rows = c->comp_info[i].v_samp_factor * DCTSIZE;
        ok = v.data && v.width > 0 && v.height > 0;
        if (ok) {
            v.band.resize(size_t(v.cols) * v.rows);
            v.pointers.resize(size_t(v.rows));
            for (int r = 0; r < v.rows; ++r)
                v.pointers[size_t(r)] = v.band.data() + size_t(r) * v.cols;
        }
    }
    const int bandRows = c->max_v_samp_factor * DCTSIZE;
    const int bands = (int(c->image_height) + bandRows - 1) / bandRows;
    for (int b = 0; b < bands && ok; ++b) {
        // The planes are read, never uncropped or padded in place: they may be shared.
        JSAMPARRAY arrays[3] = {};
        for (int i = 0; i < count; ++i) {
            View& v = views[i];
            const int n = std::min(v.cols, v.width);
            for (int r = 0; r < v.rows; ++r) {
                const int sr = std::min(b * v.rows + r, v.height - 1);
                const uint8_t* src = v.data + ptrdiff_t(sr) * v.step;
                uint8_t* dst = v.pointers[size_t(r)];
                std::memcpy(dst, src, size_t(n));
                std::memset(dst + n, src[n - 1], size_t(v.cols - n));
            }
            arrays[i] = v.pointers.data();
        }
        JSAMPARRAY* image = arrays;
        JDIMENSION written = 0;
        JDIMENSION* wp = &written;
        ok = jpegRun(compressor, [c, image, bandRows, wp] {
            *wp = jpeg_write_raw_data(c, image, JDIMENSION(bandRows));
        }) && written > 0;
    }
    for (int i = 0; i < locked; ++i)
        planes[i]->unlock();
    return ok;
}

bool vd_JPEGSaver::saveImage(vd_image_container_base* container, int quality, int subsampling) {
    if (!hasPixels(container) || !stream_)
        return false;
    // Samples wider than 8 bits would be written as pairs of bytes: nonsense, not an image.
    if (container->getBitsPerChannel() != 8)
        return false;
    J_COLOR_SPACE in = JCS_RGB;
    switch (container->getType()) {
        case kPixelYCbCr: in = JCS_YCbCr; break;
        case kPixelGrey: in = JCS_GRAYSCALE; break;
        // Blue-green-red buffers go in as what they are; read as RGB they swap red and blue.
        case kPixelBGR: in = JCS_EXT_BGR; break;
        case kPixelBGRA: in = JCS_EXT_BGRX; break;
        case kPixelRGBA: in = JCS_EXT_RGBX; break;
        default: in = JCS_RGB; break;
    }
    vd_jpeg_compress* obj = tlsCompressor.get();
    if (!obj || stream_->seek(0, kSeekStart) != 0)
        return false;
    j_compress_ptr c = &obj->cinfo;
    vd_stream* stream = stream_.get();
    const int code = colorspace_;
    const int channels = container->getChannels();
    const int width = container->getWidth(), height = container->getHeight();
    ScanJob job{};
    int step = 0;
    container->lockConst(&job.data, &step);
    job.step = step;
    job.height = height;
    ScanJob* jp = &job;
    const bool ok = job.data && jpegRun(obj, [=] {
        c->in_color_space = in;
        c->input_components = channels;
        jpeg_set_defaults(c);
        jpegSetColorSpaceFor(c, code);
        jpegStreamDest(c, stream);
        c->image_width = JDIMENSION(width);
        c->image_height = JDIMENSION(height);
        jpeg_set_quality(c, quality, TRUE);
        jpegSetSampling(c, subsampling);
        jpeg_start_compress(c, TRUE);
        for (int r = 0; r < jp->height; ++r) {
            JSAMPROW row = const_cast<JSAMPROW>(jp->data + ptrdiff_t(r) * jp->step);
            if (jpeg_write_scanlines(c, &row, 1) != 1) {
                jp->shortWrite = true;
                return;
            }
        }
        jpeg_finish_compress(c);
    });
    container->unlock();
    return endJpegSave(ok && !job.shortWrite, stream);
}

bool vd_JPEGSaver::savePlanes(vd_image_container_base* y, vd_image_container_base* cb,
                              vd_image_container_base* cr, int planesMode, int quality,
                              int requestedMode) {
    if (!stream_ || !isPlane8(y) || planesMode == 5 || requestedMode == 5)
        return false;
    if (planesMode < 1 || planesMode > 4 || requestedMode < 1 || requestedMode > 4)
        return false;
    const int mode = effectiveSubsampling(planesMode, requestedMode);
    vd_ptr<vd_image_container_base> ownCb, ownCr;
    if (mode != planesMode) {
        if (!createImageContainer(&ownCb) || !createImageContainer(&ownCr) ||
            !resamplePlanes(planesMode, mode, cb, ownCb) ||
            !resamplePlanes(planesMode, mode, cr, ownCr))
            return false;
        cb = ownCb;
        cr = ownCr;
    }
    const int width = y->getWidth(), height = y->getHeight();
    // Chroma planes smaller than the frame implies would be stretched from their last row
    // and column: refused instead.
    int cw = 0, ch = 0;
    chromaSizeFor(mode, width, height, &cw, &ch);
    for (auto* p : {cb, cr})
        if (!isPlane8(p) || p->getWidth() < cw || p->getHeight() < ch)
            return false;
    vd_jpeg_compress* obj = tlsCompressor.get();
    if (!obj || stream_->seek(0, kSeekStart) != 0)
        return false;
    j_compress_ptr c = &obj->cinfo;
    vd_stream* stream = stream_.get();
    bool ok = jpegRun(obj, [=] {
        c->in_color_space = JCS_YCbCr;
        c->input_components = 3;
        jpeg_set_defaults(c);
        jpegStreamDest(c, stream);
        c->image_width = JDIMENSION(width);
        c->image_height = JDIMENSION(height);
        c->raw_data_in = TRUE;
        jpeg_set_quality(c, quality, TRUE);
        jpegSetSampling(c, mode);
        jpeg_start_compress(c, TRUE);
    });
    ok = ok && jpegWriteRawPlanes(obj, y, cb, cr) &&
         jpegRun(obj, [c] { jpeg_finish_compress(c); });
    return endJpegSave(ok, stream);
}

bool vd_PNGSaver::saveImage(vd_image_container_base* container, int, int) {
    if (!stream_ || !encodePNGContainer(container, stream_))
        return false;
    endStreamHere(stream_);
    return true;
}

bool vd_PNGSaver::savePlanes(vd_image_container_base* y, vd_image_container_base* cb,
                             vd_image_container_base* cr, int planesMode, int, int) {
    vd_ptr<vd_image_container_base> rgb;
    if (!stream_ || !createImageContainer(&rgb) || !rgb->fromYCbCrPlanes(y, cb, cr, planesMode))
        return false;
    return saveImage(rgb, 100, planesMode);
}
