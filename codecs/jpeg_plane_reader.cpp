/*
 * Holds one JPEG component's rows in an image plane that stays locked while the reader is valid,
 * with one row pointer per plane row for libjpeg's raw-data calls. setup sizes the plane to whole
 * blocks and fills it with 255 for the Y plane and 128 otherwise. Decoding hands the rows out with
 * drainRows, which advances readPos within the current call; encoding copies source rows in with
 * readRows. release unlocks and drops the plane, and setup calls it first, so a reader can be set
 * up again.
 */
#include "codecs/jpeg_plane_reader.h"

#include <algorithm>
#include <cstring>

vd_jpeg_plane_reader::~vd_jpeg_plane_reader() {
    release();
}

void vd_jpeg_plane_reader::release() {
    rows.clear();
    if (plane)
        plane->unlock();
    plane.releasePtr();
    valid = false;
}

bool vd_jpeg_plane_reader::setup(const jpeg_component_info* info, int maxVert,
                                 int rowsPerRawCall, int pixelType) {
    maxV = maxVert;
    release();
    if (!info) {
        component = {};
        return true;
    }
    component = *info;
    const int v = component.v_samp_factor;
    // Scales the raw call's rows by v/maxV: 16 rows with v 1 and maxV 2 gives 8.
    rowsPerCall = maxV > 0 ? v * rowsPerRawCall / maxV : 0;
    const int height = int(component.downsampled_height);
    if (rowsPerCall <= 0) {
        rowsPerCall = 1;
        rowsInLastCall = 1;
    } else {
        // Rows of the final call. A height of 100 with 16 per call gives 4, and a remainder of 0
        // means the last call is full.
        rowsInLastCall = height % rowsPerCall;
        if (rowsInLastCall == 0)
            rowsInLastCall = rowsPerCall;
    }
    readPos = 0;
    total = 0;
    lastCall = false;
    planeWidth = int(component.downsampled_width);

    // The library reads and writes whole blocks: a raw row is width_in_blocks blocks wide
    // and a call covers v x block-size rows, beyond the component's own edge.
    const int block = component.DCT_scaled_size > 0 ? component.DCT_scaled_size : DCTSIZE;
    const int allocWidth = std::max(planeWidth, int(component.width_in_blocks) * block);
    const int unit = std::max(1, v * block);
    // Rounds up to whole block rows of the component: 12 rows with v 2 and block 8 (unit 16) gives
    // 16.
    const int allocHeight = (rowsPerCall + unit - 1) / unit * unit;
    if (allocWidth <= 0 || allocHeight <= 0)
        return false;
    rawWidth = allocWidth;
    rawRows = allocHeight;
    plane.attach(newImageContainer());
    if (!plane || !plane->create(pixelType, allocWidth, allocHeight, false)) {
        plane.releasePtr();
        return false;
    }
    plane->fill(pixelType == kPixelPlaneY ? 255 : 128);
    uint8_t* data = nullptr;
    int step = 0;
    // Locked for as long as the row pointers exist.
    plane->lock(&data, &step);
    rows.resize(size_t(allocHeight));
    for (int r = 0; r < allocHeight; ++r)
        rows[size_t(r)] = data + ptrdiff_t(r) * step;
    valid = true;
    return true;
}

int vd_jpeg_plane_reader::wantedRows(int lumaRows) const {
    const int v = component.v_samp_factor;
    if (v == maxV || maxV <= 0)
        return lumaRows;
    // Rounds the chroma rows up, so an odd luma count still covers its last row: 15 luma rows with
    // v 1 and maxV 2 give 8.
    return v * (maxV + lumaRows - 1) / maxV;
}

int vd_jpeg_plane_reader::drainRows(uint8_t* dstData, ptrdiff_t dstStride, int lumaRows,
                                    int maxRows) {
    if (!valid || !dstData || lumaRows <= 0)
        return 0;
    const int wanted = wantedRows(lumaRows);
    // Only rows of the current call not yet handed out; the last call holds fewer.
    const int available = (lastCall ? rowsInLastCall : rowsPerCall) - readPos;
    const int n = std::max(0, std::min({wanted, available, maxRows}));
    for (int i = 0; i < n; ++i)
        std::memcpy(dstData + ptrdiff_t(i) * dstStride, rows[size_t(readPos + i)],
                    size_t(planeWidth));
    readPos += n;
    total += n;
    return n;
}

int vd_jpeg_plane_reader::readRows(vd_image_container_base* src, int firstRow, int lumaRows) {
    if (!valid || !src || !src->isAllocated() || firstRow < 0 || lumaRows <= 0)
        return 0;
    int n = wantedRows(lumaRows);
    n = std::min(n, src->getHeight() - firstRow);
    n = std::min(n, int(rows.size()));
    if (n <= 0)
        return 0;
    uint8_t* planeData = nullptr;
    int planeStep = 0;
    const uint8_t* srcData = nullptr;
    int srcStep = 0;
    plane->lock(&planeData, &planeStep);
    src->lockConst(&srcData, &srcStep);
    // Copies the narrower of the two strides, so neither row is overrun.
    const size_t bytes = size_t(std::min(srcStep, planeStep));
    for (int i = 0; i < n; ++i)
        std::memcpy(planeData + ptrdiff_t(i) * planeStep,
                    srcData + ptrdiff_t(firstRow + i) * srcStep, bytes);
    src->unlock();
    plane->unlock();
    total += n;
    return n;
}
