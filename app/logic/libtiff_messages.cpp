/*
 * Turns libtiff's error and warning callbacks into log lines. Each message is formatted behind a
 * fixed prefix in a bounded buffer and queued at level 0, which the default threshold lets
 * through.
 */
#include "app/logic/libtiff_messages.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <tiffio.h>

#include "app/logic/log_queue.h"

juce::String formatLibTiffMessage(const char* format, va_list args) {
    constexpr size_t kLine = 512;
    char line[kLine];
    static constexpr char kPrefix[] = "LibTiff:";
    constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;
    std::memcpy(line, kPrefix, kPrefixLength);
    // Room for the message, the newline and the terminator; a longer message is cut.
    const int written = format ? std::vsnprintf(line + kPrefixLength,
                                                kLine - kPrefixLength - 1, format, args)
                               : 0;
    // A null format or a failed vsnprintf leaves only the prefix and the newline. vsnprintf
    // returns the uncut length, so it is clamped: a 600-character message keeps 502 characters,
    // with the newline at index 510 and the terminator at 511.
    size_t end = kPrefixLength;
    if (written > 0)
        end += std::min<size_t>(size_t(written), kLine - kPrefixLength - 2);
    line[end] = '\n';
    line[end + 1] = '\0';
    return juce::String::fromUTF8(line);
}

void libTiffMessageHandler(const char* module, const char* format, va_list args) {
    pushLogLine(0, formatLibTiffMessage(format, args));
}

void installLibTiffMessageHandlers() {
    TIFFSetErrorHandler(libTiffMessageHandler);
    TIFFSetWarningHandler(libTiffMessageHandler);
}
