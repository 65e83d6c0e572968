// The metadata of each slide flavour: which directories are levels, how they are numbered
// and sized, where magnification and resolution come from, and which directories hold the
// thumbnail, label and macro images.
#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <set>
#include <strings.h>
#include <tinyxml.h>

#include "codecs/jpeg_stream_info.h"
#include "platform/checked.h"
#include "readers/slide/slide_reader.h"

namespace tag = vd_tiff_tag;

namespace {

constexpr uint16_t kTagXmp = 700;
constexpr uint16_t kTagMake = 271;
constexpr uint16_t kTagModel = 272;
constexpr uint16_t kTagNdpiMagnification = 65421;
constexpr uint16_t kTagNdpiFocalPlane = 65424;
constexpr uint16_t kTagNdpiOffsets = 65426;

// Case-insensitive prefix test; a text shorter than the prefix is never a match, and an empty
// prefix matches every text.
bool startsWithNoCase(const std::string& text, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

// A null on either side counts as unequal, so callers can pass TinyXML names or attributes without
// checking them first.
bool equalsNoCase(const char* a, const char* b) {
    return a && b && strcasecmp(a, b) == 0;
}

// A real number in the "C" numeric locale whatever the process's locale is: metadata is
// written with a decimal point everywhere.
bool parseRealC(const char* text, double* out) {
    // The "C" locale is created once, on the first call, and shared by every later call; if
    // newlocale fails, every parse returns false.
    static locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    if (!text || !c)
        return false;
    char* end = nullptr;
    // strtod_l stops at the first character that is not part of the number, so "0.2520|AppMag"
    // still gives 0.252; only text with no number at all, or an infinite or NaN value, is refused,
    // and *out is then left untouched.
    const double v = strtod_l(text, &end, c);
    if (end == text || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

// "%d" at the start of text: optional blanks and sign, then digits.
bool parseInt(const char* text, int* out) {
    if (!text)
        return false;
    char* end = nullptr;
    // An out-of-range value comes back from strtol saturated and is then clamped into int range;
    // on failure *out keeps the caller's value, which callers rely on as their default.
    const long v = std::strtol(text, &end, 10);
    if (end == text)
        return false;
    *out = int(std::clamp<long>(v, INT32_MIN, INT32_MAX));
    return true;
}

// The decimal digits right after the first '=' of the text: 0 when none follow; false
// when the text has no '='.
bool digitsAfterEquals(const std::string& text, int* out) {
    // "level=3" gives 3, "level=" gives 0, and "level = 3" also gives 0 because the blank after
    // '=' stops the digit scan; long digit runs saturate at INT32_MAX rather than overflow.
    const size_t eq = text.find('=');
    if (eq == std::string::npos)
        return false;
    int64_t v = 0;
    for (size_t i = eq + 1; i < text.size() && std::isdigit(uint8_t(text[i])); ++i)
        v = std::min<int64_t>(v * 10 + (text[i] - '0'), INT32_MAX);
    *out = int(v);
    return true;
}

// Adds 0.5 and truncates toward zero, so 39.5 gives 40 and 19.4 gives 19; NaN or a result outside
// int range gives 0.
int roundHalfUp(double x) {
    const double r = x + 0.5;
    if (!(r > INT32_MIN && r < INT32_MAX))
        return 0;
    return int(r);
}

// A null parent yields null, so lookups can be chained (as readLeicaObjective does) and the first
// null ends the chain.
const TiXmlElement* firstChildNoCase(const TiXmlElement* parent, const char* name) {
    if (!parent)
        return nullptr;
    for (const TiXmlElement* e = parent->FirstChildElement(); e; e = e->NextSiblingElement())
        if (equalsNoCase(e->Value(), name))
            return e;
    return nullptr;
}

// Gives the fallback both for a null element and for an attribute that is absent or not an
// integer.
int intAttribute(const TiXmlElement* e, const char* name, int fallback) {
    int v = fallback;
    if (!e || e->QueryIntAttribute(name, &v) != TIXML_SUCCESS)
        return fallback;
    return v;
}

}  // namespace

// True when TinyXML parses the text without reporting an error.
bool slideXmlParses(const std::string& text) {
    TiXmlDocument doc;
    doc.Parse(text.c_str());
    return !doc.Error();
}

// Every read*Levels method starts here, so state from an earlier attempt at another flavour never
// leaks in; ndpiRowFactor_ returns to 0 and is set again by the first setNDPIGeometry call.
void SVSRawTileLoader::clearMetadata() {
    levels_.clear();
    tables_.clear();
    focalFlags_.clear();
    ndpiHeaders_.clear();
    ndpiSegments_.clear();
    ndpiRowFactor_ = 0;
    scanCount_ = 1;
    thumbnailDir_ = labelDir_ = macroDir_ = vd_svs_ifdDir_read();
    hasThumbnail_ = hasLabel_ = hasMacro_ = false;
}

// Levels are keyed by level, focal plane and scan; emplace keeps the entry already present, so the
// first directory with a given key wins and a duplicate returns false.
bool SVSRawTileLoader::addLevel(const vd_svs_layerInfo& info, const vd_svs_ifdDir_read& dir) {
    const vd_svs_levelKey key{info.level, info.focalPlane, info.scan};
    return levels_.emplace(key, vd_svs_levelEntry{info, dir}).second;
}

// Each call appends a fresh copy of the directory's JPEGTables bytes and returns its index, or -1
// when the tag is absent; the lock guards reader_, which getData reads from.
int32_t SVSRawTileLoader::tablesIndexFor(vd_svs_ifdDir_read& dir) {
    std::lock_guard<std::recursive_mutex> lock(loaderLock_);
    vd_svs_ifdItem_read& item = dir.findItem(tag::JPEGTables);
    if (!item.isValid())
        return -1;
    tables_.push_back(item.getData(&reader_));
    return int32_t(tables_.size() - 1);
}

// Converts TIFF resolution to microns per pixel from XResolution alone (YResolution must only be
// present); unit 3 is centimetres and 2 is inches, and any other unit gives false. *magnification
// is zeroed first so it reads 0 on every failure.
bool SVSRawTileLoader::readTIFFResolution(vd_svs_ifdDir_read& dir, double* x, double* y,
                                          int* magnification) {
    std::lock_guard<std::recursive_mutex> lock(loaderLock_);
    *magnification = 0;
    vd_svs_ifdItem_read& xr = dir.findItem(tag::XResolution);
    vd_svs_ifdItem_read& yr = dir.findItem(tag::YResolution);
    vd_svs_ifdItem_read& unit = dir.findItem(tag::ResolutionUnit);
    if (!xr.isValid() || !yr.isValid() || !unit.isValid())
        return false;
    if (xr.getTypeCode() != vd_tiff_type::RATIONAL && xr.getTypeCode() != vd_tiff_type::SRATIONAL)
        return false;
    xr.getData(&reader_);
    uint32_t num = 0, den = 0;
    int32_t u = 0;
    if (!xr.getRational(&num, &den) || !unit.getLong(&u) || num == 0 || den == 0)
        return false;
    if (u == 3) {
        *x = *y = 10000.0 * den / num;
        // Pixels per centimetre divided by 1000 estimates magnification: XResolution 40000/1 with
        // unit 3 gives 10000/40000 = 0.25 microns per pixel and an estimate of 40; values outside
        // 1..200 are discarded.
        const uint32_t estimate = (num / den) / 1000;
        *magnification = estimate >= 1 && estimate <= 200 ? int(estimate) : 0;
        return true;
    }
    if (u == 2) {
        *x = *y = 25400.0 * den / num;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// Aperio and every generic tiled TIFF

bool SVSRawTileLoader::readAperioLevels() {
    clearMetadata();
    // Each level read keeps its directory index, so it can still be added with the right directory
    // after the sort below reorders them.
    struct Made {
        vd_svs_layerInfo info;
        size_t dir;
    };
    std::vector<Made> made;
    // The tile index of a level is held against its grid in pyramids whose writer is known
    // to index every tile of the grid once: Aperio's and ours. Other tiled TIFFs (tiles that
    // overlap, for one) are left to the readers that know them.
    const bool indexedGrid =
        flavour_ == kSlideLvx || flavour_ == kSlideAperioJ2K ||
        (!dirs_.empty() &&
         startsWithNoCase(textOf(dirs_.front(), tag::ImageDescription), "Aperio"));
    for (size_t n = 0; n < dirs_.size(); ++n) {
        vd_svs_ifdDir_read& dir = dirs_[n];
        const std::string text = textOf(dir, tag::ImageDescription);
        double mpp = 0.0;
        int mag = 0;
        // "MPP = 0.2520" gives 0.252; "AppMag = " is searched after "mag=", so when both appear
        // AppMag's value wins, and a failed parse leaves the earlier value.
        size_t at = text.find("MPP = ");
        if (at != std::string::npos)
            parseRealC(text.c_str() + at + 6, &mpp);
        at = text.find("mag=");
        if (at != std::string::npos)
            parseInt(text.c_str() + at + 4, &mag);
        at = text.find("AppMag = ");
        if (at != std::string::npos)
            parseInt(text.c_str() + at + 9, &mag);

        if (dir.isTiled()) {
            // Every tiled directory is a level: one that gives no tile grid, or whose tile
            // index does not hold its grid, is a level that can't be read.
            vd_svs_layerInfo info;
            if (!vd_svs_layerInfo::fromDirectory(dir, dirCompression_[n], &info)) {
                // The level number passed is the count of levels accepted so far, that is, its
                // place in file order before the sort.
                refuseLevel(int(made.size()), n, geometryFault(dir));
                continue;
            }
            // An empty string means no tile index fault; the index is checked only for known
            // pyramid writers and only when the stored tiles do not already contradict the tile
            // size.
            const std::string index = !indexedGrid || storedTilesContradictTileSize(dir, info)
                                          ? ""
                                          : tileIndexFault(dir, info);
            if (!index.empty()) {
                refuseLevel(int(made.size()), n, index);
                continue;
            }
            // The MPP from the description is the fallback; resolution tags, when they can be
            // read, override it, and their magnification estimate is ignored here.
            info.resolutionX = info.resolutionY = mpp;
            double rx = 0, ry = 0;
            int estimate = 0;
            if (readTIFFResolution(dir, &rx, &ry, &estimate)) {
                info.resolutionX = rx;
                info.resolutionY = ry;
            }
            info.magnification = mag;
            info.description = text;
            // The directory index serves as a temporary level number; levels are renumbered after
            // the sort.
            info.level = int32_t(n);
            info.tablesIndex = tablesIndexFor(dir);
            made.push_back({info, n});
            continue;
        }
        // A directory without NewSubfileType is treated as subfile type 0.
        int32_t subfile = 0;
        {
            std::lock_guard<std::recursive_mutex> lock(loaderLock_);
            vd_svs_ifdItem_read& item = dir.findItem(tag::NewSubfileType);
            if (item.isValid())
                item.getLong(&subfile);
        }
        // The word search is case-sensitive for just these two spellings; a description such as
        // "MACRO" matches neither.
        const bool macroWord = text.find("macro") != std::string::npos ||
                               text.find("Macro") != std::string::npos;
        const bool labelWord = text.find("label") != std::string::npos ||
                               text.find("Label") != std::string::npos;
        // The second directory is taken as the thumbnail unless its description names it: subfile
        // 9 with no words at n == 1 is both macro and thumbnail. The macro test runs first, so a
        // text holding both words is the macro. A later match replaces an earlier one.
        const bool second = n == 1;
        if (subfile == 9 || macroWord) {
            macroDir_ = dir;
            hasMacro_ = true;
            if (!macroWord && !labelWord && second) {
                thumbnailDir_ = dir;
                hasThumbnail_ = true;
            }
        } else if (subfile == 1 || labelWord) {
            labelDir_ = dir;
            hasLabel_ = true;
            if (!labelWord && second) {
                thumbnailDir_ = dir;
                hasThumbnail_ = true;
            }
        } else if (second) {
            thumbnailDir_ = dir;
            hasThumbnail_ = true;
        }
    }
    // Widest first, so level 0 is the full-resolution image; stable_sort keeps file order among
    // equal widths before levels are renumbered 0, 1, 2….
    std::stable_sort(made.begin(), made.end(),
                     [](const Made& a, const Made& b) { return a.info.width > b.info.width; });
    for (size_t i = 0; i < made.size(); ++i) {
        made[i].info.level = int32_t(i);
        addLevel(made[i].info, dirs_[made[i].dir]);
    }
    // These flavours have one scan and one focal-plane flag, which is false.
    scanCount_ = 1;
    focalFlags_.assign(1, false);
    return true;
}

// ---------------------------------------------------------------------------------------
// Philips

bool SVSRawTileLoader::readPhilipsLevels() {
    clearMetadata();
    // A pyramid whose first directory is not tiled is not read as this flavour at all.
    if (dirs_.empty() || !dirs_.front().isTiled())
        return false;
    description_ = textOf(dirs_.front(), tag::ImageDescription);
    // "level=N" descriptions set the level number directly, other non-XML descriptions advance it
    // by one, and XML or empty descriptions leave it, so a directory with an empty description
    // repeats the previous number and is dropped as a duplicate below.
    int running = 0;
    int firstMag = 0;
    std::map<int, std::pair<vd_svs_layerInfo, size_t>> records;
    for (size_t n = 0; n < dirs_.size(); ++n) {
        vd_svs_ifdDir_read& dir = dirs_[n];
        const std::string text = textOf(dir, tag::ImageDescription);
        if (dir.isTiled()) {
            int mag = 0;
            if (!text.empty()) {
                if (startsWithNoCase(text, "level")) {
                    int v = 0;
                    if (digitsAfterEquals(text, &v))
                        running = v;
                } else if (!startsWithNoCase(text, "<?xml")) {
                    ++running;
                }
                const size_t at = text.find("mag=");
                if (at != std::string::npos) {
                    int v = 0;
                    // Digits are capped at 1000000; firstMag records the first non-zero
                    // magnification of any tiled directory, in file order.
                    for (size_t i = at + 4; i < text.size() && std::isdigit(uint8_t(text[i])); ++i)
                        v = std::min(v * 10 + (text[i] - '0'), 1000000);
                    mag = v;
                    if (!firstMag && v)
                        firstMag = v;
                }
            }
            vd_svs_layerInfo info;
            if (!vd_svs_layerInfo::fromDirectory(dir, dirCompression_[n], &info)) {
                refuseLevel(running, n, geometryFault(dir));
                continue;
            }
            // Only the first directory with a given level number is kept, after its geometry has
            // been checked.
            if (records.count(running))
                continue;
            info.level = running;
            info.magnification = mag;
            info.description = description_;
            info.tablesIndex = tablesIndexFor(dir);
            records.emplace(running, std::make_pair(info, n));
        } else if (!text.empty()) {
            // Untiled directories are classified by a case-insensitive prefix; the last label or
            // macro found wins.
            if (startsWithNoCase(text, "label")) {
                labelDir_ = dir;
                hasLabel_ = true;
            } else if (startsWithNoCase(text, "macro")) {
                macroDir_ = dir;
                hasMacro_ = true;
            }
        }
    }
    if (records.empty())
        return false;
    // Stored levels are padded to whole tiles; the true sizes halve from the first level.
    bool first = true;
    int32_t w = 0, h = 0;
    for (auto& [level, rec] : records) {
        vd_svs_layerInfo& info = rec.first;
        if (first) {
            info.magnification = firstMag;
            w = info.width;
            h = info.height;
            first = false;
        } else {
            // Each later record halves the previous computed size, with integer division: 100001 x
            // 50001 becomes 50000 x 25000, then 25000 x 12500. The halving happens once per
            // record, even across gaps in level numbers, and continues past a record whose
            // geometry is refused.
            w /= 2;
            h /= 2;
            if (!info.setGeometry(w, h, info.tileWidth, info.tileHeight))
                continue;
        }
        addLevel(info, dirs_[rec.second]);
    }
    scanCount_ = 1;
    focalFlags_.assign(1, false);
    // Fails when setGeometry refused every level after the first and the first itself could not be
    // added.
    return !levels_.empty();
}

// ---------------------------------------------------------------------------------------
// Ventana

bool SVSRawTileLoader::readVentanaLevels() {
    clearMetadata();
    // best is the largest "mag=" seen so far in file order, so a level takes the maximum up to its
    // own directory, not over the whole file; int() truncates, so 19.9 gives 19.
    double best = 0.0;
    int next = 0;
    bool haveText = false;
    for (size_t n = 0; n < dirs_.size(); ++n) {
        vd_svs_ifdDir_read& dir = dirs_[n];
        // Directories without a description are skipped before textOf is read.
        if (!dir.findItem(tag::ImageDescription).isValid())
            continue;
        const std::string text = textOf(dir, tag::ImageDescription);
        // Label and thumbnail must match the whole description, ignoring case.
        if (equalsNoCase(text.c_str(), "label_image") || equalsNoCase(text.c_str(), "label image")) {
            labelDir_ = dir;
            hasLabel_ = true;
            continue;
        }
        if (equalsNoCase(text.c_str(), "thumbnail")) {
            thumbnailDir_ = dir;
            hasThumbnail_ = true;
            continue;
        }
        size_t at = text.find("mag=");
        if (at != std::string::npos) {
            double m = 0;
            if (parseRealC(text.c_str() + at + 4, &m))
                best = std::max(best, m);
        }
        // Only descriptions containing "level=" are levels, numbered in file order by next rather
        // than by the number in the text; a refused level does not advance next, so the following
        // level reuses its number.
        if (text.find("level=") == std::string::npos)
            continue;
        vd_svs_layerInfo info;
        if (!vd_svs_layerInfo::fromDirectory(dir, dirCompression_[n], &info)) {
            refuseLevel(next, n, geometryFault(dir));
            continue;
        }
        info.level = next++;
        info.magnification = best < INT32_MAX ? int(best) : 0;
        info.description = text;
        info.tablesIndex = tablesIndexFor(dir);
        // The first accepted level's description becomes the slide's description.
        if (!haveText) {
            description_ = text;
            haveText = true;
        }
        addLevel(info, dir);
    }
    scanCount_ = 1;
    focalFlags_.assign(1, false);
    return true;
}

// ---------------------------------------------------------------------------------------
// iScan

bool SVSRawTileLoader::readIScanLevels() {
    clearMetadata();
    if (dirs_.empty())
        return false;
    std::string xmp;
    {
        std::lock_guard<std::recursive_mutex> lock(loaderLock_);
        // The XMP block is read from the first directory only, under the lock that guards reader_.
        vd_svs_ifdItem_read& item = dirs_.front().findItem(kTagXmp);
        if (item.isValid()) {
            const std::vector<uint8_t>& data = item.getData(&reader_);
            xmp.assign(data.begin(), data.end());
        }
    }
    // Without XMP the read fails without setting refusal_.
    if (xmp.empty())
        return false;
    TiXmlDocument doc;
    doc.Parse(xmp.c_str());
    const TiXmlElement* root = doc.RootElement();
    if (doc.Error() || !root || !equalsNoCase(root->Value(), "iScan")) {
        refusal_ = "its XMP block has no iScan element";
        return false;
    }
    int magnification = 0;
    if (const char* m = root->Attribute("Magnification")) {
        double real = 0;
        // The integer parse runs first and takes a leading integer part, so "20.6" gives 20; the
        // real parse and rounding apply only to text with no leading digits, such as ".75", which
        // gives 1.
        if (!parseInt(m, &magnification) && parseRealC(m, &real))
            magnification = roundHalfUp(real);
    }
    // ScanRes stays 0 when absent or unparsable; it is given to the first level only.
    double scanRes = 0.0;
    if (const char* r = root->Attribute("ScanRes"))
        parseRealC(r, &scanRes);

    bool firstRecord = true;
    int32_t prevW = 0, prevH = 0;
    for (size_t n = 0; n < dirs_.size(); ++n) {
        vd_svs_ifdDir_read& dir = dirs_[n];
        const std::string text = textOf(dir, tag::ImageDescription);
        if (text.empty())
            continue;
        if (equalsNoCase(text.c_str(), "label image")) {
            labelDir_ = dir;
            hasLabel_ = true;
            continue;
        }
        if (equalsNoCase(text.c_str(), "thumbnail")) {
            thumbnailDir_ = dir;
            hasThumbnail_ = true;
            continue;
        }
        if (!startsWithNoCase(text, "level"))
            continue;
        int level = 0;
        // The return value is ignored: a "level" description with no '=' gives level 0.
        digitsAfterEquals(text, &level);
        vd_svs_layerInfo info;
        if (!vd_svs_layerInfo::fromDirectory(dir, dirCompression_[n], &info)) {
            refuseLevel(level, n, geometryFault(dir));
            continue;
        }
        info.level = level;
        info.description = text;
        info.tablesIndex = tablesIndexFor(dir);
        if (!firstRecord) {
            // Levels a pixel or two off exact halves are snapped to them, so that the
            // pyramid's levels line up; a stored size of 0 was refused above.
            const int32_t w = prevW / 2, h = prevH / 2;
            const bool differs = std::abs(info.width - w) > 1 || std::abs(info.height - h) > 1;
            const bool close = std::fabs(double(w) / info.width - 1.0) <= 0.02 &&
                               std::fabs(double(h) / info.height - 1.0) <= 0.02;
            if (differs && close) {
                info.width = w;
                info.height = h;
            }
        } else {
            // Only the first level gets the XMP magnification and scan resolution.
            info.magnification = magnification;
            info.resolutionX = info.resolutionY = scanRes;
        }
        // The previous size tracks every record that reaches here, including one that addLevel
        // then rejects as a duplicate level.
        firstRecord = false;
        prevW = info.width;
        prevH = info.height;
        addLevel(info, dir);
    }
    scanCount_ = 1;
    focalFlags_.assign(1, false);
    return true;
}

// ---------------------------------------------------------------------------------------
// NDPI

bool SVSRawTileLoader::readNDPILevels() {
    clearMetadata();
    if (dirs_.empty())
        return false;
    {
        std::string text;
        // Make, Model and Software are joined, each followed by CRLF, but only those present in
        // the first directory.
        for (uint16_t t : {kTagMake, kTagModel, tag::Software}) {
            if (dirs_.front().findItem(t).isValid())
                text += textOf(dirs_.front(), t) + "\r\n";
        }
        description_ = text;
    }
    bool havePlane = false;
    int32_t plane = 0;
    int running = 0;
    // This flag becomes true as soon as a second focal plane is seen.
    focalFlags_.assign(1, false);
    for (size_t n = 0; n < dirs_.size(); ++n) {
        vd_svs_ifdDir_read& dir = dirs_[n];
        // The lock is held while the directory's items and the strip are read, released at unlock
        // below, and also released on every continue or return.
        std::unique_lock<std::recursive_mutex> lock(loaderLock_);
        vd_svs_ifdItem_read& magItem = dir.findItem(kTagNdpiMagnification);
        float mag = 0.0f;
        bool haveMag = false;
        // The magnification must be a single FLOAT, copied from its inline 4 bytes; -1 marks the
        // macro image.
        if (magItem.isValid() && magItem.getTypeCode() == vd_tiff_type::FLOAT &&
            magItem.getCount() == 1) {
            std::memcpy(&mag, magItem.getInlineValue(), 4);
            haveMag = true;
        }
        if (haveMag && mag == -1.0f) {
            macroDir_ = dir;
            hasMacro_ = true;
            continue;
        }
        // Directories without restart offsets are not levels and are skipped silently.
        if (!dir.findItem(kTagNdpiOffsets).isValid())
            continue;
        if (dirCompression_[n] != vd_slide_compression::JPEG) {
            // A level (it has a magnification) whose strip is not one JPEG stream with
            // restart markers can't be cut into tiles.
            if (haveMag && mag > 0.0f) {
                int32_t stated = 0;
                vd_svs_ifdItem_read& item = dir.findItem(tag::Compression);
                if (!item.isValid() || !item.getLong(&stated))
                    stated = dirCompression_[n];
                refuseLevel(running, n,
                            "its compression is " + std::to_string(stated) +
                                ", not the JPEG of every NDPI level");
            }
            continue;
        }
        int32_t value = 0;
        vd_svs_ifdItem_read& planeItem = dir.findItem(kTagNdpiFocalPlane);
        // The focal plane is 0 when the tag is absent or unreadable.
        if (planeItem.isValid() && !planeItem.getLong(&value))
            value = 0;
        if (!havePlane) {
            plane = value;
            havePlane = true;
        } else if (value != plane) {
            plane = value;
            running = 0;
            focalFlags_[0] = true;
        }
        vd_svs_ifdItem_read& counts = dir.findItem(tag::StripByteCounts);
        vd_svs_ifdItem_read& strips = dir.findItem(tag::StripOffsets);
        // A directory without strips fails the whole read, not just its own level.
        if (!counts.isValid() || !strips.isValid() ||
            !dir.findItem(tag::RowsPerStrip).isValid()) {
            refusal_ = "an NDPI level has no strip";
            return false;
        }
        int64_t stripOffset = 0;
        strips.getData(&reader_);
        // Only the first strip's offset is used; failure here returns false without setting
        // refusal_.
        if (!strips.getLong8At(&stripOffset, 0))
            return false;
        const vd_size_pair size{dir.getImageWidth(), dir.getImageLength()};
        vd_size_pair segment;
        if (!scanNDPIStrip(stripOffset, size, &segment))
            return false;
        // One offset per segment, or segments would be cut at the wrong places.
        vd_svs_ifdItem_read& offsets = dir.findItem(kTagNdpiOffsets);
        offsets.getData(&reader_);
        // Ceiling division in each direction: a 51200 x 38400 level with 1024 x 8 segments needs
        // 50 x 4800 = 240000 offsets.
        const int64_t segments = ((int64_t(size.width) + segment.width - 1) / segment.width) *
                                 ((int64_t(size.height) + segment.height - 1) / segment.height);
        if (offsets.getCount() != segments) {
            refusal_ = "an NDPI level's restart offsets do not match its segments";
            return false;
        }
        vd_svs_layerInfo info;
        if (!setNDPIGeometry(size, segment, &info)) {
            refuseLevel(running, n,
                        "its " + std::to_string(uint32_t(size.width)) + " x " +
                            std::to_string(uint32_t(size.height)) +
                            " pixels give no grid of tiles");
            return false;
        }
        // The lock is released before readTIFFResolution and textOf, which lock for themselves.
        lock.unlock();
        // scanNDPIStrip pushed exactly one header for this directory, so the last index of
        // ndpiHeaders_ is its header; for NDPI the index refers to ndpiHeaders_, not tables_.
        info.tablesIndex = int32_t(ndpiHeaders_.size() - 1);
        info.compression = vd_slide_compression::JPEG;
        info.subsampling = kSubsamplingUnknown;
        info.level = running++;
        info.focalPlane = plane;
        info.scan = 0;
        double rx = 0, ry = 0;
        int estimate = 0;
        if (readTIFFResolution(dir, &rx, &ry, &estimate)) {
            info.resolutionX = rx;
            info.resolutionY = ry;
        }
        // The rounded tag magnification is used when present and non-zero; otherwise it is the
        // resolution estimate, which is 0 when the resolution cannot be read.
        info.magnification = haveMag && mag != 0.0f ? roundHalfUp(mag) : estimate;
        info.description = textOf(dir, tag::ImageDescription);
        if (info.description.empty())
            info.description = description_;
        addLevel(info, dir);
    }
    scanCount_ = 1;
    return true;
}

// The JPEG header of one restart segment of an NDPI strip: the strip's own tables, a frame
// the size of one segment, and the restart interval.
bool SVSRawTileLoader::scanNDPIStrip(int64_t offset, vd_size_pair size, vd_size_pair* segment) {
    // The first 4096 bytes of the strip must lie within the file and read in full; the JPEG header
    // is parsed from this probe only.
    std::lock_guard<std::recursive_mutex> lock(loaderLock_);
    constexpr uint32_t kProbe = 4096;
    std::vector<uint8_t> head(kProbe);
    if (offset <= 0 || !vd_platform::rangeWithin(uint64_t(offset), kProbe, uint64_t(fileSize_)) ||
        reader_.seek(offset, kSeekStart) != 0 || !reader_.readExact(head.data(), kProbe)) {
        refusal_ = "an NDPI strip is shorter than its JPEG header";
        return false;
    }
    vd_jpeg_stream_info info;
    info.data = head.data();
    info.length = kProbe;
    info.parse(false);
    // One component gives 8 x 8 MCUs; otherwise the MCU spans 8 times the largest sampling
    // factors, so 2x2 chroma subsampling gives 16 x 16.
    const int mcuW = info.componentCount < 2 ? 8 : 8 * info.maxH;
    const int mcuH = info.componentCount < 2 ? 8 : 8 * info.maxV;
    // Without restart markers the strip can't be cut without decoding it.
    if (info.restartInterval <= 0 || mcuW <= 0 || mcuH <= 0) {
        refusal_ = "an NDPI strip has no restart interval";
        return false;
    }
    // Example: a 16-pixel MCU with restart interval 64 gives 1024-pixel segments; a 51200-pixel
    // row is 3200 MCUs, which 64 divides. The 65535 limit is the largest width a JPEG frame header
    // can state.
    int64_t segW = int64_t(mcuW) * info.restartInterval;
    const int64_t mcusAcross = (int64_t(size.width) + mcuW - 1) / mcuW;
    // A restart interval that does not divide a row of MCUs would make segments straddle
    // rows; such a strip can't be cut into tiles either.
    if (mcusAcross % info.restartInterval != 0 || segW > 65535) {
        refusal_ = "an NDPI strip's restart interval does not divide its rows";
        return false;
    }
    // The rebuilt header describes a frame one segment wide and one MCU row high; it is stored so
    // that each restart segment can be decoded as a JPEG of its own.
    if (!info.rebuildStream(int(segW), mcuH, 3)) {
        refusal_ = "an NDPI strip's JPEG header cannot be rebuilt";
        return false;
    }
    ndpiHeaders_.push_back(info.output);
    *segment = {int32_t(segW), int32_t(mcuH)};
    return true;
}

bool SVSRawTileLoader::setNDPIGeometry(vd_size_pair size, vd_size_pair segment,
                                       vd_svs_layerInfo* record) {
    // The row factor comes from the first segment only: heights 8, 16 and 32 give factors 8, 4 and
    // 2, so tiles are 64 rows high in each case.
    if (ndpiSegments_.empty())
        ndpiRowFactor_ = segment.height == 8 ? 8 : segment.height == 16 ? 4 : 2;
    ndpiSegments_.push_back(segment);
    // Every level is tiled with the first level's segment width and row height; each level's own
    // segment is still appended to ndpiSegments_.
    const vd_size_pair first = ndpiSegments_.front();
    int64_t th = int64_t(first.height) * ndpiRowFactor_;
    return record->setGeometry(size.width, size.height, first.width, int32_t(th));
}

// ---------------------------------------------------------------------------------------
// Leica SCN

namespace {

// The objective comes from scanSettings, then objectiveSettings, then objective text; it is 0 when
// any step is absent or the text is not a number.
double readLeicaObjective(const TiXmlElement* scanSettings) {
    const TiXmlElement* settings = firstChildNoCase(scanSettings, "objectiveSettings");
    const TiXmlElement* objective = firstChildNoCase(settings, "objective");
    double v = 0.0;
    if (objective && objective->GetText())
        parseRealC(objective->GetText(), &v);
    return v;
}

}  // namespace

bool SVSRawTileLoader::readLeicaImages() {
    clearMetadata();
    TiXmlDocument doc;
    // description_ is not cleared by clearMetadata and must already hold the first directory's
    // description.
    doc.Parse(description_.c_str());
    const TiXmlElement* root = doc.RootElement();
    if (doc.Error() || !root || !equalsNoCase(root->Value(), "scn")) {
        refusal_ = "its description is not Leica SCN XML";
        return false;
    }
    // scanCount_ counts image elements accepted as scans, and focalFlags_ gets one entry per scan.
    scanCount_ = 0;
    focalFlags_.clear();
    // Only the root's first child element is considered; with no collection the read succeeds with
    // no levels.
    const TiXmlElement* collection = root->FirstChildElement();
    if (!collection || !equalsNoCase(collection->Value(), "collection"))
        return true;
    struct Pending {
        vd_svs_layerInfo info;
        size_t dir;
    };
    for (const TiXmlElement* image = collection->FirstChildElement(); image;
         image = image->NextSiblingElement()) {
        if (!equalsNoCase(image->Value(), "image"))
            continue;
        int viewX = 0, viewY = 0;
        double objective = 0.0;
        int baseW = 0, baseH = 0;
        std::vector<Pending> records;
        // The first dimension whose directory gives no tile grid: level and directory.
        std::vector<std::pair<int, size_t>> unread;
        std::set<vd_svs_levelKey> keys;
        std::set<int> planes;
        for (const TiXmlElement* child = image->FirstChildElement(); child;
             child = child->NextSiblingElement()) {
            if (equalsNoCase(child->Value(), "view")) {
                viewX = intAttribute(child, "sizeX", 0);
                viewY = intAttribute(child, "sizeY", 0);
            } else if (equalsNoCase(child->Value(), "scanSettings")) {
                objective = readLeicaObjective(child);
            } else if (equalsNoCase(child->Value(), "pixels")) {
                int sx = 0;
                // A pixels element without an integer sizeX is skipped as a whole; sx is not
                // otherwise used.
                if (child->QueryIntAttribute("sizeX", &sx) != TIXML_SUCCESS)
                    continue;
                for (const TiXmlElement* d = child->FirstChildElement(); d;
                     d = d->NextSiblingElement()) {
                    if (!equalsNoCase(d->Value(), "dimension"))
                        continue;
                    const int r = intAttribute(d, "r", 0);
                    const int z = intAttribute(d, "z", 0);
                    const int w = intAttribute(d, "sizeX", -1);
                    const int h = intAttribute(d, "sizeY", -1);
                    const int ifd = intAttribute(d, "ifd", -1);
                    // A dimension with a missing or non-positive size or ifd is ignored, but one
                    // naming an out-of-range directory or a size that differs from it fails the
                    // whole read.
                    if (w <= 0 || h <= 0 || ifd < 0)
                        continue;
                    if (size_t(ifd) >= dirs_.size() || dirs_[size_t(ifd)].getImageWidth() != w ||
                        dirs_[size_t(ifd)].getImageLength() != h) {
                        refusal_ = "a Leica SCN dimension names no matching directory";
                        clearMetadata();
                        return false;
                    }
                    vd_svs_layerInfo info;
                    if (!vd_svs_layerInfo::fromDirectory(dirs_[size_t(ifd)],
                                                         dirCompression_[size_t(ifd)], &info)) {
                        // Only the first dimension whose geometry fails is remembered, for the
                        // refusal below.
                        if (unread.empty())
                            unread.push_back({r, size_t(ifd)});
                        continue;
                    }
                    info.level = r;
                    info.focalPlane = z;
                    info.scan = scanCount_;
                    // Within one image, a repeated (r, z) pair keeps the first dimension;
                    // scanCount_ is constant throughout the image.
                    if (!keys.insert({r, z, scanCount_}).second)
                        continue;
                    // The base size is the largest dimension, replaced only by one larger in both
                    // width and height.
                    if (w > baseW && h > baseH) {
                        baseW = w;
                        baseH = h;
                    }
                    planes.insert(z);
                    records.push_back({info, size_t(ifd)});
                }
            }
        }
        // Only the overview's images may be missing: a level of a scan must be read.
        if (!unread.empty() && objective > 1.25)
            refuseLevel(unread.front().first, unread.front().second,
                        geometryFault(dirs_[unread.front().second]));
        if (records.empty())
            continue;
        if (objective <= 1.25) {
            // The overview of the whole slide: its widest directory is the macro image.
            std::sort(records.begin(), records.end(), [](const Pending& a, const Pending& b) {
                return a.info < b.info;
            });
            int32_t width = -1;
            for (const Pending& p : records) {
                if (p.info.width > width) {
                    macroDir_ = dirs_[p.dir];
                    hasMacro_ = true;
                    width = p.info.width;
                }
            }
            continue;
        }
        // Resolution is the view size over the base pixel size, divided by 1000: a viewX of
        // 25000000 over 100000 pixels gives 0.25.
        const double rx = baseW > 0 ? double(viewX) / baseW / 1000.0 : 0.0;
        const double ry = baseH > 0 ? double(viewY) / baseH / 1000.0 : 0.0;
        for (Pending& p : records) {
            p.info.resolutionX = rx;
            p.info.resolutionY = ry;
            // 20.0 gives 20 and 39.5 gives 40.
            p.info.magnification = roundHalfUp(objective);
            p.info.description = description_;
            p.info.tablesIndex = tablesIndexFor(dirs_[p.dir]);
            addLevel(p.info, dirs_[p.dir]);
        }
        // A scan is flagged when its dimensions use two or more distinct planes; images that yield
        // no records, including overview images, do not advance scanCount_.
        focalFlags_.push_back(planes.size() >= 2);
        ++scanCount_;
    }
    return true;
}
