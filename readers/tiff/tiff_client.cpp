#include "readers/tiff/tiff_client.h"

#include <cstdarg>
#include <cstdio>

#include "platform/checked.h"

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

// The stream's length, its position kept; -1 when it cannot be measured.
int64_t lengthOf(vd_stream* s) {
    const int64_t here = s->tell();
    if (s->seek(0, kSeekEnd) != 0)
        return -1;
    const int64_t size = s->tell();
    s->seek(here < 0 ? 0 : here, kSeekStart);
    return size;
}

toff_t seekProc(thandle_t h, toff_t offset, int whence) {
    vd_stream* s = streamOf(h);
    if (!s) {
        std::fputs("TIFFSeek NULL\n", stderr);
        return toff_t(-1);
    }
    // libtiff takes a seek for done when it answers the position asked for, and goes on
    // reading from there. A memory stream clamps a seek into its bytes where a file fails it
    // (before the start) or goes past its end, so the position is worked out here and any
    // other landing is a failure: libtiff then sees over either stream what it sees over a
    // file. A failed seek answers a position libtiff never asks for, so it is never taken
    // for success (a seek to 0 that failed would otherwise look like one).
    int64_t base = 0;
    if (whence == SEEK_CUR)
        base = s->tell();
    else if (whence == SEEK_END)
        base = lengthOf(s);
    int64_t target = -1;
    if (base < 0 || !vd_platform::checkedAdd(base, static_cast<int64_t>(offset), &target) ||
        target < 0 || s->seek(target, kSeekStart) != 0 || s->tell() != target) {
        std::fputs("TIFFSeek failed\n", stderr);
        return toff_t(-1);
    }
    return toff_t(target);
}

int closeProc(thandle_t h) { return streamOf(h) ? 0 : -1; }

toff_t sizeProc(thandle_t h) {
    vd_stream* s = streamOf(h);
    const int64_t size = s ? lengthOf(s) : -1;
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
    lastError_.clear();
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) {
        stream_ = nullptr;
        return false;
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options, recordError, this);
    // libtiff names the file in its messages.
    const char* name = stream->name().empty() ? "temp" : stream->name().c_str();
    tif_ = TIFFClientOpenExt(name, "rm", static_cast<thandle_t>(stream), readProc, writeProc,
                             seekProc, closeProc, sizeProc, mapProc, unmapProc, options);
    TIFFOpenOptionsFree(options);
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

int vd_tiff_handle::recordError(TIFF*, void* self, const char*, const char* format,
                                va_list args) {
    char text[512];
    if (self && format && std::vsnprintf(text, sizeof text, format, args) >= 0) {
        // libtiff's own messages end without a full stop; the JPEG library's sometimes
        // carry one.
        std::string line(text);
        while (!line.empty() && (line.back() == '\n' || line.back() == '.'))
            line.pop_back();
        static_cast<vd_tiff_handle*>(self)->lastError_ = line;
    }
    // Not handled here: the process's handler still gets it.
    return 0;
}

int64_t vd_tiff_handle::fileSize() const {
    return stream_ ? int64_t(sizeProc(static_cast<thandle_t>(stream_.get()))) : 0;
}
