// The process-wide queue of log lines: filled from any thread (the preview pane's log sink,
// the libtiff message handler) and drained by the dispatcher on the message thread into the
// results rows of the job being converted.
#pragma once

#include <atomic>

#include <juce_core/juce_core.h>

#include "core/output.h"

class LogQueue {
public:
    // Lines of a level above the threshold are dropped.
    static void setThreshold(int level);
    static int threshold();
    // Appends the line when its level is at most the threshold.
    static void push(int level, const juce::String& text);
    // Takes the oldest line; false when the queue is empty.
    static bool pop(juce::String& out);
    static void clear();
    // The one lock of the queue; the preview pane also guards its image copy with it.
    static juce::CriticalSection& lock();
};

inline void pushLogLine(int level, const juce::String& text) { LogQueue::push(level, text); }
inline bool popLogLine(juce::String& out) { return LogQueue::pop(out); }

// A log sink that feeds the queue and keeps the progress: what the dispatcher hands to the
// driver and the worker when the window gives no sink of its own.
class QueueLogSink : public vd_logoutput_base {
public:
    void setLogLevel(int threshold) override { LogQueue::setThreshold(threshold); }
    void log(int level, const char* text) override {
        LogQueue::push(level, juce::String::fromUTF8(text ? text : ""));
    }
    void setProgress(int percent) override { progress_.store(percent); }
    void stepProgress(int count, int level) override {}
    int getProgress() override { return progress_.load(); }

private:
    std::atomic<int> progress_{0};
};
