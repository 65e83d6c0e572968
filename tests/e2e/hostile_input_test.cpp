// Damaged and hostile inputs, and a disk that fills, converted as a user would: each run
// fails with its reason, in bounded memory, and leaves nothing that looks finished (no
// ImageProperties.xml, no empty or cut tile files, no pyramid file). Verify runs find a
// damaged tile in pyramids of our own.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codecs/jpeg_entropy_ahead.h"
#include "codecs/jpeg_glue.h"
#include "core/global.h"
#include "core/stream.h"
#include "engine/lumivexer.h"
#include "formats/lumivex_reader.h"
#include "formats/lvp_reader.h"
#include "formats/output_factory.h"
#include "readers/jpeg/jpeg_reader.h"
#include "readers/slide/slide_reader.h"
#include "support/conversion_scratch.h"
#include "support/jpeg_fixtures.h"
#include "support/recording_log.h"

namespace fs = std::filesystem;

namespace {

using lv_test::writeFile;

// Offset of the first marker 0xFF code at or after from, or the size when there is none.
size_t findMarker(const std::vector<uint8_t>& b, uint8_t code, size_t from = 0) {
    for (size_t i = from; i + 1 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == code)
            return i;
    return b.size();
}

// End of the entropy data that starts at from: the next marker that is not a stuffed zero
// or a restart marker.
size_t scanEnd(const std::vector<uint8_t>& b, size_t from) {
    for (size_t i = from; i + 1 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] != 0x00 && !(b[i + 1] >= 0xD0 && b[i + 1] <= 0xD7) &&
            b[i + 1] != 0xFF)
            return i;
    return b.size();
}

std::vector<uint8_t> photo(int width, int height) {
    lv_test::JpegSpec spec;
    spec.width = width;
    spec.height = height;
    spec.quality = 90;
    return lv_test::makeJpeg(spec);
}

std::vector<uint8_t> cutAt(std::vector<uint8_t> b, int percent) {
    b.resize(b.size() * size_t(percent) / 100);
    return b;
}

// A progressive image whose frame header claims 65500 x 65500 pixels in 4:4:4: its
// coefficient buffer would take about 25 GiB.
std::vector<uint8_t> forgedProgressive() {
    lv_test::JpegSpec spec;
    spec.progressive = true;
    spec.forceBaseline = false;
    spec.h[0] = spec.v[0] = 1;
    std::vector<uint8_t> b = lv_test::makeJpeg(spec);
    const size_t sof = findMarker(b, 0xC2);
    for (size_t at : {sof + 5, sof + 7}) {
        b[at] = 65500 >> 8;
        b[at + 1] = 65500 & 0xFF;
    }
    return b;
}

// A progressive image with its first scan repeated until it has thousands of scans.
std::vector<uint8_t> manyScans() {
    lv_test::JpegSpec spec;
    spec.width = 300;
    spec.height = 200;
    spec.progressive = true;
    spec.forceBaseline = false;
    std::vector<uint8_t> b = lv_test::makeJpeg(spec);
    const size_t sos = findMarker(b, 0xDA);
    const size_t length = (size_t(b[sos + 2]) << 8) | b[sos + 3];
    const size_t end = scanEnd(b, sos + 2 + length);
    const std::vector<uint8_t> scan(b.begin() + long(sos), b.begin() + long(end));
    std::vector<uint8_t> out(b.begin(), b.begin() + long(end));
    for (int i = 0; i < 3 * kJpegMaxScans; ++i)
        out.insert(out.end(), scan.begin(), scan.end());
    out.insert(out.end(), b.begin() + long(end), b.end());
    return out;
}

// An end-of-image marker in the middle of the entropy data.
std::vector<uint8_t> brokenOff() {
    std::vector<uint8_t> b = photo(1100, 700);
    const size_t sos = findMarker(b, 0xDA);
    size_t at = sos + (b.size() - sos) / 2;
    while (b[at - 1] == 0xFF || b[at] == 0xFF)
        ++at;
    b[at] = 0xFF;
    b[at + 1] = 0xD9;
    return b;
}

// Where the first scan's entropy-coded data lies: [first, end).
std::pair<size_t, size_t> scanData(const std::vector<uint8_t>& b) {
    const size_t sos = findMarker(b, 0xDA);
    if (sos + 4 > b.size())
        return {b.size(), b.size()};
    const size_t first = sos + 2 + ((size_t(b[sos + 2]) << 8) | b[sos + 3]);
    return {first, scanEnd(b, first)};
}

// Whether the library itself, reading the whole file, warns or fails.
bool libraryComplains(const std::vector<uint8_t>& b) {
    vd_jpeg_decompress d;
    if (!jpegCreateDecompress(&d))
        return true;
    vd_jpeg_decompress* dp = &d;
    const std::vector<uint8_t>* bp = &b;
    const bool ok = jpegRun(&d, [dp, bp] {
        jpeg_mem_src(&dp->cinfo, bp->data(), bp->size());
        jpeg_read_header(&dp->cinfo, TRUE);
        jpeg_read_coefficients(&dp->cinfo);
        jpeg_finish_decompress(&dp->cinfo);
    });
    const bool warned = ok && d.err.pub.num_warnings > 0;
    jpegDestroy(&d);
    return !ok || warned;
}

// The image with one change made in its scan data (change returns false where it cannot
// be made): the first place from the middle of the data on where the library complains.
// Most single changes of entropy-coded data fall back into step unnoticed by anyone.
template <typename Change>
std::vector<uint8_t> damagedScan(const std::vector<uint8_t>& whole, Change change) {
    const auto [first, end] = scanData(whole);
    for (size_t at = first + (end - first) / 2; at + 2 < end; at += 331) {
        if (whole[at - 1] == 0xFF || whole[at] == 0xFF || whole[at + 1] == 0xFF)
            continue;
        std::vector<uint8_t> b = whole;
        if (change(b, at) && libraryComplains(b))
            return b;
    }
    return {};
}

// 1411 x 1411 pixels in 4:2:0, Huffman or arithmetic coded.
std::vector<uint8_t> squarePhoto(bool arithmetic) {
    lv_test::JpegSpec spec;
    spec.width = spec.height = 1411;
    spec.quality = 85;
    spec.arithmetic = arithmetic;
    return lv_test::makeJpeg(spec);
}

std::vector<uint8_t> huffmanByteChanged() {
    return damagedScan(squarePhoto(false), [](std::vector<uint8_t>& b, size_t at) {
        b[at] ^= 0xFF;
        return b[at] != 0xFF;
    });
}

std::vector<uint8_t> arithmeticBitFlipped() {
    return damagedScan(squarePhoto(true), [](std::vector<uint8_t>& b, size_t at) {
        b[at] ^= 0x10;
        return b[at] != 0xFF;
    });
}

// A marker no decoder knows in the middle of arithmetic-coded data, where the decoder
// takes zeros instead of data until the scan ends.
std::vector<uint8_t> arithmeticStrayMarker() {
    std::vector<uint8_t> b = squarePhoto(true);
    const auto [first, end] = scanData(b);
    size_t at = first + (end - first) / 2;
    while (b[at - 1] == 0xFF || b[at] == 0xFF || b[at + 1] == 0xFF || b[at + 2] == 0xFF)
        ++at;
    b[at] = 0xFF;
    b[at + 1] = 0xAB;
    return b;
}

// The strip reader's Huffman decoding shared out over this many threads (0: the library's
// own) in small pieces, until the end of the scope.
struct SharedDecoding {
    explicit SharedDecoding(int workers) { vd_jpeg_entropy_ahead::setSharedDecoding(workers, 4096); }
    ~SharedDecoding() { vd_jpeg_entropy_ahead::setSharedDecoding(-1); }
};

// The tile whose data starts at or after from cut in half: the end-of-image marker in the
// middle of its scan data. False when no scan follows.
bool cutScanInHalf(std::vector<uint8_t>* file, size_t from) {
    std::vector<uint8_t>& b = *file;
    const size_t sos = findMarker(b, 0xDA, from);
    if (sos + 4 > b.size())
        return false;
    const size_t first = sos + 2 + ((size_t(b[sos + 2]) << 8) | b[sos + 3]);
    const size_t end = scanEnd(b, first);
    size_t at = first + (end - first) / 2;
    while (at + 2 < end && (b[at - 1] == 0xFF || b[at] == 0xFF))
        ++at;
    if (at + 2 >= end)
        return false;
    b[at] = 0xFF;
    b[at + 1] = 0xD9;
    return true;
}

// Where tile (column, row) of an LVX file's full-resolution level starts; 0 when unknown.
size_t lvxTileOffset(const fs::path& path, int column, int row) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif)
        return 0;
    uint32_t tileWidth = 0, width = 0;
    uint64_t* offsets = nullptr;
    size_t at = 0;
    if (TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth) && tileWidth > 0 &&
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) &&
        TIFFGetField(tif, TIFFTAG_TILEOFFSETS, &offsets) && offsets) {
        const uint32_t across = (width + tileWidth - 1) / tileWidth;
        at = size_t(offsets[uint32_t(row) * across + uint32_t(column)]);
    }
    TIFFClose(tif);
    return at;
}

class HostileInputTest : public lv_test::ConversionScratch {
protected:
    HostileInputTest() : ConversionScratch("lv-hostile-") {}

    void threads(int loaders, int encoders) {
        global_->setLoaderThreads(loaders);
        global_->setEncoderThreads(encoders);
        global_->setUseThreads(encoders > 0);
    }

    struct Outcome {
        bool opened = false;   // the input opened as a JPEG with a header
        bool failed = false;   // the run's output reports an error
        std::string message;   // the output's error text
        int64_t tilesHandled = 0;
    };

    // The input converted through the JPEG reader and the strip path into out, an output of
    // the given type.
    Outcome convert(const fs::path& input, const fs::path& out, int tile = 256,
                    int type = kOutputFolder) {
        Outcome o;
        vd_ptr<vd_stream> stream;
        vd_ptr<vd_loader_base> loader;
        vd_ptr<vd_FileInfo> info;
        vd_ptr<vd_stripLoader_base> strips;
        if (openReadStream(input, &stream) != 0 || !createJPEGLoader(stream.get(), &loader) ||
            !loader->getFileInfo(&info) || !loader->getStripLoader(&strips))
            return o;
        o.opened = true;
        vd_ptr<vd_lumivexer> d;
        createLumivexer(&d);
        d->setOutputOption(type);
        d->setQuality(80);
        d->setMaxQuality(80);
        d->setTileSize({tile, tile});
        d->setFileInfo(info.get());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool ran = d->processStripLoader(strips.get(), 0, out.string(), "");
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        vd_zoomoutput_base* output = d->getOutput();
        o.failed = !ran || !output || output->hasError();
        if (output)
            output->getErrorText(o.message);
        o.tilesHandled = d->tilesHandled();
        return o;
    }

    // A verify run over every level of the pyramid, each taken as the base in turn, as a
    // verify job runs; the lines it logs go to log.
    Outcome verify(vd_tileloader_base* tiles, RecordingLog* log) {
        Outcome o;
        vd_ptr<vd_zoomoutput_base> out;
        if (!tiles || !createOutputForOption(kOutputVerify, &out))
            return o;
        o.opened = true;
        vd_ptr<vd_lumivexer> d;
        createLumivexer(&d);
        d->setOutput(out.get());
        d->setMultiLayerMode(true);
        d->setLogOutput(log);
        std::vector<vd_size_pair> levels;
        tiles->getLevelSizes(&levels, 0);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        bool ran = !levels.empty();
        for (size_t i = 0; i < levels.size(); ++i)
            ran = d->processTileLoader(tiles, int(i), 0, (scratch_ / "verify").string(), "") &&
                  ran;
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        o.failed = !ran || out->hasError();
        out->getErrorText(o.message);
        return o;
    }
};

// Nothing under the folder may look finished: no properties file, no empty tile.
void expectNothingLooksFinished(const fs::path& folder) {
    if (!fs::exists(folder))
        return;
    EXPECT_FALSE(fs::exists(folder / "ImageProperties.xml"));
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (e.is_regular_file()) {
            EXPECT_GT(e.file_size(), 0u) << e.path();
        }
    }
}

TEST_F(HostileInputTest, DamagedJpegsFailWithTheirReasonAndLeaveNoProperties) {
    const std::vector<uint8_t> whole = photo(1100, 700);
    struct Case {
        const char* label;
        std::vector<uint8_t> bytes;
        const char* reason;  // part of the job's error text
    };
    const Case cases[] = {
        {"cut at 1%", cutAt(whole, 1), "Premature end of JPEG file"},
        {"cut at 50%", cutAt(whole, 50), "Premature end of JPEG file"},
        {"cut at 99%", cutAt(whole, 99), "Premature end of JPEG file"},
        {"broken off mid-scan", brokenOff(), "Corrupt JPEG data"},
        {"forged frame size", forgedProgressive(), "more than the"},
        {"thousands of scans", manyScans(), "JPEG has more than 1000 scans"},
        // Damage whose rows all decode: the library says so only where the scan ends.
        {"one byte of Huffman data", huffmanByteChanged(), "Corrupt JPEG data"},
        // A code no table holds, the scan falling back into step and ending where it
        // should: only the code itself shows the damage.
        {"a code no table holds", lv_test::withBadHuffmanCode(photo(600, 400)),
         "Corrupt JPEG data: bad Huffman code"},
        {"stray marker in arithmetic data", arithmeticStrayMarker(),
         "Unsupported marker type 0xab"},
        {"bit flip in arithmetic data", arithmeticBitFlipped(), "Corrupt JPEG data"},
    };
    // Read by the strip reader itself, on a thread of its own with the library's Huffman
    // decoding, and with the Huffman decoding shared out in small pieces.
    struct Reading {
        int loaders, encoders, sharedWorkers;
    };
    for (const Reading r : {Reading{0, 0, 0}, Reading{1, 4, 0}, Reading{1, 4, 2}}) {
        threads(r.loaders, r.encoders);
        const SharedDecoding shared(r.sharedWorkers);
        for (const Case& c : cases) {
            const std::string label = std::string(c.label) + ", loaders " +
                                      std::to_string(r.loaders) + ", shared " +
                                      std::to_string(r.sharedWorkers);
            SCOPED_TRACE(label);
            ASSERT_FALSE(c.bytes.empty());
            const fs::path input = scratch_ / "in.jpg";
            writeFile(input, c.bytes);
            const fs::path out = scratch_ / ("out-" + std::to_string(r.loaders) + "-" +
                                             std::to_string(r.sharedWorkers) + "-" +
                                             std::to_string(&c - cases));
            const Outcome o = convert(input, out);
            ASSERT_TRUE(o.opened);
            EXPECT_TRUE(o.failed);
            EXPECT_NE(o.message.find(c.reason), std::string::npos) << o.message;
            expectNothingLooksFinished(out);
        }
    }
    // Nothing above came near the size of the forged buffer.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    EXPECT_LT(usage.ru_maxrss, 2L << 20) << "KiB";
}

TEST_F(HostileInputTest, AFifoIsRefusedAtOnceInsteadOfWaitingForAWriter) {
    const fs::path fifo = scratch_ / "pipe.jpg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const Outcome o = convert(fifo, scratch_ / "out");
    EXPECT_FALSE(o.opened);
    EXPECT_FALSE(fs::exists(scratch_ / "out"));
}

// A file size limit stands in for a disk that fills: the flat top of the image gives
// tiles small enough to be written, the noisy rest tiles that are not. Every output stops
// at the first write that fails, with a bounded error; a folder keeps only whole tiles, a
// pyramid file leaves nothing under its name or its part name.
TEST_F(HostileInputTest, ADiskThatFillsStopsTheRunWithABoundedErrorAndNoCutTiles) {
    const int width = 2048, height = 2048;
    std::vector<uint8_t> pixels(size_t(width) * height * 3, 128);
    std::mt19937 noise(7);
    for (size_t i = size_t(width) * 512 * 3; i < pixels.size(); ++i)
        pixels[i] = uint8_t(noise());
    lv_test::JpegSpec spec;
    spec.width = width;
    spec.height = height;
    spec.quality = 95;
    const fs::path input = scratch_ / "in.jpg";
    writeFile(input, lv_test::makeJpeg(spec, &pixels));

    struct Case {
        int type;
        const char* extension;  // of a single-file output
        const char* reason;
    };
    const Case cases[] = {
        {kOutputFolder, nullptr, "Writing stopped: File too large\n"},
        {kOutputLvx, ".lvx", "Writing stopped: File too large\n"},
        // The limit holds for every file of the run: an LVP run meets it first in the
        // scratch file where tiles wait for their turn.
        {kOutputLvp, ".lvp", "Failed to park a tile in the scratch file\n"},
    };
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    for (const Case& c : cases) {
        for (const auto& [loaders, encoders] : {std::pair{0, 0}, std::pair{1, 4}}) {
            SCOPED_TRACE("type " + std::to_string(c.type) + ", loaders " +
                         std::to_string(loaders) + ", encoders " + std::to_string(encoders));
            threads(loaders, encoders);
            const fs::path out =
                scratch_ / ("out-" + std::to_string(c.type) + "-" + std::to_string(loaders));
            rlimit limited = saved;
            limited.rlim_cur = 16 * 1024;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
            const Outcome o = convert(input, out, 256, c.type);
            setrlimit(RLIMIT_FSIZE, &saved);
            EXPECT_TRUE(o.failed);
            EXPECT_NE(o.message.find(c.reason), std::string::npos) << o.message;
            // Stopped like a cancel: far from all 64 base tiles were read.
            EXPECT_LT(o.tilesHandled, 64);
            // Bounded: the first lines, then a count.
            int lines = 0;
            for (char ch : o.message)
                lines += ch == '\n';
            EXPECT_LE(lines, vd_output_errors::kKeptLines + 1) << o.message;
            if (c.extension) {
                const fs::path file = out.string() + c.extension;
                EXPECT_FALSE(fs::exists(file));
                EXPECT_FALSE(fs::exists(file.string() + ".part"));
                continue;
            }
            expectNothingLooksFinished(out);
            // Whatever was written is a whole tile.
            const lv_test::Tree written = lv_test::readTree(out);
            for (const auto& [name, bytes] : written) {
                int w = 0, h = 0;
                EXPECT_FALSE(lv_test::decodeJpeg(bytes, JCS_RGB, &w, &h).empty()) << name;
            }
            EXPECT_GT(written.size(), 0u);
        }
    }
    std::signal(SIGXFSZ, previous);
}

// Pyramids of our own with one tile cut in half: the library only warns of the early end
// and would fill the rest of the tile in grey. Verify runs fail and name the tile, whatever
// holds the tiles; the same pyramids undamaged verify.
TEST_F(HostileInputTest, VerifyFindsATileCutInHalfAndNamesIt) {
    const fs::path input = scratch_ / "photo.jpg";
    writeFile(input, squarePhoto(false));
    threads(1, 4);
    // 1411 pixels in 256-pixel tiles: levels of 6 x 6, 3 x 3, 2 x 2 and 1 tile(s); the
    // damaged tile is (2, 2) of the full-resolution level, named 3-2-2 in a folder.
    const fs::path folder = scratch_ / "folder";
    ASSERT_FALSE(convert(input, folder).failed);
    ASSERT_FALSE(convert(input, scratch_ / "photo", 256, kOutputLvx).failed);
    ASSERT_FALSE(convert(input, scratch_ / "photo", 256, kOutputLvp).failed);
    const fs::path lvx = scratch_ / "photo.lvx", lvp = scratch_ / "photo.lvp";
    const fs::path cutTile = folder / "TileGroup0" / "3-2-2.jpg";

    using Open = std::function<bool(vd_ptr<vd_tileloader_base>*)>;
    auto fileTiles = [](const fs::path& path, bool (*create)(vd_stream*, vd_ptr<vd_tileloader_base>*)) {
        return Open([path, create](vd_ptr<vd_tileloader_base>* out) {
            vd_ptr<vd_stream> stream;
            return openReadStream(path, &stream) == 0 && create(stream.get(), out);
        });
    };
    // Where the tile's data starts in the file: before the cut.
    auto cutInFile = [](const fs::path& path, std::function<size_t()> start) {
        return [path, start] {
            std::vector<uint8_t> bytes = lv_test::readFile(path);
            const size_t from = start();
            if (from == 0 || !cutScanInHalf(&bytes, from))
                return false;
            writeFile(path, bytes);
            return true;
        };
    };
    struct Case {
        const char* label;
        Open open;
        std::function<bool()> damage;
    };
    const Case cases[] = {
        {"pyramid folder",
         [&](vd_ptr<vd_tileloader_base>* out) {
             vd_ptr<vd_loader_base> loader;
             return createLumivexLoader(folder.string(), &loader) && loader->getTileLoader(out);
         },
         [&] {
             const std::vector<uint8_t> bytes = lv_test::readFile(cutTile);
             if (bytes.size() < 1000)
                 return false;
             writeFile(cutTile, std::vector<uint8_t>(bytes.begin(),
                                                     bytes.begin() + long(bytes.size() / 2)));
             return true;
         }},
        {"LVX file", fileTiles(lvx, [](vd_stream* s, vd_ptr<vd_tileloader_base>* out) {
             return openSVSTileLoader(s, out);
         }),
         cutInFile(lvx, [&] { return lvxTileOffset(lvx, 2, 2); })},
        // Records in tile order, the full-resolution level first, each with one scan.
        {"LVP file", fileTiles(lvp, createLVPTileLoader),
         cutInFile(lvp, [&] {
             const std::vector<uint8_t> bytes = lv_test::readFile(lvp);
             size_t sos = 0;
             for (int i = 0; i <= 2 * 6 + 2 && sos < bytes.size(); ++i)
                 sos = findMarker(bytes, 0xDA, i == 0 ? 0 : sos + 2);
             return sos < bytes.size() ? sos : 0;
         })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        vd_ptr<vd_tileloader_base> whole;
        ASSERT_TRUE(c.open(&whole));
        vd_ptr<RecordingLog> wholeLog;
        wholeLog.attach(vd_newObject<RecordingLog>());
        const Outcome before = verify(whole.get(), wholeLog.get());
        ASSERT_TRUE(before.opened);
        EXPECT_FALSE(before.failed) << before.message;
        whole = nullptr;
        ASSERT_TRUE(c.damage());
        vd_ptr<vd_tileloader_base> damaged;
        ASSERT_TRUE(c.open(&damaged));
        vd_ptr<RecordingLog> log;
        log.attach(vd_newObject<RecordingLog>());
        const Outcome after = verify(damaged.get(), log.get());
        EXPECT_TRUE(after.failed);
        EXPECT_TRUE(log->contains("raw tile x:2 y:2 on layer 0: tile "));
    }
}

}  // namespace
