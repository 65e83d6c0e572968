// The uncompressed-image readers deliver a whole image as RGB strips one tile high, as the
// strip path asks for them: one 4000 x 2000 image stored as PNG, bitmap, PPM and headerless
// RGB in the temporary folder. Arg 0 PNG, 1 bitmap, 2 PPM, 3 raw RGB.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codecs/png_encode.h"
#include "core/imagecontainer.h"
#include "core/stream.h"
#include "readers/png/png_reader.h"
#include "readers/simple/bmp_reader.h"
#include "readers/simple/ppm_reader.h"
#include "readers/simple/raw_rgb_reader.h"

namespace fs = std::filesystem;

namespace {

constexpr int W = 4000, H = 2000, kStrip = 256;

struct Files {
    fs::path dir = fs::temp_directory_path() / ("lv_strip_bench_" + std::to_string(::getpid()));
    Files() {
        fs::create_directories(dir);
        std::vector<uint8_t> px(size_t(W) * H * 3);
        for (size_t i = 0; i < px.size(); ++i)
            px[i] = uint8_t((i * 7) ^ (i / 4001));
        auto write = [&](const char* name, const std::vector<uint8_t>& head,
                         const std::vector<uint8_t>& body) {
            std::ofstream f(dir / name, std::ios::binary);
            f.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
            f.write(reinterpret_cast<const char*>(body.data()), std::streamsize(body.size()));
        };
        const std::string ppm = "P6\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n";
        write("image.ppm", {ppm.begin(), ppm.end()}, px);
        write("image_3x4000x2000.bin", {}, px);

        std::vector<uint8_t> bmp(54, 0), rows(px.size());
        auto put32 = [&](size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i)
                bmp[at + i] = uint8_t(v >> (8 * i));
        };
        bmp[0] = 'B';
        bmp[1] = 'M';
        put32(2, uint32_t(54 + rows.size()));
        put32(10, 54);
        put32(14, 40);
        put32(18, W);
        put32(22, H);
        bmp[26] = 1;
        bmp[28] = 24;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                for (int c = 0; c < 3; ++c)
                    rows[(size_t(H - 1 - y) * W + x) * 3 + c] = px[(size_t(y) * W + x) * 3 + 2 - c];
        write("image.bmp", bmp, rows);

        vd_ptr<imageContainer> c;
        c.attach(newImageContainer());
        c->create(kPixelRGB, W, H, false);
        uint8_t* data = nullptr;
        int step = 0;
        c->lock(&data, &step);
        for (int y = 0; y < H; ++y)
            std::copy_n(&px[size_t(y) * W * 3], W * 3, data + ptrdiff_t(y) * step);
        c->unlock();
        vd_ptr<vd_stream> png;
        createFileStream(dir / "image.png", &png);
        encodePNGContainer(c.get(), png.get());
    }
    ~Files() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

const Files& files() {
    static Files f;
    return f;
}

bool openStrips(int kind, vd_ptr<vd_stream>* stream, vd_ptr<vd_stripLoader_base>* strips) {
    static const char* const kNames[] = {"image.png", "image.bmp", "image.ppm",
                                         "image_3x4000x2000.bin"};
    if (openReadStream(files().dir / kNames[kind], stream) != kStreamOk)
        return false;
    if (kind == 3)
        return createNASAStripLoader({W, H}, stream->get(), strips);
    vd_ptr<vd_loader_base> loader;
    const bool made = kind == 0   ? createPNGLoader(stream->get(), &loader)
                      : kind == 1 ? createBMPLoader(stream->get(), &loader)
                                  : createPPMLoader(stream->get(), &loader);
    return made && loader->getStripLoader(strips);
}

}  // namespace

static void BM_StripReaderRGB(benchmark::State& state) {
    const int kind = int(state.range(0));
    files();  // made once, outside the timing
    for (auto _ : state) {
        vd_ptr<vd_stream> stream;
        vd_ptr<vd_stripLoader_base> strips;
        if (!openStrips(kind, &stream, &strips) || !strips->beginRGB(0, kStrip, kPixelRGB)) {
            state.SkipWithError("cannot open the image");
            return;
        }
        vd_ptr<imageContainer> strip;
        strip.attach(newImageContainer());
        int done = 0;
        while (done < H && strips->readStripRGB(&done, strip.get())) {
        }
        benchmark::DoNotOptimize(done);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H * 3);
}
BENCHMARK(BM_StripReaderRGB)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
