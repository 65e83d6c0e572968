// Files and folders of the converter: UTF-8 paths, 64-bit offsets, and "too many open
// files" told apart from other failures so a caller can wait and retry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vd_platform {

// Status codes shared with the stream factories.
enum vd_file_status : int {
    kFileOk = 0,
    kFileFailed = 2,
    kFileTooManyOpen = 4,
};

// Opens an existing regular file for reading. On success *fd holds the descriptor. Anything
// else is refused without blocking: a FIFO would wait for a writer for ever, and a device or
// a folder is no image (errno ESPIPE or EISDIR).
int openFileRead(const std::filesystem::path& path, int* fd);

// Reads up to count of a file's first bytes into buffer: the bytes read (fewer when the file
// is shorter), -1 when it cannot be opened or read. Opened without blocking and without
// openFileRead's checks, as a head is only looked at: what is no regular file reads as
// nothing useful (a folder fails, a FIFO gives no bytes) and is refused when it is opened.
int64_t readFileHead(const std::filesystem::path& path, void* buffer, size_t count);

// Opens a file for reading and writing, creating it when it does not exist; truncate
// empties an existing file.
int openFileReadWrite(const std::filesystem::path& path, bool truncate, int* fd);

// Creates (or empties) a file for writing. A file that is already empty (a name claimed
// beforehand) is opened as it is: on ext4, truncating a file to nothing marks it to have
// everything written into it pushed to the disk when it is closed, which stalls that close
// for tens of milliseconds per hundred MiB.
int createFile(const std::filesystem::path& path, int* fd);

// Creates a new file for writing, never an existing one: any entry of that name (a file, a
// folder, a link, dangling or not) makes it fail with errno EEXIST, and a link is not
// followed. What this makes is this caller's alone to write and to remove.
int createNewFile(const std::filesystem::path& path, int* fd);

// Closes a descriptor; false when the close reported an error (a late write failure).
bool closeFile(int fd);

// Size of an open file, or -1.
int64_t fileSize(int fd);

// Creates a new, uniquely named file in the temporary folder ($TMPDIR, else /tmp) whose
// name starts with prefix. On success *fd is open for reading and writing and *path
// names the file; the caller removes it.
int createTempFile(const std::string& prefix, int* fd, std::filesystem::path* path);

// The temporary folder: $TMPDIR when it names a folder, else /tmp.
std::filesystem::path tempFolder();

// Writes one whole file: creates (or empties) it, writes every byte, closes it. Any failure
// removes the file, so a cut or empty file never stands where a whole one should be.
// 0 on success, else the errno of the failing step; *created (when given) says whether
// the file could be created at all.
int writeWholeFile(const std::filesystem::path& path, const void* data, size_t size,
                   bool* created = nullptr);

// A write failure that every following write would meet too (full disk or quota, file
// size limit, read-only or failing device): the run stops instead of failing file by file.
bool isLastingWriteError(int error);

bool fileExists(const std::filesystem::path& path);
bool isFolder(const std::filesystem::path& path);
// Creates a folder and any missing parents; true when it exists afterwards.
bool createFolder(const std::filesystem::path& path);

}  // namespace vd_platform
