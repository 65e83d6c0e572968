// Encoders append tiles to growing memory streams in small pieces; loader threads take
// every source tile from the traversal under its lock.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/stream.h"
#include "engine/tile_order.h"

static void BM_GrowingStreamAppend(benchmark::State& state) {
    const size_t piece = static_cast<size_t>(state.range(0));
    const size_t total = static_cast<size_t>(state.range(1));
    std::vector<uint8_t> bytes(piece, 0x5a);
    for (auto _ : state) {
        vd_ptr<vd_stream> s;
        createMemoryWriteStream(0, &s);
        for (size_t done = 0; done < total; done += piece)
            s->write(bytes.data(), piece);
        benchmark::DoNotOptimize(s->tell());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}
// JPEG destination blocks into a 64 KiB tile and a 16 MiB strip; small pieces.
BENCHMARK(BM_GrowingStreamAppend)->Args({4096, 64 << 10})->Args({4096, 16 << 20})->Args({100, 16 << 20});

// The same appends into a plain vector: what the memory system allows here.
static void BM_VectorAppendBaseline(benchmark::State& state) {
    const size_t piece = static_cast<size_t>(state.range(0));
    const size_t total = static_cast<size_t>(state.range(1));
    std::vector<uint8_t> bytes(piece, 0x5a);
    for (auto _ : state) {
        std::vector<uint8_t> v;
        for (size_t done = 0; done < total; done += piece)
            v.insert(v.end(), bytes.begin(), bytes.end());
        benchmark::DoNotOptimize(v.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}
BENCHMARK(BM_VectorAppendBaseline)->Args({4096, 64 << 10})->Args({4096, 16 << 20});

static void BM_TileOrderWalk(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
    vd_tile_order order;
    for (auto _ : state) {
        order.reset(side, side, 0);
        vd_tile_pos p;
        int n = 0;
        while (!order.next(&p))
            ++n;
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * side * side);
}
BENCHMARK(BM_TileOrderWalk)->Arg(37)->Arg(300);

BENCHMARK_MAIN();
