// The glue through which the system drives libpng: the read or write record over a
// vd_stream, and the bridge that turns every library error into a failure result.
//
// Library errors never leave the bridge. The error handler records the message and jumps
// back to the one setjmp point in pngGuard; between the two points run only libpng's own
// frames and the caller's body, which must hold nothing that needs destruction (plain
// pointers and integers only). After an error the record is marked failed and every later
// guarded call on it fails at once: libpng's structures are never used again after an
// error, only destroyed. Warnings are printed and never fail a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <png.h>
#include <type_traits>
#include <vector>

#include "core/refcount.h"

class vd_stream;

enum vd_png_mode : int32_t {
    kPngClosed = 0,
    kPngReading = 1,
    kPngWriting = 2,
};

struct vd_png_io {
    vd_png_io() = default;
    ~vd_png_io() { close(); }
    vd_png_io(const vd_png_io&) = delete;
    vd_png_io& operator=(const vd_png_io&) = delete;

    // Takes a reference to the stream, rewinds it, creates the read structures with the
    // error bridge and the read callback over the stream. False (nothing left open) when
    // the stream cannot be rewound or the library cannot create the structures.
    bool openRead(vd_stream* source);
    // The same for writing: output and flush callbacks over the stream, which is rewound.
    bool openWrite(vd_stream* destination);
    // Destroys the structures of the current mode and releases the stream.
    void close();

    // True while the structures exist and no library error has struck.
    bool usable() const { return mode != kPngClosed && png && info && !failed; }

    // Forgets the bytes read ahead: the stream is about to be moved.
    void dropReadAhead() { readAt = readEnd = 0; }

    vd_ptr<vd_stream> stream;
    // Reading: bytes of the stream read ahead of libpng, readAt up to readEnd still unread.
    static constexpr size_t kPngReadAhead = size_t(64) << 10;
    std::vector<uint8_t> readAhead;
    size_t readAt = 0, readEnd = 0;
    png_structp png = nullptr;
    png_infop info = nullptr;
    int32_t mode = kPngClosed;
    bool failed = false;
    char message[128] = {};  // the last library error
};

// The bridge: runs body(ctx) with the error handler armed. False when the library raised an
// error (the record is then failed) or the record was not usable. Guards nest.
bool pngGuard(vd_png_io* io, void (*body)(void*), void* ctx);

// Convenience over pngGuard for a lambda body. The lambda's own locals are between the two
// points: keep them to plain values, pointers and libpng calls.
template <typename F>
bool pngRun(vd_png_io* io, F&& body) {
    using Fn = std::remove_reference_t<F>;
    return pngGuard(
        io, [](void* p) { (*static_cast<Fn*>(p))(); }, static_cast<void*>(&body));
}
