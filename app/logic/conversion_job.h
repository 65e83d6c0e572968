// One conversion of one input into one output: the element of the job queue, the row of the
// results table and the current job of the conversion worker.
#pragma once

#include <atomic>
#include <functional>
#include <vector>

#include <juce_core/juce_core.h>

#include "core/global.h"
#include "core/output.h"
#include "core/refcount.h"
#include "core/stream.h"

enum JobStatus : int {
    kJobFinished = 0,
    kJobCancelled = 1,
    kJobFailed = 2,
    kJobPending = 3,
    kJobProcessing = 4,
    kJobInvalidFile = 6,
};

// The status's own text; empty for codes without one.
const char* jobStatusText(int status);

// The results table's operation name of an output type ("Other" for types without one).
const char* outputOperationName(int outputType);

// The extension the output's name gets; empty for folders and types without a file.
const char* outputExtension(int outputType);

class ConversionJob {
public:
    // No job: id 0.
    ConversionJob();
    // A new job for a file or folder: a fresh id, status Pending.
    explicit ConversionJob(const juce::String& path);
    ConversionJob(const ConversionJob& other);
    ConversionJob& operator=(const ConversionJob& other);

    // Takes the next id of the process-wide job counter.
    static int takeNextId();

    bool jobFlag = false;
    bool optimizedHuffman = false;
    bool copyRawTiles = false;
    juce::String inputPath;
    // Empty: the folder that holds the input.
    juce::String outputFolder;
    int quality = 50;
    int maxQuality = 70;
    // 0 x 0: take the source's tile size.
    int tileWidth = 256;
    int tileHeight = 256;
    // Used when the source has no tiles of its own.
    int fallbackTileWidth = 256;
    int fallbackTileHeight = 256;
    int subsampling = kSubsamplingKeep;
    bool keepSourceSubsampling = true;
    bool useSourceTileSize = true;
    int outputType = kOutputFolder;
    // JPEG colour space of the tiles: 3 YCbCr, 4 RGB.
    int colourSpace = 3;
    int resampling = 2;
    int id = 0;
    int scanIndex = 0;
    // A focal-plane number as the reader reports it.
    int focusIndex = 0;
    bool hasScan = false;
    bool nameConflict = false;
    bool hasFocus = false;
    juce::StringArray messages;

    // The status is written by the message thread (cancel) while the worker runs the job.
    int getStatus() const { return status_.load(); }
    // Sets the status and records text as the last message and in the messages.
    void setStatus(const juce::String& text, int code);
    void addMessage(const juce::String& text) { messages.add(text); }
    juce::String getLastMessage() const { return lastMessage_; }

    // Cancels a job that is pending or being converted; a job that already ended keeps its
    // status. True when the job is now cancelled by this call.
    bool cancel();
    // The worker starts the job: Pending becomes Processing. False when the job was cancelled
    // (or had ended) before the worker got to it.
    bool beginProcessing();
    // A Cancel that came after the run's point of commitment, when the run was already
    // decided: Cancelled becomes Processing again, for the run's own outcome to be set.
    bool takeBackLateCancel();
    // The conversion ended without an error: Processing becomes Finished. A job cancelled or
    // failed meanwhile keeps that status; false then.
    bool finishProcessing();
    // The conversion failed: Processing becomes Failed with text as the last message. A job
    // cancelled meanwhile stays cancelled (the failure was the cancel's doing); false then.
    bool failProcessing(const juce::String& text);

    // The image key every tile-reader call for this job passes: the scan in the low 16 bits,
    // the focal plane + 1000 in the high 16 bits when a plane is selected.
    int getKey() const;
    juce::String getDisplayName() const;
    // Case-insensitive test of the input path's ending; the suffix includes its dot.
    bool hasExtension(const juce::String& suffix) const;

    // Reads the per-output-type keys of the job's output type from store (none: every key
    // absent) into the job, with the settings object's values as defaults. With
    // applyTileFormat, a stored PNG tile format turns the JPEG folder and LVX types into their
    // PNG types.
    void loadOutputOptions(const juce::PropertySet* store, vd_global& settings,
                           bool applyTileFormat);

    // Opens the input read-only; true when a stream was obtained. On failure errno tells
    // why.
    bool openInputStream(vd_ptr<vd_stream>* out) const;

private:
    std::atomic<int> status_{kJobPending};
    juce::String lastMessage_;
};

// The job for one dropped or opened path: the settings object's options, the output type
// selected in the window, then the keys stored for that output type.
ConversionJob makeJobForPath(const juce::String& path, vd_global& settings,
                             int outputType, const juce::PropertySet* store,
                             bool applyTileFormat);

// The jobs one multi-image input adds. `queued` go to the back of the queue in this order;
// `rows` gives the ids of the new results-table rows in the order they are appended (each
// new row's options are re-read first, as for a dropped path).
struct JobExpansion {
    std::vector<ConversionJob> queued;
    std::vector<int> rows;
};

// Expands a job over the focal planes of its scan: the job itself takes the first plane, a
// copy with a fresh id is made for each further plane. Nothing happens for a job already
// expanded over planes or with fewer than two planes.
void expandFocalPlanes(ConversionJob& job, const std::vector<int>& planes,
                       JobExpansion& out);

// Expands scan 0 of a multi-scan input into one job per scan (count scans, at least 2),
// copies made from the last scan down to scan 1. planesOfScan (empty for a strip source)
// gives the focal planes of a scan; each scan copy is expanded over its planes first.
void expandScans(ConversionJob& job, int count,
                 const std::function<std::vector<int>(int scan)>& planesOfScan,
                 JobExpansion& out);

// The dispatcher's expansion of the job it takes: its focal planes first, then, for scan 0
// of an input with more than one image, the other scans. Runs the scan expansion once per
// input: the plane copies of scan 0 are marked as scan jobs, so when they are dispatched in
// turn they do not expand the scans again.
JobExpansion expandJob(ConversionJob& job, int imageCount,
                       const std::function<std::vector<int>(int scan)>& planesOfScan);
