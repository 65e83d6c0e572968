// Sets up the LVP output with arbitrary bytes as the first tile of the full resolution, as a
// copying run hands it over: its tables for every level, then the levels of a small chain
// announced (150 x 100 pixels in tiles of 64: three levels, edge tiles in both directions),
// which builds the table blocks from them. Then tiles are written the ways a run writes
// them, coded with those tables in the calling thread: a decoded tile, an edge tile, a tile
// of planes, and last the input itself as a copied tile (one of a size the file has no
// place for fails the writer). The file is aborted, so nothing stays.
// Seeds: the files that tools/make_jpeg_seeds.py writes.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/imagecontainer.h"
#include "core/rawtile.h"
#include "engine/zoom_layer.h"
#include "engine/zoom_tile.h"
#include "formats/lvp_output.h"

namespace {

constexpr int kTile = 64, kWidth = 150, kHeight = 100;

// A folder of its own for the file and its part file, made once.
const std::string& folder() {
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lv-lvp-fuzz-XXXXXX";
        return std::string(::mkdtemp(pattern.data()) ? pattern : "");
    }();
    return path;
}

vd_ptr<vd_image_container_base> filled(int type, int width, int height, int value) {
    vd_ptr<vd_image_container_base> c;
    if (!createImageContainer(&c) || !c->create(type, width, height, false))
        return {};
    c->fill(value);
    return c;
}

// A decoded tile at (x, y) of level z, as the chain hands it to the output.
void saveDecoded(vd_zoomoutput_base* out, int x, int y, int z, int width, int height) {
    vd_tile_ptr tile;
    vd_ptr<vd_image_container_base> pixels = filled(kPixelRGB, width, height, 90);
    if (!pixels || !createZoomTile(&tile))
        return;
    tile->setContainer(pixels.get());
    tile->setPosition(x, y, z);
    out->saveTile(tile.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 16) || folder().empty())
        return 0;
    vd_ptr<vd_raw_tile> first;
    if (!createRawTile(&first) || !first->allocate(uint32_t(size), kTile, kTile))
        return 0;
    std::memcpy(first->getData(), data, size);
    first->setType(kCompressionJpeg);

    vd_ptr<vd_zoom_layer> base;
    if (!createZoomLayer(&base))
        return 0;
    base->setMaxTileSize(kTile, kTile);
    base->setMinTileSize(kTile, kTile);
    base->setImageSize(kWidth, kHeight);
    base->setTileSize(kTile, kTile);
    if (!base->buildPyramid(false))
        return 0;

    vd_ptr<vd_zoomoutput_base> made;
    if (!createLvpOutput(&made))
        return 0;
    auto* out = static_cast<vd_lumivexlvp_output*>(made.get());
    if (!out->open(folder() + "/tile", "")) {
        out->abort();
        return 0;
    }
    // Tiles are coded where they are added, so that whatever the tables do to the encoder
    // happens in this call.
    out->getWriter()->setThreadLimit(0);
    out->setLevelSource(0, 75, first.get());
    for (vd_zoom_layer* l = base.get(); l; l = l->getNextLevel())
        if (l->getLevelIndex() != 0)
            out->setLevelSource(l->getLevelIndex(), 75, first.get());
    out->setBaseLayer(base.get());
    if (!out->hasError()) {
        const int z = base->getLevelIndex();
        const int edgeWidth = kWidth % kTile, edgeHeight = kHeight % kTile;
        saveDecoded(out, 1, 0, z, kTile, kTile);
        saveDecoded(out, 2, 1, z, edgeWidth, edgeHeight);
        // A 4:2:0 tile of planes in the last row.
        vd_ptr<vd_image_container_base> y = filled(kPixelPlaneY, kTile, edgeHeight, 120);
        vd_ptr<vd_image_container_base> cb = filled(kPixelPlaneCb, kTile / 2, edgeHeight / 2, 100);
        vd_ptr<vd_image_container_base> cr = filled(kPixelPlaneCr, kTile / 2, edgeHeight / 2, 150);
        if (y && cb && cr)
            out->getWriter()->addTilePlanes(0, 1, z, y.get(), cb.get(), cr.get(), 4);
        // Last: a copied tile the file has no place for fails the writer.
        out->saveRawTile(0, 0, z, first.get());
    }
    out->abort();
    return 0;
}
