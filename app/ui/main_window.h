// The one top-level window: the content component with every control, the command
// manager, the conversion worker and the job dispatcher whose timer drives the queue. It
// is the dispatcher's host (the results table, the Cancel button and the preview pane) and
// takes dropped files.
#pragma once

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/logic/job_dispatcher.h"
#include "app/logic/lumivex_thread.h"
#include "app/ui/main_component.h"

class MainAppWindow : public juce::DocumentWindow,
                      public juce::FileDragAndDropTarget,
                      public DispatcherHost {
public:
    // How long closing waits for a running conversion to stop.
    static constexpr int kCloseWaitMs = 20000;

    MainAppWindow(juce::PropertySet* store, vd_global& settings);
    ~MainAppWindow() override;

    MainComponent& main() { return *main_; }
    JobDispatcher& dispatcher() { return *dispatcher_; }
    juce::ApplicationCommandManager& commandManager() { return commands_; }
    bool isWorkerRunning() const { return worker_ && worker_->isWorking(); }

    bool isInterestedInFileDrag(const juce::StringArray& files) override;
    // One job per path with the options of the selected output type, queued in order.
    void filesDropped(const juce::StringArray& files, int x, int y) override;
    // Stores the panel, stops the queue, cancels and waits for a running job, and asks
    // the application to quit.
    void closeButtonPressed() override;

    void requestCancel() { dispatcher_->requestCancel(); }

    // ---- DispatcherHost ----
    void showRowProcessing(int jobId) override;
    void updateRowFromJob(const ConversionJob& job) override;
    void appendToProcessingRows(const juce::String& line) override;
    void markRowScan(int jobId) override;
    void markRowNameConflict(int jobId) override;
    void addRowForCopy(ConversionJob& copy) override;
    void setCancelEnabled(bool enabled) override;
    void setPreviewOutputType(int outputType) override;
    vd_zoomoutput_base* previewOutput() override;
    vd_logoutput_base* previewLog() override;
    void clearPreviewErrorText() override;
    void setExpectedTiles(const std::vector<vd_size_pair>& counts) override;
    void clearPreviewImage() override;
    void repaintPreviewIfRequested() override;

private:
    juce::PropertySet* store_;
    vd_ptr<vd_global> settings_;
    juce::ApplicationCommandManager commands_;
    std::unique_ptr<MainComponent> main_;
    // Heap-held so that a worker still running after the close wait is never freed.
    std::unique_ptr<LumivexThread> worker_;
    std::unique_ptr<JobDispatcher> dispatcher_;
};
