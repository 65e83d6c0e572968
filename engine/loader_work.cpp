#include "engine/loader_work.h"

#include <cstdio>
#include <string>

#include "core/imagecontainer.h"

namespace {

std::string loadFailure(int x, int y, int level) {
    char text[96];
    std::snprintf(text, sizeof text, "Failed to load raw tile x:%d y:%d on layer %d\n", x, y, level);
    return text;
}

// The loaders fill the concrete buffer class; tiles hand out the interface.
imageContainer* concrete(const vd_container_ptr& c) {
    return dynamic_cast<imageContainer*>(c.get());
}

// A new tile of the kind the run decodes into: planes when the engine's YCbCr flag is
// set, else one RGB buffer.
bool newRecordTile(vd_tile_ptr* out) {
    return engineThreads().isYCbCr() ? createZoomTileYCbCr(out) : createZoomTile(out);
}

class vd_tile_reader_work : public vd_loader_work {
public:
    vd_tile_reader_work(vd_tileloader_base* loader, int level, vd_imageKey key)
        : loader_(loader), level_(level), key_(key) {}

    bool begin() override {
        if (!loader_)
            return false;
        subsampling_ = loader_->getSubsampling(key_);
        return true;
    }

    bool loadTile(int x, int y, vd_loaded_tile* record) override {
        vd_tile_ptr tile;
        if (!newRecordTile(&tile)) {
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
            record->message = loadFailure(x, y, level_);
        return true;
    }

private:
    vd_ptr<vd_tileloader_base> loader_;
    int level_;
    vd_imageKey key_;
    int subsampling_ = kSubsamplingKeep;
};

}  // namespace

std::unique_ptr<vd_loader_work> makeTileReaderWork(vd_tileloader_base* loader, int level,
                                                   vd_imageKey key) {
    if (!loader)
        return nullptr;
    return std::make_unique<vd_tile_reader_work>(loader, level, key);
}
