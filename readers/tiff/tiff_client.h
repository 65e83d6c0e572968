// libtiff over the program's own byte streams: every TIFF handle of the readers is opened
// with client procedures on a vd_stream (no memory mapping) and closed with its owner.
#pragma once

#include <cstdint>
#include <string>
#include <tiffio.h>

#include "core/refcount.h"
#include "core/stream.h"

// One libtiff handle and the stream under it. The stream stays open when the handle
// closes: it belongs to the loader.
class vd_tiff_handle {
public:
    vd_tiff_handle() = default;
    ~vd_tiff_handle() { close(); }
    vd_tiff_handle(const vd_tiff_handle&) = delete;
    vd_tiff_handle& operator=(const vd_tiff_handle&) = delete;

    // Rewinds the stream and opens it as a TIFF or BigTIFF file; false when libtiff refuses.
    bool open(vd_stream* stream);
    void close();
    TIFF* get() const { return tif_; }
    vd_stream* stream() const { return stream_.get(); }
    // The stream's length, its position kept.
    int64_t fileSize() const;
    // The text of the last error libtiff gave on this handle since clearError (its codecs'
    // too, such as the JPEG library's); empty when none. Every error still goes on to the
    // process's own handler as well.
    const std::string& lastError() const { return lastError_; }
    void clearError() { lastError_.clear(); }

private:
    static int recordError(TIFF*, void* self, const char* module, const char* format,
                           va_list args);

    TIFF* tif_ = nullptr;
    vd_ptr<vd_stream> stream_;
    std::string lastError_;
};
