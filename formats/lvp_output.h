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

class vd_lumivexlvp_output : public vd_zoomoutput_base {
public:
    vd_lumivexlvp_output() = default;
    ~vd_lumivexlvp_output() override;
    vd_lumivexlvp_output(const vd_lumivexlvp_output&) = delete;
    vd_lumivexlvp_output& operator=(const vd_lumivexlvp_output&) = delete;

    // The path with ".lvp" appended unless it already ends so (ignoring case).
    static std::string lvpFileName(const std::string& path);

    bool supportsNonSquareTiles() override { return false; }
    bool saveTile(vd_zoom_tile_base* tile) override;
    // The writer completes the file; a file that could not be completed is deleted.
    bool finish() override;
    // Drops the writer's work and deletes the file and the scratch file.
    void abort() override;
    void setLevelSource(int index, int quality, vd_raw_tile* tables) override;
    void setSourceInfo(vd_refcount* source) override { sourceInfo_ = source; }
    void setBaseLayer(vd_zoom_layer* level) override;
    bool open(const std::string& path, const std::string& secondName) override;
    bool saveRawTile(int x, int y, int z, vd_raw_tile* raw) override;
    bool saveRawTileFor(vd_zoom_tile_base* position, vd_raw_tile* raw) override;
    void setUseSaverThreads(bool use) override { useSaverThreads_ = use; }
    bool acceptsRawTiles() override { return true; }
    bool acceptsYCbCrTiles() override { return true; }
    void setTileCompression(int) override {}
    void setSubsampling(int mode) override { subsampling_ = mode; }
    int getSubsampling() override { return subsampling_; }
    bool hasError() override;
    void addError(const std::string& text) override;
    void setDescription(const std::string&) override {}
    std::string& getErrorText(std::string& out) override;
    int getOutputType() override { return kOutputLvp; }
    int getColorspace() override { return colorspace_; }
    void setColorspace(int colorspace) override { colorspace_ = colorspace; }
    bool cropsEdgeTiles() override { return true; }
    // The writer's busy flag: tile readers hold back while its job list is long.
    bool isQueueFull() override { return writer_ && writer_->isBusy(); }

    const std::string& getFileName() const { return fileName_; }
    vd_lvp_saver* getWriter() const { return writer_.get(); }

private:
    void fail(const std::string& text);
    void closeAndDelete();

    std::string fileName_;
    int tileWidth_ = 0, tileHeight_ = 0;
    std::vector<vd_ptr<vd_raw_tile>> levelTables_;
    bool useSaverThreads_ = false;
    int quality_ = 70;
    vd_ptr<vd_refcount> sourceInfo_;
    int subsampling_ = 4;
    int colorspace_ = 3;
    vd_ptr<vd_lvp_saver> writer_;
    vd_ptr<vd_stream> file_;
    vd_output_errors errors_;
};

bool createLvpOutput(vd_ptr<vd_zoomoutput_base>* out);
