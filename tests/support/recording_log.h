// A log sink for tests: keeps every line it is given with its level, and the progress.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/output.h"

// Collects log lines and progress under the one mutex, so driver threads can report while a test
// reads; every reader returns a copy taken under that lock. log keeps a line only when its level
// is at or below the threshold, which starts at 2 and changes through setLogLevel; a null text is
// kept as an empty string. setProgress both sets the value getProgress returns and appends it to
// the history, so repeats are kept. stepProgress only appends its (count, level) pair and never
// moves progress_.
class RecordingLog : public vd_logoutput_base {
public:
    void setLogLevel(int threshold) override {
        std::lock_guard<std::mutex> g(mutex_);
        threshold_ = threshold;
    }
    void log(int level, const char* text) override {
        std::lock_guard<std::mutex> g(mutex_);
        if (level <= threshold_)
            lines_.emplace_back(level, text ? text : "");
    }
    void setProgress(int percent) override {
        std::lock_guard<std::mutex> g(mutex_);
        progress_ = percent;
        progressHistory_.push_back(percent);
    }
    void stepProgress(int count, int level) override {
        std::lock_guard<std::mutex> g(mutex_);
        steps_.emplace_back(count, level);
    }
    int getProgress() override {
        std::lock_guard<std::mutex> g(mutex_);
        return progress_;
    }

    std::vector<std::pair<int, std::string>> lines() const {
        std::lock_guard<std::mutex> g(mutex_);
        return lines_;
    }
    // True when some kept line contains the text.
    bool contains(const std::string& text) const {
        std::lock_guard<std::mutex> g(mutex_);
        for (const auto& l : lines_)
            if (l.second.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::vector<int> progressHistory() const {
        std::lock_guard<std::mutex> g(mutex_);
        return progressHistory_;
    }
    std::vector<std::pair<int, int>> steps() const {
        std::lock_guard<std::mutex> g(mutex_);
        return steps_;
    }

private:
    mutable std::mutex mutex_;
    int threshold_ = 2;
    int progress_ = 0;
    std::vector<std::pair<int, std::string>> lines_;
    std::vector<int> progressHistory_;
    std::vector<std::pair<int, int>> steps_;
};
