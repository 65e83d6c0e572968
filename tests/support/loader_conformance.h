// Conventions every tile reader shares, checked in one place so each reader's tests can
// run them on their own fixture: refused image keys, unknown levels answering 0, 0,
// tiles outside the grid, level 0 the largest, stock answers in range.
#pragma once

#include "core/loader.h"

struct TileLoaderConformance {
    vd_imageKey key = 0;         // a key the reader accepts
    vd_imageKey refusedKey = 1;  // single-image readers: scan bits not 0
    bool hasAssociatedImages = false;
    // Containers a tile read may fill; null passes null (the read must still refuse).
    imageContainer* dst = nullptr;
    imageContainer* yPlane = nullptr;
    imageContainer* cbPlane = nullptr;
    imageContainer* crPlane = nullptr;
    int pixelType = 4;
};

// Reports every breach as a non-fatal test failure.
void expectTileLoaderConformance(vd_tileloader_base* loader,
                                 const TileLoaderConformance& options = {});
