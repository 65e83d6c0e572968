/*
 * Reads TIFF and BigTIFF directories into entry lists with image and tile geometry, and writes
 * directories so that a classic one can later be rewritten in place as BigTIFF. A read needs the
 * BigTIFF flag and offset set first; lookups and adds on both sides share helpers that return a
 * static empty entry on a miss and refuse invalid or duplicate tags. setJpegTables holds a parsed
 * copy of a source's tables, while vd_svs_jpegTables builds a quality's default tables from the
 * JPEG library.
 */
#include "formats/tiff_directory.h"

#include <bitset>
#include <cstdio>
#include <cstring>
#include <memory>

#include "codecs/jpeg_glue.h"
#include "core/stream.h"
#include "formats/tiff_stream.h"

using namespace vd_tiff_tag;

namespace {

// One static instance per entry type, returned by every lookup that misses; a change to it would
// show in every later miss.
template <typename Item>
Item& sharedEmpty() {
    // Never changed: an empty entry's getData writes nothing (it has no values).
    static Item empty;
    return empty;
}

template <typename Item>
bool addTo(std::list<Item>& items, const Item& item) {
    // Each refusal prints its line to the standard error stream and leaves the list unchanged; the
    // tag scan makes each add linear in the entries held.
    if (!item.isValid()) {
        std::fputs("Trying to add invalid item to directory\n", stderr);
        return false;
    }
    for (const Item& e : items) {
        if (e.getTag() == item.getTag()) {
            std::fputs("Trying to add duplicate item to directory\n", stderr);
            return false;
        }
    }
    items.push_back(item);
    return true;
}

template <typename Item>
Item& findIn(std::list<Item>& items, uint16_t tag) {
    for (Item& e : items) {
        if (e.getTag() == tag)
            return e;
    }
    // Misses return the shared empty entry, so callers test isValid on the result rather than a
    // null.
    return sharedEmpty<Item>();
}

int32_t ceilDiv(int32_t size, int32_t tile) {
    // Zero or negative sizes give no tiles; the 64-bit sum keeps sizes near INT32_MAX from
    // overflowing. Example: 1000 pixels in 256-pixel tiles gives (1000 + 255) / 256 = 4.
    if (size <= 0)
        return 0;
    return int32_t((int64_t(size) + tile - 1) / tile);
}

}  // namespace

// --- reading ---

bool vd_svs_ifdDir_read::read(vd_svs_stream_read* reader) {
    if (!reader || offset_ <= 0)
        return false;
    if (reader->seek(offset_, kSeekStart) != 0)
        return false;

    int64_t count = 0;
    if (bigTiff_) {
        uint64_t c = 0;
        if (!reader->readLong8(&c))
            return false;
        // Checked whole: narrowing first would let 65537 pass as 1.
        count = c > uint64_t(kMaxEntries) ? -1 : int64_t(c);
    } else {
        uint16_t c = 0;
        if (!reader->readShort(&c))
            return false;
        // Taken as signed, classic counts of 32768 and more become negative, so the range check
        // rejects them along with zero and anything over kMaxEntries.
        count = int16_t(c);
    }
    if (count < 1 || count > kMaxEntries)
        return false;

    const int entrySize = bigTiff_ ? vd_svs_ifdItem_read::kBigEntrySize
                                   : vd_svs_ifdItem_read::kClassicEntrySize;
    const int nextSize = bigTiff_ ? 8 : 4;
    const size_t blockSize = size_t(count) * size_t(entrySize) + size_t(nextSize);
    std::vector<uint8_t> block(blockSize);
    if (!reader->readExact(block.data(), blockSize))
        return false;
    // The block starts past the count field (2 bytes classic, 8 BigTIFF), so entry positions read
    // relative to the block are shifted by this to become file offsets.
    const int64_t blockOffset = offset_ + (bigTiff_ ? 8 : 2);

    // Entries are parsed from memory in the file's byte order, one file read for the whole table.
    vd_ptr<vd_stream> memory;
    if (createMemoryStream(block.data(), blockSize, &memory) != kStreamOk)
        return false;
    vd_svs_stream_read sub;
    sub.setLittleEndian(reader->isLittleEndian());
    sub.setStream(memory.get());

    items_.clear();
    std::bitset<65536> seen;
    for (int64_t i = 0; i < count; ++i) {
        vd_svs_ifdItem_read item(bigTiff_);
        if (!item.readEntry(&sub))
            return false;
        item.setPosition(item.getPosition() + blockOffset);
        // The same checks as addItem, without its walk over every entry per entry: a
        // directory may hold thousands.
        if (!item.isValid()) {
            std::fputs("Trying to add invalid item to directory\n", stderr);
            return false;
        }
        if (seen.test(item.getTag())) {
            std::fputs("Trying to add duplicate item to directory\n", stderr);
            return false;
        }
        seen.set(item.getTag());
        items_.push_back(std::move(item));
    }

    // A next offset that cannot be read, or a BigTIFF one beyond INT64_MAX, leaves 0, which ends
    // the directory chain.
    nextOffset_ = 0;
    if (bigTiff_) {
        uint64_t next = 0;
        if (sub.readLong8(&next) && next <= uint64_t(INT64_MAX))
            nextOffset_ = int64_t(next);
    } else {
        uint32_t next = 0;
        if (sub.readLong(&next))
            nextOffset_ = next;
    }

    // The only out-of-line value loaded here; when absent this is the shared empty entry, whose
    // getData writes nothing.
    findItem(BitsPerSample).getData(reader);

    vd_svs_ifdItem_read& width = findItem(ImageWidth);
    vd_svs_ifdItem_read& length = findItem(ImageLength);
    // Tile counts need both image sizes; without them the tile size is kept but the directory
    // stays untiled.
    const bool sized = width.isValid() && length.isValid();
    if (sized) {
        width.getLong(&imageWidth_);
        length.getLong(&imageLength_);
    }
    vd_svs_ifdItem_read& tileWidth = findItem(TileWidth);
    vd_svs_ifdItem_read& tileLength = findItem(TileLength);
    if (tileWidth.isValid() && tileLength.isValid()) {
        tileWidth.getLong(&tileWidth_);
        tileLength.getLong(&tileLength_);
        if (sized) {
            // Checked only when sized, since only then is the tile size used as a divisor in
            // ceilDiv.
            if (tileWidth_ <= 0 || tileLength_ <= 0) {
                std::fputs("Tile width or length of 0 in TIFF directory\n", stderr);
                return false;
            }
            tiled_ = true;
            tilesAcross_ = ceilDiv(imageWidth_, tileWidth_);
            tilesDown_ = ceilDiv(imageLength_, tileLength_);
        }
    }
    return true;
}

vd_svs_ifdItem_read& vd_svs_ifdDir_read::findItem(uint16_t tag) {
    return findIn(items_, tag);
}

bool vd_svs_ifdDir_read::addItem(const vd_svs_ifdItem_read& item) {
    return addTo(items_, item);
}

int vd_svs_ifdDir_read::getPixelFormat(vd_svs_stream_read* reader) {
    if (items_.empty() || !reader)
        return -1;
    vd_svs_ifdItem_read& samplesItem = findItem(SamplesPerPixel);
    vd_svs_ifdItem_read& bitsItem = findItem(BitsPerSample);
    samplesItem.getData(reader);
    bitsItem.getData(reader);
    // Photometric counts as 2 (RGB) when absent and as -1 when present but unreadable. Example: 3
    // samples of 8 bits under photometric 2 give 4.
    int32_t photometric = 2, samples = 0, bits = 0;
    vd_svs_ifdItem_read& photoItem = findItem(Photometric);
    if (photoItem.isValid() && !photoItem.getLongAt(&photometric, 0))
        photometric = -1;
    if (samplesItem.isValid())
        samplesItem.getLongAt(&samples, 0);
    if (bitsItem.isValid())
        bitsItem.getLongAt(&bits, 0);
    switch (photometric) {
    case 1:
        if (samples == 1 && bits == 8)
            return 6;
        if (samples == 1 && bits == 16)
            return 11;
        return -1;
    case 2:
        if (samples == 4 && bits == 8)
            return 5;
        if (samples == 3 && bits == 8)
            return 4;
        if (samples == 3 && bits == 16)
            return 12;
        return -1;
    // Any YCbCr directory is type 3, whatever its samples and bits.
    case 6:
        return 3;
    default:
        return -1;
    }
}

bool vd_svs_ifdDir_read::declaresYCbCr() const {
    for (const vd_svs_ifdItem_read& e : items_) {
        int32_t photometric = 0;
        // Stops at the first Photometric entry; an unreadable value counts as not YCbCr.
        if (e.getTag() == Photometric)
            return e.getLong(&photometric) && photometric == 6;
    }
    return false;
}

// --- writing ---

vd_svs_ifdItem& vd_svs_ifdDir::findItem(uint16_t tag) {
    return findIn(writable_, tag);
}

bool vd_svs_ifdDir::addItem(const vd_svs_ifdItem& item) {
    return addTo(writable_, item);
}

int64_t vd_svs_ifdDir::pendingSize() const {
    // A placed directory already has its room; an unplaced one needs 20 bytes per entry plus 16,
    // the BigTIFF size write reserves in either form. Values count only when over 4 bytes and not
    // yet given a position.
    int64_t size = isPlaced() ? 0 : 20 * int64_t(writable_.size()) + 16;
    for (const vd_svs_ifdItem& e : writable_) {
        if (e.getPosition() == 0 && int64_t(e.getCount()) * e.getElementSize() > 4)
            size += int64_t(e.getValueBytes().size());
    }
    return size;
}

bool vd_svs_ifdDir::write(vd_svs_stream* writer) {
    if (!writer || !writer->getStream())
        return false;
    // Sorting relinks list nodes, so entries found earlier keep their addresses while the table
    // comes out in ascending tag order.
    writable_.sort([](const vd_svs_ifdItem& a, const vd_svs_ifdItem& b) {
        return a.getTag() < b.getTag();
    });
    if (isPlaced()) {
        if (writer->seek(offset_, kSeekStart) != 0)
            return false;
    } else {
        if (writer->seek(0, kSeekEnd) != 0)
            return false;
        int64_t end = writer->tell();
        if (end <= 0)
            return false;
        // Directories start on a word boundary, like every other block of the file.
        if (end % 2 != 0) {
            if (!writer->writeZeros(1))
                return false;
            ++end;
        }
        // Placed once; every later write seeks back here.
        offset_ = end;
    }
    const int64_t count = int64_t(writable_.size());
    if (bigTiff_) {
        if (!writer->writeLong8(uint64_t(count)))
            return false;
        for (vd_svs_ifdItem& e : writable_) {
            e.setBigTiff(true);
            if (!e.writeEntry(writer))
                return false;
        }
        // The next offset goes right after the table, at 8 + 20 * count.
        return writer->seek(offset_ + 8 + 20 * count, kSeekStart) == 0 &&
               writer->writeLong8(uint64_t(nextOffset_));
    }
    if (!writer->writeShort(uint16_t(count)))
        return false;
    for (vd_svs_ifdItem& e : writable_) {
        e.setBigTiff(false);
        if (!e.writeEntry(writer))
            return false;
    }
    // Classic takes 2 + 12 * count + 4 bytes; the 8 * count + 10 zeros bring it to 16 + 20 *
    // count. Example: 10 entries take 126 + 90 = 216 bytes, as BigTIFF's 8 + 200 + 8 does.
    return writer->seek(offset_ + 2 + 12 * count, kSeekStart) == 0 &&
           writer->writeLong(uint32_t(nextOffset_)) && writer->writeZeros(8 * count + 10);
}

bool vd_svs_ifdDir::writeWithData(vd_svs_stream* writer) {
    // Values go first, at the end of the file, so an unplaced directory is appended after them.
    if (!writer || !writer->getStream() || writer->seek(0, kSeekEnd) != 0)
        return false;
    for (vd_svs_ifdItem& e : writable_) {
        e.setBigTiff(bigTiff_);
        if (!e.writeData(writer))
            return false;
    }
    return write(writer);
}

bool vd_svs_ifdDir::setJpegTables(vd_raw_tile* tables) {
    // Once a JPEGTables entry exists, later calls return false, so the first tables set win.
    if (!tables || !tables->getData() || tables->getSize() == 0 || findItem(JPEGTables).isValid())
        return false;
    vd_ptr<vd_raw_tile> copy;
    // The clone is held because tablesInfo_ points into its bytes.
    if (!tables->clone(&copy))
        return false;
    heldTables_ = copy;
    tablesInfo_.init();
    tablesInfo_.data = copy->getData();
    tablesInfo_.length = copy->getSize();
    tablesInfo_.parse(false);
    // Tables the parser rejects are dropped and the parse state reset.
    if (!tablesInfo_.valid) {
        heldTables_ = nullptr;
        tablesInfo_.init();
        return false;
    }
    // True once the tables parsed, even if no entry was built; the colour code is taken only when
    // the entry was added.
    if (tablesInfo_.writeTablesStream()) {
        vd_svs_ifdItem entry(JPEGTables, vd_tiff_type::UNDEFINED, bigTiff_);
        const auto& out = tablesInfo_.output;
        if (entry.addBytes(out.data(), int32_t(out.size())) && addItem(entry))
            colorCode_ = tablesInfo_.colorCode;
    }
    return true;
}

bool vd_svs_ifdDir::tablesMatch(vd_raw_tile* tile) {
    // Without held, parsed tables no tile matches.
    if (!tile || !heldTables_ || !tablesInfo_.valid)
        return false;
    return tablesMatchStream(tablesInfo_, tile->getData(), tile->getSize());
}

bool vd_svs_ifdDir::stripTables(vd_raw_tile* tile, vd_ptr<vd_raw_tile>* out) {
    if (!tile || !out || !tile->clone(out))
        return false;
    return stripJpegTables(tile, out->get(), false);
}

// --- tables of a quality ---

namespace {

// The library's default tables, copied out so they outlive the compressor; indices are masked to
// 0..3 to stay inside these arrays.
struct DefaultTables {
    int components = 0;
    int quantIndex[3] = {};
    int dcIndex[3] = {};
    int acIndex[3] = {};
    bool hasQuant[4] = {};
    uint16_t quant[4][64] = {};
    bool hasDc[4] = {}, hasAc[4] = {};
    uint8_t dcBits[4][17] = {}, acBits[4][17] = {};
    uint8_t dcVal[4][256] = {}, acVal[4][256] = {};
};

void putBe16(std::vector<uint8_t>& out, unsigned v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

void appendHuffman(std::vector<uint8_t>& out, int classAndId, const uint8_t bits[17],
                   const uint8_t values[256]) {
    // The sum of the code-length counts is the number of values, capped at the 256 the value array
    // holds.
    unsigned total = 0;
    for (int i = 1; i <= 16; ++i)
        total += bits[i];
    if (total > 256)
        total = 256;
    out.push_back(0xFF);
    out.push_back(0xC4);
    // The segment length counts itself (2), the class byte (1) and the 16 count bytes, hence 19
    // plus the values.
    putBe16(out, 19 + total);
    out.push_back(uint8_t(classAndId));
    out.insert(out.end(), bits + 1, bits + 17);
    out.insert(out.end(), values, values + total);
}

}  // namespace

bool vd_svs_jpegTables::build(int quality, int colorCode) {
    // Cleared first, so a failed build leaves both outputs empty.
    bytes_.clear();
    for (auto& q : quant_)
        q.clear();

    auto tables = std::make_unique<DefaultTables>();
    auto codec = std::make_unique<vd_jpeg_compress>();
    if (!jpegCreateCompress(codec.get()))
        return false;
    DefaultTables* t = tables.get();
    j_compress_ptr cinfo = &codec->cinfo;
    const bool ok = jpegRun(codec.get(), [cinfo, t, quality, colorCode] {
        cinfo->in_color_space = JCS_RGB;
        cinfo->input_components = 3;
        jpeg_set_defaults(cinfo);
        // The library assigns tables here: under YCbCr the chrominance components share a second
        // set, under RGB all three use the first.
        jpeg_set_colorspace(cinfo, colorCode == 3 ? JCS_YCbCr : JCS_RGB);
        jpeg_set_quality(cinfo, quality, TRUE);
        t->components = cinfo->num_components < 3 ? cinfo->num_components : 3;
        for (int c = 0; c < t->components; ++c) {
            const jpeg_component_info& comp = cinfo->comp_info[c];
            t->quantIndex[c] = comp.quant_tbl_no & 3;
            t->dcIndex[c] = comp.dc_tbl_no & 3;
            t->acIndex[c] = comp.ac_tbl_no & 3;
        }
        for (int i = 0; i < 4; ++i) {
            if (const JQUANT_TBL* q = cinfo->quant_tbl_ptrs[i]) {
                t->hasQuant[i] = true;
                for (int k = 0; k < 64; ++k)
                    t->quant[i][k] = q->quantval[k];
            }
            if (const JHUFF_TBL* h = cinfo->dc_huff_tbl_ptrs[i]) {
                t->hasDc[i] = true;
                std::memcpy(t->dcBits[i], h->bits, 17);
                std::memcpy(t->dcVal[i], h->huffval, 256);
            }
            if (const JHUFF_TBL* h = cinfo->ac_huff_tbl_ptrs[i]) {
                t->hasAc[i] = true;
                std::memcpy(t->acBits[i], h->bits, 17);
                std::memcpy(t->acVal[i], h->huffval, 256);
            }
        }
    });
    // Destroyed before the result is checked, so the compressor is released on both paths.
    jpegDestroy(codec.get());
    if (!ok)
        return false;

    bytes_ = {0xFF, 0xD8};
    bool quantWritten[4] = {}, dcWritten[4] = {}, acWritten[4] = {};
    // Each table is written once, at the first component that uses it.
    for (int c = 0; c < t->components; ++c) {
        const int q = t->quantIndex[c];
        if (!t->hasQuant[q] || quantWritten[q])
            continue;
        quantWritten[q] = true;
        bool wide = false;
        for (int k = 0; k < 64; ++k)
            wide |= t->quant[q][k] > 255;
        bytes_.push_back(0xFF);
        bytes_.push_back(0xDB);
        // 0x43 is 2 + 1 + 64 for 8-bit values; any value over 255 needs 16-bit precision, 2 + 1 +
        // 128 = 0x83.
        putBe16(bytes_, wide ? 0x83 : 0x43);
        bytes_.push_back(uint8_t(((wide ? 1 : 0) << 4) | c));
        for (int k = 0; k < 64; ++k) {
            // The segment stores values in zigzag order, so entry k is read from its natural
            // position; quant_ keeps natural order.
            const uint16_t v = t->quant[q][kJpegNaturalOrder[k]];
            if (wide)
                putBe16(bytes_, v);
            else
                bytes_.push_back(uint8_t(v));
        }
        quant_[size_t(c)].assign(t->quant[q], t->quant[q] + 64);
    }
    for (int c = 0; c < t->components; ++c) {
        const int dc = t->dcIndex[c], ac = t->acIndex[c];
        if (t->hasDc[dc] && !dcWritten[dc]) {
            dcWritten[dc] = true;
            // Class 0 marks a DC table; 16 puts class 1, AC, in the high nibble.
            appendHuffman(bytes_, dc, t->dcBits[dc], t->dcVal[dc]);
        }
        if (t->hasAc[ac] && !acWritten[ac]) {
            acWritten[ac] = true;
            appendHuffman(bytes_, 16 + ac, t->acBits[ac], t->acVal[ac]);
        }
    }
    bytes_.push_back(0xFF);
    bytes_.push_back(0xD9);
    return true;
}
