// The LVP output: the whole pyramid in one ".lvp" file, written by the LVP writer. The
// engine's calls are forwarded to the writer; the output keeps the error text and removes
// a file that was not completed.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/output.h"
#include "core/rawtile.h"
#include "core/refcount.h"
#include "core/stream.h"
#include "formats/lvp_writer.h"
#include "formats/pyramid_file_output.h"

class vd_engine_threads;

class vd_lumivexlvp_output : public vd_pyramid_file_output {
public:
    // The writer's job list holds back the loaders of the run's engine threads, which
    // outlive the output.
    explicit vd_lumivexlvp_output(vd_engine_threads& threads) : threads_(threads) {}
    ~vd_lumivexlvp_output() override;
    vd_lumivexlvp_output(const vd_lumivexlvp_output&) = delete;
    vd_lumivexlvp_output& operator=(const vd_lumivexlvp_output&) = delete;

    // The path with ".lvp" appended unless it already ends so (ignoring case).
    static std::string lvpFileName(const std::string& path);

    bool supportsNonSquareTiles() override { return false; }
    void setLevelSource(int index, int quality, vd_raw_tile* tables) override;
    void setSourceInfo(vd_refcount* source) override { sourceInfo_ = source; }
    void setBaseLayer(vd_zoom_layer* level) override;
    bool open(const std::string& path, const std::string& secondName) override;
    void setUseSaverThreads(bool use) override { useSaverThreads_ = use; }
    bool acceptsRawTiles() override { return true; }
    bool acceptsYCbCrTiles() override { return true; }
    void setTileCompression(int) override {}
    void setSubsampling(int mode) override { subsampling_ = mode; }
    int getSubsampling() override { return subsampling_; }
    void addError(const std::string& text) override { errors_.add(text); }
    void setDescription(const std::string&) override {}
    int getOutputType() override { return kOutputLvp; }
    int getColorspace() override { return colorspace_; }
    void setColorspace(int colorspace) override { colorspace_ = colorspace; }
    bool cropsEdgeTiles() override { return true; }

    vd_lvp_saver* getWriter() const { return static_cast<vd_lvp_saver*>(writer_.get()); }

private:
    void fail(const std::string& text) override { errors_.add(text); }
    bool failureRecorded() override { return errors_.has(); }
    void copyOwnErrors(std::string& out) override { errors_.copyTo(out); }
    const char* incompleteFileText() const override { return "Failed to complete the LVP file\n"; }
    // Label and macro images have no place in an LVP file.
    bool storesAssociatedImages() const override { return false; }
    // Grey, RGBA and BGR tiles are turned into RGB by the writer.
    bool takesPixelType(int type) const override {
        return type == kPixelRGB || type == kPixelRGBA || type == kPixelGrey || type == kPixelBGR;
    }

    vd_engine_threads& threads_;
    int tileWidth_ = 0, tileHeight_ = 0;
    std::vector<vd_ptr<vd_raw_tile>> levelTables_;
    bool useSaverThreads_ = false;
    int quality_ = 70;
    vd_ptr<vd_refcount> sourceInfo_;
    int subsampling_ = 4;
    int colorspace_ = 3;
    vd_output_errors errors_;
    bool refusedTables_ = false;  // the level tables' refusal is said once
};

bool createLvpOutput(vd_ptr<vd_zoomoutput_base>* out, vd_engine_threads& threads);
// On the process-wide engine threads, for a caller with one run at a time.
bool createLvpOutput(vd_ptr<vd_zoomoutput_base>* out);
