// Small builders of tiles with known pixels for the tile and quad tests.
#pragma once

#include <cstdint>
#include <functional>

#include "core/imagecontainer.h"
#include "engine/zoom_tile.h"

namespace tiletest {

using PixelFn = std::function<int(int x, int y, int channel)>;

// A tile at (x, y, z) with a w x h buffer of the given type filled by fn.
inline vd_tile_ptr makeTile(int type, int w, int h, int x, int y, int z, const PixelFn& fn) {
    vd_tile_ptr tile;
    if (type == kPixelRGB48)
        createZoomTile16(&tile);
    else
        createZoomTile(&tile);
    vd_container_ptr c;
    tile->getContainer(&c, type);
    c->create(type, w, h, false);
    uint8_t* data = nullptr;
    int step = 0;
    c->lock(&data, &step);
    const int ch = pixelTypeChannels(type);
    for (int yy = 0; yy < h; ++yy)
        for (int xx = 0; xx < w; ++xx)
            for (int k = 0; k < ch; ++k) {
                const int v = fn(xx, yy, k);
                if (pixelTypeBits(type) == 16)
                    reinterpret_cast<uint16_t*>(data + yy * step)[xx * ch + k] = uint16_t(v);
                else
                    data[yy * step + xx * ch + k] = uint8_t(v);
            }
    c->unlock();
    tile->setContainer(c);
    tile->setPosition(x, y, z);
    return tile;
}

inline vd_container_ptr makePlane(int type, int w, int h, const PixelFn& fn) {
    vd_container_ptr c;
    createImageContainer(&c);
    c->create(type, w, h, false);
    uint8_t* data = nullptr;
    int step = 0;
    c->lock(&data, &step);
    for (int yy = 0; yy < h; ++yy)
        for (int xx = 0; xx < w; ++xx)
            data[yy * step + xx] = uint8_t(fn(xx, yy, type));
    c->unlock();
    return c;
}

// A YCbCr tile whose Y plane is w x h and whose chroma planes follow the mode.
inline vd_tile_ptr makeYCbCrTile(int w, int h, int mode, int x, int y, int z, const PixelFn& fn) {
    vd_tile_ptr tile;
    createZoomTileYCbCr(&tile);
    tile->setSubsampling(mode);
    const vd_size c = chromaPlaneSize({w, h}, mode);
    tile->setContainer(makePlane(kPixelPlaneY, w, h, fn));
    tile->setContainer(makePlane(kPixelPlaneCb, c.width, c.height, fn));
    tile->setContainer(makePlane(kPixelPlaneCr, c.width, c.height, fn));
    tile->setPosition(x, y, z);
    return tile;
}

// Reads one sample of a buffer (8 or 16 bits) at visible position (x, y).
inline int sampleAt(vd_image_container_base* c, int x, int y, int channel = 0) {
    const uint8_t* data = nullptr;
    int step = 0;
    c->lockConst(&data, &step);
    const int ch = pixelTypeChannels(c->getType());
    int v = 0;
    if (pixelTypeBits(c->getType()) == 16)
        v = reinterpret_cast<const uint16_t*>(data + y * step)[x * ch + channel];
    else
        v = data[y * step + x * ch + channel];
    c->unlock();
    return v;
}

inline vd_container_ptr containerOf(vd_zoom_tile_base* tile, int type) {
    vd_container_ptr c;
    tile->getContainer(&c, type);
    return c;
}

}  // namespace tiletest
