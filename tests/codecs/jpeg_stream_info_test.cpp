#include "codecs/jpeg_stream_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "codecs/jpeg_glue.h"
#include "support/jpeg_fixtures.h"

using lv_test::JpegSpec;
using lv_test::makeJpeg;

namespace {

vd_jpeg_stream_info parsed(const std::vector<uint8_t>& bytes, bool rewrite = false) {
    vd_jpeg_stream_info info;
    info.init();
    info.data = bytes.data();
    info.length = uint32_t(bytes.size());
    info.parse(rewrite);
    return info;
}

// Offset just past the scan header: where the entropy-coded data begins.
size_t scanDataStart(const std::vector<uint8_t>& b) {
    vd_jpeg_marker_walker walk(b.data(), uint32_t(b.size()));
    vd_jpeg_segment seg;
    while (walk.next(&seg))
        if (seg.marker == 0xDA)
            return seg.end;
    return 0;
}

// The marker sequence with runs of one marker (one segment per table) folded together.
std::vector<uint8_t> markerKinds(const std::vector<uint8_t>& b) {
    auto ms = lv_test::markersOf(b);
    ms.erase(std::unique(ms.begin(), ms.end()), ms.end());
    return ms;
}

// Reads a stream's header with libjpeg and hands the decompressor to a check.
template <typename F>
bool withHeader(const std::vector<uint8_t>& bytes, F check) {
    vd_jpeg_decompress d;
    if (!jpegCreateDecompress(&d))
        return false;
    vd_jpeg_decompress* dp = &d;
    const std::vector<uint8_t>* b = &bytes;
    const bool ok = jpegRun(&d, [dp, b] {
        jpeg_mem_src(&dp->cinfo, b->data(), b->size());
        jpeg_read_header(&dp->cinfo, TRUE);
    });
    if (ok)
        check(&d.cinfo);
    jpegDestroy(&d);
    return ok;
}

}  // namespace

TEST(JpegStreamInfo, ParsesFrameTablesAndScan) {
    JpegSpec spec;
    spec.width = 70;
    spec.height = 35;
    auto bytes = makeJpeg(spec);
    ASSERT_FALSE(bytes.empty());
    auto info = parsed(bytes);
    EXPECT_TRUE(info.valid);
    EXPECT_EQ(info.width, 70);
    EXPECT_EQ(info.height, 35);
    EXPECT_EQ(info.componentCount, 3);
    EXPECT_EQ(info.maxH, 2);
    EXPECT_EQ(info.maxV, 2);
    EXPECT_EQ(info.subsampling, 4);
    EXPECT_EQ(info.colorCode, 3);  // identifiers 1, 2, 3
    EXPECT_TRUE(info.jfif);
    EXPECT_EQ(info.restartInterval, 0);
    // The frame header's length field: preceded by FF C0.
    ASSERT_GE(info.sofPosition, 2u);
    EXPECT_EQ(bytes[info.sofPosition - 2], 0xFF);
    EXPECT_EQ(bytes[info.sofPosition - 1], 0xC0);
    EXPECT_EQ(info.quantTables[0].size(), 64u);
    EXPECT_EQ(info.quantTables[1].size(), 64u);
    EXPECT_TRUE(info.quantTables[2].empty());
    EXPECT_FALSE(info.dcTables[0].empty());
    EXPECT_FALSE(info.acTables[1].empty());
    EXPECT_EQ(info.sosBytes[0], 0xFF);
    EXPECT_EQ(info.sosBytes[1], 0xDA);
    EXPECT_EQ(info.sosBytes.size(), 2u + 12u);  // length 12 for three components
    EXPECT_EQ(info.dqtBytes[1], 0xDB);
    EXPECT_EQ(info.dhtBytes[1], 0xC4);
}

TEST(JpegStreamInfo, QuantAndHuffmanTablesMatchTheLibrary) {
    // Optimised Huffman tables and 16-bit quantisation tables, each compared with what the
    // library itself reads from the same stream.
    struct Case {
        const char* name;
        bool optimize;
        int quality;
        bool baseline;
    };
    const Case cases[] = {
        {"standard", false, 75, true},
        {"optimised", true, 60, true},
        {"16-bit DQT", false, 2, false},
        {"progressive optimised", true, 90, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JpegSpec spec;
        spec.optimize = c.optimize;
        spec.quality = c.quality;
        spec.forceBaseline = c.baseline;
        spec.progressive = std::strstr(c.name, "progressive") != nullptr;
        auto bytes = makeJpeg(spec);
        auto info = parsed(bytes);
        ASSERT_TRUE(info.valid);
        ASSERT_TRUE(withHeader(bytes, [&](j_decompress_ptr d) {
            for (int t = 0; t < 4; ++t) {
                if (!d->quant_tbl_ptrs[t]) {
                    EXPECT_TRUE(info.quantTables[t].empty());
                    continue;
                }
                ASSERT_EQ(info.quantTables[t].size(), 64u);
                for (int k = 0; k < 64; ++k)
                    EXPECT_EQ(info.quantTables[t][k], d->quant_tbl_ptrs[t]->quantval[k]);
            }
            if (spec.progressive)
                return;  // progressive scans carry their tables later in the stream
            for (int t = 0; t < 4; ++t) {
                for (int ac = 0; ac < 2; ++ac) {
                    JHUFF_TBL* lib = ac ? d->ac_huff_tbl_ptrs[t] : d->dc_huff_tbl_ptrs[t];
                    const auto& ours = ac ? info.acTables[t] : info.dcTables[t];
                    if (!lib) {
                        EXPECT_TRUE(ours.empty());
                        continue;
                    }
                    ASSERT_GE(ours.size(), 17u);
                    int total = 0;
                    for (int k = 1; k <= 16; ++k) {
                        EXPECT_EQ(ours[k], lib->bits[k]);
                        total += lib->bits[k];
                    }
                    ASSERT_EQ(ours.size(), size_t(17 + total));
                    for (int k = 0; k < total; ++k)
                        EXPECT_EQ(ours[17 + k], lib->huffval[k]);
                }
            }
        }));
        if (!c.baseline) {
            const auto& q = info.quantTables[0];
            EXPECT_GT(*std::max_element(q.begin(), q.end()), 255);
            EXPECT_EQ(info.dqtBytes[4] >> 4, 1);  // precision nibble of the first table
        }
    }
}

TEST(JpegStreamInfo, QualityEstimateReturnsTheQualityUsed) {
    for (int q = 1; q <= 100; ++q) {
        JpegSpec spec;
        spec.width = 16;
        spec.height = 16;
        spec.quality = q;
        auto bytes = makeJpeg(spec);
        auto info = parsed(bytes);
        ASSERT_EQ(info.quantTables[0].size(), 64u);
        EXPECT_EQ(estimateJpegQualityFromTable(info.quantTables[0].data()), q);
        ASSERT_TRUE(withHeader(bytes, [&](j_decompress_ptr d) {
            EXPECT_EQ(estimateJpegQuality(d), q);
        }));
    }
    // Quality 50 is the standard table itself.
    EXPECT_EQ(estimateJpegQualityFromTable(kJpegStdLuminanceQuant), 50);
    // A table between two scalings goes to the closest; a tie goes to the higher quality.
    uint16_t flat[64];
    std::fill(flat, flat + 64, uint16_t(1));
    EXPECT_EQ(estimateJpegQualityFromTable(flat), 100);
}

TEST(JpegStreamInfo, RestartIntervalFromParseAndScan) {
    for (int interval : {1, 3, 17}) {
        JpegSpec spec;
        spec.restartInterval = interval;
        auto bytes = makeJpeg(spec);
        auto info = parsed(bytes);
        EXPECT_TRUE(info.valid);
        EXPECT_EQ(info.restartInterval, interval);

        vd_jpeg_stream_info light;
        light.init();
        light.scanMarkers(bytes.data(), uint32_t(bytes.size()));
        EXPECT_TRUE(light.valid);
        EXPECT_EQ(light.restartInterval, interval);
        EXPECT_EQ(light.sofPosition, info.sofPosition);
        EXPECT_EQ(light.width, 64);
        EXPECT_TRUE(light.dqtBytes.empty());  // the light walk skips tables
    }
}

TEST(JpegStreamInfo, ColourFromIdentifiers) {
    struct Case {
        int ids[3];
        int h0, v0;
        J_COLOR_SPACE stored;
        int colour;
        int subsampling;
    };
    const Case cases[] = {
        {{1, 2, 3}, 2, 2, JCS_YCbCr, 3, 4},
        {{1, 2, 3}, 2, 1, JCS_YCbCr, 3, 2},
        {{1, 2, 3}, 1, 2, JCS_YCbCr, 3, 3},
        {{'R', 'G', 'B'}, 1, 1, JCS_RGB, 4, 1},
        {{0, 1, 2}, 1, 1, JCS_RGB, 4, 1},
        {{0, 1, 2}, 2, 2, JCS_YCbCr, 3, 4},
        {{7, 8, 9}, 1, 1, JCS_YCbCr, -1, 1},
        {{1, 2, 3}, 4, 1, JCS_YCbCr, 3, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ids[0] << "," << c.ids[1] << "," << c.ids[2] << " "
                                        << c.h0 << "x" << c.v0);
        JpegSpec spec;
        spec.stored = c.stored;
        spec.h[0] = c.h0;
        spec.v[0] = c.v0;
        for (int i = 0; i < 3; ++i)
            spec.ids[i] = c.ids[i];
        auto bytes = makeJpeg(spec);
        ASSERT_FALSE(bytes.empty());
        auto info = parsed(bytes);
        EXPECT_EQ(info.colorCode, c.colour);
        EXPECT_EQ(info.subsampling, c.subsampling);
    }
}

TEST(JpegStreamInfo, GuessColourRewritesIdentifiersOnACopy) {
    struct Case {
        int h0, v0;
        uint8_t want[3];
        J_COLOR_SPACE stored;
        bool declaredYCbCr;  // the file holding the stream declares its tiles YCbCr
    };
    const Case cases[] = {
        {2, 2, {1, 2, 3}, JCS_YCbCr, false},
        {1, 1, {'R', 'G', 'B'}, JCS_RGB, false},
        {1, 1, {1, 2, 3}, JCS_YCbCr, true},
        {2, 2, {1, 2, 3}, JCS_YCbCr, true},
    };
    for (const Case& c : cases) {
        JpegSpec spec;
        spec.stored = c.stored;
        spec.h[0] = c.h0;
        spec.v[0] = c.v0;
        spec.ids[0] = 0;
        spec.ids[1] = 1;
        spec.ids[2] = 2;
        const auto bytes = makeJpeg(spec);
        const auto original = bytes;
        auto info = parsed(bytes);
        ASSERT_TRUE(info.valid);
        info.guessColorFromIds(c.declaredYCbCr);
        EXPECT_EQ(bytes, original) << "the caller's bytes are shared and never written";
        ASSERT_TRUE(info.ownsBytes());
        std::vector<uint8_t> rewritten(info.data, info.data + info.length);
        auto again = parsed(rewritten);
        ASSERT_TRUE(again.valid);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(again.components[i].id, c.want[i]);
            EXPECT_EQ(again.sosBytes[5 + 2 * i], c.want[i]);  // scan selectors follow
        }
        // A copy of the record keeps its own bytes.
        vd_jpeg_stream_info copy(info);
        EXPECT_NE(copy.data, info.data);
        EXPECT_TRUE(std::equal(copy.data, copy.data + copy.length, info.data));
        // The library decodes the rewritten stream to the same pixels.
        EXPECT_EQ(lv_test::decodeJpeg(rewritten, JCS_RGB), lv_test::decodeJpeg(original, JCS_RGB));
    }
    // Identifiers 1, 2, 3 need no rewrite: the record keeps pointing at the caller's bytes.
    auto plain = makeJpeg(JpegSpec{});
    auto info = parsed(plain);
    info.guessColorFromIds();
    EXPECT_EQ(info.data, plain.data());
}

TEST(JpegStreamInfo, TablesOnlyStreams) {
    JpegSpec spec;
    auto tables = lv_test::makeTablesOnly(spec);
    ASSERT_FALSE(tables.empty());
    auto info = parsed(tables);
    EXPECT_TRUE(info.valid);
    EXPECT_EQ(info.sofPosition, 0u);
    EXPECT_EQ(info.subsampling, 5);
    EXPECT_EQ(info.componentCount, 0);
    EXPECT_FALSE(info.quantTables[0].empty());
    EXPECT_FALSE(info.dcTables[0].empty());
    EXPECT_TRUE(info.sosBytes.empty());

    // writeTablesStream from a full stream: SOI, DQT, DHT, EOI with the same tables.
    auto full = parsed(makeJpeg(spec));
    ASSERT_TRUE(full.writeTablesStream());
    EXPECT_EQ(markerKinds(full.output),
              (std::vector<uint8_t>{0xD8, 0xDB, 0xC4, 0xD9}));
    auto back = parsed(full.output);
    EXPECT_TRUE(back.valid);
    EXPECT_TRUE(back.tablesEqual(full));
    EXPECT_EQ(back.quantTables, full.quantTables);

    // No quantisation tables, nothing to write.
    const uint8_t bare[] = {0xFF, 0xD8, 0xFF, 0xD9};
    vd_jpeg_stream_info none;
    none.init();
    none.data = bare;
    none.length = sizeof bare;
    none.parse(false);
    EXPECT_TRUE(none.valid);
    EXPECT_FALSE(none.writeTablesStream());
    vd_jpeg_stream_info empty;
    empty.init();
    EXPECT_FALSE(empty.writeTablesStream());
}

TEST(JpegStreamInfo, FillBytesAndStuffedZerosDoNotStartSegments) {
    JpegSpec spec;
    spec.restartInterval = 2;
    auto bytes = makeJpeg(spec);
    auto reference = parsed(bytes);
    // FF fill bytes before every marker, and junk with a stuffed FF 00 between segments.
    std::vector<uint8_t> padded;
    vd_jpeg_marker_walker walk(bytes.data(), uint32_t(bytes.size()));
    vd_jpeg_segment seg;
    uint32_t copied = 0;
    while (walk.next(&seg)) {
        padded.insert(padded.end(), {0x12, 0xFF, 0x00, 0xFF, 0xFF, 0xFF});
        padded.insert(padded.end(), bytes.begin() + seg.markerPos, bytes.begin() + seg.end);
        copied = seg.end;
        if (seg.marker == 0xDA)
            break;
    }
    padded.insert(padded.end(), bytes.begin() + copied, bytes.end());
    auto info = parsed(padded);
    EXPECT_TRUE(info.valid);
    EXPECT_EQ(info.width, reference.width);
    EXPECT_EQ(info.restartInterval, 2);
    EXPECT_EQ(info.quantTables, reference.quantTables);
    EXPECT_TRUE(info.tablesEqual(reference));
    EXPECT_EQ(info.sosBytes, reference.sosBytes);
}

TEST(JpegStreamInfo, TruncatedStreamsStayInvalidAndInBounds) {
    JpegSpec spec;
    spec.width = 24;
    spec.height = 16;
    auto bytes = makeJpeg(spec);
    const size_t scan = scanDataStart(bytes);
    ASSERT_GT(scan, 0u);
    for (size_t n = 0; n < bytes.size(); ++n) {
        // An exact-size heap copy, so that the sanitizer sees any read past the end.
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + n);
        cut.shrink_to_fit();
        auto info = parsed(cut);
        EXPECT_EQ(info.valid, n >= scan) << n;
        vd_jpeg_stream_info light;
        light.init();
        light.scanMarkers(cut.data(), uint32_t(cut.size()));
        EXPECT_EQ(light.valid, n >= scan) << n;
        std::vector<uint8_t> dst(cut.size() + 1);
        uint32_t written = 12345;
        const bool ok = stripJpegTablesBytes(cut.data(), uint32_t(cut.size()), dst.data(),
                                             uint32_t(dst.size()), false, &written);
        EXPECT_EQ(ok, n >= scan) << n;
        if (!ok) {
            EXPECT_EQ(written, 12345u);
        }
    }
}

TEST(JpegStreamInfo, MalformedSegmentsAreRefused) {
    // SOI, then a segment under test, then SOS and EOI.
    auto stream = [](std::vector<uint8_t> segment) {
        std::vector<uint8_t> b = {0xFF, 0xD8};
        b.insert(b.end(), segment.begin(), segment.end());
        b.insert(b.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00, 0xFF, 0xD9});
        b.shrink_to_fit();
        return b;
    };
    // A frame header with five components: more than the record holds.
    std::vector<uint8_t> sof5 = {0xFF, 0xC0, 0x00, 23, 8, 0, 16, 0, 16, 5};
    for (int i = 0; i < 5; ++i)
        sof5.insert(sof5.end(), {uint8_t(i + 1), 0x11, 0});
    auto info = parsed(stream(sof5));
    EXPECT_FALSE(info.valid);
    EXPECT_EQ(info.componentCount, 0);
    // A frame header whose length is too short for its component count.
    info = parsed(stream({0xFF, 0xC0, 0x00, 0x0B, 8, 0, 16, 0, 16, 3, 1, 0x22, 0}));
    EXPECT_FALSE(info.valid);
    // A DQT whose table runs past its segment.
    std::vector<uint8_t> dqt = {0xFF, 0xDB, 0x00, 0x20, 0x00};
    dqt.resize(dqt.size() + 29, 1);
    info = parsed(stream(dqt));
    EXPECT_FALSE(info.valid);
    EXPECT_TRUE(info.quantTables[0].empty());
    // A 16-bit DQT with room for only an 8-bit table.
    std::vector<uint8_t> dqt16 = {0xFF, 0xDB, 0x00, 67, 0x10};
    dqt16.resize(dqt16.size() + 64, 1);
    info = parsed(stream(dqt16));
    EXPECT_FALSE(info.valid);
    // A DQT segment whose declared length runs past the end of the stream.
    std::vector<uint8_t> past = {0xFF, 0xD8, 0xFF, 0xDB, 0x10, 0x00, 0x00, 1, 2, 3};
    past.shrink_to_fit();
    info = parsed(past);
    EXPECT_FALSE(info.valid);
    // A DHT whose counts add up to more symbols than the segment holds: the table is dropped.
    std::vector<uint8_t> dht = {0xFF, 0xC4, 0x00, 2 + 17 + 3, 0x00};
    for (int i = 0; i < 16; ++i)
        dht.push_back(i == 2 ? 9 : 0);
    dht.insert(dht.end(), {1, 2, 3});
    info = parsed(stream(dht));
    EXPECT_TRUE(info.valid);
    EXPECT_TRUE(info.dcTables[0].empty());
    EXPECT_EQ(info.dhtBytes.size(), dht.size());
    // A DHT naming table class 2 or index 4 ends the segment.
    for (uint8_t tc : {0x20, 0x04}) {
        std::vector<uint8_t> bad = {0xFF, 0xC4, 0x00, 2 + 17 + 1, tc, 1};
        bad.resize(bad.size() + 15, 0);
        bad.push_back(5);
        info = parsed(stream(bad));
        EXPECT_TRUE(info.valid);
        for (int t = 0; t < 4; ++t) {
            EXPECT_TRUE(info.dcTables[t].empty());
            EXPECT_TRUE(info.acTables[t].empty());
        }
    }
    // A segment length below 2 ends the walk instead of looping.
    info = parsed(stream({0xFF, 0xE1, 0x00, 0x01}));
    EXPECT_FALSE(info.valid);
    // A restart interval segment of the wrong size is skipped.
    info = parsed(stream({0xFF, 0xDD, 0x00, 0x05, 0x00, 0x10, 0x00}));
    EXPECT_TRUE(info.valid);
    EXPECT_EQ(info.restartInterval, 0);
}

TEST(JpegStreamInfo, PatchFrameSizeWritesACopyInBounds) {
    JpegSpec spec;
    spec.width = 32;
    spec.height = 32;
    const auto bytes = makeJpeg(spec);
    vd_jpeg_stream_info info;
    info.init();
    info.scanMarkers(bytes.data(), uint32_t(bytes.size()));
    ASSERT_TRUE(info.patchFrameSize(300, 200));
    EXPECT_EQ(info.width, 300);
    EXPECT_EQ(info.height, 200);
    std::vector<uint8_t> patched(info.data, info.data + info.length);
    auto again = parsed(patched);
    EXPECT_EQ(again.width, 300);
    EXPECT_EQ(again.height, 200);
    EXPECT_EQ(parsed(bytes).width, 32) << "the caller's bytes are left alone";

    vd_jpeg_stream_info none;
    none.init();
    EXPECT_FALSE(none.patchFrameSize(1, 1));
    // A recorded frame position too close to the end of the held bytes is refused.
    vd_jpeg_stream_info shortInfo;
    shortInfo.init();
    shortInfo.scanMarkers(bytes.data(), uint32_t(bytes.size()));
    shortInfo.length = shortInfo.sofPosition + 6;
    EXPECT_FALSE(shortInfo.patchFrameSize(1, 1));
}

TEST(JpegStreamInfo, StripTablesForASeparateTablesStream) {
    JpegSpec spec;
    spec.width = 40;
    spec.height = 24;
    auto bytes = makeJpeg(spec);
    std::vector<uint8_t> dst(bytes.size());
    uint32_t written = 0;
    ASSERT_TRUE(stripJpegTablesBytes(bytes.data(), uint32_t(bytes.size()), dst.data(),
                                     uint32_t(dst.size()), false, &written));
    dst.resize(written);
    EXPECT_EQ(markerKinds(dst), (std::vector<uint8_t>{0xD8, 0xE0, 0xC0, 0xDA}));
    EXPECT_EQ(dst.back(), 0xD9);
    // Decoded after the tables stream, the abbreviated stream gives the original pixels.
    auto info = parsed(bytes);
    ASSERT_TRUE(info.writeTablesStream());
    auto expected = lv_test::decodeJpeg(bytes, JCS_RGB);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(lv_test::decodeJpeg(dst, JCS_RGB, nullptr, nullptr, &info.output), expected);

    // Dropping the frame header keeps the Huffman tables and reports them.
    std::vector<uint8_t> noFrame(bytes.size());
    ASSERT_TRUE(stripJpegTablesBytes(bytes.data(), uint32_t(bytes.size()), noFrame.data(),
                                     uint32_t(noFrame.size()), true, &written));
    noFrame.resize(written);
    EXPECT_EQ(markerKinds(noFrame), (std::vector<uint8_t>{0xD8, 0xE0, 0xC4, 0xDA}));
    // A source without Huffman tables reports false when they were to be kept.
    std::vector<uint8_t> again(dst.size());
    EXPECT_FALSE(stripJpegTablesBytes(dst.data(), uint32_t(dst.size()), again.data(),
                                      uint32_t(again.size()), true, &written));
    // A destination smaller than the source is refused.
    std::vector<uint8_t> small(bytes.size() - 1);
    written = 7;
    EXPECT_FALSE(stripJpegTablesBytes(bytes.data(), uint32_t(bytes.size()), small.data(),
                                      uint32_t(small.size()), false, &written));
    EXPECT_EQ(written, 7u);
}

TEST(JpegStreamInfo, RebuiltHeaderDecodesTheScanData) {
    // A stream with identifiers 0, 1, 2 and a restart interval: the rebuilt header carries
    // the tables, a baseline frame with identifiers 1, 2, 3, the interval and the scan
    // header with its selectors changed to match.
    for (int interval : {0, 2}) {
        JpegSpec spec;
        spec.width = 48;
        spec.height = 32;
        spec.ids[0] = 0;
        spec.ids[1] = 1;
        spec.ids[2] = 2;
        spec.restartInterval = interval;
        auto bytes = makeJpeg(spec);
        auto info = parsed(bytes);
        ASSERT_TRUE(info.rebuildStream(48, 32, 3));
        EXPECT_EQ(markerKinds(info.output),
                  (std::vector<uint8_t>{0xD8, 0xDB, 0xC4, 0xC0, 0xDD, 0xDA}));
        std::vector<uint8_t> rebuilt = info.output;
        rebuilt.insert(rebuilt.end(), bytes.begin() + scanDataStart(bytes), bytes.end());
        auto back = parsed(rebuilt);
        ASSERT_TRUE(back.valid);
        EXPECT_EQ(back.colorCode, 3);
        EXPECT_EQ(back.restartInterval, interval);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(back.sosBytes[5 + 2 * i], i + 1);
        EXPECT_EQ(lv_test::decodeJpeg(rebuilt, JCS_RGB), lv_test::decodeJpeg(bytes, JCS_RGB));
    }
    // Without quantisation tables there is nothing to rebuild.
    auto tables = parsed(lv_test::makeTablesOnly(JpegSpec{}));
    EXPECT_FALSE(tables.rebuildStream(8, 8, 3)) << "no frame or scan header";
    vd_jpeg_stream_info empty;
    empty.init();
    EXPECT_FALSE(empty.rebuildStream(8, 8, 3));
}

TEST(JpegStreamInfo, TablesComparison) {
    JpegSpec a;
    JpegSpec b;
    b.width = 30;  // other pixels, same standard tables
    b.quality = 20;  // quantisation tables are not compared
    JpegSpec opt;
    opt.optimize = true;
    auto sa = makeJpeg(a), sb = makeJpeg(b), so = makeJpeg(opt);
    auto ia = parsed(sa);
    EXPECT_TRUE(ia.tablesEqual(parsed(sb)));
    EXPECT_FALSE(ia.tablesEqual(parsed(so)));
    EXPECT_TRUE(tablesMatchStream(ia, sb.data(), uint32_t(sb.size())));
    EXPECT_FALSE(tablesMatchStream(ia, so.data(), uint32_t(so.size())));
    // A stream that does not parse never matches; nor does an invalid record.
    EXPECT_FALSE(tablesMatchStream(ia, sb.data(), 10));
    vd_jpeg_stream_info invalid;
    invalid.init();
    EXPECT_FALSE(tablesMatchStream(invalid, sb.data(), uint32_t(sb.size())));
    // Accessors copy a slot; out of range gives nothing.
    EXPECT_EQ(ia.getDCTable(0), ia.dcTables[0]);
    EXPECT_EQ(ia.getACTable(1), ia.acTables[1]);
    EXPECT_EQ(ia.getQuantTable(0).size(), 64u);
    EXPECT_TRUE(ia.getQuantTable(4).empty());
    EXPECT_TRUE(ia.getDCTable(-1).empty());
    EXPECT_TRUE(ia.getACTable(3).empty());
}

TEST(JpegStreamInfo, GreyAndCmykFrames) {
    JpegSpec grey;
    grey.input = JCS_GRAYSCALE;
    grey.stored = JCS_GRAYSCALE;
    grey.h[0] = grey.v[0] = 1;
    auto g = parsed(makeJpeg(grey));
    EXPECT_TRUE(g.valid);
    EXPECT_EQ(g.componentCount, 1);
    EXPECT_EQ(g.subsampling, 1);
    EXPECT_EQ(g.colorCode, -1);

    JpegSpec cmyk;
    cmyk.input = JCS_CMYK;
    cmyk.stored = JCS_CMYK;
    for (int i = 0; i < 4; ++i)
        cmyk.h[i] = cmyk.v[i] = 1;
    auto c = parsed(makeJpeg(cmyk));
    EXPECT_TRUE(c.valid);
    EXPECT_EQ(c.componentCount, 4);
    EXPECT_EQ(c.colorCode, -1);
    ASSERT_TRUE(c.rebuildStream(64, 48, 3));  // the fourth identifier is the stream's own
}
