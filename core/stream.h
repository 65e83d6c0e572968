// Byte streams: every file and every encoded tile of the converter is read or written
// through vd_stream, with 64-bit positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/refcount.h"

// Status results of the stream factories.
enum vd_stream_status : int {
    kStreamOk = 0,
    kStreamFailed = 2,
    kStreamTooManyOpen = 4,  // only when opening a file for reading
};

// Seek origins.
enum vd_seek_origin : int {
    kSeekStart = 0,
    kSeekCurrent = 1,
    kSeekEnd = 2,
};

class vd_stream : public vd_refcount {
public:
    // Bytes read; 0 at the end; -1 on error.
    virtual int64_t read(void* buffer, size_t count) = 0;
    // Bytes written; fewer than count (or -1) means the write failed.
    virtual int64_t write(const void* buffer, size_t count) = 0;
    // 0 on success, non-zero on failure.
    virtual int seek(int64_t offset, int origin) = 0;
    // Current position, or -1 when it cannot be told.
    virtual int64_t tell() = 0;
    virtual bool isEOF() = 0;
    // 0 when everything written so far has reached its destination.
    virtual int flush() = 0;
    // 0 when the stream closed cleanly.
    virtual int close() = 0;
    // Writes the stream's whole content (from byte 0, whatever the position) to the
    // destination. 0 when every byte arrived; 2 when the destination is null, a read
    // failed, or the destination took fewer bytes than it was given.
    virtual int copyTo(vd_stream* destination) = 0;
    // Cuts the stream's length at the current position, so that rewriting a stream with
    // shorter content leaves nothing of the old behind it. 0 on success; -1 when the cut
    // failed or the stream can't be cut (a read-only view).
    virtual int truncate() { return -1; }
    // Reads up to count bytes at offset without moving the position, safely beside other
    // threads' reads of the same stream (a file opened for reading; buffered writes not yet
    // flushed are not seen). Bytes read (fewer at the end); -1 when the stream cannot read
    // so: the caller then seeks and reads under its own lock.
    virtual int64_t readAt(int64_t offset, void* buffer, size_t count) { return -1; }

    // The path a file was opened by for reading, for the messages of libraries that name
    // what they read; empty for any other stream.
    const std::string& name() const { return name_; }
    void setName(std::string name) { name_ = std::move(name); }

private:
    std::string name_;
};

// Read or read-write stream over a file descriptor.
class vd_streamImpl : public vd_stream {
public:
    explicit vd_streamImpl(int fd) : fd_(fd) {}
    ~vd_streamImpl() override;

    int64_t read(void* buffer, size_t count) override;
    int64_t write(const void* buffer, size_t count) override;
    int seek(int64_t offset, int origin) override;
    int64_t tell() override;
    bool isEOF() override;
    int flush() override;
    int close() override;
    int copyTo(vd_stream* destination) override;
    int truncate() override;
    int64_t readAt(int64_t offset, void* buffer, size_t count) override;

private:
    int fd_;
};

// Buffered write stream over a C runtime file: many small writes of tile files.
class vd_streamStdioImpl : public vd_stream {
public:
    static constexpr size_t kBufferSize = 16384;

    explicit vd_streamStdioImpl(FILE* file) : file_(file) {}
    ~vd_streamStdioImpl() override;

    int64_t read(void* buffer, size_t count) override;
    int64_t write(const void* buffer, size_t count) override;
    int seek(int64_t offset, int origin) override;
    int64_t tell() override;
    bool isEOF() override;
    int flush() override;
    int close() override;
    int copyTo(vd_stream* destination) override;
    int truncate() override;

private:
    FILE* file_;
};

// Read-only view of a block of memory that the caller owns and keeps alive.
class vd_memoryStream : public vd_stream {
public:
    vd_memoryStream(const uint8_t* bytes, uint32_t length) : bytes_(bytes), length_(length) {}

    int64_t read(void* buffer, size_t count) override;
    int64_t write(const void* buffer, size_t count) override;  // writes nothing, 0
    int seek(int64_t offset, int origin) override;              // clamps into [0, length]
    int64_t tell() override { return position_; }
    bool isEOF() override { return position_ == length_; }
    int flush() override { return 0; }
    int close() override;
    int copyTo(vd_stream* destination) override;

private:
    const uint8_t* bytes_;
    uint32_t length_;
    uint32_t position_ = 0;
};

// Growing memory stream that encoders write tiles into. Positions and sizes are 32-bit:
// a write or seek that would pass 4 GiB fails.
class vd_memoryWriteStream : public vd_stream {
public:
    static constexpr uint32_t kDefaultGrowthStep = 4096;

    explicit vd_memoryWriteStream(uint32_t growthStep = kDefaultGrowthStep)
        : growthStep_(growthStep ? growthStep : kDefaultGrowthStep) {}

    int64_t read(void* buffer, size_t count) override;
    // count on success; -1 when the array cannot grow that far (nothing is written).
    int64_t write(const void* buffer, size_t count) override;
    // 0 on success; -1 when seeking past the end cannot grow the array.
    int seek(int64_t offset, int origin) override;
    int64_t tell() override { return position_; }
    bool isEOF() override { return position_ == bytes_.size(); }
    int flush() override { return 0; }
    int close() override;
    int copyTo(vd_stream* destination) override;
    int truncate() override;

    uint32_t growthStep() const { return growthStep_; }
    size_t capacity() const { return bytes_.capacity(); }
    // The bytes written so far.
    const uint8_t* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    // Reserves capacity without changing the content; false when allocation fails.
    bool reserve(size_t bytes);

private:
    // Makes the array at least newSize bytes long (new bytes zero); false when it cannot.
    bool growTo(uint64_t newSize);

    std::vector<uint8_t> bytes_;
    uint32_t growthStep_;
    uint32_t position_ = 0;
};

// Factories. The out-pointer is emptied first and receives the stream holding one
// reference on success. Results are vd_stream_status values.

// Opens an existing file read-only. 4 when the process has too many open files.
int openReadStream(const std::filesystem::path& path, vd_ptr<vd_stream>* out);
int openInputStream(const std::filesystem::path& path, vd_ptr<vd_stream>* out);
// Creates or truncates a file for reading and writing.
int createFileStream(const std::filesystem::path& path, vd_ptr<vd_stream>* out);
int createFileStreamA(const char* path, vd_ptr<vd_stream>* out);
// Opens a file for buffered writing with a 16384-byte buffer.
int createStdioWriteStream(const std::filesystem::path& path, vd_ptr<vd_stream>* out);
// The same over a file this call creates: it fails when any entry of that name exists (a
// file, a folder, a link, dangling or not) and never writes through a link. *error (when
// given) receives the errno of a failure, EEXIST for a taken name.
int createNewStdioWriteStream(const std::filesystem::path& path, vd_ptr<vd_stream>* out,
                              int* error = nullptr);
// A read-only view of the caller's bytes; 2 when bytes is null or length passes 32 bits.
int createMemoryStream(const void* bytes, uint64_t length, vd_ptr<vd_stream>* out);
// An empty growable stream; a growth step of 0 means 4096.
int createMemoryWriteStream(uint32_t growthStep, vd_ptr<vd_stream>* out);
// An empty growable stream with the default step and 4096 bytes reserved, holding one
// reference; null when allocation fails.
vd_memoryWriteStream* newMemoryWriteStream();

// C-callable wrappers for library callbacks (JPEG source and destination managers, PNG
// read and write functions). A null stream reads and writes nothing; a failed read or
// write gives 0 rather than a negative count, so fread/fwrite-style callers see a short
// transfer.
extern "C" {
size_t streamReadC(void* buffer, size_t count, vd_stream* stream);
size_t streamWriteC(const void* buffer, size_t count, vd_stream* stream);
// 0 when the flush succeeded, -1 when it failed or the stream is null.
int streamFlushC(vd_stream* stream);
}
