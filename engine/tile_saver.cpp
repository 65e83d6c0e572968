/*
 * Builds the payload of a save job and encodes it into the bytes of one tile file. Each setter
 * wraps a compressed tile, one pixel container or three planes in a new payload object that
 * replaces the old one. encodePayload writes a compressed tile's bytes unchanged; anything else
 * goes to encodePixels, which picks a PNG or JPEG saver by the job's compression and saves either
 * a whole image or three planes, depending on the payload's type.
 */
#include "engine/tile_saver.h"

#include <cstdio>

#include "codecs/image_savers.h"
#include "core/stream.h"
#include "engine/tile_pixels.h"

namespace {

// False for null, for an unallocated container and for a zero width or height.
bool hasPixels(const vd_image_container_base* c) {
    return c && c->isAllocated() && c->getWidth() > 0 && c->getHeight() > 0;
}

// A null c is replaced by a new empty container; the result is null only when createImageContainer
// fails.
vd_ptr<vd_image_container_base> orEmpty(vd_image_container_base* c) {
    vd_ptr<vd_image_container_base> p(c);
    if (!p)
        createImageContainer(&p);
    return p;
}

}  // namespace

bool vd_tile_saver_container::getRawTile(vd_ptr<vd_raw_tile>* out) const {
    if (!out || !raw_)
        return false;
    *out = raw_;
    return true;
}

int vd_tile_saver_container::getType() const {
    if (container_)
        return container_->getType();
    // Without a container, a compressed tile alone reports kPixelUnused and an empty payload
    // kPixelNone.
    return raw_ ? kPixelUnused : kPixelNone;
}

bool vd_tile_saver_container::getContainer(vd_ptr<vd_image_container_base>* out,
                                           int type) const {
    // A type of -1 takes the container whatever its type; any other type must match it exactly.
    if (!out || !container_ || (type != -1 && type != container_->getType()))
        return false;
    *out = container_;
    return true;
}

bool vd_tile_saver_containerYCbCr::getContainer(vd_ptr<vd_image_container_base>* out,
                                                int type) const {
    // Types 7, 8 and 9 index planes_ 0, 1 and 2: type 8, for example, gives planes_[1], the Cb
    // plane.
    if (!out || type < 7 || type > 9 || !planes_[type - 7])
        return false;
    *out = planes_[type - 7];
    return true;
}

bool vd_tile_saver::setRawPayload(vd_raw_tile* raw) {
    return vd_createInto<vd_tile_saver_container>(&payload_, nullptr, raw);
}

bool vd_tile_saver::setContainerPayload(vd_image_container_base* container) {
    vd_ptr<vd_image_container_base> c = orEmpty(container);
    return c && vd_createInto<vd_tile_saver_container>(&payload_, c.get(), nullptr);
}

bool vd_tile_saver::setYCbCrPayload(vd_image_container_base* y, vd_image_container_base* cb,
                                    vd_image_container_base* cr) {
    vd_ptr<vd_image_container_base> py = orEmpty(y), pcb = orEmpty(cb), pcr = orEmpty(cr);
    return py && pcb && pcr &&
           vd_createInto<vd_tile_saver_containerYCbCr>(&payload_, py.get(), pcb.get(), pcr.get());
}

bool vd_tile_saver::encodePayload(vd_stream* out) {
    if (!payload_ || !out)
        return false;
    vd_ptr<vd_raw_tile> raw;
    // A compressed tile comes first: a payload that also holds pixels writes only the compressed
    // bytes.
    if (payload_->getRawTile(&raw) && raw) {
        if (!raw->getData() || raw->getSize() == 0) {
            std::fputs("Error:Raw tile has no data!\n", stderr);
            return false;  // an empty file would pass for a tile
        }
        // Succeeds only when the stream takes every byte; a short write fails the tile.
        return out->write(raw->getData(), raw->getSize()) == static_cast<int64_t>(raw->getSize());
    }
    return encodePixels(out);
}

bool vd_tile_saver::encodePixels(vd_stream* out) {
    vd_ptr<vd_saver_base> saver;
    // Any compression other than kCompressionPng gets a JPEG saver.
    const bool made = compression == kCompressionPng ? createPNGSaver(out, &saver)
                                                     : createJPEGSaver(out, &saver);
    if (!made || !saver)
        return false;
    const int type = payload_->getType();
    // Grey tiles come from grey sources; JPEG and PNG both hold them as they are.
    if (type == kPixelRGB || type == kPixelRGBA || type == kPixelGrey) {
        vd_ptr<vd_image_container_base> container;
        if (!payload_->getContainer(&container, type) || !hasPixels(container.get()))
            return false;
        // Grey pixels set the grey colour space instead of the job's colourSpace.
        saver->setColorspace(type == kPixelGrey ? kJpegColorGrey : colourSpace);
        return saver->saveImage(container.get(), quality, subsampling);
    }
    if (type == kPixelYCbCr) {
        vd_ptr<vd_image_container_base> y, cb, cr;
        const int mode = payload_->getSubsampling();
        // The checks run in order, so padChromaToLuma runs on Cb and Cr only after all three
        // planes have pixels and the saver reports OK.
        if (!payload_->getContainer(&y, kPixelPlaneY) || !hasPixels(y.get()) ||
            !payload_->getContainer(&cb, kPixelPlaneCb) ||
            !payload_->getContainer(&cr, kPixelPlaneCr) || !hasPixels(cb.get()) ||
            !hasPixels(cr.get()) || !saver->isOK() || !padChromaToLuma(y.get(), mode, &cb) ||
            !padChromaToLuma(y.get(), mode, &cr))
            return false;
        return saver->savePlanes(y.get(), cb.get(), cr.get(), mode, quality, subsampling);
    }
    // Any other type, kPixelUnused and kPixelNone included, has nothing to encode.
    return false;
}
