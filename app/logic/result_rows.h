// The rows of the results table: one per job, in the order they were added, matched to
// their jobs by id. Kept apart from the table component so the rules can be tested
// without a window.
#pragma once

#include <cstdint>
#include <vector>

#include <juce_core/juce_core.h>

#include "app/logic/conversion_job.h"

// How a row's status reads and in which colour (ARGB).
struct StatusLook {
    juce::String text;
    uint32_t colour = 0xff000000;
};

class ResultRows {
public:
    struct Row {
        // The job as it was when the row was added; its flags and name drive the display.
        ConversionJob job;
        int status = kJobPending;
        juce::StringArray messages;
        juce::String lastMessage;
    };

    void append(const ConversionJob& job);
    int size() const { return int(rows_.size()); }
    // Null outside the rows.
    const Row* row(int index) const;
    // -1 when no row has the id.
    int indexOf(int id) const;

    // The job's final state: its status; each of its messages but the last message, then
    // the last message once more at the end. False when no row has the job's id.
    bool updateFromJob(const ConversionJob& job);
    // A log line for every row whose status is Processing.
    void appendToProcessing(const juce::String& line);
    bool setStatus(int id, int status);
    bool markScan(int id);
    bool markNameConflict(int id);

    // Every message of the row, oldest first, without separators (each carries its own
    // line ends).
    juce::String messagesText(int index) const;

    static StatusLook statusLook(const Row& row);

private:
    Row* find(int id);
    std::vector<Row> rows_;
};
