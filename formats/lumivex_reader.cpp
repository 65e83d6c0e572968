#include "formats/lumivex_reader.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <tuple>
#include <utility>

#include "codecs/jpeg_glue.h"
#include "codecs/jpeg_stream_info.h"
#include "codecs/jpeg_tile_check.h"
#include "codecs/jpeg_tile_decoder.h"
#include "codecs/tile_decoder.h"
#include "core/imagecontainer.h"
#include "core/output.h"
#include "core/rawtile.h"
#include "core/stream.h"
#include "core/text.h"
#include "platform/checked.h"
#include "platform/files.h"
#include "platform/threads.h"

namespace {

// The properties file is one short line; tile files are single JPEG tiles. Anything larger
// is not read into memory on the folder's word.
constexpr int64_t kMaxPropertiesBytes = 1 << 20;
constexpr int64_t kMaxTileFileBytes = int64_t(256) << 20;
constexpr int32_t kMaxTileSize = 65535;

bool refuse(const char* message, const std::string& what) {
    std::fprintf(stderr, message, what.c_str());
    return false;
}

// The whole file at path, refused when it cannot be opened or read, or passes the cap.
bool readWholeFile(const std::string& path, int64_t cap, vd_ptr<vd_stream>* stream,
                   int64_t* length) {
    if (openReadStream(path, stream) != kStreamOk || !*stream)
        return false;
    vd_stream* s = stream->get();
    if (s->seek(0, kSeekEnd) != 0)
        return false;
    *length = s->tell();
    return *length > 0 && *length <= cap && s->seek(0, kSeekStart) == 0;
}

// The most bytes read of a tile file in a folder of tileSize tiles: what a tile of that size
// can need, and never past a tile file's cap.
uint64_t tileFileCap(int tileSize) {
    return std::min<uint64_t>(uint64_t(kMaxTileFileBytes),
                              vd_platform::storedTileByteCap(tileSize, tileSize));
}

// The tile file at path as a tile of tileSize (0: not known); false when it cannot be opened
// or read, or is empty. It is read only up to the end of its JPEG stream (fill a writer padded
// it with, or worse, left unread), and refused when it is larger than cap and its stream does
// not end within cap bytes. Memory and time follow its stream, whatever the file's size.
bool readTileFile(const std::string& path, uint64_t cap, int tileSize, vd_ptr<vd_raw_tile>* out) {
    vd_ptr<vd_stream> stream;
    int64_t length = 0;
    if (!readWholeFile(path, INT64_MAX, &stream, &length))
        return false;
    vd_stream* s = stream.get();
    vd_jpeg_tile_source source;
    source.claimed = uint64_t(length);
    source.cap = cap;
    source.width = source.height = tileSize;
    source.read = [s](uint64_t at, uint8_t* to, size_t count) {
        return s->seek(int64_t(at), kSeekStart) == 0 && s->read(to, count) == int64_t(count);
    };
    return readJpegTileToItsEnd(source, out);
}

bool readText(const std::string& path, std::string* text) {
    vd_ptr<vd_stream> stream;
    int64_t length = 0;
    if (!readWholeFile(path, kMaxPropertiesBytes, &stream, &length))
        return false;
    text->resize(size_t(length));
    return stream->read(text->data(), size_t(length)) == length;
}

// One value: NAME= then one or more quotes, digits, one or more quotes.
bool readValue(const std::string& text, const char* name, int64_t lowest, int64_t highest,
               int32_t* out) {
    const std::string key = std::string(name) + "=";
    const size_t at = text.find(key);
    if (at == std::string::npos)
        return false;
    size_t p = at + key.size();
    auto quote = [&](size_t i) { return i < text.size() && (text[i] == '"' || text[i] == '\''); };
    if (!quote(p))
        return false;
    while (quote(p))
        ++p;
    int64_t value = 0;
    const size_t digits = p;
    while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p]))) {
        if (!vd_platform::checkedMul(value, int64_t(10), &value) ||
            !vd_platform::checkedAdd(value, int64_t(text[p] - '0'), &value) ||
            value > highest)
            return false;
        ++p;
    }
    if (p == digits || !quote(p) || value < lowest)
        return false;
    *out = int32_t(value);
    return true;
}

int subsamplingFromFactors(int h, int v) {
    if (h == 1 && v == 1)
        return 1;
    if (h == 2 && v == 1)
        return 2;
    if (h == 1 && v == 2)
        return 3;
    if (h == 2 && v == 2)
        return 4;
    return 5;
}

// The probe tile's colour layout, subsampling and frame size, as libjpeg reads its header.
bool probeJpeg(vd_stream* stream, vd_LumivexFileInfo* info, vd_size_pair* frame) {
    vd_jpeg_decompress d;
    if (!jpegCreateDecompress(&d))
        return false;
    int space = JCS_UNKNOWN, h = 0, v = 0;
    int factorsH[3] = {}, factorsV[3] = {};
    vd_size_pair size;
    int* sp = &space;
    int* hp = &h;
    int* vp = &v;
    int* fh = factorsH;
    int* fv = factorsV;
    vd_size_pair* fs = &size;
    const bool ok = jpegRun(&d, [&d, stream, sp, hp, vp, fh, fv, fs] {
        jpegStreamSrc(&d.cinfo, stream);
        if (jpeg_read_header(&d.cinfo, TRUE) != JPEG_HEADER_OK)
            return;
        *sp = d.cinfo.jpeg_color_space;
        *hp = d.cinfo.max_h_samp_factor;
        *vp = d.cinfo.max_v_samp_factor;
        *fs = {int32_t(std::min<JDIMENSION>(d.cinfo.image_width, INT32_MAX)),
               int32_t(std::min<JDIMENSION>(d.cinfo.image_height, INT32_MAX))};
        for (int i = 0; i < 3 && i < d.cinfo.num_components; ++i) {
            fh[i] = d.cinfo.comp_info[i].h_samp_factor;
            fv[i] = d.cinfo.comp_info[i].v_samp_factor;
        }
    });
    jpegDestroy(&d);
    if (!ok)
        return false;
    if (frame)
        *frame = size;
    if (space == JCS_GRAYSCALE) {
        info->pixelFormat = kPixelGrey;
        info->pixelFormats = {kPixelGrey};
    } else if (space == JCS_RGB) {
        info->pixelFormat = kPixelRGB;
        info->pixelFormats = {kPixelRGB};
    } else if (space == JCS_YCbCr) {
        info->pixelFormat = kPixelYCbCr;
        info->pixelFormats = {kPixelYCbCr, kPixelRGB};
    } else {
        return false;
    }
    if (space == JCS_YCbCr) {
        info->subsampling = planeSamplingOfFactors(factorsH, factorsV);
        info->planes = info->subsampling != kSubsamplingUnknown;
    } else {
        // No chroma planes: the largest factors are all there is to say.
        info->subsampling = subsamplingFromFactors(h, v);
    }
    return true;
}

std::string folderPrefix(const std::string& folder) {
    if (!folder.empty() && folder.back() == '/')
        return folder;
    return folder + "/";
}

// The file of tile (x, y) of a level (full resolution 0): its folder number z counts from
// the single-tile level, and every 256 tiles in that numbering fill one tile group.
std::string folderTilePath(const std::string& prefix, const std::vector<vd_pyramid_level>& levels,
                           int x, int y, int level) {
    const vd_pyramid_level& l = levels[size_t(level)];
    const int z = int(levels.size()) - 1 - level;
    const int64_t group = (int64_t(y) * l.grid.width + x + l.smallerTiles) / 256;
    char name[96];
    std::snprintf(name, sizeof(name), "TileGroup%lld/%d-%d-%d.jpg", (long long)group, z, x, y);
    return prefix + name;
}

// The length of a tile file's first bytes through the end of its first scan header: all a
// count of codings reads of it. 0 when no scan header ends within them.
size_t throughFirstScanHeader(const std::vector<uint8_t>& head) {
    vd_jpeg_marker_walker walk(head.data(), uint32_t(head.size()));
    vd_jpeg_segment seg;
    while (walk.next(&seg))
        if (seg.marker == vd_jpeg_marker::SOS)
            return seg.end;
    return 0;
}

// A tile file's coding from its header, whatever the file's size: a file with fill after its
// stream is a tile as any other (readTileFile reads it up to its stream's end).
bool probeFile(const std::string& path, vd_LumivexFileInfo* info, vd_size_pair* frame = nullptr) {
    vd_ptr<vd_stream> stream;
    int64_t length = 0;
    return readWholeFile(path, INT64_MAX, &stream, &length) &&
           probeJpeg(stream.get(), info, frame);
}

// How much of the picture a tile's coding keeps, for a tie between codings as many tiles
// share: colour over grey, then the finer sampled chroma.
int codingKeeps(const vd_LumivexFileInfo& tile) {
    if (tile.pixelFormat == kPixelGrey)
        return 0;
    switch (tile.subsampling) {
    case kSubsampling444: return 4;
    case kSubsampling422:
    case kSubsampling422Rotated: return 3;
    case kSubsampling420: return 2;
    default: return 1;
    }
}

// The folder's colour layout and sampling are those of its full resolution, which outputs
// copy or decode as they are: the coding most of its tiles share, each tile's header read
// (up to a few thousand tiles spread over the level in a larger one). The single-tile
// level's tile (which must read, as every folder's) only vouches for it: a tile coded
// otherwise than it (an RGB-coded tile, or one whose planes do not fit, among YCbCr tiles)
// is one odd tile and has no say, nor has a tile coded unlike most of the others. Colour is
// never lost: where any tile read has colour the folder is declared in colour, and a tie goes
// to the coding that keeps more (codingKeeps), then to the one read first. When none of the
// tiles read has a say, the single-tile level's tile tells, as for a folder of one level. Its
// frame size goes to *topFrame. False when the tile 0-0-0 cannot be probed, or when stopped()
// turns true (*halted set), which the reading asks before each tile.
bool probeFolderCoding(const std::string& prefix, vd_LumivexFileInfo* info,
                       vd_size_pair* topFrame, const std::function<bool()>& stopped,
                       bool* halted) {
    vd_LumivexFileInfo top;
    if (!probeFile(prefix + "TileGroup0/0-0-0.jpg", &top, topFrame))
        return false;
    // Tiles are alike when their pixel format, sampling and planes are.
    vd_coding_tally<std::tuple<int, int, bool>, vd_LumivexFileInfo> tally;
    const vd_pyramid_level& full = info->levels.front();
    const int64_t columns = full.grid.width, rows = full.grid.height;
    // Every tile up to this many; beyond, an even spread of about as many.
    constexpr int64_t kMostRead = 4096;
    const int64_t count = columns * rows;
    const int64_t step = count > kMostRead ? (count + kMostRead - 1) / kMostRead : 1;
    // Read on a few threads (opening many files is what it costs), then counted in order.
    // Tiles of equal headers (but for their tables) read alike: the library reads one of each.
    const int64_t reads = info->levels.size() > 1 ? (count + step - 1) / step : 0;
    std::vector<vd_LumivexFileInfo> tiles(static_cast<size_t>(reads));
    std::vector<char> read(static_cast<size_t>(reads), 0);
    // Where every tile is read, their first bytes are kept for a copy's count.
    std::shared_ptr<vd_folder_heads> heads;
    if (step == 1 && reads > 0) {
        heads = std::make_shared<vd_folder_heads>();
        heads->bytes.resize(static_cast<size_t>(reads));
    }
    std::atomic<bool> stop{false};
    const auto readTiles = [&](int64_t from, int64_t to) {
        std::vector<std::pair<vd_jpeg_header_coding, vd_LumivexFileInfo>> known;
        std::vector<uint8_t> head(kRawTileHeadBytes);
        for (int64_t i = from; i < to; ++i) {
            if (stop.load() || (stopped && stopped())) {
                stop.store(true);
                return;
            }
            const int64_t k = i * step;
            const int x = int(k % columns), y = int(k / columns);
            const std::string path = folderTilePath(prefix, info->levels, x, y, 0);
            vd_jpeg_header_coding coding;
            const bool headed =
                vd_platform::readFileHead(path, head.data(), head.size()) ==
                    int64_t(head.size()) &&
                jpegHeaderCoding(head.data(), uint32_t(head.size()), &coding) && coding.scan;
            // Only what the count reads is kept: a few hundred bytes a tile rather than the
            // whole head.
            if (headed && heads)
                heads->bytes[size_t(i)].assign(head.begin(),
                                               head.begin() + throughFirstScanHeader(head));
            const auto same = std::find_if(known.begin(), known.end(), [&](const auto& kn) {
                return kn.first.sameMarkers(coding) && kn.first.sampling == coding.sampling;
            });
            if (headed && same != known.end()) {
                tiles[size_t(i)] = same->second;
            } else if (probeFile(path, &tiles[size_t(i)])) {
                if (headed)
                    known.push_back({coding, tiles[size_t(i)]});
            } else {
                continue;
            }
            read[size_t(i)] = 1;
        }
    };
    vd_platform::runInRanges(size_t(reads), [&](size_t from, size_t to) {
        readTiles(int64_t(from), int64_t(to));
    });
    if (stop.load()) {
        if (halted)
            *halted = true;
        return false;
    }
    for (int64_t i = 0; i < reads; ++i) {
        if (!read[size_t(i)])
            continue;
        const vd_LumivexFileInfo& tile = tiles[size_t(i)];
        const bool planes = tile.pixelFormat == kPixelYCbCr && tile.planes;
        const bool likeTop =
            tile.pixelFormat == top.pixelFormat && tile.subsampling == top.subsampling;
        const bool colourOverGrey = top.pixelFormat == kPixelGrey && tile.pixelFormat != kPixelGrey;
        if (!planes && !likeTop && !colourOverGrey)
            continue;
        tally.add({tile.pixelFormat, tile.subsampling, tile.planes}, tile);
    }
    using Coding = std::tuple<int, int, bool>;
    const auto grey = [](const Coding& c) { return std::get<0>(c) == kPixelGrey; };
    const bool colour = tally.any([&](const Coding& c) { return !grey(c); });
    const auto keep = [&](const Coding& c) { return !colour || !grey(c); };
    const auto keepsMore = [](const Coding& a, const Coding& b) {
        vd_LumivexFileInfo x, y;
        x.pixelFormat = std::get<0>(a);
        x.subsampling = std::get<1>(a);
        y.pixelFormat = std::get<0>(b);
        y.subsampling = std::get<1>(b);
        return codingKeeps(x) > codingKeeps(y);
    };
    if (const vd_LumivexFileInfo* best = tally.winner(keep, keepsMore))
        top = *best;
    info->pixelFormat = top.pixelFormat;
    info->pixelFormats = top.pixelFormats;
    info->subsampling = top.subsampling;
    info->planes = top.planes;
    info->heads = heads;
    return true;
}

}  // namespace

// What stands at a tile file's path when it is no file to read ("its file T is missing", "...
// is not a file", "... cannot be reached: Too many levels of symbolic links"); empty for a
// regular file.
static std::string tileFileAbsence(const std::string& path, const std::string& shown) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    const std::string file = "its file " + shown;
    if (std::filesystem::is_regular_file(status))
        return {};
    if (ec && ec != std::errc::no_such_file_or_directory)
        return file + " cannot be reached: " + ec.message();
    if (!std::filesystem::exists(status))
        return file + " is missing";
    return file + " is not a file";
}

// Why the single-tile level's tile, which every folder must have readable, is not: the tile
// in level-column-row form and what reading it found. A folder whose tiles are PNG files
// (0-0-0.png where 0-0-0.jpg is looked for) is no folder of JPEG tiles, and says so.
static std::string topTileFault(const std::string& prefix) {
    const std::string tile = "tile 0-0-0 (level-column-row) ";
    const std::string path = prefix + "TileGroup0/0-0-0.jpg";
    const std::string absent = tileFileAbsence(path, "TileGroup0/0-0-0.jpg");
    std::error_code ec;
    if (!absent.empty() &&
        std::filesystem::is_regular_file(prefix + "TileGroup0/0-0-0.png", ec))
        return "it holds PNG tiles (TileGroup0/0-0-0.png, no TileGroup0/0-0-0.jpg): only "
               "folders of JPEG tiles are read";
    if (!absent.empty())
        return tile + "cannot be read: " + absent;
    vd_ptr<vd_raw_tile> bytes;
    if (!readTileFile(path, uint64_t(kMaxTileFileBytes), 0, &bytes))
        return tile + "cannot be read: its file TileGroup0/0-0-0.jpg cannot be read";
    vd_ptr<vd_TIFFJPEGTileDecoder> decoder;
    decoder.attach(createTIFFJPEGTileDecoder());
    int space = JCS_UNKNOWN;
    const std::string why =
        decoder ? decoder->readFault(bytes->getData(), bytes->getSize(), &space) : std::string();
    if (!why.empty())
        return tile + "does not decode (" + why + ")";
    return tile + "is not coded in grey, RGB or YCbCr";
}

bool parseImageProperties(const std::string& raw, vd_image_properties* out) {
    if (!out)
        return false;
    std::string text;
    text.reserve(raw.size());
    for (char c : raw)
        if (!std::isspace(static_cast<unsigned char>(c)))
            text.push_back(char(std::toupper(static_cast<unsigned char>(c))));
    vd_image_properties v;
    if (!readValue(text, "WIDTH", 1, INT32_MAX, &v.width) ||
        !readValue(text, "HEIGHT", 1, INT32_MAX, &v.height) ||
        !readValue(text, "NUMTILES", 0, INT32_MAX, &v.numTiles) ||
        !readValue(text, "TILESIZE", 1, kMaxTileSize, &v.tileSize))
        return false;
    *out = v;
    return true;
}

bool levelsOfImageProperties(const vd_image_properties& values,
                             std::vector<vd_pyramid_level>* levels, int64_t* derived) {
    std::vector<vd_pyramid_level> made;
    int64_t total = 0;
    if (derived)
        *derived = 0;
    if (!levels ||
        !derivePyramidLevels(values.width, values.height, values.tileSize, &made, &total))
        return false;
    if (derived)
        *derived = total;
    if (total != values.numTiles)
        return false;
    *levels = std::move(made);
    return true;
}

bool levelsOfTileCount(const vd_image_properties& values, std::vector<vd_pyramid_level>* levels,
                       bool* halvedUp, std::string* why) {
    if (halvedUp)
        *halvedUp = false;
    if (why)
        why->clear();
    if (!levels)
        return false;
    int64_t downTiles = 0;
    if (levelsOfImageProperties(values, levels, &downTiles))
        return true;
    std::vector<vd_pyramid_level> up;
    int64_t upTiles = 0;
    if (downTiles > 0 &&
        derivePyramidLevels(values.width, values.height, values.tileSize, &up, &upTiles, true) &&
        upTiles == values.numTiles) {
        *levels = std::move(up);
        if (halvedUp)
            *halvedUp = true;
        return true;
    }
    if (why) {
        char line[256];
        if (upTiles == downTiles || upTiles == 0)
            std::snprintf(line, sizeof line,
                          "ImageProperties.xml says NUMTILES=\"%d\", but a %d x %d image in "
                          "tiles of %d has %lld",
                          values.numTiles, values.width, values.height, values.tileSize,
                          (long long)downTiles);
        else
            std::snprintf(line, sizeof line,
                          "ImageProperties.xml says NUMTILES=\"%d\", but a %d x %d image in "
                          "tiles of %d has %lld with its levels halved rounding down, %lld "
                          "with them halved rounding up",
                          values.numTiles, values.width, values.height, values.tileSize,
                          (long long)downTiles, (long long)upTiles);
        *why = line;
    }
    return false;
}

bool levelsHalvedUp(const vd_image_properties& values, vd_size_pair singleTileFrame,
                    std::vector<vd_pyramid_level>* levels) {
    std::vector<vd_pyramid_level> down, up;
    int64_t downTiles = 0, upTiles = 0;
    if (!levels ||
        !derivePyramidLevels(values.width, values.height, values.tileSize, &down, &downTiles) ||
        !derivePyramidLevels(values.width, values.height, values.tileSize, &up, &upTiles, true) ||
        downTiles != values.numTiles || upTiles != values.numTiles)
        return false;
    if (!(singleTileFrame == up.back().size) || singleTileFrame == down.back().size)
        return false;
    *levels = std::move(up);
    return true;
}

// ---- file info ----

void vd_LumivexFileInfo::getLevelSizes(std::vector<vd_size_pair>* out) {
    if (!out)
        return;
    out->clear();
    for (const vd_pyramid_level& l : levels)
        out->push_back(l.size);
}

void vd_LumivexFileInfo::getImageSize(vd_size_pair* out) {
    if (out)
        *out = imageSize;
}

void vd_LumivexFileInfo::getPixelFormats(std::set<int>* out) {
    if (out)
        *out = pixelFormats;
}

void vd_LumivexFileInfo::getTileSize(vd_size_pair* out) {
    if (out)
        *out = {tileSize, tileSize};
}

void vd_LumivexFileInfo::print(FILE* out) {
    if (!valid || !out)
        return;
    if (pixelFormat == kPixelYCbCr)
        std::fprintf(out, "YCbCr JPEG\n");
    else if (pixelFormat == kPixelRGB)
        std::fprintf(out, "RGB JPEG\n");
    else if (pixelFormat == kPixelGrey)
        std::fprintf(out, "Grayscale JPEG\n");
    static const char* const kSampling[] = {
        "4:4:4 - no downsampling\n",
        "4:2:2 - 2:1 horizontal downsampling\n",
        "Rotated 4:2:2 - 2:1 vertical downsampling\n",
        "4:2:0 - 2:1 horizontal and vertical downsampling\n",
    };
    if (subsampling >= 1 && subsampling <= 4)
        std::fprintf(out, "%s", kSampling[subsampling - 1]);
}

// ---- loader ----

bool createLumivexLoader(const std::string& folder, vd_ptr<vd_loader_base>* out,
                         std::string* why, const std::function<bool()>& stopped) {
    if (why)
        why->clear();
    if (!out)
        return false;
    vd_ptr<vd_LumivexLoader> loader;
    if (!vd_createInto<vd_LumivexLoader>(&loader))
        return false;
    if (!loader->readImageProperties(folder, stopped)) {
        if (why)
            *why = loader->refusal();
        return false;
    }
    *out = vd_ptr<vd_loader_base>(loader.get());
    return true;
}

bool vd_LumivexLoader::refuseFolder(std::string why) {
    refusal_ = std::move(why);
    info_.levels.clear();
    return false;
}

bool vd_LumivexLoader::readImageProperties(const std::string& folder,
                                           const std::function<bool()>& stopped) {
    info_.valid = false;
    refusal_.clear();
    if (folder.empty())
        return false;
    const std::string prefix = folderPrefix(folder);
    std::string text;
    if (!readText(prefix + "ImageProperties.xml", &text)) {
        refuse("Cannot read %sImageProperties.xml\n", prefix);
        return refuseFolder("its ImageProperties.xml cannot be read");
    }
    vd_image_properties values;
    if (!parseImageProperties(text, &values)) {
        refuse("%sImageProperties.xml lacks a valid WIDTH, HEIGHT, NUMTILES or TILESIZE\n",
               prefix);
        return refuseFolder("its ImageProperties.xml lacks a valid WIDTH, HEIGHT, NUMTILES or "
                            "TILESIZE");
    }
    info_.tileSize = values.tileSize;
    info_.imageSize = {values.width, values.height};
    info_.tileCount = values.numTiles;
    // A size whose levels need other tile counts than the folder holds, halved either way,
    // is not this folder's: nothing is sized from it.
    bool halvedUp = false;
    std::string why;
    if (!levelsOfTileCount(values, &info_.levels, &halvedUp, &why)) {
        std::fprintf(stderr, "%s%s\n", prefix.c_str(), why.c_str());
        return refuseFolder(why);
    }
    // Levels halved rounding up with one level more than halving down gives: the folder's
    // numbering must be theirs, its full resolution one folder number higher. Its last tile
    // file says so (and that the tile groups run as far as the count says).
    const std::vector<vd_pyramid_level>& levels = info_.levels;
    const vd_pyramid_level& full = levels.front();
    const std::string lastFull =
        folderTilePath(prefix, levels, full.grid.width - 1, full.grid.height - 1, 0);
    const std::string absent =
        halvedUp ? tileFileAbsence(lastFull, lastFull.substr(prefix.size())) : std::string();
    if (!absent.empty()) {
        const std::string line = formatText(
            "its NUMTILES=\"%d\" fits a %d x %d image in tiles of %d only with its levels "
            "halved rounding up, but the last tile of that full resolution is not there: %s",
            values.numTiles, values.width, values.height, values.tileSize, absent.c_str());
        std::fprintf(stderr, "%s: %s\n", folder.c_str(), line.c_str());
        return refuseFolder(line);
    }
    vd_size_pair topFrame;
    bool halted = false;
    if (!probeFolderCoding(prefix, &info_, &topFrame, stopped, &halted)) {
        if (halted)
            return refuseFolder("its reading was stopped");
        refuse("No readable JPEG tile %sTileGroup0/0-0-0.jpg\n", prefix);
        return refuseFolder(topTileFault(prefix));
    }
    if (halvedUp && !(topFrame == levels.back().size)) {
        const std::string line = formatText(
            "its NUMTILES=\"%d\" fits a %d x %d image in tiles of %d only with its levels "
            "halved rounding up, but its single-tile level's tile TileGroup0/0-0-0.jpg is "
            "%d x %d, not %d x %d",
            values.numTiles, values.width, values.height, values.tileSize, topFrame.width,
            topFrame.height, levels.back().size.width, levels.back().size.height);
        std::fprintf(stderr, "%s: %s\n", folder.c_str(), line.c_str());
        return refuseFolder(line);
    }
    // Where both rules give the folder's tile count, the single-tile level's stored frame
    // tells which one made it; its tiles are read at the sizes they were stored at. The tile
    // files are the same either way.
    if (!halvedUp)
        levelsHalvedUp(values, topFrame, &info_.levels);
    folder_ = prefix;
    info_.valid = true;
    return true;
}

bool vd_LumivexLoader::getFileInfo(vd_ptr<vd_FileInfo>* out) {
    if (!out || !info_.valid)
        return false;
    vd_ptr<vd_LumivexFileInfo> copy;
    if (!vd_createInto<vd_LumivexFileInfo>(&copy))
        return false;
    copy->tileSize = info_.tileSize;
    copy->imageSize = info_.imageSize;
    copy->pixelFormat = info_.pixelFormat;
    copy->pixelFormats = info_.pixelFormats;
    copy->levels = info_.levels;
    copy->subsampling = info_.subsampling;
    copy->planes = info_.planes;
    copy->tileCount = info_.tileCount;
    copy->valid = true;
    *out = vd_ptr<vd_FileInfo>(copy.get());
    return true;
}

bool vd_LumivexLoader::getTileLoader(vd_ptr<vd_tileloader_base>* out) {
    if (!out || !info_.valid)
        return false;
    return vd_createInto<LumivexTileLoader>(out, folder_, info_);
}

// ---- tile loader ----

LumivexTileLoader::LumivexTileLoader(const std::string& folder, const vd_LumivexFileInfo& info)
    : folder_(folderPrefix(folder)), tileCount_(info.tileCount), planes_(info.planes) {
    tileSize_ = info.tileSize;
    levels_ = info.levels;
    pixelFormat_ = info.pixelFormat;
    subsampling_ = info.subsampling;
    heads_ = info.heads;
}

std::string LumivexTileLoader::tilePath(int x, int y, int level) const {
    return folderTilePath(folder_, levels_, x, y, level);
}

bool LumivexTileLoader::getRawTile(int x, int y, int level, vd_imageKey key,
                                   vd_ptr<vd_raw_tile>* out) {
    if (!out || !isValidTile(x, y, level, key))
        return false;
    vd_ptr<vd_raw_tile> raw;
    if (!readTileFile(tilePath(x, y, level), tileFileCap(tileSize_), tileSize_, &raw))
        return false;
    // The frame must be a tile of this level before anything decodes it or copies it on.
    vd_jpeg_stream_info frame;
    frame.init();
    frame.data = raw->getData();
    frame.length = raw->getSize();
    frame.parse(false);
    if (!frame.valid ||
        !pyramidFrameFits(levels_[size_t(level)], tileSize_, frame.width, frame.height))
        return false;
    raw->setImageSize(frame.width, frame.height);
    raw->setType(kCompressionJpeg);
    *out = raw;
    return true;
}

bool LumivexTileLoader::getRawTileHead(int x, int y, int level, vd_imageKey key,
                                       vd_ptr<vd_raw_tile>* out) {
    if (!out || !isValidTile(x, y, level, key))
        return false;
    // The file's first bytes (those through its first scan header, kept from the folder's
    // opening, once); all of it where its scan header lies further in.
    vd_ptr<vd_raw_tile> raw;
    std::vector<uint8_t> kept;
    if (level == 0 && heads_) {
        const int64_t k = int64_t(y) * levels_.front().grid.width + x;
        std::lock_guard<std::mutex> hold(heads_->lock);
        if (size_t(k) < heads_->bytes.size())
            kept.swap(heads_->bytes[size_t(k)]);
    }
    if (!kept.empty() && createRawTile(&raw) &&
        raw->allocate(uint32_t(kept.size()), tileSize_, tileSize_)) {
        std::copy(kept.begin(), kept.end(), raw->getData());
        raw->setType(kCompressionJpeg);
        *out = raw;
        return true;
    }
    raw.releasePtr();
    vd_jpeg_header_coding coding;
    if (createRawTile(&raw) && raw->allocate(kRawTileHeadBytes, tileSize_, tileSize_)) {
        const int64_t got =
            vd_platform::readFileHead(tilePath(x, y, level), raw->getData(), kRawTileHeadBytes);
        if (got == int64_t(kRawTileHeadBytes) && raw->setSize(uint32_t(got)) &&
            jpegHeaderCoding(raw->getData(), uint32_t(got), &coding) && coding.scan) {
            raw->setType(kCompressionJpeg);
            *out = raw;
            return true;
        }
    }
    return getRawTile(x, y, level, key, out);
}

std::string LumivexTileLoader::tileFailure(int x, int y, int level, vd_imageKey key) {
    if (!isValidTile(x, y, level, key))
        return {};
    const std::string path = tilePath(x, y, level);
    const std::string shown = path.substr(std::min(folder_.size(), path.size()));
    const std::string file = "its file " + shown;
    const std::string absent = tileFileAbsence(path, shown);
    if (!absent.empty())
        return absent;
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec)
        return file + " cannot be read";
    if (size == 0)
        return file + " holds no bytes";
    vd_ptr<vd_raw_tile> raw;
    if (!readTileFile(path, tileFileCap(tileSize_), tileSize_, &raw)) {
        if (size > tileFileCap(tileSize_))
            return formatText("%s holds %llu bytes, more than a %dx%d tile can need, and no JPEG "
                              "stream in it ends within them",
                              file.c_str(), static_cast<unsigned long long>(size), tileSize_,
                              tileSize_);
        return file + " cannot be read";
    }
    const std::string fault = jpegTileFrameFault(raw->getData(), raw->getSize(), 0, 0, 0, 0);
    if (!fault.empty())
        return fault;
    vd_jpeg_stream_info frame;
    frame.init();
    frame.data = raw->getData();
    frame.length = raw->getSize();
    frame.parse(false);
    if (!frame.valid)
        return "its headers cannot be read";
    const vd_pyramid_level& l = levels_[size_t(level)];
    if (!pyramidFrameFits(l, tileSize_, frame.width, frame.height)) {
        const vd_size_pair cover = pyramidTileSize(l, tileSize_, x, y);
        char line[96];
        std::snprintf(line, sizeof line, "its frame is %dx%d, not %dx%d", int(frame.width),
                      int(frame.height), cover.width, cover.height);
        return line;
    }
    return {};
}

bool LumivexTileLoader::loadTile(int x, int y, int level, vd_imageKey key, imageContainer* dst,
                                 int pixelType) {
    vd_ptr<vd_raw_tile> raw;
    vd_ptr<vd_tileDecoder_base> decoder;
    return dst && getRawTile(x, y, level, key, &raw) && createTileDecoder(&decoder, key) &&
           decoder->decodeRawTile(x, y, level, raw->getData(), raw->getSize(), dst) &&
           dst->convertToType(pixelType);
}

bool LumivexTileLoader::loadTilePlanes(int x, int y, int level, vd_imageKey key,
                                       imageContainer* yPlane, imageContainer* cbPlane,
                                       imageContainer* crPlane) {
    vd_ptr<vd_raw_tile> raw;
    vd_ptr<vd_tileDecoder_base> decoder;
    return yPlane && cbPlane && crPlane && getRawTile(x, y, level, key, &raw) &&
           createTileDecoder(&decoder, key) &&
           decoder->decodeRawTilePlanes(x, y, level, raw->getData(), raw->getSize(), yPlane,
                                        cbPlane, crPlane);
}
