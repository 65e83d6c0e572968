/*
 * Builds RGB test images in memory and serves them as containers or as a one-level tile loader.
 * patternImage fills a packed buffer; containerOf and ImageTileLoader::loadTile both copy rows out
 * of it into a container's padded rows, one memcpy a row at the container's step.
 */
#include "image_sources.h"

#include <algorithm>
#include <cstring>

RgbImage patternImage(int width, int height, uint32_t seed) {
    RgbImage image{width, height, std::vector<uint8_t>(size_t(width) * height * 3)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = image.at(x, y);
            // Each channel mixes x, y and the seed differently and wraps modulo 256, so two seeds
            // give two different images.
            p[0] = uint8_t(x * 7 + y * 3 + seed);
            p[1] = uint8_t(y * 5 + (x >> 4) * 11 + seed * 3);
            p[2] = uint8_t((x ^ y) + (x * y) / 97 + seed * 7);
        }
    return image;
}

vd_ptr<vd_image_container_base> containerOf(const RgbImage& image, int x, int y, int width,
                                            int height) {
    vd_ptr<vd_image_container_base> c;
    if (!createImageContainer(&c) || !c->create(kPixelRGB, width, height, false))
        return nullptr;
    uint8_t* data = nullptr;
    int step = 0;
    c->lock(&data, &step);
    for (int r = 0; r < height; ++r)
        std::memcpy(data + ptrdiff_t(r) * step, image.at(x, y + r), size_t(width) * 3);
    c->unlock();
    return c;
}

bool ImageTileLoader::isValidTile(int x, int y, int level, vd_imageKey key) {
    return level == 0 && x >= 0 && y >= 0 && x * tile_ < image_.width &&
           y * tile_ < image_.height;
}

bool ImageTileLoader::loadTile(int x, int y, int level, vd_imageKey key, imageContainer* dst,
                               int pixelType) {
    if (!dst || pixelType != kPixelRGB || !isValidTile(x, y, level, key))
        return false;
    // Edge tiles are cut to the image: a 100-wide image with 64-pixel tiles gives column 1 a width
    // of 100 - 64 = 36.
    const int w = std::min(tile_, image_.width - x * tile_);
    const int h = std::min(tile_, image_.height - y * tile_);
    if (!dst->create(kPixelRGB, w, h, false))
        return false;
    uint8_t* data = nullptr;
    int step = 0;
    dst->lock(&data, &step);
    for (int r = 0; r < h; ++r)
        std::memcpy(data + ptrdiff_t(r) * step, image_.at(x * tile_, y * tile_ + r),
                    size_t(w) * 3);
    dst->unlock();
    return true;
}
