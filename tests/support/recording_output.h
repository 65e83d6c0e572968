// An output for tests: records every tile it is given (position, visible size, a hash of
// the pixels or bytes, and optionally the pixels themselves) and every call by name. It can
// report its queue as full and refuse chosen saves. Like every output, it treats calls
// after abort as harmless no-ops.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/output.h"

class vd_zoom_tile_base;
class vd_raw_tile;

struct RecordedTile {
    int x = 0;
    int y = 0;
    int z = 0;
    int width = 0;
    int height = 0;
    bool raw = false;  // written from a compressed tile
    uint64_t hash = 0;
    // Visible pixels, rows packed, planes one after another (kept on request).
    std::vector<uint8_t> pixels;
};

// FNV-1a over the visible pixels of a tile (every plane of a YCbCr tile), rows packed.
uint64_t hashBytes(const uint8_t* data, size_t size, uint64_t seed = 1469598103934665603ull);
bool tilePixels(vd_zoom_tile_base* tile, std::vector<uint8_t>* out);
uint64_t hashTilePixels(vd_zoom_tile_base* tile);

class RecordingOutput : public vd_zoomoutput_base {
public:
    bool saveTile(vd_zoom_tile_base* tile) override;
    bool finish() override;
    void abort() override;
    void setLevelSource(int level, int quality, vd_raw_tile* tables) override;
    void setSourceInfo(vd_refcount* source) override;
    void setBaseLayer(vd_zoom_layer* level) override;
    bool open(const std::string& path, const std::string& secondName) override;
    bool saveRawTile(int x, int y, int z, vd_raw_tile* raw) override;
    bool saveRawTileFor(vd_zoom_tile_base* position, vd_raw_tile* raw) override;
    void setUseSaverThreads(bool use) override;
    bool acceptsRawTiles() override;
    bool acceptsYCbCrTiles() override;
    void setTileCompression(int compression) override;
    void setSubsampling(int mode) override;
    int getSubsampling() override;
    bool hasError() override { return errors_.has(); }
    void addError(const std::string& text) override;
    void setDescription(const std::string& text) override;
    std::string& getErrorText(std::string& out) override { return errors_.copyTo(out); }
    int getOutputType() override { return outputType; }
    int getColorspace() override;
    void setColorspace(int colorspace) override;
    bool cropsEdgeTiles() override { return cropsEdges; }
    bool isQueueFull() override { return queueFull.load(); }

    // ---- Test controls ----
    std::atomic<bool> queueFull{false};
    bool cropsEdges = true;
    bool keepPixels = false;
    // The output type reported to the driver (9 makes it turn the tiles).
    int outputType = kOutputFolder;
    bool acceptRaw = true;
    // The compression its levels hold: raw tiles of another are refused there.
    int tileCompression = kCompressionJpeg;
    int getTileCompression() override { return tileCompression; }
    // Saves of these positions (x, y, z) are refused; so is every save from the n-th on
    // (counting from 1) when failFromSave is above 0.
    void failAt(int x, int y, int z);
    void failFromSave(int n);

    // ---- What was recorded ----
    std::vector<RecordedTile> tiles() const;
    // Operation names in call order ("open", "setBaseLayer", "saveTile", ...).
    std::vector<std::string> calls() const;
    int timesSaved(int x, int y, int z) const;
    // The bytes of the tables tile each setLevelSource gave, by level (the last given).
    std::map<int, std::vector<uint8_t>> levelTables() const;
    std::string errorText() const;
    bool aborted() const { return aborted_.load(); }
    bool finished() const { return finished_.load(); }
    vd_zoom_layer* baseLayer() const { return baseLayer_; }

private:
    void note(const char* call);
    // False after abort: the call then changes nothing.
    bool live(const char* call);
    bool refuse(int x, int y, int z);

    mutable std::mutex mutex_;
    vd_output_errors errors_;
    std::vector<RecordedTile> tiles_;
    std::vector<std::string> calls_;
    std::map<int, std::vector<uint8_t>> levelTables_;
    std::set<std::tuple<int, int, int>> failAt_;
    int failFrom_ = 0;
    int saves_ = 0;
    int subsampling_ = kSubsampling420;
    int colorspace_ = 3;
    vd_zoom_layer* baseLayer_ = nullptr;
    std::atomic<bool> aborted_{false};
    std::atomic<bool> finished_{false};
};
