// The slide fixtures made at build time by tools/make_slide_fixtures.py, their manifest, and
// the maker's pixel formula so that decoded tiles can be checked against their source.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/loader.h"
#include "core/stream.h"

namespace slide_fixtures {

// The LV_TEST_DATA environment variable wins over the build-time LV_TEST_DATA_DIR, which in turn
// wins over the relative tests/data. The slides are in that folder's slides subfolder, and the
// returned path ends with a slash so names can be appended directly.
inline std::string folder() {
    const char* base = std::getenv("LV_TEST_DATA");
#ifdef LV_TEST_DATA_DIR
    if (!base)
        base = LV_TEST_DATA_DIR;
#endif
    return std::string(base ? base : "tests/data") + "/slides/";
}

inline std::string path(const std::string& name) {
    return folder() + name;
}

inline std::vector<uint8_t> readFile(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    // Reads the whole file as bytes. A file that can't be opened gives an empty vector, because
    // the stream then yields nothing.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Holds one manifest line. An empty levels list marks a fixture the reader must refuse. scans and
// planes default to 1 when the line doesn't state them.
struct Facts {
    std::string name;
    int flavour = -1;
    std::vector<vd_size_pair> levels;
    vd_size_pair tile;
    int scans = 1;
    int planes = 1;
    int mag = -1;       // -1: not stated
    double mpp = -1.0;  // -1: not stated
};

inline vd_size_pair parseSize(const std::string& s) {
    // The text is split at its first x, so 1000x760 gives {1000, 760}. atoi turns a missing or
    // non-numeric part into 0.
    const size_t x = s.find('x');
    return {std::atoi(s.substr(0, x).c_str()), std::atoi(s.substr(x + 1).c_str())};
}

// Each line is a file name followed by key=value words. Keys it doesn't know are ignored, and a
// missing manifest gives an empty list.
inline std::vector<Facts> manifest() {
    std::vector<Facts> all;
    std::ifstream in(folder() + "manifest.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        Facts f;
        words >> f.name;
        std::string w;
        while (words >> w) {
            const size_t eq = w.find('=');
            const std::string key = w.substr(0, eq), value = w.substr(eq + 1);
            if (key == "flavour")
                f.flavour = std::atoi(value.c_str());
            else if (key == "levels") {
                std::istringstream list(value);
                std::string item;
                // A comma-separated list keeps its order and skips empty items, so a trailing
                // comma adds no level.
                while (std::getline(list, item, ','))
                    if (!item.empty())
                        f.levels.push_back(parseSize(item));
            } else if (key == "tile")
                f.tile = parseSize(value);
            else if (key == "scans")
                f.scans = std::atoi(value.c_str());
            else if (key == "planes")
                f.planes = std::atoi(value.c_str());
            else if (key == "mag")
                f.mag = std::atoi(value.c_str());
            else if (key == "mpp")
                f.mpp = std::atof(value.c_str());
        }
        all.push_back(f);
    }
    return all;
}

// The maker's source_image(width, height, seed) at one pixel.
inline void sourcePixel(int x, int y, int width, int height, int seed, uint8_t rgb[3]) {
    // Red rises across the width and green down the height, each reaching 255 at the last column
    // or row. For example, x 500 of width 1000 gives 500 * 255 / 999 = 127. A width or height of 1
    // divides by 1 instead of 0.
    rgb[0] = uint8_t(x * 255 / (width > 1 ? width - 1 : 1));
    rgb[1] = uint8_t(y * 255 / (height > 1 ? height - 1 : 1));
    // Blue alternates between 60 and 180 in cells 37 pixels wide and 29 high. The seed flips which
    // cells are which, so fixtures made with different seeds differ in blue.
    rgb[2] = uint8_t(((x / 37 + y / 29 + seed) % 2) * 120 + 60);
}

inline vd_ptr<vd_stream> openFile(const std::string& file) {
    vd_ptr<vd_stream> s;
    // If openReadStream fails, the returned pointer stays empty, and callers check it.
    openReadStream(file, &s);
    return s;
}

inline vd_ptr<vd_stream> memoryFile(const std::vector<uint8_t>& bytes) {
    vd_ptr<vd_stream> s;
    // The memory stream is made over bytes.data(), so the vector is passed in by the caller and is
    // not a local of this helper.
    createMemoryStream(bytes.data(), bytes.size(), &s);
    return s;
}

}  // namespace slide_fixtures
