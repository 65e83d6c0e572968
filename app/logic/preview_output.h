// The output and log sink the driver is given for every job. As an output it makes the real
// output of the job's type and forwards every call to it, while it draws one reduced level
// of the pyramid from the tiles that pass through; as a log sink it keeps the progress and
// puts lines into the process-wide log queue.
//
// It is reference counted and knows nothing of the window: the settings object and the
// driver may hold it after the window is gone, and engine threads draw into its pixels
// under a lock of its own, never waiting for the message thread. The window's preview
// component asks for a repaint on its timer and copies the pixels when it paints.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/imagecontainer.h"
#include "core/loader.h"
#include "core/output.h"
#include "core/refcount.h"

class vd_zoom_layer;

// The level the preview draws, and where each of its tiles lands in the preview image.
struct PreviewLevel {
    // Engine level number; -1 when no level is drawn.
    int level = -1;
    int columns = 0;
    int rows = 0;
    int width = 0;
    int height = 0;
    int tileWidth = 0;
    int tileHeight = 0;
    double scale = 1.0;
    // columns + 1 x positions and rows + 1 y positions in the preview image.
    std::vector<int> xBounds;
    std::vector<int> yBounds;
};

// A copy of the preview's pixels: packed RGB rows, width x 3 bytes each.
struct PreviewPixels {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};

class vd_engine_threads;

class PreviewOutput : public vd_zoomoutput_base, public vd_logoutput_base {
public:
    // The preview image fits a square of this side.
    static constexpr int kPreviewSide = 256;
    // Most tiles the preview level may have; copied raw tiles are cheaper to draw.
    static constexpr int kMaxPreviewTiles = 512;
    static constexpr int kMaxPreviewTilesRaw = 1024;

    // Sets the log queue's threshold to 1 (levels 0 and 1 are kept).
    // The outputs it makes write through the engine threads given, which outlive it.
    explicit PreviewOutput(vd_engine_threads& threads);
    ~PreviewOutput() override;
    PreviewOutput(const PreviewOutput&) = delete;
    PreviewOutput& operator=(const PreviewOutput&) = delete;

    // ---- Output face ----
    bool supportsNonSquareTiles() override;
    bool saveTile(vd_zoom_tile_base* tile) override;
    // Forwards the finish, takes over the inner output's error with the output's name,
    // and lets the inner output go.
    bool finish() override;
    void abort() override;
    void setLevelSource(int level, int quality, vd_raw_tile* tables) override;
    void setSourceInfo(vd_refcount* source) override;
    // Chooses the preview level and starts an empty preview image.
    void setBaseLayer(vd_zoom_layer* level) override;
    bool open(const std::string& path, const std::string& secondName) override;
    bool saveRawTile(int x, int y, int z, vd_raw_tile* raw) override;
    bool saveRawTileFor(vd_zoom_tile_base* position, vd_raw_tile* raw) override;
    void setUseSaverThreads(bool use) override;
    bool acceptsRawTiles() override;
    int getTileCompression() override;
    bool takesRawTilesOf(int compression) override;
    bool takesJpegCoding(const uint8_t* data, uint32_t length) override;
    bool acceptsYCbCrTiles() override;
    // Stored only: the inner output gets its tile format from its type.
    void setTileCompression(int compression) override { tileCompression_ = compression; }
    void setSubsampling(int mode) override;
    int getSubsampling() override;
    bool hasError() override;
    // Records the error and aborts the inner output.
    void addError(const std::string& text) override;
    void setDescription(const std::string&) override {}
    void setTag(int, const std::string&) override {}
    std::string& getErrorText(std::string& out) override;
    int getOutputType() override { return outputType_.load(); }
    int getColorspace() override { return colorspace_.load(); }
    void setColorspace(int colorspace) override;
    bool cropsEdgeTiles() override;
    void setOptimizedHuffman(bool on) override;
    bool getOptimizedHuffman() override { return storedHuffman_.load(); }
    void setResolution(double magnification, double micrometresPerPixel) override;
    // Stored: it also lets the preview level have more tiles.
    void setCopiesRawTiles(bool on) override { storedCopyRaw_ = on; }
    bool getCopiesRawTiles() override { return storedCopyRaw_.load(); }
    bool isQueueFull() override;

    // ---- Log face ----
    void setLogLevel(int threshold) override;
    void log(int level, const char* text) override;
    // Ignored while verifying: there the progress counts the tiles checked.
    void setProgress(int percent) override;
    void stepProgress(int count, int level) override;
    int getProgress() override { return progress_.load(); }

    // ---- The window's side (message thread) ----
    // Points the preview at a job's output type: drops the inner output and makes the
    // type's output, handing it the stored resolution.
    void setOutputType(int type);
    // Tiles a verify run will check, one (columns, rows) pair per level.
    void setExpectedTiles(const std::vector<vd_size_pair>& counts);
    // Drops the preview image (the pane shows its instruction again).
    void clearPreviewImage();
    void clearErrorText();
    // True once after anything the pane shows has changed.
    bool takeRepaintRequest();
    // The preview image; false when there is none.
    bool copyPixels(PreviewPixels* out) const;

    // For tests.
    PreviewLevel previewLevel() const;
    bool hasInnerOutput() const;
    int storedTileCompression() const { return tileCompression_.load(); }
    int verifyTileCount() const { return verifyCount_.load(); }

private:
    // The inner output with a reference for the caller; none when there is none.
    vd_ptr<vd_zoomoutput_base> inner() const;
    // Makes the inner output when there is none.
    vd_ptr<vd_zoomoutput_base> ensureInner();
    // Clears the error flag and makes the output of the current type.
    vd_ptr<vd_zoomoutput_base> createInnerOutput();
    bool isVerify() const { return outputType_.load() == kOutputVerify; }
    // Draws an RGB-convertible buffer into the cell of tile (x, y) of the preview level.
    void drawCell(int x, int y, int z, vd_image_container_base* pixels);
    void drawTile(vd_zoom_tile_base* tile);
    void requestRepaint() { repaint_ = true; }

    vd_engine_threads& threads_;
    std::atomic<int> outputType_{kOutputFolder};
    std::atomic<int> storedSubsampling_{kSubsampling420};
    std::atomic<int> colorspace_{3};
    std::atomic<bool> storedHuffman_{false};
    std::atomic<bool> storedCopyRaw_{false};
    std::atomic<int> tileCompression_{kCompressionJpeg};
    std::atomic<int> progress_{0};
    std::atomic<int> verifyCount_{0};
    std::atomic<int> verifyExpected_{0};
    std::atomic<bool> repaint_{true};

    // Guards the inner output, the error, the output name and the resolution.
    mutable std::mutex state_;
    vd_ptr<vd_zoomoutput_base> inner_;
    bool error_ = false;
    std::string errorText_;
    std::string name_;
    double storedMagnification_ = 20.0;
    double storedMicrometres_ = 0.5;

    // Guards the preview level and the image; engine threads draw under it.
    mutable std::mutex image_;
    PreviewLevel level_;
    bool hasImage_ = false;
    PreviewPixels pixels_;
};
