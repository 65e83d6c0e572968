/*
 * Produces JPEG 2000 test data by running the opj_compress and opj_decompress command-line tools
 * on raw sample files in throwaway folders. pattern, smoothRGB and ycbcrFromRGB build sample
 * images; compress writes their components as one big-endian raw file, encodes it and returns the
 * output bytes; decompress decodes into little-endian raw and splits that into planes by the
 * shapes it is given. Each tool run gets its own scratch folder, removed once the output is read.
 */
#include "j2k_fixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;

namespace j2kfix {

std::vector<uint8_t> readFile(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

fs::path scratchFolder(const std::string& prefix) {
    // The process id and a per-process counter keep folders apart across test processes and across
    // calls in one process: prefix-pid-0, then prefix-pid-1.
    static std::atomic<int> serial{0};
    const fs::path p = fs::temp_directory_path() /
                       (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    fs::create_directories(p);
    return p;
}

Image pattern(int width, int height, int components, int bits, bool isSigned,
              const std::vector<std::pair<int, int>>& subsampling) {
    Image im;
    im.width = width;
    im.height = height;
    im.bits = bits;
    im.isSigned = isSigned;
    // Samples are made in [0, 2^bits - 1] and then shifted by low, so signed 8-bit components end
    // up in [-128, 127].
    const int64_t range = int64_t(1) << bits;
    const int64_t low = isSigned ? -(range / 2) : 0;
    for (int c = 0; c < components; ++c) {
        Image::Component comp;
        if (size_t(c) < subsampling.size()) {
            comp.dx = subsampling[size_t(c)].first;
            comp.dy = subsampling[size_t(c)].second;
        }
        // Component grids round up: width 100 with dx 3 gives 34 columns.
        comp.width = (width + comp.dx - 1) / comp.dx;
        comp.height = (height + comp.dy - 1) / comp.dy;
        comp.samples.resize(size_t(comp.width) * size_t(comp.height));
        for (int y = 0; y < comp.height; ++y)
            for (int x = 0; x < comp.width; ++x) {
                const double smooth = 0.5 + 0.35 * std::sin((x + 13 * c) * 0.05) *
                                                std::cos((y + 7 * c) * 0.04);
                // A 4-bit value from a multiplicative mix of x, y and c; minus 8 it adds detail in
                // [-8, 7] to the smooth term, which lies between 0.15 and 0.85 of the range.
                const int detail = ((x * 31 + y * 17 + c * 101) * 2654435761u >> 24) & 15;
                int64_t v = int64_t(smooth * double(range - 1)) + detail - 8;
                v = std::clamp<int64_t>(v, 0, range - 1) + low;
                comp.samples[size_t(y) * size_t(comp.width) + size_t(x)] = int32_t(v);
            }
        im.components.push_back(std::move(comp));
    }
    return im;
}

std::vector<uint8_t> smoothRGB(int width, int height) {
    std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                // The sine keeps values between 28 and 228, so no channel reaches 0 or 255.
                const double v = 128 + 100 * std::sin((x + 40 * c) * 0.02 + (y - 30 * c) * 0.015);
                rgb[(size_t(y) * size_t(width) + size_t(x)) * 3 + size_t(c)] = uint8_t(std::lround(v));
            }
    return rgb;
}

Image ycbcrFromRGB(const std::vector<uint8_t>& rgb, int width, int height, int dx, int dy) {
    Image im;
    im.width = width;
    im.height = height;
    std::vector<double> planes[3];
    for (auto& p : planes)
        p.resize(size_t(width) * size_t(height));
    for (size_t i = 0; i < planes[0].size(); ++i) {
        const double r = rgb[i * 3], g = rgb[i * 3 + 1], b = rgb[i * 3 + 2];
        planes[0][i] = 0.299 * r + 0.587 * g + 0.114 * b;
        planes[1][i] = -0.168736 * r - 0.331264 * g + 0.5 * b + 128;
        planes[2][i] = 0.5 * r - 0.418688 * g - 0.081312 * b + 128;
    }
    for (int c = 0; c < 3; ++c) {
        Image::Component comp;
        // Luma (c 0) is never sub-sampled; dx and dy apply to the two chroma components only.
        comp.dx = c ? dx : 1;
        comp.dy = c ? dy : 1;
        comp.width = (width + comp.dx - 1) / comp.dx;
        comp.height = (height + comp.dy - 1) / comp.dy;
        for (int y = 0; y < comp.height; ++y)
            for (int x = 0; x < comp.width; ++x) {
                double sum = 0;
                int n = 0;
                for (int j = 0; j < comp.dy; ++j)
                    for (int i = 0; i < comp.dx; ++i) {
                        // At the right and bottom edges the last column or row is reused, so each
                        // average still divides by dx * dy: width 5 with dx 2 averages pixel 4
                        // with itself in column 2.
                        const int px = std::min(x * comp.dx + i, width - 1);
                        const int py = std::min(y * comp.dy + j, height - 1);
                        sum += planes[c][size_t(py) * size_t(width) + size_t(px)];
                        ++n;
                    }
                comp.samples.push_back(int32_t(std::clamp(std::lround(sum / n), 0L, 255L)));
            }
        im.components.push_back(std::move(comp));
    }
    return im;
}

std::vector<uint8_t> compress(const Image& image, const std::string& options,
                              const std::string& ext) {
    const fs::path dir = scratchFolder("lv-j2k");
    std::vector<uint8_t> raw;
    for (const Image::Component& c : image.components)
        for (int32_t v : c.samples) {
            // Big-endian raw input: one byte a sample up to 8 bits, two above.
            const uint32_t u = uint32_t(v);
            // Signed samples go out as two's complement through the cast to unsigned, keeping the
            // low one or two bytes.
            if (image.bits > 8)
                raw.push_back(uint8_t(u >> 8));
            raw.push_back(uint8_t(u));
        }
    writeFile(dir / "in.raw", raw);
    // The -F argument describes the raw file; three 8-bit unsigned components of 64 x 48 with
    // halved chroma give -F 64,48,3,8,u@1x1:2x2:2x2.
    std::string format = "-F " + std::to_string(image.width) + "," + std::to_string(image.height) +
                         "," + std::to_string(image.components.size()) + "," +
                         std::to_string(image.bits) + "," + (image.isSigned ? "s" : "u");
    for (size_t i = 0; i < image.components.size(); ++i)
        format += (i ? ":" : "@") + std::to_string(image.components[i].dx) + "x" +
                  std::to_string(image.components[i].dy);
    const fs::path out = dir / ("out" + ext);
    const std::string cmd = "opj_compress -i '" + (dir / "in.raw").string() + "' -o '" +
                            out.string() + "' " + format + " " + options + " >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    // The folder is removed before the expectations run, so a failed encode leaves no files behind
    // and returns an empty vector.
    std::vector<uint8_t> bytes = rc == 0 ? readFile(out) : std::vector<uint8_t>{};
    fs::remove_all(dir);
    EXPECT_EQ(rc, 0) << cmd;
    EXPECT_FALSE(bytes.empty()) << cmd;
    return bytes;
}

std::vector<std::vector<int32_t>> decompress(const std::vector<uint8_t>& bytes,
                                             const std::string& ext, int tile, int reduction,
                                             const std::vector<Plane>& shapes) {
    const fs::path dir = scratchFolder("lv-j2k");
    writeFile(dir / ("in" + ext), bytes);
    std::string cmd = "opj_decompress -i '" + (dir / ("in" + ext)).string() + "' -o '" +
                      (dir / "out.rawl").string() + "' -r " + std::to_string(reduction);
    if (tile >= 0)
        cmd += " -t " + std::to_string(tile);
    cmd += " >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    const std::vector<uint8_t> raw = readFile(dir / "out.rawl");
    fs::remove_all(dir);
    if (rc != 0)
        return {};
    std::vector<std::vector<int32_t>> planes;
    size_t at = 0;
    for (const Plane& s : shapes) {
        const size_t n = size_t(s.width) * s.height;
        const size_t bytesPer = s.precision > 8 ? 2 : 1;
        // Planes are taken in the order of shapes; a short file, or leftover bytes found after the
        // loop, make the whole result empty. One 64 x 64 plane of precision 12 needs exactly 8192
        // bytes.
        if (at + n * bytesPer > raw.size())
            return {};
        std::vector<int32_t> p(n);
        for (size_t i = 0; i < n; ++i, at += bytesPer)
            p[i] = bytesPer == 2 ? int32_t(raw[at] | raw[at + 1] << 8) : int32_t(raw[at]);
        planes.push_back(std::move(p));
    }
    if (at != raw.size())
        return {};
    return planes;
}

size_t findMarker(const std::vector<uint8_t>& cs, uint16_t marker, size_t from) {
    // Scans every byte pair without regard to segment lengths, so a match may fall inside a
    // segment body or entropy-coded data.
    for (size_t i = from; i + 1 < cs.size(); ++i)
        if (cs[i] == (marker >> 8) && cs[i + 1] == (marker & 0xFF))
            return i;
    return std::string::npos;
}

}  // namespace j2kfix
