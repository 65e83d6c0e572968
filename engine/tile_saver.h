// Save jobs and their payloads: what a saver thread encodes and writes for one tile. The
// payload is a pixel buffer, an already-compressed tile, or three Y, Cb, Cr planes.
#pragma once

#include <string>

#include "core/imagecontainer.h"
#include "core/output.h"
#include "core/rawtile.h"
#include "core/refcount.h"

class vd_stream;

class vd_tile_saver_container_base : public vd_refcount {
public:
    virtual bool getRawTile(vd_ptr<vd_raw_tile>* out) const = 0;
    // The container's pixel type, 10 for a compressed tile alone, -1 for nothing, 3 for planes.
    virtual int getType() const = 0;
    virtual void setSubsampling(int mode) = 0;
    virtual int getSubsampling() const = 0;
    virtual bool getContainer(vd_ptr<vd_image_container_base>* out, int type) const = 0;
};

// A pixel buffer (RGB or RGBA) and/or a compressed tile.
class vd_tile_saver_container : public vd_tile_saver_container_base {
public:
    vd_tile_saver_container(vd_image_container_base* container, vd_raw_tile* raw)
        : container_(container), raw_(raw) {}
    bool getRawTile(vd_ptr<vd_raw_tile>* out) const override;
    int getType() const override;
    void setSubsampling(int) override {}
    int getSubsampling() const override { return 1; }
    bool getContainer(vd_ptr<vd_image_container_base>* out, int type) const override;

private:
    vd_ptr<vd_image_container_base> container_;
    vd_ptr<vd_raw_tile> raw_;
};

// Three planes Y, Cb, Cr (types 7, 8, 9) with their chroma subsampling.
class vd_tile_saver_containerYCbCr : public vd_tile_saver_container_base {
public:
    vd_tile_saver_containerYCbCr(vd_image_container_base* y, vd_image_container_base* cb,
                                 vd_image_container_base* cr)
        : planes_{y, cb, cr} {}
    bool getRawTile(vd_ptr<vd_raw_tile>*) const override { return false; }
    int getType() const override { return kPixelYCbCr; }
    void setSubsampling(int mode) override { mode_ = mode; }
    int getSubsampling() const override { return mode_; }
    bool getContainer(vd_ptr<vd_image_container_base>* out, int type) const override;

private:
    vd_ptr<vd_image_container_base> planes_[3];
    int mode_ = 5;
};

// One tile-save job. A job without a payload is the end marker of the saver threads.
class vd_tile_saver {
public:
    vd_tile_saver() = default;
    vd_tile_saver(const vd_tile_saver& other) = default;  // shares the payload
    vd_tile_saver& operator=(const vd_tile_saver& other) = default;
    virtual ~vd_tile_saver() = default;

    // Each builder replaces the payload; false when memory is short.
    bool setRawPayload(vd_raw_tile* raw);
    // A new empty container stands in for a missing one.
    bool setContainerPayload(vd_image_container_base* container);
    // Missing planes are replaced by new empty containers; subsampling mode 5.
    bool setYCbCrPayload(vd_image_container_base* y, vd_image_container_base* cb,
                         vd_image_container_base* cr);
    int getPayloadType() const { return payload_ ? payload_->getType() : -1; }
    bool getPayloadContainer(vd_ptr<vd_image_container_base>* out, int type) const {
        return payload_ && payload_->getContainer(out, type);
    }
    vd_tile_saver_container_base* getPayload() const { return payload_.get(); }
    // Any payload of the caller's; null makes the job an end marker.
    void setPayload(vd_tile_saver_container_base* payload) { payload_ = payload; }
    bool isEndMarker() const { return !payload_; }

    // Encodes the payload, the bytes of one whole tile file, onto out (a memory stream:
    // the file is written only once the tile is complete). False when it cannot.
    virtual bool encodePayload(vd_stream* out);

    std::string path;     // output path, UTF-8
    int compression = 7;  // vd_tile_compression
    int quality = 50;
    int colourSpace = 3;  // JPEG colour space
    int subsampling = 5;  // vd_subsampling_mode
    // Where a tile that cannot be written is reported, so the job fails instead of
    // finishing with a hole in the pyramid. May be null.
    vd_ptr<vd_zoomoutput_base> errorOutput;

private:
    bool encodePixels(vd_stream* out);

    vd_ptr<vd_tile_saver_container_base> payload_;
};
