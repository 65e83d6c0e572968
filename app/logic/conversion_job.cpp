/*
 * Gives each job its status text and output name, and runs the job's status as an atomic state
 * machine. The status goes Pending, Processing, then Finished or Failed, and the message thread
 * may cancel it meanwhile. Each transition is a compare-exchange from one expected state, so a
 * cancel and the worker never overwrite each other's result. makeJobForPath fills in the settings
 * object's defaults before the stored per-output keys override them. expandJob expands a
 * multi-image input, first over focal planes and then over scans, into extra jobs with fresh ids.
 */
#include "app/logic/conversion_job.h"

#include <cstdint>

#include "app/logic/choice/output_naming.h"
#include "core/loader.h"
#include "core/output.h"

namespace {

// Starts at 1 so that id 0 is left for the default-constructed "no job"; fetch_add keeps ids
// unique across threads.
std::atomic<int> nextJobId{1};

// A stored tile size this small cannot be meant; like 0 it asks for the usual size.
constexpr int kUsualTileSize = 256;

// Per-output-type property name, for example "OutputQuality" with type 5 gives "OutputQuality_5".
juce::String outputKey(const char* name, int outputType) {
    return juce::String(name) + "_" + juce::String(outputType);
}

}  // namespace

const char* jobStatusText(int status) {
    switch (status) {
    case kJobFinished: return "Finished";
    case kJobCancelled: return "Cancelled";
    case kJobFailed: return "Failed";
    case kJobPending: return "Pending";
    case kJobProcessing: return "Processing";
    case kJobInvalidFile: return "Invalid File";
    default: return "";
    }
}

const char* outputOperationName(int outputType) {
    switch (outputType) {
    case kOutputFolder: return "Lumivex Folder";
    case kOutputSvsJpeg: return "SVS:JPEG";
    case kOutputSvsJpeg2000: return "SVS:JP2K";
    case kOutputTiff: return "TIFF";
    case kOutputVerify: return "Verify";
    case kOutputLvp: return "Lumivex:LVP";
    case kOutputLeicaScn: return "Leica:SCN";
    case kOutputSvsLzw: return "SVS:LZW";
    case kOutputLvx: return "Lumivex:LVX";
    case kOutputJpeg2000: return "JPEG 2000";
    case kOutputLvxPng: return "LVX:PNG";
    case kOutputFolderPng: return "Lumivex Folder:PNG";
    default: return "Other";
    }
}

const char* outputExtension(int outputType) { return outputNameExtension(outputType); }

ConversionJob::ConversionJob() = default;

ConversionJob::ConversionJob(const juce::String& path) : inputPath(path), id(takeNextId()) {}

// Written out because std::atomic is not copyable, so the implicit copy constructor and assignment
// would be deleted.
ConversionJob::ConversionJob(const ConversionJob& other) { *this = other; }

ConversionJob& ConversionJob::operator=(const ConversionJob& other) {
    if (this == &other)
        return *this;
    jobFlag = other.jobFlag;
    optimizedHuffman = other.optimizedHuffman;
    copyRawTiles = other.copyRawTiles;
    inputPath = other.inputPath;
    outputFolder = other.outputFolder;
    quality = other.quality;
    maxQuality = other.maxQuality;
    tileWidth = other.tileWidth;
    tileHeight = other.tileHeight;
    fallbackTileWidth = other.fallbackTileWidth;
    fallbackTileHeight = other.fallbackTileHeight;
    subsampling = other.subsampling;
    keepSourceSubsampling = other.keepSourceSubsampling;
    useSourceTileSize = other.useSourceTileSize;
    outputType = other.outputType;
    colourSpace = other.colourSpace;
    resampling = other.resampling;
    // A copy keeps the same id; callers that queue copies as new jobs (the expansions below) give
    // each one takeNextId() afterwards.
    id = other.id;
    scanIndex = other.scanIndex;
    focusIndex = other.focusIndex;
    hasScan = other.hasScan;
    nameConflict = other.nameConflict;
    hasFocus = other.hasFocus;
    messages = other.messages;
    // Copies the status value as it stands at the load; the copy gets its own atomic.
    status_.store(other.status_.load());
    lastMessage_ = other.lastMessage_;
    return *this;
}

int ConversionJob::takeNextId() { return nextJobId.fetch_add(1); }

// Stores unconditionally, without checking the current status, unlike the compare-exchange
// transitions below.
void ConversionJob::setStatus(const juce::String& text, int code) {
    status_.store(code);
    lastMessage_ = text;
    messages.add(text);
}

// On a failed exchange, s is reloaded with the current status, so the loop retries only while the
// job is still Pending or Processing; an ended or already cancelled job gives false.
bool ConversionJob::cancel() {
    int s = status_.load();
    while (s == kJobPending || s == kJobProcessing) {
        if (status_.compare_exchange_weak(s, kJobCancelled))
            return true;
    }
    return false;
}

// When the exchange fails, s holds the actual status, so a job already Processing still reports
// true; Cancelled or any ended status gives false.
bool ConversionJob::beginProcessing() {
    int s = kJobPending;
    if (status_.compare_exchange_strong(s, kJobProcessing))
        return true;
    return s == kJobProcessing;
}

// Succeeds only from Cancelled; any other status is left alone.
bool ConversionJob::takeBackLateCancel() {
    int s = kJobCancelled;
    return status_.compare_exchange_strong(s, kJobProcessing);
}

bool ConversionJob::finishProcessing() {
    int s = kJobProcessing;
    return status_.compare_exchange_strong(s, kJobFinished);
}

// When the job is no longer Processing, the text is neither recorded nor made the last message.
bool ConversionJob::failProcessing(const juce::String& text) {
    int s = kJobProcessing;
    if (!status_.compare_exchange_strong(s, kJobFailed))
        return false;
    lastMessage_ = text;
    messages.add(text);
    return true;
}

// Without a plane the key is the bare scan index, for example scan 2 gives 2.
int ConversionJob::getKey() const {
    return hasFocus ? makeImageKey(scanIndex, focusIndex, true) : scanIndex;
}

// The scan is shown 1-based and the focus as stored, for example scanIndex 1 and focusIndex 3 give
// "path [Scan 2,Focus 3]".
juce::String ConversionJob::getDisplayName() const {
    if (hasScan) {
        juce::String name = inputPath + " [Scan " + juce::String(scanIndex + 1);
        if (hasFocus)
            name << ",Focus " << focusIndex;
        return name + "]";
    }
    if (hasFocus)
        return inputPath + " [Focus " + juce::String(focusIndex) + "]";
    return inputPath;
}

bool ConversionJob::hasExtension(const juce::String& suffix) const {
    return inputPath.endsWithIgnoreCase(suffix);
}

bool ConversionJob::openInputStream(vd_ptr<vd_stream>* out) const {
    // True only when openReadStream returns 0 and also produced a non-null stream.
    return openReadStream(std::filesystem::path(inputPath.toStdString()), out) == 0 && *out;
}

void ConversionJob::loadOutputOptions(const juce::PropertySet* store,
                                      vd_global& settings, bool applyTileFormat) {
    const int type = outputType;
    auto intKey = [&](const char* name, int fallback) {
        return store ? store->getIntValue(outputKey(name, type), fallback) : fallback;
    };
    auto boolKey = [&](const char* name, bool fallback) {
        return store ? store->getBoolValue(outputKey(name, type), fallback) : fallback;
    };

    // Both take the one stored value, replacing the separate maxQuality that makeJobForPath took
    // from the settings.
    quality = maxQuality = intKey("OutputQuality", settings.getQuality());

    int fallback = intKey("OutputTiling", settings.getPreferredTileSize());
    // 0 is how the file says "the usual size"; a negative size would reach the level chain
    // as a nonsense allocation, so it is read the same way.
    if (fallback <= 0)
        fallback = kUsualTileSize;
    fallbackTileWidth = fallbackTileHeight = fallback;

    // Leica SCN output always gets 512 x 512 tiles, whatever is stored.
    if (type == kOutputLeicaScn) {
        tileWidth = tileHeight = 512;
        fallbackTileWidth = fallbackTileHeight = 512;
    } else if (boolKey("SourceTile", settings.getUseSourceTileSize())) {
        tileWidth = tileHeight = 0;
    } else {
        tileWidth = tileHeight = fallback;
    }

    keepSourceSubsampling = boolKey("SourceSampling", settings.getUseSourceSubsampling());
    // Tiles are written 4:4:4 or 4:2:0; the 4:2:2 forms are read as 4:2:0.
    const int stored = intKey("SubSampling", settings.getSubsampling());
    // Any stored code outside the 4:2:2 to 4:2:0 range, including unknown ones, becomes 4:4:4.
    subsampling = (stored >= kSubsampling422 && stored <= kSubsampling420) ? kSubsampling420
                                                                            : kSubsampling444;

    // 3 is the "next to the input" choice.
    if (intKey("OutputPathSelect", 3) == 3)
        outputFolder = juce::String();
    else
        outputFolder = store ? store->getValue(outputKey("OutputPath", type)) : juce::String();

    // Only the folder and LVX types have PNG forms; other types keep their JPEG tiles. Because
    // outputType changes here, a later call reads the PNG type's keys.
    if (applyTileFormat && intKey("TileOutputFormat", kCompressionJpeg) == kCompressionPng) {
        if (type == kOutputFolder || type == kOutputLvx) {
            outputType = type == kOutputFolder ? kOutputFolderPng : kOutputLvxPng;
            colourSpace = kColourRGB;
        }
    }
}

// Settings values come first and loadOutputOptions then overrides them, so that stored per-type
// keys win over the global settings.
ConversionJob makeJobForPath(const juce::String& path, vd_global& settings,
                             int outputType, const juce::PropertySet* store,
                             bool applyTileFormat) {
    ConversionJob job(path);
    job.resampling = settings.getInterpolation();
    job.jobFlag = settings.getJobFlag();
    job.optimizedHuffman = settings.getOptimizedHuffman();
    job.quality = settings.getQuality();
    job.useSourceTileSize = settings.getUseSourceTileSize();
    job.maxQuality = settings.getMaxQuality();
    job.colourSpace = settings.getOutputColorspace();
    if (job.colourSpace == kColourYCbCr) {
        job.keepSourceSubsampling = settings.getUseSourceSubsampling();
        job.subsampling = settings.getSubsampling();
    } else {
        // RGB tiles have no chroma to subsample.
        job.keepSourceSubsampling = false;
        job.subsampling = kSubsampling444;
    }
    job.outputType = outputType;
    job.tileWidth = job.tileHeight = settings.getPreferredTileSize();
    job.fallbackTileWidth = job.fallbackTileHeight = settings.getPreferredTileSize();
    if (outputType == kOutputEarthTiles)
        job.tileWidth = job.tileHeight = 256;
    job.loadOutputOptions(store, settings, applyTileFormat);
    return job;
}

// The job is marked as focus-expanded before it is copied, so every copy inherits hasFocus and
// will not expand again when dispatched.
void expandFocalPlanes(ConversionJob& job, const std::vector<int>& planes, JobExpansion& out) {
    if (job.hasFocus || planes.size() < 2)
        return;
    job.focusIndex = planes[0];
    job.hasFocus = true;
    // out may already hold jobs from an enclosing expandScans, so only this call's copies are
    // walked for rows.
    const size_t first = out.queued.size();
    for (size_t i = 1; i < planes.size(); ++i) {
        ConversionJob copy(job);
        copy.id = ConversionJob::takeNextId();
        copy.focusIndex = planes[i];
        out.queued.push_back(copy);
    }
    // Rows are added in reverse queue order; planes {0,1,2} queue copies for planes 1 and 2, and
    // add the row of plane 2 first.
    for (size_t i = out.queued.size(); i > first; --i)
        out.rows.push_back(out.queued[i - 1].id);
}

void expandScans(ConversionJob& job, int count,
                 const std::function<std::vector<int>(int scan)>& planesOfScan,
                 JobExpansion& out) {
    // Set before copying, so every scan copy inherits hasScan and expandJob will not expand scans
    // again from it.
    job.hasScan = true;
    std::vector<int> scanCopies;
    for (int scan = count - 1; scan >= 1; --scan) {
        ConversionJob copy(job);
        copy.id = ConversionJob::takeNextId();
        copy.scanIndex = scan;
        // Cleared so that expandFocalPlanes does not skip the copy; otherwise the copy would
        // inherit the focus of scan 0.
        copy.hasFocus = false;
        copy.focusIndex = 0;
        if (planesOfScan)
            expandFocalPlanes(copy, planesOfScan(scan), out);
        // Each scan's plane copies are queued before the scan copy itself; count 3 queues scan 2's
        // planes, scan 2, scan 1's planes, scan 1.
        out.queued.push_back(copy);
        scanCopies.push_back(copy.id);
    }
    // Scan rows come last and in ascending scan order, after any plane rows added during the loop.
    for (size_t i = scanCopies.size(); i > 0; --i)
        out.rows.push_back(scanCopies[i - 1]);
}

JobExpansion expandJob(ConversionJob& job, int imageCount,
                       const std::function<std::vector<int>(int scan)>& planesOfScan) {
    JobExpansion out;
    if (planesOfScan)
        expandFocalPlanes(job, planesOfScan(job.scanIndex), out);
    // Only scan 0 of an input that has not been scan-expanded spawns the other scans.
    if (imageCount > 1 && job.scanIndex == 0 && !job.hasScan) {
        // The plane copies just made are scan 0 of this input too.
        for (ConversionJob& planeCopy : out.queued)
            planeCopy.hasScan = true;
        expandScans(job, imageCount, planesOfScan, out);
    }
    return out;
}
