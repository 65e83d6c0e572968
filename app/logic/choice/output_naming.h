// Where a job's output goes and what it is called. An existing output is never overwritten:
// a taken name gets ".1", ".2", ... before its extension. The name is taken at once, by
// creating the folder (or the empty file) exclusively, so two runs started together never
// end up writing into one output.
#pragma once

#include <string>

struct OutputNameRequest {
    std::string inputPath;
    // Empty: the folder that holds the input.
    std::string outputFolder;
    int outputType = 0;
    // The input is a pyramid folder: the output is named after the whole folder name.
    bool folderInput = false;
    bool hasScan = false;
    int scanIndex = 0;
    bool hasFocus = false;
    int focusIndex = 0;
    // Create the output's folder or file as the name is chosen (the folder types, LVP and
    // LVX; the other types are not written here). Off only to plan a name.
    bool take = true;
};

struct OutputName {
    bool ok = true;
    // Why no name could be given (with the job status 2).
    std::string message;
    // Output folder and name without the extension, with the scan, focal-plane and
    // conflict suffixes: what the output is opened with.
    std::string base;
    std::string extension;
    // The number a taken name was changed with; 0 when the planned name was free.
    int conflictNumber = 0;
};

// The extension of an output type's name; empty for folders and types without a file.
const char* outputNameExtension(int outputType);

OutputName resolveOutputName(const OutputNameRequest& request);

// The message a job gets when its planned name was taken.
std::string outputConflictMessage(const OutputName& name);

// After a run that failed or was stopped: removes what it left under the name its job took
// (base + the type's extension). A folder output's folder was made new for the job, so
// what it holds is the tiles that run wrote: it goes with them. An LVX or LVP file's name
// holds the empty file taken for it (the run writes a part file, which it deletes itself):
// it goes while it is empty. A link put in the name's place is not followed, and types that
// take no name are left alone.
void removeUnfinishedOutput(const std::string& base, int outputType);
