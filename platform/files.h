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

// Opens an existing file for reading. On success *fd holds the descriptor.
int openFileRead(const std::filesystem::path& path, int* fd);

// Opens a file for reading and writing, creating it when it does not exist; truncate
// empties an existing file.
int openFileReadWrite(const std::filesystem::path& path, bool truncate, int* fd);

// Creates (or empties) a file for writing.
int createFile(const std::filesystem::path& path, int* fd);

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

bool fileExists(const std::filesystem::path& path);
bool isFolder(const std::filesystem::path& path);
// Creates a folder and any missing parents; true when it exists afterwards.
bool createFolder(const std::filesystem::path& path);

}  // namespace vd_platform
