#include "formats/pyramid_file_output.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "codecs/jpeg_tile_check.h"
#include "core/imagecontainer.h"
#include "core/text.h"
#include "engine/zoom_tile.h"

std::string vd_pyramid_file_output::partFileName(const std::string& fileName) {
    return fileName + ".part";
}

bool vd_pyramid_file_output::createFile() {
    partName_.clear();
    // The part file is made new by this run, never opened through a link nor over what
    // stands under its name: that is someone else's (a part file of a run that was killed,
    // a folder, a link planted to have the file written elsewhere) and is left as it is.
    // The file's own name is already this run's, so a taken part name is no reason to
    // fail: the next free one is used ("name.lvx.part.1", ...), each checked as the first.
    const std::string first = partFileName(fileName_);
    for (int number = 0; number <= kMaxPartNumber; ++number) {
        const std::string name = number == 0 ? first : first + "." + std::to_string(number);
        int error = 0;
        if (createNewStdioWriteStream(name, &file_, &error) == kStreamOk) {
            partName_ = name;
            return true;
        }
        file_ = nullptr;
        if (error != EEXIST) {
            fail(formatText("Unable to create %s: %s\n", name.c_str(), std::strerror(error)));
            return false;
        }
    }
    fail(formatText("Unable to create %s: every part name up to %s.%d is taken\n",
                    first.c_str(), first.c_str(), kMaxPartNumber));
    return false;
}

void vd_pyramid_file_output::removeFiles() {
    std::error_code ec;
    // Only the part file this run made: a run that could not make one removes nothing.
    if (!partName_.empty())
        std::filesystem::remove(partName_, ec);
    partName_.clear();
    // The name may have been taken for this run with an empty file (so that no other run
    // picks it): a run that made nothing gives it back. A file with bytes in it, or a
    // link, is not this run's and stays.
    const std::filesystem::file_status status = std::filesystem::symlink_status(fileName_, ec);
    if (!fileName_.empty() && !ec && std::filesystem::is_regular_file(status) &&
        std::filesystem::file_size(fileName_, ec) == 0 && !ec)
        std::filesystem::remove(fileName_, ec);
}

void vd_pyramid_file_output::closeAndDelete() {
    if (file_) {
        file_->close();
        file_ = nullptr;
    }
    removeFiles();
}

bool vd_pyramid_file_output::hasError() {
    return failureRecorded() || (writer_ && writer_->hasError());
}

std::string& vd_pyramid_file_output::getErrorText(std::string& out) {
    const std::string writerText = writer_ ? writer_->getErrorText() : std::string();
    copyOwnErrors(out);
    if (!writerText.empty() && out.find(writerText) == std::string::npos)
        out += writerText;
    return out;
}

bool vd_pyramid_file_output::saveTile(vd_zoom_tile_base* tile) {
    if (!writer_ || !tile)
        return false;
    if (tile->isSaved())
        return true;
    const int x = tile->getX(), y = tile->getY(), z = tile->getZ();
    const int type = tile->getType();
    bool ok = false;
    if (type == kPixelYCbCr) {
        vd_container_ptr py, pcb, pcr;
        ok = tile->getContainer(&py, kPixelPlaneY) && tile->getContainer(&pcb, kPixelPlaneCb) &&
             tile->getContainer(&pcr, kPixelPlaneCr) && py && pcb && pcr &&
             writer_->addTilePlanes(x, y, z, py, pcb, pcr, tile->getSubsampling());
    } else if (takesPixelType(type)) {
        vd_container_ptr container;
        ok = tile->getContainer(&container, type) && container &&
             writer_->addTile(x, y, z, container);
    }
    if (!ok) {
        fail(formatText("Failed to save tile %d-%d-%d\n", z, x, y));
        return false;
    }
    tile->setSaved(true);
    return true;
}

bool vd_pyramid_file_output::saveRawTile(int x, int y, int z, vd_raw_tile* raw) {
    // A level takes only tiles in the file's own compression; associated images (z below
    // 0) are stored as they come. Others are not saved (false) and fail nothing: the
    // engine then writes the decoded tile.
    if (!raw || !writer_ || (z >= 0 && !takesRawTilesOf(raw->getType())))
        return false;
    // Nor a JPEG tile coded otherwise than the file declares its tiles.
    if (z >= 0 && raw->getType() == kCompressionJpeg &&
        !takesJpegCoding(raw->getData(), raw->getSize()))
        return false;
    // A copied tile ends where its stream does: fill after it stays behind.
    const vd_ptr<vd_raw_tile> tile = jpegTileToItsEnd(raw);
    if (!writer_->addRawTile(x, y, z, tile.get())) {
        // A writer that failed (on this tile, or on one its threads coded before) says why:
        // that line leads, not this one.
        const std::string why = writer_->getErrorText();
        fail(why.empty() ? formatText("Invalid raw tile x:%d y:%d z:%d\n", x, y, z) : why);
        return false;
    }
    return true;
}

bool vd_pyramid_file_output::saveRawTileFor(vd_zoom_tile_base* position, vd_raw_tile* raw) {
    if (!position || !raw)
        return false;
    if (position->getZ() < 0 && !storesAssociatedImages())
        return true;
    if (!writer_ || !saveRawTile(position->getX(), position->getY(), position->getZ(), raw))
        return false;
    position->setSaved(true);
    return true;
}

bool vd_pyramid_file_output::finish() {
    if (!writer_)
        return false;
    bool ok = writer_->finish();
    if (!ok) {
        const std::string text = writer_->getErrorText();
        fail(text.empty() ? std::string(incompleteFileText()) : text);
    }
    writer_ = nullptr;
    if (file_) {
        // The buffered stream writes its last bytes here: a failure now is a failed file.
        if (file_->close() != 0 && ok) {
            fail("Failed to write " + fileName_ + "\n");
            ok = false;
        }
        file_ = nullptr;
    }
    // A run that recorded an error made no whole pyramid, even where the writer completed
    // the file.
    if (!ok || failureRecorded()) {
        removeFiles();
        return false;
    }
    // Only a complete file takes the name; until now it was written under its part name.
    std::error_code ec;
    std::filesystem::rename(partName_, fileName_, ec);
    if (ec) {
        fail("Failed to write " + fileName_ + ": " + ec.message() + "\n");
        removeFiles();
        return false;
    }
    partName_.clear();
    return true;
}

void vd_pyramid_file_output::abort() {
    if (writer_) {
        writer_->abort();
        const std::string text = writer_->getErrorText();
        if (!text.empty())
            fail(text);
        writer_ = nullptr;
    }
    closeAndDelete();
}
