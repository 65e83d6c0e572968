// Damaged and hostile inputs, and a disk that fills, converted to a pyramid folder as a
// user would: each run fails with its reason, in bounded memory, and leaves nothing that
// looks finished (no ImageProperties.xml, no empty or cut tile files).
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "codecs/jpeg_glue.h"
#include "core/global.h"
#include "core/stream.h"
#include "engine/lumivexer.h"
#include "formats/output_factory.h"
#include "readers/jpeg/jpeg_reader.h"
#include "support/conversion_scratch.h"
#include "support/jpeg_fixtures.h"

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

    // The input converted through the JPEG reader and the strip path into out.
    Outcome convert(const fs::path& input, const fs::path& out, int tile = 256) {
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
        d->setOutputOption(kOutputFolder);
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
    };
    for (const auto& [loaders, encoders] : {std::pair{0, 0}, std::pair{1, 4}}) {
        threads(loaders, encoders);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + ", loaders " + std::to_string(loaders));
            const fs::path input = scratch_ / "in.jpg";
            writeFile(input, c.bytes);
            const fs::path out = scratch_ / ("out-" + std::to_string(loaders) + "-" +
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
// tiles small enough to be written, the noisy rest tiles that are not.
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

    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    for (const auto& [loaders, encoders] : {std::pair{0, 0}, std::pair{1, 4}}) {
        SCOPED_TRACE("loaders " + std::to_string(loaders) + ", encoders " +
                     std::to_string(encoders));
        threads(loaders, encoders);
        const fs::path out = scratch_ / ("out-" + std::to_string(loaders));
        rlimit limited = saved;
        limited.rlim_cur = 16 * 1024;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        const Outcome o = convert(input, out, 256);
        setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_TRUE(o.failed);
        EXPECT_NE(o.message.find("Writing stopped: File too large\n"), std::string::npos)
            << o.message;
        // Stopped like a cancel: far from all 64 base tiles were read.
        EXPECT_LT(o.tilesHandled, 64);
        // Bounded: the first lines, then a count.
        int lines = 0;
        for (char ch : o.message)
            lines += ch == '\n';
        EXPECT_LE(lines, vd_output_errors::kKeptLines + 1);
        expectNothingLooksFinished(out);
        // Whatever was written is a whole tile.
        const lv_test::Tree written = lv_test::readTree(out);
        for (const auto& [name, bytes] : written) {
            int w = 0, h = 0;
            EXPECT_FALSE(lv_test::decodeJpeg(bytes, JCS_RGB, &w, &h).empty()) << name;
        }
        EXPECT_GT(written.size(), 0u);
    }
    std::signal(SIGXFSZ, previous);
}

}  // namespace
