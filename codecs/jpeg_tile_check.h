// Looks at JPEG tiles, strips and tables from their markers alone, without decoding them:
// whether a tile's or strip's frame is the one its file declares and sampled as the file's
// others, whether a file's shared tables are whole, and whether a tile can be copied into a
// pyramid as it is. A copied tile is never decoded on its way, so what would decode as
// noise, or not at all, has to be caught before it is copied: first here, at the cost of one
// walk over its header, then from its codes (vd_TIFFJPEGTileDecoder::readFault).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/rawtile.h"

// A stream's frame is the tile the file declares (tileWidth x tileHeight): on each axis the
// tile's size, or the part of the image the tile covers (coverWidth, coverHeight: the tile's
// size for tiles inside the image, less at its right and bottom edges, where some files
// store their tiles cut). When it is not, says so on the standard error stream. A tile size
// of 0 takes any frame; a stream without a frame header passes: its decoding fails on its
// own.
bool jpegFrameIsTile(const uint8_t* bytes, uint32_t length, int tileWidth, int tileHeight,
                     int coverWidth, int coverHeight);

// Why a stored JPEG tile is not the tile its file declares, in a few words, for the line that
// names it ("" when it is, on the same terms as jpegFrameIsTile): it holds no bytes, is no
// JPEG stream, has no frame header, or its frame is of another size.
std::string jpegTileFrameFault(const uint8_t* bytes, uint32_t length, int tileWidth,
                               int tileHeight, int coverWidth, int coverHeight);

// The sampling factors of a frame's components, in frame order.
struct vd_jpeg_sampling {
    int components = 0;  // 0: not known
    uint8_t h[4] = {}, v[4] = {};
    bool operator==(const vd_jpeg_sampling&) const = default;
};

// The sampling of a stream's frame header; false when the stream has none.
bool jpegFrameSampling(const uint8_t* bytes, uint32_t length, vd_jpeg_sampling* out);

// The factors as "2x2 1x1 1x1".
std::string samplingText(const vd_jpeg_sampling& sampling);

// Why a stored JPEG strip is not the strip its file declares, in a few words ("" when it
// is): its frame must be the image's width wide, and rowsPerStrip rows high (RowsPerStrip as
// stored) or, in the last strip, at least the rows left of the image (rows): a last strip
// may hold rows below them, padded to whole blocks or under an image declared shorter than
// its strips, as a tile may; its reader reads the rows it declares. A stream without a frame
// header passes: its decoding fails on its own.
std::string jpegStripFrameFault(const uint8_t* bytes, uint32_t length, int imageWidth,
                                int64_t rowsPerStrip, int rows, bool lastStrip);

// Where shared JPEG tables (a JPEGTables field) are cut short, in a few words ("" when they
// are not): a marker segment that runs past their end. Tables that end between segments,
// with or without their end marker, pass.
std::string jpegTablesFault(const uint8_t* bytes, uint32_t length);

// What a tile copied into a pyramid must be: a frame of the tile's size, or on either axis of
// the part of the image it covers, with this many components, sampled as its level's first
// tile (whose sampling the output's level was set up with; any, when not known).
struct vd_copied_tile_shape {
    int width = 0, height = 0;
    int coverWidth = 0, coverHeight = 0;
    int components = 0;
    vd_jpeg_sampling sampling;
    // The colour space the JPEG library must decide for the tile (a J_COLOR_SPACE): the one
    // its output declares for the level. 0 (JCS_UNKNOWN): any.
    int colourSpace = 0;
};

// The colour space the stream is decoded in, as the JPEG library decides it from its JFIF
// and Adobe markers and its component ids, and as every decoder of ours and every reader of
// our outputs takes it: a J_COLOR_SPACE, JCS_UNKNOWN (0) when its header cannot be read.
int jpegStreamColourSpace(const uint8_t* bytes, uint32_t length);

// A J_COLOR_SPACE in words: "grey", "YCbCr", "RGB", "CMYK", "YCCK", ...
std::string jpegColourSpaceName(int colourSpace);

// Why the stream cannot be copied as a tile of that shape, in a few words ("" when it can):
// it must begin with its start marker, have a frame header of the shape and a scan, its
// scans must end with the end marker (whatever follows it is no part of the tile and is not
// copied: jpegTileToItsEnd), and none of its
// quantisation tables may hold a zero step (the tables of copied tiles are the ones encoders
// code the tiles beside them with). Walks over its header answer all of it.
std::string copiedJpegTileFault(const uint8_t* data, uint32_t length,
                                const vd_copied_tile_shape& shape);

// What a stream's header says of its coding, from one walk over its markers up to its first
// scan header: its frame's components, their ids and sampling, and the markers the colour
// space is decided from. Two streams of equal markers are decoded in the same colour space.
struct vd_jpeg_header_coding {
    vd_jpeg_sampling sampling;
    uint8_t ids[4] = {};
    bool jfif = false;   // a JFIF APP0 segment
    int adobe = -1;      // the transform of an Adobe APP14 segment; -1: none
    bool scan = false;   // a whole scan header follows the frame header
    // Everything but the sampling: what the colour space depends on.
    bool sameMarkers(const vd_jpeg_header_coding& o) const {
        return sampling.components == o.sampling.components &&
               std::equal(ids, ids + 4, o.ids) && jfif == o.jfif && adobe == o.adobe;
    }
};

// The length of the stream up to and including the end marker that ends its scans (the first
// after a scan header); 0 when none stands within length. The walk passes over entropy-coded
// data, where no end marker can stand, and over marker segments by their lengths.
uint32_t jpegStreamEnd(const uint8_t* data, uint32_t length);

// A JPEG tile as it is copied into another file: its bytes up to the end of its stream. What
// follows the end marker (fill a writer rounded its tile up with, or anything else) is no part
// of the tile, and no reader should be handed it. The tile itself when nothing follows, or
// when no end marker ends its scans (the copy checks refuse such a tile). The tile handed back
// is marked as ending at its end marker (vd_raw_tile::endsAtItsEndMarker), and a tile so
// marked is handed back at once: a copy finds each tile's end once, on whichever thread
// checked it. streamEnd, when not 0, is the stream's length through that end marker, as a
// walk over its codes found it (readFault): the tile is not walked again for it.
vd_ptr<vd_raw_tile> jpegTileToItsEnd(vd_raw_tile* raw, uint32_t streamEnd = 0);

// Where a stored JPEG tile's bytes come from, for reading them only as far as its stream
// goes: its source's word of how many they are may be far more than the stream (a tile file
// or byte count padded with fill, or forged).
struct vd_jpeg_tile_source {
    uint64_t claimed = 0;  // the bytes the source says the tile holds
    uint64_t cap = 0;      // the most read of them; a claim past it is read only this far
    int width = 0, height = 0;  // the tile's pixel size, given to the tile read
    // Bytes put in front of the stored ones (a table block their stream goes on from); the
    // walk for the end marker goes over them with the rest.
    const uint8_t* lead = nullptr;
    uint32_t leadLength = 0;
    // Reads `count` stored bytes from byte `at` of the tile's (counted from its first stored
    // byte) into `to`; false when they cannot all be read.
    std::function<bool(uint64_t at, uint8_t* to, size_t count)> read;
};

// Reads a JPEG tile only up to the end marker that ends its scans (jpegStreamEnd), in growing
// chunks: first what a tile of its size commonly needs (a byte a pixel), then twice as much
// each time, never more than its claim or cap. Its bytes from the source, behind the lead,
// cut at the end marker; all it claims when no end marker stands in them; false when a read
// fails, or when a claim past the cap has no end marker within it. Time and memory follow
// the stream, not the claim: what follows the end marker is never read.
bool readJpegTileToItsEnd(const vd_jpeg_tile_source& source, vd_ptr<vd_raw_tile>* out);


// The header coding of a stream (of its first bytes, when they reach past its first scan
// header); false when no frame header is read.
bool jpegHeaderCoding(const uint8_t* bytes, uint32_t length, vd_jpeg_header_coding* out);

// A copied JPEG tile whose markers leave the JPEG library to assume its colour with a warning
// (an Adobe segment, and no JFIF one, whose transform is no three-component code: 2, a
// four-component one, or one of no meaning) is replaced by a new raw tile whose last Adobe
// segment says transform 1, the YCbCr the library takes it as: every reader then reads it
// as before, without the warning. Its coded data is unchanged. True when it was replaced;
// any other tile is left as it is, byte for byte.
bool nameAssumedAdobeTransform(vd_ptr<vd_raw_tile>* tile);

// The tables a stream's header codes its scans with, as digests: one of the quantisation
// tables its frame's components take (their values, in component order, however stored),
// one of its Huffman tables (every slot defined, the last definition of a slot standing).
// Streams with equal digests share their tables, for counting which tables most tiles of a
// level share.
struct vd_jpeg_table_digest {
    uint64_t quant = 0, huffman = 0;
    bool operator==(const vd_jpeg_table_digest&) const = default;
};

// The table digests of a stream's header (of its first bytes, when they reach past its first
// scan header); false when no frame header is read.
bool jpegHeaderTables(const uint8_t* bytes, uint32_t length, vd_jpeg_table_digest* out);

// jpegStreamColourSpace for many streams, each asked of the library once for each set of
// markers met (sameMarkers): the streams of a level mostly share theirs.
class vd_colour_space_memo {
public:
    // The stream's colour space; its header coding already read into coding.
    int colourSpace(const uint8_t* bytes, uint32_t length, const vd_jpeg_header_coding& coding);

private:
    std::vector<std::pair<vd_jpeg_header_coding, int>> known_;
};

// How much of the picture a JPEG coding keeps, for choosing between codings as many tiles
// share: colour over grey, then the finer sampled chroma (4:4:4 over 4:2:2 over 4:2:0).
int jpegCodingKeeps(const vd_jpeg_sampling& sampling);

// The codings of a level's tiles, counted: the coding most of them share wins, a tie going to
// the one better (the caller's order: the coding that loses less), then to the one met first,
// and with it the item added first with that coding.
template <class Coding, class Item>
class vd_coding_tally {
public:
    void add(const Coding& coding, const Item& item) {
        for (Entry& e : entries_)
            if (e.coding == coding) {
                ++e.count;
                return;
            }
        entries_.push_back({coding, item, 1});
    }
    // Null when nothing was added.
    const Item* winner() const {
        return winner([](const Coding&) { return true; },
                      [](const Coding&, const Coding&) { return false; });
    }
    // Among the codings keep(coding) holds for; better(a, b): a wins a tie with b. Null when
    // none was added.
    template <class Keep, class Better>
    const Item* winner(Keep keep, Better better) const {
        const Entry* best = nullptr;
        for (const Entry& e : entries_) {
            if (!keep(e.coding))
                continue;
            if (!best || e.count > best->count ||
                (e.count == best->count && better(e.coding, best->coding)))
                best = &e;
        }
        return best ? &best->item : nullptr;
    }
    // Whether any coding added satisfies pred.
    template <class Pred>
    bool any(Pred pred) const {
        for (const Entry& e : entries_)
            if (pred(e.coding))
                return true;
        return false;
    }

private:
    struct Entry {
        Coding coding;
        Item item;
        int64_t count = 0;
    };
    std::vector<Entry> entries_;
};
