/*
 * Thin wrappers over POSIX open, read, write, fstat and mkostemp plus std::filesystem queries,
 * returning vd_file_status codes or errno values. Every ::open goes through openWith, which adds
 * O_CLOEXEC, retries on EINTR and maps descriptor exhaustion to kFileTooManyOpen so a caller can
 * wait and retry. A function that opens a descriptor and then fails a later check closes it again
 * and sets errno after that close, so the caller sees the reason and not close's own errno. On
 * success the caller owns the descriptor and releases it with closeFile.
 */
#include "platform/files.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

namespace vd_platform {

namespace {

// EMFILE is the per-process limit and ENFILE the system-wide one; every other errno counts as an
// ordinary failure.
int statusFromErrno() {
    return (errno == EMFILE || errno == ENFILE) ? kFileTooManyOpen : kFileFailed;
}

// A null fd is refused before anything is opened, so no descriptor can be lost; the mode 0666 only
// matters with O_CREAT and is narrowed by the umask.
int openWith(const std::filesystem::path& path, int flags, int* fd) {
    if (!fd)
        return kFileFailed;
    int d;
    do {
        d = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    } while (d < 0 && errno == EINTR);
    if (d < 0)
        return statusFromErrno();
    *fd = d;
    return kFileOk;
}

}  // namespace

int openFileRead(const std::filesystem::path& path, int* fd) {
    int d = -1;
    // O_NONBLOCK keeps the open of a FIFO that has no writer from hanging; the type check below
    // then refuses it.
    const int status = openWith(path, O_RDONLY | O_NONBLOCK, &d);
    if (status != kFileOk)
        return status;
    struct stat st {};
    if (fstat(d, &st) != 0 || !S_ISREG(st.st_mode)) {
        // When fstat itself failed, st is still zeroed, so the errno reported is ESPIPE and not
        // fstat's own.
        const int e = S_ISDIR(st.st_mode) ? EISDIR : ESPIPE;
        ::close(d);
        errno = e;
        return kFileFailed;
    }
    // Reads of a regular file never block; the flag is cleared all the same so the
    // descriptor behaves like any other.
    const int flags = fcntl(d, F_GETFL);
    if (flags >= 0)
        fcntl(d, F_SETFL, flags & ~O_NONBLOCK);
    *fd = d;
    return kFileOk;
}

int64_t readFileHead(const std::filesystem::path& path, void* buffer, size_t count) {
    int d = -1;
    if (!buffer || openWith(path, O_RDONLY | O_NONBLOCK, &d) != kFileOk)
        return -1;
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    // read may return fewer bytes than asked, hence the loop; 0 is end of file and ends it with
    // the bytes read so far.
    while (done < count) {
        const ssize_t got = ::read(d, out + done, count - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got < 0)
                done = SIZE_MAX;
            break;
        }
        done += size_t(got);
    }
    ::close(d);
    return done == SIZE_MAX ? -1 : int64_t(done);
}

int openFileReadWrite(const std::filesystem::path& path, bool truncate, int* fd) {
    return openWith(path, O_RDWR | O_CREAT | (truncate ? O_TRUNC : 0), fd);
}

int createFile(const std::filesystem::path& path, int* fd) {
    int d = -1;
    const int status = openWith(path, O_WRONLY | O_CREAT, &d);
    if (status != kFileOk)
        return status;
    struct stat st {};
    // An existing non-empty file is truncated, an empty one is left alone; errno is saved first
    // because close may change it.
    if (fstat(d, &st) != 0 || (st.st_size != 0 && ::ftruncate(d, 0) != 0)) {
        const int e = errno;
        ::close(d);
        errno = e;
        return kFileFailed;
    }
    *fd = d;
    return kFileOk;
}

int createNewFile(const std::filesystem::path& path, int* fd) {
    return openWith(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, fd);
}

bool closeFile(int fd) {
    if (fd < 0)
        return false;
    // A close interrupted by a signal has still released the descriptor on Linux.
    return ::close(fd) == 0 || errno == EINTR;
}

int64_t fileSize(int fd) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

std::filesystem::path tempFolder() {
    const char* dir = std::getenv("TMPDIR");
    if (dir && *dir && isFolder(dir))
        return dir;
    return "/tmp";
}

int createTempFile(const std::string& prefix, int* fd, std::filesystem::path* path) {
    if (!fd || !path)
        return kFileFailed;
    // mkostemp rewrites the six trailing X's in place, so the name is copied into a writable
    // NUL-terminated buffer and the final path is read back from it.
    std::string name = (tempFolder() / (prefix + "XXXXXX")).string();
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    int d = mkostemp(buf.data(), O_CLOEXEC);
    if (d < 0)
        return statusFromErrno();
    *fd = d;
    *path = std::filesystem::path(buf.data());
    return kFileOk;
}

int writeWholeFile(const std::filesystem::path& path, const void* data, size_t size,
                   bool* created) {
    int d = -1;
    if (created)
        *created = false;
    if (openWith(path, O_WRONLY | O_CREAT | O_TRUNC, &d) != kFileOk)
        return errno ? errno : EIO;
    if (created)
        *created = true;
    int error = 0;
    const char* p = static_cast<const char*>(data);
    size_t left = size;
    while (left > 0) {
        const ssize_t n = ::write(d, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes is taken as EIO so the loop cannot spin.
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // A close error is kept only when no write error came first, and EINTR on close is not
    // counted.
    if (::close(d) != 0 && errno != EINTR && error == 0)
        error = errno;
    if (error != 0) {
        std::error_code ec;
        // The error_code overload keeps a failing remove from throwing; the write's error is
        // returned either way.
        std::filesystem::remove(path, ec);
    }
    return error;
}

bool isLastingWriteError(int error) {
    return error == ENOSPC || error == EDQUOT || error == EROFS || error == EIO ||
           error == EFBIG;
}

bool fileExists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

bool isFolder(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

bool createFolder(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // The result of create_directories is not used: a folder standing there afterwards is success,
    // including one that already existed.
    return isFolder(path);
}

}  // namespace vd_platform
