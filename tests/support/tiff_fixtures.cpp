#include "tiff_fixtures.h"

#include <random>
#include <tiffio.h>

namespace lv_test {

TempFile::TempFile(const std::string& name) {
    std::random_device rd;
    folder_ = std::filesystem::temp_directory_path() /
              ("lv-tiff-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(folder_);
    path_ = folder_ / name;
}

TempFile::~TempFile() {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

namespace {

TIFF* openForWriting(const TileSpec& spec, const std::string& path) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif)
        return nullptr;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(spec.width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(spec.height));
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, uint32_t(spec.width));
    TIFFSetField(tif, TIFFTAG_TILELENGTH, uint32_t(spec.height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(spec.bits));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(spec.samples));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                 spec.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    if (spec.samples == 4) {
        const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(spec.compression));
    if (spec.predictor != 1)
        TIFFSetField(tif, TIFFTAG_PREDICTOR, uint16_t(spec.predictor));
    return tif;
}

}  // namespace

std::vector<uint8_t> decodeRawTileWithLibtiff(const TileSpec& spec, const std::vector<uint8_t>& raw) {
    TempFile file("raw.tif");
    TIFF* tif = openForWriting(spec, file.str());
    if (!tif)
        return {};
    const bool written = TIFFWriteRawTile(tif, 0, const_cast<uint8_t*>(raw.data()),
                                          tmsize_t(raw.size())) == tmsize_t(raw.size());
    TIFFClose(tif);
    if (!written)
        return {};
    tif = TIFFOpen(file.str().c_str(), "r");
    if (!tif)
        return {};
    std::vector<uint8_t> out(size_t(TIFFTileSize(tif)));
    const tmsize_t got = TIFFReadEncodedTile(tif, 0, out.data(), tmsize_t(out.size()));
    TIFFClose(tif);
    if (got != tmsize_t(out.size()))
        return {};
    return out;
}

std::vector<uint8_t> encodeTileWithLibtiff(const TileSpec& spec, const std::vector<uint8_t>& pixels) {
    TempFile file("encoded.tif");
    TIFF* tif = openForWriting(spec, file.str());
    if (!tif)
        return {};
    std::vector<uint8_t> copy = pixels;  // the library may difference in place
    const bool written = TIFFWriteEncodedTile(tif, 0, copy.data(), tmsize_t(copy.size())) >= 0;
    TIFFClose(tif);
    if (!written)
        return {};
    tif = TIFFOpen(file.str().c_str(), "r");
    if (!tif)
        return {};
    uint64_t* counts = nullptr;
    std::vector<uint8_t> out;
    if (TIFFGetField(tif, TIFFTAG_TILEBYTECOUNTS, &counts) && counts) {
        out.resize(size_t(counts[0]));
        if (TIFFReadRawTile(tif, 0, out.data(), tmsize_t(out.size())) != tmsize_t(out.size()))
            out.clear();
    }
    TIFFClose(tif);
    return out;
}

std::vector<uint8_t> noiseBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out)
        b = uint8_t(rng() >> 24);
    return out;
}

std::vector<uint8_t> rampBytes(size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = uint8_t((i / 7 + (i % 3) * 40) & 0xFF);
    return out;
}

}  // namespace lv_test
