/*
 * Takes queued conversion jobs off a timer one at a time and hands each to the worker with its
 * readers, driver and output, and builds the description lines added to each job. Each tick asks
 * the worker whether it is busy: if so, queued log lines go to the processing rows, progress is
 * read from the log sink and a pending cancel is carried out; if not, the previous job's row is
 * closed and the front job is dispatched. dispatch runs its phases in a fixed order on one
 * Dispatch record and stops at the first phase that refuses the job. handOver then configures the
 * driver and the worker and starts the run. Expanding a multi-image input appends copies to the
 * queue, and later ticks pick them up.
 */
#include "app/logic/job_dispatcher.h"

#include <algorithm>

namespace {

// Tile edge used to predict a strip-read verify job's tile counts when the job gives no positive
// width and height.
constexpr int kVerifyTileSize = 256;

// Types whose tile line names no quality: verify reads, and the PNG and LZW tiles have none.
bool tileLineHasQuality(int outputType) {
    return outputType != kOutputVerify && outputType != kOutputSvsLzw &&
           outputType != kOutputLvxPng && outputType != kOutputFolderPng;
}

// A square tile prints one number, so 512 by 256 at quality 80 gives "Using tile size 512 x 256,
// quality 80" while 256 by 256 gives "Using tile size 256". The line is wrapped in newlines, and
// the warning line follows it when the tile size was changed.
juce::String tileLine(const JobDescriptionFacts& f) {
    juce::String line = "\nUsing tile size " + juce::String(f.tileWidth);
    if (f.tileWidth != f.tileHeight)
        line << " x " << f.tileHeight;
    if (tileLineHasQuality(f.outputType))
        line << ", quality " << f.quality;
    line << "\n";
    if (f.tileWarning)
        line << "Warning:converting to new tile size!\n";
    return line;
}

// Tiles needed to cover size, rounding up: 1000 pixels at 256 gives (1000 + 255) / 256 = 4. A size
// or tile of zero or less gives 0 instead of dividing by zero.
int tilesAlong(int64_t size, int tile) {
    return tile > 0 && size > 0 ? static_cast<int>((size + tile - 1) / tile) : 0;
}

}  // namespace

// Earth tiles get no tile line. Verify reports the input name and the image size instead. Any
// unlisted type gives an empty string, which describe then skips.
juce::String jobDescription(const JobDescriptionFacts& f) {
    switch (f.outputType) {
    case kOutputFolder: return "\nLumivexing to folder " + f.base + tileLine(f);
    case kOutputFolderPng: return "\nLumivexing (PNG Tiles) to folder " + f.base + tileLine(f);
    case kOutputLvp: return "\nCreating LVP file" + tileLine(f);
    case kOutputLvx: return "\nCreating LVX file" + tileLine(f);
    case kOutputLvxPng: return "\nCreating LVX-PNG file" + tileLine(f);
    case kOutputSvsJpeg: return "\nCreating SVS JPEG file" + tileLine(f);
    case kOutputSvsJpeg2000: return "\nCreating SVS JPEG 2000 file" + tileLine(f);
    case kOutputLeicaScn: return "\nCreating Leica SCN file" + tileLine(f);
    case kOutputSvsLzw: return "\nCreating SVS LZW file" + tileLine(f);
    case kOutputJpeg2000: return "\nCreating JPEG 2000 file" + tileLine(f);
    case kOutputEarthTiles: return "\nGenerating Google Earth tiles to folder " + f.base;
    case kOutputVerify:
        return "\nVerifying " + f.inputFileName + "\n" + "Image is " +
               juce::String(f.imageSize.width) + " x " + juce::String(f.imageSize.height) +
               " pixels\n";
    default: return {};
    }
}

// The default driver factory builds each driver on the same engine threads the outputs use, and
// setDriverFactory can replace it. The dispatcher's own sink is made once here and serves every
// job for which the pane gives none.
JobDispatcher::JobDispatcher(DispatcherHost& host, ConversionWorker& worker,
                             vd_engine_threads& threads)
    : host_(host), worker_(worker), threads_(threads), factories_(defaultReaderFactories()) {
    driverFactory_ = [this](vd_ptr<vd_lumivexer>* out) { return createLumivexer(out, threads_); };
    ownLog_.attach(vd_newObject<QueueLogSink>());
}

// Stopping the timer first keeps a tick from running against members that are being destroyed.
JobDispatcher::~JobDispatcher() { stopTimer(); }

// Switching to the busy rate even when idle lets the next tick take the job within 100 ms instead
// of up to a second.
void JobDispatcher::addJob(const ConversionJob& job) {
    queue_.push_back(job);
    startTimer(kBusyIntervalMs);
}

vd_logoutput_base* JobDispatcher::logSink() {
    // The pane's sink wins when there is one, so the driver and the worker report to what the pane
    // shows.
    if (vd_logoutput_base* sink = host_.previewLog())
        return sink;
    return ownLog_.get();
}

void JobDispatcher::drainLogQueue() {
    // Only lines move here. The output is never aborted from this thread: while the worker
    // saves tiles that would close a file under its writer. A cancel stops the driver, and
    // the driver aborts its output on the worker's side.
    host_.repaintPreviewIfRequested();
    juce::String line;
    while (popLogLine(line))
        host_.appendToProcessingRows(line);
}

void JobDispatcher::tick() {
    if (worker_.isWorking())
        tickWhileWorking();
    else
        tickIdle();
}

void JobDispatcher::tickWhileWorking() {
    drainLogQueue();
    host_.setCancelEnabled(true);
    vd_logoutput_base* sink = logSink();
    // The sink gives a percentage, so 45 becomes 0.45.
    progress_ = sink ? sink->getProgress() / 100.0 : 0.0;
    // Nothing more happens while no cancel is pending. cancelling_ makes a tick that arrives while
    // a cancel is still being carried out return here instead of cancelling again.
    if (!cancelRequested_ || cancelling_)
        return;
    cancelling_ = true;
    worker_.cancelJob();
    // With more jobs queued the button stays enabled, because the next job will use it.
    if (queue_.empty()) {
        host_.setCancelEnabled(false);
        progress_ = 0.0;
    }
    // The result is collected by a later idle tick; the wait only gives the worker a chance
    // to end before the next job is looked at.
    worker_.waitForWorkToEnd(kCancelWaitMs);
    drainLogQueue();
    cancelRequested_ = false;
    // Restarting at the busy rate lets the next queued job be taken soon after the cancelled one
    // ends.
    if (!queue_.empty())
        startTimer(kBusyIntervalMs);
    cancelling_ = false;
}

void JobDispatcher::tickIdle() {
    // A copy of the worker's job, which may only be read while the worker is idle; id 0 is taken
    // to mean no job was left.
    ConversionJob previous = worker_.getJob();
    if (previous.id != 0) {
        juce::String line;
        // Lines still queued belong to the job that just ended, so they join its messages before
        // its row is updated.
        while (popLogLine(line))
            previous.addMessage(line);
        host_.updateRowFromJob(previous);
        // Clearing keeps the next idle tick from reporting the same job again, and the worker
        // drops its references to the driver and the readers.
        worker_.clearJob();
    }
    host_.clearPreviewErrorText();
    drainLogQueue();

    if (queue_.empty()) {
        // The first idle tick after work slows the timer to once a second and starts the
        // countdown. A run that reached exactly 1.0 keeps its full bar until the countdown ends.
        if (getTimerInterval() != kIdleIntervalMs) {
            startTimer(kIdleIntervalMs);
            if (progress_ != 1.0)
                progress_ = 0.0;
            idleTicks_ = kIdleTicksBeforeClear;
            host_.setCancelEnabled(false);
            cancelRequested_ = false;
        } else if (idleTicks_ > 0 && --idleTicks_ == 0) {
            progress_ = 0.0;
            host_.clearPreviewImage();
        }
        drainLogQueue();
        return;
    }

    // A cancel left over from before this job must not stop it.
    cancelRequested_ = false;
    // Only the front job is taken per tick; the others wait for later ticks.
    ConversionJob job = queue_.front();
    host_.showRowProcessing(job.id);
    queue_.pop_front();
    host_.setPreviewOutputType(job.outputType);
    // The output is chosen before dispatch because both the type set-up and the colour and tile
    // set-up work on it.
    takeJobOutput(job.outputType);
    dispatch(job);
}

void JobDispatcher::takeJobOutput(int outputType) {
    // output_ gets the pane's face first. When the pane and the factory both give nothing, output_
    // ends up empty instead of keeping the previous job's output.
    output_ = host_.previewOutput();
    if (output_)
        return;
    const vd_output_factory factory = getOutputFactory();
    vd_ptr<vd_zoomoutput_base> made;
    if (!factory || !factory(outputType, threads_, &made) || !made)
        return;
    output_ = made;
}

void JobDispatcher::refuse(ConversionJob& job, const juce::String& text, int status) {
    job.setStatus(text, status);
    host_.updateRowFromJob(job);
}

// One job's state, passed from phase to phase; it lives only for the length of the dispatch call.
struct JobDispatcher::Dispatch {
    ConversionJob job;
    std::string path;
    OpenedReaders readers;
    vd_ptr<vd_lumivexer> driver;
    // Output folder and name without the extension.
    juce::String base;
    // The source's square tiles are cut to another size.
    bool tileWarning = false;

    vd_tileloader_base* tiles() const { return readers.tiles.get(); }
    vd_stripLoader_base* strips() const { return readers.strips.get(); }
};

// Readers come first because the driver takes their file information and the expansion needs their
// image count. A refusal in any phase keeps the job away from the worker. After handOver, the
// driver and the readers live on only through what the worker holds of them.
void JobDispatcher::dispatch(ConversionJob job) {
    Dispatch d;
    d.job = std::move(job);
    d.path = d.job.inputPath.toStdString();
    if (!openReaders(d) || !makeDriver(d))
        return;
    applyTypeSetup(d);
    if (!nameOutput(d))
        return;
    setUpColourAndTiles(d);
    handOver(d);
}

bool JobDispatcher::openReaders(Dispatch& d) {
    const ReaderOutcome outcome = chooseReaders(d.path, d.job.outputType, factories_, &d.readers);
    if (!outcome.accepted) {
        refuse(d.job, juce::String::fromUTF8(outcome.message.c_str()), outcome.status);
        return false;
    }
    // copyRawTiles is only ever raised here, never lowered, so a job that asked for raw copies
    // keeps that choice.
    if (outcome.copyRawTiles)
        d.job.copyRawTiles = true;
    return true;
}

bool JobDispatcher::makeDriver(Dispatch& d) {
    ConversionJob& job = d.job;
    if (!driverFactory_ || !driverFactory_(&d.driver) || !d.driver) {
        // Left "Processing", the row would collect the lines of every later job.
        refuse(job, "Cannot create the converter for " + job.inputPath + ".", kJobFailed);
        return false;
    }
    if (d.readers.info)
        d.driver->setFileInfo(d.readers.info.get());

    // Captured before the expansion so the row is marked only when expandJob sets hasScan itself,
    // not when the job arrived with it.
    const bool markedScan = job.hasScan;
    JobExpansion expansion;
    // Tiled readers supply the focal planes of each scan to the expansion; strip readers pass no
    // lookup.
    if (vd_tileloader_base* tiles = d.tiles()) {
        expansion = expandJob(job, tiles->getImageCount(), [tiles](int scan) {
            std::vector<int> planes;
            tiles->getFocalPlanes(&planes, scan);
            return planes;
        });
    } else if (vd_stripLoader_base* strips = d.strips()) {
        expansion = expandJob(job, strips->getImageCount(), nullptr);
    }
    if (job.hasScan && !markedScan)
        host_.markRowScan(job.id);
    // Rows are added in the order of expansion.rows, each for the queued copy with that id; an id
    // with no matching copy gets no row. The host receives the copy by reference, so any change it
    // makes is what gets queued.
    for (int id : expansion.rows) {
        auto copy = std::find_if(expansion.queued.begin(), expansion.queued.end(),
                                 [id](const ConversionJob& j) { return j.id == id; });
        if (copy != expansion.queued.end())
            host_.addRowForCopy(*copy);
    }
    // Copies go to the back of the queue, after any jobs already waiting.
    for (const ConversionJob& copy : expansion.queued)
        queue_.push_back(copy);
    return true;
}

// The job's options in the form the set-up shared with the conversion tool takes, and
// what the set-up made of them back into the job.
JobSetup JobDispatcher::setupOf(const ConversionJob& job) {
    JobSetup setup;
    setup.outputType = job.outputType;
    setup.colourSpace = job.colourSpace;
    setup.keepSourceSubsampling = job.keepSourceSubsampling;
    setup.subsampling = job.subsampling;
    setup.tileWidth = job.tileWidth;
    setup.tileHeight = job.tileHeight;
    setup.fallbackTileWidth = job.fallbackTileWidth;
    setup.fallbackTileHeight = job.fallbackTileHeight;
    setup.useSourceTileSize = job.useSourceTileSize;
    setup.jobFlag = job.jobFlag;
    setup.quality = job.quality;
    setup.key = job.getKey();
    return setup;
}

// Only the subsampling and tile fields come back; the type, colour space, quality and flag stay as
// the job had them.
void JobDispatcher::takeSetup(const JobSetup& setup, ConversionJob& job) {
    job.keepSourceSubsampling = setup.keepSourceSubsampling;
    job.subsampling = setup.subsampling;
    job.tileWidth = setup.tileWidth;
    job.tileHeight = setup.tileHeight;
    job.fallbackTileWidth = setup.fallbackTileWidth;
    job.fallbackTileHeight = setup.fallbackTileHeight;
}

void JobDispatcher::applyTypeSetup(Dispatch& d) {
    JobSetup setup = setupOf(d.job);
    // output_ may be empty here when the type has no output.
    applyOutputTypeSetup(setup, d.readers, d.driver.get(), output_.get());
    takeSetup(setup, d.job);
}

bool JobDispatcher::nameOutput(Dispatch& d) {
    ConversionJob& job = d.job;
    OutputNameRequest request;
    request.inputPath = d.path;
    request.outputFolder = job.outputFolder.toStdString();
    request.outputType = job.outputType;
    request.folderInput = isPyramidFolder(d.path);
    request.hasScan = job.hasScan;
    request.scanIndex = job.scanIndex;
    request.hasFocus = job.hasFocus;
    request.focusIndex = job.focusIndex;
    const OutputName name = resolveOutputName(request);
    if (!name.ok) {
        refuse(job, juce::String::fromUTF8(name.message.c_str()), kJobFailed);
        return false;
    }
    d.base = juce::String::fromUTF8(name.base.c_str());
    // A non-zero conflict number means the planned name was taken. The message is added before the
    // job is handed over, so it reaches the worker's copy.
    if (name.conflictNumber != 0) {
        job.addMessage(juce::String::fromUTF8(outputConflictMessage(name).c_str()));
        job.nameConflict = true;
        host_.markRowNameConflict(job.id);
    }
    return true;
}

void JobDispatcher::setUpColourAndTiles(Dispatch& d) {
    JobSetup setup = setupOf(d.job);
    applyColourAndTileSetup(setup, d.readers, output_.get());
    takeSetup(setup, d.job);
    // Kept on the Dispatch so describe can add the warning line.
    d.tileWarning = setup.tileWarning;
}

void JobDispatcher::handOver(Dispatch& d) {
    const ConversionJob& job = d.job;
    vd_lumivexer* driver = d.driver.get();
    vd_zoomoutput_base* output = output_.get();
    driver->setQuality(job.quality);
    driver->setMaxQuality(job.maxQuality);
    driver->setResampleCode(job.resampling);
    driver->setOutputColourSpace(job.colourSpace);
    // Leica SCN output always gets 512 by 512 tiles, whatever the job asked for.
    driver->setTileSize(job.outputType == kOutputLeicaScn
                            ? vd_size_pair{512, 512}
                            : vd_size_pair{job.tileWidth, job.tileHeight});
    driver->setOutputFlag(job.jobFlag);
    driver->setOptimizedHuffman(job.optimizedHuffman);
    vd_logoutput_base* sink = logSink();
    driver->setLogOutput(sink);
    worker_.setLogOutput(sink);
    // describe must come after setJob, because addJobMessage appends to the job handed over last.
    worker_.setJob(job, driver, d.tiles(), d.strips(), d.readers.format.get());
    worker_.setOutputBasePath(d.base);
    worker_.setInputPath(job.inputPath);
    // The worker writes to this output too, so the set-up above reaches the run. Without
    // one (a type this program has no output for) the run fails with a clear message.
    if (output)
        driver->setOutput(output);
    worker_.setOutput(output);
    worker_.setVerify(job.outputType == kOutputVerify);
    describe(d);

    progress_ = 0.0;
    // The dispatcher's own sink keeps the last job's percentage; a new job starts empty.
    if (sink == ownLog_.get())
        ownLog_->setProgress(0);
    // The timer runs at the busy rate from the start, so the first working tick reads the log and
    // the progress quickly.
    worker_.startWork();
    startTimer(kBusyIntervalMs);
    host_.setCancelEnabled(true);
}

void JobDispatcher::describe(Dispatch& d) {
    const ConversionJob& job = d.job;
    JobDescriptionFacts facts;
    facts.outputType = job.outputType;
    facts.base = d.base;
    facts.inputFileName = juce::File(job.inputPath).getFileName();
    facts.tileWidth = job.tileWidth;
    facts.tileHeight = job.tileHeight;
    facts.quality = job.quality;
    facts.tileWarning = d.tileWarning;
    // For a verify job the pane is told how many tiles to expect at each level. Tiled readers
    // report their own level sizes and counts, and imageSize is taken from level 0.
    if (job.outputType == kOutputVerify) {
        const vd_imageKey key = job.getKey();
        std::vector<vd_size_pair> counts;
        if (vd_tileloader_base* tiles = d.tiles()) {
            tiles->getLevelSize(&facts.imageSize, 0, key);
            std::vector<vd_size_pair> levels;
            tiles->getLevelSizes(&levels, key);
            for (size_t i = 0; i < levels.size(); ++i) {
                vd_size_pair c;
                tiles->getLevelTileCounts(&c, static_cast<int>(i), key);
                counts.push_back(c);
            }
        } else if (vd_stripLoader_base* strips = d.strips()) {
            // A strip reader gives one level, counted with the job's tile size, or with 256 when
            // either side is not positive: an image of 1000 by 600 at 256 gives 4 by 3 tiles.
            strips->getImageSize(&facts.imageSize, job.scanIndex);
            const bool sized = job.tileWidth > 0 && job.tileHeight > 0;
            const int tw = sized ? job.tileWidth : kVerifyTileSize;
            const int th = sized ? job.tileHeight : kVerifyTileSize;
            counts.push_back({tilesAlong(facts.imageSize.width, tw),
                              tilesAlong(facts.imageSize.height, th)});
        }
        host_.setExpectedTiles(counts);
    }
    const juce::String description = jobDescription(facts);
    if (description.isNotEmpty())
        worker_.addJobMessage(description);
}
