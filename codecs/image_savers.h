// Savers: one pixel buffer, or one set of Y, Cb and Cr planes, written to a stream as a
// complete JPEG or PNG file; and the helpers that translate subsampling modes for plane
// encoding, shared with the pyramid writers.
#pragma once

#include <cstdio>
#include <jpeglib.h>

#include "core/refcount.h"

class vd_image_container_base;
class vd_stream;
struct vd_jpeg_compress;

// JPEG colour space codes of the system's setting.
inline constexpr int kJpegColorYCbCr = 3;
inline constexpr int kJpegColorGrey = 6;

class vd_saver_base : public virtual vd_refcount {
public:
    virtual void setColorspace(int code) = 0;
    virtual bool saveImage(vd_image_container_base* container, int quality, int subsampling) = 0;
    virtual bool isOK() = 0;
    virtual bool savePlanes(vd_image_container_base* y, vd_image_container_base* cb,
                            vd_image_container_base* cr, int planesSubsampling, int quality,
                            int requestedSubsampling) = 0;
};

// What both savers share: the stream they write, held (one reference) for their lifetime.
class vd_stream_saver : public vd_saver_base {
public:
    explicit vd_stream_saver(vd_stream* stream) : stream_(stream) {}
    bool isOK() override { return true; }

protected:
    vd_ptr<vd_stream> stream_;
};

class vd_JPEGSaver : public vd_stream_saver {
public:
    using vd_stream_saver::vd_stream_saver;
    void setColorspace(int code) override { colorspace_ = code; }
    bool saveImage(vd_image_container_base* container, int quality, int subsampling) override;
    bool savePlanes(vd_image_container_base* y, vd_image_container_base* cb,
                    vd_image_container_base* cr, int planesSubsampling, int quality,
                    int requestedSubsampling) override;

private:
    int colorspace_ = kJpegColorYCbCr;
};

class vd_PNGSaver : public vd_stream_saver {
public:
    using vd_stream_saver::vd_stream_saver;
    void setColorspace(int) override {}
    bool saveImage(vd_image_container_base* container, int quality, int subsampling) override;
    bool savePlanes(vd_image_container_base* y, vd_image_container_base* cb,
                    vd_image_container_base* cr, int planesSubsampling, int quality,
                    int requestedSubsampling) override;
};

// A new saver holding one reference on the stream, stored through out; false when either
// is missing.
bool createJPEGSaver(vd_stream* stream, vd_ptr<vd_saver_base>* out);
bool createPNGSaver(vd_stream* stream, vd_ptr<vd_saver_base>* out);

// The subsampling actually written for planes of one mode when another is requested:
// chroma is only ever reduced further, never enlarged.
int effectiveSubsampling(int planesMode, int requestedMode);

// Reduces one chroma plane from one subsampling mode to a stronger one (1 to 2, 3 or 4;
// 2 or 3 to 4) into a new destination; equal modes copy. Other pairs give false. The
// source is only read.
bool resamplePlanes(int fromMode, int toMode, vd_image_container_base* source,
                    vd_image_container_base* destination);

// A new destination with padded rows from one 8-bit plane, halved across or both ways (box
// down-sampling with the library's arithmetic) or copied. Halving the height alone only
// passes for a one-row plane (which stays one row). False for a plane that is not one
// 8-bit channel.
bool boxDownsamplePlane(vd_image_container_base* source, vd_image_container_base* destination,
                        bool halveWidth, bool halveHeight);

// The library's colour space setter: YCbCr for 3, greyscale for 6, RGB otherwise.
void jpegSetColorSpaceFor(j_compress_ptr cinfo, int code);
// Sampling factors of a subsampling mode; other modes keep the library's defaults.
void jpegSetSampling(j_compress_ptr cinfo, int mode);
// Writes Y, Cb and Cr planes as raw data to a compressor that has started (raw data in).
// The planes are only read: rows and columns the blocks need beyond a plane's buffer
// repeat its last row and column. False on a library error or a plane that can't be read.
bool jpegWriteRawPlanes(vd_jpeg_compress* compressor, vd_image_container_base* y,
                        vd_image_container_base* cb, vd_image_container_base* cr);
