/*
 * Forwards zoom-output calls to an inner output while painting a small RGB preview of one pyramid
 * level. The inner output is made lazily for the current type, read under state_ as a counted
 * reference, and dropped by finish and setOutputType; calls without one return false or a stored
 * value. Subsampling and Huffman settings are stored so a new inner output receives them, and
 * setOutputType reapplies the resolution. setBaseLayer picks the preview level and sizes the
 * buffer and cell bounds under image_; each tile of that level is then converted to RGB, reduced
 * and copied into its cell, and the UI reads the result through copyPixels and takeRepaintRequest.
 */
#include "app/logic/preview_output.h"

#include <algorithm>
#include <cstring>

#include "app/logic/log_queue.h"
#include "codecs/jpeg_tile_decoder.h"
#include "engine/tile_pixels.h"
#include "engine/zoom_layer.h"
#include "engine/zoom_tile.h"
#include "formats/output_factory.h"

namespace {

// The tile's pixels as one RGB buffer; none for a tile that cannot be shown in colour.
vd_ptr<vd_image_container_base> tileAsRgb(vd_zoom_tile_base* tile) {
    // The RGB container is made first, so failing to create it gives none even for a tile that is
    // already RGB.
    vd_ptr<vd_image_container_base> rgb;
    if (!createImageContainer(&rgb))
        return nullptr;
    // YCbCr tiles come as three planes, combined using the tile's subsampling; any missing plane
    // gives none.
    if (tile->isYCbCr()) {
        vd_container_ptr y, cb, cr;
        if (!tile->getContainer(&y, kPixelPlaneY) || !tile->getContainer(&cb, kPixelPlaneCb) ||
            !tile->getContainer(&cr, kPixelPlaneCr) ||
            !rgb->fromYCbCrPlanes(y.get(), cb.get(), cr.get(), tile->getSubsampling()))
            return nullptr;
        return rgb;
    }
    vd_container_ptr source;
    if (!tile->getContainer(&source, tile->getType()) || !source || !source->isAllocated())
        return nullptr;
    const int type = source->getType();
    // An RGB source needs no conversion and is returned directly; the new container goes unused.
    if (type == kPixelRGB)
        return source;
    if (!rgb->canConvert(type, kPixelRGB) || !rgb->convertFrom(kPixelRGB, source.get()))
        return nullptr;
    return rgb;
}

}  // namespace

PreviewOutput::PreviewOutput(vd_engine_threads& threads) : threads_(threads) {
    // Sets the shared LogQueue threshold to 1; setLogLevel can change it later, and the destructor
    // empties the queue.
    LogQueue::setThreshold(1);
}

PreviewOutput::~PreviewOutput() { LogQueue::clear(); }

// ---- Inner output --------------------------------------------------------------------

vd_ptr<vd_zoomoutput_base> PreviewOutput::inner() const {
    // Returns a counted reference taken under the lock, so the caller can keep using it after
    // another thread replaces or drops inner_.
    std::lock_guard<std::mutex> lock(state_);
    return inner_;
}

// Two threads may both get here without an output; createInnerOutput keeps whichever one was
// stored first.
vd_ptr<vd_zoomoutput_base> PreviewOutput::ensureInner() {
    if (vd_ptr<vd_zoomoutput_base> existing = inner())
        return existing;
    return createInnerOutput();
}

vd_ptr<vd_zoomoutput_base> PreviewOutput::createInnerOutput() {
    const int type = outputType_.load();
    // Types without an output of their own are never chosen by the user; the folder
    // stands in for them. The types that do have one get theirs or nothing, so a verify
    // or file job never writes a folder instead.
    const bool ownOutput = hasOwnOutput(type);
    // A failed factory call leaves made empty, which open later reports as there being no output
    // of the type.
    vd_ptr<vd_zoomoutput_base> made;
    if (!createOutputForOption(ownOutput ? type : kOutputFolder, threads_, &made))
        made = nullptr;
    // The stored settings are applied before the output is published, so it starts with the last
    // subsampling and Huffman choice.
    if (made) {
        made->setSubsampling(storedSubsampling_.load());
        made->setOptimizedHuffman(storedHuffman_.load());
    }
    std::lock_guard<std::mutex> lock(state_);
    // Making an output clears the error flag left by an earlier run, but leaves errorText_ alone.
    error_ = false;
    // If another thread stored an output meanwhile, that one is kept and returned, and made is
    // dropped.
    if (!inner_)
        inner_ = made;
    return inner_;
}

// Dropping the old output and making one of the new type at once means the resolution set on the
// old output is lost, so the stored resolution is reapplied below.
void PreviewOutput::setOutputType(int type) {
    outputType_ = type;
    {
        std::lock_guard<std::mutex> lock(state_);
        inner_ = nullptr;
    }
    double magnification, micrometres;
    {
        std::lock_guard<std::mutex> lock(state_);
        magnification = storedMagnification_;
        micrometres = storedMicrometres_;
    }
    if (vd_ptr<vd_zoomoutput_base> made = createInnerOutput())
        made->setResolution(magnification, micrometres);
}

bool PreviewOutput::hasInnerOutput() const { return inner() != nullptr; }

// ---- Output face ---------------------------------------------------------------------

bool PreviewOutput::supportsNonSquareTiles() {
    vd_ptr<vd_zoomoutput_base> out = inner();
    return out && out->supportsNonSquareTiles();
}

// The tile is drawn before it is forwarded, so the preview shows it even if the inner output
// rejects it or there is none.
bool PreviewOutput::saveTile(vd_zoom_tile_base* tile) {
    if (tile)
        drawTile(tile);
    vd_ptr<vd_zoomoutput_base> out = inner();
    return out && out->saveTile(tile);
}

// Records the inner output's error text, prefixed by the opened path, then drops the output so the
// next open or setBaseLayer makes a fresh one.
bool PreviewOutput::finish() {
    vd_ptr<vd_zoomoutput_base> out = inner();
    const bool finished = out && out->finish();
    std::lock_guard<std::mutex> lock(state_);
    if (out && out->hasError()) {
        std::string text;
        out->getErrorText(text);
        error_ = true;
        // Texts pile up across finishes until open or clearErrorText empties them.
        errorText_ += name_ + " failed to process\n" + text + "\n";
    }
    // The comparison leaves alone an output that setOutputType made while finish was running.
    if (inner_ == out)
        inner_ = nullptr;
    return finished;
}

// Also empties the preview image and resets progress to 0.
void PreviewOutput::abort() {
    if (vd_ptr<vd_zoomoutput_base> out = inner())
        out->abort();
    clearPreviewImage();
    progress_ = 0;
}

void PreviewOutput::setLevelSource(int level, int quality, vd_raw_tile* tables) {
    if (vd_ptr<vd_zoomoutput_base> out = inner())
        out->setLevelSource(level, quality, tables);
}

void PreviewOutput::setSourceInfo(vd_refcount* source) {
    if (vd_ptr<vd_zoomoutput_base> out = inner())
        out->setSourceInfo(source);
}

void PreviewOutput::setBaseLayer(vd_zoom_layer* base) {
    vd_ptr<vd_zoomoutput_base> out = ensureInner();
    const int64_t limit = storedCopyRaw_.load() ? kMaxPreviewTilesRaw : kMaxPreviewTiles;
    vd_zoom_layer* chosen = nullptr;
    // Walks the chain through getNextLevel and takes the first level with at most limit tiles;
    // with a limit of 64, a 10 by 10 level is skipped and a 5 by 5 one is taken. When none fits
    // there is no preview.
    for (vd_zoom_layer* l = base; l; l = l->getNextLevel()) {
        if (int64_t(l->getColumns()) * l->getRows() <= limit) {
            chosen = l;
            break;
        }
    }
    // A verify run checks the levels it builds: the ones below the preview add nothing
    // the source's own smaller levels do not check again.
    if (chosen && isVerify())
        chosen->releaseChain();

    PreviewLevel level;
    PreviewPixels pixels;
    if (chosen) {
        level.level = chosen->getLevelIndex();
        level.columns = chosen->getColumns();
        level.rows = chosen->getRows();
        level.width = chosen->getImageSize().width;
        level.height = chosen->getImageSize().height;
        level.tileWidth = chosen->getTileSize().width;
        level.tileHeight = chosen->getTileSize().height;
        if (level.width > 0 && level.height > 0) {
            // The scale fits the level into a kPreviewSide square and never enlarges it; a level
            // twice as wide as high gets a width of kPreviewSide and half that height.
            level.scale = std::min({double(kPreviewSide) / level.width,
                                    double(kPreviewSide) / level.height, 1.0});
            // Two extra pixels keep the truncated cell bounds inside the buffer, which starts out
            // white.
            pixels.width = int(level.width * level.scale) + 2;
            pixels.height = int(level.height * level.scale) + 2;
            pixels.rgb.assign(size_t(pixels.width) * pixels.height * 3, 0xff);
            // Each axis gets one more bound than tiles, each tile edge clamped to the image and
            // scaled. With width 1000, tile 256 and scale 0.5 (4 columns), the bounds are 0, 128,
            // 256, 384, 500, so the partial last tile gets a narrower cell.
            for (int i = 0; i <= level.columns; ++i)
                level.xBounds.push_back(int(
                    std::min<int64_t>(int64_t(level.tileWidth) * i, level.width) * level.scale));
            for (int j = 0; j <= level.rows; ++j)
                level.yBounds.push_back(int(std::min<int64_t>(int64_t(level.tileHeight) * j,
                                                              level.height) *
                                            level.scale));
        }
    }
    {
        std::lock_guard<std::mutex> lock(image_);
        level_ = std::move(level);
        // hasImage_ is set only when a buffer was sized, so no tile is drawn when no level fits or
        // the level has no size.
        hasImage_ = !pixels.rgb.empty();
        pixels_ = std::move(pixels);
    }
    requestRepaint();
    if (out)
        out->setBaseLayer(base);
}

bool PreviewOutput::open(const std::string& path, const std::string& secondName) {
    vd_ptr<vd_zoomoutput_base> out = ensureInner();
    {
        std::lock_guard<std::mutex> lock(state_);
        name_ = path;
        errorText_.clear();
        // With no output of the type, open fails and the stored message names the type's number.
        if (!out) {
            error_ = true;
            errorText_ = "There is no output of type " + std::to_string(outputType_.load()) +
                         " in this program\n";
        }
    }
    if (!out)
        return false;
    // The flag set on this wrapper and the stored Huffman choice are copied onto the inner output
    // just before it opens.
    out->outputFlag = outputFlag;
    out->setOptimizedHuffman(storedHuffman_.load());
    return out->open(path, secondName);
}

bool PreviewOutput::saveRawTile(int x, int y, int z, vd_raw_tile* raw) {
    bool drawable;
    {
        std::lock_guard<std::mutex> lock(image_);
        drawable = hasImage_ && z == level_.level;
    }
    // Only JPEG-coded raw tiles of the preview level are decoded for drawing; every raw tile still
    // goes on to the inner output.
    if (drawable && raw && raw->isValid() && raw->getType() == kCompressionJpeg) {
        // One decoder per call: a decoder serves one thread, and saver threads call here
        // side by side.
        vd_ptr<vd_TIFFJPEGTileDecoder> decoder;
        decoder.attach(createTIFFJPEGTileDecoder());
        vd_ptr<vd_image_container_base> pixels;
        if (decoder && createImageContainer(&pixels) &&
            decoder->decodeRawTile(x, y, z, raw->getData(), raw->getSize(), pixels.get()))
            drawCell(x, y, z, pixels.get());
    }
    vd_ptr<vd_zoomoutput_base> out = inner();
    return out && out->saveRawTile(x, y, z, raw);
}

bool PreviewOutput::saveRawTileFor(vd_zoom_tile_base* position, vd_raw_tile* raw) {
    if (position)
        drawTile(position);
    vd_ptr<vd_zoomoutput_base> out = inner();
    return out && out->saveRawTileFor(position, raw);
}

// Uses ensureInner so the choice reaches an output even before open has made one.
void PreviewOutput::setUseSaverThreads(bool use) {
    if (vd_ptr<vd_zoomoutput_base> out = ensureInner())
        out->setUseSaverThreads(use);
}

bool PreviewOutput::acceptsRawTiles() {
    vd_ptr<vd_zoomoutput_base> out = inner();
    return out && out->acceptsRawTiles();
}

int PreviewOutput::getTileCompression() {
    vd_ptr<vd_zoomoutput_base> out = inner();
    // Without an inner output the stored compression is returned.
    return out ? out->getTileCompression() : tileCompression_.load();
}

bool PreviewOutput::takesRawTilesOf(int compression) {
    vd_ptr<vd_zoomoutput_base> out = inner();
    return out && out->takesRawTilesOf(compression);
}

bool PreviewOutput::takesJpegCoding(const uint8_t* data, uint32_t length) {
    vd_ptr<vd_zoomoutput_base> out = inner();
    return out && out->takesJpegCoding(data, length);
}

bool PreviewOutput::acceptsYCbCrTiles() {
    vd_ptr<vd_zoomoutput_base> out = inner();
    return out && out->acceptsYCbCrTiles();
}

void PreviewOutput::setSubsampling(int mode) {
    // Stored first so that an inner output made later receives the same mode.
    storedSubsampling_ = mode;
    if (vd_ptr<vd_zoomoutput_base> out = inner())
        out->setSubsampling(mode);
}

int PreviewOutput::getSubsampling() {
    vd_ptr<vd_zoomoutput_base> out = inner();
    return out ? out->getSubsampling() : storedSubsampling_.load();
}

bool PreviewOutput::hasError() {
    vd_ptr<vd_zoomoutput_base> out;
    {
        std::lock_guard<std::mutex> lock(state_);
        // The wrapper's own flag is checked first; addError, a failed open or a finish with errors
        // set it.
        if (error_)
            return true;
        out = inner_;
    }
    return out && out->hasError();
}

void PreviewOutput::addError(const std::string& text) {
    vd_ptr<vd_zoomoutput_base> out;
    {
        std::lock_guard<std::mutex> lock(state_);
        error_ = true;
        errorText_ += text;
        out = inner_;
    }
    // The inner output is aborted outside the lock, after the text has been recorded.
    if (out)
        out->abort();
}

std::string& PreviewOutput::getErrorText(std::string& out) {
    std::lock_guard<std::mutex> lock(state_);
    out = errorText_;
    return out;
}

void PreviewOutput::clearErrorText() {
    std::lock_guard<std::mutex> lock(state_);
    errorText_.clear();
}

void PreviewOutput::setColorspace(int colorspace) {
    colorspace_ = colorspace;
    if (vd_ptr<vd_zoomoutput_base> out = inner())
        out->setColorspace(colorspace);
}

bool PreviewOutput::cropsEdgeTiles() {
    vd_ptr<vd_zoomoutput_base> out = ensureInner();
    return out && out->cropsEdgeTiles();
}

void PreviewOutput::setOptimizedHuffman(bool on) {
    storedHuffman_ = on;
    if (vd_ptr<vd_zoomoutput_base> out = inner())
        out->setOptimizedHuffman(on);
}

void PreviewOutput::setResolution(double magnification, double micrometresPerPixel) {
    {
        std::lock_guard<std::mutex> lock(state_);
        storedMagnification_ = magnification;
        storedMicrometres_ = micrometresPerPixel;
    }
    // Stored so setOutputType can reapply the values to a new output, kept in the base class as
    // well, and then forwarded.
    vd_zoomoutput_base::setResolution(magnification, micrometresPerPixel);
    if (vd_ptr<vd_zoomoutput_base> out = inner())
        out->setResolution(magnification, micrometresPerPixel);
}

bool PreviewOutput::isQueueFull() {
    vd_ptr<vd_zoomoutput_base> out = inner();
    return out && out->isQueueFull();
}

// ---- Log face ------------------------------------------------------------------------

void PreviewOutput::setLogLevel(int threshold) { LogQueue::setThreshold(threshold); }

void PreviewOutput::log(int level, const char* text) {
    LogQueue::push(level, juce::String::fromUTF8(text ? text : ""));
}

void PreviewOutput::setProgress(int percent) {
    // In a verify run progress comes only from stepProgress, so percentages passed in directly are
    // ignored.
    if (!isVerify())
        progress_ = percent;
}

void PreviewOutput::stepProgress(int count, int level) {
    if (!isVerify())
        return;
    // Counts one per call whatever count and level say, measured against the expected total: 250
    // calls against 1000 expected tiles gives 25.
    const int64_t counted = verifyCount_.fetch_add(1) + 1;
    const int64_t expected = verifyExpected_.load();
    progress_ = expected > 0 ? int(counted * 100 / expected) : 0;
}

void PreviewOutput::setExpectedTiles(const std::vector<vd_size_pair>& counts) {
    // Sums the tile grids of all levels, skipping entries with a zero or negative side, restarts
    // the count, and caps the total at INT32_MAX.
    int64_t total = 0;
    for (const vd_size_pair& c : counts)
        if (c.width > 0 && c.height > 0)
            total += int64_t(c.width) * c.height;
    verifyCount_ = 0;
    verifyExpected_ = int(std::min<int64_t>(total, INT32_MAX));
}

// ---- The preview image ---------------------------------------------------------------

void PreviewOutput::clearPreviewImage() {
    {
        std::lock_guard<std::mutex> lock(image_);
        hasImage_ = false;
        pixels_ = PreviewPixels();
    }
    requestRepaint();
}

// Reports whether a repaint was asked for since the last call and clears the request in one atomic
// step.
bool PreviewOutput::takeRepaintRequest() { return repaint_.exchange(false); }

bool PreviewOutput::copyPixels(PreviewPixels* out) const {
    // The whole buffer is copied under the lock, so the UI always paints a consistent snapshot.
    std::lock_guard<std::mutex> lock(image_);
    if (!hasImage_)
        return false;
    *out = pixels_;
    return true;
}

PreviewLevel PreviewOutput::previewLevel() const {
    std::lock_guard<std::mutex> lock(image_);
    return level_;
}

void PreviewOutput::drawTile(vd_zoom_tile_base* tile) {
    {
        std::lock_guard<std::mutex> lock(image_);
        // This early check skips the costly conversion for tiles of other levels; drawCell checks
        // again before copying.
        if (!hasImage_ || tile->getZ() != level_.level)
            return;
    }
    // Converted outside the lock: saver threads draw their tiles side by side.
    vd_ptr<vd_image_container_base> rgb = tileAsRgb(tile);
    if (rgb)
        drawCell(tile->getX(), tile->getY(), tile->getZ(), rgb.get());
}

// The image mutex is held only while reading the bounds and while copying rows, not during
// conversion or reduction.
void PreviewOutput::drawCell(int x, int y, int z, vd_image_container_base* source) {
    int left, top, cellWidth, cellHeight;
    {
        std::lock_guard<std::mutex> lock(image_);
        // Tiles outside the grid or from another level are ignored; x + 1 must also index a bound,
        // because it gives the cell's far edge.
        if (!hasImage_ || z != level_.level || x < 0 || y < 0 ||
            size_t(x) + 1 >= level_.xBounds.size() || size_t(y) + 1 >= level_.yBounds.size())
            return;
        left = level_.xBounds[size_t(x)];
        top = level_.yBounds[size_t(y)];
        cellWidth = level_.xBounds[size_t(x) + 1] - left;
        cellHeight = level_.yBounds[size_t(y) + 1] - top;
    }
    if (cellWidth <= 0 || cellHeight <= 0)
        return;
    vd_ptr<vd_image_container_base> rgb = source;
    if (rgb->getType() != kPixelRGB) {
        vd_ptr<vd_image_container_base> converted;
        if (!createImageContainer(&converted) || !converted->canConvert(rgb->getType(), kPixelRGB) ||
            !converted->convertFrom(kPixelRGB, rgb.get()))
            return;
        rgb = converted;
    }
    // Tiles are larger than their cells whenever the level is scaled down, so they are reduced to
    // the cell's exact size.
    if (rgb->getWidth() != cellWidth || rgb->getHeight() != cellHeight) {
        vd_ptr<vd_image_container_base> reduced;
        if (!createImageContainer(&reduced) ||
            !reduced->resizeFrom(rgb.get(), 0, 0, rgb->getWidth(), rgb->getHeight(), cellWidth,
                                 cellHeight, kResizeSuper))
            return;
        rgb = reduced;
    }
    vd_const_pixel_lock cell(rgb.get());
    if (!cell.data)
        return;
    std::lock_guard<std::mutex> lock(image_);
    // The image may have been replaced while the cell was being reduced.
    if (!hasImage_ || z != level_.level)
        return;
    // Clipped to the buffer, so a cell at the edge never writes past it.
    const int width = std::min(cellWidth, pixels_.width - left);
    const int height = std::min(cellHeight, pixels_.height - top);
    // Rows are read using the container's step, which may be wider than width times 3.
    for (int row = 0; row < height; ++row)
        std::memcpy(&pixels_.rgb[(size_t(top + row) * pixels_.width + left) * 3],
                    cell.data + ptrdiff_t(row) * cell.step, size_t(width) * 3);
    requestRepaint();
}
