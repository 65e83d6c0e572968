// Developer tool: converts one input through the same driver a job uses and prints the
// wall time, the CPU time and the peak memory. Built with the benchmarks, never installed.
//
//   lumivex_convert INPUT OUTPUT [--type 0|15] [--tile N] [--quality Q] [--loaders N]
//                   [--encoders N]
//
// INPUT: a JPEG file (read as strips). OUTPUT: the pyramid folder to create.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/global.h"
#include "core/loader.h"
#include "core/stream.h"
#include "engine/lumivexer.h"
#include "formats/output_factory.h"
#include "readers/jpeg/jpeg_reader.h"

namespace {

int usage() {
    std::fputs(
        "usage: lumivex_convert INPUT OUTPUT [--type 0|15] [--tile N] [--quality Q]\n"
        "                       [--loaders N] [--encoders N]\n",
        stderr);
    return 2;
}

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

bool endsWith(std::string s, const char* suffix) {
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The benchmark runner starts every program in bench/ with the benchmark flags: say how
    // this one is used and step aside.
    if (argc < 3 || std::strncmp(argv[1], "--", 2) == 0) {
        usage();
        return 0;
    }
    const std::string input = argv[1];
    const std::string output = argv[2];
    int type = 0, tile = 256, quality = 80, loaders = 1, encoders = 4;
    for (int i = 3; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc)
            return usage();
        const int value = std::atoi(argv[++i]);
        if (flag == "--type")
            type = value;
        else if (flag == "--tile")
            tile = value;
        else if (flag == "--quality")
            quality = value;
        else if (flag == "--loaders")
            loaders = value;
        else if (flag == "--encoders")
            encoders = value;
        else
            return usage();
    }
    if (tile <= 0 || quality < 1 || quality > 100 || loaders < 0 || encoders < 0)
        return usage();
    if (!endsWith(input, ".jpg") && !endsWith(input, ".jpeg")) {
        std::fprintf(stderr, "%s: only JPEG inputs are read by this tool\n", input.c_str());
        return 1;
    }

    const auto wallStart = std::chrono::steady_clock::now();
    vd_ptr<vd_stream> stream;
    if (openReadStream(input, &stream) != 0) {
        std::fprintf(stderr, "%s: cannot open\n", input.c_str());
        return 1;
    }
    vd_ptr<vd_loader_base> loader;
    vd_ptr<vd_FileInfo> info;
    vd_ptr<vd_stripLoader_base> strips;
    if (!createJPEGLoader(stream.get(), &loader) || !loader->getFileInfo(&info) ||
        !loader->getStripLoader(&strips)) {
        std::fprintf(stderr, "%s: not a readable JPEG file\n", input.c_str());
        return 1;
    }

    vd_ptr<vd_global> global;
    getGlobal(&global);
    global->setLoaderThreads(loaders);
    global->setEncoderThreads(encoders);
    global->setUseThreads(encoders > 0);
    setOutputFactory(createOutputForOption);

    vd_ptr<vd_lumivexer> driver;
    createLumivexer(&driver);
    driver->setOutputOption(type);
    driver->setQuality(quality);
    driver->setMaxQuality(quality);
    driver->setTileSize({tile, tile});
    driver->setFileInfo(info.get());
    const bool ran = driver->processStripLoader(strips.get(), 0, output, "");
    vd_zoomoutput_base* out = driver->getOutput();
    const bool failed = !ran || !out || out->hasError();
    if (out && out->hasError()) {
        std::string text;
        std::fprintf(stderr, "failed: %s", out->getErrorText(text).c_str());
    }
    driver.releasePtr();

    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("wall %.3f s\ncpu %.3f s\npeak %ld KiB\n", wall,
                seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss);
    return failed ? 1 : 0;
}
