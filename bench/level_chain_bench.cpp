// The level chain on the conversion thread: a 4096 x 4096 RGB image fed tile by tile into
// its pyramid (placing, padding, merging, halving, passing down) with an output that only
// counts, from source tiles of the written size, from small tiles a skip level groups, and
// from large tiles it splits.
#include "engine/zoom_layer.h"
#include "tests/support/null_output.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

class CountingOutput : public NullOutput {
public:
    bool saveTile(vd_zoom_tile_base*) override {
        ++saved;
        return true;
    }

    int64_t saved = 0;
};

constexpr int kImage = 4096;

std::vector<vd_tile_ptr> sourceTiles(int tile) {
    std::mt19937 rng(3);
    std::vector<vd_tile_ptr> tiles;
    const int n = kImage / tile;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            vd_tile_ptr t;
            createZoomTile(&t);
            vd_container_ptr c;
            t->getContainer(&c, kPixelRGB);
            c->create(kPixelRGB, tile, tile, false);
            uint8_t* data = nullptr;
            int step = 0;
            c->lock(&data, &step);
            for (int r = 0; r < tile; ++r)
                for (int i = 0; i < step; ++i)
                    data[ptrdiff_t(r) * step + i] = uint8_t((i + 2 * r) / 3 + (rng() & 15));
            c->unlock();
            t->setContainer(c);
            t->setPosition(x, y, 0);
            tiles.push_back(t);
        }
    return tiles;
}

void BM_PyramidInMemory(benchmark::State& state) {
    const int sourceTile = int(state.range(0));
    const std::vector<vd_tile_ptr> tiles = sourceTiles(sourceTile);
    int64_t written = 0;
    for (auto _ : state) {
        vd_ptr<vd_zoom_layer> base;
        createZoomLayer(&base);
        base->setMaxTileSize(256, 256);
        base->setMinTileSize(256, 256);
        base->setImageSize(kImage, kImage);
        base->setTileSize(sourceTile, sourceTile);
        if (!base->buildPyramid(false)) {
            state.SkipWithError("no pyramid");
            return;
        }
        base->setResampleCodeAll(kResampleCubic);
        vd_ptr<CountingOutput> out;
        out.attach(vd_newObject<CountingOutput>());
        for (vd_zoom_layer* l = base; l; l = l->getNextLevel())
            l->setOutput(out);
        for (const vd_tile_ptr& t : tiles) {
            t->setPosition(t->getX(), t->getY(), base->getLevelIndex());
            base->addTile(t, nullptr);
        }
        base->flushQuads();
        written = out->saved;
        base->releaseChain();
    }
    state.counters["tiles"] = double(written);
    state.SetItemsProcessed(state.iterations() * written);
}
BENCHMARK(BM_PyramidInMemory)->Arg(256)->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
