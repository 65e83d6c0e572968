/*
 * Adapts a vd_stream to TIFF needs: seek, tell and read pass through to the held stream, readExact
 * loops over short reads, and the typed readers decode 2, 4 or 8 bytes from it in the file's byte
 * order. The position stack lets a look-aside read return to where it began. Every typed write
 * goes through writeBytes and is always little-endian.
 */
#include "formats/tiff_stream.h"

#include <algorithm>

int vd_svs_stream_read::seek(int64_t offset, int origin) {
    return stream_ ? stream_->seek(offset, origin) : 0;
}

int64_t vd_svs_stream_read::tell() {
    return stream_ ? stream_->tell() : 0;
}

size_t vd_svs_stream_read::read(void* buffer, size_t count) {
    if (!stream_ || count == 0)
        return 0;
    // A negative result from the stream is an error; it maps to 0, so readExact treats it like the
    // end of data.
    const int64_t got = stream_->read(buffer, count);
    return got > 0 ? size_t(got) : 0;
}

int64_t vd_svs_stream_read::size() {
    if (!stream_)
        return -1;
    const int64_t here = stream_->tell();
    // Finds the length by seeking to the end and reading the position there, then seeks back to
    // where it was; any failed step gives -1.
    if (here < 0 || stream_->seek(0, kSeekEnd) != 0)
        return -1;
    const int64_t end = stream_->tell();
    if (stream_->seek(here, kSeekStart) != 0)
        return -1;
    return end;
}

bool vd_svs_stream_read::readExact(void* buffer, size_t count) {
    // A stream may hand out fewer bytes than asked without being at its end.
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < count) {
        const size_t got = read(out + done, count - done);
        if (got == 0)
            return false;
        done += got;
    }
    return true;
}

bool vd_svs_stream_read::readShort(uint16_t* value) {
    uint8_t b[2];
    if (!value || !readExact(b, 2))
        return false;
    *value = littleEndian_ ? uint16_t(b[0] | (b[1] << 8)) : uint16_t((b[0] << 8) | b[1]);
    return true;
}

bool vd_svs_stream_read::readLong(uint32_t* value) {
    uint8_t b[4];
    if (!value || !readExact(b, 4))
        return false;
    // Big-endian bytes are reversed so the little-endian decoder yields their value: 00 00 01 02
    // becomes 02 01 00 00, read as 0x0102, which is 258.
    if (!littleEndian_)
        std::reverse(b, b + 4);
    *value = vd_le32(b);
    return true;
}

bool vd_svs_stream_read::readLong8(uint64_t* value) {
    uint8_t b[8];
    if (!value || !readExact(b, 8))
        return false;
    if (!littleEndian_)
        std::reverse(b, b + 8);
    *value = vd_le64(b);
    return true;
}

void vd_svs_stream_read::pushPosition() {
    if (stream_)
        positions_.push_back(stream_->tell());
}

void vd_svs_stream_read::popPosition() {
    if (!stream_ || positions_.empty())
        return;
    const int64_t pos = positions_.back();
    positions_.pop_back();
    stream_->seek(pos, kSeekStart);
}

bool vd_svs_stream::writeBytes(const void* data, size_t count) {
    vd_stream* s = getStream();
    if (!s)
        return false;
    // An empty write succeeds only when a stream is present, which was checked above.
    if (count == 0)
        return true;
    return s->write(data, count) == int64_t(count);
}

bool vd_svs_stream::writeShort(uint16_t value) {
    uint8_t b[2];
    vd_putLe16(b, value);
    return writeBytes(b, 2);
}

bool vd_svs_stream::writeLong(uint32_t value) {
    uint8_t b[4];
    vd_putLe32(b, value);
    return writeBytes(b, 4);
}

bool vd_svs_stream::writeLong8(uint32_t low, uint32_t high) {
    uint8_t b[8];
    vd_putLe32(b, low);
    vd_putLe32(b + 4, high);
    return writeBytes(b, 8);
}

bool vd_svs_stream::writeZeros(int64_t count) {
    if (!getStream() || count < 0)
        return false;
    static const uint8_t zeros[8] = {};
    // Writes in chunks of at most eight bytes from the static zero block: 20 bytes go as 8, 8 and
    // 4, and any failed chunk stops with false.
    while (count > 0) {
        const size_t n = size_t(std::min<int64_t>(count, 8));
        if (!writeBytes(zeros, n))
            return false;
        count -= int64_t(n);
    }
    return true;
}
