// The pyramid-folder reader: an existing folder of ImageProperties.xml and JPEG tiles read
// back as a tiled source, so it can be converted to another output, copied tile by tile or
// verified. Every tile is its own file: the tile loader keeps no mutable state and serves
// loader threads without a lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/imagecontainer.h"
#include "core/loader.h"
#include "formats/pyramid_levels.h"
#include "formats/pyramid_tile_loader.h"

// The four values the reader takes from ImageProperties.xml.
struct vd_image_properties {
    int32_t width = 0;
    int32_t height = 0;
    int32_t numTiles = 0;
    int32_t tileSize = 0;
};

// Reads the values from the properties text: spaces are ignored and names matched without
// regard to case, each value a decimal number in single or double quotes. False when one
// is missing, not a plain number, or out of range (sides and tile size at least 1, the tile
// size at most 65535).
bool parseImageProperties(const std::string& text, vd_image_properties* out);

// The levels of the pyramid the values describe, full resolution first. The folder holds
// the tiles of every level its size and tile make and says how many: false, with nothing
// stored, when those levels need another count than NUMTILES (*derived is theirs, 0 when
// the size makes no levels at all).
bool levelsOfImageProperties(const vd_image_properties& values,
                             std::vector<vd_pyramid_level>* levels, int64_t* derived);

// The levels whose tile count is the folder's NUMTILES, full resolution first: those halved
// rounding down (as the level chain makes them) when theirs is, else those halved rounding up,
// as other tilers make them (*halvedUp set): sizes just past a power of two times the tile
// size give these one level more. False, with nothing stored and *why giving the count the
// folder declares and the counts of both rules, when neither fits.
bool levelsOfTileCount(const vd_image_properties& values, std::vector<vd_pyramid_level>* levels,
                       bool* halvedUp, std::string* why);

// The levels of a folder whose smaller levels were made by halving rounding up: true, with
// them in *levels, when the single-tile level's stored frame is that chain's last size and not
// the rounded-down chain's, and both chains hold NUMTILES tiles (so they share every grid and
// tile file). False, with nothing stored, otherwise: the folder's levels halve down.
bool levelsHalvedUp(const vd_image_properties& values, vd_size_pair singleTileFrame,
                    std::vector<vd_pyramid_level>* levels);

// The first bytes of the full resolution's tile files, through their first scan header, read
// when the folder is opened (its coding is counted from them) and kept for a copy, which counts
// the same tiles again: each is handed out once, then read from its file.
struct vd_folder_heads {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> bytes;  // by the tile's number in the level; empty: none
};

class vd_LumivexFileInfo : public vd_FileInfo {
public:
    bool isValid() override { return valid; }
    void getLevelSizes(std::vector<vd_size_pair>* out) override;
    void getImageSize(vd_size_pair* out) override;
    int getLevelCount() override { return int(levels.size()); }
    int getPixelFormat() override { return pixelFormat; }
    void getPixelFormats(std::set<int>* out) override;
    bool isFlagged() override { return false; }
    bool isTiled() override { return true; }
    void getTileSize(vd_size_pair* out) override;
    bool hasLevelDirectories() override { return true; }
    int getQuality() override { return 0; }
    void print(FILE* out) override;
    int getSubsampling() override { return subsampling; }
    bool isSupported() override { return true; }

    int32_t tileSize = 0;
    vd_size_pair imageSize;
    int pixelFormat = kPixelFormatUnknown;
    std::set<int> pixelFormats;
    // Full resolution first; a level's folder number z counts from the single-tile level.
    std::vector<vd_pyramid_level> levels;
    int subsampling = 1;
    // Whether the tiles are decoded into Y, Cb and Cr planes: YCbCr tiles sampled so that
    // their planes fit together; any other is decoded to pixels.
    bool planes = false;
    int32_t tileCount = 0;  // NUMTILES as written
    bool valid = false;
    std::shared_ptr<vd_folder_heads> heads;  // null when no tile's first bytes are kept
};

class vd_LumivexLoader : public vd_loader_base {
public:
    bool getFileInfo(vd_ptr<vd_FileInfo>* out) override;
    bool getTileLoader(vd_ptr<vd_tileloader_base>* out) override;
    bool getStripLoader(vd_ptr<vd_stripLoader_base>* out) override { return false; }
    bool loadImage(imageContainer* dst, int pixelType) override { return false; }
    bool isYCbCr() override { return info_.planes; }

    // Reads the properties file and probes the full resolution's first tiles and the
    // single-tile level's tile for the tiles' coding. False, with the reason on the
    // standard error stream, when the folder is not a readable pyramid, or when stopped
    // (when given) turns true while its tiles are read: it is asked before each one.
    bool readImageProperties(const std::string& folder,
                             const std::function<bool()>& stopped = {});
    // Why readImageProperties refused the folder (a sentence without its full stop: its
    // properties, their tile count, its tile files or its single-tile level); empty
    // otherwise.
    const std::string& refusal() const { return refusal_; }

private:
    bool refuseFolder(std::string why);

    std::string refusal_;
    std::string folder_;  // ends in "/"
    vd_LumivexFileInfo info_;
};

class LumivexTileLoader : public vd_pyramid_tile_loader {
public:
    LumivexTileLoader(const std::string& folder, const vd_LumivexFileInfo& info);

    int getTotalTileCount(vd_imageKey key) override { return tileCount_; }
    bool isYCbCr(vd_imageKey key) override { return planes_; }
    bool loadTile(int x, int y, int level, vd_imageKey key, imageContainer* dst,
                  int pixelType) override;
    bool loadTilePlanes(int x, int y, int level, vd_imageKey key, imageContainer* yPlane,
                        imageContainer* cbPlane, imageContainer* crPlane) override;
    bool getRawTile(int x, int y, int level, vd_imageKey key, vd_ptr<vd_raw_tile>* out) override;
    bool getRawTileHead(int x, int y, int level, vd_imageKey key,
                        vd_ptr<vd_raw_tile>* out) override;
    bool getStoredTile(int x, int y, int level, vd_imageKey key,
                       vd_ptr<vd_raw_tile>* out) override {
        return getRawTile(x, y, level, key, out);
    }
    std::string tileFailure(int x, int y, int level, vd_imageKey key) override;

    // The tile file of (x, y) of the level: folder + "TileGroup%d/%d-%d-%d.jpg".
    std::string tilePath(int x, int y, int level) const;

private:
    std::string folder_;
    int32_t tileCount_;
    bool planes_;
    std::shared_ptr<vd_folder_heads> heads_;
};

// A loader over the folder with its properties read; false when the folder is not a
// readable pyramid.
// why: when given, receives why the folder was refused ("tile 0-0-0 (level-column-row) does
// not decode (...)", "ImageProperties.xml says NUMTILES=..."). stopped: when given, asked
// before each tile file the opening reads; once true, the folder is refused ("its reading was
// stopped").
bool createLumivexLoader(const std::string& folder, vd_ptr<vd_loader_base>* out,
                         std::string* why = nullptr, const std::function<bool()>& stopped = {});
