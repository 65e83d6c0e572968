// Developer tool: converts one input through the same reader choice, output naming and
// driver a dropped file goes through, and prints the output's name, the wall time, the CPU
// time and the peak memory. Built with the benchmarks, never installed.
//
//   lumivex_convert INPUT OUTPUT_FOLDER [--type 0|6|11|13|15] [--tile N] [--quality Q]
//                   [--loaders N] [--encoders N]
//
// The output is named after the input inside OUTPUT_FOLDER, and never overwrites: a taken
// name gets ".1", ".2", ... Type 6 verifies the input instead: every level of a tiled
// source is taken as the base in turn, as a verify job does; nothing is written.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/logic/choice/output_naming.h"
#include "app/logic/choice/reader_choice.h"
#include "core/global.h"
#include "core/loader.h"
#include "core/stream.h"
#include "engine/lumivexer.h"
#include "formats/output_factory.h"

namespace {

int usage() {
    std::fputs(
        "usage: lumivex_convert INPUT OUTPUT_FOLDER [--type 0|6|11|13|15] [--tile N] [--quality Q]\n"
        "                       [--loaders N] [--encoders N]\n",
        stderr);
    return 2;
}

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
    // The benchmark runner starts every program in bench/ with the benchmark flags: say how
    // this one is used and step aside.
    if (argc < 3 || std::strncmp(argv[1], "--", 2) == 0) {
        usage();
        return 0;
    }
    const std::string input = argv[1];
    const std::string outputFolder = argv[2];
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

    const auto wallStart = std::chrono::steady_clock::now();
    OpenedReaders readers;
    const ReaderOutcome outcome = chooseReaders(input, type, defaultReaderFactories(), &readers);
    if (!outcome.accepted) {
        std::fprintf(stderr, "%s\n", outcome.message.c_str());
        return 1;
    }
    OutputNameRequest request;
    request.inputPath = input;
    request.outputFolder = outputFolder;
    request.outputType = type;
    request.folderInput = isPyramidFolder(input);
    const OutputName name = resolveOutputName(request);
    if (!name.ok) {
        std::fprintf(stderr, "%s\n", name.message.c_str());
        return 1;
    }
    if (name.conflictNumber != 0)
        std::printf("%s\n", outputConflictMessage(name).c_str());
    std::printf("output %s%s\n", name.base.c_str(), name.extension.c_str());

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
    if (readers.info)
        driver->setFileInfo(readers.info.get());
    const std::string extension = std::filesystem::path(input).extension().string();
    bool ran = false;
    if (type == kOutputVerify) {
        driver->setMultiLayerMode(true);
        if (readers.tiles) {
            std::vector<vd_size_pair> levels;
            readers.tiles->getLevelSizes(&levels, 0);
            ran = !levels.empty();
            for (size_t i = 0; i < levels.size(); ++i)
                ran = driver->processTileLoader(readers.tiles.get(), int(i), 0, name.base,
                                                extension) && ran;
        } else if (readers.strips) {
            ran = driver->processStripLoader(readers.strips.get(), 0, name.base, extension);
        }
    } else if (readers.tiles)
        ran = outcome.copyRawTiles
                  ? driver->processRawTiles(readers.tiles.get(), 0, name.base, extension)
                  : driver->processTileLoader(readers.tiles.get(), 0, 0, name.base, extension);
    else if (readers.strips)
        ran = driver->processStripLoader(readers.strips.get(), 0, name.base, extension);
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
