// Feeds arbitrary bytes through every walk of the JPEG stream utilities: the full parse
// with and without the identifier rewrite, the light walk and frame-size patch, the
// tables-only and rebuilt streams, table stripping and comparison, and the checks of tiles,
// strips and tables from their markers. A tile small enough to decode is also read as a
// copying run reads it before it copies it: what that check passes must decode, or the
// target aborts; held to a YCbCr level, what it passes must decode into planes. A stream
// given the standard Huffman tables it leaves undefined must decode as before, and one given
// the Adobe transform the library assumes for it must be read in the same colour space.
// Seeds: the files that tools/make_jpeg_seeds.py writes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "codecs/jpeg_recolour.h"
#include "codecs/jpeg_standard_huffman.h"
#include "codecs/jpeg_stream_info.h"
#include "codecs/jpeg_tile_check.h"
#include "codecs/jpeg_tile_decoder.h"
#include "core/imagecontainer.h"
#include "core/output.h"
#include "core/rawtile.h"
#include "core/stream.h"
#include "engine/copy_checks.h"

namespace {

bool samePixels(imageContainer* a, imageContainer* b) {
    if (a->getWidth() != b->getWidth() || a->getHeight() != b->getHeight() ||
        a->getType() != b->getType())
        return false;
    const uint8_t *pa = nullptr, *pb = nullptr;
    int sa = 0, sb = 0;
    a->lockConst(&pa, &sa);
    b->lockConst(&pb, &sb);
    const size_t row = size_t(a->getWidth()) * size_t(a->getChannels());
    bool same = pa && pb;
    for (int y = 0; same && y < a->getHeight(); ++y)
        same = std::memcmp(pa + ptrdiff_t(y) * sa, pb + ptrdiff_t(y) * sb, row) == 0;
    a->unlock();
    b->unlock();
    return same;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1u << 20)
        return 0;
    const uint32_t len = uint32_t(size);

    vd_jpeg_stream_info info;
    info.init();
    info.data = data;
    info.length = len;
    info.parse(false);
    if (info.valid) {
        vd_jpeg_stream_info copy(info);
        copy.guessColorFromIds();
        vd_jpeg_stream_info declared(info);
        declared.guessColorFromIds(true);
        copy.writeTablesStream();
        copy.rebuildStream(info.width + 1, info.height + 1, 3);
        copy.rebuildStream(7, 9, 4);
        (void)tablesMatchStream(info, data, len);
        (void)estimateJpegQualityFromTable(
            info.quantTables[0].empty() ? kJpegStdLuminanceQuant : info.quantTables[0].data());
    }

    // The standard Huffman tables written into a stream that uses them leave none to be
    // written in.
    std::vector<uint8_t> carried;
    const vd_huffman_tables tables = standardHuffmanTablesUsed(data, size, &carried);
    if (tables == vd_huffman_tables::standard &&
        standardHuffmanTablesUsed(carried.data(), carried.size()) != vd_huffman_tables::carried) {
        std::fputs("a stream given the standard Huffman tables still lacks some\n", stderr);
        std::abort();
    }

    vd_jpeg_stream_info light;
    light.init();
    light.scanMarkers(data, len);
    light.patchFrameSize(1234, 567);

    std::vector<uint8_t> dst(size);
    uint32_t written = 0;
    stripJpegTablesBytes(data, len, dst.data(), len, false, &written);
    stripJpegTablesBytes(data, len, dst.data(), len, true, &written);

    (void)jpegTablesFault(data, len);
    (void)jpegStripFrameFault(data, len, 64, 16, 8, true);
    vd_jpeg_sampling sampling;
    if (jpegFrameSampling(data, len, &sampling))
        (void)samplingText(sampling);
    vd_copied_tile_shape shape{64, 64, 64, 64, 3, {}};
    shape.sampling.components = 3;
    shape.sampling.h[0] = shape.sampling.v[0] = 2;
    shape.sampling.h[1] = shape.sampling.v[1] = shape.sampling.h[2] = shape.sampling.v[2] = 1;
    (void)copiedJpegTileFault(data, len, shape);
    vd_jpeg_table_digest digest;
    (void)jpegHeaderTables(data, len, &digest);
    vd_jpeg_header_coding coding;
    if (jpegHeaderCoding(data, len, &coding)) {
        vd_colour_space_memo spaces;
        (void)spaces.colourSpace(data, len, coding);
        // An Adobe transform the library assumes, named as it is read: the same colour space,
        // the same length.
        vd_ptr<vd_raw_tile> raw;
        if (createRawTile(&raw) && raw->allocate(len, 64, 64)) {
            std::memcpy(raw->getData(), data, len);
            raw->setType(kCompressionJpeg);
            vd_ptr<vd_raw_tile> named = raw;
            if (nameAssumedAdobeTransform(&named) &&
                (named->getSize() != len || jpegStreamColourSpace(named->getData(), len) !=
                                                jpegStreamColourSpace(data, len))) {
                std::fputs("a named Adobe transform changed the stream's colour space\n", stderr);
                std::abort();
            }
        }
    }
    // What a copy keeps of a stream ends with its end marker, inside the stream.
    const uint32_t streamEnd = jpegStreamEnd(data, len);
    if (streamEnd) {
        if (streamEnd > len || streamEnd < 4 || data[streamEnd - 2] != 0xFF ||
            data[streamEnd - 1] != 0xD9)
            __builtin_trap();
    }
    // Read as a tile whose source claims the bytes, its first ones put in front as a record's
    // table block is: the same bytes, cut where the walk over all of them ends.
    if (len > 0) {
        const uint32_t lead = data[0] % len;
        vd_jpeg_tile_source source;
        source.claimed = source.cap = len - lead;
        source.lead = data;
        source.leadLength = lead;
        source.read = [data, len, lead](uint64_t at, uint8_t* to, size_t n) {
            if (lead + at + n > len)
                return false;
            std::memcpy(to, data + lead + at, n);
            return true;
        };
        vd_ptr<vd_raw_tile> tile;
        const uint32_t kept = streamEnd ? streamEnd : len;
        if (!readJpegTileToItsEnd(source, &tile) || tile->getSize() != kept ||
            std::memcmp(tile->getData(), data, kept) != 0)
            __builtin_trap();
    }

    // A copying run reads tiles of its level's tile size only (larger frames would spend
    // the fuzzer's time on buffers), and of one or three components, whatever its check of
    // their codes says.
    vd_jpeg_stream_info frame;
    frame.init();
    frame.scanMarkers(data, len);
    if (frame.sofPosition != 0 && int64_t(frame.width) * frame.height <= 512 * 512 &&
        (frame.componentCount == 1 || frame.componentCount == 3)) {
        static vd_TIFFJPEGTileDecoder* decoder = createTIFFJPEGTileDecoder();
        vd_copied_tile_shape tile{frame.width, frame.height, frame.width, frame.height,
                                  frame.componentCount, {}};
        if (frame.componentCount == 1) {
            // A grey tile made colour on its coefficients, whatever it holds.
            vd_ptr<vd_stream> memory;
            std::string why;
            bool outOfRange = false;
            if (createMemoryWriteStream(0, &memory) == kStreamOk && memory &&
                !greyJpegAsColour(data, len, shape.sampling, false, nullptr, 0, memory.get(),
                                  &why, &outOfRange) &&
                outOfRange && why.rfind("it cannot be coded in colour (", 0) != 0) {
                std::fputs("a refusal for coefficients out of range says otherwise\n", stderr);
                std::abort();
            }
        }
        if (copiedTileFault(*decoder, data, len, tile).empty()) {
            // Decoded by a decoder of its own: one that decoded other inputs keeps their
            // tables, which would stand in for any the tile lacks.
            vd_ptr<vd_TIFFJPEGTileDecoder> fresh;
            fresh.attach(createTIFFJPEGTileDecoder());
            vd_ptr<imageContainer> pixels;
            pixels.attach(newImageContainer());
            if (!fresh->decodeRawTile(0, 0, -1, data, len, pixels.get())) {
                std::fputs("the copy check passed a tile that does not decode\n", stderr);
                std::abort();
            }
            // Given the standard tables it uses, it decodes to the same pixels.
            if (tables == vd_huffman_tables::standard) {
                vd_ptr<vd_TIFFJPEGTileDecoder> other;
                other.attach(createTIFFJPEGTileDecoder());
                vd_ptr<imageContainer> same;
                same.attach(newImageContainer());
                if (!other->decodeRawTile(0, 0, -1, carried.data(), uint32_t(carried.size()),
                                          same.get()) ||
                    !samePixels(pixels.get(), same.get())) {
                    std::fputs("a tile given the standard Huffman tables decodes otherwise\n",
                               stderr);
                    std::abort();
                }
            }
            // An LVX output pads such a tile out to the whole tile on its coefficients when
            // it is cut at its level's edge (or codes it again): what it pads decodes.
            vd_ptr<vd_raw_tile> raw, padded;
            if (createRawTile(&raw) && raw->allocate(len, frame.width, frame.height)) {
                std::memcpy(raw->getData(), data, len);
                raw->setType(7);
                const int whole = 8 * 16;
                if (fresh->padRawTile(raw, &padded, (frame.width + whole - 1) / whole * whole,
                                      (frame.height + whole - 1) / whole * whole) &&
                    !fresh->decodeRawTile(0, 0, -1, padded->getData(), padded->getSize(),
                                          pixels.get())) {
                    std::fputs("a tile padded on its coefficients does not decode\n", stderr);
                    std::abort();
                }
            }
        }
        // A tile refused by a 4:2:0 YCbCr level only for its coding is decoded and coded
        // again as the level's tiles are: it decodes.
        vd_copied_tile_shape level = tile;
        level.components = 3;
        level.sampling = shape.sampling;
        level.colourSpace = JCS_YCbCr;
        if (codedUnlikeItsLevel(*decoder, data, len, level)) {
            vd_ptr<vd_TIFFJPEGTileDecoder> fresh;
            fresh.attach(createTIFFJPEGTileDecoder());
            vd_ptr<imageContainer> pixels;
            pixels.attach(newImageContainer());
            if (!fresh->decodeRawTile(0, 0, -1, data, len, pixels.get())) {
                std::fputs("a tile to be coded again as its level's does not decode\n", stderr);
                std::abort();
            }
        }
        // Held to a YCbCr level, as a copy into our outputs holds it: what passes is a tile
        // every reader of ours decodes into Y, Cb and Cr planes.
        tile.colourSpace = JCS_YCbCr;
        if (frame.componentCount == 3 && copiedTileFault(*decoder, data, len, tile).empty()) {
            if (jpegStreamColourSpace(data, len) != JCS_YCbCr) {
                std::fputs("the copy check and the planning disagree on a tile's colours\n", stderr);
                std::abort();
            }
            vd_ptr<vd_TIFFJPEGTileDecoder> fresh;
            fresh.attach(createTIFFJPEGTileDecoder());
            vd_ptr<imageContainer> y, cb, cr;
            y.attach(newImageContainer());
            cb.attach(newImageContainer());
            cr.attach(newImageContainer());
            if (!fresh->decodeRawTilePlanes(0, 0, -1, data, len, y.get(), cb.get(), cr.get())) {
                std::fputs("the copy check passed a YCbCr tile that does not decode to planes\n",
                           stderr);
                std::abort();
            }
        }
    }
    return 0;
}
