// An output that accepts every call and stores nothing but its errors: the base of the
// small outputs that tests need. Override only what a test watches.
#pragma once

#include <string>

#include "core/output.h"

// Accepts every call and keeps only its errors. Saves, open and finish report success, while raw
// saves and the raw and YCbCr queries report false. Added errors go to `errors`, which hasError
// and getErrorText read, yet finish still returns true after them. The getters report fixed
// values: 4:2:0 subsampling, the folder output type, colorspace 3 and edge cropping. Every setter
// drops its argument.
class NullOutput : public vd_zoomoutput_base {
public:
    bool saveTile(vd_zoom_tile_base*) override { return true; }
    bool finish() override { return true; }
    void abort() override {}
    void setLevelSource(int, int, vd_raw_tile*) override {}
    void setSourceInfo(vd_refcount*) override {}
    void setBaseLayer(vd_zoom_layer*) override {}
    bool open(const std::string&, const std::string&) override { return true; }
    bool saveRawTile(int, int, int, vd_raw_tile*) override { return false; }
    bool saveRawTileFor(vd_zoom_tile_base*, vd_raw_tile*) override { return false; }
    void setUseSaverThreads(bool) override {}
    bool acceptsRawTiles() override { return false; }
    bool acceptsYCbCrTiles() override { return false; }
    void setTileCompression(int) override {}
    void setSubsampling(int) override {}
    int getSubsampling() override { return kSubsampling420; }
    bool hasError() override { return errors.has(); }
    void addError(const std::string& text) override { errors.add(text); }
    void setDescription(const std::string&) override {}
    std::string& getErrorText(std::string& out) override { return errors.copyTo(out); }
    int getOutputType() override { return kOutputFolder; }
    int getColorspace() override { return 3; }
    void setColorspace(int) override {}
    bool cropsEdgeTiles() override { return true; }

    vd_output_errors errors;
};
