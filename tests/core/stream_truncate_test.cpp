/*
 * Checks that truncate cuts a stream at its current position for file, memory-write and
 * buffered-write streams, reading back the first two and measuring the file behind the third. A
 * memory view over caller-owned bytes must refuse the cut and keep its size.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/stream.h"

namespace {

// Measures the stream by seeking to its end and taking tell(), then reads that many bytes from the
// start; the empty check skips the read for a zero-length stream.
std::string contentOf(vd_stream* s) {
    s->seek(0, kSeekEnd);
    std::string out(size_t(s->tell()), '\0');
    s->seek(0, kSeekStart);
    if (!out.empty())
        s->read(out.data(), out.size());
    return out;
}

}  // namespace

// Rewriting a stream with shorter content and cutting it there leaves nothing of the old.
TEST(StreamTruncateTest, CutsAtThePosition) {
    const auto dir = std::filesystem::temp_directory_path();
    // The process id in both names keeps concurrent runs of the test from sharing a file.
    const auto a = dir / ("lv_trunc_a_" + std::to_string(::getpid()));
    const auto b = dir / ("lv_trunc_b_" + std::to_string(::getpid()));
    vd_ptr<vd_stream> fd, stdio, memory;
    ASSERT_EQ(createFileStream(a, &fd), kStreamOk);
    ASSERT_EQ(createStdioWriteStream(b, &stdio), kStreamOk);
    ASSERT_EQ(createMemoryWriteStream(0, &memory), kStreamOk);
    for (vd_stream* s : {fd.get(), memory.get()}) {
        // Ten bytes, then four written over the first four from position 0: the cut at position 4
        // must drop "456789".
        ASSERT_EQ(s->write("0123456789", 10), 10);
        ASSERT_EQ(s->seek(0, kSeekStart), 0);
        ASSERT_EQ(s->write("abcd", 4), 4);
        EXPECT_EQ(s->truncate(), 0);
        EXPECT_EQ(contentOf(s), "abcd");
    }
    // The buffered stream writes only: check the file behind it.
    ASSERT_EQ(stdio->write("0123456789", 10), 10);
    ASSERT_EQ(stdio->seek(0, kSeekStart), 0);
    ASSERT_EQ(stdio->write("xy", 2), 2);
    EXPECT_EQ(stdio->truncate(), 0);
    // The stream is closed before its file is measured, so the size reflects both writes and the
    // cut: 2 bytes.
    stdio->close();
    EXPECT_EQ(std::filesystem::file_size(b), 2u);

    const char bytes[4] = {1, 2, 3, 4};
    vd_ptr<vd_stream> view;
    ASSERT_EQ(createMemoryStream(bytes, 4, &view), kStreamOk);
    view->seek(2, kSeekStart);
    // A view over fixed bytes answers -1 at position 2 and still holds all 4 bytes.
    EXPECT_EQ(view->truncate(), -1);
    EXPECT_EQ(contentOf(view).size(), 4u);
    fd = nullptr;
    std::filesystem::remove(a);
    std::filesystem::remove(b);
}
