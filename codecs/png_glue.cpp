#include "codecs/png_glue.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "core/stream.h"

namespace {

void errorHandler(png_structp png, png_const_charp text) {
    auto* io = static_cast<vd_png_io*>(png_get_error_ptr(png));
    if (io) {
        std::snprintf(io->message, sizeof(io->message), "%s", text ? text : "");
        io->failed = true;
    }
    // Back to the setjmp point of the guard that runs this call: every library call that
    // can raise an error runs inside pngGuard, and a handler must not return.
    png_longjmp(png, 1);
}

void warningHandler(png_structp, png_const_charp text) {
    std::fprintf(stderr, "PNG warning: %s\n", text ? text : "");
}

// libpng asks for a chunk's length and type, its data and its CRC one at a time: they come
// out of the record's read-ahead buffer, filled a block at a time, instead of a system call
// each. Without a buffer every request goes straight to the stream.
void readFromStream(png_structp png, png_bytep data, size_t length) {
    auto* io = static_cast<vd_png_io*>(png_get_io_ptr(png));
    vd_stream* stream = io->stream.get();
    if (io->readAhead.empty()) {
        if (streamReadC(data, length, stream) != length)
            png_error(png, "Read Error: file is truncated");
        return;
    }
    while (length > 0) {
        if (io->readAt == io->readEnd) {
            io->readAt = 0;
            io->readEnd = streamReadC(io->readAhead.data(), io->readAhead.size(), stream);
            if (io->readEnd == 0)
                png_error(png, "Read Error: file is truncated");
        }
        const size_t n = std::min(length, io->readEnd - io->readAt);
        std::memcpy(data, io->readAhead.data() + io->readAt, n);
        io->readAt += n;
        data += n;
        length -= n;
    }
}

void writeToStream(png_structp png, png_bytep data, size_t length) {
    auto* stream = static_cast<vd_stream*>(png_get_io_ptr(png));
    if (streamWriteC(data, length, stream) != length)
        png_error(png, "Write Error");
}

void flushStream(png_structp png) {
    streamFlushC(static_cast<vd_stream*>(png_get_io_ptr(png)));
}

}  // namespace

bool vd_png_io::openRead(vd_stream* source) {
    close();
    if (!source || source->seek(0, kSeekStart) != 0)
        return false;
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, this, errorHandler, warningHandler);
    if (!png)
        return false;
    info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        png = nullptr;
        return false;
    }
    stream = source;
    mode = kPngReading;
    failed = false;
    message[0] = 0;
    // Without room for the buffer, every read goes straight to the stream.
    try {
        readAhead.resize(kPngReadAhead);
    } catch (const std::exception&) {
        readAhead.clear();
    }
    dropReadAhead();
    png_set_read_fn(png, this, readFromStream);
    return true;
}

bool vd_png_io::openWrite(vd_stream* destination) {
    close();
    if (!destination || destination->seek(0, kSeekStart) != 0)
        return false;
    png = png_create_write_struct(PNG_LIBPNG_VER_STRING, this, errorHandler, warningHandler);
    if (!png)
        return false;
    info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        png = nullptr;
        return false;
    }
    stream = destination;
    mode = kPngWriting;
    failed = false;
    message[0] = 0;
    png_set_write_fn(png, destination, writeToStream, flushStream);
    return true;
}

void vd_png_io::close() {
    if (mode == kPngReading && png)
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    else if (mode == kPngWriting && png)
        png_destroy_write_struct(&png, info ? &info : nullptr);
    png = nullptr;
    info = nullptr;
    mode = kPngClosed;
    stream = nullptr;
    dropReadAhead();
}

bool pngGuard(vd_png_io* io, void (*body)(void*), void* ctx) {
    if (!io || !io->usable())
        return false;
    // An enclosing guard's jump point is kept and put back, so guards may nest.
    jmp_buf* jump = png_set_longjmp_fn(io->png, std::longjmp, sizeof(jmp_buf));
    if (!jump)
        return false;
    jmp_buf outer;
    std::memcpy(&outer, jump, sizeof(jmp_buf));
    if (setjmp(*jump) != 0) {
        std::memcpy(jump, &outer, sizeof(jmp_buf));
        io->failed = true;
        return false;
    }
    body(ctx);
    std::memcpy(jump, &outer, sizeof(jmp_buf));
    return !io->failed;
}
