/*
 * Keeps one row per job in a vector, appended in order and looked up by job id with a linear scan
 * in indexOf. find and every id-based setter go through indexOf, so when two rows share an id,
 * only the first is ever changed. updateFromJob merges a job's later state into its row, and
 * appendToProcessing spreads log lines to running rows. statusLook turns a row's status and
 * conflict flag into the text and colour the table paints.
 */
#include "app/logic/result_rows.h"

// Status and messages are copied from the job here, so later changes to the job reach the row only
// through updateFromJob or the setters.
void ResultRows::append(const ConversionJob& job) {
    Row row;
    row.job = job;
    row.status = job.getStatus();
    row.messages = job.messages;
    row.lastMessage = job.getLastMessage();
    rows_.push_back(std::move(row));
}

const ResultRows::Row* ResultRows::row(int index) const {
    // Negative and too-large indexes both give null; a returned pointer stays valid only until the
    // next append grows the vector.
    return index >= 0 && index < size() ? &rows_[size_t(index)] : nullptr;
}

int ResultRows::indexOf(int id) const {
    for (size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].job.id == id)
            return int(i);
    return -1;
}

ResultRows::Row* ResultRows::find(int id) {
    const int i = indexOf(id);
    return i < 0 ? nullptr : &rows_[size_t(i)];
}

bool ResultRows::updateFromJob(const ConversionJob& job) {
    Row* row = find(job.id);
    if (!row)
        return false;
    row->status = job.getStatus();
    const juce::String last = job.getLastMessage();
    // The job's messages are added after those the row already holds, skipping every one equal to
    // the last message: messages [a, b, a] with last message a add b here and a once at the end.
    for (const juce::String& m : job.messages)
        if (m != last)
            row->messages.add(m);
    // An empty last message adds nothing and keeps the row's previous lastMessage.
    if (last.isNotEmpty()) {
        row->lastMessage = last;
        row->messages.add(last);
    }
    // The flag is only raised here, never cleared, once either the row or the job has it.
    row->job.nameConflict = row->job.nameConflict || job.nameConflict;
    return true;
}

void ResultRows::appendToProcessing(const juce::String& line) {
    // Every Processing row gets the same line; with none in that state the line is dropped.
    for (Row& row : rows_)
        if (row.status == kJobProcessing)
            row.messages.add(line);
}

bool ResultRows::setStatus(int id, int status) {
    Row* row = find(id);
    // Returns whether a row with the id existed; an unknown id changes nothing.
    if (row)
        row->status = status;
    return row != nullptr;
}

bool ResultRows::markScan(int id) {
    Row* row = find(id);
    if (row)
        row->job.hasScan = true;
    return row != nullptr;
}

bool ResultRows::markNameConflict(int id) {
    Row* row = find(id);
    if (row)
        row->job.nameConflict = true;
    return row != nullptr;
}

juce::String ResultRows::messagesText(int index) const {
    const Row* r = row(index);
    // With no row, or a row without messages, the result is an empty string.
    return r ? r->messages.joinIntoString("") : juce::String();
}

StatusLook ResultRows::statusLook(const Row& row) {
    constexpr uint32_t kGreen = 0xff008000;
    constexpr uint32_t kGoldenrod = 0xffb8860b;
    constexpr uint32_t kBlue = 0xff0000ff;
    constexpr uint32_t kRed = 0xffff0000;
    constexpr uint32_t kBlack = 0xff000000;
    constexpr uint32_t kOrange = 0xffffa500;
    // A name conflict changes only Finished and Processing rows; any status not listed reads as
    // empty text in black.
    const bool conflict = row.job.nameConflict;
    switch (row.status) {
    case kJobFinished:
        return conflict ? StatusLook{"Finished [Output name conflict]", kGoldenrod}
                        : StatusLook{"Finished", kGreen};
    case kJobCancelled: return {"Cancelled", kBlue};
    case kJobFailed: return {"Failed", kRed};
    case kJobPending: return {"Pending", kBlack};
    case kJobProcessing:
        return conflict ? StatusLook{"Output name conflict", kGoldenrod}
                        : StatusLook{"Processing", kOrange};
    case kJobInvalidFile: return {"Invalid File", kRed};
    default: return {"", kBlack};
    }
}
