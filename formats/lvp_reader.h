// The LVP reader: an LVP pyramid file read back as a tiled source, so it can be converted to
// another output, copied tile by tile or verified. A tile's complete JPEG stream is its
// level's table block followed by the tile's own bytes. Several loader threads read at
// once: one lock makes each seek-and-read of the stream atomic; everything else is fixed
// when the file is opened.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/imagecontainer.h"
#include "core/loader.h"
#include "core/stream.h"
#include "formats/pyramid_levels.h"
#include "formats/pyramid_tile_loader.h"

class LVPTileLoader : public vd_pyramid_tile_loader {
public:
    explicit LVPTileLoader(vd_stream* stream) : stream_(stream) {}

    // Reads the header, the image record, the table blocks and the offset table. False, with
    // the reason on the standard error stream, when the file is not a readable LVP file, or
    // when stopped (when given) turns true while the offset table is read: it is asked before
    // each part of it.
    bool open(const std::function<bool()>& stopped = {});
    // Why open refused the file ("a table block runs past its section"); empty otherwise.
    const std::string& refusal() const { return refusal_; }

    int getTotalTileCount(vd_imageKey key) override { return int(totalTiles_); }
    bool loadTile(int x, int y, int level, vd_imageKey key, imageContainer* dst,
                  int pixelType) override;
    bool loadTilePlanes(int x, int y, int level, vd_imageKey key, imageContainer* yPlane,
                        imageContainer* cbPlane, imageContainer* crPlane) override;
    int64_t getFileSize() override { return fileSize_; }
    bool getRawTile(int x, int y, int level, vd_imageKey key, vd_ptr<vd_raw_tile>* out) override;
    bool getRawTileHead(int x, int y, int level, vd_imageKey key,
                        vd_ptr<vd_raw_tile>* out) override;
    std::string tileFailure(int x, int y, int level, vd_imageKey key) override;

    // Table blocks that can serve a tile: those with a frame header.
    int tableBlockCount() const { return int(blocks_.size()); }

private:
    struct Block {
        uint32_t number;  // its place in the table section
        uint32_t offset;  // its bytes in blockBytes_
        uint32_t length;
        int width;  // the frame header's tile size
        int height;
        bool namedRGB;  // its components are named R, G and B: its tiles hold RGB
    };
    int64_t tileNumber(int x, int y, int level) const;
    bool readAt(uint64_t offset, void* buffer, size_t count);
    // The table block of tile (x, y)'s record and where the record lies; null when either is
    // not the file's, or the record is larger than a tile can need.
    const Block* recordBlock(int x, int y, int level, vd_imageKey key, uint64_t* start,
                             uint64_t* end);

    vd_ptr<vd_stream> stream_;
    std::string refusal_;
    std::mutex lock_;
    int64_t fileSize_ = 0;
    int64_t totalTiles_ = 0;
    std::vector<Block> blocks_;  // by number
    uint64_t blockCount_ = 0;    // in the table section, those without a frame header too
    std::vector<uint8_t> blockBytes_;
    // Per tile number: where its record starts (the end of the last record written before
    // it, or of the offset table) and its end offset as stored (0: never written).
    std::vector<uint64_t> starts_;
    std::vector<uint64_t> ends_;
};

// A loader over the stream with the file opened; false when it is not a readable LVP file.
bool createLVPTileLoader(vd_stream* stream, vd_ptr<vd_tileloader_base>* out);
// The same; why, when given, receives the reason a file is refused ("its reading was stopped"
// once stopped, when given, turns true).
bool createLVPTileLoader(vd_stream* stream, vd_ptr<vd_tileloader_base>* out, std::string* why,
                         const std::function<bool()>& stopped = {});
