/*
 * Builds outputs from a table of rows keyed by output type. createOutputForOption finds a type's
 * row, calls its create function, then applies the row's compression, colour space and raw-tile
 * refusal before handing the output out, so every caller gets the same set-up.
 */
#include "formats/output_factory.h"

#include <iterator>

#include "engine/engine_threads.h"
#include "formats/lumivex_output.h"
#include "formats/lvp_output.h"
#include "formats/lvx_output.h"
#include "formats/verify_output.h"

namespace {

bool folderOutput(vd_engine_threads& threads, vd_ptr<vd_zoomoutput_base>* out) {
    return createLumivexOutput(out, threads);
}

bool lvpOutput(vd_engine_threads& threads, vd_ptr<vd_zoomoutput_base>* out) {
    return createLvpOutput(out, threads);
}

bool lvxOutput(vd_engine_threads& threads, vd_ptr<vd_zoomoutput_base>* out) {
    return createLvxOutput(out, threads);
}

// Outputs that read no tiles through the engine's threads and hold nothing back.
template <bool (*create)(vd_ptr<vd_zoomoutput_base>*)>
bool ownWriterOutput(vd_engine_threads&, vd_ptr<vd_zoomoutput_base>* out) {
    // The engine threads are dropped here, so these outputs are made without them.
    return create(out);
}

// Fields a row leaves out keep their defaults of 0 or false, so that output keeps its own
// compression and colour space and still takes raw tiles.
const vd_output_type_setup kOutputTypes[] = {
    {kOutputFolder, folderOutput},
    {kOutputFolderPng, folderOutput, kCompressionPng, kColourRGB, true},
    {kOutputLvx, lvxOutput},
    {kOutputLvxPng, lvxOutput, kCompressionPng, kColourRGB, true},
    {kOutputVerify, ownWriterOutput<createVerifyOutput>},
    {kOutputLvp, lvpOutput},
};

}  // namespace

const vd_output_type_setup* outputTypeSetup(int outputType) {
    // This is a linear scan, and the first row matching the type wins.
    for (const vd_output_type_setup& row : kOutputTypes)
        if (row.outputType == outputType)
            return &row;
    return nullptr;
}

bool createOutputForOption(int outputOption, vd_engine_threads& threads,
                           vd_ptr<vd_zoomoutput_base>* out) {
    const vd_output_type_setup* row = outputTypeSetup(outputOption);
    if (!out || !row || !row->create)
        return false;
    // The output is built in a local pointer, so a failure at any step leaves *out as it was.
    vd_ptr<vd_zoomoutput_base> made;
    if (!row->create(threads, &made) || !made)
        return false;
    if (row->tileCompression != 0)
        made->setTileCompression(row->tileCompression);
    if (row->colourSpace != 0)
        made->setColorspace(row->colourSpace);
    if (row->neverCopiesRawTiles)
        made->refuseRawTiles();
    *out = made;
    return true;
}

bool createOutputForOption(int outputOption, vd_ptr<vd_zoomoutput_base>* out) {
    // This is the same as the three-argument form, run on the threads from engineThreads().
    return createOutputForOption(outputOption, engineThreads(), out);
}
