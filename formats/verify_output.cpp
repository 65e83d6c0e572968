/*
 * Checks tiles instead of writing them: each saved tile's pixel buffers must exist, have nonzero
 * size and carry data, and base-level tiles are counted against that level's columns times rows
 * for finish to compare. Every failure goes through fail, which sets the flag and appends its
 * message under the mutex, so hasError and getErrorText see all messages in order.
 */
#include "formats/verify_output.h"

#include <cstdio>

#include "core/imagecontainer.h"
#include "core/text.h"
#include "engine/zoom_layer.h"
#include "engine/zoom_tile.h"

bool createVerifyOutput(vd_ptr<vd_zoomoutput_base>* out) {
    return vd_createInto<vd_verify_output>(out);
}

void vd_verify_output::fail(const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex_);
    error_ = true;
    // Each message on a line of its own, whatever the one before ended with.
    if (!errorText_.empty() && errorText_.back() != '\n' && !text.empty())
        errorText_ += '\n';
    // With "A" held, fail("B\n") gives "A\nB\n", and a following fail("C") adds no extra newline.
    errorText_ += text;
}

bool vd_verify_output::hasError() {
    std::lock_guard<std::mutex> guard(mutex_);
    return error_;
}

void vd_verify_output::addError(const std::string& text) {
    fail(text + "\nLoader Failure");
}

std::string& vd_verify_output::getErrorText(std::string& out) {
    std::lock_guard<std::mutex> guard(mutex_);
    out = errorText_;
    return out;
}

void vd_verify_output::setBaseLayer(vd_zoom_layer* level) {
    if (!level) {
        fail("Pyramid base is invalid\n");
        return;
    }
    // A new base layer restarts the count: counted_ returns to 0 and the expected total becomes
    // columns times rows in 64 bits, so 300 by 200 gives 60000.
    baseLevel_ = level->getLevelIndex();
    expected_ = int64_t(level->getColumns()) * level->getRows();
    counted_ = 0;
}

bool vd_verify_output::checkBuffer(vd_zoom_tile_base* tile, int type) {
    const bool rgb = type == kPixelRGB;
    vd_container_ptr buffer;
    if (!tile->getContainer(&buffer, type) || !buffer) {
        fail(rgb ? "Tried to save empty RGB tile\n" : "Tried to save empty tile\n");
        return false;
    }
    if (buffer->getWidth() == 0 || buffer->getHeight() == 0) {
        fail(formatText(rgb ? "RGB Tile x=%d,y=%d,z=%d with zero width or height\n"
                                : "Tile x=%d,y=%d,z=%d with zero width or height\n",
                            tile->getX(), tile->getY(), tile->getZ()));
        return false;
    }
    const uint8_t* data = nullptr;
    int step = 0;
    // The lock only fetches the data pointer; it is released at once, and only the pointer's
    // presence is checked, so the pixels are never read.
    buffer->lockConst(&data, &step);
    buffer->unlock();
    if (!data) {
        fail(rgb ? "Tried to save RGB tile with no data\n" : "Tried to save tile with no data\n");
        return false;
    }
    return true;
}

bool vd_verify_output::saveTile(vd_zoom_tile_base* tile) {
    if (!tile) {
        fail("Passed empty tile to save\n");
        return false;
    }
    const int type = tile->getType();
    if (type == kPixelYCbCr) {
        struct Plane {
            int type;
            const char* noData;
            const char* zeroSize;
        };
        static const Plane planes[3] = {
            {kPixelPlaneY, "Tried to save Y tile with no data\n", "Y Tile with zero width or height\n"},
            {kPixelPlaneCb, "Tried to save Cb tile with no data\n",
             "Cb Tile with zero width or height\n"},
            {kPixelPlaneCr, "Tried to save Cr tile with no data\n",
             "Cr Tile with zero width or height\n"},
        };
        // A plane with missing data or zero size does not stop the loop: each plane is checked and
        // its messages appended, and only a missing container returns at once.
        for (const Plane& p : planes) {
            vd_container_ptr plane;
            if (!tile->getContainer(&plane, p.type) || !plane) {
                fail(p.noData);
                return false;
            }
            const uint8_t* data = nullptr;
            int step = 0;
            plane->lockConst(&data, &step);
            plane->unlock();
            const bool zero = plane->getWidth() == 0 || plane->getHeight() == 0;
            if (!data) {
                fail(p.noData);
                // The Cr plane is also measured after a missing-data message.
                if (p.type == kPixelPlaneCr && zero)
                    fail(p.zeroSize);
            } else if (zero) {
                fail(p.zeroSize);
            }
        }
        // This is the output's shared flag, so a failure recorded before this tile also makes this
        // call return false, and the tile is not counted.
        if (hasError())
            return false;
    } else if (type == kPixelRGB || type == kPixelRGBA || type == kPixelGrey ||
               type == kPixelGrey16 || type == kPixelRGB48) {
        // Grey and 16-bit pyramids are valid pyramids too.
        if (!checkBuffer(tile, type))
            return false;
    } else {
        fail("Unknown tile format\n");
        return false;
    }
    // Only tiles that passed and whose z matches the base level's index add to the count.
    if (tile->getZ() == baseLevel_)
        ++counted_;
    return true;
}

bool vd_verify_output::finish() {
    // Any difference from the expected count appends the message; the result is true either way,
    // so callers learn of the failure through hasError.
    if (counted_ != expected_)
        fail("Fewer tiles than expected");
    return true;
}
