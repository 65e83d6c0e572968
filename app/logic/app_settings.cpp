/*
 * Maps the persisted settings onto the global settings object and answers two questions about
 * input names. Loading reads each key with a default for when it is absent, and clamps or filters
 * some values. Saving writes the object's current values back under the same keys, plus the output
 * type the caller passes in. The drop test and the open-dialog pattern both come from the reader
 * choice's extension table, so they accept the same extensions.
 */
#include "app/logic/app_settings.h"

#include "app/logic/choice/reader_choice.h"
#include "core/output.h"

#include <algorithm>

juce::PropertiesFile::Options settingsFileOptions() {
    juce::PropertiesFile::Options o;
    o.applicationName = "VD_LumivexFree";
    o.filenameSuffix = ".xml";
    // The user's configuration folder holds the "Settings" folder.
    o.folderName = ".config/Settings";
    o.osxLibrarySubFolder = "Application Support";
    o.millisecondsBeforeSaving = 250;
    o.storageFormat = juce::PropertiesFile::storeAsXML;
    return o;
}

void loadGlobalSettings(const juce::PropertySet& store, vd_global& s) {
    s.setInterpolation(store.getIntValue("Interpolation", 2));
    const int quality = store.getIntValue("Quality", 80);
    s.setQuality(quality);
    // MaxQuality defaults to the loaded Quality and is capped at 100: with Quality 80 and no
    // MaxQuality key it becomes 80, and a stored 120 becomes 100.
    s.setMaxQuality(std::min(store.getIntValue("MaxQuality", quality), 100));
    s.setJ2KQuality(store.getIntValue("J2KQuality", 80));
    // A stored value other than 1, 2 or 4 is ignored, so the object keeps whatever subsampling it
    // already held.
    const int subsampling = store.getIntValue("Subsampling", 4);
    if (subsampling == 1 || subsampling == 2 || subsampling == 4)
        s.setSubsampling(subsampling);
    // These integer flags count as on only when they are exactly 1, so a stored 2 reads as off.
    s.setUseSourceSubsampling(store.getIntValue("SourceSubsampling", 1) == 1);
    s.setOptimizedHuffman(store.getIntValue("OptimizedHuffman", 0) == 1);
    s.setOutputColorspace(store.getIntValue("OutputColorspace", kColourYCbCr));
    s.setUseSourceTileSize(store.getBoolValue("UseSourceTileSize", true));
    s.setPreferredTileSize(store.getIntValue("PreferredTileSize", 256));
}

void saveGlobalSettings(juce::PropertySet& store, vd_global& s, int outputType) {
    // OutputType is written here, but loadGlobalSettings does not read it back.
    store.setValue("OutputType", outputType);
    store.setValue("Quality", s.getQuality());
    store.setValue("J2KQuality", s.getJ2KQuality());
    store.setValue("MaxQuality", s.getMaxQuality());
    store.setValue("Subsampling", s.getSubsampling());
    store.setValue("SourceSubsampling", s.getUseSourceSubsampling() ? 1 : 0);
    store.setValue("PreferredTileSize", s.getPreferredTileSize());
    store.setValue("UseSourceTileSize", s.getUseSourceTileSize());
    store.setValue("OutputColorspace", s.getOutputColorspace());
    store.setValue("Interpolation", s.getInterpolation());
    store.setValue("OptimizedHuffman", s.getOptimizedHuffman());
}

bool isInterestedInPaths(const juce::StringArray& paths) {
    for (const juce::String& path : paths) {
        if (inputKindOf(path.toStdString()) != InputKind::kNone)
            return true;
        // A path that no reader takes still counts when it is absolute and names an existing
        // folder; a relative folder path is not accepted.
        if (juce::File::isAbsolutePath(path) && juce::File(path).isDirectory())
            return true;
    }
    return false;
}

juce::String openFilePatterns() {
    // Each routed extension becomes a wildcard, e.g. "*.jpg;*.tif;...", so the chooser offers
    // exactly what a drop accepts by name.
    juce::StringArray patterns;
    for (const RoutedExtension& r : routedExtensions())
        patterns.add(juce::String("*") + r.extension);
    return patterns.joinIntoString(";");
}

juce::String outputKeyName(const char* name, int outputType) {
    // For name "Quality" and output type 3, the key is "Quality_3".
    return juce::String(name) + "_" + juce::String(outputType);
}
