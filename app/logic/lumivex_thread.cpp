#include "app/logic/lumivex_thread.h"

#include <vector>

#include "app/logic/choice/output_naming.h"
#include "app/logic/thread_budget.h"
#include "core/text.h"

namespace {

// The output the job's type names, made with the factory whoever links the outputs
// installed, for the driver's engine threads; none when the type has no output here.
vd_ptr<vd_zoomoutput_base> makeOutputForType(int outputType, vd_engine_threads& threads) {
    vd_ptr<vd_zoomoutput_base> made;
    const vd_output_factory factory = getOutputFactory();
    if (!factory || !factory(outputType, threads, &made))
        made = nullptr;
    return made;
}

}  // namespace

LumivexThread::LumivexThread(vd_global* settings) : juce::Thread("Lumivex") {
    if (settings)
        settings_ = settings;
    else
        getGlobal(&settings_);
}

LumivexThread::~LumivexThread() {
    // The owner stops the thread first; a job still running here would use what goes next.
    stopThread(-1);
    releaseReferences(false);
    std::lock_guard<std::mutex> lock(refs_);
    log_ = nullptr;
    output_ = nullptr;
}

void LumivexThread::setJob(const ConversionJob& job, vd_lumivexer* driver,
                           vd_tileloader_base* tiles, vd_stripLoader_base* strips,
                           vd_loader_base* format) {
    job_ = job;
    std::lock_guard<std::mutex> lock(refs_);
    format_ = format;
    driver_ = driver;
    tiles_ = tiles;
    strips_ = strips;
    if (driver_)
        driver_->setOutputOption(job_.outputType);
}

void LumivexThread::setLogOutput(vd_logoutput_base* sink) {
    std::lock_guard<std::mutex> lock(refs_);
    log_ = sink;
}

void LumivexThread::setOutput(vd_zoomoutput_base* output) {
    std::lock_guard<std::mutex> lock(refs_);
    output_ = output;
}

void LumivexThread::cancelJob() {
    if (job_.id != 0)
        job_.cancel();
    vd_ptr<vd_lumivexer> driver;
    {
        std::lock_guard<std::mutex> lock(refs_);
        driver = driver_;
    }
    if (driver)
        driver->cancel();
}

void LumivexThread::clearJob() {
    job_ = ConversionJob();
    releaseReferences(false);
}

void LumivexThread::releaseReferences(bool withLog) {
    // Dropped outside the lock: a last release may take a while (a driver ends its threads).
    vd_ptr<vd_lumivexer> driver;
    vd_ptr<vd_tileloader_base> tiles;
    vd_ptr<vd_stripLoader_base> strips;
    vd_ptr<vd_loader_base> format;
    vd_ptr<vd_logoutput_base> log;
    {
        std::lock_guard<std::mutex> lock(refs_);
        driver = std::move(driver_);
        tiles = std::move(tiles_);
        strips = std::move(strips_);
        format = std::move(format_);
        if (withLog)
            log = std::move(log_);
    }
}

bool LumivexThread::failOnRunResult(vd_lumivexer* driver, bool ran) {
    // Cancel pressed after the run had committed changed nothing on disk: the output stands
    // finished (or failed on its own), and the job says so, not "Cancelled".
    if (!driver->isCancelled())
        job_.takeBackLateCancel();
    vd_zoomoutput_base* output = driver->getOutput();
    if (!output) {
        // The driver had no output to write to: nothing was written, which is no success.
        return job_.failProcessing(juce::String("Unsupported output option ") +
                                   juce::String(job_.outputType) + "\n");
    }
    if (output->hasError()) {
        std::string text;
        output->getErrorText(text);
        // The job's reason is the run's first failure, one line. A text that says more (a
        // verify's failures of every level, its "Loader Failure" marks) is the run's log: it
        // stays in the job's messages, before the reason.
        const std::string reason = failureReason(text);
        if (reason.empty())
            return job_.failProcessing(juce::String::fromUTF8(text.c_str()));
        if (text != reason && text != reason + "\n")
            job_.addMessage(juce::String::fromUTF8(text.c_str()));
        return job_.failProcessing(juce::String::fromUTF8((reason + "\n").c_str()));
    }
    // A driver that gave up without telling its output must not leave the job to be
    // marked "Finished".
    if (!ran)
        return job_.failProcessing("Processing failed!\n");
    return false;
}

void LumivexThread::run() {
    vd_ptr<vd_lumivexer> driver;
    vd_ptr<vd_zoomoutput_base> output;
    {
        std::lock_guard<std::mutex> lock(refs_);
        driver = driver_;
        output = output_;
    }
    if (!driver) {
        if (job_.beginProcessing())
            job_.setStatus("No converter was set up for this job\n", kJobFailed);
    } else if (job_.beginProcessing()) {
        std::string extension;
        if (inputPath_.isNotEmpty())
            extension = juce::File(inputPath_).getFileExtension().toStdString();
        const std::string base = outputBasePath_.toStdString();

        // The worker hands the driver its output, so that the source's resolution and the
        // copy flag reach it before the run opens it.
        if (!output)
            output = makeOutputForType(job_.outputType, driver->threads());
        if (output)
            driver->setOutput(output.get());

        // The counts go back to what they were when this goes, whatever the job did.
        JobThreadBudget budget(*settings_);
        if (verify_)
            runVerify(driver.get(), budget, base, extension);
        else
            runConversion(driver.get(), budget, base, extension);
    }
    // A cancel or an error keeps its status; only a job still being processed finished.
    job_.finishProcessing();
    releaseReferences(true);
    driver = nullptr;
    output = nullptr;
    sleep(kPauseAfterJobMs);
}

void LumivexThread::runVerify(vd_lumivexer* driver, JobThreadBudget& budget,
                              const std::string& base, const std::string& extension) {
    vd_ptr<vd_tileloader_base> tiles;
    vd_ptr<vd_stripLoader_base> strips;
    {
        std::lock_guard<std::mutex> lock(refs_);
        tiles = tiles_;
        strips = strips_;
    }
    driver->setMultiLayerMode(true);
    if (!tiles && strips) {
        // The reason stays with the job too, not only in the log.
        failOnRunResult(driver, driver->processStripLoader(strips.get(), job_.scanIndex, base,
                                                           extension));
        return;
    }
    if (!tiles) {
        job_.failProcessing("No image reader was set up for this job\n");
        return;
    }
    budget.limitVerify();
    const vd_imageKey key = job_.getKey();
    std::vector<vd_size_pair> levels;
    tiles->getLevelSizes(&levels, key);
    // Every level is checked even after one failed; the output gathers all their errors
    // and the job is judged once at the end.
    bool ran = true;
    for (size_t i = 0; i < levels.size(); ++i) {
        ran = driver->processTileLoader(tiles.get(), static_cast<int>(i), key, base,
                                        extension) &&
              ran;
        if (driver->isCancelled())
            break;
    }
    budget.restoreLoaders();
    failOnRunResult(driver, ran);
}

void LumivexThread::runConversion(vd_lumivexer* driver, JobThreadBudget& budget,
                                  const std::string& base, const std::string& extension) {
    vd_ptr<vd_tileloader_base> tiles;
    vd_ptr<vd_stripLoader_base> strips;
    {
        std::lock_guard<std::mutex> lock(refs_);
        tiles = tiles_;
        strips = strips_;
    }
    budget.limitConversion();
    driver->setMultiLayerMode(false);

    const vd_imageKey key = job_.getKey();
    double magnification = 0.0;
    double micrometresPerPixel = 0.0;
    double x = 0.0;
    double y = 0.0;
    if (tiles) {
        magnification = tiles->getMagnification(key);
        tiles->getResolution(&x, &y, key);
    } else if (strips) {
        magnification = strips->getMagnification(job_.scanIndex);
        strips->getResolution(&x, &y);
    }
    if (x != 0.0)
        micrometresPerPixel = x;
    if (vd_zoomoutput_base* output = driver->getOutput()) {
        output->setResolution(magnification, micrometresPerPixel);
        output->setCopiesRawTiles(job_.copyRawTiles);
        driver->setCropEdgeTiles(output->cropsEdgeTiles());
    }

    bool ran = false;
    if (tiles) {
        if (job_.copyRawTiles)
            ran = driver->processRawTiles(tiles.get(), key, base, extension);
        else
            ran = driver->processTileLoader(tiles.get(), 0, key, base, extension);
    } else if (strips) {
        ran = driver->processStripLoader(strips.get(), job_.scanIndex, base, extension);
    } else {
        job_.failProcessing("No image reader was set up for this job\n");
        removeUnfinishedOutput(base, job_.outputType);
        return;
    }
    // A run the driver took a cancel in, or one that failed, leaves no half-made output
    // under the job's name; a cancel that came after the run's commitment changes nothing.
    failOnRunResult(driver, ran);
    vd_zoomoutput_base* output = driver->getOutput();
    if (!ran || !output || output->hasError() || driver->isCancelled())
        removeUnfinishedOutput(base, job_.outputType);
}
