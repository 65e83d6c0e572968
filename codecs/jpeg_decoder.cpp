/*
 * Holds one JPEG tile's decompressor and reads all of its DCT coefficients once, from a memory
 * stream over the tile's bytes.
 */
#include "codecs/jpeg_decoder.h"

vd_jpeg_decoder::vd_jpeg_decoder() {
    jpegCreateDecompress(&codec);
}

vd_jpeg_decoder::~vd_jpeg_decoder() {
    jpegDestroy(&codec);
    tile.releasePtr();
    stream.releasePtr();
}

bool vd_jpeg_decoder::open() {
    if (!tile || !tile->getData() || tile->getSize() == 0 || !jpegUsable(&codec))
        return false;
    if (coefficients)
        return true;
    if (createMemoryStream(tile->getData(), tile->getSize(), &stream) != kStreamOk)
        return false;
    vd_jpeg_decompress* d = &codec;
    vd_stream* s = stream.get();
    jvirt_barray_ptr* read = nullptr;
    jvirt_barray_ptr** out = &read;
    // jpegRun turns any library error into a false return, so the header and coefficient reads run
    // inside it.
    const bool ok = jpegRun(d, [d, s, out] {
        jpegStreamSrc(&d->cinfo, s);
        jpegSaveMarkers(&d->cinfo, 0);
        jpeg_read_header(&d->cinfo, TRUE);
        *out = jpeg_read_coefficients(&d->cinfo);
    });
    if (!ok)
        return false;
    coefficients = read;
    return coefficients != nullptr;
}
