// The mosaic reader on descriptions and entry images the tests write: how lines are read,
// tiles composed from every entry format against a mosaic painted here, the bound on
// decoded images, and entries that fail to decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "aci_fixtures.h"
#include "core/global.h"
#include "readers/aci/aci_reader.h"
#include "support/loader_conformance.h"
#include "support/recording_log.h"

namespace {

using namespace aci_fixtures;

// The pixel of the reference mosaic: white, then every entry painted over it in file order.
struct Placed {
    // Top-left corner of the entry in mosaic pixels, x being the column; the description lists the
    // row first.
    int x, y;
    Pixels pixels;
};

// Builds the expected 256 x 256 RGB tile at tile column tx and row ty. It starts white (255) and
// copies each entry's pixels that fall inside the tile in vector order, so a later entry covers an
// earlier one where they overlap. For example, an entry at x 300 shows in tile 1 from its column
// 44 on, since mx = 256 + 44 - 300 = 0.
std::vector<uint8_t> paintTile(const std::vector<Placed>& placed, int tx, int ty) {
    std::vector<uint8_t> tile(256 * 256 * 3, 255);
    for (const Placed& p : placed)
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x) {
                const int mx = tx * 256 + x - p.x, my = ty * 256 + y - p.y;
                // Pixels outside this entry's rectangle keep what lies beneath, which also clips
                // entries that reach only partly into the tile.
                if (mx < 0 || my < 0 || mx >= p.pixels.width || my >= p.pixels.height)
                    continue;
                const uint8_t* s = &p.pixels.rgb[(size_t(my) * p.pixels.width + mx) * 3];
                std::copy(s, s + 3, &tile[(size_t(y) * 256 + x) * 3]);
            }
    return tile;
}

// Copies the container into packed rows of width * 3 bytes, so a tile compares byte for byte with
// paintTile output whatever the container's own row step.
std::vector<uint8_t> tileBytes(imageContainer* c) {
    std::vector<uint8_t> out(size_t(c->getWidth()) * c->getHeight() * 3);
    c->copyDataTo(out.data(), 0, c->getHeight(), c->getWidth(), ptrdiff_t(c->getWidth()) * 3);
    return out;
}

TEST(AciReader, DirectoryOfPath) {
    EXPECT_EQ(directoryOfPath("/data/m/mosaic.aci"), "/data/m");
    EXPECT_EQ(directoryOfPath("C:\\scans\\m.aci"), "C:\\scans");
    // The last separator of either kind ends the directory: here the backslash, giving "a/b"; a
    // bare file name gives an empty directory.
    EXPECT_EQ(directoryOfPath("a/b\\c.aci"), "a/b");
    EXPECT_EQ(directoryOfPath("a\\b/c.aci"), "a\\b");
    EXPECT_EQ(directoryOfPath("mosaic.aci"), "");
}

// Every case starts with an anchor image at (0, 0) unless it says otherwise; the entries
// found are listed as "name@x,y" after the shift.
TEST(AciReader, ReadsDescriptionLines) {
    Folder folder;
    folder.image("anchor.png", pattern(40, 30, 1));
    folder.image("b.png", pattern(20, 10, 2));
    folder.image("c.bmp", pattern(16, 16, 3));
    folder.image("scan 7.png", pattern(12, 12, 4));
    folder.image("sub/d.jpg", pattern(24, 16, 5));
    folder.write("x.gif", std::string("GIF89a"));
    struct Case {
        const char* what;
        std::string text;
        const char* entries;  // null: the description is refused
    };
    // Lines give the row before the column, so "b.png 512 1024" lands at x 1024, y 512. In the
    // shift case the smallest column 2000 and row 1000 are subtracted, so c.bmp at column 2050,
    // row 1100 ends at 50,100.
    const Case cases[] = {
        {"y then x", "anchor.png 0 0\nb.png 512 1024\n", "anchor.png@0,0 b.png@1024,512"},
        {"blanks, tabs, CR LF, comments, empty lines",
         "  anchor.png 0 0\r\n\r\n# b.png 5 5\r\n\t b.png\t 3\t4\r\n   \r\n",
         "anchor.png@0,0 b.png@4,3"},
        {"only the first layer", "layer\nanchor.png 0 0\nb.png 1 2\nLAYER\nc.bmp 3 3\nc.bmp 4 4\n",
         "anchor.png@0,0 b.png@2,1"},
        {"a layer line with a number is ignored",
         "layer 1\nanchor.png 0 0\nLayer 2\nb.png 1 2\n", "anchor.png@0,0 b.png@2,1"},
        {"a name with a space before its dot", "anchor.png 0 0\nscan 7.png\t5 6\n",
         "anchor.png@0,0 scan 7.png@6,5"},
        {"signs are skipped", "anchor.png 0 0\nb.png -10 -20\n", "anchor.png@0,0 b.png@20,10"},
        {"missing numbers are 0", "anchor.png\t\nb.png 7\n", "anchor.png@0,0 b.png@0,7"},
        {"no blank after the dot: not an entry", "anchor.png 0 0\nb.png\n", "anchor.png@0,0"},
        {"GIF and missing entries are skipped",
         "anchor.png 0 0\nx.gif 1 1\nmissing.png 2 2\nb.png 3 3\n", "anchor.png@0,0 b.png@3,3"},
        {"shifted to start at 0, 0", "b.png 1000 2000\nc.bmp 1100 2050\n",
         "b.png@0,0 c.bmp@50,100"},
        {"backslashes are separators", "sub\\d.jpg 0 0\n", "sub/d.jpg@0,0"},
        {"an offset past 32 bits skips the entry",
         "anchor.png 0 0\nb.png 99999999999 0\n", "anchor.png@0,0"},
        {"every entry skipped", "x.gif 0 0\nmissing.png 1 1\n", nullptr},
        {"nothing listed", "# nothing\n\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        folder.write("m.aci", c.text);
        vd_ACIFileInfo info;
        std::vector<vd_ACIEntry> entries;
        vd_ACITileIndex index;
        RecordingLog log;
        log.setLogLevel(2);
        const bool ok = parseACIFile(&info, folder.file("m.aci"), &entries, &index, false, &log);
        // A null entries string means the whole description must be refused, and such a case is
        // checked no further.
        ASSERT_EQ(ok, c.entries != nullptr);
        if (!ok)
            continue;
        std::string got;
        for (const vd_ACIEntry& e : entries) {
            // Entry paths come back joined to the description's folder, so the folder and one
            // separator are cut off; the backslash case shows the stored path uses a forward
            // slash.
            const std::string name = e.path.substr(folder.path().string().size() + 1);
            got += (got.empty() ? "" : " ") + name + "@" + std::to_string(e.x) + "," +
                   std::to_string(e.y);
        }
        EXPECT_EQ(got, c.entries);
        EXPECT_TRUE(info.isValid());
        // Every accepted description gives a valid file info and a tile index with something in
        // it.
        EXPECT_FALSE(index.empty());
    }
    // A dropped entry says why, so the hole it leaves has a reason.
    folder.write("m.aci", "anchor.png 0 0\nmissing.png 2 2\n");
    vd_ACIFileInfo info;
    std::vector<vd_ACIEntry> entries;
    RecordingLog log;
    log.setLogLevel(2);
    // Here no tile index is asked for and the flag is true; parsing still succeeds and the log
    // must name the dropped file.
    ASSERT_TRUE(parseACIFile(&info, folder.file("m.aci"), &entries, nullptr, true, &log));
    EXPECT_TRUE(log.contains("missing.png")) << "no line for the dropped entry";
}

// Entries of every format, overlapping one another and leaving white gaps, composed into
// tiles equal to the mosaic painted here, as RGB and as blue-green-red.
TEST(AciReader, TilesEqualTheMosaicPaintedIndependently) {
    Folder folder;
    // Entries of every fixture format, some overlapping and some leaving white gaps; the names
    // grey.png and strips.tif pick the greyscale PNG and striped TIFF writers.
    const std::vector<std::pair<std::string, std::pair<int, int>>> layout = {
        {"photo.jpg", {0, 0}},     {"flat.png", {150, 100}}, {"grey.png", {600, 20}},
        {"paint.bmp", {300, 200}}, {"tiles.tif", {50, 420}}, {"strips.tif", {700, 150}},
    };
    std::vector<Placed> placed;
    std::string text = "# generated\n";
    int seed = 1;
    for (const auto& [name, at] : layout) {
        // Sizes grow with the seed, from 187 x 143 at seed 1 to 372 x 258 at seed 6, so each entry
        // differs in size and colour.
        const Pixels p = pattern(150 + 37 * seed, 120 + 23 * seed, seed);
        // The reference keeps the pixels a decoder gives back, lossy for the JPEG, so the mosaic
        // is painted with what the reader should decode.
        placed.push_back({at.first, at.second, folder.image(name, p)});
        ASSERT_FALSE(placed.back().pixels.rgb.empty()) << name;
        text += name + " " + std::to_string(at.second) + " " + std::to_string(at.first) + "\n";
        ++seed;
    }
    folder.write("m.aci", text);
    vd_ptr<ACITileLoader> loader;
    ASSERT_TRUE(openACITileLoader(folder.file("m.aci"), &loader));
    vd_size_pair size, grid;
    loader->getLevelSize(&size, 0, 0);
    loader->getLevelTileCounts(&grid, 0, 0);
    int right = 0, bottom = 0;
    for (const Placed& p : placed) {
        right = std::max(right, p.x + p.pixels.width);
        bottom = std::max(bottom, p.y + p.pixels.height);
    }
    // The first entry sits at 0, 0, so no shift applies: the size is 1072 x 655, from strips.tif's
    // right edge (700 + 372) and tiles.tif's bottom (420 + 235), and the grid rounds up to 5 x 3
    // tiles.
    EXPECT_EQ(size, (vd_size_pair{right, bottom}));
    EXPECT_EQ(grid, (vd_size_pair{(right + 255) / 256, (bottom + 255) / 256}));
    EXPECT_EQ(loader->getTotalTileCount(0), grid.width * grid.height);

    for (int ty = 0; ty < grid.height; ++ty)
        for (int tx = 0; tx < grid.width; ++tx) {
            SCOPED_TRACE(testing::Message() << "tile " << tx << "," << ty);
            const std::vector<uint8_t> want = paintTile(placed, tx, ty);
            imageContainer rgb, bgr;
            ASSERT_TRUE(loader->loadTile(tx, ty, 0, 0, &rgb, kPixelRGB));
            // Edge tiles are full 256 x 256 too; their part beyond the mosaic must be white, as
            // paintTile leaves it.
            ASSERT_EQ(rgb.getWidth(), 256);
            ASSERT_EQ(rgb.getHeight(), 256);
            EXPECT_TRUE(tileBytes(&rgb) == want);
            ASSERT_TRUE(loader->loadTile(tx, ty, 0, 0, &bgr, kPixelBGR));
            ASSERT_EQ(bgr.getType(), kPixelBGR);
            // Swapping bytes 0 and 2 of every pixel turns the blue-green-red tile back into RGB
            // for the comparison.
            std::vector<uint8_t> swapped = tileBytes(&bgr);
            for (size_t i = 0; i < swapped.size(); i += 3)
                std::swap(swapped[i], swapped[i + 2]);
            EXPECT_TRUE(swapped == want);
        }
    imageContainer dst, y, cb, cr;
    expectTileLoaderConformance(loader.get(), {.dst = &dst, .yPlane = &y, .cbPlane = &cb, .crPlane = &cr});
}

// Three 100 x 100 images in three tiles under a bound of 15000 pixels: the second decode
// passes the bound but the two most recent images stay; the third lets the oldest go, and
// a tile that needs it again decodes it again.
TEST(AciReader, DecodedImagesAreLetGoOldestFirstAboveTheBound) {
    Folder folder;
    std::vector<Placed> placed;
    for (int i = 0; i < 3; ++i) {
        const std::string name = "e" + std::to_string(i) + ".png";
        placed.push_back({i * 256, 0, folder.image(name, pattern(100, 100, i + 1))});
    }
    // Each line puts its entry at row 0 and column i * 256, so each of the three tiles shows
    // exactly one entry.
    folder.write("m.aci", "e0.png 0 0\ne1.png 0 256\ne2.png 0 512\n");
    vd_ptr<ACITileLoader> loader;
    ASSERT_TRUE(openACITileLoader(folder.file("m.aci"), &loader));
    loader->setDecodedPixelBound(15000);
    struct Step {
        int tile;
        std::vector<int32_t> held;
        int64_t pixels;
    };
    // Each step loads one tile, then checks the held entries and their pixel total: repeating tile
    // 1 decodes nothing, tile 2 lets e0 go, and tile 0 then decodes e0 again and lets e1 go.
    for (const Step& s : {Step{0, {0}, 10000}, Step{1, {0, 1}, 20000}, Step{1, {0, 1}, 20000},
                          Step{2, {1, 2}, 20000}, Step{0, {2, 0}, 20000}}) {
        SCOPED_TRACE(s.tile);
        imageContainer tile;
        ASSERT_TRUE(loader->loadTile(s.tile, 0, 0, 0, &tile, kPixelRGB));
        EXPECT_TRUE(tileBytes(&tile) == paintTile(placed, s.tile, 0));
        // Held entries are listed by index, oldest first.
        EXPECT_EQ(loader->decodedEntries(), s.held);
        EXPECT_EQ(loader->decodedPixels(), s.pixels);
    }
}

// Stacked and large entries under a bound of 100000 decoded pixels: stacks where later
// images hide earlier ones are served decoding only what shows, a few tiles where large
// images meet are served, and what the bound cannot serve is refused when the description
// is read, with the reason.
TEST(AciReader, StacksAreServedWithinTheBoundOrRefusedWithTheReason) {
    constexpr int64_t kBound = 100000;
    Folder folder;
    const Pixels square = folder.image("sq.png", pattern(300, 300, 1));  // 90000 pixels
    const Pixels wide = folder.image("big.png", pattern(400, 300, 2));   // 120000 pixels
    (void)wide;
    // Builds copies of sq.png on row 0, each step pixels further right than the one before.
    auto stack = [](int copies, int step) {
        std::string text;
        for (int i = 0; i < copies; ++i)
            text += "sq.png 0 " + std::to_string(i * step) + "\n";
        return text;
    };
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::pair<int, int>> placed;  // of sq.png, for the reference mosaic
        const char* refusal;                      // null: served
        std::vector<int32_t> decoded;             // when given: all that is ever decoded
    };
    // All 48 copies sit at the origin; since they are the same image, painting them all gives the
    // same reference as painting one.
    std::vector<std::pair<int, int>> atOrigin(48, {0, 0});
    // Worked edges: the widest case ends at 1048276 + 300 = 1048576, exactly the limit, while
    // placing at 1048577 gives 1048877 rows and is refused. Only the last of 48 stacked copies,
    // entry 47, is ever decoded.
    const Case cases[] = {
        {"48 copies at one place", stack(48, 0), atOrigin, nullptr, {47}},
        {"three images meeting at one tile", "sq.png 0 0\nsq.png 0 200\nsq.png 200 0\n",
         {{0, 0}, {200, 0}, {0, 200}}, nullptr, {}},
        {"48 copies a pixel apart", stack(48, 1), {},
         "2 of its tiles each show images of more than 100000 decoded pixels in all, which "
         "would be decoded again for each of them", {}},
        {"at the widest a mosaic may be", "sq.png 0 0\nsq.png 0 1048276\n",
         {{0, 0}, {1048276, 0}}, nullptr, {}},
        {"an image placed far out", "sq.png 0 0\nsq.png 0 2147483000\n", {},
         "it is 2147483300 x 300 pixels, and a side longer than 1048576 pixels cannot be "
         "served in bounded memory", {}},
        {"an image placed far down", "sq.png 0 0\nsq.png 1048577 0\n", {},
         "it is 300 x 1048877 pixels, and a side longer than 1048576 pixels cannot be "
         "served in bounded memory", {}},
        {"an image larger than the bound", "sq.png 0 0\nbig.png 0 300\n", {},
         "its image @/big.png of 400 x 300 pixels is larger than the 100000 decoded pixels "
         "the mosaic reader holds", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        folder.write("m.aci", c.text);
        vd_ACIFileInfo info;
        std::vector<vd_ACIEntry> entries;
        vd_ACITileIndex index;
        RecordingLog log;
        const bool ok = parseACIFile(&info, folder.file("m.aci"), &entries, &index, false, &log,
                                     kBound);
        if (c.refusal) {
            EXPECT_FALSE(ok);
            std::string reason = c.refusal;
            // The '@' in the expected reason stands for the folder path, which is only known at
            // run time.
            if (const size_t at = reason.find('@'); at != std::string::npos)
                reason.replace(at, 1, folder.path().string());
            EXPECT_TRUE(log.contains("Mosaic " + folder.file("m.aci") + " is refused: " + reason +
                                     "\n"));
            continue;
        }
        ASSERT_TRUE(ok);
        vd_ptr<ACITileLoader> loader;
        ASSERT_TRUE(openACITileLoader(folder.file("m.aci"), &loader, kBound));
        std::vector<Placed> placed;
        for (const auto& [x, y] : c.placed)
            placed.push_back({x, y, square});
        vd_size_pair grid;
        loader->getLevelTileCounts(&grid, 0, 0);
        std::set<int32_t> decoded;
        // In the widest case the grid is 4096 x 2 tiles, so the column jump loads only columns 0,
        // 1, 4094 and 4095 of each row.
        for (int ty = 0; ty < grid.height; ++ty)
            for (int tx = 0; tx < grid.width; ++tx) {
                // Wide mosaics: the tiles at both ends.
                if (tx == 2 && grid.width > 4)
                    tx = grid.width - 2;
                imageContainer tile;
                ASSERT_TRUE(loader->loadTile(tx, ty, 0, 0, &tile, kPixelRGB));
                EXPECT_TRUE(tileBytes(&tile) == paintTile(placed, tx, ty)) << tx << "," << ty;
                // Gathers the entries held after every tile, for comparison with the expected
                // decoded set below.
                for (int32_t e : loader->decodedEntries())
                    decoded.insert(e);
                // The held total may pass the bound, but here it must never exceed two 90000-pixel
                // squares.
                EXPECT_LE(loader->decodedPixels(), 2 * 90000);
            }
        // An empty decoded list leaves the set of decoded entries unchecked for that case.
        if (!c.decoded.empty()) {
            EXPECT_EQ(decoded, std::set<int32_t>(c.decoded.begin(), c.decoded.end()));
        }
    }
}

TEST(AciReader, AnEntryThatNoLongerDecodesFailsItsTileWithTheLine) {
    Folder folder;
    folder.image("good.png", pattern(300, 100, 1));
    folder.image("bad.jpg", pattern(100, 100, 2));
    folder.write("m.aci", "good.png 0 0\nbad.jpg 0 300\n");
    vd_ptr<vd_global> global;
    getGlobal(&global);
    vd_ptr<RecordingLog> log;
    log.attach(vd_newObject<RecordingLog>());
    global->setLogOutput(log.get());
    vd_ptr<ACITileLoader> loader;
    const bool opened = openACITileLoader(folder.file("m.aci"), &loader);
    global->setLogOutput(nullptr);
    ASSERT_TRUE(opened);
    // Replaced after the description was read.
    folder.write("bad.jpg", std::string(200, 'x'));
    imageContainer tile;
    // Tile 0 shows only good.png, so it still loads; good.png's last 44 columns and bad.jpg at
    // column 300 both fall in tile 1, which fails.
    EXPECT_TRUE(loader->loadTile(0, 0, 0, 0, &tile, kPixelRGB));
    EXPECT_FALSE(loader->loadTile(1, 0, 0, 0, &tile, kPixelRGB));
    EXPECT_TRUE(log->contains("Unable to load tile " + folder.file("bad.jpg") + "\r\n"));
    // A smaller image in its place no longer fills the entry's rectangle.
    folder.image("bad.jpg", pattern(40, 40, 2));
    // A valid 40 x 40 image now decodes, but it cannot cover the 100 x 100 rectangle read from the
    // description, so the tile still fails.
    EXPECT_FALSE(loader->loadTile(1, 0, 0, 0, &tile, kPixelRGB));
}

}  // namespace
