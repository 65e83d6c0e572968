#include "platform/checked.h"
#include "platform/files.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

using namespace vd_platform;

TEST(CheckedTest, RefusesOverflowAndKeepsOutput) {
    uint64_t out = 99;
    EXPECT_FALSE(checkedMul(uint64_t(1) << 40, uint64_t(1) << 30, &out));
    EXPECT_EQ(out, 99u);
    EXPECT_TRUE(checkedMul(uint64_t(65536), uint64_t(65536), &out));
    EXPECT_EQ(out, uint64_t(1) << 32);

    int32_t small = 0;
    EXPECT_FALSE(checkedMul(70000, 70000, &small));
    EXPECT_FALSE(checkedAdd(std::numeric_limits<int32_t>::max(), 1, &small));
    EXPECT_FALSE(checkedMul(-1, 5, reinterpret_cast<uint32_t*>(&small)));  // negative into unsigned
    EXPECT_FALSE(checkedMul3(100000u, 100000u, 4u, &small));
    int64_t big = 0;
    EXPECT_TRUE(checkedMul3(100000, 100000, 4, &big));
    EXPECT_EQ(big, 40000000000LL);

    EXPECT_TRUE(fitsIn<int32_t>(int64_t(2147483647)));
    EXPECT_FALSE(fitsIn<int32_t>(int64_t(2147483648LL)));
    EXPECT_FALSE(fitsIn<uint16_t>(-1));

    EXPECT_TRUE(rangeWithin(0, 10, 10));
    EXPECT_FALSE(rangeWithin(5, 6, 10));
    EXPECT_FALSE(rangeWithin(11, 0, 10));
    EXPECT_FALSE(rangeWithin(1, UINT64_MAX, 10));  // offset + length wraps

    EXPECT_TRUE(allocationAllowed(1024, 1024));
    EXPECT_FALSE(allocationAllowed(uint64_t(1) << 40, 8));
    EXPECT_FALSE(allocationAllowed(UINT64_MAX, 2));
}

TEST(FilesTest, TempFileCreateReadAndFolders) {
    int fd = -1;
    std::filesystem::path p;
    ASSERT_EQ(createTempFile("lvtest_", &fd, &p), kFileOk);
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
    EXPECT_EQ(openFileRead(p, &rfd), kFileFailed);

    auto dir = tempFolder() / ("lvtest_dir_" + std::to_string(getpid())) / "a" / "b";
    EXPECT_TRUE(createFolder(dir));
    EXPECT_TRUE(isFolder(dir));
    EXPECT_TRUE(createFolder(dir));  // already there
    std::filesystem::remove_all(dir.parent_path().parent_path());
    EXPECT_FALSE(createFolder("/proc/lvtest_cannot_exist/x"));
}

TEST(FilesTest, TooManyOpenFilesIsToldApart) {
    // In a child, so the lowered limit does not touch the test process.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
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
        _exit(status == kFileTooManyOpen ? 0 : 1);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}
