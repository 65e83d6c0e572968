/*
 * Tests for the bridge between libjpeg and its callers. jpegRun runs a lambda and turns a library
 * error into a false return. After such an error the codec is destroyed: the error code and
 * message are kept, and later runs do nothing. A nested run's failure returns only to its own
 * call. The tests also cover the per-component accessors, copying of Huffman tables from a
 * decompressor to a compressor, opening a raw tile with vd_jpeg_decoder, and stripping tables
 * between raw tiles.
 */
#include "codecs/jpeg_glue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "codecs/jpeg_decoder.h"
#include "codecs/jpeg_stream_info.h"
#include <jerror.h>
#include "support/jpeg_fixtures.h"

using lv_test::JpegSpec;

namespace {

// Reads a header from memory inside the bridge.
bool readHeader(vd_jpeg_decompress* d, const std::vector<uint8_t>& bytes) {
    // Only a pointer is captured, so the lambda copies no bytes; the vector must live until
    // jpegRun returns.
    const std::vector<uint8_t>* b = &bytes;
    return jpegRun(d, [d, b] {
        jpeg_mem_src(&d->cinfo, b->data(), b->size());
        jpeg_read_header(&d->cinfo, TRUE);
    });
}

}  // namespace

TEST(JpegGlue, LibraryErrorsBecomeFailuresAndTheCodecIsNotReused) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int code;
    };
    // A Huffman table with more codes than its lengths allow is corrupt.
    std::vector<uint8_t> badHuffman = {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 2 + 17 + 1, 0x00};
    // The sixteen code-length counts: three codes of the shortest length and none of any other.
    for (int i = 0; i < 16; ++i)
        badHuffman.push_back(i == 0 ? 3 : 0);
    // The single symbol value, the last 1 of the declared length 2 + 17 + 1.
    badHuffman.push_back(0);
    const Case cases[] = {
        {"not a JPEG", {0x00, 0x01, 0x02, 0x03}, JERR_NO_SOI},
        {"bad Huffman table", badHuffman, JERR_BAD_HUFF_TABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vd_jpeg_decompress d;
        ASSERT_TRUE(jpegCreateDecompress(&d));
        // After the failure the error record holds the library's code and a non-empty message, and
        // marks the codec destroyed.
        EXPECT_FALSE(readHeader(&d, c.bytes));
        EXPECT_TRUE(d.err.destroyed);
        EXPECT_EQ(d.err.lastCode, c.code);
        EXPECT_NE(d.err.message[0], 0);
        // The codec was destroyed by the error: a later call never reaches the library.
        bool ran = false;
        EXPECT_FALSE(jpegRun(&d, [&ran] { ran = true; }));
        EXPECT_FALSE(ran);
        EXPECT_FALSE(jpegUsable(&d));
        jpegDestroy(&d);  // harmless after the error
    }
}

// The inner readHeader fails on junk inside an outer jpegRun, yet the outer run returns true.
TEST(JpegGlue, NestedGuardsReturnToTheInnerPoint) {
    vd_jpeg_decompress d;
    ASSERT_TRUE(jpegCreateDecompress(&d));
    const std::vector<uint8_t> junk = {1, 2, 3, 4};
    bool innerFailed = false, afterInner = false;
    vd_jpeg_decompress* dp = &d;
    const std::vector<uint8_t>* jp = &junk;
    const bool outer = jpegRun(&d, [&] {
        innerFailed = !readHeader(dp, *jp);
        afterInner = true;
    });
    EXPECT_TRUE(outer);
    EXPECT_TRUE(innerFailed);
    // afterInner shows control came back to the line after the inner call, not to the outer guard.
    EXPECT_TRUE(afterInner);
    // Once the outer run has returned, no guard is armed.
    EXPECT_FALSE(d.err.armed);
}

TEST(JpegGlue, CopyTablesAndComponentAccessors) {
    JpegSpec spec;
    spec.width = 100;  // 100 / 16 = 6 whole MCU columns
    spec.height = 40;
    spec.optimize = true;
    auto bytes = lv_test::makeJpeg(spec);
    vd_jpeg_decompress d;
    ASSERT_TRUE(jpegCreateDecompress(&d));
    // Before the header is read the component table is empty, and the accessor returns 0.
    EXPECT_EQ(jpegComponentVSampFactor(&d.cinfo, 0), 0) << "no component table yet";
    ASSERT_TRUE(readHeader(&d, bytes));
    // The fixture's luma is sampled 2 down and its chroma 1, so the chroma planes of this 100x40
    // image are 50x20.
    EXPECT_EQ(jpegComponentVSampFactor(&d.cinfo, 0), 2);
    EXPECT_EQ(jpegComponentVSampFactor(&d.cinfo, 1), 1);
    // Index 3 of a three-component image and index -1 both give 0.
    EXPECT_EQ(jpegComponentVSampFactor(&d.cinfo, 3), 0);
    EXPECT_EQ(jpegComponentVSampFactor(&d.cinfo, -1), 0);
    EXPECT_EQ(jpegCompWidthInBlocks(&d.cinfo, 0), 13);  // ceil(100 / 8)
    EXPECT_EQ(jpegCompWidthInBlocks(&d.cinfo, 1), 7);   // ceil(50 / 8)
    // Luma is ceil(40 / 8) = 5 blocks high; chroma is ceil(20 / 8) = 3.
    EXPECT_EQ(jpegComponentHeightInBlocks(&d.cinfo, 0), 5);
    EXPECT_EQ(jpegComponentHeightInBlocks(&d.cinfo, 2), 3);
    // Counts only blocks in whole MCUs: 6 MCU columns times 2 luma blocks is 12, and 6 times 1
    // chroma block is 6.
    EXPECT_EQ(jpegCompFullBlocksPerRow(&d.cinfo, 0), 12);
    EXPECT_EQ(jpegCompFullBlocksPerRow(&d.cinfo, 1), 6);

    vd_jpeg_compress c;
    ASSERT_TRUE(jpegCreateCompress(&c));
    vd_jpeg_compress* cp = &c;
    vd_jpeg_decompress* dp = &d;
    ASSERT_TRUE(jpegRun(&c, [cp, dp] {
        cp->cinfo.in_color_space = JCS_RGB;
        cp->cinfo.input_components = 3;
        jpeg_set_defaults(&cp->cinfo);  // standard tables in slots 0 and 1
        jpegCopyTables(&cp->cinfo, &dp->cinfo);
    }));
    for (int t = 0; t < NUM_HUFF_TBLS; ++t) {
        for (int ac = 0; ac < 2; ++ac) {
            JHUFF_TBL* from = ac ? d.cinfo.ac_huff_tbl_ptrs[t] : d.cinfo.dc_huff_tbl_ptrs[t];
            JHUFF_TBL* to = ac ? c.cinfo.ac_huff_tbl_ptrs[t] : c.cinfo.dc_huff_tbl_ptrs[t];
            // Each slot must be empty in both or filled in both.
            ASSERT_EQ(from == nullptr, to == nullptr) << t << ac;
            if (from) {
                // The copies are tables of their own, not the decompressor's pointers, with the
                // same bits and values.
                EXPECT_NE(from, to);
                EXPECT_EQ(std::memcmp(from->bits, to->bits, sizeof from->bits), 0);
                EXPECT_EQ(std::memcmp(from->huffval, to->huffval, sizeof from->huffval), 0);
            }
        }
    }
    jpegDestroy(&c);
    jpegDestroy(&d);
}

namespace {

// Makes a raw tile holding `bytes`; the copy is skipped for an empty input, whose data() may be
// null.
vd_ptr<vd_raw_tile> tileOf(const std::vector<uint8_t>& bytes) {
    vd_ptr<vd_raw_tile> t;
    EXPECT_TRUE(createRawTile(&t));
    EXPECT_TRUE(t->allocate(uint32_t(bytes.size()), 8, 8));
    if (!bytes.empty())
        std::memcpy(t->getData(), bytes.data(), bytes.size());
    t->setType(7);
    return t;
}

}  // namespace

TEST(JpegDecoder, ReadsCoefficientsAndIsNotReusedAfterAnError) {
    JpegSpec spec;
    spec.width = 32;
    spec.height = 16;
    auto bytes = lv_test::makeJpeg(spec);
    {
        vd_jpeg_decoder dec;
        // open needs a tile; once open, opening again returns true.
        EXPECT_FALSE(dec.open()) << "no tile";
        dec.tile = tileOf(bytes);
        ASSERT_TRUE(dec.open());
        ASSERT_NE(dec.coefficients, nullptr);
        EXPECT_TRUE(dec.open()) << "already open";
        // A 32-wide image has ceil(32 / 8) = 4 luma blocks per row.
        EXPECT_EQ(jpegCompWidthInBlocks(&dec.codec.cinfo, 0), 4);
        // The DC coefficient of the first luma block, read back inside the bridge.
        int dc = 12345;
        int* out = &dc;
        vd_jpeg_decompress* d = &dec.codec;
        jvirt_barray_ptr arr = dec.coefficients[0];
        ASSERT_TRUE(jpegRun(d, [d, arr, out] {
            JBLOCKARRAY rows = d->cinfo.mem->access_virt_barray(
                reinterpret_cast<j_common_ptr>(&d->cinfo), arr, 0, 1, FALSE);
            *out = rows[0][0][0];
        }));
        EXPECT_NE(dc, 12345);
    }
    for (size_t cut : {size_t(0), size_t(3), bytes.size() / 4}) {
        vd_jpeg_decoder dec;
        auto part = std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut);
        // A zero-length cut becomes one zero byte, so the tile holds data that is not a JPEG.
        if (part.empty())
            part = {0x00};
        dec.tile = tileOf(part);
        EXPECT_FALSE(dec.open()) << cut;
        EXPECT_EQ(dec.coefficients, nullptr);
        // Even a whole stream fails now, since the failed open destroyed the codec.
        dec.tile = tileOf(bytes);
        EXPECT_FALSE(dec.open()) << "the destroyed codec is never used again";
    }
}

TEST(JpegStreamInfo, StripTablesBetweenRawTiles) {
    auto bytes = lv_test::makeJpeg(JpegSpec{});
    auto src = tileOf(bytes);
    vd_ptr<vd_raw_tile> dst;
    ASSERT_TRUE(createRawTile(&dst));
    ASSERT_TRUE(dst->allocate(src->getSize(), 8, 8));
    ASSERT_TRUE(stripJpegTables(src.get(), dst.get(), false));
    EXPECT_LT(dst->getSize(), src->getSize());
    std::vector<uint8_t> out(dst->getData(), dst->getData() + dst->getSize());
    auto ms = lv_test::markersOf(out);
    // 0xDB and 0xC4 are the quantisation and Huffman table markers; neither may remain.
    EXPECT_EQ(std::count(ms.begin(), ms.end(), 0xDB), 0);
    EXPECT_EQ(std::count(ms.begin(), ms.end(), 0xC4), 0);
    // Too small a destination is refused and keeps its size.
    vd_ptr<vd_raw_tile> small;
    ASSERT_TRUE(createRawTile(&small));
    ASSERT_TRUE(small->allocate(src->getSize() - 1, 8, 8));
    EXPECT_FALSE(stripJpegTables(src.get(), small.get(), false));
    EXPECT_EQ(small->getSize(), src->getSize() - 1);
    EXPECT_FALSE(stripJpegTables(nullptr, dst.get(), false));
}
