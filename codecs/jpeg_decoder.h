// The coefficient reader of one JPEG tile: the slide reader's tile cache keeps these to
// crop, merge and rotate tiles in the DCT domain without decoding them.
#pragma once

#include "codecs/jpeg_glue.h"
#include "core/rawtile.h"
#include "core/stream.h"

class vd_jpeg_decoder {
public:
    vd_jpeg_decoder();
    ~vd_jpeg_decoder();
    vd_jpeg_decoder(const vd_jpeg_decoder&) = delete;
    vd_jpeg_decoder& operator=(const vd_jpeg_decoder&) = delete;

    // Reads the header and every DCT coefficient of the source tile. False without a tile,
    // on any library error, and for a record whose codec an earlier error destroyed: such
    // a record is never used again. True at once when the coefficients are already read.
    bool open();

    jvirt_barray_ptr* coefficients = nullptr;  // null until opened
    vd_jpeg_decompress codec;
    vd_ptr<vd_stream> stream;
    vd_ptr<vd_raw_tile> tile;  // the source tile, set by the owner before open
};
