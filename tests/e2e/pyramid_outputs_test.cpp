// Inputs converted as a dropped file is: readers chosen by the dispatcher's rules, the
// copying path where it says so, an output of the job's type. Every output holds tiles of
// its own format only, whatever the source's tiles; unusual and lying sources convert or
// fail with their reason, and a failed run leaves no output behind.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/logic/choice/job_setup.h"
#include "app/logic/choice/reader_choice.h"
#include "core/global.h"
#include "core/output.h"
#include "core/rawtile.h"
#include "core/stream.h"
#include "engine/lumivexer.h"
#include "formats/lvp_reader.h"
#include "formats/output_factory.h"
#include "formats/tiff_directory.h"
#include "formats/tiff_stream.h"
#include "support/container_fixtures.h"
#include "support/conversion_scratch.h"
#include "support/jpeg_fixtures.h"
#include "support/libtiff_readback.h"
#include "support/lvp_fixtures.h"
#include "support/synthetic_loaders.h"
#include "support/tiff_fixtures.h"
#include "readers/trestle_fixtures.h"

namespace fs = std::filesystem;

namespace {

using lv_test::meanDifference;

using lv_test::readFile;

const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

bool isJpeg(const uint8_t* b, size_t n) { return n >= 4 && b[0] == 0xFF && b[1] == 0xD8; }
bool isPng(const uint8_t* b, size_t n) { return n >= 8 && std::memcmp(b, kPngSignature, 8) == 0; }

// The tile compression an output type writes.
int compressionOf(int type) {
    return type == kOutputFolderPng || type == kOutputLvxPng ? kCompressionPng : kCompressionJpeg;
}

// The path the output of a type is written to, from the base path.
fs::path outputPath(const fs::path& base, int type) {
    if (type == kOutputLvx || type == kOutputLvxPng)
        return base.string() + ".lvx";
    if (type == kOutputLvp)
        return base.string() + ".lvp";
    return base;
}

// The tiles of every directory of an LVX file in the compression the directory names, and
// that compression the expected one. Empty when all hold; else what does not.
std::string lvxTilesOf(const fs::path& file, int compression, int* tiles) {
    const std::vector<uint8_t> bytes = readFile(file);
    vd_ptr<vd_stream> s;
    if (bytes.size() < 16 || createMemoryStream(bytes.data(), bytes.size(), &s) != kStreamOk)
        return "not a file";
    vd_svs_stream_read reader;
    reader.setStream(s.get());
    int64_t offset = int64_t(vd_le64(&bytes[8]));
    *tiles = 0;
    for (int d = 0; offset != 0 && d < 32; ++d) {
        vd_svs_ifdDir_read dir;
        dir.setBigTiff(true);
        dir.setOffset(offset);
        if (!dir.read(&reader))
            return "directory " + std::to_string(d) + " unreadable";
        vd_svs_ifdItem_read& tag = dir.findItem(259);
        int64_t stated = 0;
        tag.getData(&reader);
        if (!tag.getLong8At(&stated, 0) || stated != compression)
            return "directory " + std::to_string(d) + " says compression " +
                   std::to_string(stated);
        vd_svs_ifdItem_read& offsets = dir.findItem(324);
        vd_svs_ifdItem_read& counts = dir.findItem(325);
        offsets.getData(&reader);
        counts.getData(&reader);
        for (int32_t i = 0; i < offsets.getCount(); ++i) {
            int64_t at = 0, n = 0;
            if (!offsets.getLong8At(&at, i) || !counts.getLong8At(&n, i) || n <= 0 ||
                uint64_t(at) + uint64_t(n) > bytes.size())
                return "tile " + std::to_string(i) + " of directory " + std::to_string(d) +
                       " missing";
            const uint8_t* b = bytes.data() + at;
            if (compression == kCompressionPng ? !isPng(b, size_t(n)) : !isJpeg(b, size_t(n)))
                return "tile " + std::to_string(i) + " of directory " + std::to_string(d) +
                       " in another format";
            ++*tiles;
        }
        offset = dir.getNextOffset();
    }
    return "";
}

// Sets a SHORT entry of the first directory of a little-endian TIFF or BigTIFF file.
void setFirstDirectoryShort(std::vector<uint8_t>* file, uint16_t tag, uint16_t value) {
    std::vector<uint8_t>& f = *file;
    const bool big = f[2] == 43;
    const size_t ifd = big ? size_t(vd_le64(&f[8])) : size_t(f[4] | f[5] << 8 | f[6] << 16 | uint32_t(f[7]) << 24);
    const uint64_t count = big ? vd_le64(&f[ifd]) : uint64_t(f[ifd] | f[ifd + 1] << 8);
    const size_t first = ifd + (big ? 8 : 2), step = big ? 20 : 12;
    for (uint64_t i = 0; i < count; ++i) {
        uint8_t* e = &f[first + size_t(i) * step];
        if ((e[0] | e[1] << 8) == tag && (e[2] | e[3] << 8) == 3) {
            e[big ? 12 : 8] = uint8_t(value);
            e[big ? 13 : 9] = uint8_t(value >> 8);
            return;
        }
    }
    ADD_FAILURE() << "no entry " << tag;
}

// Moves tile `index` of the first directory of a BigTIFF file to the file's end, changed by
// `change` on its way. The tile lists may be of LONG or LONG8 values.
void changeFirstDirectoryTile(std::vector<uint8_t>* file, uint32_t index,
                              const std::function<std::vector<uint8_t>(std::vector<uint8_t>)>& change) {
    std::vector<uint8_t>& f = *file;
    const size_t ifd = size_t(vd_le64(&f[8]));
    const uint64_t count = vd_le64(&f[ifd]);
    size_t at[2] = {0, 0}, width[2] = {0, 0};  // TileOffsets, TileByteCounts
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* e = &f[ifd + 8 + size_t(i) * 20];
        const int tag = e[0] | e[1] << 8, type = e[2] | e[3] << 8;
        if (tag != 324 && tag != 325)
            continue;
        ASSERT_TRUE(type == 4 || type == 16) << "tag " << tag;
        const int k = tag - 324;
        width[k] = type == 4 ? 4 : 8;
        at[k] = size_t(vd_le64(e + 12)) + width[k] * index;
    }
    ASSERT_TRUE(at[0] && at[1] && at[0] + 8 <= f.size() && at[1] + 8 <= f.size());
    auto get = [&](int k) {
        uint64_t v = 0;
        for (size_t b = 0; b < width[k]; ++b)
            v |= uint64_t(f[at[k] + b]) << (8 * b);
        return size_t(v);
    };
    auto put = [&](int k, uint64_t v) {
        for (size_t b = 0; b < width[k]; ++b)
            f[at[k] + b] = uint8_t(v >> (8 * b));
    };
    const size_t from = get(0), n = get(1);
    ASSERT_LE(from + n, f.size());
    const std::vector<uint8_t> tile = change({f.begin() + long(from), f.begin() + long(from + n)});
    ASSERT_FALSE(tile.empty());
    put(0, f.size());
    put(1, tile.size());
    f.insert(f.end(), tile.begin(), tile.end());
}

// Moves tile `index` of the first directory to the file's end, with its byte count grown by
// `grow` bytes: those bytes follow the tile (zeros), or with a negative `grow` the tile
// loses its last bytes.
void moveFirstTileToTheEnd(std::vector<uint8_t>* file, uint32_t index, int grow) {
    changeFirstDirectoryTile(file, index, [grow](std::vector<uint8_t> tile) {
        tile.resize(size_t(int64_t(tile.size()) + grow), 0);
        return tile;
    });
}

// Sets a SHORT or LONG entry of directory n (0: the first) of a BigTIFF file, in the
// entry's own type; a negative value as its two's complement.
void setDirectoryEntry(std::vector<uint8_t>* file, int n, uint16_t tag, int64_t value) {
    std::vector<uint8_t>& f = *file;
    size_t ifd = size_t(vd_le64(&f[8]));
    for (int d = 0; d < n; ++d)
        ifd = size_t(vd_le64(&f[ifd + 8 + size_t(vd_le64(&f[ifd])) * 20]));
    const uint64_t count = vd_le64(&f[ifd]);
    for (uint64_t i = 0; i < count; ++i) {
        uint8_t* e = &f[ifd + 8 + size_t(i) * 20];
        const int type = e[2] | e[3] << 8;
        if ((e[0] | e[1] << 8) == tag && (type == 3 || type == 4)) {
            for (int k = 0; k < (type == 3 ? 2 : 4); ++k)
                e[12 + k] = uint8_t(uint64_t(value) >> (8 * k));
            return;
        }
    }
    ADD_FAILURE() << "no entry " << tag;
}

// A tiled JPEG TIFF written by libtiff from RGB pixels: YCbCr tiles with the luma sampled
// h x v, or grey tiles (grey: one sample, the first of each pixel).
bool writeSampledJpegTiff(const fs::path& path, const std::vector<uint8_t>& rgb, int width,
                          int height, int tile, int h, int v, bool grey) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif)
        return false;
    const int samples = grey ? 1 : 3;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, uint32_t(tile));
    TIFFSetField(tif, TIFFTAG_TILELENGTH, uint32_t(tile));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_YCBCR);
    if (!grey) {
        TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, h, v);
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 85);
    std::vector<uint8_t> buffer(size_t(tile) * tile * size_t(samples));
    bool ok = true;
    for (int y = 0; y < height && ok; y += tile)
        for (int x = 0; x < width && ok; x += tile) {
            for (int r = 0; r < tile; ++r)
                for (int c = 0; c < tile; ++c) {
                    const int sy = std::min(y + r, height - 1), sx = std::min(x + c, width - 1);
                    for (int k = 0; k < samples; ++k)
                        buffer[(size_t(r) * tile + c) * size_t(samples) + size_t(k)] =
                            rgb[(size_t(sy) * width + sx) * 3 + size_t(k)];
                }
            ok = TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, uint32_t(x), uint32_t(y), 0, 0),
                                      buffer.data(), tmsize_t(buffer.size())) >= 0;
        }
    TIFFClose(tif);
    return ok;
}

class PyramidOutputsTest : public lv_test::ConversionScratch {
protected:
    PyramidOutputsTest() : ConversionScratch("lv-outs-") {}

    void SetUp() override {
        ConversionScratch::SetUp();
        global_->setLoaderThreads(2);
        global_->setEncoderThreads(2);
        global_->setUseThreads(true);
    }

    // Converts input into base (the output's extension appended) as a dropped file is
    // converted; "" when the run succeeded, else the refusal or the output's error text.
    std::string convert(const fs::path& input, int type, const fs::path& base,
                        vd_size tile = {256, 256}) {
        OpenedReaders readers;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const ReaderOutcome outcome =
            chooseReaders(input.string(), type, defaultReaderFactories(), &readers);
        std::string result;
        if (!outcome.accepted) {
            result = "refused: " + outcome.message;
        } else {
            vd_ptr<vd_lumivexer> d;
            createLumivexer(&d);
            d->setOutputOption(type);
            if (readers.info)
                d->setFileInfo(readers.info.get());
            // Output and driver set up from the job's options and the source, as a dropped
            // file's are.
            vd_ptr<vd_zoomoutput_base> output;
            createOutputForOption(type, &output);
            JobSetup job;
            job.outputType = type;
            job.tileWidth = tile.width;
            job.tileHeight = tile.height;
            job.useSourceTileSize = false;
            applyOutputTypeSetup(job, readers, d.get(), output.get());
            applyColourAndTileSetup(job, readers, output.get());
            d->setQuality(80);
            d->setMaxQuality(80);
            d->setOutputColourSpace(job.colourSpace);
            d->setTileSize({job.tileWidth, job.tileHeight});
            if (output)
                d->setOutput(output.get());
            const std::string extension = input.extension().string();
            bool ran = false;
            if (readers.tiles)
                ran = outcome.copyRawTiles
                          ? d->processRawTiles(readers.tiles.get(), 0, base.string(), extension)
                          : d->processTileLoader(readers.tiles.get(), 0, 0, base.string(),
                                                 extension);
            else if (readers.strips)
                ran = d->processStripLoader(readers.strips.get(), 0, base.string(), extension);
            vd_zoomoutput_base* out = d->getOutput();
            if (!out)
                result = "no output";
            else if (out->hasError())
                out->getErrorText(result);
            if (result.empty() && !ran)
                result = "did not run to its end";
            if (out && out->hasError() && result.empty())
                result = "failed";
        }
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        return result;
    }

    // A verify job of the pyramid, as the conversion tool runs one: every level of a tiled
    // source as the base in turn, one verify output for all runs. "" when it passes.
    std::string verify(const fs::path& pyramid) {
        OpenedReaders readers;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const ReaderOutcome outcome =
            chooseReaders(pyramid.string(), kOutputVerify, defaultReaderFactories(), &readers);
        std::string result;
        if (!outcome.accepted) {
            result = "refused: " + outcome.message;
        } else {
            vd_ptr<vd_zoomoutput_base> out;
            createOutputForOption(kOutputVerify, &out);
            vd_ptr<vd_lumivexer> d;
            createLumivexer(&d);
            d->setOutput(out.get());
            d->setMultiLayerMode(true);
            bool ran = false;
            if (readers.tiles) {
                std::vector<vd_size_pair> levels;
                readers.tiles->getLevelSizes(&levels, 0);
                ran = !levels.empty();
                for (size_t i = 0; i < levels.size(); ++i)
                    ran = d->processTileLoader(readers.tiles.get(), int(i), 0,
                                               (scratch_ / "verify").string(), "") &&
                          ran;
            } else if (readers.strips) {
                ran = d->processStripLoader(readers.strips.get(), 0,
                                            (scratch_ / "verify").string(), "");
            }
            if (out->hasError())
                out->getErrorText(result);
            if (result.empty() && (!ran || out->hasError()))
                result = "failed";
        }
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        return result;
    }

    // Every tile the output of the type holds is in the type's own format; the number of
    // tiles, 0 when the output has none.
    int expectOwnFormat(const fs::path& output, int type) {
        const int compression = compressionOf(type);
        int tiles = 0;
        if (type == kOutputLvx || type == kOutputLvxPng) {
            EXPECT_EQ(lvxTilesOf(output, compression, &tiles), "");
            // Readers built on libtiff read every JPEG tile of it.
            if (type == kOutputLvx) {
                const lv_test::LibtiffReadBack back = lv_test::readBackWithLibtiff(output.string());
                EXPECT_EQ(back.error, "");
                EXPECT_EQ(back.tiles, tiles);
            }
        } else if (type == kOutputLvp) {
            vd_ptr<vd_stream> stream;
            vd_ptr<vd_tileloader_base> lvp;
            EXPECT_EQ(openReadStream(output, &stream), kStreamOk);
            if (!stream || !createLVPTileLoader(stream.get(), &lvp))
                return 0;
            std::vector<vd_size_pair> levels;
            lvp->getLevelSizes(&levels, 0);
            for (int level = 0; level < int(levels.size()); ++level) {
                vd_size_pair grid;
                lvp->getLevelTileCounts(&grid, level, 0);
                for (int y = 0; y < grid.height; ++y)
                    for (int x = 0; x < grid.width; ++x, ++tiles) {
                        vd_ptr<vd_raw_tile> raw;
                        if (!lvp->getRawTile(x, y, level, 0, &raw) || !raw) {
                            ADD_FAILURE() << "LVP tile " << x << "," << y << "," << level;
                            return tiles;
                        }
                        EXPECT_EQ(raw->getType(), kCompressionJpeg);
                        EXPECT_TRUE(isJpeg(raw->getData(), raw->getSize()));
                    }
            }
        } else {
            const char* extension = compression == kCompressionPng ? ".png" : ".jpg";
            for (const auto& [name, bytes] : lv_test::readTree(output)) {
                if (name == "ImageProperties.xml")
                    continue;
                ++tiles;
                EXPECT_EQ(fs::path(name).extension(), extension) << name;
                EXPECT_TRUE(compression == kCompressionPng ? isPng(bytes.data(), bytes.size())
                                                           : isJpeg(bytes.data(), bytes.size()))
                    << name;
            }
        }
        return tiles;
    }

    // A 1000 x 700 YCbCr image in tiles of the size given, written by our own converter
    // through the output of the type; the file or folder.
    fs::path writeSource(const std::string& name, int type, vd_size tile) {
        vd_ptr<synthetic::TileLoader> source;
        source.attach(vd_newObject<synthetic::TileLoader>(vd_size{1000, 700}, vd_size{256, 256}));
        source->ycbcr = true;
        source->subsampling = kSubsampling420;
        vd_ptr<vd_lumivexer> d;
        createLumivexer(&d);
        d->setOutputOption(type);
        d->setQuality(80);
        d->setMaxQuality(80);
        d->setTileSize({tile.width, tile.height});
        const fs::path base = scratch_ / name;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(d->processTileLoader(source.get(), 0, 0, base.string(), ""));
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(d->getOutput()->hasError());
        return outputPath(base, type);
    }

    // A 1000 x 700 tiled JPEG TIFF made by libtiff's own tools.
    fs::path writeJpegTiff(const std::string& name = "tiled") {
        const fs::path strips = scratch_ / "strips.tif", tiled = scratch_ / (name + ".tif");
        lv_test::TiffPage page;
        page.width = 1000;
        page.height = 700;
        EXPECT_TRUE(lv_test::writeTiff(strips.string(), {page}));
        EXPECT_TRUE(lv_test::tiffcp("-c jpeg:90 -t -w 256 -l 256", strips.string(),
                                    tiled.string()));
        return tiled;
    }

    // A damaged or forged file and the run it must fail: converted to an output of the type,
    // or verified (kOutputVerify).
    struct DamagedCase {
        std::string label;
        fs::path input;
        int type;
        std::string reason;  // part of the one line the run fails with
        std::string detail = {};  // another part of it, when not empty
    };

    // The damaged and forged files, by the kind of damage.
    void addBadHuffmanCodes(std::vector<DamagedCase>* cases) {
        // A code no Huffman table holds, with the scan back in step after it and ending
        // where it should: only the code shows the damage, in the strip reader's decoding
        // of a JPEG and in a tile decoder's of a JPEG TIFF's tile.
        const std::string reason = "Corrupt JPEG data: bad Huffman code";
        lv_test::JpegSpec spec;
        spec.width = 600;
        spec.height = 400;
        spec.quality = 85;
        const std::vector<uint8_t> jpeg = lv_test::withBadHuffmanCode(lv_test::makeJpeg(spec));
        EXPECT_FALSE(jpeg.empty());
        const fs::path photo = scratch_ / "bad-code.jpg";
        lv_test::writeFile(photo, jpeg);
        cases->push_back({"JPEG with a code no table holds", photo, kOutputFolder, reason});
        cases->push_back({"JPEG with a code no table holds", photo, kOutputLvx, reason});
        // The tile decoder says only which tile it could not decode (four tiles across).
        const fs::path tiff = writeJpegTiff();
        const int tile = lv_test::putBadHuffmanCodeInATile(tiff.string());
        EXPECT_GE(tile, 0);
        cases->push_back({"JPEG TIFF with a code no table holds in a tile", tiff, kOutputFolder,
                          "Failed to decode raw tile x:" + std::to_string(tile % 4) +
                              " y:" + std::to_string(tile / 4) + " "});
    }
    void addSlideLzwAndYcbcrCases(std::vector<DamagedCase>* cases) {
        // A slide's LZW tile whose stored bytes are cut to half: the run fails at that tile
        // rather than convert its lower part as zero.
        lv_test::TiffPage page;
        page.width = 600;
        page.height = 300;
        const fs::path strips = scratch_ / "lzw-source.tif", tiled = scratch_ / "lzw-tiles.tif";
        const fs::path cut = scratch_ / "lzw-cut.svs", ycbcr = scratch_ / "rgb-as-ycbcr.tif";
        EXPECT_TRUE(lv_test::writeTiff(strips.string(), {page}));
        EXPECT_TRUE(lv_test::tiffcp("-c lzw:2 -t -w 256 -l 256", strips.string(), tiled.string()));
        EXPECT_TRUE(lv_test::copyWithTileCut(tiled.string(), cut.string(), 4));
        // Tile 4 of 3 x 2; the reader's line says why ("LZW data ends after ...").
        cases->push_back({"slide LZW tile cut short", cut, kOutputLvx,
                          "Failed to load raw tile x:1 y:1 on layer 0"});
        // LZW strips of RGB samples under a YCbCr label: refused, not read as subsampled data.
        EXPECT_TRUE(lv_test::tiffcp("-c lzw -r 16", strips.string(), ycbcr.string()));
        EXPECT_TRUE(lv_test::relabelPhotometric(ycbcr.string(), 6));
        cases->push_back({"RGB LZW strips labelled YCbCr", ycbcr, kOutputFolder,
                          ": TIFF YCbCr strip 0 holds more than the "});
    }
    void addLyingTileCases(std::vector<DamagedCase>* cases) {
        // Tiled JPEG files of 256-pixel tiles whose TileWidth says otherwise, in both
        // directions: each fails before anything is sized from the tile it declares.
        const fs::path tiled = writeJpegTiff("lying-source"), big = scratch_ / "lying-big.tif";
        EXPECT_TRUE(lv_test::tiffcp("-8 -c jpeg:90 -t -w 256 -l 256", tiled.string(),
                                    big.string()));
        const struct {
            const char* name;
            fs::path from;
        } files[] = {{"lie.tif", tiled}, {"lie.svs", tiled}, {"lie-big.tif", big}};
        for (const auto& file : files)
            for (uint16_t width : {uint16_t(65535), uint16_t(200)}) {
                std::vector<uint8_t> bytes = readFile(file.from);
                setFirstDirectoryShort(&bytes, 322, width);
                const fs::path lie = scratch_ / (std::to_string(width) + file.name);
                lv_test::writeFile(lie, bytes);
                const std::string reason =
                    std::string("Stored tiles hold 256 x 256 pixels, ") +
                    (width > 256 ? "not" : "more than") + " the " + std::to_string(width) +
                    " x 256 tile the file declares";
                for (int type : {kOutputFolder, kOutputLvx})
                    cases->push_back({lie.filename().string(), lie, type, reason});
            }
        // Our own LVX file of 256-pixel tiles claiming tiles 65535 wide: its tile index is
        // too long for the tiles it claims.
        std::vector<uint8_t> lvx = readFile(writeSource("honest", kOutputLvx, {256, 256}));
        setFirstDirectoryShort(&lvx, 322, 65535);
        const fs::path wide = scratch_ / "wide.lvx";
        lv_test::writeFile(wide, lvx);
        const std::string lvxReason =
            "the 1000 x 700 level in tiles of 65535 x 256 needs 1 x 3 tiles, but its index "
            "lists 12";
        for (int type : {kOutputFolder, kOutputLvx, kOutputVerify})
            cases->push_back({"LVX of 65535-wide tiles", wide, type, lvxReason});
        // Our own LVX file whose first base tile lost its last 16 bytes: copied into a
        // folder or another LVX file, it fails from its markers.
        std::vector<uint8_t> cutLvx = readFile(writeSource("cut-tile", kOutputLvx, {256, 256}));
        moveFirstTileToTheEnd(&cutLvx, 0, -16);
        const fs::path cutTile = scratch_ / "cut-tile.lvx";
        lv_test::writeFile(cutTile, cutLvx);
        for (int type : {kOutputFolder, kOutputLvx})
            cases->push_back({"LVX with a tile cut short", cutTile, type,
                              "Raw tile 2-0-0 (level-column-row) cannot be copied: it does not "
                              "end with its end marker"});
        // Folders whose last base tile of the first row is damaged after they were written:
        // the copying path takes it as it is stored, so it must fail it from its markers.
        const struct {
            const char* name;
            std::string reason;
        } damages[] = {{"cut", "it does not end with its end marker"},
                       {"cmyk", "its frame has 4 components, not 3"}};
        for (const auto& damage : damages) {
            const fs::path folder = writeSource(std::string("folder-") + damage.name,
                                                kOutputFolder, {256, 256});
            const fs::path tile = folder / "TileGroup0" / "2-3-0.jpg";
            std::vector<uint8_t> bytes = readFile(tile);
            if (std::string(damage.name) == "cut") {
                bytes.resize(bytes.size() / 2);
            } else {
                lv_test::JpegSpec cmyk;
                cmyk.width = 232;  // the image's last 232 columns
                cmyk.height = 256;
                cmyk.input = cmyk.stored = JCS_CMYK;
                for (int i = 0; i < 4; ++i)
                    cmyk.h[i] = cmyk.v[i] = 1;
                bytes = lv_test::makeJpeg(cmyk);
            }
            lv_test::writeFile(tile, bytes);
            cases->push_back({std::string("folder with a ") + damage.name + " base tile", folder,
                              kOutputLvx, "Raw tile 2-3-0 (level-column-row) cannot be copied: " +
                                              damage.reason});
        }
    }
    void addJpegTiffLieCases(std::vector<DamagedCase>* cases) {
        // 512 x 512 JPEG strips of 16 rows made by libtiff's own tools, YCbCr (read as
        // planes) and RGB (read through libtiff).
        lv_test::TiffPage page;
        page.width = page.height = 512;
        const fs::path source = scratch_ / "strips-source.tif";
        EXPECT_TRUE(lv_test::writeTiff(source.string(), {page}));
        const struct {
            const char* name;
            const char* tiffcp;
        } layouts[] = {{"ycbcr", "-c jpeg:90 -r 16"}, {"rgb", "-c jpeg:90:r -r 16"}};
        for (const auto& layout : layouts) {
            const fs::path strips = scratch_ / (std::string(layout.name) + "-strips.tif");
            EXPECT_TRUE(lv_test::tiffcp(layout.tiffcp, source.string(), strips.string()));
            // JPEGTables cut to 10 bytes: their quantisation table would take the strips'
            // first bytes. Refused before any output is made.
            const fs::path cut = scratch_ / (std::string(layout.name) + "-tables-cut.tif");
            fs::copy_file(strips, cut);
            EXPECT_TRUE(lv_test::setFirstDirectoryCount(cut.string(), 347, 10));
            for (int type : {kOutputFolder, kOutputLvx, kOutputLvp})
                cases->push_back({std::string(layout.name) + " JPEGTables cut short", cut, type,
                                  "TIFF JPEGTables are cut short: a marker segment at byte 2 "
                                  "runs past their 10 bytes"});
            // A width the strips' frames do not have: no strip is placed as if it had it.
            for (uint32_t width : {100000u, 2147483647u}) {
                const fs::path wide = scratch_ / (std::string(layout.name) + "-width-" +
                                                  std::to_string(width) + ".tif");
                fs::copy_file(strips, wide);
                EXPECT_TRUE(lv_test::setFirstDirectoryValue(wide.string(), 256, 4, width));
                for (int type : {kOutputFolder, kOutputLvx, kOutputLvp})
                    cases->push_back({wide.filename().string(), wide, type,
                                      "TIFF JPEG strip 0 does not fit the image: its frame is "
                                      "512x16, not the " + std::to_string(width) +
                                          "x16 strip of the file"});
            }
        }
        // A 1000 x 777 tiled 4:2:0 file whose tile 1,1 says its luma is sampled 4x1 or 1x4:
        // the tile fails, read raw or decoded, as libtiff fails it.
        page.width = 1000;
        page.height = 777;
        const fs::path big = scratch_ / "tiles-source.tif", tiled = scratch_ / "tiles.tif";
        EXPECT_TRUE(lv_test::writeTiff(big.string(), {page}));
        EXPECT_TRUE(lv_test::tiffcp("-c jpeg:90 -t -w 256 -l 256", big.string(), tiled.string()));
        for (uint8_t factors : {uint8_t(0x41), uint8_t(0x14)}) {
            const fs::path lie = scratch_ / ("tile-sampled-" + std::to_string(factors) + ".tif");
            fs::copy_file(tiled, lie);
            EXPECT_TRUE(lv_test::resampleStoredFrame(lie.string(), 5, factors));
            for (int type : {kOutputFolder, kOutputLvx})
                cases->push_back({lie.filename().string(), lie, type,
                                  "Failed to load raw tile x:1 y:1 on layer 0"});
        }
    }
    // The LVP file with its tile of that number replaced. The file keeps a tile's headers
    // apart from the rest: the new tile's go to a table block of its own.
    static void writeLvpWithTile(lv_test::LvpFile lvp, size_t number,
                                 const std::vector<uint8_t>& tile, const fs::path& path) {
        const size_t split = lv_test::frameHeaderEnd(tile);
        lvp.blocks.emplace_back(tile.begin(), tile.begin() + long(split));
        lvp.records[number].assign(tile.begin() + long(split), tile.end());
        lv_test::append32(&lvp.records[number], uint32_t(lvp.blocks.size() - 1));
        lv_test::writeFile(path, lvp.bytes());
    }
    void addCopiedTileDamageCases(std::vector<DamagedCase>* cases) {
        // Our own LVX file and folder and an LVP file, each with the first tile of its full
        // resolution damaged in one of the ways a stored tile can be, every header and end
        // marker in place: each run that would copy the tile fails naming it and why,
        // rather than write a pyramid that its own verify refuses.
        const std::vector<uint8_t> lvx = readFile(writeSource("damage-lvx", kOutputLvx, {256, 256}));
        lv_test::LvpFile lvp(1000, 700, 256);
        const std::string tile = "Raw tile 2-0-0 (level-column-row) cannot be copied: it does "
                                 "not decode (";
        for (const lv_test::TileDamage& damage : lv_test::kTileDamages) {
            const std::string name = damage.name;
            std::vector<uint8_t> bytes = lvx;
            changeFirstDirectoryTile(&bytes, 0, [&name](std::vector<uint8_t> t) {
                return lv_test::damagedTile(t, name);
            });
            const fs::path lvxFile = scratch_ / ("tile " + name + ".lvx");
            lv_test::writeFile(lvxFile, bytes);
            const std::vector<uint8_t> broken = lv_test::damagedTile(lvp.tiles[0], name);
            ASSERT_FALSE(broken.empty()) << name;
            const fs::path lvpFile = scratch_ / ("tile " + name + ".lvp");
            writeLvpWithTile(lvp, 0, broken, lvpFile);
            for (int type : {kOutputFolder, kOutputLvx, kOutputLvp}) {
                cases->push_back({"LVX tile " + name, lvxFile, type, tile, damage.reason});
                cases->push_back({"LVP tile " + name, lvpFile, type, tile, damage.reason});
            }
            const fs::path folder = writeSource("folder tile " + name, kOutputFolder, {256, 256});
            const fs::path first = folder / "TileGroup0" / "2-0-0.jpg";
            lv_test::writeFile(first, lv_test::damagedTile(readFile(first), name));
            cases->push_back({"folder tile " + name, folder, kOutputLvx, tile, damage.reason});
        }
    }
    void addTileHeaderDamageCases(std::vector<DamagedCase>* cases) {
        // The first tile of the full resolution, whose tables the outputs set their levels
        // up with and code the tiles beside it with, damaged in its header: every run that
        // would copy it fails naming it and why before anything is made. An LVP file keeps
        // a tile's header in a table block that must hold a frame of the tile's size, and a
        // folder's reader reads a tile's frame before it hands the tile on: of these
        // damages, only the zero step reaches a copy from either.
        const std::vector<uint8_t> lvx = readFile(writeSource("header-lvx", kOutputLvx, {256, 256}));
        lv_test::LvpFile lvp(1000, 700, 256);
        const std::string tile = "Raw tile 2-0-0 (level-column-row) cannot be copied: ";
        for (const lv_test::TileDamage& damage : lv_test::kHeaderDamages) {
            const std::string name = damage.name, reason = tile + damage.reason;
            std::vector<uint8_t> bytes = lvx;
            changeFirstDirectoryTile(&bytes, 0, [&name](std::vector<uint8_t> t) {
                return lv_test::damagedTile(t, name);
            });
            const fs::path lvxFile = scratch_ / ("header " + name + ".lvx");
            lv_test::writeFile(lvxFile, bytes);
            for (int type : {kOutputFolder, kOutputLvx, kOutputLvp})
                cases->push_back({"LVX tile " + name, lvxFile, type, reason});
            if (name != "zero quantisation step")
                continue;
            const std::vector<uint8_t> broken = lv_test::damagedTile(lvp.tiles[0], name);
            ASSERT_FALSE(broken.empty());
            const fs::path lvpFile = scratch_ / ("header " + name + ".lvp");
            writeLvpWithTile(lvp, 0, broken, lvpFile);
            for (int type : {kOutputFolder, kOutputLvx, kOutputLvp})
                cases->push_back({"LVP tile " + name, lvpFile, type, reason});
            const fs::path folder = writeSource("folder header " + name, kOutputFolder, {256, 256});
            const fs::path first = folder / "TileGroup0" / "2-0-0.jpg";
            lv_test::writeFile(first, lv_test::damagedTile(readFile(first), name));
            cases->push_back({"folder tile " + name, folder, kOutputLvx, reason});
        }
    }
    void addRgbCodedTileCases(std::vector<DamagedCase>* cases) {
        // The second tile of the full resolution (column 1, row 0) coded as RGB in a level
        // of YCbCr tiles, in each of the ways a JPEG says so: an Adobe segment of transform
        // 0, the same sampled as the level's 4:2:0 tiles, and components named R, G and B.
        // Each tile decodes on its own, so only its colour coding tells. A folder whose last
        // base tile of the first row was replaced by one sampled 4x1.
        const std::vector<uint8_t> lvx = readFile(writeSource("rgb-lvx", kOutputLvx, {256, 256}));
        const lv_test::LvpFile lvp(1000, 700, 256);
        const auto recoded = [](const std::vector<uint8_t>& tile, const std::string& how) {
            int width = 0, height = 0;
            const std::vector<uint8_t> pixels = lv_test::decodeJpeg(tile, JCS_RGB, &width, &height);
            lv_test::JpegSpec spec;
            spec.width = width;
            spec.height = height;
            if (how == "named R, G and B") {
                const int ids[3] = {'R', 'G', 'B'};
                std::copy(ids, ids + 3, spec.ids);
                return lv_test::makeJpeg(spec, &pixels);
            }
            spec.stored = JCS_RGB;
            spec.jfif = false;
            if (how == "RGB")
                spec.h[0] = spec.v[0] = 1;
            return lv_test::makeJpeg(spec, &pixels);
        };
        const std::string tile = "Raw tile 2-1-0 (level-column-row) cannot be copied: ";
        for (const std::string how : {"RGB", "RGB sampled 2x2 1x1 1x1", "named R, G and B"}) {
            // RGB as the library codes it by default is not sampled as the level either,
            // which its header shows first.
            const std::string reason = how == "RGB"
                                           ? "it is sampled 1x1 1x1 1x1, not 2x2 1x1 1x1 as its level"
                                           : "it is coded as RGB, not YCbCr as its level";
            std::vector<uint8_t> bytes = lvx;
            changeFirstDirectoryTile(&bytes, 1, [&](std::vector<uint8_t> t) {
                return recoded(t, how);
            });
            const fs::path lvxFile = scratch_ / ("tile " + how + ".lvx");
            lv_test::writeFile(lvxFile, bytes);
            const std::vector<uint8_t> other = recoded(lvp.tiles[1], how);
            ASSERT_FALSE(other.empty()) << how;
            const fs::path lvpFile = scratch_ / ("tile " + how + ".lvp");
            writeLvpWithTile(lvp, 1, other, lvpFile);
            for (int type : {kOutputFolder, kOutputLvx, kOutputLvp}) {
                cases->push_back({"LVX tile " + how, lvxFile, type, tile, reason});
                cases->push_back({"LVP tile " + how, lvpFile, type, tile, reason});
            }
            const fs::path folder = writeSource("folder tile " + how, kOutputFolder, {256, 256});
            const fs::path second = folder / "TileGroup0" / "2-1-0.jpg";
            lv_test::writeFile(second, recoded(readFile(second), how));
            cases->push_back({"folder tile " + how, folder, kOutputLvx, tile, reason});
        }
        const fs::path folder = writeSource("folder-sampled", kOutputFolder, {256, 256});
        lv_test::JpegSpec wide;
        wide.width = 232;  // the image's last 232 columns
        wide.height = 256;
        wide.h[0] = 4;
        wide.v[0] = 1;
        lv_test::writeFile(folder / "TileGroup0" / "2-3-0.jpg", lv_test::makeJpeg(wide));
        cases->push_back({"folder with a base tile sampled 4x1", folder, kOutputLvx,
                          "Raw tile 2-3-0", "sampled 4x1 1x1 1x1"});
    }
    void addJ2KTileCases(std::vector<DamagedCase>* cases) {
        // A JPEG 2000 slide of 256-pixel tiles whose TileLength says otherwise, in both
        // directions, and tiles whose codestreams claim 16000 x 16000 pixels: each fails
        // before anything is sized from the tile the file declares.
        const std::vector<uint8_t> slide = readFile(slide_fixtures::path("aperio_j2k.svs"));
        ASSERT_FALSE(slide.empty());
        for (uint16_t length : {uint16_t(65535), uint16_t(200)}) {
            std::vector<uint8_t> bytes = slide;
            setFirstDirectoryShort(&bytes, 323, length);
            const fs::path lie = scratch_ / ("j2k-length-" + std::to_string(length) + ".svs");
            lv_test::writeFile(lie, bytes);
            const std::string reason = std::string("Stored tiles hold 256 x 256 pixels, ") +
                                       (length > 256 ? "not" : "more than") + " the 256 x " +
                                       std::to_string(length) + " tile the file declares";
            for (int type : {kOutputFolder, kOutputLvx, kOutputLvp})
                cases->push_back({lie.filename().string(), lie, type, reason});
        }
        const fs::path claims = slide_fixtures::path("j2k_forged_frames.tif");
        for (int type : {kOutputFolder, kOutputLvx})
            cases->push_back({"JPEG 2000 tiles claiming 16000 x 16000", claims, type,
                              "Stored tiles hold 16000 x 16000 pixels, more than the 16 x 16 "
                              "tile the file declares"});
    }
    void addForgedCompressionCases(std::vector<DamagedCase>* cases) {
        // Slides and an overlapping-tile file whose first directory says LZW while its tiles
        // hold JPEG: refused for what their tiles hold, not converted to noise (and the
        // overlapping-tile file not to its grid of whole tiles) nor passed by a verify job.
        const std::string reason =
            "TIFF YCbCr tile 0 does not decode as the LZW data its Compression states";
        for (const char* name : {"iscan_lzw_label.tif", "aperio_bigtiff_be_lzw_label.tif",
                                 "trestle_lzw_label.tif"})
            for (int type : {kOutputFolder, kOutputLvx, kOutputLvp, kOutputVerify})
                cases->push_back({name, slide_fixtures::path(std::string("forged/") + name),
                                  type, reason});
        // JPEG tiles under a Compression of none: libtiff gives each tile the bytes its
        // samples need, which run into the next tile; refused rather than read as noise.
        const fs::path none = writeJpegTiff("jpeg-labelled-none");
        EXPECT_TRUE(lv_test::setFirstDirectoryValue(none.string(), 259, 3, 1));
        for (int type : {kOutputFolder, kOutputLvx, kOutputLvp, kOutputVerify})
            cases->push_back({"JPEG tiles labelled uncompressed", none, type,
                              "TIFF uncompressed tile 0 can't hold its 98304 bytes: tile 1 "
                              "starts "});
        // Named .svs, the file is the slide reader's alone, and its reason is the job's.
        const fs::path svs = scratch_ / "iscan_lzw_label.svs";
        fs::copy_file(slide_fixtures::path("forged/iscan_lzw_label.tif"), svs);
        for (int type : {kOutputFolder, kOutputLvx})
            cases->push_back({"iscan_lzw_label.svs", svs, type,
                              "Cannot convert " + svs.string() +
                                  ": YCbCr tiles of compression 5 can't be decoded."});
    }
    void addForgedLevelCases(std::vector<DamagedCase>* cases) {
        // An overlapping-tile file whose height is 2147483647 though its offsets list
        // 8 x 2 tiles: refused before any output is sized from that height.
        const fs::path tall = trestle_fixtures::trestlePath("f_height_beyond_tiles.tif");
        for (int type : {kOutputFolder, kOutputLvx, kOutputLvp})
            cases->push_back({"overlapping tiles, height beyond them", tall, type,
                              "the tile offsets and byte counts list 16 tiles, fewer than the "
                              "8 x 8388608 tiles of a 2048 x 2147483647 image"});
        // A 1000 x 700 LVX file in 256-pixel tiles as they were written before their edge
        // tiles became whole, claiming one more column or row of pixels than its tiles hold:
        // the grid is unchanged, the cut edge tiles tell. (Whole edge tiles hold pixels
        // past any edge: a file of them claiming one more is read as it says.)
        const fs::path cut = scratch_ / "forged-levels-cut.lvx";
        const std::string make = std::string("/usr/bin/python3 '") + LV_SOURCE_DIR +
                                 "/tools/make_cut_edge_lvx.py' '" + cut.string() +
                                 "' --size 1000x700 --tile 256 > /dev/null";
        ASSERT_EQ(std::system(make.c_str()), 0);
        const std::vector<uint8_t> honest = readFile(cut);
        // A level that is not half the one above it is refused as well.
        const struct {
            const char* name;
            int directory;
            uint16_t tag;
            uint32_t value;
            const char* reason;
        } lies[] = {
            {"one pixel wider", 0, 256, 1001,
             "the last tile of the 1001 x 700 level holds 232 x 188 pixels, not the 233 x 188 "
             "its size leaves for it"},
            {"one pixel taller", 0, 257, 701,
             "the last tile of the 1000 x 701 level holds 232 x 188 pixels, not the 232 x 189 "
             "its size leaves for it"},
            {"second level narrower", 1, 256, 499,
             "a 499 x 350 level follows the 1000 x 700 level, whose half is 500 x 350"},
        };
        for (const auto& lie : lies) {
            std::vector<uint8_t> bytes = honest;
            setDirectoryEntry(&bytes, lie.directory, lie.tag, lie.value);
            const fs::path source = scratch_ / (std::string("forged-") + lie.name + ".lvx");
            lv_test::writeFile(source, bytes);
            for (int type : {kOutputFolder, kOutputLvx, kOutputVerify})
                cases->push_back({std::string("LVX ") + lie.name, source, type, lie.reason});
        }
    }
    void addUnreadableLevelCases(std::vector<DamagedCase>* cases) {
        // Our own 1000 x 700 LVX files (levels 1000 x 700, 500 x 350 and 250 x 175 in tiles
        // of 256), JPEG and PNG, with a level's size or tile size forged so that the level
        // can't be read: refused, naming the level, rather than converted with the next level
        // in its place or the smallest one made anew.
        const struct {
            const char* name;
            int directory;
            uint16_t tag;
            int64_t value;
            const char* reason;
        } lies[] = {
            {"base width 0", 0, 256, 0,
             "level 0 of the pyramid (directory 0) can't be read: its directory declares 0 x "
             "700 pixels in tiles of 256 x 256"},
            {"base height 4294967295", 0, 257, 0xFFFFFFFF,
             "level 0 of the pyramid (directory 0) can't be read: its directory declares 1000 x "
             "4294967295 pixels in tiles of 256 x 256"},
            {"smallest width 0", 2, 256, 0,
             "level 2 of the pyramid (directory 2) can't be read: its directory declares 0 x "
             "175 pixels in tiles of 256 x 256"},
            {"smallest width -256", 2, 256, -256,
             "level 2 of the pyramid (directory 2) can't be read: its directory declares "
             "4294967040 x 175 pixels in tiles of 256 x 256"},
            {"level 1 tile width 0", 1, 322, 0,
             "level 1 of the pyramid (directory 1) can't be read: its tiles are declared 0 x "
             "256 pixels"},
            {"smallest tile height -256", 2, 323, -256,
             "the 250 x 175 level is in tiles of 256 x 65280, the level above it in tiles of "
             "256 x 256"},
        };
        for (int format : {kOutputLvx, kOutputLvxPng}) {
            const std::string kind = format == kOutputLvx ? "JPEG" : "PNG";
            const std::vector<uint8_t> honest =
                readFile(writeSource("unreadable-" + kind, format, {256, 256}));
            for (const auto& lie : lies) {
                std::vector<uint8_t> bytes = honest;
                setDirectoryEntry(&bytes, lie.directory, lie.tag, lie.value);
                const fs::path source = scratch_ / ("unreadable " + kind + " " + lie.name + ".lvx");
                lv_test::writeFile(source, bytes);
                for (int type : {kOutputFolder, kOutputLvx, kOutputVerify})
                    cases->push_back({kind + " LVX " + lie.name, source, type, lie.reason});
            }
        }
        // Slides of two scanners' flavours and of Aperio's with a level forged (the fixture
        // maker's), under the names a slide is dropped with: each is refused by the slide
        // reader naming the level, and no other reader takes it instead.
        const struct {
            const char* fixture;
            const char* as;
            const char* reason;
        } slides[] = {
            {"unreadable_ventana_width0.tif", "ventana.tif",
             "level 0 of the pyramid (directory 1) can't be read: its directory declares 0 x 512 "
             "pixels"},
            {"unreadable_ventana_width0.tif", "ventana.svs",
             "level 0 of the pyramid (directory 1) can't be read"},
            {"unreadable_ndpi_lzw.ndpi", "ndpi-lzw.svs",
             "level 0 of the pyramid (directory 0) can't be read: its compression is 5, not the "
             "JPEG of every NDPI level"},
            {"unreadable_ndpi_j2k.ndpi", "ndpi-j2k.tif",
             "level 0 of the pyramid (directory 0) can't be read: its compression is 33005"},
            {"unreadable_j2k_width_max.svs", "j2k.svs",
             "level 0 of the pyramid (directory 0) can't be read: its directory declares "
             "4294967295 x 384 pixels"},
            {"unreadable_aperio_width1.svs", "aperio.svs",
             "level 0 of the pyramid (directory 0) can't be read: the 1 x 760 level in tiles of "
             "256 x 256 needs 1 x 3 tiles, but its index lists 12"},
        };
        for (const auto& slide : slides) {
            const fs::path source = scratch_ / (std::string("unreadable-") + slide.as);
            lv_test::writeFile(source, readFile(slide_fixtures::path(slide.fixture)));
            for (int type : {kOutputFolder, kOutputLvx})
                cases->push_back({slide.as, source, type, slide.reason});
        }
    }
};

const int kOutputTypes[] = {kOutputFolder, kOutputFolderPng, kOutputLvx, kOutputLvxPng,
                            kOutputLvp};

// A run that did not convert was refused or failed with its reason, and left nothing that
// could pass for a pyramid: no file, and no folder with its properties file.
void expectNothingLeft(const std::string& result, const fs::path& output) {
    EXPECT_NE(result, "");
    EXPECT_NE(result, "failed");
    EXPECT_FALSE(fs::is_regular_file(output)) << output;
    EXPECT_FALSE(fs::exists(output / "ImageProperties.xml")) << output;
}

TEST_F(PyramidOutputsTest, EveryOutputHoldsItsOwnTilesWhateverTheJpegSource) {
    lv_test::LvpFile lvp(1000, 700, 256);
    const fs::path lvpFile = scratch_ / "source.lvp";
    lv_test::writeFile(lvpFile, lvp.bytes());
    const struct {
        const char* name;
        fs::path path;
    } sources[] = {
        {"tiled JPEG TIFF", writeJpegTiff()},
        {"LVP", lvpFile},
        {"folder", writeSource("folder", kOutputFolder, {256, 256})},
    };
    for (const auto& source : sources)
        for (int type : kOutputTypes) {
            SCOPED_TRACE(std::string(source.name) + " to type " + std::to_string(type));
            const fs::path base = scratch_ / (std::string("out-") + std::to_string(type) + "-" +
                                              source.path.stem().string());
            const fs::path output = outputPath(base, type);
            const std::string result = convert(source.path, type, base);
            if (!result.empty()) {
                // Only the LVP output of a source without strips, and a folder into a
                // folder, are refused; everything else converts.
                EXPECT_TRUE(type == kOutputLvp ||
                            (type == kOutputFolder && std::string(source.name) == "folder"))
                    << result;
                expectNothingLeft(result, output);
                continue;
            }
            // 4 x 3 + 2 x 2 + 1 tiles of 256.
            EXPECT_EQ(expectOwnFormat(output, type), 17);
            if (type != kOutputFolderPng) {
                EXPECT_EQ(verify(output), "");
            }
        }
}

TEST_F(PyramidOutputsTest, TilesWithFillAfterTheirEndMarkerAreWholeAndCopied) {
    // Writers round tile sizes up and fill after the end marker: such tiles are whole. Our
    // own folder with 16 zeros after every tile, and with one zero after one tile; our own
    // LVX file whose first base tile is followed by 16 zeros its byte count includes.
    const fs::path padded = writeSource("padded", kOutputFolder, {256, 256});
    for (const auto& [name, bytes] : lv_test::readTree(padded)) {
        if (name == "ImageProperties.xml")
            continue;
        std::vector<uint8_t> filled = bytes;
        filled.resize(filled.size() + 16, 0);
        lv_test::writeFile(padded / name, filled);
    }
    const fs::path oneZero = writeSource("one-zero", kOutputFolder, {256, 256});
    const fs::path zeroTile = oneZero / "TileGroup0" / "2-3-0.jpg";
    std::vector<uint8_t> tile = readFile(zeroTile);
    tile.push_back(0);
    lv_test::writeFile(zeroTile, tile);
    std::vector<uint8_t> lvx = readFile(writeSource("lvx-padded", kOutputLvx, {256, 256}));
    moveFirstTileToTheEnd(&lvx, 0, 16);
    const fs::path paddedLvx = scratch_ / "padded.lvx";
    lv_test::writeFile(paddedLvx, lvx);

    const struct {
        const char* name;
        fs::path path;
    } sources[] = {{"folder, 16 zeros after every tile", padded},
                   {"folder, a zero after one tile", oneZero},
                   {"LVX, 16 zeros after a tile", paddedLvx}};
    for (const auto& source : sources) {
        SCOPED_TRACE(source.name);
        EXPECT_EQ(verify(source.path), "");
        for (int type : kOutputTypes) {
            SCOPED_TRACE("type " + std::to_string(type));
            const fs::path base =
                scratch_ / ("out-" + std::to_string(type) + "-" + source.path.stem().string());
            const fs::path output = outputPath(base, type);
            const std::string result = convert(source.path, type, base);
            if (!result.empty() && source.path != paddedLvx) {
                // A folder is not made into a folder or an LVP file.
                EXPECT_TRUE(type == kOutputLvp || type == kOutputFolder) << result;
                expectNothingLeft(result, output);
                continue;
            }
            EXPECT_EQ(result, "");
            EXPECT_EQ(expectOwnFormat(output, type), 17);
            if (type != kOutputFolderPng) {
                EXPECT_EQ(verify(output), "");
            }
        }
    }
}

TEST_F(PyramidOutputsTest, ByteEditsInCopiedTilesNeverGiveAnOutputItsVerifyRefuses) {
    // A few bytes of one tile's entropy-coded data set at random (seeded), in our own LVX
    // file and folder and an LVP file: a copying run either fails with its reason, leaving
    // nothing, or writes an output whose verify passes.
    const std::vector<uint8_t> lvx = readFile(writeSource("edits-lvx", kOutputLvx, {256, 256}));
    const lv_test::LvpFile lvp(1000, 700, 256);
    std::mt19937 random(62);
    auto edit = [&random](std::vector<uint8_t> tile) {
        const auto [start, end] = lv_test::scanDataOf(tile);
        EXPECT_LT(start, end);
        for (uint32_t n = 1 + random() % 3; n > 0 && start < end; --n)
            tile[start + random() % (end - start)] = uint8_t(random());
        return tile;
    };
    int copies = 0, failures = 0;
    for (int seed = 0; seed < 12; ++seed) {
        std::vector<uint8_t> bytes = lvx;
        changeFirstDirectoryTile(&bytes, random() % 12, edit);
        const fs::path lvxFile = scratch_ / ("edits-" + std::to_string(seed) + ".lvx");
        lv_test::writeFile(lvxFile, bytes);
        lv_test::LvpFile editedLvp = lvp;
        const size_t k = random() % lvp.tiles.size();
        const std::vector<uint8_t> edited = edit(lvp.tiles[k]);
        const size_t split = lv_test::frameHeaderEnd(edited);
        std::vector<uint8_t>& record = editedLvp.records[k];
        const std::vector<uint8_t> block(record.end() - 4, record.end());
        record.assign(edited.begin() + long(split), edited.end());
        record.insert(record.end(), block.begin(), block.end());
        const fs::path lvpFile = scratch_ / ("edits-" + std::to_string(seed) + ".lvp");
        lv_test::writeFile(lvpFile, editedLvp.bytes());
        const fs::path folder =
            writeSource("edits-folder-" + std::to_string(seed), kOutputFolder, {256, 256});
        const fs::path tile = folder / "TileGroup0" /
                              ("2-" + std::to_string(random() % 4) + "-" +
                               std::to_string(random() % 3) + ".jpg");
        lv_test::writeFile(tile, edit(readFile(tile)));
        const struct {
            fs::path input;
            std::vector<int> types;
        } runs[] = {{lvxFile, {kOutputFolder, kOutputLvx, kOutputLvp}},
                    {lvpFile, {kOutputFolder, kOutputLvx, kOutputLvp}},
                    {folder, {kOutputLvx}}};
        for (const auto& run : runs)
            for (int type : run.types) {
                SCOPED_TRACE(run.input.filename().string() + " to type " + std::to_string(type));
                const fs::path base = scratch_ / ("edited-" + run.input.filename().string() +
                                                  "-" + std::to_string(type));
                const std::string result = convert(run.input, type, base);
                if (result.empty()) {
                    ++copies;
                    EXPECT_EQ(verify(outputPath(base, type)), "");
                } else {
                    ++failures;
                    expectNothingLeft(result, outputPath(base, type));
                }
            }
    }
    // Edits that change only coefficients copy; most break the data.
    EXPECT_GT(failures, 0);
    EXPECT_GT(copies + failures, 80);
}

TEST_F(PyramidOutputsTest, WholeTilesOfEveryKindAreCopiedAsStored) {
    // Our own folder with every tile encoded again in one way of JPEG coding the decoder
    // reads: each is copied into an LVX file byte for byte where the file can declare the
    // tiles' coding (YCbCr, luma sampled in one of the four ways, chroma 1 x 1), else made
    // again from the decoded pixels; libtiff reads every tile of that file, and the file
    // converts to a folder, an LVX and an LVP file; every output verifies.
    const struct {
        const char* name;
        lv_test::JpegSpec spec;
        bool copied;
    } kinds[] = {
        {"restart markers", [] { lv_test::JpegSpec s; s.restartInterval = 3; return s; }(), true},
        {"restart every MCU", [] { lv_test::JpegSpec s; s.restartInterval = 1; return s; }(), true},
        {"optimised tables", [] { lv_test::JpegSpec s; s.optimize = true; return s; }(), true},
        // Made sequential on its coefficients: JPEG tiles in TIFF are sequential.
        {"progressive", [] { lv_test::JpegSpec s; s.progressive = true; return s; }(), false},
        {"arithmetic", [] { lv_test::JpegSpec s; s.arithmetic = true; return s; }(), true},
        {"4:4:4", [] { lv_test::JpegSpec s; s.h[0] = s.v[0] = 1; return s; }(), true},
        {"4:2:2", [] { lv_test::JpegSpec s; s.v[0] = 1; return s; }(), true},
        {"4:4:0", [] { lv_test::JpegSpec s; s.h[0] = 1; return s; }(), true},
        {"grey", [] { lv_test::JpegSpec s; s.input = s.stored = JCS_GRAYSCALE; return s; }(), false},
        {"4:1:1", [] { lv_test::JpegSpec s; s.h[0] = 4; s.v[0] = 1; return s; }(), false},
        // Sampled so that their Y, Cb and Cr planes do not fit together as a YCbCr tile's:
        // the folder is read as pixels.
        {"2x2 2x1 1x1", [] { lv_test::JpegSpec s; s.h[1] = 2; return s; }(), false},
        {"1x1 2x2 2x2",
         [] { lv_test::JpegSpec s; s.h[0] = s.v[0] = 1; s.h[1] = s.v[1] = s.h[2] = s.v[2] = 2; return s; }(),
         false},
        {"2x1 1x2 1x1", [] { lv_test::JpegSpec s; s.v[0] = 1; s.v[1] = 2; return s; }(), false},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const fs::path folder = writeSource(std::string("kind ") + kind.name, kOutputFolder,
                                            {256, 256});
        std::vector<uint8_t> first;
        for (const auto& [name, bytes] : lv_test::readTree(folder)) {
            if (name == "ImageProperties.xml")
                continue;
            int width = 0, height = 0;
            const J_COLOR_SPACE space = kind.spec.input;
            const std::vector<uint8_t> pixels = lv_test::decodeJpeg(bytes, space, &width, &height);
            lv_test::JpegSpec spec = kind.spec;
            spec.width = width;
            spec.height = height;
            std::vector<uint8_t> tile = lv_test::makeJpeg(spec, &pixels);
            ASSERT_FALSE(tile.empty());
            if (name == "TileGroup0/2-0-0.jpg") {
                first = tile;  // copied without the fill after its end marker
                tile.insert(tile.end(), 7, 0);
            }
            lv_test::writeFile(folder / name, tile);
        }
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(verify(folder), "");
        const fs::path copy = scratch_ / (std::string("copy ") + kind.name);
        ASSERT_EQ(convert(folder, kOutputLvx, copy), "");
        const std::vector<uint8_t> lvx = readFile(outputPath(copy, kOutputLvx));
        EXPECT_EQ(std::search(lvx.begin(), lvx.end(), first.begin(), first.end()) != lvx.end(),
                  kind.copied);
        const lv_test::LibtiffReadBack back =
            lv_test::readBackWithLibtiff(outputPath(copy, kOutputLvx).string());
        EXPECT_EQ(back.error, "");
        EXPECT_EQ(back.directories, 3);
        EXPECT_EQ(verify(outputPath(copy, kOutputLvx)), "");
        for (int type : {kOutputFolder, kOutputLvx, kOutputLvp}) {
            SCOPED_TRACE("type " + std::to_string(type));
            const fs::path base = scratch_ / (std::string("again ") + kind.name + " " +
                                              std::to_string(type));
            const std::string result = convert(outputPath(copy, kOutputLvx), type, base);
            // The LVP output encodes tiles it cannot keep as they are with the level's
            // tables, which an arithmetic-coded source does not carry.
            if (kind.spec.arithmetic && type == kOutputLvp) {
                expectNothingLeft(result, outputPath(base, type));
                continue;
            }
            EXPECT_EQ(result, "");
            EXPECT_EQ(verify(outputPath(base, type)), "");
        }
    }
}

TEST_F(PyramidOutputsTest, EveryPathToAnLvxDeclaresHowItsTilesAreCoded) {
    // A picture coded in each sampling, and each way to an LVX file: the picture decoded;
    // the tiles of the folder, the LVX and the LVP file made of it copied; a tiled JPEG TIFF
    // of it whose 256-pixel tiles are copied into the base level, and whose 128-pixel tiles
    // are merged on their coefficients. libtiff reads every tile of every level of each LVX
    // file, and its full resolution shows the source as libjpeg or libtiff decode it.
    const int width = 1000, height = 700;
    const std::vector<uint8_t> rgb = lv_test::testPixels(width, height, 3);
    const struct {
        const char* name;
        int h[3], v[3];
        bool grey;
        bool tiff;  // a TIFF can say so
    } samplings[] = {
        {"4:2:0", {2, 1, 1}, {2, 1, 1}, false, true},
        {"4:4:4", {1, 1, 1}, {1, 1, 1}, false, true},
        {"4:2:2", {2, 1, 1}, {1, 1, 1}, false, true},
        {"4:4:0", {1, 1, 1}, {2, 1, 1}, false, true},
        {"4:1:1", {4, 1, 1}, {1, 1, 1}, false, true},
        {"grey", {1, 1, 1}, {1, 1, 1}, true, true},
        {"2x2 2x1 1x1", {2, 2, 1}, {2, 1, 1}, false, false},
        {"1x1 2x2 2x2", {1, 2, 2}, {1, 2, 2}, false, false},
    };
    for (const auto& sampling : samplings) {
        SCOPED_TRACE(sampling.name);
        const std::string name = sampling.name;
        lv_test::JpegSpec spec;
        spec.width = width;
        spec.height = height;
        spec.quality = 90;
        for (int c = 0; c < 3; ++c) {
            spec.h[c] = sampling.h[c];
            spec.v[c] = sampling.v[c];
        }
        std::vector<uint8_t> pixels = rgb;
        if (sampling.grey) {
            spec.input = spec.stored = JCS_GRAYSCALE;
            pixels.clear();
            for (size_t i = 0; i < rgb.size(); i += 3)
                pixels.push_back(rgb[i]);
        }
        const fs::path picture = scratch_ / (name + ".jpg");
        const std::vector<uint8_t> coded = lv_test::makeJpeg(spec, &pixels);
        lv_test::writeFile(picture, coded);
        const std::vector<uint8_t> decoded = lv_test::decodeJpeg(coded, JCS_RGB);
        struct Source {
            std::string what;
            fs::path path;
            std::vector<uint8_t> shows;
        };
        std::vector<Source> sources = {{"the picture", picture, decoded}};
        for (int type : {kOutputFolder, kOutputLvx, kOutputLvp}) {
            const fs::path base = scratch_ / (name + " made " + std::to_string(type));
            ASSERT_EQ(convert(picture, type, base), "");
            sources.push_back(
                {"its output of type " + std::to_string(type), outputPath(base, type), decoded});
        }
        if (sampling.tiff)
            for (int tile : {256, 128}) {
                const fs::path tiff = scratch_ / (name + " tiled " + std::to_string(tile) + ".tif");
                ASSERT_TRUE(writeSampledJpegTiff(tiff, rgb, width, height, tile, sampling.h[0],
                                                 sampling.v[0], sampling.grey));
                const lv_test::LibtiffReadBack source = lv_test::readBackWithLibtiff(tiff.string());
                ASSERT_EQ(source.error, "");
                sources.push_back(
                    {"a TIFF of " + std::to_string(tile) + "-pixel tiles", tiff, source.rgb});
            }
        for (const auto& [what, source, shows] : sources) {
            SCOPED_TRACE(what);
            const fs::path base = scratch_ / (name + " " + what);
            ASSERT_EQ(convert(source, kOutputLvx, base), "");
            const lv_test::LibtiffReadBack back =
                lv_test::readBackWithLibtiff(outputPath(base, kOutputLvx).string());
            EXPECT_EQ(back.error, "");
            EXPECT_EQ(back.directories, 3);
            EXPECT_EQ(back.tiles, 4 * 3 + 2 * 2 + 1);
            // Coded again at 80, its chroma resampled where the file keeps another sampling:
            // close, where misplaced planes or colours would be far off.
            EXPECT_LT(meanDifference(back.rgb, shows), 10.0);
        }
    }
}

TEST_F(PyramidOutputsTest, LvxTileSidesAreMultiplesOfSixteen) {
    // Folders of 129- and 255-pixel tiles to an LVX file with the source's tile size kept
    // (as the window keeps it), and a tiled TIFF with 129 asked: the LVX file takes the next
    // multiple of 16, libtiff reads it without a warning, and it verifies. The TIFF's picture
    // shows through; the folders' synthetic pattern does not survive being coded again, and
    // the tool's test checks their picture on a photograph.
    const fs::path tiff = writeJpegTiff();
    const struct {
        const char* name;
        fs::path source;
        vd_size asked;  // 0 x 0: the source's
        int side;
        std::vector<uint8_t> shows;  // empty: not compared
    } cases[] = {
        {"folder 129", writeSource("folder 129", kOutputFolder, {129, 129}), {0, 0}, 144, {}},
        {"folder 255", writeSource("folder 255", kOutputFolder, {255, 255}), {0, 0}, 256, {}},
        {"tiled TIFF", tiff, {129, 129}, 144, lv_test::readBackWithLibtiff(tiff.string()).rgb},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path base = scratch_ / (std::string("lvx of ") + c.name);
        ASSERT_EQ(convert(c.source, kOutputLvx, base, c.asked), "");
        const lv_test::LibtiffReadBack back =
            lv_test::readBackWithLibtiff(outputPath(base, kOutputLvx).string());
        EXPECT_EQ(back.error, "");
        EXPECT_EQ(back.tileWidth, c.side);
        EXPECT_EQ(back.tileHeight, c.side);
        if (!c.shows.empty())
            EXPECT_LT(meanDifference(back.rgb, c.shows), 4.0);
        EXPECT_EQ(verify(outputPath(base, kOutputLvx)), "");
    }
}

TEST_F(PyramidOutputsTest, AFolderOfRgbCodedTilesIsDecodedIntoAnLvx) {
    // Every tile of our folder coded again as RGB: the folder verifies, and the LVX file,
    // whose levels are declared YCbCr, holds tiles made again from the decoded pixels
    // instead of the RGB ones, which readers would decode in false colours.
    const fs::path folder = writeSource("all rgb", kOutputFolder, {256, 256});
    std::vector<uint8_t> first;
    for (const auto& [name, bytes] : lv_test::readTree(folder)) {
        if (name == "ImageProperties.xml")
            continue;
        lv_test::JpegSpec spec;
        const std::vector<uint8_t> pixels =
            lv_test::decodeJpeg(bytes, JCS_RGB, &spec.width, &spec.height);
        spec.stored = JCS_RGB;
        spec.jfif = false;
        spec.h[0] = spec.v[0] = 1;
        const std::vector<uint8_t> tile = lv_test::makeJpeg(spec, &pixels);
        ASSERT_FALSE(tile.empty());
        if (name == "TileGroup0/2-0-0.jpg")
            first = tile;
        lv_test::writeFile(folder / name, tile);
    }
    EXPECT_EQ(verify(folder), "");
    const fs::path copy = scratch_ / "all rgb copy";
    ASSERT_EQ(convert(folder, kOutputLvx, copy), "");
    const std::vector<uint8_t> lvx = readFile(outputPath(copy, kOutputLvx));
    EXPECT_EQ(std::search(lvx.begin(), lvx.end(), first.begin(), first.end()), lvx.end());
    const std::string adobe = "Adobe";
    EXPECT_EQ(std::search(lvx.begin(), lvx.end(), adobe.begin(), adobe.end()), lvx.end());
    EXPECT_EQ(verify(outputPath(copy, kOutputLvx)), "");
}

TEST_F(PyramidOutputsTest, TilesTwiceTheSourceTileAreMadeFromMergedQuads) {
    // The raw loaders merge each quad of the file's 256-pixel tiles into one 512-pixel frame
    // before decoding it: such frames belong to the run, not to a forged file.
    const fs::path source = writeJpegTiff();
    for (int type : {kOutputFolder, kOutputLvx}) {
        SCOPED_TRACE("type " + std::to_string(type));
        const fs::path base = scratch_ / ("out512-" + std::to_string(type));
        const fs::path output = outputPath(base, type);
        EXPECT_EQ(convert(source, type, base, {512, 512}), "");
        // 2 x 2 + 1 tiles of 512.
        EXPECT_EQ(expectOwnFormat(output, type), 5);
        EXPECT_EQ(verify(output), "");
    }
}

TEST_F(PyramidOutputsTest, SourcesOfTilesThatAreNotSquareConvertOrAreRefused) {
    for (vd_size tile : {vd_size{256, 128}, vd_size{128, 256}, vd_size{512, 256}}) {
        const std::string shape = std::to_string(tile.width) + "x" + std::to_string(tile.height);
        const fs::path source = writeSource("source" + shape, kOutputLvx, tile);
        for (int type : kOutputTypes) {
            SCOPED_TRACE(shape + " tiles to type " + std::to_string(type));
            const fs::path base = scratch_ / ("out-" + std::to_string(type) + "-" + shape);
            const fs::path output = outputPath(base, type);
            const std::string result = convert(source, type, base);
            EXPECT_EQ(result, "");
            if (!result.empty()) {
                expectNothingLeft(result, output);
                continue;
            }
            EXPECT_EQ(expectOwnFormat(output, type), 17);
            if (type != kOutputFolderPng) {
                EXPECT_EQ(verify(output), "");
            }
        }
    }
}

TEST_F(PyramidOutputsTest, AnLvxFileWhoseTileSizeLiesFailsWithItsReason) {
    const std::vector<uint8_t> honest = readFile(writeSource("honest", kOutputLvx, {256, 256}));
    const struct {
        const char* name;
        uint16_t tag, value;
    } lies[] = {{"width16", 322, 16}, {"width1", 322, 1}, {"length16", 323, 16}};
    for (const auto& lie : lies) {
        std::vector<uint8_t> bytes = honest;
        setFirstDirectoryShort(&bytes, lie.tag, lie.value);
        const fs::path source = scratch_ / (std::string(lie.name) + ".lvx");
        lv_test::writeFile(source, bytes);
        for (int type : kOutputTypes) {
            SCOPED_TRACE(std::string(lie.name) + " to type " + std::to_string(type));
            const fs::path base = scratch_ / ("out-" + std::to_string(type) + "-" + lie.name);
            const std::string result = convert(source, type, base);
            // Refused at once (a tile grid its index does not hold, or tiles larger than it
            // declares), or by the reader at the first tile it will not take.
            EXPECT_TRUE(result.find("tiles, but its index lists 12") != std::string::npos ||
                        result.find("Stored tiles hold 256 x 256 pixels, more than the") !=
                            std::string::npos ||
                        result.find("Failed to load raw tile") != std::string::npos)
                << result;
            expectNothingLeft(result, outputPath(base, type));
        }
    }
}

// A slide that fits one tile makes an LVX file of one directory. It opens again like any
// other: it verifies, and the folder made from it is the folder made from the slide.
TEST_F(PyramidOutputsTest, AnLvxOfASlideThatFitsOneTileVerifiesAndConverts) {
    const struct {
        const char* fixture;
        const char* as;
    } slides[] = {
        {"uncompressed.tif", "uncompressed.svs"},  // 200 x 150 RGB
        {"grey16_le.tif", "grey16.tif"},           // 100 x 80, 16-bit grey
        {"ndpi_422.ndpi", "ndpi.tif"},             // 256 x 136 NDPI
    };
    for (const auto& slide : slides) {
        const fs::path source = scratch_ / slide.as;
        lv_test::writeFile(source, readFile(slide_fixtures::path(slide.fixture)));
        const fs::path direct = scratch_ / (std::string("direct-") + slide.as);
        ASSERT_EQ(convert(source, kOutputFolder, direct), "") << slide.as;
        for (int type : {kOutputLvx, kOutputLvxPng}) {
            SCOPED_TRACE(std::string(slide.as) + " to type " + std::to_string(type));
            const std::string name = std::to_string(type) + "-" + slide.as;
            const fs::path lvx = outputPath(scratch_ / name, type);
            ASSERT_EQ(convert(source, type, scratch_ / name), "");
            int tiles = 0;
            EXPECT_EQ(lvxTilesOf(lvx, compressionOf(type), &tiles), "");
            EXPECT_EQ(tiles, 1);
            EXPECT_EQ(verify(lvx), "");
            const fs::path folder = scratch_ / ("folder-" + name);
            ASSERT_EQ(convert(lvx, kOutputFolder, folder), "");
            EXPECT_EQ(lv_test::readTree(folder), lv_test::readTree(direct));
        }
    }
}

TEST_F(PyramidOutputsTest, AHeaderlessFileFarShorterThanItsNameFailsAtOnce) {
    const fs::path input = scratch_ / "x_3x999999999x999999999.bin";
    lv_test::writeFile(input, std::vector<uint8_t>(183 * 1024, 128));
    for (int type : kOutputTypes) {
        SCOPED_TRACE("type " + std::to_string(type));
        const fs::path base = scratch_ / ("out-" + std::to_string(type));
        const std::string result = convert(input, type, base);
        EXPECT_NE(result.find("Raw RGB file is shorter than one row of 999999999 pixels"),
                  std::string::npos)
            << result;
        expectNothingLeft(result, outputPath(base, type));
    }
}

TEST_F(PyramidOutputsTest, AFolderWhoseSizeNeedsOtherTileCountsIsRefused) {
    const fs::path folder = writeSource("folder", kOutputFolder, {256, 256});
    const std::string properties =
        "<IMAGE_PROPERTIES WIDTH=\"2000000000\" HEIGHT=\"2000000000\" NUMTILES=\"17\" "
        "TILESIZE=\"256\" />";
    lv_test::writeFile(folder / "ImageProperties.xml",
                       std::vector<uint8_t>(properties.begin(), properties.end()));
    EXPECT_EQ(verify(folder).rfind("refused: ", 0), 0u);
    const fs::path base = scratch_ / "copy";
    const std::string result = convert(folder, kOutputLvx, base);
    EXPECT_EQ(result.rfind("refused: ", 0), 0u) << result;
    EXPECT_FALSE(fs::exists(outputPath(base, kOutputLvx)));
}

// Each damaged or forged file fails its run with its reason and leaves nothing under the
// output's name.
TEST_F(PyramidOutputsTest, DamagedAndForgedFilesFailWithTheirReasonAndLeaveNothing) {
    std::vector<DamagedCase> cases;
    addBadHuffmanCodes(&cases);
    addSlideLzwAndYcbcrCases(&cases);
    addLyingTileCases(&cases);
    addForgedLevelCases(&cases);
    addJ2KTileCases(&cases);
    addUnreadableLevelCases(&cases);
    addForgedCompressionCases(&cases);
    addJpegTiffLieCases(&cases);
    addCopiedTileDamageCases(&cases);
    addTileHeaderDamageCases(&cases);
    for (size_t i = 0; i < cases.size(); ++i) {
        const DamagedCase& c = cases[i];
        SCOPED_TRACE(c.label + " to type " + std::to_string(c.type));
        const fs::path base = scratch_ / ("damaged-" + std::to_string(i));
        const std::string result =
            c.type == kOutputVerify ? verify(c.input) : convert(c.input, c.type, base);
        EXPECT_NE(result.find(c.reason), std::string::npos) << result;
        EXPECT_NE(result.find(c.detail), std::string::npos) << result;
        if (c.type == kOutputVerify)
            EXPECT_NE(result, "");
        else
            expectNothingLeft(result, outputPath(base, c.type));
    }
}

// A tile coded unlike its level (RGB among YCbCr tiles, or sampled otherwise) costs only
// itself: every copy converts, the tile decoded and coded again as its level's, and libtiff
// reads every tile of an LVX file made so.
TEST_F(PyramidOutputsTest, TilesCodedUnlikeTheirLevelAreCodedAgainAsItsTiles) {
    std::vector<DamagedCase> cases;
    addRgbCodedTileCases(&cases);
    for (size_t i = 0; i < cases.size(); ++i) {
        const DamagedCase& c = cases[i];
        SCOPED_TRACE(c.label + " to type " + std::to_string(c.type));
        const fs::path base = scratch_ / ("recoded-" + std::to_string(i));
        EXPECT_EQ(convert(c.input, c.type, base), "");
        if (c.type == kOutputLvx)
            EXPECT_EQ(lv_test::readBackWithLibtiff(outputPath(base, kOutputLvx).string()).error, "");
    }
}

}  // namespace
