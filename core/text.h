// Text helpers shared by the converter: the diagnostic line written to standard error
// beside the log, printf-style formatting into a string of the exact length, a failure's
// line with its reason, and the part of a failure's text that gives its reason.
#pragma once

#include <cstdarg>
#include <string>

// Writes a line (the caller ends it with '\n') to standard error.
void say(const char* line);

std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatTextV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// A failure's line: what failed, then, when there is one, why ("what: reason"), ended.
std::string failureLine(const std::string& what, const std::string& reason);

// The text from its first line with more than white space on it; empty when it has none.
// A failure's text may begin with the empty text of a part that had nothing to say.
std::string fromFirstWordedLine(const std::string& text);

// A failure's reason: its text's first line with more than white space on it, without its
// line end or trailing white space. What a run added after its first failure (the failures
// that followed from it, a verify's "Loader Failure" marks) is detail for the log, never
// part of the reason.
std::string failureReason(const std::string& text);
