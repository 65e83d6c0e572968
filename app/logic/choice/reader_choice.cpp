/*
 * Picks and opens the readers for one input, given its path and the requested output type, and
 * words the reason when a file is refused. chooseReaders runs two stages. chooseByName routes on
 * the extension, and on whether the path is a pyramid folder, opening the stream and the readers
 * that fit. complete then makes sure a conversion ends with a tile or strip reader, and gives the
 * LVP output strips. Every reader comes from the ReaderFactories table, whose entries may be
 * empty, so a caller can swap or leave out any format; defaultReaderFactories fills it with the
 * program's own readers. The name tests at the end are shared with the settings code.
 */
#include "app/logic/choice/reader_choice.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/output.h"
#include "engine/zoomloader.h"
#include "formats/lumivex_reader.h"
#include "formats/lvp_reader.h"
#include "platform/files.h"
#include "readers/aci/aci_reader.h"
#include "readers/jpeg/jpeg_reader.h"
#include "readers/png/png_reader.h"
#include "readers/simple/bmp_reader.h"
#include "readers/simple/ppm_reader.h"
#include "readers/simple/raw_rgb_reader.h"
#include "readers/jpeg2000/j2k_reader.h"
#include "readers/tiff/tiff_reader.h"
#include "readers/slide/slide_reader.h"
#include "readers/trestle/trestle_reader.h"

namespace fs = std::filesystem;

namespace {

// The slide flavour of the program's own LVX files.
constexpr int kFlavourLvx = 4;

bool allDigits(const std::string& s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// A size from a file name: digits only, and small enough to be an image side.
bool sideFromDigits(const std::string& s, int* side) {
    // Nine digits at most keeps stoi within int range: the largest accepted side is 999999999.
    if (!allDigits(s) || s.size() > 9)
        return false;
    *side = std::stoi(s);
    return true;
}

std::string lowered(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool defaultOpenStream(const std::string& path, vd_ptr<vd_stream>* out, int* error) {
    // errno is cleared first, so an open that fails without setting it reports 0, which
    // openFailureMessage turns into the bare message.
    errno = 0;
    const int status = openReadStream(fs::path(path), out);
    *error = errno;
    // Success needs both a zero status and a non-null stream.
    return status == 0 && *out;
}

ReaderOutcome refuse(std::string message, int status) {
    ReaderOutcome r;
    r.accepted = false;
    r.message = std::move(message);
    r.status = status;
    return r;
}

ReaderOutcome loaderFailure(const char* kind, const std::string& path) {
    return refuse(std::string("Error: can't create ") + kind + " loader for " + path + ".",
                  kRefusedInvalid);
}

ReaderOutcome cannotCreateLoader(const std::string& path) {
    return refuse("Cannot create format loader for file " + path + ".", kRefusedInvalid);
}

ReaderOutcome cannotRecognize(const std::string& path) {
    return refuse("Cannot recognize format of file " + path + "\n", kRefusedInvalid);
}

ReaderOutcome unableToProcess(const std::string& path) {
    return refuse("Unable to process file " + path + "\n", kRefusedInvalid);
}

// Calls a factory that may not exist in this program.
template <typename F, typename... Args>
bool call(const F& factory, Args&&... args) {
    // An empty factory tests false and counts as a failure, so a missing format reads like a
    // reader that refused the file.
    return factory && factory(std::forward<Args>(args)...);
}

bool openStream(const ReaderFactories& f, const std::string& path, OpenedReaders* out,
                ReaderOutcome* failure) {
    int error = 0;
    // A table with no stream opener of its own falls back to defaultOpenStream.
    const auto open = f.openStream ? f.openStream : defaultOpenStream;
    if (open(path, &out->stream, &error) && out->stream)
        return true;
    // The stream is reset on failure, so a half-opened stream never reaches a reader; this refusal
    // carries kRefusedFailed rather than kRefusedInvalid.
    out->stream = nullptr;
    *failure = refuse(openFailureMessage(path, error), kRefusedFailed);
    return false;
}

// Opens the input with the slide reader. A refusal that ends the job (a slide whose
// declared level can't be read, which another reader would read as some other picture)
// comes back in *refused; after any other refusal other readers may take the file (most
// TIFF files are no slide), and the slide reader's reason is not theirs to show.
bool openSlide(const ReaderFactories& f, const std::string& path, OpenedReaders* out,
               vd_ptr<vd_tileloader_base>* slide, ReaderOutcome* refused) {
    std::string why;
    bool final = false;
    // final starts false, so a missing factory, or one that never sets it, never ends the job.
    if (call(f.openSVSTileLoader, out->stream.get(), slide, &why, &final) && *slide)
        return true;
    if (final)
        *refused = refuse("Cannot convert " + path + ": " + why + ".", kRefusedInvalid);
    return false;
}

// The reader chosen by name, before completion. Accepted with no reader at all is possible:
// completion refuses that.
ReaderOutcome chooseByName(const std::string& path, int outputType, const ReaderFactories& f,
                           OpenedReaders* out) {
    // A default ReaderOutcome is an acceptance, which each return {} below relies on; failure is
    // filled only by openStream.
    ReaderOutcome failure;
    const InputKind kind = inputKindOf(path);
    // ACI mosaics are opened from the path itself, with no stream.
    if (kind == InputKind::kAci) {
        if (!call(f.openACITileLoader, path, &out->tiles) || !out->tiles)
            return loaderFailure("ACI", path);
        return {};
    }
    if (kind == InputKind::kJpeg2000) {
        if (!openStream(f, path, out, &failure))
            return failure;
        // The JPEG 2000 format reader must also yield a tile reader, and any missing step gives
        // the same loader failure.
        if (!call(f.createJ2KLoader, out->stream.get(), &out->format) || !out->format ||
            !out->format->getTileLoader(&out->tiles) || !out->tiles)
            return loaderFailure("JPEG 2000", path);
        return {};
    }
    // The folder test comes before any stream is opened, since a folder is not read as a file; a
    // pyramid folder is refused for the folder output type.
    if (isPyramidFolder(path)) {
        if (outputType == kOutputFolder)
            return refuse("Output is Lumivex folder. Please select different output option.",
                          kRefusedInvalid);
        std::string why;
        if (!call(f.createLumivexLoader, path, &out->format, &why) || !out->format ||
            !out->format->getTileLoader(&out->tiles) || !out->tiles) {
            // A refused folder says why: its properties, its tile count or its tiles.
            if (!why.empty()) {
                // The reader's reason is capitalized to start its own sentence, e.g. "missing
                // tiles" becomes "Missing tiles".
                why[0] = char(std::toupper(static_cast<unsigned char>(why[0])));
                return refuse("Error: can't create Lumivex loader for " + path + ". " + why,
                              kRefusedInvalid);
            }
            return loaderFailure("Lumivex", path);
        }
        return {};
    }
    if (kind == InputKind::kLvp) {
        if (!openStream(f, path, out, &failure))
            return failure;
        std::string why;
        if (!call(f.createLVPTileLoader, out->stream.get(), &out->tiles, &why) || !out->tiles) {
            if (!why.empty())
                return refuse("Error: can't create LVP loader for " + path + ": " + why + ".",
                              kRefusedInvalid);
            return loaderFailure("LVP", path);
        }
        return {};
    }

    // Every remaining kind reads from one stream, opened here and shared by the readers tried
    // below.
    if (!openStream(f, path, out, &failure))
        return failure;
    // LVP files and pyramid folders have already returned, so here only .tif, .tiff and .lvx
    // inputs pass for verifying.
    if (outputType == kOutputVerify && !isVerifiable(path))
        return refuse(path + " is not suitable for verifying.", kRefusedInvalid);

    vd_ptr<vd_loader_base> format;
    switch (kind) {
    case InputKind::kLvx: {
        vd_ptr<vd_tileloader_base> slide;
        std::string why;
        if (!f.openSVSTileLoader)
            return loaderFailure("LVX", path);
        // The null final pointer means the slide reader's refusal never ends the job here; its
        // reason is given in an LVX message instead.
        const bool opened = f.openSVSTileLoader(out->stream.get(), &slide, &why, nullptr) && slide;
        // The slide reader also accepts other tiled TIFF files, so only the LVX flavour is kept.
        if (!opened || slide->getFlavour() != kFlavourLvx) {
            // A file of ours whose levels are damaged says how; any other says what it is.
            if (why.empty())
                why = opened ? "it is a tiled TIFF file, but not an LVX file"
                             : "it is no TIFF file with tiled levels";
            return refuse("Error: can't create LVX loader for " + path + ": " + why + ".",
                          kRefusedInvalid);
        }
        out->tiles = slide;
        break;
    }
    case InputKind::kJpeg:
        if (call(f.createJPEGLoader, out->stream.get(), &format) && format)
            out->format = format;
        break;
    case InputKind::kSlide: {
        // Slides are read by the slide reader, which knows their levels; a file it refuses
        // goes to the TIFF reader like any other, for the completion step to judge, unless
        // it is a slide whose declared level can't be read.
        vd_ptr<vd_tileloader_base> slide;
        ReaderOutcome refused;
        if (openSlide(f, path, out, &slide, &refused))
            out->tiles = slide;
        else if (!refused.accepted)
            return refused;
        else if (call(f.createTIFFLoader, out->stream.get(), &format) && format)
            out->format = format;
        break;
    }
    case InputKind::kTiff: {
        vd_ptr<vd_tileloader_base> slide;
        vd_ptr<vd_stripLoader_base> trestle;
        ReaderOutcome refused;
        // The slide reader keeps a TIFF file only when it reports a nonzero flavour; flavour 0
        // falls through to the strip and TIFF readers.
        if (openSlide(f, path, out, &slide, &refused) && slide->getFlavour() != 0) {
            out->tiles = slide;
        } else if (!refused.accepted) {
            return refused;
        } else if (call(f.openTrestleStripLoader, out->stream.get(), path, &trestle) &&
                   trestle) {
            // A file taken by openTrestleStripLoader is read in strips only; the default factory
            // ignores the path it is given.
            out->strips = trestle;
        } else {
            // Last comes the plain TIFF reader, which must also give file info; the info is kept
            // so that complete does not ask for it again.
            if (!call(f.createTIFFLoader, out->stream.get(), &format) || !format ||
                !format->getFileInfo(&out->info) || !out->info) {
                // What the TIFF library found, when it says.
                const std::string why = format ? format->getRefusal() : std::string();
                if (!why.empty())
                    return refuse("Cannot recognize format of file " + path + ": " + why + ".",
                                  kRefusedInvalid);
                return cannotRecognize(path);
            }
            out->format = format;
            // A tile reader is preferred; the pointer is cleared before a strip reader is tried,
            // so no half-made tile reader reaches complete.
            if (!format->getTileLoader(&out->tiles) || !out->tiles) {
                out->tiles = nullptr;
                if (!format->getStripLoader(&out->strips) || !out->strips) {
                    const std::string why = format->getRefusal();
                    if (!why.empty())
                        return refuse("Cannot convert " + path + ": " + why + ".",
                                      kRefusedInvalid);
                    return unableToProcess(path);
                }
            }
        }
        break;
    }
    case InputKind::kPng:
        if (call(f.createPNGLoader, out->stream.get(), &format) && format)
            out->format = format;
        break;
    case InputKind::kBmp:
        if (call(f.createBMPLoader, out->stream.get(), &format) && format)
            out->format = format;
        break;
    case InputKind::kPpm:
        if (call(f.createPPMLoader, out->stream.get(), &format) && format)
            out->format = format;
        break;
    // These kinds either returned above or have no format reader; without a parsable size in its
    // name, a .bin file is left without a reader for complete to refuse.
    case InputKind::kAci:
    case InputKind::kJpeg2000:
    case InputKind::kLvp:
    case InputKind::kRawRgb:  // read below, from the size its name carries
    case InputKind::kNone:
        break;
    }

    int width = 0;
    int height = 0;
    // A .bin name that carries its size gets a strip reader of that size; verify runs skip this
    // because a .bin file was already refused for verifying.
    if (outputType != kOutputVerify && parseRawImageSize(path, &width, &height)) {
        vd_ptr<vd_stripLoader_base> raw;
        if (!call(f.createNASAStripLoader, out->stream.get(), width, height, &raw) || !raw)
            return cannotCreateLoader(path);
        out->strips = raw;
    }
    return {};
}

// Every conversion gets a tile or a strip reader; the LVP writer reads strips.
ReaderOutcome complete(const std::string& path, int outputType, const ReaderFactories& f,
                       OpenedReaders* out) {
    // Verify runs, and inputs that already have strips, need nothing more; strips are enough even
    // for the LVP output.
    if (outputType == kOutputVerify || out->strips)
        return {};
    // Neither reader here means the extension routed to no reader, or that reader refused the
    // file.
    if (!out->format && !out->tiles)
        return cannotCreateLoader(path);
    if (out->format && !out->tiles) {
        // File info is fetched only when the name stage did not already get it, as the TIFF path
        // does.
        if (!out->info && (!out->format->getFileInfo(&out->info) || !out->info)) {
            out->info = nullptr;
            const std::string why = out->format->getRefusal();
            if (!why.empty())
                return refuse("Cannot convert " + path + ": " + why + ".", kRefusedInvalid);
            return cannotRecognize(path);
        }
        // A slide that the TIFF reader finds tiled goes back to the slide reader; dropping the
        // format reader means the strip fallback below cannot use it.
        if (out->info->isTiled() && inputKindOf(path) == InputKind::kSlide) {
            // A tiled slide is read by the slide reader, which knows its levels; when it
            // refuses the file, its reason is the job's.
            out->format = nullptr;
            vd_ptr<vd_tileloader_base> slide;
            std::string why;
            if (call(f.openSVSTileLoader, out->stream.get(), &slide, &why, nullptr) && slide)
                out->tiles = slide;
            else if (!why.empty())
                return refuse("Cannot convert " + path + ": " + why + ".", kRefusedInvalid);
        } else if (!out->format->getTileLoader(&out->tiles) || !out->tiles) {
            out->tiles = nullptr;
        }
        // Without tiles, a strip reader from the format reader is the last resort; failing that,
        // the file is refused as unprocessable.
        if (!out->tiles && (!out->format || !out->format->getStripLoader(&out->strips) ||
                            !out->strips)) {
            out->strips = nullptr;
            return unableToProcess(path);
        }
    }
    // The LVP writer is fed strips: from the format reader when the input has one (pyramid
    // folders and tiled TIFF files read by the TIFF reader give none), else made over the
    // tiles of a reader that has only tiles.
    if (outputType == kOutputLvp && !out->strips) {
        vd_ptr<vd_stripLoader_base> strips;
        if (out->format)
            out->format->getStripLoader(&strips);
        else if (out->tiles)
            call(f.createZoomloader, out->tiles.get(), &strips);
        // Either route may give no strips, e.g. when a format reader offers none or
        // createZoomloader is empty.
        if (!strips)
            return refuse("Cannot make an LVP file from " + path +
                              ": the LVP output reads its source in strips, and this source "
                              "is read in tiles only\n",
                          kRefusedInvalid);
        out->strips = strips;
    }
    return {};
}

}  // namespace

// Each entry wraps one reader's free function; the raw-strip entry packs width and height into one
// size pair first.
ReaderFactories defaultReaderFactories() {
    ReaderFactories f;
    f.createJPEGLoader = [](vd_stream* stream, vd_ptr<vd_loader_base>* out) {
        return createJPEGLoader(stream, out);
    };
    f.createLumivexLoader = [](const std::string& folder, vd_ptr<vd_loader_base>* out,
                               std::string* why) { return createLumivexLoader(folder, out, why); };
    f.createLVPTileLoader = [](vd_stream* stream, vd_ptr<vd_tileloader_base>* out,
                               std::string* why) {
        return createLVPTileLoader(stream, out, why);
    };
    f.createPNGLoader = [](vd_stream* stream, vd_ptr<vd_loader_base>* out) {
        return createPNGLoader(stream, out);
    };
    f.createBMPLoader = [](vd_stream* stream, vd_ptr<vd_loader_base>* out) {
        return createBMPLoader(stream, out);
    };
    f.createPPMLoader = [](vd_stream* stream, vd_ptr<vd_loader_base>* out) {
        return createPPMLoader(stream, out);
    };
    f.createNASAStripLoader = [](vd_stream* stream, int width, int height,
                                 vd_ptr<vd_stripLoader_base>* out) {
        return createNASAStripLoader({width, height}, stream, out);
    };
    f.createJ2KLoader = [](vd_stream* stream, vd_ptr<vd_loader_base>* out) {
        return createJ2KLoader(stream, out);
    };
    f.createTIFFLoader = [](vd_stream* stream, vd_ptr<vd_loader_base>* out) {
        return createTIFFLoader(stream, out);
    };
    f.createZoomloader = [](vd_tileloader_base* tiles, vd_ptr<vd_stripLoader_base>* out) {
        return createZoomloader(tiles, out);
    };
    f.openSVSTileLoader = [](vd_stream* stream, vd_ptr<vd_tileloader_base>* out,
                             std::string* why, bool* final) {
        return openSVSTileLoaderForConversion(stream, out, why, final);
    };
    f.openACITileLoader = [](const std::string& path, vd_ptr<vd_tileloader_base>* out) {
        return openACITileLoader(path, out);
    };
    f.openTrestleStripLoader = [](vd_stream* stream, const std::string&,
                                  vd_ptr<vd_stripLoader_base>* out) {
        return openTrestleStripLoader(stream, out);
    };
    // The opener is set explicitly, although openStream would fall back to the same function if it
    // were empty.
    f.openStream = defaultOpenStream;
    return f;
}

ReaderOutcome chooseReaders(const std::string& path, int outputType,
                            const ReaderFactories& factories, OpenedReaders* out) {
    ReaderOutcome outcome = chooseByName(path, outputType, factories, out);
    // A refusal from the name stage is final, so completion runs only on an accepted choice.
    if (!outcome.accepted)
        return outcome;
    // Raw tile copying depends only on the path and the output type, but it is reported only when
    // completion accepts too.
    const bool copyRaw = copiesRawTilesFor(path, outputType);
    outcome = complete(path, outputType, factories, out);
    outcome.copyRawTiles = outcome.accepted && copyRaw;
    return outcome;
}

std::span<const RoutedExtension> routedExtensions() {
    // No extension here ends with another (".tif" is not a suffix of ".tiff"), so the order of the
    // table does not change any lookup.
    static constexpr RoutedExtension table[] = {
        {".jpg", InputKind::kJpeg},     {".tif", InputKind::kTiff},
        {".tiff", InputKind::kTiff},    {".bmp", InputKind::kBmp},
        {".png", InputKind::kPng},      {".jpeg", InputKind::kJpeg},
        {".aci", InputKind::kAci},      {".jp2", InputKind::kJpeg2000},
        {".lvp", InputKind::kLvp},      {".lvx", InputKind::kLvx},
        {".ppm", InputKind::kPpm},      {".bin", InputKind::kRawRgb},
        {".svs", InputKind::kSlide},
    };
    return table;
}

InputKind inputKindOf(const std::string& path) {
    // Matching ignores case, so "SCAN.TIFF" is a TIFF input; a name that matches nothing is kNone.
    for (const RoutedExtension& r : routedExtensions())
        if (pathEndsWith(path, r.extension))
            return r.kind;
    return InputKind::kNone;
}

bool pathEndsWith(const std::string& path, const char* suffix) {
    const size_t n = std::strlen(suffix);
    if (path.size() < n)
        return false;
    // Both sides are lowered, so ".JPG" matches ".jpg"; a path shorter than the suffix never
    // matches.
    return lowered(path.substr(path.size() - n)) == lowered(suffix);
}

bool parseRawImageSize(const std::string& path, int* width, int* height) {
    if (!pathEndsWith(path, ".bin"))
        return false;
    // Only the lowered file name is parsed, so "X" separates the sizes like "x", and folder names
    // never interfere.
    const std::string name = lowered(fs::path(path).filename().string());
    const size_t dot = name.rfind('.');
    // The width runs from the first "3x" to the last "x" before the extension dot, and the height
    // from that "x" to the dot: "scan_3x4000x3000.bin" gives 4000 wide and 3000 high.
    const size_t lastX = name.rfind('x', dot);
    const size_t threeX = name.find("3x");
    if (dot == std::string::npos || lastX == std::string::npos ||
        threeX == std::string::npos || threeX + 2 > lastX)
        return false;
    int w = 0;
    int h = 0;
    // Both parts must be digits only, so "3x40a0x3000" or an empty width such as "3xx3000" is
    // refused.
    if (!sideFromDigits(name.substr(lastX + 1, dot - lastX - 1), &h) ||
        !sideFromDigits(name.substr(threeX + 2, lastX - threeX - 2), &w))
        return false;
    *width = w;
    *height = h;
    return true;
}

bool isPyramidFolder(const std::string& path) {
    std::error_code ec;
    const fs::path folder(path);
    // A pyramid folder needs ImageProperties.xml and at least one subfolder whose name begins with
    // "TileGroup"; any file system error counts as not a pyramid.
    if (!fs::is_directory(folder, ec) ||
        !fs::is_regular_file(folder / "ImageProperties.xml", ec))
        return false;
    // The scan stops at the first iterator error and then reports no pyramid.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && it->path().filename().string().rfind("TileGroup", 0) == 0)
            return true;
    }
    return false;
}

bool isVerifiable(const std::string& path) {
    return pathEndsWith(path, ".lvp") || pathEndsWith(path, ".tif") ||
           pathEndsWith(path, ".tiff") || pathEndsWith(path, ".lvx") || isPyramidFolder(path);
}

bool copiesRawTilesFor(const std::string& path, int outputType) {
    const bool pyramidFile = pathEndsWith(path, ".lvp") || pathEndsWith(path, ".lvx");
    // LVP and LVX inputs copy raw tiles into folder, LVP or LVX output; a pyramid folder copies
    // them only into LVP or LVX, never into another folder.
    if (pyramidFile)
        return outputType == kOutputFolder || outputType == kOutputLvp ||
               outputType == kOutputLvx;
    return (outputType == kOutputLvp || outputType == kOutputLvx) && isPyramidFolder(path);
}

std::string openFailureMessage(const std::string& path, int error) {
    std::string message = "Failed to open file " + path;
    if (error == 0)
        return message;
    if (error == EISDIR) {
        // A folder is read only as a pyramid folder: say what it lacks.
        std::error_code ec;
        // When ImageProperties.xml is present, the missing part is taken to be the TileGroup
        // folder.
        if (!fs::is_regular_file(fs::path(path) / "ImageProperties.xml", ec))
            return message + ": it is a folder, and holds no ImageProperties.xml";
        return message + ": it is a folder, and holds no TileGroup folder beside its "
                         "ImageProperties.xml";
    }
    const char* text = std::strerror(error);
    // A null or empty strerror text falls back to the numeric code.
    if (text && *text)
        return message + ": " + text;
    return message + " with error code " + std::to_string(error);
}
