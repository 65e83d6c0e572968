#include "readers/tiff/tiff_client.h"

#include <cstdio>

namespace {

vd_stream* streamOf(thandle_t h) { return static_cast<vd_stream*>(h); }

tmsize_t readProc(thandle_t h, void* buffer, tmsize_t size) {
    vd_stream* s = streamOf(h);
    if (!s || size <= 0)
        return 0;
    const int64_t got = s->read(buffer, size_t(size));
    return got < 0 ? 0 : tmsize_t(got);
}

tmsize_t writeProc(thandle_t h, void* buffer, tmsize_t size) {
    vd_stream* s = streamOf(h);
    if (!s || size <= 0)
        return 0;
    const int64_t put = s->write(buffer, size_t(size));
    return put < 0 ? 0 : tmsize_t(put);
}

toff_t seekProc(thandle_t h, toff_t offset, int whence) {
    vd_stream* s = streamOf(h);
    if (!s) {
        std::fputs("TIFFSeek NULL\n", stderr);
        return toff_t(-1);
    }
    const int origin = whence == SEEK_CUR ? kSeekCurrent : whence == SEEK_END ? kSeekEnd : kSeekStart;
    // A failed seek answers a position libtiff never asks for, so it is never taken for
    // success (a seek to 0 that failed would otherwise look like one).
    if (s->seek(int64_t(offset), origin) != 0) {
        std::fputs("TIFFSeek failed\n", stderr);
        return toff_t(-1);
    }
    const int64_t pos = s->tell();
    return pos < 0 ? toff_t(-1) : toff_t(pos);
}

int closeProc(thandle_t h) { return streamOf(h) ? 0 : -1; }

toff_t sizeProc(thandle_t h) {
    vd_stream* s = streamOf(h);
    if (!s)
        return 0;
    const int64_t here = s->tell();
    if (s->seek(0, kSeekEnd) != 0)
        return 0;
    const int64_t size = s->tell();
    s->seek(here < 0 ? 0 : here, kSeekStart);
    return size < 0 ? 0 : toff_t(size);
}

int mapProc(thandle_t, void**, toff_t*) { return 0; }
void unmapProc(thandle_t, void*, toff_t) {}

}  // namespace

bool vd_tiff_handle::open(vd_stream* stream) {
    close();
    if (!stream || stream->seek(0, kSeekStart) != 0)
        return false;
    stream_ = stream;
    tif_ = TIFFClientOpen("temp", "rm", static_cast<thandle_t>(stream), readProc, writeProc,
                          seekProc, closeProc, sizeProc, mapProc, unmapProc);
    if (!tif_)
        stream_ = nullptr;
    return tif_ != nullptr;
}

void vd_tiff_handle::close() {
    if (tif_)
        TIFFClose(tif_);
    tif_ = nullptr;
    stream_ = nullptr;
}

int64_t vd_tiff_handle::fileSize() const {
    return stream_ ? int64_t(sizeProc(static_cast<thandle_t>(stream_.get()))) : 0;
}
