// Mosaic descriptions and their entry images, made by the tests in a scratch folder: JPEG
// (libjpeg), PNG (libpng, RGB or grey), 24-bit bitmaps written by hand, and TIFF files tiled
// or striped (libtiff). Each image is also kept as the RGB pixels a decoder must give, so a
// reference mosaic can be painted independently of the reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "codecs/png_encode.h"
#include "core/imagecontainer.h"
#include "core/stream.h"
#include "support/jpeg_fixtures.h"
#include "support/tiff_fixtures.h"

namespace aci_fixtures {

namespace fs = std::filesystem;

// Packed RGB rows.
struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};

// A colour field of its own for every seed, with texture, so misplaced pieces show.
inline Pixels pattern(int width, int height, int seed) {
    Pixels p{width, height, std::vector<uint8_t>(size_t(width) * height * 3)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* o = &p.rgb[(size_t(y) * width + x) * 3];
            o[0] = uint8_t(x * 3 + seed * 40);
            o[1] = uint8_t(y * 5 + seed * 70);
            o[2] = uint8_t(((x / 8 + y / 8 + seed) % 2) * 100 + 40);
        }
    return p;
}

class Folder {
public:
    Folder() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("lv-aci-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

    void write(const std::string& name, const std::string& bytes) const {
        fs::create_directories((path_ / name).parent_path());
        std::ofstream(path_ / name, std::ios::binary) << bytes;
    }
    void write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        write(name, std::string(bytes.begin(), bytes.end()));
    }

    // Writes the image in the format its extension names (".jpg", ".png", ".bmp", ".tif";
    // "grey.png" names a greyscale PNG, "strips.tif" a striped TIFF) and returns the
    // pixels a decoder gives back.
    Pixels image(const std::string& name, const Pixels& p) const {
        const std::string ext = fs::path(name).extension().string();
        if (ext == ".jpg") {
            lv_test::JpegSpec spec;
            spec.width = p.width;
            spec.height = p.height;
            spec.quality = 90;
            const std::vector<uint8_t> bytes = lv_test::makeJpeg(spec, &p.rgb);
            write(name, bytes);
            Pixels decoded{p.width, p.height, lv_test::decodeJpeg(bytes, JCS_RGB)};
            return decoded;
        }
        if (ext == ".png") {
            const bool grey = name.find("grey") != std::string::npos;
            imageContainer c;
            c.create(grey ? kPixelGrey : kPixelRGB, p.width, p.height, true);
            uint8_t* data = nullptr;
            int step = 0;
            c.lock(&data, &step);
            Pixels out = p;
            for (int y = 0; y < p.height; ++y)
                for (int x = 0; x < p.width; ++x) {
                    const uint8_t* s = &p.rgb[(size_t(y) * p.width + x) * 3];
                    uint8_t* o = &out.rgb[(size_t(y) * p.width + x) * 3];
                    if (grey) {
                        data[size_t(y) * step + x] = s[1];
                        o[0] = o[1] = o[2] = s[1];
                    } else {
                        std::copy(s, s + 3, data + size_t(y) * step + size_t(x) * 3);
                    }
                }
            c.unlock();
            fs::create_directories((path_ / name).parent_path());
            vd_ptr<vd_stream> stream;
            createFileStream(path_ / name, &stream);
            encodePNGContainer(&c, stream.get());
            stream->close();
            return out;
        }
        if (ext == ".bmp") {
            const int rowBytes = (p.width * 3 + 3) / 4 * 4;
            std::vector<uint8_t> b(54 + size_t(rowBytes) * p.height, 0);
            auto put = [&b](size_t at, uint32_t v, int n) {
                for (int i = 0; i < n; ++i)
                    b[at + size_t(i)] = uint8_t(v >> (8 * i));
            };
            b[0] = 'B';
            b[1] = 'M';
            put(2, uint32_t(b.size()), 4);
            put(10, 54, 4);
            put(14, 40, 4);
            put(18, uint32_t(p.width), 4);
            put(22, uint32_t(p.height), 4);
            put(26, 1, 2);
            put(28, 24, 2);
            for (int y = 0; y < p.height; ++y)
                for (int x = 0; x < p.width; ++x) {
                    const uint8_t* s = &p.rgb[(size_t(y) * p.width + x) * 3];
                    uint8_t* o = &b[54 + size_t(p.height - 1 - y) * rowBytes + size_t(x) * 3];
                    o[0] = s[2];
                    o[1] = s[1];
                    o[2] = s[0];
                }
            write(name, b);
            return p;
        }
        // TIFF, uncompressed: tiled unless the name says strips.
        lv_test::TiffPage page;
        page.width = p.width;
        page.height = p.height;
        page.pixels = p.rgb;
        if (name.find("strips") == std::string::npos) {
            page.tileWidth = 64;
            page.tileHeight = 64;
        }
        fs::create_directories((path_ / name).parent_path());
        lv_test::writeTiff(file(name), {page});
        return p;
    }

private:
    fs::path path_;
};

}  // namespace aci_fixtures
