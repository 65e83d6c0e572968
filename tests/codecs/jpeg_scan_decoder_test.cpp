// The shared-out Huffman decoder against the library's own coefficient reader: the same
// coefficients, block for block, however the scan is cut and however many threads decode
// it; damaged data left to the library from the row where it is met, but for a code that
// no table holds, which the run reports itself.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codecs/jpeg_scan_decoder.h"
#include "core/stream.h"
#include "jpeg_coefficients.h"
#include "support/jpeg_fixtures.h"

namespace {

using lv_test::JpegSpec;

// Keeps every MCU row the decoder hands over in whole-image block arrays shaped as the
// library's coefficient arrays (padding blocks included).
class Collect : public vd_jpeg_scan_decoder::Sink {
public:
    explicit Collect(const jpeg_decompress_struct& c) {
        for (int i = 0; i < c.num_components; ++i) {
            const jpeg_component_info& ci = c.comp_info[i];
            Comp k;
            k.v = ci.v_samp_factor;
            k.perRow = int((ci.width_in_blocks + ci.h_samp_factor - 1) / ci.h_samp_factor) *
                       ci.h_samp_factor;
            k.rows = int(c.total_iMCU_rows) * k.v;
            k.coefs.assign(size_t(k.perRow) * k.rows * DCTSIZE2, 0);
            for (int r = 0; r < k.rows; ++r)
                k.rowPointers.push_back(
                    reinterpret_cast<JBLOCKROW>(k.coefs.data() + size_t(r) * k.perRow * DCTSIZE2));
            comps.push_back(std::move(k));
        }
        arrays.resize(comps.size());
    }
    JBLOCKARRAY* blocksFor(unsigned row) override {
        EXPECT_EQ(row, done) << "rows out of order";
        for (size_t c = 0; c < comps.size(); ++c)
            arrays[c] = comps[c].rowPointers.data() + size_t(row) * size_t(comps[c].v);
        return arrays.data();
    }
    void rowDone(unsigned row) override { done = row + 1; }

    struct Comp {
        int v = 1, perRow = 0, rows = 0;
        std::vector<JCOEF> coefs;
        std::vector<JBLOCKROW> rowPointers;
    };
    std::vector<Comp> comps;
    std::vector<JBLOCKARRAY> arrays;
    unsigned done = 0;
};

struct ScanRun {
    vd_jpeg_scan_decoder::Outcome outcome = vd_jpeg_scan_decoder::Outcome::irregular;
    bool prepared = false;
    unsigned rows = 0;
    std::vector<Collect::Comp> comps;
};

// Reads the header with the library, then decodes the scan: the first `inBuffer` bytes of
// it as if the library's source still held them, the rest from a stream.
ScanRun decodeScan(const std::vector<uint8_t>& bytes, int workers, size_t pieceBytes,
                   size_t inBuffer = size_t(-1)) {
    ScanRun out;
    vd_jpeg_decompress d;
    if (!jpegCreateDecompress(&d))
        return out;
    j_decompress_ptr c = &d.cinfo;
    const uint8_t* data = bytes.data();
    const size_t length = bytes.size();
    if (!jpegRun(&d, [c, data, length] {
            jpeg_mem_src(c, data, static_cast<unsigned long>(length));
            jpeg_read_header(c, TRUE);
        })) {
        return out;
    }
    vd_jpeg_scan_decoder decoder(workers, pieceBytes);
    out.prepared = decoder.prepare(*c);
    if (!out.prepared) {
        jpegDestroy(&d);
        return out;
    }
    const uint8_t* scan = c->src->next_input_byte;
    const size_t left = c->src->bytes_in_buffer;
    const size_t first = std::min(left, inBuffer);
    vd_memoryStream rest(scan + first, uint32_t(left - first));
    Collect sink(*c);
    out.outcome = decoder.run(scan, first, &rest, sink, &out.rows);
    out.comps = std::move(sink.comps);
    jpegDestroy(&d);
    return out;
}

// Compares the blocks of the first `rows` MCU rows with the library's.
void expectLibraryBlocks(const lv_test::CoefImage& lib, const ScanRun& run, unsigned rows) {
    ASSERT_EQ(lib.comps.size(), run.comps.size());
    for (size_t c = 0; c < lib.comps.size(); ++c) {
        const auto& want = lib.comps[c];
        const auto& got = run.comps[c];
        const int blockRows = std::min(want.hb, int(rows) * got.v);
        int differing = 0;
        for (int by = 0; by < blockRows; ++by)
            for (int bx = 0; bx < want.wb; ++bx)
                if (std::memcmp(want.block(bx, by), got.rowPointers[size_t(by)][bx],
                                sizeof(JBLOCK)) != 0 &&
                    differing++ == 0)
                    ADD_FAILURE() << "component " << c << " block " << bx << "," << by
                                  << " differs";
        EXPECT_EQ(differing, 0) << "component " << c;
    }
}

}  // namespace

TEST(JpegScanDecoder, BlocksAreTheLibrarysWhereverTheScanIsCut) {
    struct Case {
        const char* name;
        int h0, v0, width, height, quality, restart;
        bool grey = false;
        bool optimize = false;
    };
    const Case cases[] = {
        {"4:2:0", 2, 2, 203, 161, 85, 0},
        {"4:2:0 restart every MCU", 2, 2, 97, 64, 75, 1},
        {"4:2:2 restarts every 3", 2, 1, 61, 301, 75, 3},
        {"4:4:4 quality 100", 1, 1, 170, 105, 100, 0},
        {"4:4:4 quality 5, optimised tables", 1, 1, 130, 90, 5, 0, false, true},
        {"4:4:0 restarts every 7", 1, 2, 50, 177, 80, 7},
        {"grey", 1, 1, 145, 130, 90, 0, true},
        {"grey restarts every 5", 1, 1, 33, 47, 60, 5, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        JpegSpec spec;
        spec.width = k.width;
        spec.height = k.height;
        spec.h[0] = k.h0;
        spec.v[0] = k.v0;
        spec.quality = k.quality;
        spec.restartInterval = k.restart;
        spec.optimize = k.optimize;
        if (k.grey) {
            spec.input = spec.stored = JCS_GRAYSCALE;
            spec.h[0] = spec.v[0] = 1;
        }
        const auto bytes = lv_test::makeJpeg(spec);
        const auto lib = lv_test::readCoefficients(bytes.data(), bytes.size());
        ASSERT_TRUE(lib.ok);
        // Pieces of a few dozen bytes start mid-block nearly always and make the true path
        // fall into step with the kept blocks over and over.
        for (size_t piece : {size_t(64), size_t(301), size_t(4096), size_t(1) << 20}) {
            for (int workers : {1, 3}) {
                SCOPED_TRACE("piece " + std::to_string(piece) + ", workers " +
                             std::to_string(workers));
                const ScanRun run = decodeScan(bytes, workers, piece, 100);
                ASSERT_TRUE(run.prepared);
                EXPECT_EQ(run.outcome, vd_jpeg_scan_decoder::Outcome::complete);
                expectLibraryBlocks(lib, run, run.rows);
                EXPECT_EQ(run.rows, unsigned((lib.height + 8 * (k.grey ? 1 : k.v0) - 1) /
                                             (8 * (k.grey ? 1 : k.v0))));
            }
        }
    }
}

// A scan the library would not read to the end-of-image marker without a word (bytes left
// over after its last block, a segment after it, no end at all) is not complete: the run
// is irregular once its rows are out, and the library reads the file's end and judges it.
TEST(JpegScanDecoder, AScanThatDoesNotEndWhereItsLastBlockEndsIsLeftToTheLibrary) {
    JpegSpec spec;
    spec.width = 203;
    spec.height = 161;
    const auto whole = lv_test::makeJpeg(spec);
    const auto lib = lv_test::readCoefficients(whole.data(), whole.size());
    ASSERT_TRUE(lib.ok);
    const unsigned allRows = unsigned((lib.height + 15) / 16);
    auto beforeEnd = [&](std::vector<uint8_t> tail) {
        std::vector<uint8_t> b(whole.begin(), whole.end() - 2);
        b.insert(b.end(), tail.begin(), tail.end());
        b.push_back(0xFF);
        b.push_back(0xD9);
        return b;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool allRowsOut;  // the damage lies after the last block
    };
    const Case cases[] = {
        {"bytes left over", beforeEnd({0x12, 0x34, 0x56}), true},
        {"a comment segment after the scan", beforeEnd({0xFF, 0xFE, 0x00, 0x04, 'a', 'b'}), true},
        {"no end-of-image marker", std::vector<uint8_t>(whole.begin(), whole.end() - 2), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScanRun run = decodeScan(c.bytes, 2, 301, 100);
        ASSERT_TRUE(run.prepared);
        EXPECT_EQ(run.outcome, vd_jpeg_scan_decoder::Outcome::irregular);
        if (c.allRowsOut)
            EXPECT_EQ(run.rows, allRows);
        else
            EXPECT_LE(run.rows, allRows);
        expectLibraryBlocks(lib, run, run.rows);
    }
}

// A code no table holds is damage the library reports too, though the scan falls back into
// step after it and ends where it should: the run ends as badCode in the MCU row where the
// library meets the code, every row before it the library's, however the scan is cut.
TEST(JpegScanDecoder, ACodeNoTableHoldsEndsTheRunInItsRow) {
    struct Case {
        const char* name;
        int h0, v0;
    };
    const Case cases[] = {{"4:2:0", 2, 2}, {"4:2:2", 2, 1}, {"4:4:4", 1, 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        JpegSpec spec;
        spec.width = 320;
        spec.height = 240;
        spec.quality = 85;
        spec.h[0] = k.h0;
        spec.v[0] = k.v0;
        auto bytes = lv_test::makeJpeg(spec);
        const auto lib = lv_test::readCoefficients(bytes.data(), bytes.size());
        ASSERT_TRUE(lib.ok);
        const lv_test::BadHuffmanCode bad = lv_test::findBadHuffmanCode(bytes);
        ASSERT_NE(bad.offset, 0u);
        bytes[bad.offset] = 0x7F;
        for (size_t piece : {size_t(64), size_t(4096), size_t(1) << 20}) {
            for (int workers : {1, 3}) {
                SCOPED_TRACE("piece " + std::to_string(piece) + ", workers " +
                             std::to_string(workers));
                const ScanRun run = decodeScan(bytes, workers, piece, 100);
                ASSERT_TRUE(run.prepared);
                EXPECT_EQ(run.outcome, vd_jpeg_scan_decoder::Outcome::badCode);
                EXPECT_EQ(run.rows, unsigned(bad.mcuRow));
                expectLibraryBlocks(lib, run, run.rows);
            }
        }
    }
}
