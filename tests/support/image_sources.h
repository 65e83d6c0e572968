// Sources over images held in memory, for tests that compare a conversion with the
// conversion of an image they built themselves (turned, assembled from pieces, ...).
#pragma once

#include <cstdint>
#include <vector>

#include "core/imagecontainer.h"
#include "core/loader.h"

// Packed RGB rows.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;

    uint8_t* at(int x, int y) { return &pixels[(size_t(y) * width + x) * 3]; }
    const uint8_t* at(int x, int y) const { return &pixels[(size_t(y) * width + x) * 3]; }
};

// A busy image: every pixel differs from its neighbours in every channel, so a pixel in
// the wrong place shows.
RgbImage patternImage(int width, int height, uint32_t seed);

// Copies the region (x, y, width, height) of image into a new RGB container.
vd_ptr<vd_image_container_base> containerOf(const RgbImage& image, int x, int y, int width,
                                            int height);

// Tiles of tile x tile cut from the image (edge tiles cut to it), one level, RGB.
// It may claim to hold YCbCr tiles, which it then still delivers as RGB only.
class ImageTileLoader : public vd_tileloader_base {
public:
    ImageTileLoader(RgbImage image, int tile) : image_(std::move(image)), tile_(tile) {}

    void getTileSize(vd_size_pair* out, vd_imageKey key) override { *out = {tile_, tile_}; }
    void getLevelSizes(std::vector<vd_size_pair>* out, vd_imageKey key) override {
        out->assign(1, {image_.width, image_.height});
    }
    int getPixelFormat(int level, vd_imageKey key) override { return kPixelRGB; }
    bool loadTile(int x, int y, int level, vd_imageKey key, imageContainer* dst,
                  int pixelType) override;
    bool isYCbCr(vd_imageKey key) override { return claimsYCbCr; }
    int getCompression(vd_imageKey key) override { return 1; }
    bool isValidTile(int x, int y, int level, vd_imageKey key) override;

    bool claimsYCbCr = false;

private:
    RgbImage image_;
    int tile_;
};
