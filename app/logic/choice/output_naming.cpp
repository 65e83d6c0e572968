#include "app/logic/choice/output_naming.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
    return outputType == kOutputOther3 || outputType == kOutputEarthTiles || outputType == kOutputTiff ||
           outputType == kOutputJpegSettings || outputType == kOutputJpeg2000;
}

// Output types whose folder or file this program writes, and so takes as it names it.
bool takesName(int outputType) {
    return isFolderType(outputType) || outputType == kOutputLvp || outputType == kOutputLvx ||
           outputType == kOutputLvxPng;
}

// Any entry of that name is a conflict, whatever it is: a file where a folder should go
// (or the reverse) would only fail later, and a dangling link would be written through.
bool exists(const std::string& candidate) {
    struct stat st {};
    return ::lstat(candidate.c_str(), &st) == 0 || errno != ENOENT;
}

enum class Claim { ours, taken, failed };

// Creates the folder or the empty file exclusively: whoever creates it owns the name.
Claim claim(const std::string& candidate, bool folder, std::string* why) {
    int error = 0;
    if (folder) {
        if (::mkdir(candidate.c_str(), 0777) == 0)
            return Claim::ours;
        error = errno;
    } else {
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return Claim::ours;
        }
        error = errno;
    }
    if (error == EEXIST)
        return Claim::taken;
    *why = "Unable to create output " + candidate + ": " + std::strerror(error);
    return Claim::failed;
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
    case kOutputLvxOther: return ".lvx";
    default: return "";
    }
}

OutputName resolveOutputName(const OutputNameRequest& request) {
    OutputName name;
    const fs::path input = trimmed(request.inputPath);
    std::string folder = request.outputFolder;
    if (!folder.empty()) {
        std::error_code ec;
        const fs::file_status status = fs::status(fs::path(folder), ec);
        if (!fs::is_directory(status)) {
            name.ok = false;
            if (fs::exists(status))
                name.message = "Output path " + folder + " is not a folder!";
            else if (ec && ec != std::errc::no_such_file_or_directory &&
                     ec != std::errc::not_a_directory)
                name.message = "Output path " + folder + " cannot be reached: " + ec.message();
            else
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
    const bool take = request.take && takesName(request.outputType);
    for (int n = 0; n <= kMaxConflictNumber; ++n) {
        const std::string candidate = n == 0 ? base : base + "." + std::to_string(n);
        const std::string path = candidate + name.extension;
        if (!take) {
            if (exists(path))
                continue;
        } else {
            std::string why;
            const Claim c = claim(path, folderOutput, &why);
            if (c == Claim::taken)
                continue;
            if (c == Claim::failed) {
                name.ok = false;
                name.message = why;
                return name;
            }
        }
        name.base = candidate;
        name.conflictNumber = n;
        return name;
    }
    name.ok = false;
    name.message = "No free output name for " + base + name.extension;
    return name;
}

std::string outputConflictMessage(const OutputName& name) {
    return "Output name conflict - changed to " + name.base + name.extension;
}

void removeUnfinishedOutput(const std::string& base, int outputType) {
    if (base.empty() || !takesName(outputType))
        return;
    std::error_code ec;
    const fs::path taken(base + outputNameExtension(outputType));
    const fs::file_status status = fs::symlink_status(taken, ec);
    if (fs::is_directory(status)) {
        if (isFolderType(outputType))
            fs::remove_all(taken, ec);
        else if (fs::is_empty(taken, ec))
            fs::remove(taken, ec);
    } else if (fs::is_regular_file(status) && fs::file_size(taken, ec) == 0 && !ec) {
        fs::remove(taken, ec);
    }
}
