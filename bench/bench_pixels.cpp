// Hot pixel kernels of the pyramid: the 2:1 reduction of a merged quad and the
// conversion of a decoded 4:2:0 JPEG tile's planes to RGB, scalar against vectorised.
#include "core/imagecontainer.h"
#include "platform/pixels.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

// Fills every byte of each row up to the row step, padding included. The fixed seed means each run
// sees the same data.
vd_ptr<imageContainer> noiseContainer(int type, int w, int h, uint32_t seed) {
    vd_ptr<imageContainer> c;
    c.attach(newImageContainer());
    c->create(type, w, h, false);
    uint8_t* data = nullptr;
    int step = 0;
    c->lock(&data, &step);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < step; ++x)
            data[ptrdiff_t(y) * step + x] = uint8_t(rng());
    c->unlock();
    return c;
}

// Selects the process-wide pixel path from range(0) before the benchmark builds anything.
void setPath(const benchmark::State& state) {
    vd_platform::setPixelPath(state.range(0) ? vd_platform::PixelPath::vectorised
                                             : vd_platform::PixelPath::scalar);
}

// range(0): 0 scalar, 1 vectorised; range(1): resize code (2 linear, 4 cubic, 8 super).
void BM_HalveRgb512(benchmark::State& state) {
    setPath(state);
    // Each benchmark uses its own seed, so their inputs differ.
    auto src = noiseContainer(kPixelRGB, 512, 512, 1);
    vd_ptr<imageContainer> dst;
    dst.attach(newImageContainer());
    for (auto _ : state) {
        // Each pass resizes the whole 512×512 source to 256×256 into the same dst. dst gets its
        // size from this call rather than from an earlier create.
        if (!dst->resizeFrom(src.get(), 0, 0, 512, 512, 256, 256, int(state.range(1))))
            state.SkipWithError("resize failed");
        benchmark::ClobberMemory();
    }
    // The byte count is the source bytes per pass: 512 × 512 × 3.
    state.SetBytesProcessed(int64_t(state.iterations()) * 512 * 512 * 3);
    state.SetLabel(state.range(0) ? vd_platform::vectorTargetName() : "scalar");
}
BENCHMARK(BM_HalveRgb512)
    ->ArgsProduct({{0, 1}, {2, 4, 8}})
    ->ArgNames({"vec", "code"})
    ->Unit(benchmark::kMicrosecond);

// Lanczos and Catmull-Rom halvings as the quad reduction asks for them (factor 0.5).
void BM_HalveRgb512Factor(benchmark::State& state) {
    setPath(state);
    auto src = noiseContainer(kPixelRGB, 512, 512, 2);
    vd_ptr<imageContainer> dst;
    dst.attach(newImageContainer());
    dst->create(kPixelRGB, 256, 256, false);
    const vd_platform::ResampleKernel k =
        state.range(1) ? vd_platform::ResampleKernel{vd_platform::ResampleFilter::lanczos}
                       : vd_platform::ResampleKernel{vd_platform::ResampleFilter::cubic, 0.0, 0.5};
    const uint8_t* s = nullptr;
    uint8_t* d = nullptr;
    int ss = 0, ds = 0;
    // Both locks are taken once, outside the timed loop, so the timing covers only resample. They
    // are released after it.
    src->lockConst(&s, &ss);
    dst->lock(&d, &ds);
    for (auto _ : state) {
        // The scale is 0.5 on each axis, matching the half-size destination.
        vd_platform::resample({s, ss, 512, 512}, {d, ds, 256, 256}, 3, 8, k, 0.5, 0.5);
        benchmark::ClobberMemory();
    }
    src->unlock();
    dst->unlock();
    state.SetBytesProcessed(int64_t(state.iterations()) * 512 * 512 * 3);
    state.SetLabel(state.range(0) ? vd_platform::vectorTargetName() : "scalar");
}
BENCHMARK(BM_HalveRgb512Factor)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"vec", "lanczos"})
    ->Unit(benchmark::kMicrosecond);

void BM_Planes420ToRgb256(benchmark::State& state) {
    setPath(state);
    auto y = noiseContainer(kPixelPlaneY, 256, 256, 3);
    // The chroma planes are half the luma size in each direction, which is the 4:2:0 layout.
    auto cb = noiseContainer(kPixelPlaneCb, 128, 128, 4);
    auto cr = noiseContainer(kPixelPlaneCr, 128, 128, 5);
    vd_ptr<imageContainer> rgb;
    rgb.attach(newImageContainer());
    for (auto _ : state) {
        if (!rgb->fromYCbCrPlanes(y.get(), cb.get(), cr.get(), 4))
            state.SkipWithError("conversion failed");
        benchmark::ClobberMemory();
    }
    // The item count is the number of output pixels per pass.
    state.SetItemsProcessed(int64_t(state.iterations()) * 256 * 256);
    state.SetLabel(state.range(0) ? vd_platform::vectorTargetName() : "scalar");
}
BENCHMARK(BM_Planes420ToRgb256)->Arg(0)->Arg(1)->ArgName("vec")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
