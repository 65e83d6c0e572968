// Developer tool: converts one input through the same reader choice, set-up, output naming
// and driver a dropped file goes through, and prints the output's name, the wall time, the CPU
// time, the peak memory and the minor page faults. Built with the benchmarks, never installed.
//
//   lumivex_convert INPUT OUTPUT_FOLDER [--type 0|6|7|11|13|15] [--tile N] [--quality Q]
//                   [--loaders N] [--encoders N]
//
// The output is named after the input inside OUTPUT_FOLDER, and never overwrites: a taken
// name gets ".1", ".2", ... Type 6 verifies the input instead: every level of a tiled
// source is taken as the base in turn, as a verify job does; nothing is written. Without
// --loaders and --encoders the run takes the thread counts the desktop program takes on
// this machine; either flag sets its count alone.
//
// SIGINT and SIGTERM cancel the run: the output is aborted (nothing is left under its
// name) and the tool exits 1 with the signal as its reason. A signal that comes once the
// run has been committed to its end (every tile handed over, the output being finished)
// changes nothing: the run ends as it would have, its output kept.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/logic/choice/job_setup.h"
#include "app/logic/choice/output_naming.h"
#include "app/logic/choice/reader_choice.h"
#include "app/logic/choice/thread_counts.h"
#include "core/global.h"
#include "core/loader.h"
#include "core/output.h"
#include "core/stream.h"
#include "core/text.h"
#include "engine/engine_threads.h"
#include "engine/lumivexer.h"
#include "formats/lumivex_reader.h"
#include "formats/lvp_reader.h"
#include "formats/output_factory.h"
#include "platform/memory.h"
#include "platform/threads.h"

namespace {

// The usage text, after the argument that is wrong when there is one.
int usage(const std::string& wrong = {}) {
    if (!wrong.empty())
        std::fprintf(stderr, "lumivex_convert: %s\n", wrong.c_str());
    std::fputs(
        "usage: lumivex_convert INPUT OUTPUT_FOLDER [--type 0|6|7|11|13|15] [--tile N] [--quality Q]\n"
        "                       [--loaders N] [--encoders N]\n",
        stderr);
    return 2;
}

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// A whole decimal number in [low, high]; false for anything else ("12x", "", "1e9").
bool parseNumber(const char* text, long low, long high, int* out) {
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high)
        return false;
    *out = int(v);
    return true;
}

// Every message ends its line, whatever the text it carries.
// The job's messages: failures (level 0, such as the tiles a verify run could not read) on
// the standard error stream, results on the standard output, detail dropped.
class PrintedLog : public vd_logoutput_base {
public:
    void setLogLevel(int) override {}
    void log(int level, const char* text) override {
        if (!text || level > 1)
            return;
        std::lock_guard<std::mutex> guard(mutex_);
        std::fputs(text, level == 0 ? stderr : stdout);
    }
    void setProgress(int) override {}
    void stepProgress(int, int) override {}
    int getProgress() override { return 0; }

private:
    std::mutex mutex_;
};

void printLine(FILE* to, const std::string& text) {
    std::fputs(text.c_str(), to);
    if (text.empty() || text.back() != '\n')
        std::fputc('\n', to);
}

// The failed line: the reason, one line, and nothing after it.
int fail(const std::string& reason) {
    printLine(stderr, "failed: " + failureReason(reason));
    return 1;
}

// SIGINT and SIGTERM are taken by one thread of the tool's own (sigwait), never by a
// handler in the middle of the run's code: that thread cancels the run.
class SignalStop {
public:
    // Blocks the two signals in this thread and every thread it starts from now on; call
    // before the first thread is made.
    SignalStop() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        std::thread([this] { watch(); }).detach();
    }
    // The run a signal cancels; one that came before is cancelled at once.
    void setDriver(vd_lumivexer* driver) {
        std::lock_guard<std::mutex> guard(mutex_);
        driver_ = driver;
        if (driver_ && signal_.load() != 0)
            driver_->cancel();
    }
    // 0 when no signal came.
    int signal() const { return signal_.load(); }
    // Returns once a signal has been taken (and the run, if any, cancelled).
    void waitForSignal() {
        std::unique_lock<std::mutex> lock(mutex_);
        taken_.wait(lock, [this] { return signal_.load() != 0; });
    }

private:
    void watch() {
        int got = 0;
        while (sigwait(&set_, &got) != 0) {
        }
        std::lock_guard<std::mutex> guard(mutex_);
        signal_.store(got);
        if (driver_)
            driver_->cancel();
        taken_.notify_all();
    }

    sigset_t set_;
    std::mutex mutex_;
    std::condition_variable taken_;
    vd_lumivexer* driver_ = nullptr;
    std::atomic<int> signal_{0};
};

#ifdef LV_CONVERT_TEST_HOOKS
// The test build lets a test deliver a signal at the one moment a test cannot hit from
// outside: after the run ended, its output finished, before the tool judges it.
// LV_CONVERT_SIGNAL_AFTER_RUN=TERM (or INT) sends it to the process and waits until the
// tool's signal thread has taken it.
void signalAfterRun(SignalStop* stop) {
    const char* name = std::getenv("LV_CONVERT_SIGNAL_AFTER_RUN");
    if (!name)
        return;
    const int sig = std::strcmp(name, "INT") == 0 ? SIGINT : SIGTERM;
    ::kill(::getpid(), sig);
    stop->waitForSignal();
}
#endif

// The conversion the command line asks for.
struct Options {
    std::string input;
    std::string outputFolder;
    int type = 0;
    int tile = 256;
    int quality = 80;
    int loaders = -1;   // -1: the desktop program's count for this machine
    int encoders = -1;  // likewise
};

enum class Parsed { convert, benchmarkFlags, usageError };

Parsed parseOptions(int argc, char** argv, Options* options, std::string* wrong) {
    // The benchmark runner starts every program in bench/ with its own flags: step aside
    // for those alone. Anything else that is not a conversion is a usage error.
    bool benchmarkFlagsOnly = argc > 1;
    for (int i = 1; i < argc; ++i)
        benchmarkFlagsOnly = benchmarkFlagsOnly && std::strncmp(argv[i], "--benchmark", 11) == 0;
    if (benchmarkFlagsOnly)
        return Parsed::benchmarkFlags;
    if (argc < 3) {
        *wrong = argc < 2 ? "no INPUT and OUTPUT_FOLDER given" : "no OUTPUT_FOLDER given";
        return Parsed::usageError;
    }
    for (int i = 1; i < 3; ++i)
        if (std::strncmp(argv[i], "--", 2) == 0) {
            *wrong = std::string(argv[i]) + " stands where " +
                     (i == 1 ? "INPUT" : "OUTPUT_FOLDER") + " goes: INPUT and OUTPUT_FOLDER "
                     "come first";
            return Parsed::usageError;
        }
    options->input = argv[1];
    options->outputFolder = argv[2];
    // Each flag: its value's range, and where the value goes.
    struct Flag {
        const char* name;
        long low, high;
        int* value;
    };
    const Flag flags[] = {
        {"--type", 0, 1000, &options->type},
        {"--tile", 1, INT32_MAX, &options->tile},
        {"--quality", 1, 100, &options->quality},
        {"--loaders", 0, 1024, &options->loaders},
        {"--encoders", 0, 1024, &options->encoders},
    };
    for (int i = 3; i < argc; ++i) {
        const std::string name = argv[i];
        const Flag* flag = nullptr;
        for (const Flag& f : flags)
            if (name == f.name)
                flag = &f;
        if (!flag) {
            *wrong = "unknown flag " + name;
            return Parsed::usageError;
        }
        if (i + 1 >= argc) {
            *wrong = name + " lacks its value";
            return Parsed::usageError;
        }
        const char* value = argv[++i];
        if (!parseNumber(value, flag->low, flag->high, flag->value)) {
            *wrong = name + " " + value + ": not a whole number from " +
                     std::to_string(flag->low) + " to " + std::to_string(flag->high);
            return Parsed::usageError;
        }
    }
    // Only the types the usage names have an output (type 6 verifies).
    if (!hasOwnOutput(options->type)) {
        *wrong = "--type " + std::to_string(options->type) +
                 ": no such output type (0, 6, 7, 11, 13 or 15)";
        return Parsed::usageError;
    }
    return Parsed::convert;
}

// What one conversion holds from the reader choice to its end.
struct Conversion {
    OpenedReaders readers;
    ReaderOutcome outcome;
    OutputName name;
    vd_ptr<PrintedLog> log;
    vd_ptr<vd_lumivexer> driver;
};

// The failed line of a run a signal stopped.
std::string stoppedBy(int signal) {
    return std::string("stopped by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM");
}

// The readers chosen and the output named, as a dropped file has them; false, with the
// reason printed, when the input is refused, no name can be given, or a signal came while
// the input was opened (the opening of a pyramid folder or an LVP file reads every tile's
// place or header, and hears it).
bool openInput(const Options& options, const SignalStop& stop, Conversion* c) {
    const auto stopped = [&stop] { return stop.signal() != 0; };
    ReaderFactories factories = defaultReaderFactories();
    factories.createLumivexLoader = [&stopped](const std::string& folder,
                                               vd_ptr<vd_loader_base>* out, std::string* why) {
        return createLumivexLoader(folder, out, why, stopped);
    };
    factories.createLVPTileLoader = [&stopped](vd_stream* stream,
                                               vd_ptr<vd_tileloader_base>* out,
                                               std::string* why) {
        return createLVPTileLoader(stream, out, why, stopped);
    };
    c->outcome = chooseReaders(options.input, options.type, factories, &c->readers);
    if (stop.signal() != 0) {
        fail(stoppedBy(stop.signal()));
        return false;
    }
    if (!c->outcome.accepted) {
        fail(c->outcome.message);
        return false;
    }
    OutputNameRequest request;
    request.inputPath = options.input;
    request.outputFolder = options.outputFolder;
    request.outputType = options.type;
    request.folderInput = isPyramidFolder(options.input);
    c->name = resolveOutputName(request);
    if (!c->name.ok) {
        fail(c->name.message);
        return false;
    }
    if (c->name.conflictNumber != 0)
        printLine(stdout, outputConflictMessage(c->name));
    // At once: whoever watches the tool learns that the run begins.
    std::printf("output %s%s\n", c->name.base.c_str(), c->name.extension.c_str());
    std::fflush(stdout);
    return true;
}

// The engine's settings and a driver for the options, which the signals cancel.
void setUpDriver(const Options& options, SignalStop* stop, Conversion* c) {
    vd_ptr<vd_global> global;
    getGlobal(&global);
    applyProcessorThreadCounts(*global, vd_platform::processorCount());
    if (options.loaders >= 0)
        global->setLoaderThreads(options.loaders);
    if (options.encoders >= 0)
        global->setEncoderThreads(options.encoders);
    global->setUseThreads(global->getEncoderThreads() > 0);
    setOutputFactory(createOutputForOption);

    createLumivexer(&c->driver, engineThreads());
    stop->setDriver(c->driver.get());
    vd_lumivexer* driver = c->driver.get();
    driver->setOutputOption(options.type);
    if (c->readers.info)
        driver->setFileInfo(c->readers.info.get());
    // The output and the driver set up from the options and the source as a dropped file's
    // are; a type without an output fails in the run, naming the type.
    vd_ptr<vd_zoomoutput_base> output;
    createOutputForOption(options.type, engineThreads(), &output);
    JobSetup job;
    job.outputType = options.type;
    job.tileWidth = job.tileHeight = options.tile;
    job.useSourceTileSize = false;
    job.quality = options.quality;
    applyOutputTypeSetup(job, c->readers, driver, output.get());
    applyColourAndTileSetup(job, c->readers, output.get());
    driver->setQuality(options.quality);
    driver->setMaxQuality(options.quality);
    driver->setOutputColourSpace(job.colourSpace);
    driver->setTileSize({job.tileWidth, job.tileHeight});
    c->log.attach(vd_newObject<PrintedLog>());
    driver->setLogOutput(c->log.get());
    if (output)
        driver->setOutput(output.get());
}

// The run the reader choice asks for; true when it went to its end.
bool runConversion(const Options& options, Conversion& c) {
    vd_lumivexer* driver = c.driver.get();
    const OpenedReaders& readers = c.readers;
    const std::string& base = c.name.base;
    const std::string extension = std::filesystem::path(options.input).extension().string();
    bool ran = false;
    if (options.type == kOutputVerify) {
        // One verify output for every run, as a verify job has: its error flag collects the
        // failures of every level taken as the base.
        driver->setMultiLayerMode(true);
        if (readers.tiles) {
            std::vector<vd_size_pair> levels;
            readers.tiles->getLevelSizes(&levels, 0);
            ran = !levels.empty();
            for (size_t i = 0; i < levels.size(); ++i)
                ran = driver->processTileLoader(readers.tiles.get(), int(i), 0, base, extension) &&
                      ran;
        } else if (readers.strips) {
            ran = driver->processStripLoader(readers.strips.get(), 0, base, extension);
        }
    } else if (readers.tiles)
        ran = c.outcome.copyRawTiles
                  ? driver->processRawTiles(readers.tiles.get(), 0, base, extension)
                  : driver->processTileLoader(readers.tiles.get(), 0, 0, base, extension);
    else if (readers.strips)
        ran = driver->processStripLoader(readers.strips.get(), 0, base, extension);
    return ran;
}

// The failure printed, if any, the driver let go and a name taken for nothing freed
// again; true when the conversion failed.
bool endConversion(const Options& options, Conversion& c, bool ran, SignalStop* stop) {
    vd_zoomoutput_base* out = c.driver->getOutput();
    // A signal stopped the run only when the driver took it as a cancel: one that came
    // after the run's point of commitment found it ending, and it ends as decided.
    const int signalled = stop->signal();
    const bool stopped = signalled != 0 && c.driver->isCancelled();
    const bool failed = !ran || !out || out->hasError() || stopped;
    if (stopped) {
        fail(stoppedBy(signalled));
    } else if (!out) {
        fail("Unsupported output option " + std::to_string(options.type));
    } else if (out->hasError()) {
        std::string text;
        out->getErrorText(text);
        // The failed line gives the reason, the run's first failure: what the run added after
        // it (a verify's "Loader Failure" marks, the levels and tiles that failed for it) is
        // no part of it. A verify's text may begin with a loader's empty one.
        const std::string reason = failureReason(text);
        fail(reason.empty() ? "the conversion did not run to its end" : reason);
    } else if (!ran) {
        fail("the conversion did not run to its end");
    }
    stop->setDriver(nullptr);
    c.driver.releasePtr();
    // A failed or stopped run leaves nothing under the name it took, as the desktop
    // program's does.
    if (failed)
        removeUnfinishedOutput(c.name.base, options.type);
    return failed;
}

// The wall and processor times, the peak and the page faults of the whole conversion.
void printResources(std::chrono::steady_clock::time_point wallStart, double feederStart) {
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Pages first touched, beside the peak: a run whose buffers are reused faults in about
    // its peak in pages, one that takes fresh memory for every tile many times more.
    std::printf("wall %.3f s\ncpu %.3f s\npeak %ld KiB, %ld pages\nminor page faults %ld\n",
                wall, seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss,
                usage.ru_maxrss / 4, usage.ru_minflt);
    std::printf("feeding thread cpu %.3f s\n", vd_platform::threadCpuSeconds() - feederStart);
    // The strip reader and the thread decoding its strips are the threads of a strip run
    // that every tile passes through: how busy they were says what limits the run.
    const vd_strip_reader_times reader = engineThreads().stripReaderTimes();
    if (reader.wall > 0.0)
        std::printf("strip reader %.3f s: cpu %.3f s (%.0f%%), held back %.3f s (%.0f%%)\n",
                    reader.wall, reader.cpu, 100.0 * reader.cpu / reader.wall, reader.heldBack,
                    100.0 * reader.heldBack / reader.wall);
    if (reader.decoder.wall > 0.0)
        std::printf("strip decoder %.3f s: cpu %.3f s (%.0f%%), waited for buffers %.3f s\n",
                    reader.decoder.wall, reader.decoder.cpu,
                    100.0 * reader.decoder.cpu / reader.decoder.wall, reader.decoder.waited);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string wrong;
    switch (parseOptions(argc, argv, &options, &wrong)) {
    case Parsed::benchmarkFlags:
        std::puts("lumivex_convert: a conversion tool, not a benchmark; nothing to run");
        return 0;
    case Parsed::usageError: return usage(wrong);
    case Parsed::convert: break;
    }

    // As the desktop program does: freed buffers stay in the heap for the next tile.
    vd_platform::keepFreedMemoryForReuse();
    // Before any thread is made, so that none of them takes the signals. Static: its
    // thread waits for a signal as long as the process lives.
    static SignalStop signalStop;
    const auto wallStart = std::chrono::steady_clock::now();
    // Processor time of this thread: the one that feeds the level chain in every run.
    const double feederStart = vd_platform::threadCpuSeconds();
    Conversion conversion;
    if (!openInput(options, signalStop, &conversion))
        return 1;
    setUpDriver(options, &signalStop, &conversion);
    const bool ran = runConversion(options, conversion);
#ifdef LV_CONVERT_TEST_HOOKS
    signalAfterRun(&signalStop);
#endif
    const bool failed = endConversion(options, conversion, ran, &signalStop);
    printResources(wallStart, feederStart);
    return failed ? 1 : 0;
}
