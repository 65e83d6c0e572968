// What the option dialogs show and store, without the dialogs: the property bag the main
// window shares with the Advanced Options dialog, the initial values of every dialog and
// what each OK writes, per output type. Output type 8 stands for the settings object (the
// Options commands); any other type for its per-output-type keys.
#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include "core/global.h"

// The dialogs' type for the settings object's own options.
constexpr int kSettingsObjectType = 8;

// A dynamic object of named values with a default for each absent one.
class OptionsPropertyBag {
public:
    // Filled once it holds any property; before the first Advanced Options dialog the
    // dialogs read the settings file instead.
    bool isFilled() const;

    int tileSize() const { return getInt("TileSize", 256); }
    int outputPathSel() const { return getInt("OutputPathSel", 3); }
    juce::String outputPath() const;
    int j2kRatio() const { return getInt("J2KRatio", 10); }
    int quality() const { return getInt("Quality", 80); }
    // 1 to 4 as stored; anything else 2.
    int subsampling() const;
    int outputColorspace() const { return getInt("OutputColorspace", 3); }
    bool optimizedHuffman() const { return getBool("OptimizedHuffman", false); }
    bool useSourceTileSize() const { return getBool("UseSourceTileSize", true); }
    bool useSourceSampling() const { return getBool("UseSourceSampling", true); }

    void set(const juce::Identifier& name, const juce::var& value);

private:
    int getInt(const char* name, int fallback) const;
    bool getBool(const char* name, bool fallback) const;
    juce::var bag_;
};

// The choices of the JPEG options.
struct JpegChoices {
    // The combo's item: 1 (4:4:4) or 4 (4:2:0).
    int subsampling = 4;
    bool maintainSource = true;
    bool optimizedHuffman = false;
    // 3 YCbCr, 4 RGB.
    int colourSpace = 3;
};

// Shown as one of the combo's items: 1 stays 1, everything else is 4:2:0.
int subsamplingItem(int subsampling);

// The JPEG options a dialog opens with: the filled bag's, else the settings object's for
// type 8, else the type's keys.
JpegChoices initialJpegChoices(int outputType, const OptionsPropertyBag& bag,
                               const juce::PropertySet* store, vd_global& settings);
// OK of the JPEG options: the settings object for type 8, else the type's keys.
void applyJpegChoices(int outputType, const JpegChoices& choices, juce::PropertySet* store,
                      vd_global& settings);

// The Advanced Options dialog's further choices.
struct AdvancedChoices {
    JpegChoices jpeg;
    // 7 JPEG, 34933 PNG.
    int tileFormat = 7;
    // The combo's item: 256 or 512.
    int tileSize = 256;
    bool useSourceTileSize = true;
};

AdvancedChoices initialAdvancedChoices(int outputType, const OptionsPropertyBag& bag,
                                       const juce::PropertySet* store, vd_global& settings);
// OK of the Advanced Options: the JPEG choices as above, all choices into the bag, the
// tile size for the type (and the settings object for type 8), the tile format only for
// the JPEG folder and LVX types.
void applyAdvancedChoices(int outputType, const AdvancedChoices& choices,
                          OptionsPropertyBag& bag, juce::PropertySet* store,
                          vd_global& settings);

// The tiling dialog: preferred tile size (0: the source's) and resampling code.
struct TilingChoices {
    int tileSize = 256;
    int resampling = 2;
};
TilingChoices initialTilingChoices(vd_global& settings);
void applyTilingChoices(const TilingChoices& choices, vd_global& settings);
