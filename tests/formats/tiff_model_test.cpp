/*
 * Tests the low-level TIFF model against hand-built files and against its own output: entries read
 * from classic and BigTIFF files in both byte orders, whole directories read or refused, entries
 * and directories written, and JPEG tables held by a directory. Reading goes through openFile. It
 * sets the byte order on a stream reader, and the BigTIFF flag and first-directory offset on a
 * directory reader, then calls read while capturing stderr. Entries whose values lie out of line
 * stay unloaded until getData is called with the reader. Writing goes through a memory write
 * stream whose whole content contentOf returns, and written files are also read back through
 * libtiff.
 */
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "core/rawtile.h"
#include "core/stream.h"
#include "folder_fixtures.h"
#include "formats/tiff_directory.h"
#include "formats/tiff_entry.h"
#include "formats/tiff_stream.h"
#include "support/jpeg_fixtures.h"
#include "support/tiff_directory_fixtures.h"

namespace {

using tifftest::buildTiff;
using tifftest::Entry;
namespace T = vd_tiff_type;

// A hand-made file opened through the directory reader.
struct Opened {
    // The copy of the file whose data() the memory stream is created over.
    std::vector<uint8_t> bytes;
    vd_svs_stream_read reader;
    vd_svs_ifdDir_read dir;
    bool ok = false;
    // Whatever read printed; tests compare it with the expected message, which is empty for
    // refusals without one.
    std::string stderrText;
};

std::unique_ptr<Opened> openFile(const tifftest::File& file, bool little, bool big) {
    auto o = std::make_unique<Opened>();
    o->bytes = file.bytes;
    vd_ptr<vd_stream> s;
    EXPECT_EQ(createMemoryStream(o->bytes.data(), o->bytes.size(), &s), kStreamOk);
    o->reader.setLittleEndian(little);
    o->reader.setStream(s.get());
    o->dir.setBigTiff(big);
    // dirOffset comes from buildTiff and points at the first directory.
    o->dir.setOffset(file.dirOffset);
    // stderr is captured only around read; messages from later calls go to the real stderr.
    testing::internal::CaptureStderr();
    o->ok = o->dir.read(&o->reader);
    o->stderrText = testing::internal::GetCapturedStderr();
    return o;
}

std::unique_ptr<Opened> open(bool little, bool big, const std::vector<Entry>& entries,
                             uint64_t next = 0) {
    // next is the next-directory offset written after the entries.
    return openFile(buildTiff(little, big, entries, next), little, big);
}

std::vector<int64_t> allValues(const vd_svs_ifdItem_read& e) {
    std::vector<int64_t> out;
    int64_t v = 0;
    // Stops at the first index getLong8At refuses. Types without a getter (IFD, IFD8) therefore
    // yield an empty list, as does an entry whose values are not loaded.
    for (int32_t i = 0; i < e.getCount() && e.getLong8At(&v, i); ++i)
        out.push_back(v);
    return out;
}

// --- entries read from files ---

struct EntryCase {
    const char* name;
    bool little, big;
    Entry entry;
    int32_t countBeforeLoad;  // 0 for values out of line
    std::vector<int64_t> values;
};

TEST(TiffEntryRead, ValuesInAndOutOfTheEntryInEitherByteOrder) {
    // Classic entries hold 4 value bytes, BigTIFF entries 8. Two SHORTs fit in either; three
    // SHORTs (6 bytes) go out of line in classic but stay inline in BigTIFF; five LONGs (20) and
    // two LONG8s (16) go out of line. Signed types are sign-extended, so SSHORT 0xFFFB reads -5.
    const EntryCase cases[] = {
        {"classic II SHORT x2 in entry", true, false, {300, T::SHORT, 2, {7, 65535}}, 2, {7, 65535}},
        {"classic MM SHORT x2 in entry", false, false, {300, T::SHORT, 2, {7, 65535}}, 2, {7, 65535}},
        {"classic II SHORT x3 out of line", true, false, {300, T::SHORT, 3, {1, 2, 3}}, 0, {1, 2, 3}},
        {"BigTIFF MM SHORT x3 in entry", false, true, {300, T::SHORT, 3, {1, 2, 3}}, 3, {1, 2, 3}},
        {"classic II LONG x5", true, false, {300, T::LONG, 5, {1, 2, 0x80000000u, 0xFFFFFFFFu, 42}},
         0, {1, 2, 0x80000000LL, 0xFFFFFFFFLL, 42}},
        {"classic MM LONG x5", false, false, {300, T::LONG, 5, {1, 2, 0x80000000u, 0xFFFFFFFFu, 42}},
         0, {1, 2, 0x80000000LL, 0xFFFFFFFFLL, 42}},
        {"BigTIFF MM LONG8 x1 in entry", false, true,
         {300, T::LONG8, 1, {0x0102030405060708ULL}}, 1, {0x0102030405060708LL}},
        {"BigTIFF II LONG8 x2", true, true, {300, T::LONG8, 2, {5, 0x100000000ULL}}, 0,
         {5, 0x100000000LL}},
        {"classic MM SSHORT x1", false, false, {300, T::SSHORT, 1, {0xFFFB}}, 1, {-5}},
        {"classic II SLONG x1", true, false, {300, T::SLONG, 1, {0xFFFFFFFEu}}, 1, {-2}},
        // IFD8 has no getter, but it must use up its value field so the next entry is read
        // at the right place.
        {"BigTIFF II IFD8 x1 in entry", true, true, {300, T::IFD8, 1, {0x1234}}, 1, {}},
        {"BigTIFF MM IFD x2 in entry", false, true, {300, T::IFD, 2, {8, 16}}, 2, {}},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Tag 301 follows the tested entry, so reading a wrong value-field size for the tested
        // type would misplace it.
        auto o = open(c.little, c.big, {c.entry, {301, T::SHORT, 1, {77}}});
        ASSERT_TRUE(o->ok) << o->stderrText;
        vd_svs_ifdItem_read& e = o->dir.findItem(300);
        ASSERT_TRUE(e.isValid());
        // Before getData only inline values are known; out-of-line ones report count 0 until
        // loaded.
        EXPECT_EQ(e.getCount(), c.countBeforeLoad);
        e.getData(&o->reader);
        EXPECT_EQ(e.getCount(), int32_t(c.entry.count));
        EXPECT_EQ(allValues(e), c.values);
        // The following entry was read at its own place.
        int32_t next = 0;
        EXPECT_TRUE(o->dir.findItem(301).getLong(&next));
        EXPECT_EQ(next, 77);
        // Entry positions are absolute: the second entry follows the first.
        EXPECT_EQ(o->dir.findItem(301).getPosition() - e.getPosition(), c.big ? 20 : 12);
    }
}

TEST(TiffEntryRead, GettersAnswerOnlyForTheirTypesAndLoadedValues) {
    // Little-endian classic file with one inline SHORT and three out-of-line entries: a RATIONAL
    // (8 bytes), a 12-byte ASCII string and three SHORTs.
    auto o = open(true, false,
                  {{256, T::SHORT, 1, {1000}},
                   {282, T::RATIONAL, 1, {72, 1}},
                   {270, T::ASCII, 12, {'H', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', 0}},
                   {300, T::SHORT, 3, {1, 2, 3}}});
    ASSERT_TRUE(o->ok);
    uint32_t num = 0, den = 0;
    vd_svs_ifdItem_read& rational = o->dir.findItem(282);
    EXPECT_FALSE(rational.getRational(&num, &den)) << "not loaded yet";
    rational.getData(&o->reader);
    ASSERT_TRUE(rational.getRational(&num, &den));
    EXPECT_EQ(num, 72u);
    EXPECT_EQ(den, 1u);

    // getData loads the out-of-line string and returns its bytes, trailing NUL included, 12 in
    // all.
    const std::vector<uint8_t>& text = o->dir.findItem(270).getData(&o->reader);
    EXPECT_EQ(std::string(text.begin(), text.end()), std::string("Hello world\0", 12));

    int32_t v = 0;
    vd_svs_ifdItem_read& shorts = o->dir.findItem(300);
    shorts.getData(&o->reader);
    EXPECT_FALSE(shorts.getLong(&v)) << "values beyond the inline value";
    // getLongAt accepts indexes 0 to count - 1: 2 gives the third SHORT, 3 and -1 are refused, and
    // it answers nothing for RATIONAL or ASCII entries.
    EXPECT_TRUE(shorts.getLongAt(&v, 2));
    EXPECT_EQ(v, 3);
    EXPECT_FALSE(shorts.getLongAt(&v, 3));
    EXPECT_FALSE(shorts.getLongAt(&v, -1));
    EXPECT_FALSE(rational.getLongAt(&v, 0));
    EXPECT_FALSE(o->dir.findItem(270).getLong(&v));

    // A missing tag yields a reference to one invalid entry shared by every miss, never a null.
    const vd_svs_ifdItem_read& absent = o->dir.findItem(999);
    EXPECT_FALSE(absent.isValid());
    EXPECT_EQ(&absent, &o->dir.findItem(998)) << "one shared empty entry";
}

TEST(TiffEntryRead, OutOfLineValuesOutsideTheFileAreNotLoaded) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "BigTIFF" : "classic");
        // far points its values about 2 GiB in, well past the end of the small file; huge claims
        // 0x7FFFFFFF LONGs, about 8 GiB, at offset 64. Both parse as entries, but loading their
        // values must fail.
        const Entry far{324, T::LONG, 4, {1, 2, 3, 4}, 0x7FFFFFF0u};
        const Entry huge{325, T::LONG, 0x7FFFFFFF, {}, 64};
        auto o = open(true, big, {far, huge});
        ASSERT_TRUE(o->ok);
        for (uint16_t tag : {uint16_t(324), uint16_t(325)}) {
            vd_svs_ifdItem_read& e = o->dir.findItem(tag);
            EXPECT_TRUE(e.getData(&o->reader).empty());
            EXPECT_EQ(e.getCount(), 0);
            EXPECT_GT(e.getPendingCount(), 0) << "a later call may try again";
        }
    }
}

// --- directories read from files ---

TEST(TiffDirectoryRead, RefusesBadDirectoriesWhole) {
    struct Case {
        const char* name;
        bool big;
        std::vector<Entry> entries;
        // Overrides the entry count written before the entries; left empty, the true count is
        // written.
        std::optional<uint64_t> count;
        const char* message;  // expected on the standard error stream, or ""
    };
    const std::vector<Entry> one{{256, T::SHORT, 1, {8}}};
    // Limits read off these cases: 10000 entries are read (next test) but 10001 are refused, and
    // so is a classic count with bit 15 set. A BigTIFF count of 65537 is refused although its low
    // 16 bits say 1, the one entry present, and a count of 5 runs past the file's end. Entry
    // counts above 32 bits (BigTIFF) or 31 bits (classic) are refused without a message.
    const Case cases[] = {
        {"no entries", false, {}, 0, ""},
        {"10001 entries", false, one, 10001, ""},
        {"count with the sign bit", false, one, 0x8001, ""},
        {"BigTIFF 65537 entries, 1 in the low 16 bits", true, one, 65537, ""},
        {"more entries than the file holds", false, one, 5, ""},
        {"duplicate tag", false, {{256, T::SHORT, 1, {8}}, {256, T::SHORT, 1, {9}}}, {},
         "Trying to add duplicate item to directory\n"},
        {"unknown type", false, {{256, 99, 1, {8}}}, {}, "Trying to add invalid item to directory\n"},
        {"tag 0", false, {{0, T::SHORT, 1, {8}}}, {}, "Trying to add invalid item to directory\n"},
        {"BigTIFF count above 32 bits", true, {{256, T::BYTE, 0x100000001ULL, {}}}, {}, ""},
        {"classic count above 31 bits", false, {{256, T::BYTE, 0x80000000ULL, {}}}, {}, ""},
        {"tile width 0", false,
         {{256, T::SHORT, 1, {100}}, {257, T::SHORT, 1, {100}}, {322, T::SHORT, 1, {0}},
          {323, T::SHORT, 1, {16}}},
         {}, "Tile width or length of 0 in TIFF directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Always little-endian; the refusal shows in ok and in the captured stderr.
        auto o = openFile(buildTiff(true, c.big, c.entries, 0, c.count), true, c.big);
        EXPECT_FALSE(o->ok);
        EXPECT_EQ(o->stderrText, c.message);
    }
}

TEST(TiffDirectoryRead, TenThousandEntriesAreRead) {
    std::vector<Entry> entries;
    for (uint16_t tag = 1; tag <= 10000; ++tag)
        entries.push_back({tag, T::SHORT, 1, {tag}});
    auto o = open(true, false, entries, 1234);
    ASSERT_TRUE(o->ok);
    EXPECT_EQ(o->dir.getItems().size(), 10000u);
    EXPECT_EQ(o->dir.getNextOffset(), 1234);
    EXPECT_EQ(o->dir.getItems().front().getTag(), 1) << "file order kept";
}

TEST(TiffDirectoryRead, TileGrid) {
    struct Case {
        uint64_t width;
        bool withImageWidth;
        bool tiled;
        int32_t across;
    };
    // Tiles across is the width rounded up to whole 256-pixel tiles: 1000 gives 4, 1024 exactly 4,
    // 1025 gives 5. Tiles down is 300 over 256 rounded up, 2. Without ImageWidth the directory is
    // not tiled and reports 0 across and down, yet still returns the tile width.
    for (const Case& c : {Case{1000, true, true, 4}, Case{1024, true, true, 4},
                          Case{1025, true, true, 5}, Case{1000, false, false, 0}}) {
        SCOPED_TRACE(c.width);
        std::vector<Entry> entries{{257, T::LONG, 1, {300}}, {322, T::SHORT, 1, {256}},
                                   {323, T::SHORT, 1, {256}}};
        if (c.withImageWidth)
            entries.insert(entries.begin(), {256, T::LONG, 1, {c.width}});
        for (bool big : {false, true}) {
            auto o = open(true, big, entries);
            ASSERT_TRUE(o->ok);
            EXPECT_EQ(o->dir.isTiled(), c.tiled);
            EXPECT_EQ(o->dir.getTilesAcross(), c.across);
            EXPECT_EQ(o->dir.getTilesDown(), c.tiled ? 2 : 0);
            EXPECT_EQ(o->dir.getTileWidth(), 256);
        }
    }
}

TEST(TiffDirectoryRead, PixelFormat) {
    struct Case {
        std::optional<uint64_t> photometric;
        uint64_t samples;
        std::vector<uint64_t> bits;
        int format;
    };
    // Photometric, samples per pixel and bits per sample map to the reader's format codes, with -1
    // for combinations it has no format for: photometric 0 and 12-bit samples. A missing
    // photometric gives the same code as 2.
    const Case cases[] = {
        {{}, 3, {8, 8, 8}, 4},      {2, 3, {8, 8, 8}, 4},    {2, 4, {8, 8, 8, 8}, 5},
        {2, 3, {16, 16, 16}, 12},   {1, 1, {8}, 6},          {1, 1, {16}, 11},
        {6, 3, {8, 8, 8}, 3},       {0, 1, {8}, -1},         {2, 3, {12, 12, 12}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        // One BitsPerSample SHORT per sample; three of them lie out of line in this big-endian
        // classic file, and getPixelFormat is given the reader.
        std::vector<Entry> entries{{258, T::SHORT, c.bits.size(), c.bits},
                                   {277, T::SHORT, 1, {c.samples}}};
        if (c.photometric)
            entries.push_back({262, T::SHORT, 1, {*c.photometric}});
        auto o = open(false, false, entries);
        ASSERT_TRUE(o->ok);
        EXPECT_EQ(o->dir.getPixelFormat(&o->reader), c.format);
    }
}

// --- entries and directories written ---

// The whole content of a stream, its position kept.
std::vector<uint8_t> contentOf(vd_stream* s) {
    // Reads from the start in 4096-byte blocks and seeks back afterwards, so a writer can keep
    // appending where it stood.
    const int64_t here = s->tell();
    s->seek(0, kSeekStart);
    std::vector<uint8_t> out;
    uint8_t buf[4096];
    int64_t n = 0;
    while ((n = s->read(buf, sizeof buf)) > 0)
        out.insert(out.end(), buf, buf + n);
    s->seek(here, kSeekStart);
    return out;
}

struct Writer {
    Writer() {
        vd_ptr<vd_stream> s;
        EXPECT_EQ(createMemoryWriteStream(0, &s), kStreamOk);
        w.setStream(s.get());
    }
    std::vector<uint8_t> bytes() { return contentOf(w.getStream()); }
    vd_svs_stream w;
};

TEST(TiffEntryWrite, Rationals) {
    struct Case {
        double x;
        uint32_t num, den;
    };
    // Expected numerator and denominator: whole numbers such as 150 and 1000 come out over 1, 20
    // as 20 x 2^24 over 2^24, and 0.5 as 2^29 over 2^30. 0 and negative values give 0 over 2^30,
    // and 1e12, too large for 32 bits, gives 0xFFFFFFFF over 1.
    for (const Case& c : {Case{20.0, 335544320u, 16777216u}, Case{0.5, 536870912u, 1073741824u},
                          Case{1000.0, 1000, 1}, Case{150.0, 150, 1}, Case{0.0, 0, 1073741824u},
                          Case{1e12, 0xFFFFFFFFu, 1}, Case{-3.0, 0, 1073741824u}}) {
        SCOPED_TRACE(c.x);
        vd_svs_ifdItem e(282, T::RATIONAL);
        ASSERT_TRUE(e.addRational(c.x));
        // One RATIONAL is 8 bytes, more than a classic entry holds, so it sits in the value bytes,
        // numerator then denominator, little-endian.
        ASSERT_EQ(e.getValueBytes().size(), 8u);
        EXPECT_EQ(vd_le32(e.getValueBytes().data()), c.num);
        EXPECT_EQ(vd_le32(e.getValueBytes().data() + 4), c.den);
    }
    vd_svs_ifdItem notRational(282, T::LONG);
    EXPECT_FALSE(notRational.addRational(1.0));
}

TEST(TiffEntryWrite, SettersRefuseWhatTheEntryCannotHold) {
    struct Case {
        const char* name;
        bool (*act)();
        const char* message;
    };
    // Each lambda returns true when the entry ends in the expected state, and message is the exact
    // stderr text the case prints. setLongAt(1, 2) aims at index 2 of two values; setLong8At's
    // last argument is likewise the index.
    const Case cases[] = {
        {"reserve the present count", [] {
             vd_svs_ifdItem e(324, T::LONG);
             // Reserving the count already held succeeds silently; reserving fewer fails and keeps
             // 3.
             return e.reserve(3) && e.reserve(3) && e.getCount() == 3;
         }, ""},
        {"reserve fewer", [] {
             vd_svs_ifdItem e(324, T::LONG);
             return e.reserve(3) && !e.reserve(2) && e.getCount() == 3;
         }, "Do not support shrinking item count\n"},
        {"reserve without a type", [] {
             vd_svs_ifdItem e;
             return !e.reserve(2);
         }, "Trying to reserve space for unknown type\n"},
        {"set past the end", [] {
             vd_svs_ifdItem e(325, T::LONG);
             return e.reserve(2) && !e.setLongAt(1, 2);
         }, "Trying to set IFD item 2 past bounds 2\n"},
        {"set a 64-bit value past the end", [] {
             vd_svs_ifdItem e(324, T::LONG8);
             return e.reserve(1) && !e.setLong8At(1, 2, 1);
         }, "Trying to set IFD item 1 past bounds 1\n"},
        {"short into a LONG entry", [] {
             vd_svs_ifdItem e(256, T::LONG);
             return !e.addShort(1);
         }, "Adding incorrect data type to IFD item\n"},
        {"bytes into a SHORT entry", [] {
             vd_svs_ifdItem e(256, T::SHORT);
             return !e.addBytes("ab", 2);
         }, "Adding incorrect data type to IFD item\n"},
        {"reset the type", [] {
             vd_svs_ifdItem e(256, T::SHORT);
             e.setTypeChecked(T::LONG);
             return e.getTypeCode() == T::LONG && e.getElementSize() == 4;
         }, "Warning:resetting ifdItem type\n"},
        {"write an entry without a type", [] {
             Writer w;
             vd_svs_ifdItem e;
             e.setTag(256);
             // An entry with a tag but no type writes nothing at all to the stream.
             return !e.writeEntry(&w.w) && w.bytes().empty();
         }, "Attempting to write bad ifd entry\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(c.act());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
}

TEST(TiffEntryWrite, ValuesMoveOutOfTheInlineValueAsTheyGrow) {
    vd_svs_ifdItem e(258, T::SHORT);
    EXPECT_TRUE(e.addShort(8));
    EXPECT_TRUE(e.addShort(9));
    EXPECT_TRUE(e.getValueBytes().empty()) << "4 bytes stay in the entry";
    EXPECT_TRUE(e.addShort(10));
    // The third SHORT makes 6 bytes, more than the 4 of a classic entry, so all three move to the
    // value bytes, little-endian.
    EXPECT_EQ(e.getValueBytes(), (std::vector<uint8_t>{8, 0, 9, 0, 10, 0}));
    int32_t v = 0;
    EXPECT_TRUE(e.getLongAt(&v, 0));
    EXPECT_EQ(v, 8);

    vd_svs_ifdItem text(270, T::ASCII);
    EXPECT_TRUE(text.setAscii("abc", false));
    // setAscii counts the terminating NUL, so "abc" is 4. With append set, "de" follows that NUL,
    // 7 bytes in all. A call without append replaces the text, and "xy" plus NUL, 3 bytes, fits
    // inline again.
    EXPECT_EQ(text.getCount(), 4);
    EXPECT_TRUE(text.setAscii("de", true));
    EXPECT_EQ(text.getValueBytes(), (std::vector<uint8_t>{'a', 'b', 'c', 0, 'd', 'e', 0}));
    EXPECT_TRUE(text.setAscii("xy", false));
    EXPECT_EQ(text.getCount(), 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.getInlineValue())), "xy");
    EXPECT_FALSE(text.setAscii(nullptr, false));

    vd_svs_ifdItem offsets(324, T::LONG);
    EXPECT_TRUE(offsets.addLong(5));
    // reserve grows the entry to 3 values and keeps 5 at index 0.
    EXPECT_TRUE(offsets.reserve(3));
    EXPECT_TRUE(offsets.setLongAt(7, 2));
    int64_t w = 0;
    EXPECT_TRUE(offsets.getLong8At(&w, 0));
    EXPECT_EQ(w, 5) << "the value kept when the entry grew";
    EXPECT_TRUE(offsets.getLong8At(&w, 2));
    EXPECT_EQ(w, 7);
}

TEST(TiffEntryWrite, EntryFormsAndValueBlocks) {
    // BigTIFF: three SHORTs sit in the value field, padded with two zero bytes.
    {
        Writer w;
        vd_svs_ifdItem e(258, T::SHORT, true);
        for (uint16_t v : {8, 8, 8})
            e.addShort(v);
        ASSERT_TRUE(e.writeData(&w.w));
        EXPECT_TRUE(w.bytes().empty());
        ASSERT_TRUE(e.writeEntry(&w.w));
        // Tag 258 little-endian (2, 1), type SHORT (3, 0), 8-byte count 3, then three 16-bit 8s
        // and two zero bytes, 20 in all. writeData wrote nothing, as the values fit in the entry.
        EXPECT_EQ(w.bytes(), (std::vector<uint8_t>{2, 1, 3, 0, 3, 0, 0, 0, 0, 0, 0, 0, 8, 0, 8,
                                                   0, 8, 0, 0, 0}));
    }
    // Classic: the same entry's values go out of line, at an even offset after an odd end;
    // writing entry and values again changes nothing.
    {
        Writer w;
        // Seven bytes leave an odd end, so writeData pads one byte and puts the 6 value bytes at
        // offset 8. The 12-byte entry written after them at 14 holds tag, type, count 3 and offset
        // 8.
        w.w.writeZeros(7);
        vd_svs_ifdItem e(258, T::SHORT);
        for (uint16_t v : {8, 8, 8})
            e.addShort(v);
        ASSERT_TRUE(e.writeData(&w.w));
        EXPECT_EQ(e.getValueOffset(), 8);
        EXPECT_EQ(e.getPosition(), 8);
        w.w.seek(0, kSeekEnd);
        const int64_t entryAt = w.w.tell();
        ASSERT_TRUE(e.writeEntry(&w.w));
        const std::vector<uint8_t> once = w.bytes();
        EXPECT_EQ(once, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 8, 0, 8, 0, 2, 1, 3,
                                              0, 3, 0, 0, 0, 8, 0, 0, 0}));
        // Writing the data a second time reuses offset 8 instead of appending, and the entry
        // rewritten at entryAt comes out the same.
        ASSERT_TRUE(e.writeData(&w.w));
        w.w.seek(entryAt, kSeekStart);
        ASSERT_TRUE(e.writeEntry(&w.w));
        EXPECT_EQ(w.bytes(), once);
    }
    // Classic has no LONG8: one value goes in the entry as a LONG; more keep their 8-byte
    // room, low words first, so the block can later be rewritten as LONG8 in place.
    {
        Writer w;
        vd_svs_ifdItem one(324, T::LONG8);
        one.reserve(1);
        // A single LONG8 in a classic entry is written with type LONG (4), its value 0x11223344 in
        // the value field.
        one.setLong8At(0x11223344, 0, 0);
        ASSERT_TRUE(one.writeData(&w.w));
        ASSERT_TRUE(one.writeEntry(&w.w));
        EXPECT_EQ(w.bytes(), (std::vector<uint8_t>{0x44, 1, 4, 0, 1, 0, 0, 0, 0x44, 0x33, 0x22,
                                                   0x11}));
        Writer w2;
        // Two zero bytes leave an even end, so the 16-byte block starts at 2 with no padding: the
        // two low words (16, 32) first, then 8 zero bytes.
        w2.w.writeZeros(2);
        vd_svs_ifdItem two(324, T::LONG8);
        two.reserve(2);
        two.setLong8At(16, 0, 0);
        two.setLong8At(32, 0, 1);
        ASSERT_TRUE(two.writeData(&w2.w));
        EXPECT_EQ(w2.bytes(), (std::vector<uint8_t>{0, 0, 16, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0,
                                                    0, 0, 0, 0}));
        // Switched to BigTIFF, the same block at offset 2 is rewritten as two full 8-byte values,
        // and the stream keeps its length.
        two.setBigTiff(true);
        ASSERT_TRUE(two.writeData(&w2.w));
        EXPECT_EQ(w2.bytes(), (std::vector<uint8_t>{0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0, 0,
                                                    0, 0, 0, 0}));
    }
}

// A directory of n SHORT entries, each value its tag.
vd_svs_ifdDir shortDirectory(const std::vector<uint16_t>& tags) {
    vd_svs_ifdDir dir;
    for (uint16_t tag : tags) {
        vd_svs_ifdItem e(tag, T::SHORT);
        e.addShort(tag);
        EXPECT_TRUE(dir.addItem(e));
    }
    return dir;
}

TEST(TiffDirectoryWrite, ClassicTakesTheRoomOfBigTiffAndRewritesInPlace) {
    Writer w;
    w.w.writeZeros(8);
    vd_svs_ifdDir dir = shortDirectory({32997, 256, 254});
    // pendingSize counts the BigTIFF room even for a classic directory: 20 bytes per entry plus 8
    // for the count and 8 for the next offset, 76 for three entries.
    EXPECT_EQ(dir.pendingSize(), 20 * 3 + 16);
    ASSERT_TRUE(dir.write(&w.w));
    EXPECT_EQ(dir.getOffset(), 8);
    // Nothing is pending once the directory is placed at offset 8.
    EXPECT_EQ(dir.pendingSize(), 0);
    std::vector<uint8_t> bytes = w.bytes();
    ASSERT_EQ(bytes.size(), 8u + 20 * 3 + 16);
    // The classic form takes 2 + 3 x 12 + 4 = 42 of the 76 bytes; the other 34 (8 x 3 + 10) must
    // be zero.
    for (size_t i = bytes.size() - (8 * 3 + 10); i < bytes.size(); ++i)
        EXPECT_EQ(bytes[i], 0) << i;
    // Sorted by tag, 32997 as unsigned after the others.
    EXPECT_EQ(vd_le16(&bytes[10]), 254);
    EXPECT_EQ(vd_le16(&bytes[22]), 256);
    EXPECT_EQ(vd_le16(&bytes[34]), 32997);

    // A following block is untouched by rewriting the directory, classic or BigTIFF.
    w.w.seek(0, kSeekEnd);
    // A marker right after the reserved room; rewrites must stay within the 76 bytes and never
    // touch it.
    w.w.writeLong(0xA5A5A5A5);
    const std::vector<uint8_t> classic = w.bytes();
    dir.setNextOffset(0x1234);
    ASSERT_TRUE(dir.write(&w.w));
    std::vector<uint8_t> again = w.bytes();
    EXPECT_EQ(again.size(), classic.size());
    // The next offset follows the 2-byte count and three 12-byte entries: 8 + 2 + 36.
    EXPECT_EQ(vd_le32(&again[8 + 2 + 36]), 0x1234u);
    dir.setNextOffset(0);
    ASSERT_TRUE(dir.write(&w.w));
    EXPECT_EQ(w.bytes(), classic) << "a placed directory written twice";

    // The BigTIFF form fills the same 76 bytes exactly: 8-byte count at 8, first tag at 16, its
    // 8-byte count at 20, and 20 bytes per entry, so the third tag sits at 56.
    dir.setBigTiff(true);
    ASSERT_TRUE(dir.write(&w.w));
    bytes = w.bytes();
    ASSERT_EQ(bytes.size(), classic.size());
    EXPECT_EQ(vd_le32(&bytes[bytes.size() - 4]), 0xA5A5A5A5u);
    EXPECT_EQ(vd_le64(&bytes[8]), 3u);
    EXPECT_EQ(vd_le16(&bytes[16]), 254);
    EXPECT_EQ(vd_le64(&bytes[20]), 1u) << "BigTIFF count";
    EXPECT_EQ(vd_le16(&bytes[16 + 40]), 32997);
}

TEST(TiffDirectoryWrite, NewDirectoriesStartOnAWordBoundary) {
    Writer w;
    // After nine bytes, the directory goes to 10, the next even offset.
    w.w.writeZeros(9);
    vd_svs_ifdDir dir = shortDirectory({256});
    ASSERT_TRUE(dir.write(&w.w));
    EXPECT_EQ(dir.getOffset(), 10);
}

// Writes a 3 x 2 RGB image, one uncompressed strip, with the writer's entries and reads it
// back with libtiff and with the directory reader.
std::vector<uint8_t> writeSmallImage(bool big) {
    Writer w;
    // Hand-made header: "II", version 42 or 43, and for BigTIFF an offset size of 8 and a zero,
    // then a zero placeholder for the first-directory offset, patched at the end. The pixels
    // therefore start at 8 (classic) or 16 (BigTIFF).
    w.w.writeBytes("II", 2);
    w.w.writeShort(big ? 43 : 42);
    if (big) {
        w.w.writeShort(8);
        w.w.writeShort(0);
        w.w.writeLong8(0, 0);
    } else {
        w.w.writeLong(0);
    }
    // A 3 x 2 RGB image, 18 bytes, stored as one uncompressed strip right after the header.
    const uint8_t pixels[18] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30, 40, 50, 60, 70, 80, 90};
    const int64_t stripAt = w.w.tell();
    w.w.writeBytes(pixels, sizeof pixels);

    vd_svs_ifdDir dir;
    dir.setBigTiff(big);
    // Each entry gets the file's BigTIFF flag; SHORT values go through addShort and all others
    // through addLong.
    auto add = [&](uint16_t tag, int type, std::initializer_list<uint32_t> values) {
        vd_svs_ifdItem e(tag, type, big);
        for (uint32_t v : values)
            type == T::SHORT ? e.addShort(uint16_t(v)) : e.addLong(v);
        EXPECT_TRUE(dir.addItem(e));
    };
    add(277, T::SHORT, {3});
    add(256, T::SHORT, {3});
    add(257, T::LONG, {2});
    add(258, T::SHORT, {8, 8, 8});
    add(259, T::SHORT, {1});
    add(262, T::SHORT, {2});
    add(278, T::SHORT, {2});
    add(279, T::LONG, {18});
    add(296, T::SHORT, {3});
    // StripOffsets is built as LONG8 in both forms; the reader check below expects it back as LONG
    // in the classic file.
    vd_svs_ifdItem offsets(273, T::LONG8, big);
    offsets.reserve(1);
    offsets.setLong8At(uint32_t(stripAt), 0, 0);
    dir.addItem(offsets);
    vd_svs_ifdItem xres(282, T::RATIONAL, big), yres(283, T::RATIONAL, big);
    // 20.0 and 0.5 get the power-of-two denominators shown in the Rationals test; libtiff must
    // read them back as 20 and 0.5.
    xres.addRational(20.0);
    yres.addRational(0.5);
    dir.addItem(xres);
    dir.addItem(yres);
    vd_svs_ifdItem text(270, T::ASCII, big);
    text.setAscii("a directory written by the model", false);
    dir.addItem(text);
    // writeWithData writes the out-of-line values along with the directory. getOffset then gives
    // where the directory went, which is patched into the header at 4 or 8.
    EXPECT_TRUE(dir.writeWithData(&w.w));
    w.w.seek(big ? 8 : 4, kSeekStart);
    big ? w.w.writeLong8(uint32_t(dir.getOffset()), 0) : w.w.writeLong(uint32_t(dir.getOffset()));
    return w.bytes();
}

TEST(TiffDirectoryWrite, FilesWeWriteReadBackThroughLibtiffAndTheReader) {
    foldertest::ScratchFolder scratch;
    TIFFSetWarningHandler(nullptr);
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "BigTIFF" : "classic");
        const std::vector<uint8_t> bytes = writeSmallImage(big);
        const std::string path = scratch / (big ? "big.tif" : "classic.tif");
        { std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                      std::streamsize(bytes.size())); }
        TIFF* tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        EXPECT_EQ(TIFFIsBigTIFF(tif) != 0, big);
        uint32_t width = 0, height = 0;
        float xres = 0, yres = 0;
        const char* description = nullptr;
        EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width));
        EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height));
        EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres));
        EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres));
        EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description));
        EXPECT_EQ(width, 3u);
        EXPECT_EQ(height, 2u);
        EXPECT_FLOAT_EQ(xres, 20.0f);
        EXPECT_FLOAT_EQ(yres, 0.5f);
        EXPECT_STREQ(description, "a directory written by the model");
        uint8_t strip[18] = {};
        EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, strip, sizeof strip), 18);
        EXPECT_EQ(strip[0], 255);
        EXPECT_EQ(strip[17], 90);
        EXPECT_FALSE(TIFFReadDirectory(tif)) << "one directory";
        TIFFClose(tif);

        // The directory offset is read back from the header: 64-bit at 8 for BigTIFF, 32-bit at 4
        // for classic.
        auto o = openFile({bytes, int64_t(big ? vd_le64(&bytes[8]) : vd_le32(&bytes[4]))}, true,
                          big);
        ASSERT_TRUE(o->ok);
        EXPECT_EQ(o->dir.getImageWidth(), 3);
        EXPECT_EQ(o->dir.getImageLength(), 2);
        EXPECT_EQ(o->dir.getPixelFormat(&o->reader), 4);
        vd_svs_ifdItem_read& stripOffsets = o->dir.findItem(273);
        EXPECT_EQ(stripOffsets.getTypeCode(), big ? T::LONG8 : T::LONG);
        int64_t at = 0;
        EXPECT_TRUE(stripOffsets.getLong8At(&at, 0));
        // The strip offset is the end of the 8- or 16-byte header.
        EXPECT_EQ(at, big ? 16 : 8);
        // Out-of-line blocks start at even offsets.
        for (const vd_svs_ifdItem_read& e : o->dir.getItems())
            EXPECT_EQ(e.getValueOffset() % 2, 0) << e.getTag();
    }
}

// --- JPEG tables ---

vd_ptr<vd_raw_tile> rawOf(const std::vector<uint8_t>& bytes) {
    // Wraps any bytes as a 64 x 48 raw tile of type 7, so data that is not JPEG can be offered
    // too.
    vd_ptr<vd_raw_tile> raw;
    EXPECT_TRUE(createRawTile(&raw));
    EXPECT_TRUE(raw->allocate(uint32_t(bytes.size()), 64, 48));
    std::memcpy(raw->getData(), bytes.data(), bytes.size());
    raw->setType(7);
    return raw;
}

TEST(TiffJpegTables, TablesOfAQualityAreTheLibrarysDefaults) {
    vd_svs_jpegTables tables;
    lv_test::JpegSpec spec;
    // For each quality, build(quality, 3) must equal the tables-only stream the JPEG library
    // writes for that quality.
    for (int quality : {10, 75, 95}) {
        SCOPED_TRACE(quality);
        spec.quality = quality;
        ASSERT_TRUE(tables.build(quality, 3));
        EXPECT_EQ(tables.getBytes(), lv_test::makeTablesOnly(spec));
    }
    ASSERT_TRUE(tables.build(75, 4));
    EXPECT_EQ(lv_test::markersOf(tables.getBytes()),
              (std::vector<uint8_t>{0xD8, 0xDB, 0xC4, 0xC4, 0xD9}))
        << "RGB shares one set of tables";
    ASSERT_TRUE(tables.build(1, 3));
    // Bytes 4 and 5 are the length of the DQT segment after SOI: 0x43 = 67 = 2 + 1 + 64, one table
    // of 8-bit entries even at quality 1. 16-bit entries would need 2 + 1 + 128.
    EXPECT_EQ(tables.getBytes()[4], 0x00);
    EXPECT_EQ(tables.getBytes()[5], 0x43) << "baseline tables stay 8-bit";
}

TEST(TiffJpegTables, DirectoryHoldsTablesAndStripsTiles) {
    lv_test::JpegSpec spec;
    const std::vector<uint8_t> tablesBytes = lv_test::makeTablesOnly(spec);
    vd_svs_ifdDir dir;
    // setJpegTables refuses null and bytes that do not parse as JPEG, leaving no tables held.
    EXPECT_FALSE(dir.setJpegTables(nullptr));
    EXPECT_FALSE(dir.setJpegTables(rawOf({0x12, 0x34, 0x56}))) << "not JPEG";
    EXPECT_EQ(dir.getHeldTables(), nullptr);
    // Accepted tables become tag 347 (JPEGTables) of type UNDEFINED, holding the bytes unchanged;
    // a second call is refused.
    ASSERT_TRUE(dir.setJpegTables(rawOf(tablesBytes)));
    vd_svs_ifdItem& entry = dir.findItem(347);
    ASSERT_TRUE(entry.isValid());
    EXPECT_EQ(entry.getTypeCode(), T::UNDEFINED);
    EXPECT_EQ(entry.getValueBytes(), tablesBytes);
    EXPECT_FALSE(dir.setJpegTables(rawOf(tablesBytes))) << "already has tables";

    const vd_ptr<vd_raw_tile> tile = rawOf(lv_test::makeJpeg(spec));
    // A tile made with the same spec uses the default tables and matches; one with optimised
    // Huffman tables does not.
    EXPECT_TRUE(dir.tablesMatch(tile));
    spec.optimize = true;
    EXPECT_FALSE(dir.tablesMatch(rawOf(lv_test::makeJpeg(spec)))) << "own Huffman tables";

    vd_ptr<vd_raw_tile> stripped;
    // stripTables drops every DQT and DHT segment from the tile. The stripped stream still decodes
    // when the held tables are supplied, at the tile's width of 64.
    ASSERT_TRUE(dir.stripTables(tile, &stripped));
    std::vector<uint8_t> strippedBytes(stripped->getData(), stripped->getData() + stripped->getSize());
    for (uint8_t m : lv_test::markersOf(strippedBytes))
        EXPECT_TRUE(m != 0xDB && m != 0xC4) << int(m);
    int w = 0, h = 0;
    EXPECT_FALSE(lv_test::decodeJpeg(strippedBytes, JCS_RGB, &w, &h, &tablesBytes).empty());
    EXPECT_EQ(w, 64);
}

}  // namespace
