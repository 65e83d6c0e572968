// The LZW tile coder on a 256-pixel RGB photo tile after the horizontal predictor, both
// ways, beside libtiff decoding the same stored tile from a one-tile file.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

#include "codecs/tiff_lzw.h"

namespace {

// A tile row holds 256 pixels of 3 bytes, so kRowBytes is 768 and a whole tile is 768 × 256 =
// 196608 bytes.
constexpr int kSide = 256, kSamples = 3;
constexpr size_t kRowBytes = size_t(kSide) * kSamples;

// Each sample is 128 plus up to ±80 of smooth wave plus a ripple of 0 to 8, so values stay between
// 48 and 216 and never wrap in the uint8_t cast.
std::vector<uint8_t> photoTile() {
    std::vector<uint8_t> px(kRowBytes * kSide);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
            for (int c = 0; c < kSamples; ++c)
                px[size_t(y) * kRowBytes + size_t(x) * kSamples + size_t(c)] = uint8_t(
                    128 + 80 * std::sin(x * 0.05 + c) * std::cos(y * 0.03) + ((x * 7 + y * 13 + c) % 9));
    // The horizontal predictor runs row by row, so each row is differenced on its own, and the
    // returned bytes are what the LZW coder sees in a predictor-2 tile.
    for (int y = 0; y < kSide; ++y)
        tiffPredictorEncode8(px.data() + size_t(y) * kRowBytes, kRowBytes, kSamples);
    return px;
}

// The bytes are copied out because encodedBytes() points into the coder, which goes away when this
// function returns.
std::vector<uint8_t> encoded(const std::vector<uint8_t>& px) {
    vd_lzw_coder coder;
    size_t n = 0;
    // Buffers are reserved for the input size before each encode, the same order the timed loop
    // keeps.
    coder.lzwReserveBuffers(px.size());
    coder.lzwEncodeAndPack(px.size(), px.data(), &n);
    return {coder.encodedBytes(), coder.encodedBytes() + n};
}

}  // namespace

// One coder is reused across iterations, so the timing covers the reserve call and the encode but
// not constructing the coder.
static void BM_LzwEncodeTile(benchmark::State& state) {
    const auto px = photoTile();
    vd_lzw_coder coder;
    for (auto _ : state) {
        size_t n = 0;
        coder.lzwReserveBuffers(px.size());
        coder.lzwEncodeAndPack(px.size(), px.data(), &n);
        benchmark::DoNotOptimize(n);
    }
    // Throughput counts uncompressed tile bytes, so encode and decode rates compare directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(px.size()));
    // The ratio comes from one extra untimed encode, as compressed size over raw size. For
    // example, a value of 0.4 means the stream is 40% of the tile.
    state.counters["ratio"] = double(encoded(px).size()) / double(px.size());
}
BENCHMARK(BM_LzwEncodeTile);

// The stream is built once outside the loop. Each iteration re-initialises the decoder, decodes
// all 256 rows and undoes the predictor, so the timing matches the libtiff read, which also
// reverses the predictor.
static void BM_LzwDecodeTile(benchmark::State& state) {
    const auto px = photoTile();
    const auto stream = encoded(px);
    vd_lzw_coder coder;
    for (auto _ : state) {
        coder.lzwDecoderInit(px.size());
        coder.lzwDecodeTile(stream.data(), stream.size(), kSide, kRowBytes);
        for (int y = 0; y < kSide; ++y)
            tiffPredictorDecode8(coder.decodedBytes() + size_t(y) * kRowBytes, kRowBytes, kSamples);
        benchmark::DoNotOptimize(coder.decodedBytes());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(px.size()));
}
BENCHMARK(BM_LzwDecodeTile);

// libtiff reads the same stored bytes (predictor undone by the library) from a cached file.
static void BM_LibtiffDecodeTile(benchmark::State& state) {
    const auto px = photoTile();
    const auto stream = encoded(px);
    // mkstemp replaces the XXXXXX suffix and creates the file. The descriptor is closed straight
    // away because libtiff reopens the file by its path.
    char path[] = "/tmp/lv-lzw-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    close(fd);
    TIFF* tif = TIFFOpen(path, "w");
    // The tags describe one 256 × 256 RGB tile with 8-bit samples, LZW compression and the
    // horizontal predictor, so reading it makes libtiff run both LZW decoding and predictor
    // reversal.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(kSide));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(kSide));
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, uint32_t(kSide));
    TIFFSetField(tif, TIFFTAG_TILELENGTH, uint32_t(kSide));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, kSamples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    // The raw tile write stores the stream exactly as this coder produced it, so libtiff decodes
    // the same bytes as BM_LzwDecodeTile.
    TIFFWriteRawTile(tif, 0, const_cast<uint8_t*>(stream.data()), tmsize_t(stream.size()));
    TIFFClose(tif);
    tif = TIFFOpen(path, "r");
    std::vector<uint8_t> out(px.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(TIFFReadEncodedTile(tif, 0, out.data(), tmsize_t(out.size())));
    TIFFClose(tif);
    // The temporary file is deleted only after the reading handle is closed.
    std::remove(path);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(px.size()));
}
BENCHMARK(BM_LibtiffDecodeTile);

BENCHMARK_MAIN();
