// The set-up a job's output and driver get from its options and its source before the run:
// what each output type asks for, the tiles' colour space and chroma subsampling, and the
// tile size. Free of the GUI toolkit so that the conversion tool in bench/ sets up a run as
// a dropped file is set up, and writes what the desktop program writes.
#pragma once

#include "app/logic/choice/reader_choice.h"
#include "core/loader.h"
#include "core/output.h"

class vd_lumivexer;

// The options of one job that the set-up reads, and completes from the source.
struct JobSetup {
    int outputType = kOutputFolder;
    // JPEG colour space of the tiles: 3 YCbCr, 4 RGB.
    int colourSpace = 3;
    bool keepSourceSubsampling = true;
    int subsampling = kSubsamplingKeep;
    // 0 x 0: take the source's tile size.
    int tileWidth = 256;
    int tileHeight = 256;
    // Used when the source has no tiles of its own.
    int fallbackTileWidth = 256;
    int fallbackTileHeight = 256;
    bool useSourceTileSize = true;
    bool jobFlag = false;
    int quality = 50;
    vd_imageKey key = 0;
    // Set by the set-up: the source's square tiles are cut to another tile size.
    bool tileWarning = false;
};

// What the output type asks of the driver and the output before the output is named: edge
// tiles padded or not, the subsampling some types force, and for a verify run the source's
// subsampling and tile size.
void applyOutputTypeSetup(JobSetup& job, const OpenedReaders& readers, vd_lumivexer* driver,
                          vd_zoomoutput_base* output);

// The output's colour space and chroma subsampling (the source's, when the job keeps it) and
// the job's tile size; nothing for a verify run, which keeps what its type's set-up took
// from the source.
void applyColourAndTileSetup(JobSetup& job, const OpenedReaders& readers,
                             vd_zoomoutput_base* output);
