// The option controls of the main window by output type: which show, with which range and
// label, and which values are stored under the type's keys when the window leaves the type.
#pragma once

#include <optional>

#include <juce_data_structures/juce_data_structures.h>

#include "core/global.h"

struct OutputPanel {
    bool tileFormatShown = false;
    bool pathShown = true;
    bool qualityShown = false;
    int qualityMin = 10;
    int qualityMax = 100;
    juce::String qualityLabel;
    bool tileSizeShown = false;
    bool advancedShown = false;
    // The type whose keys the path, quality and tile size controls show.
    int keyType = 0;
};

OutputPanel outputPanelFor(int outputType);

// The tile format stored for the type: 7 (JPEG) unless 34933 (PNG) is stored.
int storedTileFormat(const juce::PropertySet* store, int outputType);

// The values of the controls that are visible when the window leaves a type.
struct OutputControlValues {
    std::optional<int> quality;
    std::optional<int> tileSize;
    std::optional<bool> sourceTile;
};

// Stores the visible controls' values under the type's keys; nothing for the verify type
// and the settings-object type 8.
void storeOutputControls(juce::PropertySet& store, int outputType,
                         const OutputControlValues& values);
