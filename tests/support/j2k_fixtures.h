// JPEG 2000 fixtures made by the tests: images of known samples encoded with opj_compress
// (raw input, so any precision, sign and sub-sampling), and the reference decodes of
// opj_decompress to compare against.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace j2kfix {

// An image as components of samples on their own (sub-sampled) grids.
struct Image {
    int width = 0;
    int height = 0;
    int bits = 8;
    bool isSigned = false;
    struct Component {
        int dx = 1, dy = 1;
        int width = 0, height = 0;
        std::vector<int32_t> samples;
    };
    std::vector<Component> components;
};

// A smooth pattern with some detail, different in every component, within the precision.
Image pattern(int width, int height, int components, int bits = 8, bool isSigned = false,
              const std::vector<std::pair<int, int>>& subsampling = {});
// RGB pixels (interleaved) as Y, Cb, Cr components, chroma averaged over dx x dy.
Image ycbcrFromRGB(const std::vector<uint8_t>& rgb, int width, int height, int dx, int dy);
// Interleaved RGB of a smooth pattern.
std::vector<uint8_t> smoothRGB(int width, int height);

// The image encoded by opj_compress with the given options ("-t 64,64 -n 3 ..."); ext
// ".j2k" gives a bare codestream, ".jp2" a JP2 file. Fails the test and returns nothing
// when the tool fails.
std::vector<uint8_t> compress(const Image& image, const std::string& options,
                              const std::string& ext = ".j2k");

// A component as opj_decompress writes it to a little-endian raw file: one or two bytes a
// sample by precision, each sample masked to its precision.
struct Plane {
    uint32_t width = 0, height = 0;
    int precision = 8;
    std::vector<int32_t> samples;
};
// opj_decompress of the bytes (tile -1: the whole image) at the reduction; the planes' sizes
// and precisions must be known to read its raw output back. Empty on failure.
std::vector<std::vector<int32_t>> decompress(const std::vector<uint8_t>& bytes,
                                             const std::string& ext, int tile, int reduction,
                                             const std::vector<Plane>& shapes);

// A sample masked as opj_decompress's raw output masks it.
inline int32_t masked(int32_t v, int precision) {
    return precision >= 32 ? v : int32_t(uint32_t(v) & ((uint32_t(1) << precision) - 1));
}

std::vector<uint8_t> readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
// A fresh folder under the temporary folder, removed by the caller (or left on failure).
std::filesystem::path scratchFolder(const std::string& prefix);

// Finds the first marker (two bytes) of a codestream at or after from; npos when none.
size_t findMarker(const std::vector<uint8_t>& cs, uint16_t marker, size_t from = 0);

}  // namespace j2kfix
