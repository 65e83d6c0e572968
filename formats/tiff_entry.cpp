/*
 * Reads and writes single TIFF and BigTIFF directory entries. vd_tiffTypeSize gives each field
 * type's element size; setType stores it, and every length here is count × element size. On the
 * reading side readEntry parses tag, type and count. Values that fit the entry's value field are
 * loaded at once through loadValues; for longer ones it keeps the offset and count so that getData
 * loads them on first use, and the typed getters then read the loaded bytes as little-endian. On
 * the writing side the add and set methods build the values, held in the 4-byte inline_ while they
 * fit and in bytes_ beyond that, and writeEntry and writeData emit the entry and, for longer
 * values, the block outside it.
 */
#include "formats/tiff_entry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "formats/tiff_stream.h"
#include "platform/checked.h"

using namespace vd_tiff_type;

// Element size in bytes for each field type. The 0 returned for any other code makes setType store
// type 0, which isValid and writeEntry then refuse.
int vd_tiffTypeSize(int type) {
    switch (type) {
    case BYTE: case ASCII: case SBYTE: case UNDEFINED:
        return 1;
    case SHORT: case SSHORT:
        return 2;
    case LONG: case SLONG: case FLOAT: case IFD:
        return 4;
    case RATIONAL: case SRATIONAL: case DOUBLE: case LONG8: case SLONG8: case IFD8:
        return 8;
    default:
        return 0;
    }
}

namespace {

// Width at which a big-endian file's values are swapped: rationals are two 4-byte halves.
int swapWidth(int type) {
    switch (type) {
    case SHORT: case SSHORT:
        return 2;
    case LONG: case SLONG: case FLOAT: case IFD: case RATIONAL: case SRATIONAL:
        return 4;
    case DOUBLE: case LONG8: case SLONG8: case IFD8:
        return 8;
    default:
        return 1;
    }
}

// The one-byte types addBytes accepts; it appends raw bytes, so no per-element conversion is
// needed.
bool isByteType(int type) {
    return type == BYTE || type == ASCII || type == SBYTE || type == UNDEFINED;
}

// The 8-byte integer types that the classic form cannot carry; writeEntry, writeData and
// classicBlock narrow them to 32 bits. IFD8 is not among them.
bool isWide(int type) {
    return type == LONG8 || type == SLONG8;
}

// Negative values and NaN give 0, anything from 2^32 − 1 up saturates, and the rest is truncated,
// so 2.9 gives 2.
uint32_t clampToU32(double v) {
    if (!(v > 0))  // also NaN
        return 0;
    if (v >= 4294967295.0)
        return std::numeric_limits<uint32_t>::max();
    return uint32_t(v);
}

}  // namespace

void vd_svs_ifdItem_read::setType(int type) {
    const int size = vd_tiffTypeSize(type);
    if (size == 0) {
        type_ = 0;
        return;
    }
    type_ = uint16_t(type);
    elementSize_ = size;
}

bool vd_svs_ifdItem_read::readEntry(vd_svs_stream_read* reader) {
    if (!reader)
        return false;
    // The entry's own file offset, taken before any of its bytes are read.
    position_ = reader->tell();
    // Every per-entry field is reset so that an object read twice keeps nothing of the earlier
    // entry.
    count_ = pending_ = 0;
    bytes_.clear();
    std::memset(inline_, 0, sizeof inline_);
    std::memset(raw_, 0, sizeof raw_);
    valueOffset_ = 0;

    // The whole entry is copied into raw_ first, and the position is restored so that the
    // field-by-field reads below start again at the tag.
    reader->pushPosition();
    reader->read(raw_, bigTiff_ ? kBigEntrySize : kClassicEntrySize);
    reader->popPosition();

    uint16_t tag = 0, type = 0;
    if (!reader->readShort(&tag) || !reader->readShort(&type))
        return false;
    tag_ = tag;
    setType(type);

    uint64_t count = 0;
    if (bigTiff_) {
        if (!reader->readLong8(&count))
            return false;
    } else {
        uint32_t c = 0;
        if (!reader->readLong(&c))
            return false;
        count = c;
    }
    // The count is kept as a signed 32-bit number: a larger one is no count of values this
    // model can hold, and cutting it would read the wrong number of them.
    if (count > uint64_t(std::numeric_limits<int32_t>::max()))
        return false;
    // The count is at most 2^31 − 1 and an element at most 8 bytes, so the product cannot overflow
    // 64 bits.
    const uint64_t len = count * uint64_t(elementSize_);
    const uint64_t field = bigTiff_ ? 8 : 4;
    // Example: a classic SHORT entry with count 3 needs 6 bytes, more than the 4-byte field, so
    // the field holds an offset; in BigTIFF the same 6 bytes fit the 8-byte field and are loaded
    // now.
    if (len > field) {
        uint64_t offset = 0;
        if (bigTiff_) {
            if (!reader->readLong8(&offset))
                return false;
        } else {
            uint32_t o = 0;
            if (!reader->readLong(&o))
                return false;
            offset = o;
        }
        // The offset is kept signed, so a value above the signed range is refused instead of
        // turning negative.
        if (offset > uint64_t(std::numeric_limits<int64_t>::max()))
            return false;
        valueOffset_ = int64_t(offset);
        // Until getData loads the values, count_ stays 0 and pending_ holds the count, so the
        // getters refuse the entry.
        pending_ = int32_t(count);
        return true;
    }
    // The values sit in the value field at the reader's position, and loadValues also skips the
    // unused rest of the field, so the reader ends right after the entry.
    return loadValues(reader, int32_t(count));
}

bool vd_svs_ifdItem_read::loadValues(vd_svs_stream_read* reader, int32_t n) {
    if (!reader || n < 0)
        return false;
    const int64_t field = bigTiff_ ? 8 : 4;
    const int64_t len = int64_t(n) * elementSize_;
    // A value offset of 0 marks values inside the entry; an out-of-line block is never taken from
    // offset 0.
    if (valueOffset_ == 0) {
        // Values in the entry can't be longer than its value field.
        if (len > field)
            return false;
    } else {
        // Out-of-line values come from the file's word: the block must lie inside the file
        // before anything is allocated for it.
        const int64_t fileSize = reader->size();
        // The block's start and length are checked against the file size, and the size against the
        // allocation limit, before bytes_ is sized, so a count read from the file cannot force a
        // large allocation.
        if (valueOffset_ < 0 || fileSize < 0 ||
            !vd_platform::rangeWithin(uint64_t(valueOffset_), uint64_t(len), uint64_t(fileSize)) ||
            !vd_platform::allocationAllowed(uint64_t(len), 1))
            return false;
        if (reader->seek(valueOffset_, kSeekStart) != 0)
            return false;
    }
    // count_ stays 0 until the read succeeds, so a failed load leaves no count for the getters to
    // trust.
    count_ = 0;

    uint8_t* dst = inline_;
    // More than 4 bytes go to bytes_, even when they sit in a BigTIFF entry's 8-byte field; up to
    // 4 go to inline_.
    if (len > 4) {
        bytes_.assign(size_t(len), 0);
        dst = bytes_.data();
    } else {
        std::memset(inline_, 0, sizeof inline_);
    }
    if (type_ != 0 && len > 0) {
        if (!reader->readExact(dst, size_t(len)))
            return false;
        // A big-endian file's values are reversed one element at a time, which leaves them
        // little-endian for the getters' little-endian reads. A SHORT stored as 01 02 becomes 02
        // 01; a RATIONAL is swapped as two 4-byte halves, so numerator and denominator stay in
        // place.
        const int w = swapWidth(type_);
        if (!reader->isLittleEndian() && w > 1) {
            for (int64_t i = 0; i + w <= len; i += w)
                std::reverse(dst + i, dst + i + w);
        }
    }
    count_ = n;
    // For values inside the entry, the unused part of the value field is skipped: a classic SHORT
    // with count 1 reads 2 bytes and skips 2.
    if (valueOffset_ == 0) {
        uint8_t skip[8];
        const int64_t rest = field - len;
        return rest <= 0 || reader->readExact(skip, size_t(rest));
    }
    // Once the out-of-line values are loaded, pending_ is cleared so getData does not read them
    // again.
    pending_ = 0;
    return true;
}

// Values inside the entry are copied into bytes_ on each call. Out-of-line values are loaded once,
// with the reader's position saved and restored around the load, so a caller in the middle of a
// directory can ask for them.
const std::vector<uint8_t>& vd_svs_ifdItem_read::getData(vd_svs_stream_read* reader) {
    if (valueOffset_ == 0) {
        // Values in the entry: hand them out as bytes, in the same (host) order the
        // out-of-line values and the getters use. An entry without values writes nothing,
        // so the shared empty entry stays untouched whichever thread asks.
        if (valueLength() <= 0) {
            if (!bytes_.empty())
                bytes_.clear();
        } else if (valuesInline())
            bytes_.assign(inline_, inline_ + std::max<int64_t>(0, valueLength()));
        return bytes_;
    }
    // Without a reader the values cannot be loaded, and bytes_ is returned as it stands.
    if (pending_ > 0) {
        if (!reader)
            return bytes_;
        reader->pushPosition();
        const bool ok = loadValues(reader, pending_);
        reader->popPosition();
        if (!ok)
            bytes_.clear();
    }
    return bytes_;
}

// Reads only value 0, and only when every value fits the 4-byte inline_, so a LONG entry with two
// values is refused here.
bool vd_svs_ifdItem_read::getLong(int32_t* value) const {
    if (!value || count_ < 1 || !valuesInline())
        return false;
    switch (type_) {
    case SHORT:
        *value = vd_le16(inline_);
        return true;
    case SSHORT:
        *value = int16_t(vd_le16(inline_));
        return true;
    case LONG: case SLONG:
        *value = int32_t(vd_le32(inline_));
        return true;
    default:
        return false;
    }
}

// The index is checked against count_, which stays 0 until the values are loaded, so pending
// out-of-line values are refused.
bool vd_svs_ifdItem_read::getLongAt(int32_t* value, int32_t i) const {
    if (!value || i < 0 || i >= count_)
        return false;
    if (type_ != SHORT && type_ != SSHORT && type_ != LONG && type_ != SLONG)
        return false;
    const uint8_t* src = inline_;
    if (!valuesInline()) {
        // Out-of-line values must really be present in bytes_; this covers an entry that was
        // counted but not loaded.
        if (bytes_.size() < size_t(i + 1) * size_t(elementSize_))
            return false;
        src = bytes_.data();
    }
    switch (type_) {
    case SHORT:
        *value = vd_le16(src + 2 * size_t(i));
        return true;
    case SSHORT:
        *value = int16_t(vd_le16(src + 2 * size_t(i)));
        return true;
    default:
        *value = int32_t(vd_le32(src + 4 * size_t(i)));
        return true;
    }
}

// Example: a LONG holding 0xFFFFFFFF gives 4294967295 here, because it passes through uint32_t
// before widening, while an SLONG with the same bits gives −1.
bool vd_svs_ifdItem_read::getLong8At(int64_t* value, int32_t i) const {
    if (!value || i < 0 || i >= count_)
        return false;
    if (type_ == LONG) {
        int32_t v = 0;
        if (!getLongAt(&v, i))
            return false;
        *value = int64_t(uint32_t(v));
        return true;
    }
    // A LONG8 or SLONG8 value is 8 bytes, which is always more than inline_ holds, so it is read
    // from bytes_ alone.
    if (isWide(type_)) {
        if (bytes_.size() < (size_t(i) + 1) * 8)
            return false;
        *value = int64_t(vd_le64(bytes_.data() + 8 * size_t(i)));
        return true;
    }
    // SHORT, SSHORT and SLONG arrive here and are sign-extended from int32_t; every other type is
    // refused inside getLongAt.
    int32_t v = 0;
    if (!getLongAt(&v, i))
        return false;
    *value = v;
    return true;
}

// A single rational is 8 bytes, so it always lives in bytes_; a classic entry's rational is there
// only after getData has loaded it.
bool vd_svs_ifdItem_read::getRational(uint32_t* numerator, uint32_t* denominator) const {
    if (!numerator || !denominator || (type_ != RATIONAL && type_ != SRATIONAL) || count_ != 1 ||
        bytes_.size() < 8)
        return false;
    *numerator = vd_le32(bytes_.data());
    *denominator = vd_le32(bytes_.data() + 4);
    return true;
}

// --- writing ---

void vd_svs_ifdItem::setTypeChecked(int type) {
    // A non-zero type_ means a type was already set; the new one replaces it after the warning.
    if (type_ != 0)
        std::fputs("Warning:resetting ifdItem type\n", stderr);
    setType(type);
}

// Moves the values from inline_ to bytes_ when a value would push the length past 4 bytes; only
// the bytes in use (at most 4) move. Two SHORTs move their 4 bytes before a third is appended.
void vd_svs_ifdItem::moveInlineToBytes() {
    bytes_.assign(inline_, inline_ + std::clamp<int64_t>(valueLength(), 0, 4));
}

// Grows the entry to n values, zero-filled, so that setLongAt and setLong8At can fill them by
// index later. Example: reserve(100) on a LONG8 entry sizes bytes_ to 800 bytes.
bool vd_svs_ifdItem::reserve(int32_t n) {
    if (type_ == 0 || elementSize_ == 0) {
        std::fputs("Trying to reserve space for unknown type\n", stderr);
        return false;
    }
    if (n == count_)
        return true;
    if (n < count_) {
        std::fputs("Do not support shrinking item count\n", stderr);
        return false;
    }
    const int64_t len = int64_t(n) * elementSize_;
    // While the values fit 4 bytes, inline_ keeps them and bytes_ stays untouched.
    if (len > 4) {
        if (valuesInline())
            moveInlineToBytes();
        bytes_.resize(size_t(len), 0);
    }
    count_ = n;
    return true;
}

// A LONG entry with values in inline_ holds just one value, so index 0 is the only one that
// reaches the inline branch.
bool vd_svs_ifdItem::setLongAt(uint32_t value, int32_t i) {
    if (i < 0 || i >= count_) {
        std::fprintf(stderr, "Trying to set IFD item %d past bounds %d\n", i, count_);
        return false;
    }
    if (!valuesInline()) {
        if (bytes_.size() < (size_t(i) + 1) * 4)
            return false;
        vd_putLe32(bytes_.data() + 4 * size_t(i), value);
    } else {
        vd_putLe32(inline_, value);
    }
    return true;
}

// Writes low and high as two little-endian halves, giving one little-endian 64-bit value. The
// entry needs its bytes_ sized first, by reserve for instance.
bool vd_svs_ifdItem::setLong8At(uint32_t low, uint32_t high, int32_t i) {
    if (i < 0 || i >= count_) {
        std::fprintf(stderr, "Trying to set IFD item %d past bounds %d\n", i, count_);
        return false;
    }
    if (bytes_.size() < (size_t(i) + 1) * 8)
        return false;
    vd_putLe32(bytes_.data() + 8 * size_t(i), low);
    vd_putLe32(bytes_.data() + 8 * size_t(i) + 4, high);
    return true;
}

// Appends one element of elementSize_ bytes. A count already at the int32 maximum is refused, so
// count_ + 1 cannot overflow.
bool vd_svs_ifdItem::appendValue(const void* value) {
    if (!value || elementSize_ == 0 || count_ == std::numeric_limits<int32_t>::max())
        return false;
    const auto* p = static_cast<const uint8_t*>(value);
    const int64_t newLen = int64_t(count_ + 1) * elementSize_;
    // The new length decides where the element goes: while the total is at most 4 bytes it is
    // copied into inline_ at count_ × element size.
    if (newLen <= 4) {
        std::memcpy(inline_ + size_t(count_) * size_t(elementSize_), p, size_t(elementSize_));
    } else {
        if (valuesInline())
            moveInlineToBytes();
        bytes_.insert(bytes_.end(), p, p + elementSize_);
    }
    ++count_;
    return true;
}

bool vd_svs_ifdItem::addShort(uint16_t value) {
    if (type_ != SHORT || elementSize_ != 2) {
        std::fputs("Adding incorrect data type to IFD item\n", stderr);
        return false;
    }
    uint8_t b[2];
    vd_putLe16(b, value);
    return appendValue(b);
}

bool vd_svs_ifdItem::addLong(uint32_t value) {
    if (type_ != LONG || elementSize_ != 4) {
        std::fputs("Adding incorrect data type to IFD item\n", stderr);
        return false;
    }
    uint8_t b[4];
    vd_putLe32(b, value);
    return appendValue(b);
}

bool vd_svs_ifdItem::addBytes(const void* data, int32_t n) {
    if (!isByteType(type_)) {
        std::fputs("Adding incorrect data type to IFD item\n", stderr);
        return false;
    }
    // n must not push count_ past the int32 maximum, and a null pointer is accepted only with n =
    // 0.
    if (n < 0 || (n > 0 && !data) || n > std::numeric_limits<int32_t>::max() - count_)
        return false;
    const auto* p = static_cast<const uint8_t*>(data);
    const int64_t newLen = int64_t(count_) + n;
    if (newLen <= 4) {
        if (n > 0)
            std::memcpy(inline_ + count_, p, size_t(n));
    } else {
        if (valuesInline())
            moveInlineToBytes();
        bytes_.insert(bytes_.end(), p, p + n);
    }
    count_ += n;
    return true;
}

// Without append, the earlier text is cleared first. The terminating zero is stored as well, so
// "abc" fills all 4 inline bytes and "abcd" (5 bytes) moves to bytes_.
bool vd_svs_ifdItem::setAscii(const char* text, bool append) {
    if (type_ != ASCII || !text)
        return false;
    if (!append) {
        count_ = 0;
        bytes_.clear();
        std::memset(inline_, 0, sizeof inline_);
    }
    const size_t len = std::strlen(text);
    // The length plus its zero must fit int32, the type of addBytes' count.
    if (len >= size_t(std::numeric_limits<int32_t>::max()))
        return false;
    return addBytes(text, int32_t(len + 1));
}

// Turns x into the numerator and denominator stored in a RATIONAL.
void vd_svs_ifdItem::rationalParts(double x, uint32_t* numerator, uint32_t* denominator) {
    constexpr double kLimit = 268435456.0;  // 2^28
    double ip = 0;
    const double f = std::modf(x, &ip);
    uint32_t num = 0, den = 1;
    // Whole numbers above 800 within 0.001 are stored as n/1 with the fraction dropped: 1000.0004
    // becomes 1000/1. From 120 up, only a fraction below 1e-8 is dropped this way.
    if (ip > 800 && f <= 0.001) {
        num = clampToU32(ip);
    } else if (ip >= 120 && f <= 1e-8) {
        num = clampToU32(ip);
    } else if (x >= kLimit) {
        num = clampToU32(x + 0.5);
    } else {
        // Numerator and denominator are multiplied by 8 until the numerator reaches 2^28 or the
        // denominator gets there. Example: x = 4 gives 2^29/2^27 after nine steps; the denominator
        // ends at most 2^30, which fits uint32.
        double h = x, d = 1;
        while (d < kLimit) {
            h *= 8;
            d *= 8;
            if (h >= kLimit)
                break;
        }
        num = clampToU32(h + 0.5);
        den = uint32_t(d);
    }
    if (numerator)
        *numerator = num;
    if (denominator)
        *denominator = den;
}

bool vd_svs_ifdItem::addRational(double value) {
    if (type_ != RATIONAL)
        return false;
    uint32_t num = 0, den = 1;
    rationalParts(value, &num, &den);
    uint8_t b[8];
    vd_putLe32(b, num);
    vd_putLe32(b + 4, den);
    return appendValue(b);
}

// Writes tag, type, count and the value field. A BigTIFF field holds values of up to 4 bytes from
// inline_ padded with zeros, 5 to 8 bytes from bytes_ padded to 8, and longer values as an offset.
bool vd_svs_ifdItem::writeEntry(vd_svs_stream* writer) {
    if (tag_ == 0 || type_ == 0) {
        std::fputs("Attempting to write bad ifd entry\n", stderr);
        return false;
    }
    if (!writer || !writer->getStream())
        return false;
    if (!writer->writeShort(tag_))
        return false;
    const int64_t len = valueLength();
    if (bigTiff_) {
        if (!writer->writeShort(type_) || !writer->writeLong8(uint64_t(int64_t(count_))))
            return false;
        if (len <= 4)
            return writer->writeBytes(inline_, 4) && writer->writeZeros(4);
        if (len > 8)
            return writer->writeLong8(uint64_t(valueOffset_));
        // A field of 5 to 8 bytes comes from bytes_, copied into a zeroed 8-byte buffer so that a
        // shorter bytes_ is padded.
        uint8_t field[8] = {};
        std::memcpy(field, bytes_.data(), std::min<size_t>(bytes_.size(), 8));
        return writer->writeBytes(field, 8);
    }
    // The classic form has no 8-byte integers: LONG8 and SLONG8 go out as their 32-bit
    // kinds, a single value in the entry itself.
    const bool wide = isWide(type_);
    // Only LONG8 and SLONG8 are narrowed here; IFD8 keeps its code.
    const uint16_t type = type_ == LONG8 ? LONG : type_ == SLONG8 ? SLONG : type_;
    // A single narrowed value fits the classic 4-byte field. With more than one, the length stays
    // count × 8 and goes out of line: the count is written unchanged, with the 32-bit values laid
    // out by classicBlock.
    const int64_t classicLen = wide && count_ == 1 ? 4 : len;
    if (!writer->writeShort(type) || !writer->writeLong(uint32_t(count_)))
        return false;
    if (classicLen > 4)
        return writer->writeLong(uint32_t(valueOffset_));
    if (wide && count_ == 1) {
        uint8_t low[4] = {};
        if (bytes_.size() >= 4)
            std::memcpy(low, bytes_.data(), 4);
        return writer->writeBytes(low, 4);
    }
    // Values of up to 4 bytes go out as inline_ itself, left-aligned, with the unused bytes as
    // they are in inline_.
    return writer->writeBytes(inline_, 4);
}

// Example: three LONG8 values give a 24-byte block whose first 12 bytes are the three low halves
// in order and whose last 12 are zero. The block keeps the size of the BigTIFF form.
std::vector<uint8_t> vd_svs_ifdItem::classicBlock() const {
    if (!isWide(type_))
        return bytes_;
    std::vector<uint8_t> block(size_t(count_) * 8, 0);
    for (size_t i = 0; i < size_t(count_) && (i + 1) * 8 <= bytes_.size(); ++i)
        std::memcpy(block.data() + 4 * i, bytes_.data() + 8 * i, 4);
    return block;
}

// Writes only the values that do not fit the value field, for the current form.
bool vd_svs_ifdItem::writeData(vd_svs_stream* writer) {
    const int64_t len = valueLength();
    // A single narrowed LONG8 or SLONG8 goes into the classic entry itself, so its low half is
    // copied into inline_ and no block position is kept.
    if (!bigTiff_ && isWide(type_) && count_ == 1) {
        if (bytes_.size() >= 4)
            std::memcpy(inline_, bytes_.data(), 4);
        position_ = valueOffset_ = 0;
        return true;
    }
    // Example: a BigTIFF RATIONAL with count 1 (8 bytes) stays in the entry and writes nothing
    // here.
    if (len <= (bigTiff_ ? 8 : 4))
        return true;
    if (!writer || !writer->getStream())
        return false;
    const std::vector<uint8_t> classic = bigTiff_ ? std::vector<uint8_t>() : classicBlock();
    const std::vector<uint8_t>& block = bigTiff_ ? bytes_ : classic;
    // position_ 0 means no block has been written yet: it is appended at the end of the file,
    // padded to an even offset, and its offset becomes valueOffset_ for writeEntry.
    if (position_ == 0) {
        if (writer->seek(0, kSeekEnd) != 0)
            return false;
        int64_t end = writer->tell();
        if (end < 0)
            return false;
        // Value blocks start at even offsets.
        if (end % 2 != 0) {
            if (!writer->writeZeros(1))
                return false;
            ++end;
        }
        position_ = valueOffset_ = end;
        return writer->writeBytes(block.data(), block.size());
    }
    // Later calls write the block over the earlier one, with the writer's position saved and
    // restored so that the caller's place in the directory is kept.
    writer->pushPosition();
    const bool ok = writer->seek(position_, kSeekStart) == 0 &&
                    writer->writeBytes(block.data(), block.size());
    writer->popPosition();
    return ok;
}
