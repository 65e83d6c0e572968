// A tiled JPEG source converted to a pyramid folder of 256 x 256 tiles. With 128 x 128
// source tiles (too small for a written level) the loader threads merge them 2 x 2 on
// their coefficients and copy them into the base level; without loader threads the driver
// reads and decodes every tile itself and a regrouping level merges them. With 256 x 256
// source tiles the raw loaders read each tile under the tile lock and decode it in
// parallel, the tile copied as it is. Wall time per image.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "codecs/image_savers.h"
#include "codecs/jpeg_tile_decoder.h"
#include "core/global.h"
#include "core/imagecontainer.h"
#include "core/loader.h"
#include "core/rawtile.h"
#include "core/stream.h"
#include "engine/engine_threads.h"
#include "engine/lumivexer.h"
#include "formats/output_factory.h"
#include "platform/files.h"

namespace {

// Sixteen tiles are encoded once and then repeated over the whole grid, so building the source
// costs little even for an 8192-pixel side.
constexpr int kDistinctTiles = 16;

// Photo-like enough for the codec: gradients, texture and noise; a handful of distinct
// tiles repeated over the grid.
std::vector<vd_ptr<vd_raw_tile>> makeTiles(int tileSide) {
    // A fixed seed makes the noise, and so the JPEG tiles, the same on every run.
    std::mt19937 rng(7);
    std::vector<vd_ptr<vd_raw_tile>> tiles;
    for (int t = 0; t < kDistinctTiles; ++t) {
        vd_ptr<imageContainer> c;
        c.attach(newImageContainer());
        c->create(kPixelRGB, tileSide, tileSide, false);
        uint8_t* data = nullptr;
        int step = 0;
        c->lock(&data, &step);
        for (int y = 0; y < tileSide; ++y)
            for (int x = 0; x < tileSide; ++x)
                for (int k = 0; k < 3; ++k)
                    data[y * step + x * 3 + k] =
                        uint8_t((x * (k + 1) + y * (3 - k) + t * 29) / 2 + ((x / 8 + y / 8) % 2) * 20 +
                                (rng() & 15));
        c->unlock();
        vd_ptr<vd_stream> stream;
        vd_ptr<vd_saver_base> saver;
        vd_ptr<vd_raw_tile> raw;
        // Each tile is saved as JPEG at quality 85 with 4:2:0 subsampling into a memory stream and
        // wrapped as a raw tile. Any failed step returns an empty vector, which the benchmark
        // turns into a skip.
        if (createMemoryWriteStream(4096, &stream) != kStreamOk ||
            !createJPEGSaver(stream.get(), &saver) ||
            !saver->saveImage(c.get(), 85, kSubsampling420) ||
            !streamToRawTile(stream.get(), &raw, tileSide, tileSide))
            return {};
        tiles.push_back(raw);
    }
    return tiles;
}

// Serves a single-level square image of the requested side whose tiles are all JPEG YCbCr 4:2:0
// and allowed to be copied raw. Every pixel request decodes a cloned stored tile.
class RepeatedTileSource : public vd_tileloader_base {
public:
    RepeatedTileSource(int size, int tile, std::vector<vd_ptr<vd_raw_tile>> tiles)
        : size_(size), tileSide_(tile), tiles_(std::move(tiles)) {}

    void getTileSize(vd_size_pair* out, vd_imageKey) override { *out = {tileSide_, tileSide_}; }
    void getLevelSizes(std::vector<vd_size_pair>* out, vd_imageKey) override {
        out->assign(1, {size_, size_});
    }
    int getPixelFormat(int, vd_imageKey) override { return kPixelRGB; }
    bool isYCbCr(vd_imageKey) override { return true; }
    int getSubsampling(vd_imageKey) override { return kSubsampling420; }
    int getCompression(vd_imageKey) override { return 7; }
    bool supportsRawCopy(vd_imageKey) override { return true; }
    bool hasJPEGorJ2KTiles(vd_imageKey) override { return true; }
    bool hasJPEGTiles(vd_imageKey) override { return true; }
    bool isValidTile(int x, int y, int level, vd_imageKey) override {
        // n is the tile count per side, rounded up. For example, 8192 / 128 gives 64.
        const int n = (size_ + tileSide_ - 1) / tileSide_;
        return level == 0 && x >= 0 && y >= 0 && x < n && y < n;
    }
    bool createTileDecoder(vd_ptr<vd_tileDecoder_base>* out, vd_imageKey) override {
        out->attach(createTIFFJPEGTileDecoder());
        return bool(*out);
    }
    bool getRawTile(int x, int y, int level, vd_imageKey key, vd_ptr<vd_raw_tile>* out) override {
        if (!isValidTile(x, y, level, key))
            return false;
        // Stepping x changes the index by 7 and stepping y changes it by 3, neither a multiple of
        // 16, so tiles next to each other always differ. The clone gives the caller its own tile
        // object.
        return tiles_[size_t(x * 7 + y * 3) % tiles_.size()]->clone(out);
    }
    // A new decoder is created on every call, and the result is false if fetching, creating or
    // decoding fails.
    bool loadTile(int x, int y, int level, vd_imageKey key, imageContainer* dst, int) override {
        vd_ptr<vd_raw_tile> raw;
        vd_ptr<vd_tileDecoder_base> decoder;
        return getRawTile(x, y, level, key, &raw) && createTileDecoder(&decoder, key) &&
               decoder->decodeRawTile(0, 0, 0, raw->getData(), raw->getSize(), dst);
    }
    // Does the same work as loadTile but decodes straight into separate Y, Cb and Cr planes.
    bool loadTilePlanes(int x, int y, int level, vd_imageKey key, imageContainer* yPlane,
                        imageContainer* cbPlane, imageContainer* crPlane) override {
        vd_ptr<vd_raw_tile> raw;
        vd_ptr<vd_tileDecoder_base> decoder;
        return getRawTile(x, y, level, key, &raw) && createTileDecoder(&decoder, key) &&
               decoder->decodeRawTilePlanes(0, 0, 0, raw->getData(), raw->getSize(), yPlane,
                                            cbPlane, crPlane);
    }

private:
    int size_;
    int tileSide_;
    std::vector<vd_ptr<vd_raw_tile>> tiles_;
};

// Keeps the driver's report off the benchmark's table.
class QuietLog : public vd_logoutput_base {
public:
    void setLogLevel(int) override {}
    void log(int, const char*) override {}
    void setProgress(int) override {}
    void stepProgress(int, int) override {}
    int getProgress() override { return 0; }
};

// range(0): image side; range(1): loader threads (0: the driver's own loop); range(2):
// source tile side.
void BM_JpegTilesToFolder(benchmark::State& state) {
    const int size = int(state.range(0));
    const int loaders = int(state.range(1));
    const int tileSide = int(state.range(2));
    // The source tiles are built before timing starts, so only the conversion is measured.
    std::vector<vd_ptr<vd_raw_tile>> tiles = makeTiles(tileSide);
    if (tiles.empty()) {
        state.SkipWithError("no source tiles");
        return;
    }
    vd_ptr<RepeatedTileSource> source;
    source.attach(vd_newObject<RepeatedTileSource>(size, tileSide, tiles));
    vd_ptr<vd_global> global;
    getGlobal(&global);
    // These settings go on the shared global object, so each benchmark run sets them again. Zero
    // loader threads leaves reading and decoding to the driver.
    global->setLoaderThreads(loaders);
    global->setEncoderThreads(4);
    global->setUseThreads(true);
    setOutputFactory(createOutputForOption);
    // A random suffix keeps the output folder apart from other runs in the temp folder.
    const std::filesystem::path out =
        vd_platform::tempFolder() / ("lv-merged-bench-" + std::to_string(std::random_device{}()));
    vd_ptr<QuietLog> quiet;
    quiet.attach(vd_newObject<QuietLog>());
    int64_t tilesFed = 0;
    for (auto _ : state) {
        vd_ptr<vd_lumivexer> driver;
        // A fresh driver is created for each iteration, so no state carries over from one
        // conversion to the next.
        createLumivexer(&driver, engineThreads());
        driver->setOutputOption(kOutputFolder);
        driver->setQuality(80);
        driver->setLogOutput(quiet.get());
        if (!driver->processTileLoader(source.get(), 0, 0, out.string(), "")) {
            state.SkipWithError("conversion failed");
            break;
        }
        // The counter keeps the tile count from the last completed conversion.
        tilesFed = driver->tilesHandled();
        // Deleting the pyramid is not timed, but it is needed so each conversion writes into an
        // empty folder.
        state.PauseTiming();
        std::error_code ec;
        std::filesystem::remove_all(out, ec);
        state.ResumeTiming();
    }
    // Cleans up again in case a failed conversion broke out of the loop and left output behind.
    std::error_code ec;
    std::filesystem::remove_all(out, ec);
    state.counters["base_tiles_fed"] = double(tilesFed);
    // The per-side tile count is squared. For example, 64 × 64 = 4096 tiles at a 128-pixel tile
    // side. The invariant-rate flag multiplies this by the iterations and divides by the time.
    state.counters["source_tiles/s"] = benchmark::Counter(
        double(int64_t((size + tileSide - 1) / tileSide) * ((size + tileSide - 1) / tileSide)),
        benchmark::Counter::kIsIterationInvariantRate);
}

// Real time is reported because the work runs on loader and encoder threads, which the benchmark
// thread's CPU time would not count.
BENCHMARK(BM_JpegTilesToFolder)
    ->ArgNames({"side", "loaders", "tile"})
    ->Args({8192, 0, 128})
    ->Args({8192, 4, 128})
    ->Args({8192, 0, 256})
    ->Args({8192, 4, 256})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
