// The outputs the driver creates by output option. Install with
// setOutputFactory(createOutputForOption) where both the engine and the formats are linked.
#pragma once

#include "core/output.h"
#include "core/refcount.h"

// 0 and 15: the pyramid folder (15 is switched to PNG tiles by the driver). False for an
// option this program has no output for.
bool createOutputForOption(int outputOption, vd_ptr<vd_zoomoutput_base>* out);
