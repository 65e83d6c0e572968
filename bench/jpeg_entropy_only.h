// Entropy decoding alone with libjpeg, for benchmarks that compare against it: skipped
// whole iMCU rows are entropy decoded and their coefficients dropped; a skip to the very
// end would decode nothing, so the last row is read.
#pragma once

#include <vector>

#include "codecs/jpeg_glue.h"

inline bool decodeEntropyOnly(const std::vector<unsigned char>& file) {
    vd_jpeg_decompress d;
    if (!jpegCreateDecompress(&d))
        return false;
    std::vector<JSAMPLE> row;
    vd_jpeg_decompress* dp = &d;
    const bool ok = jpegRun(&d, [dp, &file, &row] {
        jpeg_decompress_struct& ci = dp->cinfo;
        jpeg_mem_src(&ci, file.data(), static_cast<unsigned long>(file.size()));
        jpeg_read_header(&ci, TRUE);
        ci.do_fancy_upsampling = FALSE;
        jpeg_start_decompress(&ci);
        row.resize(size_t(ci.output_width) * size_t(ci.output_components));
        if (ci.output_height > 1)
            jpeg_skip_scanlines(&ci, ci.output_height - 1);
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&ci, &r, 1);
        jpeg_finish_decompress(&ci);
    });
    jpegDestroy(&d);
    return ok;
}
