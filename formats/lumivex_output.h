// The pyramid folder: one folder per image holding ImageProperties.xml and every tile of
// every level as its own JPEG or PNG file, spread over "TileGroup%d" sub-folders of 256
// tiles each. Tiles are written in the calling thread (direct mode) or handed to the
// engine's saver threads as save jobs; both modes build the same job and encode it with the
// save job's one encoder, so a tile fails identically in either.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "core/output.h"
#include "core/refcount.h"
#include "engine/tile_saver.h"

class vd_engine_threads;
class vd_stream;

// The one line of ImageProperties.xml, without a line end.
std::string lumivexImageProperties(int width, int height, int64_t numTiles, int tileSize);

// Tiles of all levels are numbered in one sequence, level 0 first, each level row by row;
// every run of 256 numbers shares one tile group folder.
inline int lumivexTileGroup(int x, int y, int columns, int64_t smallerLevelTiles) {
    return static_cast<int>((int64_t(columns) * y + x + smallerLevelTiles) / 256);
}

// True when the raw tile's bytes are a complete file of the given tile compression (7 JPEG,
// 34933 PNG): its code says so and its bytes begin with that format's signature.
bool rawTileMatchesCompression(const vd_raw_tile* raw, int compression);

class vd_zoom_layer;

class vd_lumivex_output : public vd_zoomoutput_base {
public:
    // Saver threads start one more of themselves beyond this many waiting jobs; tile
    // readers hold back while more than kQueueFullAbove wait.
    static constexpr int kQueueFullAbove = 200;

    // Save jobs go to the saver threads of the run's engine threads, which outlive it.
    explicit vd_lumivex_output(vd_engine_threads& threads);
    ~vd_lumivex_output() override;
    vd_lumivex_output(const vd_lumivex_output&) = delete;
    vd_lumivex_output& operator=(const vd_lumivex_output&) = delete;

    bool supportsNonSquareTiles() override { return false; }
    bool saveTile(vd_zoom_tile_base* tile) override;
    // Writes ImageProperties.xml, unless the run has failed: then no properties file.
    bool finish() override;
    // Files already written stay; no properties file is written.
    void abort() override;
    void setLevelSource(int level, int quality, vd_raw_tile* tables) override;
    void setSourceInfo(vd_refcount* source) override;
    void setBaseLayer(vd_zoom_layer* level) override;
    bool open(const std::string& path, const std::string& secondName) override;
    bool saveRawTile(int x, int y, int z, vd_raw_tile* raw) override;
    bool saveRawTileFor(vd_zoom_tile_base* position, vd_raw_tile* raw) override;
    void setUseSaverThreads(bool use) override { useSaverThreads_ = use; }
    bool acceptsRawTiles() override { return true; }
    bool acceptsYCbCrTiles() override { return true; }
    void setTileCompression(int compression) override;
    int getTileCompression() override { return tileCompression_; }
    void setSubsampling(int mode) override { subsampling_ = mode; }
    int getSubsampling() override { return subsampling_; }
    bool hasError() override { return errors_.has(); }
    void addError(const std::string& text) override { errors_.add(text); }
    void setDescription(const std::string&) override {}
    void setTag(int, const std::string&) override {}
    std::string& getErrorText(std::string& out) override { return errors_.copyTo(out); }
    int getOutputType() override;
    int getColorspace() override { return colorspace_; }
    void setColorspace(int colorspace) override { colorspace_ = colorspace; }
    bool cropsEdgeTiles() override { return true; }
    bool isQueueFull() override;

    // Tile group of tile (x, y) of level z; 0 without a base level or a level z.
    int getTileGroup(int x, int y, int z) const;
    // "/%d-%d-%d.jpg" (or ".png") with (z, x, y).
    std::string getTileFileName(int x, int y, int z) const;
    // The output folder + "/TileGroup%d".
    std::string getTileGroupPath(int group) const;

    // The absolute output folder; empty until open succeeded.
    const std::string& outputFolder() const { return outputFolder_; }
    int tileCompression() const { return tileCompression_; }
    int quality() const { return quality_; }
    bool usesSaverThreads() const { return useSaverThreads_; }

private:
    bool makeOutputFolder(const std::string& path);
    // The folder path of the tile's group, made on first use. Empty when the output has no
    // folder: nothing may then be written, least of all relative to the root.
    std::string tileGroupPathFor(int x, int y, int z);
    bool writeTile(vd_zoom_tile_base* tile, const std::string& folder, int quality);
    // fallback: the caller can write the decoded tile instead, so a raw tile of the wrong
    // format is declined quietly rather than reported.
    bool writeRawTile(int x, int y, int z, vd_raw_tile* raw, bool fallback);
    // Direct mode: encodes the job and writes its file now; failures reach the error text.
    bool writeJobNow(vd_tile_saver& job);
    bool pushJob(vd_tile_saver* job, bool mayStartSaver, vd_zoom_tile_base* markSaved);
    bool requireFolder();
    void writeImageProperties();
    void fail(const std::string& text);

    vd_engine_threads& threads_;
    vd_output_errors errors_;
    std::set<int> createdGroups_;
    vd_ptr<vd_zoom_layer> baseLevel_;
    std::string outputFolder_;
    bool useSaverThreads_ = false;
    int quality_ = 70;
    vd_ptr<vd_refcount> sourceInfo_;
    int tileCompression_ = kCompressionJpeg;
    int subsampling_ = kSubsampling420;
    int colorspace_ = 3;
};

// A new folder output holding one reference; nothing is stored when allocation fails.
bool createLumivexOutput(vd_ptr<vd_zoomoutput_base>* out, vd_engine_threads& threads);
// On the process-wide engine threads, for a caller with one run at a time.
bool createLumivexOutput(vd_ptr<vd_zoomoutput_base>* out);
