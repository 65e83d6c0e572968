#include "formats/output_factory.h"

#include <iterator>

#include "formats/lumivex_output.h"
#include "formats/lvp_output.h"
#include "formats/lvx_output.h"
#include "formats/verify_output.h"

namespace {

const vd_output_type_setup kOutputTypes[] = {
    {kOutputFolder, createLumivexOutput},
    {kOutputFolderPng, createLumivexOutput, kCompressionPng, kColourRGB, true},
    {kOutputLvx, createLvxOutput},
    {kOutputLvxPng, createLvxOutput, kCompressionPng, kColourRGB, true},
    {kOutputVerify, createVerifyOutput},
    {kOutputLvp, createLvpOutput},
};

}  // namespace

const vd_output_type_setup* outputTypeSetup(int outputType) {
    for (const vd_output_type_setup& row : kOutputTypes)
        if (row.outputType == outputType)
            return &row;
    return nullptr;
}

bool createOutputForOption(int outputOption, vd_ptr<vd_zoomoutput_base>* out) {
    const vd_output_type_setup* row = outputTypeSetup(outputOption);
    if (!out || !row || !row->create)
        return false;
    vd_ptr<vd_zoomoutput_base> made;
    if (!row->create(&made) || !made)
        return false;
    if (row->tileCompression != 0)
        made->setTileCompression(row->tileCompression);
    if (row->colourSpace != 0)
        made->setColorspace(row->colourSpace);
    if (row->neverCopiesRawTiles)
        made->setCopiesRawTiles(false);
    *out = made;
    return true;
}
