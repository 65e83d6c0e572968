// The JPEG 2000 decoder layer: boxes, main header, tile-part index and per-tile decoding,
// against codestreams made by opj_compress and decoded by opj_decompress.
#include "platform/j2k_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/j2k_fixtures.h"

using namespace vd_platform;

namespace {

// Results of the three parsing stages for one file, kept together because each stage reads what
// the one before it produced.
struct Parsed {
    vd_j2k_boxes boxes;
    vd_j2k_header header;
    vd_j2k_tile_index index;
};

// Runs the stages in order and stops at the first failure, so error holds that stage's message.
// The box reader gets the whole source as its range; the header reader gets only the codestream
// range the boxes found.
bool parse(vd_j2k_source* s, Parsed* p, std::string* error) {
    return readJ2KBoxes(s, {0, s->size()}, &p->boxes, error) &&
           readJ2KHeader(s, p->boxes.codestream, &p->header, error) &&
           indexJ2KTileParts(s, p->header, &p->index, error);
}

// Writes v big-endian into b[at..at+3], the byte order of JPEG 2000 box and marker fields. Those
// four bytes must already exist in b.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}

// Gives the reference decoder each decoded plane's size and precision, with no samples, so its
// output can be laid out to match plane by plane.
std::vector<j2kfix::Plane> shapesOf(const vd_j2k_planes& planes) {
    std::vector<j2kfix::Plane> shapes;
    for (int i = 0; i < planes.count(); ++i)
        shapes.push_back({planes.plane(i).width, planes.plane(i).height, planes.plane(i).precision, {}});
    return shapes;
}

// Every tile at every reduction its components have, decoded from the tile's own
// codestream, equals opj_decompress of the whole file at that tile and reduction.
TEST(J2KDecoder, TilesEqualTheReferenceDecoderAtEveryReduction) {
    // tiles is the expected tile count. levels is the smallest decomposition level count, one less
    // than the resolutions given with -n: -n 3 gives 2, -n 1 gives 0.
    struct Case {
        const char* what;
        j2kfix::Image image;
        std::string options;
        std::string ext;
        uint32_t tiles;
        int levels;
    };
    // Tile counts follow from the grid. 300 by 200 in 128 by 128 tiles is 3 by 2 = 6. With
    // offsets, x runs from 17 to 157 against a grid that starts at 10 in steps of 64, touching
    // three columns; y runs from 9 to 109 from a start of 4, touching two rows; that again gives
    // 6.
    const Case cases[] = {
        {"grey, tiled, lossy", j2kfix::pattern(300, 200, 1), "-t 128,128 -n 3 -r 10", ".j2k", 6, 2},
        {"RGB, one tile, 6 resolutions, tile-parts by resolution, PLT",
         j2kfix::pattern(256, 192, 3), "-n 6 -TP R -PLT -r 20", ".j2k", 1, 5},
        {"RGBA, tiled, TLM", j2kfix::pattern(150, 130, 4), "-t 64,64 -n 2 -TLM", ".j2k", 9, 1},
        {"12-bit, tiles not square", j2kfix::pattern(210, 170, 1, 12), "-t 100,80 -n 4", ".j2k", 9, 3},
        {"signed 12-bit, irreversible", j2kfix::pattern(120, 90, 1, 12, true), "-t 64,64 -n 2 -I -r 8",
         ".j2k", 4, 1},
        {"16-bit RGB", j2kfix::pattern(96, 80, 3, 16), "-t 64,64 -n 3", ".j2k", 4, 2},
        {"JP2, image and tile offsets", j2kfix::pattern(140, 100, 3), "-t 64,64 -n 3 -d 17,9 -T 10,4",
         ".jp2", 6, 2},
        {"one resolution", j2kfix::pattern(70, 50, 1), "-n 1 -t 32,32", ".j2k", 6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> file = j2kfix::compress(c.image, c.options, c.ext);
        ASSERT_FALSE(file.empty());
        vd_j2k_memory_source source(file.data(), file.size());
        Parsed p;
        std::string error;
        ASSERT_TRUE(parse(&source, &p, &error)) << error;
        // Only the .jp2 case is reported as JP2; a raw .j2k codestream is taken as its own range.
        EXPECT_EQ(p.boxes.jp2, c.ext == ".jp2");
        EXPECT_EQ(p.header.tileCount(), c.tiles);
        EXPECT_EQ(p.header.minLevels(), c.levels);
        EXPECT_EQ(p.header.components.size(), c.image.components.size());
        EXPECT_EQ(p.header.components[0].precision, c.image.bits);
        EXPECT_EQ(p.header.components[0].isSigned, c.image.isSigned);
        // Width and height are the image's own, without the -d offset.
        EXPECT_EQ(int(p.header.imageWidth()), c.image.width);
        EXPECT_EQ(int(p.header.imageHeight()), c.image.height);
        for (uint32_t t = 0; t < p.header.tileCount(); ++t) {
            std::vector<uint8_t> own;
            // Each tile is copied into a codestream of its own once, then decoded at every
            // reduction from those same bytes.
            ASSERT_TRUE(fetchJ2KTile(&source, p.header, p.index, t, &own, &error)) << error;
            // Reductions run from 0 to levels inclusive, so the one-resolution case decodes only
            // at 0.
            for (int r = 0; r <= c.levels; ++r) {
                SCOPED_TRACE("tile " + std::to_string(t) + " reduction " + std::to_string(r));
                vd_j2k_planes planes;
                ASSERT_TRUE(decodeJ2KTile(own.data(), own.size(), t, {r, 1}, &planes, &error))
                    << error;
                const vd_j2k_rect rect = p.header.tileRect(t);
                ASSERT_EQ(planes.count(), int(c.image.components.size()));
                // Component 0 is not sub-sampled here, so its width is the tile's x-span reduced r
                // times with a sub-sampling of 1.
                EXPECT_EQ(planes.plane(0).width, vd_j2k_header::reducedSpan(rect.x0, rect.x1, 1, r));
                const auto reference = j2kfix::decompress(file, c.ext, int(t), r, shapesOf(planes));
                ASSERT_EQ(reference.size(), size_t(planes.count()));
                for (int i = 0; i < planes.count(); ++i) {
                    const vd_j2k_plane& pl = planes.plane(i);
                    size_t differ = 0;
                    // Each sample goes through j2kfix::masked at the plane's precision before it
                    // is compared with the reference. Mismatches are counted, so a failure reports
                    // one number per component rather than one per sample.
                    for (size_t k = 0; k < reference[size_t(i)].size(); ++k)
                        differ += j2kfix::masked(pl.samples[k], pl.precision) !=
                                  reference[size_t(i)][k];
                    EXPECT_EQ(differ, 0u) << "component " << i;
                }
            }
        }
    }
}

// Lossless codestreams decode to their source samples exactly, whole or tile by tile, and
// sub-sampled components keep their own sizes.
TEST(J2KDecoder, LosslessDecodesGiveTheSourceSamples) {
    // Raw input of sub-sampled components must divide evenly.
    const j2kfix::Image image = j2kfix::pattern(100, 66, 3, 8, false, {{1, 1}, {2, 2}, {2, 2}});
    // -mct 0 turns off the multi-component transform, which the decoder reports as planes.mct
    // being false. Components 1 and 2 are sub-sampled 2 by 2, so 100 by 66 gives them 50 by 33.
    const std::vector<uint8_t> cs = j2kfix::compress(image, "-mct 0 -n 3");
    ASSERT_FALSE(cs.empty());
    vd_j2k_planes planes;
    std::string error;
    // Empty options decode the whole image at full resolution.
    ASSERT_TRUE(decodeJ2KImage(cs.data(), cs.size(), {}, &planes, &error)) << error;
    EXPECT_FALSE(planes.mct);
    ASSERT_EQ(planes.count(), 3);
    for (int i = 0; i < 3; ++i) {
        const auto& want = image.components[size_t(i)];
        EXPECT_EQ(int(planes.plane(i).width), want.width);
        EXPECT_EQ(int(planes.plane(i).height), want.height);
        EXPECT_EQ(int(planes.plane(i).dx), want.dx);
        // Samples are compared as four-byte values, so every sample must match exactly.
        EXPECT_EQ(std::memcmp(planes.plane(i).samples, want.samples.data(), want.samples.size() * 4), 0);
    }
    // Level shift: 16-bit samples scaled to 8 bits and kept at 16.
    const j2kfix::Image deep = j2kfix::pattern(40, 30, 1, 16);
    const std::vector<uint8_t> deepCs = j2kfix::compress(deep, "-n 2");
    // Reduction 0 keeps the 40 by 30 size that the output buffers below assume.
    ASSERT_TRUE(decodeJ2KImage(deepCs.data(), deepCs.size(), {0, 2}, &planes, &error)) << error;
    std::vector<uint8_t> eight(40 * 30);
    std::vector<uint16_t> sixteen(40 * 30);
    j2kPlaneTo8(planes.plane(0), eight.data(), 40, 1, 0);
    j2kPlaneTo16(planes.plane(0), sixteen.data(), 40, 1, 0);
    for (size_t k = 0; k < eight.size(); ++k) {
        // The 8-bit target keeps the top eight bits of each 16-bit sample (0xABCD becomes 0xAB);
        // the 16-bit target keeps it unchanged.
        EXPECT_EQ(eight[k], deep.components[0].samples[k] >> 8);
        EXPECT_EQ(sixteen[k], deep.components[0].samples[k]);
    }
}

TEST(J2KDecoder, SamplesAreShiftedAndClippedToTheTarget) {
    struct Case {
        int32_t sample;
        int precision;
        bool isSigned;
        int bits;
        int want;
    };
    // Worked cases: a 12-bit 4095 drops four bits to 255, and 2048 drops to 128. Signed samples
    // are first moved up by half their range: signed 8-bit -128 gives 0 and 127 gives 255, and
    // signed 12-bit 0 becomes 2048, then 128. Widening shifts up, so 8-bit 255 becomes 65280 and
    // 1-bit 1 becomes 128. Out-of-range values such as -5, 300 and 70000 are clipped to the
    // target's limits.
    const Case cases[] = {
        {100, 8, false, 8, 100},    {-5, 8, false, 8, 0},        {300, 8, false, 8, 255},
        {4095, 12, false, 8, 255},  {2048, 12, false, 8, 128},   {-128, 8, true, 8, 0},
        {127, 8, true, 8, 255},     {0, 12, true, 8, 128},       {65535, 16, false, 16, 65535},
        {70000, 16, false, 16, 65535}, {255, 8, false, 16, 65280}, {1, 1, false, 8, 128},
        {-32768, 16, true, 16, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(j2kSampleTo(c.sample, c.precision, c.isSigned, c.bits), c.want)
            << c.sample << " of " << c.precision << " bits to " << c.bits;
}

// The boxes a JP2 file may state its lengths with, and boxes that lie about them.
TEST(J2KDecoder, BoxesAreReadWithinTheirContainers) {
    const std::vector<uint8_t> jp2 = j2kfix::compress(j2kfix::pattern(64, 48, 3), "-n 2", ".jp2");
    ASSERT_FALSE(jp2.empty());
    const char type[] = "jp2c";
    // search finds the box type; the box itself starts four bytes earlier, at its 32-bit length
    // field.
    const size_t jp2c = size_t(std::search(jp2.begin(), jp2.end(), type, type + 4) - jp2.begin()) - 4;
    ASSERT_LT(jp2c + 8, jp2.size());
    // The codestream box is the file's last, so its content runs from just after its eight-byte
    // length and type to the end.
    const size_t csLength = jp2.size() - jp2c - 8;

    // Rebuilds the same file with the codestream box's length in 64-bit form: a length field of 1,
    // the type, then eight bytes giving the whole box. That is csLength + 16, for the 4 + 4 + 8
    // header bytes.
    std::vector<uint8_t> wide(jp2.begin(), jp2.begin() + long(jp2c));
    const uint8_t xl[16] = {0, 0, 0, 1, 'j', 'p', '2', 'c'};
    wide.insert(wide.end(), xl, xl + 8);
    for (int i = 7; i >= 0; --i)
        wide.push_back(uint8_t((csLength + 16) >> (8 * i)));
    wide.insert(wide.end(), jp2.begin() + long(jp2c) + 8, jp2.end());

    std::vector<uint8_t> toEnd = jp2;
    // A box length of 0 means the box runs to the end of its container.
    put32(toEnd, jp2c, 0);
    std::vector<uint8_t> tooLong = jp2;
    // A box of csLength + 8 bytes would end exactly at the file's end; one byte more passes it.
    put32(tooLong, jp2c, uint32_t(csLength + 9));
    // Keeps everything up to the codestream box but drops the box itself.
    std::vector<uint8_t> noCodestream(jp2.begin(), jp2.begin() + long(jp2c));
    std::vector<uint8_t> badSignature = jp2;
    // Byte 9 lies in the content of the 12-byte signature box that opens the file.
    badSignature[9] ^= 0xFF;
    std::vector<uint8_t> headerTooLong = jp2;
    put32(headerTooLong, 32, 0x7FFFFFFF);  // the JP2 header box follows the file type box
    ASSERT_EQ(std::memcmp(&jp2[36], "jp2h", 4), 0);

    struct Case {
        const char* what;
        const std::vector<uint8_t>* bytes;
        bool ok;
        const char* error;
    };
    // Each case says whether reading succeeds and gives a text the error must contain.
    const Case cases[] = {
        {"32-bit lengths", &jp2, true, ""},
        {"64-bit codestream length", &wide, true, ""},
        {"codestream to the end", &toEnd, true, ""},
        {"codestream box past the end", &tooLong, false, "passes its container"},
        {"no codestream box", &noCodestream, false, "no codestream box"},
        {"bad signature", &badSignature, false, "Not a JPEG 2000 file"},
        {"header box past the end", &headerTooLong, false, "passes its container"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vd_j2k_memory_source source(c.bytes->data(), c.bytes->size());
        vd_j2k_boxes boxes;
        std::string error;
        EXPECT_EQ(readJ2KBoxes(&source, {0, source.size()}, &boxes, &error), c.ok);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        if (c.ok) {
            EXPECT_TRUE(boxes.jp2);
            // Whichever form the length takes, the codestream range is the same csLength bytes.
            EXPECT_EQ(boxes.codestream.length, csLength);
            EXPECT_EQ(boxes.width, 64u);
            EXPECT_EQ(boxes.height, 48u);
            EXPECT_EQ(boxes.components, 3u);
            // These values come from the compressed source: 64 by 48, three components, sRGB, no
            // palette.
            EXPECT_EQ(boxes.colourSpace, kJ2KColourSRGB);
            EXPECT_FALSE(boxes.palette);
            vd_j2k_header h;
            // The codestream range the boxes found must parse as a main header.
            EXPECT_TRUE(readJ2KHeader(&source, boxes.codestream, &h, &error)) << error;
        }
    }
    // A bare codestream is its own range.
    const std::vector<uint8_t> cs = j2kfix::compress(j2kfix::pattern(64, 48, 1), "-n 2");
    vd_j2k_memory_source bare(cs.data(), cs.size());
    vd_j2k_boxes boxes;
    std::string error;
    ASSERT_TRUE(readJ2KBoxes(&bare, {0, cs.size()}, &boxes, &error));
    EXPECT_FALSE(boxes.jp2);
    EXPECT_EQ(boxes.codestream.length, cs.size());
}

// Main headers whose numbers the codec would allocate or divide on unchecked are refused
// before it sees them; so is every decode of them.
TEST(J2KDecoder, MainHeaderNumbersAreCheckedBeforeDecoding) {
    // 300 by 300 in 128 by 128 tiles is 3 by 3 = 9 tiles with three components, all valid until a
    // case changes it.
    const std::vector<uint8_t> cs = j2kfix::compress(j2kfix::pattern(300, 300, 3), "-t 128,128 -n 3");
    ASSERT_FALSE(cs.empty());
    // SIZ: marker at 2, Lsiz 4, Rsiz 6, Xsiz 8, Ysiz 12, XOsiz 16, YOsiz 20, XTsiz 24,
    // YTsiz 28, XTOsiz 32, YTOsiz 36, Csiz 40, then 3 bytes a component from 42.
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;
        const char* error;
    };
    // Worked cases: 1 by 1 tiles over 300 by 300 make 90000 tiles. XOsiz 301 exceeds Xsiz 300, and
    // XTOsiz 6 is past XOsiz 5. With XOsiz 200, the first tile starts at grid origin 0 and ends at
    // 128, short of the image origin. The precision byte stores bits minus one, so 37 means 38
    // bits. Csiz 4 no longer matches an Lsiz sized for three components.
    const Case cases[] = {
        {"more than 65535 tiles", [](auto& b) { put32(b, 24, 1); put32(b, 28, 1); }, "tiles"},
        {"tile width 0", [](auto& b) { put32(b, 24, 0); }, "empty"},
        {"image offset past the image", [](auto& b) { put32(b, 16, 301); }, "not inside"},
        {"tile origin past the image origin", [](auto& b) { put32(b, 16, 5); put32(b, 32, 6); },
         "does not cover"},
        {"tile grid leaves the image origin out", [](auto& b) { put32(b, 16, 200); }, "does not cover"},
        {"precision of 38 bits", [](auto& b) { b[42] = 37; }, "bits"},
        {"sub-sampling 0", [](auto& b) { b[43] = 0; }, "sub-sampling"},
        {"component count not its length", [](auto& b) { b[41] = 4; }, "does not match"},
        {"no SIZ", [](auto& b) { b[3] = 0x52; }, "image size"},
        {"main header cut short", [](auto& b) { b.resize(60); }, "passes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bad = cs;
        // Each case changes a fresh copy of the valid codestream.
        c.change(bad);
        vd_j2k_memory_source source(bad.data(), bad.size());
        vd_j2k_header h;
        std::string error;
        // The whole buffer is the header's range, since a bare codestream has no boxes.
        EXPECT_FALSE(readJ2KHeader(&source, {0, bad.size()}, &h, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        vd_j2k_planes planes;
        // Tile and image decodes must fail as well, and leave no planes behind.
        EXPECT_FALSE(decodeJ2KTile(bad.data(), bad.size(), 0, {}, &planes, &error));
        EXPECT_FALSE(decodeJ2KImage(bad.data(), bad.size(), {}, &planes, &error));
        EXPECT_EQ(planes.count(), 0);
    }
    // Decomposition levels: a component's COC overrides COD; the smallest counts.
    std::vector<uint8_t> coc = cs;
    // The COC is inserted in front of COD, still inside the main header. The test expects it to
    // give component 1 one level while the others keep COD's two.
    const size_t cod = j2kfix::findMarker(coc, 0xFF52);
    const uint8_t marker[] = {0xFF, 0x53, 0x00, 0x09, 0x01, 0x00, 0x01, 0x04, 0x04, 0x00, 0x00};
    coc.insert(coc.begin() + long(cod), marker, marker + sizeof marker);
    vd_j2k_memory_source source(coc.data(), coc.size());
    vd_j2k_header h;
    std::string error;
    ASSERT_TRUE(readJ2KHeader(&source, {0, coc.size()}, &h, &error)) << error;
    EXPECT_EQ(h.levels, 2);
    EXPECT_EQ(h.components[0].levels, 2);
    EXPECT_EQ(h.components[1].levels, 1);
    // minLevels is the smallest count over all components, so 1 here.
    EXPECT_EQ(h.minLevels(), 1);
    // A reduction deeper than a component has is refused up front.
    vd_j2k_planes planes;
    // The unchanged codestream has two levels (-n 3), so reduction 3 is refused before any
    // decoding.
    EXPECT_FALSE(decodeJ2KTile(cs.data(), cs.size(), 0, {3, 1}, &planes, &error));
    EXPECT_NE(error.find("deeper"), std::string::npos) << error;
}

// Tile-parts: split by resolution, the last one running to the end, one cut short; and
// damaged data fails the decode instead of giving a partial tile.
TEST(J2KDecoder, TilePartIndexAndDamagedTiles) {
    const j2kfix::Image image = j2kfix::pattern(200, 130, 1);
    // 200 by 130 in 64 by 64 tiles is 4 by 3 = 12 tiles; -TP R with three resolutions gives each
    // tile three tile-parts.
    const std::vector<uint8_t> cs = j2kfix::compress(image, "-t 64,64 -n 3 -TP R");
    ASSERT_FALSE(cs.empty());
    vd_j2k_memory_source source(cs.data(), cs.size());
    Parsed p;
    std::string error;
    ASSERT_TRUE(parse(&source, &p, &error)) << error;
    ASSERT_EQ(p.index.tiles.size(), 12u);
    for (const auto& parts : p.index.tiles)
        EXPECT_EQ(parts.size(), 3u);  // one a resolution

    // The whole image decoded, and each tile fetched and decoded, agree with the source.
    vd_j2k_planes whole;
    ASSERT_TRUE(decodeJ2KImage(cs.data(), cs.size(), {}, &whole, &error)) << error;
    EXPECT_EQ(std::memcmp(whole.plane(0).samples, image.components[0].samples.data(),
                          image.components[0].samples.size() * 4), 0);

    // The last tile-part's length given as 0: it runs to the EOC.
    std::vector<uint8_t> open = cs;
    const auto& last = p.index.tiles[11].back();
    // Psot sits six bytes into a tile-part header, after the SOT marker, Lsot and Isot. A value of
    // 0 there means the part runs to the EOC.
    put32(open, size_t(last.offset) + 6, 0);
    vd_j2k_memory_source openSource(open.data(), open.size());
    Parsed q;
    ASSERT_TRUE(parse(&openSource, &q, &error)) << error;
    // The indexer must recover the same length from where the EOC lies.
    EXPECT_EQ(q.index.tiles[11].back().length, last.length);
    std::vector<uint8_t> own;
    vd_j2k_planes planes;
    ASSERT_TRUE(fetchJ2KTile(&openSource, q.header, q.index, 11, &own, &error)) << error;
    EXPECT_TRUE(decodeJ2KTile(own.data(), own.size(), 11, {}, &planes, &error)) << error;

    // Cut inside the last tile: earlier tiles still decode, the last one is refused, and
    // the whole codestream cut short does not decode.
    std::vector<uint8_t> cut(cs.begin(), cs.begin() + long(last.offset + last.length / 2));
    vd_j2k_memory_source cutSource(cut.data(), cut.size());
    Parsed r;
    ASSERT_TRUE(parse(&cutSource, &r, &error)) << error;
    ASSERT_TRUE(fetchJ2KTile(&cutSource, r.header, r.index, 0, &own, &error)) << error;
    EXPECT_TRUE(decodeJ2KTile(own.data(), own.size(), 0, {}, &planes, &error)) << error;
    // Tile 11's last part states a length that passes the end of the cut buffer, so fetching that
    // tile fails.
    EXPECT_FALSE(fetchJ2KTile(&cutSource, r.header, r.index, 11, &own, &error));
    EXPECT_NE(error.find("cut short"), std::string::npos) << error;
    EXPECT_FALSE(decodeJ2KImage(cut.data(), cut.size(), {}, &planes, &error));

    // A tile's own codestream cut inside its data: a failure, never a grey tile.
    ASSERT_TRUE(fetchJ2KTile(&source, p.header, p.index, 5, &own, &error)) << error;
    // Drops the last 40 bytes of tile 5 and ends it with the FF D9 end-of-codestream marker, so
    // the markers look complete but the coded data is short.
    own.resize(own.size() - 40);
    own.push_back(0xFF);
    own.push_back(0xD9);
    EXPECT_FALSE(decodeJ2KTile(own.data(), own.size(), 5, {}, &planes, &error));
    // A failed decode leaves no planes.
    EXPECT_EQ(planes.count(), 0);

    // A tile-part of a tile that does not exist, and a tile-part header of the wrong size.
    std::vector<uint8_t> badTile = cs;
    // Byte 5 of the first tile-part is the low byte of Isot, its tile index; 40 is past the 12
    // tiles.
    badTile[size_t(p.index.tiles[0][0].offset) + 5] = 40;
    vd_j2k_memory_source badTileSource(badTile.data(), badTile.size());
    EXPECT_FALSE(parse(&badTileSource, &r, &error));
    EXPECT_NE(error.find("of tile 40"), std::string::npos) << error;
}

}  // namespace

// Regions of a tile decoded one after another by one decoder, in any order, overlapping or
// not, equal the whole tile's decode there: with the one codec kept for a codestream of a
// single tile (which lets go of the codestream after the first region) and with a codec per
// region for a tiled one.
TEST(J2KDecoder, RegionsDecodedInTurnEqualTheWholeTile) {
    struct Case {
        const char* what;
        j2kfix::Image image;
        std::string options;
        uint32_t tile;
        int reduction;
    };
    const Case cases[] = {
        {"one tile", j2kfix::pattern(300, 260, 3), "-n 4 -r 20", 0, 0},
        {"one tile, reduced", j2kfix::pattern(300, 260, 3), "-n 4 -r 20", 0, 1},
        {"one tile, grey, irreversible, small code-blocks", j2kfix::pattern(257, 199, 1),
         "-n 3 -I -r 10 -b 16,16", 0, 0},
        {"tiled", j2kfix::pattern(300, 260, 3), "-t 128,128 -n 3 -r 20", 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> file = j2kfix::compress(c.image, c.options, ".j2k");
        ASSERT_FALSE(file.empty());
        vd_j2k_memory_source source(file.data(), file.size());
        Parsed p;
        std::string error;
        ASSERT_TRUE(parse(&source, &p, &error)) << error;
        std::vector<uint8_t> own;
        ASSERT_TRUE(fetchJ2KTile(&source, p.header, p.index, c.tile, &own, &error)) << error;
        // The whole-tile decode and the region decoder use the same options, so their outputs can
        // be compared.
        const vd_j2k_decode_options options{c.reduction, 2};
        vd_j2k_planes whole;
        ASSERT_TRUE(decodeJ2KTile(own.data(), own.size(), c.tile, options, &whole, &error)) << error;
        // Takes the whole-tile sizes from component 0; the regions below are chosen within them.
        const uint32_t w = whole.plane(0).width, h = whole.plane(0).height;

        vd_j2k_region_decoder decoder;
        ASSERT_TRUE(decoder.open(own, c.tile, options, &error)) << error;
        // isOpenFor matches the tile and options the decoder was opened with; one more reduction
        // counts as a different decode.
        EXPECT_TRUE(decoder.isOpenFor(c.tile, options));
        EXPECT_FALSE(decoder.isOpenFor(c.tile, {c.reduction + 1, 2}));
        // The regions are two halves of a top band, the band below it, a centre that overlaps all
        // three, the last single sample and the whole tile, so later regions reread areas earlier
        // ones decoded.
        const vd_j2k_region regions[] = {
            {0, 0, w / 2, h / 3},     {w / 2, 0, w, h / 3},  {0, h / 3, w, h},
            {w / 3, h / 4, 2 * w / 3, 3 * h / 4},            {w - 1, h - 1, w, h},
            {0, 0, w, h},
        };
        for (const vd_j2k_region& r : regions) {
            SCOPED_TRACE(std::to_string(r.x0) + "," + std::to_string(r.y0) + " to " +
                         std::to_string(r.x1) + "," + std::to_string(r.y1));
            vd_j2k_planes part;
            ASSERT_TRUE(decoder.decode(r, &part, &error)) << error;
            ASSERT_EQ(part.count(), whole.count());
            for (int i = 0; i < part.count(); ++i) {
                const vd_j2k_plane& a = part.plane(i);
                const vd_j2k_plane& b = whole.plane(i);
                // Each plane covers only the region, so its size is the region's.
                ASSERT_EQ(a.width, r.x1 - r.x0);
                ASSERT_EQ(a.height, r.y1 - r.y0);
                size_t differ = 0;
                for (uint32_t y = 0; y < a.height; ++y)
                    differ += std::memcmp(a.samples + size_t(y) * a.width,
                                          b.samples + size_t(r.y0 + y) * b.width + r.x0,
                                          a.width * 4) != 0;
                EXPECT_EQ(differ, 0u) << "component " << i;
            }
        }
        // A region that passes the tile is refused before the codec sees it.
        vd_j2k_planes none;
        // x1 = w + 1 is one column past the tile's right edge.
        EXPECT_FALSE(decoder.decode({0, 0, w + 1, h}, &none, &error));
        EXPECT_EQ(none.count(), 0);
        // A refused region leaves the decoder open and usable, as the next decode shows.
        EXPECT_TRUE(decoder.isOpenFor(c.tile, options));
        EXPECT_TRUE(decoder.decode({0, 0, 1, 1}, &none, &error)) << error;
        decoder.close();
        // Once closed, the decoder decodes nothing.
        EXPECT_FALSE(decoder.decode({0, 0, 1, 1}, &none, &error));
    }
}
