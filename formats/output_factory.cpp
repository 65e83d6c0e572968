#include "formats/output_factory.h"

#include "formats/lumivex_output.h"
#include "formats/lvx_output.h"
#include "formats/verify_output.h"

bool createOutputForOption(int outputOption, vd_ptr<vd_zoomoutput_base>* out) {
    if (!out)
        return false;
    switch (outputOption) {
    case kOutputFolder:
    case kOutputFolderPng:
        return createLumivexOutput(out);
    case kOutputLvx:
    case kOutputLvxPng:
        return createLvxOutput(out);
    case kOutputVerify:
        return createVerifyOutput(out);
    default:
        return false;
    }
}
