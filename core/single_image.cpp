/*
 * Holds the out-pointer answers of a file with one untiled image and no reduced levels. Each
 * getter copies the matching field into its out-pointer, and writes nothing when that pointer is
 * null.
 */
#include "core/single_image.h"

void vd_single_image_info::getLevelSizes(std::vector<vd_size_pair>* out) {
    if (out)
        *out = levelSizes;
}

void vd_single_image_info::getImageSize(vd_size_pair* out) {
    if (out)
        *out = {width, height};
}

void vd_single_image_info::getResolution(double* x, double* y) {
    if (x)
        *x = resolutionX;
    if (y)
        *y = resolutionY;
}

void vd_single_image_info::getPixelFormats(std::set<int>* out) {
    if (out)
        *out = pixelFormats;
}

// Untiled, so the tile size is always zero by zero.
void vd_single_image_info::getTileSize(vd_size_pair* out) {
    if (out)
        *out = {0, 0};
}

// There is only one image, so the image index is ignored.
void vd_single_image_strips::getImageSize(vd_size_pair* out, int image) {
    if (out)
        *out = {width_, height_};
}
