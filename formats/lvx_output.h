// The LVX output: the whole pyramid in one ".lvx" file, written by the TIFF pyramid writer
// in LVX mode. vd_zoomoutput_svs is the general TIFF pyramid output that forwards the
// engine's calls to the writer; vd_zoomoutput_lvx adds the LVX opening and output type.
#pragma once

#include <string>

#include "core/output.h"
#include "core/rawtile.h"
#include "core/refcount.h"
#include "core/stream.h"
#include "formats/pyramid_file_output.h"
#include "formats/tiff_pyramid_writer.h"

class vd_engine_threads;

class vd_zoomoutput_svs : public vd_pyramid_file_output {
public:
    // The writer's job list holds back the loaders of the run's engine threads, which
    // outlive the output; without them nothing is held back but the writer's busy flag.
    explicit vd_zoomoutput_svs(vd_engine_threads* threads = nullptr) : threads_(threads) {}
    ~vd_zoomoutput_svs() override;
    vd_zoomoutput_svs(const vd_zoomoutput_svs&) = delete;
    vd_zoomoutput_svs& operator=(const vd_zoomoutput_svs&) = delete;

    bool supportsNonSquareTiles() override { return true; }
    void setLevelSource(int level, int quality, vd_raw_tile* tables) override;
    void setSourceInfo(vd_refcount* source) override { sourceInfo_ = source; }
    void setBaseLayer(vd_zoom_layer* level) override;
    bool open(const std::string& path, const std::string& secondName) override = 0;
    void setUseSaverThreads(bool) override {}
    bool acceptsRawTiles() override { return true; }
    bool acceptsYCbCrTiles() override { return true; }
    void setTileCompression(int compression) override { compression_ = compression; }
    int getTileCompression() override { return compression_; }
    void setSubsampling(int mode) override { subsampling_ = mode; }
    int getSubsampling() override { return subsampling_; }
    // Aborts the writer (the partial file is deleted), then records the text.
    void addError(const std::string& text) override;
    void setDescription(const std::string& text) override;
    void setTag(int tag, const std::string& text) override;
    int getColorspace() override { return colorspace_; }
    void setColorspace(int colorspace) override { colorspace_ = colorspace; }
    bool cropsEdgeTiles() override { return true; }
    // A JPEG tile is stored as it is only when it is coded as the file declares its tiles.
    bool takesJpegCoding(const uint8_t* data, uint32_t length) override;
    void setResolution(double magnification, double micrometresPerPixel) override;

    vd_svs_saver* getWriter() const { return static_cast<vd_svs_saver*>(writer_.get()); }

protected:
    // Creates the file and the writer on it; false when the file cannot be created.
    bool openWriter(bool lvxMode);
    void fail(const std::string& text) override;
    bool failureRecorded() override;
    void copyOwnErrors(std::string& out) override;
    const char* incompleteFileText() const override {
        return "Failed to complete the pyramid file\n";
    }
    // The TIFF writer stores a slide's label and macro images.
    bool storesAssociatedImages() const override { return true; }
    bool takesPixelType(int type) const override {
        return type == kPixelRGB || type == kPixelRGBA || type == kPixelGrey ||
               type == kPixelGrey16 || type == kPixelRGB48;
    }

    int subsampling_ = 4;
    int colorspace_ = 3;
    int compression_ = kCompressionJpeg;
    int quality_ = 70;
    int tileWidth_ = 0, tileHeight_ = 0;
    vd_engine_threads* const threads_;
    vd_ptr<vd_refcount> sourceInfo_;
    vd_ptr<vd_raw_tile> sourceTables_;
    // The sampling of the source tables' frame, which the writer keeps when told to keep
    // the source's (5 when none of the four).
    int tablesSampling_ = kSubsamplingKeep;

private:
    mutable std::mutex errorMutex_;
    std::string errorText_;
    bool error_ = false;
};

class vd_zoomoutput_lvx : public vd_zoomoutput_svs {
public:
    explicit vd_zoomoutput_lvx(vd_engine_threads* threads = nullptr) : vd_zoomoutput_svs(threads) {}
    // The path with ".lvx" appended unless it already ends so (ignoring case).
    static std::string lvxFileName(const std::string& path);

    bool open(const std::string& path, const std::string& secondName) override;
    int getOutputType() override;
};

bool createLvxOutput(vd_ptr<vd_zoomoutput_base>* out, vd_engine_threads& threads);
// Without engine threads: for a caller that reads no tiles through them.
bool createLvxOutput(vd_ptr<vd_zoomoutput_base>* out);
