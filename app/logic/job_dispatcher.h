// The job dispatcher: the main window's timer callback. While the worker converts, it moves
// log lines into the results rows, feeds the progress value and carries out a cancel. When
// the worker is idle it closes the previous job and takes the next one: chooses and opens
// the reader, refuses what cannot be converted, creates and configures the driver, expands
// multi-image inputs, names the output and starts the worker. One job per tick.
#pragma once

#include <deque>
#include <functional>
#include <vector>

#include <juce_events/juce_events.h>

#include "app/logic/choice/job_setup.h"
#include "app/logic/choice/output_naming.h"
#include "app/logic/choice/reader_choice.h"
#include "app/logic/conversion_job.h"
#include "app/logic/conversion_worker.h"
#include "app/logic/log_queue.h"
#include "core/loader.h"
#include "core/output.h"
#include "engine/lumivexer.h"

// The window's side of the dispatcher: the results table, the Cancel button and the preview
// pane. Every operation does nothing by default, so a window without one of them (or a test)
// leaves it out.
class DispatcherHost {
public:
    virtual ~DispatcherHost() = default;

    // The job's row shows "Processing" (the job itself is still pending until the worker
    // takes it).
    virtual void showRowProcessing(int jobId) {}
    // Status, messages and last message of the job's row from the job.
    virtual void updateRowFromJob(const ConversionJob& job) {}
    // A log line for every row that shows "Processing".
    virtual void appendToProcessingRows(const juce::String& line) {}
    // The job's row belongs to an input expanded per scan.
    virtual void markRowScan(int jobId) {}
    // The job's output name was changed because the planned one was taken.
    virtual void markRowNameConflict(int jobId) {}
    // A row for a copy made by expanding a multi-image input, before the copy is queued.
    // The window may re-read the copy's options first, from the keys of the copy's own
    // output type only.
    virtual void addRowForCopy(ConversionJob& copy) {}
    virtual void setCancelEnabled(bool enabled) {}

    // The preview pane is pointed at the job's output type.
    virtual void setPreviewOutputType(int outputType) {}
    // The pane's output face, which forwards to the output of the type it was pointed at.
    // None: the dispatcher makes the job's output itself.
    virtual vd_zoomoutput_base* previewOutput() { return nullptr; }
    // The pane's log sink. None: the dispatcher's own sink, which feeds the log queue.
    virtual vd_logoutput_base* previewLog() { return nullptr; }
    virtual void clearPreviewErrorText() {}
    // Tiles a verify job will count, one (columns, rows) pair per level.
    virtual void setExpectedTiles(const std::vector<vd_size_pair>& counts) {}
    virtual void clearPreviewImage() {}
    // Repaints the pane when it asked for it since the last tick.
    virtual void repaintPreviewIfRequested() {}
};

// What the description lines of a job are made of.
struct JobDescriptionFacts {
    int outputType = 0;
    // Output folder and name without the extension.
    juce::String base;
    juce::String inputFileName;
    int tileWidth = 0;
    int tileHeight = 0;
    int quality = 0;
    // The source's square tiles are cut to another size.
    bool tileWarning = false;
    // Verify jobs: the size of the image checked.
    vd_size_pair imageSize;
};

// The lines added to a job when it is handed to the worker; empty for types without one.
juce::String jobDescription(const JobDescriptionFacts& facts);

class JobDispatcher : private juce::Timer {
public:
    static constexpr int kBusyIntervalMs = 100;
    static constexpr int kIdleIntervalMs = 1000;
    static constexpr int kCancelWaitMs = 250;
    // Idle ticks after the queue ran dry before the preview and the progress are cleared.
    static constexpr int kIdleTicksBeforeClear = 3;

    using DriverFactory = std::function<bool(vd_ptr<vd_lumivexer>* out)>;

    // Drivers and outputs run on the engine threads given, which outlive the dispatcher.
    JobDispatcher(DispatcherHost& host, ConversionWorker& worker, vd_engine_threads& threads);
    ~JobDispatcher() override;
    JobDispatcher(const JobDispatcher&) = delete;
    JobDispatcher& operator=(const JobDispatcher&) = delete;

    void setReaderFactories(ReaderFactories factories) { factories_ = std::move(factories); }
    void setDriverFactory(DriverFactory factory) { driverFactory_ = std::move(factory); }

    // Appends the job to the back of the queue and ticks at the busy rate.
    void addJob(const ConversionJob& job);
    // (Re)starts the timer at the period given.
    void startTicking(int intervalMs = kBusyIntervalMs) { startTimer(intervalMs); }
    void stopTicking() { stopTimer(); }
    // 0 while stopped.
    int tickInterval() const { return getTimerInterval(); }

    // One tick: what the timer calls.
    void tick();

    // The Cancel button: acted on by the next tick.
    void requestCancel() { cancelRequested_ = true; }
    bool isCancelRequested() const { return cancelRequested_; }

    // 0.0 to 1.0, for the progress bar.
    double progress() const { return progress_; }
    const std::deque<ConversionJob>& queue() const { return queue_; }

private:
    void timerCallback() override { tick(); }
    void tickWhileWorking();
    void tickIdle();
    void drainLogQueue();
    // One job's way to the worker, phase by phase. A phase that refuses the job has
    // already shown the refusal in its row, and the job goes no further.
    struct Dispatch;
    void dispatch(ConversionJob job);
    bool openReaders(Dispatch& d);
    // The driver, and the copies of a multi-image input queued behind the job.
    bool makeDriver(Dispatch& d);
    // The job's options as the set-up it shares with the conversion tool takes them, and
    // what the set-up made of them.
    static JobSetup setupOf(const ConversionJob& job);
    static void takeSetup(const JobSetup& setup, ConversionJob& job);
    // What the output type asks of the driver and the job before anything is named.
    void applyTypeSetup(Dispatch& d);
    bool nameOutput(Dispatch& d);
    // The output's colour space and subsampling and the job's tile size.
    void setUpColourAndTiles(Dispatch& d);
    void handOver(Dispatch& d);
    void describe(Dispatch& d);
    void refuse(ConversionJob& job, const juce::String& text, int status);
    vd_logoutput_base* logSink();
    // The output the job is written to: the preview's face, else one made here for the
    // type; none for a type this program has no output for.
    void takeJobOutput(int outputType);

    DispatcherHost& host_;
    ConversionWorker& worker_;
    vd_engine_threads& threads_;
    ReaderFactories factories_;
    DriverFactory driverFactory_;
    std::deque<ConversionJob> queue_;
    double progress_ = 0.0;
    int idleTicks_ = 0;
    bool cancelling_ = false;
    bool cancelRequested_ = false;
    vd_ptr<QueueLogSink> ownLog_;
    vd_ptr<vd_zoomoutput_base> output_;
};
