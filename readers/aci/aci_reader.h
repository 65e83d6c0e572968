// The mosaic reader: an ACI file is a plain-text list of ordinary image files (JPEG, PNG,
// BMP, TIFF), each placed at a pixel offset. The reader opens every listed image once to
// learn its size, then serves the whole mosaic as one image through the tile-reader
// interface: each 256 x 256 tile is composed on demand, in RGB, from the images that cover
// it, white where none does and later entries on top of earlier ones.
//
// Entry images are decoded whole the first time a tile needs them, one at a time under the
// reader's lock, and kept until the decoded pixels pass a bound; the oldest are then let go
// and decoded again when a later tile needs them. A tile lists only the entries it shows:
// an entry that a later one covers there is never decoded for it. Descriptions that cannot
// be served within the bound are refused when they are read: an entry larger than the
// bound, tiles that show more entries than the bound holds at once (each such tile would
// decode them all again), or more tile listings than a description of images can need.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/imagecontainer.h"
#include "core/loader.h"
#include "core/output.h"

// One placed image.
struct vd_ACIEntry {
    std::string path;                 // the image file, UTF-8
    vd_ptr<imageContainer> image;     // decoded, RGB; null until a tile needs it
    int32_t x = 0;                    // offset in the mosaic, which starts at (0, 0)
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

class vd_ACIFileInfo : public vd_FileInfo {
public:
    bool isValid() override { return valid; }
    void getLevelSizes(std::vector<vd_size_pair>* out) override;
    void getImageSize(vd_size_pair* out) override;
    int getLevelCount() override { return 1; }
    int getPixelFormat() override { return pixelFormat; }
    void getPixelFormats(std::set<int>* out) override;
    bool isTiled() override { return tiled; }
    void getTileSize(vd_size_pair* out) override;
    void print(FILE* out) override {}
    int getSubsampling() override { return subsampling; }

    vd_size_pair tileSize{256, 256};
    int32_t width = 0;
    int32_t height = 0;
    bool tiled = true;
    int pixelFormat = kPixelRGB;
    std::set<int> pixelFormats{kPixelRGB, kPixelBGR};
    std::vector<vd_size_pair> levelSizes;
    std::vector<vd_size_pair> tileCounts;
    std::vector<vd_size_pair> lastTileSizes;
    std::vector<int> levels{0};
    int subsampling = kSubsampling444;
    int64_t totalTiles = 0;
    bool valid = false;
};

// Output tile (row, column), ordered by row then column, to the numbers of the entries it
// shows, in file order.
using vd_ACITileIndex = std::multimap<std::pair<int32_t, int32_t>, int32_t>;

// Decoded entry pixels the mosaic reader keeps before the oldest images are let go.
inline constexpr int64_t kACIDecodedPixelBound = int64_t(100) * 1024 * 1024;

// The folder part of a path: before its last "/" or "\"; empty when it has neither.
std::string directoryOfPath(const std::string& path);

// Opens an entry image read-only with the reader its extension names (".bmp", ".jpg",
// ".jpeg", ".png", ".tif", ".tiff", any case); false for any other extension or a file
// that can't be opened.
bool openACIEntryImage(const std::string& path, vd_ptr<vd_loader_base>* out);

// Reads the description at path: the entries that can be opened, shifted so the mosaic
// starts at (0, 0), the file info of the mosaic, and (unless noIndex) the tile index. False
// when the description can't be read, holds no usable entry, covers no area, is larger
// than a pyramid can be, or cannot be composed within decodedPixelBound (see above).
// Entries that are dropped, and why a description is refused, are logged to the sink when
// there is one.
bool parseACIFile(vd_ACIFileInfo* fileInfo, const std::string& path,
                  std::vector<vd_ACIEntry>* entries, vd_ACITileIndex* tileIndex, bool noIndex,
                  vd_logoutput_base* log = nullptr,
                  int64_t decodedPixelBound = kACIDecodedPixelBound);

class ACITileLoader : public vd_tileloader_base {
public:
    static constexpr int64_t kDecodedPixelBound = kACIDecodedPixelBound;

    // decodedPixelBound: tests use a small one, with small images.
    explicit ACITileLoader(std::string path, int64_t decodedPixelBound = kDecodedPixelBound)
        : path_(std::move(path)), bound_(decodedPixelBound) {}

    // Parses the description; false when it can't be used. Called once, before the reader
    // is shared.
    bool open();

    void getFocalPlanes(std::vector<int>* out, vd_imageKey key) override;
    int getImageCount() override { return 1; }
    void getResolution(double* x, double* y, vd_imageKey key) override;
    void getTileSize(vd_size_pair* out, vd_imageKey key) override;
    void getLevelSizes(std::vector<vd_size_pair>* out, vd_imageKey key) override;
    void getLevelTileCounts(vd_size_pair* out, int level, vd_imageKey key) override;
    void getLevelSize(vd_size_pair* out, int level, vd_imageKey key) override;
    int getPixelFormat(int level, vd_imageKey key) override { return kPixelRGB; }
    int getTotalTileCount(vd_imageKey key) override;
    bool loadTile(int x, int y, int level, vd_imageKey key, imageContainer* dst,
                  int pixelFormat) override;
    int getCompression(vd_imageKey key) override { return 1; }
    int getSubsampling(vd_imageKey key) override { return kSubsampling444; }
    int getQuality(vd_imageKey key) override { return 100; }
    int getMagnification(vd_imageKey key) override { return 1; }
    bool isValidTile(int x, int y, int level, vd_imageKey key) override;

    // Tests: the bound on decoded pixels (descriptions were checked against the one the
    // reader was made with), and what is held now.
    void setDecodedPixelBound(int64_t pixels) { bound_ = pixels; }
    int64_t decodedPixels();
    std::vector<int32_t> decodedEntries();
    const std::vector<vd_ACIEntry>& entries() const { return entries_; }
    const vd_ACIFileInfo& fileInfo() const { return info_; }

private:
    // The entry's decoded image, decoding it when it has none; a decode lets the oldest
    // images go as the bound asks. Loader lock.
    bool decodedImage(int32_t entry, vd_ptr<imageContainer>* out);
    // Lets the oldest decoded images go while more than two are held above the bound. Called
    // with the loader lock held.
    void keepWithinBound();

    std::string folder_;
    std::string path_;
    vd_ACIFileInfo info_;
    vd_ptr<vd_logoutput_base> log_;
    int64_t pixels_ = 0;
    std::list<int32_t> decoded_;  // oldest first
    std::vector<vd_ACIEntry> entries_;
    vd_ACITileIndex tileIndex_;
    int64_t bound_ = kDecodedPixelBound;
    std::mutex lock_;
};

// Creates and opens a reader for the description at path; false (nothing handed out) when
// it can't be used.
bool openACITileLoader(const std::string& path, vd_ptr<vd_tileloader_base>* out);
bool openACITileLoader(const std::string& path, vd_ptr<ACITileLoader>* out,
                       int64_t decodedPixelBound = kACIDecodedPixelBound);
