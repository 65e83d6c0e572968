// Chroma box down-sampling of a 512x512 plane (a 4:4:4 tile saved as 4:2:0 or 4:2:2),
// scalar reference against the vectorised form.
#include "platform/chroma_downsample.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// The plane is square: 512 × 512 source bytes per pass.
constexpr size_t kSide = 512;

template <auto Fn, bool kHalveRows>
void run(benchmark::State& state) {
    std::vector<uint8_t> src(kSide * kSide);
    // The plane holds a fixed, non-constant pattern, so every run converts the same data.
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    // H2V1 halves only the width, giving 256×512. H2V2 halves both, giving 256×256.
    const size_t dw = kSide / 2, dh = kHalveRows ? kSide / 2 : kSide;
    std::vector<uint8_t> dst(dw * dh);
    for (auto _ : state) {
        Fn(src.data(), kSide, kSide, kSide, dst.data(), dw, dw, dh);
        benchmark::DoNotOptimize(dst.data());
    }
    // Throughput is counted in source bytes, 262144 per pass, for both shapes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

}  // namespace

BENCHMARK(run<vd_platform::downsampleH2V1Reference, false>)->Name("H2V1/scalar");
BENCHMARK(run<vd_platform::downsampleH2V1, false>)->Name("H2V1/vectorised");
BENCHMARK(run<vd_platform::downsampleH2V2Reference, true>)->Name("H2V2/scalar");
BENCHMARK(run<vd_platform::downsampleH2V2, true>)->Name("H2V2/vectorised");

BENCHMARK_MAIN();
