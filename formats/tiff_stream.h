// Byte-order-aware reading of TIFF and BigTIFF files over a vd_stream, with a stack of saved
// positions for the look-aside reads of directories and out-of-line values, and the
// little-endian writing side used by the pyramid-file writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/refcount.h"
#include "core/stream.h"

class vd_svs_stream_read {
public:
    vd_svs_stream_read() = default;
    virtual ~vd_svs_stream_read() = default;

    // Takes a reference to the new stream and releases the old one.
    void setStream(vd_stream* stream) { stream_ = stream; }
    vd_stream* getStream() const { return stream_.get(); }

    // True: the file is little-endian ("II"); false: big-endian ("MM").
    void setLittleEndian(bool little) { littleEndian_ = little; }
    bool isLittleEndian() const { return littleEndian_; }

    // The stream's status (0 ok); 0 without a stream.
    int seek(int64_t offset, int origin);
    // 0 without a stream.
    int64_t tell();
    // Bytes read; 0 without a stream or on error.
    size_t read(void* buffer, size_t count);
    // The stream's length, the position kept; -1 without a stream or when it can't be told.
    int64_t size();

    // Read 2, 4 or 8 bytes in the file's byte order; false on a short read or without a stream.
    bool readShort(uint16_t* value);
    bool readLong(uint32_t* value);
    bool readLong8(uint64_t* value);

    // Reads exactly count bytes (looping over short reads); false when fewer arrive.
    bool readExact(void* buffer, size_t count);

    // Saves the current position / returns to the most recently saved one. Pairs nest; a pop
    // with nothing saved does nothing.
    void pushPosition();
    void popPosition();

private:
    bool littleEndian_ = true;
    vd_ptr<vd_stream> stream_;
    std::vector<int64_t> positions_;
};

// Writes are little-endian whatever the byte-order flag says: every file this system writes
// is little-endian.
class vd_svs_stream : public vd_svs_stream_read {
public:
    bool writeShort(uint16_t value);
    bool writeLong(uint32_t value);
    bool writeLong8(uint32_t low, uint32_t high);
    bool writeLong8(uint64_t value) { return writeLong8(uint32_t(value), uint32_t(value >> 32)); }
    bool writeZeros(int64_t count);
    // All count bytes or false.
    bool writeBytes(const void* data, size_t count);
};

// Little-endian helpers shared by the entry and directory code.
inline uint16_t vd_le16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t vd_le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t vd_le64(const uint8_t* p) {
    return uint64_t(vd_le32(p)) | (uint64_t(vd_le32(p + 4)) << 32);
}
inline void vd_putLe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void vd_putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
inline void vd_putLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
