#include "readers/jpeg/jpeg_reader.h"

#include <algorithm>

#include "codecs/jpeg_stream_info.h"
#include "platform/checked.h"
#include "platform/pixels.h"

namespace {

// The libjpeg output colour space that fills a container of the pixel type, or
// JCS_UNKNOWN for types it cannot fill (16-bit, planes, N-channel). Blue-first and
// four-channel types get the library's extended spaces, so the bytes match the layout.
J_COLOR_SPACE outputSpaceFor(int pixelType) {
    switch (pixelType) {
    case kPixelYCbCr:
        return JCS_YCbCr;
    case kPixelGrey:
    case kPixelChannel8:
        return JCS_GRAYSCALE;
    case kPixelRGB:
        return JCS_RGB;
    case kPixelBGR:
        return JCS_EXT_BGR;
    case kPixelBGRA:
        return JCS_EXT_BGRA;
    case kPixelRGBA:
        return JCS_EXT_RGBA;
    default:
        return JCS_UNKNOWN;
    }
}

int subsamplingFromFactors(int h, int v) {
    if (h == 1 && v == 1)
        return 1;
    if (h == 2 && v == 1)
        return 2;
    if (h == 1 && v == 2)
        return 3;
    if (h == 2 && v == 2)
        return 4;
    return 5;
}

// A whole image in one container is bounded like any allocation a file drives.
bool imageAllocationAllowed(int width, int height, int channels) {
    uint64_t pixels = 0;
    return width > 0 && height > 0 &&
           vd_platform::checkedMul(uint64_t(width), uint64_t(height), &pixels) &&
           vd_platform::allocationAllowed(pixels, uint64_t(channels));
}

// The strip reader reads its file start to end: in large reads, not a system call for
// every few kilobytes.
constexpr size_t kStripReadBytes = size_t(256) << 10;


bool rewindAndSource(vd_jpeg_decompress* d, vd_stream* stream) {
    if (!stream || stream->seek(0, kSeekStart) != 0)
        return false;
    return jpegRun(d, [d, stream] { jpegStreamSrc(&d->cinfo, stream); });
}

// The plane readers count luma rows in image rows: component 0 must be the full-size
// plane, carrying the largest sampling factors.
bool lumaIsFullSize(const jpeg_decompress_struct& c) {
    return c.comp_info && c.num_components >= 1 &&
           c.comp_info[0].h_samp_factor == c.max_h_samp_factor &&
           c.comp_info[0].v_samp_factor == c.max_v_samp_factor;
}

// Sampling the engine's Y, Cb, Cr tiles can carry: see vd_JPEGFileInfo::planesUsable.
bool planeLayout(const jpeg_decompress_struct& c) {
    if (!c.comp_info)
        return false;
    if (c.jpeg_color_space == JCS_GRAYSCALE)
        return c.num_components == 1;
    if (c.jpeg_color_space != JCS_YCbCr || c.num_components != 3 || !lumaIsFullSize(c) ||
        c.max_h_samp_factor > 2 || c.max_v_samp_factor > 2)
        return false;
    for (int i = 1; i < 3; ++i)
        if (c.comp_info[i].h_samp_factor != 1 || c.comp_info[i].v_samp_factor != 1)
            return false;
    return true;
}

const char* colourSpaceName(J_COLOR_SPACE space) {
    switch (space) {
    case JCS_CMYK: return "CMYK";
    case JCS_YCCK: return "YCCK";
    default: return nullptr;
    }
}

// Raw-data output as the plane readers expect it.
bool startRawDecode(vd_jpeg_decompress* d) {
    return jpegRun(d, [d] {
        d->cinfo.do_fancy_upsampling = FALSE;
        d->cinfo.raw_data_out = TRUE;
        d->cinfo.out_color_space = d->cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
        jpeg_calc_output_dimensions(&d->cinfo);
        jpeg_start_decompress(&d->cinfo);
    });
}

}  // namespace

bool createReaderDecompress(vd_jpeg_decompress* d) {
    if (!jpegCreateDecompress(d))
        return false;
    d->err.damageFails = true;
    return true;
}

// ---- file info ----

void vd_JPEGFileInfo::print(FILE* out) {
    if (!valid || !out)
        return;
    if (quality != 0)
        std::fprintf(out, "Estimated quality %d\n", quality);
    if (pixelFormat == kPixelYCbCr)
        std::fprintf(out, "YCbCr JPEG\n");
    else if (pixelFormat == kPixelRGB)
        std::fprintf(out, "RGB JPEG\n");
    else if (pixelFormat == kPixelGrey)
        std::fprintf(out, "Grayscale JPEG\n");
    static const char* const kSampling[] = {
        "4:4:4 - no downsampling\n",
        "4:2:2 - 2:1 horizontal downsampling\n",
        "Rotated 4:2:2 - 2:1 vertical downsampling\n",
        "4:2:0 - 2:1 horizontal and vertical downsampling\n",
    };
    if (subsampling >= 1 && subsampling <= 4)
        std::fprintf(out, "%s", kSampling[subsampling - 1]);
}

bool readJPEGHeader(vd_jpeg_decompress* d, vd_JPEGFileInfo* info) {
    if (!info || !d)
        return false;
    int result = 0;
    int* r = &result;
    if (!jpegRun(d, [d, r] { *r = jpeg_read_header(&d->cinfo, TRUE); }) ||
        result != JPEG_HEADER_OK)
        return false;
    const jpeg_decompress_struct& c = d->cinfo;
    info->valid = true;
    info->quality = estimateJpegQuality(&c);

    // A density of 0 states no resolution on that axis.
    info->resolutionX = info->resolutionY = 0.0;
    double perUnit = 0.0;
    if (c.density_unit == 1)
        perUnit = 25400.0;
    else if (c.density_unit == 2)
        perUnit = 10000.0;
    if (perUnit > 0.0) {
        if (c.X_density)
            info->resolutionX = perUnit / double(c.X_density);
        if (c.Y_density)
            info->resolutionY = perUnit / double(c.Y_density);
    }

    info->pixelFormats.clear();
    info->pixelFormat = kPixelFormatUnknown;
    if (c.jpeg_color_space == JCS_GRAYSCALE) {
        info->pixelFormat = kPixelGrey;
        info->pixelFormats = {kPixelGrey};
    } else if (c.jpeg_color_space == JCS_RGB) {
        info->pixelFormat = kPixelRGB;
        info->pixelFormats = {kPixelRGB};
    } else if (c.jpeg_color_space == JCS_YCbCr) {
        info->pixelFormat = kPixelYCbCr;
        info->pixelFormats = {kPixelYCbCr, kPixelRGB};
    }
    info->planesUsable = planeLayout(c);
    info->unsupportedSpace.clear();
    if (info->pixelFormat == kPixelFormatUnknown) {
        const char* name = colourSpaceName(c.jpeg_color_space);
        info->unsupportedSpace =
            name ? name : "unknown (" + std::to_string(int(c.jpeg_color_space)) + ")";
    }

    info->componentSizes.clear();
    for (int i = 0; i < c.num_components; ++i) {
        if (c.comp_info)
            info->componentSizes.push_back({int32_t(c.comp_info[i].downsampled_width),
                                            int32_t(c.comp_info[i].downsampled_height)});
        else
            info->componentSizes.push_back({0, 0});
    }
    info->subsampling = subsamplingFromFactors(c.max_h_samp_factor, c.max_v_samp_factor);
    info->width = int32_t(c.image_width);
    info->height = int32_t(c.image_height);
    info->levelSizes = {{info->width, info->height}};
    return true;
}

// ---- loader ----

bool createJPEGLoader(vd_stream* stream, vd_ptr<vd_loader_base>* out) {
    if (!stream || !out)
        return false;
    return vd_createInto<vd_JPEGLoader>(out, stream);
}

bool vd_JPEGLoader::getFileInfo(vd_ptr<vd_FileInfo>* out) {
    if (!out || !stream_)
        return false;
    vd_JPEGFileInfo* info = vd_newObject<vd_JPEGFileInfo>();
    if (!info)
        return false;
    out->attach(info);
    vd_jpeg_decompress d;
    if (!createReaderDecompress(&d))
        return false;
    refusal_.clear();
    bool ok = rewindAndSource(&d, stream_.get()) && readJPEGHeader(&d, info);
    jpegDestroy(&d);
    stream_->seek(0, kSeekStart);
    // Four-component files decode to no pixel format the program writes: refused here,
    // before a job starts, rather than failing half-way through a pyramid.
    if (ok && !info->unsupportedSpace.empty()) {
        refusal_ = "JPEG colour space " + info->unsupportedSpace + " is not supported";
        ok = false;
    }
    return ok;
}

bool vd_JPEGLoader::getStripLoader(vd_ptr<vd_stripLoader_base>* out) {
    if (!out || !stream_)
        return false;
    vd_JPEGStripLoader* loader = vd_newObject<vd_JPEGStripLoader>(stream_.get());
    if (!loader)
        return false;
    // A header that does not read leaves the strip loader at size (0, 0): it refuses to
    // begin.
    if (rewindAndSource(loader->decompressor(), stream_.get()))
        readJPEGHeader(loader->decompressor(), &loader->fileInfo());
    stream_->seek(0, kSeekStart);
    out->attach(loader);
    return true;
}

bool vd_JPEGLoader::isYCbCr() {
    if (!stream_)
        return false;
    vd_JPEGFileInfo info;
    vd_jpeg_decompress d;
    if (!createReaderDecompress(&d))
        return false;
    const bool ok = rewindAndSource(&d, stream_.get()) && readJPEGHeader(&d, &info);
    jpegDestroy(&d);
    stream_->seek(0, kSeekStart);
    return ok && info.pixelFormat == kPixelYCbCr && info.planesUsable;
}

namespace {

struct ScanlineJob {
    vd_jpeg_decompress* d;
    uint8_t* data;
    int step;
    int rows;          // rows to read
    int* delivered;    // advanced per row read
    bool shortRead;
};

// Reads job->rows scanlines into consecutive rows; runs inside the bridge.
void readScanlines(ScanlineJob* job) {
    for (int i = 0; i < job->rows; ++i) {
        JSAMPROW row = job->data + ptrdiff_t(i) * job->step;
        if (jpeg_read_scanlines(&job->d->cinfo, &row, 1) != 1) {
            job->shortRead = true;
            return;
        }
        ++*job->delivered;
    }
}

}  // namespace

bool vd_JPEGLoader::loadImage(imageContainer* dst, int pixelFormat) {
    if (!dst || !stream_)
        return false;
    const J_COLOR_SPACE space = outputSpaceFor(pixelFormat);
    if (space == JCS_UNKNOWN)
        return false;
    vd_jpeg_decompress d;
    if (!createReaderDecompress(&d))
        return false;
    vd_JPEGFileInfo info;
    if (!rewindAndSource(&d, stream_.get()) || !readJPEGHeader(&d, &info)) {
        jpegDestroy(&d);
        return false;
    }
    if (!jpegCoefficientsFit(&d.cinfo, nullptr)) {
        jpegDestroy(&d);
        return false;
    }
    const int w = info.width, h = info.height;
    const int channels = pixelTypeChannels(pixelFormat);
    const bool reuse = dst->isAllocated() && dst->getType() == pixelFormat &&
                       dst->getWidth() >= w && dst->getHeight() >= h;
    if (!reuse && (!imageAllocationAllowed(w, h, channels) ||
                   !dst->create(pixelFormat, w, h, false))) {
        jpegDestroy(&d);
        return false;
    }
    dst->fill(0);
    uint8_t* data = nullptr;
    int step = 0;
    dst->lock(&data, &step);
    int delivered = 0;
    ScanlineJob job{&d, data, step, h, &delivered, false};
    ScanlineJob* j = &job;
    bool layoutOk = false;
    bool* lo = &layoutOk;
    const bool ok = jpegRun(&d, [j, space, channels, w, h, lo] {
        j->d->cinfo.out_color_space = space;
        jpeg_start_decompress(&j->d->cinfo);
        // The rows must be exactly what the container holds.
        if (j->d->cinfo.output_components != channels || int(j->d->cinfo.output_width) != w ||
            int(j->d->cinfo.output_height) != h)
            return;
        *lo = true;
        readScanlines(j);
        if (!j->shortRead)
            jpeg_finish_decompress(&j->d->cinfo);
    });
    dst->unlock();
    jpegDestroy(&d);
    return ok && layoutOk && !job.shortRead;
}

bool readJpegPlanes(vd_jpeg_decompress* d, vd_stream* stream, imageContainer* y,
                    imageContainer* cb, imageContainer* cr, int rows) {
    if (!d || !stream || !y || !cb || !cr)
        return false;
    if (!jpegUsable(d) && !createReaderDecompress(d))
        return false;
    vd_JPEGFileInfo info;
    // Three components exactly: the raw-data call fills one row array per component.
    bool ok = rewindAndSource(d, stream) && readJPEGHeader(d, &info) &&
              d->cinfo.num_components == 3 && lumaIsFullSize(d->cinfo) &&
              jpegCoefficientsFit(&d->cinfo, nullptr) && startRawDecode(d);
    vd_jpeg_plane_reader readers[3];
    const int frameHeight = info.height;
    const int height = rows > 0 ? std::min(rows, frameHeight) : frameHeight;
    const int rowsPerRawCall = ok ? d->cinfo.max_v_samp_factor * d->cinfo.min_DCT_scaled_size : 0;
    static const int kTypes[3] = {kPixelPlaneY, kPixelPlaneCb, kPixelPlaneCr};
    imageContainer* out[3] = {y, cb, cr};
    for (int i = 0; ok && i < 3; ++i)
        ok = readers[i].setup(&d->cinfo.comp_info[i], d->cinfo.max_v_samp_factor, rowsPerRawCall,
                              kTypes[i]) &&
             readers[i].planeWidth > 0 &&
             out[i]->create(kTypes[i], readers[i].planeWidth, readers[i].wantedRows(height),
                            false);
    if (!ok) {
        jpegAbort(d);
        return false;
    }
    uint8_t* data[3];
    int step[3];
    int rowsOut[3];
    for (int i = 0; i < 3; ++i) {
        out[i]->lock(&data[i], &step[i]);
        rowsOut[i] = out[i]->getHeight();
    }
    vd_jpeg_plane_reader* rd = readers;
    bool shortRead = false;
    bool* sr = &shortRead;
    int lumaDone = 0;
    int* ld = &lumaDone;
    ok = jpegRun(d, [d, rd, data, step, rowsOut, height, frameHeight, rowsPerRawCall, sr, ld] {
        int done[3] = {0, 0, 0};
        for (int sum = 0; sum < height;) {
            JSAMPARRAY arrays[3] = {rd[0].rowArray(), rd[1].rowArray(), rd[2].rowArray()};
            if (int(jpeg_read_raw_data(&d->cinfo, arrays, JDIMENSION(rowsPerRawCall))) !=
                rowsPerRawCall) {
                *sr = true;
                return;
            }
            const int n = rd[0].drainRows(data[0] + ptrdiff_t(done[0]) * step[0], step[0],
                                          height - sum, rowsOut[0] - done[0]);
            if (n == 0)
                break;
            done[0] += n;
            // The frame's last call holds fewer rows than the others, whatever is taken of it.
            const bool last = sum + rowsPerRawCall >= frameHeight;
            for (int i = 0; i < 3; ++i)
                rd[i].lastCall = last;
            for (int i = 1; i < 3; ++i)
                done[i] += rd[i].drainRows(data[i] + ptrdiff_t(done[i]) * step[i], step[i],
                                           height - sum, rowsOut[i] - done[i]);
            for (int i = 0; i < 3; ++i)
                rd[i].readPos = 0;
            sum += n;
        }
        *ld = done[0];
        // The rest of the file up to its end: data left over after the scan, or a marker
        // that has no place there, is damage the rows alone do not show. Rows below those
        // asked for are never read, nor what follows them.
        if (done[0] == frameHeight)
            jpeg_finish_decompress(&d->cinfo);
    });
    for (int i = 0; i < 3; ++i)
        out[i]->unlock();
    for (auto& r : readers)
        r.release();
    // Ready for the next stream (or destroyed by an error, and made again by the next call).
    jpegAbort(d);
    // Planes that stop short of the image are a failure, not a partly filled success.
    return ok && !shortRead && lumaDone == height;
}

bool vd_JPEGLoader::loadYCbCrPlanes(imageContainer* y, imageContainer* cb, imageContainer* cr) {
    if (!y || !cb || !cr || !stream_)
        return false;
    vd_jpeg_decompress d;
    if (!createReaderDecompress(&d))
        return false;
    const bool ok = readJpegPlanes(&d, stream_.get(), y, cb, cr);
    jpegDestroy(&d);
    return ok;
}

// ---- strip loader ----

vd_JPEGStripLoader::vd_JPEGStripLoader(vd_stream* stream) : stream_(stream) {
    createReaderDecompress(&codec_);
}

std::string vd_JPEGStripLoader::getErrorText() {
    if (!reason_.empty())
        return reason_;
    // The decompressor's message is the entropy thread's to write until that thread failed.
    if (entropy_ && !entropy_->failed())
        return std::string();
    return codec_.err.lastCode != 0 ? std::string(codec_.err.message) : std::string();
}

vd_JPEGStripLoader::~vd_JPEGStripLoader() {
    endEntropyThread();
    jpegDestroy(&codec_);
    for (auto& p : planes_)
        p.release();
}

void vd_JPEGStripLoader::getImageSize(vd_size_pair* out, int image) {
    if (!out)
        return;
    if (!stream_ || !info_.valid) {
        *out = {0, 0};
        return;
    }
    *out = {info_.width, info_.height};
    if (width_ == 0 && height_ == 0) {
        width_ = info_.width;
        height_ = info_.height;
    }
}

bool vd_JPEGStripLoader::isYCbCr() {
    return info_.valid && info_.pixelFormat == kPixelYCbCr && info_.planesUsable;
}

bool vd_JPEGStripLoader::beginCommon(int image, int stripHeight) {
    reason_.clear();
    if (!stream_) {
        std::fprintf(stderr, "JPEGStripLoader stream is not open\n");
        return false;
    }
    // A strip height below 1 would deliver nothing for ever.
    if (image != 0 || height_ == 0 || stripHeight < 1)
        return false;
    rowsPerStrip_ = std::min(stripHeight, height_);
    rowsDelivered_ = 0;
    endEntropyThread();
    for (auto& p : planes_)
        p.release();
    if (stream_->seek(0, kSeekStart) != 0)
        return false;
    vd_jpeg_decompress* d = &codec_;
    vd_stream* s = stream_.get();
    int result = 0;
    int* r = &result;
    // A decompressor left in the middle of an earlier pass is reset first.
    return jpegRun(d, [d, s, r] {
               jpeg_abort_decompress(&d->cinfo);
               jpegStreamSrc(&d->cinfo, s, kStripReadBytes);
               *r = jpeg_read_header(&d->cinfo, TRUE);
           }) &&
           result == JPEG_HEADER_OK && int(codec_.cinfo.image_width) == width_ &&
           int(codec_.cinfo.image_height) == height_ &&
           jpegCoefficientsFit(&codec_.cinfo, &reason_);
}

bool vd_JPEGStripLoader::beginRGB(int image, int stripHeight, int pixelType) {
    const J_COLOR_SPACE space = outputSpaceFor(pixelType);
    if (!beginCommon(image, stripHeight))
        return false;
    if (space == JCS_UNKNOWN)
        return false;
    pixelFormat_ = pixelType;
    vd_jpeg_decompress* d = &codec_;
    const int channels = pixelTypeChannels(pixelType);
    bool layoutOk = false;
    bool* lo = &layoutOk;
    return jpegRun(d, [d, space, channels, lo] {
               d->cinfo.out_color_space = space;
               jpeg_start_decompress(&d->cinfo);
               *lo = d->cinfo.output_components == channels;
           }) &&
           layoutOk;
}

bool vd_JPEGStripLoader::readStripRGB(int* rowsDone, imageContainer* dst) {
    if (!dst || outputSpaceFor(pixelFormat_) == JCS_UNKNOWN || !jpegUsable(&codec_) ||
        codec_.cinfo.raw_data_out)
        return false;
    const int count = std::min(rowsPerStrip_, height_ - rowsDelivered_);
    // Every row is decoded into or the read fails: no fill first. A caller that hands the
    // same container back for every strip keeps its buffer.
    if (count <= 0 || !dst->createForOverwrite(pixelFormat_, width_, count))
        return false;
    uint8_t* data = nullptr;
    int step = 0;
    dst->lock(&data, &step);
    ScanlineJob job{&codec_, data, step, count, &rowsDelivered_, false};
    ScanlineJob* j = &job;
    const bool ok = jpegRun(&codec_, [j] { readScanlines(j); });
    dst->unlock();
    if (!ok || job.shortRead || !finishAtLastRow())
        return false;
    if (rowsDone)
        *rowsDone = rowsDelivered_;
    return true;
}

bool vd_JPEGStripLoader::finishAtLastRow() {
    if (rowsDelivered_ < height_)
        return true;
    // The rest of the file up to its end-of-image marker is read too: data left over after
    // the scan, or a marker that has no place there, is damage the rows alone do not show.
    if (entropy_)
        return entropy_->finish();
    vd_jpeg_decompress* d = &codec_;
    if (d->cinfo.output_scanline < d->cinfo.output_height)
        return false;
    return jpegRun(d, [d] { jpeg_finish_decompress(&d->cinfo); });
}

void vd_JPEGStripLoader::setDecodeThread(bool allowed) {
    decodeThread_ = allowed;
    if (!allowed)
        endEntropyThread();
}

void vd_JPEGStripLoader::endEntropyThread() {
    if (!entropy_)
        return;
    entropy_->stop();
    entropy_.reset();
    // A thread stopped before the end leaves through the library's error exit, which
    // destroys the decompressor; the next begin needs a new one, as after a damaged file.
    if (!jpegUsable(&codec_))
        createReaderDecompress(&codec_);
}

bool vd_JPEGStripLoader::rawCall(JSAMPARRAY* arrays) {
    if (entropy_)
        return entropy_->readRow(arrays);
    JSAMPARRAY* a = arrays;
    vd_jpeg_decompress* d = &codec_;
    const int want = rowsPerRawCall_;
    int got = 0;
    int* g = &got;
    return jpegRun(d, [d, a, want, g] {
               *g = int(jpeg_read_raw_data(&d->cinfo, a, JDIMENSION(want)));
           }) &&
           got == want;
}

bool vd_JPEGStripLoader::readRawRows(bool last) {
    const bool chroma = info_.componentSizes.size() >= 3;
    for (int i = 0; i < (chroma ? 3 : 1); ++i) {
        planes_[i].lastCall = last;
        planes_[i].readPos = 0;
    }
    JSAMPARRAY arrays[3] = {planes_[0].rowArray(), planes_[1].rowArray(), planes_[2].rowArray()};
    return rawCall(arrays);
}

bool vd_JPEGStripLoader::beginYCbCr(int image, int stripHeight) {
    if (!beginCommon(image, stripHeight))
        return false;
    // One row array per component: a four-component file has no plane form here.
    const int components = codec_.cinfo.num_components;
    if ((components != 1 && components != 3) || !lumaIsFullSize(codec_.cinfo) ||
        (components == 3 && !planeLayout(codec_.cinfo)))
        return false;
    pixelFormat_ = kPixelYCbCr;
    // A one-scan file read by a caller with a thread of its own has its entropy decoding
    // on one more thread; the header already holds every size the planes need.
    if (decodeThread_ && vd_jpeg_entropy_ahead::suits(codec_.cinfo)) {
        entropy_ = std::make_unique<vd_jpeg_entropy_ahead>();
        if (!setUpPlanes() ||
            !entropy_->start(&codec_, stream_.get(), kStripReadBytes))
            endEntropyThread();
    }
    if (!entropy_ && !startRawDecode(&codec_))
        return false;
    if (!entropy_ && !setUpPlanes())
        return false;
    return readRawRows(rowsPerRawCall_ >= height_);
}

bool vd_JPEGStripLoader::setUpPlanes() {
    const int components = codec_.cinfo.num_components;
    const jpeg_decompress_struct& c = codec_.cinfo;
    rowsPerRawCall_ = c.max_v_samp_factor * c.min_DCT_scaled_size;
    if (!planes_[0].setup(&c.comp_info[0], c.max_v_samp_factor, rowsPerRawCall_, kPixelPlaneY))
        return false;
    if (components < 2) {
        planes_[1].setup(nullptr, c.max_v_samp_factor, rowsPerRawCall_, kPixelPlaneCb);
        planes_[2].setup(nullptr, c.max_v_samp_factor, rowsPerRawCall_, kPixelPlaneCr);
    } else if (!planes_[1].setup(&c.comp_info[1], c.max_v_samp_factor, rowsPerRawCall_,
                                 kPixelPlaneCb) ||
               !planes_[2].setup(&c.comp_info[2], c.max_v_samp_factor, rowsPerRawCall_,
                                 kPixelPlaneCr)) {
        return false;
    }
    return true;
}

bool vd_JPEGStripLoader::directRawReads() const {
    for (const auto& p : planes_)
        if (p.valid && (p.rawRows != p.rowsPerCall || p.rawWidth < p.planeWidth))
            return false;
    return planes_[0].valid;
}

bool vd_JPEGStripLoader::readRawRowsInto(uint8_t* const* data, const int* step,
                                         const int* firstRow, bool last) {
    // One row pointer per row the library writes, straight into the caller's planes.
    JSAMPARRAY arrays[3] = {};
    for (int i = 0; i < 3; ++i) {
        if (!planes_[i].valid || !data[i])
            continue;
        auto& rows = directRows_[i];
        rows.resize(size_t(planes_[i].rawRows));
        for (int r = 0; r < planes_[i].rawRows; ++r)
            rows[size_t(r)] = data[i] + ptrdiff_t(firstRow[i] + r) * step[i];
        arrays[i] = rows.data();
        planes_[i].lastCall = last;
    }
    return rawCall(arrays);
}

bool vd_JPEGStripLoader::readStripYCbCr(int* rowsDone, imageContainer* y, imageContainer* cb,
                                        imageContainer* cr) {
    if (!y || pixelFormat_ != kPixelYCbCr || !planes_[0].valid || !(entropy_ || jpegUsable(&codec_)))
        return false;
    const int count = std::min(rowsPerStrip_, height_ - rowsDelivered_);
    if (count <= 0)
        return false;
    // Whole calls of the library go straight into the planes, which therefore hold whole
    // blocks and one call more than the strip's rows; the visible size is then cut to the
    // strip. Only what a call leaves over for the next strip is copied through the
    // library's own row buffer.
    const bool direct = directRawReads() && (!planes_[1].valid || cb) && (!planes_[2].valid || cr);
    // The rows are drained or decoded into the planes below (what a short chroma drain
    // leaves is zeroed there): no fill first, and containers handed back keep their
    // buffers.
    auto shape = [&](imageContainer* c, int type, const vd_jpeg_plane_reader& p, int rows) {
        if (!direct)
            return c->createForOverwrite(type, p.planeWidth, rows);
        return c->createForOverwrite(type, p.rawWidth, rows + p.rawRows) &&
               c->crop(p.planeWidth, rows);
    };
    if (!shape(y, kPixelPlaneY, planes_[0], count))
        return false;
    imageContainer* out[3] = {y, nullptr, nullptr};
    if (cb && planes_[1].valid) {
        if (!shape(cb, kPixelPlaneCb, planes_[1], planes_[1].wantedRows(count)))
            return false;
        out[1] = cb;
    }
    if (cr && planes_[2].valid) {
        if (!shape(cr, kPixelPlaneCr, planes_[2], planes_[2].wantedRows(count)))
            return false;
        out[2] = cr;
    }
    uint8_t* data[3] = {};
    int step[3] = {};
    int room[3] = {};
    int done[3] = {};
    for (int i = 0; i < 3; ++i) {
        if (out[i]) {
            out[i]->lock(&data[i], &step[i]);
            room[i] = out[i]->getHeight();
        }
    }
    auto drained = [this](int i) {
        return !planes_[i].valid ||
               planes_[i].readPos >= (planes_[i].lastCall ? planes_[i].rowsInLastCall
                                                          : planes_[i].rowsPerCall);
    };
    bool ok = true;
    while (done[0] < count) {
        const int need = count - done[0];
        const bool last = rowsDelivered_ + rowsPerRawCall_ >= height_;
        // A call whose every image row this strip takes, with nothing left of the one
        // before (in any plane), is decoded in place; the rows each plane keeps are the
        // ones draining the same call would have copied.
        if (direct && planes_[0].readPos >= planes_[0].rowsPerCall && drained(1) &&
            drained(2) && need >= std::min(rowsPerRawCall_, height_ - rowsDelivered_)) {
            if (!readRawRowsInto(data, step, done, last)) {
                ok = false;
                break;
            }
            for (int i = 0; i < 3; ++i) {
                if (!out[i])
                    continue;
                auto& p = planes_[i];
                const int available = last ? p.rowsInLastCall : p.rowsPerCall;
                const int n = std::max(
                    0, std::min({p.wantedRows(need), available, room[i] - done[i]}));
                p.readPos = p.rowsPerCall;
                p.total += n;
                done[i] += n;
                if (i == 0)
                    rowsDelivered_ += n;
            }
            continue;
        }
        if (planes_[0].readPos >= planes_[0].rowsPerCall && !readRawRows(last)) {
            ok = false;
            break;
        }
        const int n = planes_[0].drainRows(data[0] + ptrdiff_t(done[0]) * step[0], step[0], need,
                                           room[0] - done[0]);
        if (n == 0)
            break;
        rowsDelivered_ += n;
        done[0] += n;
        for (int i = 1; i < 3; ++i)
            if (out[i])
                done[i] += planes_[i].drainRows(data[i] + ptrdiff_t(done[i]) * step[i], step[i],
                                                need, room[i] - done[i]);
    }
    for (int i = 1; i < 3; ++i)
        if (out[i] && done[i] < room[i])
            vd_platform::fillRows8(data[i] + ptrdiff_t(done[i]) * step[i], step[i],
                      size_t(planes_[i].planeWidth), size_t(room[i] - done[i]), 0);
    for (auto* o : out)
        if (o)
            o->unlock();
    // A strip that comes out short would leave the caller asking for the same rows for
    // ever: it is a failure.
    if (!ok || done[0] < count || !finishAtLastRow())
        return false;
    if (rowsDone)
        *rowsDone = rowsDelivered_;
    return true;
}
