// The overlapping-tile files tools/make_slide_fixtures.py writes into its trestle/ folder:
// their manifest and the stitched pixels each must give.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "readers/trestle/trestle_reader.h"
#include "slide_fixtures.h"

namespace trestle_fixtures {

// Fixture paths are the shared fixture folder's value followed directly by "trestle/" and the file
// name.
inline std::string trestlePath(const std::string& name) {
    return slide_fixtures::folder() + "trestle/" + name;
}

// Each manifest line gives one fixture. A key missing from the line leaves its default here.
struct TrestleFacts {
    std::string name;
    bool accept = false;
    vd_size_pair out, tile, grid;
    int overlapX = 0, overlapY = 0;
    bool planes = false;
    int format = -1;
    bool exact = false;
    int seed = 0;
    // False when the tile offsets do not cover the declared grid: no pixels are expected.
    bool indexed = true;
};

// The first word of each line is the file name. Each later word is split at its first '='. Words
// with unknown keys are ignored.
inline std::vector<TrestleFacts> trestleManifest() {
    std::vector<TrestleFacts> all;
    // If the manifest cannot be opened, the first getline fails and the list comes back empty.
    std::ifstream in(trestlePath("manifest.txt"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        TrestleFacts f;
        words >> f.name;
        std::string w;
        while (words >> w) {
            const size_t eq = w.find('=');
            const std::string key = w.substr(0, eq), value = w.substr(eq + 1);
            // Flags are true only for the exact value "1". Any other value reads as false.
            if (key == "accept")
                f.accept = value == "1";
            else if (key == "out")
                f.out = slide_fixtures::parseSize(value);
            else if (key == "tile")
                f.tile = slide_fixtures::parseSize(value);
            else if (key == "grid")
                f.grid = slide_fixtures::parseSize(value);
            else if (key == "overlap")
                std::sscanf(value.c_str(), "%d,%d", &f.overlapX, &f.overlapY);
            else if (key == "planes")
                f.planes = value == "1";
            else if (key == "format")
                f.format = std::atoi(value.c_str());
            else if (key == "exact")
                f.exact = value == "1";
            else if (key == "seed")
                f.seed = std::atoi(value.c_str());
            else if (key == "indexed")
                f.indexed = value == "1";
        }
        // Every line is added, even a blank one. A blank line gives an unnamed entry with accept
        // false, so accepted() leaves it out.
        all.push_back(f);
    }
    return all;
}

// The files taken whose stitched pixels are known.
inline std::vector<TrestleFacts> accepted() {
    std::vector<TrestleFacts> out;
    for (const auto& f : trestleManifest())
        if (f.accept && f.indexed)
            out.push_back(f);
    return out;
}

// The returned pointer is empty when the file cannot be opened or the reader refuses it.
inline vd_ptr<vd_TrestleStripLoader> openTrestle(const std::string& file) {
    vd_ptr<vd_stream> stream = slide_fixtures::openFile(file);
    vd_ptr<vd_TrestleStripLoader> loader;
    if (stream)
        openTrestleStripLoader(stream.get(), &loader);
    return loader;
}

// The stitched pixels the maker expects, packed RGB rows.
inline std::vector<uint8_t> expectedPixels(const TrestleFacts& f) {
    // The last four characters of the name are replaced by ".rgb". For example, "t_odd.tif"
    // becomes "t_odd.rgb".
    return slide_fixtures::readFile(trestlePath(f.name.substr(0, f.name.size() - 4) + ".rgb"));
}

}  // namespace trestle_fixtures
