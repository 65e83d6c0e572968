/*
 * Top-level window that owns the worker thread, the main component and the job dispatcher, and
 * wires up the menu bar and the command manager. It acts as the dispatcher's host, forwarding row,
 * progress and preview updates to the results table and the preview pane. Dropped or opened files
 * become jobs that are appended to the table and queued on the dispatcher. Closing saves the
 * panel, cancels the running job and waits for the worker, then asks the application to quit.
 * Teardown runs in a fixed order so that nothing reaches the component after it is gone.
 */
#include "app/ui/main_window.h"

#include "app/logic/app_settings.h"
#include "engine/engine_threads.h"

MainAppWindow::MainAppWindow(juce::PropertySet* store, vd_global& settings)
    : juce::DocumentWindow("Lumivex Converter", juce::Colours::lightgrey,
                           juce::DocumentWindow::allButtons, true),
      store_(store),
      settings_(&settings) {
    // The worker is created first because the dispatcher below takes it by reference.
    worker_ = std::make_unique<LumivexThread>(&settings);
    main_ = std::make_unique<MainComponent>(*this, commands_, store, settings);
    // Not owned by the window: main_ owns the component, and the destructor clears the content
    // before freeing it.
    setContentNonOwned(main_.get(), true);
    setMenuBar(main_.get());
    // Commands come from the main component. The key listener makes their key mappings work in
    // this window.
    commands_.registerAllCommandsForTarget(main_.get());
    commands_.setFirstCommandTarget(main_.get());
    addKeyListener(commands_.getKeyMappings());
    // One file at a time: the process-wide engine threads serve every job.
    dispatcher_ = std::make_unique<JobDispatcher>(*this, *worker_, engineThreads());

    setResizable(true, false);
    const juce::Rectangle<int> screen =
        juce::Desktop::getInstance().getDisplays().getTotalBounds(true);
    // The minimum is 576 wide and 420 pixels below the title bar. The maximum is the whole
    // desktop, but never less than the minimum; for example, a 500-wide screen still allows 576.
    setResizeLimits(576, getTitleBarHeight() + 420, std::max(576, screen.getWidth()),
                    std::max(getTitleBarHeight() + 420, screen.getHeight()));
    setVisible(true);

    // Logging goes to the preview's sink, which exists only once main_ is built.
    settings.setLogOutput(main_->getLogOutput());
    applyProcessorThreadCounts(settings, juce::SystemStats::getNumCpus());
}

MainAppWindow::~MainAppWindow() {
    // Ticking stops first, so no dispatcher callback reaches the component during teardown.
    if (dispatcher_)
        dispatcher_->stopTicking();
    // The menu bar points at main_, so it is detached before main_ is freed.
    setMenuBar(nullptr);
    clearContentComponent();
    // The settings object outlives the window; the preview's sink stays valid on its own,
    // but nothing should log into a pane nobody shows.
    if (settings_)
        settings_->setLogOutput(nullptr);
    if (worker_ && worker_->isWorking()) {
        // Still converting after the close wait: freeing the worker would pull its job
        // from under it. The process ends without it.
        (void)dispatcher_.release();
        (void)worker_.release();
    }
    dispatcher_.reset();
    worker_.reset();
    main_.reset();
}

bool MainAppWindow::isInterestedInFileDrag(const juce::StringArray& files) {
    return isInterestedInPaths(files);
}

void MainAppWindow::filesDropped(const juce::StringArray& files, int, int) {
    for (const juce::String& path : files) {
        // The panel is saved before each job is built, so every job reads its type's options from
        // the store.
        const int type = main_->currentOutputType();
        main_->saveOutputSettings(type);
        ConversionJob job = makeJobForPath(path, *settings_, type, store_,
                                           main_->isTileFormatShown());
        main_->results().appendRow(job);
        dispatcher_->addJob(job);
    }
    // Ticking starts once, after every dropped file has been queued.
    dispatcher_->startTicking(JobDispatcher::kBusyIntervalMs);
}

void MainAppWindow::closeButtonPressed() {
    main_->saveOutputSettings(main_->currentOutputType());
    dispatcher_->stopTicking();
    // The running job is cancelled, then the worker gets up to kCloseWaitMs to stop. Its job is
    // cleared only if it did stop; otherwise the destructor leaves the worker alive.
    if (worker_->isWorking())
        worker_->cancelJob();
    if (worker_->waitForWorkToEnd(kCloseWaitMs))
        worker_->clearJob();
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}

// ---- DispatcherHost ------------------------------------------------------------------

void MainAppWindow::showRowProcessing(int jobId) {
    main_->results().setRowStatus(jobId, kJobProcessing);
}

void MainAppWindow::updateRowFromJob(const ConversionJob& job) {
    main_->results().updateRowFromJob(job);
}

void MainAppWindow::appendToProcessingRows(const juce::String& line) {
    main_->results().appendToProcessingRows(line);
}

void MainAppWindow::markRowScan(int jobId) { main_->results().markRowScan(jobId); }

void MainAppWindow::markRowNameConflict(int jobId) {
    main_->results().markRowNameConflict(jobId);
}

void MainAppWindow::addRowForCopy(ConversionJob& copy) {
    // Re-read from the copy's own type's keys only: the panel on show may belong to
    // another type, and storing it there would mix the two.
    copy.loadOutputOptions(store_, *settings_, main_->isTileFormatShown());
    main_->results().appendRow(copy);
}

void MainAppWindow::setCancelEnabled(bool enabled) { main_->setCancelEnabled(enabled); }

void MainAppWindow::setPreviewOutputType(int outputType) {
    if (PreviewOutput* output = main_->previewOutput())
        output->setOutputType(outputType);
}

vd_zoomoutput_base* MainAppWindow::previewOutput() { return main_->previewOutput(); }

vd_logoutput_base* MainAppWindow::previewLog() { return main_->getLogOutput(); }

void MainAppWindow::clearPreviewErrorText() {
    if (PreviewOutput* output = main_->previewOutput())
        output->clearErrorText();
}

void MainAppWindow::setExpectedTiles(const std::vector<vd_size_pair>& counts) {
    if (PreviewOutput* output = main_->previewOutput())
        output->setExpectedTiles(counts);
}

void MainAppWindow::clearPreviewImage() {
    if (PreviewOutput* output = main_->previewOutput())
        output->clearPreviewImage();
}

void MainAppWindow::repaintPreviewIfRequested() {
    // Progress is copied here as well: the progress bar reads progress_ by reference on its own
    // repaints.
    main_->setProgress(dispatcher_ ? dispatcher_->progress() : 0.0);
    main_->preview().refreshIfRequested();
}
