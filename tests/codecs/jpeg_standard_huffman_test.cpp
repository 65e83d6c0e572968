#include "codecs/jpeg_standard_huffman.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

#include "codecs/jpeg_glue.h"
#include "codecs/jpeg_stream_info.h"
#include "core/rawtile.h"
#include "support/jpeg_fixtures.h"

using lv_test::JpegSpec;
using lv_test::makeJpeg;

namespace {

// The stream without the Huffman tables that `drop` picks (by class and slot), wherever
// their DHT segments stand, between scans too; a segment left with no table goes.
std::vector<uint8_t> withoutTables(const std::vector<uint8_t>& bytes,
                                   const std::function<bool(int, int)>& drop) {
    std::vector<uint8_t> out;
    size_t copied = 0;
    vd_jpeg_marker_walker walk(bytes.data(), uint32_t(bytes.size()));
    vd_jpeg_segment seg;
    while (walk.next(&seg)) {
        if (seg.marker != 0xC4 || !seg.hasLength)
            continue;
        const size_t start = seg.markerPos - 1;
        out.insert(out.end(), bytes.begin() + long(copied), bytes.begin() + long(start));
        std::vector<uint8_t> kept;
        for (size_t at = seg.lengthPos + 2; at + 17 <= seg.end;) {
            size_t count = 0;
            for (int i = 1; i <= 16; ++i)
                count += bytes[at + size_t(i)];
            if (!drop(bytes[at] >> 4, bytes[at] & 0x0F))
                kept.insert(kept.end(), bytes.begin() + long(at),
                            bytes.begin() + long(at + 17 + count));
            at += 17 + count;
        }
        if (!kept.empty()) {
            out.insert(out.end(), {0xFF, 0xC4, uint8_t((kept.size() + 2) >> 8),
                                   uint8_t(kept.size() + 2)});
            out.insert(out.end(), kept.begin(), kept.end());
        }
        copied = seg.end;
    }
    out.insert(out.end(), bytes.begin() + long(copied), bytes.end());
    return out;
}

// Every stream decoded to RGB in turn by one decompress object, as libtiff decodes a
// file's tiles: a table a stream leaves undefined is the one the stream before defined.
// A stream the library fails on or warns of damage in gives no pixels, and ends the run.
std::vector<std::vector<uint8_t>> decodedInTurn(const std::vector<std::vector<uint8_t>>& streams) {
    std::vector<std::vector<uint8_t>> out;
    vd_jpeg_decompress d;
    if (!jpegCreateDecompress(&d))
        return out;
    d.err.damageFails = true;
    for (const auto& s : streams) {
        std::vector<uint8_t> pixels;
        j_decompress_ptr c = &d.cinfo;
        std::vector<uint8_t>* p = &pixels;
        const bool ok = jpegRun(&d, [c, &s, p] {
            jpeg_mem_src(c, s.data(), s.size());
            jpeg_read_header(c, TRUE);
            c->out_color_space = JCS_RGB;
            jpeg_start_decompress(c);
            const size_t stride = size_t(c->output_width) * c->output_components;
            p->assign(stride * c->output_height, 0);
            while (c->output_scanline < c->output_height) {
                JSAMPROW row = p->data() + c->output_scanline * stride;
                jpeg_read_scanlines(c, &row, 1);
            }
            jpeg_finish_decompress(c);
        });
        out.push_back(ok ? pixels : std::vector<uint8_t>{});
        if (!ok)
            break;  // the library's error ended the object
    }
    jpegDestroy(&d);
    return out;
}

JpegSpec spec420(int quality = 85) {
    JpegSpec s;
    s.width = 64;
    s.height = 48;
    s.quality = quality;
    return s;
}

}  // namespace

// A stream that leaves Huffman tables to the standard ones gets exactly those written in
// front of its first scan: read on its own it decodes as before, and after another stream
// with tables of its own (as libtiff reads a file's tiles) it now decodes the same, where
// the stream as it was decodes with the other's tables. A stream that carries every table
// it uses, or codes arithmetically, is left alone.
TEST(JpegStandardHuffmanTest, WritesInTheStandardTablesAStreamUses) {
    JpegSpec optimised = spec420(60);
    optimised.optimize = true;
    const auto before = makeJpeg(optimised);
    JpegSpec grey = spec420();
    grey.input = grey.stored = JCS_GRAYSCALE;
    grey.h[0] = grey.v[0] = 1;
    JpegSpec perComponent = spec420();
    perComponent.scanPerComponent = true;
    JpegSpec progressive = spec420();
    progressive.progressive = true;
    progressive.forceBaseline = false;
    JpegSpec arithmetic = spec420();
    arithmetic.arithmetic = true;
    auto all = [](int, int) { return true; };
    auto chroma = [](int, int slot) { return slot == 1; };
    auto acChroma = [](int cls, int slot) { return cls == 1 && slot == 1; };
    const struct {
        const char* name;
        std::vector<uint8_t> stream;
        vd_huffman_tables answer;
        size_t tablesAdded;  // DHT tables written in
    } cases[] = {
        {"no tables", withoutTables(makeJpeg(spec420()), all), vd_huffman_tables::standard, 4},
        {"no chroma tables", withoutTables(makeJpeg(spec420()), chroma),
         vd_huffman_tables::standard, 2},
        {"no chroma AC table", withoutTables(makeJpeg(spec420()), acChroma),
         vd_huffman_tables::standard, 1},
        {"grey without tables", withoutTables(makeJpeg(grey), all), vd_huffman_tables::standard,
         2},
        {"a scan per component, no tables", withoutTables(makeJpeg(perComponent), all),
         vd_huffman_tables::standard, 4},
        {"every table", makeJpeg(spec420()), vd_huffman_tables::carried, 0},
        {"optimised", before, vd_huffman_tables::carried, 0},
        {"progressive, tables before each scan", makeJpeg(progressive),
         vd_huffman_tables::carried, 0},
        {"arithmetic", makeJpeg(arithmetic), vd_huffman_tables::carried, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> out;
        ASSERT_EQ(standardHuffmanTablesUsed(k.stream.data(), k.stream.size(), &out), k.answer);
        const auto own = lv_test::decodeJpeg(k.stream, JCS_RGB);
        ASSERT_FALSE(own.empty());
        if (k.answer != vd_huffman_tables::standard) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        EXPECT_EQ(standardHuffmanTablesUsed(out.data(), out.size()), vd_huffman_tables::carried);
        // One DHT segment more, in front of the first scan, holding the tables that were
        // missing; every other byte is as it was.
        size_t scan = 0;
        vd_jpeg_marker_walker walk(k.stream.data(), uint32_t(k.stream.size()));
        vd_jpeg_segment seg;
        while (!scan && walk.next(&seg))
            if (seg.marker == 0xDA)
                scan = seg.markerPos - 1;
        ASSERT_GT(scan, 0u);
        ASSERT_GT(out.size(), scan + 4);
        EXPECT_TRUE(std::equal(k.stream.begin(), k.stream.begin() + long(scan), out.begin()));
        ASSERT_EQ(out[scan], 0xFF);
        ASSERT_EQ(out[scan + 1], 0xC4);
        const size_t length = size_t(out[scan + 2]) << 8 | out[scan + 3];
        ASSERT_EQ(out.size(), k.stream.size() + 2 + length);
        EXPECT_TRUE(std::equal(k.stream.begin() + long(scan), k.stream.end(),
                               out.begin() + long(scan + 2 + length)));
        size_t tables = 0;
        for (size_t at = scan + 4; at + 17 <= scan + 2 + length; ++tables) {
            size_t n = 0;
            for (size_t i = 1; i <= 16; ++i)
                n += out[at + i];
            at += 17 + n;
        }
        EXPECT_EQ(tables, k.tablesAdded);
        const auto decoded = lv_test::decodeJpeg(out, JCS_RGB);
        EXPECT_EQ(decoded, own);
        const auto was2 = decodedInTurn({before, k.stream});
        const auto now = decodedInTurn({before, out});
        ASSERT_EQ(was2.size(), 2u);
        ASSERT_EQ(now.size(), 2u);
        EXPECT_NE(was2[1], own) << "the stream as it was reads alike after another";
        EXPECT_EQ(now[1], own);
    }
}

// Streams whose tables cannot be told: not a JPEG stream, one cut before its first scan,
// and one whose scan takes a slot it never defines and that has no standard table.
TEST(JpegStandardHuffmanTest, RefusesStreamsItCannotComplete) {
    std::vector<uint8_t> slot2 = makeJpeg(spec420());
    vd_jpeg_marker_walker walk(slot2.data(), uint32_t(slot2.size()));
    vd_jpeg_segment seg;
    while (walk.next(&seg))
        if (seg.marker == 0xDA) {
            slot2[seg.lengthPos + 2 + 1 + 1] = 0x22;  // the first component's DC and AC slots
            break;
        }
    const auto whole = makeJpeg(spec420());
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + 200);
    const std::vector<uint8_t> notJpeg = {'P', '6', '\n', '1', ' ', '1'};
    for (const std::vector<uint8_t>* s : {&std::as_const(slot2), &cut, &notJpeg}) {
        std::vector<uint8_t> out;
        EXPECT_EQ(standardHuffmanTablesUsed(s->data(), s->size(), &out),
                  vd_huffman_tables::unreadable);
        EXPECT_TRUE(out.empty());
    }
}

// A raw tile is replaced only when it leaves tables to the standard ones, keeping its size
// and type; any other keeps its very bytes.
TEST(JpegStandardHuffmanTest, RawTileCarriesTheTables) {
    auto rawOf = [](const std::vector<uint8_t>& bytes) {
        vd_ptr<vd_raw_tile> t;
        EXPECT_TRUE(createRawTile(&t) && t->allocate(uint32_t(bytes.size()), 64, 48));
        std::copy(bytes.begin(), bytes.end(), t->getData());
        t->setType(7);
        return t;
    };
    const auto full = makeJpeg(spec420());
    vd_ptr<vd_raw_tile> kept = rawOf(full);
    vd_raw_tile* was = kept.get();
    EXPECT_FALSE(carryStandardHuffmanTables(&kept));
    EXPECT_EQ(kept.get(), was);
    vd_ptr<vd_raw_tile> bare = rawOf(withoutTables(full, [](int, int) { return true; }));
    ASSERT_TRUE(carryStandardHuffmanTables(&bare));
    int w = 0, h = 0;
    bare->getImageSize(&w, &h);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 48);
    EXPECT_EQ(bare->getType(), 7);
    EXPECT_EQ(standardHuffmanTablesUsed(bare->getData(), bare->getSize()),
              vd_huffman_tables::carried);
}
