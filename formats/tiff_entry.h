// One TIFF or BigTIFF directory entry: tag, field type, count and values. The reading side
// parses an entry from a file and loads out-of-line values on first use; the writing side
// adds typed setters and writes the entry and its out-of-line values, little-endian.
//
// Entry layouts on file (integers in the file's byte order):
//   classic  12 bytes: tag (2), type (2), count (4), value field (4)
//   BigTIFF  20 bytes: tag (2), type (2), count (8), value field (8)
// Values that fit the value field sit in it, left-aligned; larger ones sit elsewhere in the
// file and the value field holds their offset.
#pragma once

#include <cstdint>
#include <vector>

class vd_svs_stream_read;
class vd_svs_stream;

// TIFF field types.
namespace vd_tiff_type {
inline constexpr uint16_t BYTE = 1, ASCII = 2, SHORT = 3, LONG = 4, RATIONAL = 5, SBYTE = 6,
                          UNDEFINED = 7, SSHORT = 8, SLONG = 9, SRATIONAL = 10, FLOAT = 11,
                          DOUBLE = 12, IFD = 13, LONG8 = 16, SLONG8 = 17, IFD8 = 18;
}

// Bytes per value of a field type; 0 for a type this model does not know.
int vd_tiffTypeSize(int type);

class vd_svs_ifdItem_read {
public:
    static constexpr int kClassicEntrySize = 12;
    static constexpr int kBigEntrySize = 20;

    explicit vd_svs_ifdItem_read(bool bigTiff = false) : bigTiff_(bigTiff) {}
    vd_svs_ifdItem_read(const vd_svs_ifdItem_read&) = default;
    vd_svs_ifdItem_read& operator=(const vd_svs_ifdItem_read&) = default;
    virtual ~vd_svs_ifdItem_read() = default;

    // Stores the type and its element size; an unknown type is stored as 0 and leaves the
    // element size as it was.
    void setType(int type);
    // Tag and type both non-zero.
    bool isValid() const { return tag_ != 0 && type_ != 0; }

    // Reads one entry at the reader's position, leaving the reader after it. Values that fit
    // the value field are loaded now; out-of-line values wait for getData (until then the
    // count reads 0). False on a short read, or a count that cannot be a value count.
    bool readEntry(vd_svs_stream_read* reader);
    // Reads n values at the value offset (or, for values in the entry, at the reader's
    // position, then skips the rest of the value field). Values are kept in host order. An
    // out-of-line block must lie inside the file.
    bool loadValues(vd_svs_stream_read* reader, int32_t n);
    // The values as bytes. Values in the entry come as they are in the file; out-of-line
    // values are loaded on first use (in host order) and kept. Empty when they can't be read.
    const std::vector<uint8_t>& getData(vd_svs_stream_read* reader);

    // The first value when the values sit in the 4-byte inline value: SHORT unsigned, SSHORT
    // sign-extended, LONG and SLONG as they are.
    bool getLong(int32_t* value) const;
    // Value i of a SHORT, SSHORT, LONG or SLONG entry.
    bool getLongAt(int32_t* value, int32_t i) const;
    // Value i widened: LONG zero-extended, LONG8 and SLONG8 as stored, SHORT, SSHORT and
    // SLONG through getLongAt, sign-extended. False for every other type (IFD8 included).
    bool getLong8At(int64_t* value, int32_t i) const;
    // The one value of a loaded RATIONAL or SRATIONAL entry that holds exactly one.
    bool getRational(uint32_t* numerator, uint32_t* denominator) const;

    uint16_t getTag() const { return tag_; }
    void setTag(uint16_t tag) { tag_ = tag; }
    uint16_t getTypeCode() const { return type_; }
    int32_t getCount() const { return count_; }
    int32_t getPendingCount() const { return pending_; }
    int32_t getElementSize() const { return elementSize_; }
    // Reading: the entry's absolute file offset. Writing: the offset of its out-of-line
    // values, 0 while they have not been written.
    int64_t getPosition() const { return position_; }
    void setPosition(int64_t position) { position_ = position; }
    int64_t getValueOffset() const { return valueOffset_; }
    bool isBigTiff() const { return bigTiff_; }
    void setBigTiff(bool on) { bigTiff_ = on; }
    // The entry exactly as read (12 or 20 bytes used), in file byte order.
    const uint8_t* getRawEntry() const { return raw_; }
    // The values of an entry whose count x element size is at most 4, in host order.
    const uint8_t* getInlineValue() const { return inline_; }
    // The values held beyond the inline value, in host order (bytes and text as stored).
    const std::vector<uint8_t>& getValueBytes() const { return bytes_; }

protected:
    // count x element size, or -1 when it does not fit 32 bits.
    int64_t valueLength() const { return int64_t(count_) * elementSize_; }
    bool valuesInline() const { return valueLength() <= 4; }

    uint8_t raw_[kBigEntrySize] = {};
    int64_t position_ = 0;
    uint16_t tag_ = 0;
    uint16_t type_ = 0;
    int32_t count_ = 0;
    int32_t pending_ = 0;
    int32_t elementSize_ = 0;
    uint8_t inline_[4] = {};
    std::vector<uint8_t> bytes_;
    bool bigTiff_ = false;
    int64_t valueOffset_ = 0;
    // The entry was parsed from a file (its raw entry holds its value field).
    bool fromFile_ = false;
};

class vd_svs_ifdItem : public vd_svs_ifdItem_read {
public:
    explicit vd_svs_ifdItem(bool bigTiff = false) : vd_svs_ifdItem_read(bigTiff) {}
    vd_svs_ifdItem(uint16_t tag, int type, bool bigTiff = false) : vd_svs_ifdItem_read(bigTiff) {
        setTag(tag);
        setType(type);
    }

    // Warns on the standard error stream when a type is already set, then sets it.
    void setTypeChecked(int type);
    // Makes the entry hold n values, new ones zero; never shrinks.
    bool reserve(int32_t n);
    // Overwrite value i of a LONG (setLongAt) or LONG8 (setLong8At) entry sized by reserve.
    bool setLongAt(uint32_t value, int32_t i);
    bool setLong8At(uint32_t low, uint32_t high, int32_t i);
    // Appends one value of the element size.
    bool appendValue(const void* value);
    bool addShort(uint16_t value);
    bool addLong(uint32_t value);
    bool addRational(double value);
    bool addBytes(const void* data, int32_t n);
    // Sets (or with append, extends) an ASCII entry with the text and its terminating zero.
    bool setAscii(const char* text, bool append);

    // Writes the 12- or 20-byte entry at the writer's position.
    bool writeEntry(vd_svs_stream* writer);
    // Writes the values that do not fit the value field: appended at an even offset the first
    // time, rewritten in place afterwards. Others write nothing.
    bool writeData(vd_svs_stream* writer);

    // The numerator and denominator addRational stores for x.
    static void rationalParts(double x, uint32_t* numerator, uint32_t* denominator);

private:
    // Moves values kept in the inline value into the value bytes.
    void moveInlineToBytes();
    // The values as the classic form writes them out of line: LONG8 and SLONG8 become their
    // low 32 bits followed by as many zero bytes, so the block keeps its 8-byte size.
    std::vector<uint8_t> classicBlock() const;
};
