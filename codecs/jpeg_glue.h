// The glue through which the system drives libjpeg: codec objects with their error manager,
// the bridge that turns every library error into a failure result, source and destination
// managers over vd_stream, the Huffman table copy and the component accessors.
//
// Library errors never leave the bridge. The error exit destroys the codec object and jumps
// back to the one setjmp point in jpegGuard; between the two points run only libjpeg's own
// frames and the caller's body, which must hold nothing that needs destruction (plain
// pointers and integers only). After an error the object is destroyed and every later
// guarded call on it fails at once, so a codec is never reused after an error.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <jpeglib.h>
#include <string>
#include <type_traits>

class vd_stream;

struct vd_jpeg_error_mgr {
    jpeg_error_mgr pub;  // first: the library reaches the rest through its pointer to this
    jmp_buf jump;
    bool armed = false;
    bool destroyed = false;  // the error exit destroyed the codec object
    // The warnings that mean damaged data (the stream ends early, a scan hits a marker,
    // a bad code, bytes left over after a scan) end the call as errors instead of being
    // filled in with grey. Readers of whole files and tile decoders set it: a file cut
    // short must fail, not convert to a grey pyramid.
    bool damageFails = false;
    int lastCode = 0;  // -1: a limit of ours, not a library message
    char message[JMSG_LENGTH_MAX] = {};
    void (*libraryEmit)(j_common_ptr, int) = nullptr;
};

// More scans than any encoder writes; each costs a pass over the whole coefficient buffer,
// so a file of thousands of empty scans would take minutes.
inline constexpr int kJpegMaxScans = 1000;

struct vd_jpeg_progress {
    jpeg_progress_mgr pub;  // first, as above
    int maxScans = kJpegMaxScans;
};

struct vd_jpeg_decompress {
    jpeg_decompress_struct cinfo;
    vd_jpeg_error_mgr err;
    vd_jpeg_progress progress;
    bool created = false;
};

struct vd_jpeg_compress {
    jpeg_compress_struct cinfo;
    vd_jpeg_error_mgr err;
    bool created = false;
};

// Creates the codec with library version 62 and the error manager kept with the object, its
// error exit already jpegErrorExitThrow (the library's own would end the process). False
// when the library could not create it (the object is then unusable). A decompressor is
// bounded: its memory by jpegMemoryCap, its scans by kJpegMaxScans.
bool jpegCreateDecompress(vd_jpeg_decompress* obj);
bool jpegCreateCompress(vd_jpeg_compress* obj);

// The error exit: records the message, destroys the codec object and leaves through the
// bridge. Warnings still go through the library's default message output.
void jpegErrorExitThrow(j_common_ptr cinfo);

// Ends the guarded call from inside the library (a callback of ours) as a failure of ours:
// the text becomes the message, and the object is destroyed as by any library error.
[[noreturn]] void jpegFail(j_common_ptr cinfo, const char* text);
// Most memory one decompressor may take: a quarter of the machine's physical memory,
// leaving the rest to the pyramid being built from it.
uint64_t jpegMemoryCap();

// Multi-scan images (progressive, or components in separate scans) are decoded into one
// coefficient buffer for the whole image before the first row comes out. False, with the
// reason in *why, when that buffer would exceed jpegMemoryCap; call after the header.
bool jpegCoefficientsFit(j_decompress_ptr cinfo, std::string* why);

// The library's destroy for either kind of object; does nothing when an error already
// destroyed it or it was never created.
void jpegDestroy(vd_jpeg_decompress* obj);
void jpegDestroy(vd_jpeg_compress* obj);

// Ends the object's current image (if any) and leaves it ready for the next one; an object
// the library fails on here is destroyed instead, and the next user makes a new one.
void jpegAbort(vd_jpeg_decompress* obj);
void jpegAbort(vd_jpeg_compress* obj);

// True when the object exists and no error has destroyed it.
inline bool jpegUsable(const vd_jpeg_decompress* obj) {
    return obj && obj->created && !obj->err.destroyed;
}
inline bool jpegUsable(const vd_jpeg_compress* obj) {
    return obj && obj->created && !obj->err.destroyed;
}

// The library's message (or ours, for a limit of ours) when an error destroyed the object;
// empty when none did.
inline std::string jpegFailureMessage(const vd_jpeg_decompress* obj) {
    return obj && obj->err.destroyed && obj->err.lastCode != 0 ? std::string(obj->err.message)
                                                                : std::string();
}

// The bridge: runs body(ctx) with the error exit armed. False when the library raised an
// error (the object is then destroyed) or the object was already destroyed. Guards nest.
bool jpegGuard(vd_jpeg_error_mgr* err, void (*body)(void*), void* ctx);

// Convenience over jpegGuard for a lambda body. The lambda's own locals are between the two
// points: keep them to plain values, pointers and libjpeg calls.
template <typename F>
bool jpegRun(vd_jpeg_error_mgr* err, F&& body) {
    using Fn = std::remove_reference_t<F>;
    return jpegGuard(
        err, [](void* p) { (*static_cast<Fn*>(p))(); }, static_cast<void*>(&body));
}
template <typename F>
bool jpegRun(vd_jpeg_decompress* obj, F&& body) {
    return jpegUsable(obj) && jpegRun(&obj->err, static_cast<F&&>(body));
}
template <typename F>
bool jpegRun(vd_jpeg_compress* obj, F&& body) {
    return jpegUsable(obj) && jpegRun(&obj->err, static_cast<F&&>(body));
}

// Copies the decompressor's four DC and four AC Huffman tables into the compressor (counts,
// symbols and the already-sent flag); a slot the decompressor lacks is cleared in the
// compressor. Quantisation tables are not copied. Call inside the bridge (it allocates
// from the library's pools).
void jpegCopyTables(j_compress_ptr dst, j_decompress_ptr src);

// Component accessors; 0 when the object has no component table or i is out of range.
int jpegComponentVSampFactor(j_decompress_ptr cinfo, int i);
int jpegCompWidthInBlocks(j_decompress_ptr cinfo, int i);
int jpegComponentHeightInBlocks(j_decompress_ptr cinfo, int i);
// Image width / (max horizontal factor x 8) times the component's horizontal factor: the
// blocks of whole MCU columns only.
int jpegCompFullBlocksPerRow(j_decompress_ptr cinfo, int i);

// Source and destination managers over a vd_stream. The stream must outlive the codec's
// use of it. Call inside the bridge (they allocate from the library's pools).
// bufferBytes: how much the source reads from the stream at a time (at least 4 KiB); a
// whole file read start to end takes larger reads than a tile held in memory.
void jpegStreamSrc(j_decompress_ptr cinfo, vd_stream* stream, size_t bufferBytes = 4096);
void jpegStreamDest(j_compress_ptr cinfo, vd_stream* stream);
// The bytes a source has read from its stream that the library has not consumed yet, in
// one run from *bytes on (the library holds a slice of them at a time); the stream goes on
// after them. For any other source manager, what the library holds.
size_t jpegSourceHeld(j_decompress_ptr cinfo, const uint8_t** bytes);

// Has the decompressor keep the COM and all sixteen APPn markers, up to limit bytes each
// (0 keeps none). Set it before every header a reused object reads. Call inside the bridge.
void jpegSaveMarkers(j_decompress_ptr cinfo, unsigned limit);

