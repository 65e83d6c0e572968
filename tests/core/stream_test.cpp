#include "core/stream.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace {

const std::string kDigits = "0123456789";

std::string contentOf(vd_stream* s) {
    std::string out;
    if (s->seek(0, kSeekStart) != 0)
        return "<seek failed>";
    char buf[7];  // odd size: several reads per stream
    for (;;) {
        const int64_t n = s->read(buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string fileContent(const std::filesystem::path& p) {
    vd_ptr<vd_stream> s;
    if (openReadStream(p, &s) != kStreamOk)
        return "<open failed>";
    return contentOf(s);
}

class TempPath {
public:
    TempPath() {
        int fd = -1;
        if (vd_platform::createTempFile("lvstream_", &fd, &path_) == vd_platform::kFileOk)
            vd_platform::closeFile(fd);
    }
    ~TempPath() {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// One row per kind of stream: how to make it holding the ten digits, positioned at 0
// (a write-only stream just after writing them), and what it can do.
struct StreamKind {
    const char* name;
    bool readable;
    bool writable;
    std::function<vd_ptr<vd_stream>(const TempPath&)> make;
    // Content as it ends up, after close for file streams.
    std::function<std::string(vd_stream*, const TempPath&)> finalContent;
};

std::vector<StreamKind> streamKinds() {
    return {
        {"descriptor", true, true,
         [](const TempPath& t) {
             vd_ptr<vd_stream> s;
             EXPECT_EQ(createFileStream(t.path(), &s), kStreamOk);
             EXPECT_EQ(s->write(kDigits.data(), kDigits.size()), 10);
             EXPECT_EQ(s->seek(0, kSeekStart), 0);
             return s;
         },
         [](vd_stream* s, const TempPath& t) {
             EXPECT_EQ(s->close(), 0);
             return fileContent(t.path());
         }},
        {"stdio", false, true,
         [](const TempPath& t) {
             vd_ptr<vd_stream> s;
             EXPECT_EQ(createStdioWriteStream(t.path(), &s), kStreamOk);
             EXPECT_EQ(s->write(kDigits.data(), kDigits.size()), 10);
             return s;
         },
         [](vd_stream* s, const TempPath& t) {
             EXPECT_EQ(s->close(), 0);
             return fileContent(t.path());
         }},
        {"memory", true, false,
         [](const TempPath&) {
             vd_ptr<vd_stream> s;
             EXPECT_EQ(createMemoryStream(kDigits.data(), kDigits.size(), &s), kStreamOk);
             return s;
         },
         [](vd_stream* s, const TempPath&) { return contentOf(s); }},
        {"growing", true, true,
         [](const TempPath&) {
             vd_ptr<vd_stream> s;
             EXPECT_EQ(createMemoryWriteStream(0, &s), kStreamOk);
             EXPECT_EQ(s->write(kDigits.data(), kDigits.size()), 10);
             EXPECT_EQ(s->seek(0, kSeekStart), 0);
             return s;
         },
         [](vd_stream* s, const TempPath&) { return contentOf(s); }},
    };
}

TEST(StreamTest, EveryKindReadsSeeksTellsAndCopies) {
    for (const StreamKind& kind : streamKinds()) {
        SCOPED_TRACE(kind.name);
        TempPath temp;
        vd_ptr<vd_stream> s = kind.make(temp);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->refCountForTesting(), 1);

        EXPECT_EQ(s->seek(3, kSeekStart), 0);
        EXPECT_EQ(s->tell(), 3);
        EXPECT_EQ(s->seek(-3, kSeekEnd), 0);
        EXPECT_EQ(s->tell(), 7);
        EXPECT_EQ(s->seek(-2, kSeekCurrent), 0);
        EXPECT_EQ(s->tell(), 5);
        EXPECT_EQ(s->copyTo(nullptr), kStreamFailed);
        // Nor onto itself, which would read what the copy is writing.
        EXPECT_EQ(s->copyTo(s), kStreamFailed);
        EXPECT_EQ(s->tell(), 5);

        if (kind.readable) {
            char buf[16] = {};
            EXPECT_EQ(s->seek(0, kSeekStart), 0);
            EXPECT_EQ(s->read(buf, 4), 4);
            EXPECT_EQ(std::string(buf, 4), "0123");
            EXPECT_FALSE(s->isEOF());
            EXPECT_EQ(s->seek(6, kSeekCurrent), 0);
            EXPECT_TRUE(s->isEOF());
            EXPECT_EQ(s->read(buf, sizeof buf), 0);
            EXPECT_EQ(s->seek(-3, kSeekEnd), 0);
            EXPECT_EQ(s->read(buf, sizeof buf), 3);
            EXPECT_EQ(std::string(buf, 3), "789");
            EXPECT_TRUE(s->isEOF());

            // The whole content goes over, whatever the position, which stays put.
            EXPECT_EQ(s->seek(4, kSeekStart), 0);
            vd_ptr<vd_stream> dest;
            ASSERT_EQ(createMemoryWriteStream(0, &dest), kStreamOk);
            EXPECT_EQ(s->copyTo(dest), kStreamOk);
            EXPECT_EQ(contentOf(dest), kDigits);
            EXPECT_EQ(s->tell(), 4);
        }

        if (kind.writable) {
            // Writing after a seek back overwrites in place without changing the size.
            EXPECT_EQ(s->seek(2, kSeekStart), 0);
            EXPECT_EQ(s->write("abc", 3), 3);
            EXPECT_EQ(s->tell(), 5);
            EXPECT_EQ(s->flush(), 0);
            EXPECT_EQ(kind.finalContent(s, temp), "01abc56789");
        } else {
            EXPECT_EQ(s->write("abc", 3), 0);
            EXPECT_EQ(kind.finalContent(s, temp), kDigits);
        }
    }
}

TEST(StreamTest, FactoriesEmptyTheOutPointerAndRefuseBadArguments) {
    vd_ptr<vd_stream> s;
    ASSERT_EQ(createMemoryWriteStream(0, &s), kStreamOk);
    EXPECT_EQ(openReadStream("/nonexistent/lumivex/file.bin", &s), kStreamFailed);
    EXPECT_FALSE(s);
    EXPECT_EQ(openInputStream("/nonexistent/lumivex/file.bin", &s), kStreamFailed);
    EXPECT_EQ(createFileStream("/nonexistent/lumivex/file.bin", &s), kStreamFailed);
    EXPECT_EQ(createFileStreamA(nullptr, &s), kStreamFailed);
    EXPECT_EQ(createStdioWriteStream("/nonexistent/lumivex/file.bin", &s), kStreamFailed);
    EXPECT_EQ(createMemoryStream(nullptr, 10, &s), kStreamFailed);
    EXPECT_EQ(createMemoryStream(kDigits.data(), uint64_t(1) << 32, &s), kStreamFailed);
    EXPECT_FALSE(s);
    EXPECT_EQ(createMemoryWriteStream(0, nullptr), kStreamFailed);
    EXPECT_EQ(openReadStream("/dev/null", nullptr), kStreamFailed);

    // The narrow-path form creates the same kind of read-write file.
    TempPath temp;
    ASSERT_EQ(createFileStreamA(temp.path().c_str(), &s), kStreamOk);
    EXPECT_EQ(s->write("xy", 2), 2);
    EXPECT_EQ(contentOf(s), "xy");
}

// The pyramid file outputs write into a name claimed beforehand as an empty file; a file
// that already holds bytes must still start empty, or its old tail would follow the new.
TEST(StreamTest, BufferedWriteStreamStartsTheFileEmpty) {
    for (const std::string before : {"", "old bytes, longer than the new"}) {
        SCOPED_TRACE(before);
        TempPath t;
        {
            vd_ptr<vd_stream> s;
            ASSERT_EQ(createFileStream(t.path(), &s), kStreamOk);
            ASSERT_EQ(s->write(before.data(), before.size()), int64_t(before.size()));
        }
        vd_ptr<vd_stream> s;
        ASSERT_EQ(createStdioWriteStream(t.path(), &s), kStreamOk);
        ASSERT_EQ(s->write("new", 3), 3);
        ASSERT_EQ(s->close(), 0);
        EXPECT_EQ(fileContent(t.path()), "new");
    }
}

TEST(StreamTest, ReadOnlyMemoryStreamClampsSeeks) {
    const uint8_t bytes[20] = {1, 2, 3};
    vd_ptr<vd_stream> s;
    ASSERT_EQ(createMemoryStream(bytes, sizeof bytes, &s), kStreamOk);

    EXPECT_EQ(s->seek(30, kSeekStart), 0);
    EXPECT_EQ(s->tell(), 20);
    EXPECT_TRUE(s->isEOF());
    EXPECT_EQ(s->seek(-5, kSeekStart), 0);
    EXPECT_EQ(s->tell(), 0);
    EXPECT_EQ(s->seek(-30, kSeekEnd), 0);
    EXPECT_EQ(s->tell(), 0);
    EXPECT_EQ(s->seek(5, kSeekEnd), 0);
    EXPECT_EQ(s->tell(), 20);
    EXPECT_EQ(s->seek(-15, kSeekCurrent), 0);
    EXPECT_EQ(s->tell(), 5);
    EXPECT_EQ(s->seek(INT64_MAX, kSeekCurrent), 0);
    EXPECT_EQ(s->tell(), 20);
    EXPECT_EQ(s->seek(INT64_MIN + 1, kSeekCurrent), 0);
    EXPECT_EQ(s->tell(), 0);
    EXPECT_NE(s->seek(0, 7), 0);

    // An empty block is a valid stream that is at its end from the start.
    vd_ptr<vd_stream> empty;
    ASSERT_EQ(createMemoryStream(bytes, 0, &empty), kStreamOk);
    EXPECT_TRUE(empty->isEOF());
    uint8_t b;
    EXPECT_EQ(empty->read(&b, 1), 0);

    // close forgets the bytes; the stream then has none.
    EXPECT_EQ(s->close(), 0);
    EXPECT_EQ(s->read(&b, 1), 0);
    EXPECT_EQ(s->tell(), 0);
    EXPECT_TRUE(s->isEOF());
}

TEST(StreamTest, GrowingStreamSeeksExtendWithZeros) {
    vd_ptr<vd_stream> s;
    ASSERT_EQ(createMemoryWriteStream(0, &s), kStreamOk);
    auto* mem = static_cast<vd_memoryWriteStream*>(s.get());
    EXPECT_EQ(mem->growthStep(), 4096u);

    EXPECT_EQ(s->write(kDigits.data(), 10), 10);
    EXPECT_EQ(s->seek(100, kSeekStart), 0);
    EXPECT_EQ(s->tell(), 100);
    EXPECT_EQ(s->seek(0, kSeekEnd), 0);
    EXPECT_EQ(s->tell(), 100);
    const std::string content = contentOf(s);
    ASSERT_EQ(content.size(), 100u);
    EXPECT_EQ(content.substr(0, 10), kDigits);
    EXPECT_EQ(content.substr(10), std::string(90, '\0'));

    EXPECT_EQ(s->seek(-500, kSeekCurrent), 0);
    EXPECT_EQ(s->tell(), 0);
    EXPECT_EQ(s->seek(-500, kSeekEnd), 0);
    EXPECT_EQ(s->tell(), 0);
    EXPECT_EQ(s->seek(5, kSeekEnd), 0);
    EXPECT_EQ(s->tell(), 105);

    // Null and empty writes write nothing.
    EXPECT_EQ(s->write(nullptr, 5), 0);
    EXPECT_EQ(s->write("x", 0), 0);
    EXPECT_EQ(s->tell(), 105);

    // Positions are 32-bit: a seek past 4 GiB fails and leaves the stream as it was.
    EXPECT_NE(s->seek(int64_t(1) << 33, kSeekStart), 0);
    EXPECT_NE(s->seek(INT64_MAX, kSeekCurrent), 0);
    EXPECT_NE(s->seek(INT64_MAX, kSeekEnd), 0);
    EXPECT_EQ(s->tell(), 105);
    EXPECT_EQ(contentOf(s).size(), 105u);

    // close empties the array but keeps its capacity.
    const size_t capacity = mem->capacity();
    EXPECT_EQ(s->close(), 0);
    EXPECT_EQ(s->tell(), 0);
    EXPECT_TRUE(s->isEOF());
    EXPECT_EQ(mem->capacity(), capacity);
    vd_ptr<vd_stream> dest;
    ASSERT_EQ(createMemoryWriteStream(0, &dest), kStreamOk);
    EXPECT_EQ(s->copyTo(dest), kStreamFailed);  // nothing to copy
}

TEST(StreamTest, GrowingStreamGrowsGeometrically) {
    vd_ptr<vd_memoryWriteStream> s;
    s.attach(newMemoryWriteStream());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->refCountForTesting(), 1);
    EXPECT_GE(s->capacity(), 4096u);

    // 8 MiB in 100-byte pieces: a fixed 4096-byte step would reallocate ~2000 times.
    std::vector<uint8_t> piece(100);
    int reallocations = 0;
    size_t capacity = s->capacity();
    for (int i = 0; i < 8 * 1024 * 1024 / 100; ++i) {
        piece[0] = static_cast<uint8_t>(i);
        ASSERT_EQ(s->write(piece.data(), piece.size()), 100);
        if (s->capacity() != capacity) {
            capacity = s->capacity();
            ++reallocations;
        }
    }
    EXPECT_LT(reallocations, 20);
    // The bytes are where they were written.
    uint8_t b = 0;
    ASSERT_EQ(s->seek(12345 * 100, kSeekStart), 0);
    ASSERT_EQ(s->read(&b, 1), 1);
    EXPECT_EQ(b, static_cast<uint8_t>(12345));
}

TEST(StreamTest, PositionedReadsLeaveThePositionAndStopAtTheEnd) {
    TempPath temp;
    vd_ptr<vd_stream> s;
    ASSERT_EQ(createFileStream(temp.path(), &s), kStreamOk);
    ASSERT_EQ(s->write("abcdefghij", 10), 10);
    ASSERT_EQ(s->close(), 0);
    ASSERT_EQ(openReadStream(temp.path(), &s), kStreamOk);
    ASSERT_EQ(s->seek(2, kSeekStart), 0);
    char got[8] = {};
    EXPECT_EQ(s->readAt(5, got, 3), 3);
    EXPECT_EQ(std::string(got, 3), "fgh");
    EXPECT_EQ(s->tell(), 2);
    EXPECT_EQ(s->readAt(8, got, 8), 2);  // short at the end
    EXPECT_EQ(s->readAt(10, got, 8), 0);
    EXPECT_EQ(s->readAt(-1, got, 1), -1);
    // Streams that cannot read so say it, and are read through seek and read.
    const uint8_t bytes[4] = {1, 2, 3, 4};
    vd_ptr<vd_stream> memory;
    ASSERT_EQ(createMemoryStream(bytes, 4, &memory), kStreamOk);
    EXPECT_EQ(memory->readAt(0, got, 1), -1);
    EXPECT_EQ(s->close(), 0);
    EXPECT_EQ(s->readAt(0, got, 1), -1);
}

TEST(StreamTest, DescriptorCopyKeepsPositionAndStopsOnReadError) {
    TempPath temp;
    vd_ptr<vd_stream> s;
    ASSERT_EQ(createFileStream(temp.path(), &s), kStreamOk);
    // More than one copy block, with a ragged end.
    std::string big(3 * 4096 + 17, 'q');
    big[4096] = 'Z';
    ASSERT_EQ(s->write(big.data(), big.size()), int64_t(big.size()));
    ASSERT_EQ(s->seek(5000, kSeekStart), 0);
    vd_ptr<vd_stream> dest;
    ASSERT_EQ(createMemoryWriteStream(0, &dest), kStreamOk);
    EXPECT_EQ(s->copyTo(dest), kStreamOk);
    EXPECT_EQ(s->tell(), 5000);
    EXPECT_EQ(contentOf(dest), big);
    EXPECT_EQ(s->copyTo(s), kStreamFailed);

    // A file that opens but cannot be read (this process's memory at address 0): the copy
    // reports failure rather than an empty success.
    vd_ptr<vd_stream> unreadable;
    ASSERT_EQ(openReadStream("/proc/self/mem", &unreadable), kStreamOk);
    ASSERT_EQ(createMemoryWriteStream(0, &dest), kStreamOk);
    EXPECT_EQ(unreadable->copyTo(dest), kStreamFailed);

    // A closed descriptor stream refuses everything.
    EXPECT_EQ(s->close(), 0);
    char c;
    EXPECT_EQ(s->read(&c, 1), -1);
    EXPECT_EQ(s->write("x", 1), -1);
    EXPECT_NE(s->seek(0, kSeekStart), 0);
    EXPECT_EQ(s->tell(), -1);
    EXPECT_TRUE(s->isEOF());
    EXPECT_EQ(s->flush(), kStreamFailed);
}

TEST(StreamTest, FullDeviceWritesFail) {
    // Unbuffered descriptor: the write itself fails.
    vd_ptr<vd_stream> full;
    ASSERT_EQ(createFileStream("/dev/full", &full), kStreamOk);
    EXPECT_EQ(full->write("abc", 3), -1);
    EXPECT_EQ(streamWriteC("abc", 3, full), 0u);

    // Every kind of copy into it reports failure.
    TempPath temp;
    vd_ptr<vd_stream> src;
    ASSERT_EQ(createFileStream(temp.path(), &src), kStreamOk);
    ASSERT_EQ(src->write(kDigits.data(), 10), 10);
    EXPECT_EQ(src->copyTo(full), kStreamFailed);
    EXPECT_EQ(src->tell(), 10);
    ASSERT_EQ(createMemoryStream(kDigits.data(), 10, &src), kStreamOk);
    EXPECT_EQ(src->copyTo(full), kStreamFailed);
    ASSERT_EQ(createMemoryWriteStream(0, &src), kStreamOk);
    ASSERT_EQ(src->write(kDigits.data(), 10), 10);
    EXPECT_EQ(src->copyTo(full), kStreamFailed);

    // Buffered: small writes land in the buffer; the failure shows at flush and close.
    vd_ptr<vd_stream> buffered;
    ASSERT_EQ(createStdioWriteStream("/dev/full", &buffered), kStreamOk);
    EXPECT_EQ(buffered->write(kDigits.data(), 10), 10);
    EXPECT_NE(buffered->flush(), 0);
    EXPECT_EQ(buffered->write(kDigits.data(), 10), 10);
    EXPECT_EQ(streamFlushC(buffered), -1);
    std::vector<char> large(64 * 1024, 'x');
    EXPECT_LT(buffered->write(large.data(), large.size()), int64_t(large.size()));
    EXPECT_EQ(buffered->write(kDigits.data(), 10), 10);
    EXPECT_EQ(buffered->close(), kStreamFailed);
}

TEST(StreamTest, TooManyOpenFilesGivesFour) {
    TempPath temp;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // With no descriptors left to hand out every open fails with EMFILE.
        struct rlimit lim = {0, 0};
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = 0;
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
            _exit(100);
        vd_ptr<vd_stream> s;
        const int status = openReadStream(temp.path(), &s);
        _exit(s ? 101 : status);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), kStreamTooManyOpen);
}

TEST(StreamTest, CWrappersTolerateNullAndErrors) {
    char buf[4];
    EXPECT_EQ(streamReadC(buf, 4, nullptr), 0u);
    EXPECT_EQ(streamWriteC(buf, 4, nullptr), 0u);
    EXPECT_EQ(streamFlushC(nullptr), -1);

    vd_ptr<vd_stream> s;
    ASSERT_EQ(createMemoryWriteStream(16, &s), kStreamOk);
    EXPECT_EQ(streamWriteC("abcdef", 6, s), 6u);
    EXPECT_EQ(streamFlushC(s), 0);
    ASSERT_EQ(s->seek(0, kSeekStart), 0);
    EXPECT_EQ(streamReadC(buf, 4, s), 4u);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(streamReadC(buf, 4, s), 2u);
    EXPECT_EQ(streamReadC(buf, 4, s), 0u);

    // A read error is a short (zero) read, never a negative count in disguise.
    vd_ptr<vd_stream> unreadable;
    ASSERT_EQ(openReadStream("/proc/self/mem", &unreadable), kStreamOk);
    EXPECT_EQ(streamReadC(buf, 4, unreadable), 0u);
}

}  // namespace
