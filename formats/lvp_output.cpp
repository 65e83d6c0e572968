#include "formats/lvp_output.h"

#include <algorithm>
#include <cstdio>
#include <strings.h>

#include "codecs/jpeg_glue.h"
#include "codecs/jpeg_standard_huffman.h"
#include "codecs/jpeg_stream_info.h"
#include "codecs/jpeg_tile_check.h"
#include "core/imagecontainer.h"
#include "core/text.h"
#include "engine/engine_threads.h"
#include "engine/zoom_layer.h"
#include "engine/zoom_tile.h"
#include "formats/pyramid_levels.h"

vd_lumivexlvp_output::~vd_lumivexlvp_output() {
    // A run that neither finished nor aborted leaves no half-written file behind.
    if (writer_ || file_)
        abort();
}

std::string vd_lumivexlvp_output::lvpFileName(const std::string& path) {
    if (path.size() > 4 && ::strcasecmp(path.c_str() + path.size() - 4, ".lvp") == 0)
        return path;
    return path + ".lvp";
}

bool vd_lumivexlvp_output::open(const std::string& path, const std::string&) {
    fileName_ = lvpFileName(path);
    if (!createFile())
        return false;
    vd_ptr<vd_lvp_saver> writer;
    if (!createLvpSaver(file_.get(), &writer)) {
        closeAndDelete();
        return false;
    }
    // The job list counts as the engine's saver queue: the loaders hold back while it is
    // long, as they do for the saver threads, instead of piling tiles up in front of a
    // driver's thread that waits for room in the list.
    writer->setWaitingReport(
        [&threads = threads_](int waiting) { threads.reportWaitingSaveJobs(waiting); });
    writer_ = writer.get();
    return true;
}

void vd_lumivexlvp_output::setLevelSource(int index, int quality, vd_raw_tile* tables) {
    quality_ = quality;
    if (!tables || index < 0 || index > 4096)
        return;
    vd_ptr<vd_raw_tile> copy;
    if (!tables->clone(&copy))
        return;
    if (levelTables_.size() <= size_t(index))
        levelTables_.resize(size_t(index) + 1);
    levelTables_[size_t(index)] = copy;
    // Tiles re-encoded beside copied ones take the source's sampling and colours.
    vd_jpeg_stream_info info;
    info.init();
    info.data = copy->getData();
    info.length = copy->getSize();
    if (info.data && info.length)
        info.parse(false);
    // Source tiles that are not copied are coded again with their level's tables, Huffman
    // tables included. Arithmetic-coded tiles carry none: such a source is refused here,
    // before anything is read or written, rather than by its first tile's encoding.
    // A stream that ends before any frame header still parses valid: it has no frame.
    const uint8_t frame =
        info.valid && info.sofPosition > 0 ? info.data[info.sofPosition - 1] : 0;
    const bool arithmetic = frame == vd_jpeg_marker::SOF9 || frame == vd_jpeg_marker::SOF10;
    if (!refusedTables_ && arithmetic && info.dhtBytes.empty()) {
        refusedTables_ = true;
        fail("Arithmetic-coded JPEG tiles cannot be made into an LVP file: the LVP output "
             "codes them again with their level's Huffman tables, which such tiles do not "
             "carry\n");
    } else if (info.valid && info.sofPosition > 0 && !arithmetic) {
        // A Huffman-coded tile that leaves tables to the standard ones decodes with those:
        // its level's tiles are coded again with them.
        carryStandardHuffmanTables(&levelTables_[size_t(index)]);
    }
    if (info.subsampling >= 1 && info.subsampling <= 4)
        subsampling_ = info.subsampling;
    // The colours as the JPEG library reads the tiles, as every decoder of ours does: their
    // component names alone would call a tile with R, G and B names under a JFIF segment
    // RGB, and the file's blocks would then have LVP readers take copied tiles of it as RGB.
    const int space = jpegStreamColourSpace(copy->getData(), copy->getSize());
    if (space == JCS_YCbCr || space == JCS_RGB)
        colorspace_ = space == JCS_YCbCr ? 3 : 4;
}

void vd_lumivexlvp_output::setBaseLayer(vd_zoom_layer* base) {
    if (!base)
        return;
    base->setCropEdgeTilesAll(true);
    base->setPadEdgeTilesAll(false);
    const vd_size tile = base->getTileSize();
    tileWidth_ = tile.width;
    tileHeight_ = tile.height;
    if (!writer_)
        return;
    // The file stores no level list: a reader derives the levels from the image and tile
    // size. A chain that differs would make a file nobody can read.
    const vd_size size = base->getImageSize();
    std::vector<vd_pyramid_level> derived;
    int64_t tiles = 0;
    std::vector<vd_zoom_layer*> chain;
    for (vd_zoom_layer* level = base; level; level = level->getNextLevel())
        if (!level->isSkipLevel())
            chain.push_back(level);
    bool fits = tile.width == tile.height &&
                derivePyramidLevels(size.width, size.height, tile.width, &derived, &tiles) &&
                derived.size() == chain.size();
    for (size_t i = 0; fits && i < chain.size(); ++i) {
        const vd_size s = chain[i]->getImageSize();
        fits = s.width == derived[i].size.width && s.height == derived[i].size.height;
    }
    if (!fits) {
        fail("The pyramid's levels cannot be stored in an LVP file\n");
        return;
    }
    writer_->setTileSize(tile.width, tile.height);
    writer_->setSubsampling(subsampling_);
    writer_->setSampleLayout(colorspace_);
    vd_raw_tile* baseTables = levelTables_.empty() ? nullptr : levelTables_[0].get();
    if (!writer_->beginTiledImage(size.width, size.height, base->getLevelIndex(),
                                  base->getQuality(), baseTables)) {
        fail("Failed to describe the pyramid's base level\n");
        return;
    }
    for (size_t i = 1; i < chain.size(); ++i) {
        vd_zoom_layer* level = chain[i];
        const int number = level->getLevelIndex();
        vd_raw_tile* tables = number >= 0 && size_t(number) < levelTables_.size()
                                  ? levelTables_[size_t(number)].get()
                                  : nullptr;
        const vd_size s = level->getImageSize();
        if (!writer_->addLevel(number, s.width, s.height, level->getQuality(), tables)) {
            fail("Failed to describe a pyramid level\n");
            return;
        }
    }
}

bool createLvpOutput(vd_ptr<vd_zoomoutput_base>* out, vd_engine_threads& threads) {
    return vd_createInto<vd_lumivexlvp_output>(out, threads);
}

bool createLvpOutput(vd_ptr<vd_zoomoutput_base>* out) {
    return createLvpOutput(out, engineThreads());
}
