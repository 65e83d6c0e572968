/*
 * Maps an output type to the main window's visible option controls and stores those controls'
 * values under the type's keys. outputPanelFor starts from the struct's defaults (path shown,
 * quality 10 to 100, nothing else) and changes them per type; unlisted types keep the defaults.
 * storeOutputControls writes only the values the caller has set, so the caller decides which
 * controls count as visible.
 */
#include "app/logic/output_panel.h"

#include "app/logic/app_settings.h"
#include "core/output.h"

OutputPanel outputPanelFor(int type) {
    OutputPanel p;
    p.keyType = type;
    // Shown for the same two types whose tile format applyAdvancedChoices stores.
    p.tileFormatShown = type == kOutputFolder || type == kOutputLvx;
    switch (type) {
    case kOutputFolder:
    case kOutputSvsJpeg:
    case kOutputSvsJpeg2000:
    case kOutputLvp:
    case kOutputLvx:
        p.qualityShown = true;
        p.qualityLabel = type == kOutputSvsJpeg2000 ? "JPEG 2000 Compression Quality"
                                                    : "JPEG Compression Quality:";
        p.advancedShown = true;
        break;
    case kOutputVerify:
        p.pathShown = false;
        break;
    case kOutputLeicaScn:
        p.qualityShown = true;
        p.qualityLabel = "JPEG Compression Quality";
        p.advancedShown = true;
        break;
    case kOutputSvsLzw:
    case kOutputLvxPng:
    case kOutputFolderPng:
        // These share the keys of the LZW type.
        p.keyType = kOutputSvsLzw;
        p.tileSizeShown = true;
        break;
    case kOutputJpeg2000:
        p.qualityShown = true;
        // The JPEG 2000 type reuses the quality slider as a compression ratio with its own range
        // of 2 to 200.
        p.qualityMin = 2;
        p.qualityMax = 200;
        p.qualityLabel = "JPEG 2000 Compression Ratio";
        p.tileSizeShown = true;
        break;
    default: break;
    }
    return p;
}

int storedTileFormat(const juce::PropertySet* store, int type) {
    // With no store the answer is JPEG; a stored value is returned as it is, without being reduced
    // to JPEG or PNG.
    if (!store)
        return kCompressionJpeg;
    return store->getIntValue(outputKeyName("TileOutputFormat", type), kCompressionJpeg);
}

void storeOutputControls(juce::PropertySet& store, int type, const OutputControlValues& v) {
    // These two types keep no per-type control values, even when values are given.
    if (type == kOutputVerify || type == kOutputJpegSettings)
        return;
    if (v.quality)
        store.setValue(outputKeyName("OutputQuality", type), *v.quality);
    if (v.tileSize)
        store.setValue(outputKeyName("OutputTiling", type), *v.tileSize);
    if (v.sourceTile)
        store.setValue(outputKeyName("SourceTile", type), *v.sourceTile);
}
