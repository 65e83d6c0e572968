/*
 * Keeps one process-wide list of log lines and a level threshold behind a single lock, so any
 * thread can push while the dispatcher pops; lines come out oldest first.
 */
#include "app/logic/log_queue.h"

namespace {

struct QueueState {
    juce::CriticalSection lock;
    juce::StringArray lines;
    // With the default of 1, lines of level 1 or lower are kept until setThreshold changes it.
    int threshold = 1;
};

// Made on first use and never destroyed: engine threads may still log while the process
// ends.
QueueState& state() {
    static QueueState* s = new QueueState();
    return *s;
}

}  // namespace

void LogQueue::setThreshold(int level) {
    const juce::ScopedLock guard(state().lock);
    state().threshold = level;
}

int LogQueue::threshold() {
    const juce::ScopedLock guard(state().lock);
    return state().threshold;
}

void LogQueue::push(int level, const juce::String& text) {
    const juce::ScopedLock guard(state().lock);
    // A line above the threshold is dropped at push time, so raising the threshold later does not
    // bring it back.
    if (level <= state().threshold)
        state().lines.add(text);
}

bool LogQueue::pop(juce::String& out) {
    const juce::ScopedLock guard(state().lock);
    if (state().lines.isEmpty())
        return false;
    out = state().lines[0];
    state().lines.remove(0);
    return true;
}

void LogQueue::clear() {
    const juce::ScopedLock guard(state().lock);
    state().lines.clear();
}

juce::CriticalSection& LogQueue::lock() { return state().lock; }
