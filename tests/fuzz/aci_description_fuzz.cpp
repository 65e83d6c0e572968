// Feeds arbitrary bytes through the mosaic reader as a description: lines, layers, names
// and numbers, entry images opened by extension, the mosaic's extent and tile index, then
// the first tiles composed. The description is written beside a few small files the
// entries can name, made once per process: a.png and c.bmp are images, b.jpg and d.tif
// only carry those names.
// Seeds: any short description, e.g. "a.png 0 0\nb.jpg 100 300\nlayer\nc.bmp 9 9\n"; an
// image placed far out, "a.png 0 0\na.png 0 2147483000\n"; a stack of one image many
// times at one place, "a.png 0 0\n" repeated; and a stack a pixel apart each,
// "a.png 0 0\na.png 0 1\na.png 0 2\n" and on.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "codecs/png_encode.h"
#include "core/imagecontainer.h"
#include "core/stream.h"
#include "readers/aci/aci_reader.h"

namespace {

std::string folder() {
    static const std::string path = [] {
        const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                          ("lv-aci-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        imageContainer c;
        c.create(kPixelRGB, 40, 30, true);
        c.fill(90);
        for (const char* name : {"a.png", "d.tif"}) {
            vd_ptr<vd_stream> s;
            if (createFileStream(dir / name, &s) == kStreamOk && s) {
                encodePNGContainer(&c, s.get());
                s->close();
            }
        }
        // A 2 x 2 bitmap and a file that only looks like a JPEG by name.
        const unsigned char bmp[] = {'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0,
                                     2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0, 16, 0, 0, 0,
                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};
        std::ofstream(dir / "c.bmp", std::ios::binary).write(reinterpret_cast<const char*>(bmp), sizeof bmp);
        std::ofstream(dir / "b.jpg", std::ios::binary) << "not a jpeg";
        return dir.string();
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = folder() + "/m.aci";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    vd_ptr<ACITileLoader> loader;
    if (!openACITileLoader(path, &loader))
        return 0;
    vd_size_pair grid;
    loader->getLevelTileCounts(&grid, 0, 0);
    for (int y = 0; y < grid.height && y < 2; ++y)
        for (int x = 0; x < grid.width && x < 2; ++x) {
            imageContainer tile;
            loader->loadTile(x, y, 0, 0, &tile, kPixelRGB);
        }
    return 0;
}
