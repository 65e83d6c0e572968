// The decoding side of the slide reader: pixel formats, decoded tiles, tile decoders and
// the associated images.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>

#include "codecs/jpeg_glue.h"
#include "codecs/jpeg_stream_info.h"
#include "codecs/image_savers.h"
#include "codecs/j2k_tile_check.h"
#include "codecs/j2k_tile_decoder.h"
#include "codecs/jpeg_tile_check.h"
#include "codecs/jpeg_tile_decoder.h"
#include "codecs/tiff_lzw.h"
#include "core/global.h"
#include "core/imagecontainer.h"
#include "core/output.h"
#include "platform/checked.h"
#include "readers/png/png_reader.h"
#include "readers/slide/slide_reader.h"

using vd_platform::checkedMul3;
namespace tag = vd_tiff_tag;
namespace comp = vd_slide_compression;

namespace {

// The TIFF Predictor tag. When a directory lacks it, the LZW readers below keep the default of 1.
constexpr uint16_t kTagPredictor = 317;

// Bytes per pixel of the samples an uncompressed or LZW tile holds for a pixel format.
int bytesPerPixel(int format) {
    // The default of 3 covers RGB and also every format not listed, YCbCr and unknown included.
    // For example, RGB48 gives 6, which `decodeLZWTile` divides by its 2-byte samples to get 3
    // samples a pixel.
    switch (format) {
    case kPixelGrey: return 1;
    case kPixelGrey16: return 2;
    case kPixelRGB48: return 6;
    case kPixelRGBA: return 4;
    default: return 3;
    }
}

// Samples of 16 bits stored in the file's byte order must be turned round when that is not
// the machine's.
bool wideSamplesNeedSwap(int format, bool littleEndianFile) {
    // Only the two 16-bit formats can need a swap. A little-endian file read on a big-endian
    // machine gives true; a little-endian file on a little-endian machine gives false. An 8-bit
    // format always gives false.
    const bool wide = format == kPixelGrey16 || format == kPixelRGB48;
    return wide && littleEndianFile != (std::endian::native == std::endian::little);
}

// What an associated image's directory claims, for the line that says why it is skipped.
std::string claimedSize(const vd_svs_ifdDir_read& dir) {
    // For a 1000 by 800 directory this gives "its directory claims 1000 x 800 pixels".
    // `stripsHoldImage` and `decodeDirectoryTiles` start their `skipAssociated` lines with it.
    return "its directory claims " + std::to_string(dir.getImageWidth()) + " x " +
           std::to_string(dir.getImageLength()) + " pixels";
}

// Compares with `comp::J2K` alone, the single code the level map keeps for J2K levels.
bool isJ2K(int compression) {
    return compression == comp::J2K;
}

// The part of the level tile x, y covers: the whole tile, less at the right and bottom edges.
vd_size_pair tileCover(const vd_svs_layerInfo& layer, int x, int y) {
    // Only the last column and the last row use the level's edge sizes. If a level's record gives
    // `tilesAcross` 4, `tileWidth` 256 and `lastColumnWidth` 232, then x 3 covers 232 pixels
    // across and x 0 to 2 cover 256.
    return {x == layer.tilesAcross - 1 ? layer.lastColumnWidth : layer.tileWidth,
            y == layer.tilesDown - 1 ? layer.lastRowHeight : layer.tileHeight};
}

}  // namespace

// The J2K decoder choice comes from the global object when there is one. Otherwise `j2kDecoder_`
// keeps its default. `makeJ2KDecoder` copies it into every J2K decoder it makes.
SVSTileLoader::SVSTileLoader(vd_stream* stream) : SVSRawTileLoader(stream) {
    vd_ptr<vd_global> global;
    if (getGlobal(&global) && global)
        j2kDecoder_ = global->getJ2KDecoder();
}

SVSTileLoader::~SVSTileLoader() = default;

// Gives `kPixelFormatUnknown` when no level matches. The entry's directory is stored const but its
// pixel format is read through `reader_`, hence the `const_cast` and the lock.
int SVSTileLoader::getPixelFormat(int level, vd_imageKey key) {
    const vd_svs_levelEntry* e = findLevel(level, key);
    if (!e)
        return kPixelFormatUnknown;
    std::lock_guard<std::recursive_mutex> lock(loaderLock_);
    return const_cast<vd_svs_ifdDir_read&>(e->dir).getPixelFormat(&reader_);
}

// Goes through every level in the order of `levels_` and returns the reason for the first level
// that cannot be decoded. An empty string means every level passed. JPEG, J2K and PNG levels
// always pass here. None and LZW levels are refused only when their directory reports YCbCr. Any
// other compression code is refused by its number.
std::string SVSTileLoader::undecodableReason() {
    for (const auto& [key, entry] : levels_) {
        switch (entry.info.compression) {
        case comp::None:
        case comp::LZW: {
            // Such tiles are copied sample for sample: YCbCr ones would need their chroma
            // placed and their colour turned into RGB.
            std::lock_guard<std::recursive_mutex> lock(loaderLock_);
            // The directory's pixel format is read through `reader_`, so it is read under
            // `loaderLock_`. The lock is taken once for each None or LZW level and released at the
            // end of that case.
            if (const_cast<vd_svs_ifdDir_read&>(entry.dir).getPixelFormat(&reader_) ==
                kPixelYCbCr)
                return "YCbCr tiles of compression " + std::to_string(entry.info.compression) +
                       " can't be decoded";
            break;
        }
        case comp::JPEG:
        case comp::J2K:
        case comp::PNG:
            break;
        default:
            return "tiles of compression " + std::to_string(entry.info.compression) +
                   " can't be decoded";
        }
    }
    return {};
}

// Sets `*final` to false first. It becomes true only when opening fails on a file that has a first
// directory and a tiled level, and `hasUnreadableLevel` says so. A file without a first directory,
// or without a tiled level, returns false with no reason, so other readers can try it. `*out` is
// set only on success. The local pointer adopts the created loader's reference and gives up its
// own on return.
bool openSVSTileLoaderForConversion(vd_stream* stream, vd_ptr<vd_tileloader_base>* out,
                                    std::string* why, bool* final) {
    if (final)
        *final = false;
    vd_ptr<SVSTileLoader> loader;
    loader.attach(createSVSTileLoader(stream));
    if (!out || !loader)
        return false;
    // The lambda always returns false, so each refusal can return it directly. Without a `why`
    // string the reason goes to the standard error stream instead.
    auto refuse = [why](const std::string& reason) {
        if (why)
            *why = reason;
        else
            std::fprintf(stderr, "Slide reader: %s\n", reason.c_str());
        return false;
    };
    if (!loader->open()) {
        // A damaged TIFF says why; a TIFF without tiles is simply not a slide, and other
        // readers take it.
        if (loader->header().firstOffset != 0 && !loader->hasNoTiledLevel()) {
            // Only this path can set `*final`; every other failure leaves it false.
            if (final)
                *final = loader->hasUnreadableLevel();
            return refuse(loader->refusal());
        }
        return false;
    }
    // A file that opens but holds tiles that cannot be decoded is refused with its reason here, so
    // no loader is handed out for it.
    const std::string undecodable = loader->undecodableReason();
    if (!undecodable.empty())
        return refuse(undecodable);
    *out = loader.get();
    return true;
}

// Looks only at the base record of the key, not at every level.
bool SVSTileLoader::hasJPEGorJ2KTiles(vd_imageKey key) {
    const int c = getBaseRecord(key).compression;
    return c == comp::JPEG || isJ2K(c);
}

// Pops a pooled decoder under `poolLock_`, or creates one when the pool is empty. Its setup
// happens outside the lock because no other caller can hold it once popped. The caller owns it
// until `returnDecoder`. The grid gets one entry for each level of the same scan and focal plane,
// in the iteration order of `levels_`.
vd_ptr<vd_TIFFJPEGTileDecoder> SVSTileLoader::takeDecoder(vd_imageKey key, int tileWidth,
                                                          int tileHeight) {
    vd_ptr<vd_TIFFJPEGTileDecoder> decoder;
    {
        std::lock_guard<std::mutex> lock(poolLock_);
        if (!pool_.empty()) {
            decoder = pool_.back();
            pool_.pop_back();
        }
    }
    if (!decoder)
        decoder.attach(createTIFFJPEGTileDecoder());
    if (!decoder)
        return decoder;
    int scan = 0, plane = 0;
    keyParts(key, &scan, &plane);
    decoder->tileWidth = tileWidth;
    decoder->tileHeight = tileHeight;
    // A pooled decoder still holds the grid of the key it last served. Without clearing, the
    // levels of two keys would be mixed.
    decoder->tileCounts.clear();
    decoder->edgeSizes.clear();
    for (const auto& [k, entry] : levels_) {
        if (k.scan != scan || k.focalPlane != plane)
            continue;
        decoder->tileCounts.push_back({entry.info.tilesAcross, entry.info.tilesDown});
        decoder->edgeSizes.push_back({entry.info.lastColumnWidth, entry.info.lastRowHeight});
    }
    return decoder;
}

// At most 64 decoders are kept. A null decoder, or one beyond that count, is simply released when
// the argument goes out of scope.
void SVSTileLoader::returnDecoder(vd_ptr<vd_TIFFJPEGTileDecoder> decoder) {
    std::lock_guard<std::mutex> lock(poolLock_);
    if (decoder && pool_.size() < 64)
        pool_.push_back(decoder);
}

// J2K levels get a new J2K decoder, and JPEG levels a new JPEG decoder. Any other base compression
// gives false and leaves `*out` untouched.
bool SVSTileLoader::createTileDecoder(vd_ptr<vd_tileDecoder_base>* out, vd_imageKey key) {
    if (!out)
        return false;
    const vd_svs_layerInfo& base = getBaseRecord(key);
    if (base.compression == comp::J2K) {
        vd_ptr<vd_TIFFJ2KTileDecoder> j2k = makeJ2KDecoder(key);
        if (!j2k)
            return false;
        *out = j2k.get();
        return true;
    }
    if (base.compression != comp::JPEG)
        return false;
    vd_ptr<vd_TIFFJPEGTileDecoder> fresh;
    fresh.attach(createTIFFJPEGTileDecoder());
    if (!fresh)
        return false;
    // Set up like the pooled ones, but never shared: each loader thread gets its own.
    vd_ptr<vd_TIFFJPEGTileDecoder> model = takeDecoder(key, base.tileWidth, base.tileHeight);
    // When no pooled decoder can be had, the new decoder is still handed out, with its defaults in
    // place of the level grid.
    if (model) {
        fresh->tileWidth = model->tileWidth;
        fresh->tileHeight = model->tileHeight;
        fresh->tileCounts = model->tileCounts;
        fresh->edgeSizes = model->edgeSizes;
        returnDecoder(model);
    }
    *out = fresh.get();
    return true;
}

// Always makes a new decoder; J2K decoders are never pooled. The grid is built as in
// `takeDecoder`, from the levels of the key's scan and focal plane. The compression is read from
// level 0's directory only.
vd_ptr<vd_TIFFJ2KTileDecoder> SVSTileLoader::makeJ2KDecoder(vd_imageKey key) {
    vd_ptr<vd_TIFFJ2KTileDecoder> decoder;
    decoder.attach(createTIFFJ2KTileDecoder());
    if (!decoder)
        return decoder;
    int scan = 0, plane = 0;
    keyParts(key, &scan, &plane);
    const vd_svs_layerInfo& base = getBaseRecord(key);
    decoder->decoderChoice = j2kDecoder_;
    decoder->tileWidth = base.tileWidth;
    decoder->tileHeight = base.tileHeight;
    for (const auto& [k, entry] : levels_) {
        if (k.scan != scan || k.focalPlane != plane)
            continue;
        decoder->tileCounts.push_back({entry.info.tilesAcross, entry.info.tilesDown});
        decoder->edgeSizes.push_back({entry.info.lastColumnWidth, entry.info.lastRowHeight});
        if (k.level == 0) {
            // 33005 tiles hold R, G, B; the level map keeps both codes as 33003.
            std::lock_guard<std::recursive_mutex> lock(loaderLock_);
            // This default makes a missing or unreadable Compression tag count as plain J2K. Only
            // a stored `J2KRGB` selects the RGB code.
            int32_t stored = comp::J2K;
            vd_svs_ifdItem_read& item =
                const_cast<vd_svs_ifdDir_read&>(entry.dir).findItem(tag::Compression);
            if (item.isValid())
                item.getLong(&stored);
            decoder->compression = stored == comp::J2KRGB ? comp::J2KRGB : comp::J2K;
        }
    }
    return decoder;
}

// The layout follows from the pixel format. RGB48 gives 2-byte samples and 6 / 2 = 3 samples; Grey
// gives 1 sample of 1 byte. Even an edge tile is decoded at the full tile size. A 256 by 256 RGB
// tile gives total = 256 * 256 * 3 = 196608 bytes. An overflowing total, a zero total or one above
// `UINT32_MAX` is refused, since `allocate` takes a `uint32_t`.
bool SVSTileLoader::decodeLZWTile(int x, int y, const vd_svs_levelEntry& entry,
                                  vd_svs_ifdDir_read& dir, const vd_raw_tile& stored,
                                  int pixelFormat, vd_ptr<vd_raw_tile>* out) {
    const vd_svs_layerInfo& info = entry.info;
    vd_lzw_layout layout;
    layout.sampleBytes = pixelFormat == kPixelGrey16 || pixelFormat == kPixelRGB48 ? 2 : 1;
    layout.samples = bytesPerPixel(pixelFormat) / layout.sampleBytes;
    layout.width = size_t(std::max(0, info.tileWidth));
    layout.rows = size_t(std::max(0, info.tileHeight));
    layout.swap = wideSamplesNeedSwap(pixelFormat, reader_.isLittleEndian());
    uint64_t total = 0;
    if (!checkedMul3(uint64_t(layout.width), uint64_t(layout.rows),
                     uint64_t(bytesPerPixel(pixelFormat)), &total) ||
        total > UINT32_MAX || total == 0)
        return false;
    auto fail = [&](const std::string& why) {
        std::fprintf(stderr, "Slide LZW tile %d,%d of level %d: %s\n", x, y, entry.info.level,
                     why.c_str());
        return false;
    };
    // A tile of separate planes is one stream a sample: that of the first sample, then those
    // stored a level's tile count further on each.
    std::vector<vd_ptr<vd_raw_tile>> planes;
    // The first stream is the stored tile itself. The later entries stay empty unless separate
    // planes fill them below.
    vd_lzw_stream streams[kMaxLzwStreams] = {{stored.getData(), stored.getSize()}};
    {
        // The lock covers the tag reads and the extra reads of the other samples' tiles, all of
        // which go through `reader_`.
        std::lock_guard<std::recursive_mutex> lock(loaderLock_);
        int32_t predictor = 1, planar = 1;
        vd_svs_ifdItem_read& p = dir.findItem(kTagPredictor);
        if (p.isValid())
            p.getLong(&predictor);
        vd_svs_ifdItem_read& pc = dir.findItem(tag::PlanarConfig);
        if (pc.isValid())
            pc.getLong(&planar);
        layout.predictor = predictor;
        layout.separatePlanes = planar == 2 && layout.samples > 1;
        // `perPlane` is the number of tiles in one plane. On a 4 by 3 level it is 12, and tile 1,2
        // has index 1 + 2 * 4 = 9. Sample 1 is then read at index 21 and sample 2 at index 33.
        const int64_t perPlane = int64_t(info.tilesAcross) * info.tilesDown;
        for (int s = 1; s < layout.streams(); ++s) {
            int64_t offset = 0;
            uint32_t count = 0;
            vd_ptr<vd_raw_tile> plane;
            if (!tileLocation(dir, int64_t(x) + int64_t(y) * info.tilesAcross + s * perPlane,
                              tag::TileOffsets, tag::TileByteCounts, &offset, &count) ||
                !readBytes(offset, count, comp::LZW, info.tileWidth, info.tileHeight, &plane))
                return fail("sample " + std::to_string(s) + " is not stored");
            streams[s] = {plane->getData(), plane->getSize()};
            // `planes` holds the extra tiles so that the data pointers in `streams` stay valid
            // until the decode is done.
            planes.push_back(plane);
        }
    }
    vd_lzw_tile_decoder decoder;
    std::string why;
    if (!decoder.decode(layout, streams, &why))
        return fail(why);
    vd_ptr<vd_raw_tile> tile;
    // The decoded pixels are in the machine's byte order. Marking the tile None tells `loadTile`
    // to copy it without a swap.
    if (!createRawTile(&tile) || !tile->allocate(uint32_t(total), info.tileWidth, info.tileHeight))
        return false;
    std::memcpy(tile->getData(), decoder.pixels(), size_t(total));
    tile->setType(comp::None);
    *out = tile;
    return true;
}

bool SVSTileLoader::completeJpegTile(const vd_svs_levelEntry& e, vd_ptr<vd_raw_tile>& stored,
                                     vd_ptr<vd_raw_tile>* out) {
    // With no level tables at all, the stored tile is handed on as it is. Its colour ids are
    // rewritten in its own buffer.
    if (tables_.empty()) {
        // Complete tiles get the colour their component ids imply, as merged ones do.
        guessColorIdsInPlace(stored->getData(), stored->getSize(), e.dir.declaresYCbCr());
        *out = stored;
        return true;
    }
    // A level whose `tablesIndex` is negative is merged with this empty table set. An index past
    // `tables_`, or one naming an empty entry, refuses the tile.
    static const std::vector<uint8_t> kNone;
    const int32_t index = e.info.tablesIndex;
    if (index >= 0 && (size_t(index) >= tables_.size() || tables_[size_t(index)].empty()))
        return false;
    int w = 0, h = 0;
    stored->getImageSize(&w, &h);
    return mergeTables(index >= 0 ? tables_[size_t(index)] : kNone, stored->getData(),
                       stored->getSize(), w, h, e.dir.declaresYCbCr(), out);
}

// Returns an empty string when nothing is found or nothing applies. That covers negative levels,
// the directory key, the NDPI flavour and a tile outside the level. The checks run in order: where
// the tile is stored, whether its bytes can be read, joining the tables, then the frame. Tiles
// that are not JPEG stop after the read.
std::string SVSTileLoader::tileFailure(int x, int y, int level, vd_imageKey key) {
    if (level < 0 || key == kImageKeyDirectory || flavour_ == kSlideNdpi)
        return {};
    const vd_svs_levelEntry* e = findLevel(level, key);
    if (!e || x < 0 || y < 0 || x >= e->info.tilesAcross || y >= e->info.tilesDown)
        return {};
    int64_t offset = 0;
    uint32_t count = 0;
    auto& dir = const_cast<vd_svs_ifdDir_read&>(e->dir);
    const std::string place =
        tileLocationFault(dir, int64_t(x) + int64_t(y) * e->info.tilesAcross, tag::TileOffsets,
                          tag::TileByteCounts, &offset, &count);
    if (!place.empty())
        return place;
    vd_ptr<vd_raw_tile> stored;
    if (!getStoredTile(x, y, level, key, &stored) || !stored)
        return "its bytes cannot be read from the file";
    if (e->info.compression != comp::JPEG)
        return {};
    vd_ptr<vd_raw_tile> complete;
    if (!completeJpegTile(*e, stored, &complete) || !complete)
        return "its level's JPEG tables cannot be joined to it";
    const vd_size_pair cover = tileCover(e->info, x, y);
    // The frame is judged against the level's tile size and against what this tile covers at the
    // edge.
    return jpegTileFrameFault(complete->getData(), complete->getSize(), e->info.tileWidth,
                              e->info.tileHeight, cover.width, cover.height);
}

// The order of checks matters. Structure queries and the directory key go to the diagnostic read.
// Label and macro go to their associated directory under `assocLock_`. Every other level must be
// in the level map, and NDPI files read their tiles their own way.
bool SVSTileLoader::getRawTile(int x, int y, int level, vd_imageKey key,
                               vd_ptr<vd_raw_tile>* out) {
    if (!out)
        return false;
    if (level == kLevelStructureQueryA || level == kLevelStructureQueryB ||
        key == kImageKeyDirectory)
        return diagnosticRead(x, y, level, key, out);
    if (level == kLevelLabel || level == kLevelMacro) {
        std::lock_guard<std::recursive_mutex> assoc(assocLock_);
        return readAssociatedImage(associatedDir(level), out);
    }
    const vd_svs_levelEntry* e = findLevel(level, key);
    if (!e)
        return false;
    if (flavour_ == kSlideNdpi)
        return getNDPITile(x, y, *e, out);
    vd_ptr<vd_raw_tile> stored;
    if (!getStoredTile(x, y, level, key, &stored))
        return false;
    auto& dir = const_cast<vd_svs_ifdDir_read&>(e->dir);
    switch (e->info.compression) {
    // These codes are handed on exactly as stored; no check is made on their content.
    case comp::None:
    case comp::PNG:
    case comp::Other:
        *out = stored;
        return true;
    case comp::J2K: {
        // Decoded whole and cut to the level's edge: the codestream must be its tile.
        const vd_svs_layerInfo& layer = e->info;
        const vd_size_pair cover = tileCover(layer, x, y);
        if (!j2kCodestreamIsTile(stored->getData(), stored->getSize(), layer.tileWidth,
                                 layer.tileHeight, cover.width, cover.height))
            return false;
        *out = stored;
        return true;
    }
    case comp::LZW: {
        // The pixel format fixes the LZW layout, and it is read through `reader_`, hence the lock.
        int format = kPixelFormatUnknown;
        {
            std::lock_guard<std::recursive_mutex> lock(loaderLock_);
            format = dir.getPixelFormat(&reader_);
        }
        return decodeLZWTile(x, y, *e, dir, *stored, format, out);
    }
    case comp::JPEG: {
        vd_ptr<vd_raw_tile> complete;
        if (!completeJpegTile(*e, stored, &complete))
            return false;
        // A raw tile goes on to be copied, cut and joined whole: its frame must be its tile.
        const vd_svs_layerInfo& layer = e->info;
        const vd_size_pair cover = tileCover(layer, x, y);
        if (!jpegFrameIsTile(complete->getData(), complete->getSize(), layer.tileWidth,
                             layer.tileHeight, cover.width, cover.height))
            return false;
        *out = complete;
        return true;
    }
    default:
        return false;
    }
}

// Falls back to the whole tile for non-JPEG levels, NDPI files, the directory key, negative levels
// and tiles outside the grid. It also falls back when the stored tile is no longer than
// `kRawTileHeadBytes`, or when the first bytes with the tables joined hold no scan header.
bool SVSTileLoader::getRawTileHead(int x, int y, int level, vd_imageKey key,
                                   vd_ptr<vd_raw_tile>* out) {
    const vd_svs_levelEntry* e = out && level >= 0 && key != kImageKeyDirectory &&
                                         flavour_ != kSlideNdpi
                                     ? findLevel(level, key)
                                     : nullptr;
    if (!e || e->info.compression != comp::JPEG || x < 0 || y < 0 ||
        x >= e->info.tilesAcross || y >= e->info.tilesDown)
        return getRawTile(x, y, level, key, out);
    // The stored tile's first bytes with the level's tables joined; the whole tile where its
    // scan header lies further in.
    int64_t offset = 0;
    uint32_t count = 0;
    auto& dir = const_cast<vd_svs_ifdDir_read&>(e->dir);
    vd_ptr<vd_raw_tile> stored, head;
    vd_jpeg_header_coding coding;
    if (tileLocation(dir, int64_t(x) + int64_t(y) * e->info.tilesAcross, tag::TileOffsets,
                     tag::TileByteCounts, &offset, &count) &&
        count > kRawTileHeadBytes &&
        readBytes(offset, kRawTileHeadBytes, e->info.compression,
                  getBaseRecord(key).tileWidth, getBaseRecord(key).tileHeight, &stored) &&
        completeJpegTile(*e, stored, &head) && head &&
        jpegHeaderCoding(head->getData(), head->getSize(), &coding) && coding.scan) {
        *out = head;
        return true;
    }
    return getRawTile(x, y, level, key, out);
}

// Negative levels from `kLevelMacro` up go to the associated images. `associatedDir` gives null
// for anything but thumbnail, label and macro, and `loadAssociatedImage` refuses null. The final
// conversion to `pixelType` runs only after the None, LZW, JPEG and J2K cases.
bool SVSTileLoader::loadTile(int x, int y, int level, vd_imageKey key, imageContainer* dst,
                             int pixelType) {
    if (!dst)
        return false;
    if (level < 0) {
        if (level < kLevelMacro)
            return false;
        return loadAssociatedImage(associatedDir(level), dst, pixelType);
    }
    const vd_svs_levelEntry* e = findLevel(level, key);
    if (!e || e->dir.getItems().empty())
        return false;
    const vd_svs_layerInfo& info = e->info;
    if (x < 0 || y < 0 || x >= info.tilesAcross || y >= info.tilesDown)
        return false;
    int format = getPixelFormat(level, key);
    // From here a YCbCr level is treated as RGB: the copy path creates an RGB destination and
    // copies 3 bytes a pixel.
    if (format == kPixelYCbCr)
        format = kPixelRGB;
    // These are the same sizes `tileCover` gives: the edge sizes only in the last column and row.
    const int w = x == info.tilesAcross - 1 ? info.lastColumnWidth : info.tileWidth;
    const int h = y == info.tilesDown - 1 ? info.lastRowHeight : info.tileHeight;

    switch (info.compression) {
    case comp::None:
    case comp::LZW: {
        if (format == kPixelFormatUnknown || !dst->create(format, w, h, false))
            return false;
        vd_ptr<vd_raw_tile> tile;
        if (!getRawTile(x, y, level, key, &tile))
            return false;
        const size_t bpp = size_t(bytesPerPixel(format));
        // Stored rows are a full tile wide even at the edge. For a 256-wide RGB tile covering 100
        // pixels, `sourceRow` is 768 and `copy` below is 300. The size check needs `sourceRow`
        // times only the covered rows.
        const size_t sourceRow = size_t(info.tileWidth) * bpp;
        // Stored bytes come from the file: a short tile is refused, never read past.
        if (uint64_t(tile->getSize()) < uint64_t(sourceRow) * size_t(h))
            return false;
        uint8_t* data = nullptr;
        int step = 0;
        dst->lock(&data, &step);
        if (!data) {
            dst->unlock();
            return false;
        }
        const size_t copy = std::min(size_t(w) * bpp, sourceRow);
        // LZW tiles come decoded in the machine's order; stored ones are in the file's.
        const bool swap = info.compression == comp::None &&
                          wideSamplesNeedSwap(format, reader_.isLittleEndian());
        // Each destination row starts `step` bytes after the last, and each source row `sourceRow`
        // bytes after the last.
        for (int r = 0; r < h; ++r) {
            uint8_t* row = data + size_t(r) * size_t(step);
            std::memcpy(row, tile->getData() + size_t(r) * sourceRow, copy);
            if (swap)
                swapSamples16(row, copy);
        }
        dst->unlock();
        break;
    }
    case comp::JPEG: {
        vd_ptr<vd_raw_tile> tile;
        if (!getRawTile(x, y, level, key, &tile))
            return false;
        // The level's own tile size: a frame larger than it fails, and edge tiles are cut.
        vd_ptr<vd_TIFFJPEGTileDecoder> decoder = takeDecoder(key, info.tileWidth, info.tileHeight);
        // Without a decoder the tile read above is dropped and the load fails.
        if (!decoder)
            return false;
        // The decoder is handed back to the pool whether or not the decode succeeded, before the
        // result is looked at.
        const bool ok = decoder->decodeRawTile(x, y, level, tile->getData(), tile->getSize(), dst);
        returnDecoder(decoder);
        if (!ok)
            return false;
        break;
    }
    case comp::J2K: {
        vd_ptr<vd_raw_tile> tile;
        // A new J2K decoder for every tile; the tile is read only once the decoder exists.
        vd_ptr<vd_TIFFJ2KTileDecoder> decoder = makeJ2KDecoder(key);
        if (!decoder || !getRawTile(x, y, level, key, &tile) ||
            !decoder->decodeRawTile(x, y, level, tile->getData(), tile->getSize(), dst))
            return false;
        break;
    }
    case comp::PNG: {
        // Cut to the level's edge like every other tile: a stored edge tile is padded.
        vd_ptr<vd_raw_tile> tile;
        // PNG returns here and skips the final conversion, because `decodePNG` already loads at
        // `pixelType`. The crop runs only when the decoded picture is wider or taller than the
        // cover.
        return getRawTile(x, y, level, key, &tile) && decodePNG(*tile, dst, pixelType) &&
               (dst->getWidth() <= w && dst->getHeight() <= h
                    ? true
                    : dst->crop(std::min(w, dst->getWidth()), std::min(h, dst->getHeight())));
    }
    default:
        // Other codes are copied only, never decoded.
        return false;
    }
    // No conversion is made when the decoder already produced the asked type.
    if (dst->getType() == pixelType)
        return true;
    return dst->convertToType(pixelType);
}

// Only a level with a `tablesIndex` of at least 0 has tables to give. The returned tile holds the
// raw `JPEGTables` bytes marked JPEG. The 256 by 256 size given to `allocate` is fixed and does
// not come from the bytes.
bool SVSTileLoader::getLevelTables(int level, vd_imageKey key, vd_ptr<vd_raw_tile>* out) {
    const vd_svs_levelEntry* e = findLevel(level, key);
    if (!out || !e || e->info.tablesIndex < 0)
        return false;
    std::lock_guard<std::recursive_mutex> lock(loaderLock_);
    auto& dir = const_cast<vd_svs_ifdDir_read&>(e->dir);
    vd_svs_ifdItem_read& item = dir.findItem(tag::JPEGTables);
    if (!item.isValid())
        return false;
    const std::vector<uint8_t>& bytes = item.getData(&reader_);
    vd_ptr<vd_raw_tile> tile;
    if (bytes.empty() || !createRawTile(&tile) ||
        !tile->allocate(uint32_t(bytes.size()), 256, 256))
        return false;
    std::memcpy(tile->getData(), bytes.data(), bytes.size());
    tile->setType(comp::JPEG);
    *out = tile;
    return true;
}

// `createMemoryStream` signals success with 0. The PNG loader then decodes straight into `dst` at
// the asked pixel type.
bool SVSTileLoader::decodePNG(const vd_raw_tile& tile, imageContainer* dst, int pixelType) {
    vd_ptr<vd_stream> stream;
    vd_ptr<vd_loader_base> png;
    return createMemoryStream(tile.getData(), tile.getSize(), &stream) == 0 &&
           createPNGLoader(stream.get(), &png) && png->loadImage(dst, pixelType);
}

// ---------------------------------------------------------------------------------------
// Associated images

vd_svs_ifdDir_read* SVSTileLoader::associatedDir(int level) {
    // A kind whose presence flag is unset gives null, and every caller treats null as failure.
    switch (level) {
    case kLevelThumbnail: return hasThumbnail_ ? &thumbnailDir_ : nullptr;
    case kLevelLabel: return hasLabel_ ? &labelDir_ : nullptr;
    case kLevelMacro: return hasMacro_ ? &macroDir_ : nullptr;
    default: return nullptr;
    }
}

bool SVSTileLoader::getThumbnail(vd_ptr<vd_raw_tile>* out, bool keep) {
    if (!out)
        return false;
    std::lock_guard<std::recursive_mutex> assoc(assocLock_);
    return readAssociatedImage(associatedDir(kLevelThumbnail), out);
}

// Only tiled JPEG directories, and only a tile inside their grid. A directory without `JPEGTables`
// gives the stored tile unchanged; otherwise the tables are merged into it.
bool SVSTileLoader::readDirectoryTile(int x, int y, vd_svs_ifdDir_read& dir,
                                      vd_ptr<vd_raw_tile>* out) {
    std::lock_guard<std::recursive_mutex> lock(loaderLock_);
    if (!dir.isTiled() || x < 0 || y < 0 || x >= dir.getTilesAcross() || y >= dir.getTilesDown() ||
        compressionOf(dir) != comp::JPEG)
        return false;
    int64_t offset = 0;
    uint32_t count = 0;
    vd_ptr<vd_raw_tile> stored;
    if (!tileLocation(dir, int64_t(x) + int64_t(y) * dir.getTilesAcross(), tag::TileOffsets,
                      tag::TileByteCounts, &offset, &count) ||
        !readBytes(offset, count, comp::JPEG, dir.getTileWidth(), dir.getTileLength(), &stored))
        return false;
    vd_svs_ifdItem_read& tables = dir.findItem(tag::JPEGTables);
    if (!tables.isValid()) {
        *out = stored;
        return true;
    }
    return mergeTables(tables.getData(&reader_), stored->getData(), stored->getSize(),
                       dir.getTileWidth(), dir.getTileLength(), dir.declaresYCbCr(), out);
}

// Reads one strip of an associated directory. Uncompressed strips come back as stored. LZW strips
// are decoded to 3-byte RGB rows. JPEG strips get the directory's tables merged when it has them.
// Any other code gives false.
bool SVSTileLoader::readDirectoryStrip(vd_svs_ifdDir_read& dir, int64_t strip,
                                       vd_ptr<vd_raw_tile>* out) {
    std::lock_guard<std::recursive_mutex> lock(loaderLock_);
    int64_t offset = 0;
    uint32_t count = 0;
    vd_ptr<vd_raw_tile> stored;
    const int32_t c = compressionOf(dir);
    if (!tileLocation(dir, strip, tag::StripOffsets, tag::StripByteCounts, &offset, &count) ||
        !readBytes(offset, count, c == comp::JPEG ? comp::JPEG : comp::None, 1, 1, &stored))
        return false;
    if (c == comp::None) {
        *out = stored;
        return true;
    }
    if (c == comp::LZW) {
        int32_t rows = dir.getImageLength();
        vd_svs_ifdItem_read& rps = dir.findItem(tag::RowsPerStrip);
        int32_t perStrip = 0;
        // The row count of an LZW strip. For 1000 rows at 64 per strip there are (1000 + 63) / 64
        // = 16 strips. Strip 15 holds 1000 % 64 = 40 rows and the others 64. A `RowsPerStrip` that
        // is missing, not positive or at least the image height leaves the whole image as one
        // strip.
        if (rps.isValid() && rps.getLong(&perStrip) && perStrip > 0 && perStrip < rows) {
            const int64_t strips = (int64_t(rows) + perStrip - 1) / perStrip;
            rows = strip + 1 == strips && rows % perStrip ? rows % perStrip : perStrip;
        }
        uint64_t total = 0;
        if (rows <= 0 || dir.getImageWidth() <= 0 ||
            !checkedMul3(uint64_t(dir.getImageWidth()), uint64_t(rows), uint64_t(3), &total) ||
            total > UINT32_MAX)
            return false;
        vd_lzw_layout layout;
        layout.width = size_t(dir.getImageWidth());
        layout.rows = size_t(rows);
        layout.samples = 3;
        int32_t predictor = 1;
        vd_svs_ifdItem_read& p = dir.findItem(kTagPredictor);
        if (p.isValid())
            p.getLong(&predictor);
        layout.predictor = predictor;
        const vd_lzw_stream stream{stored->getData(), stored->getSize()};
        vd_lzw_tile_decoder decoder;
        std::string why;
        // A strip that does not decode puts a line in the log through `skipAssociated` before the
        // image is given up.
        if (!decoder.decode(layout, &stream, &why)) {
            skipAssociated(dir, "strip " + std::to_string(strip) + ": " + why);
            return false;
        }
        vd_ptr<vd_raw_tile> tile;
        if (!createRawTile(&tile) || !tile->allocate(uint32_t(total), dir.getImageWidth(), rows))
            return false;
        std::memcpy(tile->getData(), decoder.pixels(), size_t(total));
        tile->setType(comp::None);
        *out = tile;
        return true;
    }
    if (c == comp::JPEG) {
        vd_svs_ifdItem_read& tables = dir.findItem(tag::JPEGTables);
        if (!tables.isValid()) {
            *out = stored;
            return true;
        }
        return mergeTables(tables.getData(&reader_), stored->getData(), stored->getSize(), 1, 1,
                           dir.declaresYCbCr(), out);
    }
    return false;
}

// A tiled directory of one tile is that tile; several tiles are joined only for Leica JPEG.
// Stripped directories have their uncompressed or LZW strips laid end to end as packed RGB. JPEG
// strips are used directly when there is one, and joined when there are more. Each result is
// marked with the compression it holds.
bool SVSTileLoader::readAssociatedImage(vd_svs_ifdDir_read* dir, vd_ptr<vd_raw_tile>* out) {
    if (!dir || !out || dir->getItems().empty())
        return false;
    std::lock_guard<std::recursive_mutex> lock(loaderLock_);
    const int32_t c = compressionOf(*dir);
    if (dir->isTiled()) {
        if (dir->getTilesAcross() == 1 && dir->getTilesDown() == 1) {
            if (!readDirectoryTile(0, 0, *dir, out))
                return false;
            (*out)->setType(c);
            return true;
        }
        if (c != comp::JPEG || flavour_ != kSlideLeica)
            return false;
        // A Leica macro image of several tiles: decoded, joined and encoded as one JPEG.
        imageContainer picture;
        vd_ptr<vd_stream> sink;
        vd_ptr<vd_saver_base> saver;
        constexpr int kJoinedQuality = 75;
        if (!decodeDirectoryTiles(*dir, &picture) || createMemoryWriteStream(4096, &sink) != 0 ||
            !createJPEGSaver(sink.get(), &saver) ||
            !saver->saveImage(&picture, kJoinedQuality, kSubsamplingUnknown))
            return false;
        // The joined picture is encoded again at quality 75, so the result is one JPEG stream of
        // the whole picture's size.
        return streamToRawTile(sink.get(), out, picture.getWidth(), picture.getHeight());
    }
    vd_svs_ifdItem_read& offsets = dir->findItem(tag::StripOffsets);
    if (!offsets.isValid())
        return false;
    offsets.getData(&reader_);
    const int64_t strips = offsets.getCount();
    if (strips <= 0)
        return false;
    // Uncompressed and LZW strips are copied as RGB bytes, so a YCbCr directory is skipped with a
    // line in the log.
    if (c == comp::None || c == comp::LZW) {
        if (dir->getPixelFormat(&reader_) == kPixelYCbCr) {
            skipAssociated(*dir, "its YCbCr strips of compression " + std::to_string(c) +
                                     " can't be decoded");
            return false;
        }
        uint64_t total = 0;
        // The claimed image must be `width * height * 3` bytes. That size must not overflow, be
        // zero or exceed `UINT32_MAX`, and the strips' stored bytes must be able to hold it before
        // anything is allocated.
        if (!checkedMul3(uint64_t(std::max(0, dir->getImageWidth())),
                         uint64_t(std::max(0, dir->getImageLength())), uint64_t(3), &total) ||
            total == 0 || total > UINT32_MAX || !stripsHoldImage(*dir, c, strips, total))
            return false;
        vd_ptr<vd_raw_tile> image;
        if (!createRawTile(&image) ||
            !image->allocate(uint32_t(total), dir->getImageWidth(), dir->getImageLength()))
            return false;
        uint64_t filled = 0;
        // Strips are appended in order until the image is full, and the last strip is cut to what
        // remains. With a total of 3000 and strips of 1200, the strips give 1200, 1200 and 600
        // bytes.
        for (int64_t s = 0; s < strips && filled < total; ++s) {
            vd_ptr<vd_raw_tile> strip;
            if (!readDirectoryStrip(*dir, s, &strip))
                return false;
            const uint64_t n = std::min<uint64_t>(strip->getSize(), total - filled);
            std::memcpy(image->getData() + filled, strip->getData(), size_t(n));
            filled += n;
        }
        image->setType(comp::None);
        *out = image;
        return true;
    }
    if (c == comp::JPEG) {
        if (strips == 1) {
            if (!readDirectoryStrip(*dir, 0, out))
                return false;
            (*out)->setType(comp::JPEG);
            return true;
        }
        return joinJpegStrips(*dir, out);
    }
    return false;
}

// The size a directory claims is checked against the bytes its strips hold before anything
// of that size is allocated or decoded: uncompressed strips hold every byte, and an LZW code
// (9 bits at least) gives at most one table entry's string (4096 bytes). A directory that
// claims more is skipped, with a line in the log.
bool SVSTileLoader::stripsHoldImage(vd_svs_ifdDir_read& dir, int32_t compression,
                                    int64_t strips, uint64_t imageBytes) {
    // Integer arithmetic gives 4096 * 8 / 9 = 3640 bytes at most for each stored byte. For
    // example, 100 stored LZW bytes allow up to 364000 image bytes. 100 uncompressed bytes cannot
    // hold a 10 by 10 RGB image of 300 bytes.
    constexpr uint64_t kMaxLzwBytesPerStoredByte = 4096 * 8 / 9;
    uint64_t stored = 0;
    // Counting stops once the stored bytes reach the image's size. A strip whose location cannot
    // be read counts as 0 bytes.
    for (int64_t s = 0; s < strips && stored < imageBytes; ++s) {
        int64_t offset = 0;
        uint32_t count = 0;
        if (tileLocation(dir, s, tag::StripOffsets, tag::StripByteCounts, &offset, &count))
            stored += count;
    }
    const uint64_t most = compression == comp::LZW ? stored * kMaxLzwBytesPerStoredByte : stored;
    if (imageBytes <= most)
        return true;
    skipAssociated(dir, claimedSize(dir) + ", more than its " + std::to_string(stored) +
                            " stored bytes hold");
    return false;
}

// The name comes from which member directory was passed, so any directory other than label and
// macro is called thumbnail. The line goes to the log at level 1, or to the standard error stream
// when there is no log.
void SVSTileLoader::skipAssociated(vd_svs_ifdDir_read& dir, const std::string& why) {
    const char* name = &dir == &labelDir_   ? "label"
                       : &dir == &macroDir_ ? "macro"
                                            : "thumbnail";
    const std::string line = "Slide " + std::string(name) + " image skipped: " + why + "\n";
    if (log_)
        log_->log(1, line.c_str());
    else
        std::fputs(line.c_str(), stderr);
}

// Every JPEG tile of an associated directory decoded side by side into one picture, cut to
// the image size.
bool SVSTileLoader::decodeDirectoryTiles(vd_svs_ifdDir_read& dir, imageContainer* dst) {
    // The size check uses the whole tile grid, not the image size. For example, 3 by 2 tiles of
    // 256 pixels need a 768 by 512 RGB picture. With an image of 700 by 500, that picture is cut
    // to 700 by 500 at the end.
    const int tw = dir.getTileWidth(), th = dir.getTileLength();
    uint64_t bytes = 0;
    if (tw <= 0 || th <= 0 ||
        !checkedMul3(uint64_t(dir.getTilesAcross()) * uint64_t(tw),
                     uint64_t(dir.getTilesDown()) * uint64_t(th), uint64_t(3), &bytes) ||
        bytes > vd_platform::kMaxFileDrivenAllocation)
        return false;
    // Every tile must be stored before a picture of them all is made: a directory claiming
    // more tiles than it holds is skipped, not allocated.
    const int64_t tiles = int64_t(dir.getTilesAcross()) * dir.getTilesDown();
    for (int64_t i = 0; i < tiles; ++i) {
        int64_t offset = 0;
        uint32_t count = 0;
        if (!tileLocation(dir, i, tag::TileOffsets, tag::TileByteCounts, &offset, &count)) {
            skipAssociated(dir, claimedSize(dir) + ", tile " + std::to_string(i) + " of " +
                                    std::to_string(tiles) + " is not stored");
            return false;
        }
    }
    if (!dst->create(kPixelRGB, dir.getTilesAcross() * tw, dir.getTilesDown() * th, false))
        return false;
    vd_ptr<vd_TIFFJPEGTileDecoder> decoder;
    decoder.attach(createTIFFJPEGTileDecoder());
    if (!decoder)
        return false;
    // No frame larger than the directory's tile; nothing is cut (no level grid).
    decoder->tileWidth = tw;
    // The decoder gets no level grid, so decoding passes level -1 and no edge tile is cut.
    decoder->tileHeight = th;
    imageContainer piece;
    // Each tile lands at its grid position, `tx * tw` across and `ty * th` down. A piece larger
    // than a tile is copied only up to the tile size.
    for (int ty = 0; ty < dir.getTilesDown(); ++ty)
        for (int tx = 0; tx < dir.getTilesAcross(); ++tx) {
            vd_ptr<vd_raw_tile> tile;
            if (!readDirectoryTile(tx, ty, dir, &tile) ||
                !decoder->decodeRawTile(tx, ty, -1, tile->getData(), tile->getSize(), &piece) ||
                !dst->copyRegionFrom(&piece, 0, 0, tx * tw, ty * th, std::min(piece.getWidth(), tw),
                                     std::min(piece.getHeight(), th)))
                return false;
        }
    return dst->crop(std::min(dir.getImageWidth(), dst->getWidth()),
                     std::min(dir.getImageLength(), dst->getHeight()));
}

// Tiled JPEG directories of Leica and IScan files are decoded tile by tile straight into `dst`.
// Everything else is read as one raw tile and decoded by type: uncompressed rows are copied, JPEG
// is decoded, PNG goes straight into `dst`. The copied or decoded picture is converted and cloned
// into `dst`.
bool SVSTileLoader::loadAssociatedImage(vd_svs_ifdDir_read* dir, imageContainer* dst,
                                        int pixelType) {
    if (!dir || !dst)
        return false;
    std::lock_guard<std::recursive_mutex> assoc(assocLock_);
    const int32_t c = compressionOf(*dir);
    if (c == comp::JPEG && dir->isTiled() &&
        (flavour_ == kSlideLeica || flavour_ == kSlideIScan)) {
        return decodeDirectoryTiles(*dir, dst) &&
               (dst->getType() == pixelType || dst->convertToType(pixelType));
    }
    vd_ptr<vd_raw_tile> raw;
    if (!readAssociatedImage(dir, &raw))
        return false;
    imageContainer work;
    if (raw->getType() == comp::None) {
        const int w = dir->getImageWidth(), h = dir->getImageLength();
        if (!work.create(kPixelRGB, w, h, false) ||
            uint64_t(raw->getSize()) < uint64_t(w) * uint64_t(h) * 3)
            return false;
        uint8_t* data = nullptr;
        int step = 0;
        work.lock(&data, &step);
        // When `lock` gives no data the loop does not run, and the check after `unlock` fails the
        // load.
        for (int r = 0; data && r < h; ++r)
            std::memcpy(data + size_t(r) * size_t(step), raw->getData() + size_t(r) * size_t(w) * 3,
                        size_t(w) * 3);
        work.unlock();
        if (!data)
            return false;
    } else if (raw->getType() == comp::JPEG) {
        vd_ptr<vd_TIFFJPEGTileDecoder> decoder;
        decoder.attach(createTIFFJPEGTileDecoder());
        if (!decoder || !decoder->decodeRawTile(0, 0, -1, raw->getData(), raw->getSize(), &work))
            return false;
    } else if (raw->getType() == comp::PNG) {
        return decodePNG(*raw, dst, pixelType);
    } else {
        return false;
    }
    if (work.getType() != pixelType && !work.convertToType(pixelType))
        return false;
    // `dst` is written only after the decode and the conversion have both succeeded.
    return dst->cloneFrom(&work, false);
}

// Strips of one JPEG image stacked in the DCT domain: the result is one stream with the
// first strip's tables whose blocks are every strip's blocks, top to bottom.
bool SVSTileLoader::joinJpegStrips(vd_svs_ifdDir_read& dir, vd_ptr<vd_raw_tile>* out) {
    // Reads every strip, then has libjpeg decode each one only as far as its coefficient arrays.
    // Every strip must match the first in component count, width and sampling factors. A
    // compressor then takes the first strip's critical parameters and the summed height, and gets
    // one block array for each component. The strips' block rows are copied into those arrays top
    // to bottom before the stream is finished into a memory sink.
    vd_svs_ifdItem_read& offsets = dir.findItem(tag::StripOffsets);
    const int64_t strips = offsets.getCount();
    // A single strip is read directly by the caller. More than 65536 strips are refused before
    // anything is allocated for them.
    if (strips <= 1 || strips > 65536)
        return false;
    std::vector<vd_ptr<vd_raw_tile>> parts;
    for (int64_t s = 0; s < strips; ++s) {
        vd_ptr<vd_raw_tile> strip;
        if (!readDirectoryStrip(dir, s, &strip))
            return false;
        parts.push_back(strip);
    }
    std::vector<vd_jpeg_decompress> decs(static_cast<size_t>(strips));
    std::vector<vd_ptr<vd_stream>> streams(static_cast<size_t>(strips));
    std::vector<jvirt_barray_ptr*> coefs(static_cast<size_t>(strips), nullptr);
    bool ok = true;
    uint64_t totalHeight = 0;
    for (size_t s = 0; ok && s < decs.size(); ++s) {
        ok = jpegCreateDecompress(&decs[s]) &&
             createMemoryStream(parts[s]->getData(), parts[s]->getSize(), &streams[s]) == 0;
        if (!ok)
            break;
        j_decompress_ptr c = &decs[s].cinfo;
        vd_stream* st = streams[s].get();
        jvirt_barray_ptr** slot = &coefs[s];
        // A false from `jpegRun` ends the join. Strips read before it are still destroyed at the
        // end.
        ok = jpegRun(&decs[s], [c, st, slot] {
            jpegStreamSrc(c, st);
            jpeg_read_header(c, TRUE);
            *slot = jpeg_read_coefficients(c);
        });
        if (ok) {
            const jpeg_decompress_struct& first = decs[0].cinfo;
            // Every strip is compared with the first. A different width, component count or
            // sampling factor would leave the blocks out of line.
            ok = c->num_components == first.num_components &&
                 c->image_width == first.image_width;
            for (int i = 0; ok && i < c->num_components; ++i)
                ok = c->comp_info[i].h_samp_factor == first.comp_info[i].h_samp_factor &&
                     c->comp_info[i].v_samp_factor == first.comp_info[i].v_samp_factor;
            // `totalHeight` is counted in pixels; the block rows for each component are summed
            // separately below.
            totalHeight += c->image_height;
        }
    }
    // 65500 is libjpeg's largest image dimension, so a taller joined image is refused before the
    // compressor is set up.
    ok = ok && totalHeight > 0 && totalHeight <= 65500;
    vd_ptr<vd_stream> sink;
    vd_jpeg_compress enc;
    jvirt_barray_ptr* dstCoefs = nullptr;
    ok = ok && createMemoryWriteStream(4096, &sink) == 0 && jpegCreateCompress(&enc);
    if (ok) {
        j_compress_ptr e = &enc.cinfo;
        j_decompress_ptr first = &decs[0].cinfo;
        const JDIMENSION height = JDIMENSION(totalHeight);
        const int n = first->num_components;
        jvirt_barray_ptr** slot = &dstCoefs;
        vd_stream* st = sink.get();
        const int maxV = first->max_v_samp_factor;
        // Block rows of each component: the sum over the strips, each rounded to the
        // component's sampling factor.
        std::vector<JDIMENSION> rows(size_t(n), 0);
        for (size_t s = 0; s < decs.size(); ++s)
            for (int i = 0; i < n; ++i) {
                const jpeg_component_info& ci = decs[s].cinfo.comp_info[i];
                const JDIMENSION v = JDIMENSION(ci.v_samp_factor);
                // Each strip's block rows are rounded up to a multiple of the vertical sampling
                // factor. A component with factor 2 and 5 block rows takes (5 + 1) / 2 * 2 = 6
                // rows.
                rows[size_t(i)] += (ci.height_in_blocks + v - 1) / v * v;
            }
        JDIMENSION* rowsPtr = rows.data();
        ok = jpegRun(&enc, [e, first, height, n, slot, st, rowsPtr, maxV] {
            jpegStreamDest(e, st);
            // The first strip's tables, components and sampling become the output's. Only the
            // height is then set to the sum of the strips.
            jpeg_copy_critical_parameters(first, e);
            e->image_height = height;
            jvirt_barray_ptr* arrays = static_cast<jvirt_barray_ptr*>((*e->mem->alloc_small)(
                reinterpret_cast<j_common_ptr>(e), JPOOL_IMAGE, sizeof(jvirt_barray_ptr) * n));
            for (int i = 0; i < n; ++i) {
                const jpeg_component_info& ci = first->comp_info[i];
                // The width in blocks is rounded up to the horizontal sampling factor in the same
                // way as the rows.
                const JDIMENSION wide =
                    (ci.width_in_blocks + ci.h_samp_factor - 1) / ci.h_samp_factor * ci.h_samp_factor;
                // The arrays are asked for zeroed, so any block the copy below does not reach
                // stays zero.
                arrays[i] = (*e->mem->request_virt_barray)(reinterpret_cast<j_common_ptr>(e),
                                                            JPOOL_IMAGE, TRUE, wide, rowsPtr[i],
                                                            JDIMENSION(ci.v_samp_factor));
            }
            (void)maxV;
            *slot = arrays;
            // `jpeg_write_coefficients` realizes the arrays. The loop below can then fill them
            // through `access_virt_barray` before `jpeg_finish_compress` writes them out.
            jpeg_write_coefficients(e, arrays);
        });
        // `at` holds, for each component, the destination block row where the next strip starts.
        std::vector<JDIMENSION> at(size_t(n), 0);
        for (size_t s = 0; ok && s < decs.size(); ++s) {
            j_decompress_ptr d = &decs[s].cinfo;
            for (int i = 0; ok && i < n; ++i) {
                const jpeg_component_info& ci = d->comp_info[i];
                const JDIMENSION v = JDIMENSION(ci.v_samp_factor);
                // `count` rounds the strip's block rows in the same way as the sums above. `sr`
                // repeats the strip's last block row for the rows added by rounding. With 5 block
                // rows and a factor of 2, row 5 is a copy of row 4.
                const JDIMENSION count = (ci.height_in_blocks + v - 1) / v * v;
                const JDIMENSION width =
                    std::min(ci.width_in_blocks, e->comp_info[i].width_in_blocks);
                for (JDIMENSION r = 0; ok && r < count; ++r) {
                    JBLOCKARRAY src = nullptr, dstRow = nullptr;
                    const JDIMENSION sr = std::min(r, ci.height_in_blocks - 1);
                    jvirt_barray_ptr sa = coefs[s][i];
                    ok = jpegRun(&decs[s], [d, sa, sr, &src] {
                        src = (*d->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(d), sa,
                                                            sr, 1, FALSE);
                    });
                    const JDIMENSION dr = at[size_t(i)] + r;
                    jvirt_barray_ptr da = dstCoefs[i];
                    // Any destination row beyond the summed count stops the join rather than being
                    // written.
                    ok = ok && dr < rows[size_t(i)] && jpegRun(&enc, [e, da, dr, &dstRow] {
                        dstRow = (*e->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(e),
                                                               da, dr, 1, TRUE);
                    });
                    if (ok)
                        std::memcpy(dstRow[0], src[0], sizeof(JBLOCK) * width);
                }
                at[size_t(i)] += count;
            }
        }
        // Finishing writes the filled arrays into the sink as a single stream.
        ok = ok && jpegRun(&enc, [e] { jpeg_finish_compress(e); });
    }
    // Every decompressor and the compressor are destroyed whether or not the join succeeded.
    for (auto& d : decs)
        jpegDestroy(&d);
    jpegDestroy(&enc);
    if (!ok)
        return false;
    // The joined tile has the directory's width and the strips' total height.
    return streamToRawTile(sink.get(), out, int(dir.getImageWidth()), int(totalHeight));
}
