// Feeds arbitrary bytes to the LZW decoder at a few expected sizes (the first byte picks
// the size), undoing the predictor on what comes out, and checks that what decodes
// re-encodes to a stream that decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codecs/tiff_lzw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1u << 20)
        return 0;
    const size_t rowBytes = 3 * (1 + (data[0] & 0x3F));
    const size_t rows = 1 + (data[0] >> 6) * 40;
    const size_t n = rowBytes * rows;
    vd_lzw_coder coder;
    if (!coder.lzwDecoderInit(n))
        return 0;
    if (!coder.lzwDecodeTile(data + 1, size - 1, rows, rowBytes))
        return 0;
    const size_t produced = coder.decodedLength();
    if (produced > n)
        std::abort();
    vd_lzw_coder again;
    size_t bytes = 0;
    if (!again.lzwReserveBuffers(produced) ||
        !again.lzwEncodeAndPack(produced, coder.decodedBytes(), &bytes))
        std::abort();
    vd_lzw_coder back;
    if (!back.lzwDecoderInit(produced) ||
        !back.lzwDecodeTile(again.encodedBytes(), bytes, 1, produced) ||
        back.decodedLength() != produced ||
        std::memcmp(back.decodedBytes(), coder.decodedBytes(), produced) != 0)
        std::abort();
    for (size_t r = 0; r < rows; ++r)
        tiffPredictorDecode8(coder.decodedBytes() + r * rowBytes, rowBytes, 3);
    return 0;
}
