// What the dispatcher needs of the conversion worker: hand it a job with its driver and
// readers, start it, cancel it, and collect the job once it has stopped.
#pragma once

#include <juce_core/juce_core.h>

#include "app/logic/conversion_job.h"
#include "core/loader.h"
#include "core/output.h"
#include "engine/lumivexer.h"

class ConversionWorker {
public:
    virtual ~ConversionWorker() = default;

    // The worker's thread is converting a job.
    virtual bool isWorking() const = 0;
    virtual void startWork() = 0;
    // Waits up to ms for the thread to end; true when it has.
    virtual bool waitForWorkToEnd(int ms) = 0;

    // Only while the worker is not working.
    virtual void setJob(const ConversionJob& job, vd_lumivexer* driver,
                        vd_tileloader_base* tiles, vd_stripLoader_base* strips,
                        vd_loader_base* format) = 0;
    virtual void setLogOutput(vd_logoutput_base* sink) = 0;
    virtual void setOutput(vd_zoomoutput_base* output) = 0;
    virtual void setVerify(bool on) = 0;
    virtual void setOutputBasePath(const juce::String& path) = 0;
    virtual void setInputPath(const juce::String& path) = 0;
    // Appends a line to the job handed over last (before the worker starts).
    virtual void addJobMessage(const juce::String& text) = 0;

    // From the message thread while a job runs.
    virtual void cancelJob() = 0;
    virtual void clearJob() = 0;
    // Read only while the worker is not working.
    virtual const ConversionJob& getJob() const = 0;
};
