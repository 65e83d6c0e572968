// What the outputs that write a whole pyramid into one file (LVX, LVP) share: the file, the
// writer on it, raw tiles saved at a tile's position, the errors of both, and the end of the
// file. The file is written under a part name beside its own ("name.lvx.part", or the next
// free "name.lvx.part.N" when that is taken), which this run creates new, and takes
// its name only when the finish completed it: a run that fails or is aborted leaves nothing
// under the name (its part file is removed), and one killed outright leaves at most the
// empty file that took the name; nothing anyone may take for a whole pyramid.
#pragma once

#include <string>

#include "core/output.h"
#include "core/rawtile.h"
#include "core/refcount.h"
#include "core/stream.h"
#include "formats/pyramid_writer.h"

class vd_pyramid_file_output : public vd_zoomoutput_base {
public:
    // The writer completes the file and the buffered stream writes its last bytes; a
    // failure of either, or an error recorded before, fails the output and removes the file.
    bool finish() override;
    // Drops the writer's work and removes the file; failures of tiles that were still in
    // flight stay with the job.
    void abort() override;
    // A tile of a pixel type the file takes goes to the writer (YCbCr tiles as their three
    // planes); any other, or one the writer refuses, fails the output.
    bool saveTile(vd_zoom_tile_base* tile) override;
    bool saveRawTile(int x, int y, int z, vd_raw_tile* raw) override;
    bool saveRawTileFor(vd_zoom_tile_base* position, vd_raw_tile* raw) override;
    // The output's own failures and the writer's (tiles encoded by its threads fail there).
    bool hasError() override;
    std::string& getErrorText(std::string& out) override;
    bool isQueueFull() override { return writer_ && writer_->isBusy(); }

    const std::string& getFileName() const { return fileName_; }
    // The name a file is written under until its finish: beside it, with an ending no
    // reader takes for a pyramid file.
    static std::string partFileName(const std::string& fileName);
    // The part name this run's file is written under; empty before it was made and after
    // the file took its own name or was removed.
    const std::string& getPartName() const { return partName_; }
    // Taken part names are passed over up to "name.part.N" with this N.
    static constexpr int kMaxPartNumber = 1000;

protected:
    // Records a failure of the output's own.
    virtual void fail(const std::string& text) = 0;
    // Whether the output itself recorded a failure, and its text.
    virtual bool failureRecorded() = 0;
    virtual void copyOwnErrors(std::string& out) = 0;
    // Pixel types other than YCbCr the file stores as they are.
    virtual bool takesPixelType(int type) const = 0;
    // The line for a writer that failed without saying why.
    virtual const char* incompleteFileText() const = 0;
    // Whether the file has a place for a slide's label and macro images (z below 0); a
    // file without one takes them as saved, writing nothing.
    virtual bool storesAssociatedImages() const = 0;

    // Creates the file, under a part name of its own, through a buffered stream; false, with
    // the reason recorded, when it cannot be created.
    bool createFile();
    void closeAndDelete();
    // Removes the part file this run made, and the file's own name when it is only the
    // empty file that took the name for this run.
    void removeFiles();

    std::string fileName_;
    std::string partName_;
    vd_ptr<vd_svs_saver_base> writer_;
    vd_ptr<vd_stream> file_;
};
