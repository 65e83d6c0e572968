// Feeds arbitrary bytes to the PPM reader: PPM headers, whole image and strips. Seeds:
// /usr/bin/python3 tools/make_simple_images.py DIR, then the DIR/*.ppm files.
#include "readers/simple/ppm_reader.h"
#include "simple_readers_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzUncompressedLoader(data, size, [](vd_stream* s, vd_ptr<vd_loader_base>* out) {
        return createPPMLoader(s, out);
    });
}
