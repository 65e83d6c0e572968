/*
 * Converts between the option dialogs' choices and three stores: the shared property bag, a
 * property set's per-output-type keys, and the settings object. Each initial function picks one
 * source in order: a filled bag first, then the settings object for the settings-object type or
 * when no store is given, else the type's keys, which fall back to the settings object's values.
 * Values are then reduced to the items the dialogs' combos offer. Each apply function reduces them
 * again and writes to the settings object for that type, else to the store; applyAdvancedChoices
 * also writes every choice into the bag, which from then on is filled and wins.
 */
#include "app/logic/option_choices.h"

#include "app/logic/app_settings.h"
#include "core/output.h"

// A var that was never set holds no dynamic object and reads as unfilled, the same as an object
// with no properties.
bool OptionsPropertyBag::isFilled() const {
    juce::DynamicObject* object = bag_.getDynamicObject();
    return object && object->getProperties().size() > 0;
}

// An absent bag or an absent key gives an empty string, not a default path.
juce::String OptionsPropertyBag::outputPath() const {
    juce::DynamicObject* object = bag_.getDynamicObject();
    return object && object->hasProperty("OutputPath")
               ? object->getProperty("OutputPath").toString()
               : juce::String();
}

// Out-of-range values fall back to 2 just like an absent key: a stored 0 or 5 reads as 2, a stored
// 3 stays 3.
int OptionsPropertyBag::subsampling() const {
    const int s = getInt("Subsampling", 2);
    return s >= 1 && s <= 4 ? s : 2;
}

// The dynamic object is made on the first set, so a bag that is never written stays unfilled.
void OptionsPropertyBag::set(const juce::Identifier& name, const juce::var& value) {
    if (!bag_.getDynamicObject())
        bag_ = juce::var(new juce::DynamicObject());
    bag_.getDynamicObject()->setProperty(name, value);
}

// An absent object or key gives the fallback; otherwise the var is read through its int
// conversion.
int OptionsPropertyBag::getInt(const char* name, int fallback) const {
    juce::DynamicObject* object = bag_.getDynamicObject();
    return object && object->hasProperty(name) ? int(object->getProperty(name)) : fallback;
}

bool OptionsPropertyBag::getBool(const char* name, bool fallback) const {
    juce::DynamicObject* object = bag_.getDynamicObject();
    return object && object->hasProperty(name) ? bool(object->getProperty(name)) : fallback;
}

// Only 1 stays 1, so 0, 2, 3 or 5 all give 4.
int subsamplingItem(int subsampling) { return subsampling == 1 ? 1 : 4; }

namespace {

// A stored per-type subsampling as a job reads it: 1 stays 1, 2 to 4 become 4, others 1.
int storedSubsampling(int stored) {
    // Unlike subsamplingItem, values outside 1 to 4 give 1 rather than 4: a stored 0 gives 1, a
    // stored 3 gives 4.
    if (stored == 1)
        return 1;
    return stored >= 2 && stored <= 4 ? 4 : 1;
}

}  // namespace

JpegChoices initialJpegChoices(int type, const OptionsPropertyBag& bag,
                               const juce::PropertySet* store, vd_global& s) {
    JpegChoices c;
    // A filled bag wins even for the settings-object type, so once Advanced Options has been
    // confirmed the dialogs open with the bag's values.
    if (bag.isFilled()) {
        c.subsampling = subsamplingItem(bag.subsampling());
        c.maintainSource = bag.useSourceSampling();
        c.optimizedHuffman = bag.optimizedHuffman();
        c.colourSpace = bag.outputColorspace();
    } else if (type == kSettingsObjectType || !store) {
        c.subsampling = subsamplingItem(s.getSubsampling());
        c.maintainSource = s.getUseSourceSubsampling();
        c.optimizedHuffman = s.getOptimizedHuffman();
        c.colourSpace = s.getOutputColorspace();
    } else {
        // Each absent per-type key takes the settings object's current value as its default.
        c.subsampling = storedSubsampling(
            store->getIntValue(outputKeyName("SubSampling", type), s.getSubsampling()));
        c.maintainSource = store->getBoolValue(outputKeyName("SourceSampling", type),
                                               s.getUseSourceSubsampling());
        c.optimizedHuffman = store->getBoolValue(outputKeyName("OptimizedHuffman", type),
                                                 s.getOptimizedHuffman());
        c.colourSpace =
            store->getIntValue(outputKeyName("OutputColorspace", type), s.getOutputColorspace());
    }
    return c;
}

void applyJpegChoices(int type, const JpegChoices& c, juce::PropertySet* store, vd_global& s) {
    // Anything but RGB is written as YCbCr, and any subsampling but 1 or 2 as 4; a choice of 3 is
    // written as 4.
    const int colourSpace = c.colourSpace == kColourRGB ? kColourRGB : kColourYCbCr;
    const int subsampling = c.subsampling == 1 || c.subsampling == 2 ? c.subsampling : 4;
    if (type == kSettingsObjectType) {
        s.setOutputColorspace(colourSpace);
        s.setSubsampling(subsampling);
        s.setUseSourceSubsampling(c.maintainSource);
        s.setOptimizedHuffman(c.optimizedHuffman);
        return;
    }
    // A per-type OK without a store writes nothing.
    if (!store)
        return;
    store->setValue(outputKeyName("OutputColorspace", type), colourSpace);
    store->setValue(outputKeyName("SubSampling", type), subsampling);
    store->setValue(outputKeyName("SourceSampling", type), c.maintainSource);
    store->setValue(outputKeyName("OptimizedHuffman", type), c.optimizedHuffman);
}

AdvancedChoices initialAdvancedChoices(int type, const OptionsPropertyBag& bag,
                                       const juce::PropertySet* store, vd_global& s) {
    AdvancedChoices c;
    c.jpeg = initialJpegChoices(type, bag, store, s);
    // The tile format comes from the type's key even when the bag is filled or the type is the
    // settings object. Only PNG is kept; any other stored value becomes JPEG.
    c.tileFormat = store ? store->getIntValue(outputKeyName("TileOutputFormat", type),
                                              kCompressionJpeg)
                         : kCompressionJpeg;
    if (c.tileFormat != kCompressionPng)
        c.tileFormat = kCompressionJpeg;
    int size;
    if (type == kSettingsObjectType || !store) {
        size = s.getPreferredTileSize();
        // Here source tile size is always reported as on; the settings object's flag is not read.
        c.useSourceTileSize = true;
    } else {
        size = store->getIntValue(outputKeyName("OutputTiling", type), s.getPreferredTileSize());
        c.useSourceTileSize =
            store->getBoolValue(outputKeyName("SourceTile", type), s.getUseSourceTileSize());
    }
    // Only 512 stays 512; any other size, such as 0 or 1024, becomes 256.
    c.tileSize = size == 512 ? 512 : 256;
    return c;
}

void applyAdvancedChoices(int type, const AdvancedChoices& c, OptionsPropertyBag& bag,
                          juce::PropertySet* store, vd_global& s) {
    applyJpegChoices(type, c.jpeg, store, s);
    // The bag gets the same reduced colour space and subsampling that applyJpegChoices wrote, so
    // the bag and the store agree.
    bag.set("OutputColorspace", c.jpeg.colourSpace == kColourRGB ? kColourRGB : kColourYCbCr);
    bag.set("Subsampling", c.jpeg.subsampling == 1 || c.jpeg.subsampling == 2
                               ? c.jpeg.subsampling
                               : 4);
    bag.set("UseSourceSampling", c.jpeg.maintainSource);
    bag.set("OptimizedHuffman", c.jpeg.optimizedHuffman);
    bag.set("TileSize", c.tileSize);
    bag.set("UseSourceTileSize", c.useSourceTileSize);
    // For the settings object, no per-type key is written.
    if (type == kSettingsObjectType) {
        s.setPreferredTileSize(c.tileSize);
        s.setUseSourceTileSize(c.useSourceTileSize);
        return;
    }
    if (!store)
        return;
    // The tile format is stored only for the two types whose panel shows the tile format control.
    if (type == kOutputFolder || type == kOutputLvx)
        store->setValue(outputKeyName("TileOutputFormat", type), c.tileFormat);
    store->setValue(outputKeyName("OutputTiling", type), c.tileSize);
    store->setValue(outputKeyName("SourceTile", type), c.useSourceTileSize);
    // Only a PropertiesFile is written to disk here; applyJpegChoices on its own never saves.
    if (auto* file = dynamic_cast<juce::PropertiesFile*>(store))
        file->saveIfNeeded();
}

// Returns the settings object's current values as they are, without reducing them.
TilingChoices initialTilingChoices(vd_global& s) {
    return {s.getPreferredTileSize(), s.getInterpolation()};
}

void applyTilingChoices(const TilingChoices& c, vd_global& s) {
    s.setInterpolation(c.resampling);
    s.setPreferredTileSize(c.tileSize);
}
