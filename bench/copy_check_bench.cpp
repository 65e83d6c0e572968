// What checking stored JPEG tiles before they are copied costs: every tile of every
// directory of a tiled JPEG TIFF (an LVX file, say) read into memory, then checked on one
// thread as a copying run checks it (readFault: our walk over its codes, the library's
// careful reading where the walk cannot vouch for a tile), beside the library's own entropy
// decoding of the same tiles (its quick path, which takes a code no table holds as a zero)
// and its careful reading alone. Prints the processor seconds of each and the megabytes of tiles a
// second.
//
//   copy_check_bench FILE.lvx [RUNS]     (default 3; the best of the runs)
#include <tiffio.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "bench/jpeg_entropy_only.h"
#include "codecs/jpeg_tile_decoder.h"

namespace {

std::vector<std::vector<unsigned char>> readTiles(const char* path) {
    std::vector<std::vector<unsigned char>> tiles;
    TIFF* tif = TIFFOpen(path, "r");
    if (!tif)
        return tiles;
    do {
        if (!TIFFIsTiled(tif))
            continue;
        const ttile_t count = TIFFNumberOfTiles(tif);
        for (ttile_t t = 0; t < count; ++t) {
            const uint64_t* sizes = nullptr;
            if (!TIFFGetField(tif, TIFFTAG_TILEBYTECOUNTS, &sizes) || !sizes)
                break;
            std::vector<unsigned char> tile(sizes[t]);
            if (TIFFReadRawTile(tif, t, tile.data(), tmsize_t(tile.size())) > 0)
                tiles.push_back(std::move(tile));
        }
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return tiles;
}

// The thread's processor time: on a machine that others share, the wall time says little.
double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double best(int runs, const std::function<bool()>& pass) {
    double fastest = 1e30;
    for (int r = 0; r < runs; ++r) {
        const double start = cpuSeconds();
        if (!pass())
            std::fputs("a tile failed\n", stderr);
        fastest = std::min(fastest, cpuSeconds() - start);
    }
    return fastest;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') {
        // Run with the other benchmarks it has no input: it says how to use it and passes.
        std::fputs("usage: copy_check_bench FILE.lvx [RUNS]\n", stderr);
        return 0;
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const auto tiles = readTiles(argv[1]);
    size_t bytes = 0;
    for (const auto& t : tiles)
        bytes += t.size();
    if (tiles.empty()) {
        std::fprintf(stderr, "no JPEG tiles in %s\n", argv[1]);
        return 1;
    }
    vd_ptr<vd_TIFFJPEGTileDecoder> decoder;
    decoder.attach(createTIFFJPEGTileDecoder());
    const double check = best(runs, [&] {
        bool ok = true;
        for (const auto& t : tiles)
            ok = decoder->readFault(t.data(), uint32_t(t.size())).empty() && ok;
        return ok;
    });
    const double quick = best(runs, [&] {
        bool ok = true;
        for (const auto& t : tiles)
            ok = decodeEntropyOnly(t) && ok;
        return ok;
    });
    const double mb = double(bytes) / 1e6;
    std::printf("%zu tiles, %.1f MB\n", tiles.size(), mb);
    std::printf("copy check (readFault):           %.3f s, %.0f MB/s\n", check, mb / check);
    std::printf("library entropy decoding (quick): %.3f s, %.0f MB/s\n", quick, mb / quick);
    return 0;
}
