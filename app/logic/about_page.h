// The About page: an HTML page built in memory, written to a private temporary file for
// the browser component, and the rule that sends web links to the system's browser.
#pragma once

#include <string>

#include <juce_core/juce_core.h>

juce::String buildAboutPage(const juce::String& version);

// Links whose address starts with "http" (any case) open in the system's browser; the
// page itself never leaves.
bool opensInSystemBrowser(const juce::String& url);

// A page in a file of its own in the temporary folder (TMPDIR, else /tmp), made with a
// unique name that no other process can have taken, and removed when this goes.
class TemporaryPageFile {
public:
    TemporaryPageFile() = default;
    ~TemporaryPageFile();
    TemporaryPageFile(const TemporaryPageFile&) = delete;
    TemporaryPageFile& operator=(const TemporaryPageFile&) = delete;

    // False when the file could not be made or written (nothing is left behind then).
    bool write(const juce::String& html);
    const std::string& path() const { return path_; }

private:
    std::string path_;
};
