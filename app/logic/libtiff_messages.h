// libtiff's errors and warnings as log lines of the running job.
#pragma once

#include <cstdarg>

#include <juce_core/juce_core.h>

// "LibTiff:" + the formatted message + a newline, at most 512 bytes with the newline kept.
juce::String formatLibTiffMessage(const char* format, va_list args);
// Installed as both libtiff's error and warning handler: queues the line at level 0.
void libTiffMessageHandler(const char* module, const char* format, va_list args);
// Routes libtiff's messages into the log queue.
void installLibTiffMessageHandlers();
