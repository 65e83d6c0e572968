// The desktop program's settings outside the window: the settings file's options, the
// global keys that fill the settings object at start and are written back at the end, and
// which names a drop accepts. The thread counts taken from the processor count come with
// it from the choice library, which the conversion tool shares.
#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include "app/logic/choice/thread_counts.h"
#include "core/global.h"

// The per-user settings file: ~/.config/Settings/VD_LumivexFree.xml, saved 250 ms after a
// change.
juce::PropertiesFile::Options settingsFileOptions();

// The global keys into the settings object, with their defaults when absent.
void loadGlobalSettings(const juce::PropertySet& store, vd_global& settings);
// The settings object's values back into the global keys, with the output type selected
// in the window.
void saveGlobalSettings(juce::PropertySet& store, vd_global& settings, int outputType);

// A drop is taken when any path has an extension the reader choice routes to a reader (any
// case) or is a folder.
bool isInterestedInPaths(const juce::StringArray& paths);
// The pattern of the File > Open chooser: every extension the reader choice routes.
juce::String openFilePatterns();

// A per-output-type key of the settings file: name + "_" + the decimal output type.
juce::String outputKeyName(const char* name, int outputType);
