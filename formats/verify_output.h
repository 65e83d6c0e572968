// The verify output: writes nothing, checks every tile the engine hands it and counts the
// tiles of the base level, so that a verify job fails on an empty tile or a base level
// that does not deliver all its tiles.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "core/output.h"
#include "core/refcount.h"

class vd_verify_output : public vd_zoomoutput_base {
public:
    bool supportsNonSquareTiles() override { return true; }
    bool saveTile(vd_zoom_tile_base* tile) override;
    // Appends "Fewer tiles than expected" when the base level came up short; true.
    bool finish() override;
    void abort() override { aborted_ = true; }
    void setLevelSource(int, int, vd_raw_tile*) override {}
    void setSourceInfo(vd_refcount*) override {}
    // A new count for the level handed in.
    void setBaseLayer(vd_zoom_layer* level) override;
    bool open(const std::string&, const std::string&) override { return true; }
    bool saveRawTile(int, int, int, vd_raw_tile*) override { return false; }
    bool saveRawTileFor(vd_zoom_tile_base*, vd_raw_tile*) override { return false; }
    void setUseSaverThreads(bool) override {}
    bool acceptsRawTiles() override { return false; }
    bool acceptsYCbCrTiles() override { return true; }
    void setTileCompression(int) override {}
    void setSubsampling(int) override {}
    int getSubsampling() override { return 1; }
    bool hasError() override;
    // A loader's failure: the text, then "\nLoader Failure".
    void addError(const std::string& text) override;
    void setDescription(const std::string&) override {}
    std::string& getErrorText(std::string& out) override;
    int getOutputType() override { return kOutputVerify; }
    int getColorspace() override { return 3; }
    void setColorspace(int) override {}
    bool cropsEdgeTiles() override { return false; }

    int64_t getCountedTiles() const { return counted_; }
    int64_t getExpectedTiles() const { return expected_; }
    bool wasAborted() const { return aborted_; }

private:
    void fail(const std::string& text);
    // Checks one pixel buffer of a tile; the messages name it by its kind.
    bool checkBuffer(vd_zoom_tile_base* tile, int type);

    mutable std::mutex mutex_;
    std::string errorText_;
    bool error_ = false;
    bool aborted_ = false;
    int baseLevel_ = 0;
    // A level's columns times rows passes 32 bits for the largest images.
    int64_t counted_ = 0;
    int64_t expected_ = 0;
};

bool createVerifyOutput(vd_ptr<vd_zoomoutput_base>* out);
