// The body shared by the uncompressed-image fuzz targets: arbitrary bytes through a
// loader's header, whole image and strips. Every refusal must come back as a failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/imagecontainer.h"
#include "core/loader.h"
#include "core/stream.h"

template <typename Create>
int fuzzUncompressedLoader(const uint8_t* data, size_t size, Create create) {
    vd_ptr<vd_stream> stream;
    if (createMemoryStream(data ? data : reinterpret_cast<const uint8_t*>(""), size, &stream) !=
        kStreamOk)
        return 0;
    vd_ptr<vd_loader_base> loader;
    if (!create(stream.get(), &loader) || !loader)
        return 0;
    vd_ptr<vd_FileInfo> info;
    const bool parsed = loader->getFileInfo(&info);
    vd_size_pair frame;
    if (parsed)
        info->getImageSize(&frame);
    // Keep each run small: headers are what is being searched, not the libraries.
    if (!parsed || int64_t(frame.width) * frame.height > (1 << 20))
        return 0;
    vd_ptr<imageContainer> image;
    image.attach(newImageContainer());
    loader->loadImage(image.get(), kPixelRGB);
    loader->loadImage(image.get(), kPixelBGRA);
    vd_ptr<vd_stripLoader_base> strips;
    if (!loader->getStripLoader(&strips) || !strips)
        return 0;
    vd_size_pair stripSize;
    strips->getImageSize(&stripSize, 0);
    for (int type : {kPixelRGB, kPixelRGBA}) {
        int rows = 0;
        if (strips->beginRGB(0, 16, type))
            while (rows < stripSize.height && strips->readStripRGB(&rows, image.get())) {
            }
    }
    return 0;
}
