// The two sinks of a conversion: the output that receives the pyramid, and the log sink
// that receives progress and diagnostic lines.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "core/refcount.h"

class vd_zoom_tile_base;
class vd_zoom_layer;
class vd_raw_tile;

// Output-type codes shared by the job record, the preview pane, the driver and the outputs.
// Only the folder, verify, LVP and LVX types have an output behind them; the others keep
// their names, extensions and set-up in the application. Types 3 and 14 are listed under
// "Other" without an output; 8 stands for the settings object's own JPEG choices (the JPEG
// options command), never for a job.
enum OutputType : int {
    kOutputFolder = 0,
    kOutputSvsJpeg = 1,
    kOutputSvsJpeg2000 = 2,
    kOutputOther3 = 3,
    kOutputEarthTiles = 4,
    kOutputTiff = 5,
    kOutputVerify = 6,
    kOutputLvp = 7,
    kOutputJpegSettings = 8,
    kOutputLeicaScn = 9,
    kOutputSvsLzw = 10,
    kOutputLvx = 11,
    kOutputJpeg2000 = 12,
    kOutputLvxPng = 13,
    kOutputLvxOther = 14,
    kOutputFolderPng = 15,
};

// TIFF Compression numbers used as tile codes.
enum vd_tile_compression : int {
    kCompressionNone = 1,
    kCompressionLzw = 5,
    kCompressionJpeg = 7,
    kCompressionJpeg2000 = 33003,
    kCompressionJpeg2000Alt = 33005,
    kCompressionPng = 34933,
    kCompressionOther = 34934,
};

// Colour spaces of a run's tiles and of JPEG tiles written (the values of the pixel types
// of the same names).
enum vd_colour_space : int {
    kColourYCbCr = 3,
    kColourRGB = 4,
    kColourRGBA = 5,
    kColourGrey = 6,
};

enum vd_subsampling_mode : int {
    kSubsampling444 = 1,
    kSubsampling422 = 2,
    kSubsampling422Rotated = 3,
    kSubsampling420 = 4,
    kSubsamplingKeep = 5,
};

class vd_zoomoutput_base : public virtual vd_refcount {
public:
    virtual bool supportsNonSquareTiles() { return false; }
    virtual bool saveTile(vd_zoom_tile_base* tile) = 0;
    virtual bool finish() = 0;
    // Drops pending work. The driver may still call save, flush and finish after an
    // error, so every call after abort must be a harmless no-op.
    virtual void abort() = 0;
    virtual void setLevelSource(int level, int quality, vd_raw_tile* tables) = 0;
    virtual void setSourceInfo(vd_refcount* source) = 0;
    virtual void setBaseLayer(vd_zoom_layer* level) = 0;
    // Paths are UTF-8; the outputs use only the first.
    virtual bool open(const std::string& path, const std::string& secondName) = 0;
    virtual bool saveRawTile(int x, int y, int z, vd_raw_tile* raw) = 0;
    // z -2 is a slide's label image, z -3 its macro image.
    virtual bool saveRawTileFor(vd_zoom_tile_base* position, vd_raw_tile* raw) = 0;
    virtual void setUseSaverThreads(bool use) = 0;
    virtual bool acceptsRawTiles() = 0;
    virtual bool acceptsYCbCrTiles() = 0;
    virtual void setTileCompression(int compression) = 0;
    virtual void setSubsampling(int mode) = 0;
    virtual int getSubsampling() = 0;
    virtual bool hasError() = 0;
    // Sets the error flag and appends text unchanged (the engine's pieces end with a
    // newline); an empty text only sets the flag.
    virtual void addError(const std::string& text) = 0;
    virtual void setDescription(const std::string& text) = 0;
    virtual void setTag(int tag, const std::string& text) {}
    virtual std::string& getErrorText(std::string& out) = 0;
    virtual int getOutputType() = 0;
    virtual int getColorspace() = 0;
    virtual void setColorspace(int colorspace) = 0;
    virtual bool cropsEdgeTiles() = 0;
    virtual void setOptimizedHuffman(bool on) { optimizedHuffman_ = on; }
    virtual bool getOptimizedHuffman() { return optimizedHuffman_; }
    virtual void setResolution(double magnification, double micrometresPerPixel) {
        magnification_ = magnification;
        micrometresPerPixel_ = micrometresPerPixel;
    }
    // The compression of the tiles this output writes into its pyramid levels.
    virtual int getTileCompression() { return kCompressionJpeg; }
    // Whether compressed source tiles of this compression may go into the pyramid levels
    // as they are stored. Every path that hands an output compressed tiles asks this one
    // rule: the output takes compressed tiles at all, its type does not encode every tile
    // itself, and the tiles are in the compression its levels hold (a file or folder never
    // holds another format's bytes under its own). A wrapping output asks the one it wraps.
    virtual bool takesRawTilesOf(int compression) {
        return !rawTilesRefused_ && acceptsRawTiles() && compression == getTileCompression();
    }
    // For the output types that encode every tile themselves: from now on no compressed
    // source tile is taken into a level, whatever the job asks.
    void refuseRawTiles() { rawTilesRefused_ = true; }
    // Whether a JPEG tile coded as this stream is (its components and their sampling
    // factors) can be stored as it is in a level of this output. Outputs of self-contained
    // tiles take any; a file that declares one sampling for its tiles takes only tiles coded
    // with it, and the engine then writes the decoded tile in its place. A wrapping output
    // asks the one it wraps.
    virtual bool takesJpegCoding(const uint8_t* data, uint32_t length) { return true; }
    virtual void setCopiesRawTiles(bool on) { copiesRawTiles_ = on; }
    virtual bool getCopiesRawTiles() { return copiesRawTiles_; }
    virtual bool isQueueFull() { return false; }

    double magnification() const { return magnification_; }
    double micrometresPerPixel() const { return micrometresPerPixel_; }

    // Copied from the driver's output flag; forwarded to a TIFF writer, nothing else reads it.
    unsigned char outputFlag = 0;

protected:
    double magnification_ = 20.0;
    double micrometresPerPixel_ = 0.5;
    bool optimizedHuffman_ = false;
    bool copiesRawTiles_ = false;
    bool rawTilesRefused_ = false;
};

class vd_logoutput_base : public virtual vd_refcount {
public:
    // Lines whose level is above the threshold are dropped.
    virtual void setLogLevel(int threshold) = 0;
    // Level 0: failures that stop a run or count as errors; 1: results and ordinary
    // failures; 2: detail. The text ends with a newline.
    virtual void log(int level, const char* text) = 0;
    virtual void setProgress(int percent) = 0;
    virtual void stepProgress(int count, int level) = 0;
    virtual int getProgress() = 0;
};

// The error flag and accumulated text every output keeps. Saver and writer threads
// report failures while the conversion thread reads them, so both sides lock.
//
// The text is bounded: a full disk fails every tile that follows, and thousands of
// identical lines would bury the first one, which says why. The first kKeptLines lines
// are kept; the rest are counted and summed up as "... and N more".
class vd_output_errors {
public:
    static constexpr int kKeptLines = 20;

    // True when the text was kept (callers echo only kept lines to standard error).
    bool add(const std::string& text) {
        std::lock_guard<std::mutex> guard(mutex_);
        failed_ = true;
        if (text.empty())
            return false;
        long long lines = 0;
        for (char c : text)
            lines += c == '\n';
        if (text.back() != '\n')
            ++lines;
        if (keptLines_ >= kKeptLines) {
            droppedLines_ += lines;
            return false;
        }
        keptLines_ += lines;
        text_ += text;
        return true;
    }
    bool has() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return failed_;
    }
    std::string& copyTo(std::string& out) const {
        std::lock_guard<std::mutex> guard(mutex_);
        out = text_;
        if (droppedLines_ > 0)
            out += "... and " + std::to_string(droppedLines_) + " more\n";
        return out;
    }

private:
    mutable std::mutex mutex_;
    bool failed_ = false;
    std::string text_;
    long long keptLines_ = 0;
    long long droppedLines_ = 0;
};

// Progress of one run: 100 per tile handled, divided by the tiles expected.
class vd_progress_counter {
public:
    explicit vd_progress_counter(long long expected = 0) : expected_(expected) {}
    void reset(long long expected) {
        expected_ = expected;
        accumulated_ = 0;
    }
    // Adds one handled tile and returns the percentage to report. A run that expects no
    // tiles reports 100 rather than dividing by zero.
    int step() {
        accumulated_ += 100;
        if (expected_ <= 0)
            return 100;
        long long p = accumulated_ / expected_;
        return p > 100 ? 100 : static_cast<int>(p);
    }

private:
    long long expected_;
    long long accumulated_ = 0;
};
