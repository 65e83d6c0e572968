// Reads the planes of arbitrary bytes twice on the reader's entropy thread: with the
// library's Huffman decoding, and with the Huffman decoding shared out over threads in
// small pieces. Both must deliver the same strips, the same planes and the same reason: a
// difference aborts. (The inverse DCT is the same in both: what is compared is the
// coefficients, and where the data went wrong.) Seeds: the files that
// tools/make_jpeg_seeds.py writes, among them a code no Huffman table holds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codecs/jpeg_entropy_ahead.h"
#include "readers/jpeg/jpeg_reader.h"

namespace {

struct Planes {
    std::vector<uint8_t> bytes;
    int strips = 0;
    bool begun = false;
    bool complete = false;
    std::string error;
};

void append(std::vector<uint8_t>* out, imageContainer* c) {
    uint8_t* data = nullptr;
    int step = 0;
    c->lock(&data, &step);
    for (int y = 0; data && y < c->getHeight(); ++y)
        out->insert(out->end(), data + ptrdiff_t(y) * step, data + ptrdiff_t(y) * step + c->getWidth());
    c->unlock();
}

Planes read(const uint8_t* data, size_t size, bool shared) {
    vd_jpeg_entropy_ahead::setSharedDecoding(shared ? 2 : 0, 61);
    Planes p;
    vd_ptr<vd_stream> stream;
    if (createMemoryStream(data, size, &stream) != kStreamOk)
        return p;
    vd_ptr<vd_loader_base> loader;
    if (!createJPEGLoader(stream.get(), &loader))
        return p;
    vd_ptr<vd_stripLoader_base> strips;
    if (!loader->getStripLoader(&strips))
        return p;
    vd_size_pair size2;
    strips->getImageSize(&size2, 0);
    if (int64_t(size2.width) * size2.height > (1 << 20))
        return p;
    strips->setDecodeThread(true);
    p.begun = strips->beginYCbCr(0, 16);
    if (!p.begun) {
        p.error = strips->getErrorText();
        return p;
    }
    vd_ptr<imageContainer> y, cb, cr;
    y.attach(newImageContainer());
    cb.attach(newImageContainer());
    cr.attach(newImageContainer());
    int rows = 0;
    while (rows < size2.height) {
        if (!strips->readStripYCbCr(&rows, y.get(), cb.get(), cr.get())) {
            p.error = strips->getErrorText();
            return p;
        }
        ++p.strips;
        append(&p.bytes, y.get());
        if (cb->isAllocated()) {
            append(&p.bytes, cb.get());
            append(&p.bytes, cr.get());
        }
    }
    p.complete = true;
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* bytes = data ? data : reinterpret_cast<const uint8_t*>("");
    const Planes library = read(bytes, size, false);
    const Planes shared = read(bytes, size, true);
    if (library.begun != shared.begun || library.complete != shared.complete ||
        library.strips != shared.strips || library.error != shared.error ||
        library.bytes != shared.bytes) {
        std::fprintf(stderr, "library: begun %d complete %d strips %d \"%s\"\n", library.begun,
                     library.complete, library.strips, library.error.c_str());
        std::fprintf(stderr, "shared: begun %d complete %d strips %d \"%s\", planes %s\n",
                     shared.begun, shared.complete, shared.strips, shared.error.c_str(),
                     library.bytes == shared.bytes ? "same" : "differ");
        std::abort();
    }
    return 0;
}
