/*
 * Fills each container it is handed with rgbValue or planeValue of image coordinates, so a test
 * can recompute any expected pixel. TileLoader and StripLoader generate pixels directly.
 * JpegTileLoader encodes every tile once in its constructor and serves both raw reads and decoded
 * loads from those bytes. Each load or read first bumps a counter, passes the count to hold and
 * sleeps delayMs, and only then applies the failure rules.
 */
#include "synthetic_loaders.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "codecs/jpeg_tile_decoder.h"
#include "core/rawtile.h"
#include "engine/zoom_tile.h"
#include "jpeg_fixtures.h"

namespace synthetic {

namespace {

void pause(int ms) {
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

// Channel k of local pixel (x, y) lands at y*step + x*ch + k, step being the stride lock returns.
// The value uses image position (x0+x, y0+y), so neighbouring tiles continue one image.
void fillInterleaved(vd_image_container_base* c, int x0, int y0) {
    uint8_t* data = nullptr;
    int step = 0;
    c->lock(&data, &step);
    const int ch = pixelTypeChannels(c->getType());
    for (int y = 0; y < c->getHeight(); ++y)
        for (int x = 0; x < c->getWidth(); ++x)
            for (int k = 0; k < ch; ++k)
                data[y * step + x * ch + k] = uint8_t(rgbValue(x0 + x, y0 + y, k));
    c->unlock();
}

// One byte per sample. x0 and y0 are in the plane's own coordinates, which is why chroma offsets
// use the chroma tile size.
void fillPlane(vd_image_container_base* c, int plane, int x0, int y0) {
    uint8_t* data = nullptr;
    int step = 0;
    c->lock(&data, &step);
    for (int y = 0; y < c->getHeight(); ++y)
        for (int x = 0; x < c->getWidth(); ++x)
            data[y * step + x] = uint8_t(planeValue(plane, x0 + x, y0 + y));
    c->unlock();
}

void TileLoader::getTileSize(vd_size_pair* out, vd_imageKey) {
    *out = {tile_.width, tile_.height};
}

void TileLoader::getLevelSizes(std::vector<vd_size_pair>* out, vd_imageKey) {
    out->assign(1, {image_.width, image_.height});
}

bool TileLoader::isValidTile(int x, int y, int level, vd_imageKey key) {
    return inside(x, y, level, key);
}

// Only level 0 of the single image exists; the bounds are the tileCounts grid of image and tile
// size.
bool TileLoader::inside(int x, int y, int level, vd_imageKey key) const {
    const vd_size grid = tileCounts(image_, tile_);
    return level == 0 && singleImageKeyAccepted(key) && x >= 0 && y >= 0 && x < grid.width &&
           y < grid.height;
}

// Edge tiles are cut to the image: in a 1000-wide image with 256-wide tiles, column 3 is min(256,
// 1000 - 768) = 232 wide.
vd_size TileLoader::tileAt(int x, int y) const {
    return {std::min(tile_.width, image_.width - x * tile_.width),
            std::min(tile_.height, image_.height - y * tile_.height)};
}

// The load is counted before any check, so delayed and failing loads count too. With failFrom = 4,
// the fourth load and every later one fail. n is read once so concurrent loads each keep their own
// number.
bool TileLoader::fails(int x, int y) {
    const int n = ++loads;
    hold.at(n);
    pause(delayMs.load());
    if (failFrom.load() > 0 && n >= failFrom.load())
        return true;
    std::lock_guard<std::mutex> g(mutex_);
    return failAt_.count({x, y}) > 0;
}

bool TileLoader::loadTile(int x, int y, int level, vd_imageKey key, imageContainer* dst,
                          int pixelType) {
    if (!dst || !inside(x, y, level, key) || fails(x, y))
        return false;
    const vd_size size = tileAt(x, y);
    if (!dst->create(pixelType, size.width, size.height, false))
        return false;
    fillInterleaved(dst, x * tile_.width, y * tile_.height);
    return true;
}

bool TileLoader::loadTilePlanes(int x, int y, int level, vd_imageKey key, imageContainer* yPlane,
                                imageContainer* cbPlane, imageContainer* crPlane) {
    if (!ycbcr || !yPlane || !cbPlane || !crPlane || !inside(x, y, level, key) || fails(x, y))
        return false;
    const vd_size size = tileAt(x, y);
    // chroma is the size of this possibly cut tile's planes. chromaTile is a full tile's, used for
    // offsets because every earlier tile in the row or column is full.
    const vd_size chroma = chromaPlaneSize(size, subsampling);
    const vd_size chromaTile = chromaPlaneSize(tile_, subsampling);
    if (!yPlane->create(kPixelPlaneY, size.width, size.height, false) ||
        !cbPlane->create(kPixelPlaneCb, chroma.width, chroma.height, false) ||
        !crPlane->create(kPixelPlaneCr, chroma.width, chroma.height, false))
        return false;
    fillPlane(yPlane, 0, x * tile_.width, y * tile_.height);
    fillPlane(cbPlane, 1, x * chromaTile.width, y * chromaTile.height);
    fillPlane(crPlane, 2, x * chromaTile.width, y * chromaTile.height);
    return true;
}

JpegTileLoader::JpegTileLoader(vd_size image, int tile, int quality, bool arithmetic)
    : image_(image), tile_(tile), grid_(tileCounts(image, {tile, tile})) {
    lv_test::JpegSpec spec;
    spec.width = spec.height = tile;
    spec.quality = quality;
    spec.arithmetic = arithmetic;
    // One full-tile buffer is reused for each tile. Samples past the image edge keep following
    // rgbValue, so edge tiles are encoded at full size.
    std::vector<uint8_t> pixels(size_t(tile) * tile * 3);
    for (int ty = 0; ty < grid_.height; ++ty)
        for (int tx = 0; tx < grid_.width; ++tx) {
            for (int y = 0; y < tile; ++y)
                for (int x = 0; x < tile; ++x)
                    for (int c = 0; c < 3; ++c)
                        pixels[(size_t(y) * tile + x) * 3 + c] =
                            uint8_t(rgbValue(tx * tile + x, ty * tile + y, c));
            tiles_.push_back(lv_test::makeJpeg(spec, &pixels));
        }
}

void JpegTileLoader::getTileSize(vd_size_pair* out, vd_imageKey) { *out = {tile_, tile_}; }

void JpegTileLoader::getLevelSizes(std::vector<vd_size_pair>* out, vd_imageKey) {
    out->assign(1, {image_.width, image_.height});
}

bool JpegTileLoader::inside(int x, int y, int level, vd_imageKey key) const {
    return level == 0 && singleImageKeyAccepted(key) && x >= 0 && y >= 0 && x < grid_.width &&
           y < grid_.height;
}

bool JpegTileLoader::isValidTile(int x, int y, int level, vd_imageKey key) {
    return inside(x, y, level, key);
}

const std::vector<uint8_t>& JpegTileLoader::tileBytes(int x, int y) const {
    // tiles_ is filled row by row, so (x, y) sits at y * columns + x; callers check inside first.
    return tiles_[size_t(y) * grid_.width + x];
}

bool JpegTileLoader::fails(int x, int y) {
    std::lock_guard<std::mutex> g(mutex_);
    return failAt_.count({x, y}) > 0;
}

bool JpegTileLoader::createTileDecoder(vd_ptr<vd_tileDecoder_base>* out, vd_imageKey key) {
    if (!out || !singleImageKeyAccepted(key))
        return false;
    vd_TIFFJPEGTileDecoder* decoder = createTIFFJPEGTileDecoder();
    // Without cutEdges the decoder keeps its defaults. With it, the last column is cut to what
    // remains: if the grid has 3 columns of 256 over 600 pixels, the edge is 600 - 512 = 88.
    if (decoder && cutEdges) {
        decoder->tileWidth = decoder->tileHeight = tile_;
        decoder->tileCounts = {{grid_.width, grid_.height}};
        decoder->edgeSizes = {{image_.width - (grid_.width - 1) * tile_,
                               image_.height - (grid_.height - 1) * tile_}};
    }
    out->attach(decoder);
    return bool(*out);
}

bool JpegTileLoader::getRawTile(int x, int y, int level, vd_imageKey key,
                                vd_ptr<vd_raw_tile>* out) {
    if (!out || !inside(x, y, level, key))
        return false;
    // Reads are counted and delayed before the fail check, so failing reads count as well.
    hold.at(++rawReads);
    pause(delayMs.load());
    if (fails(x, y))
        return false;
    bool corrupt;
    {
        std::lock_guard<std::mutex> g(mutex_);
        corrupt = corruptAt_.count({x, y}) > 0;
    }
    // A corrupt tile gets 64 bytes of one repeated value in place of its JPEG, so the raw read
    // succeeds and only decoding fails.
    static const std::vector<uint8_t> notJpeg(64, 0x5A);
    const std::vector<uint8_t>& bytes = corrupt ? notJpeg : tileBytes(x, y);
    vd_ptr<vd_raw_tile> raw;
    // Allocated at the full tile size even at the edge, as the bytes were encoded.
    if (!createRawTile(&raw) || !raw->allocate(uint32_t(bytes.size()), tile_, tile_))
        return false;
    std::copy(bytes.begin(), bytes.end(), raw->getData());
    raw->setType(7);
    *out = raw;
    return true;
}

bool JpegTileLoader::loadTile(int x, int y, int level, vd_imageKey key, imageContainer* dst,
                              int pixelType) {
    vd_ptr<vd_raw_tile> raw;
    vd_ptr<vd_tileDecoder_base> decoder;
    // Decoded loads go through getRawTile, so they share its counting, delay, failures and
    // corruption; only RGB is decoded.
    return dst && pixelType == kPixelRGB && getRawTile(x, y, level, key, &raw) &&
           createTileDecoder(&decoder, key) &&
           decoder->decodeRawTile(x, y, level, raw->getData(), raw->getSize(), dst);
}

bool JpegTileLoader::loadTilePlanes(int x, int y, int level, vd_imageKey key,
                                    imageContainer* yPlane, imageContainer* cbPlane,
                                    imageContainer* crPlane) {
    vd_ptr<vd_raw_tile> raw;
    vd_ptr<vd_tileDecoder_base> decoder;
    return yPlane && cbPlane && crPlane && getRawTile(x, y, level, key, &raw) &&
           createTileDecoder(&decoder, key) &&
           decoder->decodeRawTilePlanes(x, y, level, raw->getData(), raw->getSize(), yPlane,
                                        cbPlane, crPlane);
}

void StripLoader::getImageSize(vd_size_pair* out, int) { *out = {image_.width, image_.height}; }

// beganPixelType records the request even when begin fails.
bool StripLoader::beginRGB(int image, int stripHeight, int pixelType) {
    beganPixelType = pixelType;
    if (failBegin || image != 0 || stripHeight <= 0)
        return false;
    stripHeight_ = stripHeight;
    pixelType_ = pixelType;
    rows_ = 0;
    return true;
}

bool StripLoader::readStripRGB(int* rowsDone, imageContainer* dst) {
    pause(delayMs.load());
    // s counts from 0 and is taken even when the read fails; hold sees it counted from 1.
    const int s = stripsRead++;
    hold.at(s + 1);
    // The last strip is shorter: 100 rows in strips of 32 give 32, 32, 32, 4, and a fifth read has
    // rows <= 0 and fails.
    const int rows = std::min(stripHeight_, image_.height - rows_);
    if (s == failStrip || rows <= 0 || !dst->create(pixelType_, image_.width, rows, false))
        return false;
    fillInterleaved(dst, 0, rows_);
    rows_ += rows;
    *rowsDone = rows_;
    return true;
}

bool StripLoader::beginYCbCr(int image, int stripHeight) {
    beganPixelType = kPixelYCbCr;
    if (failBegin || !ycbcr || image != 0 || stripHeight <= 0)
        return false;
    stripHeight_ = stripHeight;
    rows_ = 0;
    chromaRows_ = 0;
    return true;
}

bool StripLoader::readStripYCbCr(int* rowsDone, imageContainer* y, imageContainer* cb,
                                 imageContainer* cr) {
    pause(delayMs.load());
    const int s = stripsRead++;
    hold.at(s + 1);
    const int rows = std::min(stripHeight_, image_.height - rows_);
    const vd_size chroma = chromaPlaneSize({image_.width, rows}, subsampling);
    if (s == failStrip || rows <= 0 ||
        !y->create(kPixelPlaneY, image_.width, rows, false) ||
        !cb->create(kPixelPlaneCb, chroma.width, chroma.height, false) ||
        !cr->create(kPixelPlaneCr, chroma.width, chroma.height, false))
        return false;
    fillPlane(y, 0, 0, rows_);
    fillPlane(cb, 1, 0, chromaRows_);
    fillPlane(cr, 2, 0, chromaRows_);
    rows_ += rows;
    // Chroma offsets advance by each strip's own chroma height, so the planes stay contiguous
    // across strips.
    chromaRows_ += chroma.height;
    *rowsDone = rows_;
    return true;
}

}  // namespace synthetic
