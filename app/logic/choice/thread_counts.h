// The loader and encoder thread counts a machine's processors give. Free of the GUI toolkit
// so that the conversion tool in bench/ runs with the counts the desktop program takes.
#pragma once

#include "core/global.h"

// Loader and encoder threads from the number of processors: none on one processor, one
// loader and two encoders on two, else half the processors as loaders and three quarters
// as encoders (the settings object bounds both).
void applyProcessorThreadCounts(vd_global& settings, int processors);
