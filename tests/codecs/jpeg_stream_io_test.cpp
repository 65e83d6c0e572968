/*
 * Exercises the JPEG glue's stream source and destination managers. decodeFromStream and
 * encodeToStream set up a codec object and do all library work inside a jpegRun lambda, whose
 * result is false when the run fails. Afterwards they read the error manager's last code and
 * warning count, then destroy the object. The tests check four things: round trips against the
 * fixtures' decoder, that cut, empty or corrupted inputs come back as a plain result, and that
 * short writes or a failing flush from LimitedStream report JERR_FILE_WRITE.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <jerror.h>

#include "codecs/jpeg_glue.h"
#include "core/stream.h"
#include "support/jpeg_fixtures.h"

using lv_test::JpegSpec;

namespace {

struct Decoded {
    bool ok = false;
    int warnings = 0;
    int code = 0;
    std::vector<uint8_t> pixels;
};

// Lets the lambda's results outlive jpegRun; pixels starts null, so the free after the run is
// harmless when the run stops before allocating.
struct DecodeCtx {
    vd_jpeg_decompress* d;
    vd_stream* stream;
    uint8_t* pixels;  // malloc'd inside the bridge: nothing there needs destruction
    size_t size;
};

// Decodes a whole stream to RGB through the stream source manager.
Decoded decodeFromStream(vd_stream* stream) {
    Decoded out;
    vd_jpeg_decompress d;
    if (!jpegCreateDecompress(&d))
        return out;
    DecodeCtx ctx{&d, stream, nullptr, 0};
    // Capturing only this pointer makes the lambda's writes to pixels and size land in ctx itself.
    DecodeCtx* c = &ctx;
    out.ok = jpegRun(&d, [c] {
        jpegStreamSrc(&c->d->cinfo, c->stream);
        jpeg_read_header(&c->d->cinfo, TRUE);
        // RGB output gives three bytes per pixel, which the stride assumes: a 320-wide image has
        // 960-byte rows.
        c->d->cinfo.out_color_space = JCS_RGB;
        jpeg_start_decompress(&c->d->cinfo);
        const size_t stride = size_t(c->d->cinfo.output_width) * 3;
        c->size = stride * c->d->cinfo.output_height;
        // Allocates at least one byte, so a zero-sized output still has a buffer to point rows
        // into.
        c->pixels = static_cast<uint8_t*>(std::calloc(c->size ? c->size : 1, 1));
        while (c->d->cinfo.output_scanline < c->d->cinfo.output_height) {
            // jpeg_read_scanlines advances output_scanline, so rows fill in order: scanline 2 of a
            // 320-wide image starts at byte 1920.
            JSAMPROW row = c->pixels + c->d->cinfo.output_scanline * stride;
            jpeg_read_scanlines(&c->d->cinfo, &row, 1);
        }
        jpeg_finish_decompress(&c->d->cinfo);
    });
    out.code = d.err.lastCode;
    // Warnings count only on success; a truncated stream succeeds and reports them here.
    if (out.ok)
        out.warnings = int(d.err.pub.num_warnings);
    if (out.ok && ctx.pixels)
        out.pixels.assign(ctx.pixels, ctx.pixels + ctx.size);
    // Runs on every path, so a buffer allocated before a failure is released too.
    std::free(ctx.pixels);
    jpegDestroy(&d);
    return out;
}

Decoded decodeBytes(const std::vector<uint8_t>& bytes) {
    vd_memoryStream s(bytes.data(), uint32_t(bytes.size()));
    return decodeFromStream(&s);
}

// Encodes RGB pixels through the stream destination manager.
bool encodeToStream(vd_stream* stream, int w, int h, const std::vector<uint8_t>& px, int* code) {
    vd_jpeg_compress c;
    if (!jpegCreateCompress(&c))
        return false;
    vd_jpeg_compress* cp = &c;
    const uint8_t* p = px.data();
    const bool ok = jpegRun(&c, [cp, stream, w, h, p] {
        jpegStreamDest(&cp->cinfo, stream);
        cp->cinfo.image_width = JDIMENSION(w);
        cp->cinfo.image_height = JDIMENSION(h);
        cp->cinfo.input_components = 3;
        cp->cinfo.in_color_space = JCS_RGB;
        jpeg_set_defaults(&cp->cinfo);
        jpeg_set_quality(&cp->cinfo, 95, TRUE);
        jpeg_start_compress(&cp->cinfo, TRUE);
        while (cp->cinfo.next_scanline < cp->cinfo.image_height) {
            // Rows are w * 3 bytes apart in px, indexed by the scanline the library expects next.
            JSAMPROW row = const_cast<uint8_t*>(p) + size_t(cp->cinfo.next_scanline) * w * 3;
            jpeg_write_scanlines(&cp->cinfo, &row, 1);
        }
        jpeg_finish_compress(&cp->cinfo);
    });
    // Callers may pass null when they need only the result.
    if (code)
        *code = c.err.lastCode;
    jpegDestroy(&c);
    return ok;
}

std::vector<uint8_t> contentOf(vd_stream* s) {
    std::vector<uint8_t> bytes;
    // Rewinds first, because after encoding the write stream's position sits at its end.
    s->seek(0, kSeekStart);
    uint8_t buf[1024];
    // Reads 1024-byte chunks until read returns zero or less.
    for (int64_t n; (n = s->read(buf, sizeof buf)) > 0;)
        bytes.insert(bytes.end(), buf, buf + n);
    return bytes;
}

// A stream that takes at most `room` bytes and whose flush can fail.
class LimitedStream : public vd_memoryWriteStream {
public:
    LimitedStream(size_t room, bool flushFails) : room_(room), flushFails_(flushFails) {}
    int64_t write(const void* b, size_t n) override {
        // Clips each write to the room left; once room is 0, writes return 0, so the destination
        // manager sees a short write. With room 100, a 4096-byte write stores 100.
        const size_t take = n < room_ ? n : room_;
        room_ -= take;
        return take ? vd_memoryWriteStream::write(b, take) : 0;
    }
    // Any nonzero result marks the flush as failed.
    int flush() override { return flushFails_ ? 2 : 0; }

private:
    size_t room_;
    bool flushFails_;
};

}  // namespace

TEST(JpegStreamIo, RoundTripThroughStreams) {
    // Large enough that both managers pass their 4096-byte buffers many times.
    const int w = 320, h = 240;
    auto px = lv_test::testPixels(w, h, 3);
    vd_memoryWriteStream out;
    int code = 0;
    ASSERT_TRUE(encodeToStream(&out, w, h, px, &code));
    auto bytes = contentOf(&out);
    ASSERT_GT(bytes.size(), 3 * 4096u);
    // The output must open with the start marker 0xFF 0xD8 and close with 0xD9.
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xD8);
    EXPECT_EQ(bytes[bytes.size() - 1], 0xD9);
    auto viaStream = decodeBytes(bytes);
    ASSERT_TRUE(viaStream.ok);
    EXPECT_EQ(viaStream.warnings, 0);
    EXPECT_EQ(viaStream.pixels, lv_test::decodeJpeg(bytes, JCS_RGB));

    // Progressive and restart-marker streams take the other refill paths.
    for (bool progressive : {true, false}) {
        JpegSpec spec;
        spec.width = 200;
        spec.height = 90;
        spec.progressive = progressive;
        // Restart markers are set only on the baseline stream.
        spec.restartInterval = progressive ? 0 : 3;
        auto b = lv_test::makeJpeg(spec);
        auto d = decodeBytes(b);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.pixels, lv_test::decodeJpeg(b, JCS_RGB));
    }
}

TEST(JpegStreamIo, TruncatedStreamsDecodeWithAWarningAndEmptyOnesFail) {
    JpegSpec spec;
    spec.width = 96;
    spec.height = 64;
    auto bytes = lv_test::makeJpeg(spec);
    auto full = decodeBytes(bytes);
    ASSERT_TRUE(full.ok);

    // Keeps three quarters of the stream, cutting it inside the scan data.
    std::vector<uint8_t> half(bytes.begin(), bytes.begin() + bytes.size() * 3 / 4);
    auto cut = decodeBytes(half);
    ASSERT_TRUE(cut.ok) << "a truncated stream decodes as far as it goes";
    EXPECT_GT(cut.warnings, 0);
    ASSERT_EQ(cut.pixels.size(), full.pixels.size());
    // The first 8 rows, 288 bytes each, must match the full decode.
    EXPECT_TRUE(std::equal(cut.pixels.begin(), cut.pixels.begin() + 96 * 3 * 8, full.pixels.begin()))
        << "the first rows come through";

    vd_memoryWriteStream empty;
    // An empty write stream gives the source no bytes at all.
    auto none = decodeFromStream(&empty);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.code, JERR_INPUT_EMPTY);
}

TEST(JpegStreamIo, CorruptAndTruncatedInputFailsCleanly) {
    // Every cut and a sweep of corrupted bytes: each decode either succeeds or returns
    // failure; the sanitizers see any read or write out of bounds and any leak.
    JpegSpec spec;
    spec.width = 40;
    spec.height = 24;
    spec.restartInterval = 2;
    auto bytes = lv_test::makeJpeg(spec);
    int failures = 0;
    // Steps by 7 from a zero-length cut.
    for (size_t n = 0; n < bytes.size(); n += 7) {
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + n);
        failures += !decodeBytes(cut).ok;
    }
    EXPECT_GT(failures, 0);
    for (size_t i = 2; i < bytes.size(); i += 3) {
        auto bad = bytes;
        // XORs with a value that varies with i, so each position gets a different change; only
        // crashes or leaks matter here.
        bad[i] ^= uint8_t(0x5A + i);
        (void)decodeBytes(bad);
    }
}

TEST(JpegStreamIo, ShortWritesAndFailedFlushRaiseTheWriteError) {
    const int w = 320, h = 240;
    auto px = lv_test::testPixels(w, h, 3);
    struct Case {
        size_t room;
        bool flushFails;
    };
    // Rooms of 100 and 5000 bytes cut the output short at different points; 1 MiB holds it all,
    // but its flush fails.
    for (Case c : {Case{100, false}, Case{5000, false}, Case{1 << 20, true}}) {
        LimitedStream s(c.room, c.flushFails);
        int code = 0;
        EXPECT_FALSE(encodeToStream(&s, w, h, px, &code)) << c.room;
        EXPECT_EQ(code, JERR_FILE_WRITE);
    }
    // Enough room and a working flush: encoding succeeds.
    LimitedStream roomy(1 << 20, false);
    EXPECT_TRUE(encodeToStream(&roomy, w, h, px, nullptr));
}
