/*
 * Checks how an input path and an output type become readers. chooseReaders takes the path, the
 * type and a set of reader factories, fills OpenedReaders, and returns whether the input was
 * accepted, with a message, a status and whether tiles are copied raw. The main table replaces
 * factories with fakes built from a Kit, so each case controls the readers it tests. Later tests
 * run the default factories on generated JPEG, PPM, BMP, raw and JPEG 2000 files, on
 * overlapping-tile TIFFs and on an ACI description. Smaller tests cover raw-name size parsing,
 * pyramid-folder and verifiable-input detection, and open-failure messages.
 */
#include "app/logic/choice/reader_choice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/output.h"
#include "scratch_folder.h"
#include "support/j2k_fixtures.h"
#include "support/jpeg_fixtures.h"
#include "support/synthetic_loaders.h"

namespace {

// A 1024 x 768 image in 256 x 256 tiles that differs only by the flavour it reports. In the table,
// flavour 4 is accepted as an LVX file, while flavour 0 is refused as a tiled TIFF that is not an
// LVX.
class FlavouredTiles : public synthetic::TileLoader {
public:
    explicit FlavouredTiles(int flavour) : TileLoader({1024, 768}, {256, 256}), flavour_(flavour) {}
    int getFlavour() override { return flavour_; }

private:
    int flavour_;
};

// A readable header for a single-level 100 x 50 RGB image, tiled or not as told.
class PlainInfo : public vd_FileInfo {
public:
    explicit PlainInfo(bool tiled) : tiled_(tiled) {}
    bool isValid() override { return true; }
    void getLevelSizes(std::vector<vd_size_pair>* out) override { *out = {{100, 50}}; }
    void getImageSize(vd_size_pair* out) override { *out = {100, 50}; }
    int getPixelFormat() override { return kPixelRGB; }
    bool isTiled() override { return tiled_; }

private:
    bool tiled_;
};

// A format reader that has a header or not, and hands out tiles and strips or not.
class FakeFormat : public vd_loader_base {
public:
    FakeFormat(bool info, bool tiles, bool strips, bool tiled = false)
        : info_(info), tiles_(tiles), strips_(strips), tiled_(tiled) {}
    // Each getter attaches a reader only when its flag is set and returns that flag, so a refused
    // request leaves out untouched.
    bool getFileInfo(vd_ptr<vd_FileInfo>* out) override {
        if (info_)
            out->attach(vd_newObject<PlainInfo>(tiled_));
        return info_;
    }
    bool getTileLoader(vd_ptr<vd_tileloader_base>* out) override {
        if (tiles_)
            out->attach(vd_newObject<FlavouredTiles>(0));
        return tiles_;
    }
    bool getStripLoader(vd_ptr<vd_stripLoader_base>* out) override {
        if (strips_)
            out->attach(vd_newObject<synthetic::StripLoader>(vd_size{100, 50}));
        return strips_;
    }

private:
    bool info_, tiles_, strips_, tiled_;
};

// Which readers exist for one case, and what they make of their input.
struct Kit {
    bool aci = false;
    bool j2k = false;
    bool lumivex = false;
    bool lvp = false;
    int svsFlavour = -1;  // -1: no slide reader
    // With no flavour: the slide reader refuses the file for this reason, ending the job
    // when final (a level the slide declares can't be read).
    const char* svsRefusal = nullptr;
    bool svsFinal = false;
    bool trestle = false;
    // TIFF reader: "" none, "noinfo", "empty" (header only), "tiles" (and strips),
    // "tilesonly", "strips".
    const char* tiff = "";
    bool png = false;
    bool raw = false;
    bool zoom = true;
};

// Records the width and height the raw reader was called with, so a case can check what was parsed
// from the file name.
struct Made {
    int rawWidth = 0;
    int rawHeight = 0;
};

ReaderFactories factoriesFor(const Kit& kit, Made* made) {
    ReaderFactories f = defaultReaderFactories();
    // The kit alone decides which readers exist, whatever this program has.
    f.createLumivexLoader = nullptr;
    f.createLVPTileLoader = nullptr;
    f.createPNGLoader = nullptr;
    f.createNASAStripLoader = nullptr;
    // Every fake tile reader succeeds with a FlavouredTiles of the given flavour.
    auto tileReader = [](int flavour, vd_ptr<vd_tileloader_base>* out) {
        out->attach(vd_newObject<FlavouredTiles>(flavour));
        return true;
    };
    if (kit.aci)
        f.openACITileLoader = [=](const std::string&, vd_ptr<vd_tileloader_base>* out) {
            return tileReader(0, out);
        };
    if (kit.j2k)
        f.createJ2KLoader = [](vd_stream*, vd_ptr<vd_loader_base>* out) {
            out->attach(vd_newObject<FakeFormat>(true, true, false));
            return true;
        };
    if (kit.lumivex)
        f.createLumivexLoader = [](const std::string&, vd_ptr<vd_loader_base>* out,
                                   std::string*) {
            out->attach(vd_newObject<FakeFormat>(true, true, false));
            return true;
        };
    if (kit.lvp)
        f.createLVPTileLoader = [=](vd_stream*, vd_ptr<vd_tileloader_base>* out, std::string*) {
            return tileReader(0, out);
        };
    // A flavour takes precedence over a refusal: with svsFlavour set, the slide reader always
    // succeeds and svsRefusal is never read.
    if (kit.svsFlavour >= 0)
        f.openSVSTileLoader = [=](vd_stream*, vd_ptr<vd_tileloader_base>* out, std::string*,
                                  bool*) { return tileReader(kit.svsFlavour, out); };
    else if (kit.svsRefusal)
        f.openSVSTileLoader = [=](vd_stream*, vd_ptr<vd_tileloader_base>*, std::string* why,
                                  bool* final) {
            // The reason and finality are written only through pointers that are not null, and the
            // call always returns false; with svsFinal false the choice goes on to other readers,
            // as the no-codec cases expect.
            if (why)
                *why = kit.svsRefusal;
            if (final)
                *final = kit.svsFinal;
            return false;
        };
    if (kit.trestle)
        f.openTrestleStripLoader = [](vd_stream*, const std::string&,
                                      vd_ptr<vd_stripLoader_base>* out) {
            out->attach(vd_newObject<synthetic::StripLoader>(vd_size{100, 50}));
            return true;
        };
    // The string is copied so the lambda keeps its own value. "tiles" means tiles and strips,
    // "tilesonly" tiles alone, and "strips" strips alone. "empty" gives a header with no tiles or
    // strips, and "noinfo" gives no header at all.
    const std::string tiff = kit.tiff;
    if (!tiff.empty())
        f.createTIFFLoader = [=](vd_stream*, vd_ptr<vd_loader_base>* out) {
            out->attach(vd_newObject<FakeFormat>(tiff != "noinfo",
                                                 tiff == "tiles" || tiff == "tilesonly",
                                                 tiff == "strips" || tiff == "tiles"));
            return true;
        };
    if (kit.png)
        f.createPNGLoader = [](vd_stream*, vd_ptr<vd_loader_base>* out) {
            out->attach(vd_newObject<FakeFormat>(true, false, true));
            return true;
        };
    if (kit.raw)
        f.createNASAStripLoader = [made](vd_stream*, int w, int h,
                                         vd_ptr<vd_stripLoader_base>* out) {
            made->rawWidth = w;
            made->rawHeight = h;
            out->attach(vd_newObject<synthetic::StripLoader>(vd_size{w, h}));
            return true;
        };
    // The table shows the effect. With the zoom loader, an ACI source for output type 7 comes back
    // as tiles and strips. Without it, the same source is refused with kNoStrips.
    if (!kit.zoom)
        f.createZoomloader = nullptr;
    return f;
}

// What the choice handed on, in one word per reader.
std::string readersOf(const OpenedReaders& r) {
    // Readers are listed in a fixed order (format, tiles, strips, info), one word each; substr
    // drops the final space, and an empty list becomes "none".
    std::string s;
    if (r.format)
        s += "format ";
    if (r.tiles)
        s += "tiles ";
    if (r.strips)
        s += "strips ";
    if (r.info)
        s += "info ";
    return s.empty() ? "none" : s.substr(0, s.size() - 1);
}

TEST(ReaderChoice, ChoosesByNameAndRefusesWithTheKindsMessage) {
    const char* kNoStrips = "Cannot make an LVP file from @: the LVP output reads its source in "
                            "strips, and this source is read in tiles only\n";
    // kFile makes a scratch file under the name, kMissing leaves the path absent, and kPyramid
    // makes a pyramid folder whose path replaces the plain one.
    enum Input { kFile, kMissing, kPyramid };
    struct Case {
        const char* label;
        const char* name;
        Input input;
        int type;
        Kit kit;
        // Expected: "" accepted; else the message with @ for the input path.
        const char* message;
        // In this table, status is 0 on acceptance, 2 when the file cannot be opened, and 6 for
        // every other refusal.
        int status;
        const char* readers;
        bool copyRaw;
    };
    // copyRaw is expected only in the three cases labelled as copying tiles: a pyramid folder or
    // an LVX to output type 11, and an LVP to type 0.
    const Case cases[] = {
        {"ACI without its reader", "m.aci", kFile, 0, {}, "Error: can't create ACI loader for @.", 6, "none", false},
        {"ACI", "m.aci", kMissing, 0, {.aci = true}, "", 0, "tiles", false},
        {"JPEG 2000 that cannot be opened", "j.jp2", kMissing, 0, {.j2k = true},
         "Failed to open file @: No such file or directory", 2, "none", false},
        {"JPEG 2000 without its reader", "j.jp2", kFile, 0, {}, "Error: can't create JPEG 2000 loader for @.", 6, "none", false},
        {"JPEG 2000", "j.JP2", kFile, 0, {.j2k = true}, "", 0, "format tiles", false},
        {"pyramid folder to a pyramid folder", "pyr", kPyramid, 0, {.lumivex = true},
         "Output is Lumivex folder. Please select different output option.", 6, "none", false},
        {"pyramid folder without its reader", "pyr", kPyramid, 11, {}, "Error: can't create Lumivex loader for @.", 6, "none", false},
        {"pyramid folder to LVX copies tiles", "pyr", kPyramid, 11, {.lumivex = true}, "", 0, "format tiles", true},
        {"pyramid folder to PNG folder decodes", "pyr", kPyramid, 15, {.lumivex = true}, "", 0, "format tiles", false},
        {"LVP without its reader", "p.lvp", kFile, 0, {}, "Error: can't create LVP loader for @.", 6, "none", false},
        {"LVP to a folder copies tiles", "p.lvp", kFile, 0, {.lvp = true}, "", 0, "tiles", true},
        {"LVP to LVX-PNG decodes", "p.lvp", kFile, 13, {.lvp = true}, "", 0, "tiles", false},
        {"a file that cannot be opened", "a.png", kMissing, 0, {.png = true},
         "Failed to open file @: No such file or directory", 2, "none", false},
        {"verify of a JPEG", "a.jpg", kFile, 6, {}, "@ is not suitable for verifying.", 6, "none", false},
        {"LVX that is no TIFF file", "s.lvx", kFile, 11, {},
         "Error: can't create LVX loader for @: it is no TIFF file with tiled levels.", 6, "none", false},
        {"LVX that is another slide", "s.lvx", kFile, 11, {.svsFlavour = 0},
         "Error: can't create LVX loader for @: it is a tiled TIFF file, but not an LVX file.", 6, "none", false},
        {"LVX to LVX copies tiles", "s.lvx", kFile, 11, {.svsFlavour = 4}, "", 0, "tiles", true},
        {"verify of LVX", "s.LVX", kFile, 6, {.svsFlavour = 4}, "", 0, "tiles", false},
        {"TIFF without readers", "t.tif", kFile, 0, {}, "Cannot recognize format of file @: Cannot read TIFF header.", 6, "none", false},
        {"TIFF slide", "t.tiff", kFile, 0, {.svsFlavour = 1, .trestle = true, .tiff = "strips"}, "", 0, "tiles", false},
        {"plain TIFF through the slide reader goes on", "t.tif", kFile, 0, {.svsFlavour = 0, .trestle = true}, "", 0, "strips", false},
        {"TIFF without a header", "t.tif", kFile, 0, {.tiff = "noinfo"}, "Cannot recognize format of file @\n", 6, "none", false},
        {"TIFF with neither tiles nor strips", "t.tif", kFile, 0, {.tiff = "empty"}, "Unable to process file @\n", 6, "none", false},
        {"tiled TIFF", "t.tif", kFile, 0, {.tiff = "tiles"}, "", 0, "format tiles info", false},
        {"striped TIFF", "t.tif", kFile, 0, {.tiff = "strips"}, "", 0, "format strips info", false},
        {"verify of a striped TIFF", "t.tif", kFile, 6, {.tiff = "strips"}, "", 0, "format strips info", false},
        {"PNG without its reader", "a.png", kFile, 0, {}, "Cannot create format loader for file @.", 6, "none", false},
        {"PNG", "a.png", kFile, 0, {.png = true}, "", 0, "format strips info", false},
        {"raw RGB without its reader", "x_3x100x50.bin", kFile, 0, {}, "Cannot create format loader for file @.", 6, "none", false},
        {"raw RGB", "x_3x100x50.bin", kFile, 0, {.raw = true}, "", 0, "strips", false},
        {"raw RGB name without 3x", "x_100x50.bin", kFile, 0, {.raw = true}, "Cannot create format loader for file @.", 6, "none", false},
        {"slide names go to the slide reader", "s.svs", kFile, 0, {.svsFlavour = 0}, "", 0, "tiles", false},
        {"a slide name the slide reader refuses goes to the TIFF reader", "s.svs", kFile, 0, {.tiff = "strips"}, "", 0, "format strips info", false},
        {"a slide name no reader takes", "s.svs", kFile, 0, {}, "Cannot convert @: Cannot read TIFF header.", 6, "none", false},
        // A slide whose declared level can't be read is refused with the reason, whatever
        // other reader could take the file; any other refusal lets the others try.
        {"a slide whose level can't be read", "s.svs", kFile, 0, {.svsRefusal = "level 0 is bad", .svsFinal = true, .tiff = "strips"},
         "Cannot convert @: level 0 is bad.", 6, "none", false},
        {"a TIFF slide whose level can't be read", "t.tif", kFile, 0, {.svsRefusal = "level 0 is bad", .svsFinal = true, .trestle = true, .tiff = "strips"},
         "Cannot convert @: level 0 is bad.", 6, "none", false},
        {"an LVX whose level can't be read", "s.lvx", kFile, 0, {.svsRefusal = "level 0 is bad", .svsFinal = true},
         "Error: can't create LVX loader for @: level 0 is bad.", 6, "none", false},
        {"a slide refused for another reason goes to the TIFF reader", "s.svs", kFile, 0, {.svsRefusal = "no codec", .tiff = "strips"},
         "", 0, "format strips info", false},
        {"a TIFF refused for another reason goes on", "t.tif", kFile, 0, {.svsRefusal = "no codec", .trestle = true},
         "", 0, "strips", false},
        {"LVP output reads strips over tiles", "m.aci", kMissing, 7, {.aci = true}, "", 0, "tiles strips", false},
        {"LVP output without strips", "m.aci", kMissing, 7, {.aci = true, .zoom = false}, kNoStrips, 6, "none", false},
        {"LVP output from a pyramid folder", "pyr", kPyramid, 7, {.lumivex = true}, kNoStrips, 6, "none", false},
        {"LVP output from a tiled TIFF", "t.tif", kFile, 7, {.tiff = "tilesonly"}, kNoStrips, 6, "none", false},
        {"LVX output from a tiled TIFF", "t.tif", kFile, 11, {.tiff = "tilesonly"}, "", 0, "format tiles info", false},
        {"LVP output takes the format's strips", "t.tif", kFile, 7, {.tiff = "tiles"}, "", 0, "format tiles strips info", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchFolder scratch;
        // The path points inside the scratch folder whether or not anything is made there.
        std::string path = scratch.at(c.name);
        if (c.input == kFile)
            scratch.file(c.name);
        else if (c.input == kPyramid)
            path = scratch.pyramid(c.name);
        Made made;
        OpenedReaders readers;
        const ReaderOutcome outcome =
            chooseReaders(path, c.type, factoriesFor(c.kit, &made), &readers);
        std::string expected = c.message;
        // Every @ in the expected message becomes the input path, so a message naming the path
        // twice gets it twice.
        for (size_t at; (at = expected.find('@')) != std::string::npos;)
            expected.replace(at, 1, path);
        // A case counts as accepted exactly when its expected message is empty.
        EXPECT_EQ(outcome.accepted, expected.empty());
        EXPECT_EQ(outcome.message, expected);
        EXPECT_EQ(outcome.status, c.status);
        if (outcome.accepted) {
            // Readers are compared only on acceptance; refused cases are checked by message and
            // status alone.
            EXPECT_EQ(readersOf(readers), c.readers);
        }
        EXPECT_EQ(outcome.copyRawTiles, c.copyRaw);
        // x_3x100x50.bin is parsed as 100 x 50, and those are the sizes the raw factory must have
        // received.
        if (c.kit.raw && outcome.accepted) {
            EXPECT_EQ(made.rawWidth, 100);
            EXPECT_EQ(made.rawHeight, 50);
        }
    }
}

TEST(ReaderChoice, ReadsAJpegWithTheProgramsOwnReader) {
    ScratchFolder scratch;
    lv_test::JpegSpec spec;
    spec.width = 120;
    spec.height = 80;
    const std::string good = scratch.file("photo.JPEG", lv_test::makeJpeg(spec));
    OpenedReaders readers;
    // Runs the default factories on a generated 120 x 80 JPEG; the upper-case .JPEG name still
    // reaches the JPEG reader, which opens a format with strips and a header.
    ReaderOutcome outcome = chooseReaders(good, kOutputFolder, defaultReaderFactories(), &readers);
    ASSERT_TRUE(outcome.accepted) << outcome.message;
    EXPECT_EQ(readersOf(readers), "format strips info");
    vd_size_pair size;
    readers.strips->getImageSize(&size, 0);
    EXPECT_EQ(size, (vd_size_pair{120, 80}));

    // A file named like a JPEG that is none has no header.
    const std::string bad = scratch.file("fake.jpg", std::vector<uint8_t>(64, 'x'));
    OpenedReaders none;
    outcome = chooseReaders(bad, kOutputFolder, defaultReaderFactories(), &none);
    EXPECT_FALSE(outcome.accepted);
    EXPECT_EQ(outcome.message, "Cannot recognize format of file " + bad + "\n");
    EXPECT_EQ(outcome.status, 6);

    // A four-component JPEG reads, but no pixel format takes it: refused by its name.
    lv_test::JpegSpec cmyk;
    // Input and stored colour spaces are both CMYK, with jfif turned off, so the file decodes as
    // four components.
    cmyk.input = cmyk.stored = JCS_CMYK;
    cmyk.jfif = false;
    const std::string print = scratch.file("print.jpg", lv_test::makeJpeg(cmyk));
    OpenedReaders refused;
    outcome = chooseReaders(print, kOutputFolder, defaultReaderFactories(), &refused);
    EXPECT_FALSE(outcome.accepted);
    EXPECT_EQ(outcome.message,
              "Cannot convert " + print + ": JPEG colour space CMYK is not supported.");
    EXPECT_EQ(outcome.status, 6);
}

TEST(ReaderChoice, ReadsUncompressedImagesWithTheProgramsOwnReaders) {
    ScratchFolder scratch;
    // A binary PPM: the P6 header for 40 x 30 with maximum 255, followed by 40 * 30 * 3 = 3600
    // bytes of grey 0x80.
    const std::string header = "P6\n40 30\n255\n";
    std::vector<uint8_t> ppm(header.begin(), header.end());
    ppm.resize(ppm.size() + 40 * 30 * 3, 0x80);
    // 54 header bytes plus 30 rows of 120 bytes, three for each of 40 pixels; header bytes after
    // the copied ones stay zero.
    std::vector<uint8_t> bmp(54 + 120 * 30, 0);
    const uint8_t bmpHeader[] = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0,
                                 40, 0, 0, 0, 30, 0, 0, 0, 1, 0, 24};
    std::copy(std::begin(bmpHeader), std::end(bmpHeader), bmp.begin());
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* readers;  // null: refused as unrecognised
    };
    // The raw file has no header, so only its name gives its 40 x 30 size; the three 64-byte fakes
    // are all refused with the same message, whatever extension they carry.
    const Case cases[] = {
        {"picture.PPM", ppm, "format strips info"},
        {"picture.bmp", bmp, "format strips info"},
        {"scan_3x40x30.bin", std::vector<uint8_t>(40 * 30 * 3, 1), "strips"},
        {"fake.ppm", std::vector<uint8_t>(64, 'x'), nullptr},
        {"fake.bmp", std::vector<uint8_t>(64, 'x'), nullptr},
        {"fake.png", std::vector<uint8_t>(64, 'x'), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratch.file(c.name, c.bytes);
        OpenedReaders readers;
        const ReaderOutcome outcome =
            chooseReaders(path, kOutputFolder, defaultReaderFactories(), &readers);
        if (!c.readers) {
            EXPECT_FALSE(outcome.accepted);
            EXPECT_EQ(outcome.message, "Cannot recognize format of file " + path + "\n");
            continue;
        }
        ASSERT_TRUE(outcome.accepted) << outcome.message;
        EXPECT_EQ(readersOf(readers), c.readers);
        vd_size_pair size;
        // Every accepted case here offers strips, and each must report 40 x 30 and be able to
        // begin reading RGB.
        readers.strips->getImageSize(&size, 0);
        EXPECT_EQ(size, (vd_size_pair{40, 30}));
        EXPECT_TRUE(readers.strips->beginRGB(0, 16, kPixelRGB));
    }
}

// A ".jp2" input gets the JPEG 2000 reader's tile reader; one it cannot read is refused.
TEST(ReaderChoice, ReadsAJpeg2000FileWithTheProgramsOwnReader) {
    ScratchFolder scratch;
    // A generated 300 x 200 three-component image is compressed to .jp2 with the given encoder
    // options; the reader hands back a format and tiles, and level 0 keeps the full size.
    const std::string good = scratch.file(
        "scan.jp2", j2kfix::compress(j2kfix::pattern(300, 200, 3), "-t 256,256 -n 3", ".jp2"));
    OpenedReaders readers;
    ReaderOutcome outcome = chooseReaders(good, kOutputFolder, defaultReaderFactories(), &readers);
    ASSERT_TRUE(outcome.accepted) << outcome.message;
    EXPECT_EQ(readersOf(readers), "format tiles");
    vd_size_pair size;
    readers.tiles->getLevelSize(&size, 0, 0);
    EXPECT_EQ(size, (vd_size_pair{300, 200}));

    const std::string bad = scratch.file("fake.jp2", std::vector<uint8_t>(64, 'x'));
    OpenedReaders none;
    outcome = chooseReaders(bad, kOutputFolder, defaultReaderFactories(), &none);
    EXPECT_FALSE(outcome.accepted);
    // Unlike a broken JPEG, an unreadable .jp2 is refused with the JPEG 2000 reader's own message
    // rather than as unrecognised.
    EXPECT_EQ(outcome.message, "Error: can't create JPEG 2000 loader for " + bad + ".");
    EXPECT_EQ(outcome.status, 6);
}

TEST(ReaderChoice, ParsesSizesFromRawImageNames) {
    struct Case {
        const char* name;
        bool raw;
        int width, height;
    };
    // The cases show the rule. 3x, a width, x and a height must come straight before .bin, in any
    // letter case, with digits only. A name like a3x7x9.bin needs no separator before 3x. A number
    // too large for int is refused, and a match in a folder name does not count.
    const Case cases[] = {
        {"/d/scan_3x4000x3000.bin", true, 4000, 3000},
        {"/d/x_3x100x50.bin", true, 100, 50},
        {"/d/X_3X100X50.BIN", true, 100, 50},
        {"/d/a3x7x9.bin", true, 7, 9},
        {"/d/a3x7x9.v2.bin", false, 0, 0},
        {"/d/x_100x50.bin", false, 0, 0},
        {"/d/x_3x100x50.raw", false, 0, 0},
        {"/d/x_3x100.bin", false, 0, 0},
        {"/d/x_3xx50.bin", false, 0, 0},
        {"/d/x_3x100x.bin", false, 0, 0},
        {"/d/x_3x1a0x50.bin", false, 0, 0},
        {"/d/x_3x100x5 0.bin", false, 0, 0},
        {"/d/x_3x99999999999x50.bin", false, 0, 0},
        {"/3x10x10/plain.bin", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // w and h start at -1 so that a refused name can be seen to leave them untouched.
        int w = -1;
        int h = -1;
        EXPECT_EQ(parseRawImageSize(c.name, &w, &h), c.raw);
        if (c.raw) {
            EXPECT_EQ(w, c.width);
            EXPECT_EQ(h, c.height);
        } else {
            EXPECT_EQ(w, -1);
            EXPECT_EQ(h, -1);
        }
    }
}

TEST(ReaderChoice, RecognisesPyramidFoldersAndVerifiableInputs) {
    ScratchFolder scratch;
    const std::string pyramid = scratch.pyramid("pyr");
    // Each of these folders lacks one part: no TileGroup folder, no ImageProperties.xml, the
    // properties as a folder, or TileGroup0 as a file; none of them may count as a pyramid.
    scratch.file("noGroups/ImageProperties.xml");
    scratch.folder("noProperties/TileGroup0");
    scratch.folder("propsFolder/ImageProperties.xml");
    scratch.folder("propsFolder/TileGroup3");
    scratch.file("groupFile/ImageProperties.xml");
    scratch.file("groupFile/TileGroup0");

    EXPECT_TRUE(isPyramidFolder(pyramid));
    // A trailing slash still names the same folder.
    EXPECT_TRUE(isPyramidFolder(pyramid + "/"));
    EXPECT_FALSE(isPyramidFolder(scratch.at("noGroups")));
    EXPECT_FALSE(isPyramidFolder(scratch.at("noProperties")));
    EXPECT_FALSE(isPyramidFolder(scratch.at("propsFolder")));
    EXPECT_FALSE(isPyramidFolder(scratch.at("groupFile")));
    EXPECT_FALSE(isPyramidFolder(scratch.at("missing")));

    // The names given to isVerifiable do not exist on disk, so it decides by name. lvp, tif, tiff
    // and lvx pass in any letter case. a.tif.bak is refused because its last extension is bak.
    EXPECT_TRUE(isVerifiable(pyramid));
    for (const char* name : {"a.lvp", "a.TIF", "a.tiff", "a.Lvx"})
        EXPECT_TRUE(isVerifiable(scratch.at(name))) << name;
    for (const char* name : {"a.jpg", "a.svs", "a.png", "a.tif.bak"})
        EXPECT_FALSE(isVerifiable(scratch.at(name))) << name;
}

TEST(ReaderChoice, OpenFailureMessages) {
    // With error code 0 no reason is added; a non-zero code appends the system's text for it after
    // a colon.
    EXPECT_EQ(openFailureMessage("/x/a.tif", 0), "Failed to open file /x/a.tif");
    EXPECT_EQ(openFailureMessage("/x/a.tif", ENOENT),
              "Failed to open file /x/a.tif: No such file or directory");
}

}  // namespace

// TIFF files whose tiles overlap are stitched by their own reader into strips; a tiled
// TIFF from another scanner goes on to the TIFF reader.
TEST(ReaderChoice, ReadsOverlappingTileFilesWithTheirOwnReader) {
    // The test data folder comes from LV_TEST_DATA, and the test fails at once when it is unset.
    const char* data = std::getenv("LV_TEST_DATA");
    ASSERT_NE(data, nullptr);
    const std::string folder = std::string(data) + "/slides/trestle/";
    struct Case {
        const char* name;
        const char* readers;
        vd_size_pair size;
    };
    // The two t_ files have overlapping tiles and come back as strips only. The two r_ files are
    // tiled TIFFs that the overlap reader declines, so the TIFF reader opens them as format, tiles
    // and header.
    for (const Case& c : {Case{"t_420.tif", "strips", {1920, 1488}},
                          Case{"t_rgb.tif", "strips", {672, 480}},
                          Case{"r_other_scanner.tif", "format tiles info", {256, 256}},
                          Case{"r_no_overlaps.tif", "format tiles info", {256, 256}}}) {
        SCOPED_TRACE(c.name);
        OpenedReaders readers;
        const ReaderOutcome outcome =
            chooseReaders(folder + c.name, kOutputFolder, defaultReaderFactories(), &readers);
        ASSERT_TRUE(outcome.accepted) << outcome.message;
        EXPECT_EQ(readersOf(readers), c.readers);
        vd_size_pair size;
        // The size is read from whichever reader the choice opened, strips first.
        if (readers.strips)
            readers.strips->getImageSize(&size, 0);
        else if (readers.tiles)
            readers.tiles->getLevelSize(&size, 0, 0);
        EXPECT_EQ(size, c.size);
    }
}

// A ".aci" description is read by the mosaic reader as tiles; one that lists nothing it
// can read is refused with the ACI message.
TEST(ReaderChoice, ReadsAMosaicDescriptionWithItsOwnReader) {
    ScratchFolder scratch;
    lv_test::JpegSpec spec;
    spec.width = 300;
    spec.height = 200;
    scratch.file("a.jpg", lv_test::makeJpeg(spec));
    // Each line names a file and two numbers, and a.jpg is 300 x 200. The expected 550 x 300 is
    // 250 + 300 across and 100 + 200 down, so the second number places the tile across and the
    // first places it down.
    const std::string text = "a.jpg 0 0\na.jpg 100 250\n";
    const std::string good = scratch.file("m.aci", std::vector<uint8_t>(text.begin(), text.end()));
    OpenedReaders readers;
    ReaderOutcome outcome = chooseReaders(good, kOutputFolder, defaultReaderFactories(), &readers);
    ASSERT_TRUE(outcome.accepted) << outcome.message;
    EXPECT_EQ(readersOf(readers), "tiles");
    vd_size_pair size;
    readers.tiles->getLevelSize(&size, 0, 0);
    EXPECT_EQ(size, (vd_size_pair{550, 300}));

    const std::string none = "missing.jpg 0 0\n";
    // The only file listed does not exist, so the mosaic reader has nothing to read and the ACI
    // message is expected.
    const std::string bad = scratch.file("n.aci", std::vector<uint8_t>(none.begin(), none.end()));
    OpenedReaders refused;
    outcome = chooseReaders(bad, kOutputFolder, defaultReaderFactories(), &refused);
    EXPECT_FALSE(outcome.accepted);
    EXPECT_EQ(outcome.message, "Error: can't create ACI loader for " + bad + ".");
}
