#include "app/logic/choice/output_naming.h"

#include <filesystem>

#include "core/output.h"

namespace fs = std::filesystem;

namespace {

// Far beyond any real folder; a bound so a broken file system cannot keep the search going.
constexpr int kMaxConflictNumber = 100000;

bool isFolderType(int outputType) {
    return outputType == kOutputFolder || outputType == kOutputFolderPng;
}

// Types whose name is taken as planned: they write nothing of that name or are not made
// here at all.
bool skipsConflictTest(int outputType) {
    return outputType == 3 || outputType == kOutputEarthTiles || outputType == kOutputTiff ||
           outputType == 8 || outputType == kOutputJpeg2000;
}

bool taken(const std::string& candidate, bool folder) {
    std::error_code ec;
    const fs::file_status s = fs::status(fs::path(candidate), ec);
    if (ec || !fs::exists(s))
        return false;
    return folder ? fs::is_directory(s) : !fs::is_directory(s);
}

// A path without trailing separators, so a folder's own name is its last part.
fs::path trimmed(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return fs::path(p);
}

}  // namespace

const char* outputNameExtension(int outputType) {
    switch (outputType) {
    case kOutputSvsJpeg:
    case kOutputSvsJpeg2000:
    case kOutputSvsLzw: return ".svs";
    case kOutputLvp: return ".lvp";
    case kOutputLeicaScn: return ".scn";
    case kOutputLvx:
    case kOutputLvxPng:
    case 14: return ".lvx";
    default: return "";
    }
}

OutputName resolveOutputName(const OutputNameRequest& request) {
    OutputName name;
    const fs::path input = trimmed(request.inputPath);
    std::string folder = request.outputFolder;
    if (!folder.empty()) {
        std::error_code ec;
        if (!fs::is_directory(fs::path(folder), ec)) {
            name.ok = false;
            name.message = "Output path " + folder + " does not exist!";
            return name;
        }
    } else {
        folder = input.parent_path().string();
    }
    // A relative input without a folder stays relative: no separator makes it absolute.
    if (!folder.empty() && folder.back() != '/')
        folder += '/';

    std::string base = folder + (request.folderInput ? input.filename().string()
                                                     : input.stem().string());
    if (request.outputType == kOutputVerify) {
        name.base = base;
        return name;
    }
    if (request.hasScan)
        base += "." + std::to_string(request.scanIndex + 1);
    if (request.hasFocus)
        base += "_Z" + std::to_string(request.focusIndex);
    name.extension = outputNameExtension(request.outputType);
    name.base = base;
    if (skipsConflictTest(request.outputType))
        return name;

    const bool folderOutput = isFolderType(request.outputType);
    if (!taken(base + name.extension, folderOutput))
        return name;
    for (int n = 1; n <= kMaxConflictNumber; ++n) {
        const std::string numbered = base + "." + std::to_string(n);
        if (!taken(numbered + name.extension, folderOutput)) {
            name.base = numbered;
            name.conflictNumber = n;
            return name;
        }
    }
    name.ok = false;
    name.message = "No free output name for " + base + name.extension;
    return name;
}

std::string outputConflictMessage(const OutputName& name) {
    return "Output name conflict - changed to " + name.base + name.extension;
}
