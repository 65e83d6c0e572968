// One component's plane of raw JPEG sample rows: the buffer that libjpeg's raw-data calls
// read into (decoding) or from (encoding), and the bookkeeping that hands the rows out in
// strips of luma rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/jpeg_glue.h"
#include "core/imagecontainer.h"

struct vd_jpeg_plane_reader {
    bool valid = false;
    bool lastCall = false;
    int32_t rowsPerCall = 0;     // this component's rows per raw call
    int32_t planeWidth = 0;      // the component's downsampled width
    int32_t rowsInLastCall = 0;
    int32_t readPos = 0;         // rows of the current call already handed out
    int32_t total = 0;           // rows handed out so far
    jpeg_component_info component{};
    int32_t maxV = 0;
    int32_t rawWidth = 0;        // samples libjpeg writes per row: whole blocks
    int32_t rawRows = 0;         // rows libjpeg writes per call: whole blocks
    vd_ptr<imageContainer> plane;
    std::vector<JSAMPROW> rows;  // one pointer per plane row

    vd_jpeg_plane_reader() = default;
    vd_jpeg_plane_reader(const vd_jpeg_plane_reader&) = delete;
    vd_jpeg_plane_reader& operator=(const vd_jpeg_plane_reader&) = delete;
    ~vd_jpeg_plane_reader();

    // Without component info the reader is disabled (the Cb and Cr of a grey file).
    // pixelType: 7 Y, 8 Cb, 9 Cr. False when the plane cannot be made.
    bool setup(const jpeg_component_info* info, int maxV, int rowsPerRawCall, int pixelType);
    // The plane rows that cover the given number of luma rows.
    int wantedRows(int lumaRows) const;
    // Copies the next rows of the current call to the caller's memory, at most maxRows
    // (the room left there); the rows copied.
    int drainRows(uint8_t* dstData, ptrdiff_t dstStride, int lumaRows,
                  int maxRows = INT32_MAX);
    // Copies rows of src from firstRow on into the plane (for the encoder); rows copied.
    int readRows(vd_image_container_base* src, int firstRow, int lumaRows);
    // The row array for a raw-data call; null when the reader is disabled.
    JSAMPARRAY rowArray() { return valid ? rows.data() : nullptr; }
    void release();
};
