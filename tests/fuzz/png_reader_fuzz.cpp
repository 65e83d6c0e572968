// Feeds arbitrary bytes to the PNG reader through the libpng glue: header, whole image and
// strips. Seeds: /usr/bin/python3 tools/make_simple_images.py DIR, then the DIR/*.png files.
#include "readers/png/png_reader.h"
#include "simple_readers_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzUncompressedLoader(data, size, [](vd_stream* s, vd_ptr<vd_loader_base>* out) {
        return createPNGLoader(s, out);
    });
}
