#include "engine/loader_work.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "codecs/tile_decoder.h"
#include "core/imagecontainer.h"
#include "core/rawtile.h"
#include "core/text.h"

namespace {

// The number pyramids give the layer's level: how many halvings of its size (halves rounded
// down, as the level chain makes them) it takes to fit one tile.
int pyramidLevelOf(vd_tileloader_base* loader, int layer, vd_imageKey key) {
    vd_size_pair size{}, tile{};
    loader->getLevelSize(&size, layer, key);
    loader->getTileSize(&tile, key);
    if (size.width <= 0 || size.height <= 0 || tile.width <= 0 || tile.height <= 0)
        return layer;
    int level = 0;
    for (int w = size.width, h = size.height; w > tile.width || h > tile.height; ++level) {
        w = std::max(1, w / 2);
        h = std::max(1, h / 2);
    }
    return level;
}

// Why the bytes do not decode, in the decoder's words ("" when they decode).
std::string decodeCause(vd_tileDecoder_base* decoder, const vd_raw_tile* raw, int x, int y,
                        int layer, bool planes) {
    bool decoded;
    if (planes) {
        vd_ptr<imageContainer> yPlane, cbPlane, crPlane;
        yPlane.attach(newImageContainer());
        cbPlane.attach(newImageContainer());
        crPlane.attach(newImageContainer());
        decoded = yPlane && cbPlane && crPlane &&
                  decoder->decodeRawTilePlanes(x, y, layer, raw->getData(), raw->getSize(),
                                               yPlane.get(), cbPlane.get(), crPlane.get());
    } else {
        vd_ptr<imageContainer> pixels;
        pixels.attach(newImageContainer());
        decoded = pixels && decoder->decodeRawTile(x, y, layer, raw->getData(), raw->getSize(),
                                                   pixels.get());
    }
    if (decoded)
        return {};
    const std::string why = decoder->lastFailure();
    return why.empty() ? std::string("does not decode") : "does not decode (" + why + ")";
}

}  // namespace

std::string sourceTileName(vd_tileloader_base* loader, int x, int y, int layer,
                           vd_imageKey key) {
    const int level = loader ? pyramidLevelOf(loader, layer, key) : layer;
    return formatText("tile %d-%d-%d (level-column-row)", level, x, y);
}

std::string sourceTileFault(vd_tileloader_base* loader, int x, int y, int layer,
                            vd_imageKey key, bool planes, bool decodeFailed,
                            vd_platform::vd_critical_section* readLock, bool* decodeFault) {
    bool decoding = false;
    std::string cause = "cannot be read";
    if (loader) {
        vd_ptr<vd_raw_tile> raw;
        std::string why;
        {
            std::unique_ptr<vd_platform::vd_scoped_lock> hold;
            if (readLock)
                hold = std::make_unique<vd_platform::vd_scoped_lock>(*readLock);
            if (!loader->getRawTile(x, y, layer, key, &raw) || !raw) {
                raw.releasePtr();
                why = loader->tileFailure(x, y, layer, key);
            }
        }
        vd_ptr<vd_tileDecoder_base> decoder;
        if (!raw) {
            if (!why.empty())
                cause += ": " + why;
        } else if (loader->createTileDecoder(&decoder, key) && decoder) {
            const std::string failed = decodeCause(decoder.get(), raw.get(), x, y, layer, planes);
            if (!failed.empty() || decodeFailed) {
                decoding = true;
                cause = failed.empty() ? std::string("does not decode") : failed;
            }
        } else if (decodeFailed) {
            decoding = true;
            cause = "does not decode";
        }
    }
    if (decodeFault)
        *decodeFault = decoding;
    return sourceTileName(loader, x, y, layer, key) + " " + cause;
}

std::string sourceTileFailure(vd_tileloader_base* loader, int x, int y, int layer,
                              vd_imageKey key, bool planes, bool decodeFailed,
                              vd_platform::vd_critical_section* readLock) {
    bool decoding = false;
    const std::string fault =
        sourceTileFault(loader, x, y, layer, key, planes, decodeFailed, readLock, &decoding);
    return formatText("%s x:%d y:%d on layer %d: %s\n",
                      decoding ? "Failed to decode raw tile" : "Failed to load raw tile", x, y,
                      layer, fault.c_str());
}

namespace {

// The loaders fill the concrete buffer class; tiles hand out the interface.
imageContainer* concrete(const vd_container_ptr& c) {
    return dynamic_cast<imageContainer*>(c.get());
}

// A new tile of the kind the run decodes into: planes when the engine's YCbCr flag is
// set, else one RGB buffer.
bool newRecordTile(const vd_engine_threads& threads, vd_tile_ptr* out) {
    return threads.isYCbCr() ? createZoomTileYCbCr(out) : createZoomTile(out);
}

class vd_tile_reader_work : public vd_loader_work {
public:
    vd_tile_reader_work(vd_engine_threads& threads, vd_tileloader_base* loader, int level,
                        vd_imageKey key)
        : threads_(threads), loader_(loader), level_(level), key_(key) {}

    bool begin() override {
        if (!loader_)
            return false;
        subsampling_ = loader_->getSubsampling(key_);
        return true;
    }

    bool loadTile(int x, int y, vd_loaded_tile* record) override {
        vd_tile_ptr tile;
        if (!newRecordTile(threads_, &tile)) {
            record->message = "Failed to create zoom tile\n";
            return true;  // queued as an error record: the feeder decides
        }
        bool loaded;
        if (tile->isYCbCr()) {
            tile->setSubsampling(subsampling_);
            vd_container_ptr yPlane, cbPlane, crPlane;
            loaded = tile->getContainer(&yPlane, 7) && tile->getContainer(&cbPlane, 8) &&
                     tile->getContainer(&crPlane, 9) &&
                     concrete(yPlane) && concrete(cbPlane) && concrete(crPlane) &&
                     loader_->loadTilePlanes(x, y, level_, key_, concrete(yPlane),
                                             concrete(cbPlane), concrete(crPlane));
        } else {
            vd_container_ptr buffer;
            loaded = tile->getContainer(&buffer, 4) && concrete(buffer) &&
                     loader_->loadTile(x, y, level_, key_, concrete(buffer), 4);
        }
        if (loaded)
            record->tile = tile;
        else
            record->message = sourceTileFailure(loader_.get(), x, y, level_, key_,
                                                tile->isYCbCr(), false, &threads_.tileLock());
        return true;
    }

private:
    vd_engine_threads& threads_;
    vd_ptr<vd_tileloader_base> loader_;
    int level_;
    vd_imageKey key_;
    int subsampling_ = kSubsamplingKeep;
};

// What the raw loaders share: a decoder of their own and the source's subsampling, both
// taken in begin, which runs under tileLock because the loader's state is shared.
class vd_raw_work_base : public vd_loader_work {
public:
    vd_raw_work_base(vd_engine_threads& threads, vd_tileloader_base* loader, int level,
                     vd_imageKey key)
        : threads_(threads), loader_(loader), level_(level), key_(key) {}

    bool begin() override {
        if (!loader_)
            return false;
        subsampling_ = loader_->getSubsampling(key_);
        return loader_->createTileDecoder(&decoder_, key_) && decoder_;
    }

protected:
    // Decodes a compressed tile into the record tile's planes (at the source's
    // subsampling) or its RGB buffer, whichever the tile holds. (x, y, level) tell the
    // decoder which edge tiles to cut.
    bool decodeInto(vd_zoom_tile_base* tile, int x, int y, int level, const vd_raw_tile* raw) {
        if (!raw)
            return false;
        if (tile->isYCbCr()) {
            tile->setSubsampling(subsampling_);
            vd_container_ptr yPlane, cbPlane, crPlane;
            return tile->getContainer(&yPlane, 7) && tile->getContainer(&cbPlane, 8) &&
                   tile->getContainer(&crPlane, 9) &&
                   decoder_->decodeRawTilePlanes(x, y, level, raw->getData(), raw->getSize(),
                                                 yPlane.get(), cbPlane.get(), crPlane.get());
        }
        vd_container_ptr buffer;
        return tile->getContainer(&buffer, 4) &&
               decoder_->decodeRawTile(x, y, level, raw->getData(), raw->getSize(),
                                       buffer.get());
    }

    // The failed line of source tile (x, y), whose bytes were read and failed to decode
    // (decodeFailed) or could not be read.
    std::string failure(int x, int y, bool planes, bool decodeFailed) {
        return sourceTileFailure(loader_.get(), x, y, level_, key_, planes, decodeFailed,
                                 &threads_.tileLock());
    }

    vd_engine_threads& threads_;
    vd_ptr<vd_tileloader_base> loader_;
    int level_;
    vd_imageKey key_;
    int subsampling_ = kSubsamplingKeep;
    vd_ptr<vd_tileDecoder_base> decoder_;
};

class vd_raw_tile_work : public vd_raw_work_base {
public:
    using vd_raw_work_base::vd_raw_work_base;

    bool loadTile(int x, int y, vd_loaded_tile* record) override {
        vd_tile_ptr tile;
        if (!newRecordTile(threads_, &tile)) {
            std::fputs("Failed to create zoom tile\n", stderr);
            return false;
        }
        vd_ptr<vd_raw_tile> raw;
        {
            // One raw read of the source at a time; the decode below runs in parallel.
            vd_platform::vd_scoped_lock lock(threads_.tileLock());
            if (!loader_->getRawTile(x, y, level_, key_, &raw) || !raw)
                raw.releasePtr();
        }
        if (!raw || !decodeInto(tile.get(), x, y, level_, raw.get())) {
            // Queued as an error record: the feeder decides.
            record->message = failure(x, y, tile->isYCbCr(), raw.get() != nullptr);
            return true;
        }
        record->tile = tile;
        if (threads_.isRawMode())
            record->rawTwin = raw;
        return true;
    }
};

class vd_merged_raw_work : public vd_raw_work_base {
    // The quad's cells (top-left, top-right, bottom-left, bottom-right) in the order the
    // traversal visits them tile by tile: of several bad tiles, the one a run without
    // loader threads meets first is named, whatever the number of loaders.
    static constexpr int kTraversalOrder[4] = {0, 1, 3, 2};

public:
    using vd_raw_work_base::vd_raw_work_base;

    bool begin() override {
        if (!vd_raw_work_base::begin())
            return false;
        decoder_->expectMergedQuads();
        return true;
    }

    bool loadTile(int, int, vd_loaded_tile*) override { return false; }

    bool loadQuad(const vd_tile_pos& tl, const vd_tile_pos& tr, const vd_tile_pos& bl,
                  const vd_tile_pos& br, int mask, vd_loaded_tile* record) override {
        // The order the merge takes them in; the bits are the quad positions.
        const vd_tile_pos cells[4] = {tl, tr, bl, br};
        const int bits[4] = {1, 2, 8, 4};
        vd_ptr<vd_raw_tile> raws[4];
        int failedCell = -1;
        {
            vd_platform::vd_scoped_lock lock(threads_.tileLock());
            for (const int i : kTraversalOrder) {
                if (!(mask & bits[i]) || cells[i].x < 0 || cells[i].y < 0)
                    continue;
                if (!loader_->getRawTile(cells[i].x, cells[i].y, level_, key_, &raws[i]) ||
                    !raws[i]) {
                    failedCell = i;
                    break;
                }
            }
        }
        if (failedCell >= 0) {
            record->message = failure(cells[failedCell].x, cells[failedCell].y,
                                      threads_.isYCbCr(), false);
            return true;
        }
        vd_tile_ptr tile;
        if (!newRecordTile(threads_, &tile)) {
            std::fputs("Failed to create zoom tile\n", stderr);
            return false;
        }
        vd_ptr<vd_raw_tile> merged;
        if (!raws[1] && !raws[2] && !raws[3]) {
            // The corner quad of an odd grid has its top-left tile only: that tile is
            // already the whole quad, and the merge would refuse a single tile.
            merged = raws[0];
        } else if (raws[0] && !decoder_->mergeRawTiles(raws[0].get(), raws[1].get(),
                                                       raws[2].get(), raws[3].get(), &merged)) {
            merged.releasePtr();
        }
        // Decoded whole at position (0, 0) of level 0: the decoder cuts nothing; the
        // base level crops its own edge tiles.
        if (!decodeInto(tile.get(), 0, 0, 0, merged.get())) {
            // The quad as one frame failed: either one of its tiles is damaged, which is
            // then named, or they are whole but cannot be merged (coded apart), and are
            // decoded one by one and placed side by side.
            if (!decodeApart(tile.get(), cells, raws, record))
                return true;
            merged.releasePtr();
        }
        record->tile = tile;
        if (threads_.isRawMode())
            record->rawTwin = merged;
        return true;
    }

private:
    bool decodeApart(vd_zoom_tile_base* tile, const vd_tile_pos cells[4],
                     const vd_ptr<vd_raw_tile> raws[4], vd_loaded_tile* record) {
        const char* what = tile->isYCbCr() ? "raw tile" : "raw merged tile";
        // The failed merge never set the tile's sampling; its planes are laid out by it.
        if (tile->isYCbCr())
            tile->setSubsampling(subsampling_);
        vd_tile_ptr parts[4];
        for (const int i : kTraversalOrder) {
            if (!raws[i])
                continue;
            if (!newRecordTile(threads_, &parts[i])) {
                record->message = "Failed to create zoom tile\n";
                return false;
            }
            if (!decodeInto(parts[i].get(), cells[i].x, cells[i].y, level_, raws[i].get())) {
                record->message = failure(cells[i].x, cells[i].y, tile->isYCbCr(), true);
                return false;
            }
        }
        if (!placeSideBySide(tile, parts)) {
            record->message = formatText("Failed to decode %s x:%d y:%d on layer %d\n", what,
                                         cells[0].x, cells[0].y, level_);
            return false;
        }
        return true;
    }

    // The parts (top-left, top-right, bottom-left, bottom-right; the first always there)
    // copied into the tile's buffer or planes, as their merged frame would have decoded.
    static bool placeSideBySide(vd_zoom_tile_base* tile, const vd_tile_ptr parts[4]) {
        const vd_size tl = parts[0]->getSize();
        const vd_zoom_tile_base* bottom = parts[2] ? parts[2].get() : parts[3].get();
        const vd_size whole = {tl.width + (parts[1] ? parts[1]->getSize().width : 0),
                               tl.height + (bottom ? bottom->getSize().height : 0)};
        const vd_size origin[4] = {{0, 0}, {tl.width, 0}, {0, tl.height}, {tl.width, tl.height}};
        const int mode = tile->isYCbCr() ? tile->getSubsampling() : kSubsampling444;
        const vd_size chromaTL = chromaPlaneSize(tl, mode);
        const int types[3] = {kPixelPlaneY, kPixelPlaneCb, kPixelPlaneCr};
        const int count = tile->isYCbCr() ? 3 : 1;
        for (int k = 0; k < count; ++k) {
            const int type = tile->isYCbCr() ? types[k] : kPixelRGB;
            const vd_size size = k == 0 ? whole : chromaPlaneSize(whole, mode);
            vd_container_ptr target;
            if (!tile->getContainer(&target, type) ||
                !createForOverwrite(target.get(), type, size.width, size.height))
                return false;
            for (int i = 0; i < 4; ++i) {
                if (!parts[i])
                    continue;
                vd_container_ptr part;
                if (!parts[i]->getContainer(&part, type))
                    return false;
                // A chroma plane starts where the top-left tile's chroma ends.
                const int x = origin[i].width == 0 ? 0 : k == 0 ? tl.width : chromaTL.width;
                const int y = origin[i].height == 0 ? 0 : k == 0 ? tl.height : chromaTL.height;
                const int w = part->getWidth(), h = part->getHeight();
                if (x + w > size.width || y + h > size.height ||
                    !target->copyRegionFrom(part.get(), 0, 0, x, y, w, h))
                    return false;
            }
        }
        return true;
    }
};

}  // namespace

std::unique_ptr<vd_loader_work> makeRawTileWork(vd_engine_threads& threads,
                                                vd_tileloader_base* loader, int level,
                                                vd_imageKey key) {
    if (!loader)
        return nullptr;
    return std::make_unique<vd_raw_tile_work>(threads, loader, level, key);
}

std::unique_ptr<vd_loader_work> makeMergedRawTileWork(vd_engine_threads& threads,
                                                      vd_tileloader_base* loader, int level,
                                                      vd_imageKey key) {
    if (!loader)
        return nullptr;
    return std::make_unique<vd_merged_raw_work>(threads, loader, level, key);
}

std::unique_ptr<vd_loader_work> makeTileReaderWork(vd_engine_threads& threads,
                                                   vd_tileloader_base* loader, int level,
                                                   vd_imageKey key) {
    if (!loader)
        return nullptr;
    return std::make_unique<vd_tile_reader_work>(threads, loader, level, key);
}
