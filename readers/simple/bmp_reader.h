// The bitmap reader: uncompressed 24- and 32-bit ".bmp" files for the strip path (rows
// delivered top row first, although the file stores the bottom row first) and whole-image
// decoding for the mosaic reader.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/imagecontainer.h"
#include "core/loader.h"
#include "core/stream.h"
#include "readers/simple/row_file.h"

class vd_BMPFileInfo : public vd_row_file_info {
public:
    void print(FILE* out) override;
    bool readHeader(vd_stream* stream) override;
    const char* kind() const override { return "Bitmap"; }
    bool bottomRowFirst() const override { return true; }
    bool reportsShortRead() const override { return false; }

    uint8_t fileHeader[14] = {};
    uint8_t dibHeader[128] = {};
};

// Reads the headers from the stream's current position and leaves the stream at the first
// stored pixel row. False, with the reason on the standard error stream for a bitmap of a
// kind this reader does not read, when the file is not one it delivers.
bool readBMPFileInfo(vd_BMPFileInfo* fileInfo, vd_stream* stream);

using vd_BMPStripLoader = vd_row_file_strips_of<vd_BMPFileInfo>;
using vd_BMPLoader = vd_row_file_loader_of<vd_BMPFileInfo>;

// A loader over the stream (which it keeps a reference to); reads nothing yet.
bool createBMPLoader(vd_stream* stream, vd_ptr<vd_loader_base>* out);
