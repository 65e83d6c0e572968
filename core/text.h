// Text helpers shared by the converter: the diagnostic line written to standard error
// beside the log, and printf-style formatting into a string of the exact length.
#pragma once

#include <cstdarg>
#include <string>

// Writes a line (the caller ends it with '\n') to standard error.
void say(const char* line);

std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatTextV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
