// The outputs of the output types, from one table: which output each type makes and how
// that output is set up before anyone else touches it. The driver, the worker, the
// dispatcher and the preview pane all make their outputs here, so a type is set up the
// same way whoever makes it. Install with setOutputFactory(createOutputForOption) where
// both the engine and the formats are linked.
#pragma once

#include "core/output.h"
#include "core/refcount.h"

class vd_engine_threads;

// One row of the output-type table.
struct vd_output_type_setup {
    int outputType = 0;
    // Null for a type that is written by an output of its own which this build lacks: the
    // type then gets no output at all rather than another type's.
    bool (*create)(vd_engine_threads& threads, vd_ptr<vd_zoomoutput_base>* out) = nullptr;
    // vd_tile_compression handed to the new output; 0 keeps the output's own.
    int tileCompression = 0;
    // Colour space handed to the new output; 0 keeps the output's own. PNG tiles hold
    // RGB samples, never YCbCr.
    int colourSpace = 0;
    // Compressed source tiles are never copied into this output: every tile is encoded by
    // the output itself. The driver reads it from the output (takesRawTilesOf).
    bool neverCopiesRawTiles = false;
};

// The row of an output type; null for a type without an output of its own.
const vd_output_type_setup* outputTypeSetup(int outputType);

// True when the type is written by an output of its own (made or not in this build).
inline bool hasOwnOutput(int outputType) { return outputTypeSetup(outputType) != nullptr; }

// Makes the type's output for a run on the engine threads given and applies its set-up.
// False, with nothing stored, for a type this program has no output for or when the
// output cannot be made.
bool createOutputForOption(int outputOption, vd_engine_threads& threads,
                           vd_ptr<vd_zoomoutput_base>* out);
// On the process-wide engine threads, for a caller with one run at a time.
bool createOutputForOption(int outputOption, vd_ptr<vd_zoomoutput_base>* out);
