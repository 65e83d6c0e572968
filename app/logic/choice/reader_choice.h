// How a dropped input is read: the reader chosen from the input's name (its extension, a
// size-carrying ".bin" name, or a folder probe), every refusal with its message, and the
// readers completed so that the driver gets a tile or a strip reader.
//
// Free of the GUI toolkit so that the conversion tool in bench/ makes the same decisions as
// a dropped file.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "core/loader.h"
#include "core/refcount.h"
#include "core/stream.h"

// Job status codes a refusal ends with (the job record names all of them).
inline constexpr int kRefusedFailed = 2;
inline constexpr int kRefusedInvalid = 6;

// The reader factories, one per input kind. A kind whose factory is empty has no reader in
// this program: its inputs are refused with that kind's message.
struct ReaderFactories {
    std::function<bool(const std::string& path, vd_ptr<vd_tileloader_base>* out)>
        openACITileLoader;
    std::function<bool(vd_stream* stream, vd_ptr<vd_loader_base>* out)> createJ2KLoader;
    // why: when given, receives why the folder was refused.
    std::function<bool(const std::string& folder, vd_ptr<vd_loader_base>* out, std::string* why)>
        createLumivexLoader;
    // why: when given, receives why the file was refused.
    std::function<bool(vd_stream* stream, vd_ptr<vd_tileloader_base>* out, std::string* why)>
        createLVPTileLoader;
    // why: when given, receives the reason a damaged slide was refused (left as it was for
    // a file that is no slide). final: when given, set when the refusal ends the job (a
    // slide whose declared level can't be read), so that no other reader takes the file.
    std::function<bool(vd_stream* stream, vd_ptr<vd_tileloader_base>* out, std::string* why,
                       bool* final)>
        openSVSTileLoader;
    std::function<bool(vd_stream* stream, vd_ptr<vd_loader_base>* out)> createJPEGLoader;
    std::function<bool(vd_stream* stream, const std::string& path,
                       vd_ptr<vd_stripLoader_base>* out)>
        openTrestleStripLoader;
    std::function<bool(vd_stream* stream, vd_ptr<vd_loader_base>* out)> createTIFFLoader;
    std::function<bool(vd_stream* stream, vd_ptr<vd_loader_base>* out)> createPNGLoader;
    std::function<bool(vd_stream* stream, vd_ptr<vd_loader_base>* out)> createBMPLoader;
    std::function<bool(vd_stream* stream, vd_ptr<vd_loader_base>* out)> createPPMLoader;
    std::function<bool(vd_stream* stream, int width, int height,
                       vd_ptr<vd_stripLoader_base>* out)>
        createNASAStripLoader;
    // Strips over a tile reader, for outputs that need strips.
    std::function<bool(vd_tileloader_base* tiles, vd_ptr<vd_stripLoader_base>* out)>
        createZoomloader;
    // Opens the input read-only; on failure *error is the system's error number (0: none).
    std::function<bool(const std::string& path, vd_ptr<vd_stream>* out, int* error)>
        openStream;
};

// The readers of this program: every factory that exists here; kinds still without a reader
// stay empty.
ReaderFactories defaultReaderFactories();

// What was opened for one input. Released together when the job has been handed on.
struct OpenedReaders {
    vd_ptr<vd_stream> stream;
    vd_ptr<vd_loader_base> format;
    vd_ptr<vd_tileloader_base> tiles;
    vd_ptr<vd_stripLoader_base> strips;
    vd_ptr<vd_FileInfo> info;
};

struct ReaderOutcome {
    bool accepted = true;
    // A refusal's message and job status (kRefusedFailed or kRefusedInvalid).
    std::string message;
    int status = 0;
    // The input is a pyramid whose compressed tiles are copied into the output.
    bool copyRawTiles = false;
};

// The kinds of input the reader choice tells apart by name. Pyramid folders are told by
// what they hold, not by name.
enum class InputKind { kNone, kAci, kJpeg2000, kLvp, kLvx, kJpeg, kSlide, kTiff, kPng, kBmp, kPpm, kRawRgb };

struct RoutedExtension {
    const char* extension;  // with its dot, lower case
    InputKind kind;
};

// Every extension the reader choice routes to a reader, in the order the File > Open
// pattern lists them. The choice itself routes through this table, so the window's drop
// filter and Open pattern, made from it, take exactly the names that have a reader.
std::span<const RoutedExtension> routedExtensions();
// The kind a name is routed as (its extension, in any case); kNone for any other name.
InputKind inputKindOf(const std::string& path);

// Chooses and opens the readers for the input at path converted to outputType, then
// completes them: a tile or a strip reader for every conversion, a strip reader for the
// LVP output. Verify jobs (type 6) take the readers as chosen.
ReaderOutcome chooseReaders(const std::string& path, int outputType,
                            const ReaderFactories& factories, OpenedReaders* out);

// A headerless RGB file whose name carries its size: "name_3x<width>x<height>.bin".
bool parseRawImageSize(const std::string& path, int* width, int* height);
// A folder that directly holds "ImageProperties.xml" and at least one "TileGroup*" folder.
bool isPyramidFolder(const std::string& path);
// Inputs the verify output can check: LVP, TIFF and LVX files and pyramid folders.
bool isVerifiable(const std::string& path);
// Pyramid inputs whose compressed tiles go into the output unchanged.
bool copiesRawTilesFor(const std::string& path, int outputType);
// Case-insensitive test of a path's ending; the suffix includes its dot.
bool pathEndsWith(const std::string& path, const char* suffix);

// The message of an input that cannot be opened, from the system's error number.
std::string openFailureMessage(const std::string& path, int error);
