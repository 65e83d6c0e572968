// Tiles copied into a pyramid without decoding are judged from their markers, then from
// their codes as a decode reads them: whole tiles and edge tiles, stored padded or cut to
// the image, of every kind of coding the decoder reads, pass; anything that would not
// decode there, or decode as something else, fails with what is wrong with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "codecs/jpeg_glue.h"
#include "codecs/jpeg_scan_decoder.h"
#include "codecs/jpeg_stream_info.h"
#include "codecs/jpeg_tile_check.h"
#include "codecs/jpeg_tile_decoder.h"
#include "core/imagecontainer.h"
#include "core/output.h"
#include "core/rawtile.h"
#include "support/jpeg_fixtures.h"

namespace {

std::vector<uint8_t> tile(int width, int height, J_COLOR_SPACE space = JCS_YCbCr) {
    lv_test::JpegSpec spec;
    spec.width = width;
    spec.height = height;
    if (space == JCS_CMYK) {
        spec.input = spec.stored = JCS_CMYK;
        for (int i = 0; i < 4; ++i)
            spec.h[i] = spec.v[i] = 1;
    }
    return lv_test::makeJpeg(spec);
}

// The tile with its first quantisation table (8-bit, table 0) written with 16-bit steps,
// the first of them `first`.
std::vector<uint8_t> withWideFirstTable(const std::vector<uint8_t>& tile, uint16_t first) {
    size_t p = 2;
    while (p + 4 < tile.size() && tile[p + 1] != 0xDB)
        p += 2 + (size_t(tile[p + 2]) << 8 | tile[p + 3]);
    if (p + 69 > tile.size() || tile[p + 2] != 0 || tile[p + 3] != 67 || tile[p + 4] != 0)
        return {};
    std::vector<uint8_t> wide(tile.begin(), tile.begin() + long(p));
    wide.insert(wide.end(), {0xFF, 0xDB, 0, 131, 0x10});
    for (int k = 0; k < 64; ++k) {
        const uint16_t v = k == 0 ? first : tile[p + 5 + size_t(k)];
        wide.insert(wide.end(), {uint8_t(v >> 8), uint8_t(v)});
    }
    wide.insert(wide.end(), tile.begin() + long(p + 69), tile.end());
    return wide;
}

// The tables a header codes with, as digests: tiles of one quality share them whatever
// their sampling and however their steps are stored; another quality changes the
// quantisation digest alone, Huffman tables made for a tile the Huffman digest alone.
TEST(JpegHeaderTables, DigestsTellTablesApartAndNothingElse) {
    const auto digest = [](const std::vector<uint8_t>& stream) {
        vd_jpeg_table_digest d;
        EXPECT_TRUE(jpegHeaderTables(stream.data(), uint32_t(stream.size()), &d));
        return d;
    };
    const auto made = [](int quality, bool optimize, int h) {
        lv_test::JpegSpec spec;
        spec.quality = quality;
        spec.optimize = optimize;
        spec.h[0] = spec.v[0] = h;
        return lv_test::makeJpeg(spec);
    };
    const std::vector<uint8_t> q80 = made(80, false, 2);
    const vd_jpeg_table_digest base = digest(q80);
    EXPECT_TRUE(digest(made(80, false, 1)) == base);
    // Its luma table in 16-bit steps, of the same values.
    const std::vector<uint8_t> dqt{0xFF, 0xDB};
    const size_t at =
        size_t(std::search(q80.begin(), q80.end(), dqt.begin(), dqt.end()) - q80.begin());
    ASSERT_LT(at + 5, q80.size());
    const std::vector<uint8_t> wide = withWideFirstTable(q80, q80[at + 5]);
    ASSERT_FALSE(wide.empty());
    EXPECT_TRUE(digest(wide) == base);
    const vd_jpeg_table_digest q30 = digest(made(30, false, 2));
    EXPECT_NE(q30.quant, base.quant);
    EXPECT_EQ(q30.huffman, base.huffman);
    const vd_jpeg_table_digest optimised = digest(made(80, true, 2));
    EXPECT_EQ(optimised.quant, base.quant);
    EXPECT_NE(optimised.huffman, base.huffman);
    // The grey tile's one component takes the luma table alone.
    lv_test::JpegSpec greySpec;
    greySpec.input = greySpec.stored = JCS_GRAYSCALE;
    greySpec.quality = 80;
    EXPECT_NE(digest(lv_test::makeJpeg(greySpec)).quant, base.quant);
    vd_jpeg_table_digest none;
    const uint8_t noFrame[] = {0xFF, 0xD8, 0xFF, 0xD9};
    EXPECT_FALSE(jpegHeaderTables(noFrame, sizeof noFrame, &none));
}

TEST(CopiedJpegTile, IsJudgedFromItsMarkers) {
    const std::vector<uint8_t> whole = tile(64, 64);
    std::vector<uint8_t> cut = whole;
    cut.resize(cut.size() / 2);
    // Fill after the end marker, as writers that round tile sizes up leave it.
    std::vector<uint8_t> oneZero = whole, zeros = whole, ones = whole;
    oneZero.push_back(0);
    zeros.resize(zeros.size() + 16, 0);
    ones.resize(ones.size() + 16, 0xFF);
    // Cut short, and filled as if it were whole.
    std::vector<uint8_t> cutFilled = cut;
    cutFilled.resize(whole.size() + 16, 0);
    const std::vector<uint8_t> noEnd(whole.begin(), whole.end() - 2);
    const std::vector<uint8_t> halfEnd(whole.begin(), whole.end() - 1);
    const std::vector<uint8_t> headerOnly(whole.begin(), whole.begin() + 20);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        vd_copied_tile_shape shape;
        std::string fault;
    } cases[] = {
        {"whole tile", whole, {64, 64, 64, 64, 3, {}}, ""},
        {"edge tile stored padded", whole, {64, 64, 40, 24, 3, {}}, ""},
        {"edge tile stored cut", tile(40, 64), {64, 64, 40, 64, 3, {}}, ""},
        {"bottom-right tile stored cut", tile(40, 24), {64, 64, 40, 24, 3, {}}, ""},
        {"smaller than its tile", tile(32, 64), {64, 64, 64, 64, 3, {}}, "its frame is 32x64, not 64x64"},
        {"larger than its edge", tile(48, 64), {64, 64, 40, 64, 3, {}}, "its frame is 48x64, not 40x64"},
        {"four components", tile(64, 64, JCS_CMYK), {64, 64, 64, 64, 3, {}},
         "its frame has 4 components, not 3"},
        {"cut short", cut, {64, 64, 64, 64, 3, {}}, "it does not end with its end marker"},
        {"a zero after its end", oneZero, {64, 64, 64, 64, 3, {}}, ""},
        {"16 zeros after its end", zeros, {64, 64, 64, 64, 3, {}}, ""},
        {"16 0xFF bytes after its end", ones, {64, 64, 64, 64, 3, {}}, ""},
        {"cut short and filled", cutFilled, {64, 64, 64, 64, 3, {}}, "it does not end with its end marker"},
        {"without its end marker", noEnd, {64, 64, 64, 64, 3, {}}, "it does not end with its end marker"},
        {"half its end marker", halfEnd, {64, 64, 64, 64, 3, {}}, "it does not end with its end marker"},
        {"cut before its frame", headerOnly, {64, 64, 64, 64, 3, {}}, "it has no frame header"},
        {"not JPEG", std::vector<uint8_t>(100, 0x42), {64, 64, 64, 64, 3, {}}, "it is not a JPEG stream"},
        {"16-bit steps", withWideFirstTable(whole, 256), {64, 64, 64, 64, 3, {}}, ""},
        {"a 16-bit zero step", withWideFirstTable(whole, 0), {64, 64, 64, 64, 3, {}},
         "its quantisation table 0 holds a zero step"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty());
        EXPECT_EQ(copiedJpegTileFault(c.bytes.data(), uint32_t(c.bytes.size()), c.shape), c.fault);
    }
    for (const lv_test::TileDamage& damage : lv_test::kHeaderDamages) {
        SCOPED_TRACE(damage.name);
        const std::vector<uint8_t> bytes = lv_test::damagedTile(whole, damage.name);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(copiedJpegTileFault(bytes.data(), uint32_t(bytes.size()), {64, 64, 64, 64, 3, {}}),
                  damage.reason);
    }

    // What is copied of a tile ends at the end marker after its scans: fill after it is left
    // behind, and an end marker inside a segment before them (a thumbnail's) ends nothing.
    std::vector<uint8_t> thumbnail = whole;
    const uint8_t app1[] = {0xFF, 0xE1, 0x00, 0x08, 0xFF, 0xD8, 0xFF, 0xD9, 0xFF, 0xD9};
    thumbnail.insert(thumbnail.begin() + 2, app1, app1 + sizeof app1);
    std::vector<uint8_t> thumbnailFilled = thumbnail;
    thumbnailFilled.resize(thumbnail.size() + 1000, 0);
    const struct {
        const char* name;
        const std::vector<uint8_t>& bytes;
        size_t end;  // 0: none
    } ends[] = {
        {"whole tile", whole, whole.size()},
        {"16 zeros after its end", zeros, whole.size()},
        {"16 0xFF bytes after its end", ones, whole.size()},
        {"an end marker in a segment, then fill", thumbnailFilled, thumbnail.size()},
        {"cut short", cut, 0},
        {"cut short and filled", cutFilled, 0},
        {"without its end marker", noEnd, 0},
        {"cut before its frame", headerOnly, 0},
    };
    for (const auto& c : ends) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jpegStreamEnd(c.bytes.data(), uint32_t(c.bytes.size())), c.end);
        vd_ptr<vd_raw_tile> raw;
        ASSERT_TRUE(createRawTile(&raw) && raw->allocate(uint32_t(c.bytes.size()), 64, 64));
        std::copy(c.bytes.begin(), c.bytes.end(), raw->getData());
        raw->setType(kCompressionJpeg);
        const vd_ptr<vd_raw_tile> copied = jpegTileToItsEnd(raw.get());
        const size_t kept = c.end ? c.end : c.bytes.size();
        ASSERT_EQ(copied->getSize(), kept);
        EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.begin() + std::ptrdiff_t(kept),
                               copied->getData()));
        if (kept == c.bytes.size())
            EXPECT_EQ(copied.get(), raw.get());
    }
}

// A tile's stored bytes as its source hands them out: `data`, then zeros up to `length`
// (fill that takes no memory here), every read counted.
struct FilledSource {
    std::vector<uint8_t> data;
    uint64_t length = 0;
    bool zerosReadable = true;  // false: the source ends with its data, whatever it claims
    uint64_t furthest = 0;      // the end of the furthest read
    uint64_t total = 0;         // the bytes of every read

    bool read(uint64_t at, uint8_t* to, size_t count) {
        furthest = std::max(furthest, at + count);
        total += count;
        if (at + count > (zerosReadable ? length : data.size()))
            return false;
        const size_t own = at < data.size() ? std::min(count, size_t(data.size() - at)) : 0;
        if (own)
            std::copy_n(data.begin() + std::ptrdiff_t(at), own, to);
        std::fill(to + own, to + count, uint8_t(0));
        return true;
    }
};

// Noise pixels, coded at full quality: a stream far larger than a read of its tile's size.
std::vector<uint8_t> largeStream(int side) {
    std::mt19937 random(7);
    std::vector<uint8_t> pixels(size_t(side) * side * 3);
    for (uint8_t& p : pixels)
        p = uint8_t(random());
    lv_test::JpegSpec spec;
    spec.width = spec.height = side;
    spec.quality = 100;
    spec.restartInterval = 3;  // restart markers all through its scan
    return lv_test::makeJpeg(spec, &pixels);
}

TEST(JpegTileRead, StopsAtTheEndMarkerWhateverTheClaim) {
    const std::vector<uint8_t> small = tile(64, 64);
    const std::vector<uint8_t> large = largeStream(512);
    ASSERT_GT(large.size(), size_t(4) << 16);  // several times the first read of a 64x64 tile
    std::vector<uint8_t> thumbnail = small;    // an end marker inside a segment ends nothing
    const uint8_t app1[] = {0xFF, 0xE1, 0x00, 0x08, 0xFF, 0xD8, 0xFF, 0xD9, 0xFF, 0xD9};
    thumbnail.insert(thumbnail.begin() + 2, app1, app1 + sizeof app1);
    const std::vector<uint8_t> noEnd(small.begin(), small.end() - 2);
    constexpr uint64_t kMiB = uint64_t(1) << 20;
    const struct {
        const char* name;
        const std::vector<uint8_t>& data;
        uint64_t claimed, cap;
        bool zerosReadable;
        bool ok;
        size_t kept;        // the bytes handed out
        uint64_t furthest;  // no read goes past this
    } cases[] = {
        {"its own size", small, small.size(), 256 * kMiB, true, true, small.size(), small.size()},
        {"fill to just under the cap", small, 256 * kMiB - 1, 256 * kMiB, true, true,
         small.size(), 64 << 10},
        {"fill past the cap", small, 300 * kMiB, 256 * kMiB, true, true, small.size(), 64 << 10},
        {"an end marker in a segment", thumbnail, 256 * kMiB - 1, 256 * kMiB, true, true,
         thumbnail.size(), 64 << 10},
        {"a large stream with fill", large, 256 * kMiB - 1, 256 * kMiB, true, true, large.size(),
         2 * large.size()},
        {"a large stream, as claimed", large, large.size(), 256 * kMiB, true, true, large.size(),
         large.size()},
        {"no end marker within its claim", noEnd, 200 << 10, 256 * kMiB, true, true, 200 << 10,
         200 << 10},
        {"no end marker within the cap", noEnd, 300 * kMiB, 4 * kMiB, true, false, 0, 4 * kMiB},
        // A source that cannot hand out what it claims fails the read it cannot serve.
        {"shorter than its claim", small, 256 * kMiB - 1, 256 * kMiB, false, false, 0, 64 << 10},
        {"shorter than its claim, no end marker", noEnd, 256 * kMiB - 1, 256 * kMiB, false, false,
         0, 64 << 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FilledSource bytes{c.data, c.claimed, c.zerosReadable};
        vd_jpeg_tile_source source;
        source.claimed = c.claimed;
        source.cap = c.cap;
        source.width = source.height = 64;
        source.read = [&bytes](uint64_t at, uint8_t* to, size_t n) { return bytes.read(at, to, n); };
        vd_ptr<vd_raw_tile> out;
        ASSERT_EQ(readJpegTileToItsEnd(source, &out), c.ok);
        EXPECT_LE(bytes.furthest, c.furthest);
        // Each byte is read once: chunks go on from where the last one ended.
        EXPECT_EQ(bytes.total, bytes.furthest);
        if (!c.ok)
            continue;
        ASSERT_EQ(out->getSize(), c.kept);
        const size_t own = std::min(c.kept, c.data.size());
        EXPECT_TRUE(std::equal(c.data.begin(), c.data.begin() + std::ptrdiff_t(own), out->getData()));
        EXPECT_TRUE(std::all_of(out->getData() + own, out->getData() + c.kept,
                                [](uint8_t b) { return b == 0; }));
        // Sized to what it holds, not to the claim or the last chunk.
        EXPECT_EQ(out->capacityForTesting(), c.kept);
        int w = 0, h = 0;
        out->getImageSize(&w, &h);
        EXPECT_EQ(w, 64);
        EXPECT_EQ(h, 64);
    }
}

TEST(JpegTileRead, TakesItsLeadIntoTheWalk) {
    // A record as an LVP file keeps it: the frame and tables in a block of their own, the
    // record from the scan on, then fill; the walk meets the scan only in the record.
    const std::vector<uint8_t> whole = tile(64, 64);
    vd_jpeg_marker_walker walk(whole.data(), uint32_t(whole.size()));
    vd_jpeg_segment seg;
    size_t scan = 0;
    while (walk.next(&seg) && !scan)
        if (seg.marker == vd_jpeg_marker::SOS)
            scan = seg.markerPos - 1;
    ASSERT_GT(scan, 0u);
    const std::vector<uint8_t> block(whole.begin(), whole.begin() + std::ptrdiff_t(scan));
    FilledSource record{std::vector<uint8_t>(whole.begin() + std::ptrdiff_t(scan), whole.end()),
                        uint64_t(100) << 20};
    vd_jpeg_tile_source source;
    source.claimed = source.cap = record.length;
    source.width = source.height = 64;
    source.lead = block.data();
    source.leadLength = uint32_t(block.size());
    source.read = [&record](uint64_t at, uint8_t* to, size_t n) { return record.read(at, to, n); };
    vd_ptr<vd_raw_tile> out;
    ASSERT_TRUE(readJpegTileToItsEnd(source, &out));
    ASSERT_EQ(out->getSize(), whole.size());
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), out->getData()));
    EXPECT_LE(record.furthest, uint64_t(64) << 10);
}

}  // namespace

namespace {

// Tables as a TIFF's JPEGTables hold them: SOI, DQT, DHT, EOI.
std::vector<uint8_t> tables() {
    return lv_test::makeTablesOnly(lv_test::JpegSpec{});
}

TEST(JpegTables, CutInsideASegmentIsFoundAndOnlyThen) {
    const std::vector<uint8_t> whole = tables();
    ASSERT_GT(whole.size(), 200u);
    ASSERT_EQ(whole[2], 0xFF);
    ASSERT_EQ(whole[3], 0xDB);
    // The end of the first segment, where tables could end without losing a byte of one.
    const size_t firstEnd = 4 + (size_t(whole[4]) << 8 | whole[5]);
    auto cut = [&](size_t n) { return std::vector<uint8_t>(whole.begin(), whole.begin() + ptrdiff_t(n)); };
    std::vector<uint8_t> filled = whole;
    filled.insert(filled.begin() + 2, {0xFF, 0xFF});  // fill bytes before a marker
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string fault;
    } cases[] = {
        {"whole", whole, ""},
        {"without the end marker", cut(whole.size() - 2), ""},
        {"ending between segments", cut(firstEnd), ""},
        {"fill bytes before a marker", filled, ""},
        {"start and end markers only", {0xFF, 0xD8, 0xFF, 0xD9}, ""},
        {"cut to 10 bytes", cut(10), "a marker segment at byte 2 runs past their 10 bytes"},
        {"cut inside the second segment", cut(firstEnd + 10),
         "a marker segment at byte " + std::to_string(firstEnd) + " runs past their " +
             std::to_string(firstEnd + 10) + " bytes"},
        {"cut inside a length", cut(firstEnd + 3),
         "a marker segment at byte " + std::to_string(firstEnd) + " runs past their " +
             std::to_string(firstEnd + 3) + " bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jpegTablesFault(c.bytes.data(), uint32_t(c.bytes.size())), c.fault);
    }
}

std::vector<uint8_t> sampled(int width, int height, int h, int v) {
    lv_test::JpegSpec spec;
    spec.width = width;
    spec.height = height;
    spec.h[0] = h;
    spec.v[0] = v;
    return lv_test::makeJpeg(spec);
}

TEST(JpegStrip, FrameMustBeTheStripTheFileDeclares) {
    // Strips of 16 rows of a 64 x 40 image: two whole ones and a last one of 8 rows.
    const struct {
        const char* name;
        int width, height;
        bool last;
        std::string fault;
    } cases[] = {
        {"a whole strip", 64, 16, false, ""},
        {"the last strip, cut to the image", 64, 8, true, ""},
        {"the last strip, whole", 64, 16, true, ""},
        {"the last strip, between", 64, 12, true, ""},
        {"the last strip, short of the image", 64, 4, true,
         "its frame is 64x4, not the 64x8 strip of the file"},
        {"narrower than the image", 48, 16, false, "its frame is 48x16, not the 64x16 strip of the file"},
        {"wider than the image", 80, 16, false, "its frame is 80x16, not the 64x16 strip of the file"},
        {"short, not the last", 64, 8, false, "its frame is 64x8, not the 64x16 strip of the file"},
        {"the last strip, padded past the strip", 64, 32, true, ""},
        {"taller, not the last", 64, 32, false, "its frame is 64x32, not the 64x16 strip of the file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> strip = sampled(c.width, c.height, 2, 2);
        EXPECT_EQ(jpegStripFrameFault(strip.data(), uint32_t(strip.size()), 64, 16, 8, c.last),
                  c.fault);
    }
    // A last strip under an image declared shorter, of a RowsPerStrip beyond it or absent.
    const std::vector<uint8_t> whole = sampled(64, 48, 2, 2);
    for (int64_t rowsPerStrip : {int64_t(48), int64_t(4294967295)})
        EXPECT_EQ(jpegStripFrameFault(whole.data(), uint32_t(whole.size()), 64, rowsPerStrip, 45,
                                      true),
                  "");
    // No frame header: left to the decoding.
    const std::vector<uint8_t> header = tables();
    EXPECT_EQ(jpegStripFrameFault(header.data(), uint32_t(header.size()), 64, 16, 8, true), "");
}

TEST(JpegSampling, IsReadFromTheFrameAndCopiedTilesMustShareTheirLevels) {
    vd_jpeg_sampling level;
    const std::vector<uint8_t> first = sampled(64, 64, 2, 2);
    ASSERT_TRUE(jpegFrameSampling(first.data(), uint32_t(first.size()), &level));
    EXPECT_EQ(samplingText(level), "2x2 1x1 1x1");
    const std::vector<uint8_t> header = tables();
    vd_jpeg_sampling none;
    EXPECT_FALSE(jpegFrameSampling(header.data(), uint32_t(header.size()), &none));
    const vd_copied_tile_shape whole{64, 64, 64, 64, 3, level}, edge{64, 64, 40, 24, 3, level};
    const struct {
        const char* name;
        std::vector<uint8_t> tile;
        vd_copied_tile_shape shape;
        std::string fault;
    } cases[] = {
        {"as its level", sampled(64, 64, 2, 2), whole, ""},
        {"edge tile as its level", sampled(40, 24, 2, 2), edge, ""},
        {"4x1", sampled(64, 64, 4, 1), whole,
         "it is sampled 4x1 1x1 1x1, not 2x2 1x1 1x1 as its level"},
        {"1x4", sampled(64, 64, 1, 4), whole,
         "it is sampled 1x4 1x1 1x1, not 2x2 1x1 1x1 as its level"},
        {"1x1", sampled(64, 64, 1, 1), whole,
         "it is sampled 1x1 1x1 1x1, not 2x2 1x1 1x1 as its level"},
        // Refused before its sampling is asked for.
        {"no frame header", header, whole, "it has no frame header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(copiedJpegTileFault(c.tile.data(), uint32_t(c.tile.size()), c.shape), c.fault);
    }
    // A level whose sampling is not known takes any tile.
    const std::vector<uint8_t> wide = sampled(64, 64, 4, 1);
    EXPECT_EQ(copiedJpegTileFault(wide.data(), uint32_t(wide.size()), {64, 64, 64, 64, 3, none}),
              "");
}

}  // namespace

namespace {

// The same tile read as a copying run reads it and as a decode reads it.
struct Readings {
    bool walkVouches = false;  // the scan decoder's walk alone found it whole
    std::string fault;         // readFault
    bool decodes = false;      // the tile decoder's decode to pixels
};

Readings read(const std::vector<uint8_t>& bytes) {
    Readings r;
    testing::internal::CaptureStderr();  // the library's warnings on damaged data
    vd_jpeg_decompress d;
    if (jpegCreateDecompress(&d)) {
        d.err.damageFails = true;
        j_decompress_ptr c = &d.cinfo;
        long start = -1;
        long* sp = &start;
        const uint8_t* data = bytes.data();
        const size_t size = bytes.size();
        vd_jpeg_scan_decoder walk(0);
        const bool header = jpegRun(&d, [c, data, size, sp] {
            jpeg_mem_src(c, data, static_cast<unsigned long>(size));
            if (jpeg_read_header(c, TRUE) == JPEG_HEADER_OK)
                *sp = long(c->src->next_input_byte - data);
        });
        r.walkVouches = header && start >= 0 && walk.prepare(*c) &&
                        walk.scanIsWhole(data + start, size - size_t(start));
        jpegDestroy(&d);
    }
    vd_ptr<vd_TIFFJPEGTileDecoder> decoder;
    decoder.attach(createTIFFJPEGTileDecoder());
    r.fault = decoder->readFault(bytes.data(), uint32_t(bytes.size()));
    vd_ptr<imageContainer> pixels;
    pixels.attach(newImageContainer());
    r.decodes = decoder->decodeRawTile(0, 0, -1, bytes.data(), uint32_t(bytes.size()), pixels.get());
    testing::internal::GetCapturedStderr();
    return r;
}

lv_test::JpegSpec spec64(void (*set)(lv_test::JpegSpec&)) {
    lv_test::JpegSpec s;
    s.width = 64;
    s.height = 40;
    set(s);
    return s;
}

const uint8_t kDqt[2] = {0xFF, 0xDB};
const uint8_t kSof[2] = {0xFF, 0xC0};

const struct {
    const char* name;
    lv_test::JpegSpec spec;
    bool walked;  // one sequential Huffman scan: the walk alone vouches for it
} kWholeKinds[] = {
    {"4:2:0", spec64([](lv_test::JpegSpec&) {}), true},
    {"4:4:4", spec64([](lv_test::JpegSpec& s) { s.h[0] = s.v[0] = 1; }), true},
    {"4:2:2", spec64([](lv_test::JpegSpec& s) { s.v[0] = 1; }), true},
    {"4:4:0", spec64([](lv_test::JpegSpec& s) { s.h[0] = 1; }), true},
    {"grey", spec64([](lv_test::JpegSpec& s) { s.input = s.stored = JCS_GRAYSCALE; }), true},
    {"restart every MCU", spec64([](lv_test::JpegSpec& s) { s.restartInterval = 1; }), true},
    {"restart every 5 MCUs", spec64([](lv_test::JpegSpec& s) { s.restartInterval = 5; }), true},
    {"optimised tables", spec64([](lv_test::JpegSpec& s) { s.optimize = true; }), true},
    {"progressive", spec64([](lv_test::JpegSpec& s) { s.progressive = true; }), false},
    {"arithmetic", spec64([](lv_test::JpegSpec& s) { s.arithmetic = true; }), false},
};

TEST(CopiedJpegTile, WholeTilesOfEveryKindReadAsTheirDecodeDoes) {
    for (const auto& kind : kWholeKinds) {
        SCOPED_TRACE(kind.name);
        std::vector<uint8_t> tile = lv_test::makeJpeg(kind.spec);
        for (size_t fill : {size_t(0), size_t(16)}) {
            tile.resize(tile.size() + fill, 0);
            const Readings r = read(tile);
            EXPECT_EQ(r.fault, "");
            EXPECT_TRUE(r.decodes);
            EXPECT_EQ(r.walkVouches, kind.walked);
        }
    }
}

TEST(CopiedJpegTile, DamagedTilesFailWithTheLibrarysReason) {
    const std::vector<uint8_t> whole = lv_test::makeJpeg(spec64([](lv_test::JpegSpec& s) {
        s.width = 256;
        s.height = 256;
    }));
    for (const lv_test::TileDamage& damage : lv_test::kTileDamages) {
        SCOPED_TRACE(damage.name);
        const Readings r = read(lv_test::damagedTile(whole, damage.name));
        EXPECT_NE(r.fault.find(damage.reason), std::string::npos) << r.fault;
        EXPECT_FALSE(r.walkVouches);
        EXPECT_FALSE(r.decodes);
    }
    // A code no table holds, with the data back in step after it.
    const Readings bad = read(lv_test::withBadHuffmanCode(whole));
    EXPECT_EQ(bad.fault, "Corrupt JPEG data: bad Huffman code");
    EXPECT_FALSE(bad.walkVouches);
    // What a decode refuses as it starts, before any code: a component whose quantisation
    // table was never defined (the table given number 2 instead of 0), and luma sampled 3x1
    // over chroma sampled 2x1.
    std::vector<uint8_t> unquantised = whole;
    const size_t dqt = size_t(std::search(whole.begin(), whole.end(), kDqt, kDqt + 2) -
                              whole.begin());
    ASSERT_LT(dqt + 4, whole.size());
    unquantised[dqt + 4] = 2;
    lv_test::JpegSpec flat;
    flat.h[0] = flat.v[0] = 1;
    std::vector<uint8_t> fractional = lv_test::makeJpeg(flat);
    const size_t sof = size_t(std::search(fractional.begin(), fractional.end(), kSof, kSof + 2) -
                              fractional.begin());
    ASSERT_LT(sof + 17, fractional.size());
    fractional[sof + 11] = 0x31;
    fractional[sof + 14] = 0x21;
    fractional[sof + 17] = 0x21;
    const struct {
        const char* name;
        std::vector<uint8_t> tile;
        const char* reason;
    } starts[] = {{"quantisation table missing", unquantised,
                   "Quantization table 0x00 was not defined"},
                  {"fractional sampling", fractional, "Fractional sampling not implemented yet"}};
    for (const auto& start : starts) {
        SCOPED_TRACE(start.name);
        const Readings r = read(start.tile);
        EXPECT_EQ(r.fault, start.reason);
        EXPECT_FALSE(r.decodes);
    }
}

TEST(CopiedJpegTile, IsJudgedOnItsOwnWhateverTheDecoderReadBefore) {
    // A tile without tables of its own, read by a decoder that has read a whole tile: the
    // other tile's tables do not stand in for its own, as they would nowhere it is copied.
    const std::vector<uint8_t> whole = lv_test::makeJpeg(kWholeKinds[0].spec);
    std::vector<uint8_t> abbreviated(whole.size());
    uint32_t written = 0;
    ASSERT_TRUE(stripJpegTablesBytes(whole.data(), uint32_t(whole.size()), abbreviated.data(),
                                     uint32_t(abbreviated.size()), false, &written));
    abbreviated.resize(written);
    vd_ptr<vd_TIFFJPEGTileDecoder> decoder;
    decoder.attach(createTIFFJPEGTileDecoder());
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(decoder->readFault(whole.data(), uint32_t(whole.size())), "");
        const std::string fault = decoder->readFault(abbreviated.data(), written);
        EXPECT_NE(fault.find("was not defined"), std::string::npos) << fault;
    }
}

TEST(CopiedJpegTile, TheWalkNeverVouchesForWhatTheDecoderRefuses) {
    // Bytes of the entropy-coded data set at random, in tiles with and without restart
    // markers: what the walk finds whole decodes, and the check refuses exactly what the
    // decode does.
    std::mt19937 random(62);
    int vouched = 0, refused = 0;
    for (const auto& kind : kWholeKinds) {
        const std::vector<uint8_t> whole = lv_test::makeJpeg(kind.spec);
        const auto [start, end] = lv_test::scanDataOf(whole);
        ASSERT_LT(start, end);
        for (int i = 0; i < 150; ++i) {
            std::vector<uint8_t> tile = whole;
            for (uint32_t n = 1 + random() % 2; n > 0; --n)
                tile[start + random() % (end - start)] = uint8_t(random());
            const Readings r = read(tile);
            SCOPED_TRACE(std::string(kind.name) + " edit " + std::to_string(i));
            EXPECT_EQ(r.fault.empty(), r.decodes) << r.fault;
            if (r.walkVouches) {
                ++vouched;
                EXPECT_TRUE(r.decodes);
            }
            refused += !r.decodes;
        }
    }
    EXPECT_GT(vouched, 0);
    EXPECT_GT(refused, 0);
}

// The colour space the library reads a stream's header in, and the warnings it gives on the
// way.
struct HeaderReading {
    int space = JCS_UNKNOWN;
    long warnings = -1;
};

HeaderReading readHeader(const std::vector<uint8_t>& bytes) {
    HeaderReading r;
    vd_jpeg_decompress d;
    if (!jpegCreateDecompress(&d))
        return r;
    d.err.libraryEmit = [](j_common_ptr c, int level) {
        if (level < 0)
            ++c->err->num_warnings;
    };
    j_decompress_ptr c = &d.cinfo;
    const std::vector<uint8_t>* in = &bytes;
    int* space = &r.space;
    if (jpegRun(&d, [c, in, space] {
            jpeg_mem_src(c, in->data(), in->size());
            if (jpeg_read_header(c, TRUE) == JPEG_HEADER_OK)
                *space = c->jpeg_color_space;
        }))
        r.warnings = c->err->num_warnings;
    jpegDestroy(&d);
    return r;
}

// A copied tile whose Adobe segment gives a transform the library knows no meaning of for
// three components (and no JFIF segment comes first) is read as YCbCr with a warning: it is
// given transform 1, its one byte changed, and reads the same without the warning. Every
// other tile stays as it is, the same raw tile.
TEST(CopiedJpegTile, AnAdobeTransformTheLibraryAssumesIsNamedAsItIsRead) {
    struct Case {
        const char* name;
        std::vector<int> transforms;  // an Adobe segment each, in order, after the start
        bool jfif, grey, named;
    };
    const Case cases[] = {
        {"transform 2", {2}, false, false, true},
        {"transform 7", {7}, false, false, true},
        {"transforms 0, then 2", {0, 2}, false, false, true},
        {"transforms 2, then 0 (read as RGB)", {2, 0}, false, false, false},
        {"transform 1", {1}, false, false, false},
        {"transform 0", {0}, false, false, false},
        {"transform 2 after a JFIF segment", {2}, true, false, false},
        {"a grey tile of transform 2", {2}, false, true, false},
        {"no Adobe segment", {}, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lv_test::JpegSpec spec;
        spec.jfif = c.jfif;
        if (c.grey) {
            spec.input = spec.stored = JCS_GRAYSCALE;
            spec.h[0] = spec.v[0] = 1;
        }
        const std::vector<uint8_t> plain = lv_test::makeJpeg(spec);
        ASSERT_GT(plain.size(), 4u);
        // The Adobe segments go after the JFIF segment, if any, as encoders write them.
        size_t at = 2;
        if (c.jfif)
            at += 2 + size_t(plain[4] << 8 | plain[5]);
        std::vector<uint8_t> bytes(plain.begin(), plain.begin() + at);
        for (int t : c.transforms) {
            const uint8_t adobe[] = {0xFF, 0xEE, 0, 14, 'A', 'd', 'o', 'b', 'e', 0, 100,
                                     0,    0,    0, 0,  uint8_t(t)};
            bytes.insert(bytes.end(), adobe, adobe + sizeof adobe);
        }
        bytes.insert(bytes.end(), plain.begin() + at, plain.end());

        vd_ptr<vd_raw_tile> raw;
        ASSERT_TRUE(createRawTile(&raw) && raw->allocate(uint32_t(bytes.size()), 64, 48));
        std::copy(bytes.begin(), bytes.end(), raw->getData());
        raw->setType(kCompressionJpeg);
        vd_ptr<vd_raw_tile> tile = raw;
        EXPECT_EQ(nameAssumedAdobeTransform(&tile), c.named);
        const std::vector<uint8_t> out(tile->getData(), tile->getData() + tile->getSize());
        const HeaderReading before = readHeader(bytes), after = readHeader(out);
        EXPECT_EQ(after.space, before.space);
        EXPECT_EQ(after.warnings, 0);
        if (!c.named) {
            EXPECT_EQ(tile.get(), raw.get());
            continue;
        }
        EXPECT_EQ(before.warnings, 1);
        EXPECT_EQ(before.space, JCS_YCbCr);
        ASSERT_EQ(out.size(), bytes.size());
        size_t changed = 0;
        for (size_t i = 0; i < out.size(); ++i)
            if (out[i] != bytes[i]) {
                ++changed;
                EXPECT_EQ(out[i], 1) << "at " << i;
            }
        EXPECT_EQ(changed, 1u);
        // The source tile, shared with other threads, is never written.
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), raw->getData()));
    }
}

}  // namespace
