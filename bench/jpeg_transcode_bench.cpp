// DCT-domain work on 256x256 4:2:0 tiles: a 2x2 merge, a halving split and a quarter turn,
// with the decoder (and its codec objects) kept across operations against a new decoder
// per operation; and an edge tile of the right column cut to 64 x 256 and padded back to the
// whole tile, as an LVX file stores it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>
#include <vector>

#include "codecs/jpeg_tile_decoder.h"
#include "core/output.h"

namespace {

// Encodes a 256x256 RGB tile at quality 85 with libjpeg's defaults, which give 4:2:0 chroma; the
// seed shifts the horizontal phase by 37 pixels per step, so tiles 1 to 4 differ.
std::vector<uint8_t> encodeTile(int seed) {
    const int side = 256;
    std::vector<uint8_t> px(size_t(side) * side * 3);
    // Samples stay within 28 to 228, since the product of sine and cosine lies in [-1, 1].
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            for (int c = 0; c < 3; ++c)
                px[(size_t(y) * side + x) * 3 + c] = uint8_t(
                    128 + 100 * std::sin((x + seed * 37) * 0.05 + c) * std::cos(y * 0.07 - c));
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // jpeg_mem_dest allocates the output buffer with malloc and grows it as needed; it is copied
    // out and freed at the end.
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = c.image_height = side;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 85, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = px.data() + size_t(c.next_scanline) * side * 3;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<uint8_t> out(buf, buf + size);
    std::free(buf);
    return out;
}

// Wraps the encoded bytes in a JPEG raw tile. Encoding happens here, outside the timed loops.
vd_ptr<vd_raw_tile> tile(int seed) {
    const auto bytes = encodeTile(seed);
    vd_ptr<vd_raw_tile> t;
    createRawTile(&t);
    t->allocate(uint32_t(bytes.size()), 256, 256);
    std::memcpy(t->getData(), bytes.data(), bytes.size());
    t->setType(kCompressionJpeg);
    return t;
}

vd_ptr<vd_TIFFJPEGTileDecoder> newDecoder() {
    vd_ptr<vd_TIFFJPEGTileDecoder> d;
    d.attach(createTIFFJPEGTileDecoder());
    return d;
}

// With kReuse false, a new decoder is created on every iteration, so decoder creation is timed
// along with the merge.
template <bool kReuse>
void Merge(benchmark::State& state) {
    auto a = tile(1), b = tile(2), c = tile(3), d = tile(4);
    auto dec = newDecoder();
    for (auto _ : state) {
        if (!kReuse)
            dec = newDecoder();
        vd_ptr<vd_raw_tile> out;
        if (!dec->mergeRawTiles(a, b, c, d, &out))
            state.SkipWithError("merge failed");
        // Keeps the compiler from discarding the result as unused.
        benchmark::DoNotOptimize(out.get());
    }
}

template <bool kReuse>
void SplitTopBottom(benchmark::State& state) {
    auto a = tile(1);
    auto dec = newDecoder();
    for (auto _ : state) {
        if (!kReuse)
            dec = newDecoder();
        vd_ptr<vd_raw_tile> top, bottom;
        if (!dec->splitRawTileTopBottom(a, &top, &bottom))
            state.SkipWithError("split failed");
        benchmark::DoNotOptimize(top.get());
    }
}

// Only the reused decoder is measured here.
void Rotate90(benchmark::State& state) {
    auto a = tile(1);
    auto dec = newDecoder();
    for (auto _ : state) {
        vd_ptr<vd_raw_tile> out;
        if (!dec->rotateRawTile(a, 0, &out))
            state.SkipWithError("rotation failed");
        benchmark::DoNotOptimize(out.get());
    }
}

void PadEdgeTile(benchmark::State& state) {
    auto dec = newDecoder();
    vd_ptr<vd_raw_tile> cut;
    // The crop to 64 x 256 runs once, before the loop, so only the padding back to 256 x 256 is
    // timed. If the crop fails, the benchmark returns without entering its loop.
    if (!dec->reencodeRawTile(tile(1), &cut, 64, 256)) {
        state.SkipWithError("crop failed");
        return;
    }
    for (auto _ : state) {
        vd_ptr<vd_raw_tile> out;
        if (!dec->padRawTile(cut, &out, 256, 256))
            state.SkipWithError("pad failed");
        benchmark::DoNotOptimize(out.get());
    }
}

}  // namespace

// Names each template instance by whether it reuses the decoder.
BENCHMARK(Merge<true>)->Name("Merge2x2/reused_decoder");
BENCHMARK(Merge<false>)->Name("Merge2x2/new_decoder");
BENCHMARK(SplitTopBottom<true>)->Name("SplitTopBottom/reused_decoder");
BENCHMARK(SplitTopBottom<false>)->Name("SplitTopBottom/new_decoder");
BENCHMARK(Rotate90);
BENCHMARK(PadEdgeTile);

// Supplies main, which reads the --benchmark flags and runs every registered benchmark.
BENCHMARK_MAIN();
