/*
 * Formats text printf-style into strings and shapes failure messages. failureReason keeps the
 * first line of a text that holds a non-space character, trimmed on the right, and failureLine
 * joins a subject and a reason into one ended line.
 */
#include "core/text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

// fputs adds no newline; callers supply their own line end.
void say(const char* line) { std::fputs(line, stderr); }

std::string formatTextV(const char* format, va_list args) {
    va_list again;
    // The sizing pass uses up args, so the writing pass needs its own copy.
    va_copy(again, args);
    // With a null buffer, vsnprintf returns the length needed without the terminator; a negative
    // or zero result leaves the text empty.
    const int n = std::vsnprintf(nullptr, 0, format, args);
    std::string text;
    if (n > 0) {
        text.resize(static_cast<size_t>(n));
        // The extra byte lets vsnprintf write its terminator into the string's own terminating
        // slot.
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    }
    va_end(again);
    return text;
}

std::string formatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formatTextV(format, args);
    va_end(args);
    return text;
}

std::string failureLine(const std::string& what, const std::string& reason) {
    // A reason that ends its own line is not given a second end.
    const size_t end = reason.find_last_not_of("\r\n");
    // An empty reason, or one of only line ends, gives the subject alone.
    if (end == std::string::npos)
        return what + "\n";
    return what + ": " + reason.substr(0, end + 1) + "\n";
}

std::string fromFirstWordedLine(const std::string& text) {
    size_t line = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The start of the current line is tracked, so "\n  \nabc" gives "abc" while "  x" keeps
        // its leading spaces.
        if (c == '\n')
            line = i + 1;
        else if (!std::isspace(c))
            return text.substr(line);
    }
    return {};
}

std::string failureReason(const std::string& text) {
    std::string reason = fromFirstWordedLine(text);
    // Without a newline, find gives npos and the whole text is kept.
    reason.erase(std::min(reason.size(), reason.find('\n')));
    const size_t end = reason.find_last_not_of(" \t\r\f\v");
    // An all-blank line trims to empty.
    reason.erase(end == std::string::npos ? 0 : end + 1);
    return reason;
}
