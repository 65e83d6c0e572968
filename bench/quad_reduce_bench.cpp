// The hottest single-threaded step of a conversion: a quad of four 256 x 256 tiles merged
// and halved into one tile of the next level, per resample code, for RGB tiles and for
// 4:2:0 Y/Cb/Cr tiles; scalar against vectorised.
#include "engine/tile_quad.h"
#include "platform/pixels.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

vd_container_ptr noise(int type, int w, int h, std::mt19937& rng) {
    vd_container_ptr c;
    createImageContainer(&c);
    c->create(type, w, h, false);
    uint8_t* data = nullptr;
    int step = 0;
    c->lock(&data, &step);
    // Smooth with a little noise, like photographs: saturating extremes would flatter
    // nothing here, every kernel does the same work whatever the values.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < step; ++x)
            data[ptrdiff_t(y) * step + x] = uint8_t((x + 2 * y) / 3 + (rng() & 15));
    c->unlock();
    return c;
}

vd_tileQuad rgbQuad() {
    std::mt19937 rng(1);
    vd_tileQuad q;
    for (int i = 0; i < 4; ++i) {
        vd_tile_ptr t;
        createZoomTile(&t);
        t->setContainer(noise(kPixelRGB, 256, 256, rng));
        t->setPosition(i & 1, i >> 1, 5);
        q.addTile(t);
    }
    return q;
}

vd_tileQuad ycbcrQuad() {
    std::mt19937 rng(2);
    vd_tileQuad q;
    for (int i = 0; i < 4; ++i) {
        vd_tile_ptr t;
        createZoomTileYCbCr(&t);
        t->setSubsampling(kSubsampling420);
        t->setContainer(noise(kPixelPlaneY, 256, 256, rng));
        t->setContainer(noise(kPixelPlaneCb, 128, 128, rng));
        t->setContainer(noise(kPixelPlaneCr, 128, 128, rng));
        t->setPosition(i & 1, i >> 1, 5);
        q.addTile(t);
    }
    return q;
}

void setPath(const benchmark::State& state) {
    vd_platform::setPixelPath(state.range(0) ? vd_platform::PixelPath::vectorised
                                             : vd_platform::PixelPath::scalar);
}

// range(0): 0 scalar, 1 vectorised; range(1): resample code.
void BM_QuadRgb256(benchmark::State& state) {
    setPath(state);
    vd_tileQuad q = rgbQuad();
    for (auto _ : state) {
        vd_tile_ptr r;
        if (!q.createResult(&r, int(state.range(1)), false))
            state.SkipWithError("quad reduction failed");
        benchmark::DoNotOptimize(r.get());
    }
    state.SetItemsProcessed(state.iterations());
    vd_platform::setPixelPath(vd_platform::PixelPath::vectorised);
}

// The YCbCr reduction drops the quad's tiles, so each iteration refills a copy.
void BM_QuadYCbCr420_256(benchmark::State& state) {
    setPath(state);
    const vd_tileQuad source = ycbcrQuad();
    for (auto _ : state) {
        vd_tileQuad q = source;
        vd_tile_ptr r;
        if (!q.createResult(&r, int(state.range(1)), false))
            state.SkipWithError("quad reduction failed");
        benchmark::DoNotOptimize(r.get());
    }
    state.SetItemsProcessed(state.iterations());
    vd_platform::setPixelPath(vd_platform::PixelPath::vectorised);
}

void codes(benchmark::internal::Benchmark* b) {
    for (int path : {0, 1})
        for (int code = 1; code <= 8; ++code)
            b->Args({path, code});
}

}  // namespace

BENCHMARK(BM_QuadRgb256)->Apply(codes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QuadYCbCr420_256)->Apply(codes)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
