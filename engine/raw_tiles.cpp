// The raw-tile path: every JPEG tile of every level of a tiled, multi-level source copied
// into the output as it is stored. Only edge tiles larger than the level's edge are cut,
// and only the pyramid levels the source does not hold are built, by decoding the nearest
// larger copied level and reducing it as the tile path would.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "codecs/image_savers.h"
#include "codecs/j2k_tile_check.h"
#include "codecs/jpeg_glue.h"
#include "codecs/jpeg_recolour.h"
#include "codecs/jpeg_stream_info.h"
#include "codecs/jpeg_tile_check.h"
#include "codecs/tile_decoder.h"
#include "codecs/tile_encoder.h"
#include "core/global.h"
#include "core/imagecontainer.h"
#include "core/stream.h"
#include "core/text.h"
#include "engine/copy_checks.h"
#include "engine/engine_threads.h"
#include "engine/loader_work.h"
#include "engine/lumivexer.h"
#include "engine/zoom_tile.h"

namespace {

// A source level stands for a chain level when both sides agree within one pixel: a
// reader that halves with rounding up and the chain that halves down still meet.
bool sizesMatch(vd_size_pair source, vd_size chain) {
    return std::abs(source.width - chain.width) <= 1 && std::abs(source.height - chain.height) <= 1;
}

// One source level and the chain level its tiles are copied into.
struct vd_copied_level {
    int source = -1;                // loader numbering, 0 the full resolution
    vd_zoom_layer* level = nullptr;  // the chain level, without a reference
};

// The output of a copied level inside a chain that rebuilds the levels below it: its tiles
// were written from their compressed form, so saving them again is a no-op.
class vd_written_level_output : public vd_zoomoutput_base {
public:
    bool saveTile(vd_zoom_tile_base*) override { return true; }
    bool finish() override { return true; }
    void abort() override {}
    void setLevelSource(int, int, vd_raw_tile*) override {}
    void setSourceInfo(vd_refcount*) override {}
    void setBaseLayer(vd_zoom_layer*) override {}
    bool open(const std::string&, const std::string&) override { return true; }
    bool saveRawTile(int, int, int, vd_raw_tile*) override { return true; }
    bool saveRawTileFor(vd_zoom_tile_base*, vd_raw_tile*) override { return true; }
    void setUseSaverThreads(bool) override {}
    bool acceptsRawTiles() override { return false; }
    bool acceptsYCbCrTiles() override { return true; }
    void setTileCompression(int) override {}
    void setSubsampling(int) override {}
    int getSubsampling() override { return kSubsamplingKeep; }
    bool hasError() override { return false; }
    void addError(const std::string&) override {}
    void setDescription(const std::string&) override {}
    std::string& getErrorText(std::string& out) override { return out = std::string(); }
    int getOutputType() override { return kOutputFolder; }
    int getColorspace() override { return 3; }
    void setColorspace(int) override {}
    bool cropsEdgeTiles() override { return true; }
};

}  // namespace

// A chain of the levels between one copied level and the next, built from the copied
// level's decoded tiles. Its first level is the copied one, whose tiles were written already:
// it only reduces them, and only the levels below it write. The chain ends above the next copied level, which
// therefore never receives a tile twice.
class vd_gap_chain {
public:
    bool build(vd_zoom_layer* copied, const std::vector<bool>& copiedIndex, int qualityStep,
               vd_zoomoutput_base* output) {
        if (!createZoomLayer(&top_))
            return false;
        const vd_size tile = copied->getTileSize();
        const vd_size image = copied->getImageSize();
        top_->setMinTileSize(copied->getMinTileSize().width, copied->getMinTileSize().height);
        top_->setMaxTileSize(copied->getMaxTileSize().width, copied->getMaxTileSize().height);
        top_->setTileSize(tile.width, tile.height);
        top_->setImageSize(image.width, image.height);
        if (copied->getForceFit())
            top_->setForceFitAll(true);
        // Built like the main chain from the same size, so every level has the main
        // chain's index, size and grid; the output names and groups tiles by index.
        if (!top_->buildPyramid(false) || top_->getLevelIndex() != copied->getLevelIndex())
            return false;
        top_->setQualityRamp(copied->getQuality(), qualityStep);
        top_->setResampleCodeAll(copied->getResampleCode());
        top_->setPadEdgeTilesAll(copied->getPadEdgeTiles());
        top_->setCropEdgeTilesAll(copied->getCropEdgeTiles());
        vd_zoom_layer* last = top_.get();
        while (last->getNextLevel()) {
            const int index = last->getNextLevel()->getLevelIndex();
            if (index >= 0 && size_t(index) < copiedIndex.size() && copiedIndex[size_t(index)])
                break;
            last = last->getNextLevel();
        }
        last->releaseChain();
        vd_ptr<vd_zoomoutput_base> written;
        written.attach(vd_newObject<vd_written_level_output>());
        if (!written)
            return false;
        top_->setOutput(written.get());
        for (vd_zoom_layer* l = top_->getNextLevel(); l; l = l->getNextLevel())
            l->setOutput(output);
        return true;
    }
    vd_zoom_layer* top() const { return top_.get(); }
    void release() {
        if (!top_)
            return;
        for (vd_zoom_layer* l = top_.get(); l; l = l->getNextLevel())
            l->setOutput(nullptr);
        top_->releaseChain();
        top_.releasePtr();
    }
    ~vd_gap_chain() { release(); }

private:
    vd_ptr<vd_zoom_layer> top_;
};

// Why the loader refuses a tile, for the line that names it.
static std::string unreadableTileCause(vd_tileloader_base* loader, int x, int y, int level,
                                       vd_imageKey key) {
    const std::string why = loader->tileFailure(x, y, level, key);
    return why.empty() ? std::string("it cannot be read") : why;
}

// The frame size in a JPEG stream's header; 0, 0 when it cannot be read.
static vd_size frameSize(vd_tileDecoder_base* decoder, vd_raw_tile* raw) {
    vd_ptr<vd_stream> view;
    int w = 0, h = 0;
    if (createMemoryStream(raw->getData(), raw->getSize(), &view) == kStreamOk && view)
        decoder->getStreamImageSize(view.get(), &w, &h);
    return {w, h};
}

// How a stored JPEG tile is coded: its components and their sampling, and the colour space
// the JPEG library decodes it in.
struct vd_tile_coding {
    vd_jpeg_sampling sampling;
    int colourSpace = 0;
    bool operator==(const vd_tile_coding&) const = default;
};

// Among the tiles of a coding, the tables most of them share: the quantisation tables most
// share, then among those the Huffman tables most share, a tie going to the tables read
// first. Counted in a map: the Huffman tables of tiles coded each with its own may all differ.
static vd_jpeg_table_digest sharedTables(const std::vector<vd_tile_coding>& codings,
                                         const std::vector<vd_jpeg_table_digest>& tables,
                                         const vd_tile_coding& coding) {
    struct Count {
        int64_t count = 0;
        size_t first = 0;
    };
    const auto mostShared = [&](auto digestOf, auto within) {
        std::unordered_map<uint64_t, Count> counts;
        uint64_t winner = 0;
        const Count* most = nullptr;
        for (size_t k = 0; k < codings.size(); ++k) {
            if (!(codings[k] == coding) || !within(tables[k]))
                continue;
            ++counts.try_emplace(digestOf(tables[k]), Count{0, k}).first->second.count;
        }
        for (const auto& [digest, c] : counts)
            if (!most || c.count > most->count ||
                (c.count == most->count && c.first < most->first)) {
                most = &c;
                winner = digest;
            }
        return winner;
    };
    vd_jpeg_table_digest shared;
    shared.quant = mostShared([](const vd_jpeg_table_digest& d) { return d.quant; },
                              [](const vd_jpeg_table_digest&) { return true; });
    shared.huffman =
        mostShared([](const vd_jpeg_table_digest& d) { return d.huffman; },
                   [&](const vd_jpeg_table_digest& d) { return d.quant == shared.quant; });
    return shared;
}

// What counting a source level's tiles found.
struct vd_level_count {
    // The tile whose coding and tables most of the level's tiles share, at (x, y): its tables
    // serve as the level's. Null when no tile has a say.
    vd_ptr<vd_raw_tile> tables;
    int x = 0, y = 0;
    bool colour = false;  // whether any tile read has colour
    // The first tile, in the level's order, that cannot be read at all (the count stopped
    // there, as a copy would), at (unreadableX, unreadableY); false when every tile reads.
    bool unreadable = false;
    int unreadableX = 0, unreadableY = 0;
    bool stopped = false;  // a stop was heard before the count was done
};

// The tile of a source level whose coding and tables most of its tiles share, every tile's
// header read once, in the level's order. Its tables serve as the level's, and a tile coded
// otherwise, or with other tables, is one odd tile of the level, wherever it stands. Only
// codings with components components coded in colourSpace have a say (0: any; a level whose
// tiles have colour then takes a colour coding, and grey tiles none). A tie goes to the
// coding that loses less (jpegCodingKeeps), then to the one read first. Among the tiles of
// that coding the quantisation tables most share win, then among those the Huffman tables
// most share, a tie to the tables read first; the level's tables come from the first tile
// read that has them, or failing that, the first of its coding.
//
// The count costs no more than the copy: it stops at the first tile whose bytes cannot be read
// at all (a tile whose header reads but which the reader refuses whole still has its say, and
// fails the copy when its turn comes), and whenever stopped() turns true (asked before each
// tile). It reads a few thousand tiles at a time, so that what it holds grows with the tiles
// the source holds, not with those it declares. The headers are read on the run's loader
// threads, those that check its tiles later (checks).
static vd_level_count levelCodingTile(vd_tileloader_base* loader, vd_imageKey key, int level,
                                      vd_size_pair tile, int components, int colourSpace,
                                      vd_copy_checks& checks,
                                      const std::function<bool()>& stopped) {
    vd_level_count result;
    vd_size_pair image{};
    loader->getLevelSize(&image, level, key);
    if (tile.width <= 0 || tile.height <= 0 || image.width <= 0 || image.height <= 0)
        return result;
    const int64_t columns = (int64_t(image.width) + tile.width - 1) / tile.width;
    const int64_t rows = (int64_t(image.height) + tile.height - 1) / tile.height;
    const int64_t count = columns * rows;
    // Each tile's coding (sampling 0 when its header cannot be read) and table digests, by its
    // number in the level, for the tiles read.
    std::vector<vd_tile_coding> tileCoding;
    std::vector<vd_jpeg_table_digest> tileTables;
    // Read on the loader threads when there are many (opening many tile files is what a
    // folder's reading costs), then counted in the level's order.
    constexpr int64_t kChunk = 4096;
    for (int64_t start = 0; start < count; start += kChunk) {
        const int64_t n = std::min(kChunk, count - start);
        tileCoding.resize(size_t(start + n));
        tileTables.resize(size_t(start + n));
        // The first tile of the chunk found unreadable (n: none): every tile before it is read
        // whatever the threads, and none after it need be.
        std::atomic<int64_t> unreadable{n};
        std::atomic<bool> halted{false};
        checks.runInRanges(size_t(n), [&](size_t from, size_t to) {
            vd_colour_space_memo spaces;
            for (int64_t i = int64_t(from); i < int64_t(to); ++i) {
                if (i >= unreadable.load())
                    return;
                if (halted.load() || (stopped && stopped())) {
                    halted.store(true);
                    return;
                }
                const int64_t k = start + i;
                const int x = int(k % columns), y = int(k / columns);
                vd_ptr<vd_raw_tile> t;
                if (!loader->getRawTileHead(x, y, level, key, &t) || !t) {
                    int64_t seen = unreadable.load();
                    while (i < seen && !unreadable.compare_exchange_weak(seen, i)) {
                    }
                    return;
                }
                vd_jpeg_header_coding header;
                if (!jpegHeaderCoding(t->getData(), t->getSize(), &header))
                    continue;
                tileCoding[size_t(k)].sampling = header.sampling;
                tileCoding[size_t(k)].colourSpace =
                    spaces.colourSpace(t->getData(), t->getSize(), header);
                jpegHeaderTables(t->getData(), t->getSize(), &tileTables[size_t(k)]);
            }
        });
        if (halted.load()) {
            result.stopped = true;
            return result;
        }
        const int64_t good = unreadable.load();
        if (good < n) {
            result.unreadable = true;
            result.unreadableX = int((start + good) % columns);
            result.unreadableY = int((start + good) / columns);
            return result;
        }
    }
    vd_coding_tally<vd_tile_coding, vd_tile_coding> tally;
    for (const vd_tile_coding& c : tileCoding)
        if (c.sampling.components != 0)
            tally.add(c, c);
    const auto hasColour = [](const vd_tile_coding& c) { return c.sampling.components == 3; };
    const bool anyColour = tally.any(hasColour);
    result.colour = anyColour;
    const auto keep = [&](const vd_tile_coding& c) {
        if (components == 0)
            return !anyColour || c.sampling.components != 1;
        return c.sampling.components == components &&
               (colourSpace == 0 || c.colourSpace == colourSpace);
    };
    const auto keepsMore = [](const vd_tile_coding& a, const vd_tile_coding& b) {
        return jpegCodingKeeps(a.sampling) > jpegCodingKeeps(b.sampling);
    };
    const vd_tile_coding* best = tally.winner(keep, keepsMore);
    if (!best)
        return result;
    const vd_jpeg_table_digest tables = sharedTables(tileCoding, tileTables, *best);
    // The first tile of those tables that reads whole gives the level its tables; failing
    // that, the first of the coding that does.
    for (int pass = 0; pass < 2 && !result.tables; ++pass) {
        for (int64_t k = 0; k < count; ++k) {
            if (!(tileCoding[size_t(k)] == *best) ||
                (tileTables[size_t(k)] == tables) != (pass == 0))
                continue;
            if (stopped && stopped()) {
                result.stopped = true;
                return result;
            }
            const int x = int(k % columns), y = int(k / columns);
            vd_ptr<vd_raw_tile> chosen;
            if (loader->getRawTile(x, y, level, key, &chosen) && chosen) {
                result.tables = chosen;
                result.x = x;
                result.y = y;
                break;
            }
        }
    }
    return result;
}

// The JPEG stream written to memory (a growing memory stream) as a raw tile of a w x h image;
// false when it is empty or no tile can hold it.
static bool memoryJpegTile(vd_stream* memory, int w, int h, vd_ptr<vd_raw_tile>* out) {
    auto* bytes = static_cast<vd_memoryWriteStream*>(memory);
    vd_ptr<vd_raw_tile> coded;
    if (bytes->size() == 0 || bytes->size() > UINT32_MAX || !createRawTile(&coded) ||
        !coded->allocate(uint32_t(bytes->size()), w, h))
        return false;
    std::copy(bytes->data(), bytes->data() + bytes->size(), coded->getData());
    coded->setType(kCompressionJpeg);
    *out = coded;
    return true;
}

// The pixels coded by the encoder into memory (an empty growing stream), as a JPEG raw tile of
// the pixels' size.
static bool encodeRawJpegTile(vd_tileEncoder_base* encoder, imageContainer* pixels,
                              vd_stream* memory, vd_ptr<vd_raw_tile>* out) {
    return encoder->encodeTile(pixels, memory) &&
           memoryJpegTile(memory, pixels->getWidth(), pixels->getHeight(), out);
}

// The frame size in the header of a level's tile at (x, y) (a JPEG frame, or the image of a
// JPEG 2000 codestream); 0, 0 when it has none. A reader that refuses the tile for its
// frame still hands out the bytes it stores, whose header is the same.
static vd_size storedTileFrame(vd_tileloader_base* loader, vd_imageKey key, int level, bool j2k,
                               int x, int y) {
    vd_ptr<vd_raw_tile> first;
    if ((!loader->getRawTile(x, y, level, key, &first) || !first) &&
        (!loader->getStoredTile(x, y, level, key, &first) || !first))
        return {0, 0};
    if (j2k)
        return j2kCodestreamSize(first->getData(), first->getSize());
    vd_jpeg_stream_info info;
    info.init();
    info.scanMarkers(first->getData(), first->getSize());
    if (!info.sofPosition)
        return {0, 0};
    return {info.width, info.height};
}

bool vd_lumivexer::storedTilesFitTheirSize(vd_tileloader_base* loader, vd_imageKey key,
                                           int level, vd_size tile, int x, int y) {
    const int compression = loader->getCompression(key);
    const bool j2k =
        compression == kCompressionJpeg2000 || compression == kCompressionJpeg2000Alt;
    if (compression != kCompressionJpeg && !j2k)
        return true;
    const vd_size frame = storedTileFrame(loader, key, level, j2k, x, y);
    if (frame.width == 0 || frame.height == 0)
        return true;  // nothing to hold against the size; reading the tiles will tell
    // The tile is the file's tile, or on an axis where it is the level's last, the part of
    // the level it covers. Nothing is sized from the tile the file declares before this
    // holds.
    vd_size_pair image{};
    loader->getLevelSize(&image, level, key);
    const int64_t coverWidth = std::min<int64_t>(tile.width, int64_t(image.width) - int64_t(x) * tile.width);
    const int64_t coverHeight =
        std::min<int64_t>(tile.height, int64_t(image.height) - int64_t(y) * tile.height);
    const bool wide = frame.width == tile.width || frame.width == coverWidth;
    const bool high = frame.height == tile.height || frame.height == coverHeight;
    if (wide && high)
        return true;
    const bool larger = frame.width > tile.width || frame.height > tile.height;
    const std::string line =
        formatText("Stored tiles hold %d x %d pixels, %s the %d x %d tile the file declares\n",
                   frame.width, frame.height, larger ? "more than" : "not", tile.width,
                   tile.height);
    output_->addError(line);
    logLine(1, "%s", line.c_str());
    return false;
}

void vd_lumivexer::useRawLayer(vd_tileloader_base* loader, vd_imageKey key, int level,
                               vd_size image, vd_size tile) {
    vd_ptr<vd_raw_zoom_layer> layer;
    vd_ptr<vd_tileDecoder_base> decoder;
    if (!createRawZoomLayer(&layer) || !loader->createTileDecoder(&decoder, key) || !decoder)
        return;
    // Only tiles the decoder can cut and merge on their coefficients take this way; any
    // other would fail at its first split, and is decoded instead.
    vd_ptr<vd_raw_tile> first;
    if (!loader->getRawTile(0, 0, level, key, &first) || !first ||
        !decoder->canTranscode(first.get()))
        return;
    layer->setTileDecoderAll(decoder.get());
    layer->setImageSize(image.width, image.height);
    layer->setTileSize(tile.width, tile.height);
    layer->setTargetTileSize(256, 256);
    if (!layer->buildChain()) {
        layer->releaseChain();
        return;
    }
    const vd_size last = layer->lastTileSize();
    baseLevel_->setTileSize(last.width, last.height);
    if (!baseLevel_->computeGeometry()) {
        baseLevel_->setTileSize(tile.width, tile.height);
        layer->releaseChain();
        return;
    }
    layer->setBaseLevelAll(baseLevel_.get());
    rawLayer_ = layer;
    logLine(2, "Source tiles of %d x %d re-tiled to %d x %d on their coefficients\n", tile.width,
            tile.height, last.width, last.height);
}

bool vd_lumivexer::addToChain(int x, int y, vd_zoom_tile_base* tile, vd_raw_tile* twin) {
    if (rotation_)
        return entryLevel()->addTile(tile, twin);
    if (rawLayer_)
        return rawLayer_->addRawTile(x, y, twin);
    return baseLevel_->addTile(tile, twin);
}

void vd_lumivexer::flushChain() {
    // Tiles of quads the compressed-domain levels could not output would be holes in the
    // pyramid: the run fails rather than pass them off.
    if (rawLayer_ && !rawLayer_->flushQuads())
        output_->addError("Failed to flush compressed tiles\n");
    entryLevel()->flushQuads();  // a rotation stage flushes the chain after its quads
}

bool vd_lumivexer::cutRawEdgeTile(vd_tileDecoder_base* decoder, vd_raw_tile* raw, int x, int y,
                                  int sourceLevel, vd_size target, vd_ptr<vd_raw_tile>* out) {
    const vd_size frame = frameSize(decoder, raw);
    if (frame.width == target.width && frame.height == target.height) {
        *out = raw;
        return true;
    }
    // Without loss on the coefficients when the frame holds the cut; else decoded, cut and
    // encoded again with the source's tables.
    if (decoder->reencodeRawTile(raw, out, target.width, target.height) && *out)
        return true;
    vd_ptr<imageContainer> pixels;
    pixels.attach(newImageContainer());
    if (!pixels ||
        !decoder->decodeRawTile(x, y, sourceLevel, raw->getData(), raw->getSize(), pixels.get()))
        return false;
    pixels->crop(std::min(target.width, pixels->getWidth()),
                 std::min(target.height, pixels->getHeight()));
    vd_ptr<vd_tileEncoder_base> encoder;
    vd_ptr<vd_stream> memory;
    if (!createJpegTileEncoder(&encoder) || !encoder ||
        createMemoryWriteStream(0, &memory) != kStreamOk || !memory)
        return false;
    if (!encoder->setTablesSource(tablesSource_ ? tablesSource_.get() : raw))
        encoder->setQuality(quality_);
    return encodeRawJpegTile(encoder.get(), pixels.get(), memory.get(), out);
}

bool vd_lumivexer::decodeRawIntoTile(vd_tileDecoder_base* decoder, vd_raw_tile* raw, int x,
                                     int y, int sourceLevel, bool planes, int subsampling,
                                     vd_tile_ptr* out) {
    vd_tile_ptr tile;
    if (!(planes ? createZoomTileYCbCr(&tile) : createZoomTile(&tile)) || !tile)
        return false;
    bool decoded;
    if (planes) {
        tile->setSubsampling(subsampling);
        vd_container_ptr py, pcb, pcr;
        decoded = tile->getContainer(&py, kPixelPlaneY) && tile->getContainer(&pcb, kPixelPlaneCb) &&
                  tile->getContainer(&pcr, kPixelPlaneCr) &&
                  decoder->decodeRawTilePlanes(x, y, sourceLevel, raw->getData(), raw->getSize(),
                                               py.get(), pcb.get(), pcr.get());
    } else {
        vd_container_ptr buffer;
        decoded = tile->getContainer(&buffer, kPixelRGB) &&
                  decoder->decodeRawTile(x, y, sourceLevel, raw->getData(), raw->getSize(),
                                         buffer.get());
    }
    if (!decoded)
        return false;
    *out = tile;
    return true;
}

// What the raw-tile path decided and holds while it copies: the source's tile and levels,
// which chain level copies which source level, and how the levels between are built.
struct vd_lumivexer::RawRun {
    vd_tileloader_base* loader = nullptr;
    vd_imageKey key = 0;
    vd_size_pair tile{};
    std::vector<vd_size_pair> levels;
    // The full resolution's tile of the coding most of its tiles share, at (tablesX,
    // tablesY): the output takes its tables for level 0.
    vd_ptr<vd_raw_tile> tables;
    int tablesX = 0, tablesY = 0;
    // The full resolution's count stopped at a tile it could not read, at (unreadableX,
    // unreadableY): the plan fails naming it.
    bool unreadable = false;
    int unreadableX = 0, unreadableY = 0;
    // By source level: the tile whose tables and coding the level takes (null when the
    // level is not copied); a tile coded otherwise is coded again with its tables.
    std::vector<vd_ptr<vd_raw_tile>> levelTables;
    std::vector<vd_copied_level> copied;
    // By chain level index: whether that level is copied.
    std::vector<bool> copiedIndex;
    // Every chain level that is written has a source level of exactly its size.
    bool exact = true;
    vd_ptr<vd_tileDecoder_base> decoder;
    // The components every copied tile must have: those of the full resolution's tables
    // tile, which the output was set up with.
    int components = 0;
    // By source level: the sampling of the level's tables tile, whose tables and sampling
    // the output's level takes; every copied tile of the level must share it.
    std::vector<vd_jpeg_sampling> sampling;
    // The colour space every copied tile must be coded in: the one the output declares.
    int colourSpace = 0;
    int subsampling = kSubsamplingKeep;
    bool planes = false;
    int qualityStep = 0;
    vd_progress_counter progress;
    bool cancelled = false;
    // The run's loader threads: they read the tiles' headers for the counts, then read and
    // check every tile before it is copied.
    std::unique_ptr<vd_copy_checks> checks;
};

bool vd_lumivexer::processRawTiles(vd_tileloader_base* loader, vd_imageKey key,
                                   const std::string& path, const std::string& name) {
    if (!selectOutput())
        return false;
    if (!loader || path.empty()) {
        logLine(1, "Bad parameters to lumivex\n");
        return false;
    }
    // Cleared for this run, unless this driver was cancelled before it began.
    startRun();
    vd_ptr<vd_tileloader_base> source(loader);
    RawRun run;
    run.loader = loader;
    run.key = key;
    // Only JPEG tiles are copied, and only into an output whose levels hold JPEG tiles.
    // Only square ones: every level keeps the source's tile, and the levels of a pyramid
    // are cut in square tiles. Any other source is converted by decoding its tiles.
    loader->getTileSize(&run.tile, key);
    // Tiles whose sides are not multiples of 16 have no place in a TIFF file: they are
    // decoded and cut again on the grid of the next such size.
    if (outputTilesInSixteens() && run.tile.width > 0 && run.tile.height > 0 &&
        (run.tile.width % 16 != 0 || run.tile.height % 16 != 0)) {
        requestedTile_ = run.tile;
        return processTileLoader(loader, 0, key, path, name);
    }
    const bool copyable = loader->getCompression(key) == kCompressionJpeg &&
                          output_->takesRawTilesOf(kCompressionJpeg) &&
                          run.tile.width == run.tile.height;
    if (!copyable)
        return processTileLoader(loader, 0, key, path, name);
    vd_ptr<vd_global> global;
    getGlobal(&global);
    const bool useThreads = global && global->getUseThreads();
    // No tile is decoded on the way; the loaders' share of the threads reads the tiles'
    // headers for the counts, then checks the tiles as they are copied.
    run.checks = std::make_unique<vd_copy_checks>(
        useThreads ? std::min(global->getLoaderThreads(), 32) : 0);
    // The full resolution's tile of its tiles' coding, whose tables the output takes for
    // level 0; the plan fails without it, or when a tile cannot be read.
    const vd_level_count full = levelCodingTile(loader, key, 0, run.tile, 0, 0, *run.checks,
                                                [this] { return isCancelled(); });
    if (full.stopped)
        return endCount(run);
    run.tables = full.tables;
    run.tablesX = full.x;
    run.tablesY = full.y;
    if (full.unreadable) {
        run.unreadable = true;
        run.unreadableX = full.unreadableX;
        run.unreadableY = full.unreadableY;
    } else if (!firstTileIsCodedAsDeclared(run) || !outputStoresCoding(run.tables.get())) {
        run.checks.reset();
        return processTileLoader(loader, 0, key, path, name);
    }
    if (run.tables) {
        vd_jpeg_stream_info first;
        first.init();
        first.scanMarkers(run.tables->getData(), run.tables->getSize());
        // Grey or colour: no output holds tiles of other component counts.
        run.components = first.componentCount == 1 ? 1 : 3;
        run.colourSpace = declaredColourSpace(run.components);
    }
    if (!planRawLevels(run))
        return run.cancelled ? endCount(run) : false;
    // The copy keeps the source's tiles whatever size was asked: the log says so.
    if (requestedTile_.width > 0 && requestedTile_.height > 0 &&
        (requestedTile_.width != run.tile.width || requestedTile_.height != run.tile.height)) {
        const int type = output_->getOutputType();
        const char* made = type == kOutputLvx || type == kOutputLvxPng || type == kOutputLvxOther
                               ? "LVX file"
                           : type == kOutputLvp ? "LVP file"
                                                : "folder";
        logLine(1, "Tile size %d x %d was asked: the %s has the source's tiles of %d x %d, "
                   "copied as they are\n",
                requestedTile_.width, requestedTile_.height, made, run.tile.width,
                run.tile.height);
    }
    if (!firstTileCopies(run))
        return false;

    output_->setUseSaverThreads(useThreads);
    output_->open(path, name);
    connectOutput();
    // An output that refused the source's tables or could not make its file fails here,
    // before any tile is read.
    if (failedAtOpen())
        return false;

    RunClock clock;
    threads_.initThreading();
    threads_.setSaverThreadLimit(global ? std::min(global->getEncoderThreads(), 32) : 0);
    threads_.setLoaderThreadCount(0);
    if (useThreads)
        threads_.startSaverThread();

    int64_t expected = 0;
    for (const vd_copied_level& c : run.copied)
        expected += int64_t(c.level->getColumns()) * c.level->getRows();
    run.progress.reset(expected);

    loader->createTileDecoder(&run.decoder, key);
    run.subsampling = loader->getSubsampling(key);
    run.planes = loader->isYCbCr(key) && colourSpace_ != 4 && output_->acceptsYCbCrTiles() &&
                 tileKeepsChromaWhole({run.tile.width, run.tile.height}, run.subsampling);
    const int baseIndex = baseLevel_->getLevelIndex();
    run.qualityStep = baseIndex >= 1 ? (maxQuality_ - quality_) / baseIndex : 0;
    if (!run.exact)
        logLine(2, "Levels the source does not hold are built by decoding\n");

    bool stopped = false;
    // Copied from the smallest level to the largest: the small levels show first.
    for (auto it = run.copied.rbegin(); it != run.copied.rend() && !stopped; ++it)
        stopped = !copyRawLevel(run, it->level, it->source, clock);
    return endRawRun(run, stopped, clock);
}

int vd_lumivexer::declaredColourSpace(int components) const {
    if (components == 1)
        return JCS_GRAYSCALE;
    return colourSpace_ == kColourRGB ? JCS_RGB : JCS_YCbCr;
}

bool vd_lumivexer::firstTileIsCodedAsDeclared(const RawRun& run) {
    // The outputs declare their tiles YCbCr (RGB in an RGB job), and readers decode every
    // tile of a level as it declares. A source whose tiles are mostly coded otherwise, RGB
    // tiles in a YCbCr job say, is converted by decoding them; a full resolution none of
    // whose tiles could be read fails the plan.
    if (!run.tables)
        return true;
    const int space = jpegStreamColourSpace(run.tables->getData(), run.tables->getSize());
    if (space == JCS_UNKNOWN)
        return true;
    const int components = space == JCS_GRAYSCALE ? 1 : 3;
    if (space == declaredColourSpace(components))
        return true;
    logLine(2, "Source tiles are coded as %s, not %s: they are decoded\n",
            jpegColourSpaceName(space).c_str(), jpegColourSpaceName(declaredColourSpace(3)).c_str());
    return false;
}

bool vd_lumivexer::outputStoresCoding(vd_raw_tile* tile) {
    // A file that declares one sampling for its tiles stores only tiles coded with it (an
    // unevenly sampled tile, or a grey one, has no place in it); the levels of any other
    // are decoded and coded again.
    if (!tile || output_->takesJpegCoding(tile->getData(), tile->getSize()))
        return true;
    vd_jpeg_sampling sampling;
    if (!jpegFrameSampling(tile->getData(), tile->getSize(), &sampling))
        return true;  // no frame to judge: the copy check names the tile
    logLine(2, "Source tiles sampled %s are not stored as they are here: they are decoded\n",
            samplingText(sampling).c_str());
    return false;
}

bool vd_lumivexer::failUnreadableTile(RawRun& run, int chainLevel, int source, int x, int y) {
    output_->addError(formatText("Raw tile %d-%d-%d (level-column-row) cannot be copied: %s\n",
                                 chainLevel, x, y,
                                 unreadableTileCause(run.loader, x, y, source, run.key).c_str()));
    output_->abort();
    releaseChain();
    return false;
}

bool vd_lumivexer::endCount(RawRun& run) {
    logLine(0, "Processing cancelled\n");
    output_->abort();
    run.cancelled = true;
    releaseChain();
    return false;
}

bool vd_lumivexer::planRawLevels(RawRun& run) {
    vd_tileloader_base* loader = run.loader;
    const vd_imageKey key = run.key;
    const vd_size_pair tile = run.tile;
    output_->setCopiesRawTiles(true);
    loader->getLevelSizes(&run.levels, key);
    const std::vector<vd_size_pair>& levels = run.levels;
    if (levels.empty() || tile.width <= 0 || tile.height <= 0) {
        output_->addError("Unable to lumivex this file\n");
        logLine(1, "Unable to lumivex this file\n");
        return false;
    }

    // The chain keeps the source's tile size on every level, so each stored tile has its
    // place in the pyramid as it is.
    releaseChain();
    if (!createZoomLayer(&baseLevel_))
        return false;
    baseLevel_->setMinTileSize(tile.width, tile.height);
    baseLevel_->setMaxTileSize(tile.width, tile.height);
    baseLevel_->setTileSize(tile.width, tile.height);
    vd_size_pair image{};
    loader->getLevelSize(&image, 0, key);
    baseLevel_->setImageSize(image.width, image.height);
    if (!applyChainOptions(false)) {
        releaseChain();
        return false;
    }
    // A tile the full resolution's count could not read fails the run, named as the copy
    // names the tiles it refuses.
    if (run.unreadable)
        return failUnreadableTile(run, baseLevel_->getLevelIndex(), 0, run.unreadableX,
                                  run.unreadableY);
    // The full resolution's tables tile sets the output's levels up: without one nothing
    // is made. Named, as its first tile, as every tile the copy refuses is.
    if (!run.tables) {
        const std::string line =
            formatText("Raw tile %d-0-0 (level-column-row) cannot be copied: %s\n",
                       baseLevel_->getLevelIndex(),
                       unreadableTileCause(loader, 0, 0, 0, key).c_str());
        output_->addError(line);
        logLine(1, "%s", line.c_str());
        releaseChain();
        return false;
    }
    if (!storedTilesFitTheirSize(loader, key, 0, {tile.width, tile.height}, run.tablesX,
                                 run.tablesY)) {
        releaseChain();
        return false;
    }
    output_->setLevelSource(0, quality_, run.tables.get());

    // Each chain level takes the first unused source level (largest first) that matches
    // it; a source level that matches no chain level has no place in this pyramid and is
    // left out (its chain levels are built by decoding instead).
    std::vector<bool> sourceUsed(levels.size(), false);
    run.sampling.assign(levels.size(), {});
    run.levelTables.assign(levels.size(), {});
    run.copiedIndex.assign(size_t(baseLevel_->getLevelIndex()) + 1, false);
    vd_ptr<vd_raw_tile> levelTables = run.tables;
    for (vd_zoom_layer* l = baseLevel_.get(); l; l = l->getNextLevel()) {
        int match = -1;
        for (size_t s = 0; s < levels.size() && match < 0; ++s)
            if (!sourceUsed[s] && sizesMatch(levels[s], l->getImageSize()))
                match = int(s);
        // The full resolution's tables tile is the one chosen already.
        vd_ptr<vd_raw_tile> t;
        bool colour = false;
        if (match == 0) {
            t = run.tables;
        } else if (match > 0) {
            const vd_level_count counted =
                levelCodingTile(loader, key, match, tile, run.components, run.colourSpace,
                                *run.checks, [this] { return isCancelled(); });
            if (counted.stopped) {
                run.cancelled = true;
                return false;
            }
            if (counted.unreadable)
                return failUnreadableTile(run, l->getLevelIndex(), match, counted.unreadableX,
                                          counted.unreadableY);
            t = counted.tables;
            colour = counted.colour;
        }
        if (match > 0 && run.components == 1 && colour) {
            // Colour tiles of a grey pyramid would lose their colour: the level is built by
            // decoding the larger one, as a level the source lacks.
            sourceUsed[size_t(match)] = true;
            match = -1;
        } else if (match > 0 && !t) {
            // None of its tiles is coded as the output declares its tiles (grey tiles of a
            // colour pyramid, RGB-coded ones of a YCbCr one): the level takes the coding and
            // tables of the larger level, and each of its tiles is coded again as such.
            t = levelTables;
        }
        if (t && !outputStoresCoding(t.get())) {
            // Its tiles are coded as the output cannot store them: the level is built by
            // decoding the larger one, as a level the source lacks.
            sourceUsed[size_t(match)] = true;
            match = -1;
        }
        if (match >= 0) {
            sourceUsed[size_t(match)] = true;
            run.copied.push_back({match, l});
            if (l->getLevelIndex() >= 0 && size_t(l->getLevelIndex()) < run.copiedIndex.size())
                run.copiedIndex[size_t(l->getLevelIndex())] = true;
            const vd_size s = l->getImageSize();
            if (levels[size_t(match)].width != s.width || levels[size_t(match)].height != s.height)
                run.exact = false;
            if (t) {
                levelTables = t;
                run.levelTables[size_t(match)] = t;
                jpegFrameSampling(t->getData(), t->getSize(), &run.sampling[size_t(match)]);
            }
        } else if (!l->isSkipLevel()) {
            run.exact = false;
        }
        if (l->getLevelIndex() != 0)
            output_->setLevelSource(l->getLevelIndex(), quality_, levelTables.get());
    }
    for (size_t s = 0; s < levels.size(); ++s)
        if (!sourceUsed[s])
            logLine(2, "Source level %d (%d x %d) has no place in the pyramid\n", int(s),
                    levels[s].width, levels[s].height);
    return true;
}

bool vd_lumivexer::copyRawLevel(RawRun& run, vd_zoom_layer* level, int source, RunClock& clock) {
    // The levels below this one up to the next copied level are built from its tiles.
    vd_gap_chain gap;
    const vd_zoom_layer* next = level->getNextLevel();
    const bool feedsGap = next && !run.copiedIndex[size_t(next->getLevelIndex())];
    if (feedsGap &&
        (!run.decoder || !gap.build(level, run.copiedIndex, run.qualityStep, output_.get()))) {
        output_->addError(
            formatText("Unable to build the levels below level %d\n", level->getLevelIndex()));
        return false;
    }
    // Tiles are read and checked ahead of the copy, in its order, on the loader threads,
    // while earlier ones are copied; a tile that cannot be read ends the run when its turn
    // comes.
    const int cols = level->getColumns();
    const int64_t count = int64_t(cols) * level->getRows();
    vd_size_pair image{};
    run.loader->getLevelSize(&image, source, run.key);
    run.checks->setReader([&run, source, image](vd_checked_tile& tile) {
        readRawTile(run, source, image, &tile);
    });
    int64_t read = 0;
    for (int64_t i = 0; i < count; ++i) {
        while (read < count && run.checks->waiting() < run.checks->ahead()) {
            vd_checked_tile tile;
            tile.x = int(read % cols);
            tile.y = int(read / cols);
            tile.unread = true;
            run.checks->add(tile);
            ++read;
        }
        if (isCancelled()) {
            logLine(0, "Processing cancelled\n");
            output_->abort();
            run.cancelled = true;
            return false;
        }
        // A tile the output could not write (a full disk) fails the run: the rest
        // would only fail the same way.
        if (output_->hasError())
            return false;
        // A queue full of tiles waiting to be written holds the reading back (the
        // source is read far faster than files are made); one more saver starts,
        // up to the run's limit, while it stays full.
        while (output_->isQueueFull() && !isCancelled()) {
            threads_.startSaverThread();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        vd_checked_tile tile;
        if (!run.checks->take(&tile) || !copyRawTile(run, level, source, tile, gap.top(), clock))
            return false;
    }
    if (gap.top())
        gap.top()->flushQuads();
    return true;
}

bool vd_lumivexer::firstTileCopies(const RawRun& run) {
    const vd_copied_level* full = nullptr;
    for (const vd_copied_level& c : run.copied)
        if (c.source == 0)
            full = &c;
    if (!full)
        return true;
    vd_size_pair image{};
    run.loader->getLevelSize(&image, 0, run.key);
    vd_ptr<vd_TIFFJPEGTileDecoder> decoder;
    decoder.attach(createTIFFJPEGTileDecoder());
    const std::string fault =
        decoder ? copiedTileFault(*decoder, run.tables->getData(), run.tables->getSize(),
                                  copiedShape(run, 0, image, run.tablesX, run.tablesY))
                : std::string("no decoder could be made to check it");
    if (fault.empty())
        return true;
    output_->addError(formatText("Raw tile %d-%d-%d (level-column-row) cannot be copied: %s\n",
                                 full->level->getLevelIndex(), run.tablesX, run.tablesY,
                                 fault.c_str()));
    releaseChain();
    return false;
}

vd_copied_tile_shape vd_lumivexer::copiedShape(const RawRun& run, int source,
                                               vd_size_pair image, int x, int y) {
    vd_copied_tile_shape shape;
    shape.width = run.tile.width;
    shape.height = run.tile.height;
    shape.coverWidth = std::min(run.tile.width, image.width - x * run.tile.width);
    shape.coverHeight = std::min(run.tile.height, image.height - y * run.tile.height);
    shape.components = run.components;
    shape.colourSpace = run.colourSpace;
    if (size_t(source) < run.sampling.size())
        shape.sampling = run.sampling[size_t(source)];
    return shape;
}

void vd_lumivexer::readRawTile(const RawRun& run, int source, vd_size_pair image,
                               vd_checked_tile* tile) {
    const int x = tile->x, y = tile->y;
    if (!run.loader->getRawTile(x, y, source, run.key, &tile->raw) || !tile->raw) {
        tile->raw.releasePtr();
        tile->fault = unreadableTileCause(run.loader, x, y, source, run.key);
    }
    tile->shape = copiedShape(run, source, image, x, y);
}

bool vd_lumivexer::copyRawTile(RawRun& run, vd_zoom_layer* level, int source,
                               const vd_checked_tile& tile, vd_zoom_layer* gapTop, RunClock& clock) {
    const int d = level->getLevelIndex();
    const int x = tile.x, y = tile.y;
    vd_ptr<vd_raw_tile> raw = tile.raw;
    // A tile coded unlike its level costs only itself: it is coded again as its level's
    // tiles are, or fails the run naming itself when it cannot be.
    // A folder keeps each tile as a file of its own, which is read by its own header: there
    // it stays as it is.
    std::string fault = tile.fault;
    if (!fault.empty() && raw && tile.recode && output_->getOutputType() == kOutputFolder) {
        logLine(2, "Raw tile %d-%d-%d (level-column-row) is kept as it is: %s\n", d, x, y,
                fault.c_str());
        fault.clear();
    } else if (!fault.empty() && raw && tile.recode) {
        vd_ptr<vd_raw_tile> coded;
        const std::string why = codeAsItsLevel(run, source, tile, &coded);
        if (why.empty()) {
            logLine(2, "Raw tile %d-%d-%d (level-column-row) is coded again: %s\n", d, x, y,
                    fault.c_str());
            raw = coded;
            fault.clear();
        } else {
            fault += ", and it cannot be coded again as its level's tiles: " + why;
        }
    }
    if (!fault.empty())
        raw.releasePtr();
    if (!raw) {
        output_->addError(formatText("Raw tile %d-%d-%d (level-column-row) cannot be copied: %s\n",
                                     d, x, y,
                                     fault.empty() ? "it cannot be read" : fault.c_str()));
        return false;
    }
    ++clock.tiles;
    if (log_) {
        log_->setProgress(run.progress.step());
        log_->stepProgress(int(std::min<int64_t>(clock.tiles, INT32_MAX)), 0);
    }
    const bool lastColumn = x == level->getColumns() - 1, lastRow = y == level->getRows() - 1;
    if (cropEdgeTiles_ && (lastColumn || lastRow)) {
        const vd_size edge = level->getEdgeSize();
        const vd_size size = level->getTileSize();
        const vd_size target{lastColumn && edge.width ? edge.width : size.width,
                             lastRow && edge.height ? edge.height : size.height};
        vd_ptr<vd_raw_tile> cut;
        if (!run.decoder ||
            !cutRawEdgeTile(run.decoder.get(), raw.get(), x, y, source, target, &cut)) {
            output_->addError(formatText("Failed to crop raw tile %d,%d,%d\n", x, y, d));
            return false;
        }
        raw = cut;
    }
    if (!output_->saveRawTile(x, y, d, raw.get())) {
        output_->addError(formatText("Failed to save raw tile %d,%d,%d\n", x, y, d));
        return false;
    }
    // Only a level with levels to build below it is decoded.
    if (!gapTop)
        return true;
    vd_tile_ptr decoded;
    if (!decodeRawIntoTile(run.decoder.get(), raw.get(), x, y, source, run.planes,
                           run.subsampling, &decoded)) {
        output_->addError(sourceTileFailure(run.loader, x, y, source, run.key, run.planes, true,
                                            nullptr));
        return false;
    }
    decoded->setPosition(x, y, d);
    if (!gapTop->addTile(decoded.get(), nullptr)) {
        output_->addError(formatText("Failed to add tile x:%d y:%d from layer %d\n", x, y, d));
        return false;
    }
    return true;
}

std::string vd_lumivexer::codeAsItsLevel(const RawRun& run, int source,
                                         const vd_checked_tile& tile, vd_ptr<vd_raw_tile>* out) {
    if (!run.decoder || size_t(source) >= run.levelTables.size() ||
        !run.levelTables[size_t(source)])
        return "its level has no tile to take the coding of";
    const vd_raw_tile* raw = tile.raw.get();
    vd_jpeg_sampling own;
    jpegFrameSampling(raw->getData(), raw->getSize(), &own);
    vd_ptr<vd_stream> memory;
    if (createMemoryWriteStream(0, &memory) != kStreamOk || !memory)
        return "no memory could be had for it";
    const vd_jpeg_sampling& s = tile.shape.sampling;
    // A grey tile of a colour level keeps its pixels exactly: its coefficients are kept.
    if (own.components == 1 && tile.shape.components == 3) {
        std::string why;
        bool outOfRange = false;
        const vd_raw_tile* level = run.levelTables[size_t(source)].get();
        if (greyJpegAsColour(raw->getData(), raw->getSize(), s,
                             tile.shape.colourSpace == JCS_RGB, level->getData(),
                             level->getSize(), memory.get(), &why, &outOfRange)) {
            int w = 0, h = 0;
            raw->getImageSize(&w, &h);
            if (!memoryJpegTile(memory.get(), w, h, out))
                return "no memory could be had for it";
            return {};
        }
        if (!outOfRange)
            return why;
        // Its coefficients run past what 8-bit samples give and no colour stream holds them:
        // it is decoded and coded again below, as edge and progressive tiles are whose
        // coefficients do not fit.
        memory.releasePtr();
        if (createMemoryWriteStream(0, &memory) != kStreamOk || !memory)
            return "no memory could be had for it";
    }
    // Coded in the level's colour space and sampling, with its tables: one of the four
    // samplings an encoder makes, chroma 1x1.
    int colour = kJpegColorYCbCr, mode = 1;
    if (tile.shape.components == 1) {
        colour = kJpegColorGrey;
    } else if (tile.shape.components == 3 && s.components == 3 && s.h[1] == 1 && s.v[1] == 1 &&
               s.h[2] == 1 && s.v[2] == 1 && s.h[0] >= 1 && s.h[0] <= 2 && s.v[0] >= 1 &&
               s.v[0] <= 2) {
        colour = tile.shape.colourSpace == JCS_RGB ? 4 : kJpegColorYCbCr;
        mode = s.h[0] == 1 ? (s.v[0] == 1 ? 1 : 3) : (s.v[0] == 1 ? 2 : 4);
    } else {
        return "its level is sampled " + samplingText(s) + ", which no encoder here makes";
    }
    vd_ptr<imageContainer> pixels;
    pixels.attach(newImageContainer());
    if (!pixels || !run.decoder->decodeRawTile(tile.x, tile.y, source, raw->getData(),
                                               raw->getSize(), pixels.get()))
        return "it does not decode";
    // The decoded tile covers what a copied one would.
    const int w = pixels->getWidth(), h = pixels->getHeight();
    if ((w != tile.shape.width && w != tile.shape.coverWidth) ||
        (h != tile.shape.height && h != tile.shape.coverHeight))
        return formatText("it decodes to %d x %d pixels", w, h);
    vd_ptr<vd_tileEncoder_base> encoder;
    if (!createJpegTileEncoder(&encoder) || !encoder)
        return "no encoder could be made for it";
    if (!encoder->setTablesSource(run.levelTables[size_t(source)].get()))
        return "its level's tables cannot be read";
    encoder->setColorspace(colour);
    encoder->setSubsampling(mode);
    if (!encodeRawJpegTile(encoder.get(), pixels.get(), memory.get(), out))
        return "its level's tables cannot code it";
    return {};
}

bool vd_lumivexer::endRawRun(RawRun& run, bool stopped, const RunClock& clock) {
    threads_.endRun();
    // The copy's point of commitment, as for a decoded run: a cancel that came before it
    // aborts the output, one after it finds the run decided and changes nothing.
    const bool cancelled = cancelledAtCommitment();
    if (stopped || cancelled) {
        if (!run.cancelled)
            output_->abort();
        threads_.releaseThreading();
        releaseChain();
        return false;
    }
    // A failure a saver or writer met while the copy went on fails the run as a whole.
    if (output_->hasError())
        output_->abort();
    else
        output_->finish();
    return finishRun({}, clock);
}
