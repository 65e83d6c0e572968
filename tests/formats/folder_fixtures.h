// Helpers of the pyramid-folder tests: a scratch folder per test, the set of files under a
// folder, and decoding a tile file to learn its pixel size.
#pragma once

#include <png.h>
#include <jpeglib.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/imagecontainer.h"
#include "platform/files.h"

namespace foldertest {

namespace fs = std::filesystem;

// A fresh folder in the temporary folder, removed with everything in it at the end.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (vd_platform::tempFolder() / "lvfolderXXXXXX").string();
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()))
            path_ = buf.data();
    }
    ~ScratchFolder() {
        std::error_code ec;
        if (!path_.empty())
            fs::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const fs::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

// Every file (not folder) under root, as paths relative to it with "/" separators.
inline std::set<std::string> filesUnder(const fs::path& root) {
    std::set<std::string> out;
    std::error_code ec;
    if (!fs::is_directory(root, ec))
        return out;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        if (!it->is_directory(ec))
            out.insert(fs::relative(it->path(), root, ec).generic_string());
    }
    return out;
}

inline std::vector<uint8_t> readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Decoded {
    bool ok = false;
    int width = 0;
    int height = 0;
    int components = 0;
    std::vector<uint8_t> pixels;  // interleaved, rows packed
};

namespace detail {
struct JpegError {
    jpeg_error_mgr pub;
    jmp_buf jump;
};
inline void jpegFail(j_common_ptr cinfo) {
    longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}
inline void jpegQuiet(j_common_ptr, int) {}
}  // namespace detail

// Decodes every scanline of a JPEG file; ok only when the whole stream decodes.
inline Decoded decodeJpeg(const std::vector<uint8_t>& bytes) {
    Decoded d;
    if (bytes.empty())
        return d;
    jpeg_decompress_struct cinfo;
    detail::JpegError err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = detail::jpegFail;
    err.pub.emit_message = detail::jpegQuiet;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return Decoded{};
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    d.width = static_cast<int>(cinfo.output_width);
    d.height = static_cast<int>(cinfo.output_height);
    d.components = cinfo.output_components;
    d.pixels.resize(size_t(d.width) * d.height * d.components);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW r = d.pixels.data() + size_t(cinfo.output_scanline) * d.width * d.components;
        jpeg_read_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    d.ok = true;
    return d;
}

inline Decoded decodePng(const std::vector<uint8_t>& bytes) {
    Decoded d;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (bytes.empty() || !png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return d;
    image.format = PNG_FORMAT_RGBA;
    d.width = static_cast<int>(image.width);
    d.height = static_cast<int>(image.height);
    d.components = 4;
    d.pixels.resize(PNG_IMAGE_SIZE(image));
    d.ok = png_image_finish_read(&image, nullptr, d.pixels.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return d;
}

inline Decoded decodeFile(const fs::path& path) {
    const std::vector<uint8_t> bytes = readBytes(path);
    return path.extension() == ".png" ? decodePng(bytes) : decodeJpeg(bytes);
}

struct Expected {
    std::set<std::string> files;
    std::map<std::string, vd_size> sizes;
    std::string properties;
    int baseLevel = 0;
};

// The layout worked out from the image size alone: levels halve down to one tile, tiles
// are numbered level 0 first and row by row, 256 to a group, edge tiles cut to the image.
inline Expected expectedPyramid(int w, int h, int tile, const std::string& ext) {
    std::vector<vd_size> levels{{w, h}};
    auto count = [tile](int side) { return (side + tile - 1) / tile; };
    while (count(levels.back().width) > 1 || count(levels.back().height) > 1)
        levels.push_back(
            {std::max(1, levels.back().width / 2), std::max(1, levels.back().height / 2)});
    Expected e;
    e.baseLevel = int(levels.size()) - 1;
    int64_t number = 0;
    for (int z = 0; z <= e.baseLevel; ++z) {
        const vd_size s = levels[e.baseLevel - z];
        for (int y = 0; y < count(s.height); ++y)
            for (int x = 0; x < count(s.width); ++x, ++number) {
                const std::string name = "TileGroup" + std::to_string(number / 256) + "/" +
                                         std::to_string(z) + "-" + std::to_string(x) + "-" +
                                         std::to_string(y) + ext;
                e.files.insert(name);
                e.sizes[name] = {std::min(tile, s.width - x * tile),
                                 std::min(tile, s.height - y * tile)};
            }
    }
    e.properties = "<IMAGE_PROPERTIES WIDTH=\"" + std::to_string(w) + "\" HEIGHT=\"" +
                   std::to_string(h) + "\" NUMTILES=\"" + std::to_string(number) +
                   "\" NUMIMAGES=\"1\" VERSION=\"1.8\" TILESIZE=\"" + std::to_string(tile) +
                   "\" />";
    return e;
}

// Runs body with the current directory switched to dir, restoring it afterwards.
template <typename F>
void inFolder(const fs::path& dir, F&& body) {
    std::error_code ec;
    const fs::path before = fs::current_path(ec);
    fs::current_path(dir, ec);
    body();
    fs::current_path(before, ec);
}

}  // namespace foldertest
