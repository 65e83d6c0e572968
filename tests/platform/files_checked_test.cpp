/*
 * Tests the overflow-checked arithmetic helpers and the file helpers. Multiply and add must refuse
 * overflow and leave the output as it was. Range and allocation checks, temporary files and
 * folders, and opens told apart by cause are covered. So are paths of other kinds that are refused
 * without blocking, and whole-file writes that remove a cut file. Tests that lower a resource
 * limit fork a child, set the limit there and report through the exit status, which the parent
 * reads with waitpid.
 */
#include "platform/checked.h"
#include "platform/files.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

using namespace vd_platform;

TEST(CheckedTest, RefusesOverflowAndKeepsOutput) {
    uint64_t out = 99;
    // 2^40 x 2^30 = 2^70 does not fit in 64 bits; the refusal leaves out at 99.
    EXPECT_FALSE(checkedMul(uint64_t(1) << 40, uint64_t(1) << 30, &out));
    EXPECT_EQ(out, 99u);
    EXPECT_TRUE(checkedMul(uint64_t(65536), uint64_t(65536), &out));
    EXPECT_EQ(out, uint64_t(1) << 32);

    int32_t small = 0;
    // 70000 x 70000 = 4.9e9, past int32's 2147483647.
    EXPECT_FALSE(checkedMul(70000, 70000, &small));
    EXPECT_FALSE(checkedAdd(std::numeric_limits<int32_t>::max(), 1, &small));
    EXPECT_FALSE(checkedMul(-1, 5, reinterpret_cast<uint32_t*>(&small)));  // negative into unsigned
    // 1e5 x 1e5 x 4 = 4e10 is too large for int32 although the operands are unsigned; the next
    // call shows the same product fits int64.
    EXPECT_FALSE(checkedMul3(100000u, 100000u, 4u, &small));
    int64_t big = 0;
    EXPECT_TRUE(checkedMul3(100000, 100000, 4, &big));
    EXPECT_EQ(big, 40000000000LL);

    EXPECT_TRUE(fitsIn<int32_t>(int64_t(2147483647)));
    EXPECT_FALSE(fitsIn<int32_t>(int64_t(2147483648LL)));
    EXPECT_FALSE(fitsIn<uint16_t>(-1));

    // Offset 0 plus length 10 ends exactly at size 10 and is allowed; 5 + 6 = 11 runs past, and
    // offset 11 is outside even with length 0.
    EXPECT_TRUE(rangeWithin(0, 10, 10));
    EXPECT_FALSE(rangeWithin(5, 6, 10));
    EXPECT_FALSE(rangeWithin(11, 0, 10));
    EXPECT_FALSE(rangeWithin(1, UINT64_MAX, 10));  // offset + length wraps

    EXPECT_TRUE(allocationAllowed(1024, 1024));
    EXPECT_FALSE(allocationAllowed(uint64_t(1) << 40, 8));
    // UINT64_MAX x 2 overflows before any limit applies.
    EXPECT_FALSE(allocationAllowed(UINT64_MAX, 2));
}

TEST(FilesTest, TempFileCreateReadAndFolders) {
    int fd = -1;
    std::filesystem::path p;
    ASSERT_EQ(createTempFile("lvtest_", &fd, &p), kFileOk);
    // rfind with position 0 is 0 only when the name starts with the prefix.
    EXPECT_EQ(p.filename().string().rfind("lvtest_", 0), 0u);
    EXPECT_EQ(p.parent_path(), tempFolder());
    ASSERT_EQ(write(fd, "abc", 3), 3);
    EXPECT_EQ(fileSize(fd), 3);
    EXPECT_TRUE(closeFile(fd));

    int rfd = -1;
    ASSERT_EQ(openFileRead(p, &rfd), kFileOk);
    EXPECT_EQ(fileSize(rfd), 3);
    closeFile(rfd);
    std::filesystem::remove(p);
    // Once the file is removed, the open reports kFileFailed.
    EXPECT_EQ(openFileRead(p, &rfd), kFileFailed);

    // The pid keeps concurrent test processes apart; createFolder has to make the missing parents.
    auto dir = tempFolder() / ("lvtest_dir_" + std::to_string(getpid())) / "a" / "b";
    EXPECT_TRUE(createFolder(dir));
    EXPECT_TRUE(isFolder(dir));
    EXPECT_TRUE(createFolder(dir));  // already there
    // Removes from the pid folder down.
    std::filesystem::remove_all(dir.parent_path().parent_path());
    EXPECT_FALSE(createFolder("/proc/lvtest_cannot_exist/x"));
}

TEST(FilesTest, TooManyOpenFilesIsToldApart) {
    // In a child, so the lowered limit does not touch the test process.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // With 8 descriptors, the standard streams and whatever is already open, one of the 16
        // opens must meet the limit and report kFileTooManyOpen.
        struct rlimit rl = {8, 8};
        setrlimit(RLIMIT_NOFILE, &rl);
        int status = kFileOk;
        std::vector<int> fds;
        for (int i = 0; i < 16 && status == kFileOk; ++i) {
            int fd = -1;
            status = openFileRead("/proc/self/exe", &fd);
            if (status == kFileOk)
                fds.push_back(fd);
        }
        // _exit leaves the child without running exit handlers or test teardown.
        _exit(status == kFileTooManyOpen ? 0 : 1);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // A child killed by a signal fails here instead of passing as an exit code.
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

TEST(FilesTest, OnlyRegularFilesOpenForReadingAndNothingBlocks) {
    const auto dir = tempFolder() / ("lvtest_kinds_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto fifo = dir / "pipe.jpg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::filesystem::path path;
        int error;
    };
    // A FIFO with no writer would block the open for ever; it must come back at once.
    for (const Case& c : {Case{fifo, ESPIPE}, Case{dir, EISDIR}, Case{"/dev/null", ESPIPE}}) {
        SCOPED_TRACE(c.path.string());
        int fd = -1;
        errno = 0;
        EXPECT_EQ(openFileRead(c.path, &fd), kFileFailed);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(fd, -1);
    }
    // A head read does not block on them either, and gives none of their bytes as a file's.
    char head[16];
    // The FIFO yields 0 bytes, while the folder and a missing path give -1.
    EXPECT_EQ(readFileHead(fifo, head, sizeof(head)), 0);
    EXPECT_EQ(readFileHead(dir, head, sizeof(head)), -1);
    EXPECT_EQ(readFileHead(dir / "missing.jpg", head, sizeof(head)), -1);
    // A file's first bytes, or all of a shorter one.
    const auto file = dir / "tile.jpg";
    ASSERT_EQ(writeWholeFile(file, "0123456789", 10), kFileOk);
    EXPECT_EQ(readFileHead(file, head, 4), 4);
    EXPECT_EQ(std::string(head, 4), "0123");
    // Asking 16 bytes of a 10-byte file gives 10.
    EXPECT_EQ(readFileHead(file, head, sizeof(head)), 10);
    std::filesystem::remove_all(dir);
}

TEST(FilesTest, WholeFileIsWrittenWholeOrRemoved) {
    const auto dir = tempFolder() / ("lvtest_whole_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::vector<char> bytes(10000, 'x');
    bool created = false;
    // 0 means success; created reports that the file was made.
    EXPECT_EQ(writeWholeFile(dir / "a", bytes.data(), bytes.size(), &created), 0);
    EXPECT_TRUE(created);
    EXPECT_EQ(std::filesystem::file_size(dir / "a"), bytes.size());

    // A missing parent folder gives ENOENT and creates nothing.
    EXPECT_EQ(writeWholeFile(dir / "gone/a", bytes.data(), bytes.size(), &created), ENOENT);
    EXPECT_FALSE(created);

    // A file size limit cuts the write short: the cut file is removed and the error is one
    // that every later write meets too. In a child, so the limit stays there.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the
        // child.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &rl);
        bool made = false;
        const int e = writeWholeFile(dir / "cut", bytes.data(), bytes.size(), &made);
        // made must be true, since the file was created, yet the cut file must be gone.
        _exit(e == EFBIG && made && isLastingWriteError(e) && !fileExists(dir / "cut") ? 0 : 1);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);

    for (int e : {ENOSPC, EDQUOT, EROFS, EIO, EFBIG})
        EXPECT_TRUE(isLastingWriteError(e)) << e;
    // 0 and the errors tied to the path or the process's descriptors do not count as lasting.
    for (int e : {0, EACCES, ENOENT, EMFILE, EISDIR})
        EXPECT_FALSE(isLastingWriteError(e)) << e;
    std::filesystem::remove_all(dir);
}
