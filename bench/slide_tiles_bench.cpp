// The slide reader's own work per tile: opening a slide, complete JPEG tiles (shared tables
// merged in front), decoded tiles, and NDPI tiles cut from restart segments or re-encoded.
// The slides are the fixture maker's (tools/make_slide_fixtures.py), written to a scratch
// folder on first use. Time per tile, or per open.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/imagecontainer.h"
#include "core/rawtile.h"
#include "readers/slide/slide_reader.h"

namespace fs = std::filesystem;

namespace {

const std::string& fixtures() {
    static const std::string folder = [] {
        const fs::path dir = fs::temp_directory_path() / "lv-slide-bench";
        const std::string command = "/usr/bin/python3 " LV_SOURCE_DIR
                                    "/tools/make_slide_fixtures.py " + dir.string();
        if (!fs::exists(dir / "manifest.txt") && std::system(command.c_str()) != 0)
            std::fprintf(stderr, "cannot make the slide fixtures\n");
        return dir.string() + "/";
    }();
    return folder;
}

vd_ptr<SVSTileLoader> open(const char* name) {
    vd_ptr<vd_stream> stream;
    openReadStream(fixtures() + name, &stream);
    vd_ptr<SVSTileLoader> loader;
    openSVSTileLoader(stream.get(), &loader);
    return loader;
}

void BM_OpenSlide(benchmark::State& state, const char* name) {
    fixtures();
    for (auto _ : state) {
        vd_ptr<SVSTileLoader> loader = open(name);
        benchmark::DoNotOptimize(loader.get());
    }
}

// Every tile of one level, compressed (raw) or decoded.
void BM_Tiles(benchmark::State& state, const char* name, int level, bool decode) {
    vd_ptr<SVSTileLoader> loader = open(name);
    if (!loader) {
        state.SkipWithError("no slide");
        return;
    }
    vd_size_pair grid;
    loader->getLevelTileCounts(&grid, level, 0);
    int64_t tiles = 0;
    for (auto _ : state) {
        for (int y = 0; y < grid.height; ++y)
            for (int x = 0; x < grid.width; ++x) {
                if (decode) {
                    imageContainer dst;
                    loader->loadTile(x, y, level, 0, &dst, kPixelRGB);
                } else {
                    vd_ptr<vd_raw_tile> tile;
                    loader->getRawTile(x, y, level, 0, &tile);
                    benchmark::DoNotOptimize(tile.get());
                }
                ++tiles;
            }
    }
    state.counters["tiles"] = benchmark::Counter(double(tiles), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_OpenSlide, aperio, "aperio.svs");
BENCHMARK_CAPTURE(BM_OpenSlide, leica, "leica_two_scans.scn");
BENCHMARK_CAPTURE(BM_OpenSlide, ndpi, "ndpi.ndpi");
BENCHMARK_CAPTURE(BM_Tiles, aperio_raw, "aperio.svs", 0, false);
BENCHMARK_CAPTURE(BM_Tiles, aperio_decoded, "aperio.svs", 0, true);
BENCHMARK_CAPTURE(BM_Tiles, lzw_decoded, "lzw_predictor.tif", 0, true);
BENCHMARK_CAPTURE(BM_Tiles, ndpi_cut, "ndpi.ndpi", 0, false);
BENCHMARK_CAPTURE(BM_Tiles, ndpi_reencoded, "ndpi.ndpi", 2, false);

}  // namespace

BENCHMARK_MAIN();
