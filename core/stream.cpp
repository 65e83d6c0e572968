/*
 * Implements the declared streams: a descriptor stream, a buffered C-runtime write stream, a
 * read-only view over caller memory and a growing in-memory array, plus the factories that make
 * them and the C wrappers for library callbacks. Each factory first empties its out-pointer, then
 * builds the stream with a non-throwing new and attaches it. When a file stream cannot be built,
 * the descriptor it was given is closed. The two file-backed streams share one copy routine, and
 * the two memory streams share one bounded read over a byte array and a 32-bit position.
 */
#include "core/stream.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>

#include <sys/types.h>
#include <unistd.h>

#include "platform/files.h"

namespace {

// Size of the stack block the copy moves data through, one read and one write per block.
constexpr size_t kCopyBlock = 4096;

// Anything but the three public origins gives -1, so seek fails before touching the file.
int whenceOf(int origin) {
    switch (origin) {
    case kSeekStart:
        return SEEK_SET;
    case kSeekCurrent:
        return SEEK_CUR;
    case kSeekEnd:
        return SEEK_END;
    default:
        return -1;
    }
}

// Shared by the file-backed streams: copies from byte 0 in blocks and puts the position
// back. A failed read or a destination that takes fewer bytes than it was given ends the
// copy with failure: a full disk must not look like a finished file.
int copyFileStream(vd_stream* self, vd_stream* destination) {
    // A copy onto itself would read and write through the same position, so it is refused at once.
    if (!destination || destination == self)
        return kStreamFailed;
    // The position is put back at the end whatever happens; when it cannot be told, nothing is
    // copied.
    const int64_t remembered = self->tell();
    if (remembered < 0 || self->seek(0, kSeekStart) != 0)
        return kStreamFailed;
    int status = kStreamOk;
    uint8_t block[kCopyBlock];
    for (;;) {
        const int64_t got = self->read(block, sizeof block);
        if (got < 0) {
            status = kStreamFailed;
            break;
        }
        if (got == 0)
            break;
        if (destination->write(block, static_cast<size_t>(got)) != got) {
            status = kStreamFailed;
            break;
        }
    }
    // A position that cannot be restored turns even a complete copy into failure.
    if (self->seek(remembered, kSeekStart) != 0)
        status = kStreamFailed;
    return status;
}

// from + offset kept within [0, limit]. Compares rather than adds: a huge offset must not
// wrap.
int64_t movedWithin(int64_t from, int64_t offset, int64_t limit) {
    // Worked example: with from 10 and offset -15, -15 is below -10, so the result is 0. With from
    // 10, offset 5 and limit 12, 5 exceeds 12-10, so the result is 12.
    if (offset < 0)
        return offset < -from ? 0 : from + offset;
    return offset > limit - from ? limit : from + offset;
}

// Copies from a byte array at *position and moves the position on; both memory streams
// read this way.
int64_t readBytes(const uint8_t* bytes, size_t size, uint32_t* position, void* buffer,
                  size_t count) {
    // A position at or past the end, or an empty request, reads 0 (the end) even with a null
    // buffer; a null buffer with a real count is an error.
    if (*position >= size || count == 0)
        return 0;
    if (!buffer)
        return -1;
    // Bounded by what remains: size 10, position 7 and count 5 read 3 bytes and leave the position
    // at 10.
    const size_t n = std::min<size_t>(count, size - *position);
    std::memcpy(buffer, bytes + *position, n);
    *position += static_cast<uint32_t>(n);
    return static_cast<int64_t>(n);
}

// Every factory starts by emptying its out-pointer; false when there is none.
bool emptied(vd_ptr<vd_stream>* out) {
    // Only a null out-pointer fails; otherwise it is left empty, so every failure path after this
    // leaves the caller holding nothing.
    if (!out)
        return false;
    out->releasePtr();
    return true;
}

// Every factory's success ends here, so kStreamOk is only returned with the out-pointer filled.
int storeStream(vd_stream* stream, vd_ptr<vd_stream>* out) {
    stream->addRef();
    out->attach(stream);
    return kStreamOk;
}

// A descriptor stream over fd, which it then owns; the descriptor is closed when the
// stream cannot be made.
int storeFileStream(int fd, vd_ptr<vd_stream>* out) {
    // The nothrow new gives null on allocation failure, and the descriptor is then closed here,
    // since nothing else would own it.
    auto* stream = new (std::nothrow) vd_streamImpl(fd);
    if (!stream) {
        vd_platform::closeFile(fd);
        return kStreamFailed;
    }
    return storeStream(stream, out);
}

}  // namespace

// ---- descriptor stream ----

vd_streamImpl::~vd_streamImpl() {
    // Closing is harmless twice, because close marks the descriptor as gone.
    close();
}

int64_t vd_streamImpl::read(void* buffer, size_t count) {
    if (fd_ < 0 || (!buffer && count))
        return -1;
    // The request is capped at SSIZE_MAX so the ssize_t result stays exact; a larger request just
    // reads fewer bytes.
    count = std::min<size_t>(count, SSIZE_MAX);
    ssize_t got;
    // A read interrupted by a signal is retried rather than reported as an error; other errors
    // give -1 and the end of file gives 0.
    do {
        got = ::read(fd_, buffer, count);
    } while (got < 0 && errno == EINTR);
    return got;
}

int64_t vd_streamImpl::write(const void* buffer, size_t count) {
    if (fd_ < 0 || (!buffer && count))
        return -1;
    // A regular file may take a large write in pieces; keep going until it is all out
    // or the system reports an error.
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    size_t done = 0;
    while (done < count) {
        const ssize_t put = ::write(fd_, p + done, std::min<size_t>(count - done, SSIZE_MAX));
        if (put < 0) {
            if (errno == EINTR)
                continue;
            // An error after some bytes went out reports the partial count, which callers treat as
            // a failed write.
            return done ? static_cast<int64_t>(done) : -1;
        }
        // A write that makes no progress would loop forever, so it stops with a short count.
        if (put == 0)
            break;
        done += static_cast<size_t>(put);
    }
    return static_cast<int64_t>(done);
}

int64_t vd_streamImpl::readAt(int64_t offset, void* buffer, size_t count) {
    if (fd_ < 0 || (!buffer && count) || offset < 0)
        return -1;
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < count) {
        // pread leaves the file offset alone, which is what lets other threads read the same
        // descriptor at the same time.
        const ssize_t got = ::pread(fd_, out + done, std::min<size_t>(count - done, SSIZE_MAX),
                                    static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        // The end of the file stops the loop, so fewer bytes than asked come back.
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(done);
}

int vd_streamImpl::seek(int64_t offset, int origin) {
    const int whence = whenceOf(origin);
    if (fd_ < 0 || whence < 0)
        return -1;
    // Only 0 or -1 comes back, never the new offset; tell asks for that.
    return ::lseek(fd_, static_cast<off_t>(offset), whence) < 0 ? -1 : 0;
}

int64_t vd_streamImpl::tell() {
    if (fd_ < 0)
        return -1;
    return ::lseek(fd_, 0, SEEK_CUR);
}

bool vd_streamImpl::isEOF() {
    if (fd_ < 0)
        return true;
    // The end is judged by comparing the position with the file size, not by a flag from an
    // earlier read; failing to learn either one counts as the end.
    const int64_t pos = tell();
    const int64_t size = vd_platform::fileSize(fd_);
    return pos < 0 || size < 0 || pos >= size;
}

int vd_streamImpl::flush() {
    if (fd_ < 0)
        return kStreamFailed;
    if (::fsync(fd_) == 0)
        return 0;
    // Pipes and devices cannot be synced: nothing was lost there.
    return (errno == EINVAL || errno == EROFS) ? 0 : kStreamFailed;
}

int vd_streamImpl::close() {
    if (fd_ < 0)
        return 0;
    // The descriptor is marked gone even when closing fails, so a later close or the destructor
    // never closes that number again.
    const bool ok = vd_platform::closeFile(fd_);
    fd_ = -1;
    return ok ? 0 : kStreamFailed;
}

int vd_streamImpl::copyTo(vd_stream* destination) {
    return copyFileStream(this, destination);
}

// ---- buffered file stream ----

vd_streamStdioImpl::~vd_streamStdioImpl() {
    close();
}

int64_t vd_streamStdioImpl::read(void* buffer, size_t count) {
    if (!file_ || (!buffer && count))
        return -1;
    // A zero count with the error flag set is an error; a short count without it is the end of the
    // file.
    const size_t got = std::fread(buffer, 1, count, file_);
    if (got == 0 && std::ferror(file_))
        return -1;
    return static_cast<int64_t>(got);
}

int64_t vd_streamStdioImpl::write(const void* buffer, size_t count) {
    if (!file_ || (!buffer && count))
        return -1;
    // With an element size of 1, fwrite counts bytes, so a short count reaches the caller as a
    // failed write.
    return static_cast<int64_t>(std::fwrite(buffer, 1, count, file_));
}

int vd_streamStdioImpl::seek(int64_t offset, int origin) {
    const int whence = whenceOf(origin);
    if (!file_ || whence < 0)
        return -1;
    // A successful fseeko also clears the end-of-file flag that isEOF reads.
    return ::fseeko(file_, static_cast<off_t>(offset), whence);
}

int64_t vd_streamStdioImpl::tell() {
    if (!file_)
        return -1;
    return ::ftello(file_);
}

bool vd_streamStdioImpl::isEOF() {
    // feof is only set after a read has tried to pass the end, so sitting at the end before any
    // such read reports false, unlike the descriptor stream.
    return !file_ || std::feof(file_) != 0;
}

int vd_streamStdioImpl::flush() {
    // The buffered bytes meet the disk here (or at close): a full disk shows up now.
    if (!file_)
        return kStreamFailed;
    return std::fflush(file_) == 0 ? 0 : kStreamFailed;
}

int vd_streamStdioImpl::close() {
    if (!file_)
        return 0;
    // As with the descriptor stream, the handle is dropped even when fclose fails.
    const int rc = std::fclose(file_);
    file_ = nullptr;
    return rc == 0 ? 0 : kStreamFailed;
}

int vd_streamStdioImpl::copyTo(vd_stream* destination) {
    return copyFileStream(this, destination);
}

// ---- read-only memory stream ----

int64_t vd_memoryStream::read(void* buffer, size_t count) {
    // A closed view reads as already at its end.
    if (!bytes_)
        return 0;
    return readBytes(bytes_, length_, &position_, buffer, count);
}

int64_t vd_memoryStream::write(const void*, size_t) {
    // A read-only view takes nothing, and a result of 0 tells a writer that its write failed.
    return 0;
}

// Worked example with length 100 and position 40: seek(-50, kSeekCurrent) lands on 0, and seek(30,
// kSeekEnd) lands on 100. A start offset is clamped below.
int vd_memoryStream::seek(int64_t offset, int origin) {
    const int64_t length = length_;
    const int64_t pos = position_;
    int64_t target;
    switch (origin) {
    case kSeekStart:
        target = offset;
        break;
    case kSeekCurrent:
        // Moving by zero from the current position leaves the position untouched.
        if (offset == 0)
            return 0;
        target = movedWithin(pos, offset, length);
        break;
    case kSeekEnd:
        target = movedWithin(length, offset, length);
        break;
    default:
        return -1;
    }
    // The clamp also bounds the start case: -5 becomes 0 and 500 becomes 100 for length 100. The
    // length fits 32 bits, so the cast is exact.
    position_ = static_cast<uint32_t>(std::clamp<int64_t>(target, 0, length));
    return 0;
}

int vd_memoryStream::close() {
    // Only the view is dropped; the bytes are the caller's and are not freed.
    bytes_ = nullptr;
    length_ = 0;
    position_ = 0;
    return 0;
}

int vd_memoryStream::copyTo(vd_stream* destination) {
    if (!destination)
        return kStreamFailed;
    // An empty or closed view copies nothing and succeeds.
    if (!bytes_ || length_ == 0)
        return kStreamOk;
    return destination->write(bytes_, length_) == static_cast<int64_t>(length_) ? kStreamOk
                                                                               : kStreamFailed;
}

// ---- growing memory stream ----

bool vd_memoryWriteStream::reserve(size_t bytes) {
    // vector::reserve throws bad_alloc when allocation fails and length_error above max_size; both
    // become false here.
    try {
        bytes_.reserve(bytes);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

bool vd_memoryWriteStream::growTo(uint64_t newSize) {
    // Positions are 32-bit, so the array is never allowed past UINT32_MAX bytes.
    if (newSize > UINT32_MAX)
        return false;
    if (newSize <= bytes_.size())
        return true;
    if (newSize > bytes_.capacity()) {
        // Keep the step ahead as asked, but at least double: a fixed step alone makes a
        // large tile cost a copy per step, quadratic in its size.
        const uint64_t doubled = uint64_t(bytes_.capacity()) * 2;
        // Worked example: capacity 4096, step 4096 and newSize 5000 give max(9096, 8192) = 9096. A
        // capacity of 1048576 and newSize 1048577 give 2097152.
        uint64_t want = std::max<uint64_t>(newSize + growthStep_, doubled);
        want = std::min<uint64_t>(want, UINT32_MAX);
        // When the generous reservation fails, exactly the needed size is tried before giving up.
        if (!reserve(static_cast<size_t>(want)) && !reserve(static_cast<size_t>(newSize)))
            return false;
    }
    bytes_.resize(static_cast<size_t>(newSize));  // within capacity: cannot throw
    return true;
}

int64_t vd_memoryWriteStream::read(void* buffer, size_t count) {
    return readBytes(bytes_.data(), bytes_.size(), &position_, buffer, count);
}

int64_t vd_memoryWriteStream::write(const void* buffer, size_t count) {
    // Nothing to write reports 0 written, which the interface treats as a failure when count was
    // non-zero.
    if (!buffer || count == 0)
        return 0;
    // The end is computed in 64 bits so that position plus count cannot wrap.
    const uint64_t end = uint64_t(position_) + count;
    if (count > UINT32_MAX || !growTo(end))
        return -1;
    // Any gap left by an earlier seek past the end is already zero; writing at a position below
    // the size overwrites in place.
    std::memcpy(bytes_.data() + position_, buffer, count);
    position_ = static_cast<uint32_t>(end);
    return static_cast<int64_t>(count);
}

int vd_memoryWriteStream::seek(int64_t offset, int origin) {
    const int64_t size = static_cast<int64_t>(bytes_.size());
    const int64_t pos = position_;
    // One past the largest position: a target there fails in growTo below.
    const int64_t beyond = int64_t(UINT32_MAX) + 1;
    int64_t target;
    switch (origin) {
    case kSeekStart:
        // A negative start offset means byte 0.
        target = offset <= 0 ? 0 : offset;
        break;
    case kSeekCurrent:
        if (offset == 0)
            return 0;
        // Capping at one past UINT32_MAX keeps the target representable and lets growTo reject it.
        target = movedWithin(pos, offset, beyond);
        break;
    case kSeekEnd:
        target = movedWithin(size, offset, beyond);
        break;
    default:
        return -1;
    }
    // Seeking past the end extends the stream with zero bytes, so an encoder can size
    // the array in one step before it fills it.
    if (target > size && !growTo(static_cast<uint64_t>(target)))
        return -1;
    // The target now lies within the array, either because it was already at or below the size or
    // because growTo made room.
    position_ = static_cast<uint32_t>(target);
    return 0;
}

int vd_memoryWriteStream::close() {
    // clear keeps the capacity, so the stream can be written again without reallocating.
    bytes_.clear();
    position_ = 0;
    return 0;
}

int vd_memoryWriteStream::copyTo(vd_stream* destination) {
    // Onto itself, the write would grow the array it is reading from.
    if (!destination || destination == this || bytes_.empty())
        return kStreamFailed;
    // An empty array was refused above as failure, unlike the read-only view; otherwise success
    // needs every byte taken by one write.
    return destination->write(bytes_.data(), bytes_.size()) == static_cast<int64_t>(bytes_.size())
               ? kStreamOk
               : kStreamFailed;
}

// ---- factories ----

int openReadStream(const std::filesystem::path& path, vd_ptr<vd_stream>* out) {
    if (!emptied(out))
        return kStreamFailed;
    int fd = -1;
    const int status = vd_platform::openFileRead(path, &fd);
    if (status != vd_platform::kFileOk)
        return status == vd_platform::kFileTooManyOpen ? kStreamTooManyOpen : kStreamFailed;
    const int stored = storeFileStream(fd, out);
    // Only streams opened for reading get a name, as the header promises.
    if (stored == kStreamOk && *out)
        (*out)->setName(path.string());
    return stored;
}

int openInputStream(const std::filesystem::path& path, vd_ptr<vd_stream>* out) {
    return openReadStream(path, out);
}

int createFileStream(const std::filesystem::path& path, vd_ptr<vd_stream>* out) {
    if (!emptied(out))
        return kStreamFailed;
    int fd = -1;
    // Any open failure, including too many open files, reports kStreamFailed here.
    if (vd_platform::openFileReadWrite(path, true, &fd) != vd_platform::kFileOk)
        return kStreamFailed;
    return storeFileStream(fd, out);
}

int createFileStreamA(const char* path, vd_ptr<vd_stream>* out) {
    // A null or empty path fails, and still empties the out-pointer as the other factories do.
    if (!path || !*path) {
        if (out)
            out->releasePtr();
        return kStreamFailed;
    }
    return createFileStream(std::filesystem::path(path), out);
}

namespace {

// The buffered write stream over a descriptor the caller opened; the descriptor is closed
// on failure.
int storeStdioStream(int fd, vd_ptr<vd_stream>* out) {
    // Once fdopen succeeds, the FILE owns the descriptor; before that, it has to be closed
    // directly.
    FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        ::close(fd);
        return kStreamFailed;
    }
    // setvbuf has to come before any I/O on the file; on failure, fclose also closes the
    // descriptor.
    if (std::setvbuf(file, nullptr, _IOFBF, vd_streamStdioImpl::kBufferSize) != 0) {
        std::fclose(file);
        return kStreamFailed;
    }
    auto* stream = new (std::nothrow) vd_streamStdioImpl(file);
    if (!stream) {
        std::fclose(file);
        return kStreamFailed;
    }
    return storeStream(stream, out);
}

}  // namespace

int createStdioWriteStream(const std::filesystem::path& path, vd_ptr<vd_stream>* out) {
    if (!emptied(out))
        return kStreamFailed;
    int fd = -1;
    if (vd_platform::createFile(path, &fd) != vd_platform::kFileOk)
        return kStreamFailed;
    return storeStdioStream(fd, out);
}

int createNewStdioWriteStream(const std::filesystem::path& path, vd_ptr<vd_stream>* out,
                              int* error) {
    // Cleared first, so a successful call leaves 0 in *error.
    if (error)
        *error = 0;
    if (!emptied(out))
        return kStreamFailed;
    int fd = -1;
    if (vd_platform::createNewFile(path, &fd) != vd_platform::kFileOk) {
        if (error)
            *error = errno;
        return kStreamFailed;
    }
    const int status = storeStdioStream(fd, out);
    if (status != kStreamOk) {
        // The file is new and this caller's: it goes with the stream that failed.
        const int e = errno;
        std::error_code ec;
        // The error_code form makes a failed removal throw nothing; its result is ignored.
        std::filesystem::remove(path, ec);
        if (error)
            *error = e ? e : ENOMEM;
    }
    return status;
}

int createMemoryStream(const void* bytes, uint64_t length, vd_ptr<vd_stream>* out) {
    if (!emptied(out))
        return kStreamFailed;
    // The view keeps the caller's pointer, so the bytes must outlive the stream.
    if (!bytes || length > UINT32_MAX)
        return kStreamFailed;
    auto* stream = new (std::nothrow)
        vd_memoryStream(static_cast<const uint8_t*>(bytes), static_cast<uint32_t>(length));
    if (!stream)
        return kStreamFailed;
    return storeStream(stream, out);
}

int createMemoryWriteStream(uint32_t growthStep, vd_ptr<vd_stream>* out) {
    if (!emptied(out))
        return kStreamFailed;
    // A growth step of 0 is replaced with the default by the constructor.
    auto* stream = new (std::nothrow) vd_memoryWriteStream(growthStep);
    if (!stream)
        return kStreamFailed;
    return storeStream(stream, out);
}

vd_memoryWriteStream* newMemoryWriteStream() {
    auto* stream = vd_newObject<vd_memoryWriteStream>();
    // The default step is reserved up front; if that fails, the new object is released and null
    // returned.
    if (stream && !stream->reserve(vd_memoryWriteStream::kDefaultGrowthStep)) {
        stream->release();
        return nullptr;
    }
    return stream;
}

// ---- C wrappers ----

extern "C" size_t streamReadC(void* buffer, size_t count, vd_stream* stream) {
    if (!stream)
        return 0;
    const int64_t got = stream->read(buffer, count);
    // Both an error (-1) and the end (0) come out as 0, which is what fread-style callers expect.
    return got > 0 ? static_cast<size_t>(got) : 0;
}

extern "C" size_t streamWriteC(const void* buffer, size_t count, vd_stream* stream) {
    if (!stream)
        return 0;
    const int64_t put = stream->write(buffer, count);
    // A failed write gives 0, so fwrite-style callers see a short transfer.
    return put > 0 ? static_cast<size_t>(put) : 0;
}

extern "C" int streamFlushC(vd_stream* stream) {
    if (!stream)
        return -1;
    // Any non-zero flush result is folded into -1.
    return stream->flush() == 0 ? 0 : -1;
}

int vd_streamImpl::truncate() {
    if (fd_ < 0)
        return -1;
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    // The file is cut at the offset lseek reports for the current position.
    return at >= 0 && ::ftruncate(fd_, at) == 0 ? 0 : -1;
}

int vd_streamStdioImpl::truncate() {
    // Buffered bytes are flushed before cutting, so they reach the descriptor and ftello gives the
    // real offset.
    if (!file_ || std::fflush(file_) != 0)
        return -1;
    const off_t at = ::ftello(file_);
    return at >= 0 && ::ftruncate(::fileno(file_), at) == 0 ? 0 : -1;
}

int vd_memoryWriteStream::truncate() {
    // The position never passes the size, because seeking grows the array, so this only shortens
    // or keeps the array and cannot fail.
    bytes_.resize(position_);
    return 0;
}
