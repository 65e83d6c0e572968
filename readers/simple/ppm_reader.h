// The PPM reader: binary 8-bit "P6" files for the strip path and whole-image decoding.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/imagecontainer.h"
#include "core/loader.h"
#include "core/stream.h"
#include "readers/simple/row_file.h"

class vd_PPMFileInfo : public vd_row_file_info {
public:
    void print(FILE* out) override;
    bool readHeader(vd_stream* stream) override;
    const char* kind() const override { return "PPM"; }
};

// Reads the header from the stream's current position and leaves the stream at the first
// pixel row: just after the single whitespace byte that follows the maximum sample value.
// False, with the reason on the standard error stream where a P6 file is refused.
bool readPPMFileInfo(vd_PPMFileInfo* fileInfo, vd_stream* stream);

using vd_PPMStripLoader = vd_row_file_strips_of<vd_PPMFileInfo>;
using vd_PPMLoader = vd_row_file_loader_of<vd_PPMFileInfo>;

// A loader over the stream (which it keeps a reference to); reads nothing yet.
bool createPPMLoader(vd_stream* stream, vd_ptr<vd_loader_base>* out);
