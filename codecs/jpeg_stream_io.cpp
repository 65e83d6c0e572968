// Source and destination managers that let libjpeg read from and write to a vd_stream.
#include "codecs/jpeg_glue.h"

#include <algorithm>
#include <cstring>
#include <jerror.h>

#include "core/stream.h"

namespace {

constexpr size_t kBufferBytes = 4096;

// The library's Huffman decoder has a quick path that takes a code no table holds as a
// zero without a word, where its careful path warns (and a reader that fails on damage
// fails). It takes the quick path only for an MCU whose bytes all lie in the buffer it was
// handed, with room to spare: at least 512 bytes for every block of the MCU. Handing the
// bytes out in slices below that keeps every MCU on the careful path; the pixels and
// coefficients are the same either way.
constexpr size_t kSliceBytes = 511;

struct StreamSource {
    jpeg_source_mgr pub;  // first: the library's src pointer is to this
    vd_stream* stream;
    JOCTET* buffer;
    size_t bufferBytes;
    size_t filled;  // bytes of the last read from the stream in the buffer
    size_t handed;  // of those, handed to the library so far
    bool startOfFile;
};

struct StreamDest {
    jpeg_destination_mgr pub;
    vd_stream* stream;
    JOCTET* buffer;
};

const JOCTET kFakeEoi[2] = {0xFF, JPEG_EOI};

void initSource(j_decompress_ptr cinfo) {
    reinterpret_cast<StreamSource*>(cinfo->src)->startOfFile = true;
}

// Hands the library the next slice of the buffer, reading the next bytes of the stream into
// the buffer from its start once every slice was handed. The library calls this only once
// it has consumed the slice, but it works on a local copy of the count and may leave a
// stale bytes_in_buffer behind: keeping "unconsumed" bytes would feed consumed ones again,
// and a corrupt stream could then loop for ever. The library must never get an empty
// buffer back: at the end of the data it gets a fake end-of-image, so a truncated stream
// decodes as far as it goes (with the library's premature-end warning).
boolean fillInputBuffer(j_decompress_ptr cinfo) {
    auto* src = reinterpret_cast<StreamSource*>(cinfo->src);
    if (src->handed == src->filled) {
        const size_t got = streamReadC(src->buffer, src->bufferBytes, src->stream);
        if (got == 0) {
            if (src->startOfFile)
                ERREXIT(cinfo, JERR_INPUT_EMPTY);
            WARNMS(cinfo, JWRN_JPEG_EOF);
            src->pub.next_input_byte = kFakeEoi;
            src->pub.bytes_in_buffer = sizeof kFakeEoi;
            return TRUE;
        }
        src->filled = got;
        src->handed = 0;
    }
    src->startOfFile = false;
    const size_t n = std::min(kSliceBytes, src->filled - src->handed);
    src->pub.next_input_byte = src->buffer + src->handed;
    src->pub.bytes_in_buffer = n;
    src->handed += n;
    return TRUE;
}

void skipInputData(j_decompress_ptr cinfo, long count) {
    if (count <= 0)
        return;
    auto* src = reinterpret_cast<StreamSource*>(cinfo->src);
    size_t n = size_t(count);
    while (n > src->pub.bytes_in_buffer) {
        n -= src->pub.bytes_in_buffer;
        src->pub.bytes_in_buffer = 0;
        fillInputBuffer(cinfo);
    }
    src->pub.next_input_byte += n;
    src->pub.bytes_in_buffer -= n;
}

void termSource(j_decompress_ptr) {}

void initDestination(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<StreamDest*>(cinfo->dest);
    dest->buffer = static_cast<JOCTET*>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, kBufferBytes));
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = kBufferBytes;
}

boolean emptyOutputBuffer(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<StreamDest*>(cinfo->dest);
    if (streamWriteC(dest->buffer, kBufferBytes, dest->stream) != kBufferBytes)
        ERREXIT(cinfo, JERR_FILE_WRITE);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = kBufferBytes;
    return TRUE;
}

void termDestination(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<StreamDest*>(cinfo->dest);
    const size_t count = kBufferBytes - dest->pub.free_in_buffer;
    if (count > 0 && streamWriteC(dest->buffer, count, dest->stream) != count)
        ERREXIT(cinfo, JERR_FILE_WRITE);
    // A flush that fails means the image did not reach its destination.
    if (streamFlushC(dest->stream) != 0)
        ERREXIT(cinfo, JERR_FILE_WRITE);
}

}  // namespace

void jpegStreamSrc(j_decompress_ptr cinfo, vd_stream* stream, size_t bufferBytes) {
    // The manager and its buffer come from the permanent pool once per decompressor and are
    // reused by every later image (the strip reader installs the source for each pass).
    bufferBytes = std::max(bufferBytes, kBufferBytes);
    auto* src = reinterpret_cast<StreamSource*>(cinfo->src);
    auto common = reinterpret_cast<j_common_ptr>(cinfo);
    if (!src || src->pub.init_source != initSource) {
        src = static_cast<StreamSource*>(
            (*cinfo->mem->alloc_small)(common, JPOOL_PERMANENT, sizeof(StreamSource)));
        src->buffer = nullptr;
        src->bufferBytes = 0;
        cinfo->src = &src->pub;
    }
    if (src->bufferBytes < bufferBytes) {
        src->buffer = static_cast<JOCTET*>(
            (*cinfo->mem->alloc_small)(common, JPOOL_PERMANENT, bufferBytes));
        src->bufferBytes = bufferBytes;
    }
    src->pub.init_source = initSource;
    src->pub.fill_input_buffer = fillInputBuffer;
    src->pub.skip_input_data = skipInputData;
    src->pub.resync_to_restart = jpeg_resync_to_restart;
    src->pub.term_source = termSource;
    src->pub.bytes_in_buffer = 0;
    src->pub.next_input_byte = nullptr;
    src->stream = stream;
    src->filled = src->handed = 0;
    src->startOfFile = true;
}

size_t jpegSourceHeld(j_decompress_ptr cinfo, const uint8_t** bytes) {
    const jpeg_source_mgr* pub = cinfo->src;
    *bytes = pub ? pub->next_input_byte : nullptr;
    if (!pub)
        return 0;
    size_t held = pub->bytes_in_buffer;
    const auto* src = reinterpret_cast<const StreamSource*>(pub);
    // The slices after the library's come next in the buffer.
    if (pub->init_source == initSource && pub->next_input_byte >= src->buffer &&
        pub->next_input_byte + held == src->buffer + src->handed)
        held += src->filled - src->handed;
    return held;
}

void jpegStreamDest(j_compress_ptr cinfo, vd_stream* stream) {
    auto* dest = reinterpret_cast<StreamDest*>(cinfo->dest);
    if (!dest || dest->pub.init_destination != initDestination) {
        dest = static_cast<StreamDest*>((*cinfo->mem->alloc_small)(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(StreamDest)));
        cinfo->dest = &dest->pub;
    }
    dest->pub.init_destination = initDestination;
    dest->pub.empty_output_buffer = emptyOutputBuffer;
    dest->pub.term_destination = termDestination;
    dest->stream = stream;
    dest->buffer = nullptr;
}
