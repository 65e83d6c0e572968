// Feeds arbitrary bytes through the JPEG reader: header, whole image, whole-image planes,
// and RGB and plane strips. Every library error must come back as a failure. Seeds: the
// files that tools/make_jpeg_seeds.py writes.
#include <cstddef>
#include <cstdint>

#include "readers/jpeg/jpeg_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vd_ptr<vd_stream> stream;
    if (createMemoryStream(data ? data : reinterpret_cast<const uint8_t*>(""), size, &stream) !=
        kStreamOk)
        return 0;
    vd_ptr<vd_loader_base> loader;
    if (!createJPEGLoader(stream.get(), &loader))
        return 0;
    vd_ptr<vd_FileInfo> info;
    if (!loader->getFileInfo(&info))
        return 0;
    vd_size_pair frame;
    info->getImageSize(&frame);
    // Keep each run small: the library itself is not what is being searched.
    if (int64_t(frame.width) * frame.height > (1 << 20))
        return 0;
    vd_ptr<imageContainer> a, y, cb, cr;
    a.attach(newImageContainer());
    y.attach(newImageContainer());
    cb.attach(newImageContainer());
    cr.attach(newImageContainer());
    loader->loadImage(a.get(), kPixelRGB);
    loader->loadYCbCrPlanes(y.get(), cb.get(), cr.get());
    vd_ptr<vd_stripLoader_base> strips;
    if (!loader->getStripLoader(&strips))
        return 0;
    vd_size_pair stripSize;
    strips->getImageSize(&stripSize, 0);
    int rows = 0;
    if (strips->beginYCbCr(0, 16))
        while (rows < stripSize.height && strips->readStripYCbCr(&rows, y.get(), cb.get(), cr.get())) {
        }
    rows = 0;
    if (strips->beginRGB(0, 16, kPixelBGR))
        while (rows < stripSize.height && strips->readStripRGB(&rows, a.get())) {
        }
    return 0;
}
