// The one conversion worker of the process. The dispatcher hands it one job at a time with
// the driver and the readers already chosen and configured, starts it, and collects the
// result once the thread has stopped.
#pragma once

#include <mutex>

#include <juce_core/juce_core.h>

#include "app/logic/conversion_job.h"
#include "app/logic/conversion_worker.h"
#include "core/global.h"
#include "core/loader.h"
#include "core/output.h"
#include "core/refcount.h"
#include "engine/lumivexer.h"

class JobThreadBudget;

class LumivexThread : public juce::Thread, public ConversionWorker {
public:
    // The pause after every job before the thread ends.
    static constexpr int kPauseAfterJobMs = 250;

    // settings: the settings object whose thread counts the job is limited to (none: the
    // process-wide one).
    explicit LumivexThread(vd_global* settings = nullptr);
    ~LumivexThread() override;

    // Copies the job and takes references on the readers and the driver, releasing those
    // held before; tells the driver the job's output type. Only while the thread is stopped.
    void setJob(const ConversionJob& job, vd_lumivexer* driver, vd_tileloader_base* tiles,
                vd_stripLoader_base* strips, vd_loader_base* format) override;
    void setLogOutput(vd_logoutput_base* sink) override;
    // The output the next jobs are written to. None: the output the job's type names, made
    // when the job runs.
    void setOutput(vd_zoomoutput_base* output) override;
    void setVerify(bool on) override { verify_ = on; }
    bool isVerify() const { return verify_; }
    // Output folder and name without the output's extension.
    void setOutputBasePath(const juce::String& path) override { outputBasePath_ = path; }
    void setInputPath(const juce::String& path) override { inputPath_ = path; }
    void addJobMessage(const juce::String& text) override { job_.addMessage(text); }

    bool isWorking() const override { return isThreadRunning(); }
    void startWork() override { startThread(); }
    bool waitForWorkToEnd(int ms) override { return waitForThreadToExit(ms); }

    // From the message thread while the job runs.
    void cancelJob() override;
    // Replaces the job by an empty one and drops the driver and the readers.
    void clearJob() override;
    // Read only while the thread is stopped (the status may be read at any time).
    const ConversionJob& getJob() const override { return job_; }

    void run() override;

private:
    void runVerify(vd_lumivexer* driver, JobThreadBudget& budget, const std::string& base,
                   const std::string& extension);
    void runConversion(vd_lumivexer* driver, JobThreadBudget& budget, const std::string& base,
                       const std::string& extension);
    // Judges a run by the driver's result and its output: the job fails with the output's
    // error text, or with a message of its own when the driver failed and the output says
    // nothing. A cancelled job stays cancelled. True when the job failed.
    bool failOnRunResult(vd_lumivexer* driver, bool ran);
    // Drops the driver and the readers, and with withLog the log sink.
    void releaseReferences(bool withLog);

    vd_ptr<vd_global> settings_;
    ConversionJob job_;
    // Guards the references below: cancelJob reads the driver while the worker drops it.
    mutable std::mutex refs_;
    vd_ptr<vd_lumivexer> driver_;
    vd_ptr<vd_tileloader_base> tiles_;
    vd_ptr<vd_stripLoader_base> strips_;
    vd_ptr<vd_loader_base> format_;
    vd_ptr<vd_logoutput_base> log_;
    vd_ptr<vd_zoomoutput_base> output_;
    bool verify_ = false;
    juce::String outputBasePath_;
    juce::String inputPath_;
};
